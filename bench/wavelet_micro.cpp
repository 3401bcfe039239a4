// Timing of WaveletTreeMAE construction and of quantileStatsForMedian over split-point sweeps.
// Build: g++ -O3 -DNDEBUG -std=c++20 -I. -o /tmp/wavelet_micro bench/wavelet_micro.cpp
// Run:   /tmp/wavelet_micro [n]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "criteria/wavelet_tree.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Scores every split point of every node when the list is cut into `nodes` equal nodes, as the
// splitter does at one tree depth: left [b, i] and right [i+1, e] for i = b .. e-1, each side
// with its own cursor as the splitter keeps them. Best of three runs, since the timing machine
// may be shared.
void sweep(const binforge::WaveletTreeMAE& tree, int nodes, const char* label) {
  const int n = tree.size();
  double best = 1e30, checksum = 0.0;
  long calls = 0;
  for (int run = 0; run < 3; ++run) {
    calls = 0;
    binforge::WaveletTreeMAE::Cursor leftCursor, rightCursor;
    const auto t0 = Clock::now();
    for (int node = 0; node < nodes; ++node) {
      const int b = static_cast<int>(static_cast<long>(n) * node / nodes);
      const int e = static_cast<int>(static_cast<long>(n) * (node + 1) / nodes) - 1;
      for (int i = b; i < e; ++i) {
        const binforge::MedianStats left = tree.quantileStatsForMedian(b, i, leftCursor);
        const binforge::MedianStats right = tree.quantileStatsForMedian(i + 1, e, rightCursor);
        checksum += left.mae + right.mae;
        calls += 2;
      }
    }
    best = std::min(best, secondsSince(t0));
  }
  std::printf("  %-34s %10ld calls  %7.1f ns/call  (checksum %.6g)\n", label, calls, 1e9 * best / calls,
              checksum);
}

void randomRanges(const binforge::WaveletTreeMAE& tree, long calls) {
  const int n = tree.size();
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pos(0, n - 1);
  std::vector<std::pair<int, int>> ranges(calls);
  for (auto& [l, r] : ranges) {
    l = pos(rng);
    r = pos(rng);
    if (l > r) std::swap(l, r);
  }
  double checksum = 0.0;
  const auto t0 = Clock::now();
  for (const auto& [l, r] : ranges) checksum += tree.quantileStatsForMedian(l, r).mae;
  const double s = secondsSince(t0);
  std::printf("  %-34s %10ld calls  %7.1f ns/call  (checksum %.6g)\n", "random ranges (cache-cold)", calls,
              1e9 * s / calls, checksum);
}

void run(int n, bool unitWeights) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
  std::uniform_real_distribution<float> weight(0.0f, 2.0f);
  arma::Row<float> y(n), w(n);
  for (int i = 0; i < n; ++i) {
    y[i] = value(rng);
    w[i] = unitWeights ? 1.0f : weight(rng);
  }
  const auto t0 = Clock::now();
  const binforge::WaveletTreeMAE tree(y, w);
  const double build = secondsSince(t0);
  std::printf("n = %d, %s weights: %d distinct values, construction %.3f s\n", n,
              unitWeights ? "unit" : "random", tree.numDistinct(), build);
  sweep(tree, 1, "sweep over the whole list");
  sweep(tree, 16, "sweeps over 16 nodes (depth 4)");
  sweep(tree, 256, "sweeps over 256 nodes (depth 8)");
  sweep(tree, 4096, "sweeps over 4096 nodes (depth 12)");
  sweep(tree, 65536, "sweeps over 65536 nodes (depth 16)");
  randomRanges(tree, 2'000'000);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
  run(n, true);
  run(n, false);
  return 0;
}
