// The index file beside an archive and the consistency record that ties
// the two together: reading and writing the index (its header, its entries
// through one shared buffer), the temporary index a create or a rebuild
// writes, the entry of a member read from its tar header, the consistency
// record and the checks of archive and index as a pair, the CRC-32 of member
// data. The records are brix_index_records.h.
#ifndef BRIX_FORMAT_BRIX_INDEX_H
#define BRIX_FORMAT_BRIX_INDEX_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "brix.h"
#include "brix_index_records.h"
#include "brix_location.h"

// Byte order: each converts a record between host and disk order; applying
// it twice gives the record back.
void brix_SwapIndexEntry(bif_entry_t* e);
void brix_SwapIndexHeader(bif_hdr_t* h);
void brix_SwapConsistency(bif_consistency_t* c);

int brix_CreateTmpIndexFile(brix_run_t* run);
int brix_WriteIndexHeader(brix_run_t* run, int fd, const brix_location_t* loc, const char* path, const bif_hdr_t* hdr);
int brix_ReadIndexHeader(brix_run_t* run, int fd, const brix_location_t* loc, const char* path, bif_hdr_t* hdr);
void brix_BuildIndexHeader(brix_run_t* run);
// The part of a member path up to and including its last ".." component,
// with a '/' after it, in *prefix, and in *rest the path after it ("." when
// nothing is left): 1, 0 when the path has no "..", -1 when the prefix is
// longer than BRIX_MAX_STRIPPED_PREFIX.
int brix_MemberStrippedPrefix(const char* path, std::string* prefix, const char** rest);
struct posix_header_t;
int brix_IndexFromTarHdr(brix_run_t* run, uint64_t blockOffset, const posix_header_t* hdr, bif_entry_t* entry,
                         uint64_t* blocks, uint64_t* dataSize);
// Opens the index at path on loc, checks its header and takes it into the
// run's index record: a descriptor, or -1 after the message. fetch, where
// the index is read from a local copy, makes the copy first (the
// descriptor is then the copy's, read on loc->indexRead).
typedef int (*brix_index_fetch_t)(brix_run_t* run, const char* path, int flags, uint64_t size);
int brix_OpenIndexFile(brix_run_t* run, const char* path, int flags, const brix_location_t* loc,
                       brix_index_fetch_t fetch = nullptr);
int brix_IndexFileDoesExist(brix_run_t* run, const char* path, const brix_location_t* loc);
int brix_IndexReadInit(brix_run_t* run);
int brix_IndexFilePosition(brix_run_t* run, int fd, const brix_location_t* loc, uint64_t entry);
int brix_IndexFileRewind(brix_run_t* run, int fd, const brix_location_t* loc);
// Hands out the next entry (host order) inside the shared buffer, valid
// until the next refill; *endFlag set at the end. A short read leaves the
// entries it did read and the next call reads on.
// Makes entry the next one brix_IndexFileRead gives: from the entries
// already read ahead when it is among them (no call to the file system),
// else by positioning the file.
int brix_IndexFileSkipTo(brix_run_t* run, int fd, const brix_location_t* loc, uint64_t entry);
int brix_IndexFileRead(brix_run_t* run, int fd, const brix_location_t* loc, int batchLimit,
                       bif_entry_t** entry, int* endFlag);
// Makes entry the next one brix_IndexFileRead gives and has up to want
// entries from it in the buffer: *held of them (at least 1), whose archive
// blocks run from *firstBlock to *endBlock when they lie back to back.
// When they are not buffered already, ahead entries from entry on (at least
// want, at most a buffer) are read in one piece. Until brix_IndexFileRelease
// a reader that runs out of buffered entries fails instead of reading the
// file: a range read keeps the connection of a stored index busy. 0, or -1
// with the message.
int brix_IndexFileHold(brix_run_t* run, int fd, const brix_location_t* loc, uint64_t entry, uint64_t want,
                       uint64_t ahead, uint64_t* held, uint64_t* firstBlock, uint64_t* endBlock);
