// Average and dominant colours of premultiplied RGBA pixels.
//
// The average sums each channel over the whole buffer with 16-bit SIMD lanes (AVX2 where the processor has
// it, SSE2 otherwise), widened to 64-bit totals every 256 steps, before a lane could overflow: the sums are
// exact, so the result is the same as a scalar loop's. The dominant colours bin each pixel into its cell
// through a table of straight-colour cells per alpha, so no pixel needs a division.
#include "colour/average.h"

#include <algorithm>
#include <array>
#include <cstdint>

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

// Adds lanes of eight 16-bit sums laid out as (R or G, B or A) pairs to the totals.
void flush(const uint16_t* lanes, size_t n, uint64_t& even, uint64_t& odd) {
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

bool hasAvx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

#endif

// The sums of `count` pixels from `p`.
Sums channelSums(const uint8_t* p, size_t count) {
  Sums s;
  size_t done = 0;
#ifdef VITREO_COLOUR_X86
  if (hasAvx2()) done = addAvx2(p, count, s);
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

}  // namespace

std::optional<cg::RGBA> average(const cg::Bitmap& pixels, int threads) {
  Sums s = channelSums(pixels, threads);
  if (s.a == 0) return std::nullopt;
  double total = static_cast<double>(s.a);
  return cg::RGBA{std::min(1.0, s.r / total), std::min(1.0, s.g / total), std::min(1.0, s.b / total), 1.0};
}

std::vector<cg::RGBA> dominant(const cg::Bitmap& pixels, size_t count) {
  struct Cell {
    uint64_t r = 0, g = 0, b = 0, weight = 0;
  };
  std::vector<Cell> cells(4096);
  const CellTable& table = cellTable();
  const uint8_t* p = pixels.pixels.data();
  for (size_t i = 0, n = pixelCount(pixels); i < n; ++i, p += 4) {
    unsigned alpha = p[3];
    if (!alpha) continue;
    // Straight colour, to find the cell; premultiplied sums, to average it.
    const auto& cell = table.cellOf[alpha];
    Cell& c = cells[unsigned(cell[p[0]]) << 8 | unsigned(cell[p[1]]) << 4 | cell[p[2]]];
    c.r += p[0], c.g += p[1], c.b += p[2], c.weight += alpha;
  }
  // The `count` heaviest cells, heaviest first; of equal weights the lower cell index first.
  std::vector<size_t> top;
  for (size_t i = 0; i < cells.size(); ++i)
    if (cells[i].weight) top.push_back(i);
  size_t keep = std::min(count, top.size());
  std::partial_sort(top.begin(), top.begin() + keep, top.end(), [&](size_t x, size_t y) {
    return cells[x].weight != cells[y].weight ? cells[x].weight > cells[y].weight : x < y;
  });
  top.resize(keep);
  std::vector<cg::RGBA> colours;
  for (size_t i : top) {
    const Cell& c = cells[i];
    double w = static_cast<double>(c.weight);
    colours.push_back({std::min(1.0, c.r / w), std::min(1.0, c.g / w), std::min(1.0, c.b / w), 1.0});
  }
  return colours;
}

}  // namespace colour
