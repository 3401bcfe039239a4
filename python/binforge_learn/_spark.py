"""Spark DataFrames: a fit from statistics gathered inside each partition and merged on the
driver, and a transform written as Spark SQL expressions.

Nothing here imports pyspark until a Spark DataFrame is given: the check that tells one apart
reads only its type.
"""
from __future__ import annotations

import dataclasses
import pickle
import re
import sys
import time
from typing import Any, Callable, Iterator

import numpy as np

from . import _columns as cols
from ._binning import CategoricalBinning
from ._dask import plan_of_labels
from ._record import column_encoding
from ._sql import binning_case
from ._stream import (StreamPlan, merge_labelled, merge_many, partition_labelled_statistics,
                      partition_labels, partition_statistics, rowless, union_many)
from ._target import EncodedTarget

from ._params import Binner as SupervisedBinner  # untyped: _estimator imports this module

_HEAD = 1000  # rows that fix the column names and kinds, as a Dask fit reads its first rows


def is_spark_frame(X: Any) -> bool:
    """Whether X is a Spark DataFrame (classic or Connect), without importing pyspark."""
    t = type(X)
    return t.__module__.split(".")[0] == "pyspark" and hasattr(X, "mapInPandas") \
        and hasattr(X, "schema")


def _short(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 40 else text[:40] + "..."


def _quoted(name: str) -> str:
    """A Spark SQL identifier: back-quoted, inner back-quotes doubled."""
    return "`" + name.replace("`", "``") + "`"


# -- fitting -----------------------------------------------------------------------------------


def _named(sdf: Any, y: Any, sample_weight: Any) -> tuple[list[str], list[str], str | None]:
    """The feature, target and weight columns of a Spark fit: y (one name, or a list of names
    for several outputs) and sample_weight name columns, and every other column is a feature."""
    held = list(sdf.columns)
    if isinstance(y, str):
        targets = [y]
    elif isinstance(y, (list, tuple)) and y and all(isinstance(v, str) for v in y):
        targets = list(y)
    else:
        raise ValueError(f"X is a Spark DataFrame, so y must name its target column (a str, or "
                         f"a list of str for several outputs), not {type(y).__name__}")
    if sample_weight is not None and not isinstance(sample_weight, str):
        raise ValueError("X is a Spark DataFrame, so sample_weight must name its weight "
                         f"column (a str), not {type(sample_weight).__name__}")
    named = targets + ([sample_weight] if sample_weight is not None else [])
    for v in named:
        if v not in held:
            raise ValueError(f"{'sample_weight' if v is sample_weight else 'y'}={_short(v)} "
                             f"names no column of X, whose columns are {held[:10]!r}")
    if len(set(named)) < len(named):
        raise ValueError(f"y and sample_weight name the same column twice ({named!r}); give "
                         "every target and the weights a column each")
    features = [c for c in held if c not in set(named)]
    if not features:
        raise ValueError("X holds no column besides the target and weights; nothing to bin")
    return features, targets, sample_weight


def _target_kind(field: Any) -> str:
    """The NumPy kind that a Spark column's values take in pandas ("O" for all but numbers
    and bools, as text and decimals arrive as objects)."""
    from pyspark.sql import types as T
    t = field.dataType
    if isinstance(t, T.BooleanType):
        return "b"
    if isinstance(t, (T.ByteType, T.ShortType, T.IntegerType, T.LongType)):
        return "i"
    if isinstance(t, (T.FloatType, T.DoubleType)):
        return "f"
    return "O"


def _records(frame: Any, gather: Callable[[Iterator[Any]], Any]) -> list[Any]:
    """``gather(batches)`` of every partition of ``frame``, run inside the partition over its
    pandas batches; one pickled record per partition reaches the driver.

    A ValueError or TypeError raised in a partition comes back as a record and is raised
    here again, so a Spark fit refuses bad input as the fit in memory does.
    """
    import pandas as pd

    def per_partition(batches: Iterator[Any]) -> Iterator[Any]:
        try:
            done = gather(batches)
        except (ValueError, TypeError) as exc:
            done = _Refused(exc)
        if done is not None:
            yield pd.DataFrame({"record": [pickle.dumps(done, protocol=pickle.HIGHEST_PROTOCOL)]})

    rows = frame.mapInPandas(per_partition, "record binary").collect()
    out = [pickle.loads(bytes(r[0])) for r in rows]
    for r in out:
        if isinstance(r, _Refused):
            raise r.exc
    return out


@dataclasses.dataclass
class _Refused:
    exc: Exception


def _head_of(batches: Iterator[Any]) -> Any:
    import pandas as pd
    parts = list(batches)
    return pd.concat(parts, ignore_index=True) if parts else None


def _split(batch: Any, n_x: int, n_y: int, was_1d: bool, weighted: bool
           ) -> tuple[Any, Any, Any]:
    """A batch of feature, target and weight columns, as X, y and sample_weight."""
    X = batch.iloc[:, :n_x]
    y = batch.iloc[:, n_x] if was_1d else batch.iloc[:, n_x:n_x + n_y]
    return X, y, batch.iloc[:, n_x + n_y] if weighted else None


def _statistics(read: Callable[..., Any], combine: Callable[..., Any], plan: StreamPlan,
                n_y: int, was_1d: bool, weighted: bool) -> Callable[[Iterator[Any]], Any]:
    """A partition's gatherer: every batch's statistics (``read``), merged into the
    partition's as they come (``combine``), so a partition holds one batch and one record."""
    n_x = len(plan.names)

    def gather(batches: Iterator[Any]) -> Any:
        merged = None
        for batch in batches:
            part = read(plan, *_split(batch, n_x, n_y, was_1d, weighted))
            merged = combine(merged, part, max_distinct=plan.max_distinct, names=plan.names)
        return merged
    return gather


def _labels(n_y: int, was_1d: bool) -> Callable[[Iterator[Any]], Any]:
    def gather(batches: Iterator[Any]) -> Any:
        found = None
        for batch in batches:
            y = batch.iloc[:, 0] if was_1d else batch
            found = partition_labels(y) if found is None else union_many(found,
                                                                         partition_labels(y))
            if found is None:
                return _REAL
        return found
    return gather


_REAL = "real"  # a partition's y holds values that are not whole numbers


def spark_fit(est: SupervisedBinner, sdf: Any, y: Any, sample_weight: Any) -> None:
    """Fit ``est`` on a Spark DataFrame (see ``SupervisedBinner.fit``).

    Every partition reads its rows as pandas batches, makes each batch's statistics and merges
    them as they come; the driver merges the partitions' records and bins them as a Dask fit
    or ``partial_fit`` does. Class labels not known beforehand are counted among each
    partition's own labels and moved to their union as the records merge.
    """
    if y is None:
        raise ValueError("SupervisedBinner requires y to be passed, but the target y is None; "
                         "the bins are grown against a target")
    if est.cv is not None:
        raise ValueError(f"cv={_short(est.cv)} cross-fits on the rows, which a fit from "
                         "statistics (partial_fit, Dask, Spark) does not keep; set cv=None")
    features, targets, weight = _named(sdf, y, sample_weight)
    was_1d = isinstance(y, str)
    n_out = len(targets)
    started = time.perf_counter()
    # Names and column kinds from the first rows, read through the same pandas conversion as
    # the partitions' batches, so that a column's kind there is its kind in every batch.
    heads = _records(sdf.select(*map(_quoted, features)).limit(_HEAD), _head_of)
    if not heads:
        raise ValueError("X has no rows; a fit needs at least one")
    import pandas as pd
    head = est._validate_X(pd.concat(heads, ignore_index=True).iloc[:_HEAD], reset=True)
    mask = cols.resolve_categorical(head, est.categorical_features,
                                    getattr(est, "feature_names_in_", None))
    fields = {f.name: f for f in sdf.schema.fields}
    kinds = [_target_kind(fields[t]) for t in targets]
    selected = sdf.select(*map(_quoted, features + targets + ([weight] if weight else [])))
    names = tuple(est._names())
    numbers = est._numbers_are_values() and all(k in "iuf" for k in kinds)
    if est.target_type in ("binary", "multiclass") or est.target_type == "auto" \
            and not numbers and all(k not in "fc" for k in kinds):
        # Class labels for sure: one pass (see _estimator's Dask fit, which decides alike).
        draft = StreamPlan(names, tuple(mask), rowless(
            EncodedTarget("multiclass", np.zeros((0, n_out)), None, None, was_1d)),
            est.max_distinct, n_out > 1 and est.categorical_method != "ordered")
        records = _records(selected, _statistics(
            partition_labelled_statistics, merge_labelled, draft, n_out, was_1d,
            weight is not None))
        done = merge_labelled(*records, max_distinct=draft.max_distinct, names=names)
        if done is None:
            raise ValueError("X has no rows; a fit needs at least one")
        labels, stats = done
        target = est._stand_in_target(labels, was_1d)
        crit = est._check_params(target)
        plan = StreamPlan(names, tuple(mask), rowless(est._with_event(target)),
                          est.max_distinct, draft.pairs)
    else:
        plan, crit = _plan(est, sdf, targets, mask, was_1d)
        records = _records(selected, _statistics(
            partition_statistics, merge_many, plan, n_out, was_1d, weight is not None))
        merged = merge_many(*records, max_distinct=plan.max_distinct, names=names)
        if merged is None:
            raise ValueError("X has no rows; a fit needs at least one")
        stats = merged
    if est.verbose:
        print(f"{type(est).__name__}: {int(stats[0].rows.sum()):,} rows gathered from "
              f"{len(records)} Spark partitions with rows "
              f"({time.perf_counter() - started:.1f} s)", file=sys.stderr, flush=True)
    est._fit_statistics(plan, stats, crit)
    est._stream = (plan, stats)


def _plan(est: SupervisedBinner, sdf: Any, targets: list[str], mask: list[bool],
          was_1d: bool) -> tuple[StreamPlan, str]:
    """The plan of a fit whose y may be real values: a first pass over the target columns
    alone finds whether they hold whole numbers (then classes) and which."""
    n_out = len(targets)
    labels: Any = None
    if est.target_type != "continuous" and not est._numbers_are_values():
        found = _records(sdf.select(*map(_quoted, targets)), _labels(n_out, was_1d))
        labels = None if not found or any(isinstance(f, str) for f in found) else \
            union_many(*found)
    return plan_of_labels(est, labels, mask, was_1d, n_out)


# -- transforming ------------------------------------------------------------------------------


def _double(v: float) -> str:
    """A Spark SQL double literal of exactly ``v``: an exponent makes it a double, where a
    plain decimal such as 0.25 would be a DECIMAL, whose common type over a CASE's branches
    can cut digits of very large or very small values."""
    v = float(v)
    if np.isnan(v):
        return "CAST('NaN' AS DOUBLE)"
    if np.isinf(v):
        return "CAST('Infinity' AS DOUBLE)" if v > 0 else "CAST('-Infinity' AS DOUBLE)"
    return "%.16e" % v


_INFINITE = re.compile(r"(?<![\w.])(-?)9e999\b")


def for_spark(sql: str) -> str:
    """Portable SQL from ``_sql`` as Spark's parser reads it: backslashes in string literals
    doubled (Spark reads them as escapes) and the out-of-range literal 9e999, which Spark
    refuses, written as a cast of 'Infinity'."""
    out = []
    i, n = 0, len(sql)
    while i < n:
        quote = sql[i]
        if quote in "'`":
            j = i + 1
            while True:  # a doubled quote stands for one inside the literal or identifier
                k = sql.index(quote, j)
                if k + 1 < n and sql[k + 1] == quote:
                    j = k + 2
                    continue
                break
            text = sql[i:k + 1]
            out.append(text.replace("\\", "\\\\") if quote == "'" else text)
            i = k + 1
        else:
            j = i
            while j < n and sql[j] not in "'`":
                j += 1
            out.append(_INFINITE.sub(lambda m: "CAST('-Infinity' AS DOUBLE)" if m.group(1)
                                     else "CAST('Infinity' AS DOUBLE)", sql[i:j]))
            i = j
    return "".join(out)


def column_expressions(est: SupervisedBinner, j: int) -> list[str]:
    """The Spark SQL expressions of column ``j``'s encoding, one per output column of
    ``get_feature_names_out``, each a double."""
    record = est.fitted_binning_
    column = record.columns[j]
    b = column.binning
    ref = _quoted(est._names()[j])
    n_bins = int(b.n_bins)
    values: list[str] | None = None
    unseen = b.unseen_bin if isinstance(b, CategoricalBinning) else -1
    if est.handle_unknown == "error" and unseen >= 0:
        # SQL cannot raise a ValueError, but Spark can fail the query where transform raises.
        message = (f"X column {est._names()[j]!r} holds a category not seen in fit; set "
                   "handle_unknown='bin' to send it to the column's unseen bin")
        values = [str(k) for k in range(n_bins)]
        values[unseen] = "raise_error('" + message.replace("'", "''") + "')"
    bins = for_spark(binning_case(b, ref, values))
    if est.encode == "ordinal":
        return [f"CAST({bins} AS DOUBLE)"]
    if est.encode == "onehot":
        return [f"CAST(({bins}) = {k} AS DOUBLE)" for k in range(n_bins)]
    enc = column_encoding(column.stats, est.encode, record.target)
    assert enc is not None
    out = []
    for c in range(enc.shape[1]):
        per_bin = [_double(v) for v in enc[:, c]]
        if values is not None:
            per_bin[unseen] = values[unseen]
        out.append(f"CAST({for_spark(binning_case(b, ref, per_bin))} AS DOUBLE)")
    return out


def spark_transform(est: SupervisedBinner, sdf: Any) -> Any:
    """``transform`` of a Spark DataFrame (see ``SupervisedBinner.transform``): the same rows,
    every fitted column replaced where it stands by its encoding columns, the others kept;
    computed by Spark SQL expressions, with no Python worker."""
    from pyspark.sql import functions as F
    names = est._names()
    held = list(sdf.columns)
    absent = [n for n in names if n not in held]
    if absent:
        raise ValueError(f"X lacks the fitted columns {absent[:10]!r}; a Spark DataFrame needs "
                         "every fitted column by name (it may hold others)")
    out_names = [str(n) for n in est.get_feature_names_out()]
    per_column: dict[str, list[tuple[str, str]]] = {}
    start = 0
    for j, name in enumerate(names):
        exprs = column_expressions(est, j)
        per_column[name] = list(zip(out_names[start:start + len(exprs)], exprs))
        start += len(exprs)
    kept = set(held) - set(names)
    clash = sorted(kept & set(out_names))
    if clash:
        raise ValueError(f"X holds columns {clash[:10]!r} that the encoding would write too; "
                         "rename or drop them first")
    select: list[Any] = []
    for c in held:
        if c in per_column:
            select.extend(F.expr(e).alias(o) for o, e in per_column[c])
        else:
            select.append(F.col(_quoted(c)))
    return sdf.select(*select)
