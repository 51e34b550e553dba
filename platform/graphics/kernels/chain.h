// How the kernel table is put together: the generic implementation, then each instruction set's over it.
// Private to the kernels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cg/kernels.h"

namespace cg::kernels {

// Every entry in plain C++.
Table genericKernels();

// Each replaces the entries it has a vector form of in `table`, keeping the table it replaced to hand the
// rest to. Called once each, narrowest first, only for the sets the processor has (and VITREO_SIMD allows).
void installSse2(Table& table);
void installAvx2(Table& table);
void installAvx512(Table& table);

// Adds `n` 16-bit lanes laid out as pairs (R or G, B or A) to two totals. Out of line: inlined into a summing
// loop, GCC vectorises it and keeps its constants in registers through the loop, which then has too few for
// its vector accumulators and keeps one on the stack (the loop ran more than twice as long).
void flushLanes(const uint16_t* lanes, size_t n, uint64_t& even, uint64_t& odd);

}  // namespace cg::kernels
