"""The rules that grow one column's bins, written once over a column source.

A fit over the rows (``_source_rows``) and a fit from mergeable statistics
(``_source_stats``) run the same sequence: special values out, the user's bins or the native
tree, thresholds between its bins, the column test, the guards against noise and the trend; for
categories, pooling of rare ones and then the ordered runs or the one-against-rest chain. A
source answers the few questions those rules ask: a group's sums, the tests' summary, the tree's
groups, and the tables of the final bins.

A group is an array of a source's members in value order: row numbers for the rows, key
positions for the statistics. Merging adjacent groups concatenates them, so every source sums
a merged group the way it sums any other.
"""
from __future__ import annotations

import threading
from dataclasses import dataclass, field
from typing import Any, Callable, Protocol

import numpy as np

from ._binning import MISSING, CategoricalBinning, NumericBinning, _category_sort_key
from ._significance import BinSummary
from ._stats import BinStats

Blocks = list[tuple[int, int]]  # [start, stop) ranges of adjacent groups, in order
Groups = list[np.ndarray]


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
    # "optimal": fine bins of the tree merged by the exact optimizer (``_bin_count``), for the
    # targets it serves (one binary output; one real output with squared error); "tree": the
    # tree's own bins, guarded and trended afterwards.
    method: str = "tree"
    min_prebin_size: int = 1     # rows of a fine bin, for "optimal"
    min_diff: float = 0.0        # least step of event rate between neighbours, for "optimal"

    @property
    def guarded(self) -> bool:
        return self.max_pvalue is not None or self.min_bin_events is not None

    @property
    def optimal(self) -> bool:
        return self.method == "optimal"

    def prebins(self) -> "GrowthLimits":
        """The limits of the tree that grows the fine bins: more, smaller leaves."""
        from dataclasses import replace
        from . import _bin_count
        leaves = max(_bin_count.PREBINS, self.max_leaf_nodes)
        depth = self.max_depth or max(_bin_count.PREBIN_DEPTH, (leaves - 1).bit_length())
        return replace(self, max_leaf_nodes=leaves, max_depth=depth,
                       min_leaf_size=max(1, min(self.min_leaf_size, self.min_prebin_size)))


@dataclass
class TrainTarget:
    """What the trees know of the target: its classes per output (None for real values) and
    the event class of a binary target; for a fit over rows also the rows' target, already
    restricted to rows of positive weight.

    ``native`` is what ``Train`` takes: uint64 class indices or float32 values, 1-D for a single
    output. ``weight`` is None when every weight is 1 (the native default, and cheaper). A fit
    from statistics leaves the row fields None.
    """

    native: np.ndarray | None = None
    n_classes: list[int] | None = None
    stats_weight: np.ndarray | None = None   # float64 per row, or None for unit weights
    weight: np.ndarray | None = None         # float32 per row, or None for unit weights
    y_codes: list[np.ndarray] | None = None  # per output, int64 class index per row
    y_values: list[np.ndarray] | None = None  # per output, float64 value per row
    event: int = 1                           # the event class of a binary target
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
                    from . import _core
                    assert self.native is not None, "a fit from statistics has no rows"
                    self.shared = _core.private().SharedTarget(
                        self.native, self.is_classification, self.weight)
        return self.shared


_SHARED_LOCK = threading.Lock()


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
    one_bin_reason: str | None = None  # _record.ONE_BIN_REASONS; None for several bins
    # For method "optimal": the fine bins the bins were merged from, and why their count.
    fine: tuple[NumericBinning | CategoricalBinning, BinStats] | None = None
    bin_count: Any = None  # _bin_count.BinCountChoice


# -- what a source answers ------------------------------------------------------------------

class Sums(Protocol):
    """Sums over groups of a source's members."""

    def summary(self, groups: Groups) -> BinSummary:
        """What the tests between bins read of every group."""

    def trend_statistic(self, groups: Groups) -> tuple[np.ndarray, np.ndarray]:
        """Per group: the trend's statistic (event rate or weighted mean) and the weight."""

    def strength(self, groups: Groups) -> float:
        """``BinStats.strength`` of the groups' tables."""


