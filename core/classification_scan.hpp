// Fast best-split scan for class counts scored by Gini impurity or entropy (whole weights).
//
// With whole-number weights every running class count of the plain scan is an exact integer,
// so the counts at any position follow from per-class prefix sums, and the sums of squares
// (Gini) or of fixed-point x*log2(x) terms (entropy) can be updated exactly in integers. From
// them an approximate score is formed per position; see scan_support.hpp for how the exact
// winner is then recovered.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "../criteria/criterion.hpp"
#include "../criteria/criterion_kind.hpp"
#include "scan_support.hpp"
#include "split_candidate.hpp"
#include "split_rule.hpp"

namespace binforge {
namespace scan {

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

  struct ChunkState {
    std::int64_t accL, accR, nL;
  };

  // Scores every position of [lo, hi] approximately, keeps per chunk the best approximation and
  // the state at the chunk's start, then revisits the chunks that may hold the maximum and
  // collects their surviving positions into `candidates`.
  template <bool Gini, bool One, bool Unit>
  void sweep(std::size_t lo, std::size_t hi, std::int64_t Wn, double delta,
             std::int64_t deltaInt) {
    // State before position lo joins the left side.
    scratch.resize(kTotal);
    classPrefix(lo, scratch.data());
    std::int64_t accL = 0, accR = 0, nL = 0;
    for (std::size_t o = 0; o < nOut; ++o) {
      for (std::size_t k = 0; k < classesPerOutput[o]; ++k) {
        const std::size_t j = classOffset[o] + k;
        const std::int64_t l = scratch[j] - base[j];
        const std::int64_t r = tot[j] - l;
        if (Gini) {
          accL += l * l;
          accR += r * r;
        } else {
          accL += xlogx[l];
          accR += xlogx[r];
        }
        if (o == 0) nL += l;
      }
    }

    const std::size_t count = hi - lo + 1;
    const std::size_t nChunks = (count + kChunk - 1) / kChunk;
    states.resize(nChunks);
    maxGini.resize(Gini ? nChunks : 0);
    maxEntropy.resize(Gini ? 0 : nChunks);
    const std::int64_t nO = static_cast<std::int64_t>(nOut);
    double bestG = -std::numeric_limits<double>::infinity();
    std::int64_t bestE = std::numeric_limits<std::int64_t>::min();

    for (std::size_t ch = 0; ch < nChunks; ++ch) {
      const std::size_t from = lo + ch * kChunk;
      const std::size_t to = std::min(from + kChunk, hi + 1);
      states[ch] = {accL, accR, nL};
      if (Gini) {
        double m[4] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};
        std::size_t i = from;
        for (; i + 4 <= to; i += 4) {
          for (int u = 0; u < 4; ++u) {
            const double a = step<One, Unit>(i + u, accL, accR, nL, Wn, nO);
            m[u] = m[u] > a ? m[u] : a;
          }
        }
        for (; i < to; ++i) {
          const double a = step<One, Unit>(i, accL, accR, nL, Wn, nO);
          m[0] = m[0] > a ? m[0] : a;
        }
        const double cm = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
        maxGini[ch] = cm;
        bestG = std::max(bestG, cm);
      } else {
        std::int64_t m[4] = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
        std::size_t i = from;
        for (; i + 4 <= to; i += 4) {
          for (int u = 0; u < 4; ++u) {
            const std::int64_t a = stepE<One, Unit>(i + u, accL, accR, nL, Wn, nO);
            m[u] = m[u] > a ? m[u] : a;
          }
        }
        for (; i < to; ++i) {
          const std::int64_t a = stepE<One, Unit>(i, accL, accR, nL, Wn, nO);
          m[0] = m[0] > a ? m[0] : a;
        }
        const std::int64_t cm = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
        maxEntropy[ch] = cm;
        bestE = std::max(bestE, cm);
      }
    }

    if (Gini) {
      if (!(bestG > -INFINITY)) return;  // no admissible position
      const double threshold = bestG - 4.0 * delta;
      for (std::size_t ch = 0; ch < nChunks; ++ch) {
        if (!(maxGini[ch] >= threshold)) continue;
        std::int64_t aL = states[ch].accL, aR = states[ch].accR, n = states[ch].nL;
        const std::size_t from = lo + ch * kChunk;
        const std::size_t to = std::min(from + kChunk, hi + 1);
        for (std::size_t i = from; i < to; ++i)
          if (step<One, Unit>(i, aL, aR, n, Wn, nO) >= threshold) candidates.push_back(i);
      }
    } else {
      if (bestE == INT64_MIN) return;
      const std::int64_t threshold = bestE - 4 * deltaInt;
      for (std::size_t ch = 0; ch < nChunks; ++ch) {
        if (maxEntropy[ch] < threshold) continue;
        std::int64_t aL = states[ch].accL, aR = states[ch].accR, n = states[ch].nL;
        const std::size_t from = lo + ch * kChunk;
        const std::size_t to = std::min(from + kChunk, hi + 1);
        for (std::size_t i = from; i < to; ++i) {
          const std::int64_t a = stepE<One, Unit>(i, aL, aR, n, Wn, nO);
          if (a != INT64_MIN && a >= threshold) candidates.push_back(i);
        }
      }
    }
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
    return separated(vals[i], vals[i + 1]) ? a : -INFINITY;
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
    return separated(vals[i], vals[i + 1]) ? a : INT64_MIN;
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

  // Per-node scratch, kept to avoid reallocation.
  std::vector<std::int64_t> base, tot, scratch;
  std::vector<ChunkState> states;
  std::vector<double> maxGini;
  std::vector<std::int64_t> maxEntropy;
  std::vector<std::size_t> candidates;
  NodeStats left, right;
};

}  // namespace scan
}  // namespace binforge
