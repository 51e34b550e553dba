// Bitmap contexts: the transform, filled rectangles, images and transparency layers, composited by pixman.
//
// Everything is worked out in memory coordinates (x right, y down from the top row, pixel (i, j) spanning
// [i, i+1) × [j, j+1)), so the CTM is composed once with the device-to-memory flip and pixman sees plain
// boxes and transforms over the bitmaps' own memory (no copies).
#include <pixman.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VITREO_CONTEXT_X86 1
#endif

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cg/bitmap.h"
#include "cg/simd.h"
#include "dispatch/parallel.h"

namespace cg {

Affine Affine::after(const Affine& f) const {
  return {a * f.a + c * f.b, b * f.a + d * f.b,        a * f.c + c * f.d,
          b * f.c + d * f.d, a * f.tx + c * f.ty + tx, b * f.tx + d * f.ty + ty};
}

void Context::translate(double tx, double ty) {
  ctm_ = ctm_.after(Affine{1, 0, 0, 1, tx, ty});
}

void Context::scale(double sx, double sy) {
  ctm_ = ctm_.after(Affine{sx, 0, 0, sy, 0, 0});
}

namespace {

struct PixmanUnref {
  void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using PixmanImage = std::unique_ptr<pixman_image_t, PixmanUnref>;

bool usable(const Bitmap& bitmap) {
  return bitmap.width > 0 && bitmap.height > 0 && bitmap.bytesPerRow() <= size_t(INT_MAX) &&
         bitmap.pixels.size() >= bitmap.bytesPerRow() * size_t(bitmap.height);
}

// A pixman view of the bitmap's memory in `format`. Pixman only writes through it when it is the destination.
PixmanImage wrap(const Bitmap& bitmap, pixman_format_code_t format = PIXMAN_a8b8g8r8) {
  auto* bits = reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(bitmap.pixels.data()));
  return PixmanImage(
      pixman_image_create_bits(format, bitmap.width, bitmap.height, bits, int(bitmap.bytesPerRow())));
}

double unit(double v) {
  return v >= 0 ? std::min(v, 1.0) : 0.0;  // NaN goes to 0
}

uint8_t to8(double unitValue) {
  return uint8_t(std::lround(unitValue * 255));
}

using Box = PixelBox;

// The pixels of a `width` × `height` bitmap whose centres lie in [x0, x1) × (y0, y1] of memory space, which
// is [x0, x1) × [y0, y1) of device space.
Box covered(double x0, double y0, double x1, double y1, int width, int height) {
  auto column = [width](double x) { return int(std::clamp(std::ceil(x - 0.5), 0.0, double(width))); };
  auto row = [height](double y) { return int(std::clamp(std::floor(y - 0.5) + 1, 0.0, double(height))); };
  return {column(x0), row(y0), column(x1), row(y1)};
}

// The smallest box of pixels holding the image of [0, w] × [0, h] under `m`; empty when not finite.
Box coveredBy(const Affine& m, double w, double h, const Bitmap& target) {
  CGPoint corners[4] = {m.apply({0, 0}), m.apply({w, 0}), m.apply({0, h}), m.apply({w, h})};
  double x0 = corners[0].x, x1 = x0, y0 = corners[0].y, y1 = y0;
  for (const CGPoint& p : corners) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return {};
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  return covered(x0, y0, x1, y1, target.width, target.height);
}

bool axisAligned(const Affine& m) {
  return (m.b == 0 && m.c == 0) || (m.a == 0 && m.d == 0);
}

// `ctm` followed by the step from device space (origin bottom-left, y up) to memory space.
Affine toMemory(const Affine& ctm, int height) {
  return {ctm.a, -ctm.b, ctm.c, -ctm.d, ctm.tx, height - ctm.ty};
}

// The transform that puts [0, w] × [0, h] onto `rect` (standardised) in user space.
Affine onto(CGRect rect, double w, double h) {
  double x = std::min(rect.origin.x, rect.origin.x + rect.size.width);
  double y = std::min(rect.origin.y, rect.origin.y + rect.size.height);
  return {std::abs(rect.size.width) / w, 0, 0, std::abs(rect.size.height) / h, x, y};
}

// Drawings of at least this many pixels are shared with a second core: splitting the rows in two halves
// the time of a full-screen pass when a core is free, and a helper that comes late finds its part taken.
constexpr long kSharedPixels = 512 * 1024;

// Runs draw(y0, y1) over the rows of `box`, in two bands on two threads when the box is large.
template <class Draw>
void byRows(const Box& box, const Draw& draw) {
  if (long(box.width()) * box.height() < kSharedPixels) return draw(box.y0, box.y1);
  int middle = box.y0 + box.height() / 2;
  dispatch::shareParts(2, 1, [&](int part) { part == 0 ? draw(box.y0, middle) : draw(middle, box.y1); });
}

// Whether a pixel centre at `at` source pixels lies clear of the edges between source pixels (by 1/64 of a
// pixel), where every way of sampling nearest, the library's fixed point included, picks the same pixel.
bool clearOfEdges(double at) {
  const double within = at - std::floor(at);
  return within >= 1.0 / 64 && within <= 1 - 1.0 / 64;
}

// The whole factor k (2...64) by which `m` enlarges a picture with no flip or turn, onto whole columns and
// onto rows whose centres in `box` all lie clear of the edges between source rows (a whole vertical offset,
// or a fractional one such as a sliding screen's), or 0. Clear of the edges, every way of sampling nearest
// picks the same source rows, the library's fixed point included.
int wholeEnlargement(const Affine& m, const PixelBox& box) {
  if (m.b != 0 || m.c != 0 || m.a != m.d || !(m.a >= 2 && m.a <= 64) || m.a != std::trunc(m.a) ||
      m.tx != std::trunc(m.tx) || !(std::abs(m.tx) < 1e9 && std::abs(m.ty) < 1e9))
    return 0;
  if (m.ty != std::trunc(m.ty))
    for (int y = box.y0; y < box.y1; ++y)
      if (!clearOfEdges((y + 0.5 - m.ty) / m.a)) return 0;
  return int(m.a);
}

// The whole offset (dx, dy) of pixels by which `m` moves a picture unscaled, unflipped and unturned, when
// every pixel centre lies clear of the edges between source pixels: a whole offset, or a fractional one such
// as a sliding screen's. Pixel (x, y) then takes source pixel (x − dx, y − dy) every way of sampling nearest
// does it, the library's fixed point included.
std::optional<std::pair<int, int>> wholeShift(const Affine& m) {
  if (m.a != 1 || m.b != 0 || m.c != 0 || m.d != 1 || !(std::abs(m.tx) < 1e9 && std::abs(m.ty) < 1e9))
    return {};
  // The centre v + ½ of a pixel lies in source pixel floor(v + ½ − t) = v + floor(½ − t).
  auto offset = [](double t) -> std::optional<int> {
    if (t == std::trunc(t)) return int(t);
    const double at = 0.5 - t;
    if (!clearOfEdges(at)) return {};
    return -int(std::floor(at));
  };
  std::optional<int> dx = offset(m.tx), dy = offset(m.ty);
  if (!dx || !dy) return {};
  return std::pair{*dx, *dy};
}

#ifdef VITREO_CONTEXT_X86
// x · y / 255 in 16-bit lanes, rounded as the compositing library rounds it: t = x · y + 128 stays below
// 2^16, and ((t >> 8) + t) >> 8 is the high half of t · 257.
[[gnu::target("avx2")]] inline __m256i mul255Avx2(__m256i x, __m256i y) {
  return _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_mullo_epi16(x, y), _mm256_set1_epi16(0x80)),
                            _mm256_set1_epi16(0x0101));
}
[[gnu::target("avx512f,avx512bw")]] inline __m512i mul255Avx512(__m512i x, __m512i y) {
  return _mm512_mulhi_epu16(_mm512_add_epi16(_mm512_mullo_epi16(x, y), _mm512_set1_epi16(0x80)),
                            _mm512_set1_epi16(0x0101));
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
#endif

// overRowAvx2 for any processor.
void overRow(const uint8_t* p, const uint8_t* u, uint8_t* o, int n, uint8_t uAlpha) {
#ifdef VITREO_CONTEXT_X86
  if (simd::has(simd::Set::Avx512)) return overRowAvx512(p, u, o, n, uAlpha);
  if (simd::has(simd::Set::Avx2)) return overRowAvx2(p, u, o, n, uAlpha);
#endif
  for (int x = 0; x < n; ++x) {
    const uint32_t keep = 255u - p[4 * x + 3];
    for (int c = 0; c < 4; ++c) {
      uint32_t t = uint8_t(u[4 * x + c] | (c == 3 ? uAlpha : 0)) * keep + 0x80;
      o[4 * x + c] = uint8_t(std::min<uint32_t>(255, p[4 * x + c] + (((t >> 8) + t) >> 8)));
    }
  }
}

// Copies one pixel of an opaque picture, its alpha set to 255 (alpha is the high byte of the little-endian
// pixel word).
inline void copyOpaquePixel(const uint8_t* from, uint8_t* to) {
  uint32_t word;
  std::memcpy(&word, from, 4);
  word |= 0xFF000000u;
  std::memcpy(to, &word, 4);
}

#ifdef VITREO_CONTEXT_X86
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
#endif

// Copies `n` pixels of an opaque picture, every alpha set to 255 (as drawing an opaque picture sets it,
// whatever its alpha bytes hold). `streamed` stores straight to memory, for a copy nothing reads soon: that
// spares reading each destination line in before it is overwritten, as the C library's copy of a full screen
// spares it (with ordinary stores such a copy took up to twice its time), but whatever reads the copy next
// reads memory, not the cache: a frame that draws over it at once takes longer.
void copyOpaque(const uint8_t* from, uint8_t* to, size_t n, bool streamed = false) {
  size_t i = 0;
#ifdef VITREO_CONTEXT_X86
  if (simd::has(simd::Set::Avx2)) i = copyOpaqueAvx2(from, to, n, streamed);
#endif
  for (; i < n; ++i) copyOpaquePixel(from + 4 * i, to + 4 * i);
}

// One source pixel as drawing it at `opacity` takes it: its alpha set to 255 when the picture is opaque, then
// faded as the compositing library fades a source by a constant mask.
inline uint32_t fadedPixel(uint32_t word, bool opaque, uint8_t opacity) {
  if (opaque) word |= 0xFF000000u;
  if (opacity == 255) return word;
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const uint32_t t = ((word >> shift) & 0xFF) * opacity + 0x80;
    out |= (((t >> 8) + t) >> 8) << shift;
  }
  return out;
}

