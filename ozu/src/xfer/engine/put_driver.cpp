// The per-file put driver: opens the local source and the storage sink,
// writes a new file under a temporary name beside its place, runs the
// chosen method, renames the file into place once it is whole, and then
// stamps it, stores its digest and may remove the local source. A failed
// store never leaves the user with less than before: the temporary goes
// and the stored file stays as it was.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <string>

#include "ozu_context_rec.h"
#include "core_errors.h"
#include "ozu_locks.h"
#include "ozu_log.h"
#include "ozu_misc.h"
#include "core_nametext.h"
#include "core_scopeexit.h"
#include "core_util.h"
#include "ozu_process.h"
#include "quor_api.h"
#include "ozu_annotation.h"
#include "quor_convert.h"
#include "xfer_digest.h"
#include "xfer_open.h"
#include "xfer_put.h"
#include "xfer_queue.h"
#include "xfer_record.h"
#include "xfer_report.h"
#include "xfer_sink.h"

namespace {

// Paths the library sends are at most this long; a longer backup name is
// refused, never cut.
const size_t kMaxQuorPath = 1023;

bool storageMode(transfer_t *ctl) { return ctl->serverRunmode == 1; }

// Namespace calls on the sink's side: the storage service, or the
// gateway's own file system in local run mode.
int sinkUnlink(transfer_t *ctl, const char *path)
{
  if (!storageMode(ctl))
    return ozugw_LfxUnlink(path);
  return xfer_EioRetry(&ctl->out, [&] { return quor_Unlink(path); });
}

int sinkRename(transfer_t *ctl, const char *from, const char *to)
{
  if (!storageMode(ctl))
    return ozugw_LfxRename(from, to);
  return xfer_EioRetry(&ctl->out, [&] { return quor_Rename(from, to); });
}

// 0 when an object is at path, -2 when none, else the error.
int sinkLstat(transfer_t *ctl, const char *path)
{
  if (!storageMode(ctl)) {
    struct stat64 st;
    return ozugw_LfxLstat(path, &st);
  }
  quor_stat_t st;
  return quor_Lstat(path, &st);
}

// A rename's result; one that went unanswered counts as done when a look
// shows it was (*unknown when no look tells).
int sinkRenameLooked(transfer_t *ctl, const char *from, const char *to, bool *unknown)
{
  return ozu_RenameLooked([&] { return sinkRename(ctl, from, to); },
                          [ctl](const char *p) { return sinkLstat(ctl, p); }, from, to, unknown);
}

int makeBackupPath(transfer_t *ctl)
{
  free(ctl->backupPath);
  ctl->backupPath = nullptr;
  std::string p = ctl->quorFile.quorPath;
  size_t slash = p.rfind('/');
  size_t lastLen = p.size() - (slash == std::string::npos ? 0 : slash + 1);
  if (lastLen > 256)
    p.back() = '~';
  else
    p += '~';
  if (p.size() > kMaxQuorPath)
    return -86;
  ctl->backupPath = strdup(p.c_str());
  return ctl->backupPath ? 0 : -12;
}

core_place_t sinkPlace(transfer_t *ctl) { return storageMode(ctl) ? CORE_PLACE_STORE : CORE_PLACE_LFX; }

// A temporary name beside the sink, attempt n: the new file is written
// there and renamed over the sink once whole. The storage service creates
// it exclusively (a name taken gets the next attempt); the gateway's own
// file system is asked first, as its transfer would truncate a file there;
// as the name holds only the process, each of its transfers there takes
// attempts of its own, or two that ran side by side to one target wrote
// one temporary. 0, -86 when no temporary name fits, or negative.
int makeSinkTemp(transfer_t *ctl, int attempt)
{
  static std::atomic<int> nextRange{0};
  free(ctl->sinkTemp);
  ctl->sinkTemp = nullptr;
  if (!storageMode(ctl) && attempt == 0)
    attempt = nextRange.fetch_add(100);
  for (int i = attempt; i < attempt + 100; ++i) {
    std::string p = ozu_SinkTempName(ctl->quorFile.quorPath, CORE_TEMP_PUT, i, sinkPlace(ctl));
    if (p.empty())
      return -86;
    int rc = storageMode(ctl) ? -2 : sinkLstat(ctl, p.c_str());
    if (rc == -2) {
      ctl->sinkTemp = strdup(p.c_str());
      return ctl->sinkTemp ? 0 : -12;
    }
    if (rc < 0)
      return rc;
  }
  return -17;
}

// A refusal that says the sink's directory takes no new name there; a data
// connection that broke after the gateway's open (broken) is none.
bool nameRefused(int rc, int broken = 0)
{
  return broken == 0 && (rc == -13 || rc == -1 || rc == -30 || rc == -36 || rc == -86);
}

// Whether an existing sink keeps its place, written over rather than
// replaced: one with other links, or another user's the user may write
// (a rename would part it from its links, owner, group and mode). With
// -B the old file is kept whole under "~" instead; a storage symbolic
// link is replaced. On the gateway's own file system the stat tells
// whether the user may write it; the storage service is asked by the
// open in place (openInPlace). *why says which.
bool keepsItsPlace(transfer_t *ctl, ozu_context_t *ctx, const char **why)
{
  if (ctl->settings.backup || ctx == nullptr)
    return false;
  const quor_file_info_t *qf = &ctl->quorFile;
  uint32_t links, uid, gid;
  mode_t mode;
  if (storageMode(ctl)) {
    if (qf->attrs.Attrs.Type == 130)
      return false;
    links = qf->attrs.Attrs.LinkCount;
    uid = qf->attrs.Attrs.UID;
    gid = qf->attrs.Attrs.GID;
    int m = 0;
    ozu_NsPermsToMode_t(&qf->attrs.Attrs, &m, nullptr, nullptr, nullptr);
    mode = mode_t(m);
  } else {
    links = uint32_t(qf->lfxAttrs.st_nlink);
    uid = uint32_t(qf->lfxAttrs.st_uid);
    gid = uint32_t(qf->lfxAttrs.st_gid);
    mode = qf->lfxAttrs.st_mode;
  }
  uint32_t me = uint32_t(ctx->curLogin.uid);
  if (links > 1)
    *why = "it has other links";
  else if (uid != me)
    *why = "it belongs to another user";
  else
    return false;
  if (storageMode(ctl) || me == 0 || int(me) == ctx->rootUid)
    return true;
  mode_t bit = uid == me ? S_IWUSR : gid == uint32_t(ctx->curLogin.gid) ? S_IWGRP : S_IWOTH;
  return (mode & bit) != 0;
}

int openLocal(transfer_t *ctl)
{
  local_file_info_t *lf = &ctl->localFile;
  const char *path = lf->localPath;
  if (strcmp(path, "-") == 0) {
    lf->localFD = STDIN_FILENO;
    lf->pipedFile = lf->stdinoutFlag = 1;
    // Standard input's description is shared with other processes and stays
    // blocking, and what poll saw there can be gone before the read (a
    // Ctrl-C flushes a terminal's input): a terminal, pipe or FIFO is read
    // through the transfer's own non-blocking opening of it.
    struct stat si;
    if (fstat(STDIN_FILENO, &si) == 0 && (S_ISFIFO(si.st_mode) || isatty(STDIN_FILENO))) {
      int fd = open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0) {
        lf->localFD = fd;
        lf->ownStdio = 1;
      }
    }
  } else if (path[0] == '|') {
    FILE *f = popen(path + 1, "re");
    if (f == nullptr) {
      perror(core_NameText(path + 1).c_str());
      xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** Error on pipe(input)command: %s", core_NameText(path + 1).c_str());
      return -1;
    }
    lf->localFileStruct = f;
    lf->localFD = fileno(f);
    lf->pipedFile = 1;
  } else {
    int fd;
    do
      fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == EACCES)
        xfer_ReportExit(&ctl->out, OZU_EX_NOINPUT, "*** %s: no permission to read %s", ctl->out.verb, core_NameText(path).c_str());
      else
        xfer_ReportExit(&ctl->out, OZU_EX_NOINPUT, "*** %s: open(%s) for read failed. error=%d", ctl->out.verb, core_NameText(path).c_str(), errno);
      return -1;
    }
    // Listed as a regular file, it may have been replaced since: a FIFO or
    // a device would be read as a file, without a wait.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      xfer_ReportExit(&ctl->out, OZU_EX_NOINPUT, "*** %s: %s is no longer a regular file - not stored", ctl->out.verb, core_NameText(path).c_str());
      return -1;
    }
    lf->localFD = fd;
    ctl->srcMode = int(lf->localStat.st_mode & 0777);
  }
  if (lf->pipedFile) {
    ctl->srcMode = 0400;
    lf->localSize = uint64_t(1) << 62;
  } else {
    lf->localSize = ozu_FileSizeToU64(&lf->localStat);
    lf->gpfsFlag = check_gpfs_file(lf->localFD);
  }
  lf->fileOpen = 1;
  return 0;
}

