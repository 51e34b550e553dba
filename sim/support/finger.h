// The finger's requests, answered the same way by every app of the device (uikit/touch.h delivers them):
//
//   ["touch", "down", X, Y, LEVEL?]    a finger down at (X, Y) in screen points, on the windows at LEVEL and
//                                      above; replies "taken": whether a view there took the touch
//   ["touch", "move", X, Y, SECONDS]   the finger moved there over SECONDS, one move each 1/60 s of the app's
//                                      clock
//   ["touch", "up"]                    the finger lifted
//   ["tap", X, Y, LEVEL?]              down and up at once; replies "taken"
//
// Before each, `prepare` runs (a layout pass, so that what is touched is what shows); after each, what the
// app's main queue holds without a delay has run, and `outcome` adds to the reply what the touch did
// (Settings opened, Apply's restart launched), or says what went wrong with it.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/expected.h"
#include "channel.h"

namespace sim {

using TouchOutcome = std::function<base::Status(Json& reply)>;

void addFingerHandlers(std::map<std::string, Handler>& handlers, std::function<void()> prepare,
                       TouchOutcome outcome);

}  // namespace sim
