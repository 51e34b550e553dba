// Average and dominant colours of premultiplied RGBA pixels.
//
// The average sums each channel over the whole buffer with 16-bit SIMD lanes (AVX-512 or AVX2 where the
// processor has them, SSE2 otherwise), widened to 64-bit totals every 256 steps, before a lane could
// overflow: the sums are exact, so the result is the same as a scalar loop's. The dominant colours bin each
// pixel into its cell through a table of straight-colour cells per alpha, so no pixel needs a division.
#include "colour/average.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "cg/simd.h"
#include "dispatch/parallel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VITREO_COLOUR_X86 1
#endif

namespace colour {
namespace {

struct Sums {
  uint64_t r = 0, g = 0, b = 0, a = 0;
};

// The pixel count the bitmap's memory really holds, so that an inconsistent bitmap is never read past.
size_t pixelCount(const cg::Bitmap& pixels) {
  if (pixels.width <= 0 || pixels.height <= 0) return 0;
  return std::min(size_t(pixels.width) * size_t(pixels.height), pixels.pixels.size() / 4);
}

void addScalar(const uint8_t* p, size_t count, Sums& s) {
  // 32-bit partial sums for runs of up to 2^24 pixels cannot overflow.
  while (count) {
    size_t run = std::min(count, size_t(1) << 24);
    uint32_t r = 0, g = 0, b = 0, a = 0;
    for (size_t i = 0; i < run; ++i, p += 4) r += p[0], g += p[1], b += p[2], a += p[3];
    s.r += r, s.g += g, s.b += b, s.a += a;
    count -= run;
  }
}

#ifdef VITREO_COLOUR_X86

// Adds lanes of 16-bit sums laid out as (R or G, B or A) pairs to the totals. Out of line: inlined into a
// summing loop, GCC vectorises it and keeps its constants in registers through the loop, which then has too
// few for its AVX2 accumulators and keeps one on the stack (the loop ran more than twice as long).
[[gnu::noinline]] void flush(const uint16_t* lanes, size_t n, uint64_t& even, uint64_t& odd) {
  for (size_t i = 0; i < n; i += 2) even += lanes[i], odd += lanes[i + 1];
}

// Each 16-byte load is four pixels. Masking the low byte of each 16-bit lane keeps R and B, shifting right by
// eight keeps G and A; 256 steps add at most 256 × 255 to a lane, which fits 16 bits.
size_t addSse2(const uint8_t* p, size_t count, Sums& s) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  size_t done = 0;
  while (count - done >= 4) {
    size_t steps = std::min<size_t>((count - done) / 4, 256);
    __m128i rb = _mm_setzero_si128(), ga = _mm_setzero_si128();
    for (size_t i = 0; i < steps; ++i, p += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      rb = _mm_add_epi16(rb, _mm_and_si128(v, low));
      ga = _mm_add_epi16(ga, _mm_srli_epi16(v, 8));
    }
    alignas(16) uint16_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), rb);
    flush(lanes, 8, s.r, s.b);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), ga);
    flush(lanes, 8, s.g, s.a);
    done += steps * 4;
  }
  return done;
}

// How far ahead of the sums memory is asked for: a large picture streams from the shared cache or memory, and
// asking early keeps more of it in flight than the hardware prefetcher does alone (about a tenth faster).
// Near the end nothing is asked for: a pointer past the buffer may not even be formed.
constexpr size_t kPrefetchAhead = 2048;

// The same with 32-byte loads, four at a time into independent accumulators to keep the adders busy.
[[gnu::target("avx2")]] size_t addAvx2(const uint8_t* p, size_t count, Sums& s) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  size_t done = 0;
  while (count - done >= 32) {
    size_t steps = std::min<size_t>((count - done) / 32, 256);
    __m256i rb[4], ga[4];
    for (int k = 0; k < 4; ++k) rb[k] = ga[k] = _mm256_setzero_si256();
    // Whole 128-byte steps that still have the prefetched line pair inside the buffer.
    size_t ahead =
        (count - done) * 4 >= kPrefetchAhead + 128 ? ((count - done) * 4 - kPrefetchAhead) / 128 : 0;
    for (size_t i = 0; i < steps; ++i, p += 128) {
      if (i < ahead) {
        _mm_prefetch(reinterpret_cast<const char*>(p) + kPrefetchAhead, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(p) + kPrefetchAhead + 64, _MM_HINT_T0);
      }
      for (int k = 0; k < 4; ++k) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
        rb[k] = _mm256_add_epi16(rb[k], _mm256_and_si256(v, low));
        ga[k] = _mm256_add_epi16(ga[k], _mm256_srli_epi16(v, 8));
      }
    }
    alignas(32) uint16_t lanes[16];
    for (int k = 0; k < 4; ++k) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), rb[k]);
      flush(lanes, 16, s.r, s.b);
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), ga[k]);
      flush(lanes, 16, s.g, s.a);
    }
    done += steps * 32;
  }
  return done;
}

