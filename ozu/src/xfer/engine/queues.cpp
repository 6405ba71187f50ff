// Size-class queues: each job waits in the class of its size on its own
// connection; detached workers take them. Every class that holds entries
// is served: a worker that ends, and the final wait, start a worker for a
// class left with entries and none.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>

#include <openssl/crypto.h>

#include "ozu_context_rec.h"
#include "ozu_connect.h"
#include "ozu_locks.h"
#include "ozu_log.h"
#include "ozu_misc.h"
#include "ozu_process.h"
#include "quor_api.h"
#include "quor_program.h"
#include "xfer_queue.h"
#include "xfer_record.h"

namespace {

// Every connection's class table in turn: a command whose names lie on
// several connections queues into each of their tables.
template <typename F> void eachClass(F f)
{
  ozu_EachConnection([&f](ozu_context_t *c) {
    for (int i = 0; i < c->xferSizeCount && c->xferSizeTable != nullptr; ++i)
      f(&c->xferSizeTable[i]);
  });
}

struct workerArg {
  xfer_size_to_count_t *cls;
  xfer_batch_t *batch;
};

void *workerMain(void *p);

// With the table lock held: starts a worker for cls, raising the counts
// first and lowering them again when the thread cannot start. 0 or -1.
int startWorkerLocked(xfer_size_to_count_t *cls, xfer_batch_t *batch)
{
  auto *arg = new (std::nothrow) workerArg{cls, batch};
  if (arg == nullptr)
    return -1;
  cls->active_xfers++;
  ozu_ActiveTransfers++;
  pthread_t id;
  if (ozu_ThreadCreate(&id, nullptr, workerMain, arg) < 0) {
    cls->active_xfers--;
    ozu_ActiveTransfers--;
    delete arg;
    return -1;
  }
  pthread_detach(id);
  return 0;
}

bool underLimit(const xfer_batch_t *b) { return b->maxActive <= 0 || ozu_ActiveTransfers < b->maxActive; }

// With the table lock held: a class with entries and no worker gets one,
// while the batch's limit allows; a class left waiting is served when a
// running worker ends.
void serveStrandedLocked(xfer_batch_t *b)
{
  if (b == nullptr || interrupted)
    return;
  eachClass([b](xfer_size_to_count_t *c) {
    if (c->xfers_head != nullptr && c->active_xfers == 0 && underLimit(b))
      startWorkerLocked(c, b);
  });
}

void *workerMain(void *p)
{
  auto *arg = static_cast<workerArg *>(p);
  xfer_size_to_count_t *cls = arg->cls;
  xfer_batch_t *batch = arg->batch;
  delete arg;
  ozu_XferTableLock();
  if (cls->active_xfers > cls->max_xfers)
    fprintf(batch->out.list, "/debug/dequeue %s(),  active_xfers(%d) exceeds max_xfers(%d)\n",
            "ozu_WorkerThread", cls->active_xfers, cls->max_xfers);
  ozu_XferTableUnlock();
  for (;;) {
    if (interrupted)
      break;
    sized_xfer_queue_t *e = ozu_GetXferQueueEntry(cls);
    if (e == nullptr)
      break;
    if (ozu_RunQueuedJob(e) < 0)
      break;
  }
  if (interrupted)
    ozu_DrainXferQueue(cls);
  // The thread is detached: its OpenSSL state (random generators, error
  // queue) is freed now, while the shell still waits for it, not left to a
  // thread exit that may come after the process has ended.
  OPENSSL_thread_stop();
  ozu_XferTableLock();
  ozu_ActiveTransfers--;
  cls->active_xfers--;
  serveStrandedLocked(batch);
  ozu_XferTableSignal();
  ozu_XferTableUnlock();
  return nullptr;
}

// With the table lock held: the entries still queued, released.
void dropQueuedLocked(void)
{
  eachClass([](xfer_size_to_count_t *c) {
    while (sized_xfer_queue_t *e = c->xfers_head) {
      c->xfers_head = e->next;
      c->queued_xfers--;
      ozu_QueuedTransfers--;
      ozu_FreeXferQueueEntry(e);
    }
  });
}

// A get's data phase that waits on its movers: a connection waits for a
// pool buffer that only their bytes would free, or the list read is
// answered and their bytes are awaited. (A put's connections wait for the
// local file, not for the movers.) Atomic fields only (the table lock is
// held).
bool waitsOnMovers(const transfer_t *t)
{
  return t->transfer_active && t->xferOperation == IOP_GET &&
         (t->moverBufWaits.load() > 0 || t->moverBytesAwaited.load());
}

// A get whose mover connection is open and silent while its list read is
// out: the movers stopped sending, or the whole gateway did; which one,
// only the gateway's answer once the movers are dropped tells.
bool moverOpen(const transfer_t *t)
{
  return t->transfer_active && t->xferOperation == IOP_GET && t->moverConnsServing.load() > 0;
}

// With the table lock held: every transfer given up on; the count of
// those that were not before (of them, in *forRoom, those that waited for
// room on the local disk, in *forMovers those that waited on movers, in
// quiet the connections of those whose movers' connections were open).
int giveUpRunningLocked(int *forRoom = nullptr, int *committing = nullptr, int *forMovers = nullptr,
                        std::vector<int> *quiet = nullptr)
{
  int n = 0;
  for (transfer_t *t = ozu_XferTable; t != nullptr; t = t->next) {
    if (t->committing) {
      if (committing != nullptr)
        ++*committing;
      continue;
    }
    n += t->abandoned ? 0 : 1;
    if (forRoom != nullptr && !t->abandoned && t->waitingForRoom)
      ++*forRoom;
    else if (forMovers != nullptr && !t->abandoned && waitsOnMovers(t))
      ++*forMovers;
    else if (quiet != nullptr && !t->abandoned && moverOpen(t))
      quiet->push_back(t->conn.handle);
    ozu_GiveUpTransfer(t);  // again: a phase may have begun meanwhile
  }
  return n;
}

// "*** LEAD: N transfer(s) DONE", once the interrupt's own line is out.
void reportGivenUp(const char *lead, int count, const char *done)
{
  char msg[160];
  snprintf(msg, sizeof msg, "*** %s: %d transfer%s %s", lead, count, count == 1 ? "" : "s", done);
  ozu_AwaitInterruptReport();
  setExitResult(OZU_EX_IOERR, msg, OZU_TO_USER);
}

}  // namespace

