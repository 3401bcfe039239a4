// Template base of the categorical splitters: root, one-against-rest best-split search, children.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include "../core/armadillo.hpp"
#include "categorical_split_candidate.hpp"
#include "indicator_masks.hpp"
#include "side_sums.hpp"

namespace binforge {

// A node is split by one indicator row f: the samples with X(f, s) >= 0.5 (the member side)
// against all others (the rest side). The virtual score/predict/statsForSamples work on one
// explicit sample list and are the reference semantics. The search does not call them once per
// side: a concrete splitter evaluates every candidate row of a node in one pass (`evaluate`),
// producing the same per-side weights and scores that score() would give each side.
template <typename Stats, typename Labels>
class CategoricalSplitter {
 public:
  using NodeStats = std::vector<Stats>;
  using SampleList = BinRows;

  CategoricalSplitter(const arma::Mat<float>& X, const arma::Row<float>& weights,
                      const std::vector<unsigned long>& featureList)
      : X(X), weights(weights), featureList(featureList), masks(X) {}
  virtual ~CategoricalSplitter() = default;
  CategoricalSplitter(const CategoricalSplitter&) = delete;
  CategoricalSplitter& operator=(const CategoricalSplitter&) = delete;

  virtual Labels predict(const SampleList& samples) = 0;
  virtual double score(const SampleList& samples) = 0;
  virtual NodeStats statsForSamples(const SampleList& samples) = 0;

  // Every sample of X, every row of the feature list.
  CategoricalSplitCandidate makeRoot() {
    CategoricalSplitCandidate root;
    root.samples.resize(X.n_cols);
    std::iota(root.samples.begin(), root.samples.end(), 0ul);
    root.features = featureList;
    root.sampleCount = root.samples.size();
    const ListScan scan = scanList(root.samples);
    root.weightSum = scan.weight;
    root.impurity = nodeScore(root.samples, scan);
    return root;
  }

  // Weight and score() of the two sides of a best split, as its children will have them.
  struct BestSides {
    double restWeight = 0.0, restScore = 0.0;
    double memberWeight = 0.0, memberScore = 0.0;
    std::size_t restCount = 0, memberCount = 0;
  };

  // Best one-against-rest split of c over c.features; ties go to the row listed first. A found
  // split may have a zero or negative gain: the growth limits decide whether it is used.
  bool findBestSplit(CategoricalSplitCandidate& c, std::size_t minLeafSize) {
    BestSides sides;
    return findBestSplit(c, minLeafSize, sides);
  }
  // As above, also reporting the winner's sides, so that its children need no pass of their own.
  bool findBestSplit(CategoricalSplitCandidate& c, std::size_t minLeafSize, BestSides& sides) {
    if (c.terminal) return false;
    const ListScan scan = scanList(c.samples);
    const double W = scan.weight;
    if (!worthSearching(c, c.samples.empty(), W)) return false;

    std::vector<std::size_t> slots, slotOfFeature;
    planSlots(c.features, slots, slotOfFeature);
    NodeEvaluation ev;
    evaluate(c.samples, scan.ascending, slots, minLeafSize, ev);

    std::size_t bestIndex = 0;
    double best = 0.0;
    if (!chooseBest(c, ev, slotOfFeature, minLeafSize, W, bestIndex, best)) return false;
    // Only the winner's two sides are materialised.
    const std::size_t slot = slots[slotOfFeature[bestIndex]];
    const SideTotals& bestMember = ev.member[slotOfFeature[bestIndex]];
    const SideTotals& bestRest = ev.rest[slotOfFeature[bestIndex]];
    sides = {bestRest.weight,  bestRest.score,  bestMember.weight,
             bestMember.score, bestRest.count, bestMember.count};
    SampleList member(bestMember.count);
    SampleList rest(bestRest.count);
    unsigned long* next[2] = {rest.data(), member.data()};
    if (masks.singleCategory()) {
      const std::uint16_t* codes = masks.codes();
      for (unsigned long s : c.samples) *next[codes[s] == slot]++ = s;
    } else {
      for (unsigned long s : c.samples) *next[IndicatorMasks::test(masks.of(s), slot)]++ = s;
    }
    c.bestFeature = c.features[bestIndex];
    c.memberSamples = std::move(member);
    c.restSamples = std::move(rest);
    c.gain = best;
    return true;
  }

