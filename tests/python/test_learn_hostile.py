# Hostile tables for SupervisedBinner: any DataFrame, target, weights and parameters either give
# consistent bins, encodings and tables, or are refused with one short ValueError or TypeError.
# The bins are checked against a router written here from the documented rules (intervals
# (edges[k], edges[k+1]], a last missing bin; category groups, a last unseen bin), so a disagreement
# between training, transform and the binning tables shows up as a wrong code or count.
import json
import math
import numbers

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from binforge_learn import MISSING, SupervisedBinner

NAN, INF = float("nan"), float("inf")
# Text of the native binding's own argument errors: a refusal must never pass it through.
BINDING_DUMP = ("incompatible function arguments", "Invoked with", "Supported signatures")
MAX_MESSAGE = 400


# ---------------------------------------------------------------- columns

FLOATS = [-3.0, -1.5, 0.0, -0.0, 0.25, 1.0, 2.5, 4.0, 1e-45, 3.4e38, 1e39, NAN, INF, -INF]
INTS = [-5, 0, 1, 2, 3, 7, 2**31, -2**62, 2**63 - 1]
WORDS = ["a", "b", "c", "", "nan", "None", "1", " a", "é", "Missing", "Totals"]
# Object cells a user may mix in one column: numbers of every kind, text, bools and missing values.
MIXED = [1, 2.5, -0.0, 0, 10**20, 10**400, np.int64(3), np.float32(1.5), INF, "a", "b", "1", True,
         False, None, NAN, pd.NA]
NUMBER_OBJECTS = [1, 2.5, -0.0, 10**20, 10**400, np.int64(3), np.float64(-1.0), None, NAN]

KINDS = ["float", "float32", "int", "int8", "bool", "object_str", "str", "string", "category",
         "mixed", "number_objects", "Int64", "Float64", "boolean", "constant", "all_nan", "all_inf",
         "one_category", "unique"]


def is_missing(v):
    return v is None or v is pd.NA or v is pd.NaT or (isinstance(v, (float, np.floating)) and v != v)


def cells(draw, pool, n, missing=()):
    return draw(st.lists(st.sampled_from(list(pool) + list(missing)), min_size=n, max_size=n))


@st.composite
def column(draw, n, kind):
    """A pandas Series of ``kind`` and the Python values it holds (missing cells as None or NaN)."""
    if kind in ("float", "float32"):
        vals = cells(draw, FLOATS, n)
        dtype = np.float64 if kind == "float" else np.float32
        with np.errstate(over="ignore"):
            arr = np.array(vals, dtype=dtype)
        return pd.Series(arr), [float(v) for v in arr]
    if kind in ("int", "int8"):
        vals = cells(draw, INTS if kind == "int" else [-128, -1, 0, 1, 127], n)
        return pd.Series(np.array(vals, dtype=np.int64 if kind == "int" else np.int8)), vals
    if kind == "bool":
        vals = cells(draw, [True, False], n)
        return pd.Series(np.array(vals, dtype=bool)), vals
    if kind in ("object_str", "str", "string"):
        vals = cells(draw, WORDS, n, [None])
        dtype = {"object_str": object, "str": "str", "string": "string"}[kind]
        return pd.Series(vals, dtype=dtype), vals
    if kind == "category":
        pool = draw(st.sampled_from([WORDS[:4], [3, 1, 2]]))
        vals = cells(draw, pool, n, [None])
        # Declared categories may include some that never occur.
        declared = sorted(set(pool) | set(v for v in vals if v is not None), key=str)
        return pd.Series(pd.Categorical(vals, categories=declared)), vals
    if kind == "mixed":
        vals = cells(draw, MIXED, n)
        return pd.Series(vals, dtype=object), vals
    if kind == "number_objects":
        vals = cells(draw, NUMBER_OBJECTS, n)
        return pd.Series(vals, dtype=object), vals
    if kind in ("Int64", "Float64", "boolean"):
        pool = {"Int64": [-2, 0, 1, 5], "Float64": [-1.5, 0.0, 2.25], "boolean": [True, False]}[kind]
        vals = cells(draw, pool, n, [None])
        return pd.Series(vals, dtype=kind), vals
    if kind == "constant":
        v = draw(st.sampled_from([0.0, 7.0, -1, "only", True]))
        dtype = object if isinstance(v, str) else None
        return pd.Series([v] * n, dtype=dtype), [v] * n
    if kind == "all_nan":
        if draw(st.booleans()):
            return pd.Series([NAN] * n, dtype=np.float64), [NAN] * n
        return pd.Series([None] * n, dtype=object), [None] * n
    if kind == "all_inf":
        vals = cells(draw, [INF, -INF], n)
        return pd.Series(vals, dtype=np.float64), vals
    if kind == "one_category":
        return pd.Series(pd.Categorical(["solo"] * n)), ["solo"] * n
    if kind == "unique":  # as many categories as rows
        vals = [f"k{i}" for i in range(n)]
        return pd.Series(vals, dtype=object), vals
    raise AssertionError(kind)


