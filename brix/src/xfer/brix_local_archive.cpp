// Writing a new local or piped archive from the temporary index: for every
// entry, in index order, its ustar header, its data and the fill to the next
// block, then one zero block.
//
// The archive's bytes come from the create-side reader pool, buffer after
// buffer in archive order; the calling thread writes each whole and then
// tells the members it ended (warnings, the member table), so they are told
// in index order. A member that fails after its header was planned is padded
// to the blocks the index planned for it, so every later member stays where
// the index says it is. One member on its own (copyLocalFile) is copied by
// the caller's thread.
#define _GNU_SOURCE 1
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "brix_reader_pool.h"
#include "brix_run.h"
#include "brix_ustar.h"
#include "brix_xfer.h"
#include "core_nametext.h"
#include "quor_program.h"
#include "brix_members.h"

namespace {

const char* const fnMember = "brix_CopyFileToLocal";
constexpr size_t OUT_BUFFER = 128u << 10;
const char* const fnArchive = "brix_CopyToLocalArchive";
// Many small buffers: while the writer writes one and tells its members,
// the readers fill the others.
constexpr int LOCAL_BUFFERS = 8;
constexpr int LOCAL_BUFFER_BYTES = 1 << 20;

}  // namespace

// ---- the archive output ----
struct brix_archive_out_t {
  brix_run_t* run = nullptr;  // whose archive
  int fd = -1;
  const brix_location_t* loc = brix_LocationOf(BRIX_LOCAL_FILE);
  unsigned char* buf = nullptr;
  size_t cap = 0;
  size_t len = 0;
  uint64_t offset = 0;   // archive bytes produced so far, buffered ones included
  bool broken = false;   // the archive could not be written: stop
};

namespace {

using archiveOut = brix_archive_out_t;
// The run's output, made on first use.
archiveOut& outOf(brix_run_t* run) {
  if (!run->brix_archive_out) run->brix_archive_out = new archiveOut();
  return *run->brix_archive_out;
}

bool outFlush(archiveOut& out) {
  if (out.broken) return false;
  if (out.len == 0) return true;
  ssize_t n = brix_BlockWrite(out.run, out.fd, out.run->arc.brix_archive, out.loc, out.len, out.buf);
  if (n != ssize_t(out.len)) {
    out.broken = true;
    return false;
  }
  out.len = 0;
  return true;
}

bool outWrite(archiveOut& out, const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    if (out.len == out.cap && !outFlush(out)) return false;
    size_t take = std::min(n, out.cap - out.len);
    memcpy(out.buf + out.len, p, take);
    out.len += take;
    out.offset += take;
    p += take;
    n -= take;
  }
  return !out.broken;
}

bool outZeros(archiveOut& out, uint64_t n, uint32_t* crc) {
  while (n > 0) {
    if (out.run->brix_shutdown_signalled) return false;
    if (out.len == out.cap && !outFlush(out)) return false;
    size_t take = size_t(std::min<uint64_t>(n, out.cap - out.len));
    memset(out.buf + out.len, 0, take);
    if (crc) brix_ChecksumBuffer(out.buf + out.len, take, crc);
    out.len += take;
    out.offset += take;
    n -= take;
  }
  return !out.broken;
}

// Copies up to want bytes of an open member file into the archive; the
// bytes copied (fewer when the file ended early), or -1 on a read error
// with *errOffset where it happened.
int64_t outFromFile(archiveOut& out, int fd, const char* path, uint64_t want, uint32_t* crc, uint64_t* errOffset) {
  uint64_t done = 0;
  // A large member without a CRC goes from file to file in the kernel.
  if (!crc && !out.loc->stream && want >= (1u << 20)) {
    if (!outFlush(out)) return int64_t(done);
    while (done < want) {
      // A forced shutdown is seen between chunks, not after the member.
      if (out.run->brix_shutdown_signalled) return int64_t(done);
      ssize_t n = copy_file_range(fd, nullptr, out.fd, nullptr, size_t(std::min<uint64_t>(want - done, 1u << 26)), 0);
      if (n > 0) {
        done += uint64_t(n);
        out.offset += uint64_t(n);
        continue;
      }
      if (n == 0) return int64_t(done);
      if (errno == EINTR) continue;
      // Not supported here: the rest goes through the buffer.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EBADF)
        break;
      *errOffset = done;
      return -1;
    }
  }
  while (done < want) {
    if (out.run->brix_shutdown_signalled) return int64_t(done);
    if (out.len == out.cap && !outFlush(out)) return int64_t(done);
    size_t take = size_t(std::min<uint64_t>(want - done, out.cap - out.len));
    ssize_t n = brix_BlockRead(out.run, fd, path, brix_LocationOf(BRIX_LOCAL_FILE), take, out.buf + out.len);
    if (n < 0) {
      *errOffset = done;
      return -1;
    }
    if (crc) brix_ChecksumBuffer(out.buf + out.len, size_t(n), crc);
    out.len += size_t(n);
    out.offset += uint64_t(n);
    done += uint64_t(n);
    if (size_t(n) < take) break;
  }
  return int64_t(done);
}

