// Shared by the codec's sources: format signatures, limit checks and premultiplication.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cg/codec.h"

namespace cg::codec::detail {

inline bool isPng(std::span<const uint8_t> b) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (b.size() < sizeof kSignature) return false;
  for (size_t i = 0; i < sizeof kSignature; ++i)
    if (b[i] != kSignature[i]) return false;
  return true;
}

// Whether a picture of these dimensions may be decoded: both sides positive and within the limits, the pixel
// count within its limit, and the pixel memory (4 bytes a pixel) representable.
inline bool fitsLimits(uint64_t width, uint64_t height, const DecodeLimits& limits) {
  if (width == 0 || height == 0 || limits.maxWidth <= 0 || limits.maxHeight <= 0) return false;
  if (width > uint64_t(limits.maxWidth) || height > uint64_t(limits.maxHeight)) return false;
  const uint64_t pixels = width * height;  // both below 2^31: no overflow
  return pixels <= limits.maxPixels && pixels <= SIZE_MAX / 4;
}

// x·y/255 rounded to nearest, for x, y ≤ 255 (255 is odd, so there are no ties): premultiplying c by a.
inline uint8_t mul255(unsigned x, unsigned y) {
  return uint8_t((x * y + 127) / 255);
}

// Decoders behind decode(): nil on any failure; `scaleDenominator` is 1, 2, 4 or 8.
objc::Ref<cg::Image> decodePng(std::span<const uint8_t> bytes, const DecodeLimits& limits);
objc::Ref<cg::Image> decodeJpeg(std::span<const uint8_t> bytes, int scaleDenominator,
                                const DecodeLimits& limits);
std::optional<cg::ChannelSums> sumJpeg(std::span<const uint8_t> bytes, int scaleDenominator,
                                       const DecodeLimits& limits);

}  // namespace cg::codec::detail
