// Copies deliverables into the device root.
#include "device/install.h"

#include "device/paths.h"

namespace device {

bool installTweak(const std::filesystem::path& builtLibrary) {
  std::error_code error;
  std::filesystem::path folder = hostPath(kTweakFolder);
  std::filesystem::create_directories(folder, error);
  std::filesystem::path filter = builtLibrary;
  filter.replace_extension(".plist");
  const auto overwrite = std::filesystem::copy_options::overwrite_existing;
  return std::filesystem::copy_file(builtLibrary, folder / builtLibrary.filename(), overwrite, error) &&
         std::filesystem::copy_file(filter, folder / filter.filename(), overwrite, error);
}

bool installSystemPrograms(const std::filesystem::path& builtPrograms) {
  std::error_code error;
  std::filesystem::path bin = hostPath("/usr/bin");
  std::filesystem::create_directories(bin, error);
  return std::filesystem::copy_file(builtPrograms / "killall", bin / "killall",
                                    std::filesystem::copy_options::overwrite_existing, error);
}

}  // namespace device
