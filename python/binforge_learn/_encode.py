"""What ``transform`` writes: every column's rows routed to their bins and encoded, in memory
or partition by partition on Dask; the cross-fitted encoding of ``fit_transform``; the names of
the output columns."""
from __future__ import annotations

import numbers
from typing import Any, Iterable, Sequence, cast

import numpy as np
from sklearn.utils.validation import check_is_fitted

from . import _binning
from . import _columns as cols
from . import _params
from ._params import Binner
from ._binning import MISSING, MISSING_LABEL, EncodingPlan, NumericBinning, encode_numeric
from ._parallel import column_chunks, fit_from_data, grow, prepare
from ._pipeline import ColumnFit
from ._record import ColumnBinning, TargetInfo, column_encoding
from ._target import EncodedTarget

# A numeric column not routed yet: a float32 array of 2 dimensions and the column's index in it.
Source = tuple[np.ndarray, int]


def codes(est: Binner, X: Any, js: Iterable[int] | None = None,
          strict: bool = True) -> list[np.ndarray]:
    """Bin codes of columns ``js`` (all by default); ``strict`` applies
    ``handle_unknown="error"``, which monitoring a new sample does not."""
    return cast(list[np.ndarray], sources(est, X, js, strict, direct=False))


def bin_codes(binner: Binner, X: Any, columns: Iterable[int] | None = None
              ) -> list[np.ndarray]:
    """Bin indices of ``columns`` (all by default) of X under a fitted binner, as ``transform``
    routes them (``handle_unknown`` applies): what models built on the bins score from."""
    check_is_fitted(binner)
    return codes(binner, binner._validate_X(X, reset=False), columns)


def sources(est: Binner, X: Any, js: Iterable[int] | None = None,
            strict: bool = True, direct: bool = True) -> list[np.ndarray | Source]:
    """As :func:`codes`, but with ``direct`` and the private module there, every numeric
    column as its unrouted :data:`Source` for :func:`encode` to route and encode at once.

    Columns of a float32 array are given as they lie in it, without a copy."""
    names = est._names()
    out: list[np.ndarray | Source] = []
    columns = est.fitted_binning_.columns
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
        if strict and est.handle_unknown == "error":
            idx = b.category_indices(uniques)
            used = np.zeros(len(uniques), dtype=bool)
            used[codes] = True
            unseen = [uniques[i] for i in np.flatnonzero((idx < 0) & used)]
            if unseen:
                shown = "[" + ", ".join(MISSING_LABEL if u is MISSING else _params.short(u)
                                        for u in unseen[:5]) + "]"
                raise ValueError(f"X column {names[j]!r} holds categories not seen in fit: "
                                 f"{shown}; set handle_unknown='bin' to send them to the "
                                 "column's unseen bin")
        out.append(b.route(uniques, codes))
    return out


def _width(encoding: np.ndarray | None) -> int:
    assert encoding is not None  # "woe" and "target" always encode
    return int(encoding.shape[1])


def encode(est: Binner, codes: Sequence[np.ndarray | Source],
           columns: Iterable[ColumnFit | ColumnBinning], target: TargetInfo) -> np.ndarray:
    """The encoding of every column's bin codes, by the bins and statistics of ``columns``.

    A numeric column may come as its :data:`Source` instead of its codes: the private
    module then routes it and writes its encoding in one pass, with no codes in between.
    """
    how = est.encode
    n = 0 if not codes else codes[0][0].shape[0] if isinstance(codes[0], tuple) else \
        codes[0].size
    columns = list(columns)
    encodings = [column_encoding(column.stats, how, target) for column in columns]
    widths = [1 if how == "ordinal" else
              int(column.binning.n_bins) if how == "onehot" else
              _width(enc) for column, enc in zip(columns, encodings)]
    # Every column is written in place: one pass over the output, no stacking of parts.
    # Column-major: each column's codes or encodings land in one contiguous run.
    out = np.zeros((n, sum(widths)), order="F") if how == "onehot" else \
        np.empty((n, sum(widths)), order="F")
    start = 0
    direct: dict[int, tuple[np.ndarray, list[EncodingPlan]]] = {}
    for c, enc, width, column in zip(codes, encodings, widths, columns):
        if isinstance(c, tuple):
            # Per bin, the row that the NumPy writes below would give its rows.
            assert isinstance(column.binning, NumericBinning)
            nb = column.binning.n_bins
            table = np.arange(nb, dtype=np.float64)[:, None] if how == "ordinal" \
                else np.eye(nb) if how == "onehot" else cast(np.ndarray, enc)
            direct.setdefault(id(c[0]), (c[0], []))[1].append(
                (c[1], column.binning, table, start))
        elif how == "ordinal":
            out[:, start] = c
        elif how == "onehot":
            out[np.arange(n), start + c] = 1.0
        else:
            assert enc is not None
            out[:, start:start + width] = enc[c]
        start += width
    # One pass per array: the columns of one table are read together, row chunk by chunk.
    for x, plans in direct.values():
        encode_numeric(x, out, plans)
    return out


