// The shell's transfer record and its companions, private to the transfer
// engine. One record carries one file: both ends, the method, the range,
// the counters the progress line reads, the mover connection slots and the
// buffers through which the data passes.
//
// Lock order: bufQueueLock before a buffer's bufLock and before a request's
// reqLock; a buffer's bufLock before abortLock. abortLock and controlLock
// are leaves; the transfer-table lock is never held while a record lock is
// taken. The orders are stated on the locks (QEL_ACQUIRED_AFTER) and
// checked; that the two leaves never nest the analysis cannot say.
#ifndef OZU_XFER_RECORD_H
#define OZU_XFER_RECORD_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <type_traits>
#include <vector>

#include "core_epochhold.h"
#include "core_iobuf.h"
#include "core_pool.h"
#include "ozu_threads.h"
#include "core_util.h"
#include "core_xfercore.h"
#include "pdata.h"
#include "quor_hash.h"
#include "quor_iod_clnt.h"
#include "quor_net.h"
#include "quor_program.h"
#include "quor_types.h"
#include "xfer_job.h"

#define OZU_CONNECT_SLOTS 64

typedef enum TRANSFER_T_STATE {
  TRANSFER_ENTRY_FREE = 0,
  TRANSFER_ENTRY_RESERVED = 1,
  TRANSFER_ENTRY_ACTIVE = 2,
} TRANSFER_T_STATE;

typedef enum IO_OPERATION { IOP_GET = 1, IOP_PUT = 2, IOP_COPY = 3 } IO_OPERATION;

typedef enum IO_XFER_TYPE {
  IOMODE_IOD = 1,
  IOMODE_RW = 2,
  IOMODE_RWX = 3,
  IODMODE_TA = 4,
  IODMODE_LFM = 5,
  IOMODE_LOCAL = 6,
} IO_XFER_TYPE;

typedef enum IO_SOCK_CREATOR { SERVER_SIDE_SOCKET = 1, CLIENT_SIDE_SOCKET = 2 } IO_SOCK_CREATOR;

// The shell's data buffer: the core buffer first, so that one the pool or a
// queue hands back converts to it, then the size and data pointer as first
// allocated, which a window into the buffer gives back. Every buffer the
// shell hands out is one of these.
struct ozu_buffer_t {
  io_buffer_t core;
  unsigned char *iobuf;  // the block as allocated
  int32_t bufSizeSave;
  unsigned char *bufferSave;
};
static_assert(std::is_standard_layout_v<ozu_buffer_t> && offsetof(ozu_buffer_t, core) == 0,
              "a core buffer must convert to the shell's");

inline ozu_buffer_t *ozu_BufExt(io_buffer_t *b)
{
  return reinterpret_cast<ozu_buffer_t *>(b);
}

struct transfer;

// A mover connection slot: isactive changes under the record's abortLock
// (a slot's lock the analysis cannot name from here); the rest is the
// thread that serves the slot's, from its claim to its release.
typedef struct connection_info {
  int32_t conInx;
  int32_t isactive;
  struct transfer *ctl;
  mover_conn_t conn;  // the mover's connections, served by the library's engine
  io_bufreq_t ioRequest;
  double startTime, stopTime, waitFileTime;
} connection_info_t;

typedef struct nw_sock_struct {
  int32_t connected;
  int32_t poolID;
  int32_t socketFD;
  quor_sockaddr_t socketSockAddr;
} nw_sock_struct_t;

typedef struct local_file_info {
  int32_t fileOpen;
  char *localPath;
  int32_t localFD;
  uint64_t localSize;
  uint64_t currentPos;
  FILE *localFileStruct;
  struct stat localStat;
  int32_t haveStat;
  int32_t pipedFile;
  int32_t inOrder;  // an opened sink that cannot seek (a FIFO, a terminal): written in order
  int32_t stdinoutFlag;
  int32_t ownStdio;  // localFD is the transfer's own non-blocking opening of
                     // standard input or output, closed with the transfer
  int32_t gpfsFlag;
  int32_t pipeStatus;  // the piped command's wait status once closed, else -1
  int32_t noFollow;    // a symbolic link at localPath is replaced, never written through
  int32_t closeErrno;  // why the last close of the local file failed, else 0
} local_file_info_t;

