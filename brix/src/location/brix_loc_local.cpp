// Archives in a local file (-E) and in a pipe ("-"): system calls on the
// descriptor. A pipe archive is standard output when written and standard
// input when read; its index is a local file.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "brix_blockio.h"
#include "brix_location.h"
#include "brix_places.h"
#include "brix_run.h"
#include "quor_convert.h"
#include "core_tempname.h"
#include "brix_paths.h"

namespace {

// A descriptor opened without blocking (a FIFO archive) that is not ready
// waits here for it rather than spinning: -EAGAIN to try again, or the
// error of the wait (-EINTR when a forced shutdown cut it short).
ssize_t waitReady(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  if (poll(&p, 1, -1) < 0) return -errno;
  return -EAGAIN;
}

// A pipe or FIFO may block for ever: a forced shutdown cuts it short.
ssize_t localRead(int fd, void* buf, size_t count) {
  brix_BlockingCall mark;
  ssize_t n = ::read(fd, buf, count);
  if (n >= 0) return n;
  if (errno == EAGAIN) return waitReady(fd, POLLIN);
  return -errno;
}

ssize_t localWrite(int fd, const void* buf, size_t count) {
  brix_BlockingCall mark;
  ssize_t n = ::write(fd, buf, count);
  if (n >= 0) return n;
  if (errno == EAGAIN) return waitReady(fd, POLLOUT);
  return -errno;
}

int localOpen(const char* path, int flags, mode_t mode) {
  int fd = ::open(path, flags | O_CLOEXEC, mode);
  return fd >= 0 ? fd : -errno;
}

int localSeek(brix_run_t*, int fd, uint64_t offset, int origin, int, uint64_t*) {
  char text[32];
  if (offset == UINT64_MAX || offset > uint64_t(INT64_MAX)) {
    brix_Log(BRIX_MSG_ERROR, "Unable to convert offset [%s] to file position on this architecture\n",
             u64tostr_r(offset, text));
    return -1;
  }
  if (lseek(fd, off_t(offset), origin) < 0) {
    int e = errno;
    brix_perror("lseek");
    brix_Log(BRIX_MSG_ERROR, "Error %d seeking on local file. Type=%s Offset=%s\n", e, posToString(origin),
             u64tostr_r(offset, text));
    return -1;
  }
  return 0;
}

int localSkip(brix_run_t* run, int fd, uint64_t blocks) {
  uint64_t bytes = blocks * 512;
  if (lseek(fd, off_t(bytes), SEEK_CUR) < 0) {
    int e = errno;
    brix_perror("lseek");
    brix_Log(BRIX_MSG_ERROR, "Error %d seeking forward %lu bytes (%d blocks) on local archive file %s\n", e,
             (unsigned long)bytes, int(blocks), run->arc.brix_archive);
    return -1;
  }
  return 0;
}

int localClose(int fd) { return ::close(fd) == 0 ? 0 : -errno; }

int localStat(const char* path, struct stat* st) { return ::stat(path, st) == 0 ? 0 : -errno; }

int localSize(brix_run_t*, const char* path, uint64_t* size, bool report) {
  struct stat st;
  if (::stat(path, &st) != 0) {
    int e = errno;
    if (report) brix_Log(BRIX_MSG_ERROR, "FATAL: error %d getting attributes for local index file %s\n", e, path);
    return -e;
  }
  *size = uint64_t(st.st_size);
  return 0;
}

int localUnlink(const char* path) { return ::unlink(path) == 0 ? 0 : -errno; }

int localRename(const char* from, const char* to) { return ::rename(from, to) == 0 ? 0 : -errno; }

// A FIFO or device at the name is not read: it is no file an archive
// or index stands in for good.
ssize_t localPeek(const char* path, int64_t offset, void* buf, size_t count, uint64_t* size) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st;
  ssize_t rc = -EINVAL;
  if (fstat(fd, &st) != 0) {
    rc = -errno;
  } else if (S_ISREG(st.st_mode)) {
    *size = uint64_t(st.st_size);
    int64_t at = offset >= 0 ? offset : std::max<int64_t>(0, int64_t(st.st_size) + offset);
    rc = brix_PreadFull(fd, buf, count, off_t(at));
    if (rc < 0) rc = -errno;
  }
  ::close(fd);
  return rc;
}

