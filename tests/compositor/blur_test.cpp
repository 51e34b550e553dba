// The backdrop filter: checked against the slow reference on tables of sizes and sigmas with seeded random
// pictures, the two styles' looks on flat colours, and the box widths behind the blur.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "blur_boxes.h"
#include "blur_reference.h"
#include "cg/blur.h"

namespace {

using cg::BackdropLook;
using cg::Bitmap;

enum class Kind { Smooth, HardEdged, Translucent };

const char* nameOf(Kind kind) {
  return kind == Kind::Smooth ? "smooth" : kind == Kind::HardEdged ? "hard-edged" : "translucent";
}

// Smooth: a few long waves per channel. Hard-edged: opaque rectangles of random colours, black and white
// among them, over random noise. Translucent: the same with random alphas, premultiplied.
Bitmap randomPicture(Kind kind, int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  Bitmap b(w, h);
  if (kind == Kind::Smooth) {
    struct Wave {
      double fx, fy, phase, amplitude;
    };
    std::vector<Wave> waves[3];
    for (auto& channel : waves)
      for (int i = 0; i < 3; ++i)
        channel.push_back({uniform(-0.08, 0.08), uniform(-0.08, 0.08), uniform(0, 6.3), uniform(10, 40)});
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = b.row(y) + 4 * x;
        for (int c = 0; c < 3; ++c) {
          double v = 128;
          for (const Wave& wave : waves[c])
            v += wave.amplitude * std::cos(wave.fx * x + wave.fy * y + wave.phase);
          p[c] = uint8_t(std::clamp(std::lround(v), 0L, 255L));
        }
        p[3] = 255;
      }
    return b;
  }
  auto level = [&] { return int(std::uniform_int_distribution<int>(0, 255)(rng)); };
  auto put = [&](uint8_t* p, int r, int g, int bl, int a) {
    p[0] = uint8_t(r * a / 255), p[1] = uint8_t(g * a / 255), p[2] = uint8_t(bl * a / 255), p[3] = uint8_t(a);
  };
  bool translucent = kind == Kind::Translucent;
  // One level drawn at a time, so the picture is the same whatever order a compiler evaluates arguments in
  // (alpha first, then blue, green and red: the order the kept digests were made with).
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int a = translucent ? level() : 255;
      const int bl = level(), g = level(), r = level();
      put(b.row(y) + 4 * x, r, g, bl, a);
    }
  for (int i = 0; i < 12; ++i) {
    int x0 = std::uniform_int_distribution<int>(0, w - 1)(rng),
        y0 = std::uniform_int_distribution<int>(0, h - 1)(rng);
    int x1 = std::uniform_int_distribution<int>(x0, w)(rng),
        y1 = std::uniform_int_distribution<int>(y0, h)(rng);
    int r = level(), g = level(), bl = level(), a = translucent ? level() : 255;
    if (i % 4 == 0) r = g = bl = 0;
    if (i % 4 == 1) r = g = bl = 255;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) put(b.row(y) + 4 * x, r, g, bl, a);
  }
  return b;
}

struct Errors {
  double mean = 0;
  int max = 0;
};

Errors compare(const Bitmap& got, const Bitmap& want) {
  Errors e;
  if (got.pixels.size() != want.pixels.size()) return {1e9, 1 << 30};
  for (size_t i = 0; i < got.pixels.size(); ++i) {
    int d = std::abs(int(got.pixels[i]) - int(want.pixels[i]));
    e.mean += d;
    e.max = std::max(e.max, d);
  }
  e.mean /= double(got.pixels.size());
  return e;
}

// Levels of difference from the reference over all channels: the fast path stays within about 0.7 on average
// and 4 at most on these tables.
constexpr double kMeanTolerance = 1;
constexpr int kMaxTolerance = 6;

void expectCloseToReference(const Bitmap& picture, const BackdropLook& look, const std::string& what) {
  Bitmap fast = cg::applyBackdrop(picture, look);
  Bitmap slow = reference::backdrop(picture, look);
  ASSERT_EQ(fast.width, picture.width);
  ASSERT_EQ(fast.height, picture.height);
  Errors e = compare(fast, slow);
  EXPECT_LE(e.mean, kMeanTolerance) << what;
  EXPECT_LE(e.max, kMaxTolerance) << what;
}

