"""Draws docs/binning_plot.png, the plot shown in the README, from the bundled breast-cancer data."""
import os

import matplotlib

matplotlib.use("Agg")
import pandas as pd  # noqa: E402

from binforge_learn import SupervisedBinner  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
cancer = pd.read_csv(os.path.join(ROOT, "examples", "data", "breast_cancer.csv"))
X, y = cancer.drop(columns="diagnosis"), cancer["diagnosis"]
binner = SupervisedBinner(max_bins=6, monotonic_trend="auto").fit(X, y)
fig = binner.plot_binning("worst_perimeter")
fig.savefig(os.path.join(ROOT, "docs", "binning_plot.png"), dpi=90, bbox_inches="tight")
print("wrote docs/binning_plot.png")
