// The status bar's views and glyphs.
#include "uikit/status_bar.h"

#include "foundation/objects.h"
#include "uikit/UIKit.h"
#include "uikit/label.h"
#include "uikit/shapes.h"
#include "uikit/views.h"

namespace ui {

namespace {

// The signal bars and battery, 48 × 12 points.
objc::id statusGlyphs(double scale, cg::RGBA c) {
  using namespace shapes;
  return picture({48, 12}, scale, [c](cg::Bitmap& b, double s) {
    const cg::RGBA faint{c.r, c.g, c.b, c.a * 0.4};
    const double heights[] = {4, 6.5, 9, 11.5};
    // Bars stand on the bottom edge, 4.5 points apart. The last spans 13.5 to 16.5, clear of the
    // battery at 22.
    for (int i = 0; i < 4; ++i)
      fill(b, c, roundedRect((i * 4.5) * s, (12 - heights[i]) * s, 3 * s, heights[i] * s, 0.8 * s));
    // The battery: a faint outline, its charge, and the nub at the right.
    double x = 22, y = 0.5, w = 23, h = 11;
    fill(b, faint, roundedRect(x * s, y * s, w * s, h * s, 2.6 * s));
    // Clears all but a one-point rim of the faint body. The charge has to be filled after this, or
    // it would be erased too.
    erase(b, roundedRect((x + 1) * s, (y + 1) * s, (w - 2) * s, (h - 2) * s, 1.8 * s));
    // The charge is a fixed four fifths of the room inside: 19 * 0.8 = 15.2 points, from 24 to
    // 39.2.
    fill(b, c, roundedRect((x + 2) * s, (y + 2) * s, (w - 4) * 0.8 * s, (h - 4) * s, 1.2 * s));
    fill(b, faint, roundedRect((x + w + 0.5) * s, 4 * s, 1.5 * s, 4 * s, 0.7 * s));
  });
}

}  // namespace

// Lays the bar out once for `width`: at 375 the glyphs span 313 to 361. The time label is returned
// without text, for the caller to set.
StatusBar makeStatusBar(double width, cg::RGBA content) {
  double scale = Screen::main()->scale();
  objc::id bar = msg::initWithFrame(msg::alloc(UIView), CGRectMake(0, 0, width, 44));
  objc::id time = msg::initWithFrame(msg::alloc(UILabel), CGRectMake(18, 12, 64, 20));
  msg::setTextColor(time, objc::make<Color>(content));
  msg::setFont(time, msg::systemFontOfSize_weight(UIFont, 15, UIFontWeightSemibold));
  msg::setTextAlignment(time, NSTextAlignmentCenter);
  msg::addSubview(bar, time);
  objc::id glyphs = msg::initWithImage(msg::alloc(UIImageView), statusGlyphs(scale, content));
  msg::setFrame(glyphs, CGRectMake(width - 62, 16, 48, 12));
  msg::addSubview(bar, glyphs);
  return {bar, time};
}

}  // namespace ui
