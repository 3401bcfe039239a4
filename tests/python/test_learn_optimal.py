# The exact merge of adjacent pre-bins against a brute force over every partition.
#
# The brute force enumerates all 2^(n-1) partitions of up to 12 pre-bins, filters each by every
# constraint written out directly (peak and valley by trying every turning point), scores it by
# the objective's formula and keeps, per bin count, the best with the same tie rule: sums of
# bin scores within 1e-10 relative tie, and the cuts read from the right decide. Its p-values
# come from SciPy. Hand cases and SciPy / scikit-learn on row-level data check the formulas.
import math
import zlib

import numpy as np
import pytest
import scipy.stats
from sklearn.metrics import mutual_info_score

from binforge_learn import _optimal
from binforge_learn._optimal import merge_binary, merge_real

TIE = 1e-10


# --- the reference --------------------------------------------------------------------------

def pooled(case, i, j):
    """Bin [i, j)'s statistics, each summed left to right."""
    out = {}
    for name, col in case["columns"].items():
        acc = 0.0
        for v in col[i:j]:
            acc += float(v)
        out[name] = acc
    if case["binary"]:
        out["weight"] = out["events"] + out["non_events"]
        out["rows"] = out["event_rows"] + out["non_event_rows"]
        out["level"] = out["events"] / out["weight"] if out["weight"] > 0 else 0.0
    else:
        out["level"] = out["sum_y"] / out["weight"] if out["weight"] > 0 else 0.0
    return out


def xlogx(x):
    return x * math.log(x) if x > 0 else 0.0


def impurity(objective, b):
    w = b["weight"]
    if not w > 0:
        return 0.0
    if objective == "gini":
        return 2.0 * b["events"] * b["non_events"] / w
    if objective == "entropy":
        return xlogx(w) - xlogx(b["events"]) - xlogx(b["non_events"])
    return b["sum_y2"] - b["sum_y"] * b["sum_y"] / w


def chi_square_p(l, r):
    table = np.array([[l["events"], l["non_events"]], [r["events"], r["non_events"]]])
    if table.sum(axis=0).min() <= 0 or table.sum(axis=1).min() <= 0:
        return 1.0
    return scipy.stats.chi2_contingency(table, correction=False).pvalue


def welch_p(l, r):
    if not (l["weight"] > 1 and r["weight"] > 1):
        return 1.0
    sd = [math.sqrt(max(0.0, b["sum_y2"] - b["sum_y"] ** 2 / b["weight"]) / (b["weight"] - 1))
          for b in (l, r)]
    if sd[0] == 0 and sd[1] == 0:
        return 0.0 if l["level"] != r["level"] else 1.0
    return scipy.stats.ttest_ind_from_stats(l["level"], sd[0], l["weight"], r["level"], sd[1],
                                            r["weight"], equal_var=False).pvalue


def trend_holds(levels, trend, min_diff):
    steps = np.diff(levels) if len(levels) > 1 else np.array([])
    up = [d >= min_diff for d in steps]
    down = [-d >= min_diff for d in steps]
    if trend is None:
        return all(u or d for u, d in zip(up, down))
    if trend == "ascending":
        return all(up)
    if trend == "descending":
        return all(down)
    first, second = (up, down) if trend == "peak" else (down, up)
    return any(all(first[:t]) and all(second[t:]) for t in range(len(steps) + 1))


