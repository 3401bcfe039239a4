// Fast best-split scan for class counts scored by Gini impurity or entropy (whole weights).
//
// With whole-number weights every running class count of the plain scan is an exact integer,
// so the counts at any position follow from per-class prefix sums, and the sums of squares
// (Gini) or of fixed-point x*log2(x) terms (entropy) can be updated exactly in integers. From
// them an approximate score is formed per position; see scan_support.hpp for how the exact
// winner is then recovered. Runs of positions whose bound (from the counts at the run's ends)
// falls short of the best score by more than the margin are not scored at all.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "../criteria/criterion.hpp"
#include "../criteria/criterion_kind.hpp"
#include "scan_support.hpp"
#include "split_candidate.hpp"
#include "split_rule.hpp"

namespace binforge {
namespace scan {

// A run of positions of a node, as its bound sees it: per flat class j (output o's classes are
// offset[o] .. offset[o + 1] - 1, of `outputs` outputs), the left count before the run's first
// position joins the left side (first[j]) and after its last one does (last[j]), and the
// node's count (tot[j]); W is the node's whole weight. Every count is a whole weight, so it
// only grows on the left and shrinks on the right as positions join.
struct SegmentCounts {
  const std::int64_t* first;
  const std::int64_t* last;
  const std::int64_t* tot;
  const std::size_t* offset;
  std::size_t outputs;
  std::int64_t W;

