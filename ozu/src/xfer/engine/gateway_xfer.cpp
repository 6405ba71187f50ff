// Transfers through the gateway (no movers of the client's own): a control
// thread starts a storage reader and a local writer, which hand the two
// buffers of the record back and forth. The caller always waits for the
// control thread, which has joined both, so nothing of the record is used
// after the call returns.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ozu_context_rec.h"
#include "core_errors.h"
#include "ozu_locks.h"
#include "ozu_log.h"
#include "ozu_misc.h"
#include "core_nametext.h"
#include "ozu_process.h"
#include "quor_api.h"
#include "quor_convert.h"
#include "xfer_digest.h"
#include "xfer_put.h"
#include "xfer_record.h"
#include "xfer_report.h"
#include "xfer_sink.h"

namespace {

// Waits under the buffer's lock while its state is (or is not) full.
bool waitBuf(transfer_t *ctl, io_buffer_t *b, bool untilFull)
{
  // State is tested and waited on under one lock, so a markBuf between the test and the wait
  // cannot be missed. The loop tests again after each wake, because endThread broadcasts for
  // aborts as well.
  qel_mutex_lock(&b->bufLock);
  while ((untilFull ? b->state != IOB_STATE_FILLED : b->state == IOB_STATE_FILLED) && ctl->abortSignalled == 0)
    qel_cond_wait(&b->bufCond, &b->bufLock);
  // After an abort a writer still gets a buffer that is already filled, so it sees the last data
  // and its end flag; a reader is refused and ends.
  bool ok = ctl->abortSignalled == 0 || (untilFull && b->state == IOB_STATE_FILLED);
  qel_mutex_unlock(&b->bufLock);
  return ok;
}

// The end flag and the state change under the same lock, so a writer that sees the buffer filled
// also sees whether it is the last. The flag is only set here; the start of a transfer clears it.
void markBuf(io_buffer_t *b, int state, bool last)
{
  qel_mutex_lock(&b->bufLock);
  if (last)
    b->bufFlags |= BUF_EOD;
  b->state = state;
  pthread_cond_broadcast(&b->bufCond);
  qel_mutex_unlock(&b->bufLock);
}

void endThread(transfer_t *ctl, int result, io_buffer_t *cur, std::atomic<int32_t> &active)
{
  qel_mutex_lock(&ctl->abortLock);
  // The first nonzero result stays, so a follow-on failure of the partner thread does not hide the
  // cause.
  if (ctl->transfer_result == 0)
    ctl->transfer_result = result;
  // Only a failure raises the abort. A thread that simply finished must let its partner work
  // through what is left.
  if (result < 0)
    ctl->abortSignalled++;
  qel_mutex_unlock(&ctl->abortLock);
  // The broadcast follows the abort and takes each buffer's lock. The partner therefore either
  // sees the abort before it waits or is already waiting and gets woken.
  for (io_buffer_t *b : {&ctl->rwbuf[0].core, &ctl->rwbuf[1].core}) {
    qel_mutex_lock(&b->bufLock);
    pthread_cond_broadcast(&b->bufCond);
    qel_mutex_unlock(&b->bufLock);
  }
  (void)cur;
  active = 0;
}

void *read_quor_normal_thread(void *arg)
{
  auto *ctl = static_cast<transfer_t *>(arg);
  uint64_t remaining = ctl->transferLength;
  // Reader and writer both begin with buffer 1 and flip after each one. They must start alike, or
  // each would wait on a buffer the other has not reached.
  int which = 1, result = 0;
  io_buffer_t *b = &ctl->rwbuf[which].core;
  while (remaining > 0 && result == 0) {
    b = &ctl->rwbuf[which].core;
    if (!waitBuf(ctl, b, false))
      break;
    // The last buffer is cut to what remains: 10 MiB through 4 MiB buffers goes as 4, 4 and 2.
    uint32_t want = uint32_t(std::min<uint64_t>(uint64_t(b->bufSize), remaining));
    uint32_t got = 0;
    bool last = false;
    // A read may return less than asked, so the buffer is filled up before it is handed over; only
    // the end of the data or an error leaves it short.
    while (got < want) {
      int fd = ctl->quorFile.quorFD;
      char *dst = reinterpret_cast<char *>(b->buffer) + got;
      size_t n = want - got;
      ssize_t r = ssize_t(xfer_EioRetry(&ctl->out, [&] { return int(quor_Read(fd, dst, n)); }));
      // Zero bytes while some are still due is an error, not a normal end. What was read so far
      // still goes to the writer, in a buffer marked as the last.
      if (r == 0) {
        xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "***[read_quor_normal_thread] quor_Read returned 0 bytes\n");
        result = -5;
        last = true;
        break;
      }
      if (r < 0) {
        result = int(r);
        last = true;
        break;
      }
      got += uint32_t(r);
    }
    // Set before markBuf, whose lock makes the length and the data visible to the writer.
    b->dataLength = got;
    remaining -= got;
    // Hashing happens while the reader still owns the buffer and in file order. A failed read adds
    // nothing, since its digest will not be needed.
    if (result == 0 && (ctl->Flags & FX_CKSUM_ENABLED) && ctl->hashInfo.theHash != nullptr) {
      quor_HashAppendBuf(ctl->hashInfo.theHash, b->buffer, got);
      ctl->hashInfo.hashedBytes += got;
    }
    // An error also marks the buffer as last, so the writer stops after it rather than waiting for
    // another.
    markBuf(b, IOB_STATE_FILLED, last || remaining == 0);
    which ^= 1;
  }
  endThread(ctl, result, b, ctl->read_active);
  return nullptr;
}

