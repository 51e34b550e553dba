// SpringBoard's own screens on the sample device, built from views as SpringBoard builds them: the lock
// screen's content (the padlock, the large time with the date under it, flashlight and camera platters, home
// indicator, "Swipe up to open"), the home screen (a grid of named icons, page dots, the dock on its blurred
// backdrop) and the status bar over both. Positions are those of a 375 × 812 point screen of that generation,
// pinned to the edge they belong to; pictures are drawn at the screen's scale.
//
// Labels that show the device's clock (dispatch/device_clock.h) are gathered in a ClockFaces, which shows a
// time on all of them at once. Main thread only, like the views. Private to SpringBoard.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "cg/CGGeometry.h"
#include "cg/bitmap.h"
#include "dispatch/device_clock.h"
#include "objc/object.h"
#include "springboard/host.h"

namespace springboard {

// The labels that show the time ("09:41") and the date ("Friday, 18 December"). Labels that have gone are
// left out.
class ClockFaces {
 public:
  void addTime(const objc::id& label) { times_.emplace_back(label); }
  void addDate(const objc::id& label) { dates_.emplace_back(label); }
  void show(dispatch::device_clock::Seconds time);
  // Whether any label is still there to show the time.
  bool empty() const;

 private:
  std::vector<objc::Weak<objc::Object>> times_, dates_;
};

// The sample wallpaper's pixels for a screen of `screen` points at `scale`: a diagonal gradient.
cg::Bitmap wallpaperPixels(CGRect screen, double scale);

// The same, drawn once per device and kept in its cache (picture_cache.h).
std::shared_ptr<const cg::Bitmap> wallpaperPicture(CGRect screen, double scale);

// What the lock screen's touches do: a finger dragging it by `translation` points (negative: up), the finger
// lifted at `velocity` (points a second), and taps on its two buttons.
struct LockScreenActions {
  std::function<void(double translation)> drag;
  std::function<void(double velocity)> release;
  std::function<void()> flashlight, camera;
};

// The lock screen's own content: one view covering the screen at the default z position, which takes the
// drags of a finger anywhere on it but its buttons; and its padlock and flashlight button, for the host to
// show the lock's and the torch's state.
struct LockScreenContent {
  objc::id view, padlock, flashlight;
};
LockScreenContent makeLockScreenContent(CGRect screen, ClockFaces& faces, LockScreenActions actions);
// The flashlight button lit (the torch on) or not.
void showTorch(const objc::id& flashlight, bool on);

// Fills the home-screen view: the sample applications' icons (a picture with its name under it; in the dock
// the picture alone), page dots, and the dock with its four icons on a blur of `wallpaper` (the wallpaper's
// pixels behind it). A tap on an icon, picture or name, calls `launch` with its application. The first
// subview is the first icon of the grid.
void addHomeScreenContent(const objc::id& home, CGRect screen, const cg::Bitmap& wallpaper,
                          std::function<void(const App&)> launch);

// The status bar in white, the time shown by `faces`; it takes no touches.
objc::id makeStatusBar(CGRect screen, ClockFaces& faces);

// SpringBoard's classes of these screens: icon views, the lock screen's content and its buttons.
void registerScreenClasses();

}  // namespace springboard