  std::size_t kTotal() const { return offset[outputs]; }
  std::int64_t leftWeight(const std::int64_t* counts) const {
    std::int64_t n = 0;
    for (std::size_t k = offset[0]; k < offset[1]; ++k) n += counts[k];
    return n;
  }
};

// At least the Gini approximation giniSquareShare(qL, recip[nL], qR, recip[W - nL]) of every
// position of the run, as computed: the larger sums of squares (left counts at the end, right
// counts at the start) over the smaller side weights. It is assembled by the same operations,
// each monotone in its inputs, rounding included, and recip is nonincreasing; a side of weight
// 0 has counts 0, so its reciprocal is taken at 1. Cost: O(kTotal).
inline double giniSegmentBound(const SegmentCounts& s, const float* recip) {
  std::int64_t qL = 0, qR = 0;
  for (std::size_t j = 0; j < s.kTotal(); ++j) {
    const std::int64_t r = s.tot[j] - s.first[j];
    qL += s.last[j] * s.last[j];
    qR += r * r;
  }
  const std::int64_t nL = std::max<std::int64_t>(s.leftWeight(s.first), 1);
  const std::int64_t nR = std::max<std::int64_t>(s.W - s.leftWeight(s.last), 1);
  return Criterion::giniSquareShare(qL, recip[nL], qR, recip[nR]);
}

// At least the Gini approximation of every position of the run, like giniSegmentBound, but
// from the slope of the score: tight where both sides hold about the same class shares, as in
// nodes of noise, where the scores barely move along the run. Per output, the real score
// g(c) = sum_k c_k^2 / n + sum_k (T_k - c_k)^2 / (W - n) (n = sum_k c_k) has the partial
// derivatives 2 pL_k - sum pL^2 - 2 pR_k + sum pR^2 (p the side's class shares). On the box
// of counts between the run's ends every position's counts lie, and so does the straight line
// to them from the first counts; by the mean value theorem g there is at most g(first) plus
// each count's growth times the largest derivative over the box, bounded through the shares'
// ranges. The approximation exceeds the real score by at most kReciprocalError * outputs * W
// (the float reciprocal and three roundings, on a score of at most outputs * W), and 1e-12 of
// the terms covers the rounding of this bound itself. +inf where a side can be empty.
// Cost: O(kTotal).
inline double giniSlopeBound(const SegmentCounts& s) {
  const std::int64_t nF = s.leftWeight(s.first), nE = s.leftWeight(s.last);
  if (nF < 1 || s.W - nE < 1) return std::numeric_limits<double>::infinity();
  const double W = static_cast<double>(s.W);
  const double nLo = static_cast<double>(nF), nHi = static_cast<double>(nE);
  const double rLo = W - nHi, rHi = W - nLo;  // right side weight range
  // Reciprocals once per run: their rounding is within the slack, like every other rounding.
  const double invNLo = 1.0 / nLo, invRHi = 1.0 / rHi;
  const double invNHi2 = 1.0 / (nHi * nHi), invRLo2 = 1.0 / (rLo * rLo);
  double value = 0.0, growth = 0.0, magnitude = 0.0;
  for (std::size_t o = 0; o < s.outputs; ++o) {
    double qLF = 0.0, qRF = 0.0;  // sums of squares at the first counts: exact below 2^53
    for (std::size_t j = s.offset[o]; j < s.offset[o + 1]; ++j) {
      const double c = static_cast<double>(s.first[j]), r = static_cast<double>(s.tot[j] - s.first[j]);
      qLF += c * c;
      qRF += r * r;
    }
    value += qLF * invNLo + qRF * invRHi;
    // Smallest sum of squared left shares and largest right one over the box.
    const double sumL2 = qLF * invNHi2, sumR2 = qRF * invRLo2;
    for (std::size_t j = s.offset[o]; j < s.offset[o + 1]; ++j) {
      const double up = static_cast<double>(s.last[j] - s.first[j]);
      if (up == 0.0) continue;
      const double pLmax = static_cast<double>(s.last[j]) * invNLo;
      const double pRmin = static_cast<double>(s.tot[j] - s.last[j]) * invRHi;
      const double slope = 2.0 * pLmax - sumL2 - 2.0 * pRmin + sumR2;
      if (slope > 0.0) growth += up * slope;
      magnitude += up * (2.0 * pLmax + sumL2 + 2.0 * pRmin + sumR2);
    }
  }
  const double slack = 1e-12 * (value + magnitude) + kReciprocalError * static_cast<double>(s.outputs) * W;
  return value + growth + slack;
}

// At least the fixed-point entropy score (sum of table entries of every side's class counts
// minus outputs * (those of the side weights)) of every position of the run, exactly: the
// table is nondecreasing, so the largest counts and the smallest side weights bound each term.
// Cost: O(kTotal).
inline std::int64_t entropySegmentBound(const SegmentCounts& s, const std::int64_t* xlogx,
                                        std::int64_t outputs) {
  std::int64_t t = 0;
  for (std::size_t j = 0; j < s.kTotal(); ++j) t += xlogx[s.last[j]] + xlogx[s.tot[j] - s.first[j]];
  return t - outputs * (xlogx[s.leftWeight(s.first)] + xlogx[s.W - s.leftWeight(s.last)]);
}

// At least the fixed-point entropy score of every position of the run, like
// entropySegmentBound, but from the slope, as giniSlopeBound: per output the real score
// h(c) = sum_k c_k log2 c_k - n log2 n + sum_k r_k log2 r_k - m log2 m (r_k = T_k - c_k, m = W - n)
// has the partial derivatives log2 pL_k - log2 pR_k, at most log2 of the largest left share
// over the smallest right one on the box of counts. A table entry is within one unit plus
// c (8u + 3u log2 c) of c log2 c in units of 2^-shift, and the entries of a score hold
// 2 kTotal + 2 outputs counts summing to 2 outputs W; the score at the run's start and the one at
// any position each differ from the real values by at most that, and 1e-12 of the terms covers
// the rounding of this bound itself. INT64_MAX where the slope is unbounded (a class the right
// side can run out of). Cost: O(kTotal) logarithms.
inline std::int64_t entropySlopeBound(const SegmentCounts& s, const std::int64_t* xlogx,
                                      int shift) {
  const std::int64_t nF = s.leftWeight(s.first), nE = s.leftWeight(s.last);
  if (nF < 1 || s.W - nE < 1) return INT64_MAX;
  const double W = static_cast<double>(s.W);
  const double invNLo = 1.0 / static_cast<double>(nF);
  const double invRHi = 1.0 / (W - static_cast<double>(nF));
  std::int64_t value = 0;  // the table's score at the run's start
  double growth = 0.0, magnitude = 0.0;
  for (std::size_t o = 0; o < s.outputs; ++o) {
    for (std::size_t j = s.offset[o]; j < s.offset[o + 1]; ++j) {
      value += xlogx[s.first[j]] + xlogx[s.tot[j] - s.first[j]];
      const double up = static_cast<double>(s.last[j] - s.first[j]);
      if (up == 0.0) continue;
      const std::int64_t rightLeft = s.tot[j] - s.last[j];
      if (rightLeft == 0) return INT64_MAX;
      const double slope = std::log2(static_cast<double>(s.last[j]) * invNLo) -
                           std::log2(static_cast<double>(rightLeft) * invRHi);
      if (slope > 0.0) growth += up * slope;
      magnitude += up * std::fabs(slope);
    }
    value -= xlogx[nF] + xlogx[s.W - nF];
  }
  const double nO = static_cast<double>(s.outputs);
  const double unit = std::ldexp(1.0, shift);
  const double tableError = 2.0 * (2.0 * static_cast<double>(s.kTotal()) + 2.0 * nO +
                                   unit * 2.0 * nO * W * (8.0 + 3.0 * std::log2(W + 1.0)) * kUnitRoundoff);
  const double bound = (growth + 1e-12 * magnitude) * unit * (1.0 + 1e-12) + tableError + 2.0;
  if (!(bound < 0x1p62)) return INT64_MAX;
  return value + static_cast<std::int64_t>(std::ceil(bound));
}

class ClassCountScan : public ScanBookkeeping {
 public:
  using NodeStats = std::vector<std::vector<double>>;

