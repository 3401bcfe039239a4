"""FittedBinning: the immutable record of one fitted table binning, which every report reads.

It holds what a fit learned (per column its bins, their statistics and any trend), what the bins
were learned against (the target's kind, classes and event class) and the settings that shaped
them. Tables, plots, the HTML report, SQL and the command line take this record, never the
estimator. Nothing here imports the native module or scikit-learn.
"""
from __future__ import annotations

import numbers
from dataclasses import dataclass
from typing import Any, Iterator

import numpy as np

from . import _validate as _v
from ._bin_count import BinCountChoice
from ._binning import CategoricalBinning, NumericBinning, load_binning
from ._binning_settings import BinningSettings, settings_from
from ._stats import BinStats, load_bin_stats
from ._target_info import TARGET_KINDS, TargetInfo, labels_from, target_from

RECORD_FORMAT = "binforge_learn.FittedBinning/1"

Binning = NumericBinning | CategoricalBinning

# Modules that read the record register the readers its methods offer (_tables: the binning
# table), so that the record imports none of them.
_READERS: dict[str, Any] = {}

# Why a fitted column has one learned bin: the first rule of its fit that left it there.
ONE_BIN_REASONS = (
    "no_values",     # no finite value, or no category outside the special groups
    "one_value",     # a single distinct value or category: nothing to split
    "pooled",        # every category was rarer than min_category_size and pooled into one
    "min_bin_size",  # no category holds min_bin_size rows, so none can be split off
    "no_split",      # the tree found no split within min_bin_size, min_gain and its limits
    "column_test",   # the column test found no association (max_column_pvalue)
    "guards",        # the guards merged every bin (max_pvalue, min_bin_events)
    "trend",         # no two bins could follow the monotonic trend
    "user_bins",     # the user's bins are one bin
    "bin_count",     # method "optimal": no count beyond one held up against one bin
    "constraints",   # method "optimal": no merge into several bins met the constraints
)


@dataclass(frozen=True, eq=False)
class FineBins:
    """The fine bins that method "optimal" merged a column's bins from, with their training
    statistics: fine intervals of a numeric column (every bin edge is one of theirs), fine runs
    of ordered categories of a categorical one."""

    binning: Binning
    stats: BinStats

    def to_dict(self) -> dict[str, Any]:
        return {"binning": self.binning.to_dict(), "stats": self.stats.to_dict()}

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, FineBins):
            return NotImplemented
        return self.binning == other.binning and self.stats == other.stats

    __hash__ = None  # type: ignore[assignment]


@dataclass(frozen=True, eq=False)
class ColumnBinning:
    """One fitted column: its name, bins, their training statistics and the trend imposed.

    ``one_bin_reason`` says why a column has one learned bin: the first rule of its fit that
    left it there (one of ``ONE_BIN_REASONS``: "column_test", "guards", "no_split", ...). It is
    None for a column of several bins, and for one saved before the reason was recorded. It
    explains the bins and is no part of them, so equality leaves it out.

    For method "optimal", ``fine`` holds the fine bins the bins were merged from and
    ``bin_count`` the evidence for their count (a ``BinCountChoice``: the count chosen and
    every count's corrected p-value against one bin); both are None otherwise, and are left
    out of equality and, when None, of :meth:`to_dict`.

    Examples
    --------
    >>> from binforge_learn import SupervisedBinner
    >>> X, y = [[1.0], [2.0], [3.0], [4.0]] * 20, [0, 0, 1, 1] * 20
    >>> column = SupervisedBinner(min_bin_size=5).fit(X, y).fitted_binning_.columns[0]
    >>> column.name, column.kind, column.n_learned_bins
    ('x0', 'numeric', 2)
    >>> column.binning.edges, column.stats.count  # the last bin: missing values
    (array([-inf,  2.5,  inf]), array([40, 40,  0]))
    """

    name: str
    binning: Binning
    stats: BinStats
    trend: str | None = None
    one_bin_reason: str | None = None
    fine: FineBins | None = None
    bin_count: BinCountChoice | None = None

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
        d = {"name": self.name, "binning": self.binning.to_dict(),
             "stats": self.stats.to_dict(), "trend": self.trend}
        if self.one_bin_reason is not None:
            d["one_bin_reason"] = self.one_bin_reason
        if self.fine is not None:
            d["fine"] = self.fine.to_dict()
        if self.bin_count is not None:
            d["bin_count"] = self.bin_count.to_dict()
        return d

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> "ColumnBinning":
        """Rebuild from :meth:`to_dict` output; its statistics must have one entry per bin."""
        return _column_from(d, "column")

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

    Examples
    --------
    >>> import numpy as np
    >>> from binforge_learn import FittedBinning, SupervisedBinner
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(500, 2))
    >>> y = (X[:, 0] + rng.normal(scale=0.5, size=500) > 0).astype(int)
    >>> record = SupervisedBinner(max_bins=4).fit(X, y).fitted_binning_
    >>> record.names, record["x0"].kind, record.target.event_class
    (['x0', 'x1'], 'numeric', 1)
    >>> restored = FittedBinning.from_dict(record.to_dict())
    >>> restored.binning_table("x0").equals(record.binning_table("x0"))
    True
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
        return _READERS["binning_table"](self, self.column_index(column))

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
                             f"(format {RECORD_FORMAT!r}); got format {_v._shown(got)}")
        _v.check_depth(d, "the record")
        return load_record(d, "binning")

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


