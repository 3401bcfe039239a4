"""Fitted bins of one column as plain NumPy state: routing values to bins, labels, JSON form.

Nothing here needs the native code: a binning restored from its dictionary routes new values
on a machine without a compiler or the extensions, by NumPy. Where the package's private
module is installed, numeric values are routed by it instead, with the same results.
"""
from __future__ import annotations

import math
from typing import Any

import numpy as np

from . import _core
from . import _validate as _v

# The private module, or None: the pure-Python router serves alone. Read at each call, so
# that the NumPy path can be chosen (and compared) by setting it to None.
_native: Any = _core.native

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
    ``[-inf, *thresholds, inf]``, for ``k < len(thresholds) + 1``. Then come the special bins,
    one per group of special values (codes such as -999 kept out of the intervals), and last
    the bin of NaN and infinite values. Values are compared as float32 numbers widened to
    float64, which is how the native discretizers see them: a float64 above float32's range
    becomes infinite and so missing.

    Parameters
    ----------
    thresholds : array-like of float
        Strictly increasing upper bounds of every value bin but the last.
    special_groups : sequence of sequences of float, default=()
        Finite special values, grouped; each group is one bin. A value in a group never
        reaches the intervals. Values are stored as float32 numbers, as they are compared.

    Examples
    --------
    >>> from binforge_learn import NumericBinning
    >>> bins = NumericBinning([1.5, 3.0], special_groups=[[-999.0]])
    >>> bins.labels()
    ['(-inf, 1.5]', '(1.5, 3]', '(3, inf)', 'Special: -999', 'Missing']
    >>> bins.route([1.5, 2.0, 7.0, -999.0, float("nan")])
    array([0, 1, 2, 3, 4])
    """

    kind = "numeric"

    def __init__(self, thresholds: Any, special_groups: Any = ()) -> None:
        t = np.ascontiguousarray(thresholds, dtype=np.float64).reshape(-1)
        if t.size and not (np.all(np.isfinite(t)) and np.all(np.diff(t) > 0)):
            raise ValueError("thresholds must be finite and strictly increasing")
        self.thresholds = t
        groups = [[float(np.float32(v)) for v in g] for g in special_groups]
        flat = [v for g in groups for v in g]
        if not all(math.isfinite(v) for v in flat) or len(set(flat)) != len(flat) \
                or any(not g for g in groups):
            raise ValueError("special values must be finite and distinct, in non-empty groups")
        self.special_groups = groups

    @property
    def n_value_bins(self) -> int:
        """Number of interval bins."""
        return self.thresholds.size + 1

    @property
    def n_bins(self) -> int:
        """Number of bins, the special and missing-value bins included."""
        return self.n_value_bins + len(self.special_groups) + 1

    @property
    def missing_bin(self) -> int:
        """Index of the bin of NaN and infinite values (the last)."""
        return self.n_bins - 1

    def special_bin(self, group: int) -> int:
        """Index of the bin of special-value group ``group``."""
        return self.n_value_bins + group

    @property
    def edges(self) -> np.ndarray:
        """``[-inf, *thresholds, inf]``: the value bins are ``(edges[k], edges[k + 1]]``."""
        return np.concatenate(([-np.inf], self.thresholds, [np.inf]))

    def route(self, values: Any) -> np.ndarray:
        """Bin index (int64) of every value: special values to their bins, NaN and infinite
        values to the missing bin, others to their interval."""
        with np.errstate(over="ignore"):
            x32 = np.asarray(values, dtype=np.float32)
        if _native is not None and x32.ndim == 1:
            specials, bins = self._specials()
            routed: np.ndarray = _native.route(x32, self._upper32(), self.missing_bin, specials,
                                               bins)
            return routed
        x = x32.astype(np.float64)
        codes = np.searchsorted(self.thresholds, x, side="left").astype(np.int64)
        for g, group in enumerate(self.special_groups):
            codes[np.isin(x, group)] = self.special_bin(g)
        codes[~np.isfinite(x)] = self.missing_bin
        return codes

    def _specials(self) -> tuple[np.ndarray, np.ndarray]:
        """Every special value (float32) and its bin (int64), as the private module takes them."""
        values = np.array([v for g in self.special_groups for v in g], dtype=np.float32)
        bins = np.array([self.special_bin(g) for g, group in enumerate(self.special_groups)
                         for _ in group], dtype=np.int64)
        return values, bins

    def _upper32(self) -> np.ndarray:
        """The thresholds rounded down to float32: for a float32 value v, ``v <= t`` exactly
        when v is at most the largest float32 not above t, so routing float32 values by these
        bounds gives the bins the float64 thresholds give."""
        t = self.thresholds
        with np.errstate(over="ignore"):  # beyond float32's range: +-inf, then the largest
            f = t.astype(np.float32)
            return np.where(f.astype(np.float64) > t, np.nextafter(f, np.float32(-np.inf)), f)

    def labels(self) -> list[str]:
        """One readable label per bin, e.g. ``"(-inf, 2.5]"``, ``"(2.5, inf)"``,
        ``"Special: -999"``, ``"Missing"``.

        Edges are rounded to the fewest significant digits (at least 4) that keep them distinct
        and ordered, and written in plain positional digits ("65640", "0.01514") unless very
        small or large (below 1e-4 or from 1e15 on); :attr:`edges` holds the exact values.
        """
        t = self.thresholds
        shown = [repr(float(v)) for v in t]
        for digits in range(4, 18):
            r = [float(f"{v:.{digits}g}") for v in t]
            if len(r) < 2 or np.all(np.diff(r) > 0):
                shown = [_edge_text(v) for v in r]
                break
        e = ["-inf", *shown, "inf"]
        out = [f"({e[k]}, {e[k + 1]}{')' if k == t.size else ']'}" for k in range(t.size + 1)]
        out += [special_label(g) for g in self.special_groups]
        out.append(MISSING_LABEL)
        return out

    def to_dict(self) -> dict[str, Any]:
        """JSON-safe form; thresholds are stored as exact float64 values."""
        return {"kind": self.kind, "thresholds": [float(t) for t in self.thresholds],
                "special_groups": self.special_groups}

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> "NumericBinning":
        """Rebuild from :meth:`to_dict` output (ValueError or TypeError naming the field when
        it is not one)."""
        return _numeric_from(d, "binning")

    def __eq__(self, other: object) -> bool:
        return (isinstance(other, NumericBinning)
                and np.array_equal(self.thresholds, other.thresholds)
                and self.special_groups == other.special_groups)

    def __repr__(self) -> str:
        return (f"NumericBinning(thresholds={self.thresholds.tolist()!r}, "
                f"special_groups={self.special_groups!r})")


#: A numeric column to encode: its index in the array, its bins, its table and first output column.
EncodingPlan = tuple[int, NumericBinning, np.ndarray, int]


def encode_numeric(x: np.ndarray, out: np.ndarray, plans: list[EncodingPlan]) -> None:
    """Writes, for every ``(column, binning, table, start)`` of ``plans``, row ``b`` of
    ``table`` (n_bins, width) into ``out[i, start:start + width]`` where ``x[i, column]`` lies
    in bin ``b``: routing and encoding in one pass by the private module, which must be there.

    ``x`` is a float32 array of 2 dimensions, ``out`` a float64 one with as many rows.
    """
    specials = [b._specials() for _, b, _, _ in plans]
    _native.encode_numeric(
        x, out, columns=[j for j, _, _, _ in plans], starts=[s for _, _, _, s in plans],
        upper=[b._upper32() for _, b, _, _ in plans],
        missing_bins=[b.missing_bin for _, b, _, _ in plans],
        special_values=[v for v, _ in specials], special_bins=[b for _, b in specials],
        tables=[t for _, _, t, _ in plans])


def _edge_text(v: float) -> str:
    """An already rounded edge in positional digits, or in e-notation at extreme magnitudes."""
    if v == 0 or 1e-4 <= abs(v) < 1e15:
        return np.format_float_positional(v, trim="-")
    return repr(v)


def special_label(group: list[Any]) -> str:
    """Label of a special bin: ``"Special: -999"``, ``"Special: -999, 9999"``."""
    return "Special: " + ", ".join(_format_value(v) for v in group)


def _format_value(v: Any) -> str:
    if isinstance(v, float) and v.is_integer() and abs(v) < 1e15:
        return str(int(v))
    return str(v)


_LABEL_ENTRIES = 4  # entries a group label shows in full; longer groups are shortened


def _shortened(entries: list[tuple[str, int]]) -> str:
    """A group label from (text, categories it stands for) entries."""
    if len(entries) <= _LABEL_ENTRIES:
        return ", ".join(t for t, _ in entries)
    shown = entries[:2]
    more = sum(n for _, n in entries) - sum(n for _, n in shown)
    return ", ".join(t for t, _ in shown) + f", \u2026 and {more} more"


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
    seen) belongs to exactly one group; group ``k`` is bin ``k``. Then come the special bins,
    one per group of special categories, which the tree never saw. One more bin, always last,
    receives categories not seen in training.

    Parameters
    ----------
    categories : sequence
        The learned categories, in a fixed order (:data:`MISSING` stands for missing values).
    bin_of : array-like of int
        The bin of each category, in the same order.
    n_groups : int
        Number of groups learned by the tree.
    special_groups : sequence of sequences, default=()
        Special categories, grouped; each group is one bin after the learned groups.
    pooled : array-like of int, default=()
        Indices (into ``categories``) of the rare categories that were pooled into one
        "other" category before grouping. They route like any learned category; labels show
        them as one "Other (n categories)" entry. All of them share one group.

    Examples
    --------
    Two groups, the missing category with "north"; a category not seen in training, such as
    "mars", goes to the last bin:

    >>> import numpy as np
    >>> from binforge_learn import MISSING, CategoricalBinning, binning_from_dict
    >>> binning = CategoricalBinning(["north", "south", MISSING], bin_of=[0, 1, 0], n_groups=2)
    >>> binning.labels()
    ['north, Missing', 'south', 'Unseen']
    >>> uniques = np.array(["south", "mars", MISSING], dtype=object)
    >>> binning.route(uniques, codes=np.array([0, 1, 2, 0]))
    array([1, 2, 0, 1])
    >>> binning_from_dict(binning.to_dict()) == binning
    True
    """

    kind = "categorical"

    def __init__(self, categories: Any, bin_of: Any, n_groups: int,
                 special_groups: Any = (), pooled: Any = ()) -> None:
        self.categories = list(categories)
        self.bin_of = np.asarray(bin_of, dtype=np.int64).reshape(-1)
        self.n_groups = int(n_groups)
        self.special_groups = [list(g) for g in special_groups]
        self.pooled = np.unique(np.asarray(pooled, dtype=np.int64).reshape(-1))
        if self.bin_of.size != len(self.categories):
            raise ValueError("bin_of must have one entry per category")
        if self.bin_of.size and (self.bin_of.min() < 0 or self.bin_of.max() >= self.n_groups):
            raise ValueError("bin_of entries must lie in [0, n_groups)")
        if self.pooled.size and (self.pooled[0] < 0 or self.pooled[-1] >= len(self.categories)
                                 or np.unique(self.bin_of[self.pooled]).size != 1):
            raise ValueError("pooled must index categories that all share one group")
        self._index = {c: i for i, c in enumerate(self.categories)}
        lut = list(self.bin_of)
        # Special categories are looked up like learned ones and lead to their own bins.
        for g, group in enumerate(self.special_groups):
            for v in group:
                if v in self._index:
                    raise ValueError(f"category {v!r} is both learned and special, or special twice")
                self._index[v] = len(lut)
                lut.append(self.special_bin(g))
        lut.append(self.unseen_bin)  # index -1: not seen in training
        self._bin_lut = np.asarray(lut, dtype=np.int64)

    @property
    def n_bins(self) -> int:
        """Number of bins, the special and unseen-category bins included."""
        return self.n_groups + len(self.special_groups) + 1

    @property
    def unseen_bin(self) -> int:
        """Index of the bin of categories not seen in training (the last)."""
        return self.n_groups + len(self.special_groups)

    def special_bin(self, group: int) -> int:
        """Index of the bin of special-category group ``group``."""
        return self.n_groups + group

    @property
    def groups(self) -> list[list[Any]]:
        """The categories of every bin; the last (unseen) bin's list is empty."""
        out: list[list[Any]] = [[] for _ in range(self.n_bins)]
        for c, b in zip(self.categories, self.bin_of):
            out[b].append(c)
        for g, group in enumerate(self.special_groups):
            out[self.special_bin(g)] = list(group)
        return out

    def category_indices(self, uniques: Any) -> np.ndarray:
        """Index of every value among the learned then the special categories, -1 if unseen.

        ``uniques`` must already be normalised (missing values replaced by :data:`MISSING`).
        """
        get = self._index.get
        return np.fromiter((get(v, -1) for v in uniques), dtype=np.int64, count=len(uniques))

    def route(self, uniques: Any, codes: np.ndarray) -> np.ndarray:
        """Bin index (int64) of every row of a factorised column.

        ``codes[i]`` indexes ``uniques``; categories not seen in training go to the last bin.
        """
        return np.asarray(self._bin_lut[self.category_indices(uniques)][codes])

    def labels(self) -> list[str]:
        """One readable label per bin: the bin's categories joined, ``"Special: ..."`` for
        special bins and ``"Unseen"`` for the last.

        Pooled categories appear as one ``"Other (n categories)"`` entry, first in its group.
        A group of more than four entries is shortened to its first two and ``"… and n more"``
        (n counts categories); :attr:`groups` holds every category.
        """
        is_pooled = np.zeros(len(self.categories), dtype=bool)
        is_pooled[self.pooled] = True
        entries: list[list[tuple[str, int]]] = [[] for _ in range(self.n_groups)]
        for c, b, p in zip(self.categories, self.bin_of, is_pooled):
            if not p:
                entries[b].append((MISSING_LABEL if c is MISSING else str(c), 1))
        if self.pooled.size:
            n = int(self.pooled.size)
            # First, so that shortening never hides it.
            entries[int(self.bin_of[self.pooled[0]])].insert(
                0, (f"Other ({n} categor{'y' if n == 1 else 'ies'})", n))
        out = [_shortened(e) for e in entries]
        out += [special_label(g) for g in self.special_groups]
        out.append("Unseen")
        return out

    def to_dict(self) -> dict[str, Any]:
        """JSON-safe form; the missing category and non-finite float categories are tagged."""
        d = {"kind": self.kind, "categories": [_json_category(c) for c in self.categories],
             "bin_of": [int(b) for b in self.bin_of], "n_groups": self.n_groups,
             "special_groups": [[_json_category(c) for c in g] for g in self.special_groups]}
        if self.pooled.size:  # absent without a pool, so such dicts stay as they were
            d["pooled"] = [int(i) for i in self.pooled]
        return d

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> "CategoricalBinning":
        """Rebuild from :meth:`to_dict` output (ValueError or TypeError naming the field when
        it is not one, for instance when a category is listed twice)."""
        return _categorical_from(d, "binning")

    def __eq__(self, other: object) -> bool:
        def same(a: list[Any], b: list[Any]) -> bool:
            return len(a) == len(b) and all(type(x) is type(y) and x == y for x, y in zip(a, b))
        return (isinstance(other, CategoricalBinning) and self.n_groups == other.n_groups
                and same(self.categories, other.categories)
                and np.array_equal(self.bin_of, other.bin_of)
                and np.array_equal(self.pooled, other.pooled)
                and len(self.special_groups) == len(other.special_groups)
                and all(same(a, b) for a, b in zip(self.special_groups, other.special_groups)))

    def __getstate__(self) -> dict[str, Any]:
        return {"categories": self.categories, "bin_of": self.bin_of, "n_groups": self.n_groups,
                "special_groups": self.special_groups, "pooled": self.pooled}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__init__(state["categories"], state["bin_of"], state["n_groups"],  # type: ignore[misc]
                      state.get("special_groups", ()), state.get("pooled", ()))

    def __repr__(self) -> str:
        return (f"CategoricalBinning(groups={self.groups[:self.n_groups]!r}, "
                f"special_groups={self.special_groups!r})")


