"""Float32 buckets: keys whose mantissas are cut to fewer bits, toward zero, so that a cap on
the distinct values of a column holds whatever the rows."""
from __future__ import annotations

import numpy as np

FULL_BITS = 23  # a float32's mantissa bits: keys that are the values themselves


def cut(keys: np.ndarray, bits: int) -> np.ndarray:
    """float32 keys with their mantissa cut to ``bits`` bits, toward zero; NaN stays NaN."""
    mask = np.uint32(0xFFFFFFFF ^ ((1 << (FULL_BITS - bits)) - 1))
    out = (np.ascontiguousarray(keys, dtype=np.float32).view(np.uint32) & mask).view(np.float32)
    return np.where(np.isnan(keys), np.float32(np.nan), out)


def fitting_bits(finite_keys: np.ndarray, max_keys: int, bits: int) -> int:
    """The most mantissa bits, below ``bits``, that cut ``finite_keys`` (ascending) into at
    most ``max_keys`` buckets."""
    lo, hi = 0, bits - 1  # buckets nest, so their count grows with the bits
    while lo < hi:
        mid = (lo + hi + 1) // 2
        # Cutting keeps the order: equal buckets are adjacent (-0.0 and 0.0 are one).
        cuts = cut(finite_keys, mid)
        if 1 + np.count_nonzero(cuts[1:] != cuts[:-1]) <= max_keys:
            lo = mid
        else:
            hi = mid - 1
    return lo


def bucket_top(keys: np.ndarray, bits: int) -> np.ndarray:
    """The largest float32 of the bucket of each of ``keys`` (float32, finite) at ``bits``
    mantissa bits: the key itself when the keys are values."""
    k = np.asarray(keys, dtype=np.float32)
    if bits >= FULL_BITS:
        return k
    low = np.uint32((1 << (FULL_BITS - bits)) - 1)
    # A positive bucket runs up from its key, a negative one down from it.
    top = np.where(k > 0, (k.view(np.uint32) | low).view(np.float32), k)
    return top.astype(np.float32)


def joint_values(keys: np.ndarray, sides: list[tuple[np.ndarray, np.ndarray]]) -> np.ndarray:
    """Per key of merged buckets (``keys``, sorted with NaN last), the one value its rows
    hold, from two sides' (keys, values): one that both sides' buckets hold alike, or one
    side's alone; NaN where they differ or neither knows."""
    n = keys.size
    held_values = []
    for side_keys, side_values in sides:
        at = np.searchsorted(keys, side_keys)  # both sorted, NaN last
        value = np.full(n, np.nan, dtype=np.float32)
        value[at] = side_values
        held = np.zeros(n, dtype=bool)
        held[at] = True
        held_values.append((value, held))
    (va, ha), (vb, hb) = held_values
    return np.where(ha & hb, np.where(va == vb, va, np.float32(np.nan)),
                    np.where(ha, va, vb)).astype(np.float32)
