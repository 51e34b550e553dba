// JPEG: every colour space the decoder takes comes out as opaque RGBA close to the colour encoded, and scaled
// decoding divides each side, rounding up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <tuple>

#include "cg/codec.h"
#include "codec_test_support.h"

namespace codec_test {
namespace {

using cg::codec::decode;
using cg::codec::decodeJpegScaled;
using cg::codec::encodeJpeg;

Bytes samples(int width, int height, Bytes pixel) {
  Bytes out;
  for (int i = 0; i < width * height; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
  return out;
}

// Every pixel within `tolerance` of `colour` in each channel, alpha exactly 255.
void expectSolid(const cg::Image& image, Pixel colour, int tolerance) {
  int worst = 0;
  for (const Pixel& p : pixelsOf(image.bitmap())) {
    ASSERT_EQ(p[3], 255);
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(p[c] - colour[c]));
  }
  EXPECT_LE(worst, tolerance) << "colour " << colour[0] << "," << colour[1] << "," << colour[2];
}

TEST(JpegColourSpaces, ASolidColourDecodesOpaqueAndCloseToIt) {
  struct Case {
    const char* name;
    Bytes file;
    Pixel expected;
  };
  const std::vector<Case> cases = {
      {"OwnEncoderYCbCr", encodeJpeg(solid(16, 16, {200, 100, 50, 255}), 90), {200, 100, 50, 255}},
      // The encoder takes stored values as they are: a half-transparent pixel comes out as over black.
      {"OwnEncoderDropsAlpha", encodeJpeg(solid(8, 8, {100, 50, 0, 128}), 90), {100, 50, 0, 255}},
      {"ProgressiveYCbCr",
       jpegOf({.width = 16,
               .height = 16,
               .inputSpace = JCS_RGB,
               .components = 3,
               .fileSpace = JCS_YCbCr,
               .progressive = true,
               .samples = samples(16, 16, {30, 160, 220})}),
       {30, 160, 220, 255}},
      {"Grey",
       jpegOf({.width = 8,
               .height = 8,
               .inputSpace = JCS_GRAYSCALE,
               .components = 1,
               .fileSpace = JCS_GRAYSCALE,
               .samples = samples(8, 8, {77})}),
       {77, 77, 77, 255}},
      {"Rgb",
       jpegOf({.width = 8,
               .height = 8,
               .inputSpace = JCS_RGB,
               .components = 3,
               .fileSpace = JCS_RGB,
               .samples = samples(8, 8, {10, 250, 120})}),
       {10, 250, 120, 255}},
      // Stored as Adobe writes CMYK (255 − ink): 255 · 200/255, 128 · 200/255, 0.
      {"AdobeCmyk",
       jpegOf({.width = 8,
               .height = 8,
               .inputSpace = JCS_CMYK,
               .components = 4,
               .fileSpace = JCS_CMYK,
               .samples = samples(8, 8, {255, 128, 0, 200})}),
       {200, 100, 0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = decode(c.file);
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->isOpaque());
    expectSolid(*image, c.expected, 3);
  }
}

TEST(JpegScaledDecoding, EachSideIsDividedAndRoundedUp) {
  const Bytes file = encodeJpeg(solid(17, 9, {40, 80, 160, 255}), 90);
  const std::vector<std::tuple<int, int, int>> cases = {{1, 17, 9}, {2, 9, 5}, {4, 5, 3}, {8, 3, 2}};
  for (const auto& [denominator, width, height] : cases) {
    SCOPED_TRACE(denominator);
    const auto image = decodeJpegScaled(file, denominator);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), width);
    EXPECT_EQ(image->height(), height);
    EXPECT_TRUE(image->isOpaque());
    expectSolid(*image, {40, 80, 160, 255}, 3);
  }
}

TEST(JpegScaledDecoding, OtherScalesAndOtherFormatsGiveNil) {
  const Bytes file = encodeJpeg(solid(16, 16, {1, 2, 3, 255}), 90);
  for (int denominator : {0, -2, 3, 16}) EXPECT_FALSE(decodeJpegScaled(file, denominator)) << denominator;
  EXPECT_FALSE(decodeJpegScaled(cg::codec::encodePng(solid(16, 16, {1, 2, 3, 255})), 2));
}

TEST(JpegScaledDecoding, TheLimitsApplyToTheFullSize) {
  const Bytes file = encodeJpeg(solid(64, 8, {1, 2, 3, 255}), 90);
  EXPECT_FALSE(decodeJpegScaled(file, 8, {.maxWidth = 63}));
  EXPECT_TRUE(decodeJpegScaled(file, 8, {.maxWidth = 64}));
}

// Samples of every value, so that converting them to RGB clamps many pixels.
Bytes noise(int width, int height, int components) {
  Bytes out(size_t(width) * size_t(height) * size_t(components));
  uint32_t state = 12345;
  for (uint8_t& b : out) b = uint8_t((state = state * 1103515245 + 12345) >> 23);
  return out;
}

cg::ChannelSums sumsOf(const cg::Image& image) {
  cg::ChannelSums sums;
  for (const Pixel& p : pixelsOf(image.bitmap()))
    sums.r += p[0], sums.g += p[1], sums.b += p[2], sums.a += p[3];
  return sums;
}

// The sums taken as the rows are decoded are those of the decoded pixels, in every colour space and sampling
// (whether the components are read as decoded or converted by libjpeg) and at every scale.
TEST(JpegSums, AreThoseOfTheScaledDecodesPixels) {
  struct Case {
    const char* name;
    Bytes file;
  };
  auto colour = [](int width, int height, J_COLOR_SPACE space, int h, int v, bool progressive = false) {
    return jpegOf({.width = width,
                   .height = height,
                   .inputSpace = JCS_RGB,
                   .components = 3,
                   .fileSpace = space,
                   .progressive = progressive,
                   .hSampling = h,
                   .vSampling = v,
                   .samples = noise(width, height, 3)});
  };
  const std::vector<Case> cases = {
      {"OwnEncoder420", cg::codec::encodeJpeg(bitmapOf(3, 2,
                                                       {{250, 10, 10, 255},
                                                        {10, 250, 10, 255},
                                                        {10, 10, 250, 255},
                                                        {255, 255, 0, 255},
                                                        {0, 255, 255, 255},
                                                        {255, 0, 255, 255}}),
                                              90)},
      {"YCbCr420", colour(37, 29, JCS_YCbCr, 2, 2)},
      {"YCbCr444", colour(37, 29, JCS_YCbCr, 1, 1)},
      {"YCbCr422", colour(37, 29, JCS_YCbCr, 2, 1)},
      {"YCbCr440", colour(37, 29, JCS_YCbCr, 1, 2)},
      {"YCbCr411", colour(45, 17, JCS_YCbCr, 4, 1)},
      {"ProgressiveYCbCr420", colour(40, 24, JCS_YCbCr, 2, 2, true)},
      {"Rgb", colour(19, 23, JCS_RGB, 1, 1)},
      {"Grey", jpegOf({.width = 21,
                       .height = 13,
                       .inputSpace = JCS_GRAYSCALE,
                       .components = 1,
                       .fileSpace = JCS_GRAYSCALE,
                       .samples = noise(21, 13, 1)})},
      {"Cmyk", jpegOf({.width = 17,
                       .height = 11,
                       .inputSpace = JCS_CMYK,
                       .components = 4,
                       .fileSpace = JCS_CMYK,
                       .samples = noise(17, 11, 4)})},
  };
  for (const auto& c : cases) {
    for (int denominator : {1, 2, 4, 8}) {
      SCOPED_TRACE(std::string(c.name) + " at 1/" + std::to_string(denominator));
      const auto image = decodeJpegScaled(c.file, denominator);
      const auto sums = cg::codec::sumJpegScaled(c.file, denominator);
      ASSERT_TRUE(image);
      ASSERT_TRUE(sums);
      const cg::ChannelSums expected = sumsOf(*image);
      EXPECT_EQ(sums->r, expected.r);
      EXPECT_EQ(sums->g, expected.g);
      EXPECT_EQ(sums->b, expected.b);
      EXPECT_EQ(sums->a, expected.a);
    }
  }
}

TEST(JpegSums, NoneWhereTheScaledDecodeIsNil) {
  const Bytes file = encodeJpeg(bitmapOf(1, 1, {{9, 8, 7, 255}}), 90);
  for (int denominator : {0, 3, 16}) EXPECT_FALSE(cg::codec::sumJpegScaled(file, denominator)) << denominator;
  EXPECT_FALSE(cg::codec::sumJpegScaled(cg::codec::encodePng(solid(16, 16, {1, 2, 3, 255})), 8));
  EXPECT_FALSE(cg::codec::sumJpegScaled(encodeJpeg(solid(64, 8, {1, 2, 3, 255})), 8, {.maxWidth = 63}));
  // Cut short, or a scan's data overwritten: the decode's errors are the sums' too.
  const Bytes big =
      cg::codec::encodeJpeg(bitmapOf(32, 32, std::vector<Pixel>(1024, Pixel{200, 30, 90, 255})), 90);
  const Bytes cut(big.begin(), big.begin() + std::ptrdiff_t(big.size() / 2));
  EXPECT_FALSE(decodeJpegScaled(cut, 8));
  EXPECT_FALSE(cg::codec::sumJpegScaled(cut, 8));
}

}  // namespace
}  // namespace codec_test
