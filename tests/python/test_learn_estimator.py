# SupervisedBinner as a scikit-learn estimator: the library's own checks, parameter and input
# errors, and target handling.
import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")
from sklearn.utils.estimator_checks import parametrize_with_checks

from binforge_learn import SupervisedBinner

WEIGHT_EQUIVALENCE = ("min_bin_size counts rows, not weight, so a fraction of the rows binds "
                      "differently on the repeated table")
GUARD_EQUIVALENCE = ("the guards' tests take row counts as sample sizes, so a weight of k is "
                     "less evidence than k repeated rows")


ROWS_NEEDED = "partial_fit keeps statistics, not rows, so it refuses cv"


def _expected_failures(est):
    if est.cv is not None:
        return {"check_fit_score_takes_y": ROWS_NEEDED,
                "check_n_features_in_after_fitting": ROWS_NEEDED}
    if isinstance(est.min_bin_size, float):
        return {"check_sample_weight_equivalence_on_dense_data": WEIGHT_EQUIVALENCE}
    if est.max_pvalue is not None or est.max_column_pvalue is not None:
        return {"check_sample_weight_equivalence_on_dense_data": GUARD_EQUIVALENCE}
    return {}


@parametrize_with_checks([
    SupervisedBinner(),
    # The raw tree, whose weights act exactly like repeated rows ...
    SupervisedBinner(min_bin_size=1, max_pvalue=None, max_column_pvalue=None, encode="onehot"),
    SupervisedBinner(min_bin_size=1, max_pvalue=None, max_column_pvalue=None, encode="target"),
    # Pooling counts rows, as min_bin_size does; one row is no pool, so weights act as repeats.
    SupervisedBinner(min_bin_size=1, max_pvalue=None, max_column_pvalue=None,
                     categorical_features="all", min_category_size=1),
    SupervisedBinner(min_bin_size=1, max_pvalue=None, max_column_pvalue=None, encode="target",
                     cv=3, random_state=0),
    # ... and the guarded one, with every other convention.
    SupervisedBinner(min_bin_size=1, encode="target", max_pvalue=0.05, min_bin_events=2),
], expected_failed_checks=_expected_failures)
def test_scikit_learn_conventions(estimator, check):
    check(estimator)


@pytest.fixture
def small():
    rng = np.random.default_rng(0)
    X = pd.DataFrame({"a": rng.normal(size=60), "b": rng.choice(["u", "v", "w"], size=60)})
    y = (X["a"] + (X["b"] == "u") > 0.3).astype(int).to_numpy()
    return X, y


@pytest.mark.parametrize("params, fragment", [
    ({"encode": "bins"}, "encode='bins' is not allowed"),
    ({"max_bins": 0}, "max_bins=0 is not allowed"),
    ({"max_bins": 2.5}, "max_bins=2.5"),
    ({"min_bin_size": 0}, "min_bin_size=0 is not allowed"),
    ({"min_bin_size": 1.0}, "fraction in (0, 1)"),
    ({"min_bin_size": True}, "min_bin_size=True"),
    ({"min_gain": -1.0}, "min_gain=-1.0"),
    ({"min_gain": float("nan")}, "min_gain=nan"),
    ({"max_depth": 0}, "max_depth=0"),
    ({"criterion": "squared_error", "target_type": "binary"},
     "for y of class labels (binary) choose 'auto' or one of 'gini'"),
    ({"criterion": "mse"}, "criterion='mse' is not allowed"),
    ({"handle_unknown": "ignore"}, "choose 'bin' or 'error'"),
    ({"target_type": "ordinal"}, "target_type='ordinal' is not allowed"),
    ({"categorical_features": ["c"]}, "column name 'c', which is not a column of X"),
    ({"categorical_features": [5]}, "column position 5, but X has 2 columns"),
    ({"categorical_features": [True]}, "boolean mask of length 1"),
    ({"categorical_features": "some"}, "categorical_features='some' is not allowed"),
    ({"cv": 1, "encode": "woe"}, "cv=1 is not allowed"),
    ({"cv": "folds", "encode": "target"}, "cv='folds' is not allowed"),
])
def test_bad_parameters_are_named_with_their_value(small, params, fragment):
    X, y = small
    with pytest.raises(ValueError) as info:
        SupervisedBinner(**params).fit_transform(X, y)
    assert fragment in str(info.value)
    assert len(str(info.value)) < 400


