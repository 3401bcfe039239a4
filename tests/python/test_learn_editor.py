# The bin editor page: what it embeds, what it refuses, and, in headless Chromium, that its
# figures are the binning tables' before and after edits made by clicking, and that the JSON it
# exports refits to the edited bins.
import json
import os
import shutil
import time
import urllib.parse

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from binforge_learn import MISSING, SupervisedBinner  # noqa: E402
from binforge_learn._editor import editor_data, editor_html  # noqa: E402

HOSTILE_NAME = "</script><b>grade</b>"
HOSTILE_CATEGORY = '<img src=x onerror="window.__pwned=1">'
FIELDS = ("count_share", "weight", "non_event", "event", "event_rate", "woe", "iv")


def _data(seed=0, n=3000):
    rng = np.random.default_rng(seed)
    age = rng.normal(40, 12, n).round(1)
    age[rng.random(n) < 0.03] = np.nan
    grade = rng.choice(["A", "B", "C", "D", "E", HOSTILE_CATEGORY, None], n,
                       p=[.2, .2, .2, .15, .1, .1, .05]).astype(object)
    grade[:3] = "rare"  # fewer rows than min_category_size: pooled by the fit
    income = np.where(rng.random(n) < 0.06, -999.0, rng.lognormal(3, 1, n))
    X = pd.DataFrame({"age": age, HOSTILE_NAME: grade, "income": income})
    logit = 0.06 * (np.nan_to_num(age, nan=40) - 40) + np.isin(grade, ["A", "B"]) * 1.2 \
        + 0.3 * np.log(income.clip(1))
    y = (rng.random(n) < 1 / (1 + np.exp(-(logit - 1)))).astype(int)
    return X, y


@pytest.fixture(scope="module")
def fitted():
    X, y = _data()
    b = SupervisedBinner(special_values={"income": [-999]}, min_category_size=5).fit(X, y)
    assert b.n_bins_[0] > 4 and any(len(g) > 1 for g in b.category_groups_[1][:-1])
    return b, X, y


def _sum_stats(stats, rows):
    cw, cc = stats.class_weight[0], stats.class_count[0]
    return np.array([[stats.count[rows].sum(), cc[rows, 1].sum(), stats.weight[rows].sum(),
                      cw[rows, 1].sum(), cw[rows, 0].sum()]])


def test_units_add_up_to_the_fitted_bins_and_cut_finer(fitted):
    b, X, y = fitted
    d = editor_data(b, X, y)
    assert [c["name"] for c in d["columns"]] == list(X.columns)
    age, grade, income = d["columns"]
    for c, table in ((age, b.binning_table(0)), (income, b.binning_table(2))):
        edges = [json.loads(e) for e in c["edges"]]
        assert edges == sorted(set(edges)) and len(c["units"]) == len(edges) + 1
        # The fitted cuts are fine edges, and the units between them sum to the fitted bins.
        assert [edges[i] for i in c["cuts"]] == b.splits_[c["name"]]
        bounds = [-1, *c["cuts"], len(edges)]
        for k, (lo, hi) in enumerate(zip(bounds, bounds[1:])):
            assert sum(u["count"] for u in c["units"][lo + 1:hi + 1]) == table["count"][k]
        assert [f["label"] for f in c["fixed"]] == list(table["bin"][len(bounds) - 1:-1])
    assert len(age["units"]) > 2 * len(age["cuts"]) + 2  # finer than the fit
    # One unit per learned category, the pooled ones included, in its fitted group.
    cats = b.binnings_[1].categories
    assert [json.loads(u["tokens"][0]) for u in grade["units"]] == \
        [None if v is MISSING else v for v in cats]
    assert grade["group"] == b.binnings_[1].bin_of.tolist()
    counts = pd.Series(X[HOSTILE_NAME].fillna("\0")).value_counts()
    for u, v in zip(grade["units"], cats):
        assert u["count"] == counts["\0" if v is MISSING else v]
        assert u["event_rows"] == int(y[(X[HOSTILE_NAME].isna() if v is MISSING
                                         else X[HOSTILE_NAME] == v).to_numpy()].sum())


def test_without_rows_the_units_are_the_fitted_bins(fitted):
    b, _, _ = fitted
    d = editor_data(b)
    assert d["fine"] == "current"
    age, grade, _ = d["columns"]
    assert [json.loads(e) for e in age["edges"]] == b.splits_["age"]
    assert age["cuts"] == list(range(len(b.splits_["age"])))
    stats = b.bin_stats_[1]
    assert [u["count"] for u in grade["units"]] == stats.count[:len(grade["units"])].tolist()
    assert grade["group"] == list(range(b.binnings_[1].n_groups))


