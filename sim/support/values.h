// Platform values as the simulator's state shows them.
#pragma once

#include "cg/CGGeometry.h"
#include "json.h"
#include "objc/object.h"

namespace sim {

// A UIColor as "#RRGGBBAA" (components rounded to 8 bits), or null.
Json colourText(const objc::id& colour);
// A rectangle as [x, y, width, height].
Json rect(CGRect r);

}  // namespace sim
