// Wrapper objects of the Python classes: choose the concrete discretizer from the criterion name.
#pragma once

#include <cctype>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "../categorical/categorical_discretizers.hpp"
#include "../core/classification_splitter.hpp"
#include "../core/univariate_classification.hpp"
#include "../criteria/univariate_regression.hpp"

namespace binforge {

// Trims C-locale whitespace at both ends and lower-cases every byte; inner whitespace stays.
inline std::string normaliseCriterion(std::string c) {
  std::size_t b = 0, e = c.size();
  while (b < e && std::isspace(static_cast<unsigned char>(c[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(c[e - 1]))) --e;
  std::string out = c.substr(b, e - b);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

inline bool isClassificationName(const std::string& n, bool& entropy) {
  if (n == "gini") { entropy = false; return true; }
  if (n == "entropy" || n == "log_loss") { entropy = true; return true; }
  return false;
}

inline bool isRegressionName(const std::string& n, bool& absolute) {
  if (n == "squared_error" || n == "mse") { absolute = false; return true; }
  if (n == "absolute_error" || n == "mae") { absolute = true; return true; }
  return false;
}

inline std::invalid_argument classificationCriterionError(const std::string& n) {
  return std::invalid_argument("criterion must be 'gini', 'entropy', or 'log_loss' (got '" + n + "')");
}
inline std::invalid_argument regressionCriterionError(const std::string& n) {
  return std::invalid_argument("criterion must be 'squared_error' or 'absolute_error' (got '" + n + "')");
}

// Forwards every member to the active alternative of a variant of two univariate discretizers.
template <typename First, typename Second>
class UnivariateWrapper {
 public:
  template <typename... Args>
  void Train(Args&&... args) {
    std::visit([&](auto& d) { d.Train(std::forward<Args>(args)...); }, held);
  }
  void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& out) const {
    std::visit([&](const auto& d) { d.transform(X, out); }, held);
  }
  template <typename F>
  decltype(auto) visit(F&& f) const { return std::visit(std::forward<F>(f), held); }
  std::size_t getNumLeaves() const {
    return std::visit([](const auto& d) { return d.getNumLeaves(); }, held);
  }
  void setNumLeaves(std::size_t n) {
    std::visit([n](auto& d) { d.setNumLeaves(n); }, held);
  }

 protected:
  std::variant<First, Second> held;  // alternative 0 until the constructor chooses
};

class UnivariateClassificationDiscretizerPy
    : public UnivariateWrapper<UnivariateClassificationDiscretizer<GiniSplitter>,
                               UnivariateClassificationDiscretizer<EntropySplitter>> {
 public:
  explicit UnivariateClassificationDiscretizerPy(std::string criterion) {
    const std::string n = normaliseCriterion(std::move(criterion));
    bool entropy = false;
    if (!isClassificationName(n, entropy)) throw classificationCriterionError(n);
    if (entropy) held.emplace<1>(); else held.emplace<0>();
  }
};

class UnivariateRegressionDiscretizerPy
    : public UnivariateWrapper<UnivariateRegressionDiscretizer<SquaredErrorSplitter>,
                               UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>> {
 public:
  explicit UnivariateRegressionDiscretizerPy(std::string criterion) {
    const std::string n = normaliseCriterion(std::move(criterion));
    bool absolute = false;
    if (!isRegressionName(n, absolute)) throw regressionCriterionError(n);
    if (absolute) held.emplace<1>(); else held.emplace<0>();
  }
};

inline CriterionKind classificationKind(std::string criterion) {
  const std::string n = normaliseCriterion(std::move(criterion));
  bool entropy = false;
  if (!isClassificationName(n, entropy)) throw classificationCriterionError(n);
  return entropy ? CriterionKind::Entropy : CriterionKind::Gini;
}

inline CriterionKind regressionKind(std::string criterion) {
  const std::string n = normaliseCriterion(std::move(criterion));
  bool absolute = false;
  if (!isRegressionName(n, absolute)) throw regressionCriterionError(n);
  return absolute ? CriterionKind::AbsoluteError : CriterionKind::SquaredError;
}

class CategoricalClassificationDiscretizerPy {
 public:
  explicit CategoricalClassificationDiscretizerPy(std::string criterion)
      : held(classificationKind(std::move(criterion))) {}
  template <typename... Args>
  void Train(Args&&... args) {
    held.Train(std::forward<Args>(args)...);
  }
  CategoricalClassificationDiscretizer held;
};

class CategoricalRegressionDiscretizerPy {
 public:
  explicit CategoricalRegressionDiscretizerPy(std::string criterion)
      : held(regressionKind(std::move(criterion))) {}
  template <typename... Args>
  void Train(Args&&... args) {
    held.Train(std::forward<Args>(args)...);
  }
  CategoricalRegressionDiscretizer held;
};

}  // namespace binforge
