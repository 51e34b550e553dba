// Copies the tweak and the preference bundle into the device root.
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

bool installPreferenceBundle(const std::filesystem::path& builtBundle, const std::filesystem::path& entry) {
  std::error_code error;
  std::filesystem::path bundle = builtBundle.lexically_normal();
  if (bundle.filename().empty()) bundle = bundle.parent_path();
  if (!std::filesystem::is_directory(bundle, error) || bundle.extension() != ".bundle") return false;
  std::filesystem::path entryFile =
      entry.empty() ? bundle.parent_path() / (bundle.stem().string() + ".plist") : entry;
  if (!std::filesystem::is_regular_file(entryFile, error)) return false;

  std::filesystem::path bundles = hostPath(kPreferenceBundleFolder),
                        entries = hostPath(kPreferenceEntryFolder);
  std::filesystem::path target = bundles / bundle.filename();
  std::filesystem::remove_all(target, error);
  std::filesystem::create_directories(bundles, error);
  std::filesystem::create_directories(entries, error);
  std::filesystem::copy(bundle, target, std::filesystem::copy_options::recursive, error);
  if (error) return false;
  return std::filesystem::copy_file(entryFile, entries / (bundle.stem().string() + ".plist"),
                                    std::filesystem::copy_options::overwrite_existing, error);
}

}  // namespace device
