// State shared by the tweak's replaced and added methods: the library-wide globals, the slots that hold the
// host's saved implementations, and the methods the method table installs.
//
// Globals and slots are written on SpringBoard's main thread (slots only while tweakInit runs) and never
// cleared. The globals (mainWindowRef, image, test) and the added methods' messages are declared with what
// the library exports for tools (vitreo/exports.h).
#pragma once

#include "SpringBoard.h"
#include "vitreo/exports.h"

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
