// The create-side reader pool: reader threads fill transfer buffers in
// archive order for the manager (brix_pool_manager.cpp), which walks the
// temporary index; the readers are brix_pool_readers.cpp, what the buffers go
// to brix_pool_sinks.cpp. Here: the pool's start and end, the readers
// started as the manager needs them, and the queue of member records the
// local archive's writer takes.
#include <errno.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "brix_pool_internal.h"
#include "quor_program.h"

namespace brix_pool {
namespace {

// Every member record gone: none is in a task or waiting for the writer.
void dropMembers(brix_pool_t* P) QEL_REQUIRES(P->lfwMemberLock) {
  // The queue and the free list hold pointers to records, so both are emptied along with the
  // blocks and neither keeps a pointer from before.
  P->lfwMembers.clear();
  P->lfwFreeMembers.clear();
  P->lfwMemberBlocks.clear();
}

void resetPool(brix_pool_t* P) {
  P->lfwThreadHighWater = 0;
  qel_mutex_lock(&P->lfwLock);
  P->lfwCompletedTasks = nullptr;
  P->lfwCompletionCount = 0;
  P->lfwActiveThreads = 0;
  qel_mutex_unlock(&P->lfwLock);
  // The flag goes down before the totals are cleared, since brix_LfwHandedAll takes the totals as
  // final once it sees the flag set.
  P->lfwAllHanded.store(false);
  P->lfwBatchesActive = 0;
  P->lfwHandedBytes = 0;
  P->lfwHandedEntries = 0;
  qel_guard_t g(P->lfwMemberLock);
  dropMembers(P);
}

// Starts only the first few readers, but sizes the table for the highest number allowed. A failure
// leaves X->pool and the readers already running in place; brix_EndThreadPool is what takes them
// down.
int startPool(brix_transfer_t* X) {
  brix_pool_t* P = X->pool;
  if (X->run->opt.brix_debug_level > 3) brix_FuncTraceMessage("Entering ", "brix_InitThreadPool", "", 0, __FILE__, __LINE__);
  resetPool(P);
  int count = X->run->opt.brix_max_threads > 0 ? X->run->opt.brix_max_threads : 1;
  // Each reader thread is given a pointer to its own entry, so the table has its full size from
  // the start and never moves when readers are added.
  P->lfwThreadTable = static_cast<lfw_ctl_t*>(BRIX_CALLOC(size_t(count), sizeof(lfw_ctl_t)));
  if (!P->lfwThreadTable) return -1;
  P->lfwThreadCount = 0;
  pthread_attr_t attr;
  // This attribute object only tries out the stack size, before any reader exists; startReader
  // makes its own from lfwStackSize.
  if (pthread_attr_init(&attr) != 0 ||
      pthread_attr_setstacksize(&attr, size_t(std::max<long>(X->run->opt.brix_thread_stacksize, 65536))) != 0) {
    brix_Log(BRIX_MSG_ERROR, "[brix_InitThreadPool] Thread entry %d - pthread_mutex_init/pthread_cond_init error %d at line %d\n",
             0, errno, __LINE__);
    brix_SetExitCode(BRIX_EX_OSERR);
    return -1;
  }
  pthread_attr_destroy(&attr);
  P->lfwThreadCapacity = count;
  // A setting below 65536 is raised to it: 16384 gives 65536, while 1048576 stays as it is.
  P->lfwStackSize = size_t(std::max<long>(X->run->opt.brix_thread_stacksize, 65536));
  int result = 0;
  for (int i = 0; i < std::min(count, LFW_READERS_AT_START); i++) {
    if (startReader(X, true) != 0) {
      result = -1;
      break;
    }
    sched_yield();
  }
  return result;
}

}  // namespace

// Request and state change under one hold of threadMutex, so a reader that wakes cannot see the
// new state with the old request. Anything else the request needs must be in the task before this
// call.
void sendRequest(lfw_ctl_t* s, int request, int state) {
  qel_mutex_lock(&s->threadMutex);
  s->task.request = request;
  s->threadState = state;
  pthread_cond_signal(&s->threadCond);
  qel_mutex_unlock(&s->threadMutex);
}

// Starts the reader at the table's next place: 0, or -1 (said when tell).
int startReader(brix_transfer_t* X, bool tell) {
  brix_pool_t* P = X->pool;
  // The count is the index of the next free entry and rises only once the thread exists. A failed
  // start therefore leaves the entry for another try, and brix_EndThreadPool joins only threads
  // that were created. The caller must keep the count below lfwThreadCapacity, which is not
  // checked here.
  int i = P->lfwThreadCount;
  lfw_ctl_t* s = &P->lfwThreadTable[i];
  s->tableInx = i;
  s->xfer = X;
  int rc = pthread_mutex_init(&s->threadMutex, nullptr);
  if (rc == 0) {
    rc = pthread_cond_init(&s->threadCond, nullptr);
    if (rc != 0) pthread_mutex_destroy(&s->threadMutex);
  }
  if (rc == 0) {
    qel_mutex_lock(&s->threadMutex);
    // Set before the thread is created, so that a new reader finds a valid state however early it
    // runs.
    s->threadState = LFW_WAITING;
    qel_mutex_unlock(&s->threadMutex);
  }
  if (rc != 0) {
    if (tell) {
      brix_Log(BRIX_MSG_ERROR, "[brix_InitThreadPool] Thread entry %d - pthread_mutex_init/pthread_cond_init error %d at line %d\n",
               i, rc, __LINE__);
      brix_SetExitCode(BRIX_EX_OSERR);
    }
    return -1;
  }
  pthread_attr_t attr;
  bool attrOk = pthread_attr_init(&attr) == 0;
  if (attrOk && pthread_attr_setstacksize(&attr, P->lfwStackSize) == 0 &&
      ozugw_ThreadCreate(&s->threadID, &attr, lfwThread, s) == 0) {
    pthread_attr_destroy(&attr);
    P->lfwThreadCount = i + 1;
    return 0;
  }
  if (tell) brix_Log(BRIX_MSG_ERROR, "***Errno=%d - failed to create thread[%d]at line %d\n", errno, i, __LINE__);
  if (attrOk) pthread_attr_destroy(&attr);
  pthread_cond_destroy(&s->threadCond);
  pthread_mutex_destroy(&s->threadMutex);
  return -1;
}

}  // namespace brix_pool

