// Member list generation: the command line's names and list files become one
// table of members to act on. For a create each local name is expanded,
// tested against the exclusion rules and walked recursively; for the member
// operations each name is kept as a member name or pattern.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "brix_member_list.h"
#include "brix_location.h"
#include "brix_run.h"
#include "brix_walk_ahead.h"
#include "quor_api.h"
#include "core_nametext.h"
#include "brix_paths.h"


namespace {

using openedDir = brix_member_walk_t::openedDir;
using memberDirSegment = brix_member_walk_t::memberDirSegment;
using dirSegment = brix_member_walk_t::dirSegment;

// Stands in a member-name segment for the directory brix started in until
// a -C makes it worth opening.
constexpr int kStartDir = -2;

// The process's current directory (named so in messages), open for the
// *at calls: its descriptor, shared by every -C that reaches the same
// directory, or -1 after the message.
int openCurrentDir(brix_run_t* run, const char* named) {
  // O_PATH is enough for a descriptor that only serves as a base for the *at calls, and needs no
  // read permission on the directory.
  int fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    // errno is saved first because close may change it.
    int e = errno;
    if (fd >= 0) close(fd);
    brix_Log(BRIX_MSG_ERROR, "Cannot open directory %s (error=%d)\n", core_NameText(named).c_str(), e);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  // Device and inode identify the directory whatever path led there, so "-C a -C .. -C a" opens a
  // just once. openedDirs owns the descriptors; callers must not close them.
  for (const openedDir& d : run->mem.walk.openedDirs)
    if (d.dev == st.st_dev && d.ino == st.st_ino) {
      close(fd);
      return d.fd;
    }
  run->mem.walk.openedDirs.push_back({fd, st.st_dev, st.st_ino});
  return fd;
}

// The member names taken from now on stand in fd.
void standNamesIn(brix_run_t* run, int fd) {
  // A segment that no name has joined is replaced, so two -C in a row leave only the second. This
  // keeps the starting indexes strictly increasing, as the binary search in brix_FileItemDirFd
  // needs.
  if (!run->mem.walk.memberDirs.empty() && run->mem.walk.memberDirs.back().first == run->mem.brix_FileListEntries) run->mem.walk.memberDirs.pop_back();
  if (!run->mem.walk.memberDirs.empty() && run->mem.walk.memberDirs.back().fd == fd) return;
  run->mem.walk.memberDirs.push_back({run->mem.brix_FileListEntries, fd});
}

// Once the list is made: the names in the directory in force at the end
// (lastFd) need no descriptor, and nothing needs one no name stands in.
void settleMemberDirs(brix_run_t* run, int lastFd) {
  // The process stays in the last directory, so AT_FDCWD reaches it without a descriptor. When
  // every segment ends up that way the list is cleared, and brix_FileItemDirsVary then answers 0.
  bool elsewhere = false;
  for (memberDirSegment& d : run->mem.walk.memberDirs) {
    if (d.fd == lastFd || d.fd == kStartDir) d.fd = AT_FDCWD;
    if (d.fd != AT_FDCWD) elsewhere = true;
  }
  if (!elsewhere) run->mem.walk.memberDirs.clear();
  // Going backwards lets an entry be erased without shifting those still to be visited.
  for (size_t i = run->mem.walk.openedDirs.size(); i-- > 0;) {
    int fd = run->mem.walk.openedDirs[i].fd;
    if (std::any_of(run->mem.walk.memberDirs.begin(), run->mem.walk.memberDirs.end(), [fd](const memberDirSegment& d) { return d.fd == fd; }))
      continue;
    close(fd);
    run->mem.walk.openedDirs.erase(run->mem.walk.openedDirs.begin() + std::ptrdiff_t(i));
  }
}

// Closing goes by openedDirs, where each descriptor occurs once; several segments of memberDirs
// may share one.
void closeMemberDirs(brix_run_t* run) {
  for (const openedDir& d : run->mem.walk.openedDirs) close(d.fd);
  run->mem.walk.openedDirs.clear();
  run->mem.walk.memberDirs.clear();
}

bool followLinks(brix_run_t* run) { return (run->opt.brix_option_flags & BRIX_OPT_FOLLOW_LINKS) != 0; }

// Compares only with the directories between the top of the walk and here. A directory reached
// twice by separate links is therefore walked twice; only one that contains itself counts as a
// loop.
bool walkingInside(const brix_run_t* run, const struct stat& st) {
  for (const auto& a : run->mem.walk.walkAncestors)
    if (a.first == st.st_dev && a.second == st.st_ino) return true;
  return false;
}

// The limit is reckoned from the moment the list was begun, so it does not shift during a long
// walk. With a start of 1,000,000 and an option of 3600, a time of 996,399 is too old and 996,400
// is taken.
bool tooOld(brix_run_t* run, const struct stat& st) {
  if (!(run->opt.brix_option_flags & BRIX_OPT_NEWER)) return false;
  return st.st_mtime < run->mem.walk.genlistStartTime - run->opt.brix_time_opt;
}

// Characters a list-file line is trimmed of: blanks and ASCII control
// characters. Bytes of multi-byte names are kept.
bool trimmable(unsigned char c) { return c < 0x80 && (isspace(c) || !isprint(c)); }

// For these operations names are looked up on the local disk; for the others they select members.
bool isLocalOperation(uint32_t op) {
  return op == BOP_CREATE || op == BOP_APPEND || op == BOP_COMPARE ||
         op == BOP_COMPARE_CKSUMS || op == BOP_UPDATE;
}

bool fileItemLess(const brix_FileItem_t& a, const brix_FileItem_t& b) {
  int c = strcmp(a.filename, b.filename);
  if (c != 0) return c < 0;
  return a.version < b.version;
}

// Only the entries from start on are sorted, so names given earlier keep their place.
// lastOutOfOrder must lie strictly above start: at start itself it merely says that the walk's
// first entry sorts below the one before the walk.
void sortSince(brix_run_t* run, int64_t start, const char* top) {
  int64_t count = run->mem.brix_FileListEntries - start;
  if (count <= 1) return;
  if (run->opt.brix_debug_level > 1)
    fprintf(stderr, "/debug/ sorting %d index entries added for directory %s\n", int(count), top);
  // Each directory's names are taken in order, so a walk most often lists
  // its tree sorted already; a name like "d.x" beside a directory "d" is
  // where it does not.
  if (run->mem.walk.lastOutOfOrder > start)
    std::sort(run->mem.brix_FileList + start, run->mem.brix_FileList + run->mem.brix_FileListEntries, fileItemLess);
}

void showExcluded(brix_run_t* run, const char* dir, const char* reason) {
  if (run->opt.brix_config_opts.DisplayExcludedObjects)
    fprintf(stderr, "%s: path %s: %s\n", brix_msg_prefix[BRIX_MSG_INFO], core_NameText(dir).c_str(), reason);
}

// Long paths are shortened from the left. With a parent of 60 characters the first 41 are dropped,
// leaving its last 19 before the slash and the name; beyond 79 only the name is shown.
void showScanning(brix_run_t* run, const char* parent, const char* name) {
  if (!run->opt.isatty2 || (run->opt.brix_option_flags & BRIX_OPT_QUIET)) return;
  std::string path = std::string(parent) + "/" + name;
  size_t L = strlen(parent);
  if (run->mem.walk.dirRecursionLevel <= 1 || L <= 39) {
    console_message("Scanning ...", path.c_str());
  } else if (L <= 79) {
    size_t from = 2 * L - 79;
    console_message("Scanning ...", from < path.size() ? path.c_str() + from : name);
  } else {
    console_message("Scanning ...", name);
  }
}

int genDirList(brix_run_t* run, const char* theDirectory);

// A directory met in a walk or named on the command line: its exclusion
// rules, its entry and its descent. level is the level its entries get.
int takeDirectory(brix_run_t* run, const char* path, const struct stat& st, int level, bool walkTop) {
  // brix_ExcludeNewDirectory can add rules for this directory. Each way out after this point cuts
  // the list back to tail, so the rules do not reach its neighbours.
  brix_exclude_t* tail = run->mem.brix_ExcPatternsTail;
  // A directory that is too old gets no entry of its own but is still walked, as newer files may
  // lie below it.
  if (!tooOld(run, st)) {
    uint32_t op = run->opt.brix_function;
    if (op == BOP_CREATE || op == BOP_APPEND || op == BOP_UPDATE) {
      int rc = brix_ExcludeNewDirectory(run, level, path);
      if (rc < 0) {
        brix_Log(BRIX_MSG_ERROR, "Error reading dynamic list of files to exclude in: %s\n", path);
        brix_SetExitCode(BRIX_EX_STORAGE);
        brix_ExcludePopTo(run, tail);
        return -1;
      }
      // The directory is excluded with all it holds, which is no error.
      if (rc == 1) {
        brix_ExcludePopTo(run, tail);
        return 0;
      }
    }
    // The caller frees path, so the table gets a copy. brix_AddFileItem takes charge of that copy
    // even when it fails.
    char* name = strdup(path);
    if (!name || brix_AddFileItem(run, BTO_DIRECTORY, 0, name, nullptr, 0, &st) != 0) {
      brix_ExcludePopTo(run, tail);
      return -1;
    }
  }
  int rc = 0;
  if (run->mem.walk.recurseFlag) {
    // Reported and marked in the exit code, but rc stays 0 and the remaining names are still
    // taken.
    if (access(path, X_OK) != 0) {
      brix_Log(BRIX_MSG_INFO, "Not searchable: %s\n", core_NameText(path).c_str());
      brix_SetExitCode(BRIX_EX_STORAGE);
    } else {
      if (walkTop) brix_ResetDirLevel(run);
      rc = genDirList(run, path);
    }
  }
  brix_ExcludePopTo(run, tail);
  return rc;
}

// At level 1 theDirectory is the path to start from; below that it is a bare name added to
// currentDir. Both currentDir and the level are put back before returning, and -1 stops the whole
// walk.
int genDirList(brix_run_t* run, const char* theDirectory) {
  run->mem.walk.dirsScanned++;
  if ((run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO) && run->mem.walk.dirsScanned % 10 == 0)
    brix_StatusMsg(0, "Scanned %ld dirs - %ld files added", run->mem.walk.dirsScanned, long(run->mem.brix_FileListEntries));
  run->mem.walk.dirRecursionLevel++;
  size_t savedLen = run->mem.walk.currentDirLen;
  if (run->mem.walk.dirRecursionLevel == 1) {
    brix_strlcpy(run->mem.walk.currentDir, theDirectory, sizeof run->mem.walk.currentDir);
    run->mem.walk.currentDirLen = strlen(run->mem.walk.currentDir);
    // Remembers where this walk's entries begin, so that they alone are sorted when level 1 ends.
    run->mem.walk.walkSortStart = run->mem.brix_FileListEntries;
  } else {
    size_t n = strlen(theDirectory);
    // The 2 stands for the slash and the NUL. currentDir has not been touched yet, so this exit
    // has only the level to undo.
    if (run->mem.walk.currentDirLen + n + 2 > BRIX_MAX_PATH - 1) {
      brix_Log(BRIX_MSG_ERROR, "pathname too long (brix_GenDirList).\n");
      brix_Log(BRIX_MSG_ERROR, "    Current: %s\n", run->mem.walk.currentDir);
      brix_Log(BRIX_MSG_ERROR, "    Next dir to scan: %s\n", theDirectory);
      brix_SetExitCode(BRIX_EX_SOFTWARE);
      run->mem.walk.dirRecursionLevel--;
      if (run->mem.walk.dirRecursionLevel == 0) sortSince(run, run->mem.walk.walkSortStart, run->mem.walk.currentDir);
      return -1;
    }
    run->mem.walk.currentDir[run->mem.walk.currentDirLen] = '/';
    memcpy(run->mem.walk.currentDir + run->mem.walk.currentDirLen + 1, theDirectory, n + 1);
    run->mem.walk.currentDirLen += n + 1;
  }
  // A copy is needed because the nested calls below write to currentDir.
  std::string dirPath(run->mem.walk.currentDir, run->mem.walk.currentDirLen);
  std::string parent(run->mem.walk.currentDir, savedLen);
  showScanning(run, run->mem.walk.dirRecursionLevel == 1 ? dirPath.c_str() : parent.c_str(),
               run->mem.walk.dirRecursionLevel == 1 ? "" : theDirectory);

  int rc = 0;
  // Opened with the first directory and kept for the following ones; the flag stops a failed
  // attempt from being repeated at each of them.
  if (!run->mem.walk.statusRingTried) {
    run->mem.walk.statusRingTried = true;
    run->mem.walk.statusRing = brix_StatusRingOpen();
  }
  brix_status_ring_t* ring = run->mem.walk.statusRing;
  brix_dir_listing_t listing;
  bool readAhead = brix_WalkAheadTake(run->mem.walk.ahead, ring, dirPath, &listing);
  bool listed = readAhead || brix_ReadDirListing(dirPath.c_str(), followLinks(run), run->mem.walk.ruid, &run->helpers, ring, &listing) == 0;
  if (readAhead) run->mem.walk.dirsReadAhead++;
  // Taken before the push, so the resize at the end is right whether or not this directory was
  // added.
  size_t ancestors = run->mem.walk.walkAncestors.size();
  if (listed && listing.haveSelf) run->mem.walk.walkAncestors.push_back({listing.selfDev, listing.selfIno});
  if (!listed) {
    brix_Log(BRIX_MSG_ERROR, "Unable to open directory: %s\n", core_NameText(dirPath).c_str());
    brix_SetExitCode(BRIX_EX_STORAGE);
    // Unlike a directory that cannot be searched, one that cannot be listed ends the walk: the -1
    // passes up through every level.
    rc = -1;
  } else {
    const std::vector<brix_dir_entry_t>& items = listing.entries;
    // Helpers read the subdirectories while this one is taken, in the
    // order the walk enters them.
    if (run->mem.walk.recurseFlag) {
      // The helpers are started only when a subdirectory is there to read, and only one attempt is
      // made in a run of brix_GenFilelist.
      if (!run->mem.walk.ahead && !run->mem.walk.aheadTried &&
          std::any_of(items.begin(), items.end(), [](const brix_dir_entry_t& e) { return e.statErr == 0 && S_ISDIR(e.st.st_mode); })) {
        run->mem.walk.aheadTried = true;
        run->mem.walk.ahead = brix_WalkAheadStart(followLinks(run), run->mem.walk.ruid);
      }
      brix_WalkAheadOffer(run->mem.walk.ahead, dirPath, listing);
    }
    char msg[4400];
    for (size_t i = 0; i < items.size() && rc == 0; i++) {
      const brix_dir_entry_t& it = items[i];
      const char* nm = listing.name(i);
      size_t nameLen = strlen(nm);
      // The same limit as for entering a directory. Only this entry is lost; the walk goes on.
      if (run->mem.walk.currentDirLen + nameLen + 2 > BRIX_MAX_PATH - 1) {
        brix_Log(BRIX_MSG_INFO, "Full pathname too long - skipped %s\n", core_NameText(nm).c_str());
        brix_SetExitCode(BRIX_EX_SOFTWARE);
        continue;
      }
      // Exclusion is decided before the stat result is looked at, so an excluded entry that could
      // not be examined causes no error.
      if (brix_ExcludeCheckName(run, nm, run->mem.walk.dirRecursionLevel, msg, sizeof msg)) {
        showExcluded(run, dirPath.c_str(), msg);
        continue;
      }
      std::string full;
      full.reserve(dirPath.size() + 1 + nameLen);
      full.append(dirPath).append(1, '/').append(nm, nameLen);
      if (it.statErr != 0) {
        brix_Log(BRIX_MSG_INFO, "Error %d stat-ing %s - entry not included\n", it.statErr, core_NameText(full).c_str());
        brix_SetExitCode(BRIX_EX_STORAGE);
        continue;
      }
      const struct stat& st = it.st;
      if (S_ISDIR(st.st_mode)) {
        brix_exclude_t* tail = run->mem.brix_ExcPatternsTail;
        bool skip = false;
        if (!tooOld(run, st)) {
          uint32_t op = run->opt.brix_function;
          if (op == BOP_CREATE || op == BOP_APPEND || op == BOP_UPDATE) {
            // The level is that of the entries inside, which genDirList reaches by raising its
            // count on entry. takeDirectory passes 1 for the top of a walk in the same way.
            int ex = brix_ExcludeNewDirectory(run, run->mem.walk.dirRecursionLevel + 1, full.c_str());
            if (ex < 0) {
              brix_Log(BRIX_MSG_ERROR, "Error reading dynamic list of files to exclude in: %s\n",
                       core_NameText(full).c_str());
              brix_SetExitCode(BRIX_EX_STORAGE);
              brix_ExcludePopTo(run, tail);
              rc = -1;
              break;
            }
            skip = ex == 1;
          }
          if (!skip) {
            char* name = strdup(full.c_str());
            if (!name || brix_AddFileItem(run, BTO_DIRECTORY, 0, name, nullptr, 0, &st) != 0) {
              brix_ExcludePopTo(run, tail);
              rc = -1;
              break;
            }
          }
        }
        if (!skip && run->mem.walk.recurseFlag) {
          // Without following links a walk cannot come back to a directory it is in, so the test
          // is made only with that option.
          if (followLinks(run) && walkingInside(run, st)) {
            // Reported and passed over, as GNU tar does; the walk goes on.
            brix_Log(BRIX_MSG_WARNING, "%s: File system loop detected\n", core_NameText(full).c_str());
            brix_SetExitCode(BRIX_EX_STORAGE);
          } else if (!brix_UserMay(run->mem.walk.ruid, AT_FDCWD, full.c_str(), st, X_OK)) {
            brix_Log(BRIX_MSG_INFO, "Not searchable: %s\n", core_NameText(full).c_str());
            brix_SetExitCode(BRIX_EX_STORAGE);
          } else if (genDirList(run, nm) != 0) {
            rc = -1;
          }
        }
        // The subtree is finished, so its rules must go before the next sibling is checked.
        brix_ExcludePopTo(run, tail);
      } else if (S_ISREG(st.st_mode)) {
        if (tooOld(run, st)) continue;
        if (!it.readable) {
          brix_Log(BRIX_MSG_INFO, "Not readable [skipped]: %s\n", core_NameText(full).c_str());
          brix_SetExitCode(BRIX_EX_STORAGE);
          continue;
        }
        // A file of 2^36 - 1 bytes is still taken. A larger one is counted and the walk continues,
        // so all of them get named before brix_GenFilelist fails on the count.
        if (uint64_t(st.st_size) > 68719476735ull) {
          brix_Log(BRIX_MSG_INFO, "File too large for brix to handle: %s (%lu bytes)\n", core_NameText(full).c_str(),
                   (unsigned long)st.st_size);
          run->mem.walk.toolargeCount++;
          brix_SetExitCode(BRIX_EX_STORAGE);
          continue;
        }
        char* name = strdup(full.c_str());
        if (!name || brix_AddFileItem(run, BTO_FILE, 0, name, nullptr, 0, &st) != 0) rc = -1;
      } else if (S_ISLNK(st.st_mode)) {
        if (tooOld(run, st)) continue;
        char* name = strdup(full.c_str());
        if (!name || brix_AddFileItem(run, BTO_SYMLINK, 0, name, nullptr, 0, &st) != 0) rc = -1;
      }
      // Devices, FIFOs and sockets met in a walk are left out silently.
    }
  }
  // Drops this directory from the chain of ancestors; a sibling entered next must not be taken for
  // something inside it.
  run->mem.walk.walkAncestors.resize(ancestors);
  run->mem.walk.currentDirLen = savedLen;
  run->mem.walk.currentDir[run->mem.walk.currentDirLen] = '\0';
  run->mem.walk.dirRecursionLevel--;
  // Level 0 again means the directory the walk began with is done, and its entries are complete.
  if (run->mem.walk.dirRecursionLevel == 0) {
    // Nothing is read ahead past the walk: the next name may stand in
    // another directory (-C).
    brix_WalkAheadDrain(run->mem.walk.ahead);
    sortSince(run, run->mem.walk.walkSortStart, dirPath.c_str());
  }
  return rc;
}

int commonExpandPathname(brix_run_t* run, const char* thePathname, char* theAnnotation, int32_t theVersion) {
  static const char* fn = "commonExpandPathname";
  brix_exclude_t* tail = run->mem.brix_ExcPatternsTail;
  char expanded[BRIX_MAX_PATH + 1];
  if (brix_ExpandLocalPath(thePathname, expanded, sizeof expanded) != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: Unable to expand prefix chars for pathname: %s  Entry skipped", fn,
             thePathname);
    brix_SetExitCode(BRIX_EX_USAGE);
    return -1;
  }
  // The order matters: the count is emptied, the pattern adds its matches, and the sort then
  // returns how many there are.
  brix_GlobInit(run);
  brix_Glob(run, expanded, BRIX_LOCAL_FILE);
  long count = brix_GlobSort(run);
  if (run->opt.brix_debug_level > 0)
    fprintf(stderr, "/debug/ %d entries expanded from [%s]\n", int(count), expanded);
  int rc = 0;
  char msg[4400];
  // The results are copied: a walk below may expand nothing, but keeps the
  // table of results free for reuse.
  size_t resultCount = size_t(count);
  std::unique_ptr<brix_globstruct_t[]> results(new brix_globstruct_t[resultCount > 0 ? resultCount : 1]);
  // This copies the structures but not the names they point to. From here each name belongs to the
  // loop, which either passes it to the table or frees it exactly once.
  if (resultCount) memcpy(static_cast<void*>(results.get()), run->mem.brix_globv, sizeof(brix_globstruct_t) * resultCount);
  for (size_t r = 0; r < resultCount; r++) {
    const brix_globstruct_t& g = results[r];
    bool kept = false;  // the name went into the table, which owns it now
    // After a failure the loop runs on only to free the names that are left.
    if (rc != 0) {
      free(g.filename);
      continue;
    }
    // Level 0 marks a name that was given rather than met in a walk, where levels start at 1.
    if (brix_ExcludeCheckName(run, g.filename, 0, msg, sizeof msg)) {
      if (run->opt.brix_config_opts.DisplayExcludedObjects)
        fprintf(stderr, "%s: path: %s %s\n", brix_msg_prefix[BRIX_MSG_INFO], "", msg);
    } else {
      const struct stat& st = g.stat_ent;
      if (g.object_type == BTO_FILE) {
        // A file that is too old needs no message; its name is freed at the end of the round.
        if (tooOld(run, st)) {
        } else if (access(g.filename, R_OK) != 0) {
          brix_Log(BRIX_MSG_INFO, "Not readable: %s\n", core_NameText(g.filename).c_str());
          brix_SetExitCode(BRIX_EX_STORAGE);
        } else if (uint64_t(st.st_size) > 68719476735ull) {
          brix_Log(BRIX_MSG_INFO, "File too large for brix to handle: %s (%lu bytes)\n",
                   core_NameText(g.filename).c_str(),
                   (unsigned long)st.st_size);
          run->mem.walk.toolargeCount++;
        } else {
          // Set before the call because brix_AddFileItem takes the name over even when it fails.
          // Freeing it here as well would be a double free.
          kept = true;
          if (brix_AddFileItem(run, BTO_FILE, 0, g.filename, theAnnotation, theVersion, &st) != 0) rc = -1;
        }
      } else if (g.object_type == BTO_DIRECTORY) {
        // takeDirectory adds a copy of the path, so kept stays false and this name is freed below.
        if (takeDirectory(run, g.filename, st, 1, true) != 0) rc = -1;
      } else if (g.object_type == BTO_SYMLINK) {
        if (!tooOld(run, st)) {
          kept = true;
          if (brix_AddFileItem(run, BTO_SYMLINK, 0, g.filename, theAnnotation, theVersion, &st) != 0) rc = -1;
        }
      } else {
        brix_Log(BRIX_MSG_ERROR, "brix: %s: object type not recognized \n", core_NameText(g.filename).c_str());
        brix_SetExitCode(BRIX_EX_STORAGE);
      }
    }
    if (!kept) free(g.filename);
  }
  brix_ExcludePopTo(run, tail);
  return rc;
}

