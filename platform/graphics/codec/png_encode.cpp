// PNG encoding with libdeflate (and zlib for the first of two parts compressed at once).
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
#include "dispatch/parallel.h"
#include "internal.h"

namespace cg::codec {
namespace detail {

// PNG encoding: each row filtered with Up (each byte minus the byte above it), the filtered rows made in
// bands on two threads for large pictures, then one zlib stream by libdeflate at level 2, in IDAT chunks of
// at most 1 MiB. Chosen by measurement on the demo's frames, against zlib at level 1 in two parallel bands
// and against libspng: Up suits screens (flat fields, vertical edges, soft vertical gradients) and codes them
// a third smaller than Sub, and libdeflate's whole-buffer compressor at level 2 is the fastest there (its
// level 1 is slower on these pictures and codes them larger).
namespace {

constexpr int kDeflateLevel = 2;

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

// The compressor is a few hundred KiB of tables; each thread that writes PNGs keeps one.
struct Compressor {
  libdeflate_compressor* c = libdeflate_alloc_compressor(kDeflateLevel);
  Compressor() = default;
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor() { libdeflate_free_compressor(c); }
};

libdeflate_compressor* threadCompressor() {
  thread_local Compressor compressor;
  return compressor.c;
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

// The share of the rows zlib takes when a picture is compressed in two parts: its run-length coding at level
// 1 is a little slower on these rows than libdeflate at level 2 (and codes them about a sixth larger), so
// it takes the smaller part, and the two end at about the same time.
constexpr double kZlibShare = 0.35;

// `filtered` as one zlib stream of two deflate parts compressed at once into `out` (which it sizes); its
// size, or 0 on failure. The first part is zlib's raw deflate ending in a sync flush (an empty stored block:
// byte-aligned, and not the last), so that the second, libdeflate's, with the final block, follows it
// directly; neither part refers back into the other. The checksum of the whole is made from the parts'.
size_t compressInTwoParts(const std::vector<uint8_t>& filtered, std::unique_ptr<uint8_t[]>& out) {
  const size_t cut = size_t(double(filtered.size()) * kZlibShare), rest = filtered.size() - cut;
  libdeflate_compressor* compressor = threadCompressor();
  if (!compressor) return 0;
  const size_t firstBound = compressBound(uLong(cut)) + 64,
               secondBound = libdeflate_deflate_compress_bound(compressor, rest);
  out = std::make_unique_for_overwrite<uint8_t[]>(2 + firstBound + secondBound + 4);
  uint8_t* first = out.get() + 2;
  uint8_t* second = first + firstBound;
  size_t firstSize = 0, secondSize = 0;
  uint32_t firstSum = 1, secondSum = 1;
  dispatch::shareParts(2, 1, [&](int part) {
    if (part == 0) {
      z_stream z{};
      if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) return;
      z.next_in = const_cast<Bytef*>(filtered.data());
      z.avail_in = uInt(cut);
      z.next_out = first;
      z.avail_out = uInt(firstBound);
      if (deflate(&z, Z_SYNC_FLUSH) == Z_OK && z.avail_in == 0) firstSize = firstBound - z.avail_out;
      deflateEnd(&z);
      firstSum = uint32_t(libdeflate_adler32(1, filtered.data(), cut));
    } else {
      // Each thread keeps its own compressor (the helper's is not this thread's).
      libdeflate_compressor* mine = threadCompressor();
      if (mine)
        secondSize = libdeflate_deflate_compress(mine, filtered.data() + cut, rest, second, secondBound);
      secondSum = uint32_t(libdeflate_adler32(1, filtered.data() + cut, rest));
    }
  });
  if (firstSize == 0 || secondSize == 0) return 0;
  out[0] = 0x78, out[1] = 0x01;  // deflate with a 32 KiB window, no dictionary
  std::memmove(first + firstSize, second, secondSize);
  const uint32_t sum = uint32_t(adler32_combine(firstSum, secondSum, z_off_t(rest)));
  uint8_t* end = first + firstSize + secondSize;
  for (int shift = 24, i = 0; shift >= 0; shift -= 8, ++i) end[i] = uint8_t(sum >> shift);
  return 2 + firstSize + secondSize + 4;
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
  size_t streamSize = 0;
  if (shareCores && bands == 2) {
    streamSize = detail::compressInTwoParts(filtered, stream);
  } else {
    libdeflate_compressor* compressor = detail::threadCompressor();
    if (!compressor) return {};
    const size_t bound = libdeflate_zlib_compress_bound(compressor, filtered.size());
    stream = std::make_unique_for_overwrite<uint8_t[]>(bound);
    streamSize = libdeflate_zlib_compress(compressor, filtered.data(), filtered.size(), stream.get(), bound);
  }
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
