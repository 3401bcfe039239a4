#!/usr/bin/env python3
"""Timing, memory and agreement figures for the Binforge discretizers.

Every figure is measured in the same run on identical data: our discretizers against the
decision trees of scikit-learn (used as a general tree library) and against a plain NumPy argsort
of the feature. The script prints tables and never fails on a figure: it is a benchmark, not a
test. See bench/README.md for the meaning of every column.

    python bench/bench_discretizers.py [--n N] [--repeat R]
                                       [--only univariate-classification|univariate-regression|categorical]
"""
from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import subprocess
import sys
import time

import numpy as np

from _memory import reset_peak, status_kb, trim_heap

SECTIONS = ("univariate-classification", "univariate-regression", "categorical")
# Sections run only when asked for with --only: they take minutes.
EXTRA_SECTIONS = ("absolute-error-scale",)

# Targets the figures are reported against (they only decide the marks in the "targets" column).
TARGET_REF_RATIO = 0.5        # ours / reference
TARGET_ARGSORT_RATIO = 3.0    # ours / argsort of the feature
TARGET_PEAK_BYTES = 128.0     # peak RSS growth during Train, bytes per sample
# Absolute error, univariate, nearly all targets distinct: tighter time and memory targets, and
# a run at ten million samples that must stay under 2 GB of peak growth.
TARGET_MAE_REF_RATIO = 0.15
TARGET_MAE_PEAK_BYTES = 150.0
TARGET_MAE_SCALE_BYTES = 2e9
# Categorical chains, ours / reference per criterion.
TARGET_CHAIN_RATIO = {"gini": 0.1, "entropy": 0.1, "squared_error": 0.1, "absolute_error": 0.03}

N_CATEGORIES = 20
MISSING_CATEGORY_SHARE = 0.01


# --------------------------------------------------------------------------------------------
# Data (deterministic for a given N: the timing process and the memory subprocesses build
# exactly the same arrays)
# --------------------------------------------------------------------------------------------

def normal_cdf(z: np.ndarray) -> np.ndarray:
    from scipy.special import ndtr  # scipy comes with scikit-learn
    return ndtr(z)


