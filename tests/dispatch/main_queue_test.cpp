// The main queue: FIFO order, draining, the clock and delayed blocks, runUntil, run and stop, and once.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatch.h"

namespace {

using namespace std::chrono_literals;

// Each test may share its process with others when the program runs alone, so times are read relative to
// the clock at the start and leftover work is drained first.
class MainQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::main::drain();
    // Read after the drain, so leftover work from an earlier test cannot shift the zero point that
    // elapsedMs() counts from.
    start = dispatch::main::now();
  }
  // Blocks that capture the fixture must not outlive it.
  void TearDown() override {
    // Draining runs only what is already due and does not move the clock, so a block timed for
    // later stays queued, still holding a pointer to this fixture. The check below therefore
    // obliges each test to advance past its timed blocks and to cancel its timers.
    dispatch::main::drain();
    ASSERT_EQ(dispatch::main::pendingCount(), 0u) << "a test left timed blocks behind";
  }
  // Milliseconds since the test began, on the clock.
  long elapsedMs() const { return std::lround((dispatch::main::now() - start) * 1000); }
  void note(const std::string& event) { log += log.empty() ? event : " " + event; }
  // Sends a block that notes `event` and the clock's reading in milliseconds.
  void noteAt(dispatch_time_t when, const std::string& event) {
    // The label is put together when the block runs, not when it is sent, so the log shows the
    // clock as the block saw it: "early@100" means it ran with the clock 100 ms past the start.
    dispatch_after(when, dispatch_get_main_queue(),
                   [this, event] { note(event + "@" + std::to_string(elapsedMs())); });
  }

  double start = 0;
  std::string log;
};

// The delay counts from the clock's reading at the moment of the call, so calling this inside a
// running block measures from that block's time, not from the start of the test.
dispatch_time_t inMs(int64_t ms) {
  return dispatch_time(DISPATCH_TIME_NOW, ms * int64_t(NSEC_PER_MSEC));
}

TEST_F(MainQueueTest, TheTestThreadIsTheMainThread) {
  EXPECT_TRUE(dispatch::main::isMainThread());
  // Starts as true so that a false afterwards proves the thread wrote its answer; the join makes
  // that write visible here.
  bool elsewhere = true;
  std::thread([&] { elsewhere = dispatch::main::isMainThread(); }).join();
  EXPECT_FALSE(elsewhere);
}

TEST_F(MainQueueTest, BlocksRunInTheOrderSentAndOnlyWhenDrained) {
  for (const char* name : {"a", "b", "c"})
    dispatch_async(dispatch_get_main_queue(), [this, name] { note(name); });
  EXPECT_EQ(log, "");
  EXPECT_EQ(dispatch::main::pendingCount(), 3u);
  // A block sent without a delay counts as due at the present reading, while an empty queue has no
  // due time at all.
  EXPECT_EQ(dispatch::main::nextDueTime(), dispatch::main::now());
  EXPECT_EQ(dispatch::main::drain(), 3u);
  EXPECT_EQ(log, "a b c");
  EXPECT_EQ(dispatch::main::pendingCount(), 0u);
  EXPECT_EQ(dispatch::main::nextDueTime(), std::nullopt);
}

