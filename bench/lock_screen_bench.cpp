// The tweak's lock-screen work on the sample device (sample_device.h), against memory copies of the pictures
// it makes.
#include <cstring>
#include <vector>

#include "dispatch/dispatch.h"
#include "harness.h"
#include "sample_device.h"
#include "springboard/SpringBoard.h"
#include "uikit/UIKit.h"

namespace {

using bench::sampleDevice;
using Device = bench::SampleDevice;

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