def univariate_feature(n: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return rng.standard_normal(n).astype(np.float32)


def univariate_classification_data(n: int, n_classes: int):
    """One float32 feature; class = floor(k * Phi(x + noise)), so the class rises with x."""
    x = univariate_feature(n, 11)
    rng = np.random.default_rng(1000 + n_classes)
    noise = 0.6 * rng.standard_normal(n)
    u = np.clip(normal_cdf(x.astype(np.float64) + noise), 0.0, np.nextafter(1.0, 0.0))
    y = np.floor(n_classes * u).astype(np.uint64)
    return x.reshape(n, 1), y


def univariate_regression_data(n: int):
    """One float32 feature; a smooth non-monotone function of it plus Gaussian noise (float32)."""
    x = univariate_feature(n, 22)
    rng = np.random.default_rng(2022)
    xd = x.astype(np.float64)
    y = (np.sin(2.0 * xd) + 0.5 * xd + 0.3 * rng.standard_normal(n)).astype(np.float32)
    return x.reshape(n, 1), y


def quantized_target(y: np.ndarray, distinct: int) -> np.ndarray:
    """The same target cut at its quantiles into `distinct` equally frequent values (codes as
    float32), so that only the number of distinct target values changes."""
    if distinct >= y.size:
        return y
    order = np.argsort(y, kind="stable")
    codes = np.empty(y.size, dtype=np.float32)
    codes[order] = (np.arange(y.size, dtype=np.int64) * distinct // y.size).astype(np.float32)
    return codes


def categorical_data(n: int):
    """20 one-hot indicator columns with Zipf-like category frequencies, 1% of samples with no
    category (all zeros), a 2-class target and a real target that depend on the category."""
    rng = np.random.default_rng(33)
    probs = 1.0 / np.arange(1, N_CATEGORIES + 1) ** 1.1
    probs = probs / probs.sum() * (1.0 - MISSING_CATEGORY_SHARE)
    probs = np.append(probs, MISSING_CATEGORY_SHARE)          # code 20 = no category
    codes = rng.choice(N_CATEGORIES + 1, size=n, p=probs)
    X = np.zeros((n, N_CATEGORIES), dtype=np.float32)
    has = codes < N_CATEGORIES
    X[np.nonzero(has)[0], codes[has]] = 1.0
    # Distinct per-category effects, in an order unrelated to the frequencies.
    effect = rng.permutation(N_CATEGORIES + 1).astype(np.float64) / N_CATEGORIES  # 0 .. 1
    p_class1 = 0.1 + 0.8 * effect[codes]
    y_cls = (rng.random(n) < p_class1).astype(np.uint64)
    y_reg = (3.0 * effect[codes] + rng.standard_normal(n)).astype(np.float32)
    return X, y_cls, y_reg


# --------------------------------------------------------------------------------------------
# Timing helpers
# --------------------------------------------------------------------------------------------

def best_of(make, run, repeat: int, budget: float | None = None):
    """Best wall-clock time of run(make()) over up to `repeat` runs; only run() is timed.
    With a budget, stops repeating once the runs so far took longer than `budget` seconds.
    Returns (best seconds, number of runs, the object of the last run)."""
    best = float("inf")
    spent = 0.0
    runs = 0
    obj = None
    for _ in range(repeat):
        obj = make()
        gc.collect()
        t0 = time.perf_counter()
        result = run(obj)
        dt = time.perf_counter() - t0
        if result is not None:
            obj = result
        best = min(best, dt)
        spent += dt
        runs += 1
        if budget is not None and spent > budget:
            break
    return best, runs, obj


def time_argsort(x: np.ndarray, repeat: int) -> float:
    best, _, _ = best_of(lambda: None, lambda _: np.argsort(x), repeat)
    return best


# --------------------------------------------------------------------------------------------
# Our discretizers
# --------------------------------------------------------------------------------------------

FEATURE0 = np.array([0], dtype=np.uint64)


def train_ours(kind: str, model, X, y, n_classes, limits):
    """Calls Train with the limits given as keywords (min_leaf, max_depth, max_leaves)."""
    kwargs = dict(minLeafSize=limits["min_leaf"], minGainSplit=1e-7,
                  maxDepth=limits["max_depth"], maxLeafNodes=limits["max_leaves"])
    if kind.startswith("univariate"):
        features = FEATURE0
    else:
        features = np.arange(X.shape[1], dtype=np.uint64)
    if kind.endswith("classification"):
        model.Train(X, features, y, n_classes, **kwargs)
    else:
        model.Train(X, features, y, **kwargs)


def make_ours(kind: str, criterion: str):
    import Binforge
    cls = {
        "univariate-classification": Binforge.UnivariateClassificationDiscretizer,
        "univariate-regression": Binforge.UnivariateRegressionDiscretizer,
        "categorical-classification": Binforge.CategoricalClassificationDiscretizer,
        "categorical-regression": Binforge.CategoricalRegressionDiscretizer,
    }[kind]
    return cls(criterion)


# --------------------------------------------------------------------------------------------
# Reference trees
# --------------------------------------------------------------------------------------------

def make_reference(kind: str, criterion: str, limits):
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
    cls = DecisionTreeClassifier if kind.endswith("classification") else DecisionTreeRegressor
    return cls(criterion=criterion,
               min_samples_leaf=limits["min_leaf"],
               min_impurity_decrease=1e-7,
               max_depth=limits["max_depth"] or None,
               max_leaf_nodes=limits["max_leaves"] or None,
               random_state=0)


def reference_thresholds(est) -> np.ndarray:
    t = est.tree_
    return np.sort(t.threshold[t.children_left != -1].astype(np.float64))


# --------------------------------------------------------------------------------------------
# Agreement checks
# --------------------------------------------------------------------------------------------

def midpoint(cur: np.float32, nxt: np.float32) -> float:
    """Split threshold between two adjacent float32 values, computed in double precision."""
    c, n = float(cur), float(nxt)
    m = 0.5 * n + 0.5 * c
    if not np.isfinite(m) or m == n:
        m = c
    return m


def thresholds_from_bins(x: np.ndarray, bins) -> tuple[np.ndarray | None, str]:
    """Recovers the split thresholds from the leaf bins (the last bin, for non-finite values,
    is left out): between bin k and bin k+1 the threshold is the midpoint of the largest value
    of bin k and the smallest value of bin k+1."""
    leaf_bins = bins[:-1]
    if any(len(b) == 0 for b in leaf_bins):
        return None, "empty leaf bin"
    lows = [x[b].min() for b in leaf_bins]
    highs = [x[b].max() for b in leaf_bins]
    thr = np.array([midpoint(highs[k], lows[k + 1]) for k in range(len(leaf_bins) - 1)],
                   dtype=np.float64)
    return thr, ""


def compare_thresholds(ours: np.ndarray | None, note: str, ref: np.ndarray) -> str:
    if ours is None:
        return f"N ({note})"
    if np.array_equal(ours, ref):
        return f"Y ({len(ours)})"
    if len(ours) != len(ref):
        only_ours = np.setdiff1d(ours, ref).size
        only_ref = np.setdiff1d(ref, ours).size
        return (f"N (ours {len(ours)}, ref {len(ref)}; {only_ours} only in ours, "
                f"{only_ref} only in ref)")
    mismatches = int(np.count_nonzero(ours != ref))
    worst = float(np.max(np.abs(ours - ref)))
    return f"N ({mismatches} of {len(ours)} differ, max |diff| {worst:.3g})"


def compare_partitions(bins, ref_leaves: np.ndarray, n: int) -> str:
    """Our bins (the empty extra bin left out) against the reference leaves, both as partitions
    of the training samples. Equal iff every bin meets exactly one leaf and every leaf exactly
    one bin, i.e. the contingency table is a permutation matrix."""
    extra = bins[-1]
    groups = bins[:-1]
    labels = np.full(n, -1, dtype=np.int64)
    total = 0
    for g, members in enumerate(groups):
        labels[members] = g
        total += len(members)
    problems = []
    if len(extra) != 0:
        problems.append(f"extra bin holds {len(extra)}")
    if total != n or np.any(labels < 0):
        problems.append(f"bins hold {total} sample numbers for {n} samples")
    _, leaf_ids = np.unique(ref_leaves, return_inverse=True)
    leaf_ids = leaf_ids.reshape(-1).astype(np.int64)
    n_leaves = int(leaf_ids.max()) + 1 if n else 0
    valid = labels >= 0
    pairs = np.unique(labels[valid] * (n_leaves + 1) + leaf_ids[valid]).size
    n_groups = len(groups)
    agree = not problems and pairs == n_groups == n_leaves
    detail = f"{n_groups} bins, {n_leaves} leaves, {pairs} bin-leaf pairs"
    if problems:
        detail += "; " + "; ".join(problems)
    return ("AGREE" if agree else "DISAGREE") + f" ({detail})"


# --------------------------------------------------------------------------------------------
# Peak memory, measured in a fresh subprocess per configuration
# --------------------------------------------------------------------------------------------

def memory_child(spec: dict) -> None:
    """Runs in the subprocess: builds the data, resets the peak, trains once, prints the growth."""
    import Binforge  # noqa: F401  (imported before the baseline)
    n = spec["n"]
    kind = spec["kind"]
    if kind == "univariate-classification":
        X, y = univariate_classification_data(n, spec["n_classes"])
    else:
        X, y = univariate_regression_data(n)
        if spec.get("distinct"):
            y = quantized_target(y, spec["distinct"])
    model = make_ours(kind, spec["criterion"])
    trim_heap()
    reset_peak()
    baseline_kb = status_kb("VmRSS")
    start = time.perf_counter()
    train_ours(kind, model, X, y, spec.get("n_classes"), spec["limits"])
    seconds = time.perf_counter() - start
    peak_kb = status_kb("VmHWM")
    print(json.dumps({"growth_bytes": (peak_kb - baseline_kb) * 1024, "n": n, "seconds": seconds}))


def measure_peak(spec: dict, timing: list | None = None) -> tuple[float | None, str]:
    """Bytes per sample of peak RSS growth during our Train, or (None, reason). The Train time
    of that one run is appended to `timing` when given."""
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-child",
                           json.dumps(spec)], capture_output=True, text=True)
    if proc.returncode != 0:
        last = (proc.stderr.strip().splitlines() or ["failed"])[-1]
        return None, last
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    if timing is not None:
        timing.append(result["seconds"])
    return result["growth_bytes"] / max(result["n"], 1), ""


