// JPEG: every colour space the decoder takes comes out as opaque RGBA close to the colour encoded, and scaled
// decoding divides each side, rounding up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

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

// Six saturated colours in 3 × 2 pixels, as the system's own encoder writes them (4:2:0, quality 90).
Bytes sixColoursByOurEncoder() {
  return cg::codec::encodeJpeg(bitmapOf(3, 2,
                                        {{250, 10, 10, 255},
                                         {10, 250, 10, 255},
                                         {10, 10, 250, 255},
                                         {255, 255, 0, 255},
                                         {0, 255, 255, 255},
                                         {255, 0, 255, 255}}),
                               90);
}

cg::ChannelSums sumsOf(const cg::Image& image) {
  cg::ChannelSums sums;
  for (const Pixel& p : pixelsOf(image.bitmap()))
    sums.r += p[0], sums.g += p[1], sums.b += p[2], sums.a += p[3];
  return sums;
}

// The sums taken as the rows are decoded are those of the decoded pixels, in every colour space and sampling
// (whether the components are read as decoded or converted by libjpeg) and at every scale.
// The sums must be the scaled decode's pixels' sums (at 1/8 unless said), whichever way they were taken.
void expectSumsOfReducedDecode(const Bytes& file, const std::optional<cg::ChannelSums>& sums,
                               int denominator = 8) {
  const auto image = decodeJpegScaled(file, denominator);
  ASSERT_EQ(bool(sums), bool(image));
  if (!image) return;
  const cg::ChannelSums expected = sumsOf(*image);
  EXPECT_EQ(sums->r, expected.r);
  EXPECT_EQ(sums->g, expected.g);
  EXPECT_EQ(sums->b, expected.b);
  EXPECT_EQ(sums->a, expected.a);
}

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
      {"OwnEncoder420", sixColoursByOurEncoder()},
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
      const auto sums = cg::codec::sumJpegScaled(c.file, denominator);
      ASSERT_TRUE(sums);
      expectSumsOfReducedDecode(c.file, sums, denominator);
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

// A picture of `components` samples a pixel: noise (every value, much clamping), one flat value, or a smooth
// diagonal ramp.
enum class Kind { Noise, Flat, Ramp };
Bytes picture(Kind kind, int width, int height, int components) {
  if (kind == Kind::Noise) return noise(width, height, components);
  Bytes out;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c)
        out.push_back(kind == Kind::Flat ? uint8_t(90 + 60 * c) : uint8_t((x * 3 + y * 2 + c * 70) & 255));
  return out;
}

struct ScanCase {
  std::string name;
  Bytes file;
};

// Baseline files of every kind the scan decoder takes: grey, 4:4:4 (YCbCr and RGB) and 4:2:0, at qualities
// from 10 to 100 (every quantisation step 1, the widest DC values), odd sizes, restarts every MCU and every
// seventh, and extended (SOF1) files with 16-bit quantisation tables.
std::vector<ScanCase> scanCases() {
  struct Layout {
    const char* name;
    J_COLOR_SPACE input, file;
    int components, h, v;
  };
  const Layout layouts[] = {{"Grey", JCS_GRAYSCALE, JCS_GRAYSCALE, 1, 0, 0},
                            {"YCbCr444", JCS_RGB, JCS_YCbCr, 3, 1, 1},
                            {"YCbCr420", JCS_RGB, JCS_YCbCr, 3, 2, 2},
                            {"Rgb", JCS_RGB, JCS_RGB, 3, 1, 1}};
  std::vector<ScanCase> cases;
  const auto add = [&](const Layout& l, Kind kind, int width, int height, int quality, int restarts,
                       bool baseline = true) {
    static const char* kinds[] = {"Noise", "Flat", "Ramp"};
    cases.push_back({std::string(l.name) + kinds[int(kind)] + std::to_string(width) + "x" +
                         std::to_string(height) + "Q" + std::to_string(quality) + "R" +
                         std::to_string(restarts) + (baseline ? "" : "Extended"),
                     jpegOf({.width = width,
                             .height = height,
                             .inputSpace = l.input,
                             .components = l.components,
                             .fileSpace = l.file,
                             .quality = quality,
                             .baseline = baseline,
                             .restartInterval = restarts,
                             .hSampling = l.h,
                             .vSampling = l.v,
                             .samples = picture(kind, width, height, l.components)})});
  };
  for (const Layout& l : layouts) {
    for (int quality : {10, 50, 90, 100})
      for (int restarts : {0, 1, 7})
        for (auto [width, height] : {std::pair{1, 1}, std::pair{17, 9}, std::pair{37, 29}})
          add(l, Kind::Noise, width, height, quality, restarts);
    add(l, Kind::Flat, 40, 24, 75, 0);
    add(l, Kind::Ramp, 67, 45, 85, 7);
    add(l, Kind::Noise, 1001, 999, 100, 0);
    add(l, Kind::Ramp, 1001, 999, 90, 7);
    add(l, Kind::Noise, 33, 21, 1, 0, false);
    add(l, Kind::Ramp, 33, 21, 5, 1, false);
  }
  cases.push_back({"OwnEncoder420", sixColoursByOurEncoder()});
  return cases;
}

