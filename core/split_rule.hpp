// The univariate split rule, written once for the plain scan and the fast scans: which nodes may
// be searched, where a split may be placed, which candidate wins, and what the winner records.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include "prefix_weights.hpp"
#include "split_candidate.hpp"

namespace binforge {

// Neighbouring values closer than this in float32 are treated as equal and never split apart.
inline constexpr float kMinValueGap = 1e-7f;

// True when a split may be placed between the sorted finite neighbours cur and next.
inline bool separated(float cur, float next) { return cur + kMinValueGap < next; }

// Whether node c can hold a split at all with sides of at least minLeafSize samples; a NaN
// weight sum passes, so the scan still sees such a node.
inline bool searchable(const UnivariateSplitCandidate& c, std::size_t minLeafSize) {
  // sampleCount < 2 * minLeafSize, without overflow for huge limits
  if (static_cast<unsigned __int128>(c.sampleCount) < 2 * static_cast<unsigned __int128>(minLeafSize))
    return false;
  if (c.weightSum <= 0.0) return false;
  return c.begin + 1 <= c.end;
}

// Keeps the best of the candidates offered in position order; the first position of a tie wins.
class SplitRecorder {
 public:
  // Position i splits the node into [begin, i] and [i + 1, end], of weights wL, wR and impurities
  // impL, impR. Returns true when it becomes the best so far.
  bool offer(std::size_t i, double wL, double wR, double impL, double impR) {
    const double s = -(wR * impR) - impL * wL;
    if (bestScore >= s) return false;
    bestScore = s;
    found_ = true;
    best = i;
    bestWL = wL;
    bestWR = wR;
    bestImpL = impL;
    bestImpR = impR;
    return true;
  }

  bool found() const { return found_; }
  std::size_t position() const { return best; }

  // Samples of the whole feature and of each side of the winner.
  struct SampleCounts {
    std::size_t total, left, right;
  };

  // Writes the winner into c, where every position is one sample: see the overload below.
  void record(UnivariateSplitCandidate& c, const float* values, const PrefixWeights& prefix,
              std::size_t nPositions) const {
    record(c, values, prefix, nPositions, {nPositions, best - c.begin + 1, c.end - best});
  }

  // Writes the winner into c: both sides, the midpoint threshold (the lower value where the
  // midpoint is not finite or rounds up to the upper one) and the gain, scaled by the node's share
  // of the total weight (of the samples when the total weight is not positive). The prefix
  // weights have nPositions + 1 entries.
  void record(UnivariateSplitCandidate& c, const float* values, const PrefixWeights& prefix,
              std::size_t nPositions, SampleCounts counts) const {
    const std::size_t i = best;
    const float cur = values[i], next = values[i + 1];
    double m = 0.5 * static_cast<double>(next) + 0.5 * static_cast<double>(cur);
    if (!std::isfinite(m)) m = static_cast<double>(cur);
    if (m == static_cast<double>(next)) m = static_cast<double>(cur);
    const double W = c.weightSum;
    const double T = prefix[nPositions];
    const double F = T > 0.0 ? W / T
                             : static_cast<double>(c.sampleCount) / static_cast<double>(counts.total);
    c.threshold = m;
    c.leftBegin = c.begin;
    c.leftEnd = i;
    c.leftSampleCount = counts.left;
    c.leftWeightSum = bestWL;
    c.leftImpurity = bestImpL;
    c.rightBegin = i + 1;
    c.rightEnd = c.end;
    c.rightSampleCount = counts.right;
    c.rightWeightSum = bestWR;
    c.rightImpurity = bestImpR;
    c.gain = (c.impurity - (bestWL / W * bestImpL + bestWR / W * bestImpR)) * F;
  }

 private:
  double bestScore = -std::numeric_limits<double>::infinity();
  bool found_ = false;
  std::size_t best = 0;
  double bestWL = 0.0, bestWR = 0.0, bestImpL = 0.0, bestImpR = 0.0;
};

}  // namespace binforge
