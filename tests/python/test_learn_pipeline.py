# A fit over the rows and a fit from statistics (partial_fit in one chunk or several) run one
# column pipeline over two sources: on random configurations they must give the same bins,
# and for class targets of whole weights the same tables.
import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from binforge_learn import SupervisedBinner  # noqa: E402

CRITERIA = ("gini", "entropy", "squared_error", "absolute_error")
TRENDS = (None, "auto", "ascending", "descending", "peak", "valley")


def _table(rng, n):
    """Numeric columns with ties, NaN, infinities and a sentinel code; a categorical column
    with missing values and rare categories; a signal that both kinds carry."""
    k = 14
    cats = np.array([f"c{i:02d}" for i in range(k)] + [None], dtype=object)
    cat = rng.choice(cats, n, p=np.r_[np.geomspace(1, 0.05, k) / np.geomspace(1, 0.05, k).sum()
                                      * 0.95, 0.05])
    effect = dict(zip(cats[:k], rng.normal(size=k)))
    fine = rng.normal(size=n).astype(np.float32)
    ties = rng.integers(-3, 9, n).astype(float)
    odd = rng.random(n)
    ties[odd < 0.05] = np.nan
    ties[(odd > 0.05) & (odd < 0.07)] = np.inf
    ties[(odd > 0.07) & (odd < 0.12)] = -1.0   # a sentinel
    X = pd.DataFrame({"fine": fine, "ties": ties, "cat": cat})
    signal = np.array([effect.get(c, 0.3) for c in cat]) + 0.3 * np.where(np.isfinite(ties), ties, 0.0) \
        + 0.8 * fine
    return X, signal + rng.normal(size=n)


def _config(seed):
    """A fit's parameters, target and weights drawn from ``seed``."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(300, 2500))
    X, latent = _table(rng, n)
    criterion = CRITERIA[seed % len(CRITERIA)]
    classes = criterion in ("gini", "entropy")
    if not classes:
        # Quarters: every sum of y and y**2 stays exact, so both sources see the same sums.
        y = np.round(4 * latent) / 4
    elif seed % 3 == 0:
        y = np.digitize(latent, np.quantile(latent, [0.3, 0.7]))   # three classes
    else:
        y = np.where(latent > np.quantile(latent, 0.7), "bad", "good")
    binary = classes and y.dtype != np.int64
    params = {
        # Both methods for every criterion: seeds 0-3 optimal, 4-7 tree, and so on.
        "method": "optimal" if seed // len(CRITERIA) % 2 == 0 else "tree",
        "criterion": criterion,
        "categorical_features": ["cat"],
        "categorical_method": "one_vs_rest",
        "max_bins": [None, 3, 6][int(rng.integers(3))],
        "min_bin_size": [1, 0.02, 0.08][int(rng.integers(3))],
        "min_category_size": int(rng.choice([1, 10, 40])),
        "max_column_pvalue": [None, 0.01, 0.5][int(rng.integers(3))],
        "max_pvalue": [None, 0.05, 0.3][int(rng.integers(3))],
    }
    if binary or criterion == "squared_error":
        params["categorical_method"] = str(rng.choice(["ordered", "one_vs_rest"]))
    if binary or not classes:
        params["monotonic_trend"] = TRENDS[int(rng.integers(len(TRENDS)))]
    if binary:
        params["pos_label"] = "good"
    if binary and rng.random() < 0.5:
        params["min_bin_events"] = int(rng.choice([3, 15]))
    if binary and rng.random() < 0.4:
        params["min_event_rate_diff"] = 0.03
    if rng.random() < 0.5:
        params["special_values"] = {"ties": [-1.0], "cat": ["c03"]}
    if rng.random() < 0.3:
        params["user_splits"] = {"fine": [-0.5, 0.25, 1.0], "cat": [["c00", "c01"], ["c02"]]}
    w = None if rng.random() < 0.4 else rng.integers(0, 4, n).astype(float)
    return X, y, w, params


def _assert_same(expected, got, tables):
    for a, b in zip(expected.fitted_binning_.columns, got.fitted_binning_.columns):
        assert a.binning.to_dict() == b.binning.to_dict(), a.name
        assert a.trend == b.trend, a.name
        np.testing.assert_array_equal(a.stats.count, b.stats.count, err_msg=a.name)
        # The optimizer's fine bins and the evidence for the count agree too.
        assert (a.fine is None) == (b.fine is None), a.name
        if a.fine is not None:
            assert a.fine.binning.to_dict() == b.fine.binning.to_dict(), a.name
            np.testing.assert_array_equal(a.fine.stats.count, b.fine.stats.count)
            assert a.bin_count.n_bins == b.bin_count.n_bins, a.name
            np.testing.assert_allclose(
                np.array(a.bin_count.log10_pvalues, dtype=float),
                np.array(b.bin_count.log10_pvalues, dtype=float), rtol=1e-9, atol=1e-9)
        if tables:
            assert a.stats == b.stats, a.name


@pytest.mark.parametrize("seed", range(40))
def test_rows_and_statistics_give_the_same_bins(seed):
    X, y, w, params = _config(seed)
    expected = SupervisedBinner(**params).fit(X, y, w)
    classes = params["criterion"] in ("gini", "entropy")
    rng = np.random.default_rng(seed + 1000)
    for n_chunks in (1, int(rng.integers(2, 6))):
        got = SupervisedBinner(**params)
        cuts = np.sort(rng.choice(np.arange(1, len(y)), n_chunks - 1, replace=False))
        for c, rows in enumerate(np.split(np.arange(len(y)), cuts)):
            # A first chunk may miss a class: name them all up front.
            kw = {"classes": np.unique(y)} if classes and c == 0 else {}
            got.partial_fit(X.iloc[rows], y[rows], None if w is None else w[rows], **kw)
        # Class sums of whole weights are exact whichever way they are added.
        _assert_same(expected, got, tables=classes)
        codes = got.transform(X)
        np.testing.assert_array_equal(codes, expected.transform(X))

