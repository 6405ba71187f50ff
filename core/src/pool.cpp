// The buffer pool of a parallel transfer, as its mover connections see it.
#include "core_pool.h"

#include <stdlib.h>

#include <algorithm>

namespace {

// Lends the ready buffers of a parallel transfer to the connections that move their pieces, and
// moves each buffer to the empty list once it is whole. core_PoolFind counts the caller into the
// buffer that covers its offset, or queues a request and waits; core_PoolMoved counts it out again
// and decides whether the buffer is done. Both take the pool lock first and bufLock inside it. The
// order functions choose which offset a buffer should take next, so that the stripes of a file are
// served evenly.
bool sending(const core_pool_t *p) { return (p->flags & CORE_POOL_SENDING) != 0; }

// What b covers from its fileOffset on.
uint64_t coverOf(const core_pool_t *p, const io_buffer_t *b)
{
  // A sender can offer only the bytes the buffer holds; a receiver can fill the buffer to its full
  // size.
  return sending(p) ? uint64_t(b->dataLength) : uint64_t(b->bufSize);
}

// Another connection already waits for address a.
bool askedTwice(io_bufreq_t *head, const io_bufreq_t *req, uint64_t a)
{
  // The list is in address order, so the search ends at the first larger address.
  for (; head != nullptr && head->dataAddress <= a; head = head->next)
    if (head != req && head->dataAddress == a)
      return true;
  return false;
}

// The whole hook let go of the queue lock: a function pointer carries no
// lock rules, so this tells the analysis instead.
void letGoByHook(const core_pool_t *p) QEL_RELEASE(*p->lock) QEL_NO_THREAD_SAFETY_ANALYSIS { (void)p; }

}  // namespace

