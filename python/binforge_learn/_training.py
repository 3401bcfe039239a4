"""The training table of 'bin', 'scorecard' and 'edit' as the options read it: which columns
are binned and how, the target, weights and special values, and a binner fitted to it whole
or grown chunk by chunk."""
from __future__ import annotations

import argparse
import math
from pathlib import Path
from typing import TYPE_CHECKING, Any, Sequence

from ._choices import REGRESSION_CRITERIA
from ._console import FitWarnings, UsageError, fit_warnings, note, one_line, warn
from ._io import check_width, csv_errors, is_parquet, projection, read_chunks, read_csv, \
    read_json, read_table, release_freed, row_groups

if TYPE_CHECKING:
    from ._estimator import SupervisedBinner


def names(values: Sequence[str] | None) -> list[str] | None:
    # Repeatable and comma-separated: "--columns a,b --columns c" is a, b, c.
    if values is None:
        return None
    out = [n.strip() for v in values for n in v.split(",")]
    return [n for n in out if n]


def is_text(s: Any) -> bool:
    import pandas as pd
    return pd.api.types.is_bool_dtype(s.dtype) or not pd.api.types.is_numeric_dtype(s.dtype)


class Training:
    """The training table as the options read it: features, target, weights, specials."""

    def __init__(self, args: argparse.Namespace, df: Any = None) -> None:
        """Reads the whole table, or takes ``df``, the first chunk of a streamed one, whose
        columns fix the features and their kinds."""
        if df is None:
            df = read_table(args.data, args.sep, names(args.categorical) or ())
        features, categorical, y, weight = _features(args, df)
        path = getattr(args, "user_splits", None)
        self.user_splits = None if path is None else _user_splits(path)
        self.specials = _special_values(df, args.special, features, set(categorical))
        self.features, self.categorical, self.y = features, categorical, y
        self.streamed = getattr(args, "chunksize", None) is not None
        self.dropped = 0
        self.X, self.y, self.weight = self.rows(args, df)
        self.n_rows = len(self.X)

    def rows(self, args: argparse.Namespace, df: Any) -> tuple[Any, Any, Any]:
        """X, y and the weights of a table or chunk, without rows that have no target."""
        y = df[args.target]
        missing_y = y.isna().to_numpy()
        if missing_y.all() and not self.streamed:
            raise UsageError(f"--target column {args.target!r} has no values")
        if missing_y.any():
            self.dropped += int(missing_y.sum())
            if not self.streamed:
                self.report_dropped(args)
            df, y = df[~missing_y], y[~missing_y]
        weight = None if args.weight is None else df[args.weight].to_numpy(dtype="float64")
        return df[self.features], y, weight

    def report_dropped(self, args: argparse.Namespace) -> None:
        if self.dropped:
            note(args, f"left out {self.dropped} rows with no {args.target!r} value")

    def binner_params(self, args: argparse.Namespace) -> dict[str, Any]:
        """The SupervisedBinner settings the options give; those left out take the
        library's defaults."""
        params: dict[str, Any] = dict(
            max_bins=args.max_bins, min_bin_size=args.min_bin_size, min_gain=args.min_gain,
            max_depth=args.max_depth, categorical_features=self.categorical, n_jobs=args.jobs)
        for name in ("criterion", "target_type", "max_pvalue", "max_column_pvalue",
                     "min_bin_events", "max_distinct", "method", "min_event_rate_diff"):
            if hasattr(args, name):
                params[name] = getattr(args, name)
        if args.monotonic is not None:
            params["monotonic_trend"] = args.monotonic
        for name in ("categorical_method", "min_category_size"):
            if getattr(args, name) is not None:
                params[name] = getattr(args, name)
        if args.pos_label is not None:
            params["pos_label"] = _label_of(self.y, args.pos_label)
        if self.specials:
            params.update(special_values=self.specials, special_bins=args.special_bins)
        if self.user_splits is not None:
            params["user_splits"] = self.user_splits
        return params

    def describe(self, args: argparse.Namespace, what: str) -> str:
        return f"{args.data.name}: {self.n_rows} rows, {len(self.features)} {what}, target " \
            f"{args.target!r}" + ("" if args.weight is None else f", weights {args.weight!r}")


def _user_splits(path: Path) -> dict[str, Any]:
    d = read_json(path)
    if not isinstance(d, dict):
        raise UsageError(f"--user-splits {str(path)!r} holds a JSON {type(d).__name__}; it "
                         "needs an object from column name to edges or groups of categories")
    return d


def data_input(args: argparse.Namespace) -> tuple[str, Path]:
    return ("the data folder" if args.data.is_dir() else "the data file", args.data)


def training_inputs(args: argparse.Namespace) -> list[tuple[str, Path]]:
    """The files a fitting command reads, which its --out must never replace."""
    inputs = [data_input(args)]
    if getattr(args, "user_splits", None) is not None:
        inputs.append(("the --user-splits file", args.user_splits))
    return inputs


