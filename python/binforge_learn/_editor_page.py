"""The static text of the bin editor's page: its style sheet and its script, which reads the
page's embedded data and does every edit and figure in the browser. The page allows the script
by its hash, so any change here changes the page's Content-Security-Policy with it."""

CSS = """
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

SCRIPT = r"""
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
