"""FittedBinning: the immutable record of one fitted table binning, which every report reads.

It holds what a fit learned (per column its bins, their statistics and any trend), what the bins
were learned against (the target's kind, classes and event class) and the settings that shaped
them. Tables, plots, the HTML report, SQL and the command line take this record, never the
estimator. Nothing here imports the native module or scikit-learn.
"""
from __future__ import annotations

import dataclasses
import numbers
from dataclasses import dataclass
from typing import Any, Iterator

import numpy as np

from ._binning import CategoricalBinning, NumericBinning, binning_from_dict
from ._stats import BinStats

RECORD_FORMAT = "binforge_learn.FittedBinning/1"

Binning = NumericBinning | CategoricalBinning


@dataclass(frozen=True)
class TargetInfo:
    """What the bins were learned against.

    Attributes
    ----------
    kind : {"binary", "multiclass", "continuous"}
    n_outputs : int
    classes : tuple of ndarray, or None
        Per output its sorted class labels; None for real values.
    event : int or None
        Index, among the classes, of the class whose WoE is reported (the second sorted class);
        None for real values.
    """

    kind: str
    n_outputs: int
    classes: tuple[np.ndarray, ...] | None = None
    event: int | None = None

    @property
    def is_classification(self) -> bool:
        """True for class labels."""
        return self.kind != "continuous"

    @property
    def n_classes(self) -> list[int]:
        """Per output the number of class labels (empty for real values)."""
        return [len(c) for c in self.classes] if self.classes is not None else []

    @property
    def event_class(self) -> Any:
        """The label of the event class of a single binary output, or None."""
        if self.classes is None or self.event is None or self.n_outputs != 1 \
                or len(self.classes[0]) <= self.event:
            return None
        label = self.classes[0][self.event]
        return label.item() if isinstance(label, np.generic) else label

    def class_names(self, output: int) -> list[str]:
        """The class labels of ``output`` as text."""
        assert self.classes is not None
        return [str(c) for c in self.classes[output]]

    def encoded_suffixes(self) -> list[str]:
        """Per column that ``encode="target"`` writes for one input column, its name suffix:
        one column per output for real values and binary outputs, one per class otherwise."""
        multi = self.n_outputs > 1
        if self.classes is None:
            return [f"y{o}" if multi else "" for o in range(self.n_outputs)]
        out: list[str] = []
        for o, labels in enumerate(self.classes):
            prefix = f"y{o}" if multi else ""
            if len(labels) <= 2:
                out.append(prefix)
            else:
                out.extend(f"{prefix}_{c}" if prefix else c for c in map(str, labels))
        return out

    def to_dict(self) -> dict[str, Any]:
        """JSON-safe form."""
        d: dict[str, Any] = {"kind": self.kind, "n_outputs": self.n_outputs, "event": self.event}
        if self.classes is not None:
            d["classes"] = [{"dtype": c.dtype.str, "labels": c.tolist()} for c in self.classes]
        return d

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> "TargetInfo":
        """Rebuild from :meth:`to_dict` output."""
        classes = None
        if d.get("classes") is not None:
            classes = tuple(np.asarray(c["labels"], dtype=np.dtype(c["dtype"]))
                            for c in d["classes"])
        return cls(d["kind"], int(d["n_outputs"]), classes, d.get("event"))

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, TargetInfo):
            return NotImplemented
        same_classes = (self.classes is None) == (other.classes is None) and (
            self.classes is None or other.classes is None
            or len(self.classes) == len(other.classes)
            and all(a.dtype == b.dtype and np.array_equal(a, b)
                    for a, b in zip(self.classes, other.classes)))
        return (self.kind, self.n_outputs, self.event) == (other.kind, other.n_outputs,
                                                          other.event) and same_classes

    __hash__ = None  # type: ignore[assignment]  # holds arrays