def _other_target(kind, y):
    return {"multiclass": y + (np.arange(y.size) % 3 == 0),
            "continuous": y + np.linspace(0, 0.5, y.size)}[kind]


@pytest.mark.parametrize("case, message", [
    ("multiclass", "needs a binner fitted to one binary target of two classes.*multiclass"),
    ("continuous", "needs a binner fitted to one binary target.*continuous"),
    ("X only", "takes X and y together"),
    ("weights only", "takes sample_weight only with X and y"),
    ("fine_bins", "fine_bins=1 is not allowed"),
    ("other rows", "needs the rows the binner was fitted on: column 'age'"),
    ("other weights", "needs the rows and sample_weight the binner was fitted on"),
    ("new category", f"column {HOSTILE_NAME!r} has categories the fit never saw"),
])
def test_what_the_editor_refuses(fitted, case, message):
    b, X, y = fitted
    args, kw = (X, y), {}
    if case in ("multiclass", "continuous"):
        b = SupervisedBinner().fit(X[["age"]], _other_target(case, y))
        args = (X[["age"]], _other_target(case, y))
    elif case == "X only":
        args = (X, None)
    elif case == "weights only":
        args, kw = (None, None), {"sample_weight": np.ones(len(y))}
    elif case == "fine_bins":
        kw = {"fine_bins": 1}
    elif case == "other rows":
        args = (X, y[::-1].copy())
    elif case == "other weights":
        kw = {"sample_weight": np.r_[2.0, np.ones(len(y) - 1)]}
    else:
        X = X.assign(**{HOSTILE_NAME: X[HOSTILE_NAME].where(X.index != 5, "zzz")})
        args = (X, y)
    with pytest.raises(ValueError, match=message):
        editor_html(b, *args, **kw)


def test_edit_bins_writes_the_page_whole(fitted, tmp_path):
    b, X, y = fitted
    target = tmp_path / "edit.html"
    target.write_text("old")
    assert b.edit_bins(target, X, y, title="Edit <me>") == target
    page = target.read_text(encoding="utf-8")
    assert page.startswith("<!DOCTYPE html>") and "<title>Edit &lt;me&gt;</title>" in page
    assert sorted(f.name for f in tmp_path.iterdir()) == ["edit.html"]
    # Text from the data sits only in the escaped JSON block: nothing there can close it.
    block = page.split('id="editor-data">', 1)[1].split("</script>", 1)[0]
    assert "<" not in block and json.loads(block)["columns"][1]["name"] == HOSTILE_NAME


# -- in a real browser -------------------------------------------------------------------------

def _browser():
    chromium = next((p for p in ("/usr/lib/chromium/chromium", shutil.which("chromium"),
                                 shutil.which("chromium-browser"), shutil.which("google-chrome"))
                     if p and os.access(p, os.X_OK)), None)
    driver = shutil.which("chromedriver") or (
        "/usr/bin/chromedriver" if os.access("/usr/bin/chromedriver", os.X_OK) else None)
    if chromium is None or driver is None:
        message = ("no headless browser found (need Chromium and chromedriver; "
                   "scripts/setup.sh installs Debian's chromium and chromium-driver)")
        if os.environ.get("CI") == "true":
            pytest.fail(message + ", and under CI the editor must be checked in one")
        pytest.skip(message + ", so the bin editor was not checked in a real browser")
    return chromium, driver


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    chromium, driver_path = _browser()
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    profile = tmp_path_factory.mktemp("profile")
    # The sanitizer run preloads libasan into Python; a browser must not inherit it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1300,2000", f"--user-data-dir={profile}"):
        opts.add_argument(arg)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    drv = webdriver.Chrome(service=Service(executable_path=driver_path, env=env), options=opts)
    drv.set_page_load_timeout(60)
    yield drv
    drv.quit()


_READ = """
const sec = document.getElementById('column-' + arguments[0]);
return Array.from(sec.querySelectorAll('table.current tbody tr'), tr => Object.fromEntries(
  Array.from(tr.querySelectorAll('td[data-field]'),
             td => [td.dataset.field, td.dataset.value === undefined ? td.textContent
                                                                      : td.dataset.value])
    .concat([["fixed", tr.className === "fixed"]])));
"""