// Returns 0 with *out, *at and *count set to a piece; 1 with *had, the number of bytes from offset
// on that need no move; -1 when stopping; -2 when another connection already waits for the
// address. A return of 0 must be paired with one core_PoolMoved. The pool lock is taken and let go
// inside.
int core_PoolFind(const core_pool_t *p, io_bufreq_t *req, uint64_t offset, uint64_t length,
                 io_buffer_t **out, uint32_t *at, uint32_t *count, uint64_t *had)
{
  const core_pool_hooks_t *h = p->hooks;
  bool waited = false;
  int rc = -1;
  uint64_t a = 0;
  qel_mutex_lock(p->lock);
  for (;;) {
    if (h->stopping(p->ctx))
      break;
    // Read anew each turn, as the base may change while the lock is let go in the wait.
    uint64_t base = h->base(p->ctx);
    a = base + offset;
    io_buffer_t *first = *p->ready;
    io_buffer_t *found = nullptr;
    io_buffer_t *b = first;
    // Relies on the ready list being in fileOffset order. When nothing covers a, b is left at the
    // first buffer beyond a, or null; the cases below depend on that.
    for (; b != nullptr && b->fileOffset <= a && found == nullptr; b = b->next)
      if (a < b->fileOffset + coverOf(p, b))
        found = b;
    if (found == nullptr && b != nullptr && h->note != nullptr)
      h->note(p->ctx, CORE_POOL_NOTE_PRIOR, b, req, a, length);
    // -1 is no verdict, 0 not had, 1 had up to bound. A 0 from the hook also bars the guess made
    // next.
    int judged = -1;
    uint64_t bound = 0;
    if (found == nullptr && (p->flags & CORE_POOL_SKIP_HAD) && h->had != nullptr)
      judged = h->had(p->ctx, a, &bound);
    // Without a verdict, a ready buffer further on is taken as a sign that the bytes before it are
    // had.
    if (judged < 0 && found == nullptr && b != nullptr && (p->flags & CORE_POOL_SKIP_HAD)) {
      judged = 1;
      bound = b->fileOffset;
    }
    if (judged == 1) {
      // Never skip into a ready buffer: with a at 1000, bound 5000 and the next buffer at 4000,
      // *had is 3000.
      if (b != nullptr)
        bound = std::min(bound, b->fileOffset);
      *had = bound > a ? bound - a : 0;
      *out = nullptr;
      rc = 1;
      break;
    }
    // The address falls into a gap, with ready buffers on both sides. The hook is told, with the
    // pool lock held, and the search goes on to wait.
    if (judged < 0 && found == nullptr && b != nullptr && b != first && h->fault != nullptr)
      h->fault(p->ctx, CORE_POOL_FAULT_BEHIND, b, a);
    if (found != nullptr) {
      qel_mutex_lock(&found->bufLock);
      // Written once per request: the other connections in it read it
      // unlocked while they move their pieces.
      uint64_t iod = found->fileOffset - base;
      if (found->iodOffset != iod || (found->bufFlags & BUF_ARMED)) {
        if ((found->bufFlags & BUF_ARMED) && h->note != nullptr)
          h->note(p->ctx, CORE_POOL_NOTE_CONVERTED, found, req, a, base);
        found->iodOffset = iod;
        found->bufFlags &= ~uint32_t(BUF_ARMED);
      }
      // While this count stands, the buffer cannot be judged whole and leave the ready list.
      found->ioCount++;
      qel_mutex_unlock(&found->bufLock);
      // From the address found with, not iodOffset: a connection already
      // in the next request may have moved that on.
      uint64_t room = found->fileOffset + coverOf(p, found) - a;
      // A receiver stops at the end of the file: a buffer at 4000 of size 1000, asked at 4200 with
      // the end at 4500, has room for 800, cut to 300.
      if (!sending(p) && p->end != 0)
        room = a < p->end ? std::min(room, p->end - a) : 0;
      *out = found;
      *at = uint32_t(a - found->fileOffset);
      *count = uint32_t(std::min(room, length));
      rc = 0;
      break;
    }
    if ((p->flags & CORE_POOL_ONE_ASK) && askedTwice(*p->requests, req, a)) {
      rc = -2;
      break;
    }
    req->waitingThread = pthread_self();
    req->iodOffset = offset;
    req->dataAddress = a;
    req->requestLength = length;
    // Placed anew each turn: its address moves with the request's base.
    core_IoReqUnlink(p->requests, req);
    core_IoReqEnqueue(p->requests, req);
    if (!waited && h->note != nullptr)
      h->note(p->ctx, CORE_POOL_NOTE_QUEUED, nullptr, req, a, length);
    pthread_cond_broadcast(p->cond);
    if (!waited && h->waiting != nullptr)
      h->waiting(p->ctx, 1);
    waited = true;
    // Bounded: a post that raced the look above is caught at the next turn.
    core_IoReqWait(req, p->lock, p->waitMs);
    // core_IoReqWait came back without the pool lock, and the next look needs it.
    qel_mutex_lock(p->lock);
    if (h->note != nullptr)
      h->note(p->ctx, CORE_POOL_NOTE_WOKE, nullptr, req, a, length);
    if (h->waitTurn != nullptr)
      h->waitTurn(p->ctx);
  }
  // req must be out of the list before the return, as it belongs to the caller. If it was not
  // queued, or was already taken off, this does nothing.
  core_IoReqUnlink(p->requests, req);
  if (waited && h->waiting != nullptr)
    h->waiting(p->ctx, -1);
  qel_mutex_unlock(p->lock);
  if (rc == -2 && h->fault != nullptr)
    h->fault(p->ctx, CORE_POOL_FAULT_ASKED_TWICE, nullptr, a);
  return rc;
}

