# The reviewer's views of the HTML report: ranking metrics of a score (ROC, KS, gains by band)
# against hand-computed cases and scikit-learn, PSI per bin, the number notation of a column,
# why a one-bin column has one bin, and the page of a binner and of a scorecard.
import json
import re

import numpy as np
import pandas as pd
import pytest

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from sklearn.metrics import roc_auc_score  # noqa: E402

from binforge_learn import FittedBinning, Scorecard, SupervisedBinner  # noqa: E402
from binforge_learn._gains import curves, gains_table, psi_terms  # noqa: E402
from binforge_learn._plots import _draw_binning  # noqa: E402
from binforge_learn._report import _number_format, _second_table  # noqa: E402


def _brute_ks(score, event, w):
    # Every threshold t: the weight share of each class with a score of at least t.
    best = 0.0
    for t in np.unique(score):
        top = score >= t
        best = max(best, abs(w[top & event].sum() / w[event].sum()
                             - w[top & ~event].sum() / w[~event].sum()))
    return best


def test_curves_of_a_hand_case_count_ties_half():
    score = np.array([0.9, 0.8, 0.8, 0.3, 0.1])
    event = np.array([1, 1, 0, 0, 0], dtype=bool)
    c = curves(score, event)
    # Pairs (event, non-event): 0.9 beats all three, 0.8 ties one and beats two.
    assert c.auc == pytest.approx(5.5 / 6) and c.gini == pytest.approx(2 * 5.5 / 6 - 1)
    assert c.ks == pytest.approx(2 / 3) and c.ks_score == 0.8  # the tied rows move together
    np.testing.assert_allclose(c.events, [0, 0.5, 1, 1, 1])
    np.testing.assert_allclose(c.non_events, [0, 0, 1 / 3, 2 / 3, 1])
    np.testing.assert_allclose(c.depth, [0, 0.2, 0.6, 0.8, 1])
    flipped = curves(-score, event, higher_is_riskier=False)
    assert flipped.auc == pytest.approx(c.auc) and flipped.ks == pytest.approx(c.ks)
    assert curves(score, np.ones(5, dtype=bool)) is None


@pytest.mark.parametrize("seed", range(4))
def test_curves_match_scikit_learn_and_brute_force_on_random_data(seed):
    rng = np.random.default_rng(seed)
    n = 400
    score = np.round(rng.normal(size=n), 1)  # ties, which move together
    event = rng.random(n) < 1 / (1 + np.exp(-score))
    w = rng.uniform(0.2, 3.0, size=n) if seed % 2 else np.ones(n)
    c = curves(score, event, w)
    assert c.auc == pytest.approx(roc_auc_score(event, score, sample_weight=w), abs=1e-12)
    assert c.ks == pytest.approx(_brute_ks(score, event, w), abs=1e-12)
    points = -score  # a score where fewer means riskier ranks the rows the same
    d = curves(points, event, w, higher_is_riskier=False)
    assert d.auc == pytest.approx(c.auc, abs=1e-12) and d.ks == pytest.approx(c.ks, abs=1e-12)


def test_gains_table_of_a_hand_case():
    score = np.array([1.0, 2, 3, 4, 5, 6])
    event = np.array([1, 1, 0, 1, 0, 0], dtype=bool)
    t = gains_table(score, event, [2.0, 4.0], higher_is_riskier=False, number=lambda v: f"{v:g}")
    assert list(t["band"]) == ["\u2264 2", "(2, 4]", "> 4"]
    np.testing.assert_allclose(t["rows"], [2, 2, 2])
    np.testing.assert_allclose(t["events"], [2, 1, 0])
    np.testing.assert_allclose(t["event_rate"], [1, 0.5, 0])
    np.testing.assert_allclose(t["cum_events"], [2 / 3, 1, 1])
    np.testing.assert_allclose(t["cum_non_events"], [0, 1 / 3, 1])
    np.testing.assert_allclose(t["ks"], [2 / 3, 2 / 3, 0])
    risky_high = gains_table(-score, event, [-4.5, -2.5], number=lambda v: f"{v:g}")
    np.testing.assert_allclose(risky_high["events"], t["events"])


def test_gains_table_on_random_data_agrees_with_the_curves():
    rng = np.random.default_rng(5)
    score = rng.normal(size=3000)
    event = rng.random(3000) < 1 / (1 + np.exp(-2 * score))
    edges = np.quantile(score, np.linspace(0, 1, 11)[1:-1])
    t = gains_table(score, event, edges)
    assert t["rows"].sum() == 3000 and t["events"].sum() == event.sum()
    # Each band's cumulative shares are the curves' shares at that band's lowest score.
    c = curves(score, event)
    for k, low in enumerate(np.r_[edges[::-1], -np.inf]):
        top = score > low
        assert t["cum_events"][k] == pytest.approx(top[event].mean())
        assert t["cum_non_events"][k] == pytest.approx(top[~event].mean())
    assert t["ks"].max() <= c.ks + 1e-12 and c.ks - t["ks"].max() < 0.05


