// Ranges of back-to-back index entries, the archive-bounds test of an
// entry and the layout of an index of this program's, and the member path
// as extraction restores it.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "brix_ranges.h"
#include "brix_run.h"
#include "core_nametext.h"
#include "brix_ustar.h"

// Builds the singly linked list of ranges that brix_IxListReadAhead later walks; entry numbers
// must arrive in strictly ascending order, so a duplicate or a step back is refused with the list
// unchanged. ixEnd is inclusive while ixEndBlock is one past the last block: entry 5 at block 10
// with 3 blocks gives entries 5-5, blocks 10-13.
int brix_AddIxListEntry(brix_run_t* run, ix_List_t* list, const bif_entry_t* entry, uint64_t entryNumber,
                        uint64_t fsOrd) {
  uint64_t first = entry->bent_offset;
  uint64_t blocks = entry->bent_blocks;
  ix_ListEntry_t* t = list->tail;
  if (t && entryNumber <= t->ixEnd) {
    brix_Log(BRIX_MSG_ERROR, "%s: fatal internal error adding index entry.\n", "brix_AddIxListEntry");
    brix_Log(BRIX_MSG_ERROR, "     Attempted to add entry %ld; previous end of list=%ld\n", long(entryNumber),
             long(t->ixEnd));
    return -1;
  }
  // Both tests are needed: a range promises consecutive entries and also gapless archive blocks.
  // After entry 5 ending at block 13, entry 6 at block 13 with 2 blocks extends the range to 5-6,
  // blocks 10-15; at block 14 it starts a new one. An extended range keeps the fsOrd of its first
  // entry.
  if (t && entryNumber == t->ixEnd + 1 && first == t->ixEndBlock) {
    t->ixEndBlock += blocks;
    t->ixEnd++;
    t->ixCount++;
    if (run->opt.brix_debug_level >= 4)
      fprintf(stderr, "/debug/extending ixListTail range to entries %ld-%ld, block range=%lu- %lu\n",
              long(t->ixStart), long(t->ixEnd), (unsigned long)t->ixStartBlock, (unsigned long)t->ixEndBlock);
    return 0;
  }
  auto* r = static_cast<ix_ListEntry_t*>(BRIX_MALLOC(sizeof(ix_ListEntry_t)));
  if (!r) return -1;
  r->next = nullptr;
  r->ixStartBlock = first;
  r->ixEndBlock = first + blocks;
  r->ixStart = r->ixEnd = entryNumber;
  r->ixCount = 1;
  r->ixFsOrd = fsOrd;
  if (t) t->next = r;
  else list->head = r;
  list->tail = r;
  // Counts ranges, not entries; the entries of a range are in its ixCount.
  list->count++;
  return 0;
}

void brix_FreeIxList(ix_List_t* list) {
  for (ix_ListEntry_t* r = list->head; r;) {
    ix_ListEntry_t* n = r->next;
    free(r);
    r = n;
  }
  // Leaves an empty list that can be filled again or freed twice without harm.
  list->head = list->tail = nullptr;
  list->count = 0;
}

int brix_MemberInsideArchive(const bif_entry_t* entry, uint64_t archiveSize) {
  uint64_t blocks = archiveSize / 512;
  if (entry->bent_offset > blocks) return 0;
  // The test above keeps this subtraction from wrapping, and no sum of offset and length is formed
  // that could overflow. With 5120 bytes, 10 blocks, an entry at block 8 may have 2 blocks but not
  // 3.
  return uint64_t(entry->bent_blocks) <= blocks - entry->bent_offset;
}

int brix_MemberBlocksFit(const bif_entry_t* entry) {
  return uint64_t(entry->bent_blocks) >= brix_MemberBlocks(entry->bent_type, entry->bent_fsize);
}

