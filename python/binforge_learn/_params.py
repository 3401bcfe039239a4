"""The binner's parameter checks, in one place: each parameter's rule and message, the checks
that depend on the target, the growth limits of a fit, and the per-column options.

``RULES`` and :func:`check_value` check a parameter on its own, before any data is read, with
the messages ``fit`` gives; a command line can build its argument types from them."""
from __future__ import annotations

import dataclasses
import math
import numbers
from typing import Any, Callable, NamedTuple

import numpy as np

from . import _columns as cols
from ._binning import MISSING
from ._bin_count import PREBIN_SHARE
from ._choices import (CATEGORICAL_METHODS, CLASSIFICATION_CRITERIA, CRITERIA, ENCODINGS,
                       HANDLE_UNKNOWN, METHODS, REGRESSION_CRITERIA, SPECIAL_BINS, TARGET_TYPES,
                       TRENDS)
from ._pipeline import ColumnOptions, GrowthLimits
from ._target import EncodedTarget, EventClassWarning, text_labels


# A SupervisedBinner. The modules it delegates to take it untyped: naming its class would make
# them import the module that imports them.
Binner = Any


def short(value: Any, limit: int = 40) -> str:
    # Error messages quote user values; a long one is cut so the message stays readable.
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "..."


def is_number(v: Any) -> bool:
    return isinstance(v, (numbers.Real, np.number)) and not isinstance(v, (bool, np.bool_))


def _is_int(v: Any) -> bool:
    return isinstance(v, numbers.Integral) and not isinstance(v, (bool, np.bool_))


def _int_from(low: int, none: bool) -> Callable[[Any], bool]:
    return lambda v: none and v is None or _is_int(v) and v >= low


def _size(m: Any) -> bool:
    return _is_int(m) and m >= 1 or isinstance(m, numbers.Real) and not _is_int(m) \
        and not isinstance(m, (bool, np.bool_)) and 0 < float(m) < 1


def _pvalue(p: Any) -> bool:
    return p is None or isinstance(p, numbers.Real) and not isinstance(p, (bool, np.bool_)) \
        and 0 < float(p) <= 1


def _gain(g: Any) -> bool:
    return isinstance(g, numbers.Real) and not isinstance(g, (bool, np.bool_)) \
        and math.isfinite(g) and g >= 0


def _rate_diff(d: Any) -> bool:
    return is_number(d) and 0 <= float(d) < 1


def _cv(cv: Any) -> bool:
    return cv is None or _is_int(cv) and cv >= 2 \
        or (hasattr(cv, "split") or hasattr(cv, "__iter__")) and not isinstance(cv, str)


def _one_of(choices: tuple[Any, ...]) -> Callable[[Any], bool]:
    return lambda v: v in choices


def _listed(choices: tuple[str, ...]) -> str:
    return ", ".join(map(repr, choices))


class Rule(NamedTuple):
    """What a parameter allows: a test of a value, the advice its message ends with, and the
    allowed values when they are a list (``None`` among them where it is allowed)."""

    allows: Callable[[Any], bool]
    advice: str
    choices: tuple[Any, ...] | None = None


_SIZE = "give a row count (int >= 1) or a fraction in (0, 1)"
_PVALUE = "give a p-value in (0, 1], or None to merge no bins"

# The rules of the parameters that can be checked on their own, in the order fit checks them.
# The target decides the rest: which criteria, encodings, trends and methods a y allows.
RULES: dict[str, Rule] = {
    "encode": Rule(_one_of(ENCODINGS), "choose one of " + _listed(ENCODINGS), ENCODINGS),
    "handle_unknown": Rule(_one_of(HANDLE_UNKNOWN), "choose 'bin' or 'error'", HANDLE_UNKNOWN),
    "max_bins": Rule(_int_from(1, none=True), "give an int >= 1 or None"),
    "max_depth": Rule(_int_from(1, none=True), "give an int >= 1 or None"),
    "min_bin_size": Rule(_size, _SIZE),
    "min_category_size": Rule(_size, _SIZE),
    "max_pvalue": Rule(_pvalue, _PVALUE),
    "max_column_pvalue": Rule(_pvalue, _PVALUE),
    "min_bin_events": Rule(_int_from(1, none=True), "give an int >= 1, or None for no minimum"),
    "min_gain": Rule(_gain, "give a finite float >= 0"),
    "criterion": Rule(_one_of(CRITERIA), "choose one of " + _listed(CRITERIA), CRITERIA),
    "target_type": Rule(_one_of(TARGET_TYPES), "choose one of " + _listed(TARGET_TYPES),
                        TARGET_TYPES),
    "monotonic_trend": Rule(_one_of((None, *TRENDS)), "choose None or one of " + _listed(TRENDS),
                            (None, *TRENDS)),
    "special_bins": Rule(_one_of(SPECIAL_BINS), "choose 'separate' or 'pooled'", SPECIAL_BINS),
    "categorical_method": Rule(_one_of(CATEGORICAL_METHODS),
                               "choose one of " + _listed(CATEGORICAL_METHODS),
                               CATEGORICAL_METHODS),
    "method": Rule(_one_of(METHODS), "choose one of " + _listed(METHODS), METHODS),
    "min_event_rate_diff": Rule(_rate_diff, "give a float in [0, 1)"),
    "max_distinct": Rule(_int_from(2, none=True),
                         "give an int >= 2, or None to keep every distinct value"),
    "cv": Rule(_cv, "give None, an int >= 2, a cross-validation splitter or an iterable of "
                    "(train, test) index arrays"),
}