// addAvx2's loop with 64-byte loads, four at a time: half the loads and vector instructions a pixel, a third
// faster on a picture in the core's own cache and a little (about 6 %) on one read from the shared cache.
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
      flush(lanes, 32, s.r, s.b);
      _mm512_store_si512(lanes, ga[k]);
      flush(lanes, 32, s.g, s.a);
    }
    done += steps * 64;
  }
  return done;
}

bool hasAvx2() {
  return cg::simd::has(cg::simd::Set::Avx2);
}

bool hasAvx512() {
  return cg::simd::has(cg::simd::Set::Avx512);
}

#endif

// The sums of `count` pixels from `p`.
Sums channelSums(const uint8_t* p, size_t count) {
  Sums s;
  size_t done = 0;
#ifdef VITREO_COLOUR_X86
  if (hasAvx512()) done = addAvx512(p, count, s);
  if (hasAvx2()) done += addAvx2(p + 4 * done, count - done, s);
  done += addSse2(p + 4 * done, count - done, s);
#endif
  addScalar(p + 4 * done, count - done, s);
  return s;
}

// The sums over the whole picture. Shared, it is cut into parts of about 128 Ki pixels that the threads take
// as they come to them.
Sums channelSums(const cg::Bitmap& pixels, int threads) {
  size_t count = pixelCount(pixels);
  if (threads < 1) threads = count >= size_t(kAverageThreadedPixels) ? 2 : 1;
  threads = std::clamp(threads, 1, 8);
  if (threads == 1) return channelSums(pixels.pixels.data(), count);
  int parts = int(std::clamp<size_t>(count / (size_t(128) << 10), size_t(threads), size_t(64)));
  std::vector<Sums> sums(static_cast<size_t>(parts));
  dispatch::shareParts(parts, threads - 1, [&](int part) {
    size_t begin = count * size_t(part) / size_t(parts), end = count * size_t(part + 1) / size_t(parts);
    sums[size_t(part)] = channelSums(pixels.pixels.data() + 4 * begin, end - begin);
  });
  Sums total;
  for (const Sums& s : sums) total.r += s.r, total.g += s.g, total.b += s.b, total.a += s.a;
  return total;
}

// cellOf[alpha][c]: the 16-level cell of premultiplied component c at that alpha, i.e. of the straight
// component min(255, c · 255 / alpha) (rounded down), shifted right by four. Row 0 is unused.
struct CellTable {
  std::array<std::array<uint8_t, 256>, 256> cellOf{};
  CellTable() {
    for (unsigned alpha = 1; alpha < 256; ++alpha)
      for (unsigned c = 0; c < 256; ++c) cellOf[alpha][c] = uint8_t(std::min(255u, c * 255u / alpha) >> 4);
  }
};

const CellTable& cellTable() {
  static const CellTable table;
  return table;
}

// The average colour of pixels with these sums.
std::optional<cg::RGBA> averageOf(const Sums& s) {
  if (s.a == 0) return std::nullopt;
  double total = static_cast<double>(s.a);
  return cg::RGBA{std::min(1.0, s.r / total), std::min(1.0, s.g / total), std::min(1.0, s.b / total), 1.0};
}

}  // namespace

std::optional<cg::RGBA> average(const cg::Bitmap& pixels, int threads) {
  return averageOf(channelSums(pixels, threads));
}

std::optional<cg::RGBA> average(const cg::ChannelSums& sums) {
  return averageOf(Sums{sums.r, sums.g, sums.b, sums.a});
}

