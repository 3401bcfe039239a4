"""Column access over NumPy arrays, pandas and polars DataFrames: kinds, numeric values, categories."""
from __future__ import annotations

import math
import numbers
import os
import threading
import warnings
import weakref
from contextlib import contextmanager
from dataclasses import dataclass, field, replace
from typing import Any, Iterator, Sequence

import numpy as np

from ._binning import MISSING
from ._stray import MixedColumnWarning, stray_text_message


def is_pandas_frame(X: Any) -> bool:
    return type(X).__module__.startswith("pandas") and hasattr(X, "iloc")


def is_polars_frame(X: Any) -> bool:
    return type(X).__module__.startswith("polars") and hasattr(X, "get_column")


def is_dask_collection(X: Any) -> bool:
    """A Dask DataFrame or Array: lazy, partitioned, never gathered by the binner."""
    return type(X).__module__.split(".")[0] == "dask" and hasattr(X, "dask")


def n_rows_cols(X: Any) -> tuple[int, int]:
    return int(X.shape[0]), int(X.shape[1])


def get_column(X: Any, j: int) -> Any:
    """Column ``j`` by position (positions, unlike names, are unique in every frame)."""
    if is_pandas_frame(X):
        return X.iloc[:, j]
    if is_polars_frame(X):
        return X.to_series(j)
    return X[:, j]


def _is_real_number(v: Any) -> bool:
    return isinstance(v, (numbers.Real, np.number)) and not isinstance(v, (bool, np.bool_))


def _is_missing_scalar(v: Any) -> bool:
    if v is None:
        return True
    try:
        return bool(v != v)  # NaN, NaT, and pandas.NA (whose comparison raises) below
    except TypeError:
        return True


def _object_column_is_numeric(values: np.ndarray) -> bool:
    # Object columns hold numbers when every entry is a real number or a missing value; a string,
    # even "1.5", makes the column categorical because the user stored it as text.
    return all(_is_real_number(v) or v is None for v in values)


def _warn_stray_text(values: np.ndarray, name: str) -> None:
    message = stray_text_message(values, name)
    if message is not None:
        issue_warning(message, MixedColumnWarning)


def detect_categorical(X: Any, names: Sequence[str] | None = None, warn: bool = True
                       ) -> list[bool]:
    """Per column: True when its dtype makes it categorical (bool, category, string, object text).

    With ``warn``, a text column of nearly all numbers warns (naming it from ``names``, or
    ``x<j>``), since one stray word there turns a numeric column into categories."""
    n_cols = n_rows_cols(X)[1]

    def checked(j: int, values: np.ndarray) -> bool:
        if warn:
            _warn_stray_text(values, str(names[j]) if names is not None else f"x{j}")
        return True
    if is_pandas_frame(X):
        import pandas as pd
        out = []
        for j in range(n_cols):
            s = X.iloc[:, j]
            dt = s.dtype
            if pd.api.types.is_complex_dtype(dt):
                # pandas counts complex as numeric; binning would silently drop the imaginary part
                raise TypeError(f"X column {X.columns[j]!r} has dtype {dt}, which cannot be binned; "
                                "allowed are numeric, bool, categorical, string and object columns")
            if pd.api.types.is_bool_dtype(dt) or isinstance(dt, pd.CategoricalDtype):
                out.append(True)
            elif pd.api.types.is_string_dtype(dt) and not dt == object:
                out.append(checked(j, s.to_numpy(dtype=object)))
            elif dt == object:
                values = s.to_numpy()
                out.append(not _object_column_is_numeric(values) and checked(j, values))
            elif pd.api.types.is_numeric_dtype(dt):
                out.append(False)
            else:
                raise TypeError(f"X column {X.columns[j]!r} has dtype {dt}, which cannot be binned; "
                                "allowed are numeric, bool, categorical, string and object columns")
        return out
    if is_polars_frame(X):
        import polars as pl
        out = []
        for j in range(n_cols):
            s = X.to_series(j)
            if s.dtype.is_numeric():
                out.append(False)
            elif s.dtype == pl.String:
                out.append(checked(j, s.to_numpy().astype(object)))
            elif s.dtype in (pl.Boolean, pl.Categorical) or isinstance(s.dtype, pl.Enum):
                out.append(True)
            elif s.dtype == pl.Null:
                out.append(False)
            else:
                raise TypeError(f"X column {s.name!r} has dtype {s.dtype}, which cannot be binned; "
                                "allowed are numeric, boolean, string, categorical and enum columns")
        return out
    X = np.asarray(X)
    if X.dtype.kind in "fiu":
        return [False] * n_cols
    if X.dtype.kind in "bUS":
        return [True] * n_cols
    if X.dtype.kind == "O":
        return [not _object_column_is_numeric(X[:, j]) and checked(j, X[:, j])
                for j in range(n_cols)]
    raise TypeError(f"X has dtype {X.dtype}, which cannot be binned; allowed are numeric, bool, "
                    "string and object arrays")


