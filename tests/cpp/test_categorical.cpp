// Categorical discretizers: one-against-rest search (fast vs straightforward), chains, bins, routing.
#include <doctest/doctest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "categorical/categorical_discretizers.hpp"
#include "categorical/indicator_masks.hpp"
#include "categorical/side_sums.hpp"
#include "categorical/sorted_side_error.hpp"
#include "categorical/target_order.hpp"
#include "test_support.hpp"

using namespace binforge;

namespace {
using binforge_test::messageOf;
using binforge_test::sameDouble;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
using Samples = binforge::BinRows;
using ClassSplitter = CategoricalClassificationSplitter;
using RegSplitter = CategoricalRegressionSplitter;
// Splitters keep references to their inputs, so these outlive every splitter made from them.
const std::vector<unsigned long> kRow0{0};
const std::vector<unsigned long> kRows01{0, 1};

// The fast sums repeat the straightforward additions in the same order, so they agree bit for
// bit, unless the compiler may fuse a product into the following addition on one side only.
#if defined(__FP_FAST_FMA)
constexpr bool kSameRounding = false;
#else
// True keeps the bitwise comparisons of gain and impurity in checkSearchAgrees. When fused
// products are fast, the false branch above relaxes both to closeRelative.
constexpr bool kSameRounding = true;
#endif

// Compares with a tolerance that scales with the larger magnitude but never drops below tol
// itself, so values near zero are compared absolutely. For 1000 and 1000 + 5e-10 the bound is 1e-9
// and they count as close. Two NaN values count as equal, and a NaN against a number does not.
bool closeRelative(double a, double b, double tol = 1e-12) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::fabs(a - b) <= tol * std::max({1.0, std::fabs(a), std::fabs(b)});
}

// Indicator matrix with `rows` rows; column s has the category cats[s], or none when negative.
arma::Mat<float> oneHot(std::size_t rows, const std::vector<int>& cats) {
  // The zero fill is what gives a sample with a negative category an all-inactive column. Samples
  // are columns and categories are rows, and a category must be below rows to fall inside the
  // matrix.
  arma::Mat<float> X(rows, cats.size(), arma::fill::zeros);
  for (std::size_t s = 0; s < cats.size(); ++s)
    if (cats[s] >= 0) X(static_cast<std::size_t>(cats[s]), s) = 1.0f;
  return X;
}

arma::Mat<unsigned long> labelRow(const std::vector<unsigned long>& labels) {
  // The splitters expect one row per output and one column per sample, so a single-output list
  // becomes a 1 x n matrix.
  arma::Mat<unsigned long> y(1, labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) y(0, i) = labels[i];
  return y;
}

arma::Mat<float> targetRow(const std::vector<float>& values) {
  arma::Mat<float> y(1, values.size());
  for (std::size_t i = 0; i < values.size(); ++i) y(0, i) = values[i];
  return y;
}

arma::Col<unsigned long long> rowsOf(const std::vector<unsigned long long>& rows) {
  return arma::Col<unsigned long long>(rows);
}

Samples allSamples(std::size_t n) {
  // Ids ascend from 0. Floating-point sums depend on the order of addition, so a reference that
  // starts from this list adds in ascending sample order at the root.
  Samples s(n);
  std::iota(s.begin(), s.end(), 0ul);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Straightforward one-against-rest search, written from the definition: partition per row,
// score each side with the splitter's own virtual score().
struct ReferenceSplit {
  // Stays false when the node has no samples, no candidate rows or no positive weight, or when no
  // row gives an acceptable split. The other fields then keep their defaults, so gain reads 0.
  bool found = false;
  unsigned long feature = 0;
  double gain = 0.0;
  Samples member, rest;
};

// Tries the rows in the order of the features list and keeps the best gain, P - (Wr*Sr + Wm*Sm) /
// W, where P is the score of the whole node. With four unit weights, P = 0.5 and two pure sides,
// the gain is 0.5 - (2*0 + 2*0)/4 = 0.5. Quadratic work and fresh vectors are fine here, since
// this is the yardstick and must stay simple.
template <typename S>
ReferenceSplit referenceSearch(S& splitter, const arma::Mat<float>& X, const arma::Row<float>& w,
                               const Samples& samples, const std::vector<unsigned long>& features,
                               std::size_t minLeaf) {
  ReferenceSplit out;
  const double P = splitter.score(samples);
  double W = 0.0;
  // Weights are widened to double and added in list order. The bitwise comparisons depend on that
  // order, because a different one could round differently.
  for (unsigned long s : samples) W += static_cast<double>(w(s));
  // Besides the empty cases this guards the division by W in the gain, since a zero or negative
  // total has no meaningful weighted mean.
  if (samples.empty() || W <= 0.0 || features.empty()) return out;
  // Starting at minus infinity lets the first allowed row win even with a zero or slightly
  // negative gain. A NaN gain is never taken, because gain > best is false for NaN.
  double best = -std::numeric_limits<double>::infinity();
  for (unsigned long f : features) {
    Samples member, rest;
    // NaN fails the comparison and therefore lands in rest. Both sides keep the relative order of
    // samples, so the sums and scores made from them add in the same order as the node's list.
    for (unsigned long s : samples) (X(f, s) >= 0.5f ? member : rest).push_back(s);
    // The limit counts samples, not weight. With minLeaf 0 a row that leaves one side empty is
    // still a candidate.
    if (member.size() < minLeaf || rest.size() < minLeaf) continue;
    double Wm = 0.0, Wr = 0.0;
    for (unsigned long s : member) Wm += static_cast<double>(w(s));
    for (unsigned long s : rest) Wr += static_cast<double>(w(s));
    const double Sr = splitter.score(rest);
    const double Sm = splitter.score(member);
    const double gain = P - (Wr * Sr + Wm * Sm) / W;
    // The strict comparison gives a tie to the row listed first, and a repeated row cannot
    // displace its own first occurrence.
    if (gain > best) {
      best = gain;
      out = {true, f, gain, member, rest};
    }
  }
  return out;
}

// Random categorical data: mostly one category per sample, some with none, some with several,
// indicator values off the plain 0/1 and NaN. Weights: unit, small integers (sums exact in any
// order), real, real over a wide range of magnitudes (sums round), or with some negative ones.
struct RandomData {
  arma::Mat<float> X;
  std::vector<unsigned long> rows;  // indicator rows (X also has other rows)
  arma::Row<float> w;
  // Class labels and the real targets in yr are made from the same underlying signal, one matrix
  // row per output, so one data set serves both splitter kinds.
  arma::Mat<unsigned long> yc;
  std::vector<unsigned long> nClasses;
  arma::Mat<float> yr;
};

// The chain test also reaches these kinds by casting trial % 5, so the values must stay contiguous
// from 0 and a sixth kind would need a wider cycle there.
enum class WeightKind { Unit, Integer, Real, Wide, Signed };

// With oneHot, no sample has more than one category, and inactive values include the float just
// below 0.5.
RandomData randomData(std::mt19937_64& rng, std::size_t n, std::size_t nRows, std::size_t nOut,
                      WeightKind weights, bool nanTargets = false, bool oneHot = false) {
  std::uniform_real_distribution<double> U(0.0, 1.0);
  RandomData d;
  // Two rows beyond the indicator rows hold inactive values only. They shift the row ids, so code
  // that mistakes a position in rows for a row of X reads the wrong data.
  const std::size_t totalRows = nRows + 2;
  d.X.set_size(totalRows, n);
  const std::array<float, 5> off{0.0f, 0.0f, 0.49f, -1.0f, kNaN};
  // These values all pass the test X >= 0.5, with 0.5 itself as the inclusive edge and 2.0 showing
  // that the size of an active value does not matter.
  const std::array<float, 4> on{1.0f, 1.0f, 0.5f, 2.0f};
  const std::array<float, 6> offOneHot{0.0f, 0.0f, std::nextafter(0.5f, 0.0f), -1.0f, kNaN, 0.25f};
  for (std::size_t i = 0; i < d.X.n_elem; ++i)
    d.X[i] = oneHot ? offOneHot[rng() % offOneHot.size()] : off[rng() % off.size()];
  // Indicator rows are spread among the rows, not always consecutive.
  std::vector<unsigned long> pool(totalRows);
  std::iota(pool.begin(), pool.end(), 0ul);
  std::shuffle(pool.begin(), pool.end(), rng);
  // Taking the front of a shuffled pool leaves rows in no particular order, which also varies
  // which row wins a tie, as ties go by list order.
  d.rows.assign(pool.begin(), pool.begin() + static_cast<long>(nRows));
  std::vector<double> freq(nRows);
  // The product of two uniform draws favours small values, so categories are unevenly frequent,
  // while the added 0.05 keeps each one possible. The distribution below normalises these weights
  // itself.
  for (double& f : freq) f = 0.05 + U(rng) * U(rng);
  std::discrete_distribution<std::size_t> pick(freq.begin(), freq.end());
  std::vector<std::size_t> cat(n);
  for (std::size_t s = 0; s < n; ++s) {
    const double u = U(rng);
    // A category is drawn also for samples whose own indicator stays off, because the targets
    // further down are built from effect[cat[s]] for each sample.
    cat[s] = pick(rng);
    if (u < 0.85) d.X(d.rows[cat[s]], s) = on[rng() % on.size()];
    if (!oneHot && u > 0.93) d.X(d.rows[pick(rng)], s) = on[rng() % on.size()];  // several
  }
  d.w.set_size(n);
  for (std::size_t s = 0; s < n; ++s) {
    // Integer weights run from 0 to 3, and Real ones are exactly zero a tenth of the time, so
    // weightless samples occur in both. Wide runs from exp(-15) to exp(15), about 3e-7 to 3e6,
    // which makes small addends round away. Signed runs from -0.5 to 2.5, so about one weight in
    // six is negative.
    if (weights == WeightKind::Unit) d.w[s] = 1.0f;
    if (weights == WeightKind::Integer) d.w[s] = static_cast<float>(rng() % 4);
    if (weights == WeightKind::Real) d.w[s] = U(rng) < 0.1 ? 0.0f : static_cast<float>(2.0 * U(rng));
    if (weights == WeightKind::Wide) d.w[s] = static_cast<float>(std::exp(30.0 * U(rng) - 15.0));
    if (weights == WeightKind::Signed) d.w[s] = static_cast<float>(3.0 * U(rng) - 0.5);
  }
  std::vector<double> effect(nRows);
  for (double& e : effect) e = 4.0 * U(rng) - 2.0;
  d.yc.set_size(nOut, n);
  d.yr.set_size(nOut, n);
  d.nClasses.clear();
  // Class counts cycle through 2, 3 and 4, so with several outputs the per-output statistics have
  // different lengths and start at uneven offsets when laid end to end.
  for (std::size_t o = 0; o < nOut; ++o) d.nClasses.push_back(2 + o % 3);
  for (std::size_t s = 0; s < n; ++s) {
    for (std::size_t o = 0; o < nOut; ++o) {
      // The signal is the category's effect scaled by the output number, plus noise between -1 and
      // 1. With effect 1.5, output 1 and noise 0.3, t is 3.3: the label is 6 % 3 = 0 and the
      // target is round(13.2)/4 = 3.25.
      const double t = effect[cat[s]] * (o + 1.0) + 2.0 * U(rng) - 1.0;
      d.yc(o, s) = static_cast<unsigned long>(std::fabs(t) * 2.0) % d.nClasses[o];
      d.yr(o, s) = static_cast<float>(std::round(t * 4.0) / 4.0);  // ties on purpose
      if (nanTargets && U(rng) < 0.02) d.yr(o, s) = kNaN;
    }
  }
  return d;
}

// A random candidate list: a subset of samples, ascending; or, when shuffled, in any order and
// with some samples listed twice (outside what training makes, but every operation accepts it).
Samples randomSubset(std::mt19937_64& rng, std::size_t n, double keep, bool shuffled) {
  std::uniform_real_distribution<double> U(0.0, 1.0);
  Samples s;
  for (std::size_t i = 0; i < n; ++i)
    if (U(rng) < keep) s.push_back(i);
  if (shuffled) {
    // The bound m is fixed before anything is appended, so the loop repeats every seventh original
    // entry and never walks into the copies it adds.
    for (std::size_t i = 0, m = s.size(); i < m; i += 7) s.push_back(s[i]);
    std::shuffle(s.begin(), s.end(), rng);
  }
  return s;
}

// Keeps about three rows in four, in random order. The result can be empty, which the search must
// answer with no split, and the caller's list is left unchanged.
std::vector<unsigned long> randomFeatures(std::mt19937_64& rng, const std::vector<unsigned long>& rows) {
  std::vector<unsigned long> f;
  for (unsigned long r : rows)
    if (rng() % 4 != 0) f.push_back(r);
  if (!f.empty() && rng() % 3 == 0) f.push_back(f[rng() % f.size()]);  // a duplicate row
  std::shuffle(f.begin(), f.end(), rng);
  return f;
}

// Fast search against the straightforward one on the same candidate. `exact`: the fast sums are
// the same additions in the same order, so the gains must agree bit for bit (absolute error
// sorts ties in its own order, so there only within rounding).
template <typename S>
void checkSearchAgrees(S& splitter, const RandomData& d, const arma::Row<float>& w,
                       const Samples& samples, const std::vector<unsigned long>& features,
                       std::size_t minLeaf, bool exact) {
  exact = exact && kSameRounding;
  const ReferenceSplit ref = referenceSearch(splitter, d.X, w, samples, features, minLeaf);
  // Only the samples, rows and count are filled in. Weight and impurity keep their defaults, and
  // the gain must still match the reference.
  CategoricalSplitCandidate c;
  c.samples = samples;
  c.features = features;
  c.sampleCount = samples.size();
  const bool found = splitter.findBestSplit(c, minLeaf);
  // A REQUIRE, because the comparisons after it read the winner and its sides, which have meaning
  // only when both searches agree that a split exists.
  REQUIRE(found == ref.found);
  if (!found) {
    // A search that finds nothing must report a gain of 0, which is also what the reference leaves
    // in its default.
    CHECK(c.gain == 0.0);
    return;
  }
  if (exact) {
    CHECK(c.bestFeature == ref.feature);
    CHECK(sameDouble(c.gain, ref.gain));
  } else {
    CHECK(closeRelative(c.gain, ref.gain));
    // Within rounding, another row may only win if its straightforward gain ties the best.
    if (c.bestFeature != ref.feature) {
      // The reference is run again with the fast winner as its single candidate. That yields this
      // row's straightforward gain, which must tie the best one for the different choice to be
      // acceptable.
      const ReferenceSplit other = referenceSearch(splitter, d.X, w, samples,
                                                   {static_cast<unsigned long>(c.bestFeature)}, minLeaf);
      CHECK(closeRelative(other.gain, ref.gain));
    }
  }
  // Sample lists can be compared only when both searches chose the same row, since tied rows
  // usually divide the samples differently.
  if (c.bestFeature == ref.feature) {
    CHECK(c.memberSamples == ref.member);
    CHECK(c.restSamples == ref.rest);
  }
  // The children must look exactly as if each were scored afresh, also when they are made from
  // the sides that the search reported.
  const auto children = splitter.makeChildren(c);
  REQUIRE(children.size() == 2);
  // A second candidate goes through the overload that also fills sides, and is then moved into
  // makeChildren along with them. Both routes must give identical children, whether makeChildren
  // works from the candidate alone or takes the weights and scores the search already had.
  CategoricalSplitCandidate again;
  again.samples = samples;
  again.features = features;
  typename S::BestSides sides;
  REQUIRE(splitter.findBestSplit(again, minLeaf, sides));
  const auto fromSides = splitter.makeChildren(std::move(again), sides);
  for (std::size_t i = 0; i < 2; ++i) {
    CHECK(fromSides[i].samples == children[i].samples);
    CHECK(fromSides[i].features == children[i].features);
    CHECK(sameDouble(fromSides[i].weightSum, children[i].weightSum));
    CHECK(sameDouble(fromSides[i].impurity, children[i].impurity));
    CHECK(fromSides[i].terminal == children[i].terminal);
  }
  for (const CategoricalSplitCandidate& child : children) {
    // The child's weight is summed again in its own list order and compared exactly even when
    // exact is false: it consists of plain additions, with no product to fuse and no sorting of
    // ties.
    double W = 0.0;
    for (unsigned long s : child.samples) W += static_cast<double>(w(s));
    CHECK(sameDouble(child.weightSum, W));
    if (exact)
      CHECK(sameDouble(child.impurity, splitter.score(child.samples)));
    else
      CHECK(closeRelative(child.impurity, splitter.score(child.samples)));
  }
}

// ---------------------------------------------------------------------------------------------
// Straightforward chain growth from the definition of the growth rules, with the reference
// search; returns the bins (sample lists in bin order).
template <typename S>
std::vector<Samples> referenceChain(S& splitter, const arma::Mat<float>& X,
                                    const arma::Row<float>& w,
                                    const std::vector<unsigned long>& features, std::size_t minLeaf,
                                    double minGain, std::size_t maxDepth, std::size_t maxLeaves) {
  // Margin for the stopping tests: an impurity at or below it counts as pure, and a gain may fall
  // short of minGain by this much and still be accepted.
  const double eps = 2.220446049250313e-16;
  // A limit of 0 wraps around to the largest std::size_t, which is how 0 comes to mean no limit.
  // With maxLeaves 4 the limit is 3, and since leaves starts at 1 the loop makes at most three
  // splits and four bins. With maxDepth 2 the limit is 1, which allows splits at depths 0 and 1.
  const std::size_t depthLimit = maxDepth - 1, leafLimit = maxLeaves - 1;
  std::vector<Samples> bins;
  Samples samples = allSamples(X.n_cols);
  std::vector<unsigned long> feats = features;
  std::size_t depth = 0, leaves = 1;
  double impurity = splitter.score(samples);
  ReferenceSplit split = referenceSearch(splitter, X, w, samples, feats, minLeaf);
  // Writing the test as !(impurity > eps) also stops on a NaN impurity, which impurity <= eps
  // would let through.
  if (!(impurity > eps) || !split.found) {
    bins.push_back(samples);
    return bins;
  }
  // The current node has been found splittable and waits; see whether it is split.
  while (!(leaves > leafLimit) && impurity > eps && !(minGain > split.gain + eps) &&
         depth <= depthLimit) {
    // The member side becomes a finished bin at once and is never split again, and only the rest
    // goes on. This makes the tree a chain and puts the bins in the order of the splits.
    bins.push_back(split.member);
    ++leaves;
    samples = split.rest;
    std::vector<unsigned long> next;
    // Removes each copy of the winning row, so a repeated row cannot be offered again to a rest
    // that no longer has active samples for it.
    for (unsigned long f : feats)
      if (f != split.feature) next.push_back(f);
    feats = next;
    ++depth;
    impurity = splitter.score(samples);
    // Purity and depth are tested before the next search. A node that is final for either reason
    // needs no split and stays in samples as the last bin.
    if (!(impurity > eps) || depth > depthLimit) break;
    split = referenceSearch(splitter, X, w, samples, feats, minLeaf);
    if (!split.found) break;
  }
  // Whichever test ended the loop, the samples still in hand form the last bin, so the bins
  // together hold each sample once.
  bins.push_back(samples);
  return bins;
}

// Leaves out the last entry, which is the extra bin for values without a category and not a leaf
// of the tree. Writing b + 1 < size keeps an empty list from wrapping the unsigned bound. The rows
// are copied into Samples so that they compare directly with the reference bins.
template <typename D>
std::vector<Samples> binsOf(const D& disc) {
  std::vector<Samples> bins;
  const auto& all = disc.getInSampleDiscretizations();
  for (std::size_t b = 0; b + 1 < all.size(); ++b) bins.emplace_back(all[b].begin(), all[b].end());
  return bins;
}
}  // namespace

