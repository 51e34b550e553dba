// JPEG decoding (and a baseline encoder) over libjpeg.
//
// libjpeg reports errors through error_exit, which here longjmps to the last setjmp. As in png.cpp, each call
// into the library happens in a small function that calls setjmp first and holds no object with a destructor;
// the C++ state lives in its caller.
//
// Strictness: the whole input is handed over at once, so running out of data is an error (not padding, as
// libjpeg does for streams), and warnings that mean image data was lost (corrupt entropy data, a segment
// ending early, broken restart markers or progression) are errors too. Benign warnings (stray bytes between
// markers, odd application markers) are not. Each scan of a progressive file is another pass over the blocks
// of its components, so a small file of many scans over a large picture costs many seconds: a file may hold
// at most kMaxScans scans, and its scans may visit, in all, as many blocks as kScanPasses scans of one
// component of the largest picture the limits allow.
#include <cstdio>  // jpeglib.h needs FILE
//
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <new>
#include <vector>

#include "internal.h"

namespace cg::codec {
namespace detail {
namespace {

constexpr int kMaxScans = 500;
// A standard progression visits each component's blocks about five times; this leaves room for several times
// that at the largest size (40 passes over 40 million pixels is under a second).
constexpr uint64_t kScanPasses = 40;

struct JpegErrors {
  jpeg_error_mgr base;  // first member: the library's pointer to it points to this
  jmp_buf jump;
};

void fail(j_common_ptr c) {
  longjmp(reinterpret_cast<JpegErrors*>(c->err)->jump, 1);
}

void message(j_common_ptr c, int level) {
  if (level >= 0) return;  // trace output
  switch (c->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
      fail(c);
      break;
    default:
      ++c->err->num_warnings;
  }
}

void initSource(j_decompress_ptr) {}
boolean fillInput(j_decompress_ptr c) {
  ERREXIT(c, JERR_INPUT_EOF);
  return FALSE;
}
void skipInput(j_decompress_ptr c, long count) {
  if (count <= 0) return;
  if (size_t(count) > c->src->bytes_in_buffer) ERREXIT(c, JERR_INPUT_EOF);
  c->src->next_input_byte += count;
  c->src->bytes_in_buffer -= size_t(count);
}
void termSource(j_decompress_ptr) {}

struct ScanBudget {
  jpeg_progress_mgr base;  // first member, as with the errors
  uint64_t blocksLeft = 0;
  int scansCounted = 0;
};

// Called between scans and rows while decoding, before a scan's data is read: too many scans, or scans over
// too many blocks, is an error like any other.
void checkProgress(j_common_ptr c) {
  if (!c->is_decompressor) return;
  auto* info = reinterpret_cast<j_decompress_ptr>(c);
  auto* budget = reinterpret_cast<ScanBudget*>(c->progress);
  if (info->input_scan_number > kMaxScans) c->err->error_exit(c);
  if (info->input_scan_number == budget->scansCounted) return;
  budget->scansCounted = info->input_scan_number;
  for (int i = 0; i < info->comps_in_scan; ++i) {
    const jpeg_component_info* component = info->cur_comp_info[i];
    const uint64_t blocks = uint64_t(component->width_in_blocks) * component->height_in_blocks;
    if (blocks > budget->blocksLeft) c->err->error_exit(c);
    budget->blocksLeft -= blocks;
  }
}

struct JpegReader {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  jpeg_source_mgr source{};
  ScanBudget progress{};
  JpegReader() = default;
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;
  ~JpegReader() { jpeg_destroy_decompress(&info); }  // safe on a zeroed struct
};

struct JpegHeader {
  JDIMENSION width = 0, height = 0;
  bool cmyk = false;
  bool inverted = false;  // CMYK stored as Adobe writes it: 0 is full ink
};

[[gnu::noinline]] bool start(JpegReader* r, const uint8_t* data, size_t size) {
  r->info.err = jpeg_std_error(&r->errors.base);
  r->errors.base.error_exit = fail;
  r->errors.base.emit_message = message;
  if (setjmp(r->errors.jump)) return false;
  jpeg_create_decompress(&r->info);
  r->source.next_input_byte = data;
  r->source.bytes_in_buffer = size;
  r->source.init_source = initSource;
  r->source.fill_input_buffer = fillInput;
  r->source.skip_input_data = skipInput;
  r->source.resync_to_restart = jpeg_resync_to_restart;
  r->source.term_source = termSource;
  r->info.src = &r->source;
  r->progress.base.progress_monitor = checkProgress;
  r->info.progress = &r->progress.base;
  return true;
}

// Reads the markers up to the first scan, checks the full size against the limits and chooses the output:
// RGBA (alpha 255) for grey, YCbCr and RGB files, CMYK (converted afterwards) for CMYK and YCCK ones.
[[gnu::noinline]] bool readHeader(JpegReader* r, const DecodeLimits* limits, int scaleDenominator,
                                  JpegHeader* header) {
  if (setjmp(r->errors.jump)) return false;
  if (jpeg_read_header(&r->info, TRUE) != JPEG_HEADER_OK) return false;
  if (!fitsLimits(r->info.image_width, r->info.image_height, *limits)) return false;
  r->progress.blocksLeft = kScanPasses * (limits->maxPixels / 64 + 1);
  switch (r->info.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB:
      r->info.out_color_space = JCS_EXT_RGBA;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      r->info.out_color_space = JCS_CMYK;
      header->cmyk = true;
      header->inverted = r->info.saw_Adobe_marker;
      break;
    default:
      return false;
  }
  r->info.scale_num = 1;
  r->info.scale_denom = unsigned(scaleDenominator);
  jpeg_calc_output_dimensions(&r->info);
  header->width = r->info.output_width;
  header->height = r->info.output_height;
  return r->info.output_components == 4 && header->width > 0 && header->height > 0;
}

// Decodes every row into `pixels` (stride 4 × width) and reads on to the end-of-image marker. Up to 16 rows
// are asked for a call, as many as a row of blocks gives at most: a reduced decode makes few rows of each.
[[gnu::noinline]] bool readPixels(JpegReader* r, uint8_t* pixels, size_t stride) {
  if (setjmp(r->errors.jump)) return false;
  if (!jpeg_start_decompress(&r->info)) return false;
  JSAMPROW rows[16];
  while (r->info.output_scanline < r->info.output_height) {
    const JDIMENSION first = r->info.output_scanline;
    const JDIMENSION count = std::min<JDIMENSION>(r->info.output_height - first, 16);
    for (JDIMENSION i = 0; i < count; ++i) rows[i] = pixels + size_t(first + i) * stride;
    if (jpeg_read_scanlines(&r->info, rows, count) == 0) return false;
  }
  return jpeg_finish_decompress(&r->info);
}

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

objc::Ref<cg::Image> decodeJpeg(std::span<const uint8_t> bytes, int scaleDenominator,
                                const DecodeLimits& limits) {
  JpegReader r;
  if (!start(&r, bytes.data(), bytes.size())) return nullptr;
  JpegHeader header;
  if (!readHeader(&r, &limits, scaleDenominator, &header)) return nullptr;
  // Every row is written before the bitmap is returned.
  Bitmap bitmap = Bitmap::uninitialised(int(header.width), int(header.height));
  if (!readPixels(&r, bitmap.pixels.data(), bitmap.bytesPerRow())) return nullptr;

  if (header.cmyk) {
    for (size_t i = 0; i < bitmap.pixels.size(); i += 4) {
      uint8_t* p = &bitmap.pixels[i];
      unsigned c = p[0], m = p[1], y = p[2], k = p[3];
      if (!header.inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      // Now each is 255 − ink: the colour is what the ink and the black leave of white.
      p[0] = mul255(c, k);
      p[1] = mul255(m, k);
      p[2] = mul255(y, k);
      p[3] = 255;
    }
  }
  return objc::make<cg::Image>(std::move(bitmap), true);
}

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
