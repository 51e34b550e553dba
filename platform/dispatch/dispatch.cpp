// The C-shaped calls: the two queues, dispatch_async, dispatch_time, dispatch_after and dispatch_once.
#include <atomic>
#include <condition_variable>
#include <limits>

#include "base/never_destroyed.h"
#include "base/thread_safety.h"
#include "dispatch/dispatch.h"
#include "queues.h"

namespace dispatch::detail {

dispatch_queue_t mainQueue() {
  static dispatch_queue_s queue{dispatch_queue_s::Kind::main};
  return &queue;
}

dispatch_queue_t globalQueue() {
  static dispatch_queue_s queue{dispatch_queue_s::Kind::global};
  return &queue;
}

}  // namespace dispatch::detail

using namespace dispatch::detail;

dispatch_queue_t dispatch_get_main_queue() {
  return mainQueue();
}

dispatch_queue_t dispatch_get_global_queue(long, unsigned long) {
  return globalQueue();
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
  if (!queue || !block) return;
  if (queue->kind == dispatch_queue_s::Kind::main) {
    mainEnqueue(std::move(block));
  } else {
    globalEnqueue(std::move(block));
  }
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t deltaNanoseconds) {
  if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
  uint64_t base = when == DISPATCH_TIME_NOW ? clockNanoseconds() : when;
  if (deltaNanoseconds >= 0) {
    uint64_t delta = static_cast<uint64_t>(deltaNanoseconds);
    return delta >= DISPATCH_TIME_FOREVER - base ? DISPATCH_TIME_FOREVER : base + delta;
  }
  // -(INT64_MIN) does not fit an int64_t; its magnitude does fit a uint64_t.
  uint64_t back = static_cast<uint64_t>(-(deltaNanoseconds + 1)) + 1;
  return back >= base ? 0 : base - back;
}

void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block) {
  if (!queue || !block || when == DISPATCH_TIME_FOREVER) return;
  scheduleAt(when, queue, std::move(block));
}

// ---- dispatch_once
// -------------------------------------------------------------------------------------------

namespace {

constexpr long kOnceUnrun = 0;
constexpr long kOnceRunning = 1;
constexpr long kOnceDone = ~0L;

// Callers waiting for a first run to finish sleep here. Never destroyed: a static destructor may still call
// dispatch_once at exit.
// The lock guards no field of its own: taken around a first run's change of state and a waiter's check of
// it, it keeps the waiter from missing the wake-up.
struct OnceWaiters {
  base::Mutex lock;
  std::condition_variable changed;
};

OnceWaiters& onceWaiters() {
  static base::NeverDestroyed<OnceWaiters> waiters;
  return *waiters;
}

void setOnceState(std::atomic_ref<long> state, long value) {
  OnceWaiters& waiters = onceWaiters();
  {
    // Stored under the lock so that a waiter cannot check the state and then miss the wake-up.
    base::MutexLock guard(waiters.lock);
    state.store(value, std::memory_order_release);
  }
  waiters.changed.notify_all();
}

}  // namespace

void dispatch_once(dispatch_once_t* predicate, dispatch_block_t block) {
  if (!predicate) return;
  static_assert(std::atomic_ref<long>::required_alignment <= alignof(dispatch_once_t));
  std::atomic_ref<long> state(*predicate);
  for (;;) {
    long seen = state.load(std::memory_order_acquire);
    if (seen == kOnceDone) return;
    if (seen == kOnceUnrun && state.compare_exchange_strong(seen, kOnceRunning, std::memory_order_acq_rel,
                                                            std::memory_order_acquire)) {
      try {
        if (block) block();
      } catch (...) {
        setOnceState(state, kOnceUnrun);
        throw;
      }
      setOnceState(state, kOnceDone);
      return;
    }
    // Another caller is running the block: wait until it has finished (or thrown, and then try again).
    OnceWaiters& waiters = onceWaiters();
    base::MutexLock guard(waiters.lock);
    waiters.changed.wait(guard.native(),
                         [&] { return state.load(std::memory_order_acquire) != kOnceRunning; });
  }
}
