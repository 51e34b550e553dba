// Method replacement, as tweaks ask for it.
//
// MSHookMessageEx(cls, sel, replacement, &slot): afterwards instances of `cls` answer `sel` with
// `replacement`, and `slot` holds what they answered with before (the class's own implementation or an
// inherited one), which the replacement calls to reach the host. For a missing class or selector nothing is
// installed and the slot is set to null, so a replacement never runs without its saved implementation. The
// slot is written before the replacement is installed. Meant for load time; it is safe against sends on
// other threads, which answer with the implementation before or after it (see objc/runtime.h).
#pragma once

#include "objc/runtime.h"

void MSHookMessageEx(objc::Class cls, objc::SEL sel, objc::IMP replacement, objc::IMP* slot);

// The same for a typed replacement and slot: `static void (*orig)(id, SEL); MSHookMessageEx(c, s, &mine,
// &orig);`
template <class R, class... A>
void MSHookMessageEx(objc::Class cls, objc::SEL sel, R (*replacement)(A...), R (**slot)(A...)) {
  MSHookMessageEx(cls, sel, reinterpret_cast<objc::IMP>(replacement), reinterpret_cast<objc::IMP*>(slot));
}
