# Categorical columns: groups as runs of the target order, rare categories pooled, and the
# one-against-rest chain grown without a dense one-hot. Oracles: brute force over every two-way
# partition, the native univariate tree fed ranks computed here, hand-computed cases, and the
# dense one-hot chain the package used to grow.
import itertools
import json
import math
import pickle
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

import Binforge
from binforge_learn import MISSING, CategoricalBinning, SupervisedBinner
from binforge_learn._binning import _category_sort_key
from binforge_learn._pipeline import ColumnOptions, GrowthLimits, TrainTarget
from binforge_learn._source_rows import fit_categorical
from test_learn_sql import run_sql


# ---------------------------------------------------------------- helpers

def train_target(y, w=None, classification=True):
    """The TrainTarget the estimator builds for y of shape (n,) or (n, outputs)."""
    y = np.asarray(y)
    cols = [y] if y.ndim == 1 else list(y.T)
    w64 = None if w is None else np.asarray(w, dtype=np.float32).astype(np.float64)
    w32 = None if w is None else np.asarray(w, dtype=np.float32)
    if classification:
        return TrainTarget(y.astype(np.uint64), [max(2, int(c.max()) + 1) for c in cols], w64, w32,
                           [c.astype(np.int64) for c in cols], None)
    y32 = y.astype(np.float32)
    return TrainTarget(y32, None, w64, w32, None,
                       [c.astype(np.float32).astype(np.float64) for c in cols])


def dense_chain_fit(uniques, codes, target, limits, special_groups=()):
    """The chain as it was grown before: a float32 indicator column for every category."""
    special = {v for g in special_groups for v in g}
    keep = np.array([uniques[c] not in special for c in codes], dtype=bool)
    rows = np.flatnonzero(keep)
    categories = sorted({uniques[c] for c in codes[rows]}, key=_category_sort_key)
    position = {c: i for i, c in enumerate(categories)}
    rows_cat = np.array([position[uniques[c]] for c in codes[rows]], dtype=np.int64)
    sub = TrainTarget(target.native[rows], target.n_classes,
                      None if target.stats_weight is None else target.stats_weight[rows],
                      None if target.weight is None else target.weight[rows], None, None)
    onehot = np.zeros((rows.size, len(categories)), dtype=np.float32)
    onehot[np.arange(rows.size), rows_cat] = 1.0
    cls = Binforge.CategoricalClassificationDiscretizer if target.is_classification \
        else Binforge.CategoricalRegressionDiscretizer
    d = cls(limits.criterion)
    args = (onehot, np.arange(len(categories), dtype=np.uint64), sub.native)
    if target.is_classification:
        args += (target.n_classes,)
    d.Train(*args, minLeafSize=limits.min_leaf_size, minGainSplit=limits.min_gain,
            maxDepth=limits.max_depth, maxLeafNodes=limits.max_leaf_nodes,
            sample_weight=sub.weight)
    groups = [rows[g.astype(np.int64)] for g in d.getInSampleDiscretizations()[:-1]]
    bin_of = np.full(len(categories), -1)
    for b, g in enumerate(groups):
        bin_of[np.unique(rows_cat[np.searchsorted(rows, g)])] = b
    return categories, bin_of, groups


def category_rows(uniques, codes):
    return {u: np.flatnonzero(codes == i) for i, u in enumerate(uniques)}


def impurity(counts, criterion):
    """Weighted impurity of one side from its per-class weights (0 for an empty side)."""
    total = counts.sum()
    if total <= 0:
        return 0.0
    p = counts / total
    if criterion == "gini":
        return total * (1.0 - np.sum(p * p))
    nz = p[p > 0]
    return total * -np.sum(nz * np.log2(nz))


# ---------------------------------------------------------------- the chain without a dense one-hot

CHAIN_CASES = [  # criterion, classification, outputs
    ("gini", True, 1), ("entropy", True, 1), ("log_loss", True, 1), ("gini", True, 2),
    ("entropy", True, 2), ("squared_error", False, 1), ("absolute_error", False, 1),
    ("squared_error", False, 2), ("absolute_error", False, 2),
]


