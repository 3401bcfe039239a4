# Typical use of binforge_learn, type-checked with mypy --strict against the installed package and
# also executed, so the annotations are checked against calls that really work. assert_type fails
# the type check if a result silently degrades to Any. scikit-learn ships no type information,
# hence the ignores on its imports; pandas results (summary, binning_table) are Any for that reason.
import json
import pickle
from typing import Any, assert_type

import numpy as np
import numpy.typing as npt
from sklearn.linear_model import LogisticRegression  # type: ignore[import-untyped]
from sklearn.pipeline import make_pipeline  # type: ignore[import-untyped]

from binforge_learn import (MISSING, WOE_SMOOTHING, BinStats, CategoricalBinning,
                            ColumnStatistics, NumericBinning, SupervisedBinner, binning_from_dict)

rng = np.random.default_rng(0)
n = 600
age = rng.uniform(18.0, 80.0, size=n)
age[::40] = np.nan
region = rng.choice(np.array(["north", "south", "east", "west"], dtype=object), size=n)
region[::37] = None
odds = np.where(np.nan_to_num(age) > 50.0, 2.0, 0.3) * np.where(region == "south", 3.0, 1.0)
default: npt.NDArray[np.int64] = (rng.random(n) < odds / (1.0 + odds)).astype(np.int64)

# One object table: a numeric column with NaN and a text column with None.
X = np.empty((n, 2), dtype=object)
X[:, 0] = age
X[:, 1] = region
weights: list[float] = [2.0 if d else 1.0 for d in default]

binner = SupervisedBinner(max_bins=5, min_bin_size=0.05, categorical_features=[1])
fitted = assert_type(binner.fit(X, default, sample_weight=weights), SupervisedBinner)
codes = assert_type(fitted.transform(X), npt.NDArray[Any])
assert codes.shape == (n, 2)
assert fitted.categorical_.tolist() == [False, True]
n_bins = assert_type(fitted.n_bins_, npt.NDArray[np.int64])
assert (codes.max(axis=0) < n_bins).all()

edges = fitted.bin_edges_[0]
assert edges is not None and edges[0] == -np.inf and edges[-1] == np.inf
groups = fitted.category_groups_[1]
assert groups is not None and groups[-1] == []  # the unseen-category bin is empty
assert any(MISSING in g for g in groups)        # None was learned as a category

numeric = fitted.binnings_[0]
assert isinstance(numeric, NumericBinning)
assert_type(numeric.route([30.0, float("nan")]), npt.NDArray[Any])
assert numeric.route([float("nan")])[0] == numeric.missing_bin

stats = assert_type(fitted.bin_stats_[1], BinStats)
woe, iv = stats.woe_iv()
iv_total = assert_type(stats.strength(), float)
assert np.isclose(iv.sum(), iv_total) and np.isclose(fitted.information_values_[1], iv_total)
assert woe.shape == (int(n_bins[1]),) and WOE_SMOOTHING > 0

ranking: Any = fitted.summary()
assert sorted(ranking["feature"]) == ["x0", "x1"]
assert ranking["iv"].iloc[0] == fitted.strengths_.max()
table: Any = fitted.binning_table("x1")
assert table["bin"].iloc[-1] == "Totals" and int(table["count"].iloc[-1]) == n

# Persistence: JSON-safe dictionaries and pickle give back a binner that transforms the same.
state: dict[str, Any] = json.loads(json.dumps(fitted.to_dict()))
restored = assert_type(SupervisedBinner.from_dict(state), SupervisedBinner)
assert np.array_equal(restored.transform(X), codes)
copied = pickle.loads(pickle.dumps(fitted))
assert isinstance(copied, SupervisedBinner) and np.array_equal(copied.transform(X), codes)
region_bins = binning_from_dict(fitted.binnings_[1].to_dict())
assert isinstance(region_bins, CategoricalBinning) and region_bins == fitted.binnings_[1]

# Cross-fitted WoE in a pipeline; unseen categories go to the unseen bin at prediction time.
woe_binner = SupervisedBinner(encode="woe", cv=3, random_state=0)
model = make_pipeline(woe_binner, LogisticRegression(max_iter=1000))
model.fit(X, default)
new = np.array([[45.0, "south"], [float("nan"), "mars"]], dtype=object)
assert model.predict_proba(new).shape == (2, 2)
woe_names = assert_type(woe_binner.get_feature_names_out(), npt.NDArray[Any])
assert woe_names.tolist() == ["x0", "x1"]

# Real-valued target: target encoding gives the bins' weighted means.
spend = np.nan_to_num(age, nan=40.0) * 10.0 + rng.normal(0.0, 5.0, size=n)
regressor = SupervisedBinner(criterion="absolute_error", encode="target", max_bins=4)
means = regressor.fit(X[:, :1].astype(np.float64), spend).transform(X[:, :1].astype(np.float64))
assert regressor.target_type_ == "continuous" and not hasattr(regressor, "information_values_")
assert means.shape == (n, 1) and np.unique(means).size <= 5

# Chunks of rows: statistics gathered per chunk, merged, and bins over every row so far.
streamed = SupervisedBinner(encode="woe")
for rows in np.array_split(np.arange(n), 3):
    streamed = assert_type(streamed.partial_fit(X[rows], default[rows], classes=[0, 1]),
                           SupervisedBinner)
gathered = assert_type(streamed.column_statistics_, list[ColumnStatistics])
blob: bytes = gathered[0].to_bytes()
assert ColumnStatistics.from_bytes(blob).merge(gathered[0]).rows.sum() == 2 * n
assert np.array_equal(streamed.transform(X), SupervisedBinner(encode="woe").fit(X, default)
                      .transform(X))
