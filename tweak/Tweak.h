// State shared by the tweak's replaced and added methods: the library-wide globals, the slots that hold the
// host's saved implementations, and the methods the method table installs.
//
// Globals and slots are written on SpringBoard's main thread (slots only while tweakInit runs) and never
// cleared. The globals are exported under their own names so that tools inspecting SpringBoard can read them.
#pragma once

#include "SpringBoard.h"

extern "C" {
__attribute__((visibility(
    "default"))) extern id mainWindowRef;  // the SBHomeScreenView that last moved to or from a window
__attribute__((visibility("default"))) extern id image;  // the latest home-screen picture
__attribute__((visibility("default"))) extern id test;   // the SBFWallpaperView laid out last
}

// Saved host implementations, one per replaced method.
extern void (*orig_setNowPlayingInfo)(id, SEL, id);
extern void (*orig_viewDidLoad)(id, SEL);
extern void (*orig_viewWillAppear)(id, SEL, bool);
extern void (*orig_setAuthenticated)(id, SEL, bool);
extern void (*orig_didMoveToWindow)(id, SEL);
extern void (*orig_setWindowLevel)(id, SEL, double);
extern void (*orig_layoutSubviews)(id, SEL);

// Replacements and added methods of SBDashBoardViewController (LockScreen.cpp, NowPlaying.cpp).
void replaced_viewDidLoad(id self, SEL _cmd);
void replaced_viewWillAppear(id self, SEL _cmd, bool animated);
void replaced_setAuthenticated(id self, SEL _cmd, bool authenticated);
void replaced_setNowPlayingInfo(id self, SEL _cmd, id info);
void musicvitreo(id self, SEL _cmd, id notification);

// The four properties added to SBDashBoardViewController.
id blur(id self, SEL _cmd);
void setBlur(id self, SEL _cmd, id value);
id myImageView(id self, SEL _cmd);
void setMyImageView(id self, SEL _cmd, id value);
id snapshotImageView(id self, SEL _cmd);
void setSnapshotImageView(id self, SEL _cmd, id value);
id myBox(id self, SEL _cmd);
void setMyBox(id self, SEL _cmd, id value);

// The same properties as messages, for the tweak's own use.
namespace msg {
inline constexpr objc::Message<"blur", id()> blur;
inline constexpr objc::Message<"setBlur:", void(id)> setBlur;
inline constexpr objc::Message<"myImageView", id()> myImageView;
inline constexpr objc::Message<"setMyImageView:", void(id)> setMyImageView;
inline constexpr objc::Message<"snapshotImageView", id()> snapshotImageView;
inline constexpr objc::Message<"setSnapshotImageView:", void(id)> setSnapshotImageView;
inline constexpr objc::Message<"myBox", id()> myBox;
inline constexpr objc::Message<"setMyBox:", void(id)> setMyBox;
inline constexpr objc::Message<"musicvitreo:", void(id)> musicvitreo;
}  // namespace msg
