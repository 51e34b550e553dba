// The kernels in plain C++: every entry of the table, for any processor, and the arithmetic the vector ones
// must match. Flat loops over a row's bytes, which the compiler vectorises with the baseline instructions.
#include <algorithm>
#include <cstring>

#include "cg/kernels.h"
#include "chain.h"

namespace cg::kernels {

[[gnu::noinline]] void flushLanes(const uint16_t* lanes, size_t n, uint64_t& even, uint64_t& odd) {
  for (size_t i = 0; i < n; i += 2) even += lanes[i], odd += lanes[i + 1];
}

namespace {

// x · y / 255 rounded as the compositing library rounds it (exact for x, y in 0...255).
inline uint32_t mul255(uint32_t x, uint32_t y) {
  uint32_t t = x * y + 0x80;
  return ((t >> 8) + t) >> 8;
}

// ---- Blur.

void sumRows(const uint8_t* const* rows, int f, size_t e, size_t n, uint16_t* sums) {
  for (; e < n; ++e) {
    uint16_t sum = 0;
    for (int k = 0; k < f; ++k) sum = uint16_t(sum + rows[k][e]);
    sums[e] = sum;
  }
}

void blockMeans(const uint16_t* columns, int f, int count, uint64_t toFixed, uint16_t* out, size_t outStep) {
  for (int b = 0; b < count; ++b, columns += 4 * size_t(f), out += outStep) {
    uint32_t sum[4] = {};
    for (int k = 0; k < f; ++k)
      for (int c = 0; c < 4; ++c) sum[c] += columns[4 * k + c];
    for (int c = 0; c < 4; ++c) out[c] = uint16_t((sum[c] * toFixed + (uint64_t(1) << 23)) >> 24);
  }
}

// Division of a box sum by the box width, rounded to nearest (sums here stay far below 2^28, where the
// reciprocal's error is under 1/32).
struct Divider {
  uint64_t inverse;  // round(2^32 / width)
  explicit Divider(int width) : inverse((uint64_t(1) << 32) / uint64_t(width)) {
    if (((uint64_t(1) << 32) % uint64_t(width)) * 2 >= uint64_t(width)) ++inverse;
  }
  uint16_t operator()(uint32_t sum) const { return uint16_t((sum * inverse + (uint64_t(1) << 31)) >> 32); }
};

void slideBox(const uint16_t* add, const uint16_t* sub, uint32_t* sums, uint16_t* o, size_t n, int width) {
  const Divider divide(width);
  for (size_t i = 0; i < n; ++i) {
    if (add) sums[i] += uint32_t(add[i]) - sub[i];
    o[i] = divide(sums[i]);
  }
}

void tintRun(const ColourMatrix& colour, uint16_t* p, size_t count) {
  for (size_t k = 0; k < count; ++k, p += 4) {
    const int32_t a = p[3];
    int32_t out[3];
    for (int i = 0; i < 3; ++i) {
      const int32_t v = (colour.m[i][0] * p[0] + colour.m[i][1] * p[1] + colour.m[i][2] * p[2] + 2048) >> 12;
      out[i] = std::clamp(v, 0, a);
    }
    for (int i = 0; i < 3; ++i) p[i] = uint16_t(colour.tint[i] + ((out[i] * colour.keep + 2048) >> 12));
    p[3] = uint16_t(colour.tint[3] + ((a * colour.keep + 2048) >> 12));
  }
}

void widenRow(const uint16_t* g, const Taps& across, int x, int w, uint16_t* v) {
  for (; x < w; ++x) {
    const uint16_t* p = g + 4 * across.first[size_t(x)];
    const uint16_t* q = g + 4 * across.second[size_t(x)];
    const uint32_t t = across.weight[size_t(x)], s = 256 - t;
    for (int c = 0; c < 4; ++c) v[4 * x + c] = uint16_t((p[c] * s + q[c] * t + 512) >> 10);
  }
}

// In runs of a few hundred elements: mixed and scaled into a buffer, then composited over what is there.
// The alpha that decides how much of what is there stays is the same across a run of opaque pixels, the
// usual case, which its own loop takes; both loops give the same bytes.
void mixOver(const uint16_t* p, const uint16_t* q, uint16_t s, uint16_t t, unsigned opacity,
             const std::array<uint8_t, 4>* fill, uint8_t* o, size_t n) {
  constexpr size_t kRun = 256;  // a whole number of pixels
  uint8_t src[kRun];
  for (size_t done = 0; done < n; done += kRun, p += kRun, q += kRun, o += kRun) {
    const size_t run = std::min(kRun, n - done);
    for (size_t e = 0; e < run; ++e) {
      const uint8_t mixed = uint8_t(uint16_t(p[e] * s + q[e] * t + 128) >> 8);
      const uint16_t m = uint16_t(mixed * opacity + 0x80);
      src[e] = uint8_t((uint16_t(m >> 8) + m) >> 8);
    }
    uint8_t alpha = src[3], same = 0;
    for (size_t e = 3; e < run; e += 4) same |= uint8_t(src[e] ^ alpha);
    if (same == 0) {
      const uint16_t keep = uint16_t(255 - alpha);
      for (size_t e = 0; e < run; ++e) {
        const uint16_t m = uint16_t(o[e] * keep + 0x80);
        const uint16_t sum = uint16_t(src[e] + ((uint16_t(m >> 8) + m) >> 8));
        o[e] = uint8_t(sum > 255 ? 255 : sum);
      }
    } else {
      for (size_t e = 0; e < run; e += 4) {
        const uint32_t keep = 255 - src[e + 3];
        for (int c = 0; c < 4; ++c)
          o[e + c] = uint8_t(std::min<uint32_t>(255, src[e + c] + mul255(o[e + c], keep)));
      }
    }
    if (fill)
      for (size_t e = 0; e < run; ++e)
        o[e] = uint8_t(std::min<uint32_t>(255, (*fill)[e % 4] + mul255(o[e], 255u - (*fill)[3])));
  }
}

int widenPaired(const uint16_t*, const Taps&, int, const uint16_t*, uint16_t*, uint16_t*, uint16_t*,
                uint16_t*, bool) {
  return 0;
}

void prepareBlend(const uint16_t* p, const uint16_t* q, uint16_t* base, uint16_t* step, size_t n) {
  for (size_t e = 0; e < n; ++e) {
    base[e] = uint16_t(p[e] * 64 + 128);
    step[e] = uint16_t(q[e] - p[e]);
  }
}

void blendRow(const uint16_t* base, const uint16_t* step, size_t n, uint16_t t, uint8_t* o) {
  for (size_t e = 0; e < n; ++e) o[e] = uint8_t(uint16_t(base[e] + step[e] * t) >> 8);
}

// ---- A context's drawing.

void overRow(const uint8_t* p, const uint8_t* u, uint8_t* o, int n, uint8_t uAlpha) {
  for (int x = 0; x < n; ++x) {
    const uint32_t keep = 255u - p[4 * x + 3];
    for (int c = 0; c < 4; ++c) {
      uint32_t t = uint8_t(u[4 * x + c] | (c == 3 ? uAlpha : 0)) * keep + 0x80;
      o[4 * x + c] = uint8_t(std::min<uint32_t>(255, p[4 * x + c] + (((t >> 8) + t) >> 8)));
    }
  }
}

// Alpha is the high byte of the little-endian pixel word.
void copyOpaque(const uint8_t* from, uint8_t* to, size_t n, bool) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t word;
    std::memcpy(&word, from + 4 * i, 4);
    word |= 0xFF000000u;
    std::memcpy(to + 4 * i, &word, 4);
  }
}

