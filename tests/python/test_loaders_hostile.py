# Loaders take saved state from anywhere: a valid document, mutated in any way, either loads into
# an object that works (and equals the original when the mutation changed nothing), or is refused
# with ValueError or TypeError that names what is wrong. Never another exception, never a silent
# misreading, never an allocation the input cannot back.
import copy
import dataclasses
import io
import json
import math
import os
import tracemalloc
import zipfile

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from binforge_learn import FittedBinning, Scorecard, SupervisedBinner  # noqa: E402
from binforge_learn._aggregate import ColumnStatistics  # noqa: E402
from binforge_learn._binning import CategoricalBinning, NumericBinning  # noqa: E402
from binforge_learn._columns import factorize  # noqa: E402
from binforge_learn._stats import BinStats  # noqa: E402

# Each example loads a whole binner or scorecard; the long profile of conftest digs deeper.
EXAMPLES = 3000 if os.environ.get("HYPOTHESIS_PROFILE") == "long" else 150
REFUSED = (ValueError, TypeError)


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(11)
    n = 400
    X = pd.DataFrame({"x": rng.normal(size=n), "k": rng.choice(["a", "b", "c", None], size=n),
                      "z": rng.integers(0, 6, size=n).astype(float)})
    X.loc[::17, "x"] = np.nan
    X.loc[::23, "z"] = -999.0
    y = np.where(X["x"].fillna(0) + (X["k"] == "a") + 0.3 * X["z"] + rng.normal(size=n) > 1,
                 "bad", "good")
    kw = dict(max_column_pvalue=None, min_bin_size=20, special_values={"z": [-999]})
    binners = {
        "woe": SupervisedBinner(encode="woe", pos_label="good", **kw).fit(X, y),
        "target": SupervisedBinner(encode="target", **kw).fit(X, rng.integers(0, 3, n)),
        "real": SupervisedBinner(encode="target", **kw).fit(X, rng.normal(size=n) + X["z"]),
    }
    card = Scorecard(binner=SupervisedBinner(**kw), min_iv=None, max_correlation=None,
                     pos_label="good").fit(X, y)
    return X.iloc[:60].reset_index(drop=True), binners, card


# -- mutations of a JSON document ---------------------------------------------------------------

def _paths(doc):
    """Every path into the document, the root included."""
    stack = [((), doc)]
    while stack:
        at, node = stack.pop()
        yield at
        items = node.items() if isinstance(node, dict) else \
            enumerate(node) if isinstance(node, list) else ()
        stack.extend((at + (k,), v) for k, v in items)


def _deep(depth):
    out = 0
    for _ in range(depth):
        out = [out]
    return out


HOSTILE = [None, math.nan, math.inf, -math.inf, -1, 0, 1, 2, 10 ** 30, -10 ** 30, 1e308, 0.5,
           True, "x", "", [], {}, [None], [[]], {"missing": True}, {"float": "nan"},
           "<f8", "|O", "<U99999999", "binary", _deep(200)]


@st.composite
def _mutated(draw, doc):
    """A copy of ``doc`` with one or a few mutations, and whether it still equals ``doc``."""
    out = copy.deepcopy(doc)
    for _ in range(draw(st.integers(1, 3))):
        paths = list(_paths(out))
        path = draw(st.sampled_from(paths[1:] if len(paths) > 1 else paths))
        parent = out
        for p in path[:-1]:
            parent = parent[p]
        key = path[-1]
        node = parent[key]
        how = draw(st.sampled_from(["set", "set", "drop", "truncate", "duplicate", "shuffle",
                                    "deepen", "negate"]))
        if how == "set":
            parent[key] = copy.deepcopy(draw(st.sampled_from(HOSTILE)))
        elif how == "drop":
            del parent[key]
        elif how == "truncate" and isinstance(node, list) and node:
            del node[draw(st.integers(0, len(node) - 1)):]
        elif how == "duplicate" and isinstance(node, list) and node:
            node.insert(0, copy.deepcopy(node[draw(st.integers(0, len(node) - 1))]))
        elif how == "shuffle" and isinstance(node, list):
            node[:] = draw(st.permutations(node))
        elif how == "deepen":
            # Past the loaders' limit, within Python's (this test copies and compares them);
            # the table below takes a depth that would exhaust it.
            parent[key] = _deep(draw(st.sampled_from([3, 70, 300]))) if draw(st.booleans()) \
                else [node]
        elif how == "negate" and isinstance(node, (int, float)) and not isinstance(node, bool):
            parent[key] = -node - 1
    return out


def _load_or_refuse(load, doc):
    try:
        return load(doc)
    except REFUSED as e:
        # A short message, that does not spill a hostile document into the caller's logs.
        assert 0 < len(str(e)) < 500, str(e)[:600]
        return None


