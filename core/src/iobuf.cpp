// The buffer and buffer-request helpers both programs share.
#include "ozu_iobuf.h"

#include <string.h>
#include <time.h>

#include "ozu_util.h"

int ozu_IoBufInitLocks(io_buffer_t *buf, int *step)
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

void ozu_IoBufFreeLocks(io_buffer_t *buf)
{
  if (buf->bufFlags & BUF_COND_INIT)
    pthread_cond_destroy(&buf->bufCond);
  if (buf->bufFlags & BUF_LOCK_INIT)
    pthread_mutex_destroy(&buf->bufLock);
  buf->bufFlags &= ~(BUF_LOCK_INIT | BUF_COND_INIT);
}

void ozu_IoBufInsertSorted(io_buffer_t **head, io_buffer_t *b)
{
  while (*head != nullptr && (*head)->fileOffset < b->fileOffset)
    head = &(*head)->next;
  b->next = *head;
  *head = b;
}

int ozu_IoReqInit(io_bufreq_t *req, int *step)
{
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

void ozu_IoReqFree(io_bufreq_t *req)
{
  if (req->reqCondCreated)
    pthread_cond_destroy(&req->reqCond);
  if (req->reqLockCreated)
    pthread_mutex_destroy(&req->reqLock);
  req->reqCondCreated = req->reqLockCreated = 0;
}

void ozu_IoReqEnqueue(io_bufreq_t **head, io_bufreq_t *req)
{
  while (*head != nullptr && (*head)->dataAddress <= req->dataAddress)
    head = &(*head)->next;
  req->next = *head;
  *head = req;
}

int ozu_IoReqUnlink(io_bufreq_t **head, io_bufreq_t *req)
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

void ozu_IoReqWait(io_bufreq_t *req, pthread_mutex_t *queueLock, int ms)
{
  pthread_mutex_lock(&req->reqLock);
  pthread_mutex_unlock(queueLock);
  struct timespec ts = ozu_DeadlineMs(ms);
  pthread_cond_timedwait(&req->reqCond, &req->reqLock, &ts);
  pthread_mutex_unlock(&req->reqLock);
}

void ozu_IoReqPost(io_bufreq_t *req)
{
  pthread_mutex_lock(&req->reqLock);
  pthread_cond_signal(&req->reqCond);
  pthread_mutex_unlock(&req->reqLock);
}
