// The deflate compressor of deflate.h (the format: RFC 1951).
#include "deflate.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace cg::codec::detail {
namespace {

constexpr size_t kWindow = 32768;
constexpr size_t kMaxMatch = 258;
constexpr int kLitLenSymbols = 286, kDistSymbols = 30, kCodeLengthSymbols = 19;
constexpr int kEndOfBlock = 256;
constexpr size_t kStoredChunk = 65535;

// The parse. A run of one byte at least kLongRun long is coded without a search; detail is searched through
// at most kSearchDepth earlier places of the same four bytes, stopping at a match of kNiceLength. The places
// inside a match of at most kFillLength are entered too, so detail that repeats soon after is found.
// Measured on the demo's frames against the fast general compressor they are compared with: these code
// them no bigger in about a quarter of its time.
constexpr size_t kLongRun = 16;
constexpr int kSearchDepth = 4;
constexpr size_t kNiceLength = 48;
constexpr size_t kFillLength = 16;
constexpr size_t kRecentGood = 12;
constexpr int kHashBits = 15;
// Symbols a block holds at most: each block has codes of its own, so the detail of one part of a screen
// (text, then a gradient) does not pay for another's.
constexpr size_t kBlockTokens = size_t(1) << 12;

// Deflate's length and distance codes (RFC 1951, 3.2.5).
constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                  15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, 30> kDistBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block's header gives the code-length code's lengths.
constexpr std::array<uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

// Which length code each match length (less 3) takes, and which distance code each distance (less 1) takes:
// directly below 256, else by its bits from the eighth up.
struct SymbolTables {
  std::array<uint8_t, 256> length{};
  std::array<uint8_t, 512> distance{};
  constexpr SymbolTables() {
    for (int s = 0; s < 28; ++s)
      for (int l = kLengthBase[size_t(s)]; l < kLengthBase[size_t(s)] + (1 << kLengthExtra[size_t(s)]); ++l)
        length[size_t(l - 3)] = uint8_t(s);
    length[258 - 3] = 28;
    for (int s = 0; s < kDistSymbols; ++s)
      for (int d = kDistBase[size_t(s)]; d < kDistBase[size_t(s)] + (1 << kDistExtra[size_t(s)]); ++d) {
        const int less = d - 1;
        if (less < 256)
          distance[size_t(less)] = uint8_t(s);
        else
          distance[size_t(256 + (less >> 7))] = uint8_t(s);
      }
  }
  constexpr int distanceOf(uint32_t less) const {
    return less < 256 ? distance[less] : distance[256 + (less >> 7)];
  }
};
constexpr SymbolTables kSymbols;

// Bits out, least significant first, as deflate packs them.
struct BitWriter {
  uint8_t* out;
  uint64_t buffer = 0;
  int count = 0;
  void put(uint32_t bits, int n) {  // n ≤ 32, bits < 2^n
    buffer |= uint64_t(bits) << count;
    count += n;
    if (count >= 32) {
      for (int k = 0; k < 4; ++k) out[k] = uint8_t(buffer >> (8 * k));
      out += 4, buffer >>= 32, count -= 32;
    }
  }
  void align() {  // to the next byte boundary, the bits between zero
    for (; count > 0; count -= 8) *out++ = uint8_t(buffer), buffer >>= 8;
    count = 0, buffer = 0;
  }
};

}  // namespace