@pytest.mark.parametrize("criterion, classification, outputs", CHAIN_CASES)
@pytest.mark.parametrize("seed", range(8))
def test_chain_without_dense_one_hot_grows_the_same_groups(criterion, classification, outputs,
                                                           seed):
    rng = np.random.default_rng(1000 * seed + len(criterion) + outputs)
    n, k = int(rng.integers(30, 400)), int(rng.integers(1, 40))
    # Zipf-like frequencies: a few large categories and many below the smallest leaf.
    p = 1.0 / np.arange(1, k + 1) ** rng.uniform(0.5, 1.5)
    pool = [f"c{i}" for i in range(k)] + [MISSING, "s", 3, 2.5]
    codes = rng.choice(len(pool), size=n, p=np.r_[p / p.sum() * 0.85, 0.06, 0.05, 0.02, 0.02])
    effect = rng.random((len(pool), outputs))
    if classification:
        n_cls = [2, 3][:outputs]
        y = np.stack([(rng.random(n) * n_cls[o] * 0.5 + effect[codes, o] * n_cls[o] * 0.5)
                      .astype(np.int64) for o in range(outputs)], axis=1)
        y = np.minimum(y, np.array(n_cls) - 1)
    else:
        y = effect[codes] * 3 + rng.normal(size=(n, outputs))
        y = np.round(y, int(rng.integers(0, 3)))  # ties for the median
    y = y[:, 0] if outputs == 1 else y
    w = [None, rng.integers(1, 4, n).astype(float), rng.uniform(0.05, 3.0, n)][seed % 3]
    target = train_target(y, w, classification)
    limits = GrowthLimits(criterion, int(rng.integers(1, 40)), float(rng.choice([0.0, 1e-7, 1e-3])),
                          int(rng.integers(0, 4)), int(rng.integers(0, 9)), "one_vs_rest")
    specials = (("s",), (3,)) if seed % 2 else ()
    got = fit_categorical(pool, codes, target, limits, ColumnOptions(specials))
    categories, bin_of, groups = dense_chain_fit(pool, codes, target, limits, specials)
    b = got.binning
    assert b.categories == categories and b.n_groups == len(groups)
    np.testing.assert_array_equal(b.bin_of, bin_of)
    # The rows of every group, through the statistics: counts and weights agree bin by bin.
    expected_count = [g.size for g in groups]
    np.testing.assert_array_equal(got.stats.count[:b.n_groups], expected_count)


def test_chain_estimator_matches_dense_chain_with_zero_weights_and_specials():
    rng = np.random.default_rng(5)
    n = 600
    labels = rng.choice(np.array([f"m{i:02d}" for i in range(30)] + [None, "sp"], dtype=object),
                        size=n, p=np.r_[np.full(30, 0.9 / 30), 0.05, 0.05])
    y = (rng.random(n) < np.where(labels == None, 0.7, 0.3)).astype(int)  # noqa: E711
    w = rng.uniform(0, 2, n)
    w[::9] = 0.0
    est = SupervisedBinner(categorical_method="one_vs_rest", min_bin_size=15, max_bins=6,
                           special_values=["sp"]).fit(labels.reshape(-1, 1), y, sample_weight=w)
    keep = w > 0
    uniques = sorted({MISSING if v is None else v for v in labels[keep]}, key=_category_sort_key)
    index = {u: i for i, u in enumerate(uniques)}
    codes = np.array([index[MISSING if v is None else v] for v in labels[keep]])
    limits = GrowthLimits("gini", est.min_bin_size_, est.min_gain, 0, 6)
    categories, bin_of, _ = dense_chain_fit(uniques, codes, train_target(y[keep], w[keep]),
                                            limits, (("sp",),))
    b = est.binnings_[0]
    assert b.categories == categories
    np.testing.assert_array_equal(b.bin_of, bin_of)


# ---------------------------------------------------------------- ordered groups

def brute_force_best_split(cat_counts, criterion):
    """Lowest impurity of any two-way partition of the categories (both sides non-empty)."""
    k = len(cat_counts)
    total = np.sum(cat_counts, axis=0)
    best = math.inf
    for mask in range(1, 2 ** (k - 1)):  # category k-1 always on the right: each partition once
        left = sum(cat_counts[i] for i in range(k) if mask >> i & 1)
        if criterion == "squared_error":
            score = sum(sse(part) for part in (left, total - left))
        else:
            score = impurity(left, criterion) + impurity(total - left, criterion)
        best = min(best, score)
    return best


