// Remote archives over lfx: reading a byte range for extract and verify, and
// writing a whole new archive from the buffers the create-side reader pool
// fills, handed to the send in archive order.
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <new>

#include "brix_index.h"
#include "brix_lfx.h"
#include "brix_reader_pool.h"
#include "brix_run.h"
#include "quor_api.h"
#include "quor_convert.h"
#include "quor_program.h"

int brix_CopyFromRemoteArchive(brix_run_t* run, int ArchiveFd, uint64_t StartAddr, uint64_t Length, io_buffer_callback_t Callback,
                               void* Ctx, double* XferTime) {
  BRIX_TRACE_FUNCTION();
  double start = brix_GetTimestamp();
  // The parentheses value-initialize the record, which gives the zeroed state that
  // brix_LfxReceiveFile needs.
  brix_transfer_t* X = new (std::nothrow) brix_transfer_t();
  if (!X) {
    brix_MallocError("brix_CopyFromRemoteArchive", "new", sizeof(brix_transfer_t), __FILE__, __LINE__);
    return -1;
  }
  X->run = run;
  int rc = brix_LfxReceiveFile(RMTIO_CALLBACK, X, -1, nullptr, ArchiveFd, run->arc.brix_archive, StartAddr, StartAddr, Length,
                               Callback, Ctx);
  // Read before the record is deleted. An abort makes the result -1 even if the gateway's status
  // was good.
  bool abortedXfer = X->abortSignalled != 0;
  if (XferTime) *XferTime = brix_GetTimestamp() - start;
  brix_LfxReleaseRecord(X);
  delete X;
  return rc < 0 || abortedXfer ? -1 : 0;
}

int RemoteDataCallback(brix_transfer_t* X, io_buffer_t** RetBuffer) {
  *RetBuffer = nullptr;
  if (!X) return -1;
  lfx_file_info_t& F = X->lfxFileInfo;
  io_bufreq_t& R = F.lfxBufRequest;
  for (;;) {
    qel_mutex_lock(&X->bufQueueLock);
    io_buffer_t* h = X->bufReadyQueue;
    // Only the head of the queue is tried. If position 0 is due and the head starts at 1048576, it
    // stays queued until the buffer for 0 stands before it, which keeps the send in archive order.
    if (h && h->state == IOB_STATE_FILLED && h->fileOffset == F.currentFillPos) {
      X->bufReadyQueue = h->next;
      h->next = nullptr;
      F.currentFillPos += h->dataLength;
      qel_mutex_unlock(&X->bufQueueLock);
      *RetBuffer = h;
      return 0;
    }
    R.waitingThread = pthread_self();
    R.iodOffset = R.dataAddress = F.currentFillPos;
    R.requestLength = uint64_t(X->run->opt.brix_iobufsize);
    // A record has room for one waiting request. An entry already here means a second waiter or
    // one left linked, and the transfer is aborted.
    if (X->requestQueue) {
      qel_mutex_unlock(&X->bufQueueLock);
      brix_Log(BRIX_MSG_ERROR, "[%s] internal error - request queue non-NULL (%s, line %d) - aborting transfer\n",
               "RemoteDataCallback", __FILE__, __LINE__);
      brix_SetXferAborted(X, "RemoteDataCallback", __FILE__, __LINE__);
      return -22;
    }
    R.next = nullptr;
    X->requestQueue = &R;
    // Taken before the queue lock is let go, so a thread that finds the request and takes reqLock
    // to signal can't do so before the wait below has begun. The order is always bufQueueLock,
    // then reqLock.
    qel_mutex_lock(&R.reqLock);
    qel_mutex_unlock(&X->bufQueueLock);
    if (X->abortSignalled || X->errorResyncFlag || !X->transfer_active) {
      qel_mutex_unlock(&R.reqLock);
    } else {
      // The create side signals and unlinks the entry when the buffer at
      // currentFillPos arrives; the time limit only lets an abort be seen.
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      // The limit is 200 ms. At 900000000 ns the sum is 1100000000, which carries into one more
      // second and 100000000 ns; timedwait rejects a nanosecond part of a full second or more.
      ts.tv_nsec += 200000000;
      if (ts.tv_nsec >= 1000000000) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000;
      }
      qel_cond_timedwait(&R.reqCond, &R.reqLock, &ts);
      qel_mutex_unlock(&R.reqLock);
    }
    qel_mutex_lock(&X->bufQueueLock);
    // After a timeout the entry may still be linked. Left there, it would trip the non-null check
    // on the next round and abort a healthy transfer.
    if (X->requestQueue == &R) X->requestQueue = R.next;
    R.next = nullptr;
    qel_mutex_unlock(&X->bufQueueLock);
    if (X->abortSignalled || X->errorResyncFlag) return -1;
    if (!X->transfer_active) return -1;
  }
}

