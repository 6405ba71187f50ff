// The shell's side of mover connections in a parallel transfer, on the
// library's mover engine: the connection manager gives each mover a slot
// and a transfer thread, and the engine, serving its messages, is told
// where each piece lies: in (get) or taken from (put) the pool's buffers,
// or the local file. Every wait is sliced so that an abort ends every thread.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core_errors.h"
#include "ozu_locks.h"
#include "ozu_log.h"
#include "core_pool.h"
#include "core_util.h"
#include "ozu_process.h"
#include "quor_api.h"
#include "quor_convert.h"
#include "quor_program.h"
#include "quorcfgx_prototypes.h"
#include "quorcfgx_restrict.h"
#include "quorclntaddr.h"
#include "xfer_record.h"
#include "xfer_report.h"
#include "xfer_sink.h"


namespace {

bool stopping(transfer_t *ctl) { return ctl->abortSignalled > 0 || !ctl->transfer_active; }

void ozu_Transfer_Thread(mover_conn_t *c);

// Movers on this host: a bounded receive buffer when a get has several,
// so that bytes a writing receiver has not yet taken cannot queue long
// enough to leave the cache. Into the null device the receiver keeps
// pace: the kernel's own sizing took a sixth less CPU there.
int nearRecvSpace(const transfer_t *ctl)
{
  if (ozu_SinkDiscards(ctl))
    return 0;
  return mover_near_recv_space(ctl->xferOperation == IOP_GET ? MOVER_RECEIVE : MOVER_SEND, ctl->stripeWidth);
}

int claimedSlots(transfer_t *ctl)
{
  int n = 0;
  for (int i = 0; ctl->connectionList && i < ctl->connectListSize; ++i)
    n += ctl->connectionList[i].isactive != 0;
  return n;
}

// Opens or closes the interval in which every claimed connection waits for
// a buffer; the caller has just changed a claim or a wait.
void stallUpdate(transfer_t *ctl) QEL_REQUIRES(ctl->abortLock)
{
  int claimed = claimedSlots(ctl);
  bool stalled = claimed > 0 && ctl->bufWaiters >= claimed;
  if (stalled && ctl->stallStart == 0) {
    ctl->stallStart = ozu_GetTimestamp();
  } else if (!stalled && ctl->stallStart != 0) {
    ctl->overheadTime += ozu_GetTimestamp() - ctl->stallStart;
    ctl->stallStart = 0;
  }
}

void bufWait(transfer_t *ctl, int change)
{
  qel_mutex_lock(&ctl->abortLock);
  ctl->bufWaiters += change;
  ctl->moverBufWaits = ctl->bufWaiters;
  stallUpdate(ctl);
  qel_mutex_unlock(&ctl->abortLock);
}

// No pool buffer is being filled, written or read (all lie on the
// queues), and the local file thread waits too: a get's for the lowest
// buffer, which only a connection could complete; a put's for an empty
// buffer, with no request asking again for bytes it has read.
bool poolIdle(transfer_t *ctl) QEL_REQUIRES(ctl->bufQueueLock)
{
  bool get = ctl->xferOperation == IOP_GET;
  int onQueues = 0;
  uint64_t lowReady = UINT64_MAX, lowEmpty = UINT64_MAX, readEnd = 0;
  bool emptyToFill = false;
  for (io_buffer_t *b = ctl->bufReadyQueue; b; b = b->next) {
    if (b->bufFlags & BUF_SIDE)
      continue;
    ++onQueues;
    lowReady = std::min(lowReady, b->fileOffset);
    if (!get)
      readEnd = std::max(readEnd, b->fileOffset + b->dataLength);
  }
  for (io_buffer_t *b = ctl->bufEmptyQueue; b; b = b->next) {
    if (b->bufFlags & BUF_SIDE)
      continue;
    ++onQueues;
    lowEmpty = std::min(lowEmpty, b->fileOffset);
    emptyToFill = true;
  }
  bool localWaits;
  if (get) {
    // Armed in any order, a buffer on the empty queue is armed at once.
    localWaits = ctl->armOrder.width > 0 ? !emptyToFill : lowReady < lowEmpty;
  } else {
    localWaits = !emptyToFill || !ctl->localFileThreadActive;
    for (io_bufreq_t *r = ctl->requestQueue; r && localWaits; r = r->next)
      localWaits = r->dataAddress >= readEnd;
  }
  return ctl->bufCount > 0 && onQueues == ctl->bufCount && localWaits;
}

// With every slot taken and a mover still waiting to be accepted: true
// when nothing of the transfer can move any more. Every claimed
// connection waits for a buffer and the pool is idle. The bytes that
// would free a buffer are then the waiting mover's, which needs a slot
// first.
bool moversDeadlocked(transfer_t *ctl)
{
  qel_mutex_lock(&ctl->bufQueueLock);
  bool stuck = poolIdle(ctl);
  qel_mutex_unlock(&ctl->bufQueueLock);
  if (!stuck)
    return false;
  qel_mutex_lock(&ctl->abortLock);
  int claimed = claimedSlots(ctl);
  stuck = claimed == ctl->connectListSize && ctl->bufWaiters >= claimed;
  qel_mutex_unlock(&ctl->abortLock);
  return stuck;
}

// OZU_TEST_MOVER_ACCEPT_DELAY_MS: each mover connection waits this long
// before it is accepted, so a test can make movers arrive after the phase's
// bytes are all placed. Read once; never set outside tests.
int acceptDelayMs(void)
{
  static const int ms = [] {
    const char *env = quor_TestHook(QUOR_HOOK_MOVER_ACCEPT_DELAY_MS);
    int v = env ? atoi(env) : 0;
    return v > 0 && v <= 10000 ? v : 0;
  }();
  return ms;
}

// What the connection manager keeps across its movers.
struct manager {
  transfer_t *ctl;
  bool first = true;        // no mover accepted yet in this phase
  uint64_t lastOffset = 0;  // the progress shown last
  // While a mover waits for a slot: the wait was traced; since when the
  // transfer has been found unable to move, and the bytes placed then (a
  // second look a while later must see the same).
  bool traced = false;
  double stuckSince = 0;
  uint64_t stuckBytes = 0;
};

// Both are called by the slot helpers with abortLock held.
void stallChanged(void *x)
{
  auto *ctl = static_cast<transfer_t *>(x);
  qel_mutex_held(&ctl->abortLock);
  stallUpdate(ctl);
}

// A slot given back unserved (a mover that came after the phase's bytes)
// wakes the phase's wait for its slots, as a served one does.
void slotGivenBack(void *x)
{
  auto *ctl = static_cast<transfer_t *>(x);
  qel_mutex_held(&ctl->abortLock);
  stallUpdate(ctl);
  pthread_cond_broadcast(&ctl->abortCondition);
}

// Claims a free slot for the next mover: null when all are taken.
mover_conn_t *claimSlot(void *ctx)
{
  transfer_t *ctl = static_cast<manager *>(ctx)->ctl;
  if (acceptDelayMs() > 0)
    usleep(useconds_t(acceptDelayMs()) * 1000);
  mover_conn_t *c =
      core_SlotClaim(ctl->connectionList, ctl->connectListSize, &ctl->abortLock, nullptr, stallChanged, ctl);
  if (c != nullptr)
    c->nearRecvSpace = nearRecvSpace(ctl);
  return c;
}

// Every slot is taken and a mover waits: 1 when the transfer has given up.
int slotsFull(void *ctx, int first)
{
  auto *m = static_cast<manager *>(ctx);
  transfer_t *ctl = m->ctl;
  const char *me = "mct_NewMoverConnection";
  if (first) {
    m->traced = false;
    m->stuckSince = 0;
  }
  qel_mutex_lock(&ctl->abortLock);
  uint64_t placed = ctl->xferThreadBytes;
  qel_mutex_unlock(&ctl->abortLock);
  if (ctl->abortSignalled > 0)
    return 1;
  if (ctl->out.debug >= 3 && !m->traced) {
    fprintf(ctl->out.list, "/debug/%s: waiting for free connection\n", me);
    m->traced = true;
  }
  // Waiting for a slot is only safe while the served movers can still
  // end: a gateway that sends more movers than there are slots, each
  // with data further on, would otherwise hold the file for ever.
  if (!moversDeadlocked(ctl)) {
    m->stuckSince = 0;
  } else if (m->stuckSince == 0 || placed != m->stuckBytes) {
    m->stuckSince = ozu_GetTimestamp();
    m->stuckBytes = placed;
  } else if (ozu_GetTimestamp() - m->stuckSince >= 1.0) {
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_STDERR,
               "*** %s: the gateway sent more than %d movers, and the %d served all wait for data only "
               "the others hold - transfer aborted\n",
               me, ctl->connectListSize, ctl->connectListSize);
    SET_TRANSFER_ABORTED(ctl);
    return 1;
  }
  return 0;
}

