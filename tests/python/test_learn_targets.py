# Targets are checked before anything is binned (one class, the event class, whole numbers read
# as classes), and reading numbers as float32 says what it loses.
import re
import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from binforge_learn import (EventClassWarning, Float32Warning, SupervisedBinner,  # noqa: E402
                            TargetTypeWarning)


@pytest.fixture(scope="module")
def scored():
    rng = np.random.default_rng(5)
    n = 2000
    x = rng.normal(size=n)
    y = np.where(rng.random(n) < 1 / (1 + np.exp(-2 * x)), "bad", "good")
    return pd.DataFrame({"x": x, "k": rng.choice(list("abc"), n)}), y


# ------------------------------------------------------------------ one class

@pytest.mark.parametrize("y, named", [
    (np.ones(50, dtype=int), "1"),
    (np.array(["yes"] * 50, dtype=object), "'yes'"),
    (np.c_[np.arange(50) % 2, np.zeros(50, dtype=int)], "0 in output 1"),
])
def test_a_target_with_one_class_is_refused_by_name(y, named):
    X = np.random.default_rng(0).normal(size=(50, 2))
    with pytest.raises(ValueError, match=f"y has one class, {named}"):
        SupervisedBinner().fit(X, y)


# ------------------------------------------------------------------ the event class

def test_pos_label_chooses_the_event_class_everywhere(scored):
    X, y = scored
    with pytest.warns(EventClassWarning, match="the event class is 'good'"):
        default = SupervisedBinner(encode="woe", min_bin_size=100).fit(X, y)
    bad = SupervisedBinner(encode="woe", min_bin_size=100, pos_label="bad").fit(X, y)
    assert default.fitted_binning_.target.event_class == "good"
    assert bad.fitted_binning_.target.event_class == "bad"
    # The same bins; the WoE of one class against the other is the other's negated.
    np.testing.assert_array_equal(bad.n_bins_, default.n_bins_)
    np.testing.assert_allclose(bad.transform(X), -default.transform(X), rtol=1e-12)
    t_bad, t_good = bad.binning_table("x"), default.binning_table("x")
    np.testing.assert_array_equal(t_bad["event"], t_good["non_event"])
    # The event rate is the share of "bad" rows, counted by hand.
    codes = bad.set_params(encode="ordinal").transform(X)[:, 0].astype(int)
    for b in range(bad.n_bins_[0] - 1):
        rows = codes == b
        assert t_bad["event_rate"][b] == pytest.approx(np.mean(y[rows] == "bad"), rel=1e-12)
    target = bad.set_params(encode="target").transform(X)[:, 0]
    np.testing.assert_allclose(target, t_bad["event_rate"].to_numpy()[codes], rtol=1e-12)
    # An ascending trend is one of the chosen event's rate.
    trended = SupervisedBinner(pos_label="bad", monotonic_trend="ascending").fit(X, y)
    rates = trended.binning_table("x")["event_rate"].to_numpy()[:trended.binnings_[0].n_value_bins]
    assert np.all(np.diff(rates) >= 0) and rates[-1] > rates[0]
    assert t_bad.attrs["event_class"] == "bad" and t_good.attrs["event_class"] == "good"
    assert "event class: bad" in bad.to_html()
    pytest.importorskip("matplotlib")
    import matplotlib.pyplot as plt
    fig = bad.plot_binning("x")
    try:
        assert fig.axes[-1].get_ylabel() == "event rate of bad"
    finally:
        plt.close(fig)


@pytest.mark.parametrize("y, pos_label, message", [
    (np.arange(60) % 2, 2, r"pos_label=2 is not a class of y; the classes are \[0, 1\]"),
    (np.arange(60) % 3, 1, "pos_label=1 needs a binary target with one output, but y is "
                           "multiclass"),
    (np.linspace(0, 1, 60), 1.0, "needs a binary target .* but y is continuous"),
])
def test_pos_label_that_cannot_apply_is_refused(y, pos_label, message):
    X = np.random.default_rng(1).normal(size=(60, 1))
    with pytest.raises(ValueError, match=message):
        SupervisedBinner(pos_label=pos_label).fit(X, y)


# ------------------------------------------------------------------ whole numbers as classes

@pytest.mark.parametrize("dtype", [np.int64, np.float64])
def test_many_whole_numbers_read_as_classes_warn(dtype):
    rng = np.random.default_rng(2)
    X = rng.normal(size=(300, 1))
    y = rng.integers(25, 347, size=300).astype(dtype)
    n_classes = len(np.unique(y))
    with pytest.warns(TargetTypeWarning, match=f"{n_classes} distinct whole numbers.*"
                                               "target_type='continuous'"):
        SupervisedBinner().fit(X, y)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert SupervisedBinner(target_type="continuous").fit(X, y).target_type_ == "continuous"
        # Up to 20 classes are read as classes without a word.
        assert SupervisedBinner().fit(X, y % 20).target_type_ == "multiclass"