  // Builds the per-position data. `labels` is output-major (output o at labels[o * n]), every
  // label below its output's class count. Returns false (and the scan stays unused) when the
  // inputs are outside what the fast scan covers. The criterion's table comes separately.
  bool prepareCounts(const std::uint16_t* labels, const float* values, const float* weights,
                     std::size_t n, const std::vector<unsigned long>& nClasses) {
    countsReady = usable = false;
    if (n < 2 || nClasses.empty()) return false;
    // Non-finite values keep the plain scan's handling of them: the plain scan runs.
    if (!allWithin(values, n, std::numeric_limits<float>::max())) return false;
    const IntegerWeights iw = analyseWeights(weights, n);
    if (!iw.integral || !tableFits(iw.total, n)) return false;

    nOut = nClasses.size();
    N = n;
    unit = iw.unit;
    total = iw.total;
    classOffset.assign(nOut + 1, 0);
    for (std::size_t o = 0; o < nOut; ++o) {
      if (nClasses[o] == 0 || nClasses[o] > 65536) return false;
      classOffset[o + 1] = classOffset[o] + nClasses[o];
    }
    kTotal = classOffset[nOut];
    lab = labels;
    w = weights;
    vals = values;

    // Checkpoint spacing: a power of two large enough that the rows cost at most ~2 bytes per
    // position and class-prefix lookups stay cheap.
    logBlock = 6;
    while ((std::size_t{1} << logBlock) < 2 * kTotal) ++logBlock;
    const std::size_t rows = (n >> logBlock) + 1;
    checkpoints = rawArray<std::uint32_t>(rows * kTotal);
    occ = rawArray<std::uint32_t>(n * nOut);
    classTotals.assign(kTotal, 0);
    const std::size_t mask = (std::size_t{1} << logBlock) - 1;
    for (std::size_t o = 0; o < nOut; ++o) {
      const std::uint16_t* lo = lab + o * n;
      std::uint32_t* run = classTotals.data() + classOffset[o];
      std::uint32_t* oc = occ.get() + o * n;
      for (std::size_t i = 0; i < n; ++i) {
        if ((i & mask) == 0) {
          std::uint32_t* row = checkpoints.get() + (i >> logBlock) * kTotal + classOffset[o];
          std::copy(run, run + nClasses[o], row);
        }
        const std::uint32_t wi = unit ? 1u : static_cast<std::uint32_t>(weights[i]);
        oc[i] = run[lo[i]];
        run[lo[i]] += wi;
      }
      if ((n & mask) == 0) {
        std::uint32_t* row = checkpoints.get() + (n >> logBlock) * kTotal + classOffset[o];
        std::copy(run, run + nClasses[o], row);
      }
    }
    classesPerOutput.assign(nClasses.begin(), nClasses.end());
    double kSum = 0.0, lgSum = 0.0;
    for (unsigned long k : nClasses) {
      kSum += static_cast<double>(k);
      lgSum += std::log2(static_cast<double>(k));
    }
    classSum = kSum;
    log2ClassSum = lgSum;
    countsReady = true;
    return true;
  }

