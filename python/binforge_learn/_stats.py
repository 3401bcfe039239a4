"""Per-bin statistics of the training rows, and the WoE, IV and target encodings built from them.

Rows of zero weight take no part: they are dropped before training, so that a weight of k acts
like k copies of a row, and a copy that is absent cannot be counted.
"""
from __future__ import annotations

from typing import Any

import numpy as np

from . import _validate as _v

#: WoE smoothing: this much event and non-event weight is added to every non-empty bin, so that a
#: bin without events (or without non-events) gets a finite WoE instead of an infinite one. It is
#: a weight, not a share, so that a weight of k acts exactly like k copies of a row.
WOE_SMOOTHING = 0.5


class OneClassWarning(UserWarning):
    """A binning table of a sample without events, or without non-events: its WoE and IV,
    which compare the two, are undefined and shown as NaN."""


#: In the population stability index, a bin empty in one sample only counts with this share
#: there, so that the index stays finite.
PSI_FLOOR = 1e-4


def population_stability(expected: np.ndarray, actual: np.ndarray) -> float:
    """PSI = sum (q - p) ln(q / p) over bins, with p and q the bins' shares of ``expected`` and
    ``actual`` (weights or counts per bin). Bins empty in both add nothing; a bin empty in one
    takes the share ``PSI_FLOOR`` there. 0 when either sample is empty as a whole, and exactly
    0 for proportional samples (shares equal to rounding)."""
    e = np.asarray(expected, dtype=np.float64)
    a = np.asarray(actual, dtype=np.float64)
    if e.sum() <= 0 or a.sum() <= 0:
        return 0.0
    used = (e > 0) | (a > 0)
    p = np.maximum(e[used] / e.sum(), PSI_FLOOR)
    q = np.maximum(a[used] / a.sum(), PSI_FLOOR)
    # Shares that agree to a few ulps differ by rounding alone (shares of shares, say); their
    # terms, of the order of the rounding squared, are zeroed rather than summed as noise.
    # Zeroed in place: the sum keeps the grouping of its terms, and so its last bits.
    terms = (q - p) * np.log(q / p)
    terms[np.abs(q - p) <= 4 * np.finfo(np.float64).eps * np.maximum(p, q)] = 0.0
    return float(np.sum(terms))


def _stable_at(v: np.ndarray, value: float, k: int) -> float:
    """Entry k of ``v`` sorted stably, given its value: only a zero needs more, since -0.0 and
    0.0 tie and the stable order keeps them in the order of ``v``."""
    if value != 0:
        return value
    return float(v[v == 0][k - np.count_nonzero(v < 0)])


def _min_max_median(v: np.ndarray, w: np.ndarray | None) -> tuple[float, float, float]:
    """Minimum, maximum and weighted median of one bin's values (finite); ``w`` None for unit
    weights.

    The median is the smallest value at which the cumulative weight passes half the bin's
    weight, or its midpoint with the next smaller value when the weight below it equals half
    (within 1e-12): the rule the absolute-error criterion predicts with.
    """
    if w is None:
        # Unit weights: the rule picks the middle value, or for an even count the midpoint of
        # the two middle ones. A partition finds them without sorting the bin.
        m = v.size
        k = m // 2
        part = np.partition(v, (k - 1, k) if m % 2 == 0 else k)
        lo = _stable_at(v, float(v.min()), 0)
        hi = _stable_at(v, float(v.max()), m - 1)
        upper = _stable_at(v, float(part[k]), k)
        if m % 2:
            return lo, hi, upper
        return lo, hi, float(0.5 * (np.float64(_stable_at(v, float(part[k - 1]), k - 1)) + upper))
    order = np.argsort(v, kind="stable")
    v, w = v[order], w[order]
    cw = np.cumsum(w)
    half = 0.5 * cw[-1]
    k = min(int(np.searchsorted(cw, half, side="right")), v.size - 1)
    below = cw[k - 1] if k > 0 else 0.0
    med = 0.5 * (v[k - 1] + v[k]) if k > 0 and abs(below - half) <= 1e-12 else v[k]
    return float(v[0]), float(v[-1]), float(med)


def _class_counts(labels: np.ndarray, n_classes: int) -> np.ndarray:
    """Rows of every class among ``labels`` (small unsigned class indices)."""
    # bincount first widens small integers to intp; a few vectorised comparisons are cheaper
    # while the classes are few.
    if n_classes <= 8:
        counts = np.empty(n_classes, dtype=np.int64)
        for k in range(1, n_classes):
            counts[k] = np.count_nonzero(labels == k)
        counts[0] = labels.size - counts[1:].sum()
        return counts
    return np.bincount(labels, minlength=n_classes)


