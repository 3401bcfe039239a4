"""SupervisedBinner: a scikit-learn transformer that bins every column of a table against a target."""
from __future__ import annotations

import dataclasses
import math
import numbers
import warnings
from typing import Any, Iterable, Iterator, NamedTuple, Sequence, cast

import numpy as np
import numpy.typing as npt
from joblib import effective_n_jobs
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_is_fitted, validate_data

from . import _binning
from . import _validate as _v
from . import _columns as cols
from . import _spark
from ._binning import (MISSING, MISSING_LABEL, CategoricalBinning, EncodingPlan,
                       NumericBinning, encode_numeric)
from ._choices import (CATEGORICAL_METHODS, CLASSIFICATION_CRITERIA, ENCODINGS, HANDLE_UNKNOWN,
                       REGRESSION_CRITERIA, SPECIAL_BINS, TRENDS)
from ._pipeline import ColumnFit, ColumnOptions, GrowthLimits, TrainTarget, rows_by_code
from ._source_rows import fit_categorical, fit_numeric
from ._record import (BinningSettings, ColumnBinning, FittedBinning, TargetInfo,
                      check_record, column_encoding, legacy_parts, load_record)
from ._aggregate import FULL_BITS, ColumnStatistics, DistinctValuesWarning
from ._source_stats import fit_categorical_statistics, fit_numeric_statistics
from ._sharing import PREFER, SharedFolder, backend_kind, thread_count
from ._stream import (StreamPlan, check_weights, chunk_statistics, fixed_classes, merge_columns,
                      rowless, target_under)
from ._stats import BinStats
from ._target import EncodedTarget, TargetTypeWarning, encode_target

_FORMAT = "binforge_learn.SupervisedBinner/2"
# Written before the fitted state became one FittedBinning record; still read.
_FORMAT_1 = "binforge_learn.SupervisedBinner/1"
# Fitted attributes of that layout, as instance attributes of pickles written then.
_LAYOUT_1 = ("binnings_", "bin_stats_", "trends_", "categorical_", "criterion_", "min_bin_size_",
             "target_type_", "n_outputs_", "classes_", "bin_edges_", "category_groups_",
             "n_bins_", "strengths_", "information_values_", "_n_classes", "_encodings")


_CHUNK = 8  # columns per job: few enough to balance two workers over tens of columns
# Columns per job on threads: a job there costs nothing to send, so small jobs balance best;
# two adjacent columns still share the cache lines of a row-major table when read.
_THREAD_CHUNK = 2


Column = tuple[Any, bool, ColumnOptions]  # a column's data, whether categorical, its options
Kept = list[tuple[str, type[Warning]]]  # warnings a job kept for the caller to issue
# A numeric column not routed yet: a float32 array of 2 dimensions and the column's index in it.
Source = tuple[np.ndarray, int]


class _Prepared(NamedTuple):
    """A fit's checked inputs: the table, target, weights, criterion and per-column plan."""

    X: Any
    target: EncodedTarget
    weight: np.ndarray
    criterion: str
    categorical: list[bool]
    options: list[ColumnOptions]


def _fit_chunk(columns: list[Column] | cols.ColumnChunk, kept: Kept, target: TrainTarget,
               limits: GrowthLimits) -> tuple[list[ColumnFit], Kept]:
    """Fits a chunk of columns (reading them first if not read yet); returns the fits and the
    warnings met on the way, ``kept`` first, for the caller to issue."""
    # Module-level, so that process and Dask workers can unpickle the job by reference.
    with cols.kept_warnings() as met:
        if isinstance(columns, cols.ColumnChunk):
            columns = columns.load()
        fits = [fit_categorical(d[0], d[1], target, limits, o) if categorical else
                fit_numeric(d, target, limits, o) for d, categorical, o in columns]
    return fits, kept + met


def _on_threads(n_threads: int, jobs: Iterable[tuple[Any, Kept]], target: TrainTarget,
                limits: GrowthLimits) -> Iterator[tuple[list[ColumnFit], Kept]]:
    """The results of _fit_chunk over ``jobs``, in order, from a pool of ``n_threads`` threads
    of this process: what joblib's threading backend runs, without the pool it starts and
    stops on every call (about 10 ms, the time of fitting several columns of 10^5 rows). On
    an error, or when the caller stops reading, the jobs not started yet are dropped, and the
    running ones are waited for."""
    from concurrent.futures import ThreadPoolExecutor
    pool = ThreadPoolExecutor(max_workers=n_threads, thread_name_prefix="binforge-fit")
    try:
        futures = [pool.submit(_fit_chunk, columns, kept, target, limits)
                   for columns, kept in jobs]
        for future in futures:
            yield future.result()
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def _is_number(v: Any) -> bool:
    return isinstance(v, (numbers.Real, np.number)) and not isinstance(v, (bool, np.bool_))


def _short(value: Any, limit: int = 40) -> str:
    # Error messages quote user values; a long one is cut so the message stays readable.
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "..."


def _rows(size: int | float, n_rows: int) -> int:
    """A size given as a row count (int) or a fraction of ``n_rows`` (float), as rows."""
    return int(size) if isinstance(size, numbers.Integral) else max(1, math.ceil(size * n_rows))


def _categorical_method(method: str, criterion: str, target: EncodedTarget) -> str:
    """``categorical_method`` resolved: "auto" orders the categories where the order by event
    rate or mean holds the best two-way split (a binary target with gini or entropy, one real
    output with squared error), and chains one-against-rest splits otherwise."""
    if method != "auto":
        return method
    orderable = target.kind == "binary" and target.n_outputs == 1 \
        or target.kind == "continuous" and target.n_outputs == 1 and criterion == "squared_error"
    return "ordered" if orderable else "one_vs_rest"


def _int_or_none(v: Any) -> int | None:
    return None if v is None else int(v)


def _target_info(target: EncodedTarget) -> TargetInfo:
    classes = tuple(target.classes) if target.classes is not None else None
    return TargetInfo(target.kind, target.n_outputs, classes,
                      target.event if target.is_classification else None)


def _legacy_record(names: list[str], state: dict[str, Any], params: dict[str, Any]
                   ) -> FittedBinning:
    """The record of a binner saved in the first layout (its JSON form or pickled attributes)."""
    kind, n_outputs = state["target_type_"], int(state["n_outputs_"])
    classes = state.get("classes_")
    if classes is not None and n_outputs == 1 and not isinstance(classes, list):
        classes = [classes]
    target = TargetInfo(kind, n_outputs, None if classes is None else tuple(classes),
                        None if kind == "continuous" else 1)
    trends = state.get("trends_") or [None] * len(state["binnings_"])
    columns = tuple(ColumnBinning(n, b, s, t) for n, b, s, t in
                    zip(names, state["binnings_"], state["bin_stats_"], trends))
    settings = BinningSettings(state["criterion_"], int(state["min_bin_size_"]),
                               params.get("max_bins"), params.get("max_depth"),
                               float(params.get("min_gain", 0.0)),
                               params.get("monotonic_trend"),
                               params.get("special_bins", "separate"))
    return FittedBinning(columns, target, settings)


def _column_of(key: Any, names: list[str], parameter: str) -> int:
    """The position of the column that a key of ``parameter`` (a dict by column) names: a
    column name, or a position (negative counts from the end)."""
    if isinstance(key, str) and key in names:
        return names.index(key)
    if isinstance(key, numbers.Integral) and not isinstance(key, bool) \
            and -len(names) <= int(key) < len(names):
        return int(key) % len(names)
    raise ValueError(f"{parameter} names column {_short(key)}, which is not a column of X; "
                     f"columns are {names[:20]!r}")


def _small_codes(codes: np.ndarray, n_classes: int) -> np.ndarray:
    # The per-bin class counts gather these at random rows; one byte per row keeps the gather in
    # cache where eight would not.
    dtype = np.uint8 if n_classes <= 1 << 8 else np.uint16 if n_classes <= 1 << 16 else np.int64
    return np.ascontiguousarray(codes, dtype=dtype)


def _width(encoding: np.ndarray | None) -> int:
    assert encoding is not None  # "woe" and "target" always encode
    return int(encoding.shape[1])


def _transform_partition(part: Any, binner: "SupervisedBinner", names: list[str]) -> Any:
    # Module-level, so that Dask workers unpickle it by reference; empty partitions (which
    # Dask makes, e.g. for its metadata) have no rows to check.
    import pandas as pd
    out = binner.transform(part) if len(part) else np.zeros((0, len(names)))
    return pd.DataFrame(out, columns=names, index=part.index)


def _transform_block(block: np.ndarray, binner: "SupervisedBinner", width: int) -> np.ndarray:
    out: np.ndarray = binner.transform(block) if block.shape[0] else np.zeros((0, width))
    return out


def bin_codes(binner: "SupervisedBinner", X: Any, columns: Iterable[int] | None = None
              ) -> list[np.ndarray]:
    """Bin indices of ``columns`` (all by default) of X under a fitted binner, as ``transform``
    routes them (``handle_unknown`` applies): what models built on the bins score from."""
    check_is_fitted(binner)
    return binner._codes(binner._validate_X(X, reset=False), columns)


