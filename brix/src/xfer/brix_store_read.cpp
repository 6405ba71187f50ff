// The storage read pipeline: the driver that issues the list reads, the
// re-seeding of the buffer windows between them, the local-file thread that
// hands buffers to the consumer in archive order, and the resynchronisation
// after a list read fails with EIO. The mover side is brix_store_movers.cpp.
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "brix_run.h"
#include "brix_store.h"
#include "brix_store_read.h"
#include "quor_api.h"
#include "quor_convert.h"
#include "quor_program.h"
#include "quorclntaddr.h"

namespace {

const char* const fn = "brix_CopyFromQUORArchive";
constexpr int kSlots = 64;
constexpr uint64_t kMaxRequest = 2147483648ULL;
constexpr uint32_t rwListFlags = 1;

void qlock(brix_transfer_t* ctl, int line) QEL_ACQUIRE(ctl->bufQueueLock) {
  qel_mutex_lock(&ctl->bufQueueLock);
  lock_hist(ctl, 1, line, __FILE__);
}

void qunlock(brix_transfer_t* ctl, int line) QEL_RELEASE(ctl->bufQueueLock) {
  lock_hist(ctl, 0, line, __FILE__);
  qel_mutex_unlock(&ctl->bufQueueLock);
}

void qwait(brix_transfer_t* ctl, int line) QEL_REQUIRES(ctl->bufQueueLock) {
  lock_hist(ctl, -1, line, __FILE__);
  qel_cond_wait(&ctl->bufQueueCondition, &ctl->bufQueueLock);
  lock_hist(ctl, 1, line, __FILE__);
}

bool aborted(brix_transfer_t* ctl) { return ctl->abortSignalled != 0; }

void setAborted(brix_transfer_t* ctl) {
  qel_mutex_lock(&ctl->controlLock);
  ctl->abortSignalled++;
  qel_mutex_unlock(&ctl->controlLock);
}

// ---- the local-file thread ----

// The consumer's half of a resynchronisation: every mover connection of the
// failed list read ends, every buffer comes back empty, and the windows are
// numbered again from the consumer's position p.
void brix_ReadErrorResync_LocalThread(brix_transfer_t* ctl, uint64_t p) {
  brix_ReqQueueSignalAll(ctl->connectionList, ctl->connectListSize);
  brix_ShutdownTransferThreads(ctl);
  brix_MoveBuffersToEmptyQueue(ctl);
  qlock(ctl, __LINE__);
  ctl->bufReadyQueue = ctl->bufEmptyQueue;
  ctl->bufEmptyQueue = nullptr;
  uint64_t n = p;
  for (io_buffer_t* b = ctl->bufReadyQueue; b; b = b->next) {
    b->fileOffset = n;
    b->iodOffset = 0;
    n += uint64_t(b->bufSize);
  }
  ctl->currentSrcAddr = p;
  ctl->errorResyncFlag = 0;
  pthread_cond_broadcast(&ctl->bufQueueCondition);
  qunlock(ctl, __LINE__);
}

void* brix_LocalFileWriteThread(void* arg) {
  brix_transfer_t* ctl = static_cast<brix_transfer_t*>(arg);
  ctl->localFileThreadActive = 1;
  uint64_t p = ctl->srcOffset;
  uint64_t n = ctl->srcOffset;
  ctl->consumerPos = p;
  for (;;) {
    qlock(ctl, __LINE__);
    bool leave = false, resync = false;
    io_buffer_t* b = nullptr;
    for (;;) {
      if (aborted(ctl)) {
        leave = true;
        break;
      }
      if (ctl->errorResyncFlag) {
        resync = true;
        break;
      }
      b = ctl->bufEmptyQueue;
      // Nothing deliverable and the list reads are over: waiting longer
      // would wait for ever.
      bool deliverable = b && (b->dataLength == 0 || b->fileOffset <= p);
      if (deliverable) break;
      if (!ctl->transfer_active) {
        leave = true;
        break;
      }
      ctl->consumerWaits = 1;
      qwait(ctl, __LINE__);
      ctl->consumerWaits = 0;
    }
    if (leave) {
      qunlock(ctl, __LINE__);
      break;
    }
    if (resync) {
      qunlock(ctl, __LINE__);
      brix_ReadErrorResync_LocalThread(ctl, p);
      continue;
    }
    if (b->dataLength > 0 && p > b->fileOffset) {
      brix_Log(BRIX_MSG_ERROR,
               "Fatal error detected in local file thread - offset in buffer < current file offset\n");
      brix_Log(BRIX_MSG_ERROR, "  Expected offset: %lu  buffer offset: %lu\n", (unsigned long)p,
               (unsigned long)b->fileOffset);
      qunlock(ctl, __LINE__);
      brix_SetXferAborted(ctl, fn, __FILE__, __LINE__);
      break;
    }
    ctl->bufEmptyQueue = b->next;
    b->next = nullptr;
    qunlock(ctl, __LINE__);
    if (b->dataLength > 0) {
      if (ctl->run->opt.brix_debug_level > 2)
        fprintf(stderr, "local file thread: buffer@ %p, writing %d bytes to local file\n",
                static_cast<void*>(b), int(b->dataLength));
      if (ctl->callBack(ctl->callBackCtx, b) < 0) {
        brix_Log(BRIX_MSG_ERROR, "%s: fatal error unpacking buffer\n", "brix_LocalFileWriteThread");
        brix_SetXferAborted(ctl, fn, __FILE__, __LINE__);
        // The buffer goes back so that the clean-up frees it.
        qlock(ctl, __LINE__);
        b->next = ctl->bufEmptyQueue;
        ctl->bufEmptyQueue = b;
        qunlock(ctl, __LINE__);
        break;
      }
      p += b->dataLength;
      ctl->consumerPos = p;
      ctl->currentSinkOffset = b->iodOffset + b->dataLength;
    }
    if (b->bufFlags & BUF_EOD) {
      if (ctl->run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/local file thread detected EOF flag - quitting\n");
      qlock(ctl, __LINE__);
      b->next = ctl->bufEmptyQueue;
      ctl->bufEmptyQueue = b;
      qunlock(ctl, __LINE__);
      break;
    }
    if (b->bufFlags & BUF_RESTART) {
      b->bufFlags &= ~BUF_RESTART;
      n = p = b->newFileOffset;
      ctl->consumerPos = p;
      if (ctl->run->opt.brix_debug_level > 0)
        fprintf(stderr, "/debug/local file thread resetting current file offset to %lu\n",
                (unsigned long)p);
    }
    qel_mutex_lock(&b->bufLock);
    b->dataLength = 0;
    brix_BufExt(b)->dataRemaining = 0;
    b->fileOffset = n;
    b->iodOffset = 0;
    b->ioCount = 0;
    qel_mutex_unlock(&b->bufLock);
    if (ctl->run->opt.brix_debug_level > 2)
      fprintf(stderr, "/debug/ buffer @%p fileOffset=%lu - adding to ready queue\n",
              static_cast<void*>(b), (unsigned long)n);
    n += uint64_t(b->bufSize);
    qlock(ctl, __LINE__);
    brix_InsertReadyQueue(ctl, b);
    core_IoReqPostRange(&ctl->requestQueue, b->fileOffset, b->fileOffset + uint64_t(b->bufSize));
    if (!ctl->bufEmptyQueue) pthread_cond_signal(&ctl->bufQueueCondition);
    qunlock(ctl, __LINE__);
  }
  ctl->localFileThreadActive = 0;
  brix_ReqQueueSignalAll(ctl->connectionList, ctl->connectListSize);
  qlock(ctl, __LINE__);
  pthread_cond_broadcast(&ctl->bufQueueCondition);
  qunlock(ctl, __LINE__);
  if (ctl->run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/%s exiting\n", "brix_LocalFileWriteThread");
  return nullptr;
}

// ---- re-seeding between list reads ----

// Hands what arrived before `end` (the first byte the list reads have not
// covered) to the consumer and numbers the windows from there. A part of
// [.., end) that did not arrive is a short read: the transfer is aborted.
// The bytes a buffer hands over stay whole blocks, so `end` may move back
// to a block boundary; the new end is returned.
uint64_t brix_MoveReadyBufsToEmptyQueue(brix_transfer_t* ctl, uint64_t end) {
  qlock(ctl, __LINE__);
  bool any = false;
  uint64_t lastWindowEnd = 0;
  for (io_buffer_t* b = ctl->bufReadyQueue; b; b = b->next) {
    qel_mutex_lock(&b->bufLock);
    uint64_t winEnd = b->fileOffset + uint64_t(b->bufSize);
    lastWindowEnd = std::max(lastWindowEnd, winEnd);
    if (b->fileOffset >= end) {
      b->dataLength = 0;  // nothing of it was reported as moved
    } else {
      uint64_t need = std::min<uint64_t>(uint64_t(b->bufSize), end - b->fileOffset);
      uint64_t have = core_IoBufPrefix(b);
      if (have < need) {
        qel_mutex_unlock(&b->bufLock);
        qunlock(ctl, __LINE__);
        brix_Log(BRIX_MSG_ERROR,
                 "%s: list read reported %s bytes that did not arrive - aborting\n", fn,
                 u64tostrwc(need - have));
        setAborted(ctl);
        return end;
      }
      uint64_t whole = need / BRIX_BLOCK * BRIX_BLOCK;
      if (whole < need) end = b->fileOffset + whole;
      b->dataLength = uint32_t(whole);
      if (whole > 0) any = true;
    }
    qel_mutex_unlock(&b->bufLock);
  }
  if (ctl->bufReadyQueue && end > lastWindowEnd) {
    qunlock(ctl, __LINE__);
    brix_Log(BRIX_MSG_ERROR, "%s: list read reported bytes beyond the buffers - aborting\n", fn);
    setAborted(ctl);
    return end;
  }
  if (any) {
    io_buffer_t** tail = &ctl->bufEmptyQueue;
    while (*tail) tail = &(*tail)->next;
    *tail = ctl->bufReadyQueue;
    ctl->bufReadyQueue = nullptr;
    pthread_cond_broadcast(&ctl->bufQueueCondition);
    qunlock(ctl, __LINE__);
    ozugw_ThreadYield();
    qlock(ctl, __LINE__);
  }
  while (ctl->localFileThreadActive && ctl->bufEmptyQueue) {
    qwait(ctl, __LINE__);
    if (aborted(ctl) || !ctl->transfer_active) {
      qunlock(ctl, __LINE__);
      return end;
    }
  }
  for (;;) {
    int ready = 0;
    for (io_buffer_t* b = ctl->bufReadyQueue; b; b = b->next) ready++;
    if (!ctl->localFileThreadActive || ready >= ctl->bufCount) break;
    qwait(ctl, __LINE__);
    if (aborted(ctl) || !ctl->localFileThreadActive || !ctl->transfer_active) {
      qunlock(ctl, __LINE__);
      return end;
    }
  }
  io_buffer_t** tail = &ctl->bufEmptyQueue;
  while (*tail) tail = &(*tail)->next;
  *tail = ctl->bufReadyQueue;
  ctl->bufReadyQueue = nullptr;
  if (ctl->bufEmptyQueue) {
    ctl->bufEmptyQueue->newFileOffset = end;
    ctl->bufEmptyQueue->bufFlags |= BUF_RESTART;
  }
  for (io_buffer_t* b = ctl->bufEmptyQueue; b; b = b->next) {
    qel_mutex_lock(&b->bufLock);
    b->dataLength = 0;
    b->ioCount = 0;
    qel_mutex_unlock(&b->bufLock);
  }
  pthread_cond_broadcast(&ctl->bufQueueCondition);
  qunlock(ctl, __LINE__);
  return end;
}

// The calling thread's half of a resynchronisation.
int brix_ReadErrorResync_MainThread(brix_transfer_t* ctl) {
  static const char* me = "brix_ReadErrorResync_MainThread";
  if (aborted(ctl)) {
    brix_Log(BRIX_MSG_ERROR, "%s: Detected previously set <abort> flag - skipping error retry\n", me);
    return -1;
  }
  if (ctl->run->opt.brix_debug_level > 0) fprintf(stderr, "%s: synchronizing with local file thread\n", me);
  qlock(ctl, __LINE__);
  ctl->errorResyncFlag = 1;
  pthread_cond_broadcast(&ctl->bufQueueCondition);
  while (ctl->errorResyncFlag && !aborted(ctl) && ctl->localFileThreadActive) qwait(ctl, __LINE__);
  bool still = ctl->errorResyncFlag != 0;
  qunlock(ctl, __LINE__);
  if (ctl->run->opt.brix_debug_level > 0)
    fprintf(stderr, "%s: synchronization completed - abortFlag = %d\n", me, int(ctl->abortSignalled));
  if (aborted(ctl) || still) return -1;
  ctl->totalBytesMoved = ctl->currentSrcAddr - ctl->srcOffset;
  brix_Log(BRIX_MSG_INFO, "Repositioning source file to address %s", u64tostrwc(ctl->currentSrcAddr));
  brix_Log(BRIX_MSG_INFO, "Adjusting total bytes xferred to %s", u64tostrwc(ctl->totalBytesMoved));
  uint64_t out = 0;
  return brix_PositionFile(ctl->run, ctl->archive_fd, brix_LocationOf(BRIX_QUOR_FILE), ctl->currentSrcAddr, SEEK_SET, 0, &out) == 0
             ? 0
             : -1;
}

// Every transfer thread of the list read has ended.
void waitTransferThreads(brix_transfer_t* ctl) {
  if (ctl->abortSignalled) brix_CleanupTransferThreads(ctl);
  else brix_ShutdownTransferThreads(ctl);
}

// ---- the list reads, as passes of the library's list cycle ----

// One range read's side of the cycle. Positions the cycle gives are from
// the range's start (ctl->srcOffset).
struct read_passes {
  brix_transfer_t* ctl = nullptr;
  quor_IOD_t iod{};
  iod_srcsinkdesc_t src{}, sink{};
  uint64_t gapCount = 0;  // the cycle's gaps, as of the last pass
  bool resynced = false;  // the last pass's retry took the consumer's position
  bool cut = false;       // the settled pass's run ends where a stall dropped bytes
  // The EIO retries: the failure not yet recovered from, how many at one
  // position, and that position.
  bool failure = false;
  int retries = 0;
  uint64_t lastFailurePos = 0;
  // The judged pass's result and where its bytes ended.
  int rc = 0;
  uint64_t failurePos = 0;
};

int readStopped(void* arg) { return aborted(static_cast<read_passes*>(arg)->ctl); }

// Each pass starts by handing the consumer what the last one moved; the
// buffers hand over whole blocks only, so the position may move back. A
// gap stops the read once the bytes before it are handed over.
uint64_t readResume(void* arg, uint64_t at) {
  auto* r = static_cast<read_passes*>(arg);
  brix_transfer_t* ctl = r->ctl;
  brix_run_t* run = ctl->run;
  if (r->resynced) {
    at = ctl->totalBytesMoved + r->gapCount;
    r->resynced = false;
  }
  brix_DisplayXferProgress(run, ctl->totalBytesMoved, ctl->transferLength);
  qel_mutex_lock(&ctl->controlLock);
  ctl->xferThreadTerminateCount = 0;
  qel_mutex_unlock(&ctl->controlLock);
  ctl->requestId = quor_GetUniqueRequestID();
  r->iod.RequestID = ctl->requestId;
  r->sink.SrcSinkAddr.Addr_u.NetAddr.SockTransferID = quor_RequestIDtoU64(ctl->requestId);
  ctl->currentSinkOffset = 0;
  ctl->currentSrcOffset = 0;
  uint64_t want = brix_MoveReadyBufsToEmptyQueue(ctl, ctl->srcOffset + at);
  if (aborted(ctl)) return want - ctl->srcOffset;
  ctl->totalBytesMoved = want - ctl->srcOffset - r->gapCount;
  ctl->currentSrcAddr = want;
  ctl->currentFileAddr = ctl->sinkOffset + ctl->totalBytesMoved;
  if (r->gapCount != 0) {
    if (run->opt.brix_debug_level > 0)
      fprintf(stderr, "/debug/Gap encountered on QUOR file. Size=%s\n", u64tostrwc(r->gapCount));
    qel_mutex_lock(&ctl->controlLock);
    ctl->transfer_active = 0;
    ctl->abortSignalled = 1;
    qel_mutex_unlock(&ctl->controlLock);
  }
  return want - ctl->srcOffset;
}

int readBegin(void* arg, qel_list_pass_t* pass) {
  auto* r = static_cast<read_passes*>(arg);
  brix_transfer_t* ctl = r->ctl;
  if (aborted(ctl)) return -1;
  qlock(ctl, __LINE__);
  ctl->replyEnd = ctl->stallDropAt = UINT64_MAX;
  ctl->stallSince = 0;
  ctl->arrived = {};
  qunlock(ctl, __LINE__);
  ctl->requestedBytes = pass->requested;
  r->src.Length = r->sink.Length = ctl->requestedBytes;
  r->src.SrcSinkAddr.Addr_u.ClientFileAddr.FileOffset = ctl->currentSrcAddr;
  if (ctl->run->opt.brix_debug_level > 0) {
    char a[32], b[32], c[32], d[32], addr[128] = "";
    fprintf(stderr, "/debug/issuing quor_ReadList call for %s bytes.\n", u64tostr_r(ctl->requestedBytes, a));
    fprintf(stderr, "       offset: %s  ", u64tostr_r(ctl->currentSrcAddr, b));
    fprintf(stderr, "total bytes moved so far: %s ", u64tostr_r(ctl->totalBytesMoved, c));
    fprintf(stderr, "Gap: %s\n", u64tostr_r(r->gapCount, d));
    char* id = quor_RequestIDtoString(ctl->requestId);
    fprintf(stderr, "[READ IOD] Request ID: %s\n", id ? id : "");
    free(id);
    brix_PeerText(&ctl->listenSockAddr, addr, sizeof addr);
    fprintf(stderr, "      Control Address: %s\n", addr);
  }
  return 0;
}

int readExchange(void* arg, qel_list_pass_t* pass) {
  auto* r = static_cast<read_passes*>(arg);
  qel_list_call_sent(&r->iod, rwListFlags, pass, brix_ReadyMoverThreads, r->ctl);
  return 0;
}

// The read stops: every connection of its list read ends.
int readGiveUp(read_passes* r) {
  brix_Log(BRIX_MSG_ERROR, "quor_ReadList error %d, file offset %s - aborting", r->rc, u64tostrwc(r->failurePos));
  setAborted(r->ctl);
  waitTransferThreads(r->ctl);
  return r->rc;
}

// The reply's result: 0, or the failure its code or status says.
int replyResult(const qel_list_pass_t* pass) {
  if (pass->rc < 0) return pass->rc;
  if (pass->Status != 0) return pass->Status < 0 ? pass->Status : -pass->Status;
  return 0;
}

// The reply is in: connections waiting for a buffer for bytes it does not
// count (a failed read counts none: the retry starts at the consumer's
// position) drop them instead, so every connection of the list read ends.
// Placed: the request's bytes that arrived as one run from its start, cut
// where bytes were dropped while the pool stalled.
void readSettle(void* arg, qel_list_pass_t* pass) {
  auto* r = static_cast<read_passes*>(arg);
  brix_transfer_t* ctl = r->ctl;
  uint64_t counted = replyResult(pass) < 0 ? 0 : std::min(pass->BytesMoved, pass->requested);
  qlock(ctl, __LINE__);
  ctl->replyEnd = ctl->currentSrcAddr + counted;
  core_IoReqPostRange(&ctl->requestQueue, ctl->replyEnd, UINT64_MAX);
  qunlock(ctl, __LINE__);
  waitTransferThreads(ctl);
  qlock(ctl, __LINE__);
  uint64_t run = mover_cover_prefix(&ctl->arrived);
  uint64_t dropAt = ctl->stallDropAt;
  qunlock(ctl, __LINE__);
  r->cut = false;
  if (dropAt != UINT64_MAX && run >= dropAt - ctl->currentSrcAddr) {
    run = dropAt - ctl->currentSrcAddr;
    r->cut = run < counted;
  }
  pass->placed = run;
}

// Credited: what the cycle allows of a clean reply. EIO is retried; any
// other failure, and a reply counting bytes that did not arrive, stops the
// read.
int readJudge(void* arg, qel_list_pass_t* pass) {
  auto* r = static_cast<read_passes*>(arg);
  brix_transfer_t* ctl = r->ctl;
  ctl->bytesMoved = pass->BytesMoved;
  int rc = replyResult(pass);
  // A reply claiming more than was asked for cannot be believed.
  if (rc >= 0 && ctl->bytesMoved > ctl->requestedBytes) rc = -5;
  if (rc < 0) {
    pass->credited = 0;
    r->rc = rc;
    r->failurePos = ctl->currentFileAddr + ctl->bytesMoved;
    return rc == -5 ? QEL_LIST_RETRY : readGiveUp(r);
  }
  if (pass->credited < ctl->bytesMoved && !r->cut) {
    brix_Log(BRIX_MSG_ERROR, "%s: list read reported %s bytes that did not arrive - aborting\n", fn,
             u64tostrwc(ctl->bytesMoved - pass->credited));
    setAborted(ctl);
    return -5;
  }
  // A stall cut the run before its first byte: tried again as EIO is, so
  // that it cannot be asked for ever.
  if (r->cut && pass->credited == 0) {
    r->rc = -5;
    r->failurePos = ctl->currentFileAddr;
    return QEL_LIST_RETRY;
  }
  if (r->failure) {
    brix_Log(BRIX_MSG_INFO, "Recovered I/O error at archive file offset %s\n", u64tostrwc(r->lastFailurePos));
    r->failure = false;
  }
  r->retries = 0;
  // Cut by a stall, the read ends before the gap: the next finds it again.
  if (pass->gapReported && pass->gapLength != 0 && !r->cut) {
    char a[32];
    brix_Log(BRIX_MSG_ERROR, "Fatal: quor_ReadList - GAP hit at offset %s",
             u64tostrwc(pass->gapOffset + ctl->currentSrcAddr));
    brix_Log(BRIX_MSG_ERROR, " length=%s\n", u64tostr_r(pass->gapLength, a));
    pass->skipped = pass->gapLength;
  } else if (ctl->bytesMoved == 0) {
    // Nothing moved and no gap: asking again would ask for ever.
    brix_Log(BRIX_MSG_ERROR, "quor_ReadList error %d, file offset %s - aborting", -5,
             u64tostrwc(ctl->currentSrcAddr));
    setAborted(ctl);
    return -5;
  }
  return QEL_LIST_NEXT;
}

void readCredit(void* arg, const qel_list_pass_t* pass) {
  auto* r = static_cast<read_passes*>(arg);
  r->ctl->totalBytesMoved = pass->moved;
  r->gapCount = pass->gaps;
}

// After EIO: the consumer's position is taken once every connection of the
// failed list read ended, and the next pass starts there; five failures at
// one position stop the read.
int readRetry(void* arg, const qel_list_pass_t*) {
  auto* r = static_cast<read_passes*>(arg);
  brix_transfer_t* ctl = r->ctl;
  uint64_t pos = r->failurePos;
  bool stop = false;
  r->failure = true;
  if (pos == r->lastFailurePos && r->retries > 0) {
    if (++r->retries > 5) stop = true;
  } else {
    brix_Log(BRIX_MSG_INFO, "I/O error occurred after %s bytes successfully transferred\n",
             u64tostrwc(ctl->bytesMoved));
    r->retries = 1;
  }
  r->lastFailurePos = pos;
  if (aborted(ctl)) stop = true;
  waitTransferThreads(ctl);
  if (brix_ReadErrorResync_MainThread(ctl) != 0) stop = true;
  else brix_Log(BRIX_MSG_INFO, "Retrying after I/O error at archive file offset %s\n", u64tostrwc(pos));
  if (stop) return readGiveUp(r);
  r->resynced = true;
  waitTransferThreads(ctl);
  return 0;
}

// The record of one range read: constructed, not calloc'ed (its atomics
// need it), and freed when the read returns, every thread of it ended.
struct ctlHolder {
  brix_transfer_t* ctl = new (std::nothrow) brix_transfer_t();
  ~ctlHolder() { delete ctl; }
};

}  // namespace

void lock_hist(brix_transfer_t* ctl, int flag, int line, const char* file) {
  brix_lock_hist_t& h = ctl->lockHist;
  if (h.state != -1) {
    if (flag == 1 && h.state == 1) {
      printf("*** LOCK call with lock already set at %s line %d\n", file, line);
      dbx_print_lock_hist(ctl);
    } else if (flag == 0 && h.state == 0) {
      printf("*** UNLOCK call with lock unset at %s line %d\n", file, line);
      dbx_print_lock_hist(ctl);
    }
  }
  h.state = flag == -1 ? 0 : flag;
  brix_lock_hist_t::entry& r = h.stack[h.next];
  r.line = line;
  r.count = ++h.count;
  r.flag = flag;
  snprintf(r.file, sizeof r.file, "%s", file);
  h.next = (h.next + 1) % 20;
}

void dbx_print_lock_hist(const brix_transfer_t* ctl) {
  for (int i = 0; i < 20; i++) {
    const brix_lock_hist_t::entry& r = ctl->lockHist.stack[i];
    printf("%d  Entry %ld File %s line %d %s\n", i, r.count, r.file, r.line,
           r.flag == -1 ? "CondWait" : r.flag == 1 ? "Lock" : "Unlock");
  }
}

int brix_CopyFromQUORArchive(brix_run_t* run, int archiveFd, uint64_t startAddr, uint64_t bytesToRead,
                             io_buffer_callback_t callback, void* ctx, double* xferTime) {
  BRIX_TRACE_FUNCTION();
  if (xferTime) *xferTime = 0;
  if (bytesToRead == 0) return 0;
  ctlHolder held;
  brix_transfer_t* ctl = held.ctl;
  if (!ctl) {
    brix_MallocError(fn, "new", sizeof(brix_transfer_t), __FILE__, __LINE__);
    return -1;
  }
  ctl->run = run;
  // The pipeline's threads log while the list reads hold the connection.
  brix_DeferGatewayLog(1);
  struct deferEnd {
    ~deferEnd() { brix_DeferGatewayLog(0); }
  } sendKept;
  ctl->archive_fd = archiveFd;
  ctl->srcOffset = startAddr;
  ctl->sinkOffset = 0;
  ctl->transferLength = bytesToRead;
  ctl->callBack = callback;
  ctl->callBackCtx = ctx;
  ctl->listenSockFD = -1;
  ctl->abortSignalled = 0;
  ctl->errorResyncFlag = 0;
  if (run->opt.brix_debug_level > 0)
    fprintf(stderr, "/debug/%s: parallel xfer - stripe width = %d, bufsize = %d\n", fn,
            run->arc.brix_archive_stripewidth, run->opt.brix_iobufsize);
  int result = -1;
  int cycleResult = -1;  // the list reads' end: 0 only when they covered the range
  bool localStarted = false, listenStarted = false, locks = false;
  pthread_t localId{};
  uint64_t totalSize = startAddr + bytesToRead;
  ctl->connectListSize = 0;
  ctl->connectionList = static_cast<brix_connection_t*>(calloc(kSlots, sizeof(brix_connection_t)));
  if (!ctl->connectionList) {
    brix_Log(BRIX_MSG_ERROR, "[read_quor_parallel] calloc failure (%d x %d bytes) ***\n", kSlots,
             int(sizeof(brix_connection_t)));
    return -1;
  }
  ctl->connectListSize = kSlots;
  // Every way out: the threads stopped and joined, the slots and buffers
  // freed, and the range judged whole or not.
  auto endRead = [&]() {
    ctl->stopTime = brix_GetTimestamp();
    if (locks) {
      qel_mutex_lock(&ctl->controlLock);
      ctl->transfer_active = 0;
      qel_mutex_unlock(&ctl->controlLock);
      qlock(ctl, __LINE__);
      pthread_cond_broadcast(&ctl->bufQueueCondition);
      qunlock(ctl, __LINE__);
    } else {
      ctl->transfer_active = 0;
    }
    if (ctl->listenSockFD >= 0) {
      shutdown(ctl->listenSockFD, SHUT_RDWR);
    }
    if (xferTime) *xferTime = ctl->stopTime - ctl->startTime;
    if (locks) brix_CleanupTransferThreads(ctl);
    if (listenStarted) pthread_join(ctl->listenThreadId, nullptr);
    // An idle slot's thread may still be waking the queues: the locks and
    // the slots stay until it is gone.
    if (ctl->moverCrewCreated) mover_crew_wait(&ctl->moverCrew, -1);
    if (ctl->listenSockFD >= 0) {
      close(ctl->listenSockFD);
      ctl->listenSockFD = -1;
    }
    if (localStarted) {
      qlock(ctl, __LINE__);
      pthread_cond_broadcast(&ctl->bufQueueCondition);
      qunlock(ctl, __LINE__);
      pthread_join(localId, nullptr);
    }
    // Whole and only the range, or a failure.
    if (cycleResult == 0 && !aborted(ctl) && localStarted && ctl->consumerPos == totalSize) result = 0;
    else if (cycleResult == 0 && !aborted(ctl) && localStarted)
      brix_Log(BRIX_MSG_ERROR, "%s: the read ended at archive address %s, short of %s\n", fn,
               u64tostrwc(ctl->consumerPos), u64tostrwc(totalSize));
    brix_CleanupIoBuffers(ctl);
    for (int i = 0; i < ctl->connectListSize; i++) brix_CleanReqQueueEntry(&ctl->connectionList[i].ioRequest);
    free(ctl->connectionList);
    ctl->connectionList = nullptr;
    ctl->connectListSize = 0;
    if (locks) brix_FreeXferLocks(ctl);
    return result;
  };
  for (int i = 0; i < kSlots; i++) {
    brix_connection_t& s = ctl->connectionList[i];
    s.conInx = i;
    mover_conn_init(&s.conn, -1, MOVER_RECEIVE, 0);
    s.ctl = ctl;
    if (brix_InitConReqEntry(&s.ioRequest) != 0) {
      brix_Log(BRIX_MSG_ERROR, "Error(s) initializing connection locks\n");
      if (run->brix_exit_code == 0) brix_SetExitCode(BRIX_EX_NOMEM);
      return endRead();
    }
  }
  if (brix_InitXferLocks(ctl) != 0) {
    brix_Log(BRIX_MSG_ERROR, "Error(s) initializing transfer locks\n");
    return endRead();
  }
  locks = true;
  qel_mutex_lock(&ctl->controlLock);
  ctl->xferThreadTerminateCount = 0;
  qel_mutex_unlock(&ctl->controlLock);
  qlock(ctl, __LINE__);
  ctl->bufEmptyQueue = ctl->bufReadyQueue = ctl->bufFillQueue = ctl->bufFillQueueTail = nullptr;
  ctl->requestQueue = nullptr;
  qunlock(ctl, __LINE__);
  // Listening from the start: a port bound but not yet listened on may be
  // taken by another process meanwhile.
  switch (brix_ControlListen(ctl, fn)) {
    case 0:
      break;
    case 1:
      brix_perror("list (control socket)");
      setAborted(ctl);
      return endRead();
    default:
      brix_Log(BRIX_MSG_ERROR, "Error(s) creating listen socket [%s]\n", fn);
      return endRead();
  }
  ctl->transfer_active = 1;
  if (brix_AllocateIoBuffers(ctl) != 0) {
    brix_Log(BRIX_MSG_ERROR, "Error(s) creating I/O buffers (%s)\n", fn);
    return endRead();
  }
  {
    qel_mutex_lock(&ctl->bufQueueLock);
    uint64_t n = startAddr;
    for (io_buffer_t* b = ctl->bufEmptyQueue; b; b = b->next) {
      b->fileOffset = n;
      n += uint64_t(b->bufSize);
    }
    ctl->bufReadyQueue = ctl->bufEmptyQueue;
    ctl->bufEmptyQueue = nullptr;
    qel_mutex_unlock(&ctl->bufQueueLock);
  }
  {
    pthread_attr_t attr;
    ozugw_ThreadAttrInit(&attr);
    // Active from here, so that a mover arriving first finds its buffer.
    ctl->localFileThreadActive = 1;
    int rc = ozugw_ThreadCreate(&localId, &attr, brix_LocalFileWriteThread, ctl);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      ctl->localFileThreadActive = 0;
      brix_Log(BRIX_MSG_ERROR, "Error(s) starting local file thread: %d\n", rc);
      return endRead();
    }
    localStarted = true;
    ozugw_ThreadYield();
  }
  {
    // Set before the listen thread runs: it sets it again at the first mover.
    ctl->startTime = brix_GetTimestamp();
    pthread_attr_t attr;
    ozugw_ThreadAttrInit(&attr);
    int rc = ozugw_ThreadCreate(&ctl->listenThreadId, &attr, brix_ReaderListenThread, ctl);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      brix_Log(BRIX_MSG_ERROR, "Error(s) starting listen thread: %d\n", rc);
      brix_SetXferAborted(ctl, fn, __FILE__, __LINE__);
      return endRead();
    }
    listenStarted = true;
    ozugw_ThreadYield();
  }
  read_passes r;
  r.ctl = ctl;
  r.lastFailurePos = ctl->srcOffset;
  r.iod.Function = QUOR_IOD_READ;
  r.iod.Flags = 0;
  r.iod.ReqSpecInfo = nullptr;
  r.iod.SrcDescLength = 1;
  r.iod.SinkDescLength = 1;
  r.iod.SrcDescList = &r.src;
  r.iod.SinkDescList = &r.sink;
  r.src.SrcSinkAddr.Type = CLIENTFILE_ADDRESS;
  r.src.SrcSinkAddr.Addr_u.ClientFileAddr.FileDes = archiveFd;
  r.sink.Flags = QUOR_IOD_XFEROPT_IP | QUOR_IOD_CONTROL_ADDR;
  r.sink.SrcSinkAddr.Type = NET_ADDRESS;
  r.sink.SrcSinkAddr.Addr_u.NetAddr.SockAddr = ctl->listenSockAddr;
  r.sink.SrcSinkAddr.Addr_u.NetAddr.SockOffset = 0;
  ctl->requestedBytes = ctl->bytesMoved = 0;
  ctl->totalBytesMoved = 0;
  ctl->currentSrcAddr = ctl->srcOffset;
  ctl->currentFileAddr = ctl->sinkOffset;
  qel_list_hooks_t hooks{};
  hooks.ctx = &r;
  hooks.stopped = readStopped;
  hooks.resume = readResume;
  hooks.begin = readBegin;
  hooks.exchange = readExchange;
  hooks.judge = readJudge;
  hooks.credit = readCredit;
  hooks.retry = readRetry;
  hooks.settle = readSettle;
  qel_list_cycle_t cycle{};
  cycle.length = bytesToRead;
  cycle.limit = kMaxRequest;
  cycleResult = qel_list_cycle(&cycle, &hooks);
  if (cycleResult != 0 && !aborted(ctl)) setAborted(ctl);
  // A gap reaching the range's end ends the cycle before the pass whose
  // start stops the read for it: that start runs here.
  if (!aborted(ctl) && cycle.moved < cycle.length) readResume(&r, cycle.moved + cycle.gaps);
  // What the last list read moved still goes to the consumer.
  if (!aborted(ctl) && ctl->srcOffset + ctl->totalBytesMoved >= totalSize)
    brix_MoveReadyBufsToEmptyQueue(ctl, totalSize);
  return endRead();
}