uint32_t fadedPixel(uint32_t word, bool opaque, uint8_t opacity) {
  if (opaque) word |= 0xFF000000u;
  if (opacity == 255) return word;
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const uint32_t t = ((word >> shift) & 0xFF) * opacity + 0x80;
    out |= (((t >> 8) + t) >> 8) << shift;
  }
  return out;
}

void fadeRow(const uint8_t* from, int n, bool opaque, uint8_t opacity, uint32_t* out, bool& any) {
  for (int i = 0; i < n; ++i) {
    uint32_t word;
    std::memcpy(&word, from + 4 * size_t(i), 4);
    out[i] = fadedPixel(word, opaque, opacity);
    any = any || out[i] != 0;
  }
}

void stretch(const uint32_t* faded, int n, int k, const uint32_t*, uint32_t* wide) {
  for (int i = 0; i < n; ++i, wide += k) std::fill(wide, wide + k, faded[i]);
}

// ---- Colour statistics.

void channelSums(const uint8_t* p, size_t count, Sums& s) {
  // 32-bit partial sums for runs of up to 2^24 pixels cannot overflow.
  while (count) {
    const size_t run = std::min(count, size_t(1) << 24);
    uint32_t r = 0, g = 0, b = 0, a = 0;
    for (size_t i = 0; i < run; ++i, p += 4) r += p[0], g += p[1], b += p[2], a += p[3];
    s.r += r, s.g += g, s.b += b, s.a += a;
    count -= run;
  }
}

