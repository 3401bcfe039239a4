"""Binning tables: one row per bin of a column with its training statistics, and a totals row."""
from __future__ import annotations

import warnings
from typing import TYPE_CHECKING, Any

import numpy as np

from . import _record
from ._columns import caller_frames
from ._stats import OneClassWarning

if TYPE_CHECKING:
    from ._record import FittedBinning
    from ._stats import BinStats


def _short(label: str) -> str:
    return repr(label) if len(label) <= 40 else repr(label[:40] + "...")


def binning_table(record: FittedBinning, j: int, stats: BinStats | None = None) -> Any:
    """The table of column ``j`` of a fitted binning (see ``SupervisedBinner.binning_table``),
    with the training statistics or ``stats`` of another sample routed to its bins."""
    import pandas as pd

    column = record.columns[j]
    binning = column.binning
    stats = column.stats if stats is None else stats
    target = record.target
    n_outputs = target.n_outputs
    count = stats.count
    total_count = int(count.sum())
    table: dict[str, Any] = {
        "bin": binning.labels(),
        "count": count,
        "count_share": count / total_count if total_count else np.zeros(count.size),
        "weight": stats.weight,
    }
    totals: dict[str, Any] = {"bin": "Totals", "count": total_count,
                              "count_share": 1.0 if total_count else 0.0,
                              "weight": float(stats.weight.sum())}
    multi = n_outputs > 1
    one_class: list[str] = []  # outputs whose sample lacks a class: no WoE

    if stats.class_weight is None and stats.mean is None:
        pass  # a sample without its target: counts and weights only
    elif stats.class_weight is not None:
        for o in range(n_outputs):
            pre = f"y{o}_" if multi else ""
            names = target.class_names(o)
            cw = stats.class_weight[o]
            filled = stats.weight > 0
            if len(names) <= 2:
                e = target.event
                assert e is not None
                non, ev = cw[:, 1 - e], cw[:, e]
                rate = np.full(count.size, np.nan)
                rate[filled] = ev[filled] / stats.weight[filled]
                woe, iv = stats.woe_iv(o, e)
                if not (ev.sum() > 0 and non.sum() > 0):
                    # Smoothing would give finite WoE to a sample of one class, which has
                    # no odds to compare: NaN says so.
                    woe, iv = np.full(count.size, np.nan), np.full(count.size, np.nan)
                    lacking = "events" if not ev.sum() > 0 else "non-events"
                    one_class.append(f"no {lacking} (the event class is "
                                     f"{_short(names[e])})" + (f" in output {o}" if multi
                                                               else ""))
                table.update({pre + "non_event": non, pre + "event": ev,
                              pre + "event_rate": rate, pre + "woe": woe, pre + "iv": iv})
                w = float(stats.weight.sum())
                totals.update({pre + "non_event": float(non.sum()), pre + "event": float(ev.sum()),
                               pre + "event_rate": float(ev.sum()) / w if w else np.nan,
                               pre + "woe": np.nan, pre + "iv": float(iv.sum())})
            else:
                for k, name in enumerate(names):
                    share = np.full(count.size, np.nan)
                    share[filled] = cw[filled, k] / stats.weight[filled]
                    table[f"{pre}weight_{name}"] = cw[:, k]
                    table[f"{pre}share_{name}"] = share
                    w = float(stats.weight.sum())
                    totals[f"{pre}weight_{name}"] = float(cw[:, k].sum())
                    totals[f"{pre}share_{name}"] = float(cw[:, k].sum()) / w if w else np.nan
    else:
        for o in range(n_outputs):
            pre = f"y{o}_" if multi else ""
            for name in ("mean", "std", "min", "max", "median"):
                table[pre + name] = getattr(stats, name)[o]
                totals[pre + name] = np.nan
        # Totals of the real-valued columns come from the bins themselves, so they need no
        # copy of the training target: mean and spread by the law of total variance.
        assert stats.mean is not None and stats.std is not None
        assert stats.min is not None and stats.max is not None
        filled = stats.weight > 0
        wf = stats.weight[filled]
        for o in range(n_outputs):
            if not filled.any():
                break
            pre = f"y{o}_" if multi else ""
            m = stats.mean[o, filled]
            mean = float(np.sum(wf * m) / wf.sum())
            var = float(np.sum(wf * (stats.std[o, filled] ** 2 + (m - mean) ** 2)) / wf.sum())
            totals.update({pre + "mean": mean, pre + "std": var ** 0.5,
                           pre + "min": float(np.nanmin(stats.min[o])),
                           pre + "max": float(np.nanmax(stats.max[o]))})
    if one_class:
        warnings.warn(f"the sample holds {'; '.join(one_class)}, so its WoE and IV are "
                      "undefined and shown as NaN", OneClassWarning,
                      skip_file_prefixes=caller_frames())
    df = pd.DataFrame(table)
    df.loc[len(df)] = [totals.get(c, np.nan) for c in df.columns]
    if target.event_class is not None:  # what "event" means in this table
        df.attrs["event_class"] = target.event_class
    return df


_record._READERS["binning_table"] = binning_table
