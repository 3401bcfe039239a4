#!/usr/bin/env python3
"""SupervisedBinner on threads and through its private module, against itself and the public
classes, every figure measured in the same run on the same data (so compare the ratios):

- fit of a wide table (default 10^6 x 20 numeric columns) with n_jobs=2 on threads against
  n_jobs=1 (goal <= 0.6);
- fit of a long table (default 10^7 x 4) with n_jobs=1 against the sum of the public class's
  Train over its columns (goal <= 1.15), without the steps that guard against noise (the
  column test, on by default, is switched off); the column test's own cost is reported apart;
- transform of the long table (encode="ordinal") against the public class's transform of the
  same columns (goal <= 1.2). The reference keeps its four outputs until all are made, as a
  caller keeps what it transforms: the binner's one output is as large as the four together.
  The same reference dropping each output before the next column is printed too; it reuses
  one column's worth of fresh memory four times, which is cheaper where pages come from the
  system slowly (about 3 ms of 26 on the machine where this was written).

The public class is given every column as a contiguous (N, 1) float32 array, made outside the
timings; the binner gets the float32 table itself. Best of --repeat runs each, the two sides of
a ratio run in turn; the script prints and never fails on a figure.

    python bench/bench_threads.py [--wide-rows N] [--wide-cols C] [--long-rows N]
                                  [--long-cols C] [--repeat R]
"""
from __future__ import annotations

import argparse
import gc
import time

import numpy as np

FEATURE0 = np.zeros(1, dtype=np.uint64)
GOAL_THREADS = 0.6
GOAL_FIT = 1.15
GOAL_TRANSFORM = 1.2


def table(n: int, n_cols: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """float32 columns of graded signal (every one related to the target, so none is cut
    to one bin by the column test) with 2% NaN, and a binary target."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, n_cols)).astype(np.float32)
    score = X @ (1.0 / np.arange(1, n_cols + 1))
    y = (score + rng.normal(size=n) > 0).astype(np.int64)
    X[rng.random((n, n_cols)) < 0.02] = np.nan
    return X, y


def best(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def best_pair(fn, ref, repeat: int) -> tuple[float, float]:
    """Best times of ``fn`` and ``ref``, run in turn, so that both meet the same spells of a
    busy machine."""
    ours, theirs = [], []
    for _ in range(repeat):
        ours.append(best(fn, 1))
        theirs.append(best(ref, 1))
    return min(ours), min(theirs)


def line(label: str, ours: float, ref: float, goal: float) -> None:
    r = ours / ref
    print(f"  {label:<46} {ours:8.3f} s / {ref:8.3f} s = {r:5.3f}  "
          f"(goal <= {goal:g}: {'ok' if r <= goal else 'MISS'})")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--wide-rows", type=int, default=1_000_000)
    ap.add_argument("--wide-cols", type=int, default=20)
    ap.add_argument("--long-rows", type=int, default=10_000_000)
    ap.add_argument("--long-cols", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()

    import Binforge
    from binforge_learn import SupervisedBinner

    print(f"wide table {a.wide_rows:,} x {a.wide_cols}, long table {a.long_rows:,} x "
          f"{a.long_cols}, best of {a.repeat}")
    X, y = table(a.wide_rows, a.wide_cols, seed=1)
    two, one = best_pair(lambda: SupervisedBinner(n_jobs=2).fit(X, y),
                         lambda: SupervisedBinner(n_jobs=1).fit(X, y), a.repeat)
    line("fit, n_jobs=2 (threads) / n_jobs=1", two, one, GOAL_THREADS)
    del X, y

    X, y = table(a.long_rows, a.long_cols, seed=2)
    est = SupervisedBinner(n_jobs=1).fit(X, y)
    columns = [np.ascontiguousarray(X[:, j]).reshape(-1, 1) for j in range(a.long_cols)]
    labels = y.astype(np.uint64)
    limits = dict(minLeafSize=int(est.min_bin_size_), minGainSplit=float(est.min_gain),
                  maxDepth=int(est.max_depth or 0), maxLeafNodes=int(est.max_bins or 0))
    trained = [Binforge.UnivariateClassificationDiscretizer("gini") for _ in columns]

    def native_fit() -> None:
        for d, col in zip(trained, columns):
            d.Train(col, FEATURE0, labels, 2, **limits)

    def native_transform() -> list[np.ndarray]:
        return [d.transform(col) for d, col in zip(trained, columns)]

    def native_transform_dropped() -> None:
        for d, col in zip(trained, columns):
            d.transform(col)

    plain = SupervisedBinner(n_jobs=1, max_column_pvalue=None)
    fit_plain, fit_ref = best_pair(lambda: plain.fit(X, y), native_fit, a.repeat)
    fit_tested = best(lambda: SupervisedBinner(n_jobs=1).fit(X, y), a.repeat)
    line("fit without the column test, n_jobs=1 / native", fit_plain, fit_ref, GOAL_FIT)
    print(f"  the column test (default fit - fit without it)   "
          f"{fit_tested - fit_plain:8.3f} s = {(fit_tested - fit_plain) / fit_ref:5.3f} of native")
    tr_ours, tr_ref = best_pair(lambda: est.transform(X), native_transform, a.repeat)
    line("transform / native transform of every column", tr_ours, tr_ref, GOAL_TRANSFORM)
    tr_ours2, tr_dropped = best_pair(lambda: est.transform(X), native_transform_dropped, a.repeat)
    print(f"  the same, each native output dropped at once  {tr_ours2:8.3f} s / {tr_dropped:8.3f} s"
          f" = {tr_ours2 / tr_dropped:5.3f}")
    # The same bins either way: the binner's codes are the native bins.
    codes = est.transform(X)
    same = all(np.array_equal(codes[:, j], d.transform(col).astype(np.float64))
               for j, (d, col) in enumerate(zip(trained, columns)))
    print(f"  transform codes equal the native bins: {same}")


if __name__ == "__main__":
    main()
