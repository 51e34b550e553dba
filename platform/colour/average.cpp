// Average and dominant colours of premultiplied RGBA pixels.
#include "colour/average.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>

namespace colour {

std::optional<cg::RGBA> average(const cg::Bitmap& pixels) {
  // Row sums fit in 32 bits for any row under 16 million pixels; totals are 64-bit.
  uint64_t r = 0, g = 0, b = 0, a = 0;
  for (int y = 0; y < pixels.height; ++y) {
    const uint8_t* p = pixels.row(y);
    uint32_t rr = 0, rg = 0, rb = 0, ra = 0;
    for (int x = 0; x < pixels.width; ++x, p += 4) {
      rr += p[0];
      rg += p[1];
      rb += p[2];
      ra += p[3];
    }
    r += rr, g += rg, b += rb, a += ra;
  }
  if (a == 0) return std::nullopt;
  double total = static_cast<double>(a);
  return cg::RGBA{std::min(1.0, r / total), std::min(1.0, g / total), std::min(1.0, b / total), 1.0};
}

std::vector<cg::RGBA> dominant(const cg::Bitmap& pixels, size_t count) {
  struct Cell {
    uint64_t r = 0, g = 0, b = 0, weight = 0;
  };
  std::vector<Cell> cells(4096);
  for (int y = 0; y < pixels.height; ++y) {
    const uint8_t* p = pixels.row(y);
    for (int x = 0; x < pixels.width; ++x, p += 4) {
      unsigned alpha = p[3];
      if (!alpha) continue;
      // Straight colour, to find the cell; premultiplied sums, to average it.
      unsigned sr = std::min(255u, p[0] * 255u / alpha), sg = std::min(255u, p[1] * 255u / alpha),
               sb = std::min(255u, p[2] * 255u / alpha);
      Cell& c = cells[(sr >> 4) << 8 | (sg >> 4) << 4 | (sb >> 4)];
      c.r += p[0], c.g += p[1], c.b += p[2], c.weight += alpha;
    }
  }
  std::vector<size_t> order(cells.size());
  std::iota(order.begin(), order.end(), 0);
  size_t keep = std::min(count, order.size());
  std::partial_sort(order.begin(), order.begin() + keep, order.end(),
                    [&](size_t x, size_t y) { return cells[x].weight > cells[y].weight; });
  std::vector<cg::RGBA> colours;
  for (size_t i = 0; i < keep && cells[order[i]].weight > 0; ++i) {
    const Cell& c = cells[order[i]];
    double w = static_cast<double>(c.weight);
    colours.push_back({std::min(1.0, c.r / w), std::min(1.0, c.g / w), std::min(1.0, c.b / w), 1.0});
  }
  return colours;
}

}  // namespace colour