namespace {

constexpr unsigned kNoCell = 4096;  // a transparent pixel's: it weighs nothing

// The cell of a pixel: its straight colour's top four bits per channel, red first. Opaque pixels, the usual
// case, need no table.
inline unsigned cellOf(const uint8_t* p, const CellTable& table) {
  const unsigned alpha = p[3];
  if (alpha == 255) return unsigned(p[0] >> 4) << 8 | unsigned(p[1] >> 4) << 4 | unsigned(p[2] >> 4);
  if (alpha == 0) return kNoCell;
  const auto& cell = table.cellOf[alpha];
  return unsigned(cell[p[0]]) << 8 | unsigned(cell[p[1]]) << 4 | cell[p[2]];
}

#ifdef VITREO_COLOUR_X86
// cellWeights' loop, eight pixels at a time; returns how many it took, and sets `translucent` when any of
// them was counted in `weighed`. The channel sums of the same pixels are taken from the same loads, in 16-bit
// lanes flushed to `sums` every 256 steps (at most 256 × 255 a lane). An opaque group's cells are stored,
// then counted a few groups later from the stored cells: taking a cell back from memory is one load where
// pulling it out of the vector took several instructions, and by then its store is done, so no load waits
// on one, while each step still mixes one group's vector work with another's counting. An opaque pixel's
// cell is two multiply-adds of its colour's top four bits: red × 256 + green × 16 + blue.
[[gnu::target("avx2")]] size_t weighAvx2(const uint8_t* p, size_t n, const CellTable& table, uint16_t* opaque,
                                         uint32_t* weighed, uint16_t* cells, Sums& sums, bool& translucent) {
  constexpr unsigned kLag = 4;  // groups between storing an opaque group's cells and counting them
  const __m256i low = _mm256_set1_epi16(0x00FF), alphaBits = _mm256_set1_epi32(int(0xff000000u));
  alignas(32) uint16_t lanes[16];
  const auto count = [&](size_t group) {
    for (const uint16_t cell : std::span(cells + group, 8)) ++opaque[cell];
  };
  uint32_t pending = 0;  // bit j: the group j + 1 back was opaque, so its cells are to count
  size_t i = 0;
  while (n - i >= 8) {
    const size_t steps = std::min<size_t>((n - i) / 8, 256);
    __m256i rb = _mm256_setzero_si256(), ga = _mm256_setzero_si256();
    for (size_t step = 0; step < steps; ++step, i += 8, p += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      rb = _mm256_add_epi16(rb, _mm256_and_si256(v, low));
      ga = _mm256_add_epi16(ga, _mm256_srli_epi16(v, 8));
      const bool allOpaque = _mm256_testc_si256(v, alphaBits);
      if (allOpaque) {  // the cells need no table
        const __m256i nibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), _mm256_set1_epi32(0x000f0f0f));
        const __m256i eight = _mm256_madd_epi16(_mm256_maddubs_epi16(nibbles, _mm256_set1_epi32(0x00010110)),
                                                _mm256_set1_epi32(0x00010010));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + i),
                         _mm_packus_epi32(_mm256_castsi256_si128(eight), _mm256_extracti128_si256(eight, 1)));
      } else {
        translucent = true;
        for (int k = 0; k < 8; ++k) {
          const unsigned cell = cellOf(p + 4 * k, table);
          cells[i + size_t(k)] = uint16_t(cell);
          weighed[cell] += p[4 * k + 3];
        }
      }
      if (pending >> (kLag - 1) & 1) count(i - 8 * kLag);
      pending = pending << 1 | uint32_t(allOpaque);
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), rb);
    flush(lanes, 16, sums.r, sums.b);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), ga);
    flush(lanes, 16, sums.g, sums.a);
  }
  for (unsigned j = 0; j < kLag; ++j)
    if (pending >> j & 1) count(i - 8 * (j + 1));
  return i;
}

// weighAvx2's loop with 64-byte vectors, sixteen pixels a step: half the vector instructions a pixel, which
// leaves more of each cycle to the counting. (The shift is a 16-bit one and the cells are narrowed by a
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
    flush(lanes, 32, sums.r, sums.b);
    _mm512_store_si512(lanes, ga);
    flush(lanes, 32, sums.g, sums.a);
  }
  for (unsigned j = 0; j < kLag; ++j)
    if (pending >> j & 1) count(i - 16 * (j + 1));
  return i;
}

