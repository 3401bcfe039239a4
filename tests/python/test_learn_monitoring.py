# The fitted bins applied to another sample: its binning table, and the population stability
# index against the training rows.
import math

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from binforge_learn import SupervisedBinner  # noqa: E402
from binforge_learn._stats import PSI_FLOOR, population_stability  # noqa: E402


def test_psi_follows_the_formula_and_its_rule_for_empty_bins():
    # Training 50/30/20/0/0 rows, new sample 40/30/20/10/0: the fourth bin is empty in
    # training (share PSI_FLOOR there), the fifth in both (no term).
    got = population_stability([50, 30, 20, 0, 0], [40, 30, 20, 10, 0])
    want = (0.4 - 0.5) * math.log(0.4 / 0.5) + (0.1 - PSI_FLOOR) * math.log(0.1 / PSI_FLOOR)
    assert got == pytest.approx(want, rel=1e-12)
    assert population_stability([1, 2, 3], [2, 4, 6]) == 0.0  # same shares, any scale


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(4)
    n = 4000
    X = pd.DataFrame({"x": rng.normal(size=n), "k": rng.choice(["a", "b", "c"], size=n)})
    y = np.where(X["x"] + (X["k"] == "a") + rng.normal(size=n) > 0.5, "bad", "good")
    w = rng.integers(1, 4, size=n).astype(float)
    return X, y, w


def test_stability_by_hand_on_two_bins():
    # x <= 0 and x > 0 split the training rows 50/50 (gini, a clean target).
    x = np.r_[-np.arange(1.0, 51.0), np.arange(1.0, 51.0)]
    y = (x > 0).astype(int)
    est = SupervisedBinner(max_column_pvalue=None).fit(x.reshape(-1, 1), y)
    assert est.binnings_[0].thresholds.tolist() == [0.0]
    new = np.r_[-np.ones(30), np.ones(70)].reshape(-1, 1)
    want = (0.3 - 0.5) * math.log(0.3 / 0.5) + (0.7 - 0.5) * math.log(0.7 / 0.5)
    table = est.stability(new)
    assert table.columns.tolist() == ["feature", "kind", "psi"]
    assert table["psi"][0] == pytest.approx(want, rel=1e-12)
    # Weights: rows of the first bin weighing 7/3 each give it 70% of the weight.
    w = np.r_[np.full(30, 7 / 3), np.ones(70)]
    assert est.stability(new, sample_weight=w)["psi"][0] == pytest.approx(0.0, abs=1e-12)


@pytest.mark.parametrize("target", ["binary", "multiclass", "continuous"])
def test_table_of_the_training_sample_is_the_training_table(fitted, target):
    X, y, w = fitted
    y = {"binary": y, "multiclass": np.where(X["x"] > 1, "high", y),
         "continuous": X["x"].to_numpy() * 2 + 1}[target]
    est = SupervisedBinner(pos_label="good" if target == "binary" else None) \
        .fit(X, y, sample_weight=w)
    for column in ("x", "k"):
        pd.testing.assert_frame_equal(est.binning_table(column, X, y, sample_weight=w),
                                      est.binning_table(column))


def test_table_of_a_new_sample_counts_its_rows(fitted):
    X, y, _ = fitted
    est = SupervisedBinner(pos_label="good", handle_unknown="error").fit(X, y)
    new = X.iloc[:700].copy()
    new.loc[new.index[:5], "k"] = "never seen"
    y_new = y[:700]
    table = est.binning_table("k", new, y_new).iloc[:-1]
    codes = est.transform(new.assign(k=X["k"].iloc[:700]))[:, 1].astype(int)
    codes[:5] = est.n_bins_[1] - 1  # unseen categories: the last bin, not an error
    events = np.bincount(codes, weights=y_new == "good", minlength=est.n_bins_[1])
    np.testing.assert_array_equal(table["count"], np.bincount(codes, minlength=est.n_bins_[1]))
    np.testing.assert_array_equal(table["event"], events)
    # Without y: counts, shares and weights only.
    assert est.binning_table("k", new).columns.tolist() == ["bin", "count", "count_share",
                                                            "weight"]
    assert est.stability(new)["psi"].notna().all()


@pytest.mark.parametrize("call, message", [
    (lambda est, X, y: est.binning_table("x", X, np.where(y == "bad", "worse", y)),
     "y holds 'worse', which is not a class the binner was fitted on"),
    (lambda est, X, y: est.binning_table("x", y=y), "only with X"),
    (lambda est, X, y: est.binning_table("x", X, y[:10]), "y has shape"),
])
def test_sample_tables_refuse_what_does_not_fit(fitted, call, message):
    X, y, _ = fitted
    est = SupervisedBinner(pos_label="good").fit(X, y)
    with pytest.raises(ValueError, match=message):
        call(est, X, y)


def test_report_of_a_second_sample_adds_stability_and_its_tables(fitted, tmp_path):
    X, y, _ = fitted
    est = SupervisedBinner(pos_label="good").fit(X, y)
    later = X.assign(x=X["x"] + 1.0)  # a shifted numeric column, a stable categorical one
    path = est.write_report(tmp_path / "r.html", X_test=later, y_test=y)
    page = path.read_text(encoding="utf-8")
    stability = page.split('id="stability"')[1].split("</section>")[0]
    psi = est.stability(later)["psi"].to_numpy()
    assert psi[0] > 0.25 > 0.1 > psi[1]
    assert stability.count("significant shift") == 1 and stability.count(">stable<") == 1
    for j in range(2):
        section = page.split(f'id="column-{j}"')[1].split("</section>")[0]
        second = section.split("<h3>On the second sample</h3>")[1]
        assert second.count("<tr") == est.binning_table(j).shape[0] + 1  # header + rows
        assert "woe" in second  # y_test was given
    with pytest.raises(ValueError, match="y_test needs X_test"):
        est.to_html(y_test=y)
