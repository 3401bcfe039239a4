// The fast best-split scans against the plain scan: on many seeded random inputs
// both must choose the same position and record bit-identical candidates and child statistics.
#include <doctest/doctest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/classification_splitter.hpp"
#include "core/training_order.hpp"
#include "core/univariate_classification.hpp"
#include "criteria/absolute_error_splitter.hpp"
#include "criteria/squared_error_splitter.hpp"
#include "criteria/univariate_regression.hpp"

using namespace binforge;

namespace {

using NodeStats = std::vector<std::vector<double>>;

bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool sameStats(const NodeStats& a, const NodeStats& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t o = 0; o < a.size(); ++o) {
    if (a[o].size() != b[o].size()) return false;
    for (std::size_t k = 0; k < a[o].size(); ++k)
      if (!sameBits(a[o][k], b[o][k])) return false;
  }
  return true;
}

// Every field, doubles compared bit for bit.
void checkSameCandidate(const UnivariateSplitCandidate& a, const UnivariateSplitCandidate& b) {
  CHECK(a.depth == b.depth);
  CHECK(a.begin == b.begin);
  CHECK(a.end == b.end);
  CHECK(a.sampleCount == b.sampleCount);
  CHECK(sameBits(a.weightSum, b.weightSum));
  CHECK(sameBits(a.impurity, b.impurity));
  CHECK(sameBits(a.gain, b.gain));
  CHECK(sameBits(a.threshold, b.threshold));
  CHECK(sameBits(a.upperBound, b.upperBound));
  CHECK(a.leftBegin == b.leftBegin);
  CHECK(a.leftEnd == b.leftEnd);
  CHECK(a.rightBegin == b.rightBegin);
  CHECK(a.rightEnd == b.rightEnd);
  CHECK(a.leftSampleCount == b.leftSampleCount);
  CHECK(a.rightSampleCount == b.rightSampleCount);
  CHECK(sameBits(a.leftWeightSum, b.leftWeightSum));
  CHECK(sameBits(a.rightWeightSum, b.rightWeightSum));
  CHECK(sameBits(a.leftImpurity, b.leftImpurity));
  CHECK(sameBits(a.rightImpurity, b.rightImpurity));
}

// The plain scan: the same splitter with its fast scan turned off.
template <typename S>
bool plainSplit(S& s, UnivariateSplitCandidate& c, std::size_t minLeafSize) {
  s.useFastScan(false);
  return s.findBestSplit(c, minLeafSize);
}

// Grows both splitters side by side from the root, comparing every node's search. As the tree
// growth does, both children of a split are searched right after it: the right one first, or
// (every other level) the left one, so that either sibling may be the one that runs both bound
// passes. Now and then the second child is not searched at all, as when it is pure, so that the
// next search is of a node whose sibling pass was never run.
template <typename S>
void growAndCompare(S& fast, S& ref, std::size_t minLeafSize, int maxDepth) {
  auto search = [&](UnivariateSplitCandidate& c1) {
    UnivariateSplitCandidate c2 = c1;
    const bool r1 = fast.findBestSplit(c1, minLeafSize);
    const bool r2 = plainSplit(ref, c2, minLeafSize);
    REQUIRE(r1 == r2);
    checkSameCandidate(c1, c2);
    if (!r1) return false;
    auto& k1 = fast.splitCache[c1.begin][c1.end];
    auto& k2 = ref.splitCache[c2.begin][c2.end];
    REQUIRE(k1.size() == 2);
    REQUIRE(k2.size() == 2);
    CHECK(sameStats(k1[0], k2[0]));
    CHECK(sameStats(k1[1], k2[1]));
    return true;
  };
  UnivariateSplitCandidate root = fast.makeRoot();
  checkSameCandidate(root, ref.makeRoot());
  std::vector<UnivariateSplitCandidate> stack;
  if (search(root)) stack.push_back(root);
  while (!stack.empty()) {
    const UnivariateSplitCandidate c = stack.back();
    stack.pop_back();
    if (static_cast<int>(c.depth) + 1 >= maxDepth) continue;
    auto [left, right] = fast.makeChildren(c);
    ref.makeChildren(c);
    UnivariateSplitCandidate* order[2] = {&right, &left};
    if (c.depth % 2 == 1) std::swap(order[0], order[1]);
    const bool skipSecond = (c.begin + c.end) % 5 == 0;
    for (UnivariateSplitCandidate* child : order) {
      if (child == order[1] && skipSecond) break;
      if (search(*child)) stack.push_back(*child);
    }
  }
}

// A node over an arbitrary range, its statistics summed position by position as a scan would,
// its weight from prefix sums as the splitter forms them.
template <typename S>
UnivariateSplitCandidate nodeOver(S& s, std::size_t b, std::size_t e, const arma::Row<float>& w) {
  NodeStats stats = s.makeEmptyStats();
  NodeStats sink = s.makeEmptyStats();
  for (std::size_t p = b; p <= e; ++p) s.moveSample(sink, stats, p);
  s.statsCache[b][e] = stats;
  double prefixB = 0.0, prefixE = 0.0;
  for (std::size_t p = 0; p <= e; ++p) {
    if (p == b) prefixB = prefixE;
    prefixE += static_cast<double>(w[p]);
  }
  UnivariateSplitCandidate c;
  c.begin = b;
  c.end = e;
  c.sampleCount = e - b + 1;
  c.weightSum = prefixE - prefixB;
  c.impurity = s.score(stats, b, e);
  c.upperBound = std::numeric_limits<double>::infinity();
  return c;
}

// What one search did: its error message, or its answer.
template <typename S>
std::string outcome(S& s, UnivariateSplitCandidate& c, std::size_t minLeafSize, bool plain) {
  try {
    const bool r = plain ? plainSplit(s, c, minLeafSize) : s.findBestSplit(c, minLeafSize);
    return r ? "split" : "none";
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// Sorted feature values with many ties and some neighbours closer than 1e-7.
arma::Row<float> randomValues(std::mt19937_64& rng, std::size_t n) {
  std::uniform_int_distribution<int> levelsDist(2, 40);
  const int levels = levelsDist(rng);
  std::uniform_int_distribution<int> level(0, levels - 1);
  std::bernoulli_distribution nudge(0.1);
  std::vector<float> v(n);
  for (auto& x : v) {
    x = static_cast<float>(level(rng)) * 0.37f - 3.0f;
    if (nudge(rng)) x = std::nextafter(x, 100.0f);
  }
  std::sort(v.begin(), v.end());
  arma::Row<float> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = v[i];
  return r;
}

// Weight kinds: 0 unit, 1 whole numbers with zeros, 2 fractional, 3 large whole numbers,
// 4 mostly zero.
arma::Row<float> randomWeights(std::mt19937_64& rng, std::size_t n, int kind) {
  arma::Row<float> w(n);
  std::uniform_int_distribution<int> small(0, 4);
  std::uniform_int_distribution<int> quarter(1, 12);
  std::uniform_int_distribution<int> large(0, 100000);
  std::bernoulli_distribution rare(0.15);
  for (std::size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0: w[i] = 1.0f; break;
      case 1: w[i] = static_cast<float>(small(rng)); break;
      case 2: w[i] = static_cast<float>(quarter(rng)) * 0.1f; break;
      case 3: w[i] = static_cast<float>(large(rng)); break;
      default: w[i] = rare(rng) ? static_cast<float>(small(rng) + 1) : 0.0f; break;
    }
  }
  return w;
}

// Unit weights as they are, or (`asEmpty`) as the empty row of the splitters' unit mode, which
// holds no weights; both must give the same results bit for bit.
const arma::Row<float>& unitAsEmpty(const arma::Row<float>& w, bool asEmpty) {
  static const arma::Row<float> none;
  return asEmpty && arma::all(w == 1.0f) ? none : w;
}

// Nodes answered by the fast scans across the random comparisons, and all nodes searched.
std::size_t fastNodes = 0, allNodes = 0;

template <typename S>
void countNodes(const S& s) {
  fastNodes += s.fastScanNodes();
  allNodes += s.splitCache.size() + s.statsCache.size();  // an upper estimate of nodes searched
}

// Minimum leaf sizes from 0 (treated as 1) to a large share of the smallest inputs.
std::size_t randomMinLeafSize(std::mt19937_64& rng) {
  static constexpr std::size_t minLeafs[] = {0, 1, 1, 2, 3, 5, 9, 30};
  std::uniform_int_distribution<int> pick(0, 7);
  return minLeafs[pick(rng)];
}

// Searches four arbitrary ranges with both splitters and compares every field of the results.
template <typename S>
void compareRandomRanges(S& fast, S& ref, const arma::Row<float>& weights,
                         std::size_t minLeafSize, std::mt19937_64& rng) {
  std::uniform_int_distribution<std::size_t> pos(0, weights.n_elem - 1);
  for (int t = 0; t < 4; ++t) {
    std::size_t b = pos(rng), e = pos(rng);
    if (b > e) std::swap(b, e);
    UnivariateSplitCandidate c1 = nodeOver(fast, b, e, weights);
    UnivariateSplitCandidate c2 = nodeOver(ref, b, e, weights);
    const bool r1 = fast.findBestSplit(c1, minLeafSize);
    const bool r2 = plainSplit(ref, c2, minLeafSize);
    REQUIRE(r1 == r2);
    checkSameCandidate(c1, c2);
    if (r1) {
      CHECK(sameStats(fast.splitCache[b][e][0], ref.splitCache[b][e][0]));
      CHECK(sameStats(fast.splitCache[b][e][1], ref.splitCache[b][e][1]));
    }
  }
  countNodes(fast);
}

template <typename S>
void compareClassification(std::uint64_t seed, bool compactLabels) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> sizeDist(2, 160);
  std::uniform_int_distribution<int> outDist(1, 3), classDist(2, 10), kindDist(0, 4);
  const std::size_t n = sizeDist(rng);
  const std::size_t nOut = static_cast<std::size_t>(outDist(rng));
  std::vector<unsigned long> classes(nOut);
  for (auto& k : classes) k = static_cast<unsigned long>(classDist(rng));
  const arma::Row<float> values = randomValues(rng, n);
  const arma::Row<float> weights = randomWeights(rng, n, kindDist(rng));
  arma::Mat<unsigned long> labels(nOut, n);
  // Labels that follow the value loosely, so that splits matter, with runs and noise.
  for (std::size_t o = 0; o < nOut; ++o) {
    std::uniform_int_distribution<unsigned long> any(0, classes[o] - 1);
    std::bernoulli_distribution noise(0.3);
    for (std::size_t i = 0; i < n; ++i)
      labels(o, i) = noise(rng) ? any(rng) : (i * classes[o] / n);
  }
  const std::size_t minLeafSize = randomMinLeafSize(rng);

  const arma::Row<float>& fastWeights = unitAsEmpty(weights, seed % 4 < 2);
  auto makeFast = [&]() {
    if (!compactLabels) return S(values, fastWeights, labels, classes);
    std::vector<std::uint16_t> compact(nOut * n);
    for (std::size_t o = 0; o < nOut; ++o)
      for (std::size_t i = 0; i < n; ++i) compact[o * n + i] = static_cast<std::uint16_t>(labels(o, i));
    return S(values, fastWeights, std::move(compact), classes);
  };
  S fast = makeFast();
  S ref(values, weights, labels, classes);
  growAndCompare(fast, ref, minLeafSize, 6);
  compareRandomRanges(fast, ref, weights, minLeafSize, rng);
}

