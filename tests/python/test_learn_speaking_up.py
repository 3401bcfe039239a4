# What the binner says instead of guessing: the event class of text labels, text among the
# numbers of a column, a first partial_fit chunk of one class, tables of a sample of one class,
# and stability indexes of a sample against itself.
import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from binforge_learn import (EventClassWarning, MixedColumnWarning, OneClassWarning,  # noqa: E402
                            Scorecard, SupervisedBinner)
from binforge_learn._stray import stray_text  # noqa: E402
from binforge_learn._stats import PSI_FLOOR, population_stability  # noqa: E402

RAW = dict(min_bin_size=1, max_column_pvalue=None)


def _caught(fit):
    """The warnings that ``fit()`` issues, every one of them (none filtered away)."""
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        out = fit()
    return out, record


def _of(record, category):
    return [str(w.message) for w in record if issubclass(w.category, category)]


@pytest.fixture(scope="module")
def loans():
    rng = np.random.default_rng(11)
    n = 600
    x = rng.normal(size=n)
    y = np.where(x + rng.normal(size=n) > 0.8, "bad", "good")
    return x.reshape(-1, 1), y


# -- the event class of text labels --------------------------------------------------------

@pytest.mark.parametrize("as_y", [
    lambda y: y.tolist(),
    lambda y: y.astype(object),
    lambda y: pd.Series(y, dtype="string"),
    lambda y: pd.Series(pd.Categorical(y)),
], ids=["list", "object", "pandas-string", "pandas-category"])
def test_text_labels_warn_once_naming_the_event_taken(loans, as_y):
    X, y = loans
    est, record = _caught(lambda: SupervisedBinner(**RAW).fit(X, as_y(y)))
    [message] = _of(record, EventClassWarning)
    assert "the event class is 'good'" in message and "pos_label=" in message
    assert est.fitted_binning_.target.event_class == "good"
    # Choosing the event is quiet and flips the WoE.
    chosen, record = _caught(lambda: SupervisedBinner(**RAW, pos_label="bad").fit(X, as_y(y)))
    assert not _of(record, EventClassWarning)
    woe_good = est.binning_table(0)["woe"].to_numpy()[:-1]
    woe_bad = chosen.binning_table(0)["woe"].to_numpy()[:-1]
    np.testing.assert_allclose(woe_bad, -woe_good, rtol=1e-12)


@pytest.mark.parametrize("y_of", [
    lambda y: (y == "bad").astype(np.int64),
    lambda y: np.where(y == "bad", 2, 1),
    lambda y: y == "bad",
    lambda y: np.where(y == "bad", "bad", np.where(np.arange(y.size) % 2, "good", "fair")),
], ids=["0/1", "1/2", "bool", "three-text-classes"])
def test_numbers_bools_and_multiclass_labels_are_quiet(loans, y_of):
    X, y = loans
    _, record = _caught(lambda: SupervisedBinner(**RAW).fit(X, y_of(y)))
    assert not _of(record, EventClassWarning)


def test_every_way_of_fitting_warns_once(loans):
    X, y = loans
    _, record = _caught(lambda: SupervisedBinner(**RAW, encode="woe", cv=3, random_state=0)
                        .fit_transform(X, y))
    assert len(_of(record, EventClassWarning)) == 1  # not once per fold
    est = SupervisedBinner(**RAW)
    _, first = _caught(lambda: est.partial_fit(X[:300], y[:300]))
    _, later = _caught(lambda: est.partial_fit(X[300:], y[300:]))
    assert len(_of(first, EventClassWarning)) == 1 and not _of(later, EventClassWarning)


