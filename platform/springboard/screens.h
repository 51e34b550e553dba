// SpringBoard's own screens on the sample device, built from views as SpringBoard builds them: the lock
// screen's content (status bar, date and large time, flashlight and camera platters, home indicator, "Swipe
// up to open") and the home screen (status bar, a grid of named icons, page dots, the dock on its blurred
// backdrop). Positions are those of a 375 × 812 point screen of that generation, pinned to the edge they
// belong to; pictures are drawn at the screen's scale.
//
// Labels that show the device's clock (dispatch/device_clock.h) are gathered in a ClockFaces, which shows a
// time on all of them at once. Main thread only, like the views. Private to SpringBoard.
#pragma once

#include <memory>
#include <vector>

#include "cg/CGGeometry.h"
#include "cg/bitmap.h"
#include "dispatch/device_clock.h"
#include "objc/object.h"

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

// The lock screen's own content: one view covering the screen at the default z position.
objc::id makeLockScreenContent(CGRect screen, ClockFaces& faces);

// Fills the home-screen view: the sample applications' icons with their names (all but the dock's), page
// dots, the dock with its four icons on a blur of `wallpaper` (the wallpaper's pixels behind it), and the
// status bar. The first subview is the first icon of the grid.
void addHomeScreenContent(const objc::id& home, CGRect screen, const cg::Bitmap& wallpaper,
                          ClockFaces& faces);

}  // namespace springboard
