// The data buffer and the buffer request that both programs' transfers pass
// between their threads, with the helpers they share for them.
//
// A buffer's bufLock and a request's reqLock are leaves of each program's
// lock order: taken under the program's queue lock or alone, never before
// it. The helpers here take no lock but the request's own.
#ifndef CORE_IOBUF_H
#define CORE_IOBUF_H

#include <pthread.h>
#include <stdint.h>

#include "qel_lock_rules.h"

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

// Which bytes of a receiving buffer arrived (core_IoBufArrived).
struct core_arrived_t;

// The core buffer: what the shared pool and hand-off helpers read and
// write. Each program allocates its own record with this as the first
// member and keeps its own fields there, so a core buffer it gets back
// converts to its record.
struct io_buffer_t {
  io_buffer_t *next;
  int32_t state;
  int32_t memType;
  int32_t bufSize;
  unsigned char *buffer;
  uint32_t bufFlags;
  int32_t ioCount;
  uint64_t iodOffset;
  uint64_t fileOffset;
  uint64_t newFileOffset;
  uint32_t dataMoved;
  uint32_t dataLength;
  qel_mutex_t bufLock;
  pthread_cond_t bufCond;
  core_arrived_t *arrived;  // made at the first arrival, freed with the locks
};

struct io_bufreq_t {
  io_bufreq_t *next;
  int32_t reqLockCreated;
  qel_mutex_t reqLock;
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
// (the condition). What was made stays for core_IoBufFreeLocks.
int core_IoBufInitLocks(io_buffer_t *buf, int *step);
// Destroys the lock and condition whose bits are set and clears the bits,
// and frees the buffer's arrival record.
void core_IoBufFreeLocks(io_buffer_t *buf);
// A receiving buffer's bytes, each counted once however often a piece
// brings it: adds [from, to) to what arrived and returns how many of them
// are new (dataLength is the caller's to raise by it), with in *prefix the
// bytes filled from the buffer's start without a gap; -1 when the record
// cannot grow. The record follows dataLength: a dataLength set from
// outside (the buffer emptied, or cut to the bytes kept from its start)
// starts it again as that prefix. Called under the buffer's lock.
int64_t core_IoBufArrived(io_buffer_t *b, uint32_t from, uint32_t to, uint32_t *prefix);
// The bytes arrived from b's start without a gap (under the buffer's lock).
uint32_t core_IoBufPrefix(io_buffer_t *b);
// Links b into the list at *head before the first buffer whose fileOffset
// is equal or greater.
void core_IoBufInsertSorted(io_buffer_t **head, io_buffer_t *b);

// Zeroes the request and creates its lock, then its condition: 0, or the
// pthread error with *step 1 (the lock) or 2 (the condition).
int core_IoReqInit(io_bufreq_t *req, int *step);
// Destroys what core_IoReqInit made.
void core_IoReqFree(io_bufreq_t *req);
// Links req into the queue at *head behind every request whose dataAddress
// is equal or lower.
void core_IoReqEnqueue(io_bufreq_t **head, io_bufreq_t *req);
// Unlinks req from the queue at *head: 1 when it was there, else 0; its
// next is cleared either way.
int core_IoReqUnlink(io_bufreq_t **head, io_bufreq_t *req);
// Called with queueLock held and req queued: takes req's lock, lets go of
// queueLock and waits for a post or ms milliseconds, whichever comes
// first; returns holding neither lock. The bound catches a post that came
// between the caller's look and its wait.
void core_IoReqWait(io_bufreq_t *req, qel_mutex_t *queueLock, int ms) QEL_RELEASE(*queueLock);
// Wakes the thread waiting on req (under req's lock, so a waiter between
// its check and its wait does not miss it).
void core_IoReqPost(io_bufreq_t *req);

#endif
