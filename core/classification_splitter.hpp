// Splitters for class labels: weighted class counts per output, scored by Gini or entropy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "../criteria/criterion.hpp"
#include "../criteria/criterion_kind.hpp"
#include "classification_scan.hpp"
#include "fast_scan_holder.hpp"
#include "splitter.hpp"

namespace binforge {

// Class labels by position, behind one interface: 16-bit labels, output-major (output o at
// position p is entry o * N + p), or a matrix of outputs x positions, owned or the caller's. The
// fast scan reads 16-bit labels; from a matrix it gets a copy when every label fits.
class SortedClassLabels {
 public:
  using Matrix = arma::Mat<unsigned long>;

  explicit SortedClassLabels(const Matrix& labels)  // not owned
      : matrix(&labels), nPositions(labels.n_cols) {}
  explicit SortedClassLabels(Matrix&& labels)
      : owned(std::make_unique<Matrix>(std::move(labels))),
        matrix(owned.get()),
        nPositions(matrix->n_cols) {}
  SortedClassLabels(std::vector<std::uint16_t>&& labels, std::size_t positions)
      : compact(std::move(labels)), nPositions(positions) {}

  std::size_t positions() const { return nPositions; }
  std::size_t codeCount() const { return compact.size(); }  // 16-bit codes held

  // Label of output o at position p.
  std::size_t operator()(std::size_t o, std::size_t p) const {
    return matrix ? matrix->colptr(p)[o] : compact[o * nPositions + p];
  }

  // The labels as 16-bit codes for `nClasses.size()` outputs, or null when some label does not
  // index its output's counts or does not fit. A matrix's copy is made here, once.
  const std::uint16_t* sixteenBit(const std::vector<unsigned long>& nClasses) {
    if (!matrix) return compact.data();
    const std::size_t nOut = nClasses.size(), N = nPositions;
    if (matrix->n_rows != nOut) return nullptr;
    compact.resize(nOut * N);
    for (std::size_t p = 0; p < N; ++p) {
      const unsigned long* labels = matrix->colptr(p);
      for (std::size_t o = 0; o < nOut; ++o) {
        if (labels[o] >= nClasses[o] || labels[o] > 65535) {
          compact.clear();
          return nullptr;
        }
        compact[o * N + p] = static_cast<std::uint16_t>(labels[o]);
      }
    }
    return compact.data();
  }

  // Frees a copy made by sixteenBit; a later call makes it again.
  void releaseCopy() {
    if (matrix) std::vector<std::uint16_t>().swap(compact);
  }

 private:
  std::unique_ptr<Matrix> owned;
  const Matrix* matrix = nullptr;      // null for 16-bit labels
  std::vector<std::uint16_t> compact;  // the labels, or a matrix's copy
  std::size_t nPositions;
};

// Over rows, a position's class is read from its labels; over aggregated positions, the weight
// of every class comes from the positions themselves and the labels stay empty.
template <typename Positions = RowPositions>
class ClassificationSplitter
    : public Splitter<std::vector<double>, std::vector<unsigned long>, Positions>,
      public FastScanHolder<scan::ClassCountScan> {
 public:
  using Base = Splitter<std::vector<double>, std::vector<unsigned long>, Positions>;
  using typename Base::NodeStats;

  // Labels as a matrix of outputs x positions: the caller's, or kept here when moved in.
  ClassificationSplitter(const arma::Row<float>& sortedValues,
                         const arma::Row<float>& sortedWeights,
                         const arma::Mat<unsigned long>& sortedLabels,
                         const std::vector<unsigned long>& nClassesPerOutput)
      : Base(sortedValues, sortedWeights, nClassesPerOutput.size()),
        labels(sortedLabels),
        nClassesPerOutput(nClassesPerOutput),
        nOutputs(nClassesPerOutput.size()) {}
  ClassificationSplitter(const arma::Row<float>& sortedValues,
                         const arma::Row<float>& sortedWeights,
                         arma::Mat<unsigned long>&& sortedLabels,
                         const std::vector<unsigned long>& nClassesPerOutput)
      : Base(sortedValues, sortedWeights, nClassesPerOutput.size()),
        labels(std::move(sortedLabels)),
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
        labels(std::move(compactLabels), sortedValues.n_elem),
        nClassesPerOutput(nClassesPerOutput),
        nOutputs(nClassesPerOutput.size()) {
    if (nOutputs == 0 || labels.codeCount() != nOutputs * sortedValues.n_elem)
      throw std::invalid_argument("compact labels must hold one label per output and position");
  }

  // Aggregated positions: the weights are the positions' summed weights, and the positions hold
  // at least nClassesPerOutput[o] class weights per output o.
  ClassificationSplitter(const arma::Row<float>& sortedValues,
                         const arma::Row<double>& sortedWeights, Positions&& positions,
                         const std::vector<unsigned long>& nClassesPerOutput)
    requires Positions::aggregated
      : Base(sortedValues, sortedWeights, nClassesPerOutput.size(), std::move(positions)),
        labels(std::vector<std::uint16_t>{}, 0),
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
    if constexpr (Positions::aggregated) {
      this->positions.move(from, to, p);
    } else {
      const double w = this->weightAt(p);
      if (nOutputs == 0) return;  // no outputs: no statistics, and no labels to read
      if (p >= labels.positions()) throw std::out_of_range("Mat::operator(): index out of bounds");
      for (std::size_t o = 0; o < nOutputs; ++o) {
        const std::size_t k = labels(o, p);
        to[o][k] += w;
        from[o][k] -= w;
      }
    }
  }

