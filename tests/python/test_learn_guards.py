# Guards against fitting noise: adjacent value bins merged while their targets do not differ
# (max_pvalue), and bins short of events merged into a neighbour (min_bin_events).
# The merge is checked against a brute-force loop that recomputes every test with scipy.stats
# from the raw rows of the merged bins, and against small cases computed by hand.
import json
import math

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")
stats = pytest.importorskip("scipy.stats")

from binforge_learn import SupervisedBinner
from binforge_learn._pipeline import GrowthLimits, TrainTarget, guard_merges
from binforge_learn._source_rows import RowSums
from binforge_learn._significance import chi2_pvalue, welch_pvalue

RAW = dict(max_pvalue=None, min_bin_events=None, max_column_pvalue=None)


# ---------------------------------------------------------------- the reference, from raw rows

def ref_pvalue(rows_a, rows_b, kind, y, w):
    """p-value of two bins, every statistic recomputed from their rows with scipy.stats."""
    outs = y if y.ndim == 2 else y[:, None]
    ps = []
    for o in range(outs.shape[1]):
        yo = outs[:, o]
        if kind == "continuous":
            def moments(r):
                m = np.average(yo[r], weights=w[r])
                var = np.average((yo[r] - m) ** 2, weights=w[r])
                return m, math.sqrt(var * r.size / (r.size - 1)), r.size
            ps.append(stats.ttest_ind_from_stats(*moments(rows_a), *moments(rows_b),
                                                 equal_var=False).pvalue)
            continue
        k = int(outs[:, o].max()) + 1
        table = []
        for r in (rows_a, rows_b):
            share = np.bincount(yo[r], weights=w[r], minlength=k) / w[r].sum()
            table.append(r.size * share)   # row count as the sample size
        table = np.array(table)
        table = table[:, table.sum(axis=0) > 0]
        ps.append(1.0 if table.shape[1] < 2 else
                  stats.chi2_contingency(table, correction=False).pvalue)
    return min(ps)


def reference_blocks(groups, kind, y, w, max_pvalue, min_bin_events, event=1):
    """The merge loop written plainly: blocks of rows, merged one pair at a time."""
    blocks = [[k] for k in range(len(groups))]

    def rows(b):
        return np.concatenate([groups[k] for k in b])

    def p(i):
        return ref_pvalue(rows(blocks[i]), rows(blocks[i + 1]), kind, y, w)

    def join(i):
        blocks[i:i + 2] = [blocks[i] + blocks[i + 1]]

    if min_bin_events is not None:
        while len(blocks) > 1:
            outs = y if y.ndim == 2 else y[:, None]
            fewest = [min(min(np.sum(outs[rows(b), o] == event), np.sum(outs[rows(b), o] != event))
                          for o in range(outs.shape[1])) for b in blocks]
            i = int(np.argmin(fewest))
            if fewest[i] >= min_bin_events:
                break
            if i == 0:
                join(0)
            elif i == len(blocks) - 1:
                join(i - 1)
            else:
                join(i - 1 if p(i - 1) >= p(i) else i)
    while max_pvalue is not None and len(blocks) > 1:
        ps = [p(i) for i in range(len(blocks) - 1)]
        i = int(np.argmax(ps))
        if not ps[i] > max_pvalue:
            break
        join(i)
    return [(b[0], b[-1] + 1) for b in blocks]


def train_target(kind, y, w):
    unit = w is None
    ws = None if unit else w.astype(np.float64)
    if kind == "continuous":
        ys = [y] if y.ndim == 1 else list(y.T)
        return TrainTarget(y.astype(np.float32), None, ws, None if unit else w.astype(np.float32),
                           None, [np.ascontiguousarray(v, dtype=np.float64) for v in ys])
    ys = [y] if y.ndim == 1 else list(y.T)
    k = [max(2, int(v.max()) + 1) for v in ys]
    return TrainTarget(y.astype(np.uint64), k, ws, None if unit else w.astype(np.float32),
                       [v.astype(np.uint8) for v in ys], None)


def _guard_blocks(groups, target, limits):
    """The guards' merges of groups of rows of ``target``."""
    return guard_merges(RowSums(target), groups, limits)


def limits(max_pvalue, min_bin_events):
    return GrowthLimits("gini", 1, 0.0, 0, 0, max_pvalue=max_pvalue, min_bin_events=min_bin_events)