@pytest.mark.parametrize("kind", ["woe", "target", "real"])
def test_mutated_binners_load_and_transform_or_are_refused(fitted, kind):
    probe, binners, _ = fitted
    original = binners[kind]
    doc = json.loads(json.dumps(original.to_dict()))
    expected = original.transform(probe)

    @settings(max_examples=EXAMPLES)
    @given(_mutated(doc))
    def check(mutated):
        est = _load_or_refuse(SupervisedBinner.from_dict, mutated)
        if est is None:
            return
        try:
            out = est.transform(probe)
        except ValueError as e:  # a mutated encode or handle_unknown may refuse, as documented
            assert "encode=" in str(e) or "not seen in fit" in str(e), e
            return
        assert out.shape == (len(probe), len(est.get_feature_names_out()))
        assert np.isfinite(out).all()
        est.summary()
        if mutated == doc:
            np.testing.assert_array_equal(out, expected)

    check()


def test_mutated_scorecards_score_or_are_refused(fitted):
    probe, _, card = fitted
    doc = json.loads(json.dumps(card.to_dict()))
    expected = card.points(probe)

    @settings(max_examples=EXAMPLES)
    @given(_mutated(doc))
    def check(mutated):
        sc = _load_or_refuse(Scorecard.from_dict, mutated)
        if sc is None:
            return
        points = sc.points(probe)
        proba = sc.predict_proba(probe)
        assert points.shape == (len(probe),) and np.isfinite(points).all()
        assert proba.shape == (len(probe), 2) and np.isfinite(proba).all()
        # Every selected column is scored: the rows' points are the sums of their bins'.
        codes = copy.deepcopy(sc.binner_).set_params(encode="ordinal").transform(probe)
        want = sum(p[codes[:, j].astype(int)] for p, j in zip(sc.bin_points_, sc.selected_))
        np.testing.assert_allclose(points, want if sc.selected_.size else sc.base_points_)
        if mutated == doc:
            np.testing.assert_array_equal(points, expected)

    check()


# -- the faults found, one by one ---------------------------------------------------------------

def _edit(doc, path, value):
    doc = copy.deepcopy(doc)
    parent = doc
    for p in path[:-1]:
        parent = parent[p]
    if value is _DROP:
        del parent[path[-1]]
    else:
        parent[path[-1]] = value(parent[path[-1]]) if callable(value) else value
    return doc


_DROP = object()
_COL = ("binner", "binning", "columns")
# (which document, path, new value, the field the message names)
SCORECARD_CASES = [
    ("bin_points shorter than selected", ("bin_points",), lambda p: p[:1], "bin_points"),
    ("the last column as -1", ("selected",), [-1], "selected"),
    ("a column selected twice", ("selected",), lambda s: [s[0], s[0]], "selected"),
    ("a null point", ("bin_points", 0, 0), None, r"bin_points\[0\]\[0\]"),
    ("a point per bin too few", ("bin_points", 0), lambda p: p[:-1], r"bin_points\[0\]"),
    ("a coefficient too few", ("coef",), lambda c: c[1:], "coef"),
    ("a category listed twice", _COL + (1, "binning", "categories"),
     lambda c: [c[0], *c[1:], c[0]], "categories"),
    ("a huge intercept", ("intercept",), 10 ** 400, "intercept"),
    ("a missing field", ("ks",), _DROP, "ks"),
    ("a string for a count", _COL + (0, "stats", "count", "data", 0), "7", "count"),
    ("a huge count", _COL + (0, "stats", "count", "data", 0), 10 ** 30, "count"),
    ("a negative weight", _COL + (0, "stats", "weight", "data", 0), -1.0, "weight"),
    ("stats for other bins", _COL + (0, "binning", "thresholds"), lambda t: t[:-1], "bins"),
    ("a class beyond the classes", ("binner", "binning", "target", "event"), 2, "event"),
    ("a shape that disagrees", _COL + (0, "stats", "class_weight", "shape"),
     lambda s: [s[0], s[1] + 1, s[2]], "class_weight"),
    ("a dtype of no labels", ("binner", "binning", "target", "classes", 0, "dtype"),
     "<U99999999", "dtype"),
    ("a binning that is a list", _COL + (0, "binning"), [], "binning"),
    ("an unknown parameter", ("binner", "params", "unknown"), 1, "unknown"),
    ("columns that disagree with n_features_in_", ("binner", "n_features_in_"), 2,
     "feature_names_in_ has 3 entries; expected 2"),
    ("nesting past any saved form", ("binner", "params", "user_splits"), _deep(100_000),
     "nested"),
    ("a special value beyond float32", _COL + (2, "binning", "special_groups"), [[1e39]],
     "special_groups"),
    ("points that overflow their sums", _COL + (0, "stats", "class_weight", "data"),
     lambda d: [1e308] * len(d), "overflow"),
]


