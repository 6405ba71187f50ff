// The library's own use of mover connections: a set of connections
// accepted on one listen socket that lives across several waits, serving a
// window of one buffer; what of the window moved is kept in a cover
// (mover_engine.h), so that a transfer counts every byte once and only
// bytes that arrived.
//
// mover_serve         serves the connections of set (reads: data packets
//                     into buf; writes: answers data requests from buf),
//                     taking new ones on set->listenFd through the one
//                     manager of mover connections (mover_listen_serve,
//                     mover_engine.h), until every byte of the window,
//                     transfer offsets [winOffset, winOffset + size), moved
//                     (0); cover holds the window positions (offset -
//                     winOffset) that did. Returns MOVER_WOKEN after a
//                     wake-up (mover_set_wake), -110 after timeoutMs
//                     (counted in quarter seconds) without a connection,
//                     packet or wake-up, -16 at the 33rd connection, -22
//                     for a packet of another transfer or outside the
//                     window, or the first other failure. The connections
//                     stay open in set between calls, so data in flight is
//                     never lost to a wake-up. Peers are checked against the
//                     restricted addresses and closed when refused; the
//                     refusal is then logged as set->caller, or, when
//                     set->refused is given, kept there for the caller to
//                     log once it no longer serves movers (the log line is a
//                     gateway round trip). packetWait is the limit in
//                     seconds on one packet's body once it started. Each
//                     connection is served by a thread of its own, given to
//                     it when it is accepted and kept, waiting between
//                     calls, until the set is closed or the connection
//                     ends; every thread has left the call before it
//                     returns, so cover and set are the caller's again. The
//                     threads come from the process's park (mover_crew_*,
//                     mover_engine.h). With wake given, a wake-up does not
//                     end the call by itself: wake->woken (under the lock
//                     that guards cover) says whether to end it
//                     (MOVER_WOKEN), and may lower *want, the bytes from
//                     the window's start that suffice: the call then
//                     returns 0 once they moved.
// mover_set_wake      wakes the set's current call, or its next one: any
//                     thread may call it while the set lives.
// mover_set_close     stops the set's threads, waiting until each has let
//                     go of the set, and closes every connection of set
//                     (not the listen socket).
// mover_set_stop_threads stops the threads only (the set's destructor
//                     calls it for a set never closed).
#ifndef MOVER_LOOPS_H
#define MOVER_LOOPS_H

#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "mover_engine.h"
#include "quor_net.h"

#define MOVER_WOKEN 1

// The calling thread's: only woken and wakeFd are touched by other threads
// (mover_set_wake); the connections' threads reach the set's state through
// its workers' record, under that record's lock.
typedef struct mover_set {
  int listenFd;
  const char* caller;      // named in the log line of a refused peer
  std::vector<int> conns;  // accept order
  std::vector<quor_sockaddr_t>* refused = nullptr;
  // A mover that goes away while it is answered counts as done with its
  // connection, not as a failure: the gateway's reply tells what it moved.
  bool lostIsClosed = false;
  // Writes: each packet goes out whole, as the shell's sends go, unless a
  // network options entry covers the data socket or QUOR_TCP_WRITESIZE is
  // set (then in the site's write size). Unset: always in the site's write
  // size (32 KiB by default), a system call each.
  bool pieceSends = false;
  struct mover_workers* workers = nullptr;  // the connections' threads
  // A wake-up asked for (mover_set_wake) and the eventfd that tells a call.
  std::atomic<bool> woken{false};
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  mover_set() = default;
  mover_set(const mover_set&) = delete;
  mover_set& operator=(const mover_set&) = delete;
  ~mover_set();
} mover_set_t;


typedef struct mover_wake {
  int (*woken)(void* arg, uint64_t* want);  // 1: end the call
  void* arg;
} mover_wake_t;

int mover_serve(mover_set_t* set, int direction, uint64_t xferId, uint64_t winOffset, char* buf,
                uint64_t size, mover_cover_t* cover, int timeoutMs, int packetWait,
                const mover_wake_t* wake = nullptr);
void mover_set_wake(mover_set_t* set);
void mover_set_close(mover_set_t* set);
void mover_set_stop_threads(mover_set_t* set);
inline mover_set::~mover_set() {
  mover_set_stop_threads(this);
  if (wakeFd >= 0) close(wakeFd);
}

#endif