void *write_local_normal_thread(void *arg)
{
  auto *ctl = static_cast<transfer_t *>(arg);
  local_file_info_t *lf = &ctl->localFile;
  int which = 1, result = 0;
  io_buffer_t *b = &ctl->rwbuf[which].core;
  for (;;) {
    b = &ctl->rwbuf[which].core;
    if (!waitBuf(ctl, b, true))
      break;
    uint32_t done = 0;
    bool told = false;
    // Writes may be partial, so each round goes on from done; a retry neither repeats nor skips
    // bytes.
    while (done < b->dataLength && result == 0) {
      ssize_t w = ozu_LocalWrite(lf->localFD, b->buffer + done, b->dataLength - done);
      if (w > 0) {
        done += uint32_t(w);
        ctl->waitingForRoom = 0;
        ctl->totalBytesMoved += uint64_t(w);
        ctl->currentSrcAddr += uint64_t(w);
        continue;
      }
      if (w < 0 && errno == EINTR)
        continue;
      // A pipe that does not block is full: wait until it takes data again. When ozu_WaitOnPipe
      // returns false the thread ends with -EINTR.
      if (w < 0 && errno == EAGAIN) {
        if (!ozu_WaitOnPipe(ctl, POLLOUT))
          result = -EINTR;
        continue;
      }
      // A full local disk does not fail the transfer: it tries again after 30 seconds, as often as
      // needed, until ozu_SleepUnlessAborted reports an abort. The listing and the console get the
      // message once per buffer, the gateway each time.
      if (w < 0 && errno == ENOSPC) {
        char msg[4200];
        snprintf(msg, sizeof msg, "OUT OF SPACE writing local file %s", core_NameText(lf->localPath).c_str());
        if (!told) {
          fprintf(ctl->out.list, "%s\n", msg);
          ozu_ConsoleMessage("OUT OF SPACE in local filesystem - delaying/retrying....");
          told = true;
        }
        xfer_Line(&ctl->out, msg, OZU_TO_GATEWAY);
        ctl->waitingForRoom = 1;
        if (ozu_SleepUnlessAborted(ctl, 30))
          result = -ENOSPC;
        continue;
      }
      // A write that moves nothing counts as an I/O error; otherwise the loop would spin on it.
      result = w < 0 ? -errno : -5;
    }
    if (told)
      ozu_ConsoleMessage("");
    bool last = (b->bufFlags & BUF_EOD) != 0;
    if (ctl->out.debug >= 3 && (last || result < 0))
      fprintf(ctl->out.err, "write thread: EOF hit (flag=%d) or abort (flag=%d)\n", int(last), result < 0);
    // On failure the buffer is not given back. The reader, if it waits for it, is released by the
    // abort that endThread raises.
    if (last || result < 0)
      break;
    // After this call the reader may overwrite the buffer, so nothing of it may be used below.
    markBuf(b, IOB_STATE_READING, false);
    which ^= 1;
  }
  endThread(ctl, result, b, ctl->write_active);
  return nullptr;
}