def test_a_first_chunk_of_one_class_points_to_classes():
    X = np.arange(20.0).reshape(-1, 1)
    with pytest.raises(ValueError, match=r"y has one class, 'good'.*pass every class with "
                                         r"classes="):
        SupervisedBinner().partial_fit(X[:10], ["good"] * 10)
    est = SupervisedBinner(**RAW, pos_label="bad")
    est.partial_fit(X[:10], ["good"] * 10, classes=["bad", "good"])
    est.partial_fit(X[10:], ["bad"] * 10)
    assert est.binnings_[0].thresholds.tolist() == [9.5]
    # A fit sees every row: there classes= would not help, and is not offered.
    with pytest.raises(ValueError, match="y needs at least two$"):
        SupervisedBinner().fit(X, [0] * 20)


# -- text among the numbers of a column ----------------------------------------------------

def _income(n=1000, words=("unknown",) * 3 + ("n/a",), seed=0):
    rng = np.random.default_rng(seed)
    v = np.round(rng.normal(50, 10, n), 2).astype(object)
    v[4 * np.arange(len(words)) + 1] = list(words)
    v[2] = None
    return v


@pytest.mark.parametrize("frame", [
    lambda v: pd.DataFrame({"income": v, "other": np.arange(v.size, dtype=float)}),
    lambda v: np.column_stack([v, np.arange(v.size, dtype=float).astype(object)]),
    # As a CSV reader leaves it: every value text, the numbers too.
    lambda v: pd.DataFrame({"income": pd.Series([None if x is None else str(x) for x in v],
                                                dtype="string"),
                            "other": np.arange(v.size, dtype=float)}),
    lambda v: pytest.importorskip("polars").DataFrame(
        {"income": [None if x is None else str(x) for x in v],
         "other": np.arange(v.size, dtype=float)}),
], ids=["pandas-object", "numpy-object", "pandas-string", "polars-string"])
def test_a_few_words_in_a_numeric_column_warn_and_keep_it_categorical(frame):
    X = frame(_income())
    y = np.arange(1000) % 2
    est, record = _caught(lambda: SupervisedBinner(**RAW).fit(X, y))
    [message] = _of(record, MixedColumnWarning)
    name = "x0" if isinstance(X, np.ndarray) else "income"
    assert f"X column {name!r} holds numbers but 4 of its 999 values are text ('unknown', " \
           "'n/a')" in message
    assert "NaN" in message and "special_values" in message
    assert [c.kind for c in est.fitted_binning_.columns] == ["categorical", "numeric"]
    # Told which columns are categorical, the binner has nothing to say.
    _, record = _caught(lambda: SupervisedBinner(**RAW, categorical_features=[0]).fit(X, y))
    assert not _of(record, MixedColumnWarning)


@pytest.mark.parametrize("values, found", [
    (_income(words=["unknown"] * 50), None),                     # 50 of 999: 5.005%, too many
    (_income(words=["unknown"] * 49), (49, 999, ["unknown"])),   # 4.9%: still numbers
    (_income(words=["a", "b", "c", "d", "e"]), (5, 999, ["a", "b", "c"])),  # three examples
    (np.array(["north", "south", None, "east"] * 500, dtype=object), None),
    (np.array([1.5, None, np.nan, 3], dtype=object), None),        # numbers and missing values
    (np.array(["12", "7", "3.5"] * 100, dtype=object), None),      # numbers as text, no words
    (np.array([None, np.nan], dtype=object), None),
    (np.array([], dtype=object), None),
], ids=["5.005%", "4.9%", "examples", "words", "numbers", "numeric-text", "missing", "empty"])
def test_stray_text_by_hand(values, found):
    assert stray_text(values) == found


@pytest.mark.parametrize("seed", range(6))
def test_stray_text_against_a_count_by_hand(seed):
    # Columns long enough to take several blocks, with their words wherever chance puts them
    # (also all at the end, or all at the start), near and across the 5% line.
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2_000, 120_000))
    values = rng.normal(size=n).astype(object)
    as_text = rng.random(n) < 0.3
    values[as_text] = [repr(float(v)) for v in values[as_text]]
    values[rng.random(n) < 0.1] = None
    share = rng.choice([0.0, 0.01, 0.049, 0.051, 0.2])
    k = int(share * n)
    where = [rng.choice(n, k, replace=False), np.arange(n - k, n), np.arange(k)][seed % 3]
    values[where] = rng.choice(["unknown", "n/a", "-", "?"], k)
    present = sum(v is not None for v in values)
    words = sum(isinstance(v, str) and v in ("unknown", "n/a", "-", "?") for v in values)
    got = stray_text(values)
    if words and words * 20 <= present:
        assert got is not None and got[:2] == (words, present)
        assert set(got[2]) <= {"unknown", "n/a", "-", "?"}
    else:
        assert got is None


