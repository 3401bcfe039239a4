"""The column source of a fit from statistics alone (``ColumnStatistics``): the same native
tree over aggregated positions, every sum taken per distinct value.

For class targets with whole-number weights every sum is exact, so the bins and tables equal
those of the rows. Sums of other weights or of real targets are added in another order and may
differ in the last bits, and with them a choice between two near-equal splits. A real target's
bin median cannot be had from sums; it is NaN in the tables, except under absolute error, whose
trees and medians read the distinct (value, y) pairs the statistics then keep.
"""
from __future__ import annotations

from typing import Any, Callable

import numpy as np

from . import _core
from . import _pipeline as pipe
from ._aggregate import FULL_BITS, ColumnStatistics, _group
from ._binning import CategoricalBinning, NumericBinning
from ._pipeline import (ColumnFit, ColumnOptions, Groups, GrowthLimits, TrainTarget,
                        rows_by_code)
from ._significance import BinSummary
from ._stats import BinStats


def _train(stats: ColumnStatistics, values: np.ndarray, target: TrainTarget,
           limits: GrowthLimits) -> list[np.ndarray]:
    """The univariate tree over ``values`` (float32, strictly ascending), value ``i`` standing
    for the rows of key ``i`` of ``stats``; every bin's positions, the empty missing bin left
    out."""
    if limits.criterion == "absolute_error":
        return _train_pairs(stats, values, limits)
    kw: dict[str, Any] = {"weight": stats.weight}
    if target.n_classes is not None:
        assert stats.class_weight is not None
        kw["class_weight"] = stats.class_weight
    else:
        kw["sum_y"], kw["sum_y2"] = stats.sum_y, stats.sum_y2
    bins, _, _ = _core.private().train_univariate_aggregated(
        values, stats.rows, target.n_classes, limits.criterion, limits.min_leaf_size,
        limits.min_gain, limits.max_depth, limits.max_leaf_nodes, **kw)
    out: list[np.ndarray] = [np.sort(b.view(np.int64)) for b in bins[:-1]]
    return out


# float32 holds every whole number up to 2**24: a larger weight travels in parts.
_FLOAT32_WHOLE = float(1 << 24)


def _train_pairs(stats: ColumnStatistics, values: np.ndarray, limits: GrowthLimits
                 ) -> list[np.ndarray]:
    """``_train`` under absolute error: the native tree over the distinct (value, y) pairs of
    ``stats``, a pair standing for its rows. A pair heavier than float32 holds exactly is
    spread over adjacent positions of the same pair (never split apart), so that the median
    index reads whole-number weights exactly."""
    assert stats.pair_key is not None and stats.pair_y is not None
    assert stats.pair_rows is not None and stats.pair_weight is not None
    at, weight, rows = _exact_parts(stats.pair_weight, stats.pair_rows)
    assert rows is not None
    key = stats.pair_key[at]
    bins, _, _ = _core.private().train_univariate_aggregated(
        values[key], rows, None, limits.criterion, limits.min_leaf_size, limits.min_gain,
        limits.max_depth, limits.max_leaf_nodes, weight=weight,
        targets=stats.pair_y[:, at].astype(np.float32))
    return [np.unique(key[b.view(np.int64)]) for b in bins[:-1]]


def _exact_parts(weight: np.ndarray, rows: np.ndarray | None = None
                 ) -> tuple[np.ndarray, np.ndarray, np.ndarray | None]:
    """Entries spread over parts whose weights float32 holds exactly: pieces of 2**24 and a
    last piece of what remains, so whole numbers stay exact and only the last piece of
    another weight rounds. Per part: its entry, its weight and, with ``rows`` (then at most
    as many parts as rows, each standing for at least one), its rows."""
    k = np.maximum(np.ceil(weight / _FLOAT32_WHOLE), 1).astype(np.int64)
    if rows is not None:
        k = np.minimum(k, rows)
    if not (k > 1).any():
        return np.arange(weight.size), weight, rows
    at = np.repeat(np.arange(weight.size), k)
    j = np.arange(at.size) - np.repeat(np.cumsum(k) - k, k)  # part within its entry
    kk, w = k[at], weight[at]
    # Fewer rows than pieces of 2**24 (rows of huge weights): equal parts, as near as it gets.
    covered = kk * _FLOAT32_WHOLE >= w
    part = np.where(covered, np.where(j < kk - 1, _FLOAT32_WHOLE, w - (kk - 1) * _FLOAT32_WHOLE),
                    w / kk)
    return at, part, None if rows is None else rows[at] // kk + (j < rows[at] % kk)


