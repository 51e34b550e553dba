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
  // The test is on the object, not on its number, so a stored 0 is kept as fully transparent and
  // 0.8 applies only when no number is stored.
  id blurslid = storedValue("blurslid", kPreferencesPath, NSNumber);
  TweakSettings.blurAlpha = blurslid ? msg::floatValue(blurslid) : 0.8f;

  id customenabled = storedValue("customenabled", kPreferencesPath, NSNumber);
  TweakSettings.customColorEnabled = customenabled ? msg::boolValue(customenabled) : false;

  // The one switch that is on by default.
  id darkblurenabled = storedValue("darkblurenabled", kPreferencesPath, NSNumber);
  TweakSettings.darkBlurEnabled = darkblurenabled ? msg::boolValue(darkblurenabled) : true;

  id musiccolorenabled = storedValue("musiccolorenabled", kPreferencesPath, NSNumber);
  TweakSettings.musicColorEnabled = musiccolorenabled ? msg::boolValue(musiccolorenabled) : false;
}
