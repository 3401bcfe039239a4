"""A fitted column's bins as one SQL CASE expression, to bin or encode rows inside a database.

Numeric values are routed as the binner routes them: rounded to float32 first. SQL engines
compare float64 values, so every comparison is made against the float64 boundary of a float32
rounding interval, computed here, and the expression bins every float64 input exactly as
``transform`` does.
"""
from __future__ import annotations

import math
import numbers
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from ._binning import MISSING, CategoricalBinning, NumericBinning

if TYPE_CHECKING:
    from ._record import FittedBinning

_VALUES = ("bin", "woe", "target")
# A Python float: comparing a float64 with a NumPy float32 would round the float64 first.
_F32_MAX = float(np.finfo(np.float32).max)


def _last_rounding_to(f: np.float32) -> float:
    """Largest float64 whose rounding to float32 (nearest, ties to even) gives ``f``."""
    with np.errstate(over="ignore"):
        up = np.nextafter(f, np.float32(np.inf))
    # Above the largest float32 the next step is 2**128, where rounding overflows to infinity.
    upper = 2.0 ** 128 if np.isinf(up) else float(up)
    mid = (float(f) + upper) / 2  # exact: two neighbouring float32 values fit in a float64
    even = (int(np.array(f, dtype=np.float32).view(np.uint32)) & 1) == 0
    # A tie goes to the neighbour with an even last mantissa bit.
    return mid if even else float(np.nextafter(mid, -np.inf))


def _upper_bound(t: float) -> float | None:
    """Largest float64 ``v`` with ``float32(v) <= t`` and ``float32(v)`` finite, or None when
    no finite float32 is at most ``t``.

    Float32 rounding is monotone, so ``float32(x) <= t`` holds exactly for ``x <= v`` among
    values whose float32 is finite.
    """
    if t >= _F32_MAX:
        return _last_rounding_to(np.float32(_F32_MAX))
    if t < -_F32_MAX:
        return None
    f = np.float32(t)
    if float(f) > t:
        f = np.nextafter(f, np.float32(-np.inf))
    return _last_rounding_to(f)


def _rounding_interval(s: float) -> tuple[float, float]:
    """The float64 values that round to the float32 value ``s``, as ``(lo, hi)`` inclusive."""
    # Rounding to nearest is symmetric about zero, so the low end mirrors the high end of -s.
    return -_last_rounding_to(np.float32(-s)), _last_rounding_to(np.float32(s))


def _exact_real(x: float) -> str:
    """A float64 literal that parses back to exactly ``x``, typed as a double.

    17 significant digits identify every float64; the shortest repr would too in a correctly
    rounding parser, but SQLite's parser is off by one unit in the last place for a few
    shortest forms, and a boundary off by one unit bins one value wrongly. The exponent keeps
    the literal a double in engines that read ``0.25`` as an exact DECIMAL (DuckDB), whose
    comparisons and sums would otherwise round differently from float64 arithmetic.
    """
    if math.isnan(x):
        return "NULL"
    if math.isinf(x):
        return "9e999" if x > 0 else "-9e999"
    return "%.16e" % x


def _value_real(x: float) -> str:
    # Encoded values (WoE, rates, means) need no exact boundary: the round-trip repr reads best.
    if math.isnan(x):
        return "NULL"
    if math.isinf(x):
        return "9e999" if x > 0 else "-9e999"
    return repr(float(x))


def quote_identifier(name: str | Sequence[str]) -> str:
    """``name`` as a double-quoted SQL identifier; a sequence of parts gives a qualified name
    such as ``"t"."x"``."""
    parts = [name] if isinstance(name, str) else list(name)
    if not parts or not all(isinstance(p, str) for p in parts):
        raise ValueError(f"column_name={name!r} is not allowed; give a str, or a sequence of "
                         "str for a qualified name")
    for p in parts:
        if not p:
            # SQLite reads "" as a name, DuckDB refuses it as a zero-length identifier.
            raise ValueError(f"column_name={name!r} holds an empty identifier, which SQL "
                             "engines refuse; give the column a name through column_name")
        if "\x00" in p:
            raise ValueError(f"column_name={name!r} holds a NUL character, which no SQL "
                             "identifier can hold")
    return ".".join('"' + p.replace('"', '""') + '"' for p in parts)


