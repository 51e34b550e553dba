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
#include "cg/blur.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "blur_boxes.h"
#include "cg/simd.h"
#include "dispatch/parallel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VITREO_BLUR_X86 1
#endif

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

// Division of a box sum by the box width, rounded to nearest (sums here stay far below 2^28, where the
// reciprocal's error is under 1/32).
struct Divider {
  uint64_t inverse;  // round(2^32 / width)
  explicit Divider(int width) : inverse((uint64_t(1) << 32) / uint64_t(width)) {
    if (((uint64_t(1) << 32) % uint64_t(width)) * 2 >= uint64_t(width)) ++inverse;
  }
  uint16_t operator()(uint32_t sum) const { return uint16_t((sum * inverse + (uint64_t(1) << 31)) >> 32); }
};

#ifdef VITREO_BLUR_X86
bool hasAvx2() {
  return simd::has(simd::Set::Avx2);
}

bool hasAvx512() {
  return simd::has(simd::Set::Avx512);
}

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

// One row of boxColumns: sums[i] += add[i] − sub[i] (when `add`), o[i] = divide(sums[i]); returns where it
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
#endif

// One box pass of width 2r + 1 down the elements [e0, e1) of `in`'s rows, into rows [y0, y1) of `out`
// (distinct): each row beyond `in`'s first or last taken as that one, and then(row + e0) called on each
// row made. Only the rows a later step reads are made; each is the same sum whichever row the running sums
// start from.
template <class Then>
void boxColumns(const Grid& in, Grid& out, size_t e0, size_t e1, int y0, int y1, int r,
                std::vector<uint32_t>& sums, const Then& then) {
  Divider divide(2 * r + 1);
  const int h = in.height;
  sums.assign(e1 - e0, 0);
  for (int k = y0 - r; k <= y0 + r; ++k) {
    const uint16_t* row = in.row(std::clamp(k, 0, h - 1));
    for (size_t e = e0; e < e1; ++e) sums[e - e0] += row[e];
  }
  for (int y = y0; y < y1; ++y) {
    uint16_t* o = out.row(y);
    const uint16_t* add = y > y0 ? in.row(std::min(y + r, h - 1)) : nullptr;
    const uint16_t* sub = in.row(std::max(y - r - 1, 0));
    size_t e = e0;
#ifdef VITREO_BLUR_X86
    if (hasAvx2() && r < kVectorRadii)
      e += slideAvx2(add ? add + e0 : nullptr, sub + e0, sums.data(), o + e0, e1 - e0, 2 * r + 1);
#endif
    for (; e < e1; ++e) {
      if (add) sums[e - e0] += uint32_t(add[e]) - sub[e];
      o[e] = divide(sums[e - e0]);
    }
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
  int32_t m[3][3] = {};  // saturation matrix × 4096; each row sums to exactly 4096, so greys stay put
  int32_t tint[4] = {};  // premultiplied tint in 12.4
  int32_t keep = 4096;   // (1 − tint alpha) × 4096

  explicit ColourStep(const BackdropLook& look) {
    double s = std::isfinite(look.saturation) ? std::clamp(look.saturation, 0.0, 16.0) : 1;
    double ta = std::isfinite(look.tint.a) ? std::clamp(look.tint.a, 0.0, 1.0) : 0;
    identity = s == 1 && ta == 0;
    const double luma[3] = {0.2126, 0.7152, 0.0722};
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
    for (int i = 0; i < 3; ++i) tint[i] = int32_t(std::lround(straight[i] * ta * kMax));
    tint[3] = int32_t(std::lround(ta * kMax));
    keep = int32_t(std::lround((1 - ta) * 4096));
  }

  // apply() for `count` pixels from `p`.
  void applyRun(uint16_t* p, size_t count) const {
    size_t i = 0;
#ifdef VITREO_BLUR_X86
    if (hasAvx2()) i = applyRunAvx2(p, count);
#endif
    for (; i < count; ++i) apply(p + 4 * i);
  }

#ifdef VITREO_BLUR_X86
  // Two pixels at a time, one per 128-bit half, in the same 32-bit arithmetic as apply(); returns where it
  // stopped.
  [[gnu::target("avx2")]] size_t applyRunAvx2(uint16_t* p, size_t count) const {
    // Column j of the matrix in lanes 0...2 (lane 3, the alpha's, zero), repeated in both halves.
    __m256i column[3];
    for (int j = 0; j < 3; ++j)
      column[j] = _mm256_setr_epi32(m[0][j], m[1][j], m[2][j], 0, m[0][j], m[1][j], m[2][j], 0);
    const __m256i offset =
        _mm256_setr_epi32(tint[0], tint[1], tint[2], tint[3], tint[0], tint[1], tint[2], tint[3]);
    const __m256i scale = _mm256_set1_epi32(keep), half = _mm256_set1_epi32(2048);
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
#endif

  void apply(uint16_t* p) const {
    int32_t a = p[3];
    int32_t out[3];
    for (int i = 0; i < 3; ++i) {
      int32_t v = (m[i][0] * p[0] + m[i][1] * p[1] + m[i][2] * p[2] + 2048) >> 12;
      out[i] = std::clamp(v, 0, a);
    }
    for (int i = 0; i < 3; ++i) p[i] = uint16_t(tint[i] + ((out[i] * keep + 2048) >> 12));
    p[3] = uint16_t(tint[3] + ((a * keep + 2048) >> 12));
  }
};

// For each output index, the two grid indices it lies between and the weight of the second (of `steps`):
// output pixel x samples the grid at (x + ½) / f − ½ (block centres), its block 0 at grid index `offset`.
// `weightPairs` holds both weights of each index as 16-bit halves, (steps − weight) | weight << 16, for a
// multiply-add; `adjacent` says whether every second tap is the grid index after the first (which the
// padding ensures), so that one load takes both.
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

// The full-resolution steps (the reduction's row sums, the upsample's widening and mixing) touch every pixel
// and are most of the time; they are written for SIMD (SSE2, which every x86-64 has, and AVX2 where the
// processor has it), with the same integer arithmetic as the scalar loops after them, so every path gives
// the same bits.
#ifdef VITREO_BLUR_X86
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

// sumRowsAvx2 at twice the width: 64 elements a step.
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

size_t sumRowsSse2(const uint8_t* const* rows, int f, size_t e, size_t n, uint16_t* sums) {
  const __m128i zero = _mm_setzero_si128();
  for (; e + 16 <= n; e += 16) {
    __m128i low = zero, high = zero;
    for (int k = 0; k < f; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + e));
      low = _mm_add_epi16(low, _mm_unpacklo_epi8(v, zero));
      high = _mm_add_epi16(high, _mm_unpackhi_epi8(v, zero));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + e), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + e + 8), high);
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

