#!/usr/bin/env python3
"""Speed and memory of the native core at scale, each figure as a ratio to a NumPy reference
timed in the same run on the same data.

- Train of a univariate discretizer (gini, entropy, squared error, absolute error) against
  `np.sort` of the same float32 column.
- transform with 32 and 256 bins against `np.searchsorted` of the same values over the same
  number of float32 edges.
- Peak resident growth during one Train, bytes per sample, in a fresh subprocess (uint64 labels).

It prints tables and never fails on a figure. Before the timings it writes once to as much
memory as the runs will use (--warm bytes per sample): on a virtual machine the first write to
memory the guest has never used is served by the host, here at 0.6-0.9 GB/s against 36 GB/s for
memory used before, and at 10^8 rows that alone would decide the figures, for Train and the
reference alike, and differently from run to run.

    .venv/bin/python bench/bench_native_speed.py                 # N = 10,000,000, best of 5
    .venv/bin/python bench/bench_native_speed.py --n 1000000 --repeat 3 --no-memory
"""
from __future__ import annotations

import argparse
import gc
import json
import os
import subprocess
import sys
import time

import numpy as np

from _memory import reset_peak, status_kb, trim_heap
from bench_discretizers import print_table

TARGET_TRAIN_SORT = 4.0        # Train / np.sort, gini, entropy, squared error
TARGET_TRANSFORM_SEARCH = 0.25  # transform / np.searchsorted
TARGET_PEAK = {"gini": 28.0, "entropy": 28.0, "squared_error": 28.0, "absolute_error": 100.0}

CRITERIA = ("gini", "entropy", "squared_error", "absolute_error")
FEATURE0 = np.array([0], dtype=np.uint64)
LIMITS = dict(minLeafSize=1, minGainSplit=1e-7, maxDepth=0, maxLeafNodes=32)


def data(n: int, criterion: str):
    """One float32 feature, and a target that depends on it: 2 classes as uint64, or float32."""
    rng = np.random.default_rng(7)
    x = rng.standard_normal(n).astype(np.float32)
    noise = rng.standard_normal(n)
    if criterion in ("gini", "entropy"):
        y = (x + 0.8 * noise > 0.3).astype(np.uint64)
    else:
        y = (np.sin(2.0 * x) + 0.5 * x + 0.3 * noise).astype(np.float32)
    return x.reshape(n, 1), y


def model(criterion: str):
    import Binforge
    if criterion in ("gini", "entropy"):
        return Binforge.UnivariateClassificationDiscretizer(criterion)
    return Binforge.UnivariateRegressionDiscretizer(criterion)


def train(m, criterion: str, X, y, max_leaves: int = LIMITS["maxLeafNodes"],
          sample_weight=None) -> None:
    limits = dict(LIMITS, maxLeafNodes=max_leaves, sample_weight=sample_weight)
    if criterion in ("gini", "entropy"):
        m.Train(X, FEATURE0, y, 2, **limits)
    else:
        m.Train(X, FEATURE0, y, **limits)


def best_pair(ours, ref, repeat: int) -> tuple[float, float]:
    """Best times of two callables, alternating within every round so that a change of load on
    the machine touches both alike."""
    best_o = best_r = float("inf")
    for _ in range(repeat):
        for fn, slot in ((ref, 0), (ours, 1)):
            gc.collect()
            t0 = time.perf_counter()
            fn()
            dt = time.perf_counter() - t0
            if slot:
                best_o = min(best_o, dt)
            else:
                best_r = min(best_r, dt)
    return best_o, best_r