# --------------------------------------------------------------------------------------------
# Table printing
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


def fmt_s(v: float | None) -> str:
    return "-" if v is None else f"{v:.4f}"


def fmt_ratio(v: float | None) -> str:
    return "-" if v is None else f"{v:.3f}"


def mark(ok: bool) -> str:
    return "ok" if ok else "MISS"


def limits_label(limits) -> str:
    parts = []
    if limits["max_leaves"]:
        parts.append(f"maxLeafNodes={limits['max_leaves']}")
    if limits["max_depth"]:
        parts.append(f"maxDepth={limits['max_depth']}")
    if limits["min_leaf"] != 1:
        parts.append(f"minLeafSize={limits['min_leaf']}")
    return ",".join(parts) if parts else "no limits"


UNIVARIATE_CONFIGS = [
    ("a", {"min_leaf": 1, "max_depth": 0, "max_leaves": 32}),
    ("b", {"min_leaf": 100, "max_depth": 8, "max_leaves": 0}),
]


def summarise(label: str, ratios: list[float], target: float) -> None:
    if not ratios:
        return
    met = sum(r <= target for r in ratios)
    print(f"  {label} <= {target:g}: met in {met} of {len(ratios)} rows "
          f"(best {min(ratios):.3f}, worst {max(ratios):.3f})")


