// Outside input: anything empty, unknown, truncated, corrupt or over the limits decodes as nil, and nothing
// crashes, hangs or reads out of bounds (these tests are meant to run under the sanitizers too).
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <tuple>

#include "allocation_probe.h"
#include "cg/codec.h"
#include "codec_test_support.h"

namespace codec_test {
namespace {

using cg::codec::decode;
using cg::codec::DecodeLimits;

// A small PNG and JPEG with some detail, so that their image data spans many bytes.
cg::Bitmap pattern(int width, int height) {
  cg::Bitmap bitmap(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = bitmap.row(y) + x * 4;
      const int a = 128 + (x * 37 + y * 11) % 128;
      p[0] = uint8_t((x * 53 + y * 17) % (a + 1));
      p[1] = uint8_t((x * y * 7) % (a + 1));
      p[2] = uint8_t((y * 29) % (a + 1));
      p[3] = uint8_t(a);
    }
  return bitmap;
}
const Bytes& smallPng() {
  static const Bytes file = cg::codec::encodePng(pattern(8, 6));
  return file;
}
const Bytes& smallJpeg() {
  static const Bytes file = cg::codec::encodeJpeg(pattern(24, 16), 90);
  return file;
}

TEST(UnreadableInput, WhatIsNoPngOrJpegDecodesAsNil) {
  const Bytes pngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"Empty", {}},
      {"OneByte", {0x89}},
      {"PngSignatureOnly", pngSignature},
      {"PngSignatureMisspelt", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, 0x0d, 0, 0, 0, 0}},
      {"JpegStartOnly", {0xff, 0xd8}},
      {"JpegStartAndMarkerLead", {0xff, 0xd8, 0xff}},
      {"JpegStartThenEnd", {0xff, 0xd8, 0xff, 0xd9}},
      {"Gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}},
      {"Text", {'h', 'e', 'l', 'l', 'o'}},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(decode(bytes)) << name;
}

TEST(UnreadableInput, AFileCutAnywhereDecodesAsNil) {
  for (const Bytes* file : {&smallPng(), &smallJpeg()}) {
    ASSERT_TRUE(decode(*file)) << "the uncut file must decode";
    for (size_t length = 0; length < file->size(); ++length) {
      const Bytes cut(file->begin(), file->begin() + std::ptrdiff_t(length));
      EXPECT_FALSE(decode(cut)) << "cut to " << length << " of " << file->size() << " bytes";
    }
  }
}

TEST(UnreadableInput, APngWithAWrongChecksumDecodesAsNil) {
  for (const char* type : {"IHDR", "IDAT"}) {
    Bytes file = smallPng();
    const size_t at = findChunk(file, type);
    ASSERT_NE(at, std::string::npos) << type;
    file[at + 8] ^= 0x01;  // first data byte; the stored checksum no longer matches
    EXPECT_FALSE(decode(file)) << type;
  }
}

TEST(UnreadableInput, AJpegWithACorruptSegmentDecodesAsNil) {
  const Bytes& good = smallJpeg();
  const size_t frame =
      findMarker(good, 0xc0);  // baseline frame header: length, precision, height, width, count
  const size_t scan = findMarker(good, 0xda);
  const size_t huffman = findMarker(good, 0xc4);
  ASSERT_NE(frame, std::string::npos);
  ASSERT_NE(scan, std::string::npos);
  ASSERT_NE(huffman, std::string::npos);
  const size_t scanData = scan + 2 + (size_t(good[scan + 2]) << 8 | good[scan + 3]);
  ASSERT_LT(scanData + 64, good.size());

  const std::vector<std::pair<const char*, std::function<void(Bytes&)>>> cases = {
      {"NoComponents", [&](Bytes& b) { b[frame + 9] = 0; }},
      {"ZeroHeight", [&](Bytes& b) { b[frame + 5] = b[frame + 6] = 0; }},
      {"PrecisionOfSevenBits", [&](Bytes& b) { b[frame + 4] = 7; }},
      {"HuffmanCountsOverflow",
       [&](Bytes& b) { std::fill_n(b.begin() + std::ptrdiff_t(huffman + 5), 16, 0xff); }},
      // Entropy-coded data that stops early: libjpeg would fill the rest with grey and only warn.
      {"ImageEndsInsideTheScan",
       [&](Bytes& b) {
         b[scanData + 20] = 0xff;
         b[scanData + 21] = 0xd9;
       }},
      {"SegmentLengthPastTheEnd", [&](Bytes& b) { b[huffman + 2] = b[huffman + 3] = 0xff; }},
  };
  for (const auto& [name, corrupt] : cases) {
    Bytes file = good;
    corrupt(file);
    EXPECT_FALSE(decode(file)) << name;
  }
}

// Guards against allocating pixel memory for whatever a header claims before checking it: the refusal comes
// before any large allocation.
TEST(DecodeLimits, AHeaderClaimingAHugePictureIsRefused) {
  Bytes hugeJpeg = smallJpeg();
  const size_t frame = findMarker(hugeJpeg, 0xc0);
  ASSERT_NE(frame, std::string::npos);
  hugeJpeg[frame + 5] = hugeJpeg[frame + 7] = 0xea;  // 60000 × 60000
  hugeJpeg[frame + 6] = hugeJpeg[frame + 8] = 0x60;

  Bytes hugePngWithData = pngHeaderOnly(100000, 100000);
  const Bytes data = pngChunk("IDAT", Bytes(64, 0));
  hugePngWithData.insert(hugePngWithData.end(), data.begin(), data.end());

  const DecodeLimits wideOpenSides{.maxWidth = 1 << 30, .maxHeight = 1 << 30};
  const std::vector<std::tuple<const char*, Bytes, DecodeLimits>> cases = {
      {"PngHeaderOnly", pngHeaderOnly(100000, 100000), {}},
      {"PngWithSomeData", hugePngWithData, {}},
      {"PngOverThePixelLimitOnly", hugePngWithData, wideOpenSides},
      {"PngOfTheLargestSize", pngHeaderOnly(0x7fffffff, 0x7fffffff), wideOpenSides},
      {"Jpeg", hugeJpeg, {}},
      {"JpegOverThePixelLimitOnly", hugeJpeg, wideOpenSides},
  };
  for (const auto& [name, bytes, limits] : cases) {
    resetLargestAllocation();
    EXPECT_FALSE(decode(bytes, limits)) << name;
    EXPECT_LT(largestAllocation(), size_t(1) << 20) << name;
  }
}

TEST(DecodeLimits, EachLimitRefusesAPictureJustOverIt) {
  const cg::Bitmap bitmap = pattern(20, 10);
  for (const Bytes& file : {cg::codec::encodePng(bitmap), cg::codec::encodeJpeg(bitmap, 90)}) {
    const DecodeLimits exact{.maxBytes = file.size(), .maxWidth = 20, .maxHeight = 10, .maxPixels = 200};
    EXPECT_TRUE(decode(file, exact));
    const std::vector<std::pair<const char*, DecodeLimits>> cases = {
        {"Bytes", {.maxBytes = file.size() - 1, .maxWidth = 20, .maxHeight = 10, .maxPixels = 200}},
        {"Width", {.maxBytes = file.size(), .maxWidth = 19, .maxHeight = 10, .maxPixels = 200}},
        {"Height", {.maxBytes = file.size(), .maxWidth = 20, .maxHeight = 9, .maxPixels = 200}},
        {"Pixels", {.maxBytes = file.size(), .maxWidth = 20, .maxHeight = 10, .maxPixels = 199}},
    };
    for (const auto& [name, limits] : cases) EXPECT_FALSE(decode(file, limits)) << name;
  }
}

// Each scan of a progressive file is another pass over the blocks of its component, so their number is
// bounded, and so is their work: at most 40 passes over one component of the largest picture the limits allow
// (64 × 64 here: 40 scans of a 64 × 64 picture, and not 41).
TEST(DecodeLimits, AProgressiveJpegsScansAreBoundedInNumberAndInWork) {
  const DecodeLimits small{.maxWidth = 64, .maxHeight = 64, .maxPixels = 64 * 64};
  const std::vector<std::tuple<int, int, DecodeLimits, bool>> cases = {
      {8, 14, {}, true},     {8, 500, {}, true},     {8, 501, {}, false},
      {64, 40, small, true}, {64, 41, small, false},
  };
  for (const auto& [side, scans, limits, decodes] : cases) {
    const Bytes file = jpegOf({.width = side,
                               .height = side,
                               .inputSpace = JCS_GRAYSCALE,
                               .components = 1,
                               .fileSpace = JCS_GRAYSCALE,
                               .progressive = true,
                               .scans = scans,
                               .samples = Bytes(size_t(side) * size_t(side), 90)});
    EXPECT_EQ(bool(decode(file, limits)), decodes) << side << " × " << side << ", " << scans << " scans";
  }
}

// `png` with its image data compressed again, followed inside the same zlib stream by `excess` zero bytes
// that the picture has no rows for (copies of one deflate block of 1 MiB of zeros, so the file stays small),
// without an end to the stream: a decoder that reads on after the rows inflates all of it and then fails.
Bytes withExcessData(const Bytes& png, uint64_t excess) {
  Bytes data, head, rows;
  for (size_t at = 8; at + 12 <= png.size();) {
    const size_t length =
        size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 | size_t(png[at + 2]) << 8 | png[at + 3];
    const std::string type(png.begin() + std::ptrdiff_t(at + 4), png.begin() + std::ptrdiff_t(at + 8));
    if (type == "IDAT")
      data.insert(data.end(), png.begin() + std::ptrdiff_t(at + 8),
                  png.begin() + std::ptrdiff_t(at + 8 + length));
    if (type != "IDAT" && type != "IEND")
      head.insert(head.end(), png.begin() + std::ptrdiff_t(at),
                  png.begin() + std::ptrdiff_t(at + 12 + length));
    at += 12 + length;
  }
  rows.resize(1 << 20);
  uLongf rowsSize = rows.size();
  EXPECT_EQ(uncompress(rows.data(), &rowsSize, data.data(), uLong(data.size())), Z_OK);

  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  Bytes stream(1 << 20);
  const auto pack = [&](const Bytes& in, size_t size) {
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(size);
    z.next_out = stream.data();
    z.avail_out = uInt(stream.size());
    EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);  // a full flush: what follows never refers back
    return Bytes(stream.data(), stream.data() + (stream.size() - z.avail_out));
  };
  const Bytes start = pack(rows, rowsSize);
  const Bytes zeros = pack(Bytes(1 << 20, 0), 1 << 20);
  deflateEnd(&z);

