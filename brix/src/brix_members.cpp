// Member bookkeeping by index ordinal: one success bit and one problem bit
// per ordinal, the CRC-32 of each member (with the crc option), and the list
// of members found missing. The transfer threads record under one lock; the
// main thread reads after the transfer has ended.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "brix_index.h"
#include "brix_run.h"
#include "ozu_nametext.h"

namespace {

// Holds what is known of each index ordinal from baseOrdinal to lastOrdinal in parallel vectors,
// all reached by the ordinal less baseOrdinal. brix_InitMemberFileLists sizes them before a
// transfer, the setters fill them under brix_TableLock, and brix_FinalizeMemberLists sorts the
// missing list that brix_GetMemberFileXferSuccess then searches. The per-ordinal queries and
// brix_RemoveMemberFiles read without the lock, so they belong after the recording threads are
// done. brix_RemoveMemberFiles brings it together: it walks the index in step with the ordinals
// and unlinks a local file only if its marks and its present state allow it.
std::mutex brix_TableLock;
std::vector<uint64_t> successMarks;
std::vector<uint64_t> problemMarks;
// Members whose file changed while or after it was read: stored, but never
// removed by rmlocal. With rmlocal, each file's size and mtime as it was
// once read, which it must still have to be removed.
std::vector<uint64_t> changedMarks;
// A file's size and modification time in seconds and nanoseconds, taken from the stat the caller
// passes and compared again just before the file is unlinked.
struct fileState {
  uint64_t size;
  int64_t sec;
  int64_t nsec;
};
std::vector<fileState> readStates;
// Leading "../" components a create took off each member's name: the file
// is read, checked and removed at its own path.
std::vector<uint8_t> upLevels;
// The directory each member's file was named in, when a -C made it another
// than the current one: an index into memberDirs, 0 for none.
std::vector<uint32_t> dirOfMember;
std::vector<std::string> memberDirs;
std::vector<uint32_t> crcTable;
bool haveCrcTable = false;
std::vector<int64_t> missingList;
// Both bounds are inclusive. The starting values 0 and -1 make an empty range, so an ordinal used
// before brix_InitMemberFileLists fails checkOrdinal instead of indexing an empty vector.
int64_t baseOrdinal = 0;
int64_t lastOrdinal = -1;
int64_t transferredCount = 0;
int64_t failedCount = 0;
int64_t changedCount = 0;
// Counts the queries that found no status at all, to limit how many of them are logged.
int statusNotSetNotices = 0;

// A bad ordinal ends the process: the bit and table accesses after this check do no bounds
// checking, so going on would touch memory outside the vectors. The line number passed is the
// caller's.
void checkOrdinal(const char* fn, int line, int64_t ordinal) {
  if (ordinal >= baseOrdinal && ordinal <= lastOrdinal) return;
  brix_Log(BRIX_MSG_INFO, "%s: internal error at line %d. Bad index value %ld [min: %ld,max: %ld",
           fn, line, long(ordinal), long(baseOrdinal), long(lastOrdinal));
  brix_SetExitCode(BRIX_EX_NOTALL);
  abort();
}

// The bit helpers take the offset from baseOrdinal, not the ordinal. Offset 70 is word 1 (70 >>
// 6), bit 6 (70 & 63).
inline bool testBit(const std::vector<uint64_t>& v, int64_t i) {
  return (v[size_t(i) >> 6] >> (i & 63)) & 1;
}
inline void setBit(std::vector<uint64_t>& v, int64_t i) { v[size_t(i) >> 6] |= 1ull << (i & 63); }
inline void clearBit(std::vector<uint64_t>& v, int64_t i) {
  v[size_t(i) >> 6] &= ~(1ull << (i & 63));
}

}  // namespace

