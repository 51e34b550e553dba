// The tweak's cached settings (TweakSettings, declared with what the library exports), read from the
// preference domain the pane writes.
//
// Filled by reloadSettings at load, before any replacement is installed, and again on every
// "com.ondrel.vitreo-prefsreload". Written and read on SpringBoard's main thread only, without locks.
#pragma once

#include "SpringBoard.h"
#include "vitreo/exports.h"

// Refills TweakSettings from the store; shaped as a Darwin notification callback and ignores its arguments.
void reloadSettings(CFNotificationCenterRef center, void* observer, CFStringRef name, const void* object,
                    CFDictionaryRef userInfo);

// The stored value of `key` in `domain` when it is of the kind `kind`; nil when absent or of another kind, so
// that a value the tweak cannot read takes the key's default.
id storedValue(const char* key, const char* domain, objc::Class kind);
