"""The best merge of adjacent fine bins (pre-bins) into at most ``max_bins`` final bins.

An exact dynamic programme in the native core, over per pre-bin statistics only: for every bin
count k = 1..max_bins it returns the optimum value and cuts, or marks k infeasible, so a
caller can choose k by its own criterion. The objective is maximised and adds up over final
bins; every objective is 0 for the single bin except ``iv`` on a column with no events or no
non-events. With W the total weight, W_b, E_b, N_b a bin's weight, event and non-event weight:

- ``gini``: impurity decrease per unit weight, (t(all) - sum_b t(b)) / W with t = 2 E N / W_b;
- ``entropy``: entropy decrease in nats (the log-likelihood gain over W), t = W_b ln W_b -
  E ln E - N ln N;
- ``iv``: sum_b (pe_b - pn_b) ln((pe_b + eps) / (pn_b + eps)), pe_b = E_b / E, pn_b = N_b / N,
  eps = ``iv_smoothing``;
- ``squared_error`` (real targets): decrease of the weighted squared error per unit weight,
  t = sum w y^2 - (sum w y)^2 / W_b;
- ``cost``: cost[0, n] - sum_b cost[i_b, j_b] for a caller's (n+1, n+1) matrix, entry [i, j] the
  cost of the bin of pre-bins i..j-1 (only i < j is read), for objectives sums cannot give.

Every final bin has positive weight, at least ``min_bin_size`` rows and, for binary targets,
at least ``min_bin_events`` event rows and as many non-event rows. ``monotonic_trend`` orders
the bins' event rates (binary) or means (real): ascending and descending steps are at least
``min_diff`` (0 allows equal neighbours); ``peak`` rises then falls and ``valley`` falls then
rises (a run may be empty); ``auto`` takes per k the better of the ascending and descending
optima. With no trend a positive ``min_diff`` asks |step| >= min_diff. ``max_pvalue`` asks
every pair of neighbouring bins to differ with a two-sided p-value at most it: Pearson's
chi-square on the 2x2 table of weights (1 df, no continuity correction; equal to the pooled
two-proportion z-test) for binary targets, Welch's t-test with weights as frequency weights
(a bin of weight <= 1 never passes) for real ones.

Ties: values within 1e-10 relative tie, and then the cuts read from the right decide, the
smaller first: the last cut leftmost, then the one before it, and so on. ``auto`` prefers
ascending on a full tie.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np

from . import _core

__all__ = ["MergeOptimum", "merge_binary", "merge_real"]


@dataclass(frozen=True)
class MergeOptimum:
    """The optimum with ``n_bins`` final bins: its value (NaN when infeasible), its cuts (the
    first pre-bin of every bin after the first, ascending; None when infeasible) and the trend
    it follows (for ``auto``, the direction taken)."""

    n_bins: int
    value: float
    cuts: tuple[int, ...] | None
    trend: str | None

    @property
    def feasible(self) -> bool:
        return self.cuts is not None

    def bins(self, n_prebins: int) -> list[range] | None:
        """The pre-bins of every final bin, as ranges, or None when infeasible."""
        if self.cuts is None:
            return None
        edges = [0, *self.cuts, n_prebins]
        return [range(a, b) for a, b in zip(edges, edges[1:])]


def _column(a: Any) -> np.ndarray | None:
    return None if a is None else np.ascontiguousarray(a, dtype=np.float64)


def _optima(raw: tuple[Any, list[Any], list[Any]]) -> tuple[MergeOptimum, ...]:
    values, cuts, trends = raw
    return tuple(
        MergeOptimum(k + 1, float(values[k]),
                     None if c is None else tuple(int(x) for x in c), trends[k])
        for k, c in enumerate(cuts))


def _count(value: float, name: str) -> float:
    value = float(value)
    if not math.isfinite(value) or value < 0:
        raise ValueError(f"{name} must be a finite count, not negative")
    return value


def merge_binary(events: Any, non_events: Any, max_bins: int, *, event_rows: Any = None,
                 non_event_rows: Any = None, objective: str = "gini", cost: Any = None,
                 min_bin_size: float = 0, min_bin_events: float = 0,
                 monotonic_trend: str | None = None, min_diff: float = 0.0,
                 max_pvalue: float | None = None,
                 iv_smoothing: float = 1e-6) -> tuple[MergeOptimum, ...]:
    """Optima for k = 1..max_bins (entry k-1) from every pre-bin's event and non-event weight;
    rows default to the weights. ``objective``: gini, entropy, iv or cost."""
    return _optima(_core.private().merge_adjacent(
        objective, int(max_bins), events=_column(events), non_events=_column(non_events),
        event_rows=_column(event_rows), non_event_rows=_column(non_event_rows),
        cost=_column(cost), min_bin_size=_count(min_bin_size, "min_bin_size"),
        min_bin_events=_count(min_bin_events, "min_bin_events"),
        monotonic_trend=monotonic_trend, min_diff=float(min_diff),
        max_pvalue=None if max_pvalue is None else float(max_pvalue),
        iv_smoothing=float(iv_smoothing)))


def merge_real(weight: Any, sum_y: Any, sum_y2: Any, max_bins: int, *, rows: Any = None,
               objective: str = "squared_error", cost: Any = None, min_bin_size: float = 0,
               monotonic_trend: str | None = None, min_diff: float = 0.0,
               max_pvalue: float | None = None) -> tuple[MergeOptimum, ...]:
    """Optima for k = 1..max_bins (entry k-1) from every pre-bin's weight and weighted sums of
    y and y**2; rows default to the weights. ``objective``: squared_error or cost."""
    return _optima(_core.private().merge_adjacent(
        objective, int(max_bins), weight=_column(weight), sum_y=_column(sum_y),
        sum_y2=_column(sum_y2), rows=_column(rows), cost=_column(cost),
        min_bin_size=_count(min_bin_size, "min_bin_size"), monotonic_trend=monotonic_trend,
        min_diff=float(min_diff), max_pvalue=None if max_pvalue is None else float(max_pvalue)))
