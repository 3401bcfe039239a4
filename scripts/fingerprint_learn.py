"""Fingerprint of everything the importable binforge_learn computes, for checking that a change
to the package (its fitting pipelines, its routing, its tables) leaves every result unchanged
bit for bit.

Fits SupervisedBinner over a few hundred configurations on fixed random tables: every criterion
(log_loss and "auto" included) against binary, multiclass, real and whole-number targets and
several outputs; numeric columns (floats with NaN and infinities, ties, integers, a sentinel
code, pure noise), categorical ones (object text with None, pandas categories, bools), and the
same data as NumPy float32, float64 and object arrays, polars and nullable pandas frames; no
weights, whole and fractional weights; special values, user_splits (and refitting from
splits_), every monotonic trend, every guard and growth parameter, categorical_features and
categorical_method, handle_unknown, pos_label, target_type, cv (cross-fitted fit_transform),
partial_fit (one chunk, several, classes=, a small max_distinct), fits of Dask collections,
n_jobs=2 on threads and on processes, tables large enough for the native fast paths (6e4
rows), and Scorecards on explicit and default binners.

Every fitted binner contributes: every public fitted attribute ending in "_" (arrays by dtype,
shape and bytes; floats by their bytes, so a NaN's sign counts; dicts by sorted keys; frames by
columns, dtypes, index and values), transform of the training table and of a fresh table
(unseen categories, values outside the training range) under every encode, the output names,
every binning table (training, and a fresh sample with and without weights), summary,
stability, the SQL of every column under every value, to_dict as canonical JSON, and the
transforms of the binners that from_dict and pickle rebuild; the criterion, input and cv
configurations add fit_transform and the record it leaves. A Scorecard adds its points,
probabilities, predictions, tables, reasons, metrics, SQL and to_dict. Nothing in these outputs
varies from run to run (to_dict holds format tags, no version or date; verbose, whose lines
carry timings, and the HTML report, whose page carries a date and PNGs, are left out). Errors
and warnings count by their type, not their wording, so that rewording a message does not move
the fingerprint.

Prints one sha256 per group and one over all of them; --list prints one per configuration,
to find which ones a difference comes from; --only keeps the groups whose name contains one of
the given words (the total then covers those alone).

    .venv/bin/python scripts/fingerprint_learn.py                             # installed wheel
    PYTHONPATH=python .venv/bin/python scripts/fingerprint_learn.py --list    # source tree
"""

import argparse
import dataclasses
import hashlib
import json
import numbers
import pickle
import struct
import sys
import time
import warnings

import numpy as np
import pandas as pd

import binforge_learn as bl
from binforge_learn import MISSING, Scorecard, SupervisedBinner

ENCODINGS = ("ordinal", "onehot", "woe", "target")
SQL_VALUES = ("bin", "woe", "target")
NUMERIC = ["fine", "ties", "count", "noise", "sentinel"]
CATEGORICAL = ["city", "grade", "flag"]
CITIES = ["c%02d" % k for k in range(12)]
GRADES = list("ABCDE")


# -- canonical encoding ---------------------------------------------------------------------

def _bytes(text):
    b = text.encode("utf-8", "surrogatepass")
    return b"%d:" % len(b) + b


# Record fields added after this fingerprint was first taken, with the default that a fit
# without them leaves: at that default they are left out, as the record's to_dict leaves
# them out, so a fit that does not use them hashes as it did before they existed.
LATER_FIELDS = {
    ("ColumnBinning", "one_bin_reason"): None,
    ("ColumnBinning", "fine"): None,
    ("ColumnBinning", "bin_count"): None,
    ("BinningSettings", "method"): "tree",
    ("BinningSettings", "min_event_rate_diff"): 0.0,
}


# Parameters added since, at the value that gives the bins of before.
LATER_PARAMS = {"method": "tree", "min_event_rate_diff": 0.0}
# Every binner built here is a tree fit, where the package knows the method: the total then
# proves that method="tree" gives the bins of before, bit for bit.
TREE = {"method": "tree"} if "method" in SupervisedBinner().get_params() else {}


def _without_later(d):
    """A saved document without the later parameters at those values, in any "params"."""
    if isinstance(d, list):
        return [_without_later(x) for x in d]
    if not isinstance(d, dict):
        return d
    out = {k: _without_later(x) for k, x in d.items()}
    if isinstance(out.get("params"), dict):
        out["params"] = {k: x for k, x in out["params"].items()
                         if not (k in LATER_PARAMS and x == LATER_PARAMS[k])}
    return out


def _later_default(cls, field, value):
    key = (cls, field)
    return key in LATER_FIELDS and value == LATER_FIELDS[key]


