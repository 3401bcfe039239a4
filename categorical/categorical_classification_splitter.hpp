// Categorical splitter for class labels: weighted class counts per output, Gini or entropy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "../criteria/criterion.hpp"
#include "../criteria/criterion_kind.hpp"
#include "categorical_splitter.hpp"

namespace binforge {

class CategoricalClassificationSplitter final
    : public CategoricalSplitter<std::vector<double>, std::vector<unsigned long>> {
 public:
  using Base = CategoricalSplitter<std::vector<double>, std::vector<unsigned long>>;

  CategoricalClassificationSplitter(const arma::Mat<float>& X, const arma::Row<float>& weights,
                                    const arma::Mat<unsigned long>& y,
                                    const std::vector<unsigned long>& nClassesPerOutput,
                                    const std::vector<unsigned long>& featureList,
                                    CriterionKind criterion)
      : Base(X, weights, featureList),
        y(y),
        nClassesPerOutput(nClassesPerOutput),
        nOutputs(y.n_rows),
        criterion(requireClassificationCriterion(criterion)) {
    if (this->nClassesPerOutput.size() != nOutputs)
      throw std::invalid_argument("nClassesPerOutput length must equal y.n_rows");
    classOffset.resize(nOutputs);
    // The class tables of all outputs sit side by side; their total size must not wrap around.
    const std::size_t limit = std::vector<double>().max_size() - 1;
    for (std::size_t o = 0; o < nOutputs; ++o) {
      classOffset[o] = totalClasses;
      if (this->nClassesPerOutput[o] > limit - totalClasses)
        throw std::length_error("numClasses too large: the class tables cannot be allocated");
      totalClasses += this->nClassesPerOutput[o];
    }
  }

  // Per output, the summed weight of each class among the samples; also their weight in list
  // order when asked.
  NodeStats classCounts(const SampleList& samples, double* weight = nullptr) const {
    NodeStats counts(nOutputs);
    for (std::size_t o = 0; o < nOutputs; ++o) counts[o].assign(nClassesPerOutput[o], 0.0);
    double W = 0.0;
    for (unsigned long s : samples) {
      const double w = static_cast<double>(weights(s));
      W += w;
      for (std::size_t o = 0; o < nOutputs; ++o) counts[o][labelOf(o, y(o, s))] += w;
    }
    if (weight != nullptr) *weight = W;
    return counts;
  }

  NodeStats statsForSamples(const SampleList& samples) override { return classCounts(samples); }

  double score(const SampleList& samples) override {
    if (samples.empty()) return 0.0;
    if (weightOf(samples) <= 0.0) return 0.0;
    return impurity(classCounts(samples));
  }

  // Per output the class of largest weight; ties go to the smallest class number.
  std::vector<unsigned long> predict(const SampleList& samples) override {
    return Criterion::majorityClasses(classCounts(samples), nOutputs);
  }

  CriterionKind getCriterion() const { return criterion; }

  // predict, statsForSamples and weightOf in one pass: the same sums in the same order.
  LeafSummary summarize(const SampleList& samples) override {
    LeafSummary out;
    out.stats = classCounts(samples, &out.weight);
    out.prediction = Criterion::majorityClasses(out.stats, nOutputs);
    return out;
  }

  // With whole-number weights every class sum is exact in any order, so a leaf's counts are the
  // sums of its codes' rows of the table.
  bool summarizeCodes(const std::vector<std::size_t>& codes, LeafSummary& out) override {
    if (codeTable.empty()) return false;
    std::vector<double> block(nValues(), 0.0);
    for (std::size_t c : codes) addRow(block.data(), c);
    out.weight = block[0];
    out.stats = countsOf(block.data());
    out.prediction = Criterion::majorityClasses(out.stats, nOutputs);
    return true;
  }

 protected:
  // One pass: every sample adds its weight (value 0) and, per output, its weight to its class's
  // value; the sums of both sides of every row come out as classCounts would give them.
  void evaluate(const SampleList& samples, bool, const std::vector<std::size_t>& slots,
                std::size_t, NodeEvaluation& out) override {
    const unsigned long* labels = y.memptr();
    const std::size_t nOut = nOutputs;
    const bool exact = exactWeightSums();  // then every value here is a sum of weights
    const SideSumsLayout layout{1 + totalClasses, 1 + nOut, exact ? 1 + totalClasses : 0,
                                exact ? 1 + nOut : 0};
    sumWeightedSides(samples, slots, layout, nOut, 1,
                     [&](unsigned long s, std::size_t o, double ws, std::size_t* index,
                         double* value) {
                       index[0] = 1 + classOffset[o] + labelOf(o, labels[s * nOut + o]);
                       value[0] = ws;
                     });
    assembleSides(
        samples.size(), slots.size(),
        [this](std::size_t count, const double* block) { return blockScore(count, block); }, out);
  }

  // Whole-number weights: every node and side sum is a sum of the codes' rows of one table.
  bool codedChainSupported() override { return exactWeightSums(); }

  // One pass: per code, its weight and its class weights, summed like evaluate's values.
  void prepareCodedChain() override {
    const std::size_t nv = nValues();
    codeTable.assign(codeCounts.size() * nv, 0.0);
    const float* w = weights.memptr();
    const unsigned long* labels = y.memptr();
    const std::uint16_t* codes = masks.codes();
    const std::size_t nOut = nOutputs;
    double* table = codeTable.data();
    for (std::size_t s = 0; s < X.n_cols; ++s) {
      double* row = table + codes[s] * nv;
      const double ws = static_cast<double>(w[s]);
      row[0] += ws;
      for (std::size_t o = 0; o < nOut; ++o)
        row[1 + classOffset[o] + labelOf(o, labels[s * nOut + o])] += ws;
    }
  }

  // The node is the sum of its live codes' rows, a member side one code's row, and a rest side
  // the node minus it: all exact, so equal to evaluate's sums over the lists.
  void evaluateCoded(const std::vector<std::size_t>& slots, std::size_t,
                     NodeEvaluation& out) override {
    const std::size_t nv = nValues();
    std::vector<double> node(nv, 0.0);
    std::size_t m = 0;
    for (std::size_t c = 0; c < codeCounts.size(); ++c) {
      if (!liveCodes[c]) continue;
      addRow(node.data(), c);
      m += codeCounts[c];
    }
    std::vector<double> block(nv);
    assembleSides(
        m, node.data(), slots.size(),
        [&](std::size_t j, const double*& rest, const double*& member) {
          member = codeTable.data() + slots[j] * nv;
          for (std::size_t k = 0; k < nv; ++k) block[k] = node[k] - member[k];
          rest = block.data();
          return codeCounts[slots[j]];
        },
        [this](std::size_t count, const double* b) { return blockScore(count, b); }, out);
  }

  std::size_t sampleLimit() const override {
    return std::min<std::size_t>(Base::sampleLimit(), y.n_cols);
  }

 private:
  // A label must index its output's counts; anything else is refused, never written.
  unsigned long labelOf(std::size_t o, unsigned long label) const {
    if (label >= nClassesPerOutput[o])
      throw std::invalid_argument("class label out of range for numClasses");
    return label;
  }

  std::size_t nValues() const { return 1 + totalClasses; }

  void addRow(double* block, std::size_t code) const {
    const double* row = codeTable.data() + code * nValues();
    for (std::size_t k = 0; k < nValues(); ++k) block[k] += row[k];
  }

  NodeStats countsOf(const double* block) const {
    NodeStats counts(nOutputs);
    for (std::size_t o = 0; o < nOutputs; ++o) {
      const double* first = block + 1 + classOffset[o];
      counts[o].assign(first, first + nClassesPerOutput[o]);
    }
    return counts;
  }

  double impurity(const NodeStats& counts) const {
    return criterion == Entropy ? Criterion::entropy(counts) : Criterion::gini(counts);
  }

  // score() of a side from its count and accumulated block (weight, then the class entries).
  double blockScore(std::size_t count, const double* block) const {
    if (count == 0 || block[0] <= 0.0) return 0.0;
    return impurity(countsOf(block));
  }

  const arma::Mat<unsigned long>& y;  // outputs x samples; not owned
  std::vector<unsigned long> nClassesPerOutput;
  std::size_t nOutputs;
  CriterionKind criterion;  // Gini or Entropy, checked at construction
  std::vector<std::size_t> classOffset;  // start of each output's classes in a flat block
  std::size_t totalClasses = 0;
  std::vector<double> codeTable;  // chain over codes: per code, its weight then class weights
};

}  // namespace binforge
