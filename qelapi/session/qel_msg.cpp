// Message exchange on a gateway connection: request ids, the two streams,
// whole-message sends, and the receive that hands the inbound stream from
// thread to thread until each has its own reply.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <openssl/crypto.h>

#include "msg_files.h"
#include "quor_api.h"
#include "quor_api_internal.h"
#include "quor_api_msgdefs.h"
#include "quor_convert.h"
#include "qel_threads.h"
#include "quor_program.h"

namespace {

std::atomic<bool> requestIdSeeded{false};
std::atomic<uint32_t> requestIdState{0};

// Raised by quorex_InterruptWaits; a wait compares it with its value at
// the start of the wait.
std::atomic<unsigned> waitInterrupts{0};
thread_local bool waitsInterruptible = false;
// waitInterrupts when the thread last allowed interrupts: one that came
// after it, even before the wait began, ends the wait.
thread_local unsigned interruptBase = 0;
// waitInterrupts when this thread last got a reply: an interrupt between
// that reply and the next wait's start counts toward that wait's two.
thread_local unsigned repliedAt = 0;
constexpr int kInterruptGraceSeconds = 2;
// A keep-alive of a patient wait is given at least this long to come back,
// however short a test's clock makes the grace: a busy machine's pause is
// no silence.
constexpr double kKeepAliveFloorSeconds = 1.0;
thread_local bool waitsPatient = false;
thread_local bool waitsBounded = false;

double monotonicSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The wait of this thread's current receive, as far as it may end early:
// its connection, the interrupts counted when it began, when it was first
// found asked to end, when its last keep-alive went out, and whether it was
// given up (kept after the receive for qelapi_WaitGivenUp).
struct EndingWait {
  quor_connection_t* conn = nullptr;
  unsigned interruptsAtStart = 0;
  double askedAt = 0;
  double keepAliveAt = 0;
  bool givenUp = false;
};
thread_local EndingWait endingWait;

void sendKeepAlive(quor_connection_t* conn);
int deliver(quor_connection_t* conn, const api_msghdr_t* hdr, char* bytes, u_int len, bool secret,
            qelapi_tcontext_t* awaiting) QEL_EXCLUDES(conn->msg_out.theMutex);

// Whether this thread's wait for a reply ends now; the caller found nothing
// for a slice. A wait ends once asked to (quorex_InterruptWaits,
// quorex_AbandonWaits) and the gateway then stays silent for the grace. A
// patient one goes on while the socket is open, however long the gateway
// takes (one that serves a connection's requests one at a time answers
// nothing else meanwhile), and ends at a second interrupt within it: a
// reply between two interrupts begins a new wait, since the gateway acted
// on the first. After a silence it sends one keep-alive: a connection that
// is gone then fails the receive. mayProbe: the caller holds no lock of
// the connection and may send the keep-alive.
// A bounded wait (quorex_WaitsBounded) ends as though asked, after the
// grace but never under the keep-alive's floor.
bool waitEnds(bool mayProbe) {
  bool interruptAsked = waitsInterruptible && waitInterrupts.load() != interruptBase;
  bool abandonAsked = qelapi_WaitsAbandoned() != 0;
  if (!interruptAsked && !abandonAsked && !waitsBounded) return false;
  EndingWait& w = endingWait;
  double now = monotonicSeconds();
  if (w.askedAt == 0) w.askedAt = now;
  double grace = kInterruptGraceSeconds / qelapi_time_scale();
  double quietSince = std::max(w.askedAt, w.conn ? w.conn->msg_in.lastInput.load() : 0.0);
  if (!interruptAsked && !abandonAsked)
    return now - quietSince >= std::max(grace, kKeepAliveFloorSeconds);
  if (!waitsPatient || abandonAsked) return now - quietSince >= grace;
  if (waitInterrupts.load() - w.interruptsAtStart >= 2) return true;
  double wait = std::max(grace, kKeepAliveFloorSeconds);
  if (now - quietSince >= wait && w.keepAliveAt <= quietSince) {
    if (mayProbe && w.conn) sendKeepAlive(w.conn);
    w.keepAliveAt = now;
  }
  return false;
}

// Waits until the socket is readable: 0, or -2 when the wait ends
// (waitEnds).
int awaitReadable(int fd, bool mayProbe) {
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, 100);
    if (r != 0 && !(r < 0 && errno == EINTR)) return 0;  // ready, or recv reports it
    if (waitEnds(mayProbe)) return -2;
  }
}

// ---- the inbound stream's own reader ----

// Reads what the socket has into the emptied buffer (blocking until it has
// something); 0, or -1 (and eof set) at end of stream or on an error, -2
// when the wait ended (waitEnds). midMessage: the reader decodes a message
// under the inbound lock, which a wait that ends leaves out of step (eof
// set); between messages it leaves the stream as it was.
int inRecv(quor_msgstream_t* s, bool midMessage) {
  const int savedErrno = errno;  // a read that waited first still leaves errno as it was
  // A wait nobody may end reads blocking: one system call where a poll
  // between two reads would make three.
  const int flags = waitsInterruptible || qelapi_WaitsMayBeAbandoned() ? MSG_DONTWAIT : 0;
  ssize_t n;
  for (;;) {
    n = recv(s->fd, s->buffer, QEL_MSGSTREAM_BUFSIZE, flags);
    if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    if (errno != EINTR && awaitReadable(s->fd, !midMessage) < 0) {
      if (midMessage) s->eof = 1;
      return -2;
    }
  }
  if (n <= 0) {
    s->eof = 1;
    return -1;
  }
  s->rpos = 0;
  s->rlen = size_t(n);
  s->lastInput = monotonicSeconds();
  errno = savedErrno;
  return 0;
}

// Makes at least one byte available: 0, or -1 at end of stream or error.
int inFill(quor_msgstream_t* s) {
  if (s->rpos < s->rlen) return 0;
  if (s->eof) return -1;
  return inRecv(s, true) < 0 ? -1 : 0;
}

int inGet(quor_msgstream_t* s, char* out, size_t n) {
  while (n > 0) {
    if (inFill(s) < 0) return -1;
    size_t take = std::min(n, s->rlen - s->rpos);
    memcpy(out, s->buffer + s->rpos, take);
    s->rpos += take;
    s->consumed += u_int(take);
    out += take;
    n -= take;
  }
  return 0;
}

quor_msgstream_t* inStream(XDR* x) { return reinterpret_cast<quor_msgstream_t*>(x->x_private); }

