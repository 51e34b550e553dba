// PNG decoding and encoding over libpng.
//
// libpng reports errors by longjmp to the last setjmp on its struct. Every call into libpng therefore happens
// in a small function that calls setjmp first and holds no object with a destructor (nothing a longjmp could
// skip); the C++ state (pixel memory, row tables, the libpng structs' owner) lives in the caller, which never
// calls setjmp itself.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>
#include <span>
#include <vector>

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

// PNG encoding, written directly: the Sub filter on every row, then deflate in bands on two threads for large
// pictures (each band flushed to a byte boundary, so the bands join into one stream), one zlib stream with
// the adler32 of all the bands, IDAT chunks of at most 1 MiB.
namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void chunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t size) {
  put32(out, uint32_t(size));
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (size) out.insert(out.end(), data, data + size);
  put32(out, uint32_t(crc32(0, out.data() + start, uInt(size + 4))));
}

// Raw deflate of one band; the last band ends the stream, the others end on a byte boundary.
bool deflateBand(const uint8_t* data, size_t size, bool last, std::vector<uint8_t>& out) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&z, uLong(size)) + 64);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = uInt(size);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  bool done = last ? result == Z_STREAM_END : (result == Z_OK && z.avail_in == 0);
  out.resize(z.total_out);
  deflateEnd(&z);
  return done;
}

}  // namespace

std::vector<uint8_t> writePngFile(const std::vector<uint8_t>& samples, int width, int height,
                                  size_t channels) {
  const size_t stride = size_t(width) * channels, line = stride + 1;
  // A single deflate call takes at most 4 GiB - 1: bigger pictures are not written.
  if (line * size_t(height) >= (size_t(1) << 32) - 1) return {};
  std::vector<uint8_t> filtered(line * size_t(height));
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = samples.data() + size_t(y) * stride;
    uint8_t* row = filtered.data() + size_t(y) * line;
    row[0] = 1;  // Sub: each byte minus the same channel of the pixel to its left
    for (size_t i = 0; i < channels && i < stride; ++i) row[1 + i] = in[i];
    for (size_t i = channels; i < stride; ++i) row[1 + i] = uint8_t(in[i] - in[i - channels]);
  }

  const int bands = size_t(width) * size_t(height) >= (size_t(1) << 20) ? 2 : 1;
  std::vector<std::vector<uint8_t>> packed(static_cast<size_t>(bands));
  std::vector<uLong> adlers(static_cast<size_t>(bands));
  std::vector<size_t> starts;
  for (int b = 0; b <= bands; ++b) starts.push_back(line * size_t(height * b / bands));
  std::vector<char> ok(static_cast<size_t>(bands), 0);
  auto pack = [&](int b) {
    const uint8_t* data = filtered.data() + starts[size_t(b)];
    size_t size = starts[size_t(b) + 1] - starts[size_t(b)];
    adlers[size_t(b)] = adler32(adler32(0, nullptr, 0), data, uInt(size));
    ok[size_t(b)] = deflateBand(data, size, b == bands - 1, packed[size_t(b)]);
  };
  dispatch::shareParts(bands, bands - 1, pack);
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return {};

  std::vector<uint8_t> stream{0x78, 0x01};  // zlib header: deflate, 32 KiB window, fastest
  uLong adler = adlers[0];
  for (int b = 0; b < bands; ++b) {
    stream.insert(stream.end(), packed[size_t(b)].begin(), packed[size_t(b)].end());
    if (b)
      adler = adler32_combine(adler, adlers[size_t(b)], z_off_t(starts[size_t(b) + 1] - starts[size_t(b)]));
  }
  put32(stream, uint32_t(adler));

  std::vector<uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> header;
  put32(header, uint32_t(width));
  put32(header, uint32_t(height));
  header.insert(header.end(), {8, uint8_t(channels == 4 ? 6 : 2), 0, 0, 0});
  chunk(out, "IHDR", header.data(), header.size());
  for (size_t at = 0; at < stream.size(); at += size_t(1) << 20)
    chunk(out, "IDAT", stream.data() + at, std::min(stream.size() - at, size_t(1) << 20));
  chunk(out, "IEND", nullptr, 0);
  return out;
}

objc::Ref<cg::Image> decodePng(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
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
  return detail::writePngFile(samples, bitmap.width, bitmap.height, channels);
}

}  // namespace cg::codec
