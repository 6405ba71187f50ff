// Helpers of the archiver's unit tests: a clean program state for each case
// and a private temporary directory removed at the end.
#ifndef TESTS_BRIX_BRIX_TEST_UTIL_H
#define TESTS_BRIX_BRIX_TEST_UTIL_H

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "brix.h"
#include "brix_member_list.h"
#include "brix_index.h"
#include "brix_run.h"
#include "brix_session.h"
#include "journal_text.h"

// Sets the program-wide values the tests touch back to their start-up
// defaults.
inline void resetBrixState() {
  brix_run.brix_exit_code = 0;
  brix_run.opt.brix_option_flags = 0;
  brix_run.opt.brix_debug_level = 0;
  brix_run.opt.brix_function = BOP_CREATE;
  brix_SetArchiveLocation(&brix_run, brix_LocationOf(BRIX_LOCAL_FILE));
  brix_run.opt.brix_verify_flags = 0;
  brix_run.log.brix_logging_enabled = 0;
  brix_run.brix_shutdown_signalled = 0;
  brix_run.opt.brix_max_files = 1000000;
  brix_run.opt.brix_iobufsize = 524288;
  brix_run.opt.brix_max_threads = 8;
  brix_run.arc.brix_archive_blocks = 0;
  brix_run.idx.brix_index_entries = 0;
  brix_run.idx.brix_annotation_size = 0;
  brix_run.opt.brix_config_opts.DisplayExcludedObjects = 1;
  // Allocated once and kept: later resets find it set and leave it.
  if (!brix_run.arc.brix_zeroblock) brix_run.arc.brix_zeroblock = static_cast<unsigned char*>(calloc(1, 512));
  // Nulling after each free lets the next test's reset run again without freeing twice.
  free(brix_run.opt.brix_input_list_name);
  brix_run.opt.brix_input_list_name = nullptr;
  brix_ResetFileList(&brix_run);
  // The table goes only after brix_ResetFileList has run, and its size drops to 0 with it, so
  // pointer and size agree.
  free(brix_run.mem.brix_FileList);
  brix_run.mem.brix_FileList = nullptr;
  brix_run.mem.walk.fileItemTableSize = 0;
  brix_ExcludePopTo(&brix_run, nullptr);
}

// Holds one directory for the object's lifetime. Destroying a copy would remove the directory
// while the original still uses it.
struct TempDir {
  std::string path;
  TempDir() {
    // An empty TMPDIR counts as unset, so the directory then goes under /tmp.
    const char* t = getenv("TMPDIR");
    std::string templ = std::string(t && *t ? t : "/tmp") + "/brixtest-XXXXXX";
    char buf[4096];
    strcpy(buf, templ.c_str());
    path = mkdtemp(buf) ? buf : "";
  }
  ~TempDir() {
    // With ec a failed removal is ignored instead of thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

#endif
