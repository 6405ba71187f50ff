// The create operation: member list, temporary index with every member's
// block position, consistency record, archive, transfer, final index, and
// optionally the removal of the local member files.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "brix_extract.h"
#include "brix_blockio.h"
#include "brix_lfx.h"
#include "brix_store.h"
#include "brix_xfer.h"
#include "quor_api.h"
#include "brix_member_list.h"
#include "brix_index.h"

namespace {

constexpr size_t INDEX_BATCH = 128;

double secondsOf(const struct timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

// Closes the archive in its place: 0, or -1 with errno set.
int closeArchive() {
  int rc = brix_archive_loc->close(brix_archive_fd);
  if (rc < 0) errno = -rc;
  return rc < 0 ? -1 : 0;
}

const char* residencyWord() { return brix_archive_loc->name; }

// An archive in the store or on the gateway's disk, and its index, are
// written under temporary names beside the names asked for and renamed
// into place only once both are complete: a create that fails (a gateway
// lost, a forced shutdown) leaves an archive and index already there as
// they were. While staged, brix_archive, brix_archive_abs_path and
// brix_index_filename name the temporaries, so that every step between
// reaches them.
struct stagedNames {
  bool on = false;
  bool hadOld = false;         // an archive stood at the name asked for
  bool archiveMade = false;    // the temporaries were asked for
  bool indexMade = false;
  bool archivePlaced = false;  // the new archive has its name
  bool indexPlaced = false;
  std::string archive, abs, index;  // the names asked for
  std::string tmpArchive, tmpIndex;
};

// ".NAME.PID" beside path, as the index rewrites of delete name theirs.
std::string tempBeside(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + base + "." + std::to_string(getpid());
}

int stagedRename(const std::string& from, const std::string& to) {
  return brix_archive_loc->rename(from.c_str(), to.c_str());
}

int stagedUnlink(const std::string& path) { return brix_archive_loc->unlink(path.c_str()); }

void swapName(char** global, const std::string& name) {
  char* copy = strdup(name.c_str());
  if (!copy) return;
  free(*global);
  *global = copy;
}

int stageNames(stagedNames* st) {
  if (!brix_archive_loc->staged) return 0;
  st->archive = brix_archive;
  st->abs = brix_archive_abs_path ? brix_archive_abs_path : brix_archive;
  st->index = brix_index_filename;
  st->tmpArchive = tempBeside(st->archive);
  st->tmpIndex = tempBeside(st->index);
  struct stat old;
  st->hadOld = brix_archive_loc->stat(st->archive.c_str(), &old) == 0;
  swapName(&brix_archive, st->tmpArchive);
  swapName(&brix_archive_abs_path, tempBeside(st->abs));
  swapName(&brix_index_filename, st->tmpIndex);
  st->on = strcmp(brix_archive, st->tmpArchive.c_str()) == 0;
  if (st->on) brix_archive_final = st->archive.c_str();
  return st->on ? 0 : -1;
}

// Renames the finished archive, then its index, into place. 0, or -1 after
// saying what is where.
int placeStaged(stagedNames* st) {
  static const char* fn = "brix_Create";
  if (!st->on) return 0;
  console_message("renaming Archive and Index files", "");
  int rc = stagedRename(st->tmpArchive, st->archive);
  if (rc != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: error %d renaming new Archive file %s to %s\n", fn, rc, st->tmpArchive.c_str(),
             st->archive.c_str());
    brix_SetExitCode(72);
    return -1;
  }
  st->archivePlaced = true;
  rc = stagedRename(st->tmpIndex, st->index);
  if (rc != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: error %d renaming new Index File %s to %s\n", fn, rc, st->tmpIndex.c_str(),
             st->index.c_str());
    brix_Log(BRIX_MSG_ERROR, "The new Archive file %s has its Index File under the name %s\n", st->archive.c_str(),
             st->tmpIndex.c_str());
    brix_SetExitCode(72);
    return -1;
  }
  st->indexPlaced = true;
  if (brix_archive_loc->setExpiration) {
    brix_archive_loc->setExpiration(st->abs.c_str());
    brix_archive_loc->setExpiration(st->index.c_str());
  }
  return 0;
}

