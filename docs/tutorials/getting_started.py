"""
Getting started
===============

Five minutes from a CSV file to a binning table and a WoE pipeline. Install first (from a
checkout, see :doc:`/install`)::

    bash scripts/run_demo.sh      # or, into an environment of your own: pip install ".[learn]"

The table is the breast-cancer data bundled in ``examples/data``: 569 rows, 30 numeric
measurements and a ``diagnosis`` that is ``benign`` or ``malignant``.
"""

# sphinx_gallery_start_ignore
import os

os.chdir(os.environ["BINFORGE_ROOT"])  # the data paths below are those of a checkout
# sphinx_gallery_end_ignore
import pandas as pd

from binforge_learn import SupervisedBinner

df = pd.read_csv("examples/data/breast_cancer.csv")
X, y = df.drop(columns="diagnosis"), df["diagnosis"]
y.value_counts()

# %%
# Bin every column
# ----------------
# :class:`~binforge_learn.SupervisedBinner` grows one small tree per column against the target
# and keeps its leaves as bins. With the defaults a column gets at most 10 bins of at least 5%
# of the rows each, and a column whose target does not depend on it keeps a single bin.
#
# ``pos_label`` names the event class of a binary target, whose event rate and WoE the tables
# report (left out, it is the second of the sorted classes, with a warning for text labels).

binner = SupervisedBinner(max_bins=6, pos_label="malignant").fit(X, y)
binner.summary().head(8)

# %%
# ``summary()`` ranks the columns by information value (IV): above 0.3 is usually read as a
# strong predictor, below 0.02 as none.
#
# The binning table
# -----------------
# One row per bin, then the missing-value bin and a ``Totals`` row: rows, shares, the weights
# of non-events and events, the event rate, the weight of evidence and each bin's part of the
# IV. :doc:`/auto_guide/reading_tables` writes out every formula.

table = binner.binning_table("worst_concave_points")
print("event class:", table.attrs["event_class"])
table

# %%
# The same bins drawn: bars are the share of rows, the line is the event rate.

fig = binner.plot_binning("worst_concave_points")

# %%
# A monotone trend
# ----------------
# A scorecard wants the event rate to move one way along a column. ``monotonic_trend="auto"``
# merges neighbouring bins until it does, in the direction of larger IV.

mono = SupervisedBinner(max_bins=6, monotonic_trend="auto", pos_label="malignant").fit(X, y)
mono.binning_table("worst_texture")[["bin", "count", "event_rate", "woe"]]

# %%
# A WoE pipeline
# --------------
# ``encode="woe"`` makes ``transform`` write each bin's WoE, a scale a linear model reads well.
# In a pipeline the binner learns from the training folds only; ``cv=5`` also cross-fits the
# encoding of the rows it was fitted on, so the regression does not see WoE that knew each
# row's own target.

from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import cross_val_score
from sklearn.pipeline import make_pipeline

model = make_pipeline(SupervisedBinner(encode="woe", cv=5, random_state=0, pos_label="malignant"),
                      LogisticRegression(max_iter=5000))
auc = cross_val_score(model, X, y, cv=5, scoring="roc_auc")
print(f"cross-validated AUC: {auc.mean():.4f}")

# %%
# Where next: :doc:`/user_guide` for what each parameter does, :doc:`/auto_tutorials/scorecard`
# for points, reasons, reports and SQL.
