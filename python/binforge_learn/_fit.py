"""Growing the bins of one column with the native discretizers; the unit of parallel work."""
from __future__ import annotations

import threading
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np

from . import _binning
from . import _columns as cols
from ._binning import MISSING, CategoricalBinning, NumericBinning, _category_sort_key
from ._stats import BinStats

@dataclass(frozen=True)
class GrowthLimits:
    """The native growth limits and the companion's own rules, already resolved for the rows
    being fitted (0 means no limit; None turns a guard off)."""

    criterion: str
    min_leaf_size: int
    min_gain: float
    max_depth: int
    max_leaf_nodes: int
    categorical_method: str = "one_vs_rest"  # "ordered" or "one_vs_rest"
    min_category_size: int = 1               # rows; smaller categories pool into one
    max_pvalue: float | None = None
    min_bin_events: int | None = None
    max_column_pvalue: float | None = None


@dataclass
class TrainTarget:
    """The training rows' target, already restricted to rows of positive weight.

    ``native`` is what ``Train`` takes: uint64 class indices or float32 values, 1-D for a single
    output. ``weight`` is None when every weight is 1 (the native default, and cheaper).
    """

    native: np.ndarray
    n_classes: list[int] | None
    stats_weight: np.ndarray | None   # float64 per row, or None for unit weights
    weight: np.ndarray | None         # float32 per row, or None for unit weights
    y_codes: list[np.ndarray] | None  # per output, int64 class index per row (classification)
    y_values: list[np.ndarray] | None  # per output, float64 value per row (regression)
    event: int = 1                     # the event class of a binary target
    # The private module's copy of ``native`` and ``weight``, made once for every numeric
    # column's tree (see ``shared_target``); never pickled, since another process makes its own.
    shared: Any = field(default=None, repr=False, compare=False)

    @property
    def is_classification(self) -> bool:
        return self.n_classes is not None

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        state["shared"] = None
        return state

    def shared_target(self) -> Any:
        """The target and weights as the private module holds them, copied on first use:
        threads training columns at once read that one copy."""
        if self.shared is None:
            with _SHARED_LOCK:
                if self.shared is None:
                    from . import _native
                    self.shared = _native.SharedTarget(self.native, self.is_classification,
                                                       self.weight)
        return self.shared


_SHARED_LOCK = threading.Lock()


def _univariate_bins(limits: GrowthLimits, x: np.ndarray, target: TrainTarget,
                     counts: bool = True, owned: bool = False
                     ) -> tuple[list[np.ndarray], np.ndarray | None]:
    """The univariate tree's rows of every bin (the missing-value bin last) over the float32
    column ``x``, as the public class's ``getInSampleDiscretizations`` gives them; and for
    class targets of unit weights (unless ``counts`` is False), every bin's class counts,
    which the tree summed already.

    The private module reads the column with the GIL held and trains with it released, from
    the sort's own records and its own copy of the target, so columns fitted on threads run
    in parallel. An ``owned`` column (a copy no other code can reach) is read without the
    GIL too.
    """
    from . import _native
    counted = counts and target.is_classification and target.weight is None
    out = _native.train_univariate(
        x, target.shared_target(), target.n_classes, limits.criterion, limits.min_leaf_size,
        limits.min_gain, limits.max_depth, limits.max_leaf_nodes, with_class_weights=counted,
        owned=owned)
    return out[0], out[3] if counted else None


def _train(discretizer_class: Any, limits: GrowthLimits, X: np.ndarray, features: np.ndarray,
           target: TrainTarget) -> Any:
    d = discretizer_class(limits.criterion)
    args: tuple[Any, ...] = (X, features, target.native)
    if target.n_classes is not None:
        args += (target.n_classes,)
    d.Train(*args, minLeafSize=limits.min_leaf_size, minGainSplit=limits.min_gain,
            maxDepth=limits.max_depth, maxLeafNodes=limits.max_leaf_nodes,
            sample_weight=target.weight)
    return d


def _stats(groups: list[np.ndarray], target: TrainTarget) -> BinStats:
    if target.n_classes is not None:
        return BinStats.compute(groups, target.stats_weight, y_codes=target.y_codes,
                                n_classes=max(target.n_classes))
    return BinStats.compute(groups, target.stats_weight, y_values=target.y_values)


