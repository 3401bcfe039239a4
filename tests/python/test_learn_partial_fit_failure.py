# A first partial_fit that fails leaves the binner as it was: unfitted, without the column
# names that checking the chunk sets, and pickling as before; the next call starts afresh.
import pickle
import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")

from binforge_learn import SupervisedBinner  # noqa: E402


def _bad_first_calls():
    X = np.column_stack([np.arange(40.0), np.arange(40.0) % 7])
    y = np.arange(40) % 2
    return [
        ("y shorter than X", (X, y[:-1]), {}),
        ("negative weight", (X, y), {"sample_weight": np.r_[-1.0, np.ones(39)]}),
        ("a label outside classes", (X, y + 1), {"classes": [0, 1]}),
    ]


@pytest.mark.parametrize("what, args, kwargs", _bad_first_calls(),
                         ids=[c[0] for c in _bad_first_calls()])
def test_a_failed_first_partial_fit_leaves_the_binner_unfitted(what, args, kwargs):
    from sklearn.exceptions import NotFittedError
    from sklearn.utils.validation import check_is_fitted
    b = SupervisedBinner()
    fresh = pickle.dumps(b)
    with pytest.raises(ValueError):
        b.partial_fit(*args, **kwargs)
    assert not hasattr(b, "feature_names_in_") and not hasattr(b, "n_features_in_")
    assert pickle.dumps(b) == fresh
    with pytest.raises(NotFittedError):
        check_is_fitted(b)
    X, y = args[0], np.arange(40) % 2
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        b.partial_fit(X, y)
        want = SupervisedBinner().partial_fit(X, y)
    assert b.n_features_in_ == 2
    np.testing.assert_array_equal(b.transform(X), want.transform(X))