# --------------------------------------------------------------------------------------------
# Sections
# --------------------------------------------------------------------------------------------

def run_univariate(kind: str, n: int, repeat: int, budget: float, memory: bool) -> None:
    classification = kind == "univariate-classification"
    header = ["config", "criterion", "ours s", "ref s", "ref runs", "argsort s", "ours/ref",
              "ours/argsort", "leaves ours/ref", "thresholds agree", "peak B/sample", "targets"]
    rows = []
    ref_ratios, sort_ratios, peaks = [], [], []
    slow_notes = []
    if classification:
        datasets = [(k, univariate_classification_data(n, k)) for k in (2, 10)]
        criteria = [("gini", ""), ("entropy", " (extra)")]
    else:
        datasets = [(None, univariate_regression_data(n))]
        criteria = [("squared_error", ""), ("absolute_error", "")]
    for k, (X, y) in datasets:
        x = np.ascontiguousarray(X[:, 0])
        t_sort = time_argsort(x, repeat)
        for cfg_name, limits in UNIVARIATE_CONFIGS:
            for criterion, extra in criteria:
                name = f"({cfg_name}) {limits_label(limits)}"
                if classification:
                    name = f"k={k} {name}"
                try:
                    t_ours, _, model = best_of(
                        lambda: make_ours(kind, criterion),
                        lambda m: train_ours(kind, m, X, y, k, limits), repeat)
                    bins = model.getInSampleDiscretizations()
                    n_leaves_ours = model.numLeaves
                    ours_thr, note = thresholds_from_bins(x, bins)
                except Exception as exc:  # report and carry on
                    print(f"  ours failed for {name} {criterion}: {type(exc).__name__}: {exc}")
                    continue
                t_ref, ref_runs, est = best_of(
                    lambda: make_reference(kind, criterion, limits),
                    lambda e: e.fit(X, y), repeat, budget)
                ref_thr = reference_thresholds(est)
                agree = compare_thresholds(ours_thr, note, ref_thr)
                peak = None
                if memory:
                    spec = {"kind": kind, "n": n, "criterion": criterion, "limits": limits}
                    if classification:
                        spec["n_classes"] = k
                    peak, why = measure_peak(spec)
                    if peak is None:
                        print(f"  memory measurement failed for {name} {criterion}: {why}")
                r_ref = t_ours / t_ref
                r_sort = t_ours / t_sort
                marks = [f"ref:{mark(r_ref <= TARGET_REF_RATIO)}"]
                if classification or criterion == "squared_error":
                    marks.append(f"sort:{mark(r_sort <= TARGET_ARGSORT_RATIO)}")
                    sort_ratios.append(r_sort)
                if classification and peak is not None:
                    marks.append(f"mem:{mark(peak <= TARGET_PEAK_BYTES)}")
                    peaks.append(peak)
                if criterion == "absolute_error":
                    marks.append(f"mae-ref:{mark(r_ref <= TARGET_MAE_REF_RATIO)}")
                    if peak is not None:
                        marks.append(f"mae-mem:{mark(peak <= TARGET_MAE_PEAK_BYTES)}")
                ref_ratios.append(r_ref)
                if ref_runs < repeat:
                    slow_notes.append(f"{name} {criterion}: reference took {t_ref:.1f} s, "
                                      f"run {ref_runs} time(s) instead of {repeat}")
                rows.append([name, criterion + extra, fmt_s(t_ours), fmt_s(t_ref),
                             f"{ref_runs}/{repeat}", fmt_s(t_sort), fmt_ratio(r_ref),
                             fmt_ratio(r_sort), f"{n_leaves_ours}/{est.get_n_leaves()}", agree,
                             "-" if peak is None else f"{peak:.1f}", " ".join(marks)])
    if classification:
        title = (f"Univariate classification, N={n:,}, one float32 feature, unit weights; "
                 f"reference DecisionTreeClassifier on X[:, [0]]")
    else:
        title = (f"Univariate regression, N={n:,}, one float32 feature, float32 target, "
                 f"unit weights; reference DecisionTreeRegressor on X[:, [0]]")
    print_table(title, header, rows)
    print("Summary:")
    summarise("ours/ref", ref_ratios, TARGET_REF_RATIO)
    summarise("ours/argsort" + ("" if classification else " (squared_error)"),
              sort_ratios, TARGET_ARGSORT_RATIO)
    if classification:
        summarise("peak B/sample", peaks, TARGET_PEAK_BYTES)
    for note in slow_notes:
        print(f"  note: {note} (repeats stop once a reference has used {budget:g} s)")


