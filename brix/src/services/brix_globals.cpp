// Program-wide settings of the archiver and the small helpers every part
// shares: the exit code rule, operation names, time differences and the
// current directory of a residency.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "brix.h"
#include "brix_run.h"
#include "quor_api.h"

brix_run_t brix_run;

void brix_SetRunExitCode(brix_run_t* run, int code) {
  if (code == 0) return;
  int expected = 0;
  run->brix_exit_code.compare_exchange_strong(expected, code);
}

void brix_SetExitCode(int code) { brix_SetRunExitCode(&brix_run, code); }

void brix_PrintClosingLine(FILE* out, int result) {
  console_message("", "");  // a status line left on the terminal would show through
  // One rule for every operation: the line and the exit code agree.
  if (result == 0 && brix_run.brix_exit_code.load() == 0) {
    fprintf(out, "%s: BRIX SUCCESSFUL\n", "BRIX");
  } else {
    fprintf(out, "%s: BRIX FAILED\n", "BRIX");
    brix_SetExitCode(BRIX_EX_STORAGE);
  }
}

char* brix_strlcpy(char* dst, const char* src, size_t size) {
  if (size == 0) return dst;
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
  return dst;
}

double brix_DiffTimeval(const struct timeval* a, const struct timeval* b) {
  long sec = a->tv_sec - b->tv_sec;
  long usec = a->tv_usec - b->tv_usec;
  while (usec < 0) {
    usec += 1000000;
    sec--;
  }
  return double(sec) + double(usec) / 1000000.0;
}

void brix_FreeXAttrsPVList(quor_xfileattr_t* xattrs) {
  if (xattrs == nullptr) return;
  for (bf_sc_attrib_t& level : xattrs->SCAttrib) {
    unsigned n = level.NumberOfVVs < QUOR_MAX_LEVEL_VVS ? level.NumberOfVVs : QUOR_MAX_LEVEL_VVS;
    for (unsigned i = 0; i < n; i++) {
      pv_list_t* pv = level.VVAttrib[i].PVList;
      if (pv == nullptr) continue;
      free(pv->List_val);
      free(pv);
      level.VVAttrib[i].PVList = nullptr;
    }
  }
}

const char* brix_FunctionToString(void) {
  static const char* const names[] = {"NOFUNCTION", "ANNOTATE", "APPEND", "BUILDINDEX",
                                      "COMPARE",    "CMPCKSUMS", "CREATE", "COPY",
                                      "DELETE",     "EXTRACT",  "LIST",   "REPACK",
                                      "UNDELETE",   "UPDATE",   "VERIFY"};
  uint32_t op = brix_run.opt.brix_function;
  if (op < sizeof names / sizeof names[0]) return names[op];
  return "????????";
}

// Member-file hooks: no file system is treated specially.
void init_gpfs_filechecks(void) {}
int check_gpfs_file(int) { return 0; }
int gpfs_read(int fd, void* buf, size_t len) { return int(read(fd, buf, len)); }
int gpfs_write(int fd, const void* buf, size_t len) { return int(write(fd, buf, len)); }
