// Routing of values to bins: float32 bounds of double thresholds, the branch-free search against
// a linear scan, and transform against routing one value at a time.
#include <doctest/doctest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/bin_router.hpp"
#include "core/univariate_classification.hpp"

using namespace binforge;

namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

float up(float f, int steps = 1) {
  for (int s = 0; s < steps; ++s) f = std::nextafter(f, kInf);
  return f;
}
float down(float f, int steps = 1) {
  for (int s = 0; s < steps; ++s) f = std::nextafter(f, -kInf);
  return f;
}

// The bin of one value by a linear scan: bounds strictly below it, or the missing bin.
std::uint64_t linearBin(float v, const std::vector<float>& bounds, std::uint64_t missing,
                        bool infinitiesMissing) {
  if (std::isnan(v) || (infinitiesMissing && std::isinf(v))) return missing;
  std::uint64_t count = 0;
  for (float b : bounds) count += b < v ? 1 : 0;
  return count;
}

// Every bound, one and two ulps either side, signed zeros, extremes and non-finite values, then
// random values over the bounds' range.
std::vector<float> probeValues(const std::vector<float>& bounds, std::mt19937& rng) {
  std::vector<float> v = {0.0f, -0.0f, kNaN, -kNaN, kInf, -kInf,
                          std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::denorm_min(),
                          -std::numeric_limits<float>::denorm_min()};
  for (float b : bounds)
    for (float x : {b, up(b), down(b), up(b, 2), down(b, 2)}) v.push_back(x);
  std::uniform_real_distribution<float> wide(-1e3f, 1e3f);
  for (int i = 0; i < 3000; ++i) v.push_back(wide(rng));
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

}  // namespace

TEST_CASE("floatAtOrBelow: a float is above the bound exactly when it is above the threshold") {
  std::mt19937_64 rng(5);
  std::vector<double> thresholds = {0.0, -0.0, 1e-320, -1e-320, 1e-45, 1.5, -2.75, 1e38, 3.5e38,
                                    -3.5e38, 1e300, -1e300,
                                    static_cast<double>(std::numeric_limits<float>::max()),
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity()};
  std::normal_distribution<float> normal(0.0f, 100.0f);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 20000; ++i) {
    // Midpoints of neighbouring floats (as the splits make them), floats themselves, and doubles
    // anywhere between two floats.
    const float a = normal(rng);
    const float b = up(a);
    thresholds.push_back(0.5 * static_cast<double>(a) + 0.5 * static_cast<double>(b));
    thresholds.push_back(static_cast<double>(a));
    thresholds.push_back(static_cast<double>(a) +
                         unit(rng) * (static_cast<double>(b) - static_cast<double>(a)));
  }
  for (double t : thresholds) {
    const float f = floatAtOrBelow(t);
    CAPTURE(t);
    CHECK(static_cast<double>(f) <= t);
    if (f != kInf) CHECK(static_cast<double>(up(f)) > t);  // the largest such float
    const float near = std::isfinite(f) ? f : (f > 0 ? std::numeric_limits<float>::max()
                                                     : -std::numeric_limits<float>::max());
    for (int s = -3; s <= 3; ++s) {
      const float v = s < 0 ? down(near, -s) : up(near, s);
      CHECK((static_cast<double>(v) > t) == (v > f));
    }
  }
}

TEST_CASE("routeToBins matches a linear scan over the bounds") {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> spread(-1e3f, 1e3f);
  for (std::size_t count : {0, 1, 2, 3, 7, 31, 32, 33, 111, 112, 319, 320, 1000}) {
    for (bool ties : {false, true}) {
      std::vector<float> bounds(count);
      for (float& b : bounds) b = ties ? std::round(spread(rng) / 100.0f) : spread(rng);
      std::sort(bounds.begin(), bounds.end());
      if (count > 4) bounds.back() = kInf;  // as a discretizer's last bound
      const std::vector<float> values = probeValues(bounds, rng);
      for (bool infinitiesMissing : {true, false}) {
        // A missing bin past 32 bits takes the search whatever the bound count.
        for (const std::uint64_t missing : {std::uint64_t{count + 7}, (std::uint64_t{1} << 40) + count}) {
          std::vector<std::uint64_t> out(values.size(), 12345);
          routeToBins(values, bounds, out, missing, infinitiesMissing);
          std::size_t wrong = 0;
          for (std::size_t i = 0; i < values.size(); ++i)
            wrong += out[i] != linearBin(values[i], bounds, missing, infinitiesMissing);
          CAPTURE(count);
          CAPTURE(ties);
          CAPTURE(infinitiesMissing);
          CAPTURE(missing);
          CHECK(wrong == 0);
        }
      }
    }
  }
}

