"""
Numeric and categorical columns
===============================

:class:`~binforge_learn.SupervisedBinner` bins every column of a NumPy array, a pandas or a
polars DataFrame (and Dask or Spark frames, see :doc:`scale_out`). Numeric columns become value
intervals; categorical columns (bool, ``category``, string and text columns, or those named in
``categorical_features``) become groups of categories.

This page uses the bundled penguins table: which penguins are Gentoo, from their island, sex and
measurements.
"""

# sphinx_gallery_start_ignore
import os

os.chdir(os.environ["BINFORGE_ROOT"])
# sphinx_gallery_end_ignore
import numpy as np
import pandas as pd

from binforge_learn import MISSING, SupervisedBinner

df = pd.read_csv("examples/data/penguins.csv")
y = (df["species"] == "Gentoo").map({True: "gentoo", False: "other"})
X = df.drop(columns=["species", "year"])
X.dtypes

# %%
# Numeric columns: intervals
# --------------------------
# A numeric column is read as float32, as the native trees read it. Its bins are intervals
# ``(lower, upper]`` by increasing value, cut halfway between neighbouring training values, and
# one more bin, always last, holds NaN and ±inf. The tree grows best split first until it has
# ``max_bins`` leaves, every leaf holding at least ``min_bin_size`` rows (an int counts rows, a
# float in (0, 1) is a share of them) and every split gaining at least ``min_gain``.

binner = SupervisedBinner(max_bins=4, min_bin_size=0.1).fit(X, y)
binner.binning_table("bill_depth_mm")[["bin", "count", "event", "event_rate", "woe"]]

# %%
# ``bin_edges_`` holds ``[-inf, *thresholds, inf]`` per numeric column (``None`` for a
# categorical one): value bin *k* is ``(edges[k], edges[k + 1]]``.

print(binner.bin_edges_[list(X.columns).index("bill_depth_mm")])

# %%
# Categorical columns: groups
# ---------------------------
# ``island`` and ``sex`` are text, so they are binned as categories. A missing value (None or
# NaN) is one more category, :data:`~binforge_learn.MISSING`, learned like any other; a last bin
# receives categories not seen in the fit.
#
# For a binary target (and for one real output under squared error) the best two-way split of
# a set of categories is a cut of the categories sorted by event rate. So by default
# (``categorical_method="auto"`` → ``"ordered"``) the categories are sorted by their weighted
# event rate and the univariate tree cuts that order: groups are runs of it, and the table lists
# them in that order.

binner.binning_table("island")[["bin", "count", "event_rate", "woe"]]

# %%
# ``category_groups_`` gives the groups as lists (the last, unseen bin is empty):

groups = binner.category_groups_[list(X.columns).index("sex")]
print(groups, "- missing category learned:", any(MISSING in g for g in groups))

# %%
# ``categorical_method="one_vs_rest"`` grows a chain of one-category-against-the-rest splits
# instead; it is what multiclass targets, several outputs and absolute error get, since they
# have no such order. Only categories of at least ``min_bin_size`` rows can be split off.
#
# Rare categories
# ---------------
# Categories seen in fewer than ``min_category_size`` rows (default 5) pool into one "other"
# category before grouping. They stay learned: they route to the pool's group and are listed
# in ``category_groups_``, while labels show them as ``Other (n categories)``.

rng = np.random.default_rng(0)
n = 3000
shop = rng.choice([f"s{i:02d}" for i in range(40)], size=n, p=np.r_[np.full(20, 0.045),
                                                                     np.full(20, 0.005)])
rate = np.where(np.isin(shop, [f"s{i:02d}" for i in range(10)]), 0.35, 0.12)
bought = rng.random(n) < rate
frame = pd.DataFrame({"shop": shop})
shops = SupervisedBinner(min_category_size=30).fit(frame, bought)
shops.binning_table("shop")[["bin", "count", "event_rate"]]

# %%
# Unknown categories and ``handle_unknown``
# -----------------------------------------
# At ``transform`` a category the fit never saw goes to the unseen bin (WoE 0), or with
# ``handle_unknown="error"`` raises a ValueError.

new = pd.DataFrame({"shop": ["s00", "s35", "brand-new"]})
print(shops.transform(new).ravel())

# %%
# Which columns are categorical
# -----------------------------
# ``categorical_features=None`` reads the dtypes; ``"all"``, a boolean mask, or column positions
# or names choose by hand. Integer codes of a category must be named this way, or they are
# binned as numbers.
#
# Bins by hand: ``user_splits`` and ``splits_``
# ---------------------------------------------
# ``user_splits`` fixes the bins of chosen columns: interval edges for a numeric column, a list
# of groups for a categorical one (categories seen in training but listed nowhere form one more
# group). The statistics are learned; the bins are kept as given, by every guard and trend.
# ``splits_`` returns fitted bins in the same shape, to edit and fit again. Edges are compared as
# float32.

splits = binner.splits_
splits["flipper_length_mm"] = [200, 210, 220]
splits["island"] = [["Biscoe"], ["Dream", "Torgersen"]]
edited = SupervisedBinner(user_splits=splits).fit(X, y)
edited.binning_table("flipper_length_mm")[["bin", "count", "event_rate"]]

# %%
# The bin editor (:meth:`~binforge_learn.SupervisedBinner.edit_bins`, shown in
# :doc:`/auto_tutorials/scorecard`) writes a page to move these bins with the mouse and exports
# the same ``user_splits`` JSON.
