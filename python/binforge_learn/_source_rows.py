"""The column source of a fit over the training rows: every sum is taken over the rows
themselves, in their order, and the trees are the native ones grown on the rows.

``fit_numeric`` and ``fit_categorical`` are the unit of parallel work: one column of rows
against the shared target.
"""
from __future__ import annotations

from typing import Any, Callable

import numpy as np

from . import _binning
from . import _core
from . import _columns as cols
from . import _pipeline as pipe
from ._binning import CategoricalBinning, NumericBinning, _category_sort_key
from ._pipeline import (ColumnFit, ColumnOptions, Groups, GrowthLimits, TrainTarget,
                        rows_by_code)
from ._significance import BinSummary
from ._stats import BinStats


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
    counted = counts and target.is_classification and target.weight is None
    out = _core.private().train_univariate(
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


def _summary(groups: list[np.ndarray], target: TrainTarget) -> BinSummary:
    if target.y_codes is not None:
        assert target.n_classes is not None
        return BinSummary.compute(groups, target.stats_weight, y_codes=target.y_codes,
                                  n_classes=max(target.n_classes), event=target.event)
    return BinSummary.compute(groups, target.stats_weight, y_values=target.y_values)


def _take(target: TrainTarget, rows: np.ndarray) -> TrainTarget:
    """The target restricted to ``rows``."""
    def sub(a: np.ndarray | None) -> np.ndarray | None:
        return None if a is None else a[rows]
    return TrainTarget(sub(target.native), target.n_classes, sub(target.stats_weight),
                       sub(target.weight),
                       None if target.y_codes is None else [c[rows] for c in target.y_codes],
                       None if target.y_values is None else [v[rows] for v in target.y_values],
                       target.event)


def _as_rows(groups: list[np.ndarray], index: np.ndarray | None) -> list[np.ndarray]:
    """Row numbers of every group in the full column, from positions in a subset."""
    out = [g.view(np.int64) if g.dtype == np.uint64 else g for g in groups]
    return out if index is None else [index[g] for g in out]


class RowSums:
    """Sums over groups of rows of ``target``, each adding its rows in the group's order."""

    def __init__(self, target: TrainTarget) -> None:
        self.target = target

    def summary(self, groups: Groups) -> BinSummary:
        return _summary(groups, self.target)

    def trend_statistic(self, groups: Groups) -> tuple[np.ndarray, np.ndarray]:
        t = self.target
        w = t.stats_weight
        weight = np.array([g.size if w is None else w[g].sum() for g in groups],
                          dtype=np.float64)
        if t.y_codes is not None:
            y, e = t.y_codes[0], t.event
            hits = np.array([np.count_nonzero(y[g] == e) if w is None else w[g][y[g] == e].sum()
                             for g in groups], dtype=np.float64)
        else:
            assert t.y_values is not None
            v = t.y_values[0]
            hits = np.array([v[g].sum() if w is None else np.dot(w[g], v[g]) for g in groups])
        return hits / weight, weight

    def strength(self, groups: Groups) -> float:
        return _stats(groups, self.target).strength()


def _any_finite(x: np.ndarray) -> bool:
    """Whether ``x`` holds a finite value; a column's first values nearly always answer, which
    spares the pass over a long strided column."""
    return bool(np.isfinite(x[:64]).any() or np.isfinite(x[64:]).any())


class RowValues(RowSums):
    """The rows of a float32 column that hold no special value, against their target.

    ``index`` maps them to the full column's rows (None: every row); ``special_rows`` are the
    full column's rows of every special group, and ``full`` its target, for the tables.
    ``ranks`` marks a column of category ranks, which has no missing value.
    """

    def __init__(self, x: np.ndarray, target: TrainTarget, full: TrainTarget,
                 index: np.ndarray | None = None, special_rows: Groups | None = None,
                 owned: bool = False, ranks: bool = False) -> None:
        super().__init__(target)
        self.x, self.full, self.index = x, full, index
        self.special_rows = special_rows or []
        self.owned, self.ranks = owned, ranks
        self._missing = np.empty(0, dtype=np.int64)
        # The tree's rows and class counts per leaf, once trained with counts.
        self._leaves: tuple[list[int], np.ndarray] | None = None

    def any_finite(self) -> bool:
        return _any_finite(self.x)

    def train(self, limits: GrowthLimits) -> Groups:
        rows_per_bin, leaf_counts = _univariate_bins(limits, self.x, self.target,
                                                     counts=not self.ranks, owned=self.owned)
        if self.ranks and len(rows_per_bin[-1]):
            raise RuntimeError("a categorical training row fell in the missing-value bin")
        groups = [g.view(np.int64) for g in rows_per_bin[:-1]]
        self._missing = rows_per_bin[-1].view(np.int64)
        if leaf_counts is not None:
            self._leaves = ([g.size for g in groups], leaf_counts)
        return groups

    def _leaf_summary(self, groups: Groups) -> BinSummary | None:
        """The summary of the tree's own leaves from the class counts it summed, when
        ``groups`` are those leaves: exact counts, equal to the sums over their rows."""
        if self._leaves is None or len(groups) != len(self._leaves[0]) \
                or any(g.size != n for g, n in zip(groups, self._leaves[0])):
            return None
        counts = self._leaves[1][:-1].transpose(1, 0, 2)  # (outputs, leaves, classes)
        return BinSummary.of_counts(counts, self.target.event)

    def summary(self, groups: Groups) -> BinSummary:
        fast = self._leaf_summary(groups)
        return fast if fast is not None else super().summary(groups)

    def trend_statistic(self, groups: Groups) -> tuple[np.ndarray, np.ndarray]:
        fast = self._leaf_summary(groups)
        if fast is None or fast.class_weight is None:
            return super().trend_statistic(groups)
        weight = fast.weight
        return fast.class_weight[0, :, self.target.event] / weight, weight

    def ends(self, groups: Groups) -> tuple[np.ndarray, np.ndarray]:
        # A leaf's rows come by increasing value.
        lows = self.x[np.array([g[0] for g in groups], dtype=np.int64)].astype(np.float64)
        highs = self.x[np.array([g[-1] for g in groups], dtype=np.int64)].astype(np.float64)
        return lows, highs

    def bucket_bounds(self, highs: np.ndarray) -> None:
        return None

    def column_test_summary(self, edges_of: Callable[..., np.ndarray]) -> BinSummary | None:
        """The column test's bins over the finite values; ``owned``: the values are a copy of
        the fit's own, which the private module may read without the GIL."""
        values, target, owned = self.x, self.target, self.owned
        native = _binning._native
        k = None if target.n_classes is None else max(max(target.n_classes), 2)
        if target.y_codes is not None and target.stats_weight is None and native is not None \
                and k is not None and k <= 1 << 16:
            # Unit weights: the column is read where it lies, twice for the quantiles (no
            # sort) and once for the class counts of every bin, where the missing-value bin
            # takes the non-finite values out.
            n_finite = int(native.finite_order_statistics(values, np.empty(0, np.uint64),
                                                          owned=owned)[0])
            edges = edges_of(n_finite, lambda r: native.finite_order_statistics(
                values, r.astype(np.uint64), owned=owned)[1])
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
        edges = edges_of(s.size, lambda r: s[r])
        del s
        if edges.size == 0:
            return None
        n = edges.size + 1
        codes = NumericBinning(edges, []).route(v)  # as transform routes: the native router
        if target.y_codes is None:
            return _summary(rows_by_code(codes, n, rows), target)
        assert target.n_classes is not None
        # Rows stay in increasing order within each bin, as the lists of rows per bin hold
        # them, so every sum adds the same numbers in the same order.
        every = rows.size == values.size  # then rows is 0, 1, 2, ...
        return BinSummary.of_labels(None if every else rows, codes, n, target.stats_weight,
                                    y_codes=target.y_codes,
                                    n_classes=max(target.n_classes), event=target.event)

    def groups_of_edges(self, thresholds: np.ndarray) -> Groups:
        finite = np.isfinite(self.x)
        rows = np.flatnonzero(finite)
        codes = np.searchsorted(thresholds, self.x[rows].astype(np.float64), side="left")
        self._missing, self._leaves = np.flatnonzero(~finite), None
        return rows_by_code(codes, thresholds.size + 1, rows)

    def bin_stats(self, groups: Groups, binning: NumericBinning) -> BinStats:
        if self._leaves is not None:
            return _stats_of_leaves(groups, *self._leaves, self.special_rows, self.full)
        return _stats(_as_rows(groups, self.index) + self.special_rows
                      + _as_rows([self._missing], self.index), self.full)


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


class RowColumn:
    """A float32 column of training rows."""

    def __init__(self, x: np.ndarray, target: TrainTarget) -> None:
        self.x, self.target = x, target

    def without(self, specials: list[np.ndarray]) -> RowValues:
        x, target = self.x, self.target
        special_rows = [np.flatnonzero(np.isin(x, g)) for g in specials]
        if any(r.size for r in special_rows):
            index = np.flatnonzero(~np.isin(x, np.concatenate(specials)))
            # Rows taken out for special values leave a copy of the fit's own.
            return RowValues(x[index], _take(target, index), target, index, special_rows,
                             owned=True)
        return RowValues(x, target, target, None, special_rows, owned=cols.is_own_copy(x))


class RowUnits(RowSums):
    """A categorical column's rows by unit (``rows_unit``, below ``n_units``)."""

    def __init__(self, rows_unit: np.ndarray, n_units: int, target: TrainTarget) -> None:
        super().__init__(target)
        self.rows_unit, self.n_units = rows_unit, n_units
        self.counts = np.bincount(rows_unit, minlength=n_units)

    def unit_members(self) -> Groups:
        return rows_by_code(self.rows_unit, self.n_units)

    def unit_statistic(self) -> np.ndarray:
        t, w = self.target, self.target.stats_weight
        weight = np.bincount(self.rows_unit, weights=w, minlength=self.n_units)
        if t.y_codes is not None:
            hit = (t.y_codes[0] == t.event).astype(np.float64)
        else:
            assert t.y_values is not None
            hit = t.y_values[0]
        hits = np.bincount(self.rows_unit, weights=hit if w is None else hit * w,
                           minlength=self.n_units)
        return hits / weight

    def ranked(self, rank: np.ndarray) -> RowValues:
        return RowValues(rank[self.rows_unit].astype(np.float32), self.target, self.target,
                         owned=True, ranks=True)

    def grouping(self, group_of_unit: np.ndarray, n: int) -> Groups:
        return rows_by_code(group_of_unit[self.rows_unit], n)

    def chain(self, limits: GrowthLimits) -> tuple[Groups, np.ndarray]:
        """The native chain over indicator columns.

        Only units that can be split off get indicator columns. The rows of the others have
        none: they stay on the rest side of every split, as they would with a never-chosen
        indicator, so every node holds the same rows in the same order, its sums are the
        same, and the chain is the one the full one-hot would grow.
        """
        rows_unit, n_units, target = self.rows_unit, self.n_units, self.target
        n_rows = rows_unit.size
        eligible = np.flatnonzero(self.counts >= max(1, limits.min_leaf_size))
        column_of = np.full(n_units, -1, dtype=np.int64)
        column_of[eligible] = np.arange(eligible.size)
        row_column = column_of[rows_unit]
        has = np.flatnonzero(row_column >= 0)
        # One byte per cell: the binding converts to float32 itself.
        onehot = np.zeros((n_rows, eligible.size), dtype=np.bool_)
        onehot[has, row_column[has]] = True
        del row_column, has
        cls = _core.categorical_discretizer(target.is_classification)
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


class RowCategories:
    """The training rows of a categorical column that hold no special category, by category
    (``rows_cat`` indexes ``categories``)."""

    def __init__(self, categories: list[Any], rows_cat: np.ndarray, target: TrainTarget,
                 full: TrainTarget, index: np.ndarray | None, special_rows: Groups) -> None:
        self.categories, self.rows_cat = categories, rows_cat
        self.target, self.full, self.index, self.special_rows = target, full, index, special_rows
        self.counts = np.bincount(rows_cat, minlength=len(categories))

    def grouped(self, bin_of: np.ndarray, n: int) -> Groups:
        return rows_by_code(bin_of[self.rows_cat], n)

    def units(self, unit_of: np.ndarray, n_units: int) -> RowUnits:
        return RowUnits(unit_of[self.rows_cat], n_units, self.target)

    def bin_stats(self, groups: Groups, binning: CategoricalBinning) -> BinStats:
        return _stats(_as_rows(groups, self.index) + self.special_rows
                      + [np.empty(0, dtype=np.int64)], self.full)


class RowCategoricalColumn:
    """A factorised column of training rows (``cat_codes`` index ``uniques``)."""

    def __init__(self, uniques: list[Any], cat_codes: np.ndarray, target: TrainTarget) -> None:
        self.uniques, self.cat_codes, self.target = uniques, cat_codes, target

    def without(self, special_groups: tuple[tuple[Any, ...], ...]) -> RowCategories:
        uniques, cat_codes, target = self.uniques, self.cat_codes, self.target
        special_of = {v: g for g, group in enumerate(special_groups) for v in group}
        is_special = np.array([u in special_of for u in uniques], dtype=bool)
        special_rows = [np.empty(0, dtype=np.int64) for _ in special_groups]
        index = None
        target_fit = target
        if is_special.any():
            row_special = is_special[cat_codes]
            for u in np.flatnonzero(is_special):
                g = special_of[uniques[u]]
                special_rows[g] = np.union1d(special_rows[g], np.flatnonzero(cat_codes == u))
            index = np.flatnonzero(~row_special)
            cat_codes, target_fit = cat_codes[index], _take(target, index)
        # Categories in a fixed order (sorted by type, then value; missing last), so that
        # equal data gives equal bins whatever order the rows came in. Values equal as Python
        # keys (1 and 1.0) share one category.
        present = np.flatnonzero(np.bincount(cat_codes, minlength=len(uniques)))
        merged: dict[Any, int] = {}
        for u in present:
            merged.setdefault(uniques[u], len(merged))
        categories = sorted(merged, key=_category_sort_key)
        position = {c: i for i, c in enumerate(categories)}
        lut = np.full(len(uniques), -1, dtype=np.int64)
        for u in present:
            lut[u] = position[uniques[u]]
        return RowCategories(categories, lut[cat_codes], target_fit, target, index,
                             special_rows)


def fit_numeric(x: np.ndarray, target: TrainTarget, limits: GrowthLimits,
                options: ColumnOptions = ColumnOptions()) -> ColumnFit:
    """Bins of one float32 column of training rows, and their statistics (see
    ``_pipeline.fit_numeric``)."""
    return pipe.fit_numeric(RowColumn(x, target), limits, options)


def fit_categorical(uniques: list[Any], cat_codes: np.ndarray, target: TrainTarget,
                    limits: GrowthLimits, options: ColumnOptions = ColumnOptions()) -> ColumnFit:
    """Groups of one factorised column of training rows (``cat_codes`` index ``uniques``;
    see ``_pipeline.fit_categorical``)."""
    return pipe.fit_categorical(RowCategoricalColumn(uniques, cat_codes, target), limits,
                                options)