@pytest.mark.parametrize("case", SCORECARD_CASES, ids=[c[0] for c in SCORECARD_CASES])
def test_inconsistent_scorecards_are_refused_naming_the_field(fitted, case):
    _, path, value, field = case
    doc = json.loads(json.dumps(fitted[2].to_dict()))
    with pytest.raises(REFUSED, match=field):
        Scorecard.from_dict(_edit(doc, path, value))


def test_legacy_binner_with_stats_for_other_bins_is_refused():
    import pathlib
    data = pathlib.Path(__file__).resolve().parent / "data" / "binary_woe.json"
    doc = json.loads(data.read_text())
    assert SupervisedBinner.from_dict(doc).n_features_in_ == 3  # as saved, it loads
    doc["bin_stats"][0]["count"]["data"].pop()
    with pytest.raises(ValueError, match=r"bin_stats\[0\]\.count"):
        SupervisedBinner.from_dict(doc)
    doc = json.loads(data.read_text())
    doc["bin_stats"] = doc["bin_stats"][:2]
    with pytest.raises(ValueError, match="bin_stats has 2 entries; expected 3"):
        SupervisedBinner.from_dict(doc)


@pytest.mark.parametrize("load, doc, field", [
    (BinStats.from_dict, {"count": {"dtype": "<i8", "shape": [2], "data": [1]},
                          "weight": {"dtype": "<f8", "shape": [1], "data": [1.0]}}, "count.data"),
    (BinStats.from_dict, {"count": {"dtype": "<i8", "shape": [1], "data": [1]},
                          "weight": {"dtype": "<f8", "shape": [1], "data": [None]}}, "weight"),
    (BinStats.from_dict, {"count": {"dtype": "|O", "shape": [1], "data": [1]}}, "dtype"),
    (NumericBinning.from_dict, {"kind": "numeric", "thresholds": [2.0, 1.0]}, "increasing"),
    (NumericBinning.from_dict, {"kind": "numeric", "thresholds": [10 ** 400]}, "thresholds"),
    (CategoricalBinning.from_dict, {"kind": "categorical", "categories": [1, True],
                                    "bin_of": [0, 1], "n_groups": 2}, "twice"),
    (CategoricalBinning.from_dict, {"kind": "categorical", "categories": ["a"],
                                    "bin_of": [3], "n_groups": 2}, "bin_of"),
    (CategoricalBinning.from_dict, {"kind": "categorical", "categories": [{"float": "x"}],
                                    "bin_of": [0], "n_groups": 1}, "categories"),
    (FittedBinning.from_dict, {"format": "binforge_learn.FittedBinning/1"}, "columns"),
])
def test_part_loaders_refuse_naming_the_field(load, doc, field):
    with pytest.raises(REFUSED, match=field):
        load(doc)


# -- column statistics from bytes ---------------------------------------------------------------

@pytest.fixture(scope="module")
def statistics():
    rng = np.random.default_rng(5)
    n = 3000
    x = np.round(rng.normal(size=n), 2)
    x[::31] = np.nan
    cat = factorize(rng.choice(np.array(["a", "b", 3, None], dtype=object), n), "c")
    w = rng.integers(0, 3, n).astype(float)
    y, cls = rng.normal(size=n), rng.integers(0, 3, n)
    return {"numeric": ColumnStatistics.of_column(x, w, y_codes=[cls], n_classes=3),
            "categorical": ColumnStatistics.of_column(cat, w, y_codes=[cls], n_classes=3),
            "pairs": ColumnStatistics.of_column(np.round(x), w, y_values=[np.round(y)],
                                                pairs=True)}


def _arrays(s):
    with np.load(io.BytesIO(s.to_bytes()), allow_pickle=False) as z:
        return {k: z[k] for k in z.files}


def _npz(arrays):
    buf = io.BytesIO()
    np.savez_compressed(buf, **arrays)
    return buf.getvalue()


def _member_edits(s):
    a = _arrays(s)
    edits = {"NaN weight": ("weight", lambda v: np.r_[np.nan, v[1:]]),
             "negative rows": ("rows", lambda v: np.r_[-1, v[1:]]),
             "rows as float": ("rows", lambda v: v.astype(np.float64)),
             "weight as float32": ("weight", lambda v: v.astype(np.float32)),
             "a key too few for rows": ("rows", lambda v: v[:-1]),
             "mantissa_bits out of range": ("mantissa_bits", lambda v: np.asarray(99)),
             "unsorted keys": ("keys", lambda v: v[::-1].copy()),
             "an object array": ("rows", lambda v: v.astype(object))}
    if "class_weight" in a:
        edits["infinite class weight"] = ("class_weight", lambda v: np.where(v > 0, np.inf, v))
    if "pair_key" in a:
        edits["pairs of a key not there"] = ("pair_key", lambda v: v + 10 ** 6)
    return a, edits


