// Parts of one computation shared between the calling thread and the global queue's workers.
#include "dispatch/parallel.h"

#include <atomic>
#include <memory>

#include "dispatch/dispatch.h"

namespace dispatch {

namespace {

// Outlives the call: a helper may start after every part is done and the caller has returned, in which case
// it finds no part to take and never touches `work`.
struct Parts {
  const std::function<void(int)>* work;  // valid while a taken part is unfinished: the caller waits for those
  int count;
  std::atomic<int> next{0};
  std::atomic<int> finished{0};
};

void takeParts(Parts& parts) {
  for (int part; (part = parts.next.fetch_add(1, std::memory_order_relaxed)) < parts.count;) {
    (*parts.work)(part);
    if (parts.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == parts.count)
      parts.finished.notify_all();
  }
}

}  // namespace

void shareParts(int count, int helpers, const std::function<void(int)>& work) {
  if (count <= 0) return;
  auto parts = std::make_shared<Parts>();
  parts->work = &work;
  parts->count = count;
  helpers = std::clamp(helpers, 0, count - 1);
  for (int i = 0; i < helpers; ++i)
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                   [parts] { takeParts(*parts); });
  takeParts(*parts);
  for (int done; (done = parts->finished.load(std::memory_order_acquire)) < count;)
    parts->finished.wait(done);
}

}  // namespace dispatch
