// What the reader pool's own files share (the pool, its readers, its
// manager and its sinks): the pool record and the few helpers more than one
// of them calls. Nothing outside the pool includes it.
#ifndef BRIX_XFER_BRIX_POOL_INTERNAL_H
#define BRIX_XFER_BRIX_POOL_INTERNAL_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "brix_reader_pool.h"
#include "brix_run.h"

// The pool of one transfer (brix_transfer_t's pool), from brix_InitThreadPool to
// brix_EndThreadPool.
struct brix_pool_t {
  // Lock order: lfwLock before a reader's threadMutex, never the other way
  // (a thread holding a reader's threadMutex lets it go before taking
  // lfwLock); neither is held while the transfer record's locks are taken.
  qel_mutex_t lfwLock QEL_ACQUIRED_AFTER(brix_transfer_t::bufQueueLock, brix_transfer_t::controlLock)
      QEL_ACQUIRED_BEFORE(lfw_ctl_t::threadMutex) = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t lfwCondition = PTHREAD_COND_INITIALIZER;
  lfw_ctl_t* lfwThreadTable = nullptr;
  int lfwThreadCount = 0;
  // Readers are started as the manager needs them, up to the table's size.
  int lfwThreadCapacity = 0;
  size_t lfwStackSize = 0;
  lfw_ctl_t* lfwCompletedTasks QEL_GUARDED_BY(lfwLock) = nullptr;
  int lfwCompletionCount QEL_GUARDED_BY(lfwLock) = 0;
  int lfwActiveThreads QEL_GUARDED_BY(lfwLock) = 0;
  int lfwThreadHighWater = 0;  // under lfwLock while the readers run
  // What the buffers go to, set before the readers start.
  brix_pool_sink_t lfwSink = {};
  // Archives whose writer tells the members: member records in archive
  // order. The manager appends, readers fill the ones their task names, the
  // writer takes them once their blocks are out. A record taken goes back to
  // the free ones, so the few thousand in flight are used again, in cache,
  // rather than allocated member by member.
  qel_std_mutex_t lfwMemberLock QEL_ACQUIRED_AFTER(lfwLock, lfw_ctl_t::threadMutex);
  std::deque<brix_pool_member_t*> lfwMembers QEL_GUARDED_BY(lfwMemberLock);
  std::vector<brix_pool_member_t*> lfwFreeMembers QEL_GUARDED_BY(lfwMemberLock);
  std::vector<std::unique_ptr<brix_pool_member_t[]>> lfwMemberBlocks QEL_GUARDED_BY(lfwMemberLock);
  std::atomic<bool> lfwAllHanded{false};
  uint64_t lfwHandedBytes = 0;
  int64_t lfwHandedEntries = 0;
  // Batches being read (the manager alone counts them).
  int lfwBatchesActive = 0;
};

namespace brix_pool {

inline bool crcOn(const brix_run_t* run) { return (run->opt.brix_option_flags & BRIX_OPT_CRC) != 0; }

// Batches read at once. Small members come mostly from one directory: more
// readers in it cost CPU in the kernel's locks and in wakes without making
// the archive sooner. The manager alone counts them.
constexpr int LFW_BATCH_READERS = 2;
// Readers started with the pool; the others as the manager needs them.
constexpr int LFW_READERS_AT_START = LFW_BATCH_READERS + 1;

inline bool isDataType(uint32_t type) { return type == BTO_FILE || type == BTO_HARDLINK; }

// Starts the reader at the table's next place: 0, or -1 (said when tell).
int startReader(brix_transfer_t* X, bool tell);
// A reader's thread: its argument is its lfw_ctl_t.
void* lfwThread(void* arg);
void sendRequest(lfw_ctl_t* s, int request, int state);

}  // namespace brix_pool

#endif