def resolve_categorical(X: Any, categorical_features: Any, feature_names: Sequence[str] | None,
                        warn: bool = True) -> list[bool]:
    """Which columns are categorical: detected from dtypes, or as the user lists them.

    ``categorical_features`` is None (detect), "all", a boolean mask, or a list of column
    positions or names. ``warn``: detection warns of text columns of nearly all numbers.
    """
    n_cols = n_rows_cols(X)[1]
    if categorical_features is None:
        names = feature_names if feature_names is not None else \
            list(X.columns) if is_pandas_frame(X) or is_polars_frame(X) else None
        return detect_categorical(X, names, warn)
    if isinstance(categorical_features, str) and categorical_features == "all":
        return [True] * n_cols
    if isinstance(categorical_features, str):
        raise ValueError(f"categorical_features={categorical_features!r} is not allowed: give None, "
                         "'all', a boolean mask, or a list of column positions or names")
    items = list(np.asarray(categorical_features, dtype=object).reshape(-1))
    if items and all(isinstance(v, (bool, np.bool_)) for v in items):
        if len(items) != n_cols:
            raise ValueError(f"categorical_features is a boolean mask of length {len(items)}, but X "
                             f"has {n_cols} columns; the mask needs one entry per column")
        return [bool(v) for v in items]
    mask = [False] * n_cols
    names = list(feature_names) if feature_names is not None else None
    for v in items:
        if isinstance(v, (numbers.Integral, np.integer)) and not isinstance(v, (bool, np.bool_)):
            if not -n_cols <= int(v) < n_cols:
                raise ValueError(f"categorical_features holds column position {int(v)}, but X has "
                                 f"{n_cols} columns; allowed positions are 0..{n_cols - 1}")
            mask[int(v)] = True
        elif isinstance(v, str):
            if names is None:
                raise ValueError(f"categorical_features holds column name {v!r}, but X has no "
                                 "column names; give column positions instead")
            if v not in names:
                raise ValueError(f"categorical_features holds column name {v!r}, which is not a "
                                 f"column of X; columns are {names[:20]!r}")
            mask[names.index(v)] = True
        else:
            raise ValueError(f"categorical_features holds {v!r} of type {type(v).__name__}; "
                             "allowed are column positions (int) and column names (str)")
    return mask


def _as_float(v: Any) -> float:
    if _is_missing_scalar(v):
        return math.nan
    try:
        return float(v)
    except OverflowError:  # an int beyond float range: infinite, like any value beyond float32
        return math.inf if v > 0 else -math.inf


class Float32Warning(UserWarning):
    """Values of a numeric column change when read as float32, as the native trees read them:
    finite values beyond float32's range become infinite (and so missing), and whole numbers
    beyond 2**24 in magnitude merge with their neighbours."""




def caller_frames() -> tuple[str, ...]:
    """File prefixes a warning skips to name the caller's line: this package's, and joblib's,
    which runs the fit jobs of this process."""
    prefixes = [os.path.dirname(os.path.abspath(__file__))]
    try:
        import joblib
        prefixes.append(os.path.dirname(os.path.abspath(joblib.__file__)))
    except ImportError:  # pragma: no cover - transform-only installs
        pass
    return tuple(prefixes)


# Above this magnitude float32 no longer holds every whole number.
_EXACT_INTS_32 = float(2 ** 24)
# From here on a float64 rounds to infinity as float32: the midpoint between the largest
# float32 and 2**128, where the tie goes to 2**128 (the largest float32 has an odd mantissa).
_OVERFLOWS_32 = float(2 ** 128 - 2 ** 103)


