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
#include "core_nametext.h"

namespace {

// The guard in front of the table lookups below: an ordinal outside baseOrdinal..lastOrdinal would
// index past the vectors, so it ends the process instead of returning an error. With base 1 and
// last 10, ordinals 0 and 11 abort. The caller passes its own name and __LINE__ so that the
// message points at the caller.
void checkOrdinal(const brix_member_marks_t& M, const char* fn, int line, int64_t ordinal) {
  if (ordinal >= M.baseOrdinal && ordinal <= M.lastOrdinal) return;
  brix_Log(BRIX_MSG_INFO, "%s: internal error at line %d. Bad index value %ld [min: %ld,max: %ld",
           fn, line, long(ordinal), long(M.baseOrdinal), long(M.lastOrdinal));
  brix_SetExitCode(BRIX_EX_NOTALL);
  abort();
}

// Marks are packed 64 to a word, and i is the ordinal less baseOrdinal, never the ordinal itself.
// For i = 70, the word is 70 >> 6 = 1 and the bit is 70 & 63 = 6. There is no range check here, so
// checkOrdinal or an equal test has to come first.
inline bool testBit(const std::vector<uint64_t>& v, int64_t i) {
  return (v[size_t(i) >> 6] >> (i & 63)) & 1;
}
// The constant must be 64 bits wide, because the shift goes up to 63.
inline void setBit(std::vector<uint64_t>& v, int64_t i) { v[size_t(i) >> 6] |= 1ull << (i & 63); }
inline void clearBit(std::vector<uint64_t>& v, int64_t i) {
  v[size_t(i) >> 6] &= ~(1ull << (i & 63));
}

}  // namespace

// Sizes the tables for the ordinals base..count, both included, so count is the last ordinal and
// not a number of members. It has to succeed before any setter is called, since checkOrdinal tests
// against the range set here. Returns -1 for an empty range or when memory runs out.
int brix_InitMemberFileLists(brix_run_t* run, int64_t count, int64_t base) {
  brix_member_marks_t& M = run->mem.marks;
  std::lock_guard<std::mutex> g(M.brix_TableLock);
  M.transferredCount = M.failedCount = M.changedCount = 0;
  M.statusNotSetNotices = 0;
  M.missingList.clear();
  // Rejects a range with no ordinals in it. Base 1 with count 0 gives 1 <= 1 and fails, while base
  // 1 with count 1 gives one member.
  if (count + 1 <= base) {
    brix_Log(BRIX_MSG_ERROR, "Internal error - max file entries (%ld) <= base index offset (%ld)",
             long(count + 1), long(base));
    brix_SetExitCode(BRIX_EX_USAGE);
    return -1;
  }
  M.baseOrdinal = base;
  M.lastOrdinal = count;
  // Both ends belong to the range, hence the + 1. Base 1 and count 65 give n = 65, and (65 + 63) /
  // 64 rounds that up to 2 words of marks.
  size_t n = size_t(count - base + 1);
  try {
    M.successMarks.assign((n + 63) / 64, 0);
    M.problemMarks.assign((n + 63) / 64, 0);
    M.changedMarks.assign((n + 63) / 64, 0);
    M.prefixOfMember.clear();
    M.strippedPrefixes.clear();
    M.dirOfMember.clear();
    M.memberDirs.clear();
    // Read states are kept only when local files are to be removed. The size UINT64_MAX marks a
    // member whose state was never recorded; it matches no real file size, so
    // brix_RemoveMemberFiles leaves such a file in place.
    if (run->opt.brix_option_flags & BRIX_OPT_RMLOCAL) M.readStates.assign(n, brix_member_marks_t::fileState{UINT64_MAX, 0, 0});
    else M.readStates.clear();
    M.haveCrcTable = (run->opt.brix_option_flags & BRIX_OPT_CRC) != 0;
    if (M.haveCrcTable) M.crcTable.assign(n, 0);
    else M.crcTable.clear();
  } catch (const std::bad_alloc&) {
    brix_MallocError("brix_InitMemberFileLists", "calloc", n / 8, __FILE__, __LINE__);
    return -1;
  }
  return 0;
}

