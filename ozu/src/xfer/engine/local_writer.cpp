// The one writer of a get's local file (xfer_writer.h).
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "ozuvars.h"
#include "xfer_record.h"
#include "xfer_writer.h"

namespace {

// The buffer is written (or given up on): back where the local file thread
// looks for it, as a connection puts one it wrote.
void handBack(transfer_t *ctl, io_buffer_t *b)
{
  pthread_mutex_lock(&ctl->bufQueueLock);
  pthread_mutex_lock(&b->bufLock);
  b->bufFlags |= BUF_WRITTEN;
  pthread_mutex_unlock(&b->bufLock);
  ozu_IoBufInsertSorted(&ctl->bufEmptyQueue, b);
  ctl->writer.held--;
  pthread_cond_broadcast(&ctl->bufQueueCondition);
  pthread_mutex_unlock(&ctl->bufQueueLock);
}

void *writerMain(void *arg)
{
  auto *ctl = static_cast<transfer_t *>(arg);
  auto &w = ctl->writer;
  std::unique_lock<std::mutex> hold(w.lock);
  for (;;) {
    w.more.wait(hold, [&] { return w.head != nullptr || w.stop; });
    io_buffer_t *b = w.head;
    if (b == nullptr)
      break;
    w.head = b->next;
    if (w.head == nullptr)
      w.tail = nullptr;
    b->next = nullptr;
    hold.unlock();
    // Once the transfer is aborted what is queued is dropped unwritten. A
    // buffer that failed or was dropped is not written by the local file
    // thread either: the transfer has failed, and the file must not look
    // whole.
    if (ctl->abortSignalled == 0 && write_local_file(ctl, ctl->localFile.localFD, b) < 0)
      SET_TRANSFER_ABORTED(ctl);
    handBack(ctl, b);
    hold.lock();
  }
  return nullptr;
}

}  // namespace

bool ozu_SinkIsFile(const transfer_t *ctl)
{
  const local_file_info_t &lf = ctl->localFile;
  struct stat st;
  // The null device takes writes at any offset as a file does, and keeps
  // nothing: a get into it is a file's without the page cache.
  return ctl->xferOperation == IOP_GET && !lf.pipedFile && lf.localFD >= 0 && fstat(lf.localFD, &st) == 0 &&
         (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)));
}

bool ozu_WriterWanted(const transfer_t *ctl)
{
  if (!ctl->moverWrites || ctl->transferLength <= uint64_t(ctl->bufSize))
    return false;
  const char *t = quor_TestHook(QUOR_HOOK_LOCAL_WRITER);
  if (t != nullptr)
    return strcmp(t, "off") != 0;
  return !ozu_SinkIsFile(ctl);
}

int ozu_WriterStart(transfer_t *ctl)
{
  auto &w = ctl->writer;
  {
    std::lock_guard<std::mutex> hold(w.lock);
    w.head = w.tail = nullptr;
    w.stop = false;
  }
  if (ozu_ThreadCreate(&w.id, nullptr, writerMain, ctl) < 0)
    return -1;
  w.running = true;
  return 0;
}

void ozu_WriterTake(transfer_t *ctl, io_buffer_t *buf)
{
  auto &w = ctl->writer;
  {
    std::lock_guard<std::mutex> hold(w.lock);
    buf->next = nullptr;
    if (w.tail != nullptr)
      w.tail->next = buf;
    else
      w.head = buf;
    w.tail = buf;
  }
  w.more.notify_one();
}

void ozu_WriterDrain(transfer_t *ctl)
{
  pthread_mutex_lock(&ctl->bufQueueLock);
  while (ctl->writer.running && ctl->writer.held > 0)
    pthread_cond_wait(&ctl->bufQueueCondition, &ctl->bufQueueLock);
  pthread_mutex_unlock(&ctl->bufQueueLock);
}

void ozu_WriterStop(transfer_t *ctl)
{
  auto &w = ctl->writer;
  if (!w.running)
    return;
  {
    std::lock_guard<std::mutex> hold(w.lock);
    w.stop = true;
  }
  w.more.notify_one();
  pthread_join(w.id, nullptr);
  w.running = false;
}
