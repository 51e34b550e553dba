// NeverDestroyed<T>: a T built in place and never destroyed, for the process-wide objects that something may
// still reach after exit-time destructors have begun (a post from another thread at exit, a picture freed by
// a static destructor). Declared as a function-local static, it is built on first use (the language makes
// that thread-safe) without a heap allocation, and registers no destructor.
#pragma once

#include <new>
#include <utility>

namespace base {

template <class T>
class NeverDestroyed {
 public:
  template <class... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T& operator*() { return get(); }
  T* operator->() { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace base
