// Backdrop filters: reduce, three box passes each way, saturation and tint, bilinear upsample.
//
// Between the steps a pixel is four uint16 channels in 12.4 fixed point (a level times 16, 0...4080),
// premultiplied like the bitmap. A box pass keeps a running sum per channel, so its cost does not depend on
// the box width. The reduced grid carries the picture's extension (its edge pixels repeated) far enough
// beyond each side that clamping indices into the grid gives every pass exactly what the extended picture
// would; clamping each pass's own output at the picture's edge would not, as the passes widen each other.
//
// The work splits into rows (reduce and row passes), then columns (column passes and colour), then output
// rows (upsample); each stage's parts touch disjoint memory and are joined before the next stage starts.
// The loops over every element are the kernels of cg/kernels.h, the fastest this processor has.
#include "cg/blur.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "blur_boxes.h"
#include "cg/kernels.h"
#include "dispatch/parallel.h"

namespace cg {

BackdropLook backdropLook(BackdropStyle style, double scale) {
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
  if (style == BackdropStyle::Dark) return {20 * scale, 1.8, {0.11, 0.11, 0.11, 0.73}};
  return {30 * scale, 1.8, {1, 1, 1, 0.30}};
}

std::vector<int> boxesForGauss(double sigma, int n) {
  if (n <= 0) return {};
  if (!(sigma > 0)) return std::vector<int>(size_t(n), 1);
  sigma = std::min(sigma, 1e5);
  double wIdeal = std::sqrt(12 * sigma * sigma / n + 1);
  int wl = int(std::floor(wIdeal));
  if (wl % 2 == 0) --wl;
  double mIdeal = (12 * sigma * sigma - n * double(wl) * wl - 4.0 * n * wl - 3.0 * n) / (-4.0 * wl - 4);
  int m = int(std::clamp(std::round(mIdeal), 0.0, double(n)));
  std::vector<int> widths(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) widths[size_t(i)] = i < m ? wl : wl + 2;
  return widths;
}

int reductionFactor(double sigma) {
  if (!(sigma >= 12)) return 1;  // NaN too
  // At most 256, so that a column of a block sums to at most 65280 and fits its uint16.
  return int(std::min(256.0, std::floor(sigma / 6)));
}

namespace {

constexpr int kOne = 16;  // one level in 12.4 fixed point
constexpr int kMax = 255 * kOne;

// Four interleaved channels per pixel, rows of `width` pixels, every one written before it is read. The
// memory comes from the pixel pool: a grid is a few hundred kilobytes, which the ordinary allocator hands
// back to the kernel when it is freed, and the next blur of the frame would fault it in afresh page by page.
struct Grid {
  int width = 0, height = 0;
  size_t bytes;
  uint16_t* values;
  Grid(int w, int h)
      : width(w),
        height(h),
        bytes(size_t(w) * size_t(h) * 4 * sizeof(uint16_t)),
        values(static_cast<uint16_t*>(pixel_pool::acquire(bytes))) {}
  ~Grid() { pixel_pool::release(values, bytes); }
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;
  uint16_t* row(int y) { return values + size_t(y) * size_t(width) * 4; }
  const uint16_t* row(int y) const { return values + size_t(y) * size_t(width) * 4; }
};

// One box pass of width 2r + 1 down the elements [e0, e1) of `in`'s rows, into rows [y0, y1) of `out`
// (distinct): each row beyond `in`'s first or last taken as that one, and then(row + e0) called on each
// row made. Only the rows a later step reads are made; each is the same sum whichever row the running sums
// start from.
template <class Then>
void boxColumns(const Grid& in, Grid& out, size_t e0, size_t e1, int y0, int y1, int r,
                std::vector<uint32_t>& sums, const Then& then) {
  const kernels::Table& kernel = kernels::kernels();
  const int h = in.height;
  sums.assign(e1 - e0, 0);
  for (int y = y0 - r; y <= y0 + r; ++y) {
    const uint16_t* row = in.row(std::clamp(y, 0, h - 1));
    for (size_t e = e0; e < e1; ++e) sums[e - e0] += row[e];
  }
  for (int y = y0; y < y1; ++y) {
    uint16_t* o = out.row(y);
    const uint16_t* add = y > y0 ? in.row(std::min(y + r, h - 1)) : nullptr;
    const uint16_t* sub = in.row(std::max(y - r - 1, 0));
    kernel.slideBox(add ? add + e0 : nullptr, sub + e0, sums.data(), o + e0, e1 - e0, 2 * r + 1);
    then(o + e0);
  }
}

void boxColumns(const Grid& in, Grid& out, size_t e0, size_t e1, int y0, int y1, int r,
                std::vector<uint32_t>& sums) {
  boxColumns(in, out, e0, e1, y0, y1, r, sums, [](uint16_t*) {});
}

// `count` grid pixels from `from` to `to`, each `fromStep` and `toStep` elements after the last: a row to a
// column of a transposed grid and back.
void copyPixels(const uint16_t* from, size_t fromStep, uint16_t* to, size_t toStep, int count) {
  for (int i = 0; i < count; ++i, from += fromStep, to += toStep) std::memcpy(to, from, 4 * sizeof(uint16_t));
}

// Saturation then tint, in integers: a matrix and an affine step in 12-bit fixed point.
struct ColourStep {
  bool identity = true;
  // The saturation matrix × 4096 (each row sums to exactly 4096, so greys stay put), the premultiplied tint
  // in 12.4 and (1 − tint alpha) × 4096.
  kernels::ColourMatrix matrix;