// Grows trees with the fast and the plain squared-error scans and compares them, then four
// arbitrary ranges; even seeds give unit weights as the empty row.
void compareSquaredErrorOn(const arma::Row<float>& values, const arma::Row<float>& weights,
                           const arma::Mat<float>& targets, std::uint64_t seed,
                           std::mt19937_64& rng) {
  const std::size_t minLeafSize = randomMinLeafSize(rng);
  SquaredErrorSplitter fast(values, unitAsEmpty(weights, seed % 2 == 0), targets);
  SquaredErrorSplitter ref(values, weights, targets);
  growAndCompare(fast, ref, minLeafSize, 6);
  compareRandomRanges(fast, ref, weights, minLeafSize, rng);
}

void compareSquaredError(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> sizeDist(2, 160);
  std::uniform_int_distribution<int> outDist(1, 3), kindDist(0, 4), targetKind(0, 2);
  const std::size_t n = sizeDist(rng);
  const std::size_t nOut = static_cast<std::size_t>(outDist(rng));
  const arma::Row<float> values = randomValues(rng, n);
  const arma::Row<float> weights = randomWeights(rng, n, kindDist(rng));
  arma::Mat<float> targets(nOut, n);
  const int tk = targetKind(rng);
  std::uniform_int_distribution<int> small(-3, 3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (std::size_t o = 0; o < nOut; ++o)
    for (std::size_t i = 0; i < n; ++i) {
      const float trend = static_cast<float>(i) / static_cast<float>(n);
      if (tk == 0)
        targets(o, i) = static_cast<float>(small(rng));  // small integers: many exact ties
      else if (tk == 1)
        targets(o, i) = trend * 3.0f + normal(rng);
      else
        targets(o, i) = (trend + 0.1f * normal(rng)) * 1e6f;
    }
  compareSquaredErrorOn(values, weights, targets, seed, rng);
}

// Squared error over nodes of many chunks, with means far from 0 and flat stretches, where the
// chunk bounds skip most of a node.
void compareSquaredErrorChunks(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> sizeDist(600, 6000);
  std::uniform_int_distribution<int> kindDist(0, 4), targetKind(0, 2);
  const std::size_t n = sizeDist(rng);
  const arma::Row<float> values = randomValues(rng, n);
  const arma::Row<float> weights = randomWeights(rng, n, kindDist(rng));
  arma::Mat<float> targets(1, n);
  const int tk = targetKind(rng);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const float offset = 50.0f * normal(rng);
  for (std::size_t i = 0; i < n; ++i) {
    const float trend = static_cast<float>(i) / static_cast<float>(n);
    if (tk == 0)
      targets(0, i) = offset + normal(rng);  // no signal
    else if (tk == 1)
      targets(0, i) = offset + (trend > 0.6f ? 0.5f : 0.0f) + normal(rng);  // one step
    else
      targets(0, i) = (offset + std::sin(5.0f * trend) + 0.2f * normal(rng)) * 1e4f;
  }
  compareSquaredErrorOn(values, weights, targets, seed, rng);
}

// Absolute error: the fast scan only takes nodes with a few hundred split points, so values are
// mostly distinct here, with runs of ties and neighbours closer than 1e-7 mixed in.
void compareAbsoluteError(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> sizeDist(300, 2500);
  std::uniform_int_distribution<int> outDist(1, 2), kindDist(0, 4), targetKind(0, 3);
  const std::size_t n = sizeDist(rng);
  const std::size_t nOut = static_cast<std::size_t>(outDist(rng));
  arma::Row<float> values(n);
  std::bernoulli_distribution tie(0.2), nudge(0.05);
  float v = -5.0f;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && !tie(rng)) v = nudge(rng) ? std::nextafter(v, 100.0f) : v + 0.01f;
    values[i] = v;
  }
  const arma::Row<float> weights = randomWeights(rng, n, kindDist(rng));
  arma::Mat<float> targets(nOut, n);
  const int tk = targetKind(rng);
  std::uniform_int_distribution<int> small(-3, 3), coin(0, 1);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (std::size_t o = 0; o < nOut; ++o)
    for (std::size_t i = 0; i < n; ++i) {
      const float trend = static_cast<float>(i) / static_cast<float>(n);
      if (tk == 0)
        targets(o, i) = static_cast<float>(small(rng));  // small integers: many exact ties
      else if (tk == 1)
        targets(o, i) = std::sin(6.0f * trend) + 0.3f * normal(rng);
      else if (tk == 2)
        targets(o, i) = (trend + 0.1f * normal(rng)) * 1e6f;
      else
        targets(o, i) = static_cast<float>(coin(rng));  // no signal: near-flat costs
    }
  const std::size_t minLeafSize = randomMinLeafSize(rng);

  AbsoluteErrorSplitter fast(values, unitAsEmpty(weights, seed % 2 == 0), targets);
  AbsoluteErrorSplitter ref(values, weights, targets);
  growAndCompare(fast, ref, minLeafSize, 5);
  compareRandomRanges(fast, ref, weights, minLeafSize, rng);
  fastNodes += fast.fastScanNodes();
}

}  // namespace

TEST_CASE("fast Gini scan matches the plain scan on random inputs") {
  fastNodes = allNodes = 0;
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    CAPTURE(seed);
    compareClassification<GiniSplitter>(seed, seed % 2 == 0);
  }
  // Most inputs have whole weights: the comparison must mostly exercise the fast scan.
  CHECK(fastNodes * 3 > allNodes);
}

TEST_CASE("fast entropy scan matches the plain scan on random inputs") {
  fastNodes = allNodes = 0;
  for (std::uint64_t seed = 1001; seed <= 1400; ++seed) {
    CAPTURE(seed);
    compareClassification<EntropySplitter>(seed, seed % 2 == 0);
  }
  CHECK(fastNodes * 3 > allNodes);
}

TEST_CASE("fast squared-error scan matches the plain scan on random inputs") {
  // Nodes of one chunk with several outputs, then nodes of many chunks with one.
  fastNodes = allNodes = 0;
  for (std::uint64_t seed = 2001; seed <= 2620; ++seed) {
    CAPTURE(seed);
    if (seed <= 2500)
      compareSquaredError(seed);
    else
      compareSquaredErrorChunks(seed + 100);  // the seeds the case of many chunks was tried on
  }
  CHECK(fastNodes * 2 > allNodes);
}

TEST_CASE("fast absolute-error scan matches the plain scan on random inputs") {
  fastNodes = 0;
  for (std::uint64_t seed = 3001; seed <= 3060; ++seed) {
    CAPTURE(seed);
    compareAbsoluteError(seed);
  }
  CHECK(fastNodes > 60);
}

TEST_CASE("fast absolute-error scan: exact ties, flat targets and inputs it leaves alone") {
  const float inf = std::numeric_limits<float>::infinity();
  const std::size_t n = 3000;
  arma::Row<float> values(n), unit(n, arma::fill::ones), whole(n);
  arma::Mat<float> periodic(1, n), flat(1, n), infinite(1, n);
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> bit(0, 1), wt(0, 3);
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = static_cast<float>(i);
    whole[i] = static_cast<float>(wt(rng));
    periodic(0, i) = static_cast<float>((i / 4) % 2);  // many positions cost exactly the same
    flat(0, i) = static_cast<float>(bit(rng));
    infinite(0, i) = i == 1234 ? inf : flat(0, i);
  }
  for (const arma::Mat<float>* y : {&periodic, &flat})
    for (const arma::Row<float>* w : {&unit, &whole})
      for (std::size_t mls : {1, 7}) {
        AbsoluteErrorSplitter s(values, *w, *y), sr(values, *w, *y);
        growAndCompare(s, sr, mls, 4);
        CHECK(s.fastScanNodes() > 0);
      }
  // Long runs of equal values: stretches with no place to split inside.
  arma::Row<float> plateaus(n);
  for (std::size_t i = 0; i < n; ++i) plateaus[i] = static_cast<float>(i / 75);
  for (const arma::Mat<float>* y : {&periodic, &flat}) {
    AbsoluteErrorSplitter s(plateaus, unit, *y), sr(plateaus, unit, *y);
    growAndCompare(s, sr, 1, 4);
    CHECK(s.fastScanNodes() > 0);
  }
  // An infinite target: the plain scan answers every node, identically.
  AbsoluteErrorSplitter a(values, unit, infinite), ar(values, unit, infinite);
  growAndCompare(a, ar, 1, 3);
  CHECK(a.fastScanNodes() == 0);
}