def _category_literal(value: Any) -> str:
    """A category as a SQL literal: text single-quoted, bools as TRUE/FALSE, numbers as numbers,
    bytes as a blob."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, str):
        if "\x00" in value:
            raise ValueError(f"category {value!r} holds a NUL character, which a SQL string "
                             "literal cannot hold")
        return "'" + value.replace("'", "''") + "'"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        return _exact_real(float(value))
    if isinstance(value, bytes):
        return "X'" + value.hex().upper() + "'"
    raise TypeError(f"category {value!r} of type {type(value).__name__} has no SQL literal")


def _numeric_case(b: NumericBinning, col: str, out: list[str]) -> list[str]:
    lines = []
    finite_hi = _last_rounding_to(np.float32(_F32_MAX))
    # NULL (and NaN, which SQLite stores as NULL) fails every comparison; NaN in engines that
    # keep it fails "x >= lo" (IEEE) or "x <= hi" (NaN sorted last), so the negation catches it.
    lines.append(f"WHEN {col} IS NULL OR NOT ({col} >= {_exact_real(-finite_hi)} AND {col} <= "
                 f"{_exact_real(finite_hi)}) THEN {out[b.missing_bin]}")
    for g, group in enumerate(b.special_groups):
        tests = []
        for s in group:
            lo, hi = _rounding_interval(s)
            tests.append(f"{col} >= {_exact_real(lo)} AND {col} <= {_exact_real(hi)}")
        cond = tests[0] if len(tests) == 1 else " OR ".join(f"({t})" for t in tests)
        lines.append(f"WHEN {cond} THEN {out[b.special_bin(g)]}")
    last = b.n_value_bins - 1
    previous: float | None = None
    for k, t in enumerate(b.thresholds):
        v = _upper_bound(float(t))
        if v is None or v == previous:
            continue  # no finite value reaches this bin, or an earlier bin takes all of it
        if v >= finite_hi:
            last = k  # every remaining finite value belongs here
            break
        lines.append(f"WHEN {col} <= {_exact_real(v)} THEN {out[k]}")
        previous = v
    lines.append(f"ELSE {out[last]}")
    return lines


def _categorical_case(b: CategoricalBinning, col: str, out: list[str]) -> list[str]:
    lines = []
    groups = b.groups
    for k, cats in enumerate(groups):
        if any(c is MISSING for c in cats):
            lines.append(f"WHEN {col} IS NULL THEN {out[k]}")
    for k, cats in enumerate(groups):
        present = [_category_literal(c) for c in cats if c is not MISSING]
        if present:
            lines.append(f"WHEN {col} IN ({', '.join(present)}) THEN {out[k]}")
    lines.append(f"ELSE {out[b.unseen_bin]}")
    return lines


def binning_case(binning: NumericBinning | CategoricalBinning, column_sql: str,
                 values: Sequence[str] | None = None) -> str:
    """The CASE expression of one binning.

    ``column_sql`` is the (already quoted) column reference; ``values`` the SQL literal to
    give per bin, by default the bin index.
    """
    out = [str(k) for k in range(binning.n_bins)] if values is None else list(values)
    if len(out) != binning.n_bins:
        raise ValueError(f"values has {len(out)} entries, but the binning has "
                         f"{binning.n_bins} bins")
    if isinstance(binning, NumericBinning):
        lines = _numeric_case(binning, column_sql, out)
    else:
        lines = _categorical_case(binning, column_sql, out)
    return "CASE\n" + "".join(f"  {line}\n" for line in lines) + "END"


def _bin_values(record: FittedBinning, j: int, value: str) -> list[str] | None:
    if value == "bin":
        return None
    target = record.target
    if value == "woe":
        if target.kind != "binary" or target.n_outputs != 1:
            raise ValueError(f"value='woe' needs a single binary target, but the binner was "
                             f"fitted on a {target.kind} target with "
                             f"{target.n_outputs} output(s); use value='bin' or 'target'")
    enc = record.encoding(j, value)
    assert enc is not None
    if enc.shape[1] != 1:
        raise ValueError(f"value='target' needs one encoded value per bin, but this "
                         f"{target.kind} target encodes {enc.shape[1]} columns (one per "
                         "class or output); use value='bin'")
    return [_value_real(v) for v in enc[:, 0]]


def to_sql(record: FittedBinning, column: Any, *, value: str = "bin",
           column_name: str | Sequence[str] | None = None) -> str:
    """A SQL CASE expression that bins or encodes one column as the fitted binner does.

    Parameters
    ----------
    record : FittedBinning
        A fitted binning (``SupervisedBinner.fitted_binning_``).
    column : str or int
        Column name (as in ``feature_names_in_``) or position.
    value : {"bin", "woe", "target"}, default="bin"
        What the expression gives per row: "bin" the bin index (``encode="ordinal"``); "woe"
        the bin's WoE (binary targets, ``encode="woe"``); "target" the bin's event rate or
        mean (``encode="target"``, when that is a single column: a binary target or one real
        output).
    column_name : str or sequence of str, default=None
        The column in SQL; by default the fitted column name. It is double-quoted (inner
        double quotes doubled); a sequence such as ``("t", "x")`` gives ``"t"."x"``.

    Returns
    -------
    str
        ``CASE ... END``, to use in a SELECT list: ``SELECT <expr> AS x_bin FROM t``.

    Notes
    -----
    Numeric columns: the binner compares values rounded to float32, so each threshold is
    written as the largest float64 whose float32 rounding stays at or below it; literals have
    17 significant digits and parse back exactly. With it every float64 value lands in the same
    bin as in ``transform``. NULL, NaN and values whose float32 is infinite (beyond about
    ±3.4e38, and ±infinity) go to the missing bin; a special value catches every float64 that
    rounds to it. SQL compares integers exactly, the binner after rounding them to float64:
    beyond 2**53 in magnitude an integer right at a boundary may land one bin off.

    Categorical columns: categories match by SQL equality. Text is a single-quoted literal
    (inner quotes doubled), bools are TRUE and FALSE (1 and 0 in SQLite, so a bool category
    also matches the integer 1 or 0, as True == 1 in Python), other numbers are numeric
    literals, so the text '1' does not match the category 1. NULL is the missing category;
    categories not seen in fit, NULL when it was not seen, get the unseen (last) bin even with
    ``handle_unknown="error"``, as SQL cannot raise.
    """
    j = record.column_index(column)
    if value not in _VALUES:
        raise ValueError(f"value={value!r} is not allowed; choose one of "
                         + ", ".join(map(repr, _VALUES)))
    if column_name is None:
        column_name = record.names[j]
    return binning_case(record.columns[j].binning, quote_identifier(column_name),
                        _bin_values(record, j, value))