def transform_rows(est: Binner, X: Any) -> np.ndarray:
    """``transform`` of a table in memory."""
    record = est.fitted_binning_
    X = est._validate_X(X, reset=False)
    return encode(est, sources(est, X), record.columns, record.target)


def _transform_partition(part: Any, binner: Binner, names: list[str]) -> Any:
    # Module-level, so that Dask workers unpickle it by reference; empty partitions (which
    # Dask makes, e.g. for its metadata) have no rows to check.
    import pandas as pd
    out = binner.transform(part) if len(part) else np.zeros((0, len(names)))
    return pd.DataFrame(out, columns=names, index=part.index)


def _transform_block(block: np.ndarray, binner: Binner, width: int) -> np.ndarray:
    out: np.ndarray = binner.transform(block) if block.shape[0] else np.zeros((0, width))
    return out


def lazy_transform(est: Binner, X: Any) -> Any:
    """``transform`` of a Dask collection: a lazy one of the same kind."""
    names = [str(n) for n in est.get_feature_names_out()]
    if hasattr(X, "map_partitions"):
        import pandas as pd
        if list(map(str, X.columns)) != est._names():
            raise ValueError(f"X has columns {list(X.columns)[:10]!r}, but the binner was "
                             f"fitted on {est._names()[:10]!r}; give the same columns in "
                             "the same order")
        meta = pd.DataFrame({n: pd.Series(dtype=np.float64) for n in names})
        return X.map_partitions(_transform_partition, est, names, meta=meta)
    if X.ndim != 2 or X.shape[1] != est.n_features_in_:
        raise ValueError(f"X has shape {X.shape}, but the binner was fitted on "
                         f"{est.n_features_in_} columns")
    # Whole rows per block: a block of some columns cannot be encoded alone.
    X = X.rechunk({1: -1})
    return X.map_blocks(_transform_block, est, len(names), dtype=np.float64,
                        chunks=(X.chunks[0], (len(names),)))


def cross_fit(est: Binner, X: Any, y: Any, sample_weight: Any) -> np.ndarray:
    """``fit_transform`` with ``cv``: fits on all rows, and encodes each fold's rows by bins
    grown on the other folds."""
    p = prepare(est, X, y, sample_weight)
    # Every fold reads every column, so the columns are read once and kept.
    chunks = [c.load() for c in column_chunks(est, p.X, p.categorical, p.options)]
    data = [d for chunk in chunks for d, _, _ in chunk]
    n = p.X.shape[0]
    fit_from_data(est, chunks, p, np.arange(n))
    target = est.fitted_binning_.target
    out: np.ndarray | None = None
    for train, test in _folds(est, p.target, n):
        fold, _ = grow(est, chunks, p.target, p.weight, p.criterion, np.asarray(train))
        test = np.asarray(test)
        routed = []
        for b, d in zip((f.binning for f in fold), data):
            if isinstance(b, NumericBinning):
                routed.append(b.route(d[test]))
            else:
                routed.append(b.route(d[0], d[1][test]))
        encoded = encode(est, routed, fold, target)
        if out is None:
            out = np.empty((n, encoded.shape[1]))
        out[test] = encoded
    assert out is not None
    return out


def _folds(est: Binner, target: EncodedTarget, n: int) -> Any:
    from sklearn.model_selection import KFold, StratifiedKFold
    cv = est.cv
    if isinstance(cv, numbers.Integral) and not isinstance(cv, bool):
        if cv < 2:
            raise ValueError(f"cv={cv!r} is not allowed; give an int >= 2, a splitter or None")
        y0 = target.codes[:, 0]
        if target.is_classification and target.n_outputs == 1 \
                and np.bincount(y0.astype(np.int64)).min() >= cv:
            splitter: Any = StratifiedKFold(cv, shuffle=True, random_state=est.random_state)
        else:
            splitter = KFold(cv, shuffle=True, random_state=est.random_state)
        return splitter.split(np.zeros(n), y0)
    from sklearn.model_selection import check_cv
    return check_cv(cv).split(np.zeros(n), target.codes[:, 0])


def feature_names_out(est: Binner, input_features: Any) -> np.ndarray:
    """``get_feature_names_out`` of a fitted binner."""
    names = est._names()
    if input_features is not None:
        given = [str(v) for v in input_features]
        if len(given) != est.n_features_in_:
            raise ValueError(f"input_features has {len(given)} names, but the binner was "
                             f"fitted on {est.n_features_in_} columns")
        if hasattr(est, "feature_names_in_") and given != names:
            raise ValueError("input_features is not equal to feature_names_in_")
        names = given
    record = est.fitted_binning_
    _params.check_encode(est.encode, record.target.kind, record.target.n_outputs)
    suffixes = record.target.encoded_suffixes()
    out: list[str] = []
    for name, nb in zip(names, record.n_bins):
        if est.encode in ("ordinal", "woe"):
            out.append(name)
        elif est.encode == "onehot":
            out.extend(f"{name}_bin{k}" for k in range(int(nb)))
        else:
            out.extend(f"{name}_{s}" if s else name for s in suffixes)
    return np.asarray(out, dtype=object)
