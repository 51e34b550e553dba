// NTFManager: icon pictures by bundle identifier, and cached representative colours of pictures per mode.
//
// One shared instance per process, made on first use; every way of obtaining one (sharedInstance, alloc then
// init, new) gives it. Its stores belong to the main thread: call it there. Colours are worked out on the
// global queue and handed to completions on the main queue, always after the call has returned.
#pragma once

#include <functional>

#include "SpringBoard.h"

inline constexpr objc::ClassNamed<"NTFManager"> NTFManager;

enum NTFColorMode : int64_t { NTFColorModeAverage = 0, NTFColorModePrimary = 1 };
using NTFColorCompletion = std::function<void(id colour)>;

namespace msg {
inline constexpr objc::Message<"colorCache", id()> colorCache;
inline constexpr objc::Message<"setColorCache:", void(id)> setColorCache;
inline constexpr objc::Message<"iconStore", id()> iconStore;
inline constexpr objc::Message<"setIconStore:", void(id)> setIconStore;
inline constexpr objc::Message<"lastArtworkColor", id()> lastArtworkColor;
inline constexpr objc::Message<"setLastArtworkColor:", void(id)> setLastArtworkColor;
inline constexpr objc::Message<"getIcon:", id(id)> getIcon;
inline constexpr objc::Message<"getDynamicColorForBundleIdentifier:withIconImage:mode:completion:",
                               void(id, id, int64_t, NTFColorCompletion)>
    getDynamicColorForBundleIdentifier_withIconImage_mode_completion;
}  // namespace msg