// Empties the tables but leaves the transferred, failed and changed counts, so the summary calls
// still answer afterwards.
void brix_FreeMemberFileLists(brix_run_t* run) {
  brix_member_marks_t& M = run->mem.marks;
  std::lock_guard<std::mutex> g(M.brix_TableLock);
  M.successMarks.clear();
  M.problemMarks.clear();
  M.changedMarks.clear();
  M.readStates.clear();
  M.prefixOfMember.clear();
  M.strippedPrefixes.clear();
  M.dirOfMember.clear();
  M.memberDirs.clear();
  M.crcTable.clear();
  M.missingList.clear();
  M.haveCrcTable = false;
  // Makes the range empty, so that a later call with any ordinal stops in checkOrdinal instead of
  // indexing a cleared vector.
  M.lastOrdinal = M.baseOrdinal - 1;
}

// Records the outcome of one member. Setting one bit clears the other, so the latest report
// decides what brix_GetMemberFileXferSuccess returns. The counters go up with each call and are
// not taken back when an outcome is replaced.
void brix_SetMemberFileXferSuccess(brix_run_t* run, int64_t ordinal, int success) {
  brix_member_marks_t& M = run->mem.marks;
  std::lock_guard<std::mutex> g(M.brix_TableLock);
  checkOrdinal(M, "brix_SetMemberFileXferSuccess", __LINE__, ordinal);
  int64_t i = ordinal - M.baseOrdinal;
  if (success) {
    setBit(M.successMarks, i);
    clearBit(M.problemMarks, i);
    M.transferredCount++;
  } else {
    setBit(M.problemMarks, i);
    clearBit(M.successMarks, i);
    M.failedCount++;
  }
}

// Without the crc option the table is empty, so the value is dropped, though the ordinal is still
// checked.
void brix_SetMemberFileXferCRC(brix_run_t* run, int64_t ordinal, uint32_t crc) {
  brix_member_marks_t& M = run->mem.marks;
  std::lock_guard<std::mutex> g(M.brix_TableLock);
  checkOrdinal(M, "brix_SetMemberFileXferCRC", __LINE__, ordinal);
  if (M.haveCrcTable) M.crcTable[size_t(ordinal - M.baseOrdinal)] = crc;
}

// Takes no lock, so it is meant for use once the transfer threads are done. A result of 0 can also
// mean that no CRC was recorded or that the crc option is off.
uint32_t brix_GetMemberFileXferCRC(const brix_run_t* run, int64_t ordinal) {
  const brix_member_marks_t& M = run->mem.marks;
  checkOrdinal(M, "brix_GetMemberFileXferCRC", __LINE__, ordinal);
  return M.haveCrcTable ? M.crcTable[size_t(ordinal - M.baseOrdinal)] : 0;
}

void brix_SetMemberFileChanged(brix_run_t* run, int64_t ordinal) {
  brix_member_marks_t& M = run->mem.marks;
  std::lock_guard<std::mutex> g(M.brix_TableLock);
  checkOrdinal(M, "brix_SetMemberFileChanged", __LINE__, ordinal);
  // The bit is tested before it is set, so that several reports about one member add only one to
  // changedCount.
  if (!testBit(M.changedMarks, ordinal - M.baseOrdinal)) M.changedCount++;
  setBit(M.changedMarks, ordinal - M.baseOrdinal);
  // The code the storage and remote pipelines set for the same event.
  brix_SetExitCode(BRIX_EX_STORAGE);
}

// Remembers the text taken off the front of a member's name, so that brix_MemberLocalPath can put
// it back. Members store a 32-bit number instead of a string of their own.
void brix_SetMemberStrippedPrefix(brix_run_t* run, int64_t ordinal, const std::string& prefix) {
  brix_member_marks_t& M = run->mem.marks;
  std::lock_guard<std::mutex> g(M.brix_TableLock);
  checkOrdinal(M, "brix_SetMemberStrippedPrefix", __LINE__, ordinal);
  // Only the last stored prefix is compared, which is enough for runs of members sharing one.
  // Prefixes "/", "/", "../" in that order store two strings and give the numbers 1, 1, 2. A
  // prefix that comes back after another is stored again, which costs space but stays correct.
  if (M.strippedPrefixes.empty() || M.strippedPrefixes.back() != prefix) M.strippedPrefixes.push_back(prefix);
  // The per-member table is made at the first prefix, so a run that strips nothing never pays for
  // it. 0 means no prefix, which is why the stored numbers start at 1.
  if (M.prefixOfMember.empty()) M.prefixOfMember.assign(size_t(M.lastOrdinal - M.baseOrdinal + 1), 0);
  M.prefixOfMember[size_t(ordinal - M.baseOrdinal)] = uint32_t(M.strippedPrefixes.size());
}

