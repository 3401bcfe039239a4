# The companion's private module against the public classes, bit for bit, alone and on threads,
# and the companion's use of it: threads, the router and its pure-Python fallback, warnings.
import json
import sys
import threading
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import Binforge
from binforge_learn import SupervisedBinner, _binning, _columns, _native
from binforge_learn._binning import NumericBinning
from binforge_learn._columns import Float32Warning
from binforge_learn._significance import BinSummary

FEATURE0 = np.zeros(1, dtype=np.uint64)


def column(seed, n, kind):
    """A float32 column with NaN, infinities and ties, and a target of ``kind``."""
    rng = np.random.default_rng(seed)
    x = np.round(rng.normal(size=n), 2).astype(np.float32)
    x[rng.random(n) < 0.05] = np.nan
    x[rng.random(n) < 0.01] = np.inf
    signal = np.nan_to_num(x, posinf=3) + rng.normal(size=n)
    if kind == "binary":
        y = (signal > 0).astype(np.uint64)
    elif kind == "multiclass":
        y = np.digitize(signal, [-1, 0, 1]).astype(np.uint64)
    elif kind == "two_outputs":
        y = np.stack([(signal > 0), (signal > 1)], axis=1).astype(np.uint64)
    else:
        y = (signal + rng.normal(size=n)).astype(np.float32)
    return x, y


def public_outputs(cls, criterion, x, y, n_classes, limits, weight):
    d = cls(criterion)
    args = (x.reshape(-1, 1), FEATURE0, y) + (() if n_classes is None else (n_classes,))
    d.Train(*args, minLeafSize=limits[0], minGainSplit=limits[1], maxDepth=limits[2],
            maxLeafNodes=limits[3], sample_weight=weight)
    return d.getInSampleDiscretizations(), d.getLeafNodeWeights(), d.getBinPredictions()


def private_outputs(criterion, x, y, n_classes, limits, weight):
    return _native.train_univariate(x, y, n_classes, criterion, *limits, weight)


def assert_same(got, expected):
    samples, weights, predictions = got
    assert len(samples) == len(expected[0])
    for a, b in zip(samples, expected[0]):
        assert a.dtype == b.dtype and np.array_equal(a, b)
    assert weights == expected[1]  # Python floats, compared exactly
    assert predictions.dtype == expected[2].dtype and predictions.shape == expected[2].shape
    assert np.array_equal(predictions, expected[2])


CASES = [  # kind, criterion, limits (minLeafSize, minGainSplit, maxDepth, maxLeafNodes), weighted
    ("binary", "gini", (1, 1e-7, 0, 0), False),
    ("binary", "entropy", (20, 1e-7, 0, 12), True),
    ("multiclass", "log_loss", (5, 1e-3, 4, 0), True),
    ("two_outputs", "gini", (10, 1e-7, 0, 8), False),
    ("regression", "squared_error", (1, 1e-7, 0, 16), True),
    ("regression", "absolute_error", (30, 1e-7, 3, 0), False),
]


def case_inputs(case, seed, n=3000):
    kind, criterion, limits, weighted = case
    x, y = column(seed, n, kind)
    weight = np.random.default_rng(seed + 1).uniform(0.1, 3, n).astype(np.float32) \
        if weighted else None
    classification = kind != "regression"
    n_classes = None if not classification else ([2, 2] if kind == "two_outputs" else
                                                 (4 if kind == "multiclass" else 2))
    cls = Binforge.UnivariateClassificationDiscretizer if classification \
        else Binforge.UnivariateRegressionDiscretizer
    return cls, criterion, x, y, n_classes, limits, weight


