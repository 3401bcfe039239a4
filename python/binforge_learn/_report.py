"""A fitted binning as one self-contained HTML page: strength ranking, the score's views (its
distribution, gains table, ROC and KS curves), every column's bins with their plot, trend and,
beside them, their second sample, and the settings used.

The page loads nothing from elsewhere: styles are inline, plots are PNG data URIs, and a
Content-Security-Policy forbids any other source, so it reads the same offline or mailed on.
Without matplotlib the page still has every table and says where the plots would be.
"""
from __future__ import annotations

import base64
import datetime
import io
import math
import numbers
import pathlib
from html import escape
from typing import TYPE_CHECKING, Any, Mapping, Sequence

import numpy as np

from ._files import write_text_atomically

if TYPE_CHECKING:
    from ._record import FittedBinning

_CSS = """
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,Helvetica,Arial,sans-serif;
margin:0 auto;max-width:1700px;padding:1.5rem;color:#1b1f24;line-height:1.45}
h1{margin-bottom:.2rem}h2{margin-top:2.2rem;border-bottom:1px solid #d0d7de;padding-bottom:.2rem}
.sub{color:#57606a;margin-top:0}
table{border-collapse:collapse;margin:.6rem 0;font-size:.88rem}
th,td{border:1px solid #d0d7de;padding:.2rem .5rem;text-align:right;vertical-align:top}
th{background:#f6f8fa}td.text,th.text{text-align:left;max-width:30rem;overflow-wrap:break-word}
.scroll{overflow-x:auto}
tr.totals td{font-weight:600;background:#f6f8fa}td.na{color:#8c959f;text-align:center}
img{max-width:100%;height:auto;display:block;margin:.6rem 0}
.meta span{display:inline-block;margin-right:1.4rem}
.note{color:#57606a;font-style:italic}
nav ol{columns:3;font-size:.9rem}
.pair{display:flex;gap:0 1.5rem;align-items:flex-start}
.pair>div{flex:0 1 auto;min-width:0;overflow-x:auto}.pair h3{margin:.4rem 0 0}
@media (max-width:900px){.pair{flex-wrap:wrap}}
.why{background:#fff8c5;border-left:3px solid #d4a72c;padding:.3rem .6rem}
"""
# No script, no remote source: the page cannot fetch anything even if a label tried to.
_CSP = "default-src 'none'; img-src data:; style-src 'unsafe-inline'"


# Fixed notation for a column whose largest magnitude lies in this range; e-notation outside.
_FIXED_RANGE = (1e-4, 1e9)
_MIN_DECIMALS, _MAX_DECIMALS = 4, 6


def _number_format(values: list[Any]) -> Any:
    """One format for a column of numbers, so that its cells line up and compare at a glance:
    whole numbers as integers; otherwise fixed decimals (four, up to six so that the smallest
    non-zero value keeps two significant digits) when the column's largest magnitude is an
    ordinary one (``_FIXED_RANGE``), and e-notation for every cell of a column of only tiny or
    huge magnitudes. Never both notations in one column."""
    reals = [float(v) for v in values if isinstance(v, numbers.Real)
             and not isinstance(v, (bool, np.bool_)) and not math.isnan(float(v))]
    finite = [f for f in reals if math.isfinite(f)]
    if all(f == int(f) and abs(f) < 1e15 for f in finite):
        return lambda f: str(int(f)) if math.isfinite(f) else str(f)
    nonzero = [abs(f) for f in finite if f != 0]
    if not (_FIXED_RANGE[0] <= max(nonzero) < _FIXED_RANGE[1]):
        return lambda f: f"{f:.3e}" if math.isfinite(f) else str(f)
    decimals = min(_MAX_DECIMALS, max(_MIN_DECIMALS, 1 - math.floor(math.log10(min(nonzero)))))
    return lambda f: f"{f:.{decimals}f}" if math.isfinite(f) else str(f)


def _fmt(v: Any, number: Any = None) -> tuple[str, bool]:
    """A table cell's text and whether it is text (left-aligned) rather than a number;
    ``number`` formats a real number (by default one cell's own best format)."""
    if v is None:
        return "\u2013", False
    if isinstance(v, (bool, np.bool_)):
        return str(bool(v)), True
    if isinstance(v, numbers.Real):
        f = float(v)
        if math.isnan(f):
            return "\u2013", False
        return (number or _number_format([f]))(f), False
    return str(v), True


