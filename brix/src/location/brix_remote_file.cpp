// Archives on the gateway host's own file system: the gateway's file calls
// (reads and writes in two phases on a descriptor opened by quor_OpenX),
// their attributes, creating and opening them, and the place's record. The
// data of a whole archive or index moves by lfx; an index is read and
// changed in a local copy fetched first.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "brix_blockio.h"
#include "brix_location.h"
#include "brix_places.h"
#include "brix_run.h"
#include "quor_api.h"
#include "core_tempname.h"
#include "brix_paths.h"

namespace {

// The request for the count first, then the bytes.
ssize_t remoteRead(int fd, void* buf, size_t count) {
  int eof = 0;
  // A negative first phase ends the read with that code. Otherwise the second phase repeats the
  // same descriptor, buffer and count, and its result is the one returned.
  int64_t rc = quor_ReadX(0x80000000u, fd, buf, count, &eof);
  if (rc < 0) return ssize_t(rc);
  return ssize_t(quor_ReadX(0, fd, buf, count, &eof));
}

// The same two phases as remoteRead, with the request sent ahead of the data; a refused request
// means that no data call is made.
ssize_t remoteWrite(int fd, const void* buf, size_t count) {
  int64_t rc = quor_WriteX(0x80000000u, fd, buf, count);
  if (rc < 0) return ssize_t(rc);
  return ssize_t(quor_WriteX(0, fd, buf, count));
}

int remoteSeek(brix_run_t*, int fd, uint64_t offset, int origin, int, uint64_t* newOffset) {
  // Cast to int64_t this value would turn into -1, which with SEEK_CUR is a step backwards.
  if (offset == UINT64_MAX) {
    brix_Log(BRIX_MSG_ERROR, "*** %s: (internal error)Unable to convert offset %luto file position on this architecture\n",
             "brix_PositionFile", (unsigned long)offset);
    return -1;
  }
  int64_t rc = quor_Lseek(fd, int64_t(offset), origin);
  if (rc < 0) {
    // The gateway calls return a negated errno, so -5 is stored as 5 for brix_perror to print the
    // matching text.
    errno = int(-rc);
    brix_perror("quor_Lseek");
    brix_Log(BRIX_MSG_ERROR, "Error %ld seeking on remote file. Type=%s Offset=%lu\n", long(rc), posToString(origin),
             (unsigned long)offset);
    return -1;
  }
  // Callers that don't need the new position pass null, as remoteSkip does.
  if (newOffset) *newOffset = uint64_t(rc);
  return 0;
}

int remoteSkip(brix_run_t* run, int fd, uint64_t blocks) {
  // Blocks are 512 bytes: 20 blocks move the position by 10240.
  uint64_t bytes = blocks * 512;
  if (remoteSeek(run, fd, bytes, SEEK_CUR, 0, nullptr) != 0) {
    // remoteSeek has already logged the gateway's code and returns just -1, so this message adds
    // the distance and the archive's name.
    brix_Log(BRIX_MSG_ERROR, "Error %d seeking forward %lu bytes (%d blocks) on REMOTE archive file %s\n", -1,
             (unsigned long)bytes, int(blocks), run->arc.brix_archive);
    return -1;
  }
  return 0;
}

int remoteClose(int fd) { return quor_Close(fd); }

int remoteStat(const char* path, struct stat* st) {
  struct stat64 rs;
  int rc = ozugw_LfxStat(path, &rs);
  // A null st asks only whether the path can be reached. Fields of st not copied below stay zero,
  // so callers can rely on no more than mode, size, owner, group, mtime and link count.
  if (rc == 0 && st) {
    memset(st, 0, sizeof *st);
    st->st_mode = rs.st_mode;
    st->st_size = off_t(rs.st_size);
    st->st_uid = rs.st_uid;
    st->st_gid = rs.st_gid;
    st->st_mtime = rs.st_mtime;
    st->st_nlink = rs.st_nlink;
  }
  return rc;
}

// Returns the gateway's code unchanged and sets *size only on success; with report false a failure
// is silent, leaving the caller to judge it.
int remoteSize(brix_run_t*, const char* path, uint64_t* size, bool report) {
  struct stat64 rs;
  int rc = ozugw_LfxStat(path, &rs);
  if (rc == 0) *size = uint64_t(rs.st_size);
  else if (report) brix_Log(BRIX_MSG_ERROR, "FATAL: error %d getting attributes for remote index file %s\n", rc, path);
  return rc;
}

int remoteUnlink(const char* path) { return ozugw_LfxUnlink(path); }

int remoteRename(const char* from, const char* to) { return ozugw_LfxRename(from, to); }

// Reads up to count bytes at offset and gives the file's full size in *size. The result is the
// number of bytes got, short when the file ends first, or a negative code.
ssize_t remotePeek(const char* path, int64_t offset, void* buf, size_t count, uint64_t* size) {
  int fd = quor_OpenX(1, path, O_RDONLY, 0666, nullptr, nullptr, nullptr);
  if (fd < 0) return fd;
  int64_t end = quor_Lseek(fd, 0, SEEK_END);
  // Starting from the result of the seek to the end lets one failure skip both the second seek and
  // the read loop.
  int64_t rc = end;
  if (end >= 0) {
    *size = uint64_t(end);
    // A negative offset counts back from the end: with 1000 bytes, -100 starts at 900, while -2000
    // is held at 0.
    rc = quor_Lseek(fd, offset >= 0 ? offset : std::max<int64_t>(0, end + offset), SEEK_SET);
  }
  size_t got = 0;
  // One read may bring less than asked, so it repeats until count is reached or a read returns 0.
  // An error after some bytes discards the partial count, as rc then decides the return value.
  while (rc >= 0 && got < count) {
    ssize_t n = remoteRead(fd, static_cast<char*>(buf) + got, count - got);
    if (n < 0) rc = n;
    if (n <= 0) break;
    got += size_t(n);
  }
  quor_Close(fd);
  return rc < 0 ? ssize_t(rc) : ssize_t(got);
}

int remoteGetcwd(char* buffer, size_t size) { return ozugw_LfxGetcwd(buffer, size); }

// A '~' in a remote archive's name is this user's local home.
int remoteExpand(const char* path, char* out, size_t size) { return brix_ExpandLocalPath(path, out, size); }

// Sets the mask of this process; nothing is sent to the gateway.
mode_t remoteUmask(mode_t mask) { return ::umask(mask); }

// The directories leading to a file on the gateway host. Levels that cannot
// be made are reported; the create that follows then fails on its own.
int remoteMakeDirs(char* path, mode_t mode) {
  static const char* fn = "brix_MakeAllSubdirs";
  char* last = strrchr(path, '/');
  // "file" and "/file" have no directory to make.
  if (!last || last == path) return 0;
  *last = '\0';
  // The caller's path is cut just long enough for this copy and is whole again before the first
  // gateway call.
  std::string dir(path);
  *last = '/';
  // Filled deepest level first. For "/a/b/c/f" with only "/a" present it holds "/a/b/c", then
  // "/a/b", and the loop below runs backwards so that each parent is made before its child.
  std::vector<std::string> missing;
  while (!dir.empty()) {
    struct stat64 st;
    int rc = ozugw_LfxStat(dir.c_str(), &st);
    if (rc == 0) {
      if (!S_ISDIR(st.st_mode))
        brix_Log(BRIX_MSG_ERROR, "%s: Error creating subdirs for remote archive path. Not a directory: %s", fn,
                 dir.c_str());
      break;
    }
    // Any failed stat counts as missing, not just a name that isn't there; the mkdir below then
    // shows the real error.
    missing.push_back(dir);
    size_t cut = dir.rfind('/');
    // Stops at the first component of a relative path, or when the next parent would be the root.
    if (cut == std::string::npos || cut == 0) break;
    dir.resize(cut);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // The owner's full access is added at each level, the last one included, so the next level can
    // be made inside it: 0555 becomes 0755.
    int rc = ozugw_LfxMkdir(it->c_str(), mode | 0700);
    // -17 is a negated EEXIST: a level that exists by now is as good as one made here.
    if (rc == 0 || rc == -17) continue;
    if (rc == -13 || rc == -1)
      brix_Log(BRIX_MSG_ERROR, "%s: Permission error creating intermediate remote subdirectory: %s", fn, it->c_str());
    else
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d creating intermediate remote subdirectory: %s", fn, rc, it->c_str());
    // The deeper levels need this one, so trying them would only repeat the failure.
    break;
  }
  return 0;
}

int remoteCreateArchive(brix_run_t* run) {
  // The result is ignored because there is often no old archive to remove; the open below creates
  // or truncates in either case.
  ozugw_LfxUnlink(run->arc.brix_archive);
  if (run->opt.brix_debug_level >= 2) fprintf(stderr, "[debug] creating Archive file %s on remote filesystem\n", run->arc.brix_archive);
  int fd = quor_Open(run->arc.brix_archive, O_WRONLY | O_CREAT | O_TRUNC, 0666, nullptr, nullptr, nullptr);
  if (fd < 0) {
    errno = -fd;
    brix_perror("Open Archive");
    brix_Log(BRIX_MSG_ERROR, "Error %d creating remote Archive: %s\n", fd, brix_ArchiveShown(run));
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  run->arc.brix_archive_fd = fd;
  return 0;
}

int remoteArchiveAttrs(brix_run_t* run, struct stat* st) {
  // Filling a local copy lets st be null and leaves the caller's struct untouched on failure.
  struct stat rs;
  int rc = remoteStat(run->arc.brix_archive, &rs);
  if (rc != 0) {
    // Negated errno values again: -2 is ENOENT and -13 is EACCES. These two get plain messages,
    // others the system's error text as well.
    if (rc == -2)
      brix_Log(BRIX_MSG_ERROR, "[FATAL] no such remote archive file: %s\n", run->arc.brix_archive);
    else if (rc == -13)
      brix_Log(BRIX_MSG_ERROR, "[FATAL] no permission to open remote archive file: %s\n", run->arc.brix_archive);
    else {
      errno = -rc;
      brix_perror("stat");
      brix_Log(BRIX_MSG_ERROR, "[FATAL] error %d getting attributes for remote archive file %s\n", rc, run->arc.brix_archive);
    }
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  if (st) *st = rs;
  return 0;
}

int remoteOpenArchive(brix_run_t* run, int flags, struct stat* st) {
  // st must not be null here, although remoteArchiveAttrs allows it, since the mode is read from
  // it next.
  if (remoteArchiveAttrs(run, st) != 0) return -1;
  if (!S_ISREG(st->st_mode)) {
    brix_Log(BRIX_MSG_ERROR, "[FATAL] Remote archive file %s is not a regular file\n", run->arc.brix_archive);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  int fd = quor_OpenX(1, run->arc.brix_archive, flags, 0666, nullptr, nullptr, nullptr);
  if (fd < 0) {
    // A broken data connection leaves its errno; the gateway's -1 is EPERM.
    if (errno == 0) errno = -fd;
    brix_perror("open");
    brix_Log(BRIX_MSG_ERROR, "[FATAL] Error %d opening remote file %s\n", fd, run->arc.brix_archive);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  // The descriptor is handed to the caller and not stored in the run, unlike in
  // remoteCreateArchive.
  return fd;
}

void remoteDropIndex(const char* path) {
  int rc = ozugw_LfxUnlink(path);
  // An index that is already gone is the wanted outcome. Other errors only warn, as the function
  // has no result to pass back.
  if (rc != 0 && rc != -ENOENT)
    brix_Log(BRIX_MSG_WARNING, "Error %d unlinking remote Index File %s\n", -rc, path);
}

}  // namespace

// The index has two records here: index is this place, where the file itself lives, and indexRead
// is the local one, for the fetched copy. The null open means an archive is opened through
// createArchive or openArchive, and the null readStripes makes brix_ArchiveStripes return 0. Code
// that calls through a record has to allow for such null entries.
const brix_location_t brix_loc_remote = {
    .residency = BRIX_REMOTE_FILE,
    .local = false,
    .stream = false,
    .staged = true,
    .place = CORE_PLACE_LFX,
    .name = "remote",
    .readWord = "remote-resident",
    .writeWord = "REMOTE",
    .spaceWord = "local",
    .indexWord = "remote",
    .listWord = "Unix gateway ",
    .index = &brix_loc_remote,
    .indexRead = &brix_loc_local,
    .open = nullptr,
    .read = remoteRead,
    .write = remoteWrite,
    .seek = remoteSeek,
    .skip = remoteSkip,
    .close = remoteClose,
    .stat = remoteStat,
    .size = remoteSize,
    .unlink = remoteUnlink,
    .rename = remoteRename,
    .peek = remotePeek,
    .getcwd = remoteGetcwd,
    .makeDirs = remoteMakeDirs,
    .expandPath = remoteExpand,
    .setUmask = remoteUmask,
    .createArchive = remoteCreateArchive,
    .openArchive = remoteOpenArchive,
    .archiveAttrs = remoteArchiveAttrs,
    .readStripes = nullptr,
    .setExpiration = nullptr,
    .dropIndex = remoteDropIndex,
    .notFileMessage = "[FATAL] Archive file %s is not a regular file\n",
};