def _assert_page_is_table(drv, j, binner):
    table = binner.binning_table(j)
    binning = binner.binnings_[j]
    n_fixed = len(binning.special_groups) + 1
    rows = drv.execute_script(_READ, j)
    assert len(rows) == len(table)
    for row, (_, want) in zip(rows, table.iterrows()):
        assert int(float(row["count"])) == int(want["count"]), row
        got = np.array([float(row[f]) for f in FIELDS])
        np.testing.assert_allclose(got, want[list(FIELDS)].to_numpy(dtype=float), rtol=1e-9,
                                   atol=1e-12, err_msg=str(row))
    # The bins no edit moves keep their labels and place; the totals row closes the table.
    assert [r["fixed"] for r in rows] == [False] * (len(rows) - n_fixed - 1) + [True] * n_fixed \
        + [False]
    assert [r["bin"] for r in rows[-n_fixed - 1:]] == list(table["bin"][-n_fixed - 1:])
    iv = drv.execute_script(
        "return document.querySelector('#summary tr[data-column=\"' + arguments[0] + '\"] "
        ".col-iv').dataset.value", j)
    assert float(iv) == pytest.approx(float(table["iv"].iloc[-1]), rel=1e-9, abs=1e-12)


def _exported(drv):
    text = drv.execute_script("return document.getElementById('export').value")
    href = drv.execute_script("return document.getElementById('download').href")
    prefix = "data:application/json;charset=utf-8,"
    assert href.startswith(prefix) and urllib.parse.unquote(href[len(prefix):]) == text
    return json.loads(text)


def _as_json(splits):
    return {k: [[None if v is MISSING else v for v in g] if isinstance(g, list) else g
                for g in v] for k, v in splits.items()}


def _open(drv, path):
    drv.get(path.resolve().as_uri())
    assert drv.execute_script("return document.readyState") == "complete"
    drv.get_log("browser")  # start the page's log afresh


def _click(drv, css):
    drv.find_element("css selector", css).click()


def test_page_shows_the_tables_and_exports_the_edits(fitted, browser, tmp_path):
    from selenium.webdriver.support.ui import Select
    b, X, y = fitted
    params = b.get_params()
    path = b.edit_bins(tmp_path / "edit.html", X, y)
    d = editor_data(b, X, y)
    drv = browser
    _open(drv, path)
    names = drv.execute_script(
        "return Array.from(document.querySelectorAll('section.column'), s => s.dataset.column)")
    assert names == list(X.columns)
    for j in range(len(names)):
        _assert_page_is_table(drv, j, b)
    assert _exported(drv) == _as_json(b.splits_)

    # Numeric: merge bins 1 and 2, then cut the last value bin at a fine edge inside it.
    age = d["columns"][0]
    edges = [json.loads(e) for e in age["edges"]]
    cuts = list(b.splits_["age"])
    merged = cuts.pop(1)
    _click(drv, "#column-0 button.merge[data-bin='1']")
    inside = next(i for i in range(age["cuts"][-1] + 1, len(edges)))
    _click(drv, f"#column-0 button.cut[data-edge='{inside}']")
    assert drv.find_element(
        "css selector", f"#column-0 button.cut[data-edge='{inside}']").get_attribute(
        "aria-pressed") == "true"
    cuts = sorted(cuts + [edges[inside]])
    # Categorical: one category to another group, another to a group of its own, and the
    # first two groups merged.
    groups = [list(g) for g in b.category_groups_[1][:b.binnings_[1].n_groups]]
    cats = b.binnings_[1].categories
    mover = next(u for u, g in enumerate(d["columns"][1]["group"]) if len(groups[g]) > 1)
    src = d["columns"][1]["group"][mover]
    dst = (src + 1) % len(groups)
    Select(drv.find_element("css selector", f"#column-1 select[data-unit='{mover}']")
           ).select_by_visible_text(f"group {dst + 1}")
    groups[src].remove(cats[mover])
    groups[dst].append(cats[mover])
    groups = [g for g in groups if g]
    loner = next(u for u, c in enumerate(cats) if c != cats[mover] and any(
        c in g and len(g) > 1 for g in groups))
    Select(drv.find_element("css selector", f"#column-1 select[data-unit='{loner}']")
           ).select_by_visible_text("new group")
    for g in groups:
        if cats[loner] in g:
            g.remove(cats[loner])
    groups.append([cats[loner]])
    _click(drv, "#column-1 button.merge[data-bin='0']")
    groups[0:2] = [groups[0] + groups[1]]

    splits = _exported(drv)
    assert splits["age"] == cuts and merged not in splits["age"]
    assert splits["income"] == b.splits_["income"]
    again = SupervisedBinner(**{**params, "user_splits": splits}).fit(X, y)
    assert again.splits_["age"] == cuts
    assert [sorted(map(repr, g)) for g in again.category_groups_[1][:len(groups)]] == \
        [sorted(map(repr, g)) for g in groups]
    assert again.binnings_[1].n_groups == len(groups)  # no rest group: every category listed
    for j in range(len(names)):
        _assert_page_is_table(drv, j, again)
    assert drv.execute_script(
        "return Array.from(document.querySelectorAll('#summary .col-edited'), e => "
        "e.textContent)") == ["edited", "edited", ""]

    # Reset gives back the fitted bins; nothing from the data ran as script or markup.
    _click(drv, "#column-0 button.reset")
    _click(drv, "#column-1 button.reset")
    assert _exported(drv) == _as_json(b.splits_)
    _assert_page_is_table(drv, 0, b)
    assert drv.execute_script("return window.__pwned === undefined && "
                              "document.querySelectorAll('b, img').length === 0")
    assert drv.execute_script("return document.scripts.length") == 2
    assert HOSTILE_CATEGORY in drv.execute_script(
        "return document.getElementById('column-1').textContent")
    assert [e for e in drv.get_log("browser") if e["level"] == "SEVERE"] == []