TEST_F(MainQueueTest, BlocksFromSeveralThreadsRunOnTheMainThreadInEachSendersOrder) {
  constexpr int kThreads = 4, kBlocks = 200;
  std::vector<std::vector<int>> seen(kThreads);  // touched only on the main thread
  bool allOnMain = true;
  // Holds each sender until all four have started, so their sends really overlap.
  std::latch go(kThreads);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kBlocks; ++i) {
        dispatch_async(dispatch_get_main_queue(), [&, t, i] {
          allOnMain = allOnMain && dispatch::main::isMainThread();
          seen[t].push_back(i);
        });
      }
    });
  }
  // Run the queue while the senders are still sending: the order must hold while the queue empties and fills.
  bool all = dispatch::main::runUntil(
      [&] {
        // The condition is evaluated on the main thread, as are the blocks that fill the vectors,
        // so reading the sizes needs no lock. It is met at 4 * 200 = 800 entries.
        size_t total = 0;
        for (auto& s : seen) total += s.size();
        return total == size_t(kThreads * kBlocks);
      },
      10s);
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable would terminate the program.
  for (auto& sender : senders) sender.join();
  ASSERT_TRUE(all);
  EXPECT_TRUE(allOnMain);
  for (int t = 0; t < kThreads; ++t) {
    // A fatal check, since the loop below indexes up to kBlocks - 1.
    ASSERT_EQ(seen[t].size(), size_t(kBlocks)) << "thread " << t;
    for (int i = 0; i < kBlocks; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST_F(MainQueueTest, BlocksQueuedByBlocksRunInTheSameDrainAfterThoseAlreadyQueued) {
  dispatch_async(dispatch_get_main_queue(), [this] {
    note("a");
    dispatch_async(dispatch_get_main_queue(), [this] {
      note("c");
      dispatch_async(dispatch_get_main_queue(), [this] { note("d"); });
    });
  });
  dispatch_async(dispatch_get_main_queue(), [this] { note("b"); });
  // The count includes blocks added during the drain. "a" queues "c" behind the waiting "b", and
  // "c" in turn queues "d", which makes four from the two sent here.
  EXPECT_EQ(dispatch::main::drain(), 4u);
  EXPECT_EQ(log, "a b c d");
}

TEST_F(MainQueueTest, DelayedBlocksRunWhenTheClockReachesThemInTimeOrder) {
  noteAt(inMs(300), "late");
  noteAt(inMs(100), "early");
  noteAt(inMs(100), "early-second");  // same time: the order sent
  // Runs third at 100 ms. Its async block still runs at that reading, before the clock moves on,
  // and its nested block falls due at 100 + 100 = 200 ms.
  dispatch_after(inMs(100), dispatch_get_main_queue(), [this] {
    dispatch_async(dispatch_get_main_queue(), [this] { note("async@" + std::to_string(elapsedMs())); });
    noteAt(inMs(100), "nested");  // 100 ms after its own time, within the same advance
  });
  EXPECT_EQ(dispatch::main::pendingCount(), 4u);
  EXPECT_EQ(dispatch::main::nextDueTime(), start + 0.1);

  EXPECT_EQ(dispatch::main::drain(), 0u);
  dispatch::main::advance(0.05);
  EXPECT_EQ(log, "");
  dispatch::main::advance(0.05);
  EXPECT_EQ(log, "early@100 early-second@100 async@100");
  // Goes from 100 to 600 ms but stops at each due time on the way, so the blocks read 200 and 300
  // rather than the final 600.
  dispatch::main::advance(0.5);
  EXPECT_EQ(log, "early@100 early-second@100 async@100 nested@200 late@300");
  EXPECT_EQ(elapsedMs(), 600);
  EXPECT_EQ(dispatch::main::pendingCount(), 0u);
}

// A minute timer stepped through every minute of a long advance took 26 s for 31 years: its firings between
// two timed blocks are one, in time order with the blocks.
TEST_F(MainQueueTest, ATimersFiringsBetweenTimedBlocksAreOneAtTheLastOfThem) {
  const uint64_t minute = 60 * NSEC_PER_SEC;
  uint64_t t0 = dispatch_time(DISPATCH_TIME_NOW, 0);
  auto timer = dispatch::main::repeatEvery(t0 + minute, minute, [this](uint64_t fired) {
    note("timer x" + std::to_string(fired) + "@" + std::to_string(elapsedMs() / 1000) + "s");
  });
  dispatch_after(t0 + 150 * NSEC_PER_SEC, dispatch_get_main_queue(),
                 [this] { note("block@" + std::to_string(elapsedMs() / 1000) + "s"); });
  dispatch_after(t0 + 180 * NSEC_PER_SEC, dispatch_get_main_queue(), [this] { note("tie"); });
  EXPECT_EQ(dispatch::main::pendingCount(), 3u);
  // The firings at 60 s and 120 s merge into one call before the block at 150 s. At 180 s the
  // block goes before the timer. In all, 1e9 / 60 gives 16666666 whole firings; less the first
  // two, that leaves 16666664, the last at 16666666 * 60 = 999999960 s. The next is due 60 s
  // later, 20 s beyond the end of the advance.
  dispatch::main::advance(1e9);  // 31 years: 16.7 million minutes
  EXPECT_EQ(log, "timer x2@120s block@150s tie timer x16666664@999999960s")
      << "a block due with a firing goes first";
  EXPECT_DOUBLE_EQ(dispatch::main::now() - start, 1e9);
  EXPECT_DOUBLE_EQ(dispatch::main::nextDueTime().value_or(0), start + 1e9 + 20)
      << "the timer keeps its phase";

  log.clear();
  dispatch::main::advance(60);
  EXPECT_EQ(log, "timer x1@1000000020s");
  dispatch::main::cancelTimer(timer);
  dispatch::main::advance(600);
  EXPECT_EQ(log, "timer x1@1000000020s") << "a cancelled timer fires no more";
  dispatch::main::cancelTimer(timer);  // twice is harmless
}

TEST_F(MainQueueTest, ATimerCancelledByAnotherAtTheSameMomentDoesNotFire) {
  // Declared ahead of the first timer because that timer's block captures it by reference. The
  // real id is assigned before the clock advances, so the cancel finds the right timer.
  dispatch::main::TimerId second = 0;
  uint64_t t0 = dispatch_time(DISPATCH_TIME_NOW, 0);
  // Both fall due at once; the first to run cancels the other.
  auto first = dispatch::main::repeatEvery(t0 + NSEC_PER_SEC, NSEC_PER_SEC, [&](uint64_t) {
    note("first");
    dispatch::main::cancelTimer(second);
  });
  second = dispatch::main::repeatEvery(t0 + NSEC_PER_SEC, NSEC_PER_SEC, [&](uint64_t) { note("second"); });
  dispatch::main::advance(1);
  // The first timer would go on repeating, with a reference to a local of this test, and would
  // fail the pending check in TearDown.
  dispatch::main::cancelTimer(first);
  EXPECT_EQ(log, "first");
}

TEST_F(MainQueueTest, TheClockMovesInWholeNanosecondsAndNeverBack) {
  dispatch_time_t before = dispatch_time(DISPATCH_TIME_NOW, 0);
  dispatch::main::advance(0.1);
  dispatch::main::advance(0.1);
  dispatch::main::advance(0.1);
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_NOW, 0) - before,
            300000000u);  // no drift from adding 0.1 three times
  double reading = dispatch::main::now();
  // A negative or NaN step is ignored, leaving the reading exactly as it was.
  dispatch::main::advance(-1);
  dispatch::main::advance(std::nan(""));
  EXPECT_EQ(dispatch::main::now(), reading);
}