void unclaimSlot(void *ctx, mover_conn_t *c)
{
  transfer_t *ctl = static_cast<manager *>(ctx)->ctl;
  core_SlotRelease(ctl->connectionList, ctl->connectListSize, c, &ctl->abortLock, slotGivenBack, ctl);
}

// The phase's first mover starts its clock.
int startMover(void *ctx, mover_conn_t *)
{
  auto *m = static_cast<manager *>(ctx);
  if (m->first) {
    m->ctl->startTime = ozu_GetTimestamp();
    m->first = false;
  }
  return 0;
}

// No thread could serve the mover: its slot is given back, and the
// transfer, short of a connection, is given up.
void moverUnserved(void *ctx, mover_conn_t *, int rc)
{
  transfer_t *ctl = static_cast<manager *>(ctx)->ctl;
  xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_STDERR,
             "*** %s: error %d starting transfer thread\n", "mct_NewMoverConnection", -rc);
  SET_TRANSFER_ABORTED(ctl);
}

int managerStopping(void *ctx) { return !static_cast<manager *>(ctx)->ctl->transfer_active; }

// After an abort the list request may still be out: movers that connect
// then are closed at once, so that none waits for an answer and the
// gateway's reply comes soon.
int managerDrops(void *ctx) { return static_cast<manager *>(ctx)->ctl->abortSignalled > 0; }

void managerIdle(void *ctx)
{
  auto *m = static_cast<manager *>(ctx);
  uint64_t cur = m->ctl->currentSrcOffset;
  if (cur > m->lastOffset) {
    ozu_DisplayXferProgress(cur, m->ctl->transferLength);
    m->lastOffset = cur;
  }
}

// A refusal is logged once the shell no longer serves movers: the log line
// is a gateway round trip.
void managerRefused(void *ctx, const quor_sockaddr_t *peer)
{
  transfer_t *ctl = static_cast<manager *>(ctx)->ctl;
  qel_guard_t hold(ctl->refusedLock);
  ctl->refusedMovers.emplace_back(*peer, "mct_NewMoverConnection");
}

