// The firewall and debug commands.
#include "ozu_firewall.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ozu_cmdframe.h"
#include "ozu_connect.h"
#include "ozu_context.h"
#include "ozu_dispatch.h"
#include "ozu_drive.h"
#include "core_errors.h"
#include "ozu_keyset.h"
#include "ozu_log.h"
#include "ozurc.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "shell_commands.h"

namespace {

// Handles the commands that set firewall transfer mode on connections and the message level in
// debug. The firewall command parses its options, turns them into a mode, an I/O mode and a
// connector, and hands these to applyAndReport for the current connection or for each named drive.
// That goes through ozu_SetFirewallOptions, which changes the context and may clear the shared
// globalDefs.enableAutoScheduling.
void firewallUsage(void)
{
  fputs("Usage: fire[wall] [-on | -off] [-c] [-s] [drive ...]\n"
        " -on     :  enables firewall mode for the specified connection(s)\n"
        " -off    :  disables firewall mode for the specified connection(s)\n"
        " -c      :  client side will create the private socket used for data transfers\n"
        "            and server will issue the \"connect\" call\n"
        " -s      :  [Default] server side will create the private socket used for data\n"
        "             transfers, and client will issue the \"connect\" call\n"
        "1. If no logical drive(s) are specified, the options apply to the current\n"
        "connection\n"
        "2. If neither -on nor -off option is used, current settings will be displayed\n"
        "   for the specified drive(s)\n",
        listF);
}

void debugUsage(void)
{
  fputs("Usage: debug level|on|off\n"
        "  level : debug message level [0-5]. 0=off,1=info,2=debug,3=more debug,4=I/O,5=trace\n"
        "  on    : equivalent to \"debug 1\"\n"
        "  off   : equivalent to \"debug 0\"\n"
        "\n",
        listF);
}

void applyAndReport(ozu_context_t *ctx, bool set, int onOff, int ioMode, int connector)
{
  // Without -on or -off the context's own values are passed back in, so its mode and connector
  // stay as they were and the report shows them.
  if (set)
    ozu_SetFirewallOptions(ctx, onOff, ioMode, connector);
  else
    ozu_SetFirewallOptions(ctx, ctx->firewallMode, ctx->io_xfer_mode, ctx->xconnector);
  fprintf(listF,
          "%c: firewall mode set %s, I/O mode set to %s, autoscheduling currently set to %s\n",
          ctx->driveLetter ? ctx->driveLetter : '?', ctx->firewallMode ? "ON" : "OFF",
          ctx->io_xfer_mode == 1 ? "normal (parallel=on)" : "extended (parallel=off)",
          globalDefs.enableAutoScheduling ? "ON" : "OFF");
}

}  // namespace

void ozu_SetFirewallOptions(ozu_context_t *theContext, int onOff, int ioxferMode, int connector)
{
  theContext->firewallMode = onOff;
  theContext->io_xfer_mode = ioxferMode;
  // Autoscheduling is global, so turning the firewall on for one connection switches it off for
  // the whole session; turning the firewall off does not restore it.
  if (onOff == 1)
    globalDefs.enableAutoScheduling = 0;
  // The connector is stored just for I/O mode 3; in mode 1 the previous choice stays in the
  // context.
  if (ioxferMode == 3)
    theContext->xconnector = connector;
}

namespace {

struct firewallOpts {
  bool on = false, off = false;
  bool clientConnects = false, serverConnects = false;
};

const ozu_optdecl_t<firewallOpts> firewallRows[] = {
    {"c", nullptr, OZU_ARG_NONE, &firewallOpts::clientConnects, nullptr, nullptr},
    {"s", nullptr, OZU_ARG_NONE, &firewallOpts::serverConnects, nullptr, nullptr},
    {nullptr, "on", OZU_ARG_NONE, &firewallOpts::on, nullptr, nullptr},
    {nullptr, "off", OZU_ARG_NONE, &firewallOpts::off, nullptr, nullptr},
};

}  // namespace

int ozu_FirewallCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  if (cmd.argc == 0) {
    firewallUsage();
    return 1;
  }
  firewallOpts opt;
  ozu_CmdOptions(&cmd, firewallRows, {OZU_BAD_WARN, OZU_BAD_SKIP, nullptr, OZU_TRACE_NONE}, &opt);
  if (opt.clientConnects && opt.serverConnects) {
    setExitResult(OZU_EX_USAGE, "Cannot specify both -c and -s options", OZU_TO_ALL);
    return 1;
  }
  if (opt.on && opt.off) {
    setExitResult(OZU_EX_USAGE, "Cannot specify both -on and -off options", OZU_TO_ALL);
    return 1;
  }
  bool set = opt.on || opt.off;
  // "-on -c" gives onOff 1, ioMode 3 and conn 2; "-off" gives 0, 1 and 1, and its conn is then
  // dropped by ozu_SetFirewallOptions.
  int onOff = opt.on ? 1 : 0;
  int ioMode = onOff ? 3 : 1;
  int conn = opt.clientConnects ? 2 : 1;
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return 1;
  // No drive named means the current connection; otherwise the same computed values go to each
  // drive.
  if (cmd.names.empty()) {
    applyAndReport(sesskeyset.curContext, set, onOff, ioMode, conn);
    return 1;
  }
  ozu_CmdEachDrive(&cmd, [&](ozu_context_t *ctx, int letter) {
    if (debug >= 2)
      fprintf(listF, "/debug/found logical drive '%c'\n", letter);
    applyAndReport(ctx, set, onOff, ioMode, conn);
  });
  return 1;
}

int ozu_DebugCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  if (cmd.argc != 1) {
    debugUsage();
  } else if (strcmp(cmd.argv[0], "on") == 0) {
    debug = 1;
  } else if (strcmp(cmd.argv[0], "off") == 0) {
    debug = 0;
  } else {
    long v = strtol(cmd.argv[0], nullptr, 10);
    // The range is checked on the long before it is narrowed to int; strtol pins overflowing input
    // to the limits of long, so that is refused here too and debug keeps its value.
    if (v < 0 || v > 5) {
      debugUsage();
    } else {
      debug = int(v);
      if (debug > 1)
        fprintf(listF, "debug level-> %d\n", debug);
    }
  }
  return 0;
}