TEST_F(MainQueueTest, AdvanceOfZeroRunsWhatIsDueWithoutMovingTheClock) {
  dispatch_async(dispatch_get_main_queue(), [this] { note("async"); });
  dispatch_after(DISPATCH_TIME_NOW, dispatch_get_main_queue(), [this] { note("now"); });
  // Timed 5 ns before the present, yet expected after the block sent before it: being overdue
  // gives no priority over work that is due now.
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, -5), dispatch_get_main_queue(), [this] { note("past"); });
  double before = dispatch::main::now();
  dispatch::main::advance(0);
  EXPECT_EQ(log, "async now past");
  EXPECT_EQ(dispatch::main::now(), before);
}

TEST_F(MainQueueTest, DispatchTimeCountsFromTheClock) {
  dispatch::main::advance(1.5);
  dispatch_time_t clock = dispatch_time(DISPATCH_TIME_NOW, 0);
  EXPECT_EQ(clock, std::llround(dispatch::main::now() * 1e9));
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_NOW, 200 * int64_t(NSEC_PER_MSEC)), clock + 200 * NSEC_PER_MSEC);
  // The sum would be -7, which in an unsigned time would wrap round to a moment in the far future.
  EXPECT_EQ(dispatch_time(clock, -int64_t(clock) - 7), 0u);  // clamped at 0
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER, -1), DISPATCH_TIME_FOREVER);
  EXPECT_EQ(dispatch_time(clock, INT64_MAX), clock + uint64_t(INT64_MAX));
  // Plain unsigned addition would wrap to 3, a time long past, so the result saturates at forever
  // instead.
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER - 1, 5), DISPATCH_TIME_FOREVER);  // overflow
  size_t before = dispatch::main::pendingCount();
  // A block that could never fall due is not stored, so it does not count as pending.
  dispatch_after(DISPATCH_TIME_FOREVER, dispatch_get_main_queue(), [this] { note("never"); });
  EXPECT_EQ(dispatch::main::pendingCount(), before);
}

TEST_F(MainQueueTest, AbsentQueuesAndBlocksAreIgnored) {
  dispatch_async(nullptr, [this] { note("x"); });
  dispatch_after(inMs(1), nullptr, [this] { note("x"); });
  dispatch_async(dispatch_get_main_queue(), nullptr);
  dispatch_after(inMs(1), dispatch_get_main_queue(), dispatch_block_t());
  dispatch_once(nullptr, [this] { note("x"); });
  EXPECT_EQ(dispatch::main::pendingCount(), 0u);
  // Moves well past the 1 ms delays, so a block wrongly accepted above would show up in the log.
  dispatch::main::advance(1);
  EXPECT_EQ(log, "");
}

TEST_F(MainQueueTest, RunUntilWakesForWorkFromAnotherThread) {
  std::promise<void> waiting;
  std::thread sender([&] {
    waiting.get_future().wait();
    std::this_thread::sleep_for(20ms);  // real time, so the main thread is most likely asleep in runUntil
    dispatch_async(dispatch_get_main_queue(), [this] { note("arrived"); });
  });
  bool told = false;
  bool done = dispatch::main::runUntil(
      [&] {
        // The first check tells the sender that the main thread has entered runUntil. The flag is
        // needed because the condition is checked repeatedly and setting a promise twice throws.
        if (!told) waiting.set_value();
        told = true;
        return !log.empty();
      },
      5s);
  sender.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(log, "arrived");
}