def random_case(seed, kind, weighted):
    """Consecutive bins of 2..40 rows whose class rates (or means) sit on a few levels, so that
    some neighbours are alike and some are not."""
    rng = np.random.default_rng(seed)
    n_bins = int(rng.integers(1, 8))
    sizes = rng.integers(2, 41, size=n_bins)
    levels = rng.random(3) * (0.5 if kind == "binary" else 1.0)
    level = rng.integers(0, 3, size=n_bins)
    groups, ys, start = [], [], 0
    for b, size in enumerate(sizes):
        groups.append(np.arange(start, start + size))
        start += size
        if kind == "binary":
            ys.append((rng.random(size) < levels[level[b]]).astype(np.int64))
        elif kind == "multiclass":
            p = np.array([1.0, levels[level[b]] * 3, 1.0 - levels[level[b]]])
            ys.append(rng.choice(3, size=size, p=p / p.sum()))
        elif kind == "two_outputs":
            ys.append(np.stack([(rng.random(size) < levels[level[b]] / 2),
                                (rng.random(size) < 0.3)], axis=1).astype(np.int64))
        else:
            ys.append(rng.normal(loc=2 * levels[level[b]], scale=1.0, size=size))
    y = np.concatenate(ys)
    # Shuffle the row numbers: groups are index arrays, not slices.
    perm = rng.permutation(y.shape[0])
    inv = np.argsort(perm)
    y = y[perm]
    groups = [inv[g] for g in groups]
    w = rng.uniform(0.2, 5.0, size=y.shape[0]) if weighted else None
    return groups, y, w


KINDS = ["binary", "multiclass", "continuous", "two_outputs"]


GUARDS = [(0.05, None), (0.3, None), (None, 4), (0.01, 3), (1.0, 6)]


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("kind, max_pvalue, min_bin_events", [
    # min_bin_events is a guard of class targets: the estimator never sets it for real values.
    (k, p, m) for k in KINDS for p, m in GUARDS if not (k == "continuous" and m is not None)])
def test_merge_follows_the_brute_force_loop(kind, weighted, max_pvalue, min_bin_events):
    merged = 0
    for seed in range(25):
        groups, y, w = random_case(seed, kind, weighted)
        got = _guard_blocks(groups, train_target(kind if kind != "two_outputs" else "binary", y, w),
                            limits(max_pvalue, min_bin_events))
        ones = np.ones(y.shape[0]) if w is None else w
        want = reference_blocks(groups, "continuous" if kind == "continuous" else "classes", y,
                                ones, max_pvalue, min_bin_events)
        assert got == want, (seed, got, want)
        merged += len(got) < len(groups)
    if max_pvalue != 1.0 or min_bin_events is not None:
        assert merged >= 3, "the random cases should make the guard merge now and then"


# ---------------------------------------------------------------- small cases by hand

def test_two_proportions_hand_computed():
    # 10 events of 100 against 20 of 100: chi2 = N (ad - bc)^2 / (r1 r2 c1 c2)
    # = 200 * (90*20 - 10*80)^2 / (100 * 100 * 170 * 30) = 3.92157, p = erfc(sqrt(chi2 / 2)).
    chi2 = 200 * (90 * 20 - 10 * 80) ** 2 / (100 * 100 * 170 * 30)
    assert chi2 == pytest.approx(3.921569, rel=1e-6)
    p = chi2_pvalue(np.array([100]), np.array([[0.9, 0.1]]), np.array([100]),
                    np.array([[0.8, 0.2]]))
    assert p[0] == pytest.approx(math.erfc(math.sqrt(chi2 / 2)), rel=1e-12)
    assert p[0] == pytest.approx(0.047670, abs=1e-6)
    groups = [np.arange(100), np.arange(100, 200)]
    y = np.r_[np.ones(10), np.zeros(90), np.ones(20), np.zeros(80)].astype(np.int64)
    t = train_target("binary", y, None)
    assert _guard_blocks(groups, t, limits(0.05, None)) == [(0, 1), (1, 2)]   # p = 0.048 <= 0.05
    assert _guard_blocks(groups, t, limits(0.04, None)) == [(0, 2)]           # p > 0.04: merged