#ifdef VITREO_CONTEXT_X86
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
#endif

// `n` pixels of a source row as drawing them takes them (fadedPixel) into `out`; `any` is set when one of
// them is other than transparent black.
void fadeRow(const uint8_t* from, int n, bool opaque, uint8_t opacity, uint32_t* out, bool& any) {
  int i = 0;
#ifdef VITREO_CONTEXT_X86
  if (simd::has(simd::Set::Avx512)) return fadeRowAvx512(from, n, opaque, opacity, out, any);
  if (simd::has(simd::Set::Avx2)) i = fadeRowAvx2(from, n, opaque, opacity, out, any);
#endif
  for (; i < n; ++i) {
    uint32_t word;
    std::memcpy(&word, from + 4 * size_t(i), 4);
    out[i] = fadedPixel(word, opaque, opacity);
    any = any || out[i] != 0;
  }
}

// Each pixel of a row repeated k times side by side: `wide` = k copies of faded[0], then of faded[1], ....
// The vector forms write whole blocks: `faded` holds a whole number of blocks of `Stretch::kBlock` pixels,
// and `wide` k times as many.
class Stretch {
 public:
  static constexpr int kBlock = 16;
  explicit Stretch(int k) : k_(k) {
#ifdef VITREO_CONTEXT_X86
    // Output pixel j of the m-th block a source block makes takes that block's pixel (m · block + j) / k.
    width_ = simd::has(simd::Set::Avx512) ? 16 : simd::has(simd::Set::Avx2) ? 8 : 0;
    for (int m = 0; m < k * width_; ++m) picks_.push_back(uint32_t(m / k));
#endif
  }
  void operator()(const uint32_t* faded, int n, uint32_t* wide) const {
#ifdef VITREO_CONTEXT_X86
    if (width_ == 16) return stretchAvx512(faded, n, wide);
    if (width_ == 8) return stretchAvx2(faded, n, wide);
#endif
    for (int i = 0; i < n; ++i, wide += k_) std::fill(wide, wide + k_, faded[i]);
  }

