// Installing the tweak and the preference bundle into a device root, as a package manager would on the
// device.
#pragma once

#include <filesystem>

namespace device {

inline constexpr const char* kTweakFolder = "/Library/MobileSubstrate/DynamicLibraries";

// Copies a built tweak library and the substrate filter beside it ("NAME.dylib" and "NAME.plist") into the
// device's tweak folder. False when either cannot be copied.
bool installTweak(const std::filesystem::path& builtLibrary);

// Copies the device's own programs from the folder they were built in ("killall" becomes "/usr/bin/killall").
bool installSystemPrograms(const std::filesystem::path& builtPrograms);

inline constexpr const char* kPreferenceBundleFolder = "/Library/PreferenceBundles";
inline constexpr const char* kPreferenceEntryFolder = "/Library/PreferenceLoader/Preferences";

// Installs a built preference bundle ("NAME.bundle", a folder) as "/Library/PreferenceBundles/NAME.bundle",
// replacing any earlier copy, and its Settings entry as "/Library/PreferenceLoader/Preferences/NAME.plist".
// The entry is `entry`, or when empty the "NAME.plist" beside the bundle folder. False when either cannot be
// copied.
bool installPreferenceBundle(const std::filesystem::path& builtBundle,
                             const std::filesystem::path& entry = {});

}  // namespace device
