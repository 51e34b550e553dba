// JPEG decoding over libjpeg.
//
// libjpeg reports errors through error_exit, which here longjmps to the last setjmp. As in png_decode.cpp,
// each call into the library happens in a small function that calls setjmp first and holds no object with a
// destructor; the C++ state lives in its caller.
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
#include <optional>
#include <vector>

#include "cg/simd.h"
#include "internal.h"
#include "jpeg_eighth.h"
#include "jpeg_errors.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VITREO_JPEG_X86 1
#endif

namespace cg::codec {
namespace detail {
namespace {

constexpr int kMaxScans = 500;
// A standard progression visits each component's blocks about five times; this leaves room for several times
// that at the largest size (40 passes over 40 million pixels is under a second).
constexpr uint64_t kScanPasses = 40;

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
  // When summing: the colour space of the components read as they are decoded (one row of samples each per
  // pixel row, see readPlanes), or JCS_UNKNOWN when RGBA rows are read.
  J_COLOR_SPACE planes = JCS_UNKNOWN;
};

// Whether every component decodes at the output's size, so its rows need no upsampling: true of 4:4:4 at any
// scale and of 4:2:0 at 1/8, whose chroma the reduced IDCT scales up to the luma's size.
bool planesAtOutputSize(const jpeg_decompress_struct& info) {
  for (int i = 0; i < info.num_components; ++i) {
    const jpeg_component_info& c = info.comp_info[i];
    if (c.h_samp_factor * c.DCT_scaled_size != info.max_h_samp_factor * info.min_DCT_scaled_size ||
        c.v_samp_factor * c.DCT_scaled_size != info.max_v_samp_factor * info.min_DCT_scaled_size)
      return false;
  }
  return true;
}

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
// RGBA (alpha 255) for grey, YCbCr and RGB files, CMYK (converted afterwards) for CMYK and YCCK ones. With
// `planesWanted`, a grey, YCbCr or RGB file whose components all decode at the output's size is read as its
// decoded components instead, which the caller converts itself.
[[gnu::noinline]] bool readHeader(JpegReader* r, const DecodeLimits* limits, int scaleDenominator,
                                  bool planesWanted, JpegHeader* header) {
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
  const J_COLOR_SPACE space = r->info.jpeg_color_space;
  const bool components = space == JCS_GRAYSCALE ? r->info.num_components == 1 : r->info.num_components == 3;
  if (planesWanted && space != JCS_CMYK && space != JCS_YCCK && components && planesAtOutputSize(r->info)) {
    r->info.raw_data_out = TRUE;
    header->planes = space;
  }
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

// libjpeg's conversion of YCbCr to RGB: fixed point with 16 fractional bits, rounded to nearest, each channel
// clamped to 0...255 (its SIMD forms give the same values).
constexpr int32_t fixed(double x) {
  return int32_t(x * 65536 + 0.5);
}
constexpr int32_t kCrToR = fixed(1.40200), kCbToB = fixed(1.77200), kCbToG = fixed(0.34414),
                  kCrToG = fixed(0.71414), kHalf = 1 << 15;

inline uint32_t level(int32_t v) {
  return uint32_t(std::clamp(v, 0, 255));
}

// One row's pixels from `x` on added to the sums. A row has at most 2^16 pixels (the format's limit on a
// side), so its 32-bit sums cannot overflow.
void addYccRow(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, JDIMENSION x, JDIMENSION width,
               cg::ChannelSums& s) {
  uint32_t r = 0, g = 0, b = 0;
  for (; x < width; ++x) {
    const int32_t luma = y[x], u = int32_t(cb[x]) - 128, v = int32_t(cr[x]) - 128;
    r += level(luma + ((kCrToR * v + kHalf) >> 16));
    g += level(luma + ((kHalf - kCbToG * u - kCrToG * v) >> 16));
    b += level(luma + ((kCbToB * u + kHalf) >> 16));
  }
  s.r += r, s.g += g, s.b += b;
}

#ifdef VITREO_JPEG_X86
[[gnu::target("avx2")]] inline __m256i samplesAvx2(const uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
// level() of (v + kHalf) >> 16 added to `luma`.
[[gnu::target("avx2")]] inline __m256i levelAvx2(__m256i luma, __m256i v) {
  const __m256i sum =
      _mm256_add_epi32(luma, _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(kHalf)), 16));
  return _mm256_min_epi32(_mm256_max_epi32(sum, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

// The same eight pixels at a time, in 32-bit lanes as above (each lane's sum stays under 2^24); the rest of
// the row is the loop's above. About three times as fast as that loop, which is a row's whole cost here.
[[gnu::target("avx2")]] void addYccRowAvx2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                                           JDIMENSION width, cg::ChannelSums& s) {
  const __m256i centre = _mm256_set1_epi32(128);
  const __m256i crToR = _mm256_set1_epi32(kCrToR), cbToB = _mm256_set1_epi32(kCbToB);
  const __m256i cbToG = _mm256_set1_epi32(-kCbToG), crToG = _mm256_set1_epi32(-kCrToG);
  __m256i r = _mm256_setzero_si256(), g = r, b = r;
  JDIMENSION x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i luma = samplesAvx2(y + x), u = _mm256_sub_epi32(samplesAvx2(cb + x), centre),
                  v = _mm256_sub_epi32(samplesAvx2(cr + x), centre);
    const __m256i green = _mm256_add_epi32(_mm256_mullo_epi32(u, cbToG), _mm256_mullo_epi32(v, crToG));
    r = _mm256_add_epi32(r, levelAvx2(luma, _mm256_mullo_epi32(v, crToR)));
    g = _mm256_add_epi32(g, levelAvx2(luma, green));
    b = _mm256_add_epi32(b, levelAvx2(luma, _mm256_mullo_epi32(u, cbToB)));
  }
  alignas(32) uint32_t lanes[3][8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[0]), r);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[1]), g);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[2]), b);
  for (int i = 0; i < 8; ++i) s.r += lanes[0][i], s.g += lanes[1][i], s.b += lanes[2][i];
  addYccRow(y, cb, cr, x, width, s);
}

