"""Growing the bins of one column from its statistics alone (``ColumnStatistics``), as a fit
over the rows grows them: the same native tree over aggregated positions, then the same column
test, guards against noise and trend, with every sum taken per distinct value.

For class targets with whole-number weights every sum is exact, so the bins and tables equal
those of the rows. Sums of other weights or of real targets are added in another order and may
differ in the last bits, and with them a choice between two near-equal splits. A real target's
bin median cannot be had from sums; it is NaN in the tables, except under absolute error, whose
trees and medians read the distinct (value, y) pairs the statistics then keep.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from ._aggregate import FULL_BITS, ColumnStatistics
from ._binning import MISSING, CategoricalBinning, NumericBinning
from ._fit import (_COLUMN_TEST_BINS, ColumnFit, ColumnOptions, GrowthLimits, linear_quantiles,
                   user_binning)


@dataclass(frozen=True)
class StatisticsTarget:
    """What the trees need to know of the target beyond the statistics."""

    n_classes: list[int] | None   # per output, as the native trees take them; None: real values
    event: int = 1                # the event class of a binary target


def _train(stats: ColumnStatistics, values: np.ndarray, target: StatisticsTarget,
           limits: GrowthLimits) -> list[np.ndarray]:
    """The univariate tree over ``values`` (float32, strictly ascending), value ``i`` standing
    for the rows of key ``i`` of ``stats``; every bin's positions, the empty missing bin left
    out."""
    from . import _native
    if limits.criterion == "absolute_error":
        return _train_pairs(stats, values, limits)
    kw: dict[str, Any] = {"weight": stats.weight}
    if target.n_classes is not None:
        assert stats.class_weight is not None
        kw["class_weight"] = stats.class_weight
    else:
        kw["sum_y"], kw["sum_y2"] = stats.sum_y, stats.sum_y2
    bins, _, _ = _native.train_univariate_aggregated(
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
    from . import _native
    assert stats.pair_key is not None and stats.pair_y is not None
    assert stats.pair_rows is not None and stats.pair_weight is not None
    at, weight, rows = _exact_parts(stats.pair_weight, stats.pair_rows)
    assert rows is not None
    key = stats.pair_key[at]
    bins, _, _ = _native.train_univariate_aggregated(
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


def _labels_of(groups: list[np.ndarray], size: int) -> np.ndarray:
    """The group of every position, from each group's positions."""
    label = np.empty(size, dtype=np.int64)
    for g, members in enumerate(groups):
        label[members] = g
    return label


def _merged(blocks: list[tuple[int, int]], label: np.ndarray) -> np.ndarray:
    """Group labels after merging the runs ``blocks`` of consecutive groups."""
    block_of = np.empty(blocks[-1][1], dtype=np.int64)
    for b, (start, stop) in enumerate(blocks):
        block_of[start:stop] = b
    merged: np.ndarray = block_of[label]
    return merged


def _guards(stats: ColumnStatistics, label: np.ndarray, n: int, target: StatisticsTarget,
            limits: GrowthLimits) -> np.ndarray:
    """Labels after the guards against noise merged adjacent groups (see ``_fit``); group
    ``g`` holds the keys of ``stats`` labelled ``g``."""
    from ._significance import guard_blocks
    if n < 2 or limits.max_pvalue is None and limits.min_bin_events is None:
        return label
    blocks = guard_blocks(stats.summary(label, n, target.event), limits.max_pvalue,
                          limits.min_bin_events)
    return _merged(blocks, label)


def _unrelated(summary: Any, limits: GrowthLimits) -> bool:
    from ._significance import association_pvalue
    assert limits.max_column_pvalue is not None
    return len(summary) > 1 and association_pvalue(summary) > limits.max_column_pvalue


def _column_test_summary(values: ColumnStatistics, target: StatisticsTarget) -> Any:
    """What the column test reads: the statistics of up to ``_COLUMN_TEST_BINS``
    equal-frequency bins of the finite, ascending ``values``, with the edges and routing of a
    fit over the rows; None when they are one bin."""
    ends = np.cumsum(values.rows)
    q = np.linspace(0, 1, _COLUMN_TEST_BINS + 1)[1:-1]
    edges = np.unique(linear_quantiles(
        lambda r: values.keys[np.searchsorted(ends, r, side="right")], int(ends[-1]), q))
    if edges.size == 0:
        return None
    code = NumericBinning(edges, []).route(values.keys)
    return values.summary(code, edges.size + 1, target.event)


