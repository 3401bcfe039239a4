"""The fit over rows in memory: the inputs checked, the columns cut into jobs, the jobs run on
threads, processes (over one shared copy of the table) or Dask workers, and the record built
from their fits."""
from __future__ import annotations

import dataclasses
from typing import Any, Iterable, Iterator, NamedTuple

import numpy as np
from joblib import effective_n_jobs
from sklearn.utils.validation import validate_data

from . import _columns as cols
from . import _params
from ._params import Binner
from ._pipeline import ColumnFit, ColumnOptions, GrowthLimits, TrainTarget
from ._record import BinningSettings, ColumnBinning, FineBins, FittedBinning, TargetInfo
from ._sharing import PREFER, SharedFolder, backend_kind, thread_count
from ._source_rows import fit_categorical, fit_numeric
from ._stream import check_weights
from ._target import EncodedTarget, encode_target

_CHUNK = 8  # columns per job: few enough to balance two workers over tens of columns
# Columns per job on threads: a job there costs nothing to send, so small jobs balance best;
# two adjacent columns still share the cache lines of a row-major table when read.
_THREAD_CHUNK = 2


Column = tuple[Any, bool, ColumnOptions]  # a column's data, whether categorical, its options
Kept = list[tuple[str, type[Warning]]]  # warnings a job kept for the caller to issue
Chunk = list[Column] | cols.ColumnChunk


class Prepared(NamedTuple):
    """A fit's checked inputs: the table, target, weights, criterion and per-column plan."""

    X: Any
    target: EncodedTarget
    weight: np.ndarray
    criterion: str
    categorical: list[bool]
    options: list[ColumnOptions]