  // Sum of the weights in list order, each widened first.
  double weightOf(const SampleList& samples) const {
    double W = 0.0;
    for (unsigned long s : samples) W += static_cast<double>(weights(s));
    return W;
  }

  // The rest child, then the member child, of a candidate whose best split was found.
  std::vector<CategoricalSplitCandidate> makeChildren(const CategoricalSplitCandidate& parent) {
    return childrenOf(parent, SampleList(parent.restSamples), SampleList(parent.memberSamples),
                      nullptr);
  }
  // As above, taking the split lists over from a parent that is not needed afterwards.
  std::vector<CategoricalSplitCandidate> makeChildren(CategoricalSplitCandidate&& parent) {
    SampleList rest = std::move(parent.restSamples);
    SampleList member = std::move(parent.memberSamples);
    return childrenOf(parent, std::move(rest), std::move(member), nullptr);
  }
  // As above, with the sides that the search reported for this very split: the same sums over
  // the same lists, so the children come out identical without another pass.
  std::vector<CategoricalSplitCandidate> makeChildren(CategoricalSplitCandidate&& parent,
                                                      const BestSides& sides) {
    SampleList rest = std::move(parent.restSamples);
    SampleList member = std::move(parent.memberSamples);
    return childrenOf(parent, std::move(rest), std::move(member), &sides);
  }

  // --- Chains over category codes ---
  // When no sample has more than one of the run's categories, a node of the chain holds exactly
  // the samples whose category has not been split off yet. Such a node needs no sample list:
  // candidates then carry counts and sums only, and the leaves' lists are made in one pass at
  // the end. A criterion takes this road only where it gives every sum bit for bit as the
  // list passes would.

  // Prepares a chain over codes for the whole feature list; false when the run must use lists.
  bool beginCodedChain() {
    if (X.n_cols == 0 || sampleLimit() < X.n_cols || !codedChainSupported()) return false;
    masks.addRows(featureList);
    if (!masks.singleCategory()) return false;
    const std::size_t nCodes = masks.slotCount() + 1;
    liveCodes.assign(nCodes, 1);
    codeCounts.assign(nCodes, 0);
    const std::uint16_t* codes = masks.codes();
    for (std::size_t s = 0; s < X.n_cols; ++s) ++codeCounts[codes[s]];
    prepareCodedChain();
    return true;
  }

  // The root of a chain over codes: as makeRoot, with no list.
  CategoricalSplitCandidate makeCodedRoot() {
    CategoricalSplitCandidate root;
    root.features = featureList;
    root.sampleCount = X.n_cols;
    NodeEvaluation ev;
    evaluateCoded({}, 0, ev);
    root.weightSum = ev.node.weight;
    root.impurity = ev.node.weight <= 0.0 ? 0.0 : ev.node.score;
    return root;
  }

  // findBestSplit for the current node of a chain over codes; records no lists.
  bool findBestCodedSplit(CategoricalSplitCandidate& c, std::size_t minLeafSize,
                          BestSides& sides) {
    if (c.terminal) return false;
    const double W = c.weightSum;  // the list's weight, as the parent's search summed it
    if (!worthSearching(c, c.sampleCount == 0, W)) return false;
    std::vector<std::size_t> slots, slotOfFeature;
    planSlots(c.features, slots, slotOfFeature);
    NodeEvaluation ev;
    evaluateCoded(slots, minLeafSize, ev);
    std::size_t bestIndex = 0;
    double best = 0.0;
    if (!chooseBest(c, ev, slotOfFeature, minLeafSize, W, bestIndex, best)) return false;
    const SideTotals& bestMember = ev.member[slotOfFeature[bestIndex]];
    const SideTotals& bestRest = ev.rest[slotOfFeature[bestIndex]];
    sides = {bestRest.weight,  bestRest.score,  bestMember.weight,
             bestMember.score, bestRest.count, bestMember.count};
    c.bestFeature = c.features[bestIndex];
    c.gain = best;
    return true;
  }

