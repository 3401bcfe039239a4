"""A fitted binning of a binary target as one self-contained HTML page for moving bins by hand.

The page shows per column its current bins and the finer units they are made of: fine
intervals of a numeric column, categories of a categorical one. Cuts between fine intervals
are added or removed, neighbouring bins merged, categories moved between groups, and every
figure (counts, shares, event rates, WoE, IV) is recomputed in the browser from the units'
embedded sums with the formulas of the binning tables. The edited bins are exported as the
JSON that ``SupervisedBinner(user_splits=...)`` takes.

Fine intervals come from the training rows, when given: a second tree of the native core
with more, smaller leaves (``fine_bins`` of them at most, each of at least a fifth of
``min_bin_size`` rows, without guards or trend), its cuts joined with the current ones, and
the units' statistics learned by a fit with those cuts as ``user_splits``. Without the rows
the units are the current bins themselves: bins can then be merged but not cut finer, and
categories move between groups only with the group they were learned in.

Nothing is loaded from elsewhere: the data sits in the page, the script is allowed by its
hash in the Content-Security-Policy, and no other source is.
"""
from __future__ import annotations

import base64
import hashlib
import json
import math
import pathlib
from html import escape
from typing import TYPE_CHECKING, Any

import numpy as np

from ._binning import MISSING, MISSING_LABEL, CategoricalBinning, NumericBinning
from ._files import write_text_atomically
from ._params import Binner as SupervisedBinner  # untyped: _estimator imports this module
from ._stats import WOE_SMOOTHING

if TYPE_CHECKING:
    from ._stats import BinStats

#: Most fine intervals per numeric column, by default.
FINE_BINS = 50


def _json_token(value: Any, column: str) -> str:
    """A category as the JSON text that ``user_splits`` reads back as the same category."""
    if value is MISSING:
        return "null"
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, (str, bool, int, float)):
        return json.dumps(value)
    raise TypeError(f"category {value!r} of column {column!r} is a "
                    f"{type(value).__name__}, which user_splits cannot be given as JSON")


def _sums(stats: BinStats, event: int, bins: Any) -> list[dict[str, Any]]:
    """Counts and weights of the events and non-events of the given bins."""
    assert stats.class_weight is not None and stats.class_count is not None
    cw, cc = stats.class_weight[0], stats.class_count[0]
    return [{"count": int(stats.count[b]), "weight": float(stats.weight[b]),
             "event": float(cw[b, event]), "non_event": float(cw[b, 1 - event]),
             "event_rows": int(cc[b, event]), "non_event_rows": int(cc[b, 1 - event])}
            for b in bins]


def _fixed(binning: NumericBinning | CategoricalBinning, stats: BinStats, event: int,
           first: int) -> list[dict[str, Any]]:
    """The bins no edit moves (special, missing or unseen), from bin ``first`` on."""
    labels = binning.labels()
    out = _sums(stats, event, range(first, binning.n_bins))
    for d, b in zip(out, range(first, binning.n_bins)):
        d["label"] = labels[b]
    return out


def _numeric_column(name: str, edges: list[float], cuts: list[float],
                    fine: NumericBinning, stats: BinStats, event: int) -> dict[str, Any]:
    """``edges`` are the fine thresholds as ``user_splits`` takes them (float32 values that
    route as the thresholds do); ``cuts`` those of the current bins, among them."""
    labels = fine.labels()
    n = fine.n_value_bins
    units = _sums(stats, event, range(n))
    for d, label in zip(units, labels):
        d["label"] = label
    where = {e: i for i, e in enumerate(edges)}
    # Label k of the fine bins is "(edge k-1, edge k]": its left end is the text of edge k-1.
    edge_text = [labels[i + 1][1:].split(", ", 1)[0] for i in range(len(edges))]
    return {"name": name, "key": json.dumps(name), "kind": "numeric", "units": units,
            "edges": [json.dumps(e) for e in edges], "edge_text": edge_text,
            "cuts": sorted(where[c] for c in cuts),
            "fixed": _fixed(fine, stats, event, n)}


def _categorical_column(name: str, units: list[dict[str, Any]], group: list[int],
                        binning: CategoricalBinning, stats: BinStats, event: int
                        ) -> dict[str, Any]:
    return {"name": name, "key": json.dumps(name), "kind": "categorical", "units": units,
            "group": group, "fixed": _fixed(binning, stats, event, binning.n_groups)}