def test_partial_fit_counts_the_classes_given_not_those_of_the_first_chunk():
    # The first chunk holds 10 of 30 labels: the warning is about the 30 the fit will keep,
    # and 12 labels (10 of them in the chunk) stay below the threshold.
    X = np.arange(100.0).reshape(-1, 1)
    y = np.arange(100) % 30
    with pytest.warns(TargetTypeWarning, match="30 distinct whole numbers") as caught:
        SupervisedBinner(min_bin_size=1).partial_fit(X[:10], y[:10], classes=np.arange(30))
    assert len([w for w in caught if issubclass(w.category, TargetTypeWarning)]) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        SupervisedBinner(min_bin_size=1).partial_fit(X[:10], y[:10], classes=np.arange(12))


@pytest.mark.parametrize("criterion", ["squared_error", "absolute_error"])
@pytest.mark.parametrize("route", ["fit", "partial_fit", "dask"])
def test_regression_criterion_reads_whole_numbers_as_values(criterion, route):
    # A count or a score is a quantity: asking for a regression criterion says so.
    rng = np.random.default_rng(3)
    X = rng.normal(size=(400, 2))
    y = (100 + 40 * X[:, 0] + rng.normal(scale=5, size=400)).round().astype(np.int64)

    def grown(**params):
        est = SupervisedBinner(criterion=criterion, **params)
        if route == "fit":
            return est.fit(X, y)
        if route == "dask":
            dask = pytest.importorskip("dask")
            import dask.array as da
            with dask.config.set(scheduler="synchronous"):
                return est.fit(da.from_array(X, chunks=(150, 2)), da.from_array(y, chunks=150))
        for part in np.array_split(np.arange(400), 3):
            est.partial_fit(X[part], y[part])
        return est

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        auto = grown()
    explicit = grown(target_type="continuous")
    assert auto.target_type_ == "continuous"
    for a, b in zip(auto.bin_edges_, explicit.bin_edges_):
        np.testing.assert_array_equal(a, b)
    assert len(auto.bin_edges_[0]) > 3   # the signal was binned, not refused or cut to one bin
    # A class target with a regression criterion is asked for explicitly, and refused.
    with pytest.raises(ValueError, match="criterion"):
        SupervisedBinner(criterion=criterion, target_type="multiclass").fit(X, y % 3)


# ------------------------------------------------------------------ float32 reading

def _frame_with_losses():
    n = 100
    ids = np.arange(n, dtype=np.int64) + 2 ** 24 - 10   # 89 of them above 2**24
    amounts = np.linspace(-1.0, 1.0, n)
    amounts[:3] = [1e300, -1e39, np.inf]               # two finite overflows; inf is no loss
    amounts[3] = 3.0e38                                  # within range, whole, beyond 2**24
    return pd.DataFrame({"id": ids, "amount": amounts,
                         "small": np.arange(n, dtype=np.int32) % 7,
                         "f32": np.full(n, 3.0e7, dtype=np.float32),
                         "nullable": pd.array([2 ** 40] * 10 + [None] * (n - 10), dtype="Int64")})


EXPECTED = {"id": "89 whole numbers beyond 2\\*\\*24",
            "amount": "2 finite values beyond float32's range.*; 1 whole number beyond 2\\*\\*24",
            "nullable": "10 whole numbers beyond 2\\*\\*24"}


def _messages(record):
    return {str(w.message).split("'")[1]: str(w.message) for w in record
            if issubclass(w.category, Float32Warning)}


@pytest.mark.parametrize("as_array, n_jobs", [(False, None), (True, None), (True, 2)])
def test_reading_as_float32_warns_what_it_loses(as_array, n_jobs):
    X = _frame_with_losses()
    y = np.arange(len(X)) % 2
    if as_array:  # a float64 array: nullable NA becomes NaN, names become positions
        X = X.drop(columns=["nullable", "f32", "small"]).to_numpy(dtype=np.float64)
        expected = {"x0": EXPECTED["id"], "x1": EXPECTED["amount"]}
    else:
        expected = EXPECTED
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        est = SupervisedBinner(n_jobs=n_jobs).fit(X, y)
    got = _messages(record)
    assert sorted(got) == sorted(expected)  # float32, small ints and in-range columns are quiet
    for name, pattern in expected.items():
        assert re.search(pattern, got[name]), got[name]
    # The warning names the caller's line, not the package's.
    assert all(w.filename == __file__ for w in record if issubclass(w.category, Float32Warning))
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        est.transform(X)
    assert sorted(_messages(record)) == sorted(expected)


def test_outputs_of_different_label_types_each_keep_their_own():
    # Text labels in one output and integers in another are two sets of classes; only labels
    # mixed within one output cannot be ordered.
    rng = np.random.default_rng(0)
    x = rng.normal(size=400)
    Y = pd.DataFrame({"n": (x > 0).astype(int) + (x > 1), "s": np.where(x > -0.5, "hi", "lo")})
    b = SupervisedBinner(encode="target").fit(pd.DataFrame({"x": x}), Y)
    assert b.target_type_ == "multiclass"
    assert [c.tolist() for c in b.classes_] == [[0, 1, 2], ["hi", "lo"]]
    both = SupervisedBinner().fit(pd.DataFrame({"x": x}), Y.astype(str))
    np.testing.assert_array_equal(both.bin_edges_[0], b.bin_edges_[0])
    mixed = np.empty(x.size, dtype=object)
    mixed[x > 0] = "a"
    mixed[x <= 0] = 1
    with pytest.raises(ValueError, match="y mixes label types"):
        SupervisedBinner().fit(pd.DataFrame({"x": x}), mixed)