 private:
#ifdef VITREO_CONTEXT_X86
  [[gnu::target("avx512f")]] void stretchAvx512(const uint32_t* faded, int n, uint32_t* wide) const {
    for (int i = 0; i < n; i += 16) {
      const __m512i block = _mm512_loadu_si512(faded + i);
      // (The masked form with every lane set: the plain one trips GCC's uninitialised-use warning.)
      for (int m = 0; m < k_; ++m, wide += 16)
        _mm512_storeu_si512(wide, _mm512_maskz_permutexvar_epi32(
                                      __mmask16(0xFFFF), _mm512_loadu_si512(&picks_[16 * size_t(m)]), block));
    }
  }
  [[gnu::target("avx2")]] void stretchAvx2(const uint32_t* faded, int n, uint32_t* wide) const {
    for (int i = 0; i < n; i += 8) {
      const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(faded + i));
      for (int m = 0; m < k_; ++m, wide += 8) {
        const __m256i picks = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&picks_[8 * size_t(m)]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(wide), _mm256_permutevar8x32_epi32(block, picks));
      }
    }
  }
  int width_ = 0;
#endif
  int k_;
  std::vector<uint32_t> picks_;
};

// `source` enlarged k times (each pixel a k × k square, as nearest sampling makes it) at `opacity` OVER the
// rows [y0, y1) of `box` in `target`, its top at row `ty`: each row of the source is widened (and faded) once
// and drawn over each row whose centre lies in it (copied, for an opaque source at full opacity). With
// `under` (an opaque picture of target's size) what lies under is read from its rows.
void enlargeOver(Bitmap& target, const Bitmap* under, const Bitmap& source, bool opaque, int k, int tx,
                 double ty, uint8_t opacity, const Box& box, int y0, int y1) {
  const int n = box.width();
  // Column x of the box takes source column (box.x0 − tx + x) / k: the source columns [first, last], the
  // first of them `skip` columns short of its k copies. Columns past the source's edge repeat its last one.
  const int first = (box.x0 - tx) / k, skip = (box.x0 - tx) % k, last = (box.x0 - tx + n - 1) / k;
  const int columns = last - first + 1, inside = std::max(0, std::min(columns, source.width - first));
  const size_t blocks = (size_t(columns) + Stretch::kBlock - 1) / Stretch::kBlock;
  std::vector<uint32_t> faded(blocks * Stretch::kBlock), stretched(blocks * Stretch::kBlock * size_t(k));
  const Stretch stretch(k);
  const uint32_t* wide = stretched.data() + skip;
  bool any = false;
  for (int y = y0, widened = -1; y < y1; ++y) {
    const int v = int(std::clamp(std::floor((y + 0.5 - ty) / k), 0.0, double(source.height - 1)));
    if (v != widened) {
      widened = v, any = false;
      fadeRow(source.row(v) + 4 * size_t(first), inside, opaque, opacity, faded.data(), any);
      if (inside < columns) {
        uint32_t word;
        std::memcpy(&word, source.row(v) + 4 * size_t(source.width - 1), 4);
        std::fill(faded.begin() + inside, faded.begin() + columns, fadedPixel(word, opaque, opacity));
        any = any || faded[size_t(columns) - 1] != 0;
      }
      stretch(faded.data(), columns, stretched.data());
    }
    uint8_t* o = target.row(y) + 4 * size_t(box.x0);
    const uint8_t* u = under ? under->row(y) + 4 * size_t(box.x0) : o;
    if (opaque && opacity == 255)
      std::memcpy(o, wide, 4 * size_t(n));
    else if (any)
      overRow(reinterpret_cast<const uint8_t*>(wide), u, o, n, under ? 255 : 0);
    else if (under)  // a row of transparent black leaves what is under
      copyOpaque(u, o, size_t(n));
  }
}

