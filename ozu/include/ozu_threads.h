// The shell's thread services: every thread it starts gets the configured
// stack size, creation is tried again while the system is short of
// threads, and sleeps go through the library's clock.
//
// ozu_ThreadStackSize  the stack of a new thread: the command line's size,
//                      else the rc files', else 1 MiB.
// ozu_ThreadAttrInit   attributes with that stack: 0, or -1 after the
//                      message (exit code 71) through r (null: the shell's
//                      report; a transfer's: its job's).
// ozu_ThreadCreate     starts start(arg) (attr null: ozu_ThreadAttrInit's),
//                      up to 5 attempts a second apart while the system
//                      answers EAGAIN: 0, or -1 after the message (71)
//                      through r.
//                      Its gateway waits may be given up on (the user's
//                      interrupt of a transfer that no longer moves).
// ozu_ThreadSleep      sleeps seconds and microseconds (the library's clock).
// ozu_ThreadYield      lets another thread run.
#ifndef OZU_THREADS_H
#define OZU_THREADS_H

#include <pthread.h>
#include <stddef.h>

struct ozu_reporter;

size_t ozu_ThreadStackSize(void);
int ozu_ThreadAttrInit(pthread_attr_t *attr, const struct ozu_reporter *r = nullptr);
int ozu_ThreadCreate(pthread_t *id, pthread_attr_t *attr, void *(*start)(void *), void *arg,
                     const struct ozu_reporter *r = nullptr);
void ozu_ThreadSleep(int seconds, int usecs);
void ozu_ThreadYield(void);

#endif