// Whether a file's status shows no change between two looks.
bool sameStatus(const struct stat& a, const struct stat& b) {
  return a.st_size >= 0 && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool crcWanted(const brix_run_t* run, uint32_t type) {
  return (run->opt.brix_option_flags & BRIX_OPT_CRC) && (type == BTO_FILE || type == BTO_HARDLINK);
}

// ---- what a member's reading showed, told in archive order ----
void tellOpenFailure(brix_run_t* run, int64_t ordinal, const char* path, int err) {
  if (err == ENOENT)
    brix_Log(BRIX_MSG_WARNING, "Local file %s was missing or inaccessible and could not be copied to the archive\n",
             core_NameText(path).c_str());
  else if (err == EACCES)
    brix_Log(BRIX_MSG_WARNING, "Access denied when trying to open local file %s\n", core_NameText(path).c_str());
  else
    brix_Log(BRIX_MSG_WARNING, "Error %d opening local file %s\n", err, core_NameText(path).c_str());
  // Gone or closed to us after the list was made: the member is not in the
  // archive, and the run says so in its exit code.
  brix_SetMemberFileChanged(run, ordinal);
}

void tellVerbose(const brix_run_t* run, const char* path, uint32_t type, bool placeholder) {
  if (run->opt.brix_option_flags & BRIX_OPT_VERBOSE)
    fprintf(stdout, "%s: %s  %s%s\n", "BRIX", placeholder ? "[missing]" : "a", core_NameText(path).c_str(),
            type == BTO_DIRECTORY ? "/" : "");
}

// The file's size when read against its index size; true when the member
// was told changed.
bool tellSizeSeen(brix_run_t* run, int64_t ordinal, const char* path, uint64_t size, uint64_t cur) {
  if (cur != size) {
    brix_Log(BRIX_MSG_WARNING, "%s: (line %d) file size changed for %s\n", fnMember, __LINE__,
             core_NameText(path).c_str());
    brix_Log(BRIX_MSG_WARNING, "Index size:        %lu\n", (unsigned long)size);
    brix_Log(BRIX_MSG_WARNING, "Current file size: %lu\n", (unsigned long)cur);
  }
  if (cur <= size) return false;
  // Only the listed size is stored: the member is not the file.
  brix_Log(BRIX_MSG_WARNING, "%s: file changed as we read it\n", core_NameText(path).c_str());
  brix_SetMemberFileChanged(run, ordinal);
  return true;
}

// The file is shorter than its header says: the rest is zeros, stored as
// such but never taken for the file.
bool tellShrunk(brix_run_t* run, int64_t ordinal, const char* path, uint64_t missing) {
  brix_Log(BRIX_MSG_WARNING, "%s: File shrank by %lu bytes; padding with zeros\n", core_NameText(path).c_str(),
           (unsigned long)missing);
  brix_SetMemberFileChanged(run, ordinal);
  return true;
}

// A member's status once read: with rmlocal (record) kept for the removal;
// a change during the read is told, as the archive holds no one version.
void tellReadState(brix_run_t* run, int64_t ordinal, const char* path, const struct stat* after, bool changed, bool changeTold,
                   bool record) {
  if (record) brix_SetMemberFileReadState(run, ordinal, after);
  if (changed && !changeTold) {
    brix_Log(BRIX_MSG_WARNING, "%s: file changed as we read it\n", core_NameText(path).c_str());
    brix_SetMemberFileChanged(run, ordinal);
  }
}

// ---- one member ----
enum memberResult { MEMBER_OK = 0, MEMBER_FAILED = -1, MEMBER_MISSING = -2 };

// Writes the zeros that complete a member's planned blocks after a failure.
void padToPlanned(archiveOut& out, uint64_t start, const bif_entry_t* e) {
  uint64_t end = start + uint64_t(e->bent_blocks) * 512;
  if (out.offset < end) outZeros(out, end - out.offset, nullptr);
}

int writeMember(brix_run_t* run, int64_t ordinal, const bif_entry_t* e) {
  archiveOut& out = outOf(run);
  uint32_t type = e->bent_type;
  uint64_t start = out.offset;
  if (type == BTO_UNKNOWN || type >= BTO_BAD_TYPE) {
    brix_Log(BRIX_MSG_ERROR, "[%s] Unrecognized object type: %d Index Entry %ld\n", fnMember, int(type),
             long(ordinal));
    // Keep the layout: a placeholder header of the planned size.
    if (e->bent_blocks > 0) {
      bif_entry_t ph = *e;
      ph.bent_type = BTO_FILE;
      ph.bent_fsize = uint64_t(e->bent_blocks - 1) * 512;
      memset(ph.bent_prefix, 0, sizeof ph.bent_prefix);
      memset(ph.bent_name, 0, sizeof ph.bent_name);
      strcpy(ph.bent_name, "/dev/null");
      memset(ph.bent_linkname, 0, sizeof ph.bent_linkname);
      unsigned char hdr[512];
      brix_BuildPosixHeader(&ph, hdr);
      if (outWrite(out, hdr, sizeof hdr)) padToPlanned(out, start, e);
    }
    return MEMBER_FAILED;
  }
  bool isData = type == BTO_FILE || type == BTO_HARDLINK;
  bool withCrc = crcWanted(run, type);
  char path[BRIX_LOCAL_PATH_MAX];
  brix_MemberLocalPath(run, ordinal, e, path);
  uint64_t size = e->bent_fsize;
  int fd = -1;
  bool placeholder = false;
  bif_entry_t hdrEntry = *e;
  if (isData) {
    fd = open(path, brix_MemberOpenFlags(run->opt.brix_option_flags));
    if (fd < 0) {
      tellOpenFailure(run, ordinal, path, errno);
      placeholder = true;
      memset(hdrEntry.bent_prefix, 0, sizeof hdrEntry.bent_prefix);
      memset(hdrEntry.bent_name, 0, sizeof hdrEntry.bent_name);
      strcpy(hdrEntry.bent_name, "/dev/null");
      brix_SetMissingMemberFile(run, ordinal);
    }
  }
  unsigned char hdr[512];
  brix_BuildPosixHeader(&hdrEntry, hdr);
  tellVerbose(run, path, type, placeholder);
  if (!outWrite(out, hdr, 512)) {
    brix_Log(BRIX_MSG_ERROR, "Error %d writing tar header to Archive file %s\n", errno, run->arc.brix_archive);
    if (fd >= 0) close(fd);
    return MEMBER_FAILED;
  }
  if (!isData) return MEMBER_OK;

  uint32_t crc = 0;
  if (withCrc) brix_ChecksumInit(&crc);
  bool failed = false;
  bool rmlocal = (run->opt.brix_option_flags & BRIX_OPT_RMLOCAL) != 0;
  bool changeTold = false;
  struct stat before;
  before.st_size = -1;
  uint64_t written = 0;
  if (!placeholder) {
    uint64_t cur = 0;
    bool haveSize = true;
    if (fstat(fd, &before) != 0) {
      haveSize = false;
      before.st_size = -1;
    } else {
      cur = uint64_t(before.st_size);
    }
    if (!haveSize) {
      brix_Log(BRIX_MSG_ERROR, "%s: FSTAT_SYSCALL error %d at line %d (fatal internal error)\n", fnMember,
               errno, __LINE__);
      failed = true;
    } else {
      changeTold = tellSizeSeen(run, ordinal, path, size, cur);
      uint64_t want = std::min(size, cur);
      {
        uint64_t errOffset = 0;
        int64_t n = outFromFile(out, fd, path, want, withCrc ? &crc : nullptr, &errOffset);
        if (n < 0) {
          brix_Log(BRIX_MSG_ERROR, "Unrecoverable error reading local file %s near offset %lu\n",
                   core_NameText(path).c_str(),
                   (unsigned long)errOffset);
          brix_SetExitCode(BRIX_EX_STORAGE);
          failed = true;
        } else {
          written = uint64_t(n);
        }
      }
    }
  }
  if (out.broken) {
    if (fd >= 0) close(fd);
    return MEMBER_FAILED;
  }
  if (failed) {
    padToPlanned(out, start, e);
    if (fd >= 0) close(fd);
    return MEMBER_FAILED;
  }
  if (run->brix_shutdown_signalled) {
    if (fd >= 0) close(fd);
    return MEMBER_FAILED;
  }
  if (!placeholder && written < size) changeTold = tellShrunk(run, ordinal, path, size - written) || changeTold;
  if (!placeholder) {
    struct stat after;
    if (fd >= 0 && fstat(fd, &after) == 0)
      tellReadState(run, ordinal, path, &after, !sameStatus(before, after), changeTold, rmlocal);
  }
  // What the file no longer has (or never had, for a placeholder) is zeros.
  if (written < size && !outZeros(out, size - written, withCrc ? &crc : nullptr)) {
    if (fd >= 0) close(fd);
    return MEMBER_FAILED;
  }
  uint64_t fill = (512 - size % 512) % 512;
  if (fill && !outWrite(out, run->arc.brix_zeroblock, size_t(fill))) {
    brix_Log(BRIX_MSG_ERROR, "Error %d writing fill bytes to Archive file %s\n", errno, run->arc.brix_archive);
    if (fd >= 0) close(fd);
    return MEMBER_FAILED;
  }
  if (withCrc) {
    brix_ChecksumFinalize(&crc);
    brix_SetMemberFileXferCRC(run, ordinal, crc);
  }
  if (fd >= 0) close(fd);
  return placeholder ? MEMBER_MISSING : MEMBER_OK;
}

void recordOutcome(brix_run_t* run, int64_t ordinal, const bif_entry_t* e, int result) {
  uint32_t t = e->bent_type;
  if (t == BTO_FILE || t == BTO_HARDLINK || t == BTO_SYMLINK)
    brix_SetMemberFileXferSuccess(run, ordinal, result >= 0 ? 1 : 0);
}

// A member the pool read: what its reading showed, told as the writer
// tells a member it copies itself. Its path is formed only for a message.
int tellMember(brix_run_t* run, brix_pool_member_t& m) {
  const bif_entry_t* e = &m.inxEntry;
  uint32_t type = e->bent_type;
  int64_t ordinal = m.indexEntryNumber;
  if (type == BTO_UNKNOWN || type >= BTO_BAD_TYPE) {
    brix_Log(BRIX_MSG_ERROR, "[%s] Unrecognized object type: %d Index Entry %ld\n", fnMember, int(type),
             long(ordinal));
    return MEMBER_FAILED;
  }
  bool isData = type == BTO_FILE || type == BTO_HARDLINK;
  char pathText[BRIX_LOCAL_PATH_MAX];
  const char* formed = nullptr;
  auto path = [&]() {
    if (!formed) {
      brix_MemberLocalPath(run, ordinal, e, pathText);
      formed = pathText;
    }
    return formed;
  };
  uint64_t size = e->bent_fsize;
  bool placeholder = isData && m.openErr != 0;
  if (placeholder) {
    tellOpenFailure(run, ordinal, path(), m.openErr);
    brix_SetMissingMemberFile(run, ordinal);
  }
  if (run->opt.brix_option_flags & BRIX_OPT_VERBOSE) tellVerbose(run, path(), type, placeholder);
  if (!isData) return MEMBER_OK;
  bool changeTold = false;
  if (!placeholder) {
    if (m.statErr != 0) {
      brix_Log(BRIX_MSG_ERROR, "%s: FSTAT_SYSCALL error %d at line %d (fatal internal error)\n", fnMember,
               m.statErr, __LINE__);
      return MEMBER_FAILED;
    }
    if (m.curSize != size) changeTold = tellSizeSeen(run, ordinal, path(), size, m.curSize);
    if (m.readErr != 0) {
      uint64_t want = std::min(size, m.curSize);
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d reading %d bytes from %s file: %s \n", "brix_BlockRead", m.readErr,
               int(want - std::min(want, m.readErrOffset)), "local", core_NameText(path()).c_str());
      brix_Log(BRIX_MSG_ERROR, "Unrecoverable error reading local file %s near offset %lu\n",
               core_NameText(path()).c_str(),
               (unsigned long)m.readErrOffset);
      brix_SetExitCode(BRIX_EX_STORAGE);
      return MEMBER_FAILED;
    }
    if (m.got < size) changeTold = tellShrunk(run, ordinal, path(), size - m.got) || changeTold;
    if (m.haveAfter)
      tellReadState(run, ordinal, path(), &m.afterRead, m.changed != 0, changeTold,
                    (run->opt.brix_option_flags & BRIX_OPT_RMLOCAL) != 0);
  }
  if (crcWanted(run, type)) {
    brix_ChecksumFinalize(&m.fileCRC);
    brix_SetMemberFileXferCRC(run, ordinal, m.fileCRC);
  }
  return placeholder ? MEMBER_MISSING : MEMBER_OK;
}

