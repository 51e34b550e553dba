// PNG decoding: libdeflate for the plain files this system writes, libpng for the rest.
//
// libpng reports errors by longjmp to the last setjmp on its struct. Every call into libpng therefore happens
// in a small function that calls setjmp first and holds no object with a destructor (nothing a longjmp could
// skip); the C++ state (pixel memory, row tables, the libpng structs' owner) lives in the caller, which never
// calls setjmp itself.
#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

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

}  // namespace cg::codec