def not_allowed(name: str, value: Any, advice: str) -> ValueError:
    return ValueError(f"{name}={short(value, 60)} is not allowed; {advice}")


def check_value(name: str, value: Any) -> None:
    """Raises the ValueError that ``fit`` gives for ``value`` of parameter ``name``, if it
    breaks the parameter's rule in ``RULES``."""
    rule = RULES[name]
    if not rule.allows(value):
        raise not_allowed(name, value, rule.advice)


# Checked by check_params in this order; criterion, monotonic_trend and categorical_method
# are checked against the target there, and target_type when y is read.
_ALONE = ("handle_unknown", "max_bins", "max_depth", "min_bin_size", "min_category_size",
          "max_pvalue", "max_column_pvalue", "min_bin_events", "min_gain", "method",
          "min_event_rate_diff")
_LATER = ("special_bins", "categorical_method", "max_distinct", "cv")


def categorical_method(method: str, criterion: str, target: EncodedTarget) -> str:
    """``categorical_method`` resolved: "auto" orders the categories where the order by event
    rate or mean holds the best two-way split (a binary target with gini or entropy, one real
    output with squared error), and chains one-against-rest splits otherwise."""
    if method != "auto":
        return method
    orderable = target.kind == "binary" and target.n_outputs == 1 \
        or target.kind == "continuous" and target.n_outputs == 1 and criterion == "squared_error"
    return "ordered" if orderable else "one_vs_rest"


def check_encode(encode: Any, kind: str, n_outputs: int) -> None:
    """Refuses an ``encode`` that is unknown or that a target of ``kind`` cannot give."""
    check_value("encode", encode)
    if encode == "woe" and kind != "binary":
        raise ValueError(f"encode='woe' needs a binary target, but y is {kind}; "
                         "use encode='target' or 'ordinal'")
    if encode == "woe" and n_outputs != 1:
        raise ValueError(f"encode='woe' needs a single target output, but y has "
                         f"{n_outputs}; use encode='target'")


def check_params(est: Binner, target: EncodedTarget) -> str:
    """Checks every parameter of ``est`` against a target of this kind; returns the criterion
    ("auto" resolved)."""
    check_value("encode", est.encode)
    for name in _ALONE:
        check_value(name, getattr(est, name))
    crit = est.criterion
    if crit == "auto":
        crit = "gini" if target.is_classification else "squared_error"
    allowed = CLASSIFICATION_CRITERIA if target.is_classification else REGRESSION_CRITERIA
    if crit not in allowed:
        kind = "class labels" if target.is_classification else "real values"
        raise not_allowed("criterion", est.criterion, f"for y of {kind} ({target.kind}) choose "
                          "'auto' or one of " + _listed(allowed))
    check_encode(est.encode, target.kind, target.n_outputs)
    if est.monotonic_trend is not None:
        check_value("monotonic_trend", est.monotonic_trend)
        if target.kind == "multiclass" or target.n_outputs != 1:
            raise ValueError(f"monotonic_trend={est.monotonic_trend!r} needs a binary or "
                             f"real-valued target with one output, but y is {target.kind} "
                             f"with {target.n_outputs} output(s)")
    for name in _LATER:
        check_value(name, getattr(est, name))
        if name == "categorical_method" and est.categorical_method == "ordered" \
                and categorical_method("auto", crit, target) != "ordered":
            raise ValueError(f"categorical_method='ordered' needs a binary target with one "
                             f"output, or one real output with criterion 'squared_error'; y is "
                             f"{target.kind} with {target.n_outputs} output(s) and the "
                             f"criterion is {crit!r}; use 'one_vs_rest' or 'auto'")
    return crit


