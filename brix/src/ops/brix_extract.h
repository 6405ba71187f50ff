// Reading members back out of an archive (the ranges read in one piece are
// format/brix_ranges.h): the restore of members as local files, directories
// and symbolic links (readCallbackCtl), and the verification of ranges
// against the index and local files (verifyCallbackCtl).
//
// The callbacks run on the range reader's consumer thread, one buffer at a
// time; the drivers set their state only between range reads.
#ifndef BRIX_OPS_BRIX_EXTRACT_H
#define BRIX_OPS_BRIX_EXTRACT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/time.h>

#include "brix_ustar.h"
#include "brix_ranges.h"

// A filled buffer of the range readers (brix/src/xfer).
struct io_buffer_t;

// ---- restore (extract's consumer) ----
// The restores of one extract: the member at hand and what the run made.
struct brix_restore_t;
// Starts the restores of run, their record kept on it (run->brix_extract)
// until brix_RestoreFinish: umask 0 (the old one kept), effective uid,
// counters.
brix_restore_t* brix_RestoreInit(brix_run_t* run);
// A local file the run reads (fd open on it; what names it in messages,
// a constant): no member is restored over it, by whatever name.
void brix_RestoreProtect(brix_restore_t* R, int fd, const char* what);
// Before each range read: the index to read entries from and where the
// range's first entry is.
void brix_RestoreRangeStart(brix_restore_t* R, int indexFd, const brix_location_t* indexLoc, uint64_t ixStart,
                            uint64_t ixCount, uint64_t fsOrd);
// The range reader's consumer; ctx is the brix_restore_t.
int readCallbackCtl(void* ctx, io_buffer_t* buf);
// After the range read: -1 when the range ended with members left undone.
int brix_RestoreRangeEnd(brix_restore_t* R);
// At the end of the run, also after a failure: removes what was written of
// a member left unfinished (saying so), and sets the directories' owners,
// modes and times, deepest first. R is released.
void brix_RestoreFinish(brix_restore_t* R);
struct brix_restore_counts_t {
  int64_t file_objects;
  int64_t total_objects;
  int32_t devNullFileCount;
  uint64_t total_file_bytes;
  int64_t total_ix_entries;
};
brix_restore_counts_t brix_RestoreCounts(const brix_restore_t* R);

// ---- verify ----
struct verifyStats_t {
  int64_t totalFileObjects;
  int64_t totalDirObjects;
  int64_t totalHardLinkObjects;
  int64_t totalSymlinkObjects;
  int64_t indexErrors;
  int64_t tarHdrErrors;
  int64_t dirErrors;
  int64_t fileErrors;
  int64_t symlinkErrors;
  int64_t crcErrors;
  int64_t compareErrors;
  // When the verify began and ended, as the closing statistics show it.
  struct timeval startTv, endTv;
  struct rusage startRu, endRu;
};
constexpr uint32_t BRIX_VFY_CREATE_CRCS = 0x1;  // expected CRCs from the create's table
// Local files in the directory the name that selected the member stands in
// (brix_SelectedMemberDir), not the current one.
constexpr uint32_t BRIX_VFY_NAMED_DIRS = 0x2;

int brix_VerifyFileRange(brix_run_t* run, uint32_t controlFlags, int archiveFd,
                         const brix_location_t* archiveLoc, int indexFd, const brix_location_t* indexLoc,
                         uint64_t ixStart, uint64_t ixCount, uint64_t ixStartBlock, uint64_t ixEndBlock,
                         verifyStats_t* stats);
// The range reader's consumer of a verify; ctx is the verify's record.
int verifyCallbackCtl(void* ctx, io_buffer_t* buf);
int brix_PostXferVerify(brix_run_t* run);
void displayErrorStats(brix_run_t* run, FILE* out, const verifyStats_t* stats);
int64_t setExitCodeIfErrors(const verifyStats_t* stats);
int64_t brix_VerifyErrorTotal(const verifyStats_t* stats);

// ---- build-index ----
// Whether the records of a pax extended header (n bytes of "LEN key=value\n"
// records) change what the ustar header of the member after it says of
// anything brix keeps (path, link target, size, owner), or cannot be read.
// 1 with the first such key copied into key (keySize bytes), else 0.
int brix_PaxRecordsMatter(const char* data, size_t n, char* key, size_t keySize);
// The records of a pax header against the ustar header of the member it
// describes: 0 when each record brix keeps repeats what the header says (a
// size record is taken as the member's size, in *size), else 1 with the
// first key that differs or cannot be read copied into key.
int brix_PaxRecordsDiffer(const char* data, size_t n, const posix_header_t* hdr, uint64_t* size, char* key,
                          size_t keySize);

// ---- delete and undelete ----
int brix_CommonDeleteUndelete(brix_run_t* run, int deleteFlag);
int brix_IndexRewriteEntry(brix_run_t* run, int ixFd, const bif_entry_t* theEntry, int64_t entryInx);

#endif