void brix_IndexEntryOutOfPlace(brix_run_t* run, uint64_t next, const bif_entry_t* entry, uint64_t number) {
  char path[300], kind[32];
  brix_FormIxEntryPathname(entry, path);
  brix_Log(BRIX_MSG_ERROR,
           "Fatal: Index file %s is inconsistent at entry %lu (%s %s): %lu bytes in %u blocks at block %lu, after "
           "entries that end at block %lu\n- must recreate index with 'brix -X' command\n",
           run->idx.brix_index_filename ? run->idx.brix_index_filename : "", (unsigned long)number,
           brix_IndexTypeName(entry->bent_type, kind, sizeof kind), core_NameText(path).c_str(),
           (unsigned long)entry->bent_fsize, unsigned(entry->bent_blocks), (unsigned long)entry->bent_offset,
           (unsigned long)next);
  brix_SetExitCode(BRIX_EX_STORAGE);
}

int brix_IndexLayoutTake(brix_run_t* run, brix_IndexLayout* layout, const bif_entry_t* entry,
                         uint64_t number) {
  if (!layout->on) return 0;
  if (!brix_IndexEntryInPlace(layout->next, entry)) {
    brix_IndexEntryOutOfPlace(run, layout->next, entry, number);
    return -1;
  }
  // Moves on only after an accepted entry, so next stays the block where the following entry is
  // expected.
  layout->next += entry->bent_blocks;
  return 0;
}

// Reads one entry beyond those already taken and holds it to the same layout; an index that ends
// here passes.
int brix_IndexLayoutEnd(brix_run_t* run, brix_IndexLayout* layout, int indexFd,
                        const brix_location_t* indexLoc, uint64_t number) {
  if (!layout->on) return 0;
  bif_entry_t* cf = nullptr;
  int endFlag = 0;
  if (brix_IndexFileRead(run, indexFd, indexLoc, 0, &cf, &endFlag) != 0) return -1;
  return endFlag ? 0 : brix_IndexLayoutTake(run, layout, cf, number);
}

// Rebuilds the path from its components, dropping leading and repeated slashes and "." parts:
// "/a/./b//c" gives "a/b/c" with *hadSlash 1. A ".." component anywhere empties out and ends the
// call, while "/" or "." gives BSP_EMPTY. out needs BRIX_MAX_PATH + 1 bytes.
int brix_SafeMemberPath(const char* path, char* out, int* hadSlash) {
  *hadSlash = path[0] == '/';
  size_t n = 0;
  const char* p = path;
  while (*p) {
    while (*p == '/') p++;
    if (!*p) break;
    const char* end = strchr(p, '/');
    size_t len = end ? size_t(end - p) : strlen(p);
    if (len == 1 && p[0] == '.') {
      p += len;
      continue;
    }
    if (len == 2 && p[0] == '.' && p[1] == '.') {
      out[0] = '\0';
      return BSP_DOTDOT;
    }
    if (n + 1 + len > BRIX_MAX_PATH) break;  // member paths are far shorter
    if (n) out[n++] = '/';
    memcpy(out + n, p, len);
    n += len;
    p += end ? size_t(end - p) : strlen(p);
  }
  out[n] = '\0';
  return n == 0 ? BSP_EMPTY : BSP_OK;
}

uint64_t brix_IxListReadAhead(const ix_ListEntry_t* current, const ix_ListEntry_t** far, uint64_t entry,
                              uint64_t capacity) {
  // *far carries the last range reached from call to call, so the walk resumes there unless it is
  // null or behind current. entry must not lie past current's ixEnd, or the unsigned differences
  // wrap.
  const ix_ListEntry_t* f = *far && (*far)->ixEnd >= current->ixEnd ? *far : current;
  while (f->next && f->next->ixEnd - entry < capacity) f = f->next;
  *far = f;
  // Counts the gaps between ranges too: from entry 10 with capacity 100 and ranges 10-20, 50-60
  // and 100-120, the walk stops at 60 and gives 51. The minimum matters when current alone exceeds
  // the capacity.
  return std::min<uint64_t>(capacity, f->ixEnd - entry + 1);
}
