// The per-file get driver: opens both ends, cuts the file into pieces,
// positions both ends for each, runs the chosen method, and closes,
// stamps and logs the file whatever its result. A whole file comes into a
// temporary beside the local file and takes its place only once whole and
// checked.
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <vector>

#include "ozu_context_rec.h"
#include "core_errors.h"
#include "core_keepattrs.h"
#include "ozu_locks.h"
#include "ozu_log.h"
#include "ozu_misc.h"
#include "core_nametext.h"
#include "core_util.h"
#include "ozu_process.h"
#include "quor_api.h"
#include "quor_convert.h"
#include "xfer_digest.h"
#include "xfer_open.h"
#include "xfer_queue.h"
#include "xfer_record.h"
#include "xfer_report.h"
#include "xfer_sink.h"

namespace {

const char *modeName(transfer_t *ctl) { return ctl->serverRunmode == 1 ? "QUOR" : "Remote"; }

uint64_t sourceSize(transfer_t *ctl)
{
  return ctl->serverRunmode == 1 ? ctl->quorFile.attrs.Attrs.DataLength
                                 : uint64_t(ctl->quorFile.lfxAttrs.st_size);
}

int makeBackupPath(transfer_t *ctl)
{
  free(ctl->backupPath);
  ctl->backupPath = nullptr;
  const char *p = ctl->localFile.localPath;
  const char *last = strrchr(p, '/');
  size_t lastLen = strlen(last ? last + 1 : p);
  size_t n = strlen(p);
  char *b = static_cast<char *>(malloc(n + 2));
  if (b == nullptr)
    return -1;
  memcpy(b, p, n + 1);
  if (lastLen <= 256) {
    b[n] = '~';
    b[n + 1] = '\0';
  } else {
    b[n - 1] = '~';
  }
  ctl->backupPath = b;
  return 0;
}

// The name a symbolic link names, when that is no link itself.
bool linkTarget(const char *link, std::string *target)
{
  std::vector<char> text(4097);
  ssize_t n = readlink(link, text.data(), text.size() - 1);
  if (n <= 0 || size_t(n) >= text.size() - 1)
    return false;
  std::string t(text.data(), size_t(n));
  if (t[0] != '/') {
    const char *slash = strrchr(link, '/');
    if (slash != nullptr)
      t = std::string(link, size_t(slash - link) + 1) + t;
  }
  struct stat st;
  if (lstat(t.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  *target = t;
  return true;
}

bool pieceHasSinkOffset(const xfer_offset_t *list, int count)
{
  for (int i = 0; i < count; ++i)
    if (list[i].sinkOffset != -1)
      return true;
  return false;
}

// The stored source: its mode, and open (staged unless told otherwise).
// 0, or -1 after the message.
int openSource(transfer_t *ctl, ozu_context_t *ctx)
{
  quor_file_info_t *qf = &ctl->quorFile;
  {
    core_core_output_t core = xfer_CoreOutput(&ctl->out);
    ozu_FreeXAttrsPVList(&qf->attrs, &core);
  }
  unsigned type = qf->attrs.Attrs.Type;
  if (type == 130) {
    quor_stat_t st;
    const char *path = qf->quorPath;
    int rc = xfer_EioRetry(&ctl->out, [&] { return quor_Stat(path, &st); });
    if (rc < 0) {
      xfer_StorageError(&ctl->out, OZU_EX_SOFTWARE, rc, ctl->out.verb, path);
      return -1;
    }
    if (!S_ISREG(st.st_mode)) {
      xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** Not an QUOR file: %s", core_NameText(path).c_str());
      return -1;
    }
    ctl->srcMode = int(st.st_mode & 07777);
    qf->haveAttrs = 0;
  } else if (type == 129 || type == 131) {
    ozu_NsPermsToMode_t(&qf->attrs.Attrs, &ctl->srcMode, nullptr, nullptr, nullptr);
  } else {
    xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** Not an QUOR file: %s", core_NameText(qf->quorPath).c_str());
    return -1;
  }
  bool onDisk = (qf->attrs.SCAttrib[0].Flags & 0x1) && (qf->attrs.SCAttrib[0].Flags & 0x4);
  bool notice = false;
  if (!onDisk) {
    if (isatty2) {
      char line[4200];
      snprintf(line, sizeof line, "   (fetching file `%s' from tape)\r", core_NameText(qf->quorPath).c_str());
      ozu_ConsoleMessage(line);
      notice = true;
    }
    qf->haveAttrs = 0;
  }
  int oflag = (ctl->Flags & FX_PURGE_CACHE) ? O_RDWR : O_RDONLY;
  if (ctl->Flags & FX_OPEN_NOSTAGE)
    oflag |= 0x800;
  const char *path = qf->quorPath;
  uint32_t x = 0;
  if (ctx != nullptr && ctx->io_xfer_mode == 3)
    x = 1 | (ctx->xconnector == 1 ? 2 : 0);
  int broken = 0;
  int fd = ozu_OpenStored(&ctl->out, x, path, oflag, 0777, nullptr, nullptr, nullptr, &broken);
  if (notice)
    ozu_ConsoleMessage("");
  if (fd < 0) {
    ozu_OpenFailed(&ctl->out, OZU_EX_USAGE, fd, broken, "quor_Open", path);
    return -1;
  }
  qf->quorFD = fd;
  qf->fileOpen = 1;
  if (ctl->out.debug >= 2) {
    char a[32];
    fprintf(ctl->out.list, "Successfully opened QUOR source file %s, size=%s\n", path,
            u64tostr_r(qf->attrs.Attrs.DataLength, a));
  }
  if (!qf->haveAttrs) {
    int rc = xfer_EioRetry(&ctl->out, [&] { return quor_FileGetXAttributes(path, 2, 0, &qf->attrs); });
    if (rc < 0) {
      xfer_StorageError(&ctl->out, OZU_EX_SOFTWARE, rc, ctl->out.verb, path);
      return -1;
    }
    qf->haveAttrs = 1;
    {
      core_core_output_t core = xfer_CoreOutput(&ctl->out);
      ozu_FreeXAttrsPVList(&qf->attrs, &core);
    }
  }
  return 0;
}

// A sink that is no local file: the digest sink, standard output, a
// command. 1 when opened, 0 when the sink is a file, -1 after the message.
int openStreamSink(transfer_t *ctl)
{
  local_file_info_t *lf = &ctl->localFile;
  if (ctl->Flags & (FX_CKSUM_CREATE_OP | FX_CKSUM_VERIFY_OP)) {
    int fd = open(OZU_DIGEST_SINK, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** Cannot create local file %s for writing", OZU_DIGEST_SINK);
      return -1;
    }
    lf->localFD = fd;
    lf->pipedFile = 1;
    lf->stdinoutFlag = 0;
    lf->fileOpen = 1;
    return 1;
  }
  if (strcmp(lf->localPath, "-") == 0) {
    if (ctl->out.popen) {
      xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** Piped output disallowed with -P command line option!\n");
      return -1;
    }
    lf->localFD = STDOUT_FILENO;
    lf->pipedFile = lf->stdinoutFlag = 1;
    // Standard output's description is shared with other processes and
    // stays blocking; a pipe is written through the transfer's own
    // non-blocking opening of it, whose writes wait in polls.
    struct stat so;
    if (fstat(STDOUT_FILENO, &so) == 0 && S_ISFIFO(so.st_mode)) {
      int keep = fcntl(STDOUT_FILENO, F_GETFL) & O_DIRECT;
      int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | keep);
      if (fd >= 0) {
        lf->localFD = fd;
        lf->ownStdio = 1;
      }
    }
    lf->fileOpen = 1;
    fflush(stdout);
    return 1;
  }
  if (lf->localPath[0] == '|') {
    FILE *f = popen(lf->localPath + 1, "we");
    if (f == nullptr) {
      perror(core_NameText(lf->localPath + 1).c_str());
      xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** Error on pipe(output)command: %s", core_NameText(lf->localPath + 1).c_str());
      return -1;
    }
    lf->localFileStruct = f;
    lf->localFD = fileno(f);
    // The pipe is the shell's own: its writes wait in polls, never in a
    // write a stopped transfer could not leave.
    fcntl(lf->localFD, F_SETFL, fcntl(lf->localFD, F_GETFL) | O_NONBLOCK);
    lf->pipedFile = 1;
    lf->fileOpen = 1;
    return 1;
  }
  return 0;
}

// What the local file is before the get: *exists, and its lstat in *st.
// 0, or -1 after the message.
int statSink(transfer_t *ctl, struct stat *st, bool *exists)
{
  local_file_info_t *lf = &ctl->localFile;
  *exists = false;
  for (int attempt = 0;;) {
    if (lstat(lf->localPath, st) == 0) {
      *exists = true;
      lf->haveStat = 1;
      return 0;
    }
    if (errno == ENOENT) {
      ctl->Flags &= ~uint32_t(FX_RETRANSFER_REQ);
      return 0;
    }
    if (errno == EIO && ++attempt < 3)
      continue;
    if (errno == EIO) {
      xfer_ReportExit(&ctl->out, OZU_EX_STORAGE, "*** Error stat-ing file: %s", core_NameText(lf->localPath).c_str());
      return -1;
    }
    perror(core_NameText(lf->localPath).c_str());
    return -1;
  }
}

// A new local file made by root gets the stored file's mode and the owner
// the user is due (with -Q the stored file's).
void giveLocalOwner(transfer_t *ctl, bool storage)
{
  local_file_info_t *lf = &ctl->localFile;
  quor_file_info_t *qf = &ctl->quorFile;
  int fd = lf->localFD;
  if (fchmod(fd, mode_t(ctl->srcMode | 0600)) != 0)
    xfer_ReportExit(&ctl->out, OZU_EX_SOFTWARE, "*** Error %d changing perms for local file %s to 0%o\n", errno,
                   core_NameText(lf->localPath).c_str(), unsigned(ctl->srcMode | 0600));
  uid_t uid;
  gid_t gid;
  ozu_SinkOwner(ctl, storage ? qf->attrs.Attrs.UID : qf->lfxAttrs.st_uid,
                storage ? qf->attrs.Attrs.GID : qf->lfxAttrs.st_gid, &uid, &gid);
  if (fchown(fd, uid, gid) != 0)
    xfer_ReportExit(&ctl->out, OZU_EX_SOFTWARE, "*** Error changing ownership of local file %s to uid=%d gid=%d",
                   core_NameText(lf->localPath).c_str(), int(uid), int(gid));
}

// The local file: a temporary beside it for a whole file, else the file
// itself (kept under "~" with backup on). 0, or -1 after the message.
int openLocalSink(transfer_t *ctl, const xfer_offset_t *list, int count, bool storage)
{
  local_file_info_t *lf = &ctl->localFile;
  struct stat st;
  bool exists = false;
  if (statSink(ctl, &st, &exists) < 0)
    return -1;
  // A whole file goes to a temporary beside the file it replaces and is
  // renamed over it once whole and checked (commitLocal). -t, -k and
  // pieces continue or patch the file itself, and so is written what is
  // not a regular file (a device, a FIFO).
  bool inPlace = (ctl->Flags & (FX_RETRANSFER_REQ | FX_KEEP_ON_ERROR)) || count > 0;
  const char *why = nullptr;  // why a whole file over an old one is written in place
  std::string cannot;         // what of the old file a new one cannot keep
  bool backup = false;
  std::string target = lf->localPath;
  struct stat old;
  bool haveOld = false;
  if (exists) {
    if (S_ISDIR(st.st_mode)) {
      xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** %s: error - cannot get file with same name as local directory: %s", ctl->out.verb,
                     core_NameText(lf->localPath).c_str());
      return -1;
    }
    // A link in a tree being fetched goes, as a link found there where a
    // directory goes does: what it points to is not the tree's.
    const bool replaceLink = S_ISLNK(st.st_mode) && lf->noFollow;
    struct stat named;
    // A link that leads nowhere is refused, as cp refuses it: written
    // through, it would make a file wherever its text points.
    if (S_ISLNK(st.st_mode) && !replaceLink && stat(lf->localPath, &named) != 0 &&
        (errno == ENOENT || errno == ENOTDIR)) {
      xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** %s: not writing through dangling symbolic link %s", ctl->out.verb,
                      core_NameText(lf->localPath).c_str());
      return -1;
    }
    bool regular = S_ISREG(st.st_mode) || (S_ISLNK(st.st_mode) && !replaceLink && stat(lf->localPath, &named) == 0 &&
                                           S_ISREG(named.st_mode));
    backup = !(ctl->Flags & FX_RETRANSFER_REQ) && ctl->settings.backup == 1 && regular;
    if (backup && makeBackupPath(ctl) < 0) {
      xfer_ReportExit(&ctl->out, OZU_EX_NOMEM, "*** Error creating backup pathname for [%s]\n",
                     core_NameText(lf->localPath).c_str());
      return -1;
    }
    if (replaceLink)
      ;  // the temporary's rename replaces it; in place it is refused
    else if (!regular)
      inPlace = true;
    else if (S_ISLNK(st.st_mode) && !backup && !linkTarget(lf->localPath, &target))
      inPlace = true;  // a chain of links: written through, as before
    haveOld = regular && stat(target.c_str(), &old) == 0;
    ctl->sinkExisted = regular;
    // Another's file, or one this process may not write, is written in
    // place as it always was: a rename would take it from its owner and
    // group, or replace what the open refuses. A file with other links
    // is written in place too: a rename would part it from them.
    if (haveOld && !inPlace && geteuid() != 0 &&
        (old.st_uid != geteuid() || faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)) {
      inPlace = true;
      why = "it belongs to another user";
    } else if (haveOld && !inPlace && old.st_nlink > 1) {
      inPlace = true;
      why = "it has other links";
    }
  }
  if (!exists || ctl->sinkExisted)
    ozu_SweepTarget(ctl, -1, CORE_PLACE_LOCAL, target.c_str());
  mode_t mode = mode_t(ctl->srcMode | 0600);
  int fd = -1;
  if (!inPlace) {
    fd = ozu_CreateLocalTemp(ctl, target.c_str(), mode);
    // A directory that takes no new name: the file is written in place.
    if (fd == -EACCES || fd == -EPERM || fd == -EROFS || fd == -ENAMETOOLONG) {
      inPlace = true;
      why = fd == -ENAMETOOLONG ? "no temporary name beside it fits" : "its directory takes no new file";
    } else if (fd < 0) {
      xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** Cannot create local file %s for writing", core_NameText(lf->localPath).c_str());
      return -1;
    } else if (target != lf->localPath && (ctl->sinkTarget = strdup(target.c_str())) == nullptr) {
      xfer_MallocError(&ctl->out, long(target.size()), "openFiles", __FILE__, __LINE__);
      close(fd);
      ozu_DropLocalTemp(ctl, true);
      return -1;
    } else if (haveOld && core_CarryLocalAttrs(AT_FDCWD, target.c_str(), fd, &cannot) < 0 && !backup) {
      // What cannot go with the new file stays by writing the old one (with
      // -B the old one keeps it under its "~" name).
      close(fd);
      ozu_DropLocalTemp(ctl, true);
      free(ctl->sinkTarget);
      ctl->sinkTarget = nullptr;
      inPlace = true;
      why = cannot.c_str();
    }
  }
  if (inPlace) {
    if (backup) {
      unlink(ctl->backupPath);
      if (rename(lf->localPath, ctl->backupPath) != 0) {
        xfer_ReportExit(&ctl->out, OZU_EX_STORAGE, "*** Error on rename for %s", core_NameText(lf->localPath).c_str());
        return -1;
      }
      ctl->backupMade = 1;
      if (ctl->out.debug >= 1)
        fprintf(ctl->out.list, "Renamed local file [%s] \n   to [%s]\n", lf->localPath, ctl->backupPath);
    }
    int flags = O_RDWR | O_CREAT | O_NONBLOCK;
    // A FIFO is opened only for writing: with no reader the open fails
    // (ENXIO) instead of the bytes going into a pipe no one reads, and a
    // reader that leaves ends the get (EPIPE).
    if (exists && S_ISFIFO(st.st_mode))
      flags = O_WRONLY | O_NONBLOCK;
    if (!(ctl->Flags & FX_RETRANSFER_REQ) && !pieceHasSinkOffset(list, count))
      flags |= O_TRUNC;
    fd = open(lf->localPath, flags | O_CLOEXEC | (lf->noFollow ? O_NOFOLLOW : 0), mode);
    if (fd < 0) {
      xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** Cannot create local file %s for writing", core_NameText(lf->localPath).c_str());
      return -1;
    }
    if (haveOld && why != nullptr && !ctl->backupMade) {
      ctl->sinkInPlace = 1;
      ozu_WarnInPlace(ctl, lf->localPath, why);
    }
    // Written where it stands, it is dated at the epoch until whole: a
    // get killed meanwhile leaves no file newer than the stored one.
    core_HoldAtEpoch(fd, &ctl->sinkHold);
  }
  lf->localFD = fd;
  lf->fileOpen = 1;
  // A FIFO or a terminal named as the sink takes its bytes only in order.
  lf->inOrder = lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE;
  fstat(fd, &lf->localStat);
  lf->localSize = ozu_FileSizeToU64(&lf->localStat);
  lf->gpfsFlag = check_gpfs_file(fd);
  // A file kept in its place keeps its owner and mode.
  if (geteuid() == 0 && S_ISREG(lf->localStat.st_mode) && !ctl->sinkInPlace)
    giveLocalOwner(ctl, storage);
  if (ctl->out.debug >= 1)
    fprintf(ctl->out.list, "Successfully created local destination file %s\n", lf->localPath);
  return 0;
}

