# Plots and the HTML report of a fitted SupervisedBinner: what they draw must be the binning
# table, the page must stand alone, and a real browser must load it cleanly.
import base64
import io
import os
import pathlib
import shutil
import subprocess
import sys
from html.parser import HTMLParser

import numpy as np
import pandas as pd
import pytest

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from binforge_learn import SupervisedBinner  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parents[2] / "examples" / "data"
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
HOSTILE = "<script>alert(1)</script>"
ODD_NAME = 'na"me <b>&'


def _binary():
    # Numeric signal with a special code and NaNs, a noise column with an awkward name, and a
    # categorical column whose labels would break unescaped HTML or matplotlib's mathtext.
    rng = np.random.default_rng(7)
    n = 600
    x = rng.normal(size=n)
    y = (rng.random(n) < 1 / (1 + np.exp(-2 * x))).astype(int)
    x[:30] = -999.0
    x[30:40] = np.nan
    X = pd.DataFrame({"score": x, ODD_NAME: rng.normal(size=n),
                      "grade": rng.choice(["A", "B", HOSTILE, "$5-$10", "$x_$", None], size=n)})
    # The raw tree keeps grade in small groups, so that every label is shown in full.
    b = SupervisedBinner(categorical_features=["grade"], special_values={"score": [-999.0]},
                         monotonic_trend="auto", max_pvalue=None, max_column_pvalue=None).fit(X, y)
    return b, X, y


def _multiclass():
    df = pd.read_csv(DATA / "penguins.csv")
    y = df.pop("species")
    return SupervisedBinner(categorical_features=["island", "sex"]).fit(df, y), df, y


def _regression():
    df = pd.read_csv(DATA / "diabetes.csv")
    y = df.pop("progression")
    X = df[["age", "bmi", "s5_ltg"]]
    return SupervisedBinner(target_type="continuous").fit(X, y), X, y


CASES = {"binary": _binary, "multiclass": _multiclass, "regression": _regression}


@pytest.fixture(scope="module")
def fitted():
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = CASES[name]()
        return cache[name]
    return get


def _png_ok(data: bytes) -> None:
    assert data[:8] == PNG_MAGIC and len(data) > 2000


def _expected_lines(b, table, metric):
    if b.target_type_ == "continuous":
        return [table["mean"]]
    if b.target_type_ == "multiclass":
        return [table[f"share_{c}"] for c in b.classes_]
    return [table["woe" if metric == "woe" else "event_rate"]]


@pytest.mark.parametrize("case, metric", [("binary", "auto"), ("binary", "woe"),
                                          ("multiclass", "event_rate"), ("regression", "mean")])
def test_plot_binning_draws_the_binning_table(fitted, case, metric):
    b, X, y = fitted(case)
    for j, name in enumerate(X.columns):
        table = b.binning_table(name).iloc[:-1]
        fig = b.plot_binning(name, metric=metric)
        try:
            bars_ax, line_ax = fig.axes
            heights = [p.get_height() for p in bars_ax.patches]
            np.testing.assert_allclose(heights, table["count_share"], rtol=1e-12)
            ticks = [t.get_text().replace(r"\$", "$") for t in bars_ax.get_xticklabels()]
            assert ticks == list(table["bin"])
            # Learned bins are one line; the special/missing/unseen bins its unjoined sequel.
            drawn = {ln.get_label(): ln.get_ydata() for ln in line_ax.get_lines()}
            lines = [np.concatenate([v, drawn["_" + k]]) for k, v in drawn.items()
                     if not k.startswith("_")]
            expected = _expected_lines(b, table, metric)
            assert len(lines) == len(expected)
            for got, want in zip(lines, expected):
                np.testing.assert_allclose(got, want.to_numpy(dtype=float), equal_nan=True)
            if case == "binary" and metric == "auto":
                # Independent of the table: the drawn event rate is the rate of y per bin code.
                codes = b.transform(X)[:, j].astype(int)
                rate = [y[codes == k].mean() if (codes == k).any() else np.nan
                        for k in range(len(table))]
                np.testing.assert_allclose(lines[0], rate, equal_nan=True)
            buf = io.BytesIO()
            fig.savefig(buf, format="png")  # "$5-$10" must draw as text, not fail as mathtext
            _png_ok(buf.getvalue())
        finally:
            plt.close(fig)


