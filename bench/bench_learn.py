#!/usr/bin/env python3
"""Timing and memory figures for SupervisedBinner.fit on a wide numeric table.

Every figure is measured in the same run on identical data: the binner's fit against the sum of
the raw native Train calls it makes, against itself with two jobs, and against the per-column
decision trees of scikit-learn that users write by hand. It also times the stages of one fit
to show where the time outside Train goes. The script prints tables and never fails on a
figure: it is a benchmark, not a test. See bench/README.md for the meaning of every column.

It also measures what the guards against fitting noise (max_pvalue, min_bin_events) do to the
information value of pure-noise columns, to the cross-validated AUC of WoE + logistic regression,
and to the information value that the bins of real signal columns keep on fresh data.

    python bench/bench_learn.py [--rows N] [--cols C] [--repeat R] [--quick] [--only SECTION]
"""
from __future__ import annotations

import argparse
import gc
import json
import math
import os
import platform
import subprocess
import sys
import time
from contextlib import contextmanager

import numpy as np

from _memory import reset_peak, status_kb, trim_heap

# Goals the figures are reported against (they only decide the ok / MISS marks).
GOAL_OVERHEAD = 0.15          # fit(n_jobs=1) / sum of native Train - 1
GOAL_JOBS2 = 0.65             # fit(n_jobs=2) / fit(n_jobs=1)
GOAL_SKLEARN = 0.10           # fit(n_jobs=1) / per-column DecisionTreeClassifier fits
GOAL_CAT_SECONDS = 1.0        # fit of one high-cardinality categorical column
GOAL_CAT_BYTES = 200.0        # its peak memory growth per row
GOAL_NOISE_IV = 0.02          # IV a pure-noise column may reach ...
GOAL_NOISE_SHARE = 0.95       # ... on at least this share of the noise columns
GOAL_AUC_DROP = 0.002         # cross-validated AUC may fall at most this far below the raw tree's
GOAL_IV_KEPT = 0.90           # fresh-sample IV of the guarded bins over that of the raw tree's

FEATURE0 = np.array([0], dtype=np.uint64)


# --------------------------------------------------------------------------------------------
# Data (deterministic for given options: the memory subprocesses rebuild the same table)
# --------------------------------------------------------------------------------------------

def make_data(n: int, n_cols: int, dtype: str, order: str, nan_share: float):
    """n x n_cols table of N(0, 1) features and a binary target that depends on all of them.

    Column j acts on the log-odds with weight 0.8 / sqrt(j + 1), through x, |x| or sin(2x)
    (j mod 3), so strengths fall off with j and a third of the columns are not monotone.
    Every tenth column is rounded to one decimal (about 80 distinct values: ties). A share
    nan_share of every column is NaN, drawn after the target, so missingness carries no signal.
    """
    rng = np.random.default_rng(20240611)
    X = np.empty((n, n_cols), dtype=np.dtype(dtype), order=order)
    logit = np.full(n, -0.5)
    for j in range(n_cols):
        x = rng.standard_normal(n)
        if j % 10 == 9:
            x = np.round(x, 1)
        effect = (x, np.abs(x) - 0.8, np.sin(2.0 * x))[j % 3]
        logit += (0.8 / np.sqrt(j + 1.0)) * effect
        X[:, j] = x
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-logit))).astype(np.int64)
    del logit
    for j in range(n_cols):
        X[rng.random(n) < nan_share, j] = np.nan
    return X, y


def make_categorical(n: int, k: int, shape: str):
    """One categorical column of n rows over k levels and a binary target it moves.

    "uniform": every level about equally frequent; "zipf": frequencies fall as 1/r^1.1, so a few
    levels hold several per cent of the rows each (these are the ones a one-against-rest chain
    can split off). Each level's event rate is drawn between 0.05 and 0.20.
    """
    import pandas as pd
    rng = np.random.default_rng(20261216)
    if shape == "uniform":
        codes = rng.integers(0, k, n)
    else:
        p = 1.0 / np.arange(1, k + 1) ** 1.1
        codes = rng.choice(k, size=n, p=p / p.sum())
    rate = rng.uniform(0.05, 0.20, k)
    y = (rng.random(n) < rate[codes]).astype(np.int64)
    names = np.array([f"m{i:05d}" for i in range(k)], dtype=object)
    frame = pd.DataFrame({"c": pd.Categorical.from_codes(codes, categories=names)})
    return frame, y


def native_inputs(X: np.ndarray, y: np.ndarray):
    """What the raw native calls take: every column as a contiguous (N, 1) float32 array and
    the labels as uint64 class numbers (here already 0/1)."""
    columns = [np.ascontiguousarray(X[:, j], dtype=np.float32).reshape(-1, 1)
               for j in range(X.shape[1])]
    return columns, y.astype(np.uint64)


