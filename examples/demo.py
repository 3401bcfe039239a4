#!/usr/bin/env python3
"""A tour of Binforge on three small public data sets.

Run it with the project's interpreter once the module is installed:

    .venv/bin/python examples/demo.py

The data live in examples/data/ (see the README there for origin and licence).
Sections 1-3 read them with the csv module and NumPy only; section 4 uses
pandas and scikit-learn (the ``learn`` extra) and is skipped without them.

What is shown:

* UnivariateClassificationDiscretizer ("gini" and "entropy") on features of
  the breast-cancer table, with a few values blanked to show the
  missing-value bin, and once with class-balancing sample weights;
* UnivariateRegressionDiscretizer ("squared_error" and "absolute_error") on
  the body mass index of the diabetes table;
* CategoricalClassificationDiscretizer and CategoricalRegressionDiscretizer on
  one-hot encoded categories of the penguins table.
* binforge_learn.SupervisedBinner, the table-level companion: an IV ranking
  of the breast-cancer features, binning tables of a numeric and a categorical
  column, and a cross-validated WoE + logistic regression pipeline;
* binforge_learn.Scorecard: points, KS and Gini on held-out rows, reason codes,
  and the SQL of the total points checked in SQLite;
* partial_fit over chunks of a file, equal to a fit over all of it.

Reading the bins back
---------------------
Bin edges are not returned by the module, but they follow from the training
data: bin k of a univariate discretizer covers (upper of bin k-1, upper of
bin k], where the upper edge of bin k is the midpoint between the largest
training value in bin k and the smallest one in bin k+1, and the last leaf
bin reaches +inf. The bin after the last leaf holds the samples whose value
is NaN or infinite; getBinPredictions() has no entry for it.

A categorical discretizer's bins are groups of categories: bin b holds the
training samples listed in getInSampleDiscretizations()[b], and the group is
named here after the categories those samples have. Its last bin is an
always-empty extra bin for samples with no active indicator at transform
time; getBinPredictions() does have an entry for it (0, as it is empty).
"""

from __future__ import annotations

import csv
import math
import os
import textwrap
import time

import numpy as np

import Binforge

DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")

# Growth limits used throughout (the ones a reader is most likely to tune).
UNIVARIATE_LIMITS = dict(minLeafSize=10, maxLeafNodes=6)
REGRESSION_LIMITS = dict(minLeafSize=20, maxLeafNodes=6)
CATEGORICAL_LIMITS = dict(minLeafSize=5)


# --------------------------------------------------------------------------
# Small helpers: reading CSV files, formatting numbers, printing tables
# --------------------------------------------------------------------------

def read_table(filename):
    """Return (column names, rows as lists of strings) of a CSV file in data/."""
    with open(os.path.join(DATA_DIR, filename), newline="") as handle:
        reader = csv.reader(handle)
        header = next(reader)
        rows = [row for row in reader if row]
    return header, rows


def number(text):
    """Parse a CSV cell as a float; 'NA' or an empty cell becomes NaN."""
    return math.nan if text.strip() in ("", "NA") else float(text)


def fmt(value, digits=4):
    """Compact rendering of a float, with signed infinities."""
    if math.isinf(value):
        return "+inf" if value > 0 else "-inf"
    if math.isnan(value):
        return "nan"
    return f"{value:.{digits}g}"


def interval(lower, upper):
    return f"({fmt(lower)}, {fmt(upper)}]"


def print_table(headers, rows, align=None):
    """Print rows (lists of values) under headers as a boxed text table.

    align is a string with one letter per column, 'l' or 'r'; by default
    numbers are right-aligned and everything else left-aligned.
    """
    cells = [[str(c) for c in row] for row in rows]
    if align is None:
        align = "".join(
            "r" if rows and isinstance(rows[0][i], (int, float, np.integer, np.floating)) else "l"
            for i in range(len(headers)))
    widths = [max([len(h)] + [len(r[i]) for r in cells]) for i, h in enumerate(headers)]

    def line(values):
        parts = [v.rjust(w) if a == "r" else v.ljust(w) for v, w, a in zip(values, widths, align)]
        return "| " + " | ".join(parts) + " |"

    rule = "+" + "+".join("-" * (w + 2) for w in widths) + "+"
    print(rule)
    print(line(headers))
    print(rule)
    for row in cells:
        print(line(row))
    print(rule)


