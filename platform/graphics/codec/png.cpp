// PNG decoding and encoding over libpng.
//
// libpng reports errors by longjmp to the last setjmp on its struct. Every call into libpng therefore happens
// in a small function that calls setjmp first and holds no object with a destructor (nothing a longjmp could
// skip); the C++ state (pixel memory, row tables, the libpng structs' owner) lives in the caller, which never
// calls setjmp itself.
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

#include "internal.h"

namespace cg::codec {
namespace detail {
namespace {

// Reads over the caller's bytes; a read past their end is an error (a truncated file).
struct PngInput {
  const uint8_t* data;
  size_t size;
  size_t offset;
};

void readInput(png_structp png, png_bytep out, size_t count) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (count > input->size - input->offset) png_error(png, "truncated");
  std::memcpy(out, input->data + input->offset, count);
  input->offset += count;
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

// Reads the image data into `rows` (one pointer per row, each 4 × width bytes), then the rest of the file to
// its end chunk, so a file cut anywhere fails.
[[gnu::noinline]] bool readPixels(PngReader* r, png_bytepp rows) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  png_read_image(r->png, rows);
  png_read_end(r->png, nullptr);
  return true;
}

// Appends to the caller's vector; running out of memory becomes a libpng error.
void writeOutput(png_structp png, png_bytep data, size_t count) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  bool appended = true;
  try {
    out->insert(out->end(), data, data + count);
  } catch (const std::bad_alloc&) {
    appended = false;
  }
  if (!appended) png_error(png, "out of memory");
}
void flushOutput(png_structp) {}

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;
  PngWriter() = default;
  ~PngWriter() { png_destroy_write_struct(&png, &info); }
};

[[gnu::noinline]] bool writeImage(PngWriter* w, std::vector<uint8_t>* out, png_uint_32 width,
                                  png_uint_32 height, int colour, png_bytepp rows) {
  if (setjmp(png_jmpbuf(w->png))) return false;
  png_set_write_fn(w->png, out, writeOutput, flushOutput);
  png_set_IHDR(w->png, w->info, width, height, 8, colour, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Screen renders are large and smooth: the Sub filter with fast deflate keeps them small at a fraction of
  // the default settings' time.
  png_set_filter(w->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(w->png, 1);
  png_set_compression_strategy(w->png, Z_RLE);
  png_write_info(w->png, w->info);
  png_write_image(w->png, rows);
  png_write_end(w->png, nullptr);
  return true;
}

}  // namespace

objc::Ref<cg::Image> decodePng(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  PngReader r;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, raiseError, ignoreWarning);
  if (!r.png) return nullptr;
  r.info = png_create_info_struct(r.png);
  if (!r.info) return nullptr;
  r.input = {bytes.data(), bytes.size(), 0};

  PngHeader header;
  if (!readHeader(&r, &limits, &header)) return nullptr;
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

std::vector<uint8_t> encodePng(const cg::Bitmap& bitmap, bool opaque) {
  if (bitmap.width <= 0 || bitmap.height <= 0 ||
      bitmap.pixels.size() != size_t(bitmap.width) * size_t(bitmap.height) * 4)
    return {};

  // The file holds straight alpha: c = p·255/a rounded, which premultiplies back to p for every p ≤ a.
  const size_t channels = opaque ? 3 : 4;
  const size_t pixelCount = size_t(bitmap.width) * size_t(bitmap.height);
  std::vector<uint8_t> samples(pixelCount * channels);
  for (size_t i = 0; i < pixelCount; ++i) {
    const uint8_t* p = &bitmap.pixels[i * 4];
    uint8_t* s = &samples[i * channels];
    if (opaque) {
      std::memcpy(s, p, 3);
      continue;
    }
    const unsigned a = p[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned straight = a == 0 ? 0 : (p[c] * 510u + a) / (2 * a);
      s[c] = uint8_t(straight > 255 ? 255 : straight);
    }
    s[3] = uint8_t(a);
  }
  std::vector<png_bytep> rows(size_t(bitmap.height));
  for (size_t y = 0; y < rows.size(); ++y) rows[y] = samples.data() + y * size_t(bitmap.width) * channels;

  detail::PngWriter w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, detail::raiseError, detail::ignoreWarning);
  if (!w.png) return {};
  w.info = png_create_info_struct(w.png);
  if (!w.info) return {};
  std::vector<uint8_t> out;
  if (!detail::writeImage(&w, &out, png_uint_32(bitmap.width), png_uint_32(bitmap.height),
                          opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, rows.data()))
    return {};
  return out;
}

}  // namespace cg::codec