  explicit ColourStep(const BackdropLook& look) {
    double s = std::isfinite(look.saturation) ? std::clamp(look.saturation, 0.0, 16.0) : 1;
    double ta = std::isfinite(look.tint.a) ? std::clamp(look.tint.a, 0.0, 1.0) : 0;
    identity = s == 1 && ta == 0;
    const double luma[3] = {0.2126, 0.7152, 0.0722};
    auto& m = matrix.m;
    for (int i = 0; i < 3; ++i) {
      int32_t rowSum = 0;
      for (int j = 0; j < 3; ++j) {
        if (i == j) continue;
        m[i][j] = int32_t(std::lround((1 - s) * luma[j] * 4096));
        rowSum += m[i][j];
      }
      m[i][i] = 4096 - rowSum;
    }
    auto unit = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; };
    const double straight[3] = {unit(look.tint.r), unit(look.tint.g), unit(look.tint.b)};
    for (int i = 0; i < 3; ++i) matrix.tint[i] = int32_t(std::lround(straight[i] * ta * kMax));
    matrix.tint[3] = int32_t(std::lround(ta * kMax));
    matrix.keep = int32_t(std::lround((1 - ta) * 4096));
  }

  // The step on `count` pixels from `p`.
  void applyRun(uint16_t* p, size_t count) const { kernels::kernels().tintRun(matrix, p, count); }
};

using kernels::Taps;

// A grid row of `gw` pixels from the picture's column sums (`w` pixels, f rows each): grid pixel i is the
// mean of the block of f columns from (i − pad)·f, the picture's edge columns repeated beyond it, in 12.4
// fixed point: (sum · toFixed + 2^23) >> 24, each `outStep` elements after the last. The blocks wholly inside
// the picture are a run in the middle; those wholly beyond an edge are all that edge's column times f.
void blockMeans(const uint16_t* columns, int w, int f, int pad, uint64_t toFixed, int gw, uint16_t* out,
                size_t outStep) {
  auto toGrid = [&](const uint32_t sum[4], uint16_t* to) {
    for (int c = 0; c < 4; ++c) to[c] = uint16_t((sum[c] * toFixed + (uint64_t(1) << 23)) >> 24);
  };
  const int inside0 = std::min(gw, pad), inside1 = std::clamp(pad + w / f, inside0, gw);
  int i = 0;
  for (; i < gw; ++i) {
    if (i == inside0) {
      kernels::kernels().blockMeans(columns + size_t(i - pad) * size_t(f) * 4, f, inside1 - inside0, toFixed,
                                    out + outStep * size_t(i), outStep);
      i = inside1;
      if (i >= gw) break;
    }
    const int x0 = (i - pad) * f;
    uint32_t sum[4] = {};
    if (x0 + f <= 0 || x0 >= w) {
      const uint16_t* edge = columns + (x0 >= w ? size_t(w - 1) * 4 : 0);
      for (int c = 0; c < 4; ++c) sum[c] = uint32_t(f) * edge[c];
      toGrid(sum, out + outStep * size_t(i));
      continue;
    }
    for (int k = 0; k < f; ++k) {
      const uint16_t* column = columns + size_t(std::clamp(x0 + k, 0, w - 1)) * 4;
      for (int c = 0; c < 4; ++c) sum[c] += column[c];
    }
    toGrid(sum, out + outStep * size_t(i));
  }
}

// The output rows between two widened rows p and q, each element one multiply-add from two rows made once
// for the pair: p·s + q·t + 128 = (p·64 + 128) + (q − p)·t, which wrapping 16-bit arithmetic gives exactly
// (the true value lies in 0...65408). The kernels may hold the widened rows, the base and the step in an
// order of their own (cg/kernels.h).
class Blend {
 public:
  Blend(size_t n, int gridWidth)
      : n_(n), base_(n), step_(n), rows_{std::vector<uint16_t>(n), std::vector<uint16_t>(n)} {
    pairs_.resize(size_t(gridWidth) * 8);
  }

