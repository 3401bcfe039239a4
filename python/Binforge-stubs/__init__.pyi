"""Supervised discretization: bins learnt from a target, for one numeric feature or for a
categorical variable given as one-hot indicator columns.

Every class follows the same cycle: build it with a criterion name, call ``Train`` with the
samples and the target, then read the bins. A discretizer holds ``numLeaves`` bins learnt from
the data plus one further bin, always the last one: the missing-value bin of a univariate
discretizer (NaN and infinite values) or the extra bin of a categorical one (no active
indicator). The module has no other names and its objects cannot be pickled.
"""

from collections.abc import Iterable, Sequence
from typing import Any, Protocol, SupportsFloat, SupportsIndex, TypeAlias, type_check_only

import numpy as np
import numpy.typing as npt

# What the binding casts without complaint. Arrays of strings, objects or complex numbers are
# left out on purpose: the cast either fails at run time or silently drops information.
_RealScalar: TypeAlias = float | np.bool_ | np.integer[Any] | np.floating[Any]
_IntScalar: TypeAlias = int | np.bool_ | np.integer[Any]
_RealDType: TypeAlias = np.dtype[np.bool_ | np.integer[Any] | np.floating[Any]]
_IntDType: TypeAlias = np.dtype[np.bool_ | np.integer[Any]]

@type_check_only
class _RealArray(Protocol):
    def __array__(self) -> np.ndarray[Any, _RealDType]: ...

@type_check_only
class _IntArray(Protocol):
    def __array__(self) -> np.ndarray[Any, _IntDType]: ...

# 2-D inputs: X, and y with several outputs. 1-D inputs: features, weights, y with one output.
_RealMatrix: TypeAlias = _RealArray | Sequence[Sequence[_RealScalar]] | Sequence[_RealArray]
_RealVector: TypeAlias = _RealArray | Sequence[_RealScalar]
_IntVector: TypeAlias = _IntArray | Sequence[_IntScalar]
_IntVectorOrMatrix: TypeAlias = _IntVector | Sequence[Sequence[_IntScalar]] | Sequence[_IntArray]
_RealVectorOrMatrix: TypeAlias = _RealMatrix | _RealVector
# Class counts whose per-class training lists would exceed physical memory raise MemoryError.
_ClassCounts: TypeAlias = int | np.integer[Any] | Iterable[int | np.integer[Any]]
_Criterion: TypeAlias = str | bytes | bytearray

