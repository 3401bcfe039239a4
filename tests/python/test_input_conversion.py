# Conversion of the array arguments: shapes, casts, check order, messages, and no writes to inputs.
import numpy as np
import pytest

import Binforge
from support import CLASSES, CLASSIFIERS, is_classifier, train_args

X2D_MSG = "X must be a 2D numpy array with shape (N_samples, N_features)"


def small(cls, n=6):
    X = np.arange(2 * n, dtype=np.float32).reshape(n, 2)
    y = np.array([0, 1] * (n // 2), dtype=np.uint64 if is_classifier(cls) else np.float32)
    return X, y


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
@pytest.mark.parametrize("bad_X", [np.zeros(5), np.zeros((2, 3, 4)), 3.0])
def test_x_must_be_2d_in_train_and_transform(cls, bad_X):
    X, y = small(cls)
    d = cls()
    args = train_args(cls, X, y)
    args[0] = bad_X
    with pytest.raises(ValueError, match=r"^X must be a 2D numpy array with shape \(N_samples, N_features\)$"):
        d.Train(*args)
    d.Train(*train_args(cls, X, y))
    with pytest.raises(ValueError) as e:
        d.transform(bad_X)
    assert str(e.value) == X2D_MSG


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_checks_run_in_order(cls):
    X, y = small(cls)
    d = cls()
    features = np.array([0], dtype=np.uint64)
    rest = [2] if is_classifier(cls) else []
    cases = [
        # (X, features, y, sample_weight, message) -- each case also breaks every later check
        (np.zeros(3), np.zeros((1, 1)), np.zeros((6, 2, 1)), 1.0, X2D_MSG),
        (X, np.zeros((1, 1)), np.zeros((6, 2, 1)), 1.0, "features must be a 1D numpy array"),
        (X, features, np.zeros((6, 2, 1)), 1.0,
         "y must be a 1D (n_samples,) or 2D (n_samples, n_outputs) numpy array"),
        (X, features, np.zeros(7), 1.0, "y length must match X.shape[0]"),
        (X, features, y, 1.0, "sample_weights must be a 1D numpy array"),
        (X, features, y, np.ones(5), "sample_weights length must match X.shape[0]"),
        (X, features, y, np.ones((6, 1)), "sample_weights must be a 1D numpy array"),
    ]
    for Xc, fc, yc, wc, msg in cases:
        with pytest.raises(ValueError) as e:
            d.Train(Xc, fc, yc, *rest, sample_weight=wc)
        assert str(e.value) == msg
    assert d.numLeaves == 0


@pytest.mark.parametrize("cls", CLASSIFIERS, ids=lambda c: c.__name__)
def test_num_classes_conversion(cls):
    X, _ = small(cls)
    f = np.arange(2, dtype=np.uint64)[:1] if "Univariate" in cls.__name__ else np.arange(2, dtype=np.uint64)
    y1 = np.array([0, 1, 0, 1, 0, 1], dtype=np.uint64)
    y4 = np.zeros((6, 4), dtype=np.uint64)
    d = cls()
    msgs = [
        (True, y1, ValueError, "^numClasses cannot be bool$"),
        (2.0, y1, ValueError, "^numClasses must be an int or a sequence of ints$"),
        (None, y1, ValueError, "^numClasses must be an int or a sequence of ints$"),
        ([2, 3], y1, ValueError, r"^numClasses sequence length must match the number of outputs \(y.shape\[1\]\)$"),
        (-2, y1, RuntimeError, "^Unable to cast Python instance of type "),
        ([2, 2.5], y1, RuntimeError, "^Unable to cast Python instance of type "),
        (2**64, y1, RuntimeError, "^Unable to cast Python instance of type "),
    ]
    for nc, y, exc, pattern in msgs:
        with pytest.raises(exc, match=pattern):
            d.Train(X, f, y, nc)
    # accepted forms
    d.Train(X, f, y4, 3)                     # repeated for every output
    assert d.getBinPredictions().shape[1] == 4
    d.Train(X, f, y1, [True, 2][1:])         # a sequence of one
    d.Train(X, f, y1, (c for c in [2]))      # any iterable
    d.Train(X, f, y1, np.int64(2))           # NumPy integer scalar
    d.Train(X, f, y1.reshape(-1, 1), np.array([2]))


def test_bool_items_count_as_ints():
    X = np.arange(6, dtype=np.float32).reshape(3, 2)
    y = np.array([[0, 0], [0, 1], [0, 1]], dtype=np.uint64)
    d = Binforge.UnivariateClassificationDiscretizer()
    d.Train(X, np.array([0], dtype=np.uint64), y, [True, 2])  # taken as 1 and 2
    with pytest.raises(ValueError, match="^class label out of range for numClasses$"):
        d.Train(X, np.array([0], dtype=np.uint64), y[:, ::-1].copy(), [True, 2])


def test_iteration_errors_propagate_unchanged():
    def counts():
        yield 2
        raise KeyError("from iteration")

    class NoIterator:
        def __iter__(self):
            raise KeyError("no iterator")

    X = np.zeros((2, 1), dtype=np.float32)
    d = Binforge.UnivariateClassificationDiscretizer()
    with pytest.raises(KeyError, match="from iteration"):
        d.Train(X, np.array([0], dtype=np.uint64), np.array([0, 1]), counts())
    with pytest.raises(ValueError, match="^numClasses must be an int or a sequence of ints$"):
        d.Train(X, np.array([0], dtype=np.uint64), np.array([0, 1]), NoIterator())


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_layouts_and_dtypes_give_the_same_bins(cls, rng):
    n = 200
    X = rng.normal(size=(n, 3))
    X[:, 1] = (rng.random(n) < 0.4)
    X[:, 2] = 1 - X[:, 1]
    y = (X[:, 0] > 0.3).astype(np.int64) + (X[:, 1] > 0.5)
    f = np.array([0], dtype=np.uint64) if "Univariate" in cls.__name__ else np.array([1, 2], dtype=np.uint64)
    extra = [3] if is_classifier(cls) else []

    def bins(Xa, ya, fa, w=None):
        d = cls()
        d.Train(Xa, fa, ya, *extra, sample_weight=w)
        return [b.tolist() for b in d.getInSampleDiscretizations()], d.getLeafNodeWeights()

    ref = bins(X.astype(np.float32), y, f)
    assert bins(np.asfortranarray(X), y, f) == ref                           # Fortran order, float64
    big = np.zeros((n, 6))
    big[:, ::2] = X
    assert bins(big[:, ::2], y.astype(np.float64), f) == ref                  # strided view
    assert bins(X.tolist(), y.tolist(), f.tolist()) == ref                    # plain lists
    assert bins(X, y.reshape(-1, 1), f, list(np.ones(n))) == ref              # (N, 1) y, list weights
    assert bins(X.astype(object), y, f.astype(np.int32), np.ones(n, dtype=np.int8)) == ref
    frozen = np.frombuffer(X.astype(np.float32).tobytes(), dtype=np.float32).reshape(n, 3)
    assert not frozen.flags.writeable
    assert bins(frozen, y, f) == ref                                           # read-only buffer
    shifted = np.zeros(n * 3 * 4 + 1, dtype=np.uint8)[1:].view(np.float32).reshape(n, 3)
    shifted[:] = X
    assert shifted.flags.c_contiguous and not shifted.flags.aligned
    assert bins(shifted, y, f) == ref                                          # unaligned buffer


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_inputs_are_copied_and_never_written(cls, rng):
    n = 50
    X = rng.normal(size=(n, 2)).astype(np.float32)
    X[:, 1] = X[:, 0] > 0
    y = (X[:, 0] > 0).astype(np.uint64 if is_classifier(cls) else np.float32)
    w = rng.random(n).astype(np.float32)
    snapshot = [a.copy() for a in (X, y, w)]
    d = cls()
    d.Train(*train_args(cls, X, y), sample_weight=w)
    for before, after in zip(snapshot, (X, y, w)):
        assert np.array_equal(before, after) and before.tobytes() == after.tobytes()
    weights = d.getLeafNodeWeights()
    bins_before = d.transform(X)
    X[:] = 0
    y[:] = 0
    w[:] = 0
    assert d.getLeafNodeWeights() == weights
    assert np.array_equal(d.transform(snapshot[0]), bins_before)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
@pytest.mark.parametrize("weights", [{"a": 1}, "abc", [[1, 2], [3]]])
def test_unconvertible_weights_are_refused(cls, weights):
    X, y = small(cls)
    with pytest.raises((ValueError, TypeError)):
        cls().Train(*train_args(cls, X, y), sample_weight=weights)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_zero_samples_pass_the_conversion(cls):
    X = np.zeros((0, 3), dtype=np.float32)
    y = np.zeros(0, dtype=np.uint64 if is_classifier(cls) else np.float32)
    d = cls()
    d.Train(*train_args(cls, X, y), sample_weight=np.zeros(0))
    out = d.transform(np.zeros((0, 3), dtype=np.float32)) if d.numLeaves else None
    if out is not None:
        assert out.shape == (0,) and out.dtype == np.uint64
