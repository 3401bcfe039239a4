#!/usr/bin/env python3
"""`bin --chunksize` on a large Parquet file, against references measured in the same run:

- peak memory: the command's peak resident size above that of a process that has imported the
  same modules, against the bytes of one chunk (target: at most 4 chunks plus the statistics,
  whose arrays are counted at the end of the fit);
- time: the whole command (reading, fitting chunk by chunk, writing the outputs without plots)
  against reading the file into pandas and fitting it in memory with n_jobs=1 (target: at
  most twice that).

The table (ROWS rows of 4 float32 columns and a 0/1 target, in row groups of ROW_GROUP rows) is
written once to /tmp and reused. Every run is a fresh subprocess; peaks are /proc VmHWM. It
prints a table and never fails on a figure.

    .venv/bin/python bench/bench_cli_stream.py                        # 10**7 rows
    .venv/bin/python bench/bench_cli_stream.py --rows 1000000 --chunksize 100000
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

GOAL_TIME = 2.0     # command / (read into pandas + in-memory fit)
GOAL_CHUNKS = 4.0   # (peak growth - statistics) / chunk bytes

# Run in a fresh interpreter: imports first, then the baseline resident size, then the work;
# prints {"base_kb", "peak_kb", "seconds", ...} as JSON on its last line.
CHILD = r"""
import json, sys, time
spec = json.loads(sys.argv[1])
import numpy, pandas, pyarrow.parquet
import binforge_learn, binforge_learn._cli as cli
def kb(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))
def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
# Code pages and pools are taken on first use: the same work on a small file first, so that
# the peak counts the data alone.
warm = dict(spec, **spec["warm"])
if spec["mode"] == "cli":
    assert cli.main(warm["argv"]) == 0
else:
    df = pandas.read_parquet(warm["path"])
    binforge_learn.SupervisedBinner(n_jobs=1).fit(df.drop(columns="y"), df["y"])
    del df
import gc, ctypes
gc.collect()
ctypes.CDLL("libc.so.6").malloc_trim(0)
base = kb("VmRSS")
reset_peak()
started = time.perf_counter()
out = {}
if spec["mode"] == "cli":
    import dataclasses, binforge_learn._commands as commands
    fit_streamed = commands.fit_streamed
    def observed(args, caught):
        # The statistics the streamed fit holds at its end: every array of every column's.
        data, binner = fit_streamed(args, caught)
        out["stats_mb"] = sum(getattr(c, f.name).nbytes for c in binner._stream[1]
                              for f in dataclasses.fields(c)
                              if isinstance(getattr(c, f.name), numpy.ndarray)) / 1e6
        return data, binner
    commands.fit_streamed = observed
    partial_fit = binforge_learn.SupervisedBinner.partial_fit
    out.update(partial_fit_s=0.0, partial_fit_kb=0, peak_seen_kb=0)
    def timed(self, *a, **k):
        # The estimator's share of the command's time, and the most its calls add above the
        # resident size they start from (the peak is reset around each call and the
        # command's overall peak kept as the maximum of the pieces).
        out["peak_seen_kb"] = max(out["peak_seen_kb"], kb("VmHWM"))
        before = kb("VmRSS")
        reset_peak()
        t = time.perf_counter()
        try:
            return partial_fit(self, *a, **k)
        finally:
            out["partial_fit_s"] += time.perf_counter() - t
            hwm = kb("VmHWM")
            out["partial_fit_kb"] = max(out["partial_fit_kb"], hwm - before)
            out["peak_seen_kb"] = max(out["peak_seen_kb"], hwm)
    binforge_learn.SupervisedBinner.partial_fit = timed
    code = cli.main(spec["argv"])
    assert code == 0, code
else:
    df = pandas.read_parquet(spec["path"])
    X, y = df.drop(columns="y"), df["y"]
    binner = binforge_learn.SupervisedBinner(n_jobs=1).fit(X, y)
    out["n_bins"] = [int(k) for k in binner.fitted_binning_.n_bins]
out.update(seconds=time.perf_counter() - started, base_kb=base,
           peak_kb=max(kb("VmHWM"), out.get("peak_seen_kb", 0)))