// The unit-weight tail bound against brute force: for every position strictly inside the
// stretch, the real least costs of its two sides (each side's sum of |y - m| at its best m) are
// at least those of the anchors plus the bound.
TEST_CASE("absolute-error tail bound holds against brute-force least costs") {
  std::mt19937_64 rng(17);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> small(-2, 2), kind(0, 2), outs(1, 2);
  auto leastCost = [](std::vector<float> y) {  // sum of |y - m| at the lower median
    if (y.empty()) return 0.0;
    std::sort(y.begin(), y.end());
    const double m = y[(y.size() - 1) / 2];
    double sum = 0.0;
    for (float v : y) sum += std::fabs(v - m);
    return sum;
  };
  std::vector<double> scratch;
  int positive = 0;
  const int trials = 400;
  for (int t = 0; t < trials; ++t) {
    CAPTURE(t);
    const std::size_t n = std::uniform_int_distribution<std::size_t>(5, 70)(rng);
    const std::size_t nOut = static_cast<std::size_t>(outs(rng));
    const int k = kind(rng);
    arma::Mat<float> y(nOut, n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t o = 0; o < nOut; ++o) {
        const float trend = 3.0f * static_cast<float>(i) / static_cast<float>(n);
        y(o, i) = k == 0 ? static_cast<float>(small(rng))  // many ties
                  : k == 1 ? normal(rng)                   // no signal
                           : trend + 0.5f * normal(rng);
      }
    auto range = [&](std::size_t o, std::size_t l, std::size_t r) {
      std::vector<float> v;
      for (std::size_t i = l; i <= r; ++i) v.push_back(y(o, i));
      return v;
    };
    auto valueByCount = [&](std::size_t o, std::size_t l, std::size_t r, std::size_t kth) {
      std::vector<float> v = range(o, l, r);
      std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(kth), v.end());
      return static_cast<double>(v[kth]);
    };
    auto cost = [&](std::size_t l, std::size_t r) {
      double sum = 0.0;
      for (std::size_t o = 0; o < nOut; ++o) sum += leastCost(range(o, l, r));
      return sum;
    };
    const std::size_t b = std::uniform_int_distribution<std::size_t>(0, n - 4)(rng);
    const std::size_t e = std::uniform_int_distribution<std::size_t>(b + 3, n - 1)(rng);
    const std::size_t p = std::uniform_int_distribution<std::size_t>(b, e - 3)(rng);
    const std::size_t q = std::uniform_int_distribution<std::size_t>(p + 2, e - 1)(rng);
    const double bound = scan::AbsoluteErrorScan::tailBound(y.memptr(), nOut, b, e, p, q,
                                                            valueByCount, scratch);
    const double anchors = cost(b, p) + cost(q + 1, e);
    double least = std::numeric_limits<double>::infinity();
    for (std::size_t i = p + 1; i < q; ++i) least = std::min(least, cost(b, i) + cost(i + 1, e));
    CHECK(bound >= -1e-9);
    CHECK(anchors + bound <= least + 1e-9 * (1.0 + least));
    positive += bound > 1e-6;
  }
  // A bound of 0 would pass the checks above and prune nothing.
  CHECK(positive * 3 > trials);
}

// Large flat problems: labels and targets without signal, so that many positions score within a
// few ulps of each other and the approximations must not lose the true maximum.
TEST_CASE("fast scans on large problems with near-tied scores") {
  std::mt19937_64 rng(99);
  for (int t = 0; t < 6; ++t) {
    const std::size_t n = 20000;
    const unsigned long k = t < 3 ? 2 : 7;
    arma::Row<float> values(n), weights(n);
    arma::Mat<unsigned long> labels(1, n);
    arma::Mat<float> targets(1, n);
    std::uniform_int_distribution<unsigned long> cls(0, k - 1);
    std::uniform_int_distribution<int> wt(1, 3), tv(0, 1);
    for (std::size_t i = 0; i < n; ++i) {
      values[i] = static_cast<float>(i);
      weights[i] = t % 2 ? static_cast<float>(wt(rng)) : 1.0f;
      labels(0, i) = cls(rng);
      targets(0, i) = static_cast<float>(tv(rng));
    }
    GiniSplitter g(values, weights, labels, {k}), gr(values, weights, labels, {k});
    growAndCompare(g, gr, 1, 5);
    EntropySplitter h(values, weights, labels, {k}), hr(values, weights, labels, {k});
    growAndCompare(h, hr, 1, 5);
    SquaredErrorSplitter s(values, weights, targets), sr(values, weights, targets);
    growAndCompare(s, sr, 1, 5);
    // 0/1 targets: side costs are multiples of a half, so exact ties abound.
    AbsoluteErrorSplitter a(values, weights, targets), ar(values, weights, targets);
    growAndCompare(a, ar, 1, 4);
    CHECK(g.fastScanNodes() > 0);
    CHECK(h.fastScanNodes() > 0);
    CHECK(s.fastScanNodes() > 0);
    CHECK(a.fastScanNodes() > 0);
  }
}

TEST_CASE("the fast scans are used for whole and fractional weights where they apply") {
  const arma::Row<float> values{1, 2, 3, 4, 5, 6, 7, 8};
  const arma::Mat<unsigned long> labels{{0, 0, 1, 0, 1, 1, 1, 0}};
  const arma::Mat<float> targets{{1, 2, 2, 3, 7, 8, 8, 9}};
  const arma::Row<float> unit(8, arma::fill::ones);
  const arma::Row<float> whole{1, 0, 3, 2, 1, 4, 0, 2};
  const arma::Row<float> fractional{0.5f, 1.25f, 1, 2, 0.75f, 1, 1, 3};

  for (const arma::Row<float>* w : {&unit, &whole}) {
    GiniSplitter g(values, *w, labels, {2});
    UnivariateSplitCandidate c = g.makeRoot();
    g.findBestSplit(c, 1);
    CHECK(g.fastScanNodes() == 1);
    EntropySplitter h(values, *w, labels, {2});
    c = h.makeRoot();
    h.findBestSplit(c, 1);
    CHECK(h.fastScanNodes() == 1);
  }
  // Class counts from fractional weights are rounded sums: the plain scan answers.
  GiniSplitter g(values, fractional, labels, {2});
  UnivariateSplitCandidate c = g.makeRoot();
  g.findBestSplit(c, 1);
  CHECK(g.fastScanNodes() == 0);

  for (const arma::Row<float>* w : {&unit, &whole, &fractional}) {
    SquaredErrorSplitter s(values, *w, targets);
    c = s.makeRoot();
    s.findBestSplit(c, 1);
    CHECK(s.fastScanNodes() == 1);
  }
}

TEST_CASE("exactly tied positions: the first one wins in the fast scans too") {
  // Alternating classes and a periodic target make many positions score exactly alike.
  const std::size_t n = 64;
  arma::Row<float> values(n), unit(n, arma::fill::ones);
  arma::Mat<unsigned long> labels(1, n);
  arma::Mat<float> targets(1, n);
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = static_cast<float>(i);
    labels(0, i) = (i / 2) % 2;
    targets(0, i) = static_cast<float>((i / 4) % 2);
  }
  for (std::size_t mls : {1, 2, 4, 8}) {
    GiniSplitter g(values, unit, labels, {2}), gr(values, unit, labels, {2});
    growAndCompare(g, gr, mls, 4);
    EntropySplitter h(values, unit, labels, {2}), hr(values, unit, labels, {2});
    growAndCompare(h, hr, mls, 4);
    SquaredErrorSplitter s(values, unit, targets), sr(values, unit, targets);
    growAndCompare(s, sr, mls, 4);
    CHECK(g.fastScanNodes() > 0);
    CHECK(h.fastScanNodes() > 0);
    CHECK(s.fastScanNodes() > 0);
  }
}

TEST_CASE("inputs outside the fast scans' reach give the plain scan's results and errors") {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const arma::Row<float> unit(6, arma::fill::ones);
  const arma::Mat<unsigned long> labels{{0, 1, 0, 1, 0, 1}};
  const arma::Mat<float> targets{{1, 2, 3, 4, 5, 6}};
  // Non-finite feature values at each place: the plain scan stops, throws or splits.
  for (std::size_t at = 0; at < 6; ++at)
    for (float bad : {nan, inf, -inf})
      for (std::size_t mls : {0, 1, 2}) {
        CAPTURE(at);
        CAPTURE(mls);
        arma::Row<float> values{1, 2, 3, 4, 5, 6};
        values[at] = bad;
        GiniSplitter g(values, unit, labels, {2}), gr(values, unit, labels, {2});
        UnivariateSplitCandidate c1 = g.makeRoot(), c2 = gr.makeRoot();
        CHECK(outcome(g, c1, mls, false) == outcome(gr, c2, mls, true));
        checkSameCandidate(c1, c2);
        SquaredErrorSplitter s(values, unit, targets), sr(values, unit, targets);
        c1 = s.makeRoot();
        c2 = sr.makeRoot();
        CHECK(outcome(s, c1, mls, false) == outcome(sr, c2, mls, true));
        checkSameCandidate(c1, c2);
      }

  // Infinite targets and tampered cached statistics: the plain scan answers, identically.
  const arma::Row<float> finite{1, 2, 3, 4, 5, 6};
  const arma::Mat<float> infTargets{{1, 2, inf, 4, 5, 6}};
  SquaredErrorSplitter a(finite, unit, infTargets), ar(finite, unit, infTargets);
  growAndCompare(a, ar, 1, 3);
  CHECK(a.fastScanNodes() == 0);

  GiniSplitter t(finite, unit, labels, {2}), tr(finite, unit, labels, {2});
  UnivariateSplitCandidate c1 = t.makeRoot(), c2 = tr.makeRoot();
  t.statsCache[0][5] = {{2.5, 3.0}};
  tr.statsCache[0][5] = {{2.5, 3.0}};
  const bool r1 = t.findBestSplit(c1, 1);
  const bool r2 = plainSplit(tr, c2, 1);
  CHECK(r1 == r2);
  checkSameCandidate(c1, c2);
  CHECK(sameStats(t.splitCache[0][5][0], tr.splitCache[0][5][0]));
  CHECK(sameStats(t.splitCache[0][5][1], tr.splitCache[0][5][1]));

  // A range without statistics fails as in the plain scan.
  UnivariateSplitCandidate missing;
  missing.begin = 1;
  missing.end = 4;
  missing.sampleCount = 4;
  missing.weightSum = 4.0;
  CHECK_THROWS_WITH_AS(t.findBestSplit(missing, 1), "stats for the given split partition does not exist",
                       std::runtime_error);
}

