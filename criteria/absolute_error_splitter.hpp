// Univariate splitter for real targets scored by absolute error, answered by wavelet trees.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "../core/splitter.hpp"
#include "wavelet_tree.hpp"

namespace binforge {

// Keeps no running statistics: every score and prediction of a position range is one weighted
// median query per output on a wavelet tree built over the sorted targets.
class AbsoluteErrorSplitter final : public Splitter<std::vector<double>, std::vector<float>> {
 public:
  using Base = Splitter<std::vector<double>, std::vector<float>>;

  AbsoluteErrorSplitter(const arma::Row<float>& sortedValues, const arma::Row<float>& sortedWeights,
                        const arma::Mat<float>& sortedTargets)
      : Base(sortedValues, sortedWeights, sortedTargets.n_rows),
        sortedTargets(sortedTargets),
        nOutputs(sortedTargets.n_rows),
        placeholderStats(sortedTargets.n_rows) {
    trees.reserve(nOutputs);
    for (std::size_t k = 0; k < nOutputs; ++k) {
      const arma::Row<float> targets = sortedTargets.row(k);
      trees.push_back(std::make_unique<WaveletTreeMAE>(targets, sortedWeights));
    }
  }

  NodeStats makeEmptyStats() override { return NodeStats(nOutputs); }
  const NodeStats& getStats(const UnivariateSplitCandidate&) override { return placeholderStats; }
  void moveSample(NodeStats&, NodeStats&, std::size_t) override {}

  // Sum over outputs of the weighted mean absolute deviation from the weighted median of
  // positions [begin, end]; an empty or weightless range scores 0.
  double score(const NodeStats&, std::size_t begin, std::size_t end) override {
    double sum = 0.0;
    for (const auto& tree : trees)
      sum += tree->quantileStatsForMedian(static_cast<int>(begin), static_cast<int>(end)).mae;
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
    const std::size_t N = sortedTargets.n_cols;
    return rootNode(placeholderStats, N);
  }

  bool findBestSplit(UnivariateSplitCandidate& c, std::size_t minLeafSize) override {
    return searchSplit(*this, c, minLeafSize);
  }

 private:
  const arma::Mat<float>& sortedTargets;  // outputs x positions; not owned
  std::size_t nOutputs;
  std::vector<std::unique_ptr<WaveletTreeMAE>> trees;  // one per output
  NodeStats placeholderStats;                          // nOutputs empty lists
};

}  // namespace binforge