def brute_force(case, objective, max_bins, min_bin_size=0, min_bin_events=0,
                monotonic_trend=None, min_diff=0.0, max_pvalue=None, cost=None,
                iv_smoothing=1e-6):
    """Per k = 1..max_bins: (value, cuts, trend) or None, by enumeration."""
    if monotonic_trend == "auto":
        kw = dict(min_bin_size=min_bin_size, min_bin_events=min_bin_events, min_diff=min_diff,
                  max_pvalue=max_pvalue, cost=cost, iv_smoothing=iv_smoothing)
        up = brute_force(case, objective, max_bins, monotonic_trend="ascending", **kw)
        down = brute_force(case, objective, max_bins, monotonic_trend="descending", **kw)
        out = []
        for a, d in zip(up, down):
            if a is None or d is None:
                out.append(a or d)
            elif abs(a[0] - d[0]) <= TIE * max(abs(a[0]), abs(d[0])):
                out.append(d if d[1][::-1] < a[1][::-1] else a)
            else:
                out.append(a if a[0] > d[0] else d)
        return out
    n = case["n"]
    stats = {(i, j): pooled(case, i, j) for i in range(n) for j in range(i + 1, n + 1)}
    whole = stats[(0, n)]

    def score(i, j):
        b = stats[(i, j)]
        ok = b["weight"] > 0 and b["rows"] >= min_bin_size
        if case["binary"]:
            ok = ok and min(b["event_rows"], b["non_event_rows"]) >= min_bin_events
        if not ok:
            return None
        if objective == "iv":
            pe = b["events"] / whole["events"] if whole["events"] > 0 else 0.0
            pn = b["non_events"] / whole["non_events"] if whole["non_events"] > 0 else 0.0
            return (pe - pn) * math.log((pe + iv_smoothing) / (pn + iv_smoothing))
        if objective == "cost":
            return -cost[i, j]
        return -impurity(objective, b)

    pvalues = {}

    def differ(h, i, j):
        if (h, i, j) not in pvalues:
            test = chi_square_p if case["binary"] else welch_p
            pvalues[(h, i, j)] = test(stats[(h, i)], stats[(i, j)])
        return pvalues[(h, i, j)] <= max_pvalue

    best = [[] for _ in range(max_bins)]
    for mask in range(2 ** (n - 1)):
        cuts = tuple(c for c in range(1, n) if mask >> (c - 1) & 1)
        k = len(cuts) + 1
        if k > max_bins:
            continue
        edges = (0, *cuts, n)
        bins = list(zip(edges, edges[1:]))
        scores = [score(i, j) for i, j in bins]
        if any(s is None for s in scores):
            continue
        if not trend_holds([stats[b]["level"] for b in bins], monotonic_trend, min_diff):
            continue
        if max_pvalue is not None and not all(
                differ(h, i, j) for (h, i), (_, j) in zip(bins, bins[1:])):
            continue
        total = 0.0
        for s in scores:
            total += s
        best[k - 1].append((total, cuts))
    out = []
    for k, found in enumerate(best, start=1):
        if not found:
            out.append(None)
            continue
        top = max(t for t, _ in found)
        tied = [(t, c) for t, c in found if abs(t - top) <= TIE * max(abs(t), abs(top))]
        total, cuts = min(tied, key=lambda tc: tc[1][::-1])
        if objective == "iv":
            value = total
        elif objective == "cost":
            value = cost[0, n] + total
        else:
            value = (impurity(objective, whole) + total) / whole["weight"]
        out.append((value, cuts, monotonic_trend))
    return out


# --- random cases -------------------------------------------------------------------------------

def binary_case(rng):
    """Up to 12 pre-bins with a noisy trend in the event rate, some empty or pure, and weights
    that differ from the rows in half the cases."""
    n = int(rng.integers(1, 13)) if rng.random() < 0.4 else int(rng.integers(8, 13))
    shape = rng.choice(["up", "down", "hump", "flat"])
    t = np.linspace(0, 1, n)
    rate = {"up": 0.1 + 0.7 * t, "down": 0.8 - 0.7 * t, "hump": 0.2 + 0.6 * np.sin(np.pi * t),
            "flat": np.full(n, 0.4)}[shape]
    rate = np.clip(rate + rng.normal(0, 0.1, n), 0, 1)
    rows = rng.integers(0, 30, n) * (rng.random(n) > 0.1)
    event_rows = rng.binomial(rows, rate).astype(float)
    event_rows[rng.random(n) < 0.08] = 0.0
    non_event_rows = (rows - np.minimum(rows, event_rows)).astype(float)
    pure = rng.random(n) < 0.1
    non_event_rows[pure] = 0.0
    factor = rng.uniform(0.5, 2.0, n) if rng.random() < 0.5 else np.ones(n)
    return {"binary": True, "n": n, "columns": {
        "events": event_rows * factor, "non_events": non_event_rows * factor,
        "event_rows": event_rows, "non_event_rows": non_event_rows}}


