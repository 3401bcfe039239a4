"""Pictures of fitted bins: one column's bins, the strength ranking of all columns, and a
score's distribution with its ROC and KS curves.

matplotlib is imported only when a plot is drawn, so the package works without it.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from ._record import FittedBinning

_METRICS = ("auto", "event_rate", "woe", "mean")
_LABEL_LIMIT = 40  # longer tick labels (big category groups) are cut, the table keeps them whole


def _matplotlib() -> Any:
    try:
        import matplotlib
    except ImportError:
        raise ImportError("plots need matplotlib; install it with "
                          "pip install matplotlib (or the Binforge[learn] extra)") from None
    return matplotlib


def _plain(text: Any) -> str:
    # A pair of "$" in a category or column name would otherwise be typeset as mathtext.
    return str(text).replace("$", r"\$")


def _tick_label(text: str) -> str:
    text = text if len(text) <= _LABEL_LIMIT else text[:_LABEL_LIMIT - 1] + "\u2026"
    return _plain(text)


def _tight(fig: Any) -> None:
    """Tight layout where the figure has room for it. A figure crowded by many bins or classes
    keeps its drawn layout without matplotlib's warning, which the caller could not act on."""
    import warnings
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Tight layout not applied", category=UserWarning)
        fig.tight_layout()


def _new_axes(ax: Any, managed: bool, size: tuple[float, float]) -> tuple[Any, Any]:
    """The figure and axes to draw on: ``ax`` itself, or a new figure.

    A managed figure comes from pyplot (so ``plt.show()`` and notebooks display it); reports
    draw many figures and use unmanaged ones that pyplot never holds on to.
    """
    _matplotlib()
    if ax is not None:
        return ax.figure, ax
    if managed:
        import matplotlib.pyplot as plt
        fig = plt.figure(figsize=size)
    else:
        from matplotlib.figure import Figure
        fig = Figure(figsize=size)
    return fig, fig.add_subplot()


def _metric_lines(record: FittedBinning, table: Any,
                  metric: str) -> tuple[str, list[tuple[str, np.ndarray]]]:
    """The axis label and the (legend label, values per bin) lines of ``metric``."""
    if metric not in _METRICS:
        raise ValueError(f"metric={metric!r} is not allowed; choose one of "
                         + ", ".join(map(repr, _METRICS)))
    target = record.target
    multi = target.n_outputs > 1
    lines: list[tuple[str, np.ndarray]] = []
    if target.classes is None:
        if metric not in ("auto", "mean"):
            raise ValueError(f"metric={metric!r} needs a classification target; a real-valued "
                             "target is shown by its mean ('mean' or 'auto')")
        for o in range(target.n_outputs):
            pre = f"y{o}_" if multi else ""
            lines.append((f"{pre}mean", table[pre + "mean"].to_numpy(dtype=float)))
        return "target mean", lines
    if metric == "mean":
        raise ValueError("metric='mean' needs a real-valued target; choose 'event_rate', "
                         "'woe' or 'auto'")
    axis = "WoE" if metric == "woe" else "event rate"
    if target.event_class is not None:  # name the class whose rate or WoE is drawn
        axis += f" of {target.event_class}"
    for o, labels in enumerate(target.classes):
        pre = f"y{o}_" if multi else ""
        if len(labels) <= 2:
            col = "woe" if metric == "woe" else "event_rate"
            name = f"{pre}{col}".replace("_", " ") if multi else axis
            lines.append((name, table[pre + col].to_numpy(dtype=float)))
        elif metric == "woe":
            raise ValueError("metric='woe' needs a binary target; a multiclass target is shown "
                             "by the share of every class ('event_rate' or 'auto')")
        else:
            axis = "class share"
            for c in labels:
                lines.append((f"{pre}{c}", table[f"{pre}share_{c}"].to_numpy(dtype=float)))
    return axis, lines


# The least span of the statistic's axis, about the middle of its values: one bin, or bins
# alike, would otherwise be magnified until rounding looks like a slope.
_MIN_SPAN = {"rate": 0.1, "WoE": 1.0}


def _statistic_limits(axis_label: str, values: list[np.ndarray]) -> tuple[float, float] | None:
    """Limits of the statistic's axis when its values span less than the least span, else
    None (matplotlib's own); rates and shares stay within [0, 1]."""
    finite = np.concatenate([v[np.isfinite(v)] for v in values]) if values else np.empty(0)
    if finite.size == 0:
        return None
    lo, hi = float(finite.min()), float(finite.max())
    rate = axis_label.startswith(("event rate", "class share"))
    span = _MIN_SPAN["rate"] if rate else _MIN_SPAN["WoE"] if axis_label.startswith("WoE") \
        else max(abs(hi) * 0.2, 1e-3)
    if hi - lo >= span:
        return None
    mid = (lo + hi) / 2.0
    low, high = mid - span / 2.0, mid + span / 2.0
    if rate:  # shift the window inside [0, 1] rather than cut it
        low, high = max(0.0, min(low, 1.0 - span)), min(1.0, max(high, span))
    return low, high


