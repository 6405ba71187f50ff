// The classes of service of the current connection, loaded once per
// connection, and whether the user may name one.
#include "ozu_context.h"
#include "ozu_firewall.h"
#include "ozu_log.h"
#include "ozuvars.h"
#include "quor_api.h"

// Looks up a class of service by id in the table of the session's current connection, loading that
// table on the first lookup. A negative cosEntryCount means not loaded yet, so a failed load is
// tried again by the next call. The result points into the connection's own table.
cos_list_entry_t *ozu_cos_lookupID(int theCos)
{
  ozu_context_t *ctx = sesskeyset.curContext;
  if (ctx == nullptr)
    return nullptr;
  if (ctx->cosEntryCount < 0) {
    int count = 0;
    cos_list_entry_t *list = nullptr;
    int rc = quorex_GetCOSList(1, 0, uid_t(ctx->curLogin.uid), gid_t(ctx->curLogin.gid),
                               ctx->curLogin.acctId, &count, &list);
    if (rc < 0) {
      ozu_StorageError(OZU_EX_USAGE, rc, "ozu_cos_lookupID", "[getting all COS entries]");
      return nullptr;
    }
    ctx->cosEntryCount = count;
    ctx->cosEntries = list;
    // The command's copy predates the load, so it is given the same count and table, which it
    // borrows.
    if (keyset == &cmdkeyset && cmdContext.handle == ctx->handle) {
      cmdContext.cosEntryCount = count;
      cmdContext.cosEntries = list;
    }
  }
  for (int i = 0; i < ctx->cosEntryCount; ++i)
    if (int(ctx->cosEntries[i].cos_entry.COSId) == theCos)
      return &ctx->cosEntries[i];
  return nullptr;
}

int ozu_cos_access(const cos_list_entry_t *cos_entry)
{
  return (cos_entry->flags & 7) ? -1 : 0;
}
