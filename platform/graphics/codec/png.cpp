// PNG decoding over libdeflate for plain files and libpng for the rest, and encoding with libdeflate.
//
// libpng reports errors by longjmp to the last setjmp on its struct. Every call into libpng therefore happens
// in a small function that calls setjmp first and holds no object with a destructor (nothing a longjmp could
// skip); the C++ state (pixel memory, row tables, the libpng structs' owner) lives in the caller, which never
// calls setjmp itself.
#include <libdeflate.h>
#include <png.h>
#include <tmmintrin.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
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
namespace {

// Reads over the caller's bytes; a read past their end is an error (a truncated file). Reading stops once the
// picture's rows are complete: libpng would go on to inflate whatever excess data the stream holds, at up to
// a thousand output bytes an input byte, only to throw it away.
struct PngInput {
  const uint8_t* data;
  size_t size;
  size_t offset;
  png_uint_32 height = PNG_UINT_32_MAX;  // known after the header
};

// Past the last row, the row number is the height (or, interlaced, the pass is past the seventh).
bool rowsComplete(png_structp png, const PngInput& input) {
  return png_get_current_row_number(png) >= input.height || png_get_current_pass_number(png) > 6;
}

void readInput(png_structp png, png_bytep out, size_t count) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (rowsComplete(png, *input)) png_error(png, "rows complete");
  if (count > input->size - input->offset) png_error(png, "truncated");
  std::memcpy(out, input->data + input->offset, count);
  input->offset += count;
}

// Whether the chunks from the signature on are whole up to and including an end chunk. The decoder stops
// after the rows, so this is what refuses a file cut short after them.
bool reachesEndChunk(std::span<const uint8_t> bytes) {
  const auto read32 = [&](size_t at) {
    return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
           bytes[at + 3];
  };
  for (size_t at = 8; bytes.size() - at >= 12;) {
    const size_t length = read32(at);
    if (length > bytes.size() - at - 12) return false;
    if (std::memcmp(bytes.data() + at + 4, "IEND", 4) == 0) return true;
    at += 12 + length;
  }
  return false;
}