[[gnu::target("avx2")]] size_t mixRowsAvx2(const uint16_t* p, const uint16_t* q, uint16_t s, uint16_t t,
                                           uint8_t* o, size_t n) {
  const __m256i ws = _mm256_set1_epi16(short(s)), wt = _mm256_set1_epi16(short(t));
  size_t e = 0;
  for (; e + 32 <= n; e += 32) {
    // The pack interleaves the two halves' 128-bit lanes; the permute puts them back in order.
    const __m256i packed =
        _mm256_packus_epi16(mixAvx2(p + e, q + e, ws, wt), mixAvx2(p + e + 16, q + e + 16, ws, wt));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + e), _mm256_permute4x64_epi64(packed, 0xd8));
  }
  return e;
}

// (x + 0x80) / 255 rounded down as mul255 rounds it, for x a product of two levels: for m < 2^16,
// ((m >> 8) + m) >> 8 is the high half of m · 257, which one multiply gives.
[[gnu::target("avx2")]] inline __m256i div255Avx2(__m256i x) {
  const __m256i m = _mm256_add_epi16(x, _mm256_set1_epi16(0x80));
  return _mm256_mulhi_epu16(m, _mm256_set1_epi16(0x0101));
}

// Four pixels of the backdrop's row over what is there: mixed from two widened rows as mixRows mixes them,
// scaled by the opacity and composited "over" `o` with each pixel's own alpha.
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
// in backdrop() (which give the same result whether a row's alpha is uniform or not), and `fill` (when
// given) over that; returns how many elements it did.
[[gnu::target("avx2")]] size_t mixOverAvx2(const uint16_t* p, const uint16_t* q, uint16_t s, uint16_t t,
                                           unsigned opacity, const Pixel* fill, uint8_t* o, size_t n) {
  const __m256i ws = _mm256_set1_epi16(short(s)), wt = _mm256_set1_epi16(short(t));
  const __m256i op = _mm256_set1_epi16(short(opacity));
  const Pixel none{};
  const Pixel& f = fill ? *fill : none;
  const __m256i colour = _mm256_setr_epi16(f[0], f[1], f[2], f[3], f[0], f[1], f[2], f[3], f[0], f[1], f[2],
                                           f[3], f[0], f[1], f[2], f[3]);
  const __m256i keep = _mm256_set1_epi16(short(255 - f[3]));
  size_t e = 0;
  for (; e + 32 <= n; e += 32) {
    __m256i low = overAvx2(p + e, q + e, ws, wt, op, o + e);
    __m256i high = overAvx2(p + e + 16, q + e + 16, ws, wt, op, o + e + 16);
    if (fill) low = fillOverAvx2(low, colour, keep), high = fillOverAvx2(high, colour, keep);
    const __m256i packed = _mm256_packus_epi16(low, high);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + e), _mm256_permute4x64_epi64(packed, 0xd8));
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
                                                         uint16_t t, unsigned opacity, const Pixel* fill,
                                                         uint8_t* o, size_t n) {
  const __m512i ws = _mm512_set1_epi16(short(s)), wt = _mm512_set1_epi16(short(t));
  const __m512i op = _mm512_set1_epi16(short(opacity));
  const Pixel none{};
  const Pixel& f = fill ? *fill : none;
  const __m512i colour = _mm512_set1_epi64(
      int64_t(uint64_t(f[0]) | uint64_t(f[1]) << 16 | uint64_t(f[2]) << 32 | uint64_t(f[3]) << 48));
  const __m512i keep = _mm512_set1_epi16(short(255 - f[3]));
  // The pack interleaves the two registers' 128-bit lanes; the permute puts their 64-bit halves in order.
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  size_t e = 0;
  for (; e + 64 <= n; e += 64) {
    __m512i low = overAvx512(p + e, q + e, ws, wt, op, o + e);
    __m512i high = overAvx512(p + e + 32, q + e + 32, ws, wt, op, o + e + 32);
    if (fill) low = fillOverAvx512(low, colour, keep), high = fillOverAvx512(high, colour, keep);
    // (The masked form with every lane set: GCC 12 warns falsely on the unmasked one's undefined operand.)
    _mm512_storeu_si512(o + e, _mm512_maskz_permutexvar_epi64(0xFF, order, _mm512_packus_epi16(low, high)));
  }
  return e;
}

