// The mover side of the storage read pipeline, on the library's mover
// engine: the listen thread that gives each mover a slot and a transfer
// thread, the places its pieces land in (the buffer whose window covers a
// piece, straight), and the accounting that passes full buffers on to the
// consumer.
#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "brix_run.h"
#include "brix_store.h"
#include "brix_store_read.h"
#include "quor_api.h"
#include "quor_convert.h"
#include "quor_program.h"
#include "quorclntaddr.h"

namespace {

bool aborted(brix_transfer_t* ctl) {
  qel_mutex_lock(&ctl->controlLock);
  bool a = ctl->abortSignalled != 0;
  qel_mutex_unlock(&ctl->controlLock);
  return a;
}

void abortXfer(brix_transfer_t* ctl, const char* where, int line) { brix_SetXferAborted(ctl, where, __FILE__, line); }

}  // namespace

void brix_PeerText(const quor_sockaddr_t* a, char* out, size_t n) {
  char err[64];
  // A count on success, a negative error otherwise.
  if (quor_net_getuniversaladdress(a, out, int(n), err, sizeof err) < 0) snprintf(out, n, "?");
}

void brix_TraceMoverAccept(const brix_run_t* run, int what, const quor_sockaddr_t* peer) {
  if (run->opt.brix_debug_level <= 0 || what == MOVER_LISTEN_READY) return;
  char text[128];
  brix_PeerText(peer, text, sizeof text);
  if (what == MOVER_LISTEN_REFUSED)
    fprintf(stderr, "/debug/mover connection from %s disallowed - closing connection\n", text);
  else
    fprintf(stderr, "/debug/mover connection from %s\n", text);
}

void brix_TraceDataConnection(const brix_run_t* run, int conInx, const mover_conn_t* c, int what, const void* msg) {
  if (run->opt.brix_debug_level <= 0) return;
  char text[128];
  if (what == MOVER_TRACE_LISTEN) {
    brix_PeerText(&c->localNetAddr, text, sizeof text);
    fprintf(stderr, "/debug/Xfer %d Connection %d: send listen addr: %s\n", conInx, conInx, text);
  } else if (what == MOVER_TRACE_REFUSED) {
    brix_PeerText(static_cast<const quor_sockaddr_t*>(msg), text, sizeof text);
    fprintf(stderr, "/debug/mover connection from %s disallowed - closing connection\n", text);
  } else if (what == MOVER_TRACE_DATA_CONN) {
    brix_PeerText(&c->remoteTransferAddr, text, sizeof text);
    time_t now = time(nullptr);
    char tb[32];
    // ctime's text without its newline: one line.
    fprintf(stderr, "/debug/ %.24s mover data connection from %s\n", ctime_r(&now, tb), text);
  }
}

