# The record of a fitted binning: what it holds, how it is saved, what older saves load as, and
# what the estimator does with it at transform time.
import dataclasses
import io
import json
import pathlib
import pickle
import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from binforge_learn import FittedBinning, SupervisedBinner  # noqa: E402
from binforge_learn._files import written_atomically  # noqa: E402
from binforge_learn._report import report_html  # noqa: E402
from binforge_learn._sql import to_sql  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parent / "data"


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(3)
    n = 500
    X = pd.DataFrame({"x": rng.normal(size=n), "k": rng.choice(["a", "b", "c", None], size=n),
                      "z": rng.integers(0, 9, size=n).astype(float)})
    X.loc[::13, "x"] = np.nan
    y = np.where(X["x"].fillna(0) + (X["k"] == "a") + rng.normal(size=n) > 0.5, "bad", "good")
    return X, y, rng.choice([0, 1, 2], size=n)


# ------------------------------------------------------------------ saves of the first format

def _load_first_format(name, how):
    if how == "json":
        return SupervisedBinner.from_dict(json.loads((DATA / f"{name}.json").read_text()))
    if int(np.__version__.split(".")[0]) < 2:
        pytest.skip("these pickles were written under NumPy 2, whose array pickles name "
                    "numpy._core, which NumPy 1 lacks")
    from sklearn.exceptions import InconsistentVersionWarning
    with warnings.catch_warnings():
        # The pickles name the scikit-learn they were written with; a newer one only warns.
        warnings.simplefilter("ignore", InconsistentVersionWarning)
        return pickle.loads((DATA / f"{name}.pkl").read_bytes())


def _tables(binner):
    # Bin labels are left out: their number format changed since (see the changelog). The
    # frame goes through CSV as the saved one did, so both are read the same way.
    frame = pd.concat([binner.binning_table(j).assign(column=j)
                       for j in range(binner.n_features_in_)])
    return _read_tables(io.StringIO(frame.to_csv(index=False)))


def _read_tables(source):
    return pd.read_csv(source, keep_default_na=False, na_values=[""]).drop(columns="bin")


@pytest.mark.parametrize("how", ["json", "pickle"])
@pytest.mark.parametrize("name", ["binary_woe", "multiclass_target"])
def test_binners_saved_in_the_first_format_load_and_act_the_same(name, how):
    # The files were written by the release before the record: its JSON and its pickle, with
    # the encodings and tables it gave on a probe table.
    binner = _load_first_format(name, how)
    probe = pd.read_csv(DATA / "probe.csv", keep_default_na=True)
    probe["region"] = probe["region"].astype(object).where(probe["region"].notna(), None)
    if name == "multiclass_target":
        probe = probe.to_numpy(dtype=object)
    # The saved figures came from NumPy 2; other versions may round a logarithm in the last
    # bit, so they are compared to 1e-12.
    np.testing.assert_allclose(binner.transform(probe), np.load(DATA / f"{name}.transform.npy"),
                               rtol=1e-12, atol=1e-15)
    pd.testing.assert_frame_equal(_tables(binner), _read_tables(DATA / f"{name}.tables.csv"),
                                  rtol=1e-12, atol=1e-15)
    # No attribute of the old layout survives beside the record.
    assert not {"_encodings", "_n_classes"} & set(vars(binner))
    assert {k for k in vars(binner) if k.endswith("_")} <= {
        "fitted_binning_", "n_features_in_", "feature_names_in_"}
    # Saved again, it is in the current format and reads back to an equal record.
    d = binner.to_dict()
    assert d["format"] == "binforge_learn.SupervisedBinner/2"
    again = SupervisedBinner.from_dict(json.loads(json.dumps(d)))
    assert again.fitted_binning_ == binner.fitted_binning_
    if name == "binary_woe":
        record = binner.fitted_binning_
        assert record.target.event_class == "good"
        assert record.settings.criterion == "gini" and record.settings.max_bins == 6
        assert [c.trend for c in record] == ["ascending", None, "descending"]


# ------------------------------------------------------------------ the record itself