def real_case(rng):
    """Up to 12 pre-bins of row samples around a noisy trend, whole weights per row."""
    n = int(rng.integers(1, 13)) if rng.random() < 0.4 else int(rng.integers(8, 13))
    mean = rng.choice([1, -1]) * np.linspace(0, 3, n) + rng.normal(0, 0.5, n)
    cols = {"weight": [], "sum_y": [], "sum_y2": [], "rows": []}
    unit = rng.random() < 0.5
    for m in mean:
        r = int(rng.integers(0, 12)) * (rng.random() > 0.1)
        y = rng.normal(m, 1.0, r)
        w = np.ones(r) if unit else rng.integers(1, 4, r).astype(float)
        cols["weight"].append(w.sum())
        cols["sum_y"].append((w * y).sum())
        cols["sum_y2"].append((w * y * y).sum())
        cols["rows"].append(float(r))
    return {"binary": False, "n": n, "columns": {k: np.array(v) for k, v in cols.items()}}


def run(case, objective, max_bins, **kw):
    if case["binary"]:
        c = case["columns"]
        return merge_binary(c["events"], c["non_events"], max_bins, event_rows=c["event_rows"],
                            non_event_rows=c["non_event_rows"], objective=objective, **kw)
    c = case["columns"]
    return merge_real(c["weight"], c["sum_y"], c["sum_y2"], max_bins, rows=c["rows"],
                      objective=objective, **kw)


def assert_same(optima, expected):
    assert len(optima) == len(expected)
    for o, e in zip(optima, expected):
        if e is None:
            assert not o.feasible and math.isnan(o.value) and o.cuts is None, o
            continue
        assert o.feasible, (o, e)
        assert o.cuts == e[1], (o, e)
        assert o.value == pytest.approx(e[0], rel=1e-9, abs=1e-12), (o, e)
        assert o.trend == e[2]


CONSTRAINTS = {
    "none": {},
    "max_bins": {"max_bins": 3},
    "min_bin_size": {"min_bin_size": 15},
    "min_bin_events": {"min_bin_events": 4},
    "ascending": {"monotonic_trend": "ascending"},
    "descending": {"monotonic_trend": "descending"},
    "auto": {"monotonic_trend": "auto"},
    "peak": {"monotonic_trend": "peak"},
    "valley": {"monotonic_trend": "valley"},
    "ascending_min_diff": {"monotonic_trend": "ascending", "min_diff": 0.05},
    "peak_min_diff": {"monotonic_trend": "peak", "min_diff": 0.04},
    "valley_min_diff": {"monotonic_trend": "valley", "min_diff": 0.04},
    "min_diff_alone": {"min_diff": 0.1},
    "max_pvalue": {"max_pvalue": 0.1},
    "combined": {"max_bins": 4, "min_bin_size": 6, "min_bin_events": 1,
                 "monotonic_trend": "auto", "min_diff": 0.02, "max_pvalue": 0.3},
    "combined_peak": {"max_bins": 5, "min_bin_size": 3, "monotonic_trend": "peak",
                      "max_pvalue": 0.5},
}
REAL_SCALE = 10.0  # means move ten times as far as event rates


OBJECTIVES = [("binary", "gini"), ("binary", "entropy"), ("binary", "iv"), ("binary", "cost"),
              ("real", "squared_error"), ("real", "cost")]


@pytest.mark.parametrize("target,objective,constraints", [
    pytest.param(t, o, c, id=f"{o}-{t}-{name}") for t, o in OBJECTIVES
    for name, c in CONSTRAINTS.items() if t == "binary" or name != "min_bin_events"])
def test_matches_brute_force(target, objective, constraints):
    kw = {k: v for k, v in constraints.items() if k != "max_bins"}
    if target == "real":
        kw.pop("min_bin_events", None)  # event rows exist for binary targets only
        if "min_diff" in kw:
            kw["min_diff"] *= REAL_SCALE
    rng = np.random.default_rng(zlib.crc32(f"{target} {objective} {constraints}".encode()))
    for _ in range(25):
        case = binary_case(rng) if target == "binary" else real_case(rng)
        max_bins = constraints.get("max_bins") or int(rng.integers(1, case["n"] + 3))
        if objective == "cost":
            kw["cost"] = rng.uniform(0, 5, (case["n"] + 1, case["n"] + 1))
        assert_same(run(case, objective, max_bins, **kw),
                    brute_force(case, objective, max_bins, **kw))


