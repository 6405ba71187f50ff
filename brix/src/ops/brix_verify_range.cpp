// Verifying one range of index entries against the archive: each member's
// header is parsed (and compared field by field at the info level), file
// data is checked against the recorded CRC (crc level) and byte by byte
// against the local file (compare level), and directories must exist
// locally (compare level). Every mismatch is reported as it is found and
// counted in the operation's verifyStats_t.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "brix_extract.h"
#include "brix_blockio.h"
#include "brix_pipeline.h"
#include "brix_run.h"
#include "brix_xfer.h"
#include "brix_store_file.h"
#include "core_nametext.h"
#include "brix_members.h"

// One verify's walk of a range (the buffer of local file bytes stays from
// one range to the next, on the run).
struct brix_verify_range_t {
  brix_run_t* run;
  // BRIX_VFY_* bits of the caller: where the expected CRC comes from and which directory local
  // paths start in.
  uint32_t controlFlags;
  const brix_location_t* index_file_loc;
  int index_Fd;
  // A copy of the entry being verified. One member can spread over several callbacks, and its
  // fields are needed until its last block.
  bif_entry_t curEntry;
  // False between two members. If it is still true when the read has ended, the range stopped
  // inside a member.
  bool haveEntry;
  uint32_t curIndexType;
  // Zero-based number of the current entry. It starts one below the range and is raised by
  // loadEntry.
  int64_t indexEntryNumber;
  // Members not yet finished, the current one included. It must reach exactly 0 by the end of the
  // range.
  int32_t indexEntryCount;
  // The expected CRC. The one computed from the archive data gathers in curLocFileCRC.
  uint32_t curIndexEntryCRC;
  int archiveFd;
  // Byte address in the archive of the next block to handle, kept for the error reports.
  uint64_t curArchiveAddr;
  // Blocks the index gives this member, header included, and how many of them the walk has passed.
  // The member ends when the two meet.
  uint32_t curBlockCount, curBlocksHandled;
  // Keeps a member that goes on in the next buffer from having its data parsed as a header.
  bool curTarHeaderExtracted;
  posix_header_t curTarHdrBuf;
  // -1 while no file is open; closeLocal and the callback both rely on that value.
  int curLocalFileFd;
  int curDirFd;  // the directory curLocalPath is taken in
  // Allocated for one range with BRIX_LOCAL_PATH_MAX bytes and freed when the range ends.
  char* curLocalPath;
  unsigned char* localFileBuf;
  uint32_t localFileBufsize;
  // The size comes from the index. curLocFileRead counts the member's data bytes passed in the
  // archive, and goes on counting when the local file is no longer read.
  uint64_t curLocFileSize, curLocFileRead;
  bool curFileDoCheckSum;
  uint32_t curLocFileCRC;
  bool compareError;
  uint64_t compareErrorOffset;
  // fileHadError keeps a member out of successCount. tarHeaderError tells the callback that no
  // usable header was found.
  bool fileHadError, tarHeaderError, fileReadError, fileCRCError, fileCmpError;
  // Stops reading and comparing the local file only; the checksum of the archive data carries on.
  bool skippingFile;
  int64_t successCount, failedCount;
  verifyStats_t* stats;
};