@dataclass(frozen=True)
class ColumnOptions:
    """What a column's fit does beyond growing the tree: special groups and a trend."""

    special_groups: tuple[tuple[Any, ...], ...] = ()
    trend: str | None = None
    # Bins given by the user, kept as they are: a numeric column's edges (float32 values as
    # float64), or a categorical column's groups of categories.
    user_bins: tuple[Any, ...] | None = None


@dataclass
class ColumnFit:
    """The result of one column's fit."""

    binning: NumericBinning | CategoricalBinning
    stats: BinStats
    trend: str | None = None


def _take(target: TrainTarget, rows: np.ndarray) -> TrainTarget:
    """The target restricted to ``rows``."""
    def sub(a: np.ndarray | None) -> np.ndarray | None:
        return None if a is None else a[rows]
    return TrainTarget(target.native[rows], target.n_classes, sub(target.stats_weight),
                       sub(target.weight),
                       None if target.y_codes is None else [c[rows] for c in target.y_codes],
                       None if target.y_values is None else [v[rows] for v in target.y_values],
                       target.event)


def _as_rows(groups: list[np.ndarray], index: np.ndarray | None) -> list[np.ndarray]:
    """Row numbers of every group in the full column, from positions in a subset."""
    out = [g.view(np.int64) if g.dtype == np.uint64 else g for g in groups]
    return out if index is None else [index[g] for g in out]


def _bin_statistic(groups: list[np.ndarray], target: TrainTarget) -> tuple[np.ndarray, np.ndarray]:
    """Per group: weight and the trend's statistic (event rate or weighted mean)."""
    w = target.stats_weight
    weight = np.array([g.size if w is None else w[g].sum() for g in groups], dtype=np.float64)
    if target.y_codes is not None:
        y, e = target.y_codes[0], target.event
        hits = np.array([np.count_nonzero(y[g] == e) if w is None else w[g][y[g] == e].sum()
                         for g in groups], dtype=np.float64)
    else:
        assert target.y_values is not None
        v = target.y_values[0]
        hits = np.array([v[g].sum() if w is None else np.dot(w[g], v[g]) for g in groups])
    return hits / weight, weight


def _apply_trend(trend: str, value_groups: list[np.ndarray], thresholds: np.ndarray,
                 target: TrainTarget) -> tuple[list[np.ndarray], np.ndarray, str]:
    """Merge adjacent value bins until their statistic follows ``trend``."""
    from ._monotonic import trend_blocks

    stat, weight = _bin_statistic(value_groups, target)

    def strength(blocks: list[tuple[int, int]]) -> float:
        merged = [np.concatenate(value_groups[a:b]) for a, b in blocks]
        return _stats(merged, target).strength()

    blocks, taken = trend_blocks(trend, stat, weight, strength)
    groups, thresholds = _merge_blocks(value_groups, thresholds, blocks)
    return groups, thresholds, taken


def _merge_blocks(value_groups: list[np.ndarray], thresholds: np.ndarray,
                  blocks: list[tuple[int, int]]) -> tuple[list[np.ndarray], np.ndarray]:
    """Adjacent value bins merged by ``blocks`` ([start, stop) ranges covering every bin in
    order): each block's rows, and the bounds between blocks."""
    groups = [np.concatenate(value_groups[a:b]) if b - a > 1 else value_groups[a]
              for a, b in blocks]
    # A block keeps the upper bound of its last bin; the bounds inside it disappear.
    kept = [b - 1 for _, b in blocks[:-1]]
    return groups, thresholds[kept]


def _guard_blocks(value_groups: list[np.ndarray], target: TrainTarget,
                  limits: GrowthLimits) -> list[tuple[int, int]]:
    """Blocks of adjacent value bins (intervals, or runs of ordered categories) to merge so
    that the guards against fitting noise hold (``max_pvalue``, ``min_bin_events``).

    ``value_groups`` hold row numbers into ``target``, in the order in which neighbours may
    merge; special and missing rows are never among them, so their bins are never merged.
    """
    from ._significance import guard_blocks

    if len(value_groups) < 2:
        return [(k, k + 1) for k in range(len(value_groups))]
    return guard_blocks(_summary(value_groups, target), limits.max_pvalue, limits.min_bin_events)


