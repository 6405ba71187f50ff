// The archive transfer: its control record with the buffer pool, queues,
// request entries, locks and flags; reading archive ranges; writing local
// and piped archives.
#ifndef BRIX_XFER_BRIX_XFER_H
#define BRIX_XFER_BRIX_XFER_H

#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <atomic>
#include <type_traits>

#include "brix.h"
#include "brix_blockio.h"
#include "brix_index.h"
#include "brix_pipeline.h"
#include "core_iobuf.h"
#include "core_pool.h"
#include "quor_net.h"
#include "quor_program.h"
#include "quor_types.h"

// Ranges of a buffer left in member files (the store write); its own
// header says what they hold.
struct io_buffer_files;

// The archiver's data buffer: the core buffer first, so that one the pool
// or a queue hands back converts to it, then what only the archiver keeps.
// Every buffer the archiver hands out is one of these.
struct brix_buffer_t {
  io_buffer_t core;
  brix_buffer_t* allNext;  // every buffer of the pool, wherever it is
  void* raw;               // what free() takes for core.buffer
  int32_t bufID;
  int32_t bufSizeBlocks;       // usable 512-byte blocks
  int32_t bufBlocksAllocated;  // blocks promised to reader tasks
  int32_t bufBlocksFilled;
  uint32_t dataRemaining;
  // Local archives: ranges of the buffer whose bytes the kernel already
  // copied into the archive; the writer steps over them.
  int32_t kernelCopied;
  uint32_t kernelAt[4];
  uint32_t kernelLen[4];
  // Archives in the storage service: made for a buffer when it first
  // leaves bytes in a member file, freed with the buffer; null when none
  // was needed.
  struct io_buffer_files* files;
};
static_assert(std::is_standard_layout_v<brix_buffer_t> && offsetof(brix_buffer_t, core) == 0,
              "a core buffer must convert to the archiver's");

inline brix_buffer_t* brix_BufExt(io_buffer_t* b) { return reinterpret_cast<brix_buffer_t*>(b); }
inline const brix_buffer_t* brix_BufExt(const io_buffer_t* b) { return reinterpret_cast<const brix_buffer_t*>(b); }

enum IO_OPERATION { IOP_GET = 1, IOP_PUT = 2, IOP_COPY = 3 };

struct brix_connection_t {
  int conInx;
  int fileOpen;
  int localFD;
  int isactive;
  struct brix_transfer_t* ctl;
  pthread_t threadId;
  mover_conn_t conn;  // the mover's connections, served by the library's engine
  uint64_t fileOffset;
  io_bufreq_t ioRequest;
  double startTime, stopTime, waitFileTime;
  // The piece being sent from a buffer with bytes in member files: the
  // buffer, and its byte at the piece's request offset sendBase.
  io_buffer_t* sendBuf;
  uint32_t sendFrom;
  uint64_t sendBase;
};

// One data socket of an lfx transfer (the gateway's direct data
// connection), and the local side of that transfer.
struct nw_sock_struct_t {
  int connected;
  int poolID;
  int socketFD;
  quor_sockaddr_t socketSockAddr;
};

enum BRIX_XFER_IO_TYPE { RMTIO_FILE = 0, RMTIO_CALLBACK = 1 };
// A send callback hands over the next filled buffer of the transfer ctl (0)
// or stops (non-zero).
typedef int (*lfx_read_callback_t)(struct brix_transfer_t* ctl, io_buffer_t** retBuffer);
struct lfx_file_info_t {
  int ioType;
  int fileOpen;
  int localFD;
  char* localPath;
  struct stat localStat;
  int haveStat;
  uint64_t localSize;
  double fileSize;
  uint64_t currentPos;
  uint64_t currentFillPos;
  int remoteFD;
  char* remotePath;
  uid_t fileUid;
  gid_t fileGid;
  io_bufreq_t lfxBufRequest;
  lfx_read_callback_t readCallback;
  io_buffer_callback_t writeCallback;
  void* writeCallbackCtx;
};

struct brix_pool_t;
struct brix_run_t;

// The last takings of a transfer's buffer-queue lock, a debugging aid read
// from a debugger (or printed when the lock is misused).
struct brix_lock_hist_t {
  struct entry {
    int line;
    long count;
    int flag;  // 1 lock, 0 unlock, -1 condition wait
    char file[50];
  };
  entry stack[20] = {};
  int next = 0;
  long count = 0;
  int state = -1;
};