def sse(moments):
    w, s1, s2 = moments
    return 0.0 if w <= 0 else s2 - s1 * s1 / w


@pytest.mark.parametrize("criterion", ["gini", "entropy", "squared_error"])
@pytest.mark.parametrize("seed", range(12))
def test_ordered_single_split_is_the_best_of_every_two_way_partition(criterion, seed):
    rng = np.random.default_rng(seed)
    k = int(rng.integers(2, 8))
    n = int(rng.integers(k * 3, 80))
    codes = np.r_[np.arange(k), rng.integers(0, k, n - k)]
    uniques = [f"k{i}" for i in range(k)]
    w = rng.uniform(0.2, 2.0, n) if seed % 2 else None
    if seed % 3 == 0:  # every category holds the same rows, so no split can help
        m = n // k
        n = k * m
        codes = np.repeat(np.arange(k), m)
        w = None if w is None else np.tile(w[:m], k)
    ww = np.ones(n) if w is None else np.asarray(w, dtype=np.float32).astype(np.float64)
    if criterion == "squared_error":
        y = np.round(rng.normal(size=n) + rng.normal(size=k)[codes] * 2, 2)
        if seed % 3 == 0:
            y = np.tile(y[:m], k)
        target = train_target(y, w, classification=False)
        v = y.astype(np.float32).astype(np.float64)
        per_cat = [np.array([ww[codes == i].sum(), (ww * v)[codes == i].sum(),
                             (ww * v * v)[codes == i].sum()]) for i in range(k)]
        score = lambda g: sse(sum(per_cat[i] for i in g))  # noqa: E731
    else:
        y = (rng.random(n) < rng.random(k)[codes]).astype(int)
        if seed % 3 == 0:
            y = np.r_[0, 1, y[2:m]][np.tile(np.arange(m), k)]
        target = train_target(y, w)
        per_cat = [np.array([ww[(codes == i) & (y == c)].sum() for c in (0, 1)]) for i in range(k)]
        score = lambda g: impurity(sum(per_cat[i] for i in g), criterion)  # noqa: E731
    # Identical categories leave only rounding noise as gain; the default threshold ignores it.
    limits = GrowthLimits(criterion, 1, 1e-7 if seed % 3 == 0 else 0.0, 0, 2, "ordered")
    b = fit_categorical(uniques, codes, target, limits).binning
    best = brute_force_best_split(per_cat, criterion)
    total = score(range(k))
    if total - best <= 1e-9 * max(1.0, total):  # no split lowers the impurity: one group
        assert b.n_groups == 1
        assert np.all(b.bin_of[:k] == 0)
        return
    assert b.n_groups == 2
    groups = [[i for i in range(k) if b.bin_of[i] == g] for g in range(2)]
    assert math.isclose(sum(score(g) for g in groups), best, rel_tol=1e-9, abs_tol=1e-9)


def ranks_by_hand(uniques, codes, y, w, classification):
    """Rank of every category: exact event rate or mean (Fractions), ties by sort key."""
    stat = {}
    for i, u in enumerate(uniques):
        rows = np.flatnonzero(codes == i)
        ww = [Fraction(float(np.float32(w[r]))) if w is not None else Fraction(1) for r in rows]
        hit = [Fraction(int(y[r] == 1)) if classification else Fraction(float(np.float32(y[r])))
               for r in rows]
        stat[u] = sum(a * b for a, b in zip(ww, hit)) / sum(ww)
    order = sorted(uniques, key=lambda u: (stat[u], _category_sort_key(u)))
    return {u: r for r, u in enumerate(order)}


