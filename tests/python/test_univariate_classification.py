# Univariate classification end to end: hand cases, weights, limits, and a differential test
# against a general CART learner fitted on the same single feature.
import numpy as np
import pytest

import Binforge
from support import leaf_order_labels, reference_tree

F0 = np.array([0], dtype=np.uint64)
INF = np.float32(np.inf)


def fit(values, labels, criterion="gini", n_classes=2, **kw):
    d = Binforge.UnivariateClassificationDiscretizer(criterion)
    d.Train(np.asarray(values, dtype=np.float32).reshape(-1, 1), F0, np.asarray(labels), n_classes, **kw)
    return d


def test_four_values_two_bins():
    d = fit([1, 2, 3, 4], [0, 0, 1, 1])
    assert d.numLeaves == 2
    assert d.getLeafNodeWeights() == [2.0, 2.0, 0.0]
    assert [a.tolist() for a in d.getInSampleDiscretizations()] == [[0, 1], [2, 3], []]
    assert d.getBinPredictions().tolist() == [0, 1]
    x = np.array([[2.5], [np.nextafter(np.float32(2.5), np.float32(3))], [-np.inf], [np.nan], [-1e30], [1e30]],
                 dtype=np.float32)
    assert d.transform(x).tolist() == [0, 1, 2, 2, 0, 1]


def test_missing_values_get_their_own_bin():
    d = fit([3, 1, 2, np.nan, np.inf], [1, 0, 1, 1, 0], minLeafSize=1)
    bins = d.getInSampleDiscretizations()
    assert bins[-1].tolist() == [3, 4]
    assert bins[0].tolist() == [1]
    assert d.getLeafNodeWeights()[-1] == 2.0


def test_all_values_missing_leaves_an_untrained_discretizer_untrained():
    d = fit([np.nan, np.inf, -np.inf], [0, 1, 0])
    with pytest.raises(RuntimeError, match="without first training"):
        d.getLeafNodeWeights()


@pytest.mark.parametrize("criterion", ["gini", "entropy"])
@pytest.mark.parametrize("limits", [dict(), dict(maxLeafNodes=4), dict(maxDepth=2, minGainSplit=0.01)])
def test_integer_weights_act_like_repeated_samples(rng, criterion, limits):
    x = rng.integers(0, 40, size=60).astype(np.float32)
    y = (x / 10 + rng.normal(size=60) > 2).astype(np.uint64)
    w = rng.integers(1, 4, size=60)
    weighted = fit(x, y, criterion, sample_weight=w, **limits)
    repeated = fit(np.repeat(x, w), np.repeat(y, w), criterion, **limits)
    grid = np.arange(-1, 41, 0.25, dtype=np.float32).reshape(-1, 1)
    assert np.array_equal(weighted.transform(grid), repeated.transform(grid))
    assert weighted.getLeafNodeWeights() == repeated.getLeafNodeWeights()
    assert np.array_equal(weighted.getBinPredictions(), repeated.getBinPredictions())


def test_zero_weight_samples_sit_in_bins_but_weigh_nothing():
    d = fit([1, 2, 3, 4, 5, 6], [0, 1, 0, 1, 1, 1], maxLeafNodes=2, sample_weight=[1, 0, 10, 0, 1, 1])
    # every split after position 2 or 3 leaves both sides pure by weight; the first one wins
    assert [a.tolist() for a in d.getInSampleDiscretizations()] == [[0, 1, 2], [3, 4, 5], []]
    assert d.getLeafNodeWeights() == [11.0, 2.0, 0.0]


@pytest.mark.parametrize("kw,leaves", [
    (dict(), 3), (dict(maxLeafNodes=1), 1), (dict(maxLeafNodes=2), 2), (dict(maxDepth=1), 2),
    (dict(maxDepth=2), 3), (dict(minLeafSize=3), 2), (dict(minGainSplit=0.2), 1),
    (dict(minGainSplit=0.1), 3),
])
def test_growth_limits(kw, leaves):
    # Root split (gain 1/6) isolates {0, 1}; the right node then splits at 5.5 (gain 1/3).
    d = fit(range(8), [0, 0, 1, 1, 1, 1, 0, 0], **kw)
    assert d.numLeaves == leaves


@pytest.mark.parametrize("labels,n_classes", [([0, 1, 2], 2), ([0, 5, 1], [3]), ([0, 1, 2**63], 3)])
def test_labels_out_of_range_are_refused_and_change_nothing(labels, n_classes):
    d = fit([1, 2, 3, 4], [0, 0, 1, 1])
    with pytest.raises(ValueError, match="^class label out of range for numClasses$"):
        d.Train(np.array([[1], [2], [3]], dtype=np.float32), F0, np.array(labels, dtype=np.uint64), n_classes)
    assert d.getLeafNodeWeights() == [2.0, 2.0, 0.0]