print(json.dumps(out))
"""


def table_path(rows: int, row_group: int) -> Path:
    return Path(tempfile.gettempdir()) / f"binforge_cli_stream_{rows}_{row_group}.parquet"


def write_table(path: Path, rows: int, row_group: int) -> None:
    """Writes the table piece by piece, so that making it never holds it whole."""
    import pyarrow as pa
    import pyarrow.parquet as pq
    rng = np.random.default_rng(0)
    tmp = path.with_suffix(".tmp")
    writer = None
    for start in range(0, rows, row_group):
        n = min(row_group, rows - start)
        cols = {f"x{j}": (rng.standard_normal(n) * (j + 1)).astype(np.float32) for j in range(4)}
        logit = cols["x0"] - 0.5 * cols["x1"] + np.sin(cols["x2"])
        cols["y"] = (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(np.int8)
        table = pa.table(cols)
        if writer is None:
            writer = pq.ParquetWriter(tmp, table.schema)
        writer.write_table(table, row_group_size=row_group)
    assert writer is not None
    writer.close()
    tmp.replace(path)


def run(spec: dict) -> dict:
    root = Path(__file__).resolve().parents[1]
    env = dict(os.environ)
    env.setdefault("PYTHONPATH", str(root / "python"))
    r = subprocess.run([sys.executable, "-c", CHILD, json.dumps(spec)], capture_output=True,
                       text=True, env=env, timeout=3600)
    if r.returncode != 0:
        raise SystemExit(f"{spec['mode']} run failed:\n{r.stderr}")
    out = json.loads(r.stdout.strip().splitlines()[-1])
    out["stderr"] = r.stderr
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--row-group", type=int, default=1_000_000)
    ap.add_argument("--chunksize", type=int, default=1_000_000)
    a = ap.parse_args()

    path = table_path(a.rows, a.row_group)
    if not path.exists():
        started = time.perf_counter()
        write_table(path, a.rows, a.row_group)
        print(f"wrote {path} ({path.stat().st_size / 1e6:.0f} MB) in "
              f"{time.perf_counter() - started:.0f} s")
    chunk_mb = a.chunksize * (4 * 4 + 1) / 1e6  # 4 float32 columns and an int8 target

    with tempfile.TemporaryDirectory() as tmp:
        small = Path(tmp) / "small.parquet"
        import pyarrow.parquet as pq
        pq.write_table(pq.ParquetFile(path).read_row_group(0).slice(0, 20_000), small,
                       row_group_size=5_000)

        def command(data: Path, out: str) -> list[str]:
            return ["bin", str(data), "--target", "y", "--out", str(Path(tmp) / out),
                    "--chunksize", str(a.chunksize), "--no-plots", "-q"]
        streamed = run({"mode": "cli", "argv": command(path, "out"),
                        "warm": {"argv": command(small, "warm")}})
        warnings = [line for line in streamed["stderr"].splitlines()
                    if "warning" in line]
        whole = run({"mode": "memory", "path": str(path), "warm": {"path": str(small)}})

    stats_mb = streamed["stats_mb"]
    grown = (streamed["peak_kb"] - streamed["base_kb"]) / 1024
    grown_whole = (whole["peak_kb"] - whole["base_kb"]) / 1024
    chunks = (grown - stats_mb) / chunk_mb
    ratio = streamed["seconds"] / whole["seconds"]
    print(f"{a.rows:,} rows x 4 float32 columns, row groups of {a.row_group:,}, "
          f"--chunksize {a.chunksize:,} (a chunk: {chunk_mb:.1f} MB; the statistics: "
          f"{stats_mb:.1f} MB)")
    print(f"{'':28s}{'seconds':>10s}{'peak growth MB':>16s}")
    print(f"{'bin --chunksize':28s}{streamed['seconds']:10.1f}{grown:16.0f}")
    print(f"{'read_parquet + fit n_jobs=1':28s}{whole['seconds']:10.1f}{grown_whole:16.0f}")
    print(f"of the command's {streamed['seconds']:.1f} s, {streamed['partial_fit_s']:.1f} s are "
          "in SupervisedBinner.partial_fit, whose calls add at most "
          f"{streamed['partial_fit_kb'] / 1024:.0f} MB "
          f"({streamed['partial_fit_kb'] / 1024 / chunk_mb:.1f} chunks) to what is resident")
    print(f"time: {ratio:.2f}x the in-memory fit (target <= {GOAL_TIME:g}x) "
          f"{'ok' if ratio <= GOAL_TIME else 'MISSED'}")
    print(f"peak: statistics + {chunks:.1f} chunks (target <= {GOAL_CHUNKS:g}) "
          f"{'ok' if chunks <= GOAL_CHUNKS else 'MISSED'}")
    print(f"warning lines of the streamed run: {len(warnings)}")
    for line in warnings:
        print(f"  {line[:160]}{'...' if len(line) > 160 else ''}")


if __name__ == "__main__":
    main()
