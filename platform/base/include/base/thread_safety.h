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
//
// A condition variable is a plain std::condition_variable waiting on guard.native(); its predicate is a
// lambda of its own to the analysis, so it says VITREO_REQUIRES(lock) as above. A function entered with the
// lock held says so with VITREO_REQUIRES, and one that lets it go for a while calls lock.unlock() and
// lock.lock() (or, where it holds the MutexLock itself, guard.unlock() and guard.lock()). Data read by many
// threads and changed rarely is guarded by a base::SharedMutex, held through a base::ReaderLock or a
// base::WriterLock.
#pragma once

#include <mutex>
#include <shared_mutex>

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
#define VITREO_REQUIRES_SHARED(...) VITREO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define VITREO_EXCLUDES(...) VITREO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VITREO_ACQUIRE(...) VITREO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VITREO_ACQUIRE_SHARED(...) VITREO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VITREO_RELEASE(...) VITREO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VITREO_RELEASE_SHARED(...) VITREO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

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
  // Lets the mutex go inside the scope (to run a block without it), and takes it again.
  void unlock() VITREO_RELEASE() { lock_.unlock(); }
  void lock() VITREO_ACQUIRE() { lock_.lock(); }
  // For std::condition_variable::wait, which lets the mutex go while it waits and holds it again after.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A lock that many readers may hold at once, or one writer alone.
class VITREO_CAPABILITY("shared mutex") SharedMutex {
 public:
  void lock() VITREO_ACQUIRE() { mutex_.lock(); }
  void unlock() VITREO_RELEASE() { mutex_.unlock(); }
  void lock_shared() VITREO_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() VITREO_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a SharedMutex as one of its readers, to the end of the scope.
class VITREO_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) VITREO_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex.lock_shared();
  }
  ~ReaderLock() VITREO_RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds a SharedMutex as its only writer, to the end of the scope.
class VITREO_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) VITREO_ACQUIRE(mutex) : mutex_(mutex) { mutex.lock(); }
  ~WriterLock() VITREO_RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

}  // namespace base
