// The screen compositor: windows by level over black, opacity during fades, z order, pictures at the screen
// scale, clipping, and effect views that blur what lies behind them (also inside translucent groups).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "cg/CoreGraphics.h"
#include "cg/blur.h"
#include "dispatch/dispatch.h"
#include "render.h"
#include "uikit/UIKit.h"
#include "uikit/compositor.h"
#include "uikit/views.h"

namespace {

using objc::id;
using Pixel = std::array<int, 4>;

const Pixel kBlack{0, 0, 0, 255}, kWhite{255, 255, 255, 255};

// A light backdrop's tint over grey v: 0.3 × 255 + 0.7 × v; a dark one's: 0.73 × 0.11 × 255 + 0.27 × v.
double lightOver(double v) {
  return 76.5 + 0.7 * v;
}
double darkOver(double v) {
  return 0.73 * 0.11 * 255 + 0.27 * v;
}

class CompositorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::main::bindToCurrentThread();
    ui::Screen::main()->configure(CGSizeMake(40, 60), 2);
  }
  void TearDown() override { ui::Screen::main()->configure(CGSizeMake(375, 812), 3); }

  static id colour(double r, double g, double b, double a = 1) {
    return msg::colorWithRed_green_blue_alpha(UIColor, r, g, b, a);
  }
  static id box(CGRect frame, id background = nullptr) {
    id v = msg::initWithFrame(msg::alloc(UIView), frame);
    if (background) msg::setBackgroundColor(v, background);
    return v;
  }
  static id effectView(CGRect frame, int64_t style) {
    id v = msg::initWithEffect(msg::alloc(UIVisualEffectView), msg::effectWithStyle(UIBlurEffect, style));
    msg::setFrame(v, frame);
    return v;
  }
  // A shown window; the fixture keeps it for the test.
  id window(CGRect frame, double level, id background = nullptr) {
    id w = msg::initWithFrame(msg::alloc(UIWindow), frame);
    msg::setWindowLevel(w, level);
    if (background) msg::setBackgroundColor(w, background);
    msg::makeKeyAndVisible(w);
    windows.push_back(w);
    return w;
  }
  // A full-screen window: black on the left half, white on the right.
  id hardEdge(double level = 0) {
    id w = window(CGRectMake(0, 0, 40, 60), level, colour(0, 0, 0));
    msg::addSubview(w, box(CGRectMake(20, 0, 20, 60), colour(1, 1, 1)));
    return w;
  }

  // The pixel at the centre of point (x, y), and the screen's pixels at it.
  static Pixel at(const cg::Bitmap& screen, double x, double y, double scale = 2) {
    const uint8_t* p = screen.row(int(y * scale)) + 4 * int(x * scale);
    return {p[0], p[1], p[2], p[3]};
  }

  std::vector<id> windows;
};

TEST_F(CompositorTest, WindowsDrawByLevelOverBlackAndHiddenOnesNot) {
  window(CGRectMake(0, 0, 10, 30), 1000, colour(1, 0, 0));  // shown first, in front
  window(CGRectMake(0, 0, 40, 30), -3, colour(0, 0, 1));
  window(CGRectMake(0, 0, 20, 30), 0, colour(0, 1, 0));
  window(CGRectMake(30, 40, 10, 10), 5, colour(1, 1, 1));  // placed at its frame's origin
  id hidden = window(CGRectMake(0, 0, 40, 60), 2000, colour(1, 1, 0));
  msg::setHidden(hidden, true);

  cg::Bitmap screen = ui::compositeScreen();
  ASSERT_EQ(screen.width, 80);
  ASSERT_EQ(screen.height, 120);
  EXPECT_EQ(at(screen, 5, 15), (Pixel{255, 0, 0, 255}));
  EXPECT_EQ(at(screen, 15, 15), (Pixel{0, 255, 0, 255}));
  EXPECT_EQ(at(screen, 30, 15), (Pixel{0, 0, 255, 255}));
  EXPECT_EQ(at(screen, 35, 45), kWhite);
  EXPECT_EQ(at(screen, 29, 45), kBlack) << "where no window draws the screen is opaque black";
  EXPECT_EQ(at(screen, 35, 39), kBlack);
}

