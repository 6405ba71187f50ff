// A piece's bytes taken from a local file: sent to a mover's socket
// straight from the page cache (sendfile) or through the thread's own
// buffer, or read into memory for a piece that needs them there. See
// mover_engine.h.
#include <errno.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "mover_engine.h"
#include "quor_net.h"
#include "quorcfgx_prototypes.h"

namespace {

// A packet's body must be in the mover's hands within this long, as the
// library's own packet sends allow.
constexpr int kPacketWait = 60;

// I/O errors of the file in a row that are tried again.
constexpr int kEioRetries = 4;

// The largest read staged in memory, as a program's own loop would read.
constexpr size_t kStageMax = size_t(1) << 20;

// The calling thread's staging buffer, kept for its next pieces: a fresh
// one per piece would make the kernel clear its pages every time.
char* stageBuffer() {
  thread_local std::unique_ptr<char[]> stage;
  if (!stage) stage.reset(new (std::nothrow) char[kStageMax]);
  return stage.get();
}

ssize_t readAt(const mover_file_t* f, void* buf, size_t len, off_t off) {
  return f->pread ? f->pread(f->fd, buf, len, off) : pread(f->fd, buf, len, off);
}

ssize_t sendAt(const mover_file_t* f, int sock, off_t* off, size_t len) {
  return f->sendfile ? f->sendfile(sock, f->fd, off, len) : sendfile(sock, f->fd, off, len);
}

// Writes len bytes in sends of at most most bytes (0: any): 0, or the
// negated errno (-110 when the mover stops taking bytes).
int writeAll(int sd, const char* p, size_t len, size_t most) {
  while (len > 0) {
    ssize_t n = send(sd, p, most > 0 && most < len ? most : len, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      len -= size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (quor_poll_descriptor(sd, QUOR_POLL_WRITE, kPacketWait) != 0) return errno ? -errno : -110;
      continue;
    }
    return n == 0 ? -EPIPE : -errno;
  }
  return 0;
}

// A failed read of the file at addr (errno set): 1 to try again (a few I/O
// errors in a row), or MOVER_FILE_FAILED with the error in note.
int fileFailed(mover_file_note_t* note, int* run, uint64_t addr, size_t want) {
  int err = errno;
  if (err == EIO) {
    note->eio++;
    note->eioAt = addr;
    if (++*run <= kEioRetries) return 1;
  }
  note->err = err;
  note->want = want;
  return MOVER_FILE_FAILED;
}

// sendfile cannot serve this file (its file system lacks it).
bool sendfileUnsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

}  // namespace

int mover_file_send(const mover_file_t* f, int sock, uint64_t addr, uint64_t length, int writeSize,
                    mover_file_note_t* note) {
  *note = mover_file_note_t{};
  // A site's write size bounds each send as it bounds a buffer's writes.
  size_t chunk = size_t(writeSize > 0 ? writeSize : 0);
  if (writeSize == 0) {
    int ws = quorcfgx_NetoptGetWriteSize(sock, nullptr);
    chunk = ws > 0 ? size_t(ws) : 0;
  }
  // The caller chooses (a put measured where each is faster); sendfile
  // failing for want of support stages the rest anyway.
  bool staged = f->staged != 0 && stageBuffer() != nullptr;
  int run = 0;
  uint64_t left = length;
  off_t at = off_t(addr);
  while (left > 0) {
    size_t piece = chunk > 0 && chunk < left ? chunk : size_t(left);
    ssize_t n;
    if (!staged) {
      n = sendAt(f, sock, &at, piece);
    } else {
      // Read in large pieces, sent in the site's: 32 KiB reads from the
      // page cache ran at 0.6 of 256 KiB ones.
      piece = size_t(std::min<uint64_t>(left, kStageMax));
      char* stage = stageBuffer();
      n = readAt(f, stage, piece, at);
      if (n > 0) {
        int rc = writeAll(sock, stage, size_t(n), chunk);
        if (rc < 0) return rc;
        at += n;
      }
    }
    if (n > 0) {
      left -= uint64_t(n);
      run = 0;
      continue;
    }
    if (n == 0) {
      // The file is shorter than it was; the mover, promised the whole
      // packet, is cut off with the transfer.
      note->endedAt = uint64_t(at);
      return MOVER_FILE_ENDED;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (!staged && (err == EAGAIN || err == EWOULDBLOCK)) {
      if (quor_poll_descriptor(sock, QUOR_POLL_WRITE, kPacketWait) != 0) return errno ? -errno : -110;
      continue;
    }
    // sendfile fails for either side, or has no support in the file
    // system: the rest goes through memory, where the read tells the
    // file's error (a stale handle, say) and the send the connection's.
    if (!staged && err != EIO) {
      if (stageBuffer() != nullptr) {
        staged = true;
        continue;
      }
      if (!sendfileUnsupported(err)) return -err;
      errno = ENOMEM;
      return fileFailed(note, &run, uint64_t(at), piece);
    }
    errno = err;
    int rc = fileFailed(note, &run, uint64_t(at), piece);
    if (rc < 0) return rc;
  }
  return 0;
}

int mover_file_read(const mover_file_t* f, uint64_t addr, char* dst, uint32_t n, mover_file_note_t* note) {
  *note = mover_file_note_t{};
  int run = 0;
  uint32_t got = 0;
  while (got < n) {
    ssize_t r = readAt(f, dst + got, n - got, off_t(addr + got));
    if (r > 0) {
      got += uint32_t(r);
      run = 0;
      continue;
    }
    if (r == 0) {
      note->endedAt = addr + got;
      return MOVER_FILE_ENDED;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    int rc = fileFailed(note, &run, addr + got, n - got);
    if (rc < 0) return rc;
  }
  return 0;
}