def run_absolute_error_memory(n: int) -> None:
    """Peak memory of absolute-error training against the number of distinct target values.

    The wavelet tree has one level per bit of a target's rank among the distinct values, so the
    growth should follow a + b * ceil(log2(distinct)) bytes per sample."""
    rows, levels, peaks = [], [], []
    for d in [d for d in (2, 16, 256, 4096, 65536) if d < n] + [n]:
        spec = {"kind": "univariate-regression", "n": n, "criterion": "absolute_error",
                "limits": UNIVARIATE_CONFIGS[0][1], "distinct": d}
        timing: list[float] = []
        peak, why = measure_peak(spec, timing)
        if peak is None:
            print(f"  memory measurement failed for {d} distinct targets: {why}")
            continue
        actual = d if d < n else np.unique(univariate_regression_data(n)[1]).size
        lv = max(1, int(np.ceil(np.log2(actual))))
        levels.append(lv)
        peaks.append(peak)
        rows.append([f"{actual:,}", str(lv), fmt_s(timing[0]), f"{peak:.1f}", f"{peak / lv:.1f}"])
    if len(peaks) >= 2:
        slope, intercept = np.polyfit(levels, peaks, 1)
        for row, lv, peak in zip(rows, levels, peaks):
            row.append(f"{intercept + slope * lv:.1f}")
    print_table(f"Absolute error, peak memory against distinct target values, N={n:,}, "
                f"config (a); targets cut at their quantiles",
                ["distinct targets", "levels", "train s", "peak B/sample", "B/sample/level", "fit"],
                rows)
    if len(peaks) >= 2:
        resid = np.abs(np.asarray(peaks) - (intercept + slope * np.asarray(levels)))
        print(f"  least-squares fit: {intercept:.1f} + {slope:.1f} * levels bytes per sample "
              f"(largest deviation {resid.max():.1f} B/sample)")


