"""
Targets and the event class
===========================

``target_type="auto"`` reads y as scikit-learn does: integer, string and bool labels are
classes, non-integral floats are real values (with a regression ``criterion`` numeric y is read
as real values, whole numbers included). ``"binary"``, ``"multiclass"`` and ``"continuous"``
say it outright. A class target needs two classes at least. When ``"auto"`` reads more than 20
distinct whole numbers as classes, a :class:`~binforge_learn.TargetTypeWarning` suggests
``target_type="continuous"``.

For a binary target the **event class** is the one whose event rate and WoE are reported, and
whose probability a :class:`~binforge_learn.Scorecard` scores. It is ``pos_label`` when given,
otherwise the second of the sorted classes (``classes_[1]``). Tables carry it in
``df.attrs["event_class"]``; plots, the report and the command line name it.
"""

# sphinx_gallery_start_ignore
import os

os.chdir(os.environ["BINFORGE_ROOT"])
# sphinx_gallery_end_ignore
import pandas as pd

from binforge_learn import SupervisedBinner

df = pd.read_csv("examples/data/breast_cancer.csv")
X, y = df[["worst_radius", "mean_texture"]], df["diagnosis"]
for event in ("malignant", "benign"):
    table = SupervisedBinner(max_bins=4, pos_label=event).fit(X, y).binning_table("worst_radius")
    print(table.attrs["event_class"], table["woe"].round(2).tolist())

# %%
# Swapping the event class flips the sign of every WoE; the IV is the same.
#
# Several classes
# ---------------
# A multiclass table has the weight and share of each class per bin; ``encode="target"`` writes
# every class's share, and ``summary()`` ranks columns by the mean one-vs-rest IV.

# sphinx_gallery_start_ignore
os.chdir(os.environ["BINFORGE_ROOT"])
# sphinx_gallery_end_ignore
penguins = pd.read_csv("examples/data/penguins.csv")
Xp = penguins[["flipper_length_mm", "island"]]
multi = SupervisedBinner(max_bins=4).fit(Xp, penguins["species"])
multi.binning_table("flipper_length_mm").filter(regex="bin|count$|share_")

# %%
# Real values
# -----------
# For a real target the bins separate means (``squared_error``) or medians
# (``absolute_error``); tables hold each bin's weighted mean, standard deviation, minimum,
# maximum and median, and ``summary()`` the share of variance the bins explain. The progression
# score is a whole number, so ``target_type="continuous"`` says it is a quantity.

# sphinx_gallery_start_ignore
os.chdir(os.environ["BINFORGE_ROOT"])
# sphinx_gallery_end_ignore
diabetes = pd.read_csv("examples/data/diabetes.csv")
reg = SupervisedBinner(max_bins=5, target_type="continuous").fit(diabetes[["bmi"]], diabetes["progression"])
reg.binning_table("bmi")