// `source` at `opacity` OVER the rows [y0, y1) of `box` in `target`, its pixel (u, v) on pixel (u + dx,
// v + dy), the box within it: row by row with the kernels above, the pixels the compositing library gives.
void shiftedOver(Bitmap& target, const Bitmap& source, bool opaque, int dx, int dy, uint8_t opacity,
                 const Box& box, int y0, int y1) {
  const int n = box.width();
  std::vector<uint32_t> faded(opacity < 255 ? size_t(n) : 0);
  for (int y = y0; y < y1; ++y) {
    const uint8_t* p = source.row(y - dy) + 4 * size_t(box.x0 - dx);
    uint8_t* o = target.row(y) + 4 * size_t(box.x0);
    if (opacity == 255 && opaque) {
      copyOpaque(p, o, size_t(n));
    } else if (opacity == 255) {
      overRow(p, o, o, n, 0);
    } else {
      bool any = false;
      fadeRow(p, n, opaque, opacity, faded.data(), any);
      if (any) overRow(reinterpret_cast<const uint8_t*>(faded.data()), o, o, n, 0);
    }
  }
}

// Composites `source` OVER `target`, its pixel (u, v) landing on memory point m(u, v), sampled nearest, with
// 8-bit opacity, changing only pixels inside `clip`. A picture unscaled at a whole offset (icons, text,
// layers; or at a fractional one clear of the pixel edges, as the content of a sliding screen) or enlarged a
// whole number of times (a 1× picture on a 3× screen, sliding or fading) is drawn here, the same pixels at a
// fraction of the cost of the library's general paths; any other transform goes to the library. False when it
// drew nothing. `under`, when given, is what lies under the whole of `target` (of its size), read in place of
// target's own memory by a whole enlargement over all of it; for any other drawing composite() returns false
// at once, drawing nothing.
bool composite(Bitmap& target, const Bitmap& source, bool opaque, const Affine& m, uint8_t opacity,
               const Box& clip, const Bitmap* under = nullptr) {
  if (opacity == 0 || !usable(target) || !usable(source)) return false;
  Box box = coveredBy(m, source.width, source.height, target).intersect(clip);
  if (box.empty()) return false;
  const int k = wholeEnlargement(m, box);
  if (under && !(k && box == Box{0, 0, target.width, target.height})) return false;
  if (k) {
    byRows(box, [&](int y0, int y1) {
      enlargeOver(target, under, source, opaque, k, int(m.tx), m.ty, opacity, box, y0, y1);
    });
    return true;
  }
  // The rows beat the library's own "over" only with vectors of eight pixels or more.
  if (auto shift = wholeShift(m); shift && simd::has(simd::Set::Avx2)) {
    const int dx = shift->first, dy = shift->second;
    // The box lies within the picture so moved (checked all the same: a pixel outside would be read from
    // beyond its memory).
    if (box.intersect(Box{dx, dy, dx + source.width, dy + source.height}) == box) {
      byRows(box, [&](int y0, int y1) { shiftedOver(target, source, opaque, dx, dy, opacity, box, y0, y1); });
      return true;
    }
  }
  // Whole offsets go to the library untransformed, which keeps its fastest paths.
  int srcX = 0, srcY = 0;
  const bool shifted =
      m.a == 1 && m.b == 0 && m.c == 0 && m.d == 1 && m.tx == std::trunc(m.tx) && m.ty == std::trunc(m.ty);
  pixman_transform fixed;
  if (shifted) {
    // The box lies within the source here, so the offsets are small.
    srcX = box.x0 - int(m.tx), srcY = box.y0 - int(m.ty);
  } else {
    pixman_f_transform forward{{{m.a, m.c, m.tx}, {m.b, m.d, m.ty}, {0, 0, 1}}}, inverse;
    if (!pixman_f_transform_invert(&inverse, &forward)) return false;
    // Pixman samples destination pixel (box.x0 + i, box.y0 + j) at (i + ½, j + ½) of the source transform;
    // measuring from the box keeps the offsets in range of its 16.16 fixed point.
    // A bias of a thousandth of a destination pixel (at most of a source pixel) settles centres that fall
    // exactly on an edge between source pixels, as in every downscale by two, towards the later pixel, as
    // floor() would, instead of leaving them to fixed-point error.
    for (int r = 0; r < 2; ++r) {
      double bias = std::min(1.0, std::abs(inverse.m[r][0]) + std::abs(inverse.m[r][1])) / 1024;
      inverse.m[r][2] += inverse.m[r][0] * box.x0 + inverse.m[r][1] * box.y0 + bias;
    }
    // In 16.16 fixed point the sample position may drift by about 2^-17 source pixels per destination pixel
    // across the box; a source shrunk more than 32767 times cannot be expressed at all (it covers a pixel or
    // two) and is left out.
    if (!pixman_transform_from_pixman_f_transform(&fixed, &inverse)) return false;
  }
  // Each band has pixman images of its own: pixman settles an image's properties on first use, which two
  // threads must not do to one image. A band of rows lower down starts that much further into the source
  // (sample positions step by exact fixed-point increments, so the bands give the pixels the whole would).
  bool drew = true;
  byRows(box, [&](int y0, int y1) {
    // x8b8g8r8 reads every alpha byte of an opaque source as 255.
    PixmanImage dst = wrap(target), src = wrap(source, opaque ? PIXMAN_x8b8g8r8 : PIXMAN_a8b8g8r8), mask;
    if (opacity < 255) {
      pixman_color_t alpha{0, 0, 0, uint16_t(opacity * 257)};
      mask.reset(pixman_image_create_solid_fill(&alpha));
    }
    if (!dst || !src || (opacity < 255 && !mask)) {
      drew = false;
      return;
    }
    if (!shifted) {
      pixman_image_set_transform(src.get(), &fixed);
      pixman_image_set_filter(src.get(), PIXMAN_FILTER_NEAREST, nullptr, 0);
      // An axis-aligned box is exactly the source's footprint, and padding absorbs fixed-point error at its
      // edges; a rotated one extends past the source, whose outside must stay transparent.
      pixman_image_set_repeat(src.get(), axisAligned(m) ? PIXMAN_REPEAT_PAD : PIXMAN_REPEAT_NONE);
    }
    pixman_image_composite32(PIXMAN_OP_OVER, src.get(), mask.get(), dst.get(), srcX, srcY + (y0 - box.y0), 0,
                             y0 - box.y0, box.x0, y0, box.x1 - box.x0, y1 - y0);
  });
  return drew;
}

