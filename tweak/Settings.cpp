// Settings snapshot and reload.
#include "Settings.h"

// Turns four stored preferences into the plain record that the replacements read; a value that is
// absent or of the wrong kind gives way to its default.
TweakSettingsRecord TweakSettings;

id storedValue(const char* key, const char* domain, objc::Class kind) {
  id defaults = msg::standardUserDefaults(NSUserDefaults);
  id value = msg::objectForKey_inDomain(defaults, msg::stringWithUTF8String(NSString, key),
                                        msg::stringWithUTF8String(NSString, domain));
  return msg::isKindOfClass(value, kind) ? value : nil;
}

void reloadSettings(CFNotificationCenterRef, void*, CFStringRef, const void*, CFDictionaryRef) {
  using namespace vitreo::setting;

  id stored = storedValue(blurslid.key, kPreferencesPath, NSNumber);
  TweakSettings.blurAlpha = stored ? msg::floatValue(stored) : blurslid.absent;

  stored = storedValue(customenabled.key, kPreferencesPath, NSNumber);
  TweakSettings.customColorEnabled = stored ? msg::boolValue(stored) : customenabled.absent;

  stored = storedValue(darkblurenabled.key, kPreferencesPath, NSNumber);
  TweakSettings.darkBlurEnabled = stored ? msg::boolValue(stored) : darkblurenabled.absent;

  stored = storedValue(musiccolorenabled.key, kPreferencesPath, NSNumber);
  TweakSettings.musicColorEnabled = stored ? msg::boolValue(stored) : musiccolorenabled.absent;
}
