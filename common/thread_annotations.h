// Clang's thread-safety attributes, and a mutex and lock that carry them, so that the compiler
// checks which lock guards which field (scripts/thread-safety builds with -Wthread-safety).
// Other compilers see plain code. libstdc++'s std::mutex has no capability attribute, hence the
// small wrappers: Mutex is a std::mutex, MutexLock a std::unique_lock on it that a
// std::condition_variable can wait with.
//
// Waiting: write the condition as a loop in the function that holds the lock
// (`while (!ready_) lock.Wait(cv_);`), where the analysis knows the lock is held; a predicate
// lambda is checked on its own and would not know it.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define TESMORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TESMORA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TESMORA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TESMORA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TESMORA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TESMORA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TESMORA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TESMORA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TESMORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TESMORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TESMORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TESMORA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TESMORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TESMORA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TESMORA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TESMORA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace velkor {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // For MutexLock only: the analysis follows the wrapper, not this.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope; Unlock/Lock release and take it again inside the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  // Waits on `cv`; the lock is released while waiting and held again on return.
  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  // As Wait, at most until `deadline`; false when it passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(std::condition_variable& cv,
                 const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }
  template <typename Rep, typename Period>
  bool WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout) {
    return cv.wait_for(lock_, timeout) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A capability no lock stands behind: who holds it follows from the code's own protocol (a
// flag set under a mutex, a thread not started yet). Claim and Release state where it changes
// hands, so that the compiler checks every use of what it guards lies in between. Costs nothing.
class CAPABILITY("role") ThreadRole {
 public:
  void Claim() ACQUIRE() {}
  void Release() RELEASE() {}
};

// Holds a ThreadRole for its scope.
class SCOPED_CAPABILITY RoleClaim {
 public:
  explicit RoleClaim(ThreadRole& role) ACQUIRE(role) : role_(role) { role_.Claim(); }
  ~RoleClaim() RELEASE() { role_.Release(); }
  RoleClaim(const RoleClaim&) = delete;
  RoleClaim& operator=(const RoleClaim&) = delete;

 private:
  ThreadRole& role_;
};

// The thread some state belongs to, as a capability: fields only that thread may touch are
// GUARDED_BY a ThreadChecker, and each function that touches them begins with
// DCHECK_RUN_ON(&checker) or is declared RUN_ON(checker), so that the compiler refuses a use in a function that does not say
// where it runs (a callback, a worker's body). The checker belongs to the thread that
// constructed it; debug builds also check at run time that the caller is that thread.
class CAPABILITY("thread") ThreadChecker {
 public:
  ThreadChecker() : owner_(std::this_thread::get_id()) {}
  ThreadChecker(const ThreadChecker&) = delete;
  ThreadChecker& operator=(const ThreadChecker&) = delete;

  bool IsCurrent() const { return owner_ == std::this_thread::get_id(); }
  void AssertRunOn() const ASSERT_CAPABILITY(this) { assert(IsCurrent()); }

 private:
  const std::thread::id owner_;
};

#define DCHECK_RUN_ON(checker) (checker)->AssertRunOn()
// On a private function: its callers run on the checker's thread.
#define RUN_ON(checker) REQUIRES(checker)

}  // namespace velkor