// The size in whole pixels that `m` shrinks a `w` × `h` picture to, when it does no more than shrink it onto
// whole pixels: no flip, no turn, no enlarging, a whole-pixel offset.
std::optional<std::pair<int, int>> wholeReduction(const Affine& m, int w, int h) {
  auto whole = [](double v) { return std::abs(v - std::round(v)) < 1e-6 && std::abs(v) < 1e9; };
  if (m.b != 0 || m.c != 0 || !(m.a > 0 && m.d > 0) || !whole(m.tx) || !whole(m.ty)) return {};
  double width = w * m.a, height = h * m.d;
  if (!whole(width) || !whole(height) || width < 0.5 || height < 0.5 || width > w + 0.5 || height > h + 0.5 ||
      (std::lround(width) == w && std::lround(height) == h))
    return {};
  return std::pair{int(std::lround(width)), int(std::lround(height))};
}

void clear(Bitmap& bitmap) {
  std::fill(bitmap.pixels.begin(), bitmap.pixels.end(), uint8_t(0));
}

}  // namespace

const Bitmap& Context::bitmap() const {
  return settled(false);
}

const Bitmap& Context::settled(bool forImage) const {
  if (under_) {
    // In two bands on two cores, like a drawing over all of it: one core alone does not reach the memory's
    // speed.
    const Bitmap& from = *under_;
    byRows(Box{0, 0, from.width, from.height}, [&](int y0, int y1) {
      copyOpaque(from.row(y0), bitmap_->row(y0), size_t(y1 - y0) * size_t(from.width), forImage);
    });
    under_.reset(), cleared_ = true;
  }
  if (!cleared_) clear(*bitmap_), cleared_ = true;
  return *bitmap_;
}

