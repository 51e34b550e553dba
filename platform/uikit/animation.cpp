// View animations: transactions recorded while a change closure runs, played on the main queue's clock.
#include "uikit/animation.h"

#include "animation_capture.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "base/never_destroyed.h"
#include "dispatch/dispatch.h"
#include "uikit/views.h"

namespace ui::animation {
namespace {

struct Transaction {
  std::function<void(bool)> completion;
  bool cut = false;
  bool done = false;
};

struct Track {
  objc::Weak<Layer> layer;
  double from, to, start, duration;
  std::shared_ptr<Transaction> owner;
};

struct Recording {
  double start, duration;
  std::shared_ptr<Transaction> transaction;
};

// Main-thread state: the tracks by layer, and the transaction being recorded (while its closure runs).
std::map<const Layer*, Track>& tracks() {
  static base::NeverDestroyed<std::map<const Layer*, Track>> t;
  return *t;
}
std::vector<Recording>& recording() {
  static base::NeverDestroyed<std::vector<Recording>> r;
  return *r;
}
std::vector<std::shared_ptr<Transaction>>& running() {
  static base::NeverDestroyed<std::vector<std::shared_ptr<Transaction>>> r;
  return *r;
}

// The longest wait, in seconds, that a completion is queued for: about 285 years, well inside the nanoseconds
// an int64_t holds.
constexpr double kLongestWait = 9e9;

void finish(const std::shared_ptr<Transaction>& transaction, bool finished) {
  if (transaction->done) return;
  transaction->done = true;
  std::erase(running(), transaction);
  std::erase_if(tracks(), [&](const auto& entry) { return entry.second.owner == transaction; });
  if (transaction->completion)
    dispatch_async(dispatch_get_main_queue(),
                   [c = std::move(transaction->completion), finished] { c(finished); });
}

}  // namespace

void animate(double duration, double delay, uint64_t, const std::function<void()>& changes,
             std::function<void(bool)> completion) {
  VITREO_ASSERT_MAIN_THREAD();
  auto transaction = std::make_shared<Transaction>();
  transaction->completion = std::move(completion);
  double start = dispatch::main::now() + std::max(0.0, delay);
  recording().push_back({start, std::max(0.0, duration), transaction});
  if (changes) changes();
  recording().pop_back();

  running().push_back(transaction);
  double remaining = start + std::max(0.0, duration) - dispatch::main::now();
  // An end too far off to count in nanoseconds (an endless duration or delay) never comes: such an animation
  // ends only when cut short.
  if (!(remaining < kLongestWait)) return;
  auto delayNs = static_cast<int64_t>(remaining * NSEC_PER_SEC + 0.5);
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, delayNs), dispatch_get_main_queue(),
                 [transaction] { finish(transaction, !transaction->cut); });
}

void opacityWillChange(Layer& layer, double from, double to) {
  VITREO_ASSERT_MAIN_THREAD();
  // A plain change outside an animation block leaves a running animation alone.
  if (recording().empty()) return;
  auto& all = tracks();
  auto existing = all.find(&layer);
  double shown = from;
  if (existing != all.end() && !existing->second.layer.refersTo(&layer)) {
    all.erase(existing);  // a layer that has gone left its track behind at this address
    existing = all.end();
  }
  const bool interrupts = existing != all.end();
  if (interrupts) {
    shown = presentedOpacity(layer);
    // The newer animation (or a plain change) takes over; the older one is cut short (finishing it drops
    // its tracks, this one included).
    std::shared_ptr<Transaction> older = existing->second.owner;
    older->cut = true;
    finish(older, false);
  }
  if (from == to && !interrupts) return;
  const Recording& r = recording().back();
  all[&layer] = Track{objc::Weak<Layer>(Ref<Layer>(&layer)), shown, to, r.start, r.duration, r.transaction};
}

double presentedOpacity(const Layer& layer) {
  VITREO_ASSERT_MAIN_THREAD();
  auto it = tracks().find(&layer);
  if (it == tracks().end() || !it->second.layer.refersTo(&layer)) return layer.opacity();
  const Track& t = it->second;
  double now = dispatch::main::now();
  if (now <= t.start) return t.from;
  if (t.duration <= 0 || now >= t.start + t.duration) return t.to;
  return t.from + (t.to - t.from) * easeInOut((now - t.start) / t.duration);
}

void cutAll() {
  VITREO_ASSERT_MAIN_THREAD();
  auto all = running();
  for (auto& transaction : all) {
    transaction->cut = true;
    finish(transaction, false);
  }
}

double cubicBezierTiming(double x1, double y1, double x2, double y2, double t) {
  auto bezier = [](double p1, double p2, double u) {
    double v = 1 - u;
    return 3 * v * v * u * p1 + 3 * v * u * u * p2 + u * u * u;
  };
  // The curve's parameter whose x is t, by bisection (x grows with the parameter), then its y.
  double lo = 0, hi = 1, u = t;
  for (int i = 0; i < 40; ++i) {
    u = (lo + hi) / 2;
    (bezier(x1, x2, u) < t ? lo : hi) = u;
  }
  return bezier(y1, y2, u);
}

}  // namespace ui::animation
