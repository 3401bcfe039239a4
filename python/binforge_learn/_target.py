"""Target checks and encoding: type detection, class labels to 0..K-1, regression values."""
from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Any

import numpy as np

from ._choices import TARGET_TYPES
from ._columns import caller_frames

#: More distinct numeric labels than this, read as classes, are likely a quantity instead.
MANY_CLASSES = 20


class TargetTypeWarning(UserWarning):
    """``target_type="auto"`` read a numeric y with many distinct values as class labels."""


class EventClassWarning(UserWarning):
    """A binary target of text labels had its event class taken by default, the second label
    in sort order, since ``pos_label`` was not given."""


def text_labels(labels: np.ndarray) -> bool:
    """True for labels that are not numbers or bools (strings, or other objects)."""
    return labels.dtype.kind not in "biuf"


@dataclass
class EncodedTarget:
    """y as the native classes take it.

    ``codes`` is (N, n_outputs): uint64 class indices for classification, float32 values for
    regression. ``classes`` holds each output's sorted labels (classification only).
    """

    kind: str                      # "binary", "multiclass" or "continuous"
    codes: np.ndarray
    values: np.ndarray | None      # float64 (N, n_outputs) for regression
    classes: list[np.ndarray] | None
    was_1d: bool
    event: int = 1                 # index of the event class of a binary target

    @property
    def is_classification(self) -> bool:
        return self.kind != "continuous"

    @property
    def n_outputs(self) -> int:
        return int(self.codes.shape[1])


def _as_2d(y: Any) -> tuple[np.ndarray, bool]:
    if type(y).__module__.startswith(("pandas", "polars")):
        y = y.to_numpy()
    arr = np.asarray(y)
    if arr.ndim == 1:
        return arr.reshape(-1, 1), True
    if arr.ndim == 2 and arr.shape[1] >= 1:
        return arr, False
    raise ValueError(f"y has shape {arr.shape}; allowed are (n_samples,) and "
                     "(n_samples, n_outputs) with n_outputs >= 1")


def _is_missing(col: np.ndarray) -> np.ndarray:
    if col.dtype.kind == "f":
        return np.isnan(col)
    if col.dtype == object:
        import pandas as pd  # knows every missing marker: None, NaN, NA, NaT
        return np.asarray(pd.isna(col), dtype=bool)
    return np.zeros(col.shape[0], dtype=bool)


