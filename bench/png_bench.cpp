// PNG writing of a demo frame (the locked screen of the sample device, 1125 × 2436, opaque) against the
// fastest library pipeline for the same file: the rows filtered with Up on as many threads as ours filters
// on and as fast (four pixels a step), then libdeflate at whichever of its levels is fastest on this picture
// (timed once before the row), on one thread as ours compresses here;
// and, for scale, libpng at its level 1. Ours must take at most 0.8 of the first's time, into a file no
// bigger than its.
#include <libdeflate.h>
#include <png.h>
#include <tmmintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cg/codec.h"
#include "dispatch/dispatch.h"
#include "dispatch/parallel.h"
#include "harness.h"
#include "sample_device.h"
#include "uikit/compositor.h"

namespace {

using Bytes = std::vector<uint8_t>;

const cg::Bitmap& frame() {
  static const cg::Bitmap pixels = [] {
    // Locked afresh: the rows run before this one (in a whole run, the composite rows) leave the device
    // wherever their last scene was, the home screen among them, a picture of half the bytes.
    bench::SampleDevice& device = bench::sampleDevice();
    device.host.lock();
    dispatch::main::drain();
    dispatch::global::waitIdle();
    dispatch::main::drain();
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

// Opaque pixels' colour bytes minus those above (none for the top row), four pixels a step with SSSE3 where
// the processor has it (as ours filters them), the row's last pixels one at a time: so that the row compares
// the compression, not two filters of different speed.
[[gnu::target("ssse3")]] int upFourAtATime(const uint8_t* p, const uint8_t* q, uint8_t* out, int width) {
  const __m128i colour = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  int x = 0;
  for (; 3 * x + 16 <= 3 * width; x += 4) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * x));
    if (q) a = _mm_sub_epi8(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 4 * x)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x), _mm_shuffle_epi8(a, colour));
  }
  return x;
}

// libdeflate at `level`: the RGB rows filtered with Up as ours are, in two bands on two threads as ours
// filters a picture this large, one whole-buffer zlib compression on one thread (as ours compresses here),
// and the chunks around it (one IDAT).
struct DeflateWriter {
  int level;
  libdeflate_compressor* compressor;
  Bytes filtered, stream;
  explicit DeflateWriter(int level) : level(level), compressor(libdeflate_alloc_compressor(level)) {}
  DeflateWriter(const DeflateWriter&) = delete;
  DeflateWriter& operator=(const DeflateWriter&) = delete;
  ~DeflateWriter() { libdeflate_free_compressor(compressor); }
  Bytes operator()(const cg::Bitmap& b) {
    const size_t line = size_t(b.width) * 3 + 1;
    filtered.resize(line * size_t(b.height));
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    dispatch::shareParts(2, 1, [&](int band) {
      for (int y = b.height * band / 2; y < b.height * (band + 1) / 2; ++y) {
        uint8_t* row = filtered.data() + size_t(y) * line;
        const uint8_t* p = b.row(y);
        const uint8_t* q = y ? b.row(y - 1) : nullptr;
        row[0] = 2;
        const int done = ssse3 ? upFourAtATime(p, q, row + 1, b.width) : 0;
        for (int x = done; x < b.width; ++x)
          for (int c = 0; c < 3; ++c) row[1 + 3 * x + c] = uint8_t(p[4 * x + c] - (q ? q[4 * x + c] : 0));
      }
    });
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

// The level of libdeflate that writes the frame fastest, of its fast ones (1 to 6): the median of five
// writes each.
int fastestLevel() {
  static const int level = [] {
    int best = 1;
    double bestTime = 1e300;
    for (int level = 1; level <= 6; ++level) {
      DeflateWriter writer(level);
      std::vector<double> times;
      for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(writer(frame()).data());
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      std::nth_element(times.begin(), times.begin() + 2, times.end());
      if (times[2] < bestTime) bestTime = times[2], best = level;
    }
    return best;
  }();
  return level;
}

// `noBigger`: ours must also write a file no bigger than the reference's.
template <class Reference>
void pngWriting(benchmark::State& state, const bench::Row& row, Reference reference, bool noBigger) {
  const cg::Bitmap& pixels = frame();
  Bytes ours = cg::codec::encodePng(pixels, true), theirs = reference(pixels);
  const bool same =
      decodesToFrame(ours) && decodesToFrame(theirs) && (!noBigger || ours.size() <= theirs.size());
  char figures[200];
  std::snprintf(figures, sizeof figures,
                "both decode to the frame's pixels %s; ours %zu bytes, reference %zu%s",
                decodesToFrame(ours) && decodesToFrame(theirs) ? "exactly" : "NOT exactly", ours.size(),
                theirs.size(), noBigger ? (ours.size() <= theirs.size() ? " (no bigger)" : " (BIGGER)") : "");
  bench::PairTimer timer;
  if (!timer.agree(state, row, {same, figures})) return;
  for (auto _ : state)
    timer.run([&] { ours = cg::codec::encodePng(pixels, true); }, [&] { theirs = reference(pixels); });
  timer.report(state, row);
}

void PngWritingDeflate(benchmark::State& state) {
  DeflateWriter writer(fastestLevel());
  pngWriting(
      state,
      {"PNG writing (demo frame)", 0.8,
       "Up on 2 threads as fast as ours, libdeflate level " + std::to_string(writer.level) +
           " (its fastest here) on 1"},
      [&](const cg::Bitmap& b) { return writer(b); }, true);
}

void PngWritingLibpng(benchmark::State& state) {
  pngWriting(state, {"PNG writing (demo frame), libpng", 1.0, "libpng level 1"}, libpngWrite, false);
}

}  // namespace

BENCHMARK(PngWritingDeflate)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(PngWritingLibpng)->MinTime(1.0)->Unit(benchmark::kMillisecond);