TEST_F(CompositorTest, AFadeShowsTheOpacityOfThisMoment) {
  id w = window(CGRectMake(0, 0, 40, 60), 0);
  id white = box(CGRectMake(0, 0, 40, 60), colour(1, 1, 1));
  msg::addSubview(w, white);
  msg::animateWithDuration_delay_options_animations_completion(
      UIView, 0.2, 0.0, 0, [&] { msg::setAlpha(white, 0.0); }, [](bool) {});
  EXPECT_EQ(at(ui::compositeScreen(), 10, 10), kWhite) << "the fade has not started";
  dispatch::main::advance(0.1);
  Pixel half = at(ui::compositeScreen(), 10, 10);
  EXPECT_NEAR(half[0], 128, 1) << "half way through, white at 0.5 over black";
  EXPECT_EQ(half[3], 255);
  dispatch::main::advance(0.1);
  EXPECT_EQ(at(ui::compositeScreen(), 10, 10), kBlack);
}

TEST_F(CompositorTest, ZOrderFollowsTheLayerTreeWithPlainLayersAmongViews) {
  id w = window(CGRectMake(0, 0, 40, 60), 0);
  id front = box(CGRectMake(0, 0, 20, 60), colour(1, 0, 0));
  msg::setZPosition(msg::layer(front), 1.0);  // added first, drawn last
  msg::addSubview(w, front);
  auto plain = objc::make<ui::Layer>();
  plain->setFrame(CGRectMake(0, 0, 30, 60));
  plain->setBackgroundColor(colour(0, 1, 0));
  objc::cast<ui::View>(w)->layer()->addSublayer(plain);
  msg::addSubview(w, box(CGRectMake(25, 0, 15, 60), colour(0, 0, 1)));

  cg::Bitmap screen = ui::compositeScreen();
  EXPECT_EQ(at(screen, 5, 30), (Pixel{255, 0, 0, 255}));
  EXPECT_EQ(at(screen, 22, 30), (Pixel{0, 255, 0, 255}));
  EXPECT_EQ(at(screen, 27, 30), (Pixel{0, 0, 255, 255}))
      << "the view added after the plain layer is above it";
}

id pictureOf(int w, int h, const std::vector<Pixel>& pixels, double scale) {
  cg::Bitmap b(w, h);
  for (size_t i = 0; i < pixels.size(); ++i)
    for (size_t c = 0; c < 4; ++c) b.pixels[4 * i + c] = uint8_t(pixels[i][c]);
  return msg::imageWithCGImage_scale_orientation(UIImage, objc::make<cg::Image>(std::move(b)).get(), scale,
                                                 0);
}

TEST_F(CompositorTest, PicturesDrawAtTheScreenScale) {
  ui::Screen::main()->configure(CGSizeMake(20, 20), 3);
  id w = window(CGRectMake(0, 0, 20, 20), 0);
  const Pixel red{255, 0, 0, 255}, blue{0, 0, 255, 255};
  id dot = msg::initWithImage(msg::alloc(UIImageView), pictureOf(1, 1, {red}, 1));
  msg::setFrame(dot, CGRectMake(2, 3, 1, 1));
  msg::addSubview(w, dot);
  cg::Bitmap screen = ui::compositeScreen();
  ASSERT_EQ(screen.width, 60);
  int reds = 0;
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 60; ++x) {
      bool inside = x >= 6 && x < 9 && y >= 9 && y < 12;
      bool isRed = at(screen, x / 3.0, y / 3.0, 3) == red;
      reds += isRed;
      EXPECT_EQ(isRed, inside) << x << ", " << y;
    }
  EXPECT_EQ(reds, 9) << "a one-point square is 3 × 3 pixels";
  msg::removeFromSuperview(dot);

  // A 2 × 1 picture, red then blue, in a 4 × 4 point view at (10, 10).
  struct Case {
    int64_t mode;
    bool clips;
    double x, y;
    Pixel expected;
  };
  const Case cases[] = {
      {1, false, 11.5, 11.5, red}, {1, false, 12.5, 12.5, blue}, {1, false, 11, 10.5, kBlack},  // fit
      {0, false, 11, 10.5, red},   {0, false, 13, 13.5, blue},                                  // fill
      {2, false, 9, 12, red},      {2, true, 9, 12, kBlack},     {2, true, 11, 12, red},        // aspect fill
      {2, true, 13, 12, blue},     {2, false, 15, 12, blue},     {2, true, 15, 12, kBlack},
  };
  for (const Case& c : cases) {
    id view = msg::initWithImage(msg::alloc(UIImageView), pictureOf(2, 1, {red, blue}, 1));
    msg::setFrame(view, CGRectMake(10, 10, 4, 4));
    msg::setContentMode(view, c.mode);
    msg::setClipsToBounds(view, c.clips);
    msg::addSubview(w, view);
    EXPECT_EQ(at(ui::compositeScreen(), c.x, c.y, 3), c.expected)
        << "mode " << c.mode << (c.clips ? " clipped" : "") << " at " << c.x << ", " << c.y;
    msg::removeFromSuperview(view);
  }
}

