// Pictures the benchmarks work on, made here so every run sees the same pixels, and the reference JPEG
// decoder. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "cg/bitmap.h"

namespace bench {

// An opaque, photograph-like picture: smooth colour fields, a few soft discs and fine noise, so that JPEG
// has real detail to code and colour clustering does not converge at once.
cg::Bitmap artwork(int width, int height, unsigned seed = 1);

// libjpeg-turbo's decode (default settings) at 1 / `scaleDenominator` of the size (1, 2, 4 or 8; its reduced
// IDCT) straight into RGBA, every row of an output group in one call; empty on failure.
cv::Mat decodeJpegReference(std::span<const uint8_t> bytes, int scaleDenominator = 1);

// A Mat over the bitmap's pixels, not a copy.
cv::Mat wrap(const cg::Bitmap& bitmap);

}  // namespace bench
