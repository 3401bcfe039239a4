"""Fingerprint of everything the installed Binforge module computes, for checking that a change
to the native code leaves every result unchanged bit for bit.

Trains every class with every criterion on fixed random data sets of several shapes (ties,
non-finite values, weights or none, several outputs, small and large sample counts so that the
fast scans and the wavelet index take part, various growth limits) and hashes the raw bytes of
every output: bin predictions, bin weights, in-sample bins, leaf counts, and the transform of
the training data and of fresh data (which pins down every split point). Prints one sha256 per
(class, criterion) and one over all of them.

    .venv/bin/python scripts/fingerprint.py
"""

import hashlib
import sys

import numpy as np

import Binforge

SEEDS = range(4)
SIZES = (1, 9, 300, 4000, 20000)
LIMITS = (
    dict(minLeafSize=1, minGainSplit=1e-7, maxDepth=0, maxLeafNodes=0),
    dict(minLeafSize=5, minGainSplit=0.0, maxDepth=3, maxLeafNodes=0),
    dict(minLeafSize=40, minGainSplit=1e-3, maxDepth=0, maxLeafNodes=8),
    dict(minLeafSize=0, minGainSplit=-1.0, maxDepth=2, maxLeafNodes=3),
)


def feed(h, label, value):
    """Adds a labelled value to the hash: arrays by dtype, shape and raw bytes."""
    h.update(label.encode())
    if isinstance(value, (list, tuple)):
        h.update(b"[%d]" % len(value))
        for i, v in enumerate(value):
            feed(h, "%s.%d" % (label, i), v)
        return
    a = np.ascontiguousarray(np.asarray(value))
    h.update(str(a.dtype).encode() + str(a.shape).encode())
    h.update(a.tobytes())


def weights_for(rng, n, kind):
    if kind == "none":
        return None
    if kind == "whole":  # whole weights: the fast classification scan covers them
        return rng.integers(0, 4, n).astype(np.float32)
    return rng.gamma(2.0, 0.5, n).astype(np.float32)


def univariate_x(rng, n, kind):
    if kind == "ties":
        x = rng.integers(-20, 20, n).astype(np.float32) * 0.25
    elif kind == "fine":
        x = rng.normal(0, 1, n).astype(np.float32)
    else:  # missing values and infinities among ties
        x = np.round(rng.normal(0, 2, n), 1).astype(np.float32)
        x[rng.random(n) < 0.1] = np.nan
        x[rng.random(n) < 0.02] = np.inf
        x[rng.random(n) < 0.02] = -np.inf
    X = np.empty((n, 2), dtype=np.float32)
    X[:, 0] = rng.normal(0, 1, n)  # a column that is never binned
    X[:, 1] = x
    return X


def categorical_x(rng, n, k, kind):
    X = np.zeros((n, k + 1), dtype=np.float32)
    X[:, 0] = rng.normal(0, 1, n)  # not an indicator
    cat = rng.integers(0, k + 1, n)  # k: no category
    rows = np.nonzero(cat < k)[0]
    X[rows, 1 + cat[rows]] = 1.0
    if kind == "multi":  # some samples with several categories, some indicator noise
        extra = rng.random((n, k)) < 0.05
        X[:, 1:][extra] = rng.choice(np.array([0.4, 0.5, 0.9, np.nan], dtype=np.float32),
                                     int(extra.sum()))
    return X


def class_targets(rng, x, outputs, classes):
    base = np.nan_to_num(x, nan=0.0, posinf=3.0, neginf=-3.0)
    cols = []
    for o in range(outputs):
        score = base * (o + 1) + rng.normal(0, 1.0, len(x))
        cols.append(np.clip(np.floor(score + classes / 2), 0, classes - 1))
    y = np.stack(cols, axis=1).astype(np.uint64)
    return y[:, 0] if outputs == 1 else y


def real_targets(rng, x, outputs, ties, nan=False):
    base = np.nan_to_num(x, nan=0.0, posinf=3.0, neginf=-3.0)
    cols = []
    for o in range(outputs):
        t = np.sin(base * (o + 1)) * 3 + rng.standard_t(3, len(x))
        if ties:
            t = np.round(t)
        if nan:  # missing targets: NaN sorts last in the medians
            t[rng.random(len(x)) < 0.03] = np.nan
        cols.append(t)
    y = np.stack(cols, axis=1).astype(np.float32)
    return y[:, 0] if outputs == 1 else y