namespace {

// What the listen thread keeps across its movers.
struct reader_listen {
  brix_transfer_t* ctl;
  uint64_t shown = UINT64_MAX;  // the progress shown last
  bool first = true;            // no mover accepted yet
};

// Movers on this host: a bounded receive buffer when the archive has several.
int nearRecvSpace(const brix_transfer_t* ctl) {
  return mover_near_recv_space(MOVER_RECEIVE, ctl->run->arc.brix_archive_stripewidth);
}

mover_conn_t* readerClaim(void* ctx) {
  brix_transfer_t* ctl = static_cast<reader_listen*>(ctx)->ctl;
  mover_conn_t* c = brix_ClaimSlot(ctl);
  if (c != nullptr) c->nearRecvSpace = nearRecvSpace(ctl);
  return c;
}

void readerUnclaim(void* ctx, mover_conn_t* c) { brix_ReleaseSlot(static_cast<reader_listen*>(ctx)->ctl, c); }

int readerStart(void* ctx, mover_conn_t*) {
  auto* rl = static_cast<reader_listen*>(ctx);
  if (rl->first) {
    rl->ctl->startTime = brix_GetTimestamp();
    rl->first = false;
  }
  return 0;
}

// A connection without its thread is closed and its slot given back.
void readerUnserved(void* ctx, mover_conn_t*, int rc) {
  static const char* me = "brix_ReaderListenThread";
  brix_transfer_t* ctl = static_cast<reader_listen*>(ctx)->ctl;
  brix_Log(BRIX_MSG_ERROR, "*** %s: error %d starting transfer thread\n", me, rc);
  qel_mutex_lock(&ctl->controlLock);
  ctl->xferThreadTerminateCount++;
  qel_mutex_unlock(&ctl->controlLock);
}

int readerStopping(void* ctx) { return !static_cast<reader_listen*>(ctx)->ctl->transfer_active; }

// After an abort the list read may still be out: movers that connect then
// are closed at once (see writerDrops).
int readerDrops(void* ctx) { return aborted(static_cast<reader_listen*>(ctx)->ctl); }

void readerIdle(void* ctx) {
  auto* rl = static_cast<reader_listen*>(ctx);
  uint64_t sink = rl->ctl->currentSinkOffset;
  if (sink != rl->shown) {
    rl->shown = sink;
    brix_DisplayXferProgress(rl->ctl->run, rl->ctl->totalBytesMoved + sink, rl->ctl->transferLength);
  }
  ozugw_ThreadYield();
}

int readerFailed(void* ctx, int rc) {
  static const char* me = "brix_ReaderListenThread";
  brix_transfer_t* ctl = static_cast<reader_listen*>(ctx)->ctl;
  int e = -rc;
  if (aborted(ctl) || !ctl->transfer_active || e == EBADF || e == EPIPE || e == EINVAL) return 0;
  errno = e;
  brix_perror("accept (brix_ReaderListenThread)");
  brix_Log(BRIX_MSG_ERROR, "*** %s: quor_net_accept: errno=%d [%s]\n", me, e, strerror(e));
  qel_mutex_lock(&ctl->controlLock);
  ctl->abortSignalled = 1;
  qel_mutex_unlock(&ctl->controlLock);
  return 0;
}

void readerAccepted(void* ctx, int what, const quor_sockaddr_t* peer) {
  brix_TraceMoverAccept(static_cast<reader_listen*>(ctx)->ctl->run, what, peer);
}

const mover_listen_ops_t kReaderListenOps = {
    readerClaim,    readerUnclaim, readerStart,  brix_TransferThread, readerStopping, readerDrops, readerIdle,
    nullptr,        readerUnserved, nullptr,     readerFailed,        readerAccepted, "brix_ReaderListenThread",
    nullptr,        nullptr,
};

}  // namespace