class Values(Sums, Protocol):
    """A column's values in ascending order, special values taken out."""

    def any_finite(self) -> bool: ...

    def train(self, limits: GrowthLimits) -> Groups:
        """The univariate tree's groups over the finite values, by increasing value."""

    def ends(self, groups: Groups) -> tuple[np.ndarray, np.ndarray]:
        """Every group's lowest and highest value, as float64."""

    def bucket_bounds(self, highs: np.ndarray) -> np.ndarray | None:
        """Bounds at the top of each value's bucket, where a member stands for a bucket of
        values; None where members are the values themselves."""

    def column_test_summary(self, edges_of: Callable[[int, Callable[[np.ndarray], np.ndarray]],
                                                     np.ndarray]) -> BinSummary | None:
        """The summary of the bins cut at ``edges_of(n, value_at_rank)`` of the finite values;
        None when they are one bin."""

    def groups_of_edges(self, thresholds: np.ndarray) -> Groups:
        """The finite values' groups between ``thresholds``, as transform routes them."""

    def bin_stats(self, groups: Groups, binning: NumericBinning) -> BinStats:
        """The tables of ``binning``'s bins: ``groups`` are its value bins, the special and
        missing bins the source's own."""


class Units(Sums, Protocol):
    """A categorical column's units: its categories after the rare ones pooled."""

    n_units: int
    counts: np.ndarray  # rows per unit

    def unit_members(self) -> Groups: ...

    def unit_statistic(self) -> np.ndarray:
        """Per unit: the event rate or the weighted mean."""

    def ranked(self, rank: np.ndarray) -> Values:
        """The units as a numeric column holding each unit's ``rank``."""

    def grouping(self, group_of_unit: np.ndarray, n: int) -> Groups: ...

    def chain(self, limits: GrowthLimits) -> tuple[Groups, np.ndarray]:
        """The native one-against-rest chain: its groups and the group of every unit."""


class Categories(Protocol):
    """A categorical column's categories, special ones taken out, in sort-key order."""

    categories: list[Any]
    counts: np.ndarray  # rows per category

    def grouped(self, bin_of: np.ndarray, n: int) -> Groups: ...

    def units(self, unit_of: np.ndarray, n_units: int) -> Units: ...

    def bin_stats(self, groups: Groups, binning: CategoricalBinning) -> BinStats: ...


class NumericColumn(Protocol):
    def without(self, specials: list[np.ndarray]) -> Values: ...


class CategoricalColumn(Protocol):
    def without(self, special_groups: tuple[tuple[Any, ...], ...]) -> Categories: ...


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


# -- the rules ------------------------------------------------------------------------------

def _collapsed(before: int, after: int, rule: str, reason: str | None) -> str | None:
    """``rule`` when it merged several groups into one, else the reason so far."""
    return rule if before > 1 and after == 1 else reason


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


def column_test_edges(n: int, value_at_rank: Callable[[np.ndarray], np.ndarray]) -> np.ndarray:
    """The distinct edges of ``_COLUMN_TEST_BINS`` equal-frequency bins of ``n`` values."""
    q = np.linspace(0, 1, _COLUMN_TEST_BINS + 1)[1:-1]
    return np.unique(linear_quantiles(value_at_rank, n, q))


def thresholds_between(lows: np.ndarray, highs: np.ndarray) -> np.ndarray:
    """The native thresholds between adjacent groups: the double midpoint of a group's highest
    value and the next one's lowest, or the highest value itself where the midpoint is not
    finite or rounds onto the next value."""
    t = 0.5 * lows[1:] + 0.5 * highs[:-1]
    return np.where(~np.isfinite(t) | (t == lows[1:]), highs[:-1], t)


def merge_blocks(groups: Groups, bounds: np.ndarray, blocks: Blocks) -> tuple[Groups, np.ndarray]:
    """Adjacent groups merged by ``blocks`` ([start, stop) ranges covering every group in
    order), and the bounds between blocks."""
    merged = [np.concatenate(groups[a:b]) if b - a > 1 else groups[a] for a, b in blocks]
    # A block keeps the upper bound of its last group; the bounds inside it disappear.
    kept = [b - 1 for _, b in blocks[:-1]]
    return merged, bounds[kept]


def guard_merges(sums: Sums, groups: Groups, limits: GrowthLimits) -> Blocks:
    """Blocks of adjacent groups (intervals, or runs of ordered categories) to merge so that
    the guards against fitting noise hold (``max_pvalue``, ``min_bin_events``). Special and
    missing values are never among the groups, so their bins are never merged."""
    from ._significance import guard_blocks
    if len(groups) < 2:
        return [(k, k + 1) for k in range(len(groups))]
    return guard_blocks(sums.summary(groups), limits.max_pvalue, limits.min_bin_events)