@pytest.mark.parametrize("case", CASES, ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_training_matches_the_public_class(case):
    cls, criterion, x, y, n_classes, limits, weight = case_inputs(case, seed=3)
    assert_same(private_outputs(criterion, x, y, n_classes, limits, weight),
                public_outputs(cls, criterion, x, y, n_classes, limits, weight))
    # A strided column and a float64 target are converted as the public class converts them.
    wide = np.repeat(x[:, None], 2, axis=1)[:, 1]
    assert_same(private_outputs(criterion, wide, y.astype(np.float64), n_classes, limits, weight),
                public_outputs(cls, criterion, x, y, n_classes, limits, weight))
    # The target and weights copied once, for many columns.
    shared = _native.SharedTarget(y, n_classes is not None, weight)
    want = public_outputs(cls, criterion, x, y, n_classes, limits, weight)
    assert_same(_native.train_univariate(x, shared, n_classes, criterion, *limits), want)
    # A column the caller owns is read without the GIL, to the same bits: in place, strided
    # or unaligned (then copied first).
    unaligned = np.zeros(x.size * 4 + 1, np.uint8)[1:].view(np.float32)
    unaligned[:] = x
    for owned in (x.copy(), wide, unaligned):
        assert_same(_native.train_univariate(owned, shared, n_classes, criterion, *limits,
                                             owned=True), want)


def test_training_refuses_what_the_public_class_refuses():
    x, y = column(0, 50, "binary")
    with pytest.raises(ValueError, match="criterion must be"):
        _native.train_univariate(x, y, 2, "squared_error", 1, 1e-7, 0, 0)
    with pytest.raises(ValueError, match="y length must match"):
        _native.train_univariate(x, y[:-1], 2, "gini", 1, 1e-7, 0, 0)
    with pytest.raises(ValueError, match="sample_weights length"):
        _native.train_univariate(x, y, 2, "gini", 1, 1e-7, 0, 0, np.ones(3, np.float32))
    with pytest.raises(ValueError, match="x must be a 1D"):
        _native.train_univariate(x.reshape(-1, 1), y, 2, "gini", 1, 1e-7, 0, 0)
    shared = _native.SharedTarget(y, True)
    with pytest.raises(ValueError, match="carries its own weights"):
        _native.train_univariate(x, shared, 2, "gini", 1, 1e-7, 0, 0, np.ones(50, np.float32))
    with pytest.raises(ValueError, match="holds class labels: give n_classes"):
        _native.train_univariate(x, shared, None, "squared_error", 1, 1e-7, 0, 0)
    with pytest.raises(ValueError, match="y length must match"):
        _native.train_univariate(x[:-1], shared, 2, "gini", 1, 1e-7, 0, 0)
    # Labels compacted once for many columns are still checked against each call's counts.
    y3 = y.copy()
    y3[7] = 2
    for target in (y3, _native.SharedTarget(y3, True)):
        with pytest.raises(ValueError, match="class label out of range for numClasses"):
            _native.train_univariate(x, target, 2, "gini", 1, 1e-7, 0, 0)


@pytest.mark.parametrize("top, n_classes", [(70000, 70001), (1, 70000), (1, 2)],
                         ids=["labels-past-16-bits", "counts-past-16-bits", "compact"])
def test_shared_labels_train_as_the_public_class_whatever_their_width(top, n_classes):
    x, y = column(11, 400, "binary")
    y[::50] = top
    want = public_outputs(Binforge.UnivariateClassificationDiscretizer, "entropy", x, y,
                          n_classes, (3, 1e-7, 0, 0), None)
    shared = _native.SharedTarget(y, True)
    assert_same(_native.train_univariate(x, shared, n_classes, "entropy", 3, 1e-7, 0, 0), want)


@pytest.mark.parametrize("kind, n_classes", [("binary", 2), ("multiclass", 4),
                                              ("two_outputs", [2, 2]), ("binary", 70000),
                                              ("two_outputs", [2, 70000])])
@pytest.mark.parametrize("weighted", [False, True])
def test_class_weights_of_every_bin_are_those_of_its_rows(kind, n_classes, weighted):
    # NaN and infinities fill the missing-value bin (last), whose class weights are summed
    # apart from the tree's; a count past 16 bits takes the path that widens the labels again.
    x, y = column(21, 3000, kind)
    weight = np.random.default_rng(5).uniform(0.1, 3, x.size).astype(np.float32) \
        if weighted else None
    shared = _native.SharedTarget(y, True, weight)
    rows, _, _, got = _native.train_univariate(x, shared, n_classes, "gini", 5, 1e-7, 0, 12,
                                               with_class_weights=True)
    labels = y.reshape(x.size, -1)
    w = np.ones(x.size) if weight is None else weight.astype(np.float64)
    assert got.shape[:2] == (len(rows), labels.shape[1]) and rows[-1].size > 0
    for b, r in enumerate(rows):
        for o in range(labels.shape[1]):
            want = np.bincount(labels[r, o].astype(np.int64), w[r], minlength=got.shape[2])
            np.testing.assert_allclose(got[b, o], want[:got.shape[2]], rtol=1e-12, atol=0)
            assert not want[got.shape[2]:].any()


@pytest.mark.parametrize("layout", ["row-major-table", "reversed", "unaligned"])
def test_columns_read_in_place_or_copied_train_alike(layout):
    x, y = column(12, 5001, "binary")
    if layout == "row-major-table":
        table = np.random.default_rng(0).normal(size=(x.size, 5)).astype(np.float32)
        table[:, 3] = x
        given = table[:, 3]
    elif layout == "reversed":
        given = x[::-1].copy()[::-1]  # x, read through a negative stride
        assert given.strides[0] < 0
    else:
        given = np.zeros(x.size * 4 + 1, np.uint8)[1:].view(np.float32)
        given[:] = x
        assert not given.flags.aligned
    want = public_outputs(Binforge.UnivariateClassificationDiscretizer, "gini", x, y, 2,
                          (4, 1e-7, 0, 0), None)
    assert_same(_native.train_univariate(given, _native.SharedTarget(y, True), 2, "gini", 4,
                                         1e-7, 0, 0), want)


def counted_during(call):
    """How far a thread counting in Python advances while ``call()`` runs: only if the call
    lets go of the GIL, since with a long switch interval the interpreter takes the GIL from
    no one by force."""
    counted = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counted[0] += 1

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.2)
    spinner = threading.Thread(target=count)
    try:
        spinner.start()
        before = counted[0]
        call()
        return counted[0] - before
    finally:
        stop.set()
        spinner.join()
        sys.setswitchinterval(interval)


