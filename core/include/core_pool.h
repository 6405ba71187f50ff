// The buffer pool of a parallel transfer as its mover connections see it,
// the same for the shell and the archiver: the ready queue (buffers in
// fileOffset order, holding bytes to send or room to fill), the requests
// of connections waiting for bytes no ready buffer covers yet (in address
// order), the empty queue that a buffer moved whole goes back to, and the
// lock over all three. Each program points a pool at its own transfer
// record and says in hooks what differs.
//
// Lock order: the queue lock, then a buffer's bufLock; a hook is called
// with the queue lock held unless it says otherwise. The pool reaches the
// queue lock through a pointer, which the analysis cannot order: the order
// is stated on each program's record, whose bufQueueLock it is.
#ifndef CORE_POOL_H
#define CORE_POOL_H

#include <pthread.h>
#include <stdint.h>

#include <vector>

#include "core_iobuf.h"
#include "quor_program.h"

typedef struct core_pool_hooks {
  // Non-zero once a connection should stop waiting for a buffer.
  int (*stopping)(void *ctx);
  // The address of offset 0 of the gateway's current request.
  uint64_t (*base)(void *ctx);
  // A connection began (+1) or ended (-1) waiting for a buffer; optional.
  void (*waiting)(void *ctx, int change);
  // Bytes a piece moved, counted (receiving: those new to the buffer);
  // optional.
  void (*moved)(void *ctx, uint64_t bytes);
  // b was moved whole and is off the ready queue: 0 to put it on the empty
  // queue; 1 when the hook took it, having let go of the queue lock, with
  // its result in *rc. Optional.
  int (*whole)(void *ctx, io_buffer_t *b, int *rc);
  // What went wrong (CORE_POOL_FAULT_...) with b (or null) and a value:
  // the hook says so and, but for CORE_POOL_FAULT_BEHIND, aborts the
  // transfer. Called without the queue lock but for CORE_POOL_FAULT_BEHIND.
  void (*fault)(void *ctx, int what, const io_buffer_t *b, uint64_t value);
  // With CORE_POOL_SKIP_HAD, for an address a in no ready buffer: 1 when
  // its bytes were had already, those below *bound at most; 0 when its
  // buffer is yet to come; -1 (or no hook) to judge by the ready buffers
  // above it.
  int (*had)(void *ctx, uint64_t a, uint64_t *bound);
  // A waiting connection's turn ended with no buffer for it: the hook may
  // arm one. Optional.
  void (*waitTurn)(void *ctx);
  // What a find did (CORE_POOL_NOTE_...), for a program's traces: the
  // address a of the piece, its length n, the buffer b and request req
  // concerned (or null). Called with the queue lock held. Optional.
  void (*note)(void *ctx, int what, const io_buffer_t *b, const io_bufreq_t *req, uint64_t a, uint64_t n);
} core_pool_hooks_t;

// The ready buffer b, first above a, covers no byte of it: a request for
// bytes below the buffers.
#define CORE_POOL_NOTE_PRIOR 1
// b's first claim gave it its offset in the request (n: the request's
// base address).
#define CORE_POOL_NOTE_CONVERTED 2
// req was queued to wait for a buffer.
#define CORE_POOL_NOTE_QUEUED 3
// req's wait ended.
#define CORE_POOL_NOTE_WOKE 4

// A count of 2^32 bytes or more (value: the count).
#define CORE_POOL_FAULT_BIG_COUNT 1
// A buffer's bytes counted for more pieces than claimed it.
#define CORE_POOL_FAULT_NEGATIVE_COUNT 2
// More bytes counted than the buffer holds or has room for while another
// piece is still out (value: the bytes counted).
#define CORE_POOL_FAULT_OVERFLOW 3
// A buffer moved whole is not on the ready queue.
#define CORE_POOL_FAULT_NOT_READY 4
// Another connection already waits for this address (value: it).
#define CORE_POOL_FAULT_ASKED_TWICE 5
// Only a note: the address (value) lies below a ready buffer other than
// the first, in no buffer; the connection waits.
#define CORE_POOL_FAULT_BEHIND 6
// The record of a receiving buffer's arrived bytes could not grow (value:
// the bytes of the piece).
#define CORE_POOL_FAULT_NO_MEMORY 7

// Buffers hold bytes to send (dataLength of them); otherwise room to fill
// (bufSize), each byte counted once however often it arrives.
#define CORE_POOL_SENDING 0x1u
// Two connections waiting for the same address is a fault.
#define CORE_POOL_ONE_ASK 0x2u
// Bytes below a ready buffer that no ready buffer covers were had already
// (a piece sent again; the ready buffers are numbered in order and leave
// only once moved whole): a find says how many to drop.
#define CORE_POOL_SKIP_HAD 0x4u
// Sent bytes counted past a buffer's data (a piece asked for twice) count
// as its data, even while another piece is out.
#define CORE_POOL_CLAMP_SENT 0x8u
// The empty queue is kept in fileOffset order; otherwise a buffer goes to
// its front.
#define CORE_POOL_EMPTY_SORTED 0x10u

