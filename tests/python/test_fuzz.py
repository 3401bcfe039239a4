# Property-based fuzzing of the four classes: any input trains to consistent bins or raises a documented error.
import math
import warnings
from collections import Counter

import numpy as np
import pytest
from hypothesis import given, note, strategies as st
from hypothesis.extra import numpy as hnp

import Binforge
from support import CLASSES, is_classifier

ALLOWED = (ValueError, TypeError, RuntimeError, IndexError, MemoryError)
U64_MAX = 2**64 - 1
EPS = 2.0**-52
NAN, INF = float("nan"), float("inf")

CRITERIA = {
    Binforge.UnivariateClassificationDiscretizer: ["gini", "entropy"],
    Binforge.UnivariateRegressionDiscretizer: ["squared_error", "absolute_error"],
    Binforge.CategoricalClassificationDiscretizer: ["gini", "entropy"],
    Binforge.CategoricalRegressionDiscretizer: ["squared_error", "absolute_error"],
}

# Values that sit on the edges of what the module compares: non-finite, signed zero, the 0.5
# indicator cut, float32 overflow (1e39 becomes inf), subnormals, and the float32 extremes.
SPECIAL = [NAN, INF, -INF, 0.0, -0.0, 0.5, 0.49999997, 1.0, -1.0, 3.4e38, -3.4e38, 1e39, 1e-45, 7.0]
WEIGHT_POOLS = {
    "dyadic": [0.5, 1.0, 2.0, 3.0],
    "zeros": [0.0, 0.0, 1.0, 2.0],
    "all_zero": [0.0],
    "negative": [-1.0, -0.5, 0.0, 1.0, 2.0],
    "non_finite": [NAN, INF, -INF, 1.0, 0.0],
    "wide": [1e-30, 0.3, 1.0, 7.25, 1e30, 3.4e38],
}


def quiet(fn, *args, **kw):
    """Runs fn with NumPy's cast warnings silenced: the module sees casts as a plain NumPy user does."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return fn(*args, **kw)


# ---------------------------------------------------------------- input strategies

@st.composite
def present(draw, arr, kinds):
    """The same numbers in one of the containers and memory layouts a caller may hand over."""
    kind = draw(st.sampled_from(kinds))
    if kind == "native":
        return arr
    if kind == "float32":
        return quiet(arr.astype, np.float32)
    if kind == "float64":
        return quiet(arr.astype, np.float64)
    if kind == "int":
        return quiet(np.clip, np.nan_to_num(arr, nan=0.0, posinf=9, neginf=-9), -1e6, 1e6).astype(np.int64)
    if kind == "bool":
        return arr != 0
    if kind == "object":
        return arr.astype(object)
    if kind == "list":
        return arr.tolist()
    if kind == "fortran":
        return np.asfortranarray(arr)
    if kind == "strided":  # every other row and column of a larger buffer
        shape = tuple(2 * s + 1 for s in arr.shape)
        big = np.zeros(shape, dtype=arr.dtype)
        index = tuple(slice(1, None, 2) for _ in arr.shape)
        big[index] = arr
        return big[index]
    if kind == "reversed":  # negative strides
        flip = tuple(slice(None, None, -1) for _ in arr.shape)
        return arr[flip].copy()[flip]
    raise AssertionError(kind)


LAYOUTS = ["native", "float32", "float64", "int", "bool", "object", "list", "fortran", "strided", "reversed"]


# Arrays are drawn element by element (fill=st.nothing()): Hypothesis would otherwise fill most
# of an array with one repeated value, and constant data never splits. A third of the examples
# are "wild" (any float32, infinities, NaN everywhere); the others keep to values on which trees
# grow, with a NaN now and then for the missing-value bin.
TAME_X = [-3.0, -1.5, 0.0, 0.25, 1.0, 2.0, 2.5, 4.0, NAN]
TAME_INDICATORS = [0.0, 0.0, 0.0, 1.0, 1.0, 1.0, 0.5, 0.49999997, NAN]
TAME_Y = [-2.0, 0.0, 1.0, 1.5, 3.0, 10.0]


def elements(tame_pool, wild):
    if wild:
        return st.one_of(st.sampled_from(tame_pool), st.floats(width=32), st.sampled_from(SPECIAL))
    return st.sampled_from(tame_pool)


@st.composite
def sample_matrix(draw, n, f, categorical, wild):
    pool = TAME_INDICATORS if categorical else TAME_X
    return draw(hnp.arrays(np.float64, (n, f), elements=elements(pool, wild), fill=st.nothing()))


@st.composite
def features_for(draw, univariate, f):
    if univariate:
        choice = draw(st.integers(0, 19))
        first = draw(st.integers(0, max(f - 1, 0))) if choice < 18 else [f, U64_MAX][choice - 18]
        tail = draw(st.lists(st.integers(0, U64_MAX), max_size=2))
        values = [] if draw(st.integers(0, 7)) == 7 else [first] + tail
    else:
        values = draw(st.permutations(range(f)))[:draw(st.sampled_from([f, f, f - 1, 1, 0]))] if f else []
        if values and draw(st.integers(0, 5)) == 5:  # a repeated indicator row
            values.append(values[0])
        if draw(st.integers(0, 9)) == 9:
            values.insert(draw(st.integers(0, len(values))), draw(st.sampled_from([f, f + 1, U64_MAX])))
    kind = draw(st.sampled_from(["uint64"] * 6 + ["list", "list", "int64", "float", "2d"]))
    if kind == "uint64":
        return np.array(values, dtype=np.uint64)
    if kind == "list":
        return values
    if kind == "int64":  # 2^64 - 1 arrives as -1 and is cast back
        return np.array(values, dtype=np.uint64).astype(np.int64)
    if kind == "2d":
        return np.array(values, dtype=np.uint64).reshape(1, -1)
    return np.array(values, dtype=np.float64)


@st.composite
def class_targets(draw, n, k_out, classes):
    """Labels mostly below each output's class count, some at it or far beyond."""
    y = np.zeros((n, k_out), dtype=np.uint64)
    for o in range(k_out):
        k = classes[o] if isinstance(classes[o], int) and 0 < classes[o] < 64 else 3
        col = draw(hnp.arrays(np.uint64, n, elements=st.integers(0, max(k - 1, 0)), fill=st.nothing()))
        if n and draw(st.integers(0, 6)) == 6:
            col[draw(st.integers(0, n - 1))] = draw(st.sampled_from([k, k + 1, U64_MAX]))
        y[:, o] = col
    return y