TEST_F(CompositorTest, ClippingViewsKeepTheirSubtreesInside) {
  id w = window(CGRectMake(0, 0, 40, 60), 0);
  for (bool clips : {true, false}) {
    id parent = box(CGRectMake(10, 10, 10, 10));
    msg::setClipsToBounds(parent, clips);
    id child = box(CGRectMake(-5, -5, 30, 30));
    msg::addSubview(child, box(CGRectMake(0, 0, 30, 30), colour(1, 1, 1)));  // a grandchild, too
    msg::addSubview(parent, child);
    msg::addSubview(w, parent);
    cg::Bitmap screen = ui::compositeScreen();
    EXPECT_EQ(at(screen, 10, 10), kWhite);
    EXPECT_EQ(at(screen, 19.5, 19.5), kWhite);
    EXPECT_EQ(at(screen, 9.5, 15), clips ? kBlack : kWhite) << clips;
    EXPECT_EQ(at(screen, 20, 15), clips ? kBlack : kWhite) << clips;
    msg::removeFromSuperview(parent);
  }
}

TEST_F(CompositorTest, AnEffectViewOverAHardEdgeMakesASmoothRampAndKeepsTheMean) {
  hardEdge(0);
  // In a window above, wider than the screen as the tweak makes it, with a subview of its own.
  id over = window(CGRectMake(0, 0, 40, 60), 1);
  id blur = effectView(CGRectMake(0, 20, 2 * 40 + 200, 20), 1);
  msg::addSubview(blur, box(CGRectMake(2, 2, 2, 2), colour(1, 0, 0)));
  msg::addSubview(over, blur);

  cg::Bitmap screen = ui::compositeScreen();
  EXPECT_EQ(at(screen, 19.5, 10), kBlack) << "above the effect view the edge stays hard";
  EXPECT_EQ(at(screen, 20, 10), kWhite);
  EXPECT_EQ(at(screen, 3, 23), (Pixel{255, 0, 0, 255})) << "the effect view's subviews draw over the blur";

  const uint8_t* row = screen.row(2 * 30);
  double sum = 0;
  int steepest = 0;
  for (int x = 0; x < 80; ++x) {
    sum += row[4 * x];
    EXPECT_EQ(row[4 * x + 3], 255);
    EXPECT_EQ(row[4 * x], row[4 * x + 2]) << "grey stays grey";
    if (x > 0) {
      EXPECT_GE(row[4 * x] + 1, row[4 * (x - 1)]) << "the ramp rises left to right, at " << x;
      steepest = std::max(steepest, row[4 * x] - row[4 * (x - 1)]);
    }
  }
  // Sigma is 60 pixels: the slope is at most 0.7 × 255 / (60 √(2π)) ≈ 1.2 levels a pixel.
  EXPECT_LE(steepest, 3);
  EXPECT_GE(row[0], lightOver(0) + 20) << "white bleeds all the way to the left edge";
  EXPECT_LE(row[4 * 79], lightOver(255) - 20);
  EXPECT_NEAR(sum / 80, lightOver(127.5), 2) << "the blur keeps the mean";
}

