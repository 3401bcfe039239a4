// Univariate discretizer for class labels: validates, orders the samples, grows and commits bins.
#pragma once

#include <cstddef>
#include <stdexcept>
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
    checkClassLabels(y, nClassesPerOutput);

    UnivariateClassificationDiscretizer next;
    next.trainFresh(X, f, y, nClassesPerOutput, minLeafSize, minGainSplit, maxDepth,
                    maxLeafNodes, weights);
    if (next.isTrained()) adoptState(next);
  }

 private:
  void trainFresh(const arma::Mat<float>& X, std::size_t f, const arma::Mat<unsigned long>& y,
                  const std::vector<unsigned long>& nClassesPerOutput, unsigned long minLeafSize,
                  double minGainSplit, unsigned long maxDepth, unsigned long maxLeafNodes,
                  const arma::Row<float>& weights) {
    featureIndex = f;
    arma::Col<unsigned long> order;
    const std::size_t N = buildTrainingOrder(X, f, order);

    const std::size_t nOut = y.n_rows;
    missingStats.assign(nOut, {});
    for (std::size_t o = 0; o < nOut; ++o) missingStats[o].assign(nClassesPerOutput[o], 0.0);
    missingCount = 0;
    missingWeight = 0.0;
    missingIndices.clear();
    for (std::size_t p = N; p < X.n_cols; ++p) {
      const std::size_t g = order[p];
      const double w = weights.is_empty() ? 1.0 : static_cast<double>(weights(g));
      for (std::size_t o = 0; o < nOut; ++o) missingStats[o][y.at(o, g)] += w;
      missingWeight += w;
      ++missingCount;
      missingIndices.push_back(g);
    }
    if (N == 0) return;

    const arma::Mat<unsigned long> sortedLabels = gatherColumns(y, order, N);
    const arma::Row<float> sortedValues = gatherFeature(X, f, order, N);
    const arma::Row<float> sortedWeights = gatherWeights(weights, order, N);
    {
      S splitter(sortedValues, sortedWeights, sortedLabels, nClassesPerOutput);
      buildTree(splitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
      order.resize(N);
      processLeaves(order, splitter);
    }
  }
};

}  // namespace binforge
