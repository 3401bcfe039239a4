// Univariate splitter for real targets scored by absolute error, answered by wavelet trees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "absolute_error_scan.hpp"
#include "regression_splitter.hpp"
#include "wavelet_tree.hpp"

namespace binforge {

// Keeps no running statistics: every score and prediction of a position range is one weighted
// median query per output on a wavelet tree built over the targets in position order.
// Over rows a position is one row. Over aggregated positions it is one distinct (value, target)
// pair standing for its rows: the same value may fill several adjacent positions (split only
// between distinct values), and a pair's summed weight enters the median index as the weight of
// one element, so medians and deviations are those of the rows whenever the sums are exact.
template <typename Positions = RowPositions>
class BasicAbsoluteErrorSplitter final
    : public RegressionSplitter<BasicAbsoluteErrorSplitter, scan::AbsoluteErrorScan, Positions> {
  using Frame = RegressionSplitter<BasicAbsoluteErrorSplitter, scan::AbsoluteErrorScan, Positions>;
  friend Frame;
  using Frame::sortedTargets;  // over aggregated positions too: the pairs' targets

 public:
  using typename Frame::NodeStats;

  BasicAbsoluteErrorSplitter(const arma::Row<float>& sortedValues,
                             const arma::Row<float>& sortedWeights,
                             const arma::Mat<float>& sortedTargets)
      : Frame(sortedValues, sortedWeights, sortedTargets),
        nOutputs(sortedTargets.n_rows),
        placeholderStats(sortedTargets.n_rows),
        cursors(2 * sortedTargets.n_rows) {
    // The median index and the fast scan read a weight per element: unit weights get a row of
    // ones here.
    if (this->unitWeights()) unitRow.ones(this->numPositions());
    buildTrees(this->unitWeights() ? unitRow : sortedWeights);
    rowWeights = this->unitWeights() ? unitRow.memptr() : sortedWeights.memptr();
  }

  // Aggregated positions: `sortedWeights` the pairs' summed weights (range weights), and
  // `indexWeights` the same weights as the median index reads them, in float32 as a row's.
  BasicAbsoluteErrorSplitter(const arma::Row<float>& sortedValues,
                             const arma::Row<double>& sortedWeights,
                             const arma::Mat<float>& sortedTargets,
                             const arma::Row<float>& indexWeights, Positions&& positions)
    requires Positions::aggregated
      : Frame(sortedValues, sortedWeights, sortedTargets.n_rows, std::move(positions),
              &sortedTargets),
        nOutputs(sortedTargets.n_rows),
        placeholderStats(sortedTargets.n_rows),
        cursors(2 * sortedTargets.n_rows) {
    buildTrees(indexWeights);
  }

  NodeStats makeEmptyStats() override { return NodeStats(nOutputs); }
  const NodeStats& getStats(const UnivariateSplitCandidate&) override {
    return placeholderStats;
  }
  void moveSample(NodeStats&, NodeStats&, std::size_t) override {}

  // Sum over outputs of the weighted mean absolute deviation from the weighted median of
  // positions [begin, end]; an empty or weightless range scores 0.
  double score(const NodeStats&, std::size_t begin, std::size_t end) override {
    const std::size_t side = sweepSide(begin, end);
    double sum = 0.0;
    for (std::size_t k = 0; k < nOutputs; ++k)
      sum += trees[k]
                 ->quantileStatsForMedian(static_cast<int>(begin), static_cast<int>(end),
                                          cursors[2 * k + side])
                 .mae;
    return sum;
  }
  double score(const UnivariateSplitCandidate& c) override {
    return score(placeholderStats, c.begin, c.end);
  }

  // Weighted median per output; a weightless range predicts 0.
  std::vector<float> predict(const UnivariateSplitCandidate& c) override {
    std::vector<float> medians(nOutputs);
    for (std::size_t k = 0; k < nOutputs; ++k)
      medians[k] = static_cast<float>(
          trees[k]->quantileStatsForMedian(static_cast<int>(c.begin), static_cast<int>(c.end)).median);
    return medians;
  }

  UnivariateSplitCandidate makeRoot() override {
    const std::size_t N = sortedTargets->n_cols;
    return this->rootNode(placeholderStats, N);
  }

 protected:
  // The fast scan's answer over rows (see Splitter::fastSplit).
  int rowSplit(UnivariateSplitCandidate& c, std::size_t minLeafSize, const NodeStats& nodeStats,
               std::vector<NodeStats>& children) {
    this->prepareFastScan([this](scan::AbsoluteErrorScan& scan) {
      const std::size_t N = this->sortedValues.n_elem;
      int levels = 0;
      for (const auto& tree : trees)
        while ((std::int64_t{1} << levels) < tree->numDistinct()) ++levels;
      if (N == this->numPositions() && N == sortedTargets->n_cols)
        scan.prepare(this->sortedValues.memptr(), rowWeights, sortedTargets->memptr(), N, nOutputs,
                     levels);
    });
    const int r = this->fast.find(c, minLeafSize, this->prefixWeights, this->numPositions(),
                                  [this](std::size_t b, std::size_t e) {
                                    return score(placeholderStats, b, e);
                                  },
                                  [this](std::size_t o, std::size_t l, std::size_t r,
                                         std::size_t k) {
                                    return trees[o]->valueByCount(static_cast<int>(l),
                                                                  static_cast<int>(r),
                                                                  static_cast<int>(k));
                                  });
    if (r > 0) {
      // What the plain scan leaves there: no running statistics on either side.
      children[0] = makeEmptyStats();
      children[1] = nodeStats;
    }
    return r;
  }

 private:
  void buildTrees(const arma::Row<float>& weights) {
    trees.reserve(nOutputs);
    for (std::size_t k = 0; k < nOutputs; ++k) {
      if (nOutputs == 1) {
        // The one row is contiguous: read it in place (the index only reads it) rather than
        // copy it while the index is built, the step with the highest memory use.
        const arma::Row<float> targets(const_cast<float*>(sortedTargets->memptr()),
                                       sortedTargets->n_cols, false, true);
        trees.push_back(std::make_unique<WaveletTreeMAE>(targets, weights));
      } else {
        const arma::Row<float> targets = sortedTargets->row(k);
        trees.push_back(std::make_unique<WaveletTreeMAE>(targets, weights));
      }
    }
  }

  // A split scan alternates a left range [b, i] and a right range [i + 1, e]; each side keeps
  // its own cursors, found again by the end it keeps fixed (otherwise the side used least
  // recently). Only speed depends on this choice.
  std::size_t sweepSide(std::size_t begin, std::size_t end) {
    std::size_t side;
    if (begin == lastRange[0].first)
      side = 0;
    else if (end == lastRange[1].second)
      side = 1;
    else
      side = 1 - lastSide;
    lastRange[side] = {begin, end};
    lastSide = side;
    return side;
  }

  arma::Row<float> unitRow;           // ones, for unit weights over rows only
  const float* rowWeights = nullptr;  // weight by position over rows (the fast scan's)
  std::size_t nOutputs;
  std::vector<std::unique_ptr<WaveletTreeMAE>> trees;  // one per output
  NodeStats placeholderStats;                          // nOutputs empty lists
  std::vector<WaveletTreeMAE::Cursor> cursors;         // two per output: left and right side
  std::pair<std::size_t, std::size_t> lastRange[2] = {{SIZE_MAX, SIZE_MAX}, {SIZE_MAX, SIZE_MAX}};
  std::size_t lastSide = 1;
};

using AbsoluteErrorSplitter = BasicAbsoluteErrorSplitter<>;

}  // namespace binforge