class BinStats:
    """Training statistics of every bin of one column.

    Attributes
    ----------
    count : ndarray of int64, shape (n_bins,)
        Training rows (of positive weight) per bin.
    weight : ndarray of float64, shape (n_bins,)
        Their summed sample weight.
    class_weight : ndarray of float64, shape (n_outputs, n_bins, n_classes) or None
        Classification: weight of every class per bin.
    class_count : ndarray of int64, same shape, or None
        Classification: rows of every class per bin.
    mean, std, min, max, median : ndarray of float64, shape (n_outputs, n_bins), or None
        Regression: weighted mean, weighted (population) standard deviation, minimum, maximum
        and weighted median per bin; NaN for an empty bin.

    Examples
    --------
    >>> from binforge_learn import SupervisedBinner
    >>> X, y = [[1.0], [2.0], [3.0], [4.0]] * 20, [0, 0, 1, 1] * 20
    >>> stats = SupervisedBinner(min_bin_size=5).fit(X, y).bin_stats_[0]
    >>> stats.count  # the last bin: missing values, none in training
    array([40, 40,  0])
    >>> woe, iv = stats.woe_iv()
    >>> woe.round(3), round(stats.strength(), 3)
    (array([-4.394,  4.394,  0.   ]), 8.575)
    """

    count: np.ndarray
    weight: np.ndarray
    class_weight: np.ndarray | None
    class_count: np.ndarray | None
    mean: np.ndarray | None
    std: np.ndarray | None
    min: np.ndarray | None
    max: np.ndarray | None
    median: np.ndarray | None

    _ARRAYS = ("count", "weight", "class_weight", "class_count", "mean", "std", "min", "max",
               "median")

    def __init__(self, **arrays: Any) -> None:
        for name in self._ARRAYS:
            a = arrays.get(name)
            setattr(self, name, None if a is None else np.asarray(a))

    @classmethod
    def compute(cls, groups: list[np.ndarray], weight: np.ndarray | None,
                y_codes: list[np.ndarray] | None = None, n_classes: int = 0,
                y_values: list[np.ndarray] | None = None) -> "BinStats":
        """Statistics of the training rows of every bin.

        ``groups[b]`` holds the row numbers of bin b (any integer dtype). Classification passes
        per output the rows' class indices below ``n_classes``; regression passes per output
        the rows' values as float64; without either, only counts and weights are kept. ``weight`` holds every row's weight, or is None when all
        are 1.
        """
        n_bins = len(groups)
        rows = [g.view(np.int64) if g.dtype == np.uint64 else g.astype(np.int64) for g in groups]
        count = np.array([r.size for r in rows], dtype=np.int64)
        # Unit weights (the common case) make every weighted sum a count: skip those passes.
        unit = weight is None
        wb: list[np.ndarray] = [] if weight is None else [weight[r] for r in rows]
        wsum = count.astype(np.float64) if unit else np.array([w.sum() for w in wb])
        if y_codes is None and y_values is None:  # a sample without its target
            return cls(count=count, weight=wsum)
        if y_codes is not None:
            n_out = len(y_codes)
            cw = np.empty((n_out, n_bins, n_classes))
            cc = np.empty((n_out, n_bins, n_classes), dtype=np.int64)
            for o, yo in enumerate(y_codes):
                for b, r in enumerate(rows):
                    yb = yo[r]
                    cc[o, b] = _class_counts(yb, n_classes)
                    cw[o, b] = cc[o, b] if unit else np.bincount(yb, weights=wb[b],
                                                                 minlength=n_classes)
            return cls(count=count, weight=wsum, class_weight=cw, class_count=cc)
        assert y_values is not None
        shape = (len(y_values), n_bins)
        mean, std, lo, hi, med = (np.full(shape, np.nan) for _ in range(5))
        for o, yo in enumerate(y_values):
            for b, r in enumerate(rows):
                if r.size == 0:
                    continue
                v = yo[r]
                w = np.ones(r.size) if unit else wb[b]
                if wsum[b] <= 0:
                    continue
                m = float(np.dot(w, v) / wsum[b])
                mean[o, b] = m
                std[o, b] = np.sqrt(np.dot(w, (v - m) ** 2) / wsum[b])
                lo[o, b], hi[o, b], med[o, b] = _min_max_median(v, None if unit else w)
        return cls(count=count, weight=wsum, mean=mean, std=std, min=lo, max=hi, median=med)

    @property
    def is_classification(self) -> bool:
        """True when the statistics are of class labels."""
        return self.class_weight is not None

    # -- encodings ---------------------------------------------------------------------------

    def woe_iv(self, output: int = 0, event: int = 1) -> tuple[np.ndarray, np.ndarray]:
        """Per bin WoE and IV of class ``event`` against the others (one-vs-rest).

        With e_b and n_b the event and non-event weight of bin b, E and N their totals, B the
        number of non-empty bins and a = WOE_SMOOTHING (a weight):
        WoE_b = ln(((e_b + a) / (E + B a)) / ((n_b + a) / (N + B a))) and
        IV_b = ((e_b + a) / (E + B a) - (n_b + a) / (N + B a)) * WoE_b.
        Empty bins get WoE 0 and IV 0. A positive WoE means more events than average.
        """
        assert self.class_weight is not None
        cw = self.class_weight[output]
        e = cw[:, event]
        n = cw.sum(axis=1) - e
        filled = self.weight > 0
        woe = np.zeros(self.weight.size)
        iv = np.zeros(self.weight.size)
        if not filled.any():
            return woe, iv
        a = WOE_SMOOTHING
        n_filled = int(filled.sum())
        pe = (e[filled] + a) / (e.sum() + n_filled * a)
        pn = (n[filled] + a) / (n.sum() + n_filled * a)
        woe[filled] = np.log(pe / pn)
        iv[filled] = (pe - pn) * woe[filled]
        return woe, iv

    def strength(self) -> float:
        """One number for how well the bins separate the target (larger is stronger).

        Binary: the information value (IV). Multiclass: the mean one-vs-rest IV over classes.
        Regression: the share of the target's weighted variance explained by the bins (between-
        bin variance over total variance, 0 for a constant target). Several outputs: the mean.
        """
        if self.class_weight is not None:
            n_out, _, n_cls = self.class_weight.shape
            per_out = []
            for o in range(n_out):
                present = self.class_weight[o].sum(axis=0) > 0
                if present.sum() <= 2:
                    per_out.append(float(self.woe_iv(o, 1)[1].sum()))
                else:
                    per_out.append(float(np.mean([self.woe_iv(o, int(k))[1].sum()
                                                  for k in np.flatnonzero(present)])))
            return float(np.mean(per_out))
        assert self.mean is not None and self.std is not None
        w = self.weight
        filled = w > 0
        if not filled.any():
            return 0.0
        out = []
        for o in range(self.mean.shape[0]):
            m = self.mean[o, filled]
            total_mean = np.sum(w[filled] * m) / w[filled].sum()
            between = np.sum(w[filled] * (m - total_mean) ** 2)
            within = np.sum(w[filled] * self.std[o, filled] ** 2)
            total = between + within
            out.append(float(between / total) if total > 0 else 0.0)
        return float(np.mean(out))

    def target_encoding(self, n_classes: list[int], event: int = 1) -> np.ndarray:
        """Per bin, the columns that ``encode="target"`` writes, shape (n_bins, n_columns).

        Classification (``n_classes`` per output): the weighted share of each class, only the
        share of class ``event`` for an output of at most two. Regression: the weighted mean of
        each output. Empty bins get the overall value.
        """
        filled = self.weight > 0
        cols = []
        if self.class_weight is not None:
            for o, k in enumerate(n_classes):
                cw = self.class_weight[o]
                prior = cw.sum(axis=0) / max(cw.sum(), np.finfo(float).tiny)
                rate = np.tile(prior, (cw.shape[0], 1))
                rate[filled] = cw[filled] / self.weight[filled, None]
                cols.append(rate[:, event:event + 1] if k <= 2 else rate[:, :k])
        else:
            assert self.mean is not None
            for o in range(self.mean.shape[0]):
                overall = np.sum(np.where(filled, self.weight * np.nan_to_num(self.mean[o]), 0)) \
                    / max(self.weight.sum(), np.finfo(float).tiny)
                cols.append(np.where(filled, self.mean[o], overall)[:, None])
        return np.hstack(cols) if cols else np.zeros((self.weight.size, 0))

    # -- persistence -------------------------------------------------------------------------

    def to_dict(self) -> dict[str, Any]:
        """JSON-safe form: every array with its dtype and shape (NaN stored as null)."""
        out: dict[str, Any] = {}
        for name in self._ARRAYS:
            a = getattr(self, name)
            if a is not None:
                out[name] = {"dtype": a.dtype.str, "shape": list(a.shape),
                             "data": [None if isinstance(v, float) and v != v else v
                                      for v in a.reshape(-1).tolist()]}
        return out

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> "BinStats":
        """Rebuild from :meth:`to_dict` output.

        Raises ValueError or TypeError naming the field when an array has another dtype or
        shape than its kind has, holds negative or non-finite counts and weights, or when the
        arrays disagree on the number of bins.
        """
        return load_bin_stats(d, "stats")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, BinStats):
            return NotImplemented
        for name in self._ARRAYS:
            a, b = getattr(self, name), getattr(other, name)
            if (a is None) != (b is None):
                return False
            if a is not None and not np.array_equal(a, b, equal_nan=True):
                return False
        return True


