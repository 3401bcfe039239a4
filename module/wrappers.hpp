// Wrapper objects of the Python classes: choose the concrete discretizer from the criterion name.
#pragma once

#include <cctype>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "../categorical/categorical_discretizers.hpp"
#include "../core/classification_splitter.hpp"
#include "../core/univariate_classification.hpp"
#include "../criteria/criterion_kind.hpp"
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

// Every accepted criterion name of one target type, and the message that refuses the others.
struct CriterionNames {
  struct Entry {
    const char* name;
    CriterionKind kind;
  };
  std::vector<Entry> entries;
  const char* expected;
};

inline const CriterionNames kClassificationCriteria{
    {{"gini", Gini}, {"entropy", Entropy}, {"log_loss", Entropy}},
    "'gini', 'entropy', or 'log_loss'"};
inline const CriterionNames kRegressionCriteria{
    {{"squared_error", SquaredError}, {"mse", SquaredError},
     {"absolute_error", AbsoluteError}, {"mae", AbsoluteError}},
    "'squared_error' or 'absolute_error'"};

// The kind a criterion name stands for, after normalisation; other names are refused.
inline CriterionKind parseCriterion(std::string criterion, const CriterionNames& names) {
  const std::string n = normaliseCriterion(std::move(criterion));
  for (const auto& entry : names.entries)
    if (n == entry.name) return entry.kind;
  throw std::invalid_argument(std::string("criterion must be ") + names.expected + " (got '" + n +
                              "')");
}

// The shape of the four Python classes' objects: one of a few discretizers, chosen from the
// criterion by the constructor. visit reaches the one held; Train and setNumLeaves go through it.
// `Target` is the label type of y.
template <typename Target, typename... Discretizers>
class DiscretizerWrapper {
 public:
  using TargetType = Target;

  template <typename... Args>
  void Train(Args&&... args) {
    visit([&](auto& d) { d.Train(std::forward<Args>(args)...); });
  }
  template <typename F>
  decltype(auto) visit(F&& f) const { return std::visit(std::forward<F>(f), held); }
  template <typename F>
  decltype(auto) visit(F&& f) { return std::visit(std::forward<F>(f), held); }
  void setNumLeaves(std::size_t n) {
    visit([n](auto& d) { d.setNumLeaves(n); });
  }

 protected:
  std::variant<Discretizers...> held;  // alternative 0 until the constructor chooses
};

class UnivariateClassificationDiscretizerPy
    : public DiscretizerWrapper<unsigned long, UnivariateClassificationDiscretizer<GiniSplitter>,
                                UnivariateClassificationDiscretizer<EntropySplitter>> {
 public:
  explicit UnivariateClassificationDiscretizerPy(std::string criterion) {
    if (parseCriterion(std::move(criterion), kClassificationCriteria) == Entropy) held.emplace<1>();
  }
};

class UnivariateRegressionDiscretizerPy
    : public DiscretizerWrapper<float, UnivariateRegressionDiscretizer<SquaredErrorSplitter>,
                                UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>> {
 public:
  explicit UnivariateRegressionDiscretizerPy(std::string criterion) {
    if (parseCriterion(std::move(criterion), kRegressionCriteria) == AbsoluteError)
      held.emplace<1>();
  }
};

class CategoricalClassificationDiscretizerPy
    : public DiscretizerWrapper<unsigned long, CategoricalClassificationDiscretizer> {
 public:
  explicit CategoricalClassificationDiscretizerPy(std::string criterion) {
    held.emplace<0>(parseCriterion(std::move(criterion), kClassificationCriteria));
  }
};

class CategoricalRegressionDiscretizerPy
    : public DiscretizerWrapper<float, CategoricalRegressionDiscretizer> {
 public:
  explicit CategoricalRegressionDiscretizerPy(std::string criterion) {
    held.emplace<0>(parseCriterion(std::move(criterion), kRegressionCriteria));
  }
};

}  // namespace binforge
