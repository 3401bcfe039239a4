# The command line, run as users run it: `python -m binforge_learn` in a subprocess of this
# interpreter. Its outputs are checked against an in-process fit of the same table.
import json
import os
import pty
import re
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("sklearn")
from binforge_learn import SupervisedBinner  # noqa: E402

DATA = Path(__file__).resolve().parents[2] / "examples" / "data"
PENGUINS = DATA / "penguins.csv"
CANCER = DATA / "breast_cancer.csv"
HAVE_MPL = True
try:
    import matplotlib  # noqa: F401
except ImportError:
    HAVE_MPL = False


def _env():
    # The subprocess imports the package the tests import; relative PYTHONPATH entries are made
    # absolute because the commands run in a scratch folder.
    env = dict(os.environ)
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(str(Path(p).resolve()) if p else p
                                            for p in env["PYTHONPATH"].split(os.pathsep))
    return env


def cli(*args, cwd, stderr=subprocess.PIPE):
    return subprocess.run([sys.executable, "-m", "binforge_learn", *map(str, args)],
                          cwd=cwd, env=_env(), stdout=subprocess.PIPE, stderr=stderr,
                          text=True, timeout=600)


def read_table_csv(path, **kw):
    # Only empty cells are missing: bin labels such as "Missing" or "NA" must stay text.
    return pd.read_csv(path, keep_default_na=False, na_values=[""], **kw)


def weighted_cancer(tmp_path):
    df = pd.read_csv(CANCER)
    df.insert(3, "w", np.random.default_rng(7).integers(1, 4, len(df)))
    path = tmp_path / "cancer_w.csv"
    df.to_csv(path, index=False)
    return path


# Each case: the CSV, the CLI options, and the same fit spelled as estimator parameters (with
# the columns read as text that --categorical names).
CASES = {
    "penguins": (lambda tmp: PENGUINS,
                 ["--target", "species", "--categorical", "year", "--max-bins", "5",
                  "--min-bin-size", "20", "--special", "body_mass_g=3750,4000",
                  "--special", "island=Dream", "--title", "Penguins",
                  "--categorical-method", "one_vs_rest", "--min-category-size", "3",
                  "--max-depth", "2", "--min-gain", "0.001"],
                 dict(target="species", text=["year"], weight=None,
                      params=dict(max_bins=5, min_bin_size=20, categorical_method="one_vs_rest",
                                  max_depth=2, min_gain=0.001,
                                  min_category_size=3,
                                  categorical_features=["island", "sex", "year"],
                                  special_values={"body_mass_g": [3750.0, 4000.0],
                                                  "island": ["Dream"]}))),
    "breast_cancer": (weighted_cancer,
                      ["--target", "diagnosis", "--weight", "w", "--monotonic", "auto",
                       "--criterion", "entropy", "--min-bin-size", "0.1",
                       "--special", "mean_area=1001,1326", "--special-bins", "pooled",
                       "--pos-label", "malignant", "--max-pvalue", "none",
                       "--max-column-pvalue", "none", "--min-bin-events", "4"],
                      dict(target="diagnosis", text=[], weight="w",
                           params=dict(criterion="entropy", min_bin_size=0.1,
                                       pos_label="malignant", min_bin_events=4,
                                       monotonic_trend="auto", categorical_features=[],
                                       special_values={"mean_area": [1001.0, 1326.0]},
                                       special_bins="pooled", max_pvalue=None,
                                       max_column_pvalue=None))),
}


