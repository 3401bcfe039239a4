"""Guards against fitting noise: merging adjacent bins whose targets do not differ.

Adjacent value bins (intervals, or runs of ordered categories) are summarised by sufficient
statistics, so that a merged bin's statistics are exact combinations of its parts and every
merge costs O(bins). Two tests compare a pair of bins, chosen by the target:

* classes (binary or multiclass): Pearson's chi-square on the 2 x K table of the two bins,
  without continuity correction (for two classes it is the square of the two-proportion z);
* real values: Welch's t on the weighted means and variances.

Sample weights: a bin's class shares, mean and variance are weighted, but its sample size is
its ROW count, so the table of a bin is ``rows * weighted share``. Scaling every weight by one
factor therefore changes no p-value, and unit weights give the textbook tests.
"""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from scipy import special

Blocks = list[tuple[int, int]]  # [start, stop) ranges of value bins, in order


@dataclass
class BinSummary:
    """Sufficient statistics of consecutive bins, for the pairwise tests and for merging.

    ``rows`` (n,) row counts; ``weight`` (n,) summed weights. Classes: ``class_weight``
    (outputs, n, K) weight of every class, and for the guard on events ``event_rows`` and
    ``other_rows`` (outputs, n) rows of the event class and of the other classes.
    Real values: ``mean`` and ``m2`` (outputs, n), the weighted mean and the weighted sum of
    squared deviations from it.
    """

    rows: np.ndarray
    weight: np.ndarray
    class_weight: np.ndarray | None = None
    event_rows: np.ndarray | None = None
    other_rows: np.ndarray | None = None
    mean: np.ndarray | None = None
    m2: np.ndarray | None = None

    @classmethod
    def compute(cls, groups: list[np.ndarray], weight: np.ndarray | None, *,
                y_codes: list[np.ndarray] | None = None, n_classes: int = 0,
                y_values: list[np.ndarray] | None = None, event: int = 1) -> "BinSummary":
        """Statistics of every group of rows (``groups[b]`` holds row numbers of bin b)."""
        n = len(groups)
        sizes = np.array([g.size for g in groups], dtype=np.int64)
        rows = np.concatenate(groups).astype(np.int64, copy=False) if n else \
            np.empty(0, dtype=np.int64)
        label = np.repeat(np.arange(n), sizes)
        if y_codes is not None:
            return cls.of_labels(rows, label, n, weight, y_codes=y_codes, n_classes=n_classes,
                                 event=event)
        w = np.ones(rows.size) if weight is None else np.asarray(weight, np.float64)[rows]
        wsum = np.bincount(label, weights=w, minlength=n)
        assert y_values is not None
        mean = np.zeros((len(y_values), n))
        m2 = np.zeros((len(y_values), n))
        ends = np.cumsum(sizes)
        for o, values in enumerate(y_values):
            for b, g in enumerate(groups):
                if g.size == 0:
                    continue
                v, wb = values[g], w[ends[b] - g.size:ends[b]]
                if v.min() == v.max():
                    # A constant bin keeps its value exactly, so two constant bins of one value
                    # compare as equal rather than as means an ulp apart with zero variance.
                    mean[o, b] = v[0]
                    continue
                m = float(np.dot(wb, v) / wsum[b])
                mean[o, b] = m
                m2[o, b] = float(np.dot(wb, (v - m) ** 2))
        return cls(sizes, wsum, mean=mean, m2=m2)

    @classmethod
    def of_labels(cls, rows: np.ndarray | None, label: np.ndarray, n: int,
                  weight: np.ndarray | None,
                  *, y_codes: list[np.ndarray], n_classes: int, event: int = 1
                  ) -> "BinSummary":
        """Class statistics of ``n`` bins, row ``rows[i]`` being in bin ``label[i]``: what
        :meth:`compute` gives for the same rows, without building a list per bin. Each bin's
        sums add its rows in the order given; ``rows`` None stands for every row in order."""
        sizes = np.bincount(label, minlength=n).astype(np.int64)
        # Unit weights make every weighted sum a count, which integer counting gives exactly.
        w = None if weight is None else np.asarray(weight, np.float64)
        if w is not None and rows is not None:
            w = w[rows]
        wsum = sizes.astype(np.float64) if w is None else np.bincount(label, weights=w,
                                                                      minlength=n)
        k = max(int(n_classes), 2)
        cw = np.empty((len(y_codes), n, k))
        ev = np.empty((len(y_codes), n), dtype=np.int64)
        for o, codes in enumerate(y_codes):
            c = (codes if rows is None else codes[rows]).astype(np.int64, copy=False)
            cw[o] = np.bincount(label * k + c, weights=w, minlength=n * k).reshape(n, k)
            ev[o] = np.bincount(label[c == event], minlength=n)
        return cls(sizes, wsum, class_weight=cw, event_rows=ev, other_rows=sizes - ev)

    @classmethod
    def of_counts(cls, counts: np.ndarray, event: int = 1) -> "BinSummary":
        """What :meth:`of_labels` gives for unit weights, from the rows of every class of every
        output in every bin, ``counts`` of shape (outputs, n, K): counts are exact, so
        the sums are the same however the rows were added."""
        sizes = counts[0].sum(axis=1).astype(np.int64)
        ev = counts[:, :, event].astype(np.int64)
        return cls(sizes, sizes.astype(np.float64), class_weight=counts.astype(np.float64),
                   event_rows=ev, other_rows=sizes - ev)

    def __len__(self) -> int:
        return int(self.rows.size)

    def merge(self, i: int) -> None:
        """Bins i and i + 1 become one bin at i."""
        j = i + 1
        r, w = self.rows, self.weight
        if self.class_weight is not None:
            self.class_weight[:, i] += self.class_weight[:, j]
            self.class_weight = np.delete(self.class_weight, j, axis=1)
            assert self.event_rows is not None and self.other_rows is not None
            self.event_rows[:, i] += self.event_rows[:, j]
            self.other_rows[:, i] += self.other_rows[:, j]
            self.event_rows = np.delete(self.event_rows, j, axis=1)
            self.other_rows = np.delete(self.other_rows, j, axis=1)
        else:
            assert self.mean is not None and self.m2 is not None
            # Chan et al.: m = m_i + d w_j / W and M2 = M2_i + M2_j + d^2 w_i w_j / W with
            # d = m_j - m_i; equal means stay exact, so constant bins stay constant.
            total = w[i] + w[j]
            d = self.mean[:, j] - self.mean[:, i]
            self.mean[:, i] += d * (w[j] / total)
            self.m2[:, i] += self.m2[:, j] + d * d * (w[i] * w[j] / total)
            self.mean = np.delete(self.mean, j, axis=1)
            self.m2 = np.delete(self.m2, j, axis=1)
        r[i] += r[j]
        w[i] += w[j]
        self.rows, self.weight = np.delete(r, j), np.delete(w, j)

    def pvalues(self, left: np.ndarray) -> np.ndarray:
        """p-value of the test of bins ``left`` against bins ``left + 1``; with several
        outputs the smallest, so that a pair differs as soon as one output differs."""
        left = np.asarray(left, dtype=np.int64)
        right = left + 1
        if self.class_weight is not None:
            share = self.class_weight / np.maximum(self.weight, np.finfo(float).tiny)[:, None]
            p = chi2_pvalue(self.rows[left], share[:, left], self.rows[right], share[:, right])
        else:
            assert self.mean is not None and self.m2 is not None
            var = self.m2 / np.maximum(self.weight, np.finfo(float).tiny)
            p = welch_pvalue(self.rows[left], self.mean[:, left], var[:, left],
                             self.rows[right], self.mean[:, right], var[:, right])
        return p.min(axis=0) if p.size else np.ones(left.size)