// A reader and a writer over the two buffers, run until both end; one that
// cannot start ends the transfer, and the other is woken to see it.
void runReaderWriter(transfer_t *ctl, const char *me, void *(*readFn)(void *), void *(*writeFn)(void *))
{
  pthread_t reader, writer;
  // Raised before the thread exists, because the thread clears it in endThread. Set afterwards, it
  // could overwrite that clear and show a finished thread as running.
  ctl->read_active = 1;
  bool haveReader = xfer_ThreadCreate(&ctl->out, &reader, nullptr, readFn, ctl) == 0;
  if (!haveReader) {
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** %s: error %d starting read thread\n", me, errno);
    ctl->read_active = 0;
  }
  ctl->write_active = 1;
  bool haveWriter = haveReader && xfer_ThreadCreate(&ctl->out, &writer, nullptr, writeFn, ctl) == 0;
  if (haveReader && !haveWriter) {
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** %s: error %d starting file write thread\n", me, errno);
    ctl->write_active = 0;
  }
  // A reader that did start would fill both buffers and then wait for a writer that never comes.
  // The abort and the broadcasts end it, so the join below returns.
  if (!haveReader || !haveWriter) {
    qel_mutex_lock(&ctl->abortLock);
    ctl->transfer_result = -1;
    ctl->abortSignalled++;
    qel_mutex_unlock(&ctl->abortLock);
    for (io_buffer_t *b : {&ctl->rwbuf[0].core, &ctl->rwbuf[1].core}) {
      qel_mutex_lock(&b->bufLock);
      pthread_cond_broadcast(&b->bufCond);
      qel_mutex_unlock(&b->bufLock);
    }
  }
  // A handle is set only if its thread was created, so the flags decide what may be joined.
  if (haveReader)
    pthread_join(reader, nullptr);
  if (haveWriter)
    pthread_join(writer, nullptr);
  // Cleared only after both threads are joined: whoever wakes on abortCondition and sees 0 knows
  // that neither touches the record any more.
  qel_mutex_lock(&ctl->abortLock);
  ctl->transfer_active = 0;
  pthread_cond_broadcast(&ctl->abortCondition);
  qel_mutex_unlock(&ctl->abortLock);
}


void *read_quor_normal_ctl_thread(void *arg)
{
  runReaderWriter(static_cast<transfer_t *>(arg), "read_quor_normal_ctl_thread", read_quor_normal_thread,
                  write_local_normal_thread);
  return nullptr;
}

}  // namespace