Bitmap& Context::writableBitmap() {
  opaque_ = false;
  return own();
}

Bitmap& Context::own() {
  if (lent_) bitmap_ = std::make_shared<Bitmap>(*bitmap_), lent_ = false;
  bitmap();  // cleared on first use
  return *bitmap_;
}

bool Context::coversAll(const Affine& m, double w, double h) const {
  Box all{0, 0, bitmap_->width, bitmap_->height};
  return layers_.empty() && clip_ == all && axisAligned(m) && coveredBy(m, w, h, *bitmap_) == all;
}

Bitmap& Context::overwritten() {
  if (lent_) bitmap_ = std::make_shared<Bitmap>(Bitmap::uninitialised(bitmap_->width, bitmap_->height));
  lent_ = false, cleared_ = true, under_.reset();
  return *bitmap_;
}

Bitmap& Context::target() {
  return layers_.empty() ? own() : layers_.back().pixels;
}

void Context::fillRect(CGRect rect, RGBA colour, double alpha) {
  double coverage = unit(colour.a) * unit(alpha);
  uint8_t a8 = to8(coverage);
  if (a8 == 0) return;
  uint8_t rgba[4] = {to8(unit(colour.r) * coverage), to8(unit(colour.g) * coverage),
                     to8(unit(colour.b) * coverage), a8};
  Affine m = toMemory(ctm_, bitmap_->height).after(onto(rect, 1, 1));
  if (a8 == 255 && coversAll(m, 1, 1)) {
    // An opaque colour over the whole context is the colour alone, whatever lay under it.
    Bitmap& dest = overwritten();
    for (size_t i = 0; i < dest.pixels.size(); i += 4) std::memcpy(&dest.pixels[i], rgba, 4);
    opaque_ = true;
    return;
  }
  Bitmap& dest = target();
  if (!axisAligned(m)) {
    // A rotated or sheared rectangle: a one-pixel picture of the colour stretched onto it.
    Bitmap pixel(1, 1);
    std::copy(rgba, rgba + 4, pixel.pixels.begin());
    composite(dest, pixel, false, m, 255, clip_);
    return;
  }
  Box box = coveredBy(m, 1, 1, dest).intersect(clip_);
  if (box.empty() || !usable(dest)) return;
  // Pixman has a fast "over" for a solid colour onto a8r8g8b8 but not onto a8b8g8r8. The operator treats the
  // three colour channels alike, so the memory is shown to pixman as a8r8g8b8 with the colour's red and blue
  // exchanged: every byte comes out the same, about four times faster.
  // Pixman keeps the high byte of each 16-bit component, so v·257 is exactly v.
  pixman_color_t c{uint16_t(rgba[2] * 257), uint16_t(rgba[1] * 257), uint16_t(rgba[0] * 257),
                   uint16_t(rgba[3] * 257)};
  byRows(box, [&](int y0, int y1) {
    PixmanImage dst = wrap(dest, PIXMAN_a8r8g8b8);
    if (!dst) return;
    pixman_box32_t b{box.x0, y0, box.x1, y1};
    pixman_image_fill_boxes(PIXMAN_OP_OVER, dst.get(), &c, 1, &b);
  });
}