@pytest.mark.parametrize("weights, fragment", [
    (-np.ones(60), "sample_weight holds -1.0 at row 0; weights must be finite and >= 0"),
    (np.r_[np.ones(59), np.nan], "sample_weight holds nan at row 59"),
    (np.r_[np.ones(59), np.inf], "sample_weight holds inf at row 59"),
    (np.zeros(60), "zero for every row"),
    (np.ones(59), "sample_weight has shape (59,), but X has 60 rows"),
    (np.full(60, 1e39), "above float32's range"),
    (["x"] * 60, "sample_weight must be numbers"),
])
def test_bad_weights_are_refused_before_training(small, weights, fragment):
    X, y = small
    with pytest.raises(ValueError, match=None) as info:
        SupervisedBinner().fit(X, y, sample_weight=weights)
    assert fragment in str(info.value)


@pytest.mark.parametrize("y, kind, classes", [
    (["no", "yes"] * 30, "binary", ["no", "yes"]),
    ([True, False] * 30, "binary", [False, True]),
    ([3, 7, 9] * 20, "multiclass", [3, 7, 9]),
    ([0.0, 1.0] * 30, "binary", [0.0, 1.0]),
    (np.linspace(0, 1, 60), "continuous", None),
    (np.array(["a", "b", "c"] * 20, dtype=object), "multiclass", ["a", "b", "c"]),
])
def test_targets_are_detected_and_encoded(small, y, kind, classes):
    X, _ = small
    text = kind == "binary" and isinstance(classes[1], str)
    est = SupervisedBinner(pos_label=classes[1] if text else None).fit(X, y)
    assert est.target_type_ == kind
    if classes is None:
        assert not hasattr(est, "classes_") and not hasattr(est, "information_values_")
    else:
        assert est.classes_.tolist() == classes
        # The tables count every class by its own label.
        table = est.binning_table("a")
        total = table.iloc[-1]
        counts = np.unique(np.asarray(y), return_counts=True)[1]
        if kind == "binary":
            assert (total["non_event"], total["event"]) == tuple(counts)
        else:
            assert [total[f"weight_{c}"] for c in classes] == list(counts)


@pytest.mark.parametrize("y, params, fragment", [
    ([0.3, 0.7] * 30, {"target_type": "binary"}, "float label 0.3"),
    ([0.5, 1.0, 2.0] * 20, {"target_type": "multiclass"}, "float label 0.5"),
    ([0, 1, 2] * 20, {"target_type": "binary"}, "3 distinct labels"),
    (["a", "b"] * 30, {"target_type": "continuous"}, "needs numeric y"),
    ([0.5, np.nan] * 30, {}, "Input y contains NaN"),
    (["a", None] * 30, {}, "Input y contains NaN"),
    ([0.0, np.inf] * 30, {"criterion": "gini"}, "Input y contains infinity"),
    ([0.0, 1e30] * 30, {"criterion": "entropy"}, "for y of real values"),
    ([0, 1, 2] * 20, {"encode": "woe"}, "encode='woe' needs a binary target"),
    (np.linspace(0, 1, 60), {"criterion": "gini"}, "for y of real values"),
    (None, {}, "requires y to be passed"),
    ([0, 1] * 20, {}, "y has 40 rows but X has 60"),
])
def test_bad_targets_get_one_clear_error(small, y, params, fragment):
    X, _ = small
    with pytest.raises(ValueError) as info:
        SupervisedBinner(**params).fit(X, y)
    assert fragment in str(info.value)


def test_float_labels_are_never_truncated(small):
    # The native module would cast 0.3 and 0.7 to class 0; here they are real values.
    X, _ = small
    y = np.where(X["a"] > 0, 0.7, 0.3)
    est = SupervisedBinner().fit(X, y)
    assert est.target_type_ == "continuous"
    table = est.binning_table("a")
    assert set(np.round(table["mean"][:-2].dropna(), 12)) <= {0.3, 0.7}


