// The archiver's transfer record with its lock rules kept (PROBE 0) and
// each broken once (check_lock_rules.cmake).
#include "brix_xfer.h"

int probe(brix_transfer_t *ctl)
{
  int ended = 0;
#if PROBE == 0
  qel_mutex_lock(&ctl->bufQueueLock);
  qel_mutex_lock(&ctl->controlLock);
  ended = ctl->xferThreadTerminateCount;
  qel_mutex_unlock(&ctl->controlLock);
  qel_mutex_unlock(&ctl->bufQueueLock);
#elif PROBE == 1
  ended = ctl->xferThreadTerminateCount;
#elif PROBE == 2
  qel_mutex_lock(&ctl->controlLock);
  qel_mutex_lock(&ctl->bufQueueLock);
  qel_mutex_unlock(&ctl->bufQueueLock);
  qel_mutex_unlock(&ctl->controlLock);
#endif
  return ended;
}
