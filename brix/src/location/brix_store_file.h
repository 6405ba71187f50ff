// Archives in the storage service as the reading operations see them.
//
// brix_GetArchiveStripeInfo  the stripe width, optimum access size and tape
//      flag of the level the data is read from: level 0, or with the stage
//      flag (nostage) the level holding the data at the widest width seen.
// brix_ReadArchiveStripes    the archive's attributes and stripe values,
//      with the nostage option as the stage flag: 0, or -1 with the message
//      and exit code 72.
// brix_NoteTapeFetch         the console notice that reading starts with a
//      tape recall.
#ifndef BRIX_XFER_BRIX_STORE_FILE_H
#define BRIX_XFER_BRIX_STORE_FILE_H

#include <stdint.h>
#include <sys/stat.h>

#include "brix_blockio.h"
#include "quor_types.h"

int brix_ReadArchiveStripes(brix_run_t* run);
void brix_NoteTapeFetch(const brix_run_t* run);

#endif