# Target-blind groups of a numeric column for the column test: this many equal-frequency bins.
_COLUMN_TEST_BINS = 5


def linear_quantiles(value_at_rank: Callable[[np.ndarray], np.ndarray], n: int,
                     q: np.ndarray) -> np.ndarray:
    """NumPy's default ("linear") quantiles ``q`` of ``n`` float32 values, from a function
    giving the value at sorted ranks: equal to ``np.quantile(np.sort(values), q)``, without the
    values themselves. Each quantile interpolates its two neighbouring ranks, so it is computed
    as NumPy's quantile of that pair at the fraction between them, which rounds alike."""
    virtual = (n - 1) * q
    lo = np.floor(virtual).astype(np.int64)
    hi = np.minimum(lo + 1, n - 1)
    a, b = np.split(value_at_rank(np.concatenate([lo, hi])), 2)  # one call: one pass or two
    return np.array([np.quantile(np.array([x, y], dtype=np.float32), np.array([g]))[0]
                     for x, y, g in zip(a, b, virtual - lo)], dtype=np.float32)


def _summary(groups: list[np.ndarray], target: TrainTarget) -> Any:
    from ._significance import BinSummary
    if target.y_codes is not None:
        assert target.n_classes is not None
        return BinSummary.compute(groups, target.stats_weight, y_codes=target.y_codes,
                                  n_classes=max(target.n_classes), event=target.event)
    return BinSummary.compute(groups, target.stats_weight, y_values=target.y_values)


def _column_unrelated(groups: list[np.ndarray], target: TrainTarget,
                      limits: GrowthLimits) -> bool:
    """True when ``max_column_pvalue`` is set and the target shows no association with the
    column's target-blind ``groups`` (quantile bins of its values, or its categories) at that
    level: the column then keeps one value bin.

    Unlike the tree's own bins, these groups were drawn without looking at the target, so the
    test's p-value is honest where the pairwise tests between fitted bins are optimistic.
    """
    if limits.max_column_pvalue is None or len(groups) < 2:
        return False
    return _unrelated(_summary(groups, target), limits)


def _unrelated(summary: Any, limits: GrowthLimits) -> bool:
    from ._significance import association_pvalue
    assert limits.max_column_pvalue is not None
    return association_pvalue(summary) > limits.max_column_pvalue


def _quantile_summary(values: np.ndarray, target: TrainTarget, owned: bool = False) -> Any:
    """The statistics of the finite ``values`` in up to ``_COLUMN_TEST_BINS`` equal-frequency
    bins of theirs, for the column test; None when they are one bin. ``owned``: the values are
    a copy of the fit's own, which the private module may read without the GIL."""
    from ._significance import BinSummary
    q = np.linspace(0, 1, _COLUMN_TEST_BINS + 1)[1:-1]
    native = _binning._native
    k = None if target.n_classes is None else max(max(target.n_classes), 2)
    if target.y_codes is not None and target.stats_weight is None and native is not None \
            and k is not None and k <= 1 << 16:
        # Unit weights: the column is read where it lies, twice for the quantiles (no sort)
        # and once for the class counts of every bin, where the missing-value bin takes the
        # non-finite values out.
        n_finite = int(native.finite_order_statistics(values, np.empty(0, np.uint64),
                                                      owned=owned)[0])
        edges = np.unique(linear_quantiles(
            lambda r: native.finite_order_statistics(values, r.astype(np.uint64),
                                                     owned=owned)[1],
            n_finite, q))
        if edges.size == 0:
            return None
        binning = NumericBinning(edges, [])
        counts = native.count_classes(values, binning._upper32(), target.y_codes, k,
                                      owned=owned)
        return BinSummary.of_counts(counts[:, :edges.size + 1], target.event)
    rows = np.flatnonzero(np.isfinite(values))
    v = values[rows]
    # NumPy's quantiles, read off a sorted copy rather than found by partitioning it again.
    s = np.sort(v)
    edges = np.unique(linear_quantiles(lambda r: s[r], s.size, q))
    del s
    if edges.size == 0:
        return None
    binning = NumericBinning(edges, [])
    n = edges.size + 1
    codes = binning.route(v)  # as transform routes: the native router
    if target.y_codes is None:
        return _summary(rows_by_code(codes, n, rows), target)
    assert target.n_classes is not None
    # Rows stay in increasing order within each bin, as the lists of rows per bin hold them,
    # so every sum adds the same numbers in the same order.
    every = rows.size == values.size  # then rows is 0, 1, 2, ...
    return BinSummary.of_labels(None if every else rows, codes, n, target.stats_weight,
                                y_codes=target.y_codes,
                                n_classes=max(target.n_classes), event=target.event)