def tied_case(rng):
    """Pre-bins whose rates come from three values, pure ones among them, with whole weights:
    many partitions share a value exactly, so the tie rule alone picks the answer."""
    n = int(rng.integers(6, 13))
    rows = rng.integers(1, 4, n).astype(float) * 4
    rate = rng.choice([0.0, 0.5, 1.0], n)
    events = rows * rate
    return {"binary": True, "n": n, "columns": {
        "events": events, "non_events": rows - events,
        "event_rows": events, "non_event_rows": rows - events}}


@pytest.mark.parametrize("monotonic_trend", [None, "ascending", "auto", "peak", "valley"])
@pytest.mark.parametrize("objective", ["gini", "cost"])
def test_ties_match_brute_force(objective, monotonic_trend):
    rng = np.random.default_rng(zlib.crc32(f"{objective} {monotonic_trend}".encode()))
    for _ in range(40):
        case = tied_case(rng)
        kw = {"monotonic_trend": monotonic_trend}
        if objective == "cost":  # small whole costs: exact ties among different cut sets
            kw["cost"] = rng.integers(0, 2, (case["n"] + 1, case["n"] + 1)).astype(float)
        max_bins = int(rng.integers(2, case["n"] + 1))
        assert_same(run(case, objective, max_bins, **kw),
                    brute_force(case, objective, max_bins, **kw))


# --- hand cases ---------------------------------------------------------------------------------

def cuts_of(optima):
    return [o.cuts for o in optima]


@pytest.mark.parametrize("events,non_events,kw,expected", [
    # rates 0.1, 0.3, 0.6 rise: every bin count keeps its unconstrained optimum
    ([1, 3, 6], [9, 7, 4], {"monotonic_trend": "ascending"}, [(), (2,), (1, 2)]),
    # rates 0.5, 0.1, 0.6: a V; ascending merges the first two (0.3 < 0.6)
    ([5, 1, 6], [5, 9, 4], {"monotonic_trend": "ascending"}, [(), (2,), None]),
    # the same V is a valley, kept whole
    ([5, 1, 6], [5, 9, 4], {"monotonic_trend": "valley"}, [(), (2,), (1, 2)]),
    # and no peak of three bins
    ([5, 1, 6], [5, 9, 4], {"monotonic_trend": "peak"}, [(), (2,), None]),
    # a bin needs an event row and a non-event row: only the middle cut leaves both sides both
    ([0, 3, 4, 6], [4, 3, 3, 0], {"min_bin_events": 1}, [(), (2,), None, None]),
    # an empty pre-bin is never a bin; the tie between joining it left or right goes left
    ([2, 0, 8], [8, 0, 2], {}, [(), (1,), None]),
    # steps of 0.25 pass a min_diff of 0.25 exactly and fail 0.26
    ([1, 2, 3], [3, 2, 1], {"monotonic_trend": "ascending", "min_diff": 0.25},
     [(), (1,), (1, 2)]),
    ([1, 2, 3], [3, 2, 1], {"monotonic_trend": "ascending", "min_diff": 0.26}, [(), (1,), None]),
])
def test_hand_cases(events, non_events, kw, expected):
    optima = merge_binary(np.array(events, float), np.array(non_events, float), len(expected),
                          **kw)
    assert cuts_of(optima) == expected


def test_gini_and_iv_by_hand():
    # rates 1/4 and 3/4 of weight 4 each: parent gini impurity 2 (1/2)(1/2) = 1/2, each half
    # 2 (1/4)(3/4) = 3/8, so the decrease is 1/8; event shares 1/4, 3/4 against 3/4, 1/4 give
    # IV = 2 (1/2) ln 3
    e, ne = np.array([1.0, 3.0]), np.array([3.0, 1.0])
    gini = merge_binary(e, ne, 2)
    assert [o.value for o in gini] == pytest.approx([0.0, 0.125], abs=1e-15)
    iv = merge_binary(e, ne, 2, objective="iv", iv_smoothing=1e-12)
    assert iv[0].value == 0.0 and iv[1].value == pytest.approx(math.log(3), rel=1e-10)


