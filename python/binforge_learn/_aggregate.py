"""Mergeable statistics of one column: per distinct value, what its bins' tables need, in far
less room than the rows.

A numeric column is keyed by its distinct float32 values (as the native trees read them; NaN
and infinite values share one missing key, sorted last), a categorical column by its
categories (sorted by type, then value; the missing category last). Per key it holds the
rows, their weight and either, for class targets, the weight and rows of every class, or,
for real targets, the weighted sums of y and y squared and the smallest and largest y. Where
a fit needs more, it also keeps every distinct (key, y) pair with its rows and weight: the
medians of absolute error, or the joint classes of several class outputs. That is exact, but
as many pairs as the rows in the worst case.

Merging adds counts and sums key by key, so it is exact, and associative and commutative,
whenever the sums are: always for counts, and for weights and class weights when the weights
are whole numbers (below 2**53). Other float sums are added in another order than over the
whole table, so they may differ in the last bits. A standard deviation from the sums may differ
from the two-pass one of the rows by about 1e-12 relative to the mean's magnitude.
"""
from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Any

import numpy as np

from ._binning import MISSING, CategoricalBinning, NumericBinning, _category_sort_key
from ._buckets import FULL_BITS, bucket_top, cut, fitting_bits, joint_values
from ._gather import chunk_fields, reduced_pairs
from ._gather import group as _group
from ._significance import BinSummary
from ._statistics_bytes import PAIRS as _PAIRS
from ._statistics_bytes import SUMS as _SUMS
from ._statistics_bytes import check_fields, npz_bytes, statistics_arrays
from ._stats import BinStats


class DistinctValuesWarning(UserWarning):
    """A fit from statistics grouped the values of some columns into buckets, past
    ``max_distinct`` distinct values: their bin edges are as fine as the buckets."""