  UnivariateSplitCandidate makeRoot() override {
    if constexpr (Positions::aggregated) {
      return this->aggregatedRoot();
    } else {
      NodeStats stats = makeEmptyStats();
      const std::size_t N = labels.positions();
      prepareCounts();
      if (fast.countsAvailable()) {
        // Whole weights: each running sum is exact, so it is the class total, whatever the order.
        for (std::size_t o = 0; o < nOutputs; ++o)
          for (std::size_t k = 0; k < nClassesPerOutput[o]; ++k)
            stats[o][k] = fast.classTotal(o, k);
      } else if (nOutputs > 0) {
        for (std::size_t p = 0; p < N; ++p) {
          const double w = this->weightAt(p);
          for (std::size_t o = 0; o < nOutputs; ++o) stats[o][labels(o, p)] += w;
        }
      }
      return this->cachedRoot(std::move(stats), N);
    }
  }

  // Frees the fast scan's per-position tables; a later search builds them again.
  void releaseScanMemory() {
    resetFastScan();
    labels.releaseCopy();
    criterionPrepared = false;
  }

  // Per output, the class of largest weight; ties go to the smallest class; no classes gives 0.
  std::vector<unsigned long> predict(const UnivariateSplitCandidate& c) override {
    return Criterion::majorityClasses(this->getStats(c), nOutputs);
  }

 protected:
  // The fast scan's answer for a node (see Splitter::fastSplit); `self` scores the survivors.
  template <CriterionKind Crit, typename Self>
  static int fastClassSplit(Self& self, UnivariateSplitCandidate& c, std::size_t minLeafSize,
                            const NodeStats& nodeStats, std::vector<NodeStats>& children) {
    ClassificationSplitter& cs = self;
    cs.prepareCounts();
    if (!cs.criterionPrepared) {
      cs.criterionPrepared = true;
      cs.fast.prepareCriterion(Crit);
    }
    return cs.fast.find(
        c, minLeafSize, nodeStats, cs.prefixWeights,
        [&self](const NodeStats& s, std::size_t b, std::size_t e) { return self.score(s, b, e); },
        children[0], children[1]);
  }

  SortedClassLabels labels;
  std::vector<unsigned long> nClassesPerOutput;
  std::size_t nOutputs;

 private:
  // The fast scan's per-position data, once.
  void prepareCounts() {
    prepareFastScan([this](scan::ClassCountScan& scan) {
      const arma::Row<float>& sortedValues = this->sortedValues;
      const std::size_t N = labels.positions();
      if (nOutputs == 0 || N != sortedValues.n_elem || N != this->numPositions()) return;
      const std::uint16_t* codes = labels.sixteenBit(nClassesPerOutput);
      if (!codes) return;
      scan.prepareCounts(codes, sortedValues.memptr(), this->weightData(), N, nClassesPerOutput);
    });
  }

  bool criterionPrepared = false;
};

// A classification splitter scored by one criterion, searched by the fast scan where it applies.
template <CriterionKind Crit, typename Positions = RowPositions>
class ClassCriterionSplitter final : public ClassificationSplitter<Positions> {
  static_assert(isClassificationCriterion(Crit), "a class splitter scores by Gini or Entropy");
  using Parent = ClassificationSplitter<Positions>;

 public:
  using typename Parent::NodeStats;
  using Parent::Parent;
  // The same splitter over other positions.
  template <typename P>
  using WithPositions = ClassCriterionSplitter<Crit, P>;

  double score(const NodeStats& stats, std::size_t, std::size_t) override {
    if constexpr (Crit == Gini)
      return Criterion::gini(stats);
    else
      return Criterion::entropy(stats);
  }
  double score(const UnivariateSplitCandidate& c) override {
    return score(this->getStats(c), c.begin, c.end);
  }
  bool findBestSplit(UnivariateSplitCandidate& c, std::size_t minLeafSize) override {
    return Parent::searchSplit(*this, c, minLeafSize);
  }

 protected:
  int fastSplit(UnivariateSplitCandidate& c, std::size_t minLeafSize, const NodeStats& nodeStats,
                std::vector<NodeStats>& children) override {
    if constexpr (Positions::aggregated)
      return -1;  // never asked: see Splitter::searchSplit
    else
      return Parent::template fastClassSplit<Crit>(*this, c, minLeafSize, nodeStats, children);
  }
};

using GiniSplitter = ClassCriterionSplitter<Gini>;
using EntropySplitter = ClassCriterionSplitter<Entropy>;

}  // namespace binforge
