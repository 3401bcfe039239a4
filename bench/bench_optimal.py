"""How good the bins are out of sample, and what they cost: each row prints its figure and target.

    .venv/bin/python bench/bench_optimal.py                  # every section
    .venv/bin/python bench/bench_optimal.py --only auc noise # some sections

Sections:
- ``auc``: the bundled breast-cancer table (event: malignant) and statsmodels' ``fair`` (event:
  affairs > 0). Ten train/test splits (``RepeatedStratifiedKFold(5, 2, random_state=0)``); each
  column WoE-encoded by bins fitted on the training part, then ``LogisticRegression(max_iter=5000)``;
  the holdout AUC averaged. Default settings and ``monotonic_trend="auto"``.
- ``small``: ten 1,000-row subsamples of ``fair``, 5-fold CV on each, default settings against
  ``method="tree"`` in the same run.
- ``monotone``: x ~ N(0, 1), 40,000 rows, P(event) = 1 / (1 + exp(2.2 - 0.3 x)), seeds 200 to
  209; the first half trains, the second is the holdout. Holdout IV with 0.5 added to every
  bin's event and non-event counts.
- ``noise``: pure-noise columns, numeric and categorical with 200 levels, 5,000 rows, 10%
  events: the share whose fitted IV stays at most 0.02.
- ``speed``: the default fit against ``method="tree"``, one column of 10^6 rows and a 10^5 x 50
  table, best of three.

Where the binner has no ``method`` parameter, both sides are its one method.
"""
from __future__ import annotations

import argparse
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

from binforge_learn import SupervisedBinner

DATA = Path(__file__).resolve().parents[1] / "examples" / "data"
HAS_METHOD = "method" in SupervisedBinner().get_params()


def binner(method: str | None = None, **params) -> SupervisedBinner:
    if method is not None and HAS_METHOD:
        params["method"] = method
    return SupervisedBinner(**params)


def breast_cancer():
    df = pd.read_csv(DATA / "breast_cancer.csv")
    y = (df.pop("diagnosis") == "malignant").astype(int).to_numpy()
    return df, y


def fair():
    import statsmodels.datasets.fair as fair_data
    df = fair_data.load_pandas().data
    y = (df.pop("affairs") > 0).astype(int).to_numpy()
    return df, y


def woe_auc(X, y, folds, **params) -> float:
    from sklearn.linear_model import LogisticRegression
    from sklearn.metrics import roc_auc_score
    aucs = []
    for train, test in folds:
        b = binner(encode="woe", **params).fit(X.iloc[train], y[train])
        model = LogisticRegression(max_iter=5000).fit(b.transform(X.iloc[train]), y[train])
        aucs.append(roc_auc_score(y[test], model.predict_proba(b.transform(X.iloc[test]))[:, 1]))
    return float(np.mean(aucs))


def row(name: str, figure: str, target: str, ok: bool | None) -> None:
    mark = "" if ok is None else ("ok" if ok else "MISS")
    print(f"{name:58s} {figure:>24s}   target {target:<22s} {mark}")


def section_auc() -> None:
    from sklearn.model_selection import RepeatedStratifiedKFold
    targets = {"breast cancer": (0.9951, 0.9958), "fair": (0.7531, None)}
    for name, load in (("breast cancer", breast_cancer), ("fair", fair)):
        X, y = load()
        folds = list(RepeatedStratifiedKFold(n_splits=5, n_repeats=2, random_state=0).split(X, y))
        for label, params, goal in (("default", {}, targets[name][0]),
                                    ('monotonic_trend="auto"', {"monotonic_trend": "auto"},
                                     targets[name][1])):
            auc = woe_auc(X, y, folds, **params)
            tree = woe_auc(X, y, folds, method="tree", **params) if HAS_METHOD else auc
            row(f"AUC {name}, {label}", f"{auc:.4f} (tree {tree:.4f})",
                "-" if goal is None else f">= {goal}", None if goal is None else auc >= goal)