// cellSums' loop, sixteen pixels at a time, skipping those with neither cell. Each cell's pixels are masked
// and widened to 16-bit lanes, a pixel's four channels side by side (a lane takes at most 4 × 255 a step),
// and the lanes added to the sums every 64 steps. Returns how many pixels it took.
[[gnu::target("avx2")]] size_t sumCellsAvx2(const uint8_t* p, const uint16_t* cells, size_t n, unsigned first,
                                            unsigned second, uint64_t sums[2][3]) {
  const __m256i wantFirst = _mm256_set1_epi16(short(first)), wantSecond = _mm256_set1_epi16(short(second));
  const __m256i zero = _mm256_setzero_si256();
  alignas(32) uint32_t lanes[8];
  size_t i = 0;
  while (n - i >= 16) {
    __m256i acc[2] = {zero, zero};
    for (size_t steps = 0; steps < 64 && n - i >= 16; ++steps, i += 16) {
      const __m256i cell = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cells + i));
      const __m256i in[2] = {_mm256_cmpeq_epi16(cell, wantFirst), _mm256_cmpeq_epi16(cell, wantSecond)};
      const __m256i either = _mm256_or_si256(in[0], in[1]);
      if (_mm256_testz_si256(either, either)) continue;
      for (int half = 0; half < 2; ++half) {
        const __m256i v =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * (i + 8 * size_t(half))));
        for (int j = 0; j < 2; ++j) {
          const __m128i mask16 = half ? _mm256_extracti128_si256(in[j], 1) : _mm256_castsi256_si128(in[j]);
          const __m256i m = _mm256_and_si256(v, _mm256_cvtepi16_epi32(mask16));
          acc[j] = _mm256_add_epi16(
              acc[j], _mm256_add_epi16(_mm256_unpacklo_epi8(m, zero), _mm256_unpackhi_epi8(m, zero)));
        }
      }
    }
    for (int j = 0; j < 2; ++j) {
      const __m256i wide =
          _mm256_add_epi32(_mm256_unpacklo_epi16(acc[j], zero), _mm256_unpackhi_epi16(acc[j], zero));
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes),
                         wide);  // channels in turn: r, g, b, a, r, g, b, a
      for (int c = 0; c < 3; ++c) sums[j][c] += uint64_t(lanes[c]) + lanes[c + 4];
    }
  }
  return i;
}

// sumCellsAvx2's loop with 64-byte vectors, thirty-two pixels a step. Each pixel's red and blue are the two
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

// Adds the counts of one run to the totals, or sets the totals to them for the first run, and zeroes them:
// 255 per opaque pixel plus the others' alpha (`weighed`, null when the run had none to count there).
[[gnu::target("avx2")]] void flushAvx2(uint16_t* opaque, uint32_t* weighed, uint64_t* totals, bool first) {
  for (size_t c = 0; c < kNoCell; c += 8) {
    __m128i* const count = reinterpret_cast<__m128i*>(opaque + c);
    const __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(count));
    _mm_storeu_si128(count, _mm_setzero_si128());
    __m256i weight = _mm256_sub_epi32(_mm256_slli_epi32(wide, 8), wide);
    if (weighed) {
      __m256i* const others = reinterpret_cast<__m256i*>(weighed + c);
      weight = _mm256_add_epi32(weight, _mm256_loadu_si256(others));
      _mm256_storeu_si256(others, _mm256_setzero_si256());
    }
    for (size_t q = 0; q < 2; ++q) {
      const __m128i four = q ? _mm256_extracti128_si256(weight, 1) : _mm256_castsi256_si128(weight);
      __m256i* const at = reinterpret_cast<__m256i*>(totals + c + 4 * q);
      const __m256i add = _mm256_cvtepu32_epi64(four);
      _mm256_storeu_si256(at, first ? add : _mm256_add_epi64(_mm256_loadu_si256(at), add));
    }
  }
}

// nextHeavier four cells at a time (weights stay far below 2^63, so a signed comparison serves).
[[gnu::target("avx2")]] unsigned nextHeavierAvx2(const uint64_t* w, unsigned i, uint64_t floor) {
  for (; i % 4 != 0 && i < kNoCell; ++i)
    if (w[i] > floor) return i;
  const __m256i limit = _mm256_set1_epi64x(int64_t(floor));
  for (; i < kNoCell; i += 4) {
    const __m256i heavier =
        _mm256_cmpgt_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i)), limit);
    if (const int mask = _mm256_movemask_pd(_mm256_castsi256_pd(heavier)))
      return i + unsigned(__builtin_ctz(unsigned(mask)));
  }
  return kNoCell;
}