def _table(df: Any, totals_last: bool = False, link: dict[str, str] | None = None) -> str:
    formats = [_number_format(list(df[c])) for c in df.columns]
    cells = [[_fmt(v, f) for v, f in zip(rec, formats)]
             for rec in df.itertuples(index=False, name=None)]
    text_col = [any(row[i][1] for row in cells) for i in range(len(df.columns))]
    head = "".join(f'<th class="{"text" if t else ""}">{escape(str(c))}</th>'
                   for c, t in zip(df.columns, text_col))
    rows = []
    for i, row in enumerate(cells):
        tds = []
        for c, (text, is_text) in zip(df.columns, row):
            cls = "text" if is_text else ("na" if text == "\u2013" else "")
            body = escape(text)
            if link is not None and c == "feature" and text in link:
                body = f'<a href="#{link[text]}">{body}</a>'
            tds.append(f'<td class="{cls}">{body}</td>')
        attr = ' class="totals"' if totals_last and i == len(cells) - 1 else ""
        rows.append(f"<tr{attr}>{''.join(tds)}</tr>")
    return (f'<div class="scroll"><table><thead><tr>{head}</tr></thead>'
            f"<tbody>{''.join(rows)}</tbody></table></div>")


def _png(fig: Any) -> str:
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=90)
    return "data:image/png;base64," + base64.b64encode(buf.getvalue()).decode("ascii")


def _plot_html(draw: Any, alt: str) -> str:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return '<p class="note">Plot not drawn: matplotlib is not installed.</p>'
    fig = draw()
    return f'<img alt="{escape(alt)}" src="{_png(fig)}">'


def _settings(record: FittedBinning, params: Mapping[str, Any] | None) -> str:
    rows: list[tuple[str, Any]] = sorted((params or {}).items())
    target = record.target
    rows.append(("target type", target.kind))
    if target.classes is not None:
        rows.append(("classes", "; ".join(", ".join(map(str, c)) for c in target.classes)))
    if target.event_class is not None:
        rows.append(("event class", target.event_class))
    settings = record.settings
    rows += [("target outputs", target.n_outputs), ("criterion used", settings.criterion),
             ("min bin size (rows)", settings.min_bin_size), ("columns", len(record)),
             ("rows fitted (weight > 0)", record.n_rows)]
    try:
        from ._about import __version__
        rows.append(("Binforge version", __version__))
    except ImportError:  # pragma: no cover - partial installs
        pass
    body = "".join(f'<tr><th class="text">{escape(str(k))}</th>'
                   f'<td class="text">{escape(v if isinstance(v, str) else repr(v))}</td></tr>'
                   for k, v in rows)
    return f"<table><tbody>{body}</tbody></table>"


def _one_bin_reason(record: FittedBinning, j: int) -> str | None:
    """Why column ``j`` has one learned bin, in words naming the setting at work; None when it
    has several, or its record predates the reason."""
    column = record.columns[j]
    reason = column.one_bin_reason
    if reason is None or column.n_learned_bins > 1:
        return None
    st = record.settings
    guards = ", ".join(f"{k}={v}" for k, v in (("max_pvalue", st.max_pvalue),
                                                ("min_bin_events", st.min_bin_events))
                       if v is not None)
    words = {
        "no_values": "the column has no value to bin (every value missing or special)",
        "one_value": "the column holds a single distinct value, so nothing can be split",
        "pooled": f"every category has fewer than min_category_size={st.min_category_size} "
                  "rows, so all were pooled into one",
        "min_bin_size": f"no category has min_bin_size={st.min_bin_size} rows, so none can "
                        "be split off",
        "no_split": f"the tree found no split leaving min_bin_size={st.min_bin_size} rows on "
                    f"each side with a gain of at least min_gain={st.min_gain}",
        "column_test": "the column test found no association with the target: its p-value on "
                       "target-blind groups of the column is above "
                       f"max_column_pvalue={st.max_column_pvalue}",
        "guards": f"the guards against noise ({guards or 'off'}) merged every bin",
        "trend": f"no two bins follow the monotonic trend ({st.monotonic_trend})",
        "user_bins": "the bins given for it are one bin",
        "bin_count": "no bin count held up against one bin: the best corrected p-value "
                     f"{_pvalue_text(column)} is above max_column_pvalue="
                     f"{st.max_column_pvalue} once the counts tried are counted, and the "
                     "column test found no association either",
        "constraints": "no merge of its fine bins into several bins meets the constraints "
                       f"(min_bin_size={st.min_bin_size}, {guards or 'no guards'}, trend "
                       f"{st.monotonic_trend}, min_event_rate_diff={st.min_event_rate_diff})",
    }
    return "One bin: " + words.get(reason, reason) + "."


