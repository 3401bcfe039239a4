# Criterion names: trimming, lower-casing, accepted aliases and the refusal messages.
import numpy as np
import pytest

import Binforge
from support import CLASSES, CLASSIFIERS, REGRESSORS

CLS_MSG = "criterion must be 'gini', 'entropy', or 'log_loss' (got '{}')"
REG_MSG = "criterion must be 'squared_error' or 'absolute_error' (got '{}')"


def fingerprint(d, X, y, classifier):
    """Bins of a small run where gini and entropy (or squared and absolute error) disagree."""
    features = np.arange(X.shape[1], dtype=np.uint64)
    if classifier:
        d.Train(X, features, y, 3, maxLeafNodes=2)
    else:
        d.Train(X, features, y.astype(np.float32), maxLeafNodes=2)
    return [a.tolist() for a in d.getInSampleDiscretizations()]


@pytest.fixture
def distinguishing_data():
    # Values chosen so that gini and entropy, and squared and absolute error, pick different bins.
    x = np.arange(10, dtype=np.float32)
    y_cls = np.array([2, 1, 0, 2, 0, 1, 1, 1, 0, 0], dtype=np.uint64)
    y_reg = np.array([2, 3, 1, 5, 1, 2, 0, 3, 1, 2], dtype=np.uint64)
    return x.reshape(-1, 1), y_cls, y_reg


@pytest.mark.parametrize("cls", CLASSIFIERS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("name,same_as", [
    ("Gini", "gini"), (" GINI ", "gini"), ("gini", "gini"), (b"gini", "gini"), (bytearray(b"GINI"), "gini"),
    ("Log_Loss", "entropy"), ("entropy\n", "entropy"), ("\t\vENTROPY\f\r", "entropy"), ("log_loss", "entropy"),
])
def test_classification_names(cls, name, same_as, distinguishing_data):
    X, y, _ = distinguishing_data
    assert fingerprint(cls(name), X, y, True) == fingerprint(cls(same_as), X, y, True)


@pytest.mark.parametrize("cls", REGRESSORS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("name,same_as", [
    ("MSE", "squared_error"), ("mse", "squared_error"), (" Squared_Error", "squared_error"),
    (" mae", "absolute_error"), ("MAE\n", "absolute_error"), ("absolute_error", "absolute_error"),
])
def test_regression_names(cls, name, same_as, distinguishing_data):
    X, _, y = distinguishing_data
    assert fingerprint(cls(name), X, y, False) == fingerprint(cls(same_as), X, y, False)


def test_the_criteria_really_differ(distinguishing_data):
    X, yc, yr = distinguishing_data
    for cls, a, b, y, c in [(CLASSIFIERS[0], "gini", "entropy", yc, True),
                            (REGRESSORS[0], "mse", "mae", yr, False)]:
        assert fingerprint(cls(a), X, y, c) != fingerprint(cls(b), X, y, c)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
@pytest.mark.parametrize("raw,shown", [
    ("squared-error", "squared-error"), (" Foo ", "foo"), ("", ""), ("gi ni", "gi ni"),
    ("GINI_", "gini_"), (" \t", ""),
])
def test_refused_names_show_the_normalised_string(cls, raw, shown):
    msg = (CLS_MSG if cls in CLASSIFIERS else REG_MSG).format(shown)
    with pytest.raises(ValueError) as e:
        cls(raw)
    assert str(e.value) == msg


@pytest.mark.parametrize("cls,name", [(CLASSES[0], "mse"), (CLASSES[2], "mae"),
                                      (CLASSES[1], "gini"), (CLASSES[3], "entropy")])
def test_names_of_the_other_kind_are_refused(cls, name):
    with pytest.raises(ValueError, match="^criterion must be"):
        cls(name)


def test_second_init_changes_nothing(distinguishing_data):
    X, y, _ = distinguishing_data
    d = Binforge.UnivariateClassificationDiscretizer("entropy")
    d.__init__("gini")
    assert fingerprint(d, X, y, True) == fingerprint(
        Binforge.UnivariateClassificationDiscretizer("entropy"), X, y, True)
