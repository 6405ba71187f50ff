// Thread creation with the library's stack size and retries, the one
// sleep and clock that every long wait of the library goes through, and
// the give-up of a thread's waits that sockets and exchanges look at.
#include <errno.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "qel_log.h"
#include "quor_api.h"
#include "quor_program.h"

size_t ozugw_thread_ssize = 1048576;

double qelapi_time_scale(void) {
  static double scale = [] {
    const char* s = quor_TestHook(QUOR_HOOK_TIMESCALE);
    double v = s ? strtod(s, nullptr) : 1.0;
    return v >= 1.0 ? v : 1.0;
  }();
  return scale;
}

time_t qelapi_time(void) { return time(nullptr); }

namespace {

// A thread failure is said here alone, so it shows once: as a plain line on
// standard error whatever the debug level (a trace there would show only
// at the level that asks for it), and at priority 3 in the debug file.
void logThreadError(const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void logThreadError(const char* func, int line, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  size_t len = strlen(text);
  fprintf(stderr, "%s%s", text, len > 0 && text[len - 1] == '\n' ? "" : "\n");
  qelapi_logmsg(3, func, text, QEL_LOG_FILE, __FILE__, line);
}

}  // namespace

int ozugw_ThreadAttrInit(pthread_attr_t* theAttr) {
  memset(theAttr, 0, sizeof *theAttr);
  int rc = pthread_attr_init(theAttr);
  if (rc != 0) {
    logThreadError(__func__, __LINE__,
                   "*** %s: failed to set thread attributes (error=%d) at line %d\n", __func__, rc,
                   __LINE__);
    return -1;
  }
  rc = pthread_attr_setstacksize(theAttr, ozugw_thread_ssize);
  if (rc != 0) {
    logThreadError(__func__, __LINE__,
                   "*** %s: failed to set thread attributes (error=%d) at line %d\n", __func__, rc,
                   __LINE__);
    pthread_attr_destroy(theAttr);
    return -1;
  }
  return 0;
}

int ozugw_ThreadCreate(pthread_t* retThreadID, pthread_attr_t* threadAttr,
                       void* (*start_routine)(void*), void* threadArg) {
  pthread_attr_t attr;
  if (threadAttr != nullptr) {
    attr = *threadAttr;
  } else if (ozugw_ThreadAttrInit(&attr) != 0) {
    return -1;
  }
  int rc = 0;
  for (int attempt = 0; attempt < 5; attempt++) {
    rc = pthread_create(retThreadID, &attr, start_routine, threadArg);
    if (rc == 0) break;
    if (rc != EAGAIN) break;
    ozugw_ThreadSleep(1, 0);
  }
  if (threadAttr == nullptr) pthread_attr_destroy(&attr);
  if (rc != 0) {
    logThreadError(__func__, __LINE__,
                   "*** %s: Unrecoverable error(s) launching thread - last error=%d", __func__, rc);
    errno = rc;  // callers report errno; pthread_create reports by its result
    return -1;
  }
  return 0;
}

void ozugw_ThreadSleep(int Seconds, int Usecs) {
  double scale = qelapi_time_scale();
  long long ns = (static_cast<long long>(Seconds) * 1000000 + Usecs) * 1000;
  ns = static_cast<long long>(static_cast<double>(ns) / scale);
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  // A signal restarts the whole interval, not the remainder.
  while (nanosleep(&ts, nullptr) != 0 && errno == EINTR) {
  }
}

void ozugw_ThreadYield(void) { sched_yield(); }

namespace {

// Raised by quorex_AbandonWaits, for the threads that allowed it: the same
// give-up as an interrupt, kept apart so that a Ctrl-C alone never ends a
// transfer thread's wait (its gateway may be silent while data moves).
std::atomic<unsigned> waitAbandons{0};
thread_local bool waitsAbandonable = false;
thread_local unsigned abandonBase = 0;

}  // namespace

void quorex_AbandonWaits(void) { waitAbandons.fetch_add(1); }

void quorex_WaitsAbandonable(int on) {
  waitsAbandonable = on != 0;
  if (on) abandonBase = waitAbandons.load();
}

int qelapi_WaitsAbandoned(void) { return waitsAbandonable && waitAbandons.load() != abandonBase ? 1 : 0; }

int qelapi_WaitsMayBeAbandoned(void) { return waitsAbandonable ? 1 : 0; }

bool qelapi_SleepUnless(int Seconds, const std::function<bool()>& stop) {
  if (!stop) {
    ozugw_ThreadSleep(Seconds, 0);
    return true;
  }
  using namespace std::chrono;
  const auto end = steady_clock::now() + duration_cast<nanoseconds>(duration<double>(Seconds / qelapi_time_scale()));
  for (auto left = end - steady_clock::now(); left > nanoseconds(0); left = end - steady_clock::now()) {
    if (stop()) return false;
    struct timespec slice = {0, long(std::min<nanoseconds>(left, milliseconds(100)).count())};
    nanosleep(&slice, nullptr);
  }
  return !stop();
}

int64_t quor_EioRetry(const std::function<int64_t()>& call,
                      const std::function<void(const char*)>& say,
                      const std::function<bool()>& stop) {
  int64_t rc = call();
  if (rc != -5) return rc;
  for (int delay = 10; rc == -5; delay *= 6) {
    // A wait already asked to end has no retry to announce.
    if (delay > 360 || (stop && stop())) {
      say("QUOR EIO error, aborting");
      return rc;
    }
    char msg[80];
    snprintf(msg, sizeof msg, "QUOR EIO error, will retry in %d seconds", delay);
    say(msg);
    if (!qelapi_SleepUnless(delay, stop)) {
      say("QUOR EIO error, aborting");
      return rc;
    }
    rc = call();
  }
  say("QUOR recovered from EIO error after retry");
  return rc;
}

struct timespec qelapi_Deadline(int Seconds) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  long long ns = static_cast<long long>(static_cast<double>(Seconds) * 1e9 / qelapi_time_scale());
  long long total = static_cast<long long>(now.tv_nsec) + ns % 1000000000;
  struct timespec dl;
  dl.tv_sec = now.tv_sec + static_cast<time_t>(ns / 1000000000 + total / 1000000000);
  dl.tv_nsec = static_cast<long>(total % 1000000000);
  return dl;
}
