// The texts the screen shows now, as the simulator's state lists them.
#pragma once

#include "json.h"
#include "uikit/views.h"

namespace sim {

// Every label drawn on `screen` now, back to front (uikit/shown_labels.h), as {"text": …, "frame": [x, y, w,
// h], "alpha": …}, the frame in screen points.
Json screenTexts(const ui::Screen& screen);

}  // namespace sim