int brix_InitThreadPool(brix_transfer_t* X, const brix_pool_sink_t* sink) {
  X->pool = new (std::nothrow) brix_pool_t();
  if (!X->pool) {
    brix_MallocError("brix_InitThreadPool", "new", sizeof(brix_pool_t), __FILE__, __LINE__);
    return -1;
  }
  // The sink is copied, and before the first reader starts, because readers may run at once.
  X->pool->lfwSink = *sink;
  using namespace brix_pool;
  return startPool(X);
}

int brix_LfwTakeMembers(brix_transfer_t* X, uint64_t end, brix_pool_member_t** out, int max) {
  brix_pool_t* P = X->pool;
  qel_guard_t g(P->lfwMemberLock);
  int n = 0;
  while (n < max && !P->lfwMembers.empty()) {
    brix_pool_member_t* m = P->lfwMembers.front();
    // Offset and length are in 512-byte blocks: a member at block 10 with 5 blocks ends at byte
    // 7680, so it is taken for an end of 7680 but not of 7679. The first member not yet complete
    // stops the loop, which keeps the records in order.
    if ((uint64_t(m->inxEntry.bent_offset) + uint64_t(m->inxEntry.bent_blocks)) * 512 > end) break;
    P->lfwMembers.pop_front();
    out[n++] = m;
  }
  return n;
}

void brix_LfwGiveBackMembers(brix_transfer_t* X, brix_pool_member_t* const* done, int n) {
  brix_pool_t* P = X->pool;
  qel_guard_t g(P->lfwMemberLock);
  // The records go back last first, which leaves done[0] at the back of the free list.
  for (int i = n; i > 0; i--) P->lfwFreeMembers.push_back(done[i - 1]);
}

bool brix_LfwHandedAll(brix_transfer_t* X, uint64_t* bytes, int64_t* entries) {
  brix_pool_t* P = X->pool;
  // While the flag is down, bytes and entries are left untouched.
  if (!P->lfwAllHanded.load()) return false;
  *bytes = P->lfwHandedBytes;
  *entries = P->lfwHandedEntries;
  return true;
}

int brix_EndThreadPool(brix_transfer_t* X) {
  using namespace brix_pool;
  brix_pool_t* P = X->pool;
  if (!P) return 0;
  // All readers are told to quit before the first join, so they wind down side by side instead of
  // one after another.
  for (int i = 0; i < P->lfwThreadCount; i++) sendRequest(&P->lfwThreadTable[i], LFW_QUIT, LFW_ASSIGNED);
  for (int i = 0; i < P->lfwThreadCount; i++) {
    pthread_join(P->lfwThreadTable[i].threadID, nullptr);
    pthread_cond_destroy(&P->lfwThreadTable[i].threadCond);
    pthread_mutex_destroy(&P->lfwThreadTable[i].threadMutex);
  }
  free(P->lfwThreadTable);
  // The mark starts at 0, so a pool always reports at least 1 and the result 0 is left to mean
  // that there was no pool.
  int used = P->lfwThreadHighWater + 1;
  {
    // The inner block releases the lock before the pool that contains it is deleted.
    qel_guard_t g(P->lfwMemberLock);
    dropMembers(P);
  }
  // With the pointer cleared, a second call returns 0 and the wake functions below do nothing.
  X->pool = nullptr;
  delete P;
  return used;
}

// The record's locks are taken where they were made: without them nothing
// else reaches the record, which the analysis cannot follow.
int brix_StopPoolTransfer(brix_transfer_t* X, int result, pthread_t mgr, bool mgrStarted, bool poolStarted)
    QEL_NO_THREAD_SAFETY_ANALYSIS {
  if (X->ctlMutexCreated) qel_mutex_lock(&X->controlLock);
  // The transfer is marked as ended before anyone is woken, so that a waiter looking again finds
  // the new state.
  X->transfer_active = 0;
  if (result != 0) X->abortSignalled++;
  if (X->ctlMutexCreated) qel_mutex_unlock(&X->controlLock);
  if (X->bufQueueLockCreated) {
    qel_mutex_lock(&X->bufQueueLock);
    pthread_cond_broadcast(&X->bufQueueCondition);
    qel_mutex_unlock(&X->bufQueueLock);
  }
  brix_LfwBroadcastCondition(X);
  // The manager uses the pool, so it has to be gone before the pool is freed; the wakes above come
  // first because a manager still asleep would never be joined.
  if (mgrStarted) pthread_join(mgr, nullptr);
  return poolStarted ? brix_EndThreadPool(X) : 0;
}

void brix_LfwBroadcastCondition(brix_transfer_t* X) {
  brix_pool_t* P = X->pool;
  if (!P) return;
  qel_mutex_lock(&P->lfwLock);
  pthread_cond_broadcast(&P->lfwCondition);
  qel_mutex_unlock(&P->lfwLock);
}

void brix_LfwSignalCondition(brix_transfer_t* X) {
  brix_pool_t* P = X->pool;
  if (!P) return;
  qel_mutex_lock(&P->lfwLock);
  pthread_cond_signal(&P->lfwCondition);
  qel_mutex_unlock(&P->lfwLock);
}