@pytest.fixture(scope="module")
def credit():
    df = pd.read_csv(__import__("pathlib").Path(__file__).resolve().parents[2]
                     / "examples" / "data" / "breast_cancer.csv")
    y = df.pop(df.columns[-1]).to_numpy()
    order = np.random.default_rng(0).permutation(len(df))
    tr, te = order[:400], order[400:]
    return df.iloc[tr], y[tr], df.iloc[te], y[te]


def test_psi_per_bin_is_the_formula_and_sums_to_the_column_index(credit):
    X, y, X2, y2 = credit
    b = SupervisedBinner(pos_label="malignant").fit(X, y)
    stability = b.stability(X2)["psi"].to_numpy()
    for j in range(3):
        train, second = b.binning_table(j), b.binning_table(j, X2, y2)
        shown = _second_table(b.fitted_binning_, j, second)
        p = train["count_share"].to_numpy()[:-1]
        q = second["count_share"].to_numpy()[:-1]
        both = (p > 0) & (q > 0)
        p, q = p[both], q[both]
        np.testing.assert_allclose(shown["psi"].to_numpy()[:-1][both], (q - p) * np.log(q / p),
                                   rtol=1e-12)
        assert shown["psi"].iloc[-1] == pytest.approx(stability[j], rel=1e-12)
    # A bin empty on one side counts with the floor share, as the column index does.
    np.testing.assert_allclose(psi_terms([10, 30, 0, 60], [20, 20, 10, 0]).sum(),
                               sum((q - p) * np.log(q / p) for p, q in
                                   [(0.1, 0.4), (0.3, 0.4), (1e-4, 0.2), (0.6, 1e-4)]))


@pytest.mark.parametrize("values, shown", [
    ([0.0, 0.146], ["0.0000", "0.1460"]),                   # zero beside an IV: one notation
    ([0.0312, 0.0001], ["0.03120", "0.00010"]),             # PSI: fixed down to 1e-4
    ([0.5, 0.00015], ["0.50000", "0.00015"]),               # two significant digits kept
    ([0.3, 1e-7], ["0.300000", "0.000000"]),                # at most six decimals
    ([3e-5, 2e-6], ["3.000e-05", "2.000e-06"]),             # only tiny values: e-notation
    ([2.5e9, 0.5], ["2.500e+09", "5.000e-01"]),             # a huge one: e-notation for all
    ([12345678.5, 1.25], ["12345678.5000", "1.2500"]),      # ordinary large values stay fixed
    ([1, 2, 400], ["1", "2", "400"]),                       # whole numbers as integers
    ([float("inf"), 0.25], ["inf", "0.2500"]),
])
def test_one_notation_per_column(values, shown):
    fmt = _number_format(values)
    assert [fmt(v) for v in values] == shown


@pytest.fixture(scope="module")
def one_bin():
    rng = np.random.default_rng(3)
    n = 1500
    x = rng.normal(size=n)
    y = (rng.random(n) < 1 / (1 + np.exp(-2 * x))).astype(int)
    X = pd.DataFrame({"signal": x, "noise": rng.normal(size=n), "constant": 2.0})
    return X, y


@pytest.mark.parametrize("params, column, reason, words", [
    ({"method": "tree"}, "noise", "column_test", "max_column_pvalue=0.01"),
    ({}, "noise", "bin_count", "max_column_pvalue=0.01"),
    ({}, "constant", "one_value", "single distinct value"),
    ({"max_column_pvalue": None, "min_gain": 0.5}, "signal", "no_split", "min_gain=0.5"),
    ({"method": "tree", "max_column_pvalue": None, "max_pvalue": 1e-300}, "noise", "guards",
     "max_pvalue=1e-300"),
    ({"max_column_pvalue": None, "min_bin_size": 0.6}, "signal", "constraints",
     "min_bin_size=900"),
])
def test_a_one_bin_column_says_why(one_bin, params, column, reason, words):
    X, y = one_bin
    b = SupervisedBinner(**params).fit(X, y)
    record = b.fitted_binning_
    j = list(X.columns).index(column)
    assert record.columns[j].n_learned_bins == 1 and record.columns[j].one_bin_reason == reason
    assert all(c.one_bin_reason is None for c in record.columns if c.n_learned_bins > 1)
    section = b.to_html().split(f'id="column-{j}"')[1].split("</section>")[0]
    assert re.search(r'<p class="why">One bin: [^<]*' + re.escape(words), section)
    restored = FittedBinning.from_dict(json.loads(json.dumps(record.to_dict())))
    assert restored.columns[j].one_bin_reason == reason


def test_a_loaded_reason_must_fit_the_column(one_bin):
    X, y = one_bin
    d = json.loads(json.dumps(SupervisedBinner().fit(X, y).fitted_binning_.to_dict()))
    d["columns"][0]["one_bin_reason"] = "guards"  # the signal column has several bins
    with pytest.raises(ValueError, match="one_bin_reason='guards' explains one bin"):
        FittedBinning.from_dict(d)
    d["columns"][0]["one_bin_reason"] = "bad luck"
    with pytest.raises(ValueError, match="one_bin_reason"):
        FittedBinning.from_dict(d)