typedef struct quor_file_info {
  int32_t conHandle;
  int32_t fileOpen;
  char *quorPath;
  int32_t quorFD;
  uint64_t currentPos;
  quor_xfileattr_t attrs;
  struct stat lfxAttrs;
  int32_t haveAttrs;
  int32_t cosID;
  quor_cos_hints_t hintsIn;
  quor_cos_priorities_t hintsPri;
  quor_cos_hints_t hintsOut;
} quor_file_info_t;

typedef struct ozu_uda_hash {
  int32_t ozuCksumType;
  uint64_t hashedBytes;
  uint64_t lastSyncOffset;
  int32_t hashLen;
  unsigned char *hashValue;
  quor_hash_t theHash;
} ozu_uda_hash_t;

// Who touches what. The job's worker thread owns the record: it fills it
// before it starts a phase's threads (a parallel phase's local file thread,
// its mover connections thread and the threads that serve each mover
// connection; a regular transfer's or a copy's reader and writer) and reads
// what they leave once it has joined them. While they run, a field is
// either guarded by the lock named beside it, or atomic, or set before
// they start and only read by them, or, where its comment says so, one
// thread's own. Unmarked fields are set before a phase's threads start
// and read-only while they run, or the worker's alone. The progress line
// and the give-up watch (queues.cpp) read atomics only.
typedef struct transfer {
  struct transfer *next;  // under the transfer-table lock
  int32_t xferSerialNumber;
  pthread_t threadID;
  int32_t xferSizeIndex;
  std::atomic<int32_t> busystate;
  int32_t serverRunmode;
  int32_t xferOperation;
  uint32_t Flags;
  std::atomic<uint64_t> srcOffset;
  uint64_t sinkOffset;
  std::atomic<uint64_t> transferLength;
  // From the job: the stored file's connection (a copy's source; the
  // sink's is sinkConn), the command's settings and output.
  xfer_conn_t conn;
  xfer_conn_t sinkConn;
  xfer_settings_t settings;
  xfer_output_t out;
  int32_t srcMode;
  int32_t backupMade;
  char *backupPath;
  // A whole file goes to this name beside its target and is renamed into
  // place once whole and checked (sink_temp.cpp); null: written in place.
  char *sinkTemp;
  char *sinkTarget;     // the name sinkTemp replaces, when not the record's own
  int32_t sinkExisted;  // the target was there before the transfer
  int32_t sinkTempMade; // the gateway created sinkTemp: 1 (an open of it came
                        // back), 0, or -1 (the create's answer was lost)
  int32_t sinkInPlace;  // the existing target itself is written: a failure leaves it cut short
  // The errno of a data connection that failed at the sink's last open,
  // after the gateway had opened (made or emptied) the file; 0: none.
  int32_t sinkOpenBroken;
  // A get's file written in place is dated at the epoch until it is whole
  // (core_epochhold.h).
  core_epoch_hold_t sinkHold;
  int32_t sinkKept;     // sinkTemp took what the target keeps written in place, its mode among them
  int32_t sinkRenameUnknown;  // sinkTemp's rename went unanswered and no look told whether it was done
  // Given up on after the user's interrupt while nothing moved: its
  // gateway does not answer, so nothing more is asked of it.
  std::atomic<int32_t> abandoned;
  // A get's copy is being put in place, every byte and the gateway's last
  // answer in: a give-up from then on passes it by (ozu_ClaimCommit).
  std::atomic<int32_t> committing;
  // A write waits for room on a full local disk: given up on then, it is
  // the disk that was waited for, not the gateway.
  std::atomic<int32_t> waitingForRoom;
  // The data phase waits on its movers (a give-up then says so, not that
  // the gateway is silent): connections waiting for a pool buffer (kept
  // with bufWaiters), a get's reply in while its movers' bytes are
  // awaited, and mover connections being served: while one is open the
  // list read's reply waits for that mover, which may have stopped
  // sending while the gateway answers all else.
  std::atomic<int32_t> moverBufWaits;
  std::atomic<int32_t> moverBytesAwaited;
  std::atomic<int32_t> moverConnsServing;
  // A storage write the gateway answered with an error (EIO, no space)
  // is being made again (1, until one goes through); after an interrupt
  // that is ended (2) and the file fails, its gateway still asked to clean
  // up.
  std::atomic<int32_t> retryWait;
  // A local pipe, FIFO or terminal gives nothing to read or takes nothing
  // more: after an interrupt, it is that side that is stopped
  // (pipeStopped), not the gateway given up on.
  std::atomic<int32_t> waitingOnPipe;
  std::atomic<int32_t> pipeStopped;
  // The local pipe command is waited for to end: the shell's own wait.
  std::atomic<int32_t> waitingForCommand;
  // Set before a phase starts; a put's local file thread keeps currentPos
  // while it runs (its readers only pread).
  local_file_info_t localFile;
  quor_file_info_t quorFile;
  quor_file_info_t *quor2ndFile;
  std::atomic<int32_t> transfer_active;
  std::atomic<int32_t> abortSignalled;
  int32_t abortMutexCreated;
  qel_mutex_t abortLock QEL_ACQUIRED_AFTER(bufQueueLock, io_buffer_t::bufLock, io_bufreq_t::reqLock);
  int32_t abortConditionCreated;
  pthread_cond_t abortCondition;
  // eventfd that wakes the mover connections thread when the phase ends,
  // rather than after its poll's slice (valid while connWakeCreated).
  int32_t connWakeCreated;
  int32_t connWakeFd;
  // The threads that serve the movers' connections (valid while
  // moverCrewCreated); the phase ends when none is left.
  int32_t moverCrewCreated;
  mover_crew_t moverCrew;
  int32_t ioMode;
  int32_t stripeWidth;
  int32_t bufSize;
  // Set by the worker before each list request goes out, read by the
  // threads that serve its movers.
  quor_reqid_t requestId;
  int32_t controlSockCount;
  nw_sock_struct_t *controlSockAddr;
  pthread_t controlThreadId;
  // With GapBytes, gapHit and bytesMoved: the worker's, or a remote copy's
  // read thread's while it runs (its write side reads them once it joined
  // it).
  uint64_t rwListFlags;
  int32_t ctlMutexCreated;
  qel_mutex_t controlLock QEL_ACQUIRED_AFTER(bufQueueLock, io_buffer_t::bufLock, io_bufreq_t::reqLock);
  int32_t localFileCondCreated;
  pthread_cond_t localFileCond;
  uint64_t requestedBytes;  // as requestId
  // The worker's; in a regular transfer the writer thread's while it runs.
  uint64_t totalBytesMoved;
  uint64_t bytesMoved;
  int32_t iorReceived QEL_GUARDED_BY(abortLock);
  uint64_t xferThreadBytes QEL_GUARDED_BY(abortLock);
  mover_cover_t arrived QEL_GUARDED_BY(abortLock);  // a get's request offsets placed
  int32_t gapHit;
  uint64_t GapBytes;
  std::atomic<uint64_t> currentSrcAddr;
  uint64_t currentFileAddr;
  std::atomic<uint64_t> currentSrcOffset;
  std::atomic<uint64_t> currentSinkOffset;  // also moved by the local file thread
  // A get's bytes in from its data connection, ahead of the sink: a stall
  // watch sees a buffer that fills slowly as moving.
  std::atomic<uint64_t> bytesArrived;
  int32_t connectionCount;
  connection_info_t *connectionList;
  int32_t connectListSize;
  std::atomic<int32_t> localFileThreadActive;
  int32_t bufCount;
  // The pool's buffers lie in one mapping, released whole.
  unsigned char *poolBase;
  size_t poolLen;
  bool poolHuge;  // offered to the kernel as huge pages
  int32_t bufQueueLockCreated;
  qel_mutex_t bufQueueLock QEL_ACQUIRED_BEFORE(io_buffer_t::bufLock, io_bufreq_t::reqLock);
  int32_t bufQueueCondCreated;
  pthread_cond_t bufQueueCondition;
  io_buffer_t *bufEmptyQueue QEL_GUARDED_BY(bufQueueLock);
  io_buffer_t *bufReadyQueue QEL_GUARDED_BY(bufQueueLock);
  io_bufreq_t *requestQueue QEL_GUARDED_BY(bufQueueLock);
  // A get into a sink that takes writes at any place (a file, a device
  // that seeks): the connection that filled a buffer writes it at its
  // place, not in the file's order; the local file thread keeps the order
  // of what follows (the digest, the buffers' numbering) and writes only
  // what no connection filled whole. Into a pipe or another sink that
  // takes bytes only in order, the local file thread writes every buffer.
  int32_t moverWrites;
  // A get whose sink takes bytes at any place and that takes no digest:
  // its buffers are armed in each stripe's order (armOrder, under
  // bufQueueLock), so the pool holds two per stripe, not a whole row.
  // Of those, the buffers from poolReserveAt on (null: none) are held
  // back at each request's start, parked at kParkedAt on the ready queue
  // and never touched, and armed only when every connection has waited a
  // while for a buffer: one per stripe is enough where one connection
  // serves a stripe at a time, and the second doubled the memory first
  // touched.
  bool armAnyOrder;
  unsigned char *poolReserveAt;
  // A stall of the phase needed the reserve: movers that share stripes
  // need it in every request, so it is parked no more (bufQueueLock).
  bool poolReserveWanted QEL_GUARDED_BY(bufQueueLock);
  core_pool_order_t armOrder QEL_GUARDED_BY(bufQueueLock);
  uint64_t armEnd QEL_GUARDED_BY(bufQueueLock);  // past the current request's last address
  // Past the last address the current list read's reply counts as moved;
  // UINT64_MAX until the reply is in (bufQueueLock). Bytes from there on
  // are asked for again by the next list read: no connection waits for a
  // buffer to hold them.
  uint64_t replyEnd QEL_GUARDED_BY(bufQueueLock);
  // The lowest address of the current list read whose piece a stalled
  // pool dropped (UINT64_MAX: none; bufQueueLock): the read keeps no
  // byte from there on.
  uint64_t stallDropAt QEL_GUARDED_BY(bufQueueLock);
  // A put of a plain local file without a digest: movers are sent the
  // file's bytes straight from it and no pool is made (put_direct.cpp).
  int32_t directSend;
  // Sent that way, through each connection's own buffer rather than by
  // sendfile (ozu_PutSendsStaged).
  int32_t directStaged;
  std::atomic<int32_t> localEndReported;  // "ended at" told once
  std::atomic<int32_t> read_active;
  std::atomic<int32_t> write_active;
  int32_t transfer_result QEL_GUARDED_BY(abortLock);
  // Handed between a regular transfer's or a copy's reader and writer: a
  // buffer's state, under its bufLock, says whose it is.
  ozu_buffer_t rwbuf[2];
  uint64_t postXferFileSize;
  // The thread's that takes the bytes in order while a phase runs (the
  // local file thread, a regular get's reader); the worker's otherwise, and
  // at a gap, which it hashes once every buffer is back on the queues.
  ozu_uda_hash_t hashInfo;
  int32_t haveExistingHashInfo;
  ozu_uda_hash_t fileHashInfo;
  // The worker's; a parallel phase's connection manager sets startTime at
  // its first mover, and its threads add a stall to overheadTime under
  // abortLock.
  double startTime, stopTime, overheadTime, openTime, mvrProtocolTime, waitNetTime, waitFileTime;
  // Mover connections waiting for a buffer, and since when every claimed
  // one has (0: not all): nothing moves then, so that time is the
  // parallel method's overhead, counted once however many wait. Under
  // abortLock.
  int32_t bufWaiters QEL_GUARDED_BY(abortLock);
  double stallStart QEL_GUARDED_BY(abortLock);
  // Movers refused for their address while a list request is out, logged
  // once it is answered: the log line is a gateway round trip, which the
  // gateway may answer only after the request whose movers wait to be
  // accepted meanwhile.
  qel_std_mutex_t refusedLock;
  std::vector<std::pair<quor_sockaddr_t, const char *>> refusedMovers QEL_GUARDED_BY(refusedLock);
  // Lines for the gateway's log that the phase's threads made while its
  // list call was out, sent when it returns (both under abortLock).
  bool listCallOut QEL_GUARDED_BY(abortLock);
  std::vector<std::string> gatewayNotes QEL_GUARDED_BY(abortLock);
} transfer_t;