@st.composite
def class_counts(draw, k_out, categorical):
    """numClasses: an int, a per-output sequence, or something odd."""
    counts = st.sampled_from([2, 3, 4, 5, 2, 3, 0, 1])
    huge = st.sampled_from([2**61, 2**62, 2**63, U64_MAX])
    kind = draw(st.integers(0, 9))
    if kind <= 4:
        return draw(st.integers(2, 5))
    if kind <= 6:
        return draw(st.lists(counts, min_size=k_out, max_size=k_out))
    if kind == 7:
        return draw(st.one_of(huge, st.lists(st.one_of(st.integers(2, 4), huge), min_size=k_out, max_size=k_out)))
    if kind == 8:
        return draw(st.sampled_from([np.uint64(3), np.int64(2), (2,) * k_out, 0, 1]))
    return draw(st.sampled_from([True, 2.0, -1, 2**64, "2", None, [2] * (k_out + 1)]))


@st.composite
def weights_for(draw, n, wild):
    kind = draw(st.integers(0, 9))
    if kind <= 1:
        return None
    if kind == 9:
        return draw(st.sampled_from([1.0, [[1.0] * n], np.ones(n + 1), "heavy", {"w": 1}]))
    pools = ["all_zero", "negative", "non_finite", "wide"] if wild else ["dyadic", "dyadic", "zeros"]
    pool = WEIGHT_POOLS[draw(st.sampled_from(pools))]
    w = draw(hnp.arrays(np.float64, n, elements=st.sampled_from(pool), fill=st.nothing()))
    return draw(present(w, ["native", "float32", "list", "strided", "int"] if kind > 2 else ["float32"]))


# Permissive limits most of the time, so that trees grow; the extremes the rest of the time.
LIMITS = dict(
    minLeafSize=st.sampled_from([1, 1, 1, 1, 0, 2, 3, 5, U64_MAX]),
    minGainSplit=st.sampled_from([1e-7, 1e-7, 1e-7, 0.0, 0.0, 0.01, 0.5, -1.0, INF, -INF, NAN]),
    maxDepth=st.sampled_from([0, 0, 0, 0, 1, 2, 3, U64_MAX]),
    maxLeafNodes=st.sampled_from([0, 0, 0, 0, 1, 2, 3, 5, U64_MAX]),
)


