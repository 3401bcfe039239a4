"""A Scorecard from its saved form (``Scorecard.to_dict``): every part checked, and the parts
against each other and against the binner they were fitted with."""
from __future__ import annotations

import math
from typing import Any

import numpy as np
from sklearn.base import clone

from . import _validate as _v
from ._card_points import scaling
from ._estimator import SupervisedBinner

FORMAT = "binforge_learn.Scorecard/1"


def load_card(cls: Any, d: Any) -> Any:
    """A fitted ``cls`` (Scorecard) from its document; ValueError or TypeError naming the
    field (see ``Scorecard.from_dict``)."""
    import pandas as pd
    fmt = d.get("format") if isinstance(d, dict) else None
    if fmt != FORMAT:
        raise ValueError(f"from_dict needs the output of Scorecard.to_dict (format "
                         f"{FORMAT!r}); got format {_v._shown(fmt)}")
    _v.check_depth(d, "the scorecard's document")
    _v.only_keys(d, ("format", "params", "binner", "selected", "coef", "intercept",
                     "base_points", "bin_points", "ks", "gini", "score_bands",
                     "score_band_shares", "selection"), "scorecard")
    params = _v.mapping(_v.entry(d, "params", "scorecard"), "scorecard.params")
    _v.only_keys(params, [k for k in cls._get_param_names()
                          if k not in ("binner", "estimator")], "scorecard.params")
    binner = SupervisedBinner.from_dict(_v.entry(d, "binner", "scorecard"))
    record = binner.fitted_binning_
    if record.target.kind != "binary" or record.target.n_outputs != 1:
        raise ValueError(f"scorecard.binner was fitted on a {record.target.kind} target "
                         f"with {record.target.n_outputs} output(s); a scorecard needs one "
                         "binary output")
    sc = cls(binner=clone(binner), **params)
    _v.converted("scorecard.params", sc._check_params)
    sc._adopt(binner)
    sc.estimator_ = None
    n_columns = len(record)
    sc.selected_ = _v.integers(_v.entry(d, "selected", "scorecard"), "scorecard.selected",
                               0, n_columns - 1)
    if np.any(np.diff(sc.selected_) <= 0):
        raise ValueError("scorecard.selected must list distinct columns in ascending order")
    m = sc.selected_.size
    sc.coef_ = _v.reals(_v.sequence(_v.entry(d, "coef", "scorecard"), "scorecard.coef", m),
                        "scorecard.coef")
    sc.intercept_ = _v.real(_v.entry(d, "intercept", "scorecard"), "scorecard.intercept")
    sc.factor_, sc.offset_ = scaling(sc.pdo, sc.base_score, sc.base_odds)
    sc.base_points_ = _v.real(_v.entry(d, "base_points", "scorecard"),
                              "scorecard.base_points")
    points = _v.sequence(_v.entry(d, "bin_points", "scorecard"), "scorecard.bin_points", m)
    sc.bin_points_ = [
        _v.reals(_v.sequence(p, f"scorecard.bin_points[{k}]", record.n_bins[j]),
                 f"scorecard.bin_points[{k}]") for k, (p, j) in enumerate(zip(points,
                                                                             sc.selected_))]
    sc.ks_ = _v.real(_v.entry(d, "ks", "scorecard"), "scorecard.ks", low=0.0, high=1.0)
    # NaN when a class had no training weight.
    sc.gini_ = _v.real(_v.entry(d, "gini", "scorecard"), "scorecard.gini", finite=False)
    if not (math.isnan(sc.gini_) or -1.0 <= sc.gini_ <= 1.0):
        raise ValueError(f"scorecard.gini={sc.gini_!r} is out of range [-1, 1]")
    sc.score_bands_ = _v.reals(_v.entry(d, "score_bands", "scorecard"),
                               "scorecard.score_bands")
    if np.any(np.diff(sc.score_bands_) <= 0):
        raise ValueError("scorecard.score_bands must be strictly increasing")
    sc.score_band_shares_ = _v.reals(
        _v.sequence(_v.entry(d, "score_band_shares", "scorecard"),
                    "scorecard.score_band_shares", sc.score_bands_.size + 1),
        "scorecard.score_band_shares", low=0.0)
    if abs(sc.score_band_shares_.sum() - 1.0) > 1e-9:
        raise ValueError("scorecard.score_band_shares must sum to 1")
    selection = _v.mapping(_v.entry(d, "selection", "scorecard"), "scorecard.selection")
    reason = [_v.string(r, f"scorecard.selection.reason[{j}]") for j, r in enumerate(
        _v.sequence(_v.entry(selection, "reason", "scorecard.selection"),
                    "scorecard.selection.reason", n_columns))]
    sc.selection_ = pd.DataFrame({"feature": record.names, "iv": record.strengths,
                                  "selected": np.isin(np.arange(n_columns), sc.selected_),
                                  "reason": reason})
    return sc
