# The default method: fine bins of the tree merged by the exact optimizer, at a bin count chosen
# by a likelihood-ratio test against one bin. Checked on the fitted record against independent
# references: a brute force over the fine bins, SciPy's G-test, the constraints themselves.
import itertools
import json
import math
import pickle

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")
stats = pytest.importorskip("scipy.stats")

from binforge_learn import SupervisedBinner  # noqa: E402


def _binary(rng, n, slope=1.0, shape="logit"):
    x = rng.normal(size=n)
    z = {"logit": slope * x, "step": np.where(x > 0.4, slope, 0.0),
         "u": slope * (x * x - 1)}[shape]
    y = (rng.random(n) < 1 / (1 + np.exp(1.6 - z))).astype(int)
    return pd.DataFrame({"x": x}), y


def _column(b, name="x"):
    return b.fitted_binning_[name]


def _value_bins(col):
    """Rows, event weight and non-event weight of every learned bin."""
    s, n = col.stats, col.n_learned_bins
    cw = s.class_weight[0, :n]
    cc = s.class_count[0, :n]
    return s.count[:n], cw[:, 1], cw[:, 0], cc[:, 1], cc[:, 0]


def _gini_value(e, ne):
    """The optimizer's gini objective of bins with these event and non-event weights."""
    e, ne = np.asarray(e, float), np.asarray(ne, float)
    w = e + ne
    W = w.sum()
    return (2 * e.sum() * ne.sum() / W - np.sum(2 * e * ne / w)) / W


def _g_test(e, ne):
    """Twice the log-likelihood gain of the bins over one bin, by SciPy's G-test."""
    table = np.vstack([e, ne])
    return stats.chi2_contingency(table, correction=False, lambda_="log-likelihood")[0]


# Constraints drawn at random: whatever the optimizer and the bin count chose must keep them.
@pytest.mark.parametrize("seed", range(12))
def test_optimal_bins_keep_every_constraint(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(400, 3000))
    X, y = _binary(rng, n, slope=float(rng.uniform(0.5, 2.5)),
                   shape=["logit", "step", "u"][seed % 3])
    params = dict(max_bins=int(rng.integers(2, 8)), min_bin_size=float(rng.choice([0.03, 0.1])),
                  min_bin_events=[None, 5, 25][seed % 3],
                  monotonic_trend=[None, "ascending", "auto", "peak"][seed % 4],
                  min_event_rate_diff=float(rng.choice([0.0, 0.02])),
                  max_pvalue=[None, 0.05][seed % 2], max_column_pvalue=None)
    col = _column(SupervisedBinner(**params).fit(X, y))
    rows, e, ne, erows, nerows = _value_bins(col)
    k = col.n_learned_bins
    assert 1 <= k <= params["max_bins"]
    assert col.bin_count.n_bins == k
    # Every edge is a fine edge.
    assert set(col.binning.thresholds) <= set(col.fine.binning.thresholds)
    if k == 1:
        return
    assert rows.min() >= math.ceil(params["min_bin_size"] * n)
    if params["min_bin_events"]:
        assert min(erows.min(), nerows.min()) >= params["min_bin_events"]
    rate = e / (e + ne)
    step = np.diff(rate)
    trend = params["monotonic_trend"]
    if trend == "ascending" or trend == "auto" and col.trend == "ascending":
        assert np.all(step >= params["min_event_rate_diff"] - 1e-12)
    elif trend == "auto":
        assert col.trend == "descending" and np.all(-step >= params["min_event_rate_diff"] - 1e-12)
    elif trend == "peak":
        top = int(np.argmax(rate))
        assert np.all(step[:top] >= 0) and np.all(step[top:] <= 0)
    if trend is None:
        assert np.all(np.abs(step) >= params["min_event_rate_diff"] - 1e-12)
    if params["max_pvalue"] is not None:
        for a in range(k - 1):
            table = np.array([[e[a], ne[a]], [e[a + 1], ne[a + 1]]])
            p = stats.chi2_contingency(table, correction=False)[1]
            assert p <= params["max_pvalue"] * (1 + 1e-9)


