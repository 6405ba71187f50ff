// After a create: each entry of the temporary index is brought in line with
// what the transfer did (failed members become phantoms, CRCs are filled
// in), and the finished index is put where the archive lives.
//
// A local or piped archive's temporary index is adjusted in place, batch by
// batch, rewriting only the batches that changed, and renamed to the index
// path. A stored or remote one is copied there; a remote index is also
// fetched whole into a local copy to be read.
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "brix_blockio.h"
#include "quor_api.h"
#include "brix_index.h"
#include "brix_index_copy.h"
#include "brix_lfx.h"
#include "brix_run.h"
#include "core_storedfile.h"
#include "core_nametext.h"
#include "core_tempname.h"
#include "brix_beside.h"
#include "brix_members.h"

namespace {

// The mode a new file gets from the process's creation mask.
mode_t publicMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Said only where a failed copy leaves the archive without its index: a
// create that dropped the old one (written in place, or piped), or a copy
// that had begun writing over the index itself (written, the empty string
// while nothing was). A copy beside the index leaves the old one.
void copyFailureNote(const brix_run_t* run, const std::string& written) {
  bool lost = run->opt.brix_function == BOP_CREATE ? run->arc.brix_archive_final == nullptr
                                                   : !written.empty() && written == run->idx.brix_index_filename;
  if (lost) brix_RebuildIndexNote();
}

ssize_t pwriteFull(int fd, const void* buf, size_t count, off_t offset) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = pwrite(fd, static_cast<const char*>(buf) + done, count - done, offset + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    done += size_t(n);
  }
  return ssize_t(done);
}

// Where an index copy is written: beside the index, to be renamed over it
// once whole, so that a failed copy leaves the old index as it was (in
// place only when no name beside it fits). A create's index name is a
// temporary already (brix_archive_final set).
std::string copyDestination(brix_run_t* run, const brix_location_t* loc) {
  const char* index = run->idx.brix_index_filename;
  if (run->arc.brix_archive_final) return index;
  brix_SweepBeside(run, loc, index);
  std::string beside = brix_NameBeside(loc, index);
  return beside.empty() ? std::string(index) : beside;
}

}  // namespace

void brix_AdjustIndexEntry(brix_run_t* run, int64_t ordinal, const bif_entry_t* in, bif_entry_t* out) {
  memcpy(out, in, sizeof *out);
  if (out->bent_type != BTO_FILE && out->bent_type != BTO_HARDLINK) return;
  if (brix_GetMemberFileXferSuccess(run, ordinal) != 0) {
    out->bent_flags |= BENT_FLAG_PHANTOM | BENT_FLAG_DELETED;
    memset(out->bent_prefix, 0, sizeof out->bent_prefix);
    memset(out->bent_name, 0, sizeof out->bent_name);
    strcpy(out->bent_name, "/dev/null");
    return;
  }
  // A rebuilt index has no CRCs to give: a flag over a CRC of 0 would make
  // every later check fail.
  if ((run->opt.brix_option_flags & BRIX_OPT_CRC) && run->opt.brix_function != BOP_BUILD_INDEX) {
    out->bent_flags |= BENT_FLAG_CRC;
    out->bent_crc32 = brix_GetMemberFileXferCRC(run, ordinal);
  }
}

int brix_CopyAndAdjustLocalIndex(brix_run_t* run) {
  static const char* fn = "brix_CopyAndAdjustLocalIndex";
  // Without CRCs and without failed members no entry changes.
  int64_t transferred = 0, failed = 0;
  brix_GetMemberFileXferSummary(run, &transferred, &failed);
  if (failed == 0 && !(run->opt.brix_option_flags & BRIX_OPT_CRC)) return 0;
  console_message("Pass 2: adjusting local Index File entries ", "");
  auto* buf = static_cast<bif_entry_t*>(malloc(BRIX_INDEX_BUFSIZE));
  if (!buf) {
    brix_Log(BRIX_MSG_ERROR, "%s: FATAL: unable to allocate buffer for Index File copy\n", fn);
    copyFailureNote(run, "");
    console_message("", "");
    return -1;
  }
  int rc = 0;
  int fd = run->idx.brix_tmpIndexFD;
  uint64_t first = BIF_HDR_SIZE + uint64_t(run->idx.brix_annotation_size);
  for (uint64_t i = 0; i < run->idx.brix_index_entries;) {
    uint64_t n = run->idx.brix_index_entries - i;
    if (n > BRIX_INDEX_BUFENTRIES) n = BRIX_INDEX_BUFENTRIES;
    off_t at = off_t(first + i * BIF_ENTRY_SIZE);
    ssize_t got = brix_PreadFull(fd, buf, size_t(n * BIF_ENTRY_SIZE), at);
    if (got != ssize_t(n * BIF_ENTRY_SIZE)) {
      brix_Log(BRIX_MSG_ERROR, "FATAL: error %d reading %d bytes from index file %s\n",
               got < 0 ? errno : 0, int(n * BIF_ENTRY_SIZE), run->idx.brix_tmpIndexFile);
      brix_SetExitCode(BRIX_EX_STORAGE);
      rc = -1;
      break;
    }
    bool changed = false;
    for (uint64_t k = 0; k < n; k++) {
      bif_entry_t e = buf[k];
      brix_SwapIndexEntry(&e);
      bif_entry_t adjusted;
      brix_AdjustIndexEntry(run, int64_t(i + k), &e, &adjusted);
      if (memcmp(&adjusted, &e, sizeof e) != 0) {
        brix_SwapIndexEntry(&adjusted);
        buf[k] = adjusted;
        changed = true;
      }
    }
    if (changed && pwriteFull(fd, buf, size_t(n * BIF_ENTRY_SIZE), at) < 0) {
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d writing temp index file %s\n", fn, errno, run->idx.brix_tmpIndexFile);
      brix_SetExitCode(BRIX_EX_STORAGE);
      rc = -1;
      break;
    }
    i += n;
  }
  free(buf);
  if (rc == 0 && run->opt.brix_debug_level >= 1)
    fprintf(stderr, "/debug/Index File %s successfully adjusted in place.\n", run->idx.brix_tmpIndexFile);
  console_message("", "");
  return rc;
}

