// Scratch arrays of a training run: uninitialised, and when large, mapped on their own on
// transparent huge pages where the system offers them.
//
// A run at 10^7 samples writes a few hundred megabytes of fresh scratch memory once or twice;
// faulting it in 4 KiB at a time costs about as much as the work done on it, and the radix
// scatter and the gathers through the sort order miss the TLB on every 4 KiB page. Huge pages cut
// both. Every array is freed when its owner goes, so nothing outlives the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace binforge {

namespace detail {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Below this a mapping of its own is not worth a system call; the heap serves it.
inline constexpr std::size_t kMapThreshold = std::size_t{4} << 20;

// How an array was obtained, so that it goes back the same way.
struct ScratchRelease {
  std::size_t mapped = 0;  // bytes of the mapping; 0: from the heap

  void operator()(void* p) const noexcept {
    if (!p) return;
#if defined(__linux__)
    if (mapped) {
      munmap(p, mapped);
      return;
    }
#endif
    std::free(p);
  }
};

// `bytes` of uninitialised memory (at least one byte), aligned for any scalar; throws
// std::bad_alloc when there is none.
inline void* scratchBytes(std::size_t bytes, std::size_t& mapped) {
  mapped = 0;
  if (bytes == 0) bytes = 1;
#if defined(__linux__)
  if (bytes >= kMapThreshold) {
    // Map a huge page more than needed, then unmap the ends so that the array starts on a huge
    // page boundary: only aligned 2 MiB ranges can be backed by huge pages.
    const std::size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw != MAP_FAILED) {
      const auto start = reinterpret_cast<std::uintptr_t>(raw);
      const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
      if (aligned > start) munmap(raw, aligned - start);
      const std::size_t tail = start + length + kHugePage - (aligned + length);
      if (tail) munmap(reinterpret_cast<void*>(aligned + length), tail);
      void* p = reinterpret_cast<void*>(aligned);
#if defined(MADV_HUGEPAGE)
      madvise(p, length, MADV_HUGEPAGE);  // a refusal only costs the speed-up
#endif
      mapped = length;
      return p;
    }
    // No mapping: the heap may still have room.
  }
#endif
  void* p = std::malloc(bytes);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace detail

// Asks for huge pages under the whole 2 MiB pages of a large block that is about to be written
// for the first time, wherever it came from (a vector's storage, say): the block's own mapping
// then faults in 2 MiB at a time. Advisory only; nothing changes where the system declines.
inline void adviseHugePages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (!p || bytes < detail::kMapThreshold) return;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (start + detail::kHugePage - 1) / detail::kHugePage * detail::kHugePage;
  const std::uintptr_t last = (start + bytes) / detail::kHugePage * detail::kHugePage;
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

// Reserves room for n entries in an empty vector that is filled next, on huge pages when large.
template <typename V>
void reserveOnHugePages(V& v, std::size_t n) {
  v.reserve(n);
  adviseHugePages(v.data(), n * sizeof(typename V::value_type));
}

// An owned array of n uninitialised T (trivial types only), freed the way it was obtained.
template <typename T>
using Scratch = std::unique_ptr<T[], detail::ScratchRelease>;

template <typename T>
Scratch<T> scratchArray(std::size_t n) {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>,
                "scratch arrays hold plain values");
  if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  std::size_t mapped = 0;
  void* p = detail::scratchBytes(n * sizeof(T), mapped);
  return Scratch<T>(static_cast<T*>(p), detail::ScratchRelease{mapped});
}

}  // namespace binforge
