// The tweak's lock-screen work on the sample device, against memory copies of the pictures it makes.
//
// One device for the whole process: a fresh device root with the built tweak installed, SpringBoard booted on
// it (the sample home screen of 24 icons of 60 × 60 points with their labels' backgrounds, a 375 × 812 point
// screen at scale 3) and the device locked once, as the benchmarks' first use needs it.
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "device/install.h"
#include "device/paths.h"
#include "dispatch/dispatch.h"
#include "harness.h"
#include "springboard/SpringBoard.h"
#include "springboard/host.h"
#include "uikit/UIKit.h"

namespace {

struct Device {
  std::filesystem::path root;
  springboard::Host host;
  Device() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vitreo-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    root = pattern;
    device::setRoot(root);
    dispatch::main::bindToCurrentThread();
    if (!device::installTweak(VITREO_TWEAK_LIBRARY)) std::abort();
    host.boot();
    if (host.loadedTweaks().empty()) std::abort();
    host.lock();
    dispatch::main::drain();
  }
  ~Device() {
    std::error_code error;
    std::filesystem::remove_all(root, error);
  }
  void appear() { msg::viewWillAppear(host.dashBoard, true); }
};

Device& sampleDevice() {
  static Device device;
  return device;
}

// A copy of `bytes` bytes between buffers that stay allocated (and touched) across iterations.
struct Copy {
  std::vector<uint8_t> from, to;
  explicit Copy(size_t bytes) : from(bytes, 1), to(bytes, 0) {}
  void operator()() {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
};

void LockScreenAppearance(benchmark::State& state) {
  Device& device = sampleDevice();
  Copy copy(size_t(375) * 812 * 4);
  bench::PairTimer timer;
  for (auto _ : state) timer.run([&] { device.appear(); }, copy);
  timer.report(state, {"lock-screen appearance", 3.0, "memcpy 375x812x4"});
}

void Locking(benchmark::State& state) {
  Device& device = sampleDevice();
  Copy copy(size_t(1125) * 2436 * 4);
  bench::PairTimer timer;
  for (auto _ : state) timer.run([&] { msg::setAuthenticated(device.host.dashBoard, false); }, copy);
  timer.report(state, {"locking", 2.0, "memcpy 1125x2436x4"});
}

// Each iteration locks (untimed), times the appearance as the reference, then times the unlock with the
// fade run to its end on the main queue's clock.
void Unlocking(benchmark::State& state) {
  Device& device = sampleDevice();
  bench::PairTimer timer;
  for (auto _ : state) {
    msg::setAuthenticated(device.host.dashBoard, false);
    timer.timeReference([&] { device.appear(); });
    timer.timeOurs([&] {
      msg::setAuthenticated(device.host.dashBoard, true);
      dispatch::main::advance(0.25);
    });
  }
  timer.report(state, {"unlocking", 0.2, "the appearance"});
}

}  // namespace

BENCHMARK(LockScreenAppearance)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(Locking)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(Unlocking)->MinTime(1.0)->Unit(benchmark::kMillisecond);
