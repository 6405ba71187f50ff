// Transfer services the shell and the archiver share.
#include "core_xfercore.h"

#include <stdlib.h>

#include "quor_api.h"

namespace {

// Releases the lists held in extended attributes, converts local modes and traces socket
// connections. Debug output depends on the caller's output settings: a null pointer counts as
// level 0, which keeps the tracing code from reaching its fields.
int debugLevel(const core_core_output_t *out) { return out != nullptr ? out->debugLevel : 0; }

// Needs a non-null out; callers ensure this by testing debugLevel first.
FILE *debugFile(const core_core_output_t *out) { return out->listFile != nullptr ? out->listFile : stderr; }

void freeLists(quor_xfileattr_t *xattrs)
{
  if (xattrs == nullptr)
    return;
  for (bf_sc_attrib_t &level : xattrs->SCAttrib) {
    // The count is capped at QUOR_MAX_LEVEL_VVS so that a larger reported value cannot run the
    // loop past that limit.
    unsigned n = level.NumberOfVVs < QUOR_MAX_LEVEL_VVS ? level.NumberOfVVs : QUOR_MAX_LEVEL_VVS;
    for (unsigned i = 0; i < n; ++i) {
      pv_list_t *pv = level.VVAttrib[i].PVList;
      if (pv == nullptr)
        continue;
      free(pv->List_val);
      free(pv);
      // Clearing the pointer lets a second call on the same structure skip this entry instead of
      // freeing it twice.
      level.VVAttrib[i].PVList = nullptr;
    }
  }
}

}  // namespace

void ozu_FreeXAttrsPVList(quor_xfileattr_t *xattrs, const core_core_output_t *out)
{
  if (debugLevel(out) >= 2)
    fprintf(debugFile(out), "/debug/ozu_FreeXAttrsPVList: freeing memory from quor_FileGetXAttributes call\n");
  freeLists(xattrs);
}

unsigned ozu_LocalModeToInterchangeMode(unsigned LocalMode)
{
  return ozugw_LocalModeToInterchangeMode(LocalMode);
}

int determineSocketCount(const lfx_xfer_t *)
{
  return 1;
}

void debugSocketConnect(int SocketFD, const quor_sockaddr_t *SocketAddress, int Direction,
                        const core_core_output_t *out)
{
  if (debugLevel(out) < 3)
    return;
  // Starts empty so the message still prints when there is no address to convert.
  char text[128] = "";
  char err[256];
  if (SocketAddress != nullptr && SocketAddress->hs_addrlen > 0)
    quor_net_getuniversaladdress(SocketAddress, text, sizeof text, err, sizeof err);
  if (out->lockList)
    out->lockList();
  fprintf(debugFile(out), "/debug/local file xfer: FD %d %s %s\n", SocketFD,
          Direction == CORE_SOCKET_INBOUND ? "Inbound connection from" : "Outbound connection to",
          text);
  if (out->unlockList)
    out->unlockList();
}