// Both ends of a get: 0, or -1 after the message.
int openEnds(transfer_t *ctl, const xfer_offset_t *list, int count, bool storage)
{
  quor_file_info_t *qf = &ctl->quorFile;
  if (storage) {
    if (openSource(ctl, ozu_XferContext(ctl)) < 0)
      return -1;
  } else {
    ctl->srcMode = int(qf->lfxAttrs.st_mode & 07777);
    if (!S_ISREG(qf->lfxAttrs.st_mode)) {
      xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** Not a file object: %s", core_NameText(qf->quorPath).c_str());
      return -1;
    }
    if (ctl->out.debug >= 1)
      fprintf(ctl->out.list, "/debug/Server run mode is LOCAL; Skipping client side open of source file\n");
  }
  int rc = openStreamSink(ctl);
  if (rc != 0)
    return rc < 0 ? -1 : 0;
  return openLocalSink(ctl, list, count, storage);
}

int openFiles(transfer_t *ctl, const xfer_offset_t *list, int count)
{
  local_file_info_t *lf = &ctl->localFile;
  quor_file_info_t *qf = &ctl->quorFile;
  lf->fileOpen = 0;
  lf->localFD = -1;
  lf->pipedFile = lf->inOrder = lf->stdinoutFlag = lf->gpfsFlag = lf->ownStdio = 0;
  lf->localFileStruct = nullptr;
  qf->fileOpen = 0;
  qf->quorFD = -1;
  ctl->backupMade = 0;
  ctl->openTime = 0;
  double t0 = double_time();
  bool storage = ctl->serverRunmode == 1;
  int result = openEnds(ctl, list, count, storage);
  ctl->openTime = double_time() - t0;
  if (ctl->out.debug >= 2 && storage)
    fprintf(ctl->out.list, "/debug/files opened. Elapsed time: %.1f seconods\n", ctl->openTime);
  return result;
}

