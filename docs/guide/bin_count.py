"""
How the bins are chosen
=======================

Every column starts from a small decision tree grown by the native core: best split first, each
split the one that lowers the impurity most (Gini or entropy for classes, squared or absolute
error for real values), until ``max_bins`` leaves, ``max_depth``, ``min_bin_size`` or
``min_gain`` stop it. What happens next is ``method``.

``method="tree"`` keeps the tree's leaves as the bins; the guards and the trend described in
:doc:`guards_trends_special` then merge neighbours.

``method="optimal"`` (the default) treats the tree's leaves as *fine bins* and merges adjacent
fine bins into final bins by an exact optimizer:

1. The fine bins are the leaves of a deeper tree: at most 32, each of at least 1% of the rows
   (never more than a final bin needs), five levels deep unless ``max_depth`` says otherwise.
2. For every bin count *k* = 1 … ``max_bins`` a dynamic programme over the fine bins' sums finds
   the merge of adjacent fine bins into *k* bins with the largest impurity decrease (Gini for a
   binary target, squared error for a real one), under the constraints: ``min_bin_size`` rows
   per bin, ``min_bin_events`` events and non-events per bin, ``monotonic_trend`` on the event
   rates or means, a least step ``min_event_rate_diff`` between neighbouring event rates, and
   ``max_pvalue`` between neighbours. The optimum is exact, not greedy.
3. The count is chosen by a likelihood-ratio test of each *k*-bin optimum against one bin:
   :math:`G_k` is twice the log-likelihood gain (binomial for binary targets, Gaussian for real
   ones, with row counts as sample sizes), and its chi-square p-value on :math:`k - 1` degrees
   of freedom is multiplied by :math:`\\binom{n-1}{k-1}`, the number of ways to cut *n* fine
   bins into *k* runs, which bounds the chance that the best partition searched looks that good
   on noise. The *k* with the smallest corrected p-value wins. If even that p-value, multiplied
   again by the number of counts tried, exceeds ``max_column_pvalue``, the column keeps one bin
   (unless the target-blind column test finds an association).

Everything is read off per fine-bin sums, so a fit over rows, over chunks and over Dask
partitions chooses the same bins. The optimizer serves one binary output, and one real output
under squared error; other targets (multiclass, several outputs, absolute error) keep the tree.
"""

# sphinx_gallery_start_ignore
import os

os.chdir(os.environ["BINFORGE_ROOT"])
# sphinx_gallery_end_ignore
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

from binforge_learn import SupervisedBinner

df = pd.read_csv("examples/data/breast_cancer.csv")
X, y = df.drop(columns="diagnosis"), df["diagnosis"]

tree = SupervisedBinner(method="tree", pos_label="malignant").fit(X, y)
optimal = SupervisedBinner(method="optimal", pos_label="malignant").fit(X, y)
pd.DataFrame({"tree": tree.n_bins_, "optimal": optimal.n_bins_},
             index=X.columns).head(8)

# %%
# The evidence for the count
# --------------------------
# The record keeps, per column, the fine bins and the test behind the count: ``bin_count``
# holds the count chosen and, for every *k*, :math:`\log_{10}` of the corrected p-value of the
# *k*-bin optimum against one bin (0 for *k* = 1, ``None`` where no merge into *k* bins meets
# the constraints).

column = optimal.fitted_binning_["worst_texture"]
choice = column.bin_count
print("bins chosen:", choice.n_bins, " level:", choice.level)
ks = np.arange(1, len(choice.log10_pvalues) + 1)
fig, ax = plt.subplots(figsize=(6, 3))
ax.plot(ks, [np.nan if v is None else v for v in choice.log10_pvalues], marker="o")
ax.axvline(choice.n_bins, color="grey", linestyle=":")
ax.set_xlabel("bins k")
ax.set_ylabel("log10 corrected p-value")
ax.set_title("worst_texture: the count with the smallest corrected p-value wins")
fig.tight_layout()

# %%
# The final bins are unions of fine bins:

optimal.binning_table("worst_texture")[["bin", "count", "event_rate", "woe"]]

# %%
# Constraints in the optimizer
# ----------------------------
# With ``method="optimal"`` a trend and a least step between event rates are part of the
# optimum rather than merges after it:

stepped = SupervisedBinner(monotonic_trend="ascending", min_event_rate_diff=0.1,
                           pos_label="malignant").fit(X, y)
stepped.binning_table("worst_texture")[["bin", "count", "event_rate"]]

# %%
# This page describes the code as it stands; it is run at every build, so it follows the code.