// =============================================================================================
TEST_CASE("categorical classification splitter: hand-computed searches and scores") {
  SUBCASE("Gini, four samples on rows 5 and 6: row 5 wins the tie") {
    // Samples 0, 1 have row 5 and class 0; samples 2, 3 have row 6 and class 1.
    arma::Mat<float> X = oneHot(7, {5, 5, 6, 6});
    arma::Row<float> w(4, arma::fill::ones);
    arma::Mat<unsigned long> y = labelRow({0, 0, 1, 1});
    const std::vector<unsigned long> rows{5, 5, 6};  // a repeated row must not reach the rest child
    ClassSplitter sp(X, w, y, {2}, rows, Gini);
    CategoricalSplitCandidate root = sp.makeRoot();
    CHECK(root.impurity == 0.5);  // 1 - (1/2)^2 - (1/2)^2
    CHECK(root.weightSum == 4.0);
    CHECK(root.sampleCount == 4);
    REQUIRE(sp.findBestSplit(root, 1));
    CHECK(root.bestFeature == 5);
    CHECK(root.gain == 0.5);  // 0.5 - (2*0 + 2*0)/4, and row 6 gives the same
    CHECK(root.memberSamples == Samples{0, 1});
    CHECK(root.restSamples == Samples{2, 3});
    const auto children = sp.makeChildren(root);
    CHECK(children[0].samples == Samples{2, 3});
    CHECK(children[0].features == std::vector<unsigned long>{6});
    CHECK(children[0].depth == 1);
    CHECK_FALSE(children[0].terminal);
    CHECK(children[1].samples == Samples{0, 1});
    CHECK(children[1].features.empty());
    CHECK(children[1].terminal);
    CHECK(children[1].impurity == 0.0);
    // The children are const and a search writes into its candidate, so a copy is used. The gain
    // of 7 is a marker: a terminal candidate must be turned away before anything in it is touched.
    CategoricalSplitCandidate member = children[1];
    member.gain = 7.0;
    CHECK_FALSE(sp.findBestSplit(member, 1));  // terminal: nothing changes
    CHECK(member.gain == 7.0);
  }

  SUBCASE("a row that every sample has: skipped with minLeafSize 1, an empty side with 0") {
    arma::Mat<float> X(1, 3, arma::fill::ones);
    arma::Row<float> w{1.0f, 2.0f, 0.5f};
    arma::Mat<unsigned long> y = labelRow({0, 1, 1});
    ClassSplitter sp(X, w, y, {2}, kRow0, Gini);
    CategoricalSplitCandidate root = sp.makeRoot();
    CHECK_FALSE(sp.findBestSplit(root, 1));
    CHECK(root.gain == 0.0);
    REQUIRE(sp.findBestSplit(root, 0));
    // The weights total 3.5, with 1 on class 0 and 2.5 on class 1, so P is 1 - 0.0816 - 0.5102,
    // about 0.408. With minLeafSize 0 the member side is the whole node and the gain is P -
    // 3.5*P/3.5, zero up to rounding.
    const double P = 1.0 - (1.0 / 3.5) * (1.0 / 3.5) - (2.5 / 3.5) * (2.5 / 3.5);
    CHECK(root.impurity == doctest::Approx(P).epsilon(1e-15));
    CHECK(std::fabs(root.gain) <= 1e-15);
    // The empty rest side has weight 0 and scores 0.
    CHECK(root.gain == root.impurity - (0.0 * 0.0 + 3.5 * root.impurity) / 3.5);
    CHECK(root.restSamples.empty());
    CHECK(root.memberSamples == Samples{0, 1, 2});
  }

  SUBCASE("NaN, 0.49 and negative values are not the category") {
    arma::Mat<float> X{{kNaN, 0.49f, -3.0f, 0.5f, 7.0f}};
    arma::Row<float> w(5, arma::fill::ones);
    arma::Mat<unsigned long> y = labelRow({0, 0, 0, 1, 1});
    ClassSplitter sp(X, w, y, {2}, kRow0, Entropy);
    CategoricalSplitCandidate root = sp.makeRoot();
    REQUIRE(sp.findBestSplit(root, 1));
    CHECK(root.memberSamples == Samples{3, 4});
    CHECK(root.restSamples == Samples{0, 1, 2});
    // Entropy of (3, 2) over 5, and both sides pure.
    const double H = -(0.6 * std::log2(0.6) + 0.4 * std::log2(0.4));
    CHECK(root.impurity == doctest::Approx(H).epsilon(1e-15));
    CHECK(root.gain == doctest::Approx(H).epsilon(1e-15));
  }

  SUBCASE("a node of zero weight scores 0 and is never split") {
    arma::Mat<float> X = oneHot(2, {0, 1, 0, 1});
    arma::Row<float> w(4, arma::fill::zeros);
    const arma::Mat<unsigned long> y = labelRow({0, 1, 0, 1});
    ClassSplitter sp(X, w, y, {2}, kRows01, Gini);
    CategoricalSplitCandidate root = sp.makeRoot();
    CHECK(root.impurity == 0.0);
    // A marker again, with the opposite expectation to a terminal candidate: here the search runs,
    // finds no positive weight and must set the gain back to 0.
    root.gain = 3.0;
    CHECK_FALSE(sp.findBestSplit(root, 1));
    CHECK(root.gain == 0.0);
    // A negative total is no better: weights (-1, 0.25, -1, 0.25) sum to -1.5.
    const arma::Row<float> negative{-1.0f, 0.25f, -1.0f, 0.25f};
    ClassSplitter neg(X, negative, y, {2}, kRows01, Gini);
    CategoricalSplitCandidate c = neg.makeRoot();
    CHECK(c.weightSum == -1.5);
    CHECK(c.impurity == 0.0);
    c.gain = 3.0;
    CHECK_FALSE(neg.findBestSplit(c, 1));
    CHECK(c.gain == 0.0);
  }

  SUBCASE("predictions, scores and statistics over lists") {
    // No indicator is active, which does not matter here: the lists are passed in directly and no
    // split is searched.
    arma::Mat<float> X(1, 7, arma::fill::zeros);
    arma::Row<float> w{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 2.0f, 1.0f};
    // Output 0 (three classes), output 1 (two classes).
    arma::Mat<unsigned long> y{{0, 0, 1, 1, 2, 1, 2}, {0, 1, 0, 1, 0, 1, 1}};
    ClassSplitter gini(X, w, y, {3, 2}, kRow0, Gini);
    ClassSplitter entropy(X, w, y, {3, 2}, kRow0, Entropy);
    // Samples 0..4: output 0 counts (2, 2, 1) -> class 0; output 1 counts (3, 2) -> class 0.
    CHECK(gini.predict({0, 1, 2, 3, 4}) == std::vector<unsigned long>{0, 0});
    // Samples 2, 5, 6, 4 (sample 5 weighs 2): output 0 counts (0, 3, 2), output 1 (2, 3).
    CHECK(gini.predict({2, 5, 6, 4}) == std::vector<unsigned long>{1, 1});
    // Counts (1, 3, 3) on output 0: the smaller class wins the tie.
    arma::Mat<unsigned long> y3{{0, 1, 1, 1, 2, 2, 2}};
    const arma::Row<float> ones(7, arma::fill::ones);
    ClassSplitter tie(X, ones, y3, {3}, kRow0, Gini);
    CHECK(tie.predict(allSamples(7)) == std::vector<unsigned long>{1});
    // An empty list gives zero weight to each class, and the rule that the smaller class wins a
    // tie then yields class 0 for both outputs.
    CHECK(gini.predict({}) == std::vector<unsigned long>{0, 0});
    // Two classes of equal weight: 1.0 per output for entropy, 0.5 for Gini; outputs add up.
    CHECK(entropy.score({0, 1}) == 0.0 + 1.0);  // output 0 pure, output 1 split evenly
    CHECK(gini.score({0, 3}) == 0.5 + 0.5);     // classes (0, 1) on both outputs
    CHECK(entropy.score({0, 3}) == 1.0 + 1.0);
    CHECK(gini.score({}) == 0.0);
    // Sample 4 has classes (2, 0) and weight 1, sample 5 has classes (1, 1) and weight 2. That
    // gives (0, 2, 1) on the first output and (1, 2) on the second, so the statistics are weight
    // sums and not sample counts.
    const auto stats = gini.statsForSamples({4, 5});
    REQUIRE(stats.size() == 2);
    CHECK(stats[0] == std::vector<double>{0.0, 2.0, 1.0});
    CHECK(stats[1] == std::vector<double>{1.0, 2.0});
  }

  SUBCASE("construction checks the criterion, then the class counts") {
    arma::Mat<float> X(1, 2, arma::fill::zeros);
    arma::Row<float> w(2, arma::fill::ones);
    arma::Mat<unsigned long> y = labelRow({0, 1});
    // Two mistakes are present at once: a criterion meant for regression, and two class counts for
    // one label row. The message therefore shows which check comes first.
    CHECK(messageOf([&] { ClassSplitter(X, w, y, {2, 2}, kRow0, SquaredError); }) ==
          "CategoricalClassificationSplitter requires Gini or Entropy");
    CHECK(messageOf([&] { ClassSplitter(X, w, y, {2, 2}, kRow0, Gini); }) ==
          "nClassesPerOutput length must equal y.n_rows");
  }

  SUBCASE("a label beyond its class count is refused, never counted") {
    arma::Mat<float> X(1, 2, arma::fill::zeros);
    arma::Row<float> w(2, arma::fill::ones);
    const arma::Mat<unsigned long> y = labelRow({0, 5});
    // Construction accepts the bad label. It is refused when a list that contains sample 1 is
    // counted or scored, while the list {0} still works.
    ClassSplitter sp(X, w, y, {2}, kRow0, Gini);
    CHECK_THROWS_WITH_AS(sp.classCounts({0, 1}), "class label out of range for numClasses",
                         std::invalid_argument);
    CHECK_THROWS_AS(sp.score({1}), std::invalid_argument);
    CHECK(sp.classCounts({0}) == std::vector<std::vector<double>>{{1.0, 0.0}});
    CHECK_THROWS_AS(sp.classCounts({2}), std::out_of_range);  // beyond the columns
  }
}

