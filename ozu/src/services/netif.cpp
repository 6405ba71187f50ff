// The client network interfaces a connection's data sockets use.
#include <stdio.h>
#include <stdlib.h>

#include <mutex>

#include "ozu_connect.h"
#include "ozu_context.h"
#include "ozu_log.h"
#include "ozuvars.h"
#include "quorcfgx_prototypes.h"

namespace {

// The interface tables and their rotation indexes.
std::mutex socketLock;

// The caller must hold socketLock. The table is fetched once per context; later calls find it in
// place and keep the rotation index.
void buildLocked(ozu_context_t *ctx)
{
  if (ctx->nwifAddrList == nullptr) {
    ctx->network_rr_ptr = 0;
    ctx->network_if_count = 0;
    quorcfgx_ConfGetClientInterfaces(tcpHostName, ctx->quor_name, &ctx->network_if_count,
                                     &ctx->nwifAddrList, &ctx->nwifNames);
    if (debug >= 1) {
      fprintf(listF, "/debug/%s: %d local NICs found: ", "ozu_BuildIfTable", ctx->network_if_count);
      for (int i = 0; i < ctx->network_if_count; ++i) {
        char text[128] = "";
        char err[256];
        quor_net_getuniversaladdress(&ctx->nwifAddrList[i], text, sizeof text, err, sizeof err);
        fprintf(listF, "#%d: %s (%s)   ", i + 1, text,
                ctx->nwifNames && ctx->nwifNames[i] ? ctx->nwifNames[i] : "(null)");
      }
      fprintf(listF, "\n");
    }
  }
  // With no interface found, a one-entry table holding tcpHostIP takes its place, so callers
  // always rotate over at least one address. If memory runs out the count stays zero and
  // ozu_NextListenAddress falls back to tcpHostIP itself.
  if (ctx->network_if_count <= 0) {
    if (debug >= 2)
      fprintf(listF, "/debug/ozu_BuildIfTable: count = 0; using default entry\n");
    auto *one = static_cast<quor_sockaddr_t *>(malloc(sizeof(quor_sockaddr_t)));
    if (one == nullptr) {
      ozu_MallocError(long(sizeof(quor_sockaddr_t)), "ozu_BuildIfTable", __FILE__, __LINE__);
      return;
    }
    *one = tcpHostIP;
    free(ctx->nwifAddrList);
    ctx->nwifAddrList = one;
    ctx->nwifNames = nullptr;
    ctx->network_if_count = 1;
  }
}

}  // namespace

void ozu_BuildIfTable(ozu_context_t *ctx)
{
  if (ctx == nullptr)
    return;
  std::lock_guard<std::mutex> hold(socketLock);
  buildLocked(ctx);
}

// Hands out the context's interface addresses in turn: three interfaces give entries 0, 1, 2, 0 on
// successive calls. A null context gets tcpHostIP. The address is returned by value, so it stays
// valid once the lock is released.
quor_sockaddr_t ozu_NextListenAddress(ozu_context_t *ctx)
{
  quor_sockaddr_t addr = tcpHostIP;
  if (ctx == nullptr)
    return addr;
  std::lock_guard<std::mutex> hold(socketLock);
  buildLocked(ctx);
  if (ctx->nwifAddrList != nullptr && ctx->network_if_count > 0) {
    // Brings an index beyond the table back to its start before it is used.
    if (ctx->network_rr_ptr >= ctx->network_if_count)
      ctx->network_rr_ptr = 0;
    addr = ctx->nwifAddrList[ctx->network_rr_ptr];
    if (++ctx->network_rr_ptr >= ctx->network_if_count)
      ctx->network_rr_ptr = 0;
  }
  return addr;
}
