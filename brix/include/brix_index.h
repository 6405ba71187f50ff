// The index file beside an archive, the consistency record that ties the two
// together, the member bookkeeping by index ordinal (outcomes, CRC-32s,
// missing members) and the index copies after a create.
//
// On disk every number is big-endian; in memory the records below hold host
// order. The entry and header records have the exact on-disk layout, so the
// buffered reader converts a batch in place and hands out pointers into its
// buffer.
#ifndef BRIX_BRIX_INDEX_H
#define BRIX_BRIX_INDEX_H

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "brix.h"
#include "brix_member_list.h"
#include "brix_location.h"

// ---- consistency record (256 bytes) ----
struct __attribute__((packed)) bif_consistency_t {
  char bif_inx_sanity[8];  // "BRIX_INX", no NUL
  uint32_t bif_cf_version;
  uint32_t bif_cf_rewrite_time;
  uint32_t bif_create_time;
  uint32_t bif_update_time;
  char bif_chost[50];
  char bif_mhost[50];
  uint64_t bif_tarsize;
  uint64_t bif_brix_filecount;
  uint32_t bif_soft_deletes;
  uint32_t bif_hard_deletes;
  unsigned char reserved2[108];
};
static_assert(sizeof(bif_consistency_t) == 256, "consistency record is 256 bytes");

// ---- index header (288 bytes); its first 20 bytes are bidx_hdr_t ----
struct __attribute__((packed)) bidx_hdr_t {
  char bif_sanity[12];  // "BrixIndex" and 3 NULs
  uint32_t bif_version;
  uint32_t bif_flags;
};
static_assert(sizeof(bidx_hdr_t) == 20, "bidx header is 20 bytes");

struct __attribute__((packed)) bif_hdr_t {
  char bif_sanity[12];
  uint32_t bif_version;
  uint32_t bif_flags;
  uint32_t obj_count;
  uint32_t annotation_offset;
  uint32_t annotation_size;
  bif_consistency_t bif_cfinfo;
};
static_assert(sizeof(bif_hdr_t) == 288, "index header is 288 bytes");

constexpr uint32_t BIF_VERSION = 2001;
constexpr uint32_t BIF_FLAG_NOT_BRIX = 0x80000000u;
constexpr size_t BIF_HDR_SIZE = 288;
constexpr size_t BIF_ENTRY_SIZE = 512;

// ---- index entry (512 bytes) ----
struct __attribute__((packed)) bif_entry_t {
  char bent_sanity[8];  // "BRIX_IDX", no NUL
  uint32_t bent_flags;
  uint32_t bent_blocks;
  uint32_t bent_type;  // BRIX_OBJECT_TYPE
  uint32_t bent_parent;
  uint32_t bent_version;
  uint64_t bent_offset;  // header block number in the archive
  uint64_t bent_fsize;
  uint32_t bent_annotation;
  uint32_t bent_annotation_bytes;
  uint32_t bent_crc32;
  char bent_name[100];
  char bent_prefix[156];
  char bent_linkname[100];
  uint32_t bent_mode;
  uint32_t bent_ctime;
  uint32_t bent_mtime;
  uint32_t bent_uid;
  uint32_t bent_gid;
  char bent_uname[32];
  char bent_gname[32];
  unsigned char bent_reserved[16];
};
static_assert(sizeof(bif_entry_t) == 512, "index entry is 512 bytes");

constexpr uint32_t BENT_FLAG_PHANTOM = 0x80000000u;
constexpr uint32_t BENT_FLAG_DELETED = 0x40000000u;
constexpr uint32_t BENT_FLAG_CRC = 0x10000000u;
constexpr uint64_t BRIX_MAX_MEMBER_SIZE = 68719476735ull;  // 2^36 - 1

// Byte order: each converts a record between host and disk order; applying
// it twice gives the record back.
void brix_SwapIndexEntry(bif_entry_t* e);
void brix_SwapIndexHeader(bif_hdr_t* h);
void brix_SwapConsistency(bif_consistency_t* c);

constexpr size_t BRIX_INDEX_BUFSIZE = 4194304;
constexpr size_t BRIX_INDEX_BUFENTRIES = BRIX_INDEX_BUFSIZE / BIF_ENTRY_SIZE;

