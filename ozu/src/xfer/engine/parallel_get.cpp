// The parallel-mover method of a get: list reads through the movers into
// the pool, and a local-file thread that writes the buffers in order.
// Buffers are numbered by source address; a buffer's bytes go to the local
// file at sinkOffset + (address - srcOffset), so ranges whose source and
// sink offsets differ keep one address space.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ozu_context_rec.h"
#include "ozu_locks.h"
#include "ozu_log.h"
#include "ozu_misc.h"
#include "core_nametext.h"
#include "ozu_process.h"
#include "quor_api.h"
#include "quor_convert.h"
#include "core_pool.h"
#include "xfer_record.h"
#include "xfer_report.h"
#include "xfer_sink.h"

namespace {

bool aborted(transfer_t *ctl) { return ctl->abortSignalled > 0; }

// Local position of a source address.
off_t localPos(transfer_t *ctl, uint64_t addr)
{
  return off_t(ctl->sinkOffset + (addr - ctl->srcOffset));
}

// A line for the gateway's log from a thread of the phase. While the
// phase's list call is out it waits for the call's end: sent at once it
// would queue behind the call's reply on the one connection, and that
// reply waits for the buffers this thread holds.
void gatewayNote(transfer_t *ctl, const char *msg)
{
  qel_mutex_lock(&ctl->abortLock);
  bool hold = ctl->listCallOut;
  if (hold)
    ctl->gatewayNotes.emplace_back(msg);
  qel_mutex_unlock(&ctl->abortLock);
  if (!hold)
    xfer_Line(&ctl->out, msg, OZU_TO_GATEWAY);
}

void listCallStarts(transfer_t *ctl)
{
  qel_mutex_lock(&ctl->abortLock);
  ctl->listCallOut = true;
  qel_mutex_unlock(&ctl->abortLock);
}

void listCallEnded(transfer_t *ctl)
{
  std::vector<std::string> notes;
  qel_mutex_lock(&ctl->abortLock);
  ctl->listCallOut = false;
  notes.swap(ctl->gatewayNotes);
  qel_mutex_unlock(&ctl->abortLock);
  for (const std::string &n : notes)
    xfer_Line(&ctl->out, n.c_str(), OZU_TO_GATEWAY);
}

// Writes len bytes at local address pos (ignored for a pipe), waiting out a
// full file system in 30 s steps while the transfer is not aborted.
int writeLocal(transfer_t *ctl, const char *data, uint32_t len, off_t pos)
{
  local_file_info_t *lf = &ctl->localFile;
  uint32_t done = 0;
  bool told = false, shown = false;
  int result = 0;
  // Only a pipe, a FIFO or a terminal can hold a write for ever; a file
  // or a device that seeks is written at once, without a poll per buffer.
  const bool mayBlock = lf->pipedFile || lf->inOrder;
  while (done < len) {
    if (mayBlock && !ozu_WaitOnPipe(ctl, POLLOUT)) {
      result = -1;
      break;
    }
    ssize_t w;
    if (mayBlock)
      w = lf->gpfsFlag ? gpfs_write(lf->localFD, data + done, len - done)
                       : ozu_LocalWrite(lf->localFD, data + done, len - done);
    else
      w = ozu_LocalPwrite(lf->localFD, data + done, len - done, pos + off_t(done));
    if (w > 0) {
      done += uint32_t(w);
      ctl->waitingForRoom = 0;
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    if (w < 0 && errno == ENOSPC) {
      if (aborted(ctl)) {
        result = -1;
        break;
      }
      char msg[4200];
      snprintf(msg, sizeof msg, "OUT OF SPACE writing local file %s", core_NameText(lf->localPath).c_str());
      if (!told) {
        fprintf(ctl->out.list, "%s\n", msg);
        ozu_ConsoleMessage("OUT OF SPACE in local filesystem - delaying/retrying....");
        told = shown = true;
      }
      gatewayNote(ctl, msg);
      ctl->waitingForRoom = 1;
      if (ozu_SleepUnlessAborted(ctl, 30)) {
        result = -1;
        break;
      }
      continue;
    }
    // Aborted first: the movers give the buffers back and the list call
    // ends, whatever the report waits for.
    int err = w < 0 ? errno : EIO;
    SET_TRANSFER_ABORTED(ctl);
    char msg[4200];
    snprintf(msg, sizeof msg, "*** I/O error %d on local file %s trying to write %d bytes", err,
             core_NameText(lf->localPath).c_str(), int(len - done));
    xfer_Report(&ctl->out, OZU_EX_IOERR, OZU_TO_USER, "%s", msg);
    gatewayNote(ctl, msg);
    result = -1;
    break;
  }
  if (shown)
    ozu_ConsoleMessage("");
  return result;
}

}  // namespace

int write_local_file(transfer_t *Ctl, int, io_buffer_t *theBuf)
{
  return writeLocal(Ctl, reinterpret_cast<const char *>(theBuf->buffer), theBuf->dataLength, localPos(Ctl, theBuf->fileOffset));
}

void ozu_ArmGetBuffer(transfer_t *ctl, io_buffer_t *b, uint64_t at)
{
  if (ctl->out.debug >= 3) {
    char e[32];
    fprintf(ctl->out.list, "/debug/ buffer @%p fileOffset=%s - adding to ready queue\n", static_cast<void *>(b),
            u64tostr_r(at, e));
  }
  qel_mutex_lock(&b->bufLock);
  b->dataLength = 0;
  b->fileOffset = at;
  b->iodOffset = 0;
  b->bufFlags = (b->bufFlags & ~uint32_t(BUF_WRITTEN | BUF_EOD)) | BUF_ARMED;
  qel_mutex_unlock(&b->bufLock);
  core_IoBufInsertSorted(&ctl->bufReadyQueue, b);
  core_IoReqPostRange(&ctl->requestQueue, at, at + uint64_t(b->bufSize));
}

static void *local_file_thread(void *theXfer)
{
  auto *ctl = static_cast<transfer_t *>(theXfer);
  uint64_t localOffset = ctl->srcOffset, numbering = ctl->srcOffset;
  ctl->localFileThreadActive = 1;
  bool hashing = (ctl->Flags & FX_CKSUM_ENABLED) && ctl->hashInfo.theHash != nullptr;
  // Bytes that may land in any order: a buffer is armed again as soon as
  // it comes back, wherever its stripe is, and the end of the data is
  // the phase's, not the buffer that holds the last byte.
  const bool anyOrder = ctl->armAnyOrder && !hashing && ctl->moverWrites;
  qel_mutex_lock(&ctl->bufQueueLock);
  for (;;) {
    bool quit = false;
    while (ctl->bufEmptyQueue == nullptr) {
      if (aborted(ctl)) {
        quit = true;
        break;
      }
      if (!ctl->transfer_active) {
        bool data = false;
        for (io_buffer_t *b = ctl->bufReadyQueue; b && !data; b = b->next)
          data = b->dataLength > 0;
        if (!data) {
          if (ctl->out.debug >= 3)
            fprintf(ctl->out.list, "/debug/detected transfer active and all ready bufs empty\n");
          quit = true;
          break;
        }
      }
      struct timespec ts = core_DeadlineMs(250);
      qel_cond_timedwait(&ctl->bufQueueCondition, &ctl->bufQueueLock, &ts);
    }
    if (quit)
      break;
    io_buffer_t *b = ctl->bufEmptyQueue;
    if (!anyOrder && b->dataLength > 0 && b->fileOffset < localOffset) {
      char e1[32], e2[32];
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_LISTING, "*** Fatal error detected in local file thread - offset in buffer < current file offset\n");
      fprintf(ctl->out.list, "  Expected offset: %s ", u64tostr_r(localOffset, e1));
      fprintf(ctl->out.list, "  buffer offset: %s\n", u64tostr_r(b->fileOffset, e2));
      qel_mutex_unlock(&ctl->bufQueueLock);
      SET_TRANSFER_ABORTED(ctl);
      qel_mutex_lock(&ctl->bufQueueLock);
      break;
    }
    if (!anyOrder && b->dataLength > 0 && b->fileOffset > localOffset) {
      if (ctl->out.debug >= 3) {
        char e1[32];
        fprintf(ctl->out.list, "local_file_thread: file offset > expected offset of %s - delay/retry\n",
                u64tostr_r(localOffset, e1));
      }
      bool stop = false;
      while (ctl->bufEmptyQueue == b) {
        if (aborted(ctl)) {
          stop = true;
          break;
        }
        struct timespec ts = core_DeadlineMs(100);
        qel_cond_timedwait(&ctl->bufQueueCondition, &ctl->bufQueueLock, &ts);
      }
      if (stop)
        break;
      continue;
    }
    ctl->bufEmptyQueue = b->next;
    b->next = nullptr;
    qel_mutex_unlock(&ctl->bufQueueLock);
    if (b->dataLength > 0) {
      if (ctl->out.debug >= 3)
        fprintf(ctl->out.list, "local file thread: buffer@ %p, writing %d bytes to local file\n",
                static_cast<void *>(b), int(b->dataLength));
      if (!(b->bufFlags & BUF_WRITTEN) && write_local_file(ctl, ctl->localFile.localFD, b) < 0) {
        SET_TRANSFER_ABORTED(ctl);
        qel_mutex_lock(&ctl->bufQueueLock);
        core_IoBufInsertSorted(&ctl->bufEmptyQueue, b);
        break;
      }
      if (hashing) {
        int rc = quor_HashAppendBuf(ctl->hashInfo.theHash, b->buffer, b->dataLength);
        if (rc < 0)
          xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** %s: error computing checksum for %ld bytes in buffer (rc = %d). Transfer continues ...\n",
                  "local_file_thread", long(b->dataLength), rc);
        ctl->hashInfo.hashedBytes += b->dataLength;
      }
      localOffset = b->fileOffset + b->dataLength;
      ctl->currentSinkOffset = b->iodOffset + b->dataLength;
    }
    qel_mutex_lock(&ctl->bufQueueLock);
    if (!anyOrder && (b->bufFlags & BUF_EOD)) {
      if (ctl->out.debug >= 3)
        fprintf(ctl->out.list, "/debug/local file thread detected EOF flag - quitting\n");
      b->next = ctl->bufEmptyQueue;
      ctl->bufEmptyQueue = b;
      break;
    }
    if (b->bufFlags & BUF_RESTART) {
      b->bufFlags &= ~uint32_t(BUF_RESTART);
      numbering = localOffset = b->newFileOffset;
      core_PoolOrderStart(&ctl->armOrder, numbering, ctl->armEnd, ozu_PhaseBlock(ctl),
                         anyOrder ? ctl->stripeWidth : 0, uint64_t(b->bufSize));
      if (ctl->out.debug >= 3) {
        char e1[32];
        fprintf(ctl->out.list, "/debug/local file thread resetting current file offset to %s\n",
                u64tostr_r(numbering, e1));
      }
    }
    uint64_t at = numbering;
    if (ctl->armOrder.width > 0)
      at = ozu_InReserve(ctl, b) && !ctl->poolReserveWanted ? kParkedAt
                                                            : core_PoolOrderNext(&ctl->armOrder, ctl->bufReadyQueue);
    else
      numbering += uint64_t(b->bufSize);
    ozu_ArmGetBuffer(ctl, b, at);
    pthread_cond_broadcast(&ctl->bufQueueCondition);
  }
  ctl->localFileThreadActive = 0;
  pthread_cond_broadcast(&ctl->bufQueueCondition);
  qel_mutex_unlock(&ctl->bufQueueLock);
  ozu_ReqQueueSignalAll(ctl);
  if (ctl->out.debug >= 3)
    fprintf(ctl->out.list, "/debug/local_file_thread exiting\n");
  return nullptr;
}

