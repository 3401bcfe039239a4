# Fitting from statistics: partial_fit over chunks and fit over Dask partitions give the bins
# and tables of a fit over all the rows, and a chunk that disagrees changes nothing.
import pickle

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from binforge_learn import ColumnStatistics, SupervisedBinner  # noqa: E402
from binforge_learn._pipeline import linear_quantiles  # noqa: E402


def _credit(n, seed, *, real=False):
    """A table with NaN, a special code, ties, a categorical column with missing values and
    rare categories; a binary target (or a real one, free of ties), and whole weights."""
    rng = np.random.default_rng(seed)
    cat = rng.choice(np.array([f"k{i}" for i in range(30)] + [None], dtype=object), n,
                     p=np.r_[np.full(30, 0.97 / 30), 0.03])
    effect = {f"k{i}": e for i, e in enumerate(rng.normal(size=30))}
    income = np.round(rng.lognormal(3, 0.6, n), 1)
    income[rng.random(n) < 0.04] = np.nan
    income[rng.random(n) < 0.03] = -1.0           # "not asked"
    age = rng.integers(18, 80, n).astype(float)
    noise = rng.normal(size=n)
    X = pd.DataFrame({"income": income, "age": age, "region": cat, "noise": noise})
    signal = np.array([effect.get(c, 0.0) for c in cat]) + 0.03 * (age - 50) \
        + 0.02 * np.nan_to_num(income, nan=20.0)
    if real:
        y = signal + rng.normal(size=n)
    else:
        y = np.where(signal + rng.normal(size=n) > 0.8, "bad", "good")
    w = rng.integers(0, 4, n).astype(float)   # zeros too: rows that take no part
    return X, y, w


def _chunks(n, rng, k):
    cuts = np.sort(rng.choice(np.arange(1, n), k - 1, replace=False))
    return np.split(np.arange(n), cuts)


def _same_columns(a, b, exact_stats=True):
    for ca, cb in zip(a.fitted_binning_.columns, b.fitted_binning_.columns):
        assert ca.binning.to_dict() == cb.binning.to_dict(), ca.name
        assert ca.trend == cb.trend, ca.name
        if exact_stats:
            assert ca.stats == cb.stats, ca.name


CLASS_CASES = [
    {},
    {"special_values": {"income": [-1.0]}, "monotonic_trend": "auto", "encode": "woe"},
    {"max_pvalue": 0.05, "min_bin_events": 20, "min_category_size": 40, "encode": "target"},
    {"max_column_pvalue": 0.5, "max_bins": 4, "criterion": "entropy", "encode": "onehot"},
    {"user_splits": {"age": [30, 45.5, 60], "region": [["k1", "k2"], ["k3"]]},
     "special_values": {"region": ["k0"]}},
]


@pytest.mark.parametrize("params", CLASS_CASES)
@pytest.mark.parametrize("weighted", [False, True])
def test_chunks_give_the_bins_and_tables_of_all_rows(params, weighted):
    X, y, w = _credit(6000, 3)
    w = w if weighted else None
    expected = SupervisedBinner(pos_label="good", **params).fit(X, y, w)
    got = SupervisedBinner(pos_label="good", **params)
    rng = np.random.default_rng(5)
    for rows in _chunks(len(y), rng, 7):
        got.partial_fit(X.iloc[rows], y[rows], None if w is None else w[rows])
    _same_columns(expected, got)
    np.testing.assert_array_equal(got.transform(X), expected.transform(X))
    assert got.classes_.tolist() == ["bad", "good"]


def test_multiclass_and_several_outputs_of_numeric_columns():
    X, y, w = _credit(4000, 8)
    num = X[["income", "age", "noise"]].to_numpy()
    y3 = np.digitize(num[:, 1], [35, 55]) + 3 * (np.nan_to_num(num[:, 0]) > 25)
    Y = np.column_stack([y3, (y == "bad").astype(int)])
    for target in (y3, Y):
        expected = SupervisedBinner(encode="target").fit(num, target, w)
        got = SupervisedBinner(encode="target")
        for rows in np.array_split(np.arange(len(y)), 5):
            got.partial_fit(num[rows], target[rows], w[rows])
        _same_columns(expected, got)


