// The engine's door (xfer_job.h): a batch's begin and end, the submit of a
// get or put job to the size-class queues, a copy run at once, and the
// hold of a connection a job names.
#include <algorithm>
#include <new>

#include "ozu_context_rec.h"
#include "ozu_locks.h"
#include "ozu_log.h"
#include "ozu_process.h"
#include "quor_program.h"
#include "copy_engine.h"
#include "xfer_put.h"
#include "xfer_queue.h"
#include "xfer_record.h"
#include "xfer_report.h"
#include "xfer_sink.h"

namespace {

void noteConnection(xfer_batch_t *b, int handle)
{
  if (handle >= 0 && std::find(b->handles.begin(), b->handles.end(), handle) == b->handles.end())
    b->handles.push_back(handle);
}

// The bytes that decide a job's size class: a put's local file (a pipe's
// are unknown: the largest class), a get's stored file.
uint64_t classSize(const xfer_job_t &job)
{
  if (job.op == XFER_PUT)
    return job.haveLocalStat && !S_ISFIFO(job.localStat.st_mode) ? uint64_t(job.localStat.st_size) : ~uint64_t(0);
  if (job.haveRemoteStat)
    return uint64_t(job.remoteStat.st_size);
  return job.haveAttrs ? job.attrs.Attrs.DataLength : 0;
}

}  // namespace

xfer_conn_hold::xfer_conn_hold(int handle)
{
  if (handle < 0)
    return;
  held = qelapi_PinThreadConnection(handle, &previous) == 0;
  ok = held;
}

xfer_conn_hold::~xfer_conn_hold()
{
  if (held)
    qelapi_PinThreadConnection(previous, nullptr);
}

void xfer_Begin(xfer_batch_t *b)
{
  b->handles.clear();
  noteConnection(b, b->home.handle);
  ozu_ForgetSweeps();
  ozu_ResetActiveXfers();
  ozu_LaunchXferProgressThread(&b->out);
}

int xfer_Submit(xfer_batch_t *b, xfer_job_t *job)
{
  auto *e = new (std::nothrow) sized_xfer_queue_t;
  if (e == nullptr) {
    xfer_MallocError(&job->out, long(sizeof(sized_xfer_queue_t)), "xfer_Submit", __FILE__, __LINE__);
    return 0;
  }
  e->job = std::move(*job);
  e->batch = b;
  e->xferSizeInx = ozu_SizeClassOf(&e->job, classSize(e->job));
  if (e->xferSizeInx < 0) {
    ozu_FreeXferQueueEntry(e);
    return 0;
  }
  noteConnection(b, e->job.conn.handle);
  return ozu_QueueTransfer(e);
}

int ozu_RunQueuedJob(sized_xfer_queue_t *e)
{
  int rc = e->job.op == XFER_PUT ? ozu_PutJob(&e->job, e->xferSizeInx) : ozu_GetJob(&e->job, e->xferSizeInx);
  ozu_FreeXferQueueEntry(e);
  return rc;
}

int xfer_Copy(xfer_batch_t *b, xfer_job_t *job)
{
  noteConnection(b, job->conn.handle);
  noteConnection(b, job->sinkConn.handle);
  return ozu_CopyJob(job);
}

int xfer_Wait(xfer_batch_t *b) { return ozu_WaitForInflightXfers(b); }

int xfer_Abandon(xfer_batch_t *b)
{
  ozu_DropQueued();
  int forRoom = 0, committing = 0, forMovers = 0;
  std::vector<int> quiet;
  double since = qelapi_monotonic();
  int n = ozu_GiveUpRunning(&forRoom, &committing, &forMovers, &quiet);
  // A transfer whose file is in place is not given up, but what it still
  // asks a silent gateway (its log line) must not wait forever.
  if (committing > 0)
    quorex_AbandonWaits();
  // A mover connection open and silent: the given-up transfer drops its
  // movers within a quarter second, and a gateway that then answers (the
  // list read's reply, at the latest, which its thread still awaits) is
  // up: it was the movers that stopped sending. One that stays silent is
  // down. A loaded machine's pause is no silence: twice the grace.
  int moversStopped = 0;
  for (int handle : quiet)
    if (qelapi_GatewayAnswers(handle, since, 2 * ozu_StallGrace()) == 1)
      ++moversStopped;
  forMovers += moversStopped;
  // Each says what it waited for; only those that waited on the gateway
  // call it silent.
  if (forRoom > 0)
    ozu_ReportRoomGivenUp(&b->out, forRoom);
  if (forMovers > 0)
    ozu_ReportMoversGivenUp(&b->out, forMovers);
  if (n > forRoom + forMovers)
    ozu_ReportAbandoned(&b->out, n - forRoom - forMovers);
  return n;
}

void xfer_End(xfer_batch_t *b)
{
  ozu_WaitForInflightXfers(b);
  for (int handle : b->handles)
    ozu_LFX_ConnectionDone(handle);
  ozu_StopXferProgressThread();
  for (int handle : b->handles)
    ozu_RemoveLeftTemps(handle);
}
