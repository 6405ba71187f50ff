// The consistency record: built at create into the index header, written as
// the archive's last member, and compared between an index and its archive.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "brix_blockio.h"
#include "brix_ustar.h"
#include "brix_index.h"
#include "brix_run.h"


namespace {

// Ties an index to the archive it describes through one small record that both hold.
// brix_BuildConsistencyHeader fills the record in the in-memory index header, and
// brix_WriteConsistencyFile writes a byte-swapped copy to a temporary file whose name the run
// keeps. On reading, brix_VerifyConsistencyFile looks up the last index entry, fetches the
// archive's copy through brix_ReadArchiveCF and has brix_CheckConsistency compare the two.
// brix_CheckIndexEntries works from the index and the archive's size alone, without reading the
// archive. In memory the numbers are in host byte order, on disk they are big-endian.
constexpr uint64_t CF_SIZE = 256;
// One tar header block plus one data block, since 256 bytes round up to 512. The record type has
// to stay at CF_SIZE bytes, because brix_ReadArchiveCF refuses a member of another size.
constexpr uint64_t CF_BLOCKS = 2;

// Creates the consistency file under its name, or under that name with a
// unique suffix when something already stands there: never truncating or
// following a file another user placed in a shared directory.
int createConsistencyFile(std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Only a name already taken earns a second try; other errors go straight back with errno intact.
  // path changes only once the suffixed file exists, so the caller records the name really used.
  if (fd >= 0 || errno != EEXIST) return fd;
  std::string templ = path + "_XXXXXX";
  std::string buf = templ;
  fd = mkostemp(buf.data(), O_CLOEXEC);
  if (fd >= 0) path = buf;
  return fd;
}

}  // namespace

// Archive size and entry count are copied as the run holds them at the call, so both must be final
// by then.
void brix_BuildConsistencyHeader(brix_run_t* run) {
  bif_consistency_t* cf = &run->idx.brix_index_hdr.bif_cfinfo;
  uint32_t now = uint32_t(time(nullptr));
  memcpy(cf->bif_inx_sanity, "BRIX_INX", 8);
  cf->bif_update_time = now;
  memset(cf->bif_mhost, 0, sizeof cf->bif_mhost);
  // Zero-filled, so a failing gethostname leaves an empty host name.
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  host[sizeof host - 1] = '\0';
  brix_strlcpy(cf->bif_mhost, host, sizeof cf->bif_mhost);
  uint32_t op = run->opt.brix_function;
  // Other operations keep the version, rewrite time, creation time and creating host already in
  // the header. Version and rewrite time are among the fields brix_CheckConsistency compares, so
  // changing them here would break the match with an existing archive.
  if (op == BOP_CREATE || op == BOP_BUILD_INDEX || op == BOP_COPY || op == BOP_REPACK) {
    cf->bif_cf_version = 1;
    cf->bif_cf_rewrite_time = now;
    cf->bif_create_time = now;
    memcpy(cf->bif_chost, cf->bif_mhost, sizeof cf->bif_chost);
  }
  // Blocks to bytes: 1000 blocks are recorded as 512000.
  cf->bif_tarsize = run->arc.brix_archive_blocks * 512;
  cf->bif_brix_filecount = uint64_t(run->idx.brix_index_entries);
}

void brix_GetCfSizes(uint64_t* fileSize, uint64_t* blocks) {
  if (fileSize) *fileSize = CF_SIZE;
  if (blocks) *blocks = CF_BLOCKS;
}

int brix_WriteConsistencyFile(brix_run_t* run) {
  BRIX_TRACE_FUNCTION();
  brix_SweepTmpDir(run);
  const char* tmp = getenv("TMPDIR");
  if (!tmp || !*tmp) tmp = "/tmp";
  std::string path = std::string(tmp) + "/BRIX_CF_CHK_" + std::to_string(getpid()) + "_" +
                     std::to_string(long(time(nullptr)));
  int fd = createConsistencyFile(path);
  if (fd < 0) {
    int e = errno;
    brix_perror("open consistency file");
    brix_Log(BRIX_MSG_ERROR, "Fatal error %d creating consistency file %s\n", e, path.c_str());
    brix_SetExitCode(BRIX_EX_CANTCREAT);
    return -1;
  }
  // Copied only after the create, which may have added a suffix to path. Without a recorded name
  // nothing could find the file later, so a failed copy removes it at once.
  char* copy = BRIX_STRDUP(path.c_str());
  if (!copy) {
    close(fd);
    unlink(path.c_str());
    return -1;
  }
  free(run->idx.brix_cf_filename);
  run->idx.brix_cf_filename = copy;
  // The swap works on a copy; the header in memory must stay in host order for later use.
  bif_consistency_t disk = run->idx.brix_index_hdr.bif_cfinfo;
  brix_SwapConsistency(&disk);
  ssize_t n;
  do {
    n = write(fd, &disk, sizeof disk);
  } while (n < 0 && errno == EINTR);
  int rc = 0;
  if (n != ssize_t(sizeof disk)) {
    int e = errno;
    brix_perror("write");
    brix_Log(BRIX_MSG_ERROR, "Fatal error %d writing consistency file %s\n", e, path.c_str());
    brix_SetExitCode(BRIX_EX_CANTCREAT);
    rc = -1;
  }
  // Removed at exit once it exists, written or not.
  run->idx.brix_cf_file_created = 1;
  if (rc == 0 && run->opt.brix_debug_level >= 1)
    fprintf(stderr, "/debug/ wrote consistency header file %s, %d bytes\n", path.c_str(),
            int(sizeof disk));
  close(fd);
  return rc;
}

