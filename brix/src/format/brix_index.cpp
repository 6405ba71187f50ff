// The index file: its names, the temporary index a create writes first, the
// header writer and reader, the entry builders, and the buffered and random
// entry readers.
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "brix_blockio.h"
#include "brix_ustar.h"
#include "brix_index.h"
#include "brix_run.h"
#include "core_util.h"
#include "quor_api.h"
#include "core_nametext.h"
#include "core_tempname.h"
#include "quor_program.h"
#include "brix_beside.h"


namespace {

// Reads and writes the index: a header, an optional annotation area, then fixed-size entries, with
// numbers stored big-endian. Opening checks the header and derives the entry count from the file's
// size. Sequential reading then hands out entries from one buffer in the run object, where
// inx_file_pos is the number of the next entry and inx_buf_entries the count still buffered.
// brix_IndexFilePosition and brix_IndexFileRewind empty that buffer before seeking, which keeps
// counters and file offset in step. Other functions create the temporary index, write its header
// and turn tar headers and member paths into entry fields.
constexpr size_t inx_file_rbufsize = BRIX_INDEX_BUFSIZE;

// Reversing bytes is its own inverse, so the same call converts from disk and to disk. On a
// big-endian machine it changes nothing.
inline uint32_t sw32(uint32_t v) { return be32toh(v); }
inline uint64_t sw64(uint64_t v) { return be64toh(v); }

// Where entry 0 starts: after the header and any annotation area.
uint64_t firstEntryOffset(brix_run_t* run) { return BIF_HDR_SIZE + uint64_t(run->idx.brix_annotation_size); }

// Plain reads of up to count bytes from an index, repeated until the count
// or the end; the bytes read, or -1 with the error in *err (a storage
// call's code is the error itself, negative).
ssize_t readIndexBytes(int fd, const brix_location_t* loc, void* buf, size_t count, int* err) {
  // An index kept there is read from its local copy, never in place.
  if (loc->indexRead != loc->index) {
    *err = ENOSYS;
    return -1;
  }
  size_t got = 0;
  unsigned char* p = static_cast<unsigned char*>(buf);
  while (got < count) {
    ssize_t n = loc->read(fd, p + got, count - got);
    if (n < 0) {
      // Errors arrive as negative codes in the return value, so an interrupted read is recognised
      // from n and not from errno.
      if (n == -EINTR || n == -EAGAIN) continue;
      *err = loc->local ? int(-n) : int(n);
      return -1;
    }
    // The end of the file gives a short count, not an error; callers have to compare it with what
    // they asked for.
    if (n == 0) break;
    got += size_t(n);
  }
  return ssize_t(got);
}

}  // namespace

// Must run once per record and direction, since a second call undoes the first. The character
// fields are left as they are.
void brix_SwapIndexEntry(bif_entry_t* e) {
  e->bent_flags = sw32(e->bent_flags);
  e->bent_blocks = sw32(e->bent_blocks);
  e->bent_type = sw32(e->bent_type);
  e->bent_parent = sw32(e->bent_parent);
  e->bent_version = sw32(e->bent_version);
  e->bent_offset = sw64(e->bent_offset);
  e->bent_fsize = sw64(e->bent_fsize);
  e->bent_annotation = sw32(e->bent_annotation);
  e->bent_annotation_bytes = sw32(e->bent_annotation_bytes);
  e->bent_crc32 = sw32(e->bent_crc32);
  e->bent_mode = sw32(e->bent_mode);
  e->bent_ctime = sw32(e->bent_ctime);
  e->bent_mtime = sw32(e->bent_mtime);
  e->bent_uid = sw32(e->bent_uid);
  e->bent_gid = sw32(e->bent_gid);
}

// A number added to the record has to be added here as well, or it would be stored in host order
// and read wrongly on another machine.
void brix_SwapConsistency(bif_consistency_t* c) {
  c->bif_cf_version = sw32(c->bif_cf_version);
  c->bif_cf_rewrite_time = sw32(c->bif_cf_rewrite_time);
  c->bif_create_time = sw32(c->bif_create_time);
  c->bif_update_time = sw32(c->bif_update_time);
  c->bif_tarsize = sw64(c->bif_tarsize);
  c->bif_brix_filecount = sw64(c->bif_brix_filecount);
  c->bif_soft_deletes = sw32(c->bif_soft_deletes);
  c->bif_hard_deletes = sw32(c->bif_hard_deletes);
}