struct Case {
  int width, height;
  double sigma;
};

// Reduction factors from 1 to 33, pictures narrower than a box and than a block, odd sizes.
const Case kCases[] = {
    {23, 17, 1.5}, {40, 31, 3.2},  {64, 48, 5.9}, {70, 50, 12}, {96, 64, 24}, {90, 70, 37},
    {120, 90, 60}, {150, 120, 90}, {9, 140, 30},  {3, 2, 24},   {1, 1, 60},   {50, 37, 200},
};

TEST(BackdropBlur, StaysCloseToAFullResolutionGaussian) {
  uint32_t seed = 1000;
  for (const Case& c : kCases)
    for (Kind kind : {Kind::Smooth, Kind::HardEdged, Kind::Translucent}) {
      ++seed;
      char what[160];
      std::snprintf(what, sizeof what, "%s %d x %d, sigma %.1f (factor %d), seed %u", nameOf(kind), c.width,
                    c.height, c.sigma, cg::reductionFactor(c.sigma), seed);
      SCOPED_TRACE(what);
      expectCloseToReference(randomPicture(kind, c.width, c.height, seed), {c.sigma, 1, {}}, what);
    }
}

TEST(BackdropBlur, StylesStayCloseToTheReference) {
  uint32_t seed = 2000;
  for (cg::BackdropStyle style : {cg::BackdropStyle::Light, cg::BackdropStyle::Dark})
    for (double scale : {1.0, 2.0, 3.0})
      for (Kind kind : {Kind::Smooth, Kind::HardEdged}) {
        ++seed;
        BackdropLook look = cg::backdropLook(style, scale);
        char what[160];
        std::snprintf(what, sizeof what, "style %d at scale %.0f on %s 110 x 80, seed %u", int(style), scale,
                      nameOf(kind), seed);
        SCOPED_TRACE(what);
        expectCloseToReference(randomPicture(kind, 110, 80, seed), look, what);
      }
}

TEST(BackdropBlur, TheSameWithAnyNumberOfThreads) {
  Bitmap picture = randomPicture(Kind::HardEdged, 97, 61, 7);
  BackdropLook look = cg::backdropLook(cg::BackdropStyle::Dark, 1.5);
  Bitmap one = cg::applyBackdrop(picture, look, 1);
  for (int threads : {2, 3, 8})
    EXPECT_EQ(cg::applyBackdrop(picture, look, threads).pixels, one.pixels) << threads;
}

// The blur's integer arithmetic gives these exact bits (digests of the pixels, FNV-1a), whatever vector
// path the processor takes: widths with ragged tails for every vector step, the sample device's width, both
// styles, translucent pixels and a backdrop drawn over in place. A faster kernel must not move a pixel.
uint64_t digest(const Bitmap& b) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t v : b.pixels) h = (h ^ v) * 1099511628211ull;
  return h;
}

struct BitsCase {
  Kind kind;
  int width, height;
  cg::BackdropStyle style;
  double scale;
  int opacity;  // 256: the backdrop itself; less: drawn over the picture in place
  uint64_t digest;
};
const BitsCase kBits[] = {
    {Kind::Smooth, 1125, 90, cg::BackdropStyle::Dark, 3, 256, 0x9027df5a962fcdf3ull},
    {Kind::HardEdged, 97, 61, cg::BackdropStyle::Dark, 1.5, 256, 0x48201530619bcb75ull},
    {Kind::HardEdged, 333, 211, cg::BackdropStyle::Light, 2, 256, 0x1e3f98308e29e3aeull},
    {Kind::Translucent, 131, 77, cg::BackdropStyle::Dark, 3, 256, 0xb4c1bc3fe5084e27ull},
    {Kind::Smooth, 41, 260, cg::BackdropStyle::Light, 1, 256, 0x8fe7653e2a652f28ull},
    {Kind::HardEdged, 250, 120, cg::BackdropStyle::Dark, 3, 180, 0x7587d2f66b69aa09ull},
    // No reduction (sigma under 12), a picture narrower than a block, a narrow one drawn over.
    {Kind::HardEdged, 23, 17, cg::BackdropStyle::Dark, 0.5, 256, 0x5c6f196b83530760ull},
    {Kind::Smooth, 3, 2, cg::BackdropStyle::Light, 3, 256, 0x224ceb93d5d5d8f3ull},
    {Kind::Translucent, 9, 140, cg::BackdropStyle::Light, 1, 120, 0xf36c2273893c9af3ull},
};