// The existing sink: 1 found, 0 none, -1 refused or unreadable.
int examineSink(transfer_t *ctl)
{
  quor_file_info_t *qf = &ctl->quorFile;
  const char *path = qf->quorPath;
  if (!storageMode(ctl)) {
    struct stat64 st;
    int rc = ozugw_LfxStat(path, &st);
    if (rc == -2) {
      ctl->Flags &= ~uint32_t(FX_RETRANSFER_REQ);
      return 0;
    }
    if (rc < 0) {
      xfer_StorageError(&ctl->out, OZU_EX_SOFTWARE, rc, ctl->out.verb, path);
      return -1;
    }
    static_assert(sizeof(struct stat) == sizeof(struct stat64), "one stat layout");
    memcpy(&qf->lfxAttrs, &st, sizeof st);
    qf->attrs.Attrs.DataLength = uint64_t(st.st_size);
    if (S_ISREG(st.st_mode) || (!S_ISDIR(st.st_mode) && strcmp(path, "/dev/null") == 0))
      return 1;
    xfer_ReportExit(&ctl->out, OZU_EX_USAGE,
                   S_ISDIR(st.st_mode) ? "*** Attempt to overwrite directory: %s"
                                       : "*** Attempt to overwrite non-file object: %s",
                   core_NameText(path).c_str());
    return -1;
  }
  int rc = xfer_EioRetry(&ctl->out, [&] { return quor_FileGetXAttributes(path, 2, 0, &qf->attrs); });
  if (rc == -2) {
    ctl->Flags &= ~uint32_t(FX_RETRANSFER_REQ);
    return 0;
  }
  if (rc < 0) {
    xfer_StorageError(&ctl->out, OZU_EX_SOFTWARE, rc, ctl->out.verb, path);
    return -1;
  }
  qf->haveAttrs = 1;
  {
    core_core_output_t core = xfer_CoreOutput(&ctl->out);
    ozu_FreeXAttrsPVList(&qf->attrs, &core);
  }
  unsigned type = qf->attrs.Attrs.Type;
  if (type == 129 || type == 131)
    return 1;
  if (type == 130) {
    quor_stat_t st;
    rc = xfer_EioRetry(&ctl->out, [&] { return quor_Stat(path, &st); });
    if (rc < 0) {
      xfer_StorageError(&ctl->out, OZU_EX_SOFTWARE, rc, ctl->out.verb, path);
      return -1;
    }
    if (S_ISREG(st.st_mode))
      return 1;
  }
  xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** Attempt to overwrite QUOR directory/junction/fileset root: %s", core_NameText(path).c_str());
  return -1;
}