def _labels_of(groups: Groups, size: int) -> np.ndarray:
    """The group of every position, from each group's positions."""
    label = np.empty(size, dtype=np.int64)
    for g, members in enumerate(groups):
        label[members] = g
    return label


class StatisticsSums:
    """Sums over groups of the keys of ``stats``, each summed key by key in key order."""

    def __init__(self, stats: ColumnStatistics, target: TrainTarget) -> None:
        self.stats, self.target = stats, target

    def summary(self, groups: Groups) -> BinSummary:
        return self.stats.summary(_labels_of(groups, self.stats.n_keys), len(groups),
                                  self.target.event)

    def trend_statistic(self, groups: Groups) -> tuple[np.ndarray, np.ndarray]:
        stats, n = self.stats, len(groups)
        label = _labels_of(groups, stats.n_keys)
        weight = _group(np.add, label, stats.weight, n)
        if stats.class_weight is not None:
            hits = _group(np.add, label, stats.class_weight[0, :, self.target.event], n)
        else:
            assert stats.sum_y is not None
            hits = _group(np.add, label, stats.sum_y[0], n)
        return hits / weight, weight

    def strength(self, groups: Groups) -> float:
        return self.stats.grouped(_labels_of(groups, self.stats.n_keys), len(groups)).strength()


class StatisticsValues(StatisticsSums):
    """Keys of a numeric column, special and missing ones taken out; ``values`` are what the
    tree reads of them (the keys themselves, or ranks). ``full`` holds every key, for the
    tables."""

    def __init__(self, stats: ColumnStatistics, values: np.ndarray, target: TrainTarget,
                 full: ColumnStatistics) -> None:
        super().__init__(stats, target)
        self.values, self.full = values, full

    def any_finite(self) -> bool:
        return self.stats.n_keys > 0

    def train(self, limits: GrowthLimits) -> Groups:
        return _train(self.stats, self.values, self.target, limits)

    def ends(self, groups: Groups) -> tuple[np.ndarray, np.ndarray]:
        lows = np.array([self.values[g[0]] for g in groups], dtype=np.float64)
        highs = np.array([self.values[g[-1]] for g in groups], dtype=np.float64)
        return lows, highs

    def bucket_bounds(self, highs: np.ndarray) -> np.ndarray | None:
        if self.stats.mantissa_bits >= FULL_BITS:
            return None
        return self.stats.bucket_top(highs.astype(np.float32)).astype(np.float64)

    def column_test_summary(self, edges_of: Callable[..., np.ndarray]) -> BinSummary | None:
        stats = self.stats
        ends = np.cumsum(stats.rows)
        edges = edges_of(int(ends[-1]),
                         lambda r: stats.keys[np.searchsorted(ends, r, side="right")])
        if edges.size == 0:
            return None
        code = NumericBinning(edges, []).route(stats.keys)  # the routing of a fit over rows
        return stats.summary(code, edges.size + 1, self.target.event)

    def groups_of_edges(self, thresholds: np.ndarray) -> Groups:
        code = np.searchsorted(thresholds, self.values.astype(np.float64), side="left")
        return rows_by_code(code, thresholds.size + 1)

    def bin_stats(self, groups: Groups, binning: NumericBinning) -> BinStats:
        # Every key of the column routes to its bin, special and missing ones included.
        return self.full.bin_stats(binning)