def default_categorical(kind, values):
    """Whether the dtype alone makes the column categorical (categorical_features=None)."""
    if kind in ("bool", "str", "string", "category", "boolean", "one_category", "unique"):
        return True
    if kind in ("object_str", "mixed", "constant", "all_nan", "number_objects"):
        return not all(v is None or isinstance(v, numbers.Real) and not isinstance(v, (bool, np.bool_))
                       for v in values)
    return False


NAME_STYLES = ["plain"] * 6 + ["duplicate", "int", "int", "mixed", "tuple", "odd", "odd"]


def column_names(style, f):
    if style == "plain":
        return [f"c{j}" for j in range(f)]
    if style == "duplicate":
        return ["a"] * f
    if style == "int":
        return list(range(10, 10 + f))
    if style == "mixed":
        return [j if j % 2 else f"c{j}" for j in range(f)]
    if style == "tuple":
        return [("t", j) for j in range(f)]
    return ["", " ", "x0", "Totals", "bin"][:f] + [f"c{j}" for j in range(5, f)]


# ---------------------------------------------------------------- targets and weights

TARGETS = ["binary", "binary", "binary", "bool", "words", "one_class", "multiclass", "multiclass",
           "continuous", "continuous", "integral_floats", "two_outputs", "two_outputs", "category",
           "nullable"]


@st.composite
def target(draw, n, hostile):
    """y in some container, and its values as a (n, outputs) object array (None if malformed)."""
    kind = draw(st.sampled_from(TARGETS * 3 + (["missing", "mixed_labels"] if hostile else [])))
    if kind == "binary":
        vals = cells(draw, [0, 1], n)
    elif kind == "bool":
        vals = cells(draw, [True, False], n)
    elif kind == "words":
        vals = cells(draw, ["no", "yes"], n)
    elif kind == "one_class":
        vals = [draw(st.sampled_from([1, "only", 2.0]))] * n
    elif kind == "multiclass":
        vals = cells(draw, draw(st.sampled_from([[0, 1, 2, 3], ["r", "g", "b"]])), n)
    elif kind == "continuous":
        vals = cells(draw, [-2.5, 0.0, 0.1, 1.0, 3.75, 1e6], n)
    elif kind == "integral_floats":
        vals = cells(draw, [0.0, 1.0, 2.0], n)
    elif kind == "two_outputs":
        a = cells(draw, [0, 1, 2], n)
        b = cells(draw, draw(st.sampled_from([[0, 1], [0, 1, 2, 3, 4], [-1.5, 0.5, 2.0]])), n)
        values = np.array([a, b], dtype=object).T.reshape(n, 2)
        y = np.array(values.tolist()) if n else np.zeros((0, 2))
        return (pd.DataFrame(y, columns=["p", "q"]) if draw(st.booleans()) else y), values
    elif kind == "category":
        vals = cells(draw, ["lo", "mid", "hi"], n)
        return pd.Series(pd.Categorical(vals)), np.array(vals, dtype=object).reshape(n, 1)
    elif kind == "nullable":
        dtype = draw(st.sampled_from(["Int64", "boolean", "string"]))
        pool = {"Int64": [0, 1, 2], "boolean": [True, False], "string": ["u", "v"]}[dtype]
        vals = cells(draw, pool, n)
        return pd.Series(vals, dtype=dtype), np.array(vals, dtype=object).reshape(n, 1)
    elif kind == "missing":  # a target with a hole must be refused
        dtype = draw(st.sampled_from([np.float64, object, "Int64", "string"]))
        pool = ["u", "v"] if dtype == "string" else [0, 1]
        vals = cells(draw, pool, n)
        if n:
            vals[draw(st.integers(0, n - 1))] = None
        return pd.Series(vals, dtype=dtype), None
    else:  # labels of types that cannot be ordered
        vals = cells(draw, [0, 1, "a"], n)
        return np.array(vals, dtype=object), np.array(vals, dtype=object).reshape(n, 1)
    container = draw(st.sampled_from(["array", "list", "series", "column"]))
    y = {"array": np.array(vals), "list": list(vals), "series": pd.Series(vals),
         "column": np.array(vals).reshape(n, 1)}[container]
    return y, np.array(vals, dtype=object).reshape(n, 1)


