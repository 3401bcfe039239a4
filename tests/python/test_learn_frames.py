# Tables as users hold them: pandas and polars frames, column kinds, missing and unseen
# categories, output containers, and parallel fitting (threads, processes, a Dask cluster).
import contextlib

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from binforge_learn import MISSING, SupervisedBinner


@pytest.fixture
def table():
    rng = np.random.default_rng(11)
    n = 400
    df = pd.DataFrame({
        "num": rng.normal(size=n),
        "count": rng.integers(0, 50, size=n),
        "flag": rng.random(n) < 0.3,
        "city": pd.Categorical(rng.choice(["Oslo", "Rome", "Lima", "Pune"], size=n)),
        "text": rng.choice(["red", "green", "blue"], size=n).astype(object),
        "mixed_numbers": pd.Series(rng.normal(size=n), dtype=object),
        "nullable_int": pd.array(rng.integers(0, 5, size=n), dtype="Int64"),
        "nullable_bool": pd.array(rng.random(n) < 0.5, dtype="boolean"),
        "string": pd.array(rng.choice(["a", "b"], size=n), dtype="string"),
    })
    df.loc[::17, "num"] = np.nan
    df.loc[::13, "text"] = None
    df.loc[::19, "nullable_int"] = pd.NA
    df.loc[::23, "string"] = pd.NA
    score = df["num"].fillna(0) + (df["city"] == "Rome") * 1.5 - (df["text"] == "blue")
    y = np.where(score + rng.normal(scale=0.5, size=n) > 0.5, "bad", "good")
    return df, y


def _string_columns():
    rng = np.random.default_rng(4)
    values = rng.choice(["b", "a", "", "zz", "é", "a b"], 3000).astype(object)
    values[rng.random(values.size) < 0.1] = None
    out = {"object": pd.Series(values, dtype=object),
           "string": pd.Series(values, dtype="string"),
           "category": pd.Series(values, dtype="category"),
           "category, unused and reordered": pd.Series(pd.Categorical(
               values, categories=["zz", "q", "a", "b", "", "é", "a b"])),
           "all missing": pd.Series([None] * 50, dtype="string")}
    with contextlib.suppress(ImportError):
        import pyarrow as pa
        out["string[pyarrow]"] = pd.Series(values, dtype="string[pyarrow]")
        out["arrow large_string"] = pd.Series(values, dtype=pd.ArrowDtype(pa.large_string()))
    return out


@pytest.mark.parametrize("kind", list(_string_columns()))
def test_string_columns_factorize_as_their_python_objects(kind):
    # String columns are factorized in pandas' own storage: the same values, first-seen order
    # and codes as factorizing the column's Python objects.
    from binforge_learn import _columns
    col = _string_columns()[kind]
    objects = col.to_numpy(dtype=object, na_value=None)
    want_values, want_codes = _columns.factorize(objects, "c")
    got_values, got_codes = _columns.factorize(col, "c")
    assert got_values == want_values and [type(v) for v in got_values] == \
        [type(v) for v in want_values]
    assert got_codes.dtype == np.int64 and np.array_equal(got_codes, want_codes)
    assert (MISSING in got_values) == (pd.isna(col).any())


KINDS = {"num": False, "count": False, "flag": True, "city": True, "text": True,
         "mixed_numbers": False, "nullable_int": False, "nullable_bool": True, "string": True}


def test_column_kinds_follow_dtypes_and_can_be_overridden(table):
    df, y = table
    est = SupervisedBinner(pos_label="good").fit(df, y)
    assert dict(zip(df.columns, est.categorical_)) == KINDS
    # A list is the whole truth: "count" becomes categorical, "mixed_numbers" stays numeric.
    listed = [c for c, k in KINDS.items() if k] + ["count"]
    forced = SupervisedBinner(pos_label="good", categorical_features=listed).fit(df, y)
    assert list(forced.categorical_) == [c in listed for c in df.columns]
    assert forced.category_groups_[1] is not None and forced.bin_edges_[1] is None
    by_position = [list(df.columns).index(c) for c in listed]
    mask = SupervisedBinner(pos_label="good", categorical_features=by_position).fit(df, y) \
        .categorical_
    assert mask.tolist() == forced.categorical_.tolist()
    # A text column cannot be binned as numbers; the error says what to do.
    with pytest.raises(TypeError, match="'city' is binned as numbers but holds '.*' of type str; "
                                        "give numbers or missing values, or list the column in "
                                        "categorical_features"):
        SupervisedBinner(pos_label="good", categorical_features=["text"]).fit(df, y)


