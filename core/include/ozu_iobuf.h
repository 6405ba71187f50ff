// The data buffer and the buffer request that both programs' transfers pass
// between their threads, with the helpers they share for them.
//
// A buffer's bufLock and a request's reqLock are leaves of each program's
// lock order: taken under the program's queue lock or alone, never before
// it. The helpers here take no lock but the request's own.
#ifndef OZU_IOBUF_H
#define OZU_IOBUF_H

#include <pthread.h>
#include <stdint.h>

// bufFlags. The lock and condition bits are kept across resets.
#define BUF_LOCK_INIT 0x1u
#define BUF_COND_INIT 0x2u
#define BUF_ARMED 0x4u    // iodOffset still to be worked out from fileOffset
#define BUF_RESTART 0x8u  // numbering starts again at newFileOffset
#define BUF_WRITTEN 0x10u // a get's buffer already in the local file
#define BUF_SIDE 0x20000000u
#define BUF_READ_ABORTED 0x40000000u
#define BUF_EOD 0x80000000u  // holds the last byte of the transfer or range

// state: the two-buffer hand-offs use READING (empty) and FILLED (full);
// the archiver's pool all of them.
enum IOB_STATES {
  IOB_INIT_STATE = 0,
  IOB_STATE_READING = 1,
  IOB_STATE_FILLED = 2,
  IOB_STATE_WRITING = 3,
  IOB_STATE_COMPLETED = 4,
};

// Ranges of a buffer left in member files (the archiver's store write);
// its own header says what they hold.
struct io_buffer_files;

struct io_buffer_t {
  io_buffer_t *next;
  io_buffer_t *allNext;  // archiver: every buffer of the pool, wherever it is
  int32_t state;
  int32_t bufID;
  int32_t memType;
  int32_t memID;
  int32_t bufSize;
  int32_t bufSizeBlocks;      // archiver: usable 512-byte blocks
  int32_t bufBlocksAllocated; // archiver: blocks promised to reader tasks
  int32_t bufBlocksFilled;
  unsigned char *iobuf;       // shell: the block as allocated
  unsigned char *buffer;
  uint32_t bufFlags;
  int32_t ioCount;
  uint64_t iodOffset;
  uint64_t fileOffset;
  uint64_t newFileOffset;
  uint32_t dataRemaining;
  uint32_t dataMoved;
  uint32_t dataLength;
  pthread_mutex_t bufLock;
  pthread_cond_t bufCond;
  // Shell: the size and data pointer as first allocated, which a window
  // into the buffer gives back.
  int32_t bufSizeSave;
  unsigned char *bufferSave;
  // Archiver, local archives: ranges of the buffer whose bytes the kernel
  // already copied into the archive; the writer steps over them.
  int32_t kernelCopied;
  uint32_t kernelAt[4];
  uint32_t kernelLen[4];
  // Archiver, archives in the storage service: made for a buffer when it
  // first leaves bytes in a member file, freed with the buffer; null when
  // none was needed.
  struct io_buffer_files *files;
};

struct io_bufreq_t {
  io_bufreq_t *next;
  int32_t reqLockCreated;
  pthread_mutex_t reqLock;
  int32_t reqCondCreated;
  pthread_cond_t reqCond;
  pthread_t waitingThread;
  uint64_t iodOffset;
  uint64_t dataAddress;
  uint64_t requestLength;
  int32_t response;  // reserved
};

// Creates the buffer's lock, then its condition, setting each one's flag
// bit once made: 0, or the pthread error; *step is then 1 (the lock) or 2
// (the condition). What was made stays for ozu_IoBufFreeLocks.
int ozu_IoBufInitLocks(io_buffer_t *buf, int *step);
// Destroys the lock and condition whose bits are set and clears the bits.
void ozu_IoBufFreeLocks(io_buffer_t *buf);
// Links b into the list at *head before the first buffer whose fileOffset
// is equal or greater.
void ozu_IoBufInsertSorted(io_buffer_t **head, io_buffer_t *b);

// Zeroes the request and creates its lock, then its condition: 0, or the
// pthread error with *step 1 (the lock) or 2 (the condition).
int ozu_IoReqInit(io_bufreq_t *req, int *step);
// Destroys what ozu_IoReqInit made.
void ozu_IoReqFree(io_bufreq_t *req);
// Links req into the queue at *head behind every request whose dataAddress
// is equal or lower.
void ozu_IoReqEnqueue(io_bufreq_t **head, io_bufreq_t *req);
// Unlinks req from the queue at *head: 1 when it was there, else 0; its
// next is cleared either way.
int ozu_IoReqUnlink(io_bufreq_t **head, io_bufreq_t *req);
// Called with queueLock held and req queued: takes req's lock, lets go of
// queueLock and waits for a post or ms milliseconds, whichever comes
// first; returns holding neither lock. The bound catches a post that came
// between the caller's look and its wait.
void ozu_IoReqWait(io_bufreq_t *req, pthread_mutex_t *queueLock, int ms);
// Wakes the thread waiting on req (under req's lock, so a waiter between
// its check and its wait does not miss it).
void ozu_IoReqPost(io_bufreq_t *req);

#endif
