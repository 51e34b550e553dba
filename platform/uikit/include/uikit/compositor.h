// The screen compositor: what a screen shows now, as pixels.
//
// compositeScreen draws, at the screen's scale (its size in points times its scale, rounded, in pixels):
// opaque black, then every visible window of the screen in window-level order (back to front), each at its
// frame's origin and upright, as UIKit's layer renderer draws it, with effect views' backdrops: an
// effect view shows the backdrop of its blur style (cg/blur.h, at the screen's scale) of everything
// composited under it so far (the windows below, what lies below it in its own window, and what enclosing
// translucent groups have drawn), within its bounds cut to the screen and to the bounds of clipping
// ancestors. The result is opaque; an empty or oversized screen (over 16384 pixels a side) gives an empty
// bitmap.
//
// Main thread only: it reads the view tree and the opacities animations show now.
#pragma once

#include "cg/bitmap.h"
#include "uikit/views.h"

namespace ui {

cg::Bitmap compositeScreen(const Screen& screen);

// The windows at the system's levels (kSystemWindowLevel and above: the lock screen and the status bar) lie
// over every app's screen: an app's screen `beneath` them is composited without those windows, and another
// app's system windows are composited `over` those pixels (a picture of the screen's size at its scale) in
// place of the black, alone. The device shows the lock screen sliding over the app in front that way.
inline constexpr double kSystemWindowLevel = 1000;
struct Layers {
  const cg::Bitmap* over = nullptr;  // draw the system windows alone over these pixels
  bool beneath = false;              // leave the system windows out
};
cg::Bitmap compositeScreen(const Screen& screen, const Layers& layers);

// What the main screen shows now.
cg::Bitmap compositeScreen();

}  // namespace ui
