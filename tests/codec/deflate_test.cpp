// The PNG writer's deflate compressor: what it writes, whole or in parts, is inflated by zlib to the input,
// for inputs that take each of its paths (long runs, searched detail, incompressible bytes, matches up to
// the window's reach and back into the part before), and its codes keep to deflate's length limits.
#include "deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using cg::codec::detail::deflatePart;
using cg::codec::detail::deflatePartBound;

// `data` compressed in parts cut at `cuts`, their outputs one after another, each within its bound.
Bytes compressed(const Bytes& data, std::vector<size_t> cuts) {
  cuts.insert(cuts.begin(), 0);
  cuts.push_back(data.size());
  Bytes out;
  for (size_t p = 0; p + 1 < cuts.size(); ++p) {
    const size_t bound = deflatePartBound(cuts[p + 1] - cuts[p]);
    Bytes part(bound);
    const size_t size = deflatePart(data.data(), cuts[p], cuts[p + 1], p + 2 == cuts.size(), part.data());
    EXPECT_LE(size, bound);
    out.insert(out.end(), part.begin(), part.begin() + long(size));
  }
  return out;
}

// zlib's raw inflate of `stream`, which must end exactly where the final block does.
std::optional<Bytes> inflated(const Bytes& stream, size_t expected) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  Bytes out(expected + 1);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = uInt(stream.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int status = inflate(&z, Z_FINISH);
  const bool whole = status == Z_STREAM_END && z.avail_in == 0;
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

uint32_t next(uint32_t& state) {
  return state = state * 1664525u + 1013904223u;
}

// Filtered screen rows: zeros with sparse small differences, a stretch of text-like detail repeated at a
// row's distance, and runs of every length around the longest match.
Bytes screenLike(size_t rows, size_t line) {
  Bytes data(rows * line, 0);
  uint32_t state = 7;
  for (size_t y = 0; y < rows; ++y) {
    uint8_t* row = data.data() + y * line;
    row[0] = 2;
    for (size_t x = 1 + (y % 3); x < line; x += 37 + next(state) % 60)
      row[x] = uint8_t(next(state) % 3 + 254);
    if (y % 40 < 12)
      for (size_t x = line / 3; x < line / 2; ++x) row[x] = uint8_t((x * 7 + y) % 23);
  }
  return data;
}

Bytes runs() {
  Bytes data;
  for (size_t length : {1, 2, 3, 15, 16, 17, 257, 258, 259, 260, 261, 516, 517, 5000})
    data.insert(data.end(), length, uint8_t(length));
  return data;
}

TEST(Deflate, WholeOrInPartsInflatesToTheInput) {
  uint32_t state = 1;
  Bytes noise(200'000);
  for (uint8_t& b : noise) b = uint8_t(next(state) >> 24);
  // The same 40 KB of noise twice: matches just inside and just outside the window.
  Bytes repeated(noise.begin(), noise.begin() + 40'000);
  repeated.insert(repeated.end(), noise.begin(), noise.begin() + 40'000);
  Bytes far(noise.begin(), noise.begin() + 100);
  far.insert(far.end(), 32768 - 100, 0);
  far.insert(far.end(), noise.begin(), noise.begin() + 100);
  const Bytes screen = screenLike(300, 3376);
  const std::vector<std::pair<const char*, Bytes>> inputs = {
      {"empty", {}},
      {"one byte", {42}},
      {"runs", runs()},
      {"noise", noise},
      {"zeros", Bytes(3'000'000, 0)},
      {"repeated", repeated},
      {"far", far},
      {"screen", screen},
  };
  for (const auto& [name, data] : inputs) {
    SCOPED_TRACE(name);
    std::vector<std::vector<size_t>> cuttings = {{}};
    if (data.size() > 10)
      cuttings.push_back({data.size() / 2}),
          cuttings.push_back({1, data.size() / 3, data.size() / 3, data.size() - 1});
    for (const auto& cuts : cuttings) {
      SCOPED_TRACE(std::to_string(cuts.size() + 1) + " parts");
      const Bytes stream = compressed(data, cuts);
      const auto back = inflated(stream, data.size());
      ASSERT_TRUE(back);
      EXPECT_TRUE(*back == data);
    }
  }
}

// Stretches of runs, repeats at random distances and noise, in random order and cut at random places: the
// paths meeting each other anywhere, and at the parts' edges.
TEST(Deflate, RandomMixturesInflateToTheInputWhereverTheyAreCut) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    uint32_t state = seed;
    Bytes data;
    while (data.size() < 60'000 + seed * 1000) {
      const uint32_t kind = next(state) % 3, length = 1 + next(state) % 700;
      if (kind == 0) data.insert(data.end(), length, uint8_t(next(state) % 4));
      if (kind == 1 && !data.empty()) {
        const size_t from = data.size() - 1 - next(state) % std::min<size_t>(data.size(), 40'000);
        for (uint32_t k = 0; k < length; ++k) data.push_back(data[from + k]);
      }
      if (kind == 2)
        for (uint32_t k = 0; k < length; ++k) data.push_back(uint8_t(next(state) >> 24));
    }
    std::vector<size_t> cuts;
    for (size_t at = next(state) % 20'000; at < data.size(); at += 1 + next(state) % 30'000)
      cuts.push_back(at);
    const auto back = inflated(compressed(data, cuts), data.size());
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == data);
  }
}

TEST(Deflate, CodesScreensSmallAndNoiseBarelyLarger) {
  const Bytes screen = screenLike(300, 3376);
  EXPECT_LT(compressed(screen, {}).size(), screen.size() / 20);
  uint32_t state = 3;
  Bytes noise(300'000);
  for (uint8_t& b : noise) b = uint8_t(next(state) >> 24);
  // Stored: a few bytes a block, where coding it would cost a header and more a block.
  EXPECT_LE(compressed(noise, {}).size(), noise.size() + noise.size() / 300);
}

// Frequencies that grow as the Fibonacci numbers make an optimal code as deep as there are symbols.
TEST(Deflate, HuffmanLengthsKeepToTheLimitAndMakeACompleteCode) {
  std::vector<uint32_t> fibonacci(30);
  fibonacci[0] = fibonacci[1] = 1;
  for (size_t i = 2; i < fibonacci.size(); ++i) fibonacci[i] = fibonacci[i - 1] + fibonacci[i - 2];
  std::vector<uint32_t> one(19, 0);
  one[5] = 9;
  std::vector<uint32_t> sparse(286, 0);
  sparse[0] = 1000, sparse[256] = 1, sparse[285] = 7;
  const std::vector<std::tuple<const char*, std::vector<uint32_t>, int>> cases = {
      {"fibonacci, 15", fibonacci, 15},
      {"fibonacci, 7", {fibonacci.begin(), fibonacci.begin() + 19}, 7},
      {"one symbol", one, 7},
      {"sparse", sparse, 15}};
  for (const auto& [name, frequency, limit] : cases) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> lengths(frequency.size());
    cg::codec::detail::huffmanLengths(frequency.data(), int(frequency.size()), limit, lengths.data());
    double kraft = 0;
    for (size_t s = 0; s < lengths.size(); ++s) {
      EXPECT_LE(lengths[s], limit);
      if (frequency[s]) {
        EXPECT_GT(lengths[s], 0) << s;
      }
      if (lengths[s]) kraft += 1.0 / double(1u << lengths[s]);
    }
    EXPECT_EQ(kraft, 1.0);
  }
}

}  // namespace
