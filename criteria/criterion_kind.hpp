// Integer codes naming a discretizer's criterion, and the checks that refuse the wrong kind.
#pragma once

#include <stdexcept>

namespace binforge {

// The values are part of the interface (3 is deliberately unused).
enum CriterionKind : int { Entropy = 0, Gini = 1, SquaredError = 2, AbsoluteError = 4 };

inline constexpr const char* kClassificationCriterionMessage =
    "CategoricalClassificationSplitter requires Gini or Entropy";
inline constexpr const char* kRegressionCriterionMessage =
    "CategoricalRegressionSplitter requires SquaredError or AbsoluteError";

// Criteria that score class counts, and criteria that score real targets.
constexpr bool isClassificationCriterion(CriterionKind k) { return k == Entropy || k == Gini; }
constexpr bool isRegressionCriterion(CriterionKind k) {
  return k == SquaredError || k == AbsoluteError;
}

// The code itself when it is of the kind asked for; any other code is refused.
inline CriterionKind requireClassificationCriterion(CriterionKind k) {
  if (!isClassificationCriterion(k)) throw std::invalid_argument(kClassificationCriterionMessage);
  return k;
}
inline CriterionKind requireRegressionCriterion(CriterionKind k) {
  if (!isRegressionCriterion(k)) throw std::invalid_argument(kRegressionCriterionMessage);
  return k;
}

}  // namespace binforge
