// The Settings app: its list of settings, and a preference bundle's root page opened from it and driven as
// UIKit and a user would.
//
// The screen: a window of the screen's size holding the app's navigation controller, whose root page is the
// list of Settings (a grouped table: a few system rows, each opening an empty page of its name, and the row
// of the Settings entry "/Library/PreferenceLoader/Preferences/NAME.plist" with the bundle's icon), under a
// status bar window that shows the device's clock in the colour the page on screen asks for. The list styles
// the bar as Settings does each time it is about to appear (default bar, dark title, blue controls), since
// the pages it opens may restyle it.
//
// The entry and its bundle are read and loaded as settings/bundle.h says. Tapping the entry's row makes the
// principal class with alloc/init, gives it its bundle folder and the entry's specifier, and pushes it as the
// Settings app nests it: in a navigation controller of its own, pushed onto the app's one (so the page's
// navigation controller is enclosed by another, whose bar shows the page's title, title view and buttons).
// Showing is what UIKit does: the views load, `viewWillAppear:`, a layout pass, `viewDidAppear:`; going back
// pops the innermost page (the bundle's list pages first, then the bundle's root page itself, which is then
// let go).
//
// Driving: touches reach the app's views as the platform delivers them (uikit/touch.h: a switch turns, a
// row is selected, the bar's buttons are tapped, the list scrolls under a drag); `tap` taps the centre of the
// front-most label that shows a text on the screen now, as a finger would; `back` is the bar's back button.
// `setValue` edits the cell of a key through the cell's own write path (a switch turned, a slider moved, text
// typed, a choice tapped on the list page, which opens and closes again); `tapApply` taps the right bar
// button; `scroll` sets the table's content offset. These three work on the bundle's root page, opening it
// from the list first when it is not open (as a user would). `disappear` and `appear` take the app's pages
// off the screen and bring them back (the app going to the background and coming back where it was). Each
// call ends with a layout pass, so the views show the result. Nothing moves the main queue's clock:
// animations started here run when the host advances it.
//
// An App belongs to the main thread of the process it runs in (the Settings process of the device, or a
// test), and the process's device root must be set before `launch`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.h"
#include "cg/CGGeometry.h"
#include "objc/object.h"
#include "objc/runtime.h"
#include "settings/bundle.h"

namespace settings {

// What the root page shows, read from the views (values set, not the ones an animation shows on the way).
struct PaneState {
  double titleAlpha = 0;   // the page's `titleLabel`
  double iconAlpha = 0;    // the page's `iconView`
  CGRect banner{};         // the frame of the page's `headerImageView`
  double offset = 0;       // the list's vertical content offset
  objc::id barTitleColor;  // the enclosing bar's title colour (title text attributes), nil when unset
  objc::id barTintColor;   // the enclosing bar's bar tint colour, nil when unset
  bool barTranslucent = true;
  bool barHairline = true;  // the hairline under the enclosing bar (hidden by a shadow image)
};

class App {
 public:
  explicit App(std::string entryName = "VitreoPrefs");
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Reads the entry, loads its bundle and shows the list of Settings. The reason when any step fails; done
  // at once when already launched.
  base::Expected<> launch();
  // Launches and opens the bundle's root page from the list (done at once when it is open).
  base::Expected<> open();
  // Whether the bundle's root page is in the app's navigation stack (on screen or under its list pages).
  bool isOpen() const;

  // Taps the centre of the front-most label that shows `text` on the screen; the reason, naming the texts
  // the screen shows, when no label shows it.
  base::Expected<> tap(std::string_view text);
  // The back button; false when the list of Settings is the only page.
  [[nodiscard]] bool back();

  // Edits the cell of `key` as a user would, with `text`: "true" or "false" for a switch, a number within its
  // range for a slider, any text for a text cell (hexadecimal colour text for a colour cell), a title or a
  // value of a list cell's choices. When several cells show the key, the first in the list that takes the
  // text is used. The reason when no cell takes it or the value could not be stored.
  base::Expected<> setValue(std::string_view key, std::string_view text);
  // Taps the right bar button of the bar on screen; false when there is none.
  [[nodiscard]] bool tapApply();
  // Scrolls the list to content offset (0, y).
  void scroll(double y);
  // The app's pages leave the screen, or come back to it (nothing when they already have).
  void disappear();
  void appear();
  bool isShown() const { return shown_; }
  // A layout pass of the window, and the status bar brought up to the device's clock.
  void layout();

  PaneState state() const;

  // The bundle's root page and the navigation controller it is in (nil while not open), and the app's own
  // navigation controller, which encloses that (nil until launched).
  objc::id rootController() const { return isOpen() ? root_ : objc::id(); }
  objc::id navigationController() const { return isOpen() ? inner_ : objc::id(); }
  objc::id enclosingNavigationController() const { return outer_; }
  // The bundle's root page last opened, kept after it has left the stack (nil until first opened): what the
  // pane loaded, for tools that show its specifiers whatever page is on the screen.
  objc::id lastRootController() const { return root_; }

 private:
  base::Expected<> chooseFromList(const objc::id& specifier, std::string_view text);
  base::Expected<> pushPane();
  void showStatusBar();
  std::string entryName_;
  Entry entry_;
  Bundle bundle_;
  objc::id list_, root_, inner_, outer_, window_, statusWindow_, statusTime_, statusColour_;
  bool shown_ = false;
  std::string paneError_;
};

}  // namespace settings