class StatisticsColumn:
    """A column's statistics, numeric or categorical, against what the trees know of the
    target."""

    def __init__(self, stats: ColumnStatistics, target: TrainTarget) -> None:
        self.stats, self.target = stats, target

    def without(self, specials: Any) -> Any:
        stats = self.stats
        if stats.categorical:
            return self._categories(specials)
        special = np.isin(stats.keys, np.concatenate(specials)) if specials else \
            np.zeros(stats.n_keys, dtype=bool)
        values = stats.take(np.flatnonzero(np.isfinite(stats.keys) & ~special))
        return StatisticsValues(values, values.keys, self.target, stats)

    def _categories(self, special_groups: tuple[tuple[Any, ...], ...]) -> "StatisticsCategories":
        special_of = {v for group in special_groups for v in group}
        learned = np.array([i for i, k in enumerate(self.stats.keys) if k not in special_of],
                           dtype=np.int64)
        return StatisticsCategories(self.stats, learned, self.target)


class StatisticsUnits(StatisticsSums):
    """A categorical column's units as the keys of their own statistics."""

    def __init__(self, stats: ColumnStatistics, target: TrainTarget) -> None:
        super().__init__(stats, target)
        self.n_units, self.counts = stats.n_keys, stats.rows

    def unit_members(self) -> Groups:
        return [np.array([u]) for u in range(self.n_units)]

    def unit_statistic(self) -> np.ndarray:
        return self.trend_statistic(self.unit_members())[0]

    def ranked(self, rank: np.ndarray) -> StatisticsValues:
        ranked = self.stats.take(np.argsort(rank))
        return StatisticsValues(ranked, np.arange(self.n_units, dtype=np.float32), self.target,
                                ranked)

    def grouping(self, group_of_unit: np.ndarray, n: int) -> Groups:
        return rows_by_code(group_of_unit, n)

    def chain(self, limits: GrowthLimits) -> tuple[Groups, np.ndarray]:
        """The chain grown one split at a time.

        Each split is the native categorical discretizer's best split of the rest: a tree of
        one split trained on rows that stand for the rest (see ``_rest_rows``), with an
        indicator for every unit that may be split off, one holding at least ``min_leaf_size``
        rows and leaving as many behind. That is the set a fit over the rows can choose from
        at that node. The rows are, per unit of the rest:

        - one per class it holds, weighted by that class's weight in the unit (one class
          target), or one per (unit, joint classes) pair (several class outputs): the same
          exact class sums, so the same chain;
        - one per (unit, y) pair under absolute error: the same medians;
        - one at its mean y, weighted by the unit's weight, under squared error: a split's
          gain, the drop in squared error, leaves out the spread within each unit, which is
          the same on both sides of the drop; the chain is the same up to near-ties.

        The chain ends where that tree makes no split or a growth limit is reached. Groups
        are numbered as the native tree lists its leaves: the units in the order they were
        split off, then the rest.
        """
        units, target, n_units = self.stats, self.target, self.n_units
        real = target.n_classes is None
        rows = units.rows
        m = max(1, limits.min_leaf_size)
        rest = np.ones(n_units, dtype=bool)
        peeled: list[int] = []
        max_splits = min(limits.max_depth or n_units, (limits.max_leaf_nodes or n_units + 1) - 1)
        while len(peeled) < max_splits:
            left = int(rows[rest].sum())
            valid = np.flatnonzero(rest & (rows >= m) & (left - rows >= m))
            if valid.size == 0:
                break
            unit_of_row, label, weight = _rest_rows(units, rest)
            column = np.full(n_units, -1, dtype=np.int64)
            column[valid] = np.arange(valid.size)
            onehot = np.zeros((unit_of_row.size, valid.size), dtype=np.bool_)
            at = column[unit_of_row]
            has = np.flatnonzero(at >= 0)
            onehot[has, at[has]] = True
            features = np.arange(valid.size, dtype=np.uint64)
            growth = dict(minLeafSize=1, minGainSplit=limits.min_gain, maxDepth=1,
                          maxLeafNodes=2, sample_weight=np.asarray(weight, dtype=np.float32))
            if real:
                d: Any = _core.categorical_discretizer(False)(limits.criterion)
                d.Train(onehot, features, label, **growth)
            else:
                d = _core.categorical_discretizer(True)(limits.criterion)
                d.Train(onehot, features, label, target.n_classes, **growth)
            sides = [g.view(np.int64) for g in d.getInSampleDiscretizations()[:-1] if g.size]
            if len(sides) < 2:
                break
            # The side split off holds the rows of one unit, each with that unit's indicator.
            off = [members for g in sides if onehot[g].any(axis=1).all()
                   and (members := np.unique(unit_of_row[g])).size == 1]
            if len(sides) != 2 or not off:
                raise RuntimeError("a one-against-rest split did not split off one category")
            peeled.append(int(off[0][0]))
            rest[peeled[-1]] = False
        group = np.full(n_units, len(peeled), dtype=np.int64)
        for g, u in enumerate(peeled):
            group[u] = g
        return self.grouping(group, len(peeled) + 1), group


