"""Fitting from chunks of rows: the plan fixed by the first chunk (columns, their kinds, the
target's kind and classes), each chunk's statistics under that plan, and their merge; the
same functions serve ``partial_fit`` in one process and Dask partitions on workers."""
from __future__ import annotations

import dataclasses
import functools
from dataclasses import dataclass
from typing import Any

import numpy as np

from . import _columns as cols
from ._aggregate import ColumnStatistics
from ._target import EncodedTarget, encode_target


@dataclass(frozen=True)
class StreamPlan:
    """What every chunk must agree with: column names and kinds, and the target.

    ``target`` holds the kind, classes, outputs and event class, with no rows.
    """

    names: tuple[str, ...]
    categorical: tuple[bool, ...]
    target: EncodedTarget
    max_distinct: int | None = None   # finite keys kept per numeric column (None: all)
    # Keep (key, y) pairs: absolute error's medians need them (every column), and so do the
    # category chains of several class outputs (categorical columns).
    pairs: bool = False

    @property
    def n_classes(self) -> list[int] | None:
        """Per output, the class count the native trees take (at least 2)."""
        classes = self.target.classes
        return None if classes is None else [max(2, len(c)) for c in classes]


def _short(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 40 else text[:40] + "..."


def fixed_classes(classes: Any, n_outputs: int) -> list[np.ndarray]:
    """The ``classes`` argument of partial_fit, per output as sorted distinct labels."""
    per_output = list(classes) if n_outputs > 1 else [classes]
    if len(per_output) != n_outputs:
        raise ValueError(f"classes gives labels for {len(per_output)} outputs, but y has "
                         f"{n_outputs}; give one list of labels per output")
    out = []
    for labels in per_output:
        arr = np.asarray(labels)
        if arr.ndim != 1 or arr.size < 2:
            raise ValueError(f"classes={_short(labels)} is not allowed; give at least two "
                             "distinct labels per output")
        try:
            uniq = np.unique(arr)
        except TypeError:
            raise ValueError(f"classes={_short(labels)} mixes label types that cannot be "
                             "ordered") from None
        if uniq.size != arr.size:
            raise ValueError(f"classes={_short(labels)} repeats a label; give distinct labels")
        out.append(uniq)
    return out


def target_under(y: Any, kind: str, classes: list[np.ndarray] | None, n_outputs: int | None
                 ) -> EncodedTarget:
    """A chunk's target encoded under a fixed ``kind`` and ``classes`` (per output): class
    indices among those classes. Raises ValueError for another kind of target, another number
    of outputs or a label outside the classes."""
    if kind == "continuous":
        try:
            t = encode_target(y, "continuous")
        except ValueError as exc:
            raise ValueError(f"y is no longer real values, as in the first call: {exc}") from None
    else:
        try:
            t = encode_target(y, "multiclass")
        except ValueError as exc:
            raise ValueError(f"y no longer holds class labels ({kind}), as in the first call: "
                             f"{exc}") from None
    if n_outputs is not None and t.n_outputs != n_outputs:
        raise ValueError(f"y has {t.n_outputs} output(s), but the first call had {n_outputs}")
    if classes is None or t.classes is None:
        return t
    codes = np.array(t.codes)  # mapped output by output; t.codes may be y itself
    for o, (fixed, local) in enumerate(zip(classes, t.classes)):
        try:
            at = np.searchsorted(fixed, local)
        except TypeError:
            raise ValueError(f"y holds labels such as {_short(local[0].item())}, of another type "
                             f"than the classes {fixed.tolist()[:10]!r}") from None
        at = np.minimum(at, fixed.size - 1)
        new = fixed[at] != local
        if new.any():
            where = "" if t.n_outputs == 1 else f" in output {o}"
            raise ValueError(f"y holds the class {_short(local[new][0].item())}{where}, which is "
                             f"not among the classes {fixed.tolist()[:10]!r} fixed by the first "
                             "call; pass every class with classes= in the first call")
        codes[:, o] = at[codes[:, o]]
    return EncodedTarget(kind, codes, None, list(classes), t.was_1d)


def check_weights(sample_weight: Any, n: int) -> np.ndarray | None:
    """A chunk's weights as float64: finite and >= 0 (a chunk may weigh nothing); None for
    none given, a weight of 1 on every row."""
    if sample_weight is None:
        return None
    try:
        w = np.asarray(sample_weight, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError("sample_weight must be numbers, got "
                         f"{type(sample_weight).__name__}") from None
    if w.ndim == 0:
        w = np.full(n, float(w))
    if w.shape != (n,):
        raise ValueError(f"sample_weight has shape {w.shape}, but X has {n} rows; give one "
                         "weight per row")
    bad = ~np.isfinite(w) | (w < 0)
    if bad.any():
        raise ValueError(f"sample_weight holds {float(w[bad][0])!r} at row {int(np.argmax(bad))}; "
                         "weights must be finite and >= 0")
    if (w > np.finfo(np.float32).max).any():
        raise ValueError("sample_weight holds values above float32's range (3.4e38); "
                         "rescale the weights")
    # The trees read weights as float32.
    return w.astype(np.float32).astype(np.float64)


def chunk_statistics(plan: StreamPlan, X: Any, target: EncodedTarget, w: np.ndarray | None,
                     merged_with: list[ColumnStatistics] | None = None
                     ) -> list[ColumnStatistics]:
    """The statistics of every column of one chunk, its target already encoded under the
    plan; with ``merged_with``, each merged with that column's statistics as soon as it is
    made, so that one column's chunk statistics are held at a time."""
    if target.is_classification:
        n_classes = max(plan.n_classes or [2])
        # Class indices are far below 2**63: read as int64 without a copy.
        y: dict[str, Any] = {"y_codes": [c.view(np.int64) for c in target.codes.T],
                             "n_classes": n_classes}
        pairs_of = plan.categorical if plan.pairs else (False,) * len(plan.names)
    else:
        assert target.values is not None
        y = {"y_values": [np.ascontiguousarray(v) for v in target.values.T]}
        pairs_of = (plan.pairs,) * len(plan.names)
    numeric = [j for j, c in enumerate(plan.categorical) if not c]
    block = cols.numeric_block(X, numeric, plan.names)
    out = []
    for j, (name, categorical) in enumerate(zip(plan.names, plan.categorical)):
        column = cols.get_column(X, j)
        data: Any = cols.factorize(column, name) if categorical else \
            block[j] if j in block else cols.numeric_values(column, name)
        stats = ColumnStatistics.of_column(data, w, **y, pairs=pairs_of[j],
                                           max_keys=plan.max_distinct) \
            .within(plan.max_distinct, name)
        out.append(stats if merged_with is None else
                   merged_with[j].merge_within(stats, plan.max_distinct, name))
        del data, stats
    return out


def _partition_target(plan: StreamPlan, X: Any, y: Any, sample_weight: Any
                      ) -> tuple[np.ndarray, np.ndarray | None] | None:
    """A partition's y and checked weights as arrays, read on a worker; None when it has no
    rows."""
    n = len(X)
    if n == 0:
        return None
    if isinstance(X, np.ndarray) and (X.ndim != 2 or X.shape[1] != len(plan.names)):
        raise ValueError(f"a partition of X has shape {X.shape}; expected {len(plan.names)} "
                         "columns")
    y = np.asarray(y.to_numpy() if hasattr(y, "to_numpy") else y)
    if y.shape[0] != n:
        raise ValueError(f"a partition of y has {y.shape[0]} rows, but its partition of X has "
                         f"{n}; give X and y the same partitions, for example y as the name "
                         "of a column of X (fit(frame, \"target\"))")
    weight = None if sample_weight is None else np.asarray(
        sample_weight.to_numpy() if hasattr(sample_weight, "to_numpy") else sample_weight)
    return y, check_weights(weight, n)


def partition_statistics(plan: StreamPlan, X: Any, y: Any, sample_weight: Any
                         ) -> list[ColumnStatistics] | None:
    """The statistics of one partition read on a worker (None when it has no rows)."""
    read = _partition_target(plan, X, y, sample_weight)
    if read is None:
        return None
    t = plan.target
    return chunk_statistics(plan, X, target_under(read[0], t.kind, t.classes, t.n_outputs),
                            read[1])


def merge_columns(a: list[ColumnStatistics] | None, b: list[ColumnStatistics] | None,
                  max_distinct: int | None = None, names: tuple[str, ...] | None = None
                  ) -> list[ColumnStatistics] | None:
    """Two chunks' statistics together, column by column, within the cap on distinct values
    (None stands for no rows); ``names`` name the columns in errors."""
    if a is None:
        return b
    if b is None:
        return a
    return [x.merge_within(z, max_distinct, None if names is None else names[j])
            for j, (x, z) in enumerate(zip(a, b))]


def partition_labels(y: Any) -> list[np.ndarray] | None:
    """A partition's distinct labels per output, or None when it holds real values that are
    not whole numbers: a first pass over the partitions fixes the classes from these."""
    y = np.asarray(y.to_numpy() if hasattr(y, "to_numpy") else y)
    y = y.reshape(y.shape[0], -1)
    if y.dtype.kind == "f" and not np.all(y == np.floor(y)):
        return None
    try:
        return [np.unique(y[:, o]) for o in range(y.shape[1])]
    except TypeError:
        raise ValueError("y mixes label types that cannot be ordered (for example str and "
                         "int); use one type per output") from None


def rowless(target: EncodedTarget) -> EncodedTarget:
    """A target without its rows, as a plan keeps it."""
    return dataclasses.replace(target, codes=target.codes[:0], values=None
                               if target.values is None else target.values[:0])


def merge_many(*parts: list[ColumnStatistics] | None, max_distinct: int | None = None,
               names: tuple[str, ...] | None = None) -> list[ColumnStatistics] | None:
    """Several chunks' statistics together: one step of the tree reduction."""
    out: list[ColumnStatistics] | None = None
    for p in parts:
        out = merge_columns(out, p, max_distinct, names)
    return out


def union_many(*parts: list[np.ndarray] | None) -> list[np.ndarray] | None:
    """Partitions' labels together (None, real values, wins)."""
    if any(p is None for p in parts):
        return None
    present = [p for p in parts if p is not None]
    return [functools.reduce(np.union1d, [p[o] for p in present])
            for o in range(len(present[0]))]


_FAN_IN = 8  # partitions' results merged per task of the reduction tree


def dask_reduce(parts: list[Any], combine: Any, verbose: int, what: str) -> Any:
    """Computes the delayed per-partition ``parts`` and reduces them by a tree of ``combine``
    tasks on the workers, so that only the final result reaches this process.

    With ``verbose``, a line per finished partition goes to stderr: through the distributed
    client's futures when one is active, through a scheduler callback otherwise.
    """
    import sys
    import time

    from dask.delayed import delayed

    def tree(level: list[Any], submit: Any) -> Any:
        while len(level) > 1:
            level = [submit(combine, *level[i:i + _FAN_IN]) if len(level[i:i + _FAN_IN]) > 1
                     else level[i] for i in range(0, len(level), _FAN_IN)]
        return level[0]

    started, total = time.perf_counter(), len(parts)

    def report(done: int) -> None:
        print(f"{what}: {done}/{total} partitions ({time.perf_counter() - started:.1f} s)",
              file=sys.stderr, flush=True)

    client: Any = None
    if verbose:
        try:
            from distributed import get_client
            client = get_client()
        except (ImportError, ValueError):
            client = None
    if client is not None:
        import distributed
        as_completed: Any = distributed.as_completed
        futures = client.compute(parts)
        for done, _ in enumerate(as_completed(futures), 1):
            report(done)
        return tree(futures, client.submit).result()
    final = tree(parts, lambda f, *a: delayed(f)(*a))
    if not verbose:
        return final.compute()
    from dask import callbacks
    base: Any = callbacks.Callback

    names = {p.key for p in parts}
    count = [0]

    class _Progress(base):  # type: ignore[misc]
        def _posttask(self, key: Any, result: Any, dsk: Any, state: Any, worker: Any) -> None:
            if key in names:
                count[0] += 1
                report(count[0])

    progress: Any = _Progress
    with progress():
        return final.compute()


def _head(part: Any, n: int) -> Any:
    return part.iloc[:n] if hasattr(part, "iloc") else part[:n]


def first_rows(part: Any, n: int = 1000) -> Any:
    """Up to ``n`` first rows of a delayed partition, computed (however few it holds)."""
    from dask.delayed import delayed
    return delayed(_head)(part, n).compute()


def named_columns(X: Any, y: Any, sample_weight: Any) -> tuple[Any, Any, Any]:
    """``y`` and ``sample_weight`` given as names of columns of the frame ``X`` taken out of
    it: the features are the other columns. Values other than a str pass through."""
    named = {k: v for k, v in (("y", y), ("sample_weight", sample_weight)) if isinstance(v, str)}
    if not named:
        return X, y, sample_weight
    if not hasattr(X, "columns"):
        k, v = next(iter(named.items()))
        raise ValueError(f"{k}={_short(v)} names a column, but X ({type(X).__name__}) has no "
                         f"named columns; pass {k} as values")
    held = [str(c) for c in X.columns]
    for k, v in named.items():
        if v not in held:
            raise ValueError(f"{k}={_short(v)} names no column of X, whose columns are "
                             f"{held[:10]!r}")
    if len(set(named.values())) < len(named):
        raise ValueError(f"y and sample_weight both name the column {_short(y)}; the target "
                         "and the weights need a column each")
    features = X.drop(columns=list(named.values()))
    return (features, X[y] if "y" in named else y,
            X[sample_weight] if "sample_weight" in named else sample_weight)


def _co_aligned(*frames: Any) -> bool:
    """Whether Dask frames derive from one source by partition-wise steps only, so that their
    partitions hold the same rows: what Dask itself asks before a partition-wise assign."""
    try:
        from dask.dataframe.dask_expr import _expr
    except ImportError:  # a Dask without expressions: partitions are matched as they are
        return False
    co_aligned: Any = getattr(_expr, "are_co_aligned", None)
    if co_aligned is None:
        return False
    try:
        return bool(co_aligned(*(f.expr for f in frames)))
    except AttributeError:
        return False


def _take(part: Any, columns: list[str], renamed: Any) -> Any:
    """Columns of a partition of a combined frame, under their own names again: a Series
    for one column given as a Series (``renamed`` its name), else a DataFrame."""
    if isinstance(renamed, list):
        return part[columns].set_axis(renamed, axis=1)
    return part[columns[0]].rename(renamed)


def _one_frame(X: Any, others: dict[str, Any]) -> tuple[list[Any], ...] | None:
    """The partitions of X, y and sample_weight read from one frame that holds them all, or
    None when they do not come from one source.

    Dask plans each collection on its own: columns projected out of one Parquet dataset may
    be read as partitions of other sizes (small row groups are fused), so their partitions no
    longer match X's. Joined into one frame first, every partition holds whole rows of all.
    """
    present = {k: o for k, o in others.items() if o is not None}
    if not present or not _co_aligned(X, *present.values()):
        return None
    taken = {str(c) for c in X.columns}
    columns: dict[str, tuple[list[str], Any]] = {}
    assigned: dict[str, Any] = {}
    for k, o in present.items():
        series = getattr(o, "ndim", 2) == 1  # a Dask Series has ``columns`` too
        parts = [o] if series else [o[c] for c in o.columns]
        names = []
        for i, part in enumerate(parts):
            name = f"__binforge_{k}_{i}"
            while name in taken:
                name += "_"
            taken.add(name)
            names.append(name)
            assigned[name] = part
        columns[k] = (names, o.name if series else list(o.columns))
    frame = X.assign(**assigned)
    features = [c for c in frame.columns if c in set(X.columns)]
    from dask.delayed import delayed
    rows = list(frame.to_delayed())
    out: list[list[Any]] = [[delayed(_take)(p, features, list(X.columns)) for p in rows]]
    for k, o in others.items():
        out.append([None] * len(rows) if o is None else
                   [delayed(_take)(p, *columns[k]) for p in rows])
    return tuple(out)


def dask_partitions(X: Any, y: Any, sample_weight: Any) -> tuple[list[Any], ...]:
    """The delayed partitions of a Dask DataFrame or Array ``X`` (whole rows) and of ``y`` and
    ``sample_weight`` partitioned like it (None stays None for every partition).

    A ``y`` or ``sample_weight`` derived from the same source as X (columns of one frame) is
    read with X, from one frame, whatever partitions Dask would plan for each alone."""
    others = {"y": y, "sample_weight": sample_weight}
    if hasattr(X, "map_partitions"):  # a DataFrame; Arrays have partitions too
        for name, o in others.items():
            if o is not None and not (cols.is_dask_collection(o)
                                      and hasattr(o, "map_partitions")):
                raise ValueError(f"X is a Dask DataFrame, so {name} must be a Dask Series or "
                                 f"DataFrame partitioned like it, not {type(o).__name__}, or "
                                 "the name of a column of X")
        joined = _one_frame(X, others)
        if joined is not None:
            return joined
        parts_x = list(X.to_delayed())
        out: list[list[Any]] = [parts_x]
        for name, o in others.items():
            if o is None:
                out.append([None] * len(parts_x))
                continue
            if o.npartitions != X.npartitions:
                raise ValueError(f"X has {X.npartitions} partitions but {name} has "
                                 f"{o.npartitions}; partition them alike, or give {name} as "
                                 "the name of a column of X")
            out.append(list(o.to_delayed()))
            if len(out[-1]) != len(parts_x):
                raise ValueError(f"X is read as {len(parts_x)} partitions but {name} as "
                                 f"{len(out[-1])}; give {name} as the name of a column of X, "
                                 "or as a column of the same frame")
        return tuple(out)
    X = X.rechunk({1: -1}) if X.ndim == 2 else X
    parts_x = list(X.to_delayed().ravel())
    out = [parts_x]
    for name, o in others.items():
        if o is None:
            out.append([None] * len(parts_x))
            continue
        if not cols.is_dask_collection(o):
            import dask.array
            from_array: Any = dask.array.from_array
            o = from_array(np.asarray(o), chunks=(X.chunks[0],) + tuple(
                (s,) for s in np.shape(o)[1:]))
        if hasattr(o, "map_partitions") or o.shape[0] != X.shape[0]:
            raise ValueError(f"X is a Dask Array, so {name} must be an array with as many "
                             "rows")
        o = o.rechunk({0: X.chunks[0], **({1: -1} if o.ndim == 2 else {})})
        out.append(list(o.to_delayed().ravel()))
    return tuple(out)


def reduce_partitions(read: Any, combine: Any, plan: StreamPlan, parts: tuple[list[Any], ...],
                      verbose: int, what: str) -> Any:
    """``read(plan, X, y, sample_weight)`` of every partition, reduced by ``combine`` with the
    plan's cap on distinct values (see ``dask_reduce``)."""
    from dask.delayed import delayed
    tasks = [delayed(read)(plan, xp, yp, wp) for xp, yp, wp in zip(*parts)]
    done = dask_reduce(tasks, functools.partial(combine, max_distinct=plan.max_distinct,
                                                names=plan.names), verbose, what)
    if done is None:
        raise ValueError("X has no rows; a fit needs at least one")
    return done


Labelled = tuple[list[np.ndarray], list[ColumnStatistics]]  # a partition's labels and stats


def partition_labelled_statistics(plan: StreamPlan, X: Any, y: Any, sample_weight: Any
                                  ) -> Labelled | None:
    """One pass over a partition whose target is class labels not known yet: its own labels
    per output, and its statistics with class indices among them (see ``merge_labelled``)."""
    read = _partition_target(plan, X, y, sample_weight)
    if read is None:
        return None
    target = encode_target(read[0], "multiclass")
    assert target.classes is not None
    local = dataclasses.replace(plan, target=rowless(target))
    return target.classes, chunk_statistics(local, X, target, read[1])


def _relabelled(stats: ColumnStatistics, local: list[np.ndarray], union: list[np.ndarray],
                width: int) -> ColumnStatistics:
    """Statistics with class indices among ``local`` labels, moved to indices among
    ``union`` (per output), on a class axis of ``width``."""
    assert stats.class_weight is not None and stats.class_rows is not None
    n_out, n_keys, _ = stats.class_weight.shape
    cw = np.zeros((n_out, n_keys, width))
    cr = np.zeros((n_out, n_keys, width), dtype=np.int64)
    for o in range(n_out):
        at = np.searchsorted(union[o], local[o])
        cw[o][:, at] = stats.class_weight[o][:, :local[o].size]
        cr[o][:, at] = stats.class_rows[o][:, :local[o].size]
    pairs: dict[str, Any] = {}
    if stats.pair_y is not None:
        # Both label lists are sorted, so the moved indices keep the pairs' order.
        pairs["pair_y"] = np.stack([np.searchsorted(union[o], local[o])[
            stats.pair_y[o].astype(np.int64)] for o in range(n_out)]).astype(np.float64)
    return dataclasses.replace(stats, class_weight=cw, class_rows=cr, **pairs)


def merge_labelled(*parts: Labelled | None, max_distinct: int | None = None,
                   names: tuple[str, ...] | None = None) -> Labelled | None:
    """Partitions' labelled statistics together: the union of their labels, and their
    statistics merged with class indices among that union."""
    present = [p for p in parts if p is not None]
    if not present:
        return None
    try:
        union = [functools.reduce(np.union1d, [p[0][o] for p in present])
                 for o in range(len(present[0][0]))]
    except TypeError:
        raise ValueError("y mixes label types that cannot be ordered (for example str and "
                         "int) across partitions; use one type per output") from None
    width = max(2, max(u.size for u in union))
    merged: list[ColumnStatistics] | None = None
    for labels, stats in present:
        merged = merge_columns(merged, [_relabelled(s, labels, union, width) for s in stats],
                               max_distinct, names)
    assert merged is not None
    return union, merged
