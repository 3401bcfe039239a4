# SQL export: the CASE expression, run in SQLite, must bin and encode every value as transform does.
import math
import sqlite3
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st
from sklearn.exceptions import NotFittedError

from binforge_learn import MISSING, CategoricalBinning, NumericBinning, SupervisedBinner
from binforge_learn._columns import factorize
from binforge_learn._sql import _exact_real, _rounding_interval, _upper_bound, binning_case

DATA = Path(__file__).resolve().parents[2] / "examples" / "data"
F32_MAX = float(np.finfo(np.float32).max)
OVERFLOW = 2.0 ** 128 - 2.0 ** 103  # the smallest float64 whose float32 is infinite


def f32(x):
    with np.errstate(over="ignore"):
        return np.asarray(x, dtype=np.float64).astype(np.float32).astype(np.float64)


def up64(x):
    return float(np.nextafter(x, np.inf))


def down64(x):
    return float(np.nextafter(x, -np.inf))


def run_sql(exprs, columns, engine="sqlite"):
    """Evaluate each SQL expression over a table whose columns hold ``columns`` (name -> values)."""
    if engine == "duckdb":
        return run_duckdb(exprs, columns)
    db = sqlite3.connect(":memory:")
    names = list(columns)
    quoted = ['"' + n.replace('"', '""') + '"' for n in names]
    db.execute(f"CREATE TABLE t ({', '.join(quoted)})")  # no types: values keep their own
    db.executemany(f"INSERT INTO t VALUES ({', '.join('?' * len(names))})",
                   zip(*(columns[n] for n in names)))
    rows = db.execute(f"SELECT {', '.join(exprs)} FROM t ORDER BY rowid").fetchall()
    db.close()
    return [[r[i] for r in rows] for i in range(len(exprs))]


def run_duckdb(exprs, columns):
    # DuckDB needs typed columns: a pandas frame gives them (None in a float column is NaN
    # there, which the expressions send to the missing bin like NULL).
    duckdb = pytest.importorskip("duckdb")
    frame = pd.DataFrame(columns).assign(__row=np.arange(len(next(iter(columns.values())))))
    con = duckdb.connect()
    con.register("t", frame)
    rows = con.execute(f"SELECT {', '.join(exprs)} FROM t ORDER BY __row").fetchall()
    con.close()
    return [[r[i] for r in rows] for i in range(len(exprs))]


def float32_neighbourhood(values):
    """Values at, one float64 step and one float32 step around every value, and the float64
    values on both sides of every float32 rounding boundary next to them."""
    with np.errstate(over="ignore"):
        return _neighbourhood(values)


def _neighbourhood(values):
    out = []
    for v in values:
        v = float(v)
        s = np.float32(v) if abs(v) <= F32_MAX else np.float32(math.copysign(F32_MAX, v))
        near = [s, np.nextafter(s, np.float32(-np.inf)), np.nextafter(s, np.float32(np.inf))]
        out += [v, up64(v), down64(v)]
        for a in near:
            a = float(a)
            if not math.isfinite(a):
                continue
            out += [a, up64(a), down64(a)]
            for b in (np.nextafter(np.float32(a), np.float32(np.inf)),
                      np.nextafter(np.float32(a), np.float32(-np.inf))):
                mid = (a + (float(b) if np.isfinite(b) else math.copysign(2.0 ** 128, a))) / 2
                out += [mid, up64(mid), down64(mid)]
    return out


EXTREMES = [0.0, -0.0, None, math.nan, math.inf, -math.inf, 1e39, -1e39, 1e300, -1e300,
            F32_MAX, -F32_MAX, OVERFLOW, -OVERFLOW, down64(OVERFLOW), -down64(OVERFLOW),
            5e-324, -5e-324, 1e-46, 7.006492321624085e-46, 7.006492321624087e-46,
            0, 3, -999, 2 ** 53, -(2 ** 40)]


def numeric_probes(binning, rng, extra=()):
    specials = [v for g in binning.special_groups for v in g]
    probes = float32_neighbourhood([*binning.thresholds, *specials, *extra]) + EXTREMES
    probes += list(rng.standard_normal(200) * 10.0 ** rng.integers(-6, 6, 200))
    return probes


def numeric_expected(binning, probes):
    return binning.route(np.array([math.nan if p is None else float(p) for p in probes]))


# -- the float32 rounding boundaries ---------------------------------------------------------

def float32_midpoints():
    # Float64 values on and next to the ties between neighbouring float32 values.
    def build(bits, step):
        a = np.array([bits], dtype=np.uint32).view(np.float32)[0]
        b = np.nextafter(a, np.float32(np.inf))
        m = (float(a) + (float(b) if np.isfinite(b) else 2.0 ** 128)) / 2
        return [m, up64(m), down64(m)][step]
    return st.builds(build, st.integers(0, 0xFF7FFFFF).filter(lambda b: b < 0x7F800000
                                                                 or b >= 0x80000000),
                     st.integers(0, 2))


