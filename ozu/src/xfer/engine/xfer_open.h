// Opens of stored files for a transfer, and their failures. An open through
// the gateway's data connection (quor_OpenX) that fails with -1 is either
// the gateway's refusal (EPERM) or the data connection breaking after the
// gateway opened the file, which then made or emptied it as the flags
// asked (O_CREAT, O_TRUNC): that is no refusal of the name and no want of
// permission, and the caller neither takes it as one nor reports it so.
//
// Both speak through the job's output out.
// ozu_OpenStored  under the EIO rule: with xflags (not 0) quor_OpenX with
//                 those extended flags, else quor_Open. The descriptor or
//                 negative; *broken gets the errno of a data connection
//                 that failed after the gateway's open, else 0.
// ozu_OpenFailed  the report of a failed open: a broken data connection as
//                 such (exit 74), else quor_perror's text of rc with
//                 routine and path (excode).
#ifndef OZU_XFER_OPEN_H
#define OZU_XFER_OPEN_H

#include <stdint.h>
#include <sys/types.h>

#include "quor_types.h"
#include "xfer_job.h"

int ozu_OpenStored(const xfer_output_t *out, uint32_t xflags, const char *path, int oflag, mode_t mode,
                   const quor_cos_hints_t *hintsIn, const quor_cos_priorities_t *hintsPri, quor_cos_hints_t *hintsOut,
                   int *broken);
void ozu_OpenFailed(const xfer_output_t *out, int excode, int rc, int broken, const char *routine, const char *path);

#endif
