# Categorical discretizers end to end: chains of one-against-rest splits, routing, checks, and a
# differential test against a general CART learner fitted on the same indicator columns.
import numpy as np
import pytest

import Binforge
from support import reference_tree

CC = Binforge.CategoricalClassificationDiscretizer
CR = Binforge.CategoricalRegressionDiscretizer


def one_hot(codes, n_categories):
    """Indicator matrix; a negative code gives a row with no active indicator."""
    X = np.zeros((len(codes), n_categories), dtype=np.float32)
    for i, c in enumerate(codes):
        if c >= 0:
            X[i, c] = 1
    return X


def bins(d):
    return [a.tolist() for a in d.getInSampleDiscretizations()]


def test_chain_of_three_categories():
    # A (0) and B (1) each hold one class; C (2) mixes; the search takes A, then B.
    codes = [0, 0, 0, 1, 1, 2, 2, 2, 2, 2]
    y = [0, 0, 0, 1, 1, 2, 2, 2, 1, 0]
    d = CC("gini")
    d.Train(one_hot(codes, 3), np.arange(3, dtype=np.uint64), np.array(y), 3)
    assert d.numLeaves == 3
    assert bins(d) == [[0, 1, 2], [3, 4], [5, 6, 7, 8, 9], []]
    assert d.getBinPredictions().tolist() == [0, 1, 2, 0]
    assert d.getLeafNodeWeights() == [3.0, 2.0, 5.0, 0.0]
    probe = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [0, 0, 0], [0.4, 0.49, np.nan],
                      [0, 1, 1], [1, 1, 0], [0.5, 0, 0]], dtype=np.float32)
    assert d.transform(probe).tolist() == [0, 1, 2, 3, 3, 1, 0, 0]


def test_untested_active_indicator_routes_to_the_final_rest_leaf():
    # Category 2 has one sample; minLeafSize=2 refuses a split on it.
    codes = [0, 0, 0, 1, 1, 1, 2]
    y = [0, 0, 0, 1, 1, 1, 1]
    d = CC()
    d.Train(one_hot(codes, 3), np.arange(3, dtype=np.uint64), np.array(y), 2, minLeafSize=2)
    assert bins(d) == [[0, 1, 2], [3, 4, 5, 6], []]
    assert d.transform(one_hot([2, -1], 3)).tolist() == [1, 2]


def test_features_select_the_indicator_rows_and_may_be_empty():
    X = np.zeros((4, 5), dtype=np.float32)
    X[[0, 1], 3] = 1
    X[[2, 3], 1] = 1
    d = CR()
    d.Train(X, np.array([3, 1], dtype=np.uint64), np.array([1, 1, 9, 9], dtype=np.float32))
    assert bins(d) == [[0, 1], [2, 3], []]
    assert d.getBinPredictions().tolist() == [1.0, 9.0, 0.0]
    empty = CR()
    empty.Train(X, np.array([], dtype=np.uint64), np.array([1, 1, 9, 9], dtype=np.float32))
    assert bins(empty) == [[0, 1, 2, 3], []]
    assert empty.transform(X).tolist() == [1, 1, 1, 1]


@pytest.mark.parametrize("criterion", ["squared_error", "absolute_error"])
def test_regression_predictions_per_bin(criterion):
    codes = [0, 0, 0, 1, 1, 1, 1]
    y = np.array([[1, 0], [2, 0], [6, 3], [10, 3], [10, 5], [11, 5], [12, 7]], dtype=np.float32)
    d = CR(criterion)
    d.Train(one_hot(codes, 2), np.arange(2, dtype=np.uint64), y)
    preds = d.getBinPredictions()
    assert preds.shape == (3, 2) and not preds[-1].any()
    member = preds[0]
    if criterion == "squared_error":
        assert member.tolist() == pytest.approx([3.0, 1.0])
    else:
        assert member.tolist() == [2.0, 0.0]


def test_all_zero_weights_and_zero_samples():
    d = CC()
    d.Train(one_hot([0, 1, 1], 2), np.arange(2, dtype=np.uint64), np.array([0, 1, 1]), 2,
            sample_weight=np.zeros(3))
    assert bins(d) == [[0, 1, 2], []]
    assert d.getLeafNodeWeights() == [0.0, 0.0]
    z = CR("mae")
    z.Train(np.zeros((0, 2), dtype=np.float32), np.arange(2, dtype=np.uint64), np.zeros(0, dtype=np.float32))
    assert z.numLeaves == 1 and bins(z) == [[], []]


