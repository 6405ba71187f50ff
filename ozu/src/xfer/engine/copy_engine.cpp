// The storage file copy engine. One call copies one file: the source is
// opened first (so that a source that cannot be read never disturbs the
// target), the new file is created writable by its owner under a temporary
// name beside the sink, the data moves (the service's own copy, the
// shell's reader and writer, or a method between connections), the new
// file is renamed over the sink once whole, and then gets the source's
// owner, times and mode. After a failure the temporary is removed and the
// sink is as it was.
#include "copy_engine.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <string>

#include "ozu_connect.h"
#include "ozu_context_rec.h"
#include "core_errors.h"
#include "ozu_locks.h"
#include "ozu_log.h"
#include "ozu_misc.h"
#include "core_util.h"
#include "core_nametext.h"
#include "ozu_process.h"
#include "quor_api.h"
#include "quor_convert.h"
#include "xfer_open.h"
#include "xfer_queue.h"
#include "xfer_sink.h"
#include "xfer_report.h"

namespace {

const struct {
  uint32_t flag;
  const char *name;
} flagNames[] = {
    {FX_PRESERVE_TIME, "FX_PRESERVE_TIME"},   {FX_OVERWRITE, "FX_OVERWRITE"},
    {FX_PRESERVE_OWNER, "FX_PRESERVE_OWNER"}, {FX_KEEP_ON_ERROR, "FX_KEEP_ON_ERROR"},
    {FX_POSITION_SRC, "FX_POSITION_SRC"},     {FX_POSITION_SINK, "FX_POSITION_SINK"},
    {FX_RETRANSFER_REQ, "FX_RETRANSFER_REQ"}, {FX_PURGE_CACHE, "FX_PURGE_CACHE"},
    {FX_OPEN_NOSTAGE, "FX_OPEN_NOSTAGE"},     {FX_CKSUM_ENABLED, "FX_CKSUM_ENABLED"},
    {FX_CKSUM_CREATE_OP, "FX_CKSUM_CREATE_OP"}, {FX_USE_TA_IO, "FX_USE_TA_IO"},
    {FX_CKSUM_VERIFY_OP, "FX_CKSUM_VERIFY_OP"}, {FX_DISABLE_LFM_IO, "FX_DISABLE_LFM_IO"},
    {FX_USE_LFM_IO, "FX_USE_LFM_IO"},         {FX_DISABLE_TA_IO, "FX_DISABLE_TA_IO"},
    {FX_USE_XIO_SRC, "FX_USE_XIO_SRC"},       {FX_USE_XIO_SINK, "FX_USE_XIO_SINK"},
    {FX_CLIENT_CONNECT, "FX_CLIENT_CONNECT"}, {FX_FAKE_DATA, "FX_FAKE_DATA"},
};

void dumpCall(const xfer_job_t *job)
{
  char a[32];
  FILE *out = job->out.list;
  uint32_t flags = job->flags;
  fprintf(out, "/debug/ ozu_CopyFile called. transferFlags = 0x%x\n", flags);
  fprintf(out, "    srcPath: %s\n", job->quorPath.c_str());
  fprintf(out, "    srcHandle: %d\n", job->conn.handle);
  fprintf(out, "    srcOffset: %s\n", u64tostr_r(job->srcOffset, a));
  fprintf(out, "    sinkPath: %s\n", job->sinkPath.c_str());
  fprintf(out, "    sinkHandle: %d\n", job->sinkConn.handle);
  fprintf(out, "    sinkOffset: %s\n", u64tostr_r(job->sinkOffset, a));
  fprintf(out, "    xferLength: %s\n", u64tostr_r(job->length, a));
  fprintf(out, "    transferFlags: 0x%0x = ", flags);
  for (const auto &f : flagNames)
    if (flags & f.flag)
      fprintf(out, "%s ", f.name);
  fprintf(out, "\n");
}

int nextSinkTemp(transfer_t *ctl, int attempt);

// The new file is written under a temporary name beside the sink that no
// object has, renamed over the sink once whole: a failed copy leaves the
// user what was there. A sink with other links, or another user's the
// user may write, keeps its place and is written over (a rename would
// part it from its links, owner, group and mode); so is one beside which
// no temporary name fits (*why says why). A directory is left as it is
// (its create fails). 0 or -1.
int prepareSinkTemp(transfer_t *ctl, bool *keep, const char **why)
{
  const char *path = ctl->quor2ndFile->quorPath;
  quor_stat_t st;
  int rc = xfer_EioRetry(&ctl->out, [&] { return quor_Lstat(path, &st); });
  if (rc < 0 && rc != -2) {
    xfer_StorageError(&ctl->out, OZU_EX_STORAGE, rc, "quor_Lstat", path);
    return -1;
  }
  if (rc == 0 && S_ISDIR(st.st_mode))
    return 0;
  ctl->sinkExisted = rc == 0;
  ozu_SweepTarget(ctl, ctl->sinkConn.handle, CORE_PLACE_STORE, path);
  ozu_context_t *ctx = ctl->sinkConn.ctx;
  if (ctl->sinkExisted && S_ISREG(st.st_mode) && ctx != nullptr) {
    if (st.st_nlink > 1)
      *why = "it has other links";
    else if (st.st_uid != uint32_t(ctx->curLogin.uid))
      *why = "it belongs to another user";
    *keep = *why != nullptr;
    if (*keep)
      return 0;
  }
  if (nextSinkTemp(ctl, 0) < 0)
    return -1;
  if (ctl->sinkTemp == nullptr)
    *why = "no temporary name beside it fits";
  return 0;
}

// The temporary name of attempt n (none when no name fits); the create
// takes it exclusively and a name taken gets the next attempt. 0 or -1.
int nextSinkTemp(transfer_t *ctl, int attempt)
{
  const char *path = ctl->quor2ndFile->quorPath;
  std::string p = ozu_SinkTempName(path, CORE_TEMP_COPY, attempt, CORE_PLACE_STORE);
  free(ctl->sinkTemp);
  ctl->sinkTemp = nullptr;
  if (p.empty())
    return 0;
  ctl->sinkTemp = strdup(p.c_str());
  if (ctl->sinkTemp == nullptr) {
    xfer_StorageError(&ctl->out, OZU_EX_STORAGE, -12, "quor_Open (create)", path);
    return -1;
  }
  return 0;
}

// After a failed copy (the calling thread held to the sink's connection):
// the temporary goes, the sink stays as it was. left: what the user is
// told is left.
void settleSink(transfer_t *ctl, std::string *left)
{
  quor_file_info_t *sf = ctl->quor2ndFile;
  const char *temp = ctl->sinkTemp;
  char line[4400];
  if (sf != nullptr && sf->quorPath != nullptr && temp == nullptr && (sf->quorFD >= 0 || ctl->sinkOpenBroken)) {
    // Written at its own name: the sink stays as far as it was written.
    snprintf(line, sizeof line, "*** %s: partial copy left in %s", ctl->out.verb, core_NameText(sf->quorPath).c_str());
    *left = line;
    return;
  }
  if (sf == nullptr || sf->quorPath == nullptr || temp == nullptr)
    return;
  if (ctl->sinkRenameUnknown) {
    ozu_NoteLeftTemp(ctl->sinkConn, temp);
    *left = ozu_RenameUnanswered(ctl->out.verb, temp, sf->quorPath, ctl->sinkExisted != 0, nullptr);
    return;
  }
  const std::string shown = core_NameText(sf->quorPath);
  int rc = -5000;
  // A gateway given up on is asked nothing more: the temporary goes once
  // it answers again. A create that was refused made nothing; one whose
  // answer was lost may have, and its name is this run's own.
  if (ctl->sinkTempMade == 0) {
    if (ctl->abandoned)
      ozu_NoteLeftTemp(ctl->sinkConn, temp);
    rc = -2;
  } else if (!ctl->abandoned)
    rc = xfer_EioRetry(&ctl->out, [&] { return quor_Unlink(temp); });
  if (rc == 0) {
    snprintf(line, sizeof line, "*** %s: partial copy of %s removed%s", ctl->out.verb, shown.c_str(),
             ctl->sinkExisted ? ", the file is unchanged" : "");
  } else if (rc == -2) {
    if (!ctl->sinkExisted)
      return;
    snprintf(line, sizeof line, "*** %s: %s is unchanged", ctl->out.verb, shown.c_str());
  } else {
    if (!ctl->abandoned)
      xfer_StorageError(&ctl->out, OZU_EX_IOERR, rc, "quor_Unlink", "unlinking partial quor output file");
    ozu_NoteLeftTemp(ctl->sinkConn, temp);
    snprintf(line, sizeof line, "*** %s: partial copy of %s left as %s%s", ctl->out.verb, shown.c_str(),
             core_NameText(temp).c_str(),
             ctl->sinkExisted ? ", the file is unchanged" : "");
  }
  *left = line;
}

// ---- the reader and the writer over the two hand-off buffers ----

struct shellCopy {
  transfer_t *ctl;
  const char *who;
  pthread_t reader, writer;
};

// Raises the abort counter and wakes every waiter: the copier, and the
// other side waiting on a buffer.
void raiseAbort(transfer_t *ctl, int result)
{
  qel_mutex_lock(&ctl->abortLock);
  ctl->abortSignalled++;
  if (ctl->transfer_result == 0)
    ctl->transfer_result = result;
  pthread_cond_broadcast(&ctl->abortCondition);
  qel_mutex_unlock(&ctl->abortLock);
  for (ozu_buffer_t &b : ctl->rwbuf) {
    qel_mutex_lock(&b.core.bufLock);
    pthread_cond_broadcast(&b.core.bufCond);
    qel_mutex_unlock(&b.core.bufLock);
  }
}

void *readThread(void *arg)
{
  auto *sc = static_cast<shellCopy *>(arg);
  transfer_t *ctl = sc->ctl;
  quor_file_info_t *qf = &ctl->quorFile;
  bool xio = (ctl->Flags & FX_USE_XIO_SRC) != 0;
  uint64_t remaining = ctl->transferLength;
  uint64_t pos = ctl->srcOffset;
  bool failed = false;
  if (xio) {
    int eof = 0;
    int64_t rc = quor_ReadX(0x80000000u, qf->quorFD, nullptr, remaining, &eof);
    if (ctl->out.debug >= 1) {
      char a[32];
      fprintf(ctl->out.list, "/debug/issued extended First Read for %s bytes, result =%d\n", u64tostr_r(remaining, a),
              int(rc));
    }
    if (rc < 0) {
      xfer_StorageError(&ctl->out, OZU_EX_IOERR, int(rc), "quor_ReadX", qf->quorPath);
      failed = true;
    }
  }
  int idx = 1;
  while (!failed && remaining > 0) {
    io_buffer_t *b = &ctl->rwbuf[idx].core;
    qel_mutex_lock(&b->bufLock);
    while (b->state == IOB_STATE_FILLED && ctl->abortSignalled == 0)
      qel_cond_wait(&b->bufCond, &b->bufLock);
    qel_mutex_unlock(&b->bufLock);
    if (ctl->abortSignalled != 0)
      break;
    uint32_t want = uint32_t(remaining < uint64_t(b->bufSize) ? remaining : uint64_t(b->bufSize));
    uint32_t got = 0;
    while (got < want) {
      int64_t n;
      int fd = qf->quorFD;
      char *at = reinterpret_cast<char *>(b->buffer) + got;
      size_t ask = want - got;
      if (xio) {
        int eof = 0;
        n = quor_ReadX(0, fd, at, ask, &eof);
      } else {
        n = xfer_EioRetry(&ctl->out, [&] { return int(quor_Read(fd, at, ask)); });
      }
      if (n == 0) {
        xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "***[read_quor_thread] quor_Read returned 0 bytes\n");
        failed = true;
        break;
      }
      if (n < 0) {
        char what[96];
        snprintf(what, sizeof what, "reading %d bytes at offset %s", int(ask), u64tostrwc(pos));
        xfer_StorageError(&ctl->out, OZU_EX_IOERR, int(n), "quor_Read", what);
        failed = true;
        break;
      }
      got += uint32_t(n);
      pos += uint64_t(n);
    }
    if (failed)
      break;
    remaining -= got;
    ctl->currentSrcOffset = pos;
    qel_mutex_lock(&b->bufLock);
    b->dataLength = got;
    if (remaining == 0)
      b->bufFlags |= BUF_EOD;
    b->state = IOB_STATE_FILLED;
    pthread_cond_signal(&b->bufCond);
    qel_mutex_unlock(&b->bufLock);
    ozu_DisplayXferProgress(pos, ctl->transferLength);
    idx ^= 1;
  }
  if (failed)
    raiseAbort(ctl, -1);
  ctl->read_active = 0;
  return nullptr;
}