def say(text):
    """Print a paragraph wrapped to a readable width, keeping its indent."""
    indent = text[:len(text) - len(text.lstrip())]
    print(textwrap.fill(text.strip(), width=88, initial_indent=indent,
                        subsequent_indent=indent * 2))


def limits_text(limits):
    return ", ".join(f"{k}={v}" for k, v in limits.items())


def heading(text, char="="):
    print()
    print(text)
    print(char * len(text))


def balanced_weights(labels, n_classes):
    """Class-balancing weights: every class gets the same total weight.

    A sample of class c weighs N / (n_classes * count of c), so the weights
    add up to N, as unit weights would.
    """
    counts = np.bincount(labels, minlength=n_classes).astype(np.float64)
    per_class = len(labels) / (n_classes * np.maximum(counts, 1.0))
    return per_class[labels].astype(np.float32)


def class_mix(labels, class_names):
    """'name:count' for every class present among the given labels."""
    counts = np.bincount(labels, minlength=len(class_names))
    return " ".join(f"{name}:{c}" for name, c in zip(class_names, counts) if c) or "-"


def leaf_bin_edges(values, leaf_bins):
    """Interval edges of the leaf bins of a univariate discretizer.

    values are the training values of the feature as the module saw them
    (float32); leaf_bins lists the training sample numbers of every leaf bin,
    in bin order (the missing-value bin left out). Returns the (lower, upper)
    pairs: upper edges are midpoints between neighbouring bins' extreme
    values, the first lower edge is -inf and the last upper edge +inf.
    """
    lows = [float(values[idx].min()) if len(idx) else math.nan for idx in leaf_bins]
    highs = [float(values[idx].max()) if len(idx) else math.nan for idx in leaf_bins]
    uppers = [(highs[k] + lows[k + 1]) / 2.0 for k in range(len(leaf_bins) - 1)] + [math.inf]
    lowers = [-math.inf] + uppers[:-1]
    return list(zip(lowers, uppers))


def check_transform(discretizer, X, bins):
    """Confirm that transform() sends every training sample to its training bin."""
    expected = np.empty(X.shape[0], dtype=np.uint64)
    for b, members in enumerate(bins):
        expected[members] = b
    routed = discretizer.transform(X)
    mismatches = int(np.count_nonzero(routed != expected))
    if mismatches:
        print(f"  !! transform() moved {mismatches} training samples to another bin")
    else:
        print("  transform() of the training rows reproduces these bins.")


# --------------------------------------------------------------------------
# Univariate discretizers
# --------------------------------------------------------------------------

def show_univariate_classification(X, y, class_names, feature, feature_names, criterion,
                                   weights=None):
    disc = Binforge.UnivariateClassificationDiscretizer(criterion)
    disc.Train(X, np.array([feature], dtype=np.uint64), y, len(class_names),
               sample_weight=weights, **UNIVARIATE_LIMITS)

    bins = disc.getInSampleDiscretizations()
    bin_weights = disc.getLeafNodeWeights()
    predictions = disc.getBinPredictions()
    n_leaves = disc.numLeaves
    edges = leaf_bin_edges(X[:, feature], bins[:n_leaves])

    rows = []
    for k in range(n_leaves):
        rows.append([k, interval(*edges[k]), len(bins[k]), f"{bin_weights[k]:.1f}",
                     class_names[int(predictions[k])], class_mix(y[bins[k]], class_names)])
    missing = bins[n_leaves]
    rows.append([f"{n_leaves} (missing)", "NaN or +/-inf", len(missing),
                 f"{bin_weights[n_leaves]:.1f}", "-", class_mix(y[missing], class_names)])

    weighting = "class-balancing weights" if weights is not None else "unit weights"
    print(f"\n{feature_names[feature]}, criterion \"{criterion}\", {weighting}: "
          f"{n_leaves} bins + missing-value bin")
    print_table(["bin", "interval", "count", "weight", "predicted", "classes in bin"], rows,
                align="llrrll")
    check_transform(disc, X, bins)


