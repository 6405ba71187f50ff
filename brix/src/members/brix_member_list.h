// The member list: the table of member entries an operation builds from
// its command-line names and list files, the wildcard expansion of local
// names and the one-name matcher, and the exclusion rules of a create.
//
// Generation runs on the main thread before any transfer thread exists; its
// state is the run's (run->mem). Table entries and their names live until
// the process ends.
#ifndef BRIX_MEMBERS_BRIX_MEMBER_LIST_H
#define BRIX_MEMBERS_BRIX_MEMBER_LIST_H

#include <stdint.h>
#include <sys/stat.h>

#include <string>

#include "brix.h"
#include "brix_member_records.h"

int brix_GenFilelist(brix_run_t* run);
// The directory (absolute) table entry i was named in, when a -C made it
// another than the one in force once the list is made; NULL otherwise,
// and for names taken in the last -C's directory.
const char* brix_FileItemDir(const brix_run_t* run, int64_t i);
// Extract and verify: the directory table entry i was named in, as a
// descriptor for the *at calls, opened when its -C was read; AT_FDCWD for
// names in the directory in force once the list is made, for the names of
// list files, with -J, and for i < 0. brix_FileItemDirsVary: whether any
// entry has another.
int brix_FileItemDirFd(const brix_run_t* run, int64_t i);
int brix_FileItemDirsVary(const brix_run_t* run);
int brix_GenFilesFromListfile(brix_run_t* run);
// The table takes the name and annotation (heap strings, or null); when the
// entry cannot be added they are freed.
int brix_AddFileItem(brix_run_t* run, uint32_t objectType, uint64_t indexOrd, char* fileName,
                     char* annotation, int32_t version, const struct stat* status);
void brix_BuildFileItem(uint32_t objectType, uint64_t indexOrd, char* fileName, char* annotation,
                        int32_t version, const struct stat* status, brix_FileItem_t* entry);
void brix_ResetDirLevel(brix_run_t* run);
void brix_DumpFileItemList(const brix_run_t* run);
// Normalises a name (escapes, repeated and trailing slashes) into a new
// string; NULL when there is no memory.
char* brix_CopyPathname(const char* name);
// Empties the table and frees the names in it (tests; a run builds the
// table once and keeps it).
void brix_ResetFileList(brix_run_t* run);

void brix_GlobInit(brix_run_t* run);
int brix_Glob(brix_run_t* run, const char* pattern, int pathType);
long brix_GlobSort(brix_run_t* run);
// 1 when str matches the shell pattern pat, else 0. Work is bounded: a
// pattern that would take too long to decide does not match.
int brix_Match(brix_run_t* run, const char* str, const char* pat);

// ---- exclusion rules ----
inline constexpr const char* VCS_ExcludeAllDirnames[19] = {
    "CVS",  ".cvsignore", "RCS",         "SCCS",          ".git",    ".gitignore", ".svn",
    ".arch-ids", "\\{arch\\}", "=RELEASE-ID", "=meta-update", "=update", ".bzr", ".bzrignore",
    ".bzrtags",  ".hg",       ".hgignore",   ".hgtags",       "_darcs"};
inline constexpr const char* Backup_ExcludePatterns[3] = {".#*", "*~", "#*#"};

int brix_ExcludeCheckName(brix_run_t* run, const char* path, int recursionLevel, char* msgBuffer,
                          size_t msgBuflen);
int brix_ExcludeNewDirectory(brix_run_t* run, int recurseLevel, const char* dirPath);
int brix_ExcludeAddPattern(const char* pattern, int isRecursive, int globType, int recursionLevel,
                           brix_exclude_t** head, brix_exclude_t** tail);
int brix_ExcludesAddFromFile(brix_run_t* run, const char* filename, int isRecursive, int globType,
                             int recursionLevel, brix_exclude_t** head, brix_exclude_t** tail);
int brix_ExcludeAddFilename(const char* filename, int recursive, int globType, int recursionLevel,
                            brix_exclude_Flist_t* list);
void brix_ExcludeListLink(brix_exclude_t* entry, brix_exclude_t** head, brix_exclude_t** tail);
void brix_ExcludeListUnlink(brix_run_t* run, brix_exclude_t* entry, brix_exclude_t** head,
                            brix_exclude_t** tail);
// Removes and frees tail records until oldTail is the tail again.
void brix_ExcludePopTo(brix_run_t* run, brix_exclude_t* oldTail);
int checkCacheHeader(const char* cachePathname);
int readGitIgnore(brix_run_t* run, const char* path, int recursionLevel);
int readCvsIgnore(brix_run_t* run, const char* path, int recursionLevel);
int readBzrIgnore(brix_run_t* run, const char* path, int recursionLevel);
int readHgIgnore(brix_run_t* run, const char* path, int recursionLevel);

#endif
