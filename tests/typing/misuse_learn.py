# Calls of binforge_learn that mypy --strict must refuse, each on the line marked with the error
# code it must give; the unmarked calls around them must pass, so the input types are not simply
# refusing everything. Only type-checked (tests/python/test_typing.py), never run: the refused
# calls would fail at run time too.
import numpy as np
import numpy.typing as npt
import polars as pl

from binforge_learn import Scorecard, SupervisedBinner

X = np.zeros((8, 2))
y: npt.NDArray[np.int64] = np.array([0, 1] * 4)
binner = SupervisedBinner()

binner.fit("a.csv", y)  # E: arg-type
binner.fit(X, y).transform(42)  # E: arg-type
binner.fit(X, y, sample_weight=0.5)  # E: arg-type
binner.partial_fit(b"rows", y)  # E: arg-type
binner.binning_table(0, X=3.0)  # E: arg-type
Scorecard().points("a.csv")  # E: arg-type
Scorecard().metrics(X, 1)  # E: arg-type

# Accepted: arrays, rows as lists or tuples, a polars frame and series, a column name for y.
binner.fit([[1.0, "a"], [2.0, "b"]], [0, 1])
binner.fit(((1.0,), (2.0,)), (0, 1), sample_weight=[1.0, 2.0])
frame = pl.DataFrame({"a": [1.0, 2.0], "t": [0, 1]})
binner.fit(frame, frame["t"]).transform(frame.select("a"))
binner.fit(frame, "t")
binner.binning_table(0, X=X, y=y)
Scorecard().fit(X, y).predict_proba(X)