// The optimal code (two sorted queues of leaves and merged nodes), its deepest levels then folded up to the
// limit as JPEG's encoders adjust theirs, each length given to the symbols from the least frequent up.
void huffmanLengths(const uint32_t* frequency, int n, int limit, uint8_t* lengths) {
  std::fill(lengths, lengths + n, uint8_t(0));
  std::array<uint16_t, 288> leaves;
  int m = 0;
  for (int s = 0; s < n; ++s)
    if (frequency[s]) leaves[size_t(m++)] = uint16_t(s);
  if (m == 0) return;
  if (m == 1) {  // a code of one symbol is incomplete, which decoders refuse: a second one gets the other bit
    lengths[leaves[0]] = 1;
    lengths[leaves[0] == 0 ? 1 : 0] = 1;
    return;
  }
  std::sort(leaves.begin(), leaves.begin() + m, [&](uint16_t a, uint16_t b) {
    return frequency[a] != frequency[b] ? frequency[a] < frequency[b] : a < b;
  });
  std::array<uint32_t, 576> weight;
  std::array<uint16_t, 576> parent;
  for (int i = 0; i < m; ++i) weight[size_t(i)] = frequency[leaves[size_t(i)]];
  int leaf = 0, inner = m;
  const auto lightest = [&](int made) {
    return leaf < m && (inner >= made || weight[size_t(leaf)] <= weight[size_t(inner)]) ? leaf++ : inner++;
  };
  for (int k = m; k < 2 * m - 1; ++k) {
    const int a = lightest(k), b = lightest(k);
    weight[size_t(k)] = weight[size_t(a)] + weight[size_t(b)];
    parent[size_t(a)] = parent[size_t(b)] = uint16_t(k);
  }
  // Depths from the root down (a node's parent was made after it), counted by level for the leaves.
  std::array<uint16_t, 576> depth;
  std::array<int, 290> count{};
  depth[size_t(2 * m - 2)] = 0;
  int deepest = 0;
  for (int k = 2 * m - 3; k >= 0; --k) {
    depth[size_t(k)] = uint16_t(depth[parent[size_t(k)]] + 1);
    if (k < m) ++count[depth[size_t(k)]], deepest = std::max(deepest, int(depth[size_t(k)]));
  }
  for (int i = deepest; i > limit; --i)
    while (count[size_t(i)] > 0) {
      int j = i - 2;
      while (count[size_t(j)] == 0) --j;
      count[size_t(i)] -= 2, count[size_t(i - 1)] += 1, count[size_t(j + 1)] += 2, count[size_t(j)] -= 1;
    }
  int next = 0;
  for (int length = std::min(deepest, limit); length >= 1; --length)
    for (int c = 0; c < count[size_t(length)]; ++c) lengths[leaves[size_t(next++)]] = uint8_t(length);
}

namespace {

// The canonical codes of the lengths (RFC 1951, 3.2.2), bit-reversed for writing least significant first.
void huffmanCodes(const uint8_t* lengths, int n, uint16_t* codes) {
  std::array<int, 16> count{};
  for (int s = 0; s < n; ++s) ++count[lengths[s]];
  count[0] = 0;
  std::array<uint32_t, 16> next{};
  uint32_t code = 0;
  for (int bits = 1; bits < 16; ++bits)
    next[size_t(bits)] = code = (code + uint32_t(count[size_t(bits - 1)])) << 1;
  for (int s = 0; s < n; ++s) {
    const int length = lengths[s];
    if (!length) continue;
    uint32_t c = next[size_t(length)]++, reversed = 0;
    for (int b = 0; b < length; ++b) reversed = (reversed << 1) | ((c >> b) & 1);
    codes[s] = uint16_t(reversed);
  }
}

// A parsed symbol: a literal byte, or (top bit set) a match's length less 3 and distance less 1.
constexpr uint32_t kMatch = 0x80000000u;
constexpr uint32_t match(size_t length, size_t distance) {
  return kMatch | uint32_t(length - 3) << 15 | uint32_t(distance - 1);
}

struct Code {
  std::array<uint16_t, 288> litCodes{};
  std::array<uint8_t, 288> litLengths{};
  std::array<uint16_t, 32> distCodes{};
  std::array<uint8_t, 32> distLengths{};
};

const Code& fixedCode() {
  static const Code code = [] {
    Code c;
    for (int s = 0; s < 288; ++s) c.litLengths[size_t(s)] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    c.distLengths.fill(5);
    huffmanCodes(c.litLengths.data(), 288, c.litCodes.data());
    huffmanCodes(c.distLengths.data(), 32, c.distCodes.data());
    return c;
  }();
  return code;
}

// A block being parsed: its symbols and their frequencies.
struct Block {
  std::vector<uint32_t> tokens;
  std::array<uint32_t, kLitLenSymbols> lit{};
  std::array<uint32_t, kDistSymbols> dist{};
  void clear() {
    tokens.clear();
    lit.fill(0);
    dist.fill(0);
  }
  void literal(uint8_t byte) {
    tokens.push_back(byte);
    ++lit[byte];
  }
  void add(size_t length, size_t distance) {
    tokens.push_back(match(length, distance));
    ++lit[size_t(257 + kSymbols.length[length - 3])];
    ++dist[size_t(kSymbols.distanceOf(uint32_t(distance - 1)))];
  }
};

// The bits the block's symbols take under `code` (with the end of the block), extra bits included.
uint64_t symbolBits(const Block& block, const Code& code) {
  uint64_t bits = code.litLengths[kEndOfBlock];
  for (int s = 0; s < kLitLenSymbols; ++s) {
    const uint64_t f = block.lit[size_t(s)];
    bits += f * code.litLengths[size_t(s)];
    if (s > kEndOfBlock) bits += f * kLengthExtra[size_t(s - 257)];
  }
  for (int s = 0; s < kDistSymbols; ++s)
    bits += uint64_t(block.dist[size_t(s)]) * (code.distLengths[size_t(s)] + kDistExtra[size_t(s)]);
  return bits;
}

void putSymbols(BitWriter& out, const Block& block, const Code& code) {
  // Each match length's code and extra bits as one write, and each distance code's with its extra bits.
  std::array<uint32_t, 256> lengthBits;
  std::array<uint8_t, 256> lengthCount;
  for (size_t less = 0; less < 256; ++less) {
    const size_t l = kSymbols.length[less];
    lengthBits[less] = code.litCodes[257 + l] | uint32_t(less + 3 - kLengthBase[l])
                                                    << code.litLengths[257 + l];
    lengthCount[less] = uint8_t(code.litLengths[257 + l] + kLengthExtra[l]);
  }
  for (const uint32_t token : block.tokens) {
    if (!(token & kMatch)) {
      out.put(code.litCodes[token], code.litLengths[token]);
      continue;
    }
    const uint32_t lengthLess = (token >> 15) & 0xff, distanceLess = token & 0x7fff;
    out.put(lengthBits[lengthLess], lengthCount[lengthLess]);
    const size_t d = size_t(kSymbols.distanceOf(distanceLess));
    out.put(code.distCodes[d] | (distanceLess + 1 - kDistBase[d]) << code.distLengths[d],
            code.distLengths[d] + kDistExtra[d]);
  }
  out.put(code.litCodes[kEndOfBlock], code.litLengths[kEndOfBlock]);
}

// A dynamic block's header: its codes' lengths, run-length coded (RFC 1951, 3.2.7).
struct Header {
  Code code;
  int litCount = 257, distCount = 1, lengthCount = 4;
  std::array<uint8_t, 19> lengthLengths{};
  std::array<uint16_t, 19> lengthCodes{};
  std::vector<std::pair<uint8_t, uint8_t>> items;  // code-length symbol, its extra bits' value
  uint64_t bits = 0;                               // the header's own size