def _blind_related(summary: BinSummary | None, limits: GrowthLimits) -> bool:
    """True when the column test over target-blind groups finds an association at
    ``max_column_pvalue``."""
    from ._significance import association_pvalue
    return summary is not None and len(summary) > 1 and limits.max_column_pvalue is not None \
        and association_pvalue(summary) <= limits.max_column_pvalue


def unrelated(summary: BinSummary | None, limits: GrowthLimits) -> bool:
    """True when ``max_column_pvalue`` is set and the target shows no association with the
    column's target-blind groups (quantile bins of its values, or its categories) at that
    level: the column then keeps one value bin.

    Unlike the tree's own bins, these groups were drawn without looking at the target, so the
    test's p-value is honest where the pairwise tests between fitted bins are optimistic.
    """
    from ._significance import association_pvalue
    if limits.max_column_pvalue is None or summary is None or len(summary) < 2:
        return False
    return association_pvalue(summary) > limits.max_column_pvalue


def _guarded(sums: Sums, groups: Groups, bounds: np.ndarray, limits: GrowthLimits
             ) -> tuple[Groups, np.ndarray]:
    if len(groups) > 1 and limits.guarded:
        return merge_blocks(groups, bounds, guard_merges(sums, groups, limits))
    return groups, bounds


def _trended(trend: str, values: Values, groups: Groups, bounds: np.ndarray
             ) -> tuple[Groups, np.ndarray, str]:
    """Adjacent groups merged until their statistic follows ``trend``."""
    from ._monotonic import trend_blocks
    stat, weight = values.trend_statistic(groups)

    def strength(blocks: Blocks) -> float:
        return values.strength([np.concatenate(groups[a:b]) for a, b in blocks])

    blocks, taken = trend_blocks(trend, stat, weight, strength)
    groups, bounds = merge_blocks(groups, bounds, blocks)
    return groups, bounds, taken


def _optimal(sums: Sums, groups: Groups, bounds: np.ndarray, limits: GrowthLimits,
             trend: str | None, related: Callable[[], bool] = lambda: False
             ) -> tuple[Groups, np.ndarray, str | None, Any]:
    """Fine bins merged by the exact optimizer under the column's constraints, at the bin
    count chosen by ``_bin_count`` (``related``: the honest test asked when the count's own
    falls short); returns the groups, bounds, trend taken and the evidence."""
    from ._bin_count import optimal_blocks
    summary = sums.summary(groups)
    statistic, _ = sums.trend_statistic(groups)
    blocks, taken, choice = optimal_blocks(
        summary, statistic, summary.class_weight is not None, max_bins=limits.max_leaf_nodes,
        min_bin_size=limits.min_leaf_size, min_bin_events=limits.min_bin_events, trend=trend,
        min_diff=limits.min_diff, max_pvalue=limits.max_pvalue,
        level=limits.max_column_pvalue, related=related)
    groups, bounds = merge_blocks(groups, bounds, blocks)
    return groups, bounds, taken, choice


def _one_bin_reason(choice: Any) -> str:
    """Why the optimizer left one bin: no count beyond one met the constraints, or none
    held up against one bin."""
    feasible = any(v is not None for v in choice.log10_pvalues[1:])
    return "bin_count" if feasible else "constraints"


