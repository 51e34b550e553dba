// The vector instruction sets the pixel kernels choose between at run time.
//
// Each kernel with a vector path asks has() before taking it and falls back to the next narrower path, so
// every path gives the same bytes. VITREO_SIMD (sse2, ssse3, avx2 or avx512) caps what has() grants below
// what the processor offers: the tests run every narrower path on one machine that way, and a user can rule
// a vector path out. Any thread.
#pragma once

namespace cg::simd {

enum class Set {
  Sse2,  // every x86-64 processor
  Ssse3,
  Avx2,
  Avx512,  // AVX-512 F and BW
};

// Whether the processor has `set` and VITREO_SIMD allows it. False for every set off x86.
bool has(Set set);

}  // namespace cg::simd
