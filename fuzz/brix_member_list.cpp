// brix's -L member lists (one name per line, blanks and control bytes
// trimmed, backslash escapes, "~" names, index ordinals with -J) as extract
// and list read them: names normalised, no more entries than lines, a
// refused name leaks nothing; then the selection of index entries by the
// names read: a name without wildcards selects the member of that path. The
// input's first byte chooses the options (bit 0 -J, bit 1 norecurse, bit 2
// list instead of extract); the rest is the list.
#include <pwd.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "brix_index.h"
#include "brix_member_list.h"
#include "brix_run.h"
#include "fuzz_support.h"
#include "brix_members.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  brix_run.opt.brix_argc = 0;
  brix_run.opt.brix_optind = 0;
  brix_SetArchiveLocation(&brix_run, brix_LocationOf(BRIX_LOCAL_FILE));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::string home = getpwuid(getuid()) ? getpwuid(getuid())->pw_dir : "";
  static fuzz_memfile list(nullptr, 0);
  list.assign(data + 1, size - 1);
  static std::string path = list.path();
  brix_run.opt.brix_input_list_name = path.data();
  bool ordinals = data[0] & 1;
  brix_run.opt.brix_option_flags = (ordinals ? BRIX_OPT_ORDINALS : 0) | (data[0] & 2 ? BRIX_OPT_NORECURSE : 0);
  brix_run.opt.brix_function = data[0] & 4 ? BOP_LIST : BOP_EXTRACT;
  brix_run.brix_exit_code = 0;
  int rc = brix_GenFilelist(&brix_run);
  FUZZ_CHECK(rc == 0 || rc == -1);
  if (rc != 0) FUZZ_CHECK(brix_run.brix_exit_code != 0);
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // One name a line, or 4096 bytes of a longer one.
  size_t most = size_t(std::count(text.begin(), text.end(), '\n')) + text.size() / 4096 + 1;
  FUZZ_CHECK(uint64_t(brix_run.mem.brix_FileListEntries) <= most);
  for (int64_t i = 0; i < brix_run.mem.brix_FileListEntries; i++) {
    const brix_FileItem_t& f = brix_run.mem.brix_FileList[i];
    FUZZ_CHECK(f.filename);
    size_t n = strlen(f.filename);
    // Trailing slashes go, but for "~" alone: the home directory and '/'.
    FUZZ_CHECK(n <= 1 || f.filename[n - 1] != '/' || f.filename == home + "/");
    if (ordinals || f.hasWildcards || i >= 16) continue;
    bif_entry_t e;
    memset(&e, 0, sizeof e);
    memcpy(e.bent_sanity, "BRIX_IDX", 8);
    e.bent_type = BTO_FILE;
    if (brix_SplitMemberPath(f.filename, e.bent_name, e.bent_prefix) != 0) continue;
    char back[300];
    brix_FormIxEntryPathname(&e, back);
    if (strcmp(back, f.filename) != 0) continue;  // a path the index cannot hold as it is
    FUZZ_CHECK(brix_IndexEntryWasSelected(&brix_run, &e) == 1);
  }
  brix_ResetFileList(&brix_run);
  return 0;
}
