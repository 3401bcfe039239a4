# The table layer against the native classes it drives: routing, groups and statistics must be
# the native ones exactly, and hand-computed tables must come out of the statistics.
import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

import Binforge
from binforge_learn import MISSING, Float32Warning, NumericBinning, SupervisedBinner
from binforge_learn._stats import WOE_SMOOTHING, _min_max_median

F0 = np.array([0], dtype=np.uint64)


def edge_probes(binning):
    """Every threshold, one float32 ulp either side of it, and the awkward values."""
    t32 = binning.thresholds.astype(np.float32)
    near = np.concatenate([t32, np.nextafter(t32, np.float32(-np.inf)),
                           np.nextafter(t32, np.float32(np.inf))])
    special = np.array([0.0, -0.0, np.nan, np.inf, -np.inf, np.finfo(np.float32).max,
                        -np.finfo(np.float32).max, np.finfo(np.float32).tiny,
                        -np.finfo(np.float32).smallest_subnormal], dtype=np.float32)
    return np.concatenate([near, special])


def random_column(rng, n):
    kind = rng.integers(4)
    if kind == 0:
        x = rng.normal(size=n)
    elif kind == 1:
        x = rng.integers(-3, 4, size=n).astype(float)      # many ties
    elif kind == 2:
        x = np.exp(rng.normal(scale=20, size=n))           # wide dynamic range
    else:
        x = rng.normal(size=n) * 1e-38                     # subnormal territory
    x[rng.random(n) < 0.05] = np.nan
    x[rng.random(n) < 0.02] = np.inf
    x[rng.random(n) < 0.02] = -0.0
    return x.astype(np.float32)


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("regression", [False, True])
def test_numeric_bins_route_exactly_like_the_native_discretizer(seed, regression):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(20, 400))
    x = random_column(rng, n)
    y = rng.normal(size=n) if regression else rng.integers(0, 3, size=n)
    w = rng.uniform(0.1, 3, size=n) if seed % 2 else None
    limits = dict(max_bins=int(rng.integers(2, 12)), min_bin_size=int(rng.integers(1, 6)))
    # The raw tree (no merging guards): its bins are the native ones exactly.
    est = SupervisedBinner(target_type="continuous" if regression else "auto", method="tree",
                           max_pvalue=None, min_bin_events=None, max_column_pvalue=None, **limits)
    est.fit(x.reshape(-1, 1), y, sample_weight=w)

    if regression:
        native = Binforge.UnivariateRegressionDiscretizer("squared_error")
        native.Train(x.reshape(-1, 1), F0, y.astype(np.float32), **_native_limits(est),
                     sample_weight=w)
    else:
        native = Binforge.UnivariateClassificationDiscretizer("gini")
        native.Train(x.reshape(-1, 1), F0, y.astype(np.uint64), 3, **_native_limits(est),
                     sample_weight=w)
    binning = est.binnings_[0]
    probes = np.concatenate([x, edge_probes(binning),
                             rng.normal(size=200).astype(np.float32) * np.abs(x[np.isfinite(x)]).max()])
    ours = est.transform(probes.reshape(-1, 1))[:, 0]
    theirs = native.transform(probes.reshape(-1, 1)).astype(np.float64)
    np.testing.assert_array_equal(ours, theirs)
    # The training rows land where the native tree put them.
    for b, rows in enumerate(native.getInSampleDiscretizations()):
        assert np.all(ours[rows] == b)
    np.testing.assert_allclose(est.bin_stats_[0].weight, native.getLeafNodeWeights(), rtol=1e-6)


def _native_limits(est):
    return dict(minLeafSize=est.min_bin_size_, minGainSplit=est.min_gain,
                maxDepth=est.max_depth or 0, maxLeafNodes=est.max_bins or 0)


def test_float64_input_is_binned_as_the_native_float32_would_see_it():
    # Values that differ only beyond float32's precision share a bin; values past float32's
    # range are infinite for the native module, and so missing.
    x = np.array([1.0, 1.0 + 1e-12, 2.0, 3.0, 4.0, 5.0, 1e39, -1e39])
    y = np.array([0, 0, 0, 1, 1, 1, 0, 1])
    with pytest.warns(Float32Warning, match="'x0'.* 2 finite values beyond float32's range"):
        est = SupervisedBinner(min_bin_size=1).fit(x.reshape(-1, 1), y)
    with pytest.warns(Float32Warning, match="'x0'.* 2 finite values beyond float32's range"):
        codes = est.transform(x.reshape(-1, 1))[:, 0]
    missing = est.binnings_[0].missing_bin
    assert codes[0] == codes[1]
    assert codes[6] == codes[7] == missing
    assert est.bin_stats_[0].count[missing] == 2