static bool phaseOver(transfer_t *ctl)
{
  return ctl->abortSignalled > 0 || !ctl->transfer_active;
}

// The next request's buffers, armed from its first address; reqEnd is past
// its last.
static void armRequestBufs(transfer_t *Ctl, uint64_t reqEnd) QEL_REQUIRES(Ctl->bufQueueLock)
{
  Ctl->armEnd = reqEnd;
  // Plain order until the local file thread starts the request's own: no
  // connection may take the last request's numbering for bytes had.
  core_PoolOrderStart(&Ctl->armOrder, Ctl->currentSrcAddr, reqEnd, 0, 0, uint64_t(Ctl->bufSize));
  bool data = false;
  for (io_buffer_t *b = Ctl->bufReadyQueue; b && !data; b = b->next)
    data = b->dataLength > 0;
  if (data) {
    while (io_buffer_t *b = Ctl->bufReadyQueue) {
      Ctl->bufReadyQueue = b->next;
      core_IoBufInsertSorted(&Ctl->bufEmptyQueue, b);
    }
    pthread_cond_broadcast(&Ctl->bufQueueCondition);
  }
  while (Ctl->localFileThreadActive && Ctl->bufEmptyQueue != nullptr) {
    if (phaseOver(Ctl))
      return;
    struct timespec ts = core_DeadlineMs(100);
    qel_cond_timedwait(&Ctl->bufQueueCondition, &Ctl->bufQueueLock, &ts);
  }
  for (;;) {
    int n = 0;
    for (io_buffer_t *b = Ctl->bufReadyQueue; b; b = b->next)
      n++;
    if (!Ctl->localFileThreadActive || n >= Ctl->bufCount)
      break;
    struct timespec ts = core_DeadlineMs(100);
    qel_cond_timedwait(&Ctl->bufQueueCondition, &Ctl->bufQueueLock, &ts);
    if (phaseOver(Ctl) || !Ctl->localFileThreadActive)
      return;
  }
  io_buffer_t **tail = &Ctl->bufEmptyQueue;
  while (*tail)
    tail = &(*tail)->next;
  *tail = Ctl->bufReadyQueue;
  Ctl->bufReadyQueue = nullptr;
  if (Ctl->bufEmptyQueue != nullptr) {
    Ctl->bufEmptyQueue->newFileOffset = Ctl->currentSrcAddr;
    Ctl->bufEmptyQueue->bufFlags |= BUF_RESTART;
  }
  for (io_buffer_t *b = Ctl->bufEmptyQueue; b; b = b->next)
    b->dataLength = 0;
  pthread_cond_broadcast(&Ctl->bufQueueCondition);
}

