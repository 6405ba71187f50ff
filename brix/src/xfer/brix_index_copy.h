// The index after a create, and its moves as whole files: each entry
// brought in line with what the transfer did, the finished index put at its
// name beside a local archive (renamed) or copied to a stored or remote
// one, and a remote index fetched whole into a local copy.
//
// brix_AdjustIndexEntry        an entry as the transfer left it: a member
//                              that failed becomes a phantom, a CRC of -H crc
//                              is filled in.
// brix_CopyAndAdjustLocalIndex the temporary index adjusted in place: 0 or -1.
// brix_CopyIndexToQuor         brix_index_filename created in the storage
// brix_CopyIndexToRemote       service (class hints and family id of its
//                              own), or on the gateway host, from the
//                              adjusted temporary index. Both write beside
//                              the index and rename over it once whole (a
//                              create's index name is its temporary
//                              already): a failed copy leaves the old index.
// brix_PlaceLocalIndex         the temporary index renamed to the index's
//                              name; a failure leaves it under its temporary
//                              name.
// brix_FetchRemoteIndex        the remote index at path (size bytes) into a
//                              new temporary index: a descriptor of it opened
//                              with flags, or -1 (the copy removed).
#ifndef BRIX_XFER_BRIX_INDEX_COPY_H
#define BRIX_XFER_BRIX_INDEX_COPY_H

#include <stdint.h>

#include "brix_index.h"

void brix_AdjustIndexEntry(brix_run_t* run, int64_t ordinal, const bif_entry_t* in, bif_entry_t* out);
int brix_CopyAndAdjustLocalIndex(brix_run_t* run);
int brix_CopyIndexToQuor(brix_run_t* run);
int brix_CopyIndexToRemote(brix_run_t* run);
int brix_PlaceLocalIndex(brix_run_t* run);
int brix_FetchRemoteIndex(brix_run_t* run, const char* path, int flags, uint64_t size);

#endif
