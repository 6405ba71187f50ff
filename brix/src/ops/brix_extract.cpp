// The extract operation: pass 1 reads the index and gathers the selected
// members into ranges of back-to-back entries; pass 2 reads each range of
// the archive once and hands it to the restore (readCallbackCtl).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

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

const char* const fn = "brix_Extract";

// Turns a rusage time into seconds, so that reportExtracted can subtract two of them: 2 s and
// 500000 us give 2.5.
double secondsOf(const struct timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

// -H cix: the entries pass 1 visits go into a temporary local index,
// which pass 2 then reads instead of the stored one.
struct indexCopy {
  brix_run_t* run = nullptr;
  // Turned on only once start has the file, its header and the buffer ready; gatherRanges and
  // readRanges look at it to tell whether positions in the copy count.
  bool on = false;
  // Entries here are already swapped to their stored form, so they must not be read back as
  // entries in memory.
  std::vector<bif_entry_t> buf;
  size_t used = 0;
  // Counts entries ever added, not only those still buffered, so before an add it is the position
  // the next entry will have in the copy.
  uint64_t copied = 0;

  int start() {
    if (brix_CreateTmpIndexFile(run) != 0) return -1;
    // A placeholder: nothing reads the copy's header.
    if (brix_WriteIndexHeader(run, run->idx.brix_tmpIndexFD, brix_LocationOf(BRIX_LOCAL_FILE), run->idx.brix_tmpIndexFile, &run->idx.brix_index_hdr) != 0) return -1;
    buf.resize(4096);
    on = true;
    return 0;
  }
  // Writes out the buffered entries; with nothing buffered it does nothing and succeeds. The exit
  // code is set here only if setCode asks for it, as add does and takeOver does not.
  int flush(bool setCode) {
    size_t bytes = used * sizeof(bif_entry_t);
    // A disk that fills up takes part of a write and refuses the rest:
    // only the refusal says why.
    const char* at = reinterpret_cast<const char*>(buf.data());
    size_t left = bytes;
    ssize_t n = 0;
    // A partial write moves on and tries again with the remainder, and an interrupted one is
    // simply repeated. The loop ends with left above 0 only after a write that returned 0 or
    // failed for another reason.
    while (left > 0 && ((n = write(run->idx.brix_tmpIndexFD, at, left)) > 0 || (n < 0 && errno == EINTR))) {
      if (n < 0) continue;
      at += n;
      left -= size_t(n);
    }
    if (left > 0) {
      // A write of 0 bytes sets no errno, so it is reported as a full disk. errno is set again for
      // brix_perror, which takes no code as an argument.
      int e = n == 0 ? ENOSPC : errno;
      errno = e;
      brix_perror("Write Index Entry");
      brix_Log(BRIX_MSG_ERROR, "Error %d writing %d bytes to temp index file %s\n", e, int(bytes), run->idx.brix_tmpIndexFile);
      if (setCode) brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
    used = 0;
    return 0;
  }
  // The swap is done on the buffered copy, because gatherRanges goes on using the caller's entry
  // after this call. The buffer is written out as soon as it is full, so there is room for one
  // more entry at each call.
  int add(const bif_entry_t* e) {
    buf[used] = *e;
    brix_SwapIndexEntry(&buf[used]);
    copied++;
    if (++used < buf.size()) return 0;
    return flush(true);
  }
  // The copy becomes the index: its descriptor in *indexFd (the stored
  // index closed), its path the index path, entries from byte 288 on.
  int takeOver(int* indexFd) {
    // The last, partly filled buffer must reach the file before anything is read from it. On
    // failure the stored index is still the open one and nothing has been switched.
    if (flush(false) != 0) return -1;
    buf = std::vector<bif_entry_t>();
    // This close needs the location of the stored index, so it comes before the location is
    // changed below.
    brix_CloseFile(*indexFd, brix_IndexLoc(run));
    *indexFd = run->idx.brix_tmpIndexFD;
    // The descriptor now belongs to the caller's indexFd; clearing it here keeps it from having
    // two owners.
    run->idx.brix_tmpIndexFD = -1;
    run->loc.brix_index_loc = brix_LocationOf(BRIX_LOCAL_FILE);
    char* name = BRIX_STRDUP(run->idx.brix_tmpIndexFile);
    if (!name) return -1;
    free(run->idx.brix_index_filename);
    run->idx.brix_index_filename = name;
    // Entry offsets are the header size plus the annotation size plus the entry's number times the
    // entry size. The copy has no annotation, so a size kept from the stored index would shift
    // every read.
    run->idx.brix_annotation_size = 0;
    // The copy may hold fewer entries than the stored index: with ordinals just the wanted ones,
    // otherwise those pass 1 visited before it stopped.
    run->idx.brix_index_entries = uint32_t(copied);
    return 0;
  }
};

// What the two passes of one extract share.
struct extractRun {
  // Both descriptors are -1 while not open; the scope exit in brix_Extract closes whichever is
  // set, so the passes can return early without closing them.
  int archiveFd = -1;
  int indexFd = -1;
  ix_List_t ranges;
  indexCopy copy;
  // Where each range's first entry stands in the -H cix copy.
  std::vector<uint64_t> copyStart;
  // These totals cover the archive reads of pass 2 and feed the closing line: the number of reads,
  // the seconds they took and the bytes asked for.
  int reads = 0;
  double sumTime = 0;
  uint64_t sumBytes = 0;
};

// Pass 1: the selected entries into ranges of members that lie back to
// back (and, with -H cix, every visited entry into the local copy). 0, or
// -1 after the message.
int gatherRanges(brix_run_t* run, extractRun* x, uint64_t members, uint64_t archiveFileSize,
                 const std::vector<std::pair<uint64_t, uint64_t>>& wanted) {
  bool useIxOrdinals = (run->opt.brix_option_flags & BRIX_OPT_ORDINALS) != 0;
  bool toStdout = (run->opt.brix_option_flags & BRIX_OPT_TO_STDOUT) != 0;
  if (brix_IndexReadInit(run) != 0) return -1;

  brix_SetProgramPhase(BTP_EXTRACT_PASS1);
  if (run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO) brix_StatusMsg(1, "Reading %ld index entries", long(members));
  bool firstRead = true;
  bool absWarnIssued = false;
  bool quit = false;
  // With ordinals, v counts through the wanted list and not through the index, so the loop visits
  // just those entries.
  uint64_t visits = useIxOrdinals ? wanted.size() : members;
  // How many entries of the current stretch of consecutive numbers are still to be read. The index
  // is positioned only when this is 0: wanted numbers 4, 5, 6, 10 position once at 4 for three
  // entries and once at 10 for one.
  size_t runLeft = 0;
  // Read in order, an index of this program's shows its layout: where its
  // members lie, and the consistency member after them.
  brix_IndexLayout layout;
  layout.on = !useIxOrdinals && !(run->idx.brix_index_hdr.bif_flags & BIF_FLAG_NOT_BRIX);
  uint64_t v = 0;
  for (; v < visits && !quit && !run->brix_shutdown_signalled; v++) {
    // number is the entry's place in the stored index; fsOrd is the second value of the wanted
    // pair, which goes with the entry into its range and on to the restore.
    uint64_t number = useIxOrdinals ? wanted[v].first : v;
    uint64_t fsOrd = useIxOrdinals ? wanted[v].second : 0;
    if (useIxOrdinals && runLeft == 0) {
      if (brix_IndexFilePosition(run, x->indexFd, brix_IndexLoc(run), number) != 0) return -1;
      runLeft = 1;
      while (v + runLeft < wanted.size() && wanted[v + runLeft].first == number + runLeft) runLeft++;
    }
    bif_entry_t* e = nullptr;
    int endFlag = 0;
    if (brix_IndexFileRead(run, x->indexFd, brix_IndexLoc(run), useIxOrdinals ? int(std::min<size_t>(runLeft, INT_MAX)) : 0, &e,
                           &endFlag) != 0)
      return -1;
    if (useIxOrdinals) runLeft--;
    // Leaving here skips the increment, so v stays below visits and the closing layout check after
    // the loop is not made. It must also come before e is used.
    if (endFlag) break;
    if (firstRead && memcmp(e->bent_sanity, "BRIX_IDX", 8) != 0) {
      brix_SetExitCode(BRIX_EX_STORAGE);
      brix_Log(BRIX_MSG_ERROR, "Hmmm- %s does not appear to be a file created by brix.\n", run->idx.brix_index_filename);
      return -1;
    }
    firstRead = false;
    // The layout is followed over every entry read, so this stands before the tests that skip
    // deleted or unselected ones.
    if (brix_IndexLayoutTake(run, &layout, e, number) != 0) return -1;
    // Taken before the add, which moves the count on: this is where the present entry will stand
    // in the copy.
    uint64_t copyAt = x->copy.copied;
    // Entries skipped further down are copied too, so entries read one after another also stand
    // one after another in the copy, and one start position is enough for a whole range.
    if (x->copy.on && x->copy.add(e) != 0) return -1;
    // The flags are compared as a number, so the deleted bit or any higher bit skips the entry. It
    // holds for ordinals as well: naming a deleted member by its number does not bring it back.
    if (e->bent_flags >= BENT_FLAG_DELETED) {
      if (run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/skipping deleted or phantom index entry %ld\n", long(number));
      continue;
    }
    // With ordinals the wanted list has already made the choice.
    if (!useIxOrdinals && !brix_IndexEntryWasSelected(run, e)) continue;
    // An unknown type costs only this member: the exit code records it and the run goes on. The
    // two checks on position and size below end the run instead, since they mean the index cannot
    // be relied on to find data.
    if (e->bent_type == BTO_UNKNOWN || e->bent_type >= BTO_BAD_TYPE) {
      brix_Log(BRIX_MSG_ERROR, "Cannot extract unrecognized object type: %d Index Entry %ld\n", int(e->bent_type),
               long(number));
      brix_SetExitCode(BRIX_EX_IOERR);
      continue;
    }
    char raw[300];
    brix_FormIxEntryPathname(e, raw);
    if (!brix_MemberInsideArchive(e, archiveFileSize)) {
      brix_Log(BRIX_MSG_ERROR,
               "Fatal: Index entry %ld (member file %s) extends past end of archive\n- must recreate index with 'brix -X' command\n",
               long(number), core_NameText(raw).c_str());
      brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
    if (!brix_MemberBlocksFit(e)) {
      brix_Log(BRIX_MSG_ERROR,
               "Fatal: Index entry %ld (member file %s) has %u blocks for %lu bytes\n- must recreate index with 'brix -X' command\n",
               long(number), core_NameText(raw).c_str(), unsigned(e->bent_blocks), (unsigned long)e->bent_fsize);
      brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
    char path[BRIX_MAX_PATH + 1];
    int hadSlash = 0;
    // path receives the name to extract under, while raw stays as the index has it, for the
    // messages.
    int safe = brix_SafeMemberPath(raw, path, &hadSlash);
    if (hadSlash && !absWarnIssued && !toStdout) {
      fprintf(stderr, "%s: Removing leading `/' from absolute path names in the archive\n", "BRIX");
      absWarnIssued = true;
    }
    if (safe == BSP_EMPTY) {
      if (run->opt.brix_debug_level > 0)
        fprintf(stderr, "Skipping standalone root directory: [%s]\n", core_NameText(raw).c_str());
      continue;
    }
    // With output to stdout such a member is still taken; the name then does not decide where the
    // data goes.
    if (safe == BSP_DOTDOT && !toStdout) {
      // Such a name could reach outside the current directory.
      brix_Log(BRIX_MSG_WARNING, "%s: Member name contains '..' - not extracted\n", core_NameText(raw).c_str());
      brix_SetExitCode(BRIX_EX_DATAERR);
      continue;
    }
    // Answer 2 skips this member, 3 takes it and all later ones without asking, 4 stops asking and
    // selecting. After a 4 the members already accepted are still extracted, unlike in
    // brix_CommonDeleteUndelete, where it ends the run as failed.
    if ((run->opt.brix_option_flags & BRIX_OPT_INTERACTIVE) && !useIxOrdinals) {
      console_message("", "");
      int answer = brix_GetYesNo("extract", nullptr, core_NameText(safe == BSP_OK ? path : raw).c_str());
      if (answer == 2) continue;
      if (answer == 4) {
        quit = true;
        continue;
      }
      if (answer == 3) run->opt.brix_option_flags &= ~BRIX_OPT_INTERACTIVE;
    }
    // Remembered to see whether the add below opened a new range or lengthened the last one.
    ix_ListEntry_t* tail = x->ranges.tail;
    if (brix_AddIxListEntry(run, &x->ranges, e, number, fsOrd) != 0) {
      brix_Log(BRIX_MSG_ERROR, "Fatal malloc error creating index entry list\n");
      brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
    // One start per range, in list order, so that copyStart[k] belongs to the k-th range. With
    // wanted entries 5, 6 and 9, where 5 and 6 form one range, the copy holds them at 0, 1 and 2
    // and the starts are 0 and 2.
    if (x->ranges.tail != tail) x->copyStart.push_back(copyAt);
  }
  // The end of the layout can be judged only after every entry was read. quit is tested
  // separately, because a 4 at the very last member still leaves v equal to visits.
  if (v == visits && !quit && brix_IndexLayoutEnd(run, &layout, x->indexFd, brix_IndexLoc(run), v) != 0) return -1;
  return 0;
}

// Pass 2: the archive opened and each range read in one piece per index
// buffer, its members restored as the range reader hands them over. 0, or
// -1 after the message.
int readRanges(brix_run_t* run, extractRun* x) {
  brix_SetProgramPhase(BTP_EXTRACT_READARCHIVE);
  console_message("Opening archive file", "");
  if (run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO) brix_StatusMsg(1, "Opening archive file");
  struct stat ast;
  brix_NoteTapeFetch(run);
  if (run->arc.brix_archive_is_tape && (run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO)) brix_StatusMsg(1, "Staging archive file");
  x->archiveFd = brix_OpenArchiveFile(run, O_RDONLY, &ast);
  if (x->archiveFd >= 0 && brix_ArchiveStripes(run) != 0) return -1;
  if (x->archiveFd < 0) return -1;
  // A member named like the archive or its index (or leading to them by
  // a link) must not replace what is being read.
  brix_restore_t* R = run->brix_extract;
  // Only a local file can be overwritten by a restored member, so the protection is set up from
  // the descriptor just for local ones.
  if (run->loc.brix_archive_loc->local) brix_RestoreProtect(R, x->archiveFd, "Archive file");
  if (brix_IndexLoc(run)->local) brix_RestoreProtect(R, x->indexFd, "Index File");
  // Pass 1 left the index wherever its last read ended.
  if (brix_IndexFileRewind(run, x->indexFd, brix_IndexLoc(run)) != 0) {
    brix_Log(BRIX_MSG_ERROR, "Fatal error rewinding index file. Cannot continue...\n");
    return -1;
  }
  console_message("Reading archive file", "");
  // A stored index is read where it lies, but not by the restore while
  // a range read holds the connection: the entries of each piece of a
  // range are read ahead, together with those of the x->ranges that follow
  // within one index buffer.
  bool inPlace = !brix_IndexLoc(run)->local;
  // Kept outside the loops so that brix_IxListReadAhead finds it again at the next call, across
  // pieces and ranges.
  const ix_ListEntry_t* far = nullptr;
  // Moves in step with r, as the index into copyStart.
  size_t k = 0;
  for (ix_ListEntry_t* r = x->ranges.head; r; r = r->next, k++) {
    uint64_t at = x->copy.on ? x->copyStart[k] : r->ixStart;
    uint64_t block = r->ixStartBlock;
    // A local index serves the whole range in one turn, since n stays at the full count. For an
    // index read in place brix_IndexFileHold may lower n, and the range then takes several turns,
    // each starting at the block where the last one ended.
    for (uint64_t done = 0; done < r->ixCount;) {
      uint64_t n = r->ixCount - done, first = block, endBlock = r->ixEndBlock;
      uint64_t ahead = inPlace ? brix_IxListReadAhead(r, &far, r->ixStart + done, BRIX_INDEX_BUFENTRIES) : 0;
      int rc = inPlace ? brix_IndexFileHold(run, x->indexFd, brix_IndexLoc(run), at + done, n, ahead, &n, &first, &endBlock)
                       : brix_IndexFileSkipTo(run, x->indexFd, brix_IndexLoc(run), at);
      // The pieces must join without a gap and stay inside the range. If the first piece of a
      // range from block 100 to 300 ends at 180, the next must begin at 180 and may not end beyond
      // 300; otherwise the entries are not those pass 1 saw.
      if (rc != 0 || first != block || endBlock > r->ixEndBlock) {
        brix_IndexFileRelease(run);
        brix_Log(BRIX_MSG_ERROR, "%s: Fatal error positioning index file to entry %ld.\n", fn,
                 long(r->ixStart + done));
        return -1;
      }
      // The restore is given numbers of the stored index even when the entries come from the copy;
      // only the positioning above uses places in the copy.
      brix_RestoreRangeStart(R, x->indexFd, brix_IndexLoc(run), r->ixStart + done, n, r->ixFsOrd + done);
      // Blocks are 512 bytes: from block 100 to 180 makes 40960 bytes, starting at byte 51200.
      uint64_t bytes = (endBlock - first) * 512;
      double t = 0;
      rc = brix_ArchivePipeline(run)->readRange(run, x->archiveFd, first * 512, bytes, readCallbackCtl, R, &t);
      // Released whether or not the read succeeded, before the result is looked at, so no held
      // entries outlast their piece.
      brix_IndexFileRelease(run);
      x->reads++;
      x->sumTime += t;
      x->sumBytes += bytes;
      if (rc < 0 || brix_RestoreRangeEnd(R) != 0) {
        brix_Log(BRIX_MSG_ERROR, "Extract aborted\n");
        return -1;
      }
      done += n;
      block = endBlock;
    }
  }
  return 0;
}

// The closing line of an extract that read every range.
void reportExtracted(brix_run_t* run, const extractRun& xr, const struct timeval& startTv,
                     const struct rusage& startRu, FILE* listFile) {
  const extractRun* x = &xr;
  brix_restore_counts_t c = brix_RestoreCounts(run->brix_extract);
  // The extract still counts as complete in this case, but the exit code tells the caller that
  // some files have no real content.
  if (c.devNullFileCount > 0) {
    brix_Log(BRIX_MSG_WARNING,
             "%d files were extracted to /dev/null. Files were missing at creation time\n         due to filesystem errors or user removal during the archive creation\n",
             int(c.devNullFileCount));
    brix_SetExitCode(BRIX_EX_DATAERR);
  }
  struct timeval nowTv;
  struct rusage nowRu;
  gettimeofday(&nowTv, nullptr);
  getrusage(RUSAGE_SELF, &nowRu);
  char part[600];
  std::string line;
  snprintf(part, sizeof part, "%s: Extract complete for %s, %ld files. total bytes read: %lu in %.3f seconds ", "BRIX",
           run->arc.brix_archive, long(c.file_objects), (unsigned long)x->sumBytes, x->sumTime);
  line = part;
  // Below a millisecond the rate would be meaningless, or a division by zero. MB is a million
  // bytes here: 50000000 bytes in 0.5 seconds print as 100.000 MB/s.
  if (x->sumTime >= 0.001) {
    snprintf(part, sizeof part, "(%.3f MB/s %s)", double(x->sumBytes) / 1e6 / x->sumTime, x->reads > 1 ? "average" : "");
    line += part;
  }
  // User and system time are differences from the values taken at the start of brix_Extract, so
  // earlier work of the process is not counted.
  snprintf(part, sizeof part, " wallclock/user/sys: %.3f %.3f %.3f seconds", brix_DiffTimeval(&nowTv, &startTv),
           secondsOf(nowRu.ru_utime) - secondsOf(startRu.ru_utime),
           secondsOf(nowRu.ru_stime) - secondsOf(startRu.ru_stime));
  line += part;
  brix_LogMsg(BRIX_MSG_LOGONLY, BRIX_LOG_SELECT_MSG, line.c_str());
  if (run->opt.brix_debug_level >= 1 || (run->opt.brix_option_flags & (BRIX_OPT_VERBOSE | BRIX_OPT_SLIGHTLY_VERBOSE)))
    fprintf(listFile, "%s\n", line.c_str());
  brix_LogFileTransfer(run, run->arc.brix_archive_abs_path, BOP_EXTRACT, 0, run->loc.brix_archive_loc->residency, BRIX_MEMBER_LOCAL, x->sumBytes, x->sumTime);
}

}  // namespace

int brix_Extract(brix_run_t* run) {
  BRIX_TRACE_FUNCTION();
  // Stays -1 until the work is done, so that each early return prints the closing line of a failed
  // run.
  int result = -1;
  extractRun x;
  struct timeval startTv;
  struct rusage startRu;
  gettimeofday(&startTv, nullptr);
  getrusage(RUSAGE_SELF, &startRu);
  bool useIxOrdinals = (run->opt.brix_option_flags & BRIX_OPT_ORDINALS) != 0;
  bool toStdout = (run->opt.brix_option_flags & BRIX_OPT_TO_STDOUT) != 0;
  // When member data goes to stdout, the program's own lines move to stderr so they do not mix
  // with it.
  FILE* listFile = toStdout ? stderr : stdout;
  brix_restore_t* restore = brix_RestoreInit(run);

  // Runs on every return from here on. The restore is finished first, so that its output comes
  // before the closing line and the descriptors it was given are still open; the index is closed
  // by its location at that time, which is local after takeOver.
  core_ScopeExit atEnd([&] {
    brix_RestoreFinish(restore);
    fflush(stdout);
    brix_PrintClosingLine(listFile, result);
    fflush(listFile);
    if (x.archiveFd >= 0 && brix_CloseFile(x.archiveFd, run->loc.brix_archive_loc) != 0)
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d closing %s Archive file %s\n", fn, errno, run->loc.brix_archive_loc->name, run->arc.brix_archive);
    if (x.indexFd >= 0 && brix_CloseFile(x.indexFd, brix_IndexLoc(run)) != 0)
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d closing %sindex file %s\n", fn, errno, brix_IndexLoc(run)->name, run->idx.brix_index_filename);
    brix_FreeIxList(&x.ranges);
    brix_LocalReadRelease(run);
    console_message("", "");
  });
  if (brix_GenFilelist(run) != 0) return -1;
  // Ranges are read at chosen offsets, which a stream does not offer.
  if (run->loc.brix_archive_loc->stream) {
    brix_Log(BRIX_MSG_ERROR, "brix_Extract: please use regular tar to read piped Archive Files\n");
    return -1;
  }
  brix_SetProgramPhase(BTP_EXTRACT_OPEN_FILES);
  if (run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO) brix_StatusMsg(1, "Open Index File");
  {
    struct stat st;
    if (brix_GetArchiveXAttrs(run, &st) != 0) return -1;
    if (brix_ArchiveStripes(run) != 0) return -1;
    console_message("reading index file", "");
    x.indexFd = brix_OpenRunIndex(run, O_RDONLY);
    if (x.indexFd < 0) return -1;
    // Copying is worthwhile only for an index that is not already local; for a local one the
    // option has no effect.
    if ((run->opt.brix_option_flags & BRIX_OPT_CIX) && !brix_IndexLoc(run)->local) {
      if (run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO) brix_StatusMsg(1, "Copy QUOR Index to Local");
      x.copy.run = run;
      if (x.copy.start() != 0) return -1;
    }
    bool nonBrixArchive = (run->idx.brix_index_hdr.bif_flags & BIF_FLAG_NOT_BRIX) != 0;
    uint64_t archiveFileSize = run->idx.brix_index_hdr.bif_cfinfo.bif_tarsize;
    // An archive of another size is not the one the index describes, so the run ends before any
    // entry is used to locate data.
    if (archiveFileSize != uint64_t(st.st_size)) {
      brix_Log(BRIX_MSG_ERROR, "[FATAL] Archive file %s size = %lu\n", run->arc.brix_archive, (unsigned long)st.st_size);
      brix_Log(BRIX_MSG_ERROR, "       is inconsistent with size of %lu from Index File %s\n",
               (unsigned long)archiveFileSize, run->idx.brix_index_filename);
      brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
    if (brix_CheckIndexEntries(run, x.indexFd, brix_IndexLoc(run), archiveFileSize) != 0) return -1;
    uint64_t entries = run->idx.brix_index_entries;
    // The last entry of an index made by this program is the consistency member, which is not
    // extracted: 101 entries give 100 members. A foreign archive has none, so all its entries
    // count.
    uint64_t members = nonBrixArchive ? entries : entries - 1;

    std::vector<std::pair<uint64_t, uint64_t>> wanted;
    if (useIxOrdinals && brix_WantedOrdinals(run, members, &wanted) != 0) return -1;
    if (gatherRanges(run, &x, members, archiveFileSize, wanted) != 0) return -1;
    // gatherRanges returns 0 when a signal stops its loop, so the signal has to be tested here
    // before a partial selection is extracted.
    if (run->brix_shutdown_signalled) return -1;
    // This must come before pass 2, which takes its positions from copyStart as soon as the copy
    // is on.
    if (x.copy.on && x.copy.takeOver(&x.indexFd) != 0) return -1;
    // Selecting nothing is a success: the archive is not opened for reading and no summary is
    // printed.
    if (!x.ranges.head) {
      if (run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/ no index entries were selected for extracting \n");
      result = 0;
      return 0;
    }

    if (readRanges(run, &x) != 0) return -1;
  }
  reportExtracted(run, x, startTv, startRu, listFile);
  result = 0;
  return result;
}