class SupervisedBinner(TransformerMixin, BaseEstimator):
    """Bin every column of a table by a small decision tree grown against the target.

    Numeric columns get interval bins from the native univariate discretizers, with one more
    bin, always last, for NaN and infinite values. Categorical columns (bool, category, string
    and object text; see ``categorical_features``) get groups of categories: runs of the
    categories ordered by event rate or mean, or a chain of one-against-rest splits (see
    ``categorical_method``); a missing category (None, NaN) is learned like any other, and one
    more bin, always last, receives categories not seen in training.

    Parameters
    ----------
    criterion : {"auto", "gini", "entropy", "log_loss", "squared_error", "absolute_error"}, \
            default="auto"
        Impurity of a bin. "auto" is "gini" for class labels and "squared_error" for real values.
    max_bins : int or None, default=10
        Most value bins (or category groups) per column, not counting the missing or unseen
        bin; the tree grows best split first until it has this many leaves. None: no limit.
    min_bin_size : int or float, default=0.05
        Fewest training rows per bin: an int is a count, a float in (0, 1) a fraction of the
        training rows of positive weight, rounded up. It counts rows, not weight.
    min_gain : float, default=1e-7
        Smallest impurity decrease for a split to be made. For intervals and ordered
        categories it is the decrease weighted by the node's share of the total weight; for a
        one-against-rest chain it is the node's own, unscaled decrease, so the same value
        stops a chain later, deep in small nodes, than it stops a tree.
    max_depth : int or None, default=None
        Deepest split of the tree; None: no limit.
    encode : {"ordinal", "onehot", "woe", "target"}, default="ordinal"
        What ``transform`` writes per column: "ordinal" the bin index; "onehot" one indicator
        column per bin (the missing or unseen bin included); "woe" the bin's weight of evidence
        of the second class against the first (binary targets only; see Notes); "target" the
        bin's class shares (one column for a binary output, one per class otherwise) or, for
        real values, the bin's weighted mean per output. It takes effect at ``transform``:
        ``set_params(encode=...)`` on a fitted binner changes the encoding without refitting.
    target_type : {"auto", "binary", "multiclass", "continuous"}, default="auto"
        How to read y. "auto" follows :func:`sklearn.utils.multiclass.type_of_target`: integer,
        string and bool labels are classes, non-integral floats are continuous; with a
        regression ``criterion`` ("squared_error" or "absolute_error") it reads numeric y as
        real values, whole numbers included.
    categorical_features : None, "all", array-like of bool, int or str, default=None
        Columns to bin as categories. None: bool, category, string and object columns whose
        values are not all numbers. Otherwise a boolean mask, or column positions or names.
    handle_unknown : {"bin", "error"}, default="bin"
        A category not seen in training: "bin" sends it to the column's last (unseen) bin,
        which encodes as WoE 0 or the training prior; "error" raises ValueError. Categories
        that occur only in rows of weight 0 are not learned, and so count as unseen.
    monotonic_trend : {None, "ascending", "descending", "auto", "peak", "valley"}, default=None
        Merge adjacent interval bins of numeric columns, by pool-adjacent-violators on the
        event rate (binary targets) or mean (real values), until that statistic rises
        ("ascending"), falls ("descending"), does whichever keeps the larger strength
        ("auto"), or turns once ("peak": rises then falls; "valley": falls then rises; the
        turn where the strength is largest). Merged bins are the union of their intervals.
        Categorical columns and the special and missing bins are left as they are.
    special_values : None, list or dict, default=None
        Values kept out of the trees and reported in bins of their own, such as -999 meaning
        "not applicable": a list applies to every column, a dict maps column names or
        positions to lists. Numeric columns take finite numbers (compared as float32),
        categorical columns take category labels. Missing values keep their own bin.
    special_bins : {"separate", "pooled"}, default="separate"
        One bin per special value, or one bin for all of a column's special values. A special
        bin gets its WoE with the usual smoothing: without events it is
        ``ln((a / (E + B a)) / ((n + a) / (N + B a)))``, finite and negative (see Notes);
        a special bin with no training rows encodes as WoE 0.
    user_splits : dict or None, default=None
        Bins fixed by hand, from column name or position: for a numeric column its interval
        edges (bins are ``(lower, upper]``); for a categorical column a list of groups, each a
        list of categories (None stands for missing values), with the categories seen in
        training but listed nowhere in one more group. The statistics are learned from the
        data, the bins are not: no guard or trend changes them. Numeric values are compared
        as float32, so each edge is rounded to float32 (0.1 becomes float32(0.1), and a value
        read as float32(0.1) falls at or below it). ``splits_`` gives a fitted binner's bins in
        this shape, to edit and fit again.
    categorical_method : {"auto", "ordered", "one_vs_rest"}, default="auto"
        How categorical columns are grouped. "ordered" sorts the categories by their weighted
        event rate (binary target) or mean (one real output with squared error), ties broken
        by the categories' own order (type, then value, missing last), and bins each row's
        rank in that order with the univariate tree, so groups are runs of the order,
        numbered along it; for these criteria the order holds the best two-way split. The
        guards (``max_column_pvalue``, ``max_pvalue``, ``min_bin_events``) then apply to the
        runs as to intervals; ``monotonic_trend`` does not apply. "one_vs_rest" chains
        one-category-against-the-rest splits, for any target; only categories of at least
        ``min_bin_size`` rows can be split off. "auto": "ordered" where it applies,
        "one_vs_rest" otherwise (multiclass, several outputs, absolute error).
    min_category_size : int or float, default=5
        Categories with fewer training rows pool into one "other" category before grouping,
        under either method: an int is a count, a float in (0, 1) a fraction of the training
        rows of positive weight. It counts rows, not weight. The missing category never
        pools. Pooled categories stay learned: they route to the pool's group, are listed in
        ``category_groups_`` and show as "Other (n categories)" in labels. 1 pools nothing.
    max_pvalue : float or None, default=None
        Merge adjacent value bins (intervals, or runs of ordered categories) while some pair
        does not differ at this level, the pair with the largest p-value first; the merged
        bin is then tested against its neighbours. Applied after the tree and the column test
        (``max_column_pvalue``), before ``monotonic_trend``. The test follows the target:
        Pearson's chi-square on the bins' class table (binary: 2 x 2, the two-proportion test;
        multiclass: 2 x K), Welch's t on the means for real values; several outputs: the
        smallest p-value. With sample weights the class shares, means and variances are
        weighted, but the sample sizes are the row counts, so scaling all weights changes
        nothing. The tree chose these bins to differ, so their p-values are optimistic: a
        level that merges the bins of noise (about 1e-4) also merges real gradations on few
        rows, which is why it is off by default. Special bins and the missing bin are never
        merged. None: no merging.
    min_bin_events : int or None, default=None
        Binary targets: the fewest event rows and the fewest non-event rows a value bin may
        hold. Before the p-value merge, the bin shortest of either merges with the neighbour
        whose test gives the larger p-value, until every bin has enough (or one is left).
        Rows, not weights, are counted; other targets ignore it. Special bins and the missing
        bin are never merged. None: no minimum.
    max_column_pvalue : float or None, default=0.01
        The guard against reading signal into noise. After the tree, the column is tested as
        a whole, on groups drawn without looking at the target: five equal-frequency bins of a
        numeric column's values, or a categorical column's categories (rare ones pooled). If
        the target does not depend on those groups at this level, the column keeps one value
        bin (one group). The test is Pearson's chi-square on the groups' class table for class
        targets and the one-way analysis of variance for real values (several outputs: the
        smallest p-value), with row counts as sample sizes as above. Because the groups are
        target-blind its p-value is honest, unlike a test between fitted bins: at the default
        about 99% of pure-noise columns get one bin, while columns with real signal keep the
        tree's bins unchanged (``bench/bench_learn.py --only guards``). None: no column test.
    pos_label : label or None, default=None
        The event class of a binary target, whose WoE and event rate are reported. None: the
        second of the sorted classes.
    cv : int, cross-validation splitter or None, default=None
        Cross-fitting for ``fit_transform`` with ``encode`` "woe" or "target": every row is
        encoded by bins and statistics learned without it. None: no cross-fitting.
    max_distinct : int or None, default=100_000
        Most distinct values kept per numeric column by a fit from statistics
        (:meth:`partial_fit`, ``fit`` on Dask collections); a fit over rows in memory is exact
        and ignores it. Past it, a column's values are grouped into buckets: the float32 values
        that share their sign, exponent and top m mantissa bits, for the largest m that fits
        (a relative width of at most 2**-m). Split points fall between buckets, so a bin edge
        may be off by the rows of one bucket; a :class:`DistinctValuesWarning` names the
        columns and that share. Buckets depend on the values alone, so they are the same
        however the rows are chunked or partitioned. At the default a column's statistics
        take about 5 MB for a binary target (``bench/bench_statistics.py``). With
        ``criterion="absolute_error"`` it caps a column's distinct (value, target) pairs
        instead, which cannot be bucketed without moving medians: past it the fit raises a
        ValueError naming the column. None: no cap.
    random_state : int, RandomState or None, default=None
        Shuffles the folds when ``cv`` is an int.
    n_jobs : int or None, default=None
        Columns binned in parallel (None: 1, unless inside a ``joblib.parallel_config``
        context; -1: all cores). Results do not depend on it. Columns run on threads of
        this process, which share the table and train without holding the GIL;
        ``joblib.parallel_config(backend=...)`` chooses processes ("loky") or Dask instead.
    verbose : int, default=0
        Above 0, a long fit reports its progress on standard error: the columns binned so
        far, and the time taken, as each group of columns is done.

    Attributes
    ----------
    fitted_binning_ : FittedBinning
        The record of the fit: per column its name, bins, statistics and trend; the target's
        kind, classes and event class; the settings used. Tables, plots, the report and SQL
        are drawn from it, and the attributes below are read from it.
    binnings_ : list of NumericBinning or CategoricalBinning
        The fitted bins of every column.
    bin_edges_ : list of ndarray or None
        Per numeric column ``[-inf, *thresholds, inf]``; value bin k is
        ``(edges[k], edges[k + 1]]``. None for categorical columns.
    category_groups_ : list of list or None
        Per categorical column, the categories of every group (bin), the last, unseen bin
        being empty; ``binforge_learn.MISSING`` stands for missing values. None for numeric
        columns.
    bin_stats_ : list of BinStats
        Per column the training statistics of every bin.
    n_bins_ : ndarray of int
        Bins per column, the missing or unseen bin included.
    categorical_ : ndarray of bool
        Which columns were binned as categories.
    trends_ : list of str or None
        Per column the trend imposed ("ascending", "descending", "peak", "valley"; "auto"
        resolves to one of the first two), or None.
    strengths_ : ndarray of float
        Per column the strength of its bins: IV for binary targets, mean one-vs-rest IV for
        multiclass, explained variance share for real values (see :meth:`summary`).
    information_values_ : ndarray of float
        ``strengths_`` for classification targets (absent for real values).
    target_type_ : str
        "binary", "multiclass" or "continuous".
    classes_ : ndarray, or list of ndarray for several outputs
        The class labels (classification only).
    n_outputs_ : int
    criterion_ : str
    min_bin_size_ : int
        ``min_bin_size`` as a row count.
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        Set when X has string column names.

    Notes
    -----
    Leakage: with ``encode="woe"`` or ``"target"``, ``fit_transform`` on the rows the bins were
    learned from gives each row an encoding that has seen its own target, so a model trained
    on it overrates the column. Set ``cv`` to cross-fit (each row encoded by bins grown on the
    other folds, as scikit-learn's TargetEncoder does), or fit on other rows than those you
    transform. ``fit(X, y).transform(X)`` is never cross-fitted.

    WoE is ``ln(share of events / share of non-events)`` per bin; to keep it finite, every
    non-empty bin receives an extra weight of ``WOE_SMOOTHING`` (0.5) of events and of
    non-events. Empty bins encode as 0.

    Fits from statistics (:meth:`partial_fit`, ``fit`` on a Dask collection) keep per column and
    distinct value the rows, the weight and the class weights or sums of y and y**2, never the
    rows themselves. For class targets with whole-number weights the bins and tables equal
    those of a fit over the rows, bit for bit. Other sums are added in another order and may
    differ in the last bits (and, where two splits score within those bits, choose the
    other); a real target's bin median is NaN. Absolute error keeps every distinct
    (value, target) pair as well (see ``max_distinct``): its bins and medians are exact, and
    with whole-number targets and weights equal those of the rows bit for bit. Category
    chains of several class outputs keep each category's joint classes the same way. ``cv``
    needs the rows and is refused.

    Sample weights act like repeated rows: rows of weight 0 are dropped before the trees are
    grown. ``min_bin_size`` still counts rows, so with weights it may bind differently than
    the repeated table would.
    """

    fitted_binning_: FittedBinning
    n_features_in_: int
    feature_names_in_: np.ndarray

    def __init__(self, *, criterion: str = "auto", max_bins: int | None = 10,
                 min_bin_size: int | float = 0.05, min_gain: float = 1e-7,
                 max_depth: int | None = None, encode: str = "ordinal",
                 target_type: str = "auto", categorical_features: Any = None,
                 handle_unknown: str = "bin", monotonic_trend: str | None = None,
                 special_values: Any = None, special_bins: str = "separate",
                 user_splits: dict[Any, Any] | None = None,
                 categorical_method: str = "auto", min_category_size: int | float = 5,
                 max_pvalue: float | None = None, min_bin_events: int | None = None,
                 max_column_pvalue: float | None = 0.01,
                 pos_label: Any = None, cv: Any = None, max_distinct: int | None = 100_000,
                 random_state: Any = None, n_jobs: int | None = None, verbose: int = 0) -> None:
        self.criterion = criterion
        self.max_bins = max_bins
        self.min_bin_size = min_bin_size
        self.min_gain = min_gain
        self.max_depth = max_depth
        self.encode = encode
        self.target_type = target_type
        self.categorical_features = categorical_features
        self.handle_unknown = handle_unknown
        self.monotonic_trend = monotonic_trend
        self.special_values = special_values
        self.special_bins = special_bins
        self.user_splits = user_splits
        self.categorical_method = categorical_method
        self.min_category_size = min_category_size
        self.max_pvalue = max_pvalue
        self.min_bin_events = min_bin_events
        self.max_column_pvalue = max_column_pvalue
        self.pos_label = pos_label
        self.cv = cv
        self.max_distinct = max_distinct
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.verbose = verbose

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.categorical = True
        tags.target_tags.required = True
        return tags


    # -- parameter checks ----------------------------------------------------------------------

    def _bad(self, name: str, allowed: str) -> ValueError:
        return ValueError(f"{name}={_short(getattr(self, name), 60)} is not allowed; {allowed}")

    def _check_encode(self, kind: str, n_outputs: int) -> None:
        """Refuses an ``encode`` that is unknown or that a target of ``kind`` cannot give."""
        if self.encode not in ENCODINGS:
            raise self._bad("encode", "choose one of " + ", ".join(map(repr, ENCODINGS)))
        if self.encode == "woe" and kind != "binary":
            raise ValueError(f"encode='woe' needs a binary target, but y is {kind}; "
                             "use encode='target' or 'ordinal'")
        if self.encode == "woe" and n_outputs != 1:
            raise ValueError(f"encode='woe' needs a single target output, but y has "
                             f"{n_outputs}; use encode='target'")

    def _with_event(self, target: EncodedTarget) -> EncodedTarget:
        """Refuses a class target with a single class, and applies ``pos_label``."""
        for o, labels in enumerate(target.classes or []):
            if len(labels) < 2:
                where = "" if target.n_outputs == 1 else f" in output {o}"
                raise ValueError(f"y has one class, {_short(labels[0].item())}{where}; bins are "
                                 "grown to separate classes, so y needs at least two")
        if self.pos_label is None:
            return target
        if target.kind != "binary" or target.n_outputs != 1:
            raise ValueError(f"pos_label={_short(self.pos_label)} needs a binary target with one "
                             f"output, but y is {target.kind} with {target.n_outputs} output(s)")
        assert target.classes is not None
        labels = target.classes[0].tolist()
        found = [k for k, c in enumerate(labels) if bool(c == self.pos_label)]
        if not found:
            raise ValueError(f"pos_label={_short(self.pos_label)} is not a class of y; the "
                             f"classes are {labels!r}")
        return dataclasses.replace(target, event=found[0])

    def _check_params(self, target: EncodedTarget) -> str:
        bad = self._bad

        def is_int(v: Any) -> bool:
            return isinstance(v, numbers.Integral) and not isinstance(v, (bool, np.bool_))

        if self.encode not in ENCODINGS:
            self._check_encode(target.kind, target.n_outputs)
        if self.handle_unknown not in HANDLE_UNKNOWN:
            raise bad("handle_unknown", "choose 'bin' or 'error'")
        if not (self.max_bins is None or is_int(self.max_bins) and self.max_bins >= 1):
            raise bad("max_bins", "give an int >= 1 or None")
        if not (self.max_depth is None or is_int(self.max_depth) and self.max_depth >= 1):
            raise bad("max_depth", "give an int >= 1 or None")
        for name in ("min_bin_size", "min_category_size"):
            m: Any = getattr(self, name)
            if not (is_int(m) and m >= 1 or isinstance(m, numbers.Real) and not is_int(m)
                    and not isinstance(m, (bool, np.bool_)) and 0 < float(m) < 1):
                raise bad(name, "give a row count (int >= 1) or a fraction in (0, 1)")
        for name in ("max_pvalue", "max_column_pvalue"):
            p: Any = getattr(self, name)
            if not (p is None or isinstance(p, numbers.Real)
                    and not isinstance(p, (bool, np.bool_)) and 0 < float(p) <= 1):
                raise bad(name, "give a p-value in (0, 1], or None to merge no bins")
        if not (self.min_bin_events is None or is_int(self.min_bin_events)
                and self.min_bin_events >= 1):
            raise bad("min_bin_events", "give an int >= 1, or None for no minimum")
        g = self.min_gain
        if not (isinstance(g, numbers.Real) and not isinstance(g, (bool, np.bool_))
                and math.isfinite(g) and g >= 0):
            raise bad("min_gain", "give a finite float >= 0")
        crit = self.criterion
        if crit == "auto":
            crit = "gini" if target.is_classification else "squared_error"
        allowed = CLASSIFICATION_CRITERIA if target.is_classification else REGRESSION_CRITERIA
        if crit not in allowed:
            kind = "class labels" if target.is_classification else "real values"
            raise bad("criterion", f"for y of {kind} ({target.kind}) choose 'auto' or one of "
                      + ", ".join(map(repr, allowed)))
        self._check_encode(target.kind, target.n_outputs)
        if self.monotonic_trend is not None:
            if self.monotonic_trend not in TRENDS:
                raise bad("monotonic_trend", "choose None or one of " + ", ".join(map(repr, TRENDS)))
            if target.kind == "multiclass" or target.n_outputs != 1:
                raise ValueError(f"monotonic_trend={self.monotonic_trend!r} needs a binary or "
                                 f"real-valued target with one output, but y is {target.kind} "
                                 f"with {target.n_outputs} output(s)")
        if self.special_bins not in SPECIAL_BINS:
            raise bad("special_bins", "choose 'separate' or 'pooled'")
        if self.categorical_method not in CATEGORICAL_METHODS:
            raise bad("categorical_method",
                      "choose one of " + ", ".join(map(repr, CATEGORICAL_METHODS)))
        if self.categorical_method == "ordered" \
                and _categorical_method("auto", crit, target) != "ordered":
            raise ValueError(f"categorical_method='ordered' needs a binary target with one "
                             f"output, or one real output with criterion 'squared_error'; y is "
                             f"{target.kind} with {target.n_outputs} output(s) and the criterion "
                             f"is {crit!r}; use 'one_vs_rest' or 'auto'")
        if not (self.max_distinct is None or is_int(self.max_distinct)
                and self.max_distinct >= 2):
            raise bad("max_distinct", "give an int >= 2, or None to keep every distinct value")
        cv = self.cv
        if not (cv is None or is_int(cv) and cv >= 2
                or (hasattr(cv, "split") or hasattr(cv, "__iter__")) and not isinstance(cv, str)):
            raise bad("cv", "give None, an int >= 2, a cross-validation splitter or an "
                      "iterable of (train, test) index arrays")
        return crit

    # -- input handling -----------------------------------------------------------------------

    def _validate_X(self, X: Any, reset: bool) -> Any:
        frame = cols.is_pandas_frame(X) or cols.is_polars_frame(X)
        if frame:
            names = list(X.columns)
            if len({isinstance(c, str) for c in names}) > 1:
                raise TypeError(f"X has column names of mixed types ({names[:6]!r}); give every "
                                "column a str name, or none of them")
            if len(set(names)) != len(names):
                dup = sorted({str(c) for c in names if names.count(c) > 1})
                raise ValueError(f"X has duplicate column names {dup[:10]!r}; column names must "
                                 "be unique so that fit and transform can match them")
            X = validate_data(self, X, reset=reset, skip_check_array=True)
            if X.shape[0] < 1:
                raise ValueError(f"Found array with 0 sample(s) (shape={tuple(X.shape)}) while a "
                                 "minimum of 1 is required.")
            if X.shape[1] < 1:
                raise ValueError(f"Found array with 0 feature(s) (shape={tuple(X.shape)}) while "
                                 "a minimum of 1 is required.")
        else:
            X = validate_data(self, X, reset=reset, dtype=None, ensure_all_finite=False)
        return X

    def _names(self) -> list[str]:
        names = getattr(self, "feature_names_in_", None)
        return [str(n) for n in names] if names is not None else \
            [f"x{j}" for j in range(self.n_features_in_)]

    def _column_chunks(self, X: Any, mask: list[bool], options: list[ColumnOptions],
                       step: int = _CHUNK) -> Iterator[cols.ColumnChunk]:
        """The columns as the fit jobs take them, a few at a time, not read yet.

        Columns are read chunk by chunk, so that only a chunk's float32 copies exist at once.
        """
        names = self._names()
        for j0 in range(0, len(mask), step):
            js = slice(j0, min(j0 + step, len(mask)))
            yield cols.ColumnChunk(X, list(range(len(mask)))[js], options[js], mask[js], names)

    @staticmethod
    def _check_weights(sample_weight: Any, n: int) -> np.ndarray:
        w = check_weights(sample_weight, n)
        if w is None:
            return np.ones(n, dtype=np.float32)
        w32 = w.astype(np.float32)
        if not (w32 > 0).any():
            raise ValueError("sample_weight is zero for every row; at least one row needs a "
                             "positive weight")
        return w32

    # -- fitting -------------------------------------------------------------------------------

    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> "SupervisedBinner":
        """Grow the bins of every column of X against y.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            NumPy array, pandas or polars DataFrame; NaN and None allowed. A Dask DataFrame or
            Array, or a Spark DataFrame, is fitted from statistics gathered where its
            partitions live (see the class Notes).
        y : array-like of shape (n_samples,) or (n_samples, n_outputs), or str
            Class labels or real values (see ``target_type``). For a Dask or Spark DataFrame,
            the name of a column of X (which is then not a feature); a Spark fit needs one.
        sample_weight : array-like of shape (n_samples,), or str, default=None
            Finite weights >= 0; a weight acts like repeating the row. A column name, as y.

        Returns
        -------
        self : SupervisedBinner
        """
        if _spark.is_spark_frame(X):
            _spark.spark_fit(self, X, y, sample_weight)
        elif cols.is_dask_collection(X):
            from ._stream import named_columns
            self._fit_dask(*named_columns(X, y, sample_weight))
        else:
            self._fit(X, y, sample_weight)
        return self

    def _numbers_are_values(self) -> bool:
        """Whether "auto" reads numeric y as real values: under a regression criterion, so
        that whole-number quantities (counts, scores) are not read as classes."""
        return self.target_type == "auto" and self.criterion in REGRESSION_CRITERIA

    def _prepare(self, X: Any, y: Any, sample_weight: Any) -> _Prepared:
        """Checks the inputs and parameters of a fit, shared by ``fit`` and ``fit_transform``."""
        if y is None:
            raise ValueError("SupervisedBinner requires y to be passed, but the target y is None; "
                             "the bins are grown against a target")
        X = self._validate_X(X, reset=True)
        n = X.shape[0]
        target = encode_target(y, self.target_type, self._numbers_are_values())
        if target.codes.shape[0] != n:
            raise ValueError(f"y has {target.codes.shape[0]} rows but X has {n}; they must match")
        w = self._check_weights(sample_weight, n)
        crit = self._check_params(target)
        target = self._with_event(target)
        mask = cols.resolve_categorical(X, self.categorical_features,
                                        getattr(self, "feature_names_in_", None))
        return _Prepared(X, target, w, crit, mask, self._column_options(mask))

    def _fit(self, X: Any, y: Any, sample_weight: Any) -> None:
        p = self._prepare(X, y, sample_weight)
        rows = None  # every row
        kind = backend_kind(self.n_jobs)
        if isinstance(p.X, np.ndarray) and p.X.dtype.kind in "fiu" and not any(p.categorical) \
                and kind == "processes":
            # Process workers read their columns from one shared copy of the table; what
            # float32 loses is counted here, so that the warning reaches the caller.
            cols.check_float32(p.X, self._names())
            with SharedFolder() as folder:
                shared = folder.share(p.X)
                # Jobs cost little here, so smaller chunks balance the workers better.
                step = max(1, _CHUNK // 2)
                n_cols = len(p.categorical)
                chunks = [cols.ColumnChunk(shared, list(range(j0, min(j0 + step, n_cols))),
                                           p.options[j0:j0 + step])
                          for j0 in range(0, n_cols, step)]
                self._fit_from_data(chunks, p, rows, folder)
            return
        step = _THREAD_CHUNK if kind == "here" else _CHUNK
        chunks = self._column_chunks(p.X, p.categorical, p.options, step)
        if kind == "here" and effective_n_jobs(self.n_jobs) == 1:
            # One job at a time: the jobs share one read of the table's numeric columns (where
            # that read makes a block) rather than each reading every row for its two columns.
            # Threads keep their own reads, which run in parallel.
            block = cols.numeric_block(p.X, [j for j, c in enumerate(p.categorical) if not c],
                                       self._names(), budgeted=True)
            if block:
                chunks = (dataclasses.replace(c, block=block) for c in chunks)
        self._fit_from_data(chunks, p, rows)

    def _column_options(self, mask: list[bool]) -> list[ColumnOptions]:
        """Per column: its special-value groups and the trend to impose (numeric columns only)."""
        names = self._names()
        per_column: dict[int, list[Any]] = {}
        sv = self.special_values
        if isinstance(sv, dict):
            for key, values in sv.items():
                j = _column_of(key, names, "special_values")
                per_column[j] = list(np.asarray(values, dtype=object).reshape(-1))
        elif sv is not None:
            if isinstance(sv, str):
                raise ValueError(f"special_values={_short(sv)} is not allowed; give a list of "
                                 "values, or a dict from column to values")
            values = list(np.asarray(sv, dtype=object).reshape(-1))
            # One list for every column: a numeric column takes only its numbers from it.
            per_column = {j: values if mask[j] else [v for v in values if _is_number(v)]
                          for j in range(len(names))}
        user = self._user_bins(mask, names)
        out = []
        for j, categorical in enumerate(mask):
            values = [self._special_value(v, names[j], categorical) for v in per_column.get(j, [])]
            if categorical:
                values = list(dict.fromkeys(values))
            else:
                values = list(dict.fromkeys(float(np.float32(v)) for v in values))
                # Values that only differ beyond float32 precision are one special value.
            if not values:
                groups: tuple[tuple[Any, ...], ...] = ()
            elif self.special_bins == "pooled":
                groups = (tuple(values),)
            else:
                groups = tuple((v,) for v in values)
            bins = user.get(j)
            if categorical and bins is not None:
                clash = [v for g in groups for v in g if any(v in ug for ug in bins)]
                if clash:
                    raise ValueError(f"user_splits for column {names[j]!r} lists {_short(clash[0])}, "
                                     "which special_values keeps in a bin of its own")
            trend = None if categorical or bins is not None else self.monotonic_trend
            out.append(ColumnOptions(groups, trend, bins))
        return out

    def _user_bins(self, mask: list[bool], names: list[str]) -> dict[int, tuple[Any, ...]]:
        """``user_splits`` checked and keyed by column position: numeric edges rounded to
        float32 (as float64), or categorical groups of normalised categories."""
        splits = self.user_splits
        if splits is None:
            return {}
        if not isinstance(splits, dict):
            raise ValueError(f"user_splits={_short(splits)} is not allowed; give a dict from "
                             "column name or position to edges or groups, or None")
        out: dict[int, tuple[Any, ...]] = {}
        for key, bins in splits.items():
            j = _column_of(key, names, "user_splits")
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
                    raise ValueError(f"user_splits for column {name!r} lists {_short(dup)} in "
                                     "more than one group")
                out[j] = groups
                continue
            try:
                edges = np.asarray(bins, dtype=np.float64).reshape(-1)
            except (TypeError, ValueError):
                raise ValueError(f"user_splits for numeric column {name!r} must be a list of "
                                 f"numbers, got {_short(bins)}") from None
            with np.errstate(over="ignore"):
                rounded = edges.astype(np.float32).astype(np.float64)
            if not (np.all(np.isfinite(rounded)) and np.all(np.diff(rounded) > 0)):
                raise ValueError(f"user_splits for numeric column {name!r} must be finite edges "
                                 "that increase strictly once rounded to float32, got "
                                 f"{_short(edges.tolist())}")
            out[j] = tuple(rounded.tolist())
        return out

    @staticmethod
    def _special_value(v: Any, name: str, categorical: bool) -> Any:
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
            raise ValueError(f"special_values for numeric column {name!r} holds {_short(v)}; "
                             "special values of a numeric column must be finite numbers (NaN "
                             "and infinite values go to the missing bin)")
        return v

    def _limits(self, crit: str, n_rows: int, target: EncodedTarget) -> GrowthLimits:
        return GrowthLimits(crit, _rows(self.min_bin_size, n_rows), float(self.min_gain),
                            self.max_depth or 0, self.max_bins or 0,
                            _categorical_method(self.categorical_method, crit, target),
                            _rows(self.min_category_size, n_rows),
                            None if self.max_pvalue is None else float(self.max_pvalue),
                            None if self.min_bin_events is None or target.kind != "binary"
                            else int(self.min_bin_events),
                            None if self.max_column_pvalue is None
                            else float(self.max_column_pvalue))

    @staticmethod
    def _train_target(target: EncodedTarget, w: np.ndarray) -> TrainTarget:
        native = target.codes[:, 0] if target.n_outputs == 1 else target.codes
        unit = bool(np.all(w == 1))
        if target.is_classification:
            assert target.classes is not None
            return TrainTarget(native, [max(2, len(c)) for c in target.classes],
                               None if unit else w.astype(np.float64), None if unit else w,
                               [_small_codes(c, len(k)) for c, k in zip(target.codes.T,
                                                                        target.classes)], None,
                               target.event)
        assert target.values is not None
        return TrainTarget(native, None, None if unit else w.astype(np.float64),
                           None if unit else w,
                           None, [np.ascontiguousarray(v) for v in target.values.T])

    def _grow(self, chunks: Iterable[list[Column] | cols.ColumnChunk], target: EncodedTarget,
              w: np.ndarray, crit: str, rows: np.ndarray | None,
              folder: SharedFolder | None = None) -> list[ColumnFit]:
        """Bins of every column, grown on ``rows`` (None: every row), dropping those of zero
        weight."""
        if rows is None:
            positive = w > 0
            # Every row, in order, when no weight is zero: nothing to gather, and no list of
            # every row's index to build.
            rows = None if positive.all() else np.flatnonzero(positive)
        else:
            rows = rows[w[rows] > 0]
        if rows is not None and rows.size == 0:
            raise ValueError("sample_weight is zero for every training row; at least one row "
                             "needs a positive weight")
        full = rows is None or rows.size == w.size
        sub = target if full else EncodedTarget(
            target.kind, target.codes[rows], None if target.values is None
            else target.values[rows], target.classes, target.was_1d, target.event)
        tt = self._train_target(sub, w if full else w[rows])
        limits = self._limits(crit, w.size if rows is None else rows.size, target)

        def take(d: Any, categorical: bool) -> Any:
            if full:
                return d
            return (d[0], d[1][rows]) if categorical else d[rows]

        # Jobs in this process, and process workers reading a shared table, read their own
        # columns; a job sent elsewhere is sent its columns, read here.
        read_in_job = folder is not None or backend_kind(self.n_jobs) == "here"

        def job(chunk: list[Column] | cols.ColumnChunk) -> tuple[Any, Kept]:
            """A job's columns and the warnings met reading them here."""
            if not isinstance(chunk, cols.ColumnChunk):
                return [(take(d, c), c, o) for d, c, o in chunk], []
            if not full:
                chunk = chunk.restricted(folder.share(rows) if folder is not None else rows)
            if read_in_job:
                return chunk, []
            with cols.kept_warnings() as met:
                return chunk.load(), met

        if folder is not None:
            tt = TrainTarget(folder.share(tt.native), tt.n_classes, folder.share(tt.stats_weight),
                             folder.share(tt.weight),
                             None if tt.y_codes is None else [folder.share(c) for c in tt.y_codes],
                             None if tt.y_values is None else [folder.share(v) for v in tt.y_values],
                             tt.event)
        # One job per chunk of columns: a worker receives the target once per chunk rather
        # than once per column. Jobs run on threads of this process unless a joblib context
        # chooses another backend, so that path pays no pickling; where joblib would use its
        # threading backend, a pool of our own runs them (see _on_threads). Shared arrays are
        # memory maps, which joblib passes by file name; other arrays are pickled
        # (max_nbytes=None), which costs a copy where joblib's own memory-mapping would hash
        # every array for every job. Warnings met in the jobs are issued here, from the
        # caller's thread.
        threads = thread_count(self.n_jobs)
        if threads:
            results = _on_threads(threads, (job(chunk) for chunk in chunks), tt, limits)
        else:
            from joblib import Parallel, delayed
            results = Parallel(n_jobs=self.n_jobs, prefer=PREFER, return_as="generator",
                               max_nbytes=None if folder is None else "1M")(
                delayed(_fit_chunk)(*job(chunk), tt, limits) for chunk in chunks)
        done = list(self._reported(results))
        cols.issue_warnings([w for _, kept in done for w in kept])
        return [fitted for fits, _ in done for fitted in fits]

    def _reported(self, results: Iterable[tuple[list[ColumnFit], Kept]]
                  ) -> Iterator[tuple[list[ColumnFit], Kept]]:
        """The jobs' results as they come, with a line of progress per job when verbose."""
        if not self.verbose:
            yield from results
            return
        import sys
        import time
        started, columns = time.perf_counter(), 0
        total = getattr(self, "n_features_in_", None)
        for fits, kept in results:
            columns += len(fits)
            print(f"{type(self).__name__}: {columns}{'' if total is None else f'/{total}'} "
                  f"columns binned ({time.perf_counter() - started:.1f} s)", file=sys.stderr,
                  flush=True)
            yield fits, kept

    def _fit_from_data(self, chunks: Iterable[list[Column] | cols.ColumnChunk], p: _Prepared,
                       rows: np.ndarray | None, folder: SharedFolder | None = None) -> None:
        fitted = self._grow(chunks, p.target, p.weight, p.criterion, rows, folder)
        weight = p.weight if rows is None else p.weight[rows]
        self.fitted_binning_ = self._record(fitted, p.target, p.criterion,
                                            int(np.count_nonzero(weight > 0)))
        self.__dict__.pop("_stream", None)  # a fit over rows starts any partial_fit afresh

    def _record(self, fitted: list[ColumnFit], target: EncodedTarget, crit: str,
                n_rows: int) -> FittedBinning:
        """The record of a fit of ``n_rows`` training rows (of positive weight)."""
        limits = self._limits(crit, n_rows, target)
        settings = BinningSettings(crit, limits.min_leaf_size, _int_or_none(self.max_bins),
                                   _int_or_none(self.max_depth), float(self.min_gain),
                                   self.monotonic_trend, self.special_bins,
                                   limits.categorical_method, limits.min_category_size,
                                   limits.max_pvalue, limits.min_bin_events,
                                   limits.max_column_pvalue)
        columns = tuple(ColumnBinning(name, f.binning, f.stats, f.trend, f.one_bin_reason)
                        for name, f in zip(self._names(), fitted))
        return FittedBinning(columns, _target_info(target), settings)

    # -- fitting from statistics ---------------------------------------------------------------

    def partial_fit(self, X: Any, y: Any, sample_weight: Any = None,
                    classes: Any = None) -> "SupervisedBinner":
        """Add a chunk of rows to the statistics of every column, and bin all rows so far.

        The bins after every call are those that a fit from these statistics gives (see the
        class Notes): for class targets with whole-number weights, exactly those of ``fit`` on
        all rows so far. Memory holds one chunk and the statistics, whose size grows with the
        distinct values of every column, not with the rows. With ``verbose``, each call
        reports the rows gathered so far.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            The same columns, of the same kinds, in every call (integer and float columns are
            one numeric kind); new categories are welcome. A Dask DataFrame or Array (with
            ``y`` and ``sample_weight`` partitioned alike) is read where its partitions live,
            as ``fit`` reads it, and its statistics join those gathered so far.
        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            The kind of target (class labels or real values) and the number of outputs are
            fixed by the first call, and so are the classes unless ``classes`` is given.
        sample_weight : array-like of shape (n_samples,), default=None
        classes : array-like, or list of array-like for several outputs, default=None
            Every class label, given in the first call when a chunk may miss some; later
            calls may omit it.

        Returns
        -------
        self : SupervisedBinner

        Raises
        ------
        ValueError
            For a chunk that disagrees with the first one (columns, a column's kind, the kind
            of target, a class outside the fixed classes). A failed call changes nothing.
        """
        stream = getattr(self, "_stream", None)
        if y is None:
            raise ValueError("SupervisedBinner requires y to be passed, but the target y is None; "
                             "the bins are grown against a target")
        parts = None
        if cols.is_dask_collection(X):
            from ._stream import dask_partitions, first_rows, named_columns
            X, y, sample_weight = named_columns(X, y, sample_weight)
            if stream is None and classes is None:
                # A first call is a Dask fit, which keeps its statistics for the next call.
                self._fit_dask(X, y, sample_weight)
                return self
            # The plan is checked on the first rows; the statistics come from the workers.
            parts = dask_partitions(X, y, sample_weight)
            X, y = first_rows(parts[0][0]), first_rows(parts[1][0])
        if stream is None:
            X, plan, crit = self._first_plan(X, y, classes)
            stats = None
        else:
            plan, stats = stream
            if classes is not None:
                given = fixed_classes(classes, plan.target.n_outputs)
                if plan.target.classes is None or any(
                        a.size != b.size or not np.array_equal(a, b)
                        for a, b in zip(given, plan.target.classes)):
                    raise ValueError(f"classes={_short(classes)} differs from the classes fixed "
                                     "by the first call")
            X = self._validate_X(X, reset=False)
            mask = cols.resolve_categorical(X, self.categorical_features,
                                            getattr(self, "feature_names_in_", None))
            changed = [n for n, a, b in zip(plan.names, mask, plan.categorical) if a != b]
            if changed:
                was = "categorical" if plan.categorical[plan.names.index(changed[0])] \
                    else "numeric"
                raise ValueError(f"X column {changed[0]!r} was {was} in the first call and is "
                                 "not now; every chunk needs the same kinds of column")
            crit = self._check_params(plan.target)
        if parts is not None:
            from ._stream import merge_many, partition_statistics, reduce_partitions
            merged = merge_columns(stats, reduce_partitions(
                partition_statistics, merge_many, plan, parts, self.verbose,
                type(self).__name__), plan.max_distinct, plan.names)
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
        self._fit_statistics(plan, merged, crit)
        self._stream = (plan, merged)
        if self.verbose:
            import sys
            print(f"{type(self).__name__}: {int(merged[0].rows.sum()) if merged else 0:,} rows "
                  "gathered", file=sys.stderr, flush=True)
        return self

    def _first_plan(self, X: Any, y: Any, classes: Any) -> tuple[Any, StreamPlan, str]:
        """The first chunk checked, the plan it fixes and the criterion; sets the column
        names."""
        if self.cv is not None:
            raise ValueError(f"cv={_short(self.cv)} cross-fits on the rows, which a fit from "
                             "statistics (partial_fit, Dask) does not keep; set cv=None")
        X = self._validate_X(X, reset=True)
        with warnings.catch_warnings():
            if classes is not None:
                # The chunk holds some of the labels; the warning counts them all, below.
                warnings.simplefilter("ignore", TargetTypeWarning)
            target = encode_target(y, self.target_type, self._numbers_are_values())
        if classes is not None:
            if not target.is_classification:
                raise ValueError("classes is for class labels, but y holds real values")
            fixed = fixed_classes(classes, target.n_outputs)
            kind = "binary" if max(c.size for c in fixed) <= 2 else "multiclass"
            if self.target_type not in ("auto", kind):
                raise ValueError(f"target_type={self.target_type!r}, but classes holds "
                                 f"{max(c.size for c in fixed)} labels")
            target = target_under(y, kind, fixed, target.n_outputs)
            target = dataclasses.replace(target, kind=kind)
            self._stand_in_target(list(fixed), target.was_1d)  # for its warning alone
        crit = self._check_params(target)
        target = self._with_event(target)
        mask = cols.resolve_categorical(X, self.categorical_features,
                                        getattr(self, "feature_names_in_", None))
        return X, StreamPlan(tuple(self._names()), tuple(mask), rowless(target),
                             self.max_distinct, self._keeps_pairs(crit, target)), crit

    def _keeps_pairs(self, crit: str, target: EncodedTarget) -> bool:
        """Whether a fit from statistics keeps (key, y) pairs: absolute error's medians need
        them, and so do the category chains of several class outputs (their joint classes)."""
        return crit == "absolute_error" or target.is_classification and target.n_outputs > 1 \
            and _categorical_method(self.categorical_method, crit, target) != "ordered"

    def _fit_statistics(self, plan: StreamPlan, stats: list[ColumnStatistics], crit: str) -> None:
        """The record of bins grown from every column's statistics."""
        n_rows = int(stats[0].rows.sum()) if stats else 0
        if n_rows == 0:
            raise ValueError("sample_weight is zero for every row so far; at least one row "
                             "needs a positive weight")
        target = plan.target
        limits = self._limits(crit, n_rows, target)
        st = TrainTarget(n_classes=plan.n_classes, event=target.event)
        options = self._column_options(list(plan.categorical))
        fitted = [fit_categorical_statistics(c, st, limits, o) if c.categorical else
                  fit_numeric_statistics(c, st, limits, o) for c, o in zip(stats, options)]
        coarse = [(name, c) for name, c in zip(plan.names, stats)
                  if c.mantissa_bits < FULL_BITS]
        if coarse:
            parts = []
            for name, c in coarse[:10]:
                finite = np.isfinite(c.keys)
                share = float(c.rows[finite].max() / max(1, c.rows.sum()))
                parts.append(f"{name!r} ({int(finite.sum()):,} buckets of relative width "
                             f"2**-{c.mantissa_bits}, the largest holding {share:.2%} of the "
                             "rows)")
            cols.issue_warning(
                f"{len(coarse)} column(s) hold more than max_distinct={plan.max_distinct:,} "
                "distinct values, so their split points fall between buckets of values and a "
                "bin edge may be off by the rows of one bucket: " + "; ".join(parts)
                + (" ..." if len(coarse) > 10 else ""), DistinctValuesWarning)
        self.fitted_binning_ = self._record(fitted, target, crit, n_rows)

    def _fit_dask(self, X: Any, y: Any, sample_weight: Any) -> None:
        """Fit on a Dask collection: every partition's statistics are computed where it lives
        and merged by a tree of tasks; only the statistics reach this process."""
        from ._stream import (dask_partitions, first_rows, merge_labelled, merge_many,
                              partition_labelled_statistics, partition_statistics,
                              reduce_partitions)
        if y is None:
            raise ValueError("SupervisedBinner requires y to be passed, but the target y is None; "
                             "the bins are grown against a target")
        if self.cv is not None:
            raise ValueError(f"cv={_short(self.cv)} cross-fits on the rows, which a fit from "
                             "statistics (partial_fit, Dask) does not keep; set cv=None")
        parts = dask_partitions(X, y, sample_weight)
        # Names and column kinds from the first rows (object columns are told apart by value).
        head = self._validate_X(first_rows(parts[0][0]), reset=True)
        mask = cols.resolve_categorical(head, self.categorical_features,
                                        getattr(self, "feature_names_in_", None))
        was_1d = len(getattr(y, "shape", (0,))) == 1
        n_out = 1 if was_1d else int(y.shape[1])
        dtypes = [y.dtype] if hasattr(y, "dtype") else list(y.dtypes)
        # NumPy and pandas dtypes both tell their kind; text and categories are "O".
        numbers = self._numbers_are_values() and all(getattr(d, "kind", "O") in "iuf"
                                                     for d in dtypes)
        if self.target_type in ("binary", "multiclass") or self.target_type == "auto" \
                and not numbers and all(getattr(d, "kind", "O") not in "fc" for d in dtypes):
            # Class labels for sure: one pass, each partition counting classes among its own
            # labels, relabelled to their union as they merge.
            draft = StreamPlan(tuple(self._names()), tuple(mask), rowless(
                EncodedTarget("multiclass", np.zeros((0, n_out)), None, None, was_1d)),
                self.max_distinct, n_out > 1 and self.categorical_method != "ordered")
            labels, stats = reduce_partitions(partition_labelled_statistics, merge_labelled,
                                              draft, parts, self.verbose, type(self).__name__)
            target = self._stand_in_target(labels, was_1d)
            crit = self._check_params(target)
            target = rowless(self._with_event(target))
            plan = StreamPlan(tuple(self._names()), tuple(mask), target, self.max_distinct,
                              draft.pairs)
        else:
            plan, crit = self._dask_plan(parts[1], mask, was_1d, n_out)
            stats = reduce_partitions(partition_statistics, merge_many, plan, parts,
                                      self.verbose, type(self).__name__)
        self._fit_statistics(plan, stats, crit)
        self._stream = (plan, stats)

    def _stand_in_target(self, labels: list[np.ndarray], was_1d: bool) -> EncodedTarget:
        """The target that a y holding just these distinct labels per output encodes to: its
        kind and classes, with the checks and warnings of a fit over the rows."""
        size = max(len(lab) for lab in labels)
        stand_in = np.array([np.resize(lab, size) for lab in labels], dtype=object).T
        return encode_target(stand_in[:, 0] if was_1d else stand_in, self.target_type,
                             self._numbers_are_values())

    def _dask_plan(self, parts_y: list[Any], mask: list[bool], was_1d: bool, n_out: int
                   ) -> tuple[StreamPlan, str]:
        """The plan of a Dask fit whose y may be real values: a first pass over y alone finds
        whether its values are whole numbers (then classes) and which."""
        from dask.delayed import delayed

        from ._stream import dask_reduce, partition_labels, union_many
        labels = None
        if self.target_type != "continuous" and not self._numbers_are_values():
            labels = dask_reduce([delayed(partition_labels)(p) for p in parts_y],
                                 union_many, 0, "labels")
        if labels is None:
            kind = "continuous" if self.target_type == "auto" else self.target_type
            target = encode_target(np.full((1, n_out), 0.5), kind)
            target = dataclasses.replace(target, codes=np.zeros((0, n_out), dtype=np.float32),
                                         values=np.zeros((0, n_out)), was_1d=was_1d)
        else:
            target = self._stand_in_target(labels, was_1d)
        crit = self._check_params(target)
        target = rowless(self._with_event(target))
        return StreamPlan(tuple(self._names()), tuple(mask), target, self.max_distinct,
                          self._keeps_pairs(crit, target)), crit

    @property
    def column_statistics_(self) -> list[ColumnStatistics]:
        """Per column, the statistics that ``partial_fit`` or a Dask ``fit`` gathered."""
        stream = getattr(self, "_stream", None)
        if stream is None:
            raise AttributeError("column_statistics_ is kept by partial_fit and Dask fit only")
        return list(stream[1])

    # -- transforming --------------------------------------------------------------------------

    def _codes(self, X: Any, js: Iterable[int] | None = None,
               strict: bool = True) -> list[np.ndarray]:
        """Bin codes of columns ``js`` (all by default); ``strict`` applies
        ``handle_unknown="error"``, which monitoring a new sample does not."""
        return cast(list[np.ndarray], self._sources(X, js, strict, direct=False))

    def _sources(self, X: Any, js: Iterable[int] | None = None, strict: bool = True,
                 direct: bool = True) -> list[np.ndarray | Source]:
        """As :meth:`_codes`, but with ``direct`` and the private module there, every numeric
        column as its unrouted :data:`Source` for :meth:`_encode` to route and encode at once.

        Columns of a float32 array are given as they lie in it, without a copy."""
        names = self._names()
        out: list[np.ndarray | Source] = []
        columns = self.fitted_binning_.columns
        direct = direct and _binning._native is not None
        whole = X if direct and isinstance(X, np.ndarray) and X.dtype == np.float32 else None
        for j in range(len(columns)) if js is None else js:
            b = columns[j].binning
            if isinstance(b, NumericBinning) and whole is not None:
                out.append((whole, j))
                continue
            col = cols.get_column(X, j)
            if isinstance(b, NumericBinning):
                values = cols.numeric_values(col, names[j])
                out.append((values.reshape(-1, 1), 0) if direct else b.route(values))
                continue
            uniques, codes = cols.factorize(col, names[j])
            if strict and self.handle_unknown == "error":
                idx = b.category_indices(uniques)
                used = np.zeros(len(uniques), dtype=bool)
                used[codes] = True
                unseen = [uniques[i] for i in np.flatnonzero((idx < 0) & used)]
                if unseen:
                    shown = "[" + ", ".join(MISSING_LABEL if u is MISSING else _short(u)
                                            for u in unseen[:5]) + "]"
                    raise ValueError(f"X column {names[j]!r} holds categories not seen in fit: "
                                     f"{shown}; set handle_unknown='bin' to send them to the "
                                     "column's unseen bin")
            out.append(b.route(uniques, codes))
        return out

    def _encode(self, codes: Sequence[np.ndarray | Source],
                columns: Iterable[ColumnFit | ColumnBinning], target: TargetInfo) -> np.ndarray:
        """The encoding of every column's bin codes, by the bins and statistics of ``columns``.

        A numeric column may come as its :data:`Source` instead of its codes: the private
        module then routes it and writes its encoding in one pass, with no codes in between.
        """
        n = 0 if not codes else codes[0][0].shape[0] if isinstance(codes[0], tuple) else \
            codes[0].size
        columns = list(columns)
        encodings = [column_encoding(column.stats, self.encode, target) for column in columns]
        widths = [1 if self.encode == "ordinal" else
                  int(column.binning.n_bins) if self.encode == "onehot" else
                  _width(enc) for column, enc in zip(columns, encodings)]
        # Every column is written in place: one pass over the output, no stacking of parts.
        # Column-major: each column's codes or encodings land in one contiguous run.
        out = np.zeros((n, sum(widths)), order="F") if self.encode == "onehot" else \
            np.empty((n, sum(widths)), order="F")
        start = 0
        direct: dict[int, tuple[np.ndarray, list[EncodingPlan]]] = {}
        for c, enc, width, column in zip(codes, encodings, widths, columns):
            if isinstance(c, tuple):
                # Per bin, the row that the NumPy writes below would give its rows.
                assert isinstance(column.binning, NumericBinning)
                nb = column.binning.n_bins
                table = np.arange(nb, dtype=np.float64)[:, None] if self.encode == "ordinal" \
                    else np.eye(nb) if self.encode == "onehot" else cast(np.ndarray, enc)
                direct.setdefault(id(c[0]), (c[0], []))[1].append(
                    (c[1], column.binning, table, start))
            elif self.encode == "ordinal":
                out[:, start] = c
            elif self.encode == "onehot":
                out[np.arange(n), start + c] = 1.0
            else:
                assert enc is not None
                out[:, start:start + width] = enc[c]
            start += width
        # One pass per array: the columns of one table are read together, row chunk by chunk.
        for x, plans in direct.values():
            encode_numeric(x, out, plans)
        return out

    def transform(self, X: Any) -> np.ndarray:
        """Encode every column of X by its fitted bins (see ``encode``).

        Parameters
        ----------
        X : array-like, DataFrame, Dask DataFrame or Array, or Spark DataFrame
            Same columns, in the same order, as in fit, shape (n_samples, n_features). A Spark
            DataFrame needs the fitted columns by name and may hold others.

        Returns
        -------
        ndarray of shape (n_samples, n_features_out)
            float64; column names from :meth:`get_feature_names_out`. For a Dask collection, a
            lazy one of the same kind, encoded partition by partition where it is computed
            (a Dask DataFrame gets those column names and keeps its index). For a Spark
            DataFrame, a Spark DataFrame of the same rows whose other columns are kept and
            whose fitted columns are each replaced, in place, by their encoding columns,
            computed by Spark SQL expressions.
        """
        check_is_fitted(self)
        record = self.fitted_binning_
        # encode is read here, not at fit, so set_params(encode=...) needs no refit.
        self._check_encode(record.target.kind, record.target.n_outputs)
        if cols.is_dask_collection(X):
            # Typed for the in-memory case, which is what static checkers can tell apart.
            return cast(np.ndarray, self._lazy_transform(X))
        if _spark.is_spark_frame(X):
            return cast(np.ndarray, _spark.spark_transform(self, X))
        X = self._validate_X(X, reset=False)
        return self._encode(self._sources(X), record.columns, record.target)

    def _lazy_transform(self, X: Any) -> Any:
        names = [str(n) for n in self.get_feature_names_out()]
        if hasattr(X, "map_partitions"):
            import pandas as pd
            if list(map(str, X.columns)) != self._names():
                raise ValueError(f"X has columns {list(X.columns)[:10]!r}, but the binner was "
                                 f"fitted on {self._names()[:10]!r}; give the same columns in "
                                 "the same order")
            meta = pd.DataFrame({n: pd.Series(dtype=np.float64) for n in names})
            return X.map_partitions(_transform_partition, self, names, meta=meta)
        if X.ndim != 2 or X.shape[1] != self.n_features_in_:
            raise ValueError(f"X has shape {X.shape}, but the binner was fitted on "
                             f"{self.n_features_in_} columns")
        # Whole rows per block: a block of some columns cannot be encoded alone.
        X = X.rechunk({1: -1})
        return X.map_blocks(_transform_block, self, len(names), dtype=np.float64,
                            chunks=(X.chunks[0], (len(names),)))

    def fit_transform(self, X: Any, y: Any = None, sample_weight: Any = None) -> np.ndarray:
        """Fit, then encode X; cross-fitted when ``cv`` is set and ``encode`` is "woe" or "target".

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
        sample_weight : array-like of shape (n_samples,), default=None

        Returns
        -------
        ndarray of shape (n_samples, n_features_out)
        """
        if self.cv is None or self.encode in ("ordinal", "onehot") \
                or cols.is_dask_collection(X) or _spark.is_spark_frame(X):  # refuse cv there
            return self.fit(X, y, sample_weight).transform(X)
        p = self._prepare(X, y, sample_weight)
        # Every fold reads every column, so the columns are read once and kept.
        chunks = [c.load() for c in self._column_chunks(p.X, p.categorical, p.options)]
        data = [d for chunk in chunks for d, _, _ in chunk]
        n = p.X.shape[0]
        self._fit_from_data(chunks, p, np.arange(n))
        target = self.fitted_binning_.target
        out: np.ndarray | None = None
        for train, test in self._folds(p.target, n):
            fold = self._grow(chunks, p.target, p.weight, p.criterion, np.asarray(train))
            test = np.asarray(test)
            codes = []
            for b, d in zip((f.binning for f in fold), data):
                if isinstance(b, NumericBinning):
                    codes.append(b.route(d[test]))
                else:
                    codes.append(b.route(d[0], d[1][test]))
            encoded = self._encode(codes, fold, target)
            if out is None:
                out = np.empty((n, encoded.shape[1]))
            out[test] = encoded
        assert out is not None
        return out

    def _folds(self, target: EncodedTarget, n: int) -> Any:
        from sklearn.model_selection import KFold, StratifiedKFold
        cv = self.cv
        if isinstance(cv, numbers.Integral) and not isinstance(cv, bool):
            if cv < 2:
                raise ValueError(f"cv={cv!r} is not allowed; give an int >= 2, a splitter or None")
            y0 = target.codes[:, 0]
            if target.is_classification and target.n_outputs == 1 \
                    and np.bincount(y0.astype(np.int64)).min() >= cv:
                splitter: Any = StratifiedKFold(cv, shuffle=True, random_state=self.random_state)
            else:
                splitter = KFold(cv, shuffle=True, random_state=self.random_state)
            return splitter.split(np.zeros(n), y0)
        from sklearn.model_selection import check_cv
        return check_cv(cv).split(np.zeros(n), target.codes[:, 0])

    def get_feature_names_out(self, input_features: Any = None) -> np.ndarray:
        """Names of the output columns.

        Parameters
        ----------
        input_features : array-like of str, default=None
            Input column names; by default ``feature_names_in_`` or ``x0, x1, ...``.

        Returns
        -------
        ndarray of str
        """
        check_is_fitted(self)
        names = self._names()
        if input_features is not None:
            given = [str(v) for v in input_features]
            if len(given) != self.n_features_in_:
                raise ValueError(f"input_features has {len(given)} names, but the binner was "
                                 f"fitted on {self.n_features_in_} columns")
            if hasattr(self, "feature_names_in_") and given != names:
                raise ValueError("input_features is not equal to feature_names_in_")
            names = given
        record = self.fitted_binning_
        self._check_encode(record.target.kind, record.target.n_outputs)
        suffixes = record.target.encoded_suffixes()
        out: list[str] = []
        for name, nb in zip(names, record.n_bins):
            if self.encode in ("ordinal", "woe"):
                out.append(name)
            elif self.encode == "onehot":
                out.extend(f"{name}_bin{k}" for k in range(int(nb)))
            else:
                out.extend(f"{name}_{s}" if s else name for s in suffixes)
        return np.asarray(out, dtype=object)

    # -- reports -------------------------------------------------------------------------------

    def binning_table(self, column: Any, X: Any = None, y: Any = None,
                      sample_weight: Any = None) -> Any:
        """The bins of one column with their statistics, plus a totals row: of the training
        rows, or of another sample.

        Parameters
        ----------
        column : str or int
            Column name (as in ``feature_names_in_``) or position.
        X : array-like or DataFrame, default=None
            A sample with the fitted columns: its rows are routed to the fitted bins (unseen
            categories to the unseen bin, whatever ``handle_unknown``) and the table describes
            them. None: the training rows.
        y : array-like, default=None
            With X, the sample's target, of the fitted classes or real values: the table then
            adds its events, rates, WoE and IV (or class shares, or means). Without it the
            table has counts, shares and weights only.
        sample_weight : array-like, default=None
            With X, a weight per row; rows of weight 0 take no part, as in fit.

        Returns
        -------
        pandas.DataFrame
            One row per bin (the missing or unseen bin last) and a final "Totals" row.
            Columns: ``bin`` (interval or category group), ``count``, ``count_share``,
            ``weight``. Binary targets add ``non_event``, ``event`` (weights of the other and
            the event class, ``pos_label``, named in ``df.attrs["event_class"]``),
            ``event_rate``, ``woe`` and ``iv``; multiclass targets add the
            weight and share of every class; real values add the weighted ``mean``, ``std``,
            ``min``, ``max`` and ``median`` (per output with several outputs). WoE smoothing
            is explained in the class Notes.
        """
        check_is_fitted(self)
        record = self.fitted_binning_
        if X is None:
            if y is not None or sample_weight is not None:
                raise ValueError("binning_table takes y and sample_weight only with X, the "
                                 "sample they belong to")
            return record.binning_table(column)
        from ._tables import binning_table
        j = record.column_index(column)
        X = self._validate_X(X, reset=False)
        n = X.shape[0]
        w = self._check_weights(sample_weight, n).astype(np.float64)
        codes = self._codes(X, [j], strict=False)[0]
        pos = np.flatnonzero(w > 0)
        nb = record.columns[j].binning.n_bins
        groups = rows_by_code(codes[pos], nb, pos)
        unit = None if sample_weight is None else w
        if y is None:
            stats = BinStats.compute(groups, unit)
        else:
            y_codes, y_values = self._sample_target(y, n)
            stats = BinStats.compute(groups, unit, y_codes=y_codes,
                                     n_classes=max(max(record.target.n_classes, default=0), 2),
                                     y_values=y_values)
        return binning_table(record, j, stats)

    def _sample_target(self, y: Any, n: int
                       ) -> tuple[list[np.ndarray] | None, list[np.ndarray] | None]:
        """y of another sample, read against the fitted target: per output the class index of
        every row (a label not fitted is refused), or its real value."""
        from ._target import _as_2d
        target = self.fitted_binning_.target
        arr, _ = _as_2d(y)
        if arr.shape != (n, target.n_outputs):
            raise ValueError(f"y has shape {arr.shape}, but X has {n} rows and the binner "
                             f"was fitted on {target.n_outputs} output(s)")
        if target.classes is None:
            try:
                values = arr.astype(np.float64)
            except (TypeError, ValueError):
                raise ValueError("y must hold real values, as the binner was fitted on") from None
            if not np.all(np.isfinite(values)):
                raise ValueError("y contains NaN or infinity; every target value must be finite")
            return None, [np.ascontiguousarray(v) for v in values.T]
        out = []
        for o, labels in enumerate(target.classes):
            index = {c: k for k, c in enumerate(labels.tolist())}
            uniques, inverse = np.unique(arr[:, o].astype(object), return_inverse=True)
            unknown = [u for u in uniques.tolist() if u not in index]
            if unknown:
                raise ValueError(f"y holds {_short(unknown[0])}, which is not a class the binner "
                                 f"was fitted on; the classes are {labels.tolist()[:20]!r}")
            lut = np.array([index[u] for u in uniques.tolist()], dtype=np.int64)
            out.append(lut[inverse.reshape(-1)])
        return out, None

    def stability(self, X: Any, sample_weight: Any = None) -> Any:
        """The population stability index of every column between the training rows and X.

        PSI = sum over bins of (q - p) ln(q / p), where p is a bin's share of the training
        weight and q its share of X's weight (rows, with unit weights). A bin empty in both
        samples adds nothing; a bin empty in only one counts with a share of ``PSI_FLOOR``
        (1e-4) there, so that the index stays finite and such a bin weighs as a large shift.
        Usual reading: below 0.1 stable, 0.1 to 0.25 a moderate shift worth a look, above
        0.25 a significant shift.

        Parameters
        ----------
        X : array-like or DataFrame
            A sample with the fitted columns; unseen categories count in the unseen bin.
        sample_weight : array-like, default=None
            A weight per row of X.

        Returns
        -------
        pandas.DataFrame
            One row per column, in input order: ``feature``, ``kind``, ``psi``.
        """
        import pandas as pd

        from ._stats import population_stability
        check_is_fitted(self)
        record = self.fitted_binning_
        X = self._validate_X(X, reset=False)
        w = self._check_weights(sample_weight, X.shape[0]).astype(np.float64)
        psi = [population_stability(c.stats.weight,
                                    np.bincount(codes, weights=w, minlength=c.binning.n_bins))
               for c, codes in zip(record.columns, self._codes(X, strict=False))]
        return pd.DataFrame({"feature": record.names, "kind": [c.kind for c in record.columns],
                             "psi": np.asarray(psi, dtype=np.float64)})

    def summary(self) -> Any:
        """All columns ranked by the strength of their bins, strongest first.

        The strength is the information value (IV) for binary targets, the mean one-vs-rest IV
        over classes for multiclass targets, and the share of the target's weighted variance
        that the bins explain (between-bin over total) for real values.

        Returns
        -------
        pandas.DataFrame
            Columns ``feature``, ``kind`` ("numeric" or "categorical"), ``value_bins``
            (intervals or category groups: what ``max_bins`` counts), ``special_bins``,
            ``n_bins`` (all bins: those and the missing or unseen bin, as ``n_bins_``) and
            the strength under ``iv`` or ``explained_variance``.
        """
        check_is_fitted(self)
        return self.fitted_binning_.summary()

    def plot_binning(self, column: Any, *, metric: str = "auto", ax: Any = None) -> Any:
        """Bars of every bin's count share, with its event rate, WoE or mean on a second axis.

        Parameters
        ----------
        column : str or int
            Fitted column name or position.
        metric : {"auto", "event_rate", "woe", "mean"}, default="auto"
            The line: event rate for binary targets, class shares for multiclass, the mean
            for real values.
        ax : matplotlib Axes, default=None
            Where to draw; by default a new figure.

        Returns
        -------
        matplotlib.figure.Figure
        """
        from ._plots import plot_binning
        check_is_fitted(self)
        return plot_binning(self.fitted_binning_, column, metric=metric, ax=ax)

    def plot_information_values(self, *, top: int | None = None, ax: Any = None) -> Any:
        """Horizontal bars of every column's strength (see :meth:`summary`), strongest on top.

        Parameters
        ----------
        top : int, default=None
            Show only the strongest ``top`` columns.
        ax : matplotlib Axes, default=None

        Returns
        -------
        matplotlib.figure.Figure
        """
        from ._plots import plot_information_values
        check_is_fitted(self)
        return plot_information_values(self.fitted_binning_, top=top, ax=ax)

    def to_html(self, X_test: Any = None, y_test: Any = None, *, X_train: Any = None,
                y_train: Any = None, **kwargs: Any) -> str:
        """A self-contained HTML report (ranking, score views, per-column tables and plots,
        settings).

        With ``X_test`` (a second sample, such as a later month) the report adds a stability
        section (:meth:`stability`) and beside each column's table its table on that sample,
        with every bin's stability term, and its events and WoE when ``y_test`` is given.
        The score views (distribution, gains by score band, ROC and KS curves) of a binary
        target score every row by the sum of its columns' WoE; they need labelled rows, which
        the fit does not keep: ``X_train`` and ``y_train`` (the training rows) and ``X_test``
        and ``y_test``. Keyword arguments (``title``, ``data_description``) go to the report.
        """
        from ._gains import binner_score_views
        from ._report import report_html
        check_is_fitted(self)
        if "scores" not in kwargs:
            kwargs["scores"] = binner_score_views(self, (X_train, y_train), (X_test, y_test))
        return report_html(self.fitted_binning_, params=self.get_params(),
                           **self._second_sample(X_test, y_test), **kwargs)

    def write_report(self, path: Any, X_test: Any = None, y_test: Any = None, *,
                     X_train: Any = None, y_train: Any = None, **kwargs: Any) -> Any:
        """Write :meth:`to_html` to ``path`` (atomically) and return its ``pathlib.Path``."""
        from ._gains import binner_score_views
        from ._report import write_report
        check_is_fitted(self)
        if "scores" not in kwargs:
            kwargs["scores"] = binner_score_views(self, (X_train, y_train), (X_test, y_test))
        return write_report(self.fitted_binning_, path, params=self.get_params(),
                            **self._second_sample(X_test, y_test), **kwargs)

    def edit_bins(self, path: Any, X: Any = None, y: Any = None, sample_weight: Any = None,
                  **kwargs: Any) -> Any:
        """Write a self-contained HTML page to edit the bins by hand, and return its
        ``pathlib.Path``.

        Per column the page shows the bins and the units they are made of, with counts, event
        rates, WoE and IV recomputed in the browser as bins are merged, cut at a fine-bin edge
        or, for categorical columns, as categories move between groups. It exports the edited
        bins as JSON for ``user_splits``. With X and y (and ``sample_weight``), the training
        rows, numeric columns can be cut at the edges of a finer tree; without them the units
        are the fitted bins. Binary targets only. Keyword arguments (``title``, ``fine_bins``:
        most fine bins per numeric column) go to the page.
        """
        from ._editor import write_editor
        check_is_fitted(self)
        return write_editor(self, path, X, y, sample_weight, **kwargs)

    def _second_sample(self, X_test: Any, y_test: Any) -> dict[str, Any]:
        if X_test is None:
            if y_test is not None:
                raise ValueError("y_test needs X_test, the sample it belongs to")
            return {}
        return {"stability": self.stability(X_test),
                "second_tables": [self.binning_table(j, X_test, y_test)
                                  for j in range(self.n_features_in_)]}

    def to_sql(self, column: Any, *, value: str = "bin", column_name: Any = None) -> str:
        """A SQL CASE expression that reproduces the binning of one column.

        Parameters
        ----------
        column : str or int
            Fitted column name or position.
        value : {"bin", "woe", "target"}, default="bin"
            What the expression yields: the bin index (as ``encode="ordinal"``), the bin's WoE
            (binary targets) or its target encoding (when that is one column).
        column_name : str or sequence of str, default=None
            SQL identifier of the column (quoted safely); by default the fitted column name.

        Returns
        -------
        str
            The expression. Numeric bins compare values exactly as ``transform`` does
            (float32 rounding included); NULL and NaN go to the missing bin.
        """
        from ._sql import to_sql
        check_is_fitted(self)
        return to_sql(self.fitted_binning_, column, value=value, column_name=column_name)

    # -- persistence ---------------------------------------------------------------------------

    def to_dict(self) -> dict[str, Any]:
        """The fitted binner as JSON-safe data; :meth:`from_dict` rebuilds it.

        The rebuilt binner transforms without the native module.
        """
        import json
        check_is_fitted(self)
        params = self.get_params()
        for k, v in params.items():
            if isinstance(v, np.ndarray):
                params[k] = v.tolist()
            try:
                json.dumps(params[k])
            except TypeError:
                raise TypeError(f"to_dict cannot store the parameter {k}={v!r}; set it to a "
                                "JSON-safe value (for cv: an int or None) first") from None
        d: dict[str, Any] = {"format": _FORMAT, "params": params,
                             "n_features_in_": int(self.n_features_in_)}
        if hasattr(self, "feature_names_in_"):
            d["feature_names_in_"] = [str(n) for n in self.feature_names_in_]
        d["binning"] = self.fitted_binning_.to_dict()
        return d

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> "SupervisedBinner":
        """Rebuild a fitted binner from :meth:`to_dict` output (this version's or an earlier
        one's)."""
        fmt = d.get("format") if isinstance(d, dict) else None
        if fmt not in (_FORMAT, _FORMAT_1):
            raise ValueError(f"from_dict needs the output of SupervisedBinner.to_dict (format "
                             f"{_FORMAT!r}); got format {_v._shown(fmt)}")
        _v.check_depth(d, "the binner's document")
        params = _v.mapping(_v.entry(d, "params", "binner"), "binner.params")
        _v.only_keys(params, cls._get_param_names(), "binner.params")
        _v.string(params.get("encode", "ordinal"), "binner.params.encode", ENCODINGS)
        _v.string(params.get("handle_unknown", "bin"), "binner.params.handle_unknown",
                  HANDLE_UNKNOWN)
        est = cls(**params)
        n = est.n_features_in_ = _v.integer(_v.entry(d, "n_features_in_", "binner"),
                                            "binner.n_features_in_", 1)
        if "feature_names_in_" in d:
            names = [_v.string(x, f"binner.feature_names_in_[{j}]") for j, x in enumerate(
                _v.sequence(d["feature_names_in_"], "binner.feature_names_in_", n))]
            est.feature_names_in_ = np.asarray(names, dtype=object)
        if fmt == _FORMAT:
            record = load_record(_v.entry(d, "binning", "binner"), "binner.binning")
        else:
            record = _legacy_record(est._names(), *legacy_parts(d, n))
            check_record(record, "binner")
        if len(record) != n or record.names != est._names():
            raise ValueError(f"binner.binning has columns {record.names[:10]!r}; "
                             f"binner.n_features_in_ and feature_names_in_ give "
                             f"{est._names()[:10]!r}")
        est.fitted_binning_ = record
        return est

    def __setstate__(self, state: dict[str, Any]) -> None:
        # Pickles of the first layout hold the fitted attributes themselves; rebuild the record
        # they came from, and keep none of them beside it.
        if "binnings_" in state and "fitted_binning_" not in state:
            state = dict(state)
            names = state.get("feature_names_in_")
            names = [str(n) for n in names] if names is not None else \
                [f"x{j}" for j in range(state["n_features_in_"])]
            params = {k: state.get(k) for k in self._get_param_names()}
            state["fitted_binning_"] = _legacy_record(names, state, params)
            for key in _LAYOUT_1:
                state.pop(key, None)
        # Parameters added since the pickle was written take their defaults.
        import inspect
        defaults = {k: v.default for k, v in inspect.signature(type(self).__init__).parameters.items()
                    if v.default is not inspect.Parameter.empty}
        state = {**{k: v for k, v in defaults.items() if k not in state}, **state}
        super().__setstate__(state)

    # -- fitted attributes, read from the record -----------------------------------------------

    @property
    def binnings_(self) -> list[NumericBinning | CategoricalBinning]:
        """The fitted bins of every column."""
        return [c.binning for c in self.fitted_binning_.columns]

    @property
    def bin_stats_(self) -> list[BinStats]:
        """Per column the training statistics of every bin."""
        return [c.stats for c in self.fitted_binning_.columns]

    @property
    def bin_edges_(self) -> list[np.ndarray | None]:
        """Per numeric column ``[-inf, *thresholds, inf]``; None for categorical columns."""
        return [b.edges if isinstance(b, NumericBinning) else None for b in self.binnings_]

    @property
    def category_groups_(self) -> list[list[list[Any]] | None]:
        """Per categorical column the categories of every bin; None for numeric columns."""
        return [b.groups if isinstance(b, CategoricalBinning) else None for b in self.binnings_]

    @property
    def splits_(self) -> dict[str, list[Any]]:
        """The fitted bins in the shape ``user_splits`` takes: per column name, the interval
        edges of a numeric column or the groups of categories of a categorical one
        (``MISSING`` for missing values). Numeric edges are given as float32 values that route
        exactly as the fitted thresholds do. Edit them and fit again to fix bins by hand."""
        out: dict[str, list[Any]] = {}
        for column in self.fitted_binning_.columns:
            b = column.binning
            if isinstance(b, NumericBinning):
                # Values are float32, so an edge routes like the largest float32 at or below
                # it; giving that one keeps the bins when user_splits rounds edges to float32.
                t = b.thresholds
                f = t.astype(np.float32)
                f = np.where(f.astype(np.float64) > t, np.nextafter(f, np.float32(-np.inf)), f)
                out[column.name] = f.astype(np.float64).tolist()
            else:
                out[column.name] = [list(g) for g in b.groups[:b.n_groups]]
        return out

    @property
    def n_bins_(self) -> npt.NDArray[np.int64]:
        """Bins per column, the missing or unseen bin included."""
        return self.fitted_binning_.n_bins

    @property
    def categorical_(self) -> npt.NDArray[np.bool_]:
        """Which columns were binned as categories."""
        return self.fitted_binning_.categorical

    @property
    def trends_(self) -> list[str | None]:
        """Per column the trend imposed, or None."""
        return [c.trend for c in self.fitted_binning_.columns]

    @property
    def strengths_(self) -> npt.NDArray[np.float64]:
        """Per column the strength of its bins (see :meth:`summary`)."""
        return self.fitted_binning_.strengths

    @property
    def information_values_(self) -> npt.NDArray[np.float64]:
        """``strengths_`` for classification targets; absent for real values."""
        if not self.fitted_binning_.target.is_classification:
            raise AttributeError("information_values_ exists for classification targets only; "
                                 "see strengths_")
        return self.strengths_

    @property
    def target_type_(self) -> str:
        """"binary", "multiclass" or "continuous"."""
        return self.fitted_binning_.target.kind

    @property
    def classes_(self) -> Any:
        """The class labels, a list of them per output for several outputs; absent for real
        values."""
        classes = self.fitted_binning_.target.classes
        if classes is None:
            raise AttributeError("classes_ exists for classification targets only")
        return classes[0] if len(classes) == 1 else list(classes)

    @property
    def n_outputs_(self) -> int:
        """Number of target outputs."""
        return self.fitted_binning_.target.n_outputs

    @property
    def criterion_(self) -> str:
        """The impurity used ("auto" resolved)."""
        return self.fitted_binning_.settings.criterion

    @property
    def min_bin_size_(self) -> int:
        """``min_bin_size`` as a row count."""
        return self.fitted_binning_.settings.min_bin_size
