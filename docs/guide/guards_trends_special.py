"""
Guards, trends, special and missing values
==========================================

A tree grown to ten bins finds ten bins in a column of pure noise. The guards stop that; the
trend makes bins a scorecard can explain; special and missing values keep bins of their own.
"""

# sphinx_gallery_start_ignore
import os

os.chdir(os.environ["BINFORGE_ROOT"])
# sphinx_gallery_end_ignore
import numpy as np
import pandas as pd

from binforge_learn import SupervisedBinner

rng = np.random.default_rng(1)
n = 5000
income = rng.lognormal(10, 0.5, n)
noise = rng.normal(size=n)
p = 1 / (1 + np.exp(-(-1.5 - 0.8 * (np.log(income) - 10) / 0.5)))
default = (rng.random(n) < p).astype(int)
income[rng.random(n) < 0.04] = -999          # a code meaning "not declared"
income[rng.random(n) < 0.03] = np.nan        # missing
X = pd.DataFrame({"income": income, "noise": noise})

# %%
# The column test (``max_column_pvalue``)
# ---------------------------------------
# After the tree, each column is tested as a whole on groups drawn *without looking at the
# target*: five equal-frequency bins of a numeric column, or the categories of a categorical one
# (rare ones pooled). Pearson's chi-square on the groups' class table (class targets) or the
# one-way analysis of variance (real values) decides; a column whose target does not depend on
# those groups at level ``max_column_pvalue`` (default 0.01) keeps one bin. Because the groups
# are target-blind, the p-value is honest. ``None`` turns the test off.

guarded = SupervisedBinner(method="tree").fit(X, default)
unguarded = SupervisedBinner(method="tree", max_column_pvalue=None).fit(X, default)
pd.DataFrame({"bins (guarded)": guarded.n_bins_, "IV (guarded)": guarded.strengths_,
              "bins (off)": unguarded.n_bins_, "IV (off)": unguarded.strengths_},
             index=X.columns)

# %%
# ``fitted_binning_[column].one_bin_reason`` says why a column has one bin:

print(guarded.fitted_binning_["noise"].one_bin_reason)

# %%
# Two finer guards merge adjacent value bins; both are off by default.
#
# * ``min_bin_events`` (binary targets): the fewest event rows and non-event rows a value bin
#   may hold; a bin short of either merges into its more similar neighbour.
# * ``max_pvalue``: merge while some pair of neighbours does not differ at that level, the most
#   similar pair first (chi-square on the two bins' class table, Welch's t for real values).
#   The tree chose the bins to differ, so these p-values are optimistic: a level that merges
#   noise also merges real gradations on few rows.
#
# With sample weights the tests weight the shares, means and variances but take row counts as
# sample sizes, so scaling every weight changes nothing. Special bins and the missing bin are
# never merged.
#
# Monotone trends
# ---------------
# ``monotonic_trend`` makes the event rate (binary) or mean (real) of a numeric column's
# intervals rise (``"ascending"``), fall (``"descending"``), take whichever direction keeps the
# larger IV (``"auto"``), or turn once (``"peak"``, ``"valley"``). With ``method="tree"`` it
# merges neighbours by pool-adjacent-violators; with ``method="optimal"`` it is a constraint of
# the optimum. ``trends_`` records the direction taken.

trended = SupervisedBinner(monotonic_trend="auto").fit(X, default)
print("trend:", trended.trends_[0])
trended.binning_table("income")[["bin", "count", "event_rate", "woe"]]

# %%
# Special values
# --------------
# ``special_values`` keeps codes such as ``-999`` (numeric columns, compared as float32) or
# ``"N/A"`` (categorical columns) out of the trees. Their rows fill bins of their own, labelled
# ``Special: -999``, after the value bins and before the missing bin; ``special_bins="pooled"``
# gives a column's special values one bin together. A list applies to every column, a dict maps
# columns to lists.

special = SupervisedBinner(monotonic_trend="auto", special_values={"income": [-999]}).fit(X, default)
table = special.binning_table("income")
table[["bin", "count", "event", "event_rate", "woe"]]

# %%
# Without the special value, ``-999`` sat in the lowest interval and pulled its event rate.
# A special bin's WoE uses the same smoothed formula as any bin (see :doc:`reading_tables`):
# one without events gets a finite, negative WoE; one without training rows encodes as 0.
#
# Missing values
# --------------
# A numeric column's last bin holds NaN and ±inf (and float64 values beyond float32's range).
# In a categorical column, None and NaN are the category :data:`~binforge_learn.MISSING`,
# grouped like any other. A bin empty in the fit encodes as WoE 0, or as the training prior with
# ``encode="target"``.

print(special.transform(pd.DataFrame({"income": [np.nan, -999, 30000.0], "noise": 0.0})))