int read_quor_regular(transfer_t *ctl, int lastPartialXfer)
{
  const char *me = "read_quor_regular";
  // Buffers and locks are set up on the first piece and kept for the following ones, until a call
  // with lastPartialXfer returns the record to the reserved state.
  if (ctl->busystate == TRANSFER_ENTRY_RESERVED) {
    double t0 = ozu_GetTimestamp();
    for (ozu_buffer_t &b : ctl->rwbuf)
      if (b.core.buffer == nullptr && ozu_InitRwBuf(ctl, &b, 0) < 0)
        return -1;
    ctl->overheadTime += ozu_GetTimestamp() - t0;
    if (ozu_InitXferLocks(ctl) < 0) {
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** %s: pthread_mutex_init error %d\n", me, -1);
      return -1;
    }
    ctl->busystate = TRANSFER_ENTRY_ACTIVE;
  }
  for (ozu_buffer_t &b : ctl->rwbuf) {
    b.core.state = IOB_INIT_STATE;
    b.core.dataLength = 0;
    // Keeps only the bits that say the lock and condition exist. An end flag left from the
    // previous piece would stop the writer after its first buffer.
    b.core.bufFlags &= BUF_LOCK_INIT | BUF_COND_INIT;
  }
  // Result and abort count must be cleared before the control thread starts, or a reset could wipe
  // out an early failure.
  ozu_SetTransferResult(ctl, 0);
  ctl->currentSrcAddr = ctl->srcOffset.load();
  ctl->currentSrcOffset = 0;
  ctl->startTime = ozu_GetTimestamp();
  ctl->abortSignalled = 0;
  ctl->transfer_active = 1;
  pthread_t control;
  if (xfer_ThreadCreate(&ctl->out, &control, nullptr, read_quor_normal_ctl_thread, ctl) < 0) {
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "[read_quor_regular]*** error on ozu_ThreadCreate call: %d\n", -1);
    ctl->transfer_active = 0;
    return -1;
  }
  ozu_ThreadYield();
  // The result is read only after this join, when the threads that could still change it have
  // ended.
  pthread_join(control, nullptr);
  int32_t failed = ozu_TransferResult(ctl);
  // A recorded negative result wins over the general -1: a writer that gave up with -ENOSPC
  // returns that code, while an abort without a result returns -1.
  int result = ctl->abortSignalled > 0 || failed < 0 ? -1 : 0;
  if (failed < 0)
    result = failed;
  ctl->stopTime = ozu_GetTimestamp();
  // Applies to a source without the owner's write bit: mode 0444 is set on the local file, 0644 is
  // left alone. It waits until the data is complete, and a failure is reported without changing
  // the result.
  if (result == 0 && !ctl->localFile.pipedFile && !ctl->localFile.inOrder && !(ctl->srcMode & 0200) &&
      fchmod(ctl->localFile.localFD, mode_t(ctl->srcMode)) != 0)
    perror("fchmod-remove <write> permission on local file");
  if (lastPartialXfer) {
    if (ctl->out.debug >= 1)
      fprintf(ctl->out.list, "/debug/lastPartialXfer set: cleaning up after xfer\n");
    ozu_clean_rw_buf(ctl, &ctl->rwbuf[0]);
    ozu_clean_rw_buf(ctl, &ctl->rwbuf[1]);
    ctl->busystate = TRANSFER_ENTRY_RESERVED;
  }
  return result;
}

// ---- the store ----