TEST_CASE("the block routing by counting bounds agrees with and without AVX2") {
  // routeToBins takes one of the two on a given machine; both are checked here.
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> spread(-50.0f, 50.0f);
  for (std::size_t count : {0, 1, 3, 4, 5, 9, 40}) {
    std::vector<float> bounds(count);
    for (float& b : bounds) b = std::round(spread(rng));
    std::sort(bounds.begin(), bounds.end());
    const std::vector<float> values = probeValues(bounds, rng);
    const std::size_t m = std::min<std::size_t>(values.size(), 256);
    for (bool infinitiesMissing : {true, false}) {
      const float limit = infinitiesMissing ? std::numeric_limits<float>::max() : kInf;
      std::vector<std::uint32_t> got(m, 99);
      detail::binsByCount(values.data(), m, bounds, limit, 77, got.data());
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < m; ++i)
        wrong += got[i] != linearBin(values[i], bounds, 77, infinitiesMissing);
      CAPTURE(count);
      CAPTURE(infinitiesMissing);
      CHECK(wrong == 0);
#if defined(__GNUC__) && defined(__x86_64__)
      if (hasAvx2()) {
        std::vector<std::uint32_t> wide(m, 99);
        detail::binsByCountAvx2(values.data(), m, bounds, limit, 77, wide.data());
        CHECK(wide == got);
      }
#endif
    }
  }
}

TEST_CASE("transform routes every value as the single-value route does, one row or several") {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  const std::size_t n = 5000;
  arma::Mat<float> X(1, n);
  arma::Mat<unsigned long> y(1, n);
  for (std::size_t i = 0; i < n; ++i) {
    X(0, i) = std::round(normal(rng) * 50.0f) / 8.0f;
    y(0, i) = (X(0, i) + normal(rng) > 0.0f) ? 1 : 0;
  }
  X(0, 3) = kNaN;
  X(0, 4) = -kInf;
  arma::Col<unsigned long long> features = {0};
  UnivariateClassificationDiscretizer<GiniSplitter> d;
  d.Train(X, features, y, {2}, 5, 1e-7, 0, 40, arma::Row<float>());
  REQUIRE(d.getNumLeaves() > 20);

  // Fresh values: every threshold's float neighbours, the trained values and non-finite ones,
  // in a block layout that is not a multiple of the packed block.
  std::vector<float> fresh = {kNaN, kInf, -kInf, 0.0f, -0.0f};
  for (double t : d.getThresholds()) {
    const float f = floatAtOrBelow(t);
    for (float v : {f, up(f), down(f)}) fresh.push_back(v);
  }
  for (std::size_t i = 0; i < n; ++i) fresh.push_back(X(0, i));
  for (arma::uword rows : {1u, 3u}) {
    arma::Mat<float> Z(rows, fresh.size());
    Z.fill(-1.0f);
    for (std::size_t i = 0; i < fresh.size(); ++i) Z(rows - 1, i) = fresh[i];
    if (rows > 1) {
      // The trained feature is row 0: put the values there and noise elsewhere.
      Z.row(0) = Z.row(rows - 1);
      Z.row(rows - 1).fill(kNaN);
    }
    arma::Row<unsigned long> out;
    d.transform(Z, out);
    REQUIRE(out.n_elem == fresh.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < fresh.size(); ++i) wrong += out[i] != d.binOf(fresh[i]);
    CAPTURE(rows);
    CHECK(wrong == 0);
  }
}