# -- loading: every part of a saved record checked, and the parts against each other ----------


def _column_from(d: Any, field: str) -> ColumnBinning:
    d = _v.mapping(d, field)
    _v.only_keys(d, ("name", "binning", "stats", "trend", "one_bin_reason", "fine",
                     "bin_count"), field)
    name = _v.string(_v.entry(d, "name", field), f"{field}.name")
    binning = load_binning(_v.entry(d, "binning", field), f"{field}.binning")
    stats = load_bin_stats(_v.entry(d, "stats", field), f"{field}.stats")
    trend = _v.string(d.get("trend"), f"{field}.trend", none=True)
    reason = _v.string(d.get("one_bin_reason"), f"{field}.one_bin_reason", ONE_BIN_REASONS,
                       none=True)
    fine = None
    if d.get("fine") is not None:
        at = f"{field}.fine"
        f = _v.mapping(d["fine"], at)
        _v.only_keys(f, ("binning", "stats"), at)
        fine = FineBins(load_binning(_v.entry(f, "binning", at), f"{at}.binning"),
                        load_bin_stats(_v.entry(f, "stats", at), f"{at}.stats"))
        if fine.binning.kind != binning.kind:
            raise ValueError(f"{field}.fine is {fine.binning.kind}, but the column is "
                             f"{binning.kind}")
        check_column(ColumnBinning(name, fine.binning, fine.stats), f"{field}.fine")
    bin_count = None if d.get("bin_count") is None else \
        BinCountChoice.from_dict(d["bin_count"], f"{field}.bin_count")
    column = ColumnBinning(name, binning, stats, trend, reason, fine, bin_count)
    check_column(column, field)
    if reason is not None and column.n_learned_bins > 1:
        raise ValueError(f"{field}.one_bin_reason={reason!r} explains one bin, but the column "
                         f"has {column.n_learned_bins}")
    if bin_count is not None and bin_count.n_bins != column.n_learned_bins:
        raise ValueError(f"{field}.bin_count.n_bins={bin_count.n_bins} but the column has "
                         f"{column.n_learned_bins} learned bins")
    return column


def check_column(column: ColumnBinning, field: str) -> None:
    """Refuse a column whose statistics have not one entry per bin."""
    if column.stats.count.shape != (column.binning.n_bins,):
        raise ValueError(f"{field}.stats has {column.stats.count.size} bins, but its binning "
                         f"has {column.binning.n_bins}")