def show_univariate_regression(X, y, feature, feature_names, target_name, criterion):
    disc = Binforge.UnivariateRegressionDiscretizer(criterion)
    disc.Train(X, np.array([feature], dtype=np.uint64), y, **REGRESSION_LIMITS)

    bins = disc.getInSampleDiscretizations()
    bin_weights = disc.getLeafNodeWeights()
    predictions = disc.getBinPredictions()
    n_leaves = disc.numLeaves
    edges = leaf_bin_edges(X[:, feature], bins[:n_leaves])
    statistic = "mean" if criterion == "squared_error" else "median"

    rows = []
    for k in range(n_leaves):
        rows.append([k, interval(*edges[k]), len(bins[k]), f"{bin_weights[k]:.1f}",
                     f"{float(predictions[k]):.1f}"])
    rows.append([f"{n_leaves} (missing)", "NaN or +/-inf", len(bins[n_leaves]),
                 f"{bin_weights[n_leaves]:.1f}", "-"])

    print(f"\n{feature_names[feature]} -> {target_name}, criterion \"{criterion}\": "
          f"{n_leaves} bins + missing-value bin")
    print_table(["bin", "interval", "count", "weight", f"{statistic} {target_name}"], rows,
                align="llrrr")
    check_transform(disc, X, bins)


# --------------------------------------------------------------------------
# Categorical discretizers
# --------------------------------------------------------------------------

NO_CATEGORY = "(no category)"


def one_hot(values, categories):
    """Indicator matrix with one column per category; None gives an all-zero row."""
    position = {c: j for j, c in enumerate(categories)}
    X = np.zeros((len(values), len(categories)), dtype=np.float32)
    for i, v in enumerate(values):
        if v is not None:
            X[i, position[v]] = 1.0
    return X


def group_name(members, values, categories):
    """Name a categorical bin after the categories of its training samples."""
    present = {values[i] for i in members}
    names = [c for c in categories if c in present]
    if None in present:
        names.append(NO_CATEGORY)
    return ", ".join(names) if names else "(empty)"


def categorical_bins(disc, values, categories):
    """Per bin: (label, group name, sample numbers); the extra bin last."""
    bins = disc.getInSampleDiscretizations()
    n_leaves = disc.numLeaves
    out = []
    for b, members in enumerate(bins):
        label = str(b) if b < n_leaves else f"{b} (extra)"
        name = group_name(members, values, categories) if b < n_leaves else "(none active)"
        out.append((label, name, members))
    return out


def show_routing(disc, categories):
    """Where transform() sends one sample of every category, and one with none."""
    X = np.vstack([np.eye(len(categories), dtype=np.float32),
                   np.zeros((1, len(categories)), dtype=np.float32)])
    routed = disc.transform(X)
    pairs = [f"{c} -> {int(b)}" for c, b in zip(categories, routed[:-1])]
    pairs.append(f"{NO_CATEGORY} -> {int(routed[-1])}")
    # Wrap between pairs only, so that no "category -> bin" pair is split.
    lines = ["  transform() of one indicator row per category:"]
    for pair in pairs:
        if len(lines[-1]) + len(pair) + 3 > 88:
            lines[-1] += ","
            lines.append("    " + pair)
        else:
            lines[-1] += (" " if lines[-1].endswith(":") else ", ") + pair
    print("\n".join(lines))


def show_categorical_classification(values, categories, variable, y, class_names, criterion,
                                    weights=None):
    X = one_hot(values, categories)
    features = np.arange(len(categories), dtype=np.uint64)
    disc = Binforge.CategoricalClassificationDiscretizer(criterion)
    disc.Train(X, features, y, len(class_names), sample_weight=weights, **CATEGORICAL_LIMITS)

    bin_weights = disc.getLeafNodeWeights()
    predictions = disc.getBinPredictions()
    rows = []
    for b, (label, name, members) in enumerate(categorical_bins(disc, values, categories)):
        predicted = class_names[int(predictions[b])] if len(members) else "- (empty, reads 0)"
        rows.append([label, name, len(members), f"{bin_weights[b]:.1f}", predicted,
                     class_mix(y[members], class_names)])

    weighting = "class-balancing weights" if weights is not None else "unit weights"
    print(f"\n{variable} -> species, criterion \"{criterion}\", {weighting}: "
          f"{disc.numLeaves} groups + extra bin")
    print_table(["bin", f"{variable} group", "count", "weight", "predicted", "classes in bin"],
                rows, align="llrrll")
    show_routing(disc, categories)