def chi2_pvalue(n_a: np.ndarray, share_a: np.ndarray, n_b: np.ndarray,
                share_b: np.ndarray) -> np.ndarray:
    """Pearson's chi-square test (no continuity correction) of two bins' class shares.

    ``n_a``, ``n_b`` (pairs,) are row counts; ``share_a``, ``share_b`` (..., pairs, K) the
    weighted class shares. The table is ``n * share``; its expected counts are
    ``n_a * (column total) / (n_a + n_b)``. Classes absent from both bins drop out, leaving
    df = (present classes - 1). Degenerate cases give p = 1 (nothing tells the bins apart):
    a single class present in both, or a bin without rows.
    """
    a = n_a[:, None] * share_a
    b = n_b[:, None] * share_b
    total = (n_a + n_b).astype(np.float64)
    column = a + b
    present = column > 0
    with np.errstate(divide="ignore", invalid="ignore"):
        ea = n_a[:, None] * column / total[:, None]
        eb = n_b[:, None] * column / total[:, None]
        cells = np.where(present, (a - ea) ** 2 / ea + (b - eb) ** 2 / eb, 0.0)
    stat = cells.sum(axis=-1)
    df = present.sum(axis=-1) - 1
    ok = (df > 0) & (n_a > 0) & (n_b > 0)
    return np.where(ok, special.chdtrc(np.maximum(df, 1), np.where(ok, stat, 0.0)), 1.0)