@pytest.mark.parametrize("dtype", ["complex128", "complex64"])
@pytest.mark.parametrize("where", ["fit", "fit as numeric", "transform"])
def test_complex_columns_are_refused_naming_the_column(table, dtype, where):
    # Read as numbers, a complex column would be binned on its real part alone.
    df, _ = table
    z = pd.DataFrame({"z": (df["num"].fillna(0) + 1j).astype(dtype)})
    y = df["flag"].to_numpy().astype(int)
    b = SupervisedBinner(categorical_features=[] if where == "fit as numeric" else None)
    with pytest.raises(TypeError, match=f"X column 'z' has dtype {dtype}"):
        if where == "transform":
            b.fit(pd.DataFrame({"z": df["num"]}), y).transform(z)
        else:
            b.fit(z, y)


def test_training_rows_keep_their_bins_and_missing_is_a_learned_category(table):
    df, y = table
    est = SupervisedBinner(pos_label="good", min_bin_size=5)
    codes = est.fit_transform(df, y)
    np.testing.assert_array_equal(codes, est.transform(df))
    j = list(df.columns).index("text")
    groups = est.category_groups_[j]
    assert any(MISSING in g for g in groups[:-1])
    # NaN, None and pandas.NA are all the one missing category.
    probe = df.iloc[:3].copy()
    probe["text"] = pd.Series([None, np.nan, pd.NA], dtype=object, index=probe.index)
    out = est.transform(probe)[:, j]
    assert len(set(out)) == 1 and out[0] == codes[df["text"].isna().to_numpy(), j][0]


def test_unseen_categories_go_to_the_last_bin_or_raise(table):
    df, y = table
    est = SupervisedBinner(pos_label="good", encode="woe").fit(df, y)
    j = list(df.columns).index("text")
    probe = df.iloc[:2].copy()
    probe["text"] = ["purple", "red"]
    ordinal = SupervisedBinner(pos_label="good").fit(df, y)
    assert ordinal.transform(probe)[0, j] == ordinal.n_bins_[j] - 1
    assert est.transform(probe)[0, j] == 0.0  # WoE of an unseen category is neutral
    strict = SupervisedBinner(pos_label="good", handle_unknown="error").fit(df, y)
    with pytest.raises(ValueError, match=r"X column 'text' holds categories not seen in fit: \['purple'\]"):
        strict.transform(probe)
    # Missing was seen in training, so it is not unknown.
    probe["text"] = [None, "red"]
    strict.transform(probe)


def test_numpy_object_arrays_bin_like_the_equivalent_frame(table):
    df, y = table
    cols = ["num", "text", "mixed_numbers"]
    from_frame = SupervisedBinner(pos_label="good").fit(df[cols], y)
    from_array = SupervisedBinner(pos_label="good").fit(df[cols].to_numpy(dtype=object),
                                                        y)
    assert from_array.categorical_.tolist() == [False, True, False]
    np.testing.assert_array_equal(from_frame.transform(df[cols]),
                                  from_array.transform(df[cols].to_numpy(dtype=object)))


@pytest.mark.parametrize("encode", ["ordinal", "onehot", "target"])
def test_pandas_output_keeps_names_and_index(table, encode):
    df, y = table
    df = df.set_index(np.arange(1000, 1000 + len(df)))
    est = SupervisedBinner(pos_label="good", encode=encode).set_output(transform="pandas")
    est.fit(df, y)
    out = est.transform(df)
    assert isinstance(out, pd.DataFrame)
    assert list(out.columns) == list(est.get_feature_names_out())
    assert out.index.equals(df.index)


def test_polars_frames_bin_like_pandas(table):
    pl = pytest.importorskip("polars")
    df, y = table
    cols = ["num", "count", "flag", "text", "nullable_int", "string"]
    pdf = df[cols]
    def plain(name):  # the column as Python values, every kind of NA as None
        return [None if pd.isna(v) else v for v in pdf[name].astype(object)]

    plf = pl.DataFrame({
        "num": pdf["num"].to_numpy(), "count": pdf["count"].to_numpy(),
        "flag": pdf["flag"].to_numpy(), "text": pl.Series(plain("text"), dtype=pl.String),
        "nullable_int": pl.Series(plain("nullable_int"), dtype=pl.Int64),
        "string": pl.Series(plain("string"), dtype=pl.String),
    })
    a = SupervisedBinner(pos_label="good").fit(pdf, y)
    b = SupervisedBinner(pos_label="good").set_output(transform="polars").fit(plf, y)
    assert b.categorical_.tolist() == a.categorical_.tolist()
    out = b.transform(plf)
    assert isinstance(out, pl.DataFrame) and out.columns == cols
    np.testing.assert_array_equal(out.to_numpy(), a.transform(pdf))


def test_duplicate_and_non_string_column_names(table):
    df, y = table
    dup = df[["num", "text"]].copy()
    dup.columns = ["x", "x"]
    with pytest.raises(ValueError, match=r"duplicate column names \['x'\]"):
        SupervisedBinner().fit(dup, y)
    ints = df[["num", "text"]].copy()
    ints.columns = [10, 20]
    est = SupervisedBinner(pos_label="good").fit(ints, y)
    assert list(est.get_feature_names_out()) == ["x0", "x1"]
    assert list(est.binning_table(1)["bin"])[-2:] == ["Unseen", "Totals"]