// Counts of one output's classes summing to n: spread evenly, skewed, or random.
std::vector<std::int64_t> randomCounts(std::mt19937_64& rng, std::size_t K, std::int64_t n) {
  std::vector<std::int64_t> c(K, 0);
  std::uniform_int_distribution<int> shape(0, 2);
  const int kind = shape(rng);
  if (kind == 0) {
    for (std::size_t k = 0; k < K; ++k) c[k] = n / static_cast<std::int64_t>(K);
    c[0] += n - (n / static_cast<std::int64_t>(K)) * static_cast<std::int64_t>(K);
  } else if (kind == 1) {
    std::uniform_int_distribution<std::int64_t> few(0, std::min<std::int64_t>(n, 3));
    std::int64_t rest = n;
    for (std::size_t k = 1; k < K && rest > 0; ++k) {
      c[k] = std::min(rest, few(rng));
      rest -= c[k];
    }
    c[0] = rest;
  } else {
    std::uniform_int_distribution<std::int64_t> cut(0, n);
    std::vector<std::int64_t> cuts(K - 1);
    for (auto& x : cuts) x = cut(rng);
    std::sort(cuts.begin(), cuts.end());
    std::int64_t prev = 0;
    for (std::size_t k = 0; k + 1 < K; ++k) {
      c[k] = cuts[k] - prev;
      prev = cuts[k];
    }
    c[K - 1] = n - prev;
  }
  std::shuffle(c.begin(), c.end(), rng);
  return c;
}

// The margins the class-count scan relies on, checked against the plain scan's formulas on random
// and extreme count vectors (sides up to 2^30 in weight, up to 300 classes, 1 to 3 outputs).
TEST_CASE("Gini and entropy approximations stay within their margins") {
  std::mt19937_64 rng(5);
  const std::size_t classChoices[] = {2, 3, 7, 10, 50, 300};
  std::uniform_int_distribution<int> pick(0, 5), outs(1, 3), magnitude(0, 30);
  const scan::Log2Centres centres;
  for (int t = 0; t < 3000; ++t) {
    const std::size_t nOut = static_cast<std::size_t>(outs(rng));
    std::vector<std::size_t> K(nOut);
    double classSum = 0.0, log2ClassSum = 0.0;
    for (auto& k : K) {
      k = classChoices[pick(rng)];
      classSum += static_cast<double>(k);
      log2ClassSum += std::log2(static_cast<double>(k));
    }
    std::uniform_int_distribution<std::int64_t> side(0, std::int64_t{1} << magnitude(rng));
    const std::int64_t nL = side(rng), nR = side(rng);
    if (nL + nR == 0) continue;
    const double W = static_cast<double>(nL + nR);
    NodeStats left(nOut), right(nOut);
    std::int64_t qL = 0, qR = 0;
    std::vector<std::vector<std::int64_t>> cl(nOut), cr(nOut);
    for (std::size_t o = 0; o < nOut; ++o) {
      cl[o] = randomCounts(rng, K[o], nL);
      cr[o] = randomCounts(rng, K[o], nR);
      for (std::size_t k = 0; k < K[o]; ++k) {
        left[o].push_back(static_cast<double>(cl[o][k]));
        right[o].push_back(static_cast<double>(cr[o][k]));
        qL += cl[o][k] * cl[o][k];
        qR += cr[o][k] * cr[o][k];
      }
    }
    const double wL = static_cast<double>(nL), wR = static_cast<double>(nR);
    // Gini: the score the plain scan forms, against the approximation plus outputs * W.
    {
      const double s = -(wR * Criterion::gini(right)) - Criterion::gini(left) * wL;
      // Reciprocals as the table holds them.
      const float rL = nL > 0 ? static_cast<float>(1.0 / wL) : 0.0f;
      const float rR = nR > 0 ? static_cast<float>(1.0 / wR) : 0.0f;
      const double a = Criterion::giniSquareShare(qL, rL, qR, rR);
      const long double gap = static_cast<long double>(s) + static_cast<long double>(nOut) * W -
                              static_cast<long double>(a);
      CHECK(std::fabs(static_cast<double>(gap)) <= scan::ClassCountScan::giniMargin(W, classSum, nOut));
    }
    // Entropy, in fixed point with the shift a scan over this weight would use.
    {
      const int shift = scan::xlog2xShift(static_cast<std::uint64_t>(W), nOut);
      REQUIRE(shift > 0);
      const double scale = std::ldexp(1.0, shift);
      auto F = [&](std::int64_t c) { return c == 0 ? 0 : scan::xlog2xFixed(static_cast<double>(c), scale, centres); };
      std::int64_t a = 0;
      for (std::size_t o = 0; o < nOut; ++o) {
        for (std::size_t k = 0; k < K[o]; ++k) a += F(cl[o][k]) + F(cr[o][k]);
        a -= F(nL) + F(nR);
      }
      const double s = -(wR * Criterion::entropy(right)) - Criterion::entropy(left) * wL;
      const long double gap = static_cast<long double>(s) * scale - static_cast<long double>(a);
      CHECK(std::fabs(static_cast<double>(gap)) <=
            static_cast<double>(scan::ClassCountScan::entropyMargin(W, classSum, log2ClassSum, nOut, shift)));
    }
  }
}

TEST_CASE("segment bounds hold every approximate Gini and entropy score of the segment") {
  // Brute force: the approximation at every position of random runs, computed as the sweep
  // does, against the run's bound.
  std::mt19937_64 rng(17);
  std::uniform_int_distribution<int> outs(1, 3), classes(1, 6), sizes(1, 400), wkind(0, 2);
  int tighter = 0, tighterE = 0;
  for (int t = 0; t < 400; ++t) {
    CAPTURE(t);
    const std::size_t nOut = static_cast<std::size_t>(outs(rng)), n = sizes(rng);
    std::vector<std::size_t> offset{0};
    for (std::size_t o = 0; o < nOut; ++o) offset.push_back(offset.back() + classes(rng));
    const std::size_t kTotal = offset.back();
    // Whole weights: all 1, 0 to 3 (zero-weight positions leave a side empty), or large.
    const int kind = wkind(rng);
    std::uniform_int_distribution<std::int64_t> wd(kind == 1 ? 0 : 1, kind == 0 ? 1 : kind == 1 ? 3 : 5000);
    std::vector<std::int64_t> w(n);
    std::vector<std::vector<std::size_t>> lab(n, std::vector<std::size_t>(nOut));
    std::int64_t W = 0;
    for (std::size_t i = 0; i < n; ++i) {
      w[i] = wd(rng);
      W += w[i];
      for (std::size_t o = 0; o < nOut; ++o) {
        // Runs of a class with noise, so that some scores come close to the bound.
        std::uniform_int_distribution<std::size_t> any(offset[o], offset[o + 1] - 1);
        lab[i][o] = rng() % 4 ? offset[o] + (i * (offset[o + 1] - offset[o]) / n) : any(rng);
      }
    }
    if (W == 0) continue;
    // prefix[p][j]: weight of flat class j over positions [0, p).
    std::vector<std::vector<std::int64_t>> prefix(n + 1, std::vector<std::int64_t>(kTotal, 0));
    for (std::size_t i = 0; i < n; ++i) {
      prefix[i + 1] = prefix[i];
      for (std::size_t o = 0; o < nOut; ++o) prefix[i + 1][lab[i][o]] += w[i];
    }
    const std::vector<std::int64_t>& tot = prefix[n];
    const auto recip = scan::reciprocalTable(static_cast<std::size_t>(W));
    const int shift = scan::xlog2xShift(static_cast<std::uint64_t>(W), nOut);
    REQUIRE(shift >= 0);
    const auto X = scan::xlog2xTable(static_cast<std::size_t>(W), shift);
    std::uniform_int_distribution<std::size_t> pos(0, n - 1);
    for (int r = 0; r < 6; ++r) {
      std::size_t from = pos(rng), to = pos(rng) + 1;
      if (from >= to) std::swap(from, to), ++to;
      to = std::min(to, n);
      if (from >= to) continue;
      const scan::SegmentCounts seg{prefix[from].data(), prefix[to].data(), tot.data(),
                                    offset.data(), nOut, W};
      const double gBound = scan::giniSegmentBound(seg, recip.get());
      const double gSlope = scan::giniSlopeBound(seg);
      const std::int64_t eSlope = scan::entropySlopeBound(seg, X.get(), shift);
      const std::int64_t eBound = scan::entropySegmentBound(seg, X.get(), static_cast<std::int64_t>(nOut));
      tighter += gSlope < gBound;
      tighterE += eSlope < eBound;
      for (std::size_t i = from; i < to; ++i) {
        const std::vector<std::int64_t>& left = prefix[i + 1];
        std::int64_t qL = 0, qR = 0, tL = 0, tR = 0, nL = 0;
        for (std::size_t j = 0; j < kTotal; ++j) {
          const std::int64_t rj = tot[j] - left[j];
          qL += left[j] * left[j];
          qR += rj * rj;
          tL += X[left[j]];
          tR += X[rj];
          if (j < offset[1]) nL += left[j];
        }
        const double g = Criterion::giniSquareShare(qL, recip[nL], qR, recip[W - nL]);
        const std::int64_t e = tL + tR - static_cast<std::int64_t>(nOut) * (X[nL] + X[W - nL]);
        REQUIRE(g <= gBound);
        REQUIRE(g <= gSlope);
        REQUIRE(e <= eBound);
        REQUIRE(e <= eSlope);
      }
    }
  }
  // The slope bound is the tighter one on many runs; it must not just be infinite.
  CHECK(tighter > 200);
  CHECK(tighterE > 200);
}

