// Full-screen frames of the sample device (sample_device.h, 1125 × 2436 pixels) against the floor of what
// each must move through memory.
//
// The scenes are the demo's: locked with the tweak's overlay, blur and music panel; each frame of the
// unlock's dismissal the demo renders (0.1, 0.2 and 0.3 s in); and the home screen it leaves. A scene is set
// up once, untimed; the clock does not move while it is timed, so every composite draws the same frame.
//
// The reference is the scene's own floor (memory_floor.h): the bytes its frame must read and write, worked
// out from its pictures (each picture it shows read once, as much of it as is on the screen, and the frame
// written once), moved on the same cores in the same run by the faster of a streaming kernel and the C
// library's copy. Each row also says its time against a two-thread memcpy of the frame's 11 MB. Every timed
// step comes after an untimed read of one and a half times the last-level cache, so that each finds nothing
// of use there (a frame drawn right after another finds its pictures in the shared cache and took up to two
// fifths less on two cores) and no dirty line of the step before to write back.
//
// Every scene has a row on the cores the run was given (two under `./x bench`), with two targets: the ratio
// (the locked frame and the dismissal's first at most 3.5 ×, the others 3 ×) and the frame's budget at
// 120 Hz, 8.3 ms, for our median; and a row on one core, where the global queue's workers that share a
// drawing's parts take their turns on the same core as the caller, whose target is the budget alone (its
// ratio, against a floor that a second core does not speed up either, is shown for scale). Missing a target
// fails the run.
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cg/codec.h"
#include "dispatch/dispatch.h"
#include "foundation/CFNotificationCenter.h"
#include "foundation/Foundation.h"
#include "foundation/objects.h"
#include "harness.h"
#include "media/MediaRemote.h"
#include "memory_floor.h"
#include "pictures.h"
#include "sample_device.h"
#include "springboard/SpringBoard.h"
#include "uikit/UIKit.h"
#include "uikit/animation.h"
#include "uikit/compositor.h"
#include "vitreo/exports.h"

namespace {

using objc::id;

constexpr double kBudgetMs = 1000.0 / 120;

// Confines the whole process to one of the CPUs it may use while it lives, and gives every thread its own
// set back after. A CPU set is a thread's, not the process's: each thread listed in /proc/self/task is moved
// (the main thread and the global queue's workers), and a worker started meanwhile inherits the set of the
// thread that starts it, which is one of those.
class OneCore {
 public:
  OneCore() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
    if (cpu == CPU_SETSIZE) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    for (pid_t thread : threads()) {
      cpu_set_t own;
      CPU_ZERO(&own);
      if (sched_getaffinity(thread, sizeof own, &own) != 0) continue;
      if (sched_setaffinity(thread, sizeof one, &one) == 0) saved_.push_back({thread, own});
    }
  }
  ~OneCore() {
    for (auto& [thread, own] : saved_) sched_setaffinity(thread, sizeof own, &own);
  }
  // Whether the calling thread now runs on one CPU.
  static bool confined() {
    cpu_set_t now;
    CPU_ZERO(&now);
    return sched_getaffinity(0, sizeof now, &now) == 0 && CPU_COUNT(&now) == 1;
  }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

 private:
  static std::vector<pid_t> threads() {
    std::vector<pid_t> ids;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
      while (dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.') ids.push_back(pid_t(std::atoi(entry->d_name)));
      ::closedir(tasks);
    }
    return ids;
  }
  std::vector<std::pair<pid_t, cpu_set_t>> saved_;
};