def show_categorical_regression(values, categories, variable, y, target_name, criterion):
    X = one_hot(values, categories)
    features = np.arange(len(categories), dtype=np.uint64)
    disc = Binforge.CategoricalRegressionDiscretizer(criterion)
    disc.Train(X, features, y, **CATEGORICAL_LIMITS)

    bin_weights = disc.getLeafNodeWeights()
    predictions = disc.getBinPredictions()
    statistic = "mean" if criterion == "squared_error" else "median"
    rows = []
    for b, (label, name, members) in enumerate(categorical_bins(disc, values, categories)):
        predicted = f"{float(predictions[b]):.1f}" if len(members) else "- (empty, reads 0)"
        rows.append([label, name, len(members), f"{bin_weights[b]:.1f}", predicted])

    print(f"\n{variable} -> {target_name}, criterion \"{criterion}\": "
          f"{disc.numLeaves} groups + extra bin")
    print_table(["bin", f"{variable} group", "count", "weight", f"{statistic} {target_name}"],
                rows, align="llrrr")
    show_routing(disc, categories)


# --------------------------------------------------------------------------
# The three data sets
# --------------------------------------------------------------------------

def breast_cancer_section():
    header, rows = read_table("breast_cancer.csv")
    feature_names = header[:-1]
    class_names = ["malignant", "benign"]
    X = np.array([[number(v) for v in row[:-1]] for row in rows], dtype=np.float32)
    y = np.array([class_names.index(row[-1]) for row in rows], dtype=np.uint64)

    heading("1. Univariate classification: breast cancer (Wisconsin diagnostic)")
    say(f"{X.shape[0]} samples, {X.shape[1]} numeric features, classes: "
        f"{class_mix(y, class_names)}.")
    say(f"Growth limits: {limits_text(UNIVARIATE_LIMITS)}.")

    # Blank a few values of one feature so that its missing-value bin is not empty.
    texture = feature_names.index("mean_texture")
    blanked = list(range(7, X.shape[0], 60))
    X[blanked, texture] = np.nan
    X[blanked[-1], texture] = np.inf
    say(f"For this demo {len(blanked) - 1} values of mean_texture (data rows {blanked[:-1]}, "
        f"counted from 0) were set to NaN and one (row {blanked[-1]}) to +inf; they land in "
        "the missing-value bin.")

    for name in ("mean_radius", "mean_texture"):
        for criterion in ("gini", "entropy"):
            show_univariate_classification(X, y, class_names, feature_names.index(name),
                                           feature_names, criterion)

    heading("Sample weights", "-")
    weights = balanced_weights(y, len(class_names))
    say("Class-balancing weights: each sample weighs N / (2 * size of its class), i.e. "
        f"malignant {weights[y == 0][0]:.3f}, benign {weights[y == 1][0]:.3f}; "
        "the weight column is the sum of these.")
    concave = feature_names.index("worst_concave_points")
    show_univariate_classification(X, y, class_names, concave, feature_names, "gini")
    show_univariate_classification(X, y, class_names, concave, feature_names, "gini",
                                   weights=weights)


def diabetes_section():
    header, rows = read_table("diabetes.csv")
    feature_names = header[:-1]
    X = np.array([[number(v) for v in row[:-1]] for row in rows], dtype=np.float32)
    y = np.array([number(row[-1]) for row in rows], dtype=np.float32)

    heading("2. Univariate regression: diabetes progression")
    say(f"{X.shape[0]} patients; target 'progression' ranges from {y.min():.0f} to "
        f"{y.max():.0f}. Growth limits: {limits_text(REGRESSION_LIMITS)}.")
    bmi = feature_names.index("bmi")
    for criterion in ("squared_error", "absolute_error"):
        show_univariate_regression(X, y, bmi, feature_names, "progression", criterion)


