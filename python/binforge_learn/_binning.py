"""Fitted bins of one column as plain NumPy state: routing values to bins, labels, JSON form.

Nothing here imports the native module, so a binning restored from its dictionary routes new
values on a machine without a compiler or the extension.
"""
from __future__ import annotations

import math
from typing import Any

import numpy as np

MISSING_LABEL = "Missing"


class _MissingCategory:
    """The learned category of None, NaN, NA and NaT values (one shared instance)."""

    _instance: "_MissingCategory | None" = None

    def __new__(cls) -> "_MissingCategory":
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self) -> str:
        return "MISSING"

    def __reduce__(self) -> str:
        return "MISSING"


#: Stands for every missing value (None, NaN, pandas.NA, NaT) in a categorical column.
MISSING = _MissingCategory()


class NumericBinning:
    """Interval bins of one numeric column.

    Bin ``k`` holds the values ``x`` with ``edges[k] < x <= edges[k + 1]``, where ``edges`` is
    ``[-inf, *thresholds, inf]``, for ``k < len(thresholds) + 1``. One more bin, always last,
    holds NaN and infinite values. Values are compared as float32 numbers widened to float64,
    which is how the native discretizers see them: a float64 above float32's range becomes
    infinite and so missing.

    Parameters
    ----------
    thresholds : array-like of float
        Strictly increasing upper bounds of every value bin but the last.
    """

    kind = "numeric"

    def __init__(self, thresholds: Any) -> None:
        t = np.ascontiguousarray(thresholds, dtype=np.float64).reshape(-1)
        if t.size and not (np.all(np.isfinite(t)) and np.all(np.diff(t) > 0)):
            raise ValueError("thresholds must be finite and strictly increasing")
        self.thresholds = t

    @property
    def n_bins(self) -> int:
        """Number of bins, the missing-value bin included."""
        return self.thresholds.size + 2

    @property
    def missing_bin(self) -> int:
        """Index of the bin of NaN and infinite values."""
        return self.thresholds.size + 1

    @property
    def edges(self) -> np.ndarray:
        """``[-inf, *thresholds, inf]``: the value bins are ``(edges[k], edges[k + 1]]``."""
        return np.concatenate(([-np.inf], self.thresholds, [np.inf]))

    def route(self, values: Any) -> np.ndarray:
        """Bin index (int64) of every value; NaN and infinite values go to the missing bin."""
        with np.errstate(over="ignore"):
            x = np.asarray(values, dtype=np.float32).astype(np.float64)
        codes = np.searchsorted(self.thresholds, x, side="left").astype(np.int64)
        codes[~np.isfinite(x)] = self.missing_bin
        return codes

    def labels(self) -> list[str]:
        """One readable label per bin, e.g. ``"(-inf, 2.5]"``, ``"(2.5, inf)"``, ``"Missing"``.

        Edges are rounded to the fewest significant digits (at least 4) that keep them distinct
        and ordered; :attr:`edges` holds the exact values.
        """
        t = self.thresholds
        shown = [repr(float(v)) for v in t]
        for digits in range(4, 18):
            r = np.array([float(f"{v:.{digits}g}") for v in t])
            if r.size < 2 or np.all(np.diff(r) > 0):
                shown = [f"{v:.{digits}g}" for v in t]
                break
        e = ["-inf", *shown, "inf"]
        out = [f"({e[k]}, {e[k + 1]}{')' if k == t.size else ']'}" for k in range(t.size + 1)]
        out.append(MISSING_LABEL)
        return out

    def to_dict(self) -> dict[str, Any]:
        """JSON-safe form; thresholds are stored as exact float64 values."""
        return {"kind": self.kind, "thresholds": [float(t) for t in self.thresholds]}

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> "NumericBinning":
        """Rebuild from :meth:`to_dict` output."""
        return cls(np.asarray(d["thresholds"], dtype=np.float64))

    def __eq__(self, other: object) -> bool:
        return (isinstance(other, NumericBinning)
                and np.array_equal(self.thresholds, other.thresholds))

    def __repr__(self) -> str:
        return f"NumericBinning(thresholds={self.thresholds.tolist()!r})"


def _category_sort_key(value: Any) -> tuple[Any, ...]:
    # Mixed types (1, "a", True) cannot be compared directly; group them by type first so the
    # order is total and stable across runs. The missing category sorts last.
    if value is MISSING:
        return (2, "", "")
    if isinstance(value, (bool, np.bool_)):
        return (0, "bool", int(value))
    if isinstance(value, (int, float, np.integer, np.floating)):
        return (0, "number", value)  # ints and floats compare exactly, however large
    return (1, type(value).__name__, value)