@st.composite
def cases(draw, cls):
    univariate = "Univariate" in cls.__name__
    n = draw(st.integers(0, 40))
    f = draw(st.sampled_from([1, 2, 3, 4, 1, 2, 3, 4, 0]))
    wild = draw(st.sampled_from([False, False, True]))
    X = draw(sample_matrix(n, f, not univariate, wild))
    case = dict(criterion=draw(st.sampled_from(CRITERIA[cls])), X=draw(present(X, LAYOUTS)),
                features=draw(features_for(univariate, f)))
    k_out = draw(st.sampled_from([1, 1, 1, 2, 3, 0]))
    one_d = k_out == 1 and draw(st.booleans())
    rows = n if draw(st.integers(0, 15)) < 15 else draw(st.sampled_from([n + 1, max(n - 1, 0)]))
    if is_classifier(cls):
        classes = draw(class_counts(k_out, not univariate))
        per_output = classes if isinstance(classes, list) and len(classes) == k_out else [classes] * k_out
        y = draw(class_targets(rows, k_out, per_output))
        case["numClasses"] = classes
        y_kinds = ["native", "list", "object", "fortran", "strided", "reversed"]
    else:
        y = draw(hnp.arrays(np.float64, (rows, k_out), elements=elements(TAME_Y, wild), fill=st.nothing()))
        y_kinds = ["native", "float32", "list", "object", "fortran", "strided", "int"]
    case["y"] = draw(present(y[:, 0] if one_d else y, y_kinds))
    case["sample_weight"] = draw(weights_for(n, wild))
    case.update({name: draw(s) for name, s in LIMITS.items()})
    if draw(st.integers(0, 40)) == 40:  # values the binding layer must refuse
        case[draw(st.sampled_from(["minLeafSize", "maxDepth", "maxLeafNodes"]))] = draw(st.sampled_from([-1, 2**64, 1.5]))
    case["pretrained"] = draw(st.booleans())
    probe = draw(sample_matrix(draw(st.integers(0, 12)), max(f + draw(st.integers(-1, 1)), 0), not univariate, wild))
    case["probe"] = probe
    return case


# ---------------------------------------------------------------- oracle helpers

def as_array(obj, dtype):
    return quiet(np.array, obj, dtype=dtype)


def snapshot(d, probe):
    """Every answer of a trained discretizer, or None when it is untrained."""
    try:
        return (d.numLeaves, d.getLeafNodeWeights(), [a.tolist() for a in d.getInSampleDiscretizations()],
                d.getBinPredictions().tolist(), d.transform(probe).tolist())
    except RuntimeError as e:
        assert "without first training" in str(e)
        return None


def same(a, b):
    """Equal answers; the reprs treat a NaN weight as equal to a NaN weight."""
    return repr(a) == repr(b)


def close_sum(got, expected, tol):
    if math.isnan(expected):
        return math.isnan(got)
    if math.isinf(expected):
        return got == expected
    return abs(got - expected) <= tol


def median_candidates(y, w, tol):
    """Weighted medians allowed by the rule when sums may be off by tol: the smallest value whose
    cumulative weight passes half the total strictly, or the midpoint with the next smaller value
    present when the weight below it is half within 1e-12; 0 for no weight."""
    values = np.unique(y)
    per_value = [math.fsum(w[y == v]) for v in values]
    total = math.fsum(per_value)
    out = set()
    if total <= tol:
        out.add(0.0)
    if total <= 0:
        return out
    half = 0.5 * total
    below = np.concatenate([[0.0], np.cumsum(per_value)])
    for h in (half - tol, half, half + tol):
        for tie in (max(0.0, 1e-12 - tol), 1e-12 + tol):
            passing = np.flatnonzero(below[1:] > h)
            k = int(passing[0]) if passing.size else len(values) - 1
            if k >= 1 and abs(below[k] - h) <= tie:
                out.add(0.5 * (float(values[k - 1]) + float(values[k])))
            else:
                out.add(float(values[k]))
    return out