// The same over 16-bit counts, sixteen at a time: a count is above the floor where subtracting the floor,
// saturating at zero, leaves anything.
[[gnu::target("avx2")]] unsigned nextHeavierAvx2(const uint16_t* w, unsigned i, uint64_t floor) {
  for (; i % 16 != 0 && i < kNoCell; ++i)
    if (w[i] > floor) return i;
  const __m256i limit = _mm256_set1_epi16(short(std::min<uint64_t>(floor, 0xffff)));
  for (; i < kNoCell; i += 16) {
    const __m256i over =
        _mm256_subs_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i)), limit);
    const unsigned none = unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi16(over, _mm256_setzero_si256())));
    if (none != 0xffffffffu) return i + unsigned(__builtin_ctz(~none)) / 2;
  }
  return kNoCell;
}
#endif

// Every cell's weight: 255 per opaque pixel in it plus the alpha of the others. A picture of one run whose
// pixels are all opaque, the usual icon, keeps its weights as the thread's 16-bit counts (a weight is 255 ×
// its count, so they order the cells the same), and no totals are made: writing and then reading 32 KiB of
// totals took 7 % of the call. The counts are zeroed once the weights are done with.
struct Weights {
  std::unique_ptr<uint64_t[]> totals;  // the weights, or null: then `counts` holds them
  uint16_t* counts = nullptr;

  Weights() = default;
  Weights(const Weights&) = delete;
  Weights& operator=(const Weights&) = delete;
  ~Weights() {
    if (counts) std::fill_n(counts, kNoCell, uint16_t(0));
  }
  uint64_t operator[](unsigned cell) const { return totals ? totals[cell] : uint64_t(255) * counts[cell]; }
};

// Each pixel's cell in `cells`, the cells' weights and the channel sums of all pixels (the average's, read
// from the same loads). Opaque pixels, the usual case, are counted in a 16-bit histogram, small enough to
// stay in the first-level cache (more histograms taking the pixels in turn, to keep a run of one cell from
// waiting on its counter, measured slower: neighbours share a cell rarely once a picture has any grain); the
// others add their alpha to a 32-bit histogram. Past one run the counts are flushed to the totals every 65528
// pixels, before a 16-bit count could overflow; the first flush writes the totals, so they need no zeroing,
// and the 32-bit histogram is read only when some pixel went to it (an opaque icon never touches it: the
// less memory a call passes through, the less it waits for). The counters are kept per thread between calls
// (zero after each), as icons come many at a time.
void cellWeights(const uint8_t* p, size_t n, const CellTable& table, uint16_t* cells, Weights& weights,
                 Sums& sums) {
  thread_local std::vector<uint16_t> opaque(kNoCell);
  thread_local std::vector<uint32_t> weighed(kNoCell + 1);
  size_t done = 0;
  do {  // at least once, so that an empty picture's weights are set too
    const size_t run = std::min(n - done, size_t(8) * 8191);
    const bool first = done == 0;
    size_t i = 0;
    bool translucent = false;
#ifdef VITREO_COLOUR_X86
    const bool avx2 = hasAvx2();
    if (hasAvx512())
      i = weighAvx512(p, run, table, opaque.data(), weighed.data(), cells, sums, translucent);
    else if (avx2)
      i = weighAvx2(p, run, table, opaque.data(), weighed.data(), cells, sums, translucent);
#endif
    addScalar(p + 4 * i, run - i, sums);
    for (; i < run; ++i) {
      const unsigned cell = cellOf(p + 4 * i, table), alpha = p[4 * i + 3];
      cells[i] = uint16_t(cell);
      if (alpha == 255) {
        ++opaque[cell];
      } else {
        weighed[cell] += alpha;
        translucent = true;
      }
    }
    if (run == n && !translucent) {
      weights.counts = opaque.data();
      return;
    }
    if (first) weights.totals = std::make_unique_for_overwrite<uint64_t[]>(kNoCell + 1);
    uint64_t* const totals = weights.totals.get();
    size_t c = 0;
#ifdef VITREO_COLOUR_X86
    if (avx2) flushAvx2(opaque.data(), translucent ? weighed.data() : nullptr, totals, first), c = kNoCell;
#endif
    for (; c < kNoCell; ++c)
      totals[c] = (first ? 0 : totals[c]) + uint64_t(255) * opaque[c] + weighed[c], opaque[c] = 0,
      weighed[c] = 0;
    totals[kNoCell] = (first ? 0 : totals[kNoCell]) + weighed[kNoCell], weighed[kNoCell] = 0;
    p += 4 * run, cells += run, done += run;
  } while (done < n);
}

