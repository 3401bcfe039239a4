"""A fitted binner read on another sample: its rows routed to the fitted bins and tabled, with
that sample's target when given, and the population stability of every column."""
from __future__ import annotations

from typing import Any

import numpy as np

from . import _params
from ._params import Binner
from ._encode import codes
from ._parallel import check_weights_of_rows
from ._pipeline import rows_by_code
from ._stats import BinStats


def sample_table(est: Binner, column: Any, X: Any, y: Any, sample_weight: Any) -> Any:
    """``binning_table`` of one column on the sample X (with its y and weights)."""
    from ._tables import binning_table
    record = est.fitted_binning_
    j = record.column_index(column)
    X = est._validate_X(X, reset=False)
    n = X.shape[0]
    w = check_weights_of_rows(sample_weight, n).astype(np.float64)
    routed = codes(est, X, [j], strict=False)[0]
    pos = np.flatnonzero(w > 0)
    nb = record.columns[j].binning.n_bins
    groups = rows_by_code(routed[pos], nb, pos)
    unit = None if sample_weight is None else w
    if y is None:
        stats = BinStats.compute(groups, unit)
    else:
        y_codes, y_values = _sample_target(est, y, n)
        stats = BinStats.compute(groups, unit, y_codes=y_codes,
                                 n_classes=max(max(record.target.n_classes, default=0), 2),
                                 y_values=y_values)
    return binning_table(record, j, stats)


def _sample_target(est: Binner, y: Any, n: int
                   ) -> tuple[list[np.ndarray] | None, list[np.ndarray] | None]:
    """y of another sample, read against the fitted target: per output the class index of
    every row (a label not fitted is refused), or its real value."""
    from ._target import _as_2d
    target = est.fitted_binning_.target
    arr, _ = _as_2d(y)
    if arr.shape != (n, target.n_outputs):
        raise ValueError(f"y has shape {arr.shape}, but X has {n} rows and the binner "
                         f"was fitted on {target.n_outputs} output(s)")
    if target.classes is None:
        try:
            values = arr.astype(np.float64)
        except (TypeError, ValueError):
            raise ValueError("y must hold real values, as the binner was fitted on") from None
        if not np.all(np.isfinite(values)):
            raise ValueError("y contains NaN or infinity; every target value must be finite")
        return None, [np.ascontiguousarray(v) for v in values.T]
    out = []
    for o, labels in enumerate(target.classes):
        index = {c: k for k, c in enumerate(labels.tolist())}
        uniques, inverse = np.unique(arr[:, o].astype(object), return_inverse=True)
        unknown = [u for u in uniques.tolist() if u not in index]
        if unknown:
            raise ValueError(f"y holds {_params.short(unknown[0])}, which is not a class the "
                             f"binner was fitted on; the classes are {labels.tolist()[:20]!r}")
        lut = np.array([index[u] for u in uniques.tolist()], dtype=np.int64)
        out.append(lut[inverse.reshape(-1)])
    return out, None


def stability(est: Binner, X: Any, sample_weight: Any) -> Any:
    """``stability``: the PSI of every column between the training rows and X."""
    import pandas as pd

    from ._stats import population_stability
    record = est.fitted_binning_
    X = est._validate_X(X, reset=False)
    w = check_weights_of_rows(sample_weight, X.shape[0]).astype(np.float64)
    psi = [population_stability(c.stats.weight,
                                np.bincount(routed, weights=w, minlength=c.binning.n_bins))
           for c, routed in zip(record.columns, codes(est, X, strict=False))]
    return pd.DataFrame({"feature": record.names, "kind": [c.kind for c in record.columns],
                         "psi": np.asarray(psi, dtype=np.float64)})


def second_sample(est: Binner, X_test: Any, y_test: Any) -> dict[str, Any]:
    """What the report adds for a second sample: its stability and its tables."""
    if X_test is None:
        if y_test is not None:
            raise ValueError("y_test needs X_test, the sample it belongs to")
        return {}
    return {"stability": est.stability(X_test),
            "second_tables": [est.binning_table(j, X_test, y_test)
                              for j in range(est.n_features_in_)]}
