// Archive and index bytes wherever they live: block reads and writes with
// their retry rules over the place's own calls, the stripe values, family
// ids, expiration times and the truncated-member test.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "brix_blockio.h"
#include "brix_location.h"
#include "brix_run.h"
#include "core_util.h"
#include "quor_api.h"
#include "quor_program.h"
#include "quorex_expire.h"
#include "quor_convert.h"

namespace {

// The shared read loop of the block reader and the archive reader.
ssize_t readLoop(brix_run_t* run, int fd, const brix_location_t* loc, size_t count, void* buffer, bool archive,
                 const char* path) {
  // The bytes go straight into buffer, which must have room for count. A full read returns count,
  // an end of file the smaller number got so far (0 when nothing was left), so a caller that needs
  // whole blocks must compare the result with what it asked for. An error gives -1 even when
  // earlier passes brought bytes.
  unsigned char* p = static_cast<unsigned char*>(buffer);
  size_t got = 0;
  int eioStreak = 0;
  bool hadEio = false;
  while (got < count) {
    // The place may deliver less than asked: with count 1024 and a first read of 512, the next
    // pass asks for the other 512 at p + 512.
    ssize_t n = loc->read(fd, p + got, count - got);
    if (n > 0) {
      got += size_t(n);
      eioStreak = 0;
      continue;
    }
    if (n == 0) {
      if (run->opt.brix_debug_level >= 1) {
        if (archive)
          fprintf(stderr, "/debug/ %s: hit EOF with %d bytes left to read\n", "brix_ReadArchive",
                  int(count - got));
        else
          fprintf(stderr, "/debug/ %s: (QUOR file) hit EOF with %d bytes left to read\n",
                  "brix_BlockRead", int(count - got));
      }
      return ssize_t(got);
    }
    // The place's read hands back a failure as the negative error number, so errno plays no part
    // here.
    int err = int(-n);
    // Must come before the retry below, which would otherwise take this EINTR as a reason to read
    // on after a shutdown was signalled.
    if (err == EINTR && run->brix_shutdown_signalled) {
      brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
    if (err == EAGAIN || err == EINTR) continue;
    // Five I/O errors in a row are tried again, the sixth falls through to the failure. Arriving
    // bytes start the count afresh; EAGAIN and EINTR leave it as it is.
    if (err == EIO && ++eioStreak <= 5) {
      hadEio = true;
      continue;
    }
    brix_SetExitCode(BRIX_EX_STORAGE);
    if (archive)
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d reading %d bytes from Archive file %s\n",
               "brix_ReadArchive", err, int(count - got), run->arc.brix_archive ? run->arc.brix_archive : "");
    else
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d reading %d bytes from %s file: %s \n", "brix_BlockRead",
               err, int(count - got), loc->readWord, path ? path : "");
    return -1;
  }
  if (hadEio) {
    if (archive)
      brix_Log(BRIX_MSG_INFO, "%s: Recovered I/O error reading archive file: %s\n",
               "brix_ReadArchive", run->arc.brix_archive ? run->arc.brix_archive : "");
    else
      brix_Log(BRIX_MSG_INFO, "%s: Recovered I/O error reading %s file: %s\n", "brix_BlockRead",
               loc->readWord, path ? path : "");
  }
  return ssize_t(got);
}

}  // namespace

