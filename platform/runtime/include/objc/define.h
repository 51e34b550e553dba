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
// usually from the framework's load-time set-up; it is thread-safe but not meant to race with sends.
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

}  // namespace objc