def run_absolute_error_scale(n: int) -> None:
    """Absolute error at a large N (default ten million): one timed fit of ours and of the
    reference in the same run, config (a), and our peak growth in a fresh subprocess."""
    kind, criterion = "univariate-regression", "absolute_error"
    name, limits = UNIVARIATE_CONFIGS[0]
    X, y = univariate_regression_data(n)
    t_ours, _, model = best_of(lambda: make_ours(kind, criterion),
                               lambda m: train_ours(kind, m, X, y, None, limits), 1)
    ours_thr, note = thresholds_from_bins(np.ascontiguousarray(X[:, 0]),
                                          model.getInSampleDiscretizations())
    t_ref, _, est = best_of(lambda: make_reference(kind, criterion, limits),
                            lambda e: e.fit(X, y), 1)
    agree = compare_thresholds(ours_thr, note, reference_thresholds(est))
    peak, why = measure_peak({"kind": kind, "n": n, "criterion": criterion, "limits": limits})
    if peak is None:
        print(f"  memory measurement failed: {why}")
    ratio = t_ours / t_ref
    marks = [f"mae-ref:{mark(ratio <= TARGET_MAE_REF_RATIO)}"]
    growth = "-"
    if peak is not None:
        growth = f"{peak * n / 1e9:.2f}"
        marks.append(f"mem:{mark(peak * n <= TARGET_MAE_SCALE_BYTES)}")
    print_table(f"Absolute error at scale, N={n:,}, one run each; reference DecisionTreeRegressor",
                ["config", "ours s", "ref s", "ours/ref", "leaves ours/ref", "thresholds agree",
                 "peak B/sample", "peak GB", "targets"],
                [[f"({name}) {limits_label(limits)}", fmt_s(t_ours), fmt_s(t_ref),
                  fmt_ratio(ratio), f"{model.numLeaves}/{est.get_n_leaves()}", agree,
                  "-" if peak is None else f"{peak:.1f}", growth, " ".join(marks)]])


