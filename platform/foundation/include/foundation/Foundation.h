// Foundation as the tweak and the preference bundle see it: class names and the messages they answer.
//
//   id defaults = msg::standardUserDefaults(NSUserDefaults);
//   id value = msg::objectForKey_inDomain(defaults, "blurslid"_ns, "com.ondrel.vitreo"_ns);
//   float alpha = msg::floatValue(value);   // 0 for nil
//
// Everything here follows the object runtime's rules: a message to nil does nothing and yields zero or nil.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "objc/NSObject.h"

inline constexpr objc::ClassNamed<"NSString"> NSString;
inline constexpr objc::ClassNamed<"NSNumber"> NSNumber;
inline constexpr objc::ClassNamed<"NSData"> NSData;
inline constexpr objc::ClassNamed<"NSArray"> NSArray;
inline constexpr objc::ClassNamed<"NSMutableArray"> NSMutableArray;
inline constexpr objc::ClassNamed<"NSDictionary"> NSDictionary;
inline constexpr objc::ClassNamed<"NSMutableDictionary"> NSMutableDictionary;
inline constexpr objc::ClassNamed<"NSUserDefaults"> NSUserDefaults;
inline constexpr objc::ClassNamed<"NSNotification"> NSNotification;
inline constexpr objc::ClassNamed<"NSNotificationCenter"> NSNotificationCenter;
inline constexpr objc::ClassNamed<"NSTask"> NSTask;

// A string object with this text: "com.ondrel.vitreo"_ns.
objc::id operator""_ns(const char* text, size_t length);

namespace msg {
using objc::id;
using objc::Message;
using objc::SEL;

// Strings
inline constexpr Message<"UTF8String", const char*()> UTF8String;
inline constexpr Message<"length", uint64_t()> length;
inline constexpr Message<"stringWithUTF8String:", id(const char*)> stringWithUTF8String;

// Numbers (the value readers are answered by NSNumber)
inline constexpr Message<"floatValue", float()> floatValue;
inline constexpr Message<"doubleValue", double()> doubleValue;
inline constexpr Message<"boolValue", bool()> boolValue;
inline constexpr Message<"longLongValue", int64_t()> longLongValue;
inline constexpr Message<"numberWithFloat:", id(float)> numberWithFloat;
inline constexpr Message<"numberWithDouble:", id(double)> numberWithDouble;
inline constexpr Message<"numberWithBool:", id(bool)> numberWithBool;
inline constexpr Message<"numberWithLongLong:", id(int64_t)> numberWithLongLong;

// Collections
inline constexpr Message<"count", uint64_t()> count;
inline constexpr Message<"objectAtIndex:", id(uint64_t)> objectAtIndex;
inline constexpr Message<"addObject:", void(id)> addObject;
inline constexpr Message<"array", id()> array;
inline constexpr Message<"dictionary", id()> dictionary;
inline constexpr Message<"objectForKey:", id(id)> objectForKey;
inline constexpr Message<"setObject:forKey:", void(id, id)> setObject_forKey;
inline constexpr Message<"removeObjectForKey:", void(id)> removeObjectForKey;
inline constexpr Message<"mutableCopy", id()> mutableCopy;

// User defaults: a domain is a name ("com.ondrel.vitreo") or the absolute path of its property list
// ("/var/mobile/Library/Preferences/com.ondrel.vitreo.plist"); both reach the same stored values. Every
// lookup reads the current stored state; a write replaces the file atomically.
inline constexpr Message<"standardUserDefaults", id()> standardUserDefaults;
inline constexpr Message<"objectForKey:inDomain:", id(id, id)> objectForKey_inDomain;
inline constexpr Message<"setObject:forKey:inDomain:", void(id, id, id)> setObject_forKey_inDomain;
inline constexpr Message<"removeObjectForKey:inDomain:", void(id, id)> removeObjectForKey_inDomain;

// The default notification centre: delivered synchronously on the posting thread, before the post returns.
// Observers are held weakly; an observer that has gone away is skipped.
inline constexpr Message<"defaultCenter", id()> defaultCenter;
inline constexpr Message<"addObserver:selector:name:object:", void(id, SEL, id, id)>
    addObserver_selector_name_object;
inline constexpr Message<"removeObserver:", void(id)> removeObserver;
inline constexpr Message<"postNotificationName:object:userInfo:", void(id, id, id)>
    postNotificationName_object_userInfo;
inline constexpr Message<"postNotificationName:object:", void(id, id)> postNotificationName_object;
inline constexpr Message<"name", id()> name;
inline constexpr Message<"object", id()> object;
inline constexpr Message<"userInfo", id()> userInfo;

// Tasks: a program of the device started as a process of its own (foundation/task.h). `launch` returns at
// once; the launch path is a device path ("/usr/bin/killall"), the arguments an array of strings. A task
// launches once; a launch that cannot start does nothing.
inline constexpr Message<"launchPath", id()> launchPath;
inline constexpr Message<"setLaunchPath:", void(id)> setLaunchPath;
inline constexpr Message<"arguments", id()> arguments;
inline constexpr Message<"setArguments:", void(id)> setArguments;
inline constexpr Message<"launch", void()> launch;
inline constexpr Message<"isRunning", bool()> isRunning;
inline constexpr Message<"processIdentifier", int32_t()> processIdentifier;
inline constexpr Message<"waitUntilExit", void()> waitUntilExit;
inline constexpr Message<"terminationStatus", int32_t()> terminationStatus;
}  // namespace msg

// A constant string named in code (NSForegroundColorAttributeName), made on first use and kept for the
// process.
template <objc::SelectorName Text>
struct NSStringConstant {
  operator objc::id() const {
    static const objc::id constant = msg::stringWithUTF8String(NSString, Text.text);
    return constant;
  }
};

// Collection literals, @[a, b] and @{key: value}: immutable collections of these objects (nil ones are left
// out).
inline objc::id NSArrayLiteral(std::initializer_list<objc::id> items) {
  objc::id array = msg::array(NSMutableArray);
  for (const objc::id& item : items) msg::addObject(array, item);
  return msg::copy(array);
}
inline objc::id NSDictionaryLiteral(std::initializer_list<std::pair<objc::id, objc::id>> entries) {
  objc::id dictionary = msg::dictionary(NSMutableDictionary);
  for (const auto& [key, value] : entries) msg::setObject_forKey(dictionary, value, key);
  return msg::copy(dictionary);
}