std::optional<Pixel> Context::fillOver(CGRect rect, RGBA colour, double alpha, PixelBox box) const {
  double coverage = unit(colour.a) * unit(alpha);
  uint8_t a8 = to8(coverage);
  Affine m = toMemory(ctm_, bitmap_->height).after(onto(rect, 1, 1));
  if (a8 == 0 || !layers_.empty() || !axisAligned(m) || coveredBy(m, 1, 1, *bitmap_).intersect(clip_) != box)
    return std::nullopt;
  return Pixel{to8(unit(colour.r) * coverage), to8(unit(colour.g) * coverage), to8(unit(colour.b) * coverage),
               a8};
}

std::shared_ptr<const Bitmap> Image::reducedTo(int w, int h) const {
  std::lock_guard lock(mutex_);
  if (reduced_ && reduced_->width == w && reduced_->height == h) return reduced_;
  // Output pixel i takes the source pixel under its centre, (i + ½) · width / w, in exact integers; a centre
  // on an edge between two source pixels takes the later one.
  const Bitmap& from = *bitmap_;
  auto under = [](int i, int out, int in) { return int(int64_t(2 * i + 1) * in / (2 * int64_t(out))); };
  std::vector<int> columns(static_cast<size_t>(w));
  for (int x = 0; x < w; ++x) columns[size_t(x)] = under(x, w, from.width);
  auto reduced = std::make_shared<Bitmap>(Bitmap::uninitialised(w, h));
  for (int y = 0; y < h; ++y) {
    const uint8_t* source = from.row(under(y, h, from.height));
    uint8_t* out = reduced->row(y);
    for (int x = 0; x < w; ++x) std::memcpy(out + 4 * size_t(x), source + 4 * size_t(columns[size_t(x)]), 4);
  }
  return reduced_ = std::move(reduced);
}

