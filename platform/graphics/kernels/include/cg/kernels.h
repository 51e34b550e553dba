// The pixel kernels: the inner loops of the blur, of a context's drawing and of the colour statistics, in one
// implementation per instruction set, chosen once for the process.
//
// kernels() is a table of functions. The generic implementation fills every entry; each vector one (SSE2,
// AVX2, AVX-512, in kernels/ a file each) replaces the entries it has a faster form of, over the table of the
// narrower sets, and a replaced entry does what its vectors can and hands the rest (a row's last elements, or
// a case its vectors do not cover) to the entry it replaced. The table in use is built for the widest set
// simd::has() grants, so VITREO_SIMD caps it too. Every implementation gives the same bytes as the generic
// one: the tests run each of them on one machine, and the arithmetic each entry promises is said below.
//
// The callers (blur.cpp, context.cpp, colour's average.cpp) own the memory and the steps around the loops;
// the kernels read and write only what their arguments name. Pixels are a8b8g8r8 premultiplied, as
// everywhere in cg. Any thread: the table is built once, before its first use returns, and never changes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cg::kernels {

// ---- The blur's types (cg/blur.h): a grid pixel is four uint16 channels in 12.4 fixed point.

// For each output index, the two grid indices it lies between and the weight of the second (of `steps`):
// output pixel x samples the grid at (x + ½) / f − ½ (block centres), its block 0 at grid index `offset`.
// `weightPairs` holds both weights of each index as 16-bit halves, (steps − weight) | weight << 16, for a
// multiply-add; `adjacent` says whether every second tap is the grid index after the first (which the
// blur's padding ensures), so that one load takes both.
struct Taps {
  std::vector<int> first, second;
  std::vector<uint32_t> weight, weightPairs;
  bool adjacent = true;
  Taps(int n, int f, int offset, int gridSize, int steps)
      : first(size_t(n)), second(size_t(n)), weight(size_t(n)), weightPairs(size_t(n)) {
    // 2x + 1 − f = i0 · period + rem, stepped along x without dividing; the weights of each rem from a table.
    const int period = 2 * f;
    std::vector<uint32_t> weightOf(static_cast<size_t>(period));
    for (int rem = 0; rem < period; ++rem) weightOf[size_t(rem)] = uint32_t((steps * rem + f) / period);
    int i0 = -((f - 1 + period - 1) / period), rem = 1 - f - i0 * period;
    for (int x = 0; x < n; ++x, rem += 2) {
      if (rem >= period) rem -= period, ++i0;
      first[size_t(x)] = std::clamp(offset + i0, 0, gridSize - 1);
      second[size_t(x)] = std::clamp(offset + i0 + 1, 0, gridSize - 1);
      weight[size_t(x)] = weightOf[size_t(rem)];
      weightPairs[size_t(x)] = (uint32_t(steps) - weight[size_t(x)]) | weight[size_t(x)] << 16;
      adjacent = adjacent && second[size_t(x)] == first[size_t(x)] + 1;
    }
  }
};

// Saturation then tint on a grid pixel, in integers: out = clamp(m · rgb, 0, a) · keep + tint, the matrix and
// `keep` in 12-bit fixed point (each matrix row sums to 4096, so greys stay put), the tint premultiplied in
// 12.4.
struct ColourMatrix {
  int32_t m[3][3] = {};
  int32_t tint[4] = {};
  int32_t keep = 4096;
};

// ---- The colour statistics' types (colour/average.h).

// Channel totals of premultiplied pixels.
struct Sums {
  uint64_t r = 0, g = 0, b = 0, a = 0;
};

// A pixel's cell: its straight colour's top four bits per channel, red first; kNoCell for a transparent
// pixel, which weighs nothing.
constexpr unsigned kNoCell = 4096;

// cellOf[alpha][c]: the 16-level cell of premultiplied component c at that alpha, i.e. of the straight
// component min(255, c · 255 / alpha) (rounded down), shifted right by four. Row 0 is unused.
struct CellTable {
  std::array<std::array<uint8_t, 256>, 256> cellOf{};
  CellTable() {
    for (unsigned alpha = 1; alpha < 256; ++alpha)
      for (unsigned c = 0; c < 256; ++c) cellOf[alpha][c] = uint8_t(std::min(255u, c * 255u / alpha) >> 4);
  }
};

// The cell of the pixel at `p`. Opaque pixels, the usual case, need no table.
inline unsigned cellOf(const uint8_t* p, const CellTable& table) {
  const unsigned alpha = p[3];
  if (alpha == 255) return unsigned(p[0] >> 4) << 8 | unsigned(p[1] >> 4) << 4 | unsigned(p[2] >> 4);
  if (alpha == 0) return kNoCell;
  const auto& cell = table.cellOf[alpha];
  return unsigned(cell[p[0]]) << 8 | unsigned(cell[p[1]]) << 4 | cell[p[2]];
}

struct Table {
  // ---- Blur.

