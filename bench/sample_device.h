// The sample device the benchmarks share: one per process, since the device root and the main queue are
// process-wide.
//
// A fresh device root with the built tweak installed, SpringBoard booted on it (the sample home screen of 24
// icons of 60 × 60 points with their labels, a 375 × 812 point screen at scale 3) and the device locked once,
// as the benchmarks' first use needs it. Main thread only.
#pragma once

#include <filesystem>

#include "springboard/host.h"

namespace bench {

struct SampleDevice {
  std::filesystem::path root;
  springboard::Host host;
  SampleDevice();
  ~SampleDevice();
  void appear();
};

SampleDevice& sampleDevice();

}  // namespace bench