def check_record(record: FittedBinning, field: str) -> None:
    """Refuse a record whose columns do not fit its target: statistics of another kind, other
    outputs or other classes than the target's, an event class they lack. Columns are checked
    on their own by :func:`check_column`."""
    t = record.target
    if not record.columns:
        raise ValueError(f"{field}.columns is empty; a fitted binning has at least one column")
    for j, column in enumerate(record.columns):
        at = f"{field}.columns[{j}].stats"
        check_column(column, f"{field}.columns[{j}]")
        s = column.stats
        if t.classes is not None:
            if s.class_weight is None:
                raise ValueError(f"{at} has no class_weight, but the target has classes")
            n_out, _, n_cls = s.class_weight.shape
            if n_out != t.n_outputs or n_cls != max(t.n_classes):
                raise ValueError(f"{at}.class_weight has {n_out} outputs of {n_cls} classes; "
                                 f"the target has {t.n_outputs} of {max(t.n_classes)}")
        else:
            if s.mean is None:
                raise ValueError(f"{at} has no mean, but the target is real-valued")
            if s.mean.shape[0] != t.n_outputs:
                raise ValueError(f"{at}.mean has {s.mean.shape[0]} outputs; the target has "
                                 f"{t.n_outputs}")
        # What tables and encodings derive must come out as numbers: sums that overflow a
        # float are no statistics of real rows.
        try:
            with np.errstate(over="raise", invalid="raise"):
                column.stats.strength()
                for encode in ("woe", "target") if t.kind == "binary" and t.n_outputs == 1 \
                        else ("target",):
                    column_encoding(s, encode, t)
        except FloatingPointError as e:
            raise ValueError(f"{at}: its numbers overflow what they derive ({e})") from None


def load_record(d: Any, field: str) -> FittedBinning:
    """A :class:`FittedBinning` from its saved form, every part checked."""
    d = _v.mapping(d, field)
    _v.only_keys(d, ("format", "columns", "target", "settings"), field)
    columns = tuple(_column_from(c, f"{field}.columns[{j}]") for j, c in enumerate(
        _v.sequence(_v.entry(d, "columns", field), f"{field}.columns")))
    record = FittedBinning(columns, target_from(_v.entry(d, "target", field), f"{field}.target"),
                           settings_from(_v.entry(d, "settings", field), f"{field}.settings"))
    check_record(record, field)
    return record


def legacy_parts(d: dict[str, Any], n: int) -> tuple[dict[str, Any], dict[str, Any]]:
    """The fitted state and the parameters that a binner's JSON of the first layout holds, for
    ``_legacy_record``, every part checked; ``n`` columns."""
    f = "binner"
    kind = _v.string(_v.entry(d, "target_type_", f), f"{f}.target_type_", TARGET_KINDS)
    n_outputs = _v.integer(_v.entry(d, "n_outputs_", f), f"{f}.n_outputs_", 1, 1 << 20)
    state: dict[str, Any] = {
        "target_type_": kind, "n_outputs_": n_outputs,
        "criterion_": _v.string(_v.entry(d, "criterion_", f), f"{f}.criterion_"),
        "min_bin_size_": _v.integer(_v.entry(d, "min_bin_size_", f), f"{f}.min_bin_size_"),
        "binnings_": [load_binning(b, f"{f}.binnings[{j}]") for j, b in enumerate(
            _v.sequence(_v.entry(d, "binnings", f), f"{f}.binnings", n))],
        "bin_stats_": [load_bin_stats(s, f"{f}.bin_stats[{j}]") for j, s in enumerate(
            _v.sequence(_v.entry(d, "bin_stats", f), f"{f}.bin_stats", n))]}
    if d.get("trends_") is not None:
        state["trends_"] = [_v.string(t, f"{f}.trends_[{j}]", none=True) for j, t in enumerate(
            _v.sequence(d["trends_"], f"{f}.trends_", n))]
    if kind != "continuous":
        classes = [labels_from(c, f"{f}.classes_[{o}]") for o, c in enumerate(
            _v.sequence(_v.entry(d, "classes_", f), f"{f}.classes_", n_outputs))]
        if kind == "binary" and any(c.size != 2 for c in classes):
            raise ValueError(f"{f}.classes_: a binary target has two classes per output")
        state["classes_"] = classes
    params = dict(d["params"])
    for k in ("max_bins", "max_depth"):
        params[k] = _v.integer(params.get(k), f"{f}.params.{k}", none=True)
    params["min_gain"] = _v.real(params.get("min_gain", 0.0), f"{f}.params.min_gain", low=0.0)
    params["monotonic_trend"] = _v.string(params.get("monotonic_trend"),
                                          f"{f}.params.monotonic_trend", none=True)
    params["special_bins"] = _v.string(params.get("special_bins", "separate"),
                                       f"{f}.params.special_bins")
    for j, (b, s) in enumerate(zip(state["binnings_"], state["bin_stats_"])):
        check_column(ColumnBinning(f"x{j}", b, s), f"{f}.bin_stats[{j}]")
    return state, params