def test_values_agree_with_row_level_libraries():
    # The finest partition of these pre-bins is the unconstrained optimum of gini, entropy and
    # squared error (splitting never lowers them); its value checked on the rows themselves.
    rng = np.random.default_rng(7)
    group = np.repeat(np.arange(6), rng.integers(5, 40, 6))
    y = (rng.random(group.size) < np.linspace(0.1, 0.7, 6)[group]).astype(int)
    events = np.bincount(group, weights=y).astype(float)
    non_events = np.bincount(group).astype(float) - events
    entropy = merge_binary(events, non_events, 6, objective="entropy")[-1]
    assert entropy.cuts == (1, 2, 3, 4, 5)
    assert entropy.value == pytest.approx(mutual_info_score(y, group), rel=1e-10)
    gini = merge_binary(events, non_events, 6)[-1]
    p = y.mean()
    within = sum((group == g).mean() * 2 * y[group == g].mean() * (1 - y[group == g].mean())
                 for g in range(6))
    assert gini.value == pytest.approx(2 * p * (1 - p) - within, rel=1e-10)

    target = rng.normal(group.astype(float), 1.0)
    w = rng.integers(1, 4, group.size).astype(float)
    sums = [np.bincount(group, weights=w * target ** e) for e in (0, 1, 2)]
    sq = merge_real(*sums, 6)[-1]
    mean = np.average(target, weights=w)
    means = sums[1] / sums[0]
    expected = (np.sum(w * (target - mean) ** 2) - np.sum(w * (target - means[group]) ** 2))
    assert sq.value == pytest.approx(expected / w.sum(), rel=1e-10)


def test_pvalue_thresholds_match_scipy():
    # Two pre-bins are kept apart exactly when their test's p-value is at most max_pvalue.
    table = np.array([[30.0, 70.0], [45.0, 55.0]])
    p = scipy.stats.chi2_contingency(table, correction=False).pvalue
    for scale, feasible in [(1 + 1e-9, True), (1 - 1e-9, False)]:
        two = merge_binary(table[:, 0], table[:, 1], 2, max_pvalue=p * scale)[1]
        assert two.feasible is feasible

    rng = np.random.default_rng(3)
    a, b = rng.normal(0, 1, 25), rng.normal(0.6, 2, 14)
    p = scipy.stats.ttest_ind(a, b, equal_var=False).pvalue
    stats = [np.array([s.size, s.sum(), (s * s).sum()]) for s in (a, b)]
    weight, sum_y, sum_y2 = (np.array([stats[0][c], stats[1][c]]) for c in range(3))
    for scale, feasible in [(1 + 1e-9, True), (1 - 1e-9, False)]:
        two = merge_real(weight, sum_y, sum_y2, 2, max_pvalue=p * scale)[1]
        assert two.feasible is feasible


# --- edges and errors ---------------------------------------------------------------------------

@pytest.mark.parametrize("objective", ["gini", "entropy", "iv"])
def test_single_prebin(objective):
    optima = merge_binary([3.0], [5.0], 3, objective=objective)
    assert [o.n_bins for o in optima] == [1, 2, 3]
    assert optima[0].cuts == () and optima[0].value == 0.0
    assert optima[0].bins(1) == [range(0, 1)]
    assert all(not o.feasible and o.bins(1) is None for o in optima[1:])


def test_all_event_prebins():
    # No non-events anywhere: every impurity is 0, the rates tie at 1, the chi-square table
    # has an empty margin (p = 1), and IV's smoothing keeps it finite.
    e, ne = np.array([3.0, 4.0, 2.0]), np.zeros(3)
    assert [o.value for o in merge_binary(e, ne, 3)] == [0.0, 0.0, 0.0]
    assert cuts_of(merge_binary(e, ne, 3, monotonic_trend="ascending")) == [(), (1,), (1, 2)]
    assert cuts_of(merge_binary(e, ne, 3, monotonic_trend="ascending", min_diff=0.1)) == [
        (), None, None]
    assert cuts_of(merge_binary(e, ne, 3, max_pvalue=0.99)) == [(), None, None]
    assert all(math.isfinite(o.value) for o in merge_binary(e, ne, 3, objective="iv"))