// Fills the run's access size, stripe width and tape flag from the levels of xattr. The search
// ends at the first level whose 0x4 flag marks data, so widest covers the levels down to that one
// and no deeper. With widths 1 and 4 and the data first found on level 1, a stageFlag that stays
// set gives width 4 and level 1's access size; a cleared one gives width 1 and level 0's.
int brix_GetArchiveStripeInfo(brix_run_t* run, int stageFlag, const quor_xfileattr_t* xattr) {
  BRIX_TRACE_FUNCTION();
  int widest = 0, level = 0;
  bool found = false;
  for (level = 0; level < QUOR_MAX_LEVELS; level++) {
    widest = std::max(widest, int(xattr->SCAttrib[level].StripeWidth));
    if (xattr->SCAttrib[level].Flags & 0x4) {
      found = true;
      break;
    }
  }
  uint32_t op = run->opt.brix_function;
  // Create, copy and repack may go on with no data at any level; they then take the access size of
  // level 0. For other functions it is an error, and the run's three values stay untouched.
  if (!found && op != BOP_CREATE && op != BOP_COPY && op != BOP_REPACK) {
    brix_Log(BRIX_MSG_INFO, "[warning] internal error - no data at any level of hierarchy for %s\n", run->arc.brix_archive);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  static const uint32_t stagingOps[] = {2, 3, 4, 7, 9, 11, 13};
  // The caller's stageFlag counts only for the functions listed; for the rest it is dropped and
  // level 0 decides.
  if (std::find(std::begin(stagingOps), std::end(stagingOps), op) == std::end(stagingOps)) stageFlag = 0;
  int used = (stageFlag && found) ? level : 0;
  int width = stageFlag ? widest : int(xattr->SCAttrib[0].StripeWidth);
  run->arc.brix_optimum_access = int(xattr->SCAttrib[used].OptimumAccessSize);
  // A level may give width 0; the stored width is kept at 1 or more.
  run->arc.brix_archive_stripewidth = width > 0 ? width : 1;
  // found must be tested first: after a search without success level equals QUOR_MAX_LEVELS, one
  // past the last entry.
  run->arc.brix_archive_is_tape = found && !(xattr->SCAttrib[level].Flags & 0x1);
  if (run->opt.brix_debug_level >= 1)
    fprintf(stderr, "[debug]SC[%d] stripe width: %d optimum access size: %d, %s tape\n", used,
            run->arc.brix_archive_stripewidth, run->arc.brix_optimum_access, run->arc.brix_archive_is_tape ? "is" : "is NOT");
  return 0;
}

// A failed lookup gives a warning and 0, with no exit code set here, so a caller cannot tell it
// from a subsystem whose number is 0.
uint32_t brix_GetParentSubsysID(const char* path) {
  std::string parent = path ? path : "";
  if (parent.size() > 1025) parent.resize(1025);
  size_t slash = parent.rfind('/');
  // "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives ".".
  parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
  quor_fileattr_t attr;
  memset(&attr, 0, sizeof attr);
  int rc = quor_FileGetAttributes(parent.c_str(), &attr);
  if (rc != 0) {
    brix_Log(BRIX_MSG_WARNING, "%s: error %d trying to obtain subsys ID for directory %s\n",
             "brix_GetParentSubsysID", rc, parent.c_str());
    return 0;
  }
  return attr.Attrs.SubSystemId;
}

int brix_SetFamilyID(brix_run_t* run, const char* path, int familyId) {
  if (run->opt.brix_debug_level >= 2) fprintf(stderr, "/debug/setting family ID for %s to %d\n", path, familyId);
  quor_fileattr_t in, out;
  memset(&in, 0, sizeof in);
  memset(&out, 0, sizeof out);
  in.Attrs.FamilyId = unsigned(familyId);
  int rc = quor_FileSetAttributes(path, quor_fileattrbits_t(1) << 52, &in, &out);
  if (rc != 0)
    brix_Log(BRIX_MSG_WARNING, "%s: Error %d trying to set family ID %d for %s\n", "brix_SetFamilyID", rc, familyId,
             path);
  return rc;
}

// Having nothing to set counts as success: 0 comes back both when the option is off and when the
// lookup finds no time for the file. The two failing calls set different exit codes, BRIX_EX_OSERR
// for reading the attributes and BRIX_EX_SOFTWARE for setting the time.
int brix_ExpireSetExpiration(brix_run_t* run, const char* path) {
  static const char* fn = "brix_ExpireSetExpiration";
  if (!run->opt.brix_config_opts.EnableFileExpiration) {
    if (run->opt.brix_debug_level > 1)
      fprintf(stderr, "/debug/%s: Setting expiration times: disabled in brix_config_opts-not set for %s\n", fn, path);
    return 0;
  }
  quor_fileattr_t attr;
  memset(&attr, 0, sizeof attr);
  int rc = quor_FileGetAttributes(path, &attr);
  if (rc != 0) {
    brix_Log(BRIX_MSG_INFO, "*** %s: error %d on quor_FileGetAttributes call for '%s' - cannot set expiration\n", fn,
             rc, path);
    brix_SetExitCode(BRIX_EX_OSERR);
    return rc;
  }
  uint64_t when = 0;
  if (quorex_ExpireLookupTime(&attr.Attrs, &when) != 0) {
    if (run->opt.brix_debug_level > 1) fprintf(stderr, "/debug/%s: No expiration time defined for %s - not set\n", fn, path);
    return 0;
  }
  if (run->opt.brix_debug_level > 1) {
    time_t t = time_t(when);
    char date[32];
    ctime_r(&t, date);
    // ctime_r ends its 24 characters with a newline; the %24.24s leaves that out.
    fprintf(stderr, "/debug/%s: setting expiration time to %lu(%24.24s) for %s\n", fn, (unsigned long)when, date,
            path);
  }
  rc = ozugw_UdaSetExpiration(path, when);
  if (rc != 0) {
    brix_Log(BRIX_MSG_ERROR, "*** %s: error %d on ozugw_UdaSetExpiration call for '%s' - cannot set expiration\n", fn,
             rc, path);
    brix_SetExitCode(BRIX_EX_SOFTWARE);
    return rc;
  }
  return 0;
}

ssize_t brix_BlockRead(brix_run_t* run, int fd, const char* path, const brix_location_t* loc, size_t count, void* buffer) {
  return readLoop(run, fd, loc, count, buffer, false, path);
}

ssize_t brix_ReadArchive(brix_run_t* run, int fd, size_t count, void* buffer) {
  if (run->loc.brix_archive_loc->stream) fd = STDIN_FILENO;
  return readLoop(run, fd, run->loc.brix_archive_loc, count, buffer, true, run->arc.brix_archive);
}

// Unlike the reader this has no short result: it returns count once everything is written, or -1,
// after which part of the data may already be in the file.
ssize_t brix_BlockWrite(brix_run_t* run, int fd, const char* path, const brix_location_t* loc, size_t count,
                        const void* buffer) {
  static const char* fn = "brix_BlockWrite";
  const unsigned char* p = static_cast<const unsigned char*>(buffer);
  size_t done = 0;
  int eioStreak = 0;
  int zeroStreak = 0;
  bool hadEio = false;
  if (!path) path = "";
  while (done < count) {
    ssize_t n = loc->write(fd, p + done, count - done);
    if (n >= 0) {
      done += size_t(n);
      eioStreak = 0;
      // A device that keeps accepting nothing would hold the run for ever.
      if (n == 0 && ++zeroStreak > BRIX_MAX_ZERO_WRITES) {
        // Reached at the 101st zero-count write without progress. The place gave no error number,
        // so the message shows EIO.
        brix_SetExitCode(BRIX_EX_STORAGE);
        brix_Log(BRIX_MSG_ERROR, "%s: Error %d writing %d bytes to %s file: %s \n", fn, EIO,
                 int(count - done), loc->writeWord, path);
        return -1;
      }
      if (n > 0) zeroStreak = 0;
      continue;
    }
    int err = int(-n);
    // A full place is not a failure: the same bytes are tried again after each wait, with no limit
    // on the rounds, until space appears or the wait itself returns nonzero. The I/O error count
    // is not touched.
    if (err == ENOSPC) {
      brix_Log(BRIX_MSG_ERROR, "%s: NO SPACE writing to %s file: %s -delaying/retrying\n", fn,
               loc->spaceWord, path);
      if (brix_SleepUnlessShutdown(BRIX_NOSPACE_WAIT)) {
        brix_SetExitCode(BRIX_EX_STORAGE);
        return -1;
      }
      continue;
    }
    if (err == EINTR && run->brix_shutdown_signalled) {
      brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
    if (err == EAGAIN || err == EINTR) continue;
    if (err == EIO && ++eioStreak <= 5) {
      hadEio = true;
      continue;
    }
    brix_SetExitCode(BRIX_EX_STORAGE);
    brix_Log(BRIX_MSG_ERROR, "%s: Error %d writing %d bytes to %s file: %s \n", fn, err,
             int(count - done), loc->writeWord, path);
    return -1;
  }
  if (hadEio)
    brix_Log(BRIX_MSG_INFO, "%s: Recovered I/O error writing %s file: %s\n", fn,
             loc->spaceWord, path);
  return ssize_t(done);
}

const char* posToString(int origin) {
  switch (origin) {
    case SEEK_SET: return "SEEK_SET";
    case SEEK_CUR: return "SEEK_CUR";
    case SEEK_END: return "SEEK_END";
    default: return "???";
  }
}

const char* directionToString(int direction) {
  switch (direction) {
    case 0: return "QUOR_SET_OFFSET_FORWARD";
    case 1: return "QUOR_SET_OFFSET_BACKWARD";
    default: return "???";
  }
}

int brix_PositionFile(brix_run_t* run, int fd, const brix_location_t* loc, uint64_t offset, int origin, int direction,
                      uint64_t* newOffset) {
  return loc->seek(run, fd, offset, origin, direction, newOffset);
}

int brix_MakeAllSubdirs(char* path, mode_t mode, const brix_location_t* loc) { return loc->makeDirs(path, mode); }

int brix_CreateArchiveFile(brix_run_t* run) {
  BRIX_TRACE_FUNCTION();
  // Reset before the place creates the archive, so that values from an archive handled earlier in
  // the run do not linger.
  run->arc.brix_optimum_access = 0;
  run->arc.brix_archive_stripewidth = 1;
  run->arc.brix_archive_is_tape = 0;
  // A stream has no path, so there are no directories to make for it.
  if (!run->loc.brix_archive_loc->stream && (run->opt.brix_option_flags & BRIX_OPT_MAKE_DIRS)) {
    if (brix_MakeAllSubdirs(run->arc.brix_archive, 0777, run->loc.brix_archive_loc) != 0) {
      brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
  }
  return run->loc.brix_archive_loc->createArchive(run);
}

// Gives the file kind bits alone, without permissions. A caller must be ready for 0, which is no
// valid kind.
mode_t brix_StoredObjectMode(uint32_t type) {
  switch (type) {
    case 129:  // file
    case 131:  // hard link
      return S_IFREG;
    case 130:
      return S_IFLNK;
    case 132:  // directory
    case 133:  // junction
    case 134:  // fileset root
      return S_IFDIR;
    default:
      return 0;
  }
}

int brix_GetArchiveXAttrs(brix_run_t* run, struct stat* st) {
  BRIX_TRACE_FUNCTION();
  return run->loc.brix_archive_loc->archiveAttrs(run, st);
}

int brix_OpenArchiveFile(brix_run_t* run, int flags, struct stat* st) {
  BRIX_TRACE_FUNCTION();
  return run->loc.brix_archive_loc->openArchive(run, flags, st);
}

// The place's close returns a negative error number; it is turned into the usual -1 and errno
// here, so callers handle local and stored files alike.
int brix_CloseFile(int fd, const brix_location_t* loc) {
  int rc = loc->close(fd);
  if (rc >= 0) return 0;
  errno = -rc;
  return -1;
}

int brix_CheckFileTruncated(uint64_t archiveSize, const bif_entry_t* entry, int64_t ordinal) {
  // Directories and symbolic links carry no data blocks, so they pass unchecked.
  if (entry->bent_type != BTO_FILE && entry->bent_type != BTO_HARDLINK) return 0;
  // Offset and block count are in units of 512 bytes, archiveSize in bytes. A member at block 10
  // with 3 blocks ends at byte 6656: an archive of exactly 6656 bytes passes, one of 6655 does
  // not.
  if ((entry->bent_offset + entry->bent_blocks) * 512 > archiveSize) {
    brix_Log(BRIX_MSG_ERROR,
             "%s: detected trucated member file at index ordinal %ld offset: %lu filesize: %luarchive size: %lu\n",
             "brix_CheckFileTruncated", long(ordinal), (unsigned long)(entry->bent_offset * 512),
             (unsigned long)entry->bent_fsize, (unsigned long)archiveSize);
    return -1;
  }
  return 0;
}

// Since pread leaves the descriptor's own position alone, threads may share one descriptor here.
// End of file gives a short count, not an error, and a failure after some bytes still gives -1.
ssize_t brix_PreadFull(int fd, void* buf, size_t count, off_t offset) {
  size_t got = 0;
  while (got < count) {
    ssize_t n = pread(fd, static_cast<char*>(buf) + got, count - got, offset + off_t(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  return ssize_t(got);
}
