// The tweak's cached settings, read from the preference domain the pane writes.
//
// Filled by reloadSettings at load, before any replacement is installed, and again on every
// "com.ondrel.vitreo-prefsreload". Written and read on SpringBoard's main thread only, without locks.
#pragma once

#include "SpringBoard.h"

struct TweakSettingsRecord {
  float blurAlpha;          // "blurslid": the overlay's opacity
  bool customColorEnabled;  // "customenabled": tint the overlay with "blurcolor"
  bool darkBlurEnabled;     // "darkblurenabled": dark blur, else light
  bool musicColorEnabled;   // "musiccolorenabled": show the panel tinted with the artwork's colour
};

extern "C" __attribute__((visibility("default"))) TweakSettingsRecord TweakSettings;

inline constexpr const char* kPreferencesDomain = "com.ondrel.vitreo";
inline constexpr const char* kPreferencesPath = "/var/mobile/Library/Preferences/com.ondrel.vitreo.plist";
inline constexpr const char* kReloadNotification = "com.ondrel.vitreo-prefsreload";
inline constexpr const char* kMusicNotification = "com.ondrel.vitreo/music";

// Refills TweakSettings from the store; shaped as a Darwin notification callback and ignores its arguments.
void reloadSettings(CFNotificationCenterRef center, void* observer, CFStringRef name, const void* object,
                    CFDictionaryRef userInfo);

// The stored value of `key` in `domain` when it is of the kind `kind`; nil when absent or of another kind, so
// that a value the tweak cannot read takes the key's default.
id storedValue(const char* key, const char* domain, objc::Class kind);
