// The main queue: its FIFO of due blocks, its clock with the timed blocks, and the host's control calls.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/never_destroyed.h"
#include "base/thread_safety.h"
#include "dispatch/dispatch.h"
#include "queues.h"

namespace dispatch::detail {
namespace {

struct TimedBlock {
  dispatch_queue_t queue;
  dispatch_block_t block;
};

struct RepeatingTimer {
  uint64_t due, interval;
  std::shared_ptr<std::function<void(uint64_t)>> handler;
};

struct MainQueue {
  base::Mutex lock;
  std::condition_variable wake;  // a block became due, or stop() was called
  std::deque<dispatch_block_t> ready VITREO_GUARDED_BY(lock);
  // By (due time, order sent).
  std::map<std::pair<uint64_t, uint64_t>, TimedBlock> timed VITREO_GUARDED_BY(lock);
  std::map<main::TimerId, RepeatingTimer> timers VITREO_GUARDED_BY(lock);
  main::TimerId lastTimer VITREO_GUARDED_BY(lock) = 0;
  uint64_t sent VITREO_GUARDED_BY(lock) = 0;
  uint64_t clock VITREO_GUARDED_BY(lock) = 0;  // nanoseconds; every timed block is due after it
  bool stopRequested VITREO_GUARDED_BY(lock) = false;
  bool bound VITREO_GUARDED_BY(lock) = false;
  std::thread::id thread VITREO_GUARDED_BY(lock);
};

// Never destroyed: threads that outlive main (the global pool's workers, receiver threads) may still send
// blocks at exit. Blocks still queued then stay reachable, so leak checkers do not report them.
MainQueue& queue() {
  static base::NeverDestroyed<MainQueue> q;
  return *q;
}

bool isInitialThread() {
  return ::syscall(SYS_gettid) == ::getpid();
}

bool isMainThread_locked(const MainQueue& q) VITREO_REQUIRES(q.lock) {
  return q.bound ? q.thread == std::this_thread::get_id() : isInitialThread();
}

// Counts the namings of a main thread, so that each thread knows when its kept answer has gone stale.
std::atomic<uint64_t> bindings{0};

struct KeptAnswer {
  uint64_t binding = ~uint64_t{0};  // the naming it was worked out after; none yet
  bool main = false;
};
thread_local KeptAnswer kept;

// Runs the oldest due block, if any; the block and its captures are released outside the lock.
bool runOne() {
  MainQueue& q = queue();
  dispatch_block_t block;
  {
    base::MutexLock guard(q.lock);
    if (q.ready.empty()) return false;
    block = std::move(q.ready.front());
    q.ready.pop_front();
  }
  block();
  return true;
}

double toSeconds(uint64_t nanoseconds) {
  return static_cast<double>(nanoseconds) / NSEC_PER_SEC;
}

// The next firing of a timer that falls due by `target`, merged with its later firings before the next timed
// block: the timer, the moment of its last firing and how many it stands for.
struct Firing {
  main::TimerId timer = 0;
  uint64_t at = DISPATCH_TIME_FOREVER;
  uint64_t count = 0;
};

Firing nextFiring_locked(const MainQueue& q, uint64_t target) VITREO_REQUIRES(q.lock) {
  const uint64_t nextBlock = q.timed.empty() ? DISPATCH_TIME_FOREVER : q.timed.begin()->first.first;
  Firing first;
  for (const auto& [id, timer] : q.timers) {
    // A block due at the same moment as a firing goes first.
    if (timer.due > target || timer.due >= nextBlock) continue;
    const uint64_t limit = std::min(target, nextBlock - 1);
    const uint64_t more = (limit - timer.due) / timer.interval;
    const uint64_t at = timer.due + more * timer.interval;
    if (at < first.at) first = {id, at, more + 1};
  }
  return first;
}

}  // namespace

void mainEnqueue(dispatch_block_t block) {
  MainQueue& q = queue();
  {
    base::MutexLock guard(q.lock);
    q.ready.push_back(std::move(block));
  }
  q.wake.notify_all();
}

void scheduleAt(uint64_t when, dispatch_queue_t target, dispatch_block_t block) {
  MainQueue& q = queue();
  {
    base::MutexLock guard(q.lock);
    if (when > q.clock) {
      q.timed.emplace(std::pair{when, q.sent++}, TimedBlock{target, std::move(block)});
      return;
    }
  }
  dispatch_async(target, std::move(block));
}

main::TimerId addTimer(uint64_t first, uint64_t interval, std::function<void(uint64_t)> handler) {
  MainQueue& q = queue();
  base::MutexLock guard(q.lock);
  main::TimerId id = ++q.lastTimer;
  q.timers.emplace(id, RepeatingTimer{first, std::max<uint64_t>(interval, 1),
                                      std::make_shared<std::function<void(uint64_t)>>(std::move(handler))});
  return id;
}

void removeTimer(main::TimerId timer) {
  std::shared_ptr<std::function<void(uint64_t)>> handler;  // released outside the lock
  MainQueue& q = queue();
  base::MutexLock guard(q.lock);
  auto found = q.timers.find(timer);
  if (found == q.timers.end()) return;
  handler = std::move(found->second.handler);
  q.timers.erase(found);
}

uint64_t clockNanoseconds() {
  MainQueue& q = queue();
  base::MutexLock guard(q.lock);
  return q.clock;
}

}  // namespace dispatch::detail