def check_prediction(cls, criterion, pred, members, Y, W, classes, stats):
    """One bin's prediction against a brute force over its samples (finite, non-negative weights)."""
    w = W[members].astype(np.float64)
    if is_classifier(cls):
        for o, p in enumerate(pred):
            heavy = np.array([math.fsum(w[Y[members, o] == c]) for c in range(classes[o])])
            assert p < classes[o]
            if stats["exact"]:  # sums are exact: the heaviest class, the smallest on ties
                assert p == int(np.argmax(heavy)), (p, heavy)
            else:
                assert heavy[p] >= heavy.max() - stats["wtol"], (p, heavy)
        return
    for o, p in enumerate(pred):
        t = Y[members, o].astype(np.float64)
        if criterion == "absolute_error":
            allowed = median_candidates(t, w, stats["wtol"])
            assert any(math.isclose(p, m, rel_tol=2**-22, abs_tol=1e-30) for m in allowed), (p, allowed)
            continue
        total = math.fsum(w)
        if total <= 0:
            assert p == 0.0
            continue
        mean = math.fsum(w * t) / total
        if abs(mean) > 3e38:
            continue
        tol = 4 * (len(W) + 2) * EPS * (stats["wy_abs"] + abs(mean) * stats["w_abs"]) / total
        assert abs(p - mean) <= tol + abs(mean) * 2**-23 + 1e-38, (p, mean, tol)


