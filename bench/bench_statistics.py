#!/usr/bin/env python3
"""Mergeable column statistics against the rows they stand for, every figure measured in the
same run on the same data (compare the ratios):

- the bytes of a column's statistics against its number of distinct values, and against the
  column's rows (float32 values, class labels and weights);
- the time to gather them over chunks and merge them, against one pass over the whole column;
- the private module's tree from the statistics, against its tree from the rows: time, and
  whether the bins are the same (they must be, for class targets with whole-number weights);
- for absolute error, the distinct (value, target) pairs kept instead: bytes per pair, merging,
  and the tree from the pairs against the tree from the rows (the same bins for whole-number
  targets);
- partial_fit of one chunk of 10^6 rows and 5 columns against fit of the same chunk (target:
  at most 1.5x), and the peak memory of gathering a partition's statistics as a Dask worker
  does, against the partition's bytes (target: at most 2x), at the default max_distinct.

    python bench/bench_statistics.py [--rows N] [--chunks K] [--distinct D] [--repeat R]
                                     [--only-chunk]
"""
from __future__ import annotations

import argparse
import functools
import time

import numpy as np

from binforge_learn import _core
from binforge_learn._aggregate import ColumnStatistics

_native = _core.private()


def best(fn, repeat: int) -> tuple[float, object]:
    times, out = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=4_000_000)
    ap.add_argument("--chunks", type=int, default=40)
    ap.add_argument("--distinct", type=int, default=10_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only-chunk", action="store_true",
                    help="only the rows of one chunk: partial_fit against fit, and memory")
    args = ap.parse_args()
    if args.only_chunk:
        one_chunk(args.repeat)
        return
    rng = np.random.default_rng(0)
    n, d = args.rows, args.distinct
    x = (rng.integers(0, d, n) / 7.0).astype(np.float32)  # about d distinct values
    y = (rng.random(n) < 1 / (1 + np.exp(-(x - x.mean()) / x.std()))).astype(np.int64)
    w = np.ones(n)
    print(f"{n:,} rows, {args.chunks} chunks, {np.unique(x).size:,} distinct values, "
          f"best of {args.repeat}")

    def chunked() -> ColumnStatistics:
        parts = [ColumnStatistics.of_column(x[i], w[i], y_codes=[y[i]], n_classes=2)
                 for i in np.array_split(np.arange(n), args.chunks)]
        return functools.reduce(ColumnStatistics.merge, parts)

    t_whole, whole = best(lambda: ColumnStatistics.of_column(x, w, y_codes=[y], n_classes=2),
                          args.repeat)
    t_chunked, merged = best(chunked, args.repeat)
    assert isinstance(whole, ColumnStatistics) and isinstance(merged, ColumnStatistics)
    same = all(np.array_equal(getattr(whole, k), getattr(merged, k))
               for k in ("keys", "rows", "weight", "class_weight", "class_rows"))
    row_bytes = x.nbytes + n * 8 + w.nbytes
    print(f"  statistics: {whole.nbytes:,} B for {whole.n_keys:,} keys = "
          f"{whole.nbytes / whole.n_keys:.0f} B per key; {whole.nbytes / row_bytes:.4f} of the "
          f"rows' {row_bytes:,} B; {len(whole.to_bytes()):,} B as compressed bytes")
    print(f"  gathered in {args.chunks} chunks and merged / one pass   "
          f"{t_chunked:.3f} s / {t_whole:.3f} s = {t_chunked / t_whole:.2f}  "
          f"(equal: {same})")

    limits = ("gini", 40_000, 1e-7, 0, 10)
    finite = np.isfinite(whole.keys)
    t_rows, from_rows = best(lambda: _native.train_univariate(
        x, y.astype(np.uint64), 2, *limits), args.repeat)
    assert whole.class_weight is not None
    t_agg, from_stats = best(lambda: _native.train_univariate_aggregated(
        whole.keys[finite], whole.rows[finite], 2, *limits, weight=whole.weight[finite],
        class_weight=whole.class_weight[0][finite]), args.repeat)
    rows_bins = [np.unique(x[b]) for b in from_rows[0][:-1]]  # type: ignore[index]
    stats_bins = [whole.keys[finite][b] for b in from_stats[0][:-1]]  # type: ignore[index]
    equal = len(rows_bins) == len(stats_bins) and all(
        np.array_equal(a, b) for a, b in zip(rows_bins, stats_bins))
    print(f"  tree from statistics / tree from rows              "
          f"{t_agg:.4f} s / {t_rows:.3f} s = {t_agg / t_rows:.4f}  (same bins: {equal})")
    distinct_sweep(args.repeat)
    pair_sweep(args.repeat)
    one_chunk(args.repeat)