double ozu_StallGrace(void)
{
  // The library's grace, with a floor above the transfer threads' own poll
  // slices and a busy machine's pauses, so a test's short clock never
  // takes a transfer that moves for one that stopped.
  double g = 2.0 / qelapi_time_scale();
  return g < 1.0 ? 1.0 : g;
}

double ozu_MonotonicNow(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool ozu_StallWatch::stalled(uint64_t mark)
{
  double now = ozu_MonotonicNow();
  if (!armed || mark != last) {
    armed = true;
    last = mark;
    since = now;
    return false;
  }
  return now - since >= ozu_StallGrace();
}

bool ozu_ClaimCommit(transfer_t *ctl)
{
  ozu_XferTableLock();
  bool mine = !ctl->abandoned;
  if (mine)
    ctl->committing = 1;
  ozu_XferTableUnlock();
  return mine;
}

void ozu_GiveUpTransfer(transfer_t *ctl)
{
  ctl->abandoned = 1;
  // No record lock here (the table's is held): the transfer's threads
  // test these at least every quarter second.
  ctl->transfer_active = 0;
  if (ctl->abortSignalled.load() == 0)
    ctl->abortSignalled.store(1);
}

void ozu_ReportAbandoned(int count)
{
  quorex_AbandonWaits();
  reportGivenUp("No answer from the gateway", count, "in flight given up");
  ozu_NoteGatewayDown();
}

void ozu_ReportRoomGivenUp(int count)
{
  reportGivenUp("Interrupted while waiting for room on the local disk", count, "given up");
}

void ozu_ReportMoversGivenUp(int count)
{
  // Their list read may still be out: its wait ends only if the gateway
  // stays silent.
  quorex_AbandonWaits();
  reportGivenUp("Interrupted while waiting for data from the movers", count, "given up");
}

void ozu_ReportRetryStopped(int count)
{
  reportGivenUp("Interrupted while waiting to retry a storage error", count, "stopped");
}

void ozu_ResetActiveXfers(void)
{
  ozu_XferTableLock();
  ozu_CompletedXfers = 0;
  ozu_FailedXfers = 0;
  eachClass([](xfer_size_to_count_t *c) { c->active_xfers = 0; });
  ozu_XferTableUnlock();
}

sized_xfer_queue_t *ozu_GetXferQueueEntry(xfer_size_to_count_t *cls)
{
  ozu_XferTableLock();
  sized_xfer_queue_t *e = cls->xfers_head;
  if (e != nullptr) {
    cls->xfers_head = e->next;
    e->next = nullptr;
    cls->queued_xfers--;
    ozu_QueuedTransfers--;
    const xfer_output_t &out = e->job.out;
    if (out.debug >= 2) {
      fprintf(out.list, "/debug/queue %s() total queued transfers decremented to %d\n",
              "ozu_GetXferQueueEntry", ozu_QueuedTransfers);
      fprintf(out.list, "/debug/queue %s() popped queue, table index %d, now %d, %s to %s\n",
              "ozu_GetXferQueueEntry", e->xferSizeInx, cls->queued_xfers, e->job.quorPath.c_str(),
              e->job.localPath.c_str());
    }
  }
  ozu_XferTableSignal();
  ozu_XferTableUnlock();
  return e;
}

void ozu_FreeXferQueueEntry(sized_xfer_queue_t *e) { delete e; }

void ozu_DrainXferQueue(xfer_size_to_count_t *cls)
{
  while (sized_xfer_queue_t *e = ozu_GetXferQueueEntry(cls))
    ozu_FreeXferQueueEntry(e);
}

void ozu_DropQueued(void)
{
  ozu_XferTableLock();
  dropQueuedLocked();
  ozu_XferTableSignal();
  ozu_XferTableUnlock();
}

int ozu_GiveUpRunning(int *forRoom, int *committing, int *forMovers, std::vector<int> *quiet)
{
  ozu_XferTableLock();
  int n = giveUpRunningLocked(forRoom, committing, forMovers, quiet);
  ozu_XferTableUnlock();
  return n;
}

int ozu_WaitForInflightXfers(xfer_batch_t *b)
{
  ozu_StallWatch watch;
  bool abandoned = false;
  ozu_XferTableLock();
  while (ozu_QueuedTransfers > 0 || ozu_ActiveTransfers > 0) {
    if (interrupted) {
      // Nobody will take what is still queued: release it.
      dropQueuedLocked();
      // Files begun end whole while they move; once nothing has moved for
      // the grace after the interrupt, their gateway is given up on.
      uint64_t mark = uint64_t(ozu_CompletedXfers) * 7919u + uint64_t(ozu_FailedXfers);
      for (transfer_t *t = ozu_XferTable; t != nullptr; t = t->next)
        mark += uint64_t(t->xferSerialNumber) + t->currentSrcAddr.load() + t->currentSrcOffset.load() +
                t->currentSinkOffset.load() + t->bytesArrived.load();
      if (abandoned) {
        giveUpRunningLocked();  // again: a phase may have begun meanwhile
      } else if (watch.stalled(mark)) {
        // A source that gives nothing (a terminal, a quiet pipe) is what
        // waits, not the gateway: that transfer ends as interrupted, and
        // the others get their grace again; so while a pipe command ends.
        int local = 0, retrying = 0;
        for (transfer_t *t = ozu_XferTable; t != nullptr; t = t->next) {
          local += ozu_StopWaitingPipe(t) ? 1 : 0;
          // Nor a storage error's retry: the gateway answered it.
          retrying += ozu_StopRetryWait(t) ? 1 : 0;
        }
        if (retrying > 0) {
          ozu_XferTableUnlock();
          ozu_ReportRetryStopped(retrying);
          ozu_XferTableLock();
        }
        if (local > 0 || retrying > 0) {
          watch = ozu_StallWatch();
        } else {
          ozu_XferTableUnlock();
          abandoned = xfer_Abandon(b) > 0;
          ozu_XferTableLock();
        }
      }
    } else {
      serveStrandedLocked(b);
    }
    if (ozu_QueuedTransfers == 0 && ozu_ActiveTransfers == 0)
      break;
    ozu_XferTableCondWait(0, interrupted ? 100000 : 500000);
  }
  ozu_XferTableUnlock();
  return 0;
}

int ozu_QueueTransfer(sized_xfer_queue_t *e)
{
  ozu_context_t *ctx = e->job.conn.ctx;
  if (ctx == nullptr || ctx->xferSizeTable == nullptr || e->xferSizeInx < 0 || e->xferSizeInx >= ctx->xferSizeCount) {
    ozu_FreeXferQueueEntry(e);
    return 0;
  }
  xfer_size_to_count_t *cls = &ctx->xferSizeTable[e->xferSizeInx];
  xfer_batch_t *batch = e->batch;
  ozu_XferTableLock();
  while (cls->queued_xfers >= ozu_XferQueueDepth) {
    ozu_XferTableCondWait(0, 500000);
    if (interrupted == 1) {
      ozu_XferTableSignal();
      ozu_XferTableUnlock();
      ozu_FreeXferQueueEntry(e);
      return 0;
    }
  }
  const xfer_output_t out = e->job.out;
  if (out.debug >= 2)
    fprintf(out.list, "/debug/queue %s() entry %s to %s at index %d\n", "ozu_QueueTransfer",
            e->job.localPath.c_str(), e->job.quorPath.c_str(), e->xferSizeInx);
  e->next = nullptr;
  if (cls->xfers_head == nullptr)
    cls->xfers_head = e;
  else
    cls->xfers_tail->next = e;
  cls->xfers_tail = e;
  cls->queued_xfers++;
  ozu_QueuedTransfers++;
  int rc = 0;
  if (cls->active_xfers < cls->max_xfers && underLimit(batch))
    rc = startWorkerLocked(cls, batch);
  if (rc < 0) {
    // Nothing would ever take what this class holds.
    while (sized_xfer_queue_t *q = cls->xfers_head) {
      cls->xfers_head = q->next;
      cls->queued_xfers--;
      ozu_QueuedTransfers--;
      ozu_FreeXferQueueEntry(q);
    }
  }
  ozu_XferTableSignal();
  ozu_XferTableUnlock();
  if (rc < 0)
    return -1;
  ozu_ThreadYield();
  return 0;
}