void *writeThread(void *arg)
{
  auto *sc = static_cast<shellCopy *>(arg);
  transfer_t *ctl = sc->ctl;
  quor_file_info_t *sf = ctl->quor2ndFile;
  bool xio = (ctl->Flags & FX_USE_XIO_SINK) != 0;
  int result = 0;
  bool rewrite = false;  // the last write failed: the offset is not known
  if (xio) {
    int64_t rc = quor_WriteX(0x80000000u, sf->quorFD, nullptr, ctl->transferLength);
    if (ctl->out.debug >= 1) {
      char a[32];
      fprintf(ctl->out.list, "/debug/issued extended First Write for %s bytes, result =%d\n",
              u64tostr_r(ctl->transferLength, a), int(rc));
    }
    if (rc < 0) {
      xfer_StorageError(&ctl->out, OZU_EX_IOERR, int(rc), "quor_WriteX", sf->quorPath);
      result = int(rc);
    }
  }
  int idx = 1;
  while (result == 0) {
    io_buffer_t *b = &ctl->rwbuf[idx].core;
    qel_mutex_lock(&b->bufLock);
    while (b->state != IOB_STATE_FILLED && ctl->abortSignalled == 0)
      qel_cond_wait(&b->bufCond, &b->bufLock);
    uint32_t left = b->dataLength;
    bool last = (b->bufFlags & BUF_EOD) != 0;
    qel_mutex_unlock(&b->bufLock);
    if (ctl->abortSignalled != 0)
      break;
    const char *p = reinterpret_cast<const char *>(b->buffer);
    while (left > 0) {
      int fd = sf->quorFD;
      int64_t n;
      bool seekFailed = false;
      if (xio) {
        n = quor_WriteX(0, fd, p, left);
      } else {
        n = xfer_EioRetry(&ctl->out, [&] {
          // A write tried again goes where its bytes belong, wherever the
          // failed one left the offset.
          if (rewrite) {
            int rc = ozu_StoredSinkAt(ctl, fd, sf->currentPos);
            seekFailed = rc < 0;
            if (rc < 0)
              return rc;
          }
          int w = int(quor_Write(fd, p, left));
          rewrite = w < 0;
          return w;
        });
      }
      if (seekFailed) {
        result = int(n);
        char what[96];
        snprintf(what, sizeof what, "repositioning to offset %s to write again", u64tostrwc(sf->currentPos));
        xfer_StorageError(&ctl->out, OZU_EX_IOERR, result, "quor_SetFileOffset", what);
        break;
      }
      if (n == -11 || n == -28) {
        if (ozu_WaitToRetry(ctl, 2)) {
          result = int(n);  // the copy fails: never a short one committed
          break;
        }
        continue;
      }
      if (n > 0 && !ozu_RetryDone(ctl)) {
        result = -EINTR;  // stopped while it was sent again, as the user was told
        break;
      }
      if (n <= 0) {
        // A write that reports nothing would be asked again for ever.
        result = n == 0 ? -5 : int(n);
        char what[96];
        snprintf(what, sizeof what, "writing %d bytes at offset %s", int(left), u64tostrwc(sf->currentPos));
        xfer_StorageError(&ctl->out, OZU_EX_IOERR, result, "quor_Write", what);
        break;
      }
      p += n;
      left -= uint32_t(n);
      sf->currentPos += uint64_t(n);
      ctl->totalBytesMoved += uint64_t(n);
      ctl->currentSinkOffset = sf->currentPos;
    }
    if (result != 0 || left > 0)
      break;
    if (last) {
      if (ctl->out.debug >= 3) {
        fprintf(ctl->out.err, "write thread: EOF hit (flag=%d) or abort (flag=%d)\n", 1, int(ctl->abortSignalled));
        fflush(ctl->out.err);
      }
      break;
    }
    qel_mutex_lock(&b->bufLock);
    b->state = IOB_STATE_READING;
    pthread_cond_signal(&b->bufCond);
    qel_mutex_unlock(&b->bufLock);
    idx ^= 1;
  }
  if (result != 0)
    raiseAbort(ctl, result);
  ctl->write_active = 0;
  return nullptr;
}