def test_huge_class_count_is_a_clean_error():
    d = Binforge.UnivariateClassificationDiscretizer()
    with pytest.raises((MemoryError, ValueError, RuntimeError)):
        d.Train(np.array([[1], [2]], dtype=np.float32), F0, np.array([0, 1]), 2**62)
    with pytest.raises((MemoryError, ValueError, RuntimeError)):
        d.Train(np.array([[1], [2]], dtype=np.float32), F0, np.array([0, 1]), 2**64 - 1)
    assert d.numLeaves == 0


@pytest.mark.parametrize("features,msg,exc", [
    (np.array([], dtype=np.uint64), "Mat::operator(): index out of bounds", IndexError),
    (np.array([2], dtype=np.uint64), "features(0) must be < X.n_rows", ValueError),
])
def test_feature_errors(features, msg, exc):
    d = Binforge.UnivariateClassificationDiscretizer()
    with pytest.raises(exc) as e:
        d.Train(np.zeros((3, 2), dtype=np.float32), features, np.array([0, 1, 0]), 2)
    assert str(e.value) == msg


def test_failed_retraining_keeps_the_previous_model():
    X = np.array([[1, np.nan], [2, np.nan], [3, np.nan], [4, np.nan]], dtype=np.float32)
    d = fit([1, 2, 3, 4], [0, 0, 1, 1])
    before = (d.getLeafNodeWeights(), d.transform(X).tolist(), d.getBinPredictions().tolist())
    d.Train(X, np.array([1], dtype=np.uint64), np.array([1, 1, 0, 0]), 2)  # no finite value
    with pytest.raises(ValueError):
        d.Train(X, np.array([0], dtype=np.uint64), np.array([1, 1, 0, 3]), 2)
    assert (d.getLeafNodeWeights(), d.transform(X).tolist(), d.getBinPredictions().tolist()) == before


def test_features_after_the_first_are_ignored():
    X = np.array([[9, 1, 0], [8, 2, 0], [7, 3, 0], [6, 4, 0]], dtype=np.float32)
    d = Binforge.UnivariateClassificationDiscretizer()
    d.Train(X, np.array([1, 0, 7], dtype=np.uint64), np.array([0, 0, 1, 1]), 2)
    assert [a.tolist() for a in d.getInSampleDiscretizations()] == [[0, 1], [2, 3], []]
    with pytest.raises(ValueError, match=r"^Trained feature must be an index < X.n_rows$"):
        d.transform(np.zeros((2, 1), dtype=np.float32))


def test_negative_and_nan_weights_do_not_crash(rng):
    X = rng.normal(size=(200, 1)).astype(np.float32)
    y = (X[:, 0] > 0).astype(np.uint64)
    for w in (-rng.random(200), np.where(rng.random(200) < 0.1, np.nan, 1.0), np.zeros(200)):
        d = Binforge.UnivariateClassificationDiscretizer()
        d.Train(X, F0, y, 2, sample_weight=w)
        assert sorted(np.concatenate(d.getInSampleDiscretizations()).tolist()) == list(range(200))


sklearn_tree = pytest.importorskip("sklearn.tree")


@pytest.mark.parametrize("seed", range(12))
def test_same_bins_as_a_cart_learner(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(50, 2000))
    k = int(rng.integers(2, 5))
    x = np.round(rng.normal(size=n), 2).astype(np.float32)
    y = ((x + rng.normal(scale=0.8, size=n)) * 1.3 + k).astype(np.int64) % k
    w = rng.integers(1, 4, size=n).astype(np.float32) if seed % 2 else None
    criterion = "gini" if seed % 3 else "entropy"
    limits = [dict(minLeafSize=5, maxDepth=4), dict(maxLeafNodes=int(rng.integers(2, 12))),
              dict(minLeafSize=int(rng.integers(1, 20)), minGainSplit=0.002)][seed % 3]
    ours = Binforge.UnivariateClassificationDiscretizer(criterion)
    ours.Train(x.reshape(-1, 1), F0, y.astype(np.uint64), k, **limits, sample_weight=w)
    ref = reference_tree(sklearn_tree.DecisionTreeClassifier, criterion, limits)
    ref.fit(x.reshape(-1, 1), y, sample_weight=w)
    assert ours.numLeaves == ref.get_n_leaves()
    assert np.array_equal(ours.transform(x.reshape(-1, 1)), leaf_order_labels(ref, x.reshape(-1, 1)))
    ref_pred = ref.predict(x.reshape(-1, 1))
    ours_pred = ours.getBinPredictions()[ours.transform(x.reshape(-1, 1))]
    assert np.array_equal(ours_pred, ref_pred)