// The first failure of a transfer's reader and writer threads
// (transfer_result), as the worker sets it before it starts them and reads
// it once it has joined them.
inline int32_t ozu_TransferResult(transfer_t *ctl) QEL_EXCLUDES(ctl->abortLock)
{
  qel_mutex_lock(&ctl->abortLock);
  int32_t r = ctl->transfer_result;
  qel_mutex_unlock(&ctl->abortLock);
  return r;
}
inline void ozu_SetTransferResult(transfer_t *ctl, int32_t r) QEL_EXCLUDES(ctl->abortLock)
{
  qel_mutex_lock(&ctl->abortLock);
  ctl->transfer_result = r;
  qel_mutex_unlock(&ctl->abortLock);
}

// The process-wide transfer table; its fields change under the
// transfer-table lock (ozu_locks.h).
extern transfer_t *ozu_XferTable, *ozu_XferTableTail;
extern int ozu_ActiveTransfers, ozu_QueuedTransfers, ozu_CompletedXfers, ozu_FailedXfers;
extern int ozu_XferQueueDepth;

// ---- record, table and pool (record.cpp) ----
// A record on the table, or null when none can be had (not reported: the
// caller reports to its job).
transfer_t *getTransferEntry(void);
void freeXferCtl(transfer_t *ctl);
int ozu_InitXferStructure(transfer_t *ctl, int operation);
int ozu_AllocateIoBuffers(transfer_t *ctl);
int ozu_InitRwBuf(transfer_t *ctl, ozu_buffer_t *buf, int memType);
int ozu_clean_rw_buf(transfer_t *ctl, ozu_buffer_t *buf);
int ozu_CleanupIoBuffers(transfer_t *ctl);
int ozu_InitXferLocks(transfer_t *ctl);
void ozu_FreeXferLocks(transfer_t *ctl);
int ozu_InitConReqEntry(const transfer_t *ctl, io_bufreq_t *req);
int ozu_CleanReqQueueEntry(io_bufreq_t *req);
void ozu_CleanConnectionList(transfer_t *ctl);
void ozu_ReqQueueSignalAll(transfer_t *ctl);
void ozu_CleanupTransferThreads(transfer_t *ctl);
int ozu_CloseFiles(transfer_t *ctl);
// After ozu_CloseFiles: a "|command" end whose command failed or was killed
// is reported (exit 74) as "*** VERB: ROLE command '...' exited with status
// N[ - AFTER]". -1 then, else 0.
int ozu_PipeCommandFailed(const transfer_t *ctl, const char *role, const char *after);
void ozu_SetTransferAborted(transfer_t *ctl, int place);
#define SET_TRANSFER_ABORTED(ctl) ozu_SetTransferAborted((ctl), __LINE__)
// Ends a data phase at once: transfer_active 0, abort counter 1.
void ozu_StopTransfer(transfer_t *ctl);
// Wakes the mover connections thread to look at transfer_active and the
// abort counter again; the caller holds abortLock.
void ozu_WakeConnections(transfer_t *ctl);
int ozu_ShouldAbortTransfer(const char *prompt, const char *otherInfo);
int ozu_PositionLocalFile(const transfer_t *ctl, int fd, uint64_t offset, const char *name);
// Sets only the family id of a storage file; 0 or the storage error.
int ozu_SetFamilyID(const transfer_t *ctl, const char *path, int familyId);
// The movers' protocol (QUOR_API_TRANSFER_TYPE, read once: a bad setting
// is said to out, the first caller's).
uint32_t ozu_GetIODProtocolType(const xfer_output_t *out);
double ozu_GetTimestamp(void);
uint64_t ozu_FileSizeToU64(const struct stat *st);
// The owner a sink made by root is given: the source's (uid, gid) with
// FX_PRESERVE_OWNER in the record's flags, else the user's own.
void ozu_SinkOwner(const transfer_t *ctl, uint32_t uid, uint32_t gid, uid_t *outUid, gid_t *outGid);
char *ozu_UnquotePath(const char *path);
void ozu_DisplayXferProgress(uint64_t moved, uint64_t total);
// The stripe width a get of these attributes asks for (keyset, file, 8, 64).
int ozu_GetStripeWidth(const quor_xfileattr_t *attrs, int operation, int keysetWidth);
// Pool sizing for a file of fileSize bytes: the buffer size and count.
// Two buffers per stripe at most; when they would hold more than poolLimit
// bytes (0: no bound) the buffers shrink, to whole huge pages or pages, so
// that the pool stays within it (never below one page per buffer). Buffers
// smaller than the stripe block (stripeBlock bytes per stripe, 0: unknown)
// grow in number to span a row and a spare per stripe, within the bound
// and the file's need.
void ozu_PoolSize(uint64_t fileSize, int stripeWidth, uint64_t stripeBlock, uint32_t keysetBufSize,
                  int configBufSize, long pageSize, uint64_t poolLimit, int32_t *bufSize, int32_t *bufCount);
