// NEPColorUtils over real pixels: the alpha-weighted average colour and the palette's dominant colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "colour/NEPColorUtils.h"
#include "colour/average.h"
#include "colour_of.h"
#include "uikit/views.h"

namespace {

using objc::id;

// A run of identical pixels, as stored: premultiplied R, G, B, A.
struct Stretch {
  uint8_t r, g, b, a;
  int count;
};

// A one-row picture of the runs, left to right.
id pictureOf(const std::vector<Stretch>& runs) {
  int width = 0;
  for (const Stretch& run : runs) width += run.count;
  cg::Bitmap pixels(width, 1);
  uint8_t* p = pixels.row(0);
  for (const Stretch& run : runs)
    for (int i = 0; i < run.count; ++i, p += 4) p[0] = run.r, p[1] = run.g, p[2] = run.b, p[3] = run.a;
  return objc::make<ui::Image>(objc::make<cg::Image>(std::move(pixels)), 1.0);
}

// Components agree to within a tenth of an 8-bit step.
void expectColour(const id& colour, std::optional<cg::RGBA> expected, const std::string& what) {
  auto actual = rgbaOf(colour);
  ASSERT_EQ(actual.has_value(), expected.has_value()) << what;
  if (!expected) return;
  EXPECT_NEAR(actual->r, expected->r, 0.1 / 255) << what;
  EXPECT_NEAR(actual->g, expected->g, 0.1 / 255) << what;
  EXPECT_NEAR(actual->b, expected->b, 0.1 / 255) << what;
  EXPECT_DOUBLE_EQ(actual->a, expected->a) << what;
}

constexpr double k = 1 / 255.0;

TEST(AverageColour, PixelsWeighByTheirAlpha) {
  struct Case {
    const char* what;
    std::vector<Stretch> runs;
    std::optional<cg::RGBA> expected;  // at alpha 0.7
  };
  const Case cases[] = {
      {"one opaque colour", {{200, 100, 50, 255, 4}}, cg::RGBA{200 * k, 100 * k, 50 * k, 0.7}},
      {"two colours half and half", {{255, 0, 0, 255, 3}, {0, 0, 255, 255, 3}}, cg::RGBA{0.5, 0, 0.5, 0.7}},
      {"three to one", {{255, 0, 0, 255, 3}, {0, 255, 0, 255, 1}}, cg::RGBA{0.75, 0.25, 0, 0.7}},
      {"transparent pixels count for nothing",
       {{0, 255, 0, 255, 1}, {0, 0, 0, 0, 9}},
       cg::RGBA{0, 1, 0, 0.7}},
      {"a half-transparent pixel counts for half",
       {{255, 0, 0, 255, 1}, {0, 0, 128, 128, 1}},
       cg::RGBA{255.0 / 383, 0, 128.0 / 383, 0.7}},
      {"one half-transparent colour is that colour, not darker",
       {{100, 50, 0, 128, 5}},
       cg::RGBA{100 / 128.0, 50 / 128.0, 0, 0.7}},
      {"black", {{0, 0, 0, 255, 2}}, cg::RGBA{0, 0, 0, 0.7}},
      {"white", {{255, 255, 255, 255, 2}}, cg::RGBA{1, 1, 1, 0.7}},
      {"wholly transparent has no average", {{0, 0, 0, 0, 4}}, std::nullopt},
      {"no pixels at all", {}, std::nullopt},
  };
  for (const Case& c : cases)
    expectColour(msg::averageColor_withAlpha(NEPColorUtils, pictureOf(c.runs), 0.7), c.expected, c.what);
}

// Pictures of every size class the summing goes through (a few pixels, whole and partial vector blocks,
// blocks past the point where partial sums are folded into the totals, and 16433 pixels: one whole run of the
// widest blocks, then a tail that each narrower path takes a part of) against sums taken here one pixel at a
// time: the average is exact.
// Through NEPColorUtils, and split between any number of threads (more threads than pixels included); the
// largest is past the size that takes two threads by itself.
TEST(AverageColour, PicturesOfAnySizeAverageExactly) {
  struct Size {
    int width, height;
  };
  std::mt19937 random(11);
  for (Size size : {Size{1, 1}, Size{3, 1}, Size{5, 3}, Size{17, 1}, Size{31, 7}, Size{64, 64}, Size{257, 17},
                    Size{300, 300}, Size{16433, 1}, Size{1300, 1250}}) {
    cg::Bitmap pixels(size.width, size.height);
    uint64_t r = 0, g = 0, b = 0, a = 0;
    for (size_t i = 0; i < pixels.pixels.size(); i += 4) {
      uint8_t alpha = static_cast<uint8_t>(random());
      uint8_t* p = &pixels.pixels[i];
      p[3] = alpha;
      for (int c = 0; c < 3; ++c) p[c] = alpha ? static_cast<uint8_t>(random() % (alpha + 1u)) : 0;
      r += p[0], g += p[1], b += p[2], a += p[3];
    }
    std::string what = std::to_string(size.width) + " x " + std::to_string(size.height);
    ASSERT_GT(a, 0u) << what;
    for (int threads : {1, 2, 3, 8}) {
      auto split = colour::average(pixels, threads);
      ASSERT_TRUE(split) << what << " on " << threads << " threads";
      EXPECT_DOUBLE_EQ(split->r, double(r) / double(a)) << what << " on " << threads << " threads";
      EXPECT_DOUBLE_EQ(split->g, double(g) / double(a)) << what << " on " << threads << " threads";
      EXPECT_DOUBLE_EQ(split->b, double(b) / double(a)) << what << " on " << threads << " threads";
    }
    id picture = objc::make<ui::Image>(objc::make<cg::Image>(std::move(pixels)), 1.0);
    auto rgba = rgbaOf(msg::averageColor_withAlpha(NEPColorUtils, picture, 1.0));
    ASSERT_TRUE(rgba) << what;
    EXPECT_DOUBLE_EQ(rgba->r, double(r) / double(a)) << what;
    EXPECT_DOUBLE_EQ(rgba->g, double(g) / double(a)) << what;
    EXPECT_DOUBLE_EQ(rgba->b, double(b) / double(a)) << what;
  }
}

// Large opaque pictures whose components differ from their alpha: a sum that wrapped would show in the ratio.
TEST(AverageColour, LargePicturesDoNotOverflowTheirSums) {
  for (int side : {256, 1024}) {
    cg::Bitmap pixels(side, side);
    for (size_t i = 0; i < pixels.pixels.size(); i += 4) {
      uint8_t* p = &pixels.pixels[i];
      p[0] = 128, p[1] = 64, p[2] = 255, p[3] = 255;
    }
    id picture = objc::make<ui::Image>(objc::make<cg::Image>(std::move(pixels)), 1.0);
    expectColour(msg::averageColor_withAlpha(NEPColorUtils, picture, 1.0), cg::RGBA{128 * k, 64 * k, 1, 1},
                 std::to_string(side) + " square");
  }
}

TEST(AverageColour, TheColourCarriesTheAlphaAskedFor) {
  id picture = pictureOf({{128, 0, 0, 128, 2}});  // the picture's own alpha does not show in the result
  for (double alpha : {0.0, 0.7, 1.0})
    expectColour(msg::averageColor_withAlpha(NEPColorUtils, picture, alpha), cg::RGBA{1, 0, 0, alpha},
                 "alpha " + std::to_string(alpha));
}

TEST(AverageColour, NoPictureGivesNoColour) {
  EXPECT_EQ(msg::averageColor_withAlpha(NEPColorUtils, nullptr, 0.7), nullptr);
  EXPECT_EQ(msg::averageColor_withAlpha(NEPColorUtils, msg::new_(UIImage), 0.7), nullptr)
      << "an empty UIImage";
  EXPECT_EQ(msg::averageColor_withAlpha(NEPColorUtils, "not a picture"_ns, 0.7), nullptr);
}

TEST(Palette, ThePrimaryIsTheDominantColourWeighedByAlpha) {
  struct Case {
    const char* what;
    std::vector<Stretch> runs;
    cg::RGBA primary, secondary, background;  // at alpha 1
  };
  const Case cases[] = {
      {"80 % red, 20 % blue",
       {{255, 0, 0, 255, 8}, {0, 0, 255, 255, 2}},
       {1, 0, 0, 1},
       {0, 0, 1, 1},
       {0.8, 0, 0.2, 1}},
      {"the minority may come first in the picture",
       {{0, 0, 255, 255, 2}, {255, 0, 0, 255, 8}},
       {1, 0, 0, 1},
       {0, 0, 1, 1},
       {0.8, 0, 0.2, 1}},
      {"more pixels but fainter: 60 % blue at alpha 64 loses to 40 % opaque red",
       {{0, 0, 64, 64, 6}, {255, 0, 0, 255, 4}},
       {1, 0, 0, 1},
       {0, 0, 1, 1},
       {1020.0 / 1404, 0, 384.0 / 1404, 1}},
      {"transparent pixels never win",
       {{0, 0, 0, 0, 9}, {0, 255, 0, 255, 1}},
       {0, 1, 0, 1},
       {0, 1, 0, 1},
       {0, 1, 0, 1}},
      {"a large picture, 80 % red",
       {{255, 0, 0, 255, 72000}, {0, 0, 255, 255, 18000}},
       {1, 0, 0, 1},
       {0, 0, 1, 1},
       {0.8, 0, 0.2, 1}},
      {"a large picture whose translucent pixels all come after its first 65528 opaque ones",
       {{255, 0, 0, 255, 70000}, {0, 0, 128, 128, 150000}},
       {0, 0, 1, 1},
       {1, 0, 0, 1},
       {17850000.0 / 37050000, 0, 19200000.0 / 37050000, 1}},
      {"one colour is both primary and secondary",
       {{10, 20, 30, 255, 4}},
       {10 * k, 20 * k, 30 * k, 1},
       {10 * k, 20 * k, 30 * k, 1},
       {10 * k, 20 * k, 30 * k, 1}},
      {"shades within one cell average together",
       {{250, 0, 0, 255, 4}, {254, 0, 0, 255, 4}, {0, 0, 255, 255, 3}},
       {252 * k, 0, 0, 1},
       {0, 0, 1, 1},
       {(250 * 4 + 254 * 4) / 11.0 * k, 0, 3 / 11.0, 1}},
  };
  for (const Case& c : cases) {
    id palette = msg::averageColors_withAlpha(NEPColorUtils, pictureOf(c.runs), 1.0);
    ASSERT_NE(palette, nullptr) << c.what;
    expectColour(msg::primary(palette), c.primary, std::string(c.what) + ": primary");
    expectColour(msg::secondary(palette), c.secondary, std::string(c.what) + ": secondary");
    expectColour(msg::background(palette), c.background, std::string(c.what) + ": background");
  }
}

// Grainy pictures of a few colours, their pixels spread over neighbouring cells and mixed within every run of
// sixteen: the two heaviest cells' means are exactly those of a plain alpha-weighted count over the pixels.
// Some pictures have translucent pixels scattered among the opaque ones, so that runs of opaque pixels and
// runs with a translucent one alternate all through the picture.
TEST(Palette, GrainyPicturesGiveTheExactMeansOfTheirHeaviestCells) {
  struct Case {
    uint32_t seed;
    int translucentOneIn;  // about one pixel in this many is translucent (0: none)
  };
  for (const Case c : {Case{1, 0}, Case{2, 0}, Case{3, 0}, Case{4, 40}, Case{5, 9}, Case{6, 2}}) {
    std::mt19937 rng(c.seed);
    const int width = 181, height = 97;  // not a whole number of vector steps
    cg::Bitmap pixels(width, height);
    const uint8_t bases[3][3] = {{200, 40, 40}, {30, 150, 220}, {90, 90, 90}};
    std::vector<uint64_t> weight(4096), sum(4096 * 3);
    for (size_t i = 0; i < pixels.pixels.size(); i += 4) {
      uint8_t* p = &pixels.pixels[i];
      const uint8_t* base = bases[std::discrete_distribution<int>({5, 3, 2})(rng)];
      const bool translucent =
          c.translucentOneIn && std::uniform_int_distribution<int>(1, c.translucentOneIn)(rng) == 1;
      const unsigned alpha = translucent ? unsigned(std::uniform_int_distribution<int>(1, 254)(rng)) : 255;
      unsigned cell = 0;
      for (int k = 0; k < 3; ++k) {
        const unsigned straight = base[k] + unsigned(std::uniform_int_distribution<int>(0, 20)(rng));
        p[k] = uint8_t(straight * alpha / 255);  // premultiplied
        cell = cell << 4 | std::min(255u, p[k] * 255u / alpha) >> 4;
      }
      p[3] = uint8_t(alpha);
      weight[cell] += alpha;
      for (int k = 0; k < 3; ++k) sum[cell * 3 + size_t(k)] += p[k];
    }
    // The heaviest cells, the lower index first among equals.
    std::vector<unsigned> order(4096);
    for (unsigned cell = 0; cell < 4096; ++cell) order[cell] = cell;
    std::stable_sort(order.begin(), order.end(),
                     [&](unsigned a, unsigned b) { return weight[a] > weight[b]; });
    auto meanOf = [&](unsigned cell) {
      const double w = double(weight[cell]);
      return cg::RGBA{sum[cell * 3] / w, sum[cell * 3 + 1] / w, sum[cell * 3 + 2] / w, 1};
    };
    id palette = msg::averageColors_withAlpha(
        NEPColorUtils, objc::make<ui::Image>(objc::make<cg::Image>(std::move(pixels)), 1.0), 1.0);
    for (int k = 0; k < 2; ++k) {
      const std::optional<cg::RGBA> got = rgbaOf(k == 0 ? msg::primary(palette) : msg::secondary(palette));
      const cg::RGBA want = meanOf(order[size_t(k)]);
      ASSERT_TRUE(got) << c.seed;
      EXPECT_DOUBLE_EQ(got->r, want.r) << "seed " << c.seed << ", colour " << k;
      EXPECT_DOUBLE_EQ(got->g, want.g) << "seed " << c.seed << ", colour " << k;
      EXPECT_DOUBLE_EQ(got->b, want.b) << "seed " << c.seed << ", colour " << k;
    }
  }
}

// Runs of forty neighbouring cells, not starting at a multiple of sixteen, whose weights rise, fall or tie:
// the two heaviest are found wherever they lie, the lower cell first among equals. A transparent pixel, which
// weighs nothing, makes the same cells be weighed the other way (through the totals of translucent pixels).
TEST(Palette, TheHeaviestCellsAreFoundWhereverTheyLie) {
  const unsigned firstCell = 0x125;
  auto colourOf = [&](unsigned j) {
    const unsigned cell = firstCell + j;
    return Stretch{uint8_t((cell >> 8) * 16 + 8), uint8_t((cell >> 4 & 15) * 16 + 8),
                   uint8_t((cell & 15) * 16 + 8), 255, 0};
  };
  struct Case {
    const char* what;
    int (*count)(unsigned j);
    unsigned primary, secondary;  // of the forty
  };
  const Case cases[] = {
      {"rising", [](unsigned j) { return int(j) + 1; }, 39, 38},
      {"falling", [](unsigned j) { return 40 - int(j); }, 0, 1},
      {"rising, the last two equal", [](unsigned j) { return int(std::min(j, 38u)) + 1; }, 38, 39},
      {"all equal", [](unsigned) { return 3; }, 0, 1},
      {"rising to the middle, then falling", [](unsigned j) { return 40 - int(j > 20 ? j - 20 : 20 - j); },
       20, 19},
  };
  for (const Case& c : cases)
    for (const bool transparentPixel : {false, true}) {
      std::vector<Stretch> runs;
      for (unsigned j = 0; j < 40; ++j) {
        Stretch run = colourOf(j);
        run.count = c.count(j);
        runs.push_back(run);
      }
      if (transparentPixel) runs.push_back({0, 0, 0, 0, 1});
      const std::string what = std::string(c.what) + (transparentPixel ? ", with a transparent pixel" : "");
      id palette = msg::averageColors_withAlpha(NEPColorUtils, pictureOf(runs), 1.0);
      for (const auto& [colour, j] :
           {std::pair{msg::primary(palette), c.primary}, {msg::secondary(palette), c.secondary}}) {
        const Stretch want = colourOf(j);
        expectColour(colour, cg::RGBA{want.r * k, want.g * k, want.b * k, 1},
                     what + ", cell " + std::to_string(j));
      }
    }
}

TEST(Palette, ColoursCarryTheAlphaAskedFor) {
  id palette =
      msg::averageColors_withAlpha(NEPColorUtils, pictureOf({{255, 0, 0, 255, 8}, {0, 0, 255, 255, 2}}), 0.4);
  expectColour(msg::primary(palette), cg::RGBA{1, 0, 0, 0.4}, "primary");
  expectColour(msg::secondary(palette), cg::RGBA{0, 0, 1, 0.4}, "secondary");
  expectColour(msg::background(palette), cg::RGBA{0.8, 0, 0.2, 0.4}, "background");
}

TEST(Palette, NoPictureGivesNoPaletteAndATransparentOneNoColours) {
  EXPECT_EQ(msg::averageColors_withAlpha(NEPColorUtils, nullptr, 1.0), nullptr);
  EXPECT_EQ(msg::averageColors_withAlpha(NEPColorUtils, msg::new_(UIImage), 1.0), nullptr);
  id palette = msg::averageColors_withAlpha(NEPColorUtils, pictureOf({{0, 0, 0, 0, 4}}), 1.0);
  ASSERT_NE(palette, nullptr);
  EXPECT_EQ(msg::primary(palette), nullptr);
  EXPECT_EQ(msg::secondary(palette), nullptr);
  EXPECT_EQ(msg::background(palette), nullptr);
  EXPECT_EQ(msg::primary(nullptr), nullptr) << "the primary of no palette is no colour";
}

}  // namespace
