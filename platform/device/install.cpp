// Copies the tweak and the preference bundle into the device root.
#include "device/install.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "device/files.h"
#include "device/paths.h"

namespace device {
namespace {

// Larger than any deliverable.
constexpr size_t kMaxFile = size_t(512) << 20;

// Copies the host file `source` to the device path `target` with the source's permissions.
base::Expected<> copyFile(const std::filesystem::path& source, const std::string& target) {
  struct stat info {};
  // stat follows a link, so the mode copied is that of the file the link names. It runs first, so
  // a missing source is reported before anything is read.
  if (::stat(source.c_str(), &info) != 0)
    return base::unexpected(source.string() + ": " + std::strerror(errno));
  auto bytes = readFileBounded(source, kMaxFile);
  // EINVAL stands in when the failed read left errno at zero, so the message still gives a reason.
  if (!bytes) return base::unexpected(source.string() + ": " + std::strerror(errno ? errno : EINVAL));
  // The folder resolved beneath the root; a link where the file goes is replaced, not followed.
  const std::filesystem::path devicePath(target);
  const std::filesystem::path folder = hostPath(devicePath.parent_path().string());
  if (folder.empty())
    return base::unexpected(target + ": a symbolic link in the device root leads outside it");
  const std::filesystem::path destination = folder / devicePath.filename();
  // The mask keeps only the permission bits: a regular file with mode 0104755 arrives as 0755,
  // without its set-user-ID bit.
  if (!writeFileAtomically(destination, *bytes, info.st_mode & 0777))
    return base::unexpected(destination.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace

// The filter must lie beside the library under the same stem: out/Foo.dylib brings out/Foo.plist.
// If the library cannot be copied, the filter is not tried.
base::Expected<> installTweak(const std::filesystem::path& builtLibrary) {
  std::filesystem::path filter = builtLibrary;
  filter.replace_extension(".plist");
  const std::string folder = std::string(kTweakFolder) + "/";
  if (auto copied = copyFile(builtLibrary, folder + builtLibrary.filename().string()); !copied) return copied;
  return copyFile(filter, folder + filter.filename().string());
}

base::Expected<> installSystemPrograms(const std::filesystem::path& builtPrograms) {
  return copyFile(builtPrograms / "killall", "/usr/bin/killall");
}

base::Expected<> installPreferenceBundle(const std::filesystem::path& builtBundle,
                                         const std::filesystem::path& entry) {
  std::error_code error;
  std::filesystem::path bundle = builtBundle.lexically_normal();
  // A trailing slash leaves an empty file name and so no extension to check: out/Foo.bundle/
  // becomes out/Foo.bundle here.
  if (bundle.filename().empty()) bundle = bundle.parent_path();
  if (!std::filesystem::is_directory(bundle, error) || bundle.extension() != ".bundle")
    return base::unexpected(bundle.string() + ": not a bundle folder");
  // With no entry given, out/Foo.bundle takes out/Foo.plist.
  std::filesystem::path entryFile =
      entry.empty() ? bundle.parent_path() / (bundle.stem().string() + ".plist") : entry;
  // Both inputs are checked before the installed copy is removed below, so a wrong path leaves
  // that copy alone.
  if (!std::filesystem::is_regular_file(entryFile, error))
    return base::unexpected(entryFile.string() + ": not a file");

  const std::string target = std::string(kPreferenceBundleFolder) + "/" + bundle.filename().string();
  const std::filesystem::path hostTarget = hostPath(target);
  if (hostTarget.empty())
    return base::unexpected(target + ": a symbolic link in the device root leads outside it");
  // remove_all takes a link away rather than following it.
  std::filesystem::remove_all(hostTarget, error);
  // A target that does not exist is no error to remove_all, so a first install goes on.
  if (error) return base::unexpected(hostTarget.string() + ": " + error.message());
  // The walk reaches a folder before what it holds, so the folder's turn comes before its files
  // are copied.
  for (auto it = std::filesystem::recursive_directory_iterator(bundle, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // For the bundle out/Foo.bundle, the file out/Foo.bundle/en.lproj/A.strings goes to
    // Foo.bundle/en.lproj/A.strings in the preference bundle folder.
    const std::string inside = target + "/" + it->path().lexically_relative(bundle).string();
    if (it->is_directory(error)) {
      const std::filesystem::path folder = hostPath(inside);
      if (folder.empty())
        return base::unexpected(inside + ": a symbolic link in the device root leads outside it");
      std::filesystem::create_directories(folder, error);
    } else if (auto copied = copyFile(it->path(), inside); !copied) {
      return copied;
    }
  }
  if (error) return base::unexpected(bundle.string() + ": " + error.message());
  // The entry takes the bundle's stem whatever its source is called: settings.plist given with
  // Foo.bundle is installed as Foo.plist. It goes last, after the bundle's files.
  return copyFile(entryFile, std::string(kPreferenceEntryFolder) + "/" + bundle.stem().string() + ".plist");
}

}  // namespace device