def warm_memory(n_bytes: int) -> float:
    """Writes one byte per 4 KiB page of a fresh n_bytes block and frees it; returns GB/s."""
    t0 = time.perf_counter()
    block = np.empty(max(n_bytes, 8) // 8, dtype=np.uint64)
    block[::512] = 1
    dt = time.perf_counter() - t0
    del block
    return n_bytes / 1e9 / dt


def mark(ok: bool) -> str:
    return "ok" if ok else "MISS"


def train_section(n: int, repeat: int) -> None:
    rows = []
    for criterion in CRITERIA:
        X, y = data(n, criterion)
        col = X[:, 0]
        # The absolute-error runs are several times slower: fewer repeats keep the run short.
        reps = repeat if criterion != "absolute_error" else max(1, min(repeat, 2))
        t_o, t_r = best_pair(lambda: train(model(criterion), criterion, X, y),
                             lambda: np.sort(col), reps)
        ratio = t_o / t_r
        target = TARGET_TRAIN_SORT if criterion != "absolute_error" else None
        rows.append([criterion, f"{t_o:.4f}", f"{t_r:.4f}", f"{ratio:.2f}",
                     mark(ratio <= target) if target else "-"])
    # Sample weights take other paths (prefix sums, weighted bounds): shown, no target.
    X, y = data(n, "squared_error")
    col = X[:, 0]
    w = (0.5 + np.random.default_rng(8).random(n)).astype(np.float32)
    t_o, t_r = best_pair(lambda: train(model("squared_error"), "squared_error", X, y,
                                       sample_weight=w),
                         lambda: np.sort(col), repeat)
    rows.append(["squared_error, fractional weights", f"{t_o:.4f}", f"{t_r:.4f}",
                 f"{t_o / t_r:.2f}", "-"])
    print_table(f"Train vs np.sort of the column, N = {n:,}, best of {repeat} "
                f"(target <= {TARGET_TRAIN_SORT:g} for gini, entropy, squared_error)",
                ["criterion", "Train s", "np.sort s", "ratio", "target"], rows)


def transform_section(n: int, repeat: int) -> None:
    rows = []
    rng = np.random.default_rng(3)
    fresh = rng.standard_normal(n).astype(np.float32)
    fresh[rng.random(n) < 0.01] = np.nan
    fresh2d = fresh.reshape(n, 1)
    for bins in (32, 256):
        X, y = data(min(n, 1_000_000), "squared_error")
        m = model("squared_error")
        train(m, "squared_error", X, y, max_leaves=bins)
        leaves = m.numLeaves
        edges = np.sort(rng.standard_normal(leaves - 1).astype(np.float32))
        t_o, t_r = best_pair(lambda: m.transform(fresh2d),
                             lambda: np.searchsorted(edges, fresh), repeat)
        ratio = t_o / t_r
        rows.append([str(bins), str(leaves), f"{t_o:.4f}", f"{t_r:.4f}", f"{ratio:.3f}",
                     mark(ratio <= TARGET_TRANSFORM_SEARCH)])
    print_table(f"transform vs np.searchsorted over as many edges, N = {n:,} (1% NaN), best of "
                f"{repeat} (target <= {TARGET_TRANSFORM_SEARCH:g})",
                ["maxLeafNodes", "bins", "transform s", "searchsorted s", "ratio", "target"], rows)


def absolute_error_section(sizes: list[int], repeat: int, sklearn_max: int) -> None:
    """absolute_error Train against scikit-learn's tree with the same criterion and leaf limit,
    alternating within every round, and the peak growth of one Train in a fresh subprocess.
    Above `sklearn_max` samples the reference is not fitted (several minutes per fit)."""
    from sklearn.tree import DecisionTreeRegressor
    rows = []
    for n in sizes:
        X, y = data(n, "absolute_error")
        ours = lambda: train(model("absolute_error"), "absolute_error", X, y)
        if n <= sklearn_max:
            ref = DecisionTreeRegressor(criterion="absolute_error", max_leaf_nodes=LIMITS["maxLeafNodes"],
                                        min_impurity_decrease=LIMITS["minGainSplit"], random_state=0)
            t_o, t_r = best_pair(ours, lambda: ref.fit(X, y), repeat)
            ratio = f"{t_o / t_r:.3f}"
        else:
            t_o, _ = best_pair(ours, lambda: None, repeat)
            t_r, ratio = float("nan"), "-"
        spec = {"n": n, "criterion": "absolute_error"}
        proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-child",
                               json.dumps(spec)], capture_output=True, text=True)
        per = json.loads(proc.stdout.strip().splitlines()[-1])["bytes"] / n if proc.returncode == 0 else float("nan")
        rows.append([f"{n:,}", f"{t_o:.4f}", f"{t_r:.4f}", ratio, f"{per:.1f}"])
    print_table(f"absolute_error Train vs DecisionTreeRegressor(absolute_error), maxLeafNodes="
                f"{LIMITS['maxLeafNodes']}, best of {repeat}",
                ["N", "Train s", "sklearn s", "ratio", "peak B/sample"], rows)


def memory_child(spec: dict) -> None:
    """Subprocess: builds the data, resets the peak, trains once, prints the growth."""
    import Binforge  # noqa: F401  (loaded before the baseline)
    X, y = data(spec["n"], spec["criterion"])
    m = model(spec["criterion"])
    trim_heap()
    reset_peak()
    base = status_kb("VmRSS")
    train(m, spec["criterion"], X, y)
    peak = status_kb("VmHWM")
    print(json.dumps({"bytes": (peak - base) * 1024, "n": spec["n"]}))


def memory_section(n: int) -> None:
    rows = []
    for criterion in CRITERIA:
        spec = {"n": n, "criterion": criterion}
        proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-child",
                               json.dumps(spec)], capture_output=True, text=True)
        if proc.returncode != 0:
            rows.append([criterion, "failed: " + (proc.stderr.strip().splitlines() or ["?"])[-1],
                         "-", "-"])
            continue
        r = json.loads(proc.stdout.strip().splitlines()[-1])
        per = r["bytes"] / r["n"]
        rows.append([criterion, f"{per:.1f}", f"{TARGET_PEAK[criterion]:g}",
                     mark(per <= TARGET_PEAK[criterion])])
    print_table(f"Peak resident growth during Train, N = {n:,} (uint64 labels)",
                ["criterion", "B/sample", "target", ""], rows)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--n", type=int, default=10_000_000)
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--only", choices=("train", "transform", "memory", "absolute-error"))
    p.add_argument("--abs-sizes", default="1000000,10000000",
                   help="sample counts of the absolute-error section (comma-separated)")
    p.add_argument("--sklearn-max", type=int, default=1_000_000,
                   help="largest N at which the absolute-error section fits scikit-learn")
    p.add_argument("--no-memory", action="store_true")
    p.add_argument("--warm", type=int, default=64,
                   help="bytes per sample written once before the timings (0: none)")
    p.add_argument("--memory-child", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.memory_child:
        memory_child(json.loads(a.memory_child))
        return
    print(f"numpy {np.__version__}, {os.cpu_count()} CPUs")
    if a.warm > 0 and a.only != "memory":
        rate = warm_memory(a.warm * a.n)
        print(f"memory written once before the timings: {a.warm * a.n / 1e9:.1f} GB at {rate:.1f} GB/s")
    if a.only in (None, "train"):
        train_section(a.n, a.repeat)
    if a.only in (None, "transform"):
        transform_section(a.n, a.repeat)
    if a.only == "memory" or (a.only is None and not a.no_memory):
        memory_section(a.n)
    if a.only == "absolute-error":
        absolute_error_section([int(v) for v in a.abs_sizes.split(",")], a.repeat, a.sklearn_max)


if __name__ == "__main__":
    main()
