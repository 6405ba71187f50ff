// The ranges of back-to-back index entries that extract and verify read in
// one piece, the layout of an index whose members lie back to back, and
// the path a member is restored at.
#ifndef BRIX_FORMAT_BRIX_RANGES_H
#define BRIX_FORMAT_BRIX_RANGES_H

#include <stdint.h>

#include "brix_index.h"

// ---- ranges of entries ----
struct ix_ListEntry_t {
  ix_ListEntry_t* next;
  uint64_t ixStartBlock;  // archive block of the first member's header
  uint64_t ixEndBlock;    // block just after the last member
  uint64_t ixStart;       // first entry number (from 0)
  uint64_t ixEnd;         // last entry number
  uint64_t ixCount;
  uint64_t ixFsOrd;  // member-list position of the first entry (-J)
};

struct ix_List_t {
  ix_ListEntry_t* head = nullptr;
  ix_ListEntry_t* tail = nullptr;
  int32_t count = 0;
};

// Adds an entry to the list, growing the last range when the entry follows
// it in the index and in the archive. 0, or -1 (entry numbers must rise;
// no memory).
int brix_AddIxListEntry(brix_run_t* run, ix_List_t* list, const bif_entry_t* entry, uint64_t entryNumber,
                        uint64_t fsOrd);
void brix_FreeIxList(ix_List_t* list);
// How many entries a read from entry on (entry lies in current) should take
// so that, in one piece of at most capacity entries, it serves current and
// each later range that ends inside it. *far, null at first, keeps the
// last range so served, so that walking a long list stays linear.
uint64_t brix_IxListReadAhead(const ix_ListEntry_t* current, const ix_ListEntry_t** far, uint64_t entry,
                              uint64_t capacity);

// Whether a member's blocks lie inside an archive of archiveSize bytes
// (offsets that would overflow count as outside).
int brix_MemberInsideArchive(const bif_entry_t* entry, uint64_t archiveSize);
// Whether an entry gives its member the blocks its header and data take;
// one with fewer (none at all, say) cannot be walked.
int brix_MemberBlocksFit(const bif_entry_t* entry);
// The index of an archive this program wrote (header flag bit 31 clear)
// lays its members back to back from block 0, each in the blocks its kind
// and size take (no size for directories and links). Whether an entry, in
// host order, does so when the entries before it end at block next.
// Inline: a listing asks it of every index entry.
inline int brix_IndexEntryInPlace(uint64_t next, const bif_entry_t* entry) {
  uint32_t t = entry->bent_type;
  bool data = t == BTO_FILE || t == BTO_HARDLINK;
  return t >= BTO_FILE && t <= BTO_SYMLINK && entry->bent_offset == next && (data || entry->bent_fsize == 0) &&
         entry->bent_blocks == brix_MemberBlocks(t, entry->bent_fsize);
}
// Reports entry number `number` that is not (the message names the index),
// exit code 72.
void brix_IndexEntryOutOfPlace(brix_run_t* run, uint64_t next, const bif_entry_t* entry, uint64_t number);
// Entries of such an index read in order from the first, each taken in
// turn: 0, or -1 after the message (nothing is checked when on is false).
// brix_IndexLayoutEnd takes the consistency member's entry, read next,
// after the members (entry number `number`).
struct brix_IndexLayout {
  bool on = false;
  uint64_t next = 0;
};
int brix_IndexLayoutTake(brix_run_t* run, brix_IndexLayout* layout, const bif_entry_t* entry,
                         uint64_t number);
int brix_IndexLayoutEnd(brix_run_t* run, brix_IndexLayout* layout, int indexFd,
                        const brix_location_t* indexLoc, uint64_t number);

// ---- member paths on extraction ----
enum BRIX_SAFEPATH { BSP_OK = 0, BSP_EMPTY = 1, BSP_DOTDOT = 2 };
// The member path as it is restored below the current directory: leading
// '/' removed (*hadSlash set), repeated '/' and "." components dropped. A
// path with a ".." component is refused (BSP_DOTDOT); one with nothing left
// is BSP_EMPTY. out holds at least 4097 bytes.
int brix_SafeMemberPath(const char* path, char* out, int* hadSlash);

#endif