class UnivariateClassificationDiscretizer:
    """Bins one numeric feature into value intervals chosen to separate class labels.

    The bins are the leaves of a small binary tree over the feature. Bin ``k`` for
    ``k < numLeaves`` holds the values in ``(upper[k-1], upper[k]]``, by increasing value, with the
    first interval open to -inf and the last one closed at +inf; a split point lies halfway
    between two neighbouring training values more than 1e-7 apart. Bin ``numLeaves`` collects
    NaN, +inf and -inf; it exists even when no training value was missing.

    Splits are scored by Gini impurity or entropy, each output of a multi-output target on its
    own and the scores summed.
    """

    def __init__(self, criterion: _Criterion = "gini") -> None:
        """Create an untrained discretizer with the given impurity criterion.

        ``criterion`` is ``"gini"``, ``"entropy"`` or its alias ``"log_loss"``; surrounding
        whitespace is ignored and case does not matter. The choice is fixed for the life of the
        instance (calling ``__init__`` again does nothing).

        Raises:
            ValueError: the name is not one of the above.
        """

    def Train(
        self,
        X: _RealMatrix,
        features: _IntVector,
        y: _IntVectorOrMatrix,
        numClasses: _ClassCounts,
        minLeafSize: SupportsIndex = 1,
        minGainSplit: SupportsFloat = 1e-07,
        maxDepth: SupportsIndex = 0,
        maxLeafNodes: SupportsIndex = 0,
        sample_weight: _RealVector | None = None,
    ) -> None:
        """Learn the bins of column ``features[0]`` of ``X`` from the class labels ``y``.

        Args:
            X: samples, shape ``(n_samples, n_features)``; copied and cast to float32 (any
                memory layout). Only column ``features[0]`` is read.
            features: 1-D integer indices, cast to uint64; the first entry picks the column,
                later entries are ignored.
            y: class numbers, shape ``(n_samples,)`` or ``(n_samples, n_outputs)``, cast to
                uint64. Every label of output ``o`` must be below that output's class count.
            numClasses: the class count, either one int used for every output or one int per
                output (any iterable). A bool is refused.
            minLeafSize: least number of training samples on each side of a split.
            minGainSplit: a split is made only when its weighted impurity decrease reaches this
                value (within 2**-52). The decrease is scaled by the node's share of the total
                weight, so it is comparable between deep and shallow nodes.
            maxDepth: deepest level a leaf may have; the root is level 0. 0 means no limit.
            maxLeafNodes: most bins the tree may have, not counting the missing-value bin. 0 means
                no limit and grows depth-first; otherwise the splits with the highest gain are
                made first until the budget is spent.
            sample_weight: one weight per sample, 1-D, cast to float32; ``None`` weighs every
                sample 1.0.

        A training run in which no value of the chosen column is finite (this includes zero
        samples) grows no tree and leaves the discretizer's outputs as they were, so a new
        discretizer stays untrained. A run that fails a check changes nothing either. Any
        later successful run replaces all earlier results.

        Raises:
            TypeError: an argument of the wrong type, a negative or float limit, an unknown
                keyword.
            ValueError: ``X`` not 2-D, ``features`` not 1-D, ``y`` neither 1-D nor 2-D, lengths
                of ``y`` or ``sample_weight`` not matching ``X.shape[0]``, a bool or non-integral
                ``numClasses``, a class-count sequence whose length is not the number of
                outputs, ``features[0]`` not a column of ``X``, a label out of range.
            IndexError: ``features`` is empty.
            RuntimeError: a class count that is negative or not an integer.
        """

    def getLeafNodeWeights(self) -> list[float]:
        """Summed sample weight of every bin, in bin order: ``numLeaves + 1`` floats, the last
        one for the missing-value bin.

        Raises:
            RuntimeError: the discretizer has not been trained.
        """

    def transform(self, X: _RealMatrix) -> npt.NDArray[np.uint64]:
        """Bin number of every sample of ``X``, shape ``(n_samples,)``, dtype uint64.

        ``X`` is laid out as in training and cast to float32; only the trained column is read,
        so it needs at least ``features[0] + 1`` columns. A value equal to a split point goes
        to the bin below it; NaN and infinite values go to the missing-value bin.

        Raises:
            ValueError: ``X`` is not 2-D or lacks the trained column.
            RuntimeError: the discretizer has not been trained.
        """

    def getInSampleDiscretizations(self) -> list[npt.NDArray[np.uint64]]:
        """Training sample numbers (row numbers of the training ``X``) of every bin.

        One 1-D uint64 array per bin, ``numLeaves + 1`` of them: the samples of a leaf bin
        ordered by feature value, then the missing-value bin's in ascending order (possibly
        empty). Together they hold every training sample exactly once.

        Raises:
            RuntimeError: the discretizer has not been trained.
        """

    def getBinPredictions(self) -> npt.NDArray[np.uint64]:
        """Majority class of every leaf bin, weighted, ties going to the smaller class number.

        Shape ``(numLeaves,)`` for a single-output target and ``(numLeaves, n_outputs)`` for
        several outputs, dtype uint64. The missing-value bin has no row, so this array has one
        entry fewer than ``getLeafNodeWeights()``.

        Raises:
            RuntimeError: the discretizer has not been trained.
        """

    @property
    def numLeaves(self) -> int:
        """Number of leaf bins of the last successful training run, without the missing-value
        bin; 0 before training.

        It can be assigned any non-negative int; that changes only the value read back, never
        how samples are binned.
        """

    @numLeaves.setter
    def numLeaves(self, value: SupportsIndex) -> None: ...