def test_numeric_binning_follows_its_documented_intervals():
    b = NumericBinning([1.5, 4.0])
    x = np.array([-np.inf, -5, 1.5, np.nextafter(np.float32(1.5), np.float32(2)), 4.0, 4.0001, np.inf,
                  np.nan, 1.5 + 1e-12])
    # 1.5 + 1e-12 is 1.5 in float32, and so on the edge.
    np.testing.assert_array_equal(b.route(x), [3, 0, 0, 1, 1, 2, 3, 3, 0])
    assert b.labels() == ["(-inf, 1.5]", "(1.5, 4]", "(4, inf)", "Missing"]
    with pytest.raises(ValueError, match="strictly increasing"):
        NumericBinning([2.0, 1.0])


@pytest.mark.parametrize("seed", range(6))
def test_category_groups_match_the_native_chain_on_one_hot_rows(seed):
    rng = np.random.default_rng(100 + seed)
    n, k = 300, int(rng.integers(2, 12))
    cats = rng.integers(0, k, size=n)
    labels = np.array([f"c{i}" for i in range(k)], dtype=object)[cats]
    labels[rng.random(n) < 0.05] = None
    p = rng.random(k + 1)
    y = (rng.random(n) < p[np.where(labels == None, k, cats)]).astype(int)  # noqa: E711
    est = SupervisedBinner(min_bin_size=int(rng.integers(1, 10)), max_bins=int(rng.integers(2, 8)),
                           categorical_method="one_vs_rest")
    codes = est.fit_transform(labels.reshape(-1, 1), y)[:, 0]

    binning = est.binnings_[0]
    onehot = np.array([[1.0 if v == c else 0.0 for c in binning.categories] for v in
                       (MISSING if v is None else v for v in labels)], dtype=np.float32)
    native = Binforge.CategoricalClassificationDiscretizer("gini")
    native.Train(onehot, np.arange(len(binning.categories), dtype=np.uint64), y.astype(np.uint64),
                 2, **_native_limits(est))
    np.testing.assert_array_equal(codes, native.transform(onehot))
    # Every row of one category sits in one group; an unseen category goes to the last bin.
    for cat, group in zip(binning.categories, binning.bin_of):
        rows = [i for i, v in enumerate(labels) if (MISSING if v is None else v) == cat]
        assert np.all(codes[rows] == group)
    unseen = est.transform(np.array([["never seen"]], dtype=object))
    assert unseen[0, 0] == binning.unseen_bin == native.transform(np.zeros((1, onehot.shape[1]),
                                                                            dtype=np.float32))[0]