int brix_CopyIndexToRemote(brix_run_t* run) {
  static const char* fn = "brix_CopyIndexToRemote";
  console_message("copying Index File to remote host", "...Creating file");
  struct stat st;
  // A fetched copy (delete, undelete) is no longer open: open it for the send.
  int ownFd = -1;
  if (run->idx.brix_tmpIndexFD < 0 && run->idx.brix_tmpIndexFile) ownFd = run->idx.brix_tmpIndexFD = open(run->idx.brix_tmpIndexFile, O_RDONLY | O_CLOEXEC);
  struct ownClose {
    int& fd;
    int own;
    ~ownClose() {
      if (own >= 0) {
        close(own);
        fd = -1;
      }
    }
  } closer{run->idx.brix_tmpIndexFD, ownFd};
  if (run->idx.brix_tmpIndexFD < 0 || fstat(run->idx.brix_tmpIndexFD, &st) != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: Error %d reading temporary index file %s\n", fn, errno, run->idx.brix_tmpIndexFile);
    brix_SetExitCode(BRIX_EX_STORAGE);
    copyFailureNote(run, "");
    console_message("", "");
    return -1;
  }
  std::string dest = copyDestination(run, brix_LocationOf(BRIX_REMOTE_FILE));
  // The old index itself is never taken away before its replacement is whole.
  if (dest != run->idx.brix_index_filename) ozugw_LfxUnlink(dest.c_str());
  lseek(run->idx.brix_tmpIndexFD, 0, SEEK_SET);
  // The new index takes the mode a new file gets, not the private one of
  // the temporary copy it is sent from.
  {
    mode_t mask = umask(0);
    umask(mask);
    fchmod(run->idx.brix_tmpIndexFD, 0666 & ~mask);
  }
  brix_transfer_t* X = new (std::nothrow) brix_transfer_t();
  int rc = -1;
  if (X) {
    X->run = run;
    rc = brix_LfxSendFile(RMTIO_FILE, X, run->idx.brix_tmpIndexFD, run->idx.brix_tmpIndexFile, dest.c_str(), 0, 0,
                          uint64_t(st.st_size), nullptr);
    brix_LfxReleaseRecord(X);
    delete X;
  }
  console_message("", "");
  if (rc < 0) {
    brix_Log(BRIX_MSG_ERROR, "*** %s: Error on brix_LocalFileSend for temp index file: %s\n", fn,
             run->idx.brix_index_filename);
    brix_SetExitCode(BRIX_EX_STORAGE);
    copyFailureNote(run, dest);
    if (dest != run->idx.brix_index_filename) ozugw_LfxUnlink(dest.c_str());
    return -1;
  }
  if (dest != run->idx.brix_index_filename) {
    rc = ozugw_LfxRename(dest.c_str(), run->idx.brix_index_filename);
    if (rc != 0) {
      brix_Log(BRIX_MSG_ERROR, "%s: error %d renaming new Index File %s to %s\n", fn, rc, dest.c_str(),
               run->idx.brix_index_filename);
      brix_SetExitCode(BRIX_EX_STORAGE);
      ozugw_LfxUnlink(dest.c_str());
      return -1;
    }
  }
  lseek(run->idx.brix_tmpIndexFD, 0, SEEK_SET);
  if (run->opt.brix_debug_level >= 1)
    fprintf(stderr, "/debug/Index File %s successfully written to remote system.\n", run->idx.brix_index_filename);
  return 0;
}