namespace {

// Reads the local source into the two buffers in turn. A pipe's leading
// srcOffset bytes are read and dropped, through the buffer the first data
// will fill.
void *read_local_normal_thread(void *arg)
{
  auto *ctl = static_cast<transfer_t *>(arg);
  local_file_info_t *lf = &ctl->localFile;
  uint64_t remaining = ctl->transferLength;
  // A pipe cannot seek, so its offset is reached by reading. For a file nothing is skipped here.
  uint64_t skip = lf->pipedFile ? ctl->srcOffset.load() : 0;
  int which = 1, result = 0;
  io_buffer_t *b = &ctl->rwbuf[which].core;
  bool hashing = (ctl->Flags & FX_CKSUM_ENABLED) && ctl->hashInfo.theHash != nullptr;
  while (remaining > 0 && result == 0) {
    b = &ctl->rwbuf[which].core;
    if (!waitBuf(ctl, b, false))
      break;
    bool last = false;
    // While skipping, a read is limited to the bytes still to drop, so it never swallows data: a
    // 10 MiB offset with 4 MiB buffers drops 4, 4 and 2.
    uint64_t want = std::min<uint64_t>(uint64_t(b->bufSize), skip > 0 ? skip : remaining);
    uint32_t got = 0;
    while (got < want) {
      ssize_t r = ozu_ReadSource(ctl, b->buffer + got, size_t(want - got));
      if (r > 0) {
        got += uint32_t(r);
        lf->currentPos += uint64_t(r);
        continue;
      }
      // The end of a pipe is a normal finish, even before transferLength, and the bytes read so
      // far are kept. For a file it becomes -EIO.
      if (r == 0) {
        if (ctl->out.debug >= 3)
          xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_LISTING, "***[read_local_normal_thread] EOF detected on input file]\n");
        // A file, unlike a pipe, has its size: ended before it, it was cut
        // while read, and what is left of it is not what was to be stored.
        if (!lf->pipedFile) {
          char a[32], c[32];
          xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** local file %s ended at %s, before the %s bytes to store\n", core_NameText(lf->localPath).c_str(),
                  u64tostr_r(lf->currentPos, a), u64tostr_r(ctl->srcOffset + ctl->transferLength, c));
          result = -EIO;
        }
        last = true;
        break;
      }
      if (errno == EAGAIN || errno == EINTR || errno == EINPROGRESS || errno == EALREADY) {
        // Waits up to 250 ms for input instead of spinning; the next ozu_ReadSource call decides
        // whether there is any, or whether to stop.
        if (errno == EAGAIN) {
          struct pollfd p = {lf->localFD, POLLIN, 0};
          poll(&p, 1, 250);
        }
        continue;
      }
      int e = errno;
      // ECANCELED gets no message and ends the thread as -EINTR; other errors are reported with
      // the offset.
      if (e != ECANCELED) {
        char text[128], a[32];
        snprintf(text, sizeof text, "reading %d bytes at offset %s", int(want - got), u64tostr_r(lf->currentPos, a));
        xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "%s", quor_perror(-e, "local read", text, nullptr));
      }
      result = e == ECANCELED ? -EINTR : -e;
      last = true;
      break;
    }
    if (skip > 0) {
      skip -= got;
      // The buffer was not marked filled and which was not flipped, so the next round reuses it
      // and the writer still finds its first data in buffer 1.
      if (!last && result == 0)
        continue;
      if (ctl->out.debug >= 1)
        fprintf(ctl->out.list, "/debug/hit EOF or abort during pipe prepositioning\n");
      // The input ended inside the skipped part. An empty buffer marked as the last lets the
      // writer finish instead of waiting.
      b->dataLength = 0;
      remaining = 0;
      markBuf(b, IOB_STATE_FILLED, true);
      break;
    }
    b->dataLength = got;
    // A pipe may end before transferLength, so the end of input, not the count, closes the loop
    // and sets the end flag below.
    if (last)
      remaining = 0;
    else
      remaining -= got;
    if (hashing && got > 0) {
      int rc = quor_HashAppendBuf(ctl->hashInfo.theHash, b->buffer, got);
      if (rc < 0)
        xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** [read_local_normal_thread] error computing digest for %ld bytes in buffer (rc = %d)\n",
                long(got), rc);
      ctl->hashInfo.hashedBytes += got;
    }
    // Runs once, after the last bytes were added, and not after a read error, so no digest of
    // partial data is produced.
    if (hashing && remaining == 0 && result == 0)
      ozu_FDigest_FinishHashDigest(ctl);
    markBuf(b, IOB_STATE_FILLED, remaining == 0);
    which ^= 1;
  }
  endThread(ctl, result, b, ctl->read_active);
  return nullptr;
}