def penguins_section():
    header, rows = read_table("penguins.csv")
    col = {name: j for j, name in enumerate(header)}

    def category(row, name):
        value = row[col[name]]
        return None if value == "NA" else value

    heading("3. Categorical discretizers: Palmer penguins")
    say(f"{len(rows)} penguins. Categories are one-hot encoded by hand, one indicator "
        "column per category; a missing category gives an all-zero row. "
        f"Growth limits: {limits_text(CATEGORICAL_LIMITS)}.")

    species_names = sorted({row[col["species"]] for row in rows})
    species = np.array([species_names.index(row[col["species"]]) for row in rows],
                       dtype=np.uint64)
    islands = [category(row, "island") for row in rows]
    island_names = sorted({v for v in islands if v is not None})

    heading("Island -> species (CategoricalClassificationDiscretizer)", "-")
    say(f"Classes: {class_mix(species, species_names)}.")
    show_categorical_classification(islands, island_names, "island", species, species_names,
                                    "gini")
    weights = balanced_weights(species, len(species_names))
    print()
    say("Same again with class-balancing sample weights (each species totals "
        f"{len(rows) / len(species_names):.1f}):")
    show_categorical_classification(islands, island_names, "island", species, species_names,
                                    "gini", weights=weights)

    heading("Species and sex -> body mass (CategoricalRegressionDiscretizer)", "-")
    keep = [row for row in rows if row[col["body_mass_g"]] != "NA"]
    groups = [None if category(row, "sex") is None else f"{row[col['species']]}/{row[col['sex']]}"
              for row in keep]
    group_names = sorted({g for g in groups if g is not None})
    mass = np.array([number(row[col["body_mass_g"]]) for row in keep], dtype=np.float32)
    say(f"{len(keep)} penguins with a body mass; the variable is species/sex "
        f"({len(group_names)} categories); the {groups.count(None)} penguins of unknown sex "
        "have all-zero indicators and so fall in the final rest group of the split chain "
        "during training; transform(), however, sends a row with no active indicator to "
        "the extra bin.")
    for criterion in ("squared_error", "absolute_error"):
        show_categorical_regression(groups, group_names, "species/sex", mass, "body_mass_g",
                                    criterion)


# --------------------------------------------------------------------------
# The companion layer: binforge_learn on DataFrames
# --------------------------------------------------------------------------