// A member name read as an index ordinal (-J): 0 and the number, or -1.
int parseOrdinal(const char* name, uint64_t* ordinal) {
  if (!*name) return -1;
  uint64_t v = 0;
  for (const char* p = name; *p; p++) {
    if (!isdigit(static_cast<unsigned char>(*p))) return -1;
    // If the sum wraps, dividing by ten no longer gives v back. 18446744073709551615 is accepted;
    // with a final 6 instead, next becomes 0 and the name is refused.
    uint64_t next = v * 10 + uint64_t(*p - '0');
    if (next / 10 != v) return -1;
    v = next;
  }
  *ordinal = v;
  return 0;
}

// One name of the command line or of a list file; annotation is what a
// member-operation entry gets (none or empty), which the table takes or,
// when the name is refused, is freed here.
int takeName(brix_run_t* run, const char* raw, char* memberAnnotation) {
  // For failures before the table has taken the annotation. The name is not touched, so it must
  // already be freed or never have been allocated.
  auto refuse = [&](int code) {
    free(memberAnnotation);
    brix_SetExitCode(code);
    return -1;
  };
  char* name = brix_CopyPathname(raw);
  if (!name) return refuse(BRIX_EX_NOMEM);
  if (run->mem.walk.localOperation) {
    // Local operations give their entries no annotation, so it is released before the name is
    // expanded.
    free(memberAnnotation);
    int rc = commonExpandPathname(run, name, nullptr, 0);
    free(name);
    if (rc != 0) {
      brix_SetExitCode(BRIX_EX_USAGE);
      return -1;
    }
    return 0;
  }
  if (name[0] == '~') {
    char expanded[BRIX_MAX_PATH];
    int rc = brix_ExpandLocalPath(name, expanded, sizeof expanded);
    // Freed before rc is tested, as neither outcome needs the unexpanded name any more.
    free(name);
    if (rc != 0) return refuse(BRIX_EX_USAGE);
    name = strdup(expanded);
    if (!name) return refuse(BRIX_EX_NOMEM);
  }
  uint64_t ordinal = 0;
  if (run->opt.brix_option_flags & BRIX_OPT_ORDINALS) {
    // With -J the names are index ordinals.
    if (parseOrdinal(name, &ordinal) != 0) {
      brix_Log(BRIX_MSG_ERROR, "-J: '%s' is not an index ordinal\n", name);
      free(name);
      return refuse(BRIX_EX_USAGE);
    }
  }
  // From here the table answers for both name and annotation, even on failure, which is why refuse
  // is not used.
  if (brix_AddFileItem(run, BTO_UNKNOWN, ordinal, name, memberAnnotation, 0, nullptr) != 0) {
    brix_SetExitCode(BRIX_EX_NOMEM);
    return -1;
  }
  return 0;
}

}  // namespace