// Where a new file is written: a temporary name beside the sink, renamed
// over it once whole, or the sink itself (*why says why, for an existing
// sink): one that keeps its place (*keep), or one beside which no
// temporary can be made (a name too long, a directory that takes no new
// file: on the gateway's own file system an empty temporary is made and
// removed now to find out). With -B the "~" name is made now, so that a
// name too long is refused before any data moves. 0 or -1.
int chooseSink(transfer_t *ctl, ozu_context_t *ctx, bool found, const char **why, bool *keep)
{
  const char *path = ctl->quorFile.quorPath;
  if (found && ctl->settings.backup) {
    int rc = makeBackupPath(ctl);
    if (rc == -86) {
      xfer_ReportExit(&ctl->out, OZU_EX_STORAGE, "*** %s: backup path for %s is longer than %d characters - not stored", ctl->out.verb,
                     core_NameText(path).c_str(), int(kMaxQuorPath));
      return -1;
    }
    if (rc < 0) {
      xfer_ReportExit(&ctl->out, OZU_EX_NOMEM, "*** Error creating QUOR backup pathname for [%s]\n", core_NameText(path).c_str());
      return -1;
    }
  }
  *keep = found && keepsItsPlace(ctl, ctx, why);
  if (*keep)
    return 0;
  int rc = makeSinkTemp(ctl, 0);
  if (rc == -86) {
    *why = "no temporary name beside it fits";
    return 0;
  }
  if (rc < 0) {
    xfer_StorageError(&ctl->out, OZU_EX_STORAGE, rc, "quor_Lstat", path);
    return -1;
  }
  if (storageMode(ctl) || !found)
    return 0;
  // Made and removed again: the transfer makes it as any new file.
  rc = ozu_LfxCreateEmpty(ctl->sinkTemp);
  if (rc == 0) {
    ozugw_LfxUnlink(ctl->sinkTemp);
    return 0;
  }
  free(ctl->sinkTemp);
  ctl->sinkTemp = nullptr;
  if (nameRefused(rc)) {
    *why = "its directory takes no new file";
    return 0;
  }
  xfer_StorageError(&ctl->out, OZU_EX_STORAGE, rc, "ozugw_LfxInit", path);
  return -1;
}

void setHints(transfer_t *ctl, ozu_context_t *ctx)
{
  quor_file_info_t *qf = &ctl->quorFile;
  memset(&qf->hintsIn, 0, sizeof qf->hintsIn);
  memset(&qf->hintsPri, 0, sizeof qf->hintsPri);
  memset(&qf->hintsOut, 0, sizeof qf->hintsOut);
  bool piped = ctl->localFile.pipedFile;
  if (ctl->settings.autocos && ctx != nullptr) {
    ozu_reporter_t job = xfer_Reporter(&ctl->out);
    uint32_t subsys = ozu_GetParentSubsysIDOn(ctl->conn.ctx, qf->quorPath, &job);
    int rc = quorex_SelectCOS(ctx->namedCosList, piped ? 0 : ctl->localFile.localSize,
                              uid_t(ctx->curLogin.uid), gid_t(ctx->curLogin.gid), ctx->curLogin.acctId,
                              ctl->settings.copies, long(subsys), &qf->hintsIn, &qf->hintsPri);
    if (rc >= 0)
      return;
    memset(&qf->hintsIn, 0, sizeof qf->hintsIn);
    memset(&qf->hintsPri, 0, sizeof qf->hintsPri);
  }
  qf->hintsIn.COSId = unsigned32(ctl->settings.cos);
  qf->hintsPri.COSIdPriority = 30;
  if (piped) {
    qf->hintsIn.Flags |= 0x1;
  } else {
    qf->hintsIn.MinFileSize = qf->hintsIn.MaxFileSize = ctl->localFile.localSize;
    qf->hintsPri.MinFileSizePriority = qf->hintsPri.MaxFileSizePriority = 20;
  }
}

// The sink on the storage service, opened with oflag: the descriptor or
// negative (ctl->sinkOpenBroken says whether its data connection broke).
int openAt(transfer_t *ctl, ozu_context_t *ctx, const char *sink, int oflag)
{
  quor_file_info_t *qf = &ctl->quorFile;
  const local_file_info_t *lf = &ctl->localFile;
  mode_t mode = lf->pipedFile ? 0666 : mode_t((lf->localStat.st_mode & 0577) | 0200);
  uint32_t x = 0;
  if (ctx != nullptr && ctx->io_xfer_mode == 3)
    x = 1 | (ctx->xconnector == 1 ? 2 : 0);
  int broken = 0;
  int fd = ozu_OpenStored(&ctl->out, x, sink, oflag, mode, &qf->hintsIn, &qf->hintsPri, &qf->hintsOut, &broken);
  ctl->sinkOpenBroken = broken;
  return fd;
}

// The temporary, created exclusively: a name taken (another client's)
// gives way to the next. The descriptor or negative.
int createTemp(transfer_t *ctl, ozu_context_t *ctx)
{
  int fd = -17;
  for (int attempt = 1; ctl->sinkTemp != nullptr; ++attempt) {
    fd = openAt(ctl, ctx, ctl->sinkTemp, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL);
    if (fd != -17 || attempt >= 100 || makeSinkTemp(ctl, attempt) < 0)
      break;
  }
  return fd;
}

// The sink itself, written in place (truncated, or made); with -B the old
// file first goes to its "~" name. The descriptor, or negative (the
// backup's failure said).
int openInPlace(transfer_t *ctl, ozu_context_t *ctx, bool *said)
{
  const char *path = ctl->quorFile.quorPath;
  if (ctl->sinkExisted && ctl->backupPath != nullptr) {
    const char *backup = ctl->backupPath;
    if (xfer_EioRetry(&ctl->out, [&] { return quor_Unlink(backup); }) == 0)
      ozu_LogFileUnlink(backup, 0);
    bool unknown;
    int rc = sinkRenameLooked(ctl, path, backup, &unknown);
    if (rc < 0) {
      xfer_StorageError(&ctl->out, OZU_EX_STORAGE, rc, "quor_Rename", path);
      if (unknown)
        xfer_ReportExit(&ctl->out, OZU_EX_STORAGE, "%s", ozu_AsideUnanswered(ctl->out.verb, path, backup).c_str());
      *said = true;
      return rc;
    }
    ctl->backupMade = 1;
    ozu_LogFileRename(path, backup);
  }
  return openAt(ctl, ctx, path, O_WRONLY | O_CREAT | O_TRUNC);
}