thresholds = st.one_of(st.floats(allow_nan=False, allow_infinity=False),
                       st.floats(width=32, allow_nan=False, allow_infinity=False),
                       float32_midpoints())


@given(thresholds)
def test_upper_bound_is_the_last_float64_at_or_below_the_threshold_in_float32(t):
    v = _upper_bound(t)
    if v is None:
        assert t < -F32_MAX
        return
    assert math.isfinite(f32(v)) and f32(v) <= t
    after = f32(up64(v))
    assert not math.isfinite(after) or after > t


@given(st.floats(width=32, allow_nan=False, allow_infinity=False))
def test_rounding_interval_is_exactly_the_float64_values_rounding_to_the_value(s):
    lo, hi = _rounding_interval(s)
    assert f32(lo) == s and f32(hi) == s
    assert f32(down64(lo)) != s and f32(up64(hi)) != s


def test_boundary_literals_parse_back_exactly_in_sqlite(rng):
    bits = rng.integers(0, 0x7F800000, 20000).astype(np.uint32)
    signs = np.where(rng.random(bits.size) < 0.5, np.uint32(0x80000000), np.uint32(0))
    values = [_upper_bound(float(v)) for v in (bits | signs).view(np.float32)]
    values += [-v for v in values]
    db = sqlite3.connect(":memory:")
    for i in range(0, len(values), 500):
        chunk = values[i:i + 500]
        got = db.execute("SELECT " + ", ".join(map(_exact_real, chunk))).fetchone()
        assert list(got) == chunk


# -- binnings directly -------------------------------------------------------------------------

NUMERIC_BINNINGS = {
    "float32 thresholds": NumericBinning([-2.5, 0.0, 1.5, 1.5000001192092896, 1000.0]),
    "midpoint thresholds": NumericBinning([-0.7624663710594177, 0.054354364052414894, 0.3635349]),
    "one bin": NumericBinning([]),
    "tiny and huge": NumericBinning([-1e38, -1e-40, 1e-45, 3e38, F32_MAX]),
    "beyond float32": NumericBinning([-1e300, -F32_MAX, 1.0, 3.4028235e38 + 1e30, 1e300]),
    "sharing a float32": NumericBinning([1.00000001, 1.00000002, 1.00000003, 2.0]),
    "special values": NumericBinning([-1.0, 0.5, 10.0], [[-999.0], [0.0, 9999.0], [F32_MAX]]),
    "special subnormal": NumericBinning([1.0], [[1e-45], [-3.0e-39, 7.0]]),
}


@pytest.mark.parametrize("name", NUMERIC_BINNINGS)
def test_numeric_case_bins_every_float64_as_the_binning_routes(name, rng):
    binning = NUMERIC_BINNINGS[name]
    probes = numeric_probes(binning, rng)
    got, = run_sql([binning_case(binning, '"x"')], {"x": probes})
    np.testing.assert_array_equal(got, numeric_expected(binning, probes))


@settings(max_examples=60)
@given(st.lists(thresholds, min_size=0, max_size=8, unique=True),
       st.lists(st.floats(width=32, allow_nan=False, allow_infinity=False), max_size=3,
                unique=True),
       st.lists(st.one_of(thresholds, st.floats()), max_size=30))
def test_numeric_case_matches_routing_on_arbitrary_bins(ts, specials, extra):
    specials = [s for s in specials if s != 0.0 or 0.0 not in specials]
    keep = [s for i, s in enumerate(specials) if float(np.float32(s)) not in
            [float(np.float32(p)) for p in specials[:i]]]
    binning = NumericBinning(sorted(ts), [[s] for s in keep])
    probes = numeric_probes(binning, np.random.default_rng(len(extra)), extra)
    got, = run_sql([binning_case(binning, '"x"')], {"x": probes})
    np.testing.assert_array_equal(got, numeric_expected(binning, probes))


CATEGORIES = ["a", "O'Brien", 'say "hi"', "", "naïve ☃", "'; DROP TABLE t; --", MISSING, 3,
              2.5, True, b"\x00\xff", math.inf]


