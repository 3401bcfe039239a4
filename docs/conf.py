"""Sphinx configuration of the Binforge documentation.

Everything the site shows is built here from the checkout: the API pages from the docstrings,
the native module's page from its stubs, the command line from its argument parser, and every
tutorial and guide page by running its script. Nothing is fetched, so the build works offline.
"""
from __future__ import annotations

import os
import re
import shutil
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent
sys.path.insert(0, str(DOCS / "_ext"))

import binforge_learn  # noqa: E402

project = "Binforge"
author = "The Binforge developers"
copyright = "the Binforge developers"
# One source for the version: the package reads it from its installed metadata (pyproject.toml).
release = binforge_learn.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.mathjax",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "sphinxarg.ext",
    "myst_parser",
    "native_stubs",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "**/GALLERY_HEADER.rst", "tutorials", "guide/*.py",
                    "sg_execution_times.rst"]
templates_path = ["_templates"]
nitpicky = True
# Types of other libraries: without remote inventories (the build is offline) they cannot
# resolve, so only this project's own names are held to resolving.
nitpick_ignore_regex = [
    (r"py:.*", r"(numpy|np|pandas|pd|polars|dask|pyspark|sklearn|matplotlib|collections|typing|"
               r"os|pathlib|npt|argparse|datetime|io)(\..*)?"),
    (r"py:.*", r"(ndarray|DataFrame|Series|Figure|Path|PathLike|Any|Sequence|Mapping|Iterable|"
               r"Callable|Iterator|SupportsFloat|SupportsIndex|TypeAlias|bytes|bytearray|"
               r"NoneType|array-like|ArrayLike|FrameLike|RandomState|Self)"),
    (r"py:.*", r"_[A-Za-z].*"),  # the stubs' private aliases
    (r"py:.*", r"binforge_learn\._[a-z_]+\..*"),  # private helpers named in annotations
    (r"py:.*", r"column_encoding"),
    # numpydoc links each name of an Attributes section; fitted attributes are described there
    # and have no entry of their own.
    (r"py:obj", r".*_"),
]

# numpydoc: one page per class with its methods, no autosummary stubs to keep in git.
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False
numpydoc_validation_checks: set[str] = set()

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_type_aliases = {"ArrayLike": "ArrayLike", "FrameLike": "FrameLike"}
autodoc_default_options = {"members": True, "inherited-members": False, "undoc-members": False}

myst_heading_anchors = 3

sphinx_gallery_conf = {
    "examples_dirs": ["tutorials", "guide"],
    "gallery_dirs": ["auto_tutorials", "auto_guide"],
    "filename_pattern": r".*\.py$",  # run every script, not only plot_*: nothing may rot
    "within_subsection_order": "FileNameSortKey",
    "download_all_examples": False,
    "remove_config_comments": True,
    "abort_on_example_error": True,
    "show_memory": False,
    "min_reported_time": 10**6,
    "matplotlib_animations": False,
    "reset_modules": ("matplotlib",),
    "capture_repr": ("_repr_html_", "__repr__"),
    "plot_gallery": "True",
    "reference_url": {},
    "first_notebook_cell": None,
    # The computation-times pages load their table scripts from a CDN: the site has none.
    "write_computation_times": False,
}

# Formulas are typeset by a copy of Debian's MathJax (libjs-mathjax, which scripts/setup.sh
# installs) in the site's _static, so that an offline reader sees them typeset, not as LaTeX.
MATHJAX_SOURCE = Path(os.environ.get("BINFORGE_MATHJAX", "/usr/share/javascript/mathjax"))
# What the TeX input and the CommonHTML output need; the rest of the package (other outputs,
# the unpacked sources, 50 MB) stays out of the site.
MATHJAX_PARTS = ["MathJax.js", "config/TeX-AMS_CHTML.js", "extensions", "jax/input/TeX",
                 "jax/element", "jax/output/CommonHTML", "fonts/HTML-CSS/TeX/woff"]
mathjax_path = "mathjax/MathJax.js?config=TeX-AMS_CHTML"
mathjax2_config = {"showMathMenu": False, "messageStyle": "none",
                   "CommonHTML": {"linebreaks": {"automatic": True}}}

html_theme = "pydata_sphinx_theme"
html_title = f"Binforge {release}"
html_static_path = ["_static"]
html_css_files = ["binforge.css"]
html_show_sourcelink = False
html_theme_options = {
    "navbar_align": "left",
    "show_toc_level": 2,
    "navigation_with_keys": False,
    "footer_start": ["copyright"],
    "footer_end": ["sphinx-version"],
    "secondary_sidebar_items": ["page-toc"],
    "header_links_before_dropdown": 7,
}
html_context = {"default_mode": "light"}



def _skip_member(app, what, name, obj, skip, options):
    # scikit-learn adds set_*_request methods for metadata routing; they are its API, not ours.
    if name.startswith("set_") and name.endswith("_request"):
        return True
    return None


def _copy_mathjax(app, exception):
    if exception is not None or app.builder.format != "html":
        return
    if not (MATHJAX_SOURCE / "MathJax.js").is_file():
        raise RuntimeError(f"MathJax is not at {MATHJAX_SOURCE}: install libjs-mathjax "
                           "(scripts/setup.sh does) or set BINFORGE_MATHJAX to its folder")
    target = Path(app.outdir) / "_static" / "mathjax"
    for part in MATHJAX_PARTS:
        source, dest = MATHJAX_SOURCE / part, target / part
        dest.parent.mkdir(parents=True, exist_ok=True)
        if source.is_dir():
            shutil.copytree(source, dest, dirs_exist_ok=True)
        else:
            shutil.copy2(source, dest)


# A script or style sheet of another host: absolute or scheme-relative.
_REMOTE_ASSET = re.compile(
    r"<(?:script|link|img|iframe)\b[^>]*\b(?:src|href)=[\"'](?:https?:)?//", re.I)


def _refuse_remote_assets(app, exception):
    # An offline reader would miss whatever such a tag loads; a theme or extension update that
    # brings one back should fail the build, not the reader.
    if exception is not None or app.builder.format != "html":
        return
    found = [str(p.relative_to(app.outdir)) for p in sorted(Path(app.outdir).rglob("*.html"))
             if _REMOTE_ASSET.search(p.read_text(encoding="utf-8", errors="replace"))]
    if found:
        raise RuntimeError("pages load scripts or styles from the network: " + ", ".join(found))


def setup(app):
    app.connect("autodoc-skip-member", _skip_member)
    app.connect("build-finished", _copy_mathjax)
    app.connect("build-finished", _refuse_remote_assets)


# The gallery scripts read the bundled data relative to the checkout.
os.environ.setdefault("BINFORGE_ROOT", str(ROOT))