@pytest.mark.parametrize("which", ["numeric", "categorical", "pairs"])
def test_statistics_with_bad_arrays_are_refused(statistics, which):
    arrays, edits = _member_edits(statistics[which])
    for what, (name, edit) in edits.items():
        bad = dict(arrays, **{name: edit(arrays[name])})
        if name == "keys" and arrays["categorical"]:  # the first category again, last
            keys = json.loads(arrays["keys"].tobytes())
            bad["keys"] = np.frombuffer(json.dumps(keys[:-1] + keys[:1]).encode(), np.uint8)
        try:
            data = _npz(bad)
        except ValueError:  # savez refuses to write the object array itself
            continue
        try:
            ColumnStatistics.from_bytes(data)
        except ValueError:
            continue
        pytest.fail(f"statistics with {what} loaded")


def _zip(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as zf:
        for name, data in members.items():
            zf.writestr(name, data)
    return buf.getvalue()


def _npy_header(shape, descr="<f8"):
    buf = io.BytesIO()
    np.lib.format.write_array_header_1_0(buf, {"descr": descr, "fortran_order": False,
                                               "shape": shape})
    return buf.getvalue()


def test_a_declared_size_the_bytes_cannot_back_is_refused_without_allocating():
    fmt = io.BytesIO()
    np.save(fmt, np.frombuffer(b"binforge_learn.ColumnStatistics/1", dtype=np.uint8))
    # 1 MB of bytes whose header claims 2e9 int64 (14.9 GiB)
    data = _zip({"format.npy": fmt.getvalue(),
                 "rows.npy": _npy_header((2_000_000_000,), "<i8") + bytes(1 << 20)})
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="do not hold"):
            ColumnStatistics.from_bytes(data)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 8 * len(data)


def test_broken_bytes_are_refused(statistics):
    data = statistics["numeric"].to_bytes()
    with pytest.raises(TypeError, match="bytes"):
        ColumnStatistics.from_bytes("not bytes")
    for broken in (b"", b"PK\x03\x04", data[: len(data) // 2], data[:-10], b"x" * 100):
        with pytest.raises(ValueError):
            ColumnStatistics.from_bytes(broken)


@settings(max_examples=EXAMPLES)
@given(which=st.sampled_from(["numeric", "categorical", "pairs"]), data=st.data())
def test_flipped_or_cut_bytes_load_consistently_or_are_refused(statistics, which, data):
    original = statistics[which]
    raw = bytearray(original.to_bytes())
    if data.draw(st.booleans()):
        raw = raw[:data.draw(st.integers(0, len(raw)))]
    for _ in range(data.draw(st.integers(1, 4))):
        if raw:
            raw[data.draw(st.integers(0, len(raw) - 1))] ^= 1 << data.draw(st.integers(0, 7))
    try:
        got = ColumnStatistics.from_bytes(bytes(raw))
    except ValueError as e:
        assert len(str(e)) < 500
        return
    # It loaded: the data survived (a checksum guards every member), so it is the original.
    merged = got.merge(original)
    assert merged.rows.sum() == 2 * original.rows.sum()
    assert np.array_equal(got.keys, original.keys, equal_nan=True) if not got.categorical else \
        got.keys.tolist() == original.keys.tolist()


def test_merging_other_mantissa_bits(statistics):
    cat = statistics["categorical"]
    with pytest.raises(ValueError, match="mantissa_bits"):
        dataclasses.replace(cat, mantissa_bits=10).merge(cat)
    with pytest.raises(TypeError, match="ColumnStatistics"):
        cat.merge(cat.to_bytes())
    # Numeric statistics re-bucket the finer side, as coarsening both first does.
    num = statistics["numeric"]
    got = num.coarsened(6).merge(num)
    want = num.coarsened(6).merge(num.coarsened(6))
    assert got.mantissa_bits == 6
    np.testing.assert_array_equal(got.keys, want.keys)
    np.testing.assert_array_equal(got.class_rows, want.class_rows)
    assert got.rows.sum() == 2 * num.rows.sum()


def test_merging_refuses_arrays_no_fit_makes(statistics):
    num = statistics["numeric"]
    for bad in (dataclasses.replace(num, weight=np.r_[np.nan, num.weight[1:]]),
                dataclasses.replace(num, rows=num.rows.astype(np.float64)),
                dataclasses.replace(num, rows=np.r_[-1, num.rows[1:]])):
        with pytest.raises(ValueError):
            num.merge(bad)
        with pytest.raises(ValueError):
            bad.merge(num)
