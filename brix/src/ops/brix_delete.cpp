// Delete (-D) and undelete (-U): set or clear the deleted flag in the index
// entries of the chosen members. The archive is never touched; a local
// index is rewritten in place, entry by entry, after the index has been
// checked against the archive's consistency file.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <string>

#include "brix_extract.h"
#include "brix_blockio.h"
#include "brix_store_file.h"
#include "quor_api.h"
#include "brix_member_list.h"
#include "brix_pipeline.h"
#include "brix_run.h"
#include "core_nametext.h"
#include "brix_beside.h"
#include "brix_members.h"

int brix_IndexRewriteEntry(brix_run_t* run, int ixFd, const bif_entry_t* theEntry, int64_t entryInx) {
  static const char* fn = "brix_IndexRewriteEntry";
  if (run->opt.brix_debug_level > 3) brix_FuncTraceMessage("Entering ", fn, "", 0, __FILE__, __LINE__);
  uint64_t at = BIF_HDR_SIZE + uint64_t(run->idx.brix_annotation_size) + BIF_ENTRY_SIZE * uint64_t(entryInx);
  uint64_t pos = 0;
  int rc = 0;
  if (brix_PositionFile(run, ixFd, brix_LocationOf(BRIX_LOCAL_FILE), at, SEEK_SET, 0, &pos) != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: Error %d positioning Index File %s to record %ld\n", fn, errno, run->idx.brix_index_filename,
             long(entryInx));
    rc = -1;
  } else {
    bif_entry_t disk = *theEntry;
    brix_SwapIndexEntry(&disk);
    if (brix_BlockWrite(run, ixFd, run->idx.brix_index_filename, brix_LocationOf(BRIX_LOCAL_FILE), sizeof disk, &disk) != ssize_t(sizeof disk)) {
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d rewriting Index File %s entry %ld\n", fn, errno, run->idx.brix_index_filename,
               long(entryInx));
      rc = -1;
    }
  }
  if (run->opt.brix_debug_level > 3) brix_FuncTraceMessage("Exiting ", fn, "", rc, __FILE__, __LINE__);
  return rc;
}