def fit_numeric(column: NumericColumn, limits: GrowthLimits,
                options: ColumnOptions = ColumnOptions()) -> ColumnFit:
    """Bins of one numeric column, and their statistics.

    Values in a special group are kept out of the tree and fill their special bins. The user's
    edges are kept as they are; otherwise the tree's bins are cut at ``thresholds_between``,
    then merged by the column test, the guards and the trend. A column without a finite value
    gets one empty value bin.
    """
    specials = [np.asarray(g, dtype=np.float32) for g in options.special_groups]
    values = column.without(specials)
    special_lists = [g.tolist() for g in specials]
    trend = None
    if not values.any_finite() or options.user_bins is not None:
        # The user's edges route the rows as transform will; no guard or trend moves them.
        thresholds = np.empty(0) if not values.any_finite() else \
            np.asarray(options.user_bins, dtype=np.float64)
        binning = NumericBinning(thresholds, special_lists)
        reason = None if thresholds.size else \
            "user_bins" if values.any_finite() else "no_values"
        return ColumnFit(binning, values.bin_stats(values.groups_of_edges(thresholds), binning),
                         one_bin_reason=reason)
    groups = values.train(limits.prebins() if limits.optimal else limits)
    lows, highs = values.ends(groups)
    reason = None if len(groups) > 1 else "one_value" if lows[0] == highs[0] else "no_split"
    n = len(groups)
    bounds = thresholds_between(lows, highs)
    coarse = values.bucket_bounds(highs[:-1])
    if coarse is not None:
        # A member stands for a bucket of values: cut at the top of the lower bucket, so that
        # every value routes with its bucket.
        bounds = coarse
    if limits.optimal:
        fine = None
        choice = None
        if len(groups) > 1:
            fine_binning = NumericBinning(bounds, special_lists)
            fine = (fine_binning, values.bin_stats(groups, fine_binning))
            groups, bounds, trend, choice = _optimal(
                values, groups, bounds, limits, options.trend,
                lambda: _blind_related(values.column_test_summary(column_test_edges), limits))
            reason = _one_bin_reason(choice) if len(groups) == 1 else None
        elif options.trend is not None:
            trend = options.trend if options.trend in ("ascending", "descending") else None
        binning = NumericBinning(bounds, special_lists)
        return ColumnFit(binning, values.bin_stats(groups, binning), trend, reason, fine, choice)
    if len(groups) > 1 and limits.max_column_pvalue is not None \
            and unrelated(values.column_test_summary(column_test_edges), limits):
        groups, bounds = merge_blocks(groups, bounds, [(0, len(groups))])
    reason, n = _collapsed(n, len(groups), "column_test", reason), len(groups)
    groups, bounds = _guarded(values, groups, bounds, limits)
    reason, n = _collapsed(n, len(groups), "guards", reason), len(groups)
    if options.trend is not None and len(groups) > 1:
        groups, bounds, trend = _trended(options.trend, values, groups, bounds)
        reason = _collapsed(n, len(groups), "trend", reason)
    elif options.trend is not None:
        trend = options.trend if options.trend in ("ascending", "descending") else None
    binning = NumericBinning(bounds, special_lists)
    return ColumnFit(binning, values.bin_stats(groups, binning), trend, reason)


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


def _units_unrelated(units: Units, limits: GrowthLimits) -> bool:
    """The column test over the units themselves, which are target-blind groups."""
    return limits.max_column_pvalue is not None and units.n_units > 1 \
        and unrelated(units.summary(units.unit_members()), limits)


Grown = tuple[Groups, np.ndarray, str | None, Any]


def _ordered(units: Units, limits: GrowthLimits) -> Grown:
    """Groups as runs of the units ordered by event rate or mean: the univariate tree grown on
    each unit's rank in that order. Returns the groups, the group of each unit, why they are
    one group (see ``_record.ONE_BIN_REASONS``) and, for method "optimal", the fine groups,
    the fine group of each unit and the evidence for the count."""
    n_units = units.n_units
    if n_units > 1 << 24:
        # Ranks travel as float32, which holds every integer only up to 2**24.
        raise ValueError(f"a categorical column has {n_units} categories, more than 2**24 "
                         "can be ordered; pool the rare ones with min_category_size")
    stat = units.unit_statistic()
    # Units are numbered in sort-key order (the pool last), so the index breaks ties.
    order = np.lexsort((np.arange(n_units), stat))
    rank = np.empty(n_units, dtype=np.int64)
    rank[order] = np.arange(n_units)
    ranked = units.ranked(rank)
    if limits.optimal:
        return _ordered_optimal(units, ranked, rank, limits)
    groups = ranked.train(limits)
    reason = None if len(groups) > 1 else "no_split"
    n = len(groups)
    # A group's highest rank bounds its run.
    bounds = ranked.ends(groups)[1][:-1]
    if len(groups) > 1 and _units_unrelated(units, limits):
        groups, bounds = merge_blocks(groups, bounds, [(0, len(groups))])
    reason, n = _collapsed(n, len(groups), "column_test", reason), len(groups)
    groups, bounds = _guarded(ranked, groups, bounds, limits)
    reason = _collapsed(n, len(groups), "guards", reason)
    group_of_rank = np.searchsorted(bounds, np.arange(n_units), side="left")
    return groups, group_of_rank[rank], reason, None