// Returns 1 when the buffer was whole and has left the ready list, 0 when more is to come, -1 on a
// fault. The place at matters only to a receiver.
int core_PoolMoved(const core_pool_t *p, io_buffer_t *b, uint64_t bytes, uint32_t at)
{
  const core_pool_hooks_t *h = p->hooks;
  // dataMoved and the range of an arrived piece are 32 bits wide, so a larger count would wrap.
  if (bytes >= (uint64_t(1) << 32)) {
    h->fault(p->ctx, CORE_POOL_FAULT_BIG_COUNT, b, bytes);
    return -1;
  }
  // The completion is decided and the buffer requeued in one step, so no
  // other connection's count can slip in between.
  qel_mutex_lock(p->lock);
  qel_mutex_lock(&b->bufLock);
  int fault = 0;
  bool whole = false;
  uint64_t counted = bytes;
  if (--b->ioCount < 0) {
    b->ioCount = 0;
    fault = CORE_POOL_FAULT_NEGATIVE_COUNT;
  } else if (sending(p)) {
    b->dataMoved += uint32_t(bytes);
    if ((p->flags & CORE_POOL_CLAMP_SENT) && b->dataMoved > b->dataLength)
      b->dataMoved = b->dataLength;
    // Only the last connection out decides whether the buffer is whole. If bytes are still missing
    // then, it stays ready for the next core_PoolFind.
    if (b->ioCount > 0)
      fault = b->dataMoved > b->dataLength ? CORE_POOL_FAULT_OVERFLOW : 0;
    else
      whole = b->dataMoved >= b->dataLength;
  } else {
    // Bytes sent twice count once: with the first 600 there, a piece of 200 at 500 adds 100.
    // Adding just that keeps dataLength equal to the record's total.
    uint32_t prefix = 0;
    int64_t added = core_IoBufArrived(b, at, at + uint32_t(bytes), &prefix);
    if (added >= 0)
      b->dataLength += uint32_t(added);
    // Counted as moved: the bytes new to the buffer.
    counted = added >= 0 ? uint64_t(added) : 0;
    if (added < 0) {
      fault = CORE_POOL_FAULT_NO_MEMORY;
    } else if (b->ioCount > 0) {
      fault = b->dataLength > uint32_t(b->bufSize) ? CORE_POOL_FAULT_OVERFLOW : 0;
    } else {
      // Judged anew each time: a flag left from the buffer's last use must
      // not end it early.
      bool last = b->fileOffset + b->dataLength >= p->end && prefix == b->dataLength;
      // The prefix had to equal dataLength, so a buffer with a hole does not pass for the last
      // one.
      if (last)
        b->bufFlags |= BUF_EOD;
      whole = last || b->dataLength >= uint32_t(b->bufSize);
    }
  }
  qel_mutex_unlock(&b->bufLock);
  if (fault == 0 && h->moved != nullptr)
    h->moved(p->ctx, counted);
  io_buffer_t **at_ = p->ready;
  // Walks the links rather than the buffers, so that the one found can be cut out through at_.
  if (whole) {
    while (*at_ != nullptr && *at_ != b)
      at_ = &(*at_)->next;
    if (*at_ == nullptr)
      fault = CORE_POOL_FAULT_NOT_READY;
  }
  // The pool lock is let go before the fault hook is called.
  if (fault != 0 || !whole) {
    qel_mutex_unlock(p->lock);
    if (fault != 0)
      h->fault(p->ctx, fault, b, bytes);
    return fault != 0 ? -1 : 0;
  }
  *at_ = b->next;
  b->next = nullptr;
  int rc = 0;
  // A hook that returns 1 has taken the buffer over and released the pool lock itself. With
  // another return the lock must still be held, and rc is ignored.
  if (h->whole != nullptr && h->whole(p->ctx, b, &rc) == 1) {
    letGoByHook(p);
    return rc < 0 ? -1 : 1;
  }
  if (p->flags & CORE_POOL_EMPTY_SORTED) {
    core_IoBufInsertSorted(p->empty, b);
  } else {
    b->next = *p->empty;
    *p->empty = b;
  }
  pthread_cond_broadcast(p->cond);
  qel_mutex_unlock(p->lock);
  return 1;
}

char *core_PoolDropArea(uint64_t had, uint64_t length, uint32_t *count)
{
  // The area serves to drop bytes already had. With more than 1 MiB to drop, *count is 1 MiB and
  // the caller must come back for the rest.
  constexpr uint32_t kArea = 1u << 20;
  // Freed with its thread; mover threads are parked and reused.
  struct area {
    char *p = nullptr;
    ~area() { free(p); }
  };
  thread_local area a;
  if (a.p == nullptr && (a.p = static_cast<char *>(malloc(kArea))) == nullptr)
    return nullptr;
  *count = uint32_t(std::min<uint64_t>({had, length, kArea}));
  return a.p;
}

