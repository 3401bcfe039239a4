"""A binner saved and loaded: its JSON form (this layout and the first one) and the state of
pickles written under the first layout."""
from __future__ import annotations

import inspect
from typing import Any

import numpy as np

from . import _validate as _v
from ._params import Binner
from ._choices import ENCODINGS, HANDLE_UNKNOWN
from ._record import (BinningSettings, ColumnBinning, FittedBinning, TargetInfo, check_record,
                      legacy_parts, load_record)

FORMAT = "binforge_learn.SupervisedBinner/2"
# Written before the fitted state became one FittedBinning record; still read.
FORMAT_1 = "binforge_learn.SupervisedBinner/1"
# Fitted attributes of that layout, as instance attributes of pickles written then.
LAYOUT_1 = ("binnings_", "bin_stats_", "trends_", "categorical_", "criterion_", "min_bin_size_",
            "target_type_", "n_outputs_", "classes_", "bin_edges_", "category_groups_",
            "n_bins_", "strengths_", "information_values_", "_n_classes", "_encodings")


def legacy_record(names: list[str], state: dict[str, Any], params: dict[str, Any]
                  ) -> FittedBinning:
    """The record of a binner saved in the first layout (its JSON form or pickled attributes)."""
    kind, n_outputs = state["target_type_"], int(state["n_outputs_"])
    classes = state.get("classes_")
    if classes is not None and n_outputs == 1 and not isinstance(classes, list):
        classes = [classes]
    target = TargetInfo(kind, n_outputs, None if classes is None else tuple(classes),
                        None if kind == "continuous" else 1)
    trends = state.get("trends_") or [None] * len(state["binnings_"])
    columns = tuple(ColumnBinning(n, b, s, t) for n, b, s, t in
                    zip(names, state["binnings_"], state["bin_stats_"], trends))
    settings = BinningSettings(state["criterion_"], int(state["min_bin_size_"]),
                               params.get("max_bins"), params.get("max_depth"),
                               float(params.get("min_gain", 0.0)),
                               params.get("monotonic_trend"),
                               params.get("special_bins", "separate"))
    return FittedBinning(columns, target, settings)


def to_dict(est: Binner) -> dict[str, Any]:
    """``to_dict`` of a fitted binner."""
    import json
    params = est.get_params()
    for k, v in params.items():
        if isinstance(v, np.ndarray):
            params[k] = v.tolist()
        try:
            json.dumps(params[k])
        except TypeError:
            raise TypeError(f"to_dict cannot store the parameter {k}={v!r}; set it to a "
                            "JSON-safe value (for cv: an int or None) first") from None
    d: dict[str, Any] = {"format": FORMAT, "params": params,
                         "n_features_in_": int(est.n_features_in_)}
    if hasattr(est, "feature_names_in_"):
        d["feature_names_in_"] = [str(n) for n in est.feature_names_in_]
    d["binning"] = est.fitted_binning_.to_dict()
    return d


def from_dict(cls: Any, d: dict[str, Any]) -> Binner:
    """``from_dict``: the binner of a document of either layout, checked field by field."""
    fmt = d.get("format") if isinstance(d, dict) else None
    if fmt not in (FORMAT, FORMAT_1):
        raise ValueError(f"from_dict needs the output of SupervisedBinner.to_dict (format "
                         f"{FORMAT!r}); got format {_v._shown(fmt)}")
    _v.check_depth(d, "the binner's document")
    params = _v.mapping(_v.entry(d, "params", "binner"), "binner.params")
    _v.only_keys(params, cls._get_param_names(), "binner.params")
    _v.string(params.get("encode", "ordinal"), "binner.params.encode", ENCODINGS)
    _v.string(params.get("handle_unknown", "bin"), "binner.params.handle_unknown",
              HANDLE_UNKNOWN)
    # A document written before the optimizer existed describes a tree fit.
    est = cls(**{"method": "tree", **params})
    n = est.n_features_in_ = _v.integer(_v.entry(d, "n_features_in_", "binner"),
                                        "binner.n_features_in_", 1)
    if "feature_names_in_" in d:
        names = [_v.string(x, f"binner.feature_names_in_[{j}]") for j, x in enumerate(
            _v.sequence(d["feature_names_in_"], "binner.feature_names_in_", n))]
        est.feature_names_in_ = np.asarray(names, dtype=object)
    if fmt == FORMAT:
        record = load_record(_v.entry(d, "binning", "binner"), "binner.binning")
    else:
        record = legacy_record(est._names(), *legacy_parts(d, n))
        check_record(record, "binner")
    if len(record) != n or record.names != est._names():
        raise ValueError(f"binner.binning has columns {record.names[:10]!r}; "
                         f"binner.n_features_in_ and feature_names_in_ give "
                         f"{est._names()[:10]!r}")
    est.fitted_binning_ = record
    return est


def restored_state(cls: Any, state: dict[str, Any]) -> dict[str, Any]:
    """The instance state of an unpickled binner, in this layout."""
    # Pickles of the first layout hold the fitted attributes themselves; rebuild the record
    # they came from, and keep none of them beside it.
    if "binnings_" in state and "fitted_binning_" not in state:
        state = dict(state)
        names = state.get("feature_names_in_")
        names = [str(n) for n in names] if names is not None else \
            [f"x{j}" for j in range(state["n_features_in_"])]
        params = {k: state.get(k) for k in cls._get_param_names()}
        state["fitted_binning_"] = legacy_record(names, state, params)
        for key in LAYOUT_1:
            state.pop(key, None)
    # Parameters added since the pickle was written take their defaults; one written before
    # the optimizer existed was a tree fit.
    if "method" not in state:
        state = {**state, "method": "tree"}
    defaults = {k: v.default for k, v in inspect.signature(cls.__init__).parameters.items()
                if v.default is not inspect.Parameter.empty}
    return {**{k: v for k, v in defaults.items() if k not in state}, **state}