  // The output rows between grid rows a and b, widened here. When the pair moves on by one grid row, only
  // b is widened, in the same pass as the base and step, while its pixels are in registers.
  void between(const Grid& grid, const Taps& across, int w, int a, int b) {
    if (a == a_ && b == b_) return;
    if (a == b_)
      std::swap(rows_[0], rows_[1]);
    else
      widen(grid.row(a), across, w, false);
    widen(grid.row(b), across, w, true);
    a_ = a, b_ = b;
  }
  // Output row `o` at weight t (of 64) towards q.
  void row(uint16_t t, uint8_t* o) const {
    kernels::kernels().blendRow(base_.data(), step_.data(), n_, t, o);
  }

 private:
  // Grid row `g` widened into the second row (blended: the base and step made from the first row to it) or
  // into the first.
  void widen(const uint16_t* g, const Taps& across, int w, bool blended) {
    const kernels::Table& kernel = kernels::kernels();
    const uint16_t* p = rows_[0].data();
    uint16_t* q = rows_[blended ? 1 : 0].data();
    const int x = kernel.widenPaired(g, across, w, p, q, base_.data(), step_.data(), pairs_.data(), blended);
    kernel.widenRow(g, across, x, w, q);
    if (!blended) return;
    const size_t e = size_t(x) * 4;
    kernel.prepareBlend(p + e, q + e, base_.data() + e, step_.data() + e, n_ - e);
  }