@dataclass(frozen=True, eq=False)
class ColumnStatistics:
    """Per key of one column: rows, weight and target statistics (see the module docstring).

    Attributes
    ----------
    keys : ndarray
        float32, ascending with NaN (missing) last, for a numeric column; object (the
        categories, ``MISSING`` last) for a categorical one.
    rows : ndarray of int64, shape (n_keys,)
    weight : ndarray of float64, shape (n_keys,)
    class_weight : ndarray of float64, shape (n_outputs, n_keys, n_classes), or None
    class_rows : ndarray of int64, same shape, or None
    sum_y, sum_y2, min_y, max_y : ndarray of float64, shape (n_outputs, n_keys), or None
        Weighted sums of y and y**2, and the extremes of y (real targets).
    pair_key : ndarray of int64, shape (n_pairs,), or None
        The distinct (key, y) pairs, where kept: the key's position, sorted by key and then
        by y (output by output). None when pairs are not kept.
    pair_y : ndarray of float64, shape (n_outputs, n_pairs), or None
        The pairs' y: real values, or class indices.
    pair_rows : ndarray of int64, shape (n_pairs,), or None
    pair_weight : ndarray of float64, shape (n_pairs,), or None
    mantissa_bits : int
        23 when every key is a distinct float32 value. Fewer when the keys were coarsened to
        stay within a cap (:meth:`within`): a key then stands for a bucket, every float32
        whose mantissa, cut to this many bits (toward zero), is the key's.
    bucket_values : ndarray of float32, shape (n_keys,), or None
        Of buckets (``mantissa_bits`` below 23): per key, the one value its rows hold, NaN
        where they hold several or where that is not known. Kept as statistics are gathered,
        coarsened and merged by :meth:`merge_within`; None (not known) after :meth:`merge`
        and :meth:`from_bytes`, as ``to_bytes`` leaves it out.

    Examples
    --------
    The statistics of two chunks merge into those of both, and travel as bytes (as between
    the workers of a distributed fit):

    >>> import numpy as np
    >>> from binforge_learn import ColumnStatistics
    >>> first = ColumnStatistics.of_column(np.array([1.0, 2.0, 2.0]), None,
    ...                                    y_codes=[np.array([0, 1, 1])], n_classes=2)
    >>> second = ColumnStatistics.of_column(np.array([2.0, 3.0]), None,
    ...                                     y_codes=[np.array([0, 1])], n_classes=2)
    >>> both = first.merge(second)
    >>> both.keys, both.rows
    (array([1., 2., 3.], dtype=float32), array([1, 3, 1]))
    >>> both.class_weight[0]  # per key, the weight of class 0 and of class 1
    array([[1., 0.],
           [1., 2.],
           [0., 1.]])
    >>> received = ColumnStatistics.from_bytes(both.to_bytes())
    >>> np.array_equal(received.class_weight, both.class_weight)
    True
    """

    keys: np.ndarray
    rows: np.ndarray
    weight: np.ndarray
    class_weight: np.ndarray | None = None
    class_rows: np.ndarray | None = None
    sum_y: np.ndarray | None = None
    sum_y2: np.ndarray | None = None
    min_y: np.ndarray | None = None
    max_y: np.ndarray | None = None
    pair_key: np.ndarray | None = None
    pair_y: np.ndarray | None = None
    pair_rows: np.ndarray | None = None
    pair_weight: np.ndarray | None = None
    mantissa_bits: int = FULL_BITS
    bucket_values: np.ndarray | None = None

    @property
    def categorical(self) -> bool:
        """True for a categorical column's statistics (keyed by categories)."""
        return bool(self.keys.dtype == object)

    @property
    def n_keys(self) -> int:
        """The number of distinct values (or categories)."""
        return int(self.keys.size)

    @property
    def n_pairs(self) -> int | None:
        """The number of distinct (key, y) pairs, or None when pairs are not kept."""
        return None if self.pair_key is None else int(self.pair_key.size)

    @property
    def nbytes(self) -> int:
        """Bytes held by the arrays (category objects counted as pointers)."""
        return sum(a.nbytes for a in self._arrays().values())

    def _arrays(self) -> dict[str, np.ndarray]:
        return {k: v for k in ("keys", *_SUMS, "min_y", "max_y", *_PAIRS)
                if (v := getattr(self, k)) is not None}

    def _key_arrays(self) -> dict[str, np.ndarray]:
        return {k: v for k, v in self._arrays().items() if k not in _PAIRS}

    def _with_pairs(self, key: np.ndarray) -> dict[str, np.ndarray]:
        """These pairs with their keys moved to ``key`` (one per pair; -1 drops a pair), as
        fields: re-sorted, and pairs that now meet summed."""
        if self.pair_key is None or self.pair_y is None or self.pair_rows is None \
                or self.pair_weight is None:
            return {}
        keep = key >= 0
        return reduced_pairs(key[keep], self.pair_y[:, keep], self.pair_rows[keep],
                             self.pair_weight[keep])

    # -- building ------------------------------------------------------------------------------

    @classmethod
    def of_column(cls, column: Any, weight: np.ndarray | None, *,
                  y_codes: list[np.ndarray] | None = None, n_classes: int = 0,
                  y_values: list[np.ndarray] | None = None, pairs: bool = False,
                  max_keys: int | None = None) -> "ColumnStatistics":
        """The statistics of one chunk of a column.

        ``column`` is a numeric array (read as float32) or, for a categorical column, the pair
        ``(uniques, codes)`` of a factorised one (``_columns.factorize``). Rows of weight 0 take
        no part, as in fit. Classification passes per output the rows' class indices below
        ``n_classes``; regression passes per output the rows' values. ``pairs`` keeps the
        distinct (key, y) pairs too. ``weight`` None stands for a weight of 1 on every
        row. ``max_keys`` gives what ``.within(max_keys)`` gives, bit for bit, without
        holding the finer statistics of a numeric column first (pairs, which are never
        coarsened, are left to :meth:`within`).
        """
        fields, capped = chunk_fields(column, weight, y_codes, n_classes, y_values, pairs,
                                      max_keys)
        out = cls(**fields)
        return out if capped or pairs or out.categorical else out.within(max_keys)

    # -- merging -------------------------------------------------------------------------------

    def merge(self, other: "ColumnStatistics") -> "ColumnStatistics":
        """The statistics of both chunks' rows together (see the module docstring on exactness).

        Raises ValueError when the two describe different kinds of column or target.
        """
        if not isinstance(other, ColumnStatistics):
            raise TypeError(f"merge takes ColumnStatistics, not {type(other).__name__}")
        mine, theirs = self._arrays().keys(), other._arrays().keys()
        if self.categorical != other.categorical or mine != theirs:
            raise ValueError("cannot merge statistics of different kinds of column or target: "
                             f"{sorted(mine)} against {sorted(theirs)}")
        if self.class_weight is not None and other.class_weight is not None \
                and self.class_weight.shape[::2] != other.class_weight.shape[::2]:
            raise ValueError("cannot merge statistics of different classes or outputs")
        self._check()
        other._check()
        if self.mantissa_bits != other.mantissa_bits:
            if self.categorical:
                raise ValueError("cannot merge statistics of categories whose mantissa_bits "
                                 f"differ ({self.mantissa_bits} and {other.mantissa_bits})")
            # Buckets nest: the finer side coarsens to the other's, exactly.
            bits = min(self.mantissa_bits, other.mantissa_bits)
            self, other = self.coarsened(bits), other.coarsened(bits)
        both = np.concatenate([self.keys, other.keys])
        if self.categorical:
            index: dict[Any, int] = {}
            keys_list: list[Any] = []
            inverse = np.empty(both.size, dtype=np.int64)
            for i, k in enumerate(both):
                # Categories that Python holds equal (False and 0, 1 and 1.0) are one, as
                # factorising a whole column makes them; the first chunk's spelling stays.
                if k not in index:
                    index[k] = len(keys_list)
                    keys_list.append(k)
                inverse[i] = index[k]
            order = sorted(range(len(keys_list)), key=lambda i: _category_sort_key(keys_list[i]))
            rank = np.empty(len(keys_list), dtype=np.int64)
            rank[order] = np.arange(len(keys_list))
            keys = np.empty(len(keys_list), dtype=object)
            keys[:] = [keys_list[i] for i in order]
            inverse = rank[inverse]
        else:
            # Both key lists are sorted and distinct, NaN last: their union, and where each
            # key lands in it, without sorting the statistics themselves.
            keys = np.union1d(self.keys, other.keys).astype(np.float32)
            inverse = np.concatenate([np.searchsorted(keys, self.keys),
                                      np.searchsorted(keys, other.keys)])
        del both
        # Each side's keys land on distinct slots, so each side is placed by plain indexing;
        # the result holds a + b where both have a key, as adding them in turn from 0 would.
        mine_at, theirs_at = inverse[:self.n_keys], inverse[self.n_keys:]
        n = keys.size
        out: dict[str, Any] = {}
        for name in (*_SUMS, "min_y", "max_y"):
            a, b = getattr(self, name), getattr(other, name)
            if a is None or b is None:
                continue
            at: Any = (lambda i: i) if a.ndim == 1 else (lambda i: (slice(None), i))
            shape = list(a.shape)
            shape[a.ndim // 2 if a.ndim > 1 else 0] = n
            if name in _SUMS:
                merged = np.zeros(shape, dtype=a.dtype)
                merged[at(mine_at)] = a
                merged[at(theirs_at)] += b
            else:
                ufunc = np.minimum if name == "min_y" else np.maximum
                merged = np.full(shape, np.inf if name == "min_y" else -np.inf)
                merged[at(mine_at)] = a
                merged[at(theirs_at)] = ufunc(merged[at(theirs_at)], b)
            out[name] = merged
        if self.pair_key is not None and other.pair_key is not None:
            # Each side's pairs move to their keys' merged positions; pairs that meet add up.
            out.update(reduced_pairs(
                np.concatenate([mine_at[self.pair_key], theirs_at[other.pair_key]]),
                *(np.concatenate([getattr(self, f), getattr(other, f)], axis=-1)
                  for f in ("pair_y", "pair_rows", "pair_weight"))))
        return ColumnStatistics(keys=keys, **out, mantissa_bits=self.mantissa_bits)

    def take(self, positions: np.ndarray) -> "ColumnStatistics":
        """The statistics of the keys at ``positions`` alone, in that order."""
        positions = np.asarray(positions, dtype=np.int64)
        at = np.full(self.n_keys, -1, dtype=np.int64)
        at[positions] = np.arange(positions.size)
        pairs = {} if self.pair_key is None else self._with_pairs(at[self.pair_key])
        return ColumnStatistics(**{name: a[positions] if a.ndim == 1 else a[:, positions]
                                   for name, a in self._key_arrays().items()}, **pairs,
                                mantissa_bits=self.mantissa_bits)

    def regrouped(self, code: np.ndarray, keys: np.ndarray) -> "ColumnStatistics":
        """The statistics of groups of keys as keys of their own: key ``i`` joins group
        ``code[i]``, and group ``g`` becomes key ``keys[g]`` (the caller's to keep ordered)."""
        n = keys.size
        out: dict[str, Any] = {name: _group(np.add, code, getattr(self, name), n)
                               for name in _SUMS if getattr(self, name) is not None}
        if self.min_y is not None and self.max_y is not None:
            out["min_y"] = _group(np.minimum, code, self.min_y, n)
            out["max_y"] = _group(np.maximum, code, self.max_y, n)
        if self.pair_key is not None:
            out.update(self._with_pairs(np.asarray(code, dtype=np.int64)[self.pair_key]))
        return ColumnStatistics(keys=keys, **out, mantissa_bits=self.mantissa_bits)

    # -- a cap on the keys ---------------------------------------------------------------------

    def coarsened(self, bits: int) -> "ColumnStatistics":
        """The statistics with every finite key cut to ``bits`` mantissa bits (toward zero),
        keys that meet summed: a deterministic function of each value, so coarsening chunks
        and then merging equals merging and then coarsening. Categorical statistics and those
        already as coarse stay as they are."""
        if self.categorical or bits >= self.mantissa_bits:
            return self
        cuts = cut(self.keys, bits)
        # Cutting toward zero keeps the order, so equal cut keys are adjacent.
        first = np.ones(cuts.size, dtype=bool)
        np.not_equal(cuts[1:], cuts[:-1], out=first[1:])
        out = self.regrouped(np.cumsum(first) - 1, cuts[first])
        # A bucket of one finer key holds what that key held; of several, several values.
        starts = np.flatnonzero(first)
        alone = np.diff(np.append(starts, cuts.size)) == 1
        values = np.where(alone, self._values()[starts], np.float32(np.nan)).astype(np.float32)
        return dataclasses.replace(out, mantissa_bits=bits, bucket_values=values)

    def _values(self) -> np.ndarray:
        """Per key, the one value its rows hold, NaN where they may hold several (the missing
        key among them)."""
        if self.mantissa_bits >= FULL_BITS:
            return np.asarray(self.keys, dtype=np.float32)
        if self.bucket_values is None:
            return np.full(self.n_keys, np.nan, dtype=np.float32)
        return self.bucket_values

    def merge_within(self, other: "ColumnStatistics", max_keys: int | None,
                     column: str | None = None) -> "ColumnStatistics":
        """``self.merge(other).within(max_keys, column)``, which also keeps which buckets
        hold one value (``bucket_values``): one that both sides' buckets hold alike, or one
        side's alone."""
        if not isinstance(other, ColumnStatistics):
            return self.merge(other)  # which refuses it
        # Coarsened first, as merge itself would, so that each side's values are at hand.
        bits = min(self.mantissa_bits, other.mantissa_bits)
        parts = self.coarsened(bits), other.coarsened(bits)
        merged = parts[0].merge(parts[1])
        if not merged.categorical and merged.mantissa_bits < FULL_BITS:
            values = joint_values(merged.keys, [(part.keys, part._values()) for part in parts])
            merged = dataclasses.replace(merged, bucket_values=values)
        return merged.within(max_keys, column)

    def largest_bucket_share(self) -> float:
        """The largest share of the rows in one bucket of several values: how far a bin edge
        between buckets may be from one between the values. 0 when the keys are values;
        buckets of a single value are exact, and left out."""
        if self.categorical or self.mantissa_bits >= FULL_BITS:
            return 0.0
        several = np.isfinite(self.keys) & np.isnan(self._values())
        if not several.any():
            return 0.0
        return float(self.rows[several].max() / max(1, int(self.rows.sum())))

    def within(self, max_keys: int | None, column: str | None = None) -> "ColumnStatistics":
        """The statistics with at most ``max_keys`` finite keys: as they are when they fit,
        else coarsened to the most mantissa bits that fit (None: no cap).

        Kept pairs cannot be coarsened without changing their medians: past ``max_keys``
        pairs this raises ValueError, naming ``column``."""
        if max_keys is not None and self.pair_key is not None and self.pair_key.size > max_keys:
            raise ValueError(
                f"column {column!r} holds {self.pair_key.size} distinct (value, target) pairs, "
                f"more than max_distinct={max_keys}; they are kept exactly (the medians of "
                "criterion='absolute_error', or the joint classes of several outputs): raise "
                "max_distinct (memory grows with it), or fit real targets with "
                "criterion='squared_error'")
        finite = int(np.count_nonzero(np.isfinite(self.keys))) if not self.categorical else 0
        if max_keys is None or finite <= max_keys:
            return self
        # The keys are ascending, NaN last.
        return self.coarsened(fitting_bits(self.keys[:finite], max_keys, self.mantissa_bits))

    def bucket_top(self, keys: np.ndarray) -> np.ndarray:
        """The largest float32 of the bucket of each of ``keys`` (float32, finite): the key
        itself when the keys are values."""
        return bucket_top(keys, self.mantissa_bits)

    # -- tables --------------------------------------------------------------------------------

    def bin_stats(self, binning: NumericBinning | CategoricalBinning) -> BinStats:
        """The statistics of every bin of ``binning`` over these rows: what
        ``BinStats.compute`` gives from the rows themselves, except the median of real values,
        which aggregates cannot give exactly and is left NaN."""
        if isinstance(binning, NumericBinning):
            if self.categorical:
                raise ValueError("a numeric binning needs the statistics of a numeric column")
            code = binning.route(self.keys)
        else:
            if not self.categorical:
                raise ValueError("a categorical binning needs the statistics of a categorical "
                                 "column")
            code = binning.route(list(self.keys), np.arange(self.n_keys))
        return self.grouped(code, binning.n_bins)

    def grouped(self, code: np.ndarray, n: int) -> BinStats:
        """The statistics of ``n`` groups of keys, key ``i`` being in group ``code[i]``
        (the median of real values left NaN, as in :meth:`bin_stats`)."""
        count = _group(np.add, code, self.rows, n)
        weight = _group(np.add, code, self.weight, n)
        if self.class_weight is not None and self.class_rows is not None:
            return BinStats(count=count, weight=weight,
                            class_weight=_group(np.add, code, self.class_weight, n),
                            class_count=_group(np.add, code, self.class_rows, n))
        if self.sum_y is None or self.sum_y2 is None or self.min_y is None \
                or self.max_y is None:
            return BinStats(count=count, weight=weight)
        sy, sy2 = _group(np.add, code, self.sum_y, n), _group(np.add, code, self.sum_y2, n)
        lo, hi = _group(np.minimum, code, self.min_y, n), _group(np.maximum, code, self.max_y, n)
        with np.errstate(invalid="ignore", divide="ignore"):
            mean = sy / weight
            std = np.sqrt(np.maximum(sy2 / weight - mean * mean, 0.0))
        # A constant group keeps its value exactly, with no spread from rounding.
        constant = lo == hi
        mean[constant], std[constant] = lo[constant], 0.0
        empty = weight <= 0
        for a in (mean, std, lo, hi):
            a[:, empty] = np.nan
        return BinStats(count=count, weight=weight, mean=mean, std=std, min=lo, max=hi,
                        median=self._medians(code, n))

    def _medians(self, code: np.ndarray, n: int) -> np.ndarray:
        """The weighted median of y in each of ``n`` groups of keys, from the kept pairs by the
        rule of a fit over the rows; NaN without pairs, and for a weightless group."""
        out = np.full((1 if self.sum_y is None else self.sum_y.shape[0], n), np.nan)
        if self.pair_key is None or self.pair_y is None or self.pair_weight is None:
            return out
        from ._stats import _min_max_median
        group = np.asarray(code, dtype=np.int64)[self.pair_key]
        order = np.argsort(group, kind="stable")
        bounds = np.searchsorted(group[order], np.arange(n + 1))
        for b in range(n):
            at = order[bounds[b]:bounds[b + 1]]
            w = self.pair_weight[at]
            if at.size and w.sum() > 0:
                for o in range(out.shape[0]):
                    out[o, b] = _min_max_median(self.pair_y[o, at], w)[2]
        return out

    def summary(self, code: np.ndarray, n: int, event: int = 1) -> BinSummary:
        """What the tests between bins need (a ``BinSummary``) of ``n`` groups of keys, key
        ``i`` being in group ``code[i]``; ``event`` is the event class of a binary target."""
        rows = _group(np.add, code, self.rows, n)
        weight = _group(np.add, code, self.weight, n)
        if self.class_weight is not None and self.class_rows is not None:
            n_out, _, k = self.class_rows.shape
            ev = _group(np.add, code, self.class_rows[:, :, event], n) if event < k \
                else np.zeros((n_out, n), dtype=np.int64)
            return BinSummary(rows, weight, class_weight=_group(np.add, code, self.class_weight, n),
                              event_rows=ev, other_rows=rows - ev)
        if self.sum_y is None or self.sum_y2 is None or self.min_y is None \
                or self.max_y is None:
            raise ValueError("the tests between bins need the statistics of a target")
        sy, sy2 = _group(np.add, code, self.sum_y, n), _group(np.add, code, self.sum_y2, n)
        lo, hi = _group(np.minimum, code, self.min_y, n), _group(np.maximum, code, self.max_y, n)
        mean = sy / np.maximum(weight, np.finfo(float).tiny)
        # The weighted sum of squared deviations from the sums, W (E[y^2] - mean^2), which
        # rounding may take below 0.
        m2 = np.maximum(sy2 - sy * mean, 0.0)
        constant = lo == hi
        mean[constant], m2[constant] = lo[constant], 0.0
        empty = np.broadcast_to(weight <= 0, mean.shape)
        mean[empty], m2[empty] = 0.0, 0.0
        return BinSummary(rows, weight, mean=mean, m2=m2)

    # -- moving --------------------------------------------------------------------------------

    def to_bytes(self) -> bytes:
        """A compact form (NumPy's ``.npz``, no pickles) that :meth:`from_bytes` reads back."""
        return npz_bytes(self._arrays(), self.keys, self.categorical, self.mantissa_bits)

    @classmethod
    def from_bytes(cls, data: bytes) -> "ColumnStatistics":
        """The statistics that :meth:`to_bytes` wrote.

        The bytes may come from anywhere: every array's declared size is checked against the
        bytes that hold it before anything is read, and the arrays against each other (see
        :meth:`merge`). Raises TypeError for anything but bytes, and ValueError naming the
        array, or saying the data is not valid statistics.
        """
        arrays, bits = statistics_arrays(data)
        out = cls(**arrays, mantissa_bits=bits)
        out._check()
        return out

    def _check(self) -> None:
        """Refuse arrays that no building or merging makes (ValueError naming the array)."""
        check_fields(self.keys, {name: getattr(self, name)
                                 for name in (*_SUMS, "min_y", "max_y", *_PAIRS)},
                     self.mantissa_bits)


__all__ = ["ColumnStatistics", "DistinctValuesWarning", "MISSING"]
