// The shell's transfer record with its lock rules kept (PROBE 0) and each
// broken once (check_lock_rules.cmake): a field read without its lock, and
// locks taken against the stated order.
#include "xfer_record.h"

void probe(transfer_t *ctl, io_buffer_t *buf)
{
#if PROBE == 0
  qel_mutex_lock(&ctl->bufQueueLock);
  qel_mutex_lock(&buf->bufLock);
  qel_mutex_lock(&ctl->abortLock);
  ctl->bufWaiters++;
  qel_mutex_unlock(&ctl->abortLock);
  qel_mutex_unlock(&buf->bufLock);
  buf->next = ctl->bufReadyQueue;
  qel_mutex_unlock(&ctl->bufQueueLock);
#elif PROBE == 1
  buf->next = ctl->bufReadyQueue;
#elif PROBE == 2
  qel_mutex_lock(&ctl->abortLock);
  qel_mutex_lock(&ctl->bufQueueLock);
  qel_mutex_unlock(&ctl->bufQueueLock);
  qel_mutex_unlock(&ctl->abortLock);
#elif PROBE == 3
  qel_mutex_lock(&buf->bufLock);
  qel_mutex_lock(&ctl->bufQueueLock);
  qel_mutex_unlock(&ctl->bufQueueLock);
  qel_mutex_unlock(&buf->bufLock);
#endif
}