void *controlThread(void *arg)
{
  auto *sc = static_cast<shellCopy *>(arg);
  transfer_t *ctl = sc->ctl;
  ctl->read_active = 1;
  if (xfer_ThreadCreate(&ctl->out, &sc->reader, nullptr, readThread, sc) != 0) {
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** read_quor_thread: error %d starting read thread\n", errno);
    ctl->read_active = 0;
    raiseAbort(ctl, -1);
  } else {
    ctl->write_active = 1;
    if (xfer_ThreadCreate(&ctl->out, &sc->writer, nullptr, writeThread, sc) != 0) {
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** read_quor_thread: error %d starting file write thread\n", errno);
      ctl->write_active = 0;
      // The reader stops at the abort; it is joined, never cancelled.
      raiseAbort(ctl, -1);
    } else {
      pthread_join(sc->writer, nullptr);
    }
    pthread_join(sc->reader, nullptr);
  }
  qel_mutex_lock(&ctl->abortLock);
  ctl->transfer_active = 0;
  pthread_cond_broadcast(&ctl->abortCondition);
  qel_mutex_unlock(&ctl->abortLock);
  return nullptr;
}

}  // namespace

int copy_ThroughShell(transfer_t *ctl, const char *who)
{
  double t0 = ozu_GetTimestamp();
  for (ozu_buffer_t &b : ctl->rwbuf) {
    if (b.iobuf == nullptr && ozu_InitRwBuf(ctl, &b, 0) < 0)
      return -1;
    b.core.state = IOB_STATE_READING;
    b.core.bufFlags &= ~BUF_EOD;
    b.core.dataLength = 0;
  }
  ctl->overheadTime += ozu_GetTimestamp() - t0;
  if (ozu_InitXferLocks(ctl) < 0) {
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** [%s] pthread_mutex_init error %d\n", who, errno);
    return -1;
  }
  shellCopy sc = {ctl, who, pthread_t(), pthread_t()};
  ctl->startTime = ozu_GetTimestamp();
  ctl->abortSignalled = 0;
  ozu_SetTransferResult(ctl, 0);
  ctl->transfer_active = 1;
  if (xfer_ThreadCreate(&ctl->out, &ctl->controlThreadId, nullptr, controlThread, &sc) != 0) {
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "[%s]*** error on ozugw_ThreadCreate call: %d\n", who, errno);
    ctl->transfer_active = 0;
    return -1;
  }
  // The record stays with the caller until every thread that uses it has
  // ended, also after an abort. After the user's interrupt a copy that
  // moves nothing for the grace is given up on: its gateway does not answer;
  // one that waits to retry a write the gateway refused is stopped instead.
  ozu_StallWatch watch;
  qel_mutex_lock(&ctl->abortLock);
  while (ctl->transfer_active) {
    struct timespec until = core_DeadlineMs(100);
    qel_cond_timedwait(&ctl->abortCondition, &ctl->abortLock, &until);
    if (!interrupted || ctl->abandoned || !watch.stalled(ctl->currentSrcOffset + ctl->currentSinkOffset))
      continue;
    qel_mutex_unlock(&ctl->abortLock);
    if (ozu_StopRetryWait(ctl)) {
      ozu_ReportRetryStopped(&ctl->out, 1);
      watch = ozu_StallWatch();
    } else {
      ctl->abandoned = 1;
      raiseAbort(ctl, -1);
      ozu_ReportAbandoned(&ctl->out, 1);
    }
    qel_mutex_lock(&ctl->abortLock);
  }
  qel_mutex_unlock(&ctl->abortLock);
  pthread_join(ctl->controlThreadId, nullptr);
  ctl->stopTime = ozu_GetTimestamp();
  ozu_clean_rw_buf(ctl, &ctl->rwbuf[1]);
  ozu_clean_rw_buf(ctl, &ctl->rwbuf[0]);
  return ctl->abortSignalled == 0 ? 0 : -1;
}