def _float32_losses(src: np.ndarray, as32: np.ndarray | None = None
                    ) -> tuple[np.ndarray, np.ndarray]:
    """Per column (axis 0 of a 2-D ``src``, or the one column of a 1-D one): how many finite
    values overflow to infinity as float32, and how many whole numbers lie beyond 2**24 in
    magnitude (those that float32 keeps finite).

    A column within +-2**24 (the usual case) costs one minimum and one maximum, without a
    temporary array; only the others are counted value by value. No sort. ``as32``, the same
    values already read as float32 with one column per row, makes the minima and maxima
    contiguous reads: float32 rounding is monotone, so a column whose float32 values lie
    strictly within +-2**24 has no source value beyond it.
    """
    two_d = src.ndim == 2
    n_cols = src.shape[1] if two_d else 1
    overflow = np.zeros(n_cols, dtype=np.int64)
    merged = np.zeros(n_cols, dtype=np.int64)
    if src.dtype.kind not in "iuf" or src.dtype.itemsize <= 2 or src.dtype == np.float32 \
            or src.size == 0:
        return (overflow, merged) if two_d else (overflow[0], merged[0])
    # fmax and fmin pass over NaN; an infinity flags its column for the count below.
    if as32 is not None:
        hi = np.fmax.reduce(np.atleast_2d(as32), axis=1).astype(np.float64)
        lo = np.fmin.reduce(np.atleast_2d(as32), axis=1).astype(np.float64)
        hi[hi == _EXACT_INTS_32] = np.inf  # a value just above 2**24 may round onto it
        lo[lo == -_EXACT_INTS_32] = -np.inf
    else:
        hi = np.fmax.reduce(src, axis=0)
        lo = np.fmin.reduce(src, axis=0)
    flagged = np.flatnonzero(np.atleast_1d((hi > _EXACT_INTS_32) | (lo < -_EXACT_INTS_32)))
    for j in flagged:
        col = (src[:, j] if two_d else src).astype(np.float64, copy=False)
        with np.errstate(invalid="ignore"):
            magnitude = np.abs(col)
            beyond = magnitude >= _OVERFLOWS_32
            if src.dtype.kind == "f":
                overflow[j] = np.count_nonzero(beyond & (magnitude != np.inf))
                merged[j] = np.count_nonzero((magnitude > _EXACT_INTS_32) & ~beyond
                                             & (col == np.trunc(col)))
            else:
                merged[j] = np.count_nonzero(magnitude > _EXACT_INTS_32)
    return (overflow, merged) if two_d else (overflow[0], merged[0])


def _warn_float32(overflow: int, merged: int, name: str) -> None:
    parts = []
    if overflow:
        parts.append(f"{overflow} finite value{'s' if overflow > 1 else ''} beyond float32's "
                     "range (about 3.4e38) read as infinite, so they go to the missing bin")
    if merged:
        parts.append(f"{merged} whole number{'s' if merged > 1 else ''} beyond 2**24 in "
                     "magnitude, where float32 merges neighbouring whole numbers (an identifier "
                     "column is better binned as categories)")
    if parts:
        issue_warning(f"X column {name!r} is read as float32: " + "; ".join(parts),
                      Float32Warning)


# Per thread: the list that keeps this package's warnings while columns are read and fitted
# in a job, or None where they are issued at once.
_kept = threading.local()


@contextmanager
def kept_warnings() -> Iterator[list[tuple[str, type[Warning]]]]:
    """Within, this thread's package warnings go to the yielded list instead of being issued.

    The warnings module's filters and catch_warnings are global to the process, so a job on a
    worker thread cannot catch its warnings there; it keeps them, and the caller issues them
    (see :func:`issue_warnings`) from its own thread, once each, in column order.
    """
    outer = getattr(_kept, "warnings", None)
    _kept.warnings = []
    try:
        yield _kept.warnings
    finally:
        _kept.warnings = outer


def issue_warning(message: str, category: type[Warning]) -> None:
    kept = getattr(_kept, "warnings", None)
    if kept is not None:
        kept.append((message, category))
    else:
        warnings.warn(message, category, skip_file_prefixes=caller_frames())


def issue_warnings(kept: Sequence[tuple[str, type[Warning]]]) -> None:
    for message, category in kept:
        issue_warning(message, category)


def check_float32(src: np.ndarray, names: Sequence[str | None],
                  as32: np.ndarray | None = None) -> None:
    """Warns, naming each column (None: not to be checked), where reading ``src`` as float32
    (``as32``, if already read: one column per row) loses values."""
    overflow, merged = _float32_losses(src, as32)
    for o, m, name in zip(np.atleast_1d(overflow), np.atleast_1d(merged), names):
        if name is not None:
            _warn_float32(int(o), int(m), name)


