# Scorecard: points by hand, the regression's probabilities, column selection, reason codes,
# persistence, and the SQL of the total points in SQLite and DuckDB.
import copy
import json
import math
import pickle
import sqlite3
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from sklearn.base import BaseEstimator, ClassifierMixin, clone  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

from binforge_learn import Scorecard, SupervisedBinner  # noqa: E402
from binforge_learn._scorecard import NoColumnWarning, gini_coefficient, ks_statistic  # noqa: E402

DATA = Path(__file__).resolve().parents[2] / "examples" / "data"
RAW = dict(min_bin_size=1, max_column_pvalue=None)  # bins exactly as given or grown


class FixedLinear(ClassifierMixin, BaseEstimator):
    """A linear classifier whose coefficients are set, not learned: points by hand."""

    def __init__(self, coef=(1.0,), intercept=0.0):
        self.coef = coef
        self.intercept = intercept

    def fit(self, X, y, sample_weight=None):
        self.coef_ = np.asarray([self.coef], dtype=float)
        self.intercept_ = np.asarray([self.intercept], dtype=float)
        self.classes_ = np.array([0, 1])
        return self


@pytest.fixture
def two_columns():
    # a: 30 rows at or below 0.5 with 6 events, 20 above with 12; b: 25 "u" rows with 5
    # events, 25 "v" rows with 13 (events spread so the two columns are not aligned).
    a = np.r_[np.full(30, 0.2), np.full(20, 0.9)]
    y = np.r_[np.ones(6), np.zeros(24), np.ones(12), np.zeros(8)].astype(int)
    b = np.array(["u", "v"] * 25, dtype=object)
    b[np.flatnonzero(y)[:5]] = "u"
    b[np.flatnonzero(y)[5:]] = "v"
    b[np.flatnonzero(1 - y)[:20]] = "u"
    b[np.flatnonzero(1 - y)[20:]] = "v"
    X = pd.DataFrame({"a": a, "b": b})
    return X, y


def _woe(e, n, E, N, bins):
    # WoE with half an event and half a non-event added to each of the `bins` non-empty bins.
    return math.log((e + 0.5) / (E + 0.5 * bins)) - math.log((n + 0.5) / (N + 0.5 * bins))


def test_points_of_two_columns_by_hand(two_columns):
    X, y = two_columns
    assert (pd.Series(y).groupby(X["b"]).agg(["size", "sum"]).to_numpy() == [[25, 5], [25, 13]]).all()
    binner = SupervisedBinner(user_splits={"a": [0.5], "b": [["u"], ["v"]]}, **RAW)
    sc = Scorecard(binner, FixedLinear(coef=(0.8, 1.5), intercept=-0.4), min_iv=None,
                   max_correlation=None).fit(X, y)
    factor = 20 / math.log(2)
    offset = 600 - factor * math.log(50)
    share = (offset - factor * -0.4) / 2
    woe_a = [_woe(6, 24, 18, 32, 2), _woe(12, 8, 18, 32, 2), 0.0]  # missing bin: empty
    woe_b = [_woe(5, 20, 18, 32, 2), _woe(13, 12, 18, 32, 2), 0.0]  # unseen bin: empty
    want_a = [share - factor * 0.8 * w for w in woe_a]
    want_b = [share - factor * 1.5 * w for w in woe_b]
    table = sc.points_table()
    assert table["feature"].tolist() == ["a"] * 3 + ["b"] * 3
    np.testing.assert_allclose(table["points"], want_a + want_b, rtol=1e-13)
    # A row's score is the sum of its bins' points, and offset - factor * logit(P(event)).
    rows = pd.DataFrame({"a": [0.2, 0.9, np.nan, 0.9], "b": ["u", "v", "v", "never seen"]})
    want = [want_a[0] + want_b[0], want_a[1] + want_b[1], want_a[2] + want_b[1],
            want_a[1] + want_b[2]]
    np.testing.assert_allclose(sc.points(rows), want, rtol=1e-13)
    logit = sc.decision_function(rows)
    np.testing.assert_allclose(sc.points(rows), offset - factor * logit, rtol=1e-13)
    np.testing.assert_allclose(sc.predict_proba(rows)[:, 1], 1 / (1 + np.exp(-logit)), rtol=1e-13)


