// The buffer and buffer-request helpers both programs share.
#include "core_iobuf.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core_util.h"

// Keeps the locks and the arrived byte ranges of transfer buffers, and the queue of requests that
// wait for a buffer. Each lock made is noted in bufFlags, so the freeing side undoes only what was
// set up. core_IoBufArrived merges a piece into the buffer's run list and returns just the bytes
// new to it; the caller adds them to dataLength, and later calls trust the list only while its
// total equals dataLength. Requests queue in address order, and a waiter takes its request's own
// lock before it lets go of the queue lock.
int core_IoBufInitLocks(io_buffer_t *buf, int *step)
{
  int rc = pthread_mutex_init(&buf->bufLock, nullptr);
  if (rc != 0) {
    *step = 1;
    return rc;
  }
  buf->bufFlags |= BUF_LOCK_INIT;
  rc = pthread_cond_init(&buf->bufCond, nullptr);
  if (rc != 0) {
    *step = 2;
    return rc;
  }
  buf->bufFlags |= BUF_COND_INIT;
  return 0;
}

// Sorted, disjoint, non-touching runs [from, to) of a buffer's bytes.
struct core_arrived_t {
  uint32_t total;  // the bytes in the runs: the dataLength kept for
  uint32_t n, cap;
  struct run {
    uint32_t from, to;
  } *runs;
};

void core_IoBufFreeLocks(io_buffer_t *buf)
{
  if (buf->bufFlags & BUF_COND_INIT)
    pthread_cond_destroy(&buf->bufCond);
  if (buf->bufFlags & BUF_LOCK_INIT)
    pthread_mutex_destroy(&buf->bufLock);
  buf->bufFlags &= ~(BUF_LOCK_INIT | BUF_COND_INIT);
  // The record is made on first use by recordOf and belongs to the buffer. Clearing the pointer
  // and the flags makes a second call do nothing.
  if (buf->arrived != nullptr) {
    free(buf->arrived->runs);
    free(buf->arrived);
    buf->arrived = nullptr;
  }
}

namespace {

// Room for one more run: false when it cannot be had.
bool roomForRun(core_arrived_t *a)
{
  if (a->n < a->cap)
    return true;
  // Capacity goes 8, 16, 32 and so on. When realloc fails the old array stays valid, and runs and
  // cap are left as they were.
  uint32_t cap = a->cap == 0 ? 8 : a->cap * 2;
  void *p = realloc(a->runs, size_t(cap) * sizeof *a->runs);
  if (p == nullptr)
    return false;
  a->runs = static_cast<core_arrived_t::run *>(p);
  a->cap = cap;
  return true;
}

// b's record, made or started again to stand for its dataLength; null when
// it cannot be had.
core_arrived_t *recordOf(io_buffer_t *b)
{
  core_arrived_t *a = b->arrived;
  if (a == nullptr) {
    a = static_cast<core_arrived_t *>(calloc(1, sizeof *a));
    if (a == nullptr)
      return nullptr;
    b->arrived = a;
  }
  // A caller that set dataLength itself, for instance to 0 for reuse, has made the runs stale, so
  // they restart as one run: a dataLength of 500 gives {0, 500}. If no room can be had, total
  // stays 0 and the next call sees the mismatch again.
  if (a->total != b->dataLength) {
    a->n = 0;
    a->total = 0;
    if (b->dataLength > 0) {
      if (!roomForRun(a))
        return nullptr;
      a->runs[0] = {0, b->dataLength};
      a->n = 1;
      a->total = b->dataLength;
    }
  }
  return a;
}

uint32_t prefixOf(const core_arrived_t *a)
{
  return a->n > 0 && a->runs[0].from == 0 ? a->runs[0].to : 0;
}

}  // namespace

