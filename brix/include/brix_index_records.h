// The records of the index file beside an archive, as the run record holds
// them: the consistency record that ties archive and index together, the
// index header and entries, and the bookkeeping of a create's members by
// index ordinal. What works on them is the index code's (format/
// brix_index.h) and the member bookkeeping's (members/brix_members.h).
//
// On disk every number is big-endian; in memory the records below hold host
// order. The entry and header records have the exact on-disk layout, so the
// buffered reader converts a batch in place and hands out pointers into its
// buffer.
#ifndef BRIX_BRIX_INDEX_RECORDS_H
#define BRIX_BRIX_INDEX_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "brix_member_records.h"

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

constexpr size_t BRIX_INDEX_BUFSIZE = 4194304;
constexpr size_t BRIX_INDEX_BUFENTRIES = BRIX_INDEX_BUFSIZE / BIF_ENTRY_SIZE;

// Blocks a member of that kind and size takes in the archive. Inline: a
// listing asks it of every index entry.
inline uint64_t brix_MemberBlocks(uint32_t type, uint64_t size) {
  if (type == BTO_FILE || type == BTO_HARDLINK) return 1 + (size + 511) / 512;
  return 1;
}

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

// A member whose name lost a prefix at create keeps at most this many bytes
// of it; the path a member's file is read at takes at most
// BRIX_LOCAL_PATH_MAX bytes.
constexpr size_t BRIX_MAX_STRIPPED_PREFIX = 600;
constexpr size_t BRIX_LOCAL_PATH_MAX = 300 + BRIX_MAX_STRIPPED_PREFIX + BRIX_MAX_PATH + 1;

#endif