int positionFiles(transfer_t *ctl)
{
  ctl->quorFile.currentPos = ctl->srcOffset;
  ctl->localFile.currentPos = ctl->sinkOffset;
  if ((ctl->localFile.pipedFile || ctl->localFile.inOrder) && (ctl->Flags & (FX_POSITION_SINK | FX_RETRANSFER_REQ)) &&
      ctl->sinkOffset != 0) {
    xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** Cannot preposition piped output file");
    return -1;
  }
  if (ctl->Flags & FX_POSITION_SRC) {
    if (ctl->serverRunmode == 1) {
      if (ctl->quorFile.attrs.Attrs.DataLength < ctl->srcOffset) {
        xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** %s: Attempt to position beyond EOF - file=%s", ctl->out.verb,
                       core_NameText(ctl->quorFile.quorPath).c_str());
        return -1;
      }
      uint64_t out = 0;
      int fd = ctl->quorFile.quorFD;
      uint64_t off = ctl->srcOffset;
      int rc = xfer_EioRetry(&ctl->out, [&] { return quor_SetFileOffset(fd, off, 0, 0, &out); });
      if (rc < 0) {
        xfer_StorageError(&ctl->out, OZU_EX_SOFTWARE, rc, ctl->out.verb, ctl->quorFile.quorPath);
        return -1;
      }
    } else if (sourceSize(ctl) < ctl->srcOffset) {
      xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** %s: Attempt to position beyond EOF - file=%s", ctl->out.verb,
                     core_NameText(ctl->quorFile.quorPath).c_str());
      return -1;
    }
    ctl->quorFile.currentPos = ctl->srcOffset;
  }
  if ((ctl->Flags & FX_POSITION_SINK) && !ctl->localFile.pipedFile && !ctl->localFile.inOrder) {
    if (lseek(ctl->localFile.localFD, off_t(ctl->sinkOffset), SEEK_SET) < 0) {
      xfer_ReportExit(&ctl->out, OZU_EX_SOFTWARE, "*** Error %d positioning local file %s", errno,
                     core_NameText(ctl->localFile.localPath).c_str());
      return -1;
    }
    ctl->localFile.currentPos = ctl->sinkOffset;
  }
  return 0;
}