int openFiles(transfer_t *ctl)
{
  local_file_info_t *lf = &ctl->localFile;
  quor_file_info_t *qf = &ctl->quorFile;
  lf->fileOpen = lf->stdinoutFlag = lf->pipedFile = lf->inOrder = lf->gpfsFlag = lf->ownStdio = 0;
  lf->pipeStatus = -1;
  lf->localFD = -1;
  lf->localFileStruct = nullptr;
  qf->fileOpen = 0;
  qf->quorFD = -1;
  ctl->backupMade = 0;
  double t0 = double_time();
  core_ScopeExit timed([&] {
    ctl->openTime = double_time() - t0;
    if (ctl->out.debug >= 2)
      fprintf(ctl->out.list, "/debug/files opened. Elapsed time: %.1f seconods\n", ctl->openTime);
  });
  ozu_context_t *ctx = ozu_XferContext(ctl);
  const char *path = qf->quorPath;
  const char *sink = path;
  const char *why = nullptr;
  std::string cannot;  // what of the stored file a new one cannot keep
  bool restart, keep = false;
  int found;
  if (openLocal(ctl) < 0)
    return -1;
  found = examineSink(ctl);
  if (found < 0)
    return -1;
  restart = (ctl->Flags & FX_RETRANSFER_REQ) != 0;
  ctl->sinkExisted = found;
  ozu_SweepTarget(ctl, ctl->conn.handle, sinkPlace(ctl), path);
  if (!restart && chooseSink(ctl, ctx, found != 0, &why, &keep) < 0)
    return -1;
  if (!storageMode(ctl)) {
    // The gateway opens and writes the file itself.
    if (!restart && found && ctl->sinkTemp == nullptr && !ctl->settings.backup) {
      ctl->sinkInPlace = 1;
      ozu_WarnInPlace(ctl, path, why);
    }
    return 0;
  }
  setHints(ctl, ctx);
  {
    int fd;
    bool said = false;
    ctl->sinkTempMade = 0;
    ctl->sinkOpenBroken = 0;
    if (restart) {
      fd = openAt(ctl, ctx, path, O_WRONLY | O_CREAT);
    } else if (ctl->sinkTemp == nullptr) {
      fd = openInPlace(ctl, ctx, &said);
      // Another's file the user may not write after all is replaced as
      // any other.
      if (keep && (fd == -13 || fd == -1) && !ctl->sinkOpenBroken && makeSinkTemp(ctl, 0) == 0) {
        why = nullptr;
        fd = createTemp(ctl, ctx);
      }
    } else {
      fd = createTemp(ctl, ctx);
      if (nameRefused(fd, ctl->sinkOpenBroken)) {
        free(ctl->sinkTemp);
        ctl->sinkTemp = nullptr;
        why = "its directory takes no new file";
        fd = openInPlace(ctl, ctx, &said);
      } else if (fd >= 0 && found && qf->attrs.Attrs.Type != 130 &&
                 !ozu_KeepStoredSink(ctl, ctl->conn, &qf->attrs.Attrs, path, fd, ctl->settings.backup, &cannot)) {
        // What cannot go with the new file stays by writing the old one.
        why = cannot.c_str();
        fd = openInPlace(ctl, ctx, &said);
      }
    }
    if (fd < 0) {
      if (!said)
        ozu_OpenFailed(&ctl->out, OZU_EX_USAGE, fd, ctl->sinkOpenBroken, "quor_Open (create)", path);
      if ((fd == -5000 || ctl->sinkOpenBroken) && ctl->sinkTemp != nullptr) {
        ctl->sinkTempMade = -1;
      } else if (ctl->sinkOpenBroken && !restart && found && !ctl->backupMade) {
        // The gateway's open emptied the file before its connection broke.
        ctl->sinkInPlace = 1;
        ozu_WarnInPlace(ctl, path, why);
      }
      return -1;
    }
    ctl->sinkTempMade = ctl->sinkTemp != nullptr;
    qf->quorFD = fd;
    qf->fileOpen = 1;
    if (!restart && found && ctl->sinkTemp == nullptr && !ctl->backupMade) {
      ctl->sinkInPlace = 1;
      ozu_WarnInPlace(ctl, path, why);
    }
  }
  // Calls name the file being written; messages name the user's.
  sink = ozu_SinkName(ctl, path);
  if (ctx != nullptr && ctx->defaultFamilyID > 0) {
    int rc = ozu_SetFamilyID(ctl, sink, ctx->defaultFamilyID);
    if (rc != 0) {
      xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** Error %d trying to set file family ID %d for file <%s>", rc,
                     ctx->defaultFamilyID, core_NameText(path).c_str());
      return -1;
    }
  }
  qf->cosID = restart && found ? int32_t(qf->attrs.Attrs.COSId) : int32_t(qf->hintsOut.COSId);
  {
    int rc = xfer_EioRetry(&ctl->out, [&] { return quor_FileGetXAttributes(sink, 4, 0, &qf->attrs); });
    if (rc < 0) {
      xfer_StorageError(&ctl->out, OZU_EX_USAGE, rc, "quor_FileGetXAttributes (for striping params)", path);
      return -1;
    }
    {
      core_core_output_t core = xfer_CoreOutput(&ctl->out);
      ozu_FreeXAttrsPVList(&qf->attrs, &core);
    }
    qf->haveAttrs = 1;
  }
  // A file written in place keeps its owner.
  if (ctx != nullptr && ctx->curLogin.uid == ctx->rootUid && !lf->pipedFile && !restart && !ctl->sinkInPlace) {
    uid_t uid;
    gid_t gid;
    ozu_SinkOwner(ctl, lf->localStat.st_uid, lf->localStat.st_gid, &uid, &gid);
    int rc = xfer_EioRetry(&ctl->out, [&] { return quor_Chown(sink, uid, gid); });
    if (rc < 0)
      xfer_StorageError(&ctl->out, OZU_EX_SOFTWARE, rc, "quor_Chown", path);
  }
  return 0;
}