TEST(JpegSums, TheScanDecoderTakesBaselineFilesAndGivesLibjpegsSums) {
  for (const ScanCase& c : scanCases()) {
    SCOPED_TRACE(c.name);
    const auto fast = cg::codec::detail::sumJpegEighthScan(c.file);
    ASSERT_TRUE(fast);
    expectSumsOfReducedDecode(c.file, fast);
    expectSumsOfReducedDecode(c.file, cg::codec::sumJpegScaled(c.file, 8));
  }
}

TEST(JpegSums, OtherFilesAreLeftToLibjpeg) {
  const Bytes noisy = noise(37, 29, 3);
  const auto file = [&](J_COLOR_SPACE space, int components, int h, int v, bool progressive) {
    return jpegOf({.width = 37,
                   .height = 29,
                   .inputSpace = components == 4 ? JCS_CMYK : JCS_RGB,
                   .components = components,
                   .fileSpace = space,
                   .progressive = progressive,
                   .hSampling = h,
                   .vSampling = v,
                   .samples = components == 4 ? noise(37, 29, 4) : noisy});
  };
  const std::vector<ScanCase> cases = {{"Progressive", file(JCS_YCbCr, 3, 2, 2, true)},
                                       {"YCbCr422", file(JCS_YCbCr, 3, 2, 1, false)},
                                       {"YCbCr411", file(JCS_YCbCr, 3, 4, 1, false)},
                                       {"Cmyk", file(JCS_CMYK, 4, 1, 1, false)}};
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(cg::codec::detail::sumJpegEighthScan(c.file));
    expectSumsOfReducedDecode(c.file, cg::codec::sumJpegScaled(c.file, 8));
  }
}

// Damaged scans: the scan decoder declines them (or, where the damage still decodes, agrees with libjpeg),
// and the sums are what libjpeg makes of the file, failure included.
TEST(JpegSums, DamagedScansGiveWhatLibjpegGives) {
  const Bytes plain = jpegOf({.width = 64,
                              .height = 48,
                              .inputSpace = JCS_RGB,
                              .components = 3,
                              .fileSpace = JCS_YCbCr,
                              .quality = 90,
                              .restartInterval = 2,
                              .hSampling = 2,
                              .vSampling = 2,
                              .samples = noise(64, 48, 3)});
  const size_t scan = findMarker(plain, 0xda) + 14;  // past the start of scan, 12 bytes for 3 components
  const size_t firstRestart = findMarker(plain, JPEG_RST0);
  ASSERT_LT(scan, firstRestart);
  std::vector<ScanCase> declined = {
      {"CutInTheScan", Bytes(plain.begin(), plain.begin() + std::ptrdiff_t(plain.size() / 2))},
      {"CutBeforeTheEnd", Bytes(plain.begin(), plain.end() - 2)},
      {"RestartOutOfOrder", plain},
      {"RestartMissing", plain},
      {"BytesAfterTheScan", plain},
      {"RestartAfterTheLastBlock", plain},
      {"OverfullHuffmanTable", plain},
      {"QuantisationTableNumberOutOfRange", plain},
      {"HuffmanTableNumbersOutOfRange", plain},
  };
  declined[2].file[firstRestart + 1] = JPEG_RST0 + 1;
  declined[3].file.erase(declined[3].file.begin() + std::ptrdiff_t(firstRestart),
                         declined[3].file.begin() + std::ptrdiff_t(firstRestart) + 2);
  declined[4].file.insert(declined[4].file.end() - 2, {0x12, 0x34});
  declined[5].file.insert(declined[5].file.end() - 2, {0xff, JPEG_RST0});
  // Every code of the first table given one bit: more codes than one bit has.
  const size_t counts = findMarker(plain, 0xc4) + 5;
  int codes = 0;
  for (size_t i = 0; i < 16; ++i) codes += std::exchange(declined[6].file[counts + i], uint8_t(0));
  declined[6].file[counts] = uint8_t(codes);
  declined[7].file[findMarker(plain, 0xc0) + 12] = 64;   // the first component's in the frame header
  declined[8].file[findMarker(plain, 0xda) + 6] = 0x44;  // the first component's in the scan header
  for (const ScanCase& c : declined) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(cg::codec::detail::sumJpegEighthScan(c.file));
    expectSumsOfReducedDecode(c.file, cg::codec::sumJpegScaled(c.file, 8));
  }
  // Each byte of the first restart interval's data set to values that make bad codes, markers or other
  // coefficients.
  for (size_t at = scan; at < firstRestart; ++at)
    for (uint8_t value : {0x00, 0xff, 0x5a}) {
      Bytes damaged = plain;
      damaged[at] = value;
      SCOPED_TRACE(std::to_string(at) + " set to " + std::to_string(value));
      const auto fast = cg::codec::detail::sumJpegEighthScan(damaged);
      if (fast) expectSumsOfReducedDecode(damaged, fast);
      expectSumsOfReducedDecode(damaged, cg::codec::sumJpegScaled(damaged, 8));
    }
}
}  // namespace
}  // namespace codec_test
