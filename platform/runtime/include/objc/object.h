// Reference-counted objects, strong handles and zeroing weak references.
//
// Every platform object derives from objc::Object, starts with one strong reference (its creator's) and is
// destroyed when the last strong reference goes. `Ref<T>` is the owning handle; `id` is `Ref<Object>`, the
// type that messages pass. `Weak<T>` does not keep its object alive and reads as null once the object is
// gone.
//
//   objc::Ref<Box> box = objc::make<Box>();   // one reference, owned by `box`
//   objc::Weak<Box> seen = box;               // no ownership
//   box = nullptr;                            // destroys the Box; `seen.lock()` is null from now on
//
// Thread safety: counts are atomic, so handles to one object may be copied and dropped on any thread; a
// single handle object is not itself synchronised. Weak reads are safe against a concurrent last release.
// Destruction runs on the thread that drops the last strong reference, unless the class says otherwise
// (destroy(): views are destroyed on the main thread, as their tree requires).
//
// Destruction is final: once the last strong reference has gone, the object takes no more references. A
// handle made to it while it is destroyed (`id(this)` passed on from a destructor) neither keeps it alive
// nor destroys it a second time, and weak references read null.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace objc {

class ClassObject;
using Class = ClassObject*;
struct ClassData;
struct AssociationTable;
struct WeakControl;

class Object {
 public:
  Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object();

  // The object's class in the runtime's registry.
  Class isa() const { return isa_; }

  void retain() const noexcept;
  void release() const noexcept;
  // Takes a reference unless the object is already on its way out; used by weak references.
  [[nodiscard]] bool tryRetain() const noexcept;
  uint32_t retainCount() const noexcept {
    uint32_t n = refs_.load(std::memory_order_relaxed);
    return n == kDying ? 0 : n;
  }

  // Value semantics shared by collections and `isEqual:` / `hash`; identity by default.
  virtual bool isEqual(const Object& other) const { return this == &other; }
  virtual size_t hash() const { return reinterpret_cast<uintptr_t>(this) >> 4; }

  // Counts of live objects, for leak checks: every object, and those of one C++ type made through make<T>().
  static size_t liveCount() noexcept;

 protected:
  // Class objects live for the whole process; their counts never reach zero.
  void makeImmortal() noexcept { refs_.store(kImmortal, std::memory_order_relaxed); }
  // Runs the destructor once the last strong reference has gone (the object takes no references by then). A
  // class whose objects must die on a given thread sends them there and calls Object::destroy() there.
  virtual void destroy() const;

 private:
  friend struct ClassData;
  friend WeakControl* weakControlOf(const Object&);
  friend AssociationTable& associationsOf(const Object&);
  friend void setClass(Object& object, Class cls);
  // Counts at or above kImmortal are not counted; kDying marks an object whose last reference has gone.
  static constexpr uint32_t kImmortal = 1u << 30;
  static constexpr uint32_t kDying = 1u << 31;

  mutable std::atomic<uint32_t> refs_{1};
  Class isa_ = nullptr;
  mutable std::atomic<WeakControl*> weak_{nullptr};
  mutable std::atomic<AssociationTable*> associations_{nullptr};
};

template <class T>
class Ref {
 public:
  using element_type = T;

  constexpr Ref() noexcept = default;
  constexpr Ref(std::nullptr_t) noexcept {}
  // Takes a new reference to `p` (which the caller may also own).
  Ref(T* p) noexcept : p_(p) {
    if (p_) p_->retain();
  }
  Ref(const Ref& other) noexcept : Ref(other.p_) {}
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(const Ref<U>& other) noexcept : Ref(other.get()) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(Ref<U>&& other) noexcept : p_(other.leak()) {}
  ~Ref() {
    if (p_) p_->release();
  }

  Ref& operator=(Ref other) noexcept {
    // The old object is released after the new one is in place: its destruction may read this handle.
    std::swap(p_, other.p_);
    return *this;
  }

  // Adopts a reference the caller already owns (no retain).
  static Ref adopt(T* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Gives up ownership without releasing.
  T* leak() noexcept { return std::exchange(p_, nullptr); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const Ref& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

// The handle every message passes: a strong reference to any object, or nil.
using id = Ref<Object>;
inline constexpr std::nullptr_t nil = nullptr;

// The object as a T, or null when it is absent or of another kind.
template <class T>
Ref<T> cast(const id& object) noexcept {
  return Ref<T>(dynamic_cast<T*>(object.get()));
}

// Shared between weak references to one object; outlives the object while weak references remain.
struct WeakControl {
  std::atomic<uint32_t> refs{1};
  std::atomic<const Object*> object;
  std::atomic<bool> lock{false};  // a spin lock: held only for a pointer read and a count increment
  explicit WeakControl(const Object* o) : object(o) {}
  void acquire() noexcept {
    while (lock.exchange(true, std::memory_order_acquire)) {
    }
  }
  void unlock() noexcept { lock.store(false, std::memory_order_release); }
  void retain() noexcept { refs.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};
WeakControl* weakControlOf(const Object& object);

template <class T>
class Weak {
 public:
  Weak() = default;
  Weak(std::nullptr_t) {}
  Weak(const Ref<T>& strong) : control_(strong ? weakControlOf(*strong) : nullptr) {
    if (control_) control_->retain();
  }
  Weak(const Weak& other) : control_(other.control_) {
    if (control_) control_->retain();
  }
  Weak& operator=(Weak other) {
    std::swap(control_, other.control_);
    return *this;
  }
  ~Weak() {
    if (control_) control_->release();
  }

  // A strong reference to the object, or null once it has begun to be destroyed.
  Ref<T> lock() const {
    if (!control_) return nullptr;
    control_->acquire();
    const Object* o = control_->object.load(std::memory_order_relaxed);
    bool alive = o && o->tryRetain();
    control_->unlock();
    return alive ? Ref<T>::adopt(static_cast<T*>(const_cast<Object*>(o))) : nullptr;
  }
  // Whether the object is gone (or was never set); takes no reference, so it is safe under a lock.
  bool expired() const { return !control_ || !control_->object.load(std::memory_order_acquire); }
  // Whether this refers to `object` and it is alive. Compares addresses only: `object` is never read (it may
  // be gone, or be a new object at a freed one's address), no reference is taken and nothing is allocated,
  // so it is safe under a lock.
  bool refersTo(const Object* object) const {
    return control_ && object && control_->object.load(std::memory_order_acquire) == object;
  }

 private:
  WeakControl* control_ = nullptr;
};

// Makes a T with one reference, owned by the returned handle, and gives it the runtime class registered for T
// (see objc/define.h); without one it has no class and answers no message.
Class registeredClassFor(const std::type_info& type);
void setClass(Object& object, Class cls);

template <class T, class... Args>
Ref<T> make(Args&&... args) {
  Ref<T> object = Ref<T>::adopt(new T(std::forward<Args>(args)...));
  setClass(*object, registeredClassFor(typeid(T)));
  return object;
}

}  // namespace objc