int copy_OpenSource(transfer_t *ctl, const quor_Attrs_t *attrs)
{
  quor_file_info_t *qf = &ctl->quorFile;
  const char *path = qf->quorPath;
  int oflag = (ctl->Flags & FX_PURGE_CACHE) ? O_RDWR : O_RDONLY;
  if (ctl->Flags & FX_OPEN_NOSTAGE)
    oflag |= 0x800;
  quor_cos_hints_t out;
  memset(&out, 0, sizeof out);
  int broken = 0;
  int fd = ozu_OpenStored(&ctl->out, (ctl->Flags & FX_USE_XIO_SRC) ? 3 : 0, path, oflag, 0, nullptr, nullptr, &out, &broken);
  if (fd < 0) {
    ozu_OpenFailed(&ctl->out, OZU_EX_STORAGE, fd, broken, "quor_Open", path);
    return -1;
  }
  qf->quorFD = fd;
  qf->fileOpen = 1;
  if (attrs != nullptr) {
    qf->attrs.Attrs = *attrs;
  } else {
    int rc = xfer_EioRetry(&ctl->out, [&] { return quor_GetListAttrs(path, &qf->attrs.Attrs); });
    if (rc < 0) {
      xfer_StorageError(&ctl->out, OZU_EX_STORAGE, rc, "quor_GetListAttrs", path);
      return -1;
    }
    // A link's data, size, mode and times are those of the object it names.
    if (qf->attrs.Attrs.Type == 130) {
      quor_fileattr_t named;
      rc = xfer_EioRetry(&ctl->out, [&] { return quor_FileGetAttributes(path, &named); });
      if (rc < 0) {
        xfer_StorageError(&ctl->out, OZU_EX_STORAGE, rc, "quor_FileGetAttributes", path);
        return -1;
      }
      qf->attrs.Attrs = named.Attrs;
    }
  }
  qf->haveAttrs = 1;
  int mode = 0;
  ozu_NsPermsToMode_t(&qf->attrs.Attrs, &mode, nullptr, nullptr, nullptr);
  ctl->srcMode = mode & 07777;
  return 0;
}