// The bound on one transfer's pool: QUOR_IO_POOLSIZE (bytes, with an
// optional k, m or g) when set and valid, else OZU_POOL_LIMIT; read once (a
// bad setting is said to out, the first caller's).
constexpr uint64_t OZU_POOL_LIMIT = uint64_t(64) << 20;
uint64_t ozu_PoolLimit(const xfer_output_t *out);

// The session context of the connection the transfer's stored name was
// found on (its job's).
struct ozu_context *ozu_XferContext(const transfer_t *ctl);
// Reserves a record (getTransferEntry) and fills it from the job: the
// operation, size class, flags, settings, output, connections, range and
// both paths (copies). Null after the message when none can be had.
transfer_t *ozu_JobRecord(const xfer_job_t *job, int operation, int sizeClass);
// A worker's retrieval of one job (the record reserved and released here):
// 0, or -1 to stop the worker.
int ozu_GetJob(xfer_job_t *job, int sizeClass);

// ---- local file I/O seam ----
// Every local read and write of a transfer goes through these, so a test
// build can inject ENOSPC, EIO and EAGAIN (OZU_TEST_LOCAL_IO_FAULT).
ssize_t ozu_LocalWrite(int fd, const void *buf, size_t len);
ssize_t ozu_LocalPwrite(int fd, const void *buf, size_t len, off_t off);
ssize_t ozu_LocalRead(int fd, void *buf, size_t len);
ssize_t ozu_LocalPread(int fd, void *buf, size_t len, off_t off);
// Waits, in 250 ms slices with waitingOnPipe set meanwhile, until the
// local pipe, FIFO or terminal is ready for events (POLLIN, POLLOUT) or
// poll reports it broken, which the caller's read or write then says.
// false once the transfer is aborted, its pipe stopped, or (withPhase)
// its phase ended.
bool ozu_WaitOnPipe(transfer_t *ctl, short events, bool withPhase = false);
// A put's next source bytes. A pipe's are waited for with ozu_WaitOnPipe:
// -1 with ECANCELED once the transfer or its source is stopped. A file is
// read at once.
ssize_t ozu_ReadSource(transfer_t *ctl, void *buf, size_t len);
// After an interrupt, with nothing moved for the grace: stops the local
// pipe of a transfer that waits on it. Whether the transfer waits on its
// local side (a pipe, now stopped, or its pipe command's end) rather than
// on its gateway.
bool ozu_StopWaitingPipe(transfer_t *ctl);
ssize_t ozu_LocalSendfile(int sock, int fd, off_t *off, size_t len);

