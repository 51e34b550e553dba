// The largest single `operator new` request in this test program since the last reset (any thread).
#pragma once

#include <cstddef>

namespace codec_test {
void resetLargestAllocation();
size_t largestAllocation();
}  // namespace codec_test
