# Type information of the native module: the installed stubs describe the installed module (names,
# parameters, defaults, result types), and mypy really consults them.
import ast
import os
import runpy
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import Binforge

REPO = Path(__file__).resolve().parents[2]
TYPING_DIR = REPO / "tests" / "typing"
ALLOWLIST = TYPING_DIR / "stubtest_allowlist.txt"
SOURCE_STUB = REPO / "python" / "Binforge-stubs" / "__init__.pyi"
INSTALLED_STUB = Path(Binforge.__file__).parent / "Binforge-stubs" / "__init__.pyi"

# Files that must pass `mypy --strict` against the installed packages and then run without error.
USAGE_FILES = [
    TYPING_DIR / "usage_native.py",
    TYPING_DIR / "usage_learn.py",
]

CLASSES = [Binforge.UnivariateClassificationDiscretizer, Binforge.UnivariateRegressionDiscretizer,
           Binforge.CategoricalClassificationDiscretizer, Binforge.CategoricalRegressionDiscretizer]
METHODS = ["__init__", "Train", "getLeafNodeWeights", "transform", "getInSampleDiscretizations",
           "getBinPredictions"]


def _stub_classes():
    assert INSTALLED_STUB.is_file(), "Binforge-stubs is not installed: rebuild the wheel"
    assert INSTALLED_STUB.read_text() == SOURCE_STUB.read_text(), \
        "the installed stubs are stale: rebuild the wheel"
    tree = ast.parse(INSTALLED_STUB.read_text())
    assert ast.get_docstring(tree)
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


@pytest.fixture(scope="module")
def stub_classes():
    return _stub_classes()


def _stub_member(stub_classes, cls, name, *, setter=False):
    for node in stub_classes[cls.__name__].body:
        if isinstance(node, ast.FunctionDef) and node.name == name:
            is_setter = any(isinstance(d, ast.Attribute) and d.attr == "setter"
                            for d in node.decorator_list)
            if is_setter == setter:
                return node
    raise AssertionError(f"{cls.__name__}.{name} missing from the stubs")


def _defaults(args: ast.arguments):
    padded = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
    return [None if d is None else (type(v := ast.literal_eval(d)), v) for d in padded]


def _as_runtime_text(annotation: ast.expr) -> str:
    return ast.unparse(annotation).replace("npt.NDArray", "numpy.ndarray").replace("np.", "numpy.")


@pytest.mark.parametrize("name", METHODS)
@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_stub_signature_matches_binding(stub_classes, cls, name):
    # The binding's own signature line is the only runtime record of parameter names and defaults
    # (stubtest cannot read it), so the stub is checked against it here.
    line = getattr(cls, name).__doc__.splitlines()[0]
    runtime = ast.parse(f"def {line}: ...").body[0]
    stub = _stub_member(stub_classes, cls, name)
    for fn in (runtime, stub):
        assert not fn.args.posonlyargs and not fn.args.kwonlyargs
        assert fn.args.vararg is None and fn.args.kwarg is None
    assert [a.arg for a in stub.args.args] == [a.arg for a in runtime.args.args]
    assert _defaults(stub.args) == _defaults(runtime.args)
    # The stub may narrow a bare result type (numpy.ndarray, list) but never contradict it.
    declared, narrowed = ast.unparse(runtime.returns), _as_runtime_text(stub.returns)
    assert narrowed == declared or narrowed.startswith(declared + "["), (declared, narrowed)
    assert ast.get_docstring(stub) and ast.get_docstring(stub_classes[cls.__name__])


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_stub_num_leaves_is_a_read_write_int_property(stub_classes, cls):
    assert isinstance(cls.numLeaves, property) and cls.numLeaves.fset is not None
    getter = _stub_member(stub_classes, cls, "numLeaves")
    setter = _stub_member(stub_classes, cls, "numLeaves", setter=True)
    assert any(isinstance(d, ast.Name) and d.id == "property" for d in getter.decorator_list)
    assert ast.unparse(getter.returns) == "int" and ast.get_docstring(getter)
    assert len(setter.args.args) == 2


def _conforms(value, annotation: ast.expr) -> bool:
    text = ast.unparse(annotation)
    if text in ("int", "float"):
        return type(value).__name__ == text
    assert isinstance(annotation, ast.Subscript), text
    outer = ast.unparse(annotation.value)
    if outer == "list":
        return type(value) is list and len(value) > 0 and all(_conforms(v, annotation.slice)
                                                             for v in value)
    assert outer == "npt.NDArray", text
    return type(value) is np.ndarray and value.dtype == getattr(np, annotation.slice.attr)


# Column 0 is numeric with one missing value; columns 1 and 2 are category indicators.
X = np.array([[0.5, 1, 0], [1.5, 1, 0], [np.nan, 0, 1], [2.5, 1, 0],
              [3.5, 0, 1], [4.5, 0, 1], [5.5, 0, 1], [6.5, 0, 1]], dtype=np.float64)
LABELS = np.array([0, 0, 1, 0, 1, 1, 1, 1])


@pytest.mark.parametrize("outputs", [1, 2])
@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_results_have_the_types_the_stubs_declare(stub_classes, cls, outputs):
    y = LABELS if outputs == 1 else np.stack([LABELS, 1 - LABELS], axis=1)
    features = [0] if cls.__name__.startswith("Univariate") else [1, 2]
    d = cls()
    if "Classification" in cls.__name__:
        d.Train(X, features, y, 2)
    else:
        d.Train(X, features, y * 1.5)
    results = {"getLeafNodeWeights": d.getLeafNodeWeights(), "transform": d.transform(X),
               "getInSampleDiscretizations": d.getInSampleDiscretizations(),
               "getBinPredictions": d.getBinPredictions(), "numLeaves": d.numLeaves}
    for name, value in results.items():
        returns = _stub_member(stub_classes, cls, name).returns
        assert _conforms(value, returns), (name, value, ast.unparse(returns))


