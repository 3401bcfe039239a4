# Trees from a column's statistics per distinct value against the public classes on the rows.
#
# Class targets with whole-number weights make every sum exact, so the two must agree bit for
# bit. Squared error sums w*y and w*y**2 per value; on values without ties or near-ties each
# value holds one row, and bins and predictions must agree. Where sums are added in another
# order than over the rows, two candidate splits that score within the last bits may swap.
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import Binforge
from binforge_learn import _native
from binforge_learn._aggregate import ColumnStatistics

FEATURE0 = np.zeros(1, dtype=np.uint64)


def class_column(seed, n, n_classes, ties):
    """float32 x with NaN and infinities, labels per output in y (n, outputs), whole weights."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    x = (np.round(x, 1) if ties else x).astype(np.float32)
    signal = x + rng.normal(size=n)
    x[rng.random(n) < 0.04] = np.nan
    x[rng.random(n) < 0.01] = -np.inf
    y = np.stack([np.digitize(signal + o * rng.normal(size=n), np.linspace(-1, 1, k - 1))
                  for o, k in enumerate(n_classes)], axis=1).astype(np.uint64)
    w = rng.integers(1, 5, n).astype(np.float32)
    return x, y, w


def tie_free_column(seed, n, outputs):
    """Distinct float32 x, far apart next to the smallest gap the split rule keeps together."""
    rng = np.random.default_rng(seed)
    x = (rng.permutation(n) * 0.37 - 50).astype(np.float32)
    y = (np.sin(x / 7)[:, None] * np.arange(1, outputs + 1) + rng.normal(size=(n, outputs)))
    return x, y.astype(np.float32), rng.integers(1, 5, n).astype(np.float32)


def statistics(x, w, y, n_classes, halves):
    """The column's statistics, from the whole column or merged from its two halves."""
    def of(rows):
        if n_classes is None:
            return ColumnStatistics.of_column(x[rows], w[rows],
                                              y_values=[y[rows, o] for o in range(y.shape[1])])
        return ColumnStatistics.of_column(x[rows], w[rows], n_classes=max(n_classes),
                                          y_codes=[y[rows, o].astype(np.int64)
                                                   for o in range(y.shape[1])])
    everything = np.arange(x.size)
    if not halves:
        return of(everything)
    return of(everything[::2]).merge(of(everything[1::2]))


def train_aggregated(s, n_classes, criterion, limits):
    finite = np.isfinite(s.keys)
    common = (s.keys[finite], s.rows[finite], n_classes, criterion, *limits)
    if n_classes is None:
        return _native.train_univariate_aggregated(
            *common, weight=s.weight[finite], sum_y=s.sum_y[:, finite], sum_y2=s.sum_y2[:, finite])
    return _native.train_univariate_aggregated(*common, weight=s.weight[finite],
                                               class_weight=s.class_weight[:, finite])


def train_public(x, y, w, n_classes, criterion, limits):
    if n_classes is None:
        d = Binforge.UnivariateRegressionDiscretizer(criterion)
        args = (x.reshape(-1, 1), FEATURE0, y)
    else:
        d = Binforge.UnivariateClassificationDiscretizer(criterion)
        args = (x.reshape(-1, 1), FEATURE0, y, n_classes)
    d.Train(*args, minLeafSize=limits[0], minGainSplit=limits[1], maxDepth=limits[2],
            maxLeafNodes=limits[3], sample_weight=w)
    return d


def midpoints(upper_of_left, lower_of_right):
    """Thresholds between bins as the split rule places them: midway in double."""
    lo, hi = np.float64(upper_of_left), np.float64(lower_of_right)
    m = 0.5 * hi + 0.5 * lo
    return np.where(np.isfinite(m) & (m != hi), m, lo)


