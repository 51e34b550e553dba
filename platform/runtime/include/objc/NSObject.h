// The root class NSObject and the messages every object answers.
//
// `alloc` makes an uninitialised instance of the receiving class, `init` initialises it (and may return
// another object, which callers must use instead), `new_` is both (the selector "new"). `copy` gives an
// independent copy for classes that have value semantics; for others it returns the receiver itself.
//
// Message names follow the selector: colons between parts become "_", the last colon is dropped
// ("addObserver:selector:name:object:" is msg::addObserver_selector_name_object); C++ keywords get a
// trailing "_" (msg::new_, msg::class_).
#pragma once

#include "objc/runtime.h"

namespace objc {
// The root class; registered when the platform library loads.
Class NSObjectClass();
}  // namespace objc

inline constexpr objc::ClassNamed<"NSObject"> NSObject;

namespace msg {
using objc::id;
using objc::Message;
inline constexpr Message<"alloc", id()> alloc;
inline constexpr Message<"init", id()> init;
inline constexpr Message<"new", id()> new_;
inline constexpr Message<"copy", id()> copy;
inline constexpr Message<"class", objc::Class()> class_;
inline constexpr Message<"isKindOfClass:", bool(objc::Class)> isKindOfClass;
inline constexpr Message<"respondsToSelector:", bool(objc::SEL)> respondsToSelector;
inline constexpr Message<"isEqual:", bool(id)> isEqual;
inline constexpr Message<"hash", uint64_t()> hash;
}  // namespace msg