@pytest.mark.parametrize("kind, n_classes, criterion", [
    ("regression", None, "squared_error"), ("binary", 2, "gini")])
def test_training_lets_other_threads_run_once_the_column_is_read(kind, n_classes, criterion):
    x, y = column(13, 2_000_000, kind)
    shared = _native.SharedTarget(y, n_classes is not None)
    assert counted_during(
        lambda: _native.train_univariate(x, shared, n_classes, criterion, 1, 1e-7, 0, 32)) > 1000


def test_column_passes_over_owned_values_let_other_threads_run():
    x, y = column(14, 4_000_000, "binary")
    upper = np.array([-1.0, 0.0, 1.0], np.float32)
    ranks = np.arange(0, 3_000_000, 1000, dtype=np.uint64)

    codes = [y.astype(np.uint8)]
    assert counted_during(lambda: _native.finite_order_statistics(x, ranks, owned=True)) > 1000
    assert counted_during(lambda: _native.count_classes(x, upper, codes, 2, owned=True)) > 1000


def test_many_columns_on_threads_match_the_public_class():
    # 8 threads train, route and encode 48 columns at once; every result must be the one the
    # public class gives for that column alone.
    jobs = [(CASES[k % len(CASES)], 100 + k) for k in range(48)]
    expected = {}
    for case, seed in jobs:
        cls, criterion, x, y, n_classes, limits, weight = case_inputs(case, seed, n=2000)
        expected[seed] = public_outputs(cls, criterion, x, y, n_classes, limits, weight)

    def run(job):
        case, seed = job
        _, criterion, x, y, n_classes, limits, weight = case_inputs(case, seed, n=2000)
        got = private_outputs(criterion, x, y, n_classes, limits, weight)
        bounds = np.sort(x[np.isfinite(x)][:7])
        codes = _native.route(x, bounds, bounds.size + 1)
        encoded = np.empty((x.size, 1))
        none = np.empty(0, np.float32)
        _native.encode_numeric(x[:, None], encoded, columns=[0], starts=[0], upper=[bounds],
                               missing_bins=[bounds.size + 1], special_values=[none],
                               special_bins=[none.astype(np.int64)],
                               tables=[np.arange(bounds.size + 2.0)[:, None]])
        return seed, got, x, bounds, codes, encoded[:, 0]

    # And 16 columns against one shared target, read by every thread at once.
    x0, y0 = column(7, 2000, "binary")
    weight0 = np.random.default_rng(8).uniform(0.1, 3, 2000).astype(np.float32)
    shared = _native.SharedTarget(y0, True, weight0)
    columns = [np.random.default_rng(s).permutation(x0) for s in range(16)]
    want = [public_outputs(Binforge.UnivariateClassificationDiscretizer, "gini", c, y0, 2,
                           (5, 1e-7, 0, 0), weight0) for c in columns]
    with ThreadPoolExecutor(max_workers=8) as pool:  # half read with the GIL, half without
        got_shared = list(pool.map(
            lambda k: _native.train_univariate(columns[k], shared, 2, "gini", 5, 1e-7, 0, 0,
                                               owned=k % 2 == 1), range(len(columns))))
    for g, w in zip(got_shared, want):
        assert_same(g, w)

    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(run, jobs))
    for seed, got, x, bounds, codes, encoded in results:
        assert_same(got, expected[seed])
        with np.errstate(invalid="ignore"):
            oracle = (bounds[None, :] < x[:, None]).sum(axis=1)
        oracle[~np.isfinite(x)] = bounds.size + 1
        assert np.array_equal(codes, oracle) and np.array_equal(encoded, oracle)


