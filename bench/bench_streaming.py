#!/usr/bin/env python3
"""Fitting from statistics at scale, each figure against a reference measured in the same run:

- partial_fit over K chunks of a table (4 numeric columns of about 10**4 distinct values each,
  a binary target), against fit on the same rows in memory: time, and the peak resident growth
  while partial_fit runs over chunks already in hand, against one chunk's frame plus the
  statistics;
- fit on a Dask DataFrame generated lazily on a 2-worker LocalCluster (never materialised):
  rows per second against an in-memory fit of fewer rows, the client's peak growth (its
  scheduler runs in the client process and counts) and every worker's peak.

It prints tables and never fails on a figure.

    .venv/bin/python bench/bench_streaming.py                      # 40 x 100,000; 10**8 rows
    .venv/bin/python bench/bench_streaming.py --dask-rows 10000000 --memory-rows 2000000
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _memory import reset_peak, status_kb, trim_heap  # noqa: E402

GOAL_TIME = 2.0          # partial_fit / in-memory fit
GOAL_CLIENT_MB = 100.0   # client peak growth on the cluster
DISTINCT = 10_000


def chunk(seed: int, rows: int):
    """One chunk: 4 float64 columns of about DISTINCT values each, and a target of them."""
    import pandas as pd
    rng = np.random.default_rng(seed)
    cols = {f"x{j}": np.floor(rng.random(rows) * DISTINCT) / DISTINCT * (j + 1)
            for j in range(4)}
    logit = 2 * cols["x0"] - cols["x1"] + np.sin(6 * cols["x2"]) - 1
    y = (rng.random(rows) < 1 / (1 + np.exp(-logit))).astype(np.int8)
    return pd.DataFrame(cols), y


def child(spec: dict) -> None:
    """Runs one fit in this fresh process; prints its time and peak growth as JSON."""
    from binforge_learn import SupervisedBinner
    k, rows = spec["chunks"], spec["rows"]
    out: dict = {}
    # Modules load on first use: a small fit first, so that the peak counts data alone.
    Xw, yw = chunk(99, 2000)
    SupervisedBinner().fit(Xw, yw)
    SupervisedBinner().partial_fit(Xw, yw)
    del Xw, yw
    if spec["mode"] == "memory":
        parts = [chunk(s, rows) for s in range(k)]
        import pandas as pd
        X = pd.concat([p[0] for p in parts], ignore_index=True)
        y = np.concatenate([p[1] for p in parts])
        del parts
        trim_heap()
        base = status_kb("VmRSS")
        reset_peak()
        t = time.perf_counter()
        b = SupervisedBinner().fit(X, y)
        out["time"] = time.perf_counter() - t
    else:
        # The chunks exist before the baseline, as a stream's source holds them: the growth
        # is what partial_fit adds to the chunk in hand.
        parts = [chunk(s, rows) for s in range(k)]
        out["chunk_bytes"] = int(parts[0][0].memory_usage(deep=True).sum() + parts[0][1].nbytes)
        trim_heap()
        base = status_kb("VmRSS")
        reset_peak()
        b = SupervisedBinner()
        t = time.perf_counter()
        for X, y in parts:
            b.partial_fit(X, y)
        out["time"] = time.perf_counter() - t
        out["stats_bytes"] = int(sum(c.nbytes for c in b.column_statistics_))
    out["growth"] = (status_kb("VmHWM") - base) * 1024
    out["edges"] = [e.tolist() for e in b.bin_edges_]
    print(json.dumps(out))


def run_child(spec: dict) -> dict:
    r = subprocess.run([sys.executable, __file__, "--child", json.dumps(spec)],
                       capture_output=True, text=True, check=True)
    return json.loads(r.stdout.strip().splitlines()[-1])


def mark(ok: bool) -> str:
    return "met" if ok else "MISSED"


def streaming_section(chunks: int, rows: int) -> None:
    print(f"\npartial_fit: {chunks} chunks x {rows:,} rows x 4 columns "
          f"(~{DISTINCT:,} distinct values each), binary target, fresh process each")
    mem = run_child({"mode": "memory", "chunks": chunks, "rows": rows})
    part = run_child({"mode": "partial", "chunks": chunks, "rows": rows})
    ratio = part["time"] / mem["time"]
    print(f"  time  partial_fit {part['time']:.2f} s / fit {mem['time']:.2f} s = {ratio:.2f}"
          f"   goal <= {GOAL_TIME}  {mark(ratio <= GOAL_TIME)}")
    bound = part["chunk_bytes"] + part["stats_bytes"]
    print(f"  peak growth over the chunks in hand  partial_fit {part['growth'] / 1e6:.1f} MB; "
          f"one chunk's frame "
          f"{part['chunk_bytes'] / 1e6:.1f} MB + statistics {part['stats_bytes'] / 1e6:.1f} MB"
          f" = {bound / 1e6:.1f} MB  -> ratio {part['growth'] / bound:.2f}"
          f"   (fit in memory: {mem['growth'] / 1e6:.1f} MB)")
    print(f"  same bins as the in-memory fit: {part['edges'] == mem['edges']}")


def dask_section(n_rows: int, memory_rows: int, partition: int) -> None:
    import dask.dataframe as dd
    import pandas as pd
    from distributed import Client, LocalCluster

    from binforge_learn import SupervisedBinner

    n_parts = -(-n_rows // partition)
    print(f"\nDask fit: {n_rows:,} rows x 4 columns in {n_parts} partitions of {partition:,}, "
          "generated lazily on a LocalCluster of 2 worker processes")
    # The in-memory reference first, in this process, before the cluster exists.
    X, y = chunk(10**6, memory_rows)
    t = time.perf_counter()
    SupervisedBinner().fit(X, y)
    t_mem = time.perf_counter() - t
    del X, y
    trim_heap()

    def part(seed: int) -> pd.DataFrame:
        X, y = chunk(seed, partition)
        return X.assign(y=y)

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0", memory_limit="8GiB") as cluster, \
            Client(cluster) as client:
        meta = part(0).iloc[:0]
        df = dd.from_map(part, range(n_parts), meta=meta)
        X, y = df[[f"x{j}" for j in range(4)]], df["y"]
        client.run(reset_peak)
        base_workers = client.run(lambda: status_kb("VmRSS"))
        trim_heap()
        base = status_kb("VmRSS")
        reset_peak()
        t = time.perf_counter()
        b = SupervisedBinner().fit(X, y)
        t_dask = time.perf_counter() - t
        growth = (status_kb("VmHWM") - base) * 1024
        peaks = client.run(lambda: status_kb("VmHWM"))
    rate, rate_mem = n_rows / t_dask, memory_rows / t_mem
    print(f"  rows per second  cluster {rate:,.0f} / in memory ({memory_rows:,} rows) "
          f"{rate_mem:,.0f} = {rate / rate_mem:.2f}")
    print(f"  client peak growth {growth / 1e6:.1f} MB   goal <= {GOAL_CLIENT_MB:.0f} MB  "
          f"{mark(growth / 1e6 <= GOAL_CLIENT_MB)}")
    for w, peak in peaks.items():
        print(f"  worker {w}: peak {peak / 1024:.0f} MB (from {base_workers[w] / 1024:.0f} MB)")
    print(f"  bins of x0: {b.n_bins_[0]}, statistics {sum(c.nbytes for c in b.column_statistics_) / 1e6:.1f} MB")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--child", default=None, help=argparse.SUPPRESS)
    ap.add_argument("--chunks", type=int, default=40)
    ap.add_argument("--rows", type=int, default=100_000, help="rows per chunk")
    ap.add_argument("--dask-rows", type=int, default=100_000_000)
    ap.add_argument("--memory-rows", type=int, default=10_000_000)
    ap.add_argument("--partition", type=int, default=1_000_000)
    ap.add_argument("--skip-dask", action="store_true")
    args = ap.parse_args()
    if args.child:
        child(json.loads(args.child))
        return
    streaming_section(args.chunks, args.rows)
    if not args.skip_dask:
        dask_section(args.dask_rows, args.memory_rows, args.partition)


if __name__ == "__main__":
    main()