def _missing(kind: str, listed: Sequence[str], available: Sequence[str]) -> UsageError:
    shown = ", ".join(repr(n) for n in listed[:5]) + (" ..." if len(listed) > 5 else "")
    some = ", ".join(repr(str(c)) for c in list(available)[:8])
    more = " ..." if len(available) > 8 else ""
    plural = "s" if len(listed) > 1 else ""
    return UsageError(f"{kind} names unknown column{plural} {shown}; the columns are "
                      f"{some}{more}")


def _true_or_false(text: str, refusal: str) -> bool:
    if text.lower() not in ("true", "false"):
        raise UsageError(refusal)
    return text.lower() == "true"


def _special_value(column: str, v: str, s: Any, categorical: bool) -> Any:
    """One --special value of ``column`` (the Series ``s``), as the column holds it."""
    import pandas as pd
    if not categorical or pd.api.types.is_float_dtype(s.dtype):
        try:
            number = float(v)
        except ValueError:
            raise UsageError(f"--special {column}={v}: {v!r} is not a number, and "
                             f"{column!r} is a numeric column") from None
        if not math.isfinite(number):
            raise UsageError(f"--special {column}={v}: special values must be finite; "
                             "missing values have a bin of their own")
        return number
    if pd.api.types.is_bool_dtype(s.dtype):
        return _true_or_false(v, f"--special {column}={v}: {column!r} holds true/false")
    if pd.api.types.is_integer_dtype(s.dtype):
        try:
            return int(v)
        except ValueError:
            raise UsageError(f"--special {column}={v}: {v!r} is not a whole number, and "
                             f"{column!r} holds whole numbers") from None
    return v


def _special_values(df: Any, specials: list[tuple[str, list[str]]], features: list[str],
                    categorical: set[str]) -> dict[str, list[Any]]:
    """The --special values, as numbers for numeric columns and as the column's labels else."""
    out: dict[str, list[Any]] = {}
    for column, values in specials:
        if column not in features:
            if column in df.columns:
                raise UsageError(f"--special names column {column!r}, which is not binned")
            raise _missing("--special", [column], list(df.columns))
        parsed = [_special_value(column, v, df[column], column in categorical) for v in values]
        out.setdefault(column, [])
        out[column] += [p for p in parsed if p not in out[column]]
    return out


def _features(args: argparse.Namespace, df: Any) -> tuple[list[str], list[str], Any, Any]:
    """Checks the column arguments against the table: (features, categorical, y, weight)."""
    import pandas as pd
    columns = [str(c) for c in df.columns]
    if not all(isinstance(c, str) for c in df.columns):
        df.columns = columns
    if args.target not in columns:
        raise _missing("--target", [args.target], columns)
    excluded = {args.target}
    weight = None
    if args.weight is not None:
        if args.weight not in columns:
            raise _missing("--weight", [args.weight], columns)
        if args.weight == args.target:
            raise UsageError("--weight and --target name the same column")
        w = df[args.weight]
        if not pd.api.types.is_numeric_dtype(w.dtype) or pd.api.types.is_bool_dtype(w.dtype):
            raise UsageError(f"--weight column {args.weight!r} is not numeric (dtype {w.dtype}); "
                             "weights must be numbers")
        weight = w
        excluded.add(args.weight)
    chosen = names(args.columns)
    if chosen is None:
        features = [c for c in columns if c not in excluded]
    else:
        unknown = [c for c in chosen if c not in columns]
        if unknown:
            raise _missing("--columns", unknown, columns)
        clash = [c for c in chosen if c in excluded]
        if clash:
            raise UsageError(f"--columns lists {clash[0]!r}, the "
                             f"{'target' if clash[0] == args.target else 'weight'} column")
        features = list(dict.fromkeys(chosen))
    if not features:
        raise UsageError("no columns to bin: the table has only the target (and weight) column")
    listed = names(args.categorical) or []
    unknown = [c for c in listed if c not in columns]
    if unknown:
        raise _missing("--categorical", unknown, columns)
    outside = [c for c in listed if c not in features]
    if outside:
        raise UsageError(f"--categorical names {outside[0]!r}, which is not among the binned "
                         "columns")
    # Listing a column adds it to the categorical ones; text and true/false columns stay so.
    categorical = [c for c in features if c in listed or is_text(df[c])]
    for c in categorical:
        if c not in listed:
            _stray_text(df[c], c)
    return features, categorical, df[args.target], weight


def _stray_text(s: Any, name: str) -> None:
    """Warns of a text column of nearly all numbers: a few words in it ("unknown", "n/a")
    make its numbers categories."""
    from ._stray import stray_text
    found = stray_text(s.to_numpy(dtype=object))
    if found is not None:
        failed, n, examples = found
        shown = ", ".join(repr(v) for v in examples)
        warn(f"column {name!r} holds numbers but {failed:,} of its {n:,} values are text "
             f"({shown}), so it is binned as categories; to bin it as numbers, empty those "
             f"cells (the missing bin) or write a number there and give it with --special "
             f"{name}=NUMBER")


