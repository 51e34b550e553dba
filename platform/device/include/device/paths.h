// The device root: the one folder that holds a simulated device's whole file system.
//
// The tweak and the preference bundle name iOS paths
// ("/var/mobile/Library/Preferences/com.ondrel.vitreo.plist"); the platform maps every such path here, in one
// place, so that nothing a device process does reaches outside its root. A process takes its root from the
// environment variable VITREO_DEVICE_ROOT as it started (the device sets it for every process it starts), or
// from setRoot. The process keeps it itself: setRoot never edits the environment, which other threads may be
// reading, and a program started on the device gets the root in the environment made for it
// (childEnvironment). Reading and setting it are thread-safe.
//
// A path is resolved beneath the root: ".." never climbs above it, and a symbolic link inside the root is
// followed only while it stays inside (a link to an absolute path, or one that climbs out, maps the path to
// nothing). So a planted link ("var/mobile/Library/Preferences -> /elsewhere") cannot lead a read or a write
// out of the device.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace device {

inline constexpr const char* kRootVariable = "VITREO_DEVICE_ROOT";
// Set to "1" beside the root when the root is scratch: removed when its run ends (the simulator's temporary
// root), so nothing in it needs to outlive a power cut.
inline constexpr const char* kScratchVariable = "VITREO_DEVICE_SCRATCH";

// The current device root; empty when none has been set.
std::filesystem::path root();

// Makes `dir` the device root of this process (and of every process it starts from now on, through
// childEnvironment); `scratch` says the root is removed when its run ends.
void setRoot(const std::filesystem::path& dir, bool scratch = false);

// The environment for a program this process starts on its device: this process's own, with the device root
// and its scratch mark as they are now ("NAME=VALUE" each).
std::vector<std::string> childEnvironment();

// Whether `hostPath` lies in a scratch device root: files written there need not be waited onto the disk.
bool inScratchRoot(const std::filesystem::path& hostPath);

// The host path of a device path. Relative paths count from the device's "/". Empty when the path would leave
// the root through a symbolic link. Without a device root it stops the program with a message: there is no
// device to map into.
std::filesystem::path hostPath(std::string_view devicePath);

// `relative` resolved beneath the host folder `base`, by the rules above (symbolic links followed only while
// they stay beneath `base`); empty when it would leave `base`.
std::filesystem::path resolveBeneath(const std::filesystem::path& base, std::string_view relative);

// Opens `relative` (a path without "..") beneath the host folder `base` and never outside it, in one step
// that a swapped component cannot lead astray: openat2 with RESOLVE_BENEATH where the kernel has it (links
// are followed while they stay beneath `base`), else one component at a time from `base`, following no
// link. A file descriptor, or -1 with errno (EXDEV or ELOOP for a way out).
[[nodiscard]] int openBeneath(const std::filesystem::path& base, const std::filesystem::path& relative,
                              int flags, unsigned mode = 0);

// Opens a host path: beneath the device root when it lies there (as hostPath's results do), so that a
// folder of it swapped for a link after the path was resolved does not lead outside; as it is elsewhere.
[[nodiscard]] int openHostFile(const std::filesystem::path& hostPath, int flags, unsigned mode = 0);

// Makes the folders of `hostPath` that are missing, beneath the device root when it lies there (a folder
// that has become a link there is refused with ELOOP or EXDEV); false with errno.
[[nodiscard]] bool makeHostFolders(const std::filesystem::path& hostPath);

// The file that marks a folder as a device root; it also holds the lock of the process using the root.
inline constexpr const char* kRootMarker = ".vitreo-device";

// A device root held by this process: the folder is a device root (made when missing, marked when empty) and
// no other process holds it. Released when destroyed.
class RootClaim {
 public:
  RootClaim() = default;
  RootClaim(RootClaim&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RootClaim& operator=(RootClaim&& other) noexcept;
  ~RootClaim();
  bool held() const { return fd_ >= 0; }

  // Claims `dir`; on failure (not a folder, a folder of something else, the host's "/", held by another
  // process) nothing is written there and the error says why in one line.
  static base::Expected<RootClaim> claim(const std::filesystem::path& dir);

 private:
  explicit RootClaim(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace device
