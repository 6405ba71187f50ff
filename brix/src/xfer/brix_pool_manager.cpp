// The reader pool's manager: it walks the temporary index and cuts the
// archive into pieces (a header, a whole small file, one buffer's worth of
// a large one) for the readers, in archive order. Buffers fill in that
// order and go to the ready queue when full. After a failed list write the
// manager also repositions archive and member file so the transfer resumes
// at a block boundary.
//
// One member is read by one reader, piece after piece; the manager moves on
// to the next entry only when every block of the current one is handed out.
// For a local archive, runs of small members that fit whole in the fill
// buffer go to one reader as one batch (headers built by the reader, files
// read through its ring), so the hand-over is not paid per member; what
// each member's reading showed is kept for the archive's writer to tell.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "brix_pool_internal.h"
#include "brix_buffer_files.h"
#include "core_nametext.h"
#include "quor_program.h"
#include "brix_members.h"

namespace brix_pool {
namespace {

const char* const fnMgr = "brix_LocalFileMgrThread";

constexpr size_t LFW_MEMBER_BLOCK = 256;

// Members up to this size are read whole, in batches.
constexpr uint64_t LFW_BATCH_FILE = 256 * 1024;

void abortXfer(brix_transfer_t* X, int line) { brix_SetXferAborted(X, fnMgr, __FILE__, line); }

// With every reader started busy, one more is started, at the place the
// next waiting one would have had (the manager alone starts them; P is X's
// pool). Small members want two or three readers, not the fifty a large
// one can use: each costs a stack and its start.
void readerAtHand(brix_transfer_t* X, brix_pool_t* P) QEL_REQUIRES(P->lfwLock) {
  if (P->lfwActiveThreads >= P->lfwThreadCount && P->lfwThreadCount < P->lfwThreadCapacity) startReader(X, false);
}

void quiesceAll(const brix_run_t* run, brix_pool_t* P) {
  if (run->opt.brix_debug_level > 1) fprintf(stderr, "/debug/ waiting for all LFW threads to complete\n");
  for (int i = 0; i < P->lfwThreadCount; i++) {
    lfw_ctl_t* s = &P->lfwThreadTable[i];
    bool sent = false;
    for (;;) {
      qel_mutex_lock(&s->threadMutex);
      int st = s->threadState;
      if (st == LFW_WAITING) {
        qel_mutex_unlock(&s->threadMutex);
        break;
      }
      if (st == LFW_CMD_COMPLETE && sent) {
        s->threadState = LFW_WAITING;
        qel_mutex_unlock(&s->threadMutex);
        break;
      }
      if ((st == LFW_ASSIGNED || st == LFW_CMD_COMPLETE) && !sent) {
        s->task.request = LFW_GO_IDLE;
        s->threadState = LFW_ASSIGNED;
        sent = true;
      }
      if (s->threadState == LFW_ASSIGNED) pthread_cond_signal(&s->threadCond);
      qel_mutex_unlock(&s->threadMutex);
      usleep(10000);
    }
  }
  qel_mutex_lock(&P->lfwLock);
  for (int i = 0; i < P->lfwThreadCount; i++) P->lfwThreadTable[i].next = nullptr;
  P->lfwActiveThreads = 0;
  P->lfwBatchesActive = 0;
  P->lfwCompletedTasks = nullptr;
  P->lfwCompletionCount = 0;
  qel_mutex_unlock(&P->lfwLock);
}

// Moves a filled buffer to the ready queue and wakes the movers waiting for it.
void fillQueueToReadyQueue(brix_transfer_t* X, io_buffer_t* b) {
  brix_buffer_t* ext = brix_BufExt(b);
  b->state = IOB_STATE_FILLED;
  b->dataLength = uint32_t(ext->bufBlocksFilled) * 512;
  if (X->run->opt.brix_debug_level > 1) {
    fprintf(stderr, "/debug/%s Moving buffer @%p to Ready Queue. Buffer blocks. %d Allocated: %d Filled: %d \n", fnMgr,
            static_cast<void*>(b), ext->bufSizeBlocks, ext->bufBlocksAllocated, ext->bufBlocksFilled);
    fprintf(stderr, "/debug/   DataLength: %d FileOffset: %lu\n", int(b->dataLength), (unsigned long)b->fileOffset);
  }
  qel_mutex_lock(&X->bufQueueLock);
  io_buffer_t** at = &X->bufFillQueue;
  io_buffer_t* prev = nullptr;
  while (*at && *at != b) {
    prev = *at;
    at = &(*at)->next;
  }
  if (*at) {
    *at = b->next;
    if (X->bufFillQueueTail == b) X->bufFillQueueTail = prev;
  } else {
    brix_Log(BRIX_MSG_ERROR, "Error: Fill Buffer @%p (local addr %ld, block=%d) not in queue\n", static_cast<void*>(b),
             long(b->fileOffset), int(b->fileOffset / 512));
  }
  b->next = nullptr;
  brix_InsertReadyQueue(X, b);
  core_IoReqPostRange(&X->requestQueue, b->fileOffset, b->fileOffset + b->dataLength);
  pthread_cond_broadcast(&X->bufQueueCondition);
  qel_mutex_unlock(&X->bufQueueLock);
}

// The next empty buffer, now the one being filled from archive address N;
// null when all are in use.
io_buffer_t* takeFillBuffer(brix_transfer_t* X, uint64_t N) {
  qel_mutex_lock(&X->bufQueueLock);
  io_buffer_t* fill = X->bufEmptyQueue;
  if (fill) {
    brix_buffer_t* ext = brix_BufExt(fill);
    X->bufEmptyQueue = fill->next;
    fill->next = nullptr;
    if (X->bufFillQueueTail) X->bufFillQueueTail->next = fill;
    else X->bufFillQueue = fill;
    X->bufFillQueueTail = fill;
    ext->bufBlocksAllocated = ext->bufBlocksFilled = fill->ioCount = 0;
    ext->dataRemaining = fill->dataMoved = fill->dataLength = 0;
    fill->fileOffset = N;
    ext->kernelCopied = 0;
    brix_BufDropFiles(fill);
    fill->iodOffset = 0;
    fill->state = IOB_STATE_READING;
  }
  qel_mutex_unlock(&X->bufQueueLock);
  return fill;
}

// Hands the next piece of R's member to a waiting reader when it is not the
// member's last (R reads that and closes the descriptor) and a buffer has
// room; true when one was handed out. Only the manager touches R's counts.
bool assignMiddlePiece(brix_transfer_t* X, lfw_ctl_t* R, int memberFd, long ordinal, const bif_entry_t& cur,
                       io_buffer_t** fill, uint64_t* N) {
  brix_pool_t* P = X->pool;
  lfw_task_t& m = R->task;
  int64_t needed = m.totalBlocks - m.blocksAssigned;
  if (needed <= 1) return false;
  qel_mutex_lock(&P->lfwLock);
  lfw_ctl_t* H = nullptr;
  readerAtHand(X, P);
  if (P->lfwActiveThreads < P->lfwThreadCount)
    for (int i = 0; i < P->lfwThreadCount && !H; i++) {
      lfw_ctl_t* c = &P->lfwThreadTable[i];
      qel_mutex_lock(&c->threadMutex);
      if (c->threadState == LFW_WAITING) H = c;
      qel_mutex_unlock(&c->threadMutex);
    }
  qel_mutex_unlock(&P->lfwLock);
  if (!H) return false;
  if (!*fill) *fill = takeFillBuffer(X, *N);
  io_buffer_t* b = *fill;
  if (!b) return false;
  brix_buffer_t* ext = brix_BufExt(b);
  int64_t take = std::min<int64_t>(ext->bufSizeBlocks - ext->bufBlocksAllocated, needed);
  if (take >= needed) return false;
  int fd = fcntl(memberFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  qel_mutex_lock(&P->lfwLock);
  qel_mutex_lock(&H->threadMutex);
  lfw_task_t& t = H->task;
  H->threadState = LFW_ASSIGNED;
  t.helper = 1;
  t.memberFd = fd;
  t.indexEntryNumber = ordinal;
  t.inxEntry = cur;
  t.totalBlocks = t.blocksAssigned = take;
  t.blocksToSkip = 0;
  t.reqBlocks = int(take);
  t.reqBuffer = b;
  t.reqOffset = ext->bufBlocksAllocated * 512;
  t.dataOffset = uint64_t(m.blocksAssigned - 1) * 512;
  qel_mutex_unlock(&H->threadMutex);
  P->lfwActiveThreads++;
  P->lfwThreadHighWater = std::max(P->lfwThreadHighWater, H->tableInx);
  qel_mutex_unlock(&P->lfwLock);
  m.blocksAssigned += take;
  *N += uint64_t(take) * 512;
  ext->bufBlocksAllocated += int(take);
  if (ext->bufBlocksAllocated >= ext->bufSizeBlocks) *fill = nullptr;
  sendRequest(H, LFW_READ_PART, LFW_ACTIVE);
  return true;
}

// The entry holding archive address A; the index is left at the entry after it.
int getIndexEntryForOffset(brix_run_t* run, int fd, uint64_t A, int64_t* ordinal, bif_entry_t* out) {
  static const char* fn = "getIndexEntryForOffset";
  size_t bufSize = 0, capacity = 0;
  brix_GetIndexBufSize(&bufSize, &capacity);
  int64_t step = std::clamp<int64_t>(int64_t(capacity), 1, 200);
  if (run->opt.brix_debug_level > 0)
    fprintf(stderr, "%s: [error recovery] Searching for index entry for offset=%lu\n", fn, (unsigned long)A);
  // The walk may have passed the last entry (the closing block).
  int64_t ord = std::clamp<int64_t>(*ordinal, 0, std::max<int64_t>(int64_t(run->idx.brix_index_entries) - 1, 0));
  bif_entry_t e;
  for (;;) {
    if (brix_IndexReadRandomEntry(run, fd, brix_LocationOf(BRIX_LOCAL_FILE), uint64_t(ord), &e) != 0) {
      brix_Log(BRIX_MSG_ERROR, "%s: fatal error reading index entry ordinal %ld\n", fn, long(ord));
      brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
    if (e.bent_offset * 512 <= A || ord == 0) break;
    ord = std::max<int64_t>(ord - step, 0);
  }
  if (e.bent_offset * 512 > A) {
    brix_Log(BRIX_MSG_ERROR, "%s: Internal error searching for index entry. Current index ordinal=%ld", fn, long(ord));
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  if (brix_IndexFileSkipTo(run, fd, brix_LocationOf(BRIX_LOCAL_FILE), uint64_t(ord + 1)) != 0) return -1;
  while (A >= (e.bent_offset + e.bent_blocks) * 512) {
    bif_entry_t* next = nullptr;
    int end = 0;
    if (brix_IndexFileRead(run, fd, brix_LocationOf(BRIX_LOCAL_FILE), int(step), &next, &end) != 0 || end) {
      brix_Log(BRIX_MSG_ERROR,
               end ? "%s: EOF reached while searching for index entry for offset=%lu. Current index ordinal=%ld"
                   : "%s: I/O error searching for index entry for offset=%lu. Current index ordinal=%ld",
               fn, (unsigned long)A, long(ord));
      brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
    ord++;
    e = *next;
  }
  *ordinal = ord;
  *out = e;
  return 0;
}

// A new member record at the end of the list, in archive order.
// Fills a member record for the entry. Only what every member needs is set:
// the two status records, a third of it, are written where -H rmlocal takes
// them, so the thousands in flight cost fewer cache lines to hand between
// the manager, a reader and the writer.
void setMember(brix_pool_member_t* m, long ordinal, const bif_entry_t& e, int bufOffset) {
  m->indexEntryNumber = ordinal;
  m->inxEntry = e;
  m->bufOffset = bufOffset;
  m->openErr = m->statErr = m->readErr = 0;
  m->readErrOffset = m->curSize = m->got = 0;
  m->changed = m->haveAfter = 0;
  m->before.st_size = -1;
  m->fileCRC = 0;
}

// Free records moved to out.
void takeFree(brix_pool_t* P, brix_pool_member_t** out, int n) QEL_REQUIRES(P->lfwMemberLock) {
  for (int i = 0; i < n; i++) {
    if (P->lfwFreeMembers.empty()) {
      P->lfwMemberBlocks.emplace_back(new brix_pool_member_t[LFW_MEMBER_BLOCK]);
      brix_pool_member_t* block = P->lfwMemberBlocks.back().get();
      for (size_t k = LFW_MEMBER_BLOCK; k > 0; k--) P->lfwFreeMembers.push_back(&block[k - 1]);
    }
    out[i] = P->lfwFreeMembers.back();
    P->lfwFreeMembers.pop_back();
  }
}

brix_pool_member_t* newMember(brix_pool_t* P, long ordinal, const bif_entry_t& e, int bufOffset) {
  brix_pool_member_t* m;
  // Filled before it is queued: the writer reads a queued record's entry.
  qel_guard_t g(P->lfwMemberLock);
  takeFree(P, &m, 1);
  setMember(m, ordinal, e, bufOffset);
  P->lfwMembers.push_back(m);
  return m;
}

enum { BATCH_WAIT = 0, BATCH_HANDED = 1, BATCH_NOT_FOR_IT = 2 };

bool batchable(const bif_entry_t& e) {
  if (e.bent_type == BTO_INDEXEOF) return false;
  return !isDataType(e.bent_type) || e.bent_fsize <= LFW_BATCH_FILE;
}

// Hands *cur and the members after it that fit whole in the fill buffer to
// one free reader as one task: one hand-over for many small members. The
// first entry that does not go with them is left in *cur for the next pass.
int assignBatch(brix_transfer_t* X, bif_entry_t* cur, int64_t* ordinal, io_buffer_t** fill, uint64_t* N, int* state) {
  brix_pool_t* P = X->pool;
  if (!batchable(*cur)) return BATCH_NOT_FOR_IT;
  if (!*fill) *fill = takeFillBuffer(X, *N);
  io_buffer_t* b = *fill;
  if (!b) return BATCH_WAIT;
  brix_buffer_t* ext = brix_BufExt(b);
  if (int64_t(cur->bent_blocks) > ext->bufSizeBlocks - ext->bufBlocksAllocated) return BATCH_NOT_FOR_IT;
  if (P->lfwBatchesActive >= LFW_BATCH_READERS) return BATCH_WAIT;
  lfw_ctl_t* R = nullptr;
  qel_mutex_lock(&P->lfwLock);
  readerAtHand(X, P);
  if (P->lfwActiveThreads < P->lfwThreadCount)
    for (int i = 0; i < P->lfwThreadCount && !R; i++) {
      lfw_ctl_t* c = &P->lfwThreadTable[i];
      qel_mutex_lock(&c->threadMutex);
      if (c->threadState == LFW_WAITING) {
        R = c;
        c->threadState = LFW_ASSIGNED;
        // A reader waking now reads its request under this lock.
        R->task.request = LFW_IDLE;
      }
      qel_mutex_unlock(&c->threadMutex);
    }
  if (R) {
    P->lfwActiveThreads++;
    P->lfwThreadHighWater = std::max(P->lfwThreadHighWater, R->tableInx);
  }
  qel_mutex_unlock(&P->lfwLock);
  if (!R) return BATCH_WAIT;
  lfw_task_t& t = R->task;
  t.indexEntryNumber = long(*ordinal);
  t.inxEntry = *cur;
  t.reqBuffer = b;
  t.reqOffset = ext->bufBlocksAllocated * 512;
  t.memberCount = 0;
  t.blocksToSkip = 0;
  t.helper = 0;
  t.memberFd = -1;
  t.fileNotOpened = t.eofHit = 0;
  int64_t blocks = 0;
  *state = IX_READ_ENTRY;
  // The batch's records are had and queued for the writer under one hold
  // of the lock each, not one per member; those left over go back.
  brix_pool_member_t* spare[LFW_BATCH_MAX];
  {
    qel_guard_t g(P->lfwMemberLock);
    takeFree(P, spare, LFW_BATCH_MAX);
  }
  for (;;) {
    int64_t n = int64_t(cur->bent_blocks);
    brix_pool_member_t* rec = spare[t.memberCount];
    setMember(rec, long(*ordinal), *cur, ext->bufBlocksAllocated * 512);
    t.members[t.memberCount++] = rec;
    ext->bufBlocksAllocated += int(n);
    blocks += n;
    *N += uint64_t(n) * 512;
    if (t.memberCount == LFW_BATCH_MAX || ext->bufBlocksAllocated >= ext->bufSizeBlocks) break;
    bif_entry_t* e = nullptr;
    int end = 0;
    if (brix_IndexFileRead(X->run, X->run->idx.brix_tmpIndexFD, brix_LocationOf(BRIX_LOCAL_FILE), 0, &e, &end) != 0) {
      brix_Log(BRIX_MSG_ERROR, "Error %d reading index entry %ld - aborting\n", -1, long(*ordinal + 1));
      abortXfer(X, __LINE__);
      break;
    }
    ++*ordinal;
    *state = IX_ASSIGN_TASK;
  if (end) {
      memset(cur, 0, sizeof *cur);
      cur->bent_blocks = 1;
      cur->bent_type = BTO_INDEXEOF;
      break;
    }
    *cur = *e;
    if (!batchable(*cur) || int64_t(cur->bent_blocks) > ext->bufSizeBlocks - ext->bufBlocksAllocated) break;
    *state = IX_READ_ENTRY;
  }
  {
    qel_guard_t g(P->lfwMemberLock);
    P->lfwMembers.insert(P->lfwMembers.end(), spare, spare + t.memberCount);
    // Back in the order they were taken, so the next batch has them again.
    for (int k = LFW_BATCH_MAX; k > t.memberCount; k--) P->lfwFreeMembers.push_back(spare[k - 1]);
  }
  t.totalBlocks = t.blocksAssigned = blocks;
  t.reqBlocks = int(blocks);
  if (ext->bufBlocksAllocated >= ext->bufSizeBlocks) *fill = nullptr;
  P->lfwBatchesActive++;
  sendRequest(R, LFW_READ_BATCH, LFW_ACTIVE);
  return BATCH_HANDED;
}

// The time ns nanoseconds from now, for a timed wait.
struct timespec deadlineIn(long ns) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_nsec += ns;
  if (ts.tv_nsec >= 1000000000) {
    ts.tv_sec++;
    ts.tv_nsec -= 1000000000;
  }
  return ts;
}

// Where the manager's walk of the temporary index stands.
struct mgrState {
  uint64_t N = 0;  // archive bytes handed to readers so far
  int64_t resumeBlocks = 0;
  int64_t ordinal = -1;
  brix_transfer_t* X = nullptr;
  int state = IX_READ_ENTRY;
  io_buffer_t* fill = nullptr;
  lfw_ctl_t* R = nullptr;
  // The member reader's descriptor once its first piece is in, while its
  // middle pieces may go to idle readers (-1: none may).
  int helpFd = -1;
  bif_entry_t cur;
  uint64_t bytesHanded = 0;
};

// After a failed storage request: the movers and readers stopped, every
// buffer back on the empty queue, and the walk resumed at the index entry
// and block that hold the first byte the archive lacks, the archive
// positioned there.
void resyncAfterError(brix_transfer_t* X, mgrState* m) {
  brix_Log(BRIX_MSG_LOGONLY, "%s: Error recovery initiated", fnMgr);
  brix_Log(BRIX_MSG_LOGONLY, "%s: signalling any mover threads on request queue", fnMgr);
  qel_mutex_lock(&X->bufQueueLock);
  X->requestQueue = nullptr;
  qel_mutex_unlock(&X->bufQueueLock);
  brix_ReqQueueSignalAll(X->connectionList, X->connectListSize);
  brix_Log(BRIX_MSG_LOGONLY, "%s: shutting down transfer threads", fnMgr);
  brix_ShutdownTransferThreads(X);
  brix_Log(BRIX_MSG_LOGONLY, "%s: quiescing local file threads", fnMgr);
  quiesceAll(X->run, X->pool);
  brix_Log(BRIX_MSG_LOGONLY, "%s: moving buffers to empty queue", fnMgr);
  brix_MoveBuffersToEmptyQueue(X);
  m->fill = nullptr;
  m->R = nullptr;
  m->helpFd = -1;
  uint64_t A = X->srcOffset + X->totalBytesMoved;
  m->N = A;
  bif_entry_t found;
  int64_t ord = m->ordinal;
  if (getIndexEntryForOffset(X->run, X->run->idx.brix_tmpIndexFD, A, &ord, &found) != 0) {
    X->abortSignalled = 1;
  } else {
    char path[4200];
    brix_FormIxEntryPathname(&found, path);
    brix_Log(BRIX_MSG_LOGONLY, "%s: resyncing at index entry %ld (%s)", fnMgr, long(ord),
             core_NameText(path).c_str());
    uint64_t start = found.bent_offset * 512;
    if (A < start || A >= start + found.bent_blocks * 512) {
      brix_Log(BRIX_MSG_ERROR, "%s: Internal Error at line %d - for recovery offset of %lu, index entry %ld was chosen.",
               fnMgr, __LINE__, (unsigned long)A, long(ord));
      X->abortSignalled = 1;
    } else {
      m->resumeBlocks = int64_t((A - start) / 512);
      uint64_t sinkAt = X->sinkOffset + X->totalBytesMoved;
      brix_Log(BRIX_MSG_LOGONLY, "Repositioning sink file to address %lu", (unsigned long)sinkAt);
      if (X->run->opt.brix_debug_level > 1) fprintf(stderr, "Repositioning sink file to address %lu\n", (unsigned long)sinkAt);
      if (brix_PositionFile(X->run, X->archive_fd, brix_LocationOf(BRIX_QUOR_FILE), sinkAt, SEEK_SET, 0, nullptr) != 0) {
        X->abortSignalled = 1;
        brix_Log(BRIX_MSG_LOGONLY, "%s: error(s) repositiong sink file - setting <abort>\n", fnMgr);
      }
      m->ordinal = ord;
      m->cur = found;
      m->state = IX_ASSIGN_TASK;
    }
  }
  brix_Log(BRIX_MSG_LOGONLY, "%s: error recovery complete. abort flag=%d", fnMgr, int(X->abortSignalled));
  qel_mutex_lock(&X->controlLock);
  X->errorResyncFlag = 0;
  pthread_cond_broadcast(&X->localFileCond);
  qel_mutex_unlock(&X->controlLock);
}

// The next entry of the temporary index (past its end, the zero block
// that ends the archive) becomes the current task: 0, or -1 (transfer
// aborted).
int readNextEntry(mgrState* m) {
  brix_run_t* run = m->X->run;
  m->ordinal++;
  if (run->opt.brix_debug_level > 1) fprintf(stderr, "/debug/%s - reading next Index Entry\n", fnMgr);
  bif_entry_t* e = nullptr;
  int end = 0;
  if (brix_IndexFileRead(run, run->idx.brix_tmpIndexFD, brix_LocationOf(BRIX_LOCAL_FILE), 0, &e, &end) != 0) {
    brix_Log(BRIX_MSG_ERROR, "Error %d reading index entry %ld - aborting\n", -1, long(m->ordinal));
    abortXfer(m->X, __LINE__);
    return -1;
  }
  if (end) {
    if (run->opt.brix_debug_level > 0)
      fprintf(stderr, "/debug/%s - EOF reached on Index File - %ld entries\n", fnMgr, long(m->ordinal));
    memset(&m->cur, 0, sizeof m->cur);
    m->cur.bent_blocks = 1;
    m->cur.bent_type = BTO_INDEXEOF;
    m->state = IX_ASSIGN_TASK;
  } else {
    m->cur = *e;
    m->state = IX_ASSIGN_TASK;
  }
  return 0;
}

// The current task to a waiting reader, when fewer than all are busy: 1
// when one took it, 0 when none was free, -1 (transfer aborted) when the
// count of busy readers was wrong.
int assignTask(mgrState* m) {
  brix_pool_t* P = m->X->pool;
  int assigned = 0;
  qel_mutex_lock(&P->lfwLock);
  readerAtHand(m->X, P);
  if (P->lfwActiveThreads < P->lfwThreadCount) {
    lfw_ctl_t* free = nullptr;
    for (int i = 0; i < P->lfwThreadCount && !free; i++) {
      lfw_ctl_t* c = &P->lfwThreadTable[i];
      qel_mutex_lock(&c->threadMutex);
      if (c->threadState == LFW_WAITING) {
        free = c;
        c->threadState = LFW_ASSIGNED;
        lfw_task_t& t = free->task;
        t.request = LFW_IDLE;
        t.indexEntryNumber = long(m->ordinal);
        t.inxEntry = m->cur;
        t.totalBlocks = int64_t(m->cur.bent_blocks);
        t.blocksAssigned = 0;
        t.blocksToSkip = m->resumeBlocks;
        t.reqBuffer = m->fill;
        t.fileNotOpened = 0;
        t.eofHit = 0;
        t.helper = 0;
        t.memberFd = -1;
        t.dataOffset = 0;
        t.memberCount = 0;
        if (P->lfwSink.writerTells && m->cur.bent_type != BTO_INDEXEOF) {
          t.members[0] = newMember(P, long(m->ordinal), m->cur, 0);
          t.memberCount = 1;
        }
        m->resumeBlocks = 0;
      }
      qel_mutex_unlock(&c->threadMutex);
    }
    if (!free) {
      brix_Log(BRIX_MSG_ERROR, "%s: Internal Error at line %d - active threads=%d,max=%d but no waiting thread found\n",
               fnMgr, __LINE__, P->lfwActiveThreads, P->lfwThreadCount);
      qel_mutex_unlock(&P->lfwLock);
      abortXfer(m->X, __LINE__);
      return -1;
    }
    P->lfwActiveThreads++;
    P->lfwThreadHighWater = std::max(P->lfwThreadHighWater, free->tableInx);
    m->R = free;
    m->helpFd = -1;
    m->state = IX_ASSIGN_BUFFERS;
    assigned = 1;
  }
  qel_mutex_unlock(&P->lfwLock);
  return assigned;
}

// The busy reader's next piece of its member (or its header, link or the
// end block) put into the fill buffer: whether a request went out.
bool assignBuffers(brix_transfer_t* X, mgrState* m) {
  brix_pool_t* P = X->pool;
  bool assigned = false;
  qel_mutex_lock(&m->R->threadMutex);
  bool ready = m->R->threadState == LFW_ASSIGNED;
  qel_mutex_unlock(&m->R->threadMutex);
  if (ready && !m->fill) m->fill = takeFillBuffer(X, m->N);
  if (ready && m->fill) {
    brix_buffer_t* ext = brix_BufExt(m->fill);
    lfw_task_t& t = m->R->task;
    int64_t avail = ext->bufSizeBlocks - ext->bufBlocksAllocated;
    int64_t needed = t.totalBlocks - t.blocksToSkip - t.blocksAssigned;
    t.reqBlocks = int(std::min(avail, needed));
    int request = LFW_IDLE;
    if (t.blocksAssigned > 0) {
      request = t.blocksAssigned + t.reqBlocks >= t.totalBlocks ? LFW_READ_LAST : LFW_READ_CONT;
      t.dataOffset = uint64_t(t.blocksAssigned - 1) * 512;
      // Its last piece closes the descriptor the others duplicate.
      if (request == LFW_READ_LAST) m->helpFd = -1;
    } else {
      switch (m->cur.bent_type) {
        case BTO_INDEXEOF: request = LFW_ZERO_BLK; break;
        case BTO_SYMLINK:
        case BTO_DIRECTORY: request = LFW_TAR_HDR; break;
        case BTO_FILE:
        case BTO_HARDLINK:
          request = t.reqBlocks == t.totalBlocks - t.blocksToSkip ? LFW_READ_FILE : LFW_READ_FIRST;
          if (crcOn(X->run) && t.blocksToSkip == 0) brix_ChecksumInit(&t.fileCRC);
          break;
        default: request = LFW_TAR_HDR; break;
      }
    }
    t.reqBuffer = m->fill;
    t.reqOffset = ext->bufBlocksAllocated * 512;
    t.blocksAssigned += t.blocksToSkip + t.reqBlocks;
    if (t.blocksAssigned >= t.totalBlocks) {
      bool eoi = m->cur.bent_type == BTO_INDEXEOF;
      m->state = eoi ? IX_EOF_REACHED : IX_READ_ENTRY;
      if (!P->lfwSink.writerTells && (m->cur.bent_type == BTO_FILE || m->cur.bent_type == BTO_HARDLINK)) {
        m->bytesHanded += m->cur.bent_fsize;
        if (X->run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO)
          brix_StatusMsg(0, "Bytes: %lu  Index Entries: %ld", (unsigned long)m->bytesHanded, long(m->ordinal + 1));
      }
      if (!eoi && !P->lfwSink.writerTells && (X->run->opt.brix_option_flags & BRIX_OPT_VERBOSE)) {
        console_message("", "");
        char path[4200];
        brix_FormIxEntryPathname(&m->cur, path);
        fprintf(stdout, "%s: a   %s%s\n", "BRIX", core_NameText(path).c_str(),
                m->cur.bent_type == BTO_DIRECTORY ? "/" : "");
        fflush(stdout);
      }
    }
    m->N += uint64_t(t.reqBlocks) * 512;
    ext->bufBlocksAllocated += t.reqBlocks;
    if (ext->bufBlocksAllocated >= ext->bufSizeBlocks) {
      if (X->run->opt.brix_debug_level > 2)
        fprintf(stderr, "/debug/Fill Buffer @%p full [size=%d,now allocated=%d]\n", static_cast<void*>(m->fill),
                ext->bufSizeBlocks, ext->bufBlocksAllocated);
      m->fill = nullptr;
    }
    sendRequest(m->R, request, LFW_ACTIVE);
    assigned = true;
  }
  return assigned;
}

// Past the index's end: waits for the readers, hands the last fill buffer
// over and then waits for the transfer to end or to resynchronise. -1 to
// leave, 1 to go round again, 0 to collect completions.
int atIndexEnd(brix_transfer_t* X, mgrState* m) {
  brix_pool_t* P = X->pool;
  qel_mutex_lock(&P->lfwLock);
  if (P->lfwCompletionCount == 0 && P->lfwActiveThreads > 0) {
    qel_cond_wait(&P->lfwCondition, &P->lfwLock);
    qel_mutex_unlock(&P->lfwLock);
    if (brix_GetXferAborted(X) || !brix_GetXferActive(X)) return -1;
  } else if (P->lfwCompletionCount == 0 && P->lfwActiveThreads == 0) {
    qel_mutex_unlock(&P->lfwLock);
    if (X->run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/EOF on index file and all LFW threads complete.\n");
    for (;;) {
      qel_mutex_lock(&X->bufQueueLock);
      io_buffer_t* last = X->bufFillQueue;
      qel_mutex_unlock(&X->bufQueueLock);
      if (!last || brix_BufExt(last)->bufBlocksFilled <= 0) break;
      if (X->run->opt.brix_debug_level > 0)
        fprintf(stderr, "/debug/enqueuing last Fill Buffer (blocks=%d)\n", brix_BufExt(last)->bufBlocksFilled);
      fillQueueToReadyQueue(X, last);
    }
    m->fill = nullptr;
    if (!P->lfwAllHanded.load()) {
      P->lfwHandedBytes = m->N;
      P->lfwHandedEntries = m->ordinal;
      P->lfwAllHanded.store(true);
      qel_mutex_lock(&X->bufQueueLock);
      pthread_cond_broadcast(&X->bufQueueCondition);
      qel_mutex_unlock(&X->bufQueueLock);
    }
    bool leave = false;
    qel_mutex_lock(&X->bufQueueLock);
    while (brix_GetXferActive(X)) {
      qel_cond_wait(&X->bufQueueCondition, &X->bufQueueLock);
      if (X->errorResyncFlag) break;
      if (brix_GetXferAborted(X)) {
        leave = true;
        break;
      }
    }
    if (!brix_GetXferActive(X)) leave = true;
    qel_mutex_unlock(&X->bufQueueLock);
    return leave ? -1 : 1;
  } else {
    qel_mutex_unlock(&P->lfwLock);
  }
  return 0;
}

// A reader whose task ended waits for the next; the member's own reader
// stops being the busy one.
void readerDone(lfw_ctl_t* Q, mgrState* m) QEL_RELEASE(Q->threadMutex) {
  brix_pool_t* P = Q->xfer->pool;
  Q->threadState = LFW_WAITING;
  if (m && m->R == Q) m->R = nullptr;
  qel_mutex_unlock(&Q->threadMutex);
  qel_mutex_lock(&P->lfwLock);
  P->lfwActiveThreads--;
  qel_mutex_unlock(&P->lfwLock);
}

// Takes in what the readers finished: members accounted for, readers back
// to waiting, filled buffers on the ready queue. Whether any finished.
bool collectCompletions(brix_transfer_t* X, mgrState* m) {
  brix_pool_t* P = X->pool;
  bool any = false;
  for (;;) {
    qel_mutex_lock(&P->lfwLock);
    lfw_ctl_t* Q = P->lfwCompletedTasks;
    if (Q) {
      P->lfwCompletedTasks = Q->next;
      Q->next = nullptr;
      P->lfwCompletionCount--;
    }
    qel_mutex_unlock(&P->lfwLock);
    if (!Q) break;
    any = true;
    lfw_task_t& t = Q->task;
    io_buffer_t* B = t.reqBuffer;
    if (X->run->opt.brix_debug_level > 1)
      fprintf(stderr, "/debug/Thread %d completed task. Result=%d blocks=%d of %d\n", Q->tableInx, t.response,
              t.rplyBlocks, t.reqBlocks);
    if (t.response != 0) {
      char path[4200];
      brix_FormIxEntryPathname(&t.inxEntry, path);
      brix_Log(BRIX_MSG_ERROR, "Detected task error return (%d) for LFW thread %d file %s\n", t.response,
               Q->tableInx, core_NameText(path).c_str());
      abortXfer(X, __LINE__);
    }
    qel_mutex_lock(&Q->threadMutex);
    if (t.helper) {
      // A middle piece: the member's own reader accounts for the member.
      readerDone(Q, nullptr);
    } else if (t.blocksAssigned >= t.totalBlocks && P->lfwSink.writerTells) {
      // The writer tells the members once their blocks are written.
      if (t.request == LFW_READ_BATCH) P->lfwBatchesActive--;
      else if (t.memberCount == 1) t.members[0]->fileCRC = t.fileCRC;
      readerDone(Q, m);
    } else if (t.blocksAssigned >= t.totalBlocks) {
      int type = t.inxEntry.bent_type;
      if (type == BTO_FILE || type == BTO_HARDLINK || type == BTO_SYMLINK) {
        if (t.fileNotOpened) {
          char path[4200];
          brix_FormIxEntryPathname(&t.inxEntry, path);
          brix_Log(BRIX_MSG_WARNING,
                   "Index entry %ld, Local file %s was missing or inaccessible and could not be copied to the archive\n",
                   t.indexEntryNumber, core_NameText(path).c_str());
          brix_SetMissingMemberFile(X->run, t.indexEntryNumber);
          brix_SetMemberFileXferSuccess(X->run, t.indexEntryNumber, 0);
          brix_SetExitCode(BRIX_EX_STORAGE);
        } else {
          brix_SetMemberFileXferSuccess(X->run, t.indexEntryNumber, 1);
        }
        if ((type == BTO_FILE || type == BTO_HARDLINK) && crcOn(X->run)) {
          brix_ChecksumFinalize(&t.fileCRC);
          brix_SetMemberFileXferCRC(X->run, t.indexEntryNumber, t.fileCRC);
        }
      } else if (type != BTO_INDEXEOF) {
        brix_SetMemberFileXferSuccess(X->run, t.indexEntryNumber, 1);
      }
      readerDone(Q, m);
    } else {
      Q->threadState = LFW_ASSIGNED;
      if (Q == m->R && t.response == 0 && t.memberFd >= 0 && !t.gpfsFile && !t.streamFile && !t.fileNotOpened &&
          (t.request == LFW_READ_FIRST || t.request == LFW_READ_CONT))
        m->helpFd = t.memberFd;
      qel_mutex_unlock(&Q->threadMutex);
    }
    if (B) {
      brix_buffer_t* ext = brix_BufExt(B);
      ext->bufBlocksFilled += t.rplyBlocks;
      if (ext->bufBlocksFilled > ext->bufSizeBlocks) {
        brix_Log(BRIX_MSG_ERROR, "buffer @%p overflowed. Size=%d Allocated=%d Filled=%d\n", static_cast<void*>(B),
                 ext->bufSizeBlocks, ext->bufBlocksAllocated, ext->bufBlocksFilled);
        abortXfer(X, __LINE__);
      } else if (ext->bufBlocksFilled == ext->bufSizeBlocks ||
                 B->fileOffset + uint64_t(ext->bufBlocksFilled) * 512 >= X->transferLength) {
        fillQueueToReadyQueue(X, B);
        if (m->fill == B) m->fill = nullptr;
      }
    }
  }
  return any;
}

}  // namespace
}  // namespace brix_pool

void* brix_LocalFileMgrThread(void* arg) {
  using namespace brix_pool;
  auto* X = static_cast<brix_transfer_t*>(arg);
  brix_pool_t* P = X->pool;
  if (X->run->opt.brix_debug_level > 3) brix_FuncTraceMessage("Entering ", fnMgr, "", 0, __FILE__, __LINE__);
  brix_SetProgramPhase(BTP_CREATE_WRITEARCHIVE);
  mgrState st;
  mgrState* m = &st;
  m->X = X;
  memset(&m->cur, 0, sizeof m->cur);
  qel_mutex_lock(&P->lfwLock);
  P->lfwCompletionCount = P->lfwActiveThreads = 0;
  qel_mutex_unlock(&P->lfwLock);
  if (brix_IndexReadInit(X->run) != 0) {
    brix_Log(BRIX_MSG_ERROR, "Error %d reading index entry %ld - aborting\n", -1, 0L);
    abortXfer(X, __LINE__);
  }
  while (!brix_GetXferAborted(X)) {
    bool work = false;
    if (X->run->brix_shutdown_signalled) {
      abortXfer(X, __LINE__);
      break;
    }
    qel_mutex_lock(&X->controlLock);
    if (X->errorResyncFlag) {
      if (X->run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO) brix_StatusMsg(1, "ERROR_RECOVERY");
      qel_mutex_unlock(&X->controlLock);
      resyncAfterError(X, m);
      if (brix_GetXferAborted(X)) break;
      continue;
    }
    qel_mutex_unlock(&X->controlLock);

    if (m->state == IX_READ_ENTRY) {
      if (readNextEntry(m) != 0) break;
      work = true;
    }
    int batch = BATCH_NOT_FOR_IT;
    if (m->state == IX_ASSIGN_TASK && P->lfwSink.writerTells && m->resumeBlocks == 0) {
      batch = assignBatch(X, &m->cur, &m->ordinal, &m->fill, &m->N, &m->state);
      if (batch == BATCH_HANDED) work = true;
    }
    if (m->state == IX_ASSIGN_TASK && batch == BATCH_NOT_FOR_IT) {
      int rc = assignTask(m);
      if (rc < 0) break;
      if (rc > 0) work = true;
    }
    if (m->state == IX_ASSIGN_BUFFERS && m->R && assignBuffers(X, m)) work = true;
    // While the member's reader is busy, an idle reader reads its next
    // middle piece through a duplicate of the member's descriptor: one large
    // member is then read by as many threads as there are, not by one. Not
    // with -H crc, whose checksum takes the bytes in order.
    if (m->state == IX_ASSIGN_BUFFERS && m->R && m->helpFd >= 0 && !crcOn(X->run) && P->lfwSink.sharedPieces) {
      if (assignMiddlePiece(X, m->R, m->helpFd, long(m->ordinal), m->cur, &m->fill, &m->N)) work = true;
    }
    if (m->state == IX_EOF_REACHED) {
      int rc = atIndexEnd(X, m);
      if (rc < 0) break;
      if (rc > 0) continue;
    }

    // Collect completions.
    qel_mutex_lock(&P->lfwLock);
    int active = P->lfwActiveThreads;
    qel_mutex_unlock(&P->lfwLock);
    if (active == 0) {
      if ((m->state == IX_ASSIGN_BUFFERS || m->state == IX_ASSIGN_TASK) && !work) {
        qel_mutex_lock(&X->bufQueueLock);
        if (!X->bufEmptyQueue && !X->errorResyncFlag && brix_GetXferActive(X) && !brix_GetXferAborted(X)) {
          struct timespec ts = deadlineIn(50000000);
          qel_cond_timedwait(&X->bufQueueCondition, &X->bufQueueLock, &ts);
        }
        qel_mutex_unlock(&X->bufQueueLock);
        if (!brix_GetXferActive(X)) break;
      }
      continue;
    }
    if (collectCompletions(X, m)) work = true;
    if (brix_GetXferAborted(X)) break;
    if (!work) {
      qel_mutex_lock(&P->lfwLock);
      if (P->lfwCompletionCount == 0) {
        struct timespec ts = deadlineIn(10000000);
        qel_cond_timedwait(&P->lfwCondition, &P->lfwLock, &ts);
      }
      qel_mutex_unlock(&P->lfwLock);
    }
  }
  // A resynchronisation asked for as it leaves (a forced shutdown seen
  // first) is answered with the abort: nobody else answers it, and its
  // driver would wait for ever.
  qel_mutex_lock(&X->controlLock);
  if (X->errorResyncFlag) {
    X->abortSignalled = 1;
    X->errorResyncFlag = 0;
    pthread_cond_broadcast(&X->localFileCond);
  }
  qel_mutex_unlock(&X->controlLock);
  brix_ReqQueueSignalAll(X->connectionList, X->connectListSize);
  qel_mutex_lock(&X->bufQueueLock);
  pthread_cond_broadcast(&X->bufQueueCondition);
  qel_mutex_unlock(&X->bufQueueLock);
  quiesceAll(X->run, P);
  if (X->run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/brix_LocalFileMgrThread exiting\n");
  return nullptr;
}
