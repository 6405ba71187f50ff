// Opens of stored files for a transfer, and their failures. See xfer_open.h.
#include "xfer_open.h"

#include <errno.h>
#include <string.h>

#include "ozu_exit.h"
#include "ozu_log.h"
#include "core_nametext.h"
#include "quor_api.h"
#include "xfer_report.h"

// Opens a stored file and keeps, beside the descriptor, the errno of a failed quor_OpenX, by which
// ozu_OpenFailed picks its report.
int ozu_OpenStored(const xfer_output_t *out, uint32_t xflags, const char *path, int oflag, mode_t mode,
                   const quor_cos_hints_t *hintsIn, const quor_cos_priorities_t *hintsPri, quor_cos_hints_t *hintsOut,
                   int *broken)
{
  *broken = 0;
  // This path leaves *broken at 0 even on failure, so ozu_OpenFailed reports rc instead.
  if (xflags == 0)
    return xfer_EioRetry(out, [&] { return quor_Open(path, oflag, mode, hintsIn, hintsPri, hintsOut); });
  return xfer_EioRetry(out, [&] {
    // Each run sets *broken afresh, so a success clears an earlier try's errno.
    int fd = quor_OpenX(xflags, path, oflag, mode, hintsIn, hintsPri, hintsOut);
    *broken = fd < 0 ? errno : 0;
    return fd;
  });
}

void ozu_OpenFailed(const xfer_output_t *out, int excode, int rc, int broken, const char *routine, const char *path)
{
  if (broken == 0) {
    xfer_StorageError(out, excode, rc, routine, path);
    return;
  }
  char text[256];
  // This strerror_r returns the message and may leave text unfilled, so only why is printed.
  const char *why = strerror_r(broken, text, sizeof text);
  xfer_ReportExit(out, OZU_EX_IOERR, "*** %s: the gateway's data connection failed (%s) %s", routine, why,
                 core_NameText(path).c_str());
}