  // The criterion's lookup table; after it the scan is usable.
  bool prepareCriterion(CriterionKind crit) {
    usable = false;
    if (!countsReady) return false;
    criterion = crit;
    if (crit == Gini) {
      // The sums of squared counts over all outputs must fit in 62 bits.
      const double t = static_cast<double>(total);
      if (t * t * static_cast<double>(nOut) >= 0x1p62) return false;
      recip = reciprocalTable(total);
    } else {
      shift = xlog2xShift(total, nOut);
      if (shift < 0) return false;
      xlogx = xlog2xTable(total, shift);
    }
    usable = true;
    return true;
  }

  // After prepareCounts succeeded: the weight of each class over all positions, for output o.
  bool countsAvailable() const { return countsReady; }
  double classTotal(std::size_t o, std::size_t k) const {
    return static_cast<double>(classTotals[classOffset[o] + k]);
  }

  // Error bounds of the approximations, for a node of whole weight W whose outputs have
  // classSum classes in all (log2ClassSum: the sum of log2 of each output's class count).
  //
  // Gini: with counts c and side weights n, A = sum over sides and outputs of (sum_k c_k^2) / n
  // (each the product of an exactly converted integer and a table reciprocal) differs from
  // -(plain scan score) + outputs * W, the real-number value, by at most the returned margin.
  // The gini of one side and output is within (K + 3)u of the real value (K divisions
  // and squares, K additions, one subtraction); summing outputs, weighting by the side weight and
  // combining the sides adds (outputs + outputs^2 + 3)u in units of W; A itself is within
  // (kReciprocalError + 5u) * A, A <= outputs * W. The margin rounds these up.
  static double giniMargin(double W, double classSum, std::size_t outputs) {
    const double nO = static_cast<double>(outputs);
    return kUnitRoundoff * W * (classSum + 10.0 * nO + nO * nO + 8.0) +
           kReciprocalError * 1.01 * nO * W;
  }

  // Entropy, in units of 2^-shift: the fixed-point sum over sides and outputs of c*log2(c) minus
  // outputs * (nL log2 nL + nR log2 nR) differs from the plain scan's score by at most the returned
  // margin. The entropy of one side and output is within
  // (1.6 + 6 log2 K + 1.01 * classSum * log2 K)u of the real value (p = c/n rounded, the library
  // log2 within 2 ulp, products and the running sum over all classes); weighting and combining
  // sides adds (3 log2 K + 2)u in units of W. Each table entry is within one unit plus
  // c * (8u + 3u log2 c) of c*log2(c), and the entries' c sum to 2W per output.
  static std::int64_t entropyMargin(double W, double classSum, double log2ClassSum,
                                    std::size_t outputs, int shift) {
    const double nO = static_cast<double>(outputs);
    const double h = 1.6 * nO + 6.0 * log2ClassSum + 1.01 * classSum * log2ClassSum;
    const double e1 = kUnitRoundoff * W * (h + 3.0 * log2ClassSum + 2.0);
    const double e2 = std::ldexp(1.0, -shift) * 2.0 * (classSum + nO) * 1.01 +
                      kUnitRoundoff * nO * W * (40.0 + 10.0 * std::log2(W + 1.0));
    return static_cast<std::int64_t>(std::ceil((e1 + e2) * std::ldexp(1.0, shift))) + 4;
  }