int managerFailed(void *ctx, int rc)
{
  transfer_t *ctl = static_cast<manager *>(ctx)->ctl;
  int e = -rc;
  if (ctl->abortSignalled == 0 && e != EBADF && e != EPIPE && e != ENOTCONN) {
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_STDERR,
               "*** %s: quor_net_accept failed: errno=%d [%s]\n", "mct_NewMoverConnection", e, strerror(e));
    qel_mutex_lock(&ctl->abortLock);
    ctl->abortSignalled = 1;
    pthread_cond_broadcast(&ctl->abortCondition);
    qel_mutex_unlock(&ctl->abortLock);
  }
  return 1;
}

void managerTrace(void *ctx, int what, const quor_sockaddr_t *peer)
{
  const xfer_output_t &out = static_cast<manager *>(ctx)->ctl->out;
  char text[128] = "";
  if (what == MOVER_LISTEN_READY) {
    if (out.debug >= 3)
      fprintf(out.list, "/debug/%s: new connection detected\n", "mct_WaitForConnect");
  } else if (what == MOVER_LISTEN_REFUSED) {
    if (out.debug >= 1) {
      quor_net_getuniversaladdress(peer, text, sizeof text, nullptr, 0);
      char line[200];
      snprintf(line, sizeof line, "/debug/mover connection from %s disallowed - closing connection", text);
      xfer_Line(&out, line, OZU_TO_STDERR);
    }
  } else if (what == MOVER_LISTEN_ACCEPTED && out.debug >= 3) {
    quor_net_getuniversaladdress(peer, text, sizeof text, nullptr, 0);
    ozu_LockListingFile();
    fprintf(out.list, "/debug/mover connection from %s\n", text);
    ozu_UnlockListingFile();
  }
}

const mover_listen_ops_t kManagerOps = {
    claimSlot,     unclaimSlot, startMover,     ozu_Transfer_Thread, managerStopping, managerDrops, managerIdle,
    slotsFull,     moverUnserved, managerRefused, managerFailed,       managerTrace,    "mct_NewMoverConnection",
    nullptr,       nullptr,
};

void *ozu_Mover_ConnectionsThread(void *arg)
{
  auto *ctl = static_cast<transfer_t *>(arg);
  std::vector<int> fds;
  for (int i = 0; i < ctl->controlSockCount; ++i)
    fds.push_back(ctl->controlSockAddr[i].socketFD);
  // The phase's times start at its first mover; its overhead with them.
  qel_mutex_lock(&ctl->abortLock);
  ctl->overheadTime = 0;
  ctl->bufWaiters = 0;
  ctl->moverBufWaits = 0;
  ctl->stallStart = 0;
  qel_mutex_unlock(&ctl->abortLock);
  manager m;
  m.ctl = ctl;
  int rc = mover_listen_serve(fds.data(), int(fds.size()), ctl->connWakeCreated ? ctl->connWakeFd : -1,
                              &ctl->moverCrew, &kManagerOps, &m);
  if (rc < 0 && ctl->out.debug >= 3)
    fprintf(ctl->out.list, "/debug/ %s: error %d on select() - exiting accept loop\n", "mct_WaitForConnect", -rc);
  ozu_ReqQueueSignalAll(ctl);
  qel_mutex_lock(&ctl->bufQueueLock);
  pthread_cond_broadcast(&ctl->bufQueueCondition);
  qel_mutex_unlock(&ctl->bufQueueLock);
  // A mover that connected after the phase's last wait for the slots (a
  // mover with nothing to move connects late and closes) may still have a
  // thread serving its slot: the record's slots, locks and the descriptors
  // it closes must outlive it, so the phase ends only when every thread
  // that served it is done.
  mover_crew_wait(&ctl->moverCrew, -1);
  if (ctl->out.debug >= 3)
    fprintf(ctl->out.list, "/debug/manage_pwrite_connections exiting\n");
  return nullptr;
}

// The pool as the shell's mover connections see it; the hooks' context is
// the connection's slot.
int poolStopping(void *ctx) { return stopping(static_cast<connection_info_t *>(ctx)->ctl); }

uint64_t poolBase(void *ctx) { return static_cast<connection_info_t *>(ctx)->ctl->currentSrcAddr; }

void poolWaiting(void *ctx, int change) { bufWait(static_cast<connection_info_t *>(ctx)->ctl, change); }

void poolMoved(void *ctx, uint64_t bytes)
{
  transfer_t *ctl = static_cast<connection_info_t *>(ctx)->ctl;
  qel_mutex_lock(&ctl->abortLock);
  ctl->xferThreadBytes += bytes;
  if (ctl->iorReceived)
    pthread_cond_broadcast(&ctl->abortCondition);
  qel_mutex_unlock(&ctl->abortLock);
}

int writeWhole(transfer_t *ctl, io_buffer_t *buf, int *rc) QEL_RELEASE(ctl->bufQueueLock);

// A get's full buffer is written to the local file from here when the
// connections write it.
int poolWhole(void *ctx, io_buffer_t *buf, int *rc)
{
  auto *slot = static_cast<connection_info_t *>(ctx);
  transfer_t *ctl = slot->ctl;
  bool get = ctl->xferOperation == IOP_GET;
  if (ctl->out.debug >= 3 && get && (buf->bufFlags & BUF_EOD)) {
    char e[32];
    fprintf(ctl->out.list, "/debug/ozu_Update_BufXferred setting EOF in buffer. Cur offset=%s\n",
            u64tostr_r(buf->fileOffset + buf->dataLength, e));
  }
  if (ctl->out.debug >= 3)
    fprintf(ctl->out.list, "/debug/ctl inx %d, conn. %d buffer @%p is %s - linking it back onto %s queue\n",
            ctl->xferSerialNumber, slot->conInx, static_cast<void *>(buf), get ? "FULL" : "EMPTY", "empty");
  if (!get || !ctl->moverWrites || buf->dataLength == 0)
    return 0;
  // The pool calls the hook with the queue lock held.
  qel_mutex_held(&ctl->bufQueueLock);
  return writeWhole(ctl, buf, rc);
}

