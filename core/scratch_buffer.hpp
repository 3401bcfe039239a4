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
#include <cstring>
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
inline constexpr std::size_t kMapThreshold = std::size_t{1} << 20;

// A fresh mapping of at least `bytes` (> 0) whose returned address lies on a huge page boundary,
// or null when the system has none; `length` receives the mapping's length and `head` how far
// before the returned address it starts, which is what to unmap. The up to 2 MiB of slack
// around the aligned span stay mapped and untouched, so they hold no memory: trimming them
// took two more unmaps per mapping, each a lock of the whole address space, which threads
// training columns at once waited on. Its whole 2 MiB pages are advised as huge (only aligned
// ranges can be); the part past the last one is populated in one call, as a fault per 4 KiB
// page costs several times the writing of it, and is never rounded up to a huge page, which
// would hold up to 2 MiB of nothing. Both requests are advisory: a refusal only costs the
// speed-up.
inline void* mapFresh(std::size_t bytes, std::size_t& length, std::size_t& head) {
  length = 0;
  head = 0;
#if defined(__linux__)
  constexpr std::size_t kPage = 4096;
  const std::size_t span = (bytes + kPage - 1) / kPage * kPage;
  const std::size_t whole = bytes / kHugePage * kHugePage;
  void* raw = mmap(nullptr, span + kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  char* p = reinterpret_cast<char*>(aligned);
#if defined(MADV_HUGEPAGE)
  if (whole) madvise(p, whole, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
  if (span > whole) madvise(p + whole, span - whole, MADV_POPULATE_WRITE);
#endif
  length = span + kHugePage;
  head = aligned - start;
  return p;
#else
  (void)bytes;
  return nullptr;
#endif
}

inline void unmapFresh(void* p, std::size_t length, std::size_t head) noexcept {
#if defined(__linux__)
  munmap(static_cast<char*>(p) - head, length);
#else
  (void)p;
  (void)length;
  (void)head;
#endif
}

// How an array was obtained, so that it goes back the same way.
struct ScratchRelease {
  std::size_t mapped = 0;  // bytes of the mapping; 0: from the heap
  std::size_t head = 0;    // of the mapping before the array

  void operator()(void* p) const noexcept {
    if (!p) return;
    if (mapped) {
      unmapFresh(p, mapped, head);
      return;
    }
    std::free(p);
  }
};

// `bytes` of uninitialised memory (at least one byte), aligned for any scalar; throws
// std::bad_alloc when there is none.
inline void* scratchBytes(std::size_t bytes, ScratchRelease& release) {
  release = {};
  if (bytes == 0) bytes = 1;
  if (bytes >= kMapThreshold) {
    if (void* p = mapFresh(bytes, release.mapped, release.head)) return p;
    // No mapping: the heap may still have room.
  }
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
  detail::ScratchRelease release;
  void* p = detail::scratchBytes(n * sizeof(T), release);
  return Scratch<T>(static_cast<T*>(p), release);
}

// Storage of vectors that outlive the run, such as a bin's sample list (handed to NumPy as it
// is): blocks of kMapThreshold bytes or more are mapped like scratch arrays instead of coming
// from the heap, which faults them in 4 KiB at a time (10^7 indices in 33 lists: 90 ms from the
// heap, 40 ms so). A header in front of a large block records how it was obtained; smaller ones
// are plain heap blocks, told apart by their size, which deallocate receives as allocate did.
template <typename T>
struct PagedAllocator {
  using value_type = T;
  static constexpr std::size_t kHeader = 64;  // keeps the entries' alignment
  static_assert(sizeof(detail::ScratchRelease) <= kHeader);

  PagedAllocator() noexcept = default;
  template <typename U>
  PagedAllocator(const PagedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > (SIZE_MAX - kHeader) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < detail::kMapThreshold) return static_cast<T*>(::operator new(bytes));
    detail::ScratchRelease release;
    auto* base = static_cast<unsigned char*>(detail::scratchBytes(bytes + kHeader, release));
    std::memcpy(base, &release, sizeof release);
    return reinterpret_cast<T*>(base + kHeader);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < detail::kMapThreshold) {
      ::operator delete(p);
      return;
    }
    unsigned char* base = reinterpret_cast<unsigned char*>(p) - kHeader;
    detail::ScratchRelease release;
    std::memcpy(&release, base, sizeof release);
    release(base);
  }

  friend bool operator==(const PagedAllocator&, const PagedAllocator&) noexcept { return true; }
};

}  // namespace binforge
