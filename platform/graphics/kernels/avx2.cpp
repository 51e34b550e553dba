// The kernels with AVX2: 32 bytes a step, and the forms only AVX2 makes worth having (the context's rows,
// gathers of a row's taps, cells counted from vectors).
//
// Each function carries its instruction set as an attribute rather than the file a compiler flag: inline
// functions of the headers the file includes are then compiled for the baseline, so the linker cannot keep
// an AVX2 copy of one for the whole program.
#include "cg/kernels.h"
#include "chain.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <span>

namespace cg::kernels {
namespace {

Table below;  // the kernels these replace, for what they leave

// Asks for the memory a frame's row pass reaches some steps from now (4 KiB, about a screen row ahead). The
// frame's rows stream from the shared cache or memory, and the hardware prefetcher alone keeps too few of
// them in flight. The address is formed as an integer, since it may lie past the buffer (a prefetch never
// faults).
inline void fetchAhead(const void* at) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(at) + 4096), _MM_HINT_T0);
}

// ---- Blur.
namespace blur {

// divide(sums) for eight sums at once in single precision: the widths are odd, so a box's mean is never
// within 1 / (2 · width) of a half, and for sums below 2^24 (exact as floats) and widths below 1024 the
// product with the rounded reciprocal is within 4080 · 2^-23 of the mean: rounding it to nearest gives
// Divider's result. (The processor rounds to nearest unless a caller changed the mode, which nothing here
// does.)
[[gnu::target("avx2")]] inline __m256i divideAvx2(__m256i sums, __m256 reciprocal) {
  return _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(sums), reciprocal));
}

// The box radii whose divisions the vector loops do in floats (widths below 1024).
constexpr int kVectorRadii = 512;

// Eight elements from `at`, widened to 32 bits.
[[gnu::target("avx2")]] inline __m256i widenedAvx2(const uint16_t* at) {
  return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}

// One row of a box pass: sums[i] += add[i] − sub[i] (when `add`), o[i] = divide(sums[i]); returns where it
// stopped.
[[gnu::target("avx2")]] size_t slideAvx2(const uint16_t* add, const uint16_t* sub, uint32_t* sums,
                                         uint16_t* o, size_t n, int width) {
  const __m256 divisor = _mm256_set1_ps(1.0f / float(width));
  size_t i = 0;
  // Sixteen at a time where it can, so that one pack and one permute serve two registers of quotients.
  for (; i + 16 <= n; i += 16) {
    __m256i* at = reinterpret_cast<__m256i*>(sums + i);
    __m256i low = _mm256_loadu_si256(at), high = _mm256_loadu_si256(at + 1);
    if (add) {
      low = _mm256_add_epi32(low, _mm256_sub_epi32(widenedAvx2(add + i), widenedAvx2(sub + i)));
      high = _mm256_add_epi32(high, _mm256_sub_epi32(widenedAvx2(add + i + 8), widenedAvx2(sub + i + 8)));
      _mm256_storeu_si256(at, low);
      _mm256_storeu_si256(at + 1, high);
    }
    const __m256i packed = _mm256_packus_epi32(divideAvx2(low, divisor), divideAvx2(high, divisor));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), _mm256_permute4x64_epi64(packed, 0xd8));
  }
  for (; i + 8 <= n; i += 8) {
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + i));
    if (add) {
      const __m256i a = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(add + i)));
      const __m256i b = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sub + i)));
      s = _mm256_add_epi32(s, _mm256_sub_epi32(a, b));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i), s);
    }
    const __m256i q = divideAvx2(s, divisor);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(q, q), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm256_castsi256_si128(packed));
  }
  return i;
}

