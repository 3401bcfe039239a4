"""Statistics per key gathered from rows: one chunk's keys and the sums of its rows per key
(the private module's one sort and pass, or NumPy's), and sums and extremes per group of keys."""
from __future__ import annotations

from typing import Any

import numpy as np

from . import _core
from ._binning import _category_sort_key


def chunk_fields(column: Any, weight: np.ndarray | None, y_codes: list[np.ndarray] | None,
                 n_classes: int, y_values: list[np.ndarray] | None, pairs: bool,
                 max_keys: int | None) -> tuple[dict[str, Any], bool]:
    """The fields of one chunk's statistics (as ``ColumnStatistics.of_column`` takes them), and
    whether ``max_keys`` is already applied: the private module caps the keys as it gathers."""
    w = None if weight is None else np.asarray(weight, dtype=np.float64)
    keep: Any = slice(None) if w is None else w > 0
    if w is not None and keep.all():
        keep = slice(None)  # every row counts: no copies of the chunk's columns
    if isinstance(column, tuple):
        keys, inverse = _category_keys(column, keep)
    else:
        gathered = _native_fields(column, w, keep, y_codes, n_classes, y_values, pairs,
                                  max_keys)
        if gathered is not None:
            return gathered, True
        keys, inverse = _float_keys(column, keep)
    return _accumulated(keys, inverse, None if w is None else w[keep],
                        None if y_codes is None else [c[keep] for c in y_codes], n_classes,
                        None if y_values is None else [y[keep] for y in y_values], pairs), False


def _category_keys(column: tuple[Any, Any], keep: Any) -> tuple[np.ndarray, np.ndarray]:
    """The categories that kept rows of a factorised column hold, in their sort order, and
    each kept row's key."""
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
    return keys, inverse


def _accumulated(keys: np.ndarray, inverse: np.ndarray, w: np.ndarray | None,
                 y_codes: list[np.ndarray] | None, n_classes: int,
                 y_values: list[np.ndarray] | None, pairs: bool = False) -> dict[str, Any]:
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
        out.update(reduced_pairs(np.asarray(inverse, dtype=np.int64),
                                 np.stack(y).astype(np.float64),
                                 np.ones(inverse.size, dtype=np.int64),
                                 np.ones(inverse.size) if w is None else w))
    return {"keys": keys, **out}


def reduced_pairs(key: np.ndarray, y: np.ndarray, rows: np.ndarray, weight: np.ndarray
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


def _native_fields(column: Any, w: np.ndarray | None, keep: Any,
                   y_codes: list[np.ndarray] | None, n_classes: int,
                   y_values: list[np.ndarray] | None, pairs: bool, max_keys: int | None
                   ) -> dict[str, Any] | None:
    """The fields of a numeric column's statistics from the private module's one sort and
    run-length pass, equal bit for bit to those of the NumPy gathering above; None where that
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
        out.update(reduced_pairs(kept, np.stack([a[keep] for a in y]).astype(np.float64),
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


def group(ufunc: Any, code: np.ndarray, a: np.ndarray, n: int) -> np.ndarray:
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