// Removes backslashes, keeping the character after each, and tidies slashes: "dir//sub/" becomes
// "dir/sub" while "/" stays as it is. The result is never longer than src, so one allocation of
// that size suffices. The caller frees it.
char* brix_CopyPathname(const char* src) {
  size_t len = strlen(src);
  char* out = static_cast<char*>(malloc(len + 1));
  if (!out) return nullptr;
  size_t n = 0;
  bool escaped = false;  // the last character written was escaped
  for (size_t i = 0; i < len; i++) {
    char c = src[i];
    if (c == '\\') {
      // A backslash at the very end has nothing to protect and is dropped.
      if (i + 1 < len) {
        out[n++] = src[++i];
        escaped = true;
      }
      continue;
    }
    if (c == '/') {
      // A slash after an escaped character is kept even if that character was itself a slash. One
      // kept this way at the end is still removed by the final loop.
      if (n == 0 || escaped) {
        out[n++] = c;
      } else if (out[n - 1] == '/' || i == len - 1) {
        // runs of slashes collapse; a trailing slash goes
      } else {
        out[n++] = c;
      }
      escaped = false;
      continue;
    }
    out[n++] = c;
    escaped = false;
  }
  while (n > 1 && out[n - 1] == '/') n--;
  out[n] = '\0';
  return out;
}

