"""BinningSettings: the settings that shaped a fitted binning's bins, as the fit resolved
them, and their checked loading from a saved record."""
from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Any

from . import _validate as _v


@dataclass(frozen=True)
class BinningSettings:
    """The settings that shaped the bins, as the fit resolved them.

    ``criterion`` is the impurity used ("auto" resolved), ``min_bin_size`` and
    ``min_category_size`` are row counts (fractions resolved), and ``categorical_method`` is
    how categorical columns were grouped ("ordered" or "one_vs_rest", "auto" resolved).
    ``max_bins``, ``max_depth``, ``max_pvalue``, ``min_bin_events`` and
    ``max_column_pvalue`` are None when off. ``method`` is "tree" for records saved before
    the optimizer existed.

    Examples
    --------
    A fraction given for ``min_bin_size`` is recorded as the row count it came to:

    >>> from binforge_learn import SupervisedBinner
    >>> X, y = [[1.0], [2.0], [3.0], [4.0]] * 20, [0, 0, 1, 1] * 20
    >>> settings = SupervisedBinner(min_bin_size=0.1).fit(X, y).fitted_binning_.settings
    >>> settings.criterion, settings.min_bin_size, settings.method
    ('gini', 8, 'optimal')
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
    method: str = "tree"
    min_event_rate_diff: float = 0.0

    def to_dict(self) -> dict[str, Any]:
        """JSON-safe form. The optimizer's settings are written only when they differ from a
        tree fit's, so a tree fit's record reads as it did before they existed."""
        d = dataclasses.asdict(self)
        if d["method"] == "tree":
            del d["method"]
        if d["min_event_rate_diff"] == 0:
            del d["min_event_rate_diff"]
        return d

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> "BinningSettings":
        """Rebuild from :meth:`to_dict` output (fields added since take their defaults)."""
        return settings_from(d, "settings")


def settings_from(d: Any, field: str) -> BinningSettings:
    d = _v.mapping(d, field)
    names = [f.name for f in dataclasses.fields(BinningSettings)]
    _v.only_keys(d, names, field)
    at = {k: f"{field}.{k}" for k in names}
    got = {"criterion": _v.string(_v.entry(d, "criterion", field), at["criterion"]),
           "min_bin_size": _v.integer(_v.entry(d, "min_bin_size", field), at["min_bin_size"])}
    for k in ("max_bins", "max_depth", "min_bin_events"):
        if k in d:
            got[k] = _v.integer(d[k], at[k], none=True)
    if "min_category_size" in d:
        got["min_category_size"] = _v.integer(d["min_category_size"], at["min_category_size"])
    if "min_gain" in d:
        got["min_gain"] = _v.real(d["min_gain"], at["min_gain"], low=0.0)
    for k in ("max_pvalue", "max_column_pvalue"):
        if k in d:
            got[k] = _v.real(d[k], at[k], low=0.0, high=1.0, none=True)
    for k in ("monotonic_trend", "special_bins", "categorical_method"):
        if k in d:
            got[k] = _v.string(d[k], at[k], none=k == "monotonic_trend")
    if "method" in d:
        got["method"] = _v.string(d["method"], at["method"], ("optimal", "tree"))
    if "min_event_rate_diff" in d:
        got["min_event_rate_diff"] = _v.real(d["min_event_rate_diff"],
                                             at["min_event_rate_diff"], low=0.0, high=1.0)
    return BinningSettings(**got)