def numeric_values(col: Any, name: str) -> np.ndarray:
    """The column as float32, missing values as NaN; warns where that loses values."""
    if type(col).__module__.startswith("pandas"):
        import pandas as pd
        if pd.api.types.is_complex_dtype(col.dtype):
            raise TypeError(f"X column {name!r} has dtype {col.dtype} and cannot be read as numbers")
        if pd.api.types.is_numeric_dtype(col.dtype):
            # Straight to float32, as for NumPy input: a detour through float64 would round
            # large integers twice. The source is read only to count what float32 loses.
            dt = col.dtype
            held = dt if isinstance(dt, np.dtype) else np.dtype(getattr(dt, "numpy_dtype", "f8"))
            src = None
            if held.kind in "iuf" and held.itemsize > 2 and held != np.float32:
                src = col.to_numpy() if isinstance(dt, np.dtype) else \
                    col.to_numpy(dtype=np.float64, na_value=np.nan)
            with np.errstate(over="ignore"):
                out = col.to_numpy(dtype=np.float32, na_value=np.nan)
            if src is not None:
                check_float32(src, [name], out)
            return np.ascontiguousarray(out)
        col = col.to_numpy(dtype=object, na_value=None)
    elif type(col).__module__.startswith("polars"):
        import polars as pl
        col = col.cast(pl.Float64).fill_null(float("nan")).to_numpy()
    arr = np.asarray(col)
    if arr.dtype == object:
        bad = [v for v in arr if not (_is_real_number(v) or _is_missing_scalar(v))]
        if bad:
            raise TypeError(f"X column {name!r} is binned as numbers but holds {bad[0]!r} of "
                            f"type {type(bad[0]).__name__}; give numbers or missing values, or "
                            "list the column in categorical_features")
        arr = np.array([_as_float(v) for v in arr], dtype=np.float64)
    if arr.dtype.kind not in "fiub":
        raise TypeError(f"X column {name!r} has dtype {arr.dtype} and cannot be read as numbers")
    # Values beyond float32's range become infinite, as they would in the native module.
    with np.errstate(over="ignore"):
        out = np.ascontiguousarray(arr, dtype=np.float32)
    check_float32(arr, [name], out)
    return out


_BLOCK_BYTES = 64 << 20

# Blocks of columns copied here (see numeric_block), by id: memory that no code outside the
# fit can reach, which the private module may read without the GIL.
_OWN_BLOCKS: "weakref.WeakValueDictionary[int, np.ndarray]" = weakref.WeakValueDictionary()


def _own(block: np.ndarray) -> np.ndarray:
    _OWN_BLOCKS[id(block)] = block
    return block


def is_own_copy(x: Any) -> bool:
    """Whether ``x`` is a column of a block that numeric_block copied."""
    base = x.base if isinstance(x, np.ndarray) else None
    return base is not None and _OWN_BLOCKS.get(id(base)) is base


def numeric_block(X: Any, js: list[int], names: Sequence[str] | None = None,
                  budgeted: bool = False) -> dict[int, np.ndarray]:
    """float32 copies of the numeric columns ``js`` of a NumPy array, read together.

    A row-major array holds a row's values side by side; reading a few adjacent columns at
    once uses each cache line fully, where one column at a time would use one value of it.
    Other inputs return an empty dict and are read column by column. With ``names`` (one per
    column of X), warns where float32 loses values. With ``budgeted``, only a float32 array
    that gives a block within the budget gives anything; others an empty dict.
    """
    if not (isinstance(X, np.ndarray) and X.ndim == 2 and X.dtype.kind in "fiu" and js):
        return {}
    lo, hi = min(js), max(js) + 1
    # Already what the trees read, and nothing to lose. The private module reads a column
    # while it holds the GIL, which for a column of a row-major array costs a cache line per
    # value; a block read at once costs one pass, so small blocks are read that way and large
    # ones (where a copy would cost real memory) column by column.
    float32_block = X.dtype == np.float32 and X.flags.c_contiguous and hi - lo > 1 and \
        (hi - lo) * X.shape[0] * 4 <= _BLOCK_BYTES
    if budgeted and not float32_block:
        return {}
    if X.dtype == np.float32:
        if float32_block:
            from . import _binning
            native = _binning._native
            # The private module's copy reads four adjacent columns per pass: about 5x faster
            # than NumPy's transposed copy at 10^6 rows.
            block = _own(native.columns_as_rows(X, lo, hi) if native is not None else
                         np.ascontiguousarray(X[:, lo:hi].T))
            return {j: block[j - lo] for j in js}
        return {j: X[:, j] for j in js}
    with np.errstate(over="ignore"):
        block = _own(np.ascontiguousarray(X[:, lo:hi].astype(np.float32, copy=False).T))
    if names is not None:
        wanted = set(js)  # columns between them may be categorical, read otherwise
        check_float32(X[:, lo:hi], [n if lo + k in wanted else None
                                    for k, n in enumerate(names[lo:hi])], block)
    return {j: block[j - lo] for j in js}


