# Monotonic trends (pool-adjacent-violators merges) and special values kept in bins of their own.
import itertools
import json
import pickle

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from binforge_learn import SupervisedBinner
from binforge_learn._monotonic import pav_blocks
from binforge_learn._stats import WOE_SMOOTHING


def partitions(n):
    """Every split of range(n) into contiguous blocks."""
    for cuts in itertools.product([False, True], repeat=n - 1):
        bounds = [0] + [k + 1 for k, c in enumerate(cuts) if c] + [n]
        yield list(zip(bounds[:-1], bounds[1:]))


def brute_force(stat, weight, ascending):
    """The monotone partition with the least weighted squared error (isotonic regression)."""
    best = None
    for blocks in partitions(stat.size):
        means = [np.dot(weight[a:b], stat[a:b]) / weight[a:b].sum() for a, b in blocks]
        if not all((m1 <= m2) if ascending else (m1 >= m2) for m1, m2 in zip(means, means[1:])):
            continue
        sse = sum(np.dot(weight[a:b], (stat[a:b] - m) ** 2) for (a, b), m in zip(blocks, means))
        key = (round(sse, 12), -len(blocks))
        if best is None or key < best[0]:
            best = (key, blocks)
    return best[1]


@pytest.mark.parametrize("seed", range(40))
def test_pav_merges_like_a_brute_force_isotonic_fit(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 8))
    stat, weight = rng.random(n), rng.integers(1, 20, size=n).astype(float)
    for ascending in (True, False):
        assert pav_blocks(stat, weight, ascending) == brute_force(stat, weight, ascending)


def test_pav_leaves_a_sequence_that_already_follows_the_trend():
    stat = np.array([0.1, 0.2, 0.2, 0.5, 0.9])
    w = np.ones(5)
    assert pav_blocks(stat, w, True) == [(k, k + 1) for k in range(5)]
    assert pav_blocks(stat[::-1].copy(), w, False) == [(k, k + 1) for k in range(5)]


def _wavy(seed, n=4000):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    y = (rng.random(n) < 1 / (1 + np.exp(-1.5 * np.sin(2 * x) - 0.3 * x))).astype(int)
    return x.reshape(-1, 1), y


def _value_rates(est):
    table = est.binning_table(0)
    b = est.binnings_[0]
    return table["event_rate"].to_numpy()[:b.n_value_bins]


def _turns(rates):
    signs = np.sign(np.diff(rates))
    signs = signs[signs != 0]
    return int(np.sum(signs[1:] != signs[:-1]))


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("trend", ["ascending", "descending", "auto", "peak", "valley"])
def test_trend_holds_and_merged_bins_route_as_their_union(seed, trend):
    # Pool-adjacent-violators over the tree's bins: the tree method's trend.
    X, y = _wavy(seed)
    plain = SupervisedBinner(method="tree", min_bin_size=0.02, max_bins=12).fit(X, y)
    est = SupervisedBinner(method="tree", min_bin_size=0.02, max_bins=12,
                           monotonic_trend=trend).fit(X, y)
    rates = np.diff(_value_rates(est))
    taken = est.trends_[0]
    if taken == "ascending":
        assert np.all(rates >= 0)
    elif taken == "descending":
        assert np.all(rates <= 0)
    else:
        assert taken == trend and _turns(_value_rates(est)) <= 1
        first = np.sign(rates[rates != 0][0]) if np.any(rates != 0) else 0
        assert first in ((0, 1) if trend == "peak" else (0, -1))
    # Every merged bin is a union of the plain bins: its edges are a subset of theirs.
    assert set(est.binnings_[0].thresholds) <= set(plain.binnings_[0].thresholds)
    probe = np.concatenate([X[:, 0], plain.binnings_[0].thresholds, [np.nan, -np.inf]])
    fine = plain.transform(probe.reshape(-1, 1))[:, 0].astype(int)
    coarse = est.transform(probe.reshape(-1, 1))[:, 0].astype(int)
    block_of = {}
    for f, c in zip(fine, coarse):
        assert block_of.setdefault(f, c) == c
    # Statistics are those of the merged rows.
    codes = est.transform(X)[:, 0].astype(int)
    np.testing.assert_array_equal(est.binning_table(0)["count"][:-1],
                                  np.bincount(codes, minlength=est.n_bins_[0]))


def test_auto_keeps_the_direction_with_the_larger_iv():
    X, y = _wavy(3)
    iv = {t: SupervisedBinner(min_bin_size=0.02, max_bins=12, monotonic_trend=t).fit(X, y)
          .information_values_[0] for t in ("ascending", "descending", "auto")}
    assert iv["auto"] == max(iv["ascending"], iv["descending"])


def test_regression_trend_uses_the_mean():
    rng = np.random.default_rng(4)
    x = rng.uniform(-3, 3, size=3000)
    y = x + 2 * np.sin(3 * x) + rng.normal(scale=0.3, size=3000)
    est = SupervisedBinner(target_type="continuous", monotonic_trend="ascending",
                           min_bin_size=0.02, max_bins=15).fit(x.reshape(-1, 1), y)
    means = est.binning_table(0)["mean"].to_numpy()[:est.binnings_[0].n_value_bins]
    assert np.all(np.diff(means) >= 0) and means.size >= 3