void copy_SinkHints(transfer_t *ctl)
{
  quor_file_info_t *sf = ctl->quor2ndFile;
  uint64_t size = ctl->quorFile.attrs.Attrs.DataLength;
  ozu_context_t *ctx = ctl->sinkConn.ctx;
  memset(&sf->hintsIn, 0, sizeof sf->hintsIn);
  memset(&sf->hintsPri, 0, sizeof sf->hintsPri);
  memset(&sf->hintsOut, 0, sizeof sf->hintsOut);
  if (ctl->settings.autocos && ctx != nullptr) {
    ozu_reporter_t job = xfer_Reporter(&ctl->out);
    uint32_t subsys = ozu_GetParentSubsysIDOn(ctl->sinkConn.ctx, sf->quorPath, &job);
    if (quorex_SelectCOS(ctx->namedCosList, size, uid_t(ctx->curLogin.uid), gid_t(ctx->curLogin.gid),
                         ctx->curLogin.acctId, ctl->settings.copies, long(subsys), &sf->hintsIn,
                         &sf->hintsPri) >= 0)
      return;
    memset(&sf->hintsIn, 0, sizeof sf->hintsIn);
    memset(&sf->hintsPri, 0, sizeof sf->hintsPri);
  }
  sf->hintsIn.COSId = unsigned32(ctl->settings.cos);
  sf->hintsPri.COSIdPriority = 30;
  sf->hintsIn.MinFileSize = sf->hintsIn.MaxFileSize = size;
  sf->hintsPri.MinFileSizePriority = sf->hintsPri.MaxFileSizePriority = 20;
}