class UnivariateRegressionDiscretizer:
    """Bins one numeric feature into value intervals chosen to separate real-valued targets.

    The bins are the leaves of a small binary tree over the feature. Bin ``k`` for
    ``k < numLeaves`` holds the values in ``(upper[k-1], upper[k]]``, by increasing value, with the
    first interval open to -inf and the last one closed at +inf; a split point lies halfway
    between two neighbouring training values more than 1e-7 apart. Bin ``numLeaves`` collects
    NaN, +inf and -inf; it exists even when no training value was missing.

    Splits are scored by squared error (bins predict the weighted mean) or absolute error (bins
    predict the weighted median), each output of a multi-output target on its own and the
    scores summed.
    """

    def __init__(self, criterion: _Criterion = "squared_error") -> None:
        """Create an untrained discretizer with the given error criterion.

        ``criterion`` is ``"squared_error"`` (alias ``"mse"``) or ``"absolute_error"`` (alias
        ``"mae"``); surrounding whitespace is ignored and case does not matter. The choice is
        fixed for the life of the instance (calling ``__init__`` again does nothing).

        Raises:
            ValueError: the name is not one of the above.
        """

    def Train(
        self,
        X: _RealMatrix,
        features: _IntVector,
        y: _RealVectorOrMatrix,
        minLeafSize: SupportsIndex = 1,
        minGainSplit: SupportsFloat = 1e-07,
        maxDepth: SupportsIndex = 0,
        maxLeafNodes: SupportsIndex = 0,
        sample_weight: _RealVector | None = None,
    ) -> None:
        """Learn the bins of column ``features[0]`` of ``X`` from the real targets ``y``.

        There is no ``numClasses`` parameter; passing one is a TypeError.

        Args:
            X: samples, shape ``(n_samples, n_features)``; copied and cast to float32 (any
                memory layout). Only column ``features[0]`` is read.
            features: 1-D integer indices, cast to uint64; the first entry picks the column,
                later entries are ignored.
            y: targets, shape ``(n_samples,)`` or ``(n_samples, n_outputs)``, cast to float32.
            minLeafSize: least number of training samples on each side of a split.
            minGainSplit: a split is made only when its weighted error decrease reaches this
                value (within 2**-52). The decrease is scaled by the node's share of the total
                weight, so it is comparable between deep and shallow nodes.
            maxDepth: deepest level a leaf may have; the root is level 0. 0 means no limit.
            maxLeafNodes: most bins the tree may have, not counting the missing-value bin. 0 means
                no limit and grows depth-first; otherwise the splits with the highest gain are
                made first until the budget is spent.
            sample_weight: one weight per sample, 1-D, cast to float32; ``None`` weighs every
                sample 1.0.

        A training run in which no value of the chosen column is finite (this includes zero
        samples) grows no tree and leaves the discretizer's outputs as they were, so a new
        discretizer stays untrained. A run that fails a check changes nothing either. Any
        later successful run replaces all earlier results.

        Raises:
            TypeError: an argument of the wrong type, a negative or float limit, an unknown
                keyword.
            ValueError: ``X`` not 2-D, ``features`` not 1-D, ``y`` neither 1-D nor 2-D, lengths
                of ``y`` or ``sample_weight`` not matching ``X.shape[0]``, ``features[0]`` not a
                column of ``X``.
            IndexError: ``features`` is empty.
            RuntimeError: with squared error, a bin whose summed weight is not positive (its
                mean is undefined), for instance when every weight is zero.
        """

    def getLeafNodeWeights(self) -> list[float]:
        """Summed sample weight of every bin, in bin order: ``numLeaves + 1`` floats, the last
        one for the missing-value bin.

        Raises:
            RuntimeError: the discretizer has not been trained.
        """

    def transform(self, X: _RealMatrix) -> npt.NDArray[np.uint64]:
        """Bin number of every sample of ``X``, shape ``(n_samples,)``, dtype uint64.

        ``X`` is laid out as in training and cast to float32; only the trained column is read,
        so it needs at least ``features[0] + 1`` columns. A value equal to a split point goes
        to the bin below it; NaN and infinite values go to the missing-value bin.

        Raises:
            ValueError: ``X`` is not 2-D or lacks the trained column.
            RuntimeError: the discretizer has not been trained.
        """

    def getInSampleDiscretizations(self) -> list[npt.NDArray[np.uint64]]:
        """Training sample numbers (row numbers of the training ``X``) of every bin.

        One 1-D uint64 array per bin, ``numLeaves + 1`` of them: the samples of a leaf bin
        ordered by feature value, then the missing-value bin's in ascending order (possibly
        empty). Together they hold every training sample exactly once.

        Raises:
            RuntimeError: the discretizer has not been trained.
        """

    def getBinPredictions(self) -> npt.NDArray[np.float32]:
        """Prediction of every leaf bin: the weighted mean (squared error) or weighted median
        (absolute error) of its training targets.

        Shape ``(numLeaves,)`` for a single-output target and ``(numLeaves, n_outputs)`` for
        several outputs, dtype float32. The missing-value bin has no row, so this array has one
        entry fewer than ``getLeafNodeWeights()``.

        Raises:
            RuntimeError: the discretizer has not been trained.
        """

    @property
    def numLeaves(self) -> int:
        """Number of leaf bins of the last successful training run, without the missing-value
        bin; 0 before training.

        It can be assigned any non-negative int; that changes only the value read back, never
        how samples are binned.
        """

    @numLeaves.setter
    def numLeaves(self, value: SupportsIndex) -> None: ...