namespace {

using readCtl_t = brix_verify_range_t;

const char* const fnCb = "verifyCallbackCtl";


uint32_t level(readCtl_t& V) { return V.run->opt.brix_verify_flags; }
bool atCompare(readCtl_t& V) { return (level(V) & BRIX_VERIFY_COMPARE) != 0; }
// The letter in the verbose listing: "V" when local files are compared as well, "v" for the lower
// levels.
const char* vWord(readCtl_t& V) { return atCompare(V) ? "V" : "v"; }

void markErrors(readCtl_t& V) { V.fileHadError = true; }

// May be called when nothing is open. A failing close is only a warning, because the file was just
// read, and the descriptor is forgotten either way.
void closeLocal(readCtl_t& V, const char* who) {
  if (V.curLocalFileFd < 0) return;
  if (close(V.curLocalFileFd) != 0) {
    brix_perror("close");
    fprintf(stdout, "%s: (%s) warning: error closing local file %s (ignored)\n", "ERROR", who,
            core_NameText(V.curLocalPath).c_str());
  }
  V.curLocalFileFd = -1;
}

// ---- mismatch reports ----
void displayAddrInfo(readCtl_t& V, bool withPath) {
  // Prints the place of a mismatch, ahead of the text that names it. Callers that print both paths
  // themselves leave the path out.
  brix_Log(BRIX_MSG_ERROR, "At Index File entry %ld, Archive address %lu ", long(V.indexEntryNumber),
           (unsigned long)V.curArchiveAddr);
  if (withPath) brix_Log(BRIX_MSG_ERROR, "Path: \"%s\"", core_NameText(V.curLocalPath).c_str());
}

void displayNameMismatch(readCtl_t& V) {
  const bif_entry_t& e = V.curEntry;
  const posix_header_t& h = V.curTarHdrBuf;
  displayAddrInfo(V, false);
  brix_Log(BRIX_MSG_ERROR, "Pathname inconsistency detected");
  brix_Log(BRIX_MSG_ERROR, "     At Index File entry %ld, Archive address %lu ", long(V.indexEntryNumber),
           (unsigned long)V.curArchiveAddr);
  // The lengths 155 and 100 are the widths of the tar header fields, which may be filled
  // completely and then have no terminating null.
  brix_Log(BRIX_MSG_ERROR, "   Index path prefix=\"%s\" Archive path prefix=\"%s\"",
           core_NameText(e.bent_prefix, 155).c_str(),
           core_NameText(h.thb_prefix, 155).c_str());
  brix_Log(BRIX_MSG_ERROR, "    Index filename=\"%s\" Archive filename=\"%s\"", core_NameText(e.bent_name, 100).c_str(),
           core_NameText(h.thb_name, 100).c_str());
}

// ctime_r needs 26 bytes and ends its text with a newline; the %24.24s in the message cuts that
// newline off.
void reportTime(readCtl_t& V, uint32_t ix, uint32_t hdr) {
  char a[32] = "", b[32] = "";
  time_t ta = time_t(ix), tb = time_t(hdr);
  ctime_r(&ta, a);
  ctime_r(&tb, b);
  displayAddrInfo(V, true);
  brix_Log(BRIX_MSG_ERROR, "File Modification Time inconsistency detected. Index value: %ld [%24.24s] Tar Hdr Value: %ld [%24.24s]",
           long(ix), a, long(hdr), b);
}

// Compares the parsed header with the index entry and reports every difference instead of stopping
// at the first. rc only gathers whether there was one; the caller goes on with the member in
// either case.
int compareTarHeaderFields(readCtl_t& V) {
  const bif_entry_t& e = V.curEntry;
  const posix_header_t& h = V.curTarHdrBuf;
  int rc = 0;
  if (V.run->opt.brix_debug_level >= 2)
    fprintf(stdout, "/debug/comparing tar header fields. index prefix=[%.155s] name=[%.100s]\n", e.bent_prefix, e.bent_name);
  if (strncmp(e.bent_prefix, h.thb_prefix, 155) != 0 || strncmp(e.bent_name, h.thb_name, 100) != 0) {
    displayNameMismatch(V);
    V.skippingFile = true;
    rc = -1;
  }
  char tf = h.thb_typeflag;
  bool typeOk = false;
  switch (e.bent_type) {
    // Tar marks a regular file with '0', and older archives with a null byte, so both are
    // accepted.
    case BTO_FILE: typeOk = tf == '0' || tf == '\0'; break;
    case BTO_DIRECTORY: typeOk = tf == '5'; break;
    case BTO_HARDLINK: typeOk = tf == '1'; break;
    case BTO_SYMLINK:
      typeOk = tf == '2';
      // The targets are compared only if the header really is a symbolic link; otherwise the type
      // mismatch below is the report.
      if (typeOk && strncmp(e.bent_linkname, h.thb_linkname, 100) != 0) {
        displayAddrInfo(V, true);
        brix_Log(BRIX_MSG_ERROR, "Symbolic link inconsistency detected. Index value: [%s]  Tar Hdr Value: [%s]",
                 core_NameText(e.bent_linkname, 100).c_str(), core_NameText(h.thb_linkname, 100).c_str());
        V.stats->symlinkErrors++;
        rc = -1;
      }
      break;
    default: break;
  }
  if (!typeOk) {
    char a[32], b[48];
    displayAddrInfo(V, true);
    brix_Log(BRIX_MSG_ERROR, "Object Type inconsistency detected. Index value: %s  Tar Hdr Value: %s",
             brix_IndexTypeName(e.bent_type, a, sizeof a), brix_TypeflagName(tf, b, sizeof b));
    rc = -1;
  }
  // Other types hold no file data, so a size in their header is not compared.
  if (e.bent_type == BTO_FILE || e.bent_type == BTO_HARDLINK) {
    uint64_t size = brix_GetMemberFilesize(&h);  // octal or base-256
    if (size != e.bent_fsize) {
      displayAddrInfo(V, true);
      brix_Log(BRIX_MSG_ERROR, "File Size inconsistency detected. Index value: %lu  Tar Hdr Value: %lu\n",
               (unsigned long)e.bent_fsize, (unsigned long)size);
      rc = -1;
    }
  }
  uint32_t mode = 0, mtime = 0;
  OctalToUint32_t(&mode, 8, h.thb_mode, "thb_mode");
  if (mode != e.bent_mode) {
    displayAddrInfo(V, true);
    brix_Log(BRIX_MSG_ERROR, "File Mode inconsistency detected. Index value (octal): [0%o]  Tar Hdr Value (octal): [0%o]",
             e.bent_mode, mode);
    rc = -1;
  }
  OctalToUint32_t(&mtime, 12, h.thb_mtime, "thb_mtime");
  if (mtime != e.bent_mtime) {
    reportTime(V, e.bent_mtime, mtime);
    rc = -1;
  }
  uint32_t uid = brix_TarIdField(h.thb_uid), gid = brix_TarIdField(h.thb_gid);
  // Only the low 21 bits count, as many as seven octal digits can hold (2097151). An id of 2097153
  // therefore matches a header that has 1.
  if ((uid & 0x1fffff) != (e.bent_uid & 0x1fffff)) {
    displayAddrInfo(V, true);
    brix_Log(BRIX_MSG_ERROR, "UID inconsistency detected. Index value: %ld  Tar Hdr Value: %ld", long(e.bent_uid), long(uid));
    rc = -1;
  }
  if ((gid & 0x1fffff) != (e.bent_gid & 0x1fffff)) {
    displayAddrInfo(V, true);
    brix_Log(BRIX_MSG_ERROR, "GID inconsistency detected. Index value: %ld  Tar Hdr Value: %ld", long(e.bent_gid), long(gid));
    rc = -1;
  }
  // Compares the whole 32-byte field, so the bytes after the terminating null have to agree too.
  if (memcmp(e.bent_uname, h.thb_uname, 32) != 0) {
    displayAddrInfo(V, true);
    brix_Log(BRIX_MSG_ERROR, "%s: User Name inconsistency detected. Index value: [%s]  Tar Hdr Value: [%s]",
             "displayUnameMismatch", core_NameText(e.bent_uname, 32).c_str(), core_NameText(h.thb_uname, 32).c_str());
    rc = -1;
  }
  if (memcmp(e.bent_gname, h.thb_gname, 32) != 0) {
    displayAddrInfo(V, true);
    brix_Log(BRIX_MSG_ERROR, "Group Name inconsistency detected. Index value: [%s]  Tar Hdr Value: [%s]",
             core_NameText(e.bent_gname, 32).c_str(), core_NameText(h.thb_gname, 32).c_str());
    rc = -1;
  }
  // One place marks the member as failed and sets the exit code, however many fields differed.
  if (rc != 0) {
    markErrors(V);
    brix_SetExitCode(BRIX_EX_DATAERR);
  }
  return rc;
}

// ---- files ----
// relpaths makes a member's own absolute name relative, never the
// directory a create found the member in.
bool relativeWanted(readCtl_t& V) {
  if (!(V.run->opt.brix_option_flags & BRIX_OPT_RELPATHS)) return false;
  char own[300];
  brix_FormIxEntryPathname(&V.curEntry, own);
  return own[0] == '/';
}

// Turns "//usr/a" into "usr/a". A path of nothing but slashes stays as it is, since an empty path
// could not be opened. The regions overlap, hence memmove, and the extra byte moves the
// terminating null.
void stripLeadingSlashes(readCtl_t& V) {
  char* p = V.curLocalPath;
  size_t skip = 0;
  while (p[skip] == '/') skip++;
  if (skip && p[skip]) memmove(p, p + skip, strlen(p + skip) + 1);
}

// Runs once for each file or hard link, on its header block. It resets the counters, picks the
// expected CRC and, at the compare level, opens the local file. On any failure the member is still
// walked, just without the comparison.
void verifyMemberFileInit(readCtl_t& V) {
  readCtl_t& c = V;
  c.curLocFileRead = 0;
  c.curLocFileSize = c.curEntry.bent_fsize;
  c.skippingFile = c.compareError = false;
  c.compareErrorOffset = 0;
  c.curFileDoCheckSum = false;
  if (level(V) & BRIX_VERIFY_CRC) {
    // Two sources for the expected value: right after a create the result of the transfer,
    // otherwise the index entry if its flag says it has one. With neither, no checksum is computed
    // for this member.
    if (c.controlFlags & BRIX_VFY_CREATE_CRCS) {
      c.curIndexEntryCRC = brix_GetMemberFileXferCRC(c.run, c.indexEntryNumber);
      c.curFileDoCheckSum = true;
    } else if (c.curEntry.bent_flags & BENT_FLAG_CRC) {
      c.curIndexEntryCRC = c.curEntry.bent_crc32;
      c.curFileDoCheckSum = true;
    }
    if (c.curFileDoCheckSum) brix_ChecksumInit(&c.curLocFileCRC);
  }
  if (c.run->opt.brix_option_flags & BRIX_OPT_VERBOSE) {
    console_message("", "");
    fprintf(stdout, "%s: %s %s, %lu bytes, %d media blocks\n", "BRIX", vWord(V), core_NameText(c.curLocalPath).c_str(),
            (unsigned long)c.curLocFileSize, int(c.curBlockCount));
  }
  // Drops one trailing slash, but leaves a path of "/" alone.
  size_t n = strlen(c.curLocalPath);
  if (n > 1 && c.curLocalPath[n - 1] == '/') c.curLocalPath[n - 1] = '\0';
  // Below the compare level no local file is opened. Setting skippingFile keeps verifyFileData
  // away from the descriptor, which stays -1.
  if (!atCompare(V)) {
    c.skippingFile = true;
    return;
  }
  if (relativeWanted(V)) stripLeadingSlashes(V);
  // O_NONBLOCK keeps the open from hanging if the name now belongs to a FIFO without a writer; it
  // is also why the read loop handles EAGAIN. A relative path is taken from curDirFd.
  c.curLocalFileFd = openat(c.curDirFd, c.curLocalPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (c.curLocalFileFd < 0) {
    // Saved first, because the calls that follow may change errno.
    int e = errno;
    c.skippingFile = true;
    markErrors(V);
    V.stats->fileErrors++;
    brix_Log(BRIX_MSG_ERROR, "Uable to open local file %s (error=%d) - comparison skipped",
             core_NameText(c.curLocalPath).c_str(), e);
    return;
  }
  struct stat st;
  if (fstat(c.curLocalFileFd, &st) != 0) {
    int e = errno;
    c.skippingFile = true;
    markErrors(V);
    V.stats->fileErrors++;
    brix_Log(BRIX_MSG_ERROR, "Uable to stat local file %s (error=%d) - comparison skipped",
             core_NameText(c.curLocalPath).c_str(), e);
    return;
  }
  // Files of different size cannot be equal, so their bytes are not compared and one error is
  // counted. The open descriptor is closed later, when the member's data has been passed.
  if (uint64_t(st.st_size) != c.curLocFileSize) {
    c.skippingFile = true;
    markErrors(V);
    V.stats->fileErrors++;
    brix_Log(BRIX_MSG_ERROR, "Sizes different for %s: Archive file size: %lu local file size: %lu - comparison skipped",
             core_NameText(c.curLocalPath).c_str(), (unsigned long)c.curLocFileSize, (unsigned long)st.st_size);
  }
}

// Shared by the failures while reading the local file. Setting skippingFile is what ends the read
// loop in verifyFileData, even after its continue.
void fileReadFailed(readCtl_t& V) {
  brix_SetExitCode(BRIX_EX_DATAERR);
  V.skippingFile = true;
  markErrors(V);
  V.stats->fileErrors++;
}

// Handles the part of a member's data that lies in this buffer: adds it to the checksum, compares
// it with the local file, and reports through blocks how much of the archive was used. It always
// returns 0; mismatches are left in the counters and flags.
int verifyFileData(readCtl_t& V, const unsigned char* data, uint64_t length, uint32_t* blocks) {
  readCtl_t& c = V;
  uint64_t count = length;
  // Limits the work to real file bytes. With 600 bytes missing and 1024 available, count is 600
  // and two blocks are used; the 424 bytes of padding go into neither checksum nor comparison.
  uint64_t missing = c.curLocFileSize - c.curLocFileRead;
  if (missing < count) count = missing;
  *blocks = uint32_t((count + 511) / 512);
  if (c.curFileDoCheckSum) brix_ChecksumBuffer(data, size_t(count), &c.curLocFileCRC);
  uint64_t done = 0;
  // Reads the local file in pieces of at most localFileBufsize. A read may return less than asked,
  // so done advances by what really came.
  while (!c.skippingFile && done < count) {
    size_t piece = size_t(std::min<uint64_t>(count - done, c.localFileBufsize));
    ssize_t n = read(c.curLocalFileFd, c.localFileBuf, piece);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (errno == EAGAIN) {
        // Waits up to 250 ms for data and then tries the read again, so a slow file does not make
        // this loop spin.
        struct pollfd pfd = {c.curLocalFileFd, POLLIN, 0};
        if (poll(&pfd, 1, 250) < 0 && errno != EINTR) {
          brix_Log(BRIX_MSG_ERROR, "Error %d on select while reading local file %s\n", errno,
                   core_NameText(c.curLocalPath).c_str());
          fileReadFailed(V);
        }
      }
      continue;
    }
    if (n < 0) {
      brix_Log(BRIX_MSG_ERROR, "Error %d reading local file %s\n", errno, core_NameText(c.curLocalPath).c_str());
      fileReadFailed(V);
      break;
    }
    // The size matched when the file was opened, so an early end means it was shortened since.
    if (n == 0) {
      brix_Log(BRIX_MSG_ERROR, "Premature EOF reading local file %s at offset %lu\n",
               core_NameText(c.curLocalPath).c_str(),
               (unsigned long)(c.curLocFileRead + done));
      fileReadFailed(V);
      break;
    }
    if (memcmp(c.localFileBuf, data + done, size_t(n)) != 0) {
      // memcmp has found a difference within these n bytes, so the search for it must stop. With
      // 8192 bytes from earlier calls, done at 4096 and k at 10, the reported offset is 12298.
      size_t k = 0;
      while (c.localFileBuf[k] == data[done + k]) k++;
      c.compareError = true;
      c.compareErrorOffset = c.curLocFileRead + done + k;
      brix_SetExitCode(BRIX_EX_DATAERR);
      brix_Log(BRIX_MSG_ERROR, "Compare error at offset %lu in local file %s", (unsigned long)c.compareErrorOffset,
               core_NameText(c.curLocalPath).c_str());
      V.stats->compareErrors++;
      // Only the first difference in a file is reported and counted; the rest is not read.
      c.skippingFile = true;
      markErrors(V);
      break;
    }
    done += uint64_t(n);
  }
  // Advances by the full count even if the comparison stopped early, so the walk stays in step
  // with the archive.
  c.curLocFileRead += count;
  // More data follows in a later buffer. The checksum and the open file stay as they are until
  // then.
  if (c.curLocFileRead < c.curLocFileSize) return 0;
  if (c.curFileDoCheckSum) {
    brix_ChecksumFinalize(&c.curLocFileCRC);
    if (c.run->opt.brix_debug_level >= 2)
      fprintf(stdout, "/debug/verifying Index CRC (0x%8.8x) vs. BRIX archive CRC (0x%8.8x) for [%s]\n",
              c.curIndexEntryCRC, c.curLocFileCRC, core_NameText(c.curLocalPath).c_str());
    if (c.curIndexEntryCRC != c.curLocFileCRC) {
      markErrors(V);
      V.stats->crcErrors++;
      brix_SetExitCode(BRIX_EX_DATAERR);
      brix_Log(BRIX_MSG_ERROR, "CRC error on %s. Index CRC=%8.8x BRIX Archive File CRC=%8.8x",
               core_NameText(c.curLocalPath).c_str(),
               c.curIndexEntryCRC, c.curLocFileCRC);
    }
    c.curFileDoCheckSum = false;
  }
  // The last byte has been handled. The callback treats a file still open at the end of its member
  // as an internal error, so it is closed here.
  closeLocal(V, "verifyFileData");
  return 0;
}

// ---- the walk ----
int loadEntry(readCtl_t& V) {
  readCtl_t& c = V;
  // Archive data is left over but the members of the range are used up, so the range's blocks and
  // its entry count disagree.
  if (c.indexEntryCount <= 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: fatal internal error - data past the last member of the range\n", fnCb);
    V.stats->indexErrors++;
    return -1;
  }
  bif_entry_t* e = nullptr;
  int end = 0;
  if (brix_IndexFileRead(c.run, c.index_Fd, c.index_file_loc, c.indexEntryCount, &e, &end) != 0 || end || !e) {
    if (end) brix_Log(BRIX_MSG_ERROR, "%s: Index File %s ended inside the range being verified\n", fnCb,
                      c.run->idx.brix_index_filename ? c.run->idx.brix_index_filename : "");
    V.stats->indexErrors++;
    return -1;
  }
  c.curEntry = *e;
  c.haveEntry = true;
  c.fileHadError = c.tarHeaderError = c.fileReadError = c.fileCRCError = c.fileCmpError = false;
  // Raised only after a successful read, so the first entry of a range gets the number ixStart.
  c.indexEntryNumber++;
  if (c.run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO) brix_StatusMsg(0, "Verifying index entry %ld", long(c.indexEntryNumber));
  c.curIndexType = c.curEntry.bent_type;
  brix_MemberLocalPath(c.run, c.indexEntryNumber, &c.curEntry, c.curLocalPath);
  // AT_FDCWD makes openat and fstatat take a relative path from the current directory.
  c.curDirFd = (c.controlFlags & BRIX_VFY_NAMED_DIRS) ? brix_SelectedMemberDir(c.run, &c.curEntry) : AT_FDCWD;
  if (relativeWanted(V)) {
    char before[300];
    brix_strlcpy(before, c.curLocalPath, sizeof before);
    stripLeadingSlashes(V);
    if (c.run->opt.brix_debug_level >= 2)
      fprintf(stdout, "/debug/converted absolute path [%s] to relative path [%s]\n", before,
              core_NameText(c.curLocalPath).c_str());
  }
  // The index stores offsets in blocks: 20 becomes byte address 10240.
  c.curArchiveAddr = c.curEntry.bent_offset * 512;
  c.curBlockCount = c.curEntry.bent_blocks;
  c.curBlocksHandled = 0;
  c.curTarHeaderExtracted = false;
  c.skippingFile = false;
  uint64_t need = brix_MemberBlocks(c.curIndexType, c.curEntry.bent_fsize);
  // With no blocks the walk could not move on, and with fewer than the size needs the member would
  // end before its data. Either one ends the range.
  if (c.curBlockCount == 0 ||
      ((c.curIndexType == BTO_FILE || c.curIndexType == BTO_HARDLINK) && c.curBlockCount < need)) {
    brix_Log(BRIX_MSG_ERROR, " %s: Index File entry %ld (%s) has %u blocks for %lu bytes\n", fnCb,
             long(c.indexEntryNumber), core_NameText(c.curLocalPath).c_str(), unsigned(c.curBlockCount),
                 (unsigned long)c.curEntry.bent_fsize);
    V.stats->indexErrors++;
    brix_SetExitCode(BRIX_EX_DATAERR);
    return -1;
  }
  return 0;
}

// Handles the next stretch of the current member and returns the blocks it used. The first call
// takes just the header block, later ones take file data, and whatever is left is passed over. A
// member of 4 blocks holding 600 bytes is used up as 1, then 2, then 1.
int64_t act(readCtl_t& V, const unsigned char* p, uint64_t avail) {
  readCtl_t& c = V;
  uint64_t availBlocks = avail / 512;
  uint64_t left = c.curBlockCount - c.curBlocksHandled;
  bool isData = c.curIndexType == BTO_FILE || c.curIndexType == BTO_HARDLINK;
  if (c.curBlocksHandled == 0) {
    switch (c.curIndexType) {
      case BTO_FILE:
      case BTO_HARDLINK:
        if (c.curIndexType == BTO_FILE) V.stats->totalFileObjects++;
        else V.stats->totalHardLinkObjects++;
        verifyMemberFileInit(V);
        // An empty file gets no call with data, so verifyFileData would not come to close it.
        if (c.curLocFileSize == 0) closeLocal(V, fnCb);
        return 1;
      case BTO_DIRECTORY: {
        V.stats->totalDirObjects++;
        if (c.run->opt.brix_debug_level >= 1) fprintf(stdout, "/debug/verifying directory %s\n",
                                           core_NameText(c.curLocalPath).c_str());
        bool failed = false;
        if (atCompare(V)) {
          struct stat st;
          // Unless links are followed, a symbolic link to a directory does not count as the
          // directory.
          int follow = (c.run->opt.brix_option_flags & BRIX_OPT_FOLLOW_LINKS) ? 0 : AT_SYMLINK_NOFOLLOW;
          int rc = fstatat(c.curDirFd, c.curLocalPath, &st, follow);
          if (rc != 0 || !S_ISDIR(st.st_mode)) {
            brix_Log(BRIX_MSG_ERROR, "Local directory missing,inaccessible or not a directory: %s\n",
                     core_NameText(c.curLocalPath).c_str());
            brix_SetExitCode(BRIX_EX_DATAERR);
            V.stats->dirErrors++;
            failed = true;
          }
        }
        if (c.run->opt.brix_option_flags & BRIX_OPT_VERBOSE) {
          console_message("", "");
          fprintf(stdout, "%s: ", "BRIX");
          if (failed) fprintf(stdout, "* ");
          else fprintf(stdout, "%s ", vWord(V));
          fprintf(stdout, "%s/\n", core_NameText(c.curLocalPath).c_str());
        }
        return 1;
      }
      case BTO_SYMLINK:
        // A link has no data to check; its target was compared with the header if the info level
        // is on.
        V.stats->totalSymlinkObjects++;
        if (c.run->opt.brix_option_flags & BRIX_OPT_VERBOSE) {
          console_message("", "");
          fprintf(stdout, "%s: %s %s->%s\n", "BRIX", vWord(V), core_NameText(c.curLocalPath).c_str(),
                  core_NameText(c.curTarHdrBuf.thb_linkname, 100).c_str());
        }
        return 1;
      default:
        // Nothing to verify; its blocks are passed over.
        return int64_t(std::min(left, availBlocks));
    }
  }
  // Data is left to check. The header block has been passed by now, so p points at file bytes.
  if (isData && c.curLocFileRead < c.curLocFileSize) {
    if (c.run->opt.brix_debug_level >= 2)
      fprintf(stdout, "%s to verify file %s\n", c.curLocFileRead == 0 ? "starting" : "continuing",
              core_NameText(c.curLocalPath).c_str());
    uint32_t blocks = 0;
    verifyFileData(V, p, avail, &blocks);
    return blocks;
  }
  // Blocks after the data, or after the header of a type without data. Bounded by the member and
  // by the buffer, as both may end first.
  return int64_t(std::min(left, availBlocks));
}

}  // namespace