// The squared-error bound, against the plain scan's formula, on running sums formed as a scan forms
// them (fractional and whole weights, 1 to 3 outputs, targets of very different scales).
TEST_CASE("squared-error approximation stays within its bound") {
  std::mt19937_64 rng(6);
  std::uniform_int_distribution<int> outs(1, 3), sizes(1, 400), scaleExp(-20, 30), kind(0, 2);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int t = 0; t < 3000; ++t) {
    const std::size_t nOut = static_cast<std::size_t>(outs(rng));
    const int n = sizes(rng);
    std::uniform_int_distribution<int> cutDist(0, n);
    const int cut = cutDist(rng);
    const double scale = std::ldexp(1.0, scaleExp(rng));
    const double offset = normal(rng) * 4.0;
    const int wk = kind(rng);
    std::vector<float> w(n), y(static_cast<std::size_t>(n) * nOut);
    for (int i = 0; i < n; ++i) {
      w[i] = wk == 0 ? 1.0f : wk == 1 ? static_cast<float>(i % 4) : static_cast<float>(0.1 + std::fabs(normal(rng)));
      for (std::size_t o = 0; o < nOut; ++o)
        y[i * nOut + o] = static_cast<float>((offset + normal(rng)) * scale);
    }
    // Node sums as makeRoot forms them, then positions [0, cut) moved left as moveSample does.
    std::vector<double> SL(nOut, 0.0), QL(nOut, 0.0), SR(nOut, 0.0), QR(nOut, 0.0);
    double wL = 0.0, total = 0.0;
    for (int i = 0; i < n; ++i) {
      const double wi = w[i];
      total += wi;
      for (std::size_t o = 0; o < nOut; ++o) {
        const double yi = y[i * nOut + o];
        SR[o] += yi * wi;
        QR[o] += yi * (wi * yi);
      }
    }
    for (int i = 0; i < cut; ++i) {
      const double wi = w[i];
      wL += wi;
      for (std::size_t o = 0; o < nOut; ++o) {
        const double yi = y[i * nOut + o];
        const double wy = wi * yi;
        SR[o] += -wy;
        SL[o] += wy;
        QR[o] -= wy * yi;
        QL[o] += wy * yi;
      }
    }
    const double wR = total - wL;
    NodeStats left(nOut), right(nOut);
    for (std::size_t o = 0; o < nOut; ++o) {
      left[o] = {SL[o], QL[o]};
      right[o] = {SR[o], QR[o]};
    }
    const double impL = wL <= 0.0 ? 0.0 : Criterion::squaredError(left, wL);
    const double impR = wR <= 0.0 ? 0.0 : Criterion::squaredError(right, wR);
    const double s = -(wR * impR) - impL * wL;
    // Reciprocals by division, and as the single-precision table holds them.
    for (const bool single : {false, true}) {
      auto inv = [&](double x) {
        if (!(x > 0.0)) return 0.0;
        return single ? static_cast<double>(static_cast<float>(1.0 / x)) : 1.0 / x;
      };
      double tsum = 0.0;
      const double a = scan::SquaredErrorScan::approximateScore(
          SL.data(), QL.data(), SR.data(), QR.data(), nOut, inv(wL), inv(wR), tsum);
      double mag = tsum;
      for (std::size_t o = 0; o < nOut; ++o) mag += std::fabs(QL[o]) + std::fabs(QR[o]);
      const double error = single ? scan::kReciprocalError : 0x1p-53;
      CHECK(std::fabs(s - a) <= scan::SquaredErrorScan::boundFactor(nOut, error) * mag / 2.0 + 0x1p-960);
    }
  }
}

// The bounds that let the one-output scan skip a chunk, against every position of random chunks:
// running sums formed as the scan forms them, the approximate score and the chunk's error bound
// as the scan computes them.
TEST_CASE("squared-error chunk bounds hold every approximate score and the error bound") {
  std::mt19937_64 rng(12);
  std::uniform_int_distribution<int> sizes(2, 600), scaleExp(-20, 30), kind(0, 3);
  std::normal_distribution<double> normal(0.0, 1.0);
  int bounded = 0;
  for (int t = 0; t < 2000; ++t) {
    CAPTURE(t);
    const int n = sizes(rng);
    const double scale = std::ldexp(1.0, scaleExp(rng));
    const double offset = normal(rng) * 3.0;
    const int wk = kind(rng);  // unit, 0 to 3, fractional, fractional with zeros
    std::vector<float> w(n), y(n);
    for (int i = 0; i < n; ++i) {
      w[i] = wk == 0 ? 1.0f
             : wk == 1 ? static_cast<float>(rng() % 4)
             : wk == 2 ? static_cast<float>(0.1 + std::fabs(normal(rng)))
                       : (rng() % 3 ? static_cast<float>(0.5 + std::fabs(normal(rng))) : 0.0f);
      // A trend with noise: scores move along the chunk.
      y[i] = static_cast<float>((offset + 2.0 * i / n + normal(rng)) * scale);
    }
    double SR = 0.0, QR = 0.0, SL = 0.0, QL = 0.0, total = 0.0;
    for (int i = 0; i < n; ++i) {
      const SquaredErrorTerms d(w[i], y[i]);
      SR += d.wy;
      QR += d.wyy;
      total += w[i];
    }
    std::uniform_int_distribution<int> cut(0, n - 2);
    int from = cut(rng), to = cut(rng) + 1;
    if (from >= to) std::swap(from, to), ++to;
    if (t % 2) to = std::min(from + 1 + t % 3, n);  // short chunks, where the bound is tight
    // Position i joins the left side, as the plain scan moves it.
    auto joinLeft = [&](int i, double& sl, double& ql, double& sr, double& qr, double& wl) {
      const SquaredErrorTerms d(w[i], y[i]);
      sr += -d.wy;
      sl += d.wy;
      qr -= d.wyy;
      ql += d.wyy;
      wl += w[i];
    };
    double wL = 0.0;
    for (int i = 0; i < from; ++i) joinLeft(i, SL, QL, SR, QR, wL);
    for (const bool single : {false, true}) {
      auto inv = [&](double x) {
        if (!(x > 0.0)) return 0.0;
        return single ? static_cast<double>(static_cast<float>(1.0 / x)) : 1.0 / x;
      };
      const double kappa = scan::SquaredErrorScan::boundFactor(1, single ? scan::kReciprocalError : 0x1p-53);
      const double snap[4] = {SL, QL, SR, QR};
      double sl = SL, ql = QL, sr = SR, qr = QR, wl = wL;
      scan::SquaredErrorScan::SideRanges r;
      std::vector<double> a;
      double iFirst = 0.0, iLast = 0.0, maxT = 0.0;
      for (int i = from; i < to; ++i) {
        joinLeft(i, sl, ql, sr, qr, wl);
        r.loL = std::min(r.loL, sl);
        r.hiL = std::max(r.hiL, sl);
        r.loR = std::min(r.loR, sr);
        r.hiR = std::max(r.hiR, sr);
        const double iL = inv(wl), iR = inv(total - wl);
        if (i == from) iFirst = iL;
        iLast = iR;
        double ti = 0.0;
        a.push_back(scan::SquaredErrorScan::approximateScore(&sl, &ql, &sr, &qr, 1, iL, iR, ti));
        maxT = std::max(maxT, ti);
      }
      const double qmag = std::max(std::fabs(QL), std::fabs(ql)) + std::max(std::fabs(QR), std::fabs(qr));
      const double d = kappa * (maxT + qmag) + 0x1p-960;
      double ua = 0.0, ud = 0.0;
      scan::SquaredErrorScan::upperBounds(snap, r, ql, qr, iFirst, iLast, kappa, ua, ud);
      if (std::isinf(ua)) continue;
      ++bounded;
      for (double ai : a) REQUIRE(ai <= ua);
      REQUIRE(d <= ud);
      // One position: the ranges are points and the bound is the score but for the slack.
      if (a.size() == 1) REQUIRE(ua - a[0] <= 2e-12 * (maxT + qmag) + 0x1p-960);
    }
  }
  CHECK(bounded > 2000);  // most chunks get a finite bound
}

TEST_CASE("squared-error bound pass: the plain running sums, and a sampled trend range that covers them") {
  std::mt19937_64 rng(31);
  std::uniform_int_distribution<int> sizes(1, 600), scaleExp(-20, 30);
  std::normal_distribution<double> normal(0.0, 1.0);
  int wider = 0;
  for (int t = 0; t < 3000; ++t) {
    CAPTURE(t);
    const int n = sizes(rng);
    const double scale = std::ldexp(1.0, scaleExp(rng));
    std::vector<float> y(n);
    for (int i = 0; i < n; ++i) y[i] = static_cast<float>((0.3 * (t % 5) + normal(rng)) * scale);
    // Starting sums up to 2^40 times the terms, so that most steps round; mu near the mean of
    // the terms or far from it.
    const double big = std::ldexp(normal(rng), static_cast<int>(rng() % 41)) * scale;
    const double start[4] = {big, std::fabs(big) * scale, -big * 0.5, std::fabs(big) * scale * 2.0};
    const double mu = (t % 3 == 0 ? 0.3 * (t % 5) : normal(rng) * 5.0) * scale;
    const double w0 = static_cast<double>(rng() % 100000);
    double sums[4] = {start[0], start[1], start[2], start[3]};
    scan::detail::TrendRange r;
    scan::detail::advanceUnit(y.data(), n, sums, mu, w0, r);
    // The plain scan's moves, one by one; D in extended precision.
    double sl = start[0], ql = start[1], sr = start[2], qr = start[3];
    long double dlo = 0, dhi = 0;
    double m = 0.0;
    for (int i = 0; i < n; ++i) {
      const SquaredErrorTerms d(1.0, static_cast<double>(y[i]));
      sr += -d.wy;
      sl += d.wy;
      qr -= d.wyy;
      ql += d.wyy;
      const long double D = static_cast<long double>(sl) -
                            static_cast<long double>(mu) * static_cast<long double>(w0 + i + 1);
      REQUIRE(static_cast<long double>(r.lo) <= D);
      REQUIRE(D <= static_cast<long double>(r.hi));
      REQUIRE(std::fabs(sl) <= r.magnitude);
      if (i == 0) dlo = dhi = D;
      dlo = std::min(dlo, D), dhi = std::max(dhi, D);
      m = std::max(m, std::fabs(static_cast<double>(y[i])));
    }
    REQUIRE(sums[0] == sl);
    REQUIRE(sums[1] == ql);
    REQUIRE(sums[2] == sr);
    REQUIRE(sums[3] == qr);
    // No wider than three steps past the exact range on either end, but for roundings.
    const double slack = 3.0 * (m + std::fabs(mu)) + 1e-13 * r.magnitude;
    CHECK(static_cast<double>(dlo) - r.lo <= slack);
    CHECK(r.hi - static_cast<double>(dhi) <= slack);
    wider += r.lo < static_cast<double>(dlo);
  }
  CHECK(wider > 1000);  // sampling widens most ranges: the checks above see the widening
}

