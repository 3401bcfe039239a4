"""What SupervisedBinner holds besides its public methods: the parameters (the constructor that
scikit-learn reads them from, and the estimator's tags) and the checks and hooks that the
fitting, encoding and monitoring modules call on a binner."""
from __future__ import annotations

from typing import Any, cast

import numpy as np
from sklearn.utils.validation import check_is_fitted

from . import _columns as cols
from . import _dask
from . import _encode
from . import _monitor
from . import _params
from . import _parallel
from . import _persist
from . import _spark
from ._aggregate import ColumnStatistics
from ._record import FittedBinning
from ._stream import StreamPlan
from ._target import EncodedTarget


class BinnerBase:
    """The parameters and internal hooks of :class:`SupervisedBinner` (documented there)."""

    fitted_binning_: FittedBinning
    n_features_in_: int
    feature_names_in_: np.ndarray

    def __init__(self, *, criterion: str = "auto", max_bins: int | None = 10,
                 min_bin_size: int | float = 0.05, min_gain: float = 1e-7,
                 max_depth: int | None = None, encode: str = "ordinal",
                 target_type: str = "auto", categorical_features: Any = None,
                 handle_unknown: str = "bin", monotonic_trend: str | None = None,
                 special_values: Any = None, special_bins: str = "separate",
                 user_splits: dict[Any, Any] | None = None,
                 categorical_method: str = "auto", min_category_size: int | float = 5,
                 max_pvalue: float | None = None, min_bin_events: int | None = None,
                 max_column_pvalue: float | None = 0.01, method: str = "optimal",
                 min_event_rate_diff: float = 0.0, pos_label: Any = None, cv: Any = None,
                 max_distinct: int | None = 100_000,
                 random_state: Any = None, n_jobs: int | None = None, verbose: int = 0) -> None:
        self.criterion = criterion
        self.max_bins = max_bins
        self.min_bin_size = min_bin_size
        self.min_gain = min_gain
        self.max_depth = max_depth
        self.encode = encode
        self.target_type = target_type
        self.categorical_features = categorical_features
        self.handle_unknown = handle_unknown
        self.monotonic_trend = monotonic_trend
        self.special_values = special_values
        self.special_bins = special_bins
        self.user_splits = user_splits
        self.categorical_method = categorical_method
        self.min_category_size = min_category_size
        self.max_pvalue = max_pvalue
        self.min_bin_events = min_bin_events
        self.max_column_pvalue = max_column_pvalue
        self.method = method
        self.min_event_rate_diff = min_event_rate_diff
        self.pos_label = pos_label
        self.cv = cv
        self.max_distinct = max_distinct
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.verbose = verbose

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()  # type: ignore[misc]
        tags.input_tags.allow_nan = True
        tags.input_tags.categorical = True
        tags.target_tags.required = True
        return tags

    # -- checks and inputs, shared with the modules that fit -----------------------------------

    def _check_params(self, target: EncodedTarget) -> str:
        return _params.check_params(self, target)

    def _with_event(self, target: EncodedTarget) -> EncodedTarget:
        return _params.with_event(self, target)

    def _numbers_are_values(self) -> bool:
        return _dask.numbers_are_values(self)

    def _stand_in_target(self, labels: list[np.ndarray], was_1d: bool) -> EncodedTarget:
        return _dask.stand_in_target(self, labels, was_1d)

    def _keeps_pairs(self, crit: str, target: EncodedTarget) -> bool:
        return _dask.keeps_pairs(self, crit, target)

    def _fit_statistics(self, plan: StreamPlan, stats: list[ColumnStatistics], crit: str) -> None:
        _dask.fit_statistics(self, plan, stats, crit)

    def _validate_X(self, X: Any, reset: bool) -> Any:
        return _parallel.validated(self, X, reset)

    def _names(self) -> list[str]:
        names = getattr(self, "feature_names_in_", None)
        return [str(n) for n in names] if names is not None else \
            [f"x{j}" for j in range(self.n_features_in_)]

    # -- what the public methods do, wherever the data lives -----------------------------------

    def _fit_where_it_lives(self, X: Any, y: Any, sample_weight: Any) -> None:
        if _spark.is_spark_frame(X):
            _spark.spark_fit(self, X, y, sample_weight)
        elif cols.is_dask_collection(X):
            from ._stream import named_columns
            _dask.fit_dask(self, *named_columns(X, y, sample_weight))
        else:
            _parallel.fit_rows(self, X, y, sample_weight)

    def _encoded(self, X: Any) -> np.ndarray:
        check_is_fitted(self)
        record = self.fitted_binning_
        # encode is read here, not at fit, so set_params(encode=...) needs no refit.
        _params.check_encode(self.encode, record.target.kind, record.target.n_outputs)
        if cols.is_dask_collection(X):
            # Typed for the in-memory case, which is what static checkers can tell apart.
            return cast(np.ndarray, _encode.lazy_transform(self, X))
        if _spark.is_spark_frame(X):
            return cast(np.ndarray, _spark.spark_transform(self, X))
        return _encode.transform_rows(self, X)

    def _table(self, column: Any, X: Any, y: Any, sample_weight: Any) -> Any:
        check_is_fitted(self)
        if X is None:
            if y is not None or sample_weight is not None:
                raise ValueError("binning_table takes y and sample_weight only with X, the "
                                 "sample they belong to")
            return self.fitted_binning_.binning_table(column)
        return _monitor.sample_table(self, column, X, y, sample_weight)

    def _report_inputs(self, train: tuple[Any, Any], test: tuple[Any, Any],
                       kwargs: dict[str, Any]) -> dict[str, Any]:
        """The report's parameters and second sample; its score views join ``kwargs`` unless
        given there (the report and the written report take the same)."""
        from ._gains import binner_score_views
        check_is_fitted(self)
        if "scores" not in kwargs:
            kwargs["scores"] = binner_score_views(self, train, test)
        return {"params": self.get_params(), **self._second_sample(*test)}  # type: ignore

    def _second_sample(self, X_test: Any, y_test: Any) -> dict[str, Any]:
        return _monitor.second_sample(self, X_test, y_test)

    def __setstate__(self, state: dict[str, Any]) -> None:
        super().__setstate__(_persist.restored_state(type(self), state))  # type: ignore[misc]
