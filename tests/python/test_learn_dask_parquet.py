# Dask fits on a real Parquet dataset: X and y projected from one frame are read from one
# frame, whatever partitions Dask plans for each, and y and the weights may name columns of X.
import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
dd = pytest.importorskip("dask.dataframe")

from binforge_learn import SupervisedBinner  # noqa: E402


def _table(n, seed):
    rng = np.random.default_rng(seed)
    income = np.round(rng.lognormal(3, 0.6, n), 1)
    income[rng.random(n) < 0.05] = np.nan
    region = rng.choice(np.array(["north", "south", "east", "west", None], dtype=object), n)
    age = rng.integers(18, 80, n)
    signal = 0.04 * (age - 50) + 0.03 * np.nan_to_num(income, nan=20.0) \
        + np.select([region == "north", region == "east"], [1.0, -0.7], 0.0)
    return pd.DataFrame({
        "income": income, "age": age, "region": region,
        "default": (signal + rng.normal(size=n) > 0.6).astype(np.int64),
        "late": np.digitize(signal + rng.normal(size=n), [-0.5, 0.8]),
        "w": rng.integers(0, 4, n).astype(np.float64)})


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """Three Parquet files of unequal sizes, each of many small row groups: projected alone,
    the target's partitions are fused by Dask into fewer, larger ones than X's."""
    where = tmp_path_factory.mktemp("applications")
    frames = [_table(n, seed) for seed, n in enumerate((1800, 2500, 1300))]
    for i, frame in enumerate(frames):
        pq.write_table(pa.Table.from_pandas(frame, preserve_index=False),
                       where / f"part-{i}.parquet", row_group_size=200)
    return where, pd.concat(frames, ignore_index=True)


def _same_bins(a, b):
    for ca, cb in zip(a.fitted_binning_.columns, b.fitted_binning_.columns):
        assert ca.name == cb.name
        assert ca.binning.to_dict() == cb.binning.to_dict(), ca.name
        assert ca.stats == cb.stats, ca.name


FORMS = {
    "projected": lambda df: (df.drop(columns=["default", "late", "w"]), df["default"], df["w"]),
    "named": lambda df: (df.drop(columns="late"), "default", "w"),
    "named target, projected weights": lambda df: (df.drop(columns=["late", "w"]), "default",
                                                   df["w"]),
    "two outputs": lambda df: (df.drop(columns=["default", "late", "w"]),
                               df[["default", "late"]], df["w"]),
}


@pytest.mark.parametrize("form", FORMS)
def test_parquet_fit_equals_the_in_memory_fit(folder, form):
    where, whole = folder
    df = dd.read_parquet(where)
    X, y, w = FORMS[form](df)
    params = {"max_distinct": None, "special_values": {"age": [18]}, "encode": "woe"} \
        if form == "named" else {"max_distinct": None}
    got = SupervisedBinner(**params).fit(X, y, w)
    features = ["income", "age", "region"]
    target = whole[["default", "late"]] if form == "two outputs" else whole["default"]
    expected = SupervisedBinner(**params).fit(whole[features], target, whole["w"])
    assert list(got.feature_names_in_) == features
    _same_bins(expected, got)
    # The statistics count every row once: no partition was lost or read twice.
    assert int(got.column_statistics_[0].rows.sum()) == int(np.count_nonzero(whole["w"]))


def test_parquet_partial_fit_reads_named_columns_too(folder):
    where, whole = folder
    df = dd.read_parquet(where).drop(columns="late")
    first = whole.iloc[:1000]
    got = SupervisedBinner(max_distinct=None).partial_fit(
        first.drop(columns=["default", "late", "w"]), first["default"], first["w"])
    got.partial_fit(df, "default", "w")
    both = pd.concat([first, whole], ignore_index=True)
    expected = SupervisedBinner(max_distinct=None).fit(
        both[["income", "age", "region"]], both["default"], both["w"])
    _same_bins(expected, got)


def test_unrelated_partitions_are_refused_with_what_to_do(folder):
    where, whole = folder
    X = dd.read_parquet(where).drop(columns=["default", "late", "w"])
    # Same length, another source: three partitions of 1866 or so rows against X's files.
    y = dd.from_pandas(whole["default"], npartitions=3)
    with pytest.raises(ValueError, match=r"a partition of y has \d+ rows, but its partition of "
                       r"X has \d+; .*y as the name of a column of X"):
        SupervisedBinner().fit(X, y)
    with pytest.raises(ValueError, match="3 partitions but y has 2; partition them alike, or "
                       "give y as the name of a column of X"):
        SupervisedBinner().fit(X, dd.from_pandas(whole["default"], npartitions=2))


@pytest.mark.parametrize("y, w, message", [
    ("nope", None, r"y='nope' names no column of X, whose columns are \['income'"),
    ("default", "nope", "sample_weight='nope' names no column of X"),
    ("default", "default", "y and sample_weight both name the column 'default'"),
])
def test_named_columns_that_cannot_be_read_are_refused(folder, y, w, message):
    df = dd.read_parquet(folder[0])
    with pytest.raises(ValueError, match=message):
        SupervisedBinner().fit(df, y, w)


def test_a_name_needs_a_frame_with_named_columns():
    da = pytest.importorskip("dask.array")
    X = da.from_array(np.arange(20.0).reshape(10, 2), chunks=5)
    with pytest.raises(ValueError, match=r"y='default' names a column, but X \(Array\) has no "
                       "named columns; pass y as values"):
        SupervisedBinner().fit(X, "default")