// The demo's settings (the music panel on) and its warm cover playing, applied once.
bench::SampleDevice& demoDevice() {
  bench::SampleDevice& device = bench::sampleDevice();
  static bool prepared = [&] {
    id defaults = msg::standardUserDefaults(NSUserDefaults);
    msg::setObject_forKey_inDomain(defaults, fnd::number(true), fnd::string("musiccolorenabled"),
                                   fnd::string(kPreferencesPath));
    CFNotificationCenterPostNotification(CFNotificationCenterGetDarwinNotifyCenter(),
                                         CFSTR(kReloadNotification), nullptr, nullptr, true);
    auto info = objc::make<fnd::MutableDictionary>();
    info->entries()[CFBridgingToObject(kMRMediaRemoteNowPlayingInfoArtworkData)] =
        fnd::data(cg::codec::encodeJpeg(bench::artwork(600, 600, 7)));
    info->entries()[CFBridgingToObject(kMRMediaRemoteNowPlayingInfoTitle)] = fnd::string("Sample track");
    msg::setNowPlayingInfo(device.host.mediaController, id(info));
    dispatch::main::drain();
    dispatch::global::waitIdle();
    dispatch::main::drain();
    return true;
  }();
  (void)prepared;
  return device;
}

// Locks the device afresh; then, for `unlockedFor` ≥ 0, unlocks it and lets that many seconds pass.
void showScene(double unlockedFor) {
  bench::SampleDevice& device = demoDevice();
  device.host.lock();
  dispatch::main::drain();
  dispatch::global::waitIdle();
  dispatch::main::drain();
  if (unlockedFor < 0) return;
  device.host.unlock();
  dispatch::main::drain();
  dispatch::main::advance(unlockedFor);
}

// What a frame of the screen as it stands must move at the least: each picture it shows read once, as much of
// it as is on the screen (and no more than the pixels it covers there: a picture shrunk onto the screen is
// drawn from its reduction), and the frame written once. What lies under the last picture or colour that
// covers the whole screen opaquely is hidden by it and not read.
struct FrameBytes {
  size_t read = 0, written = 0;
  size_t pictures = 0;
};

class FrameWalk {
 public:
  explicit FrameWalk(const ui::Screen& screen) : scale_(screen.scale()), screen_(screen.bounds()) {}

  // `rect`: the layer's bounds on the screen, in points.
  void visit(const ui::Layer& layer, CGRect rect, CGRect clip, bool translucent) {
    if (layer.isHidden()) return;
    const double alpha = ui::animation::presentedOpacity(layer);
    if (alpha <= 0) return;
    translucent = translucent || alpha < 1;
    if (layer.masksToBounds()) clip = intersect(clip, rect);
    const CGRect shown = intersect(intersect(rect, clip), screen_);
    const bool everything = area(shown) >= area(screen_);
    auto colour = objc::cast<ui::Color>(layer.backgroundColor());
    if (colour && colour->rgba().a >= 1 && !translucent && everything) read_.clear();
    if (auto picture = layer.contents(); picture && area(shown) > 0) {
      if (picture->isOpaque() && !translucent && everything) read_.clear();
      const double part = area(shown) / area(rect);
      const double bytes =
          std::min(double(picture->bitmap().pixels.size()) * part, area(shown) * scale_ * scale_ * 4);
      size_t& counted = read_[&picture->bitmap()];
      counted = std::max(counted, size_t(bytes));
    }
    for (const ui::Layer* sublayer : layer.drawingOrder()) {
      const CGRect frame = sublayer->frame();
      visit(*sublayer, CGRect{{rect.origin.x + frame.origin.x, rect.origin.y + frame.origin.y}, frame.size},
            clip, translucent);
    }
  }

  FrameBytes bytes() const {
    FrameBytes total;
    for (const auto& [picture, bytes] : read_) total.read += bytes;
    total.pictures = read_.size();
    total.written = size_t(std::lround(screen_.size.width * scale_)) *
                    size_t(std::lround(screen_.size.height * scale_)) * 4;
    return total;
  }

 private:
  static double area(CGRect r) { return r.size.width * r.size.height; }
  // The rectangles' overlap (their sizes are never negative here); of no size when they do not meet.
  static CGRect intersect(CGRect a, CGRect b) {
    const double x0 = std::max(a.origin.x, b.origin.x), y0 = std::max(a.origin.y, b.origin.y);
    const double x1 = std::min(a.origin.x + a.size.width, b.origin.x + b.size.width);
    const double y1 = std::min(a.origin.y + a.size.height, b.origin.y + b.size.height);
    return CGRect{{x0, y0}, {std::max(0.0, x1 - x0), std::max(0.0, y1 - y0)}};
  }
  double scale_;
  CGRect screen_;
  std::map<const cg::Bitmap*, size_t> read_;
};

