// What an app process answers about its screen: the same requests from SpringBoard's and Settings' agents,
// each showing its own app's windows through the one compositor (uikit/compositor.h).
#pragma once

#include "channel.h"

namespace sim {

// "render FILE [FACTOR [pixels PATH]]" (FACTOR and TOP as JSON numbers): writes the screen now (JPEG for a
// ".jpg" file, else PNG), FACTOR times smaller (box-filtered); replies {"size": [w, h]}, and "dueIn": the
// seconds until the app's next block falls due, when one waits (without one, its screen holds still until
// something comes from outside). "pixels PATH" writes no file: the screen's rows (as cg/bitmap.h lays them
// out) go into the file at PATH, which the simulator encodes and writes as FILE (a render), or compares and
// sends (the live view's frames). "under PATH TOP" after all that: from TOP (in points) down, the screen
// shows the pixels another app put into the file at PATH (the lock screen sliding up over the app in front).
Handler renderHandler();

}  // namespace sim
