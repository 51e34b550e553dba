// Streaming and library copies between parts of an arena past the cache, on two threads.
#include "memory_floor.h"

#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dispatch/parallel.h"

namespace bench {
namespace {

constexpr size_t kStep = 256;  // bytes a step of every kernel moves: four 64-byte lines

// The last-level cache that the first CPU shares, as the kernel describes it (the C library's figure can be
// the host's caches added up: 384 MB on a virtual machine whose cores share 32 MB), between 8 and 256 MB.
size_t lastLevelCache() {
  size_t bytes = 0;
  if (std::FILE* file = std::fopen("/sys/devices/system/cpu/cpu0/cache/index3/size", "r")) {
    unsigned long size = 0;
    char unit = 0;
    if (std::fscanf(file, "%lu%c", &size, &unit) >= 1)
      bytes = size_t(size) * (unit == 'K' ? 1024 : unit == 'M' ? 1024 * 1024 : 1);
    std::fclose(file);
  }
  if (!bytes) bytes = size_t(std::max(0L, ::sysconf(_SC_LEVEL3_CACHE_SIZE)));
  return std::clamp(bytes, size_t(8) << 20, size_t(256) << 20);
}

// One thread's share: `common` bytes from `from` to `to`, then `readOnly` more bytes read from `from` past
// them, or `writeOnly` more written to `to` past them. All are multiples of kStep, the pointers 64-byte
// aligned. Each returns a value made from what it read, so that the reads cannot be left out.
struct Share {
  const uint8_t* from;
  uint8_t* to;
  size_t common, readOnly, writeOnly;
};

__attribute__((target("avx512f"))) uint64_t stream512(const Share& s) {
  auto* in = reinterpret_cast<__m512i*>(const_cast<uint8_t*>(s.from));
  auto* out = reinterpret_cast<__m512i*>(s.to);
  size_t i = 0;
  for (const size_t n = s.common / 64; i < n; i += 4) {
    __m512i a = _mm512_stream_load_si512(in + i), b = _mm512_stream_load_si512(in + i + 1);
    __m512i c = _mm512_stream_load_si512(in + i + 2), d = _mm512_stream_load_si512(in + i + 3);
    _mm512_stream_si512(out + i, a), _mm512_stream_si512(out + i + 1, b);
    _mm512_stream_si512(out + i + 2, c), _mm512_stream_si512(out + i + 3, d);
  }
  __m512i sum = _mm512_setzero_si512();
  for (size_t j = i, n = i + s.readOnly / 64; j < n; j += 4)
    sum = _mm512_xor_si512(
        sum,
        _mm512_xor_si512(
            _mm512_xor_si512(_mm512_stream_load_si512(in + j), _mm512_stream_load_si512(in + j + 1)),
            _mm512_xor_si512(_mm512_stream_load_si512(in + j + 2), _mm512_stream_load_si512(in + j + 3))));
  for (size_t j = i, n = i + s.writeOnly / 64; j < n; ++j) _mm512_stream_si512(out + j, sum);
  _mm_sfence();
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, sum);
  return lanes[0];
}

__attribute__((target("avx2"))) uint64_t stream256(const Share& s) {
  auto* in = reinterpret_cast<__m256i*>(const_cast<uint8_t*>(s.from));
  auto* out = reinterpret_cast<__m256i*>(s.to);
  size_t i = 0;
  for (const size_t n = s.common / 32; i < n; i += 4) {
    __m256i a = _mm256_stream_load_si256(in + i), b = _mm256_stream_load_si256(in + i + 1);
    __m256i c = _mm256_stream_load_si256(in + i + 2), d = _mm256_stream_load_si256(in + i + 3);
    _mm256_stream_si256(out + i, a), _mm256_stream_si256(out + i + 1, b);
    _mm256_stream_si256(out + i + 2, c), _mm256_stream_si256(out + i + 3, d);
  }
  __m256i sum = _mm256_setzero_si256();
  for (size_t j = i, n = i + s.readOnly / 32; j < n; j += 2)
    sum = _mm256_xor_si256(
        sum, _mm256_xor_si256(_mm256_stream_load_si256(in + j), _mm256_stream_load_si256(in + j + 1)));
  for (size_t j = i, n = i + s.writeOnly / 32; j < n; ++j) _mm256_stream_si256(out + j, sum);
  _mm_sfence();
  return uint64_t(_mm_cvtsi128_si64(_mm256_castsi256_si128(sum)));
}

uint64_t stream128(const Share& s) {
  auto* in = reinterpret_cast<const __m128i*>(s.from);
  auto* out = reinterpret_cast<__m128i*>(s.to);
  size_t i = 0;
  for (const size_t n = s.common / 16; i < n; i += 4) {
    __m128i a = _mm_load_si128(in + i), b = _mm_load_si128(in + i + 1);
    __m128i c = _mm_load_si128(in + i + 2), d = _mm_load_si128(in + i + 3);
    _mm_stream_si128(out + i, a), _mm_stream_si128(out + i + 1, b);
    _mm_stream_si128(out + i + 2, c), _mm_stream_si128(out + i + 3, d);
  }
  __m128i sum = _mm_setzero_si128();
  for (size_t j = i, n = i + s.readOnly / 16; j < n; j += 2)
    sum = _mm_xor_si128(sum, _mm_xor_si128(_mm_load_si128(in + j), _mm_load_si128(in + j + 1)));
  for (size_t j = i, n = i + s.writeOnly / 16; j < n; ++j) _mm_stream_si128(out + j, sum);
  _mm_sfence();
  return uint64_t(_mm_cvtsi128_si64(sum));
}

using Kernel = uint64_t (*)(const Share&);

Kernel streamingKernel() {
  static const Kernel kernel = __builtin_cpu_supports("avx512f") ? stream512
                               : __builtin_cpu_supports("avx2")  ? stream256
                                                                 : stream128;
  return kernel;
}

// Plain reads of `bytes` from `from`, eight words a step, folded into one.
uint64_t readThrough(const uint8_t* from, size_t bytes) {
  const auto* words = reinterpret_cast<const uint64_t*>(from);
  uint64_t lanes[8] = {};
  for (size_t i = 0, n = bytes / 8; i < n; i += 8)
    for (int k = 0; k < 8; ++k) lanes[k] ^= words[i + size_t(k)];
  uint64_t all = 0;
  for (uint64_t lane : lanes) all ^= lane;
  return all;
}

uint64_t libraryCopy(const Share& s) {
  std::memcpy(s.to, s.from, s.common);
  if (s.writeOnly) std::memset(s.to + s.common, 0x5a, s.writeOnly);
  return s.readOnly ? readThrough(s.from + s.common, s.readOnly) : s.to[0];
}

// `read` and `written` bytes between `from` and `to`, one half on each of two threads.
void onTwoThreads(Kernel kernel, const uint8_t* from, uint8_t* to, size_t read, size_t written) {
  const size_t common = std::min(read, written) / (2 * kStep) * kStep;
  const size_t readOnly = read > written ? (read - written) / (2 * kStep) * kStep : 0;
  const size_t writeOnly = written > read ? (written - read) / (2 * kStep) * kStep : 0;
  uint64_t folded[2] = {};
  dispatch::shareParts(2, 1, [&](int part) {
    const size_t readHalf = common + readOnly, writeHalf = common + writeOnly;
    folded[part] =
        kernel({from + size_t(part) * readHalf, to + size_t(part) * writeHalf, common, readOnly, writeOnly});
  });
  benchmark::DoNotOptimize(folded);
  benchmark::ClobberMemory();
}

}  // namespace

