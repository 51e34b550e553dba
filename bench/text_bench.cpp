// Text: drawing a label a second time, its glyphs in the cache and its lines laid out, against its first
// draw, which shapes the text and rasterises every glyph.
#include <cmath>

#include "cg/CoreGraphics.h"
#include "dispatch/dispatch.h"
#include "foundation/objects.h"
#include "harness.h"
#include "uikit/UIKit.h"

namespace {

// A flipped 375 × 40 point context at the screen's scale, as an image context is.
CGContextRef screenContext() {
  CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
  CGContextRef context =
      CGBitmapContextCreate(nullptr, 1125, 120, 8, 1125 * 4, space, kCGImageAlphaPremultipliedLast);
  CGColorSpaceRelease(space);
  CGContextTranslateCTM(context, 0, 120);
  CGContextScaleCTM(context, 3, -3);
  return context;
}

void LabelDrawnAgain(benchmark::State& state) {
  dispatch::main::bindToCurrentThread();
  CGContextRef context = screenContext();
  bench::PairTimer timer;
  int fresh = 0;
  for (auto _ : state) {
    // A size not drawn before (1/64 pixel apart), so the first draw finds none of its glyphs cached.
    double points = 17 + double(fresh++ % 3000) / 192;
    objc::id label = msg::initWithFrame(msg::alloc(UILabel), CGRectMake(0, 0, 375, 40));
    msg::setText(label, fnd::string("Friday, 18 December · Swipe up to open"));
    msg::setFont(label, msg::systemFontOfSize(UIFont, points));
    objc::id layer = msg::layer(label);
    timer.timeReference([&] { msg::renderInContext(layer, context); });
    timer.timeOurs([&] { msg::renderInContext(layer, context); });
  }
  CGContextRelease(context);
  timer.report(state, {"label drawn a second time", 0.2, "its first draw"});
}

}  // namespace

BENCHMARK(LabelDrawnAgain)->MinTime(1.0)->Unit(benchmark::kMillisecond);