def _wide(n_cols=6, n=3000, seed=2):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, n_cols))
    X[rng.random(X.shape) < 0.02] = np.nan
    y = (np.nansum(X[:, :3], axis=1) + rng.normal(size=n) > 0).astype(int)
    return X, y


def _same_fit(a, b, X):
    np.testing.assert_array_equal(a.transform(X), b.transform(X))
    for sa, sb in zip(a.bin_stats_, b.bin_stats_):
        assert sa == sb
    for ea, eb in zip(a.bin_edges_, b.bin_edges_):
        np.testing.assert_array_equal(ea, eb)


@pytest.mark.parametrize("backend", [None, "loky"], ids=["threads", "processes"])
@pytest.mark.parametrize("zero_weights", [False, True])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_parallel_columns_give_identical_bins(zero_weights, backend, dtype):
    # Threads (the default) read their columns from the caller's table; process workers read
    # numeric NumPy tables from a shared memory map; one job at a time reads a float32 table's
    # columns once for every job. Rows of weight 0 are dropped in all of them.
    import joblib
    X, y = _wide(n_cols=20)
    X = X.astype(dtype)
    w = np.random.default_rng(0).uniform(0, 2, size=len(y))
    if zero_weights:
        w[::7] = 0
    one = SupervisedBinner(n_jobs=1, monotonic_trend="auto").fit(X, y, sample_weight=w)
    with contextlib.nullcontext() if backend is None else joblib.parallel_config(backend=backend):
        two = SupervisedBinner(n_jobs=2, monotonic_trend="auto").fit(X, y, sample_weight=w)
    _same_fit(one, two, X)
    assert one.trends_ == two.trends_
    if zero_weights:  # and folds of rows, read from the shared columns too
        a = SupervisedBinner(n_jobs=1, cv=3, random_state=0).fit(X, y)
        b = SupervisedBinner(n_jobs=2, cv=3, random_state=0).fit(X, y)
        _same_fit(a, b, X)


def test_a_dask_cluster_gives_identical_bins(dask_client):
    import joblib
    X, y = _wide()
    expected = SupervisedBinner().fit(X, y)
    with joblib.parallel_config(backend="dask"):
        got = SupervisedBinner().fit(X, y)
    assert len(dask_client.scheduler_info()["workers"]) == 2
    _same_fit(expected, got, X)


@pytest.mark.parametrize("encode", ["onehot", "woe"])
def test_transform_of_dask_collections_is_lazy_and_equals_the_in_memory_one(dask_client, encode):
    pytest.importorskip("pyarrow")  # Dask DataFrames need it
    import dask.array as da
    import dask.dataframe as dd
    rng = np.random.default_rng(3)
    X = pd.DataFrame({"a": rng.normal(size=3000), "b": rng.choice(["x", "y", "z"], 3000),
                      "c": rng.integers(0, 9, 3000).astype(float)})
    X.index = X.index * 10  # an index the result must keep
    y = ((X["a"] + (X["b"] == "x")) > 0.2).astype(int)
    binner = SupervisedBinner(encode=encode).fit(X, y)
    lazy = binner.transform(dd.from_pandas(X, npartitions=5))
    assert isinstance(lazy, dd.DataFrame)
    got = lazy.compute()  # on the cluster's workers
    assert list(got.columns) == list(binner.get_feature_names_out())
    np.testing.assert_array_equal(got.to_numpy(), binner.transform(X))
    np.testing.assert_array_equal(got.index, X.index)
    numeric = SupervisedBinner(encode=encode).fit(X[["a", "c"]].to_numpy(), y)
    arr = da.from_array(X[["a", "c"]].to_numpy(), chunks=(700, 1))  # split columns too
    lazy = numeric.transform(arr)
    assert isinstance(lazy, da.Array)
    np.testing.assert_array_equal(lazy.compute(), numeric.transform(X[["a", "c"]].to_numpy()))
    with pytest.raises(ValueError, match="give the same columns in the same order"):
        binner.transform(dd.from_pandas(X[["b", "a", "c"]], npartitions=2))


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_verbose_reports_the_columns_binned_as_jobs_finish(capsys, n_jobs):
    X, y = _wide(n_cols=20)
    quiet = SupervisedBinner(n_jobs=n_jobs).fit(X, y)
    assert capsys.readouterr().err == ""
    loud = SupervisedBinner(n_jobs=n_jobs, verbose=1).fit(X, y)
    lines = capsys.readouterr().err.splitlines()
    done = [int(line.split()[1].split("/")[0]) for line in lines]
    assert lines and all(line.startswith("SupervisedBinner: ") for line in lines)
    assert done == sorted(done) and done[-1] == 20 and lines[-1].split()[1] == "20/20"
    _same_fit(quiet, loud, X)
