"""Monotonic trends: merging adjacent interval bins until their statistic follows a direction.

The statistic is a bin's event rate (binary targets) or weighted mean (real values). Merging is
pool-adjacent-violators: the blocks it returns are the weighted least-squares fit of the bin
statistics by a monotone sequence, so a merge happens only where the direction is violated.
"""
from __future__ import annotations

from typing import Callable

import numpy as np

from ._choices import TRENDS

Blocks = list[tuple[int, int]]  # [start, stop) ranges of bin indices, in order


def pav_blocks(stat: np.ndarray, weight: np.ndarray, ascending: bool) -> Blocks:
    """Contiguous blocks of bins whose weighted means follow the direction (ties allowed).

    Every bin must have positive weight. Cost O(n) amortised.
    """
    sign = 1.0 if ascending else -1.0
    starts: list[int] = []
    sums: list[float] = []      # weighted sum of the (signed) statistic per block
    weights: list[float] = []
    for k in range(stat.size):
        starts.append(k)
        sums.append(sign * float(stat[k]) * float(weight[k]))
        weights.append(float(weight[k]))
        # Merge while the block before has a larger mean than the last one.
        while len(starts) > 1 and sums[-2] * weights[-1] > sums[-1] * weights[-2]:
            last_sum, last_weight = sums.pop(), weights.pop()
            sums[-1] += last_sum
            weights[-1] += last_weight
            starts.pop()
    stops = starts[1:] + [stat.size]
    return list(zip(starts, stops))


def _shift(blocks: Blocks, offset: int) -> Blocks:
    return [(a + offset, b + offset) for a, b in blocks]


def trend_blocks(trend: str, stat: np.ndarray, weight: np.ndarray,
                 strength: Callable[[Blocks], float]) -> tuple[Blocks, str]:
    """Blocks for ``trend`` and the direction taken.

    "auto" keeps whichever of ascending and descending scores the higher ``strength`` (ties:
    ascending); "peak" and "valley" allow one turn, placed where ``strength`` is highest
    (ties: the earliest turn). A single bin is one block.
    """
    n = stat.size
    if trend in ("ascending", "descending"):
        return pav_blocks(stat, weight, trend == "ascending"), trend
    if trend == "auto":
        up = pav_blocks(stat, weight, True)
        down = pav_blocks(stat, weight, False)
        return (up, "ascending") if strength(up) >= strength(down) else (down, "descending")
    if trend not in ("peak", "valley"):
        raise ValueError(f"monotonic_trend={trend!r} is not allowed; choose one of {TRENDS}")
    first = trend == "peak"  # a peak rises first, a valley falls first
    best: Blocks | None = None
    best_score = -np.inf
    for turn in range(1, n + 1):
        left = pav_blocks(stat[:turn], weight[:turn], first)
        right = _shift(pav_blocks(stat[turn:], weight[turn:], not first), turn)
        blocks = left + right
        score = strength(blocks)
        if score > best_score:
            best, best_score = blocks, score
    assert best is not None
    return best, trend
