# Univariate regression end to end: hand cases, zero weights, rollback, and a differential test
# against a general CART regressor fitted on the same single feature.
import numpy as np
import pytest

import Binforge
from support import leaf_order_labels, reference_tree

F0 = np.array([0], dtype=np.uint64)


def fit(values, targets, criterion="squared_error", **kw):
    d = Binforge.UnivariateRegressionDiscretizer(criterion)
    d.Train(np.asarray(values, dtype=np.float32).reshape(-1, 1), F0,
            np.asarray(targets, dtype=np.float32), **kw)
    return d


def bins(d):
    return [a.tolist() for a in d.getInSampleDiscretizations()]


def test_squared_error_hand_case():
    d = fit([1, 2, 3, 4], [1, 2, 3, 4], maxLeafNodes=2)
    assert bins(d) == [[0, 1], [2, 3], []]
    assert d.getBinPredictions().tolist() == [1.5, 3.5]


def test_absolute_error_hand_case():
    d = fit([1, 2, 3, 4], [1, 2, 3, 10], "absolute_error", maxLeafNodes=2)
    assert bins(d) == [[0, 1, 2], [3], []]
    assert d.getBinPredictions().tolist() == [2.0, 10.0]


def test_weighted_median_and_mean_predictions():
    w = [1, 3, 1, 1]
    sq = fit([1, 1, 1, 1], [1, 2, 4, 8], sample_weight=w)
    ab = fit([1, 1, 1, 1], [1, 2, 4, 8], "mae", sample_weight=w)
    assert sq.getBinPredictions().tolist() == [pytest.approx((1 + 6 + 4 + 8) / 6)]
    assert ab.getBinPredictions().tolist() == [2.0]


@pytest.mark.parametrize("criterion", ["squared_error", "absolute_error"])
def test_two_outputs_predicted_separately(criterion):
    y = np.array([[1, 0], [1, 0], [5, 8], [5, 8]], dtype=np.float32)
    d = fit([1, 2, 3, 4], y, criterion)
    assert d.getBinPredictions().tolist() == [[1, 0], [5, 8]]
    assert d.getBinPredictions().dtype == np.float32


def test_missing_bin_statistics_and_nan_targets_do_not_crash():
    d = fit([1, np.nan, 2, 3], [1, 10, 2, 3], sample_weight=[1, 2, 1, 1])
    assert bins(d)[-1] == [1]
    assert d.getLeafNodeWeights()[-1] == 2.0
    for criterion in ("squared_error", "absolute_error"):
        y = np.where(np.arange(50) % 7 == 0, np.nan, np.arange(50)).astype(np.float32)
        e = fit(np.arange(50), y, criterion)
        assert sorted(np.concatenate(e.getInSampleDiscretizations()).tolist()) == list(range(50))


def test_all_zero_weights():
    with pytest.raises(RuntimeError, match="^Not possible to have a partition of weight 0 for a decision tree$"):
        fit([1, 2, 3], [4, 5, 6], sample_weight=[0, 0, 0])
    d = fit([1, 2, 3], [4, 5, 6], "absolute_error", sample_weight=[0, 0, 0])
    assert d.numLeaves == 1
    assert d.getBinPredictions().tolist() == [0.0]


def test_zero_weights_only_among_missing_values():
    d = fit([1, 2, np.nan], [1, 2, 3], sample_weight=[1, 1, 0])
    assert d.getLeafNodeWeights()[-1] == 0.0
    assert bins(d)[-1] == [2]


def test_failed_retraining_keeps_the_previous_model():
    X = np.array([[1], [2], [3], [4]], dtype=np.float32)
    d = fit([1, 2, 3, 4], [0, 0, 5, 5])
    before = (bins(d), d.getLeafNodeWeights(), d.getBinPredictions().tolist(), d.transform(X).tolist())
    with pytest.raises(RuntimeError, match="weight 0"):
        d.Train(np.array([[9], [8]], dtype=np.float32), F0, np.array([1, 2], dtype=np.float32),
                sample_weight=[0, 0])
    d.Train(np.full((3, 1), np.nan, dtype=np.float32), F0, np.zeros(3, dtype=np.float32))
    after = (bins(d), d.getLeafNodeWeights(), d.getBinPredictions().tolist(), d.transform(X).tolist())
    assert after == before


def test_never_trained_stays_untrained_without_finite_values():
    d = fit([np.nan, np.inf], [1, 2], "absolute_error")
    with pytest.raises(RuntimeError, match="without first training"):
        d.getBinPredictions()


sklearn_tree = pytest.importorskip("sklearn.tree")


@pytest.mark.parametrize("criterion", ["squared_error", "absolute_error"])
@pytest.mark.parametrize("seed", range(8))
def test_same_bins_as_a_cart_regressor(criterion, seed):
    rng = np.random.default_rng(100 + seed)
    n = int(rng.integers(40, 1500))
    x = np.round(rng.normal(size=n), 2).astype(np.float32)
    # integer-valued targets keep every sum exact, so near-ties cannot fall differently
    y = np.round(3 * np.sin(2 * x) + rng.normal(size=n)).astype(np.float32)
    w = rng.integers(1, 4, size=n).astype(np.float32) if seed % 2 else None
    limits = [dict(minLeafSize=5, maxDepth=4), dict(maxLeafNodes=int(rng.integers(2, 12))),
              dict(minLeafSize=int(rng.integers(1, 20)), minGainSplit=0.01)][seed % 3]
    ours = Binforge.UnivariateRegressionDiscretizer(criterion)
    ours.Train(x.reshape(-1, 1), F0, y, **limits, sample_weight=w)
    ref = reference_tree(sklearn_tree.DecisionTreeRegressor, criterion, limits)
    ref.fit(x.reshape(-1, 1), y, sample_weight=w)
    assert ours.numLeaves == ref.get_n_leaves()
    assert np.array_equal(ours.transform(x.reshape(-1, 1)), leaf_order_labels(ref, x.reshape(-1, 1)))
    if criterion == "squared_error":
        np.testing.assert_allclose(ours.getBinPredictions()[ours.transform(x.reshape(-1, 1))],
                                   ref.predict(x.reshape(-1, 1)), rtol=1e-5, atol=1e-5)