// Small piped input whose whole size is known before the first write gets
// its class of service for that size.
int reselect_COS_before_first_write(transfer_t *ctl, io_buffer_t *theBuf)
{
  ozu_context_t *ctx = ozu_XferContext(ctl);
  // The end flag on the first buffer means the whole input fits in it, so the size is known. A
  // retransfer, an empty input or autocos switched off keeps the class as it is.
  if (!(theBuf->bufFlags & BUF_EOD) || !ctl->localFile.pipedFile || (ctl->Flags & FX_RETRANSFER_REQ) ||
      theBuf->dataLength == 0 || !ctl->settings.autocos || ctx == nullptr)
    return 0;
  quor_file_info_t *qf = &ctl->quorFile;
  quor_cos_hints_t hints;
  quor_cos_priorities_t pri;
  memset(&hints, 0, sizeof hints);
  memset(&pri, 0, sizeof pri);
  uint64_t size = qf->currentPos + theBuf->dataLength;
  ozu_reporter_t job = xfer_Reporter(&ctl->out);
  uint32_t subsys = ozu_GetParentSubsysIDOn(ctl->conn.ctx, qf->quorPath, &job);
  // Failing to find or set a class does not fail the store: the function returns 0 on each path,
  // and the data goes to the class already given.
  if (quorex_SelectCOS(ctx->namedCosList, size, uid_t(ctx->curLogin.uid), gid_t(ctx->curLogin.gid),
                       ctx->curLogin.acctId, ctl->settings.copies, long(subsys), &hints, &pri) < 0)
    return 0;
  int fd = qf->quorFD;
  quor_cos_md_t out;
  memset(&out, 0, sizeof out);
  int rc = xfer_EioRetry(&ctl->out, [&] { return quor_SetCOSByHints(fd, 0, &hints, &pri, &out); });
  if (ctl->out.debug >= 1)
    fprintf(ctl->out.list, "/debug/quor_SetCOSByHints with COS ID %d returned %d \n", int(hints.COSId), rc);
  // A positive result is the class the file moved to; 0 leaves it as it was.
  if (rc >= 0) {
    // The class the server filled in comes first, then a positive return value: with out.COSId 0
    // and rc 12, the record gets 12.
    qf->cosID = int32_t(out.COSId ? out.COSId : rc > 0 ? unsigned32(rc) : hints.COSId);
    qf->hintsOut.COSId = unsigned32(qf->cosID);
    if (ctl->out.debug >= 1)
      fprintf(ctl->out.list, "/debug/quor_SetCOSByHints used to change COS to %d before 1st write\n", qf->cosID);
  } else if (rc != -1) {
    xfer_StorageError(&ctl->out, OZU_EX_STORAGE, rc, "quor_SetCOSByHints", qf->quorPath);
  }
  return 0;
}