// Two pixels at a time, one per 128-bit half, in the same 32-bit arithmetic as the generic tintRun; returns
// where it stopped.
[[gnu::target("avx2")]] size_t tintRunAvx2(const ColourMatrix& c, uint16_t* p, size_t count) {
  // Column j of the matrix in lanes 0...2 (lane 3, the alpha's, zero), repeated in both halves.
  __m256i column[3];
  for (int j = 0; j < 3; ++j)
    column[j] = _mm256_setr_epi32(c.m[0][j], c.m[1][j], c.m[2][j], 0, c.m[0][j], c.m[1][j], c.m[2][j], 0);
  const __m256i offset = _mm256_setr_epi32(c.tint[0], c.tint[1], c.tint[2], c.tint[3], c.tint[0], c.tint[1],
                                           c.tint[2], c.tint[3]);
  const __m256i scale = _mm256_set1_epi32(c.keep), half = _mm256_set1_epi32(2048);
  size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    uint16_t* at = p + 4 * i;
    const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    const __m256i alpha = _mm256_shuffle_epi32(v, 0xff);
    __m256i mixed = _mm256_add_epi32(_mm256_mullo_epi32(column[0], _mm256_shuffle_epi32(v, 0x00)),
                                     _mm256_mullo_epi32(column[1], _mm256_shuffle_epi32(v, 0x55)));
    mixed = _mm256_add_epi32(mixed, _mm256_mullo_epi32(column[2], _mm256_shuffle_epi32(v, 0xaa)));
    mixed = _mm256_srai_epi32(_mm256_add_epi32(mixed, half), 12);
    mixed = _mm256_min_epi32(_mm256_max_epi32(mixed, _mm256_setzero_si256()), alpha);
    mixed = _mm256_blend_epi32(mixed, alpha, 0x88);  // the alpha lanes carry alpha itself
    const __m256i out = _mm256_add_epi32(
        offset, _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(mixed, scale), half), 12));
    const __m256i packed = _mm256_packus_epi32(out, out);  // per half: that half's pixel, twice
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                     _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08)));
  }
  return i;
}

// sums[e] = Σ rows[k][e] over the f rows, 32 elements at a time kept in registers across the rows.
// From element `e` on; returns where it stopped.
[[gnu::target("avx2")]] size_t sumRowsAvx2(const uint8_t* const* rows, int f, size_t e, size_t n,
                                           uint16_t* sums) {
  for (; e + 32 <= n; e += 32) {
    __m256i low = _mm256_setzero_si256(), high = _mm256_setzero_si256();
    for (int k = 0; k < f; ++k) {
      const uint8_t* at = rows[k] + e;
      low =
          _mm256_add_epi16(low, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))));
      high = _mm256_add_epi16(
          high, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16))));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + e), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + e + 16), high);
  }
  return e;
}

// o[e] = (p[e]·s + q[e]·t + 128) >> 8, all within 16 bits (p, q ≤ 1020, s + t = 64).
[[gnu::target("avx2")]] inline __m256i mixAvx2(const uint16_t* p, const uint16_t* q, __m256i s, __m256i t) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  const __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(a, s), _mm256_mullo_epi16(b, t));
  return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(128)), 8);
}

// (x + 0x80) / 255 rounded down as mul255 rounds it, for x a product of two levels: for m < 2^16,
// ((m >> 8) + m) >> 8 is the high half of m · 257, which one multiply gives.
[[gnu::target("avx2")]] inline __m256i div255Avx2(__m256i x) {
  const __m256i m = _mm256_add_epi16(x, _mm256_set1_epi16(0x80));
  return _mm256_mulhi_epu16(m, _mm256_set1_epi16(0x0101));
}

// Four pixels of the backdrop's row over what is there: mixed from two widened rows as the generic mixOver
// mixes them, scaled by the opacity and composited "over" `o` with each pixel's own alpha.
[[gnu::target("avx2")]] inline __m256i overAvx2(const uint16_t* p, const uint16_t* q, __m256i s, __m256i t,
                                                __m256i opacity, const uint8_t* o) {
  const __m256i full = _mm256_set1_epi16(255);
  // Each pixel's alpha (its fourth 16-bit lane) repeated across its four lanes.
  const __m256i alphas = _mm256_setr_epi8(6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15,  //
                                          6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15);
  const __m256i src = div255Avx2(_mm256_mullo_epi16(mixAvx2(p, q, s, t), opacity));
  const __m256i keep = _mm256_sub_epi16(full, _mm256_shuffle_epi8(src, alphas));
  const __m256i there = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(o)));
  return _mm256_min_epu16(full, _mm256_add_epi16(src, div255Avx2(_mm256_mullo_epi16(there, keep))));
}

