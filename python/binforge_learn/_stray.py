"""Text among the numbers of a column: a column of numbers holding a few words (as one stray
"unknown" leaves it) is binned as categories, and says so."""
from __future__ import annotations

from typing import Any

import numpy as np


class MixedColumnWarning(UserWarning):
    """A text column whose values are nearly all numbers is binned as categories."""


#: A text column warns when at least this share of its values (of those present) are numbers.
NEARLY_NUMERIC = 0.95
# infer_dtype's names of the columns that may be numbers among a little text.
_MAYBE_NUMBERS = ("string", "mixed", "mixed-integer", "mixed-integer-float")


def _parses(v: Any) -> bool:
    try:
        float(v)
    except OverflowError:  # an int past float64: a number all the same
        return True
    except (TypeError, ValueError):
        return False
    return not isinstance(v, (bool, np.bool_))


def _not_numbers(values: Any) -> np.ndarray:
    """Per value: True where it is neither a number nor text that parses as one."""
    import pandas as pd
    try:
        # isna, not isnan: integers past float64 parse to an object array.
        return np.asarray(pd.isna(pd.to_numeric(values, errors="coerce")), dtype=bool)
    except OverflowError:  # pandas gives up on some mixes holding such integers
        return np.array([not _parses(v) for v in values], dtype=bool)


def stray_text(values: np.ndarray) -> tuple[int, int, list[Any]] | None:
    """For an object column of numbers (or of numbers written as text) with a few values that
    are not numbers: their count, the count of values present and a few of them; None for any
    other column.

    The values are parsed in blocks of growing size, stopping as soon as more than 5% of the
    column failed, so that a column of words costs about 5% of its rows; blocks of repeated
    text parse their distinct values only, a hash being far cheaper than a failed parse."""
    import pandas as pd
    kind = pd.api.types.infer_dtype(values, skipna=True) if values.size else "empty"
    if kind not in _MAYBE_NUMBERS:
        return None
    # More failures than this is too many whatever the share of missing values.
    bound = int((1.0 - NEARLY_NUMERIC) * values.size)
    dedupe = kind == "string"
    failed = present = 0
    examples: list[Any] = []
    start, step = 0, 1024
    while start < values.size:
        block = values[start:start + step]
        block = block[~np.asarray(pd.isna(block), dtype=bool)]
        present += block.size
        if dedupe:
            codes, distinct = pd.factorize(block)
            bad = _not_numbers(distinct)[codes]
            dedupe = 2 * distinct.size <= block.size  # mostly distinct: parse them directly
        else:
            bad = _not_numbers(block)
        failed += int(bad.sum())
        if failed > bound:
            return None
        for v in block[bad]:
            if len(examples) == 3:
                break
            if v not in examples:
                examples.append(v)
        start += step
        step *= 4
    if not failed or failed > int((1.0 - NEARLY_NUMERIC) * present):
        return None
    return failed, present, examples


def stray_text_message(values: np.ndarray, name: str) -> str | None:
    """The warning of a column of nearly all numbers holding some text, or None."""
    found = stray_text(values)
    if found is None:
        return None
    failed, n, examples = found
    shown = ", ".join(repr(v) for v in examples)
    return (f"X column {name!r} holds numbers but {failed:,} of its {n:,} values are text "
            f"({shown}), so it is binned as categories; to bin it as numbers, map those values "
            "to NaN (the missing bin), or to a number named in special_values, before fitting")
