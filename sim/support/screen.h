// What an app process answers about its screen: the same requests from SpringBoard's and Settings' agents,
// each showing its own app's windows through the one compositor (uikit/compositor.h).
#pragma once

#include "channel.h"

namespace sim {

// "render FILE [FACTOR [live N | pixels PATH]]" (FACTOR, N and TOP as JSON numbers): writes the screen now
// (JPEG for a ".jpg" file, else PNG), FACTOR times smaller (box-filtered); replies {"size": [w, h]}, and
// "dueIn": the seconds until the app's next block falls due, when one waits (without one, its screen holds
// still until something comes from outside). "live N" is the live view's frame N: when this app made frame N
// - 1 too and the pixels are the same, nothing is written and the reply adds "same": true; FILE "-" is JPEG
// in the reply: "jpeg", base64. "pixels PATH" in place of "live N" writes no file: the screen's rows (as
// cg/bitmap.h lays them out) go into the file at PATH, which the simulator encodes and writes as FILE. "under
// PATH TOP" after all that: from TOP (in points) down, the screen shows the pixels another app put into the
// file at PATH (the lock screen sliding up over the app in front).
Handler renderHandler();

}  // namespace sim