// Segments are ordered by the index of their first entry, and each runs up to the next. With
// segments starting at 0 and 5, item 4 is in the first and item 5 in the second. The first always
// starts at 0, so there is one before the position found.
const char* brix_FileItemDir(const brix_run_t* run, int64_t i) {
  if (run->mem.walk.nameDirs.empty() || i < 0 || i >= run->mem.brix_FileListEntries) return nullptr;
  auto at = std::upper_bound(run->mem.walk.nameDirs.begin(), run->mem.walk.nameDirs.end(), i,
                             [](int64_t n, const dirSegment& d) { return n < d.first; });
  const std::string& dir = (at - 1)->dir;
  // Null tells the caller that the name can be used as it stands, since the process is already in
  // that directory.
  return dir == run->mem.walk.nameDirs.back().dir ? nullptr : dir.c_str();
}

// Finds the segment as brix_FileItemDir does. A negative index, as used for an item outside the
// list, means the current directory.
int brix_FileItemDirFd(const brix_run_t* run, int64_t i) {
  if (run->mem.walk.memberDirs.empty() || i < 0) return AT_FDCWD;
  auto at = std::upper_bound(run->mem.walk.memberDirs.begin(), run->mem.walk.memberDirs.end(), i,
                             [](int64_t n, const memberDirSegment& d) { return n < d.first; });
  return at == run->mem.walk.memberDirs.begin() ? AT_FDCWD : (at - 1)->fd;
}

