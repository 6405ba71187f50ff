// Mover connections: single-connection packet operations, the message
// family probe, and the loops that serve many movers into one window, on
// the engine's one manager of mover connections. Every wait is a poll, so
// descriptors above the select limit work; see mvr_protocol.h and
// mover_loops.h.
#include "mover_loops.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "mvr_protocol.h"
#include "quor_api_internal.h"
#include "quor_net.h"
#include "quorcfgx_prototypes.h"

namespace {

constexpr int kMinPacketWait = 60;

int packetWaitFor(int secTimeout) { return secTimeout > 0 ? std::max(secTimeout, kMinPacketWait) : 0; }

// A packet's header names a place inside the window and this transfer.
bool inWindow(const pdata_hdr_t* h, uint64_t xferId, uint64_t winOffset, uint64_t size) {
  if (h->XferID != xferId || h->Offset < winOffset) return false;
  uint64_t rel = h->Offset - winOffset;
  return rel <= size && h->Length <= size - rel;
}

}  // namespace

// ---- the serving loop ----

namespace {

// What the connection threads of one mover_serve call share. The calling
// thread sets direction through lostIsClosed before the call's threads see
// the record, and they only read them after: writeSize too, which a new
// connection's start sets only while no thread serves the call (see
// callStart). buf's bytes are the packets' own: each place is one packet's.
struct serve_state {
  int direction;
  uint64_t xferId, winOffset;
  char* buf;
  uint64_t size;
  int packetWait;
  int writeSize;
  bool lostIsClosed;
  qel_std_mutex_t lock;
  mover_cover_t* cover QEL_PT_GUARDED_BY(lock);
  uint64_t want QEL_GUARDED_BY(lock);  // bytes from the window's start that end the call
  int failure QEL_GUARDED_BY(lock) = 0;
  std::atomic<int> busy{0};  // connections inside a packet
  std::atomic<uint64_t> packets{0};  // packets moved by the threads
  serve_state(mover_cover_t* c, uint64_t w) : cover(c), want(w) {}
};

}  // namespace

// One connection of a set: the record the manager takes it into, served by
// a thread of its own from its accept until the set is closed or the
// connection ends, so that the movers' streams are copied in parallel and
// no thread is started again for a later call. One connection (a single
// mover's) is served by the calling thread itself instead. conn is its
// thread's; pool and fd are set by the calling thread before the thread
// starts, read-only after.
struct mover_worker {
  mover_conn_t conn;  // controlSocket is the connection; owner is this
  mover_workers* pool;
  int fd = -1;          // the connection, as set->conns holds it
  // Set by its thread under pool->lock as it leaves, read by the call under
  // it. Atomic, as the analysis cannot tie a worker to its set's lock.
  std::atomic<bool> ended{false};   // the thread has let go of it
  std::atomic<bool> closed{false};  // the mover is done with it; the call closes it
};

// The set's connection threads and what they share across calls. Between
// calls they wait for the next one; while a call lasts, cur is its state.
// stopFd, noteFd and crew are set when the set's threads are first made,
// before any starts; own is the calling thread's alone.
struct mover_workers {
  qel_std_mutex_t lock;
  std::condition_variable work;  // a call began, or the set closes
  std::condition_variable idle;  // a thread left the call
  serve_state* cur QEL_GUARDED_BY(lock) = nullptr;
  uint64_t generation QEL_GUARDED_BY(lock) = 0;  // counts calls, so a thread serves each once
  int inCall QEL_GUARDED_BY(lock) = 0;           // threads serving cur
  bool quit QEL_GUARDED_BY(lock) = false;
  int stopFd = -1;  // eventfd, readable once the call ends
  int noteFd = -1;  // the set's wakeFd: the window complete, a connection ended or failed
  mover_crew_t crew;
  std::vector<std::unique_ptr<mover_worker>> threads QEL_GUARDED_BY(lock);
  std::unique_ptr<mover_worker> own;  // the calling thread's connection
};