def sklearn_columns(n_cols: int, k: int) -> list[int]:
    """k column positions spread over the table, so every kind of column effect is included."""
    return sorted(set(np.linspace(0, n_cols - 1, min(k, n_cols)).round().astype(int).tolist()))


# --------------------------------------------------------------------------------------------
# The runs being compared
# --------------------------------------------------------------------------------------------

def binner(n_jobs: int):
    from binforge_learn import SupervisedBinner
    return SupervisedBinner(n_jobs=n_jobs)


def native_limits(est) -> dict:
    """The limits the fitted binner resolved, as Train keywords."""
    return dict(minLeafSize=int(est.min_bin_size_), minGainSplit=float(est.min_gain),
                maxDepth=int(est.max_depth or 0), maxLeafNodes=int(est.max_bins or 0))


def run_native(columns, y_codes, limits, keep: bool = False):
    """One raw Train per column; returns the summed Train time (construction not timed) and,
    with keep, the bin count of every column (value bins plus the missing bin)."""
    import Binforge
    total = 0.0
    n_bins = []
    for col in columns:
        d = Binforge.UnivariateClassificationDiscretizer("gini")
        t0 = time.perf_counter()
        d.Train(col, FEATURE0, y_codes, 2, **limits)
        total += time.perf_counter() - t0
        if keep:
            n_bins.append(d.numLeaves + 1)
    return total, n_bins


def make_tree(limits: dict):
    from sklearn.tree import DecisionTreeClassifier
    return DecisionTreeClassifier(criterion="gini", min_samples_leaf=limits["minLeafSize"],
                                  max_leaf_nodes=limits["maxLeafNodes"] or None,
                                  max_depth=limits["maxDepth"] or None,
                                  min_impurity_decrease=limits["minGainSplit"], random_state=0)


def run_sklearn(X, y, picked, limits):
    """One tree per column on X[:, [j]], as a user would write it (the tree's own float32
    conversion of the column included)."""
    leaves = []
    for j in picked:
        leaves.append(make_tree(limits).fit(X[:, [j]], y).get_n_leaves())
    return leaves


def timed(fn):
    gc.collect()
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


# --------------------------------------------------------------------------------------------
# Where the time of fit goes: the real fit, with timers around the package's helpers
# --------------------------------------------------------------------------------------------

class StageTimer:
    def __init__(self) -> None:
        self.seconds: dict[str, float] = {}

    @contextmanager
    def __call__(self, stage: str):
        t0 = time.perf_counter()
        try:
            yield
        finally:
            self.seconds[stage] = self.seconds.get(stage, 0.0) + time.perf_counter() - t0


STAGES = [  # (stage, what it covers)
    ("validate X, y, weights", "_parallel.prepare: validate_data, encode_target, weights"),
    ("column extraction", "_parallel.column_chunks: X[:, j] -> contiguous float32"),
    ("target prep", "_parallel.train_target: target casts for Train and stats"),
    ("native Train", "_source_rows._train: discretizer built and trained"),
    ("getInSampleDiscretizations", "row numbers of every bin"),
    ("bin stats", "_source_rows._stats: BinStats.compute per column"),
    ("rest of fit_numeric", "finite check, thresholds, NumericBinning"),
    ("fitted attributes", "_parallel.record_of: the record, strengths, encodings"),
]


class _TimedDiscretizer:
    """Stands in for a trained discretizer so that getInSampleDiscretizations is timed."""

    def __init__(self, inner, timer: StageTimer) -> None:
        self._inner, self._timer = inner, timer

    def getInSampleDiscretizations(self):
        with self._timer("getInSampleDiscretizations"):
            return self._inner.getInSampleDiscretizations()

    def __getattr__(self, name):
        return getattr(self._inner, name)


def instrumented_fit(X, y) -> tuple[float, dict[str, float]]:
    """Runs SupervisedBinner(n_jobs=1).fit(X, y) with timers around the package's own helpers
    (patched for the call, restored after). Returns the fit time and the time of every stage
    found; a helper the package no longer has is simply not timed and falls into the rest."""
    from binforge_learn import SupervisedBinner, _parallel, _source_rows

    T = StageTimer()
    patches = []

    def wrap(owner, name, stage, result=None):
        inner = getattr(owner, name, None)
        if inner is None:
            return

        def timed_call(*a, **k):
            with T(stage):
                out = inner(*a, **k)
            return result(out) if result else out
        patches.append((owner, name, inner))
        setattr(owner, name, timed_call)

    wrap(_parallel, "prepare", "validate X, y, weights")
    wrap(_parallel, "column_chunks", "column extraction")
    wrap(_parallel, "train_target", "target prep")
    wrap(_source_rows, "_train", "native Train", result=lambda d: _TimedDiscretizer(d, T))
    wrap(_source_rows, "_stats", "bin stats")
    wrap(_parallel, "fit_numeric", "fit_numeric (all)")
    wrap(_parallel, "record_of", "fitted attributes")
    try:
        gc.collect()
        t0 = time.perf_counter()
        SupervisedBinner(n_jobs=1).fit(X, y)
        total = time.perf_counter() - t0
    finally:
        for owner, name, inner in reversed(patches):
            setattr(owner, name, inner)
    sec = dict(T.seconds)
    inside = sum(sec.get(k, 0.0) for k in ("native Train", "getInSampleDiscretizations",
                                           "bin stats"))
    sec["rest of fit_numeric"] = sec.pop("fit_numeric (all)", inside) - inside
    return total, sec


