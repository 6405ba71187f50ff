// A put of a plain local file that takes no digest sends the pieces the
// movers ask for straight from the file to their sockets (sendfile): the
// bytes are not copied into the pool, the pool's fresh memory is never
// cleared for them, and a piece asked for again is simply sent again.
// Pipes and digests, which need the bytes once and in order, keep the pool.
// So does a put through fewer than eight movers: one connection sends
// about a third faster from memory than from the page cache, and with cores
// to spare the pool's readers copy beside the sends (on an idle machine, at
// four movers the pool was a fifth faster, 8.5-9.0 GB/s against 6.4-7.7);
// from eight movers on both run as fast, and the file spares the copy's
// CPU and the pool's memory.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "ozu_context.h"
#include "ozu_log.h"
#include "ozuvars.h"
#include "quor_convert.h"
#include "quor_net.h"
#include "quorcfgx_prototypes.h"
#include "xfer_record.h"

namespace {

// A packet's body must be in the mover's hands within this long, as the
// library's own packet sends allow.
constexpr int kPacketWait = 60;

// Movers from which a put is sent from its file.
constexpr int kDirectFromWidth = 8;

// The largest read staged in memory when the file cannot be sent directly.
constexpr size_t kStageMax = size_t(1) << 20;

// OZU_TEST_PUT_SOURCE=pool or file: where every put that may take its bytes
// from either takes them, whatever its movers, so tests reach both paths.
// 0 unset, 1 pool, 2 file. Read once; never set outside tests.
int forcedSource(void)
{
  static const int forced = [] {
    const char *env = getenv("OZU_TEST_PUT_SOURCE");
    return env == nullptr ? 0 : strcmp(env, "pool") == 0 ? 1 : strcmp(env, "file") == 0 ? 2 : 0;
  }();
  return forced;
}

// Writes len bytes (flags: more send flags).
// 0, or the negated errno (-110 when the mover stops taking bytes).
int writeAll(int sd, const unsigned char *p, size_t len, int flags)
{
  while (len > 0) {
    ssize_t n = send(sd, p, len, MSG_NOSIGNAL | flags);
    if (n > 0) {
      p += n;
      len -= size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (quor_poll_descriptor(sd, QUOR_POLL_WRITE, kPacketWait) != 0)
        return errno ? -errno : -110;
      continue;
    }
    return n == 0 ? -EPIPE : -errno;
  }
  return 0;
}

// The local file gave out before the bytes to store: reported once per
// transfer, however many movers find it.
void reportEnded(transfer_t *ctl, uint64_t at)
{
  if (ctl->localEndReported.exchange(1) == 0) {
    char a[32], c[32];
    fprintf(errFile, "*** local file %s ended at %s, before the %s bytes to store\n", ctl->localFile.localPath,
            u64tostr_r(at, a), u64tostr_r(ctl->srcOffset + ctl->transferLength, c));
  }
  SET_TRANSFER_ABORTED(ctl);
}

// The read errors of one piece, told as a read of the pool tells them.
struct eio_tally {
  int run = 0;  // in a row
  bool seen = false;
  uint64_t at = 0;
};

void reportEio(const eio_tally &e, bool recovered)
{
  if (!e.seen)
    return;
  char a[32];
  if (recovered)
    fprintf(errFile, "*** Warning: recovered I/O error reading local file at file offset %s\n", u64tostr_r(e.at, a));
  else
    fprintf(errFile, "*** ERROR: fatal I/O error reading local file at file offset %s\n", u64tostr_r(e.at, a));
}

// A failed read of the local file at addr: 1 to try again (a few I/O errors
// in a row), or -1 after it is reported and the transfer aborted.
int readFailed(transfer_t *ctl, eio_tally *e, uint64_t addr, size_t want)
{
  int err = errno;
  if (err == EIO) {
    e->seen = true;
    e->at = addr;
    if (++e->run <= 4)
      return 1;
  }
  if (err != EIO)
    fprintf(errFile, "*** I/O error %d on local file trying to read %d bytes\n", err, int(want));
  reportEio(*e, false);
  SET_TRANSFER_ABORTED(ctl);
  return -1;
}

// sendfile cannot serve this file (its file system lacks it): the bytes
// go through a small staging buffer instead.
bool sendfileUnsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

}  // namespace