FrameBytes frameBytes() {
  const ui::Screen& screen = *ui::Screen::main();
  FrameWalk walk(screen);
  for (const ui::Window* window : screen.windows())
    walk.visit(*window->layer(), window->frame(), screen.bounds(), false);
  return walk.bytes();
}

std::string megabytes(size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
  return text;
}

void composite(benchmark::State& state, const std::string& name, double unlockedFor, double target,
               bool oneCore) {
  std::optional<OneCore> pinned;
  if (oneCore) {
    pinned.emplace();
    if (!OneCore::confined()) {
      state.SkipWithError("the process could not be confined to one CPU");
      return;
    }
  }
  showScene(unlockedFor);
  const FrameBytes bytes = frameBytes();
  bench::MemoryFloor& floor = bench::memoryFloor();
  std::vector<double> ours, streamed, copied, frameCopies;
  for (auto _ : state) {
    floor.clean();
    streamed.push_back(bench::timed([&] { floor.streaming(bytes.read, bytes.written); }));
    floor.clean();
    copied.push_back(bench::timed([&] { floor.copying(bytes.read, bytes.written); }));
    floor.clean();
    frameCopies.push_back(bench::timed([&] { floor.copying(bytes.written, bytes.written); }));
    floor.clean();
    ours.push_back(bench::timed([&] {
      cg::Bitmap frame = ui::compositeScreen();
      benchmark::DoNotOptimize(frame.pixels.data());
    }));
  }
  const double streamedMs = bench::median(streamed) * 1e3, copiedMs = bench::median(copied) * 1e3;
  const double frameCopyMs = bench::median(frameCopies) * 1e3;
  const bool streaming = streamedMs <= copiedMs;
  const std::vector<double>& chosen = streaming ? streamed : copied;
  bench::PairTimer timer;
  for (size_t i = 0; i < ours.size(); ++i) timer.add(ours[i], chosen[i]);
  char note[320];
  std::snprintf(note, sizeof note,
                "floor: %zu pictures read (%s), the frame written (%s), in %.3f ms streaming (%s), %.3f ms "
                "by memcpy: the %s; %.2f × a two-thread memcpy of the frame (%.3f ms)",
                bytes.pictures, megabytes(bytes.read).c_str(), megabytes(bytes.written).c_str(), streamedMs,
                bench::MemoryFloor::streamingKind(), copiedMs, streaming ? "streaming" : "memcpy",
                bench::median(ours) * 1e3 / frameCopyMs, frameCopyMs);
  timer.report(
      state,
      {"composite: " + name + (oneCore ? ", 1 core" : ""), oneCore ? 0.0 : target,
       "the floor of " + megabytes(bytes.read + bytes.written) + (oneCore ? " on one core" : ""), kBudgetMs},
      note);
}

// The scenes: how long after unlocking each is shown (below 0: locked).
constexpr struct {
  const char* benchmark;
  const char* name;
  double unlockedFor;
  double target;  // at most this many times the floor on two cores
} kScenes[] = {
    {"CompositeLocked", "locked", -1, 3.5},
    {"CompositeDismissal01", "dismissal at 0.1 s", 0.1, 3.5},
    {"CompositeDismissal02", "dismissal at 0.2 s", 0.2, 3},
    {"CompositeDismissal03", "dismissal at 0.3 s", 0.3, 3},
    {"CompositeHome", "home screen", 0.6, 3},
};

const bool registered = [] {
  for (bool oneCore : {false, true})
    for (const auto& scene : kScenes)
      benchmark::RegisterBenchmark((std::string(scene.benchmark) + (oneCore ? "/OneCore" : "")).c_str(),
                                   [scene, oneCore](benchmark::State& state) {
                                     composite(state, scene.name, scene.unlockedFor, scene.target, oneCore);
                                   })
          ->MinTime(1.0)
          ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