@pytest.mark.parametrize("classification", [True, False])
@pytest.mark.parametrize("seed", range(8))
def test_ordered_groups_match_the_univariate_tree_fed_the_ranks(classification, seed):
    rng = np.random.default_rng(50 + seed)
    k, n = int(rng.integers(2, 25)), int(rng.integers(40, 500))
    uniques = [f"c{i}" for i in range(k - 1)] + [MISSING]
    codes = np.r_[np.arange(k), rng.integers(0, k, n - k)]
    if classification:
        # Few rows per category and rates of small denominators: many exact ties.
        y = (rng.random(n) < rng.choice([0.0, 0.25, 0.5, 1.0], k)[codes]).astype(int)
    else:
        y = np.round(rng.normal(size=k)[codes] + rng.normal(size=n), 1)
    w = [None, rng.integers(1, 4, n).astype(float)][seed % 2]
    crit = "entropy" if classification and seed % 3 == 0 else \
        "gini" if classification else "squared_error"
    limits = GrowthLimits(crit, int(rng.integers(1, 20)), 1e-7, int(rng.integers(0, 4)),
                          int(rng.integers(0, 8)), "ordered")
    b = fit_categorical(uniques, codes, train_target(y, w, classification), limits).binning

    rank = ranks_by_hand(uniques, codes, y, w, classification)
    x = np.array([rank[uniques[c]] for c in codes], dtype=np.float32).reshape(-1, 1)
    cls = Binforge.UnivariateClassificationDiscretizer if classification \
        else Binforge.UnivariateRegressionDiscretizer
    d = cls(crit)
    args = (x, np.array([0], dtype=np.uint64),
            y.astype(np.uint64) if classification else y.astype(np.float32))
    d.Train(*(args + ((2,) if classification else ())), minLeafSize=limits.min_leaf_size,
            minGainSplit=1e-7, maxDepth=limits.max_depth, maxLeafNodes=limits.max_leaf_nodes,
            sample_weight=None if w is None else w.astype(np.float32))
    expected = d.transform(x).astype(np.int64)
    got = b.route(uniques, codes)
    np.testing.assert_array_equal(got, expected)
    # Groups are runs of the order, numbered along it.
    group_of_rank = [int(b.bin_of[b.categories.index(u)]) for u in sorted(rank, key=rank.get)]
    assert group_of_rank == sorted(group_of_rank)


@pytest.mark.parametrize("low, high", [("a", "z"), ("z", "a"), (7, "a"), ("b", MISSING)])
def test_ordered_ties_are_broken_by_the_sort_key(low, high):
    # m: 10 rows, no event; q: 10 rows, all events; two tied categories of 4 rows at rate 1/2.
    # With 14 rows a side, the one admissible split of the order m < tie < tie < q cuts between
    # the ties (and lowers gini), so the tie first in sort order joins m.
    first, second = sorted([low, high], key=_category_sort_key)
    uniques = ["m", "q", low, high]
    codes = np.repeat([0, 1, 2, 3], [10, 10, 4, 4])
    y = np.r_[np.zeros(10), np.ones(10), [0, 0, 1, 1], [0, 1, 0, 1]].astype(int)
    b = fit_categorical(uniques, codes, train_target(y),
                        GrowthLimits("gini", 14, 0.0, 0, 0, "ordered")).binning
    groups = b.groups[:b.n_groups]
    assert sorted(groups[0], key=_category_sort_key) == sorted(["m", first], key=_category_sort_key)
    assert sorted(groups[1], key=_category_sort_key) == sorted(["q", second], key=_category_sort_key)


def test_auto_orders_binary_and_squared_error_and_chains_the_rest():
    rng = np.random.default_rng(3)
    X = pd.DataFrame({"c": rng.choice(list("abcdefgh"), 400)})
    y2 = rng.integers(0, 2, 400)
    cases = [(y2, {}, "ordered"), (rng.normal(size=400), {}, "ordered"),
             (rng.normal(size=400), {"criterion": "absolute_error"}, "one_vs_rest"),
             (rng.integers(0, 3, 400), {}, "one_vs_rest"),
             (np.c_[y2, y2[::-1]], {}, "one_vs_rest")]
    for y, params, method in cases:
        est = SupervisedBinner(min_bin_size=5, **params).fit(X, y)
        assert est.fitted_binning_.settings.categorical_method == method


# ---------------------------------------------------------------- pooling