void determineTransferMode(transfer_t *ctl)
{
  ozu_context_t *ctx = ozu_XferContext(ctl);
  int fw = ctx ? ctx->firewallMode : 0;
  bool lfm = (ctl->Flags & FX_USE_LFM_IO) ||
             (!(ctl->Flags & FX_DISABLE_LFM_IO) && ctl->settings.enableLfmIo);
  const char *line;
  if (fw && ctl->serverRunmode == 2) {
    ctl->ioMode = IOMODE_LOCAL;
    line = "/debug/selected LOCAL write method in firewall mode \n";
  } else if (fw) {
    ctl->ioMode = IOMODE_RWX;
    line = "/debug/selected extended read mode \n";
  } else if (ctl->serverRunmode == 2) {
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

// After a failure: the temporary goes and the file it was to replace stays.
// mismatched: the copy came whole, but its digest was not the stored one.
void dropLocal(transfer_t *ctl, std::string *left, bool mismatched = false)
{
  const std::string path = core_NameText(ctl->sinkTarget ? ctl->sinkTarget : ctl->localFile.localPath);
  const std::string temp = core_NameText(ctl->sinkTemp);
  const char *what = mismatched ? "whole copy" : "partial copy";
  const char *why = mismatched ? ": its digest did not match" : "";
  const char *old = ctl->sinkExisted ? ", the old file is unchanged" : "";
  char line[4400];
  if (ozu_DropLocalTemp(ctl, true))
    snprintf(line, sizeof line, "*** %s: %s of %s removed%s%s", ctl->out.verb, what, path.c_str(), why, old);
  else
    snprintf(line, sizeof line, "*** %s: %s of %s left as %s%s%s", ctl->out.verb, what, path.c_str(), temp.c_str(),
             why, old);
  *left = line;
}

// What a failed get written in place leaves: the pieces moved, a partial
// file that -t continues, or a whole copy whose digest did not match.
// The file is dated at the epoch: written just now, it looked newer than
// the stored file, and cget or get -U passed it by as up to date. Pipes
// and devices keep nothing to say.
void inPlaceLeft(transfer_t *ctl, int piecesDone, int pieces, bool mismatched, std::string *left)
{
  struct stat st;
  const char *path = ctl->localFile.localPath;
  if (ctl->localFile.pipedFile || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
    return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
  utimensat(AT_FDCWD, path, times, 0);
  char line[4400], n[32];
  const std::string shown = core_NameText(path);
  if (ctl->localFile.closeErrno != 0)
    // Whatever the file system lost may be anywhere in it: -t, which goes
    // on from its size, cannot mend it.
    snprintf(line, sizeof line, "*** %s: %s cannot be trusted: its close failed; %s it again without -t",
             ctl->out.verb, shown.c_str(), ctl->out.verb);
  else if (mismatched)
    snprintf(line, sizeof line, "*** %s: whole copy left in %s: its digest did not match", ctl->out.verb,
             shown.c_str());
  else if (pieces > 0)
    snprintf(line, sizeof line, "*** %s: %d of %d pieces moved into %s", ctl->out.verb, piecesDone, pieces,
             shown.c_str());
  else
    snprintf(line, sizeof line, "*** %s: partial copy left in %s (%s bytes); %s -t continues it", ctl->out.verb,
             shown.c_str(), u64tostr_r(uint64_t(st.st_size), n), ctl->out.verb);
  *left = line;
}

// Puts the whole, checked file in place: with -B the old file first gets
// its "~" name as well (a second name, so the file's own name is never
// empty), then the temporary is renamed over the file. 0, or -1 with the
// temporary removed and the old file under its name.
int commitLocal(transfer_t *ctl, std::string *left)
{
  const char *path = ctl->localFile.localPath;
  const char *target = ctl->sinkTarget ? ctl->sinkTarget : path;
  bool moved = false;
  if (ctl->sinkExisted && ctl->backupPath != nullptr) {
    unlink(ctl->backupPath);
    if (link(path, ctl->backupPath) != 0) {
      if (rename(path, ctl->backupPath) != 0) {
        xfer_ReportExit(&ctl->out, OZU_EX_STORAGE, "*** Error on rename for %s", core_NameText(path).c_str());
        dropLocal(ctl, left);
        return -1;
      }
      moved = true;
    }
    ctl->backupMade = 1;
    if (ctl->out.debug >= 1)
      fprintf(ctl->out.list, "Renamed local file [%s] \n   to [%s]\n", path, ctl->backupPath);
  }
  if (rename(ctl->sinkTemp, target) != 0) {
    int e = errno;
    if (moved)
      rename(ctl->backupPath, path);
    xfer_StorageError(&ctl->out, OZU_EX_IOERR, -e, "rename", target);
    dropLocal(ctl, left);
    return -1;
  }
  ozu_DropLocalTemp(ctl, false);
  return 0;
}

// Copies the source's times to the local file; only after a success, so a
// partial file never looks complete. Without them, a file written in place
// (dated at the epoch meanwhile) is dated now.
void preserveTimeStamp(transfer_t *ctl)
{
  if (ctl->localFile.pipedFile || ctl->localFile.inOrder)
    return;
  if (!(ctl->Flags & FX_PRESERVE_TIME)) {
    const struct timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (ctl->sinkHold.dated && utimensat(AT_FDCWD, ctl->localFile.localPath, now, 0) != 0)
      xfer_StorageError(&ctl->out, OZU_EX_OK, -errno, "setting timestamp", ctl->localFile.localPath);
    return;
  }
  struct utimbuf t;
  bool storage = ctl->serverRunmode == 1;
  t.modtime = storage ? time_t(ctl->quorFile.attrs.Attrs.TimeLastWritten) : ctl->quorFile.lfxAttrs.st_mtime;
  t.actime = (ctl->Flags & FX_CURRENT_TIME) ? time(nullptr)
             : storage                      ? time_t(ctl->quorFile.attrs.Attrs.TimeLastRead)
                                            : ctl->quorFile.lfxAttrs.st_atime;
  if (utime(ctl->localFile.localPath, &t) != 0)
    xfer_StorageError(&ctl->out, OZU_EX_OK, -errno, "preserving timestamp", ctl->localFile.localPath);
}

}  // namespace

namespace {

// Positions both ends at a piece and settles its length (to the end of
// the source, or cut there): 0 with *length, or -1 after the message.
int positionPiece(transfer_t *ctl, const xfer_offset_t *p, uint64_t srcNext, uint64_t *length)
{
  ctl->Flags &= ~uint32_t(FX_POSITION_SRC | FX_POSITION_SINK);
  if (p->srcOffset != -1) {
    ctl->srcOffset = uint64_t(p->srcOffset);
    ctl->Flags |= FX_POSITION_SRC;
  } else if (ctl->serverRunmode == 1) {
    uint64_t cur = 0;
    int fd = ctl->quorFile.quorFD;
    int rc = xfer_EioRetry(&ctl->out, [&] { return quor_SetFileOffset(fd, 0, 1, 0, &cur); });
    if (rc < 0) {
      xfer_StorageError(&ctl->out, OZU_EX_STORAGE, rc, "readQuorFile", "Get current position");
      return -1;
    }
    ctl->srcOffset = cur;
  } else {
    ctl->srcOffset = srcNext;
  }
  if (p->sinkOffset != -1) {
    ctl->sinkOffset = uint64_t(p->sinkOffset);
    ctl->Flags |= FX_POSITION_SINK;
  } else {
    ctl->sinkOffset = ctl->localFile.currentPos;
  }
  if (positionFiles(ctl) < 0)
    return -1;
  uint64_t size = sourceSize(ctl);
  *length = p->length;
  if (ctl->srcOffset > size) {
    xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** %s: Attempt to position beyond EOF - file=%s", ctl->out.verb,
                   core_NameText(ctl->quorFile.quorPath).c_str());
    return -1;
  }
  if (*length == 0)
    *length = size - ctl->srcOffset;
  else if (ctl->srcOffset + *length > size) {
    xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** warning:[%s] partial xfer (offset+length) exceeds %s file size - truncated",
                   core_NameText(ctl->quorFile.quorPath).c_str(), modeName(ctl));
    *length = size - ctl->srcOffset;
  }
  return 0;
}

// Moves one positioned piece by the method its file allows: 0 or -1.
int movePiece(transfer_t *ctl, bool last)
{
  determineTransferMode(ctl);
  int result;
  switch (ctl->ioMode) {
  case IOMODE_IOD:
    result = read_quor_parallel(ctl, last);
    break;
  case IOMODE_RW:
  case IOMODE_RWX:
    result = read_quor_regular(ctl, last);
    break;
  case IODMODE_LFM:
    result = ozu_LFM_ReadFile(ctl);
    break;
  case IOMODE_LOCAL:
    result = ozu_LocalFileReceive(ctl);
    break;
  default:
    result = -1;
    break;
  }
  if (result == 0 && (ctl->Flags & FX_PURGE_CACHE) && ctl->serverRunmode == 1) {
    uint64_t purged = 0;
    int fd = ctl->quorFile.quorFD;
    int rc = xfer_EioRetry(&ctl->out, [&] { return quor_Purge(fd, 0, 0, 0, 2, &purged); });
    if (ctl->out.debug >= 1) {
      char a[32];
      fprintf(ctl->out.list, "/debug/<purge> flag set. quor_Purge returned %d, %s bytes purged\n", rc,
              u64tostr_r(purged, a));
    }
  }
  return result;
}

// The digest of the whole file once every piece came: stored (hashcreate),
// shown, or compared with the stored one. 0, or -1 when it fails the file
// (*mismatched set when the digest differs from the stored one).
int finishDigest(transfer_t *ctl, bool *mismatched)
{
  uint64_t size = sourceSize(ctl);
  if (ctl->hashInfo.hashValue == nullptr && ctl->hashInfo.hashedBytes == size)
    ozu_FDigest_FinishHashDigest(ctl);
  if (ctl->hashInfo.hashedBytes != size || ctl->hashInfo.hashValue == nullptr) {
    char a[32], b[32];
    xfer_ReportExit(&ctl->out, OZU_EX_OSERR, "*** %s: digest of %s covers %s of %s bytes - not compared", "readQuorFile",
                    core_NameText(ctl->quorFile.quorPath).c_str(), u64tostr_r(ctl->hashInfo.hashedBytes, a),
                    u64tostr_r(size, b));
    return -1;
  }
  if (ctl->Flags & FX_CKSUM_CREATE_OP) {
    int rc = ozu_FDigest_SetFileChecksum(ctl);
    if (rc != 0) {
      xfer_ReportExit(&ctl->out, OZU_EX_STORAGE,
                     "*** %s: ozu_FDigest_SetFileChecksum returned error %d,file %s - checksum not set\n",
                     "readQuorFile", rc, core_NameText(ctl->quorFile.quorPath).c_str());
    } else {
      char *hex = ozu_FDigestToString(LOWERCASE_HEX, ctl->hashInfo.hashValue, ctl->hashInfo.hashLen);
      const char *name = ozu_CksumTypeToString(ctl->hashInfo.ozuCksumType);
      ozu_ConsoleMessage("");
      fprintf(ctl->out.list, "%s (%s) %s\n", hex ? hex : "NULL", name ? name : "",
              core_NameText(ctl->quorFile.quorPath).c_str());
      free(hex);
    }
  } else if (ctl->haveExistingHashInfo) {
    ozu_ConsoleMessage("");
    // A digest that differs fails a copy: counted and logged failed, and
    // never put in the place of the file it was to replace. hashverify
    // keeps no copy: its messages (72) tell the mismatch.
    if (ozu_FDigest_Compare(ctl) < 0 && !(ctl->Flags & FX_CKSUM_VERIFY_OP)) {
      *mismatched = true;
      return -1;
    }
  }
  return 0;
}

// Opens the files and moves each piece: the result, *began once a piece
// was under way, *piecesDone the pieces moved whole, *mismatched when the
// digest did not match. readQuorFile settles what it left.
int receiveFile(transfer_t *ctl, xfer_offset_t *list, int count, bool *began, int *piecesDone,
                bool *mismatched)
{
  int result = -1;
  xfer_offset_t whole = {-1, -1, 0};
  const xfer_offset_t *pieces = list;
  int npieces = count;
  // The gateway's own file system has no position to ask for: a piece at
  // the current position goes on where the one before it ended.
  uint64_t srcNext = 0;
  if (openFiles(ctl, list, count) < 0)
    return -1;
  if (ctl->Flags & FX_RETRANSFER_REQ) {
    if (count > 0) {
      xfer_ReportExit(&ctl->out, OZU_EX_USAGE, "*** Do not specify file offsets with -t option");
      return -1;
    }
    if (sourceSize(ctl) < ctl->localFile.localSize) {
      char a[32], b[32];
      xfer_ReportExit(&ctl->out, OZU_EX_OK, "*** local file size=%s, %s file size=%s. Transfer will not be performed",
                     u64tostr_r(ctl->localFile.localSize, a), modeName(ctl), u64tostr_r(sourceSize(ctl), b));
      return -1;
    }
    whole.srcOffset = whole.sinkOffset = int64_t(ctl->localFile.localSize);
    pieces = &whole;
    npieces = 1;
  } else if (count == 0) {
    pieces = &whole;
    npieces = 1;
  }
  result = 0;
  // A file once begun is finished whole, also after an interrupt (which
  // stops the queueing of others): skipping its pieces would leave a short
  // file reported as done.
  for (int i = 0; i < npieces && result >= 0; ++i) {
    uint64_t length = 0;
    if (positionPiece(ctl, &pieces[i], srcNext, &length) < 0) {
      result = -1;
      break;
    }
    ctl->transferLength = length;
    if (length == 0)
      continue;
    *began = true;
    result = movePiece(ctl, i == npieces - 1);
    ctl->localFile.currentPos = ctl->sinkOffset + (result == 0 ? length : 0);
    srcNext = ctl->srcOffset + (result == 0 ? length : 0);
    if (result == 0)
      ++*piecesDone;
  }
  if (result >= 0 && (ctl->Flags & FX_CKSUM_ENABLED) && ctl->hashInfo.theHash != nullptr)
    result = finishDigest(ctl, mismatched);
  return result;
}

}  // namespace