// Back to the names asked for. After a failure, what this run wrote under
// its temporary names goes (but an archive kept for a failed verify, and
// an index a placed archive needs), and the report says what is left.
void unstage(stagedNames* st, bool failed, bool keepArchive) {
  if (!st->on) return;
  if (failed) {
    bool indexNeeded = st->archivePlaced && !st->indexPlaced;
    std::vector<std::string> gone;
    if (st->archiveMade && !st->archivePlaced && !keepArchive) gone.push_back(st->tmpArchive);
    if (st->indexMade && !st->indexPlaced && !indexNeeded) gone.push_back(st->tmpIndex);
    for (const std::string& name : gone) {
      int rc = stagedUnlink(name);
      if (rc != 0 && rc != -ENOENT)
        brix_Log(BRIX_MSG_WARNING, "Error %d removing the unfinished %s; it is left in place\n", rc, name.c_str());
    }
    if (!st->archivePlaced && keepArchive)
      brix_Log(BRIX_MSG_INFO, "The new Archive file was left as %s\n", st->tmpArchive.c_str());
    if (!st->archivePlaced && st->hadOld)
      brix_Log(BRIX_MSG_INFO, "Archive file %s and its Index File %s are left as they were\n", st->archive.c_str(),
               st->index.c_str());
  }
  swapName(&brix_archive, st->archive);
  swapName(&brix_archive_abs_path, st->abs);
  swapName(&brix_index_filename, st->index);
  brix_archive_final = nullptr;
  st->on = false;
}

