// Fast best-split scan for the absolute-error splitter: scores a sample of positions, proves the
// rest of most stretches cannot win, and scores only the stretches that might.
//
// Why it is safe. For one output, A(i) = min over m of the sum over the left side [begin, i] of
// w |y - m| never decreases as i grows (a side that gains a sample of weight >= 0 cannot get
// cheaper), and B(i), the same for the right side [i + 1, end], never increases. The plain scan
// maximises -(wR impR) - impL wL, where impL wL is A(i) summed over outputs up to rounding. So
// between two scored positions p < q every position i has a real cost A(i) + B(i) >=
// A(p) + B(q). The computed costs differ from the real ones by at most `slack` per side (see
// prepare), so a stretch whose bound cost(p).left + cost(q).right - 5 slack exceeds the best
// computed cost holds no position the plain scan could pick, ties included (the plain scan keeps
// the first of equal scores, and these positions score strictly less). Every position that is
// scored is scored by the plain scan's own calls, and the survivors are offered to the same
// recorder in position order, so the chosen split and every recorded value are unchanged.
// Under unit weights the rounding is far smaller, and a stretch that survives the bound is tried
// again against a tighter one that also counts what the positions inside add to each side
// (tailBound).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "../core/scan_support.hpp"
#include "../core/split_candidate.hpp"
#include "../core/split_rule.hpp"
#include "criterion.hpp"

namespace binforge {
namespace scan {

class AbsoluteErrorScan : public ScanBookkeeping {
 public:
  // targets: column-major outputs x positions; levels: the most levels of any output's index.
  // Returns false (and the plain scan keeps every node) unless all values, targets and weights
  // are finite and the weights are not negative, which the monotonicity above needs.
  bool prepare(const float* values, const float* weights, const float* targets, std::size_t n,
               std::size_t outputs, int levels) {
    usable = false;
    if (n < 2 || outputs == 0) return false;
    if (!allWithin(values, n, std::numeric_limits<float>::max())) return false;
    if (!allWithin(targets, n * outputs, std::numeric_limits<float>::max())) return false;
    double totalWeight = 0.0;
    unitWeights = true;
    for (std::size_t i = 0; i < n; ++i) {
      if (!(weights[i] >= 0.0f) || !std::isfinite(weights[i])) return false;
      totalWeight += weights[i];
      unitWeights &= weights[i] == 1.0f;
    }
    // Per side and output, the computed cost (impurity times weight) is within
    //   (4 levels + 3) (n + 4) u (G + W Y)   of the sum of w |y - m| at the computed median m:
    //     every running sum behind it (prefix sums, the index's per-node sums, the level
    //     partials) adds at most n terms bounded by G = sum |w y| or W = sum w, times |m| <= Y;
    //   + 8 levels n u W Y   for a median picked by weight comparisons off by rounding;
    //   + 4 tol Y            for the midpoint taken when the weight below is within
    //                        tol = kMedianTieTolerance of half.
    // The constant below is larger than that sum; outputs add their own terms and one rounding
    // each when summed.
    // Under unit weights every weight sum is an exact count, so every comparison of the median
    // walk is exact and m is a true minimiser: the lower median, or, when exactly half the count
    // lies below, a midpoint of the two middle values that rounding keeps between them. What
    // remains is the rounding of the w*y sums: W Y, a difference of two prefix sums of n terms,
    // 2 gamma_n G; the sum below the median, a difference of two running sums per level over
    // the left child the walk passed (children disjoint across levels, so together within
    // 2 gamma_n G) added over the levels, (levels + 1) u G; and a few products and sums of
    // terms at most W Y. The unit-weight term below is larger than that sum.
    double worst = 0.0;
    for (std::size_t o = 0; o < outputs; ++o) {
      double g = 0.0, y = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double t = targets[i * outputs + o];
        g += std::fabs(static_cast<double>(weights[i]) * t);
        y = std::max(y, std::fabs(t));
      }
      const double nodeTerm =
          unitWeights
              ? (8.0 * (static_cast<double>(n) + levels + 8.0) * g + 32.0 * totalWeight * y) *
                    kUnitRoundoff
              : 16.0 * (levels + 2) * (static_cast<double>(n) + 4.0) * kUnitRoundoff *
                    (g + 3.0 * totalWeight * y);
      worst = std::max(worst, nodeTerm + 4.0 * kMedianTieTolerance * y);
    }
    slack = static_cast<double>(outputs + 1) * worst;
    N = n;
    vals = values;
    ys = targets;
    nOutputs = outputs;
    usable = std::isfinite(slack);
    return usable;
  }