def test_multi_output_targets(small):
    X, y = small
    Y = np.column_stack([y, np.where(X["b"] == "v", "p", "q")])
    est = SupervisedBinner(encode="target", min_bin_size=1).fit(X, Y)
    assert est.n_outputs_ == 2 and [list(c) for c in est.classes_] == [["0", "1"], ["p", "q"]]
    assert est.transform(X).shape == (60, 4)
    assert list(est.get_feature_names_out()) == ["a_y0", "a_y1", "b_y0", "b_y1"]
    # The categorical column separates the second output perfectly.
    table = est.binning_table("b")
    assert set(table["y1_event_rate"][:-2]) == {0.0, 1.0}

    Yr = np.column_stack([X["a"] * 2, -X["a"]])
    reg = SupervisedBinner(encode="target").fit(X, Yr)
    out = reg.transform(X)
    np.testing.assert_allclose(out[:, 0], -2 * out[:, 1])


def test_columns_must_match_between_fit_and_transform(small):
    X, y = small
    est = SupervisedBinner().fit(X, y)
    for changed in (X[["b", "a"]], X.rename(columns={"a": "z"})):
        with pytest.raises(ValueError, match="feature names should match"):
            est.transform(changed)
    with pytest.warns(UserWarning, match="valid feature names"), \
            pytest.raises(ValueError, match="X has 1 features, but SupervisedBinner is expecting 2"):
        est.transform(X[["a"]].to_numpy())
    with pytest.raises(TypeError, match="is binned as numbers but holds 'oops'"):
        est.transform(X.assign(a=["oops"] * 60))


def test_transform_before_fit_is_refused(small):
    from sklearn.exceptions import NotFittedError
    with pytest.raises(NotFittedError):
        SupervisedBinner().transform(small[0])


def test_default_limits_give_a_handful_of_bins():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(569, 1))
    y = (x[:, 0] + rng.normal(size=569) > 0).astype(int)
    est = SupervisedBinner().fit(x, y)
    assert 2 <= est.n_bins_[0] - 1 <= 10
    assert est.min_bin_size_ == 29  # ceil(0.05 * 569)
    assert est.bin_stats_[0].count[:-1].min() >= 29


@pytest.mark.parametrize("encode, width", [("ordinal", 1), ("woe", 1), ("target", 1), ("onehot", None)])
def test_encodings_and_their_names(small, encode, width):
    X, y = small
    est = SupervisedBinner(encode=encode, min_bin_size=5).fit(X, y)
    out = est.transform(X)
    names = est.get_feature_names_out()
    assert out.shape == (60, len(names))
    if width is None:
        assert len(names) == est.n_bins_.sum()
        assert np.all(out.sum(axis=1) == 2)
        assert names[0] == "a_bin0"
    else:
        assert list(names) == ["a", "b"]
    if encode == "target":
        # Each bin's event rate, read back from the table.
        table = est.binning_table("a")
        codes = SupervisedBinner(min_bin_size=5).fit(X, y).transform(X)[:, 0].astype(int)
        np.testing.assert_allclose(out[:, 0], table["event_rate"].to_numpy()[codes])


@pytest.mark.parametrize("encode", ["woe", "target"])
def test_cross_fitting_encodes_each_row_by_the_other_folds(small, encode):
    from sklearn.model_selection import KFold
    X, y = small
    folds = KFold(4, shuffle=True, random_state=1)
    est = SupervisedBinner(encode=encode, min_bin_size=5, cv=folds)
    out = est.fit_transform(X, y)
    for train, test in folds.split(X):
        alone = SupervisedBinner(encode=encode, min_bin_size=5).fit(X.iloc[train], y[train])
        np.testing.assert_array_equal(out[test], alone.transform(X.iloc[test]))
    # The fitted state is the one of a plain fit on every row, and differs from cross-fitting.
    plain = SupervisedBinner(encode=encode, min_bin_size=5).fit(X, y)
    np.testing.assert_array_equal(est.transform(X), plain.transform(X))
    assert not np.array_equal(out, plain.transform(X))


def test_public_names_are_documented():
    import inspect

    import binforge_learn
    assert binforge_learn.__version__ and binforge_learn.__doc__
    for name in binforge_learn.__all__:
        obj = getattr(binforge_learn, name)
        if inspect.isclass(obj):
            assert obj.__doc__, name
            for member, value in vars(obj).items():
                if not member.startswith("_") and callable(getattr(value, "__func__", value)) \
                        or isinstance(value, property):
                    assert inspect.getdoc(getattr(obj, member)), f"{name}.{member}"
        elif callable(obj):
            assert obj.__doc__, name
