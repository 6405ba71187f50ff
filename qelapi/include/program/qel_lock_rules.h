// Who holds what, stated for clang's thread-safety analysis
// (-Wthread-safety; the CI stage "tsa" builds with it as an error). Under
// other compilers the macros are empty and the helpers plain pthread calls.
//
// A mutex the rules name is a qel_mutex_t (a pthread_mutex_t the analysis
// knows as a lock) taken and let go through qel_mutex_lock and
// qel_mutex_unlock; pthread calls on it still work, but the analysis does
// not see them.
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
// A condition wait lets the lock go and takes it again before it returns:
// to the caller it is held throughout.
inline int qel_cond_wait(pthread_cond_t* c, qel_mutex_t* m) QEL_REQUIRES(*m) {
  return pthread_cond_wait(c, m);
}
inline int qel_cond_timedwait(pthread_cond_t* c, qel_mutex_t* m, const struct timespec* t)
    QEL_REQUIRES(*m) {
  return pthread_cond_timedwait(c, m, t);
}

#endif
