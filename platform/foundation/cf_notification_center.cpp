// The Darwin notification centre in Core Foundation's shape, over the cross-process transport.
#include <map>
#include <string>

#include "base/never_destroyed.h"
#include "base/thread_safety.h"
#include "darwin/notify.h"
#include "foundation/CFNotificationCenter.h"
#include "foundation/objects.h"

struct __CFNotificationCenter {};

CFStringRef CFSTR(const char* text) {
  static base::Mutex lock;
  // Constant strings live for the process.
  static base::NeverDestroyed<std::map<std::string, objc::id>> constants VITREO_GUARDED_BY(lock);
  base::MutexLock guard(lock);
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
  auto text = fnd::text(CFBridgingToObject(name));
  if (!center || !callback || !text) return;
  // The name handed to the callback lives for the process, whatever the caller's string does.
  CFStringRef delivered = CFSTR(text->c_str());
  darwin::addObserver(*text, [center, observer, callback, delivered](const std::string&) {
    callback(center, const_cast<void*>(observer), delivered, nullptr, nullptr);
  });
}

void CFNotificationCenterPostNotification(CFNotificationCenterRef center, CFStringRef name, const void*,
                                          CFDictionaryRef, bool) {
  auto text = fnd::text(CFBridgingToObject(name));
  // A name the transport refuses (empty, or longer than it carries) is dropped: the call has no result to
  // say so.
  if (center && text) (void)darwin::post(*text);
}