def _fit_chunk(columns: Chunk, kept: Kept, target: TrainTarget,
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


def validated(est: Binner, X: Any, reset: bool) -> Any:
    """X checked as scikit-learn checks it, frames kept as they are; ``reset`` (a fit) sets
    the column names and count."""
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
        X = validate_data(est, X, reset=reset, skip_check_array=True)
        if X.shape[0] < 1:
            raise ValueError(f"Found array with 0 sample(s) (shape={tuple(X.shape)}) while a "
                             "minimum of 1 is required.")
        if X.shape[1] < 1:
            raise ValueError(f"Found array with 0 feature(s) (shape={tuple(X.shape)}) while "
                             "a minimum of 1 is required.")
    else:
        X = validate_data(est, X, reset=reset, dtype=None, ensure_all_finite=False)
    return X


def check_weights_of_rows(sample_weight: Any, n: int) -> np.ndarray:
    """``sample_weight`` checked as float32, ones when None; some row must weigh."""
    w = check_weights(sample_weight, n)
    if w is None:
        return np.ones(n, dtype=np.float32)
    w32 = w.astype(np.float32)
    if not (w32 > 0).any():
        raise ValueError("sample_weight is zero for every row; at least one row needs a "
                         "positive weight")
    return w32


def no_target(y: Any) -> None:
    if y is None:
        raise ValueError("SupervisedBinner requires y to be passed, but the target y is None; "
                         "the bins are grown against a target")


def prepare(est: Binner, X: Any, y: Any, sample_weight: Any) -> Prepared:
    """Checks the inputs and parameters of a fit, shared by ``fit`` and ``fit_transform``."""
    no_target(y)
    X = est._validate_X(X, reset=True)
    n = X.shape[0]
    target = encode_target(y, est.target_type, est._numbers_are_values())
    if target.codes.shape[0] != n:
        raise ValueError(f"y has {target.codes.shape[0]} rows but X has {n}; they must match")
    w = check_weights_of_rows(sample_weight, n)
    crit = _params.check_params(est, target)
    target = _params.with_event(est, target)
    mask = cols.resolve_categorical(X, est.categorical_features,
                                    getattr(est, "feature_names_in_", None))
    return Prepared(X, target, w, crit, mask, _params.column_options(est, mask))


def column_chunks(est: Binner, X: Any, mask: list[bool], options: list[ColumnOptions],
                  step: int = _CHUNK) -> Iterator[cols.ColumnChunk]:
    """The columns as the fit jobs take them, a few at a time, not read yet.

    Columns are read chunk by chunk, so that only a chunk's float32 copies exist at once.
    """
    names = est._names()
    for j0 in range(0, len(mask), step):
        js = slice(j0, min(j0 + step, len(mask)))
        yield cols.ColumnChunk(X, list(range(len(mask)))[js], options[js], mask[js], names)


def fit_rows(est: Binner, X: Any, y: Any, sample_weight: Any) -> None:
    """``fit`` over a table in memory."""
    p = prepare(est, X, y, sample_weight)
    rows = None  # every row
    kind = backend_kind(est.n_jobs)
    if isinstance(p.X, np.ndarray) and p.X.dtype.kind in "fiu" and not any(p.categorical) \
            and kind == "processes":
        # Process workers read their columns from one shared copy of the table; what
        # float32 loses is counted here, so that the warning reaches the caller.
        cols.check_float32(p.X, est._names())
        with SharedFolder() as folder:
            shared = folder.share(p.X)
            # Jobs cost little here, so smaller chunks balance the workers better.
            step = max(1, _CHUNK // 2)
            n_cols = len(p.categorical)
            chunks = [cols.ColumnChunk(shared, list(range(j0, min(j0 + step, n_cols))),
                                       p.options[j0:j0 + step])
                      for j0 in range(0, n_cols, step)]
            fit_from_data(est, chunks, p, rows, folder)
        return
    step = _THREAD_CHUNK if kind == "here" else _CHUNK
    chunks: Iterable[Chunk] = column_chunks(est, p.X, p.categorical, p.options, step)
    if kind == "here" and effective_n_jobs(est.n_jobs) == 1:
        # One job at a time: the jobs share one read of the table's numeric columns (where
        # that read makes a block) rather than each reading every row for its two columns.
        # Threads keep their own reads, which run in parallel.
        block = cols.numeric_block(p.X, [j for j, c in enumerate(p.categorical) if not c],
                                   est._names(), budgeted=True)
        if block:
            chunks = (dataclasses.replace(c, block=block) for c in chunks)
    fit_from_data(est, chunks, p, rows)


def _small_codes(codes: np.ndarray, n_classes: int) -> np.ndarray:
    # The per-bin class counts gather these at random rows; one byte per row keeps the gather in
    # cache where eight would not.
    dtype = np.uint8 if n_classes <= 1 << 8 else np.uint16 if n_classes <= 1 << 16 else np.int64
    return np.ascontiguousarray(codes, dtype=dtype)


def train_target(target: EncodedTarget, w: np.ndarray) -> TrainTarget:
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


def grow(est: Binner, chunks: Iterable[Chunk], target: EncodedTarget,
         w: np.ndarray, crit: str, rows: np.ndarray | None,
         folder: SharedFolder | None = None) -> tuple[list[ColumnFit], GrowthLimits]:
    """Bins of every column, grown on ``rows`` (None: every row), dropping those of zero
    weight; and the limits they were grown under."""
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
    tt = train_target(sub, w if full else w[rows])
    limits = _params.limits(est, crit, w.size if rows is None else rows.size, target)

    def take(d: Any, categorical: bool) -> Any:
        if full:
            return d
        return (d[0], d[1][rows]) if categorical else d[rows]

    # Jobs in this process, and process workers reading a shared table, read their own
    # columns; a job sent elsewhere is sent its columns, read here.
    read_in_job = folder is not None or backend_kind(est.n_jobs) == "here"

    def job(chunk: Chunk) -> tuple[Any, Kept]:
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
    threads = thread_count(est.n_jobs)
    if threads:
        results = _on_threads(threads, (job(chunk) for chunk in chunks), tt, limits)
    else:
        from joblib import Parallel, delayed
        results = Parallel(n_jobs=est.n_jobs, prefer=PREFER, return_as="generator",
                           max_nbytes=None if folder is None else "1M")(
            delayed(_fit_chunk)(*job(chunk), tt, limits) for chunk in chunks)
    done = list(_reported(est, results))
    cols.issue_warnings([w for _, kept in done for w in kept])
    return [fitted for fits, _ in done for fitted in fits], limits


def _reported(est: Binner, results: Iterable[tuple[list[ColumnFit], Kept]]
              ) -> Iterator[tuple[list[ColumnFit], Kept]]:
    """The jobs' results as they come, with a line of progress per job when verbose."""
    if not est.verbose:
        yield from results
        return
    import sys
    import time
    started, columns = time.perf_counter(), 0
    total = getattr(est, "n_features_in_", None)
    for fits, kept in results:
        columns += len(fits)
        print(f"{type(est).__name__}: {columns}{'' if total is None else f'/{total}'} "
              f"columns binned ({time.perf_counter() - started:.1f} s)", file=sys.stderr,
              flush=True)
        yield fits, kept


def fit_from_data(est: Binner, chunks: Iterable[Chunk], p: Prepared,
                  rows: np.ndarray | None, folder: SharedFolder | None = None) -> None:
    fitted, limits = grow(est, chunks, p.target, p.weight, p.criterion, rows, folder)
    est.fitted_binning_ = record_of(est, fitted, p.target, limits)
    est.__dict__.pop("_stream", None)  # a fit over rows starts any partial_fit afresh


def target_info(target: EncodedTarget) -> TargetInfo:
    classes = tuple(target.classes) if target.classes is not None else None
    return TargetInfo(target.kind, target.n_outputs, classes,
                      target.event if target.is_classification else None)


def _int_or_none(v: Any) -> int | None:
    return None if v is None else int(v)


def record_of(est: Binner, fitted: list[ColumnFit], target: EncodedTarget,
              limits: GrowthLimits) -> FittedBinning:
    """The record of a fit grown under ``limits``."""
    settings = BinningSettings(limits.criterion, limits.min_leaf_size,
                               _int_or_none(est.max_bins), _int_or_none(est.max_depth),
                               float(est.min_gain), est.monotonic_trend, est.special_bins,
                               limits.categorical_method, limits.min_category_size,
                               limits.max_pvalue, limits.min_bin_events,
                               limits.max_column_pvalue, limits.method, limits.min_diff)
    columns = tuple(ColumnBinning(name, f.binning, f.stats, f.trend, f.one_bin_reason,
                                  None if f.fine is None else FineBins(*f.fine), f.bin_count)
                    for name, f in zip(est._names(), fitted))
    return FittedBinning(columns, target_info(target), settings)