def _label_of(y: Any, text: str) -> Any:
    """--pos-label as a label of the target column: a number for a numeric column, true or
    false for a boolean one, the text itself otherwise."""
    import pandas as pd
    if pd.api.types.is_bool_dtype(y.dtype):
        return _true_or_false(text, f"--pos-label {text!r}: the target holds true/false")
    if pd.api.types.is_numeric_dtype(y.dtype):
        try:
            number = float(text)
        except ValueError:
            raise UsageError(f"--pos-label {text!r} is not a number, and the target holds "
                             "numbers") from None
        return int(number) if number.is_integer() else number
    return text


def fitted(args: argparse.Namespace, data: Training) -> SupervisedBinner:
    """A SupervisedBinner fitted to the whole table, as the options say."""
    from ._estimator import SupervisedBinner
    note(args, f"fitting {len(data.features)} columns of {data.n_rows} rows against "
               f"{args.target!r}")
    try:
        with fit_warnings():
            return SupervisedBinner(**data.binner_params(args)).fit(data.X, data.y, data.weight)
    except (ValueError, TypeError) as e:
        raise UsageError(f"cannot bin {str(args.data)!r}: {one_line(e)}") from None


# -- streamed fits ------------------------------------------------------------------------------

def _text_columns(args: argparse.Namespace) -> list[str]:
    """The columns to read as text in every chunk: those listed with --categorical and those
    that the first chunk's rows hold as text, so that a later chunk of digits stays text."""
    listed = names(args.categorical) or []
    if is_parquet(args.data) or not args.data.is_file():
        return listed
    check_width(args.data, args.sep)
    head = read_csv(args.data, args.data, args.sep, nrows=args.chunksize,
                    dtype={c: str for c in listed} or None)
    return listed + [str(c) for c in head.columns if c not in listed and is_text(head[c])]


def _target_classes(args: argparse.Namespace, first_y: Any) -> list[Any] | None:
    """Every label of the target column, read from the file alone (one column, chunk by
    chunk), so that a file sorted by its target, whose first chunk holds one class, streams
    too; None for a real-valued target."""
    import numpy as np
    if getattr(args, "target_type", "auto") == "continuous" or \
            getattr(args, "criterion", "auto") in REGRESSION_CRITERIA:
        return None
    values = first_y.to_numpy()
    if values.dtype.kind == "f" and not np.all(values == np.floor(values)):
        return None
    labels: set[Any] = set()
    if is_parquet(args.data):
        for group in row_groups(args.data, [args.target]):
            labels.update(group.column(0).unique().drop_null().to_pylist())
    else:
        parts = read_csv(args.data, args.data, args.sep, usecols=[args.target],
                         chunksize=args.chunksize)
        while True:
            with csv_errors(args.data):
                part = next(parts, None)
            if part is None:
                break
            labels.update(part[args.target].dropna().unique().tolist())
    if any(isinstance(v, float) and not v.is_integer() for v in labels):
        return None
    try:
        return sorted(labels) if len(labels) > 1 else None
    except TypeError:  # text in some chunks, numbers in others: partial_fit names the clash
        return None


def fit_streamed(args: argparse.Namespace, caught: FitWarnings
                 ) -> tuple[Training, SupervisedBinner]:
    """'bin --chunksize': bins grown from statistics gathered chunk by chunk (partial_fit), so
    that memory holds about one chunk and the statistics. Each chunk's fit ends a fit of
    ``caught``, so that its warnings are printed once, as the last chunk's fit gave them."""
    from ._estimator import SupervisedBinner
    chosen = names(args.columns)
    read = None if chosen is None else projection(
        args.data, [*chosen, args.target, *([] if args.weight is None else [args.weight])])
    chunks = read_chunks(args.data, args.chunksize, args.sep, _text_columns(args), args.quiet,
                         read)
    first = next(chunks, None)
    if first is None:
        raise UsageError(f"cannot read {str(args.data)!r}: the file has no rows")
    first.columns = [str(c) for c in first.columns]
    data = Training(args, first)
    del first
    binner = SupervisedBinner(**data.binner_params(args))
    classes = _target_classes(args, data.y)
    note(args, f"fitting {len(data.features)} columns against {args.target!r}, "
               f"{args.chunksize} rows at a time")
    try:
        if data.n_rows:
            binner.partial_fit(data.X, data.y, data.weight, classes=classes)
            caught.fit_done()
            classes = None
        data.X = data.y = data.weight = None   # one chunk at a time
        for df in chunks:
            df.columns = [str(c) for c in df.columns]
            X, y, w = data.rows(args, df)
            del df
            if len(X):
                release_freed()
                binner.partial_fit(X, y, w, classes=classes)
                caught.fit_done()
                data.n_rows += len(X)
                classes = None
            del X, y, w
    except (ValueError, TypeError) as e:
        raise UsageError(f"cannot bin {str(args.data)!r}: {one_line(e)}") from None
    if not data.n_rows:
        raise UsageError(f"--target column {args.target!r} has no values")
    data.report_dropped(args)
    return data, binner