def test_most_similar_pair_merges_first_then_the_merged_bin_is_tested_again():
    # Event rates 10%, 12% and 30% over 100 rows each: the first pair is nearly equal (p = 0.65)
    # and merges; 22 of 200 against 30 of 100 gives chi2 = 16.6, p = 5e-5: kept.
    rates = [10, 12, 30]
    y = np.concatenate([np.r_[np.ones(r), np.zeros(100 - r)] for r in rates]).astype(np.int64)
    groups = [np.arange(100 * k, 100 * (k + 1)) for k in range(3)]
    t = train_target("binary", y, None)
    assert _guard_blocks(groups, t, limits(0.05, None)) == [(0, 2), (2, 3)]
    assert _guard_blocks(groups, t, limits(1e-5, None)) == [(0, 3)]


def test_welch_hand_computed():
    # [1, 2, 3] against [4, 5, 6, 7]: means 2 and 5.5, variances 1 and 5/3; se^2 = 1/3 + 5/12
    # = 3/4, t = -3.5 / sqrt(0.75) = -4.0415, df = 0.75^2 / ((1/3)^2 / 2 + (5/12)^2 / 3) = 4.959.
    a, b = np.array([1.0, 2.0, 3.0]), np.array([4.0, 5.0, 6.0, 7.0])
    t_stat, df = -3.5 / math.sqrt(0.75), 0.75 ** 2 / ((1 / 3) ** 2 / 2 + (5 / 12) ** 2 / 3)
    p = welch_pvalue(np.array([3]), np.array([[2.0]]), np.array([[a.var()]]), np.array([4]),
                     np.array([[5.5]]), np.array([[b.var()]]))[0, 0]
    assert p == pytest.approx(2 * stats.t.sf(-t_stat, df), rel=1e-10)
    assert p == pytest.approx(stats.ttest_ind(a, b, equal_var=False).pvalue, rel=1e-10)
    t = train_target("continuous", np.r_[a, b], None)
    groups = [np.arange(3), np.arange(3, 7)]
    assert p == pytest.approx(0.0101, abs=2e-4)
    assert _guard_blocks(groups, t, limits(0.05, None)) == [(0, 1), (1, 2)]
    assert _guard_blocks(groups, t, limits(0.005, None)) == [(0, 2)]


@pytest.mark.parametrize("a, b, merged", [
    ([2.0, 2.0, 2.0], [2.0, 2.0], True),      # both constant, equal: nothing tells them apart
    ([2.0, 2.0, 2.0], [2.5, 2.5], False),     # both constant, different: certainly different
    ([0.1] * 7, [0.1] * 3, True),             # a value whose mean is not exact in floating point
    ([5.0], [4.0], True),                     # two single rows: no spread, no evidence
])
def test_welch_degenerate_cases(a, b, merged):
    y = np.array(a + b)
    groups = [np.arange(len(a)), np.arange(len(a), len(a) + len(b))]
    got = _guard_blocks(groups, train_target("continuous", y, None), limits(1e-9, None))
    assert (got == [(0, 2)]) == merged


def test_a_single_row_bin_is_tested_with_the_other_bins_variance():
    # One row has no variance of its own: Student's t with the other bin's variance pooled.
    a, b = np.array([9.0]), np.array([1.0, 2.0, 4.0, 3.0])
    p = welch_pvalue(np.array([1]), np.array([[9.0]]), np.array([[0.0]]), np.array([4]),
                     np.array([[b.mean()]]), np.array([[b.var()]]))[0, 0]
    assert p == pytest.approx(stats.ttest_ind(a, b, equal_var=True).pvalue, rel=1e-10)


def test_classes_absent_from_both_bins_drop_out():
    # Three classes, the last absent from both bins: the test is the 2 x 2 one (df = 1).
    share_a, share_b = np.array([[0.7, 0.3, 0.0]]), np.array([[0.5, 0.5, 0.0]])
    p = chi2_pvalue(np.array([40]), share_a, np.array([60]), share_b)[0]
    want = stats.chi2_contingency([[28, 12], [30, 30]], correction=False).pvalue
    assert p == pytest.approx(want, rel=1e-10)
    # A single class in both bins: p = 1, so they merge at any level below 1.
    y = np.zeros(30, dtype=np.int64)
    t = train_target("multiclass", np.r_[y, [2]], None)
    assert _guard_blocks([np.arange(10), np.arange(10, 30)], t, limits(0.999, None)) == [(0, 2)]