def check_trained(cls, d, case, X32, feats, Y, W, classes):
    """Every invariant of a successful training run on a fresh or retrained discretizer."""
    univariate = "Univariate" in cls.__name__
    n = X32.shape[0]
    lists = d.getInSampleDiscretizations()
    weights = d.getLeafNodeWeights()
    preds = d.getBinPredictions()
    leaves = d.numLeaves
    bins = len(lists)
    assert bins == len(weights) == leaves + 1 and leaves >= 1
    assert all(a.dtype == np.uint64 and a.ndim == 1 for a in lists)
    everything = np.concatenate(lists).astype(np.int64) if lists else np.zeros(0, np.int64)
    assert np.array_equal(np.sort(everything), np.arange(n)), "bins must partition the samples"
    owner = np.empty(n, dtype=np.int64)
    for b, members in enumerate(lists):
        owner[members.astype(np.int64)] = b
    leaf_lists = [a.astype(np.int64) for a in lists[:-1]]

    # growth limits
    if case["maxLeafNodes"]:
        assert leaves <= case["maxLeafNodes"]
    if case["maxDepth"]:
        assert leaves <= (2 ** min(case["maxDepth"], 62) if univariate else case["maxDepth"] + 1)
    if leaves > 1:
        assert all(len(a) >= case["minLeafSize"] for a in leaf_lists)

    routed = quiet(d.transform, case["X"])
    assert routed.dtype == np.uint64 and routed.shape == (n,)
    if univariate:
        f = int(feats[0])
        v = X32[:, f]
        finite = np.isfinite(v)
        assert np.array_equal(lists[-1].astype(np.int64), np.flatnonzero(~finite)), "missing-value bin"
        used = finite
        for a in leaf_lists:
            assert a.size > 0 and finite[a].all()
            assert np.all(np.diff(v[a].astype(np.float64)) >= 0), "a bin lists its samples by value"
        for a, b in zip(leaf_lists, leaf_lists[1:]):
            assert v[a].max() < v[b].min(), "bins are increasing value intervals"
        assert np.array_equal(routed, owner)
        # new values: a bin never takes a value above a later bin's smallest or below an earlier bin's largest
        probe = case["probe"]
        if probe.shape[1] > f:
            pv = quiet(probe.astype, np.float32)[:, f]
            got = quiet(d.transform, probe).astype(np.int64)
            fin = np.isfinite(pv)
            assert np.all(got[~fin] == leaves)
            assert np.all(got[fin] < leaves), "the last leaf's interval ends at +inf"
            for k, a in enumerate(leaf_lists):
                assert np.all(got[fin & (pv <= v[a].max())] <= k)
                assert np.all(got[fin & (pv >= v[a].min())] >= k)
        else:
            with pytest.raises(ValueError, match="Trained feature must be an index < X.n_rows"):
                quiet(d.transform, probe)
    else:
        used = np.ones(n, dtype=bool)
        assert lists[-1].size == 0, "the extra bin is empty after training"
        for a in leaf_lists:
            assert np.all(np.diff(a) > 0), "a bin lists its samples in ascending order"
        fidx = feats.astype(np.int64)
        active = (X32[:, fidx] >= 0.5).any(axis=1) if fidx.size else np.zeros(n, dtype=bool)
        assert np.array_equal(routed[active], owner[active])
        assert np.all(routed[~active] == leaves), "no active trained indicator: the extra bin"
        # routing depends only on which trained indicators are active
        probe = case["probe"]
        if probe.shape[1] >= X32.shape[1]:
            got = quiet(d.transform, probe).astype(np.int64)
            pattern = quiet(probe.astype, np.float32)[:, fidx] >= 0.5
            seen = {tuple(p): int(b) for p, b in zip((X32[:, fidx] >= 0.5).tolist(), routed)}
            for p, b in zip(map(tuple, pattern.tolist()), got):
                if not any(p):
                    assert b == leaves, "no active trained indicator: the extra bin"
                elif p in seen:
                    assert b == seen[p]
                else:  # an active indicator never reaches the extra bin
                    assert b < leaves

    # per-bin weights: plain sums, except univariate leaves whose weights are prefix differences
    w_used = W[used].astype(np.float64)
    all_finite = bool(np.all(np.isfinite(w_used)))
    w_abs = math.fsum(np.abs(w_used)) if all_finite else INF
    for b, members in enumerate(lists):
        wm = W[members.astype(np.int64)].astype(np.float64)
        expected = float(np.sum(wm))
        if univariate and b < leaves:
            if all_finite:
                assert abs(weights[b] - math.fsum(wm)) <= 4 * (n + 2) * EPS * w_abs, (b, weights[b], wm)
            elif np.isnan(wm).any():
                assert math.isnan(weights[b])
        else:
            assert close_sum(weights[b], expected, (len(wm) + 1) * EPS * float(np.sum(np.abs(wm)))), (b, weights[b], wm)

    # predictions
    k_out = Y.shape[1]
    rows = leaves if univariate else bins
    assert preds.dtype == (np.uint64 if is_classifier(cls) else np.float32)
    assert preds.shape == ((rows, k_out) if k_out > 1 else (rows,))
    preds2 = preds.reshape(rows, -1) if k_out else np.zeros((rows, 0))
    if not univariate:
        assert not np.any(preds2[-1]), "the extra bin predicts zeros"
    if not (all_finite and np.all(w_used >= 0)):
        return
    if not is_classifier(cls) and not np.all(np.isfinite(Y[used])):
        return
    wy_abs = math.fsum(np.abs(w_used[:, None] * Y[used].astype(np.float64)).ravel()) if k_out else 0.0
    exact = bool(np.all(w_used * 4 == np.round(w_used * 4))) and w_abs < 2**40
    stats = dict(exact=exact, w_abs=w_abs, wy_abs=wy_abs,
                 wtol=0.0 if exact else 4 * (n + 2) * EPS * w_abs)
    for b, members in enumerate(leaf_lists):
        check_prediction(cls, case["criterion"], preds2[b].tolist(), members, Y, W, classes, stats)


# ---------------------------------------------------------------- the properties