MemoryFloor::MemoryFloor() {
  const size_t cache = lastLevelCache();
  arenaBytes_ = std::clamp(cache * 3 / 2, size_t(256) << 20, size_t(768) << 20);
  arena_ = static_cast<uint8_t*>(std::aligned_alloc(4096, arenaBytes_));
  if (!arena_) throw std::bad_alloc();
  std::memset(arena_, 1, arenaBytes_);  // faulted in once, here
  cleaning_.assign(cache * 3 / 2, 2);
}

MemoryFloor::~MemoryFloor() {
  std::free(arena_);
}

uint8_t* MemoryFloor::take(size_t bytes) {
  bytes = (bytes + 4095) / 4096 * 4096;
  if (bytes > arenaBytes_) bytes = arenaBytes_;
  if (next_ + bytes > arenaBytes_) next_ = 0;
  uint8_t* part = arena_ + next_;
  next_ += bytes;
  return part;
}

void MemoryFloor::streaming(size_t read, size_t written) {
  const uint8_t* from = take(read);
  onTwoThreads(streamingKernel(), from, take(written), read, written);
}

void MemoryFloor::copying(size_t read, size_t written) {
  const uint8_t* from = take(read);
  onTwoThreads(libraryCopy, from, take(written), read, written);
}

void MemoryFloor::clean() {
  const size_t half = cleaning_.size() / 2 / 64 * 64;
  uint64_t folded[2] = {};
  dispatch::shareParts(
      2, 1, [&](int part) { folded[part] = readThrough(cleaning_.data() + size_t(part) * half, half); });
  benchmark::DoNotOptimize(folded);
}

const char* MemoryFloor::streamingKind() {
  const Kernel kernel = streamingKernel();
  return kernel == stream512 ? "AVX-512" : kernel == stream256 ? "AVX2" : "SSE2";
}

MemoryFloor& memoryFloor() {
  static MemoryFloor floor;
  return floor;
}

}  // namespace bench