  size_t n_;
  int a_ = -1, b_ = -1;  // the grid rows in rows_
  std::vector<uint16_t> base_, step_;
  std::vector<uint16_t> rows_[2], pairs_;  // rows a and b widened; grid row b's pairs
};

// The variance bilinear upsampling by `f` adds, averaged over the output phases, in output pixels².
double upsampleVariance(int f) {
  Taps taps(f * 2, f, 0, 1 << 20, 256);
  double total = 0;
  for (int x = f; x < 2 * f; ++x) {
    double t = taps.weight[size_t(x)] / 256.0;
    total += t * (1 - t);
  }
  return total / f * f * f;
}

// Runs work(begin, end) over [0, n) in contiguous parts on `threads` threads, the calling thread among them.
// Four parts per thread, taken in turn: a helper that starts late (a worker waking) still takes its share
// of what is left, instead of the caller waiting for a half it began late.
template <class Work>
void inParallel(int threads, int n, const Work& work) {
  threads = std::clamp(threads, 1, std::max(1, n));
  if (threads == 1) return work(0, n);
  const int parts = std::min(n, 4 * threads);
  dispatch::shareParts(parts, threads - 1, [&](int part) {
    work(int(long(n) * part / parts), int(long(n) * (part + 1) / parts));
  });
}

// The backdrop of `behind` into `out`; with `opacity` < 256, composited over `out` (which then has
// `behind`'s size, and may be it) at that opacity instead of replacing it.
// `region`: the part of `behind` (and, drawing over, of `out`) worked on; the whole bitmap when empty.
// `fill`, drawing over: a colour composited over each pixel after the backdrop.
// `makeRows`, drawing over: draws rows of `out` (the same bitmap as `behind`) not drawn yet, each once,
// before the reduction reads them.
void backdrop(const Bitmap& behind, const BackdropLook& look, Bitmap& out, int threads, unsigned opacity,
              PixelBox region = {}, const Pixel* fill = nullptr,
              const std::function<void(int, int)>* makeRows = nullptr) {
  if (region.empty()) region = {0, 0, behind.width, behind.height};
  const int w = region.width(), h = region.height();
  if (w <= 0 || h <= 0 || behind.pixels.size() < size_t(behind.width) * size_t(behind.height) * 4) {
    if (makeRows && h > 0) (*makeRows)(region.y0, region.y1);
    if (opacity > 255) out = Bitmap();
    return;
  }
  const kernels::Table& kernel = kernels::kernels();
  auto behindRow = [&](int y) { return behind.row(region.y0 + y) + 4 * size_t(region.x0); };
  if (threads < 1) threads = long(w) * h >= kBackdropThreadedPixels ? 2 : 1;
  threads = std::min(threads, 8);

  double sigma = std::isfinite(look.sigma) ? std::clamp(look.sigma, 0.0, 1e4) : 0.0;
  const int f = reductionFactor(sigma);
  // The reduction and the upsample blur a little themselves; the grid's blur makes up the rest.
  double rest = sigma * sigma - (f * f - 1) / 12.0 - upsampleVariance(f);
  std::vector<int> boxes = boxesForGauss(rest > 0 ? std::sqrt(rest) / f : 0.0, 3);

  // The grid holds the reduction of the picture with its edges extended, `pad` blocks beyond each side:
  // far enough that every pass sees the true extension and no pass's own edge reaches the picture, and one
  // more block for the upsample's outermost taps. Past the padding the extension is constant, so clamping
  // there is exact.
  int pad = 1;
  for (int width : boxes) pad += width / 2;
  const int blocksAcross = (w + f - 1) / f, blocksDown = (h + f - 1) / f;
  const int gw = blocksAcross + 2 * pad, gh = blocksDown + 2 * pad;
  const Taps across(w, f, pad, gw, 256), down(h, f, pad, gh, 64);
  // The grid's part the upsample reads; each box pass makes its part widened by the passes after it.
  const int x0 = across.first.front(), x1 = across.second.back() + 1;
  const int y0 = down.first.front(), y1 = down.second.back() + 1;
  std::vector<int> radii;
  for (int width : boxes)
    if (width > 1) radii.push_back(width / 2);
  auto reach = [&](size_t pass) {
    int sum = 0;
    for (size_t later = pass + 1; later < radii.size(); ++later) sum += radii[later];
    return sum;
  };

  // The row passes run down the columns of a transposed grid (row x holds grid column x), where each step
  // takes sixteen contiguous sums instead of one pixel's four. The column passes then alternate between
  // `grid` and `spare`; the transposed grid goes back into the one that makes them end in `grid`.
  Grid grid(gw, gh), spare(gw, gh), turned(gh, gw), turnedSpare(gh, gw);
  Grid& reduced = radii.size() % 2 ? spare : grid;
  const size_t turnedStride = size_t(gh) * 4;  // from one grid column to the next

  // Reduce each block of f × f pixels (edges extended) to its mean, blur the rows the picture makes, and
  // put them back in row order. The rows beyond the picture's first and last are all alike; each is made
  // once and copied.
  const uint64_t toFixed = ((uint64_t(kOne) << 24) + uint64_t(f * f) / 2) / uint64_t(f * f);
  const int firstMade = pad - 1, lastMade = pad + blocksDown;  // grid rows reduced from the picture
  // Rows still to be drawn are drawn by the part that reduces their block, just before it sums them. The
  // first and last, which the blocks beyond the edges repeat (and so parts other than their own read), are
  // drawn before the parts start.
  if (makeRows) {
    (*makeRows)(region.y0, region.y0 + 1);
    if (h > 1) (*makeRows)(region.y1 - 1, region.y1);
  }
  inParallel(threads, lastMade - firstMade + 1, [&](int r0, int r1) {
    const int j0 = firstMade + r0, j1 = firstMade + r1;
    std::vector<uint16_t> columnSums(size_t(w) * 4);
    std::vector<const uint8_t*> rows(static_cast<size_t>(f));
    for (int j = j0; j < j1; ++j) {
      if (makeRows) {
        const int from = std::max(1, (j - pad) * f), to = std::min(h - 1, (j - pad + 1) * f);
        if (from < to) (*makeRows)(region.y0 + from, region.y0 + to);
      }
      for (int k = 0; k < f; ++k) rows[size_t(k)] = behindRow(std::clamp((j - pad) * f + k, 0, h - 1));
      kernel.sumRows(rows.data(), f, 0, columnSums.size(), columnSums.data());
      blockMeans(columnSums.data(), w, f, pad, toFixed, gw, turned.row(0) + 4 * j, turnedStride);
    }
    std::vector<uint32_t> sums;
    Grid *from = &turned, *to = &turnedSpare;
    for (size_t pass = 0; pass < radii.size(); ++pass) {
      const int more = reach(pass);
      boxColumns(*from, *to, size_t(j0) * 4, size_t(j1) * 4, std::max(0, x0 - more), std::min(gw, x1 + more),
                 radii[pass], sums);
      std::swap(from, to);
    }
    for (int j = j0; j < j1; ++j)
      copyPixels(from->row(x0) + 4 * j, turnedStride, reduced.row(j) + 4 * x0, 4, x1 - x0);
  });
  for (int j = 0; j < gh; ++j)
    if (j < firstMade || j > lastMade) {
      const uint16_t* like = reduced.row(j < firstMade ? firstMade : lastMade);
      std::copy(like + 4 * x0, like + 4 * x1, reduced.row(j) + 4 * x0);
    }
  // Blur the grid's columns, then saturate and tint each grid pixel.
  const ColourStep colour(look);
  inParallel(threads, x1 - x0, [&](int i0, int i1) {
    std::vector<uint32_t> sums;
    const size_t e0 = size_t(x0 + i0) * 4, e1 = size_t(x0 + i1) * 4;
    Grid* from = &reduced;
    Grid* to = radii.size() % 2 ? &grid : &spare;
    // The colour step on each row of the last pass as it is made, while the row is in the first-level cache.
    auto tint = [&](uint16_t* row) {
      if (!colour.identity) colour.applyRun(row, size_t(i1 - i0));
    };
    for (size_t pass = 0; pass < radii.size(); ++pass) {
      const int more = reach(pass);
      if (pass + 1 < radii.size())
        boxColumns(*from, *to, e0, e1, std::max(0, y0 - more), std::min(gh, y1 + more), radii[pass], sums);
      else
        boxColumns(*from, *to, e0, e1, y0, y1, radii[pass], sums, tint);
      std::swap(from, to);
    }
    if (radii.empty())
      for (int y = y0; y < y1; ++y) tint(grid.row(y) + e0);
  });
  // Upsample bilinearly: each grid row is widened once into a cached row in 8.2 fixed point, and each output
  // row mixed from two of those with 6-bit weights, which keeps the mix within 16 bits (1020 × 64 < 2^16),
  // the widest lane SSE2 multiplies.
  if (opacity > 255) {
    out.width = w, out.height = h;
    out.pixels.resize(size_t(w) * size_t(h) * 4);  // `behind` has been read: `out` may be the same bitmap
  }
  inParallel(threads, h, [&](int r0, int r1) {
    struct Wide {
      int source = -1;
      std::vector<uint16_t> values;
    };
    const size_t wide = opacity > 255 ? 0 : size_t(w) * 4;  // the composite's rows; Blend widens its own
    Wide cache[2] = {{-1, std::vector<uint16_t>(wide)}, {-1, std::vector<uint16_t>(wide)}};
    int older = 0;
    auto widened = [&](int j) -> const uint16_t* {
      for (Wide& slot : cache)
        if (slot.source == j) return slot.values.data();
      Wide& slot = cache[older];
      older ^= 1;
      slot.source = j;
      kernel.widenRow(grid.row(j), across, 0, w, slot.values.data());
      return slot.values.data();
    };
    const size_t n = size_t(w) * 4;
    Blend blend(opacity > 255 ? n : 0, opacity > 255 ? gw : 0);
    for (int y = r0; y < r1; ++y) {
      const uint16_t t = uint16_t(down.weight[size_t(y)]), s = uint16_t(64 - t);
      const int a = down.first[size_t(y)], b = down.second[size_t(y)];
      if (opacity > 255) {
        blend.between(grid, across, w, a, b);
        blend.row(t, out.row(y));
        continue;
      }
      const uint16_t* p = widened(a);
      const uint16_t* q = widened(b);
      uint8_t* o = out.row(region.y0 + y) + 4 * size_t(region.x0);
      // "Over" with a constant mask: the source scaled by the opacity, over what is there.
      kernel.mixOver(p, q, s, t, opacity, fill, o, n);
    }
  });
}

}  // namespace

void applyBackdrop(const Bitmap& behind, const BackdropLook& look, Bitmap& out, int threads) {
  backdrop(behind, look, out, threads, 256);
}

void drawBackdropOver(Bitmap& pixels, const BackdropLook& look, uint8_t opacity, int threads, PixelBox region,
                      const Pixel* thenFill, const std::function<void(int, int)>& makeRows) {
  PixelBox all{0, 0, pixels.width, pixels.height};
  region = region.empty() ? all : region.intersect(all);
  if (region.empty()) return;
  if (opacity > 0)
    backdrop(pixels, look, pixels, threads, opacity, region, thenFill, makeRows ? &makeRows : nullptr);
  else if (makeRows)
    makeRows(region.y0, region.y1);
}

Bitmap applyBackdrop(const Bitmap& behind, const BackdropLook& look, int threads) {
  Bitmap out;
  applyBackdrop(behind, look, out, threads);
  return out;
}

}  // namespace cg
