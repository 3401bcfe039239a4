# Resident-memory leak check of the four discretizer classes over many train / transform / read cycles.
"""Measures resident-memory growth over many construct / train / transform / read cycles per class.

    .venv/bin/python bench/leak_check.py                  # 10,000 cycles per class, 500 warm-up
    .venv/bin/python bench/leak_check.py --cycles 2000

Every cycle builds a new discretizer, trains it, transforms, reads every output, and also makes
one refused Train call, so that error paths are measured too. The figure is the growth of the
resident set between the end of the warm-up and the end of the run, divided by the cycles in
between; freed heap memory is handed back with malloc_trim before each reading, so what remains
is memory still held. Two exact counters are reported the same way: the bytes that malloc has
handed out (native allocations) and the blocks held by Python's small-object allocator (Python
objects kept alive). They see small leaks that free memory left over from earlier work in the
process would hide from the resident size.
"""
import argparse
import ctypes
import gc
import os
import sys

import numpy as np

import Binforge

CLASSES = [
    Binforge.UnivariateClassificationDiscretizer,
    Binforge.UnivariateRegressionDiscretizer,
    Binforge.CategoricalClassificationDiscretizer,
    Binforge.CategoricalRegressionDiscretizer,
]
CRITERIA = {
    Binforge.UnivariateClassificationDiscretizer: ("gini", "entropy"),
    Binforge.UnivariateRegressionDiscretizer: ("squared_error", "absolute_error"),
    Binforge.CategoricalClassificationDiscretizer: ("gini", "entropy"),
    Binforge.CategoricalRegressionDiscretizer: ("squared_error", "absolute_error"),
}
PAGE = os.sysconf("SC_PAGE_SIZE")
_libc = ctypes.CDLL(None)


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]


_libc.mallinfo2.restype = _MallInfo2


def readings():
    """(resident bytes, bytes in use by malloc, blocks held by Python's allocator)."""
    gc.collect()
    _libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        resident = int(f.read().split()[1]) * PAGE
    info = _libc.mallinfo2()
    return resident, info.uordblks + info.hblkhd, sys.getallocatedblocks()


def make_data(seed=5, n=64):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n).astype(np.float32)
    x[::17] = np.nan  # a missing-value bin with members
    codes = rng.integers(0, 4, size=n)
    onehot = np.zeros((n, 4), dtype=np.float32)
    onehot[np.arange(n), codes] = 1
    onehot[::13] = 0  # samples with no category
    X = np.column_stack([x, onehot])
    labels = ((np.nan_to_num(x) > 0) ^ (codes == 2)).astype(np.uint64)
    target = (np.nan_to_num(x) * 2 + codes).astype(np.float32)
    weights = rng.integers(1, 4, size=n).astype(np.float32)
    return X, labels, target, weights


def cycle(cls, i, data):
    """One construct / train / transform / read round, plus one refused call."""
    X, labels, target, weights = data
    d = cls(CRITERIA[cls][i % 2])
    univariate = "Univariate" in cls.__name__
    features = np.array([0], dtype=np.uint64) if univariate else np.arange(1, 5, dtype=np.uint64)
    classify = "Classification" in cls.__name__
    y = labels if classify else target
    extra = [2] if classify else []
    d.Train(X, features, y, *extra, maxLeafNodes=6, sample_weight=weights if i % 3 else None)
    out = d.transform(X)
    total = int(out.sum()) + d.numLeaves + len(d.getLeafNodeWeights())
    total += sum(a.size for a in d.getInSampleDiscretizations()) + d.getBinPredictions().size
    try:  # refused: weights of the wrong length, after X, features and y were converted
        d.Train(X, features, y, *extra, sample_weight=weights[:-1])
    except ValueError:
        total += 1
    return total


def leak_per_cycle(cls, cycles=10_000, warmup=500, data=None, extra_work=None):
    """Growth per cycle after the warm-up of the resident size, of the bytes malloc has handed
    out (exact for native allocations, which holes left by earlier work can hide from the
    resident size) and of the blocks Python's small-object allocator holds (objects kept
    alive)."""
    data = make_data() if data is None else data
    for i in range(warmup):
        cycle(cls, i, data)
        if extra_work:
            extra_work()
    start = readings()
    for i in range(warmup, cycles):
        cycle(cls, i, data)
        if extra_work:
            extra_work()
    end = readings()
    span = cycles - warmup
    return dict(zip(("resident", "heap", "blocks"), ((b - a) / span for a, b in zip(start, end))))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=10_000)
    parser.add_argument("--warmup", type=int, default=500)
    args = parser.parse_args()
    for cls in CLASSES:
        growth = leak_per_cycle(cls, args.cycles, args.warmup)
        print(f"{cls.__name__:40s} resident {growth['resident']:7.2f} B/cycle, malloc heap "
              f"{growth['heap']:7.2f} B/cycle, Python blocks {growth['blocks']:7.4f}/cycle "
              f"over {args.cycles - args.warmup} cycles")


if __name__ == "__main__":
    main()