TEST(BackdropBlur, KeepsItsExactBits) {
  for (const BitsCase& c : kBits) {
    Bitmap picture = randomPicture(c.kind, c.width, c.height, 21);
    BackdropLook look = cg::backdropLook(c.style, c.scale);
    if (c.opacity > 255)
      picture = cg::applyBackdrop(picture, look, 1);
    else
      cg::drawBackdropOver(picture, look, uint8_t(c.opacity), 1);
    EXPECT_EQ(digest(picture), c.digest) << nameOf(c.kind) << " " << c.width << " × " << c.height;
  }
}

// Drawing the backdrop over its own pixels in place gives what a context gives drawing the backdrop's picture
// over them at that opacity, pixel for pixel, for opaque and translucent pictures; and with a colour filled
// over it in the same pass, what the context gives filling that colour next.
TEST(BackdropBlur, DrawnOverInPlaceAsAContextDrawsIt) {
  const std::optional<cg::RGBA> fills[] = {std::nullopt, cg::RGBA{0.8, 0.3, 0.1, 0.7}, cg::RGBA{0, 0, 1, 1}};
  for (Kind kind : {Kind::Smooth, Kind::HardEdged, Kind::Translucent})
    for (int opacity : {255, 204, 77, 1})
      for (const std::optional<cg::RGBA>& fill : fills) {
        SCOPED_TRACE(std::string(nameOf(kind)) + " at " + std::to_string(opacity) + (fill ? ", filled" : ""));
        Bitmap picture = randomPicture(kind, 90, 70, 11);
        BackdropLook look = cg::backdropLook(cg::BackdropStyle::Dark, 2);
        cg::Context context(picture.width, picture.height);
        context.setCTM(cg::Affine{1, 0, 0, -1, 0, double(picture.height)});  // user space is memory space
        cg::Image behind(picture, kind != Kind::Translucent);
        CGRect all{{0, 0}, {double(picture.width), double(picture.height)}};
        context.drawImage(all, behind);
        context.drawImage(all, cg::Image(cg::applyBackdrop(picture, look), kind != Kind::Translucent),
                          opacity / 255.0);
        std::optional<cg::Pixel> over;
        if (fill) {
          over = context.fillOver(all, *fill, 0.9, {0, 0, picture.width, picture.height});
          ASSERT_TRUE(over);
          context.fillRect(all, *fill, 0.9);
        }
        cg::drawBackdropOver(picture, look, uint8_t(opacity), 0, {}, over ? &*over : nullptr);
        EXPECT_EQ(picture.pixels, context.bitmap().pixels);
      }
}