  explicit Header(const Block& block) {
    std::array<uint32_t, kLitLenSymbols> lit = block.lit;
    std::array<uint32_t, kDistSymbols> dist = block.dist;
    lit[kEndOfBlock] = 1;
    // A block without matches still gets a distance code: two codes of one bit, as an empty code is not
    // read alike by every decoder.
    if (std::none_of(dist.begin(), dist.end(), [](uint32_t f) { return f; })) dist[0] = dist[1] = 1;
    huffmanLengths(lit.data(), kLitLenSymbols, 15, code.litLengths.data());
    huffmanLengths(dist.data(), kDistSymbols, 15, code.distLengths.data());
    huffmanCodes(code.litLengths.data(), kLitLenSymbols, code.litCodes.data());
    huffmanCodes(code.distLengths.data(), kDistSymbols, code.distCodes.data());
    for (litCount = kLitLenSymbols; litCount > 257 && !code.litLengths[size_t(litCount - 1)];) --litCount;
    for (distCount = kDistSymbols; distCount > 1 && !code.distLengths[size_t(distCount - 1)];) --distCount;

    std::array<uint8_t, kLitLenSymbols + kDistSymbols> all;
    std::copy_n(code.litLengths.begin(), litCount, all.begin());
    std::copy_n(code.distLengths.begin(), distCount, all.begin() + litCount);
    const int total = litCount + distCount;
    std::array<uint32_t, 19> frequency{};
    const auto item = [&](int symbol, int extra) {
      items.emplace_back(uint8_t(symbol), uint8_t(extra));
      ++frequency[size_t(symbol)];
    };
    for (int i = 0; i < total;) {
      const uint8_t value = all[size_t(i)];
      int run = 1;
      while (i + run < total && all[size_t(i + run)] == value) ++run;
      i += run;
      if (value == 0) {
        for (; run >= 11; run -= std::min(run, 138)) item(18, std::min(run, 138) - 11);
        if (run >= 3) item(17, run - 3), run = 0;
      } else {
        item(value, 0), --run;
        for (; run >= 3; run -= std::min(run, 6)) item(16, std::min(run, 6) - 3);
      }
      for (; run > 0; --run) item(value, 0);
    }
    huffmanLengths(frequency.data(), kCodeLengthSymbols, 7, lengthLengths.data());
    huffmanCodes(lengthLengths.data(), kCodeLengthSymbols, lengthCodes.data());
    for (lengthCount = kCodeLengthSymbols;
         lengthCount > 4 && !lengthLengths[kCodeLengthOrder[size_t(lengthCount - 1)]];)
      --lengthCount;
    bits = 5 + 5 + 4 + 3 * uint64_t(lengthCount);
    for (const auto& [symbol, extra] : items)
      bits += lengthLengths[symbol] + (symbol == 16 ? 2 : symbol == 17 ? 3 : symbol == 18 ? 7 : 0);
  }

