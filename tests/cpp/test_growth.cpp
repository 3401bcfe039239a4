// Frontier containers and the growth loop, driven with a synthetic candidate type.
#include <doctest/doctest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/frontiers.hpp"
#include "core/growth_loop.hpp"

using namespace binforge;

namespace {
// Tests build nodes positionally as depth, impurity, gain, id, so reordering the fields would
// change their meaning.
struct Node {
  std::size_t depth = 0;
  double impurity = 1.0;
  double gain = 0.0;
  int id = 0;
};

// A complete binary tree where node id has children 2id+1, 2id+2 and gain given by a table.
struct Synthetic {
  // The table is indexed by node id and its length ends the tree: ids past it cannot split.
  std::vector<double> gains;
  std::vector<int> splitOrder;
  int canSplitCalls = 0;
  // Writes the gain into the node, which the growth loop then uses for ordering and for the
  // minimum gain test. The count includes refused nodes.
  bool canSplit(Node& n, std::size_t) {
    ++canSplitCalls;
    if (n.id >= static_cast<int>(gains.size())) return false;
    n.gain = gains[n.id];
    return true;
  }
  std::vector<Node> children(Node& n) {
    // The child 2id+2 comes first, so a last-in, first-out frontier takes 2id+1 before it.
    return {Node{n.depth + 1, 1.0, 0.0, 2 * n.id + 2}, Node{n.depth + 1, 1.0, 0.0, 2 * n.id + 1}};
  }
  void grow(GrowthLimits limits, Node root = Node{}) {
    growTree<Node>(limits, root, [this](Node& n, std::size_t m) { return canSplit(n, m); },
                   [this](Node& n) { return children(n); },
                   [this](Node& p, std::vector<Node>&) { splitOrder.push_back(p.id); });
  }
};
}  // namespace

TEST_CASE("heap pops the largest gain under the weak order of doubles") {
  frontiers::Heap<Node> heap;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The expected order is NaN, 3, 1, -0.0, minus infinity, NaN with the sign bit set. The sign
  // decides whether a NaN sorts above or below all numbers.
  for (double g : {1.0, -std::numeric_limits<double>::infinity(), nan, -nan, 3.0, -0.0})
    heap.push(Node{0, 1.0, g, 0});
  CHECK(std::isnan(heap.top().gain));
  CHECK(!std::signbit(heap.top().gain));
  heap.pop();
  CHECK(heap.top().gain == 3.0);
  heap.pop();
  CHECK(heap.top().gain == 1.0);
  heap.pop();
  // The stored value is -0.0, which compares equal to 0.0.
  CHECK(heap.top().gain == 0.0);
  heap.pop();
  CHECK(heap.top().gain == -std::numeric_limits<double>::infinity());
  heap.pop();
  CHECK(std::isnan(heap.top().gain));
  heap.pop();
  CHECK(heap.empty());
}

TEST_CASE("stack is last in, first out") {
  frontiers::Stack<Node> stack;
  for (int i = 0; i < 3; ++i) stack.push(Node{0, 1.0, 0.0, i});
  CHECK(stack.size() == 3);
  CHECK(stack.top().id == 2);
  stack.pop();
  CHECK(stack.top().id == 1);
}

TEST_CASE("growth limits") {
  // Every split turns one leaf into two, so a limit of L leaves allows L - 1 splits.
  SUBCASE("maxLeafNodes 1 never splits; 2 splits only the root") {
    Synthetic s{{5, 4, 3, 2, 1, 1, 1}};
    s.grow(GrowthLimits{1, 0.0, 0, 1});
    CHECK(s.splitOrder.empty());
    Synthetic t{{5, 4, 3, 2, 1, 1, 1}};
    t.grow(GrowthLimits{1, 0.0, 0, 2});
    CHECK(t.splitOrder == std::vector<int>{0});
  }
  SUBCASE("best-first spends the budget on the largest gains") {
    // root 0 -> children 1 (gain 1), 2 (gain 9); 2 -> 5 (gain 8), 6 (gain 0.5)
    Synthetic s{{5, 1, 9, 0, 0, 8, 0.5}};
    // Four leaves allow three splits. After 0 and 2, the open nodes have gains 1, 8 and 0.5, so
    // node 5 wins over node 1, which has waited longer.
    s.grow(GrowthLimits{1, 0.0, 0, 4});
    CHECK(s.splitOrder == std::vector<int>{0, 2, 5});
  }
  SUBCASE("depth-first without a budget splits the last child first") {
    Synthetic s{{5, 1, 9}};
    // A zero for depth or leaf count means no limit. Nodes 3 to 6 are offered too but lie past the
    // table.
    s.grow(GrowthLimits{1, 0.0, 0, 0});
    CHECK(s.splitOrder == std::vector<int>{0, 1, 2});
  }
  SUBCASE("maxDepth 1 lets only the root split; children are never offered to canSplit") {
    Synthetic s{{5, 1, 9}};
    s.grow(GrowthLimits{1, 0.0, 1, 0});
    CHECK(s.splitOrder == std::vector<int>{0});
    CHECK(s.canSplitCalls == 1);
  }
  SUBCASE("minGainSplit compares with gain plus 2^-52; NaN gains pass") {
    Synthetic s{{0.5, 0.4, std::numeric_limits<double>::quiet_NaN()}};
    // Node 1 fails since 0.4 is below 0.45.
    s.grow(GrowthLimits{1, 0.45, 0, 0});
    CHECK(s.splitOrder == std::vector<int>{0, 2});
    Synthetic t{{0.1}};
    t.grow(GrowthLimits{1, 0.5, 0, 0});
    CHECK(t.splitOrder.empty());
    // The one call shows that the gain test comes after canSplit, which supplies the gain.
    CHECK(t.canSplitCalls == 1);
  }
  SUBCASE("a pure or NaN-impurity root calls nothing") {
    // The impurity 1e-17 is below 2^-52 and counts as pure. The table would allow a split, so only
    // the impurity stops growth.
    for (double imp : {0.0, 1e-17, std::numeric_limits<double>::quiet_NaN()}) {
      Synthetic s{{5}};
      s.grow(GrowthLimits{}, Node{0, imp, 0.0, 0});
      CHECK(s.canSplitCalls == 0);
      CHECK(s.splitOrder.empty());
    }
  }
}