// A picture enlarged over a context is held until its pixels are needed; a backdrop drawn over exactly those
// pixels makes their rows as it reads them, and ends with the pixels that drawing the enlargement first and
// the backdrop after it gives: over a full-screen picture (read in place) or over pixels drawn before, on one
// thread and two, with a reduced grid and without, and at opacity 0 (the rows are drawn all the same).
TEST(BackdropBlur, AHeldEnlargementIsMadeAsTheBackdropReadsIt) {
  struct Case {
    const char* what;
    bool overPicture;  // the enlargement's box is the whole context, over an opaque picture of it
    int threads;
    BackdropLook look;
    int opacity;
  };
  const Case cases[] = {
      {"over a picture, reduced by 3", true, 2, cg::backdropLook(cg::BackdropStyle::Dark, 1), 204},
      {"over a picture, reduced by 10, one thread", true, 1, cg::backdropLook(cg::BackdropStyle::Light, 2),
       255},
      {"over drawn pixels, reduced by 10", false, 2, cg::backdropLook(cg::BackdropStyle::Light, 2), 128},
      {"over drawn pixels, not reduced", false, 2, BackdropLook{5, 1.8, {0.1, 0.1, 0.1, 0.5}}, 77},
      {"over a picture, at opacity 0", true, 2, cg::backdropLook(cg::BackdropStyle::Dark, 1), 0},
  };
  const int w = 96, h = 150;
  const Bitmap wallpaper = randomPicture(Kind::HardEdged, w, h, 21);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The enlargement three times over the whole context or over rows 30 to 120 of it.
    const CGRect onto = c.overPicture ? CGRect{{0, 0}, {double(w), double(h)}} : CGRect{{0, 30}, {96, 90}};
    const cg::PixelBox box = c.overPicture ? cg::PixelBox{0, 0, w, h} : cg::PixelBox{0, 30, 96, 120};
    const cg::Image snapshot(randomPicture(Kind::Translucent, 32, box.height() / 3, 22), false);
    // `whole` is also read before the enlargement, for what lies under it (which settles its pixels: the held
    // context keeps the full-screen picture unread, as a frame does).
    auto drawn = [&](cg::Context& context, bool readFirst) {
      context.setCTM(cg::Affine{1, 0, 0, -1, 0, double(h)});  // user space is memory space
      if (c.overPicture) {
        context.drawImage(CGRect{{0, 0}, {double(w), double(h)}}, cg::Image(wallpaper, true));
      } else {
        context.fillRect(CGRect{{0, 0}, {double(w), double(h)}}, cg::RGBA{0.2, 0.4, 0.6, 1});
        context.drawImage(CGRect{{10, 0}, {double(w - 20), double(h)}}, cg::Image(wallpaper, true), 0.5);
      }
      Bitmap before = readFirst ? context.bitmap() : Bitmap();
      context.drawImage(onto, snapshot, 0.9);
      return before;
    };
    cg::Context held(w, h), whole(w, h);
    drawn(held, false);
    const Bitmap under = drawn(whole, true);
    EXPECT_FALSE(held.heldRows({0, 1, w, h}));  // not the held drawing's box
    std::function<void(int, int)> rows = held.heldRows(box);
    ASSERT_TRUE(rows);
    cg::drawBackdropOver(held.pixelsToDrawOver(), c.look, uint8_t(c.opacity), c.threads, box, nullptr, rows);
    EXPECT_NE(whole.bitmap().pixels, under.pixels);  // the enlargement has been drawn
    cg::drawBackdropOver(whole.pixelsToDrawOver(), c.look, uint8_t(c.opacity), c.threads, box);
    EXPECT_EQ(held.bitmap().pixels, whole.bitmap().pixels);
  }
}

// A region drawn over in place is the region's backdrop over it, and the pixels around it stay as they were.
TEST(BackdropBlur, DrawnOverARegionInPlace) {
  Bitmap picture = randomPicture(Kind::HardEdged, 90, 70, 12), before = picture;
  BackdropLook look = cg::backdropLook(cg::BackdropStyle::Light, 1);
  cg::PixelBox region{13, 9, 71, 52};
  Bitmap part = Bitmap::uninitialised(region.width(), region.height());
  for (int y = 0; y < part.height; ++y)
    std::copy_n(picture.row(region.y0 + y) + 4 * region.x0, part.bytesPerRow(), part.row(y));
  cg::drawBackdropOver(part, look, 150);
  cg::drawBackdropOver(picture, look, 150, 0, region);
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) {
      bool inside = x >= region.x0 && x < region.x1 && y >= region.y0 && y < region.y1;
      const uint8_t* got = picture.row(y) + 4 * x;
      const uint8_t* want = inside ? part.row(y - region.y0) + 4 * (x - region.x0) : before.row(y) + 4 * x;
      ASSERT_TRUE(std::equal(got, got + 4, want)) << x << ", " << y;
    }
}

// Flat pictures stay flat through the blur only if edges are extended, not padded with black; the colour
// steps then give: light, 0.3 × 255 + 0.7 × saturated; dark, 0.73 × 0.11 × 255 + 0.27 × saturated, where
// saturation 1.8 about luma (0.2126, 0.7152, 0.0722) leaves greys alone and takes (150, 120, 100) to
// (170.1, 116.1, 80.1).
struct FlatCase {
  cg::BackdropStyle style;
  double scale;
  std::array<int, 4> in, out;  // premultiplied
};
const FlatCase kFlat[] = {
    {cg::BackdropStyle::Light, 2, {128, 128, 128, 255}, {166, 166, 166, 255}},
    {cg::BackdropStyle::Dark, 2, {128, 128, 128, 255}, {55, 55, 55, 255}},
    {cg::BackdropStyle::Light, 3, {0, 0, 0, 255}, {77, 77, 77, 255}},
    {cg::BackdropStyle::Dark, 3, {255, 255, 255, 255}, {89, 89, 89, 255}},
    {cg::BackdropStyle::Light, 1, {150, 120, 100, 255}, {196, 158, 133, 255}},
    {cg::BackdropStyle::Dark, 1, {150, 120, 100, 255}, {66, 52, 42, 255}},
    // Premultiplied grey 128 at half alpha: the tint goes over the translucent colour.
    {cg::BackdropStyle::Dark, 2, {64, 64, 64, 128}, {38, 38, 38, 221}},
    {cg::BackdropStyle::Light, 2, {0, 0, 0, 0}, {77, 77, 77, 77}},
};

