// Test files built with libpng and libjpeg directly; each library call sits in a function that calls setjmp
// first and holds no object with a destructor.
#include "codec_test_support.h"

#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <stdexcept>

namespace codec_test {

// Builds PNG and JPEG bytes in memory from recipes, and converts between bitmaps and pixel lists.
// pngOf and jpegOf hold the library structs and the output, and lend them to writePngRaw and
// writeJpegRaw, where a library error jumps back to setjmp and comes out as false; the caller then
// destroys the structs before it throws. The chunk functions work on finished bytes: findChunk and
// fixChecksums start at byte 8, after the signature, and step by each chunk's length field.
std::vector<Pixel> pixelsOf(const cg::Bitmap& bitmap) {
  std::vector<Pixel> out;
  for (size_t i = 0; i + 3 < bitmap.pixels.size(); i += 4)
    out.push_back({bitmap.pixels[i], bitmap.pixels[i + 1], bitmap.pixels[i + 2], bitmap.pixels[i + 3]});
  return out;
}

cg::Bitmap bitmapOf(int width, int height, const std::vector<Pixel>& pixels) {
  cg::Bitmap bitmap(width, height);
  // Stops at the shorter of the two: surplus pixels are dropped, and missing ones leave the bitmap
  // as constructed.
  for (size_t i = 0; i < pixels.size() && i * 4 < bitmap.pixels.size(); ++i)
    for (int c = 0; c < 4; ++c) bitmap.pixels[i * 4 + c] = uint8_t(pixels[i][c]);
  return bitmap;
}

cg::Bitmap solid(int width, int height, Pixel colour) {
  return bitmapOf(width, height, std::vector<Pixel>(size_t(width) * size_t(height), colour));
}

namespace {

void appendPng(png_structp png, png_bytep data, size_t count) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + count);
}
// The vector needs no flushing, but a null callback would make libpng use its default, which may
// treat the io pointer as a FILE.
void flushPng(png_structp) {}