bool_t in_getlong(XDR* x, long* lp) {
  unsigned char b[4];
  if (inGet(inStream(x), reinterpret_cast<char*>(b), 4) < 0) return FALSE;
  // Zero-extended, as libtirpc's own streams do.
  *lp = long((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
  return TRUE;
}
bool_t in_putlong(XDR*, const long*) { return FALSE; }
bool_t in_getbytes(XDR* x, char* addr, u_int len) { return inGet(inStream(x), addr, len) == 0; }
bool_t in_putbytes(XDR*, const char*, u_int) { return FALSE; }
u_int in_getpostn(XDR* x) { return inStream(x)->consumed; }
bool_t in_setpostn(XDR*, u_int) { return FALSE; }
int32_t* in_inline(XDR*, u_int) { return nullptr; }
void in_destroy(XDR*) {}
bool_t in_control(XDR*, int, void*) { return FALSE; }

const XDR::xdr_ops inOps = {in_getlong,  in_putlong, in_getbytes, in_putbytes, in_getpostn,
                            in_setpostn, in_inline,  in_destroy,  in_control};

// ---- hand-over between threads ----

// Signals owed to woken threads. A wake-up is made under the inbound lock
// and the sleeper's mutex (the flag the sleeper waits for); the kernel call
// that rouses it may follow once this thread has let go of the inbound
// lock, so that the lock is not held across system calls. A sleeper waits
// for its flag, so an early or late signal is harmless.
// A thread's wake-up event: msgWoken is 0, kEventSet once a waker set it,
// or kEventSleeping while its thread sleeps on it. Only a waker that finds
// the thread asleep makes a system call, and the sleeper takes no lock on
// waking, so a hand-over costs one wait and at most one wake.
constexpr int kEventSet = 1;
constexpr int kEventSleeping = 2;

// The futex calls take the event's own word.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
int* eventWord(qelapi_tcontext_t* t) { return reinterpret_cast<int*>(&t->msgWoken); }

// Both keep the caller's errno: a wait that finds the event already set
// fails with EAGAIN, and callers report errno only for their own failures.
void wakeEvent(qelapi_tcontext_t* t) {
  int saved = errno;
  syscall(SYS_futex, eventWord(t), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  errno = saved;
}

// Waits for the event, at most a slice of milliseconds when slice is above
// 0: whether it came (and was taken).
bool waitEvent(qelapi_tcontext_t* t, int slice = 0) {
  int saved = errno;
  struct timespec limit = {0, long(slice) * 1000000};
  for (;;) {
    int v = 0;
    if (t->msgWoken.compare_exchange_strong(v, kEventSleeping, std::memory_order_acquire,
                                            std::memory_order_acquire) ||
        v == kEventSleeping) {
      // A wake-up that came in between shows as a changed value: no sleep.
      long r = syscall(SYS_futex, eventWord(t), FUTEX_WAIT_PRIVATE, kEventSleeping,
                       slice > 0 ? &limit : nullptr, nullptr, 0);
      if (r < 0 && errno == ETIMEDOUT) {
        errno = saved;
        return false;
      }
      continue;
    }
    break;
  }
  t->msgWoken.store(0, std::memory_order_relaxed);
  errno = saved;
  return true;
}

// Sleeps until woken to look at the stream again; a thread whose waits may
// end looks in slices whether this one does. Whether it was woken.
bool awaitTurn(qelapi_tcontext_t* t) {
  if (!waitsInterruptible && !qelapi_WaitsMayBeAbandoned()) return waitEvent(t);
  for (;;) {
    if (waitEvent(t, 100)) return true;
    if (waitEnds(true)) return false;
  }
}

struct Signals {
  qelapi_tcontext_t* owed[64];
  int n = 0;
  void flush() {
    for (int i = 0; i < n; i++) wakeEvent(owed[i]);
    n = 0;
  }
};

// Wakes one sleeper taken off the wait list; the caller holds the inbound
// lock. done: its reply was decoded for it. The system call, needed only
// when the sleeper already sleeps, goes out now, or later from owed when
// given (and not full).
void wakeThread(qelapi_tcontext_t* t, bool done = false, Signals* owed = nullptr) {
  if (done) t->msgReplyDone.store(1, std::memory_order_release);
  if (t->msgWoken.exchange(kEventSet, std::memory_order_acq_rel) != kEventSleeping) return;
  if (owed != nullptr && owed->n < int(sizeof owed->owed / sizeof owed->owed[0]))
    owed->owed[owed->n++] = t;
  else
    wakeEvent(t);
}

void removeWaiter(quor_msgstream_t* in, qelapi_tcontext_t* who) QEL_REQUIRES(in->theMutex) {
  for (qelapi_tcontext_t** pp = &in->waitReplyList; *pp; pp = &(*pp)->msgQNext) {
    if (*pp == who) {
      *pp = who->msgQNext;
      who->msgQNext = nullptr;
      return;
    }
  }
}

void wakeFirst(quor_msgstream_t* in, Signals* owed = nullptr) QEL_REQUIRES(in->theMutex) {
  qelapi_tcontext_t* next = in->waitReplyList;
  if (next == nullptr) return;
  in->waitReplyList = next->msgQNext;
  next->msgQNext = nullptr;
  wakeThread(next, false, owed);
}


// The thread that has sent the request this id answers on conn's current
// opening and not yet taken its reply, or null.
qelapi_tcontext_t* awaitingThread(quor_connection_t* conn, uint32_t id)
    QEL_EXCLUDES(threadlist_lock) {
  uint32_t gen = conn->generation;
  qel_mutex_lock(&threadlist_lock);
  qelapi_tcontext_t* found = nullptr;
  for (qelapi_tcontext_t* t = thread_list; t && !found; t = t->next)
    if (t->msgAwaiting && t->msgRequestID == id && t->msgConnection == conn &&
        t->msgGeneration == gen)
      found = t;
  qel_mutex_unlock(&threadlist_lock);
  return found;
}

// Holds the connection of one exchange for its whole length, so that a close
// meanwhile cannot free the record under it. The thread's own binding does
// that already for its bound connection (only the thread changes it), so
// only another connection named explicitly takes a reference.
struct ExchangeHold {
  quor_connection_t* conn = nullptr;
  bool held = false;
  ExchangeHold(quor_connection_t* given, qelapi_tcontext_t* ts) {
    quor_connection_t* bound = ts != nullptr ? ts->connection : nullptr;
    conn = given != nullptr ? given : bound;
    if (conn == nullptr || conn == bound) return;
    held = true;
    qelapi_ConnHold(conn);
  }
  ~ExchangeHold() {
    if (held) qelapi_ConnRelease(conn);
  }
  ExchangeHold(const ExchangeHold&) = delete;
  ExchangeHold& operator=(const ExchangeHold&) = delete;
};

// Decodes the body of the pending header into rec with codec: 0, or -5000
// with the connection broken (the stream cannot be read in step any more).
int takeBody(quor_connection_t* conn, api_msghdr_t* hdr, void* rec, xdrproc_t codec)
    QEL_REQUIRES(conn->msg_in.theMutex) {
  if (!(hdr->msgFlags & API_MSGF_BODY)) return 0;
  if (rec == nullptr || codec == nullptr) {
    QEL_LOG(0, "data passed, but xdrproc or parambuf is NULL!");
    qelapi_MarkBroken(conn);
    return -5000;
  }
  if (!codec(&conn->msg_in.theXdr, rec, 0)) {
    QEL_LOG(3, "caller's XDR function for category %d function %d returned FALSE!", hdr->category,
            hdr->function);
    conn->unreadable = 1;
    qelapi_MarkBroken(conn);
    return -5000;
  }
  return 0;
}

// Decodes the pending reply of the stand-in owner into a new kept record:
// 0, or -5000 with the connection broken.
int keepReply(quor_connection_t* conn, api_msghdr_t* hdr, qelapi_tcontext_t* owner)
    QEL_REQUIRES(conn->msg_in.theMutex) {
  qelapi_kept_reply_t k;
  k.hdr = *hdr;
  k.rec.resize((owner->msgKeepSize + sizeof(max_align_t) - 1) / sizeof(max_align_t) + 1);
  int rc = takeBody(conn, hdr, k.rec.data(), owner->msgKeepProc);
  if (rc < 0) return rc;
  conn->msg_in.messageInState = 0;
  bool last = owner->msgKeepLast(hdr, k.rec.data());
  owner->msgKept->push_back(std::move(k));
  if (last) {
    owner->msgMoreReplies = 0;
    owner->msgAwaiting = 0;
  }
  return 0;
}

// Writes every byte on the blocking socket: 0, or the negated errno.
int sendAll(int fd, const char* p, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    p += n;
    len -= size_t(n);
  }
  return 0;
}

// The encode buffer of the calling thread: a message is built whole here
// before any of it is queued. A pointer, freed by a holder at the thread's
// end: the C library ends the main thread's thread_local objects before its
// atexit handlers, and one of those sends messages (streams still open are
// written out), so a buffer asked for after the holder's end is a new one.
thread_local std::vector<char>* encodeBuffer = nullptr;
thread_local bool encodeBufferReleased = false;
struct EncodeBufferRelease {
  bool armed = false;
  ~EncodeBufferRelease() {
    delete encodeBuffer;
    encodeBuffer = nullptr;
    encodeBufferReleased = true;
  }
};
thread_local EncodeBufferRelease encodeBufferRelease;

std::vector<char>& threadEncodeBuffer() {
  if (encodeBuffer == nullptr) {
    encodeBuffer = new std::vector<char>();
    if (!encodeBufferReleased) encodeBufferRelease.armed = true;  // its first use sets its end
  }
  return *encodeBuffer;
}

// Under the inbound lock: a reply nobody will collect goes on conn's list of
// replies to drop, where whoever reads it drops it.
void addUnclaimed(quor_connection_t* conn, const qel_unclaimed_t& u)
    QEL_REQUIRES(conn->msg_in.theMutex) {
  std::vector<qel_unclaimed_t>& list = conn->unclaimed;
  uint32_t gen = conn->generation;
  // Entries of earlier openings can never match again.
  std::erase_if(list, [gen](const qel_unclaimed_t& e) { return e.generation != gen; });
  if (u.generation != gen) return;
  if (list.size() >= 64) list.erase(list.begin());
  list.push_back(u);
}

// A keep-alive: a request that changes nothing, whose reply nobody awaits
// (it is dropped when it comes) but whose coming shows the gateway alive.
void sendKeepAlive(quor_connection_t* conn) {
  // It must never hold up the wait it serves: none goes while the socket
  // takes nothing more (a gateway that no longer reads).
  struct pollfd p = {conn->ctl_fd, POLLOUT, 0};
  if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return;
  api_msghdr_t hdr;
  ozugw_BuildMsgHdr(&hdr, qelapi_getRequestID(), 0, uint32_t(time(nullptr)), 0, QEL_CAT_CORE,
                    QEL_FN_CORE_GetUniqueRequestID, 0);
  char bytes[API_MSGHDR_WIRE_SIZE];
  XDR x;
  xdrmem_create(&x, bytes, sizeof bytes, XDR_ENCODE);
  bool ok = qel_xdr_api_msghdr_t(&x, &hdr);
  u_int len = xdr_getpos(&x);
  xdr_destroy(&x);
  if (!ok) return;
  qel_mutex_lock(&conn->msg_in.theMutex);
  addUnclaimed(conn, {hdr.msgRequestID, conn->generation,
                      reinterpret_cast<xdrproc_t>(qel_xdr_api_quor_GetUniqueRequestID_rply_t),
                      sizeof(api_quor_GetUniqueRequestID_rply_t), false});
  qel_mutex_unlock(&conn->msg_in.theMutex);
  deliver(conn, &hdr, bytes, len, false, nullptr);
  QEL_LOG(7, "keep-alive %u sent while a reply was awaited", hdr.msgRequestID);
}

// Whether a thread other than self awaits a reply on conn's current opening.
bool othersAwait(quor_connection_t* conn, const qelapi_tcontext_t* self)
    QEL_EXCLUDES(threadlist_lock) {
  uint32_t gen = conn->generation;
  qel_mutex_lock(&threadlist_lock);
  bool found = false;
  for (qelapi_tcontext_t* t = thread_list; t && !found; t = t->next)
    found = t != self && t->msgAwaiting && t->msgConnection == conn && t->msgGeneration == gen;
  qel_mutex_unlock(&threadlist_lock);
  return found;
}

// Under the inbound lock: the calling thread gives up its wait for a reply.
// While other threads await theirs on conn, the reply is left to be read
// off and dropped when it comes, so that their answered requests go on;
// with nobody else the connection is broken (the reply could not be told
// from the next). -5000 either way.
int giveUpWait(quor_connection_t* conn, qelapi_tcontext_t* ts, xdrproc_t codec, size_t size)
    QEL_REQUIRES(conn->msg_in.theMutex) {
  QEL_LOG(1, "wait for a reply interrupted: the gateway did not answer");
  endingWait.givenUp = true;
  bool others = othersAwait(conn, ts);
  bool droppable = codec == nullptr || size > 0;
  if (others && droppable)
    addUnclaimed(conn, {ts->msgRequestID, ts->msgGeneration, codec, size, ts->msgMoreReplies != 0});
  else
    qelapi_MarkBroken(conn);
  ts->msgMoreReplies = 0;
  ts->msgAwaiting = 0;
  ts->msgPrepared = 0;
  return -5000;
}

// The reply this thread announced and has not collected goes on its
// connection's list of replies to drop, since the thread moves on to another
// exchange: whoever reads it then drops it. Waiters left behind it look again.
void leaveAnnounced(qelapi_tcontext_t* ts) QEL_EXCLUDES(qelapi_connection_lock) {
  if (!ts->msgMoreReplies || !ts->msgAwaiting || ts->msgMoreProc == nullptr) return;
  quor_connection_t* want = ts->msgConnection;
  quor_connection_t* conn = nullptr;
  qel_mutex_lock(&qelapi_connection_lock);
  for (quor_connection_t* c = qelapi_connection_list; c && !conn; c = c->next)
    if (c == want) conn = c;
  if (conn) conn->refs++;
  qel_mutex_unlock(&qelapi_connection_lock);
  if (conn == nullptr) {
    ts->msgMoreReplies = 0;
    ts->msgAwaiting = 0;
    return;
  }
  qel_mutex_lock(&conn->msg_in.theMutex);
  addUnclaimed(conn, {ts->msgRequestID, ts->msgGeneration, ts->msgMoreProc, ts->msgMoreSize, false});
  ts->msgMoreReplies = 0;
  ts->msgAwaiting = 0;
  qelapi_WakeAllWaiters(&conn->msg_in);
  qel_mutex_unlock(&conn->msg_in.theMutex);
  qelapi_ConnRelease(conn);
}

// Under the inbound lock: reads off and drops the pending reply when it is
// one left by its thread; whether it was.
bool dropUnclaimed(quor_connection_t* conn, api_msghdr_t* hdr)
    QEL_REQUIRES(conn->msg_in.theMutex) {
  std::vector<qel_unclaimed_t>& list = conn->unclaimed;
  for (size_t i = 0; i < list.size(); i++) {
    if (list[i].id != hdr->msgRequestID || list[i].generation != conn->generation) continue;
    qel_unclaimed_t u = list[i];
    if (!u.many) list.erase(list.begin() + std::ptrdiff_t(i));
    std::vector<max_align_t> rec((u.size + sizeof(max_align_t) - 1) / sizeof(max_align_t) + 1);
    memset(rec.data(), 0, rec.size() * sizeof(max_align_t));
    if (takeBody(conn, hdr, rec.data(), u.codec) < 0) return false;
    xdr_free(u.codec, reinterpret_cast<char*>(rec.data()));
    QEL_LOG(7, "dropped the uncollected reply for request id %u", hdr->msgRequestID);
    return true;
  }
  return false;
}

}  // namespace

void qelapi_LeaveReplies(qelapi_tcontext_t* ts) { leaveAnnounced(ts); }

void quorex_InterruptWaits(void) { waitInterrupts.fetch_add(1); }

int qelapi_WaitGivenUp(void) { return endingWait.givenUp ? 1 : 0; }

void qelapi_ForgetWaitGivenUp(void) { endingWait.givenUp = false; }

void quorex_WaitsInterruptible(int on) {
  waitsInterruptible = on != 0;
  if (on) interruptBase = repliedAt = waitInterrupts.load();
}

void qelapi_WaitsPatient(int on) { waitsPatient = on != 0; }

void quorex_WaitsBounded(int on) { waitsBounded = on != 0; }

int qelapi_WaitsAskedToEnd(void) {
  return qelapi_WaitsAbandoned() || (waitsInterruptible && waitInterrupts.load() != interruptBase) ? 1 : 0;
}

int quorex_WaitsAskedToEnd(void) { return qelapi_WaitsAskedToEnd(); }

void qelapi_WakeAllWaiters(quor_msgstream_t* in) {
  while (in->waitReplyList != nullptr) wakeFirst(in);
}

void qelapi_MarkBroken(quor_connection_t* conn) {
  conn->broken = 1;
  if (conn->ctl_fd >= 0) shutdown(conn->ctl_fd, SHUT_RDWR);
}

double qelapi_monotonic(void) { return monotonicSeconds(); }

int qelapi_RefuseReply(qelapi_tcontext_t* ts) {
  quor_connection_t* conn = ts != nullptr ? ts->connection : nullptr;
  if (conn == nullptr) return -5000;
  qel_mutex_lock(&conn->msg_in.theMutex);
  if (conn->state == CONNECTION_OPEN && conn->generation == ts->msgGeneration) {
    conn->unreadable = 1;
    qelapi_MarkBroken(conn);
  }
  qel_mutex_unlock(&conn->msg_in.theMutex);
  return -5000;
}

int qelapi_ReplyUnreadable(void) {
  qelapi_tcontext_t* ts = qelapi_GetThreadContext();
  quor_connection_t* conn = ts != nullptr ? ts->connection : nullptr;
  return conn != nullptr && conn->broken && conn->unreadable ? 1 : 0;
}

void qelapi_PrepareReplySized(qelapi_tcontext_t* ts, void* rec, xdrproc_t codec, size_t size) {
  ts->msgReplyBuf = rec;
  ts->msgReplyProc = codec;
  ts->msgReplySize = size;
  ts->msgPrepared = 1;
}

void qelapi_KeepReplies(qelapi_tcontext_t* ts, std::vector<qelapi_kept_reply_t>* into,
                        xdrproc_t codec, size_t size,
                        bool (*last)(const api_msghdr_t* hdr, const void* rec)) {
  // Not yet awaiting: no reader looks at these before the send.
  ts->msgKeepProc = codec;
  ts->msgKeepSize = size;
  ts->msgKeepLast = last;
  ts->msgKept = into;
}

int qelapi_TakeKept(qelapi_tcontext_t* ts, quor_connection_t* conn,
                    std::vector<qelapi_kept_reply_t>* out) {
  qel_mutex_lock(&conn->msg_in.theMutex);
  if (ts->msgKept != nullptr) {
    for (qelapi_kept_reply_t& k : *ts->msgKept) out->push_back(std::move(k));
    ts->msgKept->clear();
  }
  ts->msgKept = nullptr;
  int awaiting = ts->msgAwaiting.load();
  qel_mutex_unlock(&conn->msg_in.theMutex);
  return awaiting;
}

void qelapi_ExpectReply(qelapi_tcontext_t* ts, quor_connection_t* conn, uint32_t id) {
  qelapi_ExpectReply(ts, conn, id, conn->generation.load());
}

void qelapi_ExpectReply(qelapi_tcontext_t* ts, quor_connection_t* conn, uint32_t id,
                        uint32_t generation) {
  // Plain fields first: the atomics below publish them to readers. A new
  // awaited id starts a new exchange: more replies announced for an earlier
  // one that was never finished do not carry over.
  ts->msgReplyDone.store(0, std::memory_order_relaxed);
  ts->msgMoreReplies = 0;
  ts->msgRequestID = id;
  ts->msgConnection = conn;
  ts->msgGeneration = generation;
  ts->msgAwaiting = 1;
}

void qelapi_AnnounceReplies(qelapi_tcontext_t* ts, xdrproc_t codec, size_t size) {
  ts->msgMoreProc = codec;
  ts->msgMoreSize = size;
  ts->msgMoreReplies = 1;
}

void qelapi_MoreReplies(qelapi_tcontext_t* ts, int more, quor_connection_t* given) {
  qelapi_CancelHold noCancel(ts);
  if (more) {
    ts->msgMoreProc = nullptr;
    ts->msgMoreReplies = 1;
    return;
  }
  ExchangeHold hold(given, ts);
  quor_connection_t* conn = hold.conn;
  if (conn == nullptr) {
    ts->msgMoreReplies = 0;
    ts->msgAwaiting = 0;
    return;
  }
  qel_mutex_lock(&conn->msg_in.theMutex);
  ts->msgMoreReplies = 0;
  ts->msgAwaiting = 0;
  qelapi_WakeAllWaiters(&conn->msg_in);
  qel_mutex_unlock(&conn->msg_in.theMutex);
}

uint32_t qelapi_getRequestID(void) {
  if (!requestIdSeeded) {
    // The seed, once; afterwards each caller advances the state itself.
    qel_mutex_lock(&qelapi_requestID_lock);
    if (!requestIdSeeded) {
      requestIdState =
          (static_cast<uint32_t>(time(nullptr)) ^ static_cast<uint32_t>(getpid())) + 1u;
      requestIdSeeded = true;
    }
    qel_mutex_unlock(&qelapi_requestID_lock);
  }
  // Every caller gets the value it produced itself, as under a lock.
  uint32_t old = requestIdState.load();
  uint32_t id;
  do id = (old * 1103515245u + 12345u) & 0x7fffffffu;
  while (!requestIdState.compare_exchange_weak(old, id));
  return id;
}

namespace {

// A stream over fd with buf as its buffer: nothing buffered or queued, no
// reader, writer or waiter.
void startStream(int fd, quor_msgstream_t* stream, int inout, char* buf) QEL_REQUIRES(stream->theMutex) {
  stream->messageInState = 0;
  stream->waitReplyList = nullptr;
  stream->readerActive = 0;
  stream->fd = fd;
  stream->buffer = buf;
  stream->rpos = stream->rlen = 0;
  stream->consumed = 0;
  stream->eof = 0;
  stream->plen = 0;
  stream->writerActive = 0;
  stream->secretQueued = 0;
  if (inout == 0) {
    // Both directions share the socket, which the connection closes once.
    memset(&stream->theXdr, 0, sizeof stream->theXdr);
    stream->theXdr.x_op = XDR_DECODE;
    stream->theXdr.x_ops = const_cast<XDR::xdr_ops*>(&inOps);
    stream->theXdr.x_private = reinterpret_cast<char*>(stream);
  }
  stream->state = STREAM_IDLE;
}

}  // namespace

int qel_BuildMsgStream(int fd, quor_msgstream_t* stream, int inout) {
  if (stream->state != STREAM_CLOSED) {
    QEL_LOG(2, "Called for non-closed stream (state=%d)!", stream->state);
    return -9;
  }
  char* buf = static_cast<char*>(malloc(QEL_MSGSTREAM_BUFSIZE));
  if (buf == nullptr) return -12;
  startStream(fd, stream, inout, buf);
  return 0;
}

int qel_RenewMsgStream(int fd, quor_msgstream_t* stream, int inout) {
  if (stream->state == STREAM_CLOSED) return -9;
  startStream(fd, stream, inout, stream->buffer);
  return 0;
}

int qel_FreeMsgStream(quor_msgstream_t* stream) {
  if (stream->state == STREAM_CLOSED) {
    QEL_LOG(2, "qel_FreeMsgStream called for non-open stream (state=%d)!", stream->state);
    return -9;
  }
  free(stream->buffer);
  stream->buffer = nullptr;
  stream->rpos = stream->rlen = 0;
  stream->fd = -1;
  stream->state = STREAM_CLOSED;
  return 0;
}

namespace {

// Writes what is queued on out, batch by batch, until the queue is empty;
// the caller holds the outbound lock and has made itself the writer. The
// first batch holds the caller's own message: its failure is the result
// (negated errno), later ones only break the connection for the threads
// whose messages they carried.
int writeQueued(quor_connection_t* conn, quor_msgstream_t* out) QEL_REQUIRES(out->theMutex) {
  int result = 0;
  bool first = true;
  while (out->plen > 0) {
    size_t n = out->plen;
    // Others append behind the first n bytes meanwhile; nobody else writes.
    qel_mutex_unlock(&out->theMutex);
    int rc = sendAll(out->fd, out->buffer, n);
    qel_mutex_lock(&out->theMutex);
    if (out->secretQueued) {
      // Log-in messages carry secrets; leave no copy in the queue.
      OPENSSL_cleanse(out->buffer, n);
      out->secretQueued = 0;
    }
    memmove(out->buffer, out->buffer + n, out->plen - n);
    out->plen -= n;
    if (rc < 0) {
      // A peer that is gone leaves the replies it sent readable for their
      // owners; any other failure may have left part of a message on a
      // live socket, and the gateway would misread all that follows.
      QEL_LOG(3, "error %d trying to flush XDR stream", -rc);
      if (rc != -EPIPE && rc != -ECONNRESET) qelapi_MarkBroken(conn);
      if (first) result = rc;
      // What is still queued cannot go out in step any more.
      out->plen = 0;
    }
    first = false;
  }
  return result;
}

// Queues one whole message of len bytes on conn and writes what is queued
// unless another thread is writing it; the reply it asks for is registered
// as awaited by awaiting, when given, before the message can leave. 0; -50
// or -5000 when the connection takes nothing (nothing registered); -1 when
// the write failed.
int deliver(quor_connection_t* conn, const api_msghdr_t* hdr, char* bytes, u_int len, bool secret,
            qelapi_tcontext_t* awaiting) QEL_EXCLUDES(conn->msg_out.theMutex) {
  quor_msgstream_t* out = &conn->msg_out;
  qel_mutex_lock(&out->theMutex);
  int rc = 0;
  if (conn->state != CONNECTION_OPEN || out->state != STREAM_IDLE) {
    QEL_LOG(7, "called for closed connection");
    rc = -50;
  } else if (conn->broken) {
    rc = -5000;
  }
  // A message that does not fit behind what is queued waits for the writer
  // to empty the queue.
  while (rc == 0 && out->writerActive && out->plen + len > QEL_MSGSTREAM_BUFSIZE) {
    qel_cond_wait(&out->theCondition, &out->theMutex);
    if (conn->state != CONNECTION_OPEN || out->state != STREAM_IDLE) rc = -50;
    else if (conn->broken) rc = -5000;
  }
  if (rc != 0) {
    qel_mutex_unlock(&out->theMutex);
    if (secret) OPENSSL_cleanse(bytes, len);
    return rc;
  }
  if (awaiting != nullptr) qelapi_ExpectReply(awaiting, conn, hdr->msgRequestID);
  out->messageHdr = *hdr;
  bool queued = out->plen + len <= QEL_MSGSTREAM_BUFSIZE;
  if (queued) {
    memcpy(out->buffer + out->plen, bytes, len);
    out->plen += len;
    if (secret) out->secretQueued = 1;
  }
  if (secret && queued) OPENSSL_cleanse(bytes, len);
  if (out->writerActive) {
    // The writer takes this message with its next batch, whole and in
    // order; a failure of that write breaks the connection, which the
    // receive of the reply then reports.
    qel_mutex_unlock(&out->theMutex);
    return 0;
  }
  out->writerActive = 1;
  if (!queued) {
    // Larger than the whole queue: written by itself, the queue being empty.
    qel_mutex_unlock(&out->theMutex);
    rc = sendAll(out->fd, bytes, len);
    qel_mutex_lock(&out->theMutex);
    if (rc < 0) {
      QEL_LOG(3, "error %d trying to flush XDR stream", -rc);
      if (rc != -EPIPE && rc != -ECONNRESET) qelapi_MarkBroken(conn);
    }
    if (secret) OPENSSL_cleanse(bytes, len);
  } else {
    rc = writeQueued(conn, out);
  }
  out->writerActive = 0;
  pthread_cond_broadcast(&out->theCondition);
  qel_mutex_unlock(&out->theMutex);
  return rc < 0 ? -1 : 0;
}

}  // namespace

void qelapi_HoldOutbound(quor_connection_t* conn) {
  quor_msgstream_t* out = &conn->msg_out;
  qel_mutex_lock(&out->theMutex);
  while (out->writerActive) qel_cond_wait(&out->theCondition, &out->theMutex);
  // As the writer, the holder's own messages queue behind each other.
  out->writerActive = 1;
  qel_mutex_unlock(&out->theMutex);
}

int qelapi_ReleaseOutbound(quor_connection_t* conn) {
  quor_msgstream_t* out = &conn->msg_out;
  qel_mutex_lock(&out->theMutex);
  int rc = out->plen > 0 ? writeQueued(conn, out) : 0;
  out->writerActive = 0;
  pthread_cond_broadcast(&out->theCondition);
  qel_mutex_unlock(&out->theMutex);
  return rc;
}

namespace {
thread_local int cancelHolders = 0;
thread_local bool cancelOff = false;
thread_local int cancelSaved = PTHREAD_CANCEL_ENABLE;
}  // namespace

qelapi_CancelHold::qelapi_CancelHold(const qelapi_tcontext_t* t) : ts(t) {
  if (!cancelOff) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelSaved);
    cancelOff = true;
  }
  cancelHolders++;
}