// ---- a put's pieces sent from the local file (put_direct.cpp) ----
// ozu_PutSendsDirect     1 when the put's movers are sent the local file's
//                        bytes directly: a regular file and no digest
//                        (OZU_TEST_PUT_SOURCE=pool says no in tests).
// ozu_SendPieceFromFile  sends the length bytes of the local file at addr on
//                        sd (the mover's answer, whose header went first),
//                        in sends of at most writeSize bytes (0: the site's
//                        write size for sd, if any). 0; -1 when the file
//                        failed or ended early (reported, the transfer
//                        aborted); or the connection's negated errno.
// ozu_ReadPieceFromFile  n bytes of the local file at addr into dst (for a
//                        mover that takes them from memory): 0, or -1 as
//                        above.
// ozu_DirectMoved        counts bytes a mover took for the list request.
// ozu_PutSendChoice      1 when a direct put of length bytes over width
//                        connections reads each piece into the connection's
//                        buffer and sends it from there, 0 for sendfile:
//                        reading was faster where every connection has 1 GiB
//                        or more of a cached file and there are at most four.
// ozu_RangeCached        true when sampled pages of [offset, offset+length)
//                        of fd are all in the page cache.
// ozu_PutSendsStaged     ozu_PutSendChoice for ctl's direct put (0 when it
//                        does not send directly).
int ozu_PutSendsDirect(transfer_t *ctl);
int ozu_PutSendChoice(uint64_t length, int width, bool cached);
bool ozu_RangeCached(int fd, uint64_t offset, uint64_t length);
int ozu_PutSendsStaged(transfer_t *ctl);
int ozu_SendPieceFromFile(transfer_t *ctl, int sd, uint64_t addr, uint64_t length, int writeSize);
int ozu_ReadPieceFromFile(transfer_t *ctl, uint64_t addr, char *dst, uint32_t n);
void ozu_DirectMoved(transfer_t *ctl, uint64_t bytes);