@st.composite
def weights(draw, n, hostile):
    """sample_weight (or None) and the float32 weights the binner should see (None if invalid)."""
    kind = draw(st.sampled_from(["none"] * 6 + ["dyadic"] * 3 + ["zeros"] * 3 + ["uniform"] * 3
                                + (["all_zero", "negative", "nan"] if hostile else [])))
    if kind == "none":
        return None, np.ones(n, dtype=np.float32)
    pool = {"dyadic": [0.5, 1.0, 2.0, 3.0], "zeros": [0.0, 1.0, 2.5], "all_zero": [0.0],
            "negative": [-1.0, 1.0], "nan": [NAN, 1.0]}.get(kind)
    if pool is None:
        w = np.array(draw(st.lists(st.floats(0, 100, width=32), min_size=n, max_size=n)))
    else:
        w = np.array(cells(draw, pool, n), dtype=np.float64)
    w32 = w.astype(np.float32)
    valid = bool(np.all(np.isfinite(w)) and np.all(w >= 0) and np.any(w32 > 0))
    container = draw(st.sampled_from(["array", "list", "series", "float32"]))
    given_w = {"array": w, "list": w.tolist(), "series": pd.Series(w), "float32": w32}[container]
    return given_w, (w32 if valid else None)


# ---------------------------------------------------------------- parameters

# Values the binner must accept (mostly), and per parameter some it must refuse.
PARAMS = dict(
    criterion=["auto"] * 8 + ["gini", "entropy", "log_loss", "squared_error", "absolute_error"],
    max_bins=[10, 10, None, 1, 2, 3],
    min_bin_size=[0.05, 0.05, 1, 1, 2, 5, 0.3, 0.999],
    min_gain=[1e-7, 1e-7, 0.0, 0.05],
    max_depth=[None, None, None, 1, 2],
    encode=["ordinal", "onehot", "woe", "target"],
    target_type=["auto"] * 6 + ["binary", "multiclass", "continuous"],
    handle_unknown=["bin", "bin", "error"],
    cv=[None, None, None, 2, 3],
    # A trend only merges interval bins, so every check below holds with it too.
    monotonic_trend=[None] * 5 + ["ascending", "descending", "auto", "peak", "valley"],
    # "ordered" is refused for targets it cannot order; the refusal is checked like any other.
    categorical_method=["auto"] * 4 + ["ordered", "one_vs_rest"],
    min_category_size=[1, 1, 1, 2, 3, 0.1, 0.5],
    # The guards only merge adjacent value bins, so every check below holds with them too.
    max_pvalue=[None, None, 0.05, 1e-3, 0.5, 1.0],
    min_bin_events=[None, None, 1, 3, 20],
    max_column_pvalue=[0.01, 0.01, None, 0.5, 1.0],
    # "first": the label of y's first row, made the event class (refused unless binary).
    pos_label=[None, None, None, "first"],
)
INVALID = dict(max_bins=[0, -1, 2.0, True], min_bin_size=[0, -3, 1.0, 0.0, 1.5, True, NAN],
               min_gain=[-1.0, NAN, INF], max_depth=[0, True], encode=["bins", None],
               target_type=["ordinal"], handle_unknown=["ignore"], criterion=["mse", None],
               cv=[1, "folds"], monotonic_trend=["up", 1],
               categorical_method=["target", None], min_category_size=[0, 1.0, True, -2],
               max_pvalue=[0, -0.1, 1.5, True, NAN, "0.05"], min_bin_events=[0, -1, 2.5, True],
               max_column_pvalue=[0, 1.5, True, NAN])


@st.composite
def parameters(draw, hostile):
    """Valid parameters; one hostile case in six has one parameter the binner must refuse."""
    params = {k: draw(st.sampled_from(v)) for k, v in PARAMS.items()}
    bad = None
    if hostile and draw(st.integers(0, 5)) == 3:
        bad = draw(st.sampled_from(sorted(INVALID)))
        params[bad] = draw(st.sampled_from(INVALID[bad]))
        if bad == "cv":  # cv is only read when it cross-fits
            params["encode"] = draw(st.sampled_from(["woe", "target"]))
    return params, bad


@st.composite
def categorical_features(draw, names):
    f = len(names)
    kind = draw(st.sampled_from(["none"] * 6 + ["all", "mask", "positions", "names", "bad"]))
    if kind == "none":
        return None
    if kind == "all":
        return "all"
    if kind == "mask":
        size = f if draw(st.integers(0, 5)) else f + 1
        return draw(st.lists(st.booleans(), min_size=size, max_size=size))
    if kind == "positions":
        return draw(st.lists(st.integers(-f - 1, f), max_size=3))
    if kind == "names":
        pool = [c for c in names if isinstance(c, str)] + ["nope"]
        return draw(st.lists(st.sampled_from(pool), max_size=2))
    return draw(st.sampled_from(["some", [1.5], [None]]))


# ---------------------------------------------------------------- the oracle

def refusal_ok(err):
    """A refusal is one short ValueError or TypeError, never the native binding's argument dump."""
    msg = str(err)
    assert isinstance(err, (ValueError, TypeError)), f"{type(err).__name__}: {msg[:500]}"
    assert len(msg) < MAX_MESSAGE, f"{len(msg)}-character message: {msg}"
    assert not any(s in msg for s in BINDING_DUMP), msg