int positionFiles(transfer_t *ctl)
{
  ctl->localFile.currentPos = 0;
  ctl->quorFile.currentPos = 0;
  if (ctl->Flags & FX_RETRANSFER_REQ) {
    uint64_t stored = ctl->quorFile.attrs.Attrs.DataLength;
    if (ctl->localFile.localSize < stored) {
      char a[32], b[32];
      xfer_ReportExit(&ctl->out, OZU_EX_OK, "*** local file size=%s, QUOR file size=%s. retransmit not performed",
                     u64tostr_r(ctl->localFile.localSize, a), u64tostr_r(stored, b));
      return -1;
    }
    ctl->Flags |= FX_POSITION_SRC | FX_POSITION_SINK;
    ctl->sinkOffset = stored;
    ctl->srcOffset = stored;
  }
  if ((ctl->Flags & FX_POSITION_SINK) && !storageMode(ctl)) {
    ctl->quorFile.currentPos = ctl->sinkOffset;
  } else if (ctl->Flags & FX_POSITION_SINK) {
    uint64_t out = 0;
    int fd = ctl->quorFile.quorFD;
    uint64_t off = ctl->sinkOffset;
    int rc = xfer_EioRetry(&ctl->out, [&] { return quor_SetFileOffset(fd, off, 0, 0, &out); });
    if (rc < 0) {
      xfer_StorageError(&ctl->out, OZU_EX_SOFTWARE, rc, ctl->out.verb, ctl->quorFile.quorPath);
      return -1;
    }
    ctl->quorFile.currentPos = ctl->sinkOffset;
  }
  if ((ctl->Flags & FX_POSITION_SRC) && !ctl->localFile.pipedFile) {
    if (lseek(ctl->localFile.localFD, off_t(ctl->srcOffset), SEEK_SET) < 0) {
      xfer_ReportExit(&ctl->out, OZU_EX_SOFTWARE, "*** Error %d positioning local file %s", errno, core_NameText(ctl->localFile.localPath).c_str());
      return -1;
    }
    ctl->localFile.currentPos = ctl->srcOffset;
  }
  return 0;
}

void determineTransferMode(transfer_t *ctl)
{
  ozu_context_t *ctx = ozu_XferContext(ctl);
  bool local = ctl->serverRunmode == 2;
  bool lfm = (ctl->Flags & FX_USE_LFM_IO) || (!(ctl->Flags & FX_DISABLE_LFM_IO) && ctl->settings.enableLfmIo);
  const char *line;
  if (ctx != nullptr && ctx->firewallMode) {
    ctl->ioMode = local ? IOMODE_LOCAL : IOMODE_RWX;
    line = local ? "/debug/selected LOCAL write method in firewall mode \n" : "/debug/selected extended write mode \n";
  } else if (ctl->localFile.pipedFile) {
    ctl->ioMode = local ? IOMODE_LOCAL : IOMODE_RW;
    line = local ? "/debug/selected LOCAL write method for piped file\n"
                 : "/debug/selected normal I/O mode - reading from a pipe\n";
  } else if (local) {
    ctl->ioMode = IOMODE_LOCAL;
    line = "/debug/selected <LOCAL> mode for this transfer\n";
  } else if (lfm && ozu_LFM_IsCandidateFile(ctl)) {
    ctl->ioMode = IODMODE_LFM;
    line = "/debug/selected Local File Mover transfer mode\n";
  } else {
    ctl->ioMode = IOMODE_IOD;
    line = "/debug/selected IOD/IOR transfer mode \n";
  }
  if (ctl->out.debug >= 1)
    fprintf(ctl->out.list, "%s", line);
}

void preserveTimeStamp(transfer_t *ctl)
{
  if (ctl->localFile.pipedFile || !(ctl->Flags & FX_PRESERVE_TIME))
    return;
  if (!storageMode(ctl)) {
    // The lfx transfer carries no times, and no lfx call sets them: only
    // "now" (-q) can be asked of the gateway.
    if (!(ctl->Flags & FX_CURRENT_TIME))
      xfer_ReportExit(&ctl->out, OZU_EX_OK,
                     "*** Warning: times of %s not kept: the gateway's own file system is given no times",
                     core_NameText(ctl->quorFile.quorPath).c_str());
    return;
  }
  struct utimbuf t;
  t.actime = ctl->localFile.localStat.st_atime;
  t.modtime = (ctl->Flags & FX_CURRENT_TIME) ? time(nullptr) : ctl->localFile.localStat.st_mtime;
  const char *path = ctl->quorFile.quorPath;
  int rc = xfer_EioRetry(&ctl->out, [&] { return quor_Utime(path, &t); });
  if (rc < 0)
    xfer_StorageError(&ctl->out, OZU_EX_OK, rc, "preserving timestamp", path);
}

void reselectCos(transfer_t *ctl)
{
  ozu_context_t *ctx = ozu_XferContext(ctl);
  if (!storageMode(ctl) || !ctl->localFile.pipedFile || !ctl->settings.autocos || !ctx)
    return;
  quor_file_info_t *qf = &ctl->quorFile;
  quor_cos_hints_t hints;
  quor_cos_priorities_t pri;
  memset(&hints, 0, sizeof hints);
  memset(&pri, 0, sizeof pri);
  ozu_reporter_t job = xfer_Reporter(&ctl->out);
  uint32_t subsys = ozu_GetParentSubsysIDOn(ctl->conn.ctx, qf->quorPath, &job);
  if (quorex_SelectCOS(ctx->namedCosList, qf->currentPos, uid_t(ctx->curLogin.uid), gid_t(ctx->curLogin.gid),
                       ctx->curLogin.acctId, ctl->settings.copies, long(subsys), &hints, &pri) < 0)
    return;
  int newId = int(hints.COSId);
  if (newId == 0 || newId == qf->cosID)
    return;
  if (ctl->out.debug >= 1)
    fprintf(ctl->out.list, "/debug/changing COS from %d to %d, based on filesize of %s\n", qf->cosID, newId,
            qf->quorPath);
  quor_fileattr_t in, out;
  memset(&in, 0, sizeof in);
  memset(&out, 0, sizeof out);
  in.Attrs.COSId = unsigned32(newId);
  quor_fileattrbits_t sel = quor_fileattrbits_t(1) << 56;
  const char *path = qf->quorPath;
  int rc = xfer_EioRetry(&ctl->out, [&] { return quor_FileSetAttributes(path, sel, &in, &out); });
  if (ctl->out.debug >= 1)
    fprintf(ctl->out.list, "/debug/change-COS attempt from %d to %d returned %d \n", qf->cosID, newId, rc);
  if (rc == 0) {
    qf->hintsOut.COSId = unsigned32(newId);
    qf->cosID = newId;
  } else if (rc != -1) {
    xfer_StorageError(&ctl->out, OZU_EX_STORAGE, rc, "quor_FileSetAttributes", path);
    xfer_ReportExit(&ctl->out, OZU_EX_STORAGE, "Error %d attempting to change COS from %d to %d for %s\n", rc, qf->cosID,
                   newId, core_NameText(path).c_str());
  }
}