def _normalise(v: Any, name: str) -> Any:
    if isinstance(v, np.generic):
        v = v.item()
    if isinstance(v, (str, bytes, bool, int, float)):
        return v
    if isinstance(v, numbers.Real):
        return float(v)
    raise TypeError(f"X column {name!r} holds {v!r} of type {type(v).__name__}: a categorical "
                    "argument must be a string or a number (or None/NaN for missing)")


def factorize(col: Any, name: str) -> tuple[list[Any], np.ndarray]:
    """Distinct values and, per row, the index of its value; missing values become MISSING."""
    import pandas as pd
    if type(col).__module__.startswith("polars"):
        col = np.array(col.to_list(), dtype=object)
    elif type(col).__module__.startswith("pandas"):
        if _string_dtype(col.dtype):
            # Strings only: pandas factorizes them in their own storage (Arrow's dictionary
            # encoding, say) to the same codes and first-seen order, without a Python object
            # per row.
            codes, uniques = pd.factorize(col, use_na_sentinel=True)
            return _with_missing([_normalise(v, name) for v in uniques], codes)
        col = col.to_numpy(dtype=object, na_value=None)
    arr = np.asarray(col)
    if arr.dtype != object:
        arr = arr.astype(object)
    try:
        codes, uniques = pd.factorize(arr, use_na_sentinel=True)
    except TypeError as exc:
        bad = next((v for v in arr if not _hashable(v)), None)
        raise TypeError(f"X column {name!r} holds {bad!r} of type {type(bad).__name__}: a "
                        "categorical argument must be a string or a number") from exc
    return _with_missing([_normalise(v, name) for v in uniques], codes)


def _with_missing(values: list[Any], codes: Any) -> tuple[list[Any], np.ndarray]:
    """The values and int64 codes, with MISSING appended for the rows coded -1."""
    codes = np.asarray(codes, dtype=np.int64)
    if (codes < 0).any():
        values.append(MISSING)
        codes = np.where(codes < 0, len(values) - 1, codes)
    return values, codes


def _string_dtype(dtype: Any) -> bool:
    """Whether a pandas column of this dtype holds only strings and missing values: the string
    dtypes, Arrow strings, and categories that are strings."""
    import pandas as pd
    if isinstance(dtype, pd.CategoricalDtype):
        return _string_dtype(dtype.categories.dtype)
    if isinstance(dtype, pd.StringDtype):
        return True
    pa_type = getattr(dtype, "pyarrow_dtype", None)
    if pa_type is not None:
        import pyarrow as pa
        return bool(pa.types.is_string(pa_type) or pa.types.is_large_string(pa_type))
    return False


def _hashable(v: Any) -> bool:
    try:
        hash(v)
    except TypeError:
        return False
    return True


@dataclass
class ColumnChunk:
    """Columns ``js`` of X with their options, read when :meth:`load` is called: by the job
    that fits them, so that columns on threads are read in parallel and never copied to be
    sent. ``names`` (one per column of X) turns on the float32 warnings; ``rows`` restricts
    every column to those rows."""

    X: Any
    js: list[int]
    options: list[Any]
    categorical: list[bool] | None = None   # None: every column is numeric
    names: Sequence[str] | None = None
    rows: np.ndarray | None = field(default=None)
    # Columns already read (see numeric_block), shared with other chunks of the same fit.
    block: dict[int, np.ndarray] | None = None

    def restricted(self, rows: np.ndarray | None) -> "ColumnChunk":
        return self if rows is None else replace(self, rows=rows)

    def load(self) -> list[tuple[Any, bool, Any]]:
        """Per column: its float32 values or (categories, codes), whether categorical, options."""
        mask = self.categorical or [False] * len(self.js)
        numeric = [j for j, c in zip(self.js, mask) if not c]
        if self.block is not None and all(j in self.block for j in numeric):
            block = self.block
        else:
            block = numeric_block(self.X, numeric, self.names) if numeric else {}
        rows = self.rows
        out: list[tuple[Any, bool, Any]] = []
        for j, categorical, o in zip(self.js, mask, self.options):
            if categorical:
                assert self.names is not None
                uniques, codes = factorize(get_column(self.X, j), self.names[j])
                out.append(((uniques, codes if rows is None else codes[rows]), True, o))
                continue
            if j in block:
                x = block[j]
            else:
                assert self.names is not None
                x = numeric_values(get_column(self.X, j), self.names[j])
            out.append((x if rows is None else np.ascontiguousarray(x[rows]), False, o))
        return out