TEST_CASE("categorical regression splitter: hand-computed scores and predictions") {
  arma::Mat<float> X(1, 4, arma::fill::zeros);
  arma::Row<float> w(4, arma::fill::ones);
  SUBCASE("squared error of (1, 3): statistics (4, 10), score 1, prediction 2") {
    const arma::Mat<float> y = targetRow({1.0f, 3.0f, 0.0f, 0.0f});
    // The statistics are the sum of the targets, 1 + 3 = 4, and the sum of their squares, 1 + 9 =
    // 10. The score is the variance 10/2 - (4/2)^2 = 1 and the prediction is the mean 4/2 = 2.
    RegSplitter sp(X, w, kRow0, y, SquaredError);
    CHECK(sp.statsForSamples({0, 1}) == std::vector<std::vector<double>>{{4.0, 10.0}});
    CHECK(sp.score({0, 1}) == 1.0);
    CHECK(sp.predict({0, 1}) == std::vector<float>{2.0f});
  }
  SUBCASE("absolute error of (1, 2, 3, 4): score 1, prediction 2.5, no statistics") {
    const arma::Mat<float> y = targetRow({3.0f, 1.0f, 4.0f, 2.0f});
    // Sorted, the targets are 1, 2, 3, 4 with median 2.5. The deviations 1.5, 0.5, 0.5 and 1.5 add
    // up to 4, which over four samples gives 1. The statistics still have one entry for the
    // output, but it is empty.
    RegSplitter sp(X, w, kRow0, y, AbsoluteError);
    CHECK(sp.score({0, 1, 2, 3}) == 1.0);
    CHECK(sp.predict({0, 1, 2, 3}) == std::vector<float>{2.5f});
    CHECK(sp.statsForSamples({0, 1}) == std::vector<std::vector<double>>{{}});
  }
  SUBCASE("two outputs add their scores; one prediction each") {
    arma::Mat<float> y{{1.0f, 3.0f, 0.0f, 0.0f}, {2.0f, 2.0f, 0.0f, 0.0f}};
    RegSplitter se(X, w, kRow0, y, SquaredError);
    CHECK(se.score({0, 1}) == 1.0 + 0.0);
    CHECK(se.predict({0, 1}) == std::vector<float>{2.0f, 2.0f});
    RegSplitter ae(X, w, kRow0, y, AbsoluteError);
    CHECK(ae.score({0, 1}) == 1.0 + 0.0);  // |1-2|, |3-2| about the midpoint 2
    CHECK(ae.predict({0, 1}) == std::vector<float>{2.0f, 2.0f});
  }
  SUBCASE("empty and weightless lists") {
    arma::Mat<float> y{{1.0f, 3.0f, 5.0f, 7.0f}, {1.0f, 1.0f, 1.0f, 1.0f}};
    for (CriterionKind k : {SquaredError, AbsoluteError}) {
      RegSplitter sp(X, w, kRow0, y, k);
      CHECK(sp.score({}) == 0.0);
      CHECK(sp.predict({}) == std::vector<float>{0.0f, 0.0f});
    }
    arma::Row<float> zero(4, arma::fill::zeros);
    // With a total weight of 0 there is no mean to take, so score and prediction fall back to 0
    // where a plain division would give NaN.
    RegSplitter se(X, zero, kRow0, y, SquaredError);
    CHECK(se.score({0, 1, 2}) == 0.0);
    CHECK(se.predict({0, 1, 2}) == std::vector<float>{0.0f, 0.0f});
  }
  SUBCASE("NaN targets under absolute error sort last") {
    // Sorted (1, 2, 3, NaN): half of 4 is passed at 3 with 2 below, so the midpoint 2.5.
    const arma::Mat<float> y = targetRow({2.0f, kNaN, 1.0f, 3.0f});
    RegSplitter sp(X, w, kRow0, y, AbsoluteError);
    CHECK(sp.predict({0, 1, 2, 3}) == std::vector<float>{2.5f});
    // The median is finite because NaN sorts behind the half-weight point, but the NaN target's
    // own deviation still enters the mean error and makes the score NaN.
    CHECK(std::isnan(sp.score({0, 1, 2, 3})));
  }
  SUBCASE("an unknown criterion code is refused by every operation that needs it") {
    const arma::Mat<float> y = targetRow({1.0f, 2.0f, 3.0f, 4.0f});
    // Unlike the classification splitter, this one does not check the criterion when constructed,
    // so the object exists and the refusal comes from the operations called on it.
    RegSplitter sp(X, w, kRow0, y, static_cast<CriterionKind>(3));
    const std::string msg = "CategoricalRegressionSplitter requires SquaredError or AbsoluteError";
    CHECK(messageOf([&] { sp.statsForSamples({0}); }) == msg);
    CHECK(messageOf([&] { sp.score({0, 1}); }) == msg);
    CHECK(messageOf([&] { sp.predict({0}); }) == msg);
    CHECK(sp.score({}) == 0.0);  // an empty list scores 0 before the code matters
    CategoricalSplitCandidate c;
    c.samples = {0, 1};
    c.features = {0};
    CHECK(messageOf([&] { sp.findBestSplit(c, 1); }) == msg);
  }
}

// =============================================================================================
TEST_CASE("categorical fast search matches the straightforward search on random data") {
  // The fixed seed makes a failure repeatable. The engine's numbers are set by the C++ standard
  // but those of the distributions are not, so another standard library may draw different data.
  std::mt19937_64 rng(20240611);
  struct Config {
    std::size_t n, rows, outputs;
    WeightKind weights;
    bool nanTargets;
  };
  // The row counts stay within 64 in most entries and reach 70 in two, where a sample's mask needs
  // a second 64-bit word. The entry with one sample produces empty and one-element candidates, and
  // the Wide and Signed entries make sums round or cancel.
  const std::vector<Config> configs{
      {60, 4, 1, WeightKind::Unit, false},     {300, 9, 2, WeightKind::Real, false},
      {300, 9, 1, WeightKind::Integer, false}, {500, 20, 3, WeightKind::Real, true},
      {400, 70, 2, WeightKind::Real, false},   {200, 70, 1, WeightKind::Unit, false},
      {1, 3, 1, WeightKind::Real, false},      {400, 12, 2, WeightKind::Wide, false},
      {300, 6, 1, WeightKind::Signed, false},  {300, 6, 2, WeightKind::Signed, true},
  };
  for (const Config& cfg : configs) {
    CAPTURE(cfg.n);
    CAPTURE(cfg.rows);
    CAPTURE(cfg.outputs);
    for (int trial = 0; trial < 6; ++trial) {
      const RandomData d = randomData(rng, cfg.n, cfg.rows, cfg.outputs, cfg.weights, cfg.nanTargets);
      ClassSplitter gini(d.X, d.w, d.yc, d.nClasses, d.rows, Gini);
      ClassSplitter entropy(d.X, d.w, d.yc, d.nClasses, d.rows, Entropy);
      RegSplitter se(d.X, d.w, d.rows, d.yr, SquaredError);
      RegSplitter ae(d.X, d.w, d.rows, d.yr, AbsoluteError);
      for (int cand = 0; cand < 5; ++cand) {
        // Candidate 0 takes each sample and each indicator row, as a root would. Candidates 1 and
        // 3 keep about 8 percent, so small nodes occur, 2 and 4 keep about 60 percent, and 4 is
        // also shuffled with repeated samples.
        const double keep = cand == 0 ? 1.0 : (cand % 2 ? 0.08 : 0.6);
        const Samples samples = randomSubset(rng, cfg.n, keep, cand == 4);
        const std::vector<unsigned long> features = cand == 0 ? d.rows : randomFeatures(rng, d.rows);
        // Runs from 0 to 3. The value 0 matters because it lets rows with an empty side compete.
        const std::size_t minLeaf = static_cast<std::size_t>(rng() % 4);
        CAPTURE(trial);
        CAPTURE(cand);
        CAPTURE(minLeaf);
        checkSearchAgrees(gini, d, d.w, samples, features, minLeaf, true);
        checkSearchAgrees(entropy, d, d.w, samples, features, minLeaf, true);
        checkSearchAgrees(se, d, d.w, samples, features, minLeaf, true);
        checkSearchAgrees(ae, d, d.w, samples, features, minLeaf, false);
      }
    }
  }
}

