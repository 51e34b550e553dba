// Defining runtime classes from C++ classes.
//
// A platform class (or a class of the tweak or the preference bundle) is a C++ class derived from
// objc::Object whose methods are registered with the runtime, so that every call reaches them through a
// message and can be replaced:
//
//   objc::ClassBuilder<View>("UIView", NSObjectClass)
//       .method<&View::setFrame>(msg::setFrame)        // instance method from a member function
//       .classMethod<&View::layerClass>(msg::layerClass);  // class method from a static function
//
// Arguments and results of object type may be declared as Ref<X> in the C++ member; at the message boundary
// they travel as `id`, and an argument that is not an X arrives as null. Registration runs once per process,
// usually from the framework's load-time set-up. It is thread-safe, also against sends on other threads: a
// send that races with it finds the method as it was before or as it is after (see objc/runtime.h).
//
// Object properties come from one helper, so every one has the same shape: a getter ("@@:") that answers
// the stored object, nil when it was never set or was set to nil, and a setter ("v@:@") that keeps the new
// object and lets go of the one it replaces (retaining and non-atomic). The storage is either a field of the
// C++ class, or an associated object of the receiver keyed by the getter's address, for a class that is not
// ours to give fields (a tweak adding properties to a host class):
//
//   builder.property<&Page::_titleLabel>(msg::titleLabel, msg::setTitleLabel);  // over a field
//   objc::addAssociatedProperty(hostClass, msg::blur, msg::setBlur);             // over an associated object
#pragma once

#include <type_traits>

#include "objc/runtime.h"

namespace objc {

namespace detail {

template <class P>
struct Wire {
  using type = std::decay_t<P>;
  static type pass(type v) { return v; }
};
template <class X>
struct Wire<Ref<X>> {
  using type = id;
  static Ref<X> pass(const id& v) { return cast<X>(v); }
};
template <class X>
struct Wire<const Ref<X>&> : Wire<Ref<X>> {};

template <class P>
using wire_t = typename Wire<std::decay_t<P>>::type;

template <class R, class = void>
struct WireResult {
  using type = R;
};
template <class X>
struct WireResult<Ref<X>> {
  using type = id;
};

template <auto Member, class Fn = decltype(Member)>
struct MemberTrampoline;

template <auto Member, class T, class R, class... P>
struct MemberTrampoline<Member, R (T::*)(P...)> {
  using WR = typename WireResult<R>::type;
  static WR call(id self, SEL, wire_t<P>... args) {
    T* object = static_cast<T*>(self.get());
    if constexpr (std::is_void_v<R>)
      (object->*Member)(Wire<std::decay_t<P>>::pass(args)...);
    else
      return WR((object->*Member)(Wire<std::decay_t<P>>::pass(args)...));
  }
  static const std::string& types() { return methodEncoding<WR, wire_t<P>...>(); }
};
template <auto Member, class T, class R, class... P>
struct MemberTrampoline<Member, R (T::*)(P...) const> {
  using WR = typename WireResult<R>::type;
  static WR call(id self, SEL, wire_t<P>... args) {
    const T* object = static_cast<const T*>(self.get());
    if constexpr (std::is_void_v<R>)
      (object->*Member)(Wire<std::decay_t<P>>::pass(args)...);
    else
      return WR((object->*Member)(Wire<std::decay_t<P>>::pass(args)...));
  }
  static const std::string& types() { return methodEncoding<WR, wire_t<P>...>(); }
};

template <auto Function, class Fn = decltype(Function)>
struct StaticTrampoline;

template <auto Function, class R, class... P>
struct StaticTrampoline<Function, R (*)(P...)> {
  using WR = typename WireResult<R>::type;
  static WR call(id, SEL, wire_t<P>... args) {
    if constexpr (std::is_void_v<R>)
      Function(Wire<std::decay_t<P>>::pass(args)...);
    else
      return WR(Function(Wire<std::decay_t<P>>::pass(args)...));
  }
  static const std::string& types() { return methodEncoding<WR, wire_t<P>...>(); }
};

// The accessors of an object property; each property (a getter and setter message pair) gets its own.
template <class Getter, class Setter>
struct PropertyMessages {
  static_assert(std::is_same_v<typename Getter::Implementation, id (*)(id, SEL)>,
                "a property's getter answers an object and takes nothing");
  static_assert(std::is_same_v<typename Setter::Implementation, void (*)(id, SEL, id)>,
                "a property's setter takes one object and answers nothing");
};

template <class Getter, class Setter>
struct AssociatedProperty : PropertyMessages<Getter, Setter> {
  static id get(id self, SEL) { return objc_getAssociatedObject(self, key()); }
  static void set(id self, SEL, id value) {
    objc_setAssociatedObject(self, key(), value, OBJC_ASSOCIATION_RETAIN_NONATOMIC);
  }
  // The getter's address: shared by the pair, distinct for every property.
  static const void* key() { return reinterpret_cast<const void*>(&get); }
};

template <class T, auto Field, class Getter, class Setter>
struct FieldProperty : PropertyMessages<Getter, Setter> {
  static id get(id self, SEL) { return static_cast<T*>(self.get())->*Field; }
  // Ref's assignment puts the new object in place before it lets go of the old one.
  static void set(id self, SEL, id value) { static_cast<T*>(self.get())->*Field = std::move(value); }
};

// Reports a registration whose C++ signature disagrees with the message it is registered for.
void reportRegistrationMismatch(Class cls, const char* selector, const std::string& declared,
                                const std::string& implemented);

}  // namespace detail

// The C++ object behind `self` in a method of a class defined with ClassBuilder<T> (or of a subclass).
template <class T>
T* as(const id& self) {
  return static_cast<T*>(self.get());
}

template <class T>
class ClassBuilder {
 public:
  // Registers (or finds) the class `name` under `superclass`, making its instances as T.
  ClassBuilder(std::string_view name, Class superclass) {
    cls_ = objc_registerClass(name, superclass, &ClassBuilder::create);
    objc_bindType(cls_, typeid(T));
  }