// A colour (its channels in `colour`, 255 − its alpha in `keep`, 16-bit lanes) "over" four pixels, as
// fillRect composites it.
[[gnu::target("avx2")]] inline __m256i fillOverAvx2(__m256i pixels, __m256i colour, __m256i keep) {
  const __m256i full = _mm256_set1_epi16(255);
  return _mm256_min_epu16(full, _mm256_add_epi16(colour, div255Avx2(_mm256_mullo_epi16(pixels, keep))));
}

// The backdrop's row drawn over what is there in one pass over `o`, with the arithmetic of the scalar steps
// in the generic mixOver (which give the same result whether a row's alpha is uniform or not), and `fill`
// (when given) over that; returns how many elements it did.
[[gnu::target("avx2")]] size_t mixOverAvx2(const uint16_t* p, const uint16_t* q, uint16_t s, uint16_t t,
                                           unsigned opacity, const std::array<uint8_t, 4>* fill, uint8_t* o,
                                           size_t n) {
  const __m256i ws = _mm256_set1_epi16(short(s)), wt = _mm256_set1_epi16(short(t));
  const __m256i op = _mm256_set1_epi16(short(opacity));
  const std::array<uint8_t, 4> none{};
  const std::array<uint8_t, 4>& f = fill ? *fill : none;
  const __m256i colour = _mm256_setr_epi16(f[0], f[1], f[2], f[3], f[0], f[1], f[2], f[3], f[0], f[1], f[2],
                                           f[3], f[0], f[1], f[2], f[3]);
  const __m256i keep = _mm256_set1_epi16(short(255 - f[3]));
  size_t e = 0;
  for (; e + 32 <= n; e += 32) {
    fetchAhead(o + e);
    __m256i low = overAvx2(p + e, q + e, ws, wt, op, o + e);
    __m256i high = overAvx2(p + e + 16, q + e + 16, ws, wt, op, o + e + 16);
    if (fill) low = fillOverAvx2(low, colour, keep), high = fillOverAvx2(high, colour, keep);
    const __m256i packed = _mm256_packus_epi16(low, high);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + e), _mm256_permute4x64_epi64(packed, 0xd8));
  }
  return e;
}

// widenRow for four pixels a step, where each pixel's second tap is the grid pixel after its first: one load
// takes both taps, a shuffle puts each channel's two side by side, and one madd weighs them. Pixels 0 and 2
// go in one register and 1 and 3 in the other, so that the pack leaves them in order. Returns where it
// stopped.
// Grid pixels `a` and `b` and the ones after them, each channel's two values side by side.
[[gnu::target("avx2")]] inline __m256i tapPairsAvx2(const uint16_t* a, const uint16_t* b) {
  const __m256i pairs = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                         0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  return _mm256_shuffle_epi8(
      _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b), reinterpret_cast<const __m128i*>(a)), pairs);
}

// Pixels x to x + 3 of the widened row, in order.
[[gnu::target("avx2")]] inline __m256i widenFourAvx2(const uint16_t* g, const Taps& across, int x) {
  const __m256i evens = _mm256_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2),
                odds = _mm256_setr_epi32(1, 1, 1, 1, 3, 3, 3, 3);
  const __m256i half = _mm256_set1_epi32(512);
  const int* first = across.first.data();
  const __m256i weights = _mm256_castsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(across.weightPairs.data() + x)));
  const __m256i even = _mm256_madd_epi16(tapPairsAvx2(g + 4 * first[x], g + 4 * first[x + 2]),
                                         _mm256_permutevar8x32_epi32(weights, evens));
  const __m256i odd = _mm256_madd_epi16(tapPairsAvx2(g + 4 * first[x + 1], g + 4 * first[x + 3]),
                                        _mm256_permutevar8x32_epi32(weights, odds));
  return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(even, half), 10),
                            _mm256_srai_epi32(_mm256_add_epi32(odd, half), 10));
}

