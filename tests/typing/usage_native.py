# Typical use of the native module, type-checked with mypy --strict against the installed stubs
# and also executed, so every call blessed by the stubs is one the module really accepts.
# assert_type fails the type check if a result silently degrades to Any.
from typing import Any, assert_type

import numpy as np
import numpy.typing as npt

import Binforge

rng = np.random.default_rng(0)
X: npt.NDArray[np.float64] = rng.normal(size=(60, 3))
X[::7, 1] = np.nan
labels: npt.NDArray[np.int64] = (X[:, 0] > 0).astype(np.int64)
two_outputs = np.stack([labels, 1 - labels], axis=1)
target: npt.NDArray[np.float32] = (X[:, 0] * 2.0).astype(np.float32)
weights: list[float] = [1.0] * 60

uc = Binforge.UnivariateClassificationDiscretizer("entropy")
uc.Train(X, np.array([1], dtype=np.uint64), labels, 2)
uc.Train(X, [0], two_outputs, [2, 2], minLeafSize=5, minGainSplit=0, maxDepth=np.uint8(3),
         maxLeafNodes=4, sample_weight=weights)
bins = assert_type(uc.transform(X[:5]), npt.NDArray[np.uint64])
weights_per_bin = assert_type(uc.getLeafNodeWeights(), list[float])
members = assert_type(uc.getInSampleDiscretizations(), list[npt.NDArray[np.uint64]])
majority = assert_type(uc.getBinPredictions(), npt.NDArray[np.uint64])
leaves = assert_type(uc.numLeaves, int)
assert len(weights_per_bin) == len(members) == leaves + 1
assert majority.shape == (leaves, 2) and bins.dtype == np.uint64

ur = Binforge.UnivariateRegressionDiscretizer(criterion="mae")
ur.Train(X=X.tolist(), features=(2,), y=target, maxLeafNodes=3, sample_weight=np.ones(60))
medians = assert_type(ur.getBinPredictions(), npt.NDArray[np.float32])
assert medians.dtype == np.float32 and ur.transform([[0.0, 1.0, 2.0]]).shape == (1,)
ur.numLeaves = 9

one_hot = np.eye(4, dtype=np.float32)[rng.integers(0, 4, size=60)]
cc = Binforge.CategoricalClassificationDiscretizer(b"gini")
cc.Train(one_hot, np.arange(4), labels, np.int64(2), minLeafSize=0)
assert_type(cc.getBinPredictions(), npt.NDArray[np.uint64])

cr = Binforge.CategoricalRegressionDiscretizer()
cr.Train(one_hot, [0, 1, 2, 3], np.stack([target, target], axis=1), sample_weight=None)
extra_bin = int(cr.transform(np.zeros((1, 4)))[0])
assert extra_bin == cr.numLeaves

untyped: Any = np.asarray(X)  # data from untyped code is still accepted
cr.Train(untyped, [0], target)
