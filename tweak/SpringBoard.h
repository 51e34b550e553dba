// What the tweak uses of SpringBoard and the platform: SpringBoard's private classes and their messages, next
// to the public frameworks.
#pragma once

#include "foundation/CFNotificationCenter.h"
#include "foundation/Foundation.h"
#include "objc/runtime.h"
#include "substrate/substrate.h"
#include "uikit/UIKit.h"

using objc::id;
using objc::nil;
using objc::SEL;

inline constexpr objc::ClassNamed<"SBMediaController"> SBMediaController;
inline constexpr objc::ClassNamed<"SBDashBoardViewController"> SBDashBoardViewController;
inline constexpr objc::ClassNamed<"SBHomeScreenView"> SBHomeScreenView;
inline constexpr objc::ClassNamed<"_SBWallpaperWindow"> _SBWallpaperWindow;
inline constexpr objc::ClassNamed<"SBFWallpaperView"> SBFWallpaperView;

namespace msg {
inline constexpr objc::Message<"setNowPlayingInfo:", void(id)> setNowPlayingInfo;
inline constexpr objc::Message<"setAuthenticated:", void(bool)> setAuthenticated;
}  // namespace msg

inline constexpr objc::ClassNamed<"SBIconController"> SBIconController;

namespace msg {
inline constexpr objc::Message<"sharedInstance", id()> sharedInstance;
inline constexpr objc::Message<"homescreenIconViewMap", id()> homescreenIconViewMap;
inline constexpr objc::Message<"iconModel", id()> iconModel;
inline constexpr objc::Message<"applicationIconForBundleIdentifier:", id(id)>
    applicationIconForBundleIdentifier;
inline constexpr objc::Message<"getIconImage:", id(int32_t)> getIconImage;
}  // namespace msg
