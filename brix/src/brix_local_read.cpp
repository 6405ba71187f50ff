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
#include <atomic>
#include <system_error>
#include <thread>

#include "brix_blockio.h"
#include "brix_run.h"
#include "brix_xfer.h"

namespace {

const char* const fn = "brix_CopyFromLocalArchive";

brix_buffer_t iobuf[2];
int localArchiveFd = -1;
uint64_t left_To_Read = 0;
uint64_t rangeStart = 0;
uint64_t rangeLength = 0;
io_buffer_callback_t bufCallback = nullptr;
std::atomic<int> xferAborted{0};
std::atomic<bool> readerEnded{false};
std::atomic<bool> consumerEnded{false};

void wakeAll() {
  for (brix_buffer_t& ext : iobuf) {
    io_buffer_t& b = ext.core;
    pthread_mutex_lock(&b.bufLock);
    pthread_cond_broadcast(&b.bufCond);
    pthread_mutex_unlock(&b.bufLock);
  }
}

void local_ReadThread(brix_run_t* run) {
  for (int i = 0;; i ^= 1) {
    brix_buffer_t& ext = iobuf[i];
    io_buffer_t& b = ext.core;
    pthread_mutex_lock(&b.bufLock);
    while (b.state != IOB_STATE_READING && !consumerEnded && !xferAborted)
      pthread_cond_wait(&b.bufCond, &b.bufLock);
    bool stop = consumerEnded || xferAborted || left_To_Read == 0;
    if (!stop && run->brix_shutdown_signalled) {
      xferAborted++;  // a forced shutdown ends a long range between reads
      stop = true;
    }
    pthread_mutex_unlock(&b.bufLock);
    if (stop) break;
    size_t want = size_t(left_To_Read < uint64_t(b.bufSize) ? left_To_Read : uint64_t(b.bufSize));
    ssize_t n = brix_ReadArchive(run, localArchiveFd, want, b.buffer);
    if (n < 0) {
      xferAborted++;
      if (run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/%s detected local read error. quitting\n", "local_ReadThread");
      break;
    }
    if (run->opt.brix_debug_level > 3) fprintf(stderr, "/trace/read thread -read %d bytes from local Archive\n", int(n));
    if (size_t(n) < want) {
      // The archive is shorter than the index says: what follows would be
      // missing members, so the read fails rather than stop quietly.
      uint64_t endAt = rangeStart + (rangeLength - left_To_Read) + uint64_t(n);
      brix_Log(BRIX_MSG_ERROR, "%s: archive file %s ended at byte %lu, before the end of the range read (byte %lu)\n",
               fn, run->arc.brix_archive ? run->arc.brix_archive : "", (unsigned long)endAt,
               (unsigned long)(rangeStart + rangeLength));
      brix_SetExitCode(BRIX_EX_STORAGE);
      xferAborted++;
      break;
    }
    b.dataLength = uint32_t(n);
    ext.bufBlocksFilled = int((n + 511) / 512);
    left_To_Read -= uint64_t(n);
    pthread_mutex_lock(&b.bufLock);
    b.state = IOB_STATE_WRITING;
    pthread_cond_broadcast(&b.bufCond);
    pthread_mutex_unlock(&b.bufLock);
  }
  readerEnded = true;
  wakeAll();
}

void local_WriteThread(brix_run_t* run) {
  for (int i = 0;; i ^= 1) {
    io_buffer_t& b = iobuf[i].core;
    pthread_mutex_lock(&b.bufLock);
    while (b.state != IOB_STATE_WRITING && !readerEnded && !xferAborted)
      pthread_cond_wait(&b.bufCond, &b.bufLock);
    bool take = b.state == IOB_STATE_WRITING && !xferAborted;
    pthread_mutex_unlock(&b.bufLock);
    if (!take) break;
    if (run->opt.brix_debug_level > 3)
      fprintf(stderr, "/trace/write thread passing %d bytes to callback function\n", int(b.dataLength));
    b.dataMoved = 0;
    int rc = bufCallback(&b);
    if (rc < 0) {
      brix_Log(BRIX_MSG_ERROR, "/debug/%s: callback function returned %d -aborting xfer\n", "local_WriteThread", rc);
      xferAborted++;
      break;
    }
    pthread_mutex_lock(&b.bufLock);
    b.state = IOB_STATE_READING;
    pthread_cond_broadcast(&b.bufCond);
    pthread_mutex_unlock(&b.bufLock);
  }
  consumerEnded = true;
  wakeAll();
}

}  // namespace

namespace {

// The buffers, kept across ranges until brix_LocalReadRelease.
bool buffersReady(brix_run_t* run) {
  int blocks = (run->opt.brix_iobufsize + 511) / 512;
  if (iobuf[0].core.buffer && iobuf[1].core.buffer && iobuf[0].bufSizeBlocks == blocks) return true;
  brix_LocalReadRelease(run);
  for (int i = 0; i < 2; i++) {
    iobuf[i].core.buffer = nullptr;
    if (brix_InitRwBuf(run, &iobuf[i], 0) != 0) {
      brix_LocalReadRelease(run);
      return false;
    }
    iobuf[i].bufID = i;
  }
  return true;
}

// Small ranges close to one another (every other member of an archive of
// small files) are served from one larger read of the archive into the
// second buffer: a read and a seek for a window of them instead of each.
// A range far from the one before is read alone, so a sparse selection
// reads no more than it takes.
constexpr uint64_t kWindowBytes = 256 * 1024;
constexpr uint64_t kNearGap = 64 * 1024;
int windowFd = -1;
uint64_t windowStart = 0;
uint64_t windowLength = 0;  // 0: the second buffer holds no window
uint64_t lastRangeEnd = UINT64_MAX;

void dropWindow() {
  windowLength = 0;
  lastRangeEnd = UINT64_MAX;
}

// The archive's bytes at `at`, at most `count` of them, into buffer: the
// count read (short at the end of the archive), or -1.
ssize_t readAt(brix_run_t* run, uint64_t at, size_t count, unsigned char* buffer) {
  uint64_t pos = 0;
  if (brix_PositionFile(run, localArchiveFd, brix_LocationOf(BRIX_LOCAL_FILE), at, SEEK_SET, 0, &pos) != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: fatal error positioning local archive file\n", fn);
    return -1;
  }
  return brix_ReadArchive(run, localArchiveFd, count, buffer);
}

// One buffer's worth, without threads.
int copySmallRange(brix_run_t* run, uint64_t bytes) {
  brix_buffer_t& ext = iobuf[0];
  io_buffer_t& b = ext.core;
  uint64_t start = rangeStart;
  bool near = lastRangeEnd != UINT64_MAX && start >= lastRangeEnd && start - lastRangeEnd <= kNearGap;
  lastRangeEnd = start + bytes;
  ssize_t n;
  if (windowLength > 0 && windowFd == localArchiveFd && start >= windowStart &&
      start + bytes <= windowStart + windowLength) {
    memcpy(b.buffer, iobuf[1].core.buffer + (start - windowStart), size_t(bytes));
    n = ssize_t(bytes);
  } else if (near && bytes <= kWindowBytes / 2 && uint64_t(iobuf[1].core.bufSize) >= kWindowBytes) {
    windowLength = 0;
    n = readAt(run, start, size_t(kWindowBytes), iobuf[1].core.buffer);
    if (n > 0) {
      windowFd = localArchiveFd;
      windowStart = start;
      windowLength = uint64_t(n);
      memcpy(b.buffer, iobuf[1].core.buffer, size_t(std::min<uint64_t>(bytes, uint64_t(n))));
      if (uint64_t(n) > bytes) n = ssize_t(bytes);
    }
  } else {
    n = readAt(run, start, size_t(bytes), b.buffer);
  }
  if (n < 0) {
    dropWindow();
    if (run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/%s detected local read error. quitting\n", "local_ReadThread");
    return -1;
  }
  if (uint64_t(n) < bytes) {
    brix_Log(BRIX_MSG_ERROR, "%s: archive file %s ended at byte %lu, before the end of the range read (byte %lu)\n",
             fn, run->arc.brix_archive ? run->arc.brix_archive : "", (unsigned long)(rangeStart + uint64_t(n)),
             (unsigned long)(rangeStart + rangeLength));
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  b.dataLength = uint32_t(n);
  ext.bufBlocksFilled = int((n + 511) / 512);
  b.dataMoved = 0;
  b.state = IOB_STATE_WRITING;
  int rc = bufCallback(&b);
  b.state = IOB_STATE_READING;
  if (rc < 0) {
    brix_Log(BRIX_MSG_ERROR, "/debug/%s: callback function returned %d -aborting xfer\n", "local_WriteThread", rc);
    return -1;
  }
  return 0;
}

}  // namespace

void brix_LocalReadRelease(brix_run_t* run) {
  dropWindow();
  for (brix_buffer_t& b : iobuf) brix_CleanIoBuf(run, &b);
}

int brix_CopyFromLocalArchive(brix_run_t* run, int archiveFd, uint64_t startAddr, uint64_t bytesToRead,
                              io_buffer_callback_t callback, double* xferTime) {
  BRIX_TRACE_FUNCTION();
  if (xferTime) *xferTime = 0;
  if (bytesToRead == 0) {
    if (run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/%s called to read 0-length chunk. Skipped read\n", fn);
    return 0;
  }
  localArchiveFd = archiveFd;
  left_To_Read = bytesToRead;
  rangeStart = startAddr;
  rangeLength = bytesToRead;
  bufCallback = callback;
  xferAborted = 0;
  readerEnded = false;
  consumerEnded = false;
  if (!buffersReady(run)) {
    dropWindow();
    return -1;
  }
  for (brix_buffer_t& b : iobuf) b.core.state = IOB_STATE_READING;
  double start = brix_GetTimestamp();
  int rc = 0;
  if (bytesToRead <= uint64_t(iobuf[0].core.bufSize)) {
    rc = copySmallRange(run, bytesToRead);
  } else {
    // Both buffers are filled by the threads below.
    dropWindow();
    uint64_t pos = 0;
    if (brix_PositionFile(run, archiveFd, brix_LocationOf(BRIX_LOCAL_FILE), startAddr, SEEK_SET, 0, &pos) != 0) {
      brix_Log(BRIX_MSG_ERROR, "%s: fatal error positioning local archive file\n", fn);
      return -1;
    }
    std::thread reader, consumer;
    try {
      reader = std::thread(local_ReadThread, run);
      consumer = std::thread(local_WriteThread, run);
    } catch (const std::system_error& e) {
      errno = e.code().value();
      brix_perror("pthread_create");
      brix_Log(BRIX_MSG_ERROR, "%s: fatal - unable to fork transfer thread(s)\n", fn);
      xferAborted++;
      wakeAll();
    }
    if (reader.joinable()) reader.join();
    if (consumer.joinable()) consumer.join();
    if (xferAborted) rc = -1;
  }
  if (xferTime) *xferTime = brix_GetTimestamp() - start;
  return rc;
}