size_t mixRowsSse2(const uint16_t* p, const uint16_t* q, uint16_t s, uint16_t t, uint8_t* o, size_t n) {
  const __m128i ws = _mm_set1_epi16(short(s)), wt = _mm_set1_epi16(short(t)), half = _mm_set1_epi16(128);
  auto mix = [&](size_t e) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + e));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + e));
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, ws), _mm_mullo_epi16(b, wt)), half),
                          8);
  };
  size_t e = 0;
  for (; e + 16 <= n; e += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + e), _mm_packus_epi16(mix(e), mix(e + 8)));
  return e;
}
#endif

#ifdef VITREO_BLUR_X86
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
#endif

// sums[e] = Σ rows[k][e] over the f rows (f ≤ 256, so each sum fits 16 bits).
void sumRows(const uint8_t* const* rows, int f, size_t n, uint16_t* sums) {
  size_t e = 0;
#ifdef VITREO_BLUR_X86
  if (hasAvx512()) e = sumRowsAvx512(rows, f, e, n, sums);
  if (hasAvx2()) e = sumRowsAvx2(rows, f, e, n, sums);
  e = sumRowsSse2(rows, f, e, n, sums);
#endif
  for (; e < n; ++e) {
    uint16_t sum = 0;
    for (int k = 0; k < f; ++k) sum = uint16_t(sum + rows[k][e]);
    sums[e] = sum;
  }
}

#ifdef VITREO_BLUR_X86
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
#endif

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
      int done = inside0;
#ifdef VITREO_BLUR_X86
      if (f <= 16 && hasAvx2()) {
        wholeBlockMeansAvx2(columns + size_t(i - pad) * size_t(f) * 4, f, inside1 - inside0, toFixed,
                            out + outStep * size_t(i), outStep);
        done = inside1;
      }
#endif
      for (; done < inside1; ++done) {
        const uint16_t* block = columns + size_t(done - pad) * size_t(f) * 4;
        uint32_t sum[4] = {};
        for (int k = 0; k < f; ++k)
          for (int c = 0; c < 4; ++c) sum[c] += block[4 * k + c];
        toGrid(sum, out + outStep * size_t(done));
      }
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