TEST_F(CompositorTest, EffectViewsInTranslucentParentsBlendTheirBackdropAtThatStrength) {
  struct Case {
    const char* what;
    int64_t style;
    double parentAlpha;
    double parentGrey;  // < 0: no background
    double expected;
  };
  // Behind: flat grey 100. A parent's own background lies behind the effect view and is blurred with the
  // rest at full strength; the parent's opacity then fades the whole group.
  const Case cases[] = {
      {"dark at 0.5", 2, 0.5, -1, 0.5 * darkOver(100) + 0.5 * 100},
      {"light at 0.8", 1, 0.8, -1, 0.8 * lightOver(100) + 0.2 * 100},
      {"light at 0.8 over its parent's grey 200", 1, 0.8, 200, 0.8 * lightOver(200) + 0.2 * 100},
      {"dark at 1", 2, 1.0, -1, darkOver(100)},
  };
  for (const Case& c : cases) {
    id back = window(CGRectMake(0, 0, 40, 60), 0, colour(100 / 255.0, 100 / 255.0, 100 / 255.0));
    id parent =
        box(CGRectMake(0, 0, 40, 60),
            c.parentGrey < 0 ? nullptr : colour(c.parentGrey / 255, c.parentGrey / 255, c.parentGrey / 255));
    msg::setAlpha(parent, c.parentAlpha);
    msg::addSubview(parent, effectView(CGRectMake(0, 0, 40, 60), c.style));
    msg::addSubview(back, parent);
    cg::Bitmap screen = ui::compositeScreen();
    for (double x : {0.0, 20.0, 39.5}) {
      Pixel p = at(screen, x, 30);
      EXPECT_NEAR(p[0], c.expected, 2) << c.what << " at " << x;
      EXPECT_EQ(p[3], 255) << c.what;
    }
    msg::setHidden(back, true);
  }
}

TEST_F(CompositorTest, AClippedEffectViewBlursOnlyWhatLiesInsideTheClip) {
  id w = hardEdge(0);
  id clip = box(CGRectMake(0, 0, 20, 60));
  msg::setClipsToBounds(clip, true);
  msg::addSubview(clip, effectView(CGRectMake(0, 0, 40, 60), 1));
  msg::addSubview(w, clip);
  cg::Bitmap screen = ui::compositeScreen();
  Pixel inside = at(screen, 19.5, 30);
  EXPECT_NEAR(inside[0], lightOver(0), 2) << "the white beyond the clip is not behind the effect view";
  EXPECT_EQ(at(screen, 20, 30), kWhite);
}

TEST_F(CompositorTest, ALayerRenderClipsButDrawsNoBackdrop) {
  id root = box(CGRectMake(0, 0, 4, 4));
  msg::setClipsToBounds(root, true);
  msg::addSubview(root, box(CGRectMake(2, 0, 4, 4), colour(1, 1, 1)));  // reaches past the root, to x = 6
  msg::addSubview(root, effectView(CGRectMake(0, 0, 4, 4), 2));
  CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
  CGContextRef context = CGBitmapContextCreate(nullptr, 8, 4, 8, 32, space, kCGImageAlphaPremultipliedLast);
  msg::renderInContext(msg::layer(root), context);
  auto* row = static_cast<const uint8_t*>(CGBitmapContextGetData(context));
  EXPECT_EQ(row[4 * 1 + 3], 0) << "nothing drawn where nothing is";
  EXPECT_EQ(row[4 * 3], 255) << "the white is not blurred";
  EXPECT_EQ(row[4 * 4 + 3], 0) << "the white is clipped at the root's bounds";
  CGContextRelease(context);
  CGColorSpaceRelease(space);
}

// Regression: a translucent layer with a background and a picture faded each on its own, so the background
// showed through an opaque picture.
TEST_F(CompositorTest, OpacityFadesALayersOwnDrawingsAsOnePicture) {
  id w = window(CGRectMake(0, 0, 40, 60), 0);
  id view = msg::initWithImage(msg::alloc(UIImageView), pictureOf(1, 1, {{0, 0, 255, 255}}, 1));
  msg::setFrame(view, CGRectMake(0, 0, 10, 10));
  msg::setBackgroundColor(view, colour(1, 0, 0));
  msg::setAlpha(view, 0.5);
  msg::addSubview(w, view);
  Pixel p = at(ui::compositeScreen(), 5, 5);
  EXPECT_EQ(p[0], 0) << "no red under the opaque blue";
  EXPECT_NEAR(p[2], 128, 1);
}

