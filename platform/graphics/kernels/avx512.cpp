// The kernels with AVX-512 (F and BW): 64 bytes a step, the last few pixels of a row under a mask.
//
// Each function carries its instruction set as an attribute (see avx2.cpp for why).
#include "cg/kernels.h"
#include "chain.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <algorithm>
#include <span>

namespace cg::kernels {
namespace {

Table below;  // the kernels these replace, for what they leave

// Asks for the memory a frame's row pass reaches some steps from now (4 KiB, about a screen row ahead). The
// frame's rows stream from the shared cache or memory, and the hardware prefetcher alone keeps too few of
// them in flight: asked for early, the backdrop drawn over the frame and the drawing under it each took about
// a tenth less. The address is formed as an integer, since it may lie past the buffer (a prefetch never
// faults).
inline void fetchAhead(const void* at) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(at) + 4096), _MM_HINT_T0);
}

// ---- Blur.
namespace blur {

// sumRows at twice AVX2's width: 64 elements a step.
[[gnu::target("avx512f,avx512bw")]] size_t sumRowsAvx512(const uint8_t* const* rows, int f, size_t e,
                                                         size_t n, uint16_t* sums) {
  for (; e + 64 <= n; e += 64) {
    __m512i low = _mm512_setzero_si512(), high = _mm512_setzero_si512();
    for (int k = 0; k < f; ++k) {
      const uint8_t* at = rows[k] + e;
      low = _mm512_add_epi16(low,
                             _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at))));
      high = _mm512_add_epi16(
          high, _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32))));
    }
    _mm512_storeu_si512(sums + e, low);
    _mm512_storeu_si512(sums + e + 32, high);
  }
  return e;
}
// The same steps as mixAvx2 ... mixOverAvx2, sixteen pixels a register.
[[gnu::target("avx512f,avx512bw")]] inline __m512i mixAvx512(const uint16_t* p, const uint16_t* q, __m512i s,
                                                             __m512i t) {
  const __m512i sum = _mm512_add_epi16(_mm512_mullo_epi16(_mm512_loadu_si512(p), s),
                                       _mm512_mullo_epi16(_mm512_loadu_si512(q), t));
  return _mm512_srli_epi16(_mm512_add_epi16(sum, _mm512_set1_epi16(128)), 8);
}

[[gnu::target("avx512f,avx512bw")]] inline __m512i div255Avx512(__m512i x) {
  const __m512i m = _mm512_add_epi16(x, _mm512_set1_epi16(0x80));
  return _mm512_mulhi_epu16(m, _mm512_set1_epi16(0x0101));
}

[[gnu::target("avx512f,avx512bw")]] inline __m512i overAvx512(const uint16_t* p, const uint16_t* q, __m512i s,
                                                              __m512i t, __m512i opacity, const uint8_t* o) {
  const __m512i full = _mm512_set1_epi16(255);
  // Each pixel's alpha (bytes 6, 7 and 14, 15 of each 128-bit lane) repeated across its four lanes.
  const __m512i alphas = _mm512_setr4_epi32(0x07060706, 0x07060706, 0x0F0E0F0E, 0x0F0E0F0E);
  const __m512i src = div255Avx512(_mm512_mullo_epi16(mixAvx512(p, q, s, t), opacity));
  const __m512i keep = _mm512_sub_epi16(full, _mm512_shuffle_epi8(src, alphas));
  const __m512i there = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(o)));
  return _mm512_min_epu16(full, _mm512_add_epi16(src, div255Avx512(_mm512_mullo_epi16(there, keep))));
}

[[gnu::target("avx512f,avx512bw")]] inline __m512i fillOverAvx512(__m512i pixels, __m512i colour,
                                                                  __m512i keep) {
  const __m512i full = _mm512_set1_epi16(255);
  return _mm512_min_epu16(full, _mm512_add_epi16(colour, div255Avx512(_mm512_mullo_epi16(pixels, keep))));
}

