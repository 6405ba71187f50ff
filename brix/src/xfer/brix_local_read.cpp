// Reading a byte range of a local archive for extract and verify: a reader
// thread fills two buffers in turn while a second thread hands each filled
// buffer to the consumer, so one archive read overlaps one consumer call.
// A range that fits in one buffer is read and handed over by the caller
// alone, and the buffers stay from one range to the next, so a run of many
// small ranges costs a read and a call each, not two threads and two
// allocations.
//
// Each buffer's state says who may touch it: READING (free, the reader's),
// WRITING (filled, the consumer's). A thread that ends sets its own flag
// and wakes the other through every buffer's condition; a filled buffer is
// still delivered after the reader has ended, never twice, and nothing is
// delivered once the read has failed.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <atomic>
#include <system_error>
#include <thread>

#include "brix_blockio.h"
#include "brix_run.h"
#include "brix_xfer.h"

// The reader of a run's local ranges: its two buffers and the read-ahead
// window stay from one range to the next; the rest is the range at hand.
struct brix_local_reader_t {
  brix_run_t* run = nullptr;
  brix_buffer_t iobuf[2]{};
  int localArchiveFd = -1;
  uint64_t left_To_Read = 0;
  uint64_t rangeStart = 0;
  uint64_t rangeLength = 0;
  io_buffer_callback_t bufCallback = nullptr;
  void* bufCallbackCtx = nullptr;
  std::atomic<int> xferAborted{0};
  std::atomic<bool> readerEnded{false};
  std::atomic<bool> consumerEnded{false};
  // The read-ahead window in the second buffer (windowLength 0: none).
  int windowFd = -1;
  uint64_t windowStart = 0;
  uint64_t windowLength = 0;
  uint64_t lastRangeEnd = UINT64_MAX;
};