def float32_neighbours(t):
    """Float32 values at and around every float64 threshold, and the awkward ones."""
    with np.errstate(over="ignore"):
        f = t.astype(np.float32)
        near = [f, np.nextafter(f, np.float32(np.inf)), np.nextafter(f, np.float32(-np.inf))]
    odd = np.array([0.0, -0.0, np.nan, np.inf, -np.inf, 3.4028235e38, -3.4028235e38, 1e-45],
                   dtype=np.float32)
    return np.concatenate(near + [odd])


@pytest.mark.parametrize("thresholds", [
    [],
    [0.0],
    [-1.5, 0.1, 2.5],                                   # float32 values (user edges)
    [0.1 + 1e-12, 0.30000000000000004, 7.000000476837158],  # between float32 values
    [-1e300, -3.5e38, 3.4028235677973366e38, 1e300],   # beyond float32's range
    np.unique(np.random.default_rng(4).normal(0, 2, 150)).tolist(),  # searched, not counted
], ids=["none", "zero", "float32", "between", "beyond-range", "many"])
def test_native_routing_equals_the_python_router(thresholds, monkeypatch):
    t = np.array(thresholds, dtype=np.float64)
    rng = np.random.default_rng(5)
    values = np.concatenate([float32_neighbours(t), rng.normal(0, 3, 500).astype(np.float32)])
    specials = [[np.float32(1.25)], [float(values[-1]), -2.0]]
    for groups in ([], specials):
        b = NumericBinning(t, groups)
        native = b.route(values)
        monkeypatch.setattr(_binning, "_native", None)
        python = b.route(values)
        monkeypatch.undo()
        # Brute force: the count of thresholds below each value, seen as float64.
        x = values.astype(np.float64)
        oracle = (t[None, :] < x[:, None]).sum(axis=1)
        for g, group in enumerate(b.special_groups):
            oracle[np.isin(x, group)] = b.special_bin(g)
        oracle[~np.isfinite(x)] = b.missing_bin
        assert native.dtype == python.dtype == np.int64
        assert np.array_equal(native, oracle) and np.array_equal(python, oracle)


