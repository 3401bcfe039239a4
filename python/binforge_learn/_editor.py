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
from ._editor_page import CSS as _CSS
from ._editor_page import SCRIPT as _SCRIPT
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