// The colour sums of the pixels in cells `first` and `second`.
void cellSums(const uint8_t* p, const uint16_t* cells, size_t n, unsigned first, unsigned second,
              uint64_t sums[2][3]) {
  size_t i = 0;
#ifdef VITREO_COLOUR_X86
  if (hasAvx512()) i = sumCellsAvx512(p, cells, n, first, second, sums);
  if (hasAvx2()) i += sumCellsAvx2(p + 4 * i, cells + i, n - i, first, second, sums);
#endif
  for (; i < n; ++i) {
    const uint64_t inFirst = -uint64_t(cells[i] == first), inSecond = -uint64_t(cells[i] == second);
    for (int c = 0; c < 3; ++c) sums[0][c] += p[4 * i + c] & inFirst, sums[1][c] += p[4 * i + c] & inSecond;
  }
}

// The first cell from `i` on that weighs more than `floor`, or kNoCell.
template <class Weight>
unsigned nextHeavier(const Weight* w, unsigned i, uint64_t floor) {
#ifdef VITREO_COLOUR_X86
  if (hasAvx2()) return nextHeavierAvx2(w, i, floor);
#endif
  while (i < kNoCell && w[i] <= floor) ++i;
  return i;
}

// The `count` heaviest cells, heaviest first; of equal weights the lower cell index first. The cells are
// taken in order, and one enters only when it outweighs the lightest kept (or fewer are kept, and it weighs
// anything), so a later cell of the same weight stays behind; after the first few, nearly every cell is
// passed over, several at a time.
template <class Weight>
std::vector<unsigned> heaviest(const Weight* w, size_t count) {
  std::vector<unsigned> top;
  top.reserve(count + 1);
  if (count == 0) return top;
  uint64_t floor = 0;
  for (unsigned i = 0;; ++i) {
    i = nextHeavier(w, i, floor);
    if (i == kNoCell) break;
    auto at = std::find_if(top.begin(), top.end(), [&](unsigned kept) { return w[kept] < w[i]; });
    top.insert(at, i);
    if (top.size() > count) top.pop_back();
    if (top.size() == count) floor = w[top.back()];
  }
  return top;
}

}  // namespace

// Two passes: each pixel's cell, the cells' weights and the channel sums, then the colour sums of the
// heaviest cells only, two cells a pass with the sums in registers (the pixels of other cells add nothing).
Colours dominantAndAverage(const cg::Bitmap& pixels, size_t count) {
  const CellTable& table = cellTable();
  const uint8_t* const begin = pixels.pixels.data();
  const size_t n = pixelCount(pixels);
  const auto cells = std::make_unique_for_overwrite<uint16_t[]>(n);
  Sums total;
  Weights weights;
  cellWeights(begin, n, table, cells.get(), weights, total);
  Colours out{{}, averageOf(total)};
  const std::vector<unsigned> top =
      weights.totals ? heaviest(weights.totals.get(), count) : heaviest(weights.counts, count);
  const size_t keep = top.size();
  std::vector<cg::RGBA>& colours = out.dominant;
  for (size_t k = 0; k < keep; k += 2) {
    const unsigned first = top[k], second = k + 1 < keep ? top[k + 1] : kNoCell + 1;
    uint64_t sums[2][3] = {};
    cellSums(begin, cells.get(), n, first, second, sums);
    for (size_t j = 0; j < 2 && k + j < keep; ++j) {
      const double w = static_cast<double>(weights[top[k + j]]);
      colours.push_back(
          {std::min(1.0, sums[j][0] / w), std::min(1.0, sums[j][1] / w), std::min(1.0, sums[j][2] / w), 1.0});
    }
  }
  return out;
}

}  // namespace colour