def test_rounding_rounds_every_bin_and_sums_the_rounded_points(two_columns):
    X, y = two_columns
    binner = SupervisedBinner(user_splits={"a": [0.5], "b": [["u"], ["v"]]}, **RAW)
    exact = Scorecard(binner, min_iv=None, max_correlation=None).fit(X, y)
    rounded = Scorecard(binner, min_iv=None, max_correlation=None, rounding=True).fit(X, y)
    for p, q in zip(exact.bin_points_, rounded.bin_points_):
        np.testing.assert_array_equal(q, np.round(p))
    codes = [[0, 0], [1, 1], [1, 0]]
    got = rounded.points(pd.DataFrame({"a": [0.2, 0.9, 0.9], "b": ["u", "v", "u"]}))
    want = [rounded.bin_points_[0][i] + rounded.bin_points_[1][k] for i, k in codes]
    np.testing.assert_array_equal(got, want)
    assert np.all(got == np.round(got))
    # Probabilities stay the regression's.
    np.testing.assert_array_equal(rounded.predict_proba(X), exact.predict_proba(X))


@pytest.fixture(scope="module")
def credit():
    rng = np.random.default_rng(5)
    n = 4000
    X = pd.DataFrame({
        "income": rng.lognormal(3, 0.6, n),
        "age": rng.integers(18, 80, n).astype(float),
        "region": rng.choice(["north", "south", "east", "west", "islands"], n),
        "noise": rng.normal(size=n),
    })
    X["income_twin"] = X["income"] * 1.01  # the same bins, so perfectly correlated WoE
    logit = -1.2 - 0.9 * np.log(X["income"] / 20) - 0.02 * (X["age"] - 45) \
        + np.where(X["region"] == "islands", 0.8, 0.0)
    y = np.where(rng.random(n) < 1 / (1 + np.exp(-logit)), "bad", "good")
    X.loc[rng.random(n) < 0.05, "income"] = np.nan
    X.loc[rng.random(n) < 0.04, "age"] = -1.0
    return X, y


def test_regression_and_selection_on_a_credit_table(credit):
    X, y = credit
    binner = SupervisedBinner(encode="woe", cv=3, random_state=0, pos_label="bad",
                              special_values={"age": [-1]})
    sc = Scorecard(binner).fit(X, y)
    sel = sc.selection_.set_index("feature")
    assert sel.loc["noise", "reason"].startswith("IV below")
    # Of the twins the weaker (or later, on a tie) is left out for their correlation.
    assert sel.loc[["income", "income_twin"], "selected"].sum() == 1
    assert "correlation" in sel.loc[sel.index[~sel["selected"]].intersection(
        ["income", "income_twin"]), "reason"].iloc[0]
    assert set(sel.index[sel["selected"]]) >= {"age", "region"}
    # Probabilities are those of the fitted regression on the binner's WoE.
    woe = sc.binner_.transform(X)[:, sc.selected_]
    np.testing.assert_allclose(sc.predict_proba(X), sc.estimator_.predict_proba(woe)[:, ::-1]
                               if sc.classes_[0] == "bad" else sc.estimator_.predict_proba(woe),
                               rtol=1e-12)
    # "bad" is the event: fewer points, more bads.
    assert sc.classes_.tolist() == ["bad", "good"]
    p_bad = sc.predict_proba(X)[:, 0]
    points = sc.points(X)
    assert np.corrcoef(points, np.log(p_bad / (1 - p_bad)))[0, 1] < -0.999999
    assert (sc.predict(X) == np.where(p_bad > 0.5, "bad", "good")).all()
    assert sc.gini_ > 0.3 and 0 < sc.ks_ < 1


def test_ks_and_gini_against_independent_references(rng):
    from scipy.stats import ks_2samp
    from sklearn.metrics import roc_auc_score
    points = np.round(rng.normal(size=500), 1)  # ties across classes
    event = rng.random(500) < 1 / (1 + np.exp(points))
    w = np.ones(500)
    assert ks_statistic(points, event, w) == pytest.approx(
        ks_2samp(points[event], points[~event]).statistic, abs=1e-12)
    assert gini_coefficient(points, event, w) == pytest.approx(
        2 * roc_auc_score(event, -points) - 1, abs=1e-12)
    # Whole-number weights act as repeated rows.
    k = rng.integers(0, 4, 500)
    rep = np.repeat(np.arange(500), k)
    assert ks_statistic(points, event, k.astype(float)) == pytest.approx(
        ks_statistic(points[rep], event[rep], np.ones(rep.size)), abs=1e-12)


