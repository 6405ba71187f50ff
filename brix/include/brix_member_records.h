// The records of the member list as the run record holds them: a member
// entry, the walk that generates the table, the wildcard expansion's state
// and the exclusion rules. What works on them is members/brix_member_list.h.
#ifndef BRIX_BRIX_MEMBER_RECORDS_H
#define BRIX_BRIX_MEMBER_RECORDS_H

#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

struct brix_walk_ahead_t;
struct brix_status_ring_t;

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
  unsigned notArchived : 1;     // left out of the archive being written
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

constexpr size_t BRIX_MAX_PATH = 4096;

// What generating the member table keeps between its steps (the table
// itself is run->mem.brix_FileList).
struct brix_member_walk_t {
  int64_t fileItemTableSize = 0;
  int dirRecursionLevel = 0;
  char currentDir[BRIX_MAX_PATH + 1]{};
  size_t currentDirLen = 0;
  bool recurseFlag = true;
  time_t genlistStartTime = 0;
  long toolargeCount = 0;
  long dirsScanned = 0;
  int64_t walkSortStart = 0;
  // The last entry added before one that sorts ahead of it (compared while
  // both names are still in cache), or -1.
  int64_t lastOutOfOrder = -1;
  bool localOperation = false;
  // The real user, fixed when the run is made: the threads that read
  // directories ahead of the walk take a copy.
  uid_t ruid = getuid();

  // Where each name was taken: a -C changes the process's directory for the
  // names after it, and the entries made from then on, from the table's
  // count at the change (first) on, stand in that directory. Empty without
  // any -C.
  struct dirSegment {
    int64_t first;
    std::string dir;
  };
  std::vector<dirSegment> nameDirs;

  // Extract and verify: from entry first on, the names stand in the
  // directory open as fd (AT_FDCWD: the one in force at the end, where the
  // names of list files and members no name selects go too). Empty when
  // every name stands there.
  struct memberDirSegment {
    int64_t first;
    int fd;
  };
  std::vector<memberDirSegment> memberDirs;
  // The directories opened for it, one descriptor each, however often named.
  struct openedDir {
    int fd;
    dev_t dev;
    ino_t ino;
  };
  std::vector<openedDir> openedDirs;

  // The directories the walk is inside, by device and inode: with -h a link
  // back to one of them would be walked for ever.
  std::vector<std::pair<dev_t, ino_t>> walkAncestors;

  // Helpers reading the directories the walk enters next, started at the
  // first subdirectory met (when the process may use more than one
  // processor) and ended when the list is made; directories whose listing
  // came from them.
  brix_walk_ahead_t* ahead = nullptr;
  bool aheadTried = false;
  long dirsReadAhead = 0;
  // The walk's own status ring (brix_walk_ahead.h), made at the first
  // directory it reads and ended with the list.
  brix_status_ring_t* statusRing = nullptr;
  bool statusRingTried = false;
};

// ---- wildcard expansion ----
struct brix_globstruct_t {
  unsigned statflag : 1;
  unsigned globbed : 1;
  uint32_t object_type;
  char* filename;
  struct stat stat_ent;
};

// Where an expansion stands: the room in brix_globv, the path matched so
// far, and the work a match has done (it is bounded).
struct brix_glob_walk_t {
  long brix_cur_glob_count = 0;
  char wpath[BRIX_MAX_PATH]{};
  size_t wlen = 0;
  bool globbed = false;
  bool expanding = false;  // descents happen only while a pattern is expanded
  const char* entp = "";
  long steps = 0;
};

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

#endif