namespace {

// The sink opened with oflag: the descriptor or negative
// (ctl->sinkOpenBroken says whether its data connection broke).
int openSinkAt(transfer_t *ctl, const char *sink, int oflag)
{
  quor_file_info_t *sf = ctl->quor2ndFile;
  mode_t mode = mode_t(ctl->srcMode | 0200);
  int broken = 0;
  int fd = ozu_OpenStored(&ctl->out, (ctl->Flags & FX_USE_XIO_SINK) ? 3 : 0, sink, oflag, mode, &sf->hintsIn, &sf->hintsPri,
                          &sf->hintsOut, &broken);
  ctl->sinkOpenBroken = broken;
  return fd;
}

// The temporary, created exclusively, a name taken giving way to the next:
// the descriptor or negative.
int createTemp(transfer_t *ctl)
{
  int fd = -17;
  for (int attempt = 1; ctl->sinkTemp != nullptr; ++attempt) {
    fd = openSinkAt(ctl, ctl->sinkTemp, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL);
    if (fd != -17 || attempt >= 100 || nextSinkTemp(ctl, attempt) < 0)
      break;
  }
  return fd;
}

// A refusal that says the sink's directory takes no new name there; a data
// connection that broke after the gateway's open (broken) is none.
bool nameRefused(int rc, int broken)
{
  return broken == 0 && (rc == -13 || rc == -1 || rc == -30 || rc == -36 || rc == -86);
}

}  // namespace

int copy_CreateSink(transfer_t *ctl)
{
  ctl->sinkRenameUnknown = 0;
  quor_file_info_t *sf = ctl->quor2ndFile;
  const char *path = sf->quorPath;
  bool keep = false;
  const char *why = nullptr;
  std::string cannot;  // what of the stored file a new one cannot keep
  if (prepareSinkTemp(ctl, &keep, &why) < 0)
    return -1;
  const int inPlace = O_WRONLY | O_CREAT | O_TRUNC;
  int fd;
  if (ctl->sinkTemp == nullptr) {
    fd = openSinkAt(ctl, path, inPlace);
    // Another's file the user may not write after all is replaced as any
    // other.
    if (keep && (fd == -13 || fd == -1) && !ctl->sinkOpenBroken && nextSinkTemp(ctl, 0) == 0 &&
        ctl->sinkTemp != nullptr) {
      why = nullptr;
      fd = createTemp(ctl);
    }
  } else {
    fd = createTemp(ctl);
    quor_fileattr_t old;
    if (nameRefused(fd, ctl->sinkOpenBroken)) {
      free(ctl->sinkTemp);
      ctl->sinkTemp = nullptr;
      why = "its directory takes no new file";
      fd = openSinkAt(ctl, path, inPlace);
    } else if (fd >= 0 && ctl->sinkExisted && xfer_EioRetry(&ctl->out, [&] { return quor_GetListAttrs(path, &old.Attrs); }) == 0 &&
               (old.Attrs.Type == 129 || old.Attrs.Type == 131)) {
      ctl->sinkKept = ozu_KeepStoredSink(ctl, ctl->sinkConn, &old.Attrs, path, fd, false, &cannot);
      if (!ctl->sinkKept) {
        // What cannot go with the new file stays by writing the old one.
        why = cannot.c_str();
        fd = openSinkAt(ctl, path, inPlace);
      }
    }
  }
  if (fd < 0) {
    ozu_OpenFailed(&ctl->out, OZU_EX_STORAGE, fd, ctl->sinkOpenBroken, "quor_Open (create)", path);
    if ((fd == -5000 || ctl->sinkOpenBroken) && ctl->sinkTemp != nullptr) {
      ctl->sinkTempMade = -1;
    } else if (ctl->sinkOpenBroken && ctl->sinkExisted) {
      // The gateway's open emptied the file before its connection broke.
      ctl->sinkInPlace = 1;
      ozu_WarnInPlace(ctl, path, why);
    }
    return -1;
  }
  ctl->sinkTempMade = ctl->sinkTemp != nullptr;
  sf->quorFD = fd;
  sf->fileOpen = 1;
  sf->cosID = int32_t(sf->hintsOut.COSId);
  if (ctl->sinkTemp == nullptr && ctl->sinkExisted) {
    ctl->sinkInPlace = 1;
    ozu_WarnInPlace(ctl, path, why);
  }
  // Calls name the file being written; messages name the user's.
  const char *sink = ozu_SinkName(ctl, path);
  ozu_context_t *ctx = ctl->sinkConn.ctx;
  if (ctx != nullptr && ctx->defaultFamilyID > 0) {
    int rc = ozu_SetFamilyID(ctl, sink, ctx->defaultFamilyID);
    if (rc != 0) {
      xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** Error %d trying to set file family ID %d for file <%s>", rc,
                     ctx->defaultFamilyID, core_NameText(path).c_str());
      return -1;
    }
  }
  return 0;
}

int positionFiles(transfer_t *ctl)
{
  ctl->quorFile.currentPos = 0;
  ctl->quor2ndFile->currentPos = 0;
  if (!(ctl->Flags & FX_POSITION_SRC))
    return 0;
  quor_file_info_t *qf = &ctl->quorFile;
  if (ctl->srcOffset > qf->attrs.Attrs.DataLength) {
    xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** %s: Attempt to position beyond EOF - file=%s", ctl->out.verb,
                   core_NameText(qf->quorPath).c_str());
    return -1;
  }
  uint64_t out = 0;
  int fd = qf->quorFD;
  uint64_t off = ctl->srcOffset;
  int rc = xfer_EioRetry(&ctl->out, [&] { return quor_SetFileOffset(fd, off, 0, 0, &out); });
  if (rc < 0) {
    xfer_StorageError(&ctl->out, OZU_EX_SOFTWARE, rc, ctl->out.verb, qf->quorPath);
    return -1;
  }
  qf->currentPos = off;
  return 0;
}

