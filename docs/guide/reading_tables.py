r"""
Reading the tables
==================

Every number in a binning table, with its formula. The script below recomputes the table's
columns from these formulas and checks them, so the formulas on this page are the ones the
code uses.

Symbols
-------
For one column of a fitted binner with a binary target, and bins :math:`b = 1, \dots, K`
(value bins, special bins and the missing or unseen bin, all of them):

* :math:`w_b` -- the bin's training weight (its row count when there are no sample weights);
  ``count`` is its rows, ``count_share`` its rows over all rows.
* :math:`e_b`, :math:`n_b` -- the weight of events (the class ``pos_label``, named in
  ``table.attrs["event_class"]``) and of non-events in bin *b*: the ``event`` and ``non_event``
  columns; :math:`w_b = e_b + n_b`.
* :math:`E = \sum_b e_b` and :math:`N = \sum_b n_b` -- their totals over all bins.
* :math:`B` -- the number of **non-empty** bins, those with :math:`w_b > 0`.
* :math:`a` -- the smoothing weight :data:`binforge_learn.WOE_SMOOTHING` = 0.5: this much event
  weight and this much non-event weight is added to every non-empty bin, so that a bin without
  events (or without non-events) still has a finite WoE. It is a weight, not a share, so that
  a weight of *k* acts like *k* copies of a row.

Event rate
----------

.. math:: \mathrm{event\_rate}_b = \frac{e_b}{w_b}

unsmoothed; NaN for an empty bin. The ``Totals`` row holds :math:`E / (E + N)`.

Weight of evidence
------------------
With the smoothed shares of events and non-events of a non-empty bin

.. math::

   p^e_b = \frac{e_b + a}{E + B a}, \qquad p^n_b = \frac{n_b + a}{N + B a},

.. math:: \mathrm{WoE}_b = \ln \frac{p^e_b}{p^n_b}.

Both shares sum to 1 over the non-empty bins. A positive WoE means more events than on
average. An empty bin (:math:`w_b = 0`) has WoE 0 and IV 0, and is not counted in *B*.

Information value
-----------------

.. math:: \mathrm{IV}_b = (p^e_b - p^n_b)\, \mathrm{WoE}_b, \qquad
          \mathrm{IV} = \sum_b \mathrm{IV}_b

with the same smoothed shares; every term is :math:`\ge 0`. The ``iv`` column holds
:math:`\mathrm{IV}_b`, the ``Totals`` row and ``summary()`` hold :math:`\mathrm{IV}`. A common
reading: below 0.02 no predictor, 0.02-0.1 weak, 0.1-0.3 medium, above 0.3 strong. For a
multiclass target ``summary()`` reports the mean one-vs-rest IV over the classes; for real
values the share of the target's weighted variance that the bins explain (between-bin over
total variance).

The special bin's WoE
---------------------
A special bin (see :doc:`guards_trends_special`) is a bin like any other in these sums, so it
counts in *B* when it has training rows. One without events has
:math:`e_b = 0` and

.. math:: \mathrm{WoE}_b = \ln \frac{a / (E + B a)}{(n_b + a) / (N + B a)},

finite, and negative unless its non-events are a tiny share of *N*. A special bin with no
training rows has WoE 0.

Population stability index
--------------------------
Between the training sample and another one, per column, with :math:`p_b` the training share
of bin *b* (by weight) and :math:`q_b` the other sample's share:

.. math:: \mathrm{PSI} = \sum_{b \in U} (q_b - p_b) \ln \frac{q_b}{p_b}

over the bins :math:`U` non-empty in at least one sample; a bin empty in only one counts with a
share of :math:`10^{-4}` there. Below 0.1 reads as stable, 0.1 to 0.25 as a moderate shift,
above 0.25 as a significant one. A scorecard's
:meth:`~binforge_learn.Scorecard.score_stability` applies the same formula to the score's
bands (the training score's deciles).
"""

# sphinx_gallery_start_ignore
import os

os.chdir(os.environ["BINFORGE_ROOT"])
# sphinx_gallery_end_ignore
import numpy as np
import pandas as pd

from binforge_learn import WOE_SMOOTHING, SupervisedBinner

df = pd.read_csv("examples/data/breast_cancer.csv")
X, y = df.drop(columns="diagnosis"), df["diagnosis"]
binner = SupervisedBinner(max_bins=5, pos_label="malignant").fit(X, y)
table = binner.binning_table("mean_texture")
table

# %%
# The formulas, applied to the table's own ``event`` and ``non_event`` columns:

bins = table.iloc[:-1]                      # drop the Totals row
e, n = bins["event"].to_numpy(), bins["non_event"].to_numpy()
w = e + n
a = WOE_SMOOTHING
filled = w > 0
B = int(filled.sum())
pe, pn, woe = np.zeros(len(w)), np.zeros(len(w)), np.zeros(len(w))
pe[filled] = (e[filled] + a) / (e.sum() + B * a)
pn[filled] = (n[filled] + a) / (n.sum() + B * a)
woe[filled] = np.log(pe[filled] / pn[filled])
iv = (pe - pn) * woe
assert np.allclose(woe, bins["woe"]) and np.allclose(iv, bins["iv"])
assert np.isclose(iv.sum(), table["iv"].iloc[-1])
assert np.isclose(iv.sum(), binner.summary().set_index("feature").loc["mean_texture", "iv"])
print(f"B = {B} non-empty bins of {len(bins)}; IV = {iv.sum():.4f}, as in the table")

# %%
# A later sample, and its stability
# ---------------------------------
# ``binning_table(column, X, y)`` routes another sample to the fitted bins and tables it;
# ``stability(X)`` gives the PSI of every column. Here the later sample is the larger tumours,
# a shifted population:

later = X[X["mean_area"] > X["mean_area"].median()]
psi = binner.stability(later).set_index("feature")["psi"]
train_share = table["count_share"].iloc[:-1].to_numpy()
later_share = binner.binning_table("mean_texture", later)["count_share"].iloc[:-1].to_numpy()
used = (train_share > 0) | (later_share > 0)
p, q = np.maximum(train_share[used], 1e-4), np.maximum(later_share[used], 1e-4)
assert np.isclose(np.sum((q - p) * np.log(q / p)), psi["mean_texture"])
psi.sort_values(ascending=False).head(5)
