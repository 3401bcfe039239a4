// Splitters for class labels: weighted class counts per output, scored by Gini or entropy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "../criteria/criterion.hpp"
#include "classification_scan.hpp"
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
        sortedLabels(&sortedLabels),
        nPositions(sortedLabels.n_cols),
        nClassesPerOutput(nClassesPerOutput),
        nOutputs(nClassesPerOutput.size()) {}

  // Labels handed over already gathered: output-major (output o's label at position p is
  // compactLabels[o * N + p]), every label below its output's class count, N = the number of
  // sorted values, at least one output.
  ClassificationSplitter(const arma::Row<float>& sortedValues,
                         const arma::Row<float>& sortedWeights,
                         std::vector<std::uint16_t>&& compactLabels,
                         const std::vector<unsigned long>& nClassesPerOutput)
      : Base(sortedValues, sortedWeights, nClassesPerOutput.size()),
        sortedLabels(nullptr),
        nPositions(sortedValues.n_elem),
        nClassesPerOutput(nClassesPerOutput),
        nOutputs(nClassesPerOutput.size()),
        compact(std::move(compactLabels)) {
    if (nOutputs == 0 || compact.size() != nOutputs * nPositions)
      throw std::invalid_argument("compact labels must hold one label per output and position");
  }

  // One list of nClassesPerOutput[o] zeros per output.
  NodeStats makeEmptyStats() override {
    NodeStats stats(nOutputs);
    for (std::size_t o = 0; o < nOutputs; ++o) stats[o].assign(nClassesPerOutput[o], 0.0);
    return stats;
  }

  // Moves the weight of position p from one side's class counts to the other's.
  void moveSample(NodeStats& from, NodeStats& to, std::size_t p) override {
    const double w = static_cast<double>(sortedWeights[p]);
    if (nOutputs == 0) return;  // no outputs: no statistics, and no label column to read
    if (sortedLabels) {
      const unsigned long* labels = sortedLabels->colptr(p);
      for (std::size_t o = 0; o < nOutputs; ++o) {
        const unsigned long k = labels[o];
        to[o][k] += w;
        from[o][k] -= w;
      }
    } else {
      if (p >= nPositions) throw std::out_of_range("Mat::operator(): index out of bounds");
      for (std::size_t o = 0; o < nOutputs; ++o) {
        const std::size_t k = compact[o * nPositions + p];
        to[o][k] += w;
        from[o][k] -= w;
      }
    }
  }

  UnivariateSplitCandidate makeRoot() override {
    NodeStats stats = makeEmptyStats();
    const std::size_t N = nPositions;
    prepareCounts();
    if (fast.countsAvailable()) {
      // Whole weights: each running sum is exact, so it is the class total, whatever the order.
      for (std::size_t o = 0; o < nOutputs; ++o)
        for (std::size_t k = 0; k < nClassesPerOutput[o]; ++k) stats[o][k] = fast.classTotal(o, k);
    } else if (nOutputs > 0) {
      for (std::size_t p = 0; p < N; ++p) {
        const double w = static_cast<double>(sortedWeights[p]);
        if (sortedLabels) {
          const unsigned long* labels = sortedLabels->colptr(p);
          for (std::size_t o = 0; o < nOutputs; ++o) stats[o][labels[o]] += w;
        } else {
          for (std::size_t o = 0; o < nOutputs; ++o) stats[o][compact[o * N + p]] += w;
        }
      }
    }
    UnivariateSplitCandidate root = rootNode(stats, N);
    statsCache[0][N - 1] = std::move(stats);
    return root;
  }

  // Nodes whose best split came from the fast scan rather than the plain scan.
  std::size_t fastScanNodes() const { return fast.nodesScanned(); }

  // Frees the fast scan's per-position tables; a later search builds them again.
  void releaseScanMemory() {
    const std::size_t counted = fast.nodesScanned();
    fast = scan::ClassCountScan();
    fast.addScanned(counted);
    if (sortedLabels) std::vector<std::uint16_t>().swap(compact);  // a copy; rebuilt on demand
    countsPrepared = criterionPrepared = false;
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
  // The fast scan's answer for a node (see Splitter::fastSplit); `self` scores the survivors.
  template <scan::ClassCriterion Crit, typename Self>
  static int fastClassSplit(Self& self, UnivariateSplitCandidate& c, std::size_t minLeafSize,
                            const NodeStats& nodeStats, std::vector<NodeStats>& children) {
    ClassificationSplitter& cs = self;
    cs.prepareCounts();
    if (!cs.criterionPrepared) {
      cs.criterionPrepared = true;
      cs.fast.prepareCriterion(Crit);
    }
    return cs.fast.find(
        c, minLeafSize, nodeStats, cs.prefixWeights.data(),
        [&self](const NodeStats& s, std::size_t b, std::size_t e) { return self.score(s, b, e); },
        children[0], children[1]);
  }

  const arma::Mat<unsigned long>* sortedLabels;  // outputs x positions; not owned; null if compact
  std::size_t nPositions;
  std::vector<unsigned long> nClassesPerOutput;
  std::size_t nOutputs;

 private:
  // The fast scan's per-position data, once.
  void prepareCounts() {
    if (countsPrepared) return;
    countsPrepared = true;
    const std::size_t N = nPositions;
    if (nOutputs == 0 || N != sortedValues.n_elem || N != sortedWeights.n_elem) return;
    if (sortedLabels) {
      // Built from the matrix: every label must index its output's counts.
      if (sortedLabels->n_rows != nOutputs) return;
      compact.resize(nOutputs * N);
      for (std::size_t p = 0; p < N; ++p) {
        const unsigned long* labels = sortedLabels->colptr(p);
        for (std::size_t o = 0; o < nOutputs; ++o) {
          if (labels[o] >= nClassesPerOutput[o] || labels[o] > 65535) {
            compact.clear();
            return;
          }
          compact[o * N + p] = static_cast<std::uint16_t>(labels[o]);
        }
      }
    }
    fast.prepareCounts(compact.data(), sortedValues.memptr(), sortedWeights.memptr(), N,
                       nClassesPerOutput);
  }

  std::vector<std::uint16_t> compact;  // output-major labels (see the second constructor)
  bool countsPrepared = false, criterionPrepared = false;
  scan::ClassCountScan fast;
};

// A classification splitter scored by one criterion, searched by the fast scan where it applies.
template <scan::ClassCriterion Crit>
class ClassCriterionSplitter final : public ClassificationSplitter {
 public:
  using ClassificationSplitter::ClassificationSplitter;
  double score(const NodeStats& stats, std::size_t, std::size_t) override {
    if constexpr (Crit == scan::ClassCriterion::Gini)
      return Criterion::gini(stats);
    else
      return Criterion::entropy(stats);
  }
  double score(const UnivariateSplitCandidate& c) override {
    return score(getStats(c), c.begin, c.end);
  }
  bool findBestSplit(UnivariateSplitCandidate& c, std::size_t minLeafSize) override {
    return searchSplit(*this, c, minLeafSize);
  }

 protected:
  int fastSplit(UnivariateSplitCandidate& c, std::size_t minLeafSize, const NodeStats& nodeStats,
                std::vector<NodeStats>& children) override {
    return fastClassSplit<Crit>(*this, c, minLeafSize, nodeStats, children);
  }
};

using GiniSplitter = ClassCriterionSplitter<scan::ClassCriterion::Gini>;
using EntropySplitter = ClassCriterionSplitter<scan::ClassCriterion::Entropy>;

}  // namespace binforge