// Writes one buffer to the storage file. Storage ENOSPC and EAGAIN wait
// 2 s and retry without limit; EIO retries five times after 10 to 50 s,
// each from the unwritten position. 0 or negative.
int writeStorageBuffer(transfer_t *ctl, io_buffer_t *b)
{
  quor_file_info_t *qf = &ctl->quorFile;
  uint32_t done = 0;
  int eios = 0;
  char a[32];
  while (done < b->dataLength) {
    // Checked before each attempt, which is what ends the otherwise unlimited waits for space.
    if (ctl->abortSignalled > 0)
      return -1;
    ssize_t w = quor_Write(qf->quorFD, b->buffer + done, b->dataLength - done);
    if (w > 0 && !ozu_RetryDone(ctl))
      return -1;
    if (w > 0) {
      // done and currentPos advance together, so currentPos is the offset of the next unwritten
      // byte. The reposition after an error and the final size check both rely on it.
      done += uint32_t(w);
      qf->currentPos += uint64_t(w);
      ctl->totalBytesMoved += uint64_t(w);
      ctl->currentSrcAddr += uint64_t(w);
      continue;
    }
    if (w == -28 || w == -11) {
      if (ozu_WaitToRetry(ctl, 2))
        return -1;
      continue;
    }
    if (w == -5) {
      // The count covers one buffer and is not reset by progress within it: waits of 10, 20, 30,
      // 40 and 50 seconds, then the sixth error is final.
      if (++eios > 5) {
        char msg[128];
        snprintf(msg, sizeof msg, "Fatal EIO error on write, file offset=%s", u64tostr_r(qf->currentPos, a));
        xfer_ReportLine(&ctl->out, OZU_EX_IOERR, msg, OZU_TO_ALL);
        return -5;
      }
      char msg[128];
      snprintf(msg, sizeof msg, "EIO error on write. Retrying (pos=%s)", u64tostr_r(qf->currentPos, a));
      if (ctl->out.debug >= 1)
        xfer_ReportLine(&ctl->out, OZU_EX_OK, msg, OZU_TO_ALL);
      else
        quor_Logmsg(0x3000, 0x2000000, msg);
      if (ozu_WaitToRetry(ctl, 10 * eios))
        return -1;
      uint64_t out = 0;
      int fd = qf->quorFD;
      uint64_t pos = qf->currentPos;
      // The gateway's file position after a failed write is not relied on; it is set to the first
      // unwritten byte before the next try.
      int rc = xfer_EioRetry(&ctl->out, [&] { return quor_SetFileOffset(fd, pos, 0, 0, &out); });
      if (rc < 0) {
        char m2[128];
        snprintf(m2, sizeof m2, "*** unable to reposition file to offset %s after write error", u64tostr_r(pos, a));
        xfer_ReportLine(&ctl->out, OZU_EX_IOERR, m2, OZU_TO_ALL);
        return rc;
      }
      if (ctl->out.debug >= 1)
        fprintf(ctl->out.list, "/debug/successfully repositioned to file offset %s - retrying write\n", u64tostr_r(pos, a));
      continue;
    }
    char msg[128];
    snprintf(msg, sizeof msg, "writing %d bytes at offset %s", int(b->dataLength - done),
             u64tostr_r(qf->currentPos, a));
    xfer_StorageError(&ctl->out, OZU_EX_IOERR, int(w < 0 ? w : -5), "quor_Write", msg);
    // A write of zero bytes is turned into -5, so the caller gets a negative value for each
    // failure.
    return int(w < 0 ? w : -5);
  }
  return 0;
}

void *write_quor_normal_thread(void *arg)
{
  auto *ctl = static_cast<transfer_t *>(arg);
  int which = 1, result = 0;
  bool first = true;
  io_buffer_t *b = &ctl->rwbuf[which].core;
  for (;;) {
    b = &ctl->rwbuf[which].core;
    if (!waitBuf(ctl, b, true))
      break;
    // The class can be changed only before data is written, so this is done with the first filled
    // buffer, when its length and end flag are known.
    if (first) {
      reselect_COS_before_first_write(ctl, b);
      first = false;
    }
    result = writeStorageBuffer(ctl, b);
    bool last = (b->bufFlags & BUF_EOD) != 0;
    // The end flag was read before the buffer could be given back. On failure the buffer stays
    // filled, and the abort from endThread releases the reader.
    if (last || result < 0)
      break;
    markBuf(b, IOB_STATE_READING, false);
    which ^= 1;
  }
  endThread(ctl, result, b, ctl->write_active);
  return nullptr;
}

void *write_regular_signal_thread(void *) { return nullptr; }

void *write_quor_normal_ctl_thread(void *arg)
{
  runReaderWriter(static_cast<transfer_t *>(arg), "write_quor_normal_ctl_thread", read_local_normal_thread,
                  write_quor_normal_thread);
  return nullptr;
}

}  // namespace

