"""A scorecard's outputs for other tools: the SQL expression of its points, and its section of
the HTML report."""
from __future__ import annotations

from typing import Any, Sequence

import numpy as np


def card_sql(record: Any, selected: np.ndarray, bin_points: list[np.ndarray],
             base_points: float, column_names: dict[str, str | Sequence[str]] | None) -> str:
    """The total points as one SQL expression (see ``Scorecard.to_sql``)."""
    from ._sql import _exact_real as exact_real, binning_case, quote_identifier
    given = dict(column_names or {})
    unknown = [k for k in given if k not in record.names]
    if unknown:
        raise ValueError(f"column_names names {unknown[0]!r}, which is not a fitted column; "
                         f"the columns are {record.names[:10]}")
    terms = []
    for j, p in zip(selected, bin_points):
        name = record.names[int(j)]
        col = quote_identifier(given.get(name, name))
        case = binning_case(record.columns[int(j)].binning, col,
                            [exact_real(float(v)) for v in p])
        terms.append("(" + case + ")")
    return "\n+ ".join(terms) if terms else exact_real(base_points)


def report_section(card: Any, X_test: Any, y_test: Any) -> dict[str, Any]:
    """What the report shows of a fitted scorecard: its points table, KS and Gini (also on the
    second sample, when labelled), its selection, the score's stability and its scaling."""
    import pandas as pd
    rows = [{"sample": "training", "ks": card.ks_, "gini": card.gini_}]
    psi = None
    if X_test is not None:
        if y_test is not None:
            rows.append({"sample": "second", **card.metrics(X_test, y_test)})
        psi = card.score_stability(X_test)
    return {"points": card.points_table(), "metrics": pd.DataFrame(rows),
            "selection": card.selection_, "score_psi": psi,
            "scaling": {"pdo": card.pdo, "base_score": card.base_score,
                        "base_odds": card.base_odds, "rounding": bool(card.rounding)}}