// offset is in bytes and must point at the member's tar header, not at its data. out is written
// only after the size, the read and the marker have all been accepted.
int brix_ReadArchiveCF(brix_run_t* run, int archiveFd, const brix_location_t* loc, uint64_t offset,
                       bif_consistency_t* out) {
  uint64_t newOff = 0;
  if (brix_PositionFile(run, archiveFd, loc, offset, SEEK_SET, 0, &newOff) != 0) return -1;
  posix_header_t hdr;
  if (brix_ReadHdrBlock(run, archiveFd, &hdr) != 0) return -1;
  uint64_t size = brix_GetMemberFilesize(&hdr);
  if (size != CF_SIZE) {
    // Said at every debug level: the caller's own message does not tell why.
    fprintf(stderr, "/debug/ bad consistency file size: %lu expected %d\n", (unsigned long)size, int(CF_SIZE));
    return -1;
  }
  bif_consistency_t cf;
  if (brix_ReadArchive(run, archiveFd, sizeof cf, &cf) != ssize_t(sizeof cf)) {
    brix_Log(BRIX_MSG_ERROR, "Error reading Consistency File in archive %s\n",
             run->arc.brix_archive ? run->arc.brix_archive : "");
    return -1;
  }
  // The marker is text, which the swap leaves alone, so it can be tested before the numbers are
  // converted.
  if (memcmp(cf.bif_inx_sanity, "BRIX_INX", 8) != 0) {
    if (run->opt.brix_debug_level >= 1)
      fprintf(stderr, "/debug/ bad consistency header: \"%.8s\" expected \"%s\"\n",
              cf.bif_inx_sanity, "BRIX_INX");
    return -1;
  }
  brix_SwapConsistency(&cf);
  *out = cf;
  return 0;
}

// Returns 1 for a match and 0 for a mismatch, whereas the functions around it use 0 for success.
// It stops at the first difference. Host names, creation and update times and the delete counts
// are not compared, so they may differ. Both records must already be in host byte order.
int brix_CheckConsistency(brix_run_t* run, const bif_consistency_t* ix, const bif_consistency_t* ar) {
  static const char* fn = "brix_CheckConsistency";
  // The 8 marker characters carry no NUL of their own, so they are copied into 9 bytes to be
  // compared and printed as strings.
  char a[9], b[9];
  memcpy(a, ix->bif_inx_sanity, 8);
  a[8] = '\0';
  memcpy(b, ar->bif_inx_sanity, 8);
  b[8] = '\0';
  bool dbg = run->opt.brix_debug_level >= 1;
  if (strcmp(a, b) != 0) {
    if (dbg)
      fprintf(stderr, "%s: consistency check failed (sanity string=[%s](index),[%s](archive)])\n",
              fn, a, b);
    return 0;
  }
  if (ix->bif_cf_version != ar->bif_cf_version) {
    if (dbg)
      fprintf(stderr, "%s: consistency check failed (version=[0x%8.8x](index),[0x%8.8x](archive)])\n",
              fn, ix->bif_cf_version, ar->bif_cf_version);
    return 0;
  }
  if (ix->bif_cf_rewrite_time != ar->bif_cf_rewrite_time) {
    if (dbg)
      fprintf(stderr,
              "%s: consistency check failed (CF RewriteTime=[0x%8.8x](index),[0x%8.8x](archive)])\n",
              fn, ix->bif_cf_rewrite_time, ar->bif_cf_rewrite_time);
    return 0;
  }
  if (ix->bif_tarsize != ar->bif_tarsize) {
    if (dbg)
      fprintf(stderr, "%s: consistency check failed ArchiveSize=[%lu] (from index) [%lu](from archive)\n",
              fn, (unsigned long)ix->bif_tarsize, (unsigned long)ar->bif_tarsize);
    return 0;
  }
  if (ix->bif_brix_filecount != ar->bif_brix_filecount) {
    if (dbg)
      fprintf(stderr,
              "%s: consistency check failed Archive Object Count=[%lu] (from index) %lu](from archive)\n",
              fn, (unsigned long)ix->bif_brix_filecount, (unsigned long)ar->bif_brix_filecount);
    return 0;
  }
  return 1;
}

