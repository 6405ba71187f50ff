// What the member list says of an archive's index entries and what became
// of each member of a create: the entries the list selects and where each
// is restored, the index entry of a member of the list, and the bookkeeping
// by index ordinal (run->mem.marks: outcomes, CRC-32s, missing and changed
// members, where each file is read) up to removing the files with -H
// rmlocal.
#ifndef BRIX_MEMBERS_BRIX_MEMBERS_H
#define BRIX_MEMBERS_BRIX_MEMBERS_H

#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "brix.h"
#include "brix_index_records.h"
#include "brix_location.h"
#include "brix_member_records.h"

// ---- index entries the member list selects ----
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

// ---- a member's index entry ----
// The entry of member (table position ordinal; -1 for none) at the archive
// block the members before it end at: 0, or -1 after the message (a name or
// link target too long for the archive, a member too large).
int brix_IndexFromFileItem(brix_run_t* run, uint64_t ordinal, brix_FileItem_t* member, bif_entry_t* entry);
// The consistency member's entry appended to the temporary index indexFd,
// the archive's blocks and entries counted: 0, or -1 after the message.
int brix_WriteConsFileIndexEntry(brix_run_t* run, int indexFd);

// ---- member bookkeeping by index ordinal ----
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

#endif