def _pvalue_text(column: Any) -> str:
    """The smallest corrected p-value of a column's bin counts, as text."""
    logs = [v for v in column.bin_count.log10_pvalues[1:] if v is not None] \
        if column.bin_count is not None else []
    if not logs:
        return "(none)"
    low = min(logs)
    return f"{10 ** low:.3g}" if low > -300 else f"1e{low:.0f}"


def _bin_count_reason(record: FittedBinning, j: int) -> str | None:
    """Why the optimizer chose its count of several bins; None for other columns."""
    column = record.columns[j]
    choice = column.bin_count
    if choice is None or column.n_learned_bins < 2 or column.fine is None:
        return None
    n_fine = column.fine.binning.n_bins - (column.binning.n_bins - column.n_learned_bins)
    log_p = choice.log10_pvalues[choice.n_bins - 1]
    p = f"{10 ** log_p:.3g}" if log_p is not None and log_p > -300 else f"1e{log_p:.0f}"
    how = "the most bins that hold up against one bin under the trend" \
        if column.trend is not None else "the smallest corrected p-value"
    return (f"{choice.n_bins} bins merged from {n_fine} fine bins: {how}; against one bin "
            f"its p-value, corrected for the partitions searched, is {p}.")


_SECOND_COLUMNS = ("event_rate", "woe", "mean")


def _second_table(record: FittedBinning, j: int, table: Any) -> Any:
    """The second sample's table as shown beside the training one: its rows, shares and target
    statistics per bin, and every bin's term of the stability index (the totals row holds the
    column's index)."""
    from ._gains import psi_terms
    keep = [c for c in table.columns if c in ("bin", "count", "count_share")
            or c in _SECOND_COLUMNS or c.split("_", 1)[-1] in _SECOND_COLUMNS
            or "share_" in c]
    shown = table[keep].copy()
    terms = psi_terms(record.columns[j].stats.weight, table["weight"].to_numpy()[:-1])
    shown["psi"] = np.r_[terms, terms.sum()]
    return shown


def _score_section(scores: Mapping[str, Any]) -> str:
    """The score's views: what the score is, AUC, Gini and KS per sample, the plots of its
    distribution and ROC and KS curves, and the gains table of every sample side by side."""
    import pandas as pd

    from ._gains import curves, gains_table
    from ._plots import _draw_score_views
    parts = ['<section id="score"><h2>Score</h2>',
             f'<p class="note">{escape(scores["note"])}</p>']
    samples = scores.get("samples") or {}
    if not samples:
        parts.append("</section>")
        return "\n".join(parts)
    riskier = scores["higher_is_riskier"]
    edges = np.asarray(scores["edges"], dtype=np.float64)
    drawn, rows = {}, []
    for name, (score, event) in samples.items():
        c = curves(score, event, higher_is_riskier=riskier)
        drawn[name] = (score, event, c)
        rows.append({"sample": name, "rows": int(np.size(score)),
                     "events": int(np.count_nonzero(event)),
                     "auc": math.nan if c is None else c.auc,
                     "gini": math.nan if c is None else c.gini,
                     "ks": math.nan if c is None else c.ks,
                     "ks at score": math.nan if c is None else c.ks_score})
    parts.append(_table(pd.DataFrame(rows)))
    parts.append(_plot_html(lambda: _draw_score_views(drawn, scores["label"], riskier),
                            "score distribution, ROC and KS curves"))
    number = _number_format(list(edges))
    parts.append(f'<h3>Gains by score band</h3><p class="note">{len(edges) + 1} bands cut at '
                 f'{escape(scores["edges_from"])}, riskiest first; cumulative shares run from '
                 "the riskiest band down, and ks is their gap.</p>")
    parts.append('<div class="pair">')
    for name, (score, event, _) in drawn.items():
        table = gains_table(score, event, edges, higher_is_riskier=riskier, number=number)
        parts.append(f"<div><h3>{escape(name.capitalize())}</h3>{_table(table)}</div>")
    parts.append("</div></section>")
    return "\n".join(parts)


