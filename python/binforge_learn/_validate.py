"""Checks for loading saved state (JSON documents, byte strings) that may come from anywhere.

Every check raises ValueError (a wrong value, length or shape) or TypeError (a wrong type)
whose message names the field, as a dotted path such as ``binning.columns[2].stats.count``.
Nothing here imports the rest of the package, so every loader can share it.
"""
from __future__ import annotations

import math
import numbers
from typing import Any, Callable, TypeVar

import numpy as np

MAX_DEPTH = 64  # far beyond any saved form (about 8 levels), far below Python's recursion limit
INT64_MAX = (1 << 63) - 1

T = TypeVar("T")


def check_depth(doc: Any, what: str, limit: int = MAX_DEPTH) -> None:
    """Refuse a document of dicts and lists nested deeper than ``limit``: walked with a stack
    of its own, so that a hostile depth cannot exhaust Python's."""
    stack: list[tuple[Any, int]] = [(doc, 0)]
    while stack:
        node, depth = stack.pop()
        if isinstance(node, dict):
            children: Any = node.values()
        elif isinstance(node, (list, tuple)):
            children = node
        else:
            continue
        if depth >= limit:
            raise ValueError(f"{what} is nested more than {limit} levels deep; it is not a "
                             "saved document")
        stack.extend((c, depth + 1) for c in children)


def json_depth(text: str) -> int:
    """The deepest nesting of brackets in JSON text, strings skipped: read before
    ``json.loads``, which recurses once per level."""
    depth = deepest = 0
    in_string = escaped = False
    for ch in text:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif ch in "[{":
            depth += 1
            deepest = max(deepest, depth)
        elif ch in "]}":
            depth -= 1
    return deepest


def mapping(value: Any, field: str) -> dict[str, Any]:
    """``value`` as a JSON object."""
    if not isinstance(value, dict):
        raise TypeError(f"{field} must be a JSON object, not {type(value).__name__}")
    return value


def entry(d: dict[str, Any], key: str, field: str) -> Any:
    """``d[key]``, or ValueError naming the missing field."""
    if key not in d:
        raise ValueError(f"{field} has no field {key!r}")
    return d[key]


def only_keys(d: dict[str, Any], allowed: Any, field: str) -> None:
    """Refuse fields that no saved form writes."""
    unknown = [k for k in d if k not in allowed]
    if unknown:
        raise ValueError(f"{field} has unknown field(s) {sorted(map(str, unknown))[:5]!r}")


def sequence(value: Any, field: str, length: int | None = None) -> list[Any]:
    """``value`` as a JSON list, of ``length`` entries when given."""
    if not isinstance(value, (list, tuple)):
        raise TypeError(f"{field} must be a list, not {type(value).__name__}")
    if length is not None and len(value) != length:
        raise ValueError(f"{field} has {len(value)} entries; expected {length}")
    return list(value)


def integer(value: Any, field: str, low: int | None = 0, high: int | None = INT64_MAX,
            none: bool = False) -> Any:
    """A whole number (not a bool) in [low, high], or None when ``none``."""
    if value is None and none:
        return None
    if not isinstance(value, numbers.Integral) or isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{field} must be a whole number, not {type(value).__name__}")
    v = int(value)
    if low is not None and v < low or high is not None and v > high:
        raise ValueError(f"{field}={_shown(v)} is out of range; allowed is "
                         f"{'-inf' if low is None else low}..{'inf' if high is None else high}")
    return v


def real(value: Any, field: str, *, finite: bool = True, low: float | None = None,
         high: float | None = None, none: bool = False) -> Any:
    """A real number (not a bool), finite when ``finite``, in [low, high]; None when
    ``none``. Integers too large for a float are refused, not overflowed."""
    if value is None and none:
        return None
    if not isinstance(value, numbers.Real) or isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{field} must be a number, not {type(value).__name__}")
    try:
        v = float(value)
    except OverflowError:
        raise ValueError(f"{field}={_shown(value)} is too large for a float") from None
    if finite and not math.isfinite(v):
        raise ValueError(f"{field}={v!r} is not allowed; give a finite number")
    if math.isnan(v) and (low is not None or high is not None):
        raise ValueError(f"{field}=nan is not allowed")
    if low is not None and v < low or high is not None and v > high:
        raise ValueError(f"{field}={v!r} is out of range [{low}, {high}]")
    return v


def string(value: Any, field: str, choices: Any = None, none: bool = False) -> Any:
    """A str, one of ``choices`` when given; None when ``none``."""
    if value is None and none:
        return None
    if not isinstance(value, str):
        raise TypeError(f"{field} must be a string, not {type(value).__name__}")
    if choices is not None and value not in choices:
        raise ValueError(f"{field}={_shown(value)} is not one of {list(choices)!r}")
    return value


def reals(value: Any, field: str, *, nulls: bool = False, finite: bool = True,
          low: float | None = None) -> np.ndarray:
    """A list of numbers as float64; ``nulls`` reads None as NaN (the saved form of NaN)."""
    items = sequence(value, field)
    out = np.empty(len(items))
    for i, v in enumerate(items):
        if v is None and nulls:
            out[i] = np.nan
        else:
            out[i] = real(v, f"{field}[{i}]", finite=finite, low=low)
    return out


def integers(value: Any, field: str, low: int | None = 0, high: int | None = INT64_MAX
             ) -> np.ndarray:
    """A list of whole numbers in [low, high] as int64."""
    items = sequence(value, field)
    out = np.empty(len(items), dtype=np.int64)
    for i, v in enumerate(items):
        out[i] = integer(v, f"{field}[{i}]", low, high)
    return out


def converted(field: str, make: Callable[[], T]) -> T:
    """``make()``, with the ValueError, TypeError or OverflowError that a constructor raises
    on inconsistent parts turned into a ValueError naming ``field``."""
    try:
        return make()
    except (ValueError, TypeError, OverflowError) as e:
        raise ValueError(f"{field}: {e}") from None


def _shown(value: Any, limit: int = 40) -> str:
    # A container is described, not printed: its repr would recurse through hostile depth.
    if isinstance(value, (dict, list, tuple, set)):
        return f"a {type(value).__name__} of {len(value)} entries"
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "..."