def encode(v):
    """A canonical byte string of a value; raises on a type it does not know rather than fall
    back on a repr that might hold a memory address."""
    if v is None:
        return b"N"
    if v is MISSING:
        return b"M"
    if v is pd.NA:
        return b"NA"
    if v is pd.NaT:
        return b"NaT"
    if isinstance(v, (bool, np.bool_)):
        return b"B1" if v else b"B0"
    if isinstance(v, np.generic):
        return b"G" + encode(np.asarray(v))
    if isinstance(v, numbers.Integral):
        return b"I" + str(int(v)).encode()
    if isinstance(v, float):
        return b"F" + struct.pack("<d", v)
    if isinstance(v, str):
        return b"S" + _bytes(v)
    if isinstance(v, bytes):
        return b"Y%d:" % len(v) + v
    if isinstance(v, (list, tuple)):
        return (b"L" if isinstance(v, list) else b"T") + b"%d[" % len(v) \
            + b"".join(encode(x) for x in v) + b"]"
    if isinstance(v, dict):
        items = sorted((encode(k), encode(x)) for k, x in v.items())
        return b"D%d{" % len(items) + b"".join(k + x for k, x in items) + b"}"
    if isinstance(v, (set, frozenset)):
        return b"E{" + b"".join(sorted(encode(x) for x in v)) + b"}"
    if isinstance(v, np.ndarray):
        head = b"A" + _bytes(v.dtype.str) + _bytes(str(v.shape))
        if v.dtype == object:
            return head + b"".join(encode(x) for x in v.reshape(-1))
        return head + np.ascontiguousarray(v).tobytes()
    if isinstance(v, pd.DataFrame):
        return (b"DF" + encode([str(c) for c in v.columns]) + encode([str(d) for d in v.dtypes])
                + encode(np.asarray(v.index)) + encode(dict(v.attrs))
                + b"".join(encode(v.iloc[:, j].to_numpy()) for j in range(v.shape[1])))
    if isinstance(v, pd.Series):
        return (b"SR" + encode(None if v.name is None else str(v.name)) + _bytes(str(v.dtype))
                + encode(np.asarray(v.index)) + encode(v.to_numpy()))
    if isinstance(v, SupervisedBinner):
        return b"SB" + encode({k: x for k, x in v.get_params().items()
                               if not (k in LATER_PARAMS and x == LATER_PARAMS[k])})
    if dataclasses.is_dataclass(v) and not isinstance(v, type):
        name = type(v).__name__
        return b"C" + _bytes(name) + encode(
            {f.name: getattr(v, f.name) for f in dataclasses.fields(v)
             if not _later_default(name, f.name, getattr(v, f.name))})
    if type(v).__module__.startswith("binforge_learn") and hasattr(v, "__dict__"):
        # Binnings: their public state (private members are lookup tables built from it).
        return b"O" + _bytes(type(v).__name__) + encode(
            {k: x for k, x in vars(v).items() if not k.startswith("_")})
    raise TypeError("no canonical encoding for %s" % type(v).__name__)


MAIN_STEPS = ("fit", "partial_fit", "to_dict")  # whose refusals --list shows


class Feed:
    """The hash of one configuration: labelled values in the order they are added."""

    def __init__(self):
        self.h = hashlib.sha256()
        self.refused = []  # the fitting steps that raised, for --list


    def add(self, label, value):
        self.h.update(_bytes(label) + encode(value))

    def call(self, label, f, *args, **kwargs):
        """Adds f's result, or the type of the error it raises, and the types of the warnings
        it issues (in order); returns the result or None."""
        with warnings.catch_warnings(record=True) as met:
            warnings.simplefilter("always")
            try:
                out = f(*args, **kwargs)
            except (ValueError, TypeError, AttributeError, KeyError) as e:
                out, error = None, type(e).__name__
            else:
                error = None
        self.add(label + ":warnings", [type(w.message).__name__ for w in met])
        if error is not None:
            self.add(label + ":error", error)
            if label.startswith(MAIN_STEPS):
                self.refused.append("%s: %s" % (label, error))
        return out


# -- data -----------------------------------------------------------------------------------

def make_table(seed, n, fresh=False):
    """A pandas table of every column kind, and the signal its targets follow."""
    rng = np.random.default_rng([seed, n, 7 + int(fresh)])
    spread = 1.6 if fresh else 1.0  # fresh values reach beyond the training range
    fine = rng.normal(0, spread, n)
    ties = np.round(rng.normal(0, 2 * spread, n), 1)
    ties[rng.random(n) < 0.08] = np.nan
    ties[rng.random(n) < 0.02] = np.inf
    ties[rng.random(n) < 0.01] = -np.inf
    count = rng.poisson(3, n).astype(np.int64)
    noise = rng.normal(0, 1, n)
    sentinel = np.round(rng.gamma(2.0, 1.5, n), 2)
    sentinel[rng.random(n) < 0.10] = -999.0
    sentinel[rng.random(n) < 0.05] = 0.0
    p = 1.0 / np.arange(1, len(CITIES) + 1)
    city = np.asarray(CITIES, dtype=object)[rng.choice(len(CITIES), n, p=p / p.sum())]
    city[rng.random(n) < 0.05] = None
    if fresh:
        city[rng.random(n) < 0.04] = "unseen"
    grade = rng.choice(GRADES, n).astype(object)
    grade[rng.random(n) < 0.03] = np.nan
    flag = rng.random(n) < 0.35
    city_effect = dict(zip(CITIES, np.linspace(-1.2, 1.2, len(CITIES))[::-1]))
    signal = (0.9 * fine + 0.4 * np.nan_to_num(ties, nan=1.5, posinf=3.0, neginf=-3.0)
              + 0.25 * count + np.where(sentinel == -999.0, 1.0, -0.1 * sentinel)
              + np.array([city_effect.get(c, 0.3) for c in city])
              + np.array([{"A": -0.8, "B": -0.2, "C": 0.0, "D": 0.5}.get(g, 1.0) for g in grade])
              + 0.6 * flag)
    df = pd.DataFrame({"fine": fine, "ties": ties, "count": count, "noise": noise,
                       "sentinel": sentinel, "city": city,
                       "grade": pd.Categorical(grade, categories=GRADES), "flag": flag})
    return df, signal, rng