// Here count is the last ordinal and base the first, so the tables get count - base + 1 places:
// base 1 and count 100 give 100 places and two 64-bit words of marks. An empty range, such as base
// 1 with count 0, is refused with -1 before the old bounds are touched.
int brix_InitMemberFileLists(brix_run_t* run, int64_t count, int64_t base) {
  std::lock_guard<std::mutex> g(brix_TableLock);
  transferredCount = failedCount = changedCount = 0;
  statusNotSetNotices = 0;
  missingList.clear();
  if (count + 1 <= base) {
    brix_Log(BRIX_MSG_ERROR, "Internal error - max file entries (%ld) <= base index offset (%ld)",
             long(count + 1), long(base));
    brix_SetExitCode(BRIX_EX_USAGE);
    return -1;
  }
  baseOrdinal = base;
  lastOrdinal = count;
  size_t n = size_t(count - base + 1);
  try {
    successMarks.assign((n + 63) / 64, 0);
    problemMarks.assign((n + 63) / 64, 0);
    changedMarks.assign((n + 63) / 64, 0);
    // Left empty until a setter first needs them; empty means no member has leading "../"
    // components or a directory of its own, so a usual create pays nothing for them.
    upLevels.clear();
    dirOfMember.clear();
    memberDirs.clear();
    // UINT64_MAX stands for a file whose state was never recorded. It does not match the size in
    // the index entry, so brix_RemoveMemberFiles keeps such a file.
    if (run->opt.brix_option_flags & BRIX_OPT_RMLOCAL) readStates.assign(n, fileState{UINT64_MAX, 0, 0});
    else readStates.clear();
    haveCrcTable = (run->opt.brix_option_flags & BRIX_OPT_CRC) != 0;
    if (haveCrcTable) crcTable.assign(n, 0);
    else crcTable.clear();
  } catch (const std::bad_alloc&) {
    brix_MallocError("brix_InitMemberFileLists", "calloc", n / 8, __FILE__, __LINE__);
    return -1;
  }
  return 0;
}

void brix_FreeMemberFileLists(void) {
  std::lock_guard<std::mutex> g(brix_TableLock);
  successMarks.clear();
  problemMarks.clear();
  changedMarks.clear();
  readStates.clear();
  upLevels.clear();
  dirOfMember.clear();
  memberDirs.clear();
  crcTable.clear();
  missingList.clear();
  haveCrcTable = false;
  // Makes the range empty again, so a later setter or query stops in checkOrdinal rather than
  // reading the cleared vectors.
  lastOrdinal = baseOrdinal - 1;
}

// Setting one mark clears the other, so the last report for an ordinal is the one that holds. The
// counters go up with each call and are not taken back: a failure followed by a success for the
// same ordinal adds one to both.
void brix_SetMemberFileXferSuccess(int64_t ordinal, int success) {
  std::lock_guard<std::mutex> g(brix_TableLock);
  checkOrdinal("brix_SetMemberFileXferSuccess", __LINE__, ordinal);
  int64_t i = ordinal - baseOrdinal;
  if (success) {
    setBit(successMarks, i);
    clearBit(problemMarks, i);
    transferredCount++;
  } else {
    setBit(problemMarks, i);
    clearBit(successMarks, i);
    failedCount++;
  }
}

void brix_SetMemberFileXferCRC(int64_t ordinal, uint32_t crc) {
  std::lock_guard<std::mutex> g(brix_TableLock);
  checkOrdinal("brix_SetMemberFileXferCRC", __LINE__, ordinal);
  if (haveCrcTable) crcTable[size_t(ordinal - baseOrdinal)] = crc;
}

// Without the crc option the answer is 0, which cannot be told from a CRC that happens to be 0.
uint32_t brix_GetMemberFileXferCRC(int64_t ordinal) {
  checkOrdinal("brix_GetMemberFileXferCRC", __LINE__, ordinal);
  return haveCrcTable ? crcTable[size_t(ordinal - baseOrdinal)] : 0;
}

void brix_SetMemberFileChanged(int64_t ordinal) {
  std::lock_guard<std::mutex> g(brix_TableLock);
  checkOrdinal("brix_SetMemberFileChanged", __LINE__, ordinal);
  // The bit is tested before it is set, so a member reported several times counts once in
  // changedCount.
  if (!testBit(changedMarks, ordinal - baseOrdinal)) changedCount++;
  setBit(changedMarks, ordinal - baseOrdinal);
  // The code the storage and remote pipelines set for the same event.
  brix_SetExitCode(BRIX_EX_STORAGE);
}