// The queues are the program's, seen through pointers; the heads they point
// to are read and changed only under *lock.
typedef struct core_pool {
  qel_mutex_t *lock;
  pthread_cond_t *cond;  // broadcast when a request is queued or a buffer emptied
  io_buffer_t **ready QEL_PT_GUARDED_BY(*lock);
  io_buffer_t **empty QEL_PT_GUARDED_BY(*lock);
  io_bufreq_t **requests QEL_PT_GUARDED_BY(*lock);
  uint64_t end;  // receiving: the address past the transfer's last byte
  unsigned flags;
  int waitMs;  // a waiting connection looks again at least this often
  const core_pool_hooks_t *hooks;
  void *ctx;
} core_pool_t;

// The ready buffer that covers the request's byte at offset, claimed (its
// ioCount up): 0 with *out, the byte *at of it, and the *count of bytes
// from there it holds (sending) or has room for (receiving; never past
// end, so 0 when offset lies past it); 1 with *had, the bytes from offset
// that were had already (CORE_POOL_SKIP_HAD); -1 once stopping; -2 on a
// fault. Until one covers it the connection waits, its request req
// queued.
int core_PoolFind(const core_pool_t *p, io_bufreq_t *req, uint64_t offset, uint64_t length,
                 io_buffer_t **out, uint32_t *at, uint32_t *count, uint64_t *had);
// Counts the bytes a piece moved at byte at of b and gives up its claim;
// a buffer moved whole (its last claim given up, all it holds sent or its
// room filled, or the transfer's last byte in it) leaves the ready queue
// for the empty one (or the whole hook). 1 when it did, 0 when not yet
// whole, -1 on a fault.
int core_PoolMoved(const core_pool_t *p, io_buffer_t *b, uint64_t bytes, uint32_t at);

// Where a piece's bytes that were had already go (a find's *had of them,
// at most length): a scratch area of the calling thread, with in *count
// the bytes it takes (1 MiB at most; the piece's next place takes more).
// Null when it cannot be had.
char *core_PoolDropArea(uint64_t had, uint64_t length, uint32_t *count);

// The order in which a receiving pool's buffers are armed when the sink
// takes bytes at any place: each stripe's own addresses in turn, to the
// stripe with the fewest buffers waiting to be filled. A pool of two
// buffers per stripe then keeps every mover busy, however long the row;
// armed in address order it must span the whole row. With width 0 the
// order is plain address order from origin.
typedef struct core_pool_order {
  uint64_t origin;  // the request's first address
  uint64_t end;     // past the request's last
  uint64_t block;   // a stripe block, a whole number of buffers
  uint64_t bufSize;
  int width;
  std::vector<uint64_t> next;  // each stripe's next address to arm
  uint64_t spill;              // past every stripe's: plain order from end
} core_pool_order_t;

// Starts the order of a request; stripes are used only when the block is
// a whole number of buffers.
void core_PoolOrderStart(core_pool_order_t *o, uint64_t origin, uint64_t end, uint64_t block, int width,
                        uint64_t bufSize);
// The address at which to arm the next buffer, given the ready queue.
uint64_t core_PoolOrderNext(core_pool_order_t *o, const io_buffer_t *ready);
// The same for the stripe of address a when a lies in the request and
// its stripe has addresses left to arm.
uint64_t core_PoolOrderNextOf(core_pool_order_t *o, const io_buffer_t *ready, uint64_t a);
// The had hook's answer for the order (-1 when it uses no stripes).
int core_PoolOrderHad(const core_pool_order_t *o, uint64_t a, uint64_t *bound);

// Wakes and unlinks every request queued at *head for an address in
// [from, to); the caller holds the queue lock.
void core_IoReqPostRange(io_bufreq_t **head, uint64_t from, uint64_t to);

// The mover connection slots of a transfer: Slot has isactive and conn.
// Claims the first free one under lock (its connection's owner and, when
// fdLock is given, its fdLock set; changed(ctx) called under the lock):
// null when all are taken.
template <class Slot>
mover_conn_t *core_SlotClaim(Slot *slots, int n, qel_mutex_t *lock, pthread_mutex_t *fdLock,
                            void (*changed)(void *), void *ctx) QEL_EXCLUDES(*lock)
{
  mover_conn_t *c = nullptr;
  qel_mutex_lock(lock);
  for (int i = 0; i < n && c == nullptr; ++i) {
    if (slots[i].isactive)
      continue;
    slots[i].isactive = 1;
    slots[i].conn.owner = &slots[i];
    if (fdLock != nullptr)
      slots[i].conn.fdLock = fdLock;
    c = &slots[i].conn;
    if (changed != nullptr)
      changed(ctx);
  }
  qel_mutex_unlock(lock);
  return c;
}

template <class Slot>
Slot *core_SlotOf(Slot *slots, int n, const mover_conn_t *c)
{
  for (int i = 0; i < n; ++i)
    if (&slots[i].conn == c)
      return &slots[i];
  return nullptr;
}

// Frees c's slot under lock and calls changed(ctx) still under it.
template <class Slot>
void core_SlotRelease(Slot *slots, int n, mover_conn_t *c, qel_mutex_t *lock,
                     void (*changed)(void *), void *ctx) QEL_EXCLUDES(*lock)
{
  qel_mutex_lock(lock);
  if (Slot *s = core_SlotOf(slots, n, c))
    s->isactive = 0;
  if (changed != nullptr)
    changed(ctx);
  qel_mutex_unlock(lock);
}

#endif