  void put(BitWriter& out) const {
    out.put(uint32_t(litCount - 257), 5);
    out.put(uint32_t(distCount - 1), 5);
    out.put(uint32_t(lengthCount - 4), 4);
    for (int k = 0; k < lengthCount; ++k) out.put(lengthLengths[kCodeLengthOrder[size_t(k)]], 3);
    for (const auto& [symbol, extra] : items) {
      out.put(lengthCodes[symbol], lengthLengths[symbol]);
      if (symbol >= 16) out.put(extra, symbol == 16 ? 2 : symbol == 17 ? 3 : 7);
    }
  }
};

// The bytes of a stored block's chunks, each with its header, least of all when `bytes` is empty.
uint64_t storedBits(size_t bytes) {
  const size_t chunks = std::max<size_t>(1, (bytes + kStoredChunk - 1) / kStoredChunk);
  return uint64_t(chunks) * (3 + 7 + 32) + uint64_t(bytes) * 8;
}

// The block of `raw` bytes parsed as `block`, in whichever form is smallest.
void putBlock(BitWriter& out, const Block& block, const uint8_t* raw, size_t bytes, bool last) {
  const Header header(block);
  const uint64_t dynamic = 3 + header.bits + symbolBits(block, header.code);
  const uint64_t fixed = 3 + symbolBits(block, fixedCode());
  if (storedBits(bytes) < std::min(dynamic, fixed)) {
    size_t at = 0;
    do {
      const size_t n = std::min(kStoredChunk, bytes - at);
      out.put(last && at + n == bytes ? 1 : 0, 1);
      out.put(0, 2);
      out.align();
      const uint8_t lengths[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)};
      std::memcpy(out.out, lengths, 4);
      std::memcpy(out.out + 4, raw + at, n);
      out.out += 4 + n;
      at += n;
    } while (at < bytes);
    return;
  }
  out.put(last ? 1 : 0, 1);
  if (fixed <= dynamic) {
    out.put(1, 2);
    putSymbols(out, block, fixedCode());
    return;
  }
  out.put(2, 2);
  header.put(out);
  putSymbols(out, block, header.code);
}

// How many bytes from `p` (at most `most`) equal `value`.
size_t runOf(const uint8_t* p, size_t most, uint8_t value) {
  const __m128i v = _mm_set1_epi8(char(value));
  size_t n = 0;
  for (; n + 16 <= most; n += 16) {
    const unsigned same = unsigned(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n)), v)));
    if (same != 0xffff) return n + size_t(__builtin_ctz(~same));
  }
  while (n < most && p[n] == value) ++n;
  return n;
}

// How many bytes from `a` equal those from `b`, at most `most`: sixteen at a compare (the matches of screens'
// detail are mostly one or two steps long).
size_t matchLength(const uint8_t* a, const uint8_t* b, size_t most) {
  size_t n = 0;
  for (; n + 16 <= most; n += 16) {
    const unsigned same =
        unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + n)),
                                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + n)))));
    if (same != 0xffff) return n + size_t(__builtin_ctz(~same));
  }
  while (n < most && a[n] == b[n]) ++n;
  return n;
}

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The search's memory, kept by each thread that compresses: the newest place of each hash of four bytes,
// and for each place (modulo the window) the one before it with the same hash.
struct Chains {
  std::vector<uint32_t> head = std::vector<uint32_t>(size_t(1) << kHashBits);
  std::vector<uint32_t> previous = std::vector<uint32_t>(kWindow);
  Block block;
};

