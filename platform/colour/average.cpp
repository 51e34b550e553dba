// Average and dominant colours of premultiplied RGBA pixels.
//
// The average sums each channel over the whole buffer (exact sums, whichever kernel takes them: see
// cg/kernels.h). The dominant colours bin each pixel into its cell through a table of straight-colour cells
// per alpha, so no pixel needs a division.
#include "colour/average.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "cg/kernels.h"
#include "dispatch/parallel.h"

namespace colour {
namespace {

using cg::kernels::CellTable;
using cg::kernels::kNoCell;
using cg::kernels::Sums;

// The pixel count the bitmap's memory really holds, so that an inconsistent bitmap is never read past.
size_t pixelCount(const cg::Bitmap& pixels) {
  if (pixels.width <= 0 || pixels.height <= 0) return 0;
  return std::min(size_t(pixels.width) * size_t(pixels.height), pixels.pixels.size() / 4);
}

// The sums of `count` pixels from `p`.
Sums channelSums(const uint8_t* p, size_t count) {
  Sums s;
  cg::kernels::kernels().channelSums(p, count, s);
  return s;
}

// The sums over the whole picture. Shared, it is cut into parts of about 128 Ki pixels that the threads take
// as they come to them.
Sums channelSums(const cg::Bitmap& pixels, int threads) {
  size_t count = pixelCount(pixels);
  if (threads < 1) threads = count >= size_t(kAverageThreadedPixels) ? 2 : 1;
  threads = std::clamp(threads, 1, 8);
  if (threads == 1) return channelSums(pixels.pixels.data(), count);
  int parts = int(std::clamp<size_t>(count / (size_t(128) << 10), size_t(threads), size_t(64)));
  std::vector<Sums> sums(static_cast<size_t>(parts));
  dispatch::shareParts(parts, threads - 1, [&](int part) {
    size_t begin = count * size_t(part) / size_t(parts), end = count * size_t(part + 1) / size_t(parts);
    sums[size_t(part)] = channelSums(pixels.pixels.data() + 4 * begin, end - begin);
  });
  Sums total;
  for (const Sums& s : sums) total.r += s.r, total.g += s.g, total.b += s.b, total.a += s.a;
  return total;
}

const CellTable& cellTable() {
  static const CellTable table;
  return table;
}

// The average colour of pixels with these sums.
std::optional<cg::RGBA> averageOf(const Sums& s) {
  if (s.a == 0) return std::nullopt;
  double total = static_cast<double>(s.a);
  return cg::RGBA{std::min(1.0, s.r / total), std::min(1.0, s.g / total), std::min(1.0, s.b / total), 1.0};
}

}  // namespace

std::optional<cg::RGBA> average(const cg::Bitmap& pixels, int threads) {
  return averageOf(channelSums(pixels, threads));
}

std::optional<cg::RGBA> average(const cg::ChannelSums& sums) {
  return averageOf(Sums{sums.r, sums.g, sums.b, sums.a});
}

namespace {

// Every cell's weight: 255 per opaque pixel in it plus the alpha of the others. A picture of one run whose
// pixels are all opaque, the usual icon, keeps its weights as the thread's 16-bit counts (a weight is 255 ×
// its count, so they order the cells the same), and no totals are made: writing and then reading 32 KiB of
// totals took 7 % of the call. The counts are zeroed once the weights are done with.
struct Weights {
  std::unique_ptr<uint64_t[]> totals;  // the weights, or null: then `counts` holds them
  uint16_t* counts = nullptr;