// Tells every member whose blocks are all in the archive's first end bytes,
// taking their records a run at a time.
void tellWritten(brix_transfer_t* X, uint64_t end) {
  constexpr int TAKE = 256;
  brix_pool_member_t* taken[TAKE];
  int n;
  while ((n = brix_LfwTakeMembers(X, end, taken, TAKE)) > 0) {
    for (int i = 0; i < n; i++) recordOutcome(X->run, taken[i]->indexEntryNumber, &taken[i]->inxEntry, tellMember(X->run, *taken[i]));
    brix_LfwGiveBackMembers(X, taken, n);
  }
}

bool setUpOutput(brix_run_t* run, int fd) {
  archiveOut& out = outOf(run);
  out = archiveOut();
  out.run = run;
  out.fd = fd;
  out.loc = run->loc.brix_archive_loc;
  // Small writes: the bytes are still in the core's cache when the kernel
  // copies them into the archive.
  out.cap = std::min<size_t>(size_t(run->opt.brix_iobufsize), OUT_BUFFER);
  out.buf = static_cast<unsigned char*>(BRIX_MALLOC(out.cap));
  return out.buf != nullptr;
}

void releaseOutput(archiveOut& out) {
  free(out.buf);
  out.buf = nullptr;
}

// An old archive is written over rather than truncated when opened (the
// kernel would free all its blocks first, only for the same number to be
// allocated again); what is left of it past the new end goes now.
int cutOldArchive(const brix_run_t* run, int fd, uint64_t end) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) <= end) return 0;
  if (ftruncate(fd, off_t(end)) == 0) return 0;
  brix_Log(BRIX_MSG_ERROR, "Error %d truncating Archive file %s to %lu bytes\n", errno, run->arc.brix_archive,
           (unsigned long)end);
  brix_SetExitCode(BRIX_EX_STORAGE);
  return -1;
}

