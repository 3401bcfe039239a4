# Spark DataFrames: a fit from statistics merged per partition equals the fit in memory, and
# the transform written as Spark SQL gives the pandas encodings row for row.
import os
import shutil
import sys

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from binforge_learn import SupervisedBinner  # noqa: E402
from binforge_learn._spark import for_spark  # noqa: E402

# PySpark warns that it is not yet tested with pandas 3; what it does here is checked below.
pytestmark = pytest.mark.filterwarnings(
    "ignore:PySpark does not yet fully support pandas:FutureWarning")

_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")


def _spark_or_skip():
    """pyspark and a Java runtime; under CI both must be there, elsewhere their absence skips."""
    try:
        import pyspark  # noqa: F401
    except ImportError:
        if _CI:
            raise
        pytest.skip("pyspark is not installed")
    if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
        if _CI:
            pytest.fail("Spark needs a Java runtime, and CI must have one (scripts/setup.sh)")
        pytest.skip("no Java runtime for Spark")


@pytest.fixture(scope="module")
def spark():
    _spark_or_skip()
    from pyspark.sql import SparkSession
    os.environ["PYSPARK_PYTHON"] = os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
    # The sanitizer run preloads libasan into Python: the JVM must not inherit it, but the
    # Python workers that load the sanitized module need it.
    preload = {k: os.environ.pop(k) for k in ("LD_PRELOAD", "ASAN_OPTIONS") if k in os.environ}
    builder = (SparkSession.builder.master("local[2]").appName("binforge-tests")
               .config("spark.ui.enabled", "false")
               .config("spark.ui.showConsoleProgress", "false")
               .config("spark.sql.shuffle.partitions", "2")
               # Several batches per partition: each partition merges its own batches.
               .config("spark.sql.execution.arrow.maxRecordsPerBatch", "700")
               .config("spark.driver.extraJavaOptions", "-Dlog4j2.level=ERROR"))
    for k, v in preload.items():
        builder = builder.config(f"spark.executorEnv.{k}", v)
    try:
        session = builder.getOrCreate()
    finally:
        os.environ.update(preload)
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


def _table(n, seed):
    """Numeric columns with NaN, a special code and ties, an integer column, text categories
    with None and with a quote and a backslash in them; a binary, a text and a real target."""
    rng = np.random.default_rng(seed)
    income = np.round(rng.lognormal(3, 0.6, n), 1)
    income[rng.random(n) < 0.05] = np.nan
    income[rng.random(n) < 0.03] = -1.0
    age = rng.integers(18, 80, n)
    region = rng.choice(np.array(["north", "south", "o'east", "we\\st", "centre", None],
                                 dtype=object), n)
    signal = 0.04 * (age - 50) + 0.03 * np.nan_to_num(income, nan=20.0) \
        + np.select([region == "north", region == "o'east"], [1.0, -0.7], 0.0)
    default = (signal + rng.normal(size=n) > 0.6).astype(np.int64)
    return pd.DataFrame({
        "id": np.arange(n), "income": income, "age": age, "region": region,
        "default": default, "grade": np.where(default == 1, "bad", "good"),
        "default_f": default.astype(np.float64),
        "amount": signal + rng.normal(size=n),
        "w": rng.integers(0, 4, n).astype(np.float64)})


FEATURES = ["income", "age", "region"]


@pytest.fixture(scope="module")
def data(spark):
    frame = _table(6000, 5)
    sdf = spark.createDataFrame(frame).repartition(3).cache()
    return frame, sdf


def _same_bins(a, b, exact_stats=True):
    for ca, cb in zip(a.fitted_binning_.columns, b.fitted_binning_.columns):
        assert ca.name == cb.name
        assert ca.binning.to_dict() == cb.binning.to_dict(), ca.name
        if exact_stats:
            assert ca.stats == cb.stats, ca.name


def _spark_encodings(binner, sdf):
    """The Spark transform's encoding columns, rows in the order of their ids."""
    # Through Arrow: pyspark's own pandas conversion warns under pandas 3.
    out = binner.transform(sdf).toArrow().to_pandas().sort_values("id", kind="stable")
    return out, out[[str(c) for c in binner.get_feature_names_out()]].to_numpy()


PARAMS = {"max_distinct": None, "special_values": {"income": [-1.0]}, "max_pvalue": 0.2}


@pytest.mark.parametrize("target", ["default", "grade", "default_f"])
def test_class_fit_equals_the_in_memory_fit(data, target):
    # An integer target and text labels are classes for sure (one pass); whole numbers in a
    # double column are found to be classes by a first pass over the target alone.
    frame, sdf = data
    params = {**PARAMS, "pos_label": "good"} if target == "grade" else PARAMS
    got = SupervisedBinner(**params).fit(sdf.select(*FEATURES, target, "w"), target, "w")
    expected = SupervisedBinner(**params).fit(frame[FEATURES], frame[target], frame["w"])
    assert list(got.feature_names_in_) == FEATURES
    _same_bins(expected, got)
    assert got.classes_.tolist() == expected.classes_.tolist()
    assert int(got.column_statistics_[0].rows.sum()) == int(np.count_nonzero(frame["w"]))