def make_target(kind, signal, rng):
    n = len(signal)
    s = signal + rng.logistic(0, 0.8, n)
    if kind == "binary":
        return (s > np.median(s)).astype(np.int64)
    if kind == "binary_text":
        return np.where(s > np.quantile(s, 0.7), "bad", "good").astype(object)
    if kind == "multiclass":
        return np.digitize(s, np.quantile(s, [0.3, 0.7])).astype(np.int64)
    if kind == "multiclass_text":
        return np.asarray(["lo", "mid", "hi", "top"], dtype=object)[
            np.digitize(s, np.quantile(s, [0.25, 0.5, 0.9]))]
    if kind == "continuous":
        return 2.0 * signal + rng.standard_t(3, n)
    if kind == "whole":
        return np.round(2.0 * signal + rng.standard_t(3, n)).astype(np.int64)
    if kind == "multi_class":
        second = (signal + rng.normal(0, 1.5, n) > 0.5).astype(np.int64)
        return np.column_stack([np.digitize(s, np.quantile(s, [0.3, 0.7])), second])
    if kind == "multi_real":
        return np.column_stack([2.0 * signal + rng.standard_t(3, n),
                                np.sin(signal) + rng.normal(0, 0.5, n)])
    raise ValueError(kind)


def make_weights(kind, rng, n):
    if kind == "none":
        return None
    if kind == "whole":
        return rng.integers(0, 4, n).astype(np.float64)
    return rng.gamma(2.0, 0.5, n)


def shape_columns(df, kind):
    """The table as one input kind: a column subset, or another container."""
    if kind == "numeric":
        return df[NUMERIC]
    if kind == "categorical":
        return df[CATEGORICAL]
    if kind == "mixed":
        return df
    if kind == "array32":
        return df[NUMERIC].to_numpy(np.float32)
    if kind == "array64":
        return df[NUMERIC].to_numpy(np.float64)
    if kind == "arrayobj":  # categories as text, numbers as objects
        out = df[["fine", "city", "grade", "count"]].astype(object).to_numpy()
        out[:, 2] = [None if g is np.nan or g != g else str(g) for g in out[:, 2]]
        return out
    if kind == "polars":
        import polars as pl
        return pl.from_pandas(df.assign(grade=df["grade"].astype(object)))
    if kind == "nullable":
        return pd.DataFrame({"fine": df["fine"].astype("Float64"),
                             "count": df["count"].astype("Int64").mask(df["count"] == 0),
                             "city": df["city"].astype("string"),
                             "flag": df["flag"].astype("boolean"),
                             "grade": df["grade"]})
    raise ValueError(kind)


# -- what a fitted binner computes ------------------------------------------------------------

def fitted_attributes(feed, est, prefix=""):
    for name in sorted({n for n in dir(type(est)) + list(vars(est))
                        if n.endswith("_") and not n.startswith("_")}):
        try:
            value = getattr(est, name)
        except AttributeError:
            feed.add(prefix + name, "absent")
            continue
        if isinstance(value, SupervisedBinner):
            fitted_attributes(feed, value, prefix + name + ".")
        elif hasattr(value, "coef_") and not isinstance(value, type):  # a fitted estimator
            feed.add(prefix + name, [type(value).__name__, value.coef_, value.intercept_])
        else:
            feed.add(prefix + name, value)


