// The transfer commands' shared option steps and their settings.
#include "xfer_options.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "ozu_connect.h"
#include "ozu_context.h"
#include "ozu_log.h"
#include "ozu_process.h"
#include "ozurc.h"
#include "ozuvars.h"

// Reads option words for the transfer commands, copies the session's globals into plain records,
// and finds connection records. The settings and output functions take values as they stand at the
// call, so a scalar changed later does not reach a copy already made. Digest and hash type are
// settled in one order: the command's own option, then the connection's record, then 0.
int ozu_XferOnOff(int *value, const char *word, const char *msg)
{
  if (strcasecmp(word, "on") == 0) {
    *value = 1;
  } else if (strcasecmp(word, "off") == 0) {
    *value = 0;
  } else {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, msg, word);
    return -1;
  }
  return 0;
}

void ozu_XferMaxTransfers(int *max, const char *word)
{
  // strtol gives 0 for a word without a leading number, which the range test then drops; with *max
  // at 4, "2" lowers it to 2 and "8" leaves it.
  long n = strtol(word, nullptr, 10);
  if (n >= 1 && (*max <= 0 || n < *max))
    *max = int(n);
}

void ozu_XferSettingsNow(xfer_settings_t *s)
{
  memset(s, 0, sizeof *s);
  // Without a keyset its fields keep the 0 of the clearing above.
  if (keyset != nullptr) {
    s->backup = keyset->backup;
    s->autocos = keyset->autocosFlag;
    s->copies = keyset->copies;
    s->cos = keyset->cos;
    s->stripeWidth = keyset->pwidth;
    s->iobufSize = keyset->iobufsize;
  }
  s->siteBufSize = globalDefs.iobufSize;
  s->enableLfmIo = globalDefs.enableLfmIo;
  s->enableSharedMem = globalDefs.enableSharedMem;
  s->enableSanIo = globalDefs.enableSanIo;
  s->fileExpiration = globalDefs.enableFileExpiration;
  s->maxSmallFileSize = globalDefs.maxSmallFileSize;
}

xfer_output_t ozu_XferOutputNow(void)
{
  xfer_output_t out;
  out.list = listF;
  out.err = errFile;
  out.debug = debug;
  out.verbose = verboseFlag;
  out.progress = progressFlag;
  out.popen = popenFlag;
  out.verb = verb ? verb : "";
  // Points at the global itself, so a write through it changes the exit code.
  out.status = &exitcode;
  return out;
}

xfer_conn_t ozu_XferConnOf(int handle)
{
  xfer_conn_t c;
  c.handle = handle;
  c.ctx = handle >= 0 ? ozu_LookupConnection(handle) : nullptr;
  return c;
}

xfer_conn_t ozu_XferConnHere(void) { return ozu_XferConnOf(keyset && keyset->curContext ? keyset->curContext->handle : -1); }

int ozu_XferLocalMode(const xfer_conn_t &conn)
{
  return conn.ctx != nullptr && conn.ctx->siteInfo.server_runmode == 2;
}

int ozu_XferDigestOn(const xfer_conn_t &conn, int given)
{
  // An explicit 0 counts as given, so it overrides the connection's setting.
  if (given >= 0)
    return given;
  return conn.ctx != nullptr && !ozu_XferLocalMode(conn) ? conn.ctx->cksumEnabled : 0;
}

int ozu_XferHashTypeOf(const xfer_conn_t &conn, int given)
{
  if (given >= 0)
    return given;
  return conn.ctx != nullptr && !ozu_XferLocalMode(conn) ? conn.ctx->cksumHashType : 0;
}
