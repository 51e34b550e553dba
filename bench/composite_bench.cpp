// Full-screen frames of the sample device (sample_device.h, 1125 × 2436 pixels) against a memcpy of the
// frame's 11 MB from memory.
//
// The scenes are the demo's: locked with the tweak's overlay, blur and music panel; each frame of the
// unlock's dismissal the demo renders (0.1, 0.2 and 0.3 s in); and the home screen it leaves. A scene is set
// up once, untimed; the clock does not move while it is timed, so every composite draws the same frame.
//
// The reference is the floor of any frame: its bytes read and written once. The copies rotate through
// buffers larger than the last-level cache, so each reads and writes DRAM as a frame does; a copy between two
// buffers that stay in cache would be a floor no frame can reach. Each frame comes after a copy, so it too
// finds little of what it reads in the cache.
//
// Every scene has a row on the cores the run was given (two under `./x bench`), with two targets: the ratio
// (at most 4 ×) and the frame's budget at 120 Hz, 8.3 ms, for our median; and a row on one core, where the
// global queue's workers that share a drawing's parts take their turns on the same core as the caller, whose
// target is the budget alone (its ratio, against a copy that a second core does not speed up, is shown for
// scale). Missing a target fails the run.
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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
#include "pictures.h"
#include "sample_device.h"
#include "springboard/SpringBoard.h"
#include "uikit/UIKit.h"
#include "uikit/compositor.h"
#include "vitreo/exports.h"

namespace {

using objc::id;

constexpr double kBudgetMs = 1000.0 / 120;

// memcpy of one frame's bytes, each call between another pair of buffers of a ring whose whole size is past
// the last-level cache (at least 256 MB, at most 768 MB).
class DramCopy {
 public:
  explicit DramCopy(size_t bytes) {
    long cache = ::sysconf(_SC_LEVEL3_CACHE_SIZE);
    size_t ring = std::clamp(size_t(cache > 0 ? cache : 0) * 3 / 2, size_t(256) << 20, size_t(768) << 20);
    size_t pairs = std::max<size_t>(2, ring / (2 * bytes) + 1);
    for (size_t i = 0; i < pairs; ++i)
      buffers_.push_back({std::vector<uint8_t>(bytes, 1), std::vector<uint8_t>(bytes, 0)});
  }
  void operator()() {
    auto& [from, to] = buffers_[next_];
    next_ = (next_ + 1) % buffers_.size();
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }

 private:
  struct Pair {
    std::vector<uint8_t> from, to;
  };
  std::vector<Pair> buffers_;
  size_t next_ = 0;
};

DramCopy& frameCopy() {
  static DramCopy copy(size_t(1125) * 2436 * 4);
  return copy;
}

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

void composite(benchmark::State& state, const std::string& name, double unlockedFor, bool oneCore) {
  std::optional<OneCore> pinned;
  if (oneCore) {
    pinned.emplace();
    if (!OneCore::confined()) {
      state.SkipWithError("the process could not be confined to one CPU");
      return;
    }
  }
  showScene(unlockedFor);
  DramCopy& copy = frameCopy();
  bench::PairTimer timer;
  // Each frame right after a copy, whose 22 MB of traffic leave little of the last frame's pictures and
  // memory in the shared cache: a frame drawn right after another finds them there (the last-level cache
  // holds both the 11 MB wallpaper and the 11 MB frame) and took up to two fifths less on two cores, so that
  // with the pair's order alternating the median fell on either side of the two by chance.
  for (auto _ : state) {
    timer.timeReference(copy);
    timer.timeOurs([&] {
      cg::Bitmap frame = ui::compositeScreen();
      benchmark::DoNotOptimize(frame.pixels.data());
    });
  }
  timer.report(state, {"composite: " + name + (oneCore ? ", 1 core" : ""), oneCore ? 0.0 : 4.0,
                       "memcpy 11 MB from DRAM", kBudgetMs});
}

// The scenes: how long after unlocking each is shown (below 0: locked).
constexpr struct {
  const char* benchmark;
  const char* name;
  double unlockedFor;
} kScenes[] = {
    {"CompositeLocked", "locked", -1},
    {"CompositeDismissal01", "dismissal at 0.1 s", 0.1},
    {"CompositeDismissal02", "dismissal at 0.2 s", 0.2},
    {"CompositeDismissal03", "dismissal at 0.3 s", 0.3},
    {"CompositeHome", "home screen", 0.6},
};

const bool registered = [] {
  for (bool oneCore : {false, true})
    for (const auto& scene : kScenes)
      benchmark::RegisterBenchmark((std::string(scene.benchmark) + (oneCore ? "/OneCore" : "")).c_str(),
                                   [scene, oneCore](benchmark::State& state) {
                                     composite(state, scene.name, scene.unlockedFor, oneCore);
                                   })
          ->MinTime(1.0)
          ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