def encoding_case(rng, n, layout):
    """A float32 table of three columns laid out as ``layout``, binnings of awkward edges and
    specials, and per-column tables of 1 or 3 values per bin (NaN among them)."""
    edges = [np.array([-1e300, -0.5, 0.1 + 1e-12, 3.4028235677973366e38]),
             np.unique(rng.normal(0, 2, 40)), np.array([])]
    binnings = [NumericBinning(edges[0], [[1.25], [-2.0, 7.0]]), NumericBinning(edges[1]),
                NumericBinning(edges[2], [[0.0]])]
    X = rng.normal(0, 3, (n, 3)).astype(np.float32)
    for j, b in enumerate(binnings):
        awkward = np.concatenate([float32_neighbours(b.thresholds),
                                  [v for g in b.special_groups for v in g]]).astype(np.float32)
        X[rng.integers(0, n, n // 10), j] = rng.choice(awkward, n // 10)
    X = {"C": X, "F": np.asfortranarray(X), "strided": np.repeat(X, 2, axis=0)[::2]}[layout]
    tables = [rng.normal(size=(b.n_bins, w)) for b, w in zip(binnings, (1, 3, 1))]
    tables[0][-1] = np.nan
    return X, binnings, tables


@pytest.mark.parametrize("layout", ["C", "F", "strided"])
@pytest.mark.parametrize("order", ["F", "C"])
def test_native_encoding_equals_numpy_routing_and_lookup(layout, order, monkeypatch):
    # More rows than one chunk of the native loop (2^20 values over the three columns), and
    # not a multiple of it.
    rng = np.random.default_rng(11)
    X, binnings, tables = encoding_case(rng, 400_003, layout)
    out = np.full((X.shape[0], 7), -7.0, order=order)
    plans = [(2, binnings[2], tables[2], 0), (0, binnings[0], tables[0], 2),
             (1, binnings[1], tables[1], 3)]
    _binning.encode_numeric(X, out, plans)
    monkeypatch.setattr(_binning, "_native", None)
    expected = np.full_like(out, -7.0)
    for j, b, table, start in plans:
        expected[:, start:start + table.shape[1]] = table[b.route(X[:, j])]
    assert np.array_equal(out.view(np.uint64), expected.view(np.uint64))  # NaN bits too


@pytest.mark.parametrize("n_edges", [30, 400])
def test_ordinal_codes_of_a_large_output_equal_numpy_routing(n_edges, monkeypatch):
    # More rows than many chunks of the native loop, an odd row count (the middle column starts
    # off a 16-byte boundary), and edge counts on either side of the routing's linear search.
    rng = np.random.default_rng(n_edges)
    n = 1_400_001
    X = rng.normal(0, 2, (n, 3)).astype(np.float32)
    X[rng.random(X.shape) < 0.01] = np.nan
    X[rng.random(X.shape) < 0.001] = np.inf
    binnings = [NumericBinning(np.unique(rng.normal(0, 2, n_edges))) for _ in range(3)]
    plans = [(j, b, np.arange(b.n_bins, dtype=np.float64)[:, None], j)
             for j, b in enumerate(binnings)]
    out = np.full((n, 3), -7.0, order="F")
    _binning.encode_numeric(X, out, plans)
    monkeypatch.setattr(_binning, "_native", None)
    for j, b, table, start in plans:
        assert np.array_equal(out[:, start], table[b.route(X[:, j])][:, 0])


@pytest.mark.parametrize("layout", ["C", "F", "rows-reversed", "every-other-column"])
@pytest.mark.parametrize("first, stop", [(0, 2), (1, 6), (0, 7), (3, 3), (2, 7)])
@pytest.mark.parametrize("n", [4099, 4103, 4111])
def test_columns_as_rows_copies_the_columns_bit_for_bit(layout, first, stop, n):
    # Four adjacent columns are read sixteen rows at a time (with AVX-512), eight (AVX2), then
    # four, the rest one value at a time: past 4096 rows, 4099 leaves three rows for the last
    # step, 4103 four and three, 4111 eight, four and three.
    rng = np.random.default_rng(first * 10 + stop)
    X = rng.normal(size=(n, 14)).astype(np.float32)
    X[rng.random(X.shape) < 0.05] = np.nan
    X.view(np.uint32)[0, :] = 0x7FC00001 + np.arange(14, dtype=np.uint32)  # NaN payloads
    given = {"C": X[:, :7], "F": np.asfortranarray(X[:, :7]), "rows-reversed": X[::-1, :7],
             "every-other-column": X[:, ::2]}[layout]
    got = _native.columns_as_rows(given, first, stop)
    assert got.flags.c_contiguous and got.shape == (stop - first, X.shape[0])
    assert np.array_equal(got.view(np.uint32), given[:, first:stop].T.view(np.uint32))


@pytest.mark.parametrize("n", [4099, 4111, 70001])
def test_columns_as_rows_of_a_table_of_four_columns(n):
    # Rows of four float32 columns lie 16 bytes apart: four whole rows are read at once.
    rng = np.random.default_rng(n)
    X = rng.normal(size=(n, 4)).astype(np.float32)
    X.view(np.uint32)[:5, :] = 0x7FC00001 + np.arange(20, dtype=np.uint32).reshape(5, 4)
    got = _native.columns_as_rows(X, 0, 4)
    assert np.array_equal(got.view(np.uint32), X.T.view(np.uint32))


def test_columns_as_rows_refuses_a_range_outside_x():
    X = np.zeros((5, 3), np.float32)
    for first, stop in [(-1, 2), (2, 1), (0, 4)]:
        with pytest.raises(ValueError, match="first and stop must give a range"):
            _native.columns_as_rows(X, first, stop)
    with pytest.raises(TypeError):
        _native.columns_as_rows(X.astype(np.float64), 0, 2)


def _encoding_table(kind, n_bins, rng):
    if kind == "random":
        return rng.normal(size=(n_bins, 1))
    table = np.arange(n_bins, dtype=np.float64)[:, None]  # ordinal codes: written without reads
    if kind == "ordinal, -0.0 first":  # equal to the codes, but not bit for bit
        table[0] = -0.0
    elif kind == "ordinal, last row off":
        table[-1] += 0.5
    return table


@pytest.mark.parametrize("table_kind", ["random", "ordinal", "ordinal, -0.0 first",
                                        "ordinal, last row off"])
@pytest.mark.parametrize("columns", [[0, 1, 2, 3, 4, 6], [1, 2, 3, 4], [3, 2, 1, 0], [5, 6, 0]])
def test_native_encoding_of_side_by_side_columns(columns, table_kind, monkeypatch):
    # Four adjacent columns of a row-major table are read together; others one at a time.
    rng = np.random.default_rng(len(columns))
    n = 70_001  # not a multiple of four rows, nor of a chunk
    X = rng.normal(0, 2, (n, 7)).astype(np.float32)
    X[rng.random((n, 7)) < 0.05] = np.nan
    binnings = [NumericBinning(np.unique(rng.normal(0, 2, 1 + j))) for j in range(7)]
    plans = [(j, binnings[j], _encoding_table(table_kind, binnings[j].n_bins, rng), k)
             for k, j in enumerate(columns)]
    out = np.empty((n, len(columns)), order="F")
    _binning.encode_numeric(X, out, plans)
    monkeypatch.setattr(_binning, "_native", None)
    expected = np.column_stack([table[b.route(X[:, j]), 0] for j, b, table, _ in plans])
    assert np.array_equal(out.view(np.uint64), expected.view(np.uint64))  # signed zeros too


@pytest.mark.parametrize("n_outputs, n_classes, dtype", [(1, 2, np.uint8), (2, 3, np.int64),
                                                        (1, 300, np.uint16)])
@pytest.mark.parametrize("strided", [False, True])
@pytest.mark.parametrize("owned", [False, True])
def test_native_class_counts_summarise_bins_as_the_labels_do(n_outputs, n_classes, dtype,
                                                             strided, owned):
    rng = np.random.default_rng(n_classes)
    values = np.round(rng.normal(size=20_000), 1).astype(np.float32)
    b = NumericBinning(np.quantile(values, [0.1, 0.35, 0.5, 0.9]) + 1e-9)
    y = [rng.integers(0, n_classes, values.size).astype(dtype) for _ in range(n_outputs)]
    if strided:  # read in place, whatever the strides
        values = np.repeat(values, 3)[::3]
        y = [np.repeat(c, 2)[::2] for c in y]
    counts = _native.count_classes(values, b._upper32(), y, n_classes, owned=owned)
    assert counts.shape == (n_outputs, b.n_bins, n_classes)  # the last bin: non-finite values
    assert not counts[:, -1].any()
    got = BinSummary.of_counts(counts[:, :-1], event=1)
    expected = BinSummary.of_labels(None, b.route(values), b.n_value_bins, None, y_codes=y,
                                    n_classes=n_classes, event=1)
    for field in ("rows", "weight", "class_weight", "event_rows", "other_rows"):
        a, e = getattr(got, field), getattr(expected, field)
        assert a.dtype == e.dtype and np.array_equal(a, e), field
    with pytest.raises(ValueError, match="lie in"):
        _native.count_classes(values, b._upper32(), y, n_classes - 1, owned=owned)


@pytest.mark.parametrize("seed", range(4))
def test_column_test_bins_read_in_place_equal_those_of_a_sorted_copy(seed, monkeypatch):
    # (Seeds 2 and 3 read the column as the fit's own copy, without the GIL.)
    # The quantile bins of the column test and their class counts, from order statistics and
    # counts read off the strided column, against NumPy's sort and the Python router.
    from binforge_learn._pipeline import TrainTarget, column_test_edges
    from binforge_learn._source_rows import RowValues
    rng = np.random.default_rng(seed)
    n = 30_000
    table = np.empty((n, 3), dtype=np.float32)
    table[:, 1] = rng.normal(size=n) if seed % 2 else rng.integers(-2, 3, n)  # ties, zeros
    odd = rng.random(n)
    table[odd < 0.05, 1] = np.nan
    table[(odd > 0.05) & (odd < 0.06), 1] = np.inf
    table[(odd > 0.06) & (odd < 0.07), 1] = -np.inf
    table[(odd > 0.07) & (odd < 0.08), 1] = -0.0
    x = table[:, 1]
    y = rng.integers(0, 3, n)
    target = TrainTarget(y.astype(np.uint64), [3], None, None, [y.astype(np.uint8)], None)
    def summary(owned=False):
        return RowValues(x, target, target, owned=owned).column_test_summary(column_test_edges)
    got = summary(owned=seed >= 2)
    monkeypatch.setattr(_binning, "_native", None)
    expected = summary()
    for field in ("rows", "weight", "class_weight", "event_rows", "other_rows"):
        a, e = getattr(got, field), getattr(expected, field)
        assert a.dtype == e.dtype and np.array_equal(a, e), field
    assert got.rows.sum() == np.isfinite(x).sum()


@pytest.mark.parametrize("values, ranks, message", [
    (np.array([np.nan, 1.0, np.inf], np.float32), [1], "past the finite values"),
    (np.ones((2, 2), np.float32), [0], "1D"),
])
def test_order_statistics_refuse_what_they_cannot_answer(values, ranks, message):
    with pytest.raises(ValueError, match=message):
        _native.finite_order_statistics(values, np.array(ranks, np.uint64))


ENCODE_ARGS = dict(columns=[1], starts=[1], upper=[np.array([0.0, 1.0, 2.0], np.float32)],
                   missing_bins=[4], special_values=[np.array([5.0], np.float32)],
                   special_bins=[np.array([3])], tables=[np.zeros((5, 1))])


@pytest.mark.parametrize("change, message", [
    (dict(tables=[np.zeros((4, 1))]), "a row for every bin"),
    (dict(missing_bins=[5]), "a row for every bin"),
    (dict(special_bins=[np.array([-1])]), "a row for every bin"),
    (dict(starts=[2]), "inside out"),
    (dict(columns=[3]), "columns of x"),
    (dict(upper=[np.array([2.0, 1.0, 0.5], np.float32)]), "sorted"),
    (dict(starts=[0, 1]), "differ in length"),
])
def test_native_encoding_refuses_reads_and_writes_out_of_bounds(change, message):
    x, out = np.zeros((10, 2), np.float32), np.zeros((10, 2))
    with pytest.raises(ValueError, match=message):
        _native.encode_numeric(x, out, **{**ENCODE_ARGS, **change})
    _native.encode_numeric(x, out, **ENCODE_ARGS)  # the call it was made from is accepted


def test_native_encoding_takes_float32_and_a_writeable_out():
    x = np.zeros((10, 2), np.float32)
    with pytest.raises(TypeError):  # a float64 x is the caller's to convert, with its warnings
        _native.encode_numeric(x.astype(np.float64), np.zeros((10, 2)), **ENCODE_ARGS)
    with pytest.raises(ValueError, match="writeable"):
        _native.encode_numeric(x, np.broadcast_to(0.0, (10, 2)), **ENCODE_ARGS)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("encode", ["woe", "target", "ordinal", "onehot"])
def test_transform_without_the_native_code_gives_the_same_output(encode, dtype, monkeypatch):
    # A binner restored from JSON where the private module is missing routes by NumPy. A
    # float32 table is routed and encoded from its own memory, others column by column.
    rng = np.random.default_rng(9)
    X = rng.normal(size=(4000, 4))
    X[rng.random(X.shape) < 0.05] = np.nan
    X[::97, 1] = -999.0
    X[:, 3] = rng.integers(0, 6, 4000)
    signal = X[:, 0] + rng.normal(size=4000)
    y = (signal > 0).astype(int) if encode == "woe" else np.digitize(signal, [-1, 1])
    est = SupervisedBinner(encode=encode, special_values={1: [-999.0]}, categorical_features=[3],
                           user_splits={2: [-0.5, 0.25, 1.0]},
                           monotonic_trend="auto" if encode == "woe" else None).fit(X, y)
    restored = SupervisedBinner.from_dict(json.loads(json.dumps(est.to_dict())))
    Xt = rng.normal(size=(3000, 4)) * 2
    Xt[::13, :3] = np.inf
    Xt[::29, 1] = -999.0
    Xt[:, 3] = rng.integers(0, 8, 3000)  # 6 and 7 unseen
    Xt = Xt.astype(dtype)
    native = restored.transform(Xt)
    monkeypatch.setattr(_binning, "_native", None)
    fallback = restored.transform(Xt)
    assert native.flags.f_contiguous and fallback.flags.f_contiguous
    assert np.array_equal(native.view(np.uint64), fallback.view(np.uint64))
    assert np.array_equal(native.view(np.uint64), est.transform(Xt).view(np.uint64))


def _wide_table(n=2000, n_cols=20, seed=5):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, n_cols)).astype(np.float32)
    y = (X @ rng.normal(size=n_cols) + rng.normal(size=n) > 0).astype(int)
    return X, y