int copyTheFile(transfer_t *ctl)
{
  ctl->startTime = ozu_GetTimestamp();
  if (ctl->out.debug >= 1)
    fprintf(ctl->out.list, "/debug/attempting to issue quor_CopyFile\n");
  int src = ctl->quorFile.quorFD, dst = ctl->quor2ndFile->quorFD;
  int rc = xfer_EioRetry(&ctl->out, [&] { return quor_CopyFile(src, dst); });
  if (rc == -5000 && interrupted) {
    // The user's interrupt ended a wait the gateway never answered.
    ctl->abandoned = 1;
    ozu_ReportAbandoned(&ctl->out, 1);
    return rc;
  }
  if (rc == 0) {
    ctl->totalBytesMoved = ctl->quorFile.attrs.Attrs.DataLength;
    ctl->stopTime = ozu_GetTimestamp();
    return 0;
  }
  if (rc != -64 && rc != -95)
    return rc;
  if (ctl->out.debug >= 1)
    fprintf(ctl->out.list, "/debug/ server-side copy not supported for this xfer-doing it ourself\n");
  return copy_ThroughShell(ctl, "copyTheFile");
}

void preserveOwnerAndGroup(transfer_t *ctl)
{
  if (!(ctl->Flags & FX_PRESERVE_OWNER))
    return;
  const quor_Attrs_t *a = &ctl->quorFile.attrs.Attrs;
  if (ctl->out.debug >= 2)
    fprintf(ctl->out.list, "/debug/ preserving owner/group: UID=%ld GID=%ld\n", long(a->UID), long(a->GID));
  const char *path = ctl->quor2ndFile->quorPath;
  int rc = xfer_EioRetry(&ctl->out, [&] { return quor_Chown(path, uid_t(a->UID), gid_t(a->GID)); });
  if (rc != 0)
    xfer_StorageError(&ctl->out, OZU_EX_SOFTWARE, rc, "quor_Chown", path);
}

void preserveTimeStamp(transfer_t *ctl)
{
  if (!(ctl->Flags & FX_PRESERVE_TIME))
    return;
  const quor_Attrs_t *a = &ctl->quorFile.attrs.Attrs;
  struct utimbuf t;
  t.actime = time_t(a->TimeLastRead);
  t.modtime = (ctl->Flags & FX_CURRENT_TIME) ? time(nullptr) : time_t(a->TimeLastWritten);
  if (ctl->out.debug >= 2)
    fprintf(ctl->out.list, "/debug/ preserving time stamps: actime=%ld modtime=%ld\n", long(t.actime), long(t.modtime));
  const char *path = ctl->quor2ndFile->quorPath;
  int rc = xfer_EioRetry(&ctl->out, [&] { return quor_Utime(path, &t); });
  if (rc < 0)
    xfer_StorageError(&ctl->out, OZU_EX_OK, rc, "preserving timestamp", path);
}

int copy_Commit(transfer_t *ctl)
{
  quor_file_info_t *sf = ctl->quor2ndFile;
  const char *path = sf->quorPath;
  // A failed write tried again may have left bytes where none belong:
  // neither more nor less than was sent is called whole.
  if (sf->fileOpen && ozu_CheckStoredSize(ctl, sf->quorFD, path, ctl->sinkOffset + ctl->transferLength) < 0)
    return -1;
  // Closed first: the rename shows a file the service has finished.
  if (sf->fileOpen) {
    int fd = sf->quorFD;
    int rc = xfer_EioRetry(&ctl->out, [&] { return quor_Close(fd); });
    sf->fileOpen = 0;
    if (rc < 0) {
      xfer_StorageError(&ctl->out, OZU_EX_IOERR, rc, "quor_Close", path);
      return -1;
    }
  }
  if (ctl->sinkTemp == nullptr)
    return 0;
  const char *temp = ctl->sinkTemp;
  bool unknown;
  ozu_reporter_t job = xfer_Reporter(&ctl->out);
  int rc = ozu_StorageRenameLooked(temp, path, &unknown, &job);
  ctl->sinkRenameUnknown = unknown;
  if (rc < 0) {
    xfer_StorageError(&ctl->out, OZU_EX_IOERR, rc, "quor_Rename", path);
    return -1;
  }
  if (ctl->sinkExisted)
    ozu_LogFileUnlink(path, 0);
  free(ctl->sinkTemp);
  ctl->sinkTemp = nullptr;
  return 0;
}