TEST_CASE("categorical side sums equal plain per-side sums, on every code path") {
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> U(-2.0, 2.0);
  for (std::size_t nRows : {3u, 20u, 70u}) {
    for (std::size_t pairs : {1u, 2u, 3u, 5u}) {
      const RandomData d = randomData(rng, 150, nRows, 1, WeightKind::Real);
      IndicatorMasks masks(d.X);
      masks.addRows(d.rows);
      std::vector<std::size_t> slots;
      // About one row in five is left out, so the masks carry bits that belong to no lane of this
      // node, and each pass has to skip them. Lane j stands for the slot slots[j].
      for (unsigned long r : d.rows)
        if (rng() % 5 != 0) slots.push_back(masks.slotOf(r));
      const Samples samples = randomSubset(rng, 150, 0.7, false);
      // Per sample, `pairs` values with special ones among them; value c goes to index c, or
      // to a shifted index for odd samples so that the destinations vary.
      arma::Mat<double> vals(pairs, 150);
      for (std::size_t i = 0; i < vals.n_elem; ++i) vals[i] = U(rng);
      // Non-finite values test how the sides are formed. A side obtained as the node's sum minus
      // the other side would turn an infinity into NaN, and would carry a NaN into a side that
      // never contained it; neither matches sums made separately.
      vals(0, 3) = std::numeric_limits<double>::infinity();
      vals(pairs - 1, 7) = std::numeric_limits<double>::quiet_NaN();
      vals(0, 11) = -0.0;
      // One more destination than values per sample, since odd samples move their values after the
      // first up by one. With three pairs an even sample writes to 0, 1, 2 and an odd one to 0, 2,
      // 3, so index pairs is the highest used.
      const std::size_t nValues = pairs + 1;
      auto indexOf = [&](unsigned long s, std::size_t c) { return c + (c > 0 && s % 2 ? 1 : 0); };
      auto contribute = [&](unsigned long s, std::size_t* index, double* value) {
        for (std::size_t c = 0; c < pairs; ++c) {
          index[c] = indexOf(s, c);
          value[c] = vals(c, s);
        }
      };
      const SideSumsLayout layout{nValues, pairs, 0, 0};
      // Plain sums, side by side.
      const std::size_t lanes = (slots.size() + 3) & ~std::size_t{3};
      // Value k of lane j is stored at k * lanes + j. The stride is the slot count rounded up to a
      // multiple of four, so 5 slots use 8 lanes and the last three are padding that is never
      // compared.
      std::vector<double> node(nValues, 0.0), rest(nValues * lanes, 0.0), member(nValues * lanes, 0.0);
      for (unsigned long s : samples)
        for (std::size_t c = 0; c < pairs; ++c) node[indexOf(s, c)] += vals(c, s);
      // This loops over slots outside and samples inside, but each single sum still receives its
      // addends in the order of samples. That order is what makes bitwise equality with a pass
      // over the samples a fair demand.
      for (std::size_t j = 0; j < slots.size(); ++j)
        for (unsigned long s : samples)
          for (std::size_t c = 0; c < pairs; ++c) {
            const bool in = IndicatorMasks::test(masks.of(s), slots[j]);
            (in ? member : rest)[indexOf(s, c) * lanes + j] += vals(c, s);
          }
      // Slots outside the node keep lane 0, which is also a real lane, so laneOfSlot alone cannot
      // tell them apart. A pass has to apply nodeMask first. Slot 66, for instance, is bit 2 of
      // word 1.
      std::vector<std::size_t> laneOfSlot(masks.slotCount(), 0);
      std::vector<std::uint64_t> nodeMask(masks.wordsPerSample(), 0);
      for (std::size_t j = 0; j < slots.size(); ++j) {
        laneOfSlot[slots[j]] = j;
        nodeMask[slots[j] >> 6] |= std::uint64_t{1} << (slots[j] & 63);
      }
      // The passes add into what they are given, so each result needs its own zeroed arrays of the
      // right size.
      auto fresh = [&] {
        SideSums out;
        out.nValues = nValues;
        out.lanes = lanes;
        out.node.assign(nValues, 0.0);
        out.rest.assign(nValues * lanes, 0.0);
        out.member.assign(nValues * lanes, 0.0);
        out.memberCounts.assign(slots.size(), 0);
        return out;
      };
      // The entry point, and each compiled form of the pass directly: with counts fixed at
      // compile time (as the entry point picks them) and with counts read at run time.
      std::vector<SideSums> results(5, fresh());
      accumulateSideSums(samples, masks, slots, layout, contribute, results[0]);
      // The counts are template arguments here, and -1 means that they are read from the layout at
      // run time. For five pairs both calls of a form therefore run the same code. The lambda
      // parameter has a dependent type, which is why the call needs the explicit template
      // operator() spelling.
      auto fixedCounts = [&](auto pass, SideSums& out) {
        if (pairs == 1) pass.template operator()<1, 1>(out);
        if (pairs == 2) pass.template operator()<2, 2>(out);
        if (pairs == 3) pass.template operator()<3, 3>(out);
        if (pairs > 3) pass.template operator()<-1, -1>(out);
      };
      auto portable = [&]<int P, int D>(SideSums& out) {
        detail::sideSumsPortable<P, D>(detail::PassInput{samples.data(), samples.size()}, masks,
                                       laneOfSlot, nodeMask, layout, contribute, out);
      };
      fixedCounts(portable, results[1]);
      portable.template operator()<-1, -1>(results[2]);
#if defined(__GNUC__) && defined(__x86_64__)
      auto wide = [&]<int P, int D>(SideSums& out) {
        detail::sideSumsAvx2<P, D>(detail::PassInput{samples.data(), samples.size()}, masks,
                                   laneOfSlot, nodeMask, layout, contribute, out);
      };
      // Being compiled for x86-64 does not mean the processor has AVX2, and running the wide pass
      // without it would be an illegal instruction, so the choice is made at run time.
      if (hasAvx2()) {
        fixedCounts(wide, results[3]);
        wide.template operator()<-1, -1>(results[4]);
      } else {
        // Copying the portable result fills the two places, so the comparison below can read all
        // five entries on any machine.
        results[3] = results[4] = results[1];
      }
#else
      results[3] = results[4] = results[1];
#endif
      for (const SideSums* got : {&results[0], &results[1], &results[2], &results[3], &results[4]}) {
        for (std::size_t k = 0; k < nValues; ++k) {
          CHECK(sameDouble(got->node[k], node[k]));
          for (std::size_t j = 0; j < slots.size(); ++j) {
            CHECK(sameDouble(got->restValue(k, j), rest[k * lanes + j]));
            CHECK(sameDouble(got->memberValue(k, j), member[k * lanes + j]));
          }
        }
        for (std::size_t j = 0; j < slots.size(); ++j) {
          // Member counts are numbers of samples, independent of the values added, so they are
          // checked against a direct count of the mask bits.
          std::size_t count = 0;
          for (unsigned long s : samples) count += IndicatorMasks::test(masks.of(s), slots[j]);
          CHECK(got->memberCounts[j] == count);
        }
      }
    }
  }
}

TEST_CASE("categorical sorted side errors equal the presorted rule on each side's entries") {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> U(0.0, 1.0);
  for (int trial = 0; trial < 400; ++trial) {
    // Lengths run from 0 to 11, so the empty list and lists with one empty side come up often.
    const std::size_t n = rng() % 12;
    std::vector<float> values(n), weights(n);
    std::vector<int> side(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Flooring to whole numbers from 0 to 5 produces many equal targets, and about a tenth of
      // the weights are zero. Both matter where the cumulative weight lands exactly on half the
      // total and the median becomes a midpoint.
      values[i] = static_cast<float>(std::floor(U(rng) * 6.0));
      const double u = U(rng);
      weights[i] = u < 0.1 ? 0.0f : static_cast<float>(u < 0.3 ? 1.0 : 3.0 * U(rng));
      side[i] = static_cast<int>(rng() % 2);
    }
    // Four of every nine trials carry one special entry each: a negative, an infinite or a NaN
    // weight, or a NaN target. Keeping them apart shows which kind causes a mismatch.
    if (n > 0 && trial % 9 == 1) weights[rng() % n] = -1.0f;
    if (n > 0 && trial % 9 == 2) weights[rng() % n] = kInf;
    if (n > 0 && trial % 9 == 3) weights[rng() % n] = kNaN;
    if (n > 0 && trial % 9 == 4) values[n - 1] = kNaN;
    // Only the values are sorted. Weights and sides were drawn independently of them, so pairing
    // them by position after the sort is just another random assignment. lessNaNLast keeps the
    // order valid when a NaN is present.
    std::sort(values.begin(), values.end(), lessNaNLast);
    const auto got = sortedSideErrors(values.data(), weights.data(), n,
                                      [&](std::size_t i) { return side[i]; });
    // Picking one side's entries out of the sorted list keeps them sorted, so they can go straight
    // to the presorted rule as its own input.
    for (int b = 0; b < 2; ++b) {
      std::vector<float> v, w;
      for (std::size_t i = 0; i < n; ++i)
        if (side[i] == b) {
          v.push_back(values[i]);
          w.push_back(weights[i]);
        }
      const AbsoluteErrorStats want = Criterion::absoluteErrorPresorted(v, w);
      CAPTURE(trial);
      CAPTURE(b);
      CHECK(sameDouble(got[b].median, want.median));
      CHECK(sameDouble(got[b].meanAbsError, want.meanAbsError));
      CHECK(sameDouble(got[b].totalWeight, want.totalWeight));
    }
  }
}

