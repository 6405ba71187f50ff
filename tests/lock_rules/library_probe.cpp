// The library's records with their lock rules kept (PROBE 0) and each
// broken once (check_lock_rules.cmake): the lfx engine's queues, a mover
// crew's count, and a gateway connection's two stream locks.
#include "lfx_run.h"
#include "quor_api_internal.h"

int probe(lfx_run *R, mover_crew_t *crew, quor_connection_t *conn)
{
  int n = 0;
#if PROBE == 0
  {
    qel_guard_t hold(R->qLock);
    R->readerDone = true;
  }
  qel_mutex_lock(&crew->lock);
  n = crew->running;
  qel_mutex_unlock(&crew->lock);
  qelapi_HoldOutbound(conn);
#elif PROBE == 1
  R->readerDone = true;
#elif PROBE == 2
  n = crew->running;
#elif PROBE == 3
  qel_mutex_lock(&conn->msg_in.theMutex);
  qelapi_HoldOutbound(conn);
  qel_mutex_unlock(&conn->msg_in.theMutex);
#endif
  return n;
}
