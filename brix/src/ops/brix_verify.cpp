// The verify operation (-K) and the check right after a create: pass 1
// gathers the entries to check into ranges, pass 2 checks the consistency
// file and verifies each range (brix_VerifyFileRange); the counters become
// the summary, the per-kind lines and the exit code.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "brix_extract.h"
#include "brix_blockio.h"
#include "brix_xfer.h"
#include "brix_store_file.h"
#include "brix_member_list.h"
#include "brix_pipeline.h"
#include "brix_run.h"
#include "core_nametext.h"
#include "brix_members.h"

namespace {

// Turns a timeval into seconds as a double, so user and system times can be subtracted: 2 s and
// 500000 us give 2.5.
double secondsOf(const struct timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

// Adds the four object counters that act() in the range walk raises on a member's first block, so
// a member of any other type does not show in the total.
int64_t objectTotal(const verifyStats_t* s) {
  return s->totalFileObjects + s->totalDirObjects + s->totalHardLinkObjects + s->totalSymlinkObjects;
}

// Takes the start marks for the times in the summary line. On a getrusage failure the exit code is
// set here, and both callers return at once, before any file has been opened for the check.
bool startClock(verifyStats_t* s, const char* fn) {
  gettimeofday(&s->startTv, nullptr);
  if (getrusage(RUSAGE_SELF, &s->startRu) != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: error %d on getrusage call - terminating\n", fn, errno);
    brix_SetExitCode(BRIX_EX_OSERR);
    return false;
  }
  return true;
}

// Takes the end marks. It has to run before displayErrorStats, which subtracts the start marks
// from them; the early returns of both operations print no summary and so skip it.
void stopClock(verifyStats_t* s) {
  gettimeofday(&s->endTv, nullptr);
  getrusage(RUSAGE_SELF, &s->endRu);
}

// Reports that the archive's size on storage differs from the size its index recorded. It only
// logs and sets the exit code; the caller has to return. The index file name may be null, hence
// the fallback in the argument list.
void sizeMismatch(brix_run_t* run, uint64_t real, uint64_t recorded) {
  brix_Log(BRIX_MSG_ERROR, "[FATAL] Archive file %s size = %lu\n       is inconsistent with size of %lu from Index File %s\n",
           run->arc.brix_archive, (unsigned long)real, (unsigned long)recorded,
           run->idx.brix_index_filename ? run->idx.brix_index_filename : "");
  brix_SetExitCode(BRIX_EX_STORAGE);
}

}  // namespace

// The one place that defines the error total: the summary's leading word, the quiet-mode test, the
// exit code and the result of the check after a create are all taken from this sum.
int64_t brix_VerifyErrorTotal(const verifyStats_t* s) {
  return s->indexErrors + s->tarHdrErrors + s->dirErrors + s->fileErrors + s->crcErrors + s->compareErrors;
}

// Called after each verified range rather than once at the end, so errors already counted reach
// the exit code even when a later range aborts the run.
int64_t setExitCodeIfErrors(const verifyStats_t* s) {
  int64_t total = brix_VerifyErrorTotal(s);
  if (total > 0) brix_SetExitCode(BRIX_EX_DATAERR);
  return total;
}

// Writes the summary line and one line for each error kind that occurred. Both clock marks must
// have been taken. The line always goes to the log; the terminal output depends on the errors and
// options.
void displayErrorStats(brix_run_t* run, FILE* out, const verifyStats_t* s) {
  int64_t errors = brix_VerifyErrorTotal(s);
  char line[600];
  // snprintf cuts the line at the buffer's size instead of running past it. User and system times
  // are differences of process totals, so work done before startClock is left out.
  snprintf(line, sizeof line,
           "%s: Verify complete. %ld total errors, %ld total objects (%ld Files,%ld Dirs,%ld Hard Links,%ld symlinks) wallclock/user/sys: %.3f %.3f %.3f seconds",
           errors == 0 ? "BRIX" : "ERROR", long(errors), long(objectTotal(s)), long(s->totalFileObjects),
           long(s->totalDirObjects), long(s->totalHardLinkObjects), long(s->totalSymlinkObjects),
           brix_DiffTimeval(&s->endTv, &s->startTv), secondsOf(s->endRu.ru_utime) - secondsOf(s->startRu.ru_utime),
           secondsOf(s->endRu.ru_stime) - secondsOf(s->startRu.ru_stime));
  brix_LogMsg(BRIX_MSG_LOGONLY, BRIX_LOG_SELECT_MSG, line);
  // With no errors, no debug level and neither verbose option the operation stays quiet on the
  // terminal. The log has its line already, which is why the logging comes before this return.
  if (errors == 0 && run->opt.brix_debug_level == 0 && !(run->opt.brix_option_flags & (BRIX_OPT_VERBOSE | BRIX_OPT_SLIGHTLY_VERBOSE)))
    return;
  fprintf(out, "%s\n", line);
  struct row {
    int64_t count;
    // A printf format with exactly one %ld, filled with count below; a new row must keep to that,
    // as the compiler cannot check a format taken from a table.
    const char* text;
    // Selects the message class for the log: directory errors go out as BRIX_MSG_BRIX, the other
    // kinds as BRIX_MSG_ERROR.
    bool dir;
  } rows[] = {{s->crcErrors, " ....... %ld CRC Errors", false},
              {s->compareErrors, " ....... %ld Compare Errors", false},
              {s->tarHdrErrors, " ....... %ld Tar Header Errors", false},
              {s->indexErrors, " .......  %ld Index Entry Errors", false},
              {s->fileErrors, " ....... %ld local file open/read error(s)]", false},
              {s->dirErrors, " ....... %ld Directory entry errors", true},
              {s->symlinkErrors, " ....... %ld Symbolic Link errors", false}};
  for (const row& r : rows) {
    if (r.count <= 0) continue;
    char text[200];
    snprintf(text, sizeof text, r.text, long(r.count));
    fprintf(out, "%s:  %s\n", "BRIX", text);
    brix_Log(r.dir ? BRIX_MSG_BRIX : BRIX_MSG_ERROR, "%s:  %s\n", "BRIX", text);
  }
  fflush(out);
}

// Returns 0 only when nothing was selected or the run's exit code is still 0 at the end. The many
// early returns rely on atEnd for closing files, freeing the ranges and printing the closing line.
int brix_Verify(brix_run_t* run) {
  BRIX_TRACE_FUNCTION();
  static const char* fn = "brix_Verify";
  // Starts as failure, so an early return needs no assignment of its own; a path that succeeds
  // must set it before returning, because atEnd prints this variable and not the returned value.
  int result = -1;
  int archiveFd = -1, indexFd = -1;
  ix_List_t ranges;
  verifyStats_t stats = {};
  // When stdout is chosen as a data target, the summary and the closing line move to stderr so
  // that they do not mix with it.
  FILE* listFile = (run->opt.brix_option_flags & BRIX_OPT_TO_STDOUT) ? stderr : stdout;
  // Captures by reference and runs at every return below, so it sees the final result and
  // whichever descriptors were opened by then. A descriptor still at -1 is passed over.
  core_ScopeExit atEnd([&] {
    fflush(stdout);
    brix_PrintClosingLine(listFile, result);
    fflush(listFile);
    if (archiveFd >= 0 && brix_CloseFile(archiveFd, run->loc.brix_archive_loc) != 0)
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d closing %s Archive file %s\n", fn, errno, run->loc.brix_archive_loc->name, run->arc.brix_archive);
    if (indexFd >= 0 && brix_CloseFile(indexFd, brix_IndexLoc(run)) != 0)
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d closing %sindex file %s\n", fn, errno, brix_IndexLoc(run)->name, run->idx.brix_index_filename);
    brix_FreeIxList(&ranges);
    brix_LocalReadRelease(run);
    console_message("", "");
  });
  if (!startClock(&stats, fn)) return -1;
  // The list of names must exist before pass 1, which asks brix_IndexEntryWasSelected about the
  // entries when the list is not empty.
  if (brix_GenFilelist(run) != 0) return -1;
  // The ranges are read at given offsets after the index has been walked, which a piped archive
  // does not offer, so a stream is refused before anything is opened.
  if (run->loc.brix_archive_loc->stream) {
    brix_Log(BRIX_MSG_ERROR, "%s: please use regular tar to read piped Archive Files\n", fn);
    return -1;
  }
  {
    struct stat st;
    if (brix_GetArchiveXAttrs(run, &st) != 0) return -1;
    if (brix_ArchiveStripes(run) != 0) return -1;
    console_message("reading index file", "");
    indexFd = brix_OpenRunIndex(run, O_RDONLY);
    if (indexFd < 0) return -1;
    uint64_t real = uint64_t(st.st_size);
    uint64_t recorded = run->idx.brix_index_hdr.bif_cfinfo.bif_tarsize;
    // Any difference, larger or smaller, ends the run: the block addresses in the index are only
    // meaningful for an archive of exactly the recorded size.
    if (recorded != real) {
      sizeMismatch(run, real, recorded);
      return -1;
    }
    run->arc.brix_archive_filesize = real;
    // Tar counts in 512-byte blocks: an archive of 10240 bytes has 20.
    run->arc.brix_archive_blocks = real / 512;
    if (brix_CheckIndexEntries(run, indexFd, brix_IndexLoc(run), real) != 0) return -1;
    bool nonBrix = (run->idx.brix_index_hdr.bif_flags & BIF_FLAG_NOT_BRIX) != 0;
    uint64_t entries = run->idx.brix_index_entries;
    // For an index made by brix the last entry is left out of the walk: with 10 entries, 9 are
    // visited. The consistency file is checked on its own in pass 2. An index flagged as not from
    // brix is walked to its end.
    uint64_t visit = nonBrix ? entries : entries - 1;
    if (brix_IndexReadInit(run) != 0) return -1;

    brix_SetProgramPhase(BTP_VERIFY_PASS1);
    if (run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO) brix_StatusMsg(0, "Opening Files");
    bool relNoted = false;
    brix_IndexLayout layout;
    layout.on = !nonBrix;
    // Declared outside the loop because the test after it compares n with visit to tell a complete
    // walk from one that stopped early.
    uint64_t n = 0;
    for (; n < visit && !run->brix_shutdown_signalled; n++) {
      if (run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO) brix_StatusMsg(0, "Reading index entry %ld", long(n + 1));
      bif_entry_t* e = nullptr;
      int endFlag = 0;
      if (brix_IndexFileRead(run, indexFd, brix_IndexLoc(run), 0, &e, &endFlag) != 0) return -1;
      if (endFlag) break;
      // The mark is looked at in the first entry only. memcmp takes exactly 8 bytes, so the field
      // needs no terminating null.
      if (n == 0 && memcmp(e->bent_sanity, "BRIX_IDX", 8) != 0) {
        brix_Log(BRIX_MSG_ERROR, "Hmmm- %s does not appear to be a file created by brix.\n", run->idx.brix_index_filename);
        brix_SetExitCode(BRIX_EX_STORAGE);
        return -1;
      }
      // Comes before every skip below, so the layout check also sees deleted, unselected and
      // unrecognized entries. Moving it after a continue would leave holes in what it is given.
      if (brix_IndexLayoutTake(run, &layout, e, n) != 0) return -1;
      // An ordered comparison, not a bit test: BENT_FLAG_DELETED and any greater flag value drop
      // the entry from the ranges.
      if (e->bent_flags >= BENT_FLAG_DELETED) {
        if (run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/skipping deleted or phantom index entry %ld\n", long(n + 1));
        continue;
      }
      // An empty file list means that no names were given, and then the whole archive is verified.
      if (run->mem.brix_FileListEntries > 0 && !brix_IndexEntryWasSelected(run, e)) continue;
      // The entry is logged and left out of the ranges, and the walk goes on with the next one.
      if (e->bent_type == BTO_UNKNOWN || e->bent_type >= BTO_BAD_TYPE) {
        brix_Log(BRIX_MSG_ERROR, "Cannot verify unrecognized object type: %d Index Entry %ld\n", int(e->bent_type),
                 long(n + 1));
        continue;
      }
      char path[300];
      brix_FormIxEntryPathname(e, path);
      // Looks only for names that would vanish once made relative. "/" or "//" leaves nothing
      // after the slashes and is skipped; "/a/b" passes. The path that is really used is built
      // later, in loadEntry.
      if ((run->opt.brix_option_flags & BRIX_OPT_RELPATHS) && path[0] == '/') {
        if (run->opt.brix_debug_level >= 1 && !relNoted) {
          fprintf(stderr, "%s: will convert absolute to relative path names\n", "BRIX");
          relNoted = true;
        }
        const char* rest = path;
        while (*rest == '/') rest++;
        if (!*rest) {
          if (run->opt.brix_debug_level > 0) fprintf(stderr, "Skipping standalone root directory: [%s]\n",
                                            core_NameText(path).c_str());
          continue;
        }
      }
      // Answer 2 skips this entry, 3 takes it and stops asking, 4 ends the selection but keeps the
      // ranges gathered so far; any other answer takes the entry.
      if (run->opt.brix_option_flags & BRIX_OPT_INTERACTIVE) {
        console_message("", "");
        int answer = brix_GetYesNo("extract", nullptr, core_NameText(path).c_str());
        if (answer == 2) continue;
        if (answer == 4) break;
        if (answer == 3) run->opt.brix_option_flags &= ~BRIX_OPT_INTERACTIVE;
      }
      // Checked against the real size before the entry joins a range, so that pass 2 does not ask
      // for bytes beyond the end of the archive.
      if (!brix_MemberInsideArchive(e, real)) {
        brix_Log(BRIX_MSG_ERROR,
                 "Fatal: Index entry %ld (member file %s) extends past end of archive\n- must recreate index with 'brix -X' command\n",
                 long(n + 1), core_NameText(path).c_str());
        brix_SetExitCode(BRIX_EX_STORAGE);
        return -1;
      }
      // The block count decides how far the walk in pass 2 moves for this member. A count that
      // does not fit the size would put the following members out of step, so the run ends here.
      if (!brix_MemberBlocksFit(e)) {
        brix_Log(BRIX_MSG_ERROR,
                 "Fatal: Index entry %ld (member file %s) has %u blocks for %lu bytes\n- must recreate index with 'brix -X' command\n",
                 long(n + 1), core_NameText(path).c_str(), unsigned(e->bent_blocks), (unsigned long)e->bent_fsize);
        brix_SetExitCode(BRIX_EX_STORAGE);
        return -1;
      }
      if (brix_AddIxListEntry(run, &ranges, e, n, 0) != 0) {
        brix_Log(BRIX_MSG_ERROR, "Fatal malloc error creating index entry list\n");
        return -1;
      }
    }
    // The loop also ends on a signal, and a partly gathered list must not be taken for the user's
    // selection.
    if (run->brix_shutdown_signalled) return -1;
    // The closing layout check makes sense only after a full walk. A break on the end flag or on
    // answer 4 leaves n below visit and skips it.
    if (n == visit && brix_IndexLayoutEnd(run, &layout, indexFd, brix_IndexLoc(run), n) != 0) return -1;
    // A selection that matches nothing counts as success. No summary is printed, but atEnd still
    // writes the closing line with result 0.
    if (!ranges.head) {
      if (run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/ no index entries were selected for verifying \n");
      result = 0;
      return 0;
    }

    brix_SetProgramPhase(BTP_VERIFY_PASS2);
    if (run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO) {
      brix_StatusMsg(1, "VERIFY-OPEN_FILES");
      brix_StatusMsg(1, "Pass2 - Opening files");
    }
    console_message("Opening archive file", "");
    struct stat ast;
    brix_NoteTapeFetch(run);
    archiveFd = brix_OpenArchiveFile(run, O_RDONLY, &ast);
    if (archiveFd >= 0 && brix_ArchiveStripes(run) != 0) return -1;
    if (archiveFd < 0) return -1;
    if (run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO) brix_StatusMsg(0, "Pass2 - Verify Consistency File");
    if (nonBrix) {
      brix_Log(BRIX_MSG_INFO, "Archive file %s was not created by BRIX - skipping consistency file check\n", run->arc.brix_archive);
    } else if (brix_VerifyConsistencyFile(run, archiveFd, run->loc.brix_archive_loc, indexFd, brix_IndexLoc(run)) != 0) {
      return -1;
    }
    // Pass 1 and the consistency check have both moved the index position, so the verification
    // starts again from a known place.
    if (brix_IndexFileRewind(run, indexFd, brix_IndexLoc(run)) != 0) {
      brix_Log(BRIX_MSG_ERROR, "Fatal error rewinding index file. Cannot continue...\n");
      return -1;
    }
    console_message("Verifying archive file entries", "");
    // A stored index is read where it lies, but not by the callback while
    // a range read holds the connection: the entries of each piece of a
    // range are read ahead, together with those of the ranges that follow
    // within one index buffer.
    bool inPlace = !brix_IndexLoc(run)->local;
    // Lives outside both loops, so brix_IxListReadAhead gets back on each call what it left there
    // on the one before.
    const ix_ListEntry_t* far = nullptr;
    for (ix_ListEntry_t* r = ranges.head; r; r = r->next) {
      if (run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO)
        brix_StatusMsg(0, "Pass2 - Read Index Group %ld-%ld", long(r->ixStart), long(r->ixEnd));
      // block and done advance together over the pieces of one range. Say entries 100 to 399 cover
      // blocks 1000 to 5000 and the first hold returns 200 entries ending at block 4200: the
      // second piece then starts at entry 300, block 4200, with 100 entries left.
      uint64_t block = r->ixStartBlock;
      for (uint64_t done = 0; done < r->ixCount;) {
        uint64_t n = r->ixCount - done, first = block, endBlock = r->ixEndBlock;
        uint64_t ahead = inPlace ? brix_IxListReadAhead(r, &far, r->ixStart + done, BRIX_INDEX_BUFENTRIES) : 0;
        // For a stored index the hold may lower n and fills in the blocks of that piece. For a
        // local index n, first and endBlock keep their initial values, so the whole range is
        // verified in one turn of the loop.
        int rc = inPlace ? brix_IndexFileHold(run, indexFd, brix_IndexLoc(run), r->ixStart + done, n, ahead, &n, &first, &endBlock)
                         : brix_IndexFilePosition(run, indexFd, brix_IndexLoc(run), r->ixStart);
        // A piece must start exactly where the last one ended and must not pass the end of the
        // range. Otherwise entries and archive data would be paired wrongly, so the run stops.
        if (rc != 0 || first != block || endBlock > r->ixEndBlock) {
          brix_IndexFileRelease(run);
          brix_Log(BRIX_MSG_ERROR, "%s: Fatal error positioning index file to entry %ld.\n", fn,
                   long(r->ixStart + done));
          return -1;
        }
        rc = brix_VerifyFileRange(run, BRIX_VFY_NAMED_DIRS, archiveFd, run->loc.brix_archive_loc, indexFd, brix_IndexLoc(run), r->ixStart + done, n,
                                  first, endBlock, &stats);
        // Released before rc is tested, so a failed range does not leave its entries held.
        brix_IndexFileRelease(run);
        if (rc != 0) return -1;
        done += n;
        block = endBlock;
      }
      setExitCodeIfErrors(&stats);
    }
  }
  stopClock(&stats);
  displayErrorStats(run, listFile, &stats);
  // Taken from the exit code and not from the error total, because some mismatches, such as a
  // differing mode or owner in a tar header, set the exit code without raising a counter.
  result = run->brix_exit_code;
  return result == 0 ? 0 : -1;
}

// Works on the state the create left in run: the temporary index, the archive size and block
// count, and the transfer results of the members. It returns 0 only if no error was counted and no
// step failed.
int brix_PostXferVerify(brix_run_t* run) {
  static const char* fn = "brix_PostXferVerify";
  int result = -1;
  int archiveFd = -1;
  ix_List_t ranges;
  verifyStats_t stats = {};
  FILE* listFile = (run->opt.brix_option_flags & BRIX_OPT_TO_STDOUT) ? stderr : stdout;
  // The create's own index is a local temporary file, whatever the
  // archive's residency; the stored copy is made only after this check.
  const brix_location_t* ixRes = brix_LocationOf(BRIX_LOCAL_FILE);
  // Borrowed from the create. It is not closed here, since the temporary index is still needed
  // afterwards.
  int indexFd = run->idx.brix_tmpIndexFD;
  // Unlike the cleanup of brix_Verify this one rewinds the index instead of closing it, so that
  // whoever reads it next starts at the first entry, on failure too.
  core_ScopeExit atEnd([&] {
    if (archiveFd >= 0) brix_CloseFile(archiveFd, run->loc.brix_archive_loc);
    if (brix_IndexFileRewind(run, indexFd, ixRes) != 0)
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d rewinding %sindex file %s (postVerify termination)\n", fn, errno, "local ",
               run->idx.brix_tmpIndexFile ? run->idx.brix_tmpIndexFile : "");
    brix_FreeIxList(&ranges);
    brix_LocalReadRelease(run);
    console_message("", "");
  });
  if (!startClock(&stats, fn)) return -1;
  // The create's own descriptor is closed before the archive is opened again for reading. It is
  // set to -1 so that nobody uses or closes that number a second time.
  if (run->arc.brix_archive_fd >= 0) {
    if (close(run->arc.brix_archive_fd) != 0)
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d closing %s Archive file %s\n", fn, errno, "local", run->arc.brix_archive);
    run->arc.brix_archive_fd = -1;
  }
  {
    struct stat st;
    if (brix_GetArchiveXAttrs(run, &st) != 0) return -1;
    if (brix_ArchiveStripes(run) != 0) return -1;
    console_message("reading index file", " (PostXfer Verify)");
    uint64_t real = uint64_t(st.st_size);
    uint64_t recorded = run->idx.brix_index_hdr.bif_cfinfo.bif_tarsize;
    if (recorded != real) {
      sizeMismatch(run, real, recorded);
      return -1;
    }
    // Three figures have to agree: the size on storage, the size in the index header, and the size
    // the create counted while writing. The first pair was compared above; this compares the last.
    if (recorded != run->arc.brix_archive_filesize) {
      brix_Log(BRIX_MSG_ERROR, "Internal error in %s. brix_archive_filesize (%lu)\n", fn, (unsigned long)run->arc.brix_archive_filesize);
      brix_Log(BRIX_MSG_ERROR, "       is inconsistent with size of %lu from Index File header\n", (unsigned long)recorded);
      brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
    // The same check in blocks: a recorded size of 10240 bytes requires a block count of 20.
    if (recorded / 512 != run->arc.brix_archive_blocks) {
      brix_Log(BRIX_MSG_ERROR, "Internal error in %s. brix_archive_blocks (%lu)\n", fn, (unsigned long)run->arc.brix_archive_blocks);
      brix_Log(BRIX_MSG_ERROR, "       is inconsistent with block count of %lu from Index File header\n",
               (unsigned long)(recorded / 512));
      brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
    if (brix_IndexFileRewind(run, indexFd, ixRes) != 0) {
      brix_Log(BRIX_MSG_ERROR, "Fatal error rewinding index file. Cannot continue...\n");
      return -1;
    }
    bool nonBrix = (run->idx.brix_index_hdr.bif_flags & BIF_FLAG_NOT_BRIX) != 0;
    uint64_t entries = run->idx.brix_index_entries;
    // The counts are unsigned, so an index without entries needs the extra test: 0 - 1 would wrap
    // to a huge number of visits.
    uint64_t visit = nonBrix ? entries : (entries > 0 ? entries - 1 : 0);
    for (uint64_t n = 0; n < visit && !run->brix_shutdown_signalled; n++) {
      bif_entry_t* e = nullptr;
      int endFlag = 0;
      if (brix_IndexFileRead(run, indexFd, ixRes, 0, &e, &endFlag) != 0) return -1;
      if (endFlag) break;
      uint32_t t = e->bent_type;
      if (t == BTO_UNKNOWN || t >= BTO_BAD_TYPE) {
        brix_Log(BRIX_MSG_ERROR, "Internal error. Cannot verify unrecognized object type: %d Index Entry %ld\n", int(t), long(n));
        // Counted as well as logged, so the operation fails even if no range is left to verify.
        stats.indexErrors++;
        brix_SetExitCode(BRIX_EX_STORAGE);
        continue;
      }
      // A file or hard link whose transfer did not succeed has no sound data to compare.
      // Directories and symbolic links carry no such result and are not asked about.
      if ((t == BTO_FILE || t == BTO_HARDLINK) && brix_GetMemberFileXferSuccess(run, int64_t(n)) != 0) {
        if (run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/skipping deleted or phantom index entry %ld\n", long(n));
        continue;
      }
      if (!brix_MemberBlocksFit(e)) {
        char path[300];
        brix_FormIxEntryPathname(e, path);
        brix_Log(BRIX_MSG_ERROR,
                 "Fatal: Index entry %ld (member file %s) has %u blocks for %lu bytes\n- must recreate index with 'brix -X' command\n",
                 long(n + 1), core_NameText(path).c_str(), unsigned(e->bent_blocks), (unsigned long)e->bent_fsize);
        brix_SetExitCode(BRIX_EX_STORAGE);
        return -1;
      }
      if (brix_AddIxListEntry(run, &ranges, e, n, 0) != 0) {
        brix_Log(BRIX_MSG_ERROR, "Fatal malloc error creating index entry list\n");
        return -1;
      }
    }
    if (run->brix_shutdown_signalled) return -1;
    if (!ranges.head) {
      // With no range to read, only the unrecognized entries counted in the loop can make this a
      // failure.
      result = brix_VerifyErrorTotal(&stats) == 0 ? 0 : -1;
      return result;
    }
    console_message("Rewinding archive file", "");
    struct stat ast;
    brix_NoteTapeFetch(run);
    archiveFd = brix_OpenArchiveFile(run, O_RDONLY, &ast);
    if (archiveFd >= 0 && brix_ArchiveStripes(run) != 0) return -1;
    if (archiveFd < 0) return -1;
    if (nonBrix) {
      brix_Log(BRIX_MSG_INFO, "Archive file %s was not created by BRIX - skipping consistency file check\n", run->arc.brix_archive);
    } else if (brix_VerifyConsistencyFile(run, archiveFd, run->loc.brix_archive_loc, indexFd, ixRes) != 0) {
      return -1;
    }
    uint64_t pos = 0;
    // Puts the archive back at its first byte before the ranges are read, and gives up if that is
    // not possible.
    if (brix_PositionFile(run, archiveFd, run->loc.brix_archive_loc, 0, SEEK_SET, 0, &pos) != 0) {
      brix_Log(BRIX_MSG_ERROR, "Fatal error rewinding archive file. Cannot continue...\n");
      return -1;
    }
    if (brix_IndexFileRewind(run, indexFd, ixRes) != 0) {
      brix_Log(BRIX_MSG_ERROR, "Fatal error rewinding index file. Cannot continue...\n");
      return -1;
    }
    console_message("Verifying archive file entries", "");
    // With this flag the expected CRC comes from the transfer results kept in memory instead of
    // the index entry. BRIX_VFY_NAMED_DIRS is not passed, so relative local paths are taken from
    // the current directory.
    uint32_t flags = (run->opt.brix_option_flags & BRIX_OPT_CRC) ? BRIX_VFY_CREATE_CRCS : 0;
    // The index is a local file here, so a range needs no splitting into held pieces: one
    // positioning and one call cover it.
    for (ix_ListEntry_t* r = ranges.head; r; r = r->next) {
      if (brix_IndexFilePosition(run, indexFd, ixRes, r->ixStart) != 0) {
        brix_Log(BRIX_MSG_ERROR, "%s: Fatal error positioning index file to entry %ld.\n", fn, long(r->ixStart));
        return -1;
      }
      if (brix_VerifyFileRange(run, flags, archiveFd, run->loc.brix_archive_loc, indexFd, ixRes, r->ixStart, r->ixCount,
                               r->ixStartBlock, r->ixEndBlock, &stats) != 0)
        return -1;
      setExitCodeIfErrors(&stats);
    }
  }
  stopClock(&stats);
  displayErrorStats(run, listFile, &stats);
  // Judged by this check's own counters, so an exit code set earlier in the create does not by
  // itself turn the result into a failure.
  result = brix_VerifyErrorTotal(&stats) == 0 ? 0 : -1;
  return result;
}
