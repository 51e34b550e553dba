// Rendering an app's screen for the simulator.
#include "screen.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "cg/codec.h"
#include "cg/kernels.h"
#include "device/files.h"
#include "dispatch/dispatch.h"
#include "uikit/compositor.h"
#include "uikit/views.h"

namespace sim {
namespace {

// (sum + 4) / 9 for the sums of nine bytes plus the rounding, as the high half of a 16-bit product.
constexpr uint16_t kNinth = 7282;
constexpr bool ninthIsExact() {
  for (uint32_t n = 0; n <= 9 * 255 + 4; ++n)
    if ((n * kNinth) >> 16 != n / 9) return false;
  return true;
}
static_assert(ninthIsExact());

// The pixels of factor-3 blocks from a band's column sums (three pixels' four 16-bit sums a block), two
// blocks a step: the three loads hold six pixels' sums, regrouped by halves so that each lane adds one
// block's three. Returns the blocks done.
int blocksOfThree(const uint16_t* column, uint8_t* out, int blocks) {
  const __m128i rounding = _mm_set1_epi16(4), ninth = _mm_set1_epi16(short(kNinth));
  int x = 0;
  for (; x + 2 <= blocks; x += 2, column += 24, out += 8) {
    const __m128d a = _mm_castsi128_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(column))),
                  b = _mm_castsi128_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(column + 8))),
                  c = _mm_castsi128_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(column + 16)));
    // a holds pixels 0 and 1, b pixels 2 and 3, c pixels 4 and 5: blocks {0, 1, 2} and {3, 4, 5}.
    __m128i sum = _mm_add_epi16(_mm_castpd_si128(_mm_shuffle_pd(a, b, 0b10)),   // 0 | 3
                                _mm_castpd_si128(_mm_shuffle_pd(a, c, 0b01)));  // 1 | 4
    sum = _mm_add_epi16(sum, _mm_castpd_si128(_mm_shuffle_pd(b, c, 0b10)));     // 2 | 5
    const __m128i mean = _mm_mulhi_epu16(_mm_add_epi16(sum, rounding), ninth);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(mean, mean));
  }
  return x;
}

// Each block's four channel sums across a band's column sums (`factor` pixels' four 16-bit sums a block),
// one pixel's four sums a load; the mean rounded to nearest by a multiply with the rounded-up reciprocal of
// the block's area, exact for sums this small (below 2^17, against 2^32 / factor²). Returns the blocks done.
int blocksOf(const uint16_t* column, int factor, uint8_t* out, int blocks) {
  const uint32_t area = uint32_t(factor * factor), half = area / 2;
  const uint64_t reciprocal = ((uint64_t(1) << 32) + area - 1) / area;
  alignas(16) uint16_t sums[8];
  for (int x = 0; x < blocks; ++x, out += 4) {
    __m128i sum = _mm_setzero_si128();
    for (int dx = 0; dx < factor; ++dx, column += 4)
      sum = _mm_add_epi16(sum, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(column)));
    _mm_store_si128(reinterpret_cast<__m128i*>(sums), sum);
    for (int k = 0; k < 4; ++k) out[k] = uint8_t((uint64_t(sums[k] + half) * reciprocal) >> 32);
  }
  return blocks;
}

// The picture `factor` times smaller (2 to 16), each pixel the mean of a factor × factor block, rounded to
// nearest: the column sums of each band of rows in one pass over its rows (the pixel kernels' row sums,
// in 16-bit lanes: 16 × 16 × 255 fits), then each block's sums across, for factor 3 (the live view's) two
// blocks a step.
cg::Bitmap shrunkBy(const cg::Bitmap& picture, int factor) {
  // Every pixel is written below.
  cg::Bitmap small = cg::Bitmap::uninitialised(picture.width / factor, picture.height / factor);
  const size_t across = size_t(small.width) * size_t(factor) * 4;  // the bytes of a band's row blocks cover
  std::vector<uint16_t> columns(across);
  std::vector<const uint8_t*> rows(static_cast<size_t>(factor));
  const cg::kernels::Table& kernel = cg::kernels::kernels();
  for (int y = 0; y < small.height; ++y) {
    for (int dy = 0; dy < factor; ++dy) rows[size_t(dy)] = picture.row(y * factor + dy);
    kernel.sumRows(rows.data(), factor, 0, across, columns.data());
    uint8_t* out = small.row(y);
    const uint16_t* column = columns.data();
    const int x = factor == 3 ? blocksOfThree(column, out, small.width) : 0;
    blocksOf(column + size_t(x) * size_t(factor) * 4, factor, out + 4 * x, small.width - x);
  }
  return small;
}

// What the screen showed at the last render, and the same shrunk by the last factor asked for: drawn again
// only once something may have changed it (channel.h's screenChanges(), the device's clock), so that renders
// of a screen at rest cost no drawing. Main thread only.
struct Drawn {
  long long changes = -1;
  double now = 0;
  cg::Bitmap full;
  int factor = 0;
  cg::Bitmap small;
};
Drawn& lastDrawn() {
  static Drawn drawn;
  return drawn;
}