// The hook takes the buffer and lets go of the queue lock.
int writeWhole(transfer_t *ctl, io_buffer_t *buf, int *rc)
{
  // Out of every queue while it is written: no other connection can find
  // it, and the local file thread waits for it by its place. A buffer that
  // failed is not tried again by the local file thread: the transfer has
  // failed, and the file must not look whole.
  qel_mutex_unlock(&ctl->bufQueueLock);
  int wrc = ctl->abortSignalled > 0 ? -1 : write_local_file(ctl, ctl->localFile.localFD, buf);
  if (wrc < 0)
    SET_TRANSFER_ABORTED(ctl);
  qel_mutex_lock(&ctl->bufQueueLock);
  if (wrc == 0 && ctl->armOrder.width > 0) {
    // Armed in the stripes' order, it is armed again here: the local file
    // thread woken for every buffer cost a wake-up and a switch each.
    ozu_ArmGetBuffer(ctl, buf, core_PoolOrderNext(&ctl->armOrder, ctl->bufReadyQueue));
  } else {
    qel_mutex_lock(&buf->bufLock);
    buf->bufFlags |= BUF_WRITTEN;
    qel_mutex_unlock(&buf->bufLock);
    core_IoBufInsertSorted(&ctl->bufEmptyQueue, buf);
    pthread_cond_broadcast(&ctl->bufQueueCondition);
  }
  qel_mutex_unlock(&ctl->bufQueueLock);
  *rc = wrc;
  return 1;
}

void poolFault(void *ctx, int what, const io_buffer_t *b, uint64_t value)
{
  transfer_t *ctl = static_cast<connection_info_t *>(ctx)->ctl;
  const char *me = "ozu_Update_BufXferred";
  bool get = ctl->xferOperation == IOP_GET;
  switch (what) {
    case CORE_POOL_FAULT_BIG_COUNT:
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_STDERR,
                 "***%s: Internal error on BytesMoved (> 2^32) detected (0x%8.8x,%8.8x)\n", me,
                 unsigned(value >> 32), unsigned(value));
      break;
    case CORE_POOL_FAULT_NEGATIVE_COUNT:
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_STDERR, "***%s:Internal error (negative I/O count) detected\n", me);
      break;
    case CORE_POOL_FAULT_OVERFLOW:
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_STDERR,
                 "***%s: Internal error (buffer overflow) detected. Used=%ld bufsize=%ld\n", me,
                 long(get ? b->dataLength : b->dataMoved), long(get ? b->bufSize : b->dataLength));
      break;
    case CORE_POOL_FAULT_NOT_READY:
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_STDERR,
                 "***%s: Internal error (cant find buffer) detected in ozu_Update_BufXferred\n", me);
      break;
    case CORE_POOL_FAULT_NO_MEMORY:
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_STDERR,
                 "*** malloc failed. function: %s size: %d file: %s line %d\n", me, int(value), __FILE__,
                 __LINE__);
      break;
    default:
      return;  // a note only
  }
  SET_TRANSFER_ABORTED(ctl);
}

// Every claimed connection has waited this long for a buffer: a reserve
// buffer is armed. Two movers sharing a stripe, or one sending a stripe's
// pieces out of order, need a second buffer in it.
constexpr double kReserveAfter = 0.05;

// Address a lies past every ready buffer, no reserve buffer is left to
// arm, and for twice the reserve's wait every claimed connection has
// waited for a buffer while the pool was idle. With every slot taken a
// mover may wait to be accepted: the connection manager judges that case.
bool stalledPastPool(transfer_t *ctl, uint64_t a) QEL_REQUIRES(ctl->bufQueueLock)
{
  for (const io_buffer_t *b = ctl->bufReadyQueue; b != nullptr; b = b->next)
    if (b->fileOffset > a)  // a parked reserve too
      return false;
  if (!poolIdle(ctl))
    return false;
  qel_mutex_lock(&ctl->abortLock);
  double since = ctl->stallStart;
  bool slotFree = claimedSlots(ctl) < ctl->connectListSize;
  qel_mutex_unlock(&ctl->abortLock);
  return slotFree && since != 0 && ozu_GetTimestamp() - since >= 2 * kReserveAfter;
}

int poolHad(void *ctx, uint64_t a, uint64_t *bound)
{
  transfer_t *ctl = static_cast<connection_info_t *>(ctx)->ctl;
  qel_mutex_held(&ctl->bufQueueLock);
  if (ctl->xferOperation == IOP_GET && (a >= ctl->replyEnd || a >= ctl->stallDropAt)) {
    // Bytes the reply did not count, or past bytes dropped before: the
    // list read keeps none of them, so they are dropped, not waited for.
    *bound = UINT64_MAX;
    return 1;
  }
  if (ctl->xferOperation == IOP_GET && stalledPastPool(ctl, a)) {
    // The movers that would complete the lowest buffer stopped short, and
    // the gateway answers only once this one's piece is served: it is
    // dropped, and the list read keeps no byte from here on.
    ctl->stallDropAt = std::min(ctl->stallDropAt, a);
    if (ctl->out.debug >= 3) {
      char e[32];
      fprintf(ctl->out.list, "/debug/every connection waits for a buffer: bytes from %s dropped, asked for again\n",
              u64tostr_r(a, e));
    }
    *bound = UINT64_MAX;
    return 1;
  }
  int had = core_PoolOrderHad(&ctl->armOrder, a, bound);
  if (had >= 0 || ctl->poolReserveAt == nullptr)
    return had;
  // Parked buffers lie past every address and say nothing of what was
  // had: only a buffer armed at a real place does.
  for (const io_buffer_t *b = ctl->bufReadyQueue; b != nullptr; b = b->next)
    if (b->fileOffset > a && b->fileOffset != kParkedAt)
      return -1;
  return 0;
}