// Returns how many bytes of [from, to) were new, or -1 without memory. With runs {0,100} and
// {200,300}, the piece [50,250) finds 100 bytes had, leaves the one run {0,300} and returns 100.
// The caller must add the result to dataLength, or the next call throws the runs away.
int64_t core_IoBufArrived(io_buffer_t *b, uint32_t from, uint32_t to, uint32_t *prefix)
{
  core_arrived_t *a = recordOf(b);
  if (a == nullptr)
    return -1;
  if (from >= to) {
    *prefix = prefixOf(a);
    return 0;
  }
  // The runs that overlap or touch [from, to) are [i, j); they become one.
  uint32_t i = 0;
  // Strictly less, so a run that ends exactly at from is merged too: {0,100} and [100,200) become
  // {0,200}. That keeps the runs from touching.
  while (i < a->n && a->runs[i].to < from)
    ++i;
  uint32_t j = i, had = 0, lo = from, hi = to;
  for (; j < a->n && a->runs[j].from <= to; ++j) {
    const core_arrived_t::run &r = a->runs[j];
    uint32_t oLo = r.from > from ? r.from : from, oHi = r.to < to ? r.to : to;
    if (oHi > oLo)
      had += oHi - oLo;
    lo = r.from < lo ? r.from : lo;
    hi = r.to > hi ? r.to : hi;
  }
  // The piece meets no run, so a slot is opened at i, which keeps the order. Without room nothing
  // has been changed yet.
  if (j == i) {
    if (!roomForRun(a))
      return -1;
    memmove(&a->runs[i + 1], &a->runs[i], size_t(a->n - i) * sizeof *a->runs);
    ++a->n;
  } else if (j > i + 1) {
    // Runs i+1 to j-1 are swallowed by the merged one, so the tail moves down over them.
    memmove(&a->runs[i + 1], &a->runs[j], size_t(a->n - j) * sizeof *a->runs);
    a->n -= j - i - 1;
  }
  a->runs[i] = {lo, hi};
  uint32_t added = (to - from) - had;
  a->total += added;
  *prefix = prefixOf(a);
  return added;
}

uint32_t core_IoBufPrefix(io_buffer_t *b)
{
  // Read only: a record that no longer stands for dataLength means the
  // caller set it, to the bytes kept from the start.
  const core_arrived_t *a = b->arrived;
  if (a == nullptr || a->total != b->dataLength)
    return b->dataLength;
  return prefixOf(a);
}

void core_IoBufInsertSorted(io_buffer_t **head, io_buffer_t *b)
{
  while (*head != nullptr && (*head)->fileOffset < b->fileOffset)
    head = &(*head)->next;
  b->next = *head;
  *head = b;
}

int core_IoReqInit(io_bufreq_t *req, int *step)
{
  // Clears both created flags first, so that core_IoReqFree after a failed start destroys only
  // what was made.
  memset(static_cast<void *>(req), 0, sizeof *req);
  int rc = pthread_mutex_init(&req->reqLock, nullptr);
  if (rc != 0) {
    *step = 1;
    return rc;
  }
  req->reqLockCreated = 1;
  rc = pthread_cond_init(&req->reqCond, nullptr);
  if (rc != 0) {
    *step = 2;
    return rc;
  }
  req->reqCondCreated = 1;
  return 0;
}

void core_IoReqFree(io_bufreq_t *req)
{
  if (req->reqCondCreated)
    pthread_cond_destroy(&req->reqCond);
  if (req->reqLockCreated)
    pthread_mutex_destroy(&req->reqLock);
  req->reqCondCreated = req->reqLockCreated = 0;
}

void core_IoReqEnqueue(io_bufreq_t **head, io_bufreq_t *req)
{
  // Equal addresses are passed over, so among requests for one address the earlier stays in front.
  while (*head != nullptr && (*head)->dataAddress <= req->dataAddress)
    head = &(*head)->next;
  req->next = *head;
  *head = req;
}

// Returns 1 if req was in the list, else 0. A request that is not queued is no error:
// core_PoolFind unlinks before each enqueue.
int core_IoReqUnlink(io_bufreq_t **head, io_bufreq_t *req)
{
  int found = 0;
  for (; *head != nullptr; head = &(*head)->next)
    if (*head == req) {
      *head = req->next;
      found = 1;
      break;
    }
  req->next = nullptr;
  return found;
}

// Entered with queueLock held, left without it. A poster that found req under queueLock cannot
// signal before the wait has begun, as it needs reqLock too. A return may mean a post, the timeout
// or a stray wakeup, so the caller must look again.
void core_IoReqWait(io_bufreq_t *req, qel_mutex_t *queueLock, int ms)
{
  qel_mutex_lock(&req->reqLock);
  qel_mutex_unlock(queueLock);
  struct timespec ts = core_DeadlineMs(ms);
  qel_cond_timedwait(&req->reqCond, &req->reqLock, &ts);
  qel_mutex_unlock(&req->reqLock);
}

void core_IoReqPost(io_bufreq_t *req)
{
  qel_mutex_lock(&req->reqLock);
  pthread_cond_signal(&req->reqCond);
  qel_mutex_unlock(&req->reqLock);
}
