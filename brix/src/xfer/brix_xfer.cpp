// The transfer control record of the archive transfer in progress: its pool
// of data buffers, the queues that pass them between threads, its locks and
// flags, and the progress line.
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "brix_run.h"
#include "brix_xfer.h"

#include "brix_buffer_files.h"

namespace {

// A negative option means not yet chosen: the environment is then consulted, and only the exact
// word "shared" gives 1, while a missing variable or other text gives 0. The answer is stored back
// in the options, so later calls skip the lookup and agree with the first.
int settledMemType(brix_run_t* run) {
  int t = run->opt.brix_io_memtype;
  if (t < 0) {
    const char* v = getenv("QUOR_IO_MEMTYPE");
    t = (v && strcmp(v, "shared") == 0) ? 1 : 0;
    run->opt.brix_io_memtype = t;
  }
  return t;
}

const char* memTypeName(int t) {
  return t == 0 ? "LOCAL" : t == 1 ? "SHARED MEMORY" : "????";
}

// Rounds the byte size up to whole 512-byte blocks: 1000 gives 1511 / 512 = 2 blocks, and an exact
// 1024 gives 1535 / 512, also 2.
int bufferBlocks(const brix_run_t* run) { return (run->opt.brix_iobufsize + 511) / 512; }

// huge: on whole huge pages (quor_XferBufAlloc), whose first touch costs
// far less than small pages' faults under a hypervisor where the buffer
// fills; else on small pages, where only the pages touched cost. Null when
// short of memory; *raw is what free() takes.
unsigned char* bufferAlloc(size_t bytes, bool huge, void** raw) {
  void* aligned = nullptr;
  // Here the usable pointer and the one to free are the same; on the huge page path they are
  // returned separately and may differ.
  if (!huge) aligned = *raw = malloc(bytes);
  else if (quor_XferBufAlloc(bytes, raw, &aligned) != 0) return nullptr;
  return static_cast<unsigned char*>(aligned);
}

}  // namespace

namespace {
// Declared ahead so that brix_InitRwBuf can use it; leaving out the last argument asks for huge
// pages.
int initRwBuf(brix_run_t* run, brix_buffer_t* buf, int memType, int blocks, bool huge = true);
}

int brix_InitRwBuf(brix_run_t* run, brix_buffer_t* buf, int memType) {
  return initRwBuf(run, buf, memType, bufferBlocks(run));
}

namespace {
// The record must hold zeros or an earlier setup on entry, because its buffer pointer is read
// before anything is cleared. A failure returns -1 with the record possibly half built, and the
// caller has to clean it.
int initRwBuf(brix_run_t* run, brix_buffer_t* ext, int memType, int blocks, bool huge) {
  io_buffer_t* buf = &ext->core;
  if (buf->buffer) {
    brix_Log(BRIX_MSG_ERROR, "[Internal error] non-null buffer in brix_InitRwBuf - reallocating\n");
    brix_CleanIoBuf(run, ext);
  }
  // Wipes the links as well as the data fields, so a buffer may be put on a list only after this
  // call.
  memset(static_cast<void*>(ext), 0, sizeof *ext);
  ext->bufSizeBlocks = blocks;
  buf->bufSize = ext->bufSizeBlocks * 512;
  buf->memType = memType;
  if (memType != 0) {
    brix_Log(BRIX_MSG_ERROR, "Internal error in brix_InitRwBuf - invalid memory type!\n");
    return -1;
  }
  // Appending gets one spare block of 512 bytes behind the data. bufSize was set before this and
  // leaves it out, so code that goes by bufSize does not count the extra room.
  size_t bytes = size_t(buf->bufSize) + (run->opt.brix_function == BOP_APPEND ? 512 : 0);
  buf->buffer = bufferAlloc(bytes, huge, &ext->raw);
  if (!buf->buffer) {
    brix_Log(BRIX_MSG_ERROR, "[brix_InitRwBuf] allocation error (%d bytes), type=%s\n", int(bytes),
             "LOCAL");
    return -1;
  }
  buf->state = IOB_STATE_READING;
  // Filled in by the lock setup to tell which call failed; 1 stands for the mutex, and the message
  // below picks its name by it.
  int step = 0;
  int rc = core_IoBufInitLocks(buf, &step);
  if (rc != 0) {
    brix_Log(BRIX_MSG_ERROR, "[brix_InitRwBuf] %s error %d\n",
             step == 1 ? "pthread_mutex_init" : "pthread_cond_init", rc);
    return -1;
  }
  if (run->opt.brix_debug_level > 0)
    fprintf(stderr, "/debug/allocated I/O buffer. Type=%s size=%d addr=@%p\n", memTypeName(memType),
            buf->bufSize, static_cast<void*>(buf->buffer));
  return 0;
}
}  // namespace