def test_real_targets_give_the_same_bins_and_tables_to_rounding():
    X, y, w = _credit(5000, 4, real=True)
    params = {"special_values": {"income": [-1.0]}, "monotonic_trend": "auto",
              "max_pvalue": 0.05, "encode": "target"}
    expected = SupervisedBinner(**params).fit(X, y, w)
    got = SupervisedBinner(**params)
    for rows in np.array_split(np.arange(len(y)), 6):
        got.partial_fit(X.iloc[rows], y[rows], w[rows])
    _same_columns(expected, got, exact_stats=False)
    for ca, cb in zip(expected.fitted_binning_.columns, got.fitted_binning_.columns):
        a, b = ca.stats, cb.stats
        np.testing.assert_array_equal(a.count, b.count)
        for name in ("mean", "std", "min", "max"):
            np.testing.assert_allclose(getattr(b, name), getattr(a, name), rtol=1e-9,
                                       atol=1e-12, err_msg=name)
        # A median needs the rows: from sums it is left out, never guessed.
        assert np.isnan(b.median).all()
    np.testing.assert_allclose(got.transform(X), expected.transform(X), rtol=1e-9)


ABSOLUTE_CASES = [
    ({}, 1),
    ({"special_values": {"income": [-1.0]}, "monotonic_trend": "auto", "max_pvalue": 0.05,
      "encode": "target", "user_splits": {"region": [["k1", "k2"], ["k3"]]}}, 1),
    ({"min_bin_size": 0.1, "max_bins": 3}, 1),
    ({}, 2 ** 22),  # pairs weigh past 2**24, more than float32 holds exactly
]


@pytest.mark.parametrize("params, scale", ABSOLUTE_CASES)
def test_absolute_error_from_pairs_equals_the_rows(params, scale):
    # Whole-number targets and weights keep every sum of the medians' index exact, so bins,
    # medians and counts match bit for bit; means and deviations come from sums.
    X, y, w = _credit(5000, 9, real=True)
    y, w = np.round(2 * y), w * scale
    params = {"criterion": "absolute_error", "target_type": "continuous", **params}
    expected = SupervisedBinner(**params).fit(X, y, w)
    got = SupervisedBinner(**params)
    for rows in _chunks(len(y), np.random.default_rng(1), 6):
        got.partial_fit(X.iloc[rows], y[rows], w[rows])
    _same_columns(expected, got, exact_stats=False)
    assert max(c.binning.n_bins for c in got.fitted_binning_.columns) >= 3  # real splits
    for ca, cb in zip(expected.fitted_binning_.columns, got.fitted_binning_.columns):
        for name in ("count", "weight", "min", "max", "median"):
            np.testing.assert_array_equal(getattr(cb.stats, name), getattr(ca.stats, name),
                                          err_msg=f"{ca.name} {name}")
        for name in ("mean", "std"):
            np.testing.assert_allclose(getattr(cb.stats, name), getattr(ca.stats, name),
                                       rtol=1e-12, err_msg=f"{ca.name} {name}")
    np.testing.assert_allclose(got.transform(X), expected.transform(X), rtol=1e-12)
    if scale > 1:
        assert max(c.pair_weight.max() for c in got.column_statistics_) > 2 ** 24


def test_absolute_error_past_the_pair_cap_is_refused_and_changes_nothing():
    X, y, _ = _credit(3000, 10, real=True)
    X = X[["age", "income"]]
    binner = SupervisedBinner(criterion="absolute_error", max_distinct=2000)
    binner.partial_fit(X.iloc[:1000], y[:1000])
    before = pickle.dumps(binner)
    with pytest.raises(ValueError, match=r"column 'age' holds \d+ distinct \(value, target\) "
                                         r"pairs, more than max_distinct=2000"):
        binner.partial_fit(X.iloc[1000:], y[1000:])
    assert pickle.dumps(binner) == before


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("kind", ["class", "two class outputs", "absolute_error",
                                  "squared_error"])