@dataclass(frozen=True)
class BinningSettings:
    """The settings that shaped the bins, as the fit resolved them.

    ``criterion`` is the impurity used ("auto" resolved), ``min_bin_size`` and
    ``min_category_size`` are row counts (fractions resolved), and ``categorical_method`` is
    how categorical columns were grouped ("ordered" or "one_vs_rest", "auto" resolved).
    ``max_bins``, ``max_depth``, ``max_pvalue``, ``min_bin_events`` and
    ``max_column_pvalue`` are None when off.
    """

    criterion: str
    min_bin_size: int
    max_bins: int | None = None
    max_depth: int | None = None
    min_gain: float = 0.0
    monotonic_trend: str | None = None
    special_bins: str = "separate"
    categorical_method: str = "one_vs_rest"
    min_category_size: int = 1
    max_pvalue: float | None = None
    min_bin_events: int | None = None
    max_column_pvalue: float | None = None

    def to_dict(self) -> dict[str, Any]:
        """JSON-safe form."""
        return dataclasses.asdict(self)

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> "BinningSettings":
        """Rebuild from :meth:`to_dict` output."""
        return cls(**d)


@dataclass(frozen=True, eq=False)
class ColumnBinning:
    """One fitted column: its name, bins, their training statistics and the trend imposed."""

    name: str
    binning: Binning
    stats: BinStats
    trend: str | None = None

    @property
    def kind(self) -> str:
        """"numeric" or "categorical"."""
        return self.binning.kind

    @property
    def is_categorical(self) -> bool:
        """True for a column binned as categories."""
        return isinstance(self.binning, CategoricalBinning)

    @property
    def n_learned_bins(self) -> int:
        """Bins the tree learned: value intervals or category groups, before the special and
        missing or unseen bins."""
        b = self.binning
        return b.n_groups if isinstance(b, CategoricalBinning) else b.n_value_bins

    def to_dict(self) -> dict[str, Any]:
        """JSON-safe form."""
        return {"name": self.name, "binning": self.binning.to_dict(),
                "stats": self.stats.to_dict(), "trend": self.trend}

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> "ColumnBinning":
        """Rebuild from :meth:`to_dict` output."""
        return cls(str(d["name"]), binning_from_dict(d["binning"]),
                   BinStats.from_dict(d["stats"]), d.get("trend"))

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, ColumnBinning):
            return NotImplemented
        return (self.name, self.trend) == (other.name, other.trend) \
            and self.binning == other.binning and self.stats == other.stats

    __hash__ = None  # type: ignore[assignment]


def column_encoding(stats: BinStats, encode: str, target: TargetInfo) -> np.ndarray | None:
    """Per bin, the values that ``encode`` writes for one column, shape (n_bins, width); None
    for "ordinal" and "onehot", which write the bin itself."""
    if encode == "woe":
        assert target.event is not None
        return stats.woe_iv(0, target.event)[0][:, None]
    if encode == "target":
        return stats.target_encoding(target.n_classes, 1 if target.event is None else target.event)
    return None