TEST_F(MainQueueTest, RunUntilGivesUpAfterTheTimeoutAndChecksOnEntry) {
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(dispatch::main::runUntil([] { return false; }, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
  EXPECT_EQ(dispatch::main::now(), start);  // real time does not move the clock

  dispatch_async(dispatch_get_main_queue(), [this] { note("left queued"); });
  // The condition is checked before any block runs, so a condition that already holds returns at
  // once and leaves the queue untouched.
  EXPECT_TRUE(dispatch::main::runUntil([] { return true; }, 0ms));
  EXPECT_EQ(log, "");
  dispatch::main::drain();
  EXPECT_EQ(log, "left queued");
}

TEST_F(MainQueueTest, RunReturnsWhenStoppedFromABlockOrAnotherThread) {
  dispatch_async(dispatch_get_main_queue(), [this] { note("a"); });
  dispatch_async(dispatch_get_main_queue(), [this] {
    note("b");
    dispatch::main::stop();
  });
  dispatch::main::run();
  EXPECT_EQ(log, "a b");

  // Joined at once, so "c" is queued ahead of the block that starts the stopper.
  std::thread([this] { dispatch_async(dispatch_get_main_queue(), [this] { note("c"); }); }).join();
  std::thread stopper;
  dispatch_async(dispatch_get_main_queue(), [&] { stopper = std::thread([] { dispatch::main::stop(); }); });
  dispatch::main::run();  // sleeps until the other thread's stop
  // The block assigned this thread on the main thread before run could return, so it is joinable
  // here.
  stopper.join();
  EXPECT_EQ(log, "a b c");

  // A stop is remembered when nothing is running; otherwise the run below would sleep with no one
  // left to wake it.
  dispatch::main::stop();  // before run: the next run returns at once
  dispatch::main::run();
}

TEST_F(MainQueueTest, ControlCallsOffTheMainThreadStopTheProgram) {
  // This style runs the death test in a freshly executed process, which suits a program that may
  // already have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([] { dispatch::main::drain(); }).join(), "drain called off the main thread");
}

TEST_F(MainQueueTest, BindToCurrentThreadMovesTheMainThread) {
  ASSERT_TRUE(dispatch::main::isMainThread()) << "an answer this thread keeps until the main thread moves";
  std::string ranOn;
  dispatch_async(dispatch_get_main_queue(),
                 [&] { ranOn = dispatch::main::isMainThread() ? "main" : "other"; });
  std::thread host([&] {
    dispatch::main::bindToCurrentThread();
    dispatch::main::drain();
  });
  host.join();
  // Kept in a variable because the role must be handed back before TearDown, whose drain would end
  // the program if called off the main thread.
  bool testThreadIsMain = dispatch::main::isMainThread();
  dispatch::main::bindToCurrentThread();  // give it back for the next tests
  EXPECT_EQ(ranOn, "main");
  EXPECT_FALSE(testThreadIsMain);
  EXPECT_TRUE(dispatch::main::isMainThread());
}

TEST(DispatchOnce, ManyConcurrentCallersRunTheBlockOnceAndAllSeeItsEffect) {
  static dispatch_once_t token;
  constexpr int kCallers = 16;
  std::atomic<int> runs{0};
  int value = 0;  // plain: each caller's read must happen after the one write
  std::vector<int> seen(kCallers, -1);
  std::latch go(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      go.arrive_and_wait();
      dispatch_once(&token, [&] {
        ++runs;
        // Widens the gap between the block's start and its write, so a caller let through too
        // early would be likely to record 0 instead of 42.
        std::this_thread::yield();
        value = 42;
      });
      // Each caller writes its own element, so the vector needs no lock.
      seen[i] = value;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(seen, std::vector<int>(kCallers, 42));
  dispatch_once(&token, [&] { ++runs; });
  EXPECT_EQ(runs.load(), 1);
}

TEST(DispatchOnce, ABlockThatThrowsLeavesThePredicateUnrun) {
  dispatch_once_t token = 0;
  EXPECT_THROW(dispatch_once(&token, [] { throw 1; }), int);
  int runs = 0;
  // The exception reached the caller and left the token unused, so this call runs its block. The
  // same call after it finds the token spent, and the count stays at 1.
  dispatch_once(&token, [&] { ++runs; });
  dispatch_once(&token, [&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

}  // namespace