[[gnu::target("avx512f,avx512bw")]] size_t mixOverAvx512(const uint16_t* p, const uint16_t* q, uint16_t s,
                                                         uint16_t t, unsigned opacity,
                                                         const std::array<uint8_t, 4>* fill, uint8_t* o,
                                                         size_t n) {
  const __m512i ws = _mm512_set1_epi16(short(s)), wt = _mm512_set1_epi16(short(t));
  const __m512i op = _mm512_set1_epi16(short(opacity));
  const std::array<uint8_t, 4> none{};
  const std::array<uint8_t, 4>& f = fill ? *fill : none;
  const __m512i colour = _mm512_set1_epi64(
      int64_t(uint64_t(f[0]) | uint64_t(f[1]) << 16 | uint64_t(f[2]) << 32 | uint64_t(f[3]) << 48));
  const __m512i keep = _mm512_set1_epi16(short(255 - f[3]));
  // The pack interleaves the two registers' 128-bit lanes; the permute puts their 64-bit halves in order.
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  size_t e = 0;
  for (; e + 64 <= n; e += 64) {
    fetchAhead(o + e);
    __m512i low = overAvx512(p + e, q + e, ws, wt, op, o + e);
    __m512i high = overAvx512(p + e + 32, q + e + 32, ws, wt, op, o + e + 32);
    if (fill) low = fillOverAvx512(low, colour, keep), high = fillOverAvx512(high, colour, keep);
    // (The masked form with every lane set: GCC 12 warns falsely on the unmasked one's undefined operand.)
    _mm512_storeu_si512(o + e, _mm512_maskz_permutexvar_epi64(0xFF, order, _mm512_packus_epi16(low, high)));
  }
  return e;
}

void sumRows(const uint8_t* const* rows, int f, size_t e, size_t n, uint16_t* sums) {
  below.sumRows(rows, f, sumRowsAvx512(rows, f, e, n, sums), n, sums);
}

void mixOver(const uint16_t* p, const uint16_t* q, uint16_t s, uint16_t t, unsigned opacity,
             const std::array<uint8_t, 4>* fill, uint8_t* o, size_t n) {
  const size_t e = mixOverAvx512(p, q, s, t, opacity, fill, o, n);
  if (e < n) below.mixOver(p + e, q + e, s, t, opacity, fill, o + e, n - e);
}

}  // namespace blur

// ---- A context's drawing.
namespace draw {

[[gnu::target("avx512f,avx512bw")]] inline __m512i mul255Avx512(__m512i x, __m512i y) {
  return _mm512_mulhi_epu16(_mm512_add_epi16(_mm512_mullo_epi16(x, y), _mm512_set1_epi16(0x80)),
                            _mm512_set1_epi16(0x0101));
}

// overAvx2 on the 16-bit lanes of two pixels in each 128-bit lane.
[[gnu::target("avx512f,avx512bw")]] inline __m512i overAvx512(__m512i src, __m512i dst) {
  const __m512i full = _mm512_set1_epi16(255);
  // Each pixel's alpha (its fourth 16-bit lane) repeated across its four lanes: bytes 6, 7 then 14, 15.
  const long long first = 0x0706070607060706, second = 0x0F0E0F0E0F0E0F0E;
  const __m512i alphas = _mm512_set_epi64(second, first, second, first, second, first, second, first);
  const __m512i keep = _mm512_sub_epi16(full, _mm512_shuffle_epi8(src, alphas));
  return _mm512_min_epu16(full, _mm512_add_epi16(src, mul255Avx512(dst, keep)));
}

// Sixteen pixels of `source` over sixteen `there`: widened and packed back within each 128-bit lane, which
// keeps the pixels in order.
[[gnu::target("avx512f,avx512bw")]] inline __m512i overBlockAvx512(__m512i source, __m512i there) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i low = overAvx512(_mm512_unpacklo_epi8(source, zero), _mm512_unpacklo_epi8(there, zero));
  const __m512i high = overAvx512(_mm512_unpackhi_epi8(source, zero), _mm512_unpackhi_epi8(there, zero));
  return _mm512_packus_epi16(low, high);
}