int brix_CreateTmpIndexFile(brix_run_t* run);
int brix_WriteIndexHeader(brix_run_t* run, int fd, const brix_location_t* loc, const char* path, const bif_hdr_t* hdr);
int brix_ReadIndexHeader(brix_run_t* run, int fd, const brix_location_t* loc, const char* path, bif_hdr_t* hdr);
void brix_BuildIndexHeader(brix_run_t* run);
// The part of a member path up to and including its last ".." component,
// with a '/' after it, in *prefix, and in *rest the path after it ("." when
// nothing is left): 1, 0 when the path has no "..", -1 when the prefix is
// longer than BRIX_MAX_STRIPPED_PREFIX.
int brix_MemberStrippedPrefix(const char* path, std::string* prefix, const char** rest);
int brix_IndexFromFileItem(brix_run_t* run, uint64_t ordinal, brix_FileItem_t* member, bif_entry_t* entry);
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
int brix_IndexEntryWasSelected(brix_run_t* run, const bif_entry_t* entry);
// -J: the member list holds index ordinals, each below members (the
// archive's member entries: all but the consistency file's), the rule of
// list and extract alike. The ordinals with their member-list positions,
// in ascending order without repeats: 0, or -1 after the message (exit
// code 64).
int brix_WantedOrdinals(brix_run_t* run, uint64_t members, std::vector<std::pair<uint64_t, uint64_t>>* out);
// The directory a member is restored or compared in: that of the first
// name in the member list that selects it (brix_FileItemDirFd), AT_FDCWD
// when no name does.
int brix_SelectedMemberDir(brix_run_t* run, const bif_entry_t* entry);
// Builds the selection's tables now; 1 when brix_IndexEntryWasSelected may
// then run on several threads at once (until the member list changes), 0
// when the selection has patterns, whose matcher keeps state of its own.
int brix_IndexSelectionReady(brix_run_t* run);
// Splits a member path into name and prefix as the index stores it:
// 0, or -1 when the path cannot be stored.
int brix_SplitMemberPath(const char* path, char name[100], char prefix[156]);
// Blocks a member of that kind and size takes in the archive. Inline: a
// listing asks it of every index entry.
inline uint64_t brix_MemberBlocks(uint32_t type, uint64_t size) {
  if (type == BTO_FILE || type == BTO_HARDLINK) return 1 + (size + 511) / 512;
  return 1;
}

// ---- consistency record ----

void brix_BuildConsistencyHeader(brix_run_t* run);
void brix_GetCfSizes(uint64_t* fileSize, uint64_t* blocks);
int brix_WriteConsistencyFile(brix_run_t* run);
int brix_WriteConsFileIndexEntry(brix_run_t* run, int indexFd);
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

// ---- member bookkeeping by index ordinal ----
// CRC-32 (IEEE 802.3, reflected 0xEDB88320) of member data.
void brix_ChecksumInit(uint32_t* crc);
void brix_ChecksumBuffer(const void* data, size_t length, uint32_t* crc);
void brix_ChecksumFinalize(uint32_t* crc);

// The bookkeeping of one create's members by ordinal (run->mem.marks):
// written by the transfer threads under brix_TableLock, read by the main thread
// once the transfer has ended.
struct brix_member_marks_t {
  std::mutex brix_TableLock;
  std::vector<uint64_t> successMarks;
  std::vector<uint64_t> problemMarks;
  // Members whose file changed while or after it was read: stored, but never
  // removed by rmlocal. With rmlocal, each file's size and mtime as it was
  // once read, which it must still have to be removed.
  std::vector<uint64_t> changedMarks;
  struct fileState {
    uint64_t size;
    int64_t sec;
    int64_t nsec;
  };
  std::vector<fileState> readStates;
  // What a create took off each member's name (brix_MemberStrippedPrefix):
  // the file is read, checked and removed at its own path. An index into
  // strippedPrefixes, 0 for none.
  std::vector<uint32_t> prefixOfMember;
  std::vector<std::string> strippedPrefixes;
  // The directory each member's file was named in, when a -C made it another
  // than the current one: an index into memberDirs, 0 for none.
  std::vector<uint32_t> dirOfMember;
  std::vector<std::string> memberDirs;
  std::vector<uint32_t> crcTable;
  bool haveCrcTable = false;
  std::vector<int64_t> missingList;
  int64_t baseOrdinal = 0;
  int64_t lastOrdinal = -1;
  int64_t transferredCount = 0;
  int64_t failedCount = 0;
  int64_t changedCount = 0;
  int statusNotSetNotices = 0;
};