TEST_CASE("squared-error bound pass over two stretches side by side: each as its own pass") {
  std::mt19937_64 rng(58);
  std::uniform_int_distribution<int> sizes(0, 300), scaleExp(-20, 30);
  std::normal_distribution<double> normal(0.0, 1.0);
  using Pair = void (*)(const float* const*, std::size_t, double* const*, const double*,
                        const double*, scan::detail::TrendRange*);
  std::vector<Pair> versions{scan::detail::advanceUnitPair, scan::detail::advanceUnitPairLanes};
#if defined(BINFORGE_PAIR_AVX512)
  if (hasAvx512dq()) versions.push_back(scan::detail::advanceUnitPairAvx512);
#endif
  for (int t = 0; t < 2000; ++t) {
    CAPTURE(t);
    // Whole chunks mostly, as the scan pairs them; any length, with a tail, otherwise.
    const std::size_t n = t % 4 ? scan::kChunk : static_cast<std::size_t>(sizes(rng));
    std::vector<float> y[2];
    double start[2][4], mu[2], w0[2];
    for (int k = 0; k < 2; ++k) {
      const double scale = std::ldexp(1.0, scaleExp(rng));
      y[k].resize(n);
      for (auto& v : y[k]) v = static_cast<float>((0.5 * k + normal(rng)) * scale);
      const double big = std::ldexp(normal(rng), static_cast<int>(rng() % 41)) * scale;
      start[k][0] = big;
      start[k][1] = std::fabs(big) * scale;
      start[k][2] = -big * 0.5;
      start[k][3] = std::fabs(big) * scale * 2.0;
      mu[k] = normal(rng) * scale;
      w0[k] = static_cast<double>(rng() % 100000);
    }
    double one[2][4];
    scan::detail::TrendRange r1[2];
    for (int k = 0; k < 2; ++k) {
      std::copy(start[k], start[k] + 4, one[k]);
      scan::detail::advanceUnit(y[k].data(), n, one[k], mu[k], w0[k], r1[k]);
    }
    for (std::size_t v = 0; v < versions.size(); ++v) {
      CAPTURE(v);
      double two[2][4];
      std::copy(start[0], start[0] + 4, two[0]);
      std::copy(start[1], start[1] + 4, two[1]);
      const float* ys[2] = {y[0].data(), y[1].data()};
      double* sums[2] = {two[0], two[1]};
      scan::detail::TrendRange r2[2];
      versions[v](ys, n, sums, mu, w0, r2);
      for (int k = 0; k < 2; ++k) {
        for (int i = 0; i < 4; ++i) REQUIRE(sameBits(two[k][i], one[k][i]));
        REQUIRE(sameBits(r2[k].lo, r1[k].lo));
        REQUIRE(sameBits(r2[k].hi, r1[k].hi));
        REQUIRE(sameBits(r2[k].magnitude, r1[k].magnitude));
      }
    }
  }
}

TEST_CASE("squared-error trend bounds hold every approximate score of a chunk, and stay close") {
  std::mt19937_64 rng(44);
  std::uniform_int_distribution<int> nodeSizes(8, 3000), scaleExp(-20, 30), kind(0, 3);
  std::normal_distribution<double> normal(0.0, 1.0);
  const Scratch<float> recip = scan::reciprocalTable(3 * 3000);
  int tight = 0, offsetChunks = 0, bounded = 0;
  for (int t = 0; t < 4000; ++t) {
    CAPTURE(t);
    const int W = nodeSizes(rng);
    const double scale = std::ldexp(1.0, scaleExp(rng));
    const int wk = kind(rng);  // unit, 0 to 3 (a table of 1/k), fractional, fractional with zeros
    // A mean far from 0 (where bounds from each side's own range are loose), a trend, or noise.
    const double offset = t % 3 == 0 ? 20.0 * normal(rng) : normal(rng);
    const double trend = t % 3 == 1 ? 4.0 * normal(rng) : 0.0;
    std::vector<float> y(W), w(W);
    for (int i = 0; i < W; ++i) {
      y[i] = static_cast<float>((offset + trend * i / W + normal(rng)) * scale);
      w[i] = wk == 0 ? 1.0f
             : wk == 1 ? static_cast<float>(rng() % 4)
             : wk == 2 ? static_cast<float>(0.1 + std::fabs(normal(rng)))
                       : (rng() % 3 ? static_cast<float>(0.5 + std::fabs(normal(rng))) : 0.0f);
    }
    const PrefixWeights prefix = PrefixWeights::of(w.data(), W);
    const double pe = prefix[W];
    // 1/w as the scan reads it: the table for whole weights, else a division.
    auto inv = [&](double x) {
      if (!(x > 0.0)) return 0.0;
      return wk <= 1 ? static_cast<double>(recip[static_cast<std::int64_t>(x)]) : 1.0 / x;
    };
    double S = 0.0, Q = 0.0;
    for (int i = 0; i < W; ++i) {
      const SquaredErrorTerms d(w[i], y[i]);
      S += d.wy;
      Q += d.wyy;
    }
    const double mu = S / pe;
    std::uniform_int_distribution<int> at(0, W - 1);
    const int from = at(rng);
    const int len = t % 2 ? 1 + static_cast<int>(rng() % 4) : 1 + static_cast<int>(rng() % 256);
    const int to = std::min(from + len, W);
    double sl = 0.0, ql = 0.0, sr = S, qr = Q;
    auto join = [&](int i) {
      const SquaredErrorTerms d(w[i], y[i]);
      sr += -d.wy;
      sl += d.wy;
      qr -= d.wyy;
      ql += d.wyy;
    };
    for (int i = 0; i < from; ++i) join(i);
    const double snap[4] = {sl, ql, sr, qr};
    double sums[4] = {sl, ql, sr, qr};
    const double kappa = scan::SquaredErrorScan::boundFactor(1, wk <= 1 ? scan::kReciprocalError : 0x1p-53);
    scan::detail::TrendRange r;
    const double wf = prefix[from + 1], wl = prefix[to];
    if (wk == 0) {
      scan::detail::advanceUnit(y.data() + from, to - from, sums, mu, from, r);
    } else {
      if (!(wf > 0.0) || !(pe - wl >= 0x1p-26 * pe)) continue;  // the scan keeps the side ranges
      scan::detail::advanceWeightedTrend(w.data() + from, y.data() + from, prefix.data() + from + 1,
                                         0.0, pe, to - from, sums, mu, r);
    }
    double ua = 0.0, ud = 0.0;
    scan::SquaredErrorScan::trendBounds(snap, r, mu, wf, wl, pe, sums[1], sums[3], kappa, ua, ud);
    if (!(pe - wl > 0.0)) {
      REQUIRE(std::isinf(ua));  // the right side is empty at the last position
      continue;
    }
    ++bounded;
    // Every position's approximate score as the chunk loop forms it, from the prefix sums.
    double maxA = -std::numeric_limits<double>::infinity(), maxT = 0.0;
    scan::SquaredErrorScan::SideRanges sides;  // for the bound from each side's own range
    for (int i = from; i < to; ++i) {
      join(i);
      REQUIRE(std::fabs(sl) <= r.magnitude);
      REQUIRE(r.lo <= sl - mu * prefix[i + 1]);
      REQUIRE(sl - mu * prefix[i + 1] <= r.hi);
      double ti = 0.0;
      const double a = scan::SquaredErrorScan::approximateScore(&sl, &ql, &sr, &qr, 1, inv(prefix[i + 1]),
                                                                inv(pe - prefix[i + 1]), ti);
      REQUIRE(a <= ua);
      maxA = std::max(maxA, a);
      maxT = std::max(maxT, ti);
      sides = {std::min(sides.loL, sl), std::max(sides.hiL, sl), std::min(sides.loR, sr),
               std::max(sides.hiR, sr)};
    }
    REQUIRE(sums[0] == sl);
    REQUIRE(sums[3] == qr);
    const double qmag = std::max(std::fabs(snap[1]), std::fabs(ql)) + std::max(std::fabs(snap[3]), std::fabs(qr));
    REQUIRE(kappa * (maxT + qmag) + 0x1p-960 <= ud);
    // Where the mean is far from 0 the sides' own ranges give a loose bound; this one follows
    // the scores.
    if (t % 3 == 0 && to - from > 16) {
      double ub = 0.0, db = 0.0;
      scan::SquaredErrorScan::upperBounds(snap, sides, ql, qr, inv(wf), inv(pe - wl), kappa, ub, db);
      ++offsetChunks;
      tight += (ua - maxA) * 10.0 <= ub - maxA;
    }
  }
  CHECK(bounded > 2500);
  CHECK(tight > offsetChunks * 9 / 10);
}

TEST_CASE("log2Near stays within its stated error bound") {
  const scan::Log2Centres centres;
  const double u = 0x1p-53;
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::uint64_t> big(1, std::uint64_t{1} << 40);
  auto check = [&](double x) {
    const double approx = scan::log2Near(x, centres);
    const double exact = std::log2(x);  // the library's, itself within a few ulp
    CHECK(std::fabs(approx - exact) <= 12.0 * u + 3.0 * u * std::fabs(exact));
  };
  for (std::uint64_t k = 1; k <= (1u << 18); ++k) check(static_cast<double>(k));
  for (int t = 0; t < 100000; ++t) check(static_cast<double>(big(rng)));
}

TEST_CASE("the x*log2(x) table is the same with and without vectors, entry for entry") {
  // Sizes around run ends (every 2^e / 256 entries from 2^10 up) and the shifts the scans use
  // for them, from 52 (small totals) down to the 10^8-sample one; the tables of four and eight
  // lanes agree with the scalar one on the widest runs too. On processors without AVX-512 (or
  // AVX2) the wider tables are the narrower ones.
  for (std::size_t n : {1, 3, 4, 5, 1023, 1024, 1027, 4099, 70000, 1000003, 100000000}) {
    for (std::size_t outputs : {1, 7}) {
      const int shift = scan::xlog2xShift(n, outputs);
      if (shift < 0) continue;
      CAPTURE(n);
      CAPTURE(shift);
      const auto plain = scan::xlog2xTable(n, shift, /*widest=*/1);
      for (int lanes : {4, 8}) {
        CAPTURE(lanes);
        const auto wide = scan::xlog2xTable(n, shift, lanes);
        std::size_t differ = 0;
        for (std::size_t k = 0; k <= n; ++k) differ += wide[k] != plain[k];
        CHECK(differ == 0);
      }
      const scan::Log2Centres centres;
      const std::size_t last = n;
      CHECK(plain[last] == scan::xlog2xFixed(static_cast<double>(last), std::ldexp(1.0, shift), centres));
    }
  }
}

TEST_CASE("the reciprocal table holds 1/k rounded once to single precision, entry for entry") {
  // Entries are built as many at a time as the vectors hold; each must still be the float
  // nearest to the double 1/k, as the bounds of the scans assume.
  for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{1000003}}) {
    const Scratch<float> t = scan::reciprocalTable(n);
    CHECK(t[0] == 0.0f);
    std::size_t differ = 0;
    for (std::size_t k = 1; k <= n; ++k)
      differ += std::bit_cast<std::uint32_t>(t[k]) !=
                std::bit_cast<std::uint32_t>(static_cast<float>(1.0 / static_cast<double>(k)));
    CHECK(differ == 0);
  }
}