// overRowAvx2 sixteen pixels at a time, the last few under a mask: all `n` done. Only the tail's loads are
// masked: a masked load that misses the cache waits for memory (no prefetch runs ahead of it), which made
// a picture coming from memory take three times as long.
[[gnu::target("avx512f,avx512bw")]] void overRowAvx512(const uint8_t* p, const uint8_t* u, uint8_t* o, int n,
                                                       uint8_t uAlpha) {
  const __m512i alpha = _mm512_set1_epi32(int(uint32_t(uAlpha) << 24));
  int x = 0;
  for (; x + 16 <= n; x += 16) {
    fetchAhead(u + 4 * x);
    if (u != o) fetchAhead(o + 4 * x);
    const __m512i source = _mm512_loadu_si512(p + 4 * x);
    const __m512i there = _mm512_or_si512(_mm512_loadu_si512(u + 4 * x), alpha);
    if (!_mm512_test_epi32_mask(source, source)) {
      if (u != o) _mm512_storeu_si512(o + 4 * x, there);
      continue;
    }
    _mm512_storeu_si512(o + 4 * x, overBlockAvx512(source, there));
  }
  if (x == n) return;
  const __mmask16 lanes = __mmask16((1u << (n - x)) - 1);
  const __m512i there = _mm512_or_si512(_mm512_maskz_loadu_epi32(lanes, u + 4 * x), alpha);
  _mm512_mask_storeu_epi32(o + 4 * x, lanes,
                           overBlockAvx512(_mm512_maskz_loadu_epi32(lanes, p + 4 * x), there));
}

// fadedPixel for sixteen pixels.
[[gnu::target("avx512f,avx512bw")]] inline __m512i fadeBlockAvx512(__m512i v, __m512i alpha,
                                                                   uint8_t opacity) {
  v = _mm512_or_si512(v, alpha);
  if (opacity == 255) return v;
  const __m512i factor = _mm512_set1_epi16(opacity), zero = _mm512_setzero_si512();
  return _mm512_packus_epi16(mul255Avx512(_mm512_unpacklo_epi8(v, zero), factor),
                             mul255Avx512(_mm512_unpackhi_epi8(v, zero), factor));
}

// fadeRow with AVX-512, sixteen pixels at a time, the last few under a mask (only there: see overRowAvx512):
// all `n` done.
[[gnu::target("avx512f,avx512bw")]] void fadeRowAvx512(const uint8_t* from, int n, bool opaque,
                                                       uint8_t opacity, uint32_t* out, bool& any) {
  const __m512i alpha = _mm512_set1_epi32(opaque ? int(0xFF000000u) : 0);
  __m512i seen = _mm512_setzero_si512();
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i v = fadeBlockAvx512(_mm512_loadu_si512(from + 4 * i), alpha, opacity);
    seen = _mm512_or_si512(seen, v);
    _mm512_storeu_si512(out + i, v);
  }
  if (i < n) {
    const __mmask16 lanes = __mmask16((1u << (n - i)) - 1);
    const __m512i v = _mm512_maskz_mov_epi32(
        lanes, fadeBlockAvx512(_mm512_maskz_loadu_epi32(lanes, from + 4 * i), alpha, opacity));
    seen = _mm512_or_si512(seen, v);
    _mm512_mask_storeu_epi32(out + i, lanes, v);
  }
  any = any || _mm512_test_epi32_mask(seen, seen) != 0;
}
[[gnu::target("avx512f")]] void stretch(const uint32_t* faded, int n, int k, const uint32_t* picks,
                                        uint32_t* wide) {
  for (int i = 0; i < n; i += 16) {
    const __m512i block = _mm512_loadu_si512(faded + i);
    // (The masked form with every lane set: the plain one trips GCC's uninitialised-use warning.)
    for (int m = 0; m < k; ++m, wide += 16)
      _mm512_storeu_si512(wide, _mm512_maskz_permutexvar_epi32(
                                    __mmask16(0xFFFF), _mm512_loadu_si512(picks + 16 * size_t(m)), block));
  }
}

}  // namespace draw