// Settled only once brix_GenFilelist has returned, because the segments are reduced at its end.
int brix_FileItemDirsVary(const brix_run_t* run) { return run->mem.walk.memberDirs.empty() ? 0 : 1; }

// Frees what the entries own but keeps the table and its recorded size, so the next list is built
// in the same memory.
void brix_ResetFileList(brix_run_t* run) {
  run->mem.walk.nameDirs.clear();
  closeMemberDirs(run);
  for (int64_t i = 0; i < run->mem.brix_FileListEntries; i++) {
    free(run->mem.brix_FileList[i].filename);
    free(run->mem.brix_FileList[i].annotation);
  }
  run->mem.brix_FileListEntries = 0;
  // -1 lies below any starting index, so sortSince sees nothing out of order until an entry is
  // added that is.
  run->mem.walk.lastOutOfOrder = -1;
  run->mem.brix_FileListGeneration++;
  run->mem.walk.toolargeCount = 0;
  run->mem.walk.dirRecursionLevel = 0;
}

// The pointers are stored, not copied: fileName and annotation must live as long as the entry.
// With a null status the size, mode, times and owners stay zero and haveStatInfo says so.
void brix_BuildFileItem(uint32_t objectType, uint64_t indexOrd, char* fileName, char* annotation,
                        int32_t version, const struct stat* status, brix_FileItem_t* entry) {
  memset(entry, 0, sizeof *entry);
  // An escaped character does not count: "a\*b" has no wildcard, "a*b" has one.
  for (const char* p = fileName; *p; p++) {
    if (*p == '\\') {
      if (!p[1]) break;
      p++;
      continue;
    }
    if (*p == '*' || *p == '?' || *p == '{' || *p == '[' || *p == '!') {
      entry->hasWildcards = 1;
      break;
    }
  }
  entry->objectType = objectType;
  entry->indexOrd = indexOrd;
  entry->filename = fileName;
  entry->annotation = annotation;
  entry->version = version;
  if (status) {
    entry->haveStatInfo = 1;
    entry->size = uint64_t(status->st_size);
    // Keeps the permission, setuid, setgid and sticky bits. The file type is dropped, as
    // objectType carries it.
    entry->mode = uint32_t(status->st_mode & 07777);
    // Times before 1970 or past the index's 32-bit field are kept at its
    // ends rather than wrapped to a distant date.
    auto clampTime = [](time_t t) -> uint64_t {
      // So -1 is stored as 0 and 4294967296 as 4294967295.
      if (t < 0) return 0;
      if (uint64_t(t) > 0xFFFFFFFFull) return 0xFFFFFFFFull;
      return uint64_t(t);
    };
    entry->ctime = clampTime(status->st_ctime);
    entry->mtime = clampTime(status->st_mtime);
    entry->uid = status->st_uid;
    entry->gid = status->st_gid;
    entry->nlink = status->st_nlink;
    entry->dev = status->st_dev;
    entry->ino = status->st_ino;
    // Only the modification time is flagged; a change time out of range is clamped without notice.
    entry->timeOutOfRange = status->st_mtime < 0 || uint64_t(status->st_mtime) > 0xFFFFFFFFull;
  }
}

