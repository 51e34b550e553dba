// Load-time set-up: the settings, the reload observer and the method table, and the capture replacements.
#include "Tweak.h"

#include <cstdio>
#include <string>

#include "Settings.h"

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

// ---- Added properties: associated objects keyed by the getter's address
// ------------------------------------

id blur(id self, SEL) {
  return objc::objc_getAssociatedObject(self, reinterpret_cast<const void*>(&blur));
}
void setBlur(id self, SEL, id value) {
  objc::objc_setAssociatedObject(self, reinterpret_cast<const void*>(&blur), value,
                                 objc::OBJC_ASSOCIATION_RETAIN_NONATOMIC);
}
id myImageView(id self, SEL) {
  return objc::objc_getAssociatedObject(self, reinterpret_cast<const void*>(&myImageView));
}
void setMyImageView(id self, SEL, id value) {
  objc::objc_setAssociatedObject(self, reinterpret_cast<const void*>(&myImageView), value,
                                 objc::OBJC_ASSOCIATION_RETAIN_NONATOMIC);
}
id snapshotImageView(id self, SEL) {
  return objc::objc_getAssociatedObject(self, reinterpret_cast<const void*>(&snapshotImageView));
}
void setSnapshotImageView(id self, SEL, id value) {
  objc::objc_setAssociatedObject(self, reinterpret_cast<const void*>(&snapshotImageView), value,
                                 objc::OBJC_ASSOCIATION_RETAIN_NONATOMIC);
}
id myBox(id self, SEL) {
  return objc::objc_getAssociatedObject(self, reinterpret_cast<const void*>(&myBox));
}
void setMyBox(id self, SEL, id value) {
  objc::objc_setAssociatedObject(self, reinterpret_cast<const void*>(&myBox), value,
                                 objc::OBJC_ASSOCIATION_RETAIN_NONATOMIC);
}

// ---- Capture replacements
// ------------------------------------------------------------------------------------

static void replaced_didMoveToWindow(id self, SEL _cmd) {
  orig_didMoveToWindow(self, _cmd);
  mainWindowRef = self;
}

static void replaced_setWindowLevel(id self, SEL _cmd, double) {
  orig_setWindowLevel(self, _cmd, -3.0);
}

static void replaced_layoutSubviews(id self, SEL _cmd) {
  orig_layoutSubviews(self, _cmd);
  test = self;
}

// ---- Method table
// --------------------------------------------------------------------------------------------

// A property accessor's type string: a template ("%s@:" or "v@:%s") with the property's type encoding.
static std::string propertyTypes(const char* pattern, const char* encoding) {
  char types[32];
  std::snprintf(types, sizeof types, pattern, encoding);
  return types;
}

static void addProperty(objc::Class cls, const char* getter, id (*get)(id, SEL), const char* setter,
                        void (*set)(id, SEL, id)) {
  objc::class_addMethod(cls, objc::sel_registerName(getter), reinterpret_cast<objc::IMP>(get),
                        propertyTypes("%s@:", "@").c_str());
  objc::class_addMethod(cls, objc::sel_registerName(setter), reinterpret_cast<objc::IMP>(set),
                        propertyTypes("v@:%s", "@").c_str());
}

__attribute__((constructor)) static void tweakInit() {
  reloadSettings(nullptr, nullptr, nullptr, nullptr, nullptr);
  CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), nullptr, reloadSettings,
                                  CFSTR(kReloadNotification), nullptr,
                                  CFNotificationSuspensionBehaviorCoalesce);

  MSHookMessageEx(objc::objc_getClass("SBMediaController"), objc::sel_registerName("setNowPlayingInfo:"),
                  &replaced_setNowPlayingInfo, &orig_setNowPlayingInfo);

  objc::Class dashBoard = objc::objc_getClass("SBDashBoardViewController");
  MSHookMessageEx(dashBoard, objc::sel_registerName("viewDidLoad"), &replaced_viewDidLoad, &orig_viewDidLoad);
  MSHookMessageEx(dashBoard, objc::sel_registerName("viewWillAppear:"), &replaced_viewWillAppear,
                  &orig_viewWillAppear);
  MSHookMessageEx(dashBoard, objc::sel_registerName("setAuthenticated:"), &replaced_setAuthenticated,
                  &orig_setAuthenticated);
  objc::class_addMethod(dashBoard, objc::sel_registerName("musicvitreo:"),
                        reinterpret_cast<objc::IMP>(&musicvitreo), "v@:@");
  addProperty(dashBoard, "blur", &blur, "setBlur:", &setBlur);
  addProperty(dashBoard, "myImageView", &myImageView, "setMyImageView:", &setMyImageView);
  addProperty(dashBoard, "snapshotImageView", &snapshotImageView,
              "setSnapshotImageView:", &setSnapshotImageView);
  addProperty(dashBoard, "myBox", &myBox, "setMyBox:", &setMyBox);

  MSHookMessageEx(objc::objc_getClass("SBHomeScreenView"), objc::sel_registerName("didMoveToWindow"),
                  &replaced_didMoveToWindow, &orig_didMoveToWindow);
  MSHookMessageEx(objc::objc_getClass("_SBWallpaperWindow"), objc::sel_registerName("setWindowLevel:"),
                  &replaced_setWindowLevel, &orig_setWindowLevel);
  MSHookMessageEx(objc::objc_getClass("SBFWallpaperView"), objc::sel_registerName("layoutSubviews"),
                  &replaced_layoutSubviews, &orig_layoutSubviews);
}
