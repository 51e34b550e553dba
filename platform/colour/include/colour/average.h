// Colour statistics of pictures: the average colour and the dominant colours.
//
// Pictures are premultiplied RGBA (cg/bitmap.h). The average is the alpha-weighted average of the straight
// colours, which is the sum of the premultiplied components over the sum of alpha: transparent pixels count
// for nothing and half-transparent ones for half. A picture with no opaque coverage at all has no average.
// The dominant colour is the centre of the most populated cell of a 16 × 16 × 16 grid of colours
// (alpha-weighted), taken as the average of the pixels in that cell. Pure functions of the pixels: any
// thread.
#pragma once

#include <optional>
#include <vector>

#include "cg/bitmap.h"

namespace colour {

// Pictures at or above this many pixels are averaged on two threads unless told otherwise: a large picture's
// sum is bound by how fast one core can read memory. Below it the hand-off costs more than it saves: waking a
// worker takes the caller about 10 µs and the worker starts some 25 µs later, while one core with AVX-512
// sums a million pixels in about 32 µs (measured on a 15-core AMD server; two threads were faster from about
// 1.4 million pixels on).
inline constexpr long kAverageThreadedPixels = 1536 * 1024;

// `threads` < 1 picks: two for pictures of at least kAverageThreadedPixels, else one.
std::optional<cg::RGBA> average(const cg::Bitmap& pixels, int threads = 0);
// The average of pixels with these channel sums.
std::optional<cg::RGBA> average(const cg::ChannelSums& sums);

struct Colours {
  std::vector<cg::RGBA> dominant;  // the colours of the most populated cells, most populated first
  std::optional<cg::RGBA> average;
};

// The colours of at most `count` most populated cells and the average, from one read of the pixels (a
// palette wants both).
Colours dominantAndAverage(const cg::Bitmap& pixels, size_t count);

}  // namespace colour
