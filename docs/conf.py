"""Sphinx configuration of the Binforge documentation.

Everything the site shows is built here from the checkout: the API pages from the docstrings,
the native module's page from its stubs, the command line from its argument parser, and every
tutorial and guide page by running its script. Nothing is fetched, so the build works offline.
"""
from __future__ import annotations

import os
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
}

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


def setup(app):
    app.connect("autodoc-skip-member", _skip_member)


# The gallery scripts read the bundled data relative to the checkout.
os.environ.setdefault("BINFORGE_ROOT", str(ROOT))