void Context::drawImage(CGRect rect, const Image& image, double alpha) {
  if (image.width() <= 0 || image.height() <= 0) return;
  uint8_t opacity = to8(unit(alpha));
  Affine m = toMemory(ctm_, bitmap_->height).after(onto(rect, image.width(), image.height()));
  // A picture shrunk onto whole pixels is drawn unscaled from its reduction, which the image keeps.
  std::shared_ptr<const Bitmap> reduced;
  if (auto size = wholeReduction(m, image.width(), image.height())) {
    reduced = image.reducedTo(size->first, size->second);
    m = Affine{1, 0, 0, 1, std::round(m.tx), std::round(m.ty)};
  }
  const Bitmap& source = reduced ? *reduced : image.bitmap();
  if (image.isOpaque() && opacity == 255 && coversAll(m, source.width, source.height)) {
    // An opaque picture over the whole context is the picture alone, whatever lay under it.
    Bitmap& dest = overwritten();
    if (m == Affine{} && source.width == dest.width && source.height == dest.height) {
      // Copied when the pixels are next needed, or read where it is by the drawing that comes next.
      under_ = reduced ? reduced : image.sharedBitmap();
      opaque_ = true;
      return;
    }
    opaque_ = composite(dest, source, true, m, 255, clip_);
    if (!opaque_) clear(dest);
    return;
  }
  if (under_ && layers_.empty()) {
    // Drawn over the picture straight into the context's memory: the picture's copy is saved a pass.
    std::shared_ptr<const Bitmap> under = std::move(under_);
    if (composite(*bitmap_, source, image.isOpaque(), m, opacity, clip_, under.get())) return;
    under_ = std::move(under);
  }
  composite(target(), source, image.isOpaque(), m, opacity, clip_);
}

void Context::beginTransparencyLayer(double alpha) {
  layers_.push_back({Bitmap(bitmap_->width, bitmap_->height), unit(alpha), clip_});
}

void Context::endTransparencyLayer() {
  if (layers_.empty()) return;
  TransparencyLayer layer = std::move(layers_.back());
  layers_.pop_back();
  composite(target(), layer.pixels, false, Affine{}, to8(layer.alpha), layer.clip);
}

PixelBox Context::pixelsCovered(CGRect rect) const {
  return coveredBy(toMemory(ctm_, bitmap_->height).after(onto(rect, 1, 1)), 1, 1, *bitmap_);
}

bool Context::coversEverything(CGRect rect) const {
  return coversAll(toMemory(ctm_, bitmap_->height).after(onto(rect, 1, 1)), 1, 1);
}

void Context::clipToRect(CGRect rect) {
  clip_ = clip_.intersect(pixelsCovered(rect));
}

void Context::saveGState() {
  saved_.push_back({ctm_, clip_});
}

void Context::restoreGState() {
  if (saved_.empty()) return;
  ctm_ = saved_.back().ctm;
  clip_ = saved_.back().clip;
  saved_.pop_back();
}

Bitmap Context::composedPixels(PixelBox box) const {
  const Bitmap& pixels = bitmap();
  box = box.intersect({0, 0, pixels.width, pixels.height});
  if (box.empty()) return Bitmap();
  Bitmap out = Bitmap::uninitialised(box.width(), box.height());
  for (int y = 0; y < out.height; ++y) {
    const uint8_t* from = pixels.row(box.y0 + y) + size_t(box.x0) * 4;
    std::copy(from, from + out.bytesPerRow(), out.row(y));
  }
  // Each layer's part of the box, over what lies under it.
  Affine shift{1, 0, 0, 1, -double(box.x0), -double(box.y0)};
  for (const TransparencyLayer& layer : layers_)
    composite(out, layer.pixels, false, shift, 255, {0, 0, out.width, out.height});
  return out;
}

objc::Ref<Image> Context::makeImage(bool opaque) {
  const Bitmap& pixels = settled(true);
  if (!opaque || opaque_) {
    lent_ = true;
    return objc::make<Image>(std::shared_ptr<const Bitmap>(bitmap_), opaque);
  }
  // The picture over black: alpha is the high byte of each little-endian pixel word, one OR a pixel, which
  // the compiler vectorises.
  Bitmap copy = pixels;
  uint8_t* p = copy.pixels.data();
  for (size_t i = 0, n = copy.pixels.size() / 4; i < n; ++i, p += 4) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    word |= 0xFF000000u;
    std::memcpy(p, &word, 4);
  }
  return objc::make<Image>(std::move(copy), true);
}

}  // namespace cg