def binning_from_dict(d: dict[str, Any]) -> NumericBinning | CategoricalBinning:
    """Rebuild a binning from :meth:`NumericBinning.to_dict` or :meth:`CategoricalBinning.to_dict`.

    Examples
    --------
    >>> import json
    >>> from binforge_learn import CategoricalBinning, binning_from_dict
    >>> saved = json.dumps(CategoricalBinning(["a", "b"], bin_of=[0, 1], n_groups=2).to_dict())
    >>> binning_from_dict(json.loads(saved)).labels()
    ['a', 'b', 'Unseen']
    """
    return load_binning(d, "binning")


def load_binning(d: Any, field: str) -> NumericBinning | CategoricalBinning:
    """A binning from its saved form, every part checked; errors name ``field``."""
    kind = _v.mapping(d, field).get("kind")
    if kind == "numeric":
        return _numeric_from(d, field)
    if kind == "categorical":
        return _categorical_from(d, field)
    raise ValueError(f"binning kind {_v._shown(kind)} is unknown; expected 'numeric' or "
                     f"'categorical' ({field}.kind)")


_FLOAT32_MAX = float(np.finfo(np.float32).max)


def _numeric_from(d: Any, field: str) -> NumericBinning:
    d = _v.mapping(d, field)
    _v.only_keys(d, ("kind", "thresholds", "special_groups"), field)
    t = _v.reals(_v.entry(d, "thresholds", field), f"{field}.thresholds")
    groups = []
    for g, group in enumerate(_v.sequence(d.get("special_groups", ()), f"{field}.special_groups")):
        where = f"{field}.special_groups[{g}]"
        # Special values are compared as float32: one beyond its range could never match.
        groups.append(_v.reals(group, where, low=-_FLOAT32_MAX).tolist())
        if any(x > _FLOAT32_MAX for x in groups[-1]):
            raise ValueError(f"{where} holds a value beyond float32's range")
    return _v.converted(field, lambda: NumericBinning(t, groups))