bool hasAvx2() {
  return cg::simd::has(cg::simd::Set::Avx2);
}
#endif

void addRow(const uint8_t* row, JDIMENSION width, uint64_t& sum) {
  uint32_t total = 0;
  for (JDIMENSION x = 0; x < width; ++x) total += row[x];
  sum += total;
}

// Decodes the components chosen by readHeader into `samples` (for each component, one iMCU row's lines of
// `stride` samples) and adds each output row to the sums as it comes, then reads on to the end-of-image
// marker. Lines the last iMCU row holds past the picture's height are not counted.
[[gnu::noinline]] bool readPlanes(JpegReader* r, uint8_t* samples, size_t stride, J_COLOR_SPACE space,
                                  cg::ChannelSums* sums) {
  if (setjmp(r->errors.jump)) return false;
  if (!jpeg_start_decompress(&r->info)) return false;
  // Every component gives as many lines per call as the iMCU row holds: at most 4 blocks of 8.
  const JDIMENSION lines = JDIMENSION(r->info.max_v_samp_factor * r->info.min_DCT_scaled_size);
  JSAMPROW lineRows[3][4 * DCTSIZE];
  JSAMPROW* rows[3] = {};
  for (int c = 0; c < r->info.num_components; ++c) {
    for (JDIMENSION i = 0; i < lines; ++i) lineRows[c][i] = samples + (size_t(c) * lines + i) * stride;
    rows[c] = lineRows[c];
  }
  while (r->info.output_scanline < r->info.output_height) {
    const JDIMENSION first = r->info.output_scanline;
    if (jpeg_read_raw_data(&r->info, rows, lines) == 0) return false;
    addPlaneRows(space, rows, std::min(lines, r->info.output_height - first), r->info.output_width, sums);
  }
  return jpeg_finish_decompress(&r->info);
}

// The RGBA pixels of a reader past readHeader (without planes).
std::optional<Bitmap> readBitmap(JpegReader& r, const JpegHeader& header) {
  // Every row is written before the bitmap is returned.
  Bitmap bitmap = Bitmap::uninitialised(int(header.width), int(header.height));
  if (!readPixels(&r, bitmap.pixels.data(), bitmap.bytesPerRow())) return std::nullopt;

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
  return bitmap;
}

}  // namespace