TEST(BackdropStyles, SaturateAndTintFlatColours) {
  for (const FlatCase& c : kFlat) {
    Bitmap flat(50, 37);
    for (size_t i = 0; i < flat.pixels.size(); ++i) flat.pixels[i] = uint8_t(c.in[i % 4]);
    Bitmap out = cg::applyBackdrop(flat, cg::backdropLook(c.style, c.scale));
    int worst = 0;
    for (size_t i = 0; i < out.pixels.size(); ++i)
      worst = std::max(worst, std::abs(int(out.pixels[i]) - c.out[i % 4]));
    EXPECT_LE(worst, 2) << "style " << int(c.style) << " on (" << c.in[0] << ", " << c.in[1] << ", "
                        << c.in[2] << ", " << c.in[3] << ") at " << out.pixels[0] + 0 << ", "
                        << out.pixels[1] + 0 << ", " << out.pixels[2] + 0 << ", " << out.pixels[3] + 0;
  }
}

TEST(BackdropStyles, UseTheFiguresOfEachStyleAtTheScreenScale) {
  BackdropLook light = cg::backdropLook(cg::BackdropStyle::Light, 3);
  EXPECT_EQ(light.sigma, 90);
  EXPECT_EQ(light.saturation, 1.8);
  EXPECT_EQ(light.tint, (cg::RGBA{1, 1, 1, 0.30}));
  BackdropLook dark = cg::backdropLook(cg::BackdropStyle::Dark, 2);
  EXPECT_EQ(dark.sigma, 40);
  EXPECT_EQ(dark.saturation, 1.8);
  EXPECT_EQ(dark.tint, (cg::RGBA{0.11, 0.11, 0.11, 0.73}));
}

TEST(BoxesForGauss, AreOddAndHaveTheVarianceAsked) {
  for (double sigma : {0.8, 1.0, 2.5, 7.0, 15.0, 33.3, 140.0})
    for (int n : {3, 4}) {
      std::vector<int> boxes = cg::boxesForGauss(sigma, n);
      ASSERT_EQ(boxes.size(), size_t(n));
      double variance = 0;
      for (int w : boxes) {
        EXPECT_EQ(w % 2, 1) << sigma;
        EXPECT_TRUE(w == boxes.front() || w == boxes.front() + 2) << sigma;
        variance += (double(w) * w - 1) / 12;
      }
      // One more box of the wider width changes the variance by (wl + 1) / 3; rounding halves that.
      EXPECT_LE(std::abs(variance - sigma * sigma), (boxes.front() + 1) / 6.0 + 1e-9) << sigma << " " << n;
    }
}

TEST(BackdropBlur, DegenerateInputs) {
  EXPECT_EQ(cg::applyBackdrop(Bitmap(), cg::backdropLook(cg::BackdropStyle::Dark, 3)).width, 0);
  Bitmap picture = randomPicture(Kind::HardEdged, 13, 11, 5);
  // No blur, no colour change: the picture comes back as it was.
  for (double sigma : {0.0, -4.0, std::nan("")})
    EXPECT_EQ(cg::applyBackdrop(picture, {sigma, 1, {}}).pixels, picture.pixels) << sigma;
  // A sigma far beyond the picture: every pixel near the mean, nothing out of range.
  Bitmap wide = cg::applyBackdrop(picture, {1e9, 1, {}});
  EXPECT_EQ(wide.width, 13);
  EXPECT_LE(compare(wide, reference::backdrop(picture, {2000, 1, {}})).max, kMaxTolerance);
}

}  // namespace