def welch_pvalue(n_a: np.ndarray, mean_a: np.ndarray, var_a: np.ndarray, n_b: np.ndarray,
                 mean_b: np.ndarray, var_b: np.ndarray) -> np.ndarray:
    """Two-sided Welch t test of two bins' weighted means.

    ``var`` is the weighted population variance (sum of w (v - m)^2 over sum of w); with n
    rows the unbiased variance is ``var n / (n - 1)`` and the squared standard error of the
    mean ``s^2 / n = var / (n - 1)``. t = (m_a - m_b) / sqrt(se_a^2 + se_b^2), with
    Welch-Satterthwaite df = (se_a^2 + se_b^2)^2 / (se_a^4 / (n_a - 1) + se_b^4 / (n_b - 1)).

    Degenerate cases:
    * a bin of one row has no variance of its own: the pair falls back to Student's t with the
      other bin's variance pooled (df = n_a + n_b - 2); two single rows give p = 1, as nothing
      measures their spread;
    * zero variance in both bins (each constant): p = 1 if the means are equal, else 0;
    * a bin without rows: p = 1.
    """
    na = np.broadcast_to(n_a, mean_a.shape).astype(np.float64)
    nb = np.broadcast_to(n_b, mean_b.shape).astype(np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        se_a = var_a / (na - 1)
        se_b = var_b / (nb - 1)
        welch_se = se_a + se_b
        welch_df = welch_se ** 2 / (se_a ** 2 / (na - 1) + se_b ** 2 / (nb - 1))
        # One single-row bin: Student's t, the pooled variance being the other bin's s^2.
        pooled = (var_a * na + var_b * nb) / (na + nb - 2)
        student_se = pooled * (1 / na + 1 / nb)
        single = (na == 1) | (nb == 1)
        se = np.where(single, student_se, welch_se)
        df = np.where(single, na + nb - 2, welch_df)
        diff = mean_a - mean_b
        t = diff / np.sqrt(se)
    p = np.where(df > 0, 2 * special.stdtr(np.where(df > 0, df, 1), -np.abs(t)), 1.0)
    # Both constant (Welch's df is then 0 / 0): equal values or certainly different ones.
    p = np.where(se == 0, np.where(diff == 0, 1.0, 0.0), p)
    empty = (na == 0) | (nb == 0)
    return np.where(empty | (na + nb == 2), 1.0, p)


def guard_blocks(summary: BinSummary, max_pvalue: float | None,
                 min_bin_events: int | None) -> Blocks:
    """Blocks of adjacent bins to merge so that both guards hold.

    First ``min_bin_events`` (binary targets): while a bin holds fewer event rows or fewer
    non-event rows than that, the bin shortest of either (ties: the leftmost) merges with the
    neighbour it is more similar to (the larger p-value; ties: the left one). Then
    ``max_pvalue``: while some adjacent pair has a p-value above it, the pair with the largest
    p-value (ties: the leftmost) merges, and the new bin is tested against its neighbours.
    A single bin stays as it is. The summary is merged in place.
    """
    n = len(summary)
    starts = list(range(n))
    if min_bin_events is not None and summary.event_rows is not None:
        while len(starts) > 1:
            assert summary.event_rows is not None and summary.other_rows is not None
            # With several binary outputs, every output's events and non-events count.
            fewest = np.minimum(summary.event_rows, summary.other_rows).min(axis=0)
            i = int(np.argmin(fewest))
            if fewest[i] >= min_bin_events:
                break
            if i == 0:
                left = False
            elif i == len(starts) - 1:
                left = True
            else:
                p = summary.pvalues(np.array([i - 1, i]))
                left = bool(p[0] >= p[1])
            k = i - 1 if left else i
            summary.merge(k)
            del starts[k + 1]
    if max_pvalue is not None and len(starts) > 1:
        p = summary.pvalues(np.arange(len(starts) - 1))
        while p.size:
            k = int(np.argmax(p))  # the first of equal maxima: the leftmost pair
            if not p[k] > max_pvalue:
                break
            summary.merge(k)
            del starts[k + 1]
            p = np.delete(p, k)
            # The merged bin k has new neighbours' pairs k - 1 and k.
            redo = [j for j in (k - 1, k) if 0 <= j < p.size]
            if redo:
                p[redo] = summary.pvalues(np.array(redo))
    return list(zip(starts, starts[1:] + [n]))


def association_pvalue(summary: BinSummary) -> float:
    """p-value of the test that the target does not depend on the bin at all, over every bin
    of ``summary`` together; with several outputs the smallest.

    Classes: Pearson's chi-square on the R x K table ``rows * weighted share`` (empty bins and
    absent classes drop out; df = (R' - 1)(K' - 1)). Real values: the one-way analysis of
    variance with row counts as sample sizes, F = (SSB / (R' - 1)) / (SSW / (N - R')) where
    SSB = sum n_r (m_r - m)^2 and SSW = sum n_r v_r with v_r a bin's weighted population
    variance. Fewer than two non-empty bins (or one class) give 1; within-bin variance zero
    gives 0 when the means differ and 1 when they do not.

    The test is only honest when the bins were drawn without looking at the target (fixed
    quantiles of a numeric column, or the categories themselves).
    """
    filled = summary.rows > 0
    n_r = summary.rows[filled].astype(np.float64)
    if n_r.size < 2:
        return 1.0
    if summary.class_weight is not None:
        share = summary.class_weight[:, filled] / summary.weight[filled][:, None]
        table = n_r[:, None] * share                      # (outputs, R, K)
        p = []
        for t in table:
            t = t[:, t.sum(axis=0) > 0]
            if t.shape[1] < 2:
                p.append(1.0)
                continue
            expected = t.sum(axis=1)[:, None] * t.sum(axis=0)[None, :] / t.sum()
            stat = float(np.sum((t - expected) ** 2 / expected))
            df = (t.shape[0] - 1) * (t.shape[1] - 1)
            p.append(float(special.chdtrc(df, stat)))
        return min(p)
    assert summary.mean is not None and summary.m2 is not None
    var = summary.m2[:, filled] / summary.weight[filled]
    mean = summary.mean[:, filled]
    total = n_r.sum()
    grand = (mean * n_r).sum(axis=1, keepdims=True) / total
    ssb = ((mean - grand) ** 2 * n_r).sum(axis=1)
    ssw = (var * n_r).sum(axis=1)
    df_b, df_w = n_r.size - 1, total - n_r.size
    p = []
    for b, w in zip(ssb, ssw):
        if w <= 0 or df_w <= 0:
            p.append(0.0 if b > 0 and w <= 0 else 1.0)
        else:
            p.append(float(special.fdtrc(df_b, df_w, (b / df_b) / (w / df_w))))
    return min(p)
