"""TargetInfo: what a fitted binning's bins were learned against (the target's kind, outputs,
classes and event class), and its checked loading from a saved record."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from . import _validate as _v

TARGET_KINDS = ("binary", "multiclass", "continuous")
_LABEL_KINDS = "biufUO"  # the dtypes a target's labels are read as
_MAX_LABEL_BYTES = 1 << 16


@dataclass(frozen=True)
class TargetInfo:
    """What the bins were learned against.

    Attributes
    ----------
    kind : {"binary", "multiclass", "continuous"}
    n_outputs : int
    classes : tuple of ndarray, or None
        Per output its sorted class labels; None for real values.
    event : int or None
        Index, among the classes, of the class whose WoE is reported (the second sorted class);
        None for real values.

    Examples
    --------
    >>> from binforge_learn import SupervisedBinner
    >>> X, y = [[1.0], [2.0], [3.0], [4.0]] * 20, [0, 0, 1, 1] * 20
    >>> target = SupervisedBinner(min_bin_size=5).fit(X, y).fitted_binning_.target
    >>> target
    TargetInfo(kind='binary', n_outputs=1, classes=(array([0, 1]),), event=1)
    >>> target.event_class, target.is_classification
    (1, True)
    """

    kind: str
    n_outputs: int
    classes: tuple[np.ndarray, ...] | None = None
    event: int | None = None

    @property
    def is_classification(self) -> bool:
        """True for class labels."""
        return self.kind != "continuous"

    @property
    def n_classes(self) -> list[int]:
        """Per output the number of class labels (empty for real values)."""
        return [len(c) for c in self.classes] if self.classes is not None else []

    @property
    def event_class(self) -> Any:
        """The label of the event class of a single binary output, or None."""
        if self.classes is None or self.event is None or self.n_outputs != 1 \
                or len(self.classes[0]) <= self.event:
            return None
        label = self.classes[0][self.event]
        return label.item() if isinstance(label, np.generic) else label

    def class_names(self, output: int) -> list[str]:
        """The class labels of ``output`` as text."""
        assert self.classes is not None
        return [str(c) for c in self.classes[output]]

    def encoded_suffixes(self) -> list[str]:
        """Per column that ``encode="target"`` writes for one input column, its name suffix:
        one column per output for real values and binary outputs, one per class otherwise."""
        multi = self.n_outputs > 1
        if self.classes is None:
            return [f"y{o}" if multi else "" for o in range(self.n_outputs)]
        out: list[str] = []
        for o, labels in enumerate(self.classes):
            prefix = f"y{o}" if multi else ""
            if len(labels) <= 2:
                out.append(prefix)
            else:
                out.extend(f"{prefix}_{c}" if prefix else c for c in map(str, labels))
        return out

    def to_dict(self) -> dict[str, Any]:
        """JSON-safe form."""
        d: dict[str, Any] = {"kind": self.kind, "n_outputs": self.n_outputs, "event": self.event}
        if self.classes is not None:
            d["classes"] = [{"dtype": c.dtype.str, "labels": c.tolist()} for c in self.classes]
        return d

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> "TargetInfo":
        """Rebuild from :meth:`to_dict` output (ValueError or TypeError naming the field when
        it is not one)."""
        return target_from(d, "target")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, TargetInfo):
            return NotImplemented
        same_classes = (self.classes is None) == (other.classes is None) and (
            self.classes is None or other.classes is None
            or len(self.classes) == len(other.classes)
            and all(a.dtype == b.dtype and np.array_equal(a, b)
                    for a, b in zip(self.classes, other.classes)))
        return (self.kind, self.n_outputs, self.event) == (other.kind, other.n_outputs,
                                                          other.event) and same_classes

    __hash__ = None  # type: ignore[assignment]  # holds arrays


def labels_from(c: Any, field: str) -> np.ndarray:
    c = _v.mapping(c, field)
    _v.only_keys(c, ("dtype", "labels"), field)
    text = _v.string(_v.entry(c, "dtype", field), f"{field}.dtype")
    dtype = _v.converted(f"{field}.dtype", lambda: np.dtype(text))
    if dtype.kind not in _LABEL_KINDS or dtype.itemsize > _MAX_LABEL_BYTES \
            or dtype.fields is not None or dtype.shape:
        raise ValueError(f"{field}.dtype={text!r} is not a dtype of class labels")
    labels = _v.sequence(_v.entry(c, "labels", field), f"{field}.labels")
    for i, x in enumerate(labels):
        if isinstance(x, (list, dict)) or x is None \
                or isinstance(x, float) and not np.isfinite(x):
            raise ValueError(f"{field}.labels[{i}]={_v._shown(x)} is not a class label")
    a = _v.converted(f"{field}.labels", lambda: np.asarray(labels, dtype=dtype))
    if a.ndim != 1 or a.size < 2:
        raise ValueError(f"{field}.labels needs at least two class labels")
    if dtype.kind != "O" and np.unique(a).size != a.size:
        raise ValueError(f"{field}.labels holds a label twice")
    return a


def target_from(d: Any, field: str) -> TargetInfo:
    d = _v.mapping(d, field)
    _v.only_keys(d, ("kind", "n_outputs", "classes", "event"), field)
    kind = _v.string(_v.entry(d, "kind", field), f"{field}.kind", TARGET_KINDS)
    n_outputs = _v.integer(_v.entry(d, "n_outputs", field), f"{field}.n_outputs", 1, 1 << 20)
    event = _v.integer(d.get("event"), f"{field}.event", 0, none=True)
    if kind == "continuous":
        if d.get("classes") is not None or event is not None:
            raise ValueError(f"{field}: a continuous target has no classes or event")
        return TargetInfo(kind, n_outputs)
    classes = tuple(labels_from(c, f"{field}.classes[{o}]") for o, c in enumerate(
        _v.sequence(_v.entry(d, "classes", field), f"{field}.classes", n_outputs)))
    if kind == "binary" and any(c.size != 2 for c in classes):
        raise ValueError(f"{field}.classes: a binary target has two classes per output")
    if event is None or event >= classes[0].size:
        raise ValueError(f"{field}.event={event!r} is not the index of a class of output 0")
    return TargetInfo(kind, n_outputs, classes, event)
