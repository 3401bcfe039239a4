# Module entry: interpreter and NumPy gates, class registration, signatures, instance behaviour.
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import Binforge
from support import CLASSES, CLASSIFIERS, REGRESSORS, find_python, train_args

LOAD_BY_PATH = textwrap.dedent("""
    import importlib.machinery, importlib.util, sys
    loader = importlib.machinery.ExtensionFileLoader("Binforge", sys.argv[1])
    spec = importlib.util.spec_from_file_location("Binforge", sys.argv[1], loader=loader)
    try:
        importlib.util.module_from_spec(spec)
    except ImportError as e:
        print("ImportError:", e)
    else:
        print("imported")
""")


def test_module_is_the_installed_one():
    assert "site-packages" in Binforge.__file__


@pytest.mark.parametrize("version", ["3.11", "3.13"])
def test_other_interpreters_are_refused(version):
    python = find_python(version)
    if python is None:
        pytest.skip(f"no CPython {version} on this machine")
    out = subprocess.run([python, "-c", LOAD_BY_PATH, Binforge.__file__],
                         capture_output=True, text=True, timeout=120)
    found = sys.version.split()[0]
    assert out.stdout.startswith("ImportError: Python version mismatch: module was compiled for "
                                 "Python 3.12, but the interpreter version is incompatible: "
                                 + version), out.stdout + out.stderr
    assert found.startswith("3.12")


def test_numpy_without_c_api_is_refused(tmp_path):
    fake = tmp_path / "numpy"
    fake.mkdir()
    (fake / "__init__.py").write_text("")
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import importlib.machinery as m, "
            "importlib.util as u; l = m.ExtensionFileLoader('Binforge', sys.argv[2]); "
            "s = u.spec_from_file_location('Binforge', sys.argv[2], loader=l)\n"
            "try:\n    u.module_from_spec(s)\nexcept ImportError as e:\n    print('ImportError:', e)")
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path), Binforge.__file__],
                         capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == (
        "ImportError: Binforge: numpy.core.multiarray failed to import; ensure numpy is "
        "installed and importable before importing this module"), out.stdout + out.stderr


def test_module_exposes_exactly_the_four_classes():
    public = [n for n in vars(Binforge) if not n.startswith("__")]
    assert public == [c.__name__ for c in CLASSES]
    assert Binforge.__doc__ is None


def test_members_in_registration_order():
    for cls in CLASSES:
        own = [n for n in vars(cls) if not n.startswith("__") or n == "__init__"]
        own = [n for n in own if n != "_pybind11_conduit_v1_"]
        assert own == ["__init__", "Train", "getLeafNodeWeights", "transform",
                       "getInSampleDiscretizations", "getBinPredictions", "numLeaves"]


CLS_SIG = ("Train(self: Binforge.{name}, X: numpy.ndarray[numpy.float32], "
           "features: numpy.ndarray[numpy.uint64], y: numpy.ndarray[numpy.uint64], "
           "numClasses: object, minLeafSize: int = 1, minGainSplit: float = 1e-07, "
           "maxDepth: int = 0, maxLeafNodes: int = 0, sample_weight: object = None) -> None")