void copy_Finish(transfer_t *ctl)
{
  preserveOwnerAndGroup(ctl);
  preserveTimeStamp(ctl);
  ozu_UDA_SetExpirationTime(ctl, 1);
  const char *path = ctl->quor2ndFile->quorPath;
  mode_t mode = mode_t(ctl->srcMode);
  // A file written in place keeps its mode, and so does one replaced.
  int rc = ctl->sinkInPlace || ctl->sinkKept ? 0 : xfer_EioRetry(&ctl->out, [&] { return quor_Chmod(path, mode); });
  if (rc < 0)
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "quor_Chmod-error %d removing <write> permission on sink file:\n%s\n",
                rc, core_NameText(path).c_str());
  if ((ctl->Flags & FX_PURGE_CACHE) && ctl->quorFile.fileOpen) {
    uint64_t purged = 0;
    int fd = ctl->quorFile.quorFD;
    rc = xfer_EioRetry(&ctl->out, [&] { return quor_Purge(fd, 0, 0, 0, 2, &purged); });
    if (ctl->out.debug >= 1) {
      char a[32];
      fprintf(ctl->out.list, "/debug/<purge> flag set. quor_Purge returned %d, %s bytes purged\n", rc,
              u64tostr_r(purged, a));
    }
  }
}

int copy_End(transfer_t *ctl, int result)
{
  if (result < 0) {
    xfer_Failed(&ctl->out);
  }
  ozu_CloseFiles(ctl);
  std::string left;
  if (result != 0)
    settleSink(ctl, &left);
  ozu_clean_rw_buf(ctl, &ctl->rwbuf[1]);
  ozu_clean_rw_buf(ctl, &ctl->rwbuf[0]);
  if (ctl->quor2ndFile != nullptr)
    ozu_LogFileTransfer(result, 1, 3, ctl);
  if (!left.empty())
    ozu_XferNote(ctl, "%s", left.c_str());
  ozu_XferTableLock();
  ozu_ActiveTransfers--;
  if (result != 0)
    ozu_FailedXfers++;
  ozu_XferTableUnlock();
  // The record releases the sink's record but not the path it holds.
  if (ctl->quor2ndFile != nullptr) {
    free(ctl->quor2ndFile->quorPath);
    ctl->quor2ndFile->quorPath = nullptr;
  }
  freeXferCtl(ctl);
  return result;
}

namespace {

// The source opened on its connection, the sink made and the data moved;
// the calling thread is held to the sink's connection meanwhile. 0 or
// negative.
int copyOnBoth(transfer_t *ctl, const xfer_job_t *job)
{
  {
    xfer_conn_hold src(job->conn.handle);
    if (!src.ok || copy_OpenSource(ctl, job->haveAttrs ? &job->attrs.Attrs : nullptr) < 0)
      return -1;
  }
  copy_SinkHints(ctl);
  if (copy_CreateSink(ctl) < 0 || positionFiles(ctl) < 0)
    return -1;
  if (ctl->transferLength == 0) {
    uint64_t size = ctl->quorFile.attrs.Attrs.DataLength;
    ctl->transferLength = size > ctl->srcOffset ? size - ctl->srcOffset : 0;
  }
  int result;
  if (ctl->transferLength == 0) {
    result = 0;
  } else if (job->conn.handle == job->sinkConn.handle) {
    result = copyTheFile(ctl);
  } else if (job->copyMethod == COPY_METHOD_LOCAL) {
    if (ctl->out.debug >= 2)
      fprintf(ctl->out.list, "/debug/calling xqcp_LM_Main: xfer will use \"local\" method\n");
    result = xqcp_LM_Main(ctl);
  } else {
    if (ctl->out.debug >= 2)
      fprintf(ctl->out.list, "/debug/calling xqcp_QEL_Main: xfer will use \"QELAPI Server\" method\n");
    result = xqcp_QEL_Main(ctl);
  }
  if (result == 0)
    result = copy_Commit(ctl);
  if (result == 0)
    copy_Finish(ctl);
  return result;
}

}  // namespace

int ozu_CopyJob(const xfer_job_t *job)
{
  if (job->out.debug >= 2)
    dumpCall(job);
  transfer_t *ctl = ozu_JobRecord(job, IOP_COPY, -1);
  if (ctl == nullptr) {
    xfer_Failed(&job->out);
    return -11;
  }
  ozu_XferTableLock();
  ozu_ActiveTransfers++;
  ozu_XferTableUnlock();
  int result = -1;
  // Every call by path on the sink, and the end, speak to the sink's
  // gateway; the session's current connection is left as it is.
  xfer_conn_hold sink(job->sinkConn.handle);
  ctl->quor2ndFile = static_cast<quor_file_info_t *>(calloc(1, sizeof(quor_file_info_t)));
  if (ctl->quor2ndFile == nullptr) {
    xfer_MallocError(&ctl->out, long(sizeof(quor_file_info_t)), "ozu_CopyFile", __FILE__, __LINE__);
    result = -12;
  } else {
    ctl->quor2ndFile->quorFD = -1;
    ctl->quor2ndFile->conHandle = job->sinkConn.handle;
    ctl->quor2ndFile->quorPath = strdup(job->sinkPath.c_str());
    if (ctl->quor2ndFile->quorPath == nullptr) {
      xfer_MallocError(&ctl->out, long(job->sinkPath.size() + 1), "ozu_CopyFile", __FILE__, __LINE__);
      result = -12;
    } else if (sink.ok) {
      result = copyOnBoth(ctl, job);
    }
  }
  return copy_End(ctl, result);
}
