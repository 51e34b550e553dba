// The reference renderer: every pixel of the target is visited for every drawing step.
#include "reference.h"

#include <algorithm>
#include <cmath>

namespace reference {
namespace {

// A NaN fails the comparison and comes out as 0, as a negative does.
double unit(double v) {
  return v >= 0 ? std::min(v, 1.0) : 0.0;
}

// An alpha as the 8-bit value it is applied with, back in 0...1.
double eightBit(double alpha) {
  // 0.5 becomes round(127.5) / 255 = 128/255, about 0.502.
  return std::round(unit(alpha) * 255) / 255;
}

}  // namespace

Canvas::Canvas(int width, int height) : width_(width), height_(height) {
  // The bottom entry holds the context's own pixels. Its alpha goes unused, because
  // endTransparencyLayer leaves the last entry in place.
  stack_.emplace_back(cg::Bitmap(width, height), 1.0);
}

Canvas::Sample Canvas::locate(CGRect rect, int x, int y) const {
  // A rectangle may have a negative width or height, so its corners are put in order first.
  double x0 = std::min(rect.origin.x, rect.origin.x + rect.size.width);
  double x1 = std::max(rect.origin.x, rect.origin.x + rect.size.width);
  double y0 = std::min(rect.origin.y, rect.origin.y + rect.size.height);
  double y1 = std::max(rect.origin.y, rect.origin.y + rect.size.height);
  // The pixel centre in device space: origin bottom-left, y up.
  CGPoint centre{x + 0.5, height_ - y - 0.5};
  const cg::Affine& m = ctm_;
  double det = m.a * m.d - m.b * m.c;
  // A matrix without an inverse gives a Sample that is not inside, so nothing is drawn.
  if (det == 0) return {};
  // The centre back in user space.
  double dx = centre.x - m.tx, dy = centre.y - m.ty;
  CGPoint user{(m.d * dx - m.c * dy) / det, (-m.b * dx + m.a * dy) / det};
  Sample s;
  s.dx = user.x - x0, s.dy = user.y - y0;
  s.width = x1 - x0, s.height = y1 - y0;
  // Quarter turns count as axis-aligned too. The half-open test gives a pixel centre on an edge
  // shared by two rectangles to just one of them: device x from 0.5 to 2.5 takes centres 0.5 and
  // 1.5, not 2.5.
  if ((m.b == 0 && m.c == 0) || (m.a == 0 && m.d == 0)) {
    // Axis-aligned: the rectangle in device space, left and lower edges inside.
    CGPoint p[4] = {m.apply({x0, y0}), m.apply({x1, y0}), m.apply({x0, y1}), m.apply({x1, y1})};
    double lx = p[0].x, hx = p[0].x, ly = p[0].y, hy = p[0].y;
    for (const CGPoint& q : p) {
      lx = std::min(lx, q.x), hx = std::max(hx, q.x);
      ly = std::min(ly, q.y), hy = std::max(hy, q.y);
    }
    s.inside = lx <= centre.x && centre.x < hx && ly <= centre.y && centre.y < hy;
  } else {
    s.inside = x0 < user.x && user.x < x1 && y0 < user.y && user.y < y1;
  }
  return s;
}

void Canvas::over(int x, int y, const double src[4]) {
  uint8_t* px = stack_.back().first.row(y) + 4 * x;
  for (int k = 0; k < 4; ++k) {
    // Alpha is blended like the colours: 128 over 255 gives 128 + 255 * (1 - 128/255) = 255.
    double out = src[k] + px[k] * (1 - src[3] / 255);
    px[k] = uint8_t(std::clamp(std::round(out), 0.0, 255.0));
  }
}

void Canvas::fillRect(CGRect rect, cg::RGBA colour, double alpha) {
  // The two alphas are multiplied before any rounding: 0.5 and 0.5 give 0.25, stored as 64.
  double coverage = unit(colour.a) * unit(alpha);
  double src[4] = {std::round(255 * unit(colour.r) * coverage), std::round(255 * unit(colour.g) * coverage),
                   std::round(255 * unit(colour.b) * coverage), std::round(255 * coverage)};
  for (int y = 0; y < height_; ++y)
    for (int x = 0; x < width_; ++x)
      if (locate(rect, x, y).inside) over(x, y, src);
}

void Canvas::drawImage(CGRect rect, const cg::Bitmap& image, bool opaque, double alpha) {
  double a = eightBit(alpha);
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      Sample s = locate(rect, x, y);
      // An empty rectangle contains no centre, so the divisions below have a nonzero size.
      if (!s.inside) continue;
      // Image row 0 lies at the rectangle's smaller user y.
      int col = std::clamp(int(std::floor(s.dx * image.width / s.width)), 0, image.width - 1);
      int row = std::clamp(int(std::floor(s.dy * image.height / s.height)), 0, image.height - 1);
      const uint8_t* p = image.row(row) + 4 * col;
      double src[4] = {p[0] * a, p[1] * a, p[2] * a, (opaque ? 255 : p[3]) * a};
      over(x, y, src);
    }
  }
}

void Canvas::beginTransparencyLayer(double alpha) {
  stack_.emplace_back(cg::Bitmap(width_, height_), alpha);
}

void Canvas::endTransparencyLayer() {
  // An end without a matching begin is ignored, which keeps the context's own pixels on the stack.
  if (stack_.size() < 2) return;
  // The layer leaves the stack before compositing, so that over() writes to the target beneath it.
  auto [layer, alpha] = std::move(stack_.back());
  stack_.pop_back();
  double a = eightBit(alpha);
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      const uint8_t* p = layer.row(y) + 4 * x;
      double src[4] = {p[0] * a, p[1] * a, p[2] * a, p[3] * a};
      over(x, y, src);
    }
  }
}

}  // namespace reference