namespace {

const char* const fn = "brix_CopyFromLocalArchive";

void wakeAll(brix_local_reader_t* R) {
  for (brix_buffer_t& ext : R->iobuf) {
    io_buffer_t& b = ext.core;
    qel_mutex_lock(&b.bufLock);
    pthread_cond_broadcast(&b.bufCond);
    qel_mutex_unlock(&b.bufLock);
  }
}

void local_ReadThread(brix_local_reader_t* R) {
  brix_run_t* run = R->run;
  for (int i = 0;; i ^= 1) {
    brix_buffer_t& ext = R->iobuf[i];
    io_buffer_t& b = ext.core;
    qel_mutex_lock(&b.bufLock);
    while (b.state != IOB_STATE_READING && !R->consumerEnded && !R->xferAborted)
      qel_cond_wait(&b.bufCond, &b.bufLock);
    bool stop = R->consumerEnded || R->xferAborted || R->left_To_Read == 0;
    if (!stop && run->brix_shutdown_signalled) {
      R->xferAborted++;  // a forced shutdown ends a long range between reads
      stop = true;
    }
    qel_mutex_unlock(&b.bufLock);
    if (stop) break;
    size_t want = size_t(R->left_To_Read < uint64_t(b.bufSize) ? R->left_To_Read : uint64_t(b.bufSize));
    ssize_t n = brix_ReadArchive(run, R->localArchiveFd, want, b.buffer);
    if (n < 0) {
      R->xferAborted++;
      if (run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/%s detected local read error. quitting\n", "local_ReadThread");
      break;
    }
    if (run->opt.brix_debug_level > 3) fprintf(stderr, "/trace/read thread -read %d bytes from local Archive\n", int(n));
    if (size_t(n) < want) {
      // The archive is shorter than the index says: what follows would be
      // missing members, so the read fails rather than stop quietly.
      uint64_t endAt = R->rangeStart + (R->rangeLength - R->left_To_Read) + uint64_t(n);
      brix_Log(BRIX_MSG_ERROR, "%s: archive file %s ended at byte %lu, before the end of the range read (byte %lu)\n",
               fn, run->arc.brix_archive ? run->arc.brix_archive : "", (unsigned long)endAt,
               (unsigned long)(R->rangeStart + R->rangeLength));
      brix_SetExitCode(BRIX_EX_STORAGE);
      R->xferAborted++;
      break;
    }
    b.dataLength = uint32_t(n);
    ext.bufBlocksFilled = int((n + 511) / 512);
    R->left_To_Read -= uint64_t(n);
    qel_mutex_lock(&b.bufLock);
    b.state = IOB_STATE_WRITING;
    pthread_cond_broadcast(&b.bufCond);
    qel_mutex_unlock(&b.bufLock);
  }
  R->readerEnded = true;
  wakeAll(R);
}

void local_WriteThread(brix_local_reader_t* R) {
  brix_run_t* run = R->run;
  for (int i = 0;; i ^= 1) {
    io_buffer_t& b = R->iobuf[i].core;
    qel_mutex_lock(&b.bufLock);
    while (b.state != IOB_STATE_WRITING && !R->readerEnded && !R->xferAborted)
      qel_cond_wait(&b.bufCond, &b.bufLock);
    bool take = b.state == IOB_STATE_WRITING && !R->xferAborted;
    qel_mutex_unlock(&b.bufLock);
    if (!take) break;
    if (run->opt.brix_debug_level > 3)
      fprintf(stderr, "/trace/write thread passing %d bytes to callback function\n", int(b.dataLength));
    b.dataMoved = 0;
    int rc = R->bufCallback(R->bufCallbackCtx, &b);
    if (rc < 0) {
      brix_Log(BRIX_MSG_ERROR, "/debug/%s: callback function returned %d -aborting xfer\n", "local_WriteThread", rc);
      R->xferAborted++;
      break;
    }
    qel_mutex_lock(&b.bufLock);
    b.state = IOB_STATE_READING;
    pthread_cond_broadcast(&b.bufCond);
    qel_mutex_unlock(&b.bufLock);
  }
  R->consumerEnded = true;
  wakeAll(R);
}

}  // namespace

namespace {

// Small ranges close to one another (every other member of an archive of
// small files) are served from one larger read of the archive into the
// second buffer: a read and a seek for a window of them instead of each.
// A range far from the one before is read alone, so a sparse selection
// reads no more than it takes.
constexpr uint64_t kWindowBytes = 256 * 1024;
constexpr uint64_t kNearGap = 64 * 1024;

void dropWindow(brix_local_reader_t* R) {
  R->windowLength = 0;
  R->lastRangeEnd = UINT64_MAX;
}

void releaseBuffers(brix_local_reader_t* R) {
  dropWindow(R);
  for (brix_buffer_t& b : R->iobuf) brix_CleanIoBuf(R->run, &b);
}

// The buffers, kept across ranges until brix_LocalReadRelease.
bool buffersReady(brix_local_reader_t* R) {
  brix_run_t* run = R->run;
  int blocks = (run->opt.brix_iobufsize + 511) / 512;
  if (R->iobuf[0].core.buffer && R->iobuf[1].core.buffer && R->iobuf[0].bufSizeBlocks == blocks) return true;
  releaseBuffers(R);
  for (int i = 0; i < 2; i++) {
    R->iobuf[i].core.buffer = nullptr;
    if (brix_InitRwBuf(run, &R->iobuf[i], 0) != 0) {
      releaseBuffers(R);
      return false;
    }
    R->iobuf[i].bufID = i;
  }
  return true;
}

// The archive's bytes at `at`, at most `count` of them, into buffer: the
// count read (short at the end of the archive), or -1.
ssize_t readAt(brix_local_reader_t* R, uint64_t at, size_t count, unsigned char* buffer) {
  brix_run_t* run = R->run;
  uint64_t pos = 0;
  if (brix_PositionFile(run, R->localArchiveFd, brix_LocationOf(BRIX_LOCAL_FILE), at, SEEK_SET, 0, &pos) != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: fatal error positioning local archive file\n", fn);
    return -1;
  }
  return brix_ReadArchive(run, R->localArchiveFd, count, buffer);
}

// One buffer's worth, without threads.
int copySmallRange(brix_local_reader_t* R, uint64_t bytes) {
  brix_run_t* run = R->run;
  brix_buffer_t& ext = R->iobuf[0];
  io_buffer_t& b = ext.core;
  uint64_t start = R->rangeStart;
  bool near = R->lastRangeEnd != UINT64_MAX && start >= R->lastRangeEnd && start - R->lastRangeEnd <= kNearGap;
  R->lastRangeEnd = start + bytes;
  ssize_t n;
  if (R->windowLength > 0 && R->windowFd == R->localArchiveFd && start >= R->windowStart &&
      start + bytes <= R->windowStart + R->windowLength) {
    memcpy(b.buffer, R->iobuf[1].core.buffer + (start - R->windowStart), size_t(bytes));
    n = ssize_t(bytes);
  } else if (near && bytes <= kWindowBytes / 2 && uint64_t(R->iobuf[1].core.bufSize) >= kWindowBytes) {
    R->windowLength = 0;
    n = readAt(R, start, size_t(kWindowBytes), R->iobuf[1].core.buffer);
    if (n > 0) {
      R->windowFd = R->localArchiveFd;
      R->windowStart = start;
      R->windowLength = uint64_t(n);
      memcpy(b.buffer, R->iobuf[1].core.buffer, size_t(std::min<uint64_t>(bytes, uint64_t(n))));
      if (uint64_t(n) > bytes) n = ssize_t(bytes);
    }
  } else {
    n = readAt(R, start, size_t(bytes), b.buffer);
  }
  if (n < 0) {
    dropWindow(R);
    if (run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/%s detected local read error. quitting\n", "local_ReadThread");
    return -1;
  }
  if (uint64_t(n) < bytes) {
    brix_Log(BRIX_MSG_ERROR, "%s: archive file %s ended at byte %lu, before the end of the range read (byte %lu)\n",
             fn, run->arc.brix_archive ? run->arc.brix_archive : "", (unsigned long)(R->rangeStart + uint64_t(n)),
             (unsigned long)(R->rangeStart + R->rangeLength));
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  b.dataLength = uint32_t(n);
  ext.bufBlocksFilled = int((n + 511) / 512);
  b.dataMoved = 0;
  b.state = IOB_STATE_WRITING;
  int rc = R->bufCallback(R->bufCallbackCtx, &b);
  b.state = IOB_STATE_READING;
  if (rc < 0) {
    brix_Log(BRIX_MSG_ERROR, "/debug/%s: callback function returned %d -aborting xfer\n", "local_WriteThread", rc);
    return -1;
  }
  return 0;
}

}  // namespace

void brix_LocalReadRelease(brix_run_t* run) {
  brix_local_reader_t* R = run->brix_local_reader;
  if (!R) return;
  run->brix_local_reader = nullptr;
  releaseBuffers(R);
  delete R;
}

int brix_CopyFromLocalArchive(brix_run_t* run, int archiveFd, uint64_t startAddr, uint64_t bytesToRead,
                              io_buffer_callback_t callback, void* ctx, double* xferTime) {
  BRIX_TRACE_FUNCTION();
  if (xferTime) *xferTime = 0;
  if (bytesToRead == 0) {
    if (run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/%s called to read 0-length chunk. Skipped read\n", fn);
    return 0;
  }
  brix_local_reader_t* R = run->brix_local_reader;
  if (!R) {
    R = new (std::nothrow) brix_local_reader_t();
    if (!R) {
      brix_MallocError(fn, "new", sizeof(brix_local_reader_t), __FILE__, __LINE__);
      return -1;
    }
    R->run = run;
    run->brix_local_reader = R;
  }
  R->localArchiveFd = archiveFd;
  R->left_To_Read = bytesToRead;
  R->rangeStart = startAddr;
  R->rangeLength = bytesToRead;
  R->bufCallback = callback;
  R->bufCallbackCtx = ctx;
  R->xferAborted = 0;
  R->readerEnded = false;
  R->consumerEnded = false;
  if (!buffersReady(R)) {
    dropWindow(R);
    return -1;
  }
  for (brix_buffer_t& b : R->iobuf) b.core.state = IOB_STATE_READING;
  double start = brix_GetTimestamp();
  int rc = 0;
  if (bytesToRead <= uint64_t(R->iobuf[0].core.bufSize)) {
    rc = copySmallRange(R, bytesToRead);
  } else {
    // Both buffers are filled by the threads below.
    dropWindow(R);
    uint64_t pos = 0;
    if (brix_PositionFile(run, archiveFd, brix_LocationOf(BRIX_LOCAL_FILE), startAddr, SEEK_SET, 0, &pos) != 0) {
      brix_Log(BRIX_MSG_ERROR, "%s: fatal error positioning local archive file\n", fn);
      return -1;
    }
    std::thread reader, consumer;
    try {
      reader = std::thread(local_ReadThread, R);
      consumer = std::thread(local_WriteThread, R);
    } catch (const std::system_error& e) {
      errno = e.code().value();
      brix_perror("pthread_create");
      brix_Log(BRIX_MSG_ERROR, "%s: fatal - unable to fork transfer thread(s)\n", fn);
      R->xferAborted++;
      wakeAll(R);
    }
    if (reader.joinable()) reader.join();
    if (consumer.joinable()) consumer.join();
    if (R->xferAborted) rc = -1;
  }
  if (xferTime) *xferTime = brix_GetTimestamp() - start;
  return rc;
}