@pytest.mark.parametrize("handle_unknown", ["bin", "error"])
def test_every_encoding_equals_the_pandas_transform_row_for_row(data, handle_unknown):
    frame, sdf = data
    binner = SupervisedBinner(**PARAMS, handle_unknown=handle_unknown).fit(
        sdf.drop("id", "grade", "default_f", "amount"), "default", "w")
    for encode in ("woe", "target", "ordinal", "onehot"):
        binner.set_params(encode=encode)
        out, got = _spark_encodings(binner, sdf)
        np.testing.assert_array_equal(got, binner.transform(frame[FEATURES]), err_msg=encode)
        # The other columns are kept, each encoding stands where its column stood.
        names = [str(c) for c in binner.get_feature_names_out()]
        assert list(out.columns) == ["id"] + names + ["default", "grade", "default_f",
                                                      "amount", "w"]
        np.testing.assert_array_equal(out["amount"].to_numpy(), frame["amount"].to_numpy())


def test_real_target_fit_and_transform(data, capsys):
    frame, sdf = data
    params = {"max_distinct": None, "encode": "target", "min_bin_size": 0.03}
    got = SupervisedBinner(**params, verbose=1).fit(sdf.select(*FEATURES, "amount"), "amount")
    assert "6,000 rows gathered from 3 Spark partitions" in capsys.readouterr().err
    expected = SupervisedBinner(**params).fit(frame[FEATURES], frame["amount"])
    assert got.target_type_ == "continuous"
    # Real sums are added in another order: the bins agree, the statistics to rounding.
    _same_bins(expected, got, exact_stats=False)
    _, encoded = _spark_encodings(got, sdf)
    np.testing.assert_array_equal(encoded, got.transform(frame[FEATURES]))
    np.testing.assert_allclose(encoded, expected.transform(frame[FEATURES]), rtol=1e-9)


def test_unseen_categories_under_handle_unknown(spark, data):
    frame, sdf = data
    binner = SupervisedBinner(encode="woe").fit(sdf.select(*FEATURES, "default"), "default")
    new = spark.createDataFrame(pd.DataFrame({
        "id": [0, 1], "income": [10.0, np.nan], "age": [30, 60], "region": ["north", "mars"]}))
    _, encoded = _spark_encodings(binner, new)
    unseen = binner.fitted_binning_.encoding("region", "woe")[-1, 0]
    assert encoded[1, 2] == unseen
    binner.set_params(handle_unknown="error")
    with pytest.raises(Exception, match="X column 'region' holds a category not seen in fit"):
        binner.transform(new).collect()


@pytest.mark.parametrize("call, message", [
    (lambda sdf: SupervisedBinner().fit(sdf, np.zeros(6000)),
     "y must name its target column"),
    (lambda sdf: SupervisedBinner().fit(sdf, "nope"), "y='nope' names no column of X"),
    (lambda sdf: SupervisedBinner().fit(sdf, "default", "default"),
     "name the same column twice"),
    (lambda sdf: SupervisedBinner(cv=3, encode="woe").fit_transform(sdf, "default"),
     "cv=3 cross-fits on the rows"),
    # Raised inside a partition, the ValueError reaches the caller as itself.
    (lambda sdf: SupervisedBinner().fit(sdf.select("income", "default", "amount"), "default",
                                        "amount"), "sample_weight holds -"),
    (lambda sdf: SupervisedBinner().fit(sdf.select("income", "default"), "default").transform(
        sdf.select("age")), r"X lacks the fitted columns \['income'\]"),
])
def test_inputs_that_cannot_be_used_are_refused(data, call, message):
    with pytest.raises(ValueError, match=message):
        call(data[1])


@pytest.mark.parametrize("sql, expected", [
    ("CASE WHEN `a\\b` IN ('x\\y', 'it''s') THEN 9e999 ELSE -9e999 END",
     "CASE WHEN `a\\b` IN ('x\\\\y', 'it''s') THEN CAST('Infinity' AS DOUBLE) "
     "ELSE CAST('-Infinity' AS DOUBLE) END"),
    # Inside a literal or an identifier nothing but backslashes changes.
    ("`it's 9e999` = '9e999 ``'", "`it's 9e999` = '9e999 ``'"),
    ("x <= 1.9e9990", "x <= 1.9e9990"),
])
def test_portable_sql_as_spark_reads_it(sql, expected):
    assert for_spark(sql) == expected