// ---- listen sockets and descriptors (listen.cpp) ----
// A listen socket for ozugw_SockListenRetrying, its context the transfer
// record (null: none): on the client interfaces of the transfer's
// connection, in turn, reporting to its output; without one, on the
// client host's address.
int ozu_GetListenSocket(void *ctl, int UseInaddrAny, int ReuseAddrFlag, int *RetSocketFd,
                        quor_sockaddr_t *RetSocketAddress);
int ozu_NIO_AllocateListenSockets(transfer_t *Ctl);
int ozu_NIO_BuildNetDescriptor(uint64_t Offset, uint64_t Length, quor_reqid_t TranID,
                               int StripeWidth, uint64_t BlockSize, nw_sock_struct_t *AddrList,
                               long AddrCount, iod_stripe_addr_t *Xfer_stripe_addr,
                               iod_srcsinkdesc_t *RetSrcSink, int SanIo, const xfer_output_t *Out = nullptr);
void ozu_NIO_CloseListenSockets(transfer_t *Ctl);

// ---- mover connections (movers.cpp) ----
int ozu_LaunchMvrConnectionsThread(transfer_t *ctl);
// 1 while a mover connection is claimed or waits on a listen socket.
int ozu_MoversPending(transfer_t *ctl);
// Logs the refusals of movers kept back while the list request was out.
void ozu_LogRefusedMovers(transfer_t *ctl);
// The debug dumps (mover_dumps.cpp, formatted by the library), each written
// whole under the listing lock; msg and hdr as the engine's trace hook has
// them.
void ozu_DisplayIOD(transfer_t *ctl, const quor_IOD_t *iod);
void ozu_DisplayInitiatorMsg(transfer_t *ctl, connection_info_t *slot, const void *msg);
// direction: "INBOUND" (a mover's header) or "OUTBOUND" (a put's packet).
void ozu_DisplayPdataMsg(transfer_t *ctl, connection_info_t *slot, const void *hdr,
                         const char *direction);

