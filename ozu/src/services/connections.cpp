// The session's connections: lookup, switch, switch back and close, and
// the connection known not to answer.
#include <stdio.h>

#include <atomic>

#include "ozu_connect.h"
#include "ozu_context.h"
#include "ozu_locks.h"
#include "ozu_log.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "quor_program.h"

ozu_context_t *ozu_LookupConnection(int theHandle)
{
  for (ozu_context_t *c = ozu_connectList; c; c = c->next)
    if (c->handle == theHandle)
      return c;
  return nullptr;
}

void ozu_EachConnection(const std::function<void(ozu_context_t *)> &f)
{
  for (ozu_context_t *c = ozu_connectList; c; c = c->next)
    f(c);
}

int ozu_SetCurConnection(int newHandle)
{
  ozu_LockSessContext();
  ozu_context_t *prev = sesskeyset.curContext;
  if (prev != nullptr && prev->handle == newHandle) {
    ozu_UnlockSessContext();
    return 0;
  }
  ozu_context_t *ctx = ozu_LookupConnection(newHandle);
  if (ctx == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** %d: Specified connection not established ***\n", newHandle);
    ozu_UnlockSessContext();
    return -1;
  }
  ozu_context_t *prevActive = keyset->curContext;
  sesskeyset.curContext = ctx;
  keyset->curContext = ctx;
  int rc = quorex_SetCurConnection(newHandle, nullptr);
  if (rc < 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** Error %d switching to QELAPI connection %d\n", rc, newHandle);
    sesskeyset.curContext = prev;
    keyset->curContext = prevActive;
    ozu_UnlockSessContext();
    return -1;
  }
  if (debug >= 2)
    fprintf(listF, "/debug/ozu_SetCurConnection: cur. handle switched to %d\n", newHandle);
  ozu_UnlockSessContext();
  return 0;
}

int ozu_SwitchBack(int startHandle)
{
  ozu_context_t *cur = sesskeyset.curContext;
  if (startHandle < 0 || cur == nullptr || cur->handle == startHandle)
    return 0;
  if (ozu_SetCurConnection(startHandle) < 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** Unable to switch back to previous connection! \n");
    return -1;
  }
  return 0;
}

int ozu_CloseConnection(int theHandle)
{
  ozu_LockSessContext();
  ozu_context_t *prev = nullptr;
  ozu_context_t *c = ozu_connectList;
  while (c && c->handle != theHandle) {
    prev = c;
    c = c->next;
  }
  if (c == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** %d: No such connection ***\n", theHandle);
    ozu_UnlockSessContext();
    return 0;
  }
  if (prev == nullptr && c->next == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** Cannot use <close> for the only open connection.\n");
    fprintf(listF, "    Use <exit> (or one of its aliases) to terminate OZU\n");
    ozu_UnlockSessContext();
    return 0;
  }
  if (prev)
    prev->next = c->next;
  else
    ozu_connectList = c->next;
  // Closing another connection leaves the current one current; closing
  // the current one hands over to its neighbour.
  bool wasCurrent = sesskeyset.curContext == c;
  ozu_context_t *next = wasCurrent ? (prev ? prev : ozu_connectList) : sesskeyset.curContext;
  if (debug >= 1 && wasCurrent)
    fprintf(listF, "/ozu_CloseConnection/ setting new connection handle to %d\n", next->handle);
  if (wasCurrent)
    sesskeyset.curContext = nullptr;  // gone; the switch below must not see it
  if (keyset->curContext == c)
    keyset->curContext = nullptr;
  ozu_UnlockSessContext();
  if (wasCurrent && ozu_SetCurConnection(next->handle) < 0)
    sesskeyset.curContext = next;  // the shell never stays without one
  if (keyset->curContext == nullptr)
    keyset->curContext = next;
  int rc = quorex_CloseConnection(theHandle);
  if (rc < 0)
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
               "*** Error %d returned from quorex_CloseConnection for connection %d\n", rc,
               theHandle);
  ozu_FreeContext(c);
  return 0;
}

// The connection found down in the current command: its exchange broke and
// it could not be opened again, or it stopped answering. For the rest of
// the command the window size, the gateway log and the relay of the
// shell's own commands go without it, so that they neither fail nor hang
// on it; the next command tries it again. A connection on which the
// gateway refused a call is not down.
namespace {
// Also read by transfer threads, whose log lines skip a gateway known down.
std::atomic<int> downHandle{-1};
// The connection last found down, and the one said to be: tried again
// warily, and said once, until it answers again.
std::atomic<int> suspectHandle{-1};
std::atomic<int> saidHandle{-1};
}

// Asked by transfer threads too: the library's current connection, read
// under its lock, is the session's, without the session's record.
int ozu_GatewayKnownDown(void)
{
  return downHandle >= 0 && ozu_ConnectionKnownDown(quorex_GetCurConHandle());
}

int ozu_ConnectionKnownDown(int handle) { return handle >= 0 && handle == downHandle ? 1 : 0; }

void ozu_MarkGatewayDown(int say)
{
  const ozu_context_t *c = sesskeyset.curContext;
  if (c == nullptr)
    return;
  downHandle = c->handle;
  suspectHandle = c->handle;
  if (!say || saidHandle.exchange(c->handle) == c->handle)
    return;
  ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
             "*** The gateway is not answering: the shell's own commands run without it\n");
  fflush(errFile);
}

void ozu_NoteGatewayDown(void) { ozu_MarkGatewayDown(1); }

int ozu_RetryGateway(void)
{
  downHandle = -1;
  return suspectHandle >= 0 && suspectHandle == quorex_GetCurConHandle() ? 1 : 0;
}

void ozu_ClearGatewayDown(void)
{
  downHandle = -1;
  suspectHandle = -1;
  saidHandle = -1;
}

int ozu_GatewayUsable(void) { return qelapi_ConnectionUsable(-1) > 0 ? 1 : 0; }