def test_reasons_are_the_largest_shortfalls_from_each_columns_best_bin(credit):
    X, y = credit
    sc = Scorecard(SupervisedBinner(encode="woe", pos_label="bad"), max_correlation=None,
                   min_iv=None).fit(X, y)
    rows = X.head(300)
    got = sc.reasons(rows, n=2)
    ordinal = copy.deepcopy(sc.binner_).set_params(encode="ordinal").transform(rows).astype(int)
    names = [str(sc.binner_.feature_names_in_[j]) for j in sc.selected_]
    best = [p[sc.binner_.bin_stats_[j].count > 0].max()
            for p, j in zip(sc.bin_points_, sc.selected_)]
    for r in range(len(rows)):
        short = sorted((-(top - p[ordinal[r, j]]), k)
                       for k, (top, p, j) in enumerate(zip(best, sc.bin_points_, sc.selected_))
                       if top - p[ordinal[r, j]] > 0)[:2]
        pad = 2 - len(short)
        assert got.loc[r, ["reason_1", "reason_2"]].tolist() == \
            [names[k] for _, k in short] + [None] * pad
        np.testing.assert_allclose(got.loc[r, ["shortfall_1", "shortfall_2"]].astype(float),
                                   [-s for s, _ in short] + [np.nan] * pad)
    assert got["reason_1"].notna().any() and got["reason_2"].isna().any()


@pytest.mark.parametrize("labels", [("bad", "good"), ("no", "yes"), ("default", "paid")])
def test_text_labels_need_pos_label(credit, labels):
    X, y = credit
    X, y = X.iloc[:1500], y[:1500]
    text = np.where(y == "bad", labels[0], labels[1]).astype(object)
    with pytest.raises(ValueError, match=rf"classes \['{labels[0]}', '{labels[1]}'\].*"
                                         r"pos_label"):
        Scorecard().fit(X, text)
    # The event named by pos_label scores as the 0/1 indicator of that event does, and its
    # rows get fewer points: the analyst's bads are the card's bads.
    sc = Scorecard(pos_label=labels[0]).fit(X, text)
    indicator = Scorecard().fit(X, (y == "bad").astype(np.int64))
    np.testing.assert_allclose(sc.points(X), indicator.points(X), rtol=1e-12)
    points = sc.points(X)
    assert points[y == "bad"].mean() < points[y == "good"].mean() - 10


def test_pos_label_of_the_scorecard_or_of_its_binner(credit):
    X, y = credit
    X, y = X.iloc[:1500], y[:1500]
    binner = SupervisedBinner(encode="woe", cv=3, random_state=0)
    ours = Scorecard(binner, pos_label="good").fit(X, y)
    theirs = Scorecard(clone(binner).set_params(pos_label="good")).fit(X, y)
    np.testing.assert_array_equal(ours.points(X), theirs.points(X))
    assert ours.binner_.pos_label == "good" and binner.pos_label is None  # not the template
    # "good" as the event: the goods now score fewer points.
    assert ours.points(X)[y == "good"].mean() < ours.points(X)[y == "bad"].mean()
    with pytest.raises(ValueError, match="pos_label='bad' differs from the binner's "
                                         "pos_label='good'"):
        Scorecard(clone(binner).set_params(pos_label="good"), pos_label="bad").fit(X, y)
    # Numbers and bools keep the larger label as the event, with or without pos_label.
    flag = y == "bad"
    np.testing.assert_array_equal(Scorecard(binner).fit(X, flag).points(X),
                                  Scorecard(binner, pos_label=True).fit(X, flag).points(X))


def test_persistence_keeps_every_score(credit, tmp_path):
    X, y = credit
    sc = Scorecard(rounding=False, pos_label="bad").fit(X.iloc[:2000], y[:2000])
    probe = X.iloc[2000:]
    again = Scorecard.from_dict(json.loads(json.dumps(sc.to_dict())))
    pickled = pickle.loads(pickle.dumps(sc))
    for other in (again, pickled):
        np.testing.assert_array_equal(other.points(probe), sc.points(probe))
        np.testing.assert_array_equal(other.predict_proba(probe), sc.predict_proba(probe))
        assert other.to_sql() == sc.to_sql()
        pd.testing.assert_frame_equal(other.points_table(), sc.points_table())
    refit = clone(again).fit(X.iloc[:2000], y[:2000])  # the default binner is seeded
    np.testing.assert_array_equal(refit.points(probe), sc.points(probe))


def _sql_rows(rng, X, n=400):
    """Rows to score: training values, NULL, special codes, unseen categories, extremes."""
    rows = X.sample(n, random_state=1, replace=True).reset_index(drop=True)
    rows.loc[rng.random(n) < 0.1, "income"] = np.nan
    rows.loc[rng.random(n) < 0.1, "age"] = -1.0
    rows.loc[rng.random(n) < 0.05, "age"] = 1e39  # past float32: the missing bin
    rows.loc[rng.random(n) < 0.1, "region"] = "atlantis"
    rows.loc[rng.random(n) < 0.05, "region"] = None
    return rows