def _any_finite(x: np.ndarray) -> bool:
    """Whether ``x`` holds a finite value; a column's first values nearly always answer, which
    spares the pass over a long strided column."""
    return bool(np.isfinite(x[:64]).any() or np.isfinite(x[64:]).any())


def fit_numeric(x: np.ndarray, target: TrainTarget, limits: GrowthLimits,
                options: ColumnOptions = ColumnOptions()) -> ColumnFit:
    """Bins of one float32 column of training rows, and their statistics.

    The thresholds are the native ones: the double midpoint of the last value of a bin and the
    first of the next, or the last value itself when the midpoint is not finite or rounds onto
    the next value. Rows holding a special value are kept out of the tree and fill their
    special bins. A column without a finite value gets one empty value bin.
    """
    specials = [np.asarray(g, dtype=np.float32) for g in options.special_groups]
    special_rows = [np.flatnonzero(np.isin(x, g)) for g in specials]
    index = None
    fit_x, fit_target = x, target
    if any(r.size for r in special_rows):
        index = np.flatnonzero(~np.isin(x, np.concatenate(specials)))
        fit_x, fit_target = x[index], _take(target, index)

    # Rows taken out for special values leave a copy of the fit's own.
    owned = fit_x is not x or cols.is_own_copy(x)
    trend = None
    leaf_counts = None
    if not _any_finite(fit_x):
        value_groups = [np.empty(0, dtype=np.int64)]
        missing = np.arange(fit_x.size, dtype=np.int64)
        thresholds = np.empty(0)
    else:
        if options.user_bins is not None:
            # The user's edges route the rows as transform will; no guard or trend moves them.
            thresholds = np.asarray(options.user_bins, dtype=np.float64)
            finite = np.isfinite(fit_x)
            rows = np.flatnonzero(finite)
            codes = np.searchsorted(thresholds, fit_x[rows].astype(np.float64), side="left")
            value_groups = rows_by_code(codes, thresholds.size + 1, rows)
            missing = np.flatnonzero(~finite)
            groups = _as_rows(value_groups, index) + special_rows + _as_rows([missing], index)
            binning = NumericBinning(thresholds, [g.tolist() for g in specials])
            return ColumnFit(binning, _stats(groups, target), None)
        rows_per_bin, leaf_counts = _univariate_bins(limits, fit_x, fit_target, owned=owned)
        value_groups = [g.view(np.int64) for g in rows_per_bin[:-1]]
        leaf_sizes = [g.size for g in value_groups]
        missing = rows_per_bin[-1].view(np.int64)
        thresholds = np.empty(len(value_groups) - 1)
        for k in range(len(value_groups) - 1):
            cur = float(fit_x[value_groups[k][-1]])
            nxt = float(fit_x[value_groups[k + 1][0]])
            t = 0.5 * nxt + 0.5 * cur
            thresholds[k] = cur if (not np.isfinite(t) or t == nxt) else t
        if len(value_groups) > 1 and limits.max_column_pvalue is not None:
            summary = _quantile_summary(fit_x, fit_target, owned=owned)
            unrelated = summary is not None and len(summary) > 1 and _unrelated(summary, limits)
        else:
            unrelated = False
        if unrelated:
            value_groups, thresholds = _merge_blocks(value_groups, thresholds,
                                                     [(0, len(value_groups))])
        if len(value_groups) > 1 and (limits.max_pvalue is not None
                                      or limits.min_bin_events is not None):
            value_groups, thresholds = _merge_blocks(
                value_groups, thresholds, _guard_blocks(value_groups, fit_target, limits))
        if options.trend is not None and len(value_groups) > 1:
            value_groups, thresholds, trend = _apply_trend(options.trend, value_groups,
                                                           thresholds, fit_target)
        elif options.trend is not None:
            trend = options.trend if options.trend in ("ascending", "descending") else None
    binning = NumericBinning(thresholds, [g.tolist() for g in specials])
    if leaf_counts is not None:
        return ColumnFit(binning, _stats_of_leaves(value_groups, leaf_sizes, leaf_counts,
                                                   special_rows, target), trend)
    groups = _as_rows(value_groups, index) + special_rows + _as_rows([missing], index)
    return ColumnFit(binning, _stats(groups, target), trend)