void moveReadyBufsToEmptyQueue(transfer_t *Ctl, uint64_t reqEnd)
{
  qel_mutex_lock(&Ctl->bufQueueLock);
  armRequestBufs(Ctl, reqEnd);
  qel_mutex_unlock(&Ctl->bufQueueLock);
}

// The bytes placed at source addresses from end on are dropped, so that
// neither the local file thread nor a digest takes them before the next
// list read brings them again; every byte a buffer holds below end
// arrived.
static void dropPlacedBeyond(transfer_t *Ctl, uint64_t end)
{
  qel_mutex_lock(&Ctl->bufQueueLock);
  for (io_buffer_t *queue : {Ctl->bufReadyQueue, Ctl->bufEmptyQueue})
    for (io_buffer_t *b = queue; b != nullptr; b = b->next) {
      qel_mutex_lock(&b->bufLock);
      if (b->fileOffset + b->dataLength > end) {
        b->dataLength = b->fileOffset < end ? uint32_t(end - b->fileOffset) : 0;
        b->bufFlags &= ~uint32_t(BUF_EOD);
      }
      qel_mutex_unlock(&b->bufLock);
    }
  qel_mutex_unlock(&Ctl->bufQueueLock);
}

int reinitControlStructure(transfer_t *Ctl, int)
{
  for (int i = 0; Ctl->connectionList && i < Ctl->connectListSize; ++i) {
    connection_info_t *s = &Ctl->connectionList[i];
    io_bufreq_t keep = s->ioRequest;
    s->conInx = i;
    s->isactive = 0;
    mover_conn_init(&s->conn, -1, MOVER_RECEIVE, 0);
    s->startTime = s->stopTime = s->waitFileTime = 0;
    s->ioRequest.next = nullptr;
    s->ioRequest.iodOffset = s->ioRequest.dataAddress = s->ioRequest.requestLength = 0;
    (void)keep;
  }
  qel_mutex_lock(&Ctl->bufQueueLock);
  Ctl->requestQueue = nullptr;
  io_buffer_t **tail = &Ctl->bufReadyQueue;
  while (*tail)
    tail = &(*tail)->next;
  *tail = Ctl->bufEmptyQueue;
  Ctl->bufEmptyQueue = Ctl->bufReadyQueue;
  Ctl->bufReadyQueue = nullptr;
  for (io_buffer_t *b = Ctl->bufEmptyQueue; b; b = b->next) {
    b->bufFlags &= BUF_LOCK_INIT | BUF_COND_INIT;
    b->ioCount = 0;
    b->iodOffset = b->fileOffset = b->newFileOffset = 0;
    b->dataMoved = b->dataLength = 0;
  }
  qel_mutex_unlock(&Ctl->bufQueueLock);
  return 0;
}