def category_key(v):
    if is_missing(v):
        return MISSING
    return v.item() if isinstance(v, np.generic) else v


def as_float32(v):
    """The value as the float32 the native trees compare, or None when it is not a number."""
    if is_missing(v):
        return NAN
    if isinstance(v, str):
        return None
    try:
        f = float(v)
    except OverflowError:
        f = INF if v > 0 else -INF
    with np.errstate(over="ignore"):
        return float(np.float32(f))


def expected_codes(est, j, values):
    """Bin of every value by the documented rules, from the fitted edges or groups alone; None
    when a numeric column holds text."""
    nb = int(est.n_bins_[j])
    if not est.categorical_[j]:
        edges = est.bin_edges_[j]
        x = [as_float32(v) for v in values]
        if None in x:
            return None
        x = np.array(x, dtype=np.float64)
        codes = np.array([int(np.sum(edges[1:-1] < v)) for v in x], dtype=np.int64)
        codes[~np.isfinite(x)] = nb - 1
        return codes
    lookup = {}
    for g, members in enumerate(est.category_groups_[j]):
        for c in members:
            lookup[c] = g
    return np.array([lookup.get(category_key(v), nb - 1) for v in values], dtype=np.int64)


def check_bins(est, j, values, w32, params):
    """Edges are intervals, groups partition the positive-weight categories, limits hold."""
    m = params["min_bin_size"]
    rows = int(np.sum(w32 > 0))
    assert est.min_bin_size_ == (m if isinstance(m, int) else max(1, math.ceil(m * rows)))
    nb = int(est.n_bins_[j])
    value_bins = nb - 1
    assert value_bins >= 1
    if params["max_bins"] is not None:
        assert value_bins <= params["max_bins"]
    if est.categorical_[j]:
        groups = est.category_groups_[j]
        assert est.bin_edges_[j] is None and len(groups) == nb and groups[-1] == []
        listed = [c for g in groups for c in g]
        seen = {category_key(v) for v, w in zip(values, w32) if w > 0}
        assert len(set(listed)) == len(listed), "a category sits in two groups"
        assert set(listed) == seen, "groups must hold exactly the categories seen in training"
        assert all(groups[:-1]), "only the unseen bin may be empty"
        check_pool(est, j, values, w32, params)
    else:
        edges = est.bin_edges_[j]
        assert est.category_groups_[j] is None and edges.size == nb
        assert edges[0] == -INF and edges[-1] == INF
        assert np.all(np.isfinite(edges[1:-1])) and np.all(np.diff(edges) > 0), edges


def check_pool(est, j, values, w32, params):
    """The pooled categories are exactly those with fewer training rows than min_category_size
    (missing values aside), and share one group."""
    b = est.binnings_[j]
    m = params["min_category_size"]
    rows = int(np.sum(w32 > 0))
    size = m if isinstance(m, int) else max(1, math.ceil(m * rows))
    special = {v for g in b.special_groups for v in g}
    count = {}
    for v, w in zip(values, w32):
        if w > 0 and category_key(v) not in special:
            count[category_key(v)] = count.get(category_key(v), 0) + 1
    rare = {c for c, k in count.items() if k < size and c is not MISSING}
    assert {b.categories[i] for i in b.pooled} == rare
    assert len({int(b.bin_of[i]) for i in b.pooled}) <= 1


def check_order(est, j, values, y, w32):
    """Ordered groups are runs of the event rate or mean: no category of a group lies beyond
    one of the next group (the pool counts as one category)."""
    b = est.binnings_[j]
    if est.fitted_binning_.settings.categorical_method != "ordered" or b.n_groups < 2:
        return
    pooled = {b.categories[i] for i in b.pooled}
    index = {c: i for i, c in enumerate(b.categories)}
    if est.target_type_ == "continuous":
        hit = y[:, 0].astype(np.float64)
    else:  # the event class: pos_label, or the second sorted class
        event = est.classes_[est.fitted_binning_.target.event]
        hit = np.array([c == event for c in y[:, 0]], dtype=np.float64)
    sums = {}
    for v, h, w in zip(values, hit, w32.astype(np.float64)):
        c = category_key(v)
        if w > 0 and c in index:
            unit = "pool" if c in pooled else c
            a, s = sums.get(unit, (0.0, 0.0))
            sums[unit] = (a + w, s + w * h)
    lo = [math.inf] * b.n_groups
    hi = [-math.inf] * b.n_groups
    for unit, (a, s) in sums.items():
        g = int(b.bin_of[b.pooled[0] if unit == "pool" else index[unit]])
        lo[g], hi[g] = min(lo[g], s / a), max(hi[g], s / a)
    for g in range(b.n_groups - 1):
        assert hi[g] <= lo[g + 1] + 1e-9 * max(1.0, abs(lo[g + 1])), (g, hi, lo)