TEST_CASE("training order: stable by value, values read back from the keys bit for bit") {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> level(-50, 50);
  std::bernoulli_distribution special(0.05);
  for (std::size_t n : {0, 1, 2, 17, 1000, 5000}) {
    arma::Mat<float> X(2, n);
    for (std::size_t i = 0; i < n; ++i) {
      float v = static_cast<float>(level(rng)) * 0.25f;
      if (special(rng)) {
        const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(), -0.0f, 0.0f};
        v = specials[i % 5];
      }
      X(0, i) = 1.0f;
      X(1, i) = v;
    }
    arma::Col<unsigned long> order;
    arma::Row<float> sorted;
    const std::size_t nFinite = buildTrainingOrder(X, 1, order, &sorted);
    // Expected: finite indices stably sorted by key (so -0 before +0), then the rest ascending.
    std::vector<unsigned long> finite, rest;
    for (std::size_t i = 0; i < n; ++i) (std::isfinite(X(1, i)) ? finite : rest).push_back(i);
    std::stable_sort(finite.begin(), finite.end(), [&](unsigned long a, unsigned long b) {
      return radix::floatKey(X(1, a)) < radix::floatKey(X(1, b));
    });
    REQUIRE(nFinite == finite.size());
    REQUIRE(order.n_elem == n);
    for (std::size_t p = 0; p < finite.size(); ++p) {
      CHECK(order[p] == finite[p]);
      CHECK(std::bit_cast<std::uint32_t>(sorted[p]) ==
            std::bit_cast<std::uint32_t>(X(1, order[p])));
    }
    for (std::size_t j = 0; j < rest.size(); ++j) CHECK(order[nFinite + j] == rest[j]);
  }
}

TEST_CASE("a row gathered with visits: every position visited once, in order, with its value") {
  std::mt19937_64 rng(77);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // Around the lag behind the gather and the prefetch distance ahead of it.
  for (std::size_t n : {0, 1, 2, 127, 128, 129, 255, 256, 257, 383, 384, 385, 5000}) {
    CAPTURE(n);
    arma::Mat<float> y(1, n + 3);
    for (auto& v : y) v = normal(rng);
    std::vector<std::uint32_t> order(n + 3);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), rng);
    struct Record {
      std::vector<std::pair<std::size_t, float>> seen;
      void operator()(std::size_t p, float v) { seen.emplace_back(p, v); }
    } visit;
    const arma::Mat<float> got = gatherRow(y, order.data(), n, visit);
    const arma::Mat<float> want = gatherColumns(y, order.data(), n);
    REQUIRE(got.n_cols == n);
    REQUIRE(visit.seen.size() == n);
    for (std::size_t p = 0; p < n; ++p) {
      REQUIRE(sameBits(got[p], want[p]));
      REQUIRE(visit.seen[p].first == p);
      REQUIRE(sameBits(visit.seen[p].second, want[p]));
    }
  }
}

TEST_CASE("the squared-error root from sums taken beforehand is the root it sums itself") {
  std::mt19937_64 rng(78);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (int kind = 0; kind < 3; ++kind) {  // unit weights, whole ones, fractional ones
    CAPTURE(kind);
    const std::size_t n = 3001;
    arma::Row<float> values(n), weights(kind == 0 ? 0 : n);
    arma::Mat<float> targets(1, n);
    for (std::size_t i = 0; i < n; ++i) {
      values[i] = static_cast<float>(i);
      targets[i] = 40.0f + 3.0f * normal(rng);
      if (kind > 0) weights[i] = kind == 1 ? static_cast<float>(rng() % 4) : std::fabs(normal(rng));
    }
    SquaredErrorRootSums sums;
    for (std::size_t i = 0; i < n; ++i) sums.add(kind == 0 ? 1.0 : weights[i], targets[i]);
    SquaredErrorSplitter given(values, weights, targets, sums);
    SquaredErrorSplitter plain(values, weights, targets);
    UnivariateSplitCandidate a = given.makeRoot(), b = plain.makeRoot();
    checkSameCandidate(a, b);
    CHECK(sameStats(given.getStats(a), plain.getStats(b)));
    // And the searches that follow, where the fast scan checks the targets from the sums.
    CHECK(given.findBestSplit(a, 1) == plain.findBestSplit(b, 1));
    checkSameCandidate(a, b);
    CHECK(given.fastScanNodes() == plain.fastScanNodes());
  }
}

TEST_CASE("gathered weights and 16-bit labels equal the element-wise gathers") {
  arma::Col<unsigned long> order{3, 0, 2, 1, 4};
  arma::Row<float> uniform(5);
  uniform.fill(0.5f);
  const arma::Row<float> mixed{0.5f, 2.0f, -0.0f, 0.0f, 3.0f};
  for (const arma::Row<float>* w : {static_cast<const arma::Row<float>*>(&uniform), &mixed}) {
    const arma::Row<float> g = gatherWeights(*w, order, 4);
    for (std::size_t p = 0; p < 4; ++p)
      CHECK(std::bit_cast<std::uint32_t>(g[p]) == std::bit_cast<std::uint32_t>((*w)[order[p]]));
  }
  // All samples finite and one weight each, all equal: the caller's row is the position row.
  arma::Row<float> storage;
  CHECK(&positionWeights(uniform, order.memptr(), 5, 5, storage) == &uniform);
  for (const arma::Row<float>* w : {static_cast<const arma::Row<float>*>(&uniform), &mixed}) {
    for (std::size_t N : {4, 5}) {
      const arma::Row<float>& g = positionWeights(*w, order.memptr(), 5, N, storage);
      REQUIRE(g.n_elem == N);
      for (std::size_t p = 0; p < N; ++p)
        CHECK(std::bit_cast<std::uint32_t>(g[p]) == std::bit_cast<std::uint32_t>((*w)[order[p]]));
    }
  }
  const arma::Row<float> shortWeights{1.0f, 1.0f};
  CHECK_THROWS_WITH_AS(gatherWeights(shortWeights, order, 4),
                       "sample_weights index out of range for training sample order",
                       std::invalid_argument);

  const arma::Mat<unsigned long> y{{0, 2, 1, 2, 0}, {4, 3, 0, 1, 2}};
  std::vector<std::uint16_t> compact;
  REQUIRE(compactLabels(y, {3, 5}, compact));
  const std::vector<std::uint16_t> sorted = gatherCompactLabels(compact, 2, 5, order.memptr(), 5);
  for (std::size_t o = 0; o < 2; ++o)
    for (std::size_t p = 0; p < 5; ++p) CHECK(sorted[o * 5 + p] == y(o, order[p]));
  CHECK_THROWS_WITH_AS(compactLabels(y, {3, 4}, compact), "class label out of range for numClasses",
                       std::invalid_argument);
  CHECK_FALSE(compactLabels(y, {3, 70000}, compact));
}

namespace {

template <typename A, typename B>
void checkSameBins(const A& a, const B& b) {
  REQUIRE(a.getNumLeaves() == b.getNumLeaves());
  CHECK(a.getInSampleDiscretizations() == b.getInSampleDiscretizations());
  CHECK(a.getLeafNodeCounts() == b.getLeafNodeCounts());
  const auto& wa = a.getLeafNodeWeights();
  const auto& wb = b.getLeafNodeWeights();
  REQUIRE(wa.size() == wb.size());
  for (std::size_t i = 0; i < wa.size(); ++i) CHECK(sameBits(wa[i], wb[i]));
  const auto& sa = a.getLeafNodeStats();
  const auto& sb = b.getLeafNodeStats();
  REQUIRE(sa.size() == sb.size());
  for (std::size_t i = 0; i < sa.size(); ++i) CHECK(sameStats(sa[i], sb[i]));
  const auto& ta = a.getThresholds();
  const auto& tb = b.getThresholds();
  REQUIRE(ta.size() == tb.size());
  for (std::size_t i = 0; i < ta.size(); ++i) CHECK(sameBits(ta[i], tb[i]));
  CHECK(a.getBinPredictions() == b.getBinPredictions());
}

struct RandomRun {
  arma::Mat<float> X;
  arma::Row<float> w;
  unsigned long minLeaf, maxDepth, maxLeaves;
};

// Unsorted features with ties and a few non-finite values; weights of every kind; limits.
RandomRun randomRun(std::mt19937_64& rng, std::size_t n) {
  RandomRun r;
  std::uniform_int_distribution<int> level(0, 60), kindDist(0, 4);
  std::bernoulli_distribution special(0.03);
  r.X.set_size(2, n);
  for (std::size_t i = 0; i < n; ++i) {
    r.X(0, i) = 0.0f;
    r.X(1, i) = special(rng) ? std::numeric_limits<float>::quiet_NaN()
                             : static_cast<float>(level(rng)) * 0.5f - 10.0f;
  }
  const int kind = kindDist(rng);
  r.w = kind == 0 ? arma::Row<float>() : randomWeights(rng, n, kind);
  const unsigned long minLeafs[] = {1, 1, 2, 5, 20};
  const unsigned long depths[] = {0, 0, 2, 4, 8};
  const unsigned long leaves[] = {0, 0, 3, 8, 32};
  std::uniform_int_distribution<int> pick(0, 4);
  r.minLeaf = minLeafs[pick(rng)];
  r.maxDepth = depths[pick(rng)];
  r.maxLeaves = leaves[pick(rng)];
  return r;
}

}  // namespace