// Quiet handlers: a bad file is an expected outcome, not something to print.
void raiseError(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
void ignoreWarning(png_structp, png_const_charp) {}

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngInput input{};
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
  PngReader() = default;
  ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

struct PngHeader {
  png_uint_32 width = 0, height = 0;
  bool opaque = false;
};

// Reads the chunks before the image data, checks the dimensions and sets up conversion of any colour type and
// bit depth to 8-bit RGBA (straight alpha). False on any error or when the picture is over the limits;
// nothing the size of the picture is allocated before the check.
[[gnu::noinline]] bool readHeader(PngReader* r, const DecodeLimits* limits, PngHeader* header) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  png_set_read_fn(r->png, &r->input, readInput);
  png_read_info(r->png, r->info);

  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0;
  png_get_IHDR(r->png, r->info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
  if (!fitsLimits(width, height, *limits)) return false;
  const bool transparency = png_get_valid(r->png, r->info, PNG_INFO_tRNS) != 0;
  header->width = width;
  header->height = height;
  header->opaque = (colour & PNG_COLOR_MASK_ALPHA) == 0 && !transparency;

  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r->png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(r->png);
  if (transparency) png_set_tRNS_to_alpha(r->png);
  if (depth == 16) png_set_scale_16(r->png);  // rounds, where stripping would truncate
  if ((colour & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(r->png);
  if (header->opaque) png_set_filler(r->png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(r->png);
  png_read_update_info(r->png, r->info);
  return png_get_bit_depth(r->png, r->info) == 8 && png_get_channels(r->png, r->info) == 4 &&
         png_get_rowbytes(r->png, r->info) == size_t(width) * 4;
}

// Reads the image data into `rows` (one pointer per row, each 4 × width bytes). Whatever follows the last row
// is not read, so it cannot fail the picture (reachesEndChunk checked that the file is whole).
[[gnu::noinline]] bool readPixels(PngReader* r, png_bytepp rows) {
  if (setjmp(png_jmpbuf(r->png))) return rowsComplete(r->png, r->input);
  png_read_image(r->png, rows);
  return true;
}

}  // namespace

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

// ---- The files this system writes, inflated by libdeflate ----------------------------------------------
//
// 8-bit RGB or RGBA, not interlaced, with no transparency chunk, whole up to IEND with every chunk's CRC
// right: the image data is inflated in one call by libdeflate into exactly the size the rows take, and
// unfiltered here, several times faster than libpng with zlib. Anything else, or anything wrong (an inflated
// size that is not the rows', an unknown filter), is left to libpng, which then decides as it always has: the
// quick path only answers where libpng would give the same pixels.

uint32_t read32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The Paeth predictor of PNG row filter 4: left, above or upper-left, whichever is nearest a + b - c.
inline uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Undoes row filter `type` on `row` (`size` bytes, `bpp` a pixel) given the row above already unfiltered
// (null for the first row). False for a filter type that does not exist.
bool unfilter(int type, uint8_t* row, const uint8_t* above, size_t size, size_t bpp) {
  switch (type) {
    case 0:
      return true;
    case 1:
      for (size_t i = bpp; i < size; ++i) row[i] = uint8_t(row[i] + row[i - bpp]);
      return true;
    case 2:
      if (above)
        for (size_t i = 0; i < size; ++i) row[i] = uint8_t(row[i] + above[i]);
      return true;
    case 3:
      for (size_t i = 0; i < size; ++i) {
        const unsigned left = i >= bpp ? row[i - bpp] : 0, up = above ? above[i] : 0;
        row[i] = uint8_t(row[i] + (left + up) / 2);
      }
      return true;
    case 4:
      for (size_t i = 0; i < size; ++i) {
        const int left = i >= bpp ? row[i - bpp] : 0, up = above ? above[i] : 0,
                  corner = above && i >= bpp ? above[i - bpp] : 0;
        row[i] = uint8_t(row[i] + paeth(left, up, corner));
      }
      return true;
    default:
      return false;
  }
}

objc::Ref<cg::Image> decodePlainPng(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  uint32_t width = 0, height = 0;
  size_t channels = 0;
  std::vector<std::span<const uint8_t>> data;
  bool dataEnded = false, ended = false;
  for (size_t at = 8; !ended;) {
    if (bytes.size() - at < 12) return nullptr;
    const uint32_t length = read32(&bytes[at]);
    if (length > bytes.size() - at - 12) return nullptr;
    const uint8_t* type = &bytes[at + 4];
    if (read32(type + 4 + length) != uint32_t(libdeflate_crc32(0, type, size_t(length) + 4))) return nullptr;
    const std::span<const uint8_t> body(type + 4, length);
    const bool header = std::memcmp(type, "IHDR", 4) == 0;
    if (header != (at == 8)) return nullptr;  // the header comes first, once
    if (header) {
      // 8 bits, RGB (2) or RGBA (6), compression 0, filters 0, no interlacing.
      if (length != 13 || body[8] != 8 || (body[9] != 2 && body[9] != 6) || body[10] || body[11] || body[12])
        return nullptr;
      width = read32(&body[0]), height = read32(&body[4]);
      if (!fitsLimits(width, height, limits)) return nullptr;
      channels = body[9] == 6 ? 4 : 3;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      if (dataEnded) return nullptr;  // image data in more than one run of chunks
      data.push_back(body);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      ended = true;
    } else if (std::memcmp(type, "tRNS", 4) == 0 || (type[0] & 0x20) == 0) {
      return nullptr;  // a transparency chunk, or a critical chunk of another kind (a palette)
    }
    if (!data.empty() && std::memcmp(type, "IDAT", 4) != 0) dataEnded = true;
    at += size_t(length) + 12;
  }
  if (data.empty()) return nullptr;

  std::vector<uint8_t> stream;
  if (data.size() > 1)
    for (const auto& part : data) stream.insert(stream.end(), part.begin(), part.end());
  const std::span<const uint8_t> compressed = data.size() > 1 ? std::span<const uint8_t>(stream) : data[0];
  const size_t stride = size_t(width) * channels, line = stride + 1;
  auto rows = std::make_unique_for_overwrite<uint8_t[]>(line * height);
  struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() { libdeflate_free_decompressor(d); }
  } inflater;
  if (!inflater.d || libdeflate_zlib_decompress(inflater.d, compressed.data(), compressed.size(), rows.get(),
                                                line * height, nullptr) != LIBDEFLATE_SUCCESS)
    return nullptr;

  Bitmap bitmap = Bitmap::uninitialised(int(width), int(height));
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = rows.get() + size_t(y) * line;
    if (!unfilter(row[0], row + 1, y ? row + 1 - line : nullptr, stride, channels)) return nullptr;
    const uint8_t* s = row + 1;
    uint8_t* p = bitmap.row(int(y));
    if (channels == 3) {
      for (uint32_t x = 0; x < width; ++x, s += 3, p += 4) p[0] = s[0], p[1] = s[1], p[2] = s[2], p[3] = 255;
    } else {
      for (uint32_t x = 0; x < width; ++x, s += 4, p += 4)
        p[0] = mul255(s[0], s[3]), p[1] = mul255(s[1], s[3]), p[2] = mul255(s[2], s[3]), p[3] = s[3];
    }
  }
  return objc::make<cg::Image>(std::move(bitmap), channels == 3);
}

}  // namespace

objc::Ref<cg::Image> decodePng(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  if (auto plain = decodePlainPng(bytes, limits)) return plain;
  PngReader r;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, raiseError, ignoreWarning);
  if (!r.png) return nullptr;
  r.info = png_create_info_struct(r.png);
  if (!r.info) return nullptr;
  r.input = {bytes.data(), bytes.size(), 0};
  if (!reachesEndChunk(bytes)) return nullptr;
  // Text and colour profiles are not used; skipped unread, they cost nothing to inflate (libpng would inflate
  // each of up to a thousand compressed text chunks to megabytes).
  static constexpr png_byte kSkipped[] = "tEXt\0zTXt\0iTXt\0iCCP";
  png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 4);

  PngHeader header;
  if (!readHeader(&r, &limits, &header)) return nullptr;
  r.input.height = header.height;
  Bitmap bitmap(int(header.width), int(header.height));
  std::vector<png_bytep> rows(header.height);
  for (png_uint_32 y = 0; y < header.height; ++y) rows[y] = bitmap.row(int(y));
  if (!readPixels(&r, rows.data())) return nullptr;

  if (!header.opaque) {
    for (size_t i = 0; i < bitmap.pixels.size(); i += 4) {
      uint8_t* p = &bitmap.pixels[i];
      p[0] = mul255(p[0], p[3]);
      p[1] = mul255(p[1], p[3]);
      p[2] = mul255(p[2], p[3]);
    }
  }
  return objc::make<cg::Image>(std::move(bitmap), header.opaque);
}

}  // namespace detail

namespace detail {
namespace {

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
