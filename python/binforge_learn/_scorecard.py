"""Scorecard: a binary classifier that turns binned columns into points, through WoE and a
logistic regression."""
from __future__ import annotations

import math
import numbers
import warnings
from typing import Any, Sequence

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, clone
from sklearn.utils.validation import check_is_fitted

from . import _validate as _v
from ._estimator import SupervisedBinner, bin_codes
from ._typing import MatrixLike, VectorLike

_FORMAT = "binforge_learn.Scorecard/1"
_SCORE_BANDS = 10  # equal-frequency bands of the training score, for the score's stability


def _check_real(name: str, value: Any, *, positive: bool = False, low: float | None = None,
                high: float | None = None, none: bool = False) -> None:
    if value is None and none:
        return
    ok = isinstance(value, numbers.Real) and not isinstance(value, bool) \
        and math.isfinite(float(value))
    if ok and positive:
        ok = float(value) > 0
    if ok and low is not None:
        ok = float(value) >= low
    if ok and high is not None:
        ok = float(value) <= high
    if not ok:
        allowed = "a positive number" if positive else \
            f"a number in [{low}, {high}]" if low is not None and high is not None else \
            f"a number >= {low}" if low is not None else "a finite number"
        raise ValueError(f"{name}={value!r} is not allowed; give {allowed}"
                         + (" or None" if none else ""))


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


class NoColumnWarning(UserWarning):
    """No column passed a scorecard's selection, so it scores every row alike."""


