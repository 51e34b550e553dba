// The Settings app: opens a preference bundle's root page and drives it as UIKit and a user would.
//
// Opening follows the Settings entry "/Library/PreferenceLoader/Preferences/NAME.plist": its `entry`
// dictionary names the bundle (`bundle`, a plain name, found as "/Library/PreferenceBundles/BUNDLE.bundle"),
// the cell that leads to it (`cell`, PSLinkCell), its `label`, its `icon` (a file of the bundle) and
// `isController`. The bundle's Info.plist names the principal class (`NSPrincipalClass`) and the shared
// object (`CFBundleExecutable`, else the bundle's name); the app dlopens that object, whose load-time
// initialiser registers the bundle's classes, makes the principal class with alloc/init, gives it its bundle
// folder and the entry's specifier, and shows it as the Settings app nests it: in a navigation controller
// that another navigation controller encloses, in a window of the screen's size. Showing is what UIKit does:
// the views load, `viewWillAppear:`, a layout pass, `viewDidAppear:`.
//
// Driving: `setValue` edits the cell of a key as a user would, through the cell's own write path (a switch
// turned, a slider moved, text typed, a choice tapped on the list page, which opens and closes again);
// `tapApply` taps the right bar button; `scroll` sets the table's content offset; `disappear` and `appear`
// take the page off the screen and bring it back. Each call ends with a layout pass, so the views show the
// result. Nothing moves the main queue's clock: animations started here run when the host advances it.
//
// An App belongs to the main thread of the process it runs in (the Settings process of the device, or a
// test), and the process's device root must be set before `open`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cg/CGGeometry.h"
#include "objc/object.h"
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
// Reads "/Library/PreferenceLoader/Preferences/NAME.plist"; nothing (with the reason) when it is missing,
// unreadable or has no `entry` with a plain `bundle` name.
std::optional<Entry> readEntry(std::string_view name, std::string* error = nullptr);

// A loaded preference bundle.
struct Bundle {
  std::string folder;      // its device path, "/Library/PreferenceBundles/VitreoPrefs.bundle"
  std::string executable;  // the device path of its shared object
  objc::Class principalClass = nullptr;
};
// Loads the bundle an entry names and finds its principal class (a view controller class); nothing, with the
// reason, when the Info.plist, the shared object or the class is missing or unusable.
std::optional<Bundle> loadBundle(const Entry& entry, std::string* error = nullptr);

// What the root page shows, read from the views (values set, not the ones an animation shows on the way).
struct PaneState {
  double titleAlpha = 0;   // the page's `titleLabel`
  double iconAlpha = 0;    // the page's `iconView`
  CGRect banner{};         // the frame of the page's `headerImageView`
  objc::id barTitleColor;  // the enclosing bar's title colour (title text attributes), nil when unset
  objc::id barTintColor;   // the enclosing bar's bar tint colour, nil when unset
  bool barTranslucent = true;
  bool barHairline = true;  // the hairline under the enclosing bar (hidden by a shadow image)
};

class App {
 public:
  explicit App(std::string entryName = "VitreoPrefs") : entryName_(std::move(entryName)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Loads the bundle of the entry and shows its root page. False, with the reason, when any step fails;
  // true at once when already open.
  bool open(std::string* error = nullptr);
  bool isOpen() const { return root_ != nullptr; }

  // Edits the cell of `key` as a user would, with `text`: "true" or "false" for a switch, a number within its
  // range for a slider, any text for a text cell (hexadecimal colour text for a colour cell), a title or a
  // value of a list cell's choices. When several cells show the key, the first in the list that takes the
  // text is used. False, with the reason, when no cell takes it or the value could not be stored.
  bool setValue(std::string_view key, std::string_view text, std::string* error = nullptr);
  // Taps the right bar button of the bar on screen; false when there is none.
  bool tapApply();
  // Scrolls the list to content offset (0, y).
  void scroll(double y);
  // The page leaves the screen, or comes back to it.
  void disappear();
  void appear();
  // A layout pass of the window.
  void layout();

  PaneState state() const;

  // The bundle's root page, the navigation controller it is in, and the one enclosing that; nil until open.
  objc::id rootController() const { return root_; }
  objc::id navigationController() const { return inner_; }
  objc::id enclosingNavigationController() const { return outer_; }

 private:
  bool chooseFromList(const objc::id& specifier, std::string_view text, std::string* error);
  std::string entryName_;
  Bundle bundle_;
  objc::id root_, inner_, outer_, window_;
};

}  // namespace settings