def test_one_against_rest_chains_from_statistics_equal_those_of_the_rows(seed, kind):
    # Few and many categories, rare ones, limits that bind: the chain grown split by split
    # from per-category class weights (or the (category, joint classes) pairs of two class
    # outputs, the (category, y) pairs of absolute error, or the categories' means under
    # squared error, of one or two outputs) is the one the rows grow.
    absolute = kind in ("absolute_error", "squared_error")
    rng = np.random.default_rng(seed)
    n, k, n_classes = 3000, [3, 8, 30][seed % 3], [3, 2, 4][seed % 3]
    cat = rng.choice(np.array([f"c{i}" for i in range(k)] + [None], dtype=object), n,
                     p=np.r_[rng.dirichlet(np.ones(k)) * 0.97, 0.03])
    effect = rng.normal(size=(k + 1, n_classes)) * 1.5
    code = np.array([k if c is None else int(c[1:]) for c in cat])
    y = (effect[code] + rng.gumbel(size=(n, n_classes))).argmax(axis=1)
    classes = np.arange(n_classes)
    if kind == "two class outputs":
        second = (effect[code, :2] + rng.gumbel(size=(n, 2))).argmax(axis=1)
        y, classes = np.column_stack([y, second]), [classes, np.arange(2)]
    if absolute:
        y = 2 * effect[code, :1 + seed % 2] + rng.normal(size=(n, 1 + seed % 2))
        # Whole numbers keep the medians' sums exact; squared error's come from sums anyway.
        y = np.round(y) if kind == "absolute_error" else y
        y = y[:, 0] if seed % 2 == 0 else y
    w = rng.integers(0, 4, n).astype(float) if seed % 2 else None
    params = {"categorical_method": "one_vs_rest", "max_bins": [3, 6, None][seed % 3],
              "min_bin_size": [0.2, 0.05, 0.01][seed % 3], "max_depth": [None, 2][seed % 2],
              "min_category_size": [1, 40][seed % 2], "encode": "target"}
    if absolute:
        params.update(criterion=kind, target_type="continuous", encode="ordinal")
    X = pd.DataFrame({"c": cat, "x": rng.normal(size=n)})
    expected = SupervisedBinner(**params).fit(X, y, w)
    got = SupervisedBinner(**params)
    for rows in np.array_split(np.arange(n), 4):
        got.partial_fit(X.iloc[rows], y[rows], None if w is None else w[rows],
                        classes=None if absolute else classes)
    _same_columns(expected, got, exact_stats=not absolute)
    if kind == "absolute_error":
        for ca, cb in zip(expected.fitted_binning_.columns, got.fitted_binning_.columns):
            np.testing.assert_array_equal(cb.stats.median, ca.stats.median)
    assert expected.fitted_binning_.columns[0].binning.n_groups >= 2  # a chain was grown


@pytest.mark.parametrize("seed", range(4))
def test_linear_quantiles_from_ranks_equal_numpy(seed):
    rng = np.random.default_rng(seed)
    for n in (1, 2, 3, 7, 10, 101, 1000):
        v = np.sort(np.round(rng.normal(size=n) * 10.0 ** rng.integers(-3, 4), 1)
                    .astype(np.float32))
        q = np.r_[np.linspace(0, 1, 6)[1:-1], rng.random(3)]
        np.testing.assert_array_equal(linear_quantiles(lambda r: v[r], n, q),
                                      np.quantile(v, q).astype(np.float32))