// The temporary index: a header, every member's entry with its block
// position (members that cannot be stored are left out and reported), the
// consistency member's entry, and the header again with the counts. The
// archive named among its own members is left out (*selfSkipped). 0 or -1.
int writeTempIndex(bool* selfSkipped) {
  static const char* fn = "brix_Create";
  if (brix_CreateTmpIndexFile() != 0) return -1;
  if ((brix_option_flags & BRIX_OPT_VERBOSE) || brix_debug_level > 0)
    console_message("Writing temp index file to ", brix_tmpIndexFile);
  if (brix_WriteIndexHeader(brix_tmpIndexFD, &brix_loc_local, brix_tmpIndexFile, &brix_index_hdr) != 0)
    return -1;
  // A small batch stays in cache between being built and being copied
  // into the file; a large one costs a page fault per page and cold copies.
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[INDEX_BATCH * BIF_ENTRY_SIZE]);
  unsigned char* entryBuf = buffer.get();
  if (!entryBuf) {
    brix_Log(BRIX_MSG_ERROR, "%s: Unable to allocate temporary index file buffer (%d entries=%d bytes) \n",
             fn, int(INDEX_BATCH), int(INDEX_BATCH * BIF_ENTRY_SIZE));
    brix_SetExitCode(78);
    return -1;
  }
  uint32_t used = 0, omitted = 0;
  size_t inBuf = 0;
  // The archive named among its own members is left out.
  bool upsTold = false;
  struct stat self;
  bool selfKnown = brix_archive_loc->local && !brix_archive_loc->stream && stat(brix_archive, &self) == 0;
  for (int64_t i = 0; i < brix_FileListEntries && !brix_shutdown_signalled; i++) {
    bif_entry_t entry;
    const brix_FileSpec_t& member = brix_FileList[i];
    if (selfKnown && member.haveStatInfo && member.dev == uint64_t(self.st_dev) && member.ino == uint64_t(self.st_ino)) {
      brix_Log(BRIX_MSG_WARNING, "%s: file is the archive; not dumped\n", member.filename);
      *selfSkipped = true;
      omitted++;
      continue;
    }
    if (brix_IndexFromFileSpec(uint64_t(i), &brix_FileList[i], &entry) != 0) {
      omitted++;
      continue;
    }
    const char* rest = nullptr;
    int ups = brix_MemberUpLevels(member.filename, &rest);
    if (ups > 0) {
      if (!upsTold)
        fprintf(stderr, "%s: Removing leading `../' from member names\n", "BRIX");
      upsTold = true;
      brix_SetMemberUpLevels(int64_t(used), ups);
    }
    if (const char* dir = brix_FileSpecDir(i)) brix_SetMemberDir(int64_t(used), dir);
    used++;
    brix_archive_blocks += entry.bent_blocks;
    brix_SwapIndexEntry(&entry);
    memcpy(entryBuf + inBuf * BIF_ENTRY_SIZE, &entry, BIF_ENTRY_SIZE);
    if (++inBuf == INDEX_BATCH) {
      if (brix_BlockWrite(brix_tmpIndexFD, brix_tmpIndexFile, &brix_loc_local, inBuf * BIF_ENTRY_SIZE,
                          entryBuf) != ssize_t(inBuf * BIF_ENTRY_SIZE)) {
        brix_Log(BRIX_MSG_ERROR, "Error writing %d index entries (%ld bytes) to file %s - aborting\n",
                 int(inBuf), long(inBuf * BIF_ENTRY_SIZE), brix_tmpIndexFile);
        brix_SetExitCode(72);
        return -1;
      }
      inBuf = 0;
    }
  }
  if (brix_shutdown_signalled) return -1;
  if (inBuf > 0 &&
      brix_BlockWrite(brix_tmpIndexFD, brix_tmpIndexFile, &brix_loc_local, inBuf * BIF_ENTRY_SIZE,
                      entryBuf) != ssize_t(inBuf * BIF_ENTRY_SIZE)) {
    brix_Log(BRIX_MSG_ERROR, "Error flushing %d index entries (%ld bytes) to file %s - aborting\n",
             int(inBuf), long(inBuf * BIF_ENTRY_SIZE), brix_tmpIndexFile);
    brix_SetExitCode(72);
    return -1;
  }

  // The consistency member follows the members; the archive ends with
  // one zero block after it.
  brix_index_entries = used + 1;
  brix_archive_blocks += 2 + 1;
  brix_BuildConsistencyHeader();
  if (brix_WriteConsistencyFile() != 0) return -1;
  brix_index_entries = used;
  brix_archive_blocks -= 3;
  char sizeText[32];
  snprintf(sizeText, sizeof sizeText, "%lu", (unsigned long)((brix_archive_blocks + 3) * 512));
  brix_Log(BRIX_MSG_LOGONLY, "INFO: Archive file will be %s bytes, %d objects\n", sizeText,
           int(used + 1));
  if (brix_debug_level > 0) {
    fprintf(stderr, "/debug/Index file written. %d ObjectEntries used, %d omitted. ", int(used),
            int(omitted));
    fprintf(stderr, "       Archive File will be %lu blocks (excluding consistency file)\n",
            (unsigned long)brix_archive_blocks);
  }
  if (brix_WriteConsFileIndexEntry(brix_tmpIndexFD) != 0) return -1;
  brix_archive_blocks += 1;
  brix_archive_filesize = brix_archive_blocks * 512;
  brix_BuildIndexHeader();
  if (brix_WriteIndexHeader(brix_tmpIndexFD, &brix_loc_local, brix_tmpIndexFile, &brix_index_hdr) != 0)
    return -1;
  return 0;
}

// The closing line of a create that wrote its whole archive.
void reportCreated(const struct timeval& startTv, const struct rusage& startRu, double xferTime, int threadsUsed) {
  struct timeval nowTv;
  struct rusage nowRu;
  gettimeofday(&nowTv, nullptr);
  getrusage(RUSAGE_SELF, &nowRu);
  int64_t transferred = 0, failed = 0;
  brix_GetMemberFileXferSummary(&transferred, &failed);
  std::string line;
  char part[512];
  snprintf(part, sizeof part,
           "%s Create complete for %s. %lu bytes written for %ld member files, max threads: %d Transfer time: %.3f seconds ",
           "BRIX", brix_ArchiveShown(), (unsigned long)brix_archive_filesize,
           long(transferred - 1), threadsUsed,
           xferTime);
  line = part;
  if (xferTime >= 0.001) {
    snprintf(part, sizeof part, "(%.3f MB/s)", double(brix_archive_filesize) / 1000000.0 / xferTime);
    line += part;
  }
  snprintf(part, sizeof part, " wallclock/user/sys: %.3f %.3f %.3f seconds",
           brix_DiffTimeval(&nowTv, &startTv),
           secondsOf(nowRu.ru_utime) - secondsOf(startRu.ru_utime),
           secondsOf(nowRu.ru_stime) - secondsOf(startRu.ru_stime));
  line += part;
  brix_LogMsg(BRIX_MSG_LOGONLY, BRIX_LOG_SELECT_MSG, line.c_str());
  if (brix_debug_level > 0 || (brix_option_flags & (BRIX_OPT_VERBOSE | BRIX_OPT_SLIGHTLY_VERBOSE))) {
    fprintf(stdout, "%s\n", line.c_str());
    fflush(stdout);
  }
}