  // Under unit weights, a lower bound on what every position strictly between the anchors p < q
  // adds to the stretch's first bound. For one output, let m(X) be the lower median of a set X
  // of positions (the smallest target with at least |X| / 2 of X's targets at or below it); it
  // minimises the sum over X of |y - m|. If S is a subset of X and X of U, then m(X) lies in
  // J = [lo, hi], lo the ceil(|S| / 2)-th smallest target of U and hi the ceil(|U| / 2)-th
  // smallest of S (+inf when S has fewer), since counts at or below any value only grow from
  // S to X to U. Hence
  //   A(i) = sum over X of |y - m(X)| >= A(p) + sum over X \ S of dist(y, J),
  // with X = [b, i], S = [b, p], U = [b, q] for the left side, and for the right side
  // X = [i + 1, e], S = [q + 1, e], U = [p + 1, e], B(i) >= B(q) + sum over [i + 1, q] of
  // dist(y, J'). So every real cost inside is at least A(p) + B(q) plus the least over p < i < q
  // of those two sums, which this returns, summed over outputs. Counts are exact under unit
  // weights, so J holds. Every distance is a rounded difference of at least 0, so each running
  // sum is off by at most (m + 1) u times itself, m the terms added: what is taken off at the end covers
  // that and the few roundings after, and leaves the result at or below the real least.
  // The node is [b, e], targets are outputs x positions, b <= p, p + 2 <= q < e; `bounds` is
  // scratch.
  template <typename ValueFn>
  static double tailBound(const float* targets, std::size_t outputs, std::size_t b,
                          std::size_t e, std::size_t p, std::size_t q, ValueFn& valueByCount,
                          std::vector<double>& bounds) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    bounds.resize(4 * outputs);
    const std::size_t sL = p - b + 1, uL = q - b + 1, sR = e - q, uR = e - p;
    for (std::size_t o = 0; o < outputs; ++o) {
      double* J = bounds.data() + 4 * o;
      J[0] = valueByCount(o, b, q, (sL + 1) / 2 - 1);
      J[1] = (uL + 1) / 2 <= sL ? valueByCount(o, b, p, (uL + 1) / 2 - 1) : inf;
      J[2] = valueByCount(o, p + 1, e, (sR + 1) / 2 - 1);
      J[3] = (uR + 1) / 2 <= sR ? valueByCount(o, q + 1, e, (uR + 1) / 2 - 1) : inf;
      if (std::isnan(J[0] + J[1] + J[2] + J[3])) return 0.0;  // no order statistic: no gain
    }
    // Running sums over k = p + 1 .. i of the left distances (toLeft) and the right ones
    // (toRight); the right side's sum over [i + 1, q] is the whole less toRight.
    double toLeft = 0.0, toRight = 0.0, least = inf;
    for (std::size_t k = p + 1; k <= q; ++k) {
      const float* y = targets + k * outputs;
      for (std::size_t o = 0; o < outputs; ++o) {
        const double v = y[o];
        const double* J = bounds.data() + 4 * o;
        toLeft += std::max({J[0] - v, v - J[1], 0.0});
        toRight += std::max({J[2] - v, v - J[3], 0.0});
      }
      if (k < q) least = std::min(least, toLeft - toRight);
    }
    const double terms = static_cast<double>((q - p + 4) * outputs);
    return least + toRight - 4.0 * terms * kUnitRoundoff * (toLeft + toRight);
  }

  // Same contract as Splitter::fastSplit, with impurity(b, e) the plain scan's score of the
  // positions [b, e], prefix the splitter's prefix weights, and valueByCount(o, l, r, k) output
  // o's k-th smallest target (k from 0, by count) of the positions [l, r].
  template <typename ImpurityFn, typename ValueFn>
  int find(UnivariateSplitCandidate& c, std::size_t minLeafSize, const PrefixWeights& prefix,
           std::size_t nPositions, ImpurityFn&& impurity, ValueFn&& valueByCount) {
    if (!usable || c.end >= N) return -1;
    const std::size_t b = c.begin, e = c.end;
    std::size_t lo = 0, hi = 0;
    if (!scoredRange(b, e, minLeafSize, lo, hi)) return 0;
    // Small nodes: the plain scan is as quick.
    if (hi - lo + 1 < kMinPositions) return -1;
    std::size_t first = lo, last = hi;
    while (first <= hi && !admissible(first)) ++first;
    if (first > hi) return 0;  // no place to split: the plain scan finds nothing either
    while (!admissible(last)) --last;
    ++scanned;

    // Branch and bound over stretches of positions between scored anchors. Each round
    // goes through the stretches left in position order, so that the positions scored in a row
    // move forward and the index's cursors stay warm: a stretch whose bound is above the best
    // cost found is dropped, a short one is scored whole, a longer one is cut at a few more
    // anchors for the next round.
    scored.clear();
    best = std::numeric_limits<double>::infinity();
    stretches.clear();
    bool finite = true;  // a NaN cost would win the plain scan's comparisons; leave it that
    auto anchor = [&](std::size_t k) {
      scored.push_back(scoreAt(k, b, e, prefix, impurity));
      const double cost = scored.back().cost();
      finite &= !std::isnan(cost);
      best = std::min(best, cost);
      return scored.size() - 1;
    };
    const std::size_t atFirst = anchor(first);
    if (last > first) cutInto(first, atFirst, last, anchor(last), kTopStretches, anchor, stretches);
    while (!stretches.empty()) {
      nextRound.clear();
      for (const Stretch& st : stretches) {
        if (st.lower > best) continue;  // every position inside scores strictly worse
        // The tighter bound costs four order statistics per output and a pass over the
        // stretch: worth it only for stretches the first bound keeps.
        if (unitWeights && st.to - st.from > kTightenFrom &&
            st.lower + tailBound(ys, nOutputs, b, e, st.from, st.to, valueByCount, bounds) > best)
          continue;
        if (st.to - st.from <= kShortStretch) {
          for (std::size_t k = st.from + 1; k < st.to; ++k)
            if (admissible(k)) anchor(k);
        } else {
          cutInto(st.from, st.atFrom, st.to, st.atTo, kCuts, anchor, nextRound);
        }
      }
      stretches.swap(nextRound);
    }
    if (!finite) return -1;

    std::sort(scored.begin(), scored.end(),
              [](const Scored& x, const Scored& y) { return x.i < y.i; });
    SplitRecorder winner;
    for (const Scored& s : scored) winner.offer(s.i, s.wL, s.wR, s.impL, s.impR);
    if (!winner.found()) return 0;
    winner.record(c, vals, prefix, nPositions);
    return 1;
  }