def class_columns(table, prefix, labels, event=1):
    """The table's class weight columns of one output, in class order: binary (the event
    class ``event`` of the two) or per class."""
    if prefix + "event" in table.columns:
        pair = [prefix + "non_event", prefix + "event"]
        return pair if event == 1 else pair[::-1]
    return [f"{prefix}weight_{c}" for c in labels]


def check_table(est, j, codes, y, w32):
    """Counts and weights of the table against the rows routed here; class weights or means too."""
    nb = int(est.n_bins_[j])
    table = est.binning_table(j)
    assert len(table) == nb + 1 and table["bin"].iloc[-1] == "Totals"
    body, totals = table.iloc[:-1], table.iloc[-1]
    pos = w32 > 0
    count = np.bincount(codes[pos], minlength=nb)
    weight = np.bincount(codes[pos], weights=w32[pos].astype(np.float64), minlength=nb)
    assert np.array_equal(body["count"].to_numpy(dtype=np.int64), count)
    assert int(totals["count"]) == count.sum() == pos.sum()
    if nb > 2:  # a split was made, so every value bin or group respects the smallest bin size
        assert count[:-1].min() >= est.min_bin_size_, (count, est.min_bin_size_)
    assert np.allclose(body["weight"].to_numpy(dtype=float), weight, rtol=1e-9, atol=0)
    assert math.isclose(float(totals["weight"]), float(w32.astype(np.float64).sum()), rel_tol=1e-9)
    multi = est.n_outputs_ > 1
    for o in range(est.n_outputs_):
        prefix = f"y{o}_" if multi else ""
        if est.target_type_ == "continuous":
            v = y[:, o].astype(np.float64)
            s1 = np.bincount(codes[pos], weights=(w32 * v)[pos], minlength=nb)
            filled = weight > 0
            got = body[prefix + "mean"].to_numpy(dtype=float)
            scale = np.abs(v).max() if v.size else 1.0
            assert np.allclose(got[filled], s1[filled] / weight[filled], rtol=1e-9, atol=1e-9 * scale)
            assert np.all(np.isnan(got[~filled]))
            continue
        labels = list(est.classes_ if not multi else est.classes_[o])
        index = {c: k for k, c in enumerate(labels)}
        k_of = np.array([index[c] for c in y[:, o]], dtype=np.int64)
        expected = np.bincount(codes[pos] * len(labels) + k_of[pos], weights=w32[pos].astype(float),
                               minlength=nb * len(labels)).reshape(nb, len(labels))
        columns = class_columns(table, prefix, [str(c) for c in labels],
                                est.fitted_binning_.target.event)
        got = body[columns].to_numpy(dtype=float)
        assert np.allclose(got[:, :len(labels)], expected, rtol=1e-9, atol=0), (columns, got, expected)
        assert np.allclose(got.sum(axis=1), weight, rtol=1e-9, atol=0)
    return table


def expected_encoding(est, tables, codes_per_column):
    """What transform writes per the documented encodings, read off the binning tables."""
    parts = []
    for j, codes in enumerate(codes_per_column):
        nb = int(est.n_bins_[j])
        if est.encode == "ordinal":
            parts.append(codes[:, None].astype(float))
            continue
        if est.encode == "onehot":
            parts.append(np.eye(nb)[codes])
            continue
        table = tables[j]
        body, totals = table.iloc[:-1], table.iloc[-1]
        if est.encode == "woe":
            parts.append(body["woe"].to_numpy(dtype=float)[codes][:, None])
            continue
        filled = body["weight"].to_numpy(dtype=float) > 0
        multi = est.n_outputs_ > 1
        for o in range(est.n_outputs_):
            prefix = f"y{o}_" if multi else ""
            if est.target_type_ == "continuous":
                names = [prefix + "mean"]
            else:
                labels = [str(c) for c in (est.classes_ if not multi else est.classes_[o])]
                names = [prefix + "event_rate"] if prefix + "event_rate" in table.columns \
                    else [f"{prefix}share_{c}" for c in labels]
            for name in names:
                per_bin = np.where(filled, body[name].to_numpy(dtype=float), float(totals[name]))
                parts.append(per_bin[codes][:, None])
    n = codes_per_column[0].size if codes_per_column else 0
    return np.hstack(parts) if parts else np.zeros((n, 0))


def check_outputs(est, out, X, n):
    names = est.get_feature_names_out()
    assert out.shape == (n, len(names)), (out.shape, len(names))
    assert out.dtype == np.float64 and np.all(np.isfinite(out))
    if est.encode == "target" and est.target_type_ != "continuous":  # class shares, cross-fitted too
        assert np.all((out >= 0) & (out <= 1))
    assert len(est.summary()) == est.n_features_in_
    s = est.strengths_
    assert np.all(np.isfinite(s)) and np.all(s >= 0), s
    if est.target_type_ == "continuous":
        assert np.all(s <= 1 + 1e-9), s


