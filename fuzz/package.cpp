// The device's package manager over any bytes as a .deb: they are installed (and removed again) or refused
// with a reason; nothing crashes, and nothing is written outside the device root.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "device/packages.h"
#include "device/paths.h"

namespace {

// One scratch device for the whole run, with the package given beside it.
const std::filesystem::path& folder() {
  static const std::filesystem::path made = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vitreo-fuzz-package-XXXXXX").string();
    if (!mkdtemp(pattern.data())) abort();
    std::filesystem::create_directory(std::filesystem::path(pattern) / "root");
    device::setRoot(std::filesystem::path(pattern) / "root", true);
    if (!device::openPackageDatabase()) abort();
    return std::filesystem::path(pattern);
  }();
  // Removed when the run ends.
  static const int removal = std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
  });
  (void)removal;
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path deb = folder() / "input.deb";
  std::ofstream(deb, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  // Bounds small enough that a bomb costs little time per input.
  device::PackageLimits limits;
  limits.unpackedBytes = uint64_t(8) << 20;
  limits.controlBytes = uint64_t(1) << 20;
  limits.members = 256;
  limits.time = std::chrono::seconds(2);
  auto installed = device::installPackage(deb, limits);
  if (installed && !device::removePackage(installed->name)) abort();
  return 0;
}