def outputs_of(d, X_train, X_new):
    return [
        np.uint64(d.numLeaves),
        np.asarray(d.getLeafNodeWeights(), dtype=np.float64),
        d.getBinPredictions(),
        list(d.getInSampleDiscretizations()),
        d.transform(X_train),
        d.transform(X_new),
    ]


def run_univariate(h, cls, criterion, classify):
    for seed in SEEDS:
        for n in SIZES:
            for xkind in ("ties", "fine", "missing"):
                rng = np.random.default_rng([seed, n, len(xkind), int(classify)])
                X = univariate_x(rng, n, xkind)
                # Fresh data: a grid over the training range plus the training values nudged.
                grid = np.linspace(-12, 12, 4001, dtype=np.float32)
                nudged = np.nextafter(X[:, 1], np.float32(np.inf))
                X_new = np.zeros((len(grid) + n, 2), dtype=np.float32)
                X_new[:, 1] = np.concatenate([grid, nudged])
                outputs = 1 + (seed % 2) * (1 + seed // 2)
                for li, limits in enumerate(LIMITS):
                    wkind = ("none", "whole", "real")[(li + seed) % 3]
                    w = weights_for(rng, n, wkind)
                    d = cls(criterion)
                    features = np.array([1], dtype=np.uint64)
                    if classify:
                        classes = 2 + (seed + li) % 3
                        y = class_targets(rng, X[:, 1], outputs, classes)
                        d.Train(X, features, y, classes, sample_weight=w, **limits)
                    else:
                        y = real_targets(rng, X[:, 1], outputs, ties=(li % 2 == 1),
                                         nan=(li == 2 and xkind == "missing"))
                        try:
                            d.Train(X, features, y, sample_weight=w, **limits)
                        except RuntimeError as e:  # a weightless bin under squared error
                            feed(h, "error", np.frombuffer(str(e).encode(), dtype=np.uint8))
                            continue
                    if d.numLeaves == 0:
                        feed(h, "untrained", np.uint64(0))
                        continue
                    feed(h, "%d/%d/%s/%d" % (seed, n, xkind, li), outputs_of(d, X, X_new))


def run_categorical(h, cls, criterion, classify):
    for seed in SEEDS:
        for n in SIZES:
            for k in (1, 4, 30):
                for xkind in ("single", "multi"):
                    rng = np.random.default_rng([seed, n, k, len(xkind), int(classify)])
                    X = categorical_x(rng, n, k, xkind)
                    X_new = categorical_x(rng, 500, k, "multi")
                    signal = X[:, 1:] @ rng.normal(0, 1, k).astype(np.float32)
                    outputs = 1 + (seed % 2) * (1 + seed // 2)
                    features = np.arange(1, k + 1, dtype=np.uint64)
                    for li, limits in enumerate(LIMITS):
                        wkind = ("none", "whole", "real")[(li + seed + k) % 3]
                        w = weights_for(rng, n, wkind)
                        d = cls(criterion)
                        if classify:
                            classes = 2 + (seed + li) % 3
                            y = class_targets(rng, signal, outputs, classes)
                            d.Train(X, features, y, classes, sample_weight=w, **limits)
                        else:
                            y = real_targets(rng, signal, outputs, ties=(li % 2 == 1),
                                             nan=(li == 2 and xkind == "multi"))
                            d.Train(X, features, y, sample_weight=w, **limits)
                        feed(h, "%d/%d/%d/%s/%d" % (seed, n, k, xkind, li),
                             outputs_of(d, X, X_new))


RUNS = [
    ("UnivariateClassificationDiscretizer", "gini", run_univariate, True),
    ("UnivariateClassificationDiscretizer", "entropy", run_univariate, True),
    ("UnivariateRegressionDiscretizer", "squared_error", run_univariate, False),
    ("UnivariateRegressionDiscretizer", "absolute_error", run_univariate, False),
    ("CategoricalClassificationDiscretizer", "gini", run_categorical, True),
    ("CategoricalClassificationDiscretizer", "entropy", run_categorical, True),
    ("CategoricalRegressionDiscretizer", "squared_error", run_categorical, False),
    ("CategoricalRegressionDiscretizer", "absolute_error", run_categorical, False),
]


def main():
    total = hashlib.sha256()
    for name, criterion, run, classify in RUNS:
        h = hashlib.sha256()
        run(h, getattr(Binforge, name), criterion, classify)
        digest = h.hexdigest()
        total.update(digest.encode())
        print("%-38s %-15s %s" % (name, criterion, digest))
        sys.stdout.flush()
    print("%-54s %s" % ("total", total.hexdigest()))


if __name__ == "__main__":
    main()