def _check_binary(binner: SupervisedBinner) -> None:
    target = binner.fitted_binning_.target
    if target.kind != "binary" or target.n_outputs != 1 or target.n_classes != [2]:
        what = (f"{target.n_outputs} outputs" if target.n_outputs != 1 else
                "a binary target of one class" if target.kind == "binary" else
                f"a {target.kind} target")
        raise ValueError(f"edit_bins needs a binner fitted to one binary target of two "
                         f"classes, whose bins have event rates and WoE; this one has {what}")


def _fine_binners(binner: SupervisedBinner, X: Any, y: Any, sample_weight: Any,
                  fine_bins: int) -> SupervisedBinner:
    """A fit whose bins are the units: every category alone, and per numeric column the cuts of
    a finer tree joined with the current cuts."""
    from sklearn.base import clone
    record = binner.fitted_binning_
    current = binner.splits_
    singles = {c.name: [[v] for v in c.binning.categories]
               for c in record.columns if c.is_categorical}
    # The finer tree's own leaves, whatever method the binner merges its bins by.
    loose = dict(max_bins=fine_bins, min_bin_size=max(1, binner.min_bin_size_ // 5),
                 min_gain=0.0, max_depth=None, monotonic_trend=None, max_pvalue=None,
                 min_bin_events=None, max_column_pvalue=None, cv=None, encode="ordinal",
                 method="tree")
    splits: dict[str, list[Any]] = dict(singles)
    numeric = [c.name for c in record.columns if not c.is_categorical]
    if numeric:
        tree = clone(binner).set_params(**loose, user_splits=singles or None)
        tree.fit(X, y, sample_weight=sample_weight)
        finer = tree.splits_
        for name in numeric:
            splits[name] = sorted(set(finer[name]) | set(current[name]))
    units = clone(binner).set_params(**loose, user_splits=splits)
    return units.fit(X, y, sample_weight=sample_weight)


def _same_sums(name: str, want: BinStats, got: list[dict[str, Any]], event: int) -> None:
    """The units' sums, added up per current bin, must be the fitted bins' statistics: else the
    rows given are not the ones the binner learned from."""
    fitted = _sums(want, event, range(want.count.size))
    for b, (f, g) in enumerate(zip(fitted, got)):
        for key in ("count", "event_rows"):
            if f[key] != g[key]:
                raise ValueError(
                    f"edit_bins needs the rows the binner was fitted on: column {name!r} has "
                    f"{g[key]} {key.replace('_', ' ')} in bin {b} of the rows given, the fit "
                    f"{f[key]}")
        for key in ("weight", "event"):
            if not math.isclose(f[key], g[key], rel_tol=1e-9, abs_tol=1e-9):
                raise ValueError(
                    f"edit_bins needs the rows and sample_weight the binner was fitted on: "
                    f"column {name!r} has {key} {g[key]!r} in bin {b} of the rows given, the "
                    f"fit {f[key]!r}")


def _added(units: list[dict[str, Any]], members: list[list[int]]) -> list[dict[str, Any]]:
    keys = ("count", "weight", "event", "non_event", "event_rows", "non_event_rows")
    return [{k: sum(units[u][k] for u in m) for k in keys} for m in members]


def editor_data(binner: SupervisedBinner, X: Any = None, y: Any = None,
                sample_weight: Any = None, *, fine_bins: int = FINE_BINS) -> dict[str, Any]:
    """What the page embeds: per column its units' sums, the current bins as cuts or groups of
    units, and the bins no edit moves. See :func:`editor_html`."""
    _check_binary(binner)
    if (X is None) != (y is None):
        raise ValueError("edit_bins takes X and y together (the training rows, to cut the bins "
                         "finer), or neither")
    if X is None and sample_weight is not None:
        raise ValueError("edit_bins takes sample_weight only with X and y, the rows it weighs")
    if isinstance(fine_bins, bool) or not isinstance(fine_bins, (int, np.integer)) \
            or fine_bins < 2:
        raise ValueError(f"fine_bins={fine_bins!r} is not allowed; give an int of at least 2")
    record = binner.fitted_binning_
    event = int(record.target.event)  # type: ignore[arg-type]
    current = binner.splits_
    fine = None if X is None else _fine_binners(binner, X, y, sample_weight, int(fine_bins))
    fine_splits = {} if fine is None else fine.splits_
    columns = []
    for j, column in enumerate(record.columns):
        name, b, stats = column.name, column.binning, column.stats
        if isinstance(b, NumericBinning):
            if fine is None:
                columns.append(_numeric_column(name, current[name], current[name], b, stats,
                                               event))
                continue
            fb, fs = fine.binnings_[j], fine.bin_stats_[j]
            assert isinstance(fb, NumericBinning)
            entry = _numeric_column(name, fine_splits[name], current[name], fb, fs, event)
            bounds = [-1, *entry["cuts"], len(entry["units"]) - 1]
            members = [list(range(lo + 1, hi + 1)) for lo, hi in zip(bounds, bounds[1:])]
            _same_sums(name, stats, _added(entry["units"], members) + entry["fixed"], event)
            columns.append(entry)
            continue
        assert isinstance(b, CategoricalBinning)
        if fine is None:
            groups = b.groups
            labels = b.labels()
            units = _sums(stats, event, range(b.n_groups))
            for k, d in enumerate(units):
                d["label"] = labels[k]
                d["tokens"] = [_json_token(v, name) for v in groups[k]]
            columns.append(_categorical_column(name, units, list(range(b.n_groups)), b, stats,
                                               event))
            continue
        fb, fs = fine.binnings_[j], fine.bin_stats_[j]
        assert isinstance(fb, CategoricalBinning)
        if fb.n_groups != len(b.categories):
            raise ValueError(f"edit_bins needs the rows the binner was fitted on: column "
                             f"{name!r} has categories the fit never saw")
        # Group k of the unit fit is category k of the fitted binning, as they were listed.
        units = _sums(fs, event, range(fb.n_groups))
        for d, v in zip(units, b.categories):
            d["label"] = MISSING_LABEL if v is MISSING else str(v)
            d["tokens"] = [_json_token(v, name)]
        entry = _categorical_column(name, units, b.bin_of.tolist(), fb, fs, event)
        members = [[u for u, g in enumerate(entry["group"]) if g == k] for k in range(b.n_groups)]
        _same_sums(name, stats, _added(units, members) + entry["fixed"], event)
        columns.append(entry)
    return {"columns": columns, "smoothing": WOE_SMOOTHING,
            "event_class": str(record.target.event_class), "n_rows": int(record.n_rows),
            "fine": "tree" if fine is not None else "current"}


_CSS = """
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,Helvetica,Arial,sans-serif;
margin:0 auto;max-width:1400px;padding:1.5rem;color:#1b1f24;line-height:1.45}
h1{margin-bottom:.2rem}h2{margin-top:2.2rem;border-bottom:1px solid #d0d7de;padding-bottom:.2rem}
h3{margin:1rem 0 .3rem;font-size:1rem}
.sub,.note{color:#57606a}.note{font-style:italic;font-size:.9rem}
table{border-collapse:collapse;margin:.4rem 0;font-size:.86rem}
th,td{border:1px solid #d0d7de;padding:.15rem .45rem;text-align:right;vertical-align:middle}
th{background:#f6f8fa}td.text,th.text{text-align:left;max-width:28rem;overflow-wrap:anywhere}
tr.totals td{font-weight:600;background:#f6f8fa}tr.fixed td{color:#57606a;background:#fbfbfc}
tr.alt td{background:#eef4fb}
.scroll{overflow-x:auto}.pair{display:flex;flex-wrap:wrap;gap:1.5rem;align-items:flex-start}
button{font:inherit;font-size:.8rem;padding:.05rem .45rem;cursor:pointer;border:1px solid #8c959f;
border-radius:4px;background:#fff}
button.cut[aria-pressed="true"]{background:#cf222e;color:#fff;border-color:#cf222e}
button:hover{border-color:#0969da}
.bar{position:relative;width:110px;height:.8rem;background:#f6f8fa}
.bar span{position:absolute;top:0;height:100%}
.bar span.pos{left:50%;background:#cf222e}.bar span.neg{right:50%;background:#1f883d}
textarea{width:100%;min-height:10rem;font-family:ui-monospace,Menlo,Consolas,monospace;
font-size:.82rem}
.edited{color:#bc4c00;font-weight:600}
"""

_SCRIPT = r"""
"use strict";
(function () {
  const DATA = JSON.parse(document.getElementById("editor-data").textContent);
  const A = DATA.smoothing;
  const COLS = DATA.columns;
  const state = COLS.map(fresh);

  function fresh(c) {
    return c.kind === "numeric" ? {cuts: c.cuts.slice()} : {group: c.group.slice()};
  }
  function el(tag, attrs, text) {
    const e = document.createElement(tag);
    for (const k in (attrs || {})) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function fmt(x) {
    if (typeof x !== "number" || Number.isNaN(x)) return "\u2013";
    if (Number.isInteger(x) && Math.abs(x) < 1e15) return String(x);
    const a = Math.abs(x);
    if (a !== 0 && (a < 1e-3 || a >= 1e6)) return x.toExponential(3);
    return x.toFixed(4);
  }
  const KEYS = ["count", "weight", "event", "non_event", "event_rows", "non_event_rows"];
  function added(units, members) {
    const s = {};
    for (const k of KEYS) s[k] = 0;
    for (const u of members) for (const k of KEYS) s[k] += units[u][k];
    return s;
  }
  // Groups of a categorical column, renumbered in order so that none is empty.
  function compact(st) {
    const used = Array.from(new Set(st.group)).sort((a, b) => a - b);
    const to = new Map(used.map((g, i) => [g, i]));
    st.group = st.group.map(g => to.get(g));
  }
  function members(c, st) {
    if (c.kind === "numeric") {
      const bounds = [-1].concat(st.cuts, [c.units.length - 1]);
      const out = [];
      for (let k = 0; k + 1 < bounds.length; k++) {
        const m = [];
        for (let u = bounds[k] + 1; u <= bounds[k + 1]; u++) m.push(u);
        out.push(m);
      }
      return out;
    }
    const n = st.group.length ? Math.max.apply(null, st.group) + 1 : 0;
    const out = [];
    for (let g = 0; g < n; g++) out.push([]);
    st.group.forEach((g, u) => out[g].push(u));
    return out;
  }
  function groupLabel(c, m) {
    const texts = m.map(u => c.units[u].label);
    if (texts.length <= 4) return texts.join(", ");
    return texts.slice(0, 2).join(", ") + ", \u2026 and " + (texts.length - 2) + " more";
  }
  // The bins of a column as binning_table lists them: value bins, then the fixed ones.
  function bins(c, st) {
    const ms = members(c, st);
    const out = ms.map((m, k) => {
      const b = added(c.units, m);
      if (c.kind === "numeric") {
        const lo = k === 0 ? "-inf" : c.edge_text[st.cuts[k - 1]];
        const hi = k === ms.length - 1 ? "inf)" : c.edge_text[st.cuts[k]] + "]";
        b.label = "(" + lo + ", " + hi;
      } else {
        b.label = groupLabel(c, m);
      }
      b.value = k;
      return b;
    });
    for (const f of c.fixed) out.push(Object.assign({}, f, {value: -1}));
    return out;
  }
  // WoE and IV exactly as the binning tables compute them: every non-empty bin gets the
  // smoothing weight A of events and of non-events.
  function figures(rows) {
    let count = 0, weight = 0, E = 0, N = 0, B = 0;
    for (const b of rows) {
      count += b.count; weight += b.weight; E += b.event; N += b.non_event;
      if (b.weight > 0) B++;
    }
    let iv = 0;
    for (const b of rows) {
      b.count_share = count ? b.count / count : 0;
      b.event_rate = b.weight > 0 ? b.event / b.weight : NaN;
      if (b.weight > 0) {
        const pe = (b.event + A) / (E + B * A), pn = (b.non_event + A) / (N + B * A);
        b.woe = Math.log(pe / pn);
        b.iv = (pe - pn) * b.woe;
      } else {
        b.woe = 0; b.iv = 0;
      }
      iv += b.iv;
    }
    return {label: "Totals", count: count, count_share: count ? 1 : 0, weight: weight,
            non_event: N, event: E, event_rate: weight ? E / weight : NaN, woe: NaN, iv: iv};
  }
  const FIELDS = ["count", "count_share", "weight", "non_event", "event", "event_rate", "woe",
                  "iv"];
  const HEAD = ["count", "count share", "weight", "non-event", "event", "event rate", "WoE",
                "IV"];
  function cell(row, field) {
    const td = el("td", {"data-field": field, "data-value": String(row[field])}, fmt(row[field]));
    if (td.textContent === "\u2013") td.className = "na";
    return td;
  }
  function woeBar(woe, scale) {
    const box = el("div", {"class": "bar", "aria-hidden": "true"});
    if (Number.isFinite(woe) && woe !== 0 && scale > 0) {
      const s = el("span", {"class": woe > 0 ? "pos" : "neg"});
      s.style.width = (50 * Math.min(1, Math.abs(woe) / scale)) + "%";
      box.appendChild(s);
    }
    return box;
  }
  function currentTable(j, c, st, rows, totals) {
    const t = el("table", {"class": "current"});
    const hr = el("tr");
    hr.appendChild(el("th", {"class": "text"}, "bin"));
    for (const h of HEAD) hr.appendChild(el("th", {}, h));
    hr.appendChild(el("th", {}, "WoE"));
    hr.appendChild(el("th", {}, "edit"));
    t.appendChild(el("thead")).appendChild(hr);
    const body = t.appendChild(el("tbody"));
    const scale = Math.max.apply(null, rows.map(r => Math.abs(r.woe)).concat([0]));
    const nValue = rows.filter(r => r.value >= 0).length;
    rows.forEach((r, k) => {
      const tr = el("tr", {"data-bin": String(k)});
      if (r.value < 0) tr.className = "fixed";
      tr.appendChild(el("td", {"class": "text", "data-field": "bin"}, r.label));
      for (const f of FIELDS) tr.appendChild(cell(r, f));
      const bar = el("td"); bar.appendChild(woeBar(r.woe, scale)); tr.appendChild(bar);
      const act = el("td");
      if (r.value >= 0 && r.value + 1 < nValue) {
        const btn = el("button", {"class": "merge", "data-bin": String(k), "type": "button",
                                  "title": "merge this bin with the next one"}, "merge \u2193");
        btn.addEventListener("click", () => merge(j, r.value));
        act.appendChild(btn);
      }
      tr.appendChild(act);
      body.appendChild(tr);
    });
    const tr = el("tr", {"class": "totals"});
    tr.appendChild(el("td", {"class": "text", "data-field": "bin"}, "Totals"));
    for (const f of FIELDS) tr.appendChild(cell(totals, f));
    tr.appendChild(el("td")); tr.appendChild(el("td"));
    body.appendChild(tr);
    return t;
  }
  function unitTable(j, c, st) {
    const t = el("table", {"class": "fine"});
    const hr = el("tr");
    const what = c.kind === "numeric" ? "fine bin" : "category";
    hr.appendChild(el("th", {"class": "text"}, what));
    for (const h of ["count", "non-event rows", "event rows", "weight", "event rate"])
      hr.appendChild(el("th", {}, h));
    hr.appendChild(el("th", {}, c.kind === "numeric" ? "cut at upper edge" : "group"));
    t.appendChild(el("thead")).appendChild(hr);
    const body = t.appendChild(el("tbody"));
    const ms = members(c, st);
    const binOf = new Array(c.units.length);
    ms.forEach((m, k) => m.forEach(u => { binOf[u] = k; }));
    const cuts = new Set(st.cuts || []);
    c.units.forEach((u, i) => {
      const tr = el("tr", {"data-unit": String(i), "data-bin": String(binOf[i])});
      if (binOf[i] % 2) tr.className = "alt";
      tr.appendChild(el("td", {"class": "text"}, u.label));
      const rate = u.weight > 0 ? u.event / u.weight : NaN;
      for (const v of [u.count, u.non_event_rows, u.event_rows, u.weight, rate])
        tr.appendChild(el("td", {}, fmt(v)));
      const act = el("td");
      if (c.kind === "numeric") {
        if (i + 1 < c.units.length) {
          const on = cuts.has(i);
          const btn = el("button", {"class": "cut", "data-edge": String(i), "type": "button",
                                    "aria-pressed": String(on),
                                    "title": (on ? "remove the cut at " : "cut at ") +
                                             c.edge_text[i]},
                         (on ? "\u2702 " : "+ ") + c.edge_text[i]);
          btn.addEventListener("click", () => toggle(j, i));
          act.appendChild(btn);
        }
      } else {
        const sel = el("select", {"class": "group", "data-unit": String(i),
                                  "aria-label": "group of " + u.label});
        for (let g = 0; g < ms.length; g++) {
          const o = el("option", {"value": String(g)}, "group " + (g + 1));
          if (g === st.group[i]) o.selected = true;
          sel.appendChild(o);
        }
        sel.appendChild(el("option", {"value": "new"}, "new group"));
        sel.addEventListener("change", () => move(j, i, sel.value));
        act.appendChild(sel);
      }
      tr.appendChild(act);
      body.appendChild(tr);
    });
    return t;
  }
  function merge(j, k) {
    const c = COLS[j], st = state[j];
    if (c.kind === "numeric") st.cuts.splice(k, 1);
    else { st.group = st.group.map(g => (g === k + 1 ? k : g)); compact(st); }
    render(j);
  }
  function toggle(j, i) {
    const st = state[j];
    const at = st.cuts.indexOf(i);
    if (at >= 0) st.cuts.splice(at, 1); else { st.cuts.push(i); st.cuts.sort((a, b) => a - b); }
    render(j);
  }
  function move(j, i, to) {
    const st = state[j];
    st.group[i] = to === "new" ? Math.max.apply(null, st.group) + 1 : Number(to);
    compact(st);
    render(j);
  }
  function same(a, b) { return a.length === b.length && a.every((v, i) => v === b[i]); }
  function edited(j) {
    const c = COLS[j], st = state[j];
    return c.kind === "numeric" ? !same(c.cuts, st.cuts) : !same(c.group, st.group);
  }
  function render(j) {
    const c = COLS[j], st = state[j];
    const sec = document.getElementById("column-" + j);
    const rows = bins(c, st);
    const totals = figures(rows);
    const cur = sec.querySelector(".current-box"), fine = sec.querySelector(".fine-box");
    cur.replaceChildren(currentTable(j, c, st, rows, totals));
    fine.replaceChildren(unitTable(j, c, st));
    const nValue = rows.filter(r => r.value >= 0).length;
    sec.querySelector(".col-iv").textContent = fmt(totals.iv);
    sec.querySelector(".col-iv").setAttribute("data-value", String(totals.iv));
    sec.querySelector(".col-bins").textContent = String(nValue);
    sec.querySelector(".col-edited").textContent = edited(j) ? "edited" : "";
    const s = document.querySelector('#summary tr[data-column="' + j + '"]');
    s.querySelector(".col-iv").textContent = fmt(totals.iv);
    s.querySelector(".col-iv").setAttribute("data-value", String(totals.iv));
    s.querySelector(".col-bins").textContent = String(nValue);
    s.querySelector(".col-edited").textContent = edited(j) ? "edited" : "";
    writeExport();
  }
  // Edges and categories are copied as the JSON text they were written as, so that every
  // number and category reads back in Python as it was (large integers included).
  function exportText() {
    const lines = COLS.map((c, j) => {
      const st = state[j];
      let body;
      if (c.kind === "numeric") body = "[" + st.cuts.map(i => c.edges[i]).join(", ") + "]";
      else body = "[" + members(c, st).map(m => "[" + [].concat.apply([], m.map(
        u => c.units[u].tokens)).join(", ") + "]").join(", ") + "]";
      return "  " + c.key + ": " + body;
    });
    return "{\n" + lines.join(",\n") + "\n}\n";
  }
  function writeExport() {
    const text = exportText();
    document.getElementById("export").value = text;
    document.getElementById("download").href =
      "data:application/json;charset=utf-8," + encodeURIComponent(text);
  }
  function build() {
    const summary = document.querySelector("#summary tbody");
    const main = document.getElementById("columns");
    COLS.forEach((c, j) => {
      const tr = el("tr", {"data-column": String(j)});
      const name = el("td", {"class": "text"});
      name.appendChild(el("a", {"href": "#column-" + j}, c.name));
      tr.appendChild(name);
      tr.appendChild(el("td", {"class": "text"}, c.kind));
      tr.appendChild(el("td", {"class": "col-bins"}));
      tr.appendChild(el("td", {"class": "col-iv"}));
      tr.appendChild(el("td", {"class": "text col-edited edited"}));
      summary.appendChild(tr);

      const sec = el("section", {"class": "column", "id": "column-" + j, "data-column": c.name});
      sec.appendChild(el("h2", {}, c.name));
      const meta = el("p", {"class": "sub"});
      meta.appendChild(document.createTextNode(c.kind + " \u00b7 value bins: "));
      meta.appendChild(el("span", {"class": "col-bins"}));
      meta.appendChild(document.createTextNode(" \u00b7 IV: "));
      meta.appendChild(el("span", {"class": "col-iv"}));
      meta.appendChild(document.createTextNode(" "));
      meta.appendChild(el("span", {"class": "col-edited edited"}));
      meta.appendChild(document.createTextNode(" "));
      const reset = el("button", {"class": "reset", "type": "button"}, "reset to fitted bins");
      reset.addEventListener("click", () => { state[j] = fresh(c); render(j); });
      meta.appendChild(reset);
      sec.appendChild(meta);
      const pair = el("div", {"class": "pair"});
      const left = el("div", {"class": "scroll"});
      left.appendChild(el("h3", {}, "Bins"));
      left.appendChild(el("div", {"class": "current-box"}));
      const right = el("div", {"class": "scroll"});
      right.appendChild(el("h3", {}, c.kind === "numeric" ? "Fine bins" : "Categories"));
      right.appendChild(el("div", {"class": "fine-box"}));
      pair.appendChild(left); pair.appendChild(right);
      sec.appendChild(pair);
      main.appendChild(sec);
      render(j);
    });
    writeExport();
  }
  build();
})();
"""


def _script_hash(script: str) -> str:
    digest = hashlib.sha256(script.encode("utf-8")).digest()
    return "'sha256-" + base64.b64encode(digest).decode("ascii") + "'"


def _embedded(data: dict[str, Any]) -> str:
    """JSON that cannot end its script element or open another."""
    text = json.dumps(data, allow_nan=False, ensure_ascii=False, separators=(",", ":"))
    return (text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
            .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))


