// The dispatch library: the main queue with its clock, the global concurrent queue, and once.
//
// The C-shaped calls are the ones the tweak and the preference bundle use, as on the real platform, with
// blocks as std::function<void()>:
//
//   dispatch_async(dispatch_get_global_queue(0, 0), [] {
//     auto colour = averageColour(picture);                       // on a worker thread
//     dispatch_async(dispatch_get_main_queue(), [colour] { panel.tint(colour); });   // on the main thread
//   });
//   dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 0.2 * NSEC_PER_SEC), dispatch_get_main_queue(),
//   fadeDone);
//
// The main queue. Each process has one main thread, which runs the main queue; blocks sent to it from any
// thread run there one at a time, in the order they were sent (FIFO). Nothing runs them behind the host's
// back: the host runs them with the control calls of `dispatch::main` below (`drain`, `advance`, `runUntil`,
// `run`), and those calls may only be made on the main thread.
//
// The clock. Time is a clock that starts at 0 and moves only when the host calls `dispatch::main::advance`,
// so delayed work and animations are deterministic and tests never sleep. `dispatch_time_t` values are
// nanoseconds on this clock, for every queue: `dispatch_time(DISPATCH_TIME_NOW, d)` is the clock's reading
// plus d. A block sent with `dispatch_after` waits until the clock reaches its time, whatever its queue: at
// that moment a main-queue block runs on the main thread (inside `advance`), and a global-queue block is
// handed to the global queue's workers. A time that has already come (DISPATCH_TIME_NOW, or any time at or
// before the clock's reading) means "as soon as possible", like `dispatch_async`; DISPATCH_TIME_FOREVER never
// comes.
//
// The main thread is the process's initial thread (the one that ran `main`), unless the host has named
// another with `dispatch::main::bindToCurrentThread()`.
//
// The global queue. `dispatch_get_global_queue` gives the one global concurrent queue, whatever the priority:
// a pool of max(2, hardware threads) workers, at most 8, started on first use. Blocks start in FIFO order and
// run concurrently. At process exit the workers finish the blocks they are running and are joined; blocks
// still queued then are dropped without running.
//
// Absent arguments do nothing: a null queue or an empty block is ignored.
//
// Thread safety: every call may be made from any thread, except the `dispatch::main` calls that run blocks
// (`drain`, `advance`, `runUntil`, `run`), which belong to the main thread. No lock is held while a block
// runs, so a block may send blocks, advance the clock, or drain again (a nested drain runs the next blocks in
// order).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

using dispatch_block_t = std::function<void()>;

struct dispatch_queue_s;
using dispatch_queue_t = dispatch_queue_s*;

// Nanoseconds on the main queue's clock (see above).
using dispatch_time_t = uint64_t;
inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~uint64_t{0};

inline constexpr uint64_t NSEC_PER_SEC = 1000000000ull;
inline constexpr uint64_t NSEC_PER_MSEC = 1000000ull;
inline constexpr uint64_t NSEC_PER_USEC = 1000ull;
inline constexpr uint64_t USEC_PER_SEC = 1000000ull;

// Priorities of the real platform; they all name the same global queue here.
inline constexpr long DISPATCH_QUEUE_PRIORITY_HIGH = 2;
inline constexpr long DISPATCH_QUEUE_PRIORITY_DEFAULT = 0;
inline constexpr long DISPATCH_QUEUE_PRIORITY_LOW = -2;
inline constexpr long DISPATCH_QUEUE_PRIORITY_BACKGROUND = -32768;

// The main queue of this process.
dispatch_queue_t dispatch_get_main_queue();

// The global concurrent queue; every identifier and flags value gives the same one.
dispatch_queue_t dispatch_get_global_queue(long identifier, unsigned long flags);

// Queues `block` on `queue` and returns at once.
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);

// `when` (DISPATCH_TIME_NOW meaning the clock's current reading) moved by `deltaNanoseconds`. The result is
// clamped at 0; DISPATCH_TIME_FOREVER, and a sum past the end of the clock, give DISPATCH_TIME_FOREVER.
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t deltaNanoseconds);

// Queues `block` on `queue` once the clock reaches `when`.
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);

// A predicate for dispatch_once; it must start as 0 (a static or a zero-initialised member).
using dispatch_once_t = long;

