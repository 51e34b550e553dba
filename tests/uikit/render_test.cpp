// Rendering layer trees into bitmap contexts: real premultiplied RGBA bytes, the flip, opacity and z order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <array>

#include "cg/CoreGraphics.h"
#include "dispatch/dispatch.h"
#include "render.h"
#include "uikit/UIGraphics.h"
#include "uikit/UIKit.h"
#include "uikit/views.h"

namespace {

using objc::id;
using Pixel = std::array<int, 4>;

// Builds a view of one solid colour. Passing 0 for a gives a container that leaves no colour of
// its own, so only its subviews show.
id box(CGRect frame, double r, double g, double b, double a = 1.0) {
  id v = msg::initWithFrame(msg::alloc(UIView), frame);
  msg::setBackgroundColor(v, msg::colorWithRed_green_blue_alpha(UIColor, r, g, b, a));
  return v;
}

// Reads one pixel as R, G, B, A in memory order, with y counted from the first row in memory. In
// the 4 × 4 context, at(context, 3, 1) starts at byte 1 * 16 + 4 * 3 = 28. Nothing checks the
// range, so x and y must lie inside the bitmap.
Pixel at(CGContextRef context, int x, int y) {
  auto* bytes = static_cast<const uint8_t*>(CGBitmapContextGetData(context)) +
                y * CGBitmapContextGetBytesPerRow(context) + 4 * x;
  return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

// A 4 × 4 red view whose top half (in view coordinates) is covered by a blue one.
id redWithBlueTop() {
  id root = box(CGRectMake(0, 0, 4, 4), 1, 0, 0);
  msg::addSubview(root, box(CGRectMake(0, 0, 4, 2), 0, 0, 1));
  return root;
}

struct ContextTest : ::testing::Test {
  void SetUp() override {
    dispatch::main::bindToCurrentThread();
    space = CGColorSpaceCreateDeviceRGB();
    // With null data the context supplies its own memory. A row is 4 pixels of 4 bytes, hence 16,
    // and premultiplied-last puts alpha in the fourth byte, where at() expects it.
    context = CGBitmapContextCreate(nullptr, 4, 4, 8, 16, space, kCGImageAlphaPremultipliedLast);
    ASSERT_NE(context, nullptr);
  }
  void TearDown() override {
    CGContextRelease(context);
    CGColorSpaceRelease(space);
  }
  // Maps view y to 4 - y, so the view's top edge meets memory row 0. The translation has to come
  // first: scaling first would give -y - 4, which lies outside the bitmap.
  void flip() {
    CGContextTranslateCTM(context, 0, 4);
    CGContextScaleCTM(context, 1, -1);
  }
  CGColorSpaceRef space;
  CGContextRef context;
};

TEST_F(ContextTest, AFlippedRenderIsUprightInMemory) {
  flip();
  msg::renderInContext(msg::layer(redWithBlueTop()), context);
  EXPECT_EQ(at(context, 0, 0), (Pixel{0, 0, 255, 255})) << "memory row 0 is the top of the view";
  // Pixels (3, 1) and (0, 2) lie on either side of the edge at view y 2, so a picture shifted by
  // one row fails as well.
  EXPECT_EQ(at(context, 3, 1), (Pixel{0, 0, 255, 255}));
  EXPECT_EQ(at(context, 0, 2), (Pixel{255, 0, 0, 255}));
  EXPECT_EQ(at(context, 3, 3), (Pixel{255, 0, 0, 255}));
}

// Rendering adds no flip of its own: a bitmap context has its origin at the bottom left, so view
// rows 0 and 1 land in memory rows 3 and 2.
TEST_F(ContextTest, WithoutTheFlipTheRenderComesOutUpsideDown) {
  msg::renderInContext(msg::layer(redWithBlueTop()), context);
  EXPECT_EQ(at(context, 0, 0), (Pixel{255, 0, 0, 255}));
  EXPECT_EQ(at(context, 0, 3), (Pixel{0, 0, 255, 255}));
}

TEST_F(ContextTest, OpacityHiddenAndZOrderShapeThePixels) {
  flip();
  id root = box(CGRectMake(0, 0, 4, 4), 0, 0, 0, 0);  // transparent
  // Covers only columns 0 and 1. Column 0 therefore tests the z order against the green view,
  // while column 3 shows the green view alone.
  id back = box(CGRectMake(0, 0, 2, 4), 1, 0, 0);
  msg::setZPosition(msg::layer(back), 1.0);  // added first, but in front
  id front = box(CGRectMake(0, 0, 4, 4), 0, 1, 0);
  msg::setAlpha(front, 0.5);
  // Added last and opaque white, so it would turn every pixel white if it were drawn.
  id hidden = box(CGRectMake(0, 0, 4, 4), 1, 1, 1);
  msg::setHidden(hidden, true);
  msg::addSubview(root, back);
  msg::addSubview(root, front);
  msg::addSubview(root, hidden);
  msg::renderInContext(msg::layer(root), context);
  EXPECT_EQ(at(context, 0, 0), (Pixel{255, 0, 0, 255})) << "z position 1 draws over the later sibling";
  // Half of 255 is 127.5, which may round either way, so the checks allow one level of difference.
  Pixel halfGreen = at(context, 3, 0);
  EXPECT_NEAR(halfGreen[1], 128, 1) << "alpha 0.5 premultiplies the colour";
  EXPECT_NEAR(halfGreen[3], 128, 1);
  EXPECT_EQ(halfGreen[0], 0);
}

TEST_F(ContextTest, ImageViewsDrawTheirPictureUpright) {
  flip();
  cg::Bitmap pixels(1, 2);
  pixels.row(0)[0] = 255, pixels.row(0)[3] = 255;  // top: red
  pixels.row(1)[2] = 255, pixels.row(1)[3] = 255;  // bottom: blue
  id picture = msg::imageWithCGImage(UIImage, objc::make<cg::Image>(pixels).get());
  id imageView = msg::initWithImage(msg::alloc(UIImageView), picture);
  // Stretches the 1 × 2 picture over 4 × 4, two memory rows for each picture row. The checks read
  // rows 0 and 3, away from the seam where scaling could blend the colours.
  msg::setFrame(imageView, CGRectMake(0, 0, 4, 4));
  msg::renderInContext(msg::layer(imageView), context);
  EXPECT_EQ(at(context, 1, 0), (Pixel{255, 0, 0, 255}));
  EXPECT_EQ(at(context, 1, 3), (Pixel{0, 0, 255, 255}));
}

TEST(ImageContexts, AreFlippedAtTheScreenScaleAndEmptySizesOpenNone) {
  dispatch::main::bindToCurrentThread();
  UIGraphicsBeginImageContextWithOptions(CGSizeMake(4, 4), true, 0.0);
  ASSERT_NE(UIGraphicsGetCurrentContext(), nullptr);
  EXPECT_EQ(CGBitmapContextGetWidth(UIGraphicsGetCurrentContext()), 12u) << "scale 0 is the main screen's, 3";
  // There is no flip here: the image context must arrive already flipped for the blue half to come
  // out at memory row 0.
  msg::renderInContext(msg::layer(redWithBlueTop()), UIGraphicsGetCurrentContext());
  EXPECT_EQ(at(UIGraphicsGetCurrentContext(), 0, 0), (Pixel{0, 0, 255, 255}));
  // The image has to be taken while its context is still current. Its size is in points, 12 pixels
  // / 3 = 4.
  id picture = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  EXPECT_EQ(msg::size(picture), CGSizeMake(4, 4));
  EXPECT_EQ(msg::scale(picture), 3.0);
  EXPECT_EQ(UIGraphicsGetCurrentContext(), nullptr);

  UIGraphicsBeginImageContextWithOptions(CGSizeMake(0, 10), true, 0.0);
  EXPECT_EQ(UIGraphicsGetCurrentContext(), nullptr);
  EXPECT_EQ(UIGraphicsGetImageFromCurrentImageContext(), nullptr);
  UIGraphicsEndImageContext();
}

// Regression: a size or scale too large for any bitmap, infinite or not a number, was converted to a pixel
// count unchecked (undefined behaviour, caught by clang's float-cast-overflow check).
TEST(ImageContexts, SizesNoBitmapCanHoldOpenNone) {
  dispatch::main::bindToCurrentThread();
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct Case {
    CGSize size;
    double scale;
  };
  // The sizes and scales fail in different ways: some are infinite or not a number, 1e300 is
  // finite but beyond any integer type, and 4e9 fits a 64-bit count but not a signed 32-bit one.
  for (const Case& c : {Case{{inf, 10}, 1}, Case{{10, -inf}, 1}, Case{{1e300, 1e300}, 1}, Case{{nan, 10}, 1},
                        Case{{10, 10}, inf}, Case{{10, 10}, 1e300}, Case{{4e9, 1}, 1}}) {
    UIGraphicsBeginImageContextWithOptions(c.size, false, c.scale);
    EXPECT_EQ(UIGraphicsGetCurrentContext(), nullptr)
        << c.size.width << " x " << c.size.height << " @" << c.scale;
    UIGraphicsEndImageContext();
  }
}

}  // namespace