def _stats_of_leaves(value_groups: list[np.ndarray], leaf_sizes: list[int],
                     leaf_counts: np.ndarray, special_rows: list[np.ndarray],
                     target: TrainTarget) -> BinStats:
    """``_stats`` of the value groups, special groups and missing values of a class target of
    unit weights, the value groups and missing values summed from the tree's class counts per
    leaf (``leaf_counts``, missing last) rather than from their rows. Merging only joins
    adjacent leaves, so every group ends where a leaf ends."""
    ends = np.cumsum(leaf_sizes)
    group_ends = np.cumsum([g.size for g in value_groups])
    last = np.searchsorted(ends, group_ends)
    if not np.array_equal(ends[last], group_ends):
        raise RuntimeError("a merged bin does not end where a leaf ends")
    first = np.r_[0, last[:-1] + 1]
    counts = np.concatenate([np.add.reduceat(leaf_counts[:-1], first, axis=0),
                             leaf_counts[-1:]])  # (bins, outputs, classes)
    assert target.y_codes is not None and target.n_classes is not None
    special = BinStats.compute(special_rows, None, y_codes=target.y_codes,
                               n_classes=max(target.n_classes))
    assert special.class_weight is not None and special.class_count is not None
    class_weight = counts.transpose(1, 0, 2)  # whole numbers: the counts exactly
    n_value = len(value_groups)
    cw = np.concatenate([class_weight[:, :n_value], special.class_weight,
                         class_weight[:, n_value:]], axis=1)
    count = cw[0].sum(axis=1).astype(np.int64)
    return BinStats(count=count, weight=count.astype(np.float64), class_weight=cw,
                    class_count=cw.astype(np.int64))


def _unit_statistic(rows_unit: np.ndarray, n_units: int, target: TrainTarget) -> np.ndarray:
    """Per unit (category, or the pool): the weighted event rate, or the weighted mean."""
    w = target.stats_weight
    weight = np.bincount(rows_unit, weights=w, minlength=n_units)
    if target.y_codes is not None:
        hit = (target.y_codes[0] == target.event).astype(np.float64)
    else:
        assert target.y_values is not None
        hit = target.y_values[0]
    hits = np.bincount(rows_unit, weights=hit if w is None else hit * w, minlength=n_units)
    return hits / weight


def rows_by_code(codes: np.ndarray, n_codes: int,
                 rows: np.ndarray | None = None) -> list[np.ndarray]:
    """Per code in ``range(n_codes)``, the rows holding it, in increasing order; ``rows`` names
    the row of each code (by default its position)."""
    # NumPy sorts integers of 16 bits or fewer by radix, in linear time.
    keys = codes.astype(np.uint16) if n_codes <= 1 << 16 else codes
    order = np.argsort(keys, kind="stable")
    if rows is not None:
        order = rows[order]
    return np.split(order, np.cumsum(np.bincount(codes, minlength=n_codes))[:-1])