def test_record_round_trips_through_json_and_cannot_be_changed(table):
    X, y, _ = table
    binner = SupervisedBinner(pos_label="good", special_values={"z": [8.0]},
                              monotonic_trend="auto").fit(X, y)
    record = binner.fitted_binning_
    back = FittedBinning.from_dict(json.loads(json.dumps(record.to_dict())))
    assert back == record and back is not record
    assert back.names == ["x", "k", "z"] and back.categorical.tolist() == [False, True, False]
    np.testing.assert_array_equal(back.n_bins, binner.n_bins_)
    np.testing.assert_array_equal(back.strengths, binner.strengths_)
    assert back.settings.min_bin_size == binner.min_bin_size_ == 25  # 5% of 500 rows
    assert back["z"].binning.special_groups == [[8.0]]
    with pytest.raises(dataclasses.FrozenInstanceError):
        record.columns = ()
    with pytest.raises(ValueError, match="format"):
        FittedBinning.from_dict({"format": "binforge_learn.SupervisedBinner/2"})


def test_reports_drawn_from_a_restored_record_match_the_binner(table):
    X, y, _ = table
    binner = SupervisedBinner(encode="woe", pos_label="good").fit(X, y)
    record = FittedBinning.from_dict(json.loads(json.dumps(binner.fitted_binning_.to_dict())))
    for column in ("x", "k", 2):
        for value in ("bin", "woe", "target"):
            assert to_sql(record, column, value=value) == binner.to_sql(column, value=value)
        pd.testing.assert_frame_equal(record.binning_table(column), binner.binning_table(column))
    pd.testing.assert_frame_equal(record.summary(), binner.summary())
    page = report_html(record)
    assert all(f'data-column="{c}"' in page for c in X.columns) and "event class" in page
    with pytest.raises(ValueError, match="not a fitted column"):
        record.binning_table("nope")


# ------------------------------------------------------------------ encode at transform time

@pytest.mark.parametrize("restored", [False, True])
def test_encode_set_after_fit_takes_effect_at_transform(table, restored):
    X, y, _ = table
    binner = SupervisedBinner(pos_label="good", min_bin_size=20).fit(X, y)
    if restored:  # as the command line's binning.json gives it back
        binner = SupervisedBinner.from_dict(json.loads(json.dumps(binner.to_dict())))
    for encode in ("woe", "target", "onehot", "ordinal"):
        binner.set_params(encode=encode)
        fresh = SupervisedBinner(min_bin_size=20, encode=encode, pos_label="good").fit(X, y)
        np.testing.assert_array_equal(binner.transform(X), fresh.transform(X))
        assert list(binner.get_feature_names_out()) == list(fresh.get_feature_names_out())
    binner.set_params(encode="bins")
    with pytest.raises(ValueError, match=r"encode='bins' is not allowed; choose one of "
                                         r"'ordinal', 'onehot', 'woe', 'target'"):
        binner.transform(X)


def test_encode_the_target_cannot_give_is_refused_at_transform(table):
    X, _, y3 = table
    binner = SupervisedBinner().fit(X, y3)
    binner.set_params(encode="woe")
    with pytest.raises(ValueError, match="encode='woe' needs a binary target, but y is "
                                         "multiclass"):
        binner.transform(X)
    binner.set_params(encode="target")
    assert binner.transform(X).shape == (len(X), 9)  # three class shares per column


# ------------------------------------------------------------------ atomic writes

@pytest.mark.parametrize("folder", [False, True])
def test_atomic_write_replaces_whole_or_leaves_the_destination(tmp_path, folder):
    dest = tmp_path / "out"
    if folder:
        dest.mkdir()
        (dest / "old.txt").write_text("old")
    else:
        dest.write_text("old")

    def fill(tmp):
        if folder:
            (tmp / "new.txt").write_text("new")
        else:
            tmp.write_text("new")

    with pytest.raises(OSError, match="disk full"):
        with written_atomically(dest, folder=folder) as tmp:
            fill(tmp)
            raise OSError("disk full")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]
    assert (dest / "old.txt" if folder else dest).read_text() == "old"

    with written_atomically(dest, folder=folder) as tmp:
        fill(tmp)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]
    if folder:
        assert sorted(p.name for p in dest.iterdir()) == ["new.txt"]
    else:
        assert dest.read_text() == "new"