// From pixel x on; returns where it stopped.
[[gnu::target("avx2")]] int widenRowAvx2(const uint16_t* g, const Taps& across, int x, int w, uint16_t* v) {
  for (; x + 4 <= w; x += 4)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + 4 * x), widenFourAvx2(g, across, x));
  return x;
}
// blockMeans' whole blocks for f ≤ 16, where a block's sum fits 16 bits: `count` blocks of f pixels of column
// sums from `columns`, added in 16-bit lanes four pixels at a time, then scaled as toGrid scales them.
[[gnu::target("avx2")]] void wholeBlockMeansAvx2(const uint16_t* columns, int f, int count, uint64_t toFixed,
                                                 uint16_t* out, size_t outStep) {
  const __m128i scale = _mm_set1_epi64x(int64_t(toFixed)), half = _mm_set1_epi64x(int64_t(1) << 23);
  for (int b = 0; b < count; ++b, columns += 4 * f, out += outStep) {
    __m256i wide = _mm256_setzero_si256();
    int k = 0;
    for (; k + 4 <= f; k += 4)
      wide = _mm256_add_epi16(wide, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns + 4 * k)));
    __m128i sum = _mm_add_epi16(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
    if (k + 2 <= f) {
      sum = _mm_add_epi16(sum, _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns + 4 * k)));
      k += 2;
    }
    sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 8));
    if (k < f) sum = _mm_add_epi16(sum, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(columns + 4 * k)));
    const __m128i sums = _mm_cvtepu16_epi32(sum);
    const __m128i even = _mm_srli_epi64(_mm_add_epi64(_mm_mul_epu32(sums, scale), half), 24);
    const __m128i odd =
        _mm_srli_epi64(_mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(sums, 32), scale), half), 24);
    const __m128i means = _mm_or_si128(even, _mm_slli_epi64(odd, 32));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi32(means, means));
  }
}
// Widened pixels a and b (low lane) and c and d (high lane) from a row of pairs, weighed by the weight
// pairs in `ac` and `bd`.
[[gnu::target("avx2")]] inline __m256i fourAvx2(const uint16_t* pairs, const int* first, int a, int b, int c,
                                                int d, __m256i ac, __m256i bd) {
  const __m256i half = _mm256_set1_epi32(512);
  const __m256i tapsAc = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(pairs + 8 * first[c]),
                                             reinterpret_cast<const __m128i*>(pairs + 8 * first[a]));
  const __m256i tapsBd = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(pairs + 8 * first[d]),
                                             reinterpret_cast<const __m128i*>(pairs + 8 * first[b]));
  return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(tapsAc, ac), half), 10),
                            _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(tapsBd, bd), half), 10));
}

// Elements 0–15 and 16–31 of a chunk stored as 0–7 and 16–23, then 8–15 and 24–31.
[[gnu::target("avx2")]] inline void store(uint16_t* at, __m256i low, __m256i high) {
  __m256i* to = reinterpret_cast<__m256i*>(at);
  _mm256_storeu_si256(to, _mm256_permute2x128_si256(low, high, 0x20));
  _mm256_storeu_si256(to + 1, _mm256_permute2x128_si256(low, high, 0x31));
}

// Chunks of 32 elements, eight pixels, in rowAvx2's order: 0–7 and 16–23 (pixels 0, 1, 4, 5), then 8–15
// and 24–31. The taps come from a row of pairs (each grid pixel's channels side by side with the next
// one's), made once for the row, so that a load gives both taps of two pixels. Returns the pixels done.
template <bool kBlended>
[[gnu::target("avx2")]] int widenChunksAvx2(const uint16_t* g, const Taps& across, int w, const uint16_t* p,
                                            uint16_t* q, uint16_t* base, uint16_t* step, uint16_t* pairs) {
  const int* first = across.first.data();
  const int chunks = w / 8;
  if (chunks == 0) return 0;
  const __m128i pairing = _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  for (int i = first[0]; i <= first[8 * chunks - 1]; ++i)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pairs + 8 * i),
                     _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g + 4 * i)), pairing));
  const __m256i to04 = _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4),
                to15 = _mm256_setr_epi32(1, 1, 1, 1, 5, 5, 5, 5),
                to26 = _mm256_setr_epi32(2, 2, 2, 2, 6, 6, 6, 6),
                to37 = _mm256_setr_epi32(3, 3, 3, 3, 7, 7, 7, 7);
  const __m256i half16 = _mm256_set1_epi16(128);
  for (int x = 0; x < 8 * chunks; x += 8) {
    const size_t e = size_t(x) * 4;
    const __m256i weights =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(across.weightPairs.data() + x));
    const __m256i q0 =
        fourAvx2(pairs, first, x, x + 1, x + 4, x + 5, _mm256_permutevar8x32_epi32(weights, to04),
                 _mm256_permutevar8x32_epi32(weights, to15));
    const __m256i q1 =
        fourAvx2(pairs, first, x + 2, x + 3, x + 6, x + 7, _mm256_permutevar8x32_epi32(weights, to26),
                 _mm256_permutevar8x32_epi32(weights, to37));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + e), q0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + e + 16), q1);
    if (!kBlended) continue;
    const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + e));
    const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + e + 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(base + e),
                        _mm256_add_epi16(_mm256_slli_epi16(p0, 6), half16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(base + e + 16),
                        _mm256_add_epi16(_mm256_slli_epi16(p1, 6), half16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(step + e), _mm256_sub_epi16(q0, p0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(step + e + 16), _mm256_sub_epi16(q1, p1));
  }
  return 8 * chunks;
}