// One archive transfer. The driver that runs it owns the record from start
// to end and hands it to the transfer's threads (their start argument) and
// callbacks; nothing else can reach it.
//
// Lock order: bufQueueLock, then controlLock, then a request's reqLock; a
// buffer's bufLock under bufQueueLock. The reader pool's locks (lfwLock,
// then a reader's threadMutex) are never held while these are taken. The
// orders are stated on the locks and checked.
//
// While the transfer's threads run (the listen thread and the threads that
// serve its mover connections, the local file thread, the reader pool), a
// field is guarded by the lock named beside it, or atomic, or set by the
// driver before it starts them and only read by them, or one thread's as
// its comment says. Unmarked fields are set before the threads start and
// read-only while they run, or the driver's alone (the list requests'
// counts and addresses, which it sets between requests while no mover
// connection is served).
struct brix_transfer_t {
  brix_run_t* run;  // the run the transfer belongs to
  int archive_fd;
  double startTime;
  double stopTime;
  uint64_t srcOffset;
  uint64_t sinkOffset;
  uint64_t transferLength;
  std::atomic<int> transfer_active;
  int xferOperation;
  uint32_t Flags;
  pthread_t threadID;
  // Taken under bufQueueLock (the abort and active flags are read there);
  // held itself only around a request's reqLock (waking a slot's thread).
  // It guards the slots' isactive too, which the analysis cannot name from
  // a slot.
  qel_mutex_t controlLock QEL_ACQUIRED_AFTER(bufQueueLock) QEL_ACQUIRED_BEFORE(io_bufreq_t::reqLock);
  int ctlMutexCreated;
  pthread_cond_t localFileCond;
  int localFileCondCreated;
  // Broadcast under controlLock whenever a connection slot goes idle, so
  // that waits for transfer threads to end wake when they do.
  pthread_cond_t slotIdleCond;
  int slotIdleCondCreated;
  std::atomic<int> errorResyncFlag;
  std::atomic<int> abortSignalled;
  // The threads that serve the movers' connections: a slot shows idle
  // before its thread is done with the locks, so the record stays until
  // none is left (valid while moverCrewCreated).
  mover_crew_t moverCrew;
  int moverCrewCreated;
  int xferThreadTerminateCount QEL_GUARDED_BY(controlLock);
  int bufCount;
  // First of the record's locks: before controlLock, a buffer's bufLock
  // and a request's reqLock.
  qel_mutex_t bufQueueLock QEL_ACQUIRED_BEFORE(io_buffer_t::bufLock, io_bufreq_t::reqLock);
  int bufQueueLockCreated;
  brix_lock_hist_t lockHist QEL_GUARDED_BY(bufQueueLock);
  pthread_cond_t bufQueueCondition;
  int bufQueueCondCreated;
  brix_buffer_t* bufAll;  // through allNext: freed whatever queue or thread holds them
  io_buffer_t* bufEmptyQueue QEL_GUARDED_BY(bufQueueLock);
  io_buffer_t* bufFillQueue QEL_GUARDED_BY(bufQueueLock);
  io_buffer_t* bufFillQueueTail QEL_GUARDED_BY(bufQueueLock);
  io_buffer_t* bufReadyQueue QEL_GUARDED_BY(bufQueueLock);
  io_bufreq_t* requestQueue QEL_GUARDED_BY(bufQueueLock);
  uint64_t requestedBytes;
  // Read by the listen threads for progress while the driver and the
  // local-file thread move them.
  std::atomic<uint64_t> totalBytesMoved;
  uint64_t bytesMoved;
  // The mover connections read it (the pool's base); it changes only while
  // none is served: the driver's between list requests, the local file
  // thread's in a resynchronisation, once the connections have ended.
  uint64_t currentSrcAddr;
  uint64_t currentFileAddr;
  std::atomic<uint64_t> currentSrcOffset;
  std::atomic<uint64_t> currentSinkOffset;
  // Sent in the current list write from buffers handed back for refilling
  // before the mover confirmed them: when the reply credits less, those
  // bytes must be read again from the member files.
  std::atomic<uint64_t> bytesReleased;
  // Offered to the movers in the current list write, counted before each
  // send: the most its reply can honestly credit.
  std::atomic<uint64_t> bytesOffered;
  int connectListSize;
  brix_connection_t* connectionList;
  int listenSockFD;
  quor_sockaddr_t listenSockAddr;
  pthread_t listenThreadId;
  quor_reqid_t requestId;  // the list request in progress
  // lfx transfers
  int controlSockCount;
  nw_sock_struct_t* controlSockAddr;
  lfx_file_info_t lfxFileInfo;
  std::atomic<int> read_active;
  std::atomic<int> write_active;
  int transfer_result QEL_GUARDED_BY(controlLock);
  // Storage range reads: the consumer of the range, and whether the thread
  // that hands it the buffers still runs.
  io_buffer_callback_t callBack;
  void* callBackCtx;
  std::atomic<int> localFileThreadActive;
  // Where the range's consumer stands: the first archive byte it has not
  // received.
  std::atomic<uint64_t> consumerPos;
  // Storage range reads, under bufQueueLock: the archive address past the
  // bytes the current list read's reply counts (UINT64_MAX while it is
  // out), at or past which no mover connection waits for a buffer; and
  // what the request's movers placed, by offset in the request.
  uint64_t replyEnd QEL_GUARDED_BY(bufQueueLock) = UINT64_MAX;
  mover_cover_t arrived QEL_GUARDED_BY(bufQueueLock);
  // Under bufQueueLock too: the consumer waits for a buffer to hand on;
  // since when every connection has waited for room past the pool while
  // it did (0: not now); and where bytes were dropped for it (UINT64_MAX:
  // none), each connection's from there on.
  int consumerWaits QEL_GUARDED_BY(bufQueueLock) = 0;
  double stallSince QEL_GUARDED_BY(bufQueueLock) = 0;
  uint64_t stallDropAt QEL_GUARDED_BY(bufQueueLock) = UINT64_MAX;
  // The create-side reader pool filling the buffers (brix_reader_pool.h).
  brix_pool_t* pool;
};