// Writes a ready buffer whole, stepping over the ranges the kernel already
// copied into the archive; false when the archive could not be written.
bool writeReady(brix_run_t* run, int fd, const brix_location_t* loc, io_buffer_t* h) {
  const brix_buffer_t* ext = brix_BufExt(h);
  if (ext->kernelCopied == 0)
    return brix_BlockWrite(run, fd, run->arc.brix_archive, loc, h->dataLength, h->buffer) == ssize_t(h->dataLength);
  int order[4];
  int n = 0;
  for (int i = 0; i < ext->kernelCopied && i < 4; i++) {
    if (ext->kernelLen[i] == 0) continue;
    int k = n++;
    for (; k > 0 && ext->kernelAt[order[k - 1]] > ext->kernelAt[i]; k--) order[k] = order[k - 1];
    order[k] = i;
  }
  uint32_t at = 0;
  for (int k = 0; k <= n; k++) {
    uint32_t end = k < n ? ext->kernelAt[order[k]] : h->dataLength;
    if (end > at && brix_BlockWrite(run, fd, run->arc.brix_archive, loc, end - at, h->buffer + at) != ssize_t(end - at))
      return false;
    if (k == n) break;
    uint32_t len = ext->kernelLen[order[k]];
    if (lseek(fd, off_t(len), SEEK_CUR) < 0) {
      brix_Log(BRIX_MSG_ERROR, "Error %d positioning Archive file %s\n", errno, run->arc.brix_archive);
      return false;
    }
    at = end + len;
  }
  return true;
}

}  // namespace

