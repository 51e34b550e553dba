// Installing the tweak and the preference bundle into a device root, as a package manager would on the
// device.
//
// Every file is written beneath the device root (see paths.h) and atomically, replacing what was there: a
// symbolic link in the root is never written through. On failure `why` (when given) says what failed and the
// system's reason, in a few words.
#pragma once

#include <filesystem>
#include <string>

#include "base/expected.h"

namespace device {

inline constexpr const char* kTweakFolder = "/Library/MobileSubstrate/DynamicLibraries";

// Copies a built tweak library and the substrate filter beside it ("NAME.dylib" and "NAME.plist") into the
// device's tweak folder. An error saying why when either cannot be copied.
base::Expected<> installTweak(const std::filesystem::path& builtLibrary);

// Copies the device's own programs from the folder they were built in ("killall" becomes "/usr/bin/killall").
base::Expected<> installSystemPrograms(const std::filesystem::path& builtPrograms);

inline constexpr const char* kPreferenceBundleFolder = "/Library/PreferenceBundles";
inline constexpr const char* kPreferenceEntryFolder = "/Library/PreferenceLoader/Preferences";

// Installs a built preference bundle ("NAME.bundle", a folder) as "/Library/PreferenceBundles/NAME.bundle",
// replacing any earlier copy, and its Settings entry as "/Library/PreferenceLoader/Preferences/NAME.plist".
// The entry is `entry`, or when empty the "NAME.plist" beside the bundle folder. An error saying why when
// either cannot be copied.
base::Expected<> installPreferenceBundle(const std::filesystem::path& builtBundle,
                                         const std::filesystem::path& entry = {});

}  // namespace device