class Scorecard(ClassifierMixin, BaseEstimator):
    """A credit scorecard: bins every column, encodes the bins as WoE, fits a logistic
    regression on them and scales it to points.

    Fitting clones ``binner`` (its ``encode`` set to "woe"), fits it and encodes the training
    rows with ``fit_transform`` (cross-fitted when the binner has ``cv``, as the default one
    has, so the regression does not see WoE computed from its own rows). Columns are then
    selected (``min_iv``, ``max_correlation``), the estimator is fitted on the WoE of the
    selected columns, and its log-odds are scaled to points.

    Points: with ``factor = pdo / ln 2`` and ``offset = base_score - factor ln(base_odds)``, a
    row's score is ``offset - factor logit(P(event))``, so that higher points mean better odds
    (the odds of the non-event class, "good"); ``base_odds`` good:bad odds score
    ``base_score``, and every ``pdo`` points double the odds. With the regression
    ``logit = b0 + sum_j b_j woe_j``, bin ``k`` of selected column ``j`` (of ``m``) is worth

        points_jk = (offset - factor b0) / m - factor b_j woe_jk,

    so the intercept's points are shared out equally among the selected columns, and a row's
    score is the sum of its bins' points, in column order.

    Parameters
    ----------
    binner : SupervisedBinner or None, default=None
        The binning, cloned at fit. None: ``SupervisedBinner(encode="woe", cv=5,
        random_state=0, monotonic_trend="auto")``: points that rise or fall steadily along
        every numeric column, and the same scorecard on refitting.
    estimator : classifier or None, default=None
        A linear classifier with ``coef_`` and ``intercept_`` whose decision function is the
        log-odds of the event, such as ``LogisticRegression`` (the default, None) or
        ``SGDClassifier(loss="log_loss")``. Cloned, and fitted on the event indicator (1 for
        the binner's event class, ``pos_label``). Scoring uses its coefficients only.
    pdo : float, default=20
        Points that double the odds.
    base_score : float, default=600
        The score at ``base_odds``.
    base_odds : float, default=50
        Good:bad odds (non-event to event) at ``base_score``.
    rounding : bool, default=False
        Round every bin's points to a whole number (halves to even); ``points`` then sums the
        rounded points, while ``predict_proba`` keeps the regression's exact probabilities.
    min_iv : float or None, default=0.02
        Columns whose IV is below it are left out (below 0.02 a column is conventionally
        unpredictive; the binner's column test already gives pure noise one bin and IV 0).
        None keeps every column.
    max_correlation : float or None, default=0.7
        Of two columns whose training WoE are correlated beyond it in absolute value (weighted
        Pearson correlation), the one of lower IV is left out; columns are taken by IV,
        strongest first. None: no cap.
    pos_label : label or None, default=None
        The event class (the bad outcome, which scores fewer points), passed on to the
        binner. None takes the binner's ``pos_label``; when that is None too, the larger of
        two numeric or bool labels is the event (1 of 0/1, True of False/True), and text
        labels (such as "good"/"bad") make fit raise ValueError rather than guess.

    Attributes
    ----------
    binner_ : SupervisedBinner
        The fitted binner (all columns).
    estimator_ : estimator or None
        The fitted estimator (None on a scorecard rebuilt by :meth:`from_dict`).
    selected_ : ndarray of int
        Positions of the scored columns among the binner's, in input order.
    selection_ : pandas.DataFrame
        Per column: ``feature``, ``iv``, ``selected`` and ``reason`` (why a column was left
        out).
    coef_ : ndarray of float, shape (n_selected,)
        Regression coefficient per selected column (on its WoE).
    intercept_ : float
    factor_, offset_ : float
        The scaling above.
    bin_points_ : list of ndarray
        Per selected column, the points of every bin (rounded with ``rounding``).
    base_points_ : float
        Points given to every row apart from its bins: 0, unless no column was selected,
        when it is the whole score (that of the training event rate).
    classes_ : ndarray
        The two class labels.
    ks_, gini_ : float
        Kolmogorov-Smirnov statistic and Gini coefficient of the points on the training rows.
    score_bands_ : ndarray
        Inner edges of the training score's equal-frequency bands (at most 10), for
        :meth:`score_stability`; band ``k`` is ``(edges[k - 1], edges[k]]``.
    score_band_shares_ : ndarray
        The training weight's share of every band.
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        When X had string column names.

    Examples
    --------
    >>> import numpy as np
    >>> from binforge_learn import Scorecard, SupervisedBinner
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(500, 2))
    >>> y = (X[:, 0] + rng.normal(scale=0.5, size=500) > 0).astype(int)
    >>> card = Scorecard(binner=SupervisedBinner(max_bins=4, encode="woe"), rounding=True)
    >>> card = card.fit(X, y)
    >>> card.selection_[["feature", "selected", "reason"]]
      feature  selected                reason
    0      x0      True
    1      x1     False  IV below min_iv=0.02
    >>> card.points(X[:3])  # higher scores: better odds against the event
    array([446., 446., 584.])
    """

    def __init__(self, binner: SupervisedBinner | None = None, estimator: Any = None, *,
                 pdo: float = 20, base_score: float = 600, base_odds: float = 50,
                 rounding: bool = False, min_iv: float | None = 0.02,
                 max_correlation: float | None = 0.7, pos_label: Any = None) -> None:
        self.binner = binner
        self.estimator = estimator
        self.pdo = pdo
        self.base_score = base_score
        self.base_odds = base_odds
        self.rounding = rounding
        self.min_iv = min_iv
        self.max_correlation = max_correlation
        self.pos_label = pos_label

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_class = False
        tags.input_tags.allow_nan = True
        tags.input_tags.categorical = True
        tags.input_tags.string = True
        return tags

    # -- fitting -------------------------------------------------------------------------------

    def _check_params(self) -> None:
        _check_real("pdo", self.pdo, positive=True)
        _check_real("base_score", self.base_score)
        _check_real("base_odds", self.base_odds, positive=True)
        _check_real("min_iv", self.min_iv, low=0.0, none=True)
        _check_real("max_correlation", self.max_correlation, low=0.0, high=1.0, none=True)
        if not isinstance(self.rounding, (bool, np.bool_)):
            raise ValueError(f"rounding={self.rounding!r} is not allowed; give True or False")
        if self.binner is not None and not isinstance(self.binner, SupervisedBinner):
            raise TypeError(f"binner={self.binner!r} is not allowed; give a SupervisedBinner "
                            "or None")

    def fit(self, X: MatrixLike, y: VectorLike,
            sample_weight: VectorLike | None = None) -> "Scorecard":
        """Fit the binner, select columns, fit the estimator on their WoE and scale to points.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
            Two classes; the event is ``pos_label`` (or the binner's), which text labels
            need.
        sample_weight : array-like of shape (n_samples,), default=None

        Returns
        -------
        self
        """
        from sklearn.utils.multiclass import type_of_target
        from sklearn.utils.validation import assert_all_finite, column_or_1d
        self._check_params()
        y = column_or_1d(y, warn=True, dtype=None)
        if y.dtype.kind in "fc":
            assert_all_finite(y, input_name="y")
        kind = type_of_target(y, input_name="y", raise_unknown=True)
        if kind != "binary":
            raise ValueError(f"Only binary classification is supported: y is {kind} "
                             "(type_of_target); a scorecard needs two classes")
        binner = SupervisedBinner(encode="woe", cv=5, random_state=0, monotonic_trend="auto") \
            if self.binner is None else \
            clone(self.binner).set_params(encode="woe")
        binner.set_params(pos_label=self._event_label(y, binner.pos_label))
        woe = binner.fit_transform(X, y, sample_weight)
        record = binner.fitted_binning_
        if record.target.kind != "binary":
            raise ValueError(f"Only binary classification is supported: y was read as "
                             f"{record.target.kind}; a scorecard needs two classes")
        self.binner_ = binner
        self.n_features_in_ = binner.n_features_in_
        if hasattr(binner, "feature_names_in_"):
            self.feature_names_in_ = binner.feature_names_in_
        assert record.target.classes is not None
        self.classes_ = np.asarray(record.target.classes[0])
        event_label = record.target.event_class
        n = woe.shape[0]
        w = np.ones(n) if sample_weight is None else np.asarray(sample_weight, dtype=np.float64)
        self.selected_, self.selection_ = self._select(woe, w)

        event = y == event_label
        if self.selected_.size:
            estimator = clone(self.estimator) if self.estimator is not None else \
                _default_estimator()
            fit_kw = {} if sample_weight is None else {"sample_weight": w}
            estimator.fit(woe[:, self.selected_], event.astype(np.int64), **fit_kw)
            coef = np.asarray(getattr(estimator, "coef_", None), dtype=np.float64)
            intercept = np.asarray(getattr(estimator, "intercept_", np.nan), dtype=np.float64)
            if coef.size != self.selected_.size or intercept.size != 1:
                raise TypeError(f"estimator {estimator!r} gives no coef_ of one coefficient "
                                "per column and one intercept_; give a linear classifier such "
                                "as LogisticRegression")
            self.estimator_ = estimator
            self.coef_ = coef.ravel()
            self.intercept_ = float(intercept.ravel()[0])
        else:
            # Nothing to regress on: the log-odds of the weighted event rate, with the WoE
            # smoothing's half row each way so that it stays finite.
            self.estimator_ = None
            self.coef_ = np.zeros(0)
            self.intercept_ = math.log((w[event].sum() + 0.5) / (w[~event].sum() + 0.5))
        self._scale()

        points = self.points(X)
        keep = w > 0
        self.ks_ = ks_statistic(points[keep], event[keep], w[keep])
        self.gini_ = gini_coefficient(points[keep], event[keep], w[keep])
        edges = np.unique(np.quantile(points[keep], np.linspace(0, 1, _SCORE_BANDS + 1)[1:-1]))
        self.score_bands_ = edges
        band_weight = self._band_weights(points[keep], w[keep])
        self.score_band_shares_ = band_weight / band_weight.sum()
        return self

    def _event_label(self, y: Any, binner_label: Any) -> Any:
        """The ``pos_label`` the binner fits with: the scorecard's or the binner's own; None
        (the larger label) only for numbers and bools. Points reward the non-event, so an
        event guessed from the sort order of text would turn the card upside down."""
        from ._params import short
        from ._target import text_labels
        if self.pos_label is not None and binner_label is not None \
                and not bool(self.pos_label == binner_label):
            raise ValueError(f"pos_label={short(self.pos_label)} differs from the binner's "
                             f"pos_label={short(binner_label)}; set one of them")
        label = self.pos_label if self.pos_label is not None else binner_label
        if label is None:
            try:
                classes = np.unique(y)
            except TypeError:  # unorderable mixed labels: the binner names them
                return None
            if classes.size == 2 and text_labels(classes):
                raise ValueError(f"y holds the classes {classes.tolist()!r}; the event class "
                                 "(the bad outcome, which scores fewer points) is never taken "
                                 "from the sort order of text labels: set pos_label, for "
                                 f"example Scorecard(pos_label={short(classes.tolist()[0])})")
        return label

    def _select(self, woe: np.ndarray, w: np.ndarray) -> tuple[np.ndarray, Any]:
        """The columns kept for the regression, and why each other one is left out."""
        import pandas as pd
        record = self.binner_.fitted_binning_
        names = record.names
        iv = record.strengths
        reason: list[str] = [""] * len(names)
        candidates = []
        for j in np.argsort(-iv, kind="stable"):
            if self.min_iv is not None and iv[j] < self.min_iv:
                reason[j] = f"IV below min_iv={self.min_iv}"
            else:
                candidates.append(int(j))
        chosen: list[int] = []
        if self.max_correlation is not None and candidates:
            corr = _weighted_correlation(woe[:, candidates], w)
            pos = {j: k for k, j in enumerate(candidates)}
            for j in candidates:
                clash = [i for i in chosen if abs(corr[pos[j], pos[i]]) > self.max_correlation]
                if clash:
                    i = clash[0]
                    reason[j] = (f"WoE correlation {corr[pos[j], pos[i]]:.3f} with {names[i]!r} "
                                 f"beyond max_correlation={self.max_correlation}")
                else:
                    chosen.append(j)
        else:
            chosen = candidates
        if not chosen:
            best = int(np.argmax(iv)) if len(iv) else None
            shown = "" if best is None else f"; the largest is {iv[best]:.4g}, of {names[best]!r}"
            warnings.warn(f"no column reaches min_iv={self.min_iv}{shown}: the scorecard gives "
                          "every row the same points (those of the event rate)",
                          NoColumnWarning, stacklevel=3)
        selected = np.asarray(sorted(chosen), dtype=np.int64)
        table = pd.DataFrame({"feature": names, "iv": iv,
                              "selected": np.isin(np.arange(len(names)), selected),
                              "reason": reason})
        return selected, table

    def _scale(self) -> None:
        """Per selected column, the points of every bin (see the class docstring)."""
        record = self.binner_.fitted_binning_
        self.factor_ = float(self.pdo) / math.log(2.0)
        self.offset_ = float(self.base_score) - self.factor_ * math.log(float(self.base_odds))
        base = self.offset_ - self.factor_ * self.intercept_
        m = self.selected_.size
        # Without columns the whole intercept stays apart, as the score of every row.
        self.base_points_ = 0.0 if m else (float(np.round(base)) if self.rounding else base)
        share = base / m if m else 0.0
        points = []
        for j, b in zip(self.selected_, self.coef_):
            woe = record.encoding(int(j), "woe")
            assert woe is not None
            p = share - self.factor_ * float(b) * woe[:, 0]
            points.append(np.round(p) if self.rounding else p)
        self.bin_points_ = points

    # -- scoring -------------------------------------------------------------------------------

    def _codes(self, X: Any) -> list[np.ndarray]:
        return bin_codes(self.binner_, X, [int(j) for j in self.selected_])

    def points(self, X: MatrixLike) -> np.ndarray:
        """Each row's score: the sum of its bins' points, added in column order (so a SQL
        ``a + b + c`` gives the same doubles).

        Parameters
        ----------
        X : array-like or DataFrame with the fitted columns

        Returns
        -------
        ndarray of float64, shape (n_samples,)

        Examples
        --------
        >>> import numpy as np
        >>> from binforge_learn import Scorecard
        >>> rng = np.random.default_rng(0)
        >>> X = rng.normal(size=(500, 2))
        >>> y = (X[:, 0] + rng.normal(scale=0.5, size=500) > 0).astype(int)
        >>> card = Scorecard(rounding=True).fit(X, y)
        >>> points = card.points(X)
        >>> bool(points[X[:, 0] < -1].mean() > points[X[:, 0] > 1].mean())  # fewer events
        True
        """
        check_is_fitted(self)
        codes = self._codes(X)
        if not codes:
            return np.full(self._n_rows(X), self.base_points_)
        total: np.ndarray = self.bin_points_[0][codes[0]].copy()
        for p, c in zip(self.bin_points_[1:], codes[1:]):
            total += p[c]
        return total

    def _n_rows(self, X: Any) -> int:
        # Routing column 0 checks X as scoring any column would; only its length is needed.
        return bin_codes(self.binner_, X, [0])[0].size

    def decision_function(self, X: MatrixLike) -> np.ndarray:
        """The regression's log-odds of ``classes_[1]`` (the event's, or its negative when the
        event is ``classes_[0]``), from the selected columns' WoE.

        Returns
        -------
        ndarray of float64, shape (n_samples,)
        """
        check_is_fitted(self)
        record = self.binner_.fitted_binning_
        codes = self._codes(X)
        logit = np.full(codes[0].size if codes else self._n_rows(X), self.intercept_)
        for j, b, c in zip(self.selected_, self.coef_, codes):
            woe = record.encoding(int(j), "woe")
            assert woe is not None
            logit += float(b) * woe[c, 0]
        return logit if record.target.event == 1 else -logit

    def predict_proba(self, X: MatrixLike) -> np.ndarray:
        """Class probabilities, columns in ``classes_`` order.

        Returns
        -------
        ndarray of float64, shape (n_samples, 2)
        """
        d = self.decision_function(X)
        p1 = 1.0 / (1.0 + np.exp(-d))
        return np.column_stack([1.0 - p1, p1])

    def predict(self, X: MatrixLike) -> np.ndarray:
        """The more probable class of every row."""
        d = self.decision_function(X)
        return self.classes_[(d > 0).astype(np.int64)]

    # -- tables --------------------------------------------------------------------------------

    def points_table(self) -> Any:
        """One row per selected column and bin, in column order: ``feature``, ``bin`` (the
        bin's label), ``count`` and ``event_rate`` (training), ``woe``, ``coefficient`` and
        ``points``. The intercept's points are shared out equally among the columns, so a
        row's score is the sum of its bins' points. A card that selected no column has one
        row, ``(intercept)``, over all training rows: its coefficient is the intercept and its
        points are every row's score.

        Returns
        -------
        pandas.DataFrame
        """
        import pandas as pd
        check_is_fitted(self)
        record = self.binner_.fitted_binning_
        if not self.selected_.size:
            totals = record.binning_table(0).iloc[-1]
            return pd.DataFrame({
                "feature": ["(intercept)"], "bin": ["(all rows)"],
                "count": np.asarray([totals["count"]], dtype=np.int64),
                "event_rate": [float(totals["event_rate"])], "woe": [0.0],
                "coefficient": [self.intercept_], "points": [self.base_points_]})
        frames = []
        for j, b, p in zip(self.selected_, self.coef_, self.bin_points_):
            t = record.binning_table(int(j)).iloc[:-1]  # the totals row is no bin
            frames.append(pd.DataFrame({
                "feature": record.names[int(j)], "bin": t["bin"].to_numpy(),
                "count": t["count"].to_numpy(), "event_rate": t["event_rate"].to_numpy(),
                "woe": t["woe"].to_numpy(), "coefficient": float(b), "points": p}))
        return pd.concat(frames, ignore_index=True)

    def reasons(self, X: MatrixLike, n: int = 3) -> Any:
        """Reason codes: per row, the columns whose points fall furthest below the best points
        of their column, largest shortfall first, as an adverse-action notice lists them.

        A column's best points are those of its best bin among the bins that held training
        rows. Columns at their best are no reason; ties go to the earlier column.

        Parameters
        ----------
        X : array-like or DataFrame with the fitted columns
        n : int, default=3
            Reasons per row.

        Returns
        -------
        pandas.DataFrame
            ``reason_1`` ... ``reason_n`` (column names, None when fewer columns fall short)
            and ``shortfall_1`` ... ``shortfall_n`` (the points lost, NaN there).

        Examples
        --------
        >>> import numpy as np
        >>> from binforge_learn import Scorecard, SupervisedBinner
        >>> rng = np.random.default_rng(0)
        >>> X = rng.normal(size=(500, 2))
        >>> y = (X[:, 0] + rng.normal(scale=0.5, size=500) > 0).astype(int)
        >>> card = Scorecard(binner=SupervisedBinner(max_bins=4, encode="woe"), rounding=True)
        >>> card.fit(X, y).reasons(X[:2], n=1)
          reason_1  shortfall_1
        0       x0        138.0
        1       x0        138.0
        """
        import pandas as pd
        check_is_fitted(self)
        if not isinstance(n, numbers.Integral) or isinstance(n, bool) or n < 1:
            raise ValueError(f"n={n!r} is not allowed; give a whole number >= 1")
        record = self.binner_.fitted_binning_
        codes = self._codes(X)
        rows = codes[0].size if codes else 0
        lost = np.empty((rows, len(codes)))
        for k, (j, p, c) in enumerate(zip(self.selected_, self.bin_points_, codes)):
            seen = record.columns[int(j)].stats.count > 0
            lost[:, k] = np.max(p[seen]) - p[c]
        # Largest shortfall first; a stable sort keeps column order among equal ones.
        order = np.argsort(-lost, axis=1, kind="stable")[:, :n]
        top = np.take_along_axis(lost, order, axis=1)
        names = np.asarray([record.names[int(j)] for j in self.selected_] + [None],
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

    def _band_weights(self, points: np.ndarray, w: np.ndarray) -> np.ndarray:
        band = np.searchsorted(self.score_bands_, points, side="left")
        return np.bincount(band, weights=w, minlength=self.score_bands_.size + 1)

    def score_stability(self, X: MatrixLike, sample_weight: VectorLike | None = None) -> float:
        """The population stability index of the score between the training rows and X, over
        the training score's equal-frequency bands (the rule of
        :meth:`SupervisedBinner.stability`: below 0.1 stable, above 0.25 a significant
        shift)."""
        from ._stats import population_stability
        check_is_fitted(self)
        points = self.points(X)
        w = np.ones(points.size) if sample_weight is None else \
            np.asarray(sample_weight, dtype=np.float64)
        return population_stability(self.score_band_shares_, self._band_weights(points, w))

    def metrics(self, X: MatrixLike, y: VectorLike,
                sample_weight: VectorLike | None = None) -> dict[str, float]:
        """KS and Gini of the points on a labelled sample: ``{"ks": ..., "gini": ...}``."""
        check_is_fitted(self)
        points = self.points(X)
        event = np.asarray(y).ravel() == self.binner_.fitted_binning_.target.event_class
        w = np.ones(points.size) if sample_weight is None else \
            np.asarray(sample_weight, dtype=np.float64)
        return {"ks": ks_statistic(points, event, w), "gini": gini_coefficient(points, event, w)}

    # -- SQL, reports, persistence ---------------------------------------------------------

    def to_sql(self, column_names: dict[str, str | Sequence[str]] | None = None) -> str:
        """One SQL expression for the total points: the sum, in column order, of one CASE
        expression per selected column giving its bin's points.

        Bins are matched as in ``SupervisedBinner.to_sql`` (float32 rounding of numeric values
        included; NULL to the missing bin, unseen categories to the unseen bin), and every
        points literal parses back to exactly the double ``points`` adds, so the expression
        equals ``points(X)`` on every row.

        Parameters
        ----------
        column_names : dict, default=None
            SQL identifier (str, or a sequence for a qualified name) per fitted column name;
            columns not listed use their own names.

        Examples
        --------
        >>> import sqlite3
        >>> import numpy as np
        >>> import pandas as pd
        >>> from binforge_learn import Scorecard
        >>> rng = np.random.default_rng(0)
        >>> X = pd.DataFrame(rng.normal(size=(500, 2)), columns=["a", "b"])
        >>> y = (X["a"] + rng.normal(scale=0.5, size=500) > 0).astype(int)
        >>> card = Scorecard().fit(X, y)
        >>> db = sqlite3.connect(":memory:")
        >>> _ = X.to_sql("applicants", db, index=False)
        >>> rows = db.execute(f"SELECT {card.to_sql()} FROM applicants").fetchall()
        >>> bool(np.array_equal([r[0] for r in rows], card.points(X)))
        True
        """
        from ._sql import _exact_real as exact_real, binning_case, quote_identifier
        check_is_fitted(self)
        record = self.binner_.fitted_binning_
        given = dict(column_names or {})
        unknown = [k for k in given if k not in record.names]
        if unknown:
            raise ValueError(f"column_names names {unknown[0]!r}, which is not a fitted column; "
                             f"the columns are {record.names[:10]}")
        terms = []
        for j, p in zip(self.selected_, self.bin_points_):
            name = record.names[int(j)]
            col = quote_identifier(given.get(name, name))
            case = binning_case(record.columns[int(j)].binning, col,
                                [exact_real(float(v)) for v in p])
            terms.append("(" + case + ")")
        return "\n+ ".join(terms) if terms else exact_real(self.base_points_)

    def _report_section(self, X_test: Any, y_test: Any) -> dict[str, Any]:
        import pandas as pd
        rows = [{"sample": "training", "ks": self.ks_, "gini": self.gini_}]
        psi = None
        if X_test is not None:
            if y_test is not None:
                rows.append({"sample": "second", **self.metrics(X_test, y_test)})
            psi = self.score_stability(X_test)
        return {"points": self.points_table(), "metrics": pd.DataFrame(rows),
                "selection": self.selection_, "score_psi": psi,
                "scaling": {"pdo": self.pdo, "base_score": self.base_score,
                            "base_odds": self.base_odds, "rounding": bool(self.rounding)}}

    def to_html(self, X_test: MatrixLike | None = None, y_test: VectorLike | None = None, *,
                X_train: MatrixLike | None = None, y_train: VectorLike | None = None,
                **kwargs: Any) -> str:
        """The binner's report (:meth:`SupervisedBinner.to_html`) with a scorecard section:
        the column selection, the points table, KS and Gini on the training rows and, with
        ``X_test`` and ``y_test``, on that sample, and with ``X_test`` the score's stability
        index. The score views show the points: their distribution, gains by the training
        points' deciles, ROC and KS curves, on ``X_train`` and ``y_train`` (the training
        rows, which the fit does not keep) and on ``X_test`` and ``y_test``."""
        from ._gains import scorecard_score_views
        check_is_fitted(self)
        kwargs.setdefault("title", "Scorecard report")
        scores = scorecard_score_views(self, (X_train, y_train), (X_test, y_test))
        return self.binner_.to_html(X_test, y_test, scorecard=self._report_section(X_test, y_test),
                                    scores=scores, **kwargs)

    def write_report(self, path: Any, X_test: MatrixLike | None = None,
                     y_test: VectorLike | None = None, *, X_train: MatrixLike | None = None,
                     y_train: VectorLike | None = None, **kwargs: Any) -> Any:
        """Write :meth:`to_html` to ``path`` (atomically) and return its ``pathlib.Path``."""
        from ._gains import scorecard_score_views
        check_is_fitted(self)
        kwargs.setdefault("title", "Scorecard report")
        scores = scorecard_score_views(self, (X_train, y_train), (X_test, y_test))
        return self.binner_.write_report(path, X_test, y_test,
                                         scorecard=self._report_section(X_test, y_test),
                                         scores=scores, **kwargs)

    def to_dict(self) -> dict[str, Any]:
        """The fitted scorecard as JSON-safe data; :meth:`from_dict` rebuilds it (without the
        estimator object, which scoring does not need)."""
        check_is_fitted(self)
        params = {k: v.item() if isinstance(v, np.generic) else v
                  for k, v in self.get_params(deep=False).items()
                  if k not in ("binner", "estimator")}
        return {"format": _FORMAT, "params": params, "binner": self.binner_.to_dict(),
                "selected": self.selected_.tolist(), "coef": self.coef_.tolist(),
                "intercept": self.intercept_, "base_points": self.base_points_,
                "bin_points": [p.tolist() for p in self.bin_points_],
                "ks": self.ks_, "gini": self.gini_, "score_bands": self.score_bands_.tolist(),
                "score_band_shares": self.score_band_shares_.tolist(),
                "selection": {"reason": self.selection_["reason"].tolist()}}

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> "Scorecard":
        """Rebuild a fitted scorecard from :meth:`to_dict` output.

        Raises ValueError or TypeError naming the field when the parts disagree (points for
        other columns or bins than the binner's, a column selected twice or out of range) or
        a number is missing, of another type or not finite.
        """
        import pandas as pd
        fmt = d.get("format") if isinstance(d, dict) else None
        if fmt != _FORMAT:
            raise ValueError(f"from_dict needs the output of Scorecard.to_dict (format "
                             f"{_FORMAT!r}); got format {_v._shown(fmt)}")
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
        sc.binner_ = binner
        sc.estimator_ = None
        sc.n_features_in_ = binner.n_features_in_
        if hasattr(binner, "feature_names_in_"):
            sc.feature_names_in_ = binner.feature_names_in_
        assert record.target.classes is not None
        sc.classes_ = np.asarray(record.target.classes[0])
        n_columns = len(record)
        sc.selected_ = _v.integers(_v.entry(d, "selected", "scorecard"), "scorecard.selected",
                                   0, n_columns - 1)
        if np.any(np.diff(sc.selected_) <= 0):
            raise ValueError("scorecard.selected must list distinct columns in ascending order")
        m = sc.selected_.size
        sc.coef_ = _v.reals(_v.sequence(_v.entry(d, "coef", "scorecard"), "scorecard.coef", m),
                            "scorecard.coef")
        sc.intercept_ = _v.real(_v.entry(d, "intercept", "scorecard"), "scorecard.intercept")
        sc.factor_ = float(sc.pdo) / math.log(2.0)
        sc.offset_ = float(sc.base_score) - sc.factor_ * math.log(float(sc.base_odds))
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


def _default_estimator() -> Any:
    from sklearn.linear_model import LogisticRegression
    return LogisticRegression()


def _weighted_correlation(a: np.ndarray, w: np.ndarray) -> np.ndarray:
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
