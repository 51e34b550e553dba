// Object properties defined by the runtime's helper: over a field of the C++ class, or over an associated
// object keyed by the getter's address.
#include <gtest/gtest.h>

#include <string>

#include "objc/NSObject.h"
#include "objc/define.h"

namespace {

using objc::Class;
using objc::id;
using objc::SEL;

// Shows when a property lets go of its value, which the getter alone could not tell.
std::string eventLog;
struct Logged : objc::Object {
  std::string name;
  explicit Logged(std::string n = "") : name(std::move(n)) {}
  ~Logged() override { eventLog += "dealloc(" + name + ") "; }
};
id logged(const char* name) {
  return objc::make<Logged>(name);
}

// `held` is the storage of the property over a field; the other properties have no member here.
struct Holder : objc::Object {
  id held;
};

namespace msg {
using namespace ::msg;
inline constexpr objc::Message<"held", id()> held;
inline constexpr objc::Message<"setHeld:", void(id)> setHeld;
inline constexpr objc::Message<"tag", id()> tag;
inline constexpr objc::Message<"setTag:", void(id)> setTag;
inline constexpr objc::Message<"note", id()> note;
inline constexpr objc::Message<"setNote:", void(id)> setNote;
}  // namespace msg

// Returns nil whatever was set, so a stored note that could be read back would betray a replaced
// getter.
id existingNote(id, SEL) {
  return id();
}

Class holderClass() {
  static Class cls = [] {
    // The `note` getter has to be on the class before the associated property of that name is
    // added below, or there would be no existing method to keep.
    Class c = objc::ClassBuilder<Holder>("PropertyHolder", objc::NSObjectClass())
                  .property<&Holder::held>(msg::held, msg::setHeld)
                  .imp(msg::note, &existingNote)
                  .cls();
    objc::addAssociatedProperty(c, msg::tag, msg::setTag);
    objc::addAssociatedProperty(c, msg::note, msg::setNote);
    return c;
  }();
  return cls;
}

struct Kind {
  const char* what;
  SEL getter, setter;
};
// Both kinds of storage go through the same test, so they must behave alike to a caller.
const Kind kKinds[] = {
    {"over a field", msg::held.sel(), msg::setHeld.sel()},
    {"over an associated object", msg::tag.sel(), msg::setTag.sel()},
};

// The selector is chosen at run time here, so the send spells out its result and argument types
// instead of using a typed message.
id get(const id& object, const Kind& kind) {
  return objc::objc_msgSend<id>(object, kind.getter);
}
void set(const id& object, const Kind& kind, id value) {
  objc::objc_msgSend<void, id>(object, kind.setter, std::move(value));
}

TEST(Properties, AreRetainingAccessorsWithObjectTypes) {
  for (const Kind& kind : kKinds) {
    // "@@:" returns an object and takes none; "v@:@" returns nothing and takes one object after
    // the selector.
    EXPECT_STREQ(objc::class_getMethodTypes(holderClass(), kind.getter), "@@:") << kind.what;
    EXPECT_STREQ(objc::class_getMethodTypes(holderClass(), kind.setter), "v@:@") << kind.what;

    // A fresh holder for each kind, so values and log start empty.
    id holder = msg::alloc(holderClass());
    eventLog.clear();
    EXPECT_EQ(get(holder, kind), nullptr) << kind.what << ": unset reads as nil";
    set(holder, kind, logged("a"));
    // The reference the getter returns ends with this statement. Were it kept, replacing "a" below
    // would not destroy it and the log would stay empty.
    EXPECT_EQ(objc::cast<Logged>(get(holder, kind))->name, "a") << kind.what;
    set(holder, kind, logged("b"));
    EXPECT_EQ(eventLog, "dealloc(a) ") << kind.what << ": the old value goes once replaced";
    EXPECT_EQ(objc::cast<Logged>(get(holder, kind))->name, "b") << kind.what;
    set(holder, kind, nullptr);
    EXPECT_EQ(eventLog, "dealloc(a) dealloc(b) ") << kind.what << ": nil clears";
    EXPECT_EQ(get(holder, kind), nullptr) << kind.what;

    set(holder, kind, logged("c"));
    // The holder has no other reference, so this ends it, and "c" must go with it.
    holder = nullptr;
    EXPECT_EQ(eventLog, "dealloc(a) dealloc(b) dealloc(c) ") << kind.what << ": the owner's end lets go";
  }
}

TEST(Properties, OverAssociatedObjectsAreKeyedByTheGetterAddress) {
  id holder = msg::alloc(holderClass());
  msg::setTag(holder, logged("tag"));
  msg::setHeld(holder, logged("held"));
  // The key is the address of the getter's implementation, not its selector, so code that knows
  // the class can reach the same value without sending the message.
  const void* key =
      reinterpret_cast<const void*>(objc::class_getMethodImplementation(holderClass(), msg::tag.sel()));
  EXPECT_EQ(objc::objc_getAssociatedObject(holder, key), msg::tag(holder));
  EXPECT_EQ(objc::cast<Logged>(msg::held(holder))->name, "held") << "each property keeps its own value";
}

TEST(Properties, LeaveAMethodTheClassAlreadyHas) {
  id holder = msg::alloc(holderClass());
  // The class defines no setter for the note, so this send relies on one having been added even
  // though the getter was left alone.
  msg::setNote(holder, logged("note"));
  EXPECT_EQ(msg::note(holder), nullptr) << "the class's own getter answers";
  EXPECT_EQ(objc::class_getMethodImplementation(holderClass(), msg::note.sel()),
            reinterpret_cast<objc::IMP>(&existingNote));
}

}  // namespace
