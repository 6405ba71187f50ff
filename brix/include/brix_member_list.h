// The member list: the table of member entries an operation builds from
// its command-line names and list files, the wildcard expansion of local
// names and the one-name matcher, and the exclusion rules of a create.
//
// Generation runs on the main thread before any transfer thread exists; its
// state is module-wide. Table entries and their names live until the
// process ends.
#ifndef BRIX_BRIX_MEMBER_LIST_H
#define BRIX_BRIX_MEMBER_LIST_H

#include <stdint.h>
#include <sys/stat.h>

#include "brix.h"

enum BRIX_OBJECT_TYPE : uint32_t {
  BTO_UNKNOWN = 0,
  BTO_FILE = 1,
  BTO_DIRECTORY = 2,
  BTO_HARDLINK = 3,
  BTO_SYMLINK = 4,
  BTO_INDEXEOF = 5,
  BTO_BAD_TYPE = 6,
};

struct brix_FileItem_t {
  unsigned haveStatInfo : 1;
  unsigned hasWildcards : 1;
  unsigned globbed : 1;
  unsigned excludeFlag : 1;
  unsigned timeOutOfRange : 1;  // mtime before 1970 or past what the index holds
  char* filename;
  uint32_t objectType;
  uint64_t indexOrd;
  char* annotation;
  int32_t version;
  uint64_t size;
  uint32_t mode;  // mode & 07777
  uint64_t ctime;
  uint64_t mtime;
  uint64_t uid;
  uint64_t gid;
  uint64_t nlink;
  uint64_t dev;
  uint64_t ino;
};

// ---- member list generation ----
constexpr size_t BRIX_MAX_PATH = 4096;

int brix_GenFilelist(brix_run_t* run);
// The directory (absolute) table entry i was named in, when a -C made it
// another than the one in force once the list is made; NULL otherwise,
// and for names taken in the last -C's directory.
const char* brix_FileItemDir(int64_t i);
// Extract and verify: the directory table entry i was named in, as a
// descriptor for the *at calls, opened when its -C was read; AT_FDCWD for
// names in the directory in force once the list is made, for the names of
// list files, with -J, and for i < 0. brix_FileItemDirsVary: whether any
// entry has another.
int brix_FileItemDirFd(int64_t i);
int brix_FileItemDirsVary(void);
int brix_GenFilesFromListfile(brix_run_t* run);
// The table takes the name and annotation (heap strings, or null); when the
// entry cannot be added they are freed.
int brix_AddFileItem(brix_run_t* run, uint32_t objectType, uint64_t indexOrd, char* fileName,
                     char* annotation, int32_t version, const struct stat* status);
void brix_BuildFileItem(uint32_t objectType, uint64_t indexOrd, char* fileName, char* annotation,
                        int32_t version, const struct stat* status, brix_FileItem_t* entry);
void brix_ResetDirLevel(void);
void brix_DumpFileItemList(void);
int brix_ExpandLocalPath(const char* pathName, char* retBuf, size_t retBufsize);
int brix_ExpandQUORPath(const char* pathName, char* retBuf, size_t retBufsize);
// Normalises a name (escapes, repeated and trailing slashes) into a new
// string; NULL when there is no memory.
char* brix_CopyPathname(const char* name);
// Empties the table and frees the names in it (tests; a run builds the
// table once and keeps it).
void brix_ResetFileList(brix_run_t* run);

// ---- wildcard expansion ----
struct brix_globstruct_t {
  unsigned statflag : 1;
  unsigned globbed : 1;
  uint32_t object_type;
  char* filename;
  struct stat stat_ent;
};

void brix_GlobInit(brix_run_t* run);
int brix_Glob(brix_run_t* run, const char* pattern, int pathType);
long brix_GlobSort(brix_run_t* run);
// 1 when str matches the shell pattern pat, else 0. Work is bounded: a
// pattern that would take too long to decide does not match.
int brix_Match(brix_run_t* run, const char* str, const char* pat);

// ---- exclusion rules ----
struct brix_exclude_t {
  brix_exclude_t* next;
  brix_exclude_t* prev;
  uint32_t recurseLevel;
  uint32_t recursive;
  uint32_t globType;  // 0 or 1 shell pattern, 2 regular expression
  char* pattern;
  void* compiled;  // the compiled regular expression, made on first use
  int compileFailed;
};

struct brix_exclude_Flist_t {
  uint32_t recurseLevel;
  int32_t count;
  uint32_t recursive;
  uint32_t globType;
  char** excludeFiles;
};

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