def test_columns_fit_on_parallel_threads_of_a_joblib_threading_context(monkeypatch):
    # The context's thread count holds with n_jobs=None; two jobs must be running at once to
    # pass the barrier (run one after the other, the first would wait for the second forever).
    import joblib
    from binforge_learn import _parallel as _estimator  # where the column jobs run
    X, y = _wide_table()
    expected = SupervisedBinner(n_jobs=1).fit(X, y)
    barrier = threading.Barrier(2, timeout=30)
    names = []
    real = _estimator._fit_chunk

    def meeting(*args):
        names.append(threading.current_thread().name)
        if len(names) <= 2:
            barrier.wait()
        return real(*args)

    monkeypatch.setattr(_estimator, "_fit_chunk", meeting)
    with joblib.parallel_config(backend="threading", n_jobs=3):
        got = SupervisedBinner().fit(X, y)
    assert len(names) == 10 and len(set(names)) >= 2  # 20 columns, two per job
    assert threading.current_thread().name not in names
    assert [c.binning.thresholds.tolist() for c in got.fitted_binning_.columns] == \
        [c.binning.thresholds.tolist() for c in expected.fitted_binning_.columns]


def test_an_error_on_a_fit_thread_reaches_the_caller_and_drops_the_jobs_not_started(monkeypatch):
    from binforge_learn import _parallel as _estimator  # where the column jobs run
    X, y = _wide_table()
    started = []
    lock = threading.Lock()

    def failing(*args):
        with lock:
            started.append(len(started))
            first = len(started) == 1
        if first:
            raise RuntimeError("column job failed")
        threading.Event().wait(0.2)  # the others take long enough to be dropped unstarted
        return _estimator.__dict__["_real_fit_chunk"](*args)

    monkeypatch.setattr(_estimator, "_real_fit_chunk", _estimator._fit_chunk, raising=False)
    monkeypatch.setattr(_estimator, "_fit_chunk", failing)
    with pytest.raises(RuntimeError, match="column job failed"):
        SupervisedBinner(n_jobs=2).fit(X, y)
    assert len(started) < 10


def test_warnings_from_threaded_columns_reach_the_caller_once(monkeypatch):
    # Three of eight columns lose values as float32; fitted on threads, each warns once, and
    # every warning is issued from the calling thread.
    rng = np.random.default_rng(2)
    X = rng.normal(size=(3000, 8))
    lossy = [1, 4, 6]
    X[:, lossy] = rng.integers(2 ** 25, 2 ** 26, size=(3000, 3))
    y = (X[:, 0] > 0).astype(int)
    threads = []
    real_warn = warnings.warn

    def recording_warn(*args, **kwargs):
        threads.append(threading.get_ident())
        return real_warn(*args, **kwargs)

    monkeypatch.setattr(_columns.warnings, "warn", recording_warn)
    with pytest.warns(Float32Warning) as record:
        SupervisedBinner(n_jobs=4).fit(X, y)
    messages = sorted(str(w.message) for w in record if w.category is Float32Warning)
    assert len(messages) == len(lossy)
    assert [m.split("'")[1] for m in messages] == [f"x{j}" for j in lossy]
    assert threads and set(threads) == {threading.get_ident()}