# --------------------------------------------------------------------------------------------
# Peak memory, measured in a fresh subprocess per configuration
# --------------------------------------------------------------------------------------------

def _child_pids() -> list[int]:
    import psutil
    return [p.pid for p in psutil.Process().children(recursive=True)]


def memory_child(config: dict) -> None:
    """Runs in the subprocess: builds the inputs, resets the peak, runs once, prints growth."""
    import Binforge  # noqa: F401  (imported before the baseline)
    import sklearn.tree  # noqa: F401
    import binforge_learn  # noqa: F401
    if config["mode"] == "categorical":
        from binforge_learn import SupervisedBinner
        frame, y = make_categorical(config["rows"], config["levels"], config["shape"])
        trim_heap()
        reset_peak()
        base_kb = status_kb("VmRSS")
        SupervisedBinner(categorical_method=config["method"]).fit(frame, y)
        print(json.dumps({"growth_bytes": (status_kb("VmHWM") - base_kb) * 1024}))
        return
    X, y = make_data(config["rows"], config["cols"], config["dtype"], config["order"], config["nan"])
    mode = config["mode"]
    limits = config["limits"]
    workers: list[int] = []
    if mode == "native":
        columns, y_codes = native_inputs(X, y)
        run = lambda: run_native(columns, y_codes, limits)  # noqa: E731
    elif mode.startswith("fit"):
        n_jobs = 2 if mode == "fit2" else 1
        if n_jobs > 1:  # start the workers first: their start-up is not part of fit's growth
            binner(n_jobs).fit(X[:2000], y[:2000])
            workers = _child_pids()
        run = lambda: binner(n_jobs).fit(X, y)  # noqa: E731
    else:
        picked = sklearn_columns(config["cols"], config["sklearn_cols"])
        run = lambda: run_sklearn(X, y, picked, limits)  # noqa: E731
    trim_heap()
    if config.get("tracemalloc"):
        import tracemalloc
        tracemalloc.start()
        base = tracemalloc.get_traced_memory()[0]
        run()
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        print(json.dumps({"growth_bytes": peak - base}))
        return
    reset_peak()
    reset = {pid: reset_peak(pid) for pid in workers}
    base_kb = status_kb("VmRSS")
    worker_base_kb = sum(status_kb("VmRSS", pid) for pid in workers)
    run()
    growth = (status_kb("VmHWM") - base_kb) * 1024
    out = {"growth_bytes": growth}
    if workers:
        peak_kb = sum(status_kb("VmHWM", pid) for pid in workers if pid in _child_pids())
        out["worker_growth_bytes"] = (peak_kb - worker_base_kb) * 1024
        out["worker_reset"] = all(reset.values())
    print(json.dumps(out))


def measure_memory(config: dict) -> tuple[dict | None, str]:
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-child",
                           json.dumps(config)], capture_output=True, text=True)
    if proc.returncode != 0:
        return None, (proc.stderr.strip().splitlines() or ["failed"])[-1]
    return json.loads(proc.stdout.strip().splitlines()[-1]), ""


# --------------------------------------------------------------------------------------------
# Printing
# --------------------------------------------------------------------------------------------

def print_table(title: str, header: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h)
              for i, h in enumerate(header)]
    print()
    print(title)
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)))
    sys.stdout.flush()


def mark(ok: bool) -> str:
    return "ok" if ok else "MISS"


def load() -> str:
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


# --------------------------------------------------------------------------------------------
# Guards against fitting noise: noise IV, cross-validated AUC, IV kept by real signal columns
# --------------------------------------------------------------------------------------------

RAW_GUARDS = dict(max_pvalue=None, min_bin_events=None, max_column_pvalue=None)  # the raw tree
# Real signal columns: x ~ N(0, 1) moves the log-odds through these shapes.
SIGNAL_SHAPES = [
    ("linear, 0.6 x", lambda x: 0.6 * x),
    ("U, 0.4 (x^2 - 1)", lambda x: 0.4 * (x * x - 1.0)),
    ("logistic, 1 / (1 + e^-3x)", lambda x: 1.0 / (1.0 + np.exp(-3.0 * x))),
    ("wave, 0.5 sin 2x", lambda x: 0.5 * np.sin(2.0 * x)),
    ("linear, 0.3 x", lambda x: 0.3 * x),
    ("step, 0.5 [x > 0.5]", lambda x: 0.5 * (x > 0.5)),
]