// ---- Colour statistics.
namespace stats {

// How far ahead of the sums memory is asked for (as with AVX2).
constexpr size_t kPrefetchAhead = 2048;

// The AVX2 channel sums with 64-byte loads, four at a time: half the loads and vector instructions a pixel, a
// third faster on a picture in the core's own cache and a little (about 6 %) on one read from the shared
// cache.
[[gnu::target("avx512f,avx512bw")]] size_t addAvx512(const uint8_t* p, size_t count, Sums& s) {
  const __m512i low = _mm512_set1_epi16(0x00FF);
  size_t done = 0;
  while (count - done >= 64) {
    size_t steps = std::min<size_t>((count - done) / 64, 256);
    __m512i rb[4], ga[4];
    for (int k = 0; k < 4; ++k) rb[k] = ga[k] = _mm512_setzero_si512();
    // Whole 256-byte steps that still have the four prefetched lines inside the buffer.
    size_t ahead =
        (count - done) * 4 >= kPrefetchAhead + 256 ? ((count - done) * 4 - kPrefetchAhead) / 256 : 0;
    for (size_t i = 0; i < steps; ++i, p += 256) {
      if (i < ahead)
        for (int k = 0; k < 4; ++k)
          _mm_prefetch(reinterpret_cast<const char*>(p) + kPrefetchAhead + 64 * k, _MM_HINT_T0);
      for (int k = 0; k < 4; ++k) {
        __m512i v = _mm512_loadu_si512(p + 64 * k);
        rb[k] = _mm512_add_epi16(rb[k], _mm512_and_si512(v, low));
        ga[k] = _mm512_add_epi16(ga[k], _mm512_srli_epi16(v, 8));
      }
    }
    alignas(64) uint16_t lanes[32];
    for (int k = 0; k < 4; ++k) {
      _mm512_store_si512(lanes, rb[k]);
      flushLanes(lanes, 32, s.r, s.b);
      _mm512_store_si512(lanes, ga[k]);
      flushLanes(lanes, 32, s.g, s.a);
    }
    done += steps * 64;
  }
  return done;
}
// The AVX2 weigh loop with 64-byte vectors, sixteen pixels a step: half the vector instructions a pixel,
// which leaves more of each cycle to the counting. (The shift is a 16-bit one and the cells are narrowed by a
// store: the same results, and the forms GCC's headers build without warnings.)
[[gnu::target("avx512f,avx512bw")]] size_t weighAvx512(const uint8_t* p, size_t n, const CellTable& table,
                                                       uint16_t* opaque, uint32_t* weighed, uint16_t* cells,
                                                       Sums& sums, bool& translucent) {
  constexpr unsigned kLag = 4;  // steps between storing an opaque step's cells and counting them
  const __m512i low = _mm512_set1_epi16(0x00FF), opaqueFrom = _mm512_set1_epi32(int(0xff000000u));
  alignas(64) uint16_t lanes[32];
  const auto count = [&](size_t group) {
    for (const uint16_t cell : std::span(cells + group, 16)) ++opaque[cell];
  };
  uint32_t pending = 0;  // bit j: the step j + 1 back was opaque, so its cells are to count
  size_t i = 0;
  while (n - i >= 16) {
    const size_t steps = std::min<size_t>((n - i) / 16, 256);
    __m512i rb = _mm512_setzero_si512(), ga = _mm512_setzero_si512();
    for (size_t step = 0; step < steps; ++step, i += 16, p += 64) {
      const __m512i v = _mm512_loadu_si512(p);
      rb = _mm512_add_epi16(rb, _mm512_and_si512(v, low));
      ga = _mm512_add_epi16(ga, _mm512_srli_epi16(v, 8));
      const bool allOpaque = _mm512_cmplt_epu32_mask(v, opaqueFrom) == 0;
      if (allOpaque) {
        const __m512i nibbles = _mm512_and_si512(_mm512_srli_epi16(v, 4), _mm512_set1_epi32(0x000f0f0f));
        const __m512i cell = _mm512_madd_epi16(_mm512_maddubs_epi16(nibbles, _mm512_set1_epi32(0x00010110)),
                                               _mm512_set1_epi32(0x00010010));
        _mm512_mask_cvtepi32_storeu_epi16(cells + i, 0xffff, cell);
      } else {
        translucent = true;
        for (int k = 0; k < 16; ++k) {
          const unsigned cell = cellOf(p + 4 * k, table);
          cells[i + size_t(k)] = uint16_t(cell);
          weighed[cell] += p[4 * k + 3];
        }
      }
      if (pending >> (kLag - 1) & 1) count(i - 16 * kLag);
      pending = pending << 1 | uint32_t(allOpaque);
    }
    _mm512_store_si512(lanes, rb);
    flushLanes(lanes, 32, sums.r, sums.b);
    _mm512_store_si512(lanes, ga);
    flushLanes(lanes, 32, sums.g, sums.a);
  }
  for (unsigned j = 0; j < kLag; ++j)
    if (pending >> j & 1) count(i - 16 * (j + 1));
  return i;
}

// The AVX2 cell sums with 64-byte vectors, thirty-two pixels a step. Each pixel's red and blue are the two
// halves of a 32-bit lane, green and alpha those of another, added to a cell's sums under the mask of its
// pixels; a half takes at most 2 × 255 a step (a pixel from each half of the step), so the lanes are added
// to the sums every 128 steps.
[[gnu::target("avx512f,avx512bw")]] size_t sumCellsAvx512(const uint8_t* p, const uint16_t* cells, size_t n,
                                                          unsigned first, unsigned second,
                                                          uint64_t sums[2][3]) {
  const __m512i wantFirst = _mm512_set1_epi16(short(first)), wantSecond = _mm512_set1_epi16(short(second));
  const __m512i low = _mm512_set1_epi32(0x00ff00ff);
  alignas(64) uint32_t lanes[16];
  size_t i = 0;
  while (n - i >= 32) {
    __m512i rb[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()}, ga[2] = {rb[0], rb[1]};
    for (size_t steps = 0; steps < 128 && n - i >= 32; ++steps, i += 32) {
      const __m512i cell = _mm512_loadu_si512(cells + i);
      const __mmask32 in[2] = {_mm512_cmpeq_epi16_mask(cell, wantFirst),
                               _mm512_cmpeq_epi16_mask(cell, wantSecond)};
      if ((in[0] | in[1]) == 0) continue;
      for (int half = 0; half < 2; ++half) {
        const __m512i v = _mm512_loadu_si512(p + 4 * (i + 16 * size_t(half)));
        const __m512i redBlue = _mm512_and_si512(v, low), greenAlpha = _mm512_srli_epi16(v, 8);
        for (int j = 0; j < 2; ++j) {
          const __mmask16 mine = __mmask16(in[j] >> (16 * half));
          rb[j] = _mm512_mask_add_epi32(rb[j], mine, rb[j], redBlue);
          ga[j] = _mm512_mask_add_epi32(ga[j], mine, ga[j], greenAlpha);
        }
      }
    }
    for (int j = 0; j < 2; ++j) {
      _mm512_store_si512(lanes, rb[j]);
      for (const uint32_t lane : lanes) sums[j][0] += lane & 0xffff, sums[j][2] += lane >> 16;
      _mm512_store_si512(lanes, ga[j]);
      for (const uint32_t lane : lanes) sums[j][1] += lane & 0xffff;
    }
  }
  return i;
}

void channelSums(const uint8_t* p, size_t count, Sums& s) {
  const size_t done = addAvx512(p, count, s);
  below.channelSums(p + 4 * done, count - done, s);
}

void weigh(const uint8_t* p, size_t n, const CellTable& table, uint16_t* opaque, uint32_t* weighed,
           uint16_t* cells, Sums& sums, bool& translucent) {
  const size_t i = weighAvx512(p, n, table, opaque, weighed, cells, sums, translucent);
  below.weigh(p + 4 * i, n - i, table, opaque, weighed, cells + i, sums, translucent);
}

void cellSums(const uint8_t* p, const uint16_t* cells, size_t n, unsigned first, unsigned second,
              uint64_t sums[2][3]) {
  const size_t i = sumCellsAvx512(p, cells, n, first, second, sums);
  below.cellSums(p + 4 * i, cells + i, n - i, first, second, sums);
}

}  // namespace stats
}  // namespace

void installAvx512(Table& table) {
  below = table;
  table.sumRows = blur::sumRows;
  table.mixOver = blur::mixOver;
  table.overRow = draw::overRowAvx512;
  table.fadeRow = draw::fadeRowAvx512;
  table.stretchLanes = 16;
  table.stretch = draw::stretch;
  table.channelSums = stats::channelSums;
  table.weigh = stats::weigh;
  table.cellSums = stats::cellSums;
}

}  // namespace cg::kernels

#else
namespace cg::kernels {
void installAvx512(Table&) {}
}  // namespace cg::kernels
#endif