// Files and locks are released even when no data buffer was allocated, so a record whose setup
// stopped at the allocation can be passed here. On -1 the data memory is still held.
int brix_CleanIoBuf(brix_run_t* run, brix_buffer_t* ext) {
  io_buffer_t* buf = &ext->core;
  brix_BufFreeFiles(buf);
  core_IoBufFreeLocks(buf);
  if (buf->buffer) {
    if (buf->memType != 0) {
      brix_Log(BRIX_MSG_ERROR, "Internal error in brix_CleanIoBuf - invalid memory type!\n");
      return -1;
    }
    // The raw pointer is what the allocator handed out; buf->buffer may lie further inside that
    // block and must not be given to free().
    free(ext->raw);
    ext->raw = nullptr;
    if (run->opt.brix_debug_level > 1)
      fprintf(stderr, "/debug/deallocated I/O buffer. Type=%s size=%d addr=@%p\n",
              buf->memType == 0 ? "LOCAL" : buf->memType == 1 ? "SHARED MEMORY" : "???", buf->bufSize,
              static_cast<void*>(buf->buffer));
    buf->buffer = nullptr;
  }
  return 0;
}

int brix_AllocateIoBuffers(brix_transfer_t* ctl, uint64_t held) {
  brix_run_t* run = ctl->run;
  if (run->opt.brix_debug_level > 3)
    brix_FuncTraceMessage("Entering ", "brix_AllocateIoBuffers", "", 0, __FILE__, __LINE__);
  // A stripe width of zero or less counts as 1. The pool gets two buffers per stripe, so width 4
  // makes 8 buffers and an unset width makes 2.
  int width = run->arc.brix_archive_stripewidth > 0 ? run->arc.brix_archive_stripewidth : 1;
  return brix_AllocateIoBuffersSized(ctl, 2 * width, bufferBlocks(run) * 512, held);
}

