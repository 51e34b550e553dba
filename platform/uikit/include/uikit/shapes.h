// Pictures drawn from shapes: the platform's own small artwork (switch tracks and knobs, slider thumbs,
// chevrons, status-bar glyphs, platters), filled by signed distance so edges are anti-aliased.
//
// A shape is a signed distance in pixels (negative inside). `fill` paints a straight colour through a shape
// over what the bitmap holds (premultiplied, source over); `erase` cuts a shape out; `mask` keeps only what
// lies inside. `picture` makes a UIImage of a size in points at a scale, drawn by a function given the pixels
// and the scale. Pure functions of their arguments: any thread.
#pragma once

#include <functional>

#include "cg/CGGeometry.h"
#include "cg/bitmap.h"
#include "objc/object.h"

namespace ui::shapes {

// A shape's distance and the box it lies in: pixels whose centres are half a pixel or more outside the box
// are not covered at all, so painting visits only the box.
struct Distance {
  std::function<double(double x, double y)> distance;
  double x0, y0, x1, y1;
  double operator()(double x, double y) const { return distance(x, y); }
};

Distance roundedRect(double x, double y, double w, double h, double r);
Distance circle(double cx, double cy, double r);
// A stroke of `width` along the segment from (x0, y0) to (x1, y1), with round ends.
Distance segment(double x0, double y0, double x1, double y1, double width);
// Inside either shape.
Distance either(Distance a, Distance b);

void fill(cg::Bitmap& bitmap, cg::RGBA colour, const Distance& shape);
void erase(cg::Bitmap& bitmap, const Distance& shape);
void mask(cg::Bitmap& bitmap, const Distance& shape);

// A UIImage of `size` points at `scale`, transparent until `paint` draws in pixels (it is given the scale).
objc::id picture(CGSize size, double scale, const std::function<void(cg::Bitmap&, double)>& paint);

}  // namespace ui::shapes
