// Comparing screens by colour difference, and the difference picture a failure leaves.
#include <gtest/gtest.h>

#include <cmath>

#include "snapshot.h"

namespace {

namespace snap = sim::snapshot;

// Pairs of CIELAB colours with their CIEDE2000 differences, from the test data published with the formula
// (Sharma, Wu and Dalal, 2005), which Little CMS checks itself against.
TEST(ColourDifference, MatchesThePublishedCiede2000Pairs) {
  struct Case {
    cmsCIELab a, b;
    double difference;
  };
  // The blue pairs lie at hues where the formula's rotation term acts. The pair that starts from
  // zero chroma has no hue on one side, and the wide ones check large differences as well as
  // slight ones.
  const Case cases[] = {
      {{50.0000, 2.6772, -79.7751}, {50.0000, 0.0000, -82.7485}, 2.0425},
      {{50.0000, 3.1571, -77.2803}, {50.0000, 0.0000, -82.7485}, 2.8615},
      {{50.0000, 2.8361, -74.0200}, {50.0000, 0.0000, -82.7485}, 3.4412},
      {{50.0000, 0.0000, 0.0000}, {50.0000, -1.0000, 2.0000}, 2.3669},
      {{50.0000, 2.5000, 0.0000}, {73.0000, 25.0000, -18.0000}, 27.1492},
      {{50.0000, 2.5000, 0.0000}, {61.0000, -5.0000, 29.0000}, 22.8977},
      {{50.0000, 2.5000, 0.0000}, {56.0000, -27.0000, -3.0000}, 31.9030},
      {{50.0000, 2.5000, 0.0000}, {58.0000, 24.0000, 15.0000}, 19.4535},
      {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
  };
  for (const Case& c : cases) {
    // The published differences are rounded to four decimals, so 1e-4 leaves room for that
    // rounding and little else.
    EXPECT_NEAR(snap::colourDifference(c.a, c.b), c.difference, 1e-4)
        << c.a.L << " " << c.a.a << " " << c.a.b;
    EXPECT_NEAR(snap::colourDifference(c.b, c.a), c.difference, 1e-4);  // symmetric
  }
}

// sRGB's primaries and white in CIELAB under D50, as colour references give them.
TEST(ColourDifference, ReadsPixelsAsSrgbInD50Lab) {
  struct Case {
    uint8_t r, g, b;
    // `bb` is Lab's b; the plain name is already taken by the blue byte.
    double L, a, bb;
  };
  // Blue tells the white points apart best: under D65 its b would be near -108, far outside the
  // 0.2 allowed below.
  const Case cases[] = {
      {255, 255, 255, 100, 0, 0},         {0, 0, 0, 0, 0, 0},
      {255, 0, 0, 54.29, 80.80, 69.89},   {0, 255, 0, 87.82, -79.29, 80.99},
      {0, 0, 255, 29.57, 68.30, -112.03},
  };
  for (const Case& c : cases) {
    cmsCIELab lab = snap::lab(c.r, c.g, c.b);
    EXPECT_NEAR(lab.L, c.L, 0.1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_NEAR(lab.a, c.a, 0.2) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_NEAR(lab.b, c.bb, 0.2) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
}

// A small opaque screen: a gradient, so that neighbouring pixels differ.
cg::Bitmap screen(int w = 40, int h = 30) {
  cg::Bitmap b(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = b.row(y) + 4 * x;
      // At the default size the largest values are 6 * 39 = 234 and 8 * 29 = 232. A width above 43
      // or a height above 32 would wrap the byte and make the gradient jump.
      p[0] = uint8_t(6 * x), p[1] = uint8_t(8 * y), p[2] = 120, p[3] = 255;
    }
  return b;
}

void paint(cg::Bitmap& b, int x, int y, uint8_t r, uint8_t g, uint8_t bl) {
  uint8_t* p = b.row(y) + 4 * x;
  // Alpha keeps its value, so a painted pixel differs in colour alone. The coordinates are not
  // checked against the bitmap.
  p[0] = r, p[1] = g, p[2] = bl;
}

TEST(ScreenComparison, AScreenAgainstItselfHoldsAndOnePixelChangedFailsExactlyThere) {
  const cg::Bitmap reference = screen();
  snap::Comparison same = snap::compare(reference, screen(), std::nullopt);
  EXPECT_EQ(same.differing, 0);
  EXPECT_EQ(same.largest, 0);

  cg::Bitmap changed = screen();
  paint(changed, 17, 9, 250, 10, 10);
  snap::Comparison one = snap::compare(reference, changed, std::nullopt);
  EXPECT_EQ(one.differing, 1);
  EXPECT_EQ(one.near, 0);
  // The box is half-open: x1 and y1 lie one past the last differing pixel, so the single pixel
  // (17, 9) gives 17, 9, 18, 10.
  EXPECT_EQ(std::vector<int>({one.x0, one.y0, one.x1, one.y1}), std::vector<int>({17, 9, 18, 10}));
  // Read from the reference, since `changed` has already lost its old colour here.
  const uint8_t* was = reference.row(9) + 4 * 17;
  EXPECT_DOUBLE_EQ(one.largest,
                   snap::colourDifference(snap::lab(was[0], was[1], was[2]), snap::lab(250, 10, 10)));

  // Two more far apart: the box holds all three.
  paint(changed, 2, 25, 0, 0, 0);
  paint(changed, 39, 0, 255, 255, 255);
  snap::Comparison three = snap::compare(reference, changed, std::nullopt);
  EXPECT_EQ(three.differing, 3);
  // The pixels are (17, 9), (2, 25) and (39, 0): x runs from 2 to 39 and y from 0 to 25, and the
  // ends are one more.
  EXPECT_EQ(std::vector<int>({three.x0, three.y0, three.x1, three.y1}), std::vector<int>({2, 0, 40, 26}));
}

TEST(ScreenComparison, ATolerancePassesThePixelsWithinIt) {
  const cg::Bitmap reference = screen();
  cg::Bitmap changed = screen();
  const uint8_t* was = reference.row(5) + 4 * 5;
  paint(changed, 5, 5, uint8_t(was[0] + 1), was[1], was[2]);  // one level: a slight difference
  paint(changed, 30, 20, 255, 255, 0);                        // a plain one
  const double slight =
      snap::colourDifference(snap::lab(was[0], was[1], was[2]), snap::lab(was[0] + 1, was[1], was[2]));
  // The slight change must lie strictly between 0 and 1, or the tolerance of 1.0 below would not
  // separate the two pixels.
  ASSERT_GT(slight, 0);
  ASSERT_LT(slight, 1);

  snap::Comparison exact = snap::compare(reference, changed, std::nullopt);
  // Without a tolerance even a single level in one channel counts as differing.
  EXPECT_EQ(exact.differing, 2);
  std::vector<snap::Mark> marks;
  snap::Comparison tolerant = snap::compare(reference, changed, 1.0, &marks);
  EXPECT_EQ(tolerant.differing, 1);
  EXPECT_EQ(tolerant.near, 1);
  // A pixel within the tolerance does not stretch the box: (5, 5) stays outside it.
  EXPECT_EQ(std::vector<int>({tolerant.x0, tolerant.y0, tolerant.x1, tolerant.y1}),
            std::vector<int>({30, 20, 31, 21}));
  // The tolerance sorts the pixels but leaves the largest difference as measured.
  EXPECT_EQ(tolerant.largest, exact.largest);
  // Marks run row by row, 40 to a row, so pixel (x, y) is at y * 40 + x: here 205, and 830 for the
  // next.
  EXPECT_EQ(marks[5 * 40 + 5], snap::Mark::Near);
  EXPECT_EQ(marks[20 * 40 + 30], snap::Mark::Differs);
  EXPECT_EQ(marks[0], snap::Mark::Same);
  // Exactly at the tolerance still passes: only a difference beyond it counts.
  EXPECT_EQ(snap::compare(reference, changed, slight).differing, 1);
  // `nextafter` gives the closest double below `slight`, so the smallest possible step moves the
  // pixel from near to differing. This needs `slight` computed with the same argument order as the
  // comparison, reference first.
  EXPECT_EQ(snap::compare(reference, changed, std::nextafter(slight, 0.0)).differing, 2);
}

TEST(DiffPicture, ShowsReferenceScreenAndDifferenceSideBySide) {
  const int w = 40, h = 30;
  const cg::Bitmap reference = screen(w, h);
  cg::Bitmap changed = screen(w, h);
  paint(changed, 20, 15, 255, 0, 255);
  std::vector<snap::Mark> marks;
  snap::Comparison found = snap::compare(reference, changed, std::nullopt, &marks);
  cg::Bitmap diff = snap::diffPicture(reference, changed, found, marks);
  // Three panels of the screen's width with a gap between each two; the height gains nothing.
  ASSERT_EQ(diff.width, 3 * w + 2 * snap::kGap);
  ASSERT_EQ(diff.height, h);
  // Both helpers return alpha too, so the equalities below also require opaque pixels.
  auto at = [&diff](int x, int y) {
    const uint8_t* p = diff.row(y) + 4 * x;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  auto of = [](const cg::Bitmap& b, int x, int y) {
    const uint8_t* p = b.row(y) + 4 * x;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  const std::vector<int> red{255, 0, 0, 255}, grey{128, 128, 128, 255};
  const int third = 2 * (w + snap::kGap);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // ASSERT ends the test at the first wrong pixel instead of reporting up to 1200 of them.
      ASSERT_EQ(at(x, y), of(reference, x, y)) << x << "," << y;
      ASSERT_EQ(at(w + snap::kGap + x, y), of(changed, x, y)) << x << "," << y;
    }
  // The first and last column of each gap, which catches a panel that is shifted or too wide by
  // one.
  for (int x : {w, w + snap::kGap - 1, 2 * w + snap::kGap, third - 1}) EXPECT_EQ(at(x, 7), grey) << x;
  EXPECT_EQ(at(third + 20, 15), red);
  // The frame: kFrameWidth red pixels starting kFrameMargin + kFrameWidth outside the box, faded grey
  // between it and the pixel.
  const int ring = snap::kFrameMargin + snap::kFrameWidth;
  EXPECT_EQ(at(third + 20 - ring, 15), red);
  // The box's right edge is 21, exclusive, so the frame's last column is 21 + ring - 1, while on
  // the left it starts at 20 - ring.
  EXPECT_EQ(at(third + 21 + ring - 1, 15), red);
  EXPECT_EQ(at(third + 20, 15 - ring), red);
  EXPECT_NE(at(third + 20 - ring - 1, 15), red);
  // The frame covers 20 - ring up to 20 - kFrameMargin - 1, so this is the first column inside it.
  EXPECT_NE(at(third + 20 - snap::kFrameMargin, 15), red);
  EXPECT_NE(at(third + 19, 15), red);
  // Elsewhere the reference faded towards white in grey: lighter than it, and no colour.
  std::vector<int> faded = at(third + 2, 2);
  EXPECT_EQ(faded[0], faded[1]);
  EXPECT_EQ(faded[1], faded[2]);
  // The reference at (2, 2) is 12, 16, 120, so a grey this light cannot be its plain grey version.
  EXPECT_GE(faded[0], 191);
}

}  // namespace