@pytest.mark.parametrize("case", CASES)
def test_bin_outputs_match_an_in_process_fit(tmp_path, case):
    make, options, ref = CASES[case]
    data = make(tmp_path)
    plots = [] if HAVE_MPL else ["--no-plots"]
    r = cli("bin", data, "--out", "out", *options, *plots, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    out = tmp_path / "out"
    assert r.stdout.strip() == str(Path("out") / "report.html")

    df = pd.read_csv(data, dtype={c: str for c in ref["text"]} or None)
    features = [c for c in df.columns if c not in (ref["target"], ref["weight"])]
    w = None if ref["weight"] is None else df[ref["weight"]].to_numpy(float)
    expected = SupervisedBinner(**ref["params"]).fit(df[features], df[ref["target"]], w)

    saved = json.loads((out / "binning.json").read_text())
    loaded = SupervisedBinner.from_dict(saved)
    assert saved["binning"] == expected.to_dict()["binning"]
    np.testing.assert_array_equal(loaded.transform(df[features]),
                                  expected.transform(df[features]))
    assert list(loaded.feature_names_in_) == features

    # The options reached the fit: special bins and trends are in the saved binning.
    labels = {c: loaded.binnings_[j].labels() for j, c in enumerate(features)}
    if case == "penguins":
        assert {"Special: 3750", "Special: 4000"} <= set(labels["body_mass_g"])
        assert "Special: Dream" in labels["island"]
        assert loaded.categorical_[features.index("year")]
        assert all(isinstance(c, str) for c in loaded.binnings_[features.index("year")].categories)
    else:
        assert "Special: 1001, 1326" in labels["mean_area"]
        assert set(loaded.trends_) <= {"ascending", "descending"}

    summary = pd.read_csv(out / "summary.csv")
    pd.testing.assert_frame_equal(summary[list(expected.summary().columns)], expected.summary())
    assert sorted(summary["feature"]) == sorted(features)
    for name, table in zip(summary["feature"], summary["table"]):
        pd.testing.assert_frame_equal(read_table_csv(out / table), expected.binning_table(name),
                                      check_dtype=False, rtol=1e-12)
    if HAVE_MPL:
        pngs = [out / p for p in summary["plot"]] + [out / "ranking.png"]
        assert all(p.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" for p in pngs)
        assert sorted(p.name for p in (out / "plots").iterdir()) == \
            sorted(Path(p).name for p in summary["plot"])
    html = (out / "report.html").read_text()
    assert html.lstrip().lower().startswith("<!doctype html")
    assert ("Penguins" if case == "penguins" else "Binning of cancer_w.csv") in html
    assert all(name in html for name in features)
    # Nothing but the output folder (and the data) is left next to it.
    assert {p.name for p in tmp_path.iterdir()} == {"out"} | (
        {data.name} if data.parent == tmp_path else set())


@pytest.fixture(scope="module")
def fitted(tmp_path_factory):
    """binning.json of both tables (no plots: they are tested above), with its reference fit."""
    root = tmp_path_factory.mktemp("fitted")
    out = {}
    for name, data, options, text in [
            ("penguins", PENGUINS, ["--target", "species", "--categorical", "year",
                                    "--special", "body_mass_g=3750"], ["year"]),
            ("cancer", CANCER, ["--target", "diagnosis", "--columns",
                                "worst_area,mean_texture,mean_radius"], [])]:
        r = cli("bin", data, "--out", name, "--no-plots", "-q", *options, cwd=root)
        assert r.returncode == 0, r.stderr
        path = root / name / "binning.json"
        df = pd.read_csv(data, dtype={c: str for c in text} or None)
        out[name] = (path, data, df, SupervisedBinner.from_dict(json.loads(path.read_text())))
    return out


@pytest.mark.parametrize("name, encode, keep", [
    ("cancer", None, False), ("cancer", "woe", True), ("cancer", "onehot", False),
    ("penguins", "target", True), ("penguins", "label", False), ("penguins", "ordinal", True)])
def test_apply_writes_the_encoding_of_the_saved_binning(tmp_path, fitted, name, encode, keep):
    path, data, df, binner = fitted[name]
    args = ["apply", path, data, "--out", "enc.csv", *(["--encode", encode] if encode else []),
            *(["--keep-columns"] if keep else [])]
    r = cli(*args, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    mode = encode or "ordinal"
    features = list(binner.feature_names_in_)
    # Labels are text even where they look like numbers ("2007").
    got = read_table_csv(tmp_path / "enc.csv",
                         dtype={c: str for c in features} if mode == "label" else None)
    ref = SupervisedBinner.from_dict({**binner.to_dict(), "params": {
        **binner.get_params(), "encode": "ordinal" if mode == "label" else mode}})
    codes = binner.transform(df[features]).astype(np.int64)
    if mode == "label":
        expected = pd.DataFrame({c: np.asarray(binner.binnings_[j].labels(), object)[codes[:, j]]
                                 for j, c in enumerate(features)})
    else:
        expected = pd.DataFrame(ref.transform(df[features]),
                                columns=ref.get_feature_names_out())
    encoded_cols = list(expected.columns)
    pd.testing.assert_frame_equal(got[encoded_cols], expected, check_dtype=False, rtol=1e-15)
    if mode in ("ordinal", "onehot"):
        assert all(pd.api.types.is_integer_dtype(got[c]) for c in encoded_cols)
    if keep:
        # Every other column is carried through unchanged, and each binned column's encoding
        # takes the binned column's place.
        others = [c for c in df.columns if c not in features]
        pd.testing.assert_frame_equal(got[others], df[others], check_dtype=False)
        width = len(encoded_cols) // len(features)
        order = []
        for c in df.columns:
            j = features.index(c) if c in features else None
            order += [c] if j is None else encoded_cols[j * width:(j + 1) * width]
        assert list(got.columns) == order
    else:
        assert list(got.columns) == encoded_cols
    if name == "penguins":
        # "year" was learned as text; the data is read the same way, so no row is unseen.
        j = features.index("year")
        assert (codes[:, j] < binner.binnings_[j].unseen_bin).all()
        assert (codes[:, features.index("body_mass_g")]
                == binner.binnings_[features.index("body_mass_g")].special_bin(0)).sum() \
            == (df["body_mass_g"] == 3750).sum() > 0


@pytest.mark.parametrize("name, encode", [("cancer", "woe"), ("penguins", "label")])
def test_apply_in_chunks_writes_what_one_pass_writes(tmp_path, fitted, name, encode):
    path, data, df, binner = fitted[name]
    whole = cli("apply", path, data, "--out", "whole.csv", "--encode", encode, "-q",
                cwd=tmp_path)
    chunked = cli("apply", path, data, "--out", "chunked.csv", "--encode", encode,
                  "--chunksize", "37", cwd=tmp_path)
    assert whole.returncode == chunked.returncode == 0, chunked.stderr
    assert (tmp_path / "chunked.csv").read_bytes() == (tmp_path / "whole.csv").read_bytes()
    # Progress over the file's bytes, ending at its size.
    steps = [line for line in chunked.stderr.splitlines() if line.startswith("bytes: [")]
    assert len(steps) == -(-len(df) // 37) and steps[-1] == f"bytes: [{data.stat().st_size}/" \
        f"{data.stat().st_size}]"


@pytest.mark.parametrize("target, dropped", [("sex", 11), ("species", 0)])
def test_bin_streams_chunks_into_the_same_outputs(tmp_path, target, dropped):
    # Two sexes: ordered categories; three species: one-against-rest chains, from a file
    # sorted by species, so that the first chunks hold one class.
    whole = cli("bin", PENGUINS, "--target", target, "--out", "whole", "--no-plots", "-q",
                cwd=tmp_path)
    chunked = cli("bin", PENGUINS, "--target", target, "--out", "chunked", "--no-plots",
                  "--chunksize", "37", cwd=tmp_path)
    assert whole.returncode == chunked.returncode == 0, chunked.stderr
    files = sorted(p.relative_to(tmp_path / "whole") for p in (tmp_path / "whole").rglob("*")
                   if p.is_file())
    assert files and files == sorted(p.relative_to(tmp_path / "chunked")
                                     for p in (tmp_path / "chunked").rglob("*") if p.is_file())
    # Class targets: the statistics are exact, and so is every output, but for the minute at
    # which each report says it was written.
    stamp = re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d UTC")
    for f in files:
        got, want = ((tmp_path / d / f).read_bytes() for d in ("chunked", "whole"))
        assert stamp.sub(b"", got) == stamp.sub(b"", want), f
    size = PENGUINS.stat().st_size
    assert f"bytes: [{size}/{size}]" in chunked.stderr
    assert (f"left out {dropped} rows with no {target!r} value" in chunked.stderr) == bool(dropped)


@pytest.mark.parametrize("chunks", [[], ["--chunksize", "100"]])
def test_bin_reports_fit_warnings_once_in_the_options_words(tmp_path, chunks):
    # A whole-number target of 214 values is read as classes: the note names the option to
    # change, counts every label of the file (not those of the first chunk), and comes once,
    # with no Python warning lines and no layout warnings from the crowded report plots.
    done = cli("bin", DATA / "diabetes.csv", "--target", "progression", "--out", "out",
               "--no-plots", *chunks, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    notes = [line for line in done.stderr.splitlines() if "warning" in line.lower()]
    assert notes == ["python -m binforge_learn: warning: y holds 214 distinct whole numbers, "
                     "read as 214 classes; if it is a quantity (a count, an amount, a score), "
                     "pass --target-type continuous"], done.stderr


def test_apply_streams_parquet_in_and_out(tmp_path, fitted):
    pytest.importorskip("pyarrow")
    path, data, df, binner = fitted["penguins"]
    df.to_parquet(tmp_path / "in.parquet")
    r = cli("apply", path, "in.parquet", "--out", "out.parquet", "--chunksize", "50",
            "--keep-columns", "-q", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    got = pd.read_parquet(tmp_path / "out.parquet")
    features = list(binner.feature_names_in_)
    np.testing.assert_array_equal(got[features].to_numpy(), binner.transform(df[features]))
    assert len(got) == len(df) and list(got.columns) == list(df.columns)


def _bad_files(tmp_path):
    (tmp_path / "latin1.csv").write_bytes("a,b\n\xe9t\xe9,1\n".encode("latin-1"))
    (tmp_path / "empty.csv").write_text("")
    (tmp_path / "folder.csv").mkdir()
    (tmp_path / "exists").mkdir()
    (tmp_path / "not_json.json").write_text("{not json")
    (tmp_path / "other.json").write_text('{"format": "something else"}')
    (tmp_path / "one_class.csv").write_text("x,y\n1,1\n2,1\n3,1\n")


P = str(PENGUINS)
BAD_ARGUMENTS = [
    (["bin", P, "--target", "nope"], "--target names unknown column 'nope'"),
    (["bin", P, "--out", "o"], "the following arguments are required: --target"),
    (["bin", P, "--target", "species", "--columns", "island,zzz"],
     "--columns names unknown column 'zzz'"),
    (["bin", P, "--target", "species", "--columns", "island,species"],
     "--columns lists 'species', the target column"),
    (["bin", P, "--target", "species", "--categorical", "qq"],
     "--categorical names unknown column 'qq'"),
    (["bin", P, "--target", "species", "--special", "qq=1"], "--special names unknown column 'qq'"),
    (["bin", P, "--target", "species", "--special", "body_mass_g=heavy"],
     "'heavy' is not a number, and 'body_mass_g' is a numeric column"),
    (["bin", P, "--target", "species", "--special", "body_mass_g"],
     "is not of the form COLUMN=VALUE"),
    (["bin", P, "--target", "species", "--weight", "island"],
     "--weight column 'island' is not numeric"),
    (["bin", P, "--target", "species", "--weight", "ww"], "--weight names unknown column 'ww'"),
    (["bin", "missing.csv", "--target", "species"], "cannot read 'missing.csv': no such file"),
    (["bin", "folder.csv", "--target", "species"], "it is a folder, not a file"),
    (["bin", "latin1.csv", "--target", "a"], "it is not UTF-8 text"),
    (["bin", "empty.csv", "--target", "a"], "the file is empty"),
    (["bin", P, "--target", "species", "--min-bin-size", "1.5"],
     "argument --min-bin-size: '1.5' is neither a row count"),
    (["bin", P, "--target", "species", "--min-bin-size", "0"],
     "argument --min-bin-size: '0' is neither a row count"),
    (["bin", P, "--target", "species", "--max-bins", "0"], "argument --max-bins: '0' must be at"),
    (["bin", P, "--target", "species", "--monotonic", "upward"],
     "argument --monotonic: invalid choice: 'upward'"),
    # The estimator's own checks, as one line each.
    (["bin", P, "--target", "species", "--monotonic", "ascending"],
     "cannot bin '%s': monotonic_trend='ascending' needs a binary or" % P),
    (["bin", P, "--target", "species", "--criterion", "squared_error"],
     "criterion='squared_error' is not allowed"),
    (["bin", P, "--target", "island", "--target-type", "binary"],
     "target_type='binary' but y has 3 distinct labels"),
    (["bin", "one_class.csv", "--target", "y"], "y has one class, 1"),
    (["bin", str(CANCER), "--target", "diagnosis", "--pos-label", "1"],
     "pos_label='1' is not a class of y; the classes are ['benign', 'malignant']"),
    (["bin", "one_class.csv", "--target", "x", "--pos-label", "b"],
     "--pos-label 'b' is not a number, and the target holds numbers"),
    (["bin", P, "--target", "species", "--max-pvalue", "0"],
     "argument --max-pvalue: '0' is not a p-value in (0, 1], nor 'none'"),
    (["bin", P, "--target", "species", "--max-column-pvalue", "1.5"],
     "argument --max-column-pvalue: '1.5' is not a p-value in (0, 1], nor 'none'"),
    (["bin", P, "--target", "species", "--min-bin-events", "-1"],
     "argument --min-bin-events: '-1' must be at least 1"),
    (["bin", P, "--target", "species", "--categorical-method", "ordered"],
     "categorical_method='ordered' needs a binary target"),
    (["bin", P, "--target", "species", "--out", "exists"],
     "--out 'exists' exists; pass --force to replace it"),
    (["apply", "fitted/binning.json", P, "--encode", "woe"], "--encode woe needs a binning of one "
     "binary target"),
    (["apply", "fitted/binning.json", str(CANCER)], "lacks the binned columns 'island'"),
    (["apply", "not_json.json", P], "cannot read 'not_json.json' as JSON"),
    (["apply", "other.json", P], "'other.json' is not a binning written by 'bin' or to_dict"),
    (["apply", "fitted/binning.json", P, "--encode", "bins"],
     "argument --encode: invalid choice: 'bins'"),
    (["apply", "fitted/binning.json", P, "--reasons", "2"], "--reasons is for scorecards"),
    (["apply", "fitted/binning.json", str(CANCER), "--chunksize", "100"],
     "lacks the binned columns 'island'"),
    (["apply", "fitted/binning.json", "latin1.csv", "--chunksize", "100"],
     "it is not UTF-8 text"),
    (["apply", "fitted/binning.json", P, "--chunksize", "0"],
     "argument --chunksize: '0' must be at least 1"),
    (["bin", P, "--target", "species", "--max-depth", "0"], "argument --max-depth: '0' must be"),
    (["bin", P, "--target", "species", "--min-gain", "-1"], "argument --min-gain: '-1' must be"),
    (["scorecard", P, "--target", "species"], "Only binary classification is supported"),
    (["scorecard", P, "--target", "sex", "--pdo", "0"], "argument --pdo: '0' must be above 0"),
    (["scorecard", P, "--target", "sex", "--base-odds", "inf"],
     "argument --base-odds: 'inf' is not a finite number"),
    (["scorecard", P, "--target", "sex", "--cv", "1"], "argument --cv: '1' folds: give at least 2"),
    (["scorecard", P, "--target", "sex", "--max-correlation", "2"],
     "argument --max-correlation: '2' is not a correlation in [0, 1]"),
]


@pytest.mark.parametrize("args, message", BAD_ARGUMENTS,
                         ids=[m[:40] for _, m in BAD_ARGUMENTS])
def test_bad_arguments_exit_2_with_one_line(tmp_path, fitted, args, message):
    _bad_files(tmp_path)
    (tmp_path / "fitted").symlink_to(fitted["penguins"][0].parent)
    if "--out" not in args:
        args = [*args, "--out", "result.csv" if args[0] == "apply" else "result"]
    before = sorted(p.name for p in tmp_path.iterdir())
    r = cli(*args, "-q", cwd=tmp_path)  # -q: no progress lines around the error
    assert r.returncode == 2
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and "Traceback" not in r.stderr, r.stderr
    assert message in lines[0]
    assert lines[0].startswith(f"python -m binforge_learn {args[0]}: error: ")
    assert r.stdout == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_scorecard_command_and_its_scoring_match_an_in_process_scorecard(tmp_path):
    from binforge_learn import Scorecard
    r = cli("scorecard", CANCER, "--target", "diagnosis", "--out", "card", "--pdo", "40",
            "--base-score", "500", "--base-odds", "20", "--cv", "3", "--rounding",
            "--max-depth", "3", "--pos-label", "benign", "--min-iv", "0.1", "-q", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    card = tmp_path / "card"
    assert sorted(p.name for p in card.iterdir()) == [
        "points.csv", "report.html", "scorecard.json", "scorecard.sql", "selection.csv"]
    df = pd.read_csv(CANCER)
    X, y = df.drop(columns="diagnosis"), df["diagnosis"]
    binner = SupervisedBinner(encode="woe", cv=3, random_state=0, max_depth=3,
                              pos_label="benign", categorical_features=[])
    expected = Scorecard(binner, pdo=40, base_score=500, base_odds=20, rounding=True,
                         min_iv=0.1).fit(X, y)
    pd.testing.assert_frame_equal(read_table_csv(card / "points.csv"), expected.points_table(),
                                  check_dtype=False, rtol=1e-12)
    assert (card / "scorecard.sql").read_text().rstrip().endswith(expected.to_sql())
    # The report reads the training rows, so it shows the score's views.
    assert "Gains by score band" in (card / "report.html").read_text()

    r = cli("apply", card / "scorecard.json", CANCER, "--out", "scored.csv", "--reasons", "2",
            "--keep-columns", "-q", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    got = read_table_csv(tmp_path / "scored.csv")
    np.testing.assert_array_equal(got["points"], expected.points(X))
    # The regressions of two processes may differ in the last bits (BLAS kernels depend on
    # memory alignment); the whole points above are exact.
    np.testing.assert_allclose(got["event_probability"], expected.predict_proba(X)[:, 0],
                               rtol=1e-9)
    pd.testing.assert_frame_equal(got[["reason_1", "reason_2", "shortfall_1", "shortfall_2"]],
                                  expected.reasons(X, 2), check_dtype=False)
    pd.testing.assert_frame_equal(got[list(df.columns)], df)


def _warnings(stderr):
    return [line for line in stderr.splitlines() if ": warning: " in line]


@pytest.mark.parametrize("command", ["bin", "scorecard"])
def test_text_labels_without_pos_label_warn_in_bin_and_stop_a_scorecard(tmp_path, command):
    r = cli(command, CANCER, "--target", "diagnosis", "--out", "out", "--no-plots"
            if command == "bin" else "-q", cwd=tmp_path)
    if command == "bin":
        assert r.returncode == 0, r.stderr
        assert _warnings(r.stderr) == [
            "python -m binforge_learn: warning: y holds the text labels ['benign', "
            "'malignant'] and --pos-label is not set, so the event class is 'malignant' (the "
            "second in sort order); WoE, event rates and a scorecard's points follow it: "
            "choose the event with --pos-label (for example --pos-label benign)"]
    else:
        assert r.returncode == 2 and not (tmp_path / "out").exists()
        assert r.stderr.splitlines() == [
            "python -m binforge_learn scorecard: error: --target 'diagnosis' holds the labels "
            "'benign' and 'malignant': name the event class (the bad outcome, which scores "
            "fewer points) with --pos-label, e.g. --pos-label benign"]
    named = cli(command, CANCER, "--target", "diagnosis", "--out", "named", "--pos-label",
                "malignant", "--no-plots" if command == "bin" else "-q", cwd=tmp_path)
    assert named.returncode == 0 and not _warnings(named.stderr), named.stderr


def test_a_few_words_in_a_numeric_column_are_named_once(tmp_path):
    df = pd.read_csv(CANCER)
    area = df["mean_area"].astype(object)
    area.iloc[[3, 9, 40]] = ["unknown", "?", "unknown"]
    df.assign(mean_area=area).to_csv(tmp_path / "typo.csv", index=False)
    r = cli("bin", "typo.csv", "--target", "diagnosis", "--pos-label", "malignant",
            "--out", "out", "--no-plots", "-q", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert _warnings(r.stderr) == [
        "python -m binforge_learn: warning: column 'mean_area' holds numbers but 3 of its 569 "
        "values are text ('unknown', '?'), so it is binned as categories; to bin it as "
        "numbers, empty those cells (the missing bin) or write a number there and give it "
        "with --special mean_area=NUMBER"]
    kinds = read_table_csv(tmp_path / "out" / "summary.csv").set_index("feature")["kind"]
    assert kinds["mean_area"] == "categorical" and kinds["mean_radius"] == "numeric"


def test_a_scorecard_of_no_column_writes_its_intercept(tmp_path):
    from binforge_learn import Scorecard
    from binforge_learn._scorecard import NoColumnWarning
    r = cli("scorecard", CANCER, "--target", "diagnosis", "--pos-label", "malignant",
            "--min-iv", "100", "--cv", "3", "--out", "card", "-q", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert _warnings(r.stderr)[0].startswith(
        "python -m binforge_learn: warning: no column reaches --min-iv 100.0;")
    df = pd.read_csv(CANCER)
    X, y = df.drop(columns="diagnosis"), df["diagnosis"]
    with pytest.warns(NoColumnWarning):
        expected = Scorecard(SupervisedBinner(encode="woe", cv=3, random_state=0,
                                              categorical_features=[]),
                             pos_label="malignant", min_iv=100).fit(X, y)
    points = read_table_csv(tmp_path / "card" / "points.csv")
    pd.testing.assert_frame_equal(points, expected.points_table(), check_dtype=False,
                                  rtol=1e-12)
    assert len(points) == 1 and points["count"][0] == len(df)
    sql = (tmp_path / "card" / "scorecard.sql").read_text().rstrip().splitlines()[-1]
    assert float(sql) == expected.points(X)[0]


FAIL_WHILE_WRITING = """
import errno, sys
import binforge_learn._report as report
def full_disk(binner, path, **kw):
    raise OSError(errno.ENOSPC, "No space left on device", str(path))
report.write_report = full_disk
from binforge_learn._cli import main
raise SystemExit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize("existing", [False, True])
def test_a_failure_while_writing_leaves_out_untouched(tmp_path, existing):
    out = tmp_path / "out"
    if existing:
        out.mkdir()
        (out / "keep.txt").write_text("earlier run")
    args = ["bin", PENGUINS, "--target", "species", "--out", "out", "--force", "--no-plots"]
    r = subprocess.run([sys.executable, "-c", FAIL_WHILE_WRITING, *map(str, args)], cwd=tmp_path,
                       env=_env(), capture_output=True, text=True, timeout=600)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1].endswith("No space left on device")
    assert "Traceback" not in r.stderr
    # The tables were written before the report failed, into a folder that is gone now.
    assert [p.name for p in tmp_path.iterdir()] == (["out"] if existing else [])
    if existing:
        assert [p.name for p in out.iterdir()] == ["keep.txt"]


def test_force_replaces_the_folder_and_leaves_nothing_beside_it(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "stale.txt").write_text("earlier run")
    r = cli("bin", PENGUINS, "--target", "species", "--columns", "island,sex", "--out", "out",
            "--force", "--no-plots", "-q", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert sorted(p.name for p in out.iterdir()) == ["binning.json", "report.html",
                                                    "summary.csv", "tables"]
    assert sorted(p.name for p in (out / "tables").iterdir()) == ["island.csv", "sex.csv"]
    assert [p.name for p in tmp_path.iterdir()] == ["out"]
    umask = os.umask(0)
    os.umask(umask)
    assert out.stat().st_mode & 0o777 == 0o777 & ~umask  # not the temporary folder's 0o700


def test_odd_column_names_get_distinct_files(tmp_path):
    rng = np.random.default_rng(3)
    x = rng.normal(size=400)
    df = pd.DataFrame({"a/b": x, "a_b": -x, "A B": x ** 2, "..": rng.integers(0, 3, 400),
                       "größe": x + 1, "y": (x + rng.normal(size=400) > 0).astype(int)})
    df.to_csv(tmp_path / "odd.csv", index=False)
    r = cli("bin", "odd.csv", "--target", "y", "--out", "out", "--no-plots", "-q", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    summary = pd.read_csv(tmp_path / "out" / "summary.csv")
    files = list(summary["table"])
    assert len({f.lower() for f in files}) == 5
    assert all(f.startswith("tables/") and f[7:].isascii() and "/" not in f[7:] for f in files)
    expected = SupervisedBinner().fit(df.drop(columns="y"), df["y"])
    for name, f in zip(summary["feature"], files):
        pd.testing.assert_frame_equal(read_table_csv(tmp_path / "out" / f),
                                      expected.binning_table(name), check_dtype=False)


def _stderr_through_a_terminal(args, cwd):
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "binforge_learn", *map(str, args)], cwd=cwd,
                            env=_env(), stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    chunks = []

    def drain():
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:  # the terminal closes with the process
                return
            if not data:
                return
            chunks.append(data)
    reader = threading.Thread(target=drain)
    reader.start()
    assert proc.wait(timeout=600) == 0
    reader.join(timeout=60)
    os.close(master)
    return b"".join(chunks).decode()


def test_progress_is_a_bar_on_a_terminal_and_lines_otherwise(tmp_path):
    args = ["bin", PENGUINS, "--target", "species", "--columns", "island,sex,year",
            "--no-plots", "--out"]
    plain = cli(*args, "plain", cwd=tmp_path).stderr.splitlines()
    assert [line for line in plain if "[" in line] == [
        "tables: [1/3] island", "tables: [2/3] sex", "tables: [3/3] year"]
    bar = _stderr_through_a_terminal([*args, "bar"], tmp_path)
    assert "\r" in bar and "3/3" in bar
    assert "[1/3]" not in bar


def test_parquet_input_needs_pyarrow_and_then_bins_like_the_csv(tmp_path):
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        (tmp_path / "t.parquet").write_bytes(b"PAR1")
        r = cli("bin", "t.parquet", "--target", "species", "--out", "o", "-q", cwd=tmp_path)
        assert r.returncode == 2 and "reading Parquet needs pyarrow" in r.stderr
        return
    pd.read_csv(PENGUINS).to_parquet(tmp_path / "t.parquet")
    for data, out in [("t.parquet", "p"), (PENGUINS, "c")]:
        r = cli("bin", data, "--target", "species", "--out", out, "--no-plots", "-q", cwd=tmp_path)
        assert r.returncode == 0, r.stderr
    parquet, csv = (json.loads((tmp_path / o / "binning.json").read_text()) for o in "pc")
    assert parquet["binning"] == csv["binning"]


# -- streaming Parquet ------------------------------------------------------------------------

def _stream_table(n=2400, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n).astype(np.float32)
    # Few distinct values, so that the statistics stay exact and the streamed bins equal the
    # whole fit's.
    x = np.round(x * 40) / 40
    return pd.DataFrame({"x": x, "u": rng.integers(0, 30, n).astype(np.float64),
                         "c": rng.choice(list("pqrs"), n),
                         "y": (rng.random(n) < 1 / (1 + np.exp(-2 * x))).astype(np.int64)})


def _write_parquet(df, path, row_group, files):
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq
    if files == 1:
        pq.write_table(pa.Table.from_pandas(df, preserve_index=False), path,
                       row_group_size=row_group)
        return path
    path.mkdir()
    # Named so that name order is not the order of creation: 10 sorts before 2.
    for k, part in enumerate(np.array_split(np.arange(len(df)), files)):
        pq.write_table(pa.Table.from_pandas(df.iloc[part], preserve_index=False),
                       path / f"part-{[2, 10, 33][k]}.parquet", row_group_size=row_group)
    return path


@pytest.mark.parametrize("row_group, files, chunk", [
    (100, 1, 350),   # chunks join several row groups and split one
    (1000, 1, 300),  # row groups larger than a chunk are sliced
    (170, 3, 500),   # a folder: the files in name order, chunks across file ends
])
def test_rows_stream_in_chunks_of_the_asked_size_in_file_order(tmp_path, row_group, files,
                                                               chunk):
    from binforge_learn._io import read_chunks
    df = _stream_table()
    path = _write_parquet(df, tmp_path / "data.parquet", row_group, files)
    if files > 1:  # name order: part-10, part-2, part-33 hold the second, first, third thirds
        thirds = np.array_split(np.arange(len(df)), 3)
        df = df.iloc[np.concatenate([thirds[1], thirds[0], thirds[2]])]
    chunks = list(read_chunks(path, chunk))
    assert [len(c) for c in chunks[:-1]] == [chunk] * (len(chunks) - 1)
    assert 0 < len(chunks[-1]) <= chunk
    pd.testing.assert_frame_equal(pd.concat(chunks, ignore_index=True),
                                  df.reset_index(drop=True))


@pytest.mark.parametrize("files", [1, 3])
def test_bin_and_apply_stream_parquet_row_groups_like_the_whole_fit(tmp_path, files):
    df = _stream_table()
    path = _write_parquet(df, tmp_path / "data.parquet", 130, files)
    bins = {}
    for out, more in (("whole", []), ("streamed", ["--chunksize", "300"])):
        r = cli("bin", path, "--target", "y", "--out", out, "--no-plots", *more, cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        bins[out] = json.loads((tmp_path / out / "binning.json").read_text())
    assert bins["streamed"]["binning"] == bins["whole"]["binning"]
    expected = SupervisedBinner(categorical_features=["c"], max_bins=10, min_bin_size=0.05,
                                min_gain=1e-7).fit(df[["x", "u", "c"]], df["y"])
    loaded = SupervisedBinner.from_dict(bins["streamed"])
    np.testing.assert_array_equal(loaded.transform(df[["x", "u", "c"]]),
                                  expected.transform(df[["x", "u", "c"]]))
    assert "rows: [2400/2400]" in r.stderr
    for out, more in (("whole.csv", []), ("streamed.csv", ["--chunksize", "250"])):
        r = cli("apply", tmp_path / "whole" / "binning.json", path, "--out", out,
                "--encode", "woe", "-q", *more, cwd=tmp_path)
        assert r.returncode == 0, r.stderr
    got = read_table_csv(tmp_path / "streamed.csv")
    assert len(got) == len(df)
    pd.testing.assert_frame_equal(got, read_table_csv(tmp_path / "whole.csv"))


@pytest.mark.parametrize("quiet", [[], ["-q"]])
def test_a_streamed_fit_warns_once_with_the_last_chunks_figures_even_when_quiet(tmp_path,
                                                                                quiet):
    rng = np.random.default_rng(5)
    df = pd.DataFrame({"a": rng.random(3000).astype(np.float32),
                       "b": rng.random(3000).astype(np.float32),
                       "y": rng.integers(0, 2, 3000)})
    path = _write_parquet(df, tmp_path / "data.parquet", 200, 1)
    r = cli("bin", path, "--target", "y", "--out", "out", "--no-plots", "--chunksize", "400",
            "--max-distinct", "100", *quiet, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    warned = [line for line in r.stderr.splitlines() if "warning" in line]
    assert len(warned) == 1, r.stderr
    assert warned[0].startswith("python -m binforge_learn: warning: 2 column(s) hold more "
                                "than --max-distinct 100 distinct values")
    # The line is the last chunk's warning, whose figures count all 3000 rows, rather than
    # the first chunk's (which differs) or one per chunk.
    import warnings
    binner, said = SupervisedBinner(max_distinct=100), []
    for start in range(0, 3000, 400):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            binner.partial_fit(df[["a", "b"]].iloc[start:start + 400],
                               df["y"].iloc[start:start + 400], classes=[0, 1])
        said.append(str(caught[-1].message))
    assert said[0] != said[-1]
    text = said[-1].replace("max_distinct=", "--max-distinct ")
    assert warned[0] == f"python -m binforge_learn: warning: {text}"
    assert any(line.startswith("rows: [") for line in r.stderr.splitlines()) == (not quiet)


def test_parquet_folders_are_refused_in_one_line_when_they_cannot_be_read_or_would_hold_out(
        tmp_path):
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq
    df = _stream_table(300)
    _write_parquet(df, tmp_path / "good", 50, 3)
    _write_parquet(df, tmp_path / "mixed", 50, 2)
    table = pa.Table.from_pandas(df, preserve_index=False)
    pq.write_table(table.set_column(1, "u", table.column("u").cast(pa.int64())),
                   tmp_path / "mixed" / "part-9.parquet")
    (tmp_path / "empty").mkdir()
    r = cli("bin", "good", "--target", "y", "--out", "fitted", "--no-plots", "-q", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    cases = [
        (["bin", "mixed", "--target", "y", "--out", "o", "--chunksize", "100"],
         "cannot read 'mixed': 'part-9.parquet' has other columns than 'part-10.parquet' "
         "(differing: 'u'); every file of the folder needs the same columns and types"),
        (["bin", "empty", "--target", "y", "--out", "o"], "cannot read 'empty': it is a folder"),
        (["bin", "good", "--target", "y", "--out", "good/fit", "--chunksize", "100"],
         "--out 'good/fit' is inside the data folder 'good'"),
        (["apply", "fitted/binning.json", "good", "--out", "good/enc.parquet", "--force"],
         "--out 'good/enc.parquet' is inside the data folder 'good'"),
    ]
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    for args, message in cases:
        r = cli(*args, "--no-plots" if args[0] == "bin" else "-q", "-q", cwd=tmp_path)
        assert r.returncode == 2 and r.stdout == ""
        assert r.stderr.count("\n") == 1 and message in r.stderr, (args, r.stderr)
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == before


@pytest.mark.parametrize("command, option, param, texts", [
    ("bin", "--min-bin-size", "min_bin_size", ["20", "1", "0", "0.5", "1.0", "1.5", "-3", "x"]),
    ("bin", "--min-category-size", "min_category_size", ["3", "0", "0.2", "1.0"]),
    ("bin", "--max-bins", "max_bins", ["0", "1", "7", "2.5"]),
    ("bin", "--max-depth", "max_depth", ["0", "3", "none", "-1"]),
    ("bin", "--min-gain", "min_gain", ["-1", "0", "1e-3", "inf", "nan"]),
    ("bin", "--max-pvalue", "max_pvalue", ["0", "1", "0.01", "1.5", "nan", "none", "-0.1"]),
    ("bin", "--max-column-pvalue", "max_column_pvalue", ["0.05", "2", "OFF"]),
    ("bin", "--min-bin-events", "min_bin_events", ["0", "1", "none"]),
    ("bin", "--max-distinct", "max_distinct", ["1", "2", "100", "none"]),
    ("bin", "--method", "method", ["optimal", "tree", "exact"]),
    ("bin", "--min-event-rate-diff", "min_event_rate_diff", ["0", "0.05", "1", "-0.1", "x"]),
    ("scorecard", "--cv", "cv", ["1", "2", "none"]),
])
def test_options_accept_exactly_the_values_the_binner_accepts(capsys, command, option, param,
                                                               texts):
    # The option's text read as a Python user would write the value; the estimator's fit is
    # the judge of whether it is allowed.
    from binforge_learn._cli import build_parser

    def python_value(text):
        if text.lower() in ("none", "off"):
            return None
        for kind in (int, float):
            try:
                return kind(text)
            except ValueError:
                pass
        return text

    X, y = pd.DataFrame({"x": np.arange(40.0)}), np.arange(40) % 2
    for text in texts:
        try:
            args = build_parser().parse_args([command, "d.csv", "--target", "y", "--out", "o",
                                              option, text])
            got = getattr(args, param)
        except SystemExit:
            got = "refused"
        assert f"argument {option}: {text!r}" in capsys.readouterr().err or got != "refused"
        try:
            SupervisedBinner(**{param: python_value(text)}).fit(X, y)
            want = python_value(text)
        except ValueError as e:
            assert f"{param}=" in str(e) and "is not allowed" in str(e)
            want = "refused"
        # A size's count and fraction differ by type alone, but 1.0 is no fraction: a value
        # of the wrong type would be refused above.
        assert got == want, (text, got, want)