int readQuorFile(transfer_t *ctl, xfer_offset_t *list, int count)
{
  bool began = false;  // some piece was under way
  int piecesDone = 0;
  std::string left;  // what a failure leaves, told after its line
  bool mismatched = false;
  int result = receiveFile(ctl, list, count, &began, &piecesDone, &mismatched);
  ozu_CloseFiles(ctl);
  // A file system may report at the close that it could not write back
  // what it was given: the copy is then not whole.
  if (result >= 0 && ctl->localFile.closeErrno != 0) {
    if (ctl->out.debug < 2)
      xfer_ReportExit(&ctl->out, OZU_EX_IOERR, "*** Error %d on close of local file '%s'", ctl->localFile.closeErrno,
                     core_NameText(ctl->localFile.localPath ? ctl->localFile.localPath : "").c_str());
    result = -1;
  }
  if (result < 0 && ctl->pipeStopped)
    xfer_ReportExit(&ctl->out, OZU_EX_IOERR, "*** %s: interrupted while waiting for output to be taken - %s not got whole",
                   ctl->out.verb, core_NameText(ctl->quorFile.quorPath ? ctl->quorFile.quorPath : "").c_str());
  // A get given up on (its gateway stopped answering, then Ctrl-C) fails
  // as the shell said it would, even where every byte came: its copy never
  // takes the old file's place. One not given up by now never is.
  if (result >= 0 && !ozu_ClaimCommit(ctl))
    result = -1;
  // The bytes went to a command; if it failed they did not arrive.
  if (result >= 0 && ozu_PipeCommandFailed(ctl, "output", "") < 0)
    result = -1;
  if (ctl->sinkTemp != nullptr) {
    if (result >= 0)
      result = commitLocal(ctl, &left);
    else
      dropLocal(ctl, &left, mismatched);
  } else if (result < 0 && (began || ctl->sinkInPlace)) {
    inPlaceLeft(ctl, piecesDone, count, mismatched, &left);
  }
  if (result < 0) {
    xfer_Failed(&ctl->out);
    ozu_XferTableLock();
    ozu_FailedXfers++;
    ozu_XferTableUnlock();
  }
  if (result >= 0)
    preserveTimeStamp(ctl);
  core_ReleaseEpoch(&ctl->sinkHold, result >= 0);
  ozu_LogFileTransfer(result, 1, 2, ctl);
  if (!left.empty())
    ozu_XferNote(ctl, "%s", left.c_str());
  return result;
}