def learn_section():
    heading("4. Tables and pipelines: binforge_learn")
    try:
        import pandas as pd
        import sklearn  # noqa: F401  (binforge_learn needs it; checked here for a clear message)
    except ImportError as exc:
        say(f"Skipped: {exc.name} is not installed (pip install \".[learn]\").")
        return
    from sklearn.linear_model import LogisticRegression
    from sklearn.model_selection import cross_val_score
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    from binforge_learn import SupervisedBinner

    def show(frame):
        # Wide enough for a binning table in one block, short enough for a 110-column terminal.
        with pd.option_context("display.width", 110, "display.max_columns", 20,
                               "display.precision", 4):
            print(frame.to_string())

    cancer = pd.read_csv(os.path.join(DATA_DIR, "breast_cancer.csv"))
    X, y = cancer.drop(columns="diagnosis"), cancer["diagnosis"]
    binner = SupervisedBinner(pos_label="malignant").fit(X, y)
    event = binner.classes_[1]
    say(f"SupervisedBinner(pos_label='malignant') with its defaults (method="
        f"'{binner.method}', max_bins={binner.max_bins}, min_bin_size={binner.min_bin_size} "
        f"-> {binner.min_bin_size_} rows) bins all {X.shape[1]} columns of the breast-cancer "
        f"DataFrame against the diagnosis. The labels are text, so the event is named: "
        f"'{event}', and a positive WoE means more {event} cases than on average.")

    heading("Columns ranked by information value (summary(), top 10)", "-")
    ranking = binner.summary()
    show(ranking.head(10))
    say("Rules of thumb call an IV above 0.5 suspiciously strong; here several features "
        "separate the two classes almost perfectly, and the IVs are measured on the very rows "
        "the bins were fitted to, which inflates them further.")

    top = ranking["feature"].iloc[0]
    heading(f"Binning table of the numeric column {top}", "-")
    show(binner.binning_table(top))

    penguins = pd.read_csv(os.path.join(DATA_DIR, "penguins.csv"))
    columns = ["island", "sex", "bill_length_mm", "flipper_length_mm"]
    adelie = penguins["species"] == "Adelie"
    pb = SupervisedBinner().fit(penguins[columns], adelie)
    heading("Binning table of the categorical column island (target: species == Adelie)", "-")
    say(f"{len(penguins)} penguins; string columns are binned as categories. The event is "
        f"{pb.classes_[1]} (an Adelie penguin).")
    show(pb.binning_table("island"))
    sex = columns.index("sex")
    say(f"The {int(penguins['sex'].isna().sum())} penguins of unknown sex form their own "
        "category, MISSING, which is grouped like any other: the groups of sex are "
        f"{pb.category_groups_[sex][:-1]}, and the empty last bin takes categories not seen in "
        "fit.")

    heading("Cross-validated pipelines (5 folds, ROC AUC, breast cancer)", "-")
    say("The WoE binner cross-fits its own training encoding (cv=5), so the logistic "
        "regression never learns from WoE values that saw their own row's diagnosis; the "
        "outer folds of cross_val_score refit the whole pipeline.")
    models = {
        "SupervisedBinner(encode='woe', cv=5) + LogisticRegression":
            make_pipeline(SupervisedBinner(encode="woe", cv=5, random_state=0,
                                           pos_label="malignant"),
                          LogisticRegression(max_iter=5000)),
        "StandardScaler() + LogisticRegression (raw features)":
            make_pipeline(StandardScaler(), LogisticRegression(max_iter=5000)),
    }
    width = max(map(len, models))
    for name, model in models.items():
        t0 = time.perf_counter()
        scores = cross_val_score(model, X, y, cv=5, scoring="roc_auc")
        print(f"  {name.ljust(width)}  AUC {scores.mean():.4f} +/- {scores.std():.4f}"
              f"  ({time.perf_counter() - t0:.2f} s)")

    heading("A monotonic scorecard binning and its HTML report", "-")
    try:
        import matplotlib  # noqa: F401  (the report's plots need it)
    except ImportError:
        say('Skipped: the report needs matplotlib (pip install ".[learn]").')
        return
    card = SupervisedBinner(max_bins=6, monotonic_trend="auto", pos_label="malignant").fit(X, y)
    say(f"With monotonic_trend='auto', adjacent bins are merged until the event rate moves one "
        f"way; {top} keeps {card.n_bins_[list(X.columns).index(top)] - 1} value bins, trend "
        f"{card.trends_[list(X.columns).index(top)]}.")
    show(card.binning_table(top)[["bin", "count", "event_rate", "woe", "iv"]])
    out = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                                       "build", "demo", "breast_cancer_report.html"))
    os.makedirs(os.path.dirname(out), exist_ok=True)
    t0 = time.perf_counter()
    card.write_report(out, title="Breast cancer: monotonic bins against the diagnosis",
                      data_description=f"{len(X)} rows, {X.shape[1]} numeric columns")
    say(f"Wrote a self-contained HTML report (IV ranking, a table and plot per column, the "
        f"settings) in {time.perf_counter() - t0:.1f} s: {out}")


