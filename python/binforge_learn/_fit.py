"""Growing the bins of one column with the native discretizers; the unit of parallel work."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from ._binning import CategoricalBinning, NumericBinning, _category_sort_key
from ._stats import BinStats

_FEATURE0 = np.zeros(1, dtype=np.uint64)


@dataclass(frozen=True)
class GrowthLimits:
    """The native growth limits, already resolved (0 means no limit)."""

    criterion: str
    min_leaf_size: int
    min_gain: float
    max_depth: int
    max_leaf_nodes: int


@dataclass
class TrainTarget:
    """The training rows' target, already restricted to rows of positive weight.

    ``native`` is what ``Train`` takes: uint64 class indices or float32 values, 1-D for a single
    output. ``weight`` is None when every weight is 1 (the native default, and cheaper).
    """

    native: np.ndarray
    n_classes: list[int] | None
    stats_weight: np.ndarray | None   # float64 per row, or None for unit weights
    weight: np.ndarray | None         # float32 per row, or None for unit weights
    y_codes: list[np.ndarray] | None  # per output, int64 class index per row (classification)
    y_values: list[np.ndarray] | None  # per output, float64 value per row (regression)

    @property
    def is_classification(self) -> bool:
        return self.n_classes is not None


def _train(discretizer_class: Any, limits: GrowthLimits, X: np.ndarray, features: np.ndarray,
           target: TrainTarget) -> Any:
    d = discretizer_class(limits.criterion)
    args: tuple[Any, ...] = (X, features, target.native)
    if target.n_classes is not None:
        args += (target.n_classes,)
    d.Train(*args, minLeafSize=limits.min_leaf_size, minGainSplit=limits.min_gain,
            maxDepth=limits.max_depth, maxLeafNodes=limits.max_leaf_nodes,
            sample_weight=target.weight)
    return d


def _stats(groups: list[np.ndarray], target: TrainTarget) -> BinStats:
    if target.n_classes is not None:
        return BinStats.compute(groups, target.stats_weight, y_codes=target.y_codes,
                                n_classes=max(target.n_classes))
    return BinStats.compute(groups, target.stats_weight, y_values=target.y_values)


def fit_numeric(x: np.ndarray, target: TrainTarget, limits: GrowthLimits
                ) -> tuple[NumericBinning, BinStats]:
    """Bins of one float32 column of training rows, and their statistics.

    The thresholds are the native ones: the double midpoint of the last value of a bin and the
    first of the next, or the last value itself when the midpoint is not finite or rounds onto
    the next value. A column without a finite value gets one empty value bin.
    """
    import Binforge

    finite = np.isfinite(x)
    if not finite.any():
        everything = np.arange(x.size, dtype=np.int64)
        return NumericBinning(np.empty(0)), _stats([everything[:0], everything], target)
    cls = Binforge.UnivariateClassificationDiscretizer if target.is_classification \
        else Binforge.UnivariateRegressionDiscretizer
    d = _train(cls, limits, x.reshape(-1, 1), _FEATURE0, target)
    rows_per_bin = d.getInSampleDiscretizations()
    value_bins = rows_per_bin[:-1]
    thresholds = np.empty(len(value_bins) - 1)
    for k in range(len(value_bins) - 1):
        cur = float(x[value_bins[k][-1]])
        nxt = float(x[value_bins[k + 1][0]])
        t = 0.5 * nxt + 0.5 * cur
        thresholds[k] = cur if (not np.isfinite(t) or t == nxt) else t
    binning = NumericBinning(thresholds)
    return binning, _stats(rows_per_bin, target)


def fit_categorical(uniques: list[Any], cat_codes: np.ndarray, target: TrainTarget,
                    limits: GrowthLimits) -> tuple[CategoricalBinning, BinStats]:
    """Groups of one factorised column of training rows (``cat_codes`` index ``uniques``)."""
    import Binforge

    # Categories in a fixed order (sorted by type, then value; missing last), so that equal
    # data gives equal bins whatever order the rows came in. Values equal as Python keys
    # (1 and 1.0) share one category.
    present = np.unique(cat_codes)
    merged: dict[Any, int] = {}
    for u in present:
        merged.setdefault(uniques[u], len(merged))
    categories = sorted(merged, key=_category_sort_key)
    position = {c: i for i, c in enumerate(categories)}
    lut = np.full(len(uniques), -1, dtype=np.int64)
    for u in present:
        lut[u] = position[uniques[u]]
    rows_cat = lut[cat_codes]
    n_rows, n_cats = rows_cat.size, len(categories)

    onehot = np.zeros((n_rows, n_cats), dtype=np.float32)
    onehot[np.arange(n_rows), rows_cat] = 1.0
    cls = Binforge.CategoricalClassificationDiscretizer if target.is_classification \
        else Binforge.CategoricalRegressionDiscretizer
    d = _train(cls, limits, onehot, np.arange(n_cats, dtype=np.uint64), target)
    del onehot
    rows_per_bin = d.getInSampleDiscretizations()
    n_groups = len(rows_per_bin) - 1
    bin_of = np.full(n_cats, -1, dtype=np.int64)
    seen = np.zeros(n_cats, dtype=np.int64)
    for b, rows in enumerate(rows_per_bin[:n_groups]):
        cats = np.unique(rows_cat[rows.view(np.int64)])
        bin_of[cats] = b
        seen[cats] += 1
    # Each row has exactly one active indicator, so a category's rows share one group.
    if (seen != 1).any() or len(rows_per_bin[-1]):
        raise RuntimeError("a categorical training row was not placed in exactly one group")
    return CategoricalBinning(categories, bin_of, n_groups), _stats(rows_per_bin, target)

