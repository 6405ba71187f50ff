// Member restore: the consumer of extract's range reads. It walks each
// buffer block by block, checks every member's header against its index
// entry and restores files, directories and symbolic links below the
// directory the name that selected the member stands in (a -C before it),
// working relative to that directory's descriptor.
//
// Nothing is written outside that directory: member paths lose their
// leading '/', paths with ".." never get here (extract leaves them out), no
// member is restored through a symbolic link this run made, in whatever
// directory and by whatever path (the member is refused, its data read and
// dropped), and a file is never opened through a symbolic link (the link
// is replaced). A directory's owner, mode and times
// are set once the whole run is done, deepest first, so that members
// restored into it later do not change them. Owners are set before modes,
// since a change of owner clears the set-id bits.
//
// Nothing is lost to a failed restore either: a file member is written to
// a temporary beside its path (named as every temporary of the programs
// is, so that a later run removes one a killed run left) and renamed there
// only once whole. One written where it stands instead (no temporary can
// be made or take its place) is dated at the epoch until it is whole, so a
// run killed inside it leaves no file that looks newer than its member.
// The archive and index being read are never replaced, whatever name
// leads to them.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brix_extract.h"
#include "core_epochhold.h"
#include "core_keepattrs.h"
#include "core_nametext.h"
#include "core_tempname.h"
#include "core_util.h"
#include "brix_blockio.h"
#include "brix_run.h"
#include "brix_xfer.h"
#include "quor_program.h"
#include "brix_members.h"

// The record of one extract's restores: the member at hand (the driver
// sets the range part between reads) and what the run has made so far.
struct brix_restore_t {
  brix_run_t* run = nullptr;
  int index_Fd = -1;
  const brix_location_t* index_file_loc = brix_LocationOf(BRIX_LOCAL_FILE);
  bif_entry_t curEntry{};
  bool haveEntry = false;
  uint32_t curIndexType = 0;
  int64_t curListIxCur = -1;
  int32_t curListLeftToDo = 0;
  int64_t curFileItemInx = 0;
  uint64_t curArchiveAddr = 0;
  uint32_t curBlockCount = 0;
  uint32_t curBlocksHandled = 0;
  bool curTarHeaderExtracted = false;
  posix_header_t curTarHdrBuf{};
  bool curFileIsDevNull = false;
  bool curDiscard = false;  // refused member: its blocks are read and dropped
  int curLocalFileFd = -1;
  // The directory curLocalPath is taken in (a -C's, or the current one).
  int curDirFd = AT_FDCWD;
  char curLocalPath[BRIX_MAX_PATH + 1]{};
  uint64_t curLocFileSize = 0;
  uint64_t curLocFileWritten = 0;
  bool curFileDoCheckSum = false;
  uint32_t curIndexEntryCRC = 0;
  uint32_t curLocFileCRC = 0;
  mode_t curCreateMode = 0;
  // Where the current member's bytes go until it is whole: a temporary
  // beside its path (empty when none: written where it stands, or made new
  // under its own name when no temporary name fits).
  std::string curTempPath;
  bool curHadOld = false;  // something stood at the member's path
  bool curMadeNew = false;
  // A member written under its own name (in place, or new where no
  // temporary name fits) is dated at the epoch until it is whole.
  core_epoch_hold_t curHold;
  brix_restore_counts_t counts{};
  uid_t effectiveUid = 0;
  mode_t savedUmask = 022;

  // Symbolic links this run made, by device and inode: members restored in
  // several directories reach one link by different paths. Their names, so
  // that only a path component that could be one is looked at.
  std::set<std::pair<dev_t, ino_t>> createdLinks;
  std::unordered_set<std::string> createdLinkNames;
  // The last directory known to exist (in knownDirFd), so members of one
  // directory look it up once.
  std::string knownDir;
  int knownDirFd = AT_FDCWD;

  struct dirAttrs {
    int dirFd;
    std::string path;
    uint32_t mode, uid, gid, mtime;
  };
  std::vector<dirAttrs> pendingDirs;

  // The local files the extract reads (archive, index, a local copy of
  // either), by device and inode.
  struct ownFile {
    dev_t dev;
    ino_t ino;
    const char* what;
  };
  std::vector<ownFile> ownFiles;
  // The temporaries earlier runs left beside the members this run writes,
  // by directory (the -C descriptor and the path below it): each directory
  // is listed once, and a member's own are removed as it is written.
  std::map<std::string, std::vector<std::string>> leftTemps;
};