int localGetcwd(char* buffer, size_t size) { return ::getcwd(buffer, size) ? 0 : -1; }

int pipeGetcwd(char*, size_t) { return 0; }

int localExpand(const char* path, char* out, size_t size) { return brix_ExpandLocalPath(path, out, size); }

mode_t localUmask(mode_t mask) { return ::umask(mask); }

// The directories leading to a local file: the deepest existing ancestor is
// found walking up (the directory itself is not tested), then each level
// below it is made; levels on the way get the owner's full access so the
// walk can go on.
int localMakeDirs(char* path, mode_t mode) {
  static const char* fn = "brix_MakeAllSubdirs";
  char* last = strrchr(path, '/');
  if (!last) return 0;
  if (last == path) return 0;  // a file in the root directory
  *last = '\0';
  int rc = 0;
  char* start = nullptr;
  for (char* p = strrchr(path, '/'); p && p != path; p = strrchr(path, '/')) {
    *p = '\0';
    struct stat st;
    int s = ::stat(path, &st);
    int e = errno;
    if (s == 0) {
      if (!S_ISDIR(st.st_mode)) {
        brix_Log(BRIX_MSG_ERROR, "%s: Error creating subdirs for local archive path. Not a directory: %s", fn,
                 path);
        rc = -1;
      }
      start = p;
      break;
    }
    if (e != ENOENT) {
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d creating local subdirs for %s", fn, e, path);
      rc = -1;
      start = p;
      break;
    }
  }
  // Put back every '/' cut while walking up.
  for (char* q = path; q < last; q++)
    if (*q == '\0') *q = '/';
  if (rc == 0) {
    char* from = start ? start + 1 : path + (path[0] == '/' ? 1 : 0);
    for (char* q = from;; q++) {
      bool end = (*q == '\0');
      if (*q != '/' && !end) continue;
      char saved = *q;
      *q = '\0';
      mode_t m = end ? mode : (mode | 0700);
      if (mkdir(path, m) != 0 && errno != EEXIST) {
        int e = errno;
        if (e == EPERM || e == EACCES)
          brix_Log(BRIX_MSG_ERROR, "%s: Permission error creating intermediate local subdirectory: %s", fn, path);
        else
          brix_Log(BRIX_MSG_ERROR, "%s: Error %d creating intermediate local subdirectory: %s", fn, e, path);
        *q = saved;
        rc = -1;
        break;
      }
      *q = saved;
      if (end) break;
    }
  }
  *last = '/';
  return rc;
}

int pipeMakeDirs(char*, mode_t) { return 0; }