uint64_t brix_LocalArchiveOffset(brix_run_t* run) { return outOf(run).offset; }

int copyLocalFile(brix_run_t* run, int archiveFd, int64_t indexOrdinal, const bif_entry_t* indexEntry) {
  archiveOut& out = outOf(run);
  // One member on its own: through a buffer of its own, flushed at once.
  bool own = out.buf == nullptr || out.fd != archiveFd;
  archiveOut saved;
  if (own) {
    saved = out;
    if (!setUpOutput(run, archiveFd)) {
      out = saved;
      return MEMBER_FAILED;
    }
  }
  int rc = writeMember(run, indexOrdinal, indexEntry);
  if (!outFlush(out)) rc = MEMBER_FAILED;
  if (own) {
    releaseOutput(out);
    out = saved;
  }
  return rc;
}

int brix_CopyToLocalArchive(brix_run_t* run, double* xferTime, int* threadsUsed) {
  BRIX_TRACE_FUNCTION();
  int result = -1;
  uint64_t pos = 0;
  bool poolStarted = false, mgrStarted = false, stopped = false, done = false;
  pthread_t mgr{};
  const brix_location_t* loc = run->loc.brix_archive_loc;
  double start = brix_GetTimestamp();
  brix_transfer_t* X = nullptr;
  // Every way out: the pool stopped, and the archive cut where the writer
  // ended and closed (a failed cut fails the write).
  auto endWrite = [&]() {
    if (X) {
      brix_StopPoolTransfer(X, result, mgr, mgrStarted, poolStarted);
      if (result == 0) {
        if (xferTime) *xferTime = brix_GetTimestamp() - start;
        // One thread writes the archive, whatever readers fill its buffers.
        if (threadsUsed) *threadsUsed = 1;
      }
      brix_CleanupIoBuffers(X);
      brix_FreeXferLocks(X);
      delete X;
    }
    if (run->arc.brix_archive_fd >= 0 && !run->loc.brix_archive_loc->stream && cutOldArchive(run, run->arc.brix_archive_fd, pos) != 0)
      result = -1;
    if (run->arc.brix_archive_fd >= 0) {
      if (close(run->arc.brix_archive_fd) != 0)
        brix_Log(BRIX_MSG_ERROR, "***%s: Error %d closing %s Archive file %s\n", fnArchive, errno,
                 run->loc.brix_archive_loc->name, run->arc.brix_archive);
      run->arc.brix_archive_fd = -1;
    }
    return result;
  };
  if (run->opt.brix_iobufsize < 1024) {
    brix_Log(BRIX_MSG_ERROR, "[%s] brix internal error - bad buffer size (%d)\n", fnArchive, run->opt.brix_iobufsize);
    brix_SetExitCode(BRIX_EX_SOFTWARE);
    return endWrite();
  }
  X = new (std::nothrow) brix_transfer_t();
  if (!X) {
    brix_MallocError(fnArchive, "new", sizeof(brix_transfer_t), __FILE__, __LINE__);
    return endWrite();
  }
  X->run = run;
  X->archive_fd = run->arc.brix_archive_fd;
  X->transfer_active = 1;
  // No reader waits for a part of the last buffer: it is queued when the
  // index ends.
  X->transferLength = UINT64_MAX;
  X->listenSockFD = -1;
  if (brix_InitXferLocks(X) != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: Error(s) initializing transfer locks", fnArchive);
    brix_SetExitCode(BRIX_EX_OSERR);
    return endWrite();
  }
  qel_mutex_lock(&X->bufQueueLock);
  X->bufEmptyQueue = X->bufReadyQueue = X->bufFillQueue = X->bufFillQueueTail = nullptr;
  X->requestQueue = nullptr;
  qel_mutex_unlock(&X->bufQueueLock);
  if (brix_AllocateIoBuffersSized(X, LOCAL_BUFFERS, std::min(run->opt.brix_iobufsize, LOCAL_BUFFER_BYTES)) != 0) {
    brix_Log(BRIX_MSG_ERROR, "Error(s) creating I/O buffers (%s)\n", fnArchive);
    brix_SetExitCode(BRIX_EX_OSERR);
    return endWrite();
  }
  poolStarted = true;
  {
    // Large members go from file to archive in the kernel where both are
    // regular files; the writer then steps over what was copied.
    struct stat st;
    off_t base = lseek(run->arc.brix_archive_fd, 0, SEEK_CUR);
    bool copyInto = !loc->stream && base >= 0 && fstat(run->arc.brix_archive_fd, &st) == 0 && S_ISREG(st.st_mode);
    brix_pool_sink_t sink = brix_LfwWriterSink(copyInto ? run->arc.brix_archive_fd : -1, copyInto ? uint64_t(base) : 0);
    if (brix_InitThreadPool(X, &sink) != 0) {
      brix_Log(BRIX_MSG_ERROR, "%s: Error(s) initializing thread pool", fnArchive);
      brix_SetExitCode(BRIX_EX_OSERR);
      return endWrite();
    }
  }
  if (ozugw_ThreadCreate(&mgr, nullptr, brix_LocalFileMgrThread, X) != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: Error(s) starting local file thread: %d\n", fnArchive, errno);
    brix_SetExitCode(BRIX_EX_OSERR);
    return endWrite();
  }
  mgrStarted = true;
  brix_SetProgramPhase(BTP_CREATE_WRITEARCHIVE);
  // The buffers come in archive order; each goes out whole, then back to
  // the readers, and the members it ended are told.
  while (!stopped && !done) {
    if (run->brix_shutdown_signalled) {
      stopped = true;
      break;
    }
    qel_mutex_lock(&X->bufQueueLock);
    io_buffer_t* h = X->bufReadyQueue;
    if (!h || h->fileOffset != pos) {
      uint64_t handed = 0;
      int64_t entries = 0;
      if (brix_LfwHandedAll(X, &handed, &entries) && pos >= handed) {
        done = true;
      } else if (X->abortSignalled) {
        stopped = true;
      } else {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_nsec += 100000000;
        if (ts.tv_nsec >= 1000000000) {
          ts.tv_sec++;
          ts.tv_nsec -= 1000000000;
        }
        qel_cond_timedwait(&X->bufQueueCondition, &X->bufQueueLock, &ts);
      }
      qel_mutex_unlock(&X->bufQueueLock);
      continue;
    }
    X->bufReadyQueue = h->next;
    h->next = nullptr;
    qel_mutex_unlock(&X->bufQueueLock);
    bool broken = h->dataLength > 0 && !writeReady(run, run->arc.brix_archive_fd, loc, h);
    if (!broken) {
      pos += h->dataLength;
      outOf(run).offset = pos;
      tellWritten(X, pos);
    }
    qel_mutex_lock(&X->bufQueueLock);
    h->state = IOB_INIT_STATE;
    h->next = X->bufEmptyQueue;
    X->bufEmptyQueue = h;
    pthread_cond_broadcast(&X->bufQueueCondition);
    qel_mutex_unlock(&X->bufQueueLock);
    brix_LfwSignalCondition(X);
    if (broken) stopped = true;
  }
  if (done) {
    uint64_t handed = 0;
    int64_t entries = 0;
    brix_LfwHandedAll(X, &handed, &entries);
    if (uint64_t(entries) < run->idx.brix_index_entries) {
      brix_Log(BRIX_MSG_ERROR, "[%s] Error - premature EOF found on index file\n", fnArchive);
      brix_Log(BRIX_MSG_ERROR, "    Expected %d index entries, but only read %ld\n", int(run->idx.brix_index_entries),
               long(entries));
      brix_SetExitCode(BRIX_EX_STORAGE);
    }
    result = 0;
  } else {
    brix_SetExitCode(BRIX_EX_STORAGE);
  }
  return endWrite();
}
