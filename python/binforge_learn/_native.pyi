# Types of the private extension module (module/learn_native.cpp).
from typing import Any

import numpy as np
import numpy.typing as npt

class SharedTarget:
    """A target (and weights) copied once for the trees of many columns, never changed after;
    ``train_univariate`` takes it as ``y``, with no sample_weight of its own."""
    def __init__(self, y: npt.NDArray[Any], classification: bool,
                 sample_weight: npt.NDArray[np.float32] | None = ...) -> None: ...

# n_classes whose per-class training lists would exceed physical memory raise MemoryError.
def train_univariate(x: npt.NDArray[np.float32], y: npt.NDArray[Any] | SharedTarget,
                     n_classes: int | list[int] | None, criterion: str, min_leaf_size: int,
                     min_gain: float, max_depth: int, max_leaf_nodes: int,
                     sample_weight: npt.NDArray[np.float32] | None = ..., *,
                     with_class_weights: bool = ..., owned: bool = ...
                     ) -> tuple[Any, ...]:
    """The public class's Train of one column: (bins of row indices, bin weights, predictions),
    and with ``with_class_weights`` (class targets) every bin's class weights too, of shape
    (bins, outputs, classes); the missing-value bin comes last in each. With ``owned`` (x a
    copy no other code can reach), x is read without the GIL."""
    ...
def train_univariate_aggregated(
        values: npt.NDArray[np.float32], rows: npt.NDArray[np.int64],
        n_classes: int | list[int] | None, criterion: str, min_leaf_size: int, min_gain: float,
        max_depth: int, max_leaf_nodes: int, *, weight: npt.NDArray[np.float64] | None = ...,
        class_weight: npt.NDArray[np.float64] | None = ...,
        sum_y: npt.NDArray[np.float64] | None = ..., sum_y2: npt.NDArray[np.float64] | None = ...,
        targets: npt.NDArray[np.float32] | None = ...
        ) -> tuple[list[npt.NDArray[np.uint64]], list[float], npt.NDArray[Any]]:
    """The tree of train_univariate from a column's statistics per distinct finite value.

    ``values`` are float32, finite and strictly ascending (missing values are the caller's to
    keep apart); ``rows`` (at least 1 each) and ``weight`` (default: the rows) are those of each
    value. Class targets (``n_classes`` given; gini, entropy or log_loss) take ``class_weight``
    of shape (n_values, n_classes) or (n_outputs, n_values, n_classes); real targets
    (squared_error only) take ``sum_y`` and ``sum_y2``, the weighted sums of y and y**2, of
    shape (n_values,) or (n_outputs, n_values). ``min_leaf_size`` counts rows.

    Absolute error trains from distinct (value, target) pairs instead: ``values`` ascending
    with repeats (a split never separates equal values), ``targets`` the pairs' targets, of
    shape (n_values,) or (n_outputs, n_values), and ``weight`` their summed weights, which
    the median index reads as float32 (exact for whole numbers up to 2**24).

    Returns what train_univariate returns, with bins of positions into ``values`` instead of
    rows; the last bin, the missing-value bin, is empty. With whole-number weights and class
    targets every sum is exact and the result is that of the rows bit for bit; sums of other
    weights or of y are added in another order than over the rows, so they may differ in the
    last bits and, where two candidate splits score within those bits, choose the other one.
    """
    ...
def route(values: npt.NDArray[np.float32], upper: npt.NDArray[np.float32], missing_bin: int,
          special_values: npt.NDArray[np.float32] = ...,
          special_bins: npt.NDArray[np.int64] = ...) -> npt.NDArray[np.int64]: ...
def columns_as_rows(x: npt.NDArray[np.float32], first: int,
                    stop: int) -> npt.NDArray[np.float32]:
    """Columns ``first`` to ``stop - 1`` of the 2-D float32 ``x`` (any strides) as the rows of a
    new C-ordered array of shape (stop - first, n), in one pass over the rows of ``x``."""
    ...
def encode_numeric(x: npt.NDArray[np.float32], out: npt.NDArray[np.float64], *,
                   columns: list[int], starts: list[int], upper: list[npt.NDArray[np.float32]],
                   missing_bins: list[int], special_values: list[npt.NDArray[np.float32]],
                   special_bins: list[npt.NDArray[np.int64]],
                   tables: list[npt.NDArray[np.float64]]) -> None:
    """Routes columns ``columns`` of ``x`` (float32, 2-D) as :func:`route` does, each by its
    ``upper``, ``missing_bins``, ``special_values`` and ``special_bins`` entry, and writes row
    ``b`` of its table, of shape (n_bins, width), into ``out[i, start:start + width]`` for a
    value ``x[i, column]`` of bin ``b``. ``out`` is float64, 2-D, with the rows of ``x``; it is
    written without the GIL, so no other code should use it meanwhile."""
    ...
