// Private: what the queue objects, the main queue and the global pool share inside the dispatch library.
#pragma once

#include <cstdint>

#include "dispatch/dispatch.h"

struct dispatch_queue_s {
  enum class Kind { main, global } kind;
};

namespace dispatch::detail {

dispatch_queue_t mainQueue();
dispatch_queue_t globalQueue();

// The main queue (main_queue.cpp).
void mainEnqueue(dispatch_block_t block);
// Holds `block` until the clock reaches `when` (nanoseconds), then queues it on `queue`; a time that has come
// already queues it at once.
void scheduleAt(uint64_t when, dispatch_queue_t queue, dispatch_block_t block);
uint64_t clockNanoseconds();

// The global pool (global_queue.cpp).
void globalEnqueue(dispatch_block_t block);

}  // namespace dispatch::detail
