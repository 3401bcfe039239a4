// The two concrete categorical discretizers: argument checks, then growth over one splitter.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "../core/inner_discretizer.hpp"
#include "../criteria/criterion_kind.hpp"
#include "categorical_classification_splitter.hpp"
#include "categorical_discretizer.hpp"
#include "categorical_regression_splitter.hpp"

namespace binforge {

namespace detail {

// Shared by both Train methods, which call it before beginRun. It only reads its arguments, so a
// throw here changes nothing in the discretizer.
inline void checkCategoricalArguments(const arma::Mat<float>& X,
                                      const arma::Col<unsigned long long>& features,
                                      const arma::Row<float>& weights) {
  // Features are row numbers of X: with 4 rows, 3 passes and 4 throws.
  for (unsigned long long f : features)
    if (f >= X.n_rows) throw std::invalid_argument("feature index out of range for X");
  // An empty weights vector is accepted and means unit weights, which workingWeights fills in
  // later. Any other length must match the sample count, one weight per column of X.
  if (!weights.is_empty() && weights.n_elem != X.n_cols)
    throw std::invalid_argument("sample_weights length must match X.n_cols");
}

// The caller's weights, or 1.0 for every sample (filled into `ones`) when none were given. The
// caller's are used in place rather than copied.
inline const arma::Row<float>& workingWeights(const arma::Row<float>& weights, std::size_t n,
                                              arma::Row<float>& ones) {
  // The result refers to one of the two arguments, so both must outlive every use of it.
  if (!weights.is_empty()) return weights;
  ones.ones(n);
  return ones;
}

}  // namespace detail

// Joins the chain growth and routing of the categorical template to the classification training
// interface. Train builds a splitter for the one run; what stays afterwards is the routing table
// and the per-bin results.
class CategoricalClassificationDiscretizer
    : public CategoricalDiscretizer<std::vector<double>, std::vector<unsigned long>>,
      public ClassificationDiscretizer {
 public:
  using Categorical = CategoricalDiscretizer<std::vector<double>, std::vector<unsigned long>>;

  explicit CategoricalClassificationDiscretizer(CriterionKind criterion = Gini)
      : criterionCode(criterion) {}

  // The qualified call is needed: a plain transform(X, out) would find this override and recurse
  // without end.
  void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& out) const override {
    Categorical::transform(X, out);
  }
  std::size_t routeToBin(const std::vector<float>& featureValues) const override {
    return Categorical::routeToBin(featureValues);
  }
  ~CategoricalClassificationDiscretizer() override = default;

  // Every check runs before anything changes, so a refused call leaves a previous run intact.
  void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
             const arma::Mat<unsigned long>& y, const std::vector<unsigned long>& nClassesPerOutput,
             unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
             unsigned long maxLeafNodes, const arma::Row<float>& weights) override {
    if (y.n_cols != X.n_cols) throw std::invalid_argument("y columns must equal X.n_cols");
    if (nClassesPerOutput.size() != y.n_rows)
      throw std::invalid_argument("nClassesPerOutput length must equal y.n_rows");
    // Counts of {3, 2} pass, while {3, 1} throws because the second output has a single class.
    for (unsigned long k : nClassesPerOutput)
      if (k < 2) throw std::invalid_argument("numClasses must be >= 2");
    detail::checkCategoricalArguments(X, features, weights);
    requireClassificationCriterion(criterionCode);
    // Runs after the length check above, so there is one class count for each row of y.
    checkClassLabels(y, nClassesPerOutput);

    // From here until processLeaves ends the discretizer counts as untrained, so a throw in
    // between leaves it that way. This must also come before the splitter is built, which takes
    // the featureIndices filled here.
    beginRun(features);
    // Declared ahead of the splitter because working may refer to it, and the splitter is used
    // until the end of the run.
    arma::Row<float> ones;
    const arma::Row<float>& working = detail::workingWeights(weights, X.n_cols, ones);
    CategoricalClassificationSplitter splitter(X, working, y, nClassesPerOutput, featureIndices,
                                               criterionCode);
    buildTree(X, splitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
    // Needs the tree state that buildTree sets, and the same splitter, since leaves grown over
    // category codes are summarized from the table it holds.
    processLeaves(splitter);
  }

  CriterionKind criterion() const { return criterionCode; }

 private:
  // Stored unchecked by the constructor; an unsuitable kind is refused at Train.
  CriterionKind criterionCode;
};

// Regression counterpart: float targets and float predictions per bin, with no class counts or
// label range to check.
class CategoricalRegressionDiscretizer
    : public CategoricalDiscretizer<std::vector<double>, std::vector<float>>,
      public RegressionDiscretizer {
 public:
  using Categorical = CategoricalDiscretizer<std::vector<double>, std::vector<float>>;

  explicit CategoricalRegressionDiscretizer(CriterionKind criterion = SquaredError)
      : criterionCode(criterion) {}

  void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& out) const override {
    Categorical::transform(X, out);
  }
  std::size_t routeToBin(const std::vector<float>& featureValues) const override {
    return Categorical::routeToBin(featureValues);
  }
  ~CategoricalRegressionDiscretizer() override = default;

  // Every check runs before anything changes, so a refused call leaves a previous run intact.
  void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
             const arma::Mat<float>& y, unsigned long minLeafSize, double minGainSplit,
             unsigned long maxDepth, unsigned long maxLeafNodes,
             const arma::Row<float>& weights) override {
    if (y.n_cols != X.n_cols) throw std::invalid_argument("y columns must equal X.n_cols");
    detail::checkCategoricalArguments(X, features, weights);
    // Last of the checks, still ahead of beginRun, so a wrong criterion leaves earlier results
    // usable.
    requireRegressionCriterion(criterionCode);

    beginRun(features);
    arma::Row<float> ones;
    const arma::Row<float>& working = detail::workingWeights(weights, X.n_cols, ones);
    // Takes the feature list before y, unlike the classification splitter.
    CategoricalRegressionSplitter splitter(X, working, featureIndices, y, criterionCode);
    buildTree(X, splitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
    processLeaves(splitter);
  }

  CriterionKind criterion() const { return criterionCode; }

 private:
  CriterionKind criterionCode;
};

}  // namespace binforge
