// The entropy-coded data of a baseline JPEG decoded for its 1/8-scale picture, doing less than a general
// decoder: a block that decodes to one sample needs only its DC coefficient, so each of its AC codes is only
// stepped over (one table look-up gives a code's length with its extra bits, and its run; two codes a look-up
// where both fit), and a block that decodes to 2 × 2 samples goes through libjpeg's 2 × 2 reduced IDCT, which
// reads 25 of its coefficients.
//
// The samples are libjpeg's to the last unit: the reduced IDCTs below are its fixed-point ones, with its
// range limiting, and the Huffman decoding follows its rules where a file is well formed. Where a file is not
// (a bad code, a marker inside the data, bits missing, a restart out of order, bytes left over), or where
// libjpeg's SIMD forms of the 2 × 2 IDCT could differ from its C form (values beyond what 8-bit samples
// give), nothing is guessed: the caller hands the file to libjpeg.
#include "jpeg_eighth.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace cg::codec::detail {
namespace {

// Codes of up to this many bits, with their extra bits where those fit too, are decoded by one look-up.
constexpr int kFastBits = 11;
// Where only the position in the block matters, two codes with their extra bits are stepped over at once when
// both fit in this many bits.
constexpr int kPairBits = 12;

// The zigzag order's positions in a block, row by row; a run past the block's end lands on its last position,
// as in libjpeg.
constexpr std::array<uint8_t, 80> kNatural = [] {
  constexpr uint8_t order[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  std::array<uint8_t, 80> natural{};
  for (int k = 0; k < 80; ++k) natural[size_t(k)] = k < 64 ? order[k] : 63;
  return natural;
}();

// The value of `s` extra bits `bits`, as JPEG codes magnitudes.
constexpr int32_t extend(uint32_t bits, int s) {
  return s == 0 ? 0 : bits < (1u << (s - 1)) ? int32_t(bits) - (1 << s) + 1 : int32_t(bits);
}

// What a code means, packed: bits 0–4 the bits it takes (code, and extra bits when `extra` is 0), 5–11 how
// far it moves the position in the block (a coefficient's run + 1, 16 for sixteen zeros, 64 for the block's
// end), 12–15 extra bits still to read, 16–31 the coefficient's value when read.
constexpr uint32_t pack(int bits, int step, int extra, int32_t value) {
  return uint32_t(bits) | uint32_t(step) << 5 | uint32_t(extra) << 12 | uint32_t(value) << 16;
}
constexpr int bitsOf(uint32_t e) {
  return int(e & 31);
}
constexpr int stepOf(uint32_t e) {
  return int(e >> 5 & 127);
}
constexpr int extraOf(uint32_t e) {
  return int(e >> 12 & 15);
}
constexpr int32_t valueOf(uint32_t e) {
  return int32_t(e) >> 16;
}

uint32_t meaning(int symbol, int codeBits, bool dc) {
  const int run = dc ? 0 : symbol >> 4, s = dc ? symbol : symbol & 15;
  const int step = s ? run + 1 : run == 15 ? 16 : 64;
  return pack(codeBits, step, s, 0);
}

// One Huffman table as libjpeg builds it from the file's counts and symbols (canonical codes), with a look-up
// of kFastBits-bit prefixes.
struct HuffmanTable {
  // Filled by build.
  std::array<uint32_t, 1 << kFastBits> fast;  // 0: a longer code, or none
  int32_t maxCode[18];                        // the largest code of each length, −1 for none
  int32_t offset[17];                         // a code of that length minus its symbol's index
  uint8_t symbols[256];
  bool dc;
  // For blocks whose AC values are not needed: for each kPairBits-bit prefix, the bits and the step of its
  // first code (bits 0–4, 5–11) and of its first two (12–16, 17–23), which are the first one's again where
  // a second does not fit or the first ends the block; 0 where the first does not fit either.
  std::array<uint32_t, 1 << kPairBits> pairs;
  bool pairsBuilt;

  // False for a table libjpeg refuses.
  bool build(const JHUFF_TBL& table, bool forDc) {
    dc = forDc;
    pairsBuilt = false;
    fast.fill(0);
    int count = 0;
    for (int length = 1; length <= 16; ++length) count += table.bits[length];
    if (count > 256) return false;
    std::copy_n(table.huffval, count, symbols);
    if (dc && std::any_of(symbols, symbols + count, [](uint8_t s) { return s > 15; })) return false;
    int32_t code = 0;
    int index = 0;
    for (int length = 1; length <= 16; ++length) {
      offset[length] = index - code;
      for (int i = 0; i < table.bits[length]; ++i, ++index, ++code) {
        if (code >= (int32_t(1) << length)) return false;  // more codes than the length has
        if (length > kFastBits) continue;
        const uint32_t entry = meaning(symbols[index], length, dc);
        const int s = extraOf(entry), spare = kFastBits - length;
        for (uint32_t rest = 0; rest < (1u << spare); ++rest) {
          uint32_t e = entry;
          if (s <= spare) e = pack(length + s, stepOf(entry), 0, extend(rest >> (spare - s), s));
          fast[size_t(uint32_t(code) << spare | rest)] = e;
        }
      }
      maxCode[length] = table.bits[length] ? code - 1 : -1;
      if (code >= (int32_t(1) << length)) return false;
      code <<= 1;
    }
    maxCode[17] = INT32_MAX;
    return true;
  }

  // The bits (with extra bits) and the step of the code that begins the `available` bits of `value` (at most
  // kPairBits), or 0 bits where it is longer than kFastBits or does not end within them.
  std::pair<int, int> codeWithin(uint32_t value, int available) const {
    const uint32_t e =
        fast[available >= kFastBits ? value >> (available - kFastBits) : value << (kFastBits - available)];
    const int total = bitsOf(e) + extraOf(e);
    return bitsOf(e) && total <= available ? std::pair{total, stepOf(e)} : std::pair{0, 0};
  }

  void buildPairs() {
    for (uint32_t prefix = 0; prefix < pairs.size(); ++prefix) {
      const auto [one, stepOne] = codeWithin(prefix, kPairBits);
      auto [two, stepTwo] = std::pair{one, stepOne};
      if (one && stepOne < 64) {
        const int left = kPairBits - one;
        const auto [second, stepSecond] = codeWithin(prefix & ((1u << left) - 1), left);
        if (second) two = one + second, stepTwo = stepOne + stepSecond;
      }
      pairs[prefix] = uint32_t(one) | uint32_t(stepOne) << 5 | uint32_t(two) << 12 | uint32_t(stepTwo) << 17;
    }
    pairsBuilt = true;
  }
};

// The bits of a segment as far as they are read (left-aligned, `count` of them valid), and where reading
// goes on.
struct Bits {
  uint64_t bits = 0;
  int count = 0;
  const uint8_t* next = nullptr;
};

// Where the segment ends, once reading has reached it, and how many zero bits have been given past it.
struct SegmentEnd {
  const uint8_t* marker = nullptr;  // the first 0xFF of the marker that ends it, or the end of the data
  int padding = 0;
};

// Bytes one at a time, with byte stuffing undone, to at least 56 bits; zero bytes past the segment's end.
[[gnu::noinline]] Bits refillBytes(Bits b, const uint8_t* end, SegmentEnd* segment) {
  while (b.count <= 56) {
    uint64_t byte = 0;
    if (segment->marker) {
      segment->padding += 8;
    } else if (b.next < end && *b.next != 0xff) {
      byte = *b.next++;
    } else {
      // 0xFF: a stuffed data byte when zero follows its fill bytes, else a marker.
      const uint8_t* after = b.next;
      while (after < end && *after == 0xff) ++after;
      if (after < end && *after == 0 && after > b.next) {
        byte = 0xff;
        b.next = after + 1;
      } else {
        segment->marker = b.next;
        segment->padding += 8;
      }
    }
    b.bits |= byte << (56 - b.count);
    b.count += 8;
  }
  return b;
}

// A code longer than kFastBits from the 16 bits that begin it: its symbol and length (bits 8 on), or 0 for no
// code.
[[gnu::noinline]] uint32_t longCode(const HuffmanTable& table, uint32_t prefix) {
  for (int length = kFastBits + 1; length <= 16; ++length) {
    const int32_t code = int32_t(prefix >> (16 - length));
    if (code <= table.maxCode[length])
      return table.symbols[code + table.offset[length]] | uint32_t(length) << 8;
  }
  return 0;
}

// The entropy-coded bits of one segment (up to a marker), most significant first. Every member is inlined,
// so that a local reader lives in registers; the rare cases are calls that take and give values.
struct BitReader {
  Bits b;
  const uint8_t* end;
  SegmentEnd* segment;  // apart, so that taking its address leaves the rest in registers
  bool bad = false;     // a bit sequence that is no code

  // At least 56 bits. Eight bytes without a 0xFF among them are taken at once.
  [[gnu::always_inline]] void refill() {
    if (end - b.next >= 8) {
      uint64_t word;
      std::memcpy(&word, b.next, 8);
      word = __builtin_bswap64(word);
      if (((~word - 0x0101010101010101) & word & 0x8080808080808080) == 0) {
        // The bits past `count` are the start of the byte at `next`, which the next refill puts there again.
        b.bits |= word >> b.count;
        b.next += (63 - b.count) >> 3;
        b.count |= 56;
        return;
      }
    }
    b = refillBytes(b, end, segment);
  }
  [[gnu::always_inline]] uint32_t peek(int n) const { return uint32_t(b.bits >> (64 - n)); }
  [[gnu::always_inline]] void skip(int n) {
    b.bits <<= n;
    b.count -= n;
  }

  // The next code's meaning with its extra bits read (their value too when `valued`). A bad code reads as
  // the block's end and is remembered.
  template <bool valued>
  [[gnu::always_inline]] uint32_t decode(const HuffmanTable& table) {
    if (b.count < 32) refill();
    uint32_t e = table.fast[peek(kFastBits)];
    if (bitsOf(e) == 0) [[unlikely]] {
      const uint32_t code = longCode(table, peek(16));
      if (code == 0) {
        bad = true;
        return pack(0, 64, 0, 0);
      }
      skip(int(code >> 8));
      e = meaning(int(code & 255), 0, table.dc);
    }
    const int s = extraOf(e);
    if constexpr (valued) {
      if (s) {
        skip(bitsOf(e));
        const uint32_t extra = peek(s);
        skip(s);
        return pack(0, stepOf(e), 0, extend(extra, s));
      }
    }
    skip(bitsOf(e) + s);
    return e;
  }

  // Whether the segment's bits are used up to the last byte's fill bits, and the marker that ends it is
  // `code`; if so, the bits of the segment after it follow.
  [[gnu::always_inline]] bool endsWith(uint8_t code) {
    const int left = b.count - segment->padding;
    if (bad || left < 0 || left >= 8) return false;
    const uint8_t* at = segment->marker ? segment->marker : b.next;
    if (at == end || *at != 0xff) return false;
    while (at < end && *at == 0xff) ++at;
    if (at == end || *at != code) return false;
    b = {0, 0, at + 1};
    *segment = {};
    return true;
  }
};

// libjpeg's range limiting after an IDCT: the value plus 128, clamped, from its low 10 bits taken as signed
// (so a value far out of range comes back in, as libjpeg's table has it).
inline uint8_t limit(int32_t v) {
  const int32_t wrapped = int32_t(uint32_t(v) << 22) >> 22;
  return uint8_t(std::clamp(wrapped + 128, 0, 255));
}

// The fixed-point constants of libjpeg's 2 × 2 reduced IDCT (13 fractional bits).
constexpr int64_t kC1 = 29692, kC3 = -10426, kC5 = 6967, kC7 = -5906;
constexpr int kCols[5] = {0, 1, 3, 5, 7};
// The largest dequantized coefficient taken to the 2 × 2 IDCT: 8-bit samples give at most about 1150, and up
// to here libjpeg's SIMD form (16-bit lanes) computes what its C form does.
constexpr int32_t kMaxDequantized = 2048;

// libjpeg's jpeg_idct_2x2: columns 0, 1, 3, 5 and 7 of rows 0, 1, 3, 5 and 7 into 2 × 2 samples. False where
// its SIMD and C forms could differ (see kMaxDequantized; and an output outside ±512, which one clamps and
// the other wraps).
bool idct2x2(const int16_t* coef, const int16_t* quant, uint8_t* out0, uint8_t* out1) {
  int32_t work[2][8];
  for (int col : kCols) {
    int32_t z[8];
    for (int row : kCols) {
      z[row] = int32_t(coef[row * 8 + col]) * quant[row * 8 + col];
      if (z[row] > kMaxDequantized || z[row] < -kMaxDequantized) return false;
    }
    const int64_t even = int64_t(z[0]) << 15;
    const int64_t odd = z[7] * kC7 + z[5] * kC5 + z[3] * kC3 + z[1] * kC1;
    work[0][col] = int32_t((even + odd + (1 << 12)) >> 13);
    work[1][col] = int32_t((even - odd + (1 << 12)) >> 13);
  }
  uint8_t* outs[2] = {out0, out1};
  for (int row = 0; row < 2; ++row) {
    const int32_t* w = work[row];
    const int64_t even = int64_t(w[0]) << 15;
    const int64_t odd = w[7] * kC7 + w[5] * kC5 + w[3] * kC3 + w[1] * kC1;
    const int64_t a = (even + odd + (1 << 19)) >> 20, b = (even - odd + (1 << 19)) >> 20;
    if (a < -512 || a > 511 || b < -512 || b > 511) return false;
    outs[row][0] = limit(int32_t(a));
    outs[row][1] = limit(int32_t(b));
  }
  return true;
}

// One block of an MCU: its component, tables and where its samples go in the component's lines.
struct Block {
  int component = 0;
  const HuffmanTable* dc = nullptr;
  const HuffmanTable* ac = nullptr;
  const uint32_t* pairs = nullptr;  // the AC table's, for blocks of one sample
  const int16_t* quant = nullptr;
  bool twoByTwo = false;  // 2 × 2 samples, else 1
  size_t at = 0;          // offset of its first sample in the MCU's first column
  size_t mcuStride = 0;   // samples from one MCU's blocks to the next's
};

}  // namespace

bool sumEighthScan(const jpeg_decompress_struct& info, J_COLOR_SPACE space, cg::ChannelSums* sums) {
  if (info.progressive_mode || info.arith_code || info.data_precision != 8 || info.Ss != 0 ||
      info.Se != DCTSIZE2 - 1 || info.Ah != 0 || info.Al != 0 || info.min_DCT_scaled_size != 1 ||
      info.comps_in_scan != info.num_components || (info.num_components != 1 && info.num_components != 3))
    return false;

  // The tables the scan uses, built once each; quantisation tables as libjpeg's IDCTs take them (16-bit).
  std::unique_ptr<HuffmanTable> tables[2][NUM_HUFF_TBLS];
  int16_t quant[MAX_COMPONENTS][DCTSIZE2];
  const auto table = [&](bool dc, int number) -> HuffmanTable* {
    if (number < 0 || number >= NUM_HUFF_TBLS) return nullptr;  // a file's number, which libjpeg refuses
    const JHUFF_TBL* source = dc ? info.dc_huff_tbl_ptrs[number] : info.ac_huff_tbl_ptrs[number];
    if (!source) return nullptr;  // libjpeg would supply its standard tables
    std::unique_ptr<HuffmanTable>& t = tables[dc][number];
    if (!t) {
      t = std::make_unique_for_overwrite<HuffmanTable>();
      if (!t->build(*source, dc)) return nullptr;
    }
    return t.get();
  };

  // The MCU's blocks, in the scan's order of components; a single component's scan has one block an MCU.
  const bool interleaved = info.comps_in_scan > 1;
  const int maxH = interleaved ? info.max_h_samp_factor : 1, maxV = interleaved ? info.max_v_samp_factor : 1;
  const jpeg_component_info& first = *info.cur_comp_info[0];
  const JDIMENSION mcuColumns = interleaved
                                    ? (info.image_width + JDIMENSION(8 * maxH) - 1) / JDIMENSION(8 * maxH)
                                    : first.width_in_blocks;
  const JDIMENSION mcuRows = interleaved
                                 ? (info.image_height + JDIMENSION(8 * maxV) - 1) / JDIMENSION(8 * maxV)
                                 : first.height_in_blocks;
  const size_t stride = size_t(mcuColumns) * size_t(maxH);  // samples in a line of each component
  std::vector<Block> blocks;
  unsigned inScan = 0;
  for (int i = 0; i < info.comps_in_scan; ++i) {
    const jpeg_component_info& c = *info.cur_comp_info[i];
    const int index = int(&c - info.comp_info);
    if (inScan & (1u << index)) return false;  // every component once
    inScan |= 1u << index;
    if (c.quant_tbl_no < 0 || c.quant_tbl_no >= NUM_QUANT_TBLS) return false;  // as libjpeg refuses it
    const JQUANT_TBL* q = info.quant_tbl_ptrs[c.quant_tbl_no];
    const int h = interleaved ? c.h_samp_factor : 1, v = interleaved ? c.v_samp_factor : 1;
    const int size = c.DCT_scaled_size;
    if (!q || (size != 1 && size != 2) || h * size != maxH || v * size != maxV) return false;
    for (int k = 0; k < DCTSIZE2; ++k) quant[index][k] = int16_t(q->quantval[k]);
    HuffmanTable* dc = table(true, c.dc_tbl_no);
    HuffmanTable* ac = table(false, c.ac_tbl_no);
    if (!dc || !ac) return false;
    Block b{.component = index, .dc = dc, .ac = ac, .quant = quant[index], .twoByTwo = size == 2};
    if (!b.twoByTwo) {
      if (!ac->pairsBuilt) ac->buildPairs();
      b.pairs = ac->pairs.data();
    }
    b.mcuStride = size_t(h * size);
    for (int y = 0; y < v; ++y)
      for (int x = 0; x < h; ++x) {
        b.at = size_t(y * size) * stride + size_t(x * size);
        blocks.push_back(b);
      }
  }
  if (blocks.size() > D_MAX_BLOCKS_IN_MCU) return false;  // libjpeg refuses such a scan

  std::vector<uint8_t> lines(size_t(info.num_components) * size_t(maxV) * stride);
  JSAMPROW lineRows[3][4];
  JSAMPROW* rows[3] = {};
  for (int c = 0; c < info.num_components; ++c) {
    for (int y = 0; y < maxV; ++y)
      lineRows[c][y] = lines.data() + (size_t(c) * size_t(maxV) + size_t(y)) * stride;
    rows[c] = lineRows[c];
  }

  SegmentEnd segment;
  BitReader bits{
      {0, 0, info.src->next_input_byte}, info.src->next_input_byte + info.src->bytes_in_buffer, &segment};
  int32_t previousDc[MAX_COMPONENTS] = {};
  const unsigned interval = info.restart_interval;
  unsigned untilRestart = interval;
  uint8_t restart = 0;
  cg::ChannelSums total = *sums;
  alignas(32) int16_t coef[DCTSIZE2];
  for (JDIMENSION my = 0; my < mcuRows; ++my) {
    for (JDIMENSION mx = 0; mx < mcuColumns; ++mx) {
      if (interval) {
        if (untilRestart == 0) {
          if (!bits.endsWith(uint8_t(JPEG_RST0 + restart))) return false;
          restart = (restart + 1) & 7;
          std::fill(std::begin(previousDc), std::end(previousDc), 0);
          untilRestart = interval;
        }
        --untilRestart;
      }
      for (const Block& b : blocks) {
        // The DC difference; libjpeg keeps the running value in an int and stores it as a 16-bit coefficient.
        const uint32_t d = bits.decode<true>(*b.dc);
        previousDc[b.component] = int32_t(uint32_t(previousDc[b.component]) + uint32_t(valueOf(d)));
        const int16_t dc = int16_t(previousDc[b.component]);
        uint8_t* out = rows[b.component][0] + b.at + mx * b.mcuStride;
        if (!b.twoByTwo) {
          for (int k = 1; k < DCTSIZE2;) {
            if (bits.b.count < 32) bits.refill();
            const uint32_t e = b.pairs[bits.peek(kPairBits)];
            if (e == 0) [[unlikely]] {
              k += stepOf(bits.decode<false>(*b.ac));
              continue;
            }
            // Both codes where the first leaves the block unfinished, else the first alone.
            const bool both = k + int(e >> 5 & 127) < DCTSIZE2;
            bits.skip(both ? int(e >> 12 & 31) : int(e & 31));
            k += both ? int(e >> 17) : int(e >> 5 & 127);
          }
          // libjpeg's jpeg_idct_1x1: the DC dequantized, over 8 with rounding.
          *out = limit((int32_t(dc) * b.quant[0] + 4) >> 3);
        } else {
          std::fill(std::begin(coef), std::end(coef), int16_t(0));
          coef[0] = dc;
          for (int k = 1; k < DCTSIZE2;) {
            const uint32_t e = bits.decode<true>(*b.ac);
            const int step = stepOf(e);
            if (const int32_t value = valueOf(e)) coef[kNatural[size_t(k + step - 1)]] = int16_t(value);
            k += step;
          }
          if (!idct2x2(coef, b.quant, out, out + stride)) return false;
        }
      }
    }
    if (bits.bad) return false;
    const JDIMENSION y = my * JDIMENSION(maxV);
    addPlaneRows(space, rows, std::min(JDIMENSION(maxV), info.output_height - y), info.output_width, &total);
  }
  if (!bits.endsWith(JPEG_EOI)) return false;
  *sums = total;
  return true;
}

}  // namespace cg::codec::detail