int localCreateArchive(brix_run_t* run) {
  if (run->opt.brix_debug_level >= 2) fprintf(stderr, "[debug] creating Archive file %s on local filesystem\n", run->arc.brix_archive);
  // Not truncated here: the transfer writes over an old archive and cuts
  // off what is left of it at the end.
  int fd = ::open(run->arc.brix_archive, O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    int e = errno;
    brix_perror("Open Archive");
    brix_Log(BRIX_MSG_ERROR, "Error %d creating local Archive: %s\n", e, run->arc.brix_archive);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  run->arc.brix_archive_fd = fd;
  return 0;
}

int pipeCreateArchive(brix_run_t* run) {
  if (run->opt.brix_debug_level >= 2) fprintf(stderr, "/debug/creating Archive file on stdout\n");
  run->arc.brix_archive_fd = run->arc.brix_pipe_archive_fd >= 0 ? run->arc.brix_pipe_archive_fd : STDOUT_FILENO;
  return 0;
}

int localArchiveAttrs(brix_run_t* run, struct stat* st) {
  if (::stat(run->arc.brix_archive, st) != 0) {
    int e = errno;
    if (e == ENOENT)
      brix_Log(BRIX_MSG_ERROR, "[FATAL] no such local archive file: %s\n", run->arc.brix_archive);
    else if (e == EACCES)
      brix_Log(BRIX_MSG_ERROR, "[FATAL] no permission to open local archive file: %s\n", run->arc.brix_archive);
    else {
      brix_perror("stat");
      brix_Log(BRIX_MSG_ERROR, "[FATAL] error %d getting attributes for local archive file %s\n", e, run->arc.brix_archive);
    }
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  return 0;
}

int pipeArchiveAttrs(brix_run_t*, struct stat*) { return 0; }

int localOpenArchive(brix_run_t* run, int flags, struct stat* st) {
  if (localArchiveAttrs(run, st) != 0) return -1;
  if (!S_ISREG(st->st_mode)) {
    brix_Log(BRIX_MSG_ERROR, "[FATAL] Local archive file %s is not a regular file\n", run->arc.brix_archive);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  int fd = ::open(run->arc.brix_archive, flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    int e = errno;
    brix_perror("open");
    brix_Log(BRIX_MSG_ERROR, "[FATAL] Error %d opening local file %s\n", e, run->arc.brix_archive);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  return fd;
}

int pipeOpenArchive(brix_run_t*, int, struct stat*) {
  brix_Log(BRIX_MSG_ERROR, "[FATAL] a piped archive cannot be opened again\n");
  brix_SetExitCode(BRIX_EX_STORAGE);
  return -1;
}

void localDropIndex(const char* path) {
  if (::unlink(path) != 0 && errno != ENOENT)
    brix_Log(BRIX_MSG_WARNING, "Error %d unlinking host-resident Index File %s\n", errno, path);
}

}  // namespace

const brix_location_t brix_loc_local = {
    .residency = BRIX_LOCAL_FILE,
    .local = true,
    .stream = false,
    .staged = false,
    .place = CORE_PLACE_LOCAL,
    .name = "local",
    .readWord = "local",
    .writeWord = "local",
    .spaceWord = "local",
    .indexWord = "local",
    .listWord = "? ",
    .index = &brix_loc_local,
    .indexRead = &brix_loc_local,
    .open = localOpen,
    .read = localRead,
    .write = localWrite,
    .seek = localSeek,
    .skip = localSkip,
    .close = localClose,
    .stat = localStat,
    .size = localSize,
    .unlink = localUnlink,
    .rename = localRename,
    .peek = localPeek,
    .getcwd = localGetcwd,
    .makeDirs = localMakeDirs,
    .expandPath = localExpand,
    .setUmask = localUmask,
    .createArchive = localCreateArchive,
    .openArchive = localOpenArchive,
    .archiveAttrs = localArchiveAttrs,
    .readStripes = nullptr,
    .setExpiration = nullptr,
    .dropIndex = localDropIndex,
    .notFileMessage = "[FATAL] Archive file %s is not a regular file\n",
};

// The pipe's descriptor calls are the local file's: only the archive's own
// steps differ.
const brix_location_t brix_loc_pipe = {
    .residency = BRIX_PIPE,
    .local = true,
    .stream = true,
    .staged = false,
    .place = CORE_PLACE_LOCAL,
    .name = "local",
    .readWord = "local",
    .writeWord = "local",
    .spaceWord = "local",
    .indexWord = "local",
    .listWord = "? ",
    .index = &brix_loc_local,
    .indexRead = &brix_loc_local,
    .open = localOpen,
    .read = localRead,
    .write = localWrite,
    .seek = localSeek,
    .skip = localSkip,
    .close = localClose,
    .stat = localStat,
    .size = localSize,
    .unlink = localUnlink,
    .rename = localRename,
    .peek = nullptr,
    .getcwd = pipeGetcwd,
    .makeDirs = pipeMakeDirs,
    .expandPath = localExpand,
    .setUmask = localUmask,
    .createArchive = pipeCreateArchive,
    .openArchive = pipeOpenArchive,
    .archiveAttrs = pipeArchiveAttrs,
    .readStripes = nullptr,
    .setExpiration = nullptr,
    .dropIndex = nullptr,
    .notFileMessage = "[FATAL] Archive file %s is not a regular file\n",
};