def _rest_rows(units: ColumnStatistics, rest: np.ndarray
               ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The rows a chain's next split is trained on (see ``StatisticsUnits.chain``): per row its
    unit, its target (uint64 class, or float32 values of every output) and its weight, exact
    in float32."""
    if units.pair_key is not None and units.pair_y is not None \
            and units.pair_weight is not None:
        # One row per (unit, y) pair: the joint classes of several outputs, or real values.
        key, weight, y = units.pair_key, units.pair_weight, units.pair_y
    elif units.class_weight is not None:
        # One row per unit of the rest and class it holds.
        cw = units.class_weight[0]
        unit_of_row, label = np.nonzero((cw > 0) & rest[:, None])
        at, weight, _ = _exact_parts(cw[unit_of_row, label])
        return unit_of_row[at], label[at].astype(np.uint64), weight
    else:
        assert units.sum_y is not None
        key, weight = np.arange(units.n_keys), units.weight
        with np.errstate(invalid="ignore", divide="ignore"):
            y = units.sum_y / weight
    mine = np.flatnonzero(rest[key] & (weight > 0))
    at, parts, _ = _exact_parts(weight[mine])
    t = y[:, mine[at]].T.astype(np.uint64 if units.class_weight is not None else np.float32)
    return key[mine[at]], t[:, 0].copy() if t.shape[1] == 1 else t, parts


class StatisticsCategories:
    """The categories of a categorical column's statistics (its keys at ``learned``, special
    ones left out), in the keys' sort-key order."""

    def __init__(self, stats: ColumnStatistics, learned: np.ndarray,
                 target: TrainTarget) -> None:
        self.stats, self.learned, self.target = stats, learned, target
        self.categories = [stats.keys[i] for i in learned]
        self.counts = stats.rows[learned]

    def grouped(self, bin_of: np.ndarray, n: int) -> Groups:
        return rows_by_code(bin_of, n, self.learned)

    def units(self, unit_of: np.ndarray, n_units: int) -> StatisticsUnits:
        return StatisticsUnits(self.stats.take(self.learned).regrouped(
            unit_of, np.arange(n_units, dtype=np.float32)), self.target)

    def bin_stats(self, groups: Groups, binning: CategoricalBinning) -> BinStats:
        return self.stats.bin_stats(binning)


def fit_numeric_statistics(stats: ColumnStatistics, target: TrainTarget,
                           limits: GrowthLimits, options: ColumnOptions = ColumnOptions()
                           ) -> ColumnFit:
    """Bins of one numeric column from its statistics: ``_pipeline.fit_numeric`` without the
    rows."""
    return pipe.fit_numeric(StatisticsColumn(stats, target), limits, options)


def fit_categorical_statistics(stats: ColumnStatistics, target: TrainTarget,
                               limits: GrowthLimits, options: ColumnOptions = ColumnOptions()
                               ) -> ColumnFit:
    """Groups of one categorical column from its statistics: ``_pipeline.fit_categorical``
    without the rows, ordered or chained (see ``StatisticsUnits.chain``)."""
    if options.user_bins is None and limits.categorical_method != "ordered" \
            and target.n_classes is not None and len(target.n_classes) != 1 \
            and stats.pair_key is None:
        raise ValueError("categorical_method='one_vs_rest' needs the rows for several class "
                         "outputs; a fit from statistics (partial_fit, Dask) chains categories "
                         "of one class target or of real targets")
    return pipe.fit_categorical(StatisticsColumn(stats, target), limits, options)