TEST_CASE("categorical target orders and indicator masks") {
  std::mt19937_64 rng(9);
  SUBCASE("node orders sort by target (NaN last, -0 equal to +0) and then by sample") {
    const std::size_t n = 500;
    // Two outputs give two independent orders over the same samples, so a mix-up between the rows
    // of y would show.
    arma::Mat<float> y(2, n);
    const std::array<float, 6> special{kNaN, -0.0f, 0.0f, kInf, -kInf, 1.5f};
    for (std::size_t i = 0; i < y.n_elem; ++i)
      y[i] = rng() % 3 == 0 ? special[rng() % special.size()] : static_cast<float>(rng() % 7) - 3.0f;
    TargetOrder order(y);
    // The three fractions give lists of 500, about 250 and about 10 entries, so both dense and
    // sparse nodes are ordered.
    for (double keep : {1.0, 0.5, 0.02}) {
      for (bool shuffled : {false, true}) {
        const Samples samples = randomSubset(rng, n, keep, shuffled);
        for (std::size_t o = 0; o < 2; ++o) {
          // The result holds positions within samples and not sample ids. The third argument is
          // true just for the ascending lists, since the shuffled ones are out of order and may
          // name a sample twice.
          std::vector<std::size_t> got;
          order.nodeOrder(o, samples, !shuffled, got);
          std::vector<std::size_t> want(samples.size());
          std::iota(want.begin(), want.end(), std::size_t{0});
          // Comparing the positions last makes the order total even when a sample is listed twice,
          // so std::sort has exactly one possible answer and the result can be compared with ==.
          std::sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) {
            const float va = y(o, samples[a]), vb = y(o, samples[b]);
            if (lessNaNLast(va, vb)) return true;
            if (lessNaNLast(vb, va)) return false;
            return samples[a] != samples[b] ? samples[a] < samples[b] : a < b;
          });
          CHECK(got == want);
        }
      }
    }
  }
  SUBCASE("mask bits are X(f, s) >= 0.5, for consecutive and scattered rows, over 64 rows") {
    arma::Mat<float> X(80, 40);
    const std::array<float, 9> v{0.0f, 0.49f, 0.5f, 1.0f, 2.0f, -1.0f, kNaN, kInf, -0.0f};
    for (std::size_t i = 0; i < X.n_elem; ++i) X[i] = v[rng() % v.size()];
    IndicatorMasks masks(X);
    // The list covers rows 5 to 74. Replacing row 38 by 2 and row 65 by 79 breaks the run in two
    // places without making a duplicate, and 70 slots spill into a second mask word.
    std::vector<unsigned long> rows(70);
    std::iota(rows.begin(), rows.end(), 5ul);  // consecutive
    rows[33] = 2;                               // and a few scattered ones
    rows[60] = 79;
    masks.addRows(rows);
    for (unsigned long r : rows)
      for (std::size_t s = 0; s < X.n_cols; ++s)
        CHECK(IndicatorMasks::test(masks.of(s), masks.slotOf(r)) == (X(r, s) >= 0.5f));
    // Row 0 was not among the added rows, so asking for its slot adds it. Asking is therefore not
    // a pure lookup, and a caller that sized arrays by slotCount beforehand would find them too
    // short.
    const std::size_t before = masks.slotCount();
    const std::size_t extra = masks.slotOf(0);  // a new row gets a slot of its own
    CHECK(masks.slotCount() == before + 1);
    for (std::size_t s = 0; s < X.n_cols; ++s)
      CHECK(IndicatorMasks::test(masks.of(s), extra) == (X(0, s) >= 0.5f));
    // Row 80 is one past the last row of X, the first id that must be refused.
    CHECK_THROWS_AS(masks.slotOf(80), std::out_of_range);
  }
}

// =============================================================================================
TEST_CASE("categorical discretizer: hand-built chains and their bins") {
  // Categories A (row 0), B (row 1), C (row 2); classes 0, 1, 2 follow them. Root counts (3, 2, 1):
  // splitting off A leaves (0, 2, 1) and gains 22/36 - 3*(4/9)/6 = 0.3889; B gains 0.3611 and C
  // 0.2111. The rest (B, C) splits on B (pure sides; C ties and loses). C's node is pure.
  const std::vector<int> cats{1, 0, 2, 0, 1, 0};
  arma::Mat<float> X = oneHot(3, cats);
  arma::Mat<unsigned long> y = labelRow({1, 0, 2, 0, 1, 0});
  arma::Col<unsigned long long> features = rowsOf({0, 1, 2});
  // An empty weight row stands for weight 1 on each sample, which is why the leaf weights below
  // come out as 3, 2 and 1.
  const arma::Row<float> none;

  SUBCASE("no limits, then a leaf budget: the same chain A, B, C") {
    // A budget of 0 means no limit, 3 is exactly the number of leaves the data needs, and 8 is
    // more than it can use, so the three must agree.
    for (unsigned long maxLeaves : {0ul, 3ul, 8ul}) {
      CategoricalClassificationDiscretizer d;
      // The numbers after the class counts are the minimum leaf size, the minimum gain, the
      // maximum depth and the maximum number of leaves.
      d.Train(X, features, y, {3}, 1, 1e-7, 0, maxLeaves, none);
      CHECK(d.getNumLeaves() == 3);
      CHECK(binsOf(d) == std::vector<Samples>{{1, 3, 5}, {0, 4}, {2}});
      // The last entry is the extra bin. No training sample belongs to it, so its count and weight
      // are 0, its statistics are zeros of the usual shape and its prediction is empty.
      CHECK(d.getInSampleDiscretizations().back().empty());
      CHECK(d.getLeafNodeCounts() == std::vector<std::size_t>{3, 2, 1, 0});
      CHECK(d.getLeafNodeWeights() == std::vector<double>{3.0, 2.0, 1.0, 0.0});
      CHECK(d.getLeafNodeStats() == std::vector<std::vector<std::vector<double>>>{
                                        {{3, 0, 0}}, {{0, 2, 0}}, {{0, 0, 1}}, {{0, 0, 0}}});
      CHECK(d.getBinPredictions() ==
            std::vector<std::vector<unsigned long>>{{0}, {1}, {2}, {}});
      // A split node names the bin of its member side and the index of the node that continues
      // with the rest. The chain of three nodes therefore ends in one leaf that carries its own
      // bin number.
      const auto& nodes = d.getNodes();
      REQUIRE(nodes.size() == 3);
      CHECK((!nodes[0].isLeaf && nodes[0].splitFeature == 0 && nodes[0].memberBin == 0 &&
             nodes[0].restChild == 1));
      CHECK((!nodes[1].isLeaf && nodes[1].splitFeature == 1 && nodes[1].memberBin == 1 &&
             nodes[1].restChild == 2));
      CHECK((nodes[2].isLeaf && nodes[2].bin == 2));
      CHECK(d.getTreeState() == 2);
      arma::Row<unsigned long> out;
      d.transform(X, out);
      CHECK(std::vector<unsigned long>(out.begin(), out.end()) ==
            std::vector<unsigned long>{1, 0, 2, 0, 1, 0});
      // The values are given in the order of the trained rows, here A, B, C. When none is active
      // the answer is bin 3, the extra bin, and not the last leaf that the chain of failed tests
      // would lead to.
      CHECK(d.routeToBin({1, 0, 0}) == 0);
      CHECK(d.routeToBin({0, 1, 0}) == 1);
      CHECK(d.routeToBin({0, 0, 1}) == 2);
      CHECK(d.routeToBin({0, 0, 0}) == 3);
      CHECK(d.routeToBin({0.4f, 0.49f, kNaN}) == 3);
      CHECK(d.routeToBin({0.5f, 0, 0}) == 0);
      CHECK(d.routeToBin({0, 1, 1}) == 1);  // B is tested before C
      CHECK(d.routeToBin({1, 1, 0}) == 0);
    }
  }

  SUBCASE("limits stop the chain early; the waiting rest child becomes the last bin") {
    // Each case gives the limits and the bins they must leave. Stopping early never drops samples:
    // the node that was waiting to be split is kept whole as the last bin.
    struct Case {
      unsigned long maxDepth, maxLeaves;
      double minGain;
      std::vector<Samples> bins;
    };
    const std::vector<Case> cases{
        {0, 1, 1e-7, {{0, 1, 2, 3, 4, 5}}},       // the root is pushed but never split
        {0, 2, 1e-7, {{1, 3, 5}, {0, 2, 4}}},     // one split; (B, C) waits and stays a leaf
        {1, 0, 1e-7, {{1, 3, 5}, {0, 2, 4}}},     // depth 1: the rest child is final at once
        {0, 0, 0.39, {{0, 1, 2, 3, 4, 5}}},       // above the root's gain 0.3889
        {0, 0, 0.38, {{1, 3, 5}, {0, 4}, {2}}},   // below it, and below (B, C)'s 4/9
    };
    for (const Case& c : cases) {
      CAPTURE(c.maxDepth);
      CAPTURE(c.maxLeaves);
      CAPTURE(c.minGain);
      CategoricalClassificationDiscretizer d;
      d.Train(X, features, y, {3}, 1, c.minGain, c.maxDepth, c.maxLeaves, none);
      CHECK(binsOf(d) == c.bins);
      CHECK(d.getNumLeaves() == c.bins.size());
      // The per-bin lists have one entry more than there are leaves, for the extra bin.
      CHECK(d.getLeafNodeCounts().size() == c.bins.size() + 1);
      arma::Row<unsigned long> out;
      d.transform(X, out);
      // Each sample here has an active category, so routing the training data must bring it back
      // to the bin it was trained into, also when a limit cut the chain short.
      for (std::size_t b = 0; b < c.bins.size(); ++b)
        for (unsigned long s : c.bins[b]) CHECK(out[s] == b);
    }
  }

  SUBCASE("a pure root is the only leaf; a repeated indicator row changes nothing") {
    // With one class the root's impurity is 0 and no split is made. Routing still tells an active
    // category, which goes to leaf 0, from none at all, which goes to the extra bin 1.
    CategoricalClassificationDiscretizer pure;
    pure.Train(X, features, labelRow({2, 2, 2, 2, 2, 2}), {3}, 1, 1e-7, 0, 0, none);
    CHECK(binsOf(pure) == std::vector<Samples>{{0, 1, 2, 3, 4, 5}});
    CHECK(pure.routeToBin({0, 0, 1}) == 0);
    CHECK(pure.routeToBin({0, 0, 0}) == 1);

    CategoricalClassificationDiscretizer repeated;
    arma::Col<unsigned long long> twice = rowsOf({0, 1, 0, 2});
    repeated.Train(X, twice, y, {3}, 1, 1e-7, 0, 0, none);
    CHECK(binsOf(repeated) == std::vector<Samples>{{1, 3, 5}, {0, 4}, {2}});
    // One value is expected per listed row, repeats included, so the list has four entries and C
    // is the last of them.
    CHECK(repeated.routeToBin({0, 0, 0, 1}) == 2);
    // Here A is inactive at its first position and active at its repeated one. The answer is B's
    // bin, so the first occurrence of a repeated row is the one that counts.
    CHECK(repeated.routeToBin({0, 1, 1, 0}) == 1);
  }

  SUBCASE("the four-sample Gini example trains into two bins") {
    arma::Mat<float> X4 = oneHot(7, {5, 5, 6, 6});
    CategoricalClassificationDiscretizer d(Gini);
    arma::Col<unsigned long long> f = rowsOf({5, 6});
    d.Train(X4, f, labelRow({0, 0, 1, 1}), {2}, 1, 1e-7, 0, 0, none);
    CHECK(binsOf(d) == std::vector<Samples>{{0, 1}, {2, 3}});
    CHECK(d.getFeatureIndices() == std::vector<unsigned long>{5, 6});
    CHECK(d.routeToBin({0, 1}) == 1);
  }

  SUBCASE("no active indicator: final rest leaf in training, the extra bin in routing") {
    // Sample 4 has no category; samples of A are class 0, of B class 1, sample 4 class 1.
    arma::Mat<float> X5 = oneHot(2, {0, 0, 1, 1, -1});
    // NaN fails the 0.5 test, so sample 4 still has no category even though its entry is not a
    // plain zero.
    X5(1, 4) = kNaN;
    arma::Col<unsigned long long> f = rowsOf({0, 1});
    CategoricalClassificationDiscretizer d;
    d.Train(X5, f, labelRow({0, 0, 1, 1, 1}), {2}, 1, 1e-7, 0, 0, none);
    // A splits off (its rest (B, B, none) is pure); the rest is a leaf.
    CHECK(binsOf(d) == std::vector<Samples>{{0, 1}, {2, 3, 4}});
    arma::Row<unsigned long> out;
    d.transform(X5, out);
    CHECK(std::vector<unsigned long>(out.begin(), out.end()) ==
          std::vector<unsigned long>{0, 0, 1, 1, 2});
  }

  SUBCASE("an active row that was never tested routes to the final rest leaf") {
    // Row 2 (category D) has one sample only; minLeafSize 2 refuses it.
    arma::Mat<float> X6 = oneHot(3, {0, 0, 0, 1, 1, 1, 2});
    arma::Col<unsigned long long> f = rowsOf({0, 1, 2});
    CategoricalClassificationDiscretizer d;
    // A and D are class 0 and B is class 1. Splitting off B leaves two pure sides, while splitting
    // off A leaves a mixed rest of (1, 3), so B wins and D's sample stays in the rest.
    d.Train(X6, f, labelRow({0, 0, 0, 1, 1, 1, 0}), {2}, 2, 1e-7, 0, 0, none);
    REQUIRE(d.getNumLeaves() == 2);
    CHECK(d.getNodes()[0].splitFeature != 2);
    const std::size_t restLeaf = d.routeToBin({0, 0, 0.9f});
    CHECK(restLeaf < d.getNumLeaves());
    const std::vector<Samples> bins = binsOf(d);
    CHECK(bins[restLeaf] == Samples{0, 1, 2, 6});  // B split off; the rest is pure
  }

  SUBCASE("no indicator rows: one bin with everything, routing to the extra bin") {
    arma::Col<unsigned long long> empty;
    CategoricalRegressionDiscretizer d(SquaredError);
    // The regression form of Train takes no class counts, so the number after y is already the
    // minimum leaf size. The single bin predicts the mean 21/6 = 3.5.
    d.Train(X, empty, targetRow({1, 2, 3, 4, 5, 6}), 1, 1e-7, 0, 0, none);
    CHECK(binsOf(d) == std::vector<Samples>{{0, 1, 2, 3, 4, 5}});
    CHECK(d.getBinPredictions() == std::vector<std::vector<float>>{{3.5f}, {}});
    arma::Row<unsigned long> out;
    d.transform(X, out);
    // With no rows to test, no value can be active, so the very samples that trained bin 0 are
    // routed to the extra bin 1.
    CHECK(std::all_of(out.begin(), out.end(), [](unsigned long b) { return b == 1; }));
    CHECK(d.routeToBin({}) == 1);
  }

  SUBCASE("zero samples, zero weights, zero outputs") {
    arma::Mat<float> X0(3, 0);
    CategoricalClassificationDiscretizer d0;
    d0.Train(X0, features, arma::Mat<unsigned long>(1, 0), {2}, 1, 1e-7, 0, 0, none);
    CHECK(d0.getNumLeaves() == 1);
    // Even without samples the tree has one leaf, empty, next to the extra bin. The leaf predicts
    // class 0, as an empty list does, while the extra bin has no prediction at all.
    CHECK(d0.getInSampleDiscretizations() == std::vector<binforge::BinRows>{{}, {}});
    CHECK(d0.getLeafNodeStats() == std::vector<std::vector<std::vector<double>>>{{{0, 0}}, {{0, 0}}});
    CHECK(d0.getBinPredictions() == std::vector<std::vector<unsigned long>>{{0}, {}});
    arma::Row<unsigned long> out;
    d0.transform(X0, out);
    CHECK(out.n_elem == 0);

    CategoricalClassificationDiscretizer dz;
    // The weights sum to 0, so the root is never split. Its samples are still listed in the bin,
    // since membership does not depend on weight.
    dz.Train(X, features, y, {3}, 1, 1e-7, 0, 0, arma::Row<float>(6, arma::fill::zeros));
    CHECK(binsOf(dz) == std::vector<Samples>{{0, 1, 2, 3, 4, 5}});
    CHECK(dz.getLeafNodeWeights() == std::vector<double>{0.0, 0.0});

    for (CriterionKind k : {SquaredError, AbsoluteError}) {
      CategoricalRegressionDiscretizer dr(k);
      // A target matrix with no rows has nothing to score, so the impurity is 0 and the root stays
      // a leaf, with empty statistics and predictions in both bins.
      dr.Train(X, features, arma::Mat<float>(0, 6), 1, 1e-7, 0, 0, none);
      CHECK(dr.getNumLeaves() == 1);
      CHECK(dr.getBinPredictions() == std::vector<std::vector<float>>{{}, {}});
      CHECK(dr.getLeafNodeStats() == std::vector<std::vector<std::vector<double>>>{{}, {}});
    }
  }

  SUBCASE("absolute error keeps empty statistics and predicts medians") {
    CategoricalRegressionDiscretizer d(AbsoluteError);
    CHECK(d.criterion() == AbsoluteError);
    // A: (5, 7, 9) -> 7; B: (0, 1) -> 0.5; C: (2) -> 2.
    d.Train(X, features, targetRow({0, 5, 2, 7, 1, 9}), 1, 1e-7, 0, 0, none);
    const auto bins = binsOf(d);
    REQUIRE(bins.size() == 3);
    for (std::size_t b = 0; b < 3; ++b) CHECK(d.getLeafNodeStats()[b] == std::vector<std::vector<double>>{{}});
    std::vector<float> medians;
    for (std::size_t b = 0; b < 3; ++b) medians.push_back(d.getBinPredictions()[b][0]);
    // Sorting the medians makes the check independent of which category is split off first; only
    // the three values matter here.
    std::vector<float> sorted = medians;
    std::sort(sorted.begin(), sorted.end());
    CHECK(sorted == std::vector<float>{0.5f, 2.0f, 7.0f});
  }
}