qelapi_CancelHold::~qelapi_CancelHold() {
  if (--cancelHolders > 0 || !cancelOff || (ts != nullptr && ts->msgAwaiting.load())) return;
  cancelOff = false;
  pthread_setcancelstate(cancelSaved, nullptr);
}

int qelapi_CommonSendMsg(quor_connection_t* GatewayContext, qelapi_tcontext_t* ThreadState,
                         int NeedRequestID, api_msghdr_t* MsgHdr, void* ParamBuf,
                         xdrproc_t Xdrproc) {
  qelapi_CancelHold noCancel(ThreadState);
  if (ThreadState != nullptr) leaveAnnounced(ThreadState);
  ExchangeHold hold(GatewayContext, ThreadState);
  quor_connection_t* conn = hold.conn;
  if (conn == nullptr || ThreadState == nullptr) return -50;
  if (conn->state != CONNECTION_OPEN) {
    QEL_LOG(7, "called for closed connection");
    return -50;
  }
  api_msghdr_t h = *MsgHdr;
  api_msghdr_t* hdr = &h;
  if (NeedRequestID) hdr->msgRequestID = qelapi_getRequestID();
  if (ParamBuf != nullptr) {
    hdr->msgFlags |= API_MSGF_BODY;
    if (Xdrproc == nullptr) {
      QEL_LOG(0, "data passed, but Xdrproc is NULL!");
      return -5000;
    }
  }

  // Encode the whole message before a byte of it is queued; a body larger
  // than the usual buffer gets one of its own size.
  std::vector<char>& buf = threadEncodeBuffer();
  if (buf.size() < 4096) buf.resize(4096);
  u_int len = 0;
  for (int attempt = 0; attempt < 2; attempt++) {
    XDR x;
    xdrmem_create(&x, buf.data(), u_int(buf.size()), XDR_ENCODE);
    if (!qel_xdr_api_msghdr_t(&x, hdr)) {
      xdr_destroy(&x);
      QEL_LOG(3, "qel_xdr_api_msghdr_t failed for category %d function %d!", hdr->category,
              hdr->function);
      return -5000;
    }
    bool ok = ParamBuf == nullptr || Xdrproc(&x, ParamBuf, 0);
    len = xdr_getpos(&x);
    xdr_destroy(&x);
    if (ok) break;
    unsigned long need = attempt == 0 ? xdr_sizeof(Xdrproc, ParamBuf) : 0;
    if (need == 0 || need + API_MSGHDR_WIRE_SIZE <= buf.size() || need > QEL_XDR_MAX_BLOCK) {
      OPENSSL_cleanse(buf.data(), len);
      QEL_LOG(3, "caller's XDR function for category %d function %d returned FALSE!",
              hdr->category, hdr->function);
      return -1;
    }
    buf.resize(need + API_MSGHDR_WIRE_SIZE);
  }
  const bool secret = hdr->category == QEL_CAT_AUTH;

  if (qelapi_logging_flags & QEL_LOG_MSGTRACE) {
    qelapi_tracemsg_hdr(1, conn, hdr);
    qelapi_tracemsg_data(1, conn, hdr, ParamBuf);
  }

  // The awaited reply is registered before the request can leave: a fast
  // reply may be read by another thread before this call returns.
  bool expects = API_MSGF_EXPECTS_REPLY(hdr->msgFlags);
  uint32_t oldId = ThreadState->msgRequestID;
  quor_connection_t* oldConn = ThreadState->msgConnection;
  uint32_t oldGen = ThreadState->msgGeneration;
  int oldAwaiting = ThreadState->msgAwaiting;
  int rc = deliver(conn, hdr, buf.data(), len, secret, expects ? ThreadState : nullptr);
  if (len > QEL_MSGSTREAM_BUFSIZE) {
    buf.resize(4096);
    buf.shrink_to_fit();
  }
  if (rc == -1 && expects) {
    ThreadState->msgRequestID = oldId;
    ThreadState->msgConnection = oldConn;
    ThreadState->msgGeneration = oldGen;
    ThreadState->msgAwaiting = oldAwaiting;
  }
  return rc;
}

