// What an app process answers about its screen: the same requests from SpringBoard's and Settings' agents,
// each showing its own app's windows through the one compositor (uikit/compositor.h).
#pragma once

#include "channel.h"

namespace sim {

// "render FILE [FACTOR]": writes the screen now as a PNG, FACTOR times smaller (box-filtered); replies
// {"size": [w, h]}.
Handler renderHandler();

}  // namespace sim