def test_infeasible_everywhere_and_beyond_n():
    e, ne = np.array([3.0, 4.0]), np.array([5.0, 1.0])
    # 13 rows in all: no bin reaches 20
    assert all(not o.feasible for o in merge_binary(e, ne, 4, min_bin_size=20))
    # max_bins above n: k = n keeps every pre-bin, larger k is infeasible
    assert cuts_of(merge_binary(e, ne, 4)) == [(), (1,), None, None]
    # every bin empty
    assert all(not o.feasible for o in merge_binary(np.zeros(3), np.zeros(3), 3))


def test_rows_not_weights_count_for_size_and_events():
    # Heavy weights on few rows: the rows decide min_bin_size and min_bin_events.
    e, ne = np.array([50.0, 50.0]), np.array([50.0, 50.0])
    rows = dict(event_rows=np.array([1.0, 3.0]), non_event_rows=np.array([1.0, 3.0]))
    assert cuts_of(merge_binary(e, ne, 2, min_bin_size=3, **rows)) == [(), None]
    assert cuts_of(merge_binary(e, ne, 2, min_bin_events=2, **rows)) == [(), None]
    assert cuts_of(merge_binary(e, ne, 2, min_bin_events=1, **rows)) == [(), (1,)]


def test_auto_reports_the_direction_taken():
    falling = merge_binary(np.array([6.0, 3.0, 1.0]), np.array([4.0, 7.0, 9.0]), 3,
                           monotonic_trend="auto")
    assert [o.trend for o in falling] == ["ascending", "descending", "descending"]
    assert falling[2].cuts == (1, 2)


E3, NE3 = np.array([1.0, 2.0, 3.0]), np.array([3.0, 2.0, 1.0])


@pytest.mark.parametrize("call,message", [
    (lambda: merge_binary(E3, NE3[:2], 2), "non-event weight must have one entry"),
    (lambda: merge_binary(-E3, NE3, 2), "event weight must not be negative"),
    (lambda: merge_binary(E3 * np.nan, NE3, 2), "event weight must be finite"),
    (lambda: merge_binary(E3, NE3, 0), "max_bins must lie in"),
    (lambda: merge_binary(np.ones(129), np.ones(129), 2), "at most 128 pre-bins"),
    (lambda: merge_binary(E3, NE3, 2, objective="squared_error"), "needs a real target"),
    (lambda: merge_binary(E3, NE3, 2, objective="gain"), "objective must be one of"),
    (lambda: merge_binary(E3, NE3, 2, monotonic_trend="up"), "monotonic_trend must be"),
    (lambda: merge_binary(E3, NE3, 2, objective="cost"), "needs a cost matrix"),
    (lambda: merge_binary(E3, NE3, 2, objective="cost", cost=np.zeros((3, 3))),
     r"cost must have shape \(n \+ 1, n \+ 1\)"),
    (lambda: merge_binary(E3, NE3, 2, cost=np.zeros((4, 4))), "cost objective only"),
    (lambda: merge_binary(E3, NE3, 2, max_pvalue=1.5), r"max_pvalue must lie in \[0, 1\]"),
    (lambda: merge_binary(E3, NE3, 2, min_diff=-0.1), "min_diff must be finite"),
    (lambda: merge_binary(E3, NE3, 2, min_bin_size=-1), "min_bin_size must be a finite count"),
    (lambda: merge_real(E3, E3, NE3, 2, objective="gini"), "squared_error or cost"),
    (lambda: merge_real(E3, E3, -NE3, 2), "sum_y2 must not be negative"),
    (lambda: _optimal._core.private().merge_adjacent("squared_error", 2, weight=E3,
                                                     sum_y=E3, sum_y2=E3, min_bin_events=1),
     "min_bin_events needs a binary target"),
])
def test_rejects_bad_input(call, message):
    with pytest.raises(ValueError, match=message):
        call()