// Called with one buffer of the range after another. A member may be split at any block border, so
// the place reached is kept in ctx and the loop resumes there. A return of -1 ends the read.
int verifyCallbackCtl(void* ctx, io_buffer_t* buf) {
  readCtl_t& V = *static_cast<readCtl_t*>(ctx);
  readCtl_t& c = V;
  uint64_t len = buf->dataLength;
  // Headers and data are stepped in whole 512-byte blocks; an odd length would make the arithmetic
  // below run past the buffer.
  if (len % 512 != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: fatal internal error. Data length [%d] not a multiple of %d\n", fnCb, int(len), 512);
    return -1;
  }
  uint64_t pos = 0;
  while (pos < len) {
    if (c.run->brix_shutdown_signalled) return -1;
    if (!c.haveEntry && loadEntry(V) != 0) return -1;
    if (!c.curTarHeaderExtracted) {
      // Types outside this set are not expected to have a header that can be parsed.
      if (c.curIndexType != BTO_INDEXEOF && c.curIndexType != BTO_UNKNOWN && c.curIndexType < BTO_BAD_TYPE) {
        if (brix_GetTarHeader(c.run, buf->buffer + pos, &c.curTarHdrBuf) != 0) {
          brix_Log(BRIX_MSG_ERROR, " %s: TAR Header error detected at Index File entry %ld, Archive address: %lu\n", fnCb,
                   long(c.indexEntryNumber), (unsigned long)c.curArchiveAddr);
          brix_Log(BRIX_MSG_ERROR, "        Index File path=%s\n", core_NameText(c.curLocalPath).c_str());
          // The member counts as failed, but its blocks come from the index, so the walk can still
          // pass over it and reach the next one.
          c.failedCount++;
          V.stats->tarHdrErrors++;
          c.skippingFile = true;
          c.tarHeaderError = true;
          markErrors(V);
          // Cleared so that later uses, such as the link target in the verbose listing, do not
          // show remains of the previous member.
          memset(&c.curTarHdrBuf, 0, sizeof c.curTarHdrBuf);
        } else if (level(V) & BRIX_VERIFY_INFO) {
          compareTarHeaderFields(V);
        }
      }
      c.curTarHeaderExtracted = true;
    }
    bool hdrFailed = c.tarHeaderError;
    int64_t blocks = act(V, buf->buffer + pos, len - pos);
    // A header that did not parse says nothing of the local file.
    if (hdrFailed && c.curBlocksHandled == 0 && c.curLocalFileFd >= 0) c.skippingFile = true;
    // Without progress pos would stay the same and the loop would not end.
    if (blocks <= 0) {
      brix_Log(BRIX_MSG_ERROR, "%s: fatal internal error - no progress at Index File entry %ld\n", fnCb,
               long(c.indexEntryNumber));
      return -1;
    }
    c.curBlocksHandled += uint32_t(blocks);
    c.curArchiveAddr += uint64_t(blocks) * 512;
    pos += uint64_t(blocks) * 512;
    // The member goes on, either further in this buffer or at the start of the next.
    if (c.curBlocksHandled < c.curBlockCount) continue;
    c.indexEntryCount--;
    if (!c.fileHadError) c.successCount++;
    c.haveEntry = false;
    c.curTarHeaderExtracted = false;
    if (c.curLocalFileFd >= 0) {
      brix_Log(BRIX_MSG_ERROR, "%s: fatal internal error - all blocks processed according to Index File\n", fnCb);
      brix_Log(BRIX_MSG_ERROR, "     but local file %s still open\n", core_NameText(c.curLocalPath).c_str());
      closeLocal(V, fnCb);
    }
  }
  return 0;
}