namespace {

// Writes the temporary index into the storage service at dest, buf (of
// bufSize bytes) carrying it; *fd is the new file's descriptor once open.
// 0, or -1 after the messages.
int writeIndexCopy(brix_run_t* run, unsigned char* buf, size_t bufSize, const std::string& dest, int* fdOut) {
  static const char* fn = "brix_CopyIndexToQuor";
  int& fd = *fdOut;
  struct stat st;
  if (!buf) {
    brix_Log(BRIX_MSG_ERROR, "FATAL: unable to allocate buffer for Index File copy\n");
    copyFailureNote(run, "");
    return -1;
  }
  if (fstat(run->idx.brix_tmpIndexFD, &st) != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: Error %d reading temporary index file %s\n", fn, errno, run->idx.brix_tmpIndexFile);
    copyFailureNote(run, "");
    return -1;
  }
  {
    quor_cos_hints_t hints, chosen;
    quor_cos_priorities_t pri;
    memset(&hints, 0, sizeof hints);
    memset(&pri, 0, sizeof pri);
    memset(&chosen, 0, sizeof chosen);
    hints.MinFileSize = hints.MaxFileSize = uint64_t(st.st_size);
    pri.MinFileSizePriority = pri.MaxFileSizePriority = 20;
    if (run->opt.brix_index_cosID >= 1) {
      hints.COSId = unsigned(run->opt.brix_index_cosID);
      pri.COSIdPriority = 30;
    } else if (run->opt.brix_index_cosID == 0) {
      acct_rec_t def = 0, cur = 0;
      quor_GetAcct(&def, &cur);
      quorex_SelectCOS(nullptr, uint64_t(st.st_size), run->opt.brix_UID, run->opt.brix_GID, uint32_t(cur), run->opt.copyCount,
                       long(brix_GetParentSubsysID(run->idx.brix_index_filename)), &hints, &pri);
      if (hints.COSId > 0) run->opt.brix_index_cosID = int(hints.COSId);
    }
    if (run->opt.brix_debug_level >= 1)
      fprintf(stderr, "[debug]Index File Hints: COS ID=%d, priority=%d Size=%lu\n", int(hints.COSId),
              int(pri.COSIdPriority), (unsigned long)st.st_size);
    if (dest != run->idx.brix_index_filename) quor_Unlink(dest.c_str());
    fd = quor_Open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666, &hints, &pri, &chosen);
    if (fd < 0) {
      brix_Log(BRIX_MSG_ERROR, "Error %d on quor_Open (create) for Index File %s\n", fd, dest.c_str());
      brix_SetExitCode(BRIX_EX_STORAGE);
      copyFailureNote(run, "");
      fd = -1;
      return -1;
    }
    if (run->opt.brix_debug_level >= 1)
      fprintf(stderr, "[debug] successfully opened Index file for writing on FD=%d, COS=[%s] (%d)\n", fd,
              core_NameText(chosen.COSName, sizeof chosen.COSName).c_str(), int(chosen.COSId));
    if (chosen.COSId != 0) run->opt.brix_index_cosID = int(chosen.COSId);
    if (run->opt.brix_index_familyid > 0) {
      int rc = brix_SetFamilyID(run, dest.c_str(), run->opt.brix_index_familyid);
      if (rc != 0)
        brix_Log(BRIX_MSG_INFO, "[warning] Error %d returned when trying to set family ID %d for index file '%s'\n",
                 rc, run->opt.brix_index_familyid, dest.c_str());
    }
  }
  {
    // The temporary index was adjusted in place already; its bytes go as
    // they stand.
    off_t at = 0;
    while (at < st.st_size) {
      size_t take = size_t(std::min<off_t>(off_t(bufSize), st.st_size - at));
      if (brix_PreadFull(run->idx.brix_tmpIndexFD, buf, take, at) != ssize_t(take)) {
        brix_Log(BRIX_MSG_ERROR, "%s: Error %d reading temporary index file %s\n", fn, errno, run->idx.brix_tmpIndexFile);
        brix_SetExitCode(BRIX_EX_STORAGE);
        copyFailureNote(run, dest);
        return -1;
      }
      if (brix_BlockWrite(run, fd, dest.c_str(), brix_LocationOf(BRIX_QUOR_FILE), take, buf) != ssize_t(take)) {
        copyFailureNote(run, dest);
        return -1;
      }
      at += off_t(take);
    }
  }
  // A write tried again where the gateway only said it set the offset
  // leaves an index of another size: it never takes the old one's place.
  uint64_t held = 0;
  int rc = core_StoredSize(fd, &held);
  if (rc < 0 || held != uint64_t(st.st_size)) {
    if (rc < 0)
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d looking at Index File %s\n", fn, rc, dest.c_str());
    else
      brix_Log(BRIX_MSG_ERROR, "%s: Index File %s holds %lu bytes where %lu were written\n", fn, dest.c_str(),
               (unsigned long)held, (unsigned long)st.st_size);
    brix_SetExitCode(BRIX_EX_STORAGE);
    copyFailureNote(run, dest);
    return -1;
  }
  if (run->opt.brix_debug_level >= 1) fprintf(stderr, "/debug/Index File %s successfully written to QUOR.\n", run->idx.brix_index_filename);
  return 0;
}

}  // namespace

