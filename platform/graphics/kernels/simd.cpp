// The processor's vector instruction sets, capped by VITREO_SIMD (read once).
#include "cg/simd.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace cg::simd {
namespace {

constexpr std::string_view kNames[] = {"sse2", "ssse3", "avx2", "avx512"};

bool processorHas(Set set) {
#if defined(__x86_64__) || defined(__i386__)
  switch (set) {
    case Set::Sse2:
      return __builtin_cpu_supports("sse2");
    case Set::Ssse3:
      return __builtin_cpu_supports("ssse3");
    case Set::Avx2:
      return __builtin_cpu_supports("avx2");
    case Set::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  }
#endif
  (void)set;
  return false;
}

// The widest set VITREO_SIMD allows; an unknown name is said once and caps nothing.
Set cap() {
  const char* value = std::getenv("VITREO_SIMD");
  if (!value || !*value) return Set::Avx512;
  for (int i = 0; i < int(std::size(kNames)); ++i)
    if (kNames[i] == value) return Set(i);
  std::fprintf(stderr, "VITREO_SIMD=%s is none of sse2, ssse3, avx2, avx512: not capped\n", value);
  return Set::Avx512;
}

struct Sets {
  bool granted[std::size(kNames)] = {};
  Sets() {
    const Set widest = cap();
    for (int i = 0; i <= int(widest); ++i) granted[i] = processorHas(Set(i));
  }
};

}  // namespace

bool has(Set set) {
  static const Sets sets;
  return sets.granted[int(set)];
}

}  // namespace cg::simd
