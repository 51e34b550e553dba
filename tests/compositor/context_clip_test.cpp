// Clipping in bitmap contexts: the clip box, saving and restoring it with the transform, transparency layers
// ending through the clip they began under, and reading what lies under open layers.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "cg/bitmap.h"

namespace {

using Pixel = std::array<int, 4>;

// The coordinates are memory ones, with row 0 at the top. Bytes widen to int so they compare
// directly with the expected RGBA values.
Pixel at(const cg::Bitmap& b, int x, int y) {
  const uint8_t* p = b.row(y) + 4 * x;
  return {p[0], p[1], p[2], p[3]};
}

// The memory box of the pixels that are `colour`, or an empty box when none is.
cg::PixelBox painted(const cg::Bitmap& b, Pixel colour) {
  // The box starts inside out, so the first match sets all four sides and later ones only widen
  // it. With no match it stays inverted, which counts as empty. The far sides are exclusive, hence
  // the + 1.
  cg::PixelBox box{b.width, b.height, 0, 0};
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < b.width; ++x)
      if (at(b, x, y) == colour)
        box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x + 1), std::max(box.y1, y + 1)};
  return box;
}

// Complements the bounding box, which would look the same if pixels inside it were missing.
int count(const cg::Bitmap& b, Pixel colour) {
  int n = 0;
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < b.width; ++x) n += at(b, x, y) == colour;
  return n;
}

const cg::RGBA kRed{1, 0, 0, 1}, kBlue{0, 0, 1, 1};
const Pixel kRedPixel{255, 0, 0, 255}, kBluePixel{0, 0, 255, 255};
// Reaches far past the 8 × 8 contexts on all sides, so only a clip can limit what it paints.
const CGRect kEverything{{-100, -100}, {1000, 1000}};

TEST(ContextClip, FillsImagesAndRotatedFillsLandOnlyInsideTheClip) {
  cg::Bitmap blue(2, 2);
  // Sets just the blue and alpha bytes of each of the four pixels, making them opaque blue.
  for (size_t i = 0; i < 16; i += 4) blue.pixels[i + 2] = blue.pixels[i + 3] = 255;
  auto picture = objc::make<cg::Image>(std::move(blue));
  for (int step = 0; step < 3; ++step) {
    auto context = objc::make<cg::Context>(8, 8);
    // Device space has y up: [2, 6) × [2, 5) is memory rows 3 to 5.
    context->clipToRect(CGRect{{2, 2}, {4, 3}});
    EXPECT_EQ(context->clipBox(), (cg::PixelBox{2, 3, 6, 6}));
    if (step == 0) context->fillRect(kEverything, kBlue);
    if (step == 1) context->drawImage(kEverything, *picture);
    if (step == 2) {
      // The rotation by 0.5 radians applies before the move to (4, 4), so the square turns about
      // the context's centre. Its sides stay 50 units away while the farthest corner is about 5.7,
      // so no slanted edge reaches the bitmap.
      context->translate(4, 4);
      context->setCTM(context->ctm().after(
          cg::Affine{std::cos(0.5), std::sin(0.5), -std::sin(0.5), std::cos(0.5), 0, 0}));
      context->fillRect(CGRect{{-50, -50}, {100, 100}}, kBlue);
    }
    EXPECT_EQ(painted(context->bitmap(), kBluePixel), (cg::PixelBox{2, 3, 6, 6})) << step;
    // 4 columns × 3 rows is 12, so the clip box is filled without gaps.
    EXPECT_EQ(count(context->bitmap(), kBluePixel), 12) << step;
  }
}

TEST(ContextClip, ClipsNarrowAndRestoreBringsBackTheClipAndTheTransform) {
  auto context = objc::make<cg::Context>(8, 8);
  context->restoreGState();  // nothing saved: nothing happens
  EXPECT_EQ(context->clipBox(), (cg::PixelBox{0, 0, 8, 8}));
  context->saveGState();
  context->scale(2, 2);
  context->clipToRect(CGRect{{0, 0}, {3, 3}});  // device [0, 6)²: memory rows 2 to 7
  context->clipToRect(CGRect{{1, 1}, {3, 3}});  // and [2, 8)²: memory rows 0 to 5
  // Columns [0, 6) and [2, 8) meet in [2, 6), and so do rows [2, 8) and [0, 6).
  EXPECT_EQ(context->clipBox(), (cg::PixelBox{2, 2, 6, 6}));
  context->saveGState();
  context->clipToRect(CGRect{{0, 0}, {0, 0}});
  EXPECT_TRUE(context->clipBox().empty());
  context->fillRect(kEverything, kRed);
  EXPECT_EQ(count(context->bitmap(), kRedPixel), 0);
  context->restoreGState();
  EXPECT_EQ(context->clipBox(), (cg::PixelBox{2, 2, 6, 6}));
  context->restoreGState();
  EXPECT_EQ(context->clipBox(), (cg::PixelBox{0, 0, 8, 8}));
  EXPECT_EQ(context->ctm(), cg::Affine{});
  context->clipToRect(CGRect{{0, 0}, {std::nan(""), 1}});
  EXPECT_TRUE(context->clipBox().empty()) << "geometry that is not finite clips everything away";
}

TEST(ContextClip, ATransparencyLayerEndsThroughTheClipItBeganUnder) {
  auto context = objc::make<cg::Context>(8, 8);
  context->beginTransparencyLayer(1.0);
  context->fillRect(kEverything, kRed);
  // Narrowed after the fill, so the layer already holds all 64 pixels; ending through this clip
  // would leave only 32.
  context->clipToRect(CGRect{{0, 0}, {4, 8}});
  context->endTransparencyLayer();
  EXPECT_EQ(count(context->bitmap(), kRedPixel), 64);
}

TEST(ContextClip, ComposedPixelsShowOpenLayersAtFullStrength) {
  auto context = objc::make<cg::Context>(8, 8);
  context->fillRect(kEverything, kBlue);
  context->beginTransparencyLayer(0.5);
  context->fillRect(CGRect{{0, 0}, {4, 8}}, kRed);  // the left half
  context->beginTransparencyLayer(0.25);
  context->fillRect(CGRect{{0, 0}, {2, 8}}, cg::RGBA{0, 1, 0, 0.5});
  // Columns 1 to 11 are cut to 1 to 7, so column 0 of the result is column 1 of the context. The
  // layers' 0.5 and 0.25 are left out, but the green's own alpha of 0.5 counts.
  cg::Bitmap under = context->composedPixels(cg::PixelBox{1, 2, 12, 3});
  ASSERT_EQ(under.width, 7) << "cut to the bitmap";
  ASSERT_EQ(under.height, 1);
  EXPECT_EQ(at(under, 0, 0), (Pixel{127, 128, 0, 255})) << "half green over red";
  EXPECT_EQ(at(under, 2, 0), kRedPixel);
  EXPECT_EQ(at(under, 4, 0), kBluePixel);
  EXPECT_EQ(at(context->bitmap(), 1, 2), kBluePixel) << "the context's own pixels are untouched";
  // Device y [1, 4) flips to memory rows 8 − 4 = 4 up to 8 − 1 = 7.
  EXPECT_EQ(context->pixelsCovered(CGRect{{1, 1}, {2, 3}}), (cg::PixelBox{1, 4, 3, 7}));
  context->endTransparencyLayer();
  context->endTransparencyLayer();
}

}  // namespace