int brix_InitMemberFileLists(brix_run_t* run, int64_t count, int64_t base);
void brix_FreeMemberFileLists(brix_run_t* run);
void brix_SetMemberFileXferSuccess(brix_run_t* run, int64_t ordinal, int success);
void brix_SetMemberFileXferCRC(brix_run_t* run, int64_t ordinal, uint32_t crc);
uint32_t brix_GetMemberFileXferCRC(const brix_run_t* run, int64_t ordinal);
int brix_SetMissingMemberFile(brix_run_t* run, int64_t ordinal);
// A member whose file changed while it was read (stored, but not as the file
// now is), and, with rmlocal, the file's status once read (a local archive)
// or as its reading began (an archive the reader pool sends elsewhere):
// rmlocal removes only files still of that size and mtime.
// Vanished files count as changed. Makes exit code 72 (unless one is set),
// as the pipelines of the other residencies do.
void brix_SetMemberFileChanged(brix_run_t* run, int64_t ordinal);
int64_t brix_MemberFilesChanged(brix_run_t* run);
// A member whose name lost a prefix at create (brix_SetMemberStrippedPrefix,
// at most BRIX_MAX_STRIPPED_PREFIX bytes) is read at the path with it, and
// one named before a later -C in the directory it was named in
// (brix_SetMemberDir, an absolute path); brix_MemberLocalPath forms that
// path (BRIX_LOCAL_PATH_MAX bytes).
constexpr size_t BRIX_MAX_STRIPPED_PREFIX = 600;
constexpr size_t BRIX_LOCAL_PATH_MAX = 300 + BRIX_MAX_STRIPPED_PREFIX + BRIX_MAX_PATH + 1;
void brix_SetMemberStrippedPrefix(brix_run_t* run, int64_t ordinal, const std::string& prefix);
void brix_SetMemberDir(brix_run_t* run, int64_t ordinal, const char* dir);
void brix_MemberLocalPath(const brix_run_t* run, int64_t ordinal, const bif_entry_t* entry, char* path);
void brix_SetMemberFileReadState(brix_run_t* run, int64_t ordinal, const struct stat* st);
void brix_FinalizeMemberLists(brix_run_t* run);
int brix_GetMemberFileXferSuccess(brix_run_t* run, int64_t ordinal);
void brix_GetMemberFileXferSummary(brix_run_t* run, int64_t* transferred, int64_t* failed);
// -H rmlocal after a create: the member files recorded as transferred, each
// still as it was when read, are removed. The count of files that were to go
// and stay (changed since they were read, or not removable; each told, exit
// code 1), or -1 when the index cannot be positioned. Files that changed
// while read stay too, counted already by the create.
int brix_RemoveMemberFiles(brix_run_t* run, int indexFd, const brix_location_t* loc);

// ---- temporaries ----
// The temporary beside path on loc's place (ozu_tempname.h) an archive or
// index is written under before it takes its name; "" when no such name
// fits.
std::string brix_NameBeside(const brix_location_t* loc, const std::string& path, int attempt = 0);
// One spelling of path, relative names taken from cwd: absolute, without
// ".", ".." or repeated '/' ("/" for the root).
std::string brix_OneSpelling(const std::string& cwd, const std::string& path);
// The one spelling of a path on loc's place; a local one with the links of
// its directories resolved. "" when the place's directory cannot be asked.
std::string brix_PlacePath(const brix_location_t* loc, const std::string& path);
// Removes the temporaries earlier runs left beside path, or beside each of
// paths, on loc's place (a process gone, or a day old).
void brix_SweepBeside(brix_run_t* run, const brix_location_t* loc, const std::string& path);
void brix_SweepBeside(brix_run_t* run, const brix_location_t* loc, const std::vector<std::string>& paths);
// Removes, once per run, the user's index and consistency temporaries in
// TMPDIR that earlier runs left (BRIX_INX_PID_..., BRIX_CF_CHK_PID_...),
// but those kept on purpose.
void brix_SweepTmpDir(brix_run_t* run);
// Keeps the run's temporary index for the user (a failed verify, a debug
// level of 2 or more): made read-only, which later sweeps leave.
void brix_KeepTmpIndex(brix_run_t* run);
// pread until count bytes, end of file or an error: the bytes read, or -1
// with errno set.
ssize_t brix_PreadFull(int fd, void* buf, size_t count, off_t offset);

#endif