// v[x] = (g[first]·(256 − t) + g[second]·t + 512) >> 10 per channel: a grid row widened to the picture's
// width in 8.2 fixed point, from pixel `x` on.
void widenRow(const uint16_t* g, const Taps& across, int w, uint16_t* v, int x = 0) {
#ifdef VITREO_BLUR_X86
  if (hasAvx2() && across.adjacent) x = widenRowAvx2(g, across, x, w, v);
  // Each channel's two taps side by side, multiplied by their weights and added in one madd.
  auto pixel = [&](int at) {
    const __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(g + 4 * across.first[size_t(at)]));
    const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(g + 4 * across.second[size_t(at)]));
    const uint32_t t = across.weight[size_t(at)];
    const __m128i weights = _mm_set1_epi32(int((256 - t) | t << 16));
    const __m128i sum = _mm_madd_epi16(_mm_unpacklo_epi16(p, q), weights);
    return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(512)), 10);
  };
  for (; x + 2 <= w; x += 2)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + 4 * x), _mm_packs_epi32(pixel(x), pixel(x + 1)));
#endif
  for (; x < w; ++x) {
    const uint16_t* p = g + 4 * across.first[size_t(x)];
    const uint16_t* q = g + 4 * across.second[size_t(x)];
    uint32_t t = across.weight[size_t(x)], s = 256 - t;
    for (int c = 0; c < 4; ++c) v[4 * x + c] = uint16_t((p[c] * s + q[c] * t + 512) >> 10);
  }
}

// o[e] = (p[e]·s + q[e]·t + 128) >> 8: an output row mixed from two widened rows with 6-bit weights.
void mixRows(const uint16_t* p, const uint16_t* q, uint16_t s, uint16_t t, uint8_t* o, size_t n) {
  size_t e = 0;
#ifdef VITREO_BLUR_X86
  e = hasAvx2() ? mixRowsAvx2(p, q, s, t, o, n) : 0;
  e += mixRowsSse2(p + e, q + e, s, t, o + e, n - e);
#endif
  for (; e < n; ++e) o[e] = uint8_t(uint16_t(p[e] * s + q[e] * t + 128) >> 8);
}

// The output rows between two widened rows p and q, each element one multiply-add from two rows made once
// for the pair: p·s + q·t + 128 = (p·64 + 128) + (q − p)·t, which wrapping 16-bit arithmetic gives exactly
// (the true value lies in 0...65408), so every row has mixRows' bits. With AVX2 each 32 elements are stored
// as elements 0–7 and 16–23, then 8–15 and 24–31, the order in which a 256-bit pack leaves them in place.
class Blend {
 public:
  Blend(size_t n, int gridWidth)
      : n_(n), base_(n), step_(n), rows_{std::vector<uint16_t>(n), std::vector<uint16_t>(n)} {
    pairs_.resize(size_t(gridWidth) * 8);
  }

  // The output rows between grid rows a and b, widened here. When the pair moves on by one grid row, only
  // b is widened, in the same pass as the base and step, while its pixels are in registers. With AVX2 the
  // widened rows are held in the order rowAvx2 takes its base and step, so those are made lane by lane.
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
    size_t e = 0;
#ifdef VITREO_BLUR_X86
    if (hasAvx2()) e = rowAvx2(t, o);
#endif
    for (; e < n_; ++e) o[e] = uint8_t(uint16_t(base_[e] + step_[e] * t) >> 8);
  }

 private:
  // Grid row `g` widened into the second row (blended: the base and step made from the first row to it) or
  // into the first.
  void widen(const uint16_t* g, const Taps& across, int w, bool blended) {
    const uint16_t* p = rows_[0].data();
    uint16_t* q = rows_[blended ? 1 : 0].data();
    int x = 0;
#ifdef VITREO_BLUR_X86
    if (hasAvx2() && across.adjacent)
      x = blended ? widenChunksAvx2<true>(g, across, w, q) : widenChunksAvx2<false>(g, across, w, q);
#endif
    widenRow(g, across, w, q, x);
    if (!blended) return;
    size_t e = size_t(x) * 4;
#ifdef VITREO_BLUR_X86
    if (hasAvx2() && x == 0) e = prepareAvx2(p, q);
#endif
    prepare(p, q, e);
  }