@pytest.mark.parametrize("engine", ["sqlite", "duckdb"])
@pytest.mark.parametrize("rounding", [False, True])
@pytest.mark.filterwarnings("ignore::binforge_learn.Float32Warning")  # the 1e39 probes
def test_sql_of_the_total_points_equals_points(credit, rng, engine, rounding):
    X, y = credit
    X = X.drop(columns="income_twin")
    binner = SupervisedBinner(encode="woe", special_values={"age": [-1]}, pos_label="bad")
    sc = Scorecard(binner, min_iv=None, rounding=rounding).fit(X, y)
    rows = _sql_rows(rng, X)
    want = sc.points(rows)
    sql = sc.to_sql(column_names={"region": "Region Name"})
    frame = rows.rename(columns={"region": "Region Name"})
    if engine == "sqlite":
        db = sqlite3.connect(":memory:")
        frame.to_sql("t", db, index=False)
        got = [r[0] for r in db.execute(f"SELECT {sql} FROM t ORDER BY rowid")]
        db.close()
    else:
        duckdb = pytest.importorskip("duckdb")
        con = duckdb.connect()
        con.register("t", frame.assign(__row=np.arange(len(frame))))
        got = [r[0] for r in con.execute(f"SELECT {sql} FROM t ORDER BY __row").fetchall()]
        con.close()
    np.testing.assert_array_equal(np.asarray(got, dtype=np.float64), want)


def test_no_useful_column_scores_every_row_alike(rng):
    X = pd.DataFrame({"a": rng.normal(size=500), "b": rng.normal(size=500)})
    y = rng.integers(0, 2, 500)
    with pytest.warns(NoColumnWarning, match="min_iv"):
        sc = Scorecard().fit(X, y)
    assert sc.selected_.size == 0
    rate = y.mean()
    np.testing.assert_allclose(sc.predict_proba(X)[:, 1], (y.sum() + 0.5) / (500 + 1.0))
    assert np.unique(sc.points(X)).size == 1
    assert float(sc.to_sql()) == sc.points(X)[0]
    assert abs(sc.predict_proba(X)[0, 1] - rate) < 0.01
    # Its points table is the intercept over every training row, which the report shows.
    table = sc.points_table()
    assert table.to_dict("list") == {
        "feature": ["(intercept)"], "bin": ["(all rows)"], "count": [500],
        "event_rate": [rate], "woe": [0.0], "coefficient": [sc.intercept_],
        "points": [sc.points(X)[0]]}
    assert sc.intercept_ == pytest.approx(math.log((y.sum() + 0.5) / (500 - y.sum() + 0.5)))
    assert "(intercept)" in sc.to_html()


@pytest.mark.parametrize("kwargs, y, message", [
    ({"pdo": 0}, None, "pdo=0 is not allowed"),
    ({"base_odds": -1}, None, "base_odds=-1 is not allowed"),
    ({"max_correlation": 1.5}, None, r"max_correlation=1.5 is not allowed; give a number in"),
    ({"rounding": "yes"}, None, "rounding='yes' is not allowed"),
    ({}, np.arange(60) % 3, "Only binary classification is supported: y is multiclass"),
    ({}, np.linspace(0, 1, 60), "Only binary classification is supported: y is continuous"),
])
def test_bad_settings_and_targets_are_refused(kwargs, y, message):
    X = np.arange(60.0).reshape(-1, 1)
    with pytest.raises(ValueError, match=message):
        Scorecard(**kwargs).fit(X, np.arange(60) % 2 if y is None else y)


def test_report_has_the_scorecard_section(credit, tmp_path):
    X, y = credit
    sc = Scorecard(pos_label="bad").fit(X.iloc[:3000], y[:3000])
    path = sc.write_report(tmp_path / "card.html", X.iloc[3000:], y[3000:])
    html = path.read_text(encoding="utf-8")
    assert '<section id="scorecard">' in html and '<section id="stability">' in html
    assert "Stability index of the score on the second sample" in html
    assert sc.points_table()["feature"].iloc[0] in html
    m = sc.metrics(X.iloc[3000:], y[3000:])
    assert 0 < m["ks"] < 1 and m["gini"] > 0
    assert html.count("<h3>On the second sample</h3>") == X.shape[1]


WEIGHTED_FOLDS = ("cross-fitting deals rows into folds, so k repeated rows fall into several "
                  "folds where a row of weight k stays in one")
TEXT_EVENT = ("text labels need pos_label: the event is not guessed from their sort order, "
              "and the check fits without one")


@parametrize_with_checks([
    Scorecard(SupervisedBinner(cv=3, random_state=0, **RAW), min_iv=None),
    Scorecard(SupervisedBinner(**RAW), min_iv=None, max_correlation=None),
], expected_failed_checks=lambda est: {
    "check_classifiers_classes": TEXT_EVENT,
    **({"check_sample_weight_equivalence_on_dense_data": WEIGHTED_FOLDS}
       if est.binner.cv else {})})
def test_scikit_learn_conventions(estimator, check):
    check(estimator)