def distinct_sweep(repeat: int) -> None:
    """What a column's statistics cost as its distinct values grow (the choice of the default
    max_distinct): bytes, merging two halves, and the tree grown from them."""
    from binforge_learn import SupervisedBinner
    cap = SupervisedBinner().max_distinct
    print(f"\n  distinct values -> statistics (binary target); max_distinct default {cap:,}")
    print(f"  {'distinct':>10} {'bytes':>12} {'B/key':>6} {'merge s':>8} {'tree s':>8}")
    rng = np.random.default_rng(1)
    for d in (1_000, 10_000, 100_000, 1_000_000):
        n = 4 * d
        x = rng.permutation(np.repeat(np.arange(d, dtype=np.float32), 4))
        y = (rng.random(n) < 0.3).astype(np.int64)
        half = n // 2
        a = ColumnStatistics.of_column(x[:half], None, y_codes=[y[:half]], n_classes=2)
        b = ColumnStatistics.of_column(x[half:], None, y_codes=[y[half:]], n_classes=2)
        t_merge, s = best(lambda: a.merge(b), repeat)
        assert isinstance(s, ColumnStatistics) and s.class_weight is not None
        t_tree, _ = best(lambda: _native.train_univariate_aggregated(
            s.keys, s.rows, 2, "gini", max(1, n // 20), 1e-7, 0, 10, weight=s.weight,
            class_weight=s.class_weight[0]), repeat)
        print(f"  {d:>10,} {s.nbytes:>12,} {s.nbytes / d:>6.0f} {t_merge:>8.4f} {t_tree:>8.4f}")


def pair_sweep(repeat: int) -> None:
    """Absolute error's statistics: every distinct (value, y) pair, here 20 whole-number
    targets per value and about 4 rows per pair."""
    print("\n  absolute error: distinct (value, y) pairs -> statistics, tree from pairs / rows")
    print(f"  {'pairs':>10} {'bytes':>12} {'B/pair':>6} {'merge s':>8} {'pairs s':>8} "
          f"{'rows s':>8} {'ratio':>6} same")
    rng = np.random.default_rng(2)
    for d in (500, 5_000, 50_000):
        n = 80 * d
        x = rng.integers(0, d, n).astype(np.float32)
        y = np.minimum(19, rng.poisson(2 + 15 * x / d)).astype(np.float64)
        half = n // 2
        a = ColumnStatistics.of_column(x[:half], None, y_values=[y[:half]], pairs=True)
        b = ColumnStatistics.of_column(x[half:], None, y_values=[y[half:]], pairs=True)
        t_merge, s = best(lambda: a.merge(b), repeat)
        assert isinstance(s, ColumnStatistics) and s.pair_key is not None
        assert s.pair_y is not None and s.pair_rows is not None and s.pair_weight is not None
        limits = ("absolute_error", max(1, n // 50), 1e-7, 0, 16)
        t_pairs, from_pairs = best(lambda: _native.train_univariate_aggregated(
            s.keys[s.pair_key], s.pair_rows, None, *limits, weight=s.pair_weight,
            targets=s.pair_y.astype(np.float32)), repeat)
        t_rows, from_rows = best(lambda: _native.train_univariate(
            x, y.astype(np.float32), None, *limits), repeat)
        rows_bins = [np.unique(x[g]) for g in from_rows[0][:-1]]  # type: ignore[index]
        pair_bins = [np.unique(s.keys[s.pair_key][g])
                     for g in from_pairs[0][:-1]]  # type: ignore[index]
        same = len(rows_bins) == len(pair_bins) and all(
            np.array_equal(u, v) for u, v in zip(rows_bins, pair_bins))
        k = s.pair_key.size
        print(f"  {k:>10,} {s.nbytes:>12,} {s.nbytes / k:>6.0f} {t_merge:>8.4f} {t_pairs:>8.4f} "
              f"{t_rows:>8.3f} {t_pairs / t_rows:>6.3f} {same}")


def chunk_table(n: int, seed: int = 3) -> np.ndarray:
    """Five float32 columns of a credit-like table: a smooth score (every value distinct),
    whole numbers, a zero-inflated amount, a share with missing values and a skewed amount."""
    rng = np.random.default_rng(seed)
    X = np.empty((n, 5), dtype=np.float32)
    X[:, 0] = rng.normal(size=n)
    X[:, 1] = rng.integers(0, 1000, n)
    X[:, 2] = np.where(rng.random(n) < 0.4, 0, rng.exponential(size=n))
    X[:, 3] = rng.random(n)
    X[rng.random(n) < 0.05, 3] = np.nan
    X[:, 4] = rng.lognormal(size=n)
    return X


def one_chunk(repeat: int) -> None:
    """partial_fit of one chunk against fit of the same rows, in this run; and what gathering
    a partition's statistics holds at its peak, against the partition's own bytes."""
    import warnings

    import pandas as pd

    from _memory import reset_peak, status_kb, trim_heap
    from binforge_learn import SupervisedBinner
    from binforge_learn._stream import StreamPlan, partition_statistics, rowless, target_under

    n = 1_000_000
    X = chunk_table(n)
    y = (np.random.default_rng(4).random(n) < 1 / (1 + np.exp(-X[:, 0]))).astype(np.int64)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the bucket warning of the distinct score
        t_fit, _ = best(lambda: SupervisedBinner().fit(X, y), repeat)
        t_partial, _ = best(lambda: SupervisedBinner().partial_fit(X, y, classes=[0, 1]), repeat)
    print(f"\n  one chunk of {n:,} rows x 5 columns, binary target, best of {repeat}")
    print(f"  partial_fit / fit                                   "
          f"{t_partial:.3f} s / {t_fit:.3f} s = {t_partial / t_fit:.2f}  (target <= 1.5)")

    # A worker's partition: a frame of four float32 columns and its target, at the default
    # max_distinct; the peak is measured over the gathering alone.
    frame = pd.DataFrame({f"x{j}": X[:, j].copy() for j in (0, 2, 3, 4)})
    target = pd.Series(y)
    plan = StreamPlan(tuple(frame.columns), (False,) * 4,
                      rowless(target_under(y[:10], "binary", [np.array([0, 1])], 1)),
                      SupervisedBinner().max_distinct)
    partition_statistics(plan, frame.iloc[:1000], target.iloc[:1000], None)  # warmed up
    x_bytes = int(frame.memory_usage(index=False).sum())
    part_bytes = x_bytes + target.nbytes
    peaks = []
    for _ in range(repeat):
        trim_heap()
        if not reset_peak():
            print("  peak memory: /proc/self/clear_refs is not writable here; not measured")
            return
        base = status_kb("VmRSS")
        stats = partition_statistics(plan, frame, target, None)
        peaks.append((status_kb("VmHWM") - base) * 1024)
        del stats
    peak = min(peaks)
    print(f"  gathering a partition's statistics: peak {peak / 2**20:.1f} MiB over "
          f"{part_bytes / 2**20:.1f} MiB of X and y = {peak / part_bytes:.2f} "
          f"({peak / n:.1f} B per row; {peak / x_bytes:.2f} of X's {x_bytes / 2**20:.1f} MiB "
          "alone)  (target <= 2)")


if __name__ == "__main__":
    main()
