# Types of the private extension module (module/learn_native.cpp).
from typing import Any

import numpy as np
import numpy.typing as npt

def train_univariate(x: npt.NDArray[np.float32], y: npt.NDArray[Any],
                     n_classes: int | list[int] | None, criterion: str, min_leaf_size: int,
                     min_gain: float, max_depth: int, max_leaf_nodes: int,
                     sample_weight: npt.NDArray[np.float32] | None = ...
                     ) -> tuple[list[npt.NDArray[np.uint64]], npt.NDArray[np.float32],
                                npt.NDArray[Any]]: ...
def route(values: npt.NDArray[np.float32], upper: npt.NDArray[np.float32], missing_bin: int,
          special_values: npt.NDArray[np.float32] = ...,
          special_bins: npt.NDArray[np.int64] = ...) -> npt.NDArray[np.int64]: ...