def section_small() -> None:
    from sklearn.model_selection import StratifiedKFold
    X, y = fair()
    ours, tree = [], []
    for seed in range(10):
        rows = np.random.default_rng(seed).choice(len(y), 1000, replace=False)
        Xs, ys = X.iloc[rows].reset_index(drop=True), y[rows]
        folds = list(StratifiedKFold(5, shuffle=True, random_state=seed).split(Xs, ys))
        ours.append(woe_auc(Xs, ys, folds))
        tree.append(woe_auc(Xs, ys, folds, method="tree") if HAS_METHOD else ours[-1])
    a, t = float(np.mean(ours)), float(np.mean(tree))
    row("AUC fair, ten 1,000-row subsamples, default", f"{a:.4f} (tree {t:.4f})",
        ">= tree's", a >= t)


def smoothed_iv(event: np.ndarray, non_event: np.ndarray) -> float:
    k = event.size
    pe = (event + 0.5) / (event.sum() + 0.5 * k)
    pn = (non_event + 0.5) / (non_event.sum() + 0.5 * k)
    return float(np.sum((pe - pn) * np.log(pe / pn)))


def section_monotone() -> None:
    ivs, bins, monotone = [], [], 0
    for seed in range(200, 210):
        rng = np.random.default_rng(seed)
        x = rng.normal(size=40_000)
        y = (rng.random(40_000) < 1 / (1 + np.exp(2.2 - 0.3 * x))).astype(int)
        X = pd.DataFrame({"x": x})
        b = binner(monotonic_trend="auto").fit(X.iloc[:20_000], y[:20_000])
        codes = b.transform(X.iloc[20_000:]).astype(int)[:, 0]
        n_bins = len(b.splits_["x"]) + 1
        hold = y[20_000:]
        e = np.bincount(codes, weights=hold, minlength=n_bins)[:n_bins]
        t = np.bincount(codes, minlength=n_bins)[:n_bins]
        ivs.append(smoothed_iv(e, t - e))
        bins.append(n_bins)
        rate = b.binning_table("x")["event_rate"].to_numpy()[:n_bins]
        d = np.diff(rate)
        monotone += bool(np.all(d >= 0) or np.all(d <= 0))
    row("monotone: seeds monotone", f"{monotone} of 10", "10 of 10", monotone == 10)
    row("monotone: mean bins", f"{np.mean(bins):.1f}", "-", None)
    iv = float(np.mean(ivs))
    row("monotone: mean holdout IV", f"{iv:.4f}", ">= 0.0896", iv >= 0.0896)


def section_noise(columns: int = 300) -> None:
    rng = np.random.default_rng(7)
    n = 5000
    for kind in ("numeric", "categorical"):
        kept = 0
        for c in range(columns):
            y = (rng.random(n) < 0.1).astype(int)
            if kind == "numeric":
                X = pd.DataFrame({"x": rng.normal(size=n)})
            else:
                X = pd.DataFrame({"x": rng.integers(0, 200, n).astype(str).astype(object)})
            table = binner().fit(X, y).binning_table("x")
            kept += float(table["iv"].iloc[-1]) <= 0.02
        share = kept / columns
        row(f"noise: {kind} columns with IV <= 0.02", f"{100 * share:.0f}% of {columns}",
            ">= 97%", share >= 0.97)


def best_of(fn, repeat: int = 3) -> float:
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def section_speed() -> None:
    rng = np.random.default_rng(3)
    x = rng.normal(size=10**6)
    y = (rng.random(10**6) < 1 / (1 + np.exp(1 - x))).astype(int)
    one = pd.DataFrame({"x": x})
    wide = pd.DataFrame(rng.normal(size=(10**5, 50)), columns=[f"c{j}" for j in range(50)])
    yw = (rng.random(10**5) < 1 / (1 + np.exp(1 - wide["c0"] - wide["c1"]))).astype(int)
    for name, X, yy in (("one column, 10^6 rows", one, y), ("10^5 x 50 table", wide, yw)):
        ours = best_of(lambda: binner().fit(X, yy))
        tree = best_of(lambda: binner("tree").fit(X, yy))
        row(f"speed: default / tree fit, {name}", f"{ours / tree:.2f} ({ours:.3f} s)",
            "<= 1.3", ours / tree <= 1.3)


SECTIONS = {"auc": section_auc, "small": section_small, "monotone": section_monotone,
            "noise": section_noise, "speed": section_speed}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="+", choices=sorted(SECTIONS), default=list(SECTIONS))
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    print(f"method parameter: {'yes' if HAS_METHOD else 'no (both sides are the one method)'}")
    for name in args.only:
        SECTIONS[name]()


if __name__ == "__main__":
    main()
