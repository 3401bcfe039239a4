"""SupervisedBinner: a scikit-learn transformer that bins every column of a table against a target.

The class holds the public methods and their documentation, and orchestrates: the parameters
and the hooks that other modules call in _binner_base, checks in _params, the fit over rows in
_parallel, fits from statistics in _dask, encoding in _encode, other samples in _monitor,
persistence in _persist; what the record alone answers (attributes, plots, SQL) in _attributes."""
from __future__ import annotations

from typing import Any

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_is_fitted

from . import _columns as cols
from . import _dask
from . import _encode
from . import _monitor
from . import _persist
from . import _spark
from . import _tables  # noqa: F401  (registers the record's table reader)
from ._attributes import FittedAttributes
from ._binner_base import BinnerBase
from ._encode import _transform_block, _transform_partition, bin_codes  # noqa: F401  (old paths)
from ._parallel import _fit_chunk  # noqa: F401  (the job workers unpickle, by its old path too)
from ._typing import MatrixLike, VectorLike


class SupervisedBinner(BinnerBase, FittedAttributes, TransformerMixin, BaseEstimator):
    """Bin every column of a table against the target: the best merge of a tree's fine bins.

    Numeric columns get interval bins from the native univariate discretizers, with one more
    bin, always last, for NaN and infinite values. Categorical columns (bool, category, string
    and object text; see ``categorical_features``) get groups of categories: runs of the
    categories ordered by event rate or mean, or a chain of one-against-rest splits (see
    ``categorical_method``); a missing category (None, NaN) is learned like any other, and one
    more bin, always last, receives categories not seen in training.

    Parameters
    ----------
    criterion : {"auto", "gini", "entropy", "log_loss", "squared_error", "absolute_error"}, \
            default="auto"
        Impurity of a bin. "auto" is "gini" for class labels and "squared_error" for real values.
    max_bins : int or None, default=10
        Most value bins (or category groups) per column, not counting the missing or unseen
        bin. With ``method="tree"`` the tree grows best split first until it has this many
        leaves; with "optimal" it is the largest count the merge considers (None: as many as
        there are fine bins). None: no limit.
    min_bin_size : int or float, default=0.05
        Fewest training rows per bin: an int is a count, a float in (0, 1) a fraction of the
        training rows of positive weight, rounded up. It counts rows, not weight.
    min_gain : float, default=1e-7
        Smallest impurity decrease for a split to be made. For intervals and ordered
        categories it is the decrease weighted by the node's share of the total weight; for a
        one-against-rest chain it is the node's own, unscaled decrease, so the same value
        stops a chain later, deep in small nodes, than it stops a tree.
    max_depth : int or None, default=None
        Deepest split of the tree; None: no limit.
    encode : {"ordinal", "onehot", "woe", "target"}, default="ordinal"
        What ``transform`` writes per column: "ordinal" the bin index; "onehot" one indicator
        column per bin (the missing or unseen bin included); "woe" the bin's weight of evidence
        of the second class against the first (binary targets only; see Notes); "target" the
        bin's class shares (one column for a binary output, one per class otherwise) or, for
        real values, the bin's weighted mean per output. It takes effect at ``transform``:
        ``set_params(encode=...)`` on a fitted binner changes the encoding without refitting.
    target_type : {"auto", "binary", "multiclass", "continuous"}, default="auto"
        How to read y. "auto" follows :func:`sklearn.utils.multiclass.type_of_target`: integer,
        string and bool labels are classes, non-integral floats are continuous; with a
        regression ``criterion`` ("squared_error" or "absolute_error") it reads numeric y as
        real values, whole numbers included.
    categorical_features : None, "all", array-like of bool, int or str, default=None
        Columns to bin as categories. None: bool, category, string and object columns whose
        values are not all numbers. Otherwise a boolean mask, or column positions or names.
    handle_unknown : {"bin", "error"}, default="bin"
        A category not seen in training: "bin" sends it to the column's last (unseen) bin,
        which encodes as WoE 0 or the training prior; "error" raises ValueError. Categories
        that occur only in rows of weight 0 are not learned, and so count as unseen.
    monotonic_trend : {None, "ascending", "descending", "auto", "peak", "valley"}, default=None
        Make the event rate (binary targets) or mean (real values) of the interval bins of
        numeric columns rise ("ascending"), fall ("descending"), do whichever fits best
        ("auto"), or turn once ("peak": rises then falls; "valley": falls then rises). With
        ``method="optimal"`` it constrains the merge of fine bins (for "auto", per count the
        better direction). With ``method="tree"`` adjacent bins merge by
        pool-adjacent-violators until the trend holds ("auto" keeps the larger strength,
        "peak" and "valley" turn where the strength is largest). Merged bins are the union of
        their intervals. Categorical columns and the special and missing bins are left as
        they are.
    special_values : None, list or dict, default=None
        Values kept out of the trees and reported in bins of their own, such as -999 meaning
        "not applicable": a list applies to every column, a dict maps column names or
        positions to lists. Numeric columns take finite numbers (compared as float32),
        categorical columns take category labels. Missing values keep their own bin.
    special_bins : {"separate", "pooled"}, default="separate"
        One bin per special value, or one bin for all of a column's special values. A special
        bin gets its WoE with the usual smoothing: without events it is
        ``ln((a / (E + B a)) / ((n + a) / (N + B a)))``, always finite (see Notes): negative
        as a rule, but positive when its non-events are a smaller share of all non-events
        than ``a`` is of all events; a special bin with no training rows encodes as WoE 0.
    user_splits : dict or None, default=None
        Bins fixed by hand, from column name or position: for a numeric column its interval
        edges (bins are ``(lower, upper]``); for a categorical column a list of groups, each a
        list of categories (None stands for missing values), with the categories seen in
        training but listed nowhere in one more group. The statistics are learned from the
        data, the bins are not: no guard or trend changes them. Numeric values are compared
        as float32, so each edge is rounded to float32 (0.1 becomes float32(0.1), and a value
        read as float32(0.1) falls at or below it). ``splits_`` gives a fitted binner's bins in
        this shape, to edit and fit again.
    categorical_method : {"auto", "ordered", "one_vs_rest"}, default="auto"
        How categorical columns are grouped. "ordered" sorts the categories by their weighted
        event rate (binary target) or mean (one real output with squared error), ties broken
        by the categories' own order (type, then value, missing last), and bins each row's
        rank in that order with the univariate tree, so groups are runs of the order,
        numbered along it; for these criteria the order holds the best two-way split. The
        guards (``max_column_pvalue``, ``max_pvalue``, ``min_bin_events``) then apply to the
        runs as to intervals; ``monotonic_trend`` does not apply. "one_vs_rest" chains
        one-category-against-the-rest splits, for any target; only categories of at least
        ``min_bin_size`` rows can be split off. "auto": "ordered" where it applies,
        "one_vs_rest" otherwise (multiclass, several outputs, absolute error).
    min_category_size : int or float, default=5
        Categories with fewer training rows pool into one "other" category before grouping,
        under either method: an int is a count, a float in (0, 1) a fraction of the training
        rows of positive weight. It counts rows, not weight. The missing category never
        pools. Pooled categories stay learned: they route to the pool's group, are listed in
        ``category_groups_`` and show as "Other (n categories)" in labels. 1 pools nothing.
    max_pvalue : float or None, default=None
        Merge adjacent value bins (intervals, or runs of ordered categories) while some pair
        does not differ at this level, the pair with the largest p-value first; the merged
        bin is then tested against its neighbours. Applied after the tree and the column test
        (``max_column_pvalue``), before ``monotonic_trend``. The test follows the target:
        Pearson's chi-square on the bins' class table (binary: 2 x 2, the two-proportion test;
        multiclass: 2 x K), Welch's t on the means for real values; several outputs: the
        smallest p-value. With sample weights the class shares, means and variances are
        weighted, but the sample sizes are the row counts, so scaling all weights changes
        nothing. The tree chose these bins to differ, so their p-values are optimistic: a
        level that merges the bins of noise (about 1e-4) also merges real gradations on few
        rows, which is why it is off by default. Special bins and the missing bin are never
        merged. None: no merging. With ``method="optimal"`` it is a constraint of the merge
        instead: every pair of neighbouring bins must differ at this level (Pearson's 2 x 2
        chi-square for binary targets, Welch's t for real values).
    min_bin_events : int or None, default=None
        Binary targets: the fewest event rows and the fewest non-event rows a value bin may
        hold. Before the p-value merge, the bin shortest of either merges with the neighbour
        whose test gives the larger p-value, until every bin has enough (or one is left).
        Rows, not weights, are counted; other targets ignore it. Special bins and the missing
        bin are never merged. None: no minimum. With ``method="optimal"`` it is a constraint
        of the merge instead.
    max_column_pvalue : float or None, default=0.01
        The guard against reading signal into noise. After the tree, the column is tested as
        a whole, on groups drawn without looking at the target: five equal-frequency bins of a
        numeric column's values, or a categorical column's categories (rare ones pooled). If
        the target does not depend on those groups at this level, the column keeps one value
        bin (one group). The test is Pearson's chi-square on the groups' class table for class
        targets and the one-way analysis of variance for real values (several outputs: the
        smallest p-value), with row counts as sample sizes as above. Because the groups are
        target-blind its p-value is honest, unlike a test between fitted bins: at the default
        about 99% of pure-noise columns get one bin, while columns with real signal keep the
        tree's bins unchanged (``bench/bench_learn.py --only guards``). None: no column test.

        With ``method="optimal"`` it is the level of the test that chooses the bin count
        (see ``method``): a column keeps one bin when no count's corrected p-value, times the
        counts tried, reaches it and the test above finds no association either; None keeps
        the count of the smallest corrected p-value, whatever it is.
    method : {"optimal", "tree"}, default="optimal"
        How value bins are found. "optimal": the native tree grows fine bins (up to 32 leaves
        of at least 1% of the rows, five levels deep unless ``max_depth`` says otherwise),
        and an exact dynamic programme merges adjacent fine bins (intervals, or runs of
        categories ordered by event rate or mean) into the best bins for every count
        k = 1..``max_bins``: largest gini impurity decrease (binary targets) or squared-error
        decrease (real values), under ``min_bin_size``, ``min_bin_events``,
        ``monotonic_trend``, ``min_event_rate_diff`` and ``max_pvalue`` as constraints rather
        than merges afterwards. The count is then chosen by a likelihood-ratio test of each
        k-bin optimum against one bin, its chi-square p-value on k - 1 degrees of freedom
        multiplied by C(n - 1, k - 1), the ways to cut n fine bins into k runs (so that it
        stays honest after the search): without a trend the count of the smallest corrected
        p-value, under a trend, which already restrains the bins, the largest count whose
        corrected p-value holds at ``max_column_pvalue``. The column test
        (``max_column_pvalue``) decides when one bin is kept. The record keeps the fine bins
        and, per count, the corrected p-value (``fitted_binning_[column].fine`` and
        ``.bin_count``). Only one binary output, or one real output under squared error, is
        optimized; other targets (multiclass, several outputs, absolute error) use "tree".
        "tree": the tree's own bins (``max_bins`` leaves, best split first), then the column
        test, the guards and the trend as merges, as before the optimizer existed.
    min_event_rate_diff : float, default=0.0
        With ``method="optimal"`` and a binary target: the least difference of event rate
        between neighbouring value bins, in [0, 1). Under an ascending or descending trend
        each step must rise (or fall) by at least this much; without a trend each step
        must differ by at least this much either way (under "peak" or "valley" it does not
        apply). 0: no minimum. Other targets and ``method="tree"`` ignore it.
    pos_label : label or None, default=None
        The event class of a binary target, whose WoE and event rate are reported. None: the
        second of the sorted classes.
    cv : int, cross-validation splitter or None, default=None
        Cross-fitting for ``fit_transform`` with ``encode`` "woe" or "target": every row is
        encoded by bins and statistics learned without it. None: no cross-fitting.
    max_distinct : int or None, default=100_000
        Most distinct values kept per numeric column by a fit from statistics
        (:meth:`partial_fit`, ``fit`` on Dask collections); a fit over rows in memory is exact
        and ignores it. Past it, a column's values are grouped into buckets: the float32 values
        that share their sign, exponent and top m mantissa bits, for the largest m that fits
        (a relative width of at most 2**-m). Split points fall between buckets, so a bin edge
        may be off by the rows of one bucket; a :class:`DistinctValuesWarning` names the
        columns and that share. Buckets depend on the values alone, so they are the same
        however the rows are chunked or partitioned. At the default a column's statistics
        take about 5 MB for a binary target (``bench/bench_statistics.py``). With
        ``criterion="absolute_error"`` it caps a column's distinct (value, target) pairs
        instead, which cannot be bucketed without moving medians: past it the fit raises a
        ValueError naming the column. None: no cap.
    random_state : int, RandomState or None, default=None
        Shuffles the folds when ``cv`` is an int.
    n_jobs : int or None, default=None
        Columns binned in parallel (None: 1, unless inside a ``joblib.parallel_config``
        context; -1: all cores). Results do not depend on it. Columns run on threads of
        this process, which share the table and train without holding the GIL;
        ``joblib.parallel_config(backend=...)`` chooses processes ("loky") or Dask instead.
    verbose : int, default=0
        Above 0, a long fit reports its progress on standard error: the columns binned so
        far, and the time taken, as each group of columns is done.

    Attributes
    ----------
    fitted_binning_ : FittedBinning
        The record of the fit: per column its name, bins, statistics and trend; the target's
        kind, classes and event class; the settings used. Tables, plots, the report and SQL
        are drawn from it, and the attributes below are read from it.
    binnings_ : list of NumericBinning or CategoricalBinning
        The fitted bins of every column.
    bin_edges_ : list of ndarray or None
        Per numeric column ``[-inf, *thresholds, inf]``; value bin k is
        ``(edges[k], edges[k + 1]]``. None for categorical columns.
    category_groups_ : list of list or None
        Per categorical column, the categories of every group (bin), the last, unseen bin
        being empty; ``binforge_learn.MISSING`` stands for missing values. None for numeric
        columns.
    bin_stats_ : list of BinStats
        Per column the training statistics of every bin.
    n_bins_ : ndarray of int
        Bins per column, the missing or unseen bin included.
    categorical_ : ndarray of bool
        Which columns were binned as categories.
    trends_ : list of str or None
        Per column the trend imposed ("ascending", "descending", "peak", "valley"; "auto"
        resolves to one of the first two), or None.
    strengths_ : ndarray of float
        Per column the strength of its bins: IV for binary targets, mean one-vs-rest IV for
        multiclass, explained variance share for real values (see :meth:`summary`).
    information_values_ : ndarray of float
        ``strengths_`` for classification targets (absent for real values).
    target_type_ : str
        "binary", "multiclass" or "continuous".
    classes_ : ndarray, or list of ndarray for several outputs
        The class labels (classification only).
    n_outputs_ : int
    criterion_ : str
    min_bin_size_ : int
        ``min_bin_size`` as a row count.
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        Set when X has string column names.

    Notes
    -----
    Leakage: with ``encode="woe"`` or ``"target"``, ``fit_transform`` on the rows the bins were
    learned from gives each row an encoding that has seen its own target, so a model trained
    on it overrates the column. Set ``cv`` to cross-fit (each row encoded by bins grown on the
    other folds, as scikit-learn's TargetEncoder does), or fit on other rows than those you
    transform. ``fit(X, y).transform(X)`` is never cross-fitted.

    WoE is ``ln(share of events / share of non-events)`` per bin; to keep it finite, every
    non-empty bin receives an extra weight of ``WOE_SMOOTHING`` (0.5) of events and of
    non-events. Empty bins encode as 0.

    Fits from statistics (:meth:`partial_fit`, ``fit`` on a Dask collection) keep per column and
    distinct value the rows, the weight and the class weights or sums of y and y**2, never the
    rows themselves. For class targets with whole-number weights the bins and tables equal
    those of a fit over the rows, bit for bit. Other sums are added in another order and may
    differ in the last bits (and, where two splits score within those bits, choose the
    other); a real target's bin median is NaN. Absolute error keeps every distinct
    (value, target) pair as well (see ``max_distinct``): its bins and medians are exact, and
    with whole-number targets and weights equal those of the rows bit for bit. Category
    chains of several class outputs keep each category's joint classes the same way. ``cv``
    needs the rows and is refused.

    Sample weights act like repeated rows: rows of weight 0 are dropped before the trees are
    grown. ``min_bin_size`` still counts rows, so with weights it may bind differently than
    the repeated table would.

    Examples
    --------
    >>> import numpy as np
    >>> from binforge_learn import SupervisedBinner
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(500, 2))
    >>> y = (X[:, 0] + rng.normal(scale=0.5, size=500) > 0).astype(int)
    >>> binner = SupervisedBinner(max_bins=4).fit(X, y)
    >>> binner.n_bins_  # x0: four intervals and the missing bin; x1, noise: one and missing
    array([5, 2])
    >>> binner.summary()[["feature", "n_bins", "iv"]].round(3)
      feature  n_bins     iv
    0      x0       5  3.985
    1      x1       2  0.000
    """

    def fit(self, X: MatrixLike, y: VectorLike,
            sample_weight: VectorLike | None = None) -> "SupervisedBinner":
        """Grow the bins of every column of X against y.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            NumPy array, pandas or polars DataFrame; NaN and None allowed. A Dask DataFrame or
            Array, or a Spark DataFrame, is fitted from statistics gathered where its
            partitions live (see the class Notes).
        y : array-like of shape (n_samples,) or (n_samples, n_outputs), or str
            Class labels or real values (see ``target_type``). For a Dask or Spark DataFrame,
            the name of a column of X (which is then not a feature); a Spark fit needs one.
        sample_weight : array-like of shape (n_samples,), or str, default=None
            Finite weights >= 0; a weight acts like repeating the row. A column name, as y.

        Returns
        -------
        self : SupervisedBinner

        Examples
        --------
        >>> import pandas as pd
        >>> from binforge_learn import SupervisedBinner
        >>> X = pd.DataFrame({"age": [22, 25, 31, 38, 45, 52, 58, 63] * 10})
        >>> y = [0, 0, 0, 1, 0, 1, 1, 1] * 10
        >>> SupervisedBinner(min_bin_size=10).fit(X, y).bin_edges_[0]
        array([-inf, 34.5, 41.5, 48.5,  inf])
        """
        self._fit_where_it_lives(X, y, sample_weight)
        return self

    def partial_fit(self, X: MatrixLike, y: VectorLike,
                    sample_weight: VectorLike | None = None,
                    classes: Any = None) -> "SupervisedBinner":
        """Add a chunk of rows to the statistics of every column, and bin all rows so far.

        The bins after every call are those that a fit from these statistics gives (see the
        class Notes): for class targets with whole-number weights, exactly those of ``fit`` on
        all rows so far. Memory holds one chunk and the statistics, whose size grows with the
        distinct values of every column, not with the rows. With ``verbose``, each call
        reports the rows gathered so far.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            The same columns, of the same kinds, in every call (integer and float columns are
            one numeric kind); new categories are welcome. A Dask DataFrame or Array (with
            ``y`` and ``sample_weight`` partitioned alike) is read where its partitions live,
            as ``fit`` reads it, and its statistics join those gathered so far.
        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            The kind of target (class labels or real values) and the number of outputs are
            fixed by the first call, and so are the classes unless ``classes`` is given.
        sample_weight : array-like of shape (n_samples,), default=None
        classes : array-like, or list of array-like for several outputs, default=None
            Every class label, given in the first call when a chunk may miss some; later
            calls may omit it.

        Returns
        -------
        self : SupervisedBinner

        Raises
        ------
        ValueError
            For a chunk that disagrees with the first one (columns, a column's kind, the kind
            of target, a class outside the fixed classes). A failed call changes nothing.

        Examples
        --------
        Two chunks give the bins and tables of one fit over both:

        >>> import numpy as np
        >>> from binforge_learn import SupervisedBinner
        >>> rng = np.random.default_rng(0)
        >>> X = rng.normal(size=(500, 2))
        >>> y = (X[:, 0] + rng.normal(scale=0.5, size=500) > 0).astype(int)
        >>> chunked = SupervisedBinner(max_bins=4)
        >>> for start in (0, 250):
        ...     chunked = chunked.partial_fit(X[start:start + 250], y[start:start + 250],
        ...                                   classes=[0, 1])
        >>> whole = SupervisedBinner(max_bins=4).fit(X, y)
        >>> chunked.binning_table(0).equals(whole.binning_table(0))
        True
        """
        _dask.partial_fit(self, X, y, sample_weight, classes)
        return self

    def transform(self, X: MatrixLike) -> np.ndarray:
        """Encode every column of X by its fitted bins (see ``encode``).

        Parameters
        ----------
        X : array-like, DataFrame, Dask DataFrame or Array, or Spark DataFrame
            Same columns, in the same order, as in fit, shape (n_samples, n_features). A Spark
            DataFrame needs the fitted columns by name and may hold others.

        Returns
        -------
        ndarray of shape (n_samples, n_features_out)
            float64; column names from :meth:`get_feature_names_out`. For a Dask collection, a
            lazy one of the same kind, encoded partition by partition where it is computed
            (a Dask DataFrame gets those column names and keeps its index). For a Spark
            DataFrame, a Spark DataFrame of the same rows whose other columns are kept and
            whose fitted columns are each replaced, in place, by their encoding columns,
            computed by Spark SQL expressions.

        Examples
        --------
        >>> import numpy as np
        >>> from binforge_learn import SupervisedBinner
        >>> rng = np.random.default_rng(0)
        >>> X = rng.normal(size=(500, 2))
        >>> y = (X[:, 0] + rng.normal(scale=0.5, size=500) > 0).astype(int)
        >>> binner = SupervisedBinner(max_bins=4).fit(X, y)
        >>> binner.transform([[-1.0, 0.0], [2.0, np.nan]])  # bin numbers; NaN: the last bin
        array([[0., 0.],
               [3., 1.]])
        >>> binner.set_params(encode="woe").transform([[-1.0, 0.0]]).round(2)
        array([[-3.21,  0.  ]])
        """
        return self._encoded(X)

    def fit_transform(self, X: MatrixLike, y: VectorLike | None = None,
                      sample_weight: VectorLike | None = None) -> np.ndarray:
        """Fit, then encode X; cross-fitted when ``cv`` is set and ``encode`` is "woe" or "target".

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
        sample_weight : array-like of shape (n_samples,), default=None

        Returns
        -------
        ndarray of shape (n_samples, n_features_out)
        """
        if self.cv is None or self.encode in ("ordinal", "onehot") \
                or cols.is_dask_collection(X) or _spark.is_spark_frame(X):  # refuse cv there
            return self.fit(X, y, sample_weight).transform(X)
        return _encode.cross_fit(self, X, y, sample_weight)

    def get_feature_names_out(self, input_features: Any = None) -> np.ndarray:
        """Names of the output columns.

        Parameters
        ----------
        input_features : array-like of str, default=None
            Input column names; by default ``feature_names_in_`` or ``x0, x1, ...``.

        Returns
        -------
        ndarray of str
        """
        check_is_fitted(self)
        return _encode.feature_names_out(self, input_features)

    def binning_table(self, column: Any, X: MatrixLike | None = None,
                      y: VectorLike | None = None,
                      sample_weight: VectorLike | None = None) -> Any:
        """The bins of one column with their statistics, plus a totals row: of the training
        rows, or of another sample.

        Parameters
        ----------
        column : str or int
            Column name (as in ``feature_names_in_``) or position.
        X : array-like or DataFrame, default=None
            A sample with the fitted columns: its rows are routed to the fitted bins (unseen
            categories to the unseen bin, whatever ``handle_unknown``) and the table describes
            them. None: the training rows.
        y : array-like, default=None
            With X, the sample's target, of the fitted classes or real values: the table then
            adds its events, rates, WoE and IV (or class shares, or means). Without it the
            table has counts, shares and weights only.
        sample_weight : array-like, default=None
            With X, a weight per row; rows of weight 0 take no part, as in fit.

        Returns
        -------
        pandas.DataFrame
            One row per bin (the missing or unseen bin last) and a final "Totals" row.
            Columns: ``bin`` (interval or category group), ``count``, ``count_share``,
            ``weight``. Binary targets add ``non_event``, ``event`` (weights of the other and
            the event class, ``pos_label``, named in ``df.attrs["event_class"]``),
            ``event_rate``, ``woe`` and ``iv``; multiclass targets add the
            weight and share of every class; real values add the weighted ``mean``, ``std``,
            ``min``, ``max`` and ``median`` (per output with several outputs). WoE smoothing
            is explained in the class Notes.

        Examples
        --------
        >>> import numpy as np
        >>> from binforge_learn import SupervisedBinner
        >>> rng = np.random.default_rng(0)
        >>> X = rng.normal(size=(500, 2))
        >>> y = (X[:, 0] + rng.normal(scale=0.5, size=500) > 0).astype(int)
        >>> table = SupervisedBinner(max_bins=4).fit(X, y).binning_table(0)
        >>> table[["bin", "count", "event_rate"]].round(3)
                          bin  count  event_rate
        0     (-inf, -0.4385]    182       0.033
        1  (-0.4385, 0.05435]    104       0.413
        2   (0.05435, 0.7876]    116       0.802
        3       (0.7876, inf)     98       0.980
        4             Missing      0         NaN
        5              Totals    500       0.476
        """
        return self._table(column, X, y, sample_weight)

    def stability(self, X: MatrixLike, sample_weight: VectorLike | None = None) -> Any:
        """The population stability index of every column between the training rows and X.

        PSI = sum over bins of (q - p) ln(q / p), where p is a bin's share of the training
        weight and q its share of X's weight (rows, with unit weights). A bin empty in both
        samples adds nothing; a bin empty in only one counts with a share of ``PSI_FLOOR``
        (1e-4) there, so that the index stays finite and such a bin weighs as a large shift.
        Usual reading: below 0.1 stable, 0.1 to 0.25 a moderate shift worth a look, above
        0.25 a significant shift.

        Parameters
        ----------
        X : array-like or DataFrame
            A sample with the fitted columns; unseen categories count in the unseen bin.
        sample_weight : array-like, default=None
            A weight per row of X.

        Returns
        -------
        pandas.DataFrame
            One row per column, in input order: ``feature``, ``kind``, ``psi``.
        """
        check_is_fitted(self)
        return _monitor.stability(self, X, sample_weight)


    def to_html(self, X_test: MatrixLike | None = None, y_test: VectorLike | None = None, *,
                X_train: MatrixLike | None = None, y_train: VectorLike | None = None,
                **kwargs: Any) -> str:
        """A self-contained HTML report (ranking, score views, per-column tables and plots,
        settings).

        With ``X_test`` (a second sample, such as a later month) the report adds a stability
        section (:meth:`stability`) and beside each column's table its table on that sample,
        with every bin's stability term, and its events and WoE when ``y_test`` is given.
        The score views (distribution, gains by score band, ROC and KS curves) of a binary
        target score every row by the sum of its columns' WoE; they need labelled rows, which
        the fit does not keep: ``X_train`` and ``y_train`` (the training rows) and ``X_test``
        and ``y_test``. Keyword arguments (``title``, ``data_description``) go to the report.
        """
        from ._report import report_html
        inputs = self._report_inputs((X_train, y_train), (X_test, y_test), kwargs)
        return report_html(self.fitted_binning_, **inputs, **kwargs)

    def write_report(self, path: Any, X_test: MatrixLike | None = None,
                     y_test: VectorLike | None = None, *, X_train: MatrixLike | None = None,
                     y_train: VectorLike | None = None, **kwargs: Any) -> Any:
        """Write :meth:`to_html` to ``path`` (atomically) and return its ``pathlib.Path``."""
        from ._report import write_report
        inputs = self._report_inputs((X_train, y_train), (X_test, y_test), kwargs)
        return write_report(self.fitted_binning_, path, **inputs, **kwargs)

    def edit_bins(self, path: Any, X: MatrixLike | None = None, y: VectorLike | None = None,
                  sample_weight: VectorLike | None = None, **kwargs: Any) -> Any:
        """Write a self-contained HTML page to edit the bins by hand, and return its
        ``pathlib.Path``.

        Per column the page shows the bins and the units they are made of, with counts, event
        rates, WoE and IV recomputed in the browser as bins are merged, cut at a fine-bin edge
        or, for categorical columns, as categories move between groups. It exports the edited
        bins as JSON for ``user_splits``. With X and y (and ``sample_weight``), the training
        rows, numeric columns can be cut at the edges of a finer tree; without them the units
        are the fitted bins. Binary targets only. Keyword arguments (``title``, ``fine_bins``:
        most fine bins per numeric column) go to the page.
        """
        from ._editor import write_editor
        check_is_fitted(self)
        return write_editor(self, path, X, y, sample_weight, **kwargs)

    def to_dict(self) -> dict[str, Any]:
        """The fitted binner as JSON-safe data; :meth:`from_dict` rebuilds it.

        The rebuilt binner transforms without the native module.
        """
        check_is_fitted(self)
        return _persist.to_dict(self)

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> "SupervisedBinner":
        """Rebuild a fitted binner from :meth:`to_dict` output (this version's or an earlier
        one's)."""
        return _persist.from_dict(cls, d)
