// The shell's thread services (ozu_threads.h).
#include "ozu_threads.h"

#include <errno.h>
#include <sched.h>
#include <string.h>

#include <new>

#include "ozu_log.h"
#include "ozurc.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "quor_program.h"

// Starts threads with the shell's stack size and wraps sleeping and yielding. When the caller
// passes no attributes, a set is built for that one call, its stack size taken from the settings.
// The start function and its argument reach the new thread in a heap record, which a wrapper
// unpacks first. Creation failures go to the caller's reporter and come back as -1.
size_t ozu_ThreadStackSize(void)
{
  // 1u << 20 is 1 MiB, the size when the setting is not positive; a positive clThreadStacksize
  // beats both.
  size_t stack = globalDefs.threadStackSize > 0 ? size_t(globalDefs.threadStackSize) : 1u << 20;
  if (clThreadStacksize > 0)
    stack = size_t(clThreadStacksize);
  return stack;
}

int ozu_ThreadAttrInit(pthread_attr_t *attr, const ozu_reporter_t *r)
{
  memset(static_cast<void *>(attr), 0, sizeof *attr);
  char msg[256];
  if (pthread_attr_init(attr) != 0) {
    snprintf(msg, sizeof msg, "*** %s: failed to set thread attributes at line %d\n",
             "ozu_ThreadAttrInit", 1);
    ozu_ReportTo(r, OZU_EX_OSERR, msg, OZU_TO_USER);
    return -1;
  }
  // The system refuses some sizes, such as one below PTHREAD_STACK_MIN. attr is then destroyed
  // here, so the caller destroys it only after a 0.
  if (pthread_attr_setstacksize(attr, ozu_ThreadStackSize()) != 0) {
    snprintf(msg, sizeof msg, "*** %s: failed to set thread attributes at line %d\n",
             "ozu_ThreadAttrInit", 2);
    ozu_ReportTo(r, OZU_EX_OSERR, msg, OZU_TO_USER);
    pthread_attr_destroy(attr);
    return -1;
  }
  return 0;
}

namespace {

struct threadStart {
  void *(*start)(void *);
  void *arg;
};

// Every transfer thread may have its gateway waits given up on when the
// user interrupts a transfer that no longer moves (queues.cpp).
void *transferThreadMain(void *p)
{
  // Copied and freed before start runs, since start may end the thread without returning here.
  threadStart s = *static_cast<threadStart *>(p);
  delete static_cast<threadStart *>(p);
  quorex_WaitsAbandonable(1);
  return s.start(s.arg);
}

}  // namespace

int ozu_ThreadCreate(pthread_t *id, pthread_attr_t *attr, void *(*start)(void *), void *arg,
                     const ozu_reporter_t *r)
{
  auto *s = new (std::nothrow) threadStart{start, arg};
  if (s == nullptr) {
    ozu_ReportTo(r, OZU_EX_OSERR, "*** ozu_ThreadCreate: Unrecoverable error(s) launching thread - last error=12",
                 OZU_TO_USER);
    return -1;
  }
  pthread_attr_t own;
  pthread_attr_t *use = attr;
  if (use == nullptr) {
    if (ozu_ThreadAttrInit(&own, r) < 0) {
      delete s;
      return -1;
    }
    use = &own;
  }
  int rc = 0;
  // Only EAGAIN, a shortage that may pass, is retried: five attempts with four one-second sleeps
  // between. After success the new thread owns s.
  for (int attempt = 0; attempt < 5; ++attempt) {
    rc = pthread_create(id, use, transferThreadMain, s);
    if (rc == 0 || rc != EAGAIN)
      break;
    if (attempt < 4)
      ozugw_ThreadSleep(1, 0);
  }
  if (use == &own)
    pthread_attr_destroy(&own);
  if (rc != 0) {
    delete s;
    char msg[256];
    snprintf(msg, sizeof msg, "*** %s: Unrecoverable error(s) launching thread - last error=%d",
             "ozu_ThreadCreate", rc);
    ozu_ReportTo(r, OZU_EX_OSERR, msg, OZU_TO_USER);
    return -1;
  }
  return 0;
}

void ozu_ThreadSleep(int seconds, int usecs) { ozugw_ThreadSleep(seconds, usecs); }

void ozu_ThreadYield(void) { sched_yield(); }
