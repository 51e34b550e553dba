// vitreoprefs-art FOLDER: draws the bundle's pictures into FOLDER: the title icon "Asset2@2x.png" (30 points
// at scale 2) and the banner "vytra.png" (a 1125 × 600 picture that fills the 200-point header).
//
// Both are frosted-glass motifs in the pane's accent colour, drawn from simple shapes with soft edges.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "cg/bitmap.h"
#include "cg/codec.h"

namespace {

struct Colour {
  double r, g, b;
};

constexpr Colour kAccent{0.16, 0.17, 0.48};
constexpr Colour kLight{0.42, 0.50, 0.92};

Colour mix(Colour a, Colour b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Coverage of a pixel centre at distance d outside a shape's edge (negative inside), one pixel of softness.
double coverage(double d, double softness = 1.0) {
  return std::clamp(0.5 - d / softness, 0.0, 1.0);
}

// Signed distance from (x, y) to a rounded rectangle.
double roundedBox(double x, double y, double left, double top, double right, double bottom, double radius) {
  double cx = (left + right) / 2, cy = (top + bottom) / 2;
  double hx = (right - left) / 2 - radius, hy = (bottom - top) / 2 - radius;
  double qx = std::abs(x - cx) - hx, qy = std::abs(y - cy) - hy;
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

// Straight colour over what the pixel holds, `alpha` of it.
void blend(double& r, double& g, double& b, double& a, Colour c, double alpha) {
  r = r * (1 - alpha) + c.r * alpha;
  g = g * (1 - alpha) + c.g * alpha;
  b = b * (1 - alpha) + c.b * alpha;
  a = a + (1 - a) * alpha;
}

void store(cg::Bitmap& bitmap, int x, int y, double r, double g, double b, double a) {
  uint8_t* p = bitmap.row(y) + 4 * x;
  auto byte = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  // Premultiplied, as bitmaps hold their pixels.
  p[0] = byte(r * a);
  p[1] = byte(g * a);
  p[2] = byte(b * a);
  p[3] = byte(a);
}

// A rounded square of the accent colour with a pane of frosted glass across it and a glint.
cg::Bitmap icon() {
  const int size = 60;
  cg::Bitmap bitmap(size, size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double px = x + 0.5, py = y + 0.5;
      double shape = coverage(roundedBox(px, py, 1, 1, size - 1, size - 1, 13));
      if (shape <= 0) continue;
      Colour base = mix(kLight, kAccent, py / size);
      double r = base.r, g = base.g, b = base.b, a = 1;
      double pane = coverage(roundedBox(px, py, 12, 16, 48, 44, 6));
      blend(r, g, b, a, {1, 1, 1}, 0.30 * pane);
      double edge = coverage(std::abs(roundedBox(px, py, 12, 16, 48, 44, 6)) - 0.75);
      blend(r, g, b, a, {1, 1, 1}, 0.55 * edge);
      double glint =
          coverage(std::abs((px - py) - 8) - 1.5, 1.5) * coverage(roundedBox(px, py, 12, 16, 48, 44, 6));
      blend(r, g, b, a, {1, 1, 1}, 0.45 * glint);
      store(bitmap, x, y, r, g, b, shape);
    }
  }
  return bitmap;
}

// A gradient of the accent colour with soft discs of light behind a frosted band.
cg::Bitmap banner() {
  const int width = 1125, height = 600;
  struct Disc {
    double x, y, radius, alpha;
  };
  const Disc discs[] = {{180, 150, 130, 0.18}, {420, 420, 190, 0.12}, {760, 180, 160, 0.16},
                        {980, 470, 120, 0.20}, {600, 90, 70, 0.22},   {300, 560, 90, 0.15}};
  cg::Bitmap bitmap(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double px = x + 0.5, py = y + 0.5;
      double t = std::clamp((px / width) * 0.6 + (py / height) * 0.4, 0.0, 1.0);
      Colour base = mix(kAccent, kLight, t);
      double r = base.r, g = base.g, b = base.b, a = 1;
      for (const Disc& d : discs)
        blend(r, g, b, a, {1, 1, 1}, d.alpha * coverage(std::hypot(px - d.x, py - d.y) - d.radius, 40));
      double band = coverage(std::abs(py - 330) - 95, 30);
      blend(r, g, b, a, {0.95, 0.96, 1.0}, 0.22 * band);
      double line = coverage(std::abs(py - 235) - 1.0, 1.5) + coverage(std::abs(py - 425) - 1.0, 1.5);
      blend(r, g, b, a, {1, 1, 1}, 0.35 * std::min(line, 1.0));
      store(bitmap, x, y, r, g, b, a);
    }
  }
  return bitmap;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vitreoprefs-art FOLDER\n");
    return 2;
  }
  std::filesystem::path folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (!cg::codec::writePng(folder / "Asset2@2x.png", icon()) ||
      !cg::codec::writePng(folder / "vytra.png", banner(), true)) {
    std::fprintf(stderr, "vitreoprefs-art: cannot write the pictures into %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