def test_weighted_page_without_rows_merges_and_downloads(browser, tmp_path):
    X, y = _data(seed=4, n=2000)
    w = np.random.default_rng(4).uniform(0.2, 3.0, len(y)).round(3)
    w[:40] = 0.0  # rows that take no part
    b = SupervisedBinner(special_values={"income": [-999]}).fit(X, y, sample_weight=w)
    drv = browser
    _open(drv, b.edit_bins(tmp_path / "edit.html"))
    for j in range(3):
        _assert_page_is_table(drv, j, b)
    # Without the rows there is nothing finer to cut at: every edge is a fitted cut.
    assert drv.execute_script(
        "return Array.from(document.querySelectorAll('#column-0 button.cut'), "
        "e => e.getAttribute('aria-pressed'))") == ["true"] * len(b.splits_["age"])
    _click(drv, "#column-0 button.cut[data-edge='0']")  # merges bins 0 and 1
    last = b.binnings_[1].n_groups - 2
    _click(drv, f"#column-1 button.merge[data-bin='{last}']")
    groups = [list(g) for g in b.category_groups_[1][:b.binnings_[1].n_groups]]
    groups[last:last + 2] = [groups[last] + groups[last + 1]]

    drv.execute_cdp_cmd("Browser.setDownloadBehavior",
                        {"behavior": "allow", "downloadPath": str(tmp_path)})
    _click(drv, "#download")
    target = tmp_path / "user_splits.json"
    deadline = time.monotonic() + 10
    while not target.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    splits = json.loads(target.read_text(encoding="utf-8"))
    assert splits == _exported(drv)
    assert splits["age"] == b.splits_["age"][1:]
    again = SupervisedBinner(**{**b.get_params(), "user_splits": splits}).fit(
        X, y, sample_weight=w)
    assert [sorted(map(repr, g)) for g in again.category_groups_[1][:-1]] == \
        [sorted(map(repr, g)) for g in groups]
    for j in range(3):
        _assert_page_is_table(drv, j, again)
    assert [e for e in drv.get_log("browser") if e["level"] == "SEVERE"] == []


# -- command line ------------------------------------------------------------------------------