TEST_CASE("categorical discretizer: state, routing errors and retraining") {
  arma::Mat<float> X = oneHot(3, {0, 1, 2, 0, 1, 2});
  arma::Mat<unsigned long> y = labelRow({0, 1, 1, 0, 1, 1});
  arma::Col<unsigned long long> features = rowsOf({0, 1, 2});
  const std::string notTrained = "Cannot use discretizer outputs without first training it";

  CategoricalClassificationDiscretizer d;
  CHECK(d.criterion() == Gini);
  CHECK(d.getNumLeaves() == 0);
  CHECK_FALSE(d.isTrained());
  arma::Row<unsigned long> out;
  CHECK(messageOf([&] { d.getBinPredictions(); }) == notTrained);
  CHECK(messageOf([&] { d.getLeafNodeWeights(); }) == notTrained);
  CHECK(messageOf([&] { d.transform(X, out); }) == notTrained);
  // Before training the expected number of values is 0, so an empty list passes the length check
  // and reaches the one for training. A list with one value is stopped by the length check
  // instead.
  CHECK(messageOf([&] { d.routeToBin({}); }) == notTrained);
  CHECK(messageOf([&] { d.routeToBin({1.0f}); }) ==
        "featureValues length must match trained featureIndices count");  // length first
  const arma::Row<float> ones(6, arma::fill::ones);
  const std::vector<unsigned long> rows{0, 1, 2};
  // This splitter serves to call processLeaves outside Train, first with no tree built and later
  // on a discretizer whose leaves are already done. Both calls must be refused.
  CategoricalClassificationSplitter sp(X, ones, y, {2}, rows, Gini);
  CHECK_THROWS_WITH_AS(d.processLeaves(sp), "tree must be fit before leaves are processed",
                       std::runtime_error);

  d.Train(X, features, y, {2}, 1, 1e-7, 0, 0, arma::Row<float>());
  REQUIRE(d.isTrained());
  CHECK(d.getLeafNodeWeights().size() == d.getNumLeaves() + 1);
  // No weights were given, so the weight of a bin equals its count, and the extra bin has 0 in
  // both lists.
  CHECK(d.getLeafNodeCounts() ==
        std::vector<std::size_t>(d.getLeafNodeWeights().begin(), d.getLeafNodeWeights().end()));
  CHECK_THROWS_AS(d.processLeaves(sp), std::runtime_error);  // leaves already processed
  CHECK(d.isTrained());
  CHECK(messageOf([&] { d.routeToBin({1.0f}); }) ==
        "featureValues length must match trained featureIndices count");
  arma::Mat<float> shortX(2, 6, arma::fill::zeros);  // row 2 missing
  CHECK_THROWS_AS(d.transform(shortX, out), std::out_of_range);

  // Taken before setNumLeaves changes what getNumLeaves returns, because routing must keep using
  // the true index of the extra bin.
  const std::size_t extra = d.getNumLeaves();
  d.setNumLeaves(42);  // only what is reported
  CHECK(d.routeToBin({0, 0, 0}) == extra);
  d.transform(X, out);
  CHECK(std::all_of(out.begin(), out.end(), [&](unsigned long b) { return b < extra; }));

  // A second run replaces everything.
  arma::Col<unsigned long long> two = rowsOf({2, 0});
  // The rows keep the order given here, 2 before 0, and routeToBin expects its values in that same
  // order, so the order is part of the trained state.
  d.Train(X, two, y, {2}, 1, 1e-7, 0, 0, arma::Row<float>());
  CHECK(d.getFeatureIndices() == std::vector<unsigned long>{2, 0});
  CHECK(d.getNumLeaves() == binsOf(d).size());
  CHECK(d.routeToBin({0, 0}) == d.getNumLeaves());

  // A node table whose split row is not among the indicator rows cannot route.
  struct Tampered : CategoricalClassificationDiscretizer {
    // Replacing two row ids by two others keeps the length check satisfied, so routing reaches the
    // lookup of the split row, which then finds neither 97 nor 98.
    void renameRows() { featureIndices = {97, 98}; }
  } t;
  t.Train(X, two, y, {2}, 1, 1e-7, 0, 0, arma::Row<float>());
  // A tree that is a single leaf has no split row to look up, so the root must really be a split
  // for the error to be reachable.
  REQUIRE_FALSE(t.getNodes()[0].isLeaf);
  t.renameRows();
  CHECK_THROWS_WITH_AS(t.routeToBin({0.0f, 1.0f}), "routing split feature not in featureIndices",
                       std::runtime_error);
}

