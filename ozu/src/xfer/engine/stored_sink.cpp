// A stored sink written by the shell: put back where its bytes belong before
// a write is tried again, and measured before it is called whole.
#include <stdio.h>

#include "ozu_log.h"
#include "core_nametext.h"
#include "core_storedfile.h"
#include "quor_convert.h"
#include "xfer_record.h"
#include "xfer_report.h"
#include "xfer_sink.h"

int ozu_StoredSinkAt(const transfer_t *ctl, int fd, uint64_t pos)
{
  return xfer_EioRetry(&ctl->out, [&] { return core_StoredSeekTo(fd, pos); });
}

int ozu_CheckStoredSize(const transfer_t *ctl, int fd, const char *path, uint64_t sent)
{
  uint64_t held = 0;
  int rc = xfer_EioRetry(&ctl->out, [&] { return core_StoredSize(fd, &held); });
  if (rc < 0) {
    xfer_StorageError(&ctl->out, OZU_EX_IOERR, rc, "quor_Fstat", path);
    return -1;
  }
  if (held == sent)
    return 0;
  char a[32], b[32];
  xfer_ReportExit(&ctl->out, OZU_EX_IOERR, "*** %s: the stored %s holds %s bytes where %s were sent", ctl->out.verb,
                 core_NameText(path).c_str(), u64tostr_r(held, a), u64tostr_r(sent, b));
  return -1;
}