def _labels(col: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Sorted distinct labels of one output, and each row's index among them."""
    if col.dtype.kind in "iub" and col.size:
        lo, hi = int(col.min()), int(col.max())
        if hi - lo < 1 << 20:
            # int64 labels from 0 are their own indices: no shifted copy.
            shifted = col if lo == 0 and col.dtype == np.int64 else col.astype(np.int64)
            if lo:
                shifted -= lo
            # The smallest and largest label are present, so two or fewer need no count.
            present = np.ones(hi - lo + 1, dtype=bool) if hi - lo < 2 else \
                np.bincount(shifted) > 0
            labels = (np.flatnonzero(present) + lo).astype(col.dtype)
            if present.all():  # labels lo, lo + 1, ...: the shifted values are the indices
                return labels, shifted
            lut = np.cumsum(present) - 1
            return labels, lut[shifted]
    try:
        labels, inv = np.unique(col, return_inverse=True)
    except TypeError:
        raise ValueError("y mixes label types that cannot be ordered (for example str and "
                         "int); use one type per output") from None
    return labels, inv.reshape(-1)


def _natural(col: np.ndarray) -> np.ndarray:
    """An object column of plain numbers (or of strings) in its natural dtype."""
    if col.dtype != object:
        return col
    inferred = np.array(col.tolist())
    if inferred.shape == col.shape and inferred.dtype.kind in "biufU":
        if inferred.dtype.kind != "U" or all(isinstance(v, str) for v in col):
            return inferred
    return col


def encode_target(y: Any, target_type: str, numbers_are_values: bool = False) -> EncodedTarget:
    """Check y and encode it; ``target_type`` "auto" picks binary, multiclass or continuous,
    and with ``numbers_are_values`` reads numeric y as continuous, whole numbers included."""
    from sklearn.utils.multiclass import type_of_target

    if target_type not in TARGET_TYPES:
        raise ValueError(f"target_type={target_type!r} is not allowed; choose one of "
                         f"{', '.join(map(repr, TARGET_TYPES))}")
    arr, was_1d = _as_2d(y)
    # Object arrays of plain numbers (or of strings) behave like their natural dtype.
    arr = _natural(arr.reshape(-1)).reshape(arr.shape) if arr.dtype == object else arr
    for o in range(arr.shape[1]):
        if _is_missing(arr[:, o]).any():
            raise ValueError("Input y contains NaN (or None); every target value must be present")
    if arr.dtype.kind == "f" and not np.all(np.isfinite(arr)):
        raise ValueError("Input y contains infinity; every target value must be finite")

    kind = target_type
    labelled = None
    if kind == "auto" and numbers_are_values and arr.dtype.kind in "iuf":
        kind = "continuous"
    elif kind == "auto" and arr.dtype.kind in "iub":
        # Integer and bool labels are classes; counting them is linear, unlike sorting.
        labelled = [_labels(arr[:, o]) for o in range(arr.shape[1])]
        kind = "binary" if max(len(lab) for lab, _ in labelled) <= 2 else "multiclass"
    elif kind == "auto":
        try:
            # Output by output: outputs of different label types (text and integers) are
            # fine as long as each holds one.
            # Floats beyond the integers' range (1e30) are tested by a cast that overflows;
            # they are real values, and the cast's warning would only confuse.
            with np.errstate(invalid="ignore"):
                per_output = [type_of_target(_natural(arr[:, o]), input_name="y")
                              for o in range(arr.shape[1])]
        except TypeError:
            raise ValueError("y mixes label types that cannot be ordered (for example str and "
                             "int); use one type per output") from None
        seen = "unknown" if "unknown" in per_output else \
            "continuous" if "continuous" in per_output else \
            "multiclass" if "multiclass" in per_output else per_output[0]
        if seen in ("binary", "multiclass"):
            # With several outputs, a two-label output still counts as binary.
            n_labels = max(len(np.unique(arr[:, o])) for o in range(arr.shape[1]))
            kind = "binary" if n_labels <= 2 else "multiclass"
        elif seen == "continuous":
            kind = "continuous"
        else:
            raise ValueError(f"y is of type {seen!r}, which cannot be binned against; give class "
                             "labels or real values, or set target_type explicitly")

    if kind == "continuous":
        if arr.dtype.kind not in "fiub":
            try:
                arr = arr.astype(np.float64)
            except (TypeError, ValueError):
                raise ValueError("target_type='continuous' needs numeric y, but y holds values "
                                 f"such as {arr.reshape(-1)[0]!r}") from None
        values = arr.astype(np.float64)
        if not np.all(np.isfinite(values)):
            raise ValueError("Input y contains NaN or infinity; every target value must be finite")
        return EncodedTarget("continuous", np.ascontiguousarray(values, dtype=np.float32),
                             values, None, was_1d)

    if arr.dtype.kind == "f":
        frac = arr != np.floor(arr)
        if frac.any():
            bad = arr[frac][0].item()
            raise ValueError(f"y holds the float label {bad!r}, but target_type is {kind!r}: class "
                             "labels must be integral; use target_type='continuous' for real values")
    encoded = [labelled[o] if labelled is not None else _labels(arr[:, o])
               for o in range(arr.shape[1])]
    classes = [labels for labels, _ in encoded]
    if len(encoded) == 1 and encoded[0][1].dtype == np.int64:
        # One output's indices are the codes as they are (never negative, so the same bits as
        # uint64); they may be y itself, so nothing may write to them.
        codes = encoded[0][1].view(np.uint64).reshape(-1, 1)
        codes.flags.writeable = False
    else:
        codes = np.empty(arr.shape, dtype=np.uint64)
        for o, (_, inv) in enumerate(encoded):
            codes[:, o] = inv
    n_max = max(len(c) for c in classes)
    if target_type == "auto" and arr.dtype.kind in "iuf" and n_max > MANY_CLASSES:
        warnings.warn(f"y holds {n_max} distinct whole numbers, read as {n_max} classes; if it "
                      "is a quantity (a count, an amount, a score), set "
                      "target_type='continuous'", TargetTypeWarning,
                      skip_file_prefixes=caller_frames())
    if kind == "binary" and n_max > 2:
        raise ValueError(f"target_type='binary' but y has {n_max} distinct labels; use "
                         "target_type='multiclass' or 'auto'")
    return EncodedTarget(kind, codes, None, classes, was_1d)
