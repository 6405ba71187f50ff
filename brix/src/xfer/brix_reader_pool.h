// The create-side reader pool: reader threads fill transfer buffers in
// archive order from the temporary index, for any pipeline that sends the
// ready buffers on: the storage write, the gateway file-system write and
// the local archive's writer.
#ifndef BRIX_XFER_BRIX_READER_POOL_H
#define BRIX_XFER_BRIX_READER_POOL_H

#include <pthread.h>
#include <stdint.h>
#include <sys/stat.h>

#include "brix_xfer.h"

enum LFW_STATES { LFW_WAITING = 0, LFW_ASSIGNED = 1, LFW_ACTIVE = 2, LFW_CMD_COMPLETE = 3 };
enum LFW_TASKS {
  LFW_QUIT = 1,
  LFW_IDLE = 2,
  LFW_GO_IDLE = 3,
  LFW_TAR_HDR = 4,
  LFW_ZERO_BLK = 5,
  LFW_READ_FILE = 6,
  LFW_READ_FIRST = 7,
  LFW_READ_CONT = 8,
  LFW_READ_LAST = 9,
  LFW_READ_PART = 10,  // a middle piece of a member another reader holds
  LFW_READ_BATCH = 11,  // whole members, one after another in one buffer
};
enum IXENTRY_STATES { IX_READ_ENTRY = 0, IX_ASSIGN_TASK = 1, IX_ASSIGN_BUFFERS = 2, IX_EOF_REACHED = 3 };

// What the readers learn of one member of a local archive. The archive's
// writer tells it (warnings, member table) once the member's last block is
// written, so members are told in archive order.
struct brix_pool_member_t {
  long indexEntryNumber;
  bif_entry_t inxEntry;
  int bufOffset;    // of its header in the batch's buffer
  int openErr;      // errno of a failed open; the member is then a placeholder
  int statErr;      // errno of a failed look at its size: its data are zeros
  int readErr;      // errno of a failed read, at readErrOffset of its data
  uint64_t readErrOffset;
  uint64_t curSize;  // the file's size as seen while it was read
  uint64_t got;      // data bytes read from it, at most its index size
  int changed;       // its status before and after the read differ
  int haveAfter;
  struct stat before;
  struct stat afterRead;  // its status once read (a batch's members: with rmlocal only)
  uint32_t fileCRC;       // of its data as archived: the bytes read, then zeros
};

constexpr int LFW_BATCH_MAX = 256;

struct lfw_task_t {
  int taskState;
  int request;
  long indexEntryNumber;
  uint32_t fileCRC;
  bif_entry_t inxEntry;
  int64_t totalBlocks;
  int64_t blocksToSkip;
  int64_t blocksAssigned;
  int reqBlocks;
  io_buffer_t* reqBuffer;
  int reqOffset;
  int gpfsFile;
  int streamFile;  // not a regular file: read in order, by one reader
  int eofHit;
  int readError;
  int fileNotOpened;
  int fileModified;
  int fileSizeChanged;
  int bufOffset;
  int response;
  int rplyBlocks;
  // Where the piece's data starts in the member file. memberFd: the member
  // reader's descriptor (set at its first piece), or a piece reader's own
  // duplicate of it, which that reader closes.
  uint64_t dataOffset;
  int memberFd;
  int helper;
  // Local archives: the members of a batch, or the one member read piece
  // by piece (records the writer tells in order).
  brix_pool_member_t* members[LFW_BATCH_MAX];
  int memberCount;
};

// A reader. threadState changes under threadMutex and says whose task is:
// the manager's while the reader waits or has completed it, the reader's
// while it is assigned or active. next links it on the pool's completed
// list (under the pool's lfwLock).
struct lfw_ctl_t {
  lfw_ctl_t* next;
  brix_transfer_t* xfer;  // the transfer whose buffers the reader fills
  pthread_t threadID;
  int tableInx;
  int threadState QEL_GUARDED_BY(threadMutex);
  lfw_task_t task;
  qel_mutex_t threadMutex;
  pthread_cond_t threadCond;
};

