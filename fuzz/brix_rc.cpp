// brix's rc file reader (its own line reader, keys, yes/no, size, path and
// text values) on arbitrary file contents, then one line it must still
// take: a reader that read to the end has every value of the table's kind.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "brix.h"
#include "brix_run.h"
#include "fuzz_support.h"

namespace {

void resetOptions() {
  brix_rc_t& o = brix_run.opt.brix_config_opts;
  for (char* s : {o.Okfile, o.Exfile, o.Statefile, o.ExpireCfgFile, o.DisableGetsMsg, o.DisablePutsMsg}) free(s);
  memset(&o, 0, sizeof o);
  setDefaultOptions(&brix_run);
}

bool yesNo(int v) { return v == 0 || v == 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_memfile file(nullptr, 0);
  std::string text(reinterpret_cast<const char*>(data), size);
  text += "\ndisable_puts = yes\n";
  file.assign(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  resetOptions();
  int rc = readRcFile(&brix_run, file.path());
  const brix_rc_t& o = brix_run.opt.brix_config_opts;
  FUZZ_CHECK(rc == 0 || rc == -1);
  if (rc == 0) FUZZ_CHECK(o.DisablePuts == 1);
  for (int v : {o.AbortOnOversizeFile, o.AbortOnLongPathnames, o.AbortOnMemberFileMissing,
                o.AbortOnMemberFileReadError, o.AbortOnMemberFileWriteError, o.DisplayExcludedObjects, o.DisableGets,
                o.DisablePuts, o.EnableFileExpiration})
    FUZZ_CHECK(yesNo(v));
  FUZZ_CHECK(o.MaxSmallFileSize > 0);
  // A text value is the rest of one line of the reader's buffer.
  FUZZ_CHECK(o.DisableGetsMsg && strlen(o.DisableGetsMsg) < 512);
  FUZZ_CHECK(o.DisablePutsMsg && strlen(o.DisablePutsMsg) < 512);
  return 0;
}