  Bytes compressed = start;
  for (uint64_t i = 0; i < excess >> 20; ++i) compressed.insert(compressed.end(), zeros.begin(), zeros.end());
  Bytes out(png.begin(), png.begin() + 8);
  out.insert(out.end(), head.begin(), head.end());
  for (size_t at = 0; at < compressed.size(); at += 1 << 20) {
    const Bytes chunk = pngChunk(
        "IDAT", Bytes(compressed.begin() + std::ptrdiff_t(at),
                      compressed.begin() + std::ptrdiff_t(std::min(compressed.size(), at + (1 << 20)))));
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  const Bytes end = pngChunk("IEND", {});
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

// Excess compressed data after the rows is never inflated: the decoder stops once the picture's rows are
// complete, so the work of a decode follows the picture, not the stream (8 GiB of zeros here, in an 8 MB
// file), and what follows the rows does not fail the picture, whether little or much.
TEST(DecodeLimits, CompressedDataAfterTheLastRowIsNotRead) {
  const cg::Bitmap bitmap = pattern(10, 10);
  Bytes rows;
  for (int y = 0; y < 10; ++y) rows.insert(rows.end(), bitmap.row(y), bitmap.row(y) + 40);
  for (bool interlaced : {false, true}) {
    const Bytes plain = pngOf({.width = 10, .height = 10, .interlaced = interlaced, .rows = rows});
    const auto expected = decode(plain);
    ASSERT_TRUE(expected);
    for (uint64_t excess : {uint64_t(4) << 20, uint64_t(8) << 30}) {
      SCOPED_TRACE(std::string(interlaced ? "interlaced, " : "") + std::to_string(excess >> 20) +
                   " MiB after the rows");
      const Bytes file = withExcessData(plain, excess);
      ASSERT_LT(file.size(), DecodeLimits{}.maxBytes);
      const auto image = decode(file);
      ASSERT_TRUE(image);
      EXPECT_EQ(pixelsOf(image->bitmap()), pixelsOf(expected->bitmap()));
    }
  }
}

// Compressed text before the image data (a thousand chunks of 8 MB of text each, in a 9 MB file) is skipped
// unread like the rest of the text: the picture decodes as it would without it.
TEST(DecodeLimits, CompressedTextChunksAreSkipped) {
  Bytes text(8 << 20, 'a');
  Bytes packed(compressBound(uLong(text.size())));
  uLongf size = packed.size();
  ASSERT_EQ(compress2(packed.data(), &size, text.data(), uLong(text.size()), 9), Z_OK);
  packed.resize(size);
  const Bytes& plain = smallPng();
  const size_t data = findChunk(plain, "IDAT");
  ASSERT_NE(data, std::string::npos);
  // zTXt: keyword, NUL, method 0, text; iTXt: keyword, NUL, compressed, method 0, language, NUL, NUL, text.
  const std::vector<std::pair<const char*, Bytes>> cases = {{"zTXt", {'k', 0, 0}},
                                                            {"iTXt", {'k', 0, 1, 0, 0, 0}}};
  for (auto [type, chunkData] : cases) {
    chunkData.insert(chunkData.end(), packed.begin(), packed.end());
    const Bytes chunk = pngChunk(type, chunkData);
    Bytes file(plain.begin(), plain.begin() + std::ptrdiff_t(data));
    for (int i = 0; i < 1100; ++i) file.insert(file.end(), chunk.begin(), chunk.end());
    file.insert(file.end(), plain.begin() + std::ptrdiff_t(data), plain.end());
    const auto image = decode(file);
    ASSERT_TRUE(image) << type;
    EXPECT_EQ(pixelsOf(image->bitmap()), pixelsOf(decode(plain)->bitmap())) << type;
  }
}

// Seeded noise: random bytes behind a signature, and valid files with a few bytes changed (PNG checksums
// fixed up afterwards so the damage reaches the decompressor). Whatever decodes must still be within the
// limits.
TEST(UnreadableInput, RandomDamageNeverCrashesAndStaysWithinTheLimits) {
  std::mt19937 random(20261218);  // fixed, so a failure can be run again
  const auto byte = [&] { return uint8_t(random()); };
  const DecodeLimits limits{.maxWidth = 64, .maxHeight = 64, .maxPixels = 64 * 64};

  const Bytes signatures[] = {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, {0xff, 0xd8, 0xff}};
  for (int round = 0; round < 200; ++round) {
    Bytes bytes = signatures[round % 2];
    const size_t extra = random() % 600;
    for (size_t i = 0; i < extra; ++i) bytes.push_back(byte());
    EXPECT_FALSE(decode(bytes, limits)) << "round " << round;
  }

  for (int round = 0; round < 400; ++round) {
    const bool png = round % 2 == 0;
    Bytes bytes = png ? smallPng() : smallJpeg();
    const int changes = 1 + int(random() % 8);
    for (int i = 0; i < changes; ++i) bytes[8 + random() % (bytes.size() - 8)] = byte();
    if (png) fixChecksums(bytes);
    const auto image = decode(bytes, limits);
    if (!image) continue;
    EXPECT_LE(image->width(), limits.maxWidth) << "round " << round;
    EXPECT_LE(image->height(), limits.maxHeight) << "round " << round;
    EXPECT_EQ(image->bitmap().pixels.size(), size_t(image->width()) * size_t(image->height()) * 4);
  }
}

}  // namespace
}  // namespace codec_test
