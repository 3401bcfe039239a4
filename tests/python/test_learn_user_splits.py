# Bins fixed by hand (user_splits) and the fitted bins in that shape (splits_): edges compared
# as float32, groups with a rest group, no guard or trend moving them, and the round trip.
import json

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from binforge_learn import MISSING, SupervisedBinner  # noqa: E402

F32 = np.float32


def test_an_edge_is_the_float32_the_values_are_read_as():
    tenth = F32(0.1)
    below, above = np.nextafter(tenth, F32(0)), np.nextafter(tenth, F32(1))
    x = np.array([below, tenth, above, 0.1, -5.0, 5.0, np.nan], dtype=np.float64)
    y = np.array([0, 1, 0, 1, 0, 1, 0])
    est = SupervisedBinner(user_splits={0: [0.1]}, min_bin_size=1).fit(x.reshape(-1, 1), y)
    assert est.binnings_[0].thresholds.tolist() == [float(tenth)]
    # 0.1 given as float64 is read as float32(0.1), on the edge: (lower, upper] puts it below.
    np.testing.assert_array_equal(est.transform(x.reshape(-1, 1))[:, 0], [0, 0, 1, 0, 0, 1, 2])


@pytest.mark.parametrize("edges", [[-1e6, -0.3, 0.1, 2.5, 3e5], [1e-40, 7.0]])
def test_every_edge_routes_its_own_float32_below_and_the_next_one_above(edges):
    rounded = np.asarray(edges, dtype=F32)
    probes = np.concatenate([[np.nextafter(e, F32(-np.inf)), e, np.nextafter(e, F32(np.inf))]
                             for e in rounded]).astype(np.float64)
    x = np.r_[probes, -1e7, 1e7].reshape(-1, 1)  # outside every edge, within float32's whole numbers
    y = np.arange(x.shape[0]) % 2
    est = SupervisedBinner(user_splits={0: edges}, min_bin_size=1,
                           max_column_pvalue=None).fit(x, y)
    got = est.transform(x)[:, 0]
    # Bin k is (edge k-1, edge k]: a value's bin counts the edges strictly below it.
    want = np.searchsorted(rounded.astype(np.float64), x[:, 0].astype(F32), side="left")
    np.testing.assert_array_equal(got, want)
    assert got[:len(probes)].reshape(-1, 3).tolist() == [[k, k, k + 1] for k in range(len(edges))]


@pytest.mark.parametrize("seed", range(6))
def test_fitted_bins_given_back_as_user_splits_route_and_count_the_same(seed):
    rng = np.random.default_rng(seed)
    n = 3000
    # Clusters of adjacent float32 values make the tree cut between neighbours, where a
    # midpoint threshold rounded to float32 could land on the upper one.
    base = F32(rng.uniform(1, 1000))
    steps = rng.integers(0, 6, n)
    a = np.array([base], dtype=F32)
    for _ in range(5):
        a = np.append(a, np.nextafter(a[-1], F32(np.inf)))
    x = np.where(rng.random(n) < 0.5, a[steps].astype(np.float64), rng.normal(size=n) * 100)
    X = pd.DataFrame({"x": x, "k": rng.choice(["u", "v", "w", None], n)})
    y = ((steps >= 3) ^ (rng.random(n) < 0.2)).astype(int)
    est = SupervisedBinner(min_bin_size=20, max_column_pvalue=None).fit(X, y)
    again = SupervisedBinner(min_bin_size=20, user_splits=est.splits_).fit(X, y)
    assert again.splits_ == est.splits_
    np.testing.assert_array_equal(again.transform(X), est.transform(X))
    for s1, s2 in zip(est.bin_stats_, again.bin_stats_):
        np.testing.assert_array_equal(s1.count, s2.count)
    # The dict survives JSON, as a user would store it.
    stored = json.loads(json.dumps({k: [[None if c is MISSING else c for c in g] for g in v]
                                    if k == "k" else v for k, v in est.splits_.items()}))
    np.testing.assert_array_equal(
        SupervisedBinner(min_bin_size=20, user_splits=stored).fit(X, y).transform(X),
        est.transform(X))


def test_categorical_groups_keep_a_rest_group_and_unseen_categories_apart():
    rng = np.random.default_rng(3)
    n = 600
    X = pd.DataFrame({"k": rng.choice(["a", "b", "c", "d", None], n)})
    y = rng.integers(0, 2, n)
    est = SupervisedBinner(user_splits={"k": [["a"], ["b", None, "zz"]]}).fit(X, y)
    # The listed groups, then the rest (c, d), then the unseen bin.
    assert est.category_groups_[0] == [["a"], ["b", "zz", MISSING], ["c", "d"], []]
    probe = pd.DataFrame({"k": ["a", "b", None, "zz", "c", "new"]})
    np.testing.assert_array_equal(est.transform(probe)[:, 0], [0, 1, 1, 1, 2, 3])
    table = est.binning_table("k")
    assert table["count"].tolist()[:3] == [int((X.k == "a").sum()),
                                           int(((X.k == "b") | X.k.isna()).sum()),
                                           int(X.k.isin(["c", "d"]).sum())]


def test_no_guard_or_trend_moves_user_bins():
    rng = np.random.default_rng(5)
    x = rng.normal(size=2000)
    y = (rng.random(2000) < 0.1).astype(int)  # noise: the guards would leave one bin
    edges = [-1.0, -0.25, 0.5, 1.5]
    est = SupervisedBinner(user_splits={0: edges}, monotonic_trend="ascending",
                           max_pvalue=1e-4, min_bin_events=50).fit(x.reshape(-1, 1), y)
    assert est.splits_ == {"x0": edges}
    assert est.trends_ == [None]


@pytest.mark.parametrize("splits, message", [
    ({"nope": [1.0]}, "user_splits names column 'nope'"),
    ({"x": [2.0, 1.0]}, "increase strictly once rounded to float32"),
    ({"x": [1.0, 1.0 + 1e-12]}, "increase strictly once rounded to float32"),
    ({"x": ["a"]}, "must be a list of numbers"),
    ({"k": [["a"], ["a", "b"]]}, "lists 'a' in more than one group"),
    ({"k": ["a", "b"]}, "must be a list of non-empty lists"),
    ({"k": [["N/A"]]}, "which special_values keeps in a bin of its own"),
    ([1.0], "user_splits=\\[1.0\\] is not allowed"),
])
def test_user_splits_that_cannot_apply_are_refused(splits, message):
    X = pd.DataFrame({"x": np.arange(40.0), "k": ["a", "b", "N/A", "c"] * 10})
    with pytest.raises(ValueError, match=message):
        SupervisedBinner(user_splits=splits, special_values={"k": ["N/A"]}).fit(
            X, np.arange(40) % 2)