def with_event(est: Binner, target: EncodedTarget, first_chunk: bool = False
               ) -> EncodedTarget:
    """Refuses a class target with a single class, and applies ``pos_label``; warns when
    the event of text labels is taken by default. ``first_chunk``: the target is that of a
    first ``partial_fit`` call, which ``classes`` completes."""
    for o, labels in enumerate(target.classes or []):
        if len(labels) < 2:
            where = "" if target.n_outputs == 1 else f" in output {o}"
            hint = ("; a first partial_fit chunk may hold one class: pass every class with "
                    "classes= (for example classes=[0, 1])") if first_chunk else ""
            raise ValueError(f"y has one class, {short(labels[0].item())}{where}; bins are "
                             f"grown to separate classes, so y needs at least two{hint}")
    if est.pos_label is None:
        if target.kind == "binary" and target.n_outputs == 1 and target.classes \
                and text_labels(target.classes[0]):
            labels = target.classes[0].tolist()
            cols.issue_warning(
                f"y holds the text labels {labels!r} and pos_label is not set, so the event "
                f"class is {short(labels[target.event])} (the second in sort order); WoE, "
                "event rates and a scorecard's points follow it: choose the event with "
                f"pos_label= (for example pos_label={short(labels[0])})", EventClassWarning)
        return target
    if target.kind != "binary" or target.n_outputs != 1:
        raise ValueError(f"pos_label={short(est.pos_label)} needs a binary target with one "
                         f"output, but y is {target.kind} with {target.n_outputs} output(s)")
    assert target.classes is not None
    labels = target.classes[0].tolist()
    found = [k for k, c in enumerate(labels) if bool(c == est.pos_label)]
    if not found:
        raise ValueError(f"pos_label={short(est.pos_label)} is not a class of y; the "
                         f"classes are {labels!r}")
    return dataclasses.replace(target, event=found[0])


def rows_of(size: int | float, n_rows: int) -> int:
    """A size given as a row count (int) or a fraction of ``n_rows`` (float), as rows."""
    return int(size) if isinstance(size, numbers.Integral) else max(1, math.ceil(size * n_rows))


def limits(est: Binner, crit: str, n_rows: int, target: EncodedTarget
           ) -> GrowthLimits:
    """The growth limits of a fit of ``n_rows`` training rows (of positive weight)."""
    binary = target.kind == "binary" and target.n_outputs == 1
    return GrowthLimits(crit, rows_of(est.min_bin_size, n_rows), float(est.min_gain),
                        est.max_depth or 0, est.max_bins or 0,
                        categorical_method(est.categorical_method, crit, target),
                        rows_of(est.min_category_size, n_rows),
                        None if est.max_pvalue is None else float(est.max_pvalue),
                        None if est.min_bin_events is None or target.kind != "binary"
                        else int(est.min_bin_events),
                        None if est.max_column_pvalue is None
                        else float(est.max_column_pvalue),
                        resolved_method(est, crit, target),
                        max(1, math.ceil(PREBIN_SHARE * n_rows)),
                        float(est.min_event_rate_diff) if binary else 0.0)


def resolved_method(est: Binner, crit: str, target: EncodedTarget) -> str:
    """``method`` as the fit applies it: the optimizer serves one binary output and one real
    output under squared error; other targets (multiclass, several outputs, absolute error,
    whose cost the per-bin sums cannot give) keep the tree."""
    if est.method != "optimal":
        return "tree"
    served = target.kind == "binary" and target.n_outputs == 1 or \
        target.kind == "continuous" and target.n_outputs == 1 and crit == "squared_error"
    return "optimal" if served else "tree"


def column_of(key: Any, names: list[str], parameter: str) -> int:
    """The position of the column that a key of ``parameter`` (a dict by column) names: a
    column name, or a position (negative counts from the end)."""
    if isinstance(key, str) and key in names:
        return names.index(key)
    if isinstance(key, numbers.Integral) and not isinstance(key, bool) \
            and -len(names) <= int(key) < len(names):
        return int(key) % len(names)
    raise ValueError(f"{parameter} names column {short(key)}, which is not a column of X; "
                     f"columns are {names[:20]!r}")


