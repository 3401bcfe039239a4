"""How well a score ranks labelled rows: ROC and KS curves with AUC and KS, the gains table by
score band, and the population stability index bin by bin.

A score here may grow with risk (a sum of WoE) or with safety (scorecard points); every
function is told which, so that curves and bands always run from the riskiest rows down.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from ._stats import PSI_FLOOR

SCORE_BANDS = 10  # equal-frequency bands of the training score, as the scorecard's


@dataclass(frozen=True)
class Curves:
    """Cumulative shares of a labelled sample, rows taken from the riskiest score down; entry
    0 is the origin, then one entry per distinct score (rows of equal score move together).

    ``depth`` is the share of all weight, ``events`` (true positive rate) and ``non_events``
    (false positive rate) the shares of each class. ``auc`` is the area under the ROC curve
    (ties count half), ``ks`` the largest gap between the two class shares, reached at
    ``ks_score`` (the score down to which rows are taken)."""

    score: np.ndarray
    depth: np.ndarray
    events: np.ndarray
    non_events: np.ndarray
    auc: float
    ks: float
    ks_score: float

    @property
    def gini(self) -> float:
        return 2.0 * self.auc - 1.0


def _weights(n: int, weight: Any) -> np.ndarray:
    return np.ones(n) if weight is None else np.asarray(weight, dtype=np.float64)


def curves(score: Any, event: Any, weight: Any = None, *,
           higher_is_riskier: bool = True) -> Curves | None:
    """The ROC and KS curves of ``score`` against the boolean ``event``; None when either class
    has no weight, as neither curve then exists."""
    s = np.asarray(score, dtype=np.float64)
    e = np.asarray(event, dtype=bool)
    w = _weights(s.size, weight)
    we, wn = np.where(e, w, 0.0), np.where(e, 0.0, w)
    te, tn = we.sum(), wn.sum()
    if te <= 0 or tn <= 0:
        return None
    order = np.argsort(-s if higher_is_riskier else s, kind="stable")
    s, we, wn = s[order], we[order], wn[order]
    last = np.r_[s[1:] != s[:-1], True]  # the last row of every run of equal scores
    ce = np.r_[0.0, np.cumsum(we)[last]]
    cn = np.r_[0.0, np.cumsum(wn)[last]]
    tpr, fpr = ce / te, cn / tn
    # Trapezoids: a run of tied scores adds a straight segment, which is half credit for ties.
    auc = float(np.sum(np.diff(fpr) * (tpr[1:] + tpr[:-1]) / 2.0))
    gap = tpr - fpr
    k = int(np.argmax(np.abs(gap)))
    thresholds = np.r_[np.nan, s[last]]
    return Curves(thresholds, (ce + cn) / (te + tn), tpr, fpr, auc, float(abs(gap[k])),
                  float(thresholds[k]))


def band_edges(score: Any, weight: Any = None, n_bands: int = SCORE_BANDS) -> np.ndarray:
    """Inner edges of ``n_bands`` equal-frequency bands of ``score`` (fewer where quantiles
    coincide); band ``k`` is ``(edges[k - 1], edges[k]]``."""
    s = np.asarray(score, dtype=np.float64)
    keep = _weights(s.size, weight) > 0
    if not keep.any():
        return np.empty(0)
    return np.unique(np.quantile(s[keep], np.linspace(0, 1, n_bands + 1)[1:-1]))


def _band_label(edges: np.ndarray, k: int, number: Any) -> str:
    if edges.size == 0:
        return "all"
    if k == 0:
        return f"\u2264 {number(edges[0])}"
    if k == edges.size:
        return f"> {number(edges[-1])}"
    return f"({number(edges[k - 1])}, {number(edges[k])}]"


def gains_table(score: Any, event: Any, edges: Any, weight: Any = None, *,
                higher_is_riskier: bool = True, number: Any = None) -> Any:
    """The gains table of ``score`` over the bands cut at ``edges``, riskiest band first.

    Columns: ``band`` (its score range), ``rows`` (weight), ``events``, ``event_rate``,
    ``cum_events`` and ``cum_non_events`` (the shares of each class in this band and all
    riskier ones) and ``ks`` (their gap). ``number`` formats the edges in the labels.
    """
    import pandas as pd
    s = np.asarray(score, dtype=np.float64)
    e = np.asarray(event, dtype=bool)
    w = _weights(s.size, weight)
    edges = np.asarray(edges, dtype=np.float64)
    band = np.searchsorted(edges, s, side="left")
    n = edges.size + 1
    rows = np.bincount(band, weights=w, minlength=n)
    events = np.bincount(band, weights=np.where(e, w, 0.0), minlength=n)
    order = np.arange(n)[::-1] if higher_is_riskier else np.arange(n)
    rows, events = rows[order], events[order]
    non_events = rows - events
    te, tn = events.sum(), non_events.sum()
    cum_e = np.cumsum(events) / te if te > 0 else np.full(n, np.nan)
    cum_n = np.cumsum(non_events) / tn if tn > 0 else np.full(n, np.nan)
    with np.errstate(invalid="ignore", divide="ignore"):
        rate = np.where(rows > 0, events / np.where(rows > 0, rows, 1.0), np.nan)
    fmt = number or (lambda v: f"{v:.4g}")
    return pd.DataFrame({"band": [_band_label(edges, int(k), fmt) for k in order],
                         "rows": rows, "events": events, "event_rate": rate,
                         "cum_events": cum_e, "cum_non_events": cum_n,
                         "ks": np.abs(cum_e - cum_n)})


def psi_terms(expected: Any, actual: Any) -> np.ndarray:
    """Every bin's term of the population stability index, ``(q - p) ln(q / p)`` with ``p``
    and ``q`` the bin's shares of ``expected`` and ``actual``, under the rules of
    ``population_stability`` (a bin empty in both adds 0, one empty in one sample takes the
    share ``PSI_FLOOR`` there), so the terms sum to that index."""
    e = np.asarray(expected, dtype=np.float64)
    a = np.asarray(actual, dtype=np.float64)
    out = np.zeros(e.size)
    if e.sum() <= 0 or a.sum() <= 0:
        return out
    used = (e > 0) | (a > 0)
    p = np.maximum(e[used] / e.sum(), PSI_FLOOR)
    q = np.maximum(a[used] / a.sum(), PSI_FLOOR)
    out[used] = (q - p) * np.log(q / p)
    return out


# -- the score views of a report ----------------------------------------------------------------

def _events(record: Any, y: Any, n: int, name: str) -> np.ndarray:
    """The boolean event of every row of a labelled sample, refusing labels the fit never saw."""
    y = np.asarray(y).ravel()
    if y.size != n:
        raise ValueError(f"{name} has {y.size} labels for {n} rows")
    classes = record.target.classes[0]
    unknown = ~np.isin(y, classes)
    if unknown.any():
        raise ValueError(f"{name} holds {y[unknown][0]!r}, which is not a class the binner was "
                         f"fitted on ({', '.join(map(str, classes))})")
    return np.asarray(y == record.target.event_class, dtype=bool)


def _labelled(train: tuple[Any, Any], test: tuple[Any, Any]) -> list[tuple[str, Any, Any]]:
    """The samples with labels, training first. The training rows serve only the score views,
    so they come with labels; a second sample without labels still has its stability."""
    X, y = train
    if (X is None) != (y is None):
        raise ValueError("X_train and y_train go together: the training rows and their labels")
    out = [] if X is None else [("training", X, y)]
    if test[0] is not None and test[1] is not None:
        out.append(("second sample", test[0], test[1]))
    return out


_Y_NAME = {"training": "y_train", "second sample": "y_test"}
_NO_ROWS = ("No labelled rows were given, so the score is not shown: the fit keeps no rows. "
            "Give X_train and y_train (the training rows) or X_test and y_test.")


def binner_score_views(binner: Any, train: tuple[Any, Any], test: tuple[Any, Any]
                       ) -> dict[str, Any]:
    """The report's score views of a bare binner: the sum over columns of every row's WoE (the
    log-odds a model of independent columns would add up, larger for riskier rows). Only a
    single binary target has a WoE; other targets get a note instead."""
    from ._encode import bin_codes
    record = binner.fitted_binning_
    labelled = _labelled(train, test)  # refuses labels without rows for every target
    if record.target.kind != "binary" or record.target.n_outputs != 1:
        return {"note": "No score views: they need a single binary target, and this binning "
                        f"was fitted to a {record.target.kind} one."}
    if not labelled:
        return {"note": _NO_ROWS}
    woe = [record.encoding(j, "woe")[:, 0] for j in range(len(record))]
    samples = {}
    for name, X, y in labelled:
        codes = bin_codes(binner, X, list(range(len(record))))
        score = np.zeros(codes[0].size if codes else 0)
        for w, c in zip(woe, codes):
            score += w[c]
        samples[name] = (score, _events(record, y, score.size, _Y_NAME[name]))
    first = next(iter(samples))
    return {"note": "The score is the sum of every column's WoE for a row: no model is fitted, "
                    "so this shows how the bins rank rows together, as a naive log-odds of "
                    "the event (higher is riskier).",
            "label": "sum of WoE", "higher_is_riskier": True,
            "edges": band_edges(samples[first][0]),
            "edges_from": f"the {first} score's deciles", "samples": samples}


def scorecard_score_views(card: Any, train: tuple[Any, Any], test: tuple[Any, Any]
                          ) -> dict[str, Any]:
    """The report's score views of a scorecard: its points (fewer for riskier rows), banded at
    the training score's equal-frequency bands that the card keeps for its stability index."""
    record = card.binner_.fitted_binning_
    labelled = _labelled(train, test)
    if not labelled:
        return {"note": _NO_ROWS}
    samples = {}
    for name, X, y in labelled:
        score = card.points(X)
        samples[name] = (score, _events(record, y, score.size, _Y_NAME[name]))
    return {"note": "The score is the scorecard's points (fewer points, more risk).",
            "label": "points", "higher_is_riskier": False, "edges": card.score_bands_,
            "edges_from": "the training points' deciles (the bands of the score's stability "
                          "index)", "samples": samples}