int qelapi_send_msg(uint16_t Category, uint16_t SubFunction, void* ParamBuf, xdrproc_t XdrProc,
                    uint32_t Flags, uint32_t MsgTime, quor_connection_t* GatewayContext,
                    qelapi_tcontext_t* ThreadState) {
  api_msghdr_t hdr;
  uint32_t t = MsgTime != 0 ? MsgTime : static_cast<uint32_t>(time(nullptr));
  ozugw_BuildMsgHdr(&hdr, 0, Flags, t, 0, Category, SubFunction, 0);
  return qelapi_CommonSendMsg(GatewayContext, ThreadState, 1, &hdr, ParamBuf, XdrProc);
}

int ozugw_sendTaskMsg(uint32_t TaskId, uint32_t MsgRequestID, uint16_t Category,
                      uint16_t SubFunction, void* Parambuf, xdrproc_t Xdrproc, uint32_t Flags,
                      uint32_t MsgTime, int32_t ErrorCode, quor_connection_t* GatewayContext,
                      qelapi_tcontext_t* ThreadState) {
  api_msghdr_t hdr;
  uint32_t t = MsgTime != 0 ? MsgTime : static_cast<uint32_t>(time(nullptr));
  ozugw_BuildMsgHdr(&hdr, MsgRequestID, Flags | API_MSGF_TASK, t, TaskId, Category, SubFunction,
                    ErrorCode);
  return qelapi_CommonSendMsg(GatewayContext, ThreadState, 0, &hdr, Parambuf, Xdrproc);
}