TEST_CASE("whole training runs: fast scans give the bins of the plain scan") {
  std::mt19937_64 rng(123);
  arma::Col<unsigned long long> features{1};
  for (int t = 0; t < 150; ++t) {
    CAPTURE(t);
    std::uniform_int_distribution<std::size_t> sizeDist(1, 3000);
    const std::size_t n = sizeDist(rng);
    RandomRun run = randomRun(rng, n);
    std::uniform_int_distribution<int> outDist(1, 2), classDist(2, 6);
    const std::size_t nOut = static_cast<std::size_t>(outDist(rng));
    std::vector<unsigned long> classes(nOut);
    for (auto& k : classes) k = static_cast<unsigned long>(classDist(rng));
    arma::Mat<unsigned long> y(nOut, n);
    for (std::size_t o = 0; o < nOut; ++o) {
      std::uniform_int_distribution<unsigned long> any(0, classes[o] - 1);
      for (std::size_t i = 0; i < n; ++i) y(o, i) = any(rng);
    }
    arma::Mat<float> targets(nOut, n);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (std::size_t o = 0; o < nOut; ++o)
      for (std::size_t i = 0; i < n; ++i)
        targets(o, i) = std::floor(4.0f * normal(rng)) + run.X(1, i) * 0.1f;

    UnivariateClassificationDiscretizer<GiniSplitter> g;
    UnivariateClassificationDiscretizer<GiniSplitter> gr;
    gr.useFastScan(false);
    g.Train(run.X, features, y, classes, run.minLeaf, 1e-7, run.maxDepth, run.maxLeaves, run.w);
    gr.Train(run.X, features, y, classes, run.minLeaf, 1e-7, run.maxDepth, run.maxLeaves, run.w);
    REQUIRE(g.isTrained() == gr.isTrained());
    if (g.isTrained()) checkSameBins(g, gr);

    UnivariateClassificationDiscretizer<EntropySplitter> h;
    UnivariateClassificationDiscretizer<EntropySplitter> hr;
    hr.useFastScan(false);
    h.Train(run.X, features, y, classes, run.minLeaf, 1e-7, run.maxDepth, run.maxLeaves, run.w);
    hr.Train(run.X, features, y, classes, run.minLeaf, 1e-7, run.maxDepth, run.maxLeaves, run.w);
    REQUIRE(h.isTrained() == hr.isTrained());
    if (h.isTrained()) checkSameBins(h, hr);

    UnivariateRegressionDiscretizer<SquaredErrorSplitter> s;
    UnivariateRegressionDiscretizer<SquaredErrorSplitter> sr;
    sr.useFastScan(false);
    std::string e1, e2;
    try {
      s.Train(run.X, features, targets, run.minLeaf, 1e-7, run.maxDepth, run.maxLeaves, run.w);
    } catch (const std::exception& e) {
      e1 = e.what();
    }
    try {
      sr.Train(run.X, features, targets, run.minLeaf, 1e-7, run.maxDepth, run.maxLeaves, run.w);
    } catch (const std::exception& e) {
      e2 = e.what();
    }
    CHECK(e1 == e2);
    REQUIRE(s.isTrained() == sr.isTrained());
    if (s.isTrained()) checkSameBins(s, sr);
  }
}

TEST_CASE("training order with 32-bit indices equals the 64-bit one, with or without riders") {
  std::mt19937_64 rng(17);
  std::uniform_int_distribution<int> level(-30, 30);
  std::uniform_int_distribution<std::uint32_t> ulps(0, 4000000);
  std::bernoulli_distribution special(0.05);
  const std::size_t limits[] = {1, 2, 7, 65536};
  // Value kinds: spread (every radix digit varies), all equal (no digit varies), values a few
  // ulps apart (only the one or two low digits vary), and normal draws (top-digit runs of every
  // size, from one record to thousands). From 4096 samples on, runs of at most an eighth of the
  // records (or 2^15) are sorted top digit first, larger ones by the plain sort. Last, small
  // whole numbers times powers of two far apart: runs of a few records with ties among them.
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (int kind = 0; kind < 5; ++kind) {
    for (std::size_t n : {0, 1, 3, 100, 4096, 10001, 70000, 300000}) {
      CAPTURE(kind);
      CAPTURE(n);
      const std::uint32_t spread = n % 2 ? 2048 : 4000000;
      arma::Mat<float> X(1, n);
      for (std::size_t i = 0; i < n; ++i) {
        float v = static_cast<float>(level(rng));
        if (kind == 1) v = 2.5f;
        if (kind == 2) v = std::bit_cast<float>(std::bit_cast<std::uint32_t>(1.0f) + ulps(rng) % spread);
        if (kind == 3) v = normal(rng);
        if (kind == 4) v = std::ldexp(static_cast<float>(rng() % 16), static_cast<int>(rng() % 200) - 100);
        X(0, i) = special(rng) ? std::numeric_limits<float>::infinity() : v;
      }
      arma::Col<unsigned long> order;
      arma::Row<float> values;
      const std::size_t nFinite = buildTrainingOrder(X, 0, order, &values);
      const TrainingOrder t = sortTrainingOrder(X, 0);
      REQUIRE(t.nFinite == nFinite);
      REQUIRE(t.nSamples == n);
      REQUIRE(t.values.n_elem == nFinite);
      for (std::size_t p = 0; p < n; ++p) CHECK(t[p] == order[p]);
      for (std::size_t p = 0; p < nFinite; ++p)
        CHECK(std::bit_cast<std::uint32_t>(t.values[p]) == std::bit_cast<std::uint32_t>(values[p]));

      // Codes carried through the sort are the codes gathered through the order; at 70000
      // samples, 16-bit codes leave no room beside the index and stay as they are.
      const std::size_t limit = limits[(n + kind) % 4];
      CAPTURE(limit);
      std::uniform_int_distribution<std::size_t> code(0, limit - 1);
      std::vector<std::uint16_t> codes(n);
      for (auto& c : codes) c = static_cast<std::uint16_t>(code(rng));
      const std::vector<std::uint16_t> original = codes;
      RiderCodes riders{&codes, limit};
      const TrainingOrder r = sortTrainingOrder(X, 0, &riders);
      REQUIRE(r.nFinite == nFinite);
      for (std::size_t p = 0; p < n; ++p) CHECK(r[p] == order[p]);
      for (std::size_t p = 0; p < nFinite; ++p)
        CHECK(std::bit_cast<std::uint32_t>(r.values[p]) == std::bit_cast<std::uint32_t>(values[p]));
      const bool fits = n > 0 && std::bit_width(n - 1) + std::bit_width(limit - 1) <= 32;
      REQUIRE(riders.carried == fits);
      if (fits) {
        REQUIRE(codes.size() == nFinite);
        for (std::size_t p = 0; p < nFinite; ++p) CHECK(codes[p] == original[order[p]]);
      } else {
        CHECK(codes == original);
      }
    }
  }
  // Where the payload runs out: the index of n samples takes bit_width(n - 1) bits.
  CHECK(detail::ridersFit(std::size_t{1} << 24, 256));
  CHECK_FALSE(detail::ridersFit((std::size_t{1} << 24) + 1, 256));
  CHECK(detail::ridersFit((std::size_t{1} << 24) + 1, 128));
  CHECK(detail::ridersFit(1, 1));
  CHECK(detail::ridersFit(0xFFFFFFFFull, 1));
  CHECK_FALSE(detail::ridersFit(0xFFFFFFFFull, 2));
  CHECK_FALSE(detail::ridersFit(10, 0));
}

TEST_CASE("the radix sort equals a stable sort by key, and value keys order NaN last") {
  std::mt19937_64 rng(29);
  // Key spreads: every digit varies, the two low digits, only the low digit, only the high
  // digit, none (three passes down to none).
  const std::uint32_t masks[] = {0xFFFFFFFFu, 0x000FFFFFu, 0x000003FFu, 0xFFF00000u, 0u};
  for (std::uint32_t mask : masks)
    for (std::size_t n : {0, 1, 2, 7, 3000}) {
      CAPTURE(mask);
      CAPTURE(n);
      std::vector<std::uint64_t> records(n), spare(n);
      radix::DigitCounts hist{};
      std::uniform_int_distribution<std::uint32_t> any;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t k = (any(rng) & mask) | 0x00100000u;
        records[i] = (static_cast<std::uint64_t>(k) << 32) | i;
        radix::countDigit(hist, k);
      }
      std::vector<std::uint64_t> want = records;
      std::stable_sort(want.begin(), want.end(),
                       [](std::uint64_t a, std::uint64_t b) { return (a >> 32) < (b >> 32); });
      radix::DigitCounts hist2 = hist;
      std::vector<std::uint64_t> copy = records, again = records, placed(n);
      const std::uint64_t* sorted = radix::sortRecords(records.data(), spare.data(), n, hist);
      CHECK(std::equal(want.begin(), want.end(), sorted));
      radix::DigitCounts hist3 = hist2;
      radix::sortRecords(copy.data(), nullptr, n, hist2,
                         [&](std::size_t p, std::uint64_t r) { placed[p] = r; });
      CHECK(placed == want);
      // Into the two halves of the second buffer itself, as the training order does.
      std::vector<std::uint64_t> through(n == 0 ? 1 : n);
      auto* keys = reinterpret_cast<float*>(through.data());
      auto* payloads = reinterpret_cast<std::uint32_t*>(through.data()) + through.size();
      radix::sortRecordsThroughSpare(again.data(), through.data(), n, hist3,
                                     [&](std::size_t p, std::uint64_t r) {
                                       const auto key = static_cast<std::uint32_t>(r >> 32);
                                       const auto payload = static_cast<std::uint32_t>(r);
                                       std::memcpy(keys + p, &key, sizeof key);
                                       std::memcpy(payloads + p, &payload, sizeof payload);
                                     });
      for (std::size_t p = 0; p < n; ++p) {
        std::uint32_t key, payload;
        std::memcpy(&key, keys + p, sizeof key);
        std::memcpy(&payload, payloads + p, sizeof payload);
        CHECK(((static_cast<std::uint64_t>(key) << 32) | payload) == want[p]);
      }
    }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> ascending{-inf, -3.5f, -1e-30f, 0.0f, 1e-30f, 2.0f, inf};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    CHECK(radix::valueKey(ascending[i]) < radix::valueKey(ascending[i + 1]));
    CHECK(radix::floatKey(ascending[i]) < radix::floatKey(ascending[i + 1]));
  }
  CHECK(radix::valueKey(-0.0f) == radix::valueKey(0.0f));
  CHECK(radix::floatKey(-0.0f) < radix::floatKey(0.0f));
  CHECK(radix::valueKey(inf) < radix::valueKey(nan));
  CHECK(radix::valueKey(-nan) == radix::valueKey(nan));
  for (float v : {-0.0f, 0.0f, -3.5f, 1e-30f, inf, -inf})
    CHECK(std::bit_cast<std::uint32_t>(radix::keyFloat(radix::floatKey(v))) ==
          std::bit_cast<std::uint32_t>(v));
}