// True, after the warning, when the local file changed while it was sent.
bool checkFileModifed(transfer_t *ctl)
{
  if (ctl->localFile.pipedFile)
    return false;
  struct stat st;
  if (stat(ctl->localFile.localPath, &st) != 0) {
    perror("local file stat()");
    return false;
  }
  // To the nanosecond, and by size: a change within the second the copy
  // began is a change. Another file put in its place is one too, whatever
  // its time and size: -d would remove a file never stored.
  const struct stat &then = ctl->localFile.localStat;
  const struct timespec &was = then.st_mtim;
  if (st.st_mtim.tv_sec > was.tv_sec || (st.st_mtim.tv_sec == was.tv_sec && st.st_mtim.tv_nsec > was.tv_nsec) ||
      st.st_size != then.st_size || st.st_ino != then.st_ino || st.st_dev != then.st_dev) {
    xfer_ReportExit(&ctl->out, OZU_EX_OK, "*** WARNING WARNING WARNING WARNING ***");
    xfer_ReportExit(&ctl->out, OZU_EX_OK, "Local file %s was modified while being copied to QUOR!", core_NameText(ctl->localFile.localPath).c_str());
    if (ctl->Flags & FX_DELETE_AFTER) {
      ctl->Flags &= ~uint32_t(FX_DELETE_AFTER);
      xfer_ReportExit(&ctl->out, OZU_EX_OK, "*** Note: delete-after-transfer option has been disabled for this file");
    }
    return true;
  }
  return false;
}

void removeLocalFile(transfer_t *ctl)
{
  if (!(ctl->Flags & FX_DELETE_AFTER) || ctl->localFile.pipedFile)
    return;
  uint64_t stored;
  const char *path = ctl->quorFile.quorPath;
  if (storageMode(ctl)) {
    quor_fileattr_t a;
    int rc = xfer_EioRetry(&ctl->out, [&] { return quor_FileGetAttributes(path, &a); });
    if (rc < 0) {
      xfer_StorageError(&ctl->out, OZU_EX_IOERR, rc, "quor_FileGetAttributes", path);
      return;
    }
    stored = a.Attrs.DataLength;
  } else {
    stored = ctl->postXferFileSize;
  }
  if (stored != ctl->localFile.localSize) {
    xfer_ReportExit(&ctl->out, OZU_EX_IOERR,
                   "Local file %s and %s file %s are not the same size. Local file will not be deleted",
                   core_NameText(ctl->localFile.localPath).c_str(), storageMode(ctl) ? "QUOR" : "REMOTE", core_NameText(path).c_str());
    return;
  }
  if (unlink(ctl->localFile.localPath) != 0) {
    int e = errno;
    perror("unlink");
    xfer_ReportExit(&ctl->out, OZU_EX_OK, "*** WARNING: Error %d trying to unlink local file %s", e, core_NameText(ctl->localFile.localPath).c_str());
  }
}

// A piped source ends where its command ends. A Ctrl-C reaches that
// command too, and a command that failed may have stopped short: either
// way the bytes may not be all there, so they are not stored and the
// stored file stays. Called with the local end closed. 0 or -1.
int checkPipeEnd(transfer_t *ctl)
{
  const local_file_info_t *lf = &ctl->localFile;
  if (!lf->pipedFile)
    return 0;
  const char *path = ctl->quorFile.quorPath;
  // The terminal's Ctrl-C reaches the command and the shell together, and
  // the command's end can be seen before the shell's own signal is.
  const int st = lf->pipeStatus;
  if (st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == SIGINT)
    for (int i = 0; i < 500 && interrupted.load() == 0; ++i)
      usleep(2000);
  if (interrupted.load() != 0) {
    ozu_AwaitInterruptReport();
    xfer_ReportExit(&ctl->out, OZU_EX_IOERR, "*** %s: interrupted - %s not stored", ctl->out.verb, core_NameText(path).c_str());
    return -1;
  }
  std::string after = core_NameText(path) + " not stored";
  if (ozu_PipeCommandFailed(ctl, "input", after.c_str()) < 0)
    return -1;
  return 0;
}

// A failed store takes away only what it made: the temporary goes, the
// stored file stays as it was. left: what the user is told is left; whole:
// the temporary held every byte, only a rename after it failed.
void dropTemp(transfer_t *ctl, std::string *left, bool whole = false)
{
  const char *what = whole ? "copy" : "partial copy";
  const std::string shown = core_NameText(ctl->quorFile.quorPath);
  const char *path = shown.c_str();
  const char *temp = ctl->sinkTemp;
  char line[4400];
  // A gateway given up on is asked nothing more: the temporary goes once
  // it answers again. A create that was refused made nothing; one whose
  // answer was lost may have, and its name is this run's own.
  int rc;
  if (storageMode(ctl) && ctl->sinkTempMade == 0) {
    if (ctl->abandoned)
      ozu_NoteLeftTemp(ctl->conn, temp);
    rc = -2;
  } else {
    rc = ctl->abandoned ? -5000 : sinkUnlink(ctl, temp);
  }
  if (rc == 0) {
    ozu_LogFileUnlink(temp, 0);
    snprintf(line, sizeof line, "*** %s: %s of %s removed%s", ctl->out.verb, what, path,
             ctl->sinkExisted ? ", the stored file is unchanged" : "");
  } else if (rc == -2) {
    if (!ctl->sinkExisted)
      return;
    snprintf(line, sizeof line, "*** %s: %s is unchanged", ctl->out.verb, path);
  } else {
    if (!ctl->abandoned)
      xfer_StorageError(&ctl->out, OZU_EX_IOERR, rc, "quor_Unlink", "unlinking partial quor output file");
    ozu_NoteLeftTemp(ctl->conn, temp);
    snprintf(line, sizeof line, "*** %s: %s of %s left as %s%s", ctl->out.verb, what, path,
             core_NameText(temp).c_str(), ctl->sinkExisted ? ", the stored file is unchanged" : "");
  }
  *left = line;
}

