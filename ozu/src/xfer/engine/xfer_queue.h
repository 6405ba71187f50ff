// The size-class queues behind the door's submit and wait (xfer_job.h),
// the engine's own: the classes of each connection handle the batch's jobs
// carry, their limits those of the concurrency table in the job's
// connection record, hold the jobs of the current batch, and detached
// workers run them. All of it changes under the transfer-table lock.
//
// ozu_SizeClassOf     the class of the job's connection that holds a file
//                     of size bytes (the first whose range holds it); -1
//                     after the job's message when the connection has no
//                     class at all.
// ozu_ResetActiveXfers  at a batch's start: the counters of the progress
//                     line start afresh, and the connections' classes are
//                     made again from their records as jobs name them.
// ozu_QueueTransfer   appends e (owned from then on) to class e->xferSizeInx
//                     of its job's connection, waiting in 0.5 s steps while
//                     the class is full (an interrupt gives the job up, 0),
//                     and starts a worker when the class's and the batch's
//                     limits allow: 0, or -1 when no worker could start
//                     (the class is then emptied). A worker's job that
//                     returns -1 stops that worker.
// ozu_WaitForInflightXfers  returns once nothing is queued or active; a
//                     class left with entries and no worker gets one. After
//                     an interrupt, what is queued is dropped, and once
//                     nothing has moved for the grace (ozu_StallGrace) the
//                     transfers are given up on: their gateway does not
//                     answer (xfer_Abandon). Those that wait on a local
//                     pipe or to retry a storage error are stopped first,
//                     and the others get their grace again.
// ozu_DropQueued      releases every entry still queued, in every class.
// ozu_GiveUpRunning   gives up every transfer in the table (a count of
//                     those not given up on before; of them, in *forRoom,
//                     those that waited for room on the local disk, and in
//                     *forMovers those whose data phase waited on its
//                     movers, and in quiet the connections of those whose
//                     mover connections were open and silent), but those
//                     putting their copy in place: counted in *committing.
// ozu_ClaimCommit     false once the transfer was given up; else no
//                     give-up takes it from then on.
// ozu_StallWatch      stalled(mark): true once mark, a sum of what moved,
//                     has stayed the same for the grace.
// ozu_GiveUpTransfer  marks a record abandoned and ends its data phase
//                     (atomic fields only: safe under the table lock).
// ozu_ReportAbandoned lets the given-up transfers' gateway waits end, says
//                     so, and marks the gateway known down. These reports
//                     go to out (the batch's or the job's output).
// ozu_ReportRoomGivenUp  says that transfers waiting for room on a full
//                     local disk were given up (their gateway answers).
// ozu_ReportMoversGivenUp  says that transfers waiting for bytes from their
//                     movers were given up (their gateway answered).
// ozu_ReportRetryStopped  says that transfers waiting to retry a storage
//                     error were stopped.
#ifndef OZU_XFER_QUEUE_H
#define OZU_XFER_QUEUE_H

#include <stdint.h>

#include <vector>

#include "quor_types.h"
#include "xfer_job.h"

typedef struct sized_xfer_queue {
  struct sized_xfer_queue *next = nullptr;
  int32_t xferSizeInx = -1;
  xfer_batch_t *batch = nullptr;
  xfer_job_t job;
} sized_xfer_queue_t;

// Runs one queued job on a worker (the door's): 0, or -1 to stop the worker.
int ozu_RunQueuedJob(sized_xfer_queue_t *e);

struct xfer_class;
int ozu_SizeClassOf(const xfer_job_t *job, uint64_t size);
void ozu_ResetActiveXfers(void);
sized_xfer_queue_t *ozu_GetXferQueueEntry(struct xfer_class *cls);
void ozu_FreeXferQueueEntry(sized_xfer_queue_t *e);
void ozu_DrainXferQueue(struct xfer_class *cls);
int ozu_WaitForInflightXfers(xfer_batch_t *b);
void ozu_DropQueued(void);
int ozu_GiveUpRunning(int *forRoom = nullptr, int *committing = nullptr, int *forMovers = nullptr,
                      std::vector<int> *quiet = nullptr);
double ozu_StallGrace(void);
double ozu_MonotonicNow(void);
struct ozu_StallWatch {
  bool stalled(uint64_t mark);
  bool armed = false;
  uint64_t last = 0;
  double since = 0;
};
struct transfer;
void ozu_GiveUpTransfer(struct transfer *ctl);
bool ozu_ClaimCommit(struct transfer *ctl);
void ozu_ReportAbandoned(const xfer_output_t *out, int count);
void ozu_ReportRoomGivenUp(const xfer_output_t *out, int count);
void ozu_ReportMoversGivenUp(const xfer_output_t *out, int count);
void ozu_ReportRetryStopped(const xfer_output_t *out, int count);
int ozu_QueueTransfer(sized_xfer_queue_t *e);

#endif
