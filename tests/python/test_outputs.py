# Result conversion: element types, shapes, copies, and the bins' partition of the training samples.
import numpy as np
import pytest

import Binforge
from support import CLASSES, is_classifier, train_args


def trained(cls, rng, n=120, outputs=1):
    X = rng.normal(size=(n, 3)).astype(np.float32)
    cat = rng.integers(0, 3, size=n)
    X[:, 1:] = 0
    X[cat == 1, 1] = 1
    X[cat == 2, 2] = 1
    if is_classifier(cls):
        y = np.stack([(X[:, 0] > k * 0.3).astype(np.uint64) + (cat == 2) for k in range(outputs)], 1)
    else:
        y = np.stack([(X[:, 0] * (k + 1) + cat).astype(np.float32) for k in range(outputs)], 1)
    if outputs == 1:
        y = y[:, 0]
    d = cls()
    features = np.array([0], dtype=np.uint64) if "Univariate" in cls.__name__ else np.array([1, 2], dtype=np.uint64)
    extra = [3] if is_classifier(cls) else []
    d.Train(X, features, y, *extra, maxLeafNodes=4)
    return d, X


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
@pytest.mark.parametrize("outputs", [1, 3])
def test_result_types_and_shapes(cls, rng, outputs):
    d, X = trained(cls, rng, outputs=outputs)
    n_bins = d.numLeaves + 1
    weights = d.getLeafNodeWeights()
    assert isinstance(weights, list) and len(weights) == n_bins
    assert all(type(w) is float for w in weights)
    lists = d.getInSampleDiscretizations()
    assert isinstance(lists, list) and len(lists) == n_bins
    assert all(a.dtype == np.uint64 and a.ndim == 1 for a in lists)
    assert sorted(np.concatenate(lists).tolist()) == list(range(len(X)))
    assert lists[-1].size == 0  # no missing values / no sample without a category
    preds = d.getBinPredictions()
    assert preds.dtype == (np.uint64 if is_classifier(cls) else np.float32)
    assert preds.flags.c_contiguous and preds.flags.writeable and preds.flags.owndata
    univariate = "Univariate" in cls.__name__
    rows = d.numLeaves if univariate else n_bins
    assert preds.shape == ((rows,) if outputs == 1 else (rows, outputs))
    if not univariate:
        assert not np.any(preds[-1])  # the extra bin has no prediction
    out = d.transform(X)
    assert out.dtype == np.uint64 and out.shape == (len(X),)
    empty = d.transform(np.zeros((0, 3), dtype=np.float32))
    assert empty.dtype == np.uint64 and empty.shape == (0,)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_results_are_fresh_copies(cls, rng):
    d, X = trained(cls, rng)
    before = (d.getLeafNodeWeights(), [a.copy() for a in d.getInSampleDiscretizations()],
              d.getBinPredictions().copy(), d.transform(X).copy())
    d.getLeafNodeWeights().append(5.0)
    d.getInSampleDiscretizations()[0][:] = 99
    d.getBinPredictions()[:] = 7
    d.transform(X)[:] = 3
    assert d.getLeafNodeWeights() == before[0]
    assert all(np.array_equal(a, b) for a, b in zip(d.getInSampleDiscretizations(), before[1]))
    assert np.array_equal(d.getBinPredictions(), before[2])
    assert np.array_equal(d.transform(X), before[3])


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_num_leaves_write_changes_only_what_is_reported(cls, rng):
    d, X = trained(cls, rng)
    bins, weights = d.transform(X), d.getLeafNodeWeights()
    d.numLeaves = 5
    assert d.numLeaves == 5
    assert np.array_equal(d.transform(X), bins)
    assert d.getLeafNodeWeights() == weights
    nan_row = np.full((1, 3), np.nan, dtype=np.float32)
    assert d.transform(nan_row)[0] == len(weights) - 1
