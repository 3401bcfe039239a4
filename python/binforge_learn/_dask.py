"""Fits from statistics: ``partial_fit`` over chunks of rows, and ``fit`` on a Dask collection,
whose partitions' statistics are computed where they live and merged; the bins are grown from
every column's merged statistics."""
from __future__ import annotations

import dataclasses
import warnings
from typing import Any

import numpy as np

from . import _columns as cols
from . import _params
from ._params import Binner
from ._aggregate import FULL_BITS, ColumnStatistics, DistinctValuesWarning
from ._choices import REGRESSION_CRITERIA
from ._parallel import no_target, record_of
from ._pipeline import TrainTarget
from ._source_stats import fit_categorical_statistics, fit_numeric_statistics
from ._stream import (StreamPlan, check_weights, chunk_statistics, fixed_classes, merge_columns,
                      rowless, target_under)
from ._target import EncodedTarget, TargetTypeWarning, encode_target


def numbers_are_values(est: Binner) -> bool:
    """Whether "auto" reads numeric y as real values: under a regression criterion, so
    that whole-number quantities (counts, scores) are not read as classes."""
    return est.target_type == "auto" and est.criterion in REGRESSION_CRITERIA


def _no_cv(est: Binner) -> None:
    if est.cv is not None:
        raise ValueError(f"cv={_params.short(est.cv)} cross-fits on the rows, which a fit from "
                         "statistics (partial_fit, Dask) does not keep; set cv=None")


def partial_fit(est: Binner, X: Any, y: Any, sample_weight: Any, classes: Any) -> None:
    """``partial_fit``: a chunk's statistics merged into those so far, and the bins regrown.
    A failed call changes nothing."""
    if getattr(est, "_stream", None) is not None:
        _partial_fit(est, X, y, sample_weight, classes)
        return
    # Checking the first chunk sets the column names before anything else can fail: a failed
    # first call puts them back, so the estimator stays unfitted (and pickles as before).
    state = dict(vars(est))
    try:
        _partial_fit(est, X, y, sample_weight, classes)
    except BaseException:
        vars(est).clear()
        vars(est).update(state)
        raise


def _partial_fit(est: Binner, X: Any, y: Any, sample_weight: Any, classes: Any) -> None:
    stream = getattr(est, "_stream", None)
    no_target(y)
    parts = None
    if cols.is_dask_collection(X):
        from ._stream import dask_partitions, first_rows, named_columns
        X, y, sample_weight = named_columns(X, y, sample_weight)
        if stream is None and classes is None:
            # A first call is a Dask fit, which keeps its statistics for the next call.
            fit_dask(est, X, y, sample_weight)
            return
        # The plan is checked on the first rows; the statistics come from the workers.
        parts = dask_partitions(X, y, sample_weight)
        X, y = first_rows(parts[0][0]), first_rows(parts[1][0])
    if stream is None:
        X, plan, crit = _first_plan(est, X, y, classes)
        stats = None
    else:
        plan, stats = stream
        if classes is not None:
            given = fixed_classes(classes, plan.target.n_outputs)
            if plan.target.classes is None or any(
                    a.size != b.size or not np.array_equal(a, b)
                    for a, b in zip(given, plan.target.classes)):
                raise ValueError(f"classes={_params.short(classes)} differs from the classes "
                                 "fixed by the first call")
        X = est._validate_X(X, reset=False)
        # The first call warned of text among numbers; its kinds bind every chunk.
        mask = cols.resolve_categorical(X, est.categorical_features,
                                        getattr(est, "feature_names_in_", None), warn=False)
        changed = [n for n, a, b in zip(plan.names, mask, plan.categorical) if a != b]
        if changed:
            was = "categorical" if plan.categorical[plan.names.index(changed[0])] \
                else "numeric"
            raise ValueError(f"X column {changed[0]!r} was {was} in the first call and is "
                             "not now; every chunk needs the same kinds of column")
        crit = _params.check_params(est, plan.target)
    if parts is not None:
        from ._stream import merge_many, partition_statistics, reduce_partitions
        merged = merge_columns(stats, reduce_partitions(
            partition_statistics, merge_many, plan, parts, est.verbose,
            type(est).__name__), plan.max_distinct, plan.names)
        assert merged is not None
    else:
        n = X.shape[0]
        t = plan.target
        target = target_under(y, t.kind, t.classes, t.n_outputs)
        if target.codes.shape[0] != n:
            raise ValueError(f"y has {target.codes.shape[0]} rows but X has {n}; they must "
                             "match")
        # Each column merges as it is made, so one column's chunk statistics are held.
        merged = chunk_statistics(plan, X, target, check_weights(sample_weight, n), stats)
    fit_statistics(est, plan, merged, crit)
    est._stream = (plan, merged)
    if est.verbose:
        import sys
        print(f"{type(est).__name__}: {int(merged[0].rows.sum()) if merged else 0:,} rows "
              "gathered", file=sys.stderr, flush=True)