namespace {

// The new part of a grown table is mapped in one call rather than by a
// page fault per page as it fills (costly under virtualisation); where the
// kernel cannot, the faults come as before.
void prefault(void* table, size_t usedBytes, size_t bytes) {
  constexpr int POPULATE_WRITE = 23;  // MADV_POPULATE_WRITE
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  // Rounding goes inwards at both ends, so only pages lying wholly in the new part are touched.
  // With 4096-byte pages and a table on a page boundary, 10,000 used bytes give a start at 12,288.
  uintptr_t from = (uintptr_t(table) + usedBytes + page - 1) & ~(page - 1);
  uintptr_t to = (uintptr_t(table) + bytes) & ~(page - 1);
  // The 1 MiB limit is measured on the whole table, not on the part added. The result is ignored
  // because the pages work without this call too.
  if (bytes >= (1u << 20) && to > from) madvise(reinterpret_cast<void*>(from), to - from, POPULATE_WRITE);
}

// A table this long is moved once more, to where it can reach the member
// limit without moving again: every later pass over a moved table (the
// index build's first) pays a fault per page under virtualisation, and huge
// pages, where the kernel has them, map the rest of the table in few faults.
constexpr int64_t SETTLED_TABLE_ENTRIES = 32768;

// The table at its final capacity, the entries copied over: the new table,
// or null (nothing changed) when the memory cannot be had.
brix_FileItem_t* settleTable(brix_FileItem_t* table, int64_t used, int64_t capacity) {
  size_t bytes = sizeof(brix_FileItem_t) * size_t(capacity);
  auto* t = static_cast<brix_FileItem_t*>(malloc(bytes));
  if (!t) return nullptr;
  // Only the pages written are backed; nothing is populated ahead.
  const uintptr_t huge = uintptr_t(2) << 20;
  // The range is narrowed to whole 2 MiB units. The advice comes before the copy, so that the
  // first writes can already be served by huge pages.
  uintptr_t from = (uintptr_t(t) + huge - 1) & ~(huge - 1);
  uintptr_t to = (uintptr_t(t) + bytes) & ~(huge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  memcpy(t, table, sizeof(brix_FileItem_t) * size_t(used));
  // The old table is given up only after the copy; on a null return it is untouched and the caller
  // can still grow it.
  free(table);
  return t;
}

}  // namespace

// Takes ownership of fileName and annotation in every case: they are freed on failure or belong to
// the new entry. Callers must not use or free them after a -1.
int brix_AddFileItem(brix_run_t* run, uint32_t objectType, uint64_t indexOrd, char* fileName,
                     char* annotation, int32_t version, const struct stat* status) {
  static const char* fn = "brix_AddFileItem";
  if (run->opt.brix_debug_level > 3)
    fprintf(stderr, "%s: adding %s Annotation: [%s] version: %d\n", fn, fileName,
            annotation ? annotation : "", int(version));
  // A brix_max_files of zero or less means no limit.
  bool atLimit = run->opt.brix_max_files > 0 && run->mem.brix_FileListEntries >= run->opt.brix_max_files;
  if (atLimit || run->mem.brix_FileListEntries >= run->mem.walk.fileItemTableSize) {
    // Grows by half, but by at least 100: the capacity goes 0, 100, 200, 300, 450. This keeps the
    // number of moves small for long lists.
    int64_t grow = run->mem.walk.fileItemTableSize / 2 > 100 ? run->mem.walk.fileItemTableSize / 2 : 100;
    int64_t capacity = run->mem.walk.fileItemTableSize + grow;
    if (run->opt.brix_max_files > 0 && capacity > run->opt.brix_max_files) capacity = run->opt.brix_max_files;
    if (atLimit || capacity <= run->mem.brix_FileListEntries) {
      brix_Log(BRIX_MSG_ERROR, "Maximum number of file entries reached (%ld)\n", run->opt.brix_max_files);
      if (run->mem.brix_FileListEntries < run->opt.brix_abs_max_files)
        brix_Log(BRIX_MSG_ERROR, "Override up to %s using the -M option",
                 std::to_string(run->opt.brix_abs_max_files).c_str());
      else
        brix_Log(BRIX_MSG_ERROR, "   (Need to rebuild brix with larger setting for brix_max_files)\n");
      brix_SetExitCode(BRIX_EX_NOMEM);
      free(fileName);
      free(annotation);
      return -1;
    }
    brix_FileItem_t* t = nullptr;
    // With a limit of 1,000,000 and a computed capacity of 40,000, the table goes straight to
    // 1,000,000 entries. If that memory cannot be had, the ordinary growth below is tried.
    if (run->opt.brix_max_files > capacity && capacity >= SETTLED_TABLE_ENTRIES) {
      t = settleTable(run->mem.brix_FileList, run->mem.brix_FileListEntries, run->opt.brix_max_files);
      if (t) capacity = run->opt.brix_max_files;
    }
    if (!t) {
      // Kept in t until it is known to have worked, so a failure leaves the existing list intact.
      t = static_cast<brix_FileItem_t*>(realloc(run->mem.brix_FileList, sizeof(brix_FileItem_t) * size_t(capacity)));
      if (!t) {
        brix_MallocError(fn, "realloc", sizeof(brix_FileItem_t) * size_t(capacity), __FILE__, __LINE__);
        free(fileName);
        free(annotation);
        return -1;
      }
      prefault(t, sizeof(brix_FileItem_t) * size_t(run->mem.walk.fileItemTableSize), sizeof(brix_FileItem_t) * size_t(capacity));
    }
    run->mem.brix_FileList = t;
    run->mem.walk.fileItemTableSize = capacity;
  }
  brix_BuildFileItem(objectType, indexOrd, fileName, annotation, version, status,
                     &run->mem.brix_FileList[run->mem.brix_FileListEntries]);
  // Noting a break in the order as entries arrive lets sortSince skip lists that are sorted
  // already.
  if (run->mem.brix_FileListEntries > 0 && fileItemLess(run->mem.brix_FileList[run->mem.brix_FileListEntries], run->mem.brix_FileList[run->mem.brix_FileListEntries - 1]))
    run->mem.walk.lastOutOfOrder = run->mem.brix_FileListEntries;
  run->mem.brix_FileListEntries++;
  run->mem.brix_FileListGeneration++;
  // The entry is already counted here, so its name is not freed; brix_ResetFileList does that.
  if (uint64_t(run->mem.brix_FileListEntries) > 4294967295ull) {
    brix_Log(BRIX_MSG_ERROR,
             "*** %s: fatal error - too many objects found starting with %s - number of objects in archive cannot exceed 2^32-1\n",
             fn, core_NameText(fileName).c_str());
    brix_SetExitCode(BRIX_EX_NOMEM);
    return -1;
  }
  return 0;
}

// genDirList treats its argument as a new starting path only at level 0; with a level left over it
// would append the path to the old currentDir.
void brix_ResetDirLevel(brix_run_t* run) {
  run->mem.walk.dirRecursionLevel = 0;
  run->mem.walk.currentDir[0] = '\0';
  run->mem.walk.currentDirLen = 0;
}

int brix_GenFilesFromListfile(brix_run_t* run) {
  const char* name = run->opt.brix_input_list_name;
  bool isStdin = strcmp(name, "-") == 0;
  // A FIFO nobody opens or writes holds the run here: a forced shutdown
  // cuts the wait short.
  FILE* f = stdin;
  if (!isStdin) {
    brix_BlockingCall mark;
    // The "e" keeps the descriptor from being passed on to a program started by exec.
    f = fopen(name, "re");
  }
  if (!f) {
    // An open cut short by a shutdown is expected and gets no message, but it still fails.
    if (!run->brix_shutdown_signalled)
      brix_Log(BRIX_MSG_ERROR, "Cannot open file specified by -L option: %s\n", name);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  char line[4097];
  int rc = 0;
  for (;;) {
    char* got;
    {
      // The inner block ends mark right after the read, so taking the name is not part of the
      // blocking call.
      brix_BlockingCall mark;
      got = fgets(line, sizeof line, f);
    }
    if (!got) break;
    size_t n = strlen(line);
    while (n > 0 && trimmable(static_cast<unsigned char>(line[n - 1]))) line[--n] = '\0';
    const char* p = line;
    while (*p && trimmable(static_cast<unsigned char>(*p))) p++;
    if (!*p) continue;
    // takeName becomes the owner of this allocation and disposes of it whether the name is
    // accepted or not.
    char* empty = run->mem.walk.localOperation ? nullptr : strdup("");
    if (takeName(run, p, empty) != 0) {
      rc = -1;
      break;
    }
  }
  // fgets returns null for an error as well as for the end of the file. A read broken off by a
  // shutdown leaves the list incomplete, so it must not pass for success.
  if (rc == 0 && ferror(f) && run->brix_shutdown_signalled) {
    brix_SetExitCode(BRIX_EX_STORAGE);
    rc = -1;
  }
  if (!isStdin) fclose(f);
  return rc;
}

namespace {

std::string currentDirectory() {
  char buf[BRIX_MAX_PATH + 1];
  return getcwd(buf, sizeof buf) ? buf : "";
}

// The archive and index names given relative to the directory brix started
// in, when they are local files, stay where they were meant after a -C.
void anchorLocalNames(brix_run_t* run, const std::string& startDir) {
  // currentDirectory gives an empty string when getcwd fails; the names are then left as they are.
  if (startDir.empty()) return;
  // A streamed archive is no file name to anchor, yet its index may still be one, so the two are
  // judged separately.
  bool localArchive = run->loc.brix_archive_loc->local && !run->loc.brix_archive_loc->stream;
  bool localIndex = run->loc.brix_archive_loc->local;
  for (char** name : {&run->arc.brix_archive, &run->idx.brix_index_filename}) {
    bool local = name == &run->arc.brix_archive ? localArchive : localIndex;
    if (!local || !*name || (*name)[0] == '/' || strcmp(*name, "-") == 0) continue;
    char* full = strdup((startDir + "/" + *name).c_str());
    if (!full) continue;
    free(*name);
    *name = full;
  }
}

}  // namespace

// Works through the arguments in order, so a -C affects only the names after it. The process is
// left in the last directory, and names from earlier ones are reached through brix_FileItemDir or
// brix_FileItemDirFd.
int brix_GenFilelist(brix_run_t* run) {
  BRIX_TRACE_FUNCTION();
  // Its destructor stops the helpers and closes the ring on every return. The flags are cleared
  // too, so a later call can start them again.
  struct aheadEnd {
    brix_run_t* run;
    ~aheadEnd() {
      brix_WalkAheadStop(run->mem.walk.ahead);
      run->mem.walk.ahead = nullptr;
      run->mem.walk.aheadTried = false;
      brix_StatusRingClose(run->mem.walk.statusRing);
      run->mem.walk.statusRing = nullptr;
      run->mem.walk.statusRingTried = false;
    }
  } endAhead{run};
  brix_SetProgramPhase(BTP_GEN_FILELIST);
  run->mem.walk.recurseFlag = !(run->opt.brix_option_flags & BRIX_OPT_NORECURSE);
  run->mem.walk.localOperation = isLocalOperation(run->opt.brix_function);
  run->mem.walk.genlistStartTime = time(nullptr);
  run->mem.walk.nameDirs.clear();
  closeMemberDirs(run);
  // Extract and verify take each member a name selects in the directory
  // in force where the name stands; ordinals and the names of list files
  // stand nowhere.
  bool anchorMembers = (run->opt.brix_function == BOP_EXTRACT || run->opt.brix_function == BOP_VERIFY) &&
                       !(run->opt.brix_option_flags & BRIX_OPT_ORDINALS);
  // No descriptor is opened for the starting directory unless a -C turns up.
  int dirNow = kStartDir;
  if (anchorMembers) standNamesIn(run, dirNow);
  auto readListFile = [&]() {
    // Names read from the list file get a segment of their own, bound to no directory. Afterwards
    // dirNow is put back for the arguments that follow.
    if (anchorMembers) standNamesIn(run, AT_FDCWD);
    int got = brix_GenFilesFromListfile(run);
    if (anchorMembers) standNamesIn(run, dirNow);
    return got;
  };
  std::string startDir = currentDirectory();
  int rc = 0;
  if (run->opt.brix_input_list_name && readListFile() != 0) rc = -1;
  for (int i = run->opt.brix_optind; rc == 0 && i < run->opt.brix_argc; i++) {
    const char* arg = run->opt.brix_argv[i];
    if (strncmp(arg, "-L", 2) == 0) {
      // Accepts both "-Lfile" and "-L file"; the second form uses up the next argument.
      const char* file = arg[2] ? arg + 2 : (i + 1 < run->opt.brix_argc ? run->opt.brix_argv[++i] : nullptr);
      if (!file) {
        brix_Log(BRIX_MSG_ERROR, "Missing argument for -L option\n");
        rc = -1;
        break;
      }
      free(run->opt.brix_input_list_name);
      run->opt.brix_input_list_name = strdup(file);
      if (!run->opt.brix_input_list_name || readListFile() != 0) rc = -1;
      continue;
    }
    if (strncmp(arg, "-C", 2) == 0) {
      const char* dir = arg[2] ? arg + 2 : (i + 1 < run->opt.brix_argc ? run->opt.brix_argv[++i] : nullptr);
      if (!dir) {
        brix_Log(BRIX_MSG_ERROR, "Missing argument for -C option\n");
        brix_SetExitCode(BRIX_EX_USAGE);
        rc = -1;
        break;
      }
      char expanded[BRIX_MAX_PATH + 1] = "";
      // An empty path makes chdir fail, so a name that cannot be expanded is reported by the
      // message below.
      if (brix_ExpandLocalPath(dir, expanded, sizeof expanded) != 0) expanded[0] = '\0';
      // This has to come before the chdir, while "." still means the starting directory. Segments
      // holding the placeholder then get the real descriptor.
      if (anchorMembers && dirNow == kStartDir) {
        int startFd = openCurrentDir(run, ".");
        if (startFd < 0) {
          rc = -1;
          continue;
        }
        for (memberDirSegment& d : run->mem.walk.memberDirs)
          if (d.fd == kStartDir) d.fd = startFd;
        dirNow = startFd;
      }
      if (chdir(expanded) != 0) {
        brix_Log(BRIX_MSG_ERROR, "Fatal error changing to directory %s\n", dir);
        brix_SetExitCode(BRIX_EX_STORAGE);
        rc = -1;
        continue;
      }
      // The first -C records the starting directory for all entries made so far. If a and b gave
      // one entry each before "-C x", the segments become 0 for the start and 2 for x.
      if (run->mem.walk.nameDirs.empty()) run->mem.walk.nameDirs.push_back({0, startDir});
      // A directory under which no entry was made is replaced, as in standNamesIn.
      if (run->mem.walk.nameDirs.back().first == run->mem.brix_FileListEntries) run->mem.walk.nameDirs.pop_back();
      run->mem.walk.nameDirs.push_back({run->mem.brix_FileListEntries, currentDirectory()});
      if (anchorMembers) {
        dirNow = openCurrentDir(run, dir);
        if (dirNow < 0) {
          rc = -1;
          continue;
        }
        standNamesIn(run, dirNow);
      }
      continue;
    }
    if (takeName(run, arg, nullptr) != 0) rc = -1;
  }
  if (anchorMembers) settleMemberDirs(run, dirNow);
  // Needed only after a -C; without one the relative names still mean the same files.
  if (!run->mem.walk.nameDirs.empty()) anchorLocalNames(run, startDir);
  // Each such file was named when it was found; here the list as a whole is refused.
  if (run->mem.walk.toolargeCount != 0) {
    brix_Log(BRIX_MSG_ERROR, "%d oversize member files found - please correct and retry",
             int(run->mem.walk.toolargeCount));
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  return rc;
}

void brix_DumpFileItemList(const brix_run_t* run) {
  static const char* const types[] = {"UNKNOWN", "FILE", "DIRECTORY", "HARD LINK", "SYMLINK"};
  fprintf(stderr, "%ld object entries in File Spec table. Current allocated table size: %ldentries\n",
          long(run->mem.brix_FileListEntries), long(run->mem.walk.fileItemTableSize));
  for (int64_t i = 0; i < run->mem.brix_FileListEntries; i++) {
    const brix_FileItem_t& f = run->mem.brix_FileList[i];
    char ct[32] = "", mt[32] = "";
    time_t c = time_t(f.ctime), m = time_t(f.mtime);
    // The text from ctime_r ends in a newline, which is why the two time lines below print none of
    // their own.
    ctime_r(&c, ct);
    ctime_r(&m, mt);
    fprintf(stderr, "Index %d  Filename %s\n", int(i), f.filename);
    fprintf(stderr, "  Index Ordinal.. %ld\n", long(f.indexOrd));
    fprintf(stderr, "  Object type.....%s\n", f.objectType <= 4 ? types[f.objectType] : "UNKNOWN");
    fprintf(stderr, "  Annotation..... %s\n", f.annotation ? f.annotation : "");
    fprintf(stderr, "  Version........ %d\n", int(f.version));
    fprintf(stderr, "  Size........... %lu\n", (unsigned long)f.size);
    fprintf(stderr, "  Mode...........(octal)0%o\n", f.mode);
    fprintf(stderr, "  Ctime.......... %s", ct);
    fprintf(stderr, "  Mtime.......... %s", mt);
    fprintf(stderr, "  Uid............ %lu\n", (unsigned long)f.uid);
    fprintf(stderr, "  Gid............ %lu\n", (unsigned long)f.gid);
    fprintf(stderr, "  Link count..... %lu\n", (unsigned long)f.nlink);
  }
  fflush(stderr);
}
