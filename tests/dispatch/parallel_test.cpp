// Parts of one computation shared between the calling thread and the global queue's workers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch/dispatch.h"
#include "dispatch/parallel.h"

namespace {

using namespace std::chrono_literals;

TEST(ShareParts, EachPartRunsOnceAndAllAreDoneOnReturn) {
  struct Case {
    int parts, helpers;
  };
  for (Case c : {Case{0, 1}, Case{1, 3}, Case{5, 0}, Case{64, 1}, Case{64, 7}}) {
    std::vector<std::atomic<int>> runs(size_t(c.parts));
    dispatch::shareParts(c.parts, c.helpers, [&](int part) { runs[size_t(part)].fetch_add(1); });
    for (int part = 0; part < c.parts; ++part)
      EXPECT_EQ(runs[size_t(part)].load(), 1)
          << "part " << part << " of " << c.parts << ", " << c.helpers << " helpers";
  }
  dispatch::global::waitIdle();
}

// Two parts that each wait for the other can only both see it if a worker takes one.
TEST(ShareParts, AFreeWorkerTakesAPart) {
  std::mutex lock;
  std::condition_variable changed;
  int started = 0, sawTheOther = 0;
  dispatch::shareParts(2, 1, [&](int) {
    std::unique_lock guard(lock);
    ++started;
    changed.notify_all();
    if (changed.wait_for(guard, 5s, [&] { return started == 2; })) ++sawTheOther;
  });
  EXPECT_EQ(sawTheOther, 2);
  dispatch::global::waitIdle();
}

// With every worker held up, the caller does all the parts and returns; the helpers that start afterwards
// find nothing left (and, the call's work being gone by then, must not touch it).
TEST(ShareParts, ABusyPoolLeavesEveryPartToTheCaller) {
  std::atomic<bool> release{false};
  for (int i = 0; i < 8; ++i)
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [&] {
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
  std::vector<std::thread::id> ranOn(16);
  dispatch::shareParts(16, 3, [&](int part) { ranOn[size_t(part)] = std::this_thread::get_id(); });
  for (const std::thread::id& id : ranOn) EXPECT_EQ(id, std::this_thread::get_id());
  release = true;
  dispatch::global::waitIdle();
}

}  // namespace
