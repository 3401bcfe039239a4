// Integer codes naming the criterion of a categorical discretizer.
#pragma once

namespace binforge {

// The values are part of the interface (3 is deliberately unused).
enum CriterionKind : int { Entropy = 0, Gini = 1, SquaredError = 2, AbsoluteError = 4 };

}  // namespace binforge