// Arms a reserve buffer at the next address of the lowest waiting
// connection's stripe.
void poolWaitTurn(void *ctx)
{
  transfer_t *ctl = static_cast<connection_info_t *>(ctx)->ctl;
  qel_mutex_held(&ctl->bufQueueLock);
  if (ctl->poolReserveAt == nullptr || ctl->armOrder.width == 0 || ctl->requestQueue == nullptr)
    return;
  qel_mutex_lock(&ctl->abortLock);
  double since = ctl->stallStart;
  qel_mutex_unlock(&ctl->abortLock);
  if (since == 0 || ozu_GetTimestamp() - since < kReserveAfter)
    return;
  for (io_buffer_t **pp = &ctl->bufReadyQueue; *pp != nullptr; pp = &(*pp)->next) {
    io_buffer_t *b = *pp;
    if (b->fileOffset != kParkedAt || b->ioCount != 0)
      continue;
    *pp = b->next;
    b->next = nullptr;
    ctl->poolReserveWanted = true;
    uint64_t at = core_PoolOrderNextOf(&ctl->armOrder, ctl->bufReadyQueue, ctl->requestQueue->dataAddress);
    if (ctl->out.debug >= 3) {
      char e[32];
      fprintf(ctl->out.list, "/debug/every connection waits for a buffer: a reserve buffer armed at %s\n",
              u64tostr_r(at, e));
    }
    ozu_ArmGetBuffer(ctl, b, at);
    return;
  }
}

// The mover side's traces of the pool, at debug level 3. The pool calls
// these hooks with the queue lock held.
void poolNote(void *ctx, int what, const io_buffer_t *b, const io_bufreq_t *req, uint64_t a, uint64_t n)
{
  transfer_t *ctl = static_cast<connection_info_t *>(ctx)->ctl;
  qel_mutex_held(&ctl->bufQueueLock);
  if (ctl->out.debug < 3)
    return;
  const char *me = "ozu_FindBufferWithData";
  FILE *out = ctl->out.list;
  char t1[32], t2[32], t3[32];
  const void *head = ctl->requestQueue;
  switch (what) {
    case CORE_POOL_NOTE_PRIOR:
      fprintf(out, "/debug/%s: detected request for prior data at fileAddress=%s\n", me, u64tostr_r(a, t1));
      fprintf(out, "       Requested data length: %s\n", u64tostr_r(n, t2));
      fprintf(out, "       Queued data for buffer %p starts at file offset %s data length=%d bufsize=%d\n",
              static_cast<const void *>(b), u64tostr_r(b->fileOffset, t3), int(b->dataLength), int(b->bufSize));
      break;
    case CORE_POOL_NOTE_CONVERTED:
      fprintf(out, "/debug/buffer@%p: converted file address %s", static_cast<const void *>(b),
              u64tostr_r(b->fileOffset, t1));
      fprintf(out, " to IOD offset %s\n", u64tostr_r(b->fileOffset - n, t2));
      fprintf(out, " currentSrcAddr %s\n", u64tostr_r(n, t3));
      break;
    case CORE_POOL_NOTE_QUEUED: {
      const io_bufreq_t *prev = nullptr;
      for (const io_bufreq_t *r = ctl->requestQueue; r != nullptr && r != req; r = r->next)
        prev = r;
      fprintf(out, "%s: linking in new req entry %p requestQueue=%p curRequest=%p prevRequest=%p\n", me,
              static_cast<const void *>(req), head, static_cast<const void *>(req->next),
              static_cast<const void *>(prev));
      break;
    }
    case CORE_POOL_NOTE_WOKE: {
      bool queued = false;
      for (const io_bufreq_t *r = ctl->requestQueue; r != nullptr && r->dataAddress <= a && !queued; r = r->next)
        queued = r == req;
      char h[32];
      if (head != nullptr)
        snprintf(h, sizeof h, "%p", head);
      fprintf(out, "%s: wakeup for theRequest %p. requestQueue=%s dataAddr=%s still queued: %s\n", me,
              static_cast<const void *>(req), head != nullptr ? h : "nil", u64tostr_r(a, t1),
              queued ? "TRUE" : "FALSE");
      break;
    }
  }
}

const core_pool_hooks_t kShellPoolHooks = {poolStopping, poolBase,  poolWaiting,  poolMoved, poolWhole,
                                          poolFault,    poolHad,   poolWaitTurn, poolNote};

core_pool_t shellPool(connection_info_t *slot)
{
  transfer_t *ctl = slot->ctl;
  bool get = ctl->xferOperation == IOP_GET;
  core_pool_t p = {&ctl->bufQueueLock, &ctl->bufQueueCondition, &ctl->bufReadyQueue, &ctl->bufEmptyQueue,
                  &ctl->requestQueue,  ctl->srcOffset + ctl->transferLength,
                  get ? CORE_POOL_EMPTY_SORTED | CORE_POOL_SKIP_HAD : CORE_POOL_SENDING | CORE_POOL_CLAMP_SENT,
                  100, &kShellPoolHooks, slot};
  return p;
}