@pytest.mark.parametrize("missing_learned", [True, False])
def test_categorical_case_matches_routing_with_quotes_types_and_unseen(missing_learned):
    cats = [c for c in CATEGORIES if missing_learned or c is not MISSING]
    binning = CategoricalBinning(cats, [k % 3 for k in range(len(cats))], 3,
                                 [["-999", 7], ["x'y"]])
    probes = [c for c in cats if c is not MISSING] + [
        None, math.nan, "-999", 7, 7.0, "x'y", "x''y", "A", "a ", "1", 1, 1.0, 3.0, "3", 0,
        False, 2.5000000000000004, b"\x00", "O''Brien", 'say ""hi""', -math.inf]
    uniques, codes = factorize(np.array(probes, dtype=object), "c")
    expected = binning.route(uniques, codes)
    got, = run_sql([binning_case(binning, '"c"')], {"c": probes})
    np.testing.assert_array_equal(got, expected)
    # The learned groups are all reachable: the probes include every category.
    assert set(range(binning.n_bins)) <= set(got)


# -- fitted binners ----------------------------------------------------------------------------

def _breast_cancer():
    df = pd.read_csv(DATA / "breast_cancer.csv")
    X = df.iloc[:, [0, 1, 6, 7, 20]].copy()
    X.columns = ['mean "radius"', "mean_texture", "mean_concavity", "concave points",
                 "worst_radius"]
    return X, df.iloc[:, -1].to_numpy(), {"pos_label": "malignant"}


def _special_codes():
    rng = np.random.default_rng(7)
    n = 3000
    X = pd.DataFrame({"income": rng.lognormal(3, 1, n), "age": rng.integers(18, 90, n) * 1.0,
                      "score": rng.standard_normal(n)})
    y = (rng.random(n) < 1 / (1 + np.exp(-X["score"] - np.log(X["income"]) + 3))).astype(int)
    X.loc[rng.random(n) < 0.08, "income"] = -999.0
    X.loc[rng.random(n) < 0.05, "income"] = 9999.0
    X.loc[rng.random(n) < 0.03, "income"] = np.nan
    X.loc[rng.random(n) < 0.04, "age"] = -1.0
    X.loc[:40, "score"] = 0.0
    return X, y, {"special_values": {"income": [-999, 9999], "age": [-1], "score": [0.0]}}


def _penguins(binary):
    df = pd.read_csv(DATA / "penguins.csv")
    X = df.drop(columns="species")
    X.loc[X.index % 50 == 0, "island"] = "Dream's end"
    y = (df["species"] == "Adelie").astype(int) if binary else df["species"]
    return X, y.to_numpy(), {"special_values": {"sex": ["female"]}} if binary else {}


def _diabetes():
    df = pd.read_csv(DATA / "diabetes.csv")
    return df.iloc[:, :5], df.iloc[:, -1].to_numpy(), {"categorical_features": ["sex"],
                                                          "target_type": "continuous"}


CASES = {
    "breast cancer": (_breast_cancer, ("bin", "woe", "target")),
    "special codes separate": (_special_codes, ("bin", "woe", "target")),
    "special codes pooled": (lambda: _special_codes()[:2] + (
        {**_special_codes()[2], "special_bins": "pooled"},), ("bin", "woe")),
    "penguins binary": (lambda: _penguins(True), ("bin", "woe", "target")),
    "penguins species": (lambda: _penguins(False), ("bin",)),
    "diabetes": (_diabetes, ("bin", "target")),
}
ENCODE = {"bin": "ordinal", "woe": "woe", "target": "target"}


def probe_frame(X, binner, rng):
    """Training rows plus, per column, the hard values: every rounding boundary, special values,
    extremes for numeric columns; unseen categories, quotes and None for categorical ones."""
    cols = {}
    for j, name in enumerate(X.columns):
        b = binner.binnings_[j]
        train = X[name].tolist()
        if isinstance(b, NumericBinning):
            cols[name] = train + numeric_probes(b, rng)
        else:
            cols[name] = train + [None, "never seen", "O'Brien", 'a "b"', "", "x'; --"]
    n = max(len(v) for v in cols.values())
    return pd.DataFrame({k: [v[i % len(v)] for i in range(n)] for k, v in cols.items()})


