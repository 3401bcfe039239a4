// UnivariateSplitCandidate: one node of a growing univariate tree and its best split.
#pragma once

#include <cstddef>

namespace binforge {

// Positions are indices into the training order sorted by feature value; ranges are inclusive.
struct UnivariateSplitCandidate {
  std::size_t depth = 0;        // 0 for the root
  std::size_t begin = 0;        // first position of the node
  std::size_t end = 0;          // last position of the node (inclusive)
  std::size_t sampleCount = 0;  // end - begin + 1
  double weightSum = 0.0;
  double impurity = 0.0;
  double gain = 0.0;            // 0 until a best split is found
  double threshold = 0.0;       // values <= threshold go left
  double upperBound = 0.0;      // upper end of the node's value interval
  std::size_t leftBegin = 0, leftEnd = 0;
  std::size_t rightBegin = 0, rightEnd = 0;
  std::size_t leftSampleCount = 0, rightSampleCount = 0;
  double leftWeightSum = 0.0, rightWeightSum = 0.0;
  double leftImpurity = 0.0, rightImpurity = 0.0;
};

}  // namespace binforge