void brix_IndexFileRelease(brix_run_t* run);
int brix_IndexReadRandomEntry(brix_run_t* run, int fd, const brix_location_t* loc, uint64_t entry,
                              bif_entry_t* out);
void brix_GetIndexBufSize(size_t* size, size_t* capacity);
// Full member path of an entry into path (at least 257 bytes).
void brix_FormIxEntryPathname(const bif_entry_t* entry, char* path);
// Splits a member path into name and prefix as the index stores it:
// 0, or -1 when the path cannot be stored.
int brix_SplitMemberPath(const char* path, char name[100], char prefix[156]);

// ---- consistency record ----
void brix_BuildConsistencyHeader(brix_run_t* run);
void brix_GetCfSizes(uint64_t* fileSize, uint64_t* blocks);
int brix_WriteConsistencyFile(brix_run_t* run);
int brix_ReadArchiveCF(brix_run_t* run, int archiveFd, const brix_location_t* loc, uint64_t offset,
                       bif_consistency_t* out);
int brix_CheckConsistency(brix_run_t* run, const bif_consistency_t* fromIndex,
                          const bif_consistency_t* fromArchive);
int brix_VerifyConsistencyFile(brix_run_t* run, int archiveFd, const brix_location_t* archiveLoc, int indexFd,
                               const brix_location_t* indexLoc);
// Whether the open index (its header in brix_index_hdr) holds what it
// says, before any entry of it is trusted: the entries its header and,
// for an archive of this program, its consistency record count, ending in
// the consistency member's entry at the end of an archive of archiveSize
// bytes. 0 with the index rewound to its first entry, or -1 after a message
// that names the index (exit code 72).
int brix_CheckIndexEntries(brix_run_t* run, int indexFd, const brix_location_t* indexLoc,
                           uint64_t archiveSize);

// ---- the pair at its names ----
// A run that puts an index beside an archive reads both again at their
// names: another run may have put its own archive or index there
// meanwhile. own is the consistency record of the archive this run wrote
// (create) or read (build-index, delete, undelete), its bif_tarsize the
// archive's size; ownText names that archive in messages ("this run's").
// A place that cannot be read back (a pipe) passes both.
//
// Before the index goes in place: 1 when the archive at its name is the one
// own describes, 0 when it is another (said, exit code 72), -1 when it
// could not be read (nothing said).
int brix_PlacingArchiveIsOwn(brix_run_t* run, const char* fn, const char* archive, const bif_consistency_t* own,
                             const char* ownText);
// Once it is in place: 0 when the index at its name describes the archive
// at its name as -K would find, else -1 after the messages that say whose
// each piece is (exit code 72).
int brix_CheckPlacedPair(brix_run_t* run, const char* fn, const char* archive, const char* index,
                         const bif_consistency_t* own, const char* ownText);
// Test builds only: with the BRIX_TEST_HOLD hook "POINT FIFO" naming this
// point, waits until FIFO's writer has come and gone. The points: "placing"
// (the archive has its name, the index is to go beside it) and
// "index-next" (the archive there was looked at; the index goes next).
void brix_TestHold(const char* point);
// The two lines that send the user to rebuild an index.
void brix_RebuildIndexNote();

// ---- temporaries ----
// Removes, once per run, the user's index and consistency temporaries in
// TMPDIR that earlier runs left (BRIX_INX_PID_..., BRIX_CF_CHK_PID_...),
// but those kept on purpose.
void brix_SweepTmpDir(brix_run_t* run);
// Keeps the run's temporary index for the user (a failed verify, a debug
// level of 2 or more): made read-only, which later sweeps leave.
void brix_KeepTmpIndex(brix_run_t* run);
// CRC-32 (IEEE 802.3, reflected 0xEDB88320) of member data.
void brix_ChecksumInit(uint32_t* crc);
void brix_ChecksumBuffer(const void* data, size_t length, uint32_t* crc);
void brix_ChecksumFinalize(uint32_t* crc);

#endif