  template <auto Member, class M>
  ClassBuilder& method(const M&) {
    using Tramp = detail::MemberTrampoline<Member>;
    add(cls_, M::name(), M::types(), Tramp::types(), reinterpret_cast<IMP>(&Tramp::call));
    return *this;
  }
  template <auto Function, class M>
  ClassBuilder& classMethod(const M&) {
    using Tramp = detail::StaticTrampoline<Function>;
    add(cls_->metaclass(), M::name(), M::types(), Tramp::types(), reinterpret_cast<IMP>(&Tramp::call));
    return *this;
  }
  // A method given as a plain implementation function of exactly the message's IMP type.
  template <class M>
  ClassBuilder& imp(const M&, typename M::Implementation fn) {
    class_addMethod(cls_, M::sel(), reinterpret_cast<IMP>(fn), M::types().c_str());
    return *this;
  }
  template <class M>
  ClassBuilder& classImp(const M&, typename M::Implementation fn) {
    class_addMethod(cls_->metaclass(), M::sel(), reinterpret_cast<IMP>(fn), M::types().c_str());
    return *this;
  }

  // An object property over the field `Field` of T (or of a base of T).
  template <auto Field, class Getter, class Setter>
  ClassBuilder& property(const Getter& getter, const Setter& setter) {
    using Accessors = detail::FieldProperty<T, Field, Getter, Setter>;
    return imp(getter, &Accessors::get).imp(setter, &Accessors::set);
  }

  Class cls() const { return cls_; }
  operator Class() const { return cls_; }

 private:
  static Object* create() { return new T(); }
  static void add(Class target, const char* selector, const std::string& declared,
                  const std::string& implemented, IMP imp) {
    if (declared != implemented) detail::reportRegistrationMismatch(target, selector, declared, implemented);
    class_addMethod(target, sel_registerName(selector), imp, implemented.c_str());
  }
  Class cls_;
};

// Adds `fn` to `cls` as the method of `message`, with the message's type string; as class_addMethod, it
// leaves a method the class itself already has and answers whether it added this one.
template <class M>
bool addMethod(Class cls, const M& message, typename M::Implementation fn) {
  return class_addMethod(cls, message.sel(), reinterpret_cast<IMP>(fn), message.types().c_str());
}

// Adds an object property over an associated object to `cls`, the getter before the setter.
template <class Getter, class Setter>
void addAssociatedProperty(Class cls, const Getter& getter, const Setter& setter) {
  using Accessors = detail::AssociatedProperty<Getter, Setter>;
  addMethod(cls, getter, &Accessors::get);
  addMethod(cls, setter, &Accessors::set);
}

}  // namespace objc
