"""Which binned columns a scorecard regresses on: those of enough IV, strongest first, each
left out when its WoE correlates past a bound with a stronger one kept."""
from __future__ import annotations

import warnings
from typing import Any

import numpy as np


class NoColumnWarning(UserWarning):
    """No column passed a scorecard's selection, so it scores every row alike."""


def select_columns(record: Any, woe: np.ndarray, w: np.ndarray, min_iv: float | None,
                   max_correlation: float | None) -> tuple[np.ndarray, Any]:
    """The columns kept for the regression, and why each other one is left out (a pandas
    DataFrame of ``feature``, ``iv``, ``selected`` and ``reason``). Warns, for the caller of
    the scorecard's fit, when none is kept."""
    import pandas as pd
    names = record.names
    iv = record.strengths
    reason: list[str] = [""] * len(names)
    candidates = []
    for j in np.argsort(-iv, kind="stable"):
        if min_iv is not None and iv[j] < min_iv:
            reason[j] = f"IV below min_iv={min_iv}"
        else:
            candidates.append(int(j))
    chosen: list[int] = []
    if max_correlation is not None and candidates:
        corr = weighted_correlation(woe[:, candidates], w)
        pos = {j: k for k, j in enumerate(candidates)}
        for j in candidates:
            clash = [i for i in chosen if abs(corr[pos[j], pos[i]]) > max_correlation]
            if clash:
                i = clash[0]
                reason[j] = (f"WoE correlation {corr[pos[j], pos[i]]:.3f} with {names[i]!r} "
                             f"beyond max_correlation={max_correlation}")
            else:
                chosen.append(j)
    else:
        chosen = candidates
    if not chosen:
        best = int(np.argmax(iv)) if len(iv) else None
        shown = "" if best is None else f"; the largest is {iv[best]:.4g}, of {names[best]!r}"
        warnings.warn(f"no column reaches min_iv={min_iv}{shown}: the scorecard gives "
                      "every row the same points (those of the event rate)",
                      NoColumnWarning, stacklevel=3)
    selected = np.asarray(sorted(chosen), dtype=np.int64)
    table = pd.DataFrame({"feature": names, "iv": iv,
                          "selected": np.isin(np.arange(len(names)), selected),
                          "reason": reason})
    return selected, table


def weighted_correlation(a: np.ndarray, w: np.ndarray) -> np.ndarray:
    """Weighted Pearson correlation between the columns of ``a``; 0 where a column is
    constant (a one-bin column correlates with nothing)."""
    keep = w > 0
    a, w = a[keep], w[keep]
    wn = w / w.sum()
    centred = a - wn @ a
    cov = centred.T @ (centred * wn[:, None])
    sd = np.sqrt(np.clip(np.diag(cov), 0.0, None))
    with np.errstate(divide="ignore", invalid="ignore"):
        corr: np.ndarray = cov / np.outer(sd, sd)
    corr[~np.isfinite(corr)] = 0.0
    return corr