def run_case(X, columns, y, y_values, w, w32, params, bad_param, probe):
    """Fit on X; check everything against the oracle; transform a second frame ``probe``."""
    n = len(X)
    if params.get("pos_label") == "first":
        first = np.asarray(y, dtype=object)
        params = dict(params, pos_label=first[0] if first.ndim == 1 and first.size else None)
    est = SupervisedBinner(random_state=0, **params)
    try:
        out = est.fit_transform(X, y, sample_weight=w)
    except Exception as err:  # noqa: BLE001 - the oracle decides which errors are allowed
        refusal_ok(err)
        return "refused"
    assert bad_param is None, f"accepted {bad_param}={params[bad_param]!r}"
    assert y_values is not None, "a target with a missing value was accepted"
    assert w32 is not None, "invalid sample weights were accepted"
    assert n >= 1
    if params["categorical_features"] is None:
        assert est.categorical_.tolist() == [default_categorical(k, v) for k, v in columns]
    check_outputs(est, out, X, n)

    codes, tables = [], []
    for j, (_, values) in enumerate(columns):
        check_bins(est, j, values, w32, params)
        c = expected_codes(est, j, values)
        assert c is not None, f"column {j} was binned as numbers, but holds text"
        codes.append(c)
        tables.append(check_table(est, j, c, y_values, w32))
        if est.categorical_[j]:
            check_order(est, j, values, y_values, w32)
    if params["handle_unknown"] == "error" and any(
            est.categorical_[j] and np.any(c == est.n_bins_[j] - 1) for j, c in enumerate(codes)):
        # Categories met only in rows of weight 0 were never trained on: unseen, so refused.
        with pytest.raises(ValueError, match="not seen in fit"):
            est.transform(X)
    else:
        again = est.transform(X)
        if not (params["cv"] is not None and params["encode"] in ("woe", "target")):
            np.testing.assert_array_equal(out, again)  # no cross-fitting: the same encoding
        np.testing.assert_allclose(again, expected_encoding(est, tables, codes), rtol=1e-12, atol=1e-12)
        # The JSON form transforms like the fitted binner.
        restored = SupervisedBinner.from_dict(json.loads(json.dumps(est.to_dict())))
        np.testing.assert_array_equal(restored.transform(X), again)

    # New rows: unseen categories go to the last bin (or are refused); other columns are refused.
    Xp, probe_columns = probe
    fitted_names = list(getattr(est, "feature_names_in_", []))
    other_columns = len(probe_columns) != est.n_features_in_ or \
        bool(fitted_names) and list(Xp.columns) != fitted_names
    try:
        got = est.transform(Xp)
    except Exception as err:  # noqa: BLE001
        refusal_ok(err)
        return "probe refused"
    assert not other_columns, "columns other than the fitted ones were accepted"
    assert len(Xp) >= 1
    new = [expected_codes(est, j, values) for j, (_, values) in enumerate(probe_columns)]
    assert all(c is not None for c in new), "text in a numeric column was accepted"
    unseen = any(est.categorical_[j] and np.any(c == est.n_bins_[j] - 1) for j, c in enumerate(new))
    assert not (unseen and params["handle_unknown"] == "error"), "an unseen category was accepted"
    np.testing.assert_allclose(got, expected_encoding(est, tables, new), rtol=1e-12, atol=1e-12)
    return "fitted"


# ---------------------------------------------------------------- strategies of whole cases

INDEXES = ["range", "range", "range", "reversed", "repeated", "text"]


@st.composite
def frame(draw, n, kinds, names):
    columns = [draw(column(n, k)) for k in kinds]
    # Rows are positions: an index that is not 0..n-1 must change nothing.
    index = {"range": pd.RangeIndex(n), "reversed": pd.RangeIndex(n)[::-1],
             "repeated": pd.Index([7] * n), "text": pd.Index([f"r{i}" for i in range(n)])}
    # Object columns go in as object Series, which older pandas does not try to re-infer
    # (re-inference overflows on ints beyond float range); the index is set afterwards.
    X = pd.DataFrame({j: pd.Series(s.to_numpy(), dtype=object) if s.dtype == object
                      else s.to_numpy() if isinstance(s.dtype, np.dtype) else s.array
                      for j, (s, _) in enumerate(columns)}, index=pd.RangeIndex(n))
    X.index = index[draw(st.sampled_from(INDEXES))]
    X.columns = pd.Index(names, dtype=object, tupleize_cols=False) \
        if any(isinstance(c, tuple) for c in names) else pd.Index(names)
    return X, [(k, v) for k, (_, v) in zip(kinds, columns)]