// ---- a parallel-mover phase, shared by get and put (parallel_phase.cpp) ----
// The phase's threads: its local-file thread and its mover connections
// thread, once started.
typedef struct ozu_phase {
  pthread_t localId{};
  bool localThread = false;
  bool manager = false;
  // Threads planned but not yet started: they start once the phase's
  // first list request is on its way (ozu_PhaseRequestSent).
  transfer_t *ctl = nullptr;
  const char *me = nullptr;
  void *(*localFileThread)(void *) = nullptr;
  bool planned = false;
} ozu_phase_t;
// The stripe block of the file's level 0 (bytes per stripe of a row): 0
// when unknown or not striped.
uint64_t ozu_StripeBlock(const transfer_t *Ctl);
// The stripe block of the file's level 0, or the buffer size.
uint64_t ozu_PhaseBlock(transfer_t *Ctl);
// The listen sockets: 0, or -1 with the exit result set and the transfer
// aborted; so too for the start of the two threads.
int ozu_OpenPhaseSockets(transfer_t *Ctl, const char *me);
int ozu_StartPhaseThreads(transfer_t *Ctl, const char *me, void *(*localFileThread)(void *),
                          ozu_phase_t *ph);
// The same two threads, started only once the phase's first list request
// has been sent (the listen sockets, made before, carry the movers that
// come meanwhile): ozu_PlanPhaseThreads records them, and
// ozu_PhaseRequestSent (the list call's sent hook, its ctx the phase)
// starts them the first time. A start that fails aborts the transfer and
// closes the listen sockets, so that no mover waits on one nobody serves.
void ozu_PlanPhaseThreads(transfer_t *Ctl, const char *me, void *(*localFileThread)(void *), ozu_phase_t *ph);
void ozu_PhaseRequestSent(void *ph);
// Ends the phase: its threads woken and joined, the listen sockets closed,
// refused movers logged. The phase's result (-1 when it was aborted).
int ozu_EndPhase(transfer_t *Ctl, ozu_phase_t *ph, int result);
// One pass's list request, get or put: the storage file's side of iod
// (fileSide) at fileOffset and the phase's sockets (netSide) for the
// pass's bytes, traced at debug 3 under the call's name; movedWords is
// what the trace calls the bytes moved so far.
void ozu_PhaseListDescriptors(transfer_t *Ctl, quor_IOD_t *iod, iod_srcsinkdesc_t *fileSide,
                              iod_srcsinkdesc_t *netSide, uint64_t fileOffset, uint64_t block,
                              iod_stripe_addr_t *stripes, const char *call, const char *movedWords);