# Per saved array: its dtype and its number of dimensions.
_LAYOUT = {"count": ("<i8", 1), "weight": ("<f8", 1), "class_weight": ("<f8", 3),
           "class_count": ("<i8", 3), **{k: ("<f8", 2) for k in ("mean", "std", "min", "max",
                                                               "median")}}
_REGRESSION = ("mean", "std", "min", "max", "median")


def _load_array(entry: Any, field: str, dtype: str, ndim: int) -> np.ndarray:
    entry = _v.mapping(entry, field)
    _v.only_keys(entry, ("dtype", "shape", "data"), field)
    got = _v.entry(entry, "dtype", field)
    if got != dtype:
        raise ValueError(f"{field}.dtype={_v._shown(got)} is not allowed; expected {dtype!r}")
    shape = _v.integers(_v.entry(entry, "shape", field), f"{field}.shape", 0, 1 << 40)
    if shape.size != ndim:
        raise ValueError(f"{field}.shape={shape.tolist()} has {shape.size} dimensions; "
                         f"expected {ndim}")
    data = _v.sequence(_v.entry(entry, "data", field), f"{field}.data")
    if len(data) != int(np.prod(shape, dtype=np.float64)):
        raise ValueError(f"{field}.data has {len(data)} entries, but its shape "
                         f"{shape.tolist()} holds {int(np.prod(shape, dtype=np.float64))}")
    if dtype == "<i8":
        a: np.ndarray = _v.integers(data, f"{field}.data", 0)
    else:
        a = _v.reals(data, f"{field}.data", nulls=True, finite=False)
    return a.reshape(tuple(int(n) for n in shape))


