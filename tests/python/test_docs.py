# The documentation's promises that can rot without the site's build noticing: every public name
# has an API entry, the native page renders every stub class and method, the Examples sections
# of the docstrings still print what they show, and the CLI reports the package's version.
import doctest
import importlib
import importlib.util
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

import binforge_learn

REPO = Path(__file__).resolve().parents[2]
API = REPO / "docs" / "api"
STUBS = REPO / "python" / "Binforge-stubs" / "__init__.pyi"
# Modules whose docstrings carry Examples sections.
EXAMPLE_MODULES = ["_estimator", "_scorecard", "_record", "_target_info", "_binning_settings",
                   "_binning", "_aggregate", "_stats"]


def _documented_names() -> set[str]:
    text = "\n".join(p.read_text() for p in API.glob("*.rst"))
    return set(re.findall(r"^\s*\.\. (?:auto\w+|py:\w+):: ([\w.]+)", text, flags=re.M))


@pytest.mark.parametrize("name", binforge_learn.__all__)
def test_every_public_name_has_an_api_entry(name):
    assert name in _documented_names(), f"{name} is exported but has no entry in docs/api"


def test_native_page_renders_every_stub_class_and_method():
    # The extension is Sphinx's; the environments that only run the suite do not have it.
    pytest.importorskip("docutils")
    sys.path.insert(0, str(REPO / "docs" / "_ext"))
    try:
        from native_stubs import stub_lines
    finally:
        sys.path.pop(0)
    import ast
    rst = "\n".join(stub_lines(STUBS.read_text(), "Binforge"))
    tree = ast.parse(STUBS.read_text())
    classes = [n for n in tree.body if isinstance(n, ast.ClassDef) and not n.name.startswith("_")]
    assert len(classes) == 4
    for cls in classes:
        assert re.search(rf"^\.\. py:class:: {cls.name}\(criterion: ", rst, flags=re.M)
        for fn in cls.body:
            if isinstance(fn, ast.FunctionDef) and fn.name != "__init__":
                assert re.search(rf"^   \.\. py:(method|property):: {fn.name}\b", rst,
                                 flags=re.M), f"{cls.name}.{fn.name} missing"
    # Google-style sections are turned into fields, not left as plain "Raises:" text.
    assert ":raises ValueError:" in rst and "Raises:" not in rst


@pytest.mark.parametrize("module", EXAMPLE_MODULES)
def test_docstring_examples_run(module):
    mod = importlib.import_module(f"binforge_learn.{module}")
    finder = doctest.DocTestFinder()
    tests = [t for t in finder.find(mod) if t.examples]
    assert tests, f"{module} has no Examples"
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    for t in tests:
        runner.run(t)
    assert runner.failures == 0, f"{runner.failures} failing examples in {module}"


# Every public class and function but the warnings, which are raised rather than called.
SHOWN = [n for n in binforge_learn.__all__ if callable(getattr(binforge_learn, n))
         and not (isinstance(getattr(binforge_learn, n), type)
                  and issubclass(getattr(binforge_learn, n), Warning))]


@pytest.mark.parametrize("name", SHOWN)
def test_public_classes_show_examples(name):
    doc = getattr(binforge_learn, name).__doc__
    assert re.search(r"^\s*Examples\n\s*--------\n", doc, flags=re.M), f"{name} has no Examples"


def test_cli_version_is_the_package_version_from_pyproject():
    out = subprocess.run([sys.executable, "-m", "binforge_learn", "--version"],
                         capture_output=True, text=True, check=True).stdout.split()
    project = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["version"]
    assert out[-1] == binforge_learn.__version__ == project


def _docs_conf():
    spec = importlib.util.spec_from_file_location("binforge_docs_conf", REPO / "docs" / "conf.py")
    conf = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(conf)
    return conf


@pytest.mark.parametrize("tag, remote", [
    ('<script defer src="https://cdn.example.org/mathjax/tex-chtml.js"></script>', True),
    ("<script src='//cdn.example.org/jquery.js'></script>", True),
    ('<link rel="stylesheet" href="http://cdn.example.org/bootstrap.css" />', True),
    ('<script async="async" src="../_static/mathjax/MathJax.js?config=TeX-AMS_CHTML">', False),
    ('<link rel="stylesheet" href="_static/binforge.css" />', False),
    ('<a href="https://www.sphinx-doc.org/">Sphinx</a>', False),  # a link loads nothing
])
def test_site_build_refuses_pages_that_load_from_the_network(tmp_path, tag, remote):
    from types import SimpleNamespace
    (tmp_path / "api").mkdir()
    (tmp_path / "api" / "page.html").write_text(f"<html><head>{tag}</head></html>")
    app = SimpleNamespace(outdir=str(tmp_path), builder=SimpleNamespace(format="html"))
    check = _docs_conf()._refuse_remote_assets
    if remote:
        with pytest.raises(RuntimeError, match="api/page.html"):
            check(app, None)
    else:
        check(app, None)