def _trend_statistic(stats: ColumnStatistics, label: np.ndarray, n: int, event: int
                     ) -> tuple[np.ndarray, np.ndarray]:
    """Per group: the trend's statistic (event rate or weighted mean) and the weight."""
    from ._aggregate import _group
    weight = _group(np.add, label, stats.weight, n)
    if stats.class_weight is not None:
        hits = _group(np.add, label, stats.class_weight[0, :, event], n)
    else:
        assert stats.sum_y is not None
        hits = _group(np.add, label, stats.sum_y[0], n)
    return hits / weight, weight


def fit_numeric_statistics(stats: ColumnStatistics, target: StatisticsTarget,
                           limits: GrowthLimits, options: ColumnOptions = ColumnOptions()
                           ) -> ColumnFit:
    """Bins of one numeric column from its statistics: ``fit_numeric`` without the rows."""
    from ._monotonic import trend_blocks

    specials = [np.asarray(g, dtype=np.float32) for g in options.special_groups]
    special = np.isin(stats.keys, np.concatenate(specials)) if specials else \
        np.zeros(stats.n_keys, dtype=bool)
    keys = np.flatnonzero(np.isfinite(stats.keys) & ~special)
    trend = None
    if keys.size == 0:
        thresholds = np.empty(0)
    elif options.user_bins is not None:
        thresholds = np.asarray(options.user_bins, dtype=np.float64)
    else:
        values = stats.take(keys)
        groups = _train(values, values.keys, target, limits)
        lows = np.array([values.keys[g[0]] for g in groups], dtype=np.float64)
        highs = np.array([values.keys[g[-1]] for g in groups], dtype=np.float64)
        # The native thresholds: the midpoint, or the lower value where the midpoint is not
        # finite or rounds onto the upper one.
        t = 0.5 * lows[1:] + 0.5 * highs[:-1]
        bounds = np.where(~np.isfinite(t) | (t == lows[1:]), highs[:-1], t)
        if values.mantissa_bits < FULL_BITS:
            # A key stands for a bucket of values: cut at the top of the lower bucket, so
            # that every value routes with its bucket.
            bounds = values.bucket_top(highs[:-1].astype(np.float32)).astype(np.float64)
        label, n = _labels_of(groups, keys.size), len(groups)
        if n > 1 and limits.max_column_pvalue is not None:
            summary = _column_test_summary(values, target)
            if summary is not None and _unrelated(summary, limits):
                label, n = np.zeros_like(label), 1
        if n > 1:
            label = _guards(values, label, n, target, limits)
            n = int(label[-1]) + 1
        if options.trend is not None and n > 1:
            stat, weight = _trend_statistic(values, label, n, target.event)

            def strength(blocks: list[tuple[int, int]]) -> float:
                return values.grouped(_merged(blocks, label), len(blocks)).strength()

            blocks, trend = trend_blocks(options.trend, stat, weight, strength)
            label = _merged(blocks, label)
        elif options.trend is not None:
            trend = options.trend if options.trend in ("ascending", "descending") else None
        # A merged group keeps the bound above its last tree bin; bounds inside it disappear.
        last = np.flatnonzero(np.diff(label))
        thresholds = bounds[np.searchsorted(np.cumsum([g.size for g in groups]), last,
                                            side="right")]
    binning = NumericBinning(thresholds, [g.tolist() for g in specials])
    return ColumnFit(binning, stats.bin_stats(binning), trend)


def _ordered_units(units: ColumnStatistics, target: StatisticsTarget,
                   limits: GrowthLimits) -> np.ndarray:
    """The group of every unit (a key of ``units``): runs of the units ordered by event rate or
    mean, cut by the univariate tree over their ranks, as a fit over the rows cuts them."""
    n_units = units.n_keys
    if n_units > 1 << 24:
        raise ValueError(f"a categorical column has {n_units} categories, more than 2**24 "
                         "can be ordered; pool the rare ones with min_category_size")
    stat, _ = _trend_statistic(units, np.arange(n_units), n_units, target.event)
    # Units are numbered in sort-key order (the pool last), so the index breaks ties.
    order = np.lexsort((np.arange(n_units), stat))
    rank = np.empty(n_units, dtype=np.int64)
    rank[order] = np.arange(n_units)
    ranked = units.take(order)
    groups = _train(ranked, np.arange(n_units, dtype=np.float32), target, limits)
    label, n = _labels_of(groups, n_units), len(groups)   # by rank
    if n > 1 and limits.max_column_pvalue is not None \
            and _unrelated(units.summary(np.arange(n_units), n_units, target.event), limits):
        label, n = np.zeros_like(label), 1
    label = _guards(ranked, label, n, target, limits)
    return label[rank]


