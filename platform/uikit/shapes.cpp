// Anti-aliased shapes drawn into bitmaps, and pictures made of them.
#include "uikit/shapes.h"

#include <algorithm>
#include <cmath>

#include "uikit/views.h"

namespace ui::shapes {

namespace {

// Samples the distance once, at the pixel's centre, and takes it to be in pixels: a centre on the
// edge is half covered, one half a pixel or more inside is full, and one 0.25 outside gets 0.25.
double coverage(const Distance& shape, int x, int y) {
  return std::clamp(0.5 - shape(x + 0.5, y + 0.5), 0.0, 1.0);
}

// The pixels [x0, x1) × [y0, y1) of `bitmap` that `shape` may cover.
struct Span {
  int x0, y0, x1, y1;
};
// The extra pixel on each side leaves room for the soft edge. Clamping to the bitmap lets callers
// index rows unchecked, and a shape wholly off one side gives an empty range.
Span reach(const cg::Bitmap& bitmap, const Distance& shape) {
  auto clampTo = [](double v, int n) { return int(std::clamp(v, 0.0, double(n))); };
  return {clampTo(std::floor(shape.x0) - 1, bitmap.width), clampTo(std::floor(shape.y0) - 1, bitmap.height),
          clampTo(std::ceil(shape.x1) + 1, bitmap.width), clampTo(std::ceil(shape.y1) + 1, bitmap.height)};
}

}  // namespace

// Measures from the rectangle's centre, where abs folds the four corners into one. The corner
// circles fit only while r is at most half the shorter side.
Distance roundedRect(double x, double y, double w, double h, double r) {
  auto distance = [=](double px, double py) {
    double qx = std::abs(px - (x + w / 2)) - (w / 2 - r), qy = std::abs(py - (y + h / 2)) - (h / 2 - r);
    // Beside an edge one term is 0, and hypot(a, 0) is exactly a: hypot is needed at the corners only.
    double outside = qx > 0 && qy > 0 ? std::hypot(qx, qy) : std::max(qx, 0.0) + std::max(qy, 0.0);
    // Shrinking the box by r and then subtracting r rounds the corners. At the centre of a 10 × 10
    // box with r = 2, both terms are -3, so the result is 0 - 3 - 2 = -5, the depth below the
    // nearest edge.
    return outside + std::min(std::max(qx, qy), 0.0) - r;
  };
  return {distance, x, y, x + w, y + h};
}

Distance circle(double cx, double cy, double r) {
  return {[=](double px, double py) { return std::hypot(px - cx, py - cy) - r; }, cx - r, cy - r, cx + r,
          cy + r};
}

// Distance to the nearest point of the line less half the width, which gives the stroke round
// ends.
Distance segment(double x0, double y0, double x1, double y1, double width) {
  auto distance = [=](double px, double py) {
    double dx = x1 - x0, dy = y1 - y0, length = dx * dx + dy * dy;
    // The clamp keeps the nearest point between the two ends. A segment of no length would divide
    // by zero, so it takes t = 0 and becomes a dot.
    double t = length > 0 ? std::clamp(((px - x0) * dx + (py - y0) * dy) / length, 0.0, 1.0) : 0.0;
    return std::hypot(px - (x0 + t * dx), py - (y0 + t * dy)) - width / 2;
  };
  const double half = width / 2;
  return {distance, std::min(x0, x1) - half, std::min(y0, y1) - half, std::max(x0, x1) + half,
          std::max(y0, y1) + half};
}

// The smaller distance wins, so overlapping parts merge and a translucent colour is not laid twice
// where they meet.
Distance either(Distance a, Distance b) {
  const double x0 = std::min(a.x0, b.x0), y0 = std::min(a.y0, b.y0), x1 = std::max(a.x1, b.x1),
               y1 = std::max(a.y1, b.y1);
  return {
      [a = std::move(a), b = std::move(b)](double px, double py) { return std::min(a(px, py), b(px, py)); },
      x0, y0, x1, y1};
}

void fill(cg::Bitmap& bitmap, cg::RGBA colour, const Distance& shape) {
  Span span = reach(bitmap, shape);
  for (int y = span.y0; y < span.y1; ++y) {
    uint8_t* row = bitmap.row(y);
    for (int x = span.x0; x < span.x1; ++x) {
      double a = colour.a * coverage(shape, x, y);
      if (a <= 0) continue;
      uint8_t* p = row + 4 * x;
      const double source[4] = {colour.r * a, colour.g * a, colour.b * a, a};
      // Source-over on premultiplied pixels. Half-opaque red over opaque white gives green 0 + 255
      // * 0.5 + 0.5 = 128. Adding 0.5 before the cast rounds to nearest.
      for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(255 * source[k] + p[k] * (1 - a) + 0.5);
    }
  }
}

// Scales alpha together with the colours, so pixels stay premultiplied.
void erase(cg::Bitmap& bitmap, const Distance& shape) {
  Span span = reach(bitmap, shape);
  for (int y = span.y0; y < span.y1; ++y) {
    uint8_t* row = bitmap.row(y);
    for (int x = span.x0; x < span.x1; ++x) {
      double keep = 1 - coverage(shape, x, y);
      if (keep >= 1) continue;
      for (int k = 0; k < 4; ++k) row[4 * x + k] = static_cast<uint8_t>(row[4 * x + k] * keep + 0.5);
    }
  }
}

// The reverse of erase: it keeps what the shape covers. It walks the whole bitmap rather than the
// shape's reach, because pixels far from the shape must be cleared too.
void mask(cg::Bitmap& bitmap, const Distance& shape) {
  for (int y = 0; y < bitmap.height; ++y) {
    uint8_t* row = bitmap.row(y);
    for (int x = 0; x < bitmap.width; ++x) {
      double keep = coverage(shape, x, y);
      if (keep >= 1) continue;
      for (int k = 0; k < 4; ++k) row[4 * x + k] = static_cast<uint8_t>(row[4 * x + k] * keep + 0.5);
    }
  }
}

// Rounds the size to whole pixels, at least 1 × 1. `paint` works in pixels and must multiply its
// points by the scale it is given: 8 × 13 points at scale 3 is a bitmap of 24 × 39.
objc::id picture(CGSize size, double scale, const std::function<void(cg::Bitmap&, double)>& paint) {
  cg::Bitmap pixels(std::max(1, int(std::lround(size.width * scale))),
                    std::max(1, int(std::lround(size.height * scale))));
  paint(pixels, scale);
  return objc::make<Image>(objc::make<cg::Image>(std::move(pixels), false), scale);
}

}  // namespace ui::shapes