void brix_SwapIndexHeader(bif_hdr_t* h) {
  h->bif_version = sw32(h->bif_version);
  h->bif_flags = sw32(h->bif_flags);
  h->obj_count = sw32(h->obj_count);
  h->annotation_offset = sw32(h->annotation_offset);
  h->annotation_size = sw32(h->annotation_size);
  // The nested record is converted here, so code that swaps a whole header must not swap
  // bif_cfinfo again.
  brix_SwapConsistency(&h->bif_cfinfo);
}

// Returns 0 with both fields filled, or -1 when no slash gives a fitting split. The slash itself
// is dropped: a path of 120 characters whose last slash is at index 40 becomes a 40-character
// prefix and a 79-character name.
int brix_SplitMemberPath(const char* path, char name[100], char prefix[156]) {
  memset(name, 0, 100);
  memset(prefix, 0, 156);
  size_t L = strlen(path);
  if (L <= 99) {
    memcpy(name, path, L);
    return 0;
  }
  // Search backwards for a '/' that leaves at most 99 characters of name
  // and at most 154 of prefix.
  long lowest = long(L) - 100;
  for (long p = long(L) - 1; p >= lowest && p >= 0; p--) {
    if (path[p] != '/') continue;
    // The prefix would be too long here, but a slash further left may still fit.
    if (p > 154) continue;
    if (p == 0) {
      // Only a leading slash is left, and the prefix would be empty. A path of exactly 100
      // characters goes whole into name and fills it without a NUL, so readers must bound their
      // length scan.
      if (L > 100) return -1;
      memcpy(name, path, 100);
      return 0;
    }
    if (L - size_t(p) - 1 > 99) return -1;
    memcpy(prefix, path, size_t(p));
    memcpy(name, path + p + 1, L - size_t(p) - 1);
    return 0;
  }
  return -1;
}

