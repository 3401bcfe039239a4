// Univariate splitter for real targets scored by squared error (weighted variance per output).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "criterion.hpp"
#include "regression_splitter.hpp"
#include "squared_error_scan.hpp"

namespace binforge {

// The root's statistics of one output over rows, summed in position order, with the targets'
// largest magnitude for the fast scan's check (as bits: non-negative floats order as their bits
// do, and a NaN's exceed every number's). One copy of those sums, wherever they are taken.
struct SquaredErrorRootSums {
  double s = 0.0, q = 0.0;
  std::uint32_t largest = 0;
  void add(double w, float y) {
    const SquaredErrorTerms d(w, static_cast<double>(y));
    s += d.wy;
    q += d.wyy;
    largest = std::max(largest, std::bit_cast<std::uint32_t>(y) & 0x7FFFFFFFu);
  }
};

// Statistics per output: (S = sum w*y, Q = sum w*y^2). Range weights come from the prefix sums.
// Over rows, a position's terms are formed from its weight and target; over aggregated positions,
// the positions hold (S, Q) of their rows and there are no targets.
template <typename Positions = RowPositions>
class BasicSquaredErrorSplitter final
    : public RegressionSplitter<BasicSquaredErrorSplitter, scan::SquaredErrorScan, Positions> {
  using Frame = RegressionSplitter<BasicSquaredErrorSplitter, scan::SquaredErrorScan, Positions>;
  friend Frame;
  using Frame::sortedTargets;

 public:
  using typename Frame::NodeStats;

  BasicSquaredErrorSplitter(const arma::Row<float>& sortedValues,
                            const arma::Row<float>& sortedWeights,
                            const arma::Mat<float>& sortedTargets)
      : Frame(sortedValues, sortedWeights, sortedTargets), nOutputs(sortedTargets.n_rows) {}

  // One output, with the root's sums already taken over the sorted targets (and weights) in
  // position order.
  BasicSquaredErrorSplitter(const arma::Row<float>& sortedValues,
                            const arma::Row<float>& sortedWeights,
                            const arma::Mat<float>& sortedTargets, const SquaredErrorRootSums& root)
      : BasicSquaredErrorSplitter(sortedValues, sortedWeights, sortedTargets) {
    if (nOutputs == 1) rootSums = root;
  }

  // Aggregated positions holding (S, Q) in their first two slots per output; the weights are the
  // positions' summed weights.
  BasicSquaredErrorSplitter(const arma::Row<float>& sortedValues,
                            const arma::Row<double>& sortedWeights, Positions&& positions)
    requires Positions::aggregated
      : Frame(sortedValues, sortedWeights, positions.outputs(), std::move(positions), nullptr),
        nOutputs(this->positions.outputs()) {}

  NodeStats makeEmptyStats() override { return NodeStats(nOutputs, std::vector<double>(2, 0.0)); }

  void moveSample(NodeStats& from, NodeStats& to, std::size_t p) override {
    if constexpr (Positions::aggregated) {
      this->positions.move(from, to, p);
    } else {
      if (nOutputs == 0) return;  // no outputs: no statistics, and no target column to read
      const double w = this->weightAt(p);
      const float* ys = sortedTargets->colptr(p);
      for (std::size_t k = 0; k < nOutputs; ++k) {
        const SquaredErrorTerms d(w, static_cast<double>(ys[k]));
        from[k][0] += -d.wy;
        to[k][0] += d.wy;
        from[k][1] -= d.wyy;
        to[k][1] += d.wyy;
      }
    }
  }

  // Weighted variance of the range, summed over outputs; an empty range scores 0.
  double score(const NodeStats& stats, std::size_t begin, std::size_t end) override {
    if (end < begin) return 0.0;
    return Criterion::squaredError(stats, this->prefixWeights[end + 1] - this->prefixWeights[begin]);
  }
  double score(const UnivariateSplitCandidate& c) override {
    return score(this->getStats(c), c.begin, c.end);
  }

  // Weighted mean per output; a weightless leaf has no mean.
  std::vector<float> predict(const UnivariateSplitCandidate& c) override {
    const double W = c.weightSum;
    if (W <= 0.0)
      throw std::runtime_error("Not possible to have a partition of weight 0 for a decision tree");
    const NodeStats& stats = this->getStats(c);
    std::vector<float> means(nOutputs);
    for (std::size_t k = 0; k < nOutputs; ++k) means[k] = static_cast<float>(stats[k][0] / W);
    return means;
  }

  UnivariateSplitCandidate makeRoot() override {
    if constexpr (Positions::aggregated) {
      return this->aggregatedRoot();
    } else {
      NodeStats stats = makeEmptyStats();
      const std::size_t N = sortedTargets->n_cols;
      if (nOutputs == 1) {
        // The same additions in the same order, in registers: the sums in `stats` would make
        // every addition wait on a store and a load of the one before.
        if (!rootSums) {
          SquaredErrorRootSums sums;
          const float* ys = sortedTargets->memptr();
          if (const auto* ws = this->weightData())
            for (std::size_t p = 0; p < N; ++p) sums.add(static_cast<double>(ws[p]), ys[p]);
          else
            for (std::size_t p = 0; p < N; ++p) sums.add(1.0, ys[p]);
          rootSums = sums;
        }
        stats[0][0] = rootSums->s;
        stats[0][1] = rootSums->q;
        return this->cachedRoot(std::move(stats), N);
      }
      for (std::size_t p = 0; nOutputs > 0 && p < N; ++p) {
        const double w = this->weightAt(p);
        const float* ys = sortedTargets->colptr(p);
        for (std::size_t k = 0; k < nOutputs; ++k) {
          const SquaredErrorTerms d(w, static_cast<double>(ys[k]));
          stats[k][0] += d.wy;
          stats[k][1] += d.wyy;
        }
      }
      return this->cachedRoot(std::move(stats), N);
    }
  }

  // Frees the fast scan's tables; a later search builds them again.
  void releaseScanMemory() { this->resetFastScan(); }

 protected:
  void childrenMade(const UnivariateSplitCandidate& left,
                    const UnivariateSplitCandidate& right) override {
    if constexpr (!Positions::aggregated)
      this->fast.expectSiblings(left.begin, left.end, this->getStats(left), right.begin,
                                right.end, this->getStats(right));
  }

  // The fast scan's answer over rows (see Splitter::fastSplit).
  int rowSplit(UnivariateSplitCandidate& c, std::size_t minLeafSize, const NodeStats& nodeStats,
               std::vector<NodeStats>& children) {
    this->prepareFastScan([this](scan::SquaredErrorScan& scan) {
      const std::size_t N = this->sortedValues.n_elem;
      // The root's sums read every target once already: their largest magnitude spares the
      // scan's check a pass.
      std::optional<float> largest;
      if (rootSums) largest = std::bit_cast<float>(rootSums->largest);
      if (N == this->numPositions() && N == sortedTargets->n_cols)
        scan.prepare(this->sortedValues.memptr(), this->weightData(), sortedTargets->memptr(), N,
                     nOutputs, largest);
    });
    return this->fast.find(
        c, minLeafSize, nodeStats, this->prefixWeights,
        [this](const NodeStats& s, std::size_t b, std::size_t e) { return score(s, b, e); },
        children[0], children[1]);
  }

 private:
  std::size_t nOutputs;
  std::optional<SquaredErrorRootSums> rootSums;  // one output over rows: given, or makeRoot's
};

using SquaredErrorSplitter = BasicSquaredErrorSplitter<>;

}  // namespace binforge
