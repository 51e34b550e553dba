// Screen comparisons by colour difference, and their difference pictures.
#include "snapshot.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace sim::snapshot {
namespace {

// sRGB bytes to CIELAB doubles under D50. A transform without its cache may be shared by threads.
cmsHTRANSFORM toLab() {
  static const cmsHTRANSFORM transform = [] {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile(), labProfile = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM made =
        cmsCreateTransform(srgb, TYPE_RGB_8, labProfile, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC,
                           cmsFLAGS_NOCACHE | cmsFLAGS_NOOPTIMIZE);
    cmsCloseProfile(srgb);
    cmsCloseProfile(labProfile);
    return made;
  }();
  return transform;
}

bool samePixel(const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a, b, 4) == 0;
}

// Visits every pixel that differs with its colour difference, in rows. The differences are computed a batch
// at a time, so a screen that differs everywhere takes little memory, and a pixel that differs as the one
// before it did (the same two colours, as along a flat or vertically shaded field) reuses its difference.
template <class Visit>
void differences(const cg::Bitmap& reference, const cg::Bitmap& actual, Visit visit) {
  constexpr size_t kBatch = 4096;
  std::vector<uint8_t> colours[2];
  std::vector<cmsCIELab> labs[2];
  std::vector<double> found;
  struct At {
    int x, y;
    size_t pair;  // which of the batch's colour pairs
  };
  std::vector<At> where;
  uint64_t last = ~uint64_t(0);
  auto flush = [&] {
    const size_t n = colours[0].size() / 3;
    for (int k = 0; k < 2; ++k) {
      labs[k].resize(n);
      cmsDoTransform(toLab(), colours[k].data(), labs[k].data(), cmsUInt32Number(n));
      colours[k].clear();
    }
    found.resize(n);
    for (size_t i = 0; i < n; ++i) found[i] = colourDifference(labs[0][i], labs[1][i]);
    for (const At& at : where) visit(at.x, at.y, found[at.pair]);
    where.clear();
    last = ~uint64_t(0);
  };
  for (int y = 0; y < reference.height; ++y) {
    const uint8_t *a = reference.row(y), *b = actual.row(y);
    for (int x = 0; x < reference.width; ++x, a += 4, b += 4) {
      if (samePixel(a, b)) continue;
      const uint64_t pair = uint64_t(a[0]) | uint64_t(a[1]) << 8 | uint64_t(a[2]) << 16 |
                            uint64_t(b[0]) << 24 | uint64_t(b[1]) << 32 | uint64_t(b[2]) << 40;
      if (pair != last) {
        colours[0].insert(colours[0].end(), a, a + 3);
        colours[1].insert(colours[1].end(), b, b + 3);
        last = pair;
      }
      where.push_back({x, y, colours[0].size() / 3 - 1});
      if (where.size() == kBatch) flush();
    }
  }
  if (!where.empty()) flush();
}

// Whether a pixel that differs by `difference` counts as differing.
bool beyond(double difference, std::optional<double> tolerance) {
  return !tolerance || difference > *tolerance;
}

}  // namespace

double colourDifference(const cmsCIELab& a, const cmsCIELab& b) {
  return cmsCIE2000DeltaE(&a, &b, 1, 1, 1);
}

cmsCIELab lab(uint8_t r, uint8_t g, uint8_t b) {
  const uint8_t rgb[3] = {r, g, b};
  cmsCIELab out{};
  cmsDoTransform(toLab(), rgb, &out, 1);
  return out;
}

Comparison compare(const cg::Bitmap& reference, const cg::Bitmap& actual, std::optional<double> tolerance,
                   std::vector<Mark>* marks) {
  Comparison result;
  result.x0 = reference.width, result.y0 = reference.height;
  if (marks) marks->assign(size_t(reference.width) * size_t(reference.height), Mark::Same);
  differences(reference, actual, [&](int x, int y, double difference) {
    result.largest = std::max(result.largest, difference);
    const bool counted = beyond(difference, tolerance);
    if (marks)
      (*marks)[size_t(y) * size_t(reference.width) + size_t(x)] = counted ? Mark::Differs : Mark::Near;
    if (!counted) {
      ++result.near;
      return;
    }
    ++result.differing;
    result.x0 = std::min(result.x0, x), result.x1 = std::max(result.x1, x + 1);
    result.y0 = std::min(result.y0, y), result.y1 = std::max(result.y1, y + 1);
  });
  if (!result.differing) result.x0 = result.y0 = 0;
  return result;
}

cg::Bitmap diffPicture(const cg::Bitmap& reference, const cg::Bitmap& actual, const Comparison& where,
                       const std::vector<Mark>& marks) {
  const int w = reference.width, h = reference.height;
  cg::Bitmap out(3 * w + 2 * kGap, h);
  auto put = [&out](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = out.row(y) + 4 * size_t(x);
    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
  };
  for (int y = 0; y < h; ++y) {
    uint8_t* row = out.row(y);
    std::memcpy(row, reference.row(y), size_t(w) * 4);
    std::memcpy(row + 4 * size_t(w + kGap), actual.row(y), size_t(w) * 4);
    for (int x = 0; x < kGap; ++x) put(w + x, y, 128, 128, 128), put(2 * w + kGap + x, y, 128, 128, 128);
    const uint8_t* a = reference.row(y);
    const Mark* mark = marks.data() + size_t(y) * size_t(w);
    for (int x = 0; x < w; ++x, a += 4) {
      if (mark[x] == Mark::Differs) {
        put(2 * (w + kGap) + x, y, 255, 0, 0);
      } else if (mark[x] == Mark::Near) {
        put(2 * (w + kGap) + x, y, 255, 176, 0);
      } else {
        // The reference's luminance, three quarters of the way to white.
        const int luma = (a[0] * 54 + a[1] * 183 + a[2] * 19 + 128) >> 8;
        const auto faded = uint8_t(255 - (255 - luma) / 4);
        put(2 * (w + kGap) + x, y, faded, faded, faded);
      }
    }
  }
  if (where.differing) {
    // The frame around the box, cut to the third picture.
    const int left = where.x0 - kFrameMargin - kFrameWidth, right = where.x1 + kFrameMargin + kFrameWidth;
    const int top = where.y0 - kFrameMargin - kFrameWidth, bottom = where.y1 + kFrameMargin + kFrameWidth;
    for (int y = std::max(top, 0); y < std::min(bottom, h); ++y)
      for (int x = std::max(left, 0); x < std::min(right, w); ++x) {
        const bool inside = x >= left + kFrameWidth && x < right - kFrameWidth && y >= top + kFrameWidth &&
                            y < bottom - kFrameWidth;
        if (!inside) put(2 * (w + kGap) + x, y, 255, 0, 0);
      }
  }
  return out;
}

}  // namespace sim::snapshot
