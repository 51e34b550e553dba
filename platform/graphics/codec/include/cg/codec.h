// Image codecs: PNG and JPEG bytes into images, bitmaps into PNG (and JPEG) bytes.
//
// Decoding reads outside input (artwork, files on the device) inside the host process, so every decoder is
// bounded: anything empty, of an unknown format, truncated, corrupt, over the limits or refused by the
// underlying library gives nil, and nothing reads past the input, crashes, leaks or runs without bound.
// Dimensions are checked against the limits before any pixel memory is allocated.
//
// Decoded images are in the pixel format of cg/bitmap.h: R, G, B, A bytes, premultiplied alpha (rounded to
// nearest, c·a/255), rows top to bottom. PNGs of every colour type and bit depth come out as 8-bit RGBA and
// are opaque exactly when the file has neither an alpha channel nor a transparency chunk; JPEGs are always
// opaque (alpha 255). No gamma or colour profile is applied: samples are taken as device RGB.
//
// Every function is reentrant and keeps no state: any thread may call any of them at any time. (The PNG
// encoder keeps its scratch memory per thread, so a thread writing frame after frame does not fault in
// fresh pages for each; nothing of one picture reaches another.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "cg/bitmap.h"

namespace cg::codec {

struct DecodeLimits {
  size_t maxBytes = 64 << 20;  // encoded input: longer spans and files are refused unread
  int maxWidth = 8192, maxHeight = 8192;
  size_t maxPixels = 40'000'000;  // width × height
};

// PNG or JPEG, told apart by their signatures.
objc::Ref<cg::Image> decode(std::span<const uint8_t> bytes, const DecodeLimits& limits = {});
// The file at `hostPath` (a regular file of at most limits.maxBytes; anything else is nil, without blocking).
objc::Ref<cg::Image> decodeFile(const std::filesystem::path& hostPath, const DecodeLimits& limits = {});
// Whether the bytes begin as a JPEG file does: start of image, then the first marker's lead byte.
inline bool isJpeg(std::span<const uint8_t> b) {
  return b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff;
}

// A JPEG decoded at 1 / `scaleDenominator` of its size (1, 2, 4 or 8; other values give nil), each side
// rounded up, for callers that only need an overview such as an average colour. The limits apply to the full
// size. Anything that is not a JPEG is nil.
objc::Ref<cg::Image> decodeJpegScaled(std::span<const uint8_t> bytes, int scaleDenominator,
                                      const DecodeLimits& limits = {});

// The channel sums of decodeJpegScaled(bytes, scaleDenominator, limits)'s pixels, nullopt where that is nil,
// taken from the rows as they are decoded and without keeping them: for an average colour of a picture
// whose pixels are not needed yet.
std::optional<cg::ChannelSums> sumJpegScaled(std::span<const uint8_t> bytes, int scaleDenominator,
                                             const DecodeLimits& limits = {});

namespace detail {
// sumJpegScaled(bytes, 8, limits) where the 1/8-scale decoder of baseline scans takes the file, nullopt where
// it leaves the file to libjpeg: for tests that show which files it takes and that its sums are libjpeg's.
std::optional<cg::ChannelSums> sumJpegEighthScan(std::span<const uint8_t> bytes,
                                                 const DecodeLimits& limits = {});
}  // namespace detail

// A PNG of `bitmap`: 8-bit RGBA with straight alpha, or 8-bit RGB when `opaque` (alpha dropped, colour taken
// as it is stored, i.e. as if over black). Empty when the bitmap is empty or its pixel buffer does not match
// its size. Decoding the result gives back the same premultiplied pixels. With `shareCores`, a large picture
// is compressed in two parts at once, the second on the global queue (in a little over half the time, into
// a file of about the same size): for a picture that nothing else is waiting to share the cores with.
std::vector<uint8_t> encodePng(const cg::Bitmap& bitmap, bool opaque = false, bool shareCores = false);
// The same of pixels held elsewhere: `width` × `height` of them in the format of cg/bitmap.h (empty when the
// span is not that size).
std::vector<uint8_t> encodePng(std::span<const uint8_t> pixels, int width, int height, bool opaque = false,
                               bool shareCores = false);
// Writes encodePng(bitmap, opaque, shareCores) to `hostPath` atomically: a temporary file in the same folder,
// then a rename, so readers see the old file or the whole new one. False (and nothing left behind) on any
// failure.
[[nodiscard]] bool writePng(const std::filesystem::path& hostPath, const cg::Bitmap& bitmap,
                            bool opaque = false, bool shareCores = false);
[[nodiscard]] bool writePng(const std::filesystem::path& hostPath, std::span<const uint8_t> pixels, int width,
                            int height, bool opaque = false);
// A baseline JPEG of `bitmap` (YCbCr 4:2:0, `quality` clamped to 1...100; alpha dropped, colour as stored),
// for tests and benchmarks. Empty when the bitmap is empty or inconsistent.
std::vector<uint8_t> encodeJpeg(const cg::Bitmap& bitmap, int quality = 90);

}  // namespace cg::codec