@pytest.mark.parametrize("seed", range(6))
def test_chosen_bins_are_the_best_merge_of_the_fine_bins(seed):
    # Brute force over every way to cut the fine bins into the chosen count, under the size
    # constraint alone: the record's bins must reach the best gini value found.
    rng = np.random.default_rng(100 + seed)
    X, y = _binary(rng, int(rng.integers(800, 2500)), slope=1.5,
                   shape=["logit", "step", "u"][seed % 3])
    b = SupervisedBinner(max_bins=4, min_bin_size=0.05, max_column_pvalue=None).fit(X, y)
    col = _column(b)
    k = col.n_learned_bins
    assert k > 1
    fine = col.fine.stats
    m = col.fine.binning.n_value_bins
    fe, fne = fine.class_weight[0, :m, 1], fine.class_weight[0, :m, 0]
    frows = fine.count[:m]
    least = math.ceil(0.05 * len(y))
    best = -np.inf
    for cuts in itertools.combinations(range(1, m), k - 1):
        edges = [0, *cuts, m]
        if min(frows[a:b].sum() for a, b in zip(edges, edges[1:])) < least:
            continue
        best = max(best, _gini_value([fe[a:b].sum() for a, b in zip(edges, edges[1:])],
                                     [fne[a:b].sum() for a, b in zip(edges, edges[1:])]))
    _, e, ne, _, _ = _value_bins(col)
    assert _gini_value(e, ne) == pytest.approx(best, rel=1e-9)


@pytest.mark.parametrize("shape", ["logit", "step", "u"])
def test_recorded_evidence_is_the_corrected_g_test(shape):
    # The p-value recorded for the chosen count is SciPy's G-test of the final bins,
    # multiplied by the number of ways to cut the fine bins into that many runs.
    rng = np.random.default_rng(7)
    X, y = _binary(rng, 3000, slope=1.2, shape=shape)
    col = _column(SupervisedBinner(max_column_pvalue=0.01).fit(X, y))
    k = col.n_learned_bins
    assert k > 1
    _, e, ne, _, _ = _value_bins(col)
    n_fine = col.fine.binning.n_value_bins
    log_p = math.log10(math.comb(n_fine - 1, k - 1)) + stats.chi2.logsf(_g_test(e, ne), k - 1) \
        / math.log(10)
    assert col.bin_count.log10_pvalues[k - 1] == pytest.approx(min(log_p, 0.0), abs=1e-6)
    assert col.bin_count.log10_pvalues[0] == 0.0
    # Without a trend, the count chosen is the one of the smallest corrected p-value.
    logs = [v for v in col.bin_count.log10_pvalues if v is not None]
    assert col.bin_count.log10_pvalues[k - 1] == min(logs)


@pytest.mark.parametrize("trend", ["ascending", "auto"])
def test_under_a_trend_the_most_bins_that_hold_up_are_kept(trend):
    rng = np.random.default_rng(21)
    X, y = _binary(rng, 6000, slope=0.6)
    col = _column(SupervisedBinner(monotonic_trend=trend, max_bins=12).fit(X, y))
    logs = col.bin_count.log10_pvalues
    tried = sum(v is not None for v in logs[1:])
    held = [k for k, v in enumerate(logs, 1)
            if k > 1 and v is not None and v + math.log10(tried) <= math.log10(0.01)]
    assert held and col.n_learned_bins == max(held) > 2
    assert col.trend == "ascending"


def test_scorecard_bins_are_monotone_by_default():
    from binforge_learn import Scorecard
    rng = np.random.default_rng(4)
    X, y = _binary(rng, 3000, slope=1.0, shape="u")
    X["z"] = rng.normal(size=3000) + y
    sc = Scorecard().fit(X, y)
    assert sc.binner_.monotonic_trend == "auto"
    for col in sc.binner_.fitted_binning_.columns:
        rate = col.stats.class_weight[0, :col.n_learned_bins, 1] / \
            col.stats.weight[:col.n_learned_bins]
        step = np.diff(rate)
        assert np.all(step >= 0) or np.all(step <= 0)


def test_noise_keeps_one_bin():
    rng = np.random.default_rng(11)
    n, one_numeric, one_categorical, columns = 2000, 0, 0, 120
    for _ in range(columns):
        y = (rng.random(n) < 0.15).astype(int)
        X = pd.DataFrame({"x": rng.normal(size=n),
                          "c": rng.integers(0, 60, n).astype(str).astype(object)})
        b = SupervisedBinner().fit(X, y)
        one_numeric += b.fitted_binning_["x"].n_learned_bins == 1
        one_categorical += b.fitted_binning_["c"].n_learned_bins == 1
    assert one_numeric >= 0.97 * columns
    assert one_categorical >= 0.97 * columns


def test_signal_gets_several_bins_and_noise_says_why():
    rng = np.random.default_rng(3)
    n = 4000
    x = rng.normal(size=n)
    c = rng.integers(0, 8, n)
    y = (rng.random(n) < 1 / (1 + np.exp(1.5 - x - 0.4 * c))).astype(int)
    X = pd.DataFrame({"x": x, "c": c.astype(str).astype(object), "noise": rng.normal(size=n)})
    b = SupervisedBinner().fit(X, y)
    assert b.fitted_binning_["x"].n_learned_bins > 2
    assert b.fitted_binning_["c"].n_learned_bins > 2
    noise = b.fitted_binning_["noise"]
    assert noise.n_learned_bins == 1 and noise.one_bin_reason == "bin_count"
    # Real values: the same optimizer on squared error, with a monotone mean.
    yr = 2.0 * x + rng.normal(size=n)
    r = SupervisedBinner(monotonic_trend="ascending").fit(X[["x"]], yr)
    col = _column(r)
    assert col.n_learned_bins > 2 and r.fitted_binning_.settings.method == "optimal"
    assert np.all(np.diff(col.stats.mean[0, :col.n_learned_bins]) >= 0)