namespace {

void note(mover_workers* p) {
  uint64_t one = 1;
  ssize_t n = write(p->noteFd, &one, sizeof one);
  (void)n;  // a full counter is already a note
}

// Whether the call is done: the whole window, or what suffices, moved.
bool enough(serve_state* st) QEL_REQUIRES(st->lock) {
  return mover_cover_total(st->cover) >= st->size || mover_cover_prefix(st->cover) >= st->want;
}

// The window is the place of every packet: a packet of another transfer or
// outside it ends the call with -22; its bytes, once moved, count in the
// cover.
int windowPlace(void* ctx, mover_conn_t*, mover_piece_t* p) {
  auto* st = static_cast<serve_state*>(ctx);
  if (p->Offset < st->winOffset) return -22;
  uint64_t rel = p->Offset - st->winOffset;
  if (rel > st->size || p->Length > st->size - rel) return -22;
  p->how = MOVER_AT_BUFFER;
  p->data = st->buf + rel;
  p->count = static_cast<uint32_t>(p->Length);
  return 0;
}

int windowRelease(void* ctx, mover_conn_t*, mover_piece_t* p, uint64_t moved, int ok) {
  auto* st = static_cast<serve_state*>(ctx);
  if (!ok || moved == 0) return 0;
  qel_guard_t hold(st->lock);
  mover_cover_add(st->cover, p->Offset - st->winOffset, moved);
  st->packets.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

const mover_place_ops_t kWindowOps = {windowPlace, windowRelease, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr,
                                      MOVER_EMPTY_ENDS | MOVER_DATA_ONLY, nullptr};
const mover_place_ops_t kWindowOpsLost = {windowPlace, windowRelease, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr,
                                          MOVER_EMPTY_ENDS | MOVER_DATA_ONLY | MOVER_LOST_IS_CLOSED,
                                          nullptr};

// One packet of connection fd: 1 moved (counted in the cover), 2 moved and
// the call is done, 0 the mover is done with the connection (an empty
// packet says so too), or a failure, which is kept as the call's.
int servePacket(serve_state* st, int fd) {
  mover_conn_t c;
  mover_conn_init(&c, fd, st->direction, st->xferId);
  c.msgWait = c.packetWait = st->packetWait;
  c.writeSize = st->writeSize;
  st->busy.fetch_add(1);
  int rc = mover_conn_serve_msg(&c, st->lostIsClosed ? &kWindowOpsLost : &kWindowOps, st);
  st->busy.fetch_sub(1);
  qel_guard_t hold(st->lock);
  if (rc < 0) {
    if (st->failure == 0) st->failure = rc;
    return rc;
  }
  if (rc == 0) return 0;
  return enough(st) ? 2 : 1;
}

// Serves the connection for one call: 1 when the call ended, 0 when the
// mover is done with the connection, a failure otherwise.
int serveCall(mover_worker* w, serve_state* st) {
  for (;;) {
    struct pollfd p[2] = {{w->fd, POLLIN, 0}, {w->pool->stopFd, POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      n = -errno;
      qel_guard_t hold(st->lock);
      if (st->failure == 0) st->failure = n;
      return n;
    }
    if (p[1].revents) return 1;
    if (!p[0].revents) continue;
    // The calling thread hears only of what ends its call: the window
    // complete, a failure, a connection gone.
    int rc = servePacket(st, w->fd);
    if (rc <= 0) return rc;
    if (rc == 2) note(w->pool);
  }
}

// The manager's serve(): w's connection for the set's calls until the set
// closes or the connection ends, on a thread of the set's crew.
void serveConnection(mover_conn_t* c) {
  auto* w = static_cast<mover_worker*>(c->owner);
  mover_workers* p = w->pool;
  uint64_t served = 0;
  qel_guard_t l(p->lock);
  for (;;) {
    while (!p->quit && (p->cur == nullptr || p->generation == served)) l.wait(p->work);
    if (p->quit) return;
    serve_state* st = p->cur;
    served = p->generation;
    p->inCall++;
    l.unlock();
    int rc = serveCall(w, st);
    l.lock();
    p->inCall--;
    p->idle.notify_all();
    if (rc <= 0) {
      w->ended = true;
      w->closed = rc == 0;
      l.unlock();
      note(p);
      return;
    }
  }
}

mover_workers* workersOf(mover_set_t* set) {
  if (set->workers != nullptr) return set->workers;
  if (set->wakeFd < 0) return nullptr;
  int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) return nullptr;
  auto* p = new mover_workers();
  p->stopFd = stopFd;
  p->noteFd = set->wakeFd;
  mover_crew_init(&p->crew, 0);
  set->workers = p;
  return p;
}

void drain(int fd) {
  uint64_t v;
  ssize_t r = read(fd, &v, sizeof v);
  (void)r;
}

// One mover_serve call as the manager's hooks see it; all of them run on
// the calling thread.
struct serve_call {
  mover_set_t* set;
  mover_workers* pool;
  serve_state* st;
  const mover_wake_t* wake;
  int timeoutMs;
  int failure = 0;  // the call's own: -16, an accept's, no thread
  int result = 0;   // why stopping() ended the call
  bool stopped = false;  // stopping() said so: it says so again
  bool timedOut = false;
  uint64_t packetsSeen = 0;
  std::chrono::steady_clock::time_point lastNews;
};

mover_conn_t* callClaim(void* ctx) {
  auto* call = static_cast<serve_call*>(ctx);
  auto* w = new mover_worker();
  w->pool = call->pool;
  mover_conn_init(&w->conn, -1, call->st->direction, call->st->xferId);
  w->conn.owner = w;
  return &w->conn;
}

void callUnclaim(void* ctx, mover_conn_t* c) {
  auto* call = static_cast<serve_call*>(ctx);
  auto* w = static_cast<mover_worker*>(c->owner);
  std::vector<int>& conns = call->set->conns;
  auto at = std::find(conns.begin(), conns.end(), w->fd);
  if (w->fd >= 0 && at != conns.end()) conns.erase(at);
  qel_guard_t hold(call->pool->lock);
  auto& threads = call->pool->threads;
  for (auto it = threads.begin(); it != threads.end(); ++it) {
    if (it->get() == w) {
      threads.erase(it);
      return;
    }
  }
  delete w;
}

int callStart(void* ctx, mover_conn_t* c) {
  auto* call = static_cast<serve_call*>(ctx);
  mover_set_t* set = call->set;
  call->lastNews = std::chrono::steady_clock::now();
  if (set->conns.size() >= MOVER_MAX_CONNECTIONS) {
    if (call->failure == 0) call->failure = -16;
    return -1;
  }
  auto* w = static_cast<mover_worker*>(c->owner);
  w->fd = c->controlSocket;
  serve_state* st = call->st;
  // No thread of this call reads it yet: with connections kept from an
  // earlier call it was set before the call began.
  if (st->direction == MOVER_SEND && st->writeSize == 0 && !set->pieceSends) {
    int ws = quorcfgx_NetoptGetWriteSize(w->fd, nullptr);
    st->writeSize = ws > 0 ? ws : -1;
  }
  set->conns.push_back(w->fd);
  if (call->pool->own == nullptr) {
    call->pool->own.reset(w);
    return 1;
  }
  qel_guard_t hold(call->pool->lock);
  call->pool->threads.emplace_back(w);
  return 0;
}

mover_conn_t* callHere(void* ctx) {
  mover_worker* w = static_cast<serve_call*>(ctx)->pool->own.get();
  return w ? &w->conn : nullptr;
}

void callServeHere(void* ctx, mover_conn_t*) {
  auto* call = static_cast<serve_call*>(ctx);
  int fd = call->pool->own->fd;
  // A failure is the call's (stopping() ends it); a mover done with its
  // connection leaves the place to the next one accepted.
  if (servePacket(call->st, fd) != 0) return;
  close(fd);
  call->set->conns.erase(std::find(call->set->conns.begin(), call->set->conns.end(), fd));
  call->pool->own.reset();
}

void callUnserved(void* ctx, mover_conn_t*, int rc) {
  auto* call = static_cast<serve_call*>(ctx);
  if (call->failure == 0) call->failure = rc;
}

int callFailed(void* ctx, int rc) {
  auto* call = static_cast<serve_call*>(ctx);
  if (call->failure == 0) call->failure = rc;
  return 0;
}

void keepRefused(void* ctx, const quor_sockaddr_t* peer) {
  static_cast<serve_call*>(ctx)->set->refused->push_back(*peer);
}

// Whether the call is over, and why (call->result); it consumes a wake-up.
int callOver(serve_call* call) {
  serve_state* st = call->st;
  if (call->failure < 0) {
    call->result = call->failure;
    return 1;
  }
  qel_guard_t hold(st->lock);
  if (st->failure < 0 || enough(st)) {
    call->result = st->failure;
    return 1;
  }
  if (call->set->woken.exchange(false)) {
    call->lastNews = std::chrono::steady_clock::now();
    // The caller decides, and the connections' threads serve on meanwhile.
    if (call->wake == nullptr || call->wake->woken(call->wake->arg, &st->want)) {
      call->result = MOVER_WOKEN;
      return 1;
    }
    if (enough(st)) {
      call->result = 0;
      return 1;
    }
  }
  if (call->timedOut) {
    call->result = -110;
    return 1;
  }
  return 0;
}

int callStopping(void* ctx) {
  auto* call = static_cast<serve_call*>(ctx);
  if (!call->stopped) call->stopped = callOver(call) != 0;
  return call->stopped;
}

// A quiet quarter second: a packet moved by a thread, or one on its way,
// counts as news; the packet's own wait bounds it.
void callIdle(void* ctx) {
  auto* call = static_cast<serve_call*>(ctx);
  auto now = std::chrono::steady_clock::now();
  uint64_t moved = call->st->packets.load(std::memory_order_relaxed);
  if (moved != call->packetsSeen || call->st->busy.load() > 0) {
    call->packetsSeen = moved;
    call->lastNews = now;
  } else if (call->timeoutMs >= 0 && now - call->lastNews >= std::chrono::milliseconds(call->timeoutMs)) {
    call->timedOut = true;
  }
}

}  // namespace

void mover_set_wake(mover_set_t* set) {
  set->woken.store(true);
  uint64_t one = 1;
  ssize_t n = write(set->wakeFd, &one, sizeof one);
  (void)n;  // a full counter is already a wake-up
}

void mover_set_stop_threads(mover_set_t* set) {
  mover_workers* p = set->workers;
  if (p == nullptr) return;
  {
    qel_guard_t hold(p->lock);
    p->quit = true;
  }
  p->work.notify_all();
  // Every run ends parked, so that a set made right after this one finds
  // the threads there.
  mover_crew_destroy(&p->crew);
  close(p->stopFd);
  delete p;
  set->workers = nullptr;
}

void mover_set_close(mover_set_t* set) {
  mover_set_stop_threads(set);
  for (int fd : set->conns) close(fd);
  set->conns.clear();
}

int mover_serve(mover_set_t* set, int direction, uint64_t xferId, uint64_t winOffset, char* buf,
                uint64_t size, mover_cover_t* cover, int timeoutMs, int packetWait,
                const mover_wake_t* wake) {
  if (mover_cover_total(cover) >= size) return 0;
  mover_workers* pool = workersOf(set);
  if (pool == nullptr) return -EMFILE;
  serve_state st(cover, size);
  st.direction = direction;
  st.xferId = xferId;
  st.winOffset = winOffset;
  st.buf = buf;
  st.size = size;
  st.packetWait = packetWait;
  st.writeSize = 0;
  st.lostIsClosed = set->lostIsClosed;
  if (direction == MOVER_SEND && !set->conns.empty()) {
    // The connections of a call share one listen socket's address: the
    // site's options for it are asked once.
    int fd = set->conns[0];
    int ws = set->pieceSends ? quorcfgx_NetoptDataWriteSize(fd) : quorcfgx_NetoptGetWriteSize(fd, nullptr);
    st.writeSize = ws > 0 ? ws : -1;
  }
  {
    // What the last call's end left in the events is no news for this one.
    drain(pool->stopFd);
    drain(pool->noteFd);
    qel_guard_t hold(pool->lock);
    pool->cur = &st;
    pool->generation++;
  }
  pool->work.notify_all();
  serve_call call;
  call.set = set;
  call.pool = pool;
  call.st = &st;
  call.wake = wake;
  call.timeoutMs = timeoutMs;
  call.lastNews = std::chrono::steady_clock::now();
  const mover_listen_ops_t ops = {callClaim,    callUnclaim, callStart,
                                  serveConnection, callStopping, nullptr,
                                  callIdle,     nullptr,     callUnserved,
                                  set->refused ? keepRefused : nullptr, callFailed, nullptr,
                                  set->caller,  callHere,    callServeHere};
  int result = mover_listen_serve(&set->listenFd, 1, set->wakeFd, &pool->crew, &ops, &call);
  if (result == 0) result = call.failure < 0 ? call.failure : call.result;
  // The threads stop between packets, and wait for the next call; data
  // still queued stays in the connections for it.
  uint64_t one = 1;
  ssize_t r = write(pool->stopFd, &one, sizeof one);
  (void)r;
  std::vector<std::unique_ptr<mover_worker>> gone;
  std::vector<int> done;  // the connections of those the mover is done with
  {
    qel_guard_t l(pool->lock);
    while (pool->inCall != 0) l.wait(pool->idle);
    pool->cur = nullptr;
    // A thread whose connection ended has left its loop: it is reaped here
    // and, when the mover is done with it, its connection closed.
    for (auto it = pool->threads.begin(); it != pool->threads.end();) {
      if ((*it)->ended) {
        if ((*it)->closed) done.push_back((*it)->fd);
        gone.push_back(std::move(*it));
        it = pool->threads.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (int fd : done) {
    close(fd);
    set->conns.erase(std::find(set->conns.begin(), set->conns.end(), fd));
  }
  // A connection that failed while the call was ending still fails it,
  // unless every byte of the window had already moved.
  int failure;
  {
    qel_guard_t hold(st.lock);
    failure = st.failure;
  }
  if ((result == MOVER_WOKEN || result == -110 || result == 0) && failure < 0 &&
      (result != 0 || mover_cover_total(cover) < size))
    result = failure;
  return result;
}

// ---- single connections ----

int mover_socket_send_buffer_timeout_size(int SD, uint64_t XferID, uint64_t Offset,
                                          const void* Buffer, int Length,
                                          const uint8_t Ticket[8], int SecTimeout,
                                          int WriteSize) {
  if (Length < 0) return -22;
  pdata_hdr_t h;
  memset(&h, 0, sizeof h);
  h.XferID = XferID;
  h.Offset = Offset;
  h.Length = static_cast<uint64_t>(Length);
  if (Ticket) memcpy(h.SecurityTicket, Ticket, 8);
  int64_t rc = pdata_send_hdr_and_data_timeout_size(SD, &h, Buffer, h.Length,
                                                    std::max(SecTimeout, kMinPacketWait),
                                                    WriteSize);
  if (rc < 0) return static_cast<int>(rc);
  return rc == Length ? Length : -5;
}

int mover_socket_read_data_timeout(int SD, void* Buffer, int BufSize, int SecTimeout) {
  if (BufSize < 0) return -22;
  int64_t rc = mover_read_raw(SD, static_cast<char*>(Buffer), static_cast<uint64_t>(BufSize), SecTimeout);
  return static_cast<int>(rc);
}

int mover_socket_recv_data_timeout(int SD, uint64_t XferID, uint64_t Offset, void* Buffer,
                                   int BufSize, int* BytesRecvd, int NumOfPackets,
                                   int SecTimeout) {
  int dummy = 0;
  int* got = BytesRecvd ? BytesRecvd : &dummy;
  *got = 0;
  if (BufSize < 0) return -22;
  int wait = packetWaitFor(SecTimeout);
  while (NumOfPackets != 0) {
    pdata_hdr_t h;
    int rc = pdata_recv_hdr_timeout(SD, &h, SecTimeout);
    if (rc != PDATA_HDR_LEN) return rc <= 0 ? rc : -5;
    if (!inWindow(&h, XferID, Offset, static_cast<uint64_t>(BufSize))) return -22;
    int64_t r = mover_read_raw(SD, static_cast<char*>(Buffer) + (h.Offset - Offset), h.Length, wait);
    if (r < 0) return static_cast<int>(r);
    if (r == 0 && h.Length > 0) return 0;
    *got += static_cast<int>(h.Length);
    if (NumOfPackets > 0) NumOfPackets--;
  }
  return *got;
}

int mover_socket_recv_data(int SD, uint64_t XferID, uint64_t Offset, void* Buffer, int BufSize,
                           int* BytesRecvd, int NumOfPackets) {
  return mover_socket_recv_data_timeout(SD, XferID, Offset, Buffer, BufSize, BytesRecvd,
                                        NumOfPackets, 0);
}

int mover_socket_recv_protmsg_timeout(int SD, uint64_t XferID, int* ProtocolType,
                                      initiator_msg_t* InitMsg, pdata_hdr_t* PdataHdr,
                                      int SecTimeout) {
  int dummyType;
  int* type = ProtocolType ? ProtocolType : &dummyType;
  *type = -1;
  unsigned char b[MVRPROT_INITMSG_LEN];
  int rc = mover_socket_read_data_timeout(SD, b, 8, SecTimeout);
  if (rc <= 0) return rc;
  uint64_t delim;
  quor_decode_64(b, 0, &delim);
  if (delim == MVRPROT_DELIMITER) {
    rc = mover_socket_read_data_timeout(SD, b + 8, MVRPROT_INITMSG_LEN - 8, kMinPacketWait);
    if (rc <= 0) return rc;
    initiator_msg_t m;
    if (mvrprot_decode_initmsg(b, &m) < 0) return -22;
    if (InitMsg) *InitMsg = m;
    *type = MVRPROT_MSG_INITIATOR;
    return MVRPROT_INITMSG_LEN;
  }
  if (delim == PDATA_DELIMITER) {
    rc = mover_socket_read_data_timeout(SD, b + 8, PDATA_HDR_LEN - 8, kMinPacketWait);
    if (rc <= 0) return rc;
    pdata_hdr_t h;
    if (pdata_decode_hdr(b, &h) < 0 || h.XferID != XferID) return -22;
    if (PdataHdr) *PdataHdr = h;
    *type = MVRPROT_MSG_PDATA;
    return PDATA_HDR_LEN;
  }
  return -2;
}

int mover_socket_recv_protmsg(int SD, uint64_t XferID, int* ProtocolType,
                              initiator_msg_t* InitMsg, pdata_hdr_t* PdataHdr) {
  return mover_socket_recv_protmsg_timeout(SD, XferID, ProtocolType, InitMsg, PdataHdr, 0);
}

int mover_socket_send_requested_data_timeout_size(int SD, uint64_t XferID, uint64_t Offset,
                                                  const void* Buffer, int BufSize,
                                                  int* BytesSent, int NumOfPackets,
                                                  int SecTimeout, int WriteSize) {
  int dummy = 0;
  int* sent = BytesSent ? BytesSent : &dummy;
  *sent = 0;
  if (BufSize < 0) return -22;
  int wait = std::max(SecTimeout, kMinPacketWait);
  while (NumOfPackets != 0) {
    pdata_hdr_t h;
    int rc = pdata_recv_hdr_timeout(SD, &h, SecTimeout);
    if (rc != PDATA_HDR_LEN) return rc <= 0 ? rc : -5;
    if (!inWindow(&h, XferID, Offset, static_cast<uint64_t>(BufSize))) return -22;
    int64_t s = pdata_send_hdr_and_data_timeout_size(
        SD, &h, static_cast<const char*>(Buffer) + (h.Offset - Offset), h.Length, wait, WriteSize);
    if (s < 0) return static_cast<int>(s);
    if (static_cast<uint64_t>(s) != h.Length) return -5;
    *sent += static_cast<int>(h.Length);
    if (NumOfPackets > 0) NumOfPackets--;
  }
  return *sent;
}

int mover_socket_send_requested_data_timeout(int SD, uint64_t XferID, uint64_t Offset,
                                             const void* Buffer, int BufSize, int* BytesSent,
                                             int NumOfPackets, int SecTimeout) {
  return mover_socket_send_requested_data_timeout_size(SD, XferID, Offset, Buffer, BufSize,
                                                       BytesSent, NumOfPackets, SecTimeout, 0);
}

int mover_socket_send_requested_data(int SD, uint64_t XferID, uint64_t Offset,
                                     const void* Buffer, int BufSize, int* BytesSent,
                                     int NumOfPackets) {
  return mover_socket_send_requested_data_timeout_size(SD, XferID, Offset, Buffer, BufSize,
                                                       BytesSent, NumOfPackets, 0, 0);
}

// ---- connection loops ----

static int waitLoop(int direction, const char* caller, int SD, uint64_t XferID, uint64_t Offset,
                    const void* Buffer, int BufSize, int* BytesMoved, int SecTimeout) {
  int dummy = 0;
  int* moved = BytesMoved ? BytesMoved : &dummy;
  *moved = 0;
  if (BufSize < 0) return -22;
  mover_set_t set;
  set.listenFd = SD;
  set.caller = caller;
  mover_cover_t cover;
  int rc = mover_serve(&set, direction, XferID, Offset,
                       const_cast<char*>(static_cast<const char*>(Buffer)),
                       static_cast<uint64_t>(BufSize), &cover,
                       SecTimeout > 0 ? SecTimeout * 1000 : -1,
                       std::max(SecTimeout, kMinPacketWait));
  mover_set_close(&set);
  *moved = static_cast<int>(mover_cover_total(&cover));
  return rc;
}

int mover_waitfor_data_timeout(int SD, uint64_t XferID, uint64_t Offset, void* Buffer,
                               int BufSize, int* BytesMoved, int SecTimeout) {
  return waitLoop(MOVER_RECEIVE, "mover_waitfor_data_timeout", SD, XferID, Offset, Buffer,
                  BufSize, BytesMoved, SecTimeout);
}

int mover_waitfor_requests_timeout(int SD, uint64_t XferID, uint64_t Offset, const void* Buffer,
                                   int BufSize, int* BytesMoved, int SecTimeout) {
  return waitLoop(MOVER_SEND, "mover_waitfor_requests_timeout", SD, XferID, Offset, Buffer,
                  BufSize, BytesMoved, SecTimeout);
}
