// After a create: each entry of the temporary index is brought in line with
// what the transfer did (failed members become phantoms, CRCs are filled
// in), and the finished index is put where the archive lives.
//
// A local or piped archive's temporary index is adjusted in place, batch by
// batch, rewriting only the batches that changed; create then renames it to
// the index path.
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
#include "brix_lfx.h"
#include "brix_run.h"
#include "ozu_storedfile.h"
#include "ozu_nametext.h"
#include "ozu_tempname.h"

namespace {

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

void brix_RebuildIndexNote() {
  brix_Log(BRIX_MSG_INFO, "    A \"rebuild_index\" run will be needed to (re)create the\n");
  brix_Log(BRIX_MSG_INFO, "    Index File for this brix file. See the man page for details\n");
}

std::string brix_NameBeside(const brix_location_t* loc, const std::string& path, int attempt) {
  ozu_place_t place = ozu_place_t(loc->place);
  return ozu_TempName(path, OZU_TEMP_BRIX, attempt, ozu_PlacePathMax(place));
}

std::string brix_OneSpelling(const std::string& cwd, const std::string& path) {
  std::string whole = !path.empty() && path[0] == '/' ? path : cwd + "/" + path;
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= whole.size()) {
    size_t end = whole.find('/', at);
    if (end == std::string::npos) end = whole.size();
    std::string part = whole.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::string brix_PlacePath(const brix_location_t* loc, const std::string& path) {
  char cwd[4097] = "";
  if (path.empty() || path[0] != '/') {
    if (loc->getcwd(cwd, sizeof cwd) != 0) return "";
  }
  std::string one = brix_OneSpelling(cwd, path);
  if (!loc->local || one == "/") return one;
  // The directory as the file system resolves it (its links, and a ".."
  // after a link); the spelling alone where it does not exist yet.
  std::string whole = path[0] == '/' ? path : std::string(cwd) + "/" + path;
  size_t slash = whole.rfind('/');
  std::string base = whole.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return one;
  char* real = realpath(slash == 0 ? "/" : whole.substr(0, slash).c_str(), nullptr);
  if (!real) return one;
  std::string out = std::string(real) + (strcmp(real, "/") == 0 ? "" : "/") + base;
  free(real);
  return out;
}

void brix_SweepTmpDir(brix_run_t* run) {
  if (run->idx.brix_tmpdir_swept) return;
  run->idx.brix_tmpdir_swept = true;
  const char* tmp = getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  time_t now = time(nullptr);
  while (struct dirent* e = readdir(d)) {
    const char* name = e->d_name;
    const char* rest = nullptr;
    for (const char* kind : {"BRIX_INX_", "BRIX_CF_CHK_"})
      if (strncmp(name, kind, strlen(kind)) == 0) rest = name + strlen(kind);
    if (!rest || *rest < '1' || *rest > '9') continue;
    char* end = nullptr;
    long pid = strtol(rest, &end, 10);
    struct stat st;
    std::string path = dir + "/" + name;
    if (*end != '_' || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    // Kept on purpose (brix_KeepTmpIndex): for the user to look at.
    if ((st.st_mode & S_IWUSR) == 0) continue;
    if (ozu_LeftBy(true, pid, st.st_mtime, now) && unlink(path.c_str()) == 0 && run->opt.brix_debug_level >= 1)
      fprintf(stderr, "/debug/removed %s, left by an earlier run\n", path.c_str());
  }
  closedir(d);
}

void brix_KeepTmpIndex(brix_run_t* run) {
  if (run->idx.brix_tmpIndexFile) chmod(run->idx.brix_tmpIndexFile, S_IRUSR);
}

void brix_SweepBeside(brix_run_t* run, const brix_location_t* loc, const std::vector<std::string>& paths) {
  std::vector<std::string> gone;
  ozu_SweepLeftTemps(ozu_place_t(loc->place), paths, &gone);
  if (run->opt.brix_debug_level >= 1)
    for (const std::string& g : gone) fprintf(stderr, "/debug/removed %s, left by an earlier run\n", g.c_str());
}

void brix_SweepBeside(brix_run_t* run, const brix_location_t* loc, const std::string& path) {
  brix_SweepBeside(run, loc, std::vector<std::string>{path});
}

ssize_t brix_PreadFull(int fd, void* buf, size_t count, off_t offset) {
  size_t got = 0;
  while (got < count) {
    ssize_t n = pread(fd, static_cast<char*>(buf) + got, count - got, offset + off_t(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  return ssize_t(got);
}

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
              ozu_NameText(chosen.COSName, sizeof chosen.COSName).c_str(), int(chosen.COSId));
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
  int rc = ozu_StoredSize(fd, &held);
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