def test_binary_table_matches_a_hand_computed_woe_and_iv():
    # Bins split at 2.5: the left bin has 3 non-events and 1 event, the right 1 and 3.
    x = np.array([1, 1, 2, 2, 3, 3, 4, 4], dtype=float).reshape(-1, 1)
    y = np.array(["n", "n", "n", "e", "n", "e", "e", "e"])
    # The tree's split, which the size limit places at 2.5; the fine bins of the optimizer,
    # grown with leaves of one row, cut at 1.5 and 3.5 instead.
    est = SupervisedBinner(method="tree", min_bin_size=4, max_pvalue=None,
                           max_column_pvalue=None, pos_label="n").fit(x, y)
    assert list(est.classes_) == ["e", "n"]  # "n", the second label, is the event
    table = est.binning_table(0)
    assert list(table["bin"]) == ["(-inf, 2.5]", "(2.5, inf)", "Missing", "Totals"]
    a = WOE_SMOOTHING * 1.0
    ev, non = np.array([3, 1]), np.array([1, 3])
    pe, pn = (ev + a) / (4 + 2 * a), (non + a) / (4 + 2 * a)
    woe = np.log(pe / pn)
    np.testing.assert_allclose(table["woe"][:2], woe)
    np.testing.assert_allclose(table["iv"][:2], (pe - pn) * woe)
    assert table["woe"][2] == 0 and table["iv"][2] == 0          # empty missing bin
    np.testing.assert_allclose(table["iv"].iloc[-1], np.sum((pe - pn) * woe))
    np.testing.assert_allclose(est.information_values_, [np.sum((pe - pn) * woe)])
    np.testing.assert_array_equal(table["count"], [4, 4, 0, 8])
    np.testing.assert_allclose(table["event_rate"][:2], [0.75, 0.25])
    woe_est = SupervisedBinner(method="tree", min_bin_size=4, encode="woe", max_pvalue=None,
                               max_column_pvalue=None, pos_label="n").fit(x, y)
    np.testing.assert_allclose(woe_est.transform(x)[:, 0], np.repeat(woe, 4))
    np.testing.assert_array_equal(woe_est.transform(np.array([[np.nan]]))[:, 0], [0.0])


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("weighted", [True, False])
def test_regression_table_statistics_agree_with_numpy_and_the_native_medians(seed, weighted):
    rng = np.random.default_rng(seed)
    n = 500
    x = rng.normal(size=n).reshape(-1, 1)
    x[rng.random(n) < 0.1] = np.nan
    y = rng.normal(size=n) * 10 + (x[:, 0] > 0)
    w = rng.integers(1, 4, size=n).astype(float) if weighted else np.ones(n)
    est = SupervisedBinner(criterion="absolute_error", target_type="continuous", min_bin_size=20,
                           max_pvalue=None, max_column_pvalue=None)
    codes = est.fit_transform(x, y, sample_weight=w if weighted else None)[:, 0].astype(int)
    table = est.binning_table(0)
    for b in range(est.n_bins_[0]):
        sel = codes == b
        if not sel.any():
            continue
        mean = np.average(y[sel], weights=w[sel])
        assert table["mean"][b] == pytest.approx(mean)
        assert table["std"][b] == pytest.approx(np.sqrt(np.average((y[sel] - mean) ** 2,
                                                                   weights=w[sel])))
        assert (table["min"][b], table["max"][b]) == (y[sel].min(), y[sel].max())
    # The median column uses the absolute-error criterion's rule, so it equals its predictions
    # up to the native float32 storage.
    native = Binforge.UnivariateRegressionDiscretizer("absolute_error")
    native.Train(x.astype(np.float32), F0, y.astype(np.float32), **_native_limits(est),
                 **({"sample_weight": w} if weighted else {}))
    preds = native.getBinPredictions()
    medians = table["median"][:len(preds)].to_numpy()
    np.testing.assert_allclose(medians, preds, rtol=1e-6, atol=1e-5)
    assert table["weight"].iloc[-1] == pytest.approx(w.sum())
    assert table["mean"].iloc[-1] == pytest.approx(np.average(y, weights=w))
    assert table["std"].iloc[-1] == pytest.approx(np.sqrt(np.cov(y, aweights=w, ddof=0)))


def test_unit_weight_bin_median_is_the_weighted_rule_bit_for_bit():
    # Without weights a bin's minimum, maximum and median come from a partition; the weighted
    # rule sorts the bin. Ties, signed zeros and odd and even sizes must give the same floats.
    rng = np.random.default_rng(11)
    for m in list(range(1, 30)) + [257, 1000, 1001]:
        for kind in ("real", "ties", "zeros"):
            if kind == "real":
                v = rng.normal(size=m)
            elif kind == "ties":
                v = rng.integers(-2, 3, size=m).astype(float)
            else:
                v = rng.choice([-0.0, 0.0, 1.0, -1.0], size=m, p=[0.4, 0.4, 0.1, 0.1])
            got = _min_max_median(v, None)
            want = _min_max_median(v, np.ones(m))
            assert [np.float64(g).tobytes() for g in got] == \
                [np.float64(x).tobytes() for x in want], (m, kind, v)


@pytest.mark.parametrize("encode", ["ordinal", "target"])
def test_integer_weights_act_like_repeated_rows(encode):
    rng = np.random.default_rng(5)
    n = 120
    X = np.column_stack([rng.normal(size=n), rng.integers(0, 6, size=n)]).astype(object)
    X[:, 1] = np.array(list("abcdef"), dtype=object)[X[:, 1].astype(int)]
    y = rng.integers(0, 2, size=n)
    w = rng.integers(0, 4, size=n)
    # The tree's bins: the optimizer counts rows, not weight, in its fine bins and its test.
    est_w = SupervisedBinner(method="tree", min_bin_size=1, max_bins=6,
                             encode=encode).fit(X, y, sample_weight=w)
    rep = np.repeat(np.arange(n), w)
    est_r = SupervisedBinner(method="tree", min_bin_size=1, max_bins=6,
                             encode=encode).fit(X[rep], y[rep])
    np.testing.assert_allclose(est_w.transform(X), est_r.transform(X))
    for a, b in zip(est_w.bin_stats_, est_r.bin_stats_):
        np.testing.assert_allclose(a.class_weight, b.class_weight)
        np.testing.assert_allclose(a.weight, b.count)  # weight k counts as k rows