// The pool is made before any thread of the transfer is started.
int brix_AllocateIoBuffersSized(brix_transfer_t* ctl, int count, int bytes, uint64_t held)
    QEL_NO_THREAD_SAFETY_ANALYSIS {
  brix_run_t* run = ctl->run;
  int memType = settledMemType(run);
  // Rounds down, unlike bufferBlocks, but never below one block: 1000 bytes gives 1 block, and so
  // does 100. Sizes from brix_AllocateIoBuffers are already multiples of 512 and pass unchanged.
  int blocks = std::max(bytes / 512, 1);
  ctl->bufCount = count;
  // Huge pages need both a yes for the transfer length and a held value of at least a quarter of
  // the pool. With 8 buffers of 2048 blocks the pool is 8388608 bytes, so held must reach 2097152.
  // The products are taken in 64 bits so that a big pool does not overflow an int.
  const bool huge = quor_XferBufHuge(size_t(ctl->transferLength)) != 0 &&
                    held >= uint64_t(count) * uint64_t(blocks) * 512 / 4;
  if (run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/allocating %d buffers for xfer\n", ctl->bufCount);
  io_buffer_t* last = nullptr;
  for (int i = 0; i < ctl->bufCount; i++) {
    auto* b = static_cast<brix_buffer_t*>(calloc(1, sizeof(brix_buffer_t)));
    if (!b) {
      brix_MallocError("brix_AllocateIoBuffers", "calloc", sizeof(brix_buffer_t), __FILE__, __LINE__);
      return -1;
    }
    // The failing record is not on any list yet, so it is freed here. Buffers made in earlier
    // rounds stay on bufAll, where brix_CleanupIoBuffers finds them.
    if (initRwBuf(run, b, memType, blocks, huge) != 0) {
      brix_CleanIoBuf(run, b);
      free(b);
      return -1;
    }
    // Each buffer is on two lists: bufAll, newest first, which keeps it for its whole life, and
    // the empty queue, in order of creation, which it leaves and rejoins. Linking waits until now
    // because initRwBuf zeroes the record.
    b->allNext = ctl->bufAll;
    ctl->bufAll = b;
    if (last) last->next = &b->core;
    else ctl->bufEmptyQueue = &b->core;
    last = &b->core;
  }
  return 0;
}

// The queue lock is taken when it was made: without it nothing else can
// reach the record, which the analysis cannot follow.
int brix_CleanupIoBuffers(brix_transfer_t* ctl) QEL_NO_THREAD_SAFETY_ANALYSIS {
  if (!ctl) return 0;
  brix_run_t* run = ctl->run;
  if (run->opt.brix_debug_level > 3)
    brix_FuncTraceMessage("Entering ", "brix_CleanupIoBuffers", "", 0, __FILE__, __LINE__);
  // Remembers whether the lock was really taken, so that the end of the function unlocks only in
  // that case.
  bool locked = ctl->bufQueueLockCreated && qel_mutex_lock(&ctl->bufQueueLock) == 0;
  // After an abort some buffers are in no queue (a reader's, the one being
  // written): the pool's own list finds them all.
  brix_buffer_t* b = ctl->bufAll;
  while (b) {
    brix_buffer_t* next = b->allNext;
    // A record that could not be cleaned is not freed, since it still refers to its data memory.
    if (brix_CleanIoBuf(run, b) == 0) free(b);
    b = next;
  }
  ctl->bufAll = nullptr;
  // These queues point into the records just released, so their heads are cleared before the lock
  // is given up.
  ctl->bufEmptyQueue = ctl->bufFillQueue = ctl->bufFillQueueTail = ctl->bufReadyQueue = nullptr;
  // Requests are only unlinked from one another here; their memory is not freed. The next pointer
  // is saved first because the loop clears it.
  io_bufreq_t* r = ctl->requestQueue;
  while (r) {
    io_bufreq_t* next = r->next;
    r->next = nullptr;
    r = next;
  }
  ctl->requestQueue = nullptr;
  if (locked) qel_mutex_unlock(&ctl->bufQueueLock);
  return 0;
}

// As brix_CleanupIoBuffers, the lock is taken when it was made.
void brix_MoveBuffersToEmptyQueue(brix_transfer_t* ctl) QEL_NO_THREAD_SAFETY_ANALYSIS {
  brix_run_t* run = ctl->run;
  if (run->opt.brix_debug_level > 3)
    brix_FuncTraceMessage("Entering ", "brix_MoveBuffersToEmptyQueue", "", 0, __FILE__, __LINE__);
  bool locked = ctl->bufQueueLockCreated && qel_mutex_lock(&ctl->bufQueueLock) == 0;
  // Walks to the end of the empty queue, hangs the ready queue there, then the fill queue behind
  // that. With empty A, ready B and fill C the result is A, B, C; an empty queue simply adds
  // nothing.
  io_buffer_t** tail = &ctl->bufEmptyQueue;
  while (*tail) tail = &(*tail)->next;
  *tail = ctl->bufReadyQueue;
  while (*tail) tail = &(*tail)->next;
  *tail = ctl->bufFillQueue;
  // The old heads must go, or the same buffers would be reachable through two queues at once.
  ctl->bufReadyQueue = nullptr;
  ctl->bufFillQueue = nullptr;
  ctl->bufFillQueueTail = nullptr;
  // Resets the whole joined list, including buffers that were already empty. Only the four flags
  // named are cleared; other bits in bufFlags survive.
  for (io_buffer_t* b = ctl->bufEmptyQueue; b; b = b->next) {
    brix_buffer_t* ext = brix_BufExt(b);
    brix_BufDropFiles(b);
    b->bufFlags &= ~(BUF_RESTART | BUF_SIDE | BUF_READ_ABORTED | BUF_EOD);
    ext->bufBlocksFilled = 0;
    ext->bufBlocksAllocated = 0;
    b->ioCount = 0;
    ext->dataRemaining = 0;
    b->dataMoved = 0;
    b->dataLength = 0;
  }
  if (locked) qel_mutex_unlock(&ctl->bufQueueLock);
  if (run->opt.brix_debug_level > 3)
    brix_FuncTraceMessage("Exiting ", "brix_MoveBuffersToEmptyQueue", "", 0, __FILE__, __LINE__);
}

// Takes no lock itself, though other functions here change this queue under bufQueueLock.
void brix_InsertReadyQueue(brix_transfer_t* ctl, io_buffer_t* buf) { core_IoBufInsertSorted(&ctl->bufReadyQueue, buf); }

int brix_InitConReqEntry(io_bufreq_t* req) {
  int step = 0;
  int rc = core_IoReqInit(req, &step);
  if (rc != 0) {
    brix_Log(BRIX_MSG_ERROR, "[brix_InitConReqEntry] pthread_mutex_init/pthread_cond_init error %d at line %d\n",
             rc, __LINE__);
    brix_SetExitCode(BRIX_EX_NOMEM);
    return -1;
  }
  return 0;
}

int brix_CleanReqQueueEntry(io_bufreq_t* req) {
  core_IoReqFree(req);
  return 0;
}

// Each step runs only if those before it succeeded, and sets its own created flag. After a failure
// those flags tell brix_FreeXferLocks exactly which objects exist, and line holds the place of the
// first error for the message.
int brix_InitXferLocks(brix_transfer_t* ctl) {
  brix_run_t* run = ctl->run;
  if (run->opt.brix_debug_level > 3)
    brix_FuncTraceMessage("Entering ", "brix_InitXferLocks", "", 0, __FILE__, __LINE__);
  int rc = 0;
  int line = 0;
  if ((rc = pthread_cond_init(&ctl->localFileCond, nullptr)) == 0) ctl->localFileCondCreated = 1;
  else line = __LINE__;
  if (rc == 0) {
    if ((rc = pthread_cond_init(&ctl->slotIdleCond, nullptr)) == 0) ctl->slotIdleCondCreated = 1;
    else line = __LINE__;
  }
  if (rc == 0) {
    if ((rc = pthread_mutex_init(&ctl->controlLock, nullptr)) == 0) ctl->ctlMutexCreated = 1;
    else line = __LINE__;
  }
  if (rc == 0) {
    if ((rc = pthread_mutex_init(&ctl->bufQueueLock, nullptr)) == 0) ctl->bufQueueLockCreated = 1;
    else line = __LINE__;
  }
  if (rc == 0) {
    if ((rc = pthread_cond_init(&ctl->bufQueueCondition, nullptr)) == 0) ctl->bufQueueCondCreated = 1;
    else line = __LINE__;
  }
  // Comes last, so a crew is made only once the locks and conditions stand; one that already
  // exists is kept.
  if (rc == 0 && !ctl->moverCrewCreated) {
    mover_crew_init(&ctl->moverCrew, 0);
    ctl->moverCrewCreated = 1;
  }
  if (rc != 0) {
    brix_Log(BRIX_MSG_ERROR, "[%s] pthread_mutex_init/pthread_cond_init error %d at line %d\n",
             "brix_InitXferLocks", rc, line);
    brix_SetExitCode(BRIX_EX_OSERR);
    return -1;
  }
  return 0;
}

void brix_ReadyMoverThreads(void* arg) {
  auto* ctl = static_cast<brix_transfer_t*>(arg);
  if (ctl->moverCrewCreated) mover_park_ready(ctl->run->arc.brix_archive_stripewidth, ctl->moverCrew.stackSize);
}

// Undoes whatever part of brix_InitXferLocks succeeded. Clearing each flag makes a second call
// harmless, and makes the buffer functions, which test bufQueueLockCreated, go on without the
// destroyed lock.
void brix_FreeXferLocks(brix_transfer_t* ctl) {
  if (!ctl) return;
  if (ctl->moverCrewCreated) {
    mover_crew_destroy(&ctl->moverCrew);
    ctl->moverCrewCreated = 0;
  }
  if (ctl->localFileCondCreated) {
    pthread_cond_destroy(&ctl->localFileCond);
    ctl->localFileCondCreated = 0;
  }
  if (ctl->slotIdleCondCreated) {
    pthread_cond_destroy(&ctl->slotIdleCond);
    ctl->slotIdleCondCreated = 0;
  }
  if (ctl->ctlMutexCreated > 0) {
    pthread_mutex_destroy(&ctl->controlLock);
    ctl->ctlMutexCreated = 0;
  }
  if (ctl->bufQueueLockCreated) {
    pthread_mutex_destroy(&ctl->bufQueueLock);
    ctl->bufQueueLockCreated = 0;
  }
  if (ctl->bufQueueCondCreated) {
    pthread_cond_destroy(&ctl->bufQueueCondition);
    ctl->bufQueueCondCreated = 0;
  }
}

// Entries whose request condition was never made are passed over, as there is nothing to post to.
void brix_ReqQueueSignalAll(brix_connection_t* slots, int count) {
  for (int i = 0; i < count; i++) {
    if (slots[i].ioRequest.reqCondCreated) core_IoReqPost(&slots[i].ioRequest);
  }
}

namespace {

// Wakes all waiters, since each may be waiting for a different slot and must test its own again.
// The untyped argument lets core_SlotRelease take this function as a callback.
void announceIdle(void* x) {
  auto* ctl = static_cast<brix_transfer_t*>(x);
  if (ctl->slotIdleCondCreated) pthread_cond_broadcast(&ctl->slotIdleCond);
}

}  // namespace

void brix_SetSlotIdle(brix_transfer_t* ctl, brix_connection_t* slot) {
  // Cleared before the broadcast, so that a woken waiter finds the slot idle. No lock is taken
  // here, while the waiting loops read isactive under controlLock.
  slot->isactive = 0;
  announceIdle(ctl);
}

mover_conn_t* brix_ClaimSlot(brix_transfer_t* ctl) {
  return core_SlotClaim(ctl->connectionList, ctl->connectListSize, &ctl->controlLock, &ctl->controlLock, nullptr,
                       nullptr);
}

void brix_ReleaseSlot(brix_transfer_t* ctl, mover_conn_t* c) {
  core_SlotRelease(ctl->connectionList, ctl->connectListSize, c, &ctl->controlLock, announceIdle, ctl);
}

brix_connection_t* brix_SlotOf(brix_transfer_t* ctl, const mover_conn_t* c) {
  return core_SlotOf(ctl->connectionList, ctl->connectListSize, c);
}

// Call with controlLock held; it is released during the wait and held again on return. Returning
// does not mean that a slot is idle: the wait ends after about 20 ms regardless, so callers loop
// and test again.
void brix_WaitSlotIdle(brix_transfer_t* ctl) {
  if (!ctl->slotIdleCondCreated) {
    // Without the condition this sleeps instead, with the lock dropped so that other threads can
    // get in and change the slot.
    qel_mutex_unlock(&ctl->controlLock);
    usleep(20000);
    qel_mutex_lock(&ctl->controlLock);
    return;
  }
  struct timespec ts;
  // The timed wait wants an absolute time on the clock of the condition, which is the realtime
  // clock as it was made with default attributes.
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_nsec += 20000000;
  // Nanoseconds must stay below one second: 990000000 plus 20000000 is 1010000000, which becomes
  // one second more and 10000000. One carry is enough for so small a step.
  if (ts.tv_nsec >= 1000000000) {
    ts.tv_sec++;
    ts.tv_nsec -= 1000000000;
  }
  qel_cond_timedwait(&ctl->slotIdleCond, &ctl->controlLock, &ts);
}

// Waits for the slots one after another and returns only when each has been seen idle. It raises
// no abort itself, but merely wakes the threads through their requests.
void brix_ShutdownTransferThreads(brix_transfer_t* ctl) {
  brix_run_t* run = ctl->run;
  if (run->opt.brix_debug_level > 3)
    brix_FuncTraceMessage("Entering ", "brix_ShutdownTransferThreads", "", 0, __FILE__, __LINE__);
  for (int i = 0; i < ctl->connectListSize; i++) {
    brix_connection_t& s = ctl->connectionList[i];
    bool told = false;
    qel_mutex_lock(&ctl->controlLock);
    while (s.isactive) {
      // Posted again on every pass, so a thread that goes back to waiting on its request is woken
      // once more.
      if (s.ioRequest.reqCondCreated) core_IoReqPost(&s.ioRequest);
      if (!told && run->opt.brix_debug_level > 1) {
        fprintf(stderr, "/debug/ - waiting on transfer thread entry %d to complete...\n", i);
        told = true;
      }
      brix_WaitSlotIdle(ctl);
    }
    qel_mutex_unlock(&ctl->controlLock);
  }
  if (run->opt.brix_debug_level > 3)
    brix_FuncTraceMessage("Exiting ", "brix_ShutdownTransferThreads", "", 0, __FILE__, __LINE__);
}

// Waits like brix_ShutdownTransferThreads but posts no requests; a thread stuck on a socket is got
// moving by the shutdown below, and only after an abort.
void brix_CleanupTransferThreads(brix_transfer_t* ctl) {
  brix_run_t* run = ctl->run;
  if (run->opt.brix_debug_level > 3)
    brix_FuncTraceMessage("Entering ", "brix_CleanupTransferThreads", "", 0, __FILE__, __LINE__);
  for (int i = 0; i < ctl->connectListSize; i++) {
    brix_connection_t& s = ctl->connectionList[i];
    bool told = false, forced = false;
    qel_mutex_lock(&ctl->controlLock);
    while (s.isactive) {
      // The slot's connections are shut down, not closed: its thread may be
      // about to use a descriptor, and only the thread closes them, so no
      // call meets a closed (or reused) number.
      if (ctl->abortSignalled && !forced) {
        for (int fd : {s.conn.controlSocket, s.conn.listenSocket, s.conn.transferSocket})
          if (fd >= 0) shutdown(fd, SHUT_RDWR);
        forced = true;
      }
      if (!told && run->opt.brix_debug_level > 1) {
        fprintf(stderr, "/debug/ - waiting on thread entry %d to complete...\n", i);
        told = true;
      }
      brix_WaitSlotIdle(ctl);
    }
    qel_mutex_unlock(&ctl->controlLock);
  }
}

// Seconds of wall clock time with a microsecond fraction; setting the system clock shifts the
// difference between two readings.
double brix_GetTimestamp(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return double(tv.tv_sec) + double(tv.tv_usec) / 1000000.0;
}

// The value is a copy taken under the lock and may be out of date by the time the caller looks at
// it. A null record reads as not active.
int brix_GetXferActive(brix_transfer_t* ctl) {
  if (!ctl) return 0;
  qel_mutex_lock(&ctl->controlLock);
  int v = ctl->transfer_active;
  qel_mutex_unlock(&ctl->controlLock);
  return v;
}

int brix_GetXferAborted(brix_transfer_t* ctl) {
  if (!ctl) return 0;
  qel_mutex_lock(&ctl->controlLock);
  int v = ctl->abortSignalled;
  qel_mutex_unlock(&ctl->controlLock);
  return v;
}

void brix_SetXferAborted(brix_transfer_t* ctl, const char* function, const char* file, int line) {
  if (ctl) {
    qel_mutex_lock(&ctl->controlLock);
    // Counts the calls rather than setting a flag, so readers should test for nonzero and not for
    // 1.
    ctl->abortSignalled++;
    qel_mutex_unlock(&ctl->controlLock);
  }
  // Logged after the lock is released, and also when there is no transfer record.
  brix_Log(BRIX_MSG_ERROR, "brix_SetXferAborted called [function %s,line %d,file %s]", function, line,
           file);
}

void brix_FormatXferProgress(uint64_t moved, uint64_t total, char* buf, size_t size) {
  double m = double(moved), t = double(total);
  // Keeps the share at 100% or less when more bytes were moved than the total foresaw.
  if (m > t) m = t;
  double mb = m / 1000000.0;
  // A megabyte is 1000000 bytes here: 2500000 of 10000000 gives "2.5 MB transferred (25.0%)". With
  // a total of zero the percentage is left out, which avoids a division by zero.
  if (t >= 1.0) snprintf(buf, size, "%.1f MB transferred (%.1f%%)", mb, m / t * 100.0);
  else snprintf(buf, size, "%.1f MB transferred ", mb);
}

void brix_DisplayXferProgress(brix_run_t* run, uint64_t moved, uint64_t total) {
  // Shown only when both the isatty2 option and the verbose flag are set.
  if (!run->opt.isatty2 || !(run->opt.brix_option_flags & BRIX_OPT_SLIGHTLY_VERBOSE)) return;
  // Ample room: even the largest 64-bit count takes 16 characters as megabytes, and about 40 with
  // the words and percentage.
  char text[96];
  brix_FormatXferProgress(moved, total, text, sizeof text);
  console_message(text, "");
}
