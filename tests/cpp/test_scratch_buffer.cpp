// Scratch arrays and paged vectors: where they lie, that all of them can be written, and that
// releasing one gives back exactly the mapping it was made from.
#include <doctest/doctest.h>

#include <cerrno>
#include <cstdint>
#include <numeric>
#include <vector>

#include "core/scratch_buffer.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

using namespace binforge;

namespace {

#if defined(__linux__)
// Whether the 4 KiB page at p is mapped: msync fails with ENOMEM on an unmapped one.
bool pageMapped(std::uintptr_t p) {
  errno = 0;
  const int rc = msync(reinterpret_cast<void*>(p & ~std::uintptr_t{4095}), 4096, MS_ASYNC);
  return rc == 0 || errno != ENOMEM;
}
#endif

}  // namespace

TEST_CASE("scratch arrays: heap below the threshold, an aligned mapping above, released whole") {
  for (const std::size_t bytes : {std::size_t{1000}, detail::kMapThreshold - 8,
                                  detail::kMapThreshold, detail::kHugePage + 8,
                                  5 * detail::kHugePage, 5 * detail::kHugePage + 4096 * 3 + 8}) {
    CAPTURE(bytes);
    const std::size_t n = bytes / sizeof(std::uint64_t);
    Scratch<std::uint64_t> a = scratchArray<std::uint64_t>(n);
    REQUIRE(a);
    for (std::size_t i = 0; i < n; ++i) a[i] = i * 3;  // every entry writable
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += a[i];
    CHECK(sum == 3 * (n * (n - 1) / 2));
    const detail::ScratchRelease release = a.get_deleter();
    const auto at = reinterpret_cast<std::uintptr_t>(a.get());
    if (n * sizeof(std::uint64_t) < detail::kMapThreshold) {
      CHECK(release.mapped == 0);
      continue;
    }
#if defined(__linux__)
    REQUIRE(release.mapped > 0);
    CHECK(at % detail::kHugePage == 0);
    CHECK(release.head < detail::kHugePage);
    CHECK(release.mapped >= release.head + n * sizeof(std::uint64_t));
    const std::uintptr_t first = at - release.head, last = first + release.mapped - 1;
    CHECK(pageMapped(first));
    CHECK(pageMapped(last));
    a.reset();
    // Both ends of the mapping are gone: nothing of it is left behind, and nothing past it
    // was unmapped in its place (the next page may belong to anyone, so it is not asked).
    CHECK_FALSE(pageMapped(first));
    CHECK_FALSE(pageMapped(last));
#endif
  }
}

TEST_CASE("paged vectors keep their entries as they grow past the mapping threshold") {
  std::vector<std::uint64_t, PagedAllocator<std::uint64_t>> v;
  const std::size_t n = 3 * detail::kHugePage / sizeof(std::uint64_t) + 17;
  for (std::size_t i = 0; i < n; ++i) v.push_back(i ^ 0x5555);
  bool same = true;
  for (std::size_t i = 0; i < n; ++i) same = same && v[i] == (i ^ 0x5555);
  CHECK(same);
  v.resize(10);  // shrinking keeps the block; the copy below comes from the heap
  std::vector<std::uint64_t, PagedAllocator<std::uint64_t>> small(v.begin(), v.end());
  CHECK(std::accumulate(small.begin(), small.end(), std::uint64_t{0}) ==
        std::accumulate(v.begin(), v.end(), std::uint64_t{0}));
}