int ozu_GetJob(xfer_job_t *job, int sizeClass)
{
  const char *me = "ReadQueueThread";
  transfer_t *ctl = ozu_JobRecord(job, IOP_GET, sizeClass);
  if (ctl == nullptr) {
    xfer_Report(&job->out, OZU_EX_SOFTWARE, OZU_TO_ALL, "*** %s: Error getting transfer entry - quitting\n", me);
    interrupted = 1;
    return -1;
  }
  if (job->haveAttrs)
    ctl->quorFile.attrs = job->attrs;
  if (job->haveRemoteStat)
    ctl->quorFile.lfxAttrs = job->remoteStat;
  ctl->quorFile.haveAttrs = 1;
  ctl->localFile.haveStat = 0;
  // The whole transfer speaks to the gateway its name was found on,
  // whatever the session's current connection becomes meanwhile.
  xfer_conn_hold hold(job->conn.handle);
  if (!hold.ok) {
    xfer_Report(&ctl->out, OZU_EX_SOFTWARE, OZU_TO_ALL, "*** %s: connection %d of '%s' is closed - not retrieved\n", me,
               job->conn.handle, core_NameText(ctl->quorFile.quorPath).c_str());
    freeXferCtl(ctl);
    return 0;
  }
  if (job->cksum && !(ctl->Flags & FX_CKSUM_CREATE_OP)) {
    if (getExistingHash(ctl) != 0) {
      if (ctl->Flags & FX_CKSUM_VERIFY_OP) {
        xfer_Report(&ctl->out, OZU_EX_STORAGE, OZU_TO_ALL, "no valid checksum found: %s",
                   core_NameText(ctl->quorFile.quorPath).c_str());
        freeXferCtl(ctl);
        return 0;
      }
      xfer_ReportRunOn(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE,
                       "*** %s: no valid checksum for '%s' - checksum verification skipped", me,
                       core_NameText(ctl->quorFile.quorPath).c_str());
    } else {
      ctl->Flags |= FX_CKSUM_ENABLED;
    }
  }
  if (ctl->Flags & FX_CKSUM_ENABLED) {
    int type = (ctl->Flags & FX_CKSUM_CREATE_OP) ? job->hashType : ctl->fileHashInfo.ozuCksumType;
    if (type == 0) {
      ctl->Flags &= ~uint32_t(FX_CKSUM_ENABLED);
      if (ctl->out.debug >= 1)
        fprintf(ctl->out.list, "/debug/(hash type=none) disabling checksums for %s\n", ctl->quorFile.quorPath);
    } else if (ozu_StartDigest(ctl, type, me) < 0) {
      freeXferCtl(ctl);
      interrupted = 1;
      return -1;
    }
  }
  readQuorFile(ctl, job->pieces.empty() ? nullptr : job->pieces.data(), int(job->pieces.size()));
  freeXferCtl(ctl);
  return 0;
}
