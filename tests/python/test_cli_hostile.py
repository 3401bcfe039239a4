# The command line against inputs chosen to hurt it: outputs aimed at its own inputs, file
# names and separators that try to break out of SQL or CSV, hostile JSON and CSV files, and
# writes cut short by signals. Each run goes through main() in-process, except where a
# signal must reach a process of its own.
import csv
import hashlib
import io
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from binforge_learn import Scorecard, SupervisedBinner
from binforge_learn import _files
from binforge_learn._cli import main
from binforge_learn._io import MAX_COLUMNS, _header_width

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

pytest.importorskip("pyarrow")


def refused(capsys, *args):
    """Runs the command line, which must fail on its input: exit 2 and one line on stderr,
    which is returned."""
    rc = main([*map(str, args), "-q"])
    out, err = capsys.readouterr()
    lines = err.splitlines()
    assert rc == 2 and len(lines) == 1 and "Traceback" not in err, (rc, err)
    assert out == ""
    return lines[0]


def ran(capsys, *args):
    rc = main([*map(str, args), "-q"])
    out, err = capsys.readouterr()
    assert rc == 0, err
    return out


def snapshot(root):
    """Every entry under ``root``: a file's content hash, a link's target, or 'dir'."""
    found = {}
    for p in sorted(Path(root).rglob("*")):
        rel = str(p.relative_to(root))
        if p.is_symlink():
            found[rel] = "-> " + os.readlink(p)
        elif p.is_dir():
            found[rel] = "dir"
        else:
            found[rel] = hashlib.sha256(p.read_bytes()).hexdigest()
    return found