namespace {
// With the own reply decoded: the next waiter reads on.
int leaveWithOwn(quor_msgstream_t* in, Signals* owed) QEL_RELEASE(in->theMutex) {
  wakeFirst(in, owed);
  qel_mutex_unlock(&in->theMutex);
  owed->flush();
  return 0;
}
}  // namespace

// The receive. One thread at a time owns the stream: it reads the socket
// without the inbound lock (readerActive), so that the threads sending
// meanwhile can queue for their replies, and decodes under the lock. A
// reply whose owner sleeps on the wait list, or gave its reply record
// before it sent (qelapi_PrepareReply), it decodes into that record and
// hands over with at most one wake-up, then reads on. Only a reply whose
// owner has not yet come to wait, without a record given, stays pending:
// the owner takes it itself, and the reader sleeps until then. A reader
// that has its own reply still hands over the replies already buffered
// behind it before it leaves, so that the next reader is woken only to
// read the socket. The stream is named conn->msg_in throughout, the name
// the lock rules give its lock.
static int receiveReply(qelapi_tcontext_t* threadState, api_msghdr_t* msghdr, void* parambuf,
                        xdrproc_t xdrproc, quor_connection_t* quorContext, size_t recSize) {
  qelapi_CancelHold noCancel(threadState);
  ExchangeHold hold(quorContext, threadState);
  quor_connection_t* conn = hold.conn;
  if (conn == nullptr || threadState == nullptr) return -50;
  qelapi_tcontext_t* ts = threadState;
  const uint32_t awaited = ts->msgRequestID;
  const uint32_t gen = ts->msgGeneration;
  int result = 0;
  bool haveOwn = false;
  Signals owed;
  endingWait = EndingWait{conn, waitsInterruptible ? repliedAt : waitInterrupts.load()};
  qel_mutex_lock(&conn->msg_in.theMutex);
  ts->msgAwaiting = 1;
  for (;;) {
    // With its own reply in hand, the reader does not wait on the socket
    // for a header still on its way.
    if (haveOwn && conn->msg_in.rlen - conn->msg_in.rpos <
                       (conn->msg_in.messageInState == 0 ? API_MSGHDR_WIRE_SIZE : 1))
      return leaveWithOwn(&conn->msg_in, &owed);
    if (haveOwn && (conn->broken || conn->state != CONNECTION_OPEN ||
                    conn->msg_in.state != STREAM_IDLE || conn->generation != gen))
      return leaveWithOwn(&conn->msg_in, &owed);
    removeWaiter(&conn->msg_in, ts);
    // Set under the inbound lock, which this thread holds here.
    if (ts->msgReplyDone.load(std::memory_order_relaxed)) {
      // Decoded for this thread by a reader before it came to wait.
      ts->msgReplyDone.store(0, std::memory_order_relaxed);
      ts->msgPrepared = 0;
      *msghdr = ts->msgReplyHdr;
      qel_mutex_unlock(&conn->msg_in.theMutex);
      owed.flush();
      return 0;
    }
    if (conn->state != CONNECTION_OPEN || conn->msg_in.state != STREAM_IDLE ||
        conn->generation != gen) {
      QEL_LOG(7, "called for closed connection");
      result = -50;
      break;
    }
    if (conn->broken) {
      result = -5000;
      break;
    }
    api_msghdr_t* hdr = &conn->msg_in.messageHdr;
    bool mustWait = conn->msg_in.readerActive != 0;
    if (!mustWait && conn->msg_in.messageInState == 0) {
      if (conn->msg_in.rpos >= conn->msg_in.rlen && !conn->msg_in.eof) {
        // Nothing buffered: read the socket without the lock. Nobody else
        // touches the buffer while readerActive is set.
        conn->msg_in.readerActive = 1;
        qel_mutex_unlock(&conn->msg_in.theMutex);
        owed.flush();
        int got = inRecv(&conn->msg_in, false);
        qel_mutex_lock(&conn->msg_in.theMutex);
        conn->msg_in.readerActive = 0;
        pthread_cond_broadcast(&conn->msg_in.theCondition);
        if (got == -2) {
          result = giveUpWait(conn, ts, xdrproc, recSize);
          break;
        }
        continue;
      }
      memset(hdr, 0, sizeof *hdr);
      if (!qel_xdr_api_msghdr_t(&conn->msg_in.theXdr, hdr)) memset(hdr, 0, sizeof *hdr);
      if (qelapi_logging_flags & QEL_LOG_MSGTRACE) qelapi_tracemsg_hdr(0, conn, hdr);
      if (memcmp(hdr->sanity, API_MSGH_SANITY, API_MSGH_SANITY_LEN) != 0) {
        QEL_LOG(0, "garbage message header received!");
        qelapi_MarkBroken(conn);
        result = -5000;
        break;
      }
      conn->msg_in.messageInState = 1;
    }
    // A further reply to this thread's request stays for its next call.
    if (haveOwn && hdr->msgRequestID == awaited) return leaveWithOwn(&conn->msg_in, &owed);
    if (!mustWait) {
      if (hdr->msgFlags & API_MSGF_UNSOLICITED) {
        QEL_LOG(0, "<unsolicited message> header received!");
        qelapi_MarkBroken(conn);
        result = -5000;
        break;
      }
      if (hdr->msgRequestID == awaited) {
        result = takeBody(conn, hdr, parambuf, xdrproc);
        if (result < 0) break;
        conn->msg_in.messageInState = 0;
        *msghdr = *hdr;
        if (!ts->msgMoreReplies) ts->msgAwaiting = 0;
        ts->msgPrepared = 0;
        haveOwn = true;
        continue;
      }
      // Another thread's reply: decoded into the record it registered
      // (sleeping on the list, or given before it sent) and handed over.
      qelapi_tcontext_t* owner = nullptr;
      for (qelapi_tcontext_t* t = conn->msg_in.waitReplyList; t; t = t->msgQNext)
        if (t->msgRequestID == hdr->msgRequestID) {
          owner = t;
          break;
        }
      bool asleep = owner != nullptr;
      if (owner == nullptr) {
        owner = awaitingThread(conn, hdr->msgRequestID);
        if (owner == nullptr && dropUnclaimed(conn, hdr)) {
          conn->msg_in.messageInState = 0;
          continue;
        }
        if (owner == nullptr) {
          // Nobody will ever take this reply, and its body cannot be skipped.
          QEL_LOG(0, "reply for request id %u that no thread awaits!", hdr->msgRequestID);
          qelapi_MarkBroken(conn);
          result = -5000;
          break;
        }
        // A stand-in's replies need nobody to come for them.
        if (owner->msgKept != nullptr) {
          result = keepReply(conn, hdr, owner);
          if (result < 0) break;
          continue;
        }
        // An owner yet to come that gave no record takes the reply itself.
        if (!owner->msgPrepared) owner = nullptr;
      }
      if (owner != nullptr) {
        result = takeBody(conn, hdr, owner->msgReplyBuf, owner->msgReplyProc);
        // The error exit wakes a sleeping owner, which finds the break.
        if (result < 0) break;
        conn->msg_in.messageInState = 0;
        owner->msgReplyHdr = *hdr;
        // The record is spent: a further reply to the same request waits for
        // its owner rather than being decoded over the one it is still using.
        owner->msgPrepared = 0;
        if (!owner->msgMoreReplies) owner->msgAwaiting = 0;
        if (asleep) {
          removeWaiter(&conn->msg_in, owner);
          wakeThread(owner, true, &owed);
        } else {
          // Not sleeping, but maybe just woken and looking at its flags.
          owner->msgReplyDone.store(1, std::memory_order_release);
        }
        continue;
      }
    }
    if (haveOwn) return leaveWithOwn(&conn->msg_in, &owed);
    // Another thread reads, or the pending reply's owner has yet to come:
    // sleep until the reply is decoded for us or the stream is ours.
    ts->msgReplyBuf = parambuf;
    ts->msgReplyProc = xdrproc;
    ts->msgReplySize = recSize;
    ts->msgQNext = conn->msg_in.waitReplyList;
    conn->msg_in.waitReplyList = ts;
    qel_mutex_unlock(&conn->msg_in.theMutex);
    owed.flush();
    if (awaitTurn(ts)) {
      if (ts->msgReplyDone.load(std::memory_order_acquire)) {
        // Decoded for this thread and handed over without the lock.
        ts->msgReplyDone.store(0, std::memory_order_relaxed);
        *msghdr = ts->msgReplyHdr;
        return 0;
      }
      qel_mutex_lock(&conn->msg_in.theMutex);
      continue;
    }
    qel_mutex_lock(&conn->msg_in.theMutex);
    if (ts->msgReplyDone.load(std::memory_order_acquire)) {
      // Decoded for this thread while it was about to give up.
      ts->msgReplyDone.store(0, std::memory_order_relaxed);
      *msghdr = ts->msgReplyHdr;
      ts->msgWoken.store(0, std::memory_order_relaxed);
      qel_mutex_unlock(&conn->msg_in.theMutex);
      return 0;
    }
    // Given up while another thread reads: off the list, and a wake-up
    // that came meanwhile is spent (its waker found the thread asleep).
    removeWaiter(&conn->msg_in, ts);
    ts->msgWoken.store(0, std::memory_order_relaxed);
    result = giveUpWait(conn, ts, xdrproc, recSize);
    break;
  }
  // Error exit: every waiter re-examines the stream for itself. A reader
  // that had its own reply met the fault behind it: its call succeeded.
  if (haveOwn) result = 0;
  if (!haveOwn || !ts->msgMoreReplies) ts->msgAwaiting = 0;
  ts->msgPrepared = 0;
  qelapi_WakeAllWaiters(&conn->msg_in);
  qel_mutex_unlock(&conn->msg_in.theMutex);
  owed.flush();
  return result;
}