def test_single_bin_and_level_one_leave_the_bins_alone():
    y = np.r_[np.zeros(20), np.ones(20)].astype(np.int64)
    t = train_target("binary", y, None)
    assert _guard_blocks([np.arange(40)], t, limits(0.5, 5)) == [(0, 1)]
    same = [np.arange(0, 40, 2), np.arange(1, 40, 2)]  # identical rates: p = 1, not above 1
    assert _guard_blocks(same, t, limits(1.0, None)) == [(0, 1), (1, 2)]


def test_short_bin_joins_the_more_similar_neighbour():
    # Events of 100 rows: 20, 3, 4. Bin 1 is shortest (3 < 5); bin 2 (4 of 100) is more like it
    # than bin 0 (20 of 100), so they merge; 7 events of 200 then suffice.
    counts = [20, 3, 4]
    y = np.concatenate([np.r_[np.ones(c), np.zeros(100 - c)] for c in counts]).astype(np.int64)
    groups = [np.arange(100 * k, 100 * (k + 1)) for k in range(3)]
    t = train_target("binary", y, None)
    assert _guard_blocks(groups, t, limits(None, 5)) == [(0, 1), (1, 3)]
    assert _guard_blocks(groups, t, limits(None, 8)) == [(0, 3)]     # 7 < 8: merged again
    # Non-events count too: a bin of 98 events and 2 non-events is short of non-events.
    t = train_target("binary", 1 - y, None)
    assert _guard_blocks(groups, t, limits(None, 5)) == [(0, 1), (1, 3)]


# ---------------------------------------------------------------- through the estimator