def scorecard_section():
    heading("5. A points scorecard: binforge_learn.Scorecard")
    try:
        import pandas as pd
        from sklearn.model_selection import train_test_split
    except ImportError as exc:
        say(f"Skipped: {exc.name} is not installed (pip install \".[learn]\").")
        return
    import sqlite3

    from binforge_learn import Scorecard, SupervisedBinner

    cancer = pd.read_csv(os.path.join(DATA_DIR, "breast_cancer.csv"))
    X, y = cancer.drop(columns="diagnosis"), cancer["diagnosis"]
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, stratify=y,
                                                        random_state=0)
    binner = SupervisedBinner(encode="woe", cv=5, random_state=0, max_bins=5,
                              monotonic_trend="auto", pos_label="malignant")
    card = Scorecard(binner, rounding=True).fit(X_train, y_train)
    kept = card.selection_[card.selection_["selected"]]["feature"].tolist()
    say(f"Scorecard bins the {len(X_train)} training rows (WoE cross-fitted in 5 folds), keeps "
        f"{len(kept)} of {X.shape[1]} columns (IV of at least {card.min_iv}, WoE correlation at "
        f"most {card.max_correlation} with a stronger column), fits a logistic regression and "
        f"scales it: {card.base_score} points at good:bad odds of {card.base_odds}, "
        f"{card.pdo} points to double them. 'Good' is benign here, so fewer points mean a "
        "likelier malignant diagnosis.")
    heading("Points of the first two scored columns (points_table())", "-")
    table = card.points_table()
    with pd.option_context("display.width", 110, "display.precision", 4):
        print(table[table["feature"].isin(kept[:2])].to_string(index=False))
    test = card.metrics(X_test, y_test)
    say(f"KS {card.ks_:.3f} and Gini {card.gini_:.3f} on the training rows; KS {test['ks']:.3f} "
        f"and Gini {test['gini']:.3f} on the {len(X_test)} held-out rows; stability index of "
        f"the score between them {card.score_stability(X_test):.3f} (below 0.1: stable).")
    heading("Scores and reason codes of three held-out rows", "-")
    rows = X_test.head(3)
    shown = card.reasons(rows, n=2).assign(points=card.points(rows),
                                           p_malignant=card.predict_proba(rows)[:, 1])
    with pd.option_context("display.width", 110, "display.precision", 3):
        print(shown.to_string(index=False))
    db = sqlite3.connect(":memory:")
    X_test.to_sql("applicants", db, index=False)
    sql_points = [r[0] for r in db.execute(f"SELECT {card.to_sql()} FROM applicants")]
    same = all(a == b for a, b in zip(sql_points, card.points(X_test)))
    say(f"to_sql() gives one SQL expression of {len(card.to_sql().splitlines())} lines; run in "
        f"SQLite over the held-out rows it gives {'the same' if same else 'DIFFERENT'} points as "
        "points(), row for row.")
    try:
        import matplotlib  # noqa: F401  (the report's plots need it)
    except ImportError:
        return
    out = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                                       "build", "demo", "breast_cancer_scorecard.html"))
    os.makedirs(os.path.dirname(out), exist_ok=True)
    card.write_report(out, X_test, y_test, title="Breast cancer scorecard",
                      data_description=f"{len(X_train)} training and {len(X_test)} held-out rows")
    say(f"The scorecard report (points, KS and Gini on both samples, stability of the score and "
        f"of every column) is at {out}")


def streaming_section():
    heading("6. Bigger than memory: partial_fit from chunks of rows")
    try:
        import pandas as pd
    except ImportError as exc:
        say(f"Skipped: {exc.name} is not installed (pip install \".[learn]\").")
        return
    from binforge_learn import SupervisedBinner

    path = os.path.join(DATA_DIR, "breast_cancer.csv")
    whole = pd.read_csv(path)
    X, y = whole.drop(columns="diagnosis"), whole["diagnosis"]
    binner = SupervisedBinner(encode="woe", pos_label="malignant")
    for chunk in pd.read_csv(path, chunksize=100):
        binner.partial_fit(chunk.drop(columns="diagnosis"), chunk["diagnosis"],
                           classes=["benign", "malignant"])
    reference = SupervisedBinner(encode="woe", pos_label="malignant").fit(X, y)
    same = all(a.binning.to_dict() == b.binning.to_dict() and a.stats == b.stats
               for a, b in zip(binner.fitted_binning_.columns, reference.fitted_binning_.columns))
    size = sum(s.nbytes for s in binner.column_statistics_)
    say(f"partial_fit read the file 100 rows at a time, keeping per column only the rows and "
        f"class weights of every distinct value ({size:,} bytes over {X.shape[1]} columns: on "
        f"{len(X)} rows whose values rarely repeat, no smaller than the rows; they pay off when "
        f"values repeat, as they do over millions of rows). The "
        f"bins and tables are {'the same as' if same else 'DIFFERENT from'} those of fit on "
        f"all {len(X)} rows, bit for bit: with class targets every sum is exact. fit on a Dask "
        "DataFrame gathers the same statistics on the workers, and 'python -m binforge_learn "
        "bin --chunksize' streams a file through them.")


def main():
    start = time.perf_counter()
    print("Binforge demo: supervised discretization on small public data sets")
    breast_cancer_section()
    diabetes_section()
    penguins_section()
    learn_section()
    scorecard_section()
    streaming_section()
    print(f"\nDone in {time.perf_counter() - start:.2f} s.")


if __name__ == "__main__":
    main()
