"""binforge_learn: supervised binning of whole tables, on top of the native Binforge module.

:class:`SupervisedBinner` is a scikit-learn transformer that bins every column of a NumPy array,
pandas or polars DataFrame against a target: numeric columns into value intervals, categorical
columns into groups of categories. It reports binning tables (counts, event rates, WoE, IV),
ranks columns by strength, persists through pickle and JSON, and bins columns in parallel.
A fit's result is one immutable :class:`FittedBinning` record (``fitted_binning_``), from which
tables, plots, the HTML report and SQL are drawn.

Install with ``pip install "Binforge[learn]"`` for scikit-learn and pandas.
"""

from ._about import __version__
from ._aggregate import ColumnStatistics, DistinctValuesWarning
from ._binning import MISSING, CategoricalBinning, NumericBinning, binning_from_dict
from ._columns import Float32Warning
from ._estimator import SupervisedBinner
from ._scorecard import Scorecard
from ._record import BinningSettings, ColumnBinning, FittedBinning, TargetInfo
from ._stats import WOE_SMOOTHING, BinStats, OneClassWarning
from ._stray import MixedColumnWarning
from ._target import EventClassWarning, TargetTypeWarning


__all__ = ["SupervisedBinner", "Scorecard", "FittedBinning", "ColumnBinning", "TargetInfo", "BinningSettings",
           "NumericBinning", "CategoricalBinning", "BinStats", "ColumnStatistics", "DistinctValuesWarning", "MISSING", "WOE_SMOOTHING",
           "binning_from_dict", "Float32Warning", "TargetTypeWarning", "EventClassWarning",
           "MixedColumnWarning", "OneClassWarning", "__version__"]