@dataclass(frozen=True, eq=False)
class FittedBinning:
    """The record of one fitted table binning.

    Attributes
    ----------
    columns : tuple of ColumnBinning
        Every column in input order, with its name, bins, statistics and trend.
    target : TargetInfo
        The target's kind, outputs, classes and event class.
    settings : BinningSettings
        The settings that shaped the bins.
    """

    columns: tuple[ColumnBinning, ...]
    target: TargetInfo
    settings: BinningSettings

    def __post_init__(self) -> None:
        object.__setattr__(self, "columns", tuple(self.columns))

    # -- per-column facts --------------------------------------------------------------------

    def __len__(self) -> int:
        return len(self.columns)

    def __iter__(self) -> Iterator[ColumnBinning]:
        return iter(self.columns)

    def __getitem__(self, column: Any) -> ColumnBinning:
        return self.columns[self.column_index(column)]

    @property
    def names(self) -> list[str]:
        """The column names (``x0``, ``x1``, ... when the table had none)."""
        return [c.name for c in self.columns]

    @property
    def categorical(self) -> np.ndarray:
        """Per column, whether it was binned as categories (bool array)."""
        return np.array([c.is_categorical for c in self.columns], dtype=bool)

    @property
    def n_bins(self) -> np.ndarray:
        """Per column its number of bins, the special and missing or unseen bins included."""
        return np.array([c.binning.n_bins for c in self.columns], dtype=np.int64)

    @property
    def strengths(self) -> np.ndarray:
        """Per column the strength of its bins (see :meth:`BinStats.strength`)."""
        return np.array([c.stats.strength() for c in self.columns], dtype=np.float64)

    @property
    def strength_label(self) -> str:
        """The name of the strength: "iv" for class labels, "explained_variance" otherwise."""
        return "iv" if self.target.is_classification else "explained_variance"

    @property
    def n_rows(self) -> int:
        """Training rows of positive weight."""
        return int(self.columns[0].stats.count.sum()) if self.columns else 0

    def column_index(self, column: Any) -> int:
        """The position of ``column``, given by name or position (negative counts from the end).

        Raises ValueError naming the column and what is allowed.
        """
        names = self.names
        if isinstance(column, str):
            if column not in names:
                raise ValueError(f"column={column!r} is not a fitted column; columns are "
                                 f"{names[:20]!r}")
            return names.index(column)
        if isinstance(column, numbers.Integral) and not isinstance(column, bool):
            if not -len(names) <= int(column) < len(names):
                raise ValueError(f"column={column!r} is out of range; allowed are 0.."
                                 f"{len(names) - 1} or a column name")
            return int(column) % len(names)
        raise ValueError(f"column={column!r} is not allowed; give a column name or position")

    def encoding(self, column: Any, encode: str) -> np.ndarray | None:
        """Per bin of ``column``, the values ``encode`` writes (see :func:`column_encoding`)."""
        return column_encoding(self[column].stats, encode, self.target)

    # -- tables ------------------------------------------------------------------------------

    def binning_table(self, column: Any) -> Any:
        """The bins of one column with their training statistics and a totals row
        (a pandas DataFrame; see ``SupervisedBinner.binning_table``)."""
        from ._tables import binning_table
        return binning_table(self, self.column_index(column))

    def summary(self) -> Any:
        """All columns ranked by strength, strongest first: a pandas DataFrame with
        ``feature``, ``kind``, ``value_bins`` (intervals or category groups, what ``max_bins``
        counts), ``special_bins``, ``n_bins`` (all bins: those two and the missing or unseen
        bin) and the strength under :attr:`strength_label`."""
        import pandas as pd
        label = self.strength_label
        df = pd.DataFrame({"feature": self.names, "kind": [c.kind for c in self.columns],
                           "value_bins": [c.n_learned_bins for c in self.columns],
                           "special_bins": [len(c.binning.special_groups) for c in self.columns],
                           "n_bins": self.n_bins, label: self.strengths})
        return df.sort_values(label, ascending=False, kind="stable").reset_index(drop=True)

    # -- persistence -------------------------------------------------------------------------

    def to_dict(self) -> dict[str, Any]:
        """JSON-safe form; :meth:`from_dict` rebuilds an equal record."""
        return {"format": RECORD_FORMAT, "columns": [c.to_dict() for c in self.columns],
                "target": self.target.to_dict(), "settings": self.settings.to_dict()}

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> "FittedBinning":
        """Rebuild from :meth:`to_dict` output."""
        if not isinstance(d, dict) or d.get("format") != RECORD_FORMAT:
            got = d.get("format") if isinstance(d, dict) else None
            raise ValueError(f"FittedBinning.from_dict needs the output of FittedBinning.to_dict "
                             f"(format {RECORD_FORMAT!r}); got format {got!r}")
        return cls(tuple(ColumnBinning.from_dict(c) for c in d["columns"]),
                   TargetInfo.from_dict(d["target"]), BinningSettings.from_dict(d["settings"]))

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, FittedBinning):
            return NotImplemented
        return self.columns == other.columns and self.target == other.target \
            and self.settings == other.settings

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        kinds = ", ".join(f"{c.name}: {c.kind} ({c.binning.n_bins} bins)"
                          for c in self.columns[:6])
        more = ", ..." if len(self.columns) > 6 else ""
        return (f"FittedBinning({len(self.columns)} columns [{kinds}{more}], "
                f"target={self.target.kind}, criterion={self.settings.criterion!r})")
