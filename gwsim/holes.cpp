/*
 * Writes buffers into files so that whole 4096-byte blocks of zeros become holes, and tests bytes
 * in memory or waiting on a socket for being all zero. gw_WriteKeepHoles walks the buffer once,
 * holding back a run of data until a zero block or the end of the buffer sends it out through
 * writeAll. Each run of zero blocks goes to zeroRun and, once that succeeds, into the caller's
 * list through gw_ZeroRunsAdd. A failure comes back as a negative errno, and what was written
 * before it stays in the file.
 */
#include "holes.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

const uint64_t kBlock = 4096;

int writeAll(int fd, const char* p, size_t len, uint64_t off) {
  while (len > 0) {
    ssize_t n = pwrite(fd, p, len, off_t(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    // A write that makes no progress would loop forever, so it ends as an I/O error.
    if (n == 0) return -5;
    p += n;
    len -= size_t(n);
    off += uint64_t(n);
  }
  return 0;
}

// Zeros over [from, to) of a file whose size was `size`: what lies inside
// it is punched out, what lies beyond is a hole already.
int zeroRun(int fd, uint64_t from, uint64_t to, uint64_t size) {
  // With size 10000 and the run [8192, 16384), end is 10000 and only 1808 bytes need work.
  uint64_t end = std::min(to, size);
  if (from >= end) return 0;
  // A range without data (a new file's) needs no punching.
  off_t data = lseek(fd, off_t(from), SEEK_DATA);
  // ENXIO means no data from here to the end of the file. Other lseek errors fall through to the
  // punch. The moved file offset does not matter to the writes here, which are pwrite calls with
  // their own offset.
  if ((data < 0 && errno == ENXIO) || (data >= 0 && uint64_t(data) >= end)) return 0;
  // Any failure here, not just a missing feature, falls back to writing zeros.
  if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(from), off_t(end - from)) == 0)
    return 0;
  static const char zeros[kBlock] = {};
  for (uint64_t at = from; at < end; at += kBlock) {
    int rc = writeAll(fd, zeros, size_t(std::min(kBlock, end - at)), at);
    if (rc < 0) return rc;
  }
  return 0;
}

}  // namespace

bool gw_AllZero(const char* p, size_t len) {
  // OR whole words together a block at a time: the compiler vectorizes it.
  size_t i = 0;
  for (; i + 64 <= len; i += 64) {
    uint64_t w[8], acc = 0;
    // memcpy lets p have any alignment.
    memcpy(w, p + i, sizeof w);
    for (uint64_t v : w) acc |= v;
    if (acc != 0) return false;
  }
  // The last 63 bytes at most are tested singly; a length of 0 gives true.
  for (; i < len; ++i)
    if (p[i] != 0) return false;
  return true;
}

int gw_PeekZero(int sock, size_t want) {
  char buf[kBlock];
  // At least one byte is asked for, since a peek of 0 bytes would return 0 and pass for the end of
  // the stream.
  want = std::min<size_t>(std::max<size_t>(want, 1), sizeof buf);
  for (;;) {
    // MSG_PEEK leaves the bytes queued for the real read. Fewer than want may come, and the answer
    // covers only those n.
    ssize_t n = recv(sock, buf, want, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    return gw_AllZero(buf, size_t(n)) ? 1 : 0;
  }
}

void gw_ZeroRunsAdd(gw_zero_runs_t* zeros, uint64_t from, uint64_t to) {
  if (!zeros || from >= to) return;
  std::lock_guard<std::mutex> hold(zeros->lock);
  auto& r = zeros->runs;
  // Only the last run is compared: [0, 4096) then [4096, 8192) becomes [0, 8192), but runs
  // arriving out of order stay separate, so the list may be unsorted or overlap.
  if (!r.empty() && r.back().second >= from && r.back().first <= to) {
    r.back().first = std::min(r.back().first, from);
    r.back().second = std::max(r.back().second, to);
    return;
  }
  r.emplace_back(from, to);
}

int gw_WriteKeepHoles(int fd, const char* buf, size_t len, uint64_t off, gw_zero_runs_t* zeros) {
  if (len == 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return -errno;
  int fl = fcntl(fd, F_GETFL);
  // Linux appends on pwrite to an O_APPEND file whatever the offset, so skipping a block would
  // shift all that follows.
  if (!S_ISREG(st.st_mode) || fl < 0 || (fl & O_APPEND)) return writeAll(fd, buf, len, off);
  const uint64_t size = uint64_t(st.st_size);
  const uint64_t end = off + len;
  uint64_t at = off;       // the next byte not yet handled
  uint64_t dataFrom = off; // start of the pending run of bytes to write
  while (at < end) {
    // From 5000 the piece ends at 8192 and is not whole, so it is written even if it is all zero.
    uint64_t blockEnd = std::min(end, (at / kBlock + 1) * kBlock);
    bool whole = at % kBlock == 0 && blockEnd - at == kBlock;
    if (whole && gw_AllZero(buf + (at - off), size_t(kBlock))) {
      if (dataFrom < at) {
        int rc = writeAll(fd, buf + (dataFrom - off), size_t(at - dataFrom), dataFrom);
        if (rc < 0) return rc;
      }
      // Neighbouring zero blocks are gathered so that one punch and one list entry cover them.
      uint64_t runEnd = blockEnd;
      while (runEnd + kBlock <= end && gw_AllZero(buf + (runEnd - off), size_t(kBlock))) runEnd += kBlock;
      int rc = zeroRun(fd, at, runEnd, size);
      if (rc < 0) return rc;
      gw_ZeroRunsAdd(zeros, at, runEnd);
      at = dataFrom = runEnd;
      continue;
    }
    // dataFrom stays behind, so adjacent data blocks go out in one write.
    at = blockEnd;
  }
  if (dataFrom < end) return writeAll(fd, buf + (dataFrom - off), size_t(end - dataFrom), dataFrom);
  return 0;
}
