// The least time this machine's memory takes to move a frame's bytes, for rows whose reference is that floor.
//
// A frame must at the least read each picture it shows once and write its own pixels once; nothing that
// draws it can take less than the memory needs to move those bytes. The floor moves them between buffers
// that are not in the cache, on two threads (the caller and one global-queue worker, the way a frame's passes
// share their rows), in two ways:
//   - streaming: non-temporal loads and stores of the widest vectors the processor has, so the stores go to
//     memory without each line being read in first;
//   - the C library's memcpy for the bytes both sides have, then plain reads (or memset) for the bytes the
//     larger side has beyond the other.
// A row's floor is the faster of the two in its run: a kernel slower than the library's copy of the same
// bytes would not be a floor.
//
// Every buffer comes from an arena at least one and a half times the last-level cache, each call taking the
// next part of it, so that what a call reads was last touched long ago. `clean` reads another buffer of that
// size (untimed, before each timed step): it leaves nothing of use in the cache and no dirty line from the
// step before for the next one to write back. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

class MemoryFloor {
 public:
  MemoryFloor();
  MemoryFloor(const MemoryFloor&) = delete;
  MemoryFloor& operator=(const MemoryFloor&) = delete;
  ~MemoryFloor();

  // `read` bytes read and `written` bytes written, each between fresh parts of the arena.
  void streaming(size_t read, size_t written);
  void copying(size_t read, size_t written);

  // Reads the cleaning buffer through on two threads.
  void clean();

  // The kernel streaming uses: "AVX-512", "AVX2" or "SSE2".
  static const char* streamingKind();

 private:
  // The next `bytes` of the arena, 4 KiB aligned, wrapping to its start when they do not fit.
  uint8_t* take(size_t bytes);

  uint8_t* arena_ = nullptr;
  size_t arenaBytes_ = 0, next_ = 0;
  std::vector<uint8_t> cleaning_;
};

// The shared instance (its arena is a quarter of a gigabyte or more: made once, on first use).
MemoryFloor& memoryFloor();

}  // namespace bench