def _json_category(value: Any) -> Any:
    if value is MISSING:
        return {"missing": True}
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and not math.isfinite(value):
        return {"float": repr(value)}
    if isinstance(value, (str, bool, int, float)):
        return value
    raise TypeError(f"category {value!r} of type {type(value).__name__} cannot be stored as JSON")


def _from_json_category(value: Any) -> Any:
    if isinstance(value, dict):
        return MISSING if value.get("missing") else float(value["float"])
    return value


class CategoricalBinning:
    """Groups of categories of one categorical column.

    Every category seen in training (the missing category included, when missing values were
    seen) belongs to exactly one group; group ``k`` is bin ``k``. One more bin, always last,
    receives categories not seen in training.

    Parameters
    ----------
    categories : sequence
        The learned categories, in a fixed order (:data:`MISSING` stands for missing values).
    bin_of : array-like of int
        The bin of each category, in the same order.
    n_groups : int
        Number of groups; the unseen-category bin is ``n_groups``.
    """

    kind = "categorical"

    def __init__(self, categories: Any, bin_of: Any, n_groups: int) -> None:
        self.categories = list(categories)
        self.bin_of = np.asarray(bin_of, dtype=np.int64).reshape(-1)
        self.n_groups = int(n_groups)
        if self.bin_of.size != len(self.categories):
            raise ValueError("bin_of must have one entry per category")
        if self.bin_of.size and (self.bin_of.min() < 0 or self.bin_of.max() >= self.n_groups):
            raise ValueError("bin_of entries must lie in [0, n_groups)")
        self._index = {c: i for i, c in enumerate(self.categories)}

    @property
    def n_bins(self) -> int:
        """Number of bins, the unseen-category bin included."""
        return self.n_groups + 1

    @property
    def unseen_bin(self) -> int:
        """Index of the bin of categories not seen in training."""
        return self.n_groups

    @property
    def groups(self) -> list[list[Any]]:
        """The categories of every bin; the last (unseen) bin's list is empty."""
        out: list[list[Any]] = [[] for _ in range(self.n_bins)]
        for c, b in zip(self.categories, self.bin_of):
            out[b].append(c)
        return out

    def category_indices(self, uniques: Any) -> np.ndarray:
        """Index of every value in :attr:`categories`, or -1 for a category not seen in training.

        ``uniques`` must already be normalised (missing values replaced by :data:`MISSING`).
        """
        get = self._index.get
        return np.fromiter((get(v, -1) for v in uniques), dtype=np.int64, count=len(uniques))

    def route(self, uniques: Any, codes: np.ndarray) -> np.ndarray:
        """Bin index (int64) of every row of a factorised column.

        ``codes[i]`` indexes ``uniques``; categories not seen in training go to the last bin.
        """
        lut = np.append(self.bin_of, self.unseen_bin)[self.category_indices(uniques)]
        return np.asarray(lut[codes])

    def labels(self) -> list[str]:
        """One readable label per bin: the bin's categories joined, ``"Unseen"`` for the last."""
        out = []
        for g in self.groups[:-1]:
            out.append(", ".join(MISSING_LABEL if c is MISSING else str(c) for c in g))
        out.append("Unseen")
        return out

    def to_dict(self) -> dict[str, Any]:
        """JSON-safe form; the missing category and non-finite float categories are tagged."""
        return {"kind": self.kind, "categories": [_json_category(c) for c in self.categories],
                "bin_of": [int(b) for b in self.bin_of], "n_groups": self.n_groups}

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> "CategoricalBinning":
        """Rebuild from :meth:`to_dict` output."""
        return cls([_from_json_category(c) for c in d["categories"]], d["bin_of"], d["n_groups"])

    def __eq__(self, other: object) -> bool:
        return (isinstance(other, CategoricalBinning) and self.n_groups == other.n_groups
                and len(self.categories) == len(other.categories)
                and all(type(a) is type(b) and a == b
                        for a, b in zip(self.categories, other.categories))
                and np.array_equal(self.bin_of, other.bin_of))

    def __getstate__(self) -> dict[str, Any]:
        return {"categories": self.categories, "bin_of": self.bin_of, "n_groups": self.n_groups}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__init__(state["categories"], state["bin_of"], state["n_groups"])  # type: ignore[misc]

    def __repr__(self) -> str:
        return f"CategoricalBinning(groups={self.groups[:-1]!r})"


def binning_from_dict(d: dict[str, Any]) -> NumericBinning | CategoricalBinning:
    """Rebuild a binning from :meth:`NumericBinning.to_dict` or :meth:`CategoricalBinning.to_dict`."""
    kind = d.get("kind")
    if kind == "numeric":
        return NumericBinning.from_dict(d)
    if kind == "categorical":
        return CategoricalBinning.from_dict(d)
    raise ValueError(f"binning kind {kind!r} is unknown; expected 'numeric' or 'categorical'")
