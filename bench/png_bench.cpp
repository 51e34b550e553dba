// PNG writing of a demo frame (the locked screen of the sample device, 1125 × 2436, opaque) against
// libdeflate and libpng each writing the same picture at their level 1.
#include <libdeflate.h>
#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cg/codec.h"
#include "harness.h"
#include "sample_device.h"
#include "uikit/compositor.h"

namespace {

using Bytes = std::vector<uint8_t>;

const cg::Bitmap& frame() {
  static const cg::Bitmap pixels = [] {
    bench::sampleDevice();
    return ui::compositeScreen();
  }();
  return pixels;
}

void put32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void chunk(Bytes& out, const char* type, const uint8_t* data, size_t size) {
  put32(out, uint32_t(size));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + size);
  put32(out, uint32_t(libdeflate_crc32(0, out.data() + start, size + 4)));
}

// libdeflate at level 1, its fastest: the RGB rows filtered with Up as ours are (the filter that suits
// screens), one whole-buffer zlib compression, and the chunks around it (one IDAT).
struct DeflateWriter {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
  Bytes filtered, stream;
  DeflateWriter() = default;
  DeflateWriter(const DeflateWriter&) = delete;
  DeflateWriter& operator=(const DeflateWriter&) = delete;
  ~DeflateWriter() { libdeflate_free_compressor(compressor); }
  Bytes operator()(const cg::Bitmap& b) {
    const size_t line = size_t(b.width) * 3 + 1;
    filtered.resize(line * size_t(b.height));
    for (int y = 0; y < b.height; ++y) {
      uint8_t* row = filtered.data() + size_t(y) * line;
      const uint8_t* p = b.row(y);
      const uint8_t* q = y ? b.row(y - 1) : nullptr;
      row[0] = 2;
      for (int x = 0; x < b.width; ++x)
        for (int c = 0; c < 3; ++c) row[1 + 3 * x + c] = uint8_t(p[4 * x + c] - (q ? q[4 * x + c] : 0));
    }
    stream.resize(libdeflate_zlib_compress_bound(compressor, filtered.size()));
    stream.resize(
        libdeflate_zlib_compress(compressor, filtered.data(), filtered.size(), stream.data(), stream.size()));
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes header;
    put32(header, uint32_t(b.width));
    put32(header, uint32_t(b.height));
    header.insert(header.end(), {8, 2, 0, 0, 0});
    chunk(out, "IHDR", header.data(), header.size());
    chunk(out, "IDAT", stream.data(), stream.size());
    chunk(out, "IEND", nullptr, 0);
    return out;
  }
};

void appendOutput(png_structp png, png_bytep data, size_t size) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}
void flushNothing(png_structp) {}

// libpng at zlib level 1 with the Up filter alone (no per-row filter search, its fastest), the RGBA rows
// given as they are with the filler byte stripped by libpng, written to memory.
Bytes libpngWrite(const cg::Bitmap& b) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, appendOutput, flushNothing);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_IHDR(png, info, png_uint_32(b.width), png_uint_32(b.height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  png_set_filler(png, 0, PNG_FILLER_AFTER);
  for (int y = 0; y < b.height; ++y) png_write_row(png, b.row(y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Agreement: every file decodes to exactly the frame's pixels.
bool decodesToFrame(const Bytes& file) {
  const auto image = cg::codec::decode(file);
  return image && image->bitmap().pixels == frame().pixels;
}

template <class Reference>
void pngWriting(benchmark::State& state, const bench::Row& row, Reference reference) {
  const cg::Bitmap& pixels = frame();
  Bytes ours = cg::codec::encodePng(pixels, true), theirs = reference(pixels);
  const bool same = decodesToFrame(ours) && decodesToFrame(theirs);
  char figures[160];
  std::snprintf(figures, sizeof figures,
                "both decode to the frame's pixels %s; ours %zu bytes, reference %zu",
                same ? "exactly" : "NOT exactly", ours.size(), theirs.size());
  bench::PairTimer timer;
  if (!timer.agree(state, row, {same, figures})) return;
  for (auto _ : state)
    timer.run([&] { ours = cg::codec::encodePng(pixels, true); }, [&] { theirs = reference(pixels); });
  timer.report(state, row);
}

void PngWritingDeflate(benchmark::State& state) {
  DeflateWriter writer;
  pngWriting(state, {"PNG writing (demo frame)", 1.0, "libdeflate level 1"},
             [&](const cg::Bitmap& b) { return writer(b); });
}

void PngWritingLibpng(benchmark::State& state) {
  pngWriting(state, {"PNG writing (demo frame), libpng", 1.0, "libpng level 1"}, libpngWrite);
}

}  // namespace

BENCHMARK(PngWritingDeflate)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(PngWritingLibpng)->MinTime(1.0)->Unit(benchmark::kMillisecond);
