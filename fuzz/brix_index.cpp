// brix's index reader: opens an index file, reads every entry in order and
// some at random, selects members by name, and reads the consistency member
// out of the same bytes taken as an archive.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "brix_blockio.h"
#include "brix_member_list.h"
#include "brix_index.h"
#include "brix_run.h"
#include "brix_members.h"

namespace {

// Standard output goes to /dev/null at start-up, so the message goes to standard error; the abort
// is what makes libFuzzer report the input.
[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "property failed: %s\n", what);
  abort();
}

int memfd = -1;
std::string memPath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  memfd = memfd_create("brix_index", 0);
  memPath = "/proc/self/fd/" + std::to_string(memfd);
  brix_run.opt.brix_function = BOP_LIST;
  brix_SetArchiveLocation(&brix_run, brix_LocationOf(BRIX_LOCAL_FILE));
  static char name[] = "fuzz.idx";
  // Only the pointer is stored, so name is static; memPath likewise must not change after the next
  // line.
  brix_run.idx.brix_index_filename = name;
  brix_run.arc.brix_archive = memPath.data();
  // A few member names, plain and with wildcards.
  static char a[] = "a", b[] = "d*/x", c[] = "{x,y}*[a-z]";
  brix_AddFileItem(&brix_run, BTO_UNKNOWN, 0, a, nullptr, 0, nullptr);
  brix_AddFileItem(&brix_run, BTO_UNKNOWN, 0, b, nullptr, 0, nullptr);
  brix_AddFileItem(&brix_run, BTO_UNKNOWN, 0, c, nullptr, 0, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Truncating first drops the tail of a longer earlier input.
  if (ftruncate(memfd, 0) != 0 || pwrite(memfd, data, size, 0) != ssize_t(size)) return 0;
  // brix_run outlives each input, so what the last one left in these two fields is cleared before
  // opening.
  brix_run.brix_exit_code = 0;
  brix_run.idx.brix_annotation_size = 0;
  int fd = brix_OpenIndexFile(&brix_run, memPath.c_str(), O_RDONLY, brix_LocationOf(BRIX_LOCAL_FILE));
  if (fd < 0) return 0;
  // The division rounds down, so a partial entry at the end of the file is not counted.
  uint64_t expected = (size - BIF_HDR_SIZE - brix_run.idx.brix_annotation_size) / BIF_ENTRY_SIZE;
  if (brix_run.idx.brix_index_entries != expected) fail("entry count from the size");
  if (brix_IndexReadInit(&brix_run) != 0) fail("read init");
  uint64_t seen = 0;
  for (;;) {
    bif_entry_t* e = nullptr;
    int end = 0;
    // The fourth argument cycles through 0, 1 and 2 as entries are read. A failed read ends the
    // loop just as the end of the index does.
    if (brix_IndexFileRead(&brix_run, fd, brix_LocationOf(BRIX_LOCAL_FILE), int(seen % 3), &e, &end) != 0) break;
    if (end) break;
    char path[300];
    brix_FormIxEntryPathname(e, path);
    // The buffer is larger than the limit, so a path of 257 to 299 characters is reported here
    // rather than overrunning it.
    if (strlen(path) > 256) fail("path length");
    brix_IndexEntryWasSelected(&brix_run, e);
    seen++;
  }
  // Reading may stop early on an error, so fewer entries than the count is allowed and only more
  // is a failure.
  if (seen > brix_run.idx.brix_index_entries) fail("more entries than the file holds");
  if (brix_run.idx.brix_index_entries > 0) {
    bif_entry_t last;
    // The last valid position is the count minus one. The offset is looked at only after a
    // successful read, and its bound keeps the byte position below 2^29 (2^20 blocks of 512).
    if (brix_IndexReadRandomEntry(&brix_run, fd, brix_LocationOf(BRIX_LOCAL_FILE), brix_run.idx.brix_index_entries - 1, &last) == 0 &&
        last.bent_offset < (1u << 20)) {
      bif_consistency_t cf;
      if (brix_ReadArchiveCF(&brix_run, fd, brix_LocationOf(BRIX_LOCAL_FILE), last.bent_offset * 512, &cf) == 0)
        brix_CheckConsistency(&brix_run, &brix_run.idx.brix_index_hdr.bif_cfinfo, &cf);
    }
  }
  bif_entry_t any;
  // The count itself is one past the last entry, or 0 for an empty index. The result is ignored:
  // the call only has to return without a crash.
  brix_IndexReadRandomEntry(&brix_run, fd, brix_LocationOf(BRIX_LOCAL_FILE), brix_run.idx.brix_index_entries, &any);
  close(fd);
  return 0;
}