def _cli(*args, cwd):
    import subprocess
    import sys
    env = dict(os.environ)
    if env.get("PYTHONPATH"):  # the commands run in a scratch folder
        env["PYTHONPATH"] = os.pathsep.join(str(os.path.abspath(p)) if p else p
                                            for p in env["PYTHONPATH"].split(os.pathsep))
    return subprocess.run([sys.executable, "-m", "binforge_learn", *map(str, args)], cwd=cwd,
                          env=env, capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def table_file(tmp_path_factory):
    X, y = _data(seed=2, n=1500)
    X.columns = ["age", "grade", "income"]
    folder = tmp_path_factory.mktemp("cli")
    X.assign(bad=y, w=np.linspace(0.5, 2.0, len(y))).to_csv(folder / "t.csv", index=False)
    return folder


def _cli_fit(folder, **kw):
    df = pd.read_csv(folder / "t.csv", keep_default_na=False, na_values=[""])
    X = df[["age", "grade", "income"]]
    params = dict(categorical_features=["grade"], special_values={"income": [-999]},
                  special_bins="separate", **kw)
    return SupervisedBinner(**params).fit(X, df["bad"], df["w"].to_numpy()), X, df


def test_edit_writes_the_page_of_an_in_process_fit_and_bin_reads_its_splits(table_file):
    folder = table_file
    common = ["--target", "bad", "--weight", "w", "--special", "income=-999", "-q"]
    r = _cli("edit", "t.csv", *common, "--out", "edit.html", "--fine-bins", "12", cwd=folder)
    assert r.returncode == 0 and r.stdout.strip() == "edit.html", r.stderr
    b, X, df = _cli_fit(folder)
    page = (folder / "edit.html").read_text(encoding="utf-8")
    block = page.split('id="editor-data">', 1)[1].split("</script>", 1)[0]
    assert json.loads(block) == editor_data(b, X, df["bad"], df["w"].to_numpy(), fine_bins=12)
    assert "<title>Bins of t.csv</title>" in page

    # The edited splits, as the page exports them, fix the bins of 'bin' and 'scorecard'.
    splits = _as_json(b.splits_)
    splits["age"] = splits["age"][::2]
    splits["grade"] = [sum(splits["grade"][:2], [])] + splits["grade"][2:]
    (folder / "user_splits.json").write_text(json.dumps(splits))
    want, _, _ = _cli_fit(folder, user_splits=splits)
    assert want.splits_["age"] == splits["age"]
    assert [sorted(map(repr, g)) for g in _as_json(want.splits_)["grade"]] == \
        [sorted(map(repr, g)) for g in splits["grade"]]
    r = _cli("bin", "t.csv", *common, "--user-splits", "user_splits.json", "--out", "binned",
             "--no-plots", cwd=folder)
    assert r.returncode == 0, r.stderr
    for j, name in enumerate(("age", "grade", "income")):
        got = pd.read_csv(folder / "binned" / "tables" / f"{name}.csv", keep_default_na=False,
                          na_values=[""])
        pd.testing.assert_frame_equal(got, want.binning_table(j), check_dtype=False)
    r = _cli("scorecard", "t.csv", *common, "--user-splits", "user_splits.json", "--out",
             "card", "--min-iv", "none", cwd=folder)
    assert r.returncode == 0, r.stderr
    points = pd.read_csv(folder / "card" / "points.csv", keep_default_na=False, na_values=[""])
    bins = points.loc[points.iloc[:, 0] == "age"].iloc[:, 1].tolist()
    assert bins == want.binning_table("age")["bin"].tolist()[:-1]


@pytest.mark.parametrize("args, message", [
    (["edit", "t.csv", "--target", "grade", "--out", "e.html"],
     "cannot edit the bins of 't.csv': edit_bins needs a binner fitted to one binary target"),
    (["edit", "t.csv", "--target", "bad", "--out", "e.html", "--fine-bins", "1"],
     "argument --fine-bins: '1' must be at least 2"),
    (["edit", "t.csv", "--target", "bad", "--out", "t.csv", "--force"],
     "an input is never replaced, even with --force"),
    (["bin", "t.csv", "--target", "bad", "--out", "o", "--user-splits", "nope.json"],
     "cannot read 'nope.json': no such file"),
    (["scorecard", "t.csv", "--target", "bad", "--out", "o", "--user-splits", "list.json"],
     "--user-splits 'list.json' holds a JSON list; it needs an object"),
    (["bin", "t.csv", "--target", "bad", "--out", "o", "--user-splits", "zz.json"],
     "cannot bin 't.csv': user_splits names column 'zz'"),
    (["edit", "t.csv", "--target", "bad", "--out", "zz.json", "--user-splits", "zz.json",
      "--force"], "is the --user-splits file 'zz.json'"),
])
def test_edit_and_user_splits_errors_are_one_line(table_file, tmp_path, args, message):
    for name in ("t.csv",):
        (tmp_path / name).symlink_to(table_file / name)
    (tmp_path / "list.json").write_text("[1.0]")
    (tmp_path / "zz.json").write_text('{"zz": [1.0]}')
    before = sorted(p.name for p in tmp_path.iterdir())
    r = _cli(*args, "-q", cwd=tmp_path)
    assert r.returncode == 2 and r.stdout == ""
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and message in lines[0], r.stderr
    assert lines[0].startswith(f"python -m binforge_learn {args[0]}: error: ")
    assert sorted(p.name for p in tmp_path.iterdir()) == before