def _first_plan(est: Binner, X: Any, y: Any, classes: Any
                ) -> tuple[Any, StreamPlan, str]:
    """The first chunk checked, the plan it fixes and the criterion; sets the column
    names."""
    _no_cv(est)
    X = est._validate_X(X, reset=True)
    with warnings.catch_warnings():
        if classes is not None:
            # The chunk holds some of the labels; the warning counts them all, below.
            warnings.simplefilter("ignore", TargetTypeWarning)
        target = encode_target(y, est.target_type, numbers_are_values(est))
    if classes is not None:
        if not target.is_classification:
            raise ValueError("classes is for class labels, but y holds real values")
        fixed = fixed_classes(classes, target.n_outputs)
        kind = "binary" if max(c.size for c in fixed) <= 2 else "multiclass"
        if est.target_type not in ("auto", kind):
            raise ValueError(f"target_type={est.target_type!r}, but classes holds "
                             f"{max(c.size for c in fixed)} labels")
        target = target_under(y, kind, fixed, target.n_outputs)
        target = dataclasses.replace(target, kind=kind)
        stand_in_target(est, list(fixed), target.was_1d)  # for its warning alone
    crit = _params.check_params(est, target)
    target = _params.with_event(est, target, first_chunk=classes is None)
    mask = cols.resolve_categorical(X, est.categorical_features,
                                    getattr(est, "feature_names_in_", None))
    return X, StreamPlan(tuple(est._names()), tuple(mask), rowless(target),
                         est.max_distinct, keeps_pairs(est, crit, target)), crit


def keeps_pairs(est: Binner, crit: str, target: EncodedTarget) -> bool:
    """Whether a fit from statistics keeps (key, y) pairs: absolute error's medians need
    them, and so do the category chains of several class outputs (their joint classes)."""
    return crit == "absolute_error" or target.is_classification and target.n_outputs > 1 \
        and _params.categorical_method(est.categorical_method, crit, target) != "ordered"


def fit_statistics(est: Binner, plan: StreamPlan, stats: list[ColumnStatistics],
                   crit: str) -> None:
    """The record of bins grown from every column's statistics."""
    n_rows = int(stats[0].rows.sum()) if stats else 0
    if n_rows == 0:
        raise ValueError("sample_weight is zero for every row so far; at least one row "
                         "needs a positive weight")
    target = plan.target
    limits = _params.limits(est, crit, n_rows, target)
    st = TrainTarget(n_classes=plan.n_classes, event=target.event)
    options = _params.column_options(est, list(plan.categorical))
    fitted = [fit_categorical_statistics(c, st, limits, o) if c.categorical else
              fit_numeric_statistics(c, st, limits, o) for c, o in zip(stats, options)]
    coarse = [(name, c) for name, c in zip(plan.names, stats)
              if c.mantissa_bits < FULL_BITS]
    if coarse:
        parts = []
        for name, c in coarse[:10]:
            finite = np.isfinite(c.keys)
            share = c.largest_bucket_share()
            parts.append(f"{name!r} ({int(finite.sum()):,} buckets of relative width "
                         f"2**-{c.mantissa_bits}, the largest of several values holding "
                         f"{share:.2%} of the rows)")
        cols.issue_warning(
            f"{len(coarse)} column(s) hold more than max_distinct={plan.max_distinct:,} "
            "distinct values, so their split points fall between buckets of values and a "
            "bin edge may be off by the rows of one bucket: " + "; ".join(parts)
            + (" ..." if len(coarse) > 10 else ""), DistinctValuesWarning)
    est.fitted_binning_ = record_of(est, fitted, target, limits)


