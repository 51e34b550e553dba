// Test support for the codecs: files of any PNG colour type or JPEG colour space, built with the libraries
// directly (independently of the encoders under test), chunk surgery for hostile PNGs, and pixel printing.
#pragma once

#include <png.h>

#include <cstdio>  // jpeglib.h needs FILE
//
#include <jpeglib.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cg/bitmap.h"

namespace codec_test {

using Bytes = std::vector<uint8_t>;
using Pixel = std::array<int, 4>;  // R, G, B, A as stored

std::vector<Pixel> pixelsOf(const cg::Bitmap& bitmap);
cg::Bitmap bitmapOf(int width, int height, const std::vector<Pixel>& pixels);
// A bitmap of one colour (premultiplied values as stored).
cg::Bitmap solid(int width, int height, Pixel colour);

// A PNG exactly as described: `rows` holds the packed samples of each row as the file stores them (16-bit
// samples big-endian), top to bottom, all rows the same length.
struct PngRecipe {
  int width = 0, height = 0;
  int colourType = PNG_COLOR_TYPE_RGB_ALPHA;
  int bitDepth = 8;
  bool interlaced = false;
  int filters = 0;  // the row filters libpng may choose from (PNG_FILTER_*), 0 for its default
  Bytes rows{};
  std::vector<png_color> palette{};
  Bytes paletteAlpha{};                             // tRNS of a palette file
  std::optional<png_color_16> transparentColour{};  // tRNS of a grey or RGB file
};
Bytes pngOf(const PngRecipe& recipe);

// A JPEG of raw samples in `inputSpace` (JCS_GRAYSCALE with 1 component, JCS_RGB with 3, JCS_CMYK with 4),
// stored in `fileSpace` (JCS_GRAYSCALE, JCS_YCbCr, JCS_RGB or JCS_CMYK).
struct JpegRecipe {
  int width = 0, height = 0;
  J_COLOR_SPACE inputSpace = JCS_UNKNOWN;
  int components = 0;
  J_COLOR_SPACE fileSpace = JCS_UNKNOWN;
  bool progressive = false;
  int scans = 0;  // when progressive: this many scans (1...704) of one grey component, not the usual script
  int quality = 95;
  bool baseline = true;     // false: quantisation tables may take 16-bit values (an extended, SOF1 file)
  int restartInterval = 0;  // MCUs between restart markers, 0 for none
  int hSampling = 0, vSampling = 0;  // the first component's sampling factors (the others' are 1), 0: default
  Bytes samples{};
};
Bytes jpegOf(const JpegRecipe& recipe);

// One PNG chunk with its length and checksum.
Bytes pngChunk(const char type[4], const Bytes& data);
// The signature and an IHDR chunk claiming these dimensions (8-bit RGBA), nothing more.
Bytes pngHeaderOnly(uint32_t width, uint32_t height);
// Offset of the first chunk of `type` (at its length field), or npos.
size_t findChunk(const Bytes& png, const char type[4]);
// Recomputes every chunk's checksum, as far as the chunk lengths stay inside the file.
void fixChecksums(Bytes& png);
// Offset of the first JPEG marker 0xFF `code` (at the 0xFF), or npos.
size_t findMarker(const Bytes& jpeg, uint8_t code);

}  // namespace codec_test
