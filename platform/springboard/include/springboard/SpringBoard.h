// SpringBoard's own classes, as code inside SpringBoard sees them: names and messages.
#pragma once

#include "uikit/UIKit.h"

// Gives typed names to SpringBoard's classes and messages, so callers can write msg::view style
// calls that the compiler checks against a signature. The classes are looked up by the strings
// here, which must match those given to ClassBuilder at registration.
inline constexpr objc::ClassNamed<"SBMediaController"> SBMediaController;
inline constexpr objc::ClassNamed<"SBDashBoardViewController"> SBDashBoardViewController;
inline constexpr objc::ClassNamed<"SBHomeScreenView"> SBHomeScreenView;
inline constexpr objc::ClassNamed<"_SBWallpaperWindow"> _SBWallpaperWindow;
inline constexpr objc::ClassNamed<"SBFWallpaperView"> SBFWallpaperView;
inline constexpr objc::ClassNamed<"SBIconController"> SBIconController;

namespace msg {
using objc::id;
using objc::Message;
inline constexpr Message<"sharedInstance", id()> sharedInstance;
inline constexpr Message<"setNowPlayingInfo:", void(id)> setNowPlayingInfo;
inline constexpr Message<"nowPlayingInfo", id()> nowPlayingInfo;
inline constexpr Message<"setAuthenticated:", void(bool)> setAuthenticated;
inline constexpr Message<"isAuthenticated", bool()> isAuthenticated;
inline constexpr Message<"homescreenIconViewMap", id()> homescreenIconViewMap;
inline constexpr Message<"iconModel", id()> iconModel;
// The colon is part of the selector and marks its one argument; without it the string would name a
// different message.
inline constexpr Message<"applicationIconForBundleIdentifier:", id(id)> applicationIconForBundleIdentifier;
inline constexpr Message<"getIconImage:", id(int32_t)> getIconImage;
}  // namespace msg
