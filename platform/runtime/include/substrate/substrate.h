// Method replacement, as tweaks ask for it.
//
// MSHookMessageEx(cls, sel, replacement, &slot): afterwards instances of `cls` answer `sel` with
// `replacement`, and `slot` holds what they answered with before (the class's own implementation or an
// inherited one), which the replacement calls to reach the host. For a missing class or selector nothing is
// installed and the slot is set to null, so a replacement never runs without its saved implementation. The
// slot is written before the replacement is installed. Meant for load time; it is safe against sends on
// other threads, which answer with the implementation before or after it (see objc/runtime.h).
//
// A typed replacement is checked as it is installed: its C++ signature must give the method's type string,
// as a send's must. A mismatch installs nothing and leaves the slot null, and is refused loudly, as a send's
// is (in debug builds the program stops, naming both encodings). Name the selector through its typed message
// where one is declared, and the compiler checks the replacement against that declaration too:
//
//   static void (*orig_viewDidLoad)(id, SEL);
//   MSHookMessageEx(cls, msg::viewDidLoad, &replaced_viewDidLoad, &orig_viewDidLoad);
#pragma once

#include <string_view>

#include "objc/runtime.h"

// The untyped form: nothing to check the replacement against, so it is installed as given.
void MSHookMessageEx(objc::Class cls, objc::SEL sel, objc::IMP replacement, objc::IMP* slot);

namespace objc::detail {
// The hook with the replacement's type string (empty: unchecked).
void hookMessage(Class cls, SEL sel, IMP replacement, IMP* slot, std::string_view types);
}  // namespace objc::detail

// A typed replacement and slot, by selector: `static void (*orig)(id, SEL); MSHookMessageEx(c, s, &mine,
// &orig);`
template <class R, class... A>
void MSHookMessageEx(objc::Class cls, objc::SEL sel, R (*replacement)(objc::id, objc::SEL, A...),
                     R (**slot)(objc::id, objc::SEL, A...)) {
  objc::detail::hookMessage(cls, sel, reinterpret_cast<objc::IMP>(replacement),
                            reinterpret_cast<objc::IMP*>(slot), objc::methodEncoding<R, A...>());
}

// The same by typed message: the replacement must have the message's implementation type.
template <objc::SelectorName Name, class R, class... A>
void MSHookMessageEx(objc::Class cls, const objc::Message<Name, R(A...)>& message,
                     typename objc::Message<Name, R(A...)>::Implementation replacement,
                     typename objc::Message<Name, R(A...)>::Implementation* slot) {
  MSHookMessageEx(cls, message.sel(), replacement, slot);
}