// The local file reads as zeros over [from, to) of local addresses: a
// hole punched (or zeros written) where the file already has bytes, and
// the file extended when shorter. Never shortens it. 0 or -1.
static int zeroLocalRange(transfer_t *ctl, off_t from, off_t to)
{
  local_file_info_t *lf = &ctl->localFile;
  static const char zeros[65536] = {};
  // Zeros written over [a, b) (at their place where the sink seeks).
  auto writeZeros = [&](off_t a, off_t b) {
    for (off_t p = a; p < b;) {
      size_t n = size_t(std::min<off_t>(b - p, off_t(sizeof zeros)));
      if (writeLocal(ctl, zeros, uint32_t(n), p) < 0)
        return -1;
      p += off_t(n);
    }
    return 0;
  };
  if (lf->pipedFile || lf->inOrder)
    return writeZeros(from, to);
  struct stat st;
  if (fstat(lf->localFD, &st) != 0)
    return -1;
  // A device (the null device) has no length to extend nor holes to
  // punch: it takes the zeros.
  if (!S_ISREG(st.st_mode))
    return writeZeros(from, to);
  off_t have = st.st_size;
  if (have > from) {
    off_t end = std::min(have, to);
    if (fallocate(lf->localFD, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, end - from) != 0 &&
        writeZeros(from, end) < 0)
      return -1;
  }
  if (have < to && ftruncate(lf->localFD, to) != 0) {
    fprintf(ctl->out.list, "error %d truncating file %s to %lu bytes - aborting\n", errno, core_NameText(lf->localPath).c_str(),
            (unsigned long)to);
    return -1;
  }
  return 0;
}

