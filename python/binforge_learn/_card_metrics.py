"""How well a scorecard's points rank a labelled sample: the Kolmogorov-Smirnov statistic and
the Gini coefficient, both weighted."""
from __future__ import annotations

import math

import numpy as np


def ks_statistic(points: np.ndarray, event: np.ndarray, weight: np.ndarray) -> float:
    """Kolmogorov-Smirnov statistic between the score distributions of events and non-events:
    the largest gap between their weighted cumulative shares, taken between distinct scores
    (rows of equal score move together). 0 when either class has no weight."""
    order = np.argsort(points, kind="stable")
    s, e, w = points[order], event[order], weight[order]
    we, wn = np.where(e, w, 0.0), np.where(e, 0.0, w)
    te, tn = we.sum(), wn.sum()
    if te <= 0 or tn <= 0:
        return 0.0
    last = np.r_[s[1:] != s[:-1], True]  # the last row of every run of equal scores
    gap = np.cumsum(we)[last] / te - np.cumsum(wn)[last] / tn
    return float(np.max(np.abs(gap)))


def gini_coefficient(points: np.ndarray, event: np.ndarray, weight: np.ndarray) -> float:
    """2 AUC - 1 of ranking rows by points, fewest points as most likely events; ties count
    half. NaN when either class has no weight."""
    from sklearn.metrics import roc_auc_score
    if not (event & (weight > 0)).any() or not (~event & (weight > 0)).any():
        return math.nan
    return float(2.0 * roc_auc_score(event, -points, sample_weight=weight) - 1.0)