def guard_params(args) -> dict:
    """The guard settings compared with the raw tree: the binner's defaults unless given."""
    out = {}
    for key, given, cast in (("max_pvalue", args.guard_max_pvalue, float),
                             ("min_bin_events", args.guard_min_bin_events, int),
                             ("max_column_pvalue", args.guard_max_column_pvalue, float)):
        if given != "default":
            out[key] = None if given.lower() == "none" else cast(given)
    return out


def information_value(codes: np.ndarray, y: np.ndarray, n_bins: int) -> float:
    """IV of bins over rows (0/1 target), with the binner's smoothing of 0.5 per filled bin."""
    from binforge_learn._stats import WOE_SMOOTHING as a
    total = np.bincount(codes, minlength=n_bins)
    events = np.bincount(codes, weights=y, minlength=n_bins)
    filled = total > 0
    e, ne = events[filled], (total - events)[filled]
    pe = (e + a) / (e.sum() + a * filled.sum())
    pn = (ne + a) / (ne.sum() + a * filled.sum())
    return float(np.sum((pe - pn) * np.log(pe / pn)))


def noise_table(levels: int, n: int, n_cols: int, rate: float, seed: int) -> tuple:
    """Pure-noise columns and a target of event rate ``rate`` drawn apart from them.

    levels 0: N(0, 1) numeric columns. levels k > 0: categorical columns of k equally likely
    random levels ("L0".."Lk-1"), as object text, so the binner groups them as categories.
    """
    rng = np.random.default_rng(seed)
    y = (rng.random(n) < rate).astype(np.int64)
    if levels == 0:
        return rng.standard_normal((n, n_cols)), y
    import pandas as pd
    names = np.array([f"L{k}" for k in range(levels)], dtype=object)
    return pd.DataFrame({f"c{j}": names[rng.integers(0, levels, n)] for j in range(n_cols)}), y


