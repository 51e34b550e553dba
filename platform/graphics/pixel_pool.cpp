// The pool of frame-sized pixel blocks (cg/bitmap.h).
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "base/never_destroyed.h"
#include "base/thread_safety.h"
#include "cg/bitmap.h"

namespace cg::pixel_pool {

namespace {

// At most this much idle memory is kept: a few full screens (11 MB each on the sample device) and their
// scratch copies.
constexpr size_t kKeptBytes = size_t(96) << 20;

struct Pool {
  base::Mutex mutex;
  std::vector<std::pair<size_t, void*>> idle VITREO_GUARDED_BY(mutex);  // most recently released last
  size_t idleBytes VITREO_GUARDED_BY(mutex) = 0;
};

Pool& pool() {
  static base::NeverDestroyed<Pool>
      shared;  // never destroyed: pictures may be freed by exit-time destructors
  return *shared;
}

// AddressSanitizer finds use after free only in memory the allocator has not handed out again.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooling = false;
#else
constexpr bool kPooling = true;
#endif

// Mappings handed over and not yet released; `live` lets a release skip the lock while there are none.
struct Adopted {
  base::Mutex mutex;
  std::vector<void*> blocks VITREO_GUARDED_BY(mutex);
  std::atomic<size_t> live{0};
};

Adopted& adopted() {
  static base::NeverDestroyed<Adopted> shared;  // never destroyed, like the pool
  return *shared;
}

// A fresh block is mapped with its pages faulted in at once: a block is written whole before it is read, and
// the kernel fills its pages in one pass instead of taking a fault for each 4 KiB on first touch (a new
// process pays that for every frame it draws; in one pass it took a sixth less). Huge pages were measured
// too: on the development host (a virtual machine) a fresh huge page costs more than its 512 small ones.
void* mapBlock(size_t bytes) {
  void* block =
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

// Frees a block the pool does not keep.
void giveBack(void* block, size_t bytes) noexcept {
  if (kPooling)
    ::munmap(block, bytes);
  else
    ::operator delete(block);
}

// The mapping the next allocation of its size on this thread takes.
thread_local std::pair<void*, size_t> pending{nullptr, 0};

}  // namespace

void adoptMapping(void* mapping, size_t bytes) {
  pending = {mapping, bytes};
}

void* takeAdopted(size_t bytes) noexcept {
  if (!pending.first || pending.second != bytes) return nullptr;
  void* block = std::exchange(pending, {nullptr, 0}).first;
  Adopted& a = adopted();
  base::MutexLock hold(a.mutex);
  a.blocks.push_back(block);
  a.live.fetch_add(1, std::memory_order_relaxed);
  return block;
}

bool releaseAdopted(void* block, size_t bytes) noexcept {
  Adopted& a = adopted();
  if (a.live.load(std::memory_order_relaxed) == 0) return false;
  {
    base::MutexLock hold(a.mutex);
    auto found = std::find(a.blocks.begin(), a.blocks.end(), block);
    if (found == a.blocks.end()) return false;
    a.blocks.erase(found);
    a.live.fetch_sub(1, std::memory_order_relaxed);
  }
  ::munmap(block, bytes);
  return true;
}

void* acquire(size_t bytes) {
  if (kPooling) {
    Pool& p = pool();
    base::MutexLock hold(p.mutex);
    for (size_t i = p.idle.size(); i-- > 0;)
      if (p.idle[i].first == bytes) {
        void* block = p.idle[i].second;
        p.idle.erase(p.idle.begin() + long(i));
        p.idleBytes -= bytes;
        return block;
      }
  }
  return kPooling ? mapBlock(bytes) : ::operator new(bytes);
}

void release(void* block, size_t bytes) noexcept {
  if (kPooling) {
    Pool& p = pool();
    base::MutexLock hold(p.mutex);
    // The oldest idle blocks make room for this one, which is the likelier to be asked for again.
    while (!p.idle.empty() && p.idleBytes + bytes > kKeptBytes) {
      giveBack(p.idle.front().second, p.idle.front().first);
      p.idleBytes -= p.idle.front().first;
      p.idle.erase(p.idle.begin());
    }
    if (bytes <= kKeptBytes) {
      p.idle.emplace_back(bytes, block);
      p.idleBytes += bytes;
      return;
    }
  }
  giveBack(block, bytes);
}

}  // namespace cg::pixel_pool

namespace cg {

std::optional<Bitmap> mappedBitmap(int fd, long offset, int width, int height) {
  const size_t bytes = size_t(width) * size_t(height) * 4;
  if (width <= 0 || height <= 0) return std::nullopt;
  void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, offset);
  if (mapping == MAP_FAILED) return std::nullopt;
  pixel_pool::adoptMapping(mapping, bytes);
  Bitmap bitmap = Bitmap::uninitialised(width, height);
  if (bitmap.pixels.data() != mapping) {  // the vector took other memory: give the mapping back
    pixel_pool::adoptMapping(nullptr, 0);
    ::munmap(mapping, bytes);
    return std::nullopt;
  }
  return bitmap;
}

}  // namespace cg