def _ordered_groups(rows_unit: np.ndarray, n_units: int, target: TrainTarget,
                    limits: GrowthLimits) -> tuple[list[np.ndarray], np.ndarray]:
    """Groups as runs of the units ordered by event rate or mean: the univariate tree grown on
    each row's rank in that order. Returns the rows of every group and the group of each unit."""
    if n_units > 1 << 24:
        # Ranks travel as float32, which holds every integer only up to 2**24.
        raise ValueError(f"a categorical column has {n_units} categories, more than 2**24 "
                         "can be ordered; pool the rare ones with min_category_size")
    stat = _unit_statistic(rows_unit, n_units, target)
    # Units are numbered in sort-key order (the pool last), so the index breaks ties.
    order = np.lexsort((np.arange(n_units), stat))
    rank = np.empty(n_units, dtype=np.int64)
    rank[order] = np.arange(n_units)
    x = rank[rows_unit].astype(np.float32)
    rows_per_bin, _ = _univariate_bins(limits, x, target, counts=False, owned=True)
    if len(rows_per_bin[-1]):
        raise RuntimeError("a categorical training row fell in the missing-value bin")
    value_groups = [g.view(np.int64) for g in rows_per_bin[:-1]]
    # A leaf's rows come by increasing value, so its last row holds the run's highest rank.
    bounds = np.array([x[g[-1]] for g in value_groups[:-1]], dtype=np.float64)
    if len(value_groups) > 1 and _column_unrelated(rows_by_code(rows_unit, n_units), target,
                                                   limits):
        value_groups, bounds = _merge_blocks(value_groups, bounds, [(0, len(value_groups))])
    if len(value_groups) > 1 and (limits.max_pvalue is not None
                                  or limits.min_bin_events is not None):
        value_groups, bounds = _merge_blocks(value_groups, bounds,
                                             _guard_blocks(value_groups, target, limits))
    group_of_rank = np.searchsorted(bounds, np.arange(n_units), side="left")
    return value_groups, group_of_rank[rank]


def _chain_groups(rows_unit: np.ndarray, n_units: int, target: TrainTarget,
                  limits: GrowthLimits) -> tuple[list[np.ndarray], np.ndarray]:
    """Groups of the native one-against-rest chain. Returns the rows of every group and the
    group of each unit.

    Only a unit with at least ``min_leaf_size`` rows can be split off, as a split leaves that
    many rows on each side; no other unit ever wins a split. So only those units get indicator
    columns. The rows of the others have none: they stay on the rest side of every split, as
    they would with a never-chosen indicator, so every node holds the same rows in the same
    order, its sums are the same, and the chain is the one the full one-hot would grow.
    """
    import Binforge

    n_rows = rows_unit.size
    counts = np.bincount(rows_unit, minlength=n_units)
    eligible = np.flatnonzero(counts >= max(1, limits.min_leaf_size))
    if eligible.size == 0 or _column_unrelated(rows_by_code(rows_unit, n_units), target, limits):
        # Nothing can be split off, or the column shows no association with the target: one
        # group, as the chain's root leaf would be.
        return [np.arange(n_rows, dtype=np.int64)], np.zeros(n_units, dtype=np.int64)
    column_of = np.full(n_units, -1, dtype=np.int64)
    column_of[eligible] = np.arange(eligible.size)
    row_column = column_of[rows_unit]
    has = np.flatnonzero(row_column >= 0)
    # One byte per cell: the binding converts to float32 itself.
    onehot = np.zeros((n_rows, eligible.size), dtype=np.bool_)
    onehot[has, row_column[has]] = True
    del row_column, has
    cls = Binforge.CategoricalClassificationDiscretizer if target.is_classification \
        else Binforge.CategoricalRegressionDiscretizer
    d = _train(cls, limits, onehot, np.arange(eligible.size, dtype=np.uint64), target)
    del onehot
    rows_per_bin = d.getInSampleDiscretizations()
    del d
    groups = [g.view(np.int64) for g in rows_per_bin[:-1]]
    row_group = np.empty(n_rows, dtype=np.int64)
    for b, rows in enumerate(groups):
        row_group[rows] = b
    group_of = np.full(n_units, -1, dtype=np.int64)
    group_of[rows_unit] = row_group
    # Every row has at most one indicator, so a unit's rows share one group.
    if len(rows_per_bin[-1]) or sum(g.size for g in groups) != n_rows \
            or not np.array_equal(group_of[rows_unit], row_group):
        raise RuntimeError("a categorical training row was not placed in exactly one group")
    return groups, group_of


def user_binning(seen: list[Any], options: ColumnOptions
                 ) -> tuple[CategoricalBinning, dict[Any, int]]:
    """The user's groups of categories, kept as they are, and the group of every category;
    categories seen in training but listed in no group form one more group, the rest. Listed
    categories that training never saw still route to their group."""
    assert options.user_bins is not None
    groups = [list(g) for g in options.user_bins]
    group_of = {c: k for k, g in enumerate(groups) for c in g}
    rest = [c for c in seen if c not in group_of]
    if rest:
        groups.append(rest)
        group_of.update((c, len(groups) - 1) for c in rest)
    categories = sorted(group_of, key=_category_sort_key)
    binning = CategoricalBinning(categories, [group_of[c] for c in categories], len(groups),
                                 [list(g) for g in options.special_groups])
    return binning, group_of


