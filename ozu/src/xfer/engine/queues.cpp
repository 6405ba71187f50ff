// Size-class queues: the engine's scheduler. Each job waits in the class of
// its size among the classes of its own connection, which the engine keeps
// per connection handle for the batch, their limits read from the
// concurrency table the job's connection record holds; detached workers
// take them. Every class that holds entries is served: a worker that ends,
// and the final wait, start a worker for a class left with entries and
// none.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <list>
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
#include "xfer_report.h"

// One size class of a connection: the limits of its row of the
// concurrency table and the jobs that wait in it.
struct xfer_class {
  int maxXfers = 0;
  uint64_t minSize = 0;
  uint64_t maxSize = 0;  // 0: no upper bound
  int active = 0;
  int queued = 0;
  sized_xfer_queue_t *head = nullptr;
  sized_xfer_queue_t *tail = nullptr;
};

namespace {

// The classes of one connection handle.
struct connClasses {
  int handle;
  std::vector<xfer_class> classes;
};

// Every connection the batch's jobs named, under the transfer-table lock. A
// list: a worker keeps its class's address while others are added.
std::list<connClasses> schedule;

// With the table lock held: the classes of the job's connection, made from
// its record the first time the batch names it.
connClasses *classesOfLocked(const xfer_conn_t &conn)
{
  for (connClasses &c : schedule)
    if (c.handle == conn.handle)
      return &c;
  connClasses made{conn.handle, {}};
  const ozu_context_t *ctx = conn.ctx;
  for (int i = 0; ctx != nullptr && ctx->xferSizeTable != nullptr && i < ctx->xferSizeCount; ++i) {
    xfer_class k;
    k.maxXfers = ctx->xferSizeTable[i].max_xfers;
    k.minSize = ctx->xferSizeTable[i].min_size;
    k.maxSize = ctx->xferSizeTable[i].max_size;
    made.classes.push_back(k);
  }
  schedule.push_back(std::move(made));
  return &schedule.back();
}

// Every class in turn: a command whose names lie on several connections
// queues into the classes of each.
template <typename F> void eachClass(F f)
{
  for (connClasses &c : schedule)
    for (xfer_class &k : c.classes)
      f(&k);
}

struct workerArg {
  xfer_class *cls;
  xfer_batch_t *batch;
};

void *workerMain(void *p);

// With the table lock held: starts a worker for cls, raising the counts
// first and lowering them again when the thread cannot start. 0 or -1.
int startWorkerLocked(xfer_class *cls, xfer_batch_t *batch)
{
  auto *arg = new (std::nothrow) workerArg{cls, batch};
  if (arg == nullptr)
    return -1;
  cls->active++;
  ozu_ActiveTransfers++;
  pthread_t id;
  if (xfer_ThreadCreate(&batch->out, &id, nullptr, workerMain, arg) < 0) {
    cls->active--;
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
  eachClass([b](xfer_class *c) {
    if (c->head != nullptr && c->active == 0 && underLimit(b))
      startWorkerLocked(c, b);
  });
}

void *workerMain(void *p)
{
  auto *arg = static_cast<workerArg *>(p);
  xfer_class *cls = arg->cls;
  xfer_batch_t *batch = arg->batch;
  delete arg;
  ozu_XferTableLock();
  if (cls->active > cls->maxXfers)
    fprintf(batch->out.list, "/debug/dequeue %s(),  active_xfers(%d) exceeds max_xfers(%d)\n",
            "ozu_WorkerThread", cls->active, cls->maxXfers);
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
  cls->active--;
  serveStrandedLocked(batch);
  ozu_XferTableSignal();
  ozu_XferTableUnlock();
  return nullptr;
}

// With the table lock held: the entries still queued, released.
void dropQueuedLocked(void)
{
  eachClass([](xfer_class *c) {
    while (sized_xfer_queue_t *e = c->head) {
      c->head = e->next;
      c->queued--;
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
void reportGivenUp(const xfer_output_t *out, const char *lead, int count, const char *done)
{
  char msg[160];
  snprintf(msg, sizeof msg, "*** %s: %d transfer%s %s", lead, count, count == 1 ? "" : "s", done);
  ozu_AwaitInterruptReport();
  xfer_ReportLine(out, OZU_EX_IOERR, msg, OZU_TO_USER);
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

void ozu_ReportAbandoned(const xfer_output_t *out, int count)
{
  quorex_AbandonWaits();
  reportGivenUp(out, "No answer from the gateway", count, "in flight given up");
  ozu_NoteGatewayDown();
}

void ozu_ReportRoomGivenUp(const xfer_output_t *out, int count)
{
  reportGivenUp(out, "Interrupted while waiting for room on the local disk", count, "given up");
}

void ozu_ReportMoversGivenUp(const xfer_output_t *out, int count)
{
  // Their list read may still be out: its wait ends only if the gateway
  // stays silent.
  quorex_AbandonWaits();
  reportGivenUp(out, "Interrupted while waiting for data from the movers", count, "given up");
}

void ozu_ReportRetryStopped(const xfer_output_t *out, int count)
{
  reportGivenUp(out, "Interrupted while waiting to retry a storage error", count, "stopped");
}

void ozu_ResetActiveXfers(void)
{
  ozu_XferTableLock();
  ozu_CompletedXfers = 0;
  ozu_FailedXfers = 0;
  // The batch names its connections afresh: their records' tables as they
  // stand now. A class still busy (none, once the last batch ended) stays.
  schedule.remove_if([](const connClasses &c) {
    for (const xfer_class &k : c.classes)
      if (k.active > 0 || k.head != nullptr)
        return false;
    return true;
  });
  eachClass([](xfer_class *c) { c->active = 0; });
  ozu_XferTableUnlock();
}

int ozu_SizeClassOf(const xfer_job_t *job, uint64_t size)
{
  ozu_XferTableLock();
  const connClasses *c = classesOfLocked(job->conn);
  int found = -1;
  for (size_t i = 0; i < c->classes.size() && found < 0; ++i) {
    const xfer_class &k = c->classes[i];
    if (k.minSize <= size && (k.maxSize == 0 || size < k.maxSize))
      found = int(i);
  }
  ozu_XferTableUnlock();
  // Never an index into a connection that has no class at all.
  if (found < 0)
    xfer_Report(&job->out, OZU_EX_SOFTWARE, OZU_TO_ALL,
                "*** %s: Internal Error: cannot find xferSizeTable entry for size = %llu (line %d, file %s)",
                "ozu_GetXferSizeInx", static_cast<unsigned long long>(size), __LINE__, __FILE__);
  return found;
}

sized_xfer_queue_t *ozu_GetXferQueueEntry(xfer_class *cls)
{
  ozu_XferTableLock();
  sized_xfer_queue_t *e = cls->head;
  if (e != nullptr) {
    cls->head = e->next;
    e->next = nullptr;
    cls->queued--;
    ozu_QueuedTransfers--;
    const xfer_output_t &out = e->job.out;
    if (out.debug >= 2) {
      fprintf(out.list, "/debug/queue %s() total queued transfers decremented to %d\n",
              "ozu_GetXferQueueEntry", ozu_QueuedTransfers);
      fprintf(out.list, "/debug/queue %s() popped queue, table index %d, now %d, %s to %s\n",
              "ozu_GetXferQueueEntry", e->xferSizeInx, cls->queued, e->job.quorPath.c_str(),
              e->job.localPath.c_str());
    }
  }
  ozu_XferTableSignal();
  ozu_XferTableUnlock();
  return e;
}

void ozu_FreeXferQueueEntry(sized_xfer_queue_t *e) { delete e; }

void ozu_DrainXferQueue(xfer_class *cls)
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
          ozu_ReportRetryStopped(&b->out, retrying);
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
  xfer_batch_t *batch = e->batch;
  ozu_XferTableLock();
  connClasses *classes = classesOfLocked(e->job.conn);
  if (e->xferSizeInx < 0 || size_t(e->xferSizeInx) >= classes->classes.size()) {
    ozu_XferTableUnlock();
    ozu_FreeXferQueueEntry(e);
    return 0;
  }
  xfer_class *cls = &classes->classes[size_t(e->xferSizeInx)];
  while (cls->queued >= ozu_XferQueueDepth) {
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
  if (cls->head == nullptr)
    cls->head = e;
  else
    cls->tail->next = e;
  cls->tail = e;
  cls->queued++;
  ozu_QueuedTransfers++;
  int rc = 0;
  if (cls->active < cls->maxXfers && underLimit(batch))
    rc = startWorkerLocked(cls, batch);
  if (rc < 0) {
    // Nothing would ever take what this class holds.
    while (sized_xfer_queue_t *q = cls->head) {
      cls->head = q->next;
      cls->queued--;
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