// Base and step from plain rows, stored in rowAvx2's order; returns where it stopped.
[[gnu::target("avx2")]] size_t prepareAvx2(const uint16_t* p, const uint16_t* q, uint16_t* baseRow,
                                           uint16_t* stepRow, size_t n) {
  const __m256i half = _mm256_set1_epi16(128);
  size_t e = 0;
  for (; e + 32 <= n; e += 32) {
    const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + e));
    const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + e + 16));
    const __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + e));
    const __m256i q1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + e + 16));
    const __m256i base0 = _mm256_add_epi16(_mm256_slli_epi16(p0, 6), half);
    const __m256i base1 = _mm256_add_epi16(_mm256_slli_epi16(p1, 6), half);
    const __m256i step0 = _mm256_sub_epi16(q0, p0), step1 = _mm256_sub_epi16(q1, p1);
    store(baseRow + e, base0, base1);
    store(stepRow + e, step0, step1);
  }
  return e;
}

// Each store asks for the same place in the next output row to be fetched for writing: the output is written
// once, straight through 11 MB, and the request for ownership is what its stores wait on.
[[gnu::target("avx2")]] size_t rowAvx2(const uint16_t* baseRow, const uint16_t* stepRow, size_t n, uint16_t t,
                                       uint8_t* o) {
  const __m256i weight = _mm256_set1_epi16(short(t));
  const __m256i* base = reinterpret_cast<const __m256i*>(baseRow);
  const __m256i* step = reinterpret_cast<const __m256i*>(stepRow);
  const size_t chunks = n / 32;
  const size_t ahead = n;
  for (size_t i = 0; i < chunks; ++i, base += 2, step += 2) {
    const __m256i low =
        _mm256_add_epi16(_mm256_loadu_si256(base), _mm256_mullo_epi16(_mm256_loadu_si256(step), weight));
    const __m256i high = _mm256_add_epi16(_mm256_loadu_si256(base + 1),
                                          _mm256_mullo_epi16(_mm256_loadu_si256(step + 1), weight));
    __builtin_prefetch(o + 32 * i + ahead, 1, 3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32 * i),
                        _mm256_packus_epi16(_mm256_srli_epi16(low, 8), _mm256_srli_epi16(high, 8)));
  }
  return chunks * 32;
}

void sumRows(const uint8_t* const* rows, int f, size_t e, size_t n, uint16_t* sums) {
  below.sumRows(rows, f, sumRowsAvx2(rows, f, e, n, sums), n, sums);
}

void blockMeans(const uint16_t* columns, int f, int count, uint64_t toFixed, uint16_t* out, size_t outStep) {
  if (f > 16) return below.blockMeans(columns, f, count, toFixed, out, outStep);
  wholeBlockMeansAvx2(columns, f, count, toFixed, out, outStep);
}

void slideBox(const uint16_t* add, const uint16_t* sub, uint32_t* sums, uint16_t* o, size_t n, int width) {
  const size_t i = width < 2 * kVectorRadii ? slideAvx2(add, sub, sums, o, n, width) : 0;
  below.slideBox(add ? add + i : nullptr, sub + i, sums + i, o + i, n - i, width);
}

void tintRun(const ColourMatrix& colour, uint16_t* p, size_t count) {
  const size_t i = tintRunAvx2(colour, p, count);
  below.tintRun(colour, p + 4 * i, count - i);
}

void widenRow(const uint16_t* g, const Taps& across, int x, int w, uint16_t* v) {
  if (across.adjacent) x = widenRowAvx2(g, across, x, w, v);
  below.widenRow(g, across, x, w, v);
}

