// What the processor running the module offers beyond the baseline the wheel is built for.
#pragma once

namespace binforge {

// True when AVX2 code paths may run. Asked once: the answer never changes within a process.
inline bool hasAvx2() {
#if defined(__GNUC__) && defined(__x86_64__)
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
#else
  return false;
#endif
}

}  // namespace binforge