namespace dispatch::main {

using detail::queue;
using detail::runOne;

void bindToCurrentThread() {
  auto& q = queue();
  base::MutexLock guard(q.lock);
  q.thread = std::this_thread::get_id();
  q.bound = true;
  detail::bindings.fetch_add(1, std::memory_order_acq_rel);
}

bool isMainThread() {
  detail::KeptAnswer& kept = detail::kept;
  uint64_t binding = detail::bindings.load(std::memory_order_acquire);
  if (kept.binding != binding) {
    auto& q = queue();
    base::MutexLock guard(q.lock);
    // Read again under the lock: a naming that came in between is then part of the answer.
    kept = {detail::bindings.load(std::memory_order_relaxed), detail::isMainThread_locked(q)};
  }
  return kept.main;
}

void requireMainThread(const char* call) {
  if (isMainThread()) return;
  std::fprintf(stderr,
               "%s called off the main thread (the main thread is the initial thread unless "
               "dispatch::main::bindToCurrentThread() named another)\n",
               call);
  std::abort();
}

double now() {
  return detail::toSeconds(detail::clockNanoseconds());
}

size_t drain() {
  requireMainThread("dispatch::main::drain");
  size_t ran = 0;
  while (runOne()) ++ran;
  return ran;
}

void advance(double seconds) {
  requireMainThread("dispatch::main::advance");
  auto& q = queue();
  // Whole nanoseconds, so that advance(0.1) three times reads exactly 0.3.
  uint64_t step = 0;
  if (seconds > 0) {
    double nanoseconds = std::round(seconds * NSEC_PER_SEC);
    step = nanoseconds >= 1.8e19 ? DISPATCH_TIME_FOREVER - 1 : static_cast<uint64_t>(nanoseconds);
  }
  uint64_t target;
  {
    base::MutexLock guard(q.lock);
    target = step >= DISPATCH_TIME_FOREVER - 1 - q.clock ? DISPATCH_TIME_FOREVER - 1 : q.clock + step;
  }
  drain();
  for (;;) {
    std::vector<detail::TimedBlock> forGlobal;
    {
      base::MutexLock guard(q.lock);
      if (detail::Firing firing = detail::nextFiring_locked(q, target); firing.count) {
        // A timer falls due before any block: its firings up to the next block are one.
        detail::RepeatingTimer& timer = q.timers.at(firing.timer);
        q.clock = std::max(q.clock, firing.at);
        timer.due = firing.at >= DISPATCH_TIME_FOREVER - timer.interval ? DISPATCH_TIME_FOREVER
                                                                        : firing.at + timer.interval;
        q.ready.push_back([id = firing.timer, handler = timer.handler, count = firing.count] {
          {
            detail::MainQueue& q = queue();
            base::MutexLock guard(q.lock);
            if (!q.timers.contains(id)) return;  // cancelled meanwhile
          }
          (*handler)(count);
        });
      } else {
        if (q.timed.empty() || q.timed.begin()->first.first > target) break;
        // A nested advance (from a block) may have moved the clock on already; it never goes back.
        q.clock = std::max(q.clock, q.timed.begin()->first.first);
        while (!q.timed.empty() && q.timed.begin()->first.first <= q.clock) {
          detail::TimedBlock due = std::move(q.timed.begin()->second);
          q.timed.erase(q.timed.begin());
          if (due.queue == detail::mainQueue()) {
            q.ready.push_back(std::move(due.block));
          } else {
            forGlobal.push_back(std::move(due));
          }
        }
      }
    }
    for (auto& due : forGlobal) dispatch_async(due.queue, std::move(due.block));
    forGlobal.clear();  // releases the blocks' remains outside the lock
    drain();
  }
  {
    base::MutexLock guard(q.lock);
    q.clock = std::max(q.clock, target);
  }
  drain();
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  requireMainThread("dispatch::main::runUntil");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (done()) return true;
  auto& q = queue();
  for (;;) {
    if (runOne()) {
      if (done()) return true;
      continue;
    }
    base::MutexLock guard(q.lock);
    if (!q.wake.wait_until(guard.native(), deadline,
                           [&]() VITREO_REQUIRES(q.lock) { return !q.ready.empty(); }))
      break;
  }
  return done();
}

void run() {
  requireMainThread("dispatch::main::run");
  auto& q = queue();
  for (;;) {
    {
      base::MutexLock guard(q.lock);
      q.wake.wait(guard.native(),
                  [&]() VITREO_REQUIRES(q.lock) { return q.stopRequested || !q.ready.empty(); });
      if (q.stopRequested) {
        q.stopRequested = false;
        return;
      }
    }
    runOne();
  }
}

void stop() {
  auto& q = queue();
  {
    base::MutexLock guard(q.lock);
    q.stopRequested = true;
  }
  q.wake.notify_all();
}

size_t pendingCount() {
  auto& q = queue();
  base::MutexLock guard(q.lock);
  return q.ready.size() + q.timed.size() + q.timers.size();
}

std::optional<double> nextDueTime() {
  auto& q = queue();
  base::MutexLock guard(q.lock);
  if (!q.ready.empty()) return detail::toSeconds(q.clock);
  uint64_t next = q.timed.empty() ? DISPATCH_TIME_FOREVER : q.timed.begin()->first.first;
  for (const auto& entry : q.timers) next = std::min(next, entry.second.due);
  if (next == DISPATCH_TIME_FOREVER) return std::nullopt;
  return detail::toSeconds(std::max(next, q.clock));
}

TimerId repeatEvery(uint64_t first, uint64_t interval, std::function<void(uint64_t fired)> handler) {
  return detail::addTimer(first, interval, std::move(handler));
}

void cancelTimer(TimerId timer) {
  detail::removeTimer(timer);
}

}  // namespace dispatch::main
