// The create operation: member list, temporary index with every member's
// block position, consistency record, archive, transfer, final index, and
// optionally the removal of the local member files.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <set>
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
#include "brix_index_copy.h"
#include "brix_pipeline.h"
#include "brix_run.h"
#include "core_keepattrs.h"
#include "brix_beside.h"
#include "brix_members.h"
#include "core_nametext.h"

namespace {

constexpr size_t INDEX_BATCH = 128;

double secondsOf(const struct timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

// Closes the archive in its place: 0, or -1 with errno set.
int closeArchive(brix_run_t* run) {
  int rc = run->loc.brix_archive_loc->close(run->arc.brix_archive_fd);
  if (rc < 0) errno = -rc;
  return rc < 0 ? -1 : 0;
}

const char* residencyWord(brix_run_t* run) { return run->loc.brix_archive_loc->name; }

// An archive and its index are written under temporary names beside the
// names asked for and renamed into place only once both are complete: a
// create that fails (a gateway lost, a full disk, a forced shutdown, a
// kill) leaves an archive and index already there as they were. Only what
// cannot be renamed over is written in place: a pipe, and a local device,
// FIFO, file of another user or file with other links. While staged,
// brix_archive, brix_archive_abs_path and brix_index_filename name the
// temporaries, so that every step between reaches them.
struct stagedNames {
  bool on = false;
  bool hadOld = false;         // an archive stood at the name asked for
  bool archiveMade = false;    // the temporaries were asked for
  bool indexMade = false;
  bool archivePlaced = false;  // the new archive has its name
  bool archiveLost = false;    // ... and another run's took it since
  bool indexPlaced = false;
  struct stat old = {};        // the local archive replaced
  std::string archive, abs, index;  // the names asked for
  std::string place;                // where the archive goes: a link's file
  std::string tmpArchive, tmpIndex;
};

int stagedRename(brix_run_t* run, const std::string& from, const std::string& to) {
  return run->loc.brix_archive_loc->rename(from.c_str(), to.c_str());
}

int stagedUnlink(brix_run_t* run, const std::string& path) {
  return run->loc.brix_archive_loc->unlink(path.c_str());
}

void swapName(char** global, const std::string& name) {
  char* copy = strdup(name.c_str());
  if (!copy) return;
  free(*global);
  *global = copy;
}

// Whether a local archive can be staged: a new file, or a regular file of
// the user's own with no other link (renamed over, it keeps its mode). A
// symbolic link is followed to the file it names (*place). A regular file
// that cannot be gives the reason in *why.
bool localStages(const std::string& archive, std::string* place, stagedNames* st, const char** why) {
  struct stat lst;
  if (lstat(archive.c_str(), &lst) != 0) return errno == ENOENT;
  if (stat(archive.c_str(), &st->old) != 0 || !S_ISREG(st->old.st_mode)) return false;
  if (st->old.st_uid != geteuid()) *why = "it belongs to another user";
  else if (st->old.st_nlink != 1) *why = "it has other links";
  if (*why) return false;
  if (S_ISLNK(lst.st_mode)) {
    char* real = realpath(archive.c_str(), nullptr);
    if (!real) return false;
    *place = real;
    free(real);
  }
  st->hadOld = true;
  return true;
}

// An archive that replaces another in place says so, as the shell's
// transfers do: a failure leaves it cut short.
void warnInPlace(const std::string& archive, const char* why) {
  brix_Log(BRIX_MSG_WARNING, "Archive file %s is written in place, as %s; a failure leaves it cut short\n",
           archive.c_str(), why);
}

std::string lastComponent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int stageNames(brix_run_t* run, stagedNames* st) {
  st->archive = run->arc.brix_archive;
  st->place = st->archive;
  if (run->loc.brix_archive_loc->stream) return 0;
  if (run->loc.brix_archive_loc->local) {
    const char* why = nullptr;
    if (!localStages(st->archive, &st->place, st, &why)) {
      if (why) warnInPlace(st->archive, why);
      return 0;
    }
  } else if (run->loc.brix_archive_loc->staged) {
    struct stat old;
    st->hadOld = run->loc.brix_archive_loc->stat(st->archive.c_str(), &old) == 0;
  } else {
    return 0;
  }
  st->abs = run->arc.brix_archive_abs_path ? run->arc.brix_archive_abs_path : run->arc.brix_archive;
  st->index = run->idx.brix_index_filename;
  const brix_location_t* loc = run->loc.brix_archive_loc;
  // A local index has its temporary already, renamed once the archive is
  // in place (indexAfterArchive); the others are copied to one of this.
  std::vector<std::string> beside = {st->place};
  if (!loc->local) beside.push_back(st->index);
  // What earlier runs left beside the archive and its index goes first.
  brix_SweepBeside(run, loc, beside);
  // No two temporaries of the run share a last component, so no spelling
  // of their directories (a link, "..") makes them one file: the one
  // renamed second would take the first's place.
  std::string taken = loc->local && run->idx.brix_tmpIndexFile ? lastComponent(run->idx.brix_tmpIndexFile) : "";
  std::string tmpAbs;
  for (int attempt = 0; attempt < 100; ++attempt) {
    st->tmpArchive = brix_NameBeside(loc, st->place, attempt);
    tmpAbs = brix_NameBeside(loc, st->abs, attempt);
    if (st->tmpArchive.empty() || lastComponent(st->tmpArchive) != taken) break;
  }
  if (!loc->local) {
    taken = lastComponent(st->tmpArchive);
    for (int attempt = 0; attempt < 100; ++attempt) {
      st->tmpIndex = brix_NameBeside(loc, st->index, attempt);
      if (st->tmpIndex.empty() || lastComponent(st->tmpIndex) != taken) break;
    }
  }
  // No temporary name fits beside them: written in place.
  if (st->tmpArchive.empty() || tmpAbs.empty() || (!loc->local && st->tmpIndex.empty())) {
    if (st->hadOld) warnInPlace(st->archive, "no temporary name beside it fits");
    st->hadOld = false;
    return 0;
  }
  swapName(&run->arc.brix_archive, st->tmpArchive);
  swapName(&run->arc.brix_archive_abs_path, tmpAbs);
  if (!loc->local) swapName(&run->idx.brix_index_filename, st->tmpIndex);
  st->on = strcmp(run->arc.brix_archive, st->tmpArchive.c_str()) == 0;
  if (st->on) run->arc.brix_archive_final = st->archive.c_str();
  return st->on ? 0 : -1;
}

// A local archive staged over an old one keeps what a write in place would
// have left it: group, mode, ACL and extended attributes. Where one cannot
// be given, the temporary goes and the old file is written in place, with
// the warning. 0, or -1 when the archive cannot be opened in its place.
int keepLocalAttributes(brix_run_t* run, stagedNames* st) {
  if (!st->on || !run->loc.brix_archive_loc->local || !st->hadOld || run->arc.brix_archive_fd < 0) return 0;
  std::string cannot;
  if (core_CarryLocalAttrs(AT_FDCWD, st->place.c_str(), run->arc.brix_archive_fd, &cannot) == 0) return 0;
  closeArchive(run);
  run->arc.brix_archive_fd = -1;
  stagedUnlink(run, st->tmpArchive);
  swapName(&run->arc.brix_archive, st->archive);
  swapName(&run->arc.brix_archive_abs_path, st->abs);
  run->arc.brix_archive_final = nullptr;
  st->on = st->archiveMade = st->hadOld = false;
  warnInPlace(st->archive, cannot.c_str());
  if (run->loc.brix_archive_loc->dropIndex) run->loc.brix_archive_loc->dropIndex(run->idx.brix_index_filename);
  return brix_CreateArchiveFile(run);
}

// Renames the finished archive into place. 0, or -1 after saying so.
int placeStagedArchive(brix_run_t* run, stagedNames* st) {
  static const char* fn = "brix_Create";
  if (!st->on) return 0;
  console_message("renaming Archive and Index files", "");
  int rc = stagedRename(run, st->tmpArchive, st->place);
  if (rc != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: error %d renaming new Archive file %s to %s\n", fn, rc, st->tmpArchive.c_str(),
             st->place.c_str());
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  st->archivePlaced = true;
  return 0;
}

// Renames the finished index into place beside the archive placed (a
// local one is renamed from its own temporary afterwards). 0, or -1 after
// saying what is where.
int placeStagedIndex(brix_run_t* run, stagedNames* st) {
  static const char* fn = "brix_Create";
  if (!st->on) return 0;
  int rc = st->tmpIndex.empty() ? 0 : stagedRename(run, st->tmpIndex, st->index);
  if (rc != 0) {
    // The index at the name is the replaced archive's: it goes, never to
    // be read beside the new one, and the new index is renamed once more.
    int gone = stagedUnlink(run, st->index);
    if (gone == 0 || gone == -ENOENT) rc = stagedRename(run, st->tmpIndex, st->index);
  }
  if (rc != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: error %d renaming new Index File %s to %s\n", fn, rc, st->tmpIndex.c_str(),
             st->index.c_str());
    brix_Log(BRIX_MSG_ERROR, "The new Archive file %s has its Index File under the name %s\n", st->archive.c_str(),
             st->tmpIndex.c_str());
    struct stat left;
    if (run->loc.brix_archive_loc->stat(st->index.c_str(), &left) == 0)
      brix_Log(BRIX_MSG_ERROR, "The Index File %s is that of the archive replaced: it does not describe %s\n",
               st->index.c_str(), st->archive.c_str());
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  st->indexPlaced = true;
  if (run->loc.brix_archive_loc->setExpiration) {
    run->loc.brix_archive_loc->setExpiration(run, st->abs.c_str());
    run->loc.brix_archive_loc->setExpiration(run, st->index.c_str());
  }
  return 0;
}

// Back to the names asked for. After a failure, what this run wrote under
// its temporary names goes (but an archive kept for a failed verify, and
// an index a placed archive needs), and the report says what is left.
void unstage(brix_run_t* run, stagedNames* st, bool failed, bool keepArchive) {
  if (!st->on) return;
  if (failed) {
    bool indexNeeded = st->archivePlaced && !st->archiveLost && !st->indexPlaced;
    std::vector<std::string> gone;
    if (st->archiveMade && !st->archivePlaced && !keepArchive) gone.push_back(st->tmpArchive);
    if (st->indexMade && !st->indexPlaced && !indexNeeded && !st->tmpIndex.empty()) gone.push_back(st->tmpIndex);
    for (const std::string& name : gone) {
      int rc = stagedUnlink(run, name);
      if (rc != 0 && rc != -ENOENT)
        brix_Log(BRIX_MSG_WARNING, "Error %d removing the unfinished %s; it is left in place\n", rc, name.c_str());
    }
    if (!st->archivePlaced && keepArchive)
      brix_Log(BRIX_MSG_INFO, "The new Archive file was left as %s\n", st->tmpArchive.c_str());
    if (!st->archivePlaced && st->hadOld)
      brix_Log(BRIX_MSG_INFO, "Archive file %s and its Index File %s are left as they were\n", st->archive.c_str(),
               st->index.c_str());
  }
  swapName(&run->arc.brix_archive, st->archive);
  swapName(&run->arc.brix_archive_abs_path, st->abs);
  swapName(&run->idx.brix_index_filename, st->index);
  run->arc.brix_archive_final = nullptr;
  st->on = false;
}

// Two creates of one archive at once each rename their archive, then their
// index, into place: one's index may then stand beside the other's archive.
// The archive at its name is looked at before the index goes beside it
// (another's there: this index stays out), and the pair once both are in
// place. Where the archive stands (place) and the index's name; 0, or -1
// after the messages.
int checkedIndexPlacement(brix_run_t* run, stagedNames* st, const std::string& place, const std::string& index,
                          const bif_consistency_t& own, bool check) {
  static const char* fn = "brix_Create";
  const brix_location_t* loc = run->loc.brix_archive_loc;
  if (check) {
    brix_TestHold("placing");
    if (brix_PlacingArchiveIsOwn(run, fn, place.c_str(), &own, "this run's") == 0) {
      st->archiveLost = true;
      return -1;
    }
    brix_TestHold("index-next");
  }
  if (placeStagedIndex(run, st) != 0) return -1;
  if (loc->local && brix_PipelineOf(loc)->placeIndex(run) != 0) return -1;
  if (check && brix_CheckPlacedPair(run, fn, place.c_str(), index.c_str(), &own, "this run's") != 0) return -1;
  return 0;
}

// The temporary index: a header, every member's entry with its block
// position (members that cannot be stored are left out and reported), the
// consistency member's entry, and the header again with the counts. The
// archive named among its own members is left out (*selfSkipped). 0 or -1.
int writeTempIndex(brix_run_t* run, bool* selfSkipped) {
  static const char* fn = "brix_Create";
  if (brix_CreateTmpIndexFile(run) != 0) return -1;
  if ((run->opt.brix_option_flags & BRIX_OPT_VERBOSE) || run->opt.brix_debug_level > 0)
    console_message("Writing temp index file to ", run->idx.brix_tmpIndexFile);
  if (brix_WriteIndexHeader(run, run->idx.brix_tmpIndexFD, brix_LocationOf(BRIX_LOCAL_FILE), run->idx.brix_tmpIndexFile, &run->idx.brix_index_hdr) != 0)
    return -1;
  // A small batch stays in cache between being built and being copied
  // into the file; a large one costs a page fault per page and cold copies.
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[INDEX_BATCH * BIF_ENTRY_SIZE]);
  unsigned char* entryBuf = buffer.get();
  if (!entryBuf) {
    brix_Log(BRIX_MSG_ERROR, "%s: Unable to allocate temporary index file buffer (%d entries=%d bytes) \n",
             fn, int(INDEX_BATCH), int(INDEX_BATCH * BIF_ENTRY_SIZE));
    brix_SetExitCode(BRIX_EX_NOMEM);
    return -1;
  }
  uint32_t used = 0, omitted = 0;
  size_t inBuf = 0;
  // The archive named among its own members is left out.
  std::set<std::string> prefixesTold;
  struct stat self;
  bool selfKnown = run->loc.brix_archive_loc->local && !run->loc.brix_archive_loc->stream && stat(run->arc.brix_archive, &self) == 0;
  for (int64_t i = 0; i < run->mem.brix_FileListEntries && !run->brix_shutdown_signalled; i++) {
    bif_entry_t entry;
    const brix_FileItem_t& member = run->mem.brix_FileList[i];
    if (selfKnown && member.haveStatInfo && member.dev == uint64_t(self.st_dev) && member.ino == uint64_t(self.st_ino)) {
      brix_Log(BRIX_MSG_WARNING, "%s: file is the archive; not dumped\n", core_NameText(member.filename).c_str());
      *selfSkipped = true;
      run->mem.brix_FileList[i].notArchived = 1;
      omitted++;
      continue;
    }
    if (brix_IndexFromFileItem(run, uint64_t(i), &run->mem.brix_FileList[i], &entry) != 0) {
      run->mem.brix_FileList[i].notArchived = 1;
      omitted++;
      continue;
    }
    const char* rest = nullptr;
    std::string stripped;
    if (brix_MemberStrippedPrefix(member.filename, &stripped, &rest) > 0) {
      // Told once for each prefix, as written.
      size_t whole = strlen(member.filename);
      bool inside = rest >= member.filename && rest <= member.filename + whole;
      std::string told(member.filename, inside ? size_t(rest - member.filename) : whole);
      // Leading "../" alone keeps its one line, as before.
      bool upsOnly = true;
      for (size_t i = 0; i < told.size() && upsOnly;) {
        if (told[i] == '/') {
          i++;
          continue;
        }
        upsOnly = told.compare(i, 2, "..") == 0 && (i + 2 == told.size() || told[i + 2] == '/');
        i += 2;
      }
      if (upsOnly) told = "../";
      if (prefixesTold.insert(told).second)
        fprintf(stderr, "%s: Removing leading `%s' from member names\n", "BRIX", told.c_str());
      brix_SetMemberStrippedPrefix(run, int64_t(used), stripped);
    }
    if (const char* dir = brix_FileItemDir(run, i)) brix_SetMemberDir(run, int64_t(used), dir);
    used++;
    run->arc.brix_archive_blocks += entry.bent_blocks;
    brix_SwapIndexEntry(&entry);
    memcpy(entryBuf + inBuf * BIF_ENTRY_SIZE, &entry, BIF_ENTRY_SIZE);
    if (++inBuf == INDEX_BATCH) {
      if (brix_BlockWrite(run, run->idx.brix_tmpIndexFD, run->idx.brix_tmpIndexFile, brix_LocationOf(BRIX_LOCAL_FILE), inBuf * BIF_ENTRY_SIZE,
                          entryBuf) != ssize_t(inBuf * BIF_ENTRY_SIZE)) {
        brix_Log(BRIX_MSG_ERROR, "Error writing %d index entries (%ld bytes) to file %s - aborting\n",
                 int(inBuf), long(inBuf * BIF_ENTRY_SIZE), run->idx.brix_tmpIndexFile);
        brix_SetExitCode(BRIX_EX_STORAGE);
        return -1;
      }
      inBuf = 0;
    }
  }
  if (run->brix_shutdown_signalled) return -1;
  if (inBuf > 0 &&
      brix_BlockWrite(run, run->idx.brix_tmpIndexFD, run->idx.brix_tmpIndexFile, brix_LocationOf(BRIX_LOCAL_FILE), inBuf * BIF_ENTRY_SIZE,
                      entryBuf) != ssize_t(inBuf * BIF_ENTRY_SIZE)) {
    brix_Log(BRIX_MSG_ERROR, "Error flushing %d index entries (%ld bytes) to file %s - aborting\n",
             int(inBuf), long(inBuf * BIF_ENTRY_SIZE), run->idx.brix_tmpIndexFile);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }

  // The consistency member follows the members; the archive ends with
  // one zero block after it.
  run->idx.brix_index_entries = used + 1;
  run->arc.brix_archive_blocks += 2 + 1;
  brix_BuildConsistencyHeader(run);
  if (brix_WriteConsistencyFile(run) != 0) return -1;
  run->idx.brix_index_entries = used;
  run->arc.brix_archive_blocks -= 3;
  char sizeText[32];
  snprintf(sizeText, sizeof sizeText, "%lu", (unsigned long)((run->arc.brix_archive_blocks + 3) * 512));
  brix_Log(BRIX_MSG_LOGONLY, "INFO: Archive file will be %s bytes, %d objects\n", sizeText,
           int(used + 1));
  if (run->opt.brix_debug_level > 0) {
    fprintf(stderr, "/debug/Index file written. %d ObjectEntries used, %d omitted. ", int(used),
            int(omitted));
    fprintf(stderr, "       Archive File will be %lu blocks (excluding consistency file)\n",
            (unsigned long)run->arc.brix_archive_blocks);
  }
  if (brix_WriteConsFileIndexEntry(run, run->idx.brix_tmpIndexFD) != 0) return -1;
  run->arc.brix_archive_blocks += 1;
  run->arc.brix_archive_filesize = run->arc.brix_archive_blocks * 512;
  brix_BuildIndexHeader(run);
  if (brix_WriteIndexHeader(run, run->idx.brix_tmpIndexFD, brix_LocationOf(BRIX_LOCAL_FILE), run->idx.brix_tmpIndexFile, &run->idx.brix_index_hdr) != 0)
    return -1;
  return 0;
}

// The closing line of a create that wrote its whole archive.
void reportCreated(brix_run_t* run, const struct timeval& startTv, const struct rusage& startRu,
                   double xferTime, int threadsUsed) {
  struct timeval nowTv;
  struct rusage nowRu;
  gettimeofday(&nowTv, nullptr);
  getrusage(RUSAGE_SELF, &nowRu);
  int64_t transferred = 0, failed = 0;
  brix_GetMemberFileXferSummary(run, &transferred, &failed);
  std::string line;
  char part[512];
  snprintf(part, sizeof part,
           "%s Create complete for %s. %lu bytes written for %ld member files, max threads: %d Transfer time: %.3f seconds ",
           "BRIX", brix_ArchiveShown(run), (unsigned long)run->arc.brix_archive_filesize,
           long(transferred - 1), threadsUsed,
           xferTime);
  line = part;
  if (xferTime >= 0.001) {
    snprintf(part, sizeof part, "(%.3f MB/s)", double(run->arc.brix_archive_filesize) / 1000000.0 / xferTime);
    line += part;
  }
  snprintf(part, sizeof part, " wallclock/user/sys: %.3f %.3f %.3f seconds",
           brix_DiffTimeval(&nowTv, &startTv),
           secondsOf(nowRu.ru_utime) - secondsOf(startRu.ru_utime),
           secondsOf(nowRu.ru_stime) - secondsOf(startRu.ru_stime));
  line += part;
  brix_LogMsg(BRIX_MSG_LOGONLY, BRIX_LOG_SELECT_MSG, line.c_str());
  if (run->opt.brix_debug_level > 0 || (run->opt.brix_option_flags & (BRIX_OPT_VERBOSE | BRIX_OPT_SLIGHTLY_VERBOSE))) {
    fprintf(stdout, "%s\n", line.c_str());
    fflush(stdout);
  }
}

// -H verify: the archive closed and read back against the temporary index.
// 0, or -1 (a failed verify keeps the new archive and the temporary index
// for a look, *keepArchive set).
int verifyCreated(brix_run_t* run, bool* keepArchive) {
  static const char* fn = "brix_Create";
  brix_SetProgramPhase(BTP_CREATE_VERIFYARCHIVE);
  if (run->arc.brix_archive_fd >= 0) {
    if (closeArchive(run) != 0) {
      brix_Log(BRIX_MSG_ERROR, "%s: (verify) Error %d closing %s Archive file %s\n", fn, errno, residencyWord(run),
               brix_ArchiveShown(run));
      run->arc.brix_archive_fd = -1;
      return -1;
    }
    run->arc.brix_archive_fd = -1;
  }
  brix_FinalizeMemberLists(run);
  if (brix_PostXferVerify(run) != 0) {
    if (!run->brix_shutdown_signalled) {
      brix_Log(BRIX_MSG_ERROR, "WARNING: verify failed for archive file %s\n", brix_ArchiveShown(run));
      brix_Log(BRIX_MSG_ERROR,
               "Temporary index file (%s) was left on this system to assist in troubleshooting the problem\n",
               run->idx.brix_tmpIndexFile);
      brix_SetExitCode(BRIX_EX_STORAGE);
      run->idx.brix_unlinkTmpIndexFile = 0;
      brix_KeepTmpIndex(run);
      *keepArchive = true;
    }
    return -1;
  }
  return 0;
}

// The closing line and exit code. A failed or forced run removes only what
// it made: its temporaries (unstage), never an archive or index it found.
// A create whose member files were not all removed as -H rmlocal asked
// (filesKept) says FAILED too, with the exit code the removal set. Whether
// the run was forced.
bool finishCreate(brix_run_t* run, int result, bool selfSkipped, bool filesKept) {
  static const char* fn = "brix_Create";
  brix_SetProgramPhase(BTP_SHUTDOWN);
  bool forced = run->brix_shutdown_signalled != 0;
  console_message("", "");  // the renaming line would show through the closing one
  // The archive left out of itself makes 1, unless a failure or a member
  // not stored as its file is (72, when it was read) set a code.
  if (selfSkipped && result == 0) brix_SetExitCode(BRIX_EX_NOTALL);
  // The line and the exit code agree, as every operation's do.
  if (result == 0 && !filesKept && run->brix_exit_code.load() == 0) {
    fprintf(stdout, "%s: BRIX SUCCESSFUL\n", "BRIX");
  } else {
    fprintf(stdout, forced && result != 0 ? "%s: BRIX FAILED DUE TO FORCED SHUTDOWN\n" : "%s: BRIX FAILED\n", "BRIX");
    brix_SetExitCode(BRIX_EX_STORAGE);
  }
  fflush(stdout);
  if (run->arc.brix_archive_fd >= 0) {
    if (closeArchive(run) != 0)
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d closing %s Archive file %s\n", fn, errno, residencyWord(run),
               brix_ArchiveShown(run));
    run->arc.brix_archive_fd = -1;
  }
  if (run->idx.brix_tmpIndexFD >= 0) {
    close(run->idx.brix_tmpIndexFD);
    run->idx.brix_tmpIndexFD = -1;
    // At debug level 2 and up a temporary index stays for inspection,
    // unless the run was forced; once it is the index in place, it stays.
    bool wanted = run->idx.brix_unlinkTmpIndexFile && (run->opt.brix_debug_level <= 1 || forced);
    if (wanted && run->idx.brix_tmpIndexFile) unlink(run->idx.brix_tmpIndexFile);
    else if (run->idx.brix_unlinkTmpIndexFile) brix_KeepTmpIndex(run);
  }
  return forced;
}

}  // namespace