// Works like the prefix table: numbers start at 1, 0 means no directory of its own, and
// neighbouring members named in the same directory share one string.
void brix_SetMemberDir(brix_run_t* run, int64_t ordinal, const char* dir) {
  brix_member_marks_t& M = run->mem.marks;
  std::lock_guard<std::mutex> g(M.brix_TableLock);
  checkOrdinal(M, "brix_SetMemberDir", __LINE__, ordinal);
  if (M.memberDirs.empty() || M.memberDirs.back() != dir) M.memberDirs.push_back(dir);
  if (M.dirOfMember.empty()) M.dirOfMember.assign(size_t(M.lastOrdinal - M.baseOrdinal + 1), 0);
  M.dirOfMember[size_t(ordinal - M.baseOrdinal)] = uint32_t(M.memberDirs.size());
}

// Rebuilds the path under which the member is found on disk: its directory, a slash, the stripped
// prefix, then the name from the index entry. The caller's buffer must have room for all of these
// and the terminator. It takes no lock, and an ordinal outside the range does not abort but gets
// neither directory nor prefix.
void brix_MemberLocalPath(const brix_run_t* run, int64_t ordinal, const bif_entry_t* entry, char* path) {
  const brix_member_marks_t& M = run->mem.marks;
  bool known = ordinal >= M.baseOrdinal && ordinal <= M.lastOrdinal;
  uint32_t cut = !M.prefixOfMember.empty() && known ? M.prefixOfMember[size_t(ordinal - M.baseOrdinal)] : 0;
  const std::string none;
  const std::string& prefix = cut != 0 ? M.strippedPrefixes[cut - 1] : none;
  uint32_t dir = !M.dirOfMember.empty() && known ? M.dirOfMember[size_t(ordinal - M.baseOrdinal)] : 0;
  size_t at = 0;
  // An absolute name stands for itself wherever it was named.
  char first = !prefix.empty() ? prefix[0] : entry->bent_prefix[0] ? entry->bent_prefix[0] : entry->bent_name[0];
  // With directory "/data", prefix "../" and name "a", the slash goes to offset 5, the prefix
  // starts at 6 and the result is "/data/../a". Had the prefix been "/", the directory would be
  // left out and the path would be "/a".
  if (dir != 0 && first != '/') {
    const std::string& d = M.memberDirs[dir - 1];
    memcpy(path, d.data(), d.size());
    path[d.size()] = '/';
    at = d.size() + 1;
  }
  memcpy(path + at, prefix.data(), prefix.size());
  brix_FormIxEntryPathname(entry, path + at + prefix.size());
}

int64_t brix_MemberFilesChanged(brix_run_t* run) {
  brix_member_marks_t& M = run->mem.marks;
  std::lock_guard<std::mutex> g(M.brix_TableLock);
  return M.changedCount;
}

// Stores the size and mtime the file had when it was read, which brix_RemoveMemberFiles later
// compares with the file on disk.
void brix_SetMemberFileReadState(brix_run_t* run, int64_t ordinal, const struct stat* st) {
  brix_member_marks_t& M = run->mem.marks;
  std::lock_guard<std::mutex> g(M.brix_TableLock);
  checkOrdinal(M, "brix_SetMemberFileReadState", __LINE__, ordinal);
  // The table exists only when local files are to be removed; in other runs there is nothing to
  // record.
  if (M.readStates.empty()) return;
  M.readStates[size_t(ordinal - M.baseOrdinal)] =
      brix_member_marks_t::fileState{uint64_t(st->st_size), int64_t(st->st_mtim.tv_sec), int64_t(st->st_mtim.tv_nsec)};
}