def test_column_plot_draws_the_second_sample_and_keeps_a_flat_axis_sensible(one_bin):
    X, y = one_bin
    b = SupervisedBinner().fit(X.iloc[:1000], y[:1000])
    for name in ("signal", "noise"):
        second = b.binning_table(name, X.iloc[1000:], y[1000:])
        fig = _draw_binning(b.fitted_binning_, name, "auto", None, managed=False, second=second)
        bars, line = fig.axes
        drawn = {ln.get_label(): ln.get_ydata() for ln in line.get_lines()}
        key = next(k for k in drawn if k.endswith("(second)"))
        learned = b.fitted_binning_.columns[list(X.columns).index(name)].n_learned_bins
        np.testing.assert_allclose(drawn[key], second["event_rate"].to_numpy()[:learned])
        dashed = [p for p in bars.patches if not p.get_fill()]
        np.testing.assert_allclose([p.get_height() for p in dashed],
                                   second["count_share"].to_numpy()[:-1])
        low, high = line.get_ylim()
        if name == "noise":  # one bin: a fixed span about its rates, within [0, 1]
            rates = [b.binning_table(name)["event_rate"].iloc[0], second["event_rate"].iloc[0]]
            assert 0 <= low <= min(rates) and max(rates) <= high <= 1
            assert high - low == pytest.approx(0.1)
        fig.canvas.draw()
        legend = line.get_legend().get_window_extent()
        assert legend.y0 >= bars.get_window_extent().y1 - 1  # above the bars, covering none
        plt.close(fig)


def _table_after(page, marker):
    return page.split(marker, 1)[1].split("</table>")[0]


def _cells(table_html):
    rows = re.findall(r"<tr[^>]*>(.*?)</tr>", table_html, flags=re.S)
    return [re.findall(r"<t[dh][^>]*>(.*?)</t[dh]>", r) for r in rows]


@pytest.mark.parametrize("kind", ["binner", "scorecard"])
@pytest.mark.parametrize("with_test", [False, True])
def test_report_shows_the_score_views(credit, kind, with_test):
    X, y, X2, y2 = credit
    model = SupervisedBinner(pos_label="malignant").fit(X, y) if kind == "binner" else \
        Scorecard(pos_label="malignant").fit(X, y)
    test = (X2, y2) if with_test else (None, None)
    page = model.to_html(*test, X_train=X, y_train=y)
    score = page.split('<section id="score">')[1].split("</section>")[0]
    binner = model if kind == "binner" else model.binner_
    # The metrics table against scikit-learn on the score the page says it shows.
    rows = {r[0]: r for r in _cells(_table_after(score, "<table>"))[1:]}
    assert list(rows) == ["training", "second sample"][:1 + with_test]
    for name, (Xs, ys) in {"training": (X, y), "second sample": (X2, y2)}.items():
        if name not in rows:
            continue
        event = ys == "malignant"
        if kind == "binner":
            risk = binner.set_params(encode="woe").transform(Xs).sum(axis=1)
        else:
            risk = -model.points(Xs)
        assert float(rows[name][3]) == pytest.approx(roc_auc_score(event, risk), abs=1e-4)
    if kind == "scorecard":  # the card's own training KS and Gini
        assert float(rows["training"][5]) == pytest.approx(model.ks_, abs=1e-4)
        assert float(rows["training"][4]) == pytest.approx(model.gini_, abs=1e-4)
    gains = score.split("Gains by score band")[1]
    assert gains.count("<table>") == 1 + with_test
    for table in gains.split("<table>")[1:]:
        body = _cells(table.split("</table>")[0])[1:]
        assert len(body) == 10 and float(body[-1][4]) == 1.0 and float(body[-1][5]) == 1.0
    n_images = page.count("<img")
    assert n_images == X.shape[1] + 2  # ranking, score views, one plot per column
    # Every column's two tables side by side with a second sample; the gains tables too.
    assert page.count('<div class="pair">') == (X.shape[1] if with_test else 0) + 1
    assert ("<h3>On the second sample</h3>" in page) == with_test


def test_score_views_explain_their_absence(credit):
    X, y, X2, y2 = credit
    b = SupervisedBinner(pos_label="malignant").fit(X, y)
    score = b.to_html().split('<section id="score">')[1].split("</section>")[0]
    assert "No labelled rows were given" in score and "<table>" not in score
    reg = SupervisedBinner(target_type="continuous").fit(X.iloc[:, :3], X.iloc[:, 3])
    assert "need a single binary target" in reg.to_html(X_train=X.iloc[:, :3],
                                                        y_train=X.iloc[:, 3])
    with pytest.raises(ValueError, match="X_train and y_train go together"):
        b.to_html(X_train=X)
    with pytest.raises(ValueError, match="not a class the binner was fitted on"):
        b.to_html(X_train=X, y_train=np.where(y == "benign", "other", y))