int brix_Create(brix_run_t* run) {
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
  bool filesKept = false;
  core_ScopeExit atEnd([&] {
    bool forced = finishCreate(run, result, selfSkipped, filesKept);
    unstage(run, &staged, result != 0, keepStagedArchive && !forced);
  });
  if (getrusage(RUSAGE_SELF, &startRu) != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: error %d on getrusage call - terminating\n", fn, errno);
    brix_SetExitCode(BRIX_EX_OSERR);
    return -1;
  }
  run->arc.brix_archive_blocks = 0;
  run->arc.brix_archive_filesize = 0;
  run->idx.brix_tmpIndexFD = -1;
  run->idx.brix_unlinkTmpIndexFile = 1;
  if (run->opt.brix_verify_flags != 0 && run->loc.brix_archive_loc->stream) {
    // A piped archive cannot be read back; refuse before anything is
    // written rather than skip what was asked.
    brix_Log(BRIX_MSG_ERROR, "%s: a piped Archive File cannot be verified after its creation (-H verify)\n", fn);
    brix_SetExitCode(BRIX_EX_USAGE);
    return -1;
  }

  {
    int listed = brix_GenFilelist(run);
    if (listed != 0) {
      brix_Log(BRIX_MSG_ERROR, "[FATAL] error(s) generating filename list \n");
      brix_SetExitCode(BRIX_EX_NOINPUT);
      return -1;
    }
  }
  if (run->mem.brix_FileListEntries == 0) {
    brix_Log(BRIX_MSG_INFO, "refusing to create empty archive\n");
    brix_SetExitCode(BRIX_EX_EMPTY);
    result = 0;
    return 0;
  }
  if (brix_InitMemberFileLists(run, run->mem.brix_FileListEntries, 0) != 0) return -1;
  if (run->opt.brix_debug_level > 1) brix_DumpFileItemList(run);

  if (writeTempIndex(run, &selfSkipped) != 0) return -1;
  // The record this run's archive and index carry.
  const bif_consistency_t own = run->idx.brix_index_hdr.bif_cfinfo;

  if (stageNames(run, &staged) != 0) {
    brix_SetExitCode(BRIX_EX_NOMEM);
    return -1;
  }
  // An archive written in place loses its old index now; a staged one keeps
  // it until the new one takes its place.
  if (!staged.on && run->loc.brix_archive_loc->dropIndex) {
    if (run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/deleting index file [%s] if it exists.\n", run->idx.brix_index_filename);
    run->loc.brix_archive_loc->dropIndex(run->idx.brix_index_filename);
  }

  staged.archiveMade = staged.on;
  if (brix_CreateArchiveFile(run) != 0) return -1;
  if (keepLocalAttributes(run, &staged) != 0) return -1;
  console_message("", "");
  xferResult = brix_ArchivePipeline(run)->writeArchive(run, &xferTime, &threadsUsed);
  if (!staged.on && run->loc.brix_archive_loc->setExpiration)
    run->loc.brix_archive_loc->setExpiration(run, run->arc.brix_archive_abs_path ? run->arc.brix_archive_abs_path : run->arc.brix_archive);

  if (xferResult == 0) reportCreated(run, startTv, startRu, xferTime, threadsUsed);
  brix_LogFileTransfer(run, staged.on ? staged.abs.c_str() : run->arc.brix_archive_abs_path, BOP_CREATE, xferResult, run->loc.brix_archive_loc->residency,
                       BRIX_MEMBER_LOCAL,
                       run->arc.brix_archive_filesize, xferTime);
  if (xferResult != 0) return -1;

  if (run->opt.brix_verify_flags != 0 && verifyCreated(run, &keepStagedArchive) != 0) return -1;

  if (run->arc.brix_archive_fd >= 0) {
    // An archive whose close failed is not known to be whole: it never
    // takes the old one's place.
    bool closeFailed = !run->loc.brix_archive_loc->stream && closeArchive(run) != 0;
    if (closeFailed)
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d closing %s Archive file %s\n", fn, errno, residencyWord(run),
               brix_ArchiveShown(run));
    run->arc.brix_archive_fd = -1;
    if (closeFailed) {
      brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
  }
  brix_FinalizeMemberLists(run);
  brix_SetProgramPhase(BTP_CREATE_COPYINDEX);
  if (brix_CopyAndAdjustLocalIndex(run) != 0) return -1;
  staged.indexMade = staged.on;
  {
    const brix_location_t* loc = run->loc.brix_archive_loc;
    // The archive takes its name before its index: a local index is
    // renamed from its own temporary then, the others are copied to theirs
    // first.
    if (!loc->local && brix_PipelineOf(loc)->placeIndex(run) != 0) return -1;
    // A forced shutdown before the new pair has its names leaves the old one.
    if (staged.on && run->brix_shutdown_signalled) return -1;
    if (placeStagedArchive(run, &staged) != 0) return -1;
    // A piped archive, and a local device or FIFO written in place, cannot
    // be read back; -H nocfchk asks for no look at the consistency record.
    std::string place = staged.on ? staged.place : run->arc.brix_archive;
    std::string index = staged.on ? staged.index : run->idx.brix_index_filename;
    struct stat placed;
    bool check = !loc->stream && !(run->opt.brix_option_flags & BRIX_OPT_NOCFCHK) &&
                 (!loc->local || (stat(place.c_str(), &placed) == 0 && S_ISREG(placed.st_mode)));
    if (checkedIndexPlacement(run, &staged, place, index, own, check) != 0) return -1;
  }
  if ((run->opt.brix_option_flags & BRIX_OPT_RMLOCAL) && !run->brix_shutdown_signalled) {
    brix_SetProgramPhase(BTP_CREATE_RMLOCAL);
    filesKept = brix_RemoveMemberFiles(run, run->idx.brix_tmpIndexFD, brix_LocationOf(BRIX_LOCAL_FILE)) != 0;
  }
  result = 0;
  return result;
}
