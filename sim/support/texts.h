// The texts the screen shows now, as the simulator's state lists them.
#pragma once

#include "json.h"
#include "uikit/views.h"

namespace sim {

// Every label drawn on `screen` now, back to front (windows by level, then each window's layers in drawing
// order), as {"text": …, "frame": [x, y, w, h], "alpha": …}: the frame in screen points, the alpha the one it
// is drawn with (its own and its ancestors' opacities as shown now, animations included). Labels that are
// hidden, fully transparent, without text, or wholly off the screen or outside a clipping ancestor are left
// out.
Json screenTexts(const ui::Screen& screen);

}  // namespace sim