  // Best split of c's range, with the plain scan's result. Returns -1 when the node is not
  // covered (the caller then runs the plain scan), else 0 (no split) or 1 (split found, c
  // and the children's statistics filled in). The caller has made the early checks
  // and looked up nodeStats; `score` is the splitter's own scoring of a side's statistics.
  template <typename ScoreFn>
  int find(UnivariateSplitCandidate& c, std::size_t minLeafSize, const NodeStats& nodeStats,
           const PrefixWeights& prefix, ScoreFn&& score, NodeStats& bestLeft, NodeStats& bestRight) {
    if (!usable || c.end >= N) return -1;
    const std::size_t b = c.begin, e = c.end;
    base.resize(kTotal);
    tot.resize(kTotal);
    classPrefix(b, base.data());
    classPrefix(e + 1, tot.data());
    for (std::size_t o = 0; o < nOut; ++o) {
      const std::size_t K = classesPerOutput[o];
      if (nodeStats.size() != nOut || nodeStats[o].size() != K) return -1;
      for (std::size_t k = 0; k < K; ++k) {
        const std::size_t j = classOffset[o] + k;
        tot[j] -= base[j];
        // The right side starts from the cached node statistics: they must be these counts.
        if (std::bit_cast<std::uint64_t>(nodeStats[o][k]) !=
            std::bit_cast<std::uint64_t>(static_cast<double>(tot[j])))
          return -1;
      }
    }
    std::int64_t Wn = 0;
    for (std::size_t k = 0; k < classesPerOutput[0]; ++k) Wn += tot[k];
    ++scanned;

    // Scored positions: leftCount >= minLeafSize and rightCount >= minLeafSize.
    std::size_t lo = 0, hi = 0;
    if (!scoredRange(b, e, minLeafSize, lo, hi)) return 0;

    candidates.clear();
    if (criterion == Gini)
      dispatch<true>(lo, hi, Wn, giniMargin(static_cast<double>(Wn), classSum, nOut), 0);
    else
      dispatch<false>(lo, hi, Wn, 0.0,
                      entropyMargin(static_cast<double>(Wn), classSum, log2ClassSum, nOut, shift));

    // Exact scoring of the survivors, in position order, with the plain scan's rule.
    SplitRecorder winner;
    left.resize(nOut);
    right.resize(nOut);
    for (std::size_t o = 0; o < nOut; ++o) {
      left[o].resize(classesPerOutput[o]);
      right[o].resize(classesPerOutput[o]);
    }
    for (std::size_t i : candidates) {
      sideCounts(i);
      const double wL = prefix[i + 1] - prefix[b];
      const double wR = prefix[e + 1] - prefix[i + 1];
      winner.offer(i, wL, wR, score(left, b, i), score(right, i + 1, e));
    }
    if (!winner.found()) return 0;

    winner.record(c, vals, prefix, N);
    sideCounts(winner.position());
    bestLeft = left;
    bestRight = right;
    return 1;
  }

 private:
  // Weight of every class strictly before position p, for all outputs (flat class index).
  void classPrefix(std::size_t p, std::int64_t* out) const {
    const std::size_t blockStart = (p >> logBlock) << logBlock;
    const std::uint32_t* row = checkpoints.get() + (p >> logBlock) * kTotal;
    for (std::size_t j = 0; j < kTotal; ++j) out[j] = row[j];
    for (std::size_t o = 0; o < nOut; ++o) {
      const std::uint16_t* lo = lab + o * N;
      std::int64_t* dst = out + classOffset[o];
      for (std::size_t q = blockStart; q < p; ++q)
        dst[lo[q]] += unit ? 1 : static_cast<std::int64_t>(w[q]);
    }
  }

  // Left and right statistics after position i joined the left side: the exact values of the
  // plain scan's running sums.
  void sideCounts(std::size_t i) {
    scratch.resize(kTotal);
    classPrefix(i + 1, scratch.data());
    for (std::size_t o = 0; o < nOut; ++o) {
      for (std::size_t k = 0; k < classesPerOutput[o]; ++k) {
        const std::size_t j = classOffset[o] + k;
        const std::int64_t l = scratch[j] - base[j];
        left[o][k] = static_cast<double>(l);
        right[o][k] = static_cast<double>(tot[j] - l);
      }
    }
  }

  template <bool Gini>
  void dispatch(std::size_t lo, std::size_t hi, std::int64_t Wn, double delta,
                std::int64_t deltaInt) {
    if (nOut == 1) {
      if (unit)
        sweep<Gini, true, true>(lo, hi, Wn, delta, deltaInt);
      else
        sweep<Gini, true, false>(lo, hi, Wn, delta, deltaInt);
    } else {
      if (unit)
        sweep<Gini, false, true>(lo, hi, Wn, delta, deltaInt);
      else
        sweep<Gini, false, false>(lo, hi, Wn, delta, deltaInt);
    }
  }