namespace {

// A storage index is never changed in place: a whole new index is written
// under a temporary name and swapped in by two renames at the end.
struct storeRewrite {
  brix_run_t* run = nullptr;
  std::string newName, oldName;
  int newFd = -1;
  std::vector<unsigned char> batch;
  size_t inBatch = 0;
  bool renaming = false;  // past this, a failure leaves the files as they are
};

int startStoreRewrite(brix_run_t* run, storeRewrite* rw, int indexFd, uint64_t oldLength) {
  static const char* fn = "brix_CommonDeleteUndelete";
  rw->run = run;
  std::string path = run->idx.brix_index_filename;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash) + "/";
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  brix_SweepBeside(run, brix_LocationOf(BRIX_QUOR_FILE), path);
  rw->newName = brix_NameBeside(brix_LocationOf(BRIX_QUOR_FILE), path);
  rw->oldName = dir + ".old." + base + "." + std::to_string(getpid());
  if (rw->newName.empty()) {
    brix_Log(BRIX_MSG_ERROR, "%s: no temporary name beside index file %s fits\n", fn, path.c_str());
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  console_message("creating new QUOR Index file", rw->newName.c_str());
  quor_Unlink(rw->newName.c_str());
  quor_cos_hints_t hints;
  quor_cos_priorities_t pri;
  memset(&hints, 0, sizeof hints);
  memset(&pri, 0, sizeof pri);
  hints.COSId = run->opt.brix_index_cosID > 0 ? unsigned(run->opt.brix_index_cosID) : 0;
  hints.MinFileSize = hints.MaxFileSize = oldLength;
  pri.COSIdPriority = 30;
  pri.MinFileSizePriority = pri.MaxFileSizePriority = 20;
  int fd = quor_Open(rw->newName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666, &hints, &pri, nullptr);
  if (fd < 0) {
    if (fd == -2)
      brix_Log(BRIX_MSG_ERROR, "Nonexistent path (do you need -P?) creating archive file %s\n", rw->newName.c_str());
    else if (fd == -1)
      brix_Log(BRIX_MSG_ERROR, "Permision error creating new index file %s\n", rw->newName.c_str());
    else
      brix_Log(BRIX_MSG_ERROR, "Error %d on quor_Open (create) for %s\n", fd, rw->newName.c_str());
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  rw->newFd = fd;
  rw->batch.assign(BRIX_INDEX_BUFSIZE + 1, 0);
  console_message("copying index file header to ", rw->newName.c_str());
  bif_hdr_t hdr;
  if (brix_ReadIndexHeader(run, indexFd, brix_LocationOf(BRIX_QUOR_FILE), run->idx.brix_index_filename, &hdr) != 0 ||
      brix_WriteIndexHeader(run, fd, brix_LocationOf(BRIX_QUOR_FILE), rw->newName.c_str(), &hdr) != 0) {
    (void)fn;
    return -1;
  }
  return 0;
}

int flushBatch(storeRewrite* rw) {
  size_t n = rw->inBatch * BIF_ENTRY_SIZE;
  rw->inBatch = 0;
  if (n == 0) return 0;
  return brix_BlockWrite(rw->run, rw->newFd, rw->newName.c_str(), brix_LocationOf(BRIX_QUOR_FILE), n, rw->batch.data()) == ssize_t(n) ? 0 : -1;
}

// Appends one entry (as it is kept in memory) to the new index.
int storeAppend(storeRewrite* rw, const bif_entry_t& e) {
  bif_entry_t disk = e;
  brix_SwapIndexEntry(&disk);
  memcpy(rw->batch.data() + rw->inBatch * BIF_ENTRY_SIZE, &disk, BIF_ENTRY_SIZE);
  if (++rw->inBatch == BRIX_INDEX_BUFSIZE / BIF_ENTRY_SIZE) return flushBatch(rw);
  return 0;
}

// What a delete or undelete read the archive as (null: its consistency
// is not looked at, -H nocfchk), and the name it is read back by.
struct pairCheck {
  const bif_consistency_t* own = nullptr;
  const char* archive = nullptr;
};
constexpr const char* kRead = "the one this run read";

// Before the changed index takes the old one's place: the archive there
// must still be the one the index describes, since another run may have
// put its own pair in place meanwhile. 0, or -1 after the message.
int checkBeforeSwap(brix_run_t* run, const pairCheck& pc) {
  if (!pc.own) return 0;
  brix_TestHold("placing");
  if (brix_PlacingArchiveIsOwn(run, "brix_CommonDeleteUndelete", pc.archive, pc.own, kRead) == 0) return -1;
  brix_TestHold("index-next");
  return 0;
}

int checkAfterSwap(brix_run_t* run, const pairCheck& pc) {
  if (!pc.own) return 0;
  return brix_CheckPlacedPair(run, "brix_CommonDeleteUndelete", pc.archive, run->idx.brix_index_filename, pc.own,
                              kRead);
}

int finishStoreRewrite(brix_run_t* run, storeRewrite* rw, const pairCheck& pc) {
  static const char* fn = "brix_CommonDeleteUndelete";
  if (flushBatch(rw) != 0) return -1;
  // A new index whose close fails is not known to be whole: it never takes
  // the old one's place.
  int closed = quor_Close(rw->newFd);
  rw->newFd = -1;
  if (closed != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: Error %d closing %s index file %s\n", fn, -closed, "QUOR", rw->newName.c_str());
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  brix_ExpireSetExpiration(run, rw->newName.c_str());
  if (checkBeforeSwap(run, pc) != 0) return -1;
  console_message("renaming index files", "");
  rw->renaming = true;
  int rc = quor_Rename(run->idx.brix_index_filename, rw->oldName.c_str());
  if (rc != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: error %d attempting to rename existing index file [%s] to [%s]\n", fn, rc,
             run->idx.brix_index_filename, rw->oldName.c_str());
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  if (run->opt.brix_debug_level > 0)
    fprintf(stderr, "%s:successfully renamed old index [%s] to temp name [%s]\n", fn, run->idx.brix_index_filename,
            rw->oldName.c_str());
  rc = quor_Rename(rw->newName.c_str(), run->idx.brix_index_filename);
  if (rc != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: error %d attempting to rename new index file [%s] to [%s]\n", fn, rc,
             rw->newName.c_str(), run->idx.brix_index_filename);
    brix_SetExitCode(BRIX_EX_STORAGE);
    // The archive keeps an index under its name: the old one goes back.
    int back = quor_Rename(rw->oldName.c_str(), run->idx.brix_index_filename);
    if (back != 0)
      brix_Log(BRIX_MSG_ERROR, "%s: error %d renaming old index file [%s] back to [%s]\n", fn, back,
               rw->oldName.c_str(), run->idx.brix_index_filename);
    else
      rw->oldName.clear();
    return -1;
  }
  if (run->opt.brix_debug_level > 0)
    fprintf(stderr, "%s:successfully renamed new index [%s] to original name [%s]\n", fn, rw->newName.c_str(),
            run->idx.brix_index_filename);
  rw->newName.clear();
  rc = quor_Unlink(rw->oldName.c_str());
  if (rc != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: error %d attempting to unlink old (renamed) index file [%s]\n", fn, rc,
             rw->oldName.c_str());
    brix_SetExitCode(BRIX_EX_STORAGE);
  }
  rw->oldName.clear();
  return checkAfterSwap(run, pc);
}

// A rewrite that did not finish leaves the old index untouched: the new
// one, while it is still under its temporary name, goes.
void abandonStoreRewrite(storeRewrite* rw) {
  if (rw->newFd >= 0) {
    quor_Close(rw->newFd);
    rw->newFd = -1;
  }
  if (!rw->renaming && !rw->newName.empty()) quor_Unlink(rw->newName.c_str());
}

}  // namespace