// Reached through a call, so that the parse works on a plain reference: within it, the compiler would look
// the thread's copy up again at each use.
[[gnu::noinline]] Chains& threadChains() {
  thread_local Chains chains;
  return chains;
}

}  // namespace

size_t deflatePartBound(size_t size) {
  // Every block is at most its stored form; a block holds at least one byte a symbol.
  const size_t chunks = size / kStoredChunk + size / kBlockTokens + 2;
  return size + 6 * chunks + 16;
}

size_t deflatePart(const uint8_t* data, size_t begin, size_t end, bool last, uint8_t* out) {
  Chains& chains = threadChains();
  std::fill(chains.head.begin(), chains.head.end(), UINT32_MAX);
  uint32_t* head = chains.head.data();
  uint32_t* previous = chains.previous.data();
  Block& block = chains.block;
  block.clear();
  block.tokens.reserve(kBlockTokens + 8);
  BitWriter bits{out};

  const auto hashOf = [](const uint8_t* p) { return (load32(p) * 0x9E3779B1u) >> (32 - kHashBits); };
  const auto enter = [&](size_t at) {
    const uint32_t h = hashOf(data + at);
    previous[at % kWindow] = head[h];
    head[h] = uint32_t(at);
  };

  size_t blockStart = begin, i = begin, recent = 0;  // the last match's distance, 0 before the first
  while (i < end) {
    const size_t most = std::min(kMaxMatch, end - i);
    size_t best = 0, distance = 0;
    // A run of the byte before: coded at once when long.
    if (i > 0 && data[i] == data[i - 1]) {
      const size_t run = runOf(data + i, end - i, data[i - 1]);
      if (run >= kLongRun) {
        size_t left = run;
        for (; left >= 3; left -= std::min(left, kMaxMatch)) block.add(std::min(left, kMaxMatch), 1);
        i += run - left;
        for (; left > 0; --left) block.literal(data[i++]);
        if (block.tokens.size() >= kBlockTokens) {
          putBlock(bits, block, data + blockStart, i - blockStart, false);
          block.clear(), blockStart = i;
        }
        continue;
      }
      if (run >= 3) best = run, distance = 1;
    }
    // The distance of the last match first: the detail of screens repeats at a few steady distances (a
    // pixel's, an icon's, a row's), and a long match there spares the search.
    if (most >= 4 && recent && load32(data + i - recent) == load32(data + i)) {
      const size_t length = matchLength(data + i - recent, data + i, most);
      if (length > best) best = length, distance = recent;
    }
    if (most >= 4 && best < kRecentGood) {
      const uint32_t h = hashOf(data + i);
      uint32_t candidate = head[h];
      previous[i % kWindow] = candidate;
      head[h] = uint32_t(i);
      const uint32_t here = load32(data + i);
      for (int depth = 0; depth < kSearchDepth && best < kNiceLength && best < most; ++depth) {
        if (candidate >= i || i - candidate > kWindow) break;
        const uint8_t* c = data + candidate;
        if (c[best] != data[i + best] || load32(c) != here) {
          const uint32_t before = previous[candidate % kWindow];
          if (before >= candidate) break;
          candidate = before;
          continue;
        }
        const size_t length = matchLength(c, data + i, most);
        if (length > best) best = length, distance = i - candidate;
        const uint32_t before = previous[candidate % kWindow];
        if (before >= candidate) break;
        candidate = before;
      }
    }
    if (best >= 3) {
      if (distance > 1) recent = distance;
      block.add(best, distance);
      if (best <= kFillLength)
        for (size_t k = i + 1; k < i + best && k + 4 <= end; ++k) enter(k);
      i += best;
    } else {
      block.literal(data[i++]);
    }
    if (block.tokens.size() >= kBlockTokens) {
      putBlock(bits, block, data + blockStart, i - blockStart, false);
      block.clear(), blockStart = i;
    }
  }
  // The part's last block (the stream's final one, empty when the last part ended on a block), then for a
  // part that is not the last, an empty stored block that leaves the stream byte-aligned.
  if (!block.tokens.empty() || last) putBlock(bits, block, data + blockStart, i - blockStart, last);
  if (!last) {
    bits.put(0, 3);
    bits.align();
    const uint8_t empty[4] = {0, 0, 0xff, 0xff};
    std::memcpy(bits.out, empty, 4);
    bits.out += 4;
  } else {
    bits.align();
  }
  return size_t(bits.out - out);
}

}  // namespace cg::codec::detail