def _user_groups(seen: list[Any], rows_cat: np.ndarray, options: ColumnOptions,
                 index: np.ndarray | None, special_rows: list[np.ndarray],
                 target: TrainTarget) -> ColumnFit:
    """The user's groups (``user_binning``) and the statistics of their training rows."""
    binning, group_of = user_binning(seen, options)
    row_group = np.array([group_of[c] for c in seen], dtype=np.int64)[rows_cat] \
        if rows_cat.size else np.empty(0, dtype=np.int64)
    value_groups = rows_by_code(row_group, binning.n_groups)
    all_groups = _as_rows(value_groups, index) + special_rows + [np.empty(0, dtype=np.int64)]
    return ColumnFit(binning, _stats(all_groups, target))


def fit_categorical(uniques: list[Any], cat_codes: np.ndarray, target: TrainTarget,
                    limits: GrowthLimits, options: ColumnOptions = ColumnOptions()) -> ColumnFit:
    """Groups of one factorised column of training rows (``cat_codes`` index ``uniques``).

    Categories with fewer than ``limits.min_category_size`` rows (the missing category aside)
    pool into one unit first. The units are then grouped by ``limits.categorical_method``:
    "ordered" cuts their order by event rate or mean into runs, "one_vs_rest" chains
    one-against-rest splits. Rows of a special category are kept out of both and fill their
    special bins.
    """
    special_of = {v: g for g, group in enumerate(options.special_groups) for v in group}
    is_special = np.array([u in special_of for u in uniques], dtype=bool)
    special_rows = [np.empty(0, dtype=np.int64) for _ in options.special_groups]
    index = None
    if is_special.any():
        row_special = is_special[cat_codes]
        for u in np.flatnonzero(is_special):
            g = special_of[uniques[u]]
            special_rows[g] = np.union1d(special_rows[g], np.flatnonzero(cat_codes == u))
        index = np.flatnonzero(~row_special)
        cat_codes, target_fit = cat_codes[index], _take(target, index)
    else:
        target_fit = target

    # Categories in a fixed order (sorted by type, then value; missing last), so that equal
    # data gives equal bins whatever order the rows came in. Values equal as Python keys
    # (1 and 1.0) share one category.
    present = np.flatnonzero(np.bincount(cat_codes, minlength=len(uniques)))
    merged: dict[Any, int] = {}
    for u in present:
        merged.setdefault(uniques[u], len(merged))
    categories = sorted(merged, key=_category_sort_key)
    position = {c: i for i, c in enumerate(categories)}
    lut = np.full(len(uniques), -1, dtype=np.int64)
    for u in present:
        lut[u] = position[uniques[u]]
    rows_cat = lut[cat_codes]
    if options.user_bins is not None:
        return _user_groups(categories, rows_cat, options, index, special_rows, target)
    n_rows, n_cats = rows_cat.size, len(categories)

    # Rare categories pool into one unit, numbered last; the missing category never pools,
    # as it keeps its own meaning (and its own SQL test).
    counts = np.bincount(rows_cat, minlength=n_cats)
    pooled = counts < limits.min_category_size
    if MISSING in position:
        pooled[position[MISSING]] = False
    unit_of = np.cumsum(~pooled) - 1
    n_units = int(n_cats - pooled.sum()) + (1 if pooled.any() else 0)
    unit_of[pooled] = n_units - 1
    rows_unit = unit_of[rows_cat]
    del rows_cat

    if n_rows == 0:
        groups: list[np.ndarray] = []
        bin_of = np.empty(0, dtype=np.int64)
    else:
        grow = _ordered_groups if limits.categorical_method == "ordered" else _chain_groups
        groups, group_of_unit = grow(rows_unit, n_units, target_fit, limits)
        bin_of = group_of_unit[unit_of]
    all_groups = _as_rows(groups, index) + special_rows + [np.empty(0, dtype=np.int64)]
    binning = CategoricalBinning(categories, bin_of, len(groups),
                                 [list(g) for g in options.special_groups],
                                 np.flatnonzero(pooled))
    return ColumnFit(binning, _stats(all_groups, target))