def binner_outputs(feed, est, X, y, w, X_new, y_new, w_new):
    fitted_attributes(feed, est)
    encode_as = est.encode
    for enc in ENCODINGS:
        est.set_params(encode=enc)
        feed.add("transform/" + enc, feed.call("transform/" + enc, est.transform, X))
        feed.add("fresh/" + enc, feed.call("fresh/" + enc, est.transform, X_new))
        feed.add("names/" + enc, feed.call("names/" + enc, est.get_feature_names_out))
    est.set_params(encode=encode_as)
    for j in range(est.n_features_in_):
        feed.add("table/%d" % j, est.binning_table(j))
        feed.add("table-fresh/%d" % j, feed.call("table-fresh", est.binning_table, j, X_new, y_new))
        feed.add("table-rows/%d" % j,
                 feed.call("table-rows", est.binning_table, j, X_new, None, w_new))
        for value in SQL_VALUES:
            feed.add("sql/%d/%s" % (j, value), feed.call("sql", est.to_sql, j, value=value))
    feed.add("sql/named", est.to_sql(0, column_name=("t", 'odd "name"')))
    feed.add("summary", est.summary())
    feed.add("stability", est.stability(X_new))
    feed.add("stability-weighted", est.stability(X_new, w_new))
    d = feed.call("to_dict", est.to_dict)
    if d is not None:
        text = json.dumps(d)
        # Through the JSON text first: keys of a dict parameter may mix ints and strings,
        # which sort only once they are all strings.
        feed.add("to_dict", json.dumps(_without_later(json.loads(text)), sort_keys=True))
        rebuilt = SupervisedBinner.from_dict(json.loads(text))
        for enc in ENCODINGS:
            rebuilt.set_params(encode=enc)
            feed.add("rebuilt/" + enc, feed.call("rebuilt", rebuilt.transform, X_new))
    # The pickle's bytes hold the package's layout, not results: only what it transforms counts.
    feed.add("unpickled", feed.call("unpickled", pickle.loads(pickle.dumps(est)).transform, X_new))


def run_binner(feed, params, X, y, w, X_new, y_new, w_new, fit_transform=True):
    """Fits a binner and adds all it computes; with ``fit_transform``, also a fresh binner's
    fit_transform (cross-fitted when cv is set) and the record it leaves."""
    est = SupervisedBinner(**TREE, **params)
    if feed.call("fit", est.fit, X, y, w) is None:
        return None
    binner_outputs(feed, est, X, y, w, X_new, y_new, w_new)
    if fit_transform:
        other = SupervisedBinner(**TREE, **params)
        feed.add("fit_transform", feed.call("fit_transform", other.fit_transform, X, y, w))
        if hasattr(other, "fitted_binning_"):
            feed.add("fit_transform.record", other.fitted_binning_)
    return est