void brix_SetMemberUpLevels(int64_t ordinal, int ups) {
  std::lock_guard<std::mutex> g(brix_TableLock);
  checkOrdinal("brix_SetMemberUpLevels", __LINE__, ordinal);
  size_t i = size_t(ordinal - baseOrdinal);
  // The first call allocates a zero for every ordinal in the range, so members that never get a
  // call read as having no components taken off.
  if (upLevels.empty()) upLevels.assign(size_t(lastOrdinal - baseOrdinal + 1), 0);
  upLevels[i] = uint8_t(ups);
}

void brix_SetMemberDir(int64_t ordinal, const char* dir) {
  std::lock_guard<std::mutex> g(brix_TableLock);
  checkOrdinal("brix_SetMemberDir", __LINE__, ordinal);
  // Only the directory added last is compared, which is enough for a run of members named in the
  // same one. A return to an earlier directory adds a second entry, which is harmless because each
  // member keeps its own index.
  if (memberDirs.empty() || memberDirs.back() != dir) memberDirs.push_back(dir);
  if (dirOfMember.empty()) dirOfMember.assign(size_t(lastOrdinal - baseOrdinal + 1), 0);
  // The size after the push is the position plus one, which leaves 0 free for "no directory": the
  // first directory is stored as 1 and read back as memberDirs[0].
  dirOfMember[size_t(ordinal - baseOrdinal)] = uint32_t(memberDirs.size());
}

// Builds directory, then "../" components, then the index name. With directory "src", two
// components and the name "lib/a.c", the name starts at offset 4 + 6 and the result is
// "src/../../lib/a.c". Nothing here checks the length, so path must have room for all three parts.
void brix_MemberLocalPath(int64_t ordinal, const bif_entry_t* entry, char* path) {
  // An ordinal outside the range is no error here, unlike in the setters: it gets the name from
  // the index alone.
  bool known = ordinal >= baseOrdinal && ordinal <= lastOrdinal;
  int ups = !upLevels.empty() && known ? upLevels[size_t(ordinal - baseOrdinal)] : 0;
  uint32_t dir = !dirOfMember.empty() && known ? dirOfMember[size_t(ordinal - baseOrdinal)] : 0;
  size_t at = 0;
  // An absolute name stands for itself wherever it was named.
  if (dir != 0 && (ups > 0 || (entry->bent_prefix[0] ? entry->bent_prefix[0] : entry->bent_name[0]) != '/')) {
    const std::string& d = memberDirs[dir - 1];
    memcpy(path, d.data(), d.size());
    path[d.size()] = '/';
    at = d.size() + 1;
  }
  for (int i = 0; i < ups; i++) memcpy(path + at + 3 * i, "../", 3);
  brix_FormIxEntryPathname(entry, path + at + 3 * ups);
}

int64_t brix_MemberFilesChanged(void) {
  std::lock_guard<std::mutex> g(brix_TableLock);
  return changedCount;
}

void brix_SetMemberFileReadState(int64_t ordinal, const struct stat* st) {
  std::lock_guard<std::mutex> g(brix_TableLock);
  checkOrdinal("brix_SetMemberFileReadState", __LINE__, ordinal);
  // The vector is filled only with rmlocal, so without it there is nothing to record.
  if (readStates.empty()) return;
  readStates[size_t(ordinal - baseOrdinal)] =
      fileState{uint64_t(st->st_size), int64_t(st->st_mtim.tv_sec), int64_t(st->st_mtim.tv_nsec)};
}

