// The object runtime: classes registered by name, selectors, methods, message sending, method replacement and
// addition, and associated objects.
//
// A class has a name, a superclass, instance methods and (on its metaclass) class methods. A message looks
// its selector up on the receiver's class and then up the superclass chain, so a method replaced or added at
// any time takes effect at the next send. A message to nil does nothing and yields zero, false or nil.
//
// An implementation (IMP) is a plain function taking the receiver, the selector and the arguments:
//   void setFrame(objc::id self, objc::SEL _cmd, CGRect frame);
// Each method carries its type string; a send whose C++ signature does not match it is refused, and in debug
// builds it stops the program with a message naming the selector and both encodings.
//
// Thread safety: the registry and the method tables may be read and changed from any thread, also while other
// threads send. A send copies the method's implementation while it holds the runtime lock and calls it after
// dropping the lock, so a send that races with a replacement or an addition runs the method as it was before
// or as it is after, never a torn mixture; the lock is never held while an implementation runs.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <typeinfo>

#include "objc/encoding.h"
#include "objc/object.h"

namespace objc {

// Implementations are stored type-erased and called through the type of the send.
using IMP = void (*)();

// The unique selector of this name (selectors with the same name are the same pointer).
SEL sel_registerName(std::string_view name);
// The selector's name; "<null selector>" for null.
const char* sel_getName(SEL sel);

// Makes objects of a class on `alloc`. Classes inherit their superclass's factory.
using Factory = Object* (*)();

// A class as other code sees it. What the runtime keeps for a class (its method table, factory and instance
// count) is its own: every class object is made by the runtime, whose view of it is in its private header.
class ClassObject : public Object {
 public:
  const std::string& name() const;
  Class superclass() const;
  bool isMetaclass() const;
  // The metaclass, whose methods are the class methods; null for a metaclass.
  Class metaclass() const;
  bool isSubclassOf(Class other) const;
  // Instances of this class (not of subclasses) now alive.
  size_t instanceCount() const;

 private:
  // Only the runtime's own class record derives from this and makes class objects.
  friend struct ClassData;
  ClassObject() { makeImmortal(); }
};

// ---- Classes
// -------------------------------------------------------------------------------------------------

// The class of that name, or nil when none is registered.
Class objc_getClass(std::string_view name);
// The object's class (for a class object: its metaclass); nil for nil.
Class object_getClass(const id& object);
const char* class_getName(Class cls);
Class class_getSuperclass(Class cls);

// Registers a class under `name` with `superclass` (nil for a root class) and a factory for its instances
// (nil to inherit the superclass's). Returns the existing class, unchanged, if the name is taken.
Class objc_registerClass(std::string_view name, Class superclass, Factory factory = nullptr);
// Records that objects of C++ type `type` made with make<T>() belong to `cls`.
void objc_bindType(Class cls, const std::type_info& type);

// A new, uninitialised instance of `cls` (what `alloc` does); nil for nil or a class that cannot make one.
id class_createInstance(Class cls);

// ---- Methods
// -------------------------------------------------------------------------------------------------

// The implementation that instances of `cls` answer `sel` with (its own or inherited), or null.
IMP class_getMethodImplementation(Class cls, SEL sel);
// The type string of that method, or null.
const char* class_getMethodTypes(Class cls, SEL sel);
bool class_respondsToSelector(Class cls, SEL sel);
// Adds the method unless `cls` itself already has one for `sel` (an inherited one does not count).
// Returns whether it was added. Nil class or selector: nothing happens.
bool class_addMethod(Class cls, SEL sel, IMP imp, const char* types);
// Makes `cls` answer `sel` with `imp`; returns what it answered with before, or null (then nothing changed).
IMP class_replaceMethod(Class cls, SEL sel, IMP imp);

// ---- Associated objects
// --------------------------------------------------------------------------------------

enum objc_AssociationPolicy : uintptr_t {
  OBJC_ASSOCIATION_ASSIGN = 0,
  OBJC_ASSOCIATION_RETAIN_NONATOMIC = 1
};
// Stores `value` on `object` under `key` (an address); nil clears it. Only the retaining policy is provided.
void objc_setAssociatedObject(const id& object, const void* key, const id& value,
                              objc_AssociationPolicy policy);
id objc_getAssociatedObject(const id& object, const void* key);

// ---- Sending
// -------------------------------------------------------------------------------------------------

namespace detail {
// Finds the method for a send and checks its types; null when the receiver does not answer or types differ.
IMP lookupForSend(Class cls, SEL sel, const std::string& expectedTypes, const Object* receiver);
IMP lookupSuperForSend(Class cls, SEL sel, const std::string& expectedTypes, const Object* receiver);
}  // namespace detail

// [receiver sel args...]: nil receiver, unknown selector or mismatched types give R().
template <class R, class... A>
R objc_msgSend(const id& receiver, SEL sel, A... args) {
  if (!receiver) return R();
  IMP imp = detail::lookupForSend(receiver->isa(), sel, methodEncoding<R, A...>(), receiver.get());
  if (!imp) return R();
  return reinterpret_cast<R (*)(id, SEL, A...)>(imp)(receiver, sel, std::move(args)...);
}

// [super sel args...] from a method of `cls`: starts the lookup at cls's superclass (for class methods pass
// the metaclass).
template <class R, class... A>
R objc_msgSendSuper(Class cls, const id& receiver, SEL sel, A... args) {
  if (!receiver || !cls) return R();
  IMP imp = detail::lookupSuperForSend(cls, sel, methodEncoding<R, A...>(), receiver.get());
  if (!imp) return R();
  return reinterpret_cast<R (*)(id, SEL, A...)>(imp)(receiver, sel, std::move(args)...);
}

// A selector name fixed at compile time, usable as a template argument.
template <size_t N>
struct SelectorName {
  char text[N];
  constexpr SelectorName(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

// A message with its signature, as an interface declares it:
//   inline constexpr objc::Message<"setFrame:", void(CGRect)> setFrame;
//   msg::setFrame(view, frame);
template <SelectorName Name, class Signature>
struct Message;

template <SelectorName Name, class R, class... A>
struct Message<Name, R(A...)> {
  using Result = R;
  using Implementation = R (*)(id, SEL, A...);
  static SEL sel() {
    static const SEL cached = sel_registerName(Name.text);
    return cached;
  }
  static const char* name() { return Name.text; }
  static const std::string& types() { return methodEncoding<R, A...>(); }

  R operator()(const id& receiver, A... args) const {
    return objc_msgSend<R, A...>(receiver, sel(), std::move(args)...);
  }
  // [super ...] from a method defined on `cls`.
  R super(Class cls, const id& receiver, A... args) const {
    return objc_msgSendSuper<R, A...>(cls, receiver, sel(), std::move(args)...);
  }
};

// A class named at compile time and looked up when used, as a class name in code is:
//   inline constexpr objc::ClassNamed<"UIImageView"> UIImageView;
//   id view = msg::alloc(UIImageView);
template <SelectorName Name>
struct ClassNamed {
  static const char* name() { return Name.text; }
  static Class get() {
    static std::atomic<Class> cached{nullptr};
    Class cls = cached.load(std::memory_order_acquire);
    if (!cls) {
      cls = objc_getClass(Name.text);
      if (cls) cached.store(cls, std::memory_order_release);
    }
    return cls;
  }
  operator Class() const { return get(); }
  operator id() const { return id(get()); }
};

// Both string-keyed lookups of a class, as the platform offers them.
inline Class NSClassFromString(std::string_view name) {
  return objc_getClass(name);
}

}  // namespace objc