def _stability_band(psi: float) -> str:
    return "stable" if psi < 0.1 else "moderate shift" if psi <= 0.25 else "significant shift"


def _scorecard_section(card: Mapping[str, Any], anchors: dict[str, str]) -> str:
    scaling = card["scaling"]
    parts = ['<section id="scorecard"><h2>Scorecard</h2>',
             f'<p class="note">{escape(str(scaling["base_score"]))} points at good:bad odds of '
             f'{escape(str(scaling["base_odds"]))}, {escape(str(scaling["pdo"]))} points to '
             "double the odds; the intercept's points are shared equally among the columns"
             + (", and every bin's points are rounded" if scaling["rounding"] else "")
             + ".</p>", "<h3>Performance</h3>", _table(card["metrics"])]
    psi = card["score_psi"]
    if psi is not None:
        parts.append(f'<p class="note">Stability index of the score on the second sample: '
                     f"{_fmt(psi)[0]} ({_stability_band(float(psi))}).</p>")
    parts += ["<h3>Columns</h3>", _table(card["selection"], link=anchors),
              "<h3>Points</h3>", _table(card["points"]), "</section>"]
    return "\n".join(parts)


def report_html(record: FittedBinning, *, title: str = "Binning report",
                data_description: str | None = None,
                params: Mapping[str, Any] | None = None,
                stability: Any = None, second_tables: Sequence[Any] | None = None,
                scorecard: Mapping[str, Any] | None = None,
                scores: Mapping[str, Any] | None = None) -> str:
    """The fitted binning as one self-contained HTML page.

    Sections: the columns ranked by strength (table and plot); the score's views; per column
    its binning table, plot and monotonic trend (and why it has one bin, when it has one),
    with the second sample's table beside it; the settings used. All text from the data (column names,
    categories) is escaped. Each column's section is ``<section class="column"
    data-column="NAME" id="column-J">`` with ``J`` the column position.

    Parameters
    ----------
    record : FittedBinning
        A fitted binning (``SupervisedBinner.fitted_binning_``).
    title : str, default="Binning report"
    data_description : str, optional
        A line describing the data, shown under the title.
    params : mapping, optional
        The estimator's parameters, listed among the settings.
    stability : pandas.DataFrame, optional
        ``SupervisedBinner.stability`` of a second sample: adds a stability section.
    second_tables : sequence of pandas.DataFrame, optional
        Per column, the binning table of that sample, shown beside the training table with
        every bin's stability term, and drawn on the column's plot.
    scorecard : mapping, optional
        A scorecard's section (see ``Scorecard.to_html``): ``points``, ``metrics`` and
        ``selection`` tables, ``score_psi`` (or None) and the ``scaling`` settings.
    scores : mapping, optional
        The score's views: ``note`` (what the score is, or why it is not shown), and to show
        them ``label`` (the score's axis label), ``higher_is_riskier``, ``edges`` (inner edges
        of the score bands), ``edges_from`` (what cut them) and ``samples`` (name to a pair of
        the score and the boolean event of every row).

    Returns
    -------
    str
        The HTML document.
    """
    from ._plots import _draw_binning, _draw_strengths
    names = record.names
    summary = record.summary()
    strength = record.strength_label
    strength_label = "IV" if strength == "iv" else "explained variance"
    anchors = {name: f"column-{j}" for j, name in enumerate(names)}
    by_name = dict(zip(summary["feature"], summary[strength]))

    sub = [f"{len(names)} columns", f"target: {record.target.kind}", f"{record.n_rows} rows"]
    if record.target.event_class is not None:
        sub.append(f"event class: {record.target.event_class}")
    generated = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    parts = [
        "<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
        f'<meta http-equiv="Content-Security-Policy" content="{_CSP}">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        f"<title>{escape(title)}</title><style>{_CSS}</style></head><body>",
        f"<header><h1>{escape(title)}</h1>",
    ]
    if data_description:
        parts.append(f'<p class="sub">{escape(data_description)}</p>')
    parts.append(f'<p class="sub">{escape(" \u00b7 ".join(sub))} \u00b7 generated {generated}</p>'
                 "</header>")
    toc = "".join(f'<li><a href="#{anchors[f]}">{escape(f)}</a></li>' for f in summary["feature"])
    parts.append(f"<nav><ol>{toc}</ol></nav>")

    parts.append(f'<section id="ranking"><h2>Columns by {escape(strength_label)}</h2>')
    parts.append(_table(summary, link=anchors))
    parts.append(_plot_html(lambda: _draw_strengths(record, None, None, managed=False),
                            f"columns ranked by {strength_label}"))
    parts.append("</section>")
    if scorecard is not None:
        parts.append(_scorecard_section(scorecard, anchors))
    if scores is not None:
        parts.append(_score_section(scores))
    if stability is not None:
        shown = stability.assign(reading=[_stability_band(float(v)) for v in stability["psi"]])
        parts.append('<section id="stability"><h2>Stability on the second sample</h2>')
        parts.append('<p class="note">Population stability index per column: below 0.1 '
                     "stable, 0.1 to 0.25 a moderate shift, above 0.25 a significant one.</p>")
        parts.append(_table(shown, link=anchors))
        parts.append("</section>")

    for j, (name, column) in enumerate(zip(names, record.columns)):
        meta = [f"kind: {column.kind}", f"bins: {column.binning.n_bins}",
                f"{strength_label}: {_fmt(by_name[name])[0]}",
                f"trend: {column.trend or 'none'}"]
        parts.append(f'<section class="column" id="{anchors[name]}" '
                     f'data-column="{escape(name, quote=True)}">')
        parts.append(f"<h2>{escape(name)}</h2>")
        parts.append('<p class="meta">' + "".join(f'<span>{escape(m)}</span>' for m in meta)
                     + "</p>")
        why = _one_bin_reason(record, j) or _bin_count_reason(record, j)
        if why is not None:
            parts.append(f'<p class="why">{escape(why)}</p>')
        second = None if second_tables is None else second_tables[j]
        if second is None:
            parts.append(_table(record.binning_table(j), totals_last=True))
        else:
            parts.append('<div class="pair"><div><h3>Training</h3>'
                         + _table(record.binning_table(j), totals_last=True) + "</div>")
            parts.append("<div><h3>On the second sample</h3>"
                         + _table(_second_table(record, j, second), totals_last=True)
                         + "</div></div>")
        parts.append(_plot_html(lambda j=j, t=second: _draw_binning(record, j, "auto", None,
                                                                    managed=False, second=t),
                                f"bins of {name}"))
        parts.append("</section>")

    parts.append('<section id="settings"><h2>Settings</h2>')
    parts.append(_settings(record, params))
    parts.append("</section></body></html>")
    return "\n".join(parts)


def write_report(record: FittedBinning, path: Any, *, title: str = "Binning report",
                 data_description: str | None = None,
                 params: Mapping[str, Any] | None = None, stability: Any = None,
                 second_tables: Sequence[Any] | None = None,
                 scorecard: Mapping[str, Any] | None = None,
                 scores: Mapping[str, Any] | None = None) -> pathlib.Path:
    """Write :func:`report_html` to ``path`` (UTF-8) and return the path.

    The page is written next to its destination and renamed into place, so ``path`` never
    holds half a report.
    """
    out = pathlib.Path(path)
    write_text_atomically(out, report_html(record, title=title, data_description=data_description,
                                           params=params, stability=stability,
                                           second_tables=second_tables,
                                           scorecard=scorecard, scores=scores))
    return out