int brix_CreateTmpIndexFile(brix_run_t* run) {
  BRIX_TRACE_FUNCTION();
  std::string path, index;
  bool inIndexDir = run->loc.brix_archive_loc->local;
  if (inIndexDir) {
    // Beside the index, so the finished index is renamed into place on the
    // same file system.
    std::string dir;
    const char* idx = run->idx.brix_index_filename ? run->idx.brix_index_filename : "";
    const char* slash = strrchr(idx, '/');
    // A bare "a.inx" takes the working directory, "/a.inx" gives an empty dir so that index
    // becomes "/a.inx" and not "//a.inx", and "/data/a.inx" gives "/data".
    if (!slash || slash == idx) {
      if (slash == idx) {
        dir = "";
      } else {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) {
          brix_Log(BRIX_MSG_ERROR, "Error getting current directory");
          brix_SetExitCode(BRIX_EX_SOFTWARE);
          return -1;
        }
        dir = cwd;
      }
    } else {
      dir.assign(idx, size_t(slash - idx));
    }
    index = dir + "/" + (slash ? slash + 1 : idx);
    brix_SweepBeside(run, brix_LocationOf(BRIX_LOCAL_FILE), index);
    path = brix_NameBeside(brix_LocationOf(BRIX_LOCAL_FILE), index);
    // If no name comes back, this template takes its place, and its ending sends it to mkostemp
    // below.
    if (path.empty()) path = dir + "/brix_XXXXXX";
  } else {
    brix_SweepTmpDir(run);
    const char* tmp = getenv("TMPDIR");
    if (!tmp || !*tmp) tmp = "/tmp";
    path = std::string(tmp) + "/BRIX_INX_" + std::to_string(getpid()) + "_" +
           std::to_string(long(time(nullptr))) + "_XXXXXX";
  }
  char* name = strdup(path.c_str());
  if (!name) {
    brix_Log(BRIX_MSG_ERROR, "Error %d creating temporary index file name\n", errno);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  if (run->opt.brix_option_flags & BRIX_OPT_MAKE_DIRS) {
    // A failure here does not stop the function; if the directory really is missing, creating the
    // file fails below.
    if (brix_MakeAllSubdirs(name, 0777, brix_LocationOf(BRIX_LOCAL_FILE)) != 0) {
      brix_Log(BRIX_MSG_WARNING, "Failed to create intermediate directories for temporary index file %s\n",
               name);
      brix_SetExitCode(BRIX_EX_STORAGE);
    }
  }
  // A unique name made and opened in one step, private to the user until
  // the finished index is put in place.
  size_t len = strlen(name);
  int fd;
  // mkostemp replaces the X characters in name itself, so name afterwards holds the real path. A
  // ready-made name depends on O_EXCL, which fails instead of opening a file that already exists.
  if (len >= 6 && strcmp(name + len - 6, "XXXXXX") == 0) {
    fd = mkostemp(name, O_CLOEXEC);
  } else {
    // A name taken (a process of this number before) gives way to the next.
    fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Tries up to 99 further names, and only while the trouble is a name already taken; another
    // error ends the loop at once.
    for (int attempt = 1; fd < 0 && errno == EEXIST && attempt < 100; ++attempt) {
      std::string next = core_TempName(index, CORE_TEMP_BRIX, attempt, core_PlacePathMax(CORE_PLACE_LOCAL));
      char* again = next.empty() ? nullptr : strdup(next.c_str());
      if (!again) break;
      free(name);
      name = again;
      fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
  }
  if (fd < 0) {
    brix_Log(BRIX_MSG_ERROR, "Error %d creating temporary index file %s\n", errno, name);
    brix_SetExitCode(BRIX_EX_STORAGE);
    free(name);
    return -1;
  }
  // The run takes ownership of name and of the open descriptor, and an earlier name is freed
  // first.
  free(run->idx.brix_tmpIndexFile);
  run->idx.brix_tmpIndexFile = name;
  run->idx.brix_tmpIndexFD = fd;
  return 0;
}

// Rewinds first, so it can also replace the header of an index that already holds entries. It ends
// positioned at BIF_HDR_SIZE, so a caller that wants to go on after existing entries must seek.
int brix_WriteIndexHeader(brix_run_t* run, int fd, const brix_location_t* loc, const char* path, const bif_hdr_t* hdr) {
  static const char* fn = "writeIndexHeader";
  const char* word = loc->indexWord;
  uint64_t off = 0;
  if (brix_PositionFile(run, fd, loc, 0, SEEK_SET, 0, &off) != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: fatal error rewinding %s index file %s\n", fn, word, path);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  // Swapping a copy keeps the caller's header in host order.
  bif_hdr_t disk = *hdr;
  brix_SwapIndexHeader(&disk);
  ssize_t n = brix_BlockWrite(run, fd, path, loc, sizeof disk, &disk);
  if (n != ssize_t(sizeof disk)) {
    brix_Log(BRIX_MSG_ERROR, "%s: Error %d writing %s index file header: %s\n", fn, int(n), word,
             path);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  if (brix_PositionFile(run, fd, loc, BIF_HDR_SIZE, SEEK_SET, 0, &off) != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: fatal error repositioning %s index file %s\n", fn, word, path);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  return 0;
}

// Checks only that a full header was read; testing the marker is left to the caller. On failure
// hdr may be partly filled and not yet converted.
int brix_ReadIndexHeader(brix_run_t* run, int fd, const brix_location_t* loc, const char* path, bif_hdr_t* hdr) {
  static const char* fn = "brix_ReadIndexHeader";
  const char* word = loc->indexWord;
  uint64_t off = 0;
  if (brix_PositionFile(run, fd, loc, 0, SEEK_SET, 0, &off) != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: Fatal error %d rewinding %s index file: %s\n", fn, errno, word,
             path);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  ssize_t n = brix_BlockRead(run, fd, path, loc, sizeof *hdr, hdr);
  if (n != ssize_t(sizeof *hdr)) {
    brix_Log(BRIX_MSG_ERROR, "%s: Error %d reading %s index file header: %s\n", fn, int(n), word,
             path);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  brix_SwapIndexHeader(hdr);
  return 0;
}

// Copies the run's counters as they stand, so it has to run again if they change before the header
// is written. bif_cfinfo is left to brix_BuildConsistencyHeader.
void brix_BuildIndexHeader(brix_run_t* run) {
  // The zero fill ends the marker, which brix_OpenIndexFile compares as a string.
  memset(run->idx.brix_index_hdr.bif_sanity, 0, sizeof run->idx.brix_index_hdr.bif_sanity);
  memcpy(run->idx.brix_index_hdr.bif_sanity, "BrixIndex", 9);
  run->idx.brix_index_hdr.bif_version = BIF_VERSION;
  run->idx.brix_index_hdr.bif_flags = run->idx.brix_index_flags;
  run->idx.brix_index_hdr.obj_count = run->idx.brix_index_entries;
  run->idx.brix_index_hdr.annotation_offset = run->idx.brix_annotation_offset;
  run->idx.brix_index_hdr.annotation_size = run->idx.brix_annotation_size;
}

// Returns 0 when nothing is cut, 1 when a prefix was cut and -1 when that prefix is too long.
// "a/../b/c" gives the prefix "a/../" and the rest "b/c"; "../.." leaves nothing, so the rest
// becomes ".".
int brix_MemberStrippedPrefix(const char* path, std::string* prefix, const char** rest) {
  // Everything up to and including the last ".." component goes, so that no
  // stored name reaches above the directory it is extracted into.
  const char* cut = nullptr;
  for (const char* p = path; *p;) {
    const char* end = strchr(p, '/');
    size_t len = end ? size_t(end - p) : strlen(p);
    // Only a whole component counts: "a..b" is left alone. A later match overwrites an earlier
    // one, so the cut falls after the last.
    if (len == 2 && p[0] == '.' && p[1] == '.') cut = p + 2;
    p += len;
    while (*p == '/') p++;
  }
  prefix->clear();
  *rest = path;
  if (!cut) return 0;
  const char* p = cut;
  while (*p == '/') p++;
  prefix->assign(path, size_t(cut - path));
  *prefix += "/";
  // rest still points at the full path here, so a caller must test for -1 before using it.
  if (prefix->size() > BRIX_MAX_STRIPPED_PREFIX) return -1;
  *rest = *p ? p : ".";
  return 1;
}

int brix_IndexFromTarHdr(brix_run_t* run, uint64_t blockOffset, const posix_header_t* hdr, bif_entry_t* entry,
                         uint64_t* blocks, uint64_t* dataSize) {
  // Fields that get no value below, such as bent_ctime, bent_crc32 and the annotation fields, stay
  // zero.
  memset(entry, 0, sizeof *entry);
  uint32_t type = brix_TarHeaderType(hdr);
  if (type == BTO_DIRECTORY && hdr->thb_typeflag != '5' && run->opt.brix_debug_level >= 2)
    fprintf(stderr, "/debug/non-USTAR style header. Changed entry type to DIRECTORY for %.*s\n",
            int(strnlen(hdr->thb_name, sizeof hdr->thb_name)), hdr->thb_name);
  if (type == BTO_BAD_TYPE || type == BTO_UNKNOWN) return -1;
  // A directory has no data whatever its size field says, so it takes its header block alone.
  uint64_t size = type == BTO_DIRECTORY ? 0 : brix_GetMemberFilesize(hdr);
  // One header block plus the data rounded up: 0 bytes take 1 block, 256 take 2 and 513 take 3.
  // Sizes close to the 64-bit limit would wrap in the addition, so they become the maximum and are
  // refused below.
  uint64_t b = size > UINT64_MAX - 1024 ? UINT64_MAX : 1 + (size + 511) / 512;
  if (b > UINT32_MAX) {
    brix_Log(BRIX_MSG_ERROR, "Member %s at block %lu: its size (%s bytes) is more than an index entry holds\n",
             core_NameText(hdr->thb_name, 100).c_str(), (unsigned long)blockOffset, std::to_string(size).c_str());
    return -1;
  }
  if (blocks) *blocks = b;
  if (dataSize) *dataSize = size;
  memcpy(entry->bent_sanity, "BRIX_IDX", 8);
  entry->bent_blocks = uint32_t(b);
  entry->bent_type = type;
  entry->bent_offset = blockOffset;
  entry->bent_fsize = size;
  // The name, prefix and link name may fill their fields without a NUL, so they are copied by
  // width.
  memcpy(entry->bent_name, hdr->thb_name, 100);
  memcpy(entry->bent_prefix, hdr->thb_prefix, 155);
  memcpy(entry->bent_linkname, hdr->thb_linkname, 100);
  uint32_t v = 0;
  OctalToUint32_t(&v, 8, hdr->thb_mode, "thb_mode");
  entry->bent_mode = v;
  v = 0;
  OctalToUint32_t(&v, 12, hdr->thb_mtime, "thb_mtime");
  entry->bent_mtime = v;
  entry->bent_uid = brix_TarIdField(hdr->thb_uid);
  entry->bent_gid = brix_TarIdField(hdr->thb_gid);
  memcpy(entry->bent_uname, hdr->thb_uname, 32);
  memcpy(entry->bent_gname, hdr->thb_gname, 32);
  // The last byte is given up for a NUL, so these two can be read as plain strings.
  entry->bent_uname[31] = '\0';
  entry->bent_gname[31] = '\0';
  return 0;
}

int brix_IndexFileDoesExist(brix_run_t* run, const char* path, const brix_location_t* loc) {
  console_message("", "");
  // Only the index's own place knows: a local file of that name proves
  // nothing for a remote one.
  uint64_t size = 0;
  int rc = loc->size(run, path, &size, false);
  if (run->opt.brix_debug_level >= 1)
    fprintf(stderr, "[%s - test for %s index file %s returned %d - returning FALSE\n", "brix_IndexFileDoesExist",
            loc->name, path, rc);
  return rc == 0 ? 1 : 0;
}

// Returns an open descriptor positioned at entry 0, or -1. With a fetch function the descriptor
// belongs to the local copy, so the caller must go on with the indexRead location too.
int brix_OpenIndexFile(brix_run_t* run, const char* path, int flags, const brix_location_t* loc,
                       brix_index_fetch_t fetch) {
  BRIX_TRACE_FUNCTION();
  static const char* fn = "brix_OpenIndexFile";
  console_message("", "");
  double start = double_time();
  uint64_t size = 0;
  if (loc->size(run, path, &size, true) != 0) {
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  if (run->opt.brix_debug_level >= 1) {
    fprintf(stderr, "/debug/%s: Index File %s is %lu bytes in length\n", fn, path, (unsigned long)size);
    fprintf(stderr, "/debug/ opening %s index file %s\n", loc->indexWord, path);
  }
  int fd = -1;
  if (fetch) {
    // Fetched whole into a local temporary copy, read from then on.
    fd = fetch(run, path, flags, size);
    if (fd < 0) return -1;
    // From here on reading, closing and messages concern the copy; size is still the one measured
    // at the original place.
    loc = loc->indexRead;
    path = run->idx.brix_tmpIndexFile;
  } else {
    fd = loc->open(path, flags, 0666);
  }
  if (fd < 0) {
    brix_Log(BRIX_MSG_ERROR, "Error %d opening %s index file: %s\n", fd, loc->indexWord, path);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  if (run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO)
    brix_StatusMsg(1, "IndexFile Open Time %.3f seconds", double_time() - start);
  // Captures by reference, so it closes the descriptor through whichever location is in force
  // after a fetch.
  auto fail = [&]() {
    loc->close(fd);
    return -1;
  };
  bif_hdr_t hdr;
  if (brix_ReadIndexHeader(run, fd, loc, path, &hdr) != 0) return fail();
  char sanity[13];
  memcpy(sanity, hdr.bif_sanity, 12);
  sanity[12] = '\0';
  // The annotation size is tested before it is subtracted; a larger value would wrap the unsigned
  // result and yield a huge entry count. The count must also fit the 32-bit field it is stored in
  // below.
  if (strcmp(sanity, "BrixIndex") != 0 || uint64_t(hdr.annotation_size) > size - BIF_HDR_SIZE ||
      (size - BIF_HDR_SIZE - hdr.annotation_size) / BIF_ENTRY_SIZE > UINT32_MAX) {
    brix_Log(BRIX_MSG_ERROR, "Oops - %s doesn't look like an BRIX index file\n", path);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return fail();
  }
  if (run->opt.brix_debug_level >= 2) {
    fprintf(stderr, "/debug/ Index file header contents:\n");
    fprintf(stderr, "     Version........... %d\n", int(hdr.bif_version));
    fprintf(stderr, "     Flags............. 0x%8.8x\n", hdr.bif_flags);
    fprintf(stderr, "     Object count...... %d\n", int(hdr.obj_count));
    fprintf(stderr, "     Annotation offset.. %d\n", int(hdr.annotation_offset));
    fprintf(stderr, "     Annotation Area Size.. %d\n", int(hdr.annotation_size));
  }
  // The run's state changes only after the header has passed, so a refused file leaves the earlier
  // values in place.
  run->idx.brix_index_hdr = hdr;
  run->idx.brix_annotation_offset = hdr.annotation_offset;
  run->idx.brix_annotation_size = hdr.annotation_size;
  run->idx.brix_index_filesize = size;
  // Derived from the length and not from obj_count, so the two can be compared later. The division
  // ignores an incomplete entry at the end.
  run->idx.brix_index_entries = uint32_t((size - hdr.annotation_size - BIF_HDR_SIZE) / BIF_ENTRY_SIZE);
  // Without an annotation area the header read has already left the offset at entry 0.
  // firstEntryOffset uses the size stored just above, so that assignment has to come first.
  if (run->idx.brix_annotation_size != 0) {
    uint64_t off = 0;
    if (brix_PositionFile(run, fd, loc, firstEntryOffset(run), SEEK_SET, 0, &off) != 0) return fail();
  }
  return fd;
}

// Allocates the buffer once and keeps it, but forgets its contents and clears the hold. The file
// offset is not moved, so callers that need a certain entry must seek afterwards.
int brix_IndexReadInit(brix_run_t* run) {
  if (!run->idx.inx_read_buffer) {
    run->idx.inx_read_buffer = static_cast<unsigned char*>(malloc(inx_file_rbufsize));
    if (!run->idx.inx_read_buffer) {
      brix_Log(BRIX_MSG_ERROR, "FATAL: (%s)unable to allocate buffer for Index File reads\n",
               "brix_IndexReadInit");
      brix_SetExitCode(BRIX_EX_NOMEM);
      return -1;
    }
  }
  run->idx.inx_buf_entries = 0;
  run->idx.inx_buf_entry_ptr = nullptr;
  run->idx.inx_file_pos = 0;
  run->idx.inx_held = false;
  return 0;
}

// Seeks to header plus annotation area plus entry times BIF_ENTRY_SIZE. The entry number is not
// checked against the count; a read past the last entry reports the end.
int brix_IndexFilePosition(brix_run_t* run, int fd, const brix_location_t* loc, uint64_t entry) {
  if (brix_IndexReadInit(run) != 0) return -1;
  uint64_t off = 0;
  if (brix_PositionFile(run, fd, loc, firstEntryOffset(run) + BIF_ENTRY_SIZE * entry, SEEK_SET, 0,
                        &off) != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: Error positioning Index File to record %d\n",
             "brix_IndexFilePosition", int(entry));
    return -1;
  }
  // Set after the seek, because brix_IndexReadInit has put it to zero.
  run->idx.inx_file_pos = entry;
  return 0;
}

int brix_IndexFileSkipTo(brix_run_t* run, int fd, const brix_location_t* loc, uint64_t entry) {
  // entry >= inx_file_pos is tested first, since the unsigned difference would wrap for an earlier
  // entry. With position 100 and 50 entries buffered, entry 120 skips 20 and leaves 30, while
  // entry 150 lies outside and needs a seek.
  if (run->idx.inx_read_buffer && entry >= run->idx.inx_file_pos && entry - run->idx.inx_file_pos < run->idx.inx_buf_entries) {
    uint64_t skip = entry - run->idx.inx_file_pos;
    run->idx.inx_buf_entry_ptr += skip;
    run->idx.inx_buf_entries -= skip;
    run->idx.inx_file_pos = entry;
    return 0;
  }
  return brix_IndexFilePosition(run, fd, loc, entry);
}

int brix_IndexFileRewind(brix_run_t* run, int fd, const brix_location_t* loc) {
  if (brix_IndexReadInit(run) != 0) return -1;
  uint64_t off = 0;
  if (brix_PositionFile(run, fd, loc, firstEntryOffset(run), SEEK_SET, 0, &off) != 0) {
    brix_Log(BRIX_MSG_ERROR, "Error %d rewinding Index File\n", errno);
    return -1;
  }
  return 0;
}

// Returns 0 both for an entry and for the end, which endFlag tells apart. The entry points into
// the shared buffer, so it must be used or copied before a refill overwrites it. A batchLimit of
// zero or less sets no limit of its own.
int brix_IndexFileRead(brix_run_t* run, int fd, const brix_location_t* loc, int batchLimit,
                       bif_entry_t** entry, int* endFlag) {
  *entry = nullptr;
  if (run->idx.inx_file_pos >= run->idx.brix_index_entries) {
    *endFlag = 1;
    return 0;
  }
  *endFlag = 0;
  if (!run->idx.inx_read_buffer && brix_IndexReadInit(run) != 0) return -1;
  // During a hold the entries are expected to be in the buffer already, so an empty one is
  // reported as an error instead of being refilled from the file.
  if (run->idx.inx_buf_entries == 0 && run->idx.inx_held) {
    brix_Log(BRIX_MSG_ERROR, "%s: internal error - index entry %lu was not read ahead\n", "brix_IndexFileRead",
             (unsigned long)run->idx.inx_file_pos);
    brix_SetExitCode(BRIX_EX_SOFTWARE);
    return -1;
  }
  if (run->idx.inx_buf_entries == 0) {
    uint64_t n = inx_file_rbufsize / BIF_ENTRY_SIZE;
    uint64_t left = run->idx.brix_index_entries - run->idx.inx_file_pos;
    // Keeps the request within the counted entries, so a partial entry after the last one is not
    // asked for.
    if (n > left) n = left;
    if (batchLimit > 0 && n > uint64_t(batchLimit)) n = uint64_t(batchLimit);
    int err = 0;
    ssize_t got = readIndexBytes(fd, loc, run->idx.inx_read_buffer, n * BIF_ENTRY_SIZE, &err);
    if (got < 0) {
      brix_Log(BRIX_MSG_ERROR, "FATAL: error %d reading %d bytes from index file %s\n", err,
               int(n * BIF_ENTRY_SIZE), run->idx.brix_index_filename ? run->idx.brix_index_filename : "");
      return -1;
    }
    // Only whole entries count; a file that ends early ends the reading.
    uint64_t whole = uint64_t(got) / BIF_ENTRY_SIZE;
    if (whole == 0) {
      *endFlag = 1;
      return 0;
    }
    // Moves the offset back to an entry boundary. If 3 entries and a half arrive, the 3 are kept
    // and the next refill starts at the beginning of the fourth.
    if (uint64_t(got) % BIF_ENTRY_SIZE != 0) {
      uint64_t off = 0;
      brix_PositionFile(run, fd, loc, firstEntryOffset(run) + (run->idx.inx_file_pos + whole) * BIF_ENTRY_SIZE,
                        SEEK_SET, 0, &off);
    }
    for (uint64_t i = 0; i < whole; i++)
      brix_SwapIndexEntry(reinterpret_cast<bif_entry_t*>(run->idx.inx_read_buffer + i * BIF_ENTRY_SIZE));
    run->idx.inx_buf_entries = whole;
    run->idx.inx_buf_entry_ptr = reinterpret_cast<bif_entry_t*>(run->idx.inx_read_buffer);
  }
  *entry = run->idx.inx_buf_entry_ptr;
  run->idx.inx_buf_entry_ptr++;
  run->idx.inx_buf_entries--;
  run->idx.inx_file_pos++;
  return 0;
}

// Makes sure entries from the given one on are buffered and reports how many of the wanted ones
// are held and which archive blocks they span. held may be below want, being limited by the buffer
// and the end of the index, so callers must go by held.
int brix_IndexFileHold(brix_run_t* run, int fd, const brix_location_t* loc, uint64_t entry, uint64_t want,
                       uint64_t ahead, uint64_t* held, uint64_t* firstBlock, uint64_t* endBlock) {
  // A hold left from before would make the refill below fail, and an error return must not leave
  // one behind.
  run->idx.inx_held = false;
  uint64_t cap = inx_file_rbufsize / BIF_ENTRY_SIZE;
  uint64_t left = entry < run->idx.brix_index_entries ? run->idx.brix_index_entries - entry : 0;
  // Zero when entry lies past the end or nothing is wanted; the code below relies on at least one
  // entry.
  uint64_t need = std::min<uint64_t>({want, cap, left});
  if (need == 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: Index File %s has no entry %lu\n", "brix_IndexFileHold",
             run->idx.brix_index_filename ? run->idx.brix_index_filename : "", (unsigned long)entry);
    return -1;
  }
  bool buffered = run->idx.inx_read_buffer && entry >= run->idx.inx_file_pos && entry - run->idx.inx_file_pos < run->idx.inx_buf_entries &&
                  run->idx.inx_buf_entries - (entry - run->idx.inx_file_pos) >= need;
  if (buffered) {
    if (brix_IndexFileSkipTo(run, fd, loc, entry) != 0) return -1;
  } else {
    if (brix_IndexFilePosition(run, fd, loc, entry) != 0) return -1;
    bif_entry_t* e = nullptr;
    int end = 0;
    // Reads as far as ahead allows, to spare later refills, but at least need and at most one
    // buffer. The INT_MAX bound keeps the value within the int parameter.
    int batch = int(std::min<uint64_t>({std::max(ahead, need), cap, uint64_t(INT_MAX)}));
    if (brix_IndexFileRead(run, fd, loc, batch, &e, &end) != 0) return -1;
    if (end || !e) {
      brix_Log(BRIX_MSG_ERROR, "%s: Index File %s has no entry %lu\n", "brix_IndexFileHold",
               run->idx.brix_index_filename ? run->idx.brix_index_filename : "", (unsigned long)entry);
      return -1;
    }
    // Handed back: the range reader takes it first.
    run->idx.inx_buf_entry_ptr--;
    run->idx.inx_buf_entries++;
    run->idx.inx_file_pos--;
  }
  *held = std::min<uint64_t>(want, run->idx.inx_buf_entries);
  *firstBlock = run->idx.inx_buf_entry_ptr[0].bent_offset;
  // endBlock is exclusive: a last entry at block 40 with 3 blocks gives 43. The span covers the
  // held entries only if they are in archive order.
  const bif_entry_t& last = run->idx.inx_buf_entry_ptr[*held - 1];
  *endBlock = last.bent_offset + last.bent_blocks;
  run->idx.inx_held = true;
  return 0;
}

// Lets brix_IndexFileRead refill from the file again; entries still buffered remain usable.
void brix_IndexFileRelease(brix_run_t* run) { run->idx.inx_held = false; }

// Reads one entry straight from the file and discards what was buffered, so a sequential reader
// loses its place. out is written only after the length and the marker have been accepted.
int brix_IndexReadRandomEntry(brix_run_t* run, int fd, const brix_location_t* loc, uint64_t entry,
                              bif_entry_t* out) {
  if (brix_IndexFilePosition(run, fd, loc, entry) != 0) return -1;
  bif_entry_t e;
  int err = 0;
  ssize_t got = readIndexBytes(fd, loc, &e, sizeof e, &err);
  if (got < 0) {
    brix_Log(BRIX_MSG_ERROR, "FATAL: error %d reading %d bytes from index file %s\n", err,
             int(sizeof e), run->idx.brix_index_filename ? run->idx.brix_index_filename : "");
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  // A short read is tested first, so that the marker is not compared against bytes that were never
  // filled.
  if (got != ssize_t(sizeof e) || memcmp(e.bent_sanity, "BRIX_IDX", 8) != 0) {
    brix_Log(BRIX_MSG_ERROR, "[%s] Bad Index Header detected (sanity string mismatch)\n",
             "brix_IndexReadRandomEntry");
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  brix_SwapIndexEntry(&e);
  *out = e;
  // The buffered reader must be positioned again before reading on.
  run->idx.inx_buf_entries = 0;
  run->idx.inx_file_pos = entry + 1;
  return 0;
}

void brix_GetIndexBufSize(size_t* size, size_t* capacity) {
  if (size) *size = BRIX_INDEX_BUFSIZE;
  if (capacity) *capacity = BRIX_INDEX_BUFENTRIES;
}

// Rebuilds the path that brix_SplitMemberPath took apart: prefix "a/b" and name "c" give "a/b/c".
// path must have room for 155 + 1 + 100 + 1 = 257 bytes.
void brix_FormIxEntryPathname(const bif_entry_t* entry, char* path) {
  // The bounded scan is needed because a field filled to its full width has no NUL.
  size_t n = strnlen(entry->bent_prefix, 155);
  memcpy(path, entry->bent_prefix, n);
  size_t pos = n;
  if (entry->bent_prefix[0] != '\0') path[pos++] = '/';
  size_t m = strnlen(entry->bent_name, 100);
  memcpy(path + pos, entry->bent_name, m);
  path[pos + m] = '\0';
}