@pytest.mark.parametrize("case, metric", [("binary", "mean"), ("multiclass", "woe"),
                                          ("regression", "woe"), ("regression", "event_rate"),
                                          ("binary", "iv")])
def test_plot_binning_rejects_a_metric_the_target_lacks(fitted, case, metric):
    b, X, _ = fitted(case)
    with pytest.raises(ValueError, match="metric="):
        b.plot_binning(X.columns[0], metric=metric)


def test_plots_draw_on_given_axes_and_rank_columns(fitted, tmp_path):
    b, X, _ = fitted("multiclass")
    fig, (left, right) = plt.subplots(1, 2)
    try:
        assert b.plot_binning("island", ax=left) is fig
        assert len(left.patches) == b.n_bins_[list(X.columns).index("island")]
        assert b.plot_information_values(top=3, ax=right) is fig
        summary = b.summary()
        assert [t.get_text() for t in right.get_yticklabels()] == list(summary["feature"][:3])
        np.testing.assert_allclose([p.get_width() for p in right.patches], summary["iv"][:3])
    finally:
        plt.close(fig)
    for case in CASES:
        b, _, _ = fitted(case)
        fig = b.plot_information_values()
        try:
            summary = b.summary()
            ax = fig.axes[0]
            labels = [t.get_text().replace(r"\$", "$") for t in ax.get_yticklabels()]
            assert labels == list(summary["feature"])
            np.testing.assert_allclose([p.get_width() for p in ax.patches], summary.iloc[:, -1])
            # Strongest on top: the first bar is drawn highest.
            ys = [p.get_y() for p in ax.patches]
            assert ys == sorted(ys) and ax.yaxis_inverted()
            fig.savefig(tmp_path / f"{case}.png")
            _png_ok((tmp_path / f"{case}.png").read_bytes())
        finally:
            plt.close(fig)
    with pytest.raises(ValueError, match="top="):
        b.plot_information_values(top=0)