@st.composite
def cases(draw, n_rows, kinds, hostile=True):
    """A frame, target, weights and parameters; hostile=False keeps to well-formed calls."""
    n = draw(n_rows)
    kinds = draw(kinds)
    names = column_names(draw(st.sampled_from(NAME_STYLES)) if hostile else "plain", len(kinds))
    X, columns = draw(frame(n, kinds, names))
    y, y_values = draw(target(n, hostile))
    w, w32 = draw(weights(n, hostile))
    params, bad = draw(parameters(hostile))
    params["categorical_features"] = draw(categorical_features(names)) if hostile else None
    # New rows for transform: the same columns, now and then reordered, short of one, or empty.
    layout = draw(st.sampled_from(["same"] * 8 + (["permuted", "dropped", "empty"] if hostile else [])))
    order = list(range(len(kinds)))
    if layout == "permuted":
        order = draw(st.permutations(order))
    elif layout == "dropped":
        order = order[:-1]
    Xp, probe_columns = draw(frame(0 if layout == "empty" else draw(st.integers(1, 8)),
                                   [kinds[j] for j in order], [names[j] for j in order]))
    return X, columns, y, y_values, w, w32, params, bad, (Xp, probe_columns)


# Zero, one and a few rows now and then; mostly enough rows for trees to split.
# (Hypothesis favours the ends of a range, so the rare branches sit in the middle.)
SMALL_ROWS = st.integers(0, 11).flatmap(
    lambda k: st.just(0) if k == 5 else st.integers(1, 3) if k in (3, 4, 6) else st.integers(4, 40))
ANY_KINDS = st.integers(0, 11).flatmap(
    lambda k: st.just([]) if k == 5 else st.lists(st.sampled_from(KINDS), min_size=1, max_size=4))


# scikit-learn warns of a frame without column names (here: one without columns) before it
# refuses the column count; the refusal is what is checked.
NO_NAMES = "ignore:X does not have valid feature names:UserWarning"


@pytest.mark.filterwarnings(NO_NAMES)
@pytest.mark.filterwarnings("ignore::binforge_learn.Float32Warning")  # huge values are drawn
# Text labels drawn without pos_label take the default event, which says so.
@pytest.mark.filterwarnings("ignore::binforge_learn.EventClassWarning")
@given(case=cases(SMALL_ROWS, ANY_KINDS))
def test_hostile_frames_bin_consistently_or_are_refused(case):
    run_case(*case)


# Thousands of categories in one column (one per row); a couple of thousand rows keep it quick.
MANY_KINDS = st.lists(st.sampled_from(["float", "category", "Int64"]), max_size=1).map(
    lambda k: ["unique"] + k)


@settings(max_examples=25)
@pytest.mark.filterwarnings("ignore::binforge_learn.Float32Warning")  # huge values are drawn
@pytest.mark.filterwarnings("ignore::binforge_learn.EventClassWarning")  # as above
@given(case=cases(st.integers(1000, 2500), MANY_KINDS, hostile=False))
def test_thousands_of_categories(case):
    run_case(*case)


# ---------------------------------------------------------------- pinned from the fuzz

DEFAULTS = dict({k: v[0] for k, v in PARAMS.items()}, categorical_features=None)


def pinned(columns, y, probe=None, **params):
    """A hand-made case for run_case; ``columns`` maps a name to (kind, values, dtype)."""
    def build(cols, n):
        X = pd.DataFrame({name: pd.Series(v, dtype=d) for name, (_, v, d) in cols.items()},
                         index=pd.RangeIndex(n))
        return X, [(kind, list(v)) for kind, v, _ in cols.values()]

    n = len(y)
    X, logical = build(columns, n)
    if probe is None:
        probe = build(columns, n)
    else:
        probe = build(probe, len(next(iter(probe.values()))[1]))
    y_values = np.array(y, dtype=object).reshape(n, -1)
    return X, logical, np.asarray(y), y_values, None, np.ones(n, np.float32), \
        dict(DEFAULTS, **params), None, probe


@pytest.mark.parametrize("case, outcome", [
    # A frame with rows but no columns: refused, as scikit-learn refuses 0 features.
    (pinned({}, [0, 1, 0]), "refused"),
    # Column names mixing int and str: refused, but in a few words.
    (pinned({0: ("float", [1.0, 2.0], None), "b": ("float", [3.0, 4.0], None)}, [0, 1]),
     "refused"),
    # An int beyond float's range, among text (a category) and among numbers (missing).
    (pinned({"c": ("mixed", [10**400, "a"], object)}, [0, 1]), "fitted"),
    (pinned({"c": ("number_objects", [10**400, 1], object)}, [0, 1]), "fitted"),
    # Outputs with different class counts: as many target columns as names.
    (pinned({"a": ("float", [1.0, 2.0, 3.0, 4.0], None)}, [[0, 0], [1, 1], [2, 2], [0, 3]],
            encode="target", min_bin_size=1), "fitted"),
    # A long unseen category refused by handle_unknown="error": the message stays short.
    (pinned({"c": ("object_str", ["a", "b"], object)}, [0, 1],
            probe={"c": ("object_str", ["x" * 1000], object)}, handle_unknown="error"),
     "probe refused"),
], ids=["no_columns", "mixed_names", "huge_int_text", "huge_int_number",
        "outputs_of_3_and_4_classes", "long_unseen_category"])