def _legend_above(ax: Any, handles: list[Any], labels: list[str]) -> int:
    """The legend above the axes, under the title, where it covers no bar or point; as many
    columns as the axes' width holds. Returns its number of rows, for the title's room."""
    width = ax.get_position().width * ax.figure.get_figwidth()
    longest = max(len(t) for t in labels) * 0.075 + 0.6  # inches at the small font, and a key
    ncol = max(1, min(len(labels), int(width // longest)))
    ax.legend(handles, labels, loc="lower left", bbox_to_anchor=(0.0, 1.01), ncol=ncol,
              fontsize="small", frameon=False, borderaxespad=0.0)
    return -(-len(labels) // ncol)


def _draw_binning(record: FittedBinning, column: Any, metric: str, ax: Any,
                  managed: bool, second: Any = None) -> Any:
    """The bins of one column; ``second`` (a binning table of another sample) adds that
    sample's shares as outlined bars and its statistic as dashed lines, where it has one."""
    j = record.column_index(column)
    table = record.binning_table(j).iloc[:-1]  # the last row is the totals
    axis_label, lines = _metric_lines(record, table, metric)
    labels = [str(v) for v in table["bin"]]
    n = len(labels)
    fig, ax = _new_axes(ax, managed, (max(6.0, 0.7 * n + 2.0), 4.5))
    x = np.arange(n)

    ax.bar(x, table["count_share"].to_numpy(dtype=float), width=0.7, color="#9ecae1",
           edgecolor="#3182bd", label="share of rows")
    ax.set_ylabel("share of rows")
    ax.set_xticks(x)
    long_labels = max((len(s) for s in labels), default=0) > 8 or n > 8
    ax.set_xticklabels([_tick_label(s) for s in labels], rotation=40 if long_labels else 0,
                       ha="right" if long_labels else "center", rotation_mode="anchor")
    ax.set_xlim(-0.6, n - 0.4)
    second_lines: list[tuple[str, np.ndarray]] = []
    if second is not None:
        shown = second.iloc[:-1]
        ax.bar(x, shown["count_share"].to_numpy(dtype=float), width=0.7, fill=False,
               edgecolor="#08306b", linestyle="--", linewidth=1.2,
               label="share of rows (second sample)")
        try:
            second_lines = _metric_lines(record, shown, metric)[1]
        except KeyError:  # a second sample without its target has no statistic to draw
            second_lines = []

    # The statistic goes on a second axis: shares and event rates or WoE have unrelated scales.
    # Only the learned bins are joined by a line; special, missing and unseen bins stand apart
    # as points, as nothing orders them after the last interval.
    learned = record.columns[j].n_learned_bins
    right = ax.twinx()
    for k, (name, values) in enumerate(lines):
        color = f"C{(k + 1) % 10}"
        right.plot(x[:learned], values[:learned], marker="o", color=color, label=_plain(name))
        if learned < n:
            right.plot(x[learned:], values[learned:], marker="o", linestyle="none", color=color,
                       label="_" + _plain(name))
    for k, (name, values) in enumerate(second_lines):
        right.plot(x[:learned], values[:learned], marker="s", markerfacecolor="none",
                   linestyle="--", color=f"C{(k + 1) % 10}", label=_plain(name) + " (second)")
        if learned < n:
            right.plot(x[learned:], values[learned:], marker="s", markerfacecolor="none",
                       linestyle="none", color=f"C{(k + 1) % 10}", label="_second")
    if learned < n:
        ax.axvline(learned - 0.5, color="grey", linewidth=0.8, linestyle="--")
    right.set_ylabel(axis_label)
    limits = _statistic_limits(axis_label, [v for _, v in lines + second_lines])
    if limits is not None:
        right.set_ylim(*limits)
    if axis_label.startswith("WoE"):
        right.axhline(0.0, color="grey", linewidth=0.8, linestyle=":")
    handles, names = ax.get_legend_handles_labels()
    h2, n2 = right.get_legend_handles_labels()
    rows = _legend_above(right, handles + h2, names + n2)
    ax.set_title(_plain(record.names[j]), pad=8 + 13 * rows)
    _tight(fig)
    return fig


def plot_binning(record: FittedBinning, column: Any, *, metric: str = "auto",
                 ax: Any = None) -> Any:
    """Draw the bins of one column: bars of the share of rows per bin, and a line of the target
    statistic per bin on a second axis.

    Parameters
    ----------
    record : FittedBinning
        A fitted binning (``SupervisedBinner.fitted_binning_``).
    column : str or int
        Column name or position.
    metric : {"auto", "event_rate", "woe", "mean"}, default="auto"
        The line: the event rate ("auto" for binary targets) or the WoE of binary targets, the
        share of every class for multiclass targets ("auto" or "event_rate"), the mean for
        real-valued targets ("auto" or "mean"). Empty bins have no statistic and leave a gap.
    ax : matplotlib Axes, optional
        Draw on these axes (a twin axis is added for the line); by default a new figure.

    Returns
    -------
    matplotlib.figure.Figure
        The figure drawn on; ``fig.savefig("bins.png")`` saves it.
    """
    return _draw_binning(record, column, metric, ax, managed=True)


def _draw_strengths(record: FittedBinning, top: int | None, ax: Any, managed: bool) -> Any:
    if top is not None and (isinstance(top, bool) or not isinstance(top, (int, np.integer))
                            or top < 1):
        raise ValueError(f"top={top!r} is not allowed; give a positive int or None")
    summary = record.summary()
    label = summary.columns[-1]
    if top is not None:
        summary = summary.iloc[:int(top)]
    n = len(summary)
    fig, ax = _new_axes(ax, managed, (7.0, max(2.5, 0.32 * n + 1.2)))
    y = np.arange(n)
    values = summary[label].to_numpy(dtype=float)
    ax.barh(y, values, color="#3182bd")
    ax.set_yticks(y)
    ax.set_yticklabels([_tick_label(str(f)) for f in summary["feature"]])
    ax.invert_yaxis()  # strongest on top
    ax.set_xlabel("information value" if label == "iv" else "explained variance share")
    ax.set_title("Columns by " + ("information value" if label == "iv" else "explained variance"))
    for yi, v in zip(y, values):
        ax.annotate(f"{v:.3g}", (v, yi), xytext=(3, 0), textcoords="offset points",
                    va="center", fontsize="small")
    ax.margins(x=0.12)
    _tight(fig)
    return fig


def plot_information_values(record: FittedBinning, *, top: int | None = None,
                            ax: Any = None) -> Any:
    """Draw every column's strength (``record.summary()``) as horizontal bars, strongest first.

    Parameters
    ----------
    record : FittedBinning
        A fitted binning (``SupervisedBinner.fitted_binning_``).
    top : int, optional
        Show only the ``top`` strongest columns.
    ax : matplotlib Axes, optional
        Draw on these axes; by default a new figure.

    Returns
    -------
    matplotlib.figure.Figure
    """
    return _draw_strengths(record, top, ax, managed=True)


def _draw_score_views(samples: dict[str, Any], label: str, higher_is_riskier: bool) -> Any:
    """Three panels of a score on labelled samples (name to score, event and ``Curves``): the
    score's distribution per sample and class, the ROC curves and the KS curves."""
    fig, _ = _new_axes(None, False, (13.0, 4.2))
    fig.clf()
    dist, roc, ks = fig.subplots(1, 3)
    every = np.concatenate([np.asarray(s, dtype=float) for s, _, _ in samples.values()])
    bins = np.histogram_bin_edges(every[np.isfinite(every)], bins=30) if every.size else 10
    styles = {0: "-", 1: "--"}
    for i, (name, (score, event, curves)) in enumerate(samples.items()):
        ls = styles.get(i, ":")
        score = np.asarray(score, dtype=float)
        event = np.asarray(event, dtype=bool)
        for cls, color, rows in (("events", "C3", event), ("non-events", "C0", ~event)):
            if rows.any():
                dist.hist(score[rows], bins=bins, density=True, histtype="step", color=color,
                          linestyle=ls, linewidth=1.4, label=f"{name}: {cls}")
        if curves is None:
            continue
        roc.plot(curves.non_events, curves.events, color=f"C{i + 2}", linestyle=ls,
                 label=f"{name}: AUC {curves.auc:.3f}, Gini {curves.gini:.3f}")
        ks.plot(curves.depth, curves.events, color="C3", linestyle=ls, label=f"{name}: events")
        ks.plot(curves.depth, curves.non_events, color="C0", linestyle=ls,
                label=f"{name}: non-events")
        k = int(np.argmax(np.abs(curves.events - curves.non_events)))
        ks.vlines(curves.depth[k], curves.non_events[k], curves.events[k], color=f"C{i + 2}",
                  linestyle=ls, linewidth=2.0, label=f"{name}: KS {curves.ks:.3f}")
    dist.set_xlabel(_plain(label))
    dist.set_ylabel("density")
    roc.plot([0, 1], [0, 1], color="grey", linewidth=0.8, linestyle=":")
    roc.set_xlabel("share of non-events (false positive rate)")
    roc.set_ylabel("share of events (true positive rate)")
    roc.set_title("ROC")
    ks.set_xlabel("share of rows, riskiest first")
    ks.set_ylabel("cumulative share")
    ks.set_title("KS")
    for a in (roc, ks):
        a.set_xlim(0, 1)
        a.set_ylim(0, 1.0)
    handles, names = dist.get_legend_handles_labels()
    rows = _legend_above(dist, handles, names) if handles else 0
    dist.set_title("Score distribution", pad=8 + 13 * rows)
    for a in (roc, ks):  # a ranking score leaves the lower right corner free
        if a.get_legend_handles_labels()[0]:
            a.legend(loc="lower right", fontsize="small", framealpha=0.9)
    _tight(fig)
    return fig
