// Control commands: switches, idle time, set, version and the end commands.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>

#include <string>

#include "ozu_cmdframe.h"
#include "ozu_context.h"
#include "ozu_dispatch.h"
#include "ozu_keyset.h"
#include "ozu_log.h"
#include "ozu_su.h"
#include "ozu_tokens.h"
#include "core_util.h"
#include "ozuvars.h"
#include "ozu_listcache.h"
#include "shell_commands.h"

#ifndef OZU_BUILD_HOST
#define OZU_BUILD_HOST "unknown"
#endif
#ifndef OZU_BUILD_OS
#define OZU_BUILD_OS "Linux"
#endif

namespace {

// Flips the flag and reports the new state. Any nonzero value counts as on and becomes 0, and 0
// becomes 1. The format must hold exactly one %s, which receives "on" or "off".
int toggle(int *flag, const char *format)
{
  *flag = *flag == 0 ? 1 : 0;
  char msg[256];
  snprintf(msg, sizeof msg, format, *flag ? "on" : "off");
  // The formats end with a newline; the log destinations add their own.
  size_t n = strlen(msg);
  if (n > 0 && msg[n - 1] == '\n')
    msg[n - 1] = '\0';
  ozu_LogCmd(msg, OZU_TO_USER);
  return 0;
}

}  // namespace

int ozu_VerboseCommand(char *, int) { return toggle(&verboseFlag, "<verbose> mode turned %s\n"); }
int ozu_SuniqueCommand(char *, int)
{
  return toggle(&suniqueFlag, "send <unique filenames> turned %s\n");
}
int ozu_RuniqueCommand(char *, int)
{
  return toggle(&runiqueFlag, "receive <unique filenames> turned %s\n");
}
int ozu_PromptCommand(char *, int) { return toggle(&promptFlag, "prompting turned %s\n"); }
int ozu_ProgressCommand(char *, int)
{
  return toggle(&progressFlag, "<file transfer progress display> turned %s\n");
}
int ozu_GlobCommand(char *, int) { return toggle(&globFlag, "filename globbing turned %s\n"); }
int ozu_EchoCommand(char *, int) { return toggle(&echoFlag, "echo turned %s\n"); }
int ozu_CaseCommand(char *, int)
{
  return toggle(&caseFlag, "remote lfn->local lfn case conversion flag turned %s\n");
}
int ozu_CacheCommand(char *, int)
{
  // The flag is flipped first, so the test below sees the new state: going from 1 to 0 empties the
  // cache, going from 0 to 1 leaves it alone.
  int rc = toggle(&cacheFlag, "caching of dir. listings turned %s\n");
  // Lists kept while caching was on would be stale when it comes back.
  if (!cacheFlag)
    listVoidCache();
  return rc;
}
int ozu_BellCommand(char *, int) { return toggle(&bellFlag, "file xfer bell turned %s\n"); }
// Accepted as a command, but changes nothing and reports success.
int ozu_SharedMemCommand(char *, int) { return 0; }
int ozu_AbortCommand(char *, int) { return 0; }

int ozu_VersionCommand(char *, int)
{
  fprintf(listF, "OZUGW Client Version: %s\n", OZU_VERSION);
  fprintf(listF, "Built on host: %s\n", OZU_BUILD_HOST);
  fprintf(listF, "OS Version/Level: %s\n", OZU_BUILD_OS);
  fflush(listF);
  return 0;
}

int ozu_SetIdleCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  // A value that is not a whole number of seconds (1h, abc) or overflows is
  // refused like a wrong word count.
  bool wholeNumber = true;
  if (cmd.argc == 1) {
    const char *w = cmd.argv[0];
    // One leading sign is skipped before the digit check, so "-1" passes on its "1", while a lone
    // "-" leaves an empty string and is refused.
    const char *d = w[0] == '-' || w[0] == '+' ? w + 1 : w;
    wholeNumber = *d != '\0' && strspn(d, "0123456789") == strlen(d);
  }
  // argv[0] is read only when there is exactly one word. With no words, the call falls through and
  // just displays the setting.
  if (cmd.argc >= 2 || (cmd.argc == 1 && (!wholeNumber || core_IntOverflows(cmd.argv[0])))) {
    // Bad usage is recorded in the exit result; the return value is still 0.
    setExitResult(OZU_EX_USAGE, nullptr, OZU_TO_NONE);
    fputs("*** usage:   idle[time] [value]\n    If value is negative, e.g. -1, then an infinite "
          "timeout is used.\n\n    If no argument is specified, then the current setting is "
          "displayed.\n",
          listF);
  } else {
    if (cmd.argc == 1) {
      long v = strtol(cmd.argv[0], nullptr, 10);
      // Zero and negatives are all stored as -1, the unlimited setting: 0 and -5 both give -1,
      // while 90 stays 90.
      idleTimeout = v <= 0 ? -1 : (v > 0x7fffffffL ? 0x7fffffff : int(v));
    }
    if (idleTimeout < 0)
      fprintf(listF, "Idle timeout setting is unlimited (no idle timeout)\n");
    else
      fprintf(listF, "Idle timeout setting is %d seconds\n", idleTimeout);
  }
  fflush(listF);
  return 0;
}

int ozu_SetCommand(char *cc, int cclen)
{
  // Settings are read as typed: a value runs to its closing quote or
  // parenthesis, not to the next blank.
  ozu_cmd_t cmd(cc, cclen, OZU_CMD_LINE);
  char *pos = cmd.tail;
  int found = 0;
  for (;;) {
    char *name = pos;
    int len = 0, sep = 0;
    // The call sets name, len and sep for the next option; a zero length ends the loop.
    char *at = getOZUopt(&name, &len, &sep);
    if (len == 0)
      break;
    ++found;
    char saved = name[len];
    // The key is cut out by a temporary terminator. The saved character must go back before
    // parsing goes on: in "a=b" it is the "=" itself.
    name[len] = '\0';
    std::string key = name;
    name[len] = saved;
    if (sep == '=') {
      char *v = at + 1;
      while (*v == ' ' || *v == '\t')
        ++v;
      int vlen = 0;
      // The value is read twice: first without a destination to get its length, then into a buffer
      // of that size. A separate pointer keeps v at the start for the second read.
      char *measure = v;
      getOZUoptval(&measure, nullptr, &vlen);
      if (vlen == 0) {
        // Parsing stops here, but settings already made by earlier options on the line stay in
        // force.
        ozu_Report(OZU_EX_OK, OZU_TO_USER, "*** Warning: missing <value> for option %s",
                   key.c_str());
        break;
      }
      std::string value(size_t(vlen), '\0');
      char *copyFrom = v;
      pos = getOZUoptval(&copyFrom, value.data(), &vlen);
      setKeyword(key.c_str(), value.c_str(), &sesskeyset);
    } else {
      if (debug >= 2) {
        fprintf(listF, "[Client Setting] ");
        ozu_ListKeyword(key.c_str(), &sesskeyset, listF);
      }
      // Moves past a name given without "="; otherwise the loop would read the same name again.
      pos = at;
    }
  }
  if (found == 0 && debug > 1) {
    fprintf(listF, "[Client-side settings]\n");
    ozu_ListKeyset(listF, &sesskeyset);
  }
  return 0;
}

// Inside a su session this ends only that session and leaves finished untouched. With no context,
// or no su mode, it raises finished.
int ozu_EndCommand(char *, int)
{
  ozu_context_t *ctx = sesskeyset.curContext;
  if (ctx != nullptr && ctx->suFlag != SUMODE_NONE) {
    sudo_TerminateSudoCommand(1);
    return 0;
  }
  finished++;
  return 0;
}
