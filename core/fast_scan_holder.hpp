// A splitter's fast scan with its bookkeeping: prepared on first use, freed on request, counted.
#pragma once

#include <cstddef>

namespace binforge {

// `Scan` is one of the fast scans (see scan_support.hpp); the splitter that holds it decides
// what preparing it takes and when its memory may go.
template <typename Scan>
class FastScanHolder {
 public:
  // Nodes whose best split came from the fast scan rather than the plain scan.
  std::size_t fastScanNodes() const { return fast.nodesScanned(); }

 protected:
  // Runs prepare(fast) before the first search after construction or a reset, and only then.
  template <typename Prepare>
  void prepareFastScan(Prepare&& prepare) {
    if (fastPrepared) return;
    fastPrepared = true;
    prepare(fast);
  }

  // Frees the scan's tables and keeps its node count; the next search prepares it again.
  void resetFastScan() {
    const std::size_t counted = fast.nodesScanned();
    fast = Scan();
    fast.addScanned(counted);
    fastPrepared = false;
  }

  Scan fast;

 private:
  bool fastPrepared = false;  // prepare has run since construction or the last reset
};

}  // namespace binforge