@pytest.mark.parametrize("params, fragment", [
    ({"monotonic_trend": "up"}, "monotonic_trend='up' is not allowed"),
    ({"monotonic_trend": "ascending", "target_type": "multiclass"}, "needs a binary or real-valued target"),
    ({"special_values": {"x": [np.nan]}}, "special values of a numeric column must be finite"),
    ({"special_values": {"x": ["code"]}}, "holds 'code'"),
    ({"special_values": {"k": [None]}}, "missing values always have a bin of their own"),
    ({"special_values": {"nope": [1]}}, "names column 'nope', which is not a column of X"),
    ({"special_values": "-999"}, "special_values='-999' is not allowed"),
    ({"special_bins": "joined"}, "special_bins='joined' is not allowed"),
])
def test_trend_and_special_value_errors(params, fragment):
    X = pd.DataFrame({"x": np.arange(30.0), "k": list("abc") * 10})
    y = np.arange(30) % 3
    with pytest.raises(ValueError) as info:
        SupervisedBinner(**params).fit(X, y)
    assert fragment in str(info.value)


@pytest.fixture
def coded():
    rng = np.random.default_rng(7)
    n = 2000
    x = rng.normal(size=n)
    y = (rng.random(n) < 1 / (1 + np.exp(-2 * x))).astype(int)
    x[:100] = -999.0          # a code with no events at all
    y[:100] = 0
    x[100:150] = 9999.0
    x[150:170] = np.nan
    k = rng.choice(["a", "b", "c"], size=n).astype(object)
    k[:60] = "N/A"
    return pd.DataFrame({"x": x, "k": k}), y


def test_special_values_get_their_own_bins_and_stay_out_of_the_tree(coded):
    X, y = coded
    est = SupervisedBinner(method="tree",
                           special_values={"x": [-999, 9999], "k": ["N/A"]}).fit(X, y)
    b = est.binnings_[0]
    assert est.binning_table("x")["bin"].tolist()[-4:] == \
        ["Special: -999", "Special: 9999", "Missing", "Totals"]
    labels = b.labels()
    assert labels[b.n_value_bins:] == ["Special: -999", "Special: 9999", "Missing"]
    codes = est.fit_transform(X, y)
    np.testing.assert_array_equal(codes[:100, 0], b.special_bin(0))
    np.testing.assert_array_equal(codes[100:150, 0], b.special_bin(1))
    np.testing.assert_array_equal(codes[150:170, 0], b.missing_bin)
    # The intervals are those grown on the other rows alone.
    rest = ~X["x"].isin([-999, 9999]).to_numpy()
    # The tree's own bins: the optimizer's fine bins depend on every row's count.
    alone = SupervisedBinner(method="tree", min_bin_size=est.min_bin_size_).fit(
        X.loc[rest, ["x"]], y[rest])
    np.testing.assert_array_equal(b.thresholds, alone.binnings_[0].thresholds)
    # Categorical specials are a group of their own, after the learned groups.
    kb = est.binnings_[1]
    assert kb.labels()[kb.n_groups] == "Special: N/A" and "N/A" not in kb.categories
    assert set(codes[:60, 1]) == {kb.special_bin(0)}


def test_a_special_bin_without_events_has_the_documented_woe(coded):
    X, y = coded
    est = SupervisedBinner(special_values={"x": [-999, 9999]}, encode="woe").fit(X[["x"]], y)
    stats = est.bin_stats_[0]
    b = est.binnings_[0]
    a = WOE_SMOOTHING
    events = stats.class_weight[0][:, 1]
    non = stats.class_weight[0][:, 0]
    filled = stats.weight > 0
    E, N, B = events.sum(), non.sum(), filled.sum()
    expected = np.log((a / (E + B * a)) / ((non[b.special_bin(0)] + a) / (N + B * a)))
    assert events[b.special_bin(0)] == 0
    assert est.transform(pd.DataFrame({"x": [-999.0]}))[0, 0] == pytest.approx(expected)
    assert np.isfinite(expected) and expected < 0


@pytest.mark.parametrize("encode", ["ordinal", "onehot", "woe", "target"])
def test_special_bins_survive_every_encoding_and_persistence(coded, encode):
    X, y = coded
    est = SupervisedBinner(special_values=[-999, 9999, "N/A"], special_bins="pooled",
                           encode=encode).fit(X, y)
    b = est.binnings_[0]
    assert b.labels()[b.n_value_bins] == "Special: -999, 9999"
    out = est.transform(X)
    assert out.shape[1] == len(est.get_feature_names_out())
    for back in (pickle.loads(pickle.dumps(est)),
                 SupervisedBinner.from_dict(json.loads(json.dumps(est.to_dict())))):
        np.testing.assert_array_equal(back.transform(X), out)
        assert back.binnings_ == est.binnings_
    if encode == "onehot":
        assert out.shape[1] == est.n_bins_.sum()
        assert np.all(out[:150, b.special_bin(0)] == 1)
    table = est.binning_table("x")
    assert table["count"].iloc[b.special_bin(0)] == 150
