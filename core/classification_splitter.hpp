// Splitters for class labels: weighted class counts per output, scored by Gini or entropy.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "../criteria/criterion.hpp"
#include "splitter.hpp"

namespace binforge {

class ClassificationSplitter
    : public Splitter<std::vector<double>, std::vector<unsigned long>> {
 public:
  using Base = Splitter<std::vector<double>, std::vector<unsigned long>>;

  ClassificationSplitter(const arma::Row<float>& sortedValues,
                         const arma::Row<float>& sortedWeights,
                         const arma::Mat<unsigned long>& sortedLabels,
                         const std::vector<unsigned long>& nClassesPerOutput)
      : Base(sortedValues, sortedWeights, nClassesPerOutput.size()),
        sortedLabels(sortedLabels),
        nClassesPerOutput(nClassesPerOutput),
        nOutputs(nClassesPerOutput.size()) {}

  // One list of nClassesPerOutput[o] zeros per output.
  NodeStats makeEmptyStats() override {
    NodeStats stats(nOutputs);
    for (std::size_t o = 0; o < nOutputs; ++o) stats[o].assign(nClassesPerOutput[o], 0.0);
    return stats;
  }

  // Moves the weight of position p from one side's class counts to the other's.
  void moveSample(NodeStats& from, NodeStats& to, std::size_t p) override {
    const double w = static_cast<double>(sortedWeights[p]);
    const unsigned long* labels = sortedLabels.colptr(p);
    for (std::size_t o = 0; o < nOutputs; ++o) {
      const unsigned long k = labels[o];
      to[o][k] += w;
      from[o][k] -= w;
    }
  }

  UnivariateSplitCandidate makeRoot() override {
    NodeStats stats = makeEmptyStats();
    const std::size_t N = sortedLabels.n_cols;
    for (std::size_t p = 0; p < N; ++p) {
      const double w = static_cast<double>(sortedWeights[p]);
      const unsigned long* labels = sortedLabels.colptr(p);
      for (std::size_t o = 0; o < nOutputs; ++o) stats[o][labels[o]] += w;
    }
    UnivariateSplitCandidate root;
    root.begin = 0;
    root.end = N - 1;
    root.sampleCount = N;
    root.weightSum = prefixWeights[N] - prefixWeights[0];
    root.impurity = score(stats, 0, N - 1);
    root.upperBound = std::numeric_limits<double>::infinity();
    statsCache[0][N - 1] = std::move(stats);
    return root;
  }

  // Per output, the class of largest weight; ties go to the smallest class; no classes gives 0.
  std::vector<unsigned long> predict(const UnivariateSplitCandidate& c) override {
    const NodeStats& stats = getStats(c);
    std::vector<unsigned long> labels(nOutputs, 0);
    for (std::size_t o = 0; o < nOutputs; ++o) {
      const auto& counts = stats[o];
      unsigned long best = 0;
      for (std::size_t k = 1; k < counts.size(); ++k)
        if (counts[k] > counts[best]) best = k;
      labels[o] = best;
    }
    return labels;
  }

 protected:
  const arma::Mat<unsigned long>& sortedLabels;  // outputs x positions; not owned
  std::vector<unsigned long> nClassesPerOutput;
  std::size_t nOutputs;
};

class GiniSplitter final : public ClassificationSplitter {
 public:
  using ClassificationSplitter::ClassificationSplitter;
  double score(const NodeStats& stats, std::size_t, std::size_t) override {
    return Criterion::gini(stats);
  }
  double score(const UnivariateSplitCandidate& c) override {
    return score(getStats(c), c.begin, c.end);
  }
  bool findBestSplit(UnivariateSplitCandidate& c, std::size_t minLeafSize) override {
    return scanBestSplit(*this, c, minLeafSize);
  }
};

class EntropySplitter final : public ClassificationSplitter {
 public:
  using ClassificationSplitter::ClassificationSplitter;
  double score(const NodeStats& stats, std::size_t, std::size_t) override {
    return Criterion::entropy(stats);
  }
  double score(const UnivariateSplitCandidate& c) override {
    return score(getStats(c), c.begin, c.end);
  }
  bool findBestSplit(UnivariateSplitCandidate& c, std::size_t minLeafSize) override {
    return scanBestSplit(*this, c, minLeafSize);
  }
};

}  // namespace binforge
