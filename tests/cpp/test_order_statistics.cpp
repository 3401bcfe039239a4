// Order statistics of the finite values by radix selection, against sorting those values.
#include <doctest/doctest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/order_statistics.hpp"

using namespace binforge;

namespace {

// Checks finiteOrderStatistics in two ways. Random vectors and a constant one go through
// checkAgainstSort, which sorts the finite values and compares the answers for both end ranks and
// a random sample of others. Small hand-written vectors pin the finite count, the order of the
// answers and the refusal of bad ranks. The calls share select, which resizes and refills the
// output first, so no answer carries over from an earlier call.
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::size_t select(const std::vector<float>& v, const std::vector<std::uint64_t>& ranks,
                   std::vector<float>& out) {
  // NaN equals nothing, so a slot the selection leaves unwritten fails the later == check instead
  // of passing by luck.
  out.assign(ranks.size(), kNaN);
  return finiteOrderStatistics(v.size(), [&](std::size_t i) { return v[i]; }, ranks, out);
}

// Every rank of the finite values, or a random sample of them with both ends, against a sort.
void checkAgainstSort(const std::vector<float>& v, std::mt19937_64& rng) {
  std::vector<float> sorted;
  for (float x : v)
    if (std::isfinite(x)) sorted.push_back(x);
  std::sort(sorted.begin(), sorted.end());
  std::vector<float> out;
  REQUIRE(select(v, {}, out) == sorted.size());
  // Past here the vector is not empty; otherwise size() - 1 below would wrap around.
  if (sorted.empty()) return;
  std::vector<std::uint64_t> ranks = {0, sorted.size() - 1};
  std::uniform_int_distribution<std::uint64_t> any(0, sorted.size() - 1);
  // Drawn with replacement and left unsorted, so repeated and out-of-order ranks are tried too.
  for (int k = 0; k < 40; ++k) ranks.push_back(any(rng));
  REQUIRE(select(v, ranks, out) == sorted.size());
  for (std::size_t k = 0; k < ranks.size(); ++k) {
    INFO("rank " << ranks[k] << " of " << sorted.size());
    CHECK(out[k] == sorted[ranks[k]]);  // == : -0.0 and +0.0 are one value to a sort
  }
}

}  // namespace

TEST_CASE("finite order statistics equal the sorted finite values at every rank asked") {
  std::mt19937_64 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> small(-3, 3);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const std::vector<float> odd = {kNaN, -kNaN, kInf, -kInf, 0.0f, -0.0f,
                                  std::numeric_limits<float>::max(),
                                  -std::numeric_limits<float>::max(),
                                  std::numeric_limits<float>::denorm_min(),
                                  -std::numeric_limits<float>::denorm_min()};
  for (int round = 0; round < 30; ++round) {
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 20000)(rng);
    std::vector<float> v(n);
    for (auto& x : v) {
      const float u = unit(rng);
      // Spread values, heavy ties, and the values a sort must place with care.
      x = round % 3 == 0 ? normal(rng) : round % 3 == 1 ? static_cast<float>(small(rng))
                                                         : normal(rng) * 1e-39f;
      // u * 200 is below 10 here, so each odd value replaces about 0.5% of the entries: u = 0.012
      // gives index 2, kInf.
      if (u < 0.05f) x = odd[static_cast<std::size_t>(u * 200.0f) % odd.size()];
    }
    checkAgainstSort(v, rng);
  }
  std::vector<float> one(5000, 2.5f);  // one value: every rank falls in one bucket
  one[17] = kNaN;
  checkAgainstSort(one, rng);
}

TEST_CASE("finite order statistics count only finite values and refuse ranks past them") {
  std::vector<float> out;
  const std::vector<float> none = {kNaN, kInf, -kInf, -kNaN};
  CHECK(select(none, {}, out) == 0);
  CHECK_THROWS_AS(select(none, {0}, out), std::invalid_argument);
  const std::vector<float> three = {kInf, 3.0f, kNaN, -1.0f, -kInf, 2.0f};
  // Six entries but three finite ones: valid ranks are 0 to 2.
  CHECK_THROWS_AS(select(three, {3}, out), std::invalid_argument);
  CHECK(select(three, {2, 0, 1, 0}, out) == 3);
  // The finite values sort to -1, 2, 3; answers follow the order asked, and rank 0 is answered
  // twice.
  CHECK(out == std::vector<float>{3.0f, -1.0f, 2.0f, -1.0f});
}
