// The device root: the one folder that holds a simulated device's whole file system.
//
// The tweak and the preference bundle name iOS paths, such as the preferences file
// "/var/mobile/Library/Preferences/com.ondrel.vitreo.plist"; the platform maps every such path here, in one
// place, so that nothing a device process does reaches outside its root. The root comes from the environment
// variable VITREO_DEVICE_ROOT, which the device sets for every process it starts; a host may also set it
// before it starts work. Reading and setting it are thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

namespace device {

inline constexpr const char* kRootVariable = "VITREO_DEVICE_ROOT";

// The current device root; empty when none has been set.
std::filesystem::path root();

// Makes `dir` the device root of this process (and of every process it starts from now on).
void setRoot(const std::filesystem::path& dir);

// The host path of a device path. Relative paths count from the device's "/"; ".." never climbs above the
// root. Without a device root it stops the program with a message: there is no device to map into.
std::filesystem::path hostPath(std::string_view devicePath);

}  // namespace device