def check_against_rows(x, y, w, n_classes, criterion, limits, halves=False):
    s = statistics(x, w, y, n_classes, halves)
    finite = np.isfinite(s.keys)
    keys = s.keys[finite]
    bins, weights, predictions = train_aggregated(s, n_classes, criterion, limits)
    d = train_public(x, y, w, n_classes, criterion, limits)
    row_bins = d.getInSampleDiscretizations()

    assert len(bins) == len(row_bins) and bins[-1].size == 0
    assert weights[:-1] == d.getLeafNodeWeights()[:-1]  # exact: Python floats
    assert weights[-1] == 0.0
    # Bins are runs of consecutive positions covering every value once.
    assert np.array_equal(np.concatenate(bins), np.arange(keys.size))
    # The rows each bin of values stands for are the public bin's rows.
    position_of_row = np.searchsorted(keys, x)
    x_finite = np.isfinite(x)
    for positions, rows in zip(bins[:-1], row_bins[:-1]):
        mine = np.flatnonzero(x_finite & np.isin(position_of_row, positions))
        assert np.array_equal(mine, np.sort(rows))
    # Thresholds from both sides' bins, and the public class routes every value where we put it.
    ours = midpoints(keys[[b[-1] for b in bins[:-2]]], keys[[b[0] for b in bins[1:-1]]])
    theirs = midpoints([x[r].max() for r in row_bins[:-2]], [x[r].min() for r in row_bins[1:-1]])
    assert np.array_equal(ours, theirs)
    bin_of_position = np.repeat(np.arange(len(bins) - 1), [b.size for b in bins[:-1]])
    assert np.array_equal(d.transform(keys.reshape(-1, 1)), bin_of_position)

    expected = d.getBinPredictions()
    assert predictions.dtype == expected.dtype and predictions.shape == expected.shape
    if n_classes is None:
        np.testing.assert_allclose(predictions, expected, rtol=1e-12, atol=0)
    else:
        assert np.array_equal(predictions, expected)
    return len(bins) - 1


CLASS_CASES = [  # criterion, n_classes, ties, limits (minLeaf, minGain, maxDepth, maxLeaves)
    ("gini", [2], True, (1, 1e-7, 0, 0)),
    ("entropy", [2], True, (60, 1e-7, 0, 0)),         # minLeafSize binds: counted in rows
    ("log_loss", [4], False, (5, 1e-3, 3, 0)),        # minGain and maxDepth
    ("gini", [3], True, (10, 0.0, 0, 6)),             # leaf budget, best first
    ("gini", [2, 3], True, (20, 1e-7, 4, 9)),         # two outputs
    ("entropy", [3, 2], False, (1, -1.0, 2, 0)),
]


@pytest.mark.parametrize("halves", [False, True], ids=["whole", "merged"])
@pytest.mark.parametrize("case", CLASS_CASES, ids=[f"{c[0]}-{len(c[1])}out-{c[3]}"
                                                   for c in CLASS_CASES])
def test_class_trees_from_statistics_are_those_of_the_rows(case, halves):
    criterion, n_classes, ties, limits = case
    x, y, w = class_column(7 + len(n_classes), 2500, n_classes, ties)
    y_arg = y[:, 0] if len(n_classes) == 1 else y
    leaves = check_against_rows(x, y_arg.reshape(x.size, -1), w, n_classes, criterion, limits,
                                halves)
    assert leaves > 1


def test_unit_weights_default_to_the_rows():
    x, y, _ = class_column(3, 1200, [2], True)
    s = statistics(x, np.ones(x.size, np.float32), y, [2], False)
    finite = np.isfinite(s.keys)
    got = _native.train_univariate_aggregated(s.keys[finite], s.rows[finite], 2, "gini", 30,
                                              1e-7, 0, 0, class_weight=s.class_weight[0, finite])
    d = train_public(x, y[:, 0], None, 2, "gini", (30, 1e-7, 0, 0))
    assert got[1][:-1] == d.getLeafNodeWeights()[:-1]
    assert np.array_equal(got[2], d.getBinPredictions())


@pytest.mark.parametrize("outputs, limits", [(1, (1, 1e-7, 0, 0)), (1, (40, 1e-4, 0, 12)),
                                             (2, (15, 1e-7, 5, 0))])
