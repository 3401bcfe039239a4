"""
A scorecard, end to end
=======================

A points scorecard on a real table: the *fair* survey shipped with statsmodels (6,366 married
women asked in 1974 about their marriage, age, years married, children, religiousness,
education and occupation). The event is having had an affair. Every step a scorecard needs:
bins, the bin editor, points, reasons, the report, SQL run in SQLite and DuckDB, and the
monitoring of a later sample.
"""

# sphinx_gallery_start_ignore
import os

os.chdir(os.environ["BINFORGE_ROOT"])
# The report and the editor page go next to this page's output, for the download links below.
OUT = os.path.join(os.environ["BINFORGE_ROOT"], "docs", "auto_tutorials", "scorecard_files")
os.makedirs(OUT, exist_ok=True)
# sphinx_gallery_end_ignore
import numpy as np
import pandas as pd
import statsmodels.api as sm
from sklearn.model_selection import train_test_split

from binforge_learn import Scorecard, SupervisedBinner

fair = sm.datasets.fair.load_pandas().data
y = (fair["affairs"] > 0).map({True: "affair", False: "none"})
X = fair.drop(columns="affairs")
X["occupation"] = X["occupation"].astype(int).astype(str)   # codes of a category, not numbers
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0,
                                                    stratify=y)
print(f"{len(X_train)} training rows, {len(X_test)} test rows; "
      f"event rate {np.mean(y_train == 'affair'):.3f}")

# %%
# Bins
# ----
# A scorecard wants bins whose event rate moves one way, so that every step along a column
# means the same thing; ``monotonic_trend="auto"`` picks the direction.

binner = SupervisedBinner(monotonic_trend="auto", pos_label="affair").fit(X_train, y_train)
binner.summary()

# %%

binner.binning_table("rate_marriage")

# %%

fig = binner.plot_binning("yrs_married")

# %%
# The bin editor
# --------------
# :meth:`~binforge_learn.SupervisedBinner.edit_bins` writes one self-contained HTML page (no
# network, nothing loaded from elsewhere) in which bins are merged, cut at the edges of a finer
# tree or, for categorical columns, categories moved between groups, with every count, event
# rate, WoE and IV recomputed in the browser. It exports the edited bins as the JSON that
# ``user_splits`` takes. The page needs a browser, so this build only writes it:

# sphinx_gallery_start_ignore
editor_path = os.path.join(OUT, "edit_bins.html")
# sphinx_gallery_end_ignore
page = binner.edit_bins(editor_path, X_train, y_train, title="fair: bins")
print(page.name, f"{page.stat().st_size // 1024} KiB")

# %%
# :download:`The page written here <scorecard_files/edit_bins.html>` opens in any browser.
# Its export feeds back into a fit, as would a hand edit of ``splits_``:

splits = binner.splits_
splits["age"] = [22, 27, 32]
binner = SupervisedBinner(monotonic_trend="auto", pos_label="affair",
                          user_splits=splits).fit(X_train, y_train)
binner.binning_table("age")[["bin", "count", "event_rate", "woe"]]

# %%
# Points
# ------
# :class:`~binforge_learn.Scorecard` clones the binner with ``encode="woe"``, encodes the
# training rows with cross-fitted WoE, leaves out columns of IV below ``min_iv`` and the weaker
# of two whose WoE correlate beyond ``max_correlation``, fits a logistic regression and scales
# its log-odds to points:
#
# .. math::
#
#    \text{factor} = \frac{\text{pdo}}{\ln 2}, \qquad
#    \text{offset} = \mathrm{base\_score} - \text{factor} \ln(\mathrm{base\_odds}), \qquad
#    \text{score} = \text{offset} - \text{factor}\,\operatorname{logit} P(\text{event}),
#
# so higher scores mean better odds, every ``pdo`` points double the odds against the event,
# and odds of ``base_odds`` score ``base_score``. Bin *k* of selected column *j* (of *m*) is
# worth :math:`(\text{offset} - \text{factor}\, b_0)/m - \text{factor}\, b_j\, \mathrm{WoE}_{jk}`,
# with :math:`b_0` the intercept and :math:`b_j` the column's coefficient; a row's score is the
# sum of its bins' points.

card = Scorecard(binner=binner, pdo=20, base_score=600, base_odds=50, rounding=True)
card.fit(X_train, y_train)
card.selection_

# %%

card.points_table().head(12)

# %%
# On the test rows:

print(card.metrics(X_test, y_test))
scores = card.points(X_test)
print("first scores:", scores[:5])

# %%
# Reasons
# -------
# ``reasons(X, n)`` names, per row, the columns whose points fall furthest below their best
# bin: the adverse-action reasons of a decision.

card.reasons(X_test.head(5), n=3)

# %%
# The report
# ----------
# ``write_report`` writes one HTML file that opens offline: the ranking, a table and plot per
# column, the settings, and for a scorecard its selection, points, KS and Gini on both samples
# and the score's stability.

# sphinx_gallery_start_ignore
report_path = os.path.join(OUT, "report.html")
# sphinx_gallery_end_ignore
card.write_report(report_path, X_test, y_test)
print(os.path.getsize(report_path) // 1024, "KiB")

# %%
# :download:`The report written here <scorecard_files/report.html>`.
#
# SQL in SQLite and DuckDB
# ------------------------
# ``to_sql()`` is one SQL expression, a sum of ``CASE`` expressions, that gives the same doubles
# as ``points(X)``, missing and special values included. It runs where the applicants are:

import sqlite3

import duckdb

sql = card.to_sql()
print(sql[:400], "...")

# %%

with sqlite3.connect(":memory:") as db:
    X_test.to_sql("applicants", db, index=False)
    in_sqlite = np.array([r[0] for r in db.execute(f"SELECT {sql} AS score FROM applicants")])
applicants = X_test  # DuckDB reads the DataFrame by its variable name
in_duckdb = duckdb.sql(f"SELECT {sql} AS score FROM applicants").fetchnumpy()["score"]
print("SQLite equals points():", np.array_equal(in_sqlite, scores),
      "| DuckDB equals points():", np.array_equal(in_duckdb, scores))

# %%
# Monitoring a later sample
# -------------------------
# A later sample drifts. Here it is simulated as the test rows of the shorter marriages, drawn
# twice as often: ``stability`` gives each column's population stability index (see
# :doc:`/auto_guide/reading_tables`), ``score_stability`` the PSI of the score.

rng = np.random.default_rng(0)
weights = np.where(X_test["yrs_married"] < 10, 2.0, 1.0)
later = X_test.sample(n=len(X_test), replace=True, weights=weights / weights.sum(),
                      random_state=rng)
card.binner_.stability(later).sort_values("psi", ascending=False).head(4)

# %%

print(f"score PSI: {card.score_stability(later):.3f} (below 0.1: stable; above 0.25: a "
      "significant shift)")