void mixOver(const uint16_t* p, const uint16_t* q, uint16_t s, uint16_t t, unsigned opacity,
             const std::array<uint8_t, 4>* fill, uint8_t* o, size_t n) {
  const size_t e = mixOverAvx2(p, q, s, t, opacity, fill, o, n);
  if (e < n) below.mixOver(p + e, q + e, s, t, opacity, fill, o + e, n - e);
}

int widenPaired(const uint16_t* g, const Taps& across, int w, const uint16_t* p, uint16_t* q, uint16_t* base,
                uint16_t* step, uint16_t* pairs, bool blended) {
  if (!across.adjacent) return below.widenPaired(g, across, w, p, q, base, step, pairs, blended);
  return blended ? widenChunksAvx2<true>(g, across, w, p, q, base, step, pairs)
                 : widenChunksAvx2<false>(g, across, w, p, q, base, step, pairs);
}

void prepareBlend(const uint16_t* p, const uint16_t* q, uint16_t* base, uint16_t* step, size_t n) {
  const size_t e = prepareAvx2(p, q, base, step, n);
  below.prepareBlend(p + e, q + e, base + e, step + e, n - e);
}

void blendRow(const uint16_t* base, const uint16_t* step, size_t n, uint16_t t, uint8_t* o) {
  const size_t e = rowAvx2(base, step, n, t, o);
  below.blendRow(base + e, step + e, n - e, t, o + e);
}

}  // namespace blur

// ---- A context's drawing.
namespace draw {

// Copies one pixel of an opaque picture, its alpha set to 255 (alpha is the high byte of the little-endian
// pixel word).
inline void copyOpaquePixel(const uint8_t* from, uint8_t* to) {
  uint32_t word;
  std::memcpy(&word, from, 4);
  word |= 0xFF000000u;
  std::memcpy(to, &word, 4);
}

// x · y / 255 in 16-bit lanes, rounded as the compositing library rounds it: t = x · y + 128 stays below
// 2^16, and ((t >> 8) + t) >> 8 is the high half of t · 257.
[[gnu::target("avx2")]] inline __m256i mul255Avx2(__m256i x, __m256i y) {
  return _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_mullo_epi16(x, y), _mm256_set1_epi16(0x80)),
                            _mm256_set1_epi16(0x0101));
}
// Four pixels of `src` over four `dst`, in 16-bit lanes (two pixels in each 128-bit lane).
[[gnu::target("avx2")]] inline __m256i overAvx2(__m256i src, __m256i dst) {
  const __m256i full = _mm256_set1_epi16(255);
  // Each pixel's alpha (its fourth 16-bit lane) repeated across its four lanes.
  const __m256i alphas = _mm256_setr_epi8(6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15,  //
                                          6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15);
  const __m256i keep = _mm256_sub_epi16(full, _mm256_shuffle_epi8(src, alphas));
  return _mm256_min_epu16(full, _mm256_add_epi16(src, mul255Avx2(dst, keep)));
}

// Eight pixels of `source` over eight `there`: widened and packed back within each 128-bit lane, which keeps
// the pixels in order.
[[gnu::target("avx2")]] inline __m256i overBlockAvx2(__m256i source, __m256i there) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i low = overAvx2(_mm256_unpacklo_epi8(source, zero), _mm256_unpacklo_epi8(there, zero));
  const __m256i high = overAvx2(_mm256_unpackhi_epi8(source, zero), _mm256_unpackhi_epi8(there, zero));
  return _mm256_packus_epi16(low, high);
}

