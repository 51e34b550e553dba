// The C functions: which bitmap contexts can be made, nil handling, ownership, the transform order, and
// images as copies.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cg/CoreGraphics.h"

namespace {

// Starting from a request that would be accepted, such as 2 × 2 at 8 bits with 8 bytes per row,
// the rows spoil the size, stride, memory, format or colour space, and each must yield null. The
// row length has to be exactly 4 × width, so 12 and 4 both fail for width 2. In the overflow row,
// 4 × 2^62 wraps to 0 in a 64-bit size_t and so equals the given stride; a check of the stride
// alone would let it through.
TEST(BitmapContextCreate, RefusesAttributesOtherThanOwnedPremultipliedRGBA) {
  CGColorSpaceRef rgb = CGColorSpaceCreateDeviceRGB();
  uint32_t memory[4] = {};
  const uint32_t info = kCGImageAlphaPremultipliedLast;
  struct {
    const char* name;
    void* data;
    size_t width, height, bits, bytesPerRow;
    CGColorSpaceRef space;
    uint32_t info;
  } refused[] = {
      {"zero width", nullptr, 0, 2, 8, 0, rgb, info},
      {"zero height", nullptr, 2, 0, 8, 8, rgb, info},
      {"padded rows", nullptr, 2, 2, 8, 12, rgb, info},
      {"short rows", nullptr, 2, 2, 8, 4, rgb, info},
      {"caller's memory", memory, 2, 2, 8, 8, rgb, info},
      {"16 bits per component", nullptr, 2, 2, 16, 8, rgb, info},
      {"other alpha layout", nullptr, 2, 2, 8, 8, rgb, info + 1},
      {"no alpha info", nullptr, 2, 2, 8, 8, rgb, 0},
      {"nil colour space", nullptr, 2, 2, 8, 8, nullptr, info},
      {"too wide", nullptr, 16385, 1, 8, 4 * 16385, rgb, info},
      {"too many pixels", nullptr, 16384, 16384 + 1, 8, 4 * 16384, rgb, info},
      {"size overflowing", nullptr, size_t(1) << 62, 4, 8, 0, rgb, info},
  };
  for (const auto& c : refused) {
    CGContextRef context =
        CGBitmapContextCreate(c.data, c.width, c.height, c.bits, c.bytesPerRow, c.space, c.info);
    EXPECT_EQ(context, nullptr) << c.name;
    // Does nothing for the expected null, and frees the context if one was made after all, since
    // EXPECT_EQ lets the loop go on.
    CGContextRelease(context);
  }
  CGColorSpaceRelease(rgb);
}

TEST(BitmapContextCreate, MakesATransparentContextWithTheGivenLayout) {
  CGColorSpaceRef rgb = CGColorSpaceCreateDeviceRGB();
  CGContextRef context = CGBitmapContextCreate(nullptr, 3, 2, 8, 12, rgb, kCGImageAlphaPremultipliedLast);
  CGColorSpaceRelease(rgb);  // the context does not need it afterwards
  // Fatal, because the ctm() call below dereferences the pointer.
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(CGBitmapContextGetWidth(context), 3u);
  EXPECT_EQ(CGBitmapContextGetHeight(context), 2u);
  EXPECT_EQ(CGBitmapContextGetBytesPerRow(context), 12u);
  ASSERT_NE(CGBitmapContextGetData(context), nullptr);
  // 12 bytes per row × 2 rows = 24 bytes, the whole bitmap.
  std::vector<uint8_t> zeros(24, 0);
  EXPECT_EQ(std::memcmp(CGBitmapContextGetData(context), zeros.data(), zeros.size()), 0);
  EXPECT_EQ(context->ctm(), cg::Affine{});
  CGContextRelease(context);
}

// The calls without a result pass simply by returning; the getters must give zero or null.
TEST(CoreGraphicsFunctions, AcceptNilAndReturnZero) {
  CGColorSpaceRelease(nullptr);
  CGContextRelease(nullptr);
  CGImageRelease(nullptr);
  CGContextTranslateCTM(nullptr, 1, 2);
  CGContextScaleCTM(nullptr, 1, 2);
  EXPECT_EQ(CGBitmapContextGetData(nullptr), nullptr);
  EXPECT_EQ(CGBitmapContextGetWidth(nullptr), 0u);
  EXPECT_EQ(CGBitmapContextGetHeight(nullptr), 0u);
  EXPECT_EQ(CGBitmapContextGetBytesPerRow(nullptr), 0u);
  EXPECT_EQ(CGBitmapContextCreateImage(nullptr), nullptr);
  EXPECT_EQ(CGImageGetWidth(nullptr), 0u);
  EXPECT_EQ(CGImageGetHeight(nullptr), 0u);
}

TEST(CoreGraphicsFunctions, ReleaseFreesWhatCreateMade) {
  // The count covers every live object in the process, so the test compares against a baseline
  // rather than zero.
  size_t before = objc::Object::liveCount();
  CGColorSpaceRef rgb = CGColorSpaceCreateDeviceRGB();
  CGContextRef context = CGBitmapContextCreate(nullptr, 2, 2, 8, 8, rgb, kCGImageAlphaPremultipliedLast);
  CGImageRef image = CGBitmapContextCreateImage(context);
  // One object each for the colour space, the context and the image.
  EXPECT_EQ(objc::Object::liveCount(), before + 3);
  EXPECT_EQ(image->retainCount(), 1u);
  CGImageRelease(image);
  CGContextRelease(context);
  CGColorSpaceRelease(rgb);
  EXPECT_EQ(objc::Object::liveCount(), before);
}

TEST(CreateImage, IsACopyThatLaterDrawingLeavesAlone) {
  CGColorSpaceRef rgb = CGColorSpaceCreateDeviceRGB();
  CGContextRef context = CGBitmapContextCreate(nullptr, 2, 1, 8, 8, rgb, kCGImageAlphaPremultipliedLast);
  context->fillRect(CGRectMake(0, 0, 1, 1), cg::RGBA{0, 0, 1, 1});
  CGImageRef image = CGBitmapContextCreateImage(context);
  // Covers both pixels, including the one the image shows as blue, so an image still sharing the
  // context's memory would turn red.
  context->fillRect(CGRectMake(0, 0, 2, 1), cg::RGBA{1, 0, 0, 1});
  EXPECT_EQ(CGImageGetWidth(image), 2u);
  EXPECT_EQ(CGImageGetHeight(image), 1u);
  // Pixel 0 is opaque blue; pixel 1 was never drawn before the image was made, so it stays
  // transparent.
  EXPECT_EQ(image->bitmap().pixels, (cg::PixelMemory{0, 0, 255, 255, 0, 0, 0, 0}));
  CGImageRelease(image);
  CGContextRelease(context);
  CGColorSpaceRelease(rgb);
}

// Each call is concatenated before the current transform: the last call applies to user points first.
TEST(TransformCalls, ApplyToUserPointsInReverseOrder) {
  struct Step {
    bool translate;
    double x, y;
  };
  // In the first case (1, 1) is scaled to (2, 3), then moved to (12, 23). With the calls swapped
  // it moves first, to (11, 21), and scales to (22, 63).
  struct {
    std::vector<Step> steps;
    CGPoint user, device;
  } cases[] = {
      {{{true, 10, 20}, {false, 2, 3}}, {1, 1}, {12, 23}},
      {{{false, 2, 3}, {true, 10, 20}}, {1, 1}, {22, 63}},
      {{{true, 0, 812}, {false, 1, -1}}, {5, 12}, {5, 800}},
      {{{false, 3, 3}, {true, 0, 812}, {false, 1, -1}}, {5, 12}, {15, 2400}},
  };
  CGColorSpaceRef rgb = CGColorSpaceCreateDeviceRGB();
  for (const auto& c : cases) {
    // The transform accumulates over calls, so each case needs a new context; nothing is drawn, so
    // one pixel is enough.
    CGContextRef context = CGBitmapContextCreate(nullptr, 1, 1, 8, 4, rgb, kCGImageAlphaPremultipliedLast);
    for (const Step& s : c.steps) {
      if (s.translate)
        CGContextTranslateCTM(context, s.x, s.y);
      else
        CGContextScaleCTM(context, s.x, s.y);
    }
    // Exact comparison works because all the values are small whole numbers, which doubles hold
    // exactly.
    EXPECT_EQ(context->ctm().apply(c.user), c.device)
        << "case from user (" << c.user.x << ", " << c.user.y << ")";
    CGContextRelease(context);
  }
  CGColorSpaceRelease(rgb);
}

// The two transforms don't commute, so a swapped order shows: the origin goes to (-4, 7) and then
// (-5, 0), whereas rotating first would end at (-1.5, 5).
TEST(AffineAfter, AppliesTheFirstTransformFirst) {
  const cg::Affine rotate{0.6, 0.8, -0.8, 0.6, 3, -1}, shear{1, 0, 0.5, 2, -4, 7};
  // The origin isolates the translation, and the unit points add one matrix column each.
  for (CGPoint p : {CGPoint{0, 0}, CGPoint{1, 0}, CGPoint{0, 1}, CGPoint{-2.5, 4}}) {
    CGPoint once = rotate.after(shear).apply(p), twice = rotate.apply(shear.apply(p));
    // 0.6 and 0.8 have no exact binary form, so the two routes may round differently.
    EXPECT_NEAR(once.x, twice.x, 1e-12);
    EXPECT_NEAR(once.y, twice.y, 1e-12);
  }
}

}  // namespace
