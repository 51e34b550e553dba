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
// A value that came from a 32-bit float as the user set it: 0.8, not 0.800000011920929.
double shortest(double value);

}  // namespace sim
