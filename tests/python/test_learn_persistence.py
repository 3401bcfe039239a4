# A fitted binner survives every way users store and copy it, with identical output, and its
# JSON form applies without the native module.
import copy
import json
import pickle
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")
import joblib
from sklearn.base import clone

from binforge_learn import SupervisedBinner

# The probe holds 1e39 on purpose (it must route to the missing bin), which warns.
pytestmark = pytest.mark.filterwarnings("ignore::binforge_learn.Float32Warning")


@pytest.fixture(scope="module")
def fitted_cases():
    rng = np.random.default_rng(8)
    n = 300
    X = pd.DataFrame({"x": rng.normal(size=n), "k": rng.choice(["a", "b", "c", None], size=n),
                      "b": rng.random(n) < 0.4, "i": rng.integers(-5, 5, size=n)})
    X.loc[::10, "x"] = np.nan
    X.loc[::7, "x"] = np.inf
    y_bin = (X["x"].fillna(0).clip(-3, 3) + (X["k"] == "a") > 0.2).map({True: "yes", False: "no"})
    y_multi = rng.choice([1, 2, 3], size=n)
    y_reg = rng.normal(size=n)
    cases = [
        SupervisedBinner(encode="woe", pos_label="yes").fit(X, y_bin),
        SupervisedBinner(encode="target", min_bin_size=3).fit(X, y_multi),
        SupervisedBinner(encode="onehot", criterion="absolute_error").fit(X, y_reg),
    ]
    probe = pd.concat([X, pd.DataFrame({"x": [np.nan, -0.0, 1e39], "k": ["zzz", None, "a"],
                                        "b": [True, False, True], "i": [99, 0, -99]})],
                      ignore_index=True)
    return cases, probe


def _round_trips():
    return {
        "pickle": lambda e: pickle.loads(pickle.dumps(e)),
        "joblib": _joblib_round_trip,
        "deepcopy": copy.deepcopy,
        "json": lambda e: SupervisedBinner.from_dict(json.loads(json.dumps(e.to_dict()))),
    }


def _joblib_round_trip(est):
    import io
    buf = io.BytesIO()
    joblib.dump(est, buf)
    buf.seek(0)
    return joblib.load(buf)


@pytest.mark.parametrize("how", list(_round_trips()))
def test_round_trips_keep_output_and_tables(fitted_cases, how):
    cases, probe = fitted_cases
    for est in cases:
        back = _round_trips()[how](est)
        np.testing.assert_array_equal(back.transform(probe), est.transform(probe))
        for col in ("x", "k"):
            pd.testing.assert_frame_equal(back.binning_table(col), est.binning_table(col))
        pd.testing.assert_frame_equal(back.summary(), est.summary())
        assert back.get_params() == est.get_params()
        assert list(back.get_feature_names_out()) == list(est.get_feature_names_out())


def test_clone_gives_an_unfitted_copy_that_refits_identically(fitted_cases):
    cases, probe = fitted_cases
    est = cases[0]
    fresh = clone(est)
    assert not hasattr(fresh, "binnings_")
    X = probe.iloc[:300]
    y = np.where(est.transform(X)[:, 0] > 0, "yes", "no")
    np.testing.assert_array_equal(clone(est).fit(X, y).transform(probe),
                                  clone(fresh).fit(X, y).transform(probe))


def test_json_form_applies_without_the_native_module(fitted_cases, tmp_path):
    cases, probe = fitted_cases
    (tmp_path / "model.json").write_text(json.dumps(cases[0].to_dict()))
    probe.to_pickle(tmp_path / "probe.pkl")
    np.save(tmp_path / "expected.npy", cases[0].transform(probe))
    script = f"""
import sys, json
sys.modules["Binforge"] = None          # importing it now fails
import numpy as np, pandas as pd
from binforge_learn import SupervisedBinner
est = SupervisedBinner.from_dict(json.load(open({str(tmp_path / 'model.json')!r})))
out = est.transform(pd.read_pickle({str(tmp_path / 'probe.pkl')!r}))
assert np.array_equal(out, np.load({str(tmp_path / 'expected.npy')!r}))
try:
    import Binforge
except ImportError:
    print("ok without native")
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert run.stdout.strip() == "ok without native", run.stderr


def test_from_dict_refuses_other_data():
    with pytest.raises(ValueError, match="needs the output of SupervisedBinner.to_dict"):
        SupervisedBinner.from_dict({"format": "something else"})


def test_to_dict_names_a_parameter_it_cannot_store(fitted_cases):
    from sklearn.model_selection import KFold
    X = fitted_cases[1].iloc[:50][["x"]]
    est = SupervisedBinner(cv=KFold(3)).fit(X, np.arange(50) % 2)
    with pytest.raises(TypeError, match=r"parameter cv=KFold"):
        est.to_dict()