// Runs `block` once for the life of `*predicate`. Callers that arrive while the first one is running it wait
// until it has finished, and all callers then see its effects. If the block throws, the exception goes to its
// caller and the predicate is reset, so a later call runs the block again.
void dispatch_once(dispatch_once_t* predicate, dispatch_block_t block);

// Host and test control of the main queue.
namespace dispatch::main {

// Makes the calling thread this process's main thread. Call it before any block is sent to the main queue
// and before the queue runs; by default the main thread is the process's initial thread.
void bindToCurrentThread();

// Whether the calling thread is the main thread. Cheap enough for every entry point: each thread keeps its
// answer and works it out again only after the main thread has been named anew.
bool isMainThread();

// Stops the program, naming `call`, when the calling thread is not the main thread. Code whose rule is "main
// thread only" checks it at its entry points through VITREO_ASSERT_MAIN_THREAD, in debug and sanitizer
// builds.
void requireMainThread(const char* call);

// The clock's reading in seconds (0 at process start).
double now();

// Runs every block that is due now, including blocks queued by those blocks and blocks arriving from other
// threads meanwhile, until none is due. Returns how many ran. Main thread only.
size_t drain();

// Moves the clock forward by `seconds` (a negative or not-a-number amount counts as 0). First runs what is
// due now; then, for each moment in time order at which timed blocks fall due, sets the clock to that moment,
// queues the blocks due then (in the order they were sent) and drains; finally sets the clock to the starting
// reading plus `seconds` and drains. A block therefore reads its own due time from now(). Global-queue blocks
// that fall due are handed to the workers, not waited for. Main thread only.
void advance(double seconds);

// Runs the main queue until done() is true, or until `timeout` of real time has passed. done() is checked on
// entry and after each block; between blocks the thread sleeps until a block arrives from another thread
// (no polling). Does not move the clock. Returns done(). Main thread only.
[[nodiscard]] bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Runs the main queue, sleeping while it is empty, until stop() is called. Does not move the clock. Main
// thread only.
void run();

// Makes run() return after the block it is running (if any). Callable from any thread and from blocks. A stop
// that comes while run() is not running makes the next run() return at once.
void stop();

// A repeating timer on the main queue's clock, for work that brings something up to date with the clock (the
// status bar's time at each turn of the minute). It first falls due at `first` (nanoseconds on the clock)
// and then every `interval` nanoseconds (at least 1); the handler runs on the main thread. The firings of a
// timer that fall due before the next block sent with a time are one firing, at the last of them, as the
// platform's timer sources merge the firings their handler has not taken yet; the handler is told how many
// firings it stands for. So `advance` by a year costs one call of a minute timer, not half a million, while
// every block still runs at its own moment, in time order with the timers. Any thread.
using TimerId = uint64_t;
TimerId repeatEvery(uint64_t first, uint64_t interval, std::function<void(uint64_t fired)> handler);
// The timer fires no more, not even a firing already queued. An unknown or cancelled timer is ignored. Any
// thread.
void cancelTimer(TimerId timer);

// Blocks waiting on this process's clock: due now plus timed, for any queue; each repeating timer counts
// once.
size_t pendingCount();

// When the next block falls due: now() if one is due already, the earliest timed block's or timer's time
// otherwise, nothing if no block waits.
std::optional<double> nextDueTime();

}  // namespace dispatch::main

// Checks "main thread only" at an entry point: in debug and sanitizer builds a call from another thread stops
// the program with the function's name; elsewhere it costs nothing.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VITREO_THREAD_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VITREO_THREAD_CHECKS 1
#endif
#endif
#ifdef VITREO_THREAD_CHECKS
#define VITREO_ASSERT_MAIN_THREAD() ::dispatch::main::requireMainThread(__PRETTY_FUNCTION__)
#else
#define VITREO_ASSERT_MAIN_THREAD() static_cast<void>(0)
#endif

namespace dispatch::global {

// Blocks until the global queue is idle: nothing queued on it and nothing running, so every block queued on
// it so far, and every block those queue there, has finished. Timed blocks still waiting on the clock do not
// count. Not callable from a global-queue block (it would wait for itself; that stops the program).
void waitIdle();

// waitIdle for at most `timeout`: how many blocks are still queued or running then (0 once idle). From a
// global-queue block it does not wait.
size_t waitIdleFor(std::chrono::milliseconds timeout);

}  // namespace dispatch::global