def load_bin_stats(d: Any, field: str) -> BinStats:
    """A :class:`BinStats` from its saved form, every array checked (see ``from_dict``)."""
    d = _v.mapping(d, field)
    _v.only_keys(d, _LAYOUT, field)
    arrays = {name: _load_array(entry, f"{field}.{name}", *_LAYOUT[name])
              for name, entry in d.items()}
    for name in ("count", "weight"):
        if name not in arrays:
            raise ValueError(f"{field} has no field {name!r}")
    count, weight = arrays["count"], arrays["weight"]
    n_bins = count.size
    if weight.shape != count.shape:
        raise ValueError(f"{field}.weight has shape {list(weight.shape)}; count has "
                         f"{list(count.shape)}")
    if not (np.isfinite(weight).all() and (weight >= 0).all()):
        raise ValueError(f"{field}.weight must be finite and >= 0")
    if ("class_weight" in arrays) != ("class_count" in arrays):
        raise ValueError(f"{field} needs both class_weight and class_count, or neither")
    if "class_weight" in arrays:
        cw, cc = arrays["class_weight"], arrays["class_count"]
        if cw.shape != cc.shape or cw.shape[1] != n_bins or 0 in cw.shape:
            raise ValueError(f"{field}.class_weight has shape {list(cw.shape)} and class_count "
                             f"{list(cc.shape)}; both need (outputs, {n_bins} bins, classes)")
        if not (np.isfinite(cw).all() and (cw >= 0).all()):
            raise ValueError(f"{field}.class_weight must be finite and >= 0")
        if any(name in arrays for name in _REGRESSION):
            raise ValueError(f"{field} holds both class and real-valued statistics")
    present = [name for name in _REGRESSION if name in arrays]
    if present:
        for name in ("mean", "std"):
            if name not in arrays:
                raise ValueError(f"{field} has no field {name!r}")
        shape = arrays["mean"].shape
        filled = weight > 0
        for name in present:
            a = arrays[name]
            if a.shape != shape or a.shape[1:] != (n_bins,) or a.shape[0] == 0:
                raise ValueError(f"{field}.{name} has shape {list(a.shape)}; expected "
                                 f"(outputs, {n_bins} bins) as mean")
            # The median of statistics built from aggregates is NaN throughout.
            if name != "median" and not np.isfinite(a[:, filled]).all():
                raise ValueError(f"{field}.{name} must be finite in every bin of positive "
                                 "weight")
        if (arrays["std"][:, filled] < 0).any():
            raise ValueError(f"{field}.std must be >= 0")
    return BinStats(**arrays)