// The caller waits for the control thread, which has joined the reader and
// the writer: an aborted store returns only after its threads ended, and
// the record is released once, by the caller's caller.
int write_quor_regular(transfer_t *ctl)
{
  const char *me = "write_quor_regular";
  double t0 = ozu_GetTimestamp();
  for (ozu_buffer_t &b : ctl->rwbuf)
    if (b.core.buffer == nullptr && ozu_InitRwBuf(ctl, &b, 0) < 0)
      return -1;
  ctl->overheadTime += ozu_GetTimestamp() - t0;
  // Locks must exist before the threads start. A record already used keeps its own, so they are
  // made only for a reserved record or one without an abort mutex.
  if (ctl->busystate == TRANSFER_ENTRY_RESERVED || !ctl->abortMutexCreated) {
    if (ozu_InitXferLocks(ctl) < 0) {
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** [write_quor_regular] pthread_mutex_init error %d\n", -1);
      return -1;
    }
  }
  ctl->busystate = TRANSFER_ENTRY_ACTIVE;
  for (ozu_buffer_t &b : ctl->rwbuf) {
    b.core.state = IOB_INIT_STATE;
    b.core.dataLength = 0;
    b.core.bufFlags &= BUF_LOCK_INIT | BUF_COND_INIT;
  }
  ctl->abortSignalled = 0;
  ctl->transfer_active = 1;
  ozu_SetTransferResult(ctl, 0);
  // Each store counts from zero, whereas read_quor_regular leaves this count running across its
  // pieces.
  ctl->totalBytesMoved = 0;
  ctl->currentSrcAddr = ctl->srcOffset.load();
  pthread_t sig, control;
  bool haveSig = xfer_ThreadCreate(&ctl->out, &sig, nullptr, write_regular_signal_thread, ctl) == 0;
  ozu_ThreadYield();
  ctl->startTime = ozu_GetTimestamp();
  // The control thread is not tried if the first one failed. Whichever way this goes wrong, a
  // thread that did start is joined before the buffers are released.
  if (!haveSig || xfer_ThreadCreate(&ctl->out, &control, nullptr, write_quor_normal_ctl_thread, ctl) < 0) {
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** %s: error %d on ozu_ThreadCreate call\n", me, errno);
    if (haveSig)
      pthread_join(sig, nullptr);
    ctl->transfer_active = 0;
    ozu_clean_rw_buf(ctl, &ctl->rwbuf[0]);
    ozu_clean_rw_buf(ctl, &ctl->rwbuf[1]);
    return -1;
  }
  pthread_join(sig, nullptr);
  pthread_join(control, nullptr);
  // As in read_quor_regular, a recorded negative result takes precedence over the -1 of a bare
  // abort.
  int32_t failed = ozu_TransferResult(ctl);
  int result = ctl->abortSignalled > 0 || failed < 0 ? -1 : 0;
  if (failed < 0)
    result = failed;
  ctl->transfer_active = 0;
  ctl->stopTime = ozu_GetTimestamp();
  // A write tried again where the gateway only said it set the offset
  // leaves a file of another size. A new or emptied file holds exactly what
  // was sent; a restart appends to one whose end is not looked at.
  quor_file_info_t *qf = &ctl->quorFile;
  // A size that does not match turns a store without errors into a failure, and the permission
  // change below is then skipped.
  if (result == 0 && !(ctl->Flags & FX_RETRANSFER_REQ) &&
      ozu_CheckStoredSize(ctl, qf->quorFD, qf->quorPath, qf->currentPos) < 0)
    result = -1;
  // The write permission goes last, after the size check. The change is made under the name
  // ozu_SinkName returns, while messages use the file's own path; a failure is reported but the
  // store still succeeds.
  if (result == 0 && !ctl->localFile.pipedFile && !(ctl->srcMode & 0200)) {
    const char *path = ctl->quorFile.quorPath;
    const char *sink = ozu_SinkName(ctl, path);
    mode_t mode = mode_t(ctl->srcMode);
    int rc = xfer_EioRetry(&ctl->out, [&] { return quor_Chmod(sink, mode); });
    if (rc < 0) {
      xfer_StorageError(&ctl->out, OZU_EX_OK, rc, "quor_Chmod", path);
      const std::string msg = "*** Error removing <write> permission on dest. file " + core_NameText(path);
      xfer_ReportLine(&ctl->out, OZU_EX_OK, msg.c_str(), OZU_TO_ALL);
    }
  }
  // Released here on success and failure alike; both threads have been joined, so no one still
  // uses the buffers.
  ozu_clean_rw_buf(ctl, &ctl->rwbuf[0]);
  ozu_clean_rw_buf(ctl, &ctl->rwbuf[1]);
  return result;
}
