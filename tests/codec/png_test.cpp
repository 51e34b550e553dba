// PNG: what the encoder writes decodes to the same premultiplied pixels, the file holds straight alpha, and
// every colour type and bit depth decodes to the expected premultiplied RGBA.
#include <gtest/gtest.h>

#include "cg/codec.h"
#include "codec_test_support.h"

namespace codec_test {
namespace {

using cg::codec::decode;
using cg::codec::encodePng;

// Every alpha value, with colours at, below and well below it (premultiplied values never exceed alpha).
cg::Bitmap everyAlpha() {
  cg::Bitmap bitmap(256, 3);
  for (int a = 0; a < 256; ++a) {
    const Pixel rows[3] = {
        {a, a, a, a}, {a / 2, a / 3, 0, a}, {a > 0 ? 1 : 0, a > 0 ? a - 1 : 0, a * 7 / 8, a}};
    for (int y = 0; y < 3; ++y)
      for (int c = 0; c < 4; ++c) bitmap.row(y)[a * 4 + c] = uint8_t(rows[y][c]);
  }
  return bitmap;
}

TEST(PngRoundTrip, DecodingWhatWasEncodedGivesTheSamePremultipliedPixels) {
  const std::vector<std::pair<const char*, cg::Bitmap>> cases = {
      {"OpaqueRed", solid(1, 1, {255, 0, 0, 255})},
      {"Transparent", solid(2, 2, {0, 0, 0, 0})},
      {"Mixed", bitmapOf(3, 2,
                         {{255, 0, 0, 255},
                          {0, 0, 0, 0},
                          {64, 32, 0, 128},
                          {1, 1, 1, 1},
                          {10, 200, 30, 254},
                          {0, 0, 127, 127}})},
      {"EveryAlpha", everyAlpha()},
  };
  for (const auto& [name, bitmap] : cases) {
    SCOPED_TRACE(name);
    const auto image = decode(encodePng(bitmap));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), bitmap.width);
    EXPECT_EQ(image->height(), bitmap.height);
    EXPECT_EQ(pixelsOf(image->bitmap()), pixelsOf(bitmap));
    EXPECT_FALSE(image->isOpaque());
  }
}

TEST(PngRoundTrip, TheFileHoldsStraightAlpha) {
  const Bytes file = encodePng(bitmapOf(2, 1, {{64, 32, 0, 128}, {0, 0, 0, 0}}));
  // Read back with libpng's own simple reader, which does not premultiply.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size()));
  image.format = PNG_FORMAT_RGBA;
  Bytes samples(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, samples.data(), 0, nullptr));
  EXPECT_EQ(samples, (Bytes{128, 64, 0, 128, 0, 0, 0, 0}));
}

TEST(PngRoundTrip, OpaqueEncodingWritesRgbAndDecodesOpaque) {
  const cg::Bitmap bitmap =
      bitmapOf(2, 2, {{255, 0, 0, 255}, {0, 255, 0, 255}, {1, 2, 3, 255}, {90, 80, 70, 255}});
  const Bytes file = encodePng(bitmap, /*opaque=*/true);
  ASSERT_GT(file.size(), 26u);
  EXPECT_EQ(file[25], PNG_COLOR_TYPE_RGB);  // IHDR's colour type
  const auto image = decode(file);
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->isOpaque());
  EXPECT_EQ(pixelsOf(image->bitmap()), pixelsOf(bitmap));
}

// A picture whose rows differ from each other and from pixel to pixel (so every filtered byte matters), with
// vertical runs and smooth stretches like a screen's; translucent pixels take every alpha, colour at most
// alpha.
cg::Bitmap varied(int width, int height, bool opaque) {
  cg::Bitmap bitmap(width, height);
  uint32_t state = 12345;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      const int a = opaque ? 255 : int(state >> 24);
      uint8_t* p = bitmap.row(y) + 4 * x;
      const int smooth[3] = {(x * 7 + y) & 255, (y * 3) & 255, int(state >> 8) & 255};
      for (int c = 0; c < 3; ++c) p[c] = uint8_t(x % 5 == 0 ? a : smooth[c] * a / 255);
      p[3] = uint8_t(a);
    }
  return bitmap;
}

