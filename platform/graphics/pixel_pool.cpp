// The pool of frame-sized pixel blocks (cg/bitmap.h).
#include <mutex>
#include <new>
#include <vector>

#include "cg/bitmap.h"

namespace cg::pixel_pool {

namespace {

// At most this much idle memory is kept: a few full screens (11 MB each on the sample device) and their
// scratch copies.
constexpr size_t kKeptBytes = size_t(96) << 20;

struct Pool {
  std::mutex mutex;
  std::vector<std::pair<size_t, void*>> idle;  // most recently released last
  size_t idleBytes = 0;
};

Pool& pool() {
  static auto* shared = new Pool();  // never destroyed: pictures may be freed by exit-time destructors
  return *shared;
}

// AddressSanitizer finds use after free only in memory the allocator has not handed out again.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooling = false;
#else
constexpr bool kPooling = true;
#endif

}  // namespace

void* acquire(size_t bytes) {
  if (kPooling) {
    Pool& p = pool();
    std::lock_guard hold(p.mutex);
    for (size_t i = p.idle.size(); i-- > 0;)
      if (p.idle[i].first == bytes) {
        void* block = p.idle[i].second;
        p.idle.erase(p.idle.begin() + long(i));
        p.idleBytes -= bytes;
        return block;
      }
  }
  return ::operator new(bytes);
}

void release(void* block, size_t bytes) noexcept {
  if (kPooling) {
    Pool& p = pool();
    std::lock_guard hold(p.mutex);
    // The oldest idle blocks make room for this one, which is the likelier to be asked for again.
    while (!p.idle.empty() && p.idleBytes + bytes > kKeptBytes) {
      ::operator delete(p.idle.front().second);
      p.idleBytes -= p.idle.front().first;
      p.idle.erase(p.idle.begin());
    }
    if (bytes <= kKeptBytes) {
      p.idle.emplace_back(bytes, block);
      p.idleBytes += bytes;
      return;
    }
  }
  ::operator delete(block);
}

}  // namespace cg::pixel_pool
