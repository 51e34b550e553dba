// NTFManager: icon pictures by bundle identifier, and cached representative colours of pictures per mode.
//
// One shared instance per process, made on first use; every way of obtaining one (sharedInstance, alloc then
// init, new) gives it. Its stores belong to the main thread: call it there. Colours are worked out on the
// global queue and handed to completions on the main queue, always after the call has returned.
//
// The class, its modes and its messages are declared with what the library exports for tools
// (vitreo/exports.h).
#pragma once

#include "SpringBoard.h"
#include "vitreo/exports.h"