@pytest.mark.parametrize("method", ["ordered", "one_vs_rest"])
@pytest.mark.parametrize("seed", range(4))
def test_pooling_is_relabelling_the_rare_categories_as_one(method, seed):
    rng = np.random.default_rng(70 + seed)
    n = 3000
    names = np.array([f"c{i:03d}" for i in range(120)], dtype=object)
    p = 1.0 / np.arange(1, 121) ** 1.2
    labels = rng.choice(names, size=n, p=p / p.sum())
    y = (rng.random(n) < rng.random(120)[np.searchsorted(names, labels)]).astype(int)
    threshold = int(rng.integers(5, 40))
    params = dict(categorical_method=method, min_bin_size=int(rng.integers(1, 60)), max_bins=8)
    pooled = SupervisedBinner(min_category_size=threshold, **params).fit(labels.reshape(-1, 1), y)
    counts = pd.Series(labels).value_counts()
    rare = set(counts.index[counts < threshold])
    # "zzz" sorts after every name, where the pool sorts: ties fall the same way.
    relabelled = np.array(["zzz" if v in rare else v for v in labels], dtype=object)
    plain = SupervisedBinner(min_category_size=1, **params).fit(relabelled.reshape(-1, 1), y)
    np.testing.assert_array_equal(pooled.transform(labels.reshape(-1, 1)),
                                  plain.transform(relabelled.reshape(-1, 1)))
    b = pooled.binnings_[0]
    assert {b.categories[i] for i in b.pooled} == rare
    assert len({int(b.bin_of[i]) for i in b.pooled}) == 1
    label = b.labels()[int(b.bin_of[b.pooled[0]])]
    assert label.startswith(f"Other ({len(rare)} categories)")
    assert pooled.fitted_binning_.settings.min_category_size == threshold


def test_pooling_leaves_the_missing_category_alone_and_takes_fractions():
    labels = np.array(["a"] * 50 + ["b"] * 40 + ["r1", "r2", "r3"] + [None] * 2, dtype=object)
    y = np.r_[np.zeros(50), np.ones(40), [1, 1, 0], [1, 0]].astype(int)
    est = SupervisedBinner(min_category_size=0.05, min_bin_size=1).fit(labels.reshape(-1, 1), y)
    b = est.binnings_[0]
    assert est.fitted_binning_.settings.min_category_size == math.ceil(0.05 * labels.size)
    assert [b.categories[i] for i in b.pooled] == ["r1", "r2", "r3"]
    assert MISSING in b.categories and b.categories.index(MISSING) not in set(b.pooled)


# ---------------------------------------------------------------- labels

@pytest.mark.parametrize("categories, bin_of, pooled, expected", [
    (["a", "b", "c", "d"], [0, 0, 0, 0], [], ["a, b, c, d", "Unseen"]),
    (["m0012", "m0456", "m1", "m2", "m3"], [0] * 5, [], ["m0012, m0456, \u2026 and 3 more", "Unseen"]),
    (["a", "b", "c", "d", MISSING], [0, 1, 1, 0, 1], [1, 2], ["a, d", "Other (2 categories), Missing",
                                                             "Unseen"]),
    (["a", "b", "c", "d", "e", "f"], [1, 0, 0, 0, 0, 0], [2, 3, 4],
     ["Other (3 categories), b, f", "a", "Unseen"]),
    ([f"k{i}" for i in range(9)], [0] * 9, [0, 1, 2, 3],
     ["Other (4 categories), k4, \u2026 and 4 more", "Unseen"]),
    (["a", "b"], [0, 1], [1], ["a", "Other (1 category)", "Unseen"]),
])
def test_group_labels_show_the_pool_and_shorten_long_groups(categories, bin_of, pooled, expected):
    b = CategoricalBinning(categories, bin_of, max(bin_of) + 1, (), pooled)
    assert b.labels() == expected
    # The groups themselves stay whole.
    assert sorted(c for g in b.groups for c in g if c is not MISSING) == \
        sorted(c for c in categories if c is not MISSING)


def test_pooled_categories_must_share_one_group():
    with pytest.raises(ValueError, match="share one group"):
        CategoricalBinning(["a", "b", "c"], [0, 1, 1], 2, (), [0, 1])


# ---------------------------------------------------------------- routing