# ---- mypy ----------------------------------------------------------------------------------------

def _run(tmp_dir: Path, config_flag: str, *args: str) -> subprocess.CompletedProcess:
    # Run away from the source tree, without MYPYPATH and with an empty configuration, so that only
    # the installed packages are seen and no user setting loosens the checks.
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    config = tmp_dir / "mypy.ini"
    config.write_text("[mypy]\n")
    return subprocess.run([sys.executable, "-m", *args, config_flag, str(config)],
                          cwd=tmp_dir, env=env, capture_output=True, text=True, timeout=900)


@pytest.fixture(scope="module")
def mypy_cmd(tmp_path_factory):
    pytest.importorskip("mypy")
    _stub_classes()  # stale or missing stubs would make every result below meaningless
    work = tmp_path_factory.mktemp("mypy")

    def run(*files: Path) -> list[str]:
        out = _run(work, "--config-file", "mypy", "--strict", "--show-error-codes",
                   "--no-error-summary", "--no-pretty", "--python-executable", sys.executable,
                   "--cache-dir", str(work / "cache"), *map(str, files))
        assert out.returncode in (0, 1), out.stdout + out.stderr
        return [line for line in out.stdout.splitlines() if ": error:" in line]
    return run


def test_stubtest_finds_no_difference(tmp_path):
    pytest.importorskip("mypy")
    _stub_classes()
    out = _run(tmp_path, "--mypy-config-file", "mypy.stubtest", "Binforge",
               "--allowlist", str(ALLOWLIST))
    assert out.returncode == 0, out.stdout + out.stderr
    assert "Success: no issues found in 1 module" in out.stdout


@pytest.mark.parametrize("usage", USAGE_FILES, ids=lambda p: p.name)
def test_usage_type_checks_and_runs(mypy_cmd, usage):
    assert mypy_cmd(usage) == []
    runpy.run_path(str(usage), run_name="__main__")


PRELUDE = """\
import numpy as np
import Binforge
X = np.zeros((4, 2))
y = np.array([0, 1, 0, 1])
"""

# Calls the binding refuses at run time; the stubs must refuse them too, on that very line.
MISUSES = [
    ("str_as_samples", "Binforge.UnivariateClassificationDiscretizer().Train('abc', [0], y, 2)",
     "arg-type"),
    ("str_to_transform", "Binforge.CategoricalRegressionDiscretizer().transform('abc')",
     "arg-type"),
    ("class_count_on_regressor",
     "Binforge.UnivariateRegressionDiscretizer().Train(X, [0], y, numClasses=2)", "call-arg"),
    ("float_leaf_size", "Binforge.CategoricalRegressionDiscretizer().Train(X, [0], y, 2.5)",
     "arg-type"),
    ("str_gain", "Binforge.UnivariateClassificationDiscretizer().Train(X, [0], y, 2, 1, '0.1')",
     "arg-type"),
    ("misspelt_weight_keyword",
     "Binforge.CategoricalClassificationDiscretizer().Train(X, [0], y, 2, sample_weights=None)",
     "call-arg"),
    ("int_criterion", "Binforge.UnivariateRegressionDiscretizer(2)", "arg-type"),
    ("str_leaf_count", "Binforge.CategoricalClassificationDiscretizer().numLeaves = '3'",
     "assignment"),
]


@pytest.fixture(scope="module")
def misuse_reports(mypy_cmd, tmp_path_factory):
    src = tmp_path_factory.mktemp("misuse")
    files = []
    for name, call, _ in MISUSES:
        files.append(src / f"misuse_{name}.py")
        files[-1].write_text(PRELUDE + call + "\n")
    reports: dict[str, list[str]] = {name: [] for name, _, _ in MISUSES}
    for line in mypy_cmd(*files):
        reports[Path(line.split(":", 1)[0]).stem.removeprefix("misuse_")].append(line)
    return reports


@pytest.mark.parametrize("name, call, code", MISUSES, ids=[m[0] for m in MISUSES])
def test_stubs_refuse_what_the_binding_refuses(misuse_reports, name, call, code):
    with pytest.raises(TypeError):
        exec(PRELUDE + call, {})
    errors = misuse_reports[name]
    call_line = PRELUDE.count("\n") + 1
    assert errors, f"mypy accepted {call!r}: are the stubs being used?"
    assert all(f":{call_line}: error:" in e and e.endswith(f"[{code}]") for e in errors), errors


# The input types of binforge_learn (MatrixLike, VectorLike) refuse a path or a number where a
# table or a column belongs: mypy must report exactly the lines marked "# E: <code>" there.
MISUSE_LEARN = TYPING_DIR / "misuse_learn.py"


def test_learn_input_types_refuse_exactly_the_marked_calls(mypy_cmd):
    expected = set()
    for number, line in enumerate(MISUSE_LEARN.read_text().splitlines(), start=1):
        if "# E: " in line:
            expected.add((number, line.rsplit("# E: ", 1)[1].strip()))
    assert len(expected) >= 5
    reported = set()
    for error in mypy_cmd(MISUSE_LEARN):
        path, number, _ = error.split(":", 2)
        assert Path(path).name == MISUSE_LEARN.name, error
        reported.add((int(number), error.rsplit("[", 1)[1].rstrip("]")))
    assert reported == expected