int ozu_PutSendsDirect(transfer_t *ctl)
{
  const local_file_info_t *lf = &ctl->localFile;
  if (ctl->xferOperation != IOP_PUT || lf->pipedFile || lf->gpfsFlag || (ctl->Flags & FX_CKSUM_ENABLED) ||
      forcedSource() == 1)
    return 0;
  if (forcedSource() == 0 &&
      ozu_GetStripeWidth(&ctl->quorFile.attrs, IOP_PUT, keyset ? int(keyset->pwidth) : 0) < kDirectFromWidth)
    return 0;
  struct stat st;
  return fstat(lf->localFD, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

void ozu_DirectMoved(transfer_t *ctl, uint64_t bytes)
{
  pthread_mutex_lock(&ctl->abortLock);
  ctl->xferThreadBytes += bytes;
  if (ctl->iorReceived)
    pthread_cond_broadcast(&ctl->abortCondition);
  pthread_mutex_unlock(&ctl->abortLock);
}

int ozu_ReadPieceFromFile(transfer_t *ctl, uint64_t addr, char *dst, uint32_t n)
{
  eio_tally e;
  uint32_t got = 0;
  while (got < n) {
    ssize_t r = ozu_LocalPread(ctl->localFile.localFD, dst + got, n - got, off_t(addr + got));
    if (r > 0) {
      got += uint32_t(r);
      e.run = 0;
      continue;
    }
    if (r == 0) {
      reportEio(e, true);
      reportEnded(ctl, addr + got);
      return -1;
    }
    if (errno == EINTR || errno == EAGAIN)
      continue;
    if (readFailed(ctl, &e, addr + got, n - got) < 0)
      return -1;
  }
  reportEio(e, true);
  return 0;
}

int ozu_SendPieceFromFile(transfer_t *ctl, int sd, uint64_t addr, uint64_t length, int writeSize)
{
  int rc = 0;
  // A site's write size bounds each send as it bounds the pool's writes.
  size_t chunk = size_t(writeSize > 0 ? writeSize : 0);
  if (writeSize == 0) {
    int ws = quorcfgx_NetoptGetWriteSize(sd, nullptr);
    chunk = ws > 0 ? size_t(ws) : 0;
  }
  const int fd = ctl->localFile.localFD;
  std::vector<char> stage;
  bool staged = false;
  eio_tally e;
  uint64_t left = length;
  off_t at = off_t(addr);
  while (left > 0) {
    size_t piece = chunk > 0 && chunk < left ? chunk : size_t(left);
    ssize_t n;
    if (!staged) {
      n = ozu_LocalSendfile(sd, fd, &at, piece);
    } else {
      piece = std::min(piece, kStageMax);
      if (stage.size() < piece)
        stage.resize(piece);
      n = ozu_LocalPread(fd, stage.data(), piece, at);
      if (n > 0) {
        rc = writeAll(sd, reinterpret_cast<const unsigned char *>(stage.data()), size_t(n), 0);
        if (rc < 0)
          return rc;
        at += n;
      }
    }
    if (n > 0) {
      left -= uint64_t(n);
      e.run = 0;
      continue;
    }
    if (n == 0) {
      // The file is shorter than when the store began; the mover, promised
      // the whole packet, is cut off with the transfer.
      reportEio(e, true);
      reportEnded(ctl, uint64_t(at));
      return -1;
    }
    int err = errno;
    if (err == EINTR)
      continue;
    if (!staged && (err == EAGAIN || err == EWOULDBLOCK)) {
      if (quor_poll_descriptor(sd, QUOR_POLL_WRITE, kPacketWait) != 0)
        return errno ? -errno : -110;
      continue;
    }
    if (!staged && sendfileUnsupported(err)) {
      staged = true;
      continue;
    }
    // sendfile fails for either side: an I/O error is the file's, the rest
    // the mover's connection's.
    if (!staged && err != EIO)
      return -err;
    if (readFailed(ctl, &e, uint64_t(at), piece) < 0)
      return -1;
  }
  reportEio(e, true);
  return 0;
}