void weigh(const uint8_t* p, size_t n, const CellTable& table, uint16_t* opaque, uint32_t* weighed,
           uint16_t* cells, Sums& sums, bool& translucent) {
  channelSums(p, n, sums);
  for (size_t i = 0; i < n; ++i) {
    const unsigned cell = cellOf(p + 4 * i, table), alpha = p[4 * i + 3];
    cells[i] = uint16_t(cell);
    if (alpha == 255) {
      ++opaque[cell];
    } else {
      weighed[cell] += alpha;
      translucent = true;
    }
  }
}

void flushCounts(uint16_t* opaque, uint32_t* weighed, uint64_t* totals, bool first) {
  for (size_t c = 0; c < kNoCell; ++c) {
    totals[c] = (first ? 0 : totals[c]) + uint64_t(255) * opaque[c] + (weighed ? weighed[c] : 0);
    opaque[c] = 0;
    if (weighed) weighed[c] = 0;
  }
}

void cellSums(const uint8_t* p, const uint16_t* cells, size_t n, unsigned first, unsigned second,
              uint64_t sums[2][3]) {
  for (size_t i = 0; i < n; ++i) {
    const uint64_t inFirst = -uint64_t(cells[i] == first), inSecond = -uint64_t(cells[i] == second);
    for (int c = 0; c < 3; ++c) sums[0][c] += p[4 * i + c] & inFirst, sums[1][c] += p[4 * i + c] & inSecond;
  }
}

template <class Weight>
unsigned nextHeavier(const Weight* w, unsigned i, uint64_t floor) {
  while (i < kNoCell && w[i] <= floor) ++i;
  return i;
}

}  // namespace

Table genericKernels() {
  Table t{};
  t.sumRows = sumRows;
  t.blockMeans = blockMeans;
  t.slideBox = slideBox;
  t.tintRun = tintRun;
  t.widenRow = widenRow;
  t.mixOver = mixOver;
  t.widenPaired = widenPaired;
  t.prepareBlend = prepareBlend;
  t.blendRow = blendRow;
  t.overRow = overRow;
  t.overRowIsFast = false;
  t.copyOpaque = copyOpaque;
  t.fadeRow = fadeRow;
  t.stretchLanes = 0;
  t.stretch = stretch;
  t.channelSums = channelSums;
  t.weigh = weigh;
  t.flushCounts = flushCounts;
  t.cellSums = cellSums;
  t.nextHeavierWide = nextHeavier<uint64_t>;
  t.nextHeavierCounts = nextHeavier<uint16_t>;
  return t;
}

}  // namespace cg::kernels