#ifdef VITREO_BLUR_X86
  // Chunks of 32 elements, eight pixels, in rowAvx2's order: 0–7 and 16–23 (pixels 0, 1, 4, 5), then 8–15
  // and 24–31. The taps come from a row of pairs (each grid pixel's channels side by side with the next
  // one's), made once for the row, so that a load gives both taps of two pixels. Returns the pixels done.
  template <bool kBlended>
  [[gnu::target("avx2")]] int widenChunksAvx2(const uint16_t* g, const Taps& across, int w, uint16_t* q) {
    const int* first = across.first.data();
    const int chunks = w / 8;
    if (chunks == 0) return 0;
    const __m128i pairing = _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    uint16_t* pairs = pairs_.data();
    for (int i = first[0]; i <= first[8 * chunks - 1]; ++i)
      _mm_storeu_si128(
          reinterpret_cast<__m128i*>(pairs + 8 * i),
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g + 4 * i)), pairing));
    const __m256i to04 = _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4),
                  to15 = _mm256_setr_epi32(1, 1, 1, 1, 5, 5, 5, 5),
                  to26 = _mm256_setr_epi32(2, 2, 2, 2, 6, 6, 6, 6),
                  to37 = _mm256_setr_epi32(3, 3, 3, 3, 7, 7, 7, 7);
    const __m256i half16 = _mm256_set1_epi16(128);
    const uint16_t* p = rows_[0].data();
    uint16_t* base = base_.data();
    uint16_t* step = step_.data();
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

  // Widened pixels a and b (low lane) and c and d (high lane) from a row of pairs, weighed by the weight
  // pairs in `ac` and `bd`.
  [[gnu::target("avx2")]] static __m256i fourAvx2(const uint16_t* pairs, const int* first, int a, int b,
                                                  int c, int d, __m256i ac, __m256i bd) {
    const __m256i half = _mm256_set1_epi32(512);
    const __m256i tapsAc = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(pairs + 8 * first[c]),
                                               reinterpret_cast<const __m128i*>(pairs + 8 * first[a]));
    const __m256i tapsBd = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(pairs + 8 * first[d]),
                                               reinterpret_cast<const __m128i*>(pairs + 8 * first[b]));
    return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(tapsAc, ac), half), 10),
                              _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(tapsBd, bd), half), 10));
  }

  // Elements 0–15 and 16–31 of a chunk stored as 0–7 and 16–23, then 8–15 and 24–31.
  [[gnu::target("avx2")]] static void store(uint16_t* at, __m256i low, __m256i high) {
    __m256i* to = reinterpret_cast<__m256i*>(at);
    _mm256_storeu_si256(to, _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(to + 1, _mm256_permute2x128_si256(low, high, 0x31));
  }

  [[gnu::target("avx2")]] size_t prepareAvx2(const uint16_t* p, const uint16_t* q) {
    const __m256i half = _mm256_set1_epi16(128);
    uint16_t* baseRow = base_.data();
    uint16_t* stepRow = step_.data();
    const size_t n = n_;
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

  // (The rows' starts and length in locals: stores through `o` could otherwise alias the members.) Each store
  // asks for the same place in the next output row to be fetched for writing: the output is written once,
  // straight through 11 MB, and the request for ownership is what its stores wait on.
  [[gnu::target("avx2")]] size_t rowAvx2(uint16_t t, uint8_t* o) const {
    const __m256i weight = _mm256_set1_epi16(short(t));
    const __m256i* base = reinterpret_cast<const __m256i*>(base_.data());
    const __m256i* step = reinterpret_cast<const __m256i*>(step_.data());
    const size_t chunks = n_ / 32;
    const size_t ahead = n_;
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
#endif

  // The elements from `e` on, in order.
  void prepare(const uint16_t* p, const uint16_t* q, size_t e) {
    for (; e < n_; ++e) {
      base_[e] = uint16_t(p[e] * 64 + 128);
      step_[e] = uint16_t(q[e] - p[e]);
    }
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

// x · y / 255 rounded as the compositing library rounds it (exact for x, y in 0...255).
inline uint32_t mul255(uint32_t x, uint32_t y) {
  uint32_t t = x * y + 0x80;
  return ((t >> 8) + t) >> 8;
}

// The backdrop of `behind` into `out`; with `opacity` < 256, composited over `out` (which then has
// `behind`'s size, and may be it) at that opacity instead of replacing it.
// `region`: the part of `behind` (and, drawing over, of `out`) worked on; the whole bitmap when empty.
// `fill`, drawing over: a colour composited over each pixel after the backdrop.
void backdrop(const Bitmap& behind, const BackdropLook& look, Bitmap& out, int threads, unsigned opacity,
              PixelBox region = {}, const Pixel* fill = nullptr) {
  if (region.empty()) region = {0, 0, behind.width, behind.height};
  const int w = region.width(), h = region.height();
  if (w <= 0 || h <= 0 || behind.pixels.size() < size_t(behind.width) * size_t(behind.height) * 4) {
    if (opacity > 255) out = Bitmap();
    return;
  }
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
  inParallel(threads, lastMade - firstMade + 1, [&](int r0, int r1) {
    const int j0 = firstMade + r0, j1 = firstMade + r1;
    std::vector<uint16_t> columnSums(size_t(w) * 4);
    std::vector<const uint8_t*> rows(static_cast<size_t>(f));
    for (int j = j0; j < j1; ++j) {
      for (int k = 0; k < f; ++k) rows[size_t(k)] = behindRow(std::clamp((j - pad) * f + k, 0, h - 1));
      sumRows(rows.data(), f, columnSums.size(), columnSums.data());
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
      widenRow(grid.row(j), across, w, slot.values.data());
      return slot.values.data();
    };
    const size_t n = size_t(w) * 4;
    std::vector<uint8_t> scaled(opacity > 255 ? 0 : n);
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
      // "Over" with a constant mask: the source scaled by the opacity, over what is there. Flat loops over
      // the row's bytes in 16-bit lanes, which the compiler vectorises; the alpha that decides how much of
      // what is there stays is the same across a row of opaque pixels, the usual case.
      size_t done = 0;
#ifdef VITREO_BLUR_X86
      if (hasAvx512()) done = mixOverAvx512(p, q, s, t, opacity, fill, o, n);
      if (hasAvx2()) done += mixOverAvx2(p + done, q + done, s, t, opacity, fill, o + done, n - done);
#endif
      if (done == n) continue;
      p += done, q += done, o += done;
      const size_t rest = n - done;
      uint8_t* src = scaled.data();
      mixRows(p, q, s, t, src, rest);
      for (size_t e = 0; e < rest; ++e) {
        uint16_t m = uint16_t(src[e] * opacity + 0x80);
        src[e] = uint8_t((uint16_t(m >> 8) + m) >> 8);
      }
      uint8_t alpha = src[3], same = 0;
      for (size_t e = 3; e < rest; e += 4) same |= uint8_t(src[e] ^ alpha);
      if (same == 0) {
        const uint16_t keep = uint16_t(255 - alpha);
        for (size_t e = 0; e < rest; ++e) {
          uint16_t m = uint16_t(o[e] * keep + 0x80);
          uint16_t sum = uint16_t(src[e] + ((uint16_t(m >> 8) + m) >> 8));
          o[e] = uint8_t(sum > 255 ? 255 : sum);
        }
      } else {
        for (size_t e = 0; e < rest; e += 4) {
          uint32_t keep = 255 - src[e + 3];
          for (int c = 0; c < 4; ++c)
            o[e + c] = uint8_t(std::min<uint32_t>(255, src[e + c] + mul255(o[e + c], keep)));
        }
      }
      if (fill)
        for (size_t e = 0; e < rest; ++e)
          o[e] = uint8_t(std::min<uint32_t>(255, (*fill)[e % 4] + mul255(o[e], 255u - (*fill)[3])));
    }
  });
}

}  // namespace

void applyBackdrop(const Bitmap& behind, const BackdropLook& look, Bitmap& out, int threads) {
  backdrop(behind, look, out, threads, 256);
}

void drawBackdropOver(Bitmap& pixels, const BackdropLook& look, uint8_t opacity, int threads, PixelBox region,
                      const Pixel* thenFill) {
  PixelBox all{0, 0, pixels.width, pixels.height};
  region = region.empty() ? all : region.intersect(all);
  if (opacity > 0 && !region.empty()) backdrop(pixels, look, pixels, threads, opacity, region, thenFill);
}

Bitmap applyBackdrop(const Bitmap& behind, const BackdropLook& look, int threads) {
  Bitmap out;
  applyBackdrop(behind, look, out, threads);
  return out;
}

}  // namespace cg
