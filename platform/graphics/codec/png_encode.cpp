// PNG encoding: the rows filtered, then compressed by deflate.h (checksums by libdeflate and zlib).
#include <libdeflate.h>
#include <tmmintrin.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "cg/simd.h"
#include "deflate.h"
#include "dispatch/parallel.h"
#include "internal.h"

namespace cg::codec {
namespace detail {

// PNG encoding: each row filtered with Up (each byte minus the byte above it), the filtered rows made in
// bands on two threads for large pictures, then one zlib stream by the compressor of deflate.h (libdeflate's
// below a megapixel), in IDAT
// chunks of at most 1 MiB. Up suits screens (flat fields, vertical edges, soft vertical gradients: long runs
// of one byte) and codes them a third smaller than Sub; the compressor codes those runs without searching
// them.
namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void chunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t size) {
  put32(out, uint32_t(size));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (size) out.insert(out.end(), data, data + size);
  put32(out, uint32_t(libdeflate_crc32(0, out.data() + start, size + 4)));
}

// The file's samples of one row: colour as stored (opaque: alpha dropped), or straight colour and alpha:
// c = p·255/a rounded, which premultiplies back to p for every p ≤ a.
void samplesOf(const uint8_t* p, int width, bool opaque, uint8_t* s) {
  if (opaque) {
    for (int x = 0; x < width; ++x, p += 4, s += 3) s[0] = p[0], s[1] = p[1], s[2] = p[2];
    return;
  }
  for (int x = 0; x < width; ++x, p += 4, s += 4) {
    const unsigned a = p[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned straight = a == 0 ? 0 : (p[c] * 510u + a) / (2 * a);
      s[c] = uint8_t(straight > 255 ? 255 : straight);
    }
    s[3] = uint8_t(a);
  }
}

// Opaque pixels' colour bytes minus those of the pixels above (q; none for the top row), four pixels (16
// bytes in, 12 out) a step; returns the pixels done. Each store writes 16 bytes of which the last four are
// written again by the next step, so it stops where the 16 would pass the row's end (the next row may be
// another thread's).
[[gnu::target("ssse3")]] int upOpaqueSsse3(const uint8_t* p, const uint8_t* q, uint8_t* out, int width) {
  const __m128i colour = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  int x = 0;
  for (; 3 * x + 16 <= 3 * width; x += 4) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * x));
    if (q) a = _mm_sub_epi8(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 4 * x)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x), _mm_shuffle_epi8(a, colour));
  }
  return x;
}

bool hasSsse3() {
  return cg::simd::has(cg::simd::Set::Ssse3);
}

// Rows [y0, y1) filtered with Up into `filtered` (one filter byte, then the row's differences). Opaque rows
// subtract the pixels directly; translucent rows keep the samples of the row above to subtract.
// Pixels in the format of cg/bitmap.h, wherever they are held.
struct Rows {
  const uint8_t* data;
  int width, height;
  const uint8_t* row(int y) const { return data + size_t(y) * size_t(width) * 4; }
};

void filterRows(const Rows& bitmap, bool opaque, int y0, int y1, uint8_t* filtered) {
  const int width = bitmap.width;
  const size_t channels = opaque ? 3 : 4, stride = size_t(width) * channels, line = stride + 1;
  std::vector<uint8_t> above(opaque ? 0 : stride), current(opaque ? 0 : stride);
  if (!opaque && y0 > 0) samplesOf(bitmap.row(y0 - 1), width, false, above.data());
  for (int y = y0; y < y1; ++y) {
    uint8_t* row = filtered + size_t(y) * line;
    row[0] = 2;  // Up
    uint8_t* out = row + 1;
    if (opaque) {
      const uint8_t* p = bitmap.row(y);
      const uint8_t* q = y == 0 ? nullptr : bitmap.row(y - 1);
      const int done = hasSsse3() ? upOpaqueSsse3(p, q, out, width) : 0;
      p += 4 * done, out += 3 * done;
      if (!q) {
        samplesOf(p, width - done, true, out);
        continue;
      }
      q += 4 * done;
      for (int x = done; x < width; ++x, p += 4, q += 4, out += 3)
        out[0] = uint8_t(p[0] - q[0]), out[1] = uint8_t(p[1] - q[1]), out[2] = uint8_t(p[2] - q[2]);
      continue;
    }
    samplesOf(bitmap.row(y), width, false, current.data());
    if (y == 0)
      std::memcpy(out, current.data(), stride);
    else
      for (size_t i = 0; i < stride; ++i) out[i] = uint8_t(current[i] - above[i]);
    std::swap(above, current);
  }
}