# -- a table on a sample of one class -------------------------------------------------------

@pytest.mark.parametrize("label, lacking", [("bad", "non-events"), ("good", "events")])
def test_a_sample_of_one_class_has_no_woe(loans, label, lacking):
    X, y = loans
    est = SupervisedBinner(**RAW, pos_label="bad").fit(X, y)
    trained = est.binning_table(0)
    assert np.isfinite(trained["woe"].to_numpy()[:-1]).all()
    new = np.linspace(-3, 3, 50).reshape(-1, 1)
    with pytest.warns(OneClassWarning, match=f"the sample holds no {lacking} "
                                             r"\(the event class is 'bad'\)"):
        t = est.binning_table(0, new, [label] * 50)
    assert t["woe"].isna().all() and t["iv"].isna().all()
    # The rest of the table still counts the sample: a rate of 1 or 0 in every filled bin.
    assert t["count"].iloc[-1] == 50 and t["count"].iloc[:-1].sum() == 50
    filled = t["count"].iloc[:-1] > 0
    assert (t["event_rate"].iloc[:-1][filled] == (1.0 if label == "bad" else 0.0)).all()


def test_one_output_of_one_class_leaves_the_other_outputs_alone(loans):
    X, y = loans
    Y = np.column_stack([(y == "bad").astype(int), (X[:, 0] > 0).astype(int)])
    est = SupervisedBinner(**RAW).fit(X, Y)
    new = np.linspace(-3, 3, 40).reshape(-1, 1)
    Y_new = np.column_stack([np.ones(40, dtype=int), (new[:, 0] > 0).astype(int)])
    with pytest.warns(OneClassWarning, match="no non-events .* in output 0"):
        t = est.binning_table(0, new, Y_new)
    assert t["y0_woe"].isna().all() and t["y0_iv"].isna().all()
    assert np.isfinite(t["y1_woe"].to_numpy()[:-1]).all() and np.isfinite(t["y1_iv"]).all()


# -- stability of a sample against itself ---------------------------------------------------

@pytest.mark.parametrize("seed", range(5))
def test_psi_is_exactly_zero_for_proportional_samples_and_the_formula_otherwise(seed):
    rng = np.random.default_rng(seed)
    e = rng.random(12) * rng.integers(0, 2, 12)
    e[0] += 1.0
    for same in (e, e * 3.7, e / e.sum(), (e / e.sum()) / (e / e.sum()).sum()):
        assert population_stability(e, same) == 0.0
    a = rng.random(12) * rng.integers(0, 2, 12)
    a[1] += 1.0
    used = (e > 0) | (a > 0)
    p = np.maximum(e[used] / e.sum(), PSI_FLOOR)
    q = np.maximum(a[used] / a.sum(), PSI_FLOOR)
    assert population_stability(e, a) == pytest.approx(float(np.sum((q - p) * np.log(q / p))),
                                                       rel=1e-12)


def test_the_training_sample_is_stable_exactly(loans):
    X, y = loans
    rng = np.random.default_rng(3)
    X = np.column_stack([X[:, 0], rng.normal(size=X.shape[0]), X[:, 0] ** 2])
    w = rng.integers(1, 5, X.shape[0]).astype(float)
    card = Scorecard(SupervisedBinner(**RAW), pos_label="bad", min_iv=None).fit(X, y, w)
    assert card.score_stability(X, w) == 0.0
    assert (card.binner_.stability(X, w)["psi"] == 0.0).all()