def _noisy_steps(seed, n=3000, kind="binary"):
    """Steps in the target at -1 and 1, and noise the tree splits on as well."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    level = np.digitize(x, [-1.0, 1.0])
    if kind == "binary":
        y = (rng.random(n) < np.array([0.1, 0.25, 0.5])[level]).astype(int)
    elif kind == "multiclass":
        y = np.array([rng.choice(3, p=p) for p in np.array(
            [[0.6, 0.3, 0.1], [0.3, 0.4, 0.3], [0.1, 0.3, 0.6]])[level]])
    else:
        y = np.array([0.0, 1.0, 2.5])[level] + rng.normal(size=n) * 2
    return x, y


@pytest.mark.parametrize("kind", ["binary", "multiclass", "continuous"])
@pytest.mark.parametrize("scale", [2.0 ** -7, 2.0 ** 9])
@pytest.mark.parametrize("method", ["tree", "optimal"])
def test_scaling_every_weight_changes_nothing(kind, scale, method):
    # Under "optimal" the same limits are constraints of the merge and its bin count's test.
    x, y = _noisy_steps(1, kind=kind)
    rng = np.random.default_rng(2)
    w = rng.choice([0.5, 1.0, 1.5, 3.0], size=x.size)
    params = dict(max_pvalue=0.01, min_bin_events=5 if kind == "binary" else None,
                  min_bin_size=0.02, max_bins=16, method=method)
    a = SupervisedBinner(**params).fit(x.reshape(-1, 1), y, sample_weight=w)
    b = SupervisedBinner(**params).fit(x.reshape(-1, 1), y, sample_weight=w * scale)
    raw = SupervisedBinner(**dict(params, **RAW)).fit(x.reshape(-1, 1), y, sample_weight=w)
    if method == "tree":
        assert a.n_bins_[0] < raw.n_bins_[0], "the guard should have merged bins"
    assert a.n_bins_[0] > 2
    np.testing.assert_array_equal(a.bin_edges_[0], b.bin_edges_[0])


def test_pvalues_do_not_depend_on_the_scale_of_the_weights():
    rng = np.random.default_rng(3)
    share = rng.dirichlet(np.ones(4), size=2)
    p = chi2_pvalue(np.array([57]), share[:1], np.array([31]), share[1:])
    # Shares are ratios of weights: any common factor cancels before the test sees them.
    w = rng.uniform(0.1, 2, size=(2, 4))
    for c in (1e-6, 3.7, 1e6):
        s = (c * w) / (c * w).sum(axis=1, keepdims=True)
        s0 = w / w.sum(axis=1, keepdims=True)
        np.testing.assert_allclose(chi2_pvalue(np.array([57]), s[:1], np.array([31]), s[1:]),
                                   chi2_pvalue(np.array([57]), s0[:1], np.array([31]), s0[1:]),
                                   rtol=1e-12)
    assert 0 < p[0] < 1


def _codes_from_edges(edges, x):
    codes = np.searchsorted(edges[1:-1], x.astype(np.float32).astype(np.float64), side="left")
    codes[~np.isfinite(x)] = edges.size - 1
    return codes


@pytest.mark.parametrize("kind", ["binary", "multiclass", "continuous"])
def test_merged_bins_route_as_the_union_of_tree_bins(kind):
    x, y = _noisy_steps(4, kind=kind)
    x[::37] = np.nan
    X = x.reshape(-1, 1)
    raw = SupervisedBinner(method="tree", min_bin_size=0.02, max_bins=16, **RAW).fit(X, y)
    est = SupervisedBinner(method="tree", min_bin_size=0.02, max_bins=16, max_pvalue=0.01,
                           min_bin_events=10 if kind == "binary" else None).fit(X, y)
    edges, raw_edges = est.bin_edges_[0], raw.bin_edges_[0]
    assert 3 <= edges.size - 1 < raw_edges.size - 1
    assert set(edges[1:-1]) <= set(raw_edges[1:-1])
    codes = est.transform(X)[:, 0].astype(int)
    np.testing.assert_array_equal(codes, _codes_from_edges(edges, x))
    # Every merged bin holds exactly the rows of the tree bins it is made of.
    raw_codes = raw.transform(X)[:, 0].astype(int)
    for b in range(edges.size - 1):
        members = np.unique(raw_codes[codes == b])
        assert np.array_equal(np.isin(raw_codes, members), codes == b)
    np.testing.assert_array_equal(est.binning_table(0)["count"].to_numpy()[:-1],
                                  np.bincount(codes, minlength=edges.size - 1))
    restored = SupervisedBinner.from_dict(json.loads(json.dumps(est.to_dict())))
    np.testing.assert_array_equal(restored.transform(X), est.transform(X))
    assert restored.fitted_binning_.settings.max_pvalue == 0.01


def test_special_and_missing_bins_are_never_merged():
    rng = np.random.default_rng(5)
    n = 4000
    x = rng.normal(size=n)
    y = (rng.random(n) < 0.2).astype(int)   # pure noise: every value bin merges into one
    x[:300] = -999.0                        # special rows, with the same event rate
    x[300:600] = np.nan                     # missing rows, with the same event rate
    X = x.reshape(-1, 1)
    params = dict(special_values=[-999.0], max_pvalue=1e-6, min_bin_events=5)
    est = SupervisedBinner(**params).fit(X, y)
    raw = SupervisedBinner(**dict(params, **RAW)).fit(X, y)
    table, raw_table = est.binning_table(0), raw.binning_table(0)
    assert raw.binnings_[0].n_value_bins > 1 and est.binnings_[0].n_value_bins == 1
    # Value bin, special bin, missing bin: the last two as the raw fit has them.
    assert table["count"].tolist()[:-1] == [3400, 300, 300]
    np.testing.assert_array_equal(table["event"].to_numpy()[-3:-1],
                                  raw_table["event"].to_numpy()[-3:-1])
    codes = est.transform(X)[:, 0]
    assert np.all(codes[:300] == 1) and np.all(codes[300:600] == 2) and np.all(codes[600:] == 0)


def test_none_gives_the_raw_tree():
    import Binforge
    x, y = _noisy_steps(6)
    est = SupervisedBinner(method="tree", max_bins=12, min_bin_size=30,
                           **RAW).fit(x.reshape(-1, 1), y)
    native = Binforge.UnivariateClassificationDiscretizer("gini")
    native.Train(x.astype(np.float32).reshape(-1, 1), np.array([0], dtype=np.uint64),
                 y.astype(np.uint64), 2, minLeafSize=30, minGainSplit=1e-7, maxDepth=0,
                 maxLeafNodes=12)
    assert est.binnings_[0].n_value_bins == native.numLeaves == 12
    codes = est.transform(x.reshape(-1, 1))[:, 0]
    for b, rows in enumerate(native.getInSampleDiscretizations()[:-1]):
        assert np.all(codes[rows.view(np.int64)] == b)
    # Guards that cannot bind leave the same bins.
    loose = SupervisedBinner(method="tree", max_bins=12, min_bin_size=30, max_pvalue=1.0,
                             min_bin_events=1).fit(x.reshape(-1, 1), y)
    np.testing.assert_array_equal(loose.bin_edges_[0], est.bin_edges_[0])


def test_guard_runs_before_the_trend():
    # The trend merges the guarded bins further: its bounds are among the guard's.
    x, y = _noisy_steps(7)
    X = x.reshape(-1, 1)
    guarded = SupervisedBinner(method="tree", min_bin_size=0.02, max_bins=16,
                               max_pvalue=0.2).fit(X, y)
    both = SupervisedBinner(method="tree", min_bin_size=0.02, max_bins=16, max_pvalue=0.2,
                            monotonic_trend="ascending").fit(X, y)
    assert set(both.bin_edges_[0][1:-1]) <= set(guarded.bin_edges_[0][1:-1])
    rates = both.binning_table(0)["event_rate"].to_numpy()[:both.binnings_[0].n_value_bins]
    assert np.all(np.diff(rates) >= 0)


# ---------------------------------------------------------------- the column test

def _summary_of(groups, y, w, kind):
    from binforge_learn._significance import BinSummary
    if kind == "continuous":
        return BinSummary.compute(groups, w, y_values=[y.astype(np.float64)])
    return BinSummary.compute(groups, w, y_codes=[y.astype(np.int64)], n_classes=int(y.max()) + 1)


@pytest.mark.parametrize("kind", ["binary", "multiclass", "continuous"])
@pytest.mark.parametrize("seed", range(4))
def test_column_test_matches_scipy_and_ignores_a_common_weight_scale(kind, seed):
    from binforge_learn._significance import association_pvalue
    rng = np.random.default_rng(seed)
    n, r = 400, int(rng.integers(2, 7))
    label = rng.integers(0, r, n)
    if kind == "continuous":
        y = rng.normal(size=n) + 0.3 * (label == 0)
    else:
        y = rng.integers(0, 2 if kind == "binary" else 4, n)
        y[label == 0] = 0  # some association, so that p is not always near 1
    groups = [np.flatnonzero(label == g) for g in range(r)]
    p = association_pvalue(_summary_of(groups, y, None, kind))
    if kind == "continuous":
        want = stats.f_oneway(*[y[g] for g in groups if g.size]).pvalue
    else:
        table = np.array([np.bincount(y[g], minlength=int(y.max()) + 1) for g in groups])
        table = table[table.sum(axis=1) > 0][:, table.sum(axis=0) > 0]
        want = stats.chi2_contingency(table, correction=False)[1]
    assert p == pytest.approx(want, rel=1e-9, abs=1e-300)
    # Weights weigh the shares and means; sample sizes stay the row counts.
    w = rng.uniform(0.5, 2.0, n)
    pw = association_pvalue(_summary_of(groups, y, w, kind))
    assert association_pvalue(_summary_of(groups, y, 7.5 * w, kind)) == pytest.approx(pw,
                                                                                     rel=1e-9)


@pytest.mark.parametrize("column", ["numeric", "ordered", "one_vs_rest"])
def test_pure_noise_columns_get_one_bin_and_signal_keeps_the_tree(column):
    rng = np.random.default_rng(11)
    n = 5000
    signal = rng.normal(size=n)
    y = (rng.random(n) < 1 / (1 + np.exp(-(-2.2 + 0.6 * signal)))).astype(int)
    if column == "numeric":
        X = pd.DataFrame({"noise": rng.normal(size=n), "signal": signal})
        params = {}
    else:
        levels = np.array([f"k{i:02d}" for i in range(50)], dtype=object)
        X = pd.DataFrame({"noise": levels[rng.integers(0, 50, n)],
                          "signal": levels[np.clip(((signal + 3) * 8).astype(int), 0, 49)]})
        # Levels of about 100 rows: a smaller minimum bin lets the chain split them off.
        params = dict(categorical_method=column, min_bin_size=50)
    # The tree's column test; the optimizer's count has its own noise test elsewhere.
    params["method"] = "tree"
    guarded = SupervisedBinner(**params).fit(X, y)
    raw = SupervisedBinner(max_column_pvalue=None, **params).fit(X, y)
    learned = [c.n_learned_bins for c in guarded.fitted_binning_]
    assert learned[0] == 1 and [c.n_learned_bins for c in raw.fitted_binning_][0] > 1
    assert guarded.strengths_[0] < 0.02 <= raw.strengths_[0]
    # A column whose target depends on it keeps the tree's bins exactly.
    assert guarded.binnings_[1] == raw.binnings_[1] and learned[1] > 1