@pytest.mark.parametrize("y_kind", ["multiclass", "absolute_error"])
def test_targets_the_optimizer_does_not_serve_keep_the_tree(y_kind):
    rng = np.random.default_rng(5)
    X = pd.DataFrame({"x": rng.normal(size=1500)})
    if y_kind == "multiclass":
        y, params = rng.integers(0, 3, 1500) + (X["x"].to_numpy() > 0), {}
    else:
        y, params = X["x"].to_numpy() + rng.normal(size=1500), {"criterion": "absolute_error"}
    default = SupervisedBinner(**params).fit(X, y)
    tree = SupervisedBinner(method="tree", **params).fit(X, y)
    assert default.fitted_binning_.settings.method == "tree"
    assert default.fitted_binning_ == tree.fitted_binning_
    assert _column(default).fine is None and _column(default).bin_count is None


def test_fine_bins_round_trip_and_old_documents_load_as_tree():
    rng = np.random.default_rng(9)
    X, y = _binary(rng, 2000, slope=1.5)
    X["c"] = rng.integers(0, 12, 2000).astype(str).astype(object)
    b = SupervisedBinner(min_event_rate_diff=0.01).fit(X, y)
    text = json.dumps(b.to_dict())
    for again in (SupervisedBinner.from_dict(json.loads(text)), pickle.loads(pickle.dumps(b))):
        for a, c in zip(b.fitted_binning_.columns, again.fitted_binning_.columns):
            assert a == c and a.fine == c.fine and a.bin_count == c.bin_count
        assert again.get_params()["method"] == "optimal"
        assert again.fitted_binning_.settings == b.fitted_binning_.settings
        np.testing.assert_array_equal(again.transform(X), b.transform(X))
    # A document written before the optimizer existed: no method, no fine bins, no evidence.
    old = json.loads(text)
    for key in ("method", "min_event_rate_diff"):
        del old["params"][key]
        old["binning"]["settings"].pop(key)
    for column in old["binning"]["columns"]:
        column.pop("fine")
        column.pop("bin_count")
    loaded = SupervisedBinner.from_dict(old)
    assert loaded.method == "tree" and loaded.fitted_binning_.settings.method == "tree"
    assert loaded.fitted_binning_["x"].fine is None
    np.testing.assert_array_equal(loaded.transform(X), b.transform(X))
    state = b.__getstate__()
    state.pop("method")
    fresh = SupervisedBinner.__new__(SupervisedBinner)
    fresh.__setstate__(state)
    assert fresh.method == "tree"


@pytest.mark.parametrize("params, message", [
    ({"method": "exact"}, "method='exact' is not allowed"),
    ({"min_event_rate_diff": -0.1}, "min_event_rate_diff=-0.1 is not allowed"),
    ({"min_event_rate_diff": 1.0}, "min_event_rate_diff=1.0 is not allowed"),
    ({"min_event_rate_diff": "0.1"}, "min_event_rate_diff='0.1' is not allowed"),
])
def test_bad_parameters_are_refused(params, message):
    X, y = _binary(np.random.default_rng(0), 200)
    with pytest.raises(ValueError, match=message):
        SupervisedBinner(**params).fit(X, y)


def test_loader_refuses_inconsistent_evidence():
    rng = np.random.default_rng(2)
    X, y = _binary(rng, 2000, slope=2.0)
    d = SupervisedBinner().fit(X, y).to_dict()
    bad = json.loads(json.dumps(d))
    bad["binning"]["columns"][0]["bin_count"]["n_bins"] += 1
    with pytest.raises(ValueError, match="bin_count.n_bins"):
        SupervisedBinner.from_dict(bad)
    bad = json.loads(json.dumps(d))
    bad["binning"]["columns"][0]["bin_count"]["log10_pvalues"][1] = 0.5
    with pytest.raises(ValueError, match="log10_pvalues"):
        SupervisedBinner.from_dict(bad)
    bad = json.loads(json.dumps(d))
    bad["binning"]["columns"][0]["fine"]["binning"]["thresholds"].pop()
    with pytest.raises(ValueError, match="fine"):
        SupervisedBinner.from_dict(bad)