def noise_rows(args, guards: dict) -> list[list[str]]:
    from binforge_learn import SupervisedBinner
    rows = []
    cases = [(0, args.noise_cols, 0.10, "numeric"), (0, args.noise_cols // 2, 0.01, "numeric")]
    cases += [(k, 100, 0.10, "categorical") for k in args.noise_levels]
    for levels, n_cols, rate, kind in cases:
        X, y = noise_table(levels, 5000, n_cols, rate, seed=31 + levels)
        for note, data in [("", X)]:  # one variant per case
            shares = []
            for params in (RAW_GUARDS, guards):
                est = SupervisedBinner(**params, categorical_features="all" if levels
                                       else None).fit(data, y)
                iv = est.strengths_
                shares.append((float(np.mean(iv <= GOAL_NOISE_IV)), float(np.median(iv)),
                               float(np.median(est.n_bins_ - 1))))
            label = f"{kind}{f', {levels} levels' if levels else ''}{note}, {rate:.0%} events"
            (raw_share, raw_iv, raw_bins), (share, iv_med, bins) = shares
            # The 10%-event cases carry the goal, numeric and categorical (grouped by target
            # order, the default for a binary target); rare events are measured for information.
            goal = rate == 0.10
            rows.append([label, f"{n_cols}", f"{raw_share:.1%} / {raw_iv:.3f} / {raw_bins:g}",
                         f"{share:.1%} / {iv_med:.3f} / {bins:g}",
                         f">= {GOAL_NOISE_SHARE:.0%}" if goal else "(info)",
                         mark(share >= GOAL_NOISE_SHARE) + ("" if goal else " (info)")])
    return rows


def smooth_table(n: int = 5000, seed: int = 7):
    """A synthetic table whose log-odds are smooth in six of ten N(0, 1) columns (the last
    four carry nothing); about 18% events."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, 10))
    logit = (-2.0 + 0.6 * X[:, 0] + 0.4 * (X[:, 1] ** 2 - 1) + 0.5 * np.sin(2 * X[:, 2])
             + 0.8 / (1 + np.exp(-3 * X[:, 3])) + 0.25 * X[:, 4] - 0.3 * np.abs(X[:, 5]))
    return X, (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(np.int64)


def cancer_table():
    import pandas as pd
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "data",
                        "breast_cancer.csv")
    df = pd.read_csv(path)
    return df.drop(columns="diagnosis"), (df["diagnosis"] == "malignant").to_numpy(np.int64)


def auc_rows(guards: dict) -> list[list[str]]:
    from sklearn.linear_model import LogisticRegression
    from sklearn.model_selection import RepeatedStratifiedKFold, cross_val_score
    from sklearn.pipeline import make_pipeline
    from binforge_learn import SupervisedBinner
    rows = []
    for name, (X, y) in (("breast cancer (569 x 30)", cancer_table()),
                         ("smooth synthetic (5,000 x 10)", smooth_table())):
        cv = RepeatedStratifiedKFold(n_splits=5, n_repeats=3, random_state=0)
        auc = []
        for params in (RAW_GUARDS, guards):
            pipe = make_pipeline(SupervisedBinner(encode="woe", **params),
                                 LogisticRegression(max_iter=5000))
            auc.append(float(np.mean(cross_val_score(pipe, X, y, cv=cv, scoring="roc_auc"))))
        delta = auc[1] - auc[0]
        rows.append([name, f"{auc[0]:.4f}", f"{auc[1]:.4f}", f"{delta:+.4f}",
                     f">= -{GOAL_AUC_DROP}", mark(delta >= -GOAL_AUC_DROP)])
    return rows


def retention_rows(guards: dict, sizes=(5000, 20000), seeds: int = 3,
                   fresh: int = 400_000) -> list[list[str]]:
    from binforge_learn import SupervisedBinner
    rows = []
    base = math.log(0.1 / 0.9)  # 10% events on average
    for n in sizes:
        for name, shape in SIGNAL_SHAPES:
            kept = np.zeros(2)
            for s in range(seeds):
                rng = np.random.default_rng(1000 * s + n)

                def draw(m):
                    x = rng.standard_normal(m)
                    logit = shape(x)
                    logit += base - logit.mean()
                    return x, (rng.random(m) < 1 / (1 + np.exp(-logit))).astype(np.int64)
                x, y = draw(n)
                xf, yf = draw(fresh)
                for k, params in enumerate((RAW_GUARDS, guards)):
                    est = SupervisedBinner(**params).fit(x.reshape(-1, 1), y)
                    codes = est.binnings_[0].route(xf.astype(np.float32))
                    kept[k] += information_value(codes, yf, int(est.n_bins_[0])) / seeds
            ratio = kept[1] / kept[0]
            rows.append([f"{name}, {n:,} rows", f"{kept[0]:.4f}", f"{kept[1]:.4f}",
                         f"{ratio:.3f}", f">= {GOAL_IV_KEPT:g}", mark(ratio >= GOAL_IV_KEPT)])
    return rows


def guard_section(args) -> None:
    import inspect
    from binforge_learn import SupervisedBinner
    t0 = time.perf_counter()
    defaults = {k: v.default for k, v in inspect.signature(SupervisedBinner).parameters.items()
                if k in RAW_GUARDS}
    guards = dict(defaults, **guard_params(args))
    settings = ", ".join(f"{k}={v!r}" for k, v in guards.items())
    print(f"\nGuards against fitting noise: guarded = SupervisedBinner({settings}), "
          "raw = max_pvalue=None, min_bin_events=None, max_column_pvalue=None; other "
          "parameters default")
    print_table("Pure-noise columns, 5,000 rows: share with IV <= 0.02 / median IV / median "
                "value bins",
                ["columns", "count", "raw", "guarded", "goal", "met"], noise_rows(args, guards))
    print("  categorical rows: every level a category, grouped by this build's default "
          "method (target order, for a binary target)")
    print_table("Cross-validated AUC of WoE + LogisticRegression, RepeatedStratifiedKFold(5, 3, "
                "random_state=0)", ["data", "raw AUC", "guarded AUC", "delta", "goal", "met"],
                auc_rows(guards))
    print_table("IV of real signal columns on a fresh sample of 400,000 rows with the bins fitted "
                "on the rows given (10% events; mean of 3 draws)",
                ["signal", "raw IV", "guarded IV", "kept", "goal", "met"], retention_rows(guards))
    print(f"  guard section took {time.perf_counter() - t0:.1f} s")


# --------------------------------------------------------------------------------------------

def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows (default 1,000,000)")
    parser.add_argument("--cols", type=int, default=100, help="numeric columns (default 100)")
    parser.add_argument("--repeat", type=int, default=3,
                        help="runs of every timing, best kept (default 3)")
    parser.add_argument("--sklearn-cols", type=int, default=10,
                        help="columns the scikit-learn trees are fitted on (default 10)")
    parser.add_argument("--dtype", choices=("float64", "float32"), default="float64",
                        help="dtype of X (default float64)")
    parser.add_argument("--order", choices=("C", "F"), default="C",
                        help="memory layout of X (default C, row-major)")
    parser.add_argument("--nan-share", type=float, default=0.01,
                        help="share of NaN per column (default 0.01)")
    parser.add_argument("--quick", action="store_true",
                        help="smoke run: 100,000 rows, 8 columns, 2 trees, best of 2")
    parser.add_argument("--no-memory", action="store_true",
                        help="skip the peak-memory subprocesses")
    parser.add_argument("--only", choices=("fit", "categorical", "guards"),
                        help="run one section: fit timings and memory of the wide numeric "
                             "table, the high-cardinality categorical column, or the noise "
                             "guards")
    parser.add_argument("--levels", type=int, default=10_000,
                        help="levels of the categorical column (default 10,000)")
    parser.add_argument("--guard-max-pvalue", default="default",
                        help="max_pvalue of the guarded fits: a float, 'none', or 'default' "
                             "(the binner's default)")
    parser.add_argument("--guard-max-column-pvalue", default="default",
                        help="max_column_pvalue of the guarded fits: a float, 'none' or "
                             "'default'")
    parser.add_argument("--guard-min-bin-events", default="default",
                        help="min_bin_events of the guarded fits: an int, 'none' or 'default'")
    parser.add_argument("--noise-cols", type=int, default=400,
                        help="pure-noise numeric columns (default 400)")
    parser.add_argument("--noise-levels", type=int, nargs="*", default=[50, 500],
                        help="levels of the categorical noise columns (default 50 500; none: "
                             "no categorical rows)")
    parser.add_argument("--memory-child", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.memory_child:
        memory_child(json.loads(args.memory_child))
        return
    if args.quick:
        args.rows, args.cols, args.sklearn_cols, args.repeat = 100_000, 8, 2, 2
    if args.rows < 100 or args.cols < 1 or args.repeat < 1 or args.sklearn_cols < 1:
        parser.error("need --rows >= 100, --cols >= 1, --repeat >= 1, --sklearn-cols >= 1")
    start = time.perf_counter()
    if args.only in (None, "fit"):
        fit_section(args)
    if args.only in (None, "categorical"):
        categorical_section(args)
    if args.only in (None, "guards"):
        guard_section(args)
    print(f"\nLoad average at end {load()}; total run time {time.perf_counter() - start:.1f} s")


def categorical_section(args) -> None:
    """Fit time and peak memory of one categorical column of many levels, per method."""
    from binforge_learn import SupervisedBinner
    n, k, R = args.rows, args.levels, args.repeat
    print(f"\nHigh-cardinality categorical column: {n:,} rows x {k:,} levels, binary target, "
          f"defaults but categorical_method, best of {R}; load average {load()}")
    rows = []
    for shape in ("uniform", "zipf"):
        frame, y = make_categorical(n, k, shape)
        for method in ("ordered", "one_vs_rest"):
            est = SupervisedBinner(categorical_method=method)
            times = [timed(lambda: est.fit(frame, y))[0] for _ in range(R)]
            t = min(times)
            groups = int(est.binnings_[0].n_groups)
            if args.no_memory:
                mem, mem_ok = "-", True
            else:
                res, why = measure_memory({"mode": "categorical", "rows": n, "levels": k,
                                           "shape": shape, "method": method})
                if res is None:
                    mem, mem_ok = f"failed: {why}", False
                else:
                    b = res["growth_bytes"] / n
                    mem, mem_ok = f"{b:.1f}", b <= GOAL_CAT_BYTES
            rows.append([shape, method, f"{t:.3f}", str(groups), f"{est.strengths_[0]:.4f}", mem,
                         f"<= {GOAL_CAT_SECONDS:g} s, <= {GOAL_CAT_BYTES:g} B/row",
                         f"time:{mark(t <= GOAL_CAT_SECONDS)} mem:{mark(mem_ok)}"])
        del frame, y
    print_table("fit of a one-column table (pandas Categorical), whole fit timed; peak RSS "
                "growth per row in a fresh subprocess",
                ["levels", "method", "fit s", "groups", "iv", "peak B/row", "goal", "met"], rows)



def fit_section(args) -> None:
    import joblib
    import sklearn
    import Binforge  # noqa: F401
    import binforge_learn  # noqa: F401

    n, c, R = args.rows, args.cols, args.repeat
    print(f"SupervisedBinner benchmark: {n:,} rows x {c} numeric columns, binary target, "
          f"best of {R} (wall clock, time.perf_counter)")
    print(f"python {platform.python_version()}, numpy {np.__version__}, scikit-learn "
          f"{sklearn.__version__}, joblib {joblib.__version__}, {os.cpu_count()} CPUs, "
          f"nice {os.nice(0)}, load average at start {load()}")
    t_data, (X, y) = timed(lambda: make_data(n, c, args.dtype, args.order, args.nan_share))
    print(f"X: {args.dtype}, order {args.order}, {args.nan_share:.1%} NaN per column, "
          f"event rate {y.mean():.3f}; built in {t_data:.1f} s")

    # The limits the binner resolves, read from a fitted binner (also a warm-up of imports).
    probe = binner(1).fit(X, y)
    limits = native_limits(probe)
    print(f"Limits as the binner resolves them: minLeafSize={limits['minLeafSize']} "
          f"(min_bin_size_), maxLeafNodes={limits['maxLeafNodes']} (max_bins), "
          f"minGainSplit={limits['minGainSplit']:g}, maxDepth={limits['maxDepth']} (none)")
    columns, y_codes = native_inputs(X, y)
    _, native_bins = run_native(columns, y_codes, limits, keep=True)
    same_bins = int(np.sum(np.asarray(native_bins) == probe.n_bins_))
    print(f"Bins per column agree between fit and the raw Train calls: {same_bins} of {c} "
          f"columns (fit: {probe.n_bins_.min()}..{probe.n_bins_.max()} bins, missing bin "
          f"included)")
    del probe

    # Workers of n_jobs=2 are started once, outside the timings; the start-up is shown apart.
    t_cold, _ = timed(lambda: binner(2).fit(X[:2000], y[:2000]))
    t_warm, _ = timed(lambda: binner(2).fit(X[:2000], y[:2000]))

    # Rounds interleave the three runs so that a change of load on the shared machine
    # touches all of them alike.
    rounds = {"native": [], "native_cast": [], "fit1": [], "fit2": []}
    # The table's own columns as a user would pass them: the binding casts each to float32.
    views = [X[:, j:j + 1] for j in range(c)]
    for _ in range(R):
        gc.collect()
        rounds["native"].append(run_native(columns, y_codes, limits)[0])
        rounds["native_cast"].append(run_native(views, y_codes, limits)[0])
        rounds["fit1"].append(timed(lambda: binner(1).fit(X, y))[0])
        rounds["fit2"].append(timed(lambda: binner(2).fit(X, y))[0])
    del columns
    best = {k: min(v) for k, v in rounds.items()}
    # Ratios within one round compare runs made seconds apart, under about the same load.
    per_round_overhead = [f / t - 1.0 for f, t in zip(rounds["fit1"], rounds["native"])]
    per_round_jobs = [f2 / f1 for f2, f1 in zip(rounds["fit2"], rounds["fit1"])]

    picked = sklearn_columns(c, args.sklearn_cols)
    t_sk = np.inf
    for _ in range(R):
        dt, sk_leaves = timed(lambda: run_sklearn(X, y, picked, limits))
        t_sk = min(t_sk, dt)
    sk_per_col = t_sk / len(picked)

    # Instrumented fits: best of two passes per stage.
    replays = [instrumented_fit(X, y) for _ in range(min(R, 2))]
    replay_fit_time = min(t for t, _ in replays)
    stages = {s: min(r.get(s, 0.0) for _, r in replays) for s, _ in STAGES}

    # ---- main table -------------------------------------------------------------------------
    overhead = best["fit1"] / best["native"] - 1.0
    r_jobs = best["fit2"] / best["fit1"]
    r_sk = (best["fit1"] / c) / sk_per_col
    overhead_cast = best["fit1"] / best["native_cast"] - 1.0
    rows = [
        ["native Train, summed over columns", f"{best['native']:.3f}",
         f"{1e3 * best['native'] / c:.2f}", "reference", "-", "-"],
        ["native Train on X[:, j:j+1] (cast inside)", f"{best['native_cast']:.3f}",
         f"{1e3 * best['native_cast'] / c:.2f}", f"fit overhead {overhead_cast:+.1%} over it",
         f"<= +{GOAL_OVERHEAD:.0%}", mark(overhead_cast <= GOAL_OVERHEAD)],
        ["SupervisedBinner().fit, n_jobs=1", f"{best['fit1']:.3f}",
         f"{1e3 * best['fit1'] / c:.2f}", f"overhead {overhead:+.1%} over native",
         f"<= +{GOAL_OVERHEAD:.0%}", mark(overhead <= GOAL_OVERHEAD)],
        ["SupervisedBinner().fit, n_jobs=2", f"{best['fit2']:.3f}",
         f"{1e3 * best['fit2'] / c:.2f}", f"{r_jobs:.3f} x n_jobs=1",
         f"<= {GOAL_JOBS2:g}", mark(r_jobs <= GOAL_JOBS2)],
        [f"sklearn tree per column ({len(picked)} of {c} cols, scaled)",
         f"{sk_per_col * c:.3f}", f"{1e3 * sk_per_col:.2f}",
         f"fit n_jobs=1 / sklearn = {r_sk:.3f}", f"<= {GOAL_SKLEARN:g}",
         mark(r_sk <= GOAL_SKLEARN)],
    ]
    print_table(f"Fit time, {n:,} rows x {c} columns ({args.dtype}, order {args.order})",
                ["run", "seconds", "ms/column", "ratio", "goal", "met"], rows)
    print(f"  ratios within each round: overhead "
          + ", ".join(f"{v:+.1%}" for v in per_round_overhead)
          + f" (median {np.median(per_round_overhead):+.1%}); n_jobs=2 / n_jobs=1 "
          + ", ".join(f"{v:.3f}" for v in per_round_jobs)
          + f" (median {np.median(per_round_jobs):.3f})")
    print(f"  n_jobs=2 against the native sum: {best['fit2'] / best['native']:.3f}; "
          f"against sklearn per column: {(best['fit2'] / c) / sk_per_col:.3f}")
    print(f"  n_jobs=2 worker start-up (not in the table): first fit of 2,000 rows took "
          f"{t_cold:.2f} s, the next {t_warm:.2f} s")
    print(f"  sklearn: DecisionTreeClassifier(gini, min_samples_leaf={limits['minLeafSize']}, "
          f"max_leaf_nodes={limits['maxLeafNodes']}, min_impurity_decrease="
          f"{limits['minGainSplit']:g}).fit(X[:, [j]], y) for columns {picked}; the time per "
          f"column is scaled to all {c} (leaves: {min(sk_leaves)}..{max(sk_leaves)}; NaN go to "
          f"one side of a split instead of their own bin)")

    # ---- overhead breakdown -----------------------------------------------------------------
    covered = sum(stages.values())
    stages_rest = replay_fit_time - covered
    out = []
    for stage, what in STAGES + [("rest of fit", "joblib dispatch, parameter checks, glue")]:
        v = stages[stage] if stage in stages else stages_rest
        out.append([stage, f"{v:.3f}", f"{1e3 * v / c:.2f}", f"{v / replay_fit_time:.1%}",
                    f"{v / stages['native Train']:.1%}" if stages["native Train"] else "-",
                    what])
    print_table("Where fit(n_jobs=1) spends its time: the fit run with timers around the "
                f"package's helpers, best of {len(replays)} run(s) per stage",
                ["stage", "seconds", "ms/column", "of fit", "of its Train", "covers"], out)
    other = replay_fit_time - stages["native Train"]
    print(f"  instrumented fit {replay_fit_time:.3f} s (plain fit above {best['fit1']:.3f} s); "
          f"Train inside it {stages['native Train']:.3f} s against the raw sum "
          f"{best['native']:.3f} s")
    if stages["native Train"]:
        print(f"  within the instrumented fit (Train and the other stages under the same "
              f"load): everything but Train costs {1e3 * other / c:.2f} ms per column = "
              f"{other / stages['native Train']:+.1%} of its Train time")

    # ---- memory -----------------------------------------------------------------------------
    if not args.no_memory:
        base = {"rows": n, "cols": c, "dtype": args.dtype, "order": args.order,
                "nan": args.nan_share, "limits": limits, "sklearn_cols": args.sklearn_cols}
        mem_rows = []
        configs = [("native Train loop", "native", c, False),
                   ("fit n_jobs=1", "fit1", c, False),
                   ("fit n_jobs=1, tracemalloc", "fit1", c, True),
                   ("fit n_jobs=2", "fit2", c, False),
                   (f"sklearn loop ({len(picked)} cols)", "sklearn", len(picked), False)]
        for label, mode, ncols, trace in configs:
            res, why = measure_memory(dict(base, mode=mode, tracemalloc=trace))
            if res is None:
                print(f"  memory measurement failed for {label}: {why}")
                continue
            g = res["growth_bytes"]
            note = "tracemalloc peak: NumPy/Python allocations only" if trace else \
                "peak RSS growth of this process"
            mem_rows.append([label, f"{g / 2**20:.1f}", f"{g / n:.1f}", f"{g / (n * ncols):.2f}",
                             note])
            if "worker_growth_bytes" in res:
                wg = res["worker_growth_bytes"]
                mem_rows.append(["  + its 2 workers", f"{wg / 2**20:.1f}", f"{wg / n:.1f}",
                                 f"{wg / (n * ncols):.2f}",
                                 "sum of the workers' peak RSS growth" +
                                 ("" if res.get("worker_reset") else
                                  " (peak reset refused: since start)")])
        print_table("Peak memory of one run, each in a fresh subprocess (VmHWM after "
                    "clear_refs, baseline VmRSS after gc and malloc_trim; inputs built before "
                    "the baseline)",
                    ["configuration", "MiB", "B/sample", "B/(sample*col)", "measured as"],
                    mem_rows)
        print("  B/(sample*col) divides by the columns fitted. The Train and sklearn loops "
              "free each column's memory before the next, so their peak does not grow with "
              "the column count: read B/sample for them.")


if __name__ == "__main__":
    main()
