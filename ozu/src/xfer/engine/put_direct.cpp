// A put of a plain local file that takes no digest sends the pieces the
// movers ask for from the file's page cache to their sockets (sendfile;
// through each connection's own small buffer where the file system has
// none). The pool is not made, its fresh memory never cleared, and a piece
// asked for again is simply sent again. Pipes and digests, which need the
// bytes once and in order, keep the pool. One mover is sent from the file
// too: the pool's readers copying beside the sends were slower than
// sendfile (1 GiB at width 1: 0.62-0.67 s against 0.37-0.41, the file
// cached or not). Each connection reads a cached file into its own 1 MiB
// buffer and sends from there where that measured faster than sendfile
// (ozu_PutSendChoice).
#include <errno.h>
#include <sys/uio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "ozu_context_rec.h"
#include "ozu_log.h"
#include "core_nametext.h"
#include "ozu_process.h"
#include "quor_convert.h"
#include "quor_program.h"
#include "xfer_record.h"
#include "xfer_report.h"

namespace {

// OZU_TEST_PUT_SOURCE=pool: a put that would send from its file goes
// through the pool instead; =read: it reads each piece into the
// connection's buffer whatever its size, so tests reach those paths
// ("file" is the default). Read once; never set outside tests.
const char *sourceHook(void)
{
  static const char *const source = [] {
    const char *env = quor_TestHook(QUOR_HOOK_PUT_SOURCE);
    return env != nullptr ? env : "";
  }();
  return source;
}

bool poolForced(void) { return strcmp(sourceHook(), "pool") == 0; }
bool readForced(void) { return strcmp(sourceHook(), "read") == 0; }

// The local file gave out before the bytes to store: reported once per
// transfer, however many movers find it.
void reportEnded(transfer_t *ctl, uint64_t at)
{
  if (ctl->localEndReported.exchange(1) == 0) {
    char a[32], c[32];
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** local file %s ended at %s, before the %s bytes to store\n", core_NameText(ctl->localFile.localPath).c_str(),
            u64tostr_r(at, a), u64tostr_r(ctl->srcOffset + ctl->transferLength, c));
  }
  SET_TRANSFER_ABORTED(ctl);
}

// The read errors of one piece, told as a read of the pool tells them.
void reportEio(const transfer_t *ctl, const mover_file_note_t &e, bool recovered)
{
  if (e.eio == 0)
    return;
  char a[32];
  if (recovered)
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** Warning: recovered I/O error reading local file at file offset %s\n",
            u64tostr_r(e.eioAt, a));
  else
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** ERROR: fatal I/O error reading local file at file offset %s\n",
            u64tostr_r(e.eioAt, a));
}

const mover_file_t *localFileOf(transfer_t *ctl, mover_file_t *f)
{
  f->fd = ctl->localFile.localFD;
  f->pread = ozu_LocalPread;
  f->sendfile = ozu_LocalSendfile;
  f->staged = ctl->directStaged;
  return f;
}

// Below a share of this many bytes per connection, sendfile was as fast or
// faster on loopback, and always cheaper in CPU.
constexpr uint64_t kStagedShare = uint64_t(1) << 30;
// Wider than this, reading took more CPU for no time saved.
constexpr int kStagedWidest = 4;
// Pages looked at to tell whether the file's range is in the page cache.
constexpr int kCacheSamples = 32;

// What the engine's file source said, told as the shell tells it: 0, -1
// when the file failed (the transfer aborted), or the connection's error.
int reportFile(transfer_t *ctl, int rc, const mover_file_note_t &note)
{
  if (rc == MOVER_FILE_ENDED) {
    reportEio(ctl, note, true);
    reportEnded(ctl, note.endedAt);
    return -1;
  }
  if (rc == MOVER_FILE_FAILED) {
    if (note.err != EIO)
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** I/O error %d on local file trying to read %d bytes\n", note.err, int(note.want));
    reportEio(ctl, note, false);
    SET_TRANSFER_ABORTED(ctl);
    return -1;
  }
  if (rc == 0)
    reportEio(ctl, note, true);
  return rc;
}

}  // namespace

int ozu_PutSendsDirect(transfer_t *ctl)
{
  const local_file_info_t *lf = &ctl->localFile;
  if (ctl->xferOperation != IOP_PUT || lf->pipedFile || lf->gpfsFlag || (ctl->Flags & FX_CKSUM_ENABLED) ||
      poolForced())
    return 0;
  struct stat st;
  return fstat(lf->localFD, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int ozu_PutSendChoice(uint64_t length, int width, bool cached)
{
  int w = width > 0 ? width : 1;
  return cached && w <= kStagedWidest && length / uint64_t(w) >= kStagedShare ? 1 : 0;
}

bool ozu_RangeCached(int fd, uint64_t offset, uint64_t length)
{
  if (length == 0)
    return true;
  // A read that may not wait for the disk fails on a page not held (and
  // where the file system cannot tell, the range counts as not held).
  const uint64_t step = (length - 1) / (kCacheSamples - 1);
  for (int i = 0; i < kCacheSamples; ++i) {
    uint64_t at = offset + step * uint64_t(i);
    char b;
    struct iovec v = {&b, 1};
    ssize_t n;
    do
      n = preadv2(fd, &v, 1, off_t(at), RWF_NOWAIT);
    while (n < 0 && errno == EINTR);
    if (n != 1)
      return false;
  }
  return true;
}

int ozu_PutSendsStaged(transfer_t *ctl)
{
  if (!ctl->directSend)
    return 0;
  if (readForced())
    return 1;
  if (ozu_PutSendChoice(ctl->transferLength, ctl->stripeWidth, true) == 0)
    return 0;
  return ozu_PutSendChoice(ctl->transferLength, ctl->stripeWidth,
                           ozu_RangeCached(ctl->localFile.localFD, ctl->srcOffset, ctl->transferLength));
}

void ozu_DirectMoved(transfer_t *ctl, uint64_t bytes)
{
  qel_mutex_lock(&ctl->abortLock);
  ctl->xferThreadBytes += bytes;
  if (ctl->iorReceived)
    pthread_cond_broadcast(&ctl->abortCondition);
  qel_mutex_unlock(&ctl->abortLock);
}

int ozu_ReadPieceFromFile(transfer_t *ctl, uint64_t addr, char *dst, uint32_t n)
{
  mover_file_t f;
  mover_file_note_t note;
  int rc = mover_file_read(localFileOf(ctl, &f), addr, dst, n, &note);
  return reportFile(ctl, rc, note);
}

int ozu_SendPieceFromFile(transfer_t *ctl, int sd, uint64_t addr, uint64_t length, int writeSize)
{
  mover_file_t f;
  mover_file_note_t note;
  int rc = mover_file_send(localFileOf(ctl, &f), sd, addr, length, writeSize, &note);
  return reportFile(ctl, rc, note);
}