int qelapi_ReceiveReply(qelapi_tcontext_t* threadState, api_msghdr_t* msghdr, void* parambuf,
                        xdrproc_t xdrproc, quor_connection_t* quorContext, size_t recSize) {
  int result = receiveReply(threadState, msghdr, parambuf, xdrproc, quorContext, recSize);
  if (result == 0) repliedAt = waitInterrupts.load();
  return result;
}

int qelapi_ExchangeSized(qelapi_tcontext_t* ts, uint16_t category, uint16_t function, void* req,
                         xdrproc_t reqCodec, void* reply, xdrproc_t replyCodec, quor_connection_t* conn,
                         size_t replySize) {
  if (ts != nullptr) qelapi_PrepareReplySized(ts, reply, replyCodec, replySize);
  int rc = qelapi_send_msg(category, function, req, reqCodec, 0, 0, conn, ts);
  if (rc < 0) {
    if (ts != nullptr) ts->msgPrepared = 0;
    return rc;
  }
  api_msghdr_t hdr;
  rc = qelapi_ReceiveReply(ts, &hdr, reply, replyCodec, conn, replySize);
  if (rc < 0) return rc;
  return hdr.errorcode;
}

quor_reqid_t quor_GetUniqueRequestID(void) {
  quor_reqid_t id;
  memset(&id, 0, sizeof id);
  qelapi_tcontext_t* ts = nullptr;
  if (qelapi_init(&ts) != 0) return id;
  QEL_TRACE_ENTRY();
  api_quor_GetUniqueRequestID_rply_t reply;
  memset(&reply, 0, sizeof reply);
  api_msghdr_t hdr;
  if (qelapi_send_msg(QEL_CAT_CORE, QEL_FN_CORE_GetUniqueRequestID, nullptr, nullptr, 0, 0,
                      nullptr, ts) != 0)
    return id;
  if (qelapi_get_msg(ts, &hdr, &reply,
                     reinterpret_cast<xdrproc_t>(qel_xdr_api_quor_GetUniqueRequestID_rply_t),
                     nullptr) != 0)
    return id;
  if (hdr.msgFlags & API_MSGF_BODY) id = reply.RetReqid;
  return id;
}

uint32_t quor_RequestIDtoU32(quor_reqid_t ReqId) {
  // Node bytes count as signed: both ends of the mover protocol fold alike.
  auto n = [&](int i) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(ReqId.node[i]))); };
  return n(0) + (n(2) << 8) + (n(4) << 16) + (ReqId.time_low ^ ReqId.clock_seq_hi_and_reserved);
}

uint64_t quor_RequestIDtoU64(quor_reqid_t ReqId) {
  auto n = [&](int i) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(ReqId.node[i]))); };
  uint32_t hi = n(1) + (n(3) << 8) + (n(5) << 16) +
                (((static_cast<uint32_t>(ReqId.time_hi_and_version) << 8) + ReqId.time_mid) ^
                 ReqId.clock_seq_low);
  return (static_cast<uint64_t>(hi) << 32) | quor_RequestIDtoU32(ReqId);
}

int quor_RequestIDCompare(const quor_reqid_t* lhs, const quor_reqid_t* rhs) {
  return quor_uuid_compare(lhs, rhs);
}

char* quor_RequestIDtoString(quor_reqid_t ReqId) {
  char* text = nullptr;
  return quor_uuid_to_string(&ReqId, &text) == 0 ? text : nullptr;
}