const cg::Bitmap& screenNow() {
  Drawn& drawn = lastDrawn();
  const long long changes = screenChanges();
  const double now = dispatch::main::now();
  if (drawn.changes != changes || drawn.now != now || drawn.full.pixels.empty()) {
    drawn.full = ui::compositeScreen();
    drawn.changes = changes, drawn.now = now, drawn.factor = 0;
  }
  return drawn.full;
}

// `full` (the screen now, or another picture) `factor` times smaller: kept with the screen it came from, or
// made into `made`.
const cg::Bitmap& shrunk(const cg::Bitmap& full, int factor, cg::Bitmap& made) {
  if (factor <= 1) return full;
  Drawn& drawn = lastDrawn();
  if (&full != &drawn.full) return made = shrunkBy(full, factor);
  if (drawn.factor != factor) drawn.small = shrunkBy(full, factor), drawn.factor = factor;
  return drawn.small;
}

// The rows as they are, into the file at `path` (the simulator's memory file for this render). Set to their
// size rather than emptied first, so that the pages of the frame before of the same size are written over.
bool writePixels(const std::string& path, const cg::Bitmap& screen) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  if (::ftruncate(fd, off_t(screen.pixels.size())) != 0) {
    ::close(fd);
    return false;
  }
  const uint8_t* bytes = screen.pixels.data();
  size_t left = screen.pixels.size();
  while (left > 0) {
    ssize_t n = ::write(fd, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += n, left -= size_t(n);
  }
  return ::close(fd) == 0 && left == 0;
}

// The pixels another app put into the file at `path` for this screen to lie over: the screen's size at its
// scale, rows as cg/bitmap.h lays them out.
std::optional<cg::Bitmap> readPixels(const std::string& path, const ui::Screen& screen) {
  const int width = int(std::lround(screen.bounds().size.width * screen.scale()));
  const int height = int(std::lround(screen.bounds().size.height * screen.scale()));
  if (width < 1 || height < 1 || width > 16384 || height > 16384) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  cg::Bitmap pixels = cg::Bitmap::uninitialised(width, height);
  uint8_t* bytes = pixels.pixels.data();
  size_t left = pixels.pixels.size();
  while (left > 0) {
    ssize_t n = ::read(fd, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += n, left -= size_t(n);
  }
  ::close(fd);
  if (left != 0) return std::nullopt;
  return pixels;
}

}  // namespace

Handler renderHandler() {
  return [](const Json::Array& request, Reply reply) {
    // "under", PATH, TOP after the other values: from TOP (in points) down the screen shows another app's,
    // whose pixels are in PATH (the lock screen sliding up over the app in front).
    Json::Array args = request;
    auto word = [&args](size_t at) {
      const std::string* text = textAt(args, at);
      return text ? *text : std::string();
    };
    std::optional<cg::Bitmap> beneath;
    double top = 0;
    if (args.size() >= 3 && word(args.size() - 3) == "under") {
      const double* from = numberAt(args, args.size() - 1);
      beneath = readPixels(word(args.size() - 2), *ui::Screen::main());
      if (!beneath || !from)
        return reply(errorReply("cannot read the screen beneath from " + word(args.size() - 2)));
      top = *from;
      args.resize(args.size() - 3);
    }
    const double* factorGiven = numberAt(args, 1);
    const double factor = args.size() >= 2 && factorGiven ? *factorGiven : args.size() >= 2 ? 0 : 1;
    const bool handOver = args.size() == 4 && word(2) == "pixels";
    if (args.empty() || !textAt(args, 0) || (args.size() > 2 && !handOver) || factor < 1 || factor > 16 ||
        factor != std::floor(factor))
      return reply(errorReply("render takes a file, a shrink factor from 1 to 16 and maybe \"pixels\" PATH"));
    const std::string file = word(0);
    const cg::Bitmap* full = &screenNow();
    cg::Bitmap over;
    if (beneath && beneath->width == full->width && beneath->height == full->height) {
      over = *full;
      int first = std::clamp(int(std::lround(top * ui::Screen::main()->scale())), 0, over.height);
      std::memcpy(over.row(first), beneath->row(first), size_t(over.height - first) * over.bytesPerRow());
      full = &over;
    }
    cg::Bitmap made;
    const cg::Bitmap& screen = shrunk(*full, static_cast<int>(factor), made);
    Json out = Json::Object{};
    out.set("size", Json::Array{screen.width, screen.height});
    // When the app's next block falls due (an animation's end among them): until then its screen holds still.
    if (auto due = dispatch::main::nextDueTime())
      out.set("dueIn", std::max(0.0, *due - dispatch::main::now()));
    // The simulator encodes and writes the file itself, from the pixels put into its memory file.
    if (handOver) {
      if (!writePixels(word(3), screen)) return reply(errorReply("cannot write " + file));
      return reply(okReply(out));
    }
    // A ".jpg" file is JPEG, anything else the exact PNG.
    bool jpeg = std::filesystem::path(file).extension() == ".jpg";
    if (jpeg ? !device::writeFileAtomically(file, cg::codec::encodeJpeg(screen, 88))
             : !cg::codec::writePng(file, screen, true))
      return reply(errorReply("cannot write " + file));
    reply(okReply(out));
  };
}

}  // namespace sim
