// Transfer services the shell and the archiver share: the release of the
// volume lists of an extended-attribute read, the interchange form of a
// local file mode, and the socket count and connection trace of direct
// (lfx) transfers. Their debug lines go to the output their caller passes
// (a transfer's, a command's), never to a stream of the process.
#ifndef CORE_XFERCORE_H
#define CORE_XFERCORE_H

#include <stdio.h>

#include "quor_net.h"
#include "quor_program.h"
#include "quor_types.h"

// Where a caller's debug lines go.
typedef struct core_core_output {
  int debugLevel;         // the caller's debug level
  FILE *listFile;         // the stream of its debug lines; null: standard error
  int (*lockList)(void);  // the listing-file lock around a line; null: none
  int (*unlockList)(void);
} core_core_output_t;

// Frees the physical-volume list of each volume entry of the five levels
// (the level's NumberOfVVs entries, at most the ten it holds) and clears
// the pointers; a second call frees nothing. Call it once after every
// successful extended-attribute read. At debug level 2 of out (null: none)
// the shell's form says so first.
void ozu_FreeXAttrsPVList(quor_xfileattr_t *xattrs, const core_core_output_t *out);

// A local mode (type and permission bits) in the interchange form of the
// lfx records.
unsigned ozu_LocalModeToInterchangeMode(unsigned LocalMode);

// Data sockets of one direct (lfx) transfer: 1, whatever the transfer.
// Each program's lfx engine record asks it.
int determineSocketCount(const lfx_xfer_t *Xfer);

#define CORE_SOCKET_INBOUND 0
#define CORE_SOCKET_OUTBOUND 1
// At debug level 3 of out (null: none): "/debug/local file xfer: FD %d %s
// %s\n" with the direction and the peer's universal address, under its
// listing-file lock.
void debugSocketConnect(int SocketFD, const quor_sockaddr_t *SocketAddress, int Direction,
                        const core_core_output_t *out);

#endif