// o = p + u · (255 − alpha of p) / 255 per channel over `n` pixels, saturated, rounded as the compositing
// library rounds its "over"; eight pixels at a time, those of a block that is all transparent black taking
// u as it is, the last few under a mask: all `n` done. `u` may be `o`; each of its pixels is read with
// `uAlpha` ORed into its alpha.
[[gnu::target("avx2")]] void overRowAvx2(const uint8_t* p, const uint8_t* u, uint8_t* o, int n,
                                         uint8_t uAlpha) {
  const __m256i alpha = _mm256_set1_epi32(int(uint32_t(uAlpha) << 24));
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    fetchAhead(u + 4 * x);
    if (u != o) fetchAhead(o + 4 * x);
    const __m256i source = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * x));
    const __m256i there =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + 4 * x)), alpha);
    if (_mm256_testz_si256(source, source)) {
      if (u != o) _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 4 * x), there);
      continue;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 4 * x), overBlockAvx2(source, there));
  }
  if (x == n) return;
  // The row's last pixels: a small picture's rows (icons, labels) end in a few more often than not.
  const __m256i lanes =
      _mm256_cmpgt_epi32(_mm256_set1_epi32(n - x), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const auto at = [&](const uint8_t* row) { return reinterpret_cast<const int*>(row + 4 * x); };
  const __m256i there = _mm256_or_si256(_mm256_maskload_epi32(at(u), lanes), alpha);
  _mm256_maskstore_epi32(reinterpret_cast<int*>(o + 4 * x), lanes,
                         overBlockAvx2(_mm256_maskload_epi32(at(p), lanes), there));
}

// Streamed copies of fewer bytes than this (within what a core's own caches hold) store as usual.
constexpr size_t kStreamedBytes = size_t(4) << 20;

// copyOpaque over the first of the `n` pixels, 128 bytes a step; returns the pixels done. Streamed, the
// stores start at the first 32-byte boundary of `to`, after a few pixels copied one by one.
[[gnu::target("avx2")]] size_t copyOpaqueAvx2(const uint8_t* from, uint8_t* to, size_t n, bool streamed) {
  const __m256i alpha = _mm256_set1_epi32(int(0xFF000000u));
  const auto address = reinterpret_cast<uintptr_t>(to);
  streamed = streamed && 4 * n >= kStreamedBytes && address % 4 == 0;
  size_t i = 0;
  if (streamed)
    for (; (address + 4 * i) % 32 != 0; ++i) copyOpaquePixel(from + 4 * i, to + 4 * i);
  for (; i + 32 <= n; i += 32)
    for (size_t k = 0; k < 4; ++k) {
      const __m256i v =
          _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 4 * i + 32 * k)), alpha);
      auto* out = reinterpret_cast<__m256i*>(to + 4 * i + 32 * k);
      streamed ? _mm256_stream_si256(out, v) : _mm256_storeu_si256(out, v);
    }
  if (streamed) _mm_sfence();  // the streamed stores are seen before anything this thread stores next
  return i;
}
// fadeRow over the first of the `n` pixels, eight at a time; returns the pixels done.
[[gnu::target("avx2")]] int fadeRowAvx2(const uint8_t* from, int n, bool opaque, uint8_t opacity,
                                        uint32_t* out, bool& any) {
  const __m256i alpha = _mm256_set1_epi32(opaque ? int(0xFF000000u) : 0);
  const __m256i factor = _mm256_set1_epi16(opacity), zero = _mm256_setzero_si256();
  __m256i seen = zero;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i v = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 4 * i)), alpha);
    if (opacity < 255)
      v = _mm256_packus_epi16(mul255Avx2(_mm256_unpacklo_epi8(v, zero), factor),
                              mul255Avx2(_mm256_unpackhi_epi8(v, zero), factor));
    seen = _mm256_or_si256(seen, v);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), v);
  }
  any = any || !_mm256_testz_si256(seen, seen);
  return i;
}
[[gnu::target("avx2")]] void stretch(const uint32_t* faded, int n, int k, const uint32_t* picks,
                                     uint32_t* wide) {
  for (int i = 0; i < n; i += 8) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(faded + i));
    for (int m = 0; m < k; ++m, wide += 8) {
      const __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(picks + 8 * size_t(m)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(wide), _mm256_permutevar8x32_epi32(block, lanes));
    }
  }
}

void copyOpaque(const uint8_t* from, uint8_t* to, size_t n, bool streamed) {
  const size_t i = copyOpaqueAvx2(from, to, n, streamed);
  below.copyOpaque(from + 4 * i, to + 4 * i, n - i, false);
}

void fadeRow(const uint8_t* from, int n, bool opaque, uint8_t opacity, uint32_t* out, bool& any) {
  const int i = fadeRowAvx2(from, n, opaque, opacity, out, any);
  below.fadeRow(from + 4 * size_t(i), n - i, opaque, opacity, out + i, any);
}

}  // namespace draw