  // The approximate score's type: double for Gini, fixed-point int64 for entropy.
  template <bool Gini>
  using Score = std::conditional_t<Gini, double, std::int64_t>;

  // The score of a position where no split may be placed, below every other.
  template <bool Gini>
  static Score<Gini> noSplit() {
    if constexpr (Gini)
      return -INFINITY;
    else
      return INT64_MIN;
  }

  // Collects into `candidates`, in position order, every position of [lo, hi] whose approximate
  // score is within the margin (4 delta, or 4 deltaInt) of the best one.
  //
  // The range is cut into segments at multiples of a power of two no finer than the checkpoints,
  // so a segment's first counts are a checkpoint row. Within a segment every left count lies
  // between its values at the two ends and so does every right count, so the score computed
  // from the larger counts over the smaller side weights bounds every position's approximate
  // score from above, exactly: the score is assembled from the counts and table entries by
  // operations that are monotone in each, rounding included. The segment with the largest bound
  // is scanned first, then, in order, every segment whose bound can still reach the margin of
  // the best score so far. A skipped segment holds no candidate and not the best score, so the
  // candidates are those of scanning every position.
  template <bool Gini, bool One, bool Unit>
  void sweep(std::size_t lo, std::size_t hi, std::int64_t Wn, double delta,
             std::int64_t deltaInt) {
    using S = Score<Gini>;
    const std::int64_t nO = static_cast<std::int64_t>(nOut);
    const int logSeg = std::max(logBlock, Gini ? kLogSegment : kLogSegmentEntropy);
    segStart.clear();
    segStart.push_back(lo);
    for (std::size_t p = ((lo >> logSeg) + 1) << logSeg; p <= hi; p += std::size_t{1} << logSeg)
      segStart.push_back(p);
    segStart.push_back(hi + 1);
    const std::size_t nSeg = segStart.size() - 1;

    auto& [bound, best] = segmentScores<Gini>();
    bound.resize(nSeg);
    best.assign(nSeg, noSplit<Gini>());
    swept.assign(nSeg, 0);
    scratch.resize(kTotal);
    ends.resize(kTotal);
    leftCounts(segStart[0], scratch.data());
    std::size_t top = 0;
    for (std::size_t t = 0; t < nSeg; ++t) {
      leftCounts(segStart[t + 1], ends.data());
      bound[t] = segmentBound<Gini>(scratch.data(), ends.data(), Wn, nO);
      if (bound[t] > bound[top]) top = t;
      scratch.swap(ends);
    }

    // Past the margin of the best score so far: no candidate, nor the best, can lie there.
    S bestScore = noSplit<Gini>();
    auto beyondReach = [&](S b) {
      if (bestScore == noSplit<Gini>()) return false;
      if constexpr (Gini)
        return b < bestScore - 4.0 * delta;
      else
        return b < bestScore - 4 * deltaInt;
    };
    auto scan = [&](std::size_t t) {
      swept[t] = 1;
      best[t] = segmentMax<Gini, One, Unit>(segStart[t], segStart[t + 1], Wn, nO);
      bestScore = std::max(bestScore, best[t]);
    };
    scan(top);
    for (std::size_t t = 0; t < nSeg; ++t)
      if (!swept[t] && !beyondReach(bound[t])) scan(t);
    if (bestScore == noSplit<Gini>()) return;  // no admissible position

    for (std::size_t t = 0; t < nSeg; ++t) {
      if (!swept[t] || beyondReach(best[t])) continue;
      std::int64_t aL, aR, n;
      segmentState<Gini>(segStart[t], aL, aR, n);
      for (std::size_t i = segStart[t]; i < segStart[t + 1]; ++i) {
        const S a = approximate<Gini, One, Unit>(i, aL, aR, n, Wn, nO);
        if (a != noSplit<Gini>() && !beyondReach(a)) candidates.push_back(i);
      }
    }
  }

  // Left counts of every flat class once the positions before p joined the left side.
  void leftCounts(std::size_t p, std::int64_t* out) const {
    classPrefix(p, out);
    for (std::size_t j = 0; j < kTotal; ++j) out[j] -= base[j];
  }

