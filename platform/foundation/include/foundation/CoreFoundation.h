// Core Foundation's object references, bridged with Foundation: a CFStringRef is an NSString, a
// CFDictionaryRef an NSDictionary. References are borrowed unless a function says otherwise.
#pragma once

#include "objc/object.h"

using CFTypeRef = const objc::Object*;
using CFStringRef = const objc::Object*;
using CFDictionaryRef = const objc::Object*;
using CFIndex = long;

// A constant string that lives for the whole process: CFSTR("com.ondrel.vitreo-prefsreload").
CFStringRef CFSTR(const char* text);

// The Foundation object behind a Core Foundation reference (a new strong reference).
inline objc::id CFBridgingToObject(CFTypeRef ref) {
  return objc::id(const_cast<objc::Object*>(ref));
}
