// The benchmarks' sample device.
#include "sample_device.h"

#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "device/install.h"
#include "device/paths.h"
#include "dispatch/dispatch.h"
#include "springboard/SpringBoard.h"
#include "uikit/UIKit.h"

namespace bench {

SampleDevice::SampleDevice() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vitreo-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
  if (!mkdtemp(pattern.data())) std::abort();
  root = pattern;
  device::setRoot(root);
  dispatch::main::bindToCurrentThread();
  if (!device::installTweak(VITREO_TWEAK_LIBRARY)) std::abort();
  host.boot();
  // Without a loaded tweak the benchmarks would measure plain SpringBoard, so stop here.
  if (host.loadedTweaks().empty()) std::abort();
  host.lock();
  // Runs what is already queued on the main queue, keeping it out of the first measurement.
  dispatch::main::drain();
}

SampleDevice::~SampleDevice() {
  std::error_code error;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root, error);
}

void SampleDevice::appear() {
  msg::viewWillAppear(host.dashBoard, true);
}

SampleDevice& sampleDevice() {
  static SampleDevice device;
  return device;
}

}  // namespace bench
