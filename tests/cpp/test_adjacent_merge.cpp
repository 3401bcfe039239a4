// The adjacent-merge programme on hand cases, and its tests' p-values against known figures.
#include <doctest/doctest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/adjacent_merge.hpp"

using namespace binforge::adjacent_merge;

namespace {

PreBins binary(std::vector<double> events, std::vector<double> nonEvents) {
  PreBins b;
  b.binary = true;
  b.eventRows = events;
  b.nonEventRows = nonEvents;
  b.events = std::move(events);
  b.nonEvents = std::move(nonEvents);
  return b;
}

using Cuts = std::vector<std::size_t>;

}  // namespace

TEST_CASE("a V of event rates merges under an ascending trend") {
  // Rates 0.5, 0.1, 0.6 of weight 10 each. Gini impurity t = 2 E N / W: the whole 14.4; the
  // cut after pre-bin 2 gives 8.4 + 4.8 = 13.2, so its decrease is 1.2 / 30 = 0.04, and it
  // rises (0.3 to 0.6). Three bins fall then rise: infeasible.
  Settings s;
  s.maxBins = 3;
  s.trend = Trend::ascending;
  const auto out = optimalMerges(binary({5, 1, 6}, {5, 9, 4}), s);
  REQUIRE(out.size() == 3);
  CHECK(out[0].feasible);
  CHECK(out[0].value == 0.0);
  CHECK(out[1].cuts == Cuts{2});
  CHECK(out[1].value == doctest::Approx(0.04).epsilon(1e-12));
  CHECK_FALSE(out[2].feasible);
  CHECK(std::isnan(out[2].value));
  // A valley keeps all three: 1.2 + (8.4 - 5 - 1.8) = 2.8 below the whole, over 30.
  s.trend = Trend::valley;
  const auto valley = optimalMerges(binary({5, 1, 6}, {5, 9, 4}), s);
  CHECK(valley[2].cuts == Cuts{1, 2});
  CHECK(valley[2].value == doctest::Approx(2.8 / 30).epsilon(1e-12));
}

TEST_CASE("a cost matrix: the cheapest pair of bins, and ties broken leftmost from the right") {
  // Four pre-bins; every bin costs 1 except [0, 2) and [2, 4), which cost 0.
  const std::size_t n = 4;
  std::vector<double> cost((n + 1) * (n + 1), 1.0);
  cost[0 * (n + 1) + 2] = 0.0;
  cost[2 * (n + 1) + 4] = 0.0;
  PreBins b = binary({1, 1, 1, 1}, {1, 1, 1, 1});
  Settings s;
  s.objective = Objective::cost;
  s.cost = cost.data();
  s.maxBins = 4;
  const auto out = optimalMerges(b, s);
  CHECK(out[0].value == 0.0);  // the whole costs 1, and that is the reference
  CHECK(out[1].cuts == Cuts{2});
  CHECK(out[1].value == 1.0);
  // Three bins: [0,2) [2,3) [3,4) (cuts 2, 3) or [0,1) [1,2) [2,4) (cuts 1, 2), both cost 2.
  // Read from the right, last cut 2 beats 3.
  CHECK(out[2].cuts == Cuts{1, 2});
  CHECK(out[2].value == -1.0);
  CHECK(out[3].cuts == Cuts{1, 2, 3});
}

TEST_CASE("bins need weight, rows and both kinds of rows") {
  Settings s;
  s.maxBins = 3;
  // The empty middle pre-bin joins a neighbour, and both ways tie: the left one wins.
  auto out = optimalMerges(binary({2, 0, 8}, {8, 0, 2}), s);
  CHECK(out[1].cuts == Cuts{1});
  CHECK_FALSE(out[2].feasible);
  // min_bin_events 1: only the middle cut leaves both bins an event and a non-event row.
  s.maxBins = 4;
  s.minBinEvents = 1;
  out = optimalMerges(binary({0, 3, 4, 6}, {4, 3, 3, 0}), s);
  CHECK(out[1].cuts == Cuts{2});
  CHECK_FALSE(out[2].feasible);
  CHECK_FALSE(out[3].feasible);
}

TEST_CASE("neighbour tests against known p-values") {
  BinStats l, r;
  l.events = 30, l.nonEvents = 70, l.weight = 100;
  r.events = 45, r.nonEvents = 55, r.weight = 100;
  CHECK(chiSquarePValue(l, r) == doctest::Approx(0.028459736916310638).epsilon(1e-12));
  // Two-sided Student t tail 2 P(T > t) = I_{df/(df+t^2)}(df/2, 1/2).
  auto tail = [](double t, double df) { return incompleteBeta(df / 2, 0.5, df / (df + t * t)); };
  CHECK(tail(2.0, 10) == doctest::Approx(0.07338803477074037).epsilon(1e-12));
  CHECK(tail(0.5, 3.5) == doctest::Approx(0.6468504393225509).epsilon(1e-12));
  CHECK(tail(6.0, 250) == doctest::Approx(6.887649707353069e-09).epsilon(1e-10));
  CHECK(incompleteBeta(2.5, 7.0, 0.3) == doctest::Approx(0.6412224629717214).epsilon(1e-12));
  // An empty margin shows no difference.
  r.events = 0, r.weight = 55, l.events = 0, l.weight = 70;
  CHECK(chiSquarePValue(l, r) == 1.0);
}

TEST_CASE("inconsistent input is refused") {
  Settings s;
  s.maxBins = 2;
  CHECK_THROWS_AS(optimalMerges(binary({1, 2}, {1}), s), std::invalid_argument);
  CHECK_THROWS_AS(optimalMerges(binary({}, {}), s), std::invalid_argument);
  s.objective = Objective::cost;  // no matrix
  CHECK_THROWS_AS(optimalMerges(binary({1, 2}, {1, 2}), s), std::invalid_argument);
}
