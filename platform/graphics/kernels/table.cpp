// The kernel table for this process: the generic kernels with each granted instruction set's over them.
#include "cg/kernels.h"

#include "cg/simd.h"
#include "chain.h"

namespace cg::kernels {

const Table& kernels() {
  static const Table table = [] {
    Table t = genericKernels();
    if (simd::has(simd::Set::Sse2)) installSse2(t);
    if (simd::has(simd::Set::Avx2)) installAvx2(t);
    if (simd::has(simd::Set::Avx512)) installAvx512(t);
    return t;
  }();
  return table;
}

}  // namespace cg::kernels