// A colour drawn next after an effect view over the same pixels (a music panel over the blur) is drawn in
// the blur's own pass; over other pixels, or after another drawing, in order. Every way gives the pixels of
// the blur drawn over the frame and then each drawing after it, one by one.
TEST_F(CompositorTest, AColourAfterAnEffectViewLooksAsDrawnAfterIt) {
  const cg::RGBA tint{0.2, 0.5, 0.9, 0.7};
  struct Case {
    const char* what;
    CGRect panel;
    bool pictureBetween;
  };
  const Case cases[] = {
      {"over the same pixels", CGRectMake(0, 0, 40, 60), false},
      {"over part of them", CGRectMake(0, 10, 20, 30), false},
      {"after a picture", CGRectMake(0, 0, 40, 60), true},
  };
  id blue = pictureOf(1, 1, {{0, 0, 255, 255}}, 1);
  for (const Case& c : cases) {
    id w = hardEdge();
    msg::addSubview(w, effectView(CGRectMake(0, 0, 40, 60), 1));
    if (c.pictureBetween) {
      id picture = msg::initWithImage(msg::alloc(UIImageView), blue);
      msg::setFrame(picture, CGRectMake(5, 5, 10, 10));
      msg::addSubview(w, picture);
    }
    msg::addSubview(w, box(c.panel, colour(tint.r, tint.g, tint.b, tint.a)));
    cg::Bitmap screen = ui::compositeScreen();

    cg::Context expected(80, 120);
    expected.setCTM(cg::Affine{2, 0, 0, -2, 0, 120});  // points, top row first
    expected.fillRect(CGRectMake(0, 0, 40, 60), cg::RGBA{0, 0, 0, 1});
    expected.fillRect(CGRectMake(20, 0, 20, 60), cg::RGBA{1, 1, 1, 1});
    cg::drawBackdropOver(expected.pixelsToDrawOver(), cg::backdropLook(cg::BackdropStyle::Light, 2), 255);
    if (c.pictureBetween) {
      cg::Bitmap pixel(1, 1);
      pixel.pixels = {0, 0, 255, 255};
      expected.drawImage(CGRectMake(5, 5, 10, 10), cg::Image(std::move(pixel), true));
    }
    expected.fillRect(c.panel, tint);
    EXPECT_EQ(screen.pixels, expected.bitmap().pixels) << c.what;
    msg::setHidden(w, true);
  }
}

// The sample device's size: a lock-screen overlay at alpha 0.8 holding a dark effect view, over a wallpaper
// window whose picture has a flat top and a hard edge below.
TEST_F(CompositorTest, AFullScreenOverlayShowsTheBlurAtItsAlpha) {
  ui::Screen::main()->configure(CGSizeMake(375, 812), 3);
  id wallpaper = window(CGRectMake(0, 0, 375, 812), -2, colour(60 / 255.0, 60 / 255.0, 60 / 255.0));
  msg::addSubview(wallpaper, box(CGRectMake(0, 600, 187, 212), colour(1, 1, 1)));
  id lock = window(CGRectMake(0, 0, 375, 812), 1000);
  id overlay = msg::initWithImage(msg::alloc(UIImageView), nullptr);
  msg::setFrame(overlay, CGRectMake(0, 0, 375, 812 + 15));
  msg::addSubview(overlay, effectView(CGRectMake(0, 0, 2 * 375 + 200, 812), 2));
  msg::setAlpha(overlay, 0.8);
  msg::addSubview(lock, overlay);

  cg::Bitmap screen = ui::compositeScreen();
  ASSERT_EQ(screen.width, 1125);
  ASSERT_EQ(screen.height, 2436);
  EXPECT_NEAR(at(screen, 300, 100, 3)[0], 0.8 * darkOver(60) + 0.2 * 60, 2);
  // 7 points either side of the edge between white and grey 60: the unblurred scene shows through at 0.2,
  // and the backdrop (sigma 20 points) rises by 195 × (Φ(7 / 20) − Φ(−7 / 20)) under 0.8 × 0.27 of it.
  int rise = at(screen, 180, 700, 3)[0] - at(screen, 194, 700, 3)[0];
  EXPECT_NEAR(rise, 0.2 * 195 + 0.8 * 0.27 * 195 * std::erf(7.0 / 20 / std::sqrt(2.0)), 3);
}

}  // namespace