def editor_html(binner: SupervisedBinner, X: Any = None, y: Any = None,
                sample_weight: Any = None, *, title: str = "Bin editor",
                fine_bins: int = FINE_BINS) -> str:
    """The editor page of a fitted binner (see ``SupervisedBinner.edit_bins``)."""
    data = editor_data(binner, X, y, sample_weight, fine_bins=fine_bins)
    csp = (f"default-src 'none'; script-src {_script_hash(_SCRIPT)}; "
           "style-src 'unsafe-inline'")
    fine = ("fine bins are the leaves of a finer tree on the training rows, joined with the "
            "fitted cuts" if data["fine"] == "tree" else
            "no training rows were given: the units are the fitted bins, which can be merged "
            "but not cut finer")
    sub = (f"{len(data['columns'])} columns \u00b7 {data['n_rows']} rows \u00b7 event class: "
           f"{data['event_class']} \u00b7 {fine}")
    parts = [
        "<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
        f'<meta http-equiv="Content-Security-Policy" content="{csp}">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        f"<title>{escape(title)}</title><style>{_CSS}</style></head><body>",
        f"<header><h1>{escape(title)}</h1><p class=\"sub\">{escape(sub)}</p>",
        '<p class="note">Merge neighbouring bins, cut at a fine-bin edge, or move a category '
        "to another group; every figure is recomputed from the rows' sums as the binning "
        "tables compute it (WoE smoothing "
        f"{escape(repr(WOE_SMOOTHING))}). Special, missing and unseen bins stay as they are. "
        '<a href="#export-section">Export</a> gives the bins as user_splits.</p></header>',
        "<noscript><p>This page needs JavaScript to show and edit the bins.</p></noscript>",
        '<section id="summary"><h2>Columns</h2><table><thead><tr><th class="text">column</th>'
        '<th class="text">kind</th><th>value bins</th><th>IV</th><th class="text"></th></tr>'
        "</thead><tbody></tbody></table></section>",
        '<main id="columns"></main>',
        '<section id="export-section"><h2>Export</h2>',
        '<p class="note">Fit <code>SupervisedBinner(user_splits=...)</code> with this JSON, read '
        "by <code>json.load</code>, and the binner's other settings, on the same rows: it gives "
        "the bins shown above.</p>",
        '<p><a id="download" download="user_splits.json" href="#">Download user_splits.json</a>'
        "</p>",
        '<textarea id="export" readonly spellcheck="false" aria-label="user_splits as JSON">'
        "</textarea></section>",
        f'<script type="application/json" id="editor-data">{_embedded(data)}</script>',
        f"<script>{_SCRIPT}</script>",
        "</body></html>",
    ]
    return "\n".join(parts)


def write_editor(binner: SupervisedBinner, path: Any, X: Any = None, y: Any = None,
                 sample_weight: Any = None, *, title: str = "Bin editor",
                 fine_bins: int = FINE_BINS) -> pathlib.Path:
    """Write :func:`editor_html` to ``path`` (UTF-8, atomically) and return the path."""
    out = pathlib.Path(path)
    write_text_atomically(out, editor_html(binner, X, y, sample_weight, title=title,
                                           fine_bins=fine_bins))
    return out