  Weights() = default;
  Weights(const Weights&) = delete;
  Weights& operator=(const Weights&) = delete;
  ~Weights() {
    if (counts) std::fill_n(counts, kNoCell, uint16_t(0));
  }
  uint64_t operator[](unsigned cell) const { return totals ? totals[cell] : uint64_t(255) * counts[cell]; }
};

// Each pixel's cell in `cells`, the cells' weights and the channel sums of all pixels (the average's, read
// from the same loads). Opaque pixels, the usual case, are counted in a 16-bit histogram, small enough to
// stay in the first-level cache (more histograms taking the pixels in turn, to keep a run of one cell from
// waiting on its counter, measured slower: neighbours share a cell rarely once a picture has any grain); the
// others add their alpha to a 32-bit histogram. Past one run the counts are flushed to the totals every 65528
// pixels, before a 16-bit count could overflow; the first flush writes the totals, so they need no zeroing,
// and the 32-bit histogram is read only when some pixel went to it (an opaque icon never touches it: the
// less memory a call passes through, the less it waits for). The counters are kept per thread between calls
// (zero after each), as icons come many at a time.
void cellWeights(const uint8_t* p, size_t n, const CellTable& table, uint16_t* cells, Weights& weights,
                 Sums& sums) {
  thread_local std::vector<uint16_t> opaque(kNoCell);
  thread_local std::vector<uint32_t> weighed(kNoCell + 1);
  const cg::kernels::Table& kernel = cg::kernels::kernels();
  size_t done = 0;
  do {  // at least once, so that an empty picture's weights are set too
    const size_t run = std::min(n - done, size_t(8) * 8191);
    const bool first = done == 0;
    bool translucent = false;
    kernel.weigh(p, run, table, opaque.data(), weighed.data(), cells, sums, translucent);
    if (run == n && !translucent) {
      weights.counts = opaque.data();
      return;
    }
    if (first) weights.totals = std::make_unique_for_overwrite<uint64_t[]>(kNoCell + 1);
    uint64_t* const totals = weights.totals.get();
    kernel.flushCounts(opaque.data(), translucent ? weighed.data() : nullptr, totals, first);
    totals[kNoCell] = (first ? 0 : totals[kNoCell]) + weighed[kNoCell], weighed[kNoCell] = 0;
    p += 4 * run, cells += run, done += run;
  } while (done < n);
}

// The first cell from `i` on that weighs more than `floor`, or kNoCell.
unsigned nextHeavier(const uint64_t* w, unsigned i, uint64_t floor) {
  return cg::kernels::kernels().nextHeavierWide(w, i, floor);
}
unsigned nextHeavier(const uint16_t* w, unsigned i, uint64_t floor) {
  return cg::kernels::kernels().nextHeavierCounts(w, i, floor);
}

// The `count` heaviest cells, heaviest first; of equal weights the lower cell index first. The cells are
// taken in order, and one enters only when it outweighs the lightest kept (or fewer are kept, and it weighs
// anything), so a later cell of the same weight stays behind; after the first few, nearly every cell is
// passed over, several at a time.
template <class Weight>
std::vector<unsigned> heaviest(const Weight* w, size_t count) {
  std::vector<unsigned> top;
  top.reserve(count + 1);
  if (count == 0) return top;
  uint64_t floor = 0;
  for (unsigned i = 0;; ++i) {
    i = nextHeavier(w, i, floor);
    if (i == kNoCell) break;
    auto at = std::find_if(top.begin(), top.end(), [&](unsigned kept) { return w[kept] < w[i]; });
    top.insert(at, i);
    if (top.size() > count) top.pop_back();
    if (top.size() == count) floor = w[top.back()];
  }
  return top;
}

}  // namespace

// Two passes: each pixel's cell, the cells' weights and the channel sums, then the colour sums of the
// heaviest cells only, two cells a pass with the sums in registers (the pixels of other cells add nothing).
Colours dominantAndAverage(const cg::Bitmap& pixels, size_t count) {
  const CellTable& table = cellTable();
  const uint8_t* const begin = pixels.pixels.data();
  const size_t n = pixelCount(pixels);
  const auto cells = std::make_unique_for_overwrite<uint16_t[]>(n);
  Sums total;
  Weights weights;
  cellWeights(begin, n, table, cells.get(), weights, total);
  Colours out{{}, averageOf(total)};
  const std::vector<unsigned> top =
      weights.totals ? heaviest(weights.totals.get(), count) : heaviest(weights.counts, count);
  const size_t keep = top.size();
  std::vector<cg::RGBA>& colours = out.dominant;
  for (size_t k = 0; k < keep; k += 2) {
    const unsigned first = top[k], second = k + 1 < keep ? top[k + 1] : kNoCell + 1;
    uint64_t sums[2][3] = {};
    cg::kernels::kernels().cellSums(begin, cells.get(), n, first, second, sums);
    for (size_t j = 0; j < 2 && k + j < keep; ++j) {
      const double w = static_cast<double>(weights[top[k + j]]);
      colours.push_back(
          {std::min(1.0, sums[j][0] / w), std::min(1.0, sums[j][1] / w), std::min(1.0, sums[j][2] / w), 1.0});
    }
  }
  return out;
}

}  // namespace colour