def test_ordered_groups_route_exactly_through_transform_sql_json_and_pickle(rng):
    n = 4000
    names = [f"m{i:04d}" for i in range(300)]
    p = 1.0 / np.arange(1, 301) ** 1.1
    labels = rng.choice(np.array(names + [None, "N/A", "O'Brien"], dtype=object), size=n,
                        p=np.r_[p / p.sum() * 0.9, 0.04, 0.03, 0.03])
    rate = {v: r for v, r in zip(names + [None, "N/A", "O'Brien"], rng.random(303))}
    y = (rng.random(n) < np.array([rate[v] for v in labels])).astype(int)
    X = pd.DataFrame({"c": labels})
    est = SupervisedBinner(categorical_method="ordered", min_category_size=8, min_bin_size=0.02,
                           max_bins=8, special_values=["N/A"]).fit(X, y)
    b = est.binnings_[0]
    assert b.pooled.size > 0 and b.n_groups > 2
    probe = pd.DataFrame({"c": list(labels[:500]) + ["never", None, "N/A", "O'Brien", "m0299"]})
    codes = est.transform(probe)[:, 0]
    # Oracle: the documented groups.
    lookup = {c: g for g, members in enumerate(est.category_groups_[0]) for c in members}
    expected = [lookup.get(MISSING if pd.isna(v) else v, b.unseen_bin) for v in probe["c"]]
    np.testing.assert_array_equal(codes, expected)
    for value, enc in (("bin", "ordinal"), ("woe", "woe")):
        est.set_params(encode=enc)
        got = run_sql([est.to_sql("c", value=value)], {"c": probe["c"].tolist()})[0]
        np.testing.assert_allclose(np.array(got, dtype=float), est.transform(probe)[:, 0],
                                   rtol=0, atol=1e-12)
    est.set_params(encode="ordinal")
    for restored in (SupervisedBinner.from_dict(json.loads(json.dumps(est.to_dict()))),
                     pickle.loads(pickle.dumps(est))):
        assert restored.fitted_binning_ == est.fitted_binning_
        assert restored.binnings_[0].labels() == b.labels()
        np.testing.assert_array_equal(restored.transform(probe)[:, 0], codes)
    # Tables list the groups along the order: event rates rise group by group.
    rates = est.binning_table(0)["event_rate"].to_numpy()[:b.n_groups]
    assert np.all(np.diff(rates) > 0)


def test_binning_dicts_without_a_pool_read_as_before():
    b = CategoricalBinning(["a", "b", MISSING], [0, 1, 1], 2, [["s"]])
    d = b.to_dict()
    assert "pooled" not in d
    assert CategoricalBinning.from_dict(d) == b
    state = b.__getstate__()
    del state["pooled"]  # a pickle written before pools existed
    old = CategoricalBinning.__new__(CategoricalBinning)
    old.__setstate__(state)
    assert old == b and old.pooled.size == 0
    pooled = CategoricalBinning(["a", "b", MISSING], [0, 1, 1], 2, [["s"]], [0])
    assert pooled != b and CategoricalBinning.from_dict(json.loads(json.dumps(pooled.to_dict()))) \
        == pooled


# ---------------------------------------------------------------- min_gain

def test_min_gain_is_scaled_by_the_node_share_for_runs_but_not_for_the_chain():
    # "a": 20 rows, no event; "b": 10 rows, all events; "c": 10 rows, 5 events. Both methods
    # first set "a" apart (gini decrease 0.28125), leaving a node of half the weight, gini 0.375,
    # whose split into "b" (pure) and "c" (gini 0.5) lowers it by 0.375 - 0.5 * 0.5 = 0.125:
    # 0.0625 once scaled by the node's share of the weight.
    uniques = ["a", "b", "c"]
    codes = np.repeat([0, 1, 2], [20, 10, 10])
    y = np.r_[np.zeros(20), np.ones(10), np.ones(5), np.zeros(5)].astype(int)
    for method, decrease in (("ordered", 0.0625), ("one_vs_rest", 0.125)):
        for min_gain, groups in ((decrease * 0.99, 3), (decrease * 1.01, 2)):
            limits = GrowthLimits("gini", 1, min_gain, 0, 0, method)
            b = fit_categorical(uniques, codes, train_target(y), limits).binning
            assert b.n_groups == groups, (method, min_gain)
