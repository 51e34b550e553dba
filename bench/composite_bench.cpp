// Full-screen frames of the sample device (sample_device.h, 1125 × 2436 pixels) against a memcpy of the
// frame's 11 MB from memory.
//
// The scenes are the demo's: locked with the tweak's overlay, blur and music panel; each frame of the
// unlock's dismissal the demo renders (0.1, 0.2 and 0.3 s in); and the home screen it leaves. A scene is set
// up once, untimed; the clock does not move while it is timed, so every composite draws the same frame.
//
// The reference is the floor of any frame: its bytes read and written once. The copies rotate through
// buffers larger than the last-level cache, so each reads and writes DRAM as a frame does; a copy between two
// buffers that stay in cache would be a floor no frame can reach. The frame's budget at 120 Hz, 8.3 ms, is
// printed beside each row.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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

void composite(benchmark::State& state, const std::string& name, double unlockedFor) {
  showScene(unlockedFor);
  DramCopy& copy = frameCopy();
  bench::PairTimer timer;
  std::vector<double> ours;
  for (auto _ : state)
    timer.run(
        [&] {
          auto start = std::chrono::steady_clock::now();
          cg::Bitmap frame = ui::compositeScreen();
          benchmark::DoNotOptimize(frame.pixels.data());
          ours.push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        },
        copy);
  std::nth_element(ours.begin(), ours.begin() + ours.size() / 2, ours.end());
  double median = ours.empty() ? 0 : ours[ours.size() / 2];
  char note[96];
  std::snprintf(note, sizeof note, "120 Hz budget %.1f ms: %s", kBudgetMs,
                median <= kBudgetMs ? "met" : "MISSED");
  timer.report(state, {"composite: " + name, 4.0, "memcpy 11 MB from DRAM"}, note);
}

void CompositeLocked(benchmark::State& state) {
  composite(state, "locked", -1);
}
void CompositeDismissal01(benchmark::State& state) {
  composite(state, "dismissal at 0.1 s", 0.1);
}
void CompositeDismissal02(benchmark::State& state) {
  composite(state, "dismissal at 0.2 s", 0.2);
}
void CompositeDismissal03(benchmark::State& state) {
  composite(state, "dismissal at 0.3 s", 0.3);
}
void CompositeHome(benchmark::State& state) {
  composite(state, "home screen", 0.6);
}

}  // namespace

BENCHMARK(CompositeLocked)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(CompositeDismissal01)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(CompositeDismissal02)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(CompositeDismissal03)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(CompositeHome)->MinTime(1.0)->Unit(benchmark::kMillisecond);