def test_pinned_hostile_cases(case, outcome):
    assert run_case(*case) == outcome


# ---------------------------------------------------------------- the guards against noise

stats = pytest.importorskip("scipy.stats")
GUARD_VALUES = [-2.0, -1.0, -0.5, 0.0, 0.25, 1.0, 1.5, 3.0, NAN]


def pair_pvalue(a, b, kind, y, w):
    """p-value of two bins' rows, by scipy.stats: chi-square on the table of row count times
    weighted class share, or Welch's t on weighted means and (row-count) unbiased variances."""
    if kind == "continuous":
        def moments(r):
            m = np.average(y[r], weights=w[r])
            return m, np.average((y[r] - m) ** 2, weights=w[r]), r.size
        (ma, va, na), (mb, vb, nb) = moments(a), moments(b)
        if na == 1 and nb == 1:
            return 1.0
        if va <= 1e-12 * max(1.0, ma * ma) and vb <= 1e-12 * max(1.0, mb * mb):
            return 1.0 if ma == mb else 0.0
        if na == 1 or nb == 1:  # no spread of its own: Student's t with the other's variance
            return stats.ttest_ind_from_stats(ma, math.sqrt((va * na + vb * nb) / (na + nb - 2)),
                                              na, mb, math.sqrt((va * na + vb * nb) /
                                                                (na + nb - 2)), nb).pvalue
        return stats.ttest_ind_from_stats(ma, math.sqrt(va * na / (na - 1)), na, mb,
                                          math.sqrt(vb * nb / (nb - 1)), nb,
                                          equal_var=False).pvalue
    k = int(y.max()) + 1
    table = np.array([r.size * np.bincount(y[r], weights=w[r], minlength=k) / w[r].sum()
                      for r in (a, b)])
    table = table[:, table.sum(axis=0) > 0]
    return 1.0 if table.shape[1] < 2 else stats.chi2_contingency(table, correction=False).pvalue


@st.composite
def guarded_case(draw):
    n = draw(st.integers(4, 80))
    x = np.array(cells(draw, GUARD_VALUES, n))
    kind = draw(st.sampled_from(["binary", "multiclass", "continuous"]))
    pool = {"binary": [0, 1], "multiclass": [0, 1, 2], "continuous": [-1.0, 0.0, 0.5, 2.0]}[kind]
    y = np.array(cells(draw, pool, n))
    if kind == "continuous" and draw(st.booleans()):
        y = y + np.arange(n) * 1e-3  # distinct values as well as ties
    w, w32 = draw(weights(n, False))
    params = dict(max_bins=draw(st.sampled_from([None, 4, 10])),
                  min_bin_size=draw(st.sampled_from([1, 2, 5])),
                  max_pvalue=draw(st.sampled_from([None, 0.5, 0.05, 1e-3])),
                  min_bin_events=draw(st.sampled_from([None, 1, 2, 5])),
                  target_type=kind)
    return x, y, kind, w, w32, params


@settings(max_examples=150)
@given(case=guarded_case())
def test_guarded_bins_are_unions_of_tree_bins_that_differ(case):
    x, y, kind, w, w32, params = case
    X = x.reshape(-1, 1)
    params = dict(params, method="tree")  # the guards merge the tree's own bins
    try:
        est = SupervisedBinner(**params).fit(X, y, sample_weight=w)
    except ValueError as err:  # y of one class among the rows of positive weight
        refusal_ok(err)
        return
    raw = SupervisedBinner(**dict(params, max_pvalue=None, min_bin_events=None,
                                  max_column_pvalue=None)).fit(
        X, y, sample_weight=w)
    edges = est.bin_edges_[0]
    assert set(edges[1:-1]) <= set(raw.bin_edges_[0][1:-1])
    codes = expected_codes(est, 0, x.tolist())
    np.testing.assert_array_equal(est.transform(X)[:, 0], codes)
    keep = (w32 > 0) & np.isfinite(x)
    # Class index per row (rows of weight 0 take no part, whatever their label).
    y_fit = y if kind == "continuous" else np.searchsorted(est.classes_, y)
    rows = [np.flatnonzero(keep & (codes == b)) for b in range(edges.size - 1)]
    if params["min_bin_events"] is not None and kind == "binary" and len(rows) > 1:
        for r in rows:
            events = int(np.sum(y_fit[r] == 1))
            assert min(events, r.size - events) >= params["min_bin_events"], (events, r.size)
    if params["max_pvalue"] is not None:
        for a, b in zip(rows, rows[1:]):
            p = pair_pvalue(a, b, kind, y_fit if kind != "continuous" else y.astype(float),
                            w32.astype(np.float64))
            assert p <= params["max_pvalue"] * (1 + 1e-9), (p, a.size, b.size)