def _ordered_optimal(units: Units, ranked: Values, rank: np.ndarray,
                     limits: GrowthLimits) -> Grown:
    """Runs of the ordered units chosen by the optimizer over fine runs. The order was read
    off the target, so the count's test alone would flatter it: the column test over the units
    themselves, whose p-value is honest, must pass too."""
    groups = ranked.train(limits.prebins())
    bounds = ranked.ends(groups)[1][:-1]
    ranks = np.arange(units.n_units)
    fine_of_unit = np.searchsorted(bounds, ranks, side="left")[rank]
    if len(groups) < 2:
        return groups, fine_of_unit, "no_split", None
    fine = list(groups)
    groups, bounds, _, choice = _optimal(ranked, groups, bounds, limits, None)
    reason = None if len(groups) > 1 else _one_bin_reason(choice)
    if len(groups) > 1 and _units_unrelated(units, limits):
        from dataclasses import replace
        groups, bounds = merge_blocks(groups, bounds, [(0, len(groups))])
        choice, reason = replace(choice, n_bins=1), "column_test"
    group_of_rank = np.searchsorted(bounds, ranks, side="left")
    return groups, group_of_rank[rank], reason, (fine, fine_of_unit, choice)


def _chain(units: Units, limits: GrowthLimits) -> Grown:
    """Groups of the one-against-rest chain, the group of each unit and why they are one group
    (see ``_record.ONE_BIN_REASONS``). Only a unit with at least ``min_leaf_size`` rows can
    be split off, as a split leaves that many rows on each side."""
    too_small = not (units.counts >= max(1, limits.min_leaf_size)).any()
    if too_small or _units_unrelated(units, limits):
        # Nothing can be split off, or the column shows no association with the target: one
        # group, as the chain's root leaf would be.
        one = np.zeros(units.n_units, dtype=np.int64)
        return units.grouping(one, 1), one, "min_bin_size" if too_small else "column_test", None
    groups, group_of_unit = units.chain(limits)
    return groups, group_of_unit, None if len(groups) > 1 else "no_split", None


def fit_categorical(column: CategoricalColumn, limits: GrowthLimits,
                    options: ColumnOptions = ColumnOptions()) -> ColumnFit:
    """Groups of one categorical column.

    Categories with fewer than ``limits.min_category_size`` rows (the missing category aside)
    pool into one unit first. The units are then grouped by ``limits.categorical_method``:
    "ordered" cuts their order by event rate or mean into runs, "one_vs_rest" chains
    one-against-rest splits. Rows of a special category are kept out of both and fill their
    special bins.
    """
    cats = column.without(options.special_groups)
    categories = cats.categories
    if options.user_bins is not None:
        binning, group_of = user_binning(categories, options)
        bin_of = np.array([group_of[c] for c in categories], dtype=np.int64)
        reason = None if binning.n_groups > 1 else "user_bins" if categories else "no_values"
        return ColumnFit(binning, cats.bin_stats(cats.grouped(bin_of, binning.n_groups), binning),
                         one_bin_reason=reason)
    # Rare categories pool into one unit, numbered last; the missing category never pools,
    # as it keeps its own meaning (and its own SQL test). It sorts last.
    pooled = cats.counts < limits.min_category_size
    if categories and categories[-1] is MISSING:
        pooled[-1] = False
    unit_of = np.cumsum(~pooled) - 1
    n_units = int((~pooled).sum()) + (1 if pooled.any() else 0)
    unit_of[pooled] = n_units - 1
    reason: str | None
    extra = None
    if not categories:
        groups: Groups = []
        bin_of = np.empty(0, dtype=np.int64)
        reason = "no_values"
    else:
        grow = _ordered if limits.categorical_method == "ordered" else _chain
        groups, group_of_unit, reason, extra = grow(cats.units(unit_of, n_units), limits)
        bin_of = group_of_unit[unit_of]
        if n_units == 1:  # one unit is one group whatever the rules: say why it is one unit
            reason = "pooled" if pooled.any() and len(categories) > 1 else "one_value"
    specials = [list(g) for g in options.special_groups]
    binning = CategoricalBinning(categories, bin_of, len(groups), specials,
                                 np.flatnonzero(pooled))
    fine, choice = None, None
    if extra is not None:
        fine_groups, fine_of_unit, choice = extra
        fine_binning = CategoricalBinning(categories, fine_of_unit[unit_of], len(fine_groups),
                                          specials, np.flatnonzero(pooled))
        fine = (fine_binning, cats.bin_stats(fine_groups, fine_binning))
    return ColumnFit(binning, cats.bin_stats(groups, binning), one_bin_reason=reason,
                     fine=fine, bin_count=choice)