// After a failed store, the old file back from its "~" name; what is
// left, said when it is not back.
bool restoreBackup(transfer_t *ctl)
{
  const char *path = ctl->quorFile.quorPath, *backup = ctl->backupPath;
  bool unknown;
  int rc = sinkRenameLooked(ctl, backup, path, &unknown);
  if (rc == 0) {
    ozu_LogFileRename(backup, path);
    return true;
  }
  xfer_StorageError(&ctl->out, OZU_EX_IOERR, rc, "quor_Rename", "renaming QUOR backup path to original");
  if (unknown)
    xfer_ReportExit(&ctl->out, OZU_EX_IOERR, "%s", ozu_AsideUnanswered(ctl->out.verb, backup, path).c_str());
  else
    xfer_ReportExit(&ctl->out, OZU_EX_IOERR, "*** previous contents of %s kept as %s", core_NameText(path).c_str(), core_NameText(backup).c_str());
  return false;
}

// After the store. A new file is renamed over the stored one (with -B the
// old one first goes to its "~" name); a failure removes the temporary
// and leaves the stored file as it was. Returns the file's result.
int settleSink(transfer_t *ctl, int result, bool began, bool changed, std::string *left)
{
  const char *path = ctl->quorFile.quorPath;
  const char *temp = ctl->sinkTemp;
  if (result == 0 && temp != nullptr) {
    const char *backup = ctl->backupPath;
    if (ctl->sinkExisted && backup != nullptr) {
      int u = sinkUnlink(ctl, backup);
      if (u == 0)
        ozu_LogFileUnlink(backup, 0);
      bool unknown;
      int rc = sinkRenameLooked(ctl, path, backup, &unknown);
      if (rc < 0) {
        xfer_StorageError(&ctl->out, OZU_EX_STORAGE, rc, "quor_Rename", path);
        if (unknown) {
          // The old file may be under "~" already: not "unchanged".
          xfer_ReportExit(&ctl->out, OZU_EX_STORAGE, "%s", ozu_AsideUnanswered(ctl->out.verb, path, backup).c_str());
          ctl->sinkExisted = 0;
        }
        dropTemp(ctl, left, true);
        return -1;
      }
      ctl->backupMade = 1;
      ozu_LogFileRename(path, backup);
    }
    bool unknown;
    int rc = sinkRenameLooked(ctl, temp, path, &unknown);
    if (rc < 0) {
      xfer_StorageError(&ctl->out, OZU_EX_IOERR, rc, "quor_Rename", path);
      if (unknown) {
        ozu_NoteLeftTemp(ctl->conn, temp);
        *left = ozu_RenameUnanswered(ctl->out.verb, temp, path, ctl->sinkExisted != 0,
                                     ctl->backupMade ? ctl->backupPath : nullptr);
        return -1;
      }
      if (ctl->backupMade && !restoreBackup(ctl))
        ctl->sinkExisted = 0;  // not at its own name: dropTemp must not call it unchanged
      dropTemp(ctl, left, true);
      return -1;
    }
    if (ctl->sinkExisted && !ctl->backupMade)
      ozu_LogFileUnlink(path, 0);
    free(ctl->sinkTemp);
    ctl->sinkTemp = nullptr;
    return 0;
  }
  if (result == 0 || (ctl->Flags & FX_KEEP_ON_ERROR))
    return result;
  char line[4400];
  if (temp != nullptr) {
    dropTemp(ctl, left, changed);
  } else if (changed && ((ctl->Flags & FX_RETRANSFER_REQ) || ctl->sinkInPlace)) {
    // Written where it stands: the caller said what it holds.
  } else if (ctl->Flags & FX_RETRANSFER_REQ) {
    // A restart appends to the stored file itself: what came stays.
    if (!began)
      return result;
    snprintf(line, sizeof line, "*** %s: partial copy kept in %s; %s -t continues it", ctl->out.verb,
             core_NameText(path).c_str(), ctl->out.verb);
    *left = line;
  } else if (ctl->sinkInPlace) {
    snprintf(line, sizeof line, "*** %s: partial copy left in %s; %s -t continues it", ctl->out.verb,
             core_NameText(path).c_str(), ctl->out.verb);
    *left = line;
  } else if (!storageMode(ctl) && ctl->sinkExisted && ctl->backupPath != nullptr) {
    // The gateway put the old file under "~" itself.
    if (!began)
      return result;
    snprintf(line, sizeof line, "*** %s: partial copy left in %s, the old file kept as %s", ctl->out.verb,
             core_NameText(path).c_str(), core_NameText(ctl->backupPath).c_str());
    *left = line;
  } else if (began || ctl->quorFile.quorFD >= 0 || ctl->backupMade || ctl->sinkOpenBroken) {
    // A new file made at its own name (no temporary fitted beside it, or
    // the old one went to "~"): what came goes, and a "~" comes back.
    int rc = sinkUnlink(ctl, path);
    if (rc == 0)
      ozu_LogFileUnlink(path, 0);
    else if (rc != -2)
      xfer_StorageError(&ctl->out, OZU_EX_IOERR, rc, "quor_Unlink", "unlinking partial quor output file");
    if (ctl->backupMade) {
      if (!restoreBackup(ctl))
        return result;
      rc = 0;
    }
    if (rc == 0 || ctl->backupMade) {
      snprintf(line, sizeof line, "*** %s: partial copy of %s removed%s", ctl->out.verb, core_NameText(path).c_str(),
               ctl->sinkExisted ? ", the stored file is unchanged" : "");
      *left = line;
    }
  }
  return result;
}

