// The global concurrent queue: a pool of worker threads, started on first use and joined at process exit.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>
#include <vector>

#include "base/never_destroyed.h"
#include "base/thread_safety.h"
#include "dispatch/dispatch.h"
#include "queues.h"

namespace dispatch::detail {
namespace {

thread_local bool onWorker = false;

// The cores this process may run on (a process pinned to two of sixteen gets two workers, not eight that
// would only take turns: each is a thread to start and end with every process).
unsigned usableCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

class Pool {
 public:
  void post(dispatch_block_t block) {
    {
      base::MutexLock guard(lock_);
      if (stopping_) return;  // at exit: dropped (released when this call returns, outside the lock)
      if (workers_.empty()) start_locked();
      queue_.push_back(std::move(block));
      queued_.store(queue_.size(), std::memory_order_release);
      ++outstanding_;
      // Watching workers take as many queued blocks as there are of them without being woken; one more
      // block wakes a sleeping worker, or it would wait for a watcher's first block to end.
      if (queue_.size() <= watching_) return;
    }
    work_.notify_one();
  }

  void waitIdle() {
    if (onWorker) {
      std::fprintf(stderr,
                   "dispatch::global::waitIdle called from a global-queue block: it would wait for itself\n");
      std::abort();
    }
    base::MutexLock guard(lock_);
    idle_.wait(guard.native(), [&]() VITREO_REQUIRES(lock_) { return outstanding_ == 0; });
  }

  size_t waitIdleFor(std::chrono::milliseconds timeout) {
    if (onWorker) return outstanding();  // it would wait for itself
    base::MutexLock guard(lock_);
    idle_.wait_for(guard.native(), timeout, [&]() VITREO_REQUIRES(lock_) { return outstanding_ == 0; });
    return outstanding_;
  }

  size_t outstanding() {
    base::MutexLock guard(lock_);
    return outstanding_;
  }

  // At process exit: running blocks finish, queued ones are dropped, the workers are joined.
  void shutdown() {
    std::deque<dispatch_block_t> dropped;
    std::vector<std::thread> workers;
    {
      base::MutexLock guard(lock_);
      stopping_ = true;
      dropped.swap(queue_);
      workers.swap(workers_);
    }
    work_.notify_all();
    for (auto& worker : workers) {
      // exit() called from a block runs this on a worker, which cannot join itself.
      if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();
      } else {
        worker.join();
      }
    }
    size_t count = dropped.size();
    dropped.clear();  // the dropped blocks' captures are released outside the lock
    {
      base::MutexLock guard(lock_);
      outstanding_ -= count;
    }
    idle_.notify_all();
  }

 private:
  void start_locked() VITREO_REQUIRES(lock_) {
    unsigned count = std::clamp(usableCores(), 2u, 8u);
    for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
  }

  void work() {
    onWorker = true;
    base::MutexLock guard(lock_);
    for (bool ran = false;; ran = true) {
      if (ran && queue_.empty() && !stopping_) watch();
      work_.wait(guard.native(), [&]() VITREO_REQUIRES(lock_) { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      dispatch_block_t block = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      guard.unlock();
      block();
      block = nullptr;  // its captures are released before the block counts as finished
      guard.lock();
      if (--outstanding_ == 0) idle_.notify_all();
    }
  }

  // A worker that has just run a block watches the queue for a while before it sleeps (called and returning
  // with the lock held). The parts of a computation's next step come within microseconds of the last, and
  // waking a sleeping thread takes tens of them (about 50 µs on a virtual machine, whose idle core must be
  // woken too): a frame shared in steps would lose that at each step. Watching yields the core at each look,
  // so another runnable thread or process is not kept waiting.
  void watch() VITREO_REQUIRES(lock_) {
    ++watching_;
    lock_.unlock();
    const auto until = std::chrono::steady_clock::now() + kWatch;
    while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    lock_.lock();
    --watching_;
  }

  static constexpr auto kWatch = std::chrono::microseconds(200);

  base::Mutex lock_;
  std::condition_variable work_;  // a block was queued, or the pool is stopping
  std::condition_variable idle_;  // outstanding_ reached 0
  std::deque<dispatch_block_t> queue_ VITREO_GUARDED_BY(lock_);
  std::vector<std::thread> workers_ VITREO_GUARDED_BY(lock_);
  size_t outstanding_ VITREO_GUARDED_BY(lock_) = 0;  // queued plus running
  std::atomic<size_t> queued_{0};  // queue_.size(), for watching workers to read without the lock
  size_t watching_ VITREO_GUARDED_BY(lock_) = 0;  // workers watching the queue instead of waiting on work_
  bool stopping_ VITREO_GUARDED_BY(lock_) = false;
};

// The pool object is never destroyed, so a late post from another thread at exit finds it (and is dropped);
// its workers are joined by the guard's destructor, registered on first use.
Pool& pool() {
  static base::NeverDestroyed<Pool> p;
  static struct Guard {
    Pool* pool;
    ~Guard() { pool->shutdown(); }
  } guard{&*p};
  return *p;
}

}  // namespace

void globalEnqueue(dispatch_block_t block) {
  pool().post(std::move(block));
}

}  // namespace dispatch::detail

namespace dispatch::global {

void waitIdle() {
  detail::pool().waitIdle();
}

size_t waitIdleFor(std::chrono::milliseconds timeout) {
  return detail::pool().waitIdleFor(timeout);
}

}  // namespace dispatch::global
