// Categorical discretizer: grows a chain of one-against-rest splits, numbers its leaves, routes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "../core/growth_loop.hpp"
#include "../core/inner_discretizer.hpp"
#include "categorical_node.hpp"
#include "categorical_split_candidate.hpp"
#include "categorical_splitter.hpp"

namespace binforge {

// Every inner node tests one indicator row; its member child is always a leaf and only its rest
// child may split again, so the tree is a chain. Bins are numbered in the order leaves become
// final; one extra bin, always last and empty after training, takes samples with no trained
// category.
template <typename Stats, typename Labels>
class CategoricalDiscretizer : public virtual InnerDiscretizer<Stats> {
 public:
  using Splitter = CategoricalSplitter<Stats, Labels>;
  using Candidate = CategoricalSplitCandidate;

  void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& out) const override {
    this->requireTrained();
    out.set_size(X.n_cols);
    if (X.n_cols == 0) return;
    const std::size_t extra = extraBin();
    if (featureIndices.empty()) {
      out.fill(extra);
      return;
    }
    for (std::size_t s = 0; s < X.n_cols; ++s) {
      bool active = false;
      for (unsigned long f : featureIndices) {
        if (X(f, s) >= 0.5f) {  // checked access: a short X fails when the scan reaches the row
          active = true;
          break;
        }
      }
      out[s] = active ? routeColumn(X, s) : extra;
    }
  }

  std::size_t routeToBin(const std::vector<float>& featureValues) const override {
    if (featureValues.size() != featureIndices.size())
      throw std::invalid_argument("featureValues length must match trained featureIndices count");
    this->requireTrained();
    if (std::none_of(featureValues.begin(), featureValues.end(), [](float v) { return v >= 0.5f; }))
      return extraBin();
    std::size_t n = 0;
    while (!nodes.at(n).isLeaf) {
      const auto it = std::find(featureIndices.begin(), featureIndices.end(), nodes[n].splitFeature);
      if (it == featureIndices.end())
        throw std::runtime_error("routing split feature not in featureIndices");
      if (featureValues[static_cast<std::size_t>(it - featureIndices.begin())] >= 0.5f)
        return nodes[n].memberBin;
      n = nodes[n].restChild;
    }
    return nodes[n].bin;
  }

  ~CategoricalDiscretizer() override = default;

  // Grows the chain. Clears the trained state first: a run that fails from here on leaves the
  // discretizer untrained rather than half old, half new. overCodes = false keeps to sample
  // lists even where the splitter could do without them.
  void buildTree([[maybe_unused]] const arma::Mat<float>& X, Splitter& splitter,
                 unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
                 unsigned long maxLeafNodes, bool overCodes = true) {
    this->trainedState = 0;
    this->inSampleDiscretizations.clear();
    this->leafNodeCounts.clear();
    this->leafNodeWeights.clear();
    this->leafNodeStats.clear();
    this->numLeaves = 0;
    binPredictions.clear();
    nodes.clear();
    leaves.clear();
    leafCodes.clear();
    nodes.emplace_back();
    treeState = 0;
    // One-hot runs grow without sample lists; the leaves get theirs at the end.
    const bool coded = overCodes && splitter.beginCodedChain();

    const GrowthLimits limits{minLeafSize, minGainSplit, maxDepth, maxLeafNodes, kGrowthEpsilon};
    // The one candidate that may still split, kept whole with its best split; whichever is never
    // split becomes a leaf. There is at most one, since only a rest child can be pushed and a
    // split yields one. The growth loop gets a handle instead, the same candidate without its
    // sample lists, which the loop never reads, so that it copies no list; the lists stay here
    // and move on to the children.
    struct Pending {
      Candidate node;
      typename Splitter::BestSides sides;
    };
    std::optional<Pending> pending;
    Candidate root = coded ? splitter.makeCodedRoot() : splitter.makeRoot();
    root.nodeIndex = 0;
    Candidate rootHandle = handleOf(root);
    pending.emplace(Pending{std::move(root), {}});

    // The loop asks about each candidate once, right after its tests on impurity and depth.
    std::function<bool(Candidate&, std::size_t)> canSplit = [&](Candidate& c, std::size_t m) {
      if (c.terminal || !pending || pending->node.nodeIndex != c.nodeIndex) return false;
      const bool found = coded ? splitter.findBestCodedSplit(pending->node, m, pending->sides)
                               : splitter.findBestSplit(pending->node, m, pending->sides);
      c = handleOf(pending->node);  // the loop pushes what the search recorded
      if (found) nodes[c.nodeIndex].isLeaf = false;
      return found;
    };
    std::function<std::vector<Candidate>(Candidate&)> makeChildren = [&](Candidate&) {
      Pending parent = std::move(*pending);
      pending.reset();
      if (coded) return splitter.makeCodedChildren(parent.node, parent.sides);
      return splitter.makeChildren(std::move(parent.node), parent.sides);
    };
    std::function<void(Candidate&, std::vector<Candidate>&)> onSplit =
        [&](Candidate& parent, std::vector<Candidate>& children) {
          Candidate& rest = children[0];
          Candidate& member = children[1];
          // The member child is terminal: the loop reads only its flags after this.
          const std::size_t memberBin = addLeaf(std::move(member.samples));
          if (coded) leafCodes.push_back({splitter.codeOfFeature(parent.bestFeature)});
          const std::size_t p = parent.nodeIndex;
          nodes[p].isLeaf = false;
          nodes[p].splitFeature = parent.bestFeature;
          nodes[p].memberBin = memberBin;
          rest.nodeIndex = nodes.size();
          nodes.emplace_back();
          nodes[p].restChild = rest.nodeIndex;
          Candidate handle = handleOf(rest);
          pending.emplace(Pending{std::move(rest), {}});
          rest = std::move(handle);  // what the loop tests and may push
        };
    growTree<Candidate>(limits, rootHandle, canSplit, makeChildren, onSplit);
    // Not pushed, or pushed and never split: a leaf, numbered after every leaf made so far.
    if (pending) {
      makeLeaf(pending->node.nodeIndex, std::move(pending->node.samples));
      if (coded) leafCodes.push_back(splitter.liveCodeList());
    }
    if (coded) {
      // Every code is in exactly one leaf: split off into a member leaf, or still in the last.
      std::vector<std::size_t> leafOfCode(splitter.codeCount(), leaves.size());
      for (std::size_t l = 0; l < leafCodes.size(); ++l)
        for (std::size_t c : leafCodes[l]) leafOfCode[c] = l;
      if (std::find(leafOfCode.begin(), leafOfCode.end(), leaves.size()) != leafOfCode.end())
        throw std::logic_error("a category code belongs to no leaf");
      std::vector<BinRows> lists =
          splitter.codedLeafLists(leafOfCode, leaves.size());
      for (std::size_t l = 0; l < leaves.size(); ++l) leaves[l] = std::move(lists[l]);
    }
    treeState = 1;
    this->numLeaves = leaves.size();
  }