def test_odd_indicator_values():
    X = np.array([[np.nan, 0], [-1, 0], [0.5, 0], [7.0, 0], [0.49999, 1]], dtype=np.float32)
    y = np.array([0, 0, 1, 1, 0])
    d = CC()
    d.Train(X, np.arange(2, dtype=np.uint64), y, 2)
    assert sorted(sum(bins(d), [])) == list(range(5))
    assert d.transform(X)[2] == d.transform(X)[3]


@pytest.mark.parametrize("cls,extra,msg", [
    (CC, [[2, 1]], "numClasses must be >= 2"),
    (CC, [2], "feature index out of range for X"),
    (CR, [], "feature index out of range for X"),
])
def test_train_checks_leave_the_previous_model(cls, extra, msg):
    X = one_hot([0, 0, 1, 1], 2)
    y = np.array([[0, 0], [0, 0], [1, 1], [1, 1]])
    d = cls()
    good = [X, np.arange(2, dtype=np.uint64), y.astype(np.float32) if cls is CR else y] + ([2] if cls is CC else [])
    d.Train(*good)
    before = bins(d)
    features = np.array([0, 2], dtype=np.uint64) if "feature" in msg else np.arange(2, dtype=np.uint64)
    with pytest.raises(ValueError) as e:
        d.Train(X, features, good[2], *extra)
    assert str(e.value) == msg
    assert bins(d) == before


def test_labels_out_of_range_are_refused_before_anything_changes():
    d = CC()
    X = one_hot([0, 1], 2)
    d.Train(X, np.arange(2, dtype=np.uint64), np.array([0, 1]), 2)
    with pytest.raises(ValueError, match="^class label out of range for numClasses$"):
        d.Train(X, np.arange(2, dtype=np.uint64), np.array([0, 2]), 2)
    assert bins(d) == [[0], [1], []]


def test_retraining_replaces_everything():
    d = CC("entropy")
    d.Train(one_hot([0, 1, 2], 3), np.arange(3, dtype=np.uint64), np.array([0, 1, 1]), 2)
    d.Train(one_hot([0, 0, 1, 1], 2), np.arange(2, dtype=np.uint64), np.array([1, 1, 0, 0]), 2)
    assert bins(d) == [[0, 1], [2, 3], []]
    assert d.getBinPredictions().tolist() == [1, 0, 0]


sklearn_tree = pytest.importorskip("sklearn.tree")


def same_partition(ours_bins, leaves):
    groups = {}
    for i, leaf in enumerate(leaves):
        groups.setdefault(leaf, []).append(i)
    theirs = sorted(sorted(g) for g in groups.values())
    return sorted(b for b in ours_bins if b) == theirs


@pytest.mark.parametrize("criterion", ["gini", "entropy", "squared_error", "absolute_error"])
@pytest.mark.parametrize("seed", range(5))
def test_same_groups_as_a_cart_learner(criterion, seed):
    rng = np.random.default_rng(300 + seed)
    k = int(rng.integers(3, 9))
    n = int(rng.integers(50, 800))
    probs = rng.dirichlet(np.ones(k) * 0.7)
    codes = rng.choice(k, size=n, p=probs)
    codes[rng.random(n) < 0.03] = -1
    X = one_hot(codes, k)
    effect = rng.normal(size=k + 1) * 2
    noisy = effect[codes] + rng.normal(size=n)
    classify = criterion in ("gini", "entropy")
    y = (noisy > 0).astype(np.int64) if classify else np.round(noisy * 3).astype(np.float32)
    w = rng.integers(1, 4, size=n).astype(np.float32) if seed % 2 else None
    limits = [dict(), dict(maxLeafNodes=3), dict(minLeafSize=10), dict(maxDepth=2)][seed % 4]
    limits["minGainSplit"] = 0.0
    d = (CC if classify else CR)(criterion)
    args = [X, np.arange(k, dtype=np.uint64), y] + ([2] if classify else [])
    d.Train(*args, **limits, sample_weight=w)
    Ref = sklearn_tree.DecisionTreeClassifier if classify else sklearn_tree.DecisionTreeRegressor
    ref = reference_tree(Ref, criterion, limits)
    ref.fit(X, y, sample_weight=w)
    assert same_partition(bins(d), ref.apply(X))
    assert d.numLeaves == ref.get_n_leaves()
