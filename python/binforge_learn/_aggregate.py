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
import io
import json
from dataclasses import dataclass
from typing import Any

import numpy as np

from . import _core
from ._binning import (MISSING, CategoricalBinning, NumericBinning, _category_from,
                       _category_sort_key, _json_category)
from ._significance import BinSummary
from ._stats import BinStats
from ._validate import json_depth, sequence

_SUMS = ("rows", "weight", "class_weight", "class_rows", "sum_y", "sum_y2")
_PAIRS = ("pair_key", "pair_y", "pair_rows", "pair_weight")
FULL_BITS = 23  # a float32's mantissa bits: keys that are the values themselves
_FORMAT = "binforge_learn.ColumnStatistics/1"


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
        return _reduced_pairs(key[keep], self.pair_y[:, keep], self.pair_rows[keep],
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
        w = None if weight is None else np.asarray(weight, dtype=np.float64)
        keep: Any = slice(None) if w is None else w > 0
        if w is not None and keep.all():
            keep = slice(None)  # every row counts: no copies of the chunk's columns
        if isinstance(column, tuple):
            uniques, codes = column
            order = sorted(range(len(uniques)), key=lambda i: _category_sort_key(uniques[i]))
            used = np.zeros(len(uniques), dtype=bool)
            used[np.asarray(codes)[keep]] = True
            present = [i for i in order if used[i]]
            keys = np.empty(len(present), dtype=object)
            keys[:] = [uniques[i] for i in present]
            slot = np.full(len(uniques), -1, dtype=np.int64)
            slot[present] = np.arange(len(present))
            inverse = slot[np.asarray(codes)[keep]]
        else:
            gathered = _native_gathered(column, w, keep, y_codes, n_classes, y_values, pairs,
                                        max_keys)
            if gathered is not None:
                return cls(**gathered)
            keys, inverse = _float_keys(column, keep)
        out = cls._accumulate(keys, inverse, None if w is None else w[keep],
                              None if y_codes is None else [c[keep] for c in y_codes], n_classes,
                              None if y_values is None else [y[keep] for y in y_values], pairs)
        return out if pairs or out.categorical else out.within(max_keys)

    @classmethod
    def _accumulate(cls, keys: np.ndarray, inverse: np.ndarray, w: np.ndarray | None,
                    y_codes: list[np.ndarray] | None, n_classes: int,
                    y_values: list[np.ndarray] | None, pairs: bool = False
                    ) -> "ColumnStatistics":
        # With unit weights (w None) every weighted sum is a count, which needs no pass.
        n = keys.size
        rows = np.bincount(inverse, minlength=n).astype(np.int64)
        out: dict[str, Any] = {
            "rows": rows,
            "weight": rows.astype(np.float64) if w is None
            else np.bincount(inverse, weights=w, minlength=n)}
        if y_codes is not None:
            cw, cr = [], []
            for o, c in enumerate(y_codes):
                if o == len(y_codes) - 1 and not pairs:
                    flat = inverse  # read for the last time: made the flat index in place
                    flat *= n_classes
                else:
                    flat = inverse * n_classes
                flat += c
                cr.append(np.bincount(flat, minlength=n * n_classes).reshape(n, n_classes))
                cw.append(cr[-1].astype(np.float64) if w is None else
                          np.bincount(flat, weights=w, minlength=n * n_classes)
                          .reshape(n, n_classes))
                del flat
            out["class_weight"] = np.stack(cw)
            out["class_rows"] = np.stack(cr).astype(np.int64)
        if y_values is not None:
            ys = [np.asarray(y, dtype=np.float64) for y in y_values]
            wy = [y if w is None else w * y for y in ys]
            out["sum_y"] = np.stack([np.bincount(inverse, weights=a, minlength=n) for a in wy])
            out["sum_y2"] = np.stack([np.bincount(inverse, weights=a * y, minlength=n)
                                      for a, y in zip(wy, ys)])
            out["min_y"], out["max_y"] = _extremes(inverse, ys, n)
        if pairs:
            y = y_codes if y_codes is not None else y_values
            assert y is not None, "pairs are of a target"
            out.update(_reduced_pairs(np.asarray(inverse, dtype=np.int64),
                                      np.stack(y).astype(np.float64),
                                      np.ones(inverse.size, dtype=np.int64),
                                      np.ones(inverse.size) if w is None else w))
        return cls(keys=keys, **out)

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
            out.update(_reduced_pairs(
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
        cut = _cut(self.keys, bits)
        # Cutting toward zero keeps the order, so equal cut keys are adjacent.
        first = np.ones(cut.size, dtype=bool)
        np.not_equal(cut[1:], cut[:-1], out=first[1:])
        out = self.regrouped(np.cumsum(first) - 1, cut[first])
        # A bucket of one finer key holds what that key held; of several, several values.
        starts = np.flatnonzero(first)
        alone = np.diff(np.append(starts, cut.size)) == 1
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
            n = merged.n_keys
            sides = []
            for part in parts:
                at = np.searchsorted(merged.keys, part.keys)  # both sorted, NaN last
                value = np.full(n, np.nan, dtype=np.float32)
                value[at] = part._values()
                held = np.zeros(n, dtype=bool)
                held[at] = True
                sides.append((value, held))
            (va, ha), (vb, hb) = sides
            values = np.where(ha & hb, np.where(va == vb, va, np.float32(np.nan)),
                              np.where(ha, va, vb)).astype(np.float32)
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
        lo, hi = 0, self.mantissa_bits - 1  # buckets nest, so their count grows with the bits
        finite_keys = self.keys[:finite]  # ascending, NaN last
        while lo < hi:
            mid = (lo + hi + 1) // 2
            # Cutting keeps the order: equal buckets are adjacent (-0.0 and 0.0 are one).
            cut = _cut(finite_keys, mid)
            if 1 + np.count_nonzero(cut[1:] != cut[:-1]) <= max_keys:
                lo = mid
            else:
                hi = mid - 1
        return self.coarsened(lo)

    def bucket_top(self, keys: np.ndarray) -> np.ndarray:
        """The largest float32 of the bucket of each of ``keys`` (float32, finite): the key
        itself when the keys are values."""
        k = np.asarray(keys, dtype=np.float32)
        if self.mantissa_bits >= FULL_BITS:
            return k
        low = np.uint32((1 << (FULL_BITS - self.mantissa_bits)) - 1)
        # A positive bucket runs up from its key, a negative one down from it.
        top = np.where(k > 0, (k.view(np.uint32) | low).view(np.float32), k)
        return top.astype(np.float32)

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
        arrays = self._arrays()
        if self.categorical:
            arrays["keys"] = np.frombuffer(json.dumps([_json_category(k) for k in self.keys])
                                           .encode("utf-8"), dtype=np.uint8)
        buf = io.BytesIO()
        arrays["format"] = np.frombuffer(_FORMAT.encode(), dtype=np.uint8)
        arrays["categorical"] = np.asarray(self.categorical)
        arrays["mantissa_bits"] = np.asarray(self.mantissa_bits)
        save: Any = np.savez_compressed  # its stubs read a keyword array as allow_pickle
        save(buf, **arrays)
        return buf.getvalue()

    @classmethod
    def from_bytes(cls, data: bytes) -> "ColumnStatistics":
        """The statistics that :meth:`to_bytes` wrote.

        The bytes may come from anywhere: every array's declared size is checked against the
        bytes that hold it before anything is read, and the arrays against each other (see
        :meth:`merge`). Raises TypeError for anything but bytes, and ValueError naming the
        array, or saying the data is not valid statistics.
        """
        arrays = _read_npz(data)
        del arrays["format"]  # read and compared first
        for name in ("categorical", "keys", "rows", "weight"):
            if name not in arrays:
                raise ValueError(f"not valid statistics: the array {name!r} is missing")
        categorical = bool(arrays.pop("categorical"))
        bits = int(arrays.pop("mantissa_bits", FULL_BITS))
        if categorical:
            arrays["keys"] = _category_keys(arrays["keys"])
        elif arrays["keys"].dtype != np.float32:
            raise ValueError(f"keys has dtype {arrays['keys'].dtype}; a numeric column's keys "
                             "are float32")
        out = cls(**arrays, mantissa_bits=bits)
        out._check()
        return out

    def _check(self) -> None:
        """Refuse arrays that no building or merging makes: of other dtypes or shapes than
        their kind, negative or non-finite counts and weights, unsorted or repeated keys,
        pairs of keys that are not there. ValueError naming the array."""
        bits = self.mantissa_bits
        if not isinstance(bits, (int, np.integer)) or isinstance(bits, bool) \
                or not 0 <= bits <= FULL_BITS:
            raise ValueError(f"mantissa_bits={bits!r} is out of range 0..{FULL_BITS}")
        keys = self.keys
        if not isinstance(keys, np.ndarray) or keys.ndim != 1:
            raise ValueError("keys must be an array of one dimension")
        n = keys.size
        if self.categorical:
            if bits != FULL_BITS:
                raise ValueError(f"mantissa_bits={bits}: a categorical column's keys are its "
                                 "categories, never coarsened")
            # Python equality, as merging joins categories.
            if len(dict.fromkeys(keys.tolist())) != n:
                raise ValueError("keys lists a category twice")
        else:
            if keys.dtype != np.float32:
                raise ValueError(f"keys has dtype {keys.dtype}; expected float32")
            nan = np.isnan(keys)
            finite = keys[~nan]
            if nan.sum() > 1 or nan.any() and not nan[-1] or not np.isfinite(finite).all() \
                    or np.any(finite[1:] <= finite[:-1]):
                raise ValueError("keys must be distinct finite float32 values, ascending, "
                                 "with one NaN (missing) key at most, last")
        fields = {name: getattr(self, name) for name in (*_SUMS, "min_y", "max_y", *_PAIRS)}
        for name, a in fields.items():
            if a is None:
                continue
            want = _DTYPES[name]
            if not isinstance(a, np.ndarray) or a.dtype != want[0] or a.ndim != want[1]:
                got = f"{a.dtype}, {a.ndim} dimension(s)" if isinstance(a, np.ndarray) else \
                    type(a).__name__
                raise ValueError(f"{name} must be {np.dtype(want[0])} of {want[1]} "
                                 f"dimension(s); got {got}")
        for name in ("rows", "weight"):
            if fields[name] is None or fields[name].shape != (n,):
                raise ValueError(f"{name} must have one entry per key ({n})")
        groups = [("class_weight", "class_rows"), ("sum_y", "sum_y2", "min_y", "max_y"), _PAIRS]
        for group in groups:
            if len({fields[g] is None for g in group}) != 1:
                raise ValueError(f"{', '.join(group)} come together or not at all")
        n_out = None
        if self.class_weight is not None:
            if self.sum_y is not None:
                raise ValueError("statistics hold either class weights or sums of y, not both")
            shape = self.class_weight.shape
            if shape[1] != n or 0 in shape or fields["class_rows"].shape != shape:
                raise ValueError(f"class_weight has shape {shape} and class_rows "
                                 f"{fields['class_rows'].shape}; both need (outputs, {n} keys, "
                                 "classes)")
            n_out = shape[0]
        if self.sum_y is not None:
            shape = self.sum_y.shape
            if shape[1] != n or shape[0] == 0 \
                    or any(fields[g].shape != shape for g in ("sum_y2", "min_y", "max_y")):
                raise ValueError(f"sum_y, sum_y2, min_y and max_y need the shape (outputs, {n} "
                                 "keys)")
            n_out = shape[0]
        for name in ("rows", "class_rows", "pair_rows"):
            if fields[name] is not None and (fields[name] < 0).any():
                raise ValueError(f"{name} holds a negative count")
        for name in ("weight", "class_weight", "pair_weight"):
            a = fields[name]
            if a is not None and not (np.isfinite(a).all() and (a >= 0).all()):
                raise ValueError(f"{name} must be finite and >= 0")
        for name in ("sum_y", "sum_y2", "min_y", "max_y", "pair_y"):
            if fields[name] is not None and np.isnan(fields[name]).any():
                raise ValueError(f"{name} holds NaN")
        if self.sum_y2 is not None and (self.sum_y2 < 0).any():
            raise ValueError("sum_y2 holds a negative sum of squares")
        if self.min_y is not None and (self.min_y > self.max_y).any():
            raise ValueError("min_y exceeds max_y")
        if self.pair_key is not None:
            p = self.pair_key.size
            if n_out is None:
                raise ValueError("pairs need the statistics of a target")
            if self.pair_y.shape != (n_out, p) or self.pair_rows.shape != (p,) \
                    or self.pair_weight.shape != (p,):
                raise ValueError(f"pair_y, pair_rows and pair_weight need one entry per pair "
                                 f"({p}), pair_y one row per output ({n_out})")
            if p and (self.pair_key.min() < 0 or self.pair_key.max() >= n
                      or np.any(np.diff(self.pair_key) < 0)):
                raise ValueError(f"pair_key must hold key positions in 0..{n - 1}, ascending")


def _reduced_pairs(key: np.ndarray, y: np.ndarray, rows: np.ndarray, weight: np.ndarray
                   ) -> dict[str, np.ndarray]:
    """Pair fields from (key, y) entries that may repeat: sorted by key, then by y output by
    output, with equal pairs summed (-0.0 and 0.0 are one y)."""
    y = np.asarray(y, dtype=np.float64) + 0.0
    order = np.lexsort((*y[::-1], key))
    key, y = key[order], y[:, order]
    first = np.ones(key.size, dtype=bool)
    if key.size:
        first[1:] = (key[1:] != key[:-1]) | (y[:, 1:] != y[:, :-1]).any(axis=0)
    starts = np.flatnonzero(first)
    summed = (lambda a: np.add.reduceat(a[order], starts)) if key.size else \
        (lambda a: a[:0])
    return {"pair_key": key[first], "pair_y": y[:, first],
            "pair_rows": summed(np.asarray(rows, dtype=np.int64)),
            "pair_weight": summed(np.asarray(weight, dtype=np.float64))}


def _cut(keys: np.ndarray, bits: int) -> np.ndarray:
    """float32 keys with their mantissa cut to ``bits`` bits, toward zero; NaN stays NaN."""
    mask = np.uint32(0xFFFFFFFF ^ ((1 << (FULL_BITS - bits)) - 1))
    cut = (np.ascontiguousarray(keys, dtype=np.float32).view(np.uint32) & mask).view(np.float32)
    return np.where(np.isnan(keys), np.float32(np.nan), cut)


def _native_gathered(column: Any, w: np.ndarray | None, keep: Any,
                     y_codes: list[np.ndarray] | None, n_classes: int,
                     y_values: list[np.ndarray] | None, pairs: bool, max_keys: int | None
                     ) -> dict[str, Any] | None:
    """The fields of a numeric column's statistics from the private module's one sort and
    run-length pass, equal bit for bit to those of the NumPy gathering below; None where that
    gathering must serve: no private module, too many rows for its 32-bit row numbers, or a y
    of -0.0 or NaN, whose extremes follow NumPy's own order of comparison."""
    native = _core.native
    gather = getattr(native, "column_statistics", None)
    values = np.asarray(column)
    if gather is None or values.ndim != 1 or values.size >= 2**32:
        return None
    if values.dtype not in (np.float32, np.float64):
        with np.errstate(over="ignore", invalid="ignore"):
            values = values.astype(np.float32)
    # Rows of weight 0 are skipped by the private module itself: no copies of kept rows.
    codes = None if y_codes is None else [np.asarray(c, dtype=np.int64) for c in y_codes]
    ys = None if y_values is None else [np.asarray(y, dtype=np.float64) for y in y_values]
    out = gather(values, w, codes=codes, n_classes=n_classes, targets=ys, inverse=pairs,
                 max_keys=None if pairs else max_keys)
    if out.pop("irregular"):
        return None
    inverse = out.pop("inverse", None)
    if pairs:
        y = codes if codes is not None else ys
        assert y is not None and inverse is not None, "pairs are of a target"
        kept = inverse[keep]
        out.update(_reduced_pairs(kept, np.stack([a[keep] for a in y]).astype(np.float64),
                                  np.ones(kept.size, dtype=np.int64),
                                  np.ones(kept.size) if w is None else w[keep]))
    return out


def _float_keys(column: Any, keep: Any) -> tuple[np.ndarray, np.ndarray]:
    """The distinct float32 values of the kept rows of a numeric column (non-finite values as
    one NaN key, last; -0.0 as 0.0), and each row's key."""
    base = np.asarray(column)
    with np.errstate(over="ignore", invalid="ignore"):
        v = base.astype(np.float32, copy=False)[keep]
    if np.may_share_memory(v, base):
        v = v.copy()  # the caller's values are not ours to change
    v[~np.isfinite(v)] = np.nan
    v += np.float32(0)
    # Sorting a copy and searching it takes less room than np.unique's inverse, and NaN sorts
    # and searches last, onto the one NaN key.
    s = np.sort(v)
    first = np.ones(s.size, dtype=bool)
    np.not_equal(s[1:], s[:-1], out=first[1:])
    keys = s[first]
    del s, first  # before the inverse is made: the chunk's largest transient
    nan = np.isnan(keys)
    if nan.any():
        keys = np.append(keys[~nan], np.float32(np.nan))
    return keys, np.searchsorted(keys, v)


def _group(ufunc: Any, code: np.ndarray, a: np.ndarray, n: int) -> np.ndarray:
    """``ufunc`` (add, minimum or maximum) of the entries of ``a`` that share a code, along
    the key axis: axis 0 of a 1-D array, axis 1 of (outputs, keys) and (outputs, keys, classes)
    arrays. Groups without entries hold 0 for sums and +-inf for extremes."""
    axis = 0 if a.ndim == 1 else 1
    shape = list(a.shape)
    shape[axis] = n
    fill = {np.add: 0, np.minimum: np.inf, np.maximum: -np.inf}[ufunc]
    out = np.full(shape, fill, dtype=a.dtype if ufunc is np.add else np.float64)
    index: Any = (code,) if axis == 0 else (slice(None), code)
    ufunc.at(out, index, a)
    return out


# Per array but the keys: its dtype and number of dimensions, as building and merging make it.
_DTYPES = {"rows": (np.int64, 1), "weight": (np.float64, 1), "class_weight": (np.float64, 3),
           "class_rows": (np.int64, 3), "sum_y": (np.float64, 2), "sum_y2": (np.float64, 2),
           "min_y": (np.float64, 2), "max_y": (np.float64, 2), "pair_key": (np.int64, 1),
           "pair_y": (np.float64, 2), "pair_rows": (np.int64, 1), "pair_weight": (np.float64, 1)}
# The arrays of the bytes besides those, and the keys as either kind of column stores them.
_FILE_DTYPES = {**_DTYPES, "format": (np.uint8, 1), "categorical": (np.bool_, 0),
                "mantissa_bits": (np.int64, 0)}
_KEY_DTYPES = (np.dtype(np.float32), np.dtype(np.uint8))
# Deflate packs at most about 1032 bytes into one: a member claiming more than that many bytes
# per stored byte lies about its size, and is refused before anything is read.
_DEFLATE_RATIO = 1032
_NOT_TO_BYTES = "from_bytes needs the output of ColumnStatistics.to_bytes"
_NOT_STATISTICS = "the data is not valid statistics (the output of ColumnStatistics.to_bytes)"


def _read_npz(data: Any) -> dict[str, np.ndarray]:
    """The arrays of an ``.npz`` of :meth:`ColumnStatistics.to_bytes`, read without pickles
    and without trusting a declared size: each member's header must describe exactly the
    bytes the member holds, and those no more than its compressed bytes can."""
    import zipfile
    import zlib
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"from_bytes takes bytes, not {type(data).__name__}")
    data = bytes(data)
    name = "the archive"
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as zf:
            infos = zf.infolist()
            names = [i.filename for i in infos]
            if len(set(names)) != len(names) or len(names) > len(_FILE_DTYPES) + 1:
                raise ValueError(f"{_NOT_STATISTICS}: its members repeat or are too many")
            if "format.npy" not in names:
                raise ValueError(_NOT_TO_BYTES)
            out: dict[str, np.ndarray] = {}
            # The format first: other data is refused as such before its arrays are read.
            for info in sorted(infos, key=lambda i: i.filename != "format.npy"):
                name = info.filename
                out[name.removesuffix(".npy")] = _read_member(zf, info, len(data))
                if name == "format.npy" and out["format"].tobytes() != _FORMAT.encode():
                    raise ValueError(_NOT_TO_BYTES)
            return out
    except (zipfile.BadZipFile, zlib.error, EOFError, OSError, KeyError, RuntimeError,
            NotImplementedError, SyntaxError) as e:
        # zipfile's own messages may quote whole headers: kept short.
        raise ValueError(f"{_NOT_STATISTICS}; reading {name[:60]!r}: {type(e).__name__}: "
                         f"{str(e)[:120]}") from None


def _read_member(zf: Any, info: Any, available: int) -> np.ndarray:
    import zipfile
    field = info.filename.removesuffix(".npy")
    if not info.filename.endswith(".npy") or field not in {*_FILE_DTYPES, "keys"}:
        raise ValueError(f"{_NOT_STATISTICS}: unknown member {info.filename[:60]!r}")
    ratio = {zipfile.ZIP_STORED: 1, zipfile.ZIP_DEFLATED: _DEFLATE_RATIO}.get(info.compress_type)
    if ratio is None or info.compress_size > available \
            or info.file_size > ratio * info.compress_size + 1024:
        raise ValueError(f"{_NOT_STATISTICS}: {field} declares {info.file_size} bytes, more "
                         f"than its {info.compress_size} stored bytes can hold")
    with zf.open(info) as f:
        try:
            version = np.lib.format.read_magic(f)
            read_header = np.lib.format.read_array_header_1_0 if version == (1, 0) else \
                np.lib.format.read_array_header_2_0
            shape, fortran, dtype = read_header(f)
        except ValueError as e:  # NumPy's message may quote the whole header
            raise ValueError(f"{_NOT_STATISTICS}: {field} has no valid array header "
                             f"({str(e)[:120]})") from None
        want = _KEY_DTYPES if field == "keys" else (np.dtype(_FILE_DTYPES[field][0]),)
        ndim = 1 if field == "keys" else _FILE_DTYPES[field][1]
        if dtype not in want or len(shape) != ndim:
            raise ValueError(f"{field} is {dtype} of {len(shape)} dimension(s); expected "
                             f"{' or '.join(map(str, want))} of {ndim}")
        nbytes = int(np.prod(shape, dtype=np.float64)) * dtype.itemsize
        if f.tell() + nbytes != info.file_size:
            raise ValueError(f"{_NOT_STATISTICS}: {field} declares the shape {shape}, which "
                             f"its {info.file_size} bytes do not hold")
        buf = bytearray(nbytes)
        view, got = memoryview(buf), 0
        while got < nbytes:
            step = f.readinto(view[got:])
            if not step:
                raise ValueError(f"{_NOT_STATISTICS}: {field} ends early")
            got += step
        if f.read(1):  # also where the member's checksum is compared
            raise ValueError(f"{_NOT_STATISTICS}: {field} runs past its shape")
    a = np.frombuffer(buf, dtype=dtype)
    return a.reshape(shape, order="F" if fortran else "C")


def _category_keys(raw: np.ndarray) -> np.ndarray:
    """A categorical column's keys from their JSON text."""
    try:
        text = raw.tobytes().decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError("keys is not UTF-8 text of categories") from None
    if json_depth(text) > 2:
        raise ValueError("keys is nested deeper than a list of categories")
    try:
        values = json.loads(text)
    except ValueError:
        raise ValueError("keys is not JSON text of categories") from None
    items = sequence(values, "keys")
    keys = np.empty(len(items), dtype=object)
    keys[:] = [_category_from(c, f"keys[{i}]") for i, c in enumerate(items)]
    return keys


def _extremes(inverse: np.ndarray, ys: list[np.ndarray], n: int) -> tuple[np.ndarray, np.ndarray]:
    """Per output and key, the smallest and largest y (sorting once, not np.minimum.at)."""
    order = np.argsort(inverse, kind="stable")
    starts = np.flatnonzero(np.r_[True, inverse[order][1:] != inverse[order][:-1]]) \
        if inverse.size else np.zeros(0, dtype=np.int64)
    lo = np.full((len(ys), n), np.inf)
    hi = np.full((len(ys), n), -np.inf)
    if inverse.size:
        present = inverse[order][starts]
        for o, y in enumerate(ys):
            lo[o, present] = np.minimum.reduceat(y[order], starts)
            hi[o, present] = np.maximum.reduceat(y[order], starts)
    return lo, hi


__all__ = ["ColumnStatistics", "DistinctValuesWarning", "MISSING"]
