// The kernels with SSE2, which every x86-64 processor has: sixteen bytes a step.
#include "cg/kernels.h"
#include "chain.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <algorithm>

namespace cg::kernels {
namespace {

Table below;  // the kernels these replace, for what they leave

void sumRows(const uint8_t* const* rows, int f, size_t e, size_t n, uint16_t* sums) {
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
  below.sumRows(rows, f, e, n, sums);
}

// Two pixels a step, each channel's two taps side by side, multiplied by their weights and added in one madd.
void widenRow(const uint16_t* g, const Taps& across, int x, int w, uint16_t* v) {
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
  below.widenRow(g, across, x, w, v);
}

// Each 16-byte load is four pixels. Masking the low byte of each 16-bit lane keeps R and B, shifting right by
// eight keeps G and A; 256 steps add at most 256 × 255 to a lane, which fits 16 bits.
void channelSums(const uint8_t* p, size_t count, Sums& s) {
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
    flushLanes(lanes, 8, s.r, s.b);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), ga);
    flushLanes(lanes, 8, s.g, s.a);
    done += steps * 4;
  }
  below.channelSums(p, count - done, s);
}

}  // namespace

void installSse2(Table& table) {
  below = table;
  table.sumRows = sumRows;
  table.widenRow = widenRow;
  table.channelSums = channelSums;
}

}  // namespace cg::kernels

#else
namespace cg::kernels {
void installSse2(Table&) {}
}  // namespace cg::kernels
#endif
