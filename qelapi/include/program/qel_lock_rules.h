// Who holds what, stated for clang's thread-safety analysis
// (-Wthread-safety; the CI stage "tsa" builds with it as an error). Under
// other compilers the macros are empty and the helpers plain pthread calls.
//
// A mutex the rules name is a qel_mutex_t (a pthread_mutex_t the analysis
// knows as a lock) taken and let go through qel_mutex_lock and
// qel_mutex_unlock; pthread calls on it still work, but the analysis does
// not see them. In C++ a qel_std_mutex_t stands for a std::mutex, held
// through a qel_guard_t.
//
// An order of locks is stated on a lock beside its own record, naming the
// others as Type::member (checked with -Wthread-safety-beta): the analysis
// orders locks by their declaration, whichever record holds them, so two
// locks of one declaration (two buffers' bufLock) are not ordered by it.
#ifndef QEL_LOCK_RULES_H
#define QEL_LOCK_RULES_H

#include <pthread.h>
#include <time.h>

#if defined(__clang__)
#define QEL_TSA_(x) __attribute__((x))
#else
#define QEL_TSA_(x)
#endif

#define QEL_CAPABILITY(name) QEL_TSA_(capability(name))
// A field or variable read or written only with the lock held.
#define QEL_GUARDED_BY(lock) QEL_TSA_(guarded_by(lock))
// What a pointer field points to is read or written only with the lock held.
#define QEL_PT_GUARDED_BY(lock) QEL_TSA_(pt_guarded_by(lock))
// The caller holds the locks.
#define QEL_REQUIRES(...) QEL_TSA_(requires_capability(__VA_ARGS__))
// The function takes the locks (and returns holding them), or lets them go.
#define QEL_ACQUIRE(...) QEL_TSA_(acquire_capability(__VA_ARGS__))
#define QEL_RELEASE(...) QEL_TSA_(release_capability(__VA_ARGS__))
// The function takes the locks itself: the caller must not hold them.
#define QEL_EXCLUDES(...) QEL_TSA_(locks_excluded(__VA_ARGS__))
// Lock order: this lock is taken before (after) those named while they
// are held, never the other way.
#define QEL_ACQUIRED_BEFORE(...) QEL_TSA_(acquired_before(__VA_ARGS__))
#define QEL_ACQUIRED_AFTER(...) QEL_TSA_(acquired_after(__VA_ARGS__))
#define QEL_SCOPED_CAPABILITY QEL_TSA_(scoped_lockable)
// The function checks (or, for a callback reached through a function
// pointer, which carries no lock rules, states) that the lock is held: the
// caller's code is checked from there as if it had taken it.
#define QEL_ASSERT_CAPABILITY(...) QEL_TSA_(assert_capability(__VA_ARGS__))
// The escape for a correct pattern the analysis cannot follow; say why
// beside each use.
#define QEL_NO_THREAD_SAFETY_ANALYSIS QEL_TSA_(no_thread_safety_analysis)

typedef pthread_mutex_t qel_mutex_t QEL_CAPABILITY("mutex");

// The helpers are where the analysis meets pthreads: it takes their
// attributes on trust.
inline int qel_mutex_lock(qel_mutex_t* m) QEL_ACQUIRE(*m) QEL_NO_THREAD_SAFETY_ANALYSIS {
  return pthread_mutex_lock(m);
}
inline int qel_mutex_unlock(qel_mutex_t* m) QEL_RELEASE(*m) QEL_NO_THREAD_SAFETY_ANALYSIS {
  return pthread_mutex_unlock(m);
}
// Said at the top of a callback that its caller calls with m held.
inline void qel_mutex_held(qel_mutex_t* m) QEL_ASSERT_CAPABILITY(*m) { (void)m; }
// A condition wait lets the lock go and takes it again before it returns:
// to the caller it is held throughout.
inline int qel_cond_wait(pthread_cond_t* c, qel_mutex_t* m) QEL_REQUIRES(*m) {
  return pthread_cond_wait(c, m);
}
inline int qel_cond_timedwait(pthread_cond_t* c, qel_mutex_t* m, const struct timespec* t)
    QEL_REQUIRES(*m) {
  return pthread_cond_timedwait(c, m, t);
}

#ifdef __cplusplus
#include <chrono>
#include <condition_variable>
#include <mutex>

// A std::mutex the rules can name: libstdc++'s own carries no capability.
struct QEL_CAPABILITY("mutex") qel_std_mutex_t {
  std::mutex m;
  void lock() QEL_ACQUIRE() QEL_NO_THREAD_SAFETY_ANALYSIS { m.lock(); }
  void unlock() QEL_RELEASE() QEL_NO_THREAD_SAFETY_ANALYSIS { m.unlock(); }
};

// Holds a qel_std_mutex_t for its scope, as std::unique_lock does: it may
// let go and take it again, and a condition wait through it holds the lock
// throughout as far as the caller sees. A wait's predicate is the caller's
// loop around it, so that the analysis sees it read under the lock.
class QEL_SCOPED_CAPABILITY qel_guard_t {
 public:
  explicit qel_guard_t(qel_std_mutex_t& m) QEL_ACQUIRE(m) : l_(m.m) {}
  ~qel_guard_t() QEL_RELEASE() {}
  qel_guard_t(const qel_guard_t&) = delete;
  qel_guard_t& operator=(const qel_guard_t&) = delete;
  void lock() QEL_ACQUIRE() { l_.lock(); }
  void unlock() QEL_RELEASE() { l_.unlock(); }
  void wait(std::condition_variable& c) { c.wait(l_); }
  template <class Rep, class Period>
  std::cv_status wait_for(std::condition_variable& c, const std::chrono::duration<Rep, Period>& d) {
    return c.wait_for(l_, d);
  }

 private:
  std::unique_lock<std::mutex> l_;
};
#endif

#endif