// Adds the ordinal once; a repeat is found by a linear search and also returns 0. The search
// cannot be a binary one here, because the list stays in order of arrival until
// brix_FinalizeMemberLists sorts it. Returns -ENOMEM when the list cannot grow.
int brix_SetMissingMemberFile(brix_run_t* run, int64_t ordinal) {
  brix_member_marks_t& M = run->mem.marks;
  std::lock_guard<std::mutex> g(M.brix_TableLock);
  for (size_t i = 0; i < M.missingList.size(); i++)
    if (M.missingList[i] == ordinal) {
      if (run->opt.brix_debug_level > 1)
        fprintf(stderr, "/debug/found existing index entry %ld in <missing file> list at inx=%d\n",
                long(ordinal), int(i));
      return 0;
    }
  if (run->opt.brix_debug_level > 1)
    fprintf(stderr, "/debug/adding index entry %ld to <missing file> list at table inx=%d\n",
            long(ordinal), int(M.missingList.size()));
  try {
    // Asks for room in steps of 50 entries, so the first ordinal reserves 50 places.
    if (M.missingList.size() == M.missingList.capacity()) M.missingList.reserve(M.missingList.size() + 50);
    M.missingList.push_back(ordinal);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  return 0;
}

// Must run after the last brix_SetMissingMemberFile and before the first
// brix_GetMemberFileXferSuccess, whose binary search needs a sorted list.
void brix_FinalizeMemberLists(brix_run_t* run) {
  brix_member_marks_t& M = run->mem.marks;
  std::lock_guard<std::mutex> g(M.brix_TableLock);
  if (M.missingList.size() > 1) std::sort(M.missingList.begin(), M.missingList.end());
}

// Returns 0 for a member that was transferred and 1 for one that failed or was missing. It reads
// the marks and changes the notice count without the lock, so it belongs to the main thread after
// the transfer.
int brix_GetMemberFileXferSuccess(brix_run_t* run, int64_t ordinal) {
  brix_member_marks_t& M = run->mem.marks;
  checkOrdinal(M, "brix_GetMemberFileXferSuccess", __LINE__, ordinal);
  int64_t i = ordinal - M.baseOrdinal;
  // The success bit is looked at first, so a member that is also in the missing list still counts
  // as transferred.
  if (testBit(M.successMarks, i)) return 0;
  // The missing list is sorted once the transfer is finished, so any order
  // of questions gets the right answer.
  if (std::binary_search(M.missingList.begin(), M.missingList.end(), ordinal)) return 1;
  if (testBit(M.problemMarks, i)) return 1;
  // Limits the log: notices 1 to 49 are written in full, the 50th says that the rest are left out,
  // and later ones are silent.
  M.statusNotSetNotices++;
  if (M.statusNotSetNotices < 50)
    brix_Log(BRIX_MSG_INFO, "%s: internal error - index entry %ld - xfer status not set!",
             "brix_GetMemberFileXferSuccess", long(ordinal));
  else if (M.statusNotSetNotices == 50)
    brix_Log(BRIX_MSG_INFO, "%s:  too many errors - errors after index entry %ld not listed",
             "brix_GetMemberFileXferSuccess", long(ordinal));
  return 0;
}

// Either pointer may be null when the caller does not want that count.
void brix_GetMemberFileXferSummary(brix_run_t* run, int64_t* transferred, int64_t* failed) {
  brix_member_marks_t& M = run->mem.marks;
  std::lock_guard<std::mutex> g(M.brix_TableLock);
  if (transferred) *transferred = M.transferredCount;
  if (failed) *failed = M.failedCount;
}

// Walks the index from the first member and unlinks the local files and symlinks whose transfer
// succeeded, leaving those that no longer look as they did when archived. Returns how many were
// kept back for such a reason or because unlink failed, or -1 when the index cannot be positioned.
// It needs the read states, the marks and the sorted missing list.
int brix_RemoveMemberFiles(brix_run_t* run, int indexFd, const brix_location_t* loc) {
  brix_member_marks_t& M = run->mem.marks;
  static const char* fn = "brix_RemoveMemberFiles";
  console_message("Removing local files", "");
  if (run->opt.brix_debug_level > 0)
    fprintf(stdout, "/debug/positioning index file to entry %ld\n", long(M.baseOrdinal));
  // The first entry read has to be the one for baseOrdinal, because the loop counts ordinals
  // itself and does not take them from the entries.
  if (brix_IndexFilePosition(run, indexFd, loc, uint64_t(M.baseOrdinal)) != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: Failed to remove one or more local files that were written to the Archive",
             fn);
    return -1;
  }
  bool follow = (run->opt.brix_option_flags & BRIX_OPT_FOLLOW_LINKS) != 0;
  bool paranoid = (run->opt.brix_verify_flags & BRIX_VERIFY_PARANOID) != 0;
  int kept = 0;
  int64_t ordinal = M.baseOrdinal;
  // The ordinal advances in the loop header so that each continue below still moves it on with the
  // entry just read; otherwise the marks of one member would be applied to the path of another.
  for (;; ordinal++) {
    bif_entry_t* e = nullptr;
    int end = 0;
    if (brix_IndexFileRead(run, indexFd, loc, 0, &e, &end) != 0 || end) break;
    if (ordinal > M.lastOrdinal) break;
    if (e->bent_type != BTO_FILE && e->bent_type != BTO_SYMLINK) continue;
    char path[BRIX_LOCAL_PATH_MAX];
    brix_MemberLocalPath(run, ordinal, e, path);
    if (brix_GetMemberFileXferSuccess(run, ordinal) != 0) {
      if (run->opt.brix_debug_level > 3)
        fprintf(stderr, "/trace/ index entry %ld [%s] - failed to xfer successfully, unlink skipped\n",
                long(ordinal), core_NameText(path).c_str());
      continue;
    }
    if (e->bent_type == BTO_FILE) {
      // A file goes only when it still is what was archived: the size the
      // member holds and the size and mtime, to the nanosecond, it had when
      // it was read.
      int64_t i = ordinal - M.baseOrdinal;
      struct stat st;
      // One that changed while read is told and counted as such already.
      bool changedWhileRead = testBit(M.changedMarks, i);
      // The tests run in this order so that st is examined only after a stat call has filled it.
      // Without the follow option, lstat sees a symlink that has replaced the file, and S_ISREG
      // then refuses it.
      bool same = !changedWhileRead && size_t(i) < M.readStates.size() &&
                  (follow ? stat(path, &st) : lstat(path, &st)) == 0 && S_ISREG(st.st_mode);
      if (same) {
        const brix_member_marks_t::fileState& r = M.readStates[size_t(i)];
        // The recorded size must equal both the archived size and the size now. A file archived at
        // 4096 bytes and since grown to 4097 is kept, and so is one rewritten at the same length,
        // as long as its mtime differs.
        same = r.size == e->bent_fsize && uint64_t(st.st_size) == r.size && st.st_mtim.tv_sec == r.sec &&
               st.st_mtim.tv_nsec == r.nsec;
      }
      if (!same) {
        brix_Log(BRIX_MSG_INFO, "%s: %s has been modified - skipped", fn, core_NameText(path).c_str());
        if (!changedWhileRead) kept++;
        continue;
      }
    }
    // Regular files have already passed the comparison above; for symlinks this is the only check
    // that the path still holds the same type of object.
    if (paranoid) {
      struct stat st;
      int rc = follow ? stat(path, &st) : lstat(path, &st);
      if (rc != 0) {
        if (run->opt.brix_debug_level > 3)
          fprintf(stderr, "/trace/ paranoid checking-error %d trying to stat local file %s\n", errno,
                  core_NameText(path).c_str());
        continue;
      }
      bool wasFile = e->bent_type == BTO_FILE;
      bool matches = wasFile ? S_ISREG(st.st_mode) : S_ISLNK(st.st_mode);
      if (!matches) {
        const char* now = S_ISDIR(st.st_mode)   ? "directory"
                          : S_ISREG(st.st_mode) ? "regular file"
                          : S_ISLNK(st.st_mode) ? "symlink"
                                                : "socket,pipe,etc.";
        brix_Log(BRIX_MSG_INFO, "%s: %s skipped - was a %s, but now is a %s", fn, core_NameText(path).c_str(),
                 wasFile ? "regular file" : "symlink", now);
        kept++;
        continue;
      }
      // Compares whole seconds with the mtime in the index, and only a later time counts: with
      // 1000 in the index, a file at 1001 is kept and one at 1000 passes.
      if (wasFile && uint64_t(e->bent_mtime) < uint64_t(st.st_mtime)) {
        brix_Log(BRIX_MSG_INFO, "%s: %s has been modified - skipped", fn, core_NameText(path).c_str());
        kept++;
        continue;
      }
    }
    int rc = unlink(path);
    if (run->opt.brix_debug_level > 3) fprintf(stderr, "/trace/unlink of %s returned %d\n", core_NameText(path).c_str(), rc);
    if (rc != 0) {
      int e = errno;
      if (e == EPERM) brix_Log(BRIX_MSG_INFO, "%s: no permission to remove %s", fn, core_NameText(path).c_str());
      else if (e == EACCES)
        brix_Log(BRIX_MSG_INFO, "%s: directory access problem trying to remove %s", fn, core_NameText(path).c_str());
      else if (e != ENOENT)
        brix_Log(BRIX_MSG_INFO, "%s: system error %d trying to remove %s", fn, e, core_NameText(path).c_str());
      // A file that is already gone needs no removal, so ENOENT is neither reported nor counted as
      // kept.
      if (e != ENOENT) kept++;
    }
  }
  if (kept > 0) brix_SetExitCode(BRIX_EX_NOTALL);
  console_message("", "");
  return kept;
}