def test_classes_given_first_and_a_new_category_later():
    X, y, _ = _credit(3000, 6)
    first = np.flatnonzero(y == "good")[:500]   # one class, and only some categories
    rest = np.setdiff1d(np.arange(len(y)), first)
    got = SupervisedBinner(pos_label="good").partial_fit(X.iloc[first], y[first],
                                                         classes=["good", "bad"])
    got.partial_fit(X.iloc[rest], y[rest])
    _same_columns(SupervisedBinner(pos_label="good").fit(X.iloc[np.r_[first, rest]],
                                                         y[np.r_[first, rest]]), got)
    with pytest.raises(ValueError, match="one class"):
        SupervisedBinner().partial_fit(X.iloc[first], y[first])


@pytest.mark.parametrize("first, second", [(False, 0), (0, False), (True, 1), (1, 1.0),
                                           (True, 1.0), (np.int64(2), 2.0)])
def test_values_python_holds_equal_are_one_category_across_chunks(first, second):
    # One chunk spells the category one way, the next another way: the whole-table fit
    # factorises them into one category, so the statistics must too.
    rng = np.random.default_rng(0)
    n = 400
    cells = np.where(rng.random(n) < 0.5, "x", None).astype(object)
    cells[cells == None] = first  # noqa: E711
    cells[n // 2:][cells[n // 2:] == first] = second
    X = pd.DataFrame({"c": pd.Series(cells, dtype=object)})
    y = (rng.random(n) < np.where(cells == "x", 0.2, 0.6)).astype(int)
    expected = SupervisedBinner(min_bin_size=1).fit(X, y)
    got = SupervisedBinner(min_bin_size=1)
    for rows in (slice(0, n // 2), slice(n // 2, n)):
        got.partial_fit(X.iloc[rows], y[rows], classes=[0, 1])
    _same_columns(expected, got)
    assert len(got.splits_["c"]) == 2
    np.testing.assert_array_equal(got.transform(X), expected.transform(X))


def test_integer_labels_mapped_to_given_classes_leave_y_as_it_was():
    # Labels 0 and 1 are their own indices, so their codes are read straight from y; mapping
    # them onto the classes (-1, 0, 1) must not write into y.
    X, y, _ = _credit(2000, 4)
    y01 = (y == "bad").astype(np.int64)
    kept = y01.copy()
    got = SupervisedBinner().partial_fit(X, y01, classes=[-1, 0, 1])
    np.testing.assert_array_equal(y01, kept)
    assert got.classes_.tolist() == [-1, 0, 1]
    totals = got.binning_table("age").iloc[-1]
    assert (totals["weight_-1"], totals["weight_0"], totals["weight_1"]) == \
        (0, (kept == 0).sum(), (kept == 1).sum())


def _bad_calls(X, y):
    """A later chunk that must be refused, and what the message names."""
    Xn = X.iloc[:200]
    return [
        ("other columns", lambda b: b.partial_fit(Xn.drop(columns="noise"), y[:200]),
         "feature"),
        ("renamed", lambda b: b.partial_fit(Xn.rename(columns={"age": "years"}), y[:200]),
         "feature names"),
        ("a numeric column becomes text",
         lambda b: b.partial_fit(Xn.assign(age=Xn.age.astype(str)), y[:200]), "'age' was numeric"),
        ("a new class", lambda b: b.partial_fit(Xn, np.where(y[:200] == "bad", "ugly", "good")),
         "'ugly'.*not among the classes"),
        ("real values", lambda b: b.partial_fit(Xn, np.linspace(0, 1, 200)), "class labels"),
        ("two outputs", lambda b: b.partial_fit(Xn, np.column_stack([y[:200], y[:200]])),
         "output"),
        ("rows differ", lambda b: b.partial_fit(Xn, y[:100]), "rows"),
        ("other classes", lambda b: b.partial_fit(Xn, y[:200], classes=["bad", "ok"]),
         "differs from the classes"),
        ("negative weight", lambda b: b.partial_fit(Xn, y[:200], -np.ones(200)), "sample_weight"),
    ]


def test_a_refused_chunk_changes_nothing():
    X, y, w = _credit(2000, 9)
    binner = SupervisedBinner(pos_label="good").partial_fit(X.iloc[200:], y[200:], w[200:])
    before = pickle.dumps(binner)
    state = [s.to_bytes() for s in binner.column_statistics_]
    for what, call, message in _bad_calls(X, y):
        with pytest.raises(ValueError, match=message):
            call(binner)
        assert [s.to_bytes() for s in binner.column_statistics_] == state, what
        assert pickle.dumps(binner) == before, what
    # The binner still takes good chunks, and ends where a fit over every row ends.
    binner.partial_fit(X.iloc[:200], y[:200], w[:200])
    _same_columns(SupervisedBinner(pos_label="good").fit(
                      X.iloc[np.r_[200:2000, 0:200]], y[np.r_[200:2000, 0:200]],
                      w[np.r_[200:2000, 0:200]]),
                  binner)


def test_cross_fitting_needs_the_rows_and_is_refused():
    X, y, _ = _credit(500, 2)
    binner = SupervisedBinner(cv=5)
    with pytest.raises(ValueError, match="cv=5 cross-fits on the rows"):
        binner.partial_fit(X, y)
    assert not hasattr(binner, "fitted_binning_")


def test_fit_and_partial_fit_start_afresh_and_pickles_go_on():
    X, y, w = _credit(3000, 12)
    half = np.arange(1500)
    a = SupervisedBinner(pos_label="good").partial_fit(X.iloc[half], y[half])
    resumed = pickle.loads(pickle.dumps(a)).partial_fit(X.iloc[1500:], y[1500:])
    _same_columns(SupervisedBinner(pos_label="good").fit(X, y), resumed)
    refit = SupervisedBinner(pos_label="good").partial_fit(X, y).fit(X.iloc[half], y[half])
    with pytest.raises(AttributeError, match="partial_fit"):
        refit.column_statistics_
    _same_columns(SupervisedBinner(pos_label="good").fit(X.iloc[half], y[half]),
                  refit.partial_fit(X.iloc[half], y[half]))


# -- Dask ----------------------------------------------------------------------------------


def test_dask_fit_on_a_cluster_equals_the_in_memory_fit(dask_client, capsys):
    dd = pytest.importorskip("dask.dataframe")
    X, y, w = _credit(6000, 21)
    params = {"special_values": {"income": [-1.0]}, "encode": "woe", "max_pvalue": 0.1,
              "verbose": 1}
    expected = SupervisedBinner(pos_label="good", **params).fit(X, y, w)
    capsys.readouterr()
    ddf = dd.from_pandas(X, npartitions=9)
    got = SupervisedBinner(pos_label="good", **params).fit(
        ddf, dd.from_pandas(pd.Series(y), npartitions=9),
        dd.from_pandas(pd.Series(w), npartitions=9))
    _same_columns(expected, got)
    lines = capsys.readouterr().err.strip().splitlines()
    assert lines[-1].startswith("SupervisedBinner: 9/9 partitions") and len(lines) == 9
    lazy = got.transform(ddf)
    np.testing.assert_array_equal(lazy.compute().to_numpy(), expected.transform(X))
    # The workers hold the partitions' statistics; what reached the client is their merge.
    assert [s.rows.sum() for s in got.column_statistics_] == [np.count_nonzero(w)] * 4


def test_dask_arrays_and_real_targets(dask_client):
    da = pytest.importorskip("dask.array")
    X, y, w = _credit(4000, 22, real=True)
    num = X[["income", "age", "noise"]].to_numpy()
    expected = SupervisedBinner(encode="target").fit(num, y)
    got = SupervisedBinner(encode="target").fit(da.from_array(num, chunks=(700, 2)),
                                                da.from_array(y, chunks=900))
    _same_columns(expected, got, exact_stats=False)
    assert got.target_type_ == "continuous"
    y2 = np.round(2 * y)
    expected = SupervisedBinner(criterion="absolute_error").fit(num, y2 + 0.5)
    got = SupervisedBinner(criterion="absolute_error").fit(da.from_array(num, chunks=(700, 3)),
                                                          da.from_array(y2 + 0.5, chunks=700))
    _same_columns(expected, got, exact_stats=False)
    for ca, cb in zip(expected.fitted_binning_.columns, got.fitted_binning_.columns):
        np.testing.assert_array_equal(cb.stats.median, ca.stats.median)


def test_dask_inputs_that_cannot_be_fitted_are_refused(dask_client):
    dd = pytest.importorskip("dask.dataframe")
    X, y, _ = _credit(600, 23)
    ddf = dd.from_pandas(X, npartitions=3)
    with pytest.raises(ValueError, match="partitioned like it"):
        SupervisedBinner().fit(ddf, y)
    with pytest.raises(ValueError, match="3 partitions but y has 4"):
        SupervisedBinner().fit(ddf, dd.from_pandas(pd.Series(y), npartitions=4))
    for call in ("fit", "fit_transform"):
        with pytest.raises(ValueError, match="cv=3 cross-fits on the rows"):
            getattr(SupervisedBinner(cv=3, encode="woe"), call)(
                ddf, dd.from_pandas(pd.Series(y), npartitions=3))


def test_dask_partitions_of_different_classes_merge_to_their_union(dask_client):
    da = pytest.importorskip("dask.array")
    X, _, w = _credit(3000, 24)
    num = X[["income", "age", "noise"]].to_numpy()
    y3 = np.digitize(num[:, 1], [35, 55])
    order = np.argsort(y3, kind="stable")  # sorted by class: most partitions hold one
    num, y3, w = num[order], y3[order], w[order]
    expected = SupervisedBinner(encode="target").fit(num, y3, w)
    got = SupervisedBinner(encode="target").fit(
        da.from_array(num, chunks=(500, 3)), da.from_array(y3, chunks=500),
        da.from_array(w, chunks=500))
    _same_columns(expected, got)
    assert got.classes_.tolist() == [0, 1, 2] and got.target_type_ == "multiclass"


def test_partial_fit_takes_dask_collections_and_pandas_chunks_alike(dask_client):
    # Statistics of Dask collections come from the workers and join the stream: the bins of
    # all rows; a Dask chunk with a class outside the fixed ones is refused and changes nothing.
    dd = pytest.importorskip("dask.dataframe")
    X, y, w = _credit(4500, 26)
    thirds = np.array_split(np.arange(len(y)), 3)

    def dask_chunk(rows):
        return (dd.from_pandas(X.iloc[rows], npartitions=3),
                dd.from_pandas(pd.Series(y[rows]), npartitions=3),
                dd.from_pandas(pd.Series(w[rows]), npartitions=3))

    got = SupervisedBinner(pos_label="good", encode="woe").partial_fit(*dask_chunk(thirds[0]))
    got.partial_fit(X.iloc[thirds[1]], y[thirds[1]], w[thirds[1]])
    got.partial_fit(*dask_chunk(thirds[2]))
    _same_columns(SupervisedBinner(pos_label="good", encode="woe").fit(X, y, w), got)
    before = pickle.dumps(got)
    other = y[thirds[0]].astype(object)
    other[5] = "unknown"
    with pytest.raises(ValueError, match="not among the classes"):
        got.partial_fit(dd.from_pandas(X.iloc[thirds[0]], npartitions=2),
                        dd.from_pandas(pd.Series(other), npartitions=2))
    assert pickle.dumps(got) == before
    # classes given in a first call on a Dask collection fix them there too.
    fixed = SupervisedBinner(pos_label="good").partial_fit(*dask_chunk(thirds[0])[:2],
                                                           classes=["bad", "good"])
    assert fixed.classes_.tolist() == ["bad", "good"]


def test_dask_chains_of_two_class_outputs_relabel_their_joint_classes(dask_client):
    # Partitions sorted by both outputs see few of their labels; the (category, classes)
    # pairs each keeps move to indices among the union as they merge.
    dd = pytest.importorskip("dask.dataframe")
    X, y, w = _credit(3000, 25)
    rng = np.random.default_rng(3)
    a = np.where(rng.random(len(y)) < 0.7, pd.factorize(X["region"])[0] % 3,
                 rng.integers(0, 3, len(y)))
    Y = pd.DataFrame({"a": a, "b": y})  # both outputs depend on the region
    order = np.lexsort((Y["b"], Y["a"]))
    X, Y, w = X.iloc[order].reset_index(drop=True), Y.iloc[order].reset_index(drop=True), \
        w[order]
    params = {"max_column_pvalue": None, "min_bin_size": 0.01}
    expected = SupervisedBinner(**params).fit(X, Y, w)
    got = SupervisedBinner(**params).fit(dd.from_pandas(X, npartitions=6),
                                 dd.from_pandas(Y, npartitions=6),
                                 dd.from_pandas(pd.Series(w), npartitions=6))
    _same_columns(expected, got)
    assert got.fitted_binning_.columns[2].binning.n_groups >= 2  # region was chained


# -- a cap on distinct values --------------------------------------------------------------


def _many_values(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n) * 50
    x[rng.random(n) < 0.03] = np.nan
    y = (rng.random(n) < 1 / (1 + np.exp(-x / 30))).astype(int)
    return np.column_stack([x, np.round(x / 10)]), y


def test_past_max_distinct_buckets_are_the_same_however_the_rows_are_chunked():
    from binforge_learn import DistinctValuesWarning
    X, y = _many_values(20000, 30)
    fits = []
    for k in (1, 3, 11):
        b = SupervisedBinner(max_distinct=400)
        with pytest.warns(DistinctValuesWarning, match=r"'x0' \(\d+ buckets of relative width "
                                                       r"2\*\*-\d+"):
            for rows in np.array_split(np.random.default_rng(k).permutation(len(y)), k):
                b.partial_fit(X[rows], y[rows])
        fits.append(b)
    for b in fits[1:]:
        _same_columns(fits[0], b)
    stats = fits[0].column_statistics_
    assert stats[0].mantissa_bits < 23 and np.isfinite(stats[0].keys).sum() <= 400
    assert stats[1].mantissa_bits == 23    # the rounded column fits: left exact
    assert ColumnStatistics.from_bytes(stats[0].to_bytes()).mantissa_bits == stats[0].mantissa_bits
    # The tree over buckets is the tree over the values cut to buckets, and the bins route
    # every value with its bucket: per-bin counts of the rows equal the tables.
    bits = stats[0].mantissa_bits
    cut = X[:, 0].astype(np.float32).view(np.uint32) & np.uint32(2**32 - 2 ** (23 - bits))
    cut = np.where(np.isnan(X[:, 0]), np.nan, cut.view(np.float32).astype(np.float64))
    on_cut = SupervisedBinner(max_distinct=None).fit(np.column_stack([cut, X[:, 1]]), y)
    codes = fits[0].transform(X).astype(int)
    np.testing.assert_array_equal(codes[:, 0], on_cut.transform(np.column_stack([cut, X[:, 1]]))
                                  [:, 0])
    for j, column in enumerate(fits[0].fitted_binning_.columns):
        np.testing.assert_array_equal(np.bincount(codes[:, j], minlength=column.binning.n_bins),
                                      column.stats.count)


def test_verbose_partial_fit_reports_the_rows_gathered(capsys):
    X, y, w = _credit(1200, 31)
    binner = SupervisedBinner(pos_label="good", verbose=1)
    for rows in np.array_split(np.arange(1200), 2):
        binner.partial_fit(X.iloc[rows], y[rows], w[rows])
    assert capsys.readouterr().err.splitlines() == [
        f"SupervisedBinner: {np.count_nonzero(w[:600]):,} rows gathered",
        f"SupervisedBinner: {np.count_nonzero(w):,} rows gathered"]