// Counts a piece's bytes into its buffer; a put's send counted past the
// buffer's data (a mover asking twice for the same bytes) releases the
// buffer early, and a request for bytes it held is served by re-reading
// the local file.
int bufMoved(connection_info_t *slot, io_buffer_t *buf, uint64_t bytes, uint32_t at)
{
  transfer_t *ctl = slot->ctl;
  if (ctl->out.debug >= 3)
    fprintf(ctl->out.list, "%s: buffer @%p bytesMoved=%d\n", "ozu_Update_BufXferred", static_cast<void *>(buf),
            int(bytes));
  core_pool_t pool = shellPool(slot);
  return core_PoolMoved(&pool, buf, bytes, at);
}

// Where a piece of the shell's transfer lies, for the library's mover
// engine: a pool buffer claimed for it, or (a put sent from its file) the
// local file. The engine reads the movers' messages and moves the bytes;
// what goes wrong is told here as the shell tells it, and raises the abort.

// A piece must lie inside the current request: one outside it would wait
// for a buffer that never comes while its mover waits for us.
bool outsideRequest(transfer_t *ctl, uint64_t offset, uint64_t length)
{
  if (offset <= ctl->requestedBytes && length <= ctl->requestedBytes - offset)
    return false;
  char a[32], b[32], c[32];
  xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_STDERR,
             "*** %s: piece at %s of %s bytes lies outside the request of %s bytes\n",
             "ozu_Transfer_Thread", u64tostr_r(offset, a), u64tostr_r(length, b),
             u64tostr_r(ctl->requestedBytes, c));
  SET_TRANSFER_ABORTED(ctl);
  return true;
}

int shellPlace(void *ctx, mover_conn_t *, mover_piece_t *p)
{
  auto *slot = static_cast<connection_info_t *>(ctx);
  transfer_t *ctl = slot->ctl;
  if (outsideRequest(ctl, p->Offset, p->Length))
    return -1;
  if (ctl->xferOperation == IOP_PUT && ctl->directSend) {
    // Sent from the file, an initiator's piece is as long as a pool buffer
    // would hold; a data header's request is answered whole.
    p->how = MOVER_AT_FILE;
    p->count = uint32_t(p->initiator ? std::min<uint64_t>(p->Length, uint64_t(ctl->bufSize)) : p->Length);
    return 0;
  }
  io_buffer_t *buf = nullptr;
  core_pool_t pool = shellPool(slot);
  uint32_t bufOff = 0, n = 0;
  uint64_t had = 0;
  int found = core_PoolFind(&pool, &slot->ioRequest, p->Offset, p->Length, &buf, &bufOff, &n, &had);
  if (found == 1) {
    // Bytes a mover sent again after their buffer moved on.
    p->how = MOVER_AT_BUFFER;
    p->token = nullptr;
    p->data = core_PoolDropArea(had, p->Length, &p->count);
    if (p->data != nullptr)
      return 0;
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_STDERR,
               "*** malloc failed. function: %s size: %d file: %s line %d\n", "shellPlace", 1 << 20,
               __FILE__, __LINE__);
    found = -1;
  }
  if (found != 0) {
    if (p->initiator)
      SET_TRANSFER_ABORTED(ctl);
    return -1;
  }
  if (n == 0) {
    char a[32], b[32], c[32];
    uint64_t size = ctl->xferOperation == IOP_GET ? uint64_t(buf->bufSize) : uint64_t(buf->dataLength);
    xfer_ReportRunOn(&ctl->out, OZU_EX_OK, OZU_TO_STDERR,
                     "%s: IodOffset of %s is not within buffer bounds (buf.iodOffset=%s upperAddress=%s)",
                     "ozu_CalcBufOffsetAndSize", u64tostr_r(p->Offset, a), u64tostr_r(buf->iodOffset, b),
                     u64tostr_r(buf->iodOffset + size, c));
    SET_TRANSFER_ABORTED(ctl);
    return -1;
  }
  p->how = MOVER_AT_BUFFER;
  p->data = reinterpret_cast<char *>(buf->buffer) + bufOff;
  p->count = n;
  p->token = buf;
  return 0;
}

int shellRelease(void *ctx, mover_conn_t *, mover_piece_t *p, uint64_t moved, int ok)
{
  auto *slot = static_cast<connection_info_t *>(ctx);
  transfer_t *ctl = slot->ctl;
  auto *buf = static_cast<io_buffer_t *>(p->token);
  if (!ok) {
    // A failed piece keeps its claim: the transfer aborts and the pool goes
    // as a whole. Only a mover gone inside a data packet gives it back.
    if (!p->gone || buf == nullptr)
      return 0;
    if (bufMoved(slot, buf, 0, 0) < 0) {
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_STDERR,
                  " Drat - ioresult=%d - error trying to clean up I/O with 0 xfer count \n", -32);
      return -5;
    }
    return 0;
  }
  if (buf == nullptr) {
    if (p->how == MOVER_AT_FILE)
      ozu_DirectMoved(ctl, moved);
    return 0;
  }
  if (ctl->xferOperation == IOP_GET) {
    qel_mutex_lock(&ctl->abortLock);
    mover_cover_add(&ctl->arrived, p->Offset, moved);
    qel_mutex_unlock(&ctl->abortLock);
  }
  return bufMoved(slot, buf, moved, uint32_t(p->data - reinterpret_cast<char *>(buf->buffer))) < 0 ? -1 : 0;
}

void shellServed(void *ctx, mover_conn_t *, uint64_t offset, uint64_t moved, const completion_msg_t *)
{
  transfer_t *ctl = static_cast<connection_info_t *>(ctx)->ctl;
  qel_mutex_lock(&ctl->controlLock);
  if (offset + moved > ctl->currentSrcOffset)
    ctl->currentSrcOffset = offset + moved;
  qel_mutex_unlock(&ctl->controlLock);
}