class CategoricalClassificationDiscretizer:
    """Groups the categories of a one-hot encoded variable into bins that separate class labels.

    Each category is an indicator column of ``X``; a sample has the category when its value
    there is at least 0.5 (NaN counts as absent). The tree is a chain: every split sets one
    category apart as a bin of its own and continues on the remaining samples, so bins
    ``0 .. numLeaves - 2`` are single categories in the order they were split off and bin
    ``numLeaves - 1`` holds everything that was never split off. Bin ``numLeaves`` is an extra
    bin, empty after training, for samples with no active indicator among the trained columns.

    Splits are scored by Gini impurity or entropy, each output of a multi-output target on its
    own and the scores summed.
    """

    def __init__(self, criterion: _Criterion = "gini") -> None:
        """Create an untrained discretizer with the given impurity criterion.

        ``criterion`` is ``"gini"``, ``"entropy"`` or its alias ``"log_loss"``; surrounding
        whitespace is ignored and case does not matter. The choice is fixed for the life of the
        instance (calling ``__init__`` again does nothing).

        Raises:
            ValueError: the name is not one of the above.
        """

    def Train(
        self,
        X: _RealMatrix,
        features: _IntVector,
        y: _IntVectorOrMatrix,
        numClasses: _ClassCounts,
        minLeafSize: SupportsIndex = 1,
        minGainSplit: SupportsFloat = 1e-07,
        maxDepth: SupportsIndex = 0,
        maxLeafNodes: SupportsIndex = 0,
        sample_weight: _RealVector | None = None,
    ) -> None:
        """Learn how to group the categories whose indicator columns ``features`` lists.

        Args:
            X: samples, shape ``(n_samples, n_features)``; copied and cast to float32 (any
                memory layout). Only the listed indicator columns are read.
            features: 1-D integer column numbers of ``X``, one per category, cast to uint64; may
                be empty, which trains a single bin but sends every sample to the extra bin
                in ``transform``.
            y: class numbers, shape ``(n_samples,)`` or ``(n_samples, n_outputs)``, cast to
                uint64. Every label of output ``o`` must be below that output's class count.
            numClasses: the class count, at least 2, either one int used for every output or
                one int per output (any iterable). A bool is refused.
            minLeafSize: least number of training samples on each side of a split (the
                category set apart and the rest); 0 allows an empty side.
            minGainSplit: a split is made only when its weighted impurity decrease reaches this
                value (within 2**-52).
            maxDepth: most splits along the chain; 0 means no limit.
            maxLeafNodes: most bins the chain may have, not counting the extra bin; 0 means no
                limit.
            sample_weight: one weight per sample, 1-D, cast to float32; ``None`` weighs every
                sample 1.0.

        Arguments are checked before anything changes, so a failed check leaves an earlier
        training intact; a successful run replaces all earlier results.

        Raises:
            TypeError: an argument of the wrong type, a negative or float limit, an unknown
                keyword.
            ValueError: ``X`` not 2-D, ``features`` not 1-D, ``y`` neither 1-D nor 2-D, lengths
                of ``y`` or ``sample_weight`` not matching ``X.shape[0]``, a bool or non-integral
                ``numClasses``, a class-count sequence whose length is not the number of
                outputs, a class count below 2, an entry of ``features`` that is not a column
                of ``X``, a label out of range.
            RuntimeError: a class count that is negative or not an integer.
        """

    def getLeafNodeWeights(self) -> list[float]:
        """Summed sample weight of every bin, in bin order: ``numLeaves + 1`` floats, the last
        one (the extra bin) always 0.0.

        Raises:
            RuntimeError: the discretizer has not been trained.
        """

    def transform(self, X: _RealMatrix) -> npt.NDArray[np.uint64]:
        """Bin number of every sample of ``X``, shape ``(n_samples,)``, dtype uint64.

        ``X`` is laid out as in training and cast to float32; it needs every trained indicator
        column. A sample goes to the bin of the first category along the chain that it has; a
        sample with an active indicator that was never split off goes to the last leaf bin, and
        one with no active trained indicator goes to the extra bin ``numLeaves``.

        Raises:
            ValueError: ``X`` is not 2-D.
            IndexError: ``X`` lacks a trained indicator column.
            RuntimeError: the discretizer has not been trained.
        """

    def getInSampleDiscretizations(self) -> list[npt.NDArray[np.uint64]]:
        """Training sample numbers (row numbers of the training ``X``) of every bin.

        One 1-D uint64 array per bin, ``numLeaves + 1`` of them, each in ascending order; the
        last one (the extra bin) is empty. Together they hold every training sample exactly
        once.

        Raises:
            RuntimeError: the discretizer has not been trained.
        """

    def getBinPredictions(self) -> npt.NDArray[np.uint64]:
        """Majority class of every bin, weighted, ties going to the smaller class number.

        Shape ``(numLeaves + 1,)`` for a single-output target and ``(numLeaves + 1, n_outputs)``
        for several outputs, dtype uint64. The last row belongs to the extra bin and is all
        zeros.

        Raises:
            RuntimeError: the discretizer has not been trained.
        """

    @property
    def numLeaves(self) -> int:
        """Number of bins of the last successful training run, without the extra bin; 0 before
        training.

        It can be assigned any non-negative int; that changes only the value read back, never
        how samples are binned.
        """

    @numLeaves.setter
    def numLeaves(self, value: SupportsIndex) -> None: ...