// -H verify: the archive closed and read back against the temporary index.
// 0, or -1 (a failed verify keeps the new archive and the temporary index
// for a look, *keepArchive set).
int verifyCreated(bool* keepArchive) {
  static const char* fn = "brix_Create";
  brix_SetProgramPhase(BTP_CREATE_VERIFYARCHIVE);
  if (brix_archive_fd >= 0) {
    if (closeArchive() != 0) {
      brix_Log(BRIX_MSG_ERROR, "%s: (verify) Error %d closing %s Archive file %s\n", fn, errno, residencyWord(),
               brix_ArchiveShown());
      brix_archive_fd = -1;
      return -1;
    }
    brix_archive_fd = -1;
  }
  brix_FinalizeMemberLists();
  if (brix_PostXferVerify() != 0) {
    if (!brix_shutdown_signalled) {
      brix_Log(BRIX_MSG_ERROR, "WARNING: verify failed for archive file %s\n", brix_ArchiveShown());
      brix_Log(BRIX_MSG_ERROR,
               "Temporary index file (%s) was left on this system to assist in troubleshooting the problem\n",
               brix_tmpIndexFile);
      brix_SetExitCode(72);
      brix_unlinkTmpIndexFile = 0;
      *keepArchive = true;
    }
    return -1;
  }
  return 0;
}

// The closing line and exit code, and what a failed or forced run leaves:
// after a forced shutdown the archive and index it was writing go. Whether
// the run was forced.
bool finishCreate(int result, bool selfSkipped) {
  static const char* fn = "brix_Create";
  brix_SetProgramPhase(BTP_SHUTDOWN);
  bool forced = brix_shutdown_signalled != 0;
  console_message("", "");  // the renaming line would show through the closing one
  if (result == 0) {
    fprintf(stdout, "%s: BRIX SUCCESSFUL\n", "BRIX");
  } else {
    fprintf(stdout, forced ? "%s: BRIX FAILED DUE TO FORCED SHUTDOWN\n" : "%s: BRIX FAILED\n", "BRIX");
    brix_SetExitCode(72);
  }
  // The archive left out of itself makes 1, unless a failure or a member
  // not stored as its file is (72, when it was read) set a code.
  if (selfSkipped) brix_SetExitCode(1);
  fflush(stdout);
  // Only a regular file is removed after a forced shutdown: an archive
  // named as a device or FIFO (/dev/null, a tape) stays.
  struct stat ast;
  const brix_location_t* loc = brix_archive_loc;
  bool removable = forced && brix_archive && !loc->stream &&
                   (!loc->local || (stat(brix_archive, &ast) == 0 && S_ISREG(ast.st_mode)));
  if (brix_archive_fd >= 0) {
    if (closeArchive() != 0)
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d closing %s Archive file %s\n", fn, errno, residencyWord(),
               brix_ArchiveShown());
    brix_archive_fd = -1;
  }
  if (removable) loc->unlink(brix_archive);
  if (brix_tmpIndexFD >= 0) {
    close(brix_tmpIndexFD);
    brix_tmpIndexFD = -1;
    // At debug level 2 and up a temporary index stays for inspection.
    bool wanted = brix_unlinkTmpIndexFile && brix_debug_level <= 1;
    if ((wanted || forced) && brix_tmpIndexFile) unlink(brix_tmpIndexFile);
  }
  if (forced && !loc->stream && brix_index_filename) loc->unlink(brix_index_filename);
  return forced;
}

}  // namespace

