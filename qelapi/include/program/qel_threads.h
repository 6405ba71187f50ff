// Thread start with the library's stack size and retries, the one sleep
// and clock every long wait goes through, a thread's abandoned waits, and
// the EIO retry rule that waits on them. Programs reach these through
// quor_program.h.
#ifndef QEL_THREADS_H
#define QEL_THREADS_H

// Programs reach this header through quor_program.h; the library and its
// tests (QELAPI_INTERNAL) include it by name.
#if !defined(QUOR_PROGRAM_H) && !defined(QELAPI_INTERNAL)
#error "a program includes quor_program.h, not the engine headers beside it"
#endif

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <functional>

// The stack size ozugw_ThreadAttrInit gives the library's threads.
extern size_t ozugw_thread_ssize;
int ozugw_ThreadAttrInit(pthread_attr_t* theAttr);
int ozugw_ThreadCreate(pthread_t* retThreadID, pthread_attr_t* threadAttr,
                       void* (*start_routine)(void*), void* threadArg);
void ozugw_ThreadSleep(int Seconds, int Usecs);
// Sleeps like ozugw_ThreadSleep (Seconds, 0), looking at stop (when given)
// every tenth of a second: false when it turned true.
bool qelapi_SleepUnless(int Seconds, const std::function<bool()>& stop);
// The absolute time, for pthread_cond_timedwait, Seconds from now as the
// library's sleeps count them (scaled like ozugw_ThreadSleep).
struct timespec qelapi_Deadline(int Seconds);
void ozugw_ThreadYield(void);
// The one clock of the library's long waits. A test hook (quor_TestHook,
// QUOR_TEST_TIMESCALE=N) makes every sleep last 1/N as long.
time_t qelapi_time(void);
double qelapi_time_scale(void);
// Nonzero once the calling thread's waits are abandoned (it allowed it with
// quorex_WaitsAbandonable and quorex_AbandonWaits came since): the data
// waits on mover and direct sockets then end at their next look, in
// quarter seconds, with -ECANCELED.
int qelapi_WaitsAbandoned(void);
// Nonzero while the calling thread allows its waits to be abandoned.
int qelapi_WaitsMayBeAbandoned(void);

// Holds the calling thread's library calls to the connection Handle, so
// that a worker keeps speaking to its file's gateway while another thread
// switches the current connection; -1 lets them follow the current one
// again. A held connection that is closed or broken is not opened again
// from here unless it is the current one: the calls fail instead. 0, or -2
// when no connection has that handle; *Previous (may be null) gets the
// handle held before (-1: none).
int qelapi_PinThreadConnection(int Handle, int* Previous);

// The EIO retry rule: a call answered -5 (EIO) is made again after 10, 60
// and 360 seconds. say gets each of the rule's messages ("QUOR EIO error,
// will retry in %d seconds", "QUOR EIO error, aborting", "QUOR recovered
// from EIO error after retry"), without a newline. A wait during which
// stop (when given) turns true ends the retries as aborted. The last
// result.
int64_t quor_EioRetry(const std::function<int64_t()>& call,
                      const std::function<void(const char*)>& say,
                      const std::function<bool()>& stop = {});

#endif