bool writePngRaw(png_structp png, png_infop info, const PngRecipe* recipe, Bytes* out, png_bytepp rows) {
  // A libpng error in any call below returns here with a non-zero value.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, appendPng, flushPng);
  png_set_IHDR(png, info, png_uint_32(recipe->width), png_uint_32(recipe->height), recipe->bitDepth,
               recipe->colourType, recipe->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Palette and transparency must be set before png_write_info, which writes the chunks that
  // precede the image data.
  if (!recipe->palette.empty())
    png_set_PLTE(png, info, const_cast<png_colorp>(recipe->palette.data()), int(recipe->palette.size()));
  if (!recipe->paletteAlpha.empty())
    png_set_tRNS(png, info, const_cast<png_bytep>(recipe->paletteAlpha.data()),
                 int(recipe->paletteAlpha.size()), nullptr);
  if (recipe->transparentColour) {
    png_color_16 colour = *recipe->transparentColour;
    png_set_tRNS(png, info, nullptr, 0, &colour);
  }
  if (recipe->filters) png_set_filter(png, PNG_FILTER_TYPE_BASE, recipe->filters);
  png_write_info(png, info);
  if (recipe->interlaced) png_set_interlace_handling(png);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

// `base` must stay the first member: jpegTestFail gets a pointer to it and casts that to the whole
// struct.
struct JpegTestErrors {
  jpeg_error_mgr base;
  jmp_buf jump;
};
// Replaces libjpeg's default error_exit, which ends the process; libjpeg expects this handler not
// to return.
void jpegTestFail(j_common_ptr c) {
  longjmp(reinterpret_cast<JpegTestErrors*>(c->err)->jump, 1);
}

// A valid progression for one component: the DC coefficient from the highest bit libjpeg takes (10) down,
// then each AC coefficient on its own, the same way; the first `count` scans of it (any prefix is valid: only
// the DC scan is required).
std::vector<jpeg_scan_info> manyScans(int count) {
  std::vector<jpeg_scan_info> script;
  for (int k = 0; k < 64; ++k)
    for (int bit = 10; bit >= 0; --bit) {
      jpeg_scan_info scan{};
      scan.comps_in_scan = 1;
      scan.Ss = scan.Se = k;
      // Ah is the bit position the previous scan of this coefficient reached, 0 for its first: the
      // pairs Ah, Al run 0, 10, then 10, 9, down to 1, 0.
      scan.Ah = bit == 10 ? 0 : bit + 1;
      scan.Al = bit;
      script.push_back(scan);
    }
  // The full script has 64 × 11 = 704 scans; a count of 14 keeps the 11 DC scans and three of
  // coefficient 1.
  script.resize(size_t(count));
  return script;
}

bool writeJpegRaw(jpeg_compress_struct* info, JpegTestErrors* errors, const JpegRecipe* recipe,
                  const std::vector<jpeg_scan_info>* script, unsigned char** out, unsigned long* size) {
  // The error handler goes in before jpeg_create_compress, which can itself report an error.
  info->err = jpeg_std_error(&errors->base);
  errors->base.error_exit = jpegTestFail;
  if (setjmp(errors->jump)) return false;
  jpeg_create_compress(info);
  jpeg_mem_dest(info, out, size);
  info->image_width = JDIMENSION(recipe->width);
  info->image_height = JDIMENSION(recipe->height);
  info->input_components = recipe->components;
  info->in_color_space = recipe->inputSpace;
  // Needs in_color_space, and resets the other parameters, so the recipe's own settings come after
  // it.
  jpeg_set_defaults(info);
  jpeg_set_colorspace(info, recipe->fileSpace);
  jpeg_set_quality(info, recipe->quality, recipe->baseline ? TRUE : FALSE);
  info->restart_interval = unsigned(recipe->restartInterval);
  // Set after jpeg_set_colorspace, which fills in the components with their default sampling
  // factors.
  if (recipe->hSampling) {
    info->comp_info[0].h_samp_factor = recipe->hSampling;
    info->comp_info[0].v_samp_factor = recipe->vSampling;
  }
  if (recipe->progressive && script->empty()) jpeg_simple_progression(info);
  if (!script->empty()) {
    // libjpeg keeps this pointer rather than a copy, so the script must outlive the compression;
    // jpegOf holds it.
    info->scan_info = script->data();
    info->num_scans = int(script->size());
  }
  jpeg_start_compress(info, TRUE);
  const size_t stride = size_t(recipe->width) * size_t(recipe->components);
  while (info->next_scanline < info->image_height) {
    // jpeg_write_scanlines advances next_scanline, which picks the next row; `samples` must hold
    // height × stride bytes.
    JSAMPROW row = const_cast<JSAMPROW>(recipe->samples.data()) + info->next_scanline * stride;
    jpeg_write_scanlines(info, &row, 1);
  }
  jpeg_finish_compress(info);
  return true;
}

}  // namespace

Bytes pngOf(const PngRecipe& recipe) {
  // Also keeps zero out of the divisions by the height.
  if (recipe.height <= 0 || recipe.rows.size() % size_t(recipe.height) != 0)
    throw std::invalid_argument("rows");
  // The row length comes from the data, not from width and bit depth: 400 bytes in 10 rows give 40
  // each. It must match what libpng derives from the header, since libpng reads that many bytes a
  // row.
  const size_t stride = recipe.rows.size() / size_t(recipe.height);
  std::vector<png_bytep> rows;
  for (int y = 0; y < recipe.height; ++y)
    rows.push_back(const_cast<png_bytep>(recipe.rows.data()) + y * stride);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Bytes out;
  const bool ok = writePngRaw(png, info, &recipe, &out, rows.data());
  png_destroy_write_struct(&png, &info);
  if (!ok) throw std::runtime_error("libpng refused the test file");
  return out;
}

Bytes jpegOf(const JpegRecipe& recipe) {
  // Zeroed so that jpeg_destroy_compress finds a null memory manager if creation fails early.
  jpeg_compress_struct info{};
  JpegTestErrors errors{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // An empty script leaves the choice to `progressive`: libjpeg's usual progression or a
  // sequential file.
  const std::vector<jpeg_scan_info> script =
      recipe.progressive && recipe.scans > 0 ? manyScans(recipe.scans) : std::vector<jpeg_scan_info>();
  const bool ok = writeJpegRaw(&info, &errors, &recipe, &script, &buffer, &size);
  jpeg_destroy_compress(&info);
  Bytes out(buffer, buffer + (ok ? size : 0));
  free(buffer);
  if (!ok) throw std::runtime_error("libjpeg refused the test file");
  return out;
}

Bytes pngChunk(const char type[4], const Bytes& data) {
  Bytes out;
  out.reserve(12 + data.size());
  const auto put32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
  };
  put32(uint32_t(data.size()));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  // The checksum covers type and data but not the length field, hence the start at byte 4 and the
  // size plus 4.
  put32(uint32_t(crc32(crc32(0, nullptr, 0), out.data() + 4, uInt(data.size() + 4))));
  return out;
}

Bytes pngHeaderOnly(uint32_t width, uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  for (uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(uint8_t(v >> shift));
  // After the two sizes: bit depth, colour type, compression, filter and interlace methods, which
  // makes the 13 bytes of an IHDR.
  ihdr.insert(ihdr.end(), {8, PNG_COLOR_TYPE_RGB_ALPHA, 0, 0, 0});
  const Bytes chunk = pngChunk("IHDR", ihdr);
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

namespace {
uint32_t read32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
}  // namespace

size_t findChunk(const Bytes& png, const char type[4]) {
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = read32(png, at);
    // Compared before the length is checked, so a chunk whose data runs past the end is still
    // found.
    if (std::memcmp(&png[at + 4], type, 4) == 0) return at;
    // The loop condition keeps this subtraction from wrapping, whereas adding a huge length to
    // `at` could overflow where size_t has 32 bits.
    if (length > png.size() - at - 12) break;
    at += 12 + length;
  }
  return std::string::npos;
}

void fixChecksums(Bytes& png) {
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = read32(png, at);
    if (length > png.size() - at - 12) break;
    const uint32_t crc = uint32_t(crc32(crc32(0, nullptr, 0), &png[at + 4], uInt(length + 4)));
    // Stored big-endian after the data, 8 + length bytes into the chunk: shifts 24, 16, 8, 0.
    for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = uint8_t(crc >> (24 - 8 * i));
    at += 12 + length;
  }
}

// Searches plain bytes without walking the segments, so the pair also matches inside a segment's
// payload.
size_t findMarker(const Bytes& jpeg, uint8_t code) {
  for (size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xff && jpeg[i + 1] == code) return i;
  return std::string::npos;
}

}  // namespace codec_test