// Adds an ordinal once; a repeat returns 0 and leaves the list as it is. The search is linear
// because the list stays in order of arrival until brix_FinalizeMemberLists. The ordinal is not
// checked against the range, and running out of memory returns -ENOMEM.
int brix_SetMissingMemberFile(brix_run_t* run, int64_t ordinal) {
  std::lock_guard<std::mutex> g(brix_TableLock);
  for (size_t i = 0; i < missingList.size(); i++)
    if (missingList[i] == ordinal) {
      if (run->opt.brix_debug_level > 1)
        fprintf(stderr, "/debug/found existing index entry %ld in <missing file> list at inx=%d\n",
                long(ordinal), int(i));
      return 0;
    }
  if (run->opt.brix_debug_level > 1)
    fprintf(stderr, "/debug/adding index entry %ld to <missing file> list at table inx=%d\n",
            long(ordinal), int(missingList.size()));
  try {
    if (missingList.size() == missingList.capacity()) missingList.reserve(missingList.size() + 50);
    missingList.push_back(ordinal);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  return 0;
}

// Must run after the last brix_SetMissingMemberFile and before the first status query, since
// binary search needs a sorted list.
void brix_FinalizeMemberLists(void) {
  std::lock_guard<std::mutex> g(brix_TableLock);
  if (missingList.size() > 1) std::sort(missingList.begin(), missingList.end());
}

// Returns 0 for success and 1 for failure, the reverse of the flag given to
// brix_SetMemberFileXferSuccess. A success mark outranks the missing list. An ordinal with no
// status at all is logged and also gets 0.
int brix_GetMemberFileXferSuccess(int64_t ordinal) {
  checkOrdinal("brix_GetMemberFileXferSuccess", __LINE__, ordinal);
  int64_t i = ordinal - baseOrdinal;
  if (testBit(successMarks, i)) return 0;
  // The missing list is sorted once the transfer is finished, so any order
  // of questions gets the right answer.
  if (std::binary_search(missingList.begin(), missingList.end(), ordinal)) return 1;
  if (testBit(problemMarks, i)) return 1;
  statusNotSetNotices++;
  // Queries 1 to 49 are logged one by one, the 50th says that the rest will not be, and later ones
  // are silent.
  if (statusNotSetNotices < 50)
    brix_Log(BRIX_MSG_INFO, "%s: internal error - index entry %ld - xfer status not set!",
             "brix_GetMemberFileXferSuccess", long(ordinal));
  else if (statusNotSetNotices == 50)
    brix_Log(BRIX_MSG_INFO, "%s:  too many errors - errors after index entry %ld not listed",
             "brix_GetMemberFileXferSuccess", long(ordinal));
  return 0;
}

void brix_GetMemberFileXferSummary(int64_t* transferred, int64_t* failed) {
  std::lock_guard<std::mutex> g(brix_TableLock);
  if (transferred) *transferred = transferredCount;
  if (failed) *failed = failedCount;
}

// Returns the number of files kept though they were archived, or -1 if the index cannot be
// positioned. Members that failed to transfer, changed while being read or are already gone are
// not in that number.
int brix_RemoveMemberFiles(brix_run_t* run, int indexFd, const brix_location_t* loc) {
  static const char* fn = "brix_RemoveMemberFiles";
  console_message("Removing local files", "");
  if (run->opt.brix_debug_level > 0)
    fprintf(stdout, "/debug/positioning index file to entry %ld\n", long(baseOrdinal));
  // The first entry read must be the one for baseOrdinal, because the loop pairs entries with
  // ordinals only by counting both up together.
  if (brix_IndexFilePosition(run, indexFd, loc, uint64_t(baseOrdinal)) != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: Failed to remove one or more local files that were written to the Archive",
             fn);
    return -1;
  }
  bool follow = (run->opt.brix_option_flags & BRIX_OPT_FOLLOW_LINKS) != 0;
  bool paranoid = (run->opt.brix_verify_flags & BRIX_VERIFY_PARANOID) != 0;
  int kept = 0;
  int64_t ordinal = baseOrdinal;
  for (;; ordinal++) {
    bif_entry_t* e = nullptr;
    int end = 0;
    // The end of the index and a read error both end the loop; files handled so far stay removed
    // and the count so far is returned.
    if (brix_IndexFileRead(run, indexFd, loc, 0, &e, &end) != 0 || end) break;
    if (ordinal > lastOrdinal) break;
    // Entries of other types are passed over, but the loop still advances ordinal for them, which
    // keeps it in step with the index.
    if (e->bent_type != BTO_FILE && e->bent_type != BTO_SYMLINK) continue;
    char path[BRIX_LOCAL_PATH_MAX];
    brix_MemberLocalPath(ordinal, e, path);
    if (brix_GetMemberFileXferSuccess(ordinal) != 0) {
      if (run->opt.brix_debug_level > 3)
        fprintf(stderr, "/trace/ index entry %ld [%s] - failed to xfer successfully, unlink skipped\n",
                long(ordinal), ozu_NameText(path).c_str());
      continue;
    }
    if (e->bent_type == BTO_FILE) {
      // A file goes only when it still is what was archived: the size the
      // member holds and the size and mtime, to the nanosecond, it had when
      // it was read.
      int64_t i = ordinal - baseOrdinal;
      struct stat st;
      // One that changed while read is told and counted as such already.
      bool changedWhileRead = testBit(changedMarks, i);
      // The tests run from left to right: a changed member is not looked up again, and st is used
      // below only if the stat call filled it. Without recorded states, same is false and the file
      // stays.
      bool same = !changedWhileRead && size_t(i) < readStates.size() &&
                  (follow ? stat(path, &st) : lstat(path, &st)) == 0 && S_ISREG(st.st_mode);
      if (same) {
        const fileState& r = readStates[size_t(i)];
        same = r.size == e->bent_fsize && uint64_t(st.st_size) == r.size && st.st_mtim.tv_sec == r.sec &&
               st.st_mtim.tv_nsec == r.nsec;
      }
      if (!same) {
        brix_Log(BRIX_MSG_INFO, "%s: %s has been modified - skipped", fn, ozu_NameText(path).c_str());
        // A member marked as changed is already in changedCount, so adding it to kept would report
        // it twice.
        if (!changedWhileRead) kept++;
        continue;
      }
    }
    // This further check also covers symlinks, which the comparison above leaves out: the path
    // must still be of the type that was archived. For files it also compares the modification
    // time with the one in the index, in whole seconds.
    if (paranoid) {
      struct stat st;
      int rc = follow ? stat(path, &st) : lstat(path, &st);
      if (rc != 0) {
        if (run->opt.brix_debug_level > 3)
          fprintf(stderr, "/trace/ paranoid checking-error %d trying to stat local file %s\n", errno,
                  ozu_NameText(path).c_str());
        continue;
      }
      bool wasFile = e->bent_type == BTO_FILE;
      bool matches = wasFile ? S_ISREG(st.st_mode) : S_ISLNK(st.st_mode);
      if (!matches) {
        const char* now = S_ISDIR(st.st_mode)   ? "directory"
                          : S_ISREG(st.st_mode) ? "regular file"
                          : S_ISLNK(st.st_mode) ? "symlink"
                                                : "socket,pipe,etc.";
        brix_Log(BRIX_MSG_INFO, "%s: %s skipped - was a %s, but now is a %s", fn, ozu_NameText(path).c_str(),
                 wasFile ? "regular file" : "symlink", now);
        kept++;
        continue;
      }
      if (wasFile && uint64_t(e->bent_mtime) < uint64_t(st.st_mtime)) {
        brix_Log(BRIX_MSG_INFO, "%s: %s has been modified - skipped", fn, ozu_NameText(path).c_str());
        kept++;
        continue;
      }
    }
    // unlink removes the name itself, so when links are followed a link is removed and its target
    // stays.
    int rc = unlink(path);
    if (run->opt.brix_debug_level > 3) fprintf(stderr, "/trace/unlink of %s returned %d\n", ozu_NameText(path).c_str(), rc);
    if (rc != 0) {
      int e = errno;
      if (e == EPERM) brix_Log(BRIX_MSG_INFO, "%s: no permission to remove %s", fn, ozu_NameText(path).c_str());
      else if (e == EACCES)
        brix_Log(BRIX_MSG_INFO, "%s: directory access problem trying to remove %s", fn, ozu_NameText(path).c_str());
      else if (e != ENOENT)
        brix_Log(BRIX_MSG_INFO, "%s: system error %d trying to remove %s", fn, e, ozu_NameText(path).c_str());
      // A file that is already gone is what was wanted, so ENOENT is neither logged nor counted.
      if (e != ENOENT) kept++;
    }
  }
  // One kept file is enough to set the exit code, so the run does not end as if all the files had
  // been removed.
  if (kept > 0) brix_SetExitCode(BRIX_EX_NOTALL);
  console_message("", "");
  return kept;
}