def run_categorical(n: int, repeat: int, budget: float) -> None:
    X, y_cls, y_reg = categorical_data(n)
    configs = [("no limits", {"min_leaf": 1, "max_depth": 0, "max_leaves": 0}),
               ("maxLeafNodes=8", {"min_leaf": 1, "max_depth": 0, "max_leaves": 8})]
    criteria = [("gini", "categorical-classification", y_cls, ""),
                ("entropy", "categorical-classification", y_cls, " (extra)"),
                ("squared_error", "categorical-regression", y_reg, ""),
                ("absolute_error", "categorical-regression", y_reg, "")]
    header = ["config", "criterion", "ours s", "ref s", "ref runs", "ours/ref",
              "bins ours/leaves ref", "same groups", "targets"]
    rows, ratios, slow_notes = [], [], []
    for cfg_name, limits in configs:
        for criterion, kind, y, extra in criteria:
            try:
                t_ours, _, model = best_of(
                    lambda: make_ours(kind, criterion),
                    lambda m: train_ours(kind, m, X, y, 2, limits), repeat)
                bins = model.getInSampleDiscretizations()
            except Exception as exc:  # the class may not be ready yet: report and carry on
                print(f"  ours failed for {cfg_name} {criterion}: {type(exc).__name__}: {exc}")
                rows.append([cfg_name, criterion + extra, "error", "-", "-", "-", "-",
                             f"{type(exc).__name__}", "-"])
                continue
            t_ref, ref_runs, est = best_of(
                lambda: make_reference(kind, criterion, limits),
                lambda e: e.fit(X, y), repeat, budget)
            same = compare_partitions(bins, est.apply(X), n)
            r_ref = t_ours / t_ref
            ratios.append(r_ref)
            if ref_runs < repeat:
                slow_notes.append(f"{cfg_name} {criterion}: reference took {t_ref:.1f} s, "
                                  f"run {ref_runs} time(s) instead of {repeat}")
            rows.append([cfg_name, criterion + extra, fmt_s(t_ours), fmt_s(t_ref),
                         f"{ref_runs}/{repeat}", fmt_ratio(r_ref),
                         f"{len(bins) - 1}/{est.get_n_leaves()}", same,
                         f"ref:{mark(r_ref <= TARGET_REF_RATIO)} "
                         f"chain:{mark(r_ref <= TARGET_CHAIN_RATIO[criterion])}"])
    print_table(f"Categorical, N={n:,}, {N_CATEGORIES} one-hot float32 indicator columns "
                f"(Zipf-like frequencies, {MISSING_CATEGORY_SHARE:.0%} with no category), "
                f"unit weights; reference DecisionTree{{Classifier,Regressor}} on the same columns",
                header, rows)
    print("Summary:")
    summarise("ours/ref", ratios, TARGET_REF_RATIO)
    for note in slow_notes:
        print(f"  note: {note} (repeats stop once a reference has used {budget:g} s)")


# --------------------------------------------------------------------------------------------

def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1_000_000, help="samples (default 1,000,000)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per timing, best kept (3)")
    parser.add_argument("--only", choices=SECTIONS + EXTRA_SECTIONS, help="run one section only")
    parser.add_argument("--scale-n", type=int, default=10_000_000,
                        help="samples for --only absolute-error-scale (default 10,000,000)")
    parser.add_argument("--ref-budget", type=float, default=30.0,
                        help="stop repeating a reference fit once its runs took this many "
                             "seconds in total (default 30)")
    parser.add_argument("--no-memory", action="store_true",
                        help="skip the peak-memory subprocesses")
    parser.add_argument("--memory-child", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.memory_child:
        memory_child(json.loads(args.memory_child))
        return
    if args.n < 2 or args.repeat < 1:
        parser.error("--n must be at least 2 and --repeat at least 1")

    import sklearn
    import Binforge  # noqa: F401

    start = time.perf_counter()
    print(f"Binforge discretizer benchmark: N={args.n:,}, best of {args.repeat} "
          f"(wall clock, time.perf_counter)")
    print(f"python {platform.python_version()}, numpy {np.__version__}, "
          f"scikit-learn {sklearn.__version__}, {os.cpu_count()} CPUs, "
          f"OPENBLAS_CORETYPE={os.environ.get('OPENBLAS_CORETYPE', '(unset)')}")
    sections = [args.only] if args.only else list(SECTIONS)
    for section in sections:
        if section == "absolute-error-scale":
            run_absolute_error_scale(args.scale_n)
        elif section == "categorical":
            run_categorical(args.n, args.repeat, args.ref_budget)
        else:
            run_univariate(section, args.n, args.repeat, args.ref_budget, not args.no_memory)
            if section == "univariate-regression" and not args.no_memory:
                run_absolute_error_memory(args.n)
    print(f"\nTotal run time {time.perf_counter() - start:.1f} s")


if __name__ == "__main__":
    main()
