// A Settings entry, "/Library/PreferenceLoader/Preferences/NAME.plist", and the preference bundle it names.
//
// The entry's `entry` dictionary names the bundle (`bundle`, a plain name, found as
// "/Library/PreferenceBundles/BUNDLE.bundle"), the cell that leads to it (`cell`, PSLinkCell), its `label`,
// its `icon` (a file of the bundle) and `isController`. The bundle's Info.plist names the principal class
// (`NSPrincipalClass`) and the shared object (`CFBundleExecutable`, else the bundle's name); the app dlopens
// that object once, whose load-time initialiser registers the bundle's classes.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"
#include "objc/runtime.h"

namespace settings {

inline constexpr std::string_view kEntryFolder = "/Library/PreferenceLoader/Preferences/";
inline constexpr std::string_view kBundleFolder = "/Library/PreferenceBundles/";

// A Settings entry.
struct Entry {
  std::string bundle;  // "VitreoPrefs"
  std::string cell;    // "PSLinkCell"
  std::string label;   // the row's text in the list of Settings
  std::string icon;    // a file of the bundle
  bool isController = false;
};
// Reads "/Library/PreferenceLoader/Preferences/NAME.plist"; the reason when it is missing,
// unreadable or has no `entry` with a plain `bundle` name.
base::Expected<Entry> readEntry(std::string_view name);

// A loaded preference bundle.
struct Bundle {
  std::string folder;      // its device path, "/Library/PreferenceBundles/VitreoPrefs.bundle"
  std::string executable;  // the device path of its shared object
  objc::Class principalClass = nullptr;
};
// Loads the bundle an entry names and finds its principal class (a view controller class); nothing, with the
// reason, when the Info.plist, the shared object or the class is missing or unusable.
base::Expected<Bundle> loadBundle(const Entry& entry);

}  // namespace settings