 private:
  // Nodes with fewer candidate positions than this go to the plain scan.
  static constexpr std::size_t kMinPositions = 64;

  // Where the plain scan may place a split (the node's leaf-size limits aside).
  bool admissible(std::size_t i) const { return separated(vals[i], vals[i + 1]); }

  struct Scored {
    std::size_t i;
    double wL, wR, impL, impR;
    double left() const { return impL * wL; }
    double right() const { return wR * impR; }
    double cost() const { return wR * impR + impL * wL; }
  };
  // The positions strictly between the anchors from and to, whose scores are scored[atFrom] and
  // scored[atTo].
  struct Stretch {
    double lower;  // no position inside has a computed cost below this
    std::size_t from, to, atFrom, atTo;
  };

  // Scores up to `parts - 1` anchors spread over the stretch between from and to (each the first
  // admissible position from its share onwards) and appends the parts that hold positions to
  // `out`, in position order. When no share finds an admissible position, the few admissible
  // positions of the stretch all lie before the first share: they are scored instead, so that
  // every call leaves only shorter stretches behind.
  template <typename AnchorFn>
  void cutInto(std::size_t from, std::size_t atFrom, std::size_t to, std::size_t atTo,
               std::size_t parts, AnchorFn& anchor, std::vector<Stretch>& out) {
    parts = std::min(parts, to - from);
    std::size_t prev = from, atPrev = atFrom;
    for (std::size_t j = 1; j < parts; ++j) {
      std::size_t k = std::max(from + (to - from) * j / parts, prev + 1);
      while (k < to && !admissible(k)) ++k;
      if (k == to) break;  // nothing admissible from this share on
      const std::size_t atK = anchor(k);
      queue(prev, atPrev, k, atK, out);
      prev = k;
      atPrev = atK;
    }
    if (prev == from) {
      for (std::size_t k = from + 1; k < to; ++k)
        if (admissible(k)) anchor(k);
      return;
    }
    queue(prev, atPrev, to, atTo, out);
  }

  void queue(std::size_t from, std::size_t atFrom, std::size_t to, std::size_t atTo,
             std::vector<Stretch>& out) const {
    if (to - from >= 2)
      out.push_back({scored[atFrom].left() + scored[atTo].right() - 5.0 * slack, from, to, atFrom,
                     atTo});
  }

  // Stretches at most this long keep the first bound only.
  static constexpr std::size_t kTightenFrom = 4;

  // The first cut, later cuts, and the length below which a stretch is scored whole.
  static constexpr std::size_t kTopStretches = 64;
  static constexpr std::size_t kCuts = 8;
  static constexpr std::size_t kShortStretch = 24;

  template <typename ImpurityFn>
  static Scored scoreAt(std::size_t i, std::size_t b, std::size_t e, const PrefixWeights& prefix,
                        ImpurityFn& impurity) {
    Scored s;
    s.i = i;
    s.wL = prefix[i + 1] - prefix[b];
    s.wR = prefix[e + 1] - prefix[i + 1];
    s.impL = impurity(b, i);
    s.impR = impurity(i + 1, e);
    return s;
  }

  std::size_t N = 0;
  const float* vals = nullptr;
  const float* ys = nullptr;  // targets, outputs x positions
  std::size_t nOutputs = 0;
  bool unitWeights = false;
  std::vector<double> bounds;  // per output lo and hi of the left side's J, then the right's
  double slack = 0.0;  // bound on |computed - real| cost of one side of any position
  double best = 0.0;  // lowest computed cost so far in the node being searched
  std::vector<Scored> scored;  // every position scored in the node, in the order scored
  std::vector<Stretch> stretches, nextRound;  // this round's stretches and the next one's
};

}  // namespace scan
}  // namespace binforge