  // sums[e] = Σ rows[k][e] over the f rows (f ≤ 256, so each sum fits 16 bits), for e in [from, n).
  void (*sumRows)(const uint8_t* const* rows, int f, size_t from, size_t n, uint16_t* sums);
  // `count` whole blocks of f pixels of column sums from `columns` (four channels a pixel), each block's mean
  // (sum · toFixed + 2^23) >> 24 stored at `out`, each `outStep` elements after the last.
  void (*blockMeans)(const uint16_t* columns, int f, int count, uint64_t toFixed, uint16_t* out,
                     size_t outStep);
  // One row of a box pass of `width` (odd): sums[i] += add[i] − sub[i] (when `add`), then o[i] = sums[i] /
  // width rounded to nearest, for i in [0, n).
  void (*slideBox)(const uint16_t* add, const uint16_t* sub, uint32_t* sums, uint16_t* o, size_t n,
                   int width);
  // The colour step on `count` grid pixels from `p`, in place.
  void (*tintRun)(const ColourMatrix& colour, uint16_t* p, size_t count);
  // v[x] = (g[first]·(256 − t) + g[second]·t + 512) >> 10 per channel, for pixels [x, w): a grid row widened
  // to the picture's width in 8.2 fixed point.
  void (*widenRow)(const uint16_t* g, const Taps& across, int x, int w, uint16_t* v);
  // The backdrop's row over `o` (n elements): mixed from two widened rows, (p·s + q·t + 128) >> 8 (s + t =
  // 64), scaled by `opacity` (below 256) and composited "over" with each pixel's own alpha, as the
  // compositing library rounds it; then `fill` (when given) over that.
  void (*mixOver)(const uint16_t* p, const uint16_t* q, uint16_t s, uint16_t t, unsigned opacity,
                  const std::array<uint8_t, 4>* fill, uint8_t* o, size_t n);

  // The blend of two widened rows into full output rows (blur.cpp's Blend): p·s + q·t + 128 = (p·64 + 128) +
  // (q − p)·t, base and step made once for a pair of rows. An implementation may hold the widened rows, base
  // and step in an order of its own (the one its row stores take), the same for all three entries.
  // widenPaired: grid row g widened into q as widenRow does, as far as it can in its own order, from `pairs`
  // (room for the grid row's pixels paired, 8 elements each); with `blended`, base and step from the widened
  // row p to it as well. Returns the pixels done (the caller widens and blends the rest in plain order).
  int (*widenPaired)(const uint16_t* g, const Taps& across, int w, const uint16_t* p, uint16_t* q,
                     uint16_t* base, uint16_t* step, uint16_t* pairs, bool blended);
  // base = p·64 + 128 and step = q − p (wrapping) over n elements.
  void (*prepareBlend)(const uint16_t* p, const uint16_t* q, uint16_t* base, uint16_t* step, size_t n);
  // o[e] = (base[e] + step[e]·t) >> 8 over n elements (t ≤ 64).
  void (*blendRow)(const uint16_t* base, const uint16_t* step, size_t n, uint16_t t, uint8_t* o);

  // ---- A context's drawing.

  // o = p + u · (255 − alpha of p) / 255 per channel over `n` pixels, saturated, rounded as the compositing
  // library rounds its "over"; each pixel of `u` read with `uAlpha` ORed into its alpha. `u` may be `o`.
  void (*overRow)(const uint8_t* p, const uint8_t* u, uint8_t* o, int n, uint8_t uAlpha);
  // Whether overRow beats the compositing library's own "over" (it does with vectors of eight pixels or
  // more).
  bool overRowIsFast;
  // `n` pixels of an opaque picture copied, every alpha set to 255; `streamed` stores a large copy straight
  // to memory (for a copy nothing reads soon).
  void (*copyOpaque)(const uint8_t* from, uint8_t* to, size_t n, bool streamed);
  // `n` source pixels as drawing them at `opacity` takes them (alpha set to 255 when `opaque`, then faded by
  // the constant mask) into `out`; `any` set when one of them is other than transparent black.
  void (*fadeRow)(const uint8_t* from, int n, bool opaque, uint8_t opacity, uint32_t* out, bool& any);
  // Each of `n` pixels repeated k times side by side into `wide`. With stretchLanes > 0, `n` is a whole
  // number of blocks of 16 pixels and `picks` holds, for each of the k · stretchLanes output lanes a block of
  // stretchLanes source pixels makes, the source lane it takes: (m · stretchLanes + j) / k.
  int stretchLanes;
  void (*stretch)(const uint32_t* faded, int n, int k, const uint32_t* picks, uint32_t* wide);

  // ---- Colour statistics.

  // The channel sums of `count` pixels from `p`, added to `sums` (exact).
  void (*channelSums)(const uint8_t* p, size_t count, Sums& sums);
  // For `n` pixels from `p` (n ≤ 65528): each pixel's cell into `cells`; opaque pixels counted in `opaque`
  // (16-bit counts by cell), the others' alpha added to `weighed` (by cell, kNoCell included), setting
  // `translucent` when any was; their channel sums added to `sums`.
  void (*weigh)(const uint8_t* p, size_t n, const CellTable& table, uint16_t* opaque, uint32_t* weighed,
                uint16_t* cells, Sums& sums, bool& translucent);
  // totals[c] = (first ? 0 : totals[c]) + 255 · opaque[c] + weighed[c] for the kNoCell cells, zeroing opaque
  // and weighed (null when nothing was weighed there: read as zeros).
  void (*flushCounts)(uint16_t* opaque, uint32_t* weighed, uint64_t* totals, bool first);
  // The colour sums (r, g, b) of the pixels whose cell is `first`, and of those whose cell is `second`, added
  // to sums[0] and sums[1].
  void (*cellSums)(const uint8_t* p, const uint16_t* cells, size_t n, unsigned first, unsigned second,
                   uint64_t sums[2][3]);
  // The first cell from `i` on whose weight is above `floor`, or kNoCell.
  unsigned (*nextHeavierWide)(const uint64_t* weights, unsigned i, uint64_t floor);
  unsigned (*nextHeavierCounts)(const uint16_t* counts, unsigned i, uint64_t floor);
};

// The kernels of the widest instruction set this process may use.
const Table& kernels();

}  // namespace cg::kernels
