// STACKRUN_VECTOR_CLONES builds a function once more for AVX2, where the
// compiler can pick the version at load time (GCC on x86-64 ELF). Loops
// meant for the wider build must be inlined into the function so marked.
// Not under ThreadSanitizer, whose instrumentation of the load-time chooser
// runs before it is set up.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__) && \
    !defined(__SANITIZE_THREAD__)
#define STACKRUN_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define STACKRUN_VECTOR_CLONES
#endif

// STACKRUN_AVX2_TARGET builds one function for AVX2 (with BMI's tzcnt),
// called only where avx2_supported() holds: for hand-written vector code,
// which the default build of a clone could not hold.
#if defined(__x86_64__) && defined(__GNUC__)
#define STACKRUN_AVX2_TARGET __attribute__((target("avx2,bmi")))
namespace stackrun {
inline bool avx2_supported() noexcept {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
  return yes;
}
}  // namespace stackrun
#endif
