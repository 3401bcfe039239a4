// Training order with 32-bit against 64-bit sample indices: the sort and the gathers that read
// the order (weights, labels, targets), as one univariate training run does them.
// Build: g++ -O3 -DNDEBUG -std=c++20 -ffp-contract=off -I. -o /tmp/order_micro bench/order_micro.cpp
// Run:   /tmp/order_micro [n]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "core/training_order.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Best of `runs` timings of f, since the timing machine may be shared.
template <typename F>
double bestOf(int runs, F&& f) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, secondsSince(t0));
  }
  return best;
}

// The reads a run makes through the order: weights, labels, targets and a 16-bit label copy.
template <typename Index>
double gatherAll(const Index* index, std::size_t N, const arma::Row<float>& w,
                 const arma::Mat<unsigned long>& y, const arma::Mat<float>& t,
                 const std::vector<std::uint16_t>& codes) {
  const arma::Row<float> sw = binforge::gatherWeights(w, index, w.n_elem, N);
  const arma::Mat<unsigned long> sy = binforge::gatherColumns(y, index, N);
  const arma::Mat<float> st = binforge::gatherColumns(t, index, N);
  const std::vector<std::uint16_t> sc = binforge::gatherCompactLabels(codes, 1, w.n_elem, index, N);
  return static_cast<double>(sw[N / 2]) + static_cast<double>(sy(0, N / 3)) +
         static_cast<double>(st(0, N / 5)) + sc[N / 7];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  std::mt19937_64 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> uni(0.5f, 2.0f);
  arma::Mat<float> X(1, n), t(1, n);
  arma::Mat<unsigned long> y(1, n);
  arma::Row<float> w(n);
  std::vector<std::uint16_t> codes(n);
  for (std::size_t i = 0; i < n; ++i) {
    X(0, i) = normal(rng);
    t(0, i) = normal(rng);
    y(0, i) = X(0, i) > 0.0f;
    codes[i] = static_cast<std::uint16_t>(y(0, i));
    w[i] = uni(rng);
  }
  double sink = 0.0;
  const int runs = 7;
  const double sort32 = bestOf(runs, [&] { sink += binforge::sortTrainingOrder(X, 0).values[0]; });
  const double sort64 = bestOf(runs, [&] {
    arma::Col<unsigned long> order;
    arma::Row<float> values;
    binforge::buildTrainingOrder(X, 0, order, &values);
    sink += values[0];
  });
  const binforge::TrainingOrder o32 = binforge::sortTrainingOrder(X, 0);
  arma::Col<unsigned long> o64;
  const std::size_t N = binforge::buildTrainingOrder(X, 0, o64);
  const double gather32 =
      bestOf(runs, [&] { sink += gatherAll(o32.index32, N, w, y, t, codes); });
  const double gather64 = bestOf(runs, [&] { sink += gatherAll(o64.memptr(), N, w, y, t, codes); });

  std::printf("n = %zu, best of %d (checksum %g)\n", n, runs, sink);
  std::printf("%-8s %10s %10s %10s %14s\n", "index", "sort s", "gather s", "total s", "order B/sample");
  std::printf("%-8s %10.4f %10.4f %10.4f %14d\n", "32-bit", sort32, gather32, sort32 + gather32, 4);
  std::printf("%-8s %10.4f %10.4f %10.4f %14d\n", "64-bit", sort64, gather64, sort64 + gather64, 8);
  std::printf("64-bit / 32-bit total: %.3f\n", (sort64 + gather64) / (sort32 + gather32));
  return 0;
}
