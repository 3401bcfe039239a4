// The generic growth loop: pops candidates from a frontier and splits them while the limits allow.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "frontiers.hpp"

namespace binforge {

// Impurities at or below this count as pure, and a gain may fall short of minGainSplit by up to
// this; 2^-52, the spacing of doubles just above 1.
inline constexpr double kGrowthEpsilon = 0x1p-52;

struct GrowthLimits {
  std::size_t minLeafSize = 1;
  double minGainSplit = 1e-7;
  std::size_t maxDepth = 0;      // 0: no limit
  std::size_t maxLeafNodes = 0;  // 0: no limit, and depth-first growth
  double epsilon = kGrowthEpsilon;
};

// Grows a tree from `root`. Candidate type T needs `depth`, `impurity` and `gain`.
// canSplit(c, minLeafSize) records c's best split and says whether one exists;
// makeChildren(c) returns the children in the order the frontier receives them;
// onSplit(parent, children) records the split in the caller's tree.
// Unsigned arithmetic makes `limit - 1` wrap to "no limit" when a limit is 0.
template <typename T>
void growTree(const GrowthLimits& limits, T& root,
              const std::function<bool(T&, std::size_t)>& canSplit,
              const std::function<std::vector<T>(T&)>& makeChildren,
              const std::function<void(T&, std::vector<T>&)>& onSplit) {
  std::unique_ptr<frontiers::IFrontier<T>> frontier;
  if (limits.maxLeafNodes == 0)
    frontier = std::make_unique<frontiers::Stack<T>>();
  else
    frontier = std::make_unique<frontiers::Heap<T>>();

  const std::size_t depthLimit = limits.maxDepth - 1;      // wraps to max when 0
  const std::size_t leafLimit = limits.maxLeafNodes - 1;   // wraps to max when 0
  std::size_t leafCount = 0;
  // A NaN impurity fails the comparison, so such a root is never pushed.
  if (root.impurity > limits.epsilon && canSplit(root, limits.minLeafSize)) {
    frontier->push(root);
    leafCount = 1;
  }

  while (!frontier->empty() && !(leafCount > leafLimit)) {
    T c = frontier->top();
    frontier->pop();
    if (limits.epsilon >= c.impurity || limits.minGainSplit > c.gain + limits.epsilon ||
        c.depth > depthLimit)
      continue;  // stays a leaf
    std::vector<T> children = makeChildren(c);
    onSplit(c, children);
    for (T& child : children) {
      if (child.impurity > limits.epsilon && child.depth <= depthLimit &&
          canSplit(child, limits.minLeafSize))
        frontier->push(child);
    }
    leafCount += children.size() - 1;
  }
}

}  // namespace binforge