def column_options(est: Binner, mask: list[bool]) -> list[ColumnOptions]:
    """Per column: its special-value groups and the trend to impose (numeric columns only)."""
    names = est._names()
    per_column: dict[int, list[Any]] = {}
    sv = est.special_values
    if isinstance(sv, dict):
        for key, values in sv.items():
            j = column_of(key, names, "special_values")
            per_column[j] = list(np.asarray(values, dtype=object).reshape(-1))
    elif sv is not None:
        if isinstance(sv, str):
            raise ValueError(f"special_values={short(sv)} is not allowed; give a list of "
                             "values, or a dict from column to values")
        values = list(np.asarray(sv, dtype=object).reshape(-1))
        # One list for every column: a numeric column takes only its numbers from it.
        per_column = {j: values if mask[j] else [v for v in values if is_number(v)]
                      for j in range(len(names))}
    user = user_bins(est.user_splits, mask, names)
    out = []
    for j, categorical in enumerate(mask):
        values = [special_value(v, names[j], categorical) for v in per_column.get(j, [])]
        if categorical:
            values = list(dict.fromkeys(values))
        else:
            values = list(dict.fromkeys(float(np.float32(v)) for v in values))
            # Values that only differ beyond float32 precision are one special value.
        if not values:
            groups: tuple[tuple[Any, ...], ...] = ()
        elif est.special_bins == "pooled":
            groups = (tuple(values),)
        else:
            groups = tuple((v,) for v in values)
        bins = user.get(j)
        if categorical and bins is not None:
            clash = [v for g in groups for v in g if any(v in ug for ug in bins)]
            if clash:
                raise ValueError(f"user_splits for column {names[j]!r} lists {short(clash[0])}, "
                                 "which special_values keeps in a bin of its own")
        trend = None if categorical or bins is not None else est.monotonic_trend
        out.append(ColumnOptions(groups, trend, bins))
    return out


def user_bins(splits: Any, mask: list[bool], names: list[str]) -> dict[int, tuple[Any, ...]]:
    """``user_splits`` checked and keyed by column position: numeric edges rounded to
    float32 (as float64), or categorical groups of normalised categories."""
    if splits is None:
        return {}
    if not isinstance(splits, dict):
        raise ValueError(f"user_splits={short(splits)} is not allowed; give a dict from "
                         "column name or position to edges or groups, or None")
    out: dict[int, tuple[Any, ...]] = {}
    for key, bins in splits.items():
        j = column_of(key, names, "user_splits")
        name = names[j]
        if mask[j]:
            if isinstance(bins, (str, bytes)) or not all(
                    isinstance(g, (list, tuple)) and len(g) > 0 for g in bins):
                raise ValueError(f"user_splits for categorical column {name!r} must be a list "
                                 "of non-empty lists of categories")
            groups = tuple(tuple(MISSING if v is MISSING or v is None
                                 or isinstance(v, float) and v != v
                                 else cols._normalise(v, name) for v in g) for g in bins)
            flat = [v for g in groups for v in g]
            if len(set(flat)) != len(flat):
                dup = next(v for v in flat if flat.count(v) > 1)
                raise ValueError(f"user_splits for column {name!r} lists {short(dup)} in "
                                 "more than one group")
            out[j] = groups
            continue
        try:
            edges = np.asarray(bins, dtype=np.float64).reshape(-1)
        except (TypeError, ValueError):
            raise ValueError(f"user_splits for numeric column {name!r} must be a list of "
                             f"numbers, got {short(bins)}") from None
        with np.errstate(over="ignore"):
            rounded = edges.astype(np.float32).astype(np.float64)
        if not (np.all(np.isfinite(rounded)) and np.all(np.diff(rounded) > 0)):
            raise ValueError(f"user_splits for numeric column {name!r} must be finite edges "
                             "that increase strictly once rounded to float32, got "
                             f"{short(edges.tolist())}")
        out[j] = tuple(rounded.tolist())
    return out


def special_value(v: Any, name: str, categorical: bool) -> Any:
    """A special value of column ``name``, checked: a normalised category, or a finite
    number."""
    if isinstance(v, np.generic):
        v = v.item()
    if categorical:
        if v is None or isinstance(v, float) and v != v:
            raise ValueError(f"special_values for column {name!r} holds a missing value; "
                             "missing values always have a bin of their own")
        return cols._normalise(v, name)
    with np.errstate(over="ignore"):
        finite32 = isinstance(v, numbers.Real) and math.isfinite(float(np.float32(v)))
    if isinstance(v, bool) or not finite32:
        raise ValueError(f"special_values for numeric column {name!r} holds {short(v)}; "
                         "special values of a numeric column must be finite numbers (NaN "
                         "and infinite values go to the missing bin)")
    return v
