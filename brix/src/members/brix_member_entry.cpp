// The index entry of a member of the list, as a create writes it: its
// stored name (from below its last ".."), its kind, attributes and size, at
// the archive block the members before it end at; and the entry of the
// consistency member that ends the archive.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "brix_index.h"
#include "brix_member_list.h"
#include "brix_run.h"
#include "core_nametext.h"

int brix_IndexFromFileItem(brix_run_t* run, uint64_t ordinal, brix_FileItem_t* member, bif_entry_t* entry) {
  memset(entry, 0, sizeof *entry);
  const char* path = member->filename;
  // Names going up a directory are stored from below their last "..", as
  // other tars store them; the file is still read at its own path.
  const char* stored = path;
  std::string stripped;
  if (brix_MemberStrippedPrefix(path, &stripped, &stored) < 0 ||
      brix_SplitMemberPath(stored, entry->bent_name, entry->bent_prefix) != 0) {
    fprintf(stderr, "\n%s: name too long for tar archive- file omitted\n  [%s]\n",
            brix_msg_prefix[BRIX_MSG_WARNING], core_NameText(path).c_str());
    fflush(stderr);
    brix_Log(BRIX_MSG_LOGONLY, "%s: name too long for tar archive- file omitted\n",
             brix_msg_prefix[BRIX_MSG_WARNING]);
    brix_Log(BRIX_MSG_LOGONLY, "  [%s]\n", core_NameText(path).c_str());
    brix_SetExitCode(BRIX_EX_SOFTWARE);
    return -1;
  }
  if (member->objectType == BTO_SYMLINK) {
    char target[4097];
    // Named before a later -C: the link is in the directory it was named in.
    const char* dir = path[0] != '/' ? brix_FileItemDir(run, int64_t(ordinal)) : nullptr;
    std::string at = dir ? std::string(dir) + "/" + path : std::string(path);
    ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
    if (n < 0) {
      int e = errno;
      brix_perror("readlink");
      brix_Log(BRIX_MSG_ERROR, "Error %d reading symlink contents for %s\n", e, core_NameText(path).c_str());
      brix_SetExitCode(BRIX_EX_SOFTWARE);
      return -1;
    }
    target[n] = '\0';
    if (n >= 100) {
      brix_Log(BRIX_MSG_INFO, "symlink %s: pointed-to name too long to store in archive\n", core_NameText(path).c_str());
      brix_Log(BRIX_MSG_INFO, "[%s]", core_NameText(target).c_str());
      brix_SetExitCode(BRIX_EX_SOFTWARE);
      return -1;
    }
    memcpy(entry->bent_linkname, target, size_t(n));
  }
  if (member->timeOutOfRange) {
    // The index holds 0 to 2^32-1 seconds: the member is stored with the
    // nearest time it can hold (a backup that left it out would be worse),
    // and the change is said.
    brix_Log(BRIX_MSG_WARNING, "%s: modification time out of the range an archive member holds - stored as %lu\n",
             core_NameText(path).c_str(), (unsigned long)member->mtime);
  }
  memcpy(entry->bent_sanity, "BRIX_IDX", 8);
  entry->bent_type = member->objectType;
  entry->bent_version = 1;
  entry->bent_mode = uint32_t(member->mode);
  entry->bent_ctime = uint32_t(member->ctime);
  entry->bent_mtime = uint32_t(member->mtime);
  entry->bent_uid = uint32_t(member->uid);
  entry->bent_gid = uint32_t(member->gid);
  brix_GetOwnerName(run, uid_t(member->uid), entry->bent_uname, sizeof entry->bent_uname);
  brix_GetGroupName(run, gid_t(member->gid), entry->bent_gname, sizeof entry->bent_gname);
  uint64_t blocks;
  if (member->objectType == BTO_DIRECTORY || member->objectType == BTO_SYMLINK) {
    member->size = 0;
    blocks = 1;
  } else if (member->objectType == BTO_FILE || member->objectType == BTO_HARDLINK) {
    if (member->size > BRIX_MAX_MEMBER_SIZE) {
      brix_Log(BRIX_MSG_INFO, "File too large for brix to handle: %s (%lu bytes)\n", core_NameText(path).c_str(),
               (unsigned long)member->size);
      brix_SetExitCode(BRIX_EX_SOFTWARE);
      return -1;
    }
    blocks = brix_MemberBlocks(member->objectType, member->size);
  } else {
    blocks = 1;
  }
  entry->bent_blocks = uint32_t(blocks);
  entry->bent_fsize = member->size;
  entry->bent_offset = run->arc.brix_archive_blocks;
  return 0;
}

int brix_WriteConsFileIndexEntry(brix_run_t* run, int indexFd) {
  struct stat st;
  if (lstat(run->idx.brix_cf_filename, &st) != 0) {
    brix_Log(BRIX_MSG_ERROR, "Fatal Error %d stat-ing Consistency File %s -cannot continue\n", errno,
             run->idx.brix_cf_filename);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  brix_FileItem_t item;
  brix_BuildFileItem(BTO_FILE, uint64_t(-1), run->idx.brix_cf_filename, nullptr, 0, &st, &item);
  bif_entry_t entry;
  if (brix_IndexFromFileItem(run, uint64_t(-1), &item, &entry) != 0) return -1;
  run->arc.brix_archive_blocks += entry.bent_blocks;
  run->idx.brix_index_entries += 1;
  bif_entry_t disk = entry;
  brix_SwapIndexEntry(&disk);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&disk);
  size_t done = 0;
  while (done < sizeof disk) {
    ssize_t n = write(indexFd, p + done, sizeof disk - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      brix_perror("Write Index Entry");
      brix_Log(BRIX_MSG_ERROR, "Fatal Error %d writing Consistency File index entry %s\n", e,
               run->idx.brix_tmpIndexFile ? run->idx.brix_tmpIndexFile : "");
      return -1;
    }
    done += size_t(n);
  }
  if (run->opt.brix_debug_level >= 2)
    fprintf(stderr, "/debug/wrote Index File entry for Consistency File %s\n", run->idx.brix_cf_filename);
  return 0;
}