int brix_Create(void) {
  BRIX_TRACE_FUNCTION();
  static const char* fn = "brix_Create";
  int result = -1;
  struct timeval startTv;
  struct rusage startRu;
  gettimeofday(&startTv, nullptr);
  double xferTime = 0;
  int threadsUsed = 0;
  int xferResult = -1;
  bool selfSkipped = false;
  stagedNames staged;
  bool keepStagedArchive = false;
  if (getrusage(RUSAGE_SELF, &startRu) != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: error %d on getrusage call - terminating\n", fn, errno);
    brix_SetExitCode(71);
    goto endSequence;
  }
  brix_archive_blocks = 0;
  brix_archive_filesize = 0;
  brix_tmpIndexFD = -1;
  brix_unlinkTmpIndexFile = 1;
  if (brix_verify_flags != 0 && brix_archive_loc->stream) {
    // A piped archive cannot be read back; refuse before anything is
    // written rather than skip what was asked.
    brix_Log(BRIX_MSG_ERROR, "%s: a piped Archive File cannot be verified after its creation (-H verify)\n", fn);
    brix_SetExitCode(64);
    goto endSequence;
  }

  {
    int listed = brix_GenFilelist();
    if (listed != 0) {
      brix_Log(BRIX_MSG_ERROR, "[FATAL] error(s) generating filename list \n");
      brix_SetExitCode(66);
      goto endSequence;
    }
  }
  if (brix_FileListEntries == 0) {
    brix_Log(BRIX_MSG_INFO, "refusing to create empty archive\n");
    brix_SetExitCode(2);
    result = 0;
    goto endSequence;
  }
  if (brix_InitMemberFileLists(brix_FileListEntries, 0) != 0) goto endSequence;
  if (brix_debug_level > 1) brix_DumpFileSpecList();

  if (writeTempIndex(&selfSkipped) != 0) goto endSequence;

  if (stageNames(&staged) != 0) {
    brix_SetExitCode(78);
    goto endSequence;
  }
  if (brix_debug_level > 0) fprintf(stderr, "/debug/deleting index file [%s] if it exists.\n", brix_index_filename);
  if (brix_archive_loc->dropIndex) brix_archive_loc->dropIndex(brix_index_filename);

  staged.archiveMade = staged.on;
  if (brix_CreateArchiveFile() != 0) goto endSequence;
  console_message("", "");
  xferResult = brix_archive_loc->writeArchive(&xferTime, &threadsUsed);
  if (!staged.on && brix_archive_loc->setExpiration)
    brix_archive_loc->setExpiration(brix_archive_abs_path ? brix_archive_abs_path : brix_archive);

  if (xferResult == 0) reportCreated(startTv, startRu, xferTime, threadsUsed);
  brix_LogFileTransfer(staged.on ? staged.abs.c_str() : brix_archive_abs_path, BOP_CREATE, xferResult, brix_archive_loc->residency,
                       BRIX_MEMBER_LOCAL,
                       brix_archive_filesize, xferTime);
  if (xferResult != 0) goto endSequence;

  if (brix_verify_flags != 0 && verifyCreated(&keepStagedArchive) != 0) goto endSequence;

  if (brix_archive_fd >= 0) {
    if (!brix_archive_loc->stream && closeArchive() != 0)
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d closing %s Archive file %s\n", fn, errno, residencyWord(),
               brix_ArchiveShown());
    brix_archive_fd = -1;
  }
  brix_FinalizeMemberLists();
  brix_SetProgramPhase(BTP_CREATE_COPYINDEX);
  if (brix_CopyAndAdjustLocalIndex() != 0) goto endSequence;
  staged.indexMade = staged.on;
  if (brix_archive_loc->placeIndex() != 0 || placeStaged(&staged) != 0) goto endSequence;
  if ((brix_option_flags & BRIX_OPT_RMLOCAL) && !brix_shutdown_signalled) {
    brix_SetProgramPhase(BTP_CREATE_RMLOCAL);
    brix_RemoveMemberFiles(brix_tmpIndexFD, &brix_loc_local);
  }
  result = 0;

endSequence:
  bool forced = finishCreate(result, selfSkipped);
  unstage(&staged, result != 0, keepStagedArchive && !forced);
  return result;
}