def _category_from(value: Any, field: str) -> Any:
    """One saved category: a JSON scalar, or the tagged missing or non-finite float one."""
    if isinstance(value, dict):
        if value == {"missing": True}:
            return MISSING
        if set(value) == {"float"} and isinstance(value["float"], str):
            x = _v.converted(field, lambda: float(value["float"]))
            if math.isfinite(x):
                raise ValueError(f"{field}={value!r}: a tagged float category must be "
                                 "non-finite")
            return x
        raise ValueError(f"{field}={_v._shown(value)} is not a category")
    if isinstance(value, float) and not math.isfinite(value):
        raise ValueError(f"{field}={value!r}: a non-finite category must be tagged")
    if value is None or not isinstance(value, (str, bool, int, float)):
        raise TypeError(f"{field} must be a string, number, bool or tagged category, not "
                        f"{type(value).__name__}")
    return value


def _categorical_from(d: Any, field: str) -> CategoricalBinning:
    d = _v.mapping(d, field)
    _v.only_keys(d, ("kind", "categories", "bin_of", "n_groups", "special_groups", "pooled"),
                field)
    cats = [_category_from(c, f"{field}.categories[{i}]")
            for i, c in enumerate(_v.sequence(_v.entry(d, "categories", field),
                                             f"{field}.categories"))]
    # Categories are looked up by Python equality (1, 1.0 and True are one key), so two equal
    # entries would route their values by whichever came last.
    seen: dict[Any, int] = {}
    for i, c in enumerate(cats):
        if c in seen:
            raise ValueError(f"{field}.categories lists {_v._shown(c)} twice (entries "
                             f"{seen[c]} and {i})")
        seen[c] = i
    bin_of = _v.integers(_v.entry(d, "bin_of", field), f"{field}.bin_of")
    n_groups = _v.integer(_v.entry(d, "n_groups", field), f"{field}.n_groups", 0, 1 << 31)
    specials = [[_category_from(c, f"{field}.special_groups[{g}][{i}]")
                 for i, c in enumerate(_v.sequence(group, f"{field}.special_groups[{g}]"))]
                for g, group in enumerate(_v.sequence(d.get("special_groups", ()),
                                                     f"{field}.special_groups"))]
    pooled = _v.integers(d.get("pooled", ()), f"{field}.pooled")
    return _v.converted(field, lambda: CategoricalBinning(cats, bin_of, n_groups, specials,
                                                         pooled))