int brix_CopyIndexToQuor(brix_run_t* run) {
  static const char* fn = "brix_CopyIndexToQuor";
  console_message("copying Index File to QUOR", "...Creating file");
  constexpr size_t bufSize = 4194304;
  unsigned char* buf = static_cast<unsigned char*>(malloc(bufSize));
  int fd = -1;
  std::string dest = copyDestination(run, brix_LocationOf(BRIX_QUOR_FILE));
  int result = writeIndexCopy(run, buf, bufSize, dest, &fd);
  if (fd >= 0) {
    int rc = quor_Close(fd);
    if (rc != 0) {
      brix_Log(BRIX_MSG_ERROR, "Error %d closing QUOR index file %s\n", rc, dest.c_str());
      // Not whole for certain: it does not take the old index's place,
      // nor, written under its own name, pass for whole.
      brix_SetExitCode(BRIX_EX_STORAGE);
      result = -1;
    }
  }
  if (dest != run->idx.brix_index_filename) {
    int rc = result == 0 ? quor_Rename(dest.c_str(), run->idx.brix_index_filename) : 0;
    if (rc != 0) {
      brix_Log(BRIX_MSG_ERROR, "%s: error %d renaming new Index File %s to %s\n", fn, rc, dest.c_str(),
               run->idx.brix_index_filename);
      brix_SetExitCode(BRIX_EX_STORAGE);
      result = -1;
    }
    if (result != 0) quor_Unlink(dest.c_str());
  }
  free(buf);
  // A create that writes under temporary names sets it once they are in place.
  if (!run->arc.brix_archive_final) brix_ExpireSetExpiration(run, run->idx.brix_index_filename);
  console_message("", "");
  return result;
}

// The adjusted temporary index renamed to the index's name, over the old
// index: that stays as it was when this fails, a failure, and the finished
// index stays under its temporary name.
int brix_PlaceLocalIndex(brix_run_t* run) {
  run->idx.brix_unlinkTmpIndexFile = 0;
  if (::rename(run->idx.brix_tmpIndexFile, run->idx.brix_index_filename) != 0) {
    int e = errno;
    brix_perror("rename");
    brix_Log(BRIX_MSG_ERROR, "Error %d on rename attempt of local index file from %s to %s\n", e, run->idx.brix_tmpIndexFile,
             run->idx.brix_index_filename);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  // In place now: the index takes the permissions a new file gets.
  fchmod(run->idx.brix_tmpIndexFD, publicMode());
  free(run->idx.brix_tmpIndexFile);
  run->idx.brix_tmpIndexFile = strdup(run->idx.brix_index_filename);
  return 0;
}

// The remote index into a new temporary index: a descriptor of the copy
// opened with flags, or -1 (the copy removed).
int brix_FetchRemoteIndex(brix_run_t* run, const char* path, int flags, uint64_t size) {
  if (brix_CreateTmpIndexFile(run) != 0) return -1;
  run->idx.brix_unlinkTmpIndexFile = 1;
  brix_transfer_t* X = new (std::nothrow) brix_transfer_t();
  int rc = -1;
  if (X) {
    X->run = run;
    rc = brix_LfxReceiveFile(RMTIO_FILE, X, run->idx.brix_tmpIndexFD, run->idx.brix_tmpIndexFile, -1, path, 0, 0, size, nullptr, nullptr);
    brix_LfxReleaseRecord(X);
    delete X;
  }
  close(run->idx.brix_tmpIndexFD);
  run->idx.brix_tmpIndexFD = -1;
  int fd = -1;
  if (rc >= 0) {
    fd = open(run->idx.brix_tmpIndexFile, flags | O_CLOEXEC, 0666);
    if (fd < 0) rc = -errno;
  }
  if (rc < 0) {
    brix_Log(BRIX_MSG_ERROR, "Error %d opening %s index file: %s\n", rc, "remote", path);
    brix_SetExitCode(BRIX_EX_STORAGE);
    unlink(run->idx.brix_tmpIndexFile);
    free(run->idx.brix_tmpIndexFile);
    run->idx.brix_tmpIndexFile = nullptr;
    run->idx.brix_unlinkTmpIndexFile = 0;
    return -1;
  }
  return fd;
}