@pytest.mark.parametrize("engine", ["sqlite", "duckdb"])
@pytest.mark.parametrize("case", CASES)
@pytest.mark.filterwarnings("ignore::binforge_learn.Float32Warning")  # probes past float32 on purpose
def test_expression_in_sql_engines_matches_transform(case, engine, rng):
    make, values = CASES[case]
    X, y, params = make()
    for value in values:
        binner = SupervisedBinner(encode=ENCODE[value], **params).fit(X, y)
        P = probe_frame(X, binner, rng)
        expected = binner.transform(P)
        assert expected.shape[1] == X.shape[1]
        exprs = [binner.to_sql(name, value=value) for name in X.columns]
        columns = {c: [None if isinstance(v, float) and math.isnan(v) else v
                       for v in P[c].tolist()] for c in P.columns}
        if engine == "duckdb":
            # A DuckDB column has one type: a column of number categories gets unseen numbers
            # where the other engines get unseen text.
            for c, values in columns.items():
                if not any(isinstance(v, str) for v in X[c].tolist()):
                    columns[c] = [12345 if isinstance(v, str) else v for v in values]
            P = pd.DataFrame(columns)
            expected = binner.transform(P)
        got = run_sql(exprs, columns, engine)
        for j, name in enumerate(X.columns):
            if value == "bin":
                np.testing.assert_array_equal(got[j], expected[:, j], err_msg=f"{case}: {name}")
            else:
                np.testing.assert_allclose(np.array(got[j], dtype=float), expected[:, j],
                                           rtol=0, atol=1e-12, err_msg=f"{case}: {name}")


def test_special_bins_are_reached_by_the_special_codes():
    X, y, params = _special_codes()
    binner = SupervisedBinner(**params).fit(X, y)
    b = binner.binnings_[0]
    got, = run_sql([binner.to_sql("income")], {"income": [-999, -999.0, 9999, None, 1e39]})
    assert got == [b.special_bin(0)] * 2 + [b.special_bin(1), b.missing_bin, b.missing_bin]


def test_column_is_chosen_by_name_or_position_and_named_as_asked():
    X, y, params = _breast_cancer()
    binner = SupervisedBinner(**params).fit(X, y)
    assert binner.to_sql(0) == binner.to_sql('mean "radius"') == binner.to_sql(-5)
    assert '"mean ""radius"""' in binner.to_sql(0)
    expr = binner.to_sql(0, column_name=("tab", 'r"ad'))
    db = sqlite3.connect(":memory:")
    db.execute('CREATE TABLE tab ("r""ad")')
    db.executemany("INSERT INTO tab VALUES (?)", [(v,) for v in X.iloc[:50, 0]])
    got = [r[0] for r in db.execute(f"SELECT {expr} FROM tab")]
    np.testing.assert_array_equal(got, binner.transform(X.iloc[:50])[:, 0])
    # Arrays without names: the columns are x0, x1, ...
    plain = SupervisedBinner(**params).fit(X.to_numpy(), y)
    assert '"x3"' in plain.to_sql(3)


def test_persisted_binner_exports_the_same_expression():
    X, y, params = _special_codes()
    binner = SupervisedBinner(encode="woe", **params).fit(X, y)
    again = SupervisedBinner.from_dict(binner.to_dict())
    for value in ("bin", "woe", "target"):
        assert again.to_sql("income", value=value) == binner.to_sql("income", value=value)


@pytest.mark.parametrize("case, kwargs, message", [
    ("penguins species", {"value": "woe"}, "binary target"),
    ("penguins species", {"value": "target"}, "one encoded value per bin"),
    ("diabetes", {"value": "woe"}, "binary target"),
    ("breast cancer", {"value": "iv"}, "value='iv' is not allowed"),
    ("breast cancer", {"column_name": "a\x00b"}, "NUL"),
    ("breast cancer", {"column_name": ""}, "empty identifier"),
    ("breast cancer", {"column_name": ("t", "")}, "empty identifier"),
    ("breast cancer", {"column_name": ["t", 3]}, "not allowed"),
])
def test_unavailable_requests_raise(case, kwargs, message):
    X, y, params = CASES[case][0]()
    binner = SupervisedBinner(**params).fit(X, y)
    with pytest.raises(ValueError, match=message):
        binner.to_sql(0, **kwargs)


def test_unknown_column_and_unfitted_binner_raise():
    X, y, params = _breast_cancer()
    with pytest.raises(NotFittedError):
        SupervisedBinner().to_sql(0)
    binner = SupervisedBinner(**params).fit(X, y)
    with pytest.raises(ValueError, match="not a fitted column"):
        binner.to_sql("nope")
    with pytest.raises(ValueError, match="NUL"):
        binning_case(CategoricalBinning(["a\x00"], [0], 1), '"c"')


def test_a_column_named_empty_is_refused_at_export_until_given_a_name():
    duckdb = pytest.importorskip("duckdb")
    X, y, params = _breast_cancer()
    X = X.iloc[:, :1].set_axis([""], axis=1)
    binner = SupervisedBinner(**params).fit(X, y)
    with pytest.raises(ValueError, match="empty identifier"):
        binner.to_sql("")
    expr = binner.to_sql("", column_name="radius")
    got = duckdb.connect().execute(
        f"SELECT {expr} FROM (SELECT UNNEST(?) AS radius)", [X[""].tolist()]).fetchall()
    np.testing.assert_array_equal([g[0] for g in got], binner.transform(X)[:, 0])