// Sets up the walk, lets the archive pipeline read the range's bytes and hand them to
// verifyCallbackCtl, and cleans up. It returns 0 if the range was walked to its end, even when
// mismatches were found; those are in stats.
int brix_VerifyFileRange(brix_run_t* run, uint32_t controlFlags, int archiveFd,
                         const brix_location_t* archiveLoc, int indexFd, const brix_location_t* indexLoc,
                         uint64_t ixStart, uint64_t ixCount, uint64_t ixStartBlock, uint64_t ixEndBlock,
                         verifyStats_t* stats) {
  readCtl_t* kept = run->brix_verify;
  if (!kept) {
    // Created at the first range and then kept on the run, so the large compare buffer is
    // allocated only once.
    kept = new (std::nothrow) readCtl_t();
    if (!kept) {
      brix_MallocError("brix_VerifyFileRange", "new", sizeof(readCtl_t), __FILE__, __LINE__);
      return -1;
    }
    run->brix_verify = kept;
  }
  readCtl_t& V = *kept;
  readCtl_t& c = V;
  unsigned char* keepBuf = c.localFileBuf;
  uint32_t keepSize = c.localFileBufsize;
  // Clears what the last range left, except the buffer and its size, which are saved around it.
  // This requires the struct to stay plain data: a member with a constructor would be destroyed by
  // it.
  memset(static_cast<void*>(&c), 0, sizeof c);
  c.localFileBuf = keepBuf;
  c.localFileBufsize = keepSize;
  c.stats = stats;
  c.run = run;
  c.controlFlags = controlFlags;
  c.index_file_loc = indexLoc;
  c.index_Fd = indexFd;
  // One less than the first entry, because loadEntry adds 1 before use: a range from 100 starts
  // here as 99.
  c.indexEntryNumber = int64_t(ixStart) - 1;
  c.indexEntryCount = int32_t(ixCount);
  c.archiveFd = archiveFd;
  // Needed after the memset, since 0 is a valid descriptor and closeLocal would close it.
  c.curLocalFileFd = -1;
  c.curDirFd = AT_FDCWD;
  c.curLocalPath = static_cast<char*>(BRIX_MALLOC(BRIX_LOCAL_PATH_MAX));
  if (!c.curLocalPath) return -1;
  c.curLocalPath[0] = '\0';
  // Only the compare level reads local files. The size follows the I/O buffer option, or is 8 MiB
  // if that is not set.
  if (atCompare(V) && !c.localFileBuf) {
    c.localFileBufsize = uint32_t(run->opt.brix_iobufsize > 0 ? run->opt.brix_iobufsize : 8388608);
    c.localFileBuf = static_cast<unsigned char*>(BRIX_MALLOC(c.localFileBufsize));
    if (!c.localFileBuf) {
      free(c.curLocalPath);
      c.curLocalPath = nullptr;
      return -1;
    }
  }
  (void)archiveLoc;
  double t = 0;
  // Turns blocks into bytes: from block 1000 up to, not including, 1200 is offset 512000 and
  // length 102400.
  int rc = brix_ArchivePipeline(run)->readRange(run, archiveFd, ixStartBlock * 512, (ixEndBlock - ixStartBlock) * 512, verifyCallbackCtl, &c, &t);
  // The read can succeed and still leave members unfinished if the range's blocks cover less than
  // its entries; that counts as failure.
  if (rc == 0 && (c.indexEntryCount != 0 || c.haveEntry)) rc = -1;
  if (rc < 0) brix_Log(BRIX_MSG_ERROR, "Verify aborted\n");
  // After an abort inside a member its local file may still be open. The path is needed for a
  // warning, so it is freed only afterwards.
  closeLocal(V, fnCb);
  free(c.curLocalPath);
  c.curLocalPath = nullptr;
  return rc < 0 ? -1 : 0;
}