def _chain_units(units: ColumnStatistics, target: StatisticsTarget,
                 limits: GrowthLimits) -> np.ndarray:
    """The group of every unit under the one-against-rest chain, grown one split at a time.

    Each split is the native categorical discretizer's best split of the rest: a tree of one
    split trained on rows that stand for the rest (see ``_rest_rows``), with an indicator for
    every unit that may be split off, one holding at least ``min_leaf_size`` rows and leaving
    as many behind. That is the set a fit over the rows can choose from at that node. The rows
    are, per unit of the rest:

    - one per class it holds, weighted by that class's weight in the unit (one class target),
      or one per (unit, joint classes) pair (several class outputs): the same exact class
      sums, so the same chain;
    - one per (unit, y) pair under absolute error: the same medians;
    - one at its mean y, weighted by the unit's weight, under squared error: a split's gain,
      the drop in squared error, leaves out the spread within each unit, which is the same on
      both sides of the drop; the chain is the same up to near-ties.

    The chain ends where that tree makes no split or a growth limit is reached. Groups are
    numbered as the native tree lists its leaves: the units in the order they were split off,
    then the rest.
    """
    import Binforge

    real = target.n_classes is None
    n_units = units.n_keys
    rows = units.rows
    m = max(1, limits.min_leaf_size)
    rest = np.ones(n_units, dtype=bool)
    peeled: list[int] = []
    if not (rows >= m).any() or limits.max_column_pvalue is not None and _unrelated(
            units.summary(np.arange(n_units), n_units, target.event), limits):
        # Nothing can be split off, or the column shows no association: one group.
        return np.zeros(n_units, dtype=np.int64)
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
        growth = dict(minLeafSize=1, minGainSplit=limits.min_gain, maxDepth=1, maxLeafNodes=2,
                      sample_weight=np.asarray(weight, dtype=np.float32))
        if real:
            d: Any = Binforge.CategoricalRegressionDiscretizer(limits.criterion)
            d.Train(onehot, features, label, **growth)
        else:
            d = Binforge.CategoricalClassificationDiscretizer(limits.criterion)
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
    return group


def _rest_rows(units: ColumnStatistics, rest: np.ndarray
               ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The rows a chain's next split is trained on (see ``_chain_units``): per row its unit,
    its target (uint64 class, or float32 values of every output) and its weight, exact in
    float32."""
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


def fit_categorical_statistics(stats: ColumnStatistics, target: StatisticsTarget,
                               limits: GrowthLimits, options: ColumnOptions = ColumnOptions()
                               ) -> ColumnFit:
    """Groups of one categorical column from its statistics: ``fit_categorical`` without the
    rows, ordered or chained (see ``_chain_units``)."""
    special_of = {v: g for g, group in enumerate(options.special_groups) for v in group}
    special_lists = [list(g) for g in options.special_groups]
    learned = np.array([i for i, k in enumerate(stats.keys) if k not in special_of],
                       dtype=np.int64)
    categories = [stats.keys[i] for i in learned]
    if options.user_bins is not None:
        binning, _ = user_binning(categories, options)
        return ColumnFit(binning, stats.bin_stats(binning))
    if limits.categorical_method != "ordered" and target.n_classes is not None \
            and len(target.n_classes) != 1 and stats.pair_key is None:
        raise ValueError("categorical_method='one_vs_rest' needs the rows for several class "
                         "outputs; a fit from statistics (partial_fit, Dask) chains categories "
                         "of one class target or of real targets")
    # Rare categories pool into one unit, numbered last; the missing category never pools.
    pooled = stats.rows[learned] < limits.min_category_size
    if categories and categories[-1] is MISSING:
        pooled[-1] = False
    unit_of = np.cumsum(~pooled) - 1
    n_units = int((~pooled).sum()) + (1 if pooled.any() else 0)
    unit_of[pooled] = n_units - 1
    if not categories:
        bin_of, n_groups = np.empty(0, dtype=np.int64), 0
    else:
        units = stats.take(learned).regrouped(unit_of, np.arange(n_units, dtype=np.float32))
        grow = _ordered_units if limits.categorical_method == "ordered" else _chain_units
        group_of_unit = grow(units, target, limits)
        bin_of = group_of_unit[unit_of]
        n_groups = int(group_of_unit.max()) + 1
    binning = CategoricalBinning(categories, bin_of, n_groups, special_lists,
                                 np.flatnonzero(pooled))
    return ColumnFit(binning, stats.bin_stats(binning))