  // Children of the current node of a chain over codes; its best category leaves the chain.
  std::vector<CategoricalSplitCandidate> makeCodedChildren(const CategoricalSplitCandidate& parent,
                                                           const BestSides& sides) {
    std::vector<CategoricalSplitCandidate> children = childrenOf(parent, {}, {}, &sides);
    children[0].sampleCount = sides.restCount;
    children[1].sampleCount = sides.memberCount;
    const std::size_t slot = masks.slotOf(parent.bestFeature);
    liveCodes[slot] = 0;
    removeCode(slot);
    return children;
  }

  // Codes still in the chain's current node (the no-category code included).
  std::vector<std::size_t> liveCodeList() const {
    std::vector<std::size_t> codes;
    for (std::size_t c = 0; c < liveCodes.size(); ++c)
      if (liveCodes[c]) codes.push_back(c);
    return codes;
  }
  std::size_t codeOfFeature(std::size_t row) { return masks.slotOf(row); }
  std::size_t codeCount() const { return codeCounts.size(); }

  // The samples of each leaf, ascending, from the leaf of every code, in one pass.
  std::vector<SampleList> codedLeafLists(const std::vector<std::size_t>& leafOfCode,
                                         std::size_t nLeaves) const {
    std::vector<SampleList> lists(nLeaves);
    std::vector<std::size_t> sizes(nLeaves, 0);
    for (std::size_t c = 0; c < codeCounts.size(); ++c) sizes[leafOfCode[c]] += codeCounts[c];
    std::vector<unsigned long*> next(nLeaves);
    for (std::size_t l = 0; l < nLeaves; ++l) {
      lists[l].resize(sizes[l]);
      next[l] = lists[l].data();
    }
    const std::uint16_t* codes = masks.codes();
    const std::size_t* leafOf = leafOfCode.data();
    unsigned long** out = next.data();
    for (std::size_t s = 0; s < X.n_cols; ++s) *out[leafOf[codes[s]]]++ = s;
    return lists;
  }

  // What a trained leaf reports: the same as predict, statsForSamples and weightOf of its list.
  struct LeafSummary {
    Labels prediction;
    NodeStats stats;
    double weight = 0.0;
  };
  virtual LeafSummary summarize(const SampleList& samples) {
    LeafSummary out;
    out.prediction = predict(samples);
    out.stats = statsForSamples(samples);
    out.weight = weightOf(samples);
    return out;
  }
  // The same for a leaf of a chain over codes that holds every sample of `codes` and no other,
  // from per-code sums; false where those would not give the list's sums bit for bit.
  virtual bool summarizeCodes(const std::vector<std::size_t>&, LeafSummary&) { return false; }

 protected:
  struct SideTotals {
    std::size_t count = 0;
    double weight = 0.0;  // sum in list order
    double score = 0.0;   // score() of the side's samples
  };
  struct NodeEvaluation {
    SideTotals node;                       // the whole list
    std::vector<SideTotals> member, rest;  // per requested slot
  };

  // Fills `out` for the list and for both sides of every requested mask slot. Side scores are
  // only required for slots whose two sides both hold at least minLeafSize samples. Called with
  // a non-empty, bounds-checked list of positive (or NaN) total weight.
  virtual void evaluate(const SampleList& samples, bool strictlyAscending,
                        const std::vector<std::size_t>& slots, std::size_t minLeafSize,
                        NodeEvaluation& out) = 0;

  // Hooks of the chain over codes. codedChainSupported says whether the criterion can give its
  // sums bit for bit without lists; prepareCodedChain runs once codes exist; evaluateCoded is
  // evaluate for the current node (every sample of a live code, ascending); removeCode follows
  // a split that took `code` out of the chain.
  virtual bool codedChainSupported() { return false; }
  virtual void prepareCodedChain() {}
  virtual void evaluateCoded(const std::vector<std::size_t>&, std::size_t, NodeEvaluation&) {
    throw std::logic_error("this criterion has no chain over codes");
  }
  virtual void removeCode(std::size_t) {}

  // Throws when the criterion cannot score; called wherever score() would first need it.
  virtual void checkCriterion() const {}

  // Columns every sample index must stay below (X's, the weights', and the targets').
  virtual std::size_t sampleLimit() const { return std::min<std::size_t>(X.n_cols, weights.n_elem); }

  struct ListScan {
    bool ascending = true;  // strictly, which the shared target orders rely on
    double weight = 0.0;    // sum of the weights in list order
  };

