"""The optimizer step of a column's fit: fine bins (pre-bins) merged into the best bins for
every bin count, and the bin count that holds out of sample.

Every k = 1..max_bins gets its optimum from ``_optimal`` (gini impurity decrease for binary
targets, squared error for real ones) under the column's constraints. The count is then chosen
by a likelihood-ratio test of the k-bin optimum against one bin: G_k is twice the log-likelihood
gain (binomial for binary targets, Gaussian for real ones) with the row counts as sample
sizes, and its chi-square p-value on k - 1 degrees of freedom is multiplied by C(n - 1, k - 1),
the number of ways to cut n pre-bins into k runs, which bounds the chance that the best of the
partitions searched looks that good on noise (Bonferroni). Without a trend the count of the
smallest corrected p-value wins; under a trend, whose shape already restrains the bins, the
largest count that holds up at the level (its p-value multiplied again by the number of
counts tried). The column keeps one bin when no count holds up and the column test over
target-blind groups finds no association either. Everything is read off per pre-bin sums, so a fit over rows,
over chunks and over Dask partitions chooses alike.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np

from ._significance import BinSummary

# Fine bins: at most this many leaves of the native tree, each of at least this share of the
# rows (but never more rows than a final bin needs).
PREBINS = 32
PREBIN_SHARE = 0.01
# Deepest split of that tree unless max_depth says otherwise: the cost of a tree grows with
# its depth, and five levels hold the 32 leaves.
PREBIN_DEPTH = 5


@dataclass(frozen=True)
class BinCountChoice:
    """Why a column has the bins it has: the count chosen and, per k = 1..max_bins, the base-10
    logarithm of the k-bin optimum's corrected p-value against one bin (0 for k = 1, None
    where no k-bin merge meets the constraints); ``level`` is the test's level, None when
    off."""

    n_bins: int
    log10_pvalues: tuple[float | None, ...]
    level: float | None

    def to_dict(self) -> dict[str, Any]:
        return {"n_bins": self.n_bins, "log10_pvalues": list(self.log10_pvalues),
                "level": self.level}

    @classmethod
    def from_dict(cls, d: dict[str, Any], field: str) -> "BinCountChoice":
        from . import _validate as _v
        d = _v.mapping(d, field)
        _v.only_keys(d, ("n_bins", "log10_pvalues", "level"), field)
        n = _v.entry(d, "n_bins", field)
        logs = _v.entry(d, "log10_pvalues", field)
        level = d.get("level")
        if isinstance(n, bool) or not isinstance(n, int) or n < 1:
            raise ValueError(f"{field}.n_bins must be a positive int")
        if not isinstance(logs, list) or not 1 <= n <= len(logs) or logs[0] != 0 or any(
                v is not None and (isinstance(v, bool) or not isinstance(v, (int, float))
                                   or not v <= 0) for v in logs):
            raise ValueError(f"{field}.log10_pvalues must list, per bin count from 1, a "
                             "logarithm at most 0 or null, 0 first, at least n_bins of them")
        if level is not None and (isinstance(level, bool) or not isinstance(level, (int, float))
                                  or not 0 < level <= 1):
            raise ValueError(f"{field}.level must be null or in (0, 1]")
        return cls(n, tuple(None if v is None else float(v) for v in logs),
                   None if level is None else float(level))


def _xlogx(a: np.ndarray) -> np.ndarray:
    from scipy.special import xlogy
    a = np.maximum(np.asarray(a, dtype=np.float64), 0.0)
    return xlogy(a, a)


def _log_sf(g: float, df: int) -> float:
    """ln P(chi-square(df) >= g), without underflow for large g."""
    from scipy.special import gammaincc, gammaln
    x, a = 0.5 * g, 0.5 * df
    sf = float(gammaincc(a, x)) if g > 0 else 1.0
    if sf > 1e-280:
        return math.log(sf)
    # Leading terms of the upper incomplete gamma's expansion for large x.
    return (a - 1) * math.log(x) - x - float(gammaln(a)) + math.log1p((a - 1) / x)


def _log_binom(n: int, k: int) -> float:
    return math.lgamma(n + 1) - math.lgamma(k + 1) - math.lgamma(n - k + 1)


@dataclass(frozen=True)
class PreBinSums:
    """Per pre-bin sums of one output: weight and rows; for binary targets the event weight
    and the event and non-event rows; for real ones the weighted sums of y and y**2."""

    weight: np.ndarray
    rows: np.ndarray
    events: np.ndarray | None = None
    event_rows: np.ndarray | None = None
    non_event_rows: np.ndarray | None = None
    sum_y: np.ndarray | None = None
    sum_y2: np.ndarray | None = None

    @classmethod
    def of(cls, summary: BinSummary, statistic: np.ndarray, binary: bool) -> "PreBinSums":
        """From a source's summary and trend statistic (event rate or mean per pre-bin).

        Weights are rescaled to add up to the rows, as the tests between bins count rows as
        sample sizes: shares and means keep their weights, and scaling every weight changes
        nothing. Unit weights stay as they are."""
        rows = np.asarray(summary.rows, dtype=np.float64)
        w = np.asarray(summary.weight, dtype=np.float64)
        total = float(w.sum())
        scale = 1.0 if total == float(rows.sum()) else float(rows.sum()) / total
        w = w * scale
        if binary:
            assert summary.event_rows is not None and summary.other_rows is not None
            return cls(w, rows, events=statistic * w,
                       event_rows=summary.event_rows[0].astype(np.float64),
                       non_event_rows=summary.other_rows[0].astype(np.float64))
        assert summary.mean is not None and summary.m2 is not None
        mean = summary.mean[0]
        return cls(w, rows, sum_y=mean * w, sum_y2=summary.m2[0] * scale + w * mean * mean)

    def g_statistic(self, bins: list[range]) -> float:
        """Twice the log-likelihood gain of ``bins`` over one bin, rescaled from weights to
        rows, so that scaling every weight changes nothing."""
        W, R = float(self.weight.sum()), float(self.rows.sum())
        starts = np.array([r.start for r in bins])

        def per_bin(a: np.ndarray) -> np.ndarray:
            return np.add.reduceat(a, starts)

        wb = per_bin(self.weight)
        if self.events is not None:
            eb = per_bin(self.events)
            E = float(self.events.sum())
            t = _xlogx(np.concatenate([eb, wb - eb, wb, [E, W - E, W]]))
            k = wb.size
            gain = float(t[:2 * k].sum() - t[2 * k:3 * k].sum() - t[-3] - t[-2] + t[-1])
            return max(0.0, 2.0 * gain * R / W)
        assert self.sum_y is not None and self.sum_y2 is not None
        sy, sy2 = per_bin(self.sum_y), per_bin(self.sum_y2)
        sse_k = float(np.sum(np.maximum(sy2 - sy * sy / wb, 0.0)))
        sse_1 = max(float(self.sum_y2.sum() - self.sum_y.sum() ** 2 / W), 0.0)
        if sse_1 <= 0:
            return 0.0
        if sse_k <= sse_1 * 1e-300:
            return math.inf
        return max(0.0, R * math.log(sse_1 / sse_k))


def choose_bin_count(optima: tuple[Any, ...], sums: PreBinSums, level: float | None,
                     trend: str | None = None,
                     related: Callable[[], bool] = lambda: False) -> BinCountChoice:
    """The bin count of the column (see the module's notes). Several bins are kept when the
    best count's corrected p-value, times the counts tried, is at most ``level`` (always, when
    ``level`` is None), or else when ``related()``, another honest test, finds an association.
    Without a trend the count of the smallest corrected p-value wins; under a trend, whose
    shape already restrains the fit, the largest count that holds up at that level."""
    n = int(sums.weight.size)
    logs: list[float | None] = []
    best, best_log = 1, 0.0
    tried = 0
    for o in optima:
        if not o.feasible:
            logs.append(None)
            continue
        if o.n_bins == 1:
            logs.append(0.0)
            continue
        tried += 1
        g = sums.g_statistic(o.bins(n))
        ln_p = 0.0 if g <= 0 else min(0.0, _log_binom(n - 1, o.n_bins - 1)
                                       + _log_sf(g, o.n_bins - 1))
        logs.append(ln_p / math.log(10))
        if ln_p < best_log:  # ties keep the smaller count
            best, best_log = o.n_bins, ln_p
    if logs and logs[0] is None:
        logs[0] = 0.0
    bound = math.inf if level is None else math.log(level) - math.log(max(tried, 1))
    held = [k for k, v in enumerate(logs, 1) if k > 1 and v is not None and v < 0
            and v * math.log(10) <= bound]
    if trend is not None and held:
        best = max(held)
    if best > 1 and not held and not related():
        best = 1
    return BinCountChoice(best, tuple(logs), level)


def optimal_blocks(summary: BinSummary, statistic: np.ndarray, binary: bool, *, max_bins: int,
                   min_bin_size: int, min_bin_events: int | None, trend: str | None,
                   min_diff: float, max_pvalue: float | None, level: float | None,
                   related: Callable[[], bool] = lambda: False
                   ) -> tuple[list[tuple[int, int]], str | None, BinCountChoice]:
    """Blocks of adjacent pre-bins that make the chosen bins, the trend they follow (for
    "auto", the direction taken) and the evidence for their count. ``max_bins`` 0: as many
    as there are pre-bins."""
    from ._optimal import merge_binary, merge_real
    sums = PreBinSums.of(summary, statistic, binary)
    n = int(sums.weight.size)
    k_max = n if max_bins <= 0 else min(max_bins, n)
    if binary:
        optima = merge_binary(sums.events, sums.weight - sums.events, k_max,
                              event_rows=sums.event_rows, non_event_rows=sums.non_event_rows,
                              objective="gini", min_bin_size=min_bin_size,
                              min_bin_events=min_bin_events or 0, monotonic_trend=trend,
                              min_diff=min_diff, max_pvalue=max_pvalue)
    else:
        optima = merge_real(sums.weight, sums.sum_y, sums.sum_y2, k_max, rows=sums.rows,
                            min_bin_size=min_bin_size, monotonic_trend=trend,
                            max_pvalue=max_pvalue)
    choice = choose_bin_count(optima, sums, level, trend, related)
    chosen = optima[choice.n_bins - 1]
    if choice.n_bins == 1 or not chosen.feasible:
        taken = trend if trend in ("ascending", "descending") else None
        return [(0, n)], taken, choice
    edges = [0, *chosen.cuts, n]
    return list(zip(edges, edges[1:])), chosen.trend, choice
