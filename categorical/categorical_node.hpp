// CategoricalNode: one entry of the routing table of a one-against-rest chain.
#pragma once

#include <cstddef>

namespace binforge {

struct CategoricalNode {
  bool isLeaf = true;
  std::size_t bin = 0;           // bin number of a leaf
  std::size_t splitFeature = 0;  // indicator row tested by an inner node
  std::size_t restChild = 0;     // index in the table of the inner node's rest child
  std::size_t memberBin = 0;     // bin of the inner node's member child (always a leaf, no entry)
};

}  // namespace binforge