  // Bounds-checks every index (as element access would), then reads the list's weight.
  ListScan scanList(const SampleList& samples) const {
    const std::size_t limit = sampleLimit();
    const float* w = weights.memptr();
    ListScan scan;
    unsigned long previous = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const unsigned long s = samples[i];
      if (s >= limit) throw std::out_of_range("Mat::operator(): index out of bounds");
      if (i > 0 && s <= previous) scan.ascending = false;
      previous = s;
      scan.weight += static_cast<double>(w[s]);
    }
    return scan;
  }

  // The usual pass of `evaluate`, into `sums`: every sample adds its weight as value 0, then per
  // output o < outputs what addOutput(s, o, w, index, value) writes to the output's own
  // `perOutput` pairs (index and value point at the first of them).
  template <typename AddOutput>
  void sumWeightedSides(const SampleList& samples, const std::vector<std::size_t>& slots,
                        const SideSumsLayout& layout, std::size_t outputs, std::size_t perOutput,
                        AddOutput&& addOutput) {
    const float* w = weights.memptr();
    accumulateSideSums(
        samples, masks, slots, layout,
        [&](unsigned long s, std::size_t* index, double* value) {
          const double ws = static_cast<double>(w[s]);
          index[0] = 0;
          value[0] = ws;
          for (std::size_t o = 0; o < outputs; ++o)
            addOutput(s, o, ws, index + 1 + perOutput * o, value + 1 + perOutput * o);
        },
        sums);
  }

  // Fills `out` for a node of m samples from blocks of values (the weight first, then what the
  // criterion sums): `node` is the node's block, sidesOf(j, rest, member) points rest and member
  // at the blocks of slot j's sides and returns the member count, and scoreOf(count, block) is
  // score() of a side with that count and block.
  template <typename SidesOf, typename ScoreOf>
  static void assembleSides(std::size_t m, const double* node, std::size_t nSlots,
                            SidesOf&& sidesOf, ScoreOf&& scoreOf, NodeEvaluation& out) {
    out.node = {m, node[0], scoreOf(m, node)};
    out.member.resize(nSlots);
    out.rest.resize(nSlots);
    for (std::size_t j = 0; j < nSlots; ++j) {
      const double* rest = nullptr;
      const double* member = nullptr;
      const std::size_t inMember = sidesOf(j, rest, member);
      out.rest[j] = {m - inMember, rest[0], scoreOf(m - inMember, rest)};
      out.member[j] = {inMember, member[0], scoreOf(inMember, member)};
    }
  }

  // assembleSides from the node and side sums of the last pass.
  template <typename ScoreOf>
  void assembleSides(std::size_t m, std::size_t nSlots, ScoreOf&& scoreOf, NodeEvaluation& out) {
    restBlock.resize(sums.nValues);
    memberBlock.resize(sums.nValues);
    assembleSides(
        m, sums.node.data(), nSlots,
        [&](std::size_t j, const double*& rest, const double*& member) {
          for (std::size_t k = 0; k < sums.nValues; ++k) {
            restBlock[k] = sums.restValue(k, j);
            memberBlock[k] = sums.memberValue(k, j);
          }
          rest = restBlock.data();
          member = memberBlock.data();
          return sums.memberCounts[j];
        },
        scoreOf, out);
  }

  // score() of a scanned list through the fast path.
  double nodeScore(const SampleList& samples, const ListScan& scan) {
    if (samples.empty() || scan.weight <= 0.0) return 0.0;
    checkCriterion();
    NodeEvaluation ev;
    evaluate(samples, scan.ascending, {}, 0, ev);
    return ev.node.score;
  }

  // True when every weight is a (finite) integer and their absolute total stays below 2^52: then
  // every partial sum of weights is exact in any order, and a side's weight sum can be taken as
  // the node's minus the other side's without changing a bit. Unit weights are the common case.
  bool exactWeightSums() {
    if (!weightsExamined) {
      double total = 0.0;
      exactWeights = true;
      for (float w : weights) {
        if (!std::isfinite(w) || w != std::trunc(w)) {
          exactWeights = false;
          break;
        }
        total += std::fabs(static_cast<double>(w));
      }
      exactWeights = exactWeights && total < 4503599627370496.0;
      weightsExamined = true;
    }
    return exactWeights;
  }