int brix_CopyToRemoteArchive(brix_run_t* run, double* xferTime, int* threadsUsed) {
  BRIX_TRACE_FUNCTION();
  static const char* fn = "brix_CopyToRemoteArchive";
  double start = brix_GetTimestamp();
  brix_transfer_t* X = new (std::nothrow) brix_transfer_t();
  if (!X) {
    brix_MallocError(fn, "new", sizeof(brix_transfer_t), __FILE__, __LINE__);
    return -1;
  }
  // Starts as a failure, so each early return below is cleaned up as one.
  int result = -1;
  bool poolStarted = false, mgrStarted = false;
  pthread_t mgr{};
  X->run = run;
  X->archive_fd = run->arc.brix_archive_fd;
  X->transfer_active = 1;
  // Set before any thread starts and equal to what brix_LfxSendFile is given, so setUpRecord finds
  // no difference and doesn't write the field under running threads.
  X->transferLength = run->arc.brix_archive_filesize;
  X->listenSockFD = -1;
  // Runs at every return from here on. The threads are stopped first, because they use the buffers
  // and locks that the release then frees. Time and thread count are handed out only on success.
  core_ScopeExit atEnd([&] {
    int used = brix_StopPoolTransfer(X, result, mgr, mgrStarted, poolStarted);
    if (result == 0) {
      if (xferTime) *xferTime = brix_GetTimestamp() - start;
      if (threadsUsed) *threadsUsed = used;
    }
    brix_LfxReleaseRecord(X);
    delete X;
  });
  if (brix_InitXferLocks(X) != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: Error(s) initializing transfer locks", fn);
    brix_SetExitCode(BRIX_EX_OSERR);
    return -1;
  }
  qel_mutex_lock(&X->bufQueueLock);
  X->bufEmptyQueue = X->bufReadyQueue = X->bufFillQueue = X->bufFillQueueTail = nullptr;
  X->requestQueue = nullptr;
  qel_mutex_unlock(&X->bufQueueLock);
  if (brix_AllocateIoBuffers(X) != 0) {
    brix_Log(BRIX_MSG_ERROR, "Error(s) creating I/O buffers (%s)\n", fn);
    brix_SetExitCode(BRIX_EX_OSERR);
    return -1;
  }
  // Set before the pool is created, so a pool that fails partway is stopped as well.
  poolStarted = true;
  if (brix_pool_sink_t sink = brix_LfwSendSink(false); brix_InitThreadPool(X, &sink) != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: Error(s) initializing thread pool", fn);
    brix_SetExitCode(BRIX_EX_OSERR);
    return -1;
  }
  if (ozugw_ThreadCreate(&mgr, nullptr, brix_LocalFileMgrThread, X) != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: Error(s) starting local file thread: %d\n", fn, errno);
    brix_SetExitCode(BRIX_EX_OSERR);
    return -1;
  }
  mgrStarted = true;
  sched_yield();
  {
    int rc = brix_LfxSendFile(RMTIO_CALLBACK, X, run->arc.brix_archive_fd, nullptr, run->arc.brix_archive, 0, 0, run->arc.brix_archive_filesize,
                              RemoteDataCallback);
    X->stopTime = brix_GetTimestamp();
    // A good gateway status isn't enough: an abort raised by any thread fails the write.
    result = rc >= 0 && !X->abortSignalled ? 0 : -1;
  }
  return result;
}
