"""What a fitted binner answers from its record alone: the fitted attributes that scikit-learn
style code inspects, the summary, the plots and the SQL of a column."""
from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt
from sklearn.utils.validation import check_is_fitted

from ._aggregate import ColumnStatistics
from ._binning import CategoricalBinning, NumericBinning
from ._record import FittedBinning
from ._stats import BinStats


class FittedAttributes:
    """The fitted attributes and record readers of ``SupervisedBinner``, all read from
    ``fitted_binning_``."""

    fitted_binning_: FittedBinning

    def summary(self) -> Any:
        """All columns ranked by the strength of their bins, strongest first.

        The strength is the information value (IV) for binary targets, the mean one-vs-rest IV
        over classes for multiclass targets, and the share of the target's weighted variance
        that the bins explain (between-bin over total) for real values.

        Returns
        -------
        pandas.DataFrame
            Columns ``feature``, ``kind`` ("numeric" or "categorical"), ``value_bins``
            (intervals or category groups: what ``max_bins`` counts), ``special_bins``,
            ``n_bins`` (all bins: those and the missing or unseen bin, as ``n_bins_``) and
            the strength under ``iv`` or ``explained_variance``.
        """
        check_is_fitted(self)
        return self.fitted_binning_.summary()

    def plot_binning(self, column: Any, *, metric: str = "auto", ax: Any = None) -> Any:
        """Bars of every bin's count share, with its event rate, WoE or mean on a second axis.

        Parameters
        ----------
        column : str or int
            Fitted column name or position.
        metric : {"auto", "event_rate", "woe", "mean"}, default="auto"
            The line: event rate for binary targets, class shares for multiclass, the mean
            for real values.
        ax : matplotlib Axes, default=None
            Where to draw; by default a new figure.

        Returns
        -------
        matplotlib.figure.Figure
        """
        from ._plots import plot_binning
        check_is_fitted(self)
        return plot_binning(self.fitted_binning_, column, metric=metric, ax=ax)

    def plot_information_values(self, *, top: int | None = None, ax: Any = None) -> Any:
        """Horizontal bars of every column's strength (see :meth:`summary`), strongest on top.

        Parameters
        ----------
        top : int, default=None
            Show only the strongest ``top`` columns.
        ax : matplotlib Axes, default=None

        Returns
        -------
        matplotlib.figure.Figure
        """
        from ._plots import plot_information_values
        check_is_fitted(self)
        return plot_information_values(self.fitted_binning_, top=top, ax=ax)

    def to_sql(self, column: Any, *, value: str = "bin", column_name: Any = None) -> str:
        """A SQL CASE expression that reproduces the binning of one column.

        Parameters
        ----------
        column : str or int
            Fitted column name or position.
        value : {"bin", "woe", "target"}, default="bin"
            What the expression yields: the bin index (as ``encode="ordinal"``), the bin's WoE
            (binary targets) or its target encoding (when that is one column).
        column_name : str or sequence of str, default=None
            SQL identifier of the column (quoted safely); by default the fitted column name.

        Returns
        -------
        str
            The expression. Numeric bins compare values exactly as ``transform`` does
            (float32 rounding included); NULL and NaN go to the missing bin.
        """
        from ._sql import to_sql
        check_is_fitted(self)
        return to_sql(self.fitted_binning_, column, value=value, column_name=column_name)

    @property
    def column_statistics_(self) -> list[ColumnStatistics]:
        """Per column, the statistics that ``partial_fit`` or a Dask ``fit`` gathered."""
        stream = getattr(self, "_stream", None)
        if stream is None:
            raise AttributeError("column_statistics_ is kept by partial_fit and Dask fit only")
        return list(stream[1])

    @property
    def binnings_(self) -> list[NumericBinning | CategoricalBinning]:
        """The fitted bins of every column."""
        return [c.binning for c in self.fitted_binning_.columns]

    @property
    def bin_stats_(self) -> list[BinStats]:
        """Per column the training statistics of every bin."""
        return [c.stats for c in self.fitted_binning_.columns]

    @property
    def bin_edges_(self) -> list[np.ndarray | None]:
        """Per numeric column ``[-inf, *thresholds, inf]``; None for categorical columns."""
        return [b.edges if isinstance(b, NumericBinning) else None for b in self.binnings_]

    @property
    def category_groups_(self) -> list[list[list[Any]] | None]:
        """Per categorical column the categories of every bin; None for numeric columns."""
        return [b.groups if isinstance(b, CategoricalBinning) else None for b in self.binnings_]

    @property
    def splits_(self) -> dict[str, list[Any]]:
        """The fitted bins in the shape ``user_splits`` takes: per column name, the interval
        edges of a numeric column or the groups of categories of a categorical one
        (``MISSING`` for missing values). Numeric edges are given as float32 values that route
        exactly as the fitted thresholds do. Edit them and fit again to fix bins by hand."""
        out: dict[str, list[Any]] = {}
        for column in self.fitted_binning_.columns:
            b = column.binning
            if isinstance(b, NumericBinning):
                # Values are float32, so an edge routes like the largest float32 at or below
                # it; giving that one keeps the bins when user_splits rounds edges to float32.
                t = b.thresholds
                f = t.astype(np.float32)
                f = np.where(f.astype(np.float64) > t, np.nextafter(f, np.float32(-np.inf)), f)
                out[column.name] = f.astype(np.float64).tolist()
            else:
                out[column.name] = [list(g) for g in b.groups[:b.n_groups]]
        return out

    @property
    def n_bins_(self) -> npt.NDArray[np.int64]:
        """Bins per column, the missing or unseen bin included."""
        return self.fitted_binning_.n_bins

    @property
    def categorical_(self) -> npt.NDArray[np.bool_]:
        """Which columns were binned as categories."""
        return self.fitted_binning_.categorical

    @property
    def trends_(self) -> list[str | None]:
        """Per column the trend imposed, or None."""
        return [c.trend for c in self.fitted_binning_.columns]

    @property
    def strengths_(self) -> npt.NDArray[np.float64]:
        """Per column the strength of its bins (see :meth:`summary`)."""
        return self.fitted_binning_.strengths

    @property
    def information_values_(self) -> npt.NDArray[np.float64]:
        """``strengths_`` for classification targets; absent for real values."""
        if not self.fitted_binning_.target.is_classification:
            raise AttributeError("information_values_ exists for classification targets only; "
                                 "see strengths_")
        return self.strengths_

    @property
    def target_type_(self) -> str:
        """"binary", "multiclass" or "continuous"."""
        return self.fitted_binning_.target.kind

    @property
    def classes_(self) -> Any:
        """The class labels, a list of them per output for several outputs; absent for real
        values."""
        classes = self.fitted_binning_.target.classes
        if classes is None:
            raise AttributeError("classes_ exists for classification targets only")
        return classes[0] if len(classes) == 1 else list(classes)

    @property
    def n_outputs_(self) -> int:
        """Number of target outputs."""
        return self.fitted_binning_.target.n_outputs

    @property
    def criterion_(self) -> str:
        """The impurity used ("auto" resolved)."""
        return self.fitted_binning_.settings.criterion

    @property
    def min_bin_size_(self) -> int:
        """``min_bin_size`` as a row count."""
        return self.fitted_binning_.settings.min_bin_size