def count_classes(values: npt.NDArray[np.float32], upper: npt.NDArray[np.float32],
                  codes: list[npt.NDArray[Any]], n_classes: int, *,
                  owned: bool = False) -> npt.NDArray[np.int64]:
    """Rows of every class (``codes``, one array per output, each in [0, n_classes) and at most
    65535) in every bin of ``values`` routed by ``upper`` as :func:`route` routes them: shape
    (n_outputs, upper.size + 2, n_classes), the last bin holding the non-finite values.
    ``values`` and uint8 or uint16 ``codes`` are read in place, whatever their strides, with the
    GIL held; with ``owned`` (``values`` a copy no other code can reach) the codes are checked
    and copied with it, and the counting runs without it."""
    ...
def finite_order_statistics(values: npt.NDArray[np.float32], ranks: npt.NDArray[np.uint64], *,
                            owned: bool = False) -> tuple[int, npt.NDArray[np.float32]]:
    """The count of the finite ``values`` (1-D, read in place with the GIL held, or without it
    when ``owned``: a copy no other code can reach) and their values at ``ranks`` of the
    ascending order, as sorting them gives (-0.0 and +0.0 being equal there); every rank must
    lie below the count. Two passes over ``values``, one without ranks."""
    ...
def merge_adjacent(objective: str, max_bins: int, *,
                   events: npt.NDArray[np.float64] | None = ...,
                   non_events: npt.NDArray[np.float64] | None = ...,
                   event_rows: npt.NDArray[np.float64] | None = ...,
                   non_event_rows: npt.NDArray[np.float64] | None = ...,
                   weight: npt.NDArray[np.float64] | None = ...,
                   sum_y: npt.NDArray[np.float64] | None = ...,
                   sum_y2: npt.NDArray[np.float64] | None = ...,
                   rows: npt.NDArray[np.float64] | None = ...,
                   cost: npt.NDArray[np.float64] | None = ..., min_bin_size: float = ...,
                   min_bin_events: float = ..., monotonic_trend: str | None = ...,
                   min_diff: float = ..., max_pvalue: float | None = ...,
                   iv_smoothing: float = ...
                   ) -> tuple[npt.NDArray[np.float64], list[npt.NDArray[np.int64] | None],
                              list[str | None]]:
    """The exact merge of adjacent pre-bins (core/adjacent_merge.hpp) for every bin count
    1..max_bins: (values, NaN where infeasible; cuts, the first pre-bin of every bin after
    the first, None where infeasible; trends). Binary targets give ``events`` and
    ``non_events`` weights (rows default to them), real targets ``weight``, ``sum_y``,
    ``sum_y2`` (``rows`` default to the weights); ``cost`` is the (n+1, n+1) matrix of the
    cost objective. Runs without the GIL."""
    ...
def column_statistics(values: npt.NDArray[np.float32] | npt.NDArray[np.float64],
                      weight: npt.NDArray[np.float64] | None = ..., *,
                      codes: list[npt.NDArray[np.int64]] | None = ..., n_classes: int = ...,
                      targets: list[npt.NDArray[np.float64]] | None = ...,
                      inverse: bool = ..., max_keys: int | None = ...) -> dict[str, Any]:
    """Per distinct float32 value of ``values`` (1-D, any stride; non-finite values one NaN
    key, last; -0.0 as 0.0) over the rows of positive ``weight`` (None: every row, weight 1):
    ``keys``, ``rows`` and ``weight``, with ``codes`` (per output, class indices below
    ``n_classes``) ``class_weight`` and ``class_rows`` of shape (outputs, keys, classes), with
    ``targets`` (per output) ``sum_y``, ``sum_y2``, ``min_y`` and ``max_y`` of shape
    (outputs, keys); ``mantissa_bits``, fewer than 23 when ``max_keys`` made the keys buckets
    as ``ColumnStatistics.within`` does, and then ``bucket_values``; ``inverse`` (every row's key, -1 for a row of weight
    0; never with buckets); ``irregular``, True when a target holds -0.0 or NaN. One stable
    radix sort and one pass in sorted order, without the GIL; sums are added in row order."""
    ...
