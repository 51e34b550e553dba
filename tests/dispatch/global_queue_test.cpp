// The global queue: worker threads that run blocks concurrently, waitIdle, and delayed blocks on the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "dispatch/dispatch.h"

namespace {

using namespace std::chrono_literals;

// Sends blocks to the global queue and uses waitIdle as the barrier before their results are read.
// Most blocks capture the test's locals by reference, so a test must not return before they have
// run. Results can also travel back through the main queue, which runUntil serves, and delayed
// blocks are released by advancing the main clock, not by real time.
dispatch_queue_t global() {
  return dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
}

TEST(GlobalQueue, EveryPriorityGivesTheOneGlobalQueue) {
  EXPECT_EQ(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0), global());
  EXPECT_EQ(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_BACKGROUND, 0), global());
  EXPECT_NE(dispatch_get_main_queue(), global());
}

// Two blocks that each wait for the other can only both finish if they run at the same time: from a pool
// that sleeps, and again and again right after one block has run, when a worker is still watching the
// queue (the second block must still wake a sleeping worker, not wait for the watcher's first).
TEST(GlobalQueue, BlocksRunConcurrentlyOnWorkerThreads) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      dispatch_async(global(), [] {});
      dispatch::global::waitIdle();
    }
    std::mutex lock;
    std::condition_variable changed;
    int arrived = 0;
    int sawTheOther = 0;
    int onMain = 0;
    for (int i = 0; i < 2; ++i) {
      dispatch_async(global(), [&] {
        std::unique_lock guard(lock);
        if (dispatch::main::isMainThread()) ++onMain;
        ++arrived;
        changed.notify_all();
        if (changed.wait_for(guard, 2s, [&] { return arrived == 2; })) ++sawTheOther;
      });
    }
    dispatch::global::waitIdle();
    std::lock_guard guard(lock);
    EXPECT_EQ(arrived, 2);
    ASSERT_EQ(sawTheOther, 2);
    EXPECT_EQ(onMain, 0);
  }
}

TEST(GlobalQueue, WaitIdleWaitsForEveryBlockAndTheBlocksTheyQueue) {
  constexpr int kBlocks = 500;
  std::atomic<int> ran{0};
  for (int i = 0; i < kBlocks; ++i) {
    dispatch_async(global(), [&] {
      ++ran;
      dispatch_async(global(), [&] {
        ++ran;
        dispatch_async(global(), [&] { ++ran; });
      });
    });
  }
  // Each outer block queues a second and that one a third, so the total is 1500. Waiting only for
  // the blocks queued at the time of the call could return with fewer.
  dispatch::global::waitIdle();
  EXPECT_EQ(ran.load(), 3 * kBlocks);
}

TEST(GlobalQueue, ResultsComeBackOnTheMainQueue) {
  int result = 0;  // written and read on the main thread only
  std::thread::id worker;
  dispatch_async(global(), [&] {
    int computed = 6 * 7;
    std::thread::id here = std::this_thread::get_id();
    // computed and here are copied because the worker block's locals may be gone when this block
    // runs.
    dispatch_async(dispatch_get_main_queue(), [&, computed, here] {
      result = computed;
      worker = here;
    });
  });
  // result doubles as the finished flag: it starts at 0 and becomes 42 in the same block that sets
  // worker.
  ASSERT_TRUE(dispatch::main::runUntil([&] { return result != 0; }, 5s));
  EXPECT_EQ(result, 42);
  EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(GlobalQueue, DelayedBlocksWaitForTheMainClock) {
  std::atomic<bool> ran{false};
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 500 * int64_t(NSEC_PER_MSEC)), global(),
                 [&] { ran = true; });
  // Until it is due, the block counts as pending on the main queue's clock, although its target is
  // the global queue; waitIdle does not wait for it.
  EXPECT_EQ(dispatch::main::pendingCount(), 1u);
  dispatch::global::waitIdle();
  EXPECT_FALSE(ran);
  dispatch::main::advance(0.499);
  // A block released too early would have finished by the time this returns, so the check below
  // would catch it.
  dispatch::global::waitIdle();
  EXPECT_FALSE(ran);
  dispatch::main::advance(0.001);
  dispatch::global::waitIdle();
  EXPECT_TRUE(ran);
  EXPECT_EQ(dispatch::main::pendingCount(), 0u);
}

}  // namespace
