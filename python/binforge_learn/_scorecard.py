"""Scorecard: a binary classifier that turns binned columns into points, through WoE and a
logistic regression."""
from __future__ import annotations

import math
import numbers
from typing import Any, Sequence

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, clone
from sklearn.utils.validation import check_is_fitted

from ._card_document import FORMAT as _FORMAT
from ._card_document import load_card
from ._card_metrics import gini_coefficient, ks_statistic
from ._card_points import bin_points, reason_codes, scaling
from ._card_report import card_sql, report_section
from ._card_selection import NoColumnWarning, select_columns
from ._estimator import SupervisedBinner, bin_codes
from ._typing import MatrixLike, VectorLike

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
        self._adopt(binner)
        event_label = record.target.event_class
        n = woe.shape[0]
        w = np.ones(n) if sample_weight is None else np.asarray(sample_weight, dtype=np.float64)
        self.selected_, self.selection_ = select_columns(record, woe, w, self.min_iv,
                                                         self.max_correlation)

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

    def _adopt(self, binner: SupervisedBinner) -> None:
        """Take the fitted binner, and the columns and classes it was fitted on."""
        record = binner.fitted_binning_
        self.binner_ = binner
        self.n_features_in_ = binner.n_features_in_
        if hasattr(binner, "feature_names_in_"):
            self.feature_names_in_ = binner.feature_names_in_
        assert record.target.classes is not None
        self.classes_ = np.asarray(record.target.classes[0])

    def _scale(self) -> None:
        """Per selected column, the points of every bin (see the class docstring)."""
        self.factor_, self.offset_ = scaling(self.pdo, self.base_score, self.base_odds)
        self.base_points_, self.bin_points_ = bin_points(
            self.binner_.fitted_binning_, self.selected_, self.coef_,
            self.offset_ - self.factor_ * self.intercept_, self.factor_, bool(self.rounding))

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
        return reason_codes(self.binner_.fitted_binning_, self.selected_, self.bin_points_,
                            self._codes(X), n)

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
        check_is_fitted(self)
        return card_sql(self.binner_.fitted_binning_, self.selected_, self.bin_points_,
                        self.base_points_, column_names)

    def _report_inputs(self, train: tuple[Any, Any], test: tuple[Any, Any],
                       kwargs: dict[str, Any]) -> dict[str, Any]:
        """The scorecard's section and score views, for the binner's report; its title
        unless ``kwargs`` gives one (the report and the written report take the same)."""
        from ._gains import scorecard_score_views
        check_is_fitted(self)
        kwargs.setdefault("title", "Scorecard report")
        scores = scorecard_score_views(self, train, test)
        return {"scorecard": report_section(self, *test), "scores": scores}

    def to_html(self, X_test: MatrixLike | None = None, y_test: VectorLike | None = None, *,
                X_train: MatrixLike | None = None, y_train: VectorLike | None = None,
                **kwargs: Any) -> str:
        """The binner's report (:meth:`SupervisedBinner.to_html`) with a scorecard section:
        the column selection, the points table, KS and Gini on the training rows and, with
        ``X_test`` and ``y_test``, on that sample, and with ``X_test`` the score's stability
        index. The score views show the points: their distribution, gains by the training
        points' deciles, ROC and KS curves, on ``X_train`` and ``y_train`` (the training
        rows, which the fit does not keep) and on ``X_test`` and ``y_test``."""
        inputs = self._report_inputs((X_train, y_train), (X_test, y_test), kwargs)
        return self.binner_.to_html(X_test, y_test, **inputs, **kwargs)

    def write_report(self, path: Any, X_test: MatrixLike | None = None,
                     y_test: VectorLike | None = None, *, X_train: MatrixLike | None = None,
                     y_train: VectorLike | None = None, **kwargs: Any) -> Any:
        """Write :meth:`to_html` to ``path`` (atomically) and return its ``pathlib.Path``."""
        inputs = self._report_inputs((X_train, y_train), (X_test, y_test), kwargs)
        return self.binner_.write_report(path, X_test, y_test, **inputs, **kwargs)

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
        return load_card(cls, d)

def _default_estimator() -> Any:
    from sklearn.linear_model import LogisticRegression
    return LogisticRegression()


__all__ = ["NoColumnWarning", "Scorecard", "gini_coefficient", "ks_statistic"]
