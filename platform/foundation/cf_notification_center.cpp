// The Darwin notification centre in Core Foundation's shape, over the cross-process transport.
#include <map>
#include <mutex>
#include <string>

#include "darwin/notify.h"
#include "foundation/CFNotificationCenter.h"
#include "foundation/objects.h"

struct __CFNotificationCenter {};

CFStringRef CFSTR(const char* text) {
  static std::mutex lock;
  static auto* constants = new std::map<std::string, objc::id>();  // constant strings live for the process
  std::lock_guard guard(lock);
  objc::id& s = (*constants)[text];
  if (!s) s = fnd::string(text);
  return s.get();
}

CFNotificationCenterRef CFNotificationCenterGetDarwinNotifyCenter() {
  static __CFNotificationCenter center;
  return &center;
}

void CFNotificationCenterAddObserver(CFNotificationCenterRef center, const void* observer,
                                     CFNotificationCallback callback, CFStringRef name, const void*,
                                     CFNotificationSuspensionBehavior) {
  auto text = fnd::text(objc::id(const_cast<objc::Object*>(name)));
  if (!center || !callback || !text) return;
  darwin::addObserver(*text, [center, observer, callback](const std::string& posted) {
    callback(center, const_cast<void*>(observer), CFSTR(posted.c_str()), nullptr, nullptr);
  });
}

void CFNotificationCenterPostNotification(CFNotificationCenterRef center, CFStringRef name, const void*,
                                          CFDictionaryRef, bool) {
  auto text = fnd::text(objc::id(const_cast<objc::Object*>(name)));
  if (center && text) darwin::post(*text);
}