// held: how many of the transfer's bytes pass through the buffers' memory.
// Buffers that would hold less than a quarter of their size stay on small
// pages: a huge page is cleared whole for the one header written into it.
int brix_AllocateIoBuffers(brix_transfer_t* ctl, uint64_t held = UINT64_MAX);
// count buffers of bytes each (rounded down to whole blocks, at least one).
int brix_AllocateIoBuffersSized(brix_transfer_t* ctl, int count, int bytes, uint64_t held = UINT64_MAX);
int brix_InitRwBuf(brix_run_t* run, brix_buffer_t* buf, int memType);
int brix_CleanIoBuf(brix_run_t* run, brix_buffer_t* buf);
int brix_CleanupIoBuffers(brix_transfer_t* ctl);
void brix_MoveBuffersToEmptyQueue(brix_transfer_t* ctl);
// Puts buf on the ready queue before the first buffer whose fileOffset is
// equal or greater.
void brix_InsertReadyQueue(brix_transfer_t* ctl, io_buffer_t* buf) QEL_REQUIRES(ctl->bufQueueLock);
int brix_InitConReqEntry(io_bufreq_t* req);
int brix_CleanReqQueueEntry(io_bufreq_t* req);
int brix_InitXferLocks(brix_transfer_t* ctl);
void brix_FreeXferLocks(brix_transfer_t* ctl);
// A list request's sent hook (ctx: the transfer): the threads for the
// archive's movers are made while the gateway works, not as each connects.
void brix_ReadyMoverThreads(void* ctl);
void brix_ReqQueueSignalAll(brix_connection_t* slots, int count);
// Marks a connection slot idle and wakes whoever waits for slots to end.
void brix_SetSlotIdle(brix_transfer_t* ctl, brix_connection_t* slot) QEL_REQUIRES(ctl->controlLock);
// A free mover slot claimed under controlLock (null when all are taken),
// and one given back, waking a wait for an idle slot.
mover_conn_t* brix_ClaimSlot(brix_transfer_t* ctl);
void brix_ReleaseSlot(brix_transfer_t* ctl, mover_conn_t* c);
brix_connection_t* brix_SlotOf(brix_transfer_t* ctl, const mover_conn_t* c);
// Waits (controlLock held) until a slot goes idle, or a short slice passes:
// the slice bounds the wait for a flag that nothing broadcasts.
void brix_WaitSlotIdle(brix_transfer_t* ctl) QEL_REQUIRES(ctl->controlLock);
void brix_ShutdownTransferThreads(brix_transfer_t* ctl);
void brix_CleanupTransferThreads(brix_transfer_t* ctl);
double brix_GetTimestamp(void);
// The flags of ctl read under its controlLock.
int brix_GetXferActive(brix_transfer_t* ctl);
int brix_GetXferAborted(brix_transfer_t* ctl);
// Counts one more abort of ctl (none when null) and logs who asked.
void brix_SetXferAborted(brix_transfer_t* ctl, const char* function, const char* file, int line);
void brix_DisplayXferProgress(brix_run_t* run, uint64_t moved, uint64_t total);
// The progress text shown for those counts (into buf of size bytes).
void brix_FormatXferProgress(uint64_t moved, uint64_t total, char* buf, size_t size);

// ---- reading archive ranges ----

// Reads [startAddr, startAddr + bytesToRead) of an open local archive
// through two buffers, one being filled while the other is consumed, and
// hands each to callback in order. 0 when the whole range was delivered;
// -1 when the archive could not be positioned or read, ended before the
// range did, or the consumer stopped the read. *xferTime gets the seconds.
int brix_CopyFromLocalArchive(brix_run_t* run, int archiveFd, uint64_t startAddr, uint64_t bytesToRead,
                              io_buffer_callback_t callback, void* ctx, double* xferTime);
// The buffers stay from one range to the next; this frees them (an
// operation that read ranges calls it once at its end).
void brix_LocalReadRelease(brix_run_t* run);

// How a create opens a member's file to read it: a link that took the
// listed file's place after the walk is not followed (its target would be
// archived under the file's name), unless the walk followed links too.
inline int brix_MemberOpenFlags(uint32_t optionFlags) {
  return O_RDONLY | O_NONBLOCK | O_CLOEXEC | ((optionFlags & BRIX_OPT_FOLLOW_LINKS) ? 0 : O_NOFOLLOW);
}

// ---- local and piped archives ----
int brix_CopyToLocalArchive(brix_run_t* run, double* xferTime, int* threadsUsed);
int copyLocalFile(brix_run_t* run, int archiveFd, int64_t indexOrdinal, const bif_entry_t* indexEntry);
// The byte offset in the archive the local writer has reached.
uint64_t brix_LocalArchiveOffset(brix_run_t* run);

#endif