// Alpha is the caller's: every pixel is opaque.
void addPlaneRows(J_COLOR_SPACE space, JSAMPROW* rows[3], JDIMENSION count, JDIMENSION width,
                  cg::ChannelSums* sums) {
  for (JDIMENSION i = 0; i < count; ++i) {
    if (space == JCS_YCbCr) {
#ifdef VITREO_JPEG_X86
      if (hasAvx2()) {
        addYccRowAvx2(rows[0][i], rows[1][i], rows[2][i], width, *sums);
        continue;
      }
#endif
      addYccRow(rows[0][i], rows[1][i], rows[2][i], 0, width, *sums);
    } else if (space == JCS_RGB) {
      addRow(rows[0][i], width, sums->r), addRow(rows[1][i], width, sums->g),
          addRow(rows[2][i], width, sums->b);
    } else {  // grey: red, green and blue are the sample
      const uint64_t before = sums->r;
      addRow(rows[0][i], width, sums->r);
      sums->g += sums->r - before, sums->b += sums->r - before;
    }
  }
}

objc::Ref<cg::Image> decodeJpeg(std::span<const uint8_t> bytes, int scaleDenominator,
                                const DecodeLimits& limits) {
  JpegReader r;
  if (!start(&r, bytes.data(), bytes.size())) return nullptr;
  JpegHeader header;
  if (!readHeader(&r, &limits, scaleDenominator, false, &header)) return nullptr;
  std::optional<Bitmap> bitmap = readBitmap(r, header);
  return bitmap ? objc::make<cg::Image>(std::move(*bitmap), true) : nullptr;
}

// No pixels are kept: a baseline file's scan at 1/8 is decoded and summed here (the common case of artwork);
// otherwise libjpeg's components' rows are converted and summed as they are decoded, or, for the colour
// spaces and samplings that libjpeg converts or upsamples on its way to RGBA, its RGBA pixels are summed.
std::optional<cg::ChannelSums> sumJpeg(std::span<const uint8_t> bytes, int scaleDenominator,
                                       const DecodeLimits& limits) {
  JpegReader r;
  if (!start(&r, bytes.data(), bytes.size())) return std::nullopt;
  JpegHeader header;
  if (!readHeader(&r, &limits, scaleDenominator, true, &header)) return std::nullopt;
  cg::ChannelSums sums;
  const bool scanDecoded =
      scaleDenominator == 8 && header.planes != JCS_UNKNOWN && sumEighthScan(r.info, header.planes, &sums);
  if (!scanDecoded && header.planes == JCS_UNKNOWN) {
    std::optional<Bitmap> bitmap = readBitmap(r, header);
    if (!bitmap) return std::nullopt;
    const auto& p = bitmap->pixels;
    for (size_t i = 0; i < p.size(); i += 4) sums.r += p[i], sums.g += p[i + 1], sums.b += p[i + 2];
  } else if (!scanDecoded) {
    // The reduced IDCT writes whole blocks: a row holds the widest component's blocks.
    size_t stride = 0;
    for (int c = 0; c < r.info.num_components; ++c)
      stride = std::max(
          stride, size_t(r.info.comp_info[c].width_in_blocks) * size_t(r.info.comp_info[c].DCT_scaled_size));
    const size_t lines = size_t(r.info.max_v_samp_factor * r.info.min_DCT_scaled_size);
    std::vector<uint8_t> samples(size_t(r.info.num_components) * lines * stride);
    if (!readPlanes(&r, samples.data(), stride, header.planes, &sums)) return std::nullopt;
  }
  sums.a = 255 * uint64_t(header.width) * header.height;
  return sums;
}

std::optional<cg::ChannelSums> sumJpegEighthScan(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  if (bytes.size() > limits.maxBytes || !isJpeg(bytes)) return std::nullopt;
  JpegReader r;
  if (!start(&r, bytes.data(), bytes.size())) return std::nullopt;
  JpegHeader header;
  if (!readHeader(&r, &limits, 8, true, &header) || header.planes == JCS_UNKNOWN) return std::nullopt;
  cg::ChannelSums sums;
  if (!sumEighthScan(r.info, header.planes, &sums)) return std::nullopt;
  sums.a = 255 * uint64_t(header.width) * header.height;
  return sums;
}

}  // namespace detail

}  // namespace cg::codec