// Exact round trips of sizes around the encoder's cases: one pixel, one row, one column, odd widths, and
// pictures large enough to be filtered in bands on two threads (the second band starts mid-picture) and,
// when the cores are shared, compressed in two parts at once, which libpng's reader (zlib's inflate and its
// checksum) takes as well as ours.
TEST(PngRoundTrip, OpaqueAndTranslucentPicturesOfAnySizeDecodeToTheSamePixels) {
  const std::pair<int, int> sizes[] = {{1, 1}, {5, 1},   {1, 6},       {3, 7},      {6, 3},
                                       {8, 2}, {333, 5}, {1125, 1000}, {1023, 1027}};
  for (bool shared : {false, true})
    for (bool opaque : {true, false})
      for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + (opaque ? " opaque" : "") +
                     (shared ? " shared" : ""));
        const cg::Bitmap bitmap = varied(width, height, opaque);
        const Bytes file = encodePng(bitmap, opaque, shared);
        const auto image = decode(file);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->isOpaque(), opaque);
        EXPECT_TRUE(image->bitmap().pixels == bitmap.pixels);
        png_image read{};
        read.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&read, file.data(), file.size()));
        read.format = opaque ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
        Bytes samples(PNG_IMAGE_SIZE(read));
        EXPECT_TRUE(png_image_finish_read(&read, nullptr, samples.data(), 0, nullptr)) << read.message;
      }
}

TEST(PngEncoding, AnEmptyOrInconsistentBitmapGivesNoBytes) {
  cg::Bitmap shortBuffer(2, 2);
  shortBuffer.pixels.pop_back();
  cg::Bitmap negative;
  negative.width = -1;
  negative.height = 1;
  for (const cg::Bitmap* bitmap : {&shortBuffer, &negative}) {
    EXPECT_TRUE(encodePng(*bitmap).empty());
    EXPECT_TRUE(cg::codec::encodeJpeg(*bitmap).empty());
  }
  EXPECT_TRUE(encodePng(cg::Bitmap()).empty());
  EXPECT_TRUE(cg::codec::encodeJpeg(cg::Bitmap()).empty());
}

png_color_16 key(uint16_t r, uint16_t g, uint16_t b, uint16_t grey = 0) {
  png_color_16 c{};
  c.red = r, c.green = g, c.blue = b, c.gray = grey;
  return c;
}

struct ColourTypeCase {
  const char* name;
  PngRecipe recipe;
  std::vector<Pixel> expected;
  bool opaque;
};

