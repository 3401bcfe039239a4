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

 private:
  void trainFresh(const arma::Mat<float>& X, std::size_t f, const arma::Mat<unsigned long>& y,
                  const std::vector<unsigned long>& nClassesPerOutput, unsigned long minLeafSize,
                  double minGainSplit, unsigned long maxDepth, unsigned long maxLeafNodes,
                  const arma::Row<float>& weights, std::vector<std::uint16_t>* labels) {
    const std::size_t nOut = y.n_rows;
    std::vector<std::vector<double>> missing(nOut);
    for (std::size_t o = 0; o < nOut; ++o) missing[o].assign(nClassesPerOutput[o], 0.0);
    auto addMissing = [&](std::vector<std::vector<double>>& stats, std::size_t g, double w) {
      for (std::size_t o = 0; o < nOut; ++o) stats[o][y.at(o, g)] += w;
    };
    auto makeSplitter = [&](const arma::Row<float>& values, const arma::Row<float>& sortedWeights,
                            const auto* index, std::size_t N) {
      if (!labels) return S(values, sortedWeights, gatherColumns(y, index, N), nClassesPerOutput);
      std::vector<std::uint16_t> sorted = gatherCompactLabels(*labels, nOut, X.n_cols, index, N);
      std::vector<std::uint16_t>().swap(*labels);  // the sample-order copy is no longer needed
      return S(values, sortedWeights, std::move(sorted), nClassesPerOutput);
    };
    trainRun(X, f, weights, std::move(missing), addMissing, makeSplitter, minLeafSize,
             minGainSplit, maxDepth, maxLeafNodes);
  }
};

}  // namespace binforge