// What the pool's buffers go to: all that differs between the pipelines
// that send them on and the archive's writer on this host.
struct brix_pool_sink_t {
  // The writer tells each member once its blocks are written: small members
  // are read in batches, each member's outcome is kept for the writer
  // (brix_LfwTakeMember), and a member that fails after its header is
  // padded with zeros. Otherwise the manager tells each member as its last
  // piece goes out, and a failure ends the transfer.
  bool writerTells;
  // Idle readers read middle pieces of a large member beside its reader.
  bool sharedPieces;
  // Takes the data of a piece (data bytes of the member of size Z, from
  // offset T; done of them already there) some other way than through the
  // buffer: the bytes taken, 0 for none. Null: every byte goes through.
  uint64_t (*takeData)(const brix_pool_sink_t* sink, lfw_task_t* t, int fd, const char* path, uint64_t Z, uint64_t T,
                       uint64_t data, uint64_t done);
  // The archive a large member is copied into by the kernel, its address 0
  // at copyBase (-1: none).
  int copyFd;
  uint64_t copyBase;
};
// The pipelines that send the buffers on (storage, gateway file system);
// fromFiles: the data of large members stay in their files for the movers
// (brix_store_files.h).
brix_pool_sink_t brix_LfwSendSink(bool fromFiles);
// How many of the archive's bytes pass through the buffers (of bufferBytes
// each) of a send sink made fromFiles: at least all but the data of the
// members sent from their files. Only members a buffer long or more are
// counted as sent from there: a buffer then holds parts of two of them at
// most, while members packed many to a buffer are read in past its few
// ranges.
uint64_t brix_LfwBytesInBuffers(const brix_run_t* run, uint64_t bufferBytes);
// The local archive's writer; archiveFd >= 0: large members go from their
// files straight to their place in it, address 0 at byte base.
brix_pool_sink_t brix_LfwWriterSink(int archiveFd, uint64_t base);
// Starts brix_max_threads readers for the transfer X, filling its buffers
// for sink (0, or -1 with the reason logged).
int brix_InitThreadPool(brix_transfer_t* X, const brix_pool_sink_t* sink);
// Ends and joins the readers and frees the pool (after the manager ended):
// the most readers that were busy at once (0: no pool).
int brix_EndThreadPool(brix_transfer_t* X);
// Ends a transfer fed by the pool: marks it inactive (aborted when result
// is not 0), wakes whoever waits on its buffers and on the readers, joins
// the manager and ends the pool, each only where it was started: what
// brix_EndThreadPool returned, or 0.
int brix_StopPoolTransfer(brix_transfer_t* X, int result, pthread_t mgr, bool mgrStarted, bool poolStarted);
// The manager thread: its argument is the transfer record; it fills and
// queues buffers until the transfer ends or is aborted, and carries out
// the data side of a resynchronisation when errorResyncFlag is set.
void* brix_LocalFileMgrThread(void* arg);
// Wake the manager of X's pool (none when it has no pool).
void brix_LfwBroadcastCondition(brix_transfer_t* X);
void brix_LfwSignalCondition(brix_transfer_t* X);
// Local archives: the oldest member records (at most max, in archive order)
// whose blocks all end at or before archive address end, taken off the
// queue into out; how many. The caller owns them until it gives them back.
int brix_LfwTakeMembers(brix_transfer_t* X, uint64_t end, brix_pool_member_t** out, int max);
void brix_LfwGiveBackMembers(brix_transfer_t* X, brix_pool_member_t* const* done, int n);
// Once the manager has handed out the closing block and queued every
// buffer: the archive bytes it handed out and the index entries it read
// (closing entry excluded); before that, false.
bool brix_LfwHandedAll(brix_transfer_t* X, uint64_t* bytes, int64_t* entries);

#endif