  // The bound of a segment whose left counts are `first` before its first position joins and
  // `last` after its last one does (see sweep).
  template <bool Gini>
  Score<Gini> segmentBound(const std::int64_t* first, const std::int64_t* last, std::int64_t Wn,
                           std::int64_t nO) const {
    const SegmentCounts s{first, last, tot.data(), classOffset.data(), nOut, Wn};
    if constexpr (Gini)
      return std::min(giniSegmentBound(s, recip.get()), giniSlopeBound(s));
    else
      return std::min(entropySegmentBound(s, xlogx.get(), nO), entropySlopeBound(s, xlogx.get(), shift));
  }

  // The running sums before position p joins the left side.
  template <bool Gini>
  void segmentState(std::size_t p, std::int64_t& accL, std::int64_t& accR,
                    std::int64_t& nL) {
    state.resize(kTotal);
    leftCounts(p, state.data());
    accL = accR = nL = 0;
    for (std::size_t j = 0; j < kTotal; ++j) {
      const std::int64_t l = state[j], r = tot[j] - l;
      if (Gini) {
        accL += l * l;
        accR += r * r;
      } else {
        accL += xlogx[l];
        accR += xlogx[r];
      }
      if (j < classesPerOutput[0]) nL += l;
    }
  }

  // The best approximate score of the positions [from, to) as each joins the left side.
  template <bool Gini, bool One, bool Unit>
  Score<Gini> segmentMax(std::size_t from, std::size_t to, std::int64_t Wn, std::int64_t nO) {
    using S = Score<Gini>;
    std::int64_t aL, aR, n;
    segmentState<Gini>(from, aL, aR, n);
    auto at = [&](std::size_t i) { return approximate<Gini, One, Unit>(i, aL, aR, n, Wn, nO); };
    // Four running maxima, so that the comparisons do not wait on one another.
    S m[4] = {noSplit<Gini>(), noSplit<Gini>(), noSplit<Gini>(), noSplit<Gini>()};
    std::size_t i = from;
    for (; i + 4 <= to; i += 4) {
      for (int u = 0; u < 4; ++u) {
        const S a = at(i + u);
        m[u] = m[u] > a ? m[u] : a;
      }
    }
    for (; i < to; ++i) {
      const S a = at(i);
      m[0] = m[0] > a ? m[0] : a;
    }
    return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
  }

  // Per segment of a sweep: its bound and the best score scanned in it.
  template <typename S>
  struct SegmentScores {
    std::vector<S> bound, best;
  };
  template <bool Gini>
  SegmentScores<Score<Gini>>& segmentScores() {
    if constexpr (Gini)
      return giniSegments;
    else
      return entropySegments;
  }

  // Position i joins the left side; returns its approximate score under the scan's criterion.
  template <bool Gini, bool One, bool Unit>
  Score<Gini> approximate(std::size_t i, std::int64_t& accL, std::int64_t& accR,
                          std::int64_t& nL, std::int64_t Wn, std::int64_t nO) const {
    if constexpr (Gini)
      return step<One, Unit>(i, accL, accR, nL, Wn, nO);
    else
      return stepE<One, Unit>(i, accL, accR, nL, Wn, nO);
  }

  // Position i joins the left side; returns the approximate Gini score
  // (sum of squares over n, both sides; -inf where no split may be placed).
  template <bool One, bool Unit>
  inline double step(std::size_t i, std::int64_t& qL, std::int64_t& qR, std::int64_t& nL,
                     std::int64_t Wn, std::int64_t) const {
    const std::int64_t wi = Unit ? 1 : static_cast<std::int64_t>(w[i]);
    if (One) {
      const std::size_t k = lab[i];
      const std::int64_t l = static_cast<std::int64_t>(occ[i]) - base[k];
      const std::int64_t r = tot[k] - l;
      qL += wi * (2 * l + wi);
      qR -= wi * (2 * r - wi);
    } else {
      for (std::size_t o = 0; o < nOut; ++o) {
        const std::size_t k = classOffset[o] + lab[o * N + i];
        const std::int64_t l = static_cast<std::int64_t>(occ[o * N + i]) - base[k];
        const std::int64_t r = tot[k] - l;
        qL += wi * (2 * l + wi);
        qR -= wi * (2 * r - wi);
      }
    }
    nL += wi;
    const double a = Criterion::giniSquareShare(qL, recip[nL], qR, recip[Wn - nL]);
    // A select by mask, not a branch: neighbours closer than the gap come at random (30% of
    // them in 10^7 float32 normal draws), and a branch on them is mispredicted as often.
    constexpr std::uint64_t kNoSplit = 0xfff0000000000000;  // the bits of -inf
    const std::uint64_t keep =
        std::uint64_t{0} - static_cast<std::uint64_t>(separated(vals[i], vals[i + 1]));
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & keep) | (kNoSplit & ~keep));
  }

