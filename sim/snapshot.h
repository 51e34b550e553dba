// Comparing the screen with a reference picture, as `expect-screen` does, and the picture that shows where
// they differ.
//
// Exact by default: a pixel differs when any of its bytes does. With a tolerance, a pixel differs only when
// its colour difference exceeds it, measured as CIEDE2000 (Little CMS's) between the two colours in CIELAB
// (D50), each read as sRGB; screens are opaque, so alpha takes no part in the colour. Plain functions on
// bitmaps; any thread.
#pragma once

#include <lcms2.h>

#include <optional>
#include <vector>

#include "cg/bitmap.h"

namespace sim::snapshot {

// The CIEDE2000 difference of two CIELAB colours (the weights kL, kC, kH all 1).
double colourDifference(const cmsCIELab& a, const cmsCIELab& b);
// An sRGB colour in CIELAB under D50, as Little CMS converts it.
cmsCIELab lab(uint8_t r, uint8_t g, uint8_t b);

struct Comparison {
  long long differing = 0;  // pixels whose difference exceeds the tolerance (any difference when exact)
  long long near = 0;       // pixels that differ, but within the tolerance
  double largest = 0;       // the largest colour difference of any pixel that differs
  // The box of the differing pixels (not the near ones), in pixels: [x0, x1) × [y0, y1); empty when none.
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// How each pixel compared, row by row, for the difference picture.
enum class Mark : uint8_t { Same, Near, Differs };

// `actual` against `reference`, which must have the same size. `tolerance`: none compares bytes. `marks`,
// when given, gets a mark for every pixel.
Comparison compare(const cg::Bitmap& reference, const cg::Bitmap& actual, std::optional<double> tolerance,
                   std::vector<Mark>* marks = nullptr);

// The picture a failure leaves: the reference, the actual screen and the difference side by side, with
// kGap pixels of grey between them. The difference is the reference faded towards white, in grey, with the
// pixels that differ in red (those within the tolerance in amber) and a red frame kFrameMargin pixels
// outside the box that holds the red ones, so that a single pixel is found at a glance.
inline constexpr int kGap = 24, kFrameMargin = 6, kFrameWidth = 3;
// `where` and `marks` are what compare() found for the two.
cg::Bitmap diffPicture(const cg::Bitmap& reference, const cg::Bitmap& actual, const Comparison& where,
                       const std::vector<Mark>& marks);

}  // namespace sim::snapshot
