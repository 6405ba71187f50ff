// Archives kept in the storage service: the file calls, their attributes,
// the stripe values the read pipeline sizes itself by, creating them with
// class-of-service hints, opening them (waiting out busy answers and
// recalls), and the place's record.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "brix_location.h"
#include "brix_places.h"
#include "brix_run.h"
#include "brix_store_file.h"
#include "core_nametext.h"
#include "core_util.h"
#include "quor_api.h"
#include "quor_convert.h"
#include "quor_program.h"
#include "quorex_expire.h"
#include "core_tempname.h"
#include "brix_paths.h"

namespace {

ssize_t storeRead(int fd, void* buf, size_t count) { return quor_Read(fd, buf, count); }

ssize_t storeWrite(int fd, const void* buf, size_t count) { return quor_Write(fd, buf, count); }

// A busy index (still recalled, in use) is opened again every 10 s for as
// long as that lasts, or until a shutdown.
int storeOpen(const char* path, int flags, mode_t mode) {
  for (;;) {
    int fd = quor_Open(path, flags, mode, nullptr, nullptr, nullptr);
    // Only these three codes count as busy; a valid descriptor or another error goes straight back
    // to the caller.
    if (fd != -11 && fd != -6005 && fd != -1411) return fd;
    // A shutdown during the wait hands back the busy code itself, so the caller sees a negative
    // descriptor and treats it as a failed open.
    if (brix_SleepUnlessShutdown(10)) return fd;
  }
}

// Returns 0 or -1 and leaves the exit code alone. newOffset may be null and is written only on
// success, so after a failure it still holds what the caller put there.
int storeSeek(brix_run_t* run, int fd, uint64_t offset, int origin, int direction, uint64_t* newOffset) {
  char text[32];
  int noSpace = 0;
  for (;;) {
    uint64_t out = 0;
    int rc = quor_SetFileOffset(fd, offset, origin, direction, &out);
    if (rc == 0) {
      if (run->opt.brix_debug_level >= 2)
        fprintf(stderr, "/debug/ returned offset from quor_SetFileOffset = %s\n", u64tostr_r(out, text));
      if (newOffset) *newOffset = out;
      return 0;
    }
    if (rc == -ENOSPC) {
      brix_Log(BRIX_MSG_WARNING, "\"No Space\" error seeking on QUOR-resident file - delaying/retrying");
      // The count is per call and is raised before the wait: the first five no-space answers each
      // wait BRIX_NOSPACE_WAIT and try again, the sixth gives up without waiting. A shutdown
      // during a wait also ends in -1.
      if (++noSpace > 5 || brix_SleepUnlessShutdown(BRIX_NOSPACE_WAIT)) return -1;
      continue;
    }
    brix_Log(BRIX_MSG_ERROR, "Error %d seeking on QUOR-resident file. Type=%s Dir=%s Offset=%s\n", rc,
             posToString(origin), directionToString(direction), u64tostr_r(offset, text));
    return -1;
  }
}

// One seek over a member's data, whatever its size.
int storeSkip(brix_run_t* run, int fd, uint64_t blocks) {
  // A block is 512 bytes, so 3 blocks move the position by 1536. The product is formed in 64 bits,
  // so a large member does not wrap at 4 GB.
  uint64_t bytes = blocks * 512, out = 0;
  int rc = quor_SetFileOffset(fd, bytes, SEEK_CUR, 0, &out);
  if (rc != 0) {
    brix_Log(BRIX_MSG_ERROR, "Error %d seeking forward %lu bytes (%d blocks) on QUOR archive file %s\n", rc,
             (unsigned long)bytes, int(blocks), run->arc.brix_archive);
    return -1;
  }
  return 0;
}

int storeClose(int fd) { return quor_Close(fd); }

// Only the mode and the size are carried over; times, owner and the rest of st read as zero, so
// callers must not rely on them. On failure st is left untouched, and it may be null when only
// existence matters.
int storeStat(const char* path, struct stat* st) {
  quor_stat_t qs;
  int rc = quor_Stat(path, &qs);
  if (rc == 0 && st) {
    memset(st, 0, sizeof *st);
    st->st_mode = qs.st_mode;
    st->st_size = off_t(qs.st_size);
  }
  return rc;
}

// The service's code is returned as it came, and size is written only when that code is 0. With
// report false a failure stays silent, which suits a caller that merely probes whether the file is
// there.
int storeSize(brix_run_t* run, const char* path, uint64_t* size, bool report) {
  quor_fileattr_t attrs;
  int rc = quor_FileGetAttributes(path, &attrs);
  if (rc == 0) *size = attrs.Attrs.DataLength;
  else if (!report) {
  } else if (rc == -13) {
    brix_Log(BRIX_MSG_ERROR, "Permission problem getting attributes for: %s", run->idx.brix_index_filename);
  } else if (rc == -2) {
    brix_Log(BRIX_MSG_ERROR, "No such file: %s", run->idx.brix_index_filename);
  } else {
    brix_Log(BRIX_MSG_ERROR, "Error %d getting Index File attributes for %s", rc, run->idx.brix_index_filename);
  }
  return rc;
}

int storeUnlink(const char* path) { return quor_Unlink(path); }

int storeRename(const char* from, const char* to) { return quor_Rename(from, to); }

// Reads up to count bytes from one place in a file without keeping it open. A negative offset
// counts back from the end. The result is the number of bytes read, fewer than count at the end of
// the file, or a negative code. Since it opens through storeOpen, it can wait as long as the file
// stays busy.
ssize_t storePeek(const char* path, int64_t offset, void* buf, size_t count, uint64_t* size) {
  int fd = storeOpen(path, O_RDONLY, 0);
  if (fd < 0) return fd;
  quor_stat_t st;
  ssize_t rc = quor_Fstat(fd, &st);
  if (rc == 0) {
    *size = uint64_t(st.st_size);
    // With a size of 1000 an offset of -100 starts at 900; with a size of 50 the sum would be -50,
    // so it is raised to 0 and the whole file is read.
    int64_t at = offset >= 0 ? offset : std::max<int64_t>(0, int64_t(st.st_size) + offset);
    uint64_t out = 0;
    rc = quor_SetFileOffset(fd, uint64_t(at), SEEK_SET, 0, &out);
  }
  size_t got = 0;
  // rc carries any earlier error, so a failed fstat or seek skips the loop. Short reads are joined
  // until count is reached or a read returns 0 at the end of the file.
  while (rc == 0 && got < count) {
    ssize_t n = quor_Read(fd, static_cast<char*>(buf) + got, count - got);
    if (n < 0) rc = n;
    if (n <= 0) break;
    got += size_t(n);
  }
  quor_Close(fd);
  // An error part way through wins over the bytes already read, so a caller never takes a broken
  // read for a short file.
  return rc < 0 ? rc : ssize_t(got);
}

int storeGetcwd(char* buffer, size_t size) { return quor_Getcwd(buffer, size); }

int storeExpand(const char* path, char* out, size_t size) { return brix_ExpandQUORPath(path, out, size); }

mode_t storeUmask(mode_t mask) { return quor_Umask(mask); }

// The directories leading to a file in the storage service: the deepest
// existing ancestor is found walking up, then each level below it is made
// (levels on the way get the owner's full access so the walk can go on).
int storeMakeDirs(char* path, mode_t mode) {
  static const char* fn = "brix_MakeAllSubdirs";
  // The path is edited in place and must be writable. The last component is the file's own name
  // and is cut off; with no slash, or only the leading one, there is no directory to make.
  char* last = strrchr(path, '/');
  if (!last || last == path) return 0;
  *last = '\0';
  int rc = 0;
  char* start = nullptr;
  // Each pass cuts one more level by writing a NUL over its slash. For /a/b/c/f the walk tests
  // /a/b, then /a, and stops at the leading slash. /a/b/c itself is not tested here; the making
  // loop below does that.
  for (char* p = strrchr(path, '/'); p && p != path; p = strrchr(path, '/')) {
    *p = '\0';
    quor_stat_t st;
    int s;
    // A temporary refusal is asked again at once, without a pause.
    do s = quor_Stat(path, &st);
    while (s == -EAGAIN);
    if (s == 0) {
      if (!S_ISDIR(st.st_mode)) {
        brix_Log(BRIX_MSG_ERROR, "%s: Error creating subdirs for QUOR archive path. Not a directory: %s", fn, path);
        rc = -1;
      }
      // start marks the slash just after the existing ancestor, which is where the making loop
      // resumes.
      start = p;
      break;
    }
    // Only a missing directory sends the walk further up; any other error ends it, because going
    // higher would not explain it.
    if (s == -ENOENT) continue;
    if (s == -EACCES)
      brix_Log(BRIX_MSG_ERROR, "%s: Access denied (QUOR permission problem) for %s", fn, path);
    else
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d creating subdirs for %s", fn, s, path);
    rc = -1;
    start = p;
    break;
  }
  // Puts back every slash the walk cut, on failure too, since the caller gets the same buffer
  // back. The slash at last is restored separately at the end.
  for (char* q = path; q < last; q++)
    if (*q == '\0') *q = '/';
  if (rc == 0) {
    // If /a exists and /a/b/c is wanted, start is the slash before b, so the loop begins at "b/c"
    // and makes /a/b, then /a/b/c. Without a found ancestor it begins at the first component, past
    // any leading slash.
    char* from = start ? start + 1 : path + (path[0] == '/' ? 1 : 0);
    for (char* q = from; rc == 0; q++) {
      bool end = (*q == '\0');
      if (*q != '/' && !end) continue;
      char saved = *q;
      *q = '\0';
      // With a mode of 0500 the levels on the way are made with 0700 and only the last one with
      // 0500; without the added bits the next mkdir below could be refused.
      mode_t m = end ? mode : (mode | 0700);
      for (;;) {
        quor_stat_t st;
        if (quor_Stat(path, &st) == 0 && S_ISDIR(st.st_mode)) break;
        int r = quor_Mkdir(path, m);
        // Another process may make the same level between the stat and the mkdir, so -EEXIST
        // counts as done.
        if (r == 0 || r == -EEXIST) break;
        if (r == -EAGAIN) continue;
        if (r == -EPERM || r == -EACCES)
          brix_Log(BRIX_MSG_ERROR, "%s: Permission error creating intermediate QUOR subdirectory: %s", fn, path);
        else
          brix_Log(BRIX_MSG_ERROR, "%s: Error %d creating intermediate QUOR subdirectory: %s", fn, r, path);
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

// Refreshes the run's own copy of the archive's attributes, which the stripe calculation then
// works from. st may be null; when given, it is filled from that copy. A failure logs its message
// and sets the storage exit code here, so callers need only pass the -1 on.
int storeArchiveAttrs(brix_run_t* run, struct stat* st) {
  // The previous attributes are released first, so repeated calls for one run do not pile up
  // memory; the zeroing after it leaves no stale pointers if the fetch fails.
  quor_FreeXAttributes(&run->arc.brix_archive_xattr);
  memset(&run->arc.brix_archive_xattr, 0, sizeof run->arc.brix_archive_xattr);
  int rc = quor_FileGetXAttributes(run->arc.brix_archive, 8, 0, &run->arc.brix_archive_xattr);
  if (rc == 0) {
    // Readers compare the archive's size with the index's, and its kind
    // with what an archive can be.
    if (st) {
      memset(st, 0, sizeof *st);
      st->st_size = off_t(run->arc.brix_archive_xattr.Attrs.DataLength);
      // The type bits come from the stored object's type, but the permission bits are a fixed 0644
      // and say nothing about the archive's real access rights.
      st->st_mode = brix_StoredObjectMode(run->arc.brix_archive_xattr.Attrs.Type) | 0644;
    }
    return 0;
  }
  if (rc == -ENOENT)
    brix_Log(BRIX_MSG_ERROR, "[FATAL] no such QUOR archive file: %s\n", run->arc.brix_archive);
  else if (rc == -EACCES)
    brix_Log(BRIX_MSG_ERROR, "[FATAL] no permission to access QUOR archive file: %s\n", run->arc.brix_archive);
  else
    brix_Log(BRIX_MSG_ERROR, "[FATAL] error %d getting attributes for QUOR archive file %s\n", rc, run->arc.brix_archive);
  brix_SetExitCode(BRIX_EX_STORAGE);
  return -1;
}

// The hints of a new storage archive: its planned size, and the class asked
// for (11 when none is known, so the service never picks at random).
void archiveHints(brix_run_t* run, quor_cos_hints_t* hints, quor_cos_priorities_t* pri) {
  memset(hints, 0, sizeof *hints);
  memset(pri, 0, sizeof *pri);
  // Minimum and maximum are the same planned size, so brix_archive_filesize must be worked out
  // before the archive is created.
  hints->MinFileSize = hints->MaxFileSize = run->arc.brix_archive_filesize;
  pri->MinFileSizePriority = pri->MaxFileSizePriority = 20;
  // A positive class is requested at priority 30 against 20 for the sizes. Zero lets
  // quorex_SelectCOS choose from the size, the owner, the account and the copy count. A negative
  // value skips both and ends at the fallback below.
  if (run->opt.brix_archive_cosID > 0) {
    hints->COSId = unsigned(run->opt.brix_archive_cosID);
    pri->COSIdPriority = 30;
  } else if (run->opt.brix_archive_cosID == 0) {
    acct_rec_t def = 0, cur = 0;
    quor_GetAcct(&def, &cur);
    quorex_SelectCOS(nullptr, run->arc.brix_archive_filesize, run->opt.brix_UID, run->opt.brix_GID, uint32_t(cur), run->opt.copyCount,
                     long(brix_GetParentSubsysID(run->arc.brix_archive_abs_path ? run->arc.brix_archive_abs_path : run->arc.brix_archive)),
                     hints, pri);
    // The choice is kept in the options, so a later call that finds it there takes the first
    // branch and asks for the same class.
    if (hints->COSId > 0) run->opt.brix_archive_cosID = int(hints->COSId);
  }
  if (hints->COSId == 0) {
    hints->COSId = 11;
    pri->COSIdPriority = 30;
  }
}

int storeCreateArchive(brix_run_t* run) {
  console_message("creating QUOR Archive file", run->arc.brix_archive);
  quor_cos_hints_t hints, chosen;
  quor_cos_priorities_t pri;
  archiveHints(run, &hints, &pri);
  char text[32];
  if (run->opt.brix_debug_level >= 1)
    fprintf(stderr, "[debug] Hints: COS ID=%d, priority=%d Size=%s\n", int(hints.COSId), int(pri.COSIdPriority),
            u64tostr_r(run->arc.brix_archive_filesize, text));
  // An existing archive is removed first, so the open makes a new file to which the hints can
  // apply instead of emptying the old one. The result is ignored, as having nothing to remove is
  // the usual case. The old archive is gone even if the open then fails.
  quor_Unlink(run->arc.brix_archive);
  // Zeroed so that a COSId of 0 afterwards means the service reported no class; both tests further
  // down depend on that.
  memset(&chosen, 0, sizeof chosen);
  int fd = quor_Open(run->arc.brix_archive, O_WRONLY | O_CREAT | O_TRUNC, 0666, &hints, &pri, &chosen);
  console_message("", "");
  if (fd < 0) {
    if (fd == -ENOENT)
      brix_Log(BRIX_MSG_ERROR, "Nonexistent path (do you need -P?) creating archive file %s\n", brix_ArchiveShown(run));
    else if (fd == -EPERM)
      brix_Log(BRIX_MSG_ERROR, "Permision error creating archive file %s\n", brix_ArchiveShown(run));
    else
      brix_Log(BRIX_MSG_ERROR, "Error %d on quor_Open (create) for %s\n", fd, brix_ArchiveShown(run));
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  run->arc.brix_archive_fd = fd;
  if (run->opt.brix_debug_level >= 1)
    fprintf(stderr, "[debug] successfully opened file for writing on FD=%d, COS=[%s] (%d)\n", fd,
            core_NameText(chosen.COSName, sizeof chosen.COSName).c_str(), int(chosen.COSId));
  if (run->opt.brix_archive_cosID > 0 && chosen.COSId != 0 && int(chosen.COSId) != run->opt.brix_archive_cosID)
    brix_Log(BRIX_MSG_INFO, "[warning] File '%s' created on COS %d [%s] instead of specified COS %d\n",
             brix_ArchiveShown(run), int(chosen.COSId), core_NameText(chosen.COSName, sizeof chosen.COSName).c_str(),
             run->opt.brix_archive_cosID);
  // From here on the options name the class the archive really has, even where it differs from the
  // one asked for. The warning above must come first, as it prints the requested number.
  if (chosen.COSId != 0) run->opt.brix_archive_cosID = int(chosen.COSId);
  // A family that cannot be set is only warned about; the archive is still created and usable.
  if (run->opt.brix_archive_familyid > 0) {
    int rc = brix_SetFamilyID(run, run->arc.brix_archive, run->opt.brix_archive_familyid);
    if (rc != 0)
      brix_Log(BRIX_MSG_INFO, "[warning] Error %d returned when trying to set family ID %d for File '%s'\n", rc,
               run->opt.brix_archive_familyid, run->arc.brix_archive);
  }
  struct stat st;
  if (storeArchiveAttrs(run, &st) != 0) {
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  quor_FreeXAttributes(&run->arc.brix_archive_xattr);
  return brix_GetArchiveStripeInfo(run, 0, &run->arc.brix_archive_xattr);
}

// Checks the object's type before opening it, so a directory gets a clear message instead of an
// open error. Returns the descriptor, or a negative value after logging and setting the exit code.
int storeOpenArchive(brix_run_t* run, int flags, struct stat* st) {
  // Taken before the attribute call, so the reported open time includes that call and every wait
  // for a busy archive.
  double start = double_time();
  quor_Attrs_t attrs;
  memset(&attrs, 0, sizeof attrs);
  int rc = quor_GetListAttrs(run->arc.brix_archive, &attrs);
  if (rc != 0) {
    if (rc == -2) brix_Log(BRIX_MSG_ERROR, "[FATAL] no such QUOR archive file: %s\n", run->arc.brix_archive);
    else brix_Log(BRIX_MSG_ERROR, "[FATAL] error %d opening QUOR archive file %s\n", rc, run->arc.brix_archive);
    brix_SetExitCode(BRIX_EX_STORAGE);
    // A positive error code becomes -1, since the caller would otherwise take it for a descriptor.
    return rc < 0 ? rc : -1;
  }
  if (attrs.Type != 129 && attrs.Type != 130 && attrs.Type != 131) {
    brix_Log(BRIX_MSG_ERROR, "[FATAL] Archive file %s is a directory or junction\n", run->arc.brix_archive);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  if (run->opt.brix_option_flags & BRIX_OPT_NOSTAGE) flags |= O_NONBLOCK;
  int fd;
  // A busy or still recalling archive is waited for as long as it lasts.
  while ((fd = quor_Open(run->arc.brix_archive, flags, 0666, nullptr, nullptr, nullptr)) == -11 || fd == -6005 ||
         fd == -1411) {
    // A shutdown leaves the busy code in fd. It is negative, so it runs into the error branch
    // below.
    if (brix_SleepUnlessShutdown(10)) break;
  }
  // Sent at once: a line left pending is replaced by the next one.
  brix_StatusMsg(1, "ArchiveFile Open Time %.3f seconds", double_time() - start);
  if (fd < 0) {
    if (fd == -2) brix_Log(BRIX_MSG_ERROR, "[FATAL] no such QUOR archive file: %s\n", run->arc.brix_archive);
    else if (fd == -21) brix_Log(BRIX_MSG_ERROR, "[FATAL] QUOR archive file is a directory: %s\n", run->arc.brix_archive);
    else if (fd == -13) brix_Log(BRIX_MSG_ERROR, "[FATAL] no permission to open QUOR archive file: %s\n", run->arc.brix_archive);
    else brix_Log(BRIX_MSG_ERROR, "[FATAL] error %d opening QUOR archive file %s\n", fd, run->arc.brix_archive);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  // Fetched after the open, and so after any wait for a recall. If it fails the descriptor is
  // closed here, because the caller receives only -1.
  if (storeArchiveAttrs(run, st) != 0) {
    quor_Close(fd);
    return -1;
  }
  return fd;
}

// An index that is already missing is what the caller wanted, so -ENOENT is not reported; other
// errors are only warned about.
void storeDropIndex(const char* path) {
  int rc = quor_Unlink(path);
  if (rc != 0 && rc != -ENOENT)
    brix_Log(BRIX_MSG_WARNING, "Error %d unlinking QUOR-resident Index File %s\n", rc, path);
}

}  // namespace

int brix_ReadArchiveStripes(brix_run_t* run) {
  struct stat st;
  if (storeArchiveAttrs(run, &st) != 0) return -1;
  // Works on the attributes storeArchiveAttrs has just stored in the run, so the two calls cannot
  // change places.
  return brix_GetArchiveStripeInfo(run, (run->opt.brix_option_flags & BRIX_OPT_NOSTAGE) ? 1 : 0, &run->arc.brix_archive_xattr);
}

// Depends on the tape flag that the stripe calculation sets, so the stripes must have been read
// before this is called.
void brix_NoteTapeFetch(const brix_run_t* run) {
  if (run->arc.brix_archive_is_tape) console_message("Fetching Archive file from tape - this may take a while", "");
}

// The table through which the rest of the program reaches the functions above. index and indexRead
// point back at the table itself, so index files use the same calls as archives. C++ requires
// designated initialisers in the order the struct declares its fields, so a new entry must go in
// at its declared place.
const brix_location_t brix_loc_store = {
    .residency = BRIX_QUOR_FILE,
    .local = false,
    .stream = false,
    .staged = true,
    .place = CORE_PLACE_STORE,
    .name = "QUOR",
    .readWord = "QUOR-resident",
    .writeWord = "QUOR-resident",
    .spaceWord = "QUOR-resident",
    .indexWord = "QUOR-resident",
    .listWord = "QUOR ",
    .index = &brix_loc_store,
    .indexRead = &brix_loc_store,
    .open = storeOpen,
    .read = storeRead,
    .write = storeWrite,
    .seek = storeSeek,
    .skip = storeSkip,
    .close = storeClose,
    .stat = storeStat,
    .size = storeSize,
    .unlink = storeUnlink,
    .rename = storeRename,
    .peek = storePeek,
    .getcwd = storeGetcwd,
    .makeDirs = storeMakeDirs,
    .expandPath = storeExpand,
    .setUmask = storeUmask,
    .createArchive = storeCreateArchive,
    .openArchive = storeOpenArchive,
    .archiveAttrs = storeArchiveAttrs,
    .readStripes = brix_ReadArchiveStripes,
    .setExpiration = brix_ExpireSetExpiration,
    .dropIndex = storeDropIndex,
    .notFileMessage = "[FATAL] Archive file %s is a directory/symlink/junction\n",
};