TEST_CASE("categorical Train checks every argument in order and changes nothing on refusal") {
  arma::Mat<float> X = oneHot(3, {0, 1, 2, 0, 1, 2, 1});
  arma::Mat<unsigned long> y2{{0, 1, 1, 0, 1, 0, 1}, {1, 1, 0, 0, 1, 0, 1}};
  arma::Col<unsigned long long> features = rowsOf({0, 1, 2});
  const arma::Row<float> none;

  CategoricalClassificationDiscretizer trained(Entropy);
  trained.Train(X, features, y2, {2, 2}, 1, 1e-7, 0, 0, none);
  REQUIRE(trained.getNumLeaves() >= 2);
  // The snapshot, with the row list and routing results below it, is compared again after each
  // refused call. Train must finish its checks before it writes to its own state.
  const auto binsBefore = trained.getInSampleDiscretizations();
  const auto featuresBefore = trained.getFeatureIndices();
  arma::Row<unsigned long> routedBefore;
  trained.transform(X, routedBefore);

  // Case k breaks check k and every later one, so only the order decides the message.
  struct Case {
    const char* message;
    bool badY, badClassesLength, badClassCount, badFeature, badWeights, badCriterion, badLabel;
  };
  const std::vector<Case> cases{
      {"y columns must equal X.n_cols", true, true, true, true, true, true, true},
      {"nClassesPerOutput length must equal y.n_rows", false, true, true, true, true, true, true},
      {"numClasses must be >= 2", false, false, true, true, true, true, true},
      {"feature index out of range for X", false, false, false, true, true, true, true},
      {"sample_weights length must match X.n_cols", false, false, false, false, true, true, true},
      {"CategoricalClassificationSplitter requires Gini or Entropy", false, false, false, false,
       false, true, true},
      {"class label out of range for numClasses", false, false, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    CAPTURE(c.message);
    arma::Mat<unsigned long> y = y2;
    // This makes label 2 invalid through y alone, since the class counts {2, 2} remain correct.
    if (c.badLabel) y(1, 3) = 2;  // output 1 has two classes
    if (c.badY) y = arma::Mat<unsigned long>(2, 6, arma::fill::zeros);
    std::vector<unsigned long> classes{2, 2};
    if (c.badClassCount) classes = {2, 1};
    if (c.badClassesLength) classes = {3};
    arma::Col<unsigned long long> f = c.badFeature ? rowsOf({0, 3, 1}) : features;  // 3 == n_rows
    arma::Row<float> w = c.badWeights ? arma::Row<float>(8, arma::fill::ones) : none;
    CriterionKind k = c.badCriterion ? SquaredError : Gini;
    CategoricalClassificationDiscretizer* target = &trained;
    CategoricalClassificationDiscretizer other(k);
    if (c.badCriterion) target = &other;  // the code is fixed at construction
    // Train is called twice, first for the text of the message and then for the type of the
    // exception. The second refusal must not be affected by the first.
    const std::string got = messageOf([&] { target->Train(X, f, y, classes, 1, 1e-7, 0, 0, w); });
    CHECK(got == c.message);
    CHECK_THROWS_AS(target->Train(X, f, y, classes, 1, 1e-7, 0, 0, w), std::invalid_argument);
    CHECK(trained.getInSampleDiscretizations() == binsBefore);
    CHECK(trained.getFeatureIndices() == featuresBefore);
    arma::Row<unsigned long> routed;
    trained.transform(X, routed);
    CHECK(arma::all(routed == routedBefore));
  }

  // Here the wrong number of class counts is the only mistake, one count for two label rows, on a
  // discretizer that has never been trained.
  CHECK(messageOf([&] {
          CategoricalClassificationDiscretizer(Gini).Train(X, features, y2, {3}, 1, 1e-7, 0, 0, none);
        }) == "nClassesPerOutput length must equal y.n_rows");

  // Regression: y, features, weights, criterion, in that order.
  arma::Mat<float> yr = targetRow({1, 2, 3, 4, 5, 6, 7});
  CategoricalRegressionDiscretizer reg;
  CHECK(reg.criterion() == SquaredError);
  reg.Train(X, features, yr, 1, 1e-7, 0, 0, none);
  const auto regBins = reg.getInSampleDiscretizations();
  struct RegCase {
    const char* message;
    bool badY, badFeature, badWeights;
    int code;
  };
  const std::vector<RegCase> regCases{
      {"y columns must equal X.n_cols", true, true, true, 3},
      {"feature index out of range for X", false, true, true, 3},
      {"sample_weights length must match X.n_cols", false, false, true, 0},
      {"CategoricalRegressionSplitter requires SquaredError or AbsoluteError", false, false, false, 1},
      {"CategoricalRegressionSplitter requires SquaredError or AbsoluteError", false, false, false, 3},
  };
  for (const RegCase& c : regCases) {
    CAPTURE(c.message);
    arma::Mat<float> y = c.badY ? arma::Mat<float>(1, 8, arma::fill::zeros) : yr;
    arma::Col<unsigned long long> f = c.badFeature ? rowsOf({3}) : features;
    arma::Row<float> w = c.badWeights ? arma::Row<float>(6, arma::fill::ones) : none;
    // The constructor takes the code unchecked, so even a code without a valid criterion gives an
    // object, and the refusal comes from Train.
    CategoricalRegressionDiscretizer target(static_cast<CriterionKind>(c.code));
    CHECK(messageOf([&] { target.Train(X, f, y, 1, 1e-7, 0, 0, w); }) == c.message);
    CHECK_FALSE(target.isTrained());
    // Repeating the call on reg shows that earlier training does not change the refusal. Cases
    // that fail on the criterion alone are left out, since reg keeps the criterion it was built
    // with.
    if (c.badY || c.badFeature || c.badWeights)  // the same refusal on a trained discretizer
      CHECK(messageOf([&] { reg.Train(X, f, y, 1, 1e-7, 0, 0, w); }) == c.message);
  }
  CHECK(reg.getInSampleDiscretizations() == regBins);
}

// =============================================================================================
TEST_CASE("categorical chains match a straightforward growth, and routing matches transform") {
  std::mt19937_64 rng(314159);
  for (int trial = 0; trial < 24; ++trial) {
    CAPTURE(trial);
    const std::size_t n = 50 + rng() % 250;
    const std::size_t nRows = 2 + rng() % 9;
    // The kind repeats every five trials, minGain every four, the leaf budget every three and the
    // number of outputs every two, so the settings meet in many combinations.
    const WeightKind wk = static_cast<WeightKind>(trial % 5);
    const RandomData d = randomData(rng, n, nRows, 1 + trial % 2, wk);
    arma::Col<unsigned long long> features(d.rows.size());
    for (std::size_t i = 0; i < d.rows.size(); ++i) features[i] = d.rows[i];
    const std::size_t minLeaf = rng() % 4;
    const double minGain = trial % 4 == 0 ? 0.01 : 1e-7;
    const std::size_t maxDepth = trial % 5 == 1 ? 2 : 0;
    const std::size_t maxLeaves = trial % 3 == 2 ? 4 : 0;
    CAPTURE(minLeaf);
    CAPTURE(maxDepth);
    CAPTURE(maxLeaves);
    // For unit weights the discretizer gets an empty row while the reference gets explicit ones,
    // so the trial also shows that the two mean the same.
    const arma::Row<float> w = wk == WeightKind::Unit ? arma::Row<float>() : d.w;
    const arma::Row<float> full = wk == WeightKind::Unit ? arma::Row<float>(n, arma::fill::ones) : d.w;

    auto checkRouting = [&](const auto& disc) {
      // In-sample: a sample with an active row is routed to the bin it was trained into.
      arma::Row<unsigned long> out;
      disc.transform(d.X, out);
      const auto& bins = disc.getInSampleDiscretizations();
      const std::size_t extra = bins.size() - 1;
      for (std::size_t b = 0; b < extra; ++b)
        for (std::size_t s : bins[b]) {
          // A sample without an active row was trained into the last leaf with the rest, but
          // routing sends it to the extra bin. Only samples with an active row can be held to
          // their training bin.
          bool active = false;
          for (unsigned long r : d.rows) active = active || d.X(r, s) >= 0.5f;
          CHECK(out[s] == (active ? b : extra));
        }
      // Fresh samples: transform and routeToBin agree.
      arma::Mat<float> fresh = randomData(rng, 40, nRows, 1, WeightKind::Unit).X;
      // The fresh data has its own layout, so its row i is copied to the i-th indicator row of d,
      // where the discretizer looks. The two other rows stay zero.
      arma::Mat<float> Z(d.X.n_rows, 40, arma::fill::zeros);
      for (std::size_t i = 0; i < nRows; ++i) Z.row(d.rows[i]) = fresh.row(i);
      disc.transform(Z, out);
      for (std::size_t s = 0; s < Z.n_cols; ++s) {
        std::vector<float> values;
        // routeToBin takes its values in the order of getFeatureIndices, which here is not
        // ascending, so the column cannot be passed as it stands.
        for (unsigned long r : disc.getFeatureIndices()) values.push_back(Z(r, s));
        CHECK(disc.routeToBin(values) == out[s]);
      }
    };

    for (CriterionKind k : {Gini, Entropy}) {
      CategoricalClassificationDiscretizer disc(k);
      disc.Train(d.X, features, d.yc, d.nClasses, minLeaf, minGain, maxDepth, maxLeaves, w);
      ClassSplitter ref(d.X, full, d.yc, d.nClasses, d.rows, k);
      const auto want = referenceChain(ref, d.X, full, d.rows, minLeaf, minGain, maxDepth, maxLeaves);
      CHECK(binsOf(disc) == want);
      for (std::size_t b = 0; b < want.size(); ++b) {
        CHECK(disc.getBinPredictions()[b] == ref.predict(want[b]));
        CHECK(disc.getLeafNodeStats()[b] == ref.statsForSamples(want[b]));
      }
      checkRouting(disc);
    }
    for (CriterionKind k : {SquaredError, AbsoluteError}) {
      CategoricalRegressionDiscretizer disc(k);
      disc.Train(d.X, features, d.yr, minLeaf, minGain, maxDepth, maxLeaves, w);
      RegSplitter ref(d.X, full, d.rows, d.yr, k);
      const auto want = referenceChain(ref, d.X, full, d.rows, minLeaf, minGain, maxDepth, maxLeaves);
      CHECK(binsOf(disc) == want);
      // A failed CHECK does not stop the test, so the loop is bounded by both sizes and a
      // difference in length is reported without indexing past the shorter list.
      for (std::size_t b = 0; b < want.size() && b < binsOf(disc).size(); ++b)
        CHECK(disc.getBinPredictions()[b] == ref.predict(want[b]));
      checkRouting(disc);
    }
  }
}

// =============================================================================================
TEST_CASE("one-hot tables: passes by category code equal the bit passes and the plain searches") {
  std::mt19937_64 rng(8675309);
  for (std::size_t nRows : {3u, 20u, 70u}) {  // 70: the bits take two words per sample
    for (WeightKind wk : {WeightKind::Unit, WeightKind::Integer, WeightKind::Real, WeightKind::Wide}) {
      CAPTURE(nRows);
      CAPTURE(static_cast<int>(wk));
      const std::size_t n = 400;
      RandomData d = randomData(rng, n, nRows, 1 + nRows % 2, wk, false, true);
      IndicatorMasks masks(d.X);
      masks.addRows(d.rows);
      // The rest of this test depends on it: the codes describe the table only when no sample has
      // more than one active row.
      REQUIRE(masks.singleCategory());
      std::size_t none = 0;
      for (std::size_t s = 0; s < n; ++s) {
        std::size_t active = 0;
        for (unsigned long r : d.rows) active += d.X(r, s) >= 0.5f;
        REQUIRE(active <= 1);
        if (active == 0) {
          ++none;
          // A sample without a category gets the slot count as its code, one past the last real
          // slot, so code that indexes by it needs room for one extra entry.
          CHECK(masks.codes()[s] == masks.slotCount());
        } else {
          CHECK(IndicatorMasks::test(masks.of(s), masks.codes()[s]));
        }
      }
      // Makes sure the branch above really ran. About 15 percent of 400 samples have no category,
      // so a zero here would mean that the data no longer covers this case.
      CHECK(none > 0);

      // Side sums through the entry point (by code) against the bit pass, value for value.
      std::vector<std::size_t> slots;
      for (unsigned long r : d.rows)
        if (rng() % 4 != 0) slots.push_back(masks.slotOf(r));
      const Samples samples = randomSubset(rng, n, 0.7, false);
      std::uniform_real_distribution<double> U(-2.0, 2.0);
      for (std::size_t pairs : {1u, 2u, 3u, 5u}) {
        arma::Mat<double> vals(pairs, n);
        for (std::size_t i = 0; i < vals.n_elem; ++i) vals[i] = U(rng);
        vals(pairs - 1, 5) = std::numeric_limits<double>::quiet_NaN();
        auto contribute = [&](unsigned long s, std::size_t* index, double* value) {
          for (std::size_t c = 0; c < pairs; ++c) {
            index[c] = c + (c > 0 && s % 2 ? 1 : 0);
            value[c] = vals(c, s);
          }
        };
        const SideSumsLayout layout{pairs + 1, pairs, 0, 0};
        SideSums coded, bits;
        accumulateSideSums(samples, masks, slots, layout, contribute, coded);
        // The copy gives bits the sizes and the lane stride that the pass expects to find, and the
        // fills then clear the sums, since the pass adds to what is there.
        bits = coded;
        std::fill(bits.node.begin(), bits.node.end(), 0.0);
        std::fill(bits.rest.begin(), bits.rest.end(), 0.0);
        std::fill(bits.member.begin(), bits.member.end(), 0.0);
        std::fill(bits.memberCounts.begin(), bits.memberCounts.end(), 0);
        std::vector<std::size_t> laneOfSlot(masks.slotCount(), 0);
        std::vector<std::uint64_t> nodeMask(masks.wordsPerSample(), 0);
        for (std::size_t j = 0; j < slots.size(); ++j) {
          laneOfSlot[slots[j]] = j;
          nodeMask[slots[j] >> 6] |= std::uint64_t{1} << (slots[j] & 63);
        }
        // Calling the pass directly keeps it on the mask bits, which makes it an independent
        // reference for the sums made by code.
        detail::sideSumsPortable<-1, -1>(detail::PassInput{samples.data(), samples.size()}, masks,
                                         laneOfSlot, nodeMask, layout, contribute, bits);
        // The same samples as a stream: entry i is sample samples[i], its code copied out.
        std::vector<std::uint16_t> streamCodes;
        // The codes are copied in the order of samples, so entry i of the stream and samples[i]
        // mean the same sample. The stream pass hands out positions, which is why the callback
        // below translates i back before calling contribute.
        for (unsigned long s : samples) streamCodes.push_back(masks.codes()[s]);
        SideSums stream;
        accumulateStreamSideSums(
            samples.size(), streamCodes.data(), masks, slots, layout,
            [&](unsigned long i, std::size_t* index, double* value) {
              contribute(samples[i], index, value);
            },
            stream);
        for (const SideSums* got : {&coded, &stream}) {
          CHECK(got->memberCounts == bits.memberCounts);
          for (std::size_t k = 0; k < layout.nValues; ++k) {
            CHECK(sameDouble(got->node[k], bits.node[k]));
            for (std::size_t j = 0; j < slots.size(); ++j) {
              CHECK(sameDouble(got->restValue(k, j), bits.restValue(k, j)));
              CHECK(sameDouble(got->memberValue(k, j), bits.memberValue(k, j)));
            }
          }
        }
      }

      // Searches and whole chains against the straightforward ones, then the same table made
      // multi-hot in one sample, which must leave the codes aside and still agree.
      for (int variant = 0; variant < 2; ++variant) {
        CAPTURE(variant);
        if (variant == 1) {
          // Sample 7 now has two categories, one at the inclusive edge 0.5. The change comes
          // before the splitters are constructed, so they see the altered table from the start.
          d.X(d.rows[0], 7) = 1.0f;
          d.X(d.rows[1], 7) = 0.5f;
          IndicatorMasks multi(d.X);
          multi.addRows(d.rows);
          REQUIRE_FALSE(multi.singleCategory());
        }
        ClassSplitter gini(d.X, d.w, d.yc, d.nClasses, d.rows, Gini);
        ClassSplitter entropy(d.X, d.w, d.yc, d.nClasses, d.rows, Entropy);
        RegSplitter se(d.X, d.w, d.rows, d.yr, SquaredError);
        RegSplitter ae(d.X, d.w, d.rows, d.yr, AbsoluteError);
        for (int cand = 0; cand < 3; ++cand) {
          // A keep rate of 1 takes each sample, because the draws lie below 1. Candidate 0 is thus
          // the whole table with the full row list, and the other two are random halves with
          // random rows.
          const Samples subset = cand == 0 ? randomSubset(rng, n, 1.0, false)
                                           : randomSubset(rng, n, 0.5, false);
          const std::vector<unsigned long> features = cand == 0 ? d.rows : randomFeatures(rng, d.rows);
          CAPTURE(cand);
          checkSearchAgrees(gini, d, d.w, subset, features, 1, true);
          checkSearchAgrees(entropy, d, d.w, subset, features, 1, true);
          checkSearchAgrees(se, d, d.w, subset, features, 1, true);
          checkSearchAgrees(ae, d, d.w, subset, features, 1, false);
        }
        arma::Col<unsigned long long> features(d.rows.size());
        for (std::size_t i = 0; i < d.rows.size(); ++i) features[i] = d.rows[i];
        // A budget of 0 lets the chain run until no split is left, and 4 cuts it after at most
        // three splits, so both ways of ending are compared.
        for (std::size_t maxLeaves : {0u, 4u}) {
          CAPTURE(maxLeaves);
          for (CriterionKind k : {Gini, Entropy}) {
            CategoricalClassificationDiscretizer disc(k);
            disc.Train(d.X, features, d.yc, d.nClasses, 1, 1e-7, 0, maxLeaves, d.w);
            ClassSplitter ref(d.X, d.w, d.yc, d.nClasses, d.rows, k);
            const auto want = referenceChain(ref, d.X, d.w, d.rows, 1, 1e-7, 0, maxLeaves);
            CHECK(binsOf(disc) == want);
            for (std::size_t b = 0; b < want.size() && b < binsOf(disc).size(); ++b)
              CHECK(disc.getLeafNodeStats()[b] == ref.statsForSamples(want[b]));
          }
          for (CriterionKind k : {SquaredError, AbsoluteError}) {
            CategoricalRegressionDiscretizer disc(k);
            disc.Train(d.X, features, d.yr, 1, 1e-7, 0, maxLeaves, d.w);
            RegSplitter ref(d.X, d.w, d.rows, d.yr, k);
            const auto want = referenceChain(ref, d.X, d.w, d.rows, 1, 1e-7, 0, maxLeaves);
            CHECK(binsOf(disc) == want);
            for (std::size_t b = 0; b < want.size() && b < binsOf(disc).size(); ++b)
              CHECK(disc.getBinPredictions()[b] == ref.predict(want[b]));
          }
        }
      }
    }
  }
}

// =============================================================================================
// One-hot runs grow over category codes, without sample lists; every other run over lists. The
// two must give the same trees, sums and outputs bit for bit wherever codes are taken.
namespace {

// Both chains side by side, step by step: the same gains, winners and sides.
template <typename S>
void checkCodedSteps(S& coded, S& lists, std::size_t n, std::size_t minLeaf) {
  // The two splitters are separate objects over the same data, so the state of the coded chain in
  // one cannot help the other. The caller must choose data for which codes are accepted, since
  // anything else fails here at once.
  REQUIRE(coded.beginCodedChain());
  CategoricalSplitCandidate c = coded.makeCodedRoot();
  CategoricalSplitCandidate l = lists.makeRoot();
  CHECK(c.sampleCount == n);
  CHECK(sameDouble(c.weightSum, l.weightSum));
  CHECK(sameDouble(c.impurity, l.impurity));
  // The loop has no bound of its own. It ends when both searches find nothing, and it gets there
  // because a split takes its row out of the candidates for the next step.
  for (std::size_t step = 0;; ++step) {
    CAPTURE(step);
    typename S::BestSides cs, ls;
    const bool found = coded.findBestCodedSplit(c, minLeaf, cs);
    REQUIRE(found == lists.findBestSplit(l, minLeaf, ls));
    CHECK(sameDouble(c.gain, l.gain));
    if (!found) return;
    CHECK(c.bestFeature == l.bestFeature);
    // A coded candidate has no sample lists to compare, so the sides are checked through their
    // counts, weights and scores.
    CHECK(cs.restCount == ls.restCount);
    CHECK(cs.memberCount == ls.memberCount);
    for (auto [a, b] : {std::pair{cs.restWeight, ls.restWeight}, {cs.restScore, ls.restScore},
                        {cs.memberWeight, ls.memberWeight}, {cs.memberScore, ls.memberScore}})
      CHECK(sameDouble(a, b));
    std::vector<CategoricalSplitCandidate> cc = coded.makeCodedChildren(c, cs);
    // The candidate l is moved from here and must not be read again until it is assigned its rest
    // child at the end of the step.
    std::vector<CategoricalSplitCandidate> lc = lists.makeChildren(std::move(l), ls);
    for (std::size_t i = 0; i < 2; ++i) {
      CHECK(cc[i].sampleCount == lc[i].sampleCount);
      CHECK(cc[i].features == lc[i].features);
      CHECK(sameDouble(cc[i].weightSum, lc[i].weightSum));
      CHECK(sameDouble(cc[i].impurity, lc[i].impurity));
    }
    // Index 0 is the rest child, the one that the chain continues with. The member child at index
    // 1 is finished and is dropped.
    c = std::move(cc[0]);
    l = std::move(lc[0]);
  }
}

// Compares two trained discretizers node by node and bin by bin. Lengths are checked with REQUIRE
// before any indexing, so a different tree stops the comparison and does not lead to reads past
// the end.
template <typename D>
void checkSameOutputs(const D& got, const D& want) {
  REQUIRE(got.getNodes().size() == want.getNodes().size());
  for (std::size_t i = 0; i < got.getNodes().size(); ++i) {
    const CategoricalNode& a = got.getNodes()[i];
    const CategoricalNode& b = want.getNodes()[i];
    CHECK(a.isLeaf == b.isLeaf);
    // A node's fields are compared according to its kind: a leaf has a bin, and a split has a row,
    // a member bin and a rest child.
    if (a.isLeaf) {
      CHECK(a.bin == b.bin);
    } else {
      CHECK(a.splitFeature == b.splitFeature);
      CHECK(a.memberBin == b.memberBin);
      CHECK(a.restChild == b.restChild);
    }
  }
  CHECK(got.getNumLeaves() == want.getNumLeaves());
  CHECK(got.getInSampleDiscretizations() == want.getInSampleDiscretizations());
  CHECK(got.getLeafNodeCounts() == want.getLeafNodeCounts());
  CHECK(got.getBinPredictions() == want.getBinPredictions());
  const auto& gw = got.getLeafNodeWeights();
  const auto& ww = want.getLeafNodeWeights();
  REQUIRE(gw.size() == ww.size());
  for (std::size_t b = 0; b < gw.size(); ++b) CHECK(sameDouble(gw[b], ww[b]));
  const auto& gs = got.getLeafNodeStats();
  const auto& ws = want.getLeafNodeStats();
  REQUIRE(gs.size() == ws.size());
  for (std::size_t b = 0; b < gs.size(); ++b) {
    REQUIRE(gs[b].size() == ws[b].size());
    for (std::size_t o = 0; o < gs[b].size(); ++o) {
      REQUIRE(gs[b][o].size() == ws[b][o].size());
      for (std::size_t k = 0; k < gs[b][o].size(); ++k) CHECK(sameDouble(gs[b][o][k], ws[b][o][k]));
    }
  }
}

}  // namespace

TEST_CASE("chains over category codes equal chains over sample lists, bit for bit") {
  std::mt19937_64 rng(271828);
  const WeightKind kinds[] = {WeightKind::Unit, WeightKind::Integer, WeightKind::Real,
                              WeightKind::Wide, WeightKind::Signed};
  for (int trial = 0; trial < 40; ++trial) {
    // The kinds repeat every five trials and the multi-hot case every eight. As 5 and 8 share no
    // factor, the multi-hot trials 7, 15, 23, 31 and 39 meet each weight kind once.
    const WeightKind wk = kinds[trial % 5];
    const std::size_t nOut = 1 + (trial / 5) % 2;
    const bool multiHot = trial % 8 == 7;  // one sample with two categories: lists only
    const std::size_t n = 200 + rng() % 400;
    const std::size_t nRows = 2 + rng() % 28;  // past 24 lanes too
    CAPTURE(trial);
    CAPTURE(static_cast<int>(wk));
    RandomData d = randomData(rng, n, nRows, nOut, wk, false, true);
    if (multiHot) {
      d.X(d.rows[0], 3) = 1.0f;
      d.X(d.rows[1], 3) = 1.0f;
    }
    arma::Col<unsigned long long> features(d.rows.size());
    for (std::size_t i = 0; i < d.rows.size(); ++i) features[i] = d.rows[i];
    // Whole weights add up exactly in any order, so class sums made by code cannot differ from
    // sums over lists. With other weights the classification splitter is expected to refuse the
    // coded chain.
    const bool wholeWeights = wk == WeightKind::Unit || wk == WeightKind::Integer;
    // Unit weights go in as "none given", as from Python without sample weights.
    const arma::Row<float> given = wk == WeightKind::Unit ? arma::Row<float>() : d.w;
    const std::size_t minLeaf = trial % 3 == 0 ? 0 : 1 + rng() % 5;
    const double minGain = trial % 6 == 5 ? 0.02 : 1e-7;
    CAPTURE(minLeaf);

    for (CriterionKind k : {Gini, Entropy}) {
      CAPTURE(static_cast<int>(k));
      {
        // Both splitters take d.w, which is filled with ones for unit weights, so the weights mean
        // the same here as the empty row passed to Train.
        ClassSplitter coded(d.X, d.w, d.yc, d.nClasses, d.rows, k);
        ClassSplitter lists(d.X, d.w, d.yc, d.nClasses, d.rows, k);
        if (!multiHot && wholeWeights)
          checkCodedSteps(coded, lists, n, minLeaf);
        else
          CHECK_FALSE(coded.beginCodedChain());
      }
      for (std::size_t maxLeaves : {0u, 4u}) {
        CAPTURE(maxLeaves);
        CategoricalClassificationDiscretizer got(k), want(k);
        // Here got chooses its own way of growing. The other side is built by calling buildTree
        // and then processLeaves with a ready splitter, in that order because processLeaves throws
        // when no tree has been built.
        got.Train(d.X, features, d.yc, d.nClasses, minLeaf, minGain, 0, maxLeaves, given);
        ClassSplitter lists(d.X, d.w, d.yc, d.nClasses, d.rows, k);
        want.buildTree(d.X, lists, minLeaf, minGain, 0, maxLeaves, false);
        want.processLeaves(lists);
        checkSameOutputs(got, want);
      }
    }
    for (CriterionKind k : {SquaredError, AbsoluteError}) {
      CAPTURE(static_cast<int>(k));
      {
        RegSplitter coded(d.X, d.w, d.rows, d.yr, k);
        RegSplitter lists(d.X, d.w, d.rows, d.yr, k);
        // For regression the condition is different: squared error with one output takes codes
        // whatever the weights, including Wide and Signed. Absolute error and two outputs must
        // refuse them.
        if (!multiHot && k == SquaredError && nOut == 1)
          checkCodedSteps(coded, lists, n, minLeaf);
        else
          CHECK_FALSE(coded.beginCodedChain());
      }
      for (std::size_t maxLeaves : {0u, 4u}) {
        CAPTURE(maxLeaves);
        CategoricalRegressionDiscretizer got(k), want(k);
        got.Train(d.X, features, d.yr, minLeaf, minGain, 0, maxLeaves, given);
        // A new splitter is made for each leaf budget, so no state left by the previous tree can
        // enter this one.
        RegSplitter lists(d.X, d.w, d.rows, d.yr, k);
        want.buildTree(d.X, lists, minLeaf, minGain, 0, maxLeaves, false);
        want.processLeaves(lists);
        checkSameOutputs(got, want);
      }
    }
  }
}