def fit_dask(est: Binner, X: Any, y: Any, sample_weight: Any) -> None:
    """Fit on a Dask collection: every partition's statistics are computed where it lives
    and merged by a tree of tasks; only the statistics reach this process."""
    from ._stream import (dask_partitions, first_rows, merge_labelled, merge_many,
                          partition_labelled_statistics, partition_statistics,
                          reduce_partitions)
    no_target(y)
    _no_cv(est)
    parts = dask_partitions(X, y, sample_weight)
    # Names and column kinds from the first rows (object columns are told apart by value).
    head = est._validate_X(first_rows(parts[0][0]), reset=True)
    mask = cols.resolve_categorical(head, est.categorical_features,
                                    getattr(est, "feature_names_in_", None))
    was_1d = len(getattr(y, "shape", (0,))) == 1
    n_out = 1 if was_1d else int(y.shape[1])
    dtypes = [y.dtype] if hasattr(y, "dtype") else list(y.dtypes)
    # NumPy and pandas dtypes both tell their kind; text and categories are "O".
    numbers = numbers_are_values(est) and all(getattr(d, "kind", "O") in "iuf" for d in dtypes)
    if est.target_type in ("binary", "multiclass") or est.target_type == "auto" \
            and not numbers and all(getattr(d, "kind", "O") not in "fc" for d in dtypes):
        # Class labels for sure: one pass, each partition counting classes among its own
        # labels, relabelled to their union as they merge.
        draft = StreamPlan(tuple(est._names()), tuple(mask), rowless(
            EncodedTarget("multiclass", np.zeros((0, n_out)), None, None, was_1d)),
            est.max_distinct, n_out > 1 and est.categorical_method != "ordered")
        labels, stats = reduce_partitions(partition_labelled_statistics, merge_labelled,
                                          draft, parts, est.verbose, type(est).__name__)
        target = stand_in_target(est, labels, was_1d)
        crit = _params.check_params(est, target)
        target = rowless(_params.with_event(est, target))
        plan = StreamPlan(tuple(est._names()), tuple(mask), target, est.max_distinct,
                          draft.pairs)
    else:
        plan, crit = _dask_plan(est, parts[1], mask, was_1d, n_out)
        stats = reduce_partitions(partition_statistics, merge_many, plan, parts,
                                  est.verbose, type(est).__name__)
    fit_statistics(est, plan, stats, crit)
    est._stream = (plan, stats)


def stand_in_target(est: Binner, labels: list[np.ndarray], was_1d: bool
                    ) -> EncodedTarget:
    """The target that a y holding just these distinct labels per output encodes to: its
    kind and classes, with the checks and warnings of a fit over the rows."""
    size = max(len(lab) for lab in labels)
    stand_in = np.array([np.resize(lab, size) for lab in labels], dtype=object).T
    return encode_target(stand_in[:, 0] if was_1d else stand_in, est.target_type,
                         numbers_are_values(est))


def _dask_plan(est: Binner, parts_y: list[Any], mask: list[bool], was_1d: bool,
               n_out: int) -> tuple[StreamPlan, str]:
    """The plan of a Dask fit whose y may be real values: a first pass over y alone finds
    whether its values are whole numbers (then classes) and which."""
    from dask.delayed import delayed

    from ._stream import dask_reduce, partition_labels, union_many
    labels = None
    if est.target_type != "continuous" and not numbers_are_values(est):
        labels = dask_reduce([delayed(partition_labels)(p) for p in parts_y],
                             union_many, 0, "labels")
    return plan_of_labels(est, labels, mask, was_1d, n_out)


def plan_of_labels(est: Binner, labels: list[np.ndarray] | None, mask: list[bool],
                   was_1d: bool, n_out: int) -> tuple[StreamPlan, str]:
    """The plan of a fit from statistics whose y holds these distinct labels per output, or
    real values (``labels`` None), and its criterion."""
    if labels is None:
        kind = "continuous" if est.target_type == "auto" else est.target_type
        target = encode_target(np.full((1, n_out), 0.5), kind)
        target = dataclasses.replace(target, codes=np.zeros((0, n_out), dtype=np.float32),
                                     values=np.zeros((0, n_out)), was_1d=was_1d)
    else:
        target = stand_in_target(est, labels, was_1d)
    crit = _params.check_params(est, target)
    target = rowless(_params.with_event(est, target))
    return StreamPlan(tuple(est._names()), tuple(mask), target, est.max_distinct,
                      keeps_pairs(est, crit, target)), crit