def test_squared_error_trees_from_statistics_are_those_of_the_rows(outputs, limits):
    x, y, w = tie_free_column(outputs, 1500, outputs)
    leaves = check_against_rows(x, y if outputs > 1 else y[:, :1], w, None, "squared_error",
                                limits)
    assert leaves > 3


def test_columns_on_threads_give_the_serial_results():
    columns = [class_column(seed, 3000, [3], True) for seed in range(8)]
    stats = [statistics(x, w, y, [3], False) for x, y, w in columns]
    args = [(s, [3], "entropy", (5, 1e-7, 0, 0)) for s in stats]
    serial = [train_aggregated(*a) for a in args]
    with ThreadPoolExecutor(4) as pool:
        threaded = list(pool.map(lambda a: train_aggregated(*a), args))
    for a, b in zip(serial, threaded):
        assert all(np.array_equal(p, q) for p, q in zip(a[0], b[0]))
        assert a[1] == b[1] and np.array_equal(a[2], b[2])


VALUES = np.array([0.5, 1.5, 2.5], np.float32)
ROWS = np.array([2, 1, 3])
CLASS_WEIGHT = np.array([[2.0, 0.0], [0.0, 1.0], [1.0, 2.0]])
SUMS = dict(sum_y=np.array([1.0, 2.0, 3.0]), sum_y2=np.array([1.0, 4.0, 9.0]))


@pytest.mark.parametrize("change, message", [
    (dict(criterion="absolute_error", n_classes=None, class_weight=None, **SUMS),
     r"absolute_error takes the targets of \(value, target\) pairs"),
    (dict(criterion="absolute_error", n_classes=None, class_weight=None,
          targets=np.zeros(2, np.float32)), "targets must be of shape"),
    (dict(criterion="absolute_error", n_classes=None, class_weight=None,
          values=np.array([0.5, 1.5, 1.0], np.float32), targets=np.zeros(3, np.float32)),
     "aggregated values must be ascending"),
    (dict(values=VALUES[::-1].copy()), "strictly ascending"),
    (dict(values=np.array([0.5, 1.5, 1.5], np.float32)), "strictly ascending"),
    (dict(values=np.array([0.5, 1.5, np.nan], np.float32)), "must be finite"),
    (dict(rows=np.array([2, 0, 3])), "rows must be at least 1"),
    (dict(rows=ROWS[:2]), "rows must hold one count per value"),
    (dict(weight=np.ones(2)), "weight must hold one weight per value"),
    (dict(n_classes=1), "class weight out of range"),
    (dict(n_classes=3), "class weights must hold every class"),
    (dict(class_weight=CLASS_WEIGHT[:2]), "class_weight must be of shape"),
    (dict(**SUMS), "class targets take class_weight"),
    (dict(n_classes=None), "real targets take sum_y and sum_y2"),
    (dict(n_classes=None, class_weight=None, criterion="squared_error", sum_y=SUMS["sum_y"],
          sum_y2=SUMS["sum_y2"][None, :2]), "sum_y2 must be of shape"),
    (dict(values=np.array([], np.float32), rows=ROWS[:0]), "at least one value"),
])
def test_statistics_that_stand_for_no_rows_are_refused(change, message):
    base = dict(values=VALUES, rows=ROWS, n_classes=2, criterion="gini", min_leaf_size=1,
                min_gain=1e-7, max_depth=0, max_leaf_nodes=0, class_weight=CLASS_WEIGHT)
    with pytest.raises(ValueError, match=message):
        _native.train_univariate_aggregated(**{**base, **change})
    # Unchanged, the same call trains: the refusal came from the change. Classes (2, 0),
    # (0, 1), (1, 2) per value: the first value apart, then the second from the third.
    bins, weights, predictions = _native.train_univariate_aggregated(**base)
    assert [b.tolist() for b in bins] == [[0], [1], [2], []]
    assert weights == [2.0, 1.0, 3.0, 0.0] and predictions.tolist() == [0, 1, 1]