int shellSendFile(void *ctx, mover_conn_t *c, uint64_t offset, uint64_t length)
{
  transfer_t *ctl = static_cast<connection_info_t *>(ctx)->ctl;
  return ozu_SendPieceFromFile(ctl, c->transferSocket, ctl->currentSrcAddr + offset, length,
                               mover_conn_write_size(c));
}

int shellReadFile(void *ctx, uint64_t offset, char *dst, uint32_t n)
{
  transfer_t *ctl = static_cast<connection_info_t *>(ctx)->ctl;
  return ozu_ReadPieceFromFile(ctl, ctl->currentSrcAddr + offset, dst, n);
}

int shellListen(void *ctx, mover_conn_t *c)
{
  transfer_t *ctl = static_cast<connection_info_t *>(ctx)->ctl;
  int fd = -1;
  int rc = ozugw_SockListenRetrying(ozu_GetListenSocket, 4096, &fd, &c->localNetAddr, nullptr, ctl);
  if (rc < 0)
    return -1;
  if (rc > 0) {
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_STDERR, "%s", quor_perror(-rc, "listen", " [setup_xfer_listen_socket]", nullptr));
    return -1;
  }
  c->listenSocket = fd;
  return 0;
}

int shellStopping(void *ctx, int idle)
{
  transfer_t *ctl = static_cast<connection_info_t *>(ctx)->ctl;
  return idle ? stopping(ctl) : ctl->abortSignalled > 0;
}

void shellFailed(void *ctx, mover_conn_t *, int step, int rc, const mover_piece_t *p, const void *detail)
{
  auto *slot = static_cast<connection_info_t *>(ctx);
  transfer_t *ctl = slot->ctl;
  const bool get = ctl->xferOperation == IOP_GET;
  switch (step) {
    case MOVER_STEP_RECV_MSG:
      // No newline of its own: what comes next on standard error runs on
      // after it, as it always has.
      xfer_ReportRunOn(&ctl->out, OZU_EX_OK, OZU_TO_STDERR,
                       "*** %s: Error %d returned from mover_socket_recv_protmsg call. Aborting transfer",
                       "ozu_Transfer_Thread", rc);
      break;
    case MOVER_STEP_GONE:
      // The mover went away inside a data packet: what is missing shows in
      // the request's byte count; only this connection ends.
      if (ctl->out.debug >= 1) {
        xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_STDERR,
                   "*** Error %d on mover_socket_send_buffer_timeout_size - assuming EOM\n", rc);
        xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_LISTING, "*** %s: Terminating transfer thread - mover disconnected\n",
                    "ozu_Transfer_Thread");
      }
      return;
    case MOVER_STEP_SEND_IPADDR:
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_STDERR, "%s", quor_perror(rc, "mvrprot_send_ipaddr", "", nullptr));
      break;
    case MOVER_STEP_ACCEPT:
      if (rc == MOVER_STOPPED || rc == -13)
        break;
      if (rc < 0 && rc > -4096 && rc != -EINTR)
        xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_STDERR,
                   "*** %s: quor_net_accept returned error %d [%s]\n", "ozu_MvrProtMsg", -rc, strerror(-rc));
      break;
    case MOVER_STEP_DATA:
      if (p == nullptr || !p->initiator)
        break;
      if (rc == -1 && p->how == MOVER_AT_FILE)
        break;  // the local file's failure, told already
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_STDERR, "%s", quor_perror(rc, "ozu_MvrProtMsg", get ? "mover_socket_recv_data" : "mover_socket_send_requested_data", nullptr));
      break;
    case MOVER_STEP_RECV_COMP:
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_STDERR, "%s", quor_perror(rc, "mvrprot_recv_compmsg", "", nullptr));
      break;
    case MOVER_STEP_COMP_CHECK: {
      auto *comp = static_cast<const completion_msg_t *>(detail);
      char text[256];
      snprintf(text, sizeof text, "completion status %d, %llu bytes reported, %d received", comp->Status,
               (unsigned long long)comp->BytesMoved, int(p->moved));
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_STDERR, "%s", quor_perror(rc, "mvrprot_recv_compmsg", text, nullptr));
      break;
    }
    case MOVER_STEP_SAN3P:
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_STDERR, "%s", quor_perror(rc, get ? "quor_SAN3PRead" : "quor_SAN3PWrite", "", nullptr));
      break;
    case MOVER_STEP_SEND_COMP:
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_STDERR, "%s", quor_perror(rc, "mvrprot_send_compmsg", "", nullptr));
      break;
    default:
      break;
  }
  SET_TRANSFER_ABORTED(ctl);
}

