// A baseline JPEG encoder over libjpeg: RGBA rows in, 4:2:0 YCbCr out. As in the decoder, the call into the
// library happens in a small function that calls setjmp first and holds no object with a destructor.
#include <cstdio>  // jpeglib.h needs FILE
//
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <new>
#include <vector>

#include "internal.h"
#include "jpeg_errors.h"

namespace cg::codec {
namespace detail {
namespace {

// Writes into the caller's vector, doubling it as it fills; running out of memory becomes a libjpeg error.
struct JpegOutput {
  jpeg_destination_mgr base;  // first member, as with the errors
  std::vector<uint8_t>* bytes;
};

bool grow(JpegOutput* out, size_t size) {
  try {
    out->bytes->resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}
void initDestination(j_compress_ptr c) {
  auto* out = reinterpret_cast<JpegOutput*>(c->dest);
  if (!grow(out, 64 * 1024)) ERREXIT(c, JERR_OUT_OF_MEMORY);
  out->base.next_output_byte = out->bytes->data();
  out->base.free_in_buffer = out->bytes->size();
}
boolean emptyOutput(j_compress_ptr c) {
  // Called when the buffer is full, whatever free_in_buffer says.
  auto* out = reinterpret_cast<JpegOutput*>(c->dest);
  const size_t used = out->bytes->size();
  if (!grow(out, used * 2)) ERREXIT(c, JERR_OUT_OF_MEMORY);
  out->base.next_output_byte = out->bytes->data() + used;
  out->base.free_in_buffer = out->bytes->size() - used;
  return TRUE;
}
void termDestination(j_compress_ptr c) {
  auto* out = reinterpret_cast<JpegOutput*>(c->dest);
  out->bytes->resize(out->bytes->size() - out->base.free_in_buffer);
}

struct JpegWriter {
  jpeg_compress_struct info{};
  JpegErrors errors{};
  JpegOutput output{};
  JpegWriter() = default;
  JpegWriter(const JpegWriter&) = delete;
  JpegWriter& operator=(const JpegWriter&) = delete;
  ~JpegWriter() { jpeg_destroy_compress(&info); }
};

[[gnu::noinline]] bool writeImage(JpegWriter* w, const uint8_t* pixels, int width, int height, int quality) {
  w->info.err = jpeg_std_error(&w->errors.base);
  w->errors.base.error_exit = fail;
  w->errors.base.emit_message = message;
  if (setjmp(w->errors.jump)) return false;
  jpeg_create_compress(&w->info);
  w->output.base.init_destination = initDestination;
  w->output.base.empty_output_buffer = emptyOutput;
  w->output.base.term_destination = termDestination;
  w->info.dest = &w->output.base;
  w->info.image_width = JDIMENSION(width);
  w->info.image_height = JDIMENSION(height);
  w->info.input_components = 4;
  w->info.in_color_space = JCS_EXT_RGBA;  // the fourth byte is skipped
  jpeg_set_defaults(&w->info);            // YCbCr, chroma halved both ways (4:2:0)
  jpeg_set_quality(&w->info, quality, TRUE);
  jpeg_start_compress(&w->info, TRUE);
  const size_t stride = size_t(width) * 4;
  while (w->info.next_scanline < w->info.image_height) {
    // libjpeg's row type is not const, but compression only reads it.
    JSAMPROW row = const_cast<uint8_t*>(pixels) + size_t(w->info.next_scanline) * stride;
    jpeg_write_scanlines(&w->info, &row, 1);
  }
  jpeg_finish_compress(&w->info);
  return true;
}

}  // namespace
}  // namespace detail

std::vector<uint8_t> encodeJpeg(const cg::Bitmap& bitmap, int quality) {
  if (bitmap.width <= 0 || bitmap.height <= 0 || bitmap.width > JPEG_MAX_DIMENSION ||
      bitmap.height > JPEG_MAX_DIMENSION ||
      bitmap.pixels.size() != size_t(bitmap.width) * size_t(bitmap.height) * 4)
    return {};
  std::vector<uint8_t> out;
  detail::JpegWriter w;
  w.output.bytes = &out;
  if (!detail::writeImage(&w, bitmap.pixels.data(), bitmap.width, bitmap.height, std::clamp(quality, 1, 100)))
    return {};
  return out;
}

}  // namespace cg::codec