def run_case(cls, case, outcomes):
    note({k: v for k, v in case.items() if k != "probe"})
    d = cls(case["criterion"])
    univariate = "Univariate" in cls.__name__
    fixed_X = np.array([[0, 1, 0], [1, 0, 1], [2, 1, 0], [3, 0, 1]], dtype=np.float32)
    before = None
    if case["pretrained"]:
        y0 = np.array([0, 0, 1, 1])
        feats0 = np.array([0], dtype=np.uint64) if univariate else np.array([1, 2], dtype=np.uint64)
        extra = [2] if is_classifier(cls) else []
        d.Train(fixed_X, feats0, y0 if is_classifier(cls) else y0.astype(np.float32), *extra)
        before = snapshot(d, fixed_X)
        assert before is not None
    args = [case["X"], case["features"], case["y"]] + ([case["numClasses"]] if is_classifier(cls) else [])
    limits = {k: case[k] for k in LIMITS}
    try:
        quiet(d.Train, *args, **limits, sample_weight=case["sample_weight"])
    except ALLOWED as e:
        outcomes[type(e).__name__] += 1
        after = snapshot(d, fixed_X)
        if univariate:
            assert same(after, before) if before else after is None, "a failed Train changed the model"
        else:
            assert after is None or same(after, before), "a failed Train left a half-changed model"
        return

    # success: the arguments were well-formed
    X32 = as_array(case["X"], np.float32)
    feats = as_array(case["features"], np.uint64)
    assert X32.ndim == 2 and feats.ndim == 1
    n = X32.shape[0]
    ydtype = np.uint64 if is_classifier(cls) else np.float32
    Y = as_array(case["y"], ydtype)
    Y = Y.reshape(n, 1) if Y.ndim == 1 else Y
    assert Y.shape[0] == n
    W = np.ones(n, np.float32) if case["sample_weight"] is None else as_array(case["sample_weight"], np.float32)
    assert W.shape == (n,)
    classes = None
    if is_classifier(cls):
        c = case["numClasses"]
        classes = [int(c)] * Y.shape[1] if isinstance(c, (int, np.integer)) else [int(x) for x in c]
        assert all(k >= 2 for k in classes) or univariate
        assert np.all(Y < np.array(classes, dtype=np.uint64)), "labels beyond numClasses must be refused"
    if univariate and not np.isfinite(X32[:, int(feats[0])]).any():
        outcomes["no finite value"] += 1
        after = snapshot(d, fixed_X)
        assert same(after, before) if before else after is None, "nothing to train on must change nothing"
        return
    outcomes["trained"] += 1
    with np.errstate(all="ignore"):  # the brute force meets the same infinities and NaNs
        check_trained(cls, d, case, X32, feats, Y, W, classes)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_fuzz_train_and_outputs(cls):
    outcomes = Counter()

    @given(case=cases(cls))
    def fuzz(case):
        run_case(cls, case, outcomes)

    fuzz()
    total = sum(outcomes.values())
    summary = f"{cls.__name__}: {total} examples, {dict(outcomes)}"
    print(summary)
    # The generator must reach both sides: training runs that succeed and refusals.
    assert outcomes["trained"] >= 0.25 * total, summary
    assert total - outcomes["trained"] - outcomes["no finite value"] >= 0.1 * total, summary


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
@pytest.mark.parametrize("criterion", [0, 1])
def test_targets_with_zero_outputs_train_one_leaf(cls, criterion):
    # Pinned from the fuzz: a target with no output scores 0 everywhere, so nothing splits.
    univariate = "Univariate" in cls.__name__
    X = np.array([[0.5, 1, 0], [1.5, 0, 1], [2.5, 1, 0], [np.nan, 0, 1]], dtype=np.float32)
    y = np.zeros((4, 0), dtype=np.uint64 if is_classifier(cls) else np.float32)
    d = cls(CRITERIA[cls][criterion])
    features = np.array([0] if univariate else [1, 2], dtype=np.uint64)
    d.Train(X, features, y, *([2] if is_classifier(cls) else []))
    assert d.numLeaves == 1
    assert [a.tolist() for a in d.getInSampleDiscretizations()] == ([[0, 1, 2], [3]] if univariate else [[0, 1, 2, 3], []])
    assert d.getBinPredictions().tolist() == ([0] if univariate else [0, 0])
    assert d.transform(X).tolist() == ([0, 0, 0, 1] if univariate else [0, 0, 0, 0])


@pytest.mark.parametrize("order", [[0, 1, 2], [0, 2, 1]])
def test_absolute_error_median_with_a_weightless_duplicate(order):
    # Pinned from the fuzz. Weights (1, 0, 1) on targets (-2, 0, 0): the weight below 0 is half
    # the total, so the median is the midpoint with the next smaller value present, -1, whatever
    # the order of the two samples at 0.
    y = np.array([-2, 0, 0], dtype=np.float32)[order]
    w = np.array([1, 0, 1], dtype=np.float32)[order]
    X = np.zeros((3, 1), dtype=np.float32)
    for cls in (Binforge.UnivariateRegressionDiscretizer, Binforge.CategoricalRegressionDiscretizer):
        d = cls("absolute_error")
        d.Train(X, np.array([0], dtype=np.uint64), y, sample_weight=w)
        assert d.getBinPredictions()[0] == -1.0, cls.__name__