namespace {

const char* const fnCb = "readCallbackCtl";
const char* const fnWrite = "brix_WriteLocalFile";

bool toStdout(brix_restore_t* R) { return (R->run->opt.brix_option_flags & BRIX_OPT_TO_STDOUT) != 0; }
bool verbose(brix_restore_t* R) { return (R->run->opt.brix_option_flags & BRIX_OPT_VERBOSE) != 0; }
bool setOwners(brix_restore_t* R) { return R->effectiveUid == 0 && !(R->run->opt.brix_option_flags & BRIX_OPT_OWNER_SELF); }

bool madeThisRun(brix_restore_t* R, const struct stat& st) {
  return S_ISLNK(st.st_mode) && R->createdLinks.count({st.st_dev, st.st_ino}) != 0;
}

// The first proper prefix of path (in dirFd) that is a link this run made,
// or npos.
size_t createdLinkPrefix(brix_restore_t* R, int dirFd, const char* path) {
  if (R->createdLinks.empty()) return std::string::npos;
  std::string p(path);
  size_t start = 0;
  for (size_t i = p.find('/'); i != std::string::npos; start = i + 1, i = p.find('/', i + 1)) {
    if (!R->createdLinkNames.count(p.substr(start, i - start))) continue;
    struct stat st;
    if (fstatat(dirFd, p.substr(0, i).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && madeThisRun(R, st)) return i;
  }
  return std::string::npos;
}

bool refusedThroughLink(brix_restore_t* R, int dirFd, const char* path) {
  size_t at = createdLinkPrefix(R, dirFd, path);
  if (at == std::string::npos) return false;
  std::string link(path, at);
  brix_Log(BRIX_MSG_ERROR, "Not restoring %s: %s is a symbolic link restored earlier in this run\n",
           core_NameText(path).c_str(), core_NameText(link).c_str());
  brix_SetExitCode(BRIX_EX_DATAERR);
  return true;
}

// What stood at a path (st, from before it went) is gone.
void forgetPath(brix_restore_t* R, const struct stat* st) {
  if (st && S_ISLNK(st->st_mode)) R->createdLinks.erase({st->st_dev, st->st_ino});
  R->knownDir.clear();
}

// Whether the file st describes (found at path) is one the extract reads:
// the member is then refused, its data read and dropped.
bool refusedAsOwnFile(brix_restore_t* R, const char* path, const struct stat& st) {
  for (const brix_restore_t::ownFile& f : R->ownFiles) {
    if (f.dev != st.st_dev || f.ino != st.st_ino) continue;
    brix_Log(BRIX_MSG_ERROR, "Not restoring %s: it is the %s being read\n", core_NameText(path).c_str(), f.what);
    brix_SetExitCode(BRIX_EX_DATAERR);
    return true;
  }
  return false;
}

// ---- directories ----
// A symbolic link where a directory of a member path goes (the member's
// own, or one of its parents) is replaced by the directory, whoever made
// it and when, as other tars do for a directory member: a link planted in
// the target, or left by an earlier archive, never carries the members
// below it elsewhere. One that was there before the run is named. The
// directory the name stands in (a -C's) is taken as it is, a link too.
int brix_Mkdir(brix_restore_t* R, const bif_entry_t* e, const char* path, bool member = false) {
  while (*path == '/') path++;
  if (toStdout(R) || !*path) return 0;
  if (!member && R->knownDirFd == R->curDirFd && R->knownDir == path) return 0;
  std::string p(path);
  mode_t mode = (0777 & ~R->savedUmask) | 0300;
  bool said = false;
  for (size_t from = 0;;) {
    size_t slash = p.find('/', from);
    std::string prefix = slash == std::string::npos ? p : p.substr(0, slash);
    struct stat st;
    bool stands = fstatat(R->curDirFd, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!stands && errno != ENOENT) {
      brix_Log(BRIX_MSG_ERROR, "Error %d creating subdirectory %s\n", errno, core_NameText(path).c_str());
      return -1;
    }
    if (stands && S_ISLNK(st.st_mode)) {
      if (!madeThisRun(R, st)) {
        char target[BRIX_MAX_PATH + 1];
        ssize_t n = readlinkat(R->curDirFd, prefix.c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        brix_Log(BRIX_MSG_WARNING, "Replacing symbolic link %s -> %s by a directory: no member is restored through a link\n",
                 core_NameText(prefix).c_str(), core_NameText(target).c_str());
      }
      if (unlinkat(R->curDirFd, prefix.c_str(), 0) != 0) {
        brix_Log(BRIX_MSG_ERROR, "Error %d creating subdirectory %s\n", errno, core_NameText(path).c_str());
        return -1;
      }
      forgetPath(R, &st);
      stands = false;
    }
    if (stands && !S_ISDIR(st.st_mode)) {
      brix_Log(BRIX_MSG_ERROR, "Error %d trying to create subdirectory %s\n", ENOTDIR, core_NameText(path).c_str());
      return -1;
    }
    if (!stands) {
      if (!said && R->run->opt.brix_debug_level >= 1)
        fprintf(stderr, "/debug/creating directory %s\n", core_NameText(path).c_str());
      said = true;
      int made = mkdirat(R->curDirFd, prefix.c_str(), mode) == 0 ? 0 : errno;
      if (made == 0) {
        if (setOwners(R) && fchownat(R->curDirFd, prefix.c_str(), e->bent_uid, e->bent_gid, AT_SYMLINK_NOFOLLOW) != 0)
          fprintf(stderr, "%s: [warning]: error setting uid/gid for %s\n", "ERROR", core_NameText(prefix).c_str());
      } else if (made != EEXIST || fstatat(R->curDirFd, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                 !S_ISDIR(st.st_mode)) {
        // Made meanwhile by another, and no directory: never followed.
        brix_Log(BRIX_MSG_ERROR, "Error %d creating subdirectory %s\n", made == EEXIST ? ENOTDIR : made,
                 core_NameText(path).c_str());
        return -1;
      }
    }
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  R->knownDir = path;
  R->knownDirFd = R->curDirFd;
  return 0;
}

// The directories up to path's last '/'.
int makeParents(brix_restore_t* R, const bif_entry_t* e, const char* path) {
  const char* slash = strrchr(path, '/');
  if (!slash || slash == path) return 0;
  std::string parent(path, size_t(slash - path));
  return brix_Mkdir(R, e, parent.c_str());
}

void doDirectory(brix_restore_t* R, const bif_entry_t* e) {
  if (verbose(R) && !toStdout(R)) {
    console_message("", "");
    fprintf(stdout, "%s: x %s/\n", "BRIX", core_NameText(R->curLocalPath).c_str());
  }
  if (toStdout(R) || R->curDiscard || R->curFileIsDevNull) return;
  brix_Mkdir(R, e, R->curLocalPath, true);
  R->counts.total_objects++;
  R->pendingDirs.push_back({R->curDirFd, R->curLocalPath, e->bent_mode, e->bent_uid, e->bent_gid, e->bent_mtime});
}

// ---- symbolic links ----
int brix_Symlink(brix_restore_t* R, const bif_entry_t* e, const char* path, const char* target) {
  if (toStdout(R)) return 0;
  if (verbose(R)) {
    console_message("", "");
    fprintf(stdout, "%s: x %s is a symbolic link to %s\n", "BRIX", core_NameText(path).c_str(),
            core_NameText(target).c_str());
  }
  while (*path == '/') path++;
  if (!*path) return 0;
  std::string p(path);
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  if (R->run->opt.brix_debug_level >= 1) fprintf(stderr, "will create symlink for %s\n", core_NameText(p).c_str());
  if (makeParents(R, e, p.c_str()) != 0) return -1;
  struct stat st;
  bool stood = fstatat(R->curDirFd, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (stood && refusedAsOwnFile(R, p.c_str(), st)) return -1;
  if (stood && unlinkat(R->curDirFd, p.c_str(), 0) == 0) forgetPath(R, &st);
  if (symlinkat(target, R->curDirFd, p.c_str()) != 0) {
    brix_Log(BRIX_MSG_ERROR, "Error %d creating symlink %s->%s\n", errno, core_NameText(p).c_str(),
             core_NameText(target).c_str());
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  if (fstatat(R->curDirFd, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    R->createdLinks.insert({st.st_dev, st.st_ino});
    const char* slash = strrchr(p.c_str(), '/');
    R->createdLinkNames.insert(slash ? slash + 1 : p.c_str());
  }
  return 0;
}

// ---- files ----
void fileSettings(brix_restore_t* R, int fd, bool atHeader) {
  if (toStdout(R) || R->curFileIsDevNull || R->curDiscard || fd < 0) return;
  time_t when = (R->run->opt.brix_option_flags & BRIX_OPT_MTIME_NOW) ? time(nullptr) : time_t(R->curEntry.bent_mtime);
  if (R->effectiveUid == 0 && fchown(fd, R->curEntry.bent_uid, R->curEntry.bent_gid) != 0)
    fprintf(stderr, "%s: (%s) error setting uid/gid for %s\n", "ERROR", atHeader ? fnCb : fnWrite,
            core_NameText(R->curLocalPath).c_str());
  mode_t mode = (R->run->opt.brix_option_flags & BRIX_OPT_PERMS) ? mode_t(R->curEntry.bent_mode & 07777) : R->curCreateMode;
  // The file was made without set-id bits, which a change of owner clears.
  if (((R->run->opt.brix_option_flags & BRIX_OPT_PERMS) || (mode & 07000)) && fchmod(fd, mode) != 0) {
    brix_perror("fchmod");
    fprintf(stderr, "%s: (%s) Error changing mode to 0%o for %s\n", "ERROR", atHeader ? fnCb : fnWrite,
            unsigned(mode), core_NameText(R->curLocalPath).c_str());
  }
  struct timespec ts[2];
  ts[1].tv_sec = when;
  ts[1].tv_nsec = 0;
  if (atHeader) ts[0] = ts[1];
  else {
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_NOW;
  }
  if (futimens(fd, ts) != 0)
    fprintf(stderr, "%s: (%s) error setting modification time for %s\n", "ERROR", atHeader ? fnCb : fnWrite,
            core_NameText(R->curLocalPath).c_str());
}

void sweepLeftTemps(brix_restore_t* R, const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = path.substr(dir.size());
  std::string key = std::to_string(R->curDirFd) + ":" + dir;
  auto it = R->leftTemps.find(key);
  if (it == R->leftTemps.end()) {
    std::vector<std::string> left;
    int dfd = openat(R->curDirFd, dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* d = dfd >= 0 ? fdopendir(dfd) : nullptr) {
      time_t now = time(nullptr);
      while (struct dirent* e = readdir(d)) {
        struct stat st;
        if (e->d_name[0] == '.' && fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            core_TempIsLeft(e->d_name, st.st_mtime, now))
          left.push_back(e->d_name);
      }
      closedir(d);
    } else if (dfd >= 0) {
      close(dfd);
    }
    it = R->leftTemps.emplace(key, std::move(left)).first;
  }
  std::vector<std::string>& left = it->second;
  for (auto n = left.begin(); n != left.end();) {
    if (!core_TempOfBase(*n, base)) {
      ++n;
      continue;
    }
    std::string gone = dir + *n;
    if (unlinkat(R->curDirFd, gone.c_str(), 0) == 0 && R->run->opt.brix_debug_level >= 1)
      fprintf(stderr, "/debug/removed %s, left by an earlier run\n", core_NameText(gone).c_str());
    n = left.erase(n);
  }
}

// A new file of mode, open for writing, beside path in curDirFd under the
// name every temporary of the programs takes (its host, process and
// target), in *temp: -1 with errno (ENAMETOOLONG: no such name fits).
int makeMemberTemp(brix_restore_t* R, const char* path, mode_t mode, std::string* temp) {
  for (int attempt = 0; attempt < 100; attempt++) {
    *temp = core_TempName(path, CORE_TEMP_BRIX, attempt, core_PlacePathMax(CORE_PLACE_LOCAL));
    if (temp->empty()) {
      errno = ENAMETOOLONG;
      return -1;
    }
    int fd = openat(R->curDirFd, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Opens where the member's bytes go: a temporary in the same directory,
// renamed to the member's path once whole, so that a run killed inside a
// member leaves no file under its name that looks whole, and whatever
// stands there (a file, a symbolic link, another hard link of a file) is
// never written through and stays whole until then. *refused: the path
// leads to a file the extract reads.
int openMemberFile(brix_restore_t* R, const char* path, mode_t mode, bool* refused) {
  // The device itself: nothing is made where it is missing.
  if (R->curFileIsDevNull) return open("/dev/null", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  bool known = fstatat(R->curDirFd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (known) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return -1;
    }
    if (refusedAsOwnFile(R, path, st)) {
      *refused = true;
      return -1;
    }
  }
  sweepLeftTemps(R, path);
  std::string temp;
  int fd = makeMemberTemp(R, path, mode, &temp);
  if (fd < 0) {
    // No temporary name fits: a new file is made under its own name.
    if (errno == ENAMETOOLONG && !known) {
      fd = openat(R->curDirFd, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
      R->curMadeNew = fd >= 0;
      return fd;
    }
    // A directory that takes no new name still lets a file of one name,
    // the user may write, be written over where it is; the user is told
    // that the safety of a temporary is missing.
    int why = errno;
    if ((why != EACCES && why != EPERM && why != ENAMETOOLONG) || !known || !S_ISREG(st.st_mode) || st.st_nlink != 1)
      return -1;
    fd = openat(R->curDirFd, path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
      brix_Log(BRIX_MSG_WARNING, "%s is written in place, as %s; a failure leaves it cut short\n",
               core_NameText(R->curLocalPath).c_str(),
               why == ENAMETOOLONG ? "no temporary name beside it fits" : "its directory takes no new file");
    return fd;
  }
  std::string cannot;
  if (known && S_ISREG(st.st_mode) && core_CarryLocalAttrs(R->curDirFd, path, fd, &cannot) < 0 && st.st_nlink == 1) {
    // What the new file cannot keep stays with the old one, written where
    // it stands; a file that takes no writes is replaced all the same.
    int there = openat(R->curDirFd, path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (there >= 0) {
      close(fd);
      unlinkat(R->curDirFd, temp.c_str(), 0);
      brix_Log(BRIX_MSG_WARNING, "%s is written in place, as %s; a failure leaves it cut short\n",
               core_NameText(R->curLocalPath).c_str(), cannot.c_str());
      return there;
    }
  }
  R->curTempPath = temp;
  R->curHadOld = known;
  return fd;
}

// The member is whole: its temporary replaces what stood at its path. 0,
// or -1 when it cannot (the temporary is removed).
int settleMemberFile(brix_restore_t* R) {
  brix_NotePartialFile(AT_FDCWD, nullptr, nullptr, 0);
  R->curMadeNew = false;
  if (R->curTempPath.empty()) return 0;
  std::string temp;
  temp.swap(R->curTempPath);
  bool hadOld = R->curHadOld;
  R->curHadOld = false;
  struct stat old;
  bool stood = hadOld && fstatat(R->curDirFd, R->curLocalPath, &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (renameat(R->curDirFd, temp.c_str(), R->curDirFd, R->curLocalPath) != 0) {
    int e = errno;
    unlinkat(R->curDirFd, temp.c_str(), 0);
    brix_Log(BRIX_MSG_ERROR, "Cannot create %s (error=%d)\n", core_NameText(R->curLocalPath).c_str(), e);
    return -1;
  }
  // A new name replaced nothing the run knows of.
  if (hadOld) forgetPath(R, stood ? &old : nullptr);
  return 0;
}

// A member cut short: what was written of it goes, and the report says
// what is left in its place.
void abandonMemberFile(brix_restore_t* R) {
  brix_NotePartialFile(AT_FDCWD, nullptr, nullptr, 0);
  core_ReleaseEpoch(&R->curHold, false);
  std::string shown = core_NameText(R->curLocalPath);
  unsigned long got = (unsigned long)R->curLocFileWritten, size = (unsigned long)R->curLocFileSize;
  if (toStdout(R)) {
    brix_Log(BRIX_MSG_ERROR, "Extract of %s stopped after %lu of %lu bytes: only those went to standard output\n",
             shown.c_str(), got, size);
    return;
  }
  if (R->curFileIsDevNull) return;
  std::string partial = R->curTempPath.empty() ? std::string(R->curLocalPath) : R->curTempPath;
  if (!R->curTempPath.empty() || R->curMadeNew) {
    if (unlinkat(R->curDirFd, partial.c_str(), 0) != 0 && errno != ENOENT)
      brix_Log(BRIX_MSG_ERROR,
               "Extract of %s stopped after %lu of %lu bytes: its partial copy is left as %s (error %d removing it)\n",
               shown.c_str(), got, size, core_NameText(partial).c_str(), errno);
    else if (!R->curTempPath.empty() && R->curHadOld)
      brix_Log(BRIX_MSG_ERROR,
               "Extract of %s stopped after %lu of %lu bytes: its partial copy was removed and the file there "
               "before is kept\n",
               shown.c_str(), got, size);
    else
      brix_Log(BRIX_MSG_ERROR, "Extract of %s stopped after %lu of %lu bytes: its partial copy was removed\n",
               shown.c_str(), got, size);
  }
  R->curTempPath.clear();
  R->curHadOld = false;
  R->curMadeNew = false;
}

// The file system could not write back what it was given (errno): the
// copy is not whole and takes no file's place; the members after it go on.
void closeFailed(brix_restore_t* R) {
  brix_perror("close");
  fprintf(stderr, "%s: (%s) error closing local file %s\n", "ERROR", fnWrite, core_NameText(R->curLocalPath).c_str());
  brix_SetExitCode(BRIX_EX_IOERR);
  abandonMemberFile(R);
}

int brix_InitLocalFile(brix_restore_t* R) {
  R->curLocFileSize = R->curEntry.bent_fsize;
  R->curLocFileWritten = 0;
  R->curFileDoCheckSum = (R->run->opt.brix_option_flags & BRIX_OPT_CRC) && (R->curEntry.bent_flags & BENT_FLAG_CRC) && !R->curDiscard;
  if (R->curFileDoCheckSum) {
    R->curIndexEntryCRC = R->curEntry.bent_crc32;
    brix_ChecksumInit(&R->curLocFileCRC);
  }
  if (verbose(R) && !toStdout(R)) {
    console_message("", "");
    fprintf(stdout, "%s: x %s, %lu bytes, %d media blocks\n", "BRIX", core_NameText(R->curLocalPath).c_str(),
            (unsigned long)R->curLocFileSize, int(R->curBlockCount));
  }
  if (R->curDiscard) return 0;
  size_t n = strlen(R->curLocalPath);
  if (n > 1 && R->curLocalPath[n - 1] == '/') R->curLocalPath[n - 1] = '\0';
  if (toStdout(R)) {
    R->curLocalFileFd = R->curLocFileSize > 0 ? STDOUT_FILENO : -1;
    return 0;
  }
  if (!R->curFileIsDevNull && makeParents(R, &R->curEntry, R->curLocalPath) != 0) return -1;
  R->curCreateMode = (mode_t(R->curEntry.bent_mode) & ~R->savedUmask & 07777) | 0200;
  if (R->run->opt.brix_debug_level >= 2) {
    std::string shown = core_NameText(R->curLocalPath);
    if (R->curLocFileSize == 0) fprintf(stderr, "/debug/handling zero-length file: %s\n", shown.c_str());
    else fprintf(stderr, "%s to extract file %s\n", "starting", shown.c_str());
  }
  bool refused = false;
  int fd = openMemberFile(R, R->curLocalPath, R->curCreateMode & 0777, &refused);
  if (refused) {
    R->curDiscard = true;
    R->curFileDoCheckSum = false;
    return 0;
  }
  if (fd >= 0 && (R->curMadeNew || !R->curTempPath.empty()))
    brix_NotePartialFile(R->curDirFd, R->curMadeNew ? R->curLocalPath : R->curTempPath.c_str(), R->curLocalPath, R->curHadOld);
  if (fd >= 0 && R->curTempPath.empty() && !R->curFileIsDevNull && R->curLocFileSize > 0)
    core_HoldAtEpoch(fd, &R->curHold);
  if (fd < 0) {
    int e = errno;
    brix_perror(R->curLocFileSize > 0 ? "open (create)" : "creat");
    brix_Log(BRIX_MSG_ERROR, "Cannot create %s (error=%d)\n", core_NameText(R->curLocalPath).c_str(), e);
    return -1;
  }
  if (R->curLocFileSize == 0) {
    fileSettings(R, fd, true);
    if (core_LocalClose(fd) != 0) {
      closeFailed(R);
      return 0;
    }
    return settleMemberFile(R);
  }
  R->curLocalFileFd = fd;
  return 0;
}

// Writes n bytes, adding each part written to *written (a failure then
// says how far the member got).
int writeAll(brix_restore_t* R, int fd, const unsigned char* p, size_t n, uint64_t* written) {
  bool spaceNoted = false;
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= size_t(w);
      *written += uint64_t(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      struct pollfd pfd = {fd, POLLOUT, 0};
      if (poll(&pfd, 1, 250) < 0 && errno != EINTR) {
        brix_Log(BRIX_MSG_ERROR, "Error %d on select while writing local file %s\n", errno,
                 core_NameText(R->curLocalPath).c_str());
        return -1;
      }
      continue;
    }
    if (w < 0 && errno == ENOSPC) {
      if (!spaceNoted) fprintf(stderr, "Out of space in local filesystem - retrying\n");
      spaceNoted = true;
      if (brix_SleepUnlessShutdown(BRIX_NOSPACE_WAIT)) return -1;
      continue;
    }
    brix_Log(BRIX_MSG_ERROR, "Error %d writing local file %s\n", w < 0 ? errno : EIO,
             core_NameText(R->curLocalPath).c_str());
    return -1;
  }
  return 0;
}

int brix_WriteLocalFile(brix_restore_t* R, const unsigned char* data, uint64_t length, uint32_t* blocks) {
  uint64_t count = length;
  uint64_t missing = R->curLocFileSize - R->curLocFileWritten;
  if (missing < count) count = missing;
  *blocks = uint32_t((count + 511) / 512);
  if (R->curFileDoCheckSum) brix_ChecksumBuffer(data, size_t(count), &R->curLocFileCRC);
  if (!R->curDiscard && R->curLocalFileFd >= 0) {
    if (writeAll(R, R->curLocalFileFd, data, size_t(count), &R->curLocFileWritten) != 0) return -1;
  } else {
    R->curLocFileWritten += count;
  }
  if (R->curLocFileWritten < R->curLocFileSize) return 0;
  if (R->curFileDoCheckSum) {
    brix_ChecksumFinalize(&R->curLocFileCRC);
    if (R->curLocFileCRC != R->curIndexEntryCRC) {
      brix_SetExitCode(BRIX_EX_DATAERR);
      brix_Log(BRIX_MSG_ERROR, "CRC error on %s. Index CRC=%8.8x Extracted File CRC=%8.8x\n",
               core_NameText(R->curLocalPath).c_str(),
               R->curIndexEntryCRC, R->curLocFileCRC);
    }
  }
  if (!toStdout(R) && R->curLocalFileFd >= 0) {
    fileSettings(R, R->curLocalFileFd, false);
    int fd = R->curLocalFileFd;
    R->curLocalFileFd = -1;
    if (core_LocalClose(fd) != 0) {
      closeFailed(R);
      return 0;
    }
    core_ReleaseEpoch(&R->curHold, true);
    return settleMemberFile(R);
  }
  R->curLocalFileFd = -1;
  return 0;
}

// ---- the walk ----
int loadNextEntry(brix_restore_t* R) {
  if (R->curListLeftToDo <= 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: fatal internal error - data past the last member of the range\n", fnCb);
    brix_SetExitCode(BRIX_EX_SOFTWARE);
    return -1;
  }
  bif_entry_t* e = nullptr;
  int end = 0;
  // A whole buffer of entries is read ahead: the next ranges' entries are
  // usually among them.
  if (brix_IndexFileRead(R->run, R->index_Fd, R->index_file_loc, 0, &e, &end) != 0) return -1;
  if (end || !e) {
    brix_Log(BRIX_MSG_ERROR, "%s: Index File %s ended inside the range being extracted\n", fnCb,
             R->run->idx.brix_index_filename ? R->run->idx.brix_index_filename : "");
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  R->curEntry = *e;
  R->haveEntry = true;
  R->curListIxCur++;
  R->curFileItemInx++;
  R->curIndexType = R->curEntry.bent_type;
  char raw[300];
  brix_FormIxEntryPathname(&R->curEntry, raw);
  int slash = 0;
  int safe = brix_SafeMemberPath(raw, R->curLocalPath, &slash);
  R->curDirFd = toStdout(R) ? AT_FDCWD : brix_SelectedMemberDir(R->run, &R->curEntry);
  R->curDiscard = false;
  R->curFileIsDevNull = false;
  if (safe != BSP_OK && toStdout(R)) brix_strlcpy(R->curLocalPath, raw, sizeof R->curLocalPath);
  if (safe != BSP_OK && !toStdout(R)) {
    // Pass 1 leaves such entries out; an entry that still gets here is
    // read past, never restored.
    brix_Log(BRIX_MSG_ERROR, "Not restoring %s: not a path below the current directory\n",
             core_NameText(raw).c_str());
    brix_SetExitCode(BRIX_EX_DATAERR);
    R->curDiscard = true;
  } else if (!toStdout(R) && refusedThroughLink(R, R->curDirFd, R->curLocalPath)) {
    R->curDiscard = true;
  }
  R->curArchiveAddr = R->curEntry.bent_offset * 512;
  R->curBlockCount = R->curEntry.bent_blocks;
  R->curBlocksHandled = 0;
  R->curTarHeaderExtracted = false;
  // The index decides how many blocks a member takes; one that leaves no
  // room for its own header and data cannot be walked.
  uint64_t need = brix_MemberBlocks(R->curIndexType, R->curEntry.bent_fsize);
  if (R->curBlockCount == 0 || ((R->curIndexType == BTO_FILE || R->curIndexType == BTO_HARDLINK) && R->curBlockCount < need)) {
    brix_Log(BRIX_MSG_ERROR, " %s: fatal inconsistency detected \n", fnCb);
    brix_Log(BRIX_MSG_ERROR, "        Index File entry %ld (%s) has %u blocks for %lu bytes\n", long(R->curListIxCur),
             core_NameText(R->curLocalPath).c_str(), unsigned(R->curBlockCount), (unsigned long)R->curEntry.bent_fsize);
    brix_SetExitCode(BRIX_EX_DATAERR);
    return -1;
  }
  return 0;
}

int checkHeader(brix_restore_t* R, const unsigned char* block) {
  if (brix_GetTarHeader(R->run, block, &R->curTarHdrBuf) != 0) {
    brix_Log(BRIX_MSG_ERROR, " %s: fatal inconsistency detected \n", fnCb);
    brix_Log(BRIX_MSG_ERROR, "        At Index File entry %ld, path=%s\n", long(R->curListIxCur),
             core_NameText(R->curLocalPath).c_str());
    brix_Log(BRIX_MSG_ERROR, "        Archive address: %lu \n", (unsigned long)R->curArchiveAddr);
    brix_SetExitCode(BRIX_EX_DATAERR);
    return -1;
  }
  bool mismatch = strncmp(R->curEntry.bent_prefix, R->curTarHdrBuf.thb_prefix, 155) != 0 ||
                  strncmp(R->curEntry.bent_name, R->curTarHdrBuf.thb_name, 100) != 0;
  char hname[101], hprefix[156];
  memcpy(hname, R->curTarHdrBuf.thb_name, 100);
  hname[100] = '\0';
  memcpy(hprefix, R->curTarHdrBuf.thb_prefix, 155);
  hprefix[155] = '\0';
  if (strcmp(hname, "/dev/null") == 0) {
    char raw[300];
    brix_FormIxEntryPathname(&R->curEntry, raw);
    brix_Log(BRIX_MSG_WARNING, "%s: At index entry %ld, archive filename '/dev/null' was found -  index filename is %s \n",
             fnCb, long(R->curListIxCur), core_NameText(raw).c_str());
    strcpy(R->curLocalPath, "/dev/null");
    R->curFileIsDevNull = true;
    R->counts.devNullFileCount++;
    return 0;
  }
  if (mismatch) {
    char iname[101], iprefix[156];
    memcpy(iname, R->curEntry.bent_name, 100);
    iname[100] = '\0';
    memcpy(iprefix, R->curEntry.bent_prefix, 155);
    iprefix[155] = '\0';
    brix_Log(BRIX_MSG_ERROR, "%s: fatal pathname inconsistency detected\n", fnCb);
    brix_Log(BRIX_MSG_ERROR, "     At Index File entry %ld, Archive address %lu\n", long(R->curListIxCur),
             (unsigned long)R->curArchiveAddr);
    brix_Log(BRIX_MSG_ERROR, "    Index path prefix=\"%s\" Archive path prefix=\"%s\"\n",
             core_NameText(iprefix).c_str(), core_NameText(hprefix).c_str());
    brix_Log(BRIX_MSG_ERROR, "    Index filename=\"%s\" Archive filename=\"%s\"\n", core_NameText(iname).c_str(),
             core_NameText(hname).c_str());
    brix_SetExitCode(BRIX_EX_DATAERR);
    return -1;
  }
  // What is made comes from the index entry: its kind (and a link's
  // target) must be the archive's, or the index is not this archive's.
  bool sameType = brix_TarHeaderType(&R->curTarHdrBuf) == R->curIndexType;
  if (!sameType || (R->curIndexType == BTO_SYMLINK &&
                    strncmp(R->curEntry.bent_linkname, R->curTarHdrBuf.thb_linkname, sizeof R->curEntry.bent_linkname) != 0)) {
    char a[32], b[48];
    brix_Log(BRIX_MSG_ERROR, "%s: fatal type inconsistency detected\n", fnCb);
    brix_Log(BRIX_MSG_ERROR, "     At Index File entry %ld, Archive address %lu, path=%s\n", long(R->curListIxCur),
             (unsigned long)R->curArchiveAddr, core_NameText(R->curLocalPath).c_str());
    if (!sameType)
      brix_Log(BRIX_MSG_ERROR, "    Index File %s says %s, the archive's header %s\n",
               R->run->idx.brix_index_filename ? R->run->idx.brix_index_filename : "", brix_IndexTypeName(R->curIndexType, a, sizeof a),
               brix_TypeflagName(R->curTarHdrBuf.thb_typeflag, b, sizeof b));
    else
      brix_Log(BRIX_MSG_ERROR, "    Index File %s gives the link target \"%s\", the archive's header \"%s\"\n",
               R->run->idx.brix_index_filename ? R->run->idx.brix_index_filename : "",
               core_NameText(R->curEntry.bent_linkname, sizeof R->curEntry.bent_linkname).c_str(),
               core_NameText(R->curTarHdrBuf.thb_linkname, sizeof R->curTarHdrBuf.thb_linkname).c_str());
    brix_SetExitCode(BRIX_EX_DATAERR);
    return -1;
  }
  return 0;
}

// One step of the current member at p (avail bytes); the blocks consumed,
// or -1.
int64_t act(brix_restore_t* R, const unsigned char* p, uint64_t avail) {
  uint64_t availBlocks = avail / 512;
  uint64_t left = R->curBlockCount - R->curBlocksHandled;
  if (R->curBlocksHandled == 0) {
    switch (R->curIndexType) {
      case BTO_DIRECTORY:
        doDirectory(R, &R->curEntry);
        return 1;
      case BTO_FILE:
        if (brix_InitLocalFile(R) != 0) return -1;
        if (!R->curDiscard) {
          R->counts.file_objects++;
          R->counts.total_objects++;
        }
        return 1;
      case BTO_SYMLINK: {
        if (R->curDiscard || R->curFileIsDevNull) return 1;
        char target[101];
        memcpy(target, R->curEntry.bent_linkname, 100);
        target[100] = '\0';
        brix_Symlink(R, &R->curEntry, R->curLocalPath, target);
        R->counts.file_objects++;
        R->counts.total_objects++;
        return 1;
      }
      case BTO_INDEXEOF:
        return int64_t(left < availBlocks ? left : availBlocks);
      default:
        brix_Log(BRIX_MSG_ERROR, " %s: fatal: unrecognized object type {%d) for index entry %ld (%s) \n", fnCb,
                 int(R->curIndexType), long(R->curListIxCur - 1), core_NameText(R->curLocalPath).c_str());
        brix_SetExitCode(BRIX_EX_DATAERR);
        return -1;
    }
  }
  if (R->curIndexType == BTO_FILE && R->curLocFileWritten < R->curLocFileSize) {
    uint32_t blocks = 0;
    if (brix_WriteLocalFile(R, p, avail, &blocks) != 0) return -1;
    return blocks;
  }
  // Blocks the index gives a member beyond its header and data.
  return int64_t(left < availBlocks ? left : availBlocks);
}

}  // namespace

brix_restore_t* brix_RestoreInit(brix_run_t* run) {
  delete run->brix_extract;
  brix_restore_t* R = new brix_restore_t();
  R->run = run;
  R->savedUmask = umask(0);
  R->effectiveUid = geteuid();
  run->brix_extract = R;
  return R;
}

void brix_RestoreProtect(brix_restore_t* R, int fd, const char* what) {
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) R->ownFiles.push_back({st.st_dev, st.st_ino, what});
}

void brix_RestoreRangeStart(brix_restore_t* R, int indexFd, const brix_location_t* indexLoc, uint64_t ixStart, uint64_t ixCount, uint64_t fsOrd) {
  R->index_Fd = indexFd;
  R->index_file_loc = indexLoc;
  R->curListIxCur = int64_t(ixStart) - 1;
  R->curFileItemInx = int64_t(fsOrd) - 1;
  R->curListLeftToDo = int32_t(ixCount);
  R->haveEntry = false;
  R->curBlocksHandled = 0;
  R->curBlockCount = 0;
  R->curTarHeaderExtracted = false;
}

int readCallbackCtl(void* ctx, io_buffer_t* buf) {
  brix_restore_t* R = static_cast<brix_restore_t*>(ctx);
  uint64_t len = buf->dataLength;
  if (len % 512 != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: fatal internal error. Data length [%d] not a multiple of %d\n", fnCb, int(len), 512);
    brix_SetExitCode(BRIX_EX_DATAERR);
    return -1;
  }
  const unsigned char* data = buf->buffer;
  uint64_t pos = 0;
  while (pos < len) {
    if (R->run->brix_shutdown_signalled) return -1;
    if (!R->haveEntry && loadNextEntry(R) != 0) return -1;
    if (!R->curTarHeaderExtracted) {
      if (R->curIndexType != BTO_INDEXEOF && checkHeader(R, data + pos) != 0) return -1;
      R->curTarHeaderExtracted = true;
    }
    int64_t blocks = act(R, data + pos, len - pos);
    if (blocks < 0) return -1;
    if (blocks == 0) {
      brix_Log(BRIX_MSG_ERROR, "%s: fatal internal error - no progress at Index File entry %ld\n", fnCb,
               long(R->curListIxCur));
      brix_SetExitCode(BRIX_EX_SOFTWARE);
      return -1;
    }
    R->curBlocksHandled += uint32_t(blocks);
    R->curArchiveAddr += uint64_t(blocks) * 512;
    pos += uint64_t(blocks) * 512;
    if (R->curBlocksHandled < R->curBlockCount) continue;
    R->counts.total_ix_entries++;
    if (R->curIndexType == BTO_FILE && !R->curDiscard) {
      R->counts.total_file_bytes += R->curEntry.bent_fsize;
      if (R->run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO)
        brix_StatusMsg(R->curListLeftToDo == 1, "Bytes: %lu Index Entries: %ld", (unsigned long)R->counts.total_file_bytes,
                       long(R->counts.total_ix_entries));
    }
    R->curListLeftToDo--;
    R->haveEntry = false;
    R->curTarHeaderExtracted = false;
    if (R->curLocalFileFd >= 0 && !toStdout(R)) {
      brix_Log(BRIX_MSG_ERROR, "%s: fatal internal error - all blocks processed according to Index File\n", fnCb);
      brix_Log(BRIX_MSG_ERROR, "     but local file %s still open\n", core_NameText(R->curLocalPath).c_str());
      brix_SetExitCode(BRIX_EX_SOFTWARE);
      close(R->curLocalFileFd);
      R->curLocalFileFd = -1;
      abandonMemberFile(R);
      return -1;
    }
    R->curLocalFileFd = -1;
  }
  return 0;
}

int brix_RestoreRangeEnd(brix_restore_t* R) {
  if (R->curListLeftToDo == 0 && !R->haveEntry) return 0;
  brix_Log(BRIX_MSG_ERROR, "%s: the archive range ended with %d member(s) not restored\n", "brix_Extract",
           int(R->curListLeftToDo));
  brix_SetExitCode(BRIX_EX_STORAGE);
  return -1;
}

void brix_RestoreFinish(brix_restore_t* R) {
  if (R->curLocalFileFd >= 0) {
    // A member left unfinished by a failure or a forced shutdown.
    if (!toStdout(R)) close(R->curLocalFileFd);
    R->curLocalFileFd = -1;
    abandonMemberFile(R);
  }
  core_ReleaseEpoch(&R->curHold, false);
  R->curTempPath.clear();
  R->curHadOld = false;
  R->curMadeNew = false;
  R->ownFiles.clear();
  R->leftTemps.clear();
  R->haveEntry = false;
  bool perms = (R->run->opt.brix_option_flags & BRIX_OPT_PERMS) != 0;
  for (auto it = R->pendingDirs.rbegin(); it != R->pendingDirs.rend(); ++it) {
    const char* path = it->path.c_str();
    struct stat st;
    // Only a real directory: never a link that took its place.
    if (fstatat(it->dirFd, path, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (setOwners(R) && fchownat(it->dirFd, path, it->uid, it->gid, AT_SYMLINK_NOFOLLOW) != 0)
      fprintf(stderr, "%s: (%s) error setting uid/gid for directory %s\n", "ERROR", fnCb,
              core_NameText(path).c_str());
    if (perms && fchmodat(it->dirFd, path, mode_t(it->mode & 07777), 0) != 0)
      fprintf(stderr, "%s: (%s) error setting mode flags for directory %s\n", "ERROR", fnCb,
              core_NameText(path).c_str());
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = time_t(it->mtime);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    if (utimensat(it->dirFd, path, ts, AT_SYMLINK_NOFOLLOW) != 0)
      fprintf(stderr, "%s: (%s) error setting time(s) for directory %s\n", "ERROR", fnCb,
              core_NameText(path).c_str());
  }
  R->run->brix_extract = nullptr;
  delete R;
}

brix_restore_counts_t brix_RestoreCounts(const brix_restore_t* R) { return R->counts; }
