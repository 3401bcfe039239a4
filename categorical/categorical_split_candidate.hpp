// CategoricalSplitCandidate: one node of a growing one-against-rest tree and its best split.
#pragma once

#include <cstddef>
#include <vector>

#include "../core/inner_discretizer.hpp"

namespace binforge {

struct CategoricalSplitCandidate {
  std::size_t depth = 0;                    // 0 for the root
  std::size_t nodeIndex = 0;                // entry in the discretizer's node table
  BinRows samples;                          // column numbers of X, ascending
  std::vector<unsigned long> features;      // indicator rows still usable, in feature-list order
  std::size_t sampleCount = 0;              // samples.size()
  double weightSum = 0.0;                   // sum of the samples' weights, in list order
  double impurity = 0.0;                    // the splitter's score of `samples`
  double gain = 0.0;                        // gain of the best split; 0 when none was found
  std::size_t bestFeature = 0;              // indicator row of the best split
  BinRows memberSamples;                    // samples of the best split having bestFeature
  BinRows restSamples;                      // the other samples
  bool terminal = false;                    // member child of a split: never searched or split
};

}  // namespace binforge
