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

// True when AVX-512 code paths with its double <-> 64-bit integer conversions (F and DQ) may
// run. Asked once, like hasAvx2.
inline bool hasAvx512dq() {
#if defined(__GNUC__) && defined(__x86_64__)
  static const bool available =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  return available;
#else
  return false;
#endif
}

}  // namespace binforge