// ---- Colour statistics.
namespace stats {

// How far ahead of the sums memory is asked for: a large picture streams from the shared cache or memory, and
// asking early keeps more of it in flight than the hardware prefetcher does alone (about a tenth faster).
// Near the end nothing is asked for: a pointer past the buffer may not even be formed.
constexpr size_t kPrefetchAhead = 2048;

// Channel sums as the SSE2 kernel takes them, with 32-byte loads, four at a time into independent
// accumulators to keep the adders busy.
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
      flushLanes(lanes, 16, s.r, s.b);
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), ga[k]);
      flushLanes(lanes, 16, s.g, s.a);
    }
    done += steps * 32;
  }
  return done;
}

// The generic weigh loop, eight pixels at a time; returns how many it took, and sets `translucent` when any
// of them was counted in `weighed`. The channel sums of the same pixels are taken from the same loads, in
// 16-bit lanes flushed to `sums` every 256 steps (at most 256 × 255 a lane). An opaque group's cells are
// stored, then counted a few groups later from the stored cells: taking a cell back from memory is one load
// where pulling it out of the vector took several instructions, and by then its store is done, so no load
// waits on one, while each step still mixes one group's vector work with another's counting. An opaque
// pixel's cell is two multiply-adds of its colour's top four bits: red × 256 + green × 16 + blue.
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
    flushLanes(lanes, 16, sums.r, sums.b);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), ga);
    flushLanes(lanes, 16, sums.g, sums.a);
  }
  for (unsigned j = 0; j < kLag; ++j)
    if (pending >> j & 1) count(i - 8 * (j + 1));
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

// Adds the counts of one run to the totals, or sets the totals to them for the first run, and zeroes them:
// 255 per opaque pixel plus the others' alpha (`weighed`, null when the run had none to count there).
[[gnu::target("avx2")]] void flushCounts(uint16_t* opaque, uint32_t* weighed, uint64_t* totals, bool first) {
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
[[gnu::target("avx2")]] unsigned nextHeavierWide(const uint64_t* w, unsigned i, uint64_t floor) {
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
[[gnu::target("avx2")]] unsigned nextHeavierCounts(const uint16_t* w, unsigned i, uint64_t floor) {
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

void channelSums(const uint8_t* p, size_t count, Sums& s) {
  const size_t done = addAvx2(p, count, s);
  below.channelSums(p + 4 * done, count - done, s);
}

void weigh(const uint8_t* p, size_t n, const CellTable& table, uint16_t* opaque, uint32_t* weighed,
           uint16_t* cells, Sums& sums, bool& translucent) {
  const size_t i = weighAvx2(p, n, table, opaque, weighed, cells, sums, translucent);
  below.weigh(p + 4 * i, n - i, table, opaque, weighed, cells + i, sums, translucent);
}

void cellSums(const uint8_t* p, const uint16_t* cells, size_t n, unsigned first, unsigned second,
              uint64_t sums[2][3]) {
  const size_t i = sumCellsAvx2(p, cells, n, first, second, sums);
  below.cellSums(p + 4 * i, cells + i, n - i, first, second, sums);
}

}  // namespace stats
}  // namespace

void installAvx2(Table& table) {
  below = table;
  table.sumRows = blur::sumRows;
  table.blockMeans = blur::blockMeans;
  table.slideBox = blur::slideBox;
  table.tintRun = blur::tintRun;
  table.widenRow = blur::widenRow;
  table.mixOver = blur::mixOver;
  table.widenPaired = blur::widenPaired;
  table.prepareBlend = blur::prepareBlend;
  table.blendRow = blur::blendRow;
  table.overRow = draw::overRowAvx2;
  table.overRowIsFast = true;
  table.copyOpaque = draw::copyOpaque;
  table.fadeRow = draw::fadeRow;
  table.stretchLanes = 8;
  table.stretch = draw::stretch;
  table.channelSums = stats::channelSums;
  table.weigh = stats::weigh;
  table.flushCounts = stats::flushCounts;
  table.cellSums = stats::cellSums;
  table.nextHeavierWide = stats::nextHeavierWide;
  table.nextHeavierCounts = stats::nextHeavierCounts;
}

}  // namespace cg::kernels

#else
namespace cg::kernels {
void installAvx2(Table&) {}
}  // namespace cg::kernels
#endif
