// An extended-attributes reply as the gateway sends it, decoded by the
// library's own codec, so that what a test frees is what the decoder
// allocated: level 0 holds one volume entry of two physical volumes
// ("VOL000", "VOL001"), level 3 all ten entries of one volume each.
#ifndef TESTS_SUPPORT_XATTRS_REPLY_H
#define TESTS_SUPPORT_XATTRS_REPLY_H

#include "quor_types.h"

// A physical-volume list of n volumes "VOL000" on, as the decoder allocates.
pv_list_t *xattrsVolumes(int n);
void xattrsReply(quor_xfileattr_t *out);

#endif