class CategoricalRegressionDiscretizer:
    """Groups the categories of a one-hot encoded variable into bins that separate real targets.

    Each category is an indicator column of ``X``; a sample has the category when its value
    there is at least 0.5 (NaN counts as absent). The tree is a chain: every split sets one
    category apart as a bin of its own and continues on the remaining samples, so bins
    ``0 .. numLeaves - 2`` are single categories in the order they were split off and bin
    ``numLeaves - 1`` holds everything that was never split off. Bin ``numLeaves`` is an extra
    bin, empty after training, for samples with no active indicator among the trained columns.

    Splits are scored by squared error (bins predict the weighted mean) or absolute error (bins
    predict the weighted median), each output of a multi-output target on its own and the
    scores summed.
    """

    def __init__(self, criterion: _Criterion = "squared_error") -> None:
        """Create an untrained discretizer with the given error criterion.

        ``criterion`` is ``"squared_error"`` (alias ``"mse"``) or ``"absolute_error"`` (alias
        ``"mae"``); surrounding whitespace is ignored and case does not matter. The choice is
        fixed for the life of the instance (calling ``__init__`` again does nothing).

        Raises:
            ValueError: the name is not one of the above.
        """

    def Train(
        self,
        X: _RealMatrix,
        features: _IntVector,
        y: _RealVectorOrMatrix,
        minLeafSize: SupportsIndex = 1,
        minGainSplit: SupportsFloat = 1e-07,
        maxDepth: SupportsIndex = 0,
        maxLeafNodes: SupportsIndex = 0,
        sample_weight: _RealVector | None = None,
    ) -> None:
        """Learn how to group the categories whose indicator columns ``features`` lists.

        There is no ``numClasses`` parameter; passing one is a TypeError.

        Args:
            X: samples, shape ``(n_samples, n_features)``; copied and cast to float32 (any
                memory layout). Only the listed indicator columns are read.
            features: 1-D integer column numbers of ``X``, one per category, cast to uint64; may
                be empty, which trains a single bin but sends every sample to the extra bin
                in ``transform``.
            y: targets, shape ``(n_samples,)`` or ``(n_samples, n_outputs)``, cast to float32.
            minLeafSize: least number of training samples on each side of a split (the
                category set apart and the rest); 0 allows an empty side.
            minGainSplit: a split is made only when its weighted error decrease reaches this
                value (within 2**-52).
            maxDepth: most splits along the chain; 0 means no limit.
            maxLeafNodes: most bins the chain may have, not counting the extra bin; 0 means no
                limit.
            sample_weight: one weight per sample, 1-D, cast to float32; ``None`` weighs every
                sample 1.0.

        Arguments are checked before anything changes, so a failed check leaves an earlier
        training intact; a successful run replaces all earlier results.

        Raises:
            TypeError: an argument of the wrong type, a negative or float limit, an unknown
                keyword.
            ValueError: ``X`` not 2-D, ``features`` not 1-D, ``y`` neither 1-D nor 2-D, lengths
                of ``y`` or ``sample_weight`` not matching ``X.shape[0]``, an entry of
                ``features`` that is not a column of ``X``.
        """

    def getLeafNodeWeights(self) -> list[float]:
        """Summed sample weight of every bin, in bin order: ``numLeaves + 1`` floats, the last
        one (the extra bin) always 0.0.

        Raises:
            RuntimeError: the discretizer has not been trained.
        """

    def transform(self, X: _RealMatrix) -> npt.NDArray[np.uint64]:
        """Bin number of every sample of ``X``, shape ``(n_samples,)``, dtype uint64.

        ``X`` is laid out as in training and cast to float32; it needs every trained indicator
        column. A sample goes to the bin of the first category along the chain that it has; a
        sample with an active indicator that was never split off goes to the last leaf bin, and
        one with no active trained indicator goes to the extra bin ``numLeaves``.

        Raises:
            ValueError: ``X`` is not 2-D.
            IndexError: ``X`` lacks a trained indicator column.
            RuntimeError: the discretizer has not been trained.
        """

    def getInSampleDiscretizations(self) -> list[npt.NDArray[np.uint64]]:
        """Training sample numbers (row numbers of the training ``X``) of every bin.

        One 1-D uint64 array per bin, ``numLeaves + 1`` of them, each in ascending order; the
        last one (the extra bin) is empty. Together they hold every training sample exactly
        once.

        Raises:
            RuntimeError: the discretizer has not been trained.
        """

    def getBinPredictions(self) -> npt.NDArray[np.float32]:
        """Prediction of every bin: the weighted mean (squared error) or weighted median
        (absolute error) of its training targets.

        Shape ``(numLeaves + 1,)`` for a single-output target and ``(numLeaves + 1, n_outputs)``
        for several outputs, dtype float32. The last row belongs to the extra bin and is all
        zeros.

        Raises:
            RuntimeError: the discretizer has not been trained.
        """

    @property
    def numLeaves(self) -> int:
        """Number of bins of the last successful training run, without the extra bin; 0 before
        training.

        It can be assigned any non-negative int; that changes only the value read back, never
        how samples are binned.
        """

    @numLeaves.setter
    def numLeaves(self, value: SupportsIndex) -> None: ...