TEST(PngColourTypes, EveryColourTypeAndDepthDecodesToPremultipliedRgba) {
  const std::vector<ColourTypeCase> cases = {
      {"Palette2BitWithTransparency",
       {.width = 4,
        .height = 1,
        .colourType = PNG_COLOR_TYPE_PALETTE,
        .bitDepth = 2,
        .rows = {0b00'01'10'00},
        .palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}},
        .paletteAlpha = {255, 128, 0}},
       {{255, 0, 0, 255}, {0, 128, 0, 128}, {0, 0, 0, 0}, {255, 0, 0, 255}},
       false},
      {"Palette8Bit",
       {.width = 2,
        .height = 1,
        .colourType = PNG_COLOR_TYPE_PALETTE,
        .rows = {1, 0},
        .palette = {{10, 20, 30}, {40, 50, 60}}},
       {{40, 50, 60, 255}, {10, 20, 30, 255}},
       true},
      {"Grey1Bit",
       {.width = 3, .height = 1, .colourType = PNG_COLOR_TYPE_GRAY, .bitDepth = 1, .rows = {0b101'00000}},
       {{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}},
       true},
      {"Grey8BitWithTransparentValue",
       {.width = 2,
        .height = 1,
        .colourType = PNG_COLOR_TYPE_GRAY,
        .rows = {200, 100},
        .transparentColour = key(0, 0, 0, 200)},
       {{0, 0, 0, 0}, {100, 100, 100, 255}},
       false},
      {"GreyAlpha8Bit",
       {.width = 2, .height = 1, .colourType = PNG_COLOR_TYPE_GRAY_ALPHA, .rows = {200, 100, 13, 77}},
       {{78, 78, 78, 100}, {4, 4, 4, 77}},
       false},
      {"Rgb8BitWithTransparentColour",
       {.width = 2,
        .height = 1,
        .colourType = PNG_COLOR_TYPE_RGB,
        .rows = {1, 2, 3, 1, 2, 4},
        .transparentColour = key(1, 2, 3)},
       {{0, 0, 0, 0}, {1, 2, 4, 255}},
       false},
      // 16 → 8 bits rounds (0x01ff → 2, where keeping the high byte would give 1).
      {"Rgb16Bit",
       {.width = 1,
        .height = 1,
        .colourType = PNG_COLOR_TYPE_RGB,
        .bitDepth = 16,
        .rows = {0x01, 0xff, 0x80, 0x00, 0x7f, 0xff}},
       {{2, 128, 127, 255}},
       true},
      {"RgbAlpha16Bit",
       {.width = 2,
        .height = 1,
        .colourType = PNG_COLOR_TYPE_RGB_ALPHA,
        .bitDepth = 16,
        .rows = {0xff, 0xff, 0x80, 0x80, 0, 0, 0x80, 0x80, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}},
       {{128, 64, 0, 128}, {0, 0, 0, 0}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = decode(pngOf(c.recipe));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), c.recipe.width);
    EXPECT_EQ(image->height(), c.recipe.height);
    EXPECT_EQ(pixelsOf(image->bitmap()), c.expected);
    EXPECT_EQ(image->isOpaque(), c.opaque);
  }
}

// 8-bit RGB and RGBA files with each row filter, in image data split over several chunks (libpng writes 8 KiB
// a chunk): the pixels are the samples, premultiplied, whichever filter the rows were written with.
TEST(PngColourTypes, EveryRowFilterDecodesToTheSamples) {
  const std::pair<const char*, int> filters[] = {{"none", PNG_FILTER_NONE},
                                                 {"sub", PNG_FILTER_SUB},
                                                 {"up", PNG_FILTER_UP},
                                                 {"average", PNG_FILTER_AVG},
                                                 {"paeth", PNG_FILTER_PAETH}};
  for (int colourType : {PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA})
    for (const auto& [name, filter] : filters) {
      const bool alpha = colourType == PNG_COLOR_TYPE_RGB_ALPHA;
      SCOPED_TRACE(std::string(name) + (alpha ? " RGBA" : " RGB"));
      PngRecipe recipe{.width = 67, .height = 61, .colourType = colourType, .filters = filter};
      std::vector<Pixel> expected;
      uint32_t state = 12345;
      for (int y = 0; y < recipe.height; ++y)
        for (int x = 0; x < recipe.width; ++x) {
          state = state * 1103515245 + 12345;
          const int s[4] = {(x * 5 + y * 3) & 255, int(state >> 16) & 255, x % 7 == 0 ? 255 : (y * 11) & 255,
                            alpha ? int(state >> 24) : 255};
          recipe.rows.insert(recipe.rows.end(), {uint8_t(s[0]), uint8_t(s[1]), uint8_t(s[2])});
          if (alpha) recipe.rows.push_back(uint8_t(s[3]));
          const auto times = [&](int c) { return (c * s[3] + 127) / 255; };
          expected.push_back({times(s[0]), times(s[1]), times(s[2]), s[3]});
        }
      const auto image = decode(pngOf(recipe));
      ASSERT_TRUE(image);
      EXPECT_EQ(image->isOpaque(), !alpha);
      EXPECT_EQ(pixelsOf(image->bitmap()), expected);
    }
}

TEST(PngColourTypes, AnInterlacedFileDecodesToTheSamePixelsAsAPlainOne) {
  PngRecipe recipe{.width = 9, .height = 9, .colourType = PNG_COLOR_TYPE_RGB_ALPHA};
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 9; ++x)
      recipe.rows.insert(recipe.rows.end(), {uint8_t(x * 28), uint8_t(y * 28), 7, 255});
  recipe.rows[(8 * 9 + 8) * 4 + 3] = 51;  // bottom-right pixel (224, 224, 7) at alpha 51
  const auto plain = decode(pngOf(recipe));
  recipe.interlaced = true;
  const auto interlaced = decode(pngOf(recipe));
  ASSERT_TRUE(plain);
  ASSERT_TRUE(interlaced);
  EXPECT_EQ(pixelsOf(interlaced->bitmap()), pixelsOf(plain->bitmap()));
  EXPECT_EQ(pixelsOf(interlaced->bitmap()).back(), (Pixel{45, 45, 1, 51}));
  EXPECT_EQ(pixelsOf(interlaced->bitmap())[9 + 2], (Pixel{56, 28, 7, 255}));
}

}  // namespace
}  // namespace codec_test