// `filtered` as one zlib stream into `out` (which it sizes), compressed in `parts` parts at once (deflate.h);
// its size.
size_t compress(const std::vector<uint8_t>& filtered, int parts, std::unique_ptr<uint8_t[]>& out) {
  const size_t n = static_cast<size_t>(parts);
  std::vector<size_t> cut(n + 1), bound(n), size(n);
  std::vector<uint32_t> sum(n);
  size_t total = 2 + 4;
  for (int p = 0; p <= parts; ++p) cut[size_t(p)] = filtered.size() * size_t(p) / size_t(parts);
  for (int p = 0; p < parts; ++p)
    total += bound[size_t(p)] = deflatePartBound(cut[size_t(p) + 1] - cut[size_t(p)]);
  out = std::make_unique_for_overwrite<uint8_t[]>(total);
  std::vector<uint8_t*> at(n);
  at[0] = out.get() + 2;
  for (int p = 1; p < parts; ++p) at[size_t(p)] = at[size_t(p) - 1] + bound[size_t(p) - 1];
  dispatch::shareParts(parts, parts - 1, [&](int part) {
    const size_t p = size_t(part);
    size[p] = deflatePart(filtered.data(), cut[p], cut[p + 1], part == parts - 1, at[p]);
    sum[p] = uint32_t(libdeflate_adler32(1, filtered.data() + cut[p], cut[p + 1] - cut[p]));
  });
  out[0] = 0x78, out[1] = 0x01;  // deflate with a 32 KiB window, no dictionary
  uint8_t* end = at[0] + size[0];
  uint32_t adler = sum[0];
  for (int p = 1; p < parts; ++p) {
    std::memmove(end, at[size_t(p)], size[size_t(p)]);
    end += size[size_t(p)];
    adler = uint32_t(adler32_combine(adler, sum[size_t(p)], z_off_t(cut[size_t(p) + 1] - cut[size_t(p)])));
  }
  for (int shift = 24; shift >= 0; shift -= 8) *end++ = uint8_t(adler >> shift);
  return size_t(end - out.get());
}

// The compressor is a few hundred KiB of tables; each thread that writes small PNGs keeps one.
struct SmallCompressor {
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  SmallCompressor() = default;
  SmallCompressor(const SmallCompressor&) = delete;
  SmallCompressor& operator=(const SmallCompressor&) = delete;
  ~SmallCompressor() { libdeflate_free_compressor(c); }
};

// A small picture (below a megapixel: tiles, shrunk renders, icons) is mostly detail, without the long runs
// of a screen, and libdeflate's fastest level codes it in half the time deflate.h takes, about 3% larger.
size_t compressSmall(const std::vector<uint8_t>& filtered, std::unique_ptr<uint8_t[]>& out) {
  thread_local SmallCompressor compressor;
  if (!compressor.c) return 0;
  const size_t bound = libdeflate_zlib_compress_bound(compressor.c, filtered.size());
  out = std::make_unique_for_overwrite<uint8_t[]>(bound);
  return libdeflate_zlib_compress(compressor.c, filtered.data(), filtered.size(), out.get(), bound);
}

}  // namespace
}  // namespace detail

std::vector<uint8_t> encodePng(const cg::Bitmap& bitmap, bool opaque, bool shareCores) {
  return encodePng(std::span(bitmap.pixels.data(), bitmap.pixels.size()), bitmap.width, bitmap.height, opaque,
                   shareCores);
}

std::vector<uint8_t> encodePng(std::span<const uint8_t> pixels, int width, int height, bool opaque,
                               bool shareCores) {
  if (width <= 0 || height <= 0 || pixels.size() != size_t(width) * size_t(height) * 4) return {};
  const detail::Rows bitmap{pixels.data(), width, height};

  const size_t channels = opaque ? 3 : 4, line = size_t(width) * channels + 1;
  thread_local std::vector<uint8_t> scratch;
  std::vector<uint8_t>& filtered = scratch;  // named here: the helper thread must see this thread's buffer
  filtered.resize(line * size_t(height));
  const int bands = size_t(width) * size_t(height) >= (size_t(1) << 20) ? 2 : 1;
  dispatch::shareParts(bands, bands - 1, [&](int b) {
    detail::filterRows(bitmap, opaque, height * b / bands, height * (b + 1) / bands, filtered.data());
  });

  // Left uninitialised: the bound is the picture's size, the stream usually a small part of it.
  std::unique_ptr<uint8_t[]> stream;
  const size_t streamSize = bands == 1 ? detail::compressSmall(filtered, stream)
                                       : detail::compress(filtered, shareCores ? bands : 1, stream);
  if (streamSize == 0) return {};

  std::vector<uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  out.reserve(streamSize + (streamSize >> 20) * 12 + 64);
  std::vector<uint8_t> header;
  detail::put32(header, uint32_t(width));
  detail::put32(header, uint32_t(height));
  header.insert(header.end(), {8, uint8_t(opaque ? 2 : 6), 0, 0, 0});
  detail::chunk(out, "IHDR", header.data(), header.size());
  for (size_t at = 0; at < streamSize; at += size_t(1) << 20)
    detail::chunk(out, "IDAT", stream.get() + at, std::min(streamSize - at, size_t(1) << 20));
  detail::chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace cg::codec