REG_SIG = ("Train(self: Binforge.{name}, X: numpy.ndarray[numpy.float32], "
           "features: numpy.ndarray[numpy.uint64], y: numpy.ndarray[numpy.float32], "
           "minLeafSize: int = 1, minGainSplit: float = 1e-07, maxDepth: int = 0, "
           "maxLeafNodes: int = 0, sample_weight: object = None) -> None")


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_signatures(cls):
    name = cls.__name__
    sig = CLS_SIG if cls in CLASSIFIERS else REG_SIG
    assert cls.Train.__doc__.strip() == sig.format(name=name)
    default = "gini" if cls in CLASSIFIERS else "squared_error"
    assert cls.__init__.__doc__.strip() == f"__init__(self: Binforge.{name}, criterion: str = '{default}') -> None"
    assert cls.transform.__doc__.strip() == (
        f"transform(self: Binforge.{name}, X: numpy.ndarray[numpy.float32]) -> numpy.ndarray[numpy.uint64]")
    assert cls.getLeafNodeWeights.__doc__.strip() == f"getLeafNodeWeights(self: Binforge.{name}) -> list"
    assert cls.getInSampleDiscretizations.__doc__.strip() == (
        f"getInSampleDiscretizations(self: Binforge.{name}) -> list")
    assert cls.getBinPredictions.__doc__.strip() == f"getBinPredictions(self: Binforge.{name}) -> numpy.ndarray"
    assert re.fullmatch(rf"\(\w+: Binforge\.{name}\) -> int", cls.numLeaves.fget.__doc__.strip())
    assert re.fullmatch(rf"\(\w+: Binforge\.{name}, \w+: int\) -> None", cls.numLeaves.fset.__doc__.strip())


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_fresh_instance(cls):
    d = cls()
    assert d.numLeaves == 0
    for member in (d.getLeafNodeWeights, d.getInSampleDiscretizations, d.getBinPredictions):
        with pytest.raises(RuntimeError, match="^Cannot use discretizer outputs without first training it$"):
            member()
    with pytest.raises(RuntimeError, match="^Cannot use discretizer outputs without first training it$"):
        d.transform(np.zeros((3, 2), dtype=np.float32))
    d.numLeaves = 7
    assert d.numLeaves == 7
    with pytest.raises(TypeError):
        d.numLeaves = -1
    with pytest.raises(AttributeError):
        d.somethingElse = 1
    assert not hasattr(d, "__dict__")


def test_subclassing_is_allowed():
    class Mine(Binforge.UnivariateClassificationDiscretizer):
        pass

    m = Mine("entropy")
    m.Train(np.array([[1.0], [2.0]], dtype=np.float32), np.array([0], dtype=np.uint64),
            np.array([0, 1], dtype=np.uint64), 2)
    assert m.numLeaves == 2


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_binding_layer_refuses_bad_scalars(cls):
    X = np.array([[1.0], [2.0], [3.0], [4.0]], dtype=np.float32)
    y = np.array([0, 1, 0, 1])
    d = cls()
    args = train_args(cls, X, y)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        d.Train(*args, minLeafSize=-1)
    with pytest.raises(TypeError):
        d.Train(*args, maxDepth=2.0)
    with pytest.raises(TypeError):
        d.Train(*args, minGainSplit="0.1")
    with pytest.raises(TypeError):
        d.Train(*args, maxLeafNodes=2**64)
    with pytest.raises(TypeError):
        d.Train(*args, unknown=1)
    with pytest.raises(TypeError):
        d.Train(*args[:-1])  # a required argument missing
    d.Train(*args, minGainSplit=0, minLeafSize=True)  # int for float, bool for int
    assert d.numLeaves >= 1


@pytest.mark.parametrize("cls", REGRESSORS, ids=lambda c: c.__name__)
def test_regressors_have_no_num_classes(cls):
    X = np.zeros((2, 1), dtype=np.float32)
    with pytest.raises(TypeError):
        cls().Train(X, np.array([0], dtype=np.uint64), np.zeros(2, dtype=np.float32), numClasses=2)


def test_default_limits_and_unit_weights_match_explicit_ones(rng):
    X = rng.normal(size=(300, 1)).astype(np.float32)
    y = (X[:, 0] + rng.normal(scale=0.5, size=300) > 0).astype(np.uint64)
    a = Binforge.UnivariateClassificationDiscretizer()
    a.Train(X, np.array([0], dtype=np.uint64), y, 2)
    b = Binforge.UnivariateClassificationDiscretizer("gini")
    b.Train(X, np.array([0], dtype=np.uint64), y, 2, 1, 1e-7, 0, 0, np.ones(300))
    assert a.getLeafNodeWeights() == b.getLeafNodeWeights()
    assert np.array_equal(a.transform(X), b.transform(X))
    assert a.numLeaves > 2
