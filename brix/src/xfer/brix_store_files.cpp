// Large members' data sent from their files to the movers (see the header).
#include "brix_run.h"
#include "brix_store_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "core_nametext.h"
#include "quor_net.h"
#include "quor_program.h"

namespace {

const char* const fnReader = "brix_LFW_Thread";
constexpr int kRanges = int(sizeof(io_buffer_files::fileAt) / sizeof(io_buffer_files::fileAt[0]));
// Seconds a mover may stop taking bytes, as for a buffer's sends.
constexpr int kPacketWait = 60;

// X may be null (a buffer sent outside a transfer): no debug line then.
void tellEnded(const brix_transfer_t* X, const char* path, uint64_t left) {
  brix_Log(BRIX_MSG_LOGONLY, "%s: premature EOF reached on %s - %d bytes left\n", fnReader,
           core_NameText(path).c_str(), int(left));
  if (X && X->run->opt.brix_debug_level > 1)
    fprintf(stderr, "/debug/%s: premature EOF reached on %s - %d bytes left\n", fnReader,
            core_NameText(path).c_str(), int(left));
}

void tellFailed(brix_transfer_t* X, const char* path, int err, uint64_t want) {
  brix_Log(BRIX_MSG_ERROR, "I/O error %d on local file %s while trying to read %d bytes\n", err,
           core_NameText(path).c_str(), int(want));
  brix_SetXferAborted(X, fnReader, __FILE__, __LINE__);
}

// Reads range k into the buffer's memory; where the file ended, zeros.
int readRange(brix_transfer_t* X, io_buffer_t* buf, int k) {
  const io_buffer_files* b = brix_BufExt(buf)->files;
  unsigned char* dst = buf->buffer + b->fileAt[k];
  uint64_t len = b->fileLen[k];
  uint64_t got = 0;
  while (got < len) {
    ssize_t n = pread(b->fileFd[k], dst + got, size_t(len - got), off_t(b->filePos[k] + got));
    if (n > 0) {
      got += uint64_t(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      tellFailed(X, b->filePath[k], errno, len - got);
      return -1;
    }
    tellEnded(X, b->filePath[k], len - got);
    memset(dst + got, 0, size_t(len - got));
    break;
  }
  return 0;
}

// Sends n bytes of p (null: zeros): 0, or the socket's negated errno.
int sendAll(int sock, const char* p, uint64_t n, bool more) {
  static const char zeros[65536] = {};
  while (n > 0) {
    size_t take = p ? size_t(n) : size_t(std::min<uint64_t>(n, sizeof zeros));
    ssize_t w = send(sock, p ? p : zeros, take, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (w > 0) {
      n -= uint64_t(w);
      if (p) p += w;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (quor_poll_descriptor(sock, QUOR_POLL_WRITE, kPacketWait) != 0) return errno ? -errno : -110;
      continue;
    }
    return w == 0 ? -EPIPE : -errno;
  }
  return 0;
}

// Sends len bytes of range k from buffer byte at: 0, the socket's negated
// errno, or -1 when the file failed (told).
int sendRange(brix_transfer_t* X, const io_buffer_files* buf, int k, uint64_t at, uint64_t len, int sock,
              int writeSize) {
  uint64_t pos = buf->filePos[k] + (at - buf->fileAt[k]);
  mover_file_t f = {buf->fileFd[k], nullptr, nullptr, 0};
  mover_file_note_t note;
  int rc = mover_file_send(&f, sock, pos, len, writeSize, &note);
  if (rc == MOVER_FILE_ENDED) {
    uint64_t left = pos + len - note.endedAt;
    tellEnded(X, buf->filePath[k], left);
    return sendAll(sock, nullptr, left, false);
  }
  if (rc == MOVER_FILE_FAILED) {
    tellFailed(X, buf->filePath[k], note.err, note.want);
    return -1;
  }
  return rc;
}

}  // namespace

int brix_BufFromFiles(brix_transfer_t* X, io_buffer_t* buf, bool inMemory) {
  int rc = 0;
  qel_mutex_lock(&buf->bufLock);
  io_buffer_files* f = brix_BufExt(buf)->files;
  if (f && f->fileRanges > 0 && !f->fileInMemory && inMemory) {
    // Readers of the buffer's memory come here first: whoever reads the
    // ranges in does so under the lock, once.
    for (int k = 0; k < f->fileRanges && rc == 0; k++) rc = readRange(X, buf, k);
    f->fileInMemory = rc == 0;
  }
  if (rc == 0) rc = f && f->fileRanges > 0 && !f->fileInMemory ? 1 : 0;
  qel_mutex_unlock(&buf->bufLock);
  return rc;
}

int brix_BufSend(brix_transfer_t* X, io_buffer_t* buf, uint32_t from, uint64_t len, int sock, int writeSize) {
  // The ranges stay as the readers left them while the buffer is sent.
  const io_buffer_files* f = brix_BufExt(buf)->files;
  int ranges = brix_BufFileRanges(buf);
  uint64_t end = from + len;
  uint64_t at = from;
  while (at < end) {
    int k = -1;
    uint64_t partEnd = end;
    for (int i = 0; i < ranges; i++) {
      uint64_t a = f->fileAt[i], b = a + f->fileLen[i];
      if (at >= a && at < b) {
        k = i;
        partEnd = std::min(partEnd, b);
        break;
      }
      if (a > at) partEnd = std::min(partEnd, a);
    }
    int rc;
    if (k < 0) {
      // A header or padding in memory: held back to go out with the file
      // bytes that follow.
      rc = sendAll(sock, reinterpret_cast<const char*>(buf->buffer) + at, partEnd - at, partEnd < end);
    } else {
      rc = sendRange(X, f, k, at, partEnd - at, sock, writeSize);
    }
    if (rc != 0) return rc;
    at = partEnd;
  }
  return 0;
}
