// Load-time set-up: the settings, the reload observer and the method table, and the capture replacements.
#include "Tweak.h"

#include "Settings.h"
#include "objc/define.h"

// Connects the tweak to its host as the library loads: settings first, then the reload observer,
// then the hooks. The capture replacements below note the latest home-screen and wallpaper views
// in these globals, and the lock-screen replacements later draw pictures from them. Until a
// capture has run they are nil, which readers must expect.
id mainWindowRef;
id image;
id test;

void (*orig_setNowPlayingInfo)(id, SEL, id);
void (*orig_viewDidLoad)(id, SEL);
void (*orig_viewWillAppear)(id, SEL, bool);
void (*orig_setAuthenticated)(id, SEL, bool);
void (*orig_didMoveToWindow)(id, SEL);
void (*orig_setWindowLevel)(id, SEL, double);
void (*orig_layoutSubviews)(id, SEL);

// ---- Capture replacements
// ------------------------------------------------------------------------------------

static void replaced_didMoveToWindow(id self, SEL _cmd) {
  orig_didMoveToWindow(self, _cmd);
  // The message also arrives when the view leaves a window, so the view noted here may have none;
  // readers ask for its window before drawing it.
  mainWindowRef = self;
}

// The level asked for is ignored: whatever the host passes, the window gets -3.
static void replaced_setWindowLevel(id self, SEL _cmd, double) {
  orig_setWindowLevel(self, _cmd, -3.0);
}

static void replaced_layoutSubviews(id self, SEL _cmd) {
  orig_layoutSubviews(self, _cmd);
  // With several wallpaper views, the one laid out last is kept.
  test = self;
}

// ---- Method table
// --------------------------------------------------------------------------------------------

__attribute__((constructor)) static void tweakInit() {
  reloadSettings(nullptr, nullptr, nullptr, nullptr, nullptr);
  // Coalescing loses nothing, since one reload reads every setting afresh.
  CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), nullptr, reloadSettings,
                                  CFSTR(kReloadNotification), nullptr,
                                  CFNotificationSuspensionBehaviorCoalesce);

  MSHookMessageEx(objc::objc_getClass("SBMediaController"), msg::setNowPlayingInfo,
                  &replaced_setNowPlayingInfo, &orig_setNowPlayingInfo);

  objc::Class dashBoard = objc::objc_getClass("SBDashBoardViewController");
  MSHookMessageEx(dashBoard, msg::viewDidLoad, &replaced_viewDidLoad, &orig_viewDidLoad);
  MSHookMessageEx(dashBoard, msg::viewWillAppear, &replaced_viewWillAppear, &orig_viewWillAppear);
  MSHookMessageEx(dashBoard, msg::setAuthenticated, &replaced_setAuthenticated, &orig_setAuthenticated);
  // The host class has no such method. It must exist before a controller loads its view, because
  // viewDidLoad registers it as the selector for the music notification.
  objc::addMethod(dashBoard, msg::musicvitreo, &musicvitreo);
  // These four give each controller a place for the views the replacements add, so that a later
  // call can find and remove them.
  objc::addAssociatedProperty(dashBoard, msg::blur, msg::setBlur);
  objc::addAssociatedProperty(dashBoard, msg::myImageView, msg::setMyImageView);
  objc::addAssociatedProperty(dashBoard, msg::snapshotImageView, msg::setSnapshotImageView);
  objc::addAssociatedProperty(dashBoard, msg::myBox, msg::setMyBox);

  MSHookMessageEx(objc::objc_getClass("SBHomeScreenView"), msg::didMoveToWindow, &replaced_didMoveToWindow,
                  &orig_didMoveToWindow);
  MSHookMessageEx(objc::objc_getClass("_SBWallpaperWindow"), msg::setWindowLevel, &replaced_setWindowLevel,
                  &orig_setWindowLevel);
  MSHookMessageEx(objc::objc_getClass("SBFWallpaperView"), msg::layoutSubviews, &replaced_layoutSubviews,
                  &orig_layoutSubviews);
}