// Opens the files and moves the bytes: the result, *began once data may
// have reached the sink. writeQuorFile settles what it left.
int sendFile(transfer_t *ctl, bool *began)
{
  int result = -1;
  if (openFiles(ctl) < 0)
    return -1;
  if (ctl->localFile.pipedFile && ((ctl->Flags & FX_RETRANSFER_REQ) || ctl->srcOffset != 0 || ctl->sinkOffset != 0)) {
    xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** Partial file transfers not supported with piped local files");
    return -1;
  }
  // A restart whose stored copy is longer leaves that copy untouched.
  if (positionFiles(ctl) < 0)
    return -1;
  if (ctl->transferLength == 0)
    ctl->transferLength = ctl->localFile.localSize - ctl->srcOffset;
  if (ctl->serverRunmode == 1 && ctl->transferLength == 0) {
    if ((ctl->Flags & FX_CKSUM_ENABLED) && ctl->hashInfo.theHash != nullptr)
      ozu_FDigest_FinishHashDigest(ctl);
    result = 0;
  } else {
    determineTransferMode(ctl);
    *began = true;
    switch (ctl->ioMode) {
    case IOMODE_IOD:
      result = write_quor_parallel(ctl);
      break;
    case IODMODE_LFM:
      result = ozu_LFM_WriteFile(ctl);
      break;
    case IOMODE_RW:
    case IOMODE_RWX:
      result = write_quor_regular(ctl);
      break;
    case IOMODE_LOCAL:
      result = ozu_LocalFileSend(ctl);
      ctl->postXferFileSize = ctl->sinkOffset + ctl->totalBytesMoved;
      break;
    default:
      result = -1;
      break;
    }
  }
  if (result == 0 && (ctl->Flags & FX_CKSUM_ENABLED) && ctl->hashInfo.theHash != nullptr &&
      ctl->hashInfo.ozuCksumType != 0 && ctl->hashInfo.hashValue == nullptr) {
    // The digest must cover every byte stored, or it is not stored at all.
    xfer_ReportExit(&ctl->out, OZU_EX_OSERR, "*** %s: digest of %s was not completed - not stored", "writeQuorFile",
                   core_NameText(ctl->quorFile.quorPath).c_str());
    ctl->Flags &= ~uint32_t(FX_CKSUM_ENABLED);
  }
  return result;
}

}  // namespace

int writeQuorFile(transfer_t *ctl)
{
  bool began = false;  // data may have reached the sink
  std::string left;
  int result = sendFile(ctl, &began);
  if (result < 0) {
    xfer_Failed(&ctl->out);
  }
  if (result < 0 && ctl->pipeStopped) {
    ozu_AwaitInterruptReport();
    xfer_ReportExit(&ctl->out, OZU_EX_IOERR, "*** %s: interrupted while waiting for input - %s not stored", ctl->out.verb,
                   core_NameText(ctl->quorFile.quorPath).c_str());
  }
  int closed = ozu_CloseFiles(ctl);
  if (result == 0)
    result = checkPipeEnd(ctl);
  // A stored file whose close failed may not hold its bytes: it is not put
  // in the old file's place, nor reported stored.
  if (result == 0 && closed < 0)
    result = -1;
  // A file rewritten while it was sent was stored as neither version: it
  // fails, and takes no stored file's place.
  bool changed = result == 0 && checkFileModifed(ctl);
  if (changed) {
    bool written = ctl->sinkTemp == nullptr && ((ctl->Flags & FX_RETRANSFER_REQ) || ctl->sinkInPlace);
    xfer_ReportExit(&ctl->out, OZU_EX_STORAGE, "*** %s: %s was changed while it was sent - %s", ctl->out.verb,
                   core_NameText(ctl->localFile.localPath).c_str(), written ? "the stored copy holds neither version" : "not stored");
    result = -1;
  }
  result = settleSink(ctl, result, began, changed, &left);
  if (result < 0) {
    xfer_Failed(&ctl->out);
  }
  if (result != 0) {
    ozu_XferTableLock();
    ozu_FailedXfers++;
    ozu_XferTableUnlock();
  }
  if (result == 0) {
    preserveTimeStamp(ctl);
    reselectCos(ctl);
    removeLocalFile(ctl);
    ozu_UDA_SetExpirationTime(ctl, 0);
    if (ctl->Flags & FX_CKSUM_ENABLED)
      ozu_FDigest_SetFileChecksum(ctl);
    // Stored and settled: what is left (its log line, an annotation) a
    // give-up from now on does not take for a transfer in flight.
    (void)ozu_ClaimCommit(ctl);
  }
  ozu_LogFileTransfer(result, 0, 3, ctl);
  if (!left.empty())
    ozu_XferNote(ctl, "%s", left.c_str());
  return result;
}

int ozu_PutJob(xfer_job_t *job, int sizeClass)
{
  const char *me = "WriteQueueThread";
  transfer_t *ctl = ozu_JobRecord(job, IOP_PUT, sizeClass);
  if (ctl == nullptr) {
    xfer_Report(&job->out, OZU_EX_SOFTWARE, OZU_TO_ALL, "*** %s: Error getting transfer entry - quitting\n", me);
    interrupted = 1;
    return -1;
  }
  if (job->haveLocalStat) {
    ctl->localFile.localStat = job->localStat;
    ctl->localFile.haveStat = 1;
  }
  // The whole store speaks to the gateway its name was found on, whatever
  // the session's current connection becomes meanwhile.
  xfer_conn_hold hold(job->conn.handle);
  if (!hold.ok) {
    xfer_Report(&ctl->out, OZU_EX_SOFTWARE, OZU_TO_ALL, "*** %s: connection %d of '%s' is closed - not stored\n", me,
               job->conn.handle, core_NameText(ctl->quorFile.quorPath).c_str());
    freeXferCtl(ctl);
    return 0;
  }
  if ((ctl->Flags & FX_CKSUM_ENABLED) && ozu_StartDigest(ctl, job->hashType, me) < 0) {
    freeXferCtl(ctl);
    interrupted = 1;
    return -1;
  }
  int rc = writeQuorFile(ctl);
  if (rc == 0 && !job->annotation.empty()) {
    char expanded[256];
    if (ozu_ExpandAnnotationString(job->annotation.c_str(), ctl->quorFile.quorPath, expanded, 255) >= 0) {
      ozu_reporter_t out = xfer_Reporter(&ctl->out);
      rc = ozu_AnnotateObject(ctl->quorFile.quorPath, expanded, ctl->out.list, ctl->out.debug, &out);
    }
  }
  freeXferCtl(ctl);
  if (rc == -1) {
    interrupted = 1;
    return -1;
  }
  return 0;
}
