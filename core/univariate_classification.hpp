// Univariate discretizer for class labels: validates, orders the samples, grows and commits bins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "classification_splitter.hpp"
#include "training_order.hpp"
#include "univariate_discretizer.hpp"

namespace binforge {

template <typename S>
class UnivariateClassificationDiscretizer
    : public UnivariateDiscretizer<std::vector<double>, std::vector<unsigned long>>,
      public ClassificationDiscretizer {
 public:
  using Univariate = UnivariateDiscretizer<std::vector<double>, std::vector<unsigned long>>;

  ~UnivariateClassificationDiscretizer() override = default;

  void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& out) const override {
    Univariate::transform(X, out);
  }
  std::size_t routeToBin(const std::vector<float>& featureValues) const override {
    return Univariate::routeToBin(featureValues);
  }

  // All or nothing: the run is built on a fresh object and taken over only when it completes,
  // so a failure, or a feature with no finite value, leaves this discretizer as it was.
  void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
             const arma::Mat<unsigned long>& y, const std::vector<unsigned long>& nClassesPerOutput,
             unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
             unsigned long maxLeafNodes, const arma::Row<float>& weights) override {
    if (y.n_cols != X.n_cols) throw std::invalid_argument("y columns must equal X.n_cols");
    const std::size_t f = features(0);
    if (f >= X.n_rows) throw std::invalid_argument("features(0) must be < X.n_rows");
    if (nClassesPerOutput.size() != y.n_rows)
      throw std::invalid_argument("nClassesPerOutput length must equal y.n_rows");
    // The label check also yields 16-bit labels, which are cheaper to gather and to scan.
    std::vector<std::uint16_t> labels;
    const bool compact = y.n_rows > 0 && compactLabels(y, nClassesPerOutput, labels);
    if (!compact) checkClassLabels(y, nClassesPerOutput);

    UnivariateClassificationDiscretizer next;
    next.useFastScan(fastScan);
    next.trainFresh(X, f, y, nClassesPerOutput, minLeafSize, minGainSplit, maxDepth,
                    maxLeafNodes, weights, compact ? &labels : nullptr);
    if (next.isTrained()) adoptState(next);
  }

  // Training on aggregated positions (see trainAggregatedRun), all or nothing as Train: the
  // positions hold per output o the weight of each of its nClassesPerOutput[o] classes, and
  // nothing in the slots past them, as no label may lie past them.
  void TrainAggregated(const arma::Row<float>& values, const arma::Row<double>& weights,
                       AggregatedPositions positions,
                       const std::vector<unsigned long>& nClassesPerOutput,
                       unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
                       unsigned long maxLeafNodes) {
    const std::size_t nOut = nClassesPerOutput.size();
    if (nOut == 0 || positions.outputs() != nOut)
      throw std::invalid_argument("nClassesPerOutput length must equal the outputs of the class weights");
    for (std::size_t o = 0; o < nOut; ++o) {
      if (nClassesPerOutput[o] > positions.slots())
        throw std::invalid_argument("class weights must hold every class of numClasses");
      for (std::size_t p = 0; p < positions.positions(); ++p)
        for (std::size_t k = nClassesPerOutput[o]; k < positions.slots(); ++k)
          if (positions.sum(p, o, k) != 0.0)
            throw std::invalid_argument("class weight out of range for numClasses");
    }
    using Aggregated = typename S::template WithPositions<AggregatedPositions>;
    auto makeSplitter = [&](const arma::Row<float>& v, const arma::Row<double>& w,
                            AggregatedPositions&& p) {
      return Aggregated(v, w, std::move(p), nClassesPerOutput);
    };
    UnivariateClassificationDiscretizer next;
    next.trainAggregatedRun(values, weights, std::move(positions), emptyStats(nClassesPerOutput),
                            makeSplitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
    if (next.isTrained()) adoptState(next);
  }

 private:
  // Per output, nClassesPerOutput[o] zero weights.
  static std::vector<std::vector<double>> emptyStats(
      const std::vector<unsigned long>& nClassesPerOutput) {
    std::vector<std::vector<double>> stats(nClassesPerOutput.size());
    for (std::size_t o = 0; o < stats.size(); ++o) stats[o].assign(nClassesPerOutput[o], 0.0);
    return stats;
  }

  void trainFresh(const arma::Mat<float>& X, std::size_t f, const arma::Mat<unsigned long>& y,
                  const std::vector<unsigned long>& nClassesPerOutput, unsigned long minLeafSize,
                  double minGainSplit, unsigned long maxDepth, unsigned long maxLeafNodes,
                  const arma::Row<float>& weights, std::vector<std::uint16_t>* labels) {
    const std::size_t nOut = y.n_rows;
    auto addMissing = [&](std::vector<std::vector<double>>& stats, std::size_t g, double w) {
      for (std::size_t o = 0; o < nOut; ++o) stats[o][y.at(o, g)] += w;
    };
    // A single output's labels ride through the sort when they fit beside the sample index.
    RiderCodes riders;
    if (labels && nOut == 1) riders = RiderCodes{labels, nClassesPerOutput[0]};
    auto makeSplitter = [&](const arma::Row<float>& values, const arma::Row<float>& sortedWeights,
                            const auto* index, std::size_t N) {
      if (!labels) return S(values, sortedWeights, gatherColumns(y, index, N), nClassesPerOutput);
      if (riders.carried) return S(values, sortedWeights, std::move(*labels), nClassesPerOutput);
      std::vector<std::uint16_t> sorted = gatherCompactLabels(*labels, nOut, X.n_cols, index, N);
      std::vector<std::uint16_t>().swap(*labels);  // the sample-order copy is no longer needed
      return S(values, sortedWeights, std::move(sorted), nClassesPerOutput);
    };
    trainRun(X, f, weights, emptyStats(nClassesPerOutput), addMissing, makeSplitter, minLeafSize,
             minGainSplit, maxDepth, maxLeafNodes, &riders);
  }
};

}  // namespace binforge