int brix_CommonDeleteUndelete(brix_run_t* run, int deleteFlag) {
  BRIX_TRACE_FUNCTION();
  static const char* fn = "brix_CommonDeleteUndelete";
  const char* verb = deleteFlag ? "Delete" : "Undelete";
  int result = -1;
  int indexFd = -1, rwFd = -1, archiveFd = -1;
  int64_t modified = 0, skipped = 0, phantoms = 0;
  uint64_t entries = 0;
  // An index that is not a file of this host is rewritten whole under a
  // new name; a local one, or the local copy of a remote one, in place.
  const brix_location_t* ixRes = brix_IndexLoc(run);
  const bool rewriteWhole = !ixRes->local;
  const bool copyBack = brix_PipelineOf(brix_IndexOpenLoc(run))->sendIndexBack != nullptr;
  uint64_t oldLength = 0;
  storeRewrite rw;
  bif_consistency_t own{};
  pairCheck pc;
  core_ScopeExit atEnd([&] {
    brix_PrintClosingLine(stdout, result);
    fflush(stdout);
    if (archiveFd >= 0 && brix_CloseFile(archiveFd, run->loc.brix_archive_loc) != 0)
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d closing %s Archive file %s\n", fn, errno, run->loc.brix_archive_loc->name,
               run->arc.brix_archive);
    if (rewriteWhole) abandonStoreRewrite(&rw);
    if (rwFd >= 0 && close(rwFd) != 0)
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d closing %s index file %s\n", fn, errno, "local", run->idx.brix_index_filename);
    if (indexFd >= 0 && brix_CloseFile(indexFd, ixRes) != 0)
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d closing %s index file %s\n", fn, errno, ixRes->name, run->idx.brix_index_filename);
    console_message("", "");
  });
  if (brix_GenFilelist(run) != 0) return -1;
  if (run->loc.brix_archive_loc->stream) {
    // Nothing was changed, and saying otherwise would mislead.
    brix_Log(BRIX_MSG_ERROR, "<DELETE> and <UNDELETE> functions do not work with piped Archive File\n");
    return -1;
  }
  if (rewriteWhole) {
    quor_Attrs_t attrs;
    memset(&attrs, 0, sizeof attrs);
    int rc = quor_GetListAttrs(run->idx.brix_index_filename, &attrs);
    if (rc != 0) {
      brix_Log(BRIX_MSG_ERROR, "%s: error %d getting attributes for QUOR index file [%s]\n", fn, rc, run->idx.brix_index_filename);
      return -1;
    }
    oldLength = attrs.DataLength;
    if (run->opt.brix_index_cosID < 1) run->opt.brix_index_cosID = int(attrs.COSId);
  }
  indexFd = brix_OpenRunIndex(run, O_RDONLY);
  if (indexFd < 0) return -1;
  if (run->opt.brix_debug_level > 1) fprintf(stderr, "[debug] successfully opened Index file for reading on FD=%d\n", indexFd);
  if (copyBack) {
    rwFd = open(run->idx.brix_tmpIndexFile, O_RDWR | O_CLOEXEC);
    if (rwFd < 0) {
      brix_Log(BRIX_MSG_ERROR, "%s: error %d opening rewrite file for tmp REMOTE index file [%s]\n", fn, errno,
               run->idx.brix_index_filename);
      return -1;
    }
  } else if (!rewriteWhole) {
    rwFd = open(run->idx.brix_index_filename, O_RDWR | O_CLOEXEC);
    if (rwFd < 0) {
      brix_Log(BRIX_MSG_ERROR, "%s: error %d opening rewrite file for local index file [%s]\n", fn, errno, run->idx.brix_index_filename);
      return -1;
    }
  }
  {
    entries = run->idx.brix_index_entries;
    if (run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/ Index file contains %d entries\n", int(entries));
    bool hasCF = !(run->idx.brix_index_hdr.bif_flags & BIF_FLAG_NOT_BRIX);
    // An entry is changed only in an index that holds together, as the
    // other operations that trust its entries ask.
    if (brix_CheckIndexEntries(run, indexFd, ixRes, run->idx.brix_index_hdr.bif_cfinfo.bif_tarsize) != 0) return -1;
    if (hasCF && !(run->opt.brix_option_flags & BRIX_OPT_NOCFCHK)) {
      // Opening first: what is not an archive file is refused as such.
      struct stat st;
      archiveFd = brix_OpenArchiveFile(run, O_RDONLY, &st);
      if (archiveFd < 0) return -1;
      uint64_t recorded = run->idx.brix_index_hdr.bif_cfinfo.bif_tarsize;
      if (uint64_t(st.st_size) != recorded) {
        brix_Log(BRIX_MSG_ERROR, "Fatal: Archive file %s size = %lu\n", run->arc.brix_archive, (unsigned long)st.st_size);
        brix_Log(BRIX_MSG_ERROR, "       is inconsistent with size of %lu from Index File %s\n", (unsigned long)recorded,
                 run->idx.brix_index_filename);
        brix_SetExitCode(BRIX_EX_STORAGE);
        return -1;
      }
      bif_entry_t cfEntry;
      if (entries == 0 || brix_IndexReadRandomEntry(run, indexFd, ixRes, entries - 1, &cfEntry) != 0) {
        brix_Log(BRIX_MSG_ERROR, "Fatal error reading Consistency File index entry - cannot continue\n");
        return -1;
      }
      uint64_t offset = cfEntry.bent_offset * 512;
      if (run->opt.brix_debug_level > 1) fprintf(stderr, "/debug/fetching Consistency File header from Archive at offset=%lu\n",
                                        (unsigned long)offset);
      bif_consistency_t cf;
      if (!brix_MemberInsideArchive(&cfEntry, recorded) ||
          brix_ReadArchiveCF(run, archiveFd, run->loc.brix_archive_loc, offset, &cf) != 0) {
        brix_Log(BRIX_MSG_ERROR, "Error fetching Consistency File entry from Archive at offset=%lu\n", (unsigned long)offset);
        return -1;
      }
      brix_CloseFile(archiveFd, run->loc.brix_archive_loc);
      archiveFd = -1;
      if (!brix_CheckConsistency(run, &run->idx.brix_index_hdr.bif_cfinfo, &cf)) {
        brix_Log(BRIX_MSG_ERROR, "Fatal: Index file %s is inconsistent with Archive File %s\n", run->idx.brix_index_filename,
                 run->arc.brix_archive);
        return -1;
      }
    }
    if (!(run->opt.brix_option_flags & BRIX_OPT_NOCFCHK)) {
      own = run->idx.brix_index_hdr.bif_cfinfo;
      pc.own = &own;
      pc.archive = run->arc.brix_archive;
    }
    // The whole layout first, as the readers check it: an entry changed
    // before a misplaced one was found would leave an index half-changed.
    if (hasCF) {
      if (brix_IndexFilePosition(run, indexFd, ixRes, 0) != 0) {
        brix_Log(BRIX_MSG_ERROR, "Fatal: error repositioning Index file %s\n", run->idx.brix_index_filename);
        return -1;
      }
      brix_IndexLayout layout;
      layout.on = true;
      for (uint64_t n = 0; n < entries; n++) {
        bif_entry_t* e = nullptr;
        int endFlag = 0;
        if (brix_IndexFileRead(run, indexFd, ixRes, 0, &e, &endFlag) != 0) return -1;
        if (endFlag) break;
        if (brix_IndexLayoutTake(run, &layout, e, n) != 0) return -1;
      }
    }
    if (rewriteWhole && startStoreRewrite(run, &rw, indexFd, oldLength) != 0) return -1;
    if (brix_IndexFilePosition(run, indexFd, ixRes, 0) != 0) {
      brix_Log(BRIX_MSG_ERROR, "Fatal: error repositioning Index file %s\n", run->idx.brix_index_filename);
      return -1;
    }
    console_message("reading index file", "");
    for (uint64_t n = 1; n <= entries && !run->brix_shutdown_signalled; n++) {
      bif_entry_t* e = nullptr;
      int endFlag = 0;
      if (brix_IndexFileRead(run, indexFd, ixRes, 0, &e, &endFlag) != 0) return -1;
      // The new storage index gets every entry, changed or not.
      bif_entry_t kept = e ? *e : bif_entry_t{};
      auto emit = [&](const bif_entry_t& x) { return !rewriteWhole || storeAppend(&rw, x) == 0; };
      if (endFlag) break;
      if (n == 1 && memcmp(e->bent_sanity, "BRIX_IDX", 8) != 0) {
        brix_Log(BRIX_MSG_ERROR, "Hmmm- %s does not appear to be a file created by brix.\n", run->idx.brix_index_filename);
        return -1;
      }
      char path[300];
      brix_FormIxEntryPathname(e, path);
      if (e->bent_flags & BENT_FLAG_PHANTOM) {
        phantoms++;
        if (run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/skipping phantom index entry %ld\n", long(n));
        if (!emit(kept)) return -1;
        continue;
      }
      if (run->mem.brix_FileListEntries > 0 && !brix_IndexEntryWasSelected(run, e)) {
        if (run->opt.brix_debug_level >= 3) fprintf(stderr, "/debug/skipping unselected entry: %s\n",
                                           core_NameText(path).c_str());
        if (!emit(kept)) return -1;
        continue;
      }
      if (hasCF && n == entries) {
        fprintf(stderr, "WARNING: Cannot %s Consistency File index entry [%s]\n", verb, core_NameText(path).c_str());
        if (!emit(kept)) return -1;
        continue;
      }
      uint32_t t = e->bent_type;
      if (t != BTO_FILE && t != BTO_HARDLINK && t != BTO_SYMLINK) {
        fprintf(stderr, "WARNING: Cannot %s directory '%s'\n", verb, core_NameText(path).c_str());
        if (!emit(kept)) return -1;
        continue;
      }
      if (run->opt.brix_option_flags & BRIX_OPT_INTERACTIVE) {
        console_message("", "");
        int answer = brix_GetYesNo("delete", nullptr, core_NameText(path).c_str());
        if (answer == 2) {
          skipped++;
          if (!emit(kept)) return -1;
        continue;
        }
        if (answer == 4) return -1;
        if (answer == 3) run->opt.brix_option_flags &= ~BRIX_OPT_INTERACTIVE;
      }
      console_message("", "");
      bif_entry_t changed = *e;
      if (deleteFlag) changed.bent_flags |= BENT_FLAG_DELETED;
      else changed.bent_flags &= ~BENT_FLAG_DELETED;
      fprintf(stdout, deleteFlag ? "%s: d  %s\n" : "%s: u  %s\n", "BRIX", core_NameText(path).c_str());
      modified++;
      if (rewriteWhole ? !emit(changed) : brix_IndexRewriteEntry(run, rwFd, &changed, int64_t(n - 1)) != 0) return -1;
    }
    if (run->brix_shutdown_signalled) return -1;
    // Every index descriptor is closed, and its close looked at, before
    // the new index goes into place: a failed one keeps the old index.
    if (rwFd >= 0) {
      int fd = rwFd;
      rwFd = -1;
      if (close(fd) != 0) {
        brix_Log(BRIX_MSG_ERROR, "%s: Error %d closing %s index file %s\n", fn, errno, "local",
                 copyBack ? run->idx.brix_tmpIndexFile : run->idx.brix_index_filename);
        brix_SetExitCode(BRIX_EX_STORAGE);
        return -1;
      }
    }
    if (rewriteWhole) {
      int fd = indexFd;
      indexFd = -1;
      if (brix_CloseFile(fd, ixRes) != 0) {
        brix_Log(BRIX_MSG_ERROR, "%s: Error %d closing %s index file %s\n", fn, errno, ixRes->name,
                 run->idx.brix_index_filename);
        brix_SetExitCode(BRIX_EX_STORAGE);
        return -1;
      }
      if (finishStoreRewrite(run, &rw, pc) != 0) return -1;
    }
    // The changes reach the gateway host only with the copy sent back.
    if (copyBack) {
      if (checkBeforeSwap(run, pc) != 0) return -1;
      if (brix_PipelineOf(brix_IndexOpenLoc(run))->sendIndexBack(run) != 0) return -1;
      if (checkAfterSwap(run, pc) != 0) return -1;
    }
  }
  if (run->opt.brix_debug_level > 0 || (run->opt.brix_option_flags & (BRIX_OPT_VERBOSE | BRIX_OPT_SLIGHTLY_VERBOSE)))
    fprintf(stdout,
            "%s: %s complete. total index entries: %ld entries modified: %ld entries skipped by user: %ld phantom entries: %ld\n",
            "BRIX", verb, long(entries), long(modified), long(skipped), long(phantoms));
  result = 0;
  return result;
}

int brix_Delete(brix_run_t* run) { return brix_CommonDeleteUndelete(run, 1); }
int brix_Undelete(brix_run_t* run) { return brix_CommonDeleteUndelete(run, 0); }
