// Locks that Clang's thread-safety analysis can follow (-Wthread-safety, on in the clang build), and the
// annotations that say what each lock guards. The standard library's mutexes carry no annotations here, so a
// lock whose fields are checked is a base::Mutex, held through a base::MutexLock. Other compilers see plain
// std::mutex code.
//
//   base::Mutex lock;
//   std::deque<Block> ready VITREO_GUARDED_BY(lock);
//   ...
//   base::MutexLock guard(lock);                    // holds it to the end of the scope
//   wake.wait(guard.native(), [&]() VITREO_REQUIRES(lock) { return !ready.empty(); });
#pragma once

#include <mutex>

#if defined(__clang__)
#define VITREO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VITREO_THREAD_ANNOTATION(x)
#endif

#define VITREO_CAPABILITY(name) VITREO_THREAD_ANNOTATION(capability(name))
#define VITREO_SCOPED_CAPABILITY VITREO_THREAD_ANNOTATION(scoped_lockable)
#define VITREO_GUARDED_BY(lock) VITREO_THREAD_ANNOTATION(guarded_by(lock))
#define VITREO_PT_GUARDED_BY(lock) VITREO_THREAD_ANNOTATION(pt_guarded_by(lock))
#define VITREO_REQUIRES(...) VITREO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VITREO_EXCLUDES(...) VITREO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VITREO_ACQUIRE(...) VITREO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VITREO_RELEASE(...) VITREO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace base {

class VITREO_CAPABILITY("mutex") Mutex {
 public:
  void lock() VITREO_ACQUIRE() { mutex_.lock(); }
  void unlock() VITREO_RELEASE() { mutex_.unlock(); }
  // The mutex itself, for a condition variable's wait while a MutexLock holds it.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex from its construction to the end of its scope.
class VITREO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) VITREO_ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() VITREO_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  // For std::condition_variable::wait, which lets the mutex go while it waits and holds it again after.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace base