  // Entropy counterpart: the fixed-point sum of c*log2(c) over both sides' classes minus the
  // sides' n*log2(n) (per output), i.e. minus the weighted entropies; INT64_MIN where no split
  // may be placed.
  template <bool One, bool Unit>
  inline std::int64_t stepE(std::size_t i, std::int64_t& tL, std::int64_t& tR, std::int64_t& nL,
                            std::int64_t Wn, std::int64_t nO) const {
    const std::int64_t wi = Unit ? 1 : static_cast<std::int64_t>(w[i]);
    const std::int64_t* X = xlogx.get();
    if (One) {
      const std::size_t k = lab[i];
      const std::int64_t l = static_cast<std::int64_t>(occ[i]) - base[k];
      const std::int64_t r = tot[k] - l;
      tL += X[l + wi] - X[l];
      tR += X[r - wi] - X[r];
    } else {
      for (std::size_t o = 0; o < nOut; ++o) {
        const std::size_t k = classOffset[o] + lab[o * N + i];
        const std::int64_t l = static_cast<std::int64_t>(occ[o * N + i]) - base[k];
        const std::int64_t r = tot[k] - l;
        tL += X[l + wi] - X[l];
        tR += X[r - wi] - X[r];
      }
    }
    nL += wi;
    const std::int64_t a = tL + tR - nO * (X[nL] + X[Wn - nL]);
    const std::int64_t keep = -static_cast<std::int64_t>(separated(vals[i], vals[i + 1]));
    return (a & keep) | (INT64_MIN & ~keep);  // by mask, as in step
  }

  bool countsReady = false;
  CriterionKind criterion = Gini;  // Gini or Entropy
  std::size_t nOut = 0, N = 0, kTotal = 0;
  bool unit = false;
  std::uint64_t total = 0;
  std::vector<std::size_t> classOffset;       // flat class index of output o's class 0
  std::vector<std::size_t> classesPerOutput;
  std::vector<std::uint32_t> classTotals;    // per flat class: weight over all positions
  double classSum = 0.0, log2ClassSum = 0.0;  // sum of class counts, sum of their log2
  const std::uint16_t* lab = nullptr;         // output-major labels; not owned
  const float* w = nullptr;                   // weights by position; not owned
  const float* vals = nullptr;                // feature values by position; not owned
  int logBlock = 6;
  Scratch<std::uint32_t> checkpoints;  // per block row, per flat class: weight before
  Scratch<std::uint32_t> occ;          // per output and position: same-class weight before
  Scratch<float> recip;                // Gini: 1/k
  Scratch<std::int64_t> xlogx;         // entropy: fixed-point k*log2(k)
  int shift = 0;

  // Segments of the sweep: 2^kLogSegment positions at least, so that a segment's bound costs
  // little beside scanning it. Entropy's bounds read its table of 8-byte entries (up to 80 MB
  // at 10^7 rows) at counts a segment apart, one cache line each, which comes from memory:
  // longer segments read fewer lines (at 10^7 rows about 4% faster with 512 than with 128).
  static constexpr int kLogSegment = 7;
  static constexpr int kLogSegmentEntropy = 9;

  // Per-node scratch, kept to avoid reallocation.
  std::vector<std::int64_t> base, tot, scratch, ends, state;
  std::vector<std::size_t> segStart;       // the segments' first positions, then hi + 1
  SegmentScores<double> giniSegments;
  SegmentScores<std::int64_t> entropySegments;
  std::vector<char> swept;                 // per segment: scanned
  std::vector<std::size_t> candidates;
  NodeStats left, right;
};

}  // namespace scan
}  // namespace binforge