  const arma::Mat<float>& X;                      // not owned
  const arma::Row<float>& weights;                // one per column of X; not owned
  const std::vector<unsigned long>& featureList;  // the discretizer's indicator rows; not owned
  IndicatorMasks masks;                           // built on the first search
  // Chain over codes: per code (the mask slots, then the no-category code), whether it is still
  // in the current node, and how many samples have it.
  std::vector<char> liveCodes;
  std::vector<std::size_t> codeCounts;
  SideSums sums;  // scratch of the search, kept to avoid reallocation

 private:
  std::vector<double> restBlock, memberBlock;  // scratch of assembleSides

  // The early checks of both searches: a node that is empty, weightless (a NaN total goes on)
  // or has no rows left to split off scores 0 and is not split.
  bool worthSearching(CategoricalSplitCandidate& c, bool empty, double W) {
    if (empty || W <= 0.0) {
      c.gain = 0.0;
      return false;
    }
    checkCriterion();
    if (c.features.empty()) {
      c.gain = 0.0;
      return false;
    }
    return true;
  }

  bool weightsExamined = false;
  bool exactWeights = false;

  // Distinct mask slots of `features`, and for each entry of `features` its index among them.
  void planSlots(const std::vector<unsigned long>& features, std::vector<std::size_t>& slots,
                 std::vector<std::size_t>& slotOfFeature) {
    masks.addRows(featureList);  // one build for the whole run
    masks.addRows(features);     // rows outside the list (direct use) get their own slots
    slotOfFeature.resize(features.size());
    constexpr std::size_t unused = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> indexOfSlot(masks.slotCount(), unused);
    for (std::size_t i = 0; i < features.size(); ++i) {
      const std::size_t slot = masks.slotOf(features[i]);
      if (indexOfSlot[slot] == unused) {
        indexOfSlot[slot] = slots.size();
        slots.push_back(slot);
      }
      slotOfFeature[i] = indexOfSlot[slot];
    }
  }

  // The best admissible row of an evaluated node: largest gain, ties to the row listed first.
  bool chooseBest(CategoricalSplitCandidate& c, const NodeEvaluation& ev,
                  const std::vector<std::size_t>& slotOfFeature, std::size_t minLeafSize,
                  double W, std::size_t& bestIndex, double& best) const {
    const double P = ev.node.score;
    best = -std::numeric_limits<double>::infinity();
    bool found = false;
    for (std::size_t i = 0; i < c.features.size(); ++i) {
      const SideTotals& member = ev.member[slotOfFeature[i]];
      const SideTotals& rest = ev.rest[slotOfFeature[i]];
      if (member.count < minLeafSize || rest.count < minLeafSize) continue;
      const double gain = P - (rest.weight * rest.score + member.weight * member.score) / W;
      if (gain > best) {  // strict: a NaN gain never wins, and the first of a tie stays
        best = gain;
        found = true;
        bestIndex = i;
      }
    }
    if (!found) c.gain = 0.0;
    return found;
  }

  std::vector<CategoricalSplitCandidate> childrenOf(const CategoricalSplitCandidate& parent,
                                                    SampleList restSamples,
                                                    SampleList memberSamples,
                                                    const BestSides* known) {
    std::vector<CategoricalSplitCandidate> children(2);
    CategoricalSplitCandidate& rest = children[0];
    rest.depth = parent.depth + 1;
    rest.samples = std::move(restSamples);
    for (unsigned long f : parent.features)
      if (f != parent.bestFeature) rest.features.push_back(f);
    rest.sampleCount = rest.samples.size();
    if (known != nullptr) {
      rest.weightSum = known->restWeight;
      rest.impurity = known->restScore;
    } else {
      const ListScan restScan = scanList(rest.samples);
      rest.weightSum = restScan.weight;
      rest.impurity = nodeScore(rest.samples, restScan);
    }

    CategoricalSplitCandidate& member = children[1];
    member.depth = parent.depth + 1;
    member.samples = std::move(memberSamples);
    member.sampleCount = member.samples.size();
    if (known != nullptr) {
      member.weightSum = known->memberWeight;
      member.impurity = known->memberScore;
    } else {
      const ListScan memberScan = scanList(member.samples);
      member.weightSum = memberScan.weight;
      member.impurity = nodeScore(member.samples, memberScan);
    }
    member.terminal = true;
    return children;
  }
};

}  // namespace binforge