// Needs the index header, the entry count and the archive's block count already set in run.
int brix_VerifyConsistencyFile(brix_run_t* run, int archiveFd, const brix_location_t* archiveLoc, int indexFd,
                               const brix_location_t* indexLoc) {
  BRIX_TRACE_FUNCTION();
  if (run->idx.brix_index_entries == 0) {
    brix_Log(BRIX_MSG_ERROR, "Fatal error reading Consistency File index entry - cannot continue\n");
    return -1;
  }
  uint32_t last = run->idx.brix_index_entries - 1;
  bif_entry_t entry;
  if (brix_IndexReadRandomEntry(run, indexFd, indexLoc, last, &entry) != 0) {
    brix_Log(BRIX_MSG_ERROR, "Fatal error reading Consistency File index entry - cannot continue\n");
    return -1;
  }
  // Header block, data block and one zero block must follow from this offset to the archive's end.
  // For an archive of 1000 blocks the entry has to say 997.
  if (entry.bent_offset + 3 != run->arc.brix_archive_blocks) {
    brix_Log(BRIX_MSG_ERROR, "Incorrect Consistency File offset (%lu) in Index entry %d. Should be %lu\n",
             (unsigned long)entry.bent_offset, int(last), (unsigned long)(run->arc.brix_archive_blocks - 3));
    return -1;
  }
  uint64_t offset = entry.bent_offset * 512;
  if (run->opt.brix_debug_level >= 2)
    fprintf(stderr, "/debug/fetching Consistency File header from Archive at offset=%lu\n",
            (unsigned long)offset);
  bif_consistency_t fromArchive;
  if (brix_ReadArchiveCF(run, archiveFd, archiveLoc, offset, &fromArchive) != 0) {
    brix_Log(BRIX_MSG_ERROR, "Error fetching Consistency File entry from Archive at offset=%lu\n",
             (unsigned long)offset);
    return -1;
  }
  if (!brix_CheckConsistency(run, &run->idx.brix_index_hdr.bif_cfinfo, &fromArchive)) {
    brix_Log(BRIX_MSG_ERROR, "Fatal: Index file %s is inconsistent with Archive File %s\n",
             run->idx.brix_index_filename ? run->idx.brix_index_filename : "", run->arc.brix_archive ? run->arc.brix_archive : "");
    return -1;
  }
  // Fetching the last entry left the reader at the end of the index; without the rewind the next
  // sequential read would find no entries.
  if (brix_IndexFileRewind(run, indexFd, indexLoc) != 0) {
    brix_Log(BRIX_MSG_ERROR, "Fatal: error repositioning Index file %s\n",
             run->idx.brix_index_filename ? run->idx.brix_index_filename : "");
    return -1;
  }
  return 0;
}

int brix_CheckIndexEntries(brix_run_t* run, int indexFd, const brix_location_t* indexLoc,
                           uint64_t archiveSize) {
  const char* ix = run->idx.brix_index_filename ? run->idx.brix_index_filename : "";
  static const char* const redo = "- must recreate index with 'brix -X' command\n";
  // The text goes through "%s" so that a percent sign in a file name is not taken as a format.
  auto refuse = [](const char* why) {
    brix_Log(BRIX_MSG_ERROR, "%s", why);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  };
  char why[2400];
  // A file cut short, or a header that counts other entries than it holds.
  if (run->idx.brix_index_hdr.obj_count != run->idx.brix_index_entries) {
    snprintf(why, sizeof why, "Fatal: Index file %s holds %u entries but its header counts %u\n%s", ix,
             unsigned(run->idx.brix_index_entries), unsigned(run->idx.brix_index_hdr.obj_count), redo);
    return refuse(why);
  }
  // An index with this flag need not end in a consistency member. Nothing has moved the file
  // offset yet, so no rewind is needed.
  if (run->idx.brix_index_hdr.bif_flags & BIF_FLAG_NOT_BRIX) return 0;
  // An archive of this program's ends in its consistency member, the
  // index's last entry, counted in the record both carry.
  uint64_t counted = run->idx.brix_index_hdr.bif_cfinfo.bif_brix_filecount;
  if (counted != run->idx.brix_index_entries || run->idx.brix_index_entries == 0) {
    snprintf(why, sizeof why, "Fatal: Index file %s holds %u entries but its consistency record counts %lu\n%s", ix,
             unsigned(run->idx.brix_index_entries), (unsigned long)counted, redo);
    return refuse(why);
  }
  uint32_t last = run->idx.brix_index_entries - 1;
  bif_entry_t entry;
  if (brix_IndexReadRandomEntry(run, indexFd, indexLoc, last, &entry) != 0) return -1;
  // Its header and data block, then the archive's one zero block.
  uint64_t at = archiveSize / 512 >= CF_BLOCKS + 1 ? archiveSize / 512 - CF_BLOCKS - 1 : 0;
  if (entry.bent_type != BTO_FILE || entry.bent_blocks != CF_BLOCKS || entry.bent_fsize != CF_SIZE ||
      entry.bent_offset != at) {
    snprintf(why, sizeof why,
             "Fatal: Index file %s does not end with its archive's consistency member (entry %u at block %lu; it "
             "belongs at block %lu)\n%s",
             ix, unsigned(last), (unsigned long)entry.bent_offset, (unsigned long)at, redo);
    return refuse(why);
  }
  if (brix_IndexFileRewind(run, indexFd, indexLoc) != 0) {
    brix_Log(BRIX_MSG_ERROR, "Fatal: error repositioning Index file %s\n", ix);
    return -1;
  }
  return 0;
}