def dataset(seed, n, target, columns="mixed", weights="none"):
    df, signal, rng = make_table(seed, n)
    new, new_signal, new_rng = make_table(seed, max(50, n // 2), fresh=True)
    y = make_target(target, signal, rng)
    y_new = make_target(target, new_signal, new_rng)
    w = make_weights(weights, rng, n)
    w_new = make_weights("real", new_rng, len(new))
    return shape_columns(df, columns), y, w, shape_columns(new, columns), y_new, w_new


# -- configurations ---------------------------------------------------------------------------

CONFIGS = []  # (group, name, run(feed))


def config(group, name, run):
    CONFIGS.append((group, name, run))


def binner_config(group, name, params, seed, n, target, columns="mixed", weights="none",
                  fit_transform=True):
    def run(feed):
        run_binner(feed, params, *dataset(seed, n, target, columns, weights),
                   fit_transform=fit_transform)
    config(group, name, run)


CRITERIA = {
    "gini": ("binary", "multiclass_text", "multi_class"),
    "entropy": ("binary_text", "multiclass", "multi_class"),
    "log_loss": ("binary", "multiclass"),
    "auto-classes": ("binary_text", "multiclass", "multi_class"),
    "squared_error": ("continuous", "whole", "multi_real"),
    "absolute_error": ("continuous", "whole", "multi_real"),
    "auto-values": ("continuous", "multi_real"),
}
COLUMN_KINDS = ("numeric", "categorical", "mixed", "array32", "array64", "arrayobj")
WEIGHTS = ("none", "whole", "real")


def add_criteria():
    for crit, targets in CRITERIA.items():
        criterion = "auto" if crit.startswith("auto") else crit
        for ti, target in enumerate(targets):
            for ci, columns in enumerate(COLUMN_KINDS):
                weights = WEIGHTS[(ti + ci) % 3]
                n = (60, 900, 2500)[(ti + 2 * ci) % 3]
                binner_config("criterion %s/%s" % (crit, columns), target,
                              dict(criterion=criterion), ti + ci, n, target, columns, weights)


def add_inputs():
    for columns in ("polars", "nullable"):
        for target, crit in (("binary", "gini"), ("continuous", "squared_error"),
                             ("multiclass", "entropy")):
            for weights in ("none", "real"):
                binner_config("inputs", "%s/%s/%s" % (columns, target, weights),
                              dict(criterion=crit), 3, 800, target, columns, weights)


GUARDS = [
    dict(max_bins=None), dict(max_bins=1), dict(max_bins=3),
    dict(min_bin_size=1), dict(min_bin_size=25), dict(min_bin_size=0.2),
    dict(min_gain=0.0), dict(min_gain=1e-3), dict(max_depth=1), dict(max_depth=2),
    dict(max_pvalue=0.05), dict(max_pvalue=1e-4), dict(max_pvalue=1.0),
    dict(min_bin_events=5), dict(min_bin_events=60),
    dict(max_column_pvalue=None), dict(max_column_pvalue=0.5), dict(max_column_pvalue=1e-12),
    dict(min_category_size=1), dict(min_category_size=0.1), dict(min_category_size=80),
    dict(categorical_method="ordered"), dict(categorical_method="one_vs_rest"),
    dict(max_bins=None, min_bin_size=1, min_gain=0.0, max_column_pvalue=None),
    dict(max_pvalue=0.01, min_bin_events=10, max_bins=20, min_bin_size=0.01),
    dict(handle_unknown="error"),
    dict(categorical_features="all"),
    dict(categorical_features=["count", "sentinel", "city", "grade", "flag"]),
    dict(categorical_features=[False, False, True] + [False] * 2 + [True] * 3),
    dict(categorical_features=[2, 5, 6, -1]),
    dict(categorical_features=[5]),  # refused: text columns left to be read as numbers
    dict(max_distinct=40),  # ignored by a fit over rows
]


def add_guards():
    for gi, params in enumerate(GUARDS):
        name = ",".join("%s=%s" % kv for kv in params.items())
        for target, crit in (("binary", "gini"), ("multiclass", "entropy"),
                             ("continuous", "squared_error"), ("whole", "absolute_error")):
            weights = WEIGHTS[gi % 3]
            binner_config("guards " + target, name, dict(params, criterion=crit), gi, 1500,
                          target, "mixed", weights, fit_transform=False)


def add_targets():
    cases = [("binary_text", dict(pos_label="good")), ("binary_text", dict(pos_label="bad")),
             ("binary", dict(pos_label=0)), ("binary", dict(target_type="binary")),
             ("binary", dict(target_type="continuous")), ("whole", dict(target_type="auto")),
             ("whole", dict(target_type="multiclass")), ("multiclass", dict(pos_label=1)),
             ("continuous", dict(target_type="binary")), ("multi_class", dict(encode="woe")),
             ("multiclass", dict(encode="woe")), ("binary", dict(criterion="squared_error"))]
    for k, (target, params) in enumerate(cases):
        name = target + "/" + ",".join("%s=%s" % kv for kv in params.items())
        binner_config("targets", name, params, k, 700, target, "mixed", WEIGHTS[k % 3],
                      fit_transform=False)


def add_trends():
    for trend in ("ascending", "descending", "auto", "peak", "valley"):
        for target, crit in (("binary", "gini"), ("continuous", "squared_error"),
                             ("continuous", "absolute_error"), ("multiclass", "gini")):
            for weights in ("none", "real") if target != "multiclass" else ("none",):
                params = dict(criterion=crit, monotonic_trend=trend, max_bins=12,
                              min_bin_size=0.02, special_values={"sentinel": [-999, 0]})
                binner_config("trends", "%s/%s/%s/%s" % (trend, target, crit, weights), params,
                              len(trend), 2000, target, "mixed", weights, fit_transform=False)


def add_specials():
    cases = [dict(special_values=[-999, 0]), dict(special_values=[-999, 0], special_bins="pooled"),
             dict(special_values={"sentinel": [-999.0], "city": ["c00", "c03"], 1: [0.5]}),
             dict(special_values={"city": [None]}),  # refused: missing values have their bin
             dict(special_values={"sentinel": [np.inf]}),  # refused: not finite
             dict(special_values=[-999, "c01", True]),
             dict(special_values={"sentinel": [-999, 12345.0]}, special_bins="pooled")]
    for k, params in enumerate(cases):
        for target, crit in (("binary", "entropy"), ("continuous", "squared_error"),
                             ("multi_class", "gini")):
            binner_config("specials", "%d/%s" % (k, target), dict(params, criterion=crit), k,
                          1200, target, "mixed", WEIGHTS[k % 3], fit_transform=False)


def add_user_splits():
    cases = [
        {"fine": [-1.0, 0.0, 0.1, 1.5]},
        {"ties": [0.0], "city": [["c00", "c01"], ["c02", None]], "grade": [["A"], ["E", "B"]]},
        {0: [-0.5, 0.5], "sentinel": [1.0, 2.0, 5.0]},
        {"fine": [1.0, 0.0]},  # refused: not increasing
        {"city": [["c00"], ["c00", "c01"]]},  # refused: a category in two groups
        {"flag": [[True], [False]], "count": [2, 4, 6]},
    ]
    for k, splits in enumerate(cases):
        for target, crit in (("binary", "gini"), ("continuous", "absolute_error")):
            params = dict(criterion=crit, user_splits=splits, monotonic_trend="auto",
                          special_values={"sentinel": [-999]})
            binner_config("user_splits", "%d/%s" % (k, target), params, k, 1000, target,
                          "mixed", WEIGHTS[k % 3], fit_transform=False)

    def refit(feed, target, crit, as_none):
        X, y, w, X_new, y_new, w_new = dataset(11, 1500, target)
        first = SupervisedBinner(**TREE, criterion=crit, max_bins=6).fit(X, y, w)
        splits = first.splits_
        feed.add("splits", splits)
        if as_none:  # None also names the missing category, and keeps to_dict JSON-safe
            splits = {k: [[None if c is MISSING else c for c in g] if isinstance(g, list) else g
                          for g in v] for k, v in splits.items()}
        # The splits_ of a fit, fitted again as user_splits, route every row alike.
        run_binner(feed, dict(criterion=crit, user_splits=splits), X, y, w, X_new, y_new,
                   w_new, fit_transform=False)
    for target, crit, as_none in (("binary", "gini", False), ("continuous", "squared_error", True)):
        config("user_splits", "refit/%s/%s" % (target, "None" if as_none else "MISSING"),
               lambda feed, t=target, c=crit, a=as_none: refit(feed, t, c, a))


def add_cv():
    from sklearn.model_selection import KFold
    cases = [("binary", dict(encode="woe", cv=3, random_state=0)),
             ("binary", dict(encode="woe", cv=5, random_state=1)),
             ("binary_text", dict(encode="target", cv=4, random_state=2, pos_label="bad")),
             ("multiclass", dict(encode="target", cv=3, random_state=0)),
             ("multiclass_text", dict(encode="target", cv=2, random_state=3)),
             ("continuous", dict(encode="target", cv=5, random_state=0)),
             ("multi_real", dict(encode="target", cv=3, random_state=4,
                                 criterion="absolute_error")),
             ("multi_class", dict(encode="target", cv=3, random_state=0)),
             ("binary", dict(encode="woe", cv=KFold(4))),  # to_dict refuses a splitter
             ("binary", dict(encode="ordinal", cv=3)),  # not cross-fitted
             ("binary", dict(encode="onehot", cv=3)),
             ("binary", dict(encode="woe", cv=[(np.arange(0, 800), np.arange(800, 1600)),
                                               (np.arange(800, 1600), np.arange(0, 800))]))]
    for k, (target, params) in enumerate(cases):
        for weights in ("none", "real"):
            name = "%d/%s/%s/%s" % (k, target, params["encode"], weights)
            binner_config("cv", name, params, k, 1600, target, "mixed", weights)


def add_partial_fit():
    def run(feed, target, params, chunks, weights, classes=None, columns="mixed", n=2400,
            sort=False):
        X, y, w, X_new, y_new, w_new = dataset(5, n, target, columns, weights)
        if sort:  # chunks that miss classes, and new categories in later chunks
            order = np.argsort(np.asarray(y if y.ndim == 1 else y[:, 0]).astype(str),
                               kind="stable")
            X = X.iloc[order].reset_index(drop=True) if hasattr(X, "iloc") else X[order]
            y = y[order]
            w = None if w is None else w[order]
        est = SupervisedBinner(**TREE, **params)
        bounds = np.linspace(0, n, chunks + 1).astype(int)
        for c, (lo, hi) in enumerate(zip(bounds[:-1], bounds[1:])):
            part = X.iloc[lo:hi] if hasattr(X, "iloc") else X[lo:hi]
            kw = {"classes": classes} if classes is not None and c == 0 else {}
            if feed.call("partial_fit/%d" % c, est.partial_fit, part, y[lo:hi],
                         None if w is None else w[lo:hi], **kw) is None:
                return
            if c == 0 and chunks > 1:
                feed.add("first", est.fitted_binning_)
        binner_outputs(feed, est, X, y, w, X_new, y_new, w_new)

    cases = [
        ("binary", dict(criterion="gini"), 1, "none"),
        ("binary", dict(criterion="gini"), 4, "whole"),
        ("binary", dict(criterion="entropy"), 3, "real"),
        ("binary_text", dict(criterion="gini", pos_label="bad"), 2, "none"),
        ("multiclass", dict(criterion="gini"), 5, "whole"),
        ("multiclass_text", dict(criterion="entropy", categorical_method="one_vs_rest"), 3,
         "none"),
        ("multi_class", dict(criterion="gini"), 3, "whole"),
        ("multi_class", dict(criterion="entropy"), 1, "real"),
        ("continuous", dict(criterion="squared_error"), 1, "none"),
        ("continuous", dict(criterion="squared_error"), 4, "real"),
        ("whole", dict(criterion="absolute_error"), 3, "whole"),
        ("continuous", dict(criterion="absolute_error"), 2, "none"),
        ("multi_real", dict(criterion="squared_error"), 3, "none"),
        ("binary", dict(criterion="gini", max_distinct=40), 3, "none"),
        ("continuous", dict(criterion="squared_error", max_distinct=16), 2, "real"),
        ("continuous", dict(criterion="absolute_error", max_distinct=100), 2, "none"),
        ("binary", dict(criterion="gini", monotonic_trend="auto",
                        special_values={"sentinel": [-999]}, max_pvalue=0.05), 3, "whole"),
        ("binary", dict(criterion="gini", user_splits={"fine": [0.0, 1.0]}), 2, "none"),
        ("binary", dict(criterion="gini", cv=3), 1, "none"),  # refused: cv needs the rows
        ("continuous", dict(criterion="squared_error", monotonic_trend="peak"), 3, "none"),
    ]
    for k, (target, params, chunks, weights) in enumerate(cases):
        name = "%d/%s/%d chunks/%s" % (k, target, chunks, weights)
        config("partial_fit", name,
               lambda feed, t=target, p=params, c=chunks, w=weights: run(feed, t, p, c, w))
    for columns in ("numeric", "categorical", "array32", "arrayobj"):
        config("partial_fit", "columns/" + columns,
               lambda feed, c=columns: run(feed, "binary", dict(criterion="gini"), 3, "whole",
                                           columns=c))
    # Chunks sorted by class: the first misses classes unless classes= names them all.
    for target, classes in (("multiclass", [0, 1, 2]), ("binary", [0, 1]),
                            ("multiclass_text", ["hi", "lo", "mid", "top"]),
                            ("multi_class", [[0, 1, 2], [0, 1]]), ("multiclass", [0, 1, 2, 3]),
                            ("multiclass", None)):
        config("partial_fit", "classes/%s/%s" % (target, classes),
               lambda feed, t=target, c=classes: run(feed, t, dict(criterion="gini"), 3, "none",
                                                     classes=c, sort=True))


def add_dask():
    def run(feed, target, params, weights, array=False):
        import dask
        import dask.array as da
        import dask.dataframe as dd
        X, y, w, X_new, y_new, w_new = dataset(6, 1800, target,
                                               "array64" if array else "mixed", weights)
        with dask.config.set(scheduler="synchronous"):
            if array:
                Xd = da.from_array(X, chunks=(600, X.shape[1]))
                yd = da.from_array(y, chunks=600)
                wd = None if w is None else da.from_array(w, chunks=600)
            else:
                Xd = dd.from_pandas(X, npartitions=3, sort=False)
                yd = dd.from_pandas(pd.Series(y), npartitions=3, sort=False)
                wd = None if w is None else dd.from_pandas(pd.Series(w), npartitions=3,
                                                           sort=False)
            est = SupervisedBinner(**TREE, **params)
            if feed.call("fit", est.fit, Xd, yd, wd) is None:
                return
            feed.add("lazy", feed.call("lazy", lambda: np.asarray(est.transform(Xd).compute())))
        # The statistics are gathered where the partitions live; from here on it is in memory.
        binner_outputs(feed, est, X, y, w, X_new, y_new, w_new)

    cases = [("binary", dict(criterion="gini"), "none", False),
             ("binary_text", dict(criterion="entropy"), "whole", False),
             ("multiclass", dict(criterion="gini"), "real", False),
             ("continuous", dict(criterion="squared_error"), "none", False),
             ("continuous", dict(criterion="absolute_error"), "real", False),
             ("binary", dict(criterion="gini"), "whole", True),
             ("continuous", dict(criterion="squared_error"), "real", True)]
    for k, (target, params, weights, array) in enumerate(cases):
        name = "%d/%s/%s/%s" % (k, target, weights, "array" if array else "frame")
        config("dask", name, lambda feed, t=target, p=params, w=weights, a=array:
               run(feed, t, p, w, a))


def add_threads():
    for crit, target in (("gini", "binary"), ("entropy", "multiclass"),
                         ("squared_error", "continuous"), ("absolute_error", "multi_real")):
        for columns in ("mixed", "array32"):
            binner_config("n_jobs=2", "%s/%s/%s" % (crit, target, columns),
                          dict(criterion=crit, n_jobs=2), 8, 2000, target, columns, "whole",
                          fit_transform=False)


def add_processes():
    # Process workers: a numeric array is shared with them through a memory-mapped copy, other
    # tables are sent column by column.
    def run(feed, crit, target, columns):
        from joblib import parallel_config
        with parallel_config(backend="loky"):
            run_binner(feed, dict(criterion=crit, n_jobs=2), *dataset(8, 2000, target, columns,
                                                                     "real"),
                       fit_transform=False)
    for crit, target, columns in (("gini", "binary", "array32"),
                                  ("squared_error", "continuous", "mixed")):
        config("n_jobs=2 processes", "%s/%s/%s" % (crit, target, columns),
               lambda feed, c=crit, t=target, k=columns: run(feed, c, t, k))


def add_large():
    # Enough rows for the native fast scans and the chunked routing of large outputs.
    for crit, target, columns in (("gini", "binary", "mixed"),
                                  ("squared_error", "continuous", "array32"),
                                  ("entropy", "multiclass", "array64"),
                                  ("absolute_error", "continuous", "numeric")):
        binner_config("large", "%s/%s/%s" % (crit, target, columns), dict(criterion=crit), 12,
                      60000, target, columns, "whole", fit_transform=False)


def add_scorecards():
    from sklearn.linear_model import LogisticRegression

    def run(feed, params, binner, target, weights, columns="mixed", estimator=None):
        X, y, w, X_new, y_new, w_new = dataset(9, 2000, target, columns, weights)
        sc = Scorecard(binner=binner, estimator=estimator, **params)
        if feed.call("fit", sc.fit, X, y, w) is None:
            return
        fitted_attributes(feed, sc)
        for label, f in (("points", sc.points), ("decision", sc.decision_function),
                         ("proba", sc.predict_proba), ("predict", sc.predict),
                         ("reasons", sc.reasons), ("score_psi", sc.score_stability)):
            feed.add(label, f(X))
            feed.add(label + "/fresh", f(X_new))
        feed.add("reasons/5", sc.reasons(X_new, n=5))
        feed.add("points_table", feed.call("points_table", sc.points_table))
        feed.add("metrics", sc.metrics(X_new, y_new))
        feed.add("metrics/weighted", sc.metrics(X_new, y_new, w_new))
        feed.add("sql", sc.to_sql())
        names = sc.binner_.fitted_binning_.names
        feed.add("sql/named", sc.to_sql({names[0]: ("t", names[0]), names[-1]: "town"}))
        text = json.dumps(sc.to_dict())
        feed.add("to_dict", json.dumps(_without_later(json.loads(text)), sort_keys=True))
        rebuilt = Scorecard.from_dict(json.loads(text))
        feed.add("rebuilt/points", rebuilt.points(X_new))
        feed.add("rebuilt/proba", rebuilt.predict_proba(X_new))

    def B(**params):
        return SupervisedBinner(**TREE, **params)

    cases = [
        # The scorecard's default binner, as it was before its default became monotone.
        ("default", {}, B(encode="woe", cv=5, random_state=0), "binary", "none"),
        ("explicit", {}, B(encode="woe", cv=3, random_state=0, criterion="entropy"), "binary",
         "real"),
        ("rounded", dict(rounding=True, pdo=40, base_score=500, base_odds=20),
         B(cv=4, random_state=2, max_bins=6, special_values={"sentinel": [-999]}),
         "binary_text", "whole"),
        ("keep all", dict(min_iv=None, max_correlation=None), B(max_bins=5), "binary", "none"),
        ("no column", dict(min_iv=50.0), B(cv=None), "binary", "none"),
        ("tight corr", dict(max_correlation=0.05), B(monotonic_trend="auto", cv=3,
                                                     random_state=0), "binary", "real"),
        ("pos_label", {}, B(pos_label="good", cv=3, random_state=1), "binary_text", "none"),
        ("estimator", dict(min_iv=0.0), B(cv=None, max_pvalue=0.05), "binary", "whole"),
        ("numbers", {}, B(cv=3, random_state=0), "binary", "none", "array32"),
        ("multiclass", {}, B(), "multiclass", "none"),  # refused: two classes only
    ]
    for case in cases:
        name, params, binner, target, weights = case[:5]
        columns = case[5] if len(case) > 5 else "mixed"
        est = LogisticRegression(C=0.3) if name == "estimator" else None
        config("scorecard", name, lambda feed, p=params, b=binner, t=target, w=weights,
               c=columns, e=est: run(feed, p, b, t, w, c, e))


def build():
    add_criteria()
    add_inputs()
    add_guards()
    add_targets()
    add_trends()
    add_specials()
    add_user_splits()
    add_cv()
    add_partial_fit()
    add_dask()
    add_threads()
    add_processes()
    add_large()
    add_scorecards()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list", action="store_true", help="print every configuration's hash")
    parser.add_argument("--only", nargs="*", default=None,
                        help="run only the groups whose name holds one of these words")
    args = parser.parse_args()
    build()
    started = time.perf_counter()
    groups = {}
    for group, name, run in CONFIGS:
        if args.only is not None and not any(word in group for word in args.only):
            continue
        feed = Feed()
        run(feed)
        digest = feed.h.hexdigest()
        groups.setdefault(group, []).append((name, digest))
        if args.list:
            refused = sorted(set(feed.refused))
            print("  %-34s %-44s %s%s" % (group, name[:44], digest,
                                        "  (raised in " + ", ".join(refused) + ")"
                                        if refused else ""))
            sys.stdout.flush()
    total = hashlib.sha256()
    count = 0
    for group, rows in groups.items():
        h = hashlib.sha256()
        for name, digest in rows:
            h.update(_bytes(name) + digest.encode())
        count += len(rows)
        total.update(_bytes(group) + h.hexdigest().encode())
        print("%-44s %4d %s" % (group, len(rows), h.hexdigest()))
    print("%-44s %4d %s" % ("total", count, total.hexdigest()))
    sys.stdout.flush()
    print("binforge_learn from %s; %.1f s" % (bl.__file__, time.perf_counter() - started),
          file=sys.stderr)


if __name__ == "__main__":
    main()