// ---- methods of a get ----
int read_quor_parallel(transfer_t *Ctl, int lastPartialXfer);
// Writes a get's buffer to the local file at its place: 0, or -1 with the
// transfer aborted (or found aborted).
int write_local_file(transfer_t *Ctl, int fd, io_buffer_t *theBuf);
// Arms a get's buffer b at source address at, empty, on the ready queue,
// waking the connections that wait there.
void ozu_ArmGetBuffer(transfer_t *ctl, io_buffer_t *b, uint64_t at) QEL_REQUIRES(ctl->bufQueueLock);
// Where a reserve buffer waits on the ready queue: past every address.
constexpr uint64_t kParkedAt = uint64_t(1) << 62;
// A buffer of the pool's reserve (poolReserveAt).
inline bool ozu_InReserve(const transfer_t *ctl, const io_buffer_t *b)
{
  return ctl->poolReserveAt != nullptr &&
         reinterpret_cast<const unsigned char *>(b->buffer) >= ctl->poolReserveAt;
}
int reinitControlStructure(transfer_t *Ctl, int lastPartialXfer);
int read_quor_regular(transfer_t *ctl, int lastPartialXfer);
int readQuorFile(transfer_t *ctl, struct xfer_offset *list, int count);

// ---- transfers with a gateway serving its own file system (lfx.cpp) ----
// Each connection keeps its own pool of connected data sockets, closed here
// and at its gateway by ConnectionDone after a batch's last transfer.
// Receive and Send move the record's range: 0, or the failure (a local
// one, the gateway's status, or -5 when the bytes moved differ from those
// asked for or reported).
// CreateEmpty makes path an empty file as a put would (an inline put of
// no bytes): 0, or the gateway's refusal.
int ozu_LFX_ConnectionDone(int handle);
int ozu_LfxCreateEmpty(const char *path);
int ozu_LocalFileReceive(transfer_t *ctl);
int ozu_LocalFileSend(transfer_t *ctl);

// ---- progress (progress.cpp; the thread services are ozu_threads.h) ----
// Shows the progress line (at a terminal, when asked for) until Stop;
// out: where its own failures go.
void ozu_LaunchXferProgressThread(const xfer_output_t *out);
int ozu_StopXferProgressThread(void);
// Sleeps like ozu_ThreadSleep(seconds, 0), in tenths of a second, and
// returns early once ctl is aborted: true when it was.
bool ozu_SleepUnlessAborted(transfer_t *ctl, int seconds);
// The same for a storage call's next try, also ended by
// ozu_StopRetryWait: true when it was ended (the call is not made again).
// The retries count as one wait until ozu_RetryDone, after the call went
// through: false when it was stopped meanwhile (the file then fails, as
// the user was told).
bool ozu_WaitToRetry(transfer_t *ctl, int seconds);
bool ozu_RetryDone(transfer_t *ctl);
// Ends ctl's wait to retry: whether it was in one.
bool ozu_StopRetryWait(transfer_t *ctl);
// The progress line's text for these totals (for the thread and tests).
void ozu_FormatProgressLine(char *out, size_t size, int active, int queued, double inflight,
                            double moved, int done, int failed);

// ---- hooks (hooks.cpp) ----
// The site configuration's local file paths hold path; its warnings go to
// out (the first caller's, which reads the configuration).
int ozu_LFM_PathCheck(const xfer_output_t *out, const char *path, int *fsType);
int ozu_LFM_IsCandidateFile(transfer_t *ctl);
int ozu_LFM_WriteFile(transfer_t *ctl);
int ozu_LFM_ReadFile(transfer_t *ctl);
int check_gpfs_file(int fd);
ssize_t gpfs_read(int fd, void *buf, size_t len);
ssize_t gpfs_write(int fd, const void *buf, size_t len);
// Gives a newly stored (copy 0) or copied (copy 1: the second file) file
// its expiration time; 0 or the error, which never fails the transfer.
int ozu_UDA_SetExpirationTime(transfer_t *ctl, int copy);
int ozu_TA_WriteQuorFile(void);
int ozu_TA_ReadQuorFile(void);
int ozu_TA_WriteLocalFile(void);
int ozu_TA_ReadLocalFile(void);

// ---- accounting (xfer_log.cpp) ----
int ozu_LogFileTransfer(int theResult, int srcType, int sinkType, transfer_t *ctl);
// Kilobytes per second of a transfer timed from start to stop, its
// overhead (time nothing could move) taken out when time is left for the
// bytes; never 0 when bytes moved.
double ozu_TransferRate(uint64_t bytes, double start, double stop, double overhead);

#endif