  // Turns the leaves into bins 0 .. numLeaves-1 and appends the empty extra bin. The leaves'
  // lists move into the bins rather than being copied.
  void processLeaves(Splitter& splitter) {
    if (treeState != 1) throw std::runtime_error("tree must be fit before leaves are processed");
    this->inSampleDiscretizations.clear();
    binPredictions.clear();
    this->leafNodeStats.clear();
    this->leafNodeCounts.clear();
    this->leafNodeWeights.clear();
    for (std::size_t l = 0; l < leaves.size(); ++l) {
      BinRows& leaf = leaves[l];
      typename Splitter::LeafSummary summary;
      if (l >= leafCodes.size() || !splitter.summarizeCodes(leafCodes[l], summary))
        summary = splitter.summarize(leaf);
      binPredictions.push_back(std::move(summary.prediction));
      this->leafNodeStats.push_back(std::move(summary.stats));
      this->leafNodeCounts.push_back(leaf.size());
      this->leafNodeWeights.push_back(summary.weight);
      this->inSampleDiscretizations.push_back(std::move(leaf));
    }
    leaves.clear();
    treeState = 2;
    std::vector<Stats> zeros = this->leafNodeStats.front();
    for (Stats& stats : zeros) std::fill(stats.begin(), stats.end(), 0.0);
    this->inSampleDiscretizations.emplace_back();
    this->leafNodeStats.push_back(std::move(zeros));
    this->leafNodeCounts.push_back(0);
    this->leafNodeWeights.push_back(0.0);
    binPredictions.emplace_back();
    this->trainedState = 1;
  }

  // One prediction per bin, the extra bin's empty.
  const std::vector<Labels>& getBinPredictions() const {
    this->requireTrained();
    return binPredictions;
  }
  const std::vector<unsigned long>& getFeatureIndices() const { return featureIndices; }
  const std::vector<CategoricalNode>& getNodes() const { return nodes; }
  // The leaves' lists between growth and processLeaves, which moves them into the bins.
  const std::vector<BinRows>& getLeaves() const { return leaves; }
  int getTreeState() const { return treeState; }

 protected:
  // Starts a training run whose checks have passed: the previous outputs stop counting before
  // the indicator rows they were made for are replaced.
  void beginRun(const arma::Col<unsigned long long>& features) {
    this->trainedState = 0;
    featureIndices.assign(features.begin(), features.end());
  }

  int treeState = 0;                           // 0 growing, 1 grown, 2 leaves processed
  std::vector<unsigned long> featureIndices;   // indicator rows of the last run, caller's order
  std::vector<Labels> binPredictions;          // per bin, the extra bin included
  std::vector<CategoricalNode> nodes;          // routing table; entry 0 is the root
  std::vector<BinRows> leaves;                 // per tree leaf, in bin order
  // Per tree leaf of a run grown over category codes, the codes whose samples it holds; empty
  // for a run grown over sample lists.
  std::vector<std::vector<std::size_t>> leafCodes;

 private:
  std::size_t extraBin() const { return this->leafNodeStats.size() - 1; }

  std::size_t addLeaf(BinRows samples) {
    leaves.push_back(std::move(samples));
    return leaves.size() - 1;
  }

  void makeLeaf(std::size_t node, BinRows samples) {
    const std::size_t bin = addLeaf(std::move(samples));
    nodes[node].isLeaf = true;
    nodes[node].bin = bin;
  }

  // A candidate without its lists: all that the growth loop reads (depth, impurity, gain, flags).
  static Candidate handleOf(const Candidate& c) {
    Candidate handle;
    handle.depth = c.depth;
    handle.nodeIndex = c.nodeIndex;
    handle.sampleCount = c.sampleCount;
    handle.weightSum = c.weightSum;
    handle.impurity = c.impurity;
    handle.gain = c.gain;
    handle.bestFeature = c.bestFeature;
    handle.terminal = c.terminal;
    return handle;
  }

  // Walks the chain for column s: the first tested category it has, else the final rest leaf.
  std::size_t routeColumn(const arma::Mat<float>& X, std::size_t s) const {
    std::size_t n = 0;
    while (!nodes[n].isLeaf) {
      if (X(nodes[n].splitFeature, s) >= 0.5f) return nodes[n].memberBin;
      n = nodes[n].restChild;
    }
    return nodes[n].bin;
  }
};

}  // namespace binforge