void* brix_ReaderListenThread(void* arg) {
  reader_listen rl;
  rl.ctl = static_cast<brix_transfer_t*>(arg);
  int rc = mover_listen_serve(&rl.ctl->listenSockFD, 1, -1, &rl.ctl->moverCrew, &kReaderListenOps, &rl);
  if (rc < 0 && rl.ctl->run->opt.brix_debug_level > 0)
    fprintf(stderr, "/debug/error %d on select() - exiting accept loop\n", -rc);
  brix_ReqQueueSignalAll(rl.ctl->connectionList, rl.ctl->connectListSize);
  if (rl.ctl->run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/brix_ReaderListenThread exiting\n");
  return nullptr;
}

namespace {

// The read's pool as its mover connections see it; the hooks' context is
// the connection's slot.
int poolStopping(void* ctx) {
  brix_transfer_t* ctl = static_cast<brix_connection_t*>(ctx)->ctl;
  // The pool asks with its queue lock held; a connection's end is counted
  // under controlLock, which is taken after it.
  qel_mutex_held(&ctl->bufQueueLock);
  qel_mutex_lock(&ctl->controlLock);
  bool connectionEnded = ctl->xferThreadTerminateCount != 0;
  qel_mutex_unlock(&ctl->controlLock);
  return ctl->abortSignalled || connectionEnded || ctl->errorResyncFlag || !ctl->localFileThreadActive;
}

uint64_t poolBase(void* ctx) { return static_cast<brix_connection_t*>(ctx)->ctl->currentSrcAddr; }

int poolWhole(void* ctx, io_buffer_t* buf, int*) {
  const brix_run_t* run = static_cast<brix_connection_t*>(ctx)->ctl->run;
  if (run->opt.brix_debug_level > 0 && (buf->bufFlags & BUF_EOD))
    fprintf(stderr, "/debug/update_BufXferred setting EOF in buffer. Cur offset=%lus\n",
            (unsigned long)(buf->fileOffset + buf->dataLength));
  if (run->opt.brix_debug_level > 3)
    fprintf(stderr, "/debug/buffer @%p is full - linking it back onto empty/full queue\n", static_cast<void*>(buf));
  return 0;
}

void poolFault(void* ctx, int what, const io_buffer_t*, uint64_t value) {
  static const char* me = "update_BufXferred";
  brix_transfer_t* ctl = static_cast<brix_connection_t*>(ctx)->ctl;
  switch (what) {
    case CORE_POOL_FAULT_BEHIND:
      brix_Log(BRIX_MSG_ERROR, "find_BufferForData: detected request for earlier buffer data\n");
      return;
    case CORE_POOL_FAULT_NEGATIVE_COUNT:
      brix_Log(BRIX_MSG_ERROR, "Internal error (negative I/O count) detected in update_BufXferred\n");
      break;
    case CORE_POOL_FAULT_OVERFLOW:
      brix_Log(BRIX_MSG_ERROR, "Internal error (buffer overflow) detected in %s\n", me);
      break;
    case CORE_POOL_FAULT_NOT_READY:
      brix_Log(BRIX_MSG_ERROR, "Internal error (cant find buffer) detected in update_BufXferred\n");
      break;
    case CORE_POOL_FAULT_NO_MEMORY:
      brix_MallocError(me, "core_IoBufArrived", size_t(value), __FILE__, __LINE__);
      break;
    default:
      brix_Log(BRIX_MSG_ERROR, "Internal error (bytes moved) detected in %s\n", me);
      break;
  }
  abortXfer(ctl, me, __LINE__);
}

// How long every connection waits for room past the pool, with nothing
// filled and the consumer waiting, before the bytes are dropped.
constexpr double kStallSeconds = 0.25;

// Address a lies past every ready buffer, every connection of the read
// waits for room, no buffer is being filled and the consumer waits for
// one, and has for kStallSeconds: the bytes it waits for come from a mover
// that stopped short, and the gateway answers only once the others' pieces
// are served.
bool stalledPastPool(brix_transfer_t* ctl, uint64_t a) QEL_REQUIRES(ctl->bufQueueLock) {
  bool stalled = ctl->consumerWaits != 0;
  for (const io_buffer_t* b = ctl->bufReadyQueue; b != nullptr && stalled; b = b->next)
    stalled = b->fileOffset <= a && b->ioCount == 0;
  int queued = 0, active = 0;
  for (const io_bufreq_t* q = ctl->requestQueue; q != nullptr; q = q->next) queued++;
  qel_mutex_lock(&ctl->controlLock);  // the slots' own lock, taken after the queue's
  for (int i = 0; i < ctl->connectListSize; i++) active += ctl->connectionList[i].isactive ? 1 : 0;
  qel_mutex_unlock(&ctl->controlLock);
  if (!stalled || active == 0 || queued < active) {
    ctl->stallSince = 0;
    return false;
  }
  double now = brix_GetTimestamp();
  if (ctl->stallSince == 0) ctl->stallSince = now;
  return now - ctl->stallSince >= kStallSeconds;
}

// Bytes at or past the reply's count are dropped, not waited for: the
// list read keeps none of them, and the next asks for them again. So are
// those past a stall: the list read keeps no byte from there on.
int poolHad(void* ctx, uint64_t a, uint64_t* bound) {
  brix_transfer_t* ctl = static_cast<brix_connection_t*>(ctx)->ctl;
  qel_mutex_held(&ctl->bufQueueLock);  // the pool calls its hooks so
  if (a < ctl->replyEnd && a < ctl->stallDropAt) {
    if (!stalledPastPool(ctl, a)) return -1;
    ctl->stallDropAt = a;
    if (ctl->run->opt.brix_debug_level > 0)
      fprintf(stderr, "/debug/every connection waits for a buffer: bytes from %lu dropped, asked for again\n",
              (unsigned long)a);
  }
  *bound = UINT64_MAX;
  return 1;
}

const core_pool_hooks_t kReadPoolHooks = {poolStopping, poolBase, nullptr, nullptr, poolWhole,
                                         poolFault,    poolHad,  nullptr, nullptr};

core_pool_t readPool(brix_connection_t* slot) {
  brix_transfer_t* ctl = slot->ctl;
  core_pool_t p = {&ctl->bufQueueLock, &ctl->bufQueueCondition, &ctl->bufReadyQueue, &ctl->bufEmptyQueue,
                  &ctl->requestQueue,  ctl->srcOffset + ctl->transferLength, CORE_POOL_SKIP_HAD | CORE_POOL_EMPTY_SORTED,
                  250, &kReadPoolHooks, slot};
  return p;
}

int bufMoved(brix_connection_t* slot, io_buffer_t* buf, uint64_t moved, uint32_t at) {
  if (slot->ctl->run->opt.brix_debug_level > 2)
    fprintf(stderr, "update_BufXferred: buffer @%p bytesMoved=%d\n", static_cast<void*>(buf), int(moved));
  core_pool_t pool = readPool(slot);
  return core_PoolMoved(&pool, buf, moved, at) < 0 ? -1 : 0;
}

}  // namespace

namespace {

// Where a piece of a list read lands, for the library's mover engine: the
// buffer whose window covers it, or, for bytes the consumer has had
// already (a piece sent again), a scratch area they are dropped in.
int readPlace(void* ctx, mover_conn_t*, mover_piece_t* p) {
  static const char* me = "brix_TransferThread";
  auto* slot = static_cast<brix_connection_t*>(ctx);
  brix_transfer_t* ctl = slot->ctl;
  io_buffer_t* buf = nullptr;
  uint64_t delivered = 0;
  core_pool_t pool = readPool(slot);
  uint32_t at = 0, n = 0;
  int found = core_PoolFind(&pool, &slot->ioRequest, p->Offset, p->Length, &buf, &at, &n, &delivered);
  if (found < 0) {
    if (!aborted(ctl) && !ctl->errorResyncFlag) brix_Log(BRIX_MSG_ERROR, "%s: find I/O buffer result=%d\n", me, found);
    return -1;
  }
  if (found == 1) {
    p->data = core_PoolDropArea(delivered, p->Length, &p->count);
    if (p->data == nullptr) {
      brix_MallocError(me, "core_PoolDropArea", 1u << 20, __FILE__, __LINE__);
      abortXfer(ctl, me, __LINE__);
      return -1;
    }
    if (ctl->run->opt.brix_debug_level > 0)
      fprintf(stderr, "/debug/%s: dropping %lu bytes at offset %lu sent again\n", me, (unsigned long)p->count,
              (unsigned long)p->Offset);
    return 0;
  }
  if (n == 0) {
    brix_Log(BRIX_MSG_ERROR, "parallel read - internal buffer/IOD offset error");
    bufMoved(slot, buf, 0, 0);
    abortXfer(ctl, me, __LINE__);
    return -1;
  }
  if (ctl->run->opt.brix_debug_level > 2)
    fprintf(stderr, "/debug/buffer@%p: converted file address %lu to IOD offset %lu\n", static_cast<void*>(buf),
            (unsigned long)(buf->fileOffset + at), (unsigned long)buf->iodOffset);
  p->data = reinterpret_cast<char*>(buf->buffer) + at;
  p->count = n;
  p->token = buf;
  return 0;
}

int readRelease(void* ctx, mover_conn_t*, mover_piece_t* p, uint64_t moved, int ok) {
  auto* slot = static_cast<brix_connection_t*>(ctx);
  auto* buf = static_cast<io_buffer_t*>(p->token);
  if (buf == nullptr) return 0;
  if (!ok) {
    bufMoved(slot, buf, 0, 0);
    return 0;
  }
  brix_transfer_t* ctl = slot->ctl;
  qel_mutex_lock(&ctl->bufQueueLock);
  mover_cover_add(&ctl->arrived, p->Offset, moved);
  qel_mutex_unlock(&ctl->bufQueueLock);
  return bufMoved(slot, buf, moved, uint32_t(p->data - reinterpret_cast<char*>(buf->buffer)));
}

// Between messages the thread serves until the transfer aborts; a data
// connection is awaited only while the read goes on.
int readStopping(void* ctx, int idle) {
  brix_transfer_t* ctl = static_cast<brix_connection_t*>(ctx)->ctl;
  if (aborted(ctl)) return 1;
  return idle == 2 && (ctl->errorResyncFlag || !ctl->transfer_active);
}

void readFailed(void* ctx, mover_conn_t* c, int step, int rc, const mover_piece_t* p, const void* detail) {
  static const char* me = "brix_TransferThread";
  brix_transfer_t* ctl = static_cast<brix_connection_t*>(ctx)->ctl;
  switch (step) {
    case MOVER_STEP_RECV_MSG:
      // A mover that resets its connection between pieces is done with it.
      if (rc != -ECONNRESET) brix_Log(BRIX_MSG_ERROR, "%s: mvrprot_recv_initmsg error %d\n", me, rc);
      break;
    case MOVER_STEP_BAD_TYPE:
      brix_Log(BRIX_MSG_ERROR, "*** %s: bad transfer type %d - transfer aborted\n", me, rc);
      abortXfer(ctl, me, __LINE__);
      break;
    case MOVER_STEP_SEND_INIT:
      brix_Log(BRIX_MSG_ERROR, "%s: mvrprot_send_initmsg error: %d\n", me, rc);
      break;
    case MOVER_STEP_SEND_IPADDR:
      brix_Log(BRIX_MSG_ERROR, "%s: mvrprot_send_ipaddr error: %d\n", me, rc);
      break;
    case MOVER_STEP_ACCEPT:
      if (rc == MOVER_STOPPED) break;
      fprintf(stderr, "*** %s: quor_net_accept error %d listen sock=%d [%s]\n", me, -rc, c->listenSocket,
              strerror(-rc));
      abortXfer(ctl, me, __LINE__);
      break;
    case MOVER_STEP_DATA:
    case MOVER_STEP_GONE:
      brix_Log(BRIX_MSG_ERROR, "*** %s: mover_socket_recv_data error: %d\n", me, rc);
      break;
    case MOVER_STEP_RECV_COMP:
      brix_Log(BRIX_MSG_ERROR, "*** %s: mvrprot_recv_compmsg: %d\n", me, rc);
      break;
    case MOVER_STEP_COMP_CHECK: {
      auto* comp = static_cast<const completion_msg_t*>(detail);
      brix_Log(BRIX_MSG_ERROR, "*** %s: mover completion status %d, %s bytes moved, %d received\n", me,
               int(comp->Status), u64tostrwc(comp->BytesMoved), int(p->moved));
      break;
    }
    default:
      break;
  }
}

void readTrace(void* ctx, mover_conn_t* c, int what, const void* msg, int rc) {
  auto* slot = static_cast<brix_connection_t*>(ctx);
  if (what == MOVER_TRACE_RECEIVED && rc > 0 && slot->ctl->run->opt.brix_debug_level > 2)
    printf("XferInx: %d Connection ID: %d mvrprot_recv_initmsg returned %d\n", 0, slot->conInx, 0);
  else
    brix_TraceDataConnection(slot->ctl->run, slot->conInx, c, what, msg);
}

int readListen(void* ctx, mover_conn_t* c) {
  return brix_MoverListen(static_cast<brix_connection_t*>(ctx)->ctl, c, "brix_TransferThread");
}

const mover_place_ops_t kReadOps = {
    readPlace,
    readRelease,
    nullptr,
    nullptr,
    nullptr,
    readListen,
    readStopping,
    readFailed,
    readTrace,
    MOVER_WHOLE_PIECE,
    "brix_TransferThread",
};

}  // namespace

namespace {

// Who listens, for the note of a port taken.
struct listener {
  const char* me;
  const brix_run_t* run;
};

void noteTakenPort(void* ctx, const quor_sockaddr_t* taken) {
  auto* who = static_cast<const listener*>(ctx);
  if (who->run->opt.brix_debug_level > 2)
    fprintf(stderr, "***%s: /debug/EADDRINUSE error on listen (port = %d) - retrying\n", who->me,
            ozugw_SockGetPort(taken));
}

}  // namespace

int brix_MoverListen(brix_transfer_t* ctl, mover_conn_t* c, const char* me) {
  int fd = -1;
  quor_sockaddr_t addr;
  listener who = {me, ctl->run};
  int rc = ozugw_SockListenRetrying(nullptr, 4096, &fd, &addr, noteTakenPort, &who);
  if (rc < 0) {
    brix_Log(BRIX_MSG_ERROR, "*** %s: error %d getting listen socket (%s, line %d)\n", me, rc, __FILE__, __LINE__);
    brix_SetXferAborted(ctl, me, __FILE__, __LINE__);
    return -1;
  }
  if (rc > 0) {
    brix_Log(BRIX_MSG_ERROR, "***  %s: quor_net_listen error: %d [%s]\n", me, rc, strerror(rc));
    brix_SetXferAborted(ctl, me, __FILE__, __LINE__);
    return -1;
  }
  if (c->fdLock) pthread_mutex_lock(c->fdLock);
  c->listenSocket = fd;
  c->localNetAddr = addr;
  if (c->fdLock) pthread_mutex_unlock(c->fdLock);
  return 0;
}

int brix_ControlListen(brix_transfer_t* ctl, const char* me) {
  listener who = {me, ctl->run};
  int rc = ozugw_SockListenRetrying(nullptr, 4096, &ctl->listenSockFD, &ctl->listenSockAddr, noteTakenPort, &who);
  if (rc > 0) errno = rc;
  return rc < 0 ? -1 : rc > 0 ? 1 : 0;
}

void brix_TransferThread(mover_conn_t* conn) {
  brix_connection_t* slot = static_cast<brix_connection_t*>(conn->owner);
  brix_transfer_t* ctl = slot->ctl;
  mover_conn_t* c = &slot->conn;
  {
    int fd = c->controlSocket;
    quor_sockaddr_t peer = c->remoteAddr;
    qel_mutex_lock(&ctl->controlLock);
    mover_conn_init(c, fd, MOVER_RECEIVE, quor_RequestIDtoU64(ctl->requestId));
    c->remoteAddr = peer;
    c->conInx = slot->conInx;
    c->fdLock = &ctl->controlLock;
    c->owner = slot;
    c->nearRecvSpace = nearRecvSpace(ctl);
    qel_mutex_unlock(&ctl->controlLock);
  }
  int rc = mover_conn_serve(c, &kReadOps, slot);
  bool normal = rc == 0 || rc == -ECONNRESET;
  mover_conn_close(c);
  qel_mutex_lock(&ctl->controlLock);
  if (!normal) ctl->xferThreadTerminateCount++;
  brix_SetSlotIdle(ctl, slot);
  qel_mutex_unlock(&ctl->controlLock);
  brix_ReqQueueSignalAll(ctl->connectionList, ctl->connectListSize);
  qel_mutex_lock(&ctl->bufQueueLock);
  pthread_cond_broadcast(&ctl->bufQueueCondition);
  qel_mutex_unlock(&ctl->bufQueueLock);
}