void shellTrace(void *ctx, mover_conn_t *c, int what, const void *msg, int rc)
{
  auto *slot = static_cast<connection_info_t *>(ctx);
  transfer_t *ctl = slot->ctl;
  char text[128] = "";
  switch (what) {
    case MOVER_TRACE_RECEIVED:
      if (ctl->out.debug >= 3)
        fprintf(ctl->out.list, "XferInx: %d Connection ID: %d mover_socket_recv_protmsg returned %d\n",
                ctl->xferSerialNumber, slot->conInx, rc);
      break;
    case MOVER_TRACE_CLOSED:
      if (ctl->out.debug >= 1) {
        ozu_LockListingFile();
        fprintf(ctl->out.list, "XferInx: %d Connection ID: %d mover terminated connection\n", ctl->xferSerialNumber,
                slot->conInx);
        ozu_UnlockListingFile();
      }
      break;
    case MOVER_TRACE_INITIATOR:
      if (ctl->out.debug >= 3)
        ozu_DisplayInitiatorMsg(ctl, slot, msg);
      break;
    case MOVER_TRACE_PDATA_IN:
    case MOVER_TRACE_PDATA_OUT:
      if (ctl->out.debug >= 3)
        ozu_DisplayPdataMsg(ctl, slot, msg,
                            what == MOVER_TRACE_PDATA_IN ? "INBOUND" : "OUTBOUND");
      break;
    case MOVER_TRACE_TCPIP:
      if (ctl->out.debug >= 3)
        fprintf(ctl->out.list, "Transfer type is: TCP/IP\n");
      break;
    case MOVER_TRACE_SAN3P:
      if (ctl->out.debug >= 3)
        fprintf(ctl->out.list, "Transfer type is: SAN3P\n");
      break;
    case MOVER_TRACE_LISTEN:
      if (ctl->out.debug >= 3) {
        quor_net_getuniversaladdress(&c->localNetAddr, text, sizeof text, nullptr, 0);
        fprintf(ctl->out.list, "/debug/Xfer %d Connection %d: send listen port addr: %s\n", ctl->xferSerialNumber,
                slot->conInx, text);
      }
      break;
    case MOVER_TRACE_DATA_CONN:
      if (ctl->out.debug >= 3) {
        quor_net_getuniversaladdress(&c->remoteTransferAddr, text, sizeof text, nullptr, 0);
        time_t now = time(nullptr);
        char tb[32];
        ctime_r(&now, tb);
        tb[24] = '\0';
        fprintf(ctl->out.list, "/debug/mover data connection from %s at %s\n", text, tb);
      }
      break;
    default:
      break;
  }
}

const mover_place_ops_t kShellMoverOps = {
    shellPlace,
    shellRelease,
    shellServed,
    shellSendFile,
    shellReadFile,
    shellListen,
    shellStopping,
    shellFailed,
    shellTrace,
    MOVER_LOST_IS_CLOSED | MOVER_SAN3P | MOVER_REFUSED_DATA_FAILS | MOVER_HOLD_RESOURCES,
    "ozu_MvrProtMsg",
};

void ozu_Transfer_Thread(mover_conn_t *conn)
{
  auto *slot = static_cast<connection_info_t *>(conn->owner);
  transfer_t *ctl = slot->ctl;
  const char *me = "ozu_Transfer_Thread";
  // Its data waits end when the transfer is given up on (queues.cpp).
  quorex_WaitsAbandonable(1);
  uint64_t xferId = quor_RequestIDtoU64(ctl->requestId);
  mover_conn_t *c = &slot->conn;
  int fd = c->controlSocket;
  quor_sockaddr_t peer = c->remoteAddr;
  mover_conn_init(c, fd, ctl->xferOperation == IOP_GET ? MOVER_RECEIVE : MOVER_SEND, xferId);
  c->remoteAddr = peer;
  c->owner = slot;
  c->conInx = slot->conInx;
  c->nearRecvSpace = nearRecvSpace(ctl);
  c->msgWait = 60;
  c->compWait = 60;
  slot->startTime = ozu_GetTimestamp();
  slot->stopTime = slot->waitFileTime = 0;
  ctl->moverConnsServing.fetch_add(1);
  if (ctl->out.debug >= 1)
    fprintf(ctl->out.list, "%s: connection %d - thread starting - request ID=%s (0x%8.8x,%8.8x)\n", me,
            slot->conInx, "Unknown", unsigned(xferId >> 32), unsigned(xferId));
  // Whatever ended the connection has been told and, when the transfer
  // cannot go on, has aborted it; a mover that closes ends only its own.
  mover_conn_serve(c, &kShellMoverOps, slot);
  mover_conn_close(c);
  ctl->moverConnsServing.fetch_sub(1);
  slot->stopTime = ozu_GetTimestamp();
  qel_mutex_lock(&ctl->abortLock);
  slot->isactive = 0;
  stallUpdate(ctl);
  pthread_cond_broadcast(&ctl->abortCondition);
  qel_mutex_unlock(&ctl->abortLock);
  // The thread goes back to the park, to serve whatever comes next.
  quorex_WaitsAbandonable(0);
}

}  // namespace


int ozu_LaunchMvrConnectionsThread(transfer_t *ctl)
{
  if (xfer_ThreadCreate(&ctl->out, &ctl->controlThreadId, nullptr, ozu_Mover_ConnectionsThread, ctl) < 0) {
    xfer_Report(&ctl->out, OZU_EX_OSERR, OZU_TO_USER, "*** %s: Error(s) launching I/O conn.mgr thread - aborting xfer",
               "ozu_LaunchMvrConnectionsThread");
    return -1;
  }
  ozu_ThreadYield();
  return 0;
}

int ozu_MoversPending(transfer_t *ctl)
{
  qel_mutex_lock(&ctl->abortLock);
  bool claimed = false;
  for (int i = 0; ctl->connectionList && i < ctl->connectListSize && !claimed; ++i)
    claimed = ctl->connectionList[i].isactive;
  qel_mutex_unlock(&ctl->abortLock);
  if (claimed)
    return 1;
  for (int i = 0; i < ctl->controlSockCount; ++i) {
    struct pollfd p = {ctl->controlSockAddr[i].socketFD, POLLIN, 0};
    if (p.fd >= 0 && poll(&p, 1, 0) > 0)
      return 1;
  }
  return 0;
}

void ozu_LogRefusedMovers(transfer_t *ctl)
{
  std::vector<std::pair<quor_sockaddr_t, const char *>> refused;
  {
    qel_guard_t hold(ctl->refusedLock);
    refused.swap(ctl->refusedMovers);
  }
  for (auto &r : refused)
    quorex_IsConnectionAllowed(&r.first.hs_addr, 1, r.second);
}
