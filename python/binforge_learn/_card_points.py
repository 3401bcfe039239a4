"""A scorecard's points: log-odds scaled to points, the points of every bin of the selected
columns, and the reason codes read from them."""
from __future__ import annotations

import math
from typing import Any

import numpy as np


def scaling(pdo: float, base_score: float, base_odds: float) -> tuple[float, float]:
    """The factor and offset of ``points = offset - factor * log-odds``: ``pdo`` points double
    the odds, and the odds ``base_odds`` score ``base_score``."""
    factor = float(pdo) / math.log(2.0)
    return factor, float(base_score) - factor * math.log(float(base_odds))


def bin_points(record: Any, selected: np.ndarray, coef: np.ndarray, base: float,
               factor: float, rounding: bool) -> tuple[float, list[np.ndarray]]:
    """The points that every row scores apart from its bins (the intercept's, without
    columns), and per selected column the points of every bin: ``base`` (the intercept's
    points) shared out equally among the columns, less ``factor`` times the coefficient
    times the bin's WoE."""
    m = selected.size
    # Without columns the whole intercept stays apart, as the score of every row.
    base_points = 0.0 if m else (float(np.round(base)) if rounding else base)
    share = base / m if m else 0.0
    points = []
    for j, b in zip(selected, coef):
        woe = record.encoding(int(j), "woe")
        assert woe is not None
        p = share - factor * float(b) * woe[:, 0]
        points.append(np.round(p) if rounding else p)
    return base_points, points


def reason_codes(record: Any, selected: np.ndarray, bin_points: list[np.ndarray],
                 codes: list[np.ndarray], n: int) -> Any:
    """Per row (its bins in ``codes``), the ``n`` columns whose points fall furthest below
    their best seen bin's, with the points lost (see ``Scorecard.reasons``)."""
    import pandas as pd
    rows = codes[0].size if codes else 0
    lost = np.empty((rows, len(codes)))
    for k, (j, p, c) in enumerate(zip(selected, bin_points, codes)):
        seen = record.columns[int(j)].stats.count > 0
        lost[:, k] = np.max(p[seen]) - p[c]
    # Largest shortfall first; a stable sort keeps column order among equal ones.
    order = np.argsort(-lost, axis=1, kind="stable")[:, :n]
    top = np.take_along_axis(lost, order, axis=1)
    names = np.asarray([record.names[int(j)] for j in selected] + [None],
                       dtype=object)
    # Past the last column, or at a column's best, there is no reason: None and NaN.
    k_max = min(n, top.shape[1])
    pick = np.full((rows, n), names.size - 1)
    pick[:, :k_max] = np.where(top[:, :k_max] > 0, order[:, :k_max], names.size - 1)
    lost_top = np.full((rows, n), np.nan)
    lost_top[:, :k_max] = np.where(top[:, :k_max] > 0, top[:, :k_max], np.nan)
    out: dict[str, Any] = {}
    for k in range(n):
        out[f"reason_{k + 1}"] = pd.Series(names[pick[:, k]], dtype=object)
    for k in range(n):
        out[f"shortfall_{k + 1}"] = lost_top[:, k]
    return pd.DataFrame(out)