namespace {

// A get's side of the list cycle: the passes' list reads into the pool.
struct get_passes {
  transfer_t *Ctl;
  const char *me = "read_quor_parallel";
  uint64_t end;    // source address past the range
  uint64_t block;  // stripe block of the phase
  uint64_t limit;  // most bytes per list read (0: no limit)
  quor_IOD_t iod;
  iod_srcsinkdesc_t src, sink;
  // On the heap: as thread-local storage it made every thread of the
  // process start by clearing it.
  std::vector<iod_stripe_addr_t> stripes = std::vector<iod_stripe_addr_t>(OZU_CONNECT_SLOTS);
  ozu_phase_t *phase = nullptr;
  // The settled pass: every byte its movers placed, and whether the pool's
  // stall cut its run short of the reply's.
  uint64_t placedTotal = 0;
  bool cut = false;
};

int getStopped(void *arg)
{
  return static_cast<get_passes *>(arg)->Ctl->abortSignalled != 0;
}

// A gap the last list read reported is passed over first, with no list
// read: its zeros go into the digest and the local file, the storage
// file's offset past it.
int passGap(get_passes *g, qel_list_pass_t *pass)
{
  transfer_t *Ctl = g->Ctl;
  uint64_t gap = Ctl->GapBytes;
  if ((Ctl->Flags & FX_CKSUM_ENABLED) && Ctl->hashInfo.theHash != nullptr) {
    // The gap reads as zeros: they enter the digest from one zero
    // buffer of at most 1 MiB.
    size_t zsize = size_t(std::min<uint64_t>(gap, 1u << 20));
    char *zeros = static_cast<char *>(calloc(1, zsize));
    if (zeros == nullptr) {
      xfer_Report(&Ctl->out, OZU_EX_OK, OZU_TO_LISTING, "*** malloc failed (%d bytes) for gap hash buffer gap size=%lld - aborting\n",
              int(zsize), (long long)gap);
      SET_TRANSFER_ABORTED(Ctl);
      return -1;
    }
    if (Ctl->out.debug >= 3)
      fprintf(Ctl->out.list, "/debug/including gap of %lld bytes in hash checksum. zero bufsize = %d\n",
              (long long)gap, int(zsize));
    for (uint64_t left = gap; left > 0;) {
      uint32_t n = uint32_t(std::min<uint64_t>(left, zsize));
      quor_HashAppendBuf(Ctl->hashInfo.theHash, zeros, n);
      Ctl->hashInfo.hashedBytes += n;
      left -= n;
    }
    free(zeros);
  }
  if (Ctl->out.debug >= 3)
    fprintf(Ctl->out.list, "/debug/ Gap was encountered on QUOR file. Repositioning source file to %llu and local file to %llu\n",
            (unsigned long long)Ctl->currentSrcAddr.load(), (unsigned long long)Ctl->currentFileAddr);
  uint64_t out = 0;
  int rc = quor_SetFileOffset(Ctl->quorFile.quorFD, Ctl->currentSrcAddr, 0, 0, &out);
  if (rc < 0) {
    xfer_Report(&Ctl->out, OZU_EX_OK, OZU_TO_LISTING, "*** Error %d (quor_SetFileOffset) - aborting\n", rc);
    ozu_StopTransfer(Ctl);
    return rc;
  }
  if (zeroLocalRange(Ctl, off_t(Ctl->currentFileAddr - gap), off_t(Ctl->currentFileAddr)) < 0) {
    ozu_StopTransfer(Ctl);
    return -1;
  }
  Ctl->GapBytes = 0;
  Ctl->gapHit = 0;
  pass->skipped = gap;
  return QEL_LIST_SKIP;
}

// The pass's request id and buffers, from past every byte kept and every
// gap passed over.
int getBegin(void *arg, qel_list_pass_t *pass)
{
  auto *g = static_cast<get_passes *>(arg);
  transfer_t *Ctl = g->Ctl;
  qel_mutex_lock(&Ctl->abortLock);
  Ctl->xferThreadBytes = 0;
  Ctl->arrived = {};
  Ctl->iorReceived = 0;
  qel_mutex_unlock(&Ctl->abortLock);
  qel_mutex_lock(&Ctl->bufQueueLock);
  Ctl->replyEnd = Ctl->stallDropAt = UINT64_MAX;
  qel_mutex_unlock(&Ctl->bufQueueLock);
  Ctl->requestId = quor_GetUniqueRequestID();
  g->iod.RequestID = Ctl->requestId;
  Ctl->currentSrcOffset = 0;
  Ctl->currentSinkOffset = 0;
  if (Ctl->GapBytes) {
    Ctl->totalBytesMoved += Ctl->GapBytes;
    Ctl->currentSrcAddr += Ctl->GapBytes;
    Ctl->currentFileAddr += Ctl->GapBytes;
  }
  Ctl->requestedBytes = g->end - Ctl->currentSrcAddr;
  if (g->limit != 0 && Ctl->requestedBytes > g->limit)
    Ctl->requestedBytes = g->limit;
  moveReadyBufsToEmptyQueue(Ctl, Ctl->currentSrcAddr + Ctl->requestedBytes);
  if (Ctl->GapBytes)
    return passGap(g, pass);
  return 0;
}

// The list read, from the storage file's bytes to the phase's sockets.
int getExchange(void *arg, qel_list_pass_t *pass)
{
  auto *g = static_cast<get_passes *>(arg);
  transfer_t *Ctl = g->Ctl;
  ozu_PhaseListDescriptors(Ctl, &g->iod, &g->src, &g->sink, Ctl->currentSrcAddr, g->block, g->stripes.data(),
                           "quor_ReadList", "  total bytes moved so far");
  listCallStarts(Ctl);
  qel_list_call_sent(&g->iod, uint32_t(Ctl->rwListFlags), pass, ozu_PhaseRequestSent, g->phase);
  listCallEnded(Ctl);
  ozu_LogRefusedMovers(Ctl);
  Ctl->bytesMoved = pass->BytesMoved;
  return 0;
}

// The reply is in: a connection waiting for a buffer to hold bytes past
// the reply's run stops waiting (they are dropped and asked for again),
// and every mover of the request ends. Placed: the bytes that arrived as
// one run from the request's start, cut where bytes were dropped while the
// pool stalled. A failed reply stops the transfer at once instead.
void getSettle(void *arg, qel_list_pass_t *pass)
{
  auto *g = static_cast<get_passes *>(arg);
  transfer_t *Ctl = g->Ctl;
  g->cut = false;
  g->placedTotal = 0;
  if (pass->rc < 0 || pass->Status != 0)
    return;
  uint64_t replyBytes = pass->BytesMoved;
  qel_mutex_lock(&Ctl->bufQueueLock);
  Ctl->replyEnd = Ctl->currentSrcAddr + replyBytes;
  core_IoReqPostRange(&Ctl->requestQueue, Ctl->replyEnd, UINT64_MAX);
  qel_mutex_unlock(&Ctl->bufQueueLock);
  // The movers' bytes: wait until no mover of this request is left,
  // served or still to be accepted, even once the reply's run is all
  // placed: one accepted in the next request would bring it this
  // one's header.
  Ctl->moverBytesAwaited = 1;
  qel_mutex_lock(&Ctl->abortLock);
  Ctl->iorReceived = 1;
  while (Ctl->abortSignalled == 0) {
    qel_mutex_unlock(&Ctl->abortLock);
    bool pending = ozu_MoversPending(Ctl);
    qel_mutex_lock(&Ctl->abortLock);
    if (!pending)
      break;
    struct timespec ts = core_DeadlineMs(100);
    qel_cond_timedwait(&Ctl->abortCondition, &Ctl->abortLock, &ts);
  }
  qel_mutex_unlock(&Ctl->abortLock);
  ozu_CleanupTransferThreads(Ctl);
  Ctl->moverBytesAwaited = 0;
  uint64_t run, dropAt;
  qel_mutex_lock(&Ctl->abortLock);
  g->placedTotal = Ctl->xferThreadBytes;
  run = mover_cover_prefix(&Ctl->arrived);
  qel_mutex_unlock(&Ctl->abortLock);
  qel_mutex_lock(&Ctl->bufQueueLock);
  dropAt = Ctl->stallDropAt;
  qel_mutex_unlock(&Ctl->bufQueueLock);
  // Bytes dropped while the pool stalled end the run where they begin,
  // whatever the reply counts: the next list read asks from there, and
  // a gap past them is found again.
  if (dropAt != UINT64_MAX && run >= dropAt - Ctl->currentSrcAddr) {
    run = dropAt - Ctl->currentSrcAddr;
    g->cut = run < replyBytes;
  }
  pass->placed = run;
}

// Kept: what the cycle allows, once every mover of the request ended; a
// gap the reply reports waits for the next pass. A reply that counts bytes
// that did not arrive as one run (unless the pool's stall cut them), or
// more than was asked, or a run that goes past the reply's gap, fails.
int getJudge(void *arg, qel_list_pass_t *pass)
{
  auto *g = static_cast<get_passes *>(arg);
  transfer_t *Ctl = g->Ctl;
  const char *me = g->me;
  uint64_t replyBytes = pass->BytesMoved;
  if (pass->rc < 0 || pass->Status != 0) {
    int result = pass->Status != 0 ? (pass->Status > 0 ? -pass->Status : pass->Status) : pass->rc;
    if (Ctl->out.debug >= 3) {
      char a[32];
      fprintf(Ctl->out.list, "IOR status: %d\n", pass->Status);
      fprintf(Ctl->out.list, "Returned flags: 0x%x  Bytes moved: %s\n", pass->Flags, u64tostr_r(replyBytes, a));
    }
    ozu_StopTransfer(Ctl);
    return result;
  }
  if (Ctl->abortSignalled > 0)
    return -1;
  uint64_t run = pass->placed;
  uint64_t gapLen = pass->gapReported && !g->cut ? pass->gapLength : 0;
  uint64_t kept = pass->credited;
  if ((!g->cut && kept < replyBytes) || (kept == 0 && gapLen == 0) || (gapLen != 0 && run > replyBytes)) {
    // Never a short file reported as success.
    if (Ctl->out.debug >= 1) {
      char a[32], b[32];
      fprintf(Ctl->out.list, "/debug/%s: reply moved %s bytes, movers placed %s\n", me,
              u64tostr_r(replyBytes, a), u64tostr_r(g->placedTotal, b));
    }
    ozu_StopTransfer(Ctl);
    return -5;
  }
  if (g->placedTotal > kept)
    dropPlacedBeyond(Ctl, Ctl->currentSrcAddr + kept);
  Ctl->totalBytesMoved += kept;
  if (gapLen != 0) {
    Ctl->GapBytes = std::min<uint64_t>(gapLen, g->end - (Ctl->srcOffset + Ctl->totalBytesMoved));
    Ctl->gapHit = 1;
    if (Ctl->out.debug >= 1) {
      char a[32], b[32];
      fprintf(Ctl->out.list, "/debug/quor_ReadList - GAP hit at offset %s", u64tostr_r(Ctl->srcOffset + Ctl->totalBytesMoved, a));
      fprintf(Ctl->out.list, " length=%s\n", u64tostr_r(gapLen, b));
    }
  }
  Ctl->currentSrcAddr = Ctl->srcOffset + Ctl->totalBytesMoved;
  Ctl->currentFileAddr = Ctl->sinkOffset + Ctl->totalBytesMoved;
  return QEL_LIST_NEXT;
}

// The phase's threads started and its list reads run: 0, or the failure.
int readPhase(transfer_t *Ctl, int lastPartialXfer, ozu_phase_t *phase)
{
  const char *me = "read_quor_parallel";
  get_passes g;
  g.Ctl = Ctl;
  g.phase = phase;
  ozu_context_t *ctx = ozu_XferContext(Ctl);
  g.limit = ctx ? uint64_t(ctx->siteInfo.max_mbytes_per_iod) << 20 : 0;
  if (Ctl->busystate == TRANSFER_ENTRY_RESERVED) {
    if (ozu_InitXferStructure(Ctl, IOP_GET) < 0)
      return -1;
  } else {
    reinitControlStructure(Ctl, lastPartialXfer);
  }
  memset(&g.iod, 0, sizeof g.iod);
  memset(&g.src, 0, sizeof g.src);
  memset(&g.sink, 0, sizeof g.sink);
  g.block = ozu_PhaseBlock(Ctl);
  if (ozu_OpenPhaseSockets(Ctl, me) < 0)
    return -1;
  Ctl->transfer_active = 1;
  Ctl->abortSignalled = 0;
  // Only a sink that cannot seek needs its bytes written in order; a
  // digest is still taken in order, by the local file thread from the
  // written buffer.
  Ctl->moverWrites = ozu_SinkSeeks(Ctl);
  qel_mutex_lock(&Ctl->bufQueueLock);
  Ctl->poolReserveWanted = false;
  {
    io_buffer_t **tail = &Ctl->bufReadyQueue;
    while (*tail)
      tail = &(*tail)->next;
    *tail = Ctl->bufEmptyQueue;
    Ctl->bufEmptyQueue = nullptr;
  }
  qel_mutex_unlock(&Ctl->bufQueueLock);
  // Started while the first list read is on its way: the listen sockets
  // hold the movers that come before.
  ozu_PlanPhaseThreads(Ctl, me, local_file_thread, phase);
  Ctl->rwListFlags = 1;
  Ctl->requestedBytes = Ctl->totalBytesMoved = Ctl->bytesMoved = 0;
  Ctl->gapHit = 0;
  Ctl->GapBytes = 0;
  Ctl->connectionCount = 0;
  Ctl->startTime = ozu_GetTimestamp();
  g.end = Ctl->srcOffset + Ctl->transferLength;
  Ctl->currentSrcAddr = Ctl->srcOffset.load();
  Ctl->currentFileAddr = Ctl->sinkOffset;
  g.iod.Function = QUOR_IOD_READ;
  g.iod.SrcDescLength = g.iod.SinkDescLength = 1;
  g.iod.SrcDescList = &g.src;
  g.iod.SinkDescList = &g.sink;
  qel_list_hooks_t hooks{};
  hooks.ctx = &g;
  hooks.stopped = getStopped;
  hooks.begin = getBegin;
  hooks.exchange = getExchange;
  hooks.judge = getJudge;
  hooks.settle = getSettle;
  qel_list_cycle_t cycle{};
  cycle.length = Ctl->transferLength;
  cycle.limit = g.limit;
  int result = qel_list_cycle(&cycle, &hooks);
  if (result == QEL_LIST_STOPPED)
    result = -1;
  // A file that ends in a gap: the addresses move past it, the local file
  // is extended (never shortened) to cover it.
  if (result == 0 && Ctl->abortSignalled == 0 && Ctl->GapBytes != 0) {
    uint64_t gap = Ctl->GapBytes;
    Ctl->totalBytesMoved += gap;
    Ctl->currentSrcAddr += gap;
    Ctl->currentFileAddr += gap;
    moveReadyBufsToEmptyQueue(Ctl, g.end);
    if (zeroLocalRange(Ctl, off_t(Ctl->currentFileAddr - gap), off_t(Ctl->currentFileAddr)) < 0)
      result = -1;
    Ctl->GapBytes = 0;
  }
  Ctl->stopTime = ozu_GetTimestamp();
  if (Ctl->out.debug >= 1) {
    char a[32];
    fprintf(Ctl->out.list, "/debug/Transfer complete. total bytes read (including gaps) is: %s\n",
            u64tostr_r(Ctl->totalBytesMoved, a));
    fprintf(Ctl->out.list, "Transfer time: %.3f seconds\n", Ctl->stopTime - Ctl->startTime);
  }
  return result;
}

}  // namespace

int read_quor_parallel(transfer_t *Ctl, int lastPartialXfer)
{
  ozu_phase_t phase;
  int result = readPhase(Ctl, lastPartialXfer, &phase);
  result = ozu_EndPhase(Ctl, &phase, result);
  Ctl->moverWrites = 0;
  if (lastPartialXfer) {
    ozu_CleanupIoBuffers(Ctl);
    if (Ctl->connectionList != nullptr)
      ozu_CleanConnectionList(Ctl);
    ozu_FreeXferLocks(Ctl);
    Ctl->busystate = TRANSFER_ENTRY_RESERVED;
  }
  return result;
}
