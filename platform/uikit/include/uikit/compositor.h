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

// What the main screen shows now.
cg::Bitmap compositeScreen();

}  // namespace ui