void core_PoolOrderStart(core_pool_order_t *o, uint64_t origin, uint64_t end, uint64_t block, int width,
                        uint64_t bufSize)
{
  o->origin = origin;
  o->end = std::max(origin, end);
  o->bufSize = bufSize;
  // The block must be a multiple of the buffer size, so that no buffer spans two stripes and
  // advance lands exactly on block ends.
  bool striped = width > 1 && bufSize > 0 && block >= bufSize && block % bufSize == 0;
  o->width = striped ? width : 0;
  o->block = striped ? block : 0;
  o->next.assign(size_t(o->width), 0);
  for (int k = 0; k < o->width; ++k)
    o->next[size_t(k)] = origin + uint64_t(k) * block;
  // Unstriped, offsets simply run on from origin. Striped, spill is used once the stripes are done
  // and gives offsets from the end on.
  o->spill = striped ? o->end : origin;
}

namespace {

// Needs a width above 0 and a at or after origin. With block 4 and width 3, offset 20 lies in
// block 5 and so in stripe 2.
int stripeOf(const core_pool_order_t *o, uint64_t a)
{
  return int(((a - o->origin) / o->block) % uint64_t(o->width));
}

uint64_t advance(core_pool_order_t *o, int k)
{
  uint64_t &n = o->next[size_t(k)];
  uint64_t a = n;
  // With buffers of 2, blocks of 4 and width 3, stripe 0 gives 0 and 2, then jumps from 4 to 12.
  n += o->bufSize;
  // Past its block: the stripe's block in the next row.
  if ((n - o->origin) % o->block == 0)
    n += o->block * uint64_t(o->width - 1);
  return a;
}

}  // namespace

// Picks the stripe with the fewest ready buffers, and on a tie the one whose next offset is
// lowest. The result can lie at or past the end when no stripe has work left.
uint64_t core_PoolOrderNext(core_pool_order_t *o, const io_buffer_t *ready)
{
  int pick = -1;
  if (o->width > 0) {
    std::vector<unsigned> waiting(size_t(o->width), 0);
    for (const io_buffer_t *b = ready; b != nullptr; b = b->next)
      if (b->fileOffset >= o->origin && b->fileOffset < o->end)
        waiting[size_t(stripeOf(o, b->fileOffset))]++;
    for (int k = 0; k < o->width; ++k) {
      size_t i = size_t(k);
      if (o->next[i] >= o->end)
        continue;
      if (pick < 0 || waiting[i] < waiting[size_t(pick)] ||
          (waiting[i] == waiting[size_t(pick)] && o->next[i] < o->next[size_t(pick)]))
        pick = k;
    }
  }
  if (pick < 0) {
    uint64_t a = o->spill;
    o->spill += o->bufSize;
    return a;
  }
  return advance(o, pick);
}

// Serves the stripe that a lies in, but returns that stripe's next offset, which need not be a.
uint64_t core_PoolOrderNextOf(core_pool_order_t *o, const io_buffer_t *ready, uint64_t a)
{
  if (o->width > 0 && a >= o->origin && a < o->end) {
    int k = stripeOf(o, a);
    if (o->next[size_t(k)] < o->end)
      return advance(o, k);
  }
  return core_PoolOrderNext(o, ready);
}

// Returns -1 for no verdict, 0 for an offset not yet given out, and 1 for one given out, with
// *bound where that stretch ends.
int core_PoolOrderHad(const core_pool_order_t *o, uint64_t a, uint64_t *bound)
{
  if (o->width == 0 || a < o->origin)
    return -1;
  if (a >= o->end)
    return 0;
  uint64_t next = o->next[size_t(stripeOf(o, a))];
  if (a >= next)
    return 0;
  // The stripe's next offset may lie rows ahead, with other stripes between. With block 4, width 3
  // and next at 14, offset 1 is vouched for only up to 4.
  uint64_t blockEnd = o->origin + ((a - o->origin) / o->block + 1) * o->block;
  *bound = std::min(next, blockEnd);
  return 1;
}

void core_IoReqPostRange(io_bufreq_t **head, uint64_t from, uint64_t to)
{
  io_bufreq_t **pp = head;
  while (io_bufreq_t *r = *pp) {
    if (r->dataAddress >= from && r->dataAddress < to) {
      *pp = r->next;
      // Taken off before the post, so the woken waiter finds itself unqueued, and its own unlink
      // then does nothing.
      r->next = nullptr;
      core_IoReqPost(r);
    } else {
      pp = &r->next;
    }
  }
}