def test_package_imports_without_matplotlib_and_report_degrades(fitted, monkeypatch):
    code = ("import sys; sys.modules['matplotlib'] = None\n"
            "import binforge_learn, binforge_learn._plots, binforge_learn._report\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(DATA.parents[1] / "python"), env.get("PYTHONPATH", "")])
    subprocess.run([sys.executable, "-c", code], check=True, env=env, timeout=120)

    b, X, _ = fitted("regression")
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(ImportError, match="matplotlib"):
        b.plot_binning("age")
    page = b.to_html()
    assert "<img" not in page
    assert page.count("matplotlib is not installed") == len(X.columns) + 1
    assert _Page.parse(page).columns == list(X.columns)


class _Page(HTMLParser):
    """What a test needs from a report: column sections, their tables' rows, links, images."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.columns, self.ids, self.rows, self.urls, self.tags = [], [], {}, [], set()
        self.images, self.text = [], []
        self._section = None

    @classmethod
    def parse(cls, page):
        p = cls()
        p.feed(page)
        p.close()
        return p

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.tags.add(tag)
        if "id" in a:
            self.ids.append(a["id"])
        if tag == "section" and a.get("class") == "column":
            self._section = a["data-column"]
            self.columns.append(self._section)
            self.rows[self._section] = 0
        if tag == "tr" and self._section is not None:
            self.rows[self._section] += 1
        for k in ("src", "href", "action", "data"):
            if k in a:
                self.urls.append(a[k])
        if tag == "img":
            self.images.append(a["src"])

    def handle_endtag(self, tag):
        if tag == "section":
            self._section = None

    def handle_data(self, data):
        self.text.append(data)


@pytest.mark.parametrize("case", list(CASES))
def test_report_is_self_contained_and_has_every_section(fitted, case):
    b, X, _ = fitted(case)
    page = b.to_html(title="T <&>", data_description=f"{case} & co")
    p = _Page.parse(page)
    assert p.columns == list(X.columns)
    assert len(p.ids) == len(set(p.ids))
    for name in X.columns:  # header + one row per bin + totals
        assert p.rows[name] == b.binning_table(name).shape[0] + 1
    # Nothing to fetch: images are inline PNGs, links stay on the page, no script at all.
    assert "script" not in p.tags
    assert all(u.startswith("#") for u in p.urls if not u.startswith("data:"))
    assert len(p.images) == len(X.columns) + 1
    for src in p.images:
        assert src.startswith("data:image/png;base64,")
        _png_ok(base64.b64decode(src.split(",", 1)[1], validate=True))
    text = "".join(p.text)
    assert "T <&>" in text and f"{case} & co" in text
    for key in b.get_params():
        assert key in text
    trends = getattr(b, "trends_", None)
    for j, name in enumerate(X.columns):
        want = "none" if trends is None or trends[j] is None else trends[j]
        assert f"trend: {want}" in page.split(f'id="column-{j}"')[1].split("</section>")[0]
    if case == "binary":
        assert HOSTILE not in page and HOSTILE in text and ODD_NAME in p.columns
        assert {"ascending", "descending"} & set(trends)


def test_write_report_replaces_the_file_whole(fitted, tmp_path):
    b, _, _ = fitted("regression")
    target = tmp_path / "report.html"
    target.write_text("old")
    assert b.write_report(target, title="Diabetes") == target
    page = target.read_text(encoding="utf-8")
    assert page.startswith("<!DOCTYPE html>") and "<title>Diabetes</title>" in page
    assert sorted(f.name for f in tmp_path.iterdir()) == ["report.html"]


def _browser():
    chromium = next((p for p in ("/usr/lib/chromium/chromium", shutil.which("chromium"),
                                 shutil.which("chromium-browser"), shutil.which("google-chrome"))
                     if p and os.access(p, os.X_OK)), None)
    driver = shutil.which("chromedriver") or (
        "/usr/bin/chromedriver" if os.access("/usr/bin/chromedriver", os.X_OK) else None)
    if chromium is None or driver is None:
        pytest.skip("no headless browser found (need Chromium and chromedriver; "
                    "scripts/setup.sh installs Debian's chromium and chromium-driver), so the "
                    "HTML report was not checked in a real browser")
    return chromium, driver


def test_report_loads_cleanly_in_headless_chromium(fitted, tmp_path):
    chromium, driver_path = _browser()
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    b, X, _ = fitted("binary")
    path = b.write_report(tmp_path / "report.html")
    # The sanitizer run preloads libasan into Python; a browser must not inherit it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,2400", f"--user-data-dir={tmp_path / 'profile'}"):
        opts.add_argument(arg)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    drv = webdriver.Chrome(service=Service(executable_path=driver_path, env=env), options=opts)
    try:
        drv.set_page_load_timeout(60)
        drv.get(path.resolve().as_uri())
        assert drv.execute_script("return document.readyState") == "complete"
        names = drv.execute_script(
            "return Array.from(document.querySelectorAll('section.column'), s => s.dataset.column)")
        assert names == list(X.columns)
        images = drv.execute_script(
            "return Array.from(document.images, i => [i.complete, i.naturalWidth])")
        assert len(images) == len(X.columns) + 1
        assert all(done and width > 100 for done, width in images)
        assert drv.execute_script("return document.scripts.length") == 0
        assert HOSTILE in drv.execute_script(
            "return document.querySelector('section[data-column=\"grade\"] table').textContent")
        shot = drv.get_screenshot_as_png()
        severe = [e for e in drv.get_log("browser") if e["level"] == "SEVERE"]
    finally:
        drv.quit()
    assert severe == []
    _png_ok(shot)
    pixels = matplotlib.image.imread(io.BytesIO(shot), format="png")
    assert pixels.shape[1] >= 1000 and pixels.std() > 0.05  # a rendered page, not a blank one