def table(n=300, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    return pd.DataFrame({"x": x, "c": rng.choice(list("abc"), n),
                         "y": (x + rng.normal(size=n) > 0).astype(int)})


@pytest.fixture(scope="module")
def fitted(tmp_path_factory):
    """A training table with its binning and scorecard, written by the command line."""
    root = tmp_path_factory.mktemp("fitted")
    table().to_csv(root / "data.csv", index=False)
    for command, out in (("bin", "bins"), ("scorecard", "card")):
        extra = ["--no-plots"] if command == "bin" else []
        assert main([command, str(root / "data.csv"), "--target", "y", "--out",
                     str(root / out), "-q", *extra]) == 0
    return root


@pytest.fixture
def work(tmp_path, fitted, monkeypatch):
    """A scratch folder holding copies of the fitted files, as the current folder."""
    shutil.copy(fitted / "data.csv", tmp_path)
    for name in ("bins", "card"):
        shutil.copytree(fitted / name, tmp_path / name)
    monkeypatch.chdir(tmp_path)
    return tmp_path


# -- outputs aimed at the inputs ---------------------------------------------------------------

def _inside(work):
    (work / "folder").mkdir()
    (work / "folder" / "data.csv").write_bytes((work / "data.csv").read_bytes())


def _links(work):
    (work / "sub").mkdir()
    (work / "link.csv").symlink_to("data.csv")
    (work / "bins_link").symlink_to("bins")


TRAIN = ["--target", "y", "--no-plots"]
APPLY = ["apply", "bins/binning.json", "data.csv"]
AIMED_AT_INPUTS = [
    # (prepare, arguments, the input named in the message)
    (_links, [*APPLY, "--out", "data.csv"], "data.csv"),
    (_links, [*APPLY, "--out", "data.csv", "--chunksize", "50"], "data.csv"),
    (_links, [*APPLY, "--out", "sub/../data.csv"], "data.csv"),
    (_links, [*APPLY, "--out", "sub/../data.csv", "--chunksize", "50"], "data.csv"),
    (_links, [*APPLY, "--out", "bins/binning.json"], "bins/binning.json"),
    (_links, [*APPLY, "--out", "bins_link/binning.json", "--chunksize", "50"],
     "bins/binning.json"),
    (_links, [*APPLY, "--out", "link.csv"], "data.csv"),
    (_links, ["apply", "card/scorecard.json", "data.csv", "--out", "card/scorecard.json"],
     "card/scorecard.json"),
    (_inside, ["bin", "folder/data.csv", *TRAIN, "--out", "folder"], "folder/data.csv"),
    (_inside, ["bin", "folder/data.csv", *TRAIN, "--out", "folder", "--chunksize", "50"],
     "folder/data.csv"),
    (_inside, ["bin", "data.csv", *TRAIN, "--out", "."], "data.csv"),
    (_inside, ["scorecard", "folder/data.csv", "--target", "y", "--out", "folder/../folder"],
     "folder/data.csv"),
]


@pytest.mark.parametrize("prepare, args, named", AIMED_AT_INPUTS,
                         ids=[" ".join(a[:1] + a[3:]) for _, a, _ in AIMED_AT_INPUTS])
def test_an_output_that_would_replace_an_input_is_refused_even_with_force(
        capsys, work, prepare, args, named):
    prepare(work)
    before = snapshot(work)
    message = refused(capsys, *args, "--force")
    out = args[args.index("--out") + 1]
    assert f"--out {out!r}" in message and repr(named) in message
    assert snapshot(work) == before


# -- user text that must stay out of SQL and CSV structure -------------------------------------

@pytest.mark.parametrize("name", ["x\nDROP TABLE canary;\n--.csv", "x\rDROP TABLE canary;--.csv",
                                  "x\u2028DROP TABLE canary;.csv", "x'\";DROP TABLE canary.csv"])
def test_a_hostile_file_name_cannot_end_the_sql_comment(capsys, work, name):
    data = work / name
    data.write_bytes((work / "data.csv").read_bytes())
    ran(capsys, "scorecard", name, "--target", "y", "--out", "out")
    sql = (work / "out" / "scorecard.sql").read_text(encoding="utf-8")
    lines = sql.splitlines()  # every line boundary Python knows, not only '\n'
    assert lines[0].startswith("-- ") and lines[1].startswith("(CASE")

    db = sqlite3.connect(":memory:")
    df = table()
    db.execute("CREATE TABLE canary (v)")
    db.execute("CREATE TABLE t (x REAL, c TEXT)")
    db.executemany("INSERT INTO t VALUES (?, ?)", df[["x", "c"]].itertuples(index=False))
    db.executescript(f"CREATE TABLE scored AS SELECT\n{sql}\nAS points FROM t;")
    assert db.execute("SELECT count(*) FROM canary").fetchone() == (0,)
    card = Scorecard.from_dict(json.loads((work / "out" / "scorecard.json").read_text()))
    points = [r[0] for r in db.execute("SELECT points FROM scored ORDER BY rowid")]
    np.testing.assert_allclose(points, card.points(df[["x", "c"]]), rtol=1e-12)


# -- hostile files, one line and exit 2 ----------------------------------------------------------

def _deep_json(work):
    (work / "deep.json").write_text("[" * 5000 + "]" * 5000)
    (work / "deep_obj.json").write_text('{"a":' * 5000 + "1" + "}" * 5000)


def _unclosed_quote(work):
    lines = (work / "data.csv").read_text().splitlines()
    lines.insert(200, '0.5,"b,1')
    (work / "quote.csv").write_text("\n".join(lines) + "\n")


def _duplicate_parquet(work):
    import pyarrow as pa
    import pyarrow.parquet as pq
    df = table()
    t = pa.table([pa.array(df["x"]), pa.array(df["x"] * 2), pa.array(df["y"])],
                 names=["x", "x", "y"])
    pq.write_table(t, work / "dup.parquet")


def _wide(work):
    n = 10 ** 6
    header = ",".join(f"c{i}" for i in range(n))
    (work / "wide.csv").write_text(header + ",y\n" + "1," * n + "0\n" + "2," * n + "1\n")
    quoted = ",".join(f'"c,{i}"' for i in range(MAX_COLUMNS + 1))
    (work / "wide_quoted.csv").write_text(quoted + "\n" + "1," * MAX_COLUMNS + "0\n")


def _nothing(work):
    pass


def _json_values(work):
    for name, text in (("list", "[1, 2]"), ("string", '"binning"'), ("null", "null"),
                       ("number", "3")):
        (work / f"{name}.json").write_text(text)
    d = json.loads((work / "bins" / "binning.json").read_text())
    d["binning"] = "not a binning"
    (work / "wrong_type.json").write_text(json.dumps(d))


HOSTILE = [
    (_deep_json, [*APPLY[:1], "deep.json", "data.csv", "--out", "o.csv"],
     "'deep.json' as JSON: it is nested too deeply"),
    (_deep_json, [*APPLY[:1], "deep_obj.json", "data.csv", "--out", "o.csv"],
     "'deep_obj.json' as JSON: it is nested too deeply"),
    (_json_values, ["apply", "list.json", "data.csv", "--out", "o.csv"],
     "'list.json' is not a binning"),
    (_json_values, ["apply", "null.json", "data.csv", "--out", "o.csv"],
     "'null.json' is not a binning"),
    (_json_values, ["apply", "number.json", "data.csv", "--out", "o.csv"],
     "'number.json' is not a binning"),
    (_json_values, ["apply", "wrong_type.json", "data.csv", "--out", "o.csv"],
     "'wrong_type.json' is not a binning"),
    (_unclosed_quote, ["bin", "quote.csv", *TRAIN, "--out", "o"], "'quote.csv' as CSV"),
    (_unclosed_quote, ["bin", "quote.csv", *TRAIN, "--out", "o", "--chunksize", "50"],
     "'quote.csv' as CSV"),
    (_unclosed_quote, ["scorecard", "quote.csv", "--target", "y", "--out", "o"],
     "'quote.csv' as CSV"),
    (_unclosed_quote, [*APPLY[:2], "quote.csv", "--out", "o.csv", "--chunksize", "50"],
     "'quote.csv' as CSV"),
    (_duplicate_parquet, ["bin", "dup.parquet", *TRAIN, "--out", "o"],
     "'dup.parquet': it has two columns named 'x'"),
    (_duplicate_parquet, ["bin", "dup.parquet", *TRAIN, "--out", "o", "--chunksize", "50"],
     "'dup.parquet': it has two columns named 'x'"),
    (_duplicate_parquet, [*APPLY[:2], "dup.parquet", "--out", "o.csv", "--chunksize", "50"],
     "'dup.parquet': it has two columns named 'x'"),
    (_wide, ["bin", "wide.csv", *TRAIN, "--out", "o"],
     f"'wide.csv': its header has more than {MAX_COLUMNS} columns"),
    (_wide, ["bin", "wide.csv", *TRAIN, "--out", "o", "--chunksize", "10"],
     f"'wide.csv': its header has more than {MAX_COLUMNS} columns"),
    (_wide, [*APPLY[:2], "wide_quoted.csv", "--out", "o.csv"],
     f"'wide_quoted.csv': its header has more than {MAX_COLUMNS} columns"),
    (_nothing, ["bin", "data.csv", *TRAIN, "--out", "o", "--sep", ""],
     "argument --sep: the separator is empty"),
    (_nothing, ["bin", "data.csv", *TRAIN, "--out", "o", "--sep", '"'],
     "argument --sep: '\"' holds a quote or a line break"),
]


@pytest.mark.parametrize("prepare, args, message", HOSTILE,
                         ids=[m[:48] for _, _, m in HOSTILE])
def test_a_hostile_input_is_one_line_and_exit_2(capsys, work, prepare, args, message):
    prepare(work)
    before = snapshot(work)
    try:
        line = refused(capsys, *args)
    except SystemExit as e:  # argparse's errors leave through sys.exit
        _, err = capsys.readouterr()
        assert e.code == 2 and len(err.splitlines()) == 1, err
        line = err.strip()
    assert line.startswith(f"python -m binforge_learn {args[0]}: error: ")
    assert message in line
    assert snapshot(work) == before


@pytest.mark.parametrize("header, sep", [
    ("a,b,c", ","), ('"a,b",c', ","), ('"a\nb",c\nx,y', ","), ('"say ""hi"", b",c', ","),
    ('a"b,c', ","), ("a||b||c\n1||2||3", "||"), ("a|b||c", "||"), ("only", ";"),
])
def test_header_width_counts_the_fields_as_a_csv_reader_does(tmp_path, header, sep):
    path = tmp_path / "h.csv"
    path.write_text(header, newline="")
    if len(sep) == 1:
        expected = len(next(csv.reader(io.StringIO(header, newline=""), delimiter=sep)))
    else:
        expected = len(header.splitlines()[0].split(sep))
    assert _header_width(path, sep) == expected


# -- writes cut short ----------------------------------------------------------------------------

def test_an_existing_folder_is_exchanged_in_one_step(tmp_path, monkeypatch):
    new, path = tmp_path / "new", tmp_path / "out"
    new.mkdir()
    (new / "fresh").write_text("new")
    path.mkdir()
    (path / "stale").write_text("old")

    def no_rename(*a):
        raise AssertionError("renamed in two steps")
    monkeypatch.setattr(_files.os, "rename", no_rename)
    _files._swap_folder(new, path)
    assert [p.name for p in path.iterdir()] == ["fresh"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]


def test_without_the_exchange_two_renames_swap_the_folder(tmp_path, monkeypatch):
    monkeypatch.setattr(_files, "_exchange", lambda a, b: False)
    path = tmp_path / "out"
    path.mkdir()
    (path / "stale").write_text("old")
    with _files.written_atomically(path, folder=True) as tmp:
        (tmp / "fresh").write_text("new")
    assert [p.name for p in path.iterdir()] == ["fresh"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]


def _dead_pid():
    p = subprocess.Popen([sys.executable, "-c", ""])
    p.wait()
    return p.pid


@pytest.mark.parametrize("out_exists, leftovers, kept", [
    # A swap killed between its renames: the output it swapped out comes back.
    (False, {".out.old-{dead}-k1": "previous"}, {"out": "previous"}),
    (False, {".out.old-q9": "previous"}, {"out": "previous"}),  # named without a process id
    # The newest of two comes back, the other goes.
    (False, {".out.old-{dead}-k1": "older", ".out.old-{dead}-k2": "newer"}, {"out": "newer"}),
    (True, {".out.old-{dead}-k1": "previous"}, {"out": "current"}),
    (True, {".out.tmp-{dead}-k1": "half"}, {"out": "current"}),
    (False, {".out.tmp-{dead}-k1": "half", ".out.tmp-k3": "half"}, {}),
    # A running writer's temporaries are its own.
    (True, {".out.tmp-{live}-k1": "half", ".out.old-{live}-k2": "previous"},
     {"out": "current", ".out.tmp-{live}-k1": "half", ".out.old-{live}-k2": "previous"}),
    (False, {".other.tmp-{dead}-k1": "x"}, {".other.tmp-{dead}-k1": "x"}),
])
def test_leftovers_of_a_killed_write_are_tidied(tmp_path, out_exists, leftovers, kept):
    live = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        ids = {"dead": _dead_pid(), "live": live.pid}
        for k, (name, text) in enumerate(leftovers.items()):
            d = tmp_path / name.format(**ids)
            d.mkdir()
            (d / "content").write_text(text)
            os.utime(d, (1000 + k, 1000 + k))
        if out_exists:
            (tmp_path / "out").mkdir()
            (tmp_path / "out" / "content").write_text("current")
        _files.tidy_leftovers(tmp_path / "out")
        assert {p.name: (p / "content").read_text() for p in tmp_path.iterdir()} == \
            {name.format(**ids): text for name, text in kept.items()}
    finally:
        live.kill()
        live.wait()


def test_the_next_run_restores_a_swapped_out_output_before_checking_force(capsys, work):
    old = work / f".out.old-{_dead_pid()}-x"
    old.mkdir()
    (old / "binning.json").write_text("{}")
    line = refused(capsys, "bin", "data.csv", *TRAIN, "--out", "out")
    assert "--out 'out' exists; pass --force" in line
    assert [p.name for p in (work / "out").iterdir()] == ["binning.json"]
    ran(capsys, "bin", "data.csv", *TRAIN, "--out", "out", "--force")
    assert not [p.name for p in work.iterdir() if p.name.startswith(".")]


TERMINATED_WHILE_WRITING = """
import os, signal, sys, time
import binforge_learn._cli as cli
import binforge_learn._commands as commands
write = commands._write_outputs
def write_then_terminated(binner, folder, *a):
    write(binner, folder, *a)
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(30)
commands._write_outputs = write_then_terminated
raise SystemExit(cli.main(sys.argv[1:]))
"""


@pytest.mark.parametrize("existing", [False, True])
def test_sigterm_while_writing_removes_the_temporary_and_keeps_out(work, existing):
    if existing:
        (work / "out").mkdir()
        (work / "out" / "keep.txt").write_text("earlier run")
    before = snapshot(work)
    r = subprocess.run([sys.executable, "-c", TERMINATED_WHILE_WRITING, "bin", "data.csv",
                        *TRAIN, "--out", "out", "--force", "-q"], cwd=work,
                       capture_output=True, text=True, timeout=120,
                       env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert r.returncode == 128 + signal.SIGTERM, r.stderr
    assert r.stderr == "python -m binforge_learn bin: terminated\n"
    assert snapshot(work) == before


def test_a_symlinked_out_is_replaced_through_the_link(capsys, work):
    (work / "real").mkdir()
    (work / "real" / "stale.txt").write_text("earlier run")
    (work / "out").symlink_to("real")
    ran(capsys, "bin", "data.csv", *TRAIN, "--out", "out", "--force")
    assert os.readlink(work / "out") == "real"
    assert "binning.json" in {p.name for p in (work / "real").iterdir()}
    assert not (work / "real" / "stale.txt").exists()
    assert not [p.name for p in work.iterdir() if p.name.startswith(".")]


def test_out_through_a_missing_folder_creates_only_the_real_parent(capsys, work):
    out = ran(capsys, "bin", "data.csv", *TRAIN, "--out", "nowhere/../out")
    assert out.strip() == str(Path("nowhere/../out/report.html"))
    assert (work / "out" / "binning.json").is_file()
    assert not (work / "nowhere").exists()


def test_a_real_valued_criterion_streams_a_0_1_target_as_values(capsys, work):
    for chunks, out in (([], "whole"), (["--chunksize", "60"], "streamed")):
        ran(capsys, "bin", "data.csv", *TRAIN, "--criterion", "absolute_error", "--out", out,
            *chunks)
    whole, streamed = (SupervisedBinner.from_dict(json.loads((work / o / "binning.json")
                                                             .read_text()))
                       for o in ("whole", "streamed"))
    assert streamed.fitted_binning_.target.kind == whole.fitted_binning_.target.kind == \
        "continuous"
    X = table()[["x", "c"]]
    np.testing.assert_array_equal(streamed.transform(X), whole.transform(X))
    np.testing.assert_allclose(streamed.set_params(encode="target").transform(X),
                               whole.set_params(encode="target").transform(X), rtol=1e-12)


# -- generated hostile inputs ---------------------------------------------------------------------

# Characters of separators that cannot occur in the table or in its bin labels.
SEP_CHARS = "|;:~^$#@!%&*+=<>?\\/\t§¦→"
NAME_CHARS = st.characters(blacklist_characters="/\x00", blacklist_categories=("Cs",))
FAST = settings(max_examples=25, deadline=None,
                suppress_health_check=[HealthCheck.function_scoped_fixture])


def _write_with(df, path, sep):
    rows = [sep.join(df.columns)] + [sep.join(map(str, row)) for row in df.itertuples(index=False)]
    path.write_text("\n".join(rows) + "\n", encoding="utf-8")


def _stray(root):
    return [str(p) for p in Path(root).rglob(".*")]


@FAST
@given(sep=st.text(st.sampled_from(SEP_CHARS), min_size=1, max_size=3))
def test_any_separator_round_trips_literally(capsys, fitted, sep):
    with tempfile.TemporaryDirectory() as d:
        root = Path(d)
        df = table(120, seed=1)
        _write_with(df, root / "d.csv", sep)
        before = snapshot(root)
        ran(capsys, "bin", root / "d.csv", *TRAIN, "--out", root / "b", "--sep", sep)
        ran(capsys, "apply", root / "b" / "binning.json", root / "d.csv", "--out",
            root / "o.csv", "--sep", sep, "--keep-columns", "--encode", "label",
            *(["--chunksize", "50"] if len(sep) > 1 else []))
        got = pd.read_csv(root / "o.csv", sep=re.escape(sep), engine="python")
        binner = SupervisedBinner.from_dict(json.loads((root / "b" / "binning.json")
                                                       .read_text()))
        codes = binner.transform(df[["x", "c"]]).astype(int)
        for j, c in enumerate(("x", "c")):
            labels = np.asarray(binner.binnings_[j].labels(), dtype=object)
            assert list(got[c]) == list(labels[codes[:, j]])
        assert list(got["y"]) == list(df["y"])
        assert {k: v for k, v in snapshot(root).items() if k == "d.csv"} == \
            {"d.csv": before["d.csv"]}
        assert not _stray(root)


@FAST
@given(name=st.text(NAME_CHARS, min_size=1, max_size=40).filter(
    lambda s: s not in (".", "..", "o") and len(os.fsencode(s)) < 200
    and not s.lower().endswith((".parquet", ".pq"))))
def test_any_file_name_is_an_input_never_harmed(capsys, fitted, name):
    with tempfile.TemporaryDirectory() as d:
        root = Path(d)
        data = root / name
        data.write_bytes((fitted / "data.csv").read_bytes())
        before = snapshot(root)
        for out in (root / "o", root):
            rc = main(["bin", str(data), *TRAIN, "--out", str(out), "--force", "-q"])
            _, err = capsys.readouterr()
            assert (rc, len(err.splitlines())) in ((0, 0), (2, 1)), err
        # The folder holding the data is never replaced; a sibling is written.
        assert rc == 2 and repr(str(data)) in err
        assert {k: v for k, v in snapshot(root).items()
                if k != "o" and not k.startswith("o/")} == before
        assert (root / "o" / "binning.json").is_file()
        assert not _stray(root / "o") and [p for p in root.iterdir()
                                            if p.name.startswith(".")] == \
            ([data] if name.startswith(".") else [])


def _json_values_strategy():
    scalars = st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=5)
    return st.recursive(scalars, lambda inner: st.lists(inner, max_size=4)
                        | st.dictionaries(st.text(max_size=5), inner, max_size=4), max_leaves=12)


def _nodes(d, at=()):
    yield at
    items = d.items() if isinstance(d, dict) else enumerate(d) if isinstance(d, list) else ()
    for k, v in items:
        yield from _nodes(v, (*at, k))


@FAST
@given(data=st.data())
def test_any_json_document_is_applied_or_refused_in_one_line(capsys, fitted, data):
    name = data.draw(st.sampled_from(["bins/binning.json", "card/scorecard.json"]))
    doc = json.loads((fitted / name).read_text())
    nodes = list(_nodes(doc))[1:]
    for _ in range(data.draw(st.integers(1, 3))):
        at = data.draw(st.sampled_from(nodes))
        parent = doc
        try:
            for k in at[:-1]:
                parent = parent[k]
            parent[at[-1]] = data.draw(_json_values_strategy())
        except (KeyError, IndexError, TypeError):
            pass  # an earlier change replaced the path
    chunks = data.draw(st.sampled_from([[], ["--chunksize", "70"]]))
    with tempfile.TemporaryDirectory() as d:
        root = Path(d)
        (root / "m.json").write_text(json.dumps(doc))
        (root / "data.csv").write_bytes((fitted / "data.csv").read_bytes())
        before = snapshot(root)
        rc = main(["apply", str(root / "m.json"), str(root / "data.csv"), "--out",
                   str(root / "o.csv"), "-q", *chunks])
        _, err = capsys.readouterr()
        assert (rc, len(err.splitlines())) in ((0, 0), (2, 1)), err
        after = snapshot(root)
        assert (rc == 0) == ("o.csv" in after)
        after.pop("o.csv", None)
        assert after == before
