// The dispatcher: prefixes, table search, per-command copies, the gateway
// relay and the handlers.
#include "ozu_dispatch.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>

#include <string>
#include <vector>

#include "ozu_cmdread.h"
#include "ozu_connect.h"
#include "ozu_context.h"
#include "ozu_drive.h"
#include "ozu_getopt.h"
#include "ozu_local.h"
#include "ozu_log.h"
#include "ozu_misc.h"
#include "core_nametext.h"
#include "ozu_paths.h"
#include "ozu_signals.h"
#include "ozu_startup.h"
#include "ozu_su.h"
#include "core_util.h"
#include "ozurc.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "quor_program.h"
#include "shell_commands.h"

int consoleCleanupNeeded = 0;
int keysetsSynced = 0;

namespace {

bool tableReady = false;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

void unrecognized(const char *line)
{
  ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** unrecognized command: '%s'", line);
}

// Runs one command's work with its own copies of the session keyset and
// connection and with interrupts counted for it. A Ctrl-C since the line
// was read (a slow gateway's sudo check) keeps the work from running: -1.
int runWithCopies(const std::function<int()> &work)
{
  if (interrupted.load() > 0) {
    interruptAwaitReport();
    return -1;
  }
  ozu_MakeCommandCopies();
  interruptEnable();
  int rc = work();
  interruptClear();
  freeKeysetStrings(&cmdkeyset);
  return rc;
}

// Before a command is relayed: a status line the gateway left is cleared.
void relayBegins(void)
{
  if (consoleCleanupNeeded) {
    ozu_ConsoleMessage("");
    consoleCleanupNeeded = 0;
  }
}

// After it: the gateway's exit code raises the shell's (unless the line is
// one of the start-up settings, whose outcome the run does not take); a
// failed exchange is reported.
void relayEnded(int rc, int exitCode, bool counts = true)
{
  // An exit status holds 8 bits: a larger code would wrap (256 to 0).
  if (exitCode > 255)
    exitCode = 255;
  if (!counts)
    exitCode = 0;
  int curCode = exitcode.load();
  while (exitCode > curCode && !exitcode.compare_exchange_weak(curCode, exitCode)) {
  }
  if (rc >= 0 || rc == OZUGW_CLI_NOT_HANDLED) {
    if (consoleCleanupNeeded) {
      ozu_ConsoleMessage("");
      consoleCleanupNeeded = 0;
    }
  } else {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** Error(s) sending or receiving CLI protocol message(s)\n");
    fflush(errFile);
    // The command did not run, or not to its end: a gateway that refused
    // it failed a call; one that broke or was given up was not available.
    int failCode = !counts ? 0 : ozu_GatewayUsable() ? OZU_EX_STORAGE : OZU_EX_UNAVAILABLE;
    curCode = exitcode.load();
    while (failCode > curCode && !exitcode.compare_exchange_weak(curCode, failCode)) {
    }
  }
}

int relay(char *line)
{
  cli_InProgress = 1;
  int rc = ozu_OzugwdCommand(line, 0);
  cli_InProgress = 0;
  if (rc >= 0 || rc == OZUGW_CLI_NOT_HANDLED) {
    ozu_ClearGatewayDown();
  } else if (qelapi_WaitGivenUp()) {
    // A second Ctrl-C: the gateway may have run the command, or may still.
    // Its connection is left; the next command opens it again.
    ozu_MarkGatewayDown(0);
    setExitResult(OZU_EX_UNAVAILABLE,
                  "*** The wait for the gateway was given up at the user's request: "
                  "the command's outcome is unknown",
                  OZU_TO_USER);
  }
  return rc;
}

// The window size, sent before each command, is the command's first
// exchange. A refusal is ignored. A connection that looked open and broke
// on it (a gateway restarted since) is opened again at once; one that
// cannot be, or that stopped answering, is down for this command. A
// gateway found down before is tried again, but no longer than the grace:
// the shell's own commands do not wait on it for good. -1 when Ctrl-C
// ended a wait the gateway never answered: the command is not run.
int windowSizeExchange(bool lookedOpen)
{
  for (int attempt = 0;; ++attempt) {
    int rc = ozu_SetWindowSize();
    if (ozu_GatewayUsable()) {
      ozu_ClearGatewayDown();
      return 0;
    }
    if (rc >= 0)
      return 0;  // nothing sent: the next exchange opens the connection
    if (interrupted.load() > 0) {
      ozu_NoteGatewayDown();
      interruptAwaitReport();
      ozu_Report(OZU_EX_UNAVAILABLE, OZU_TO_ALL, "*** No answer from the gateway: the command was not run");
      return -1;
    }
    if (attempt > 0 || !lookedOpen) {
      ozu_NoteGatewayDown();
      return 0;
    }
  }
}

// The command's log line, its first exchange when no window size is sent
// (TERM unknown): a gateway that stops answering it, or that a bounded
// wait cannot open again, is down for this command, as in the window size.
// -1 when Ctrl-C ended the wait: the command is not run.
int logLineExchange(bool bounded)
{
  bool sends = ozu_gatewayLogOpen && !ozu_GatewayKnownDown();
  ozu_LogCmd(loccmdLine, OZU_TO_QUIET);
  bool stopped = interrupted.load() > 0;
  if (!sends || ozu_GatewayUsable() || !(stopped || bounded))
    return 0;
  ozu_NoteGatewayDown();
  if (!stopped)
    return 0;
  interruptAwaitReport();
  ozu_Report(OZU_EX_UNAVAILABLE, OZU_TO_ALL, "*** No answer from the gateway: the command was not run");
  return -1;
}

int startExchange(void)
{
  bool retrying = ozu_RetryGateway() != 0;
  bool lookedOpen = ozu_GatewayUsable() != 0;
  quorex_WaitsBounded(retrying ? 1 : 0);
  int rc = windowSizeExchange(lookedOpen);
  // A gateway that answered the window size is given the log line's time.
  bool bounded = retrying && !ozu_GatewayUsable();
  quorex_WaitsBounded(bounded ? 1 : 0);
  if (rc == 0)
    rc = logLineExchange(bounded);
  quorex_WaitsBounded(0);
  return rc;
}

// The first call: the table with its abbreviation lengths and the
// session's settings for the gateway, with the start-up commands kept aside
// meanwhile.
int firstCall(void)
{
  if (ozu_AssembleCmdTable() < 0) {
    ozu_InternalError("ozu_AssembleCmdTable", __FILE__, __LINE__);
    ozu_Abort();
  }
  for (CCmdtab &e : OZUCmds)
    e.ab_len = int(strlen(e.abbrev));
  tableReady = true;
  if (keysetsSynced)
    return 0;
  std::string saved(pcmdbuf ? pcmdbuf : "", size_t(cbuflen > 0 ? cbuflen : 0));
  int savedLen = cbuflen;
  int rc = syncStartupKeysets();
  if (rc != 0) {
    char msg[128];
    snprintf(msg, sizeof msg,
             "*** Error %d synchronizing startup keysets - please report this error\n", rc);
    setExitResult(OZU_EX_USAGE, msg, OZU_TO_ALL);
  }
  keysetsSynced = 1;
  memcpy(cmdbuf, saved.c_str(), saved.size() + 1);
  pcmdbuf = cmdbuf;
  cbuflen = savedLen;
  return 0;
}

// A row's name in messages: its full name without the digit marker
// ("cd'" is cd). Made once, so a kept pointer never sees its text change.
const char *verbOf(const CCmdtab *e)
{
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const CCmdtab &row : OZUCmds) {
      std::string name;
      for (const char *p = row.fullcmd; *p; ++p)
        if (*p != '\'')
          name += *p;
      v.push_back(name);
    }
    return v;
  }();
  return names[size_t(e - OZUCmds)].c_str();
}

CCmdtab *findRow(const char *fullcmd)
{
  for (CCmdtab &e : OZUCmds)
    if (strcmp(e.fullcmd, fullcmd) == 0)
      return &e;
  return nullptr;
}

// The row of a typed command word: its first row whose abbreviation is a
// prefix of the word, and cclen the length of the word; null when no row
// has one. A word that strays from the row's full name is unrecognized
// (-1 after the message).
int findEntry(char *line, CCmdtab **entry, int *cclen)
{
  *entry = nullptr;
  for (CCmdtab &e : OZUCmds) {
    if (strncmp(line, e.abbrev, size_t(e.ab_len)) == 0) {
      *entry = &e;
      break;
    }
  }
  CCmdtab *e = *entry;
  if (e == nullptr || e->mgrfunc == nullptr)
    return 0;
  verb = verbOf(e);
  verbAbbreviation = e->abbrev;
  const char *t = line + e->ab_len;
  const char *f = e->fullcmd + e->ab_len;
  while (*t && !isBlank(*t) && *f) {
    if (*f == '\'') {
      if (!isdigit(static_cast<unsigned char>(*t)))
        break;
    } else if (*t != *f) {
      unrecognized(line);
      return -1;
    }
    ++t;
    ++f;
  }
  if (*t && !isBlank(*t)) {
    unrecognized(line);
    return -1;
  }
  *cclen = int(t - line);
  return 0;
}

// A drive ("X:") or connection ("N:") prefix makes its connection current
// and is stepped over: 0 with *line at the command, or -1 when there is
// nothing to run (a message for a prefix naming no connection).
int takePrefix(char **lineAt)
{
  char *line = *lineAt;
  int handle = -1;
  if (isalpha(static_cast<unsigned char>(line[0])) && line[1] == ':') {
    ozu_context_t *ctx = ozu_LookupContextByDrive(line);
    if (ctx == nullptr) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Connection not open for drive: '%s'", line);
      return -1;
    }
    handle = ctx->handle;
    line += 2;
  } else {
    char *p = line;
    while (isdigit(static_cast<unsigned char>(*p)))
      ++p;
    if (*p != ':')
      return 0;
    long id = p == line ? 0 : strtol(line, nullptr, 10);
    if (core_IntOverflows(line) || ozu_LookupConnection(int(id)) == nullptr) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Connection not open for ID: '%s'", line);
      return -1;
    }
    handle = int(id);
    line = p + 1;
  }
  if (ozu_SetCurConnection(handle) < 0)
    return -1;
  while (isBlank(*line))
    ++line;
  *lineAt = line;
  if (*line == '\0') {
    cmdLine[0] = '\0';
    return -1;
  }
  return 0;
}

// A leading sudo: the sudo session begun under the command's copies. The
// rest of the line to run, or null when the command line ends here.
char *runSudo(char *line)
{
  char *l = line;
  int rc = runWithCopies([&] { return ozu_SudoCommand(&l, 4); });
  if (rc < 0 || l == nullptr)
    return nullptr;
  sesskeyset.curContext->commandCount++;
  while (isBlank(*l))
    ++l;
  return l;
}

}  // namespace

int isSetCmd(const char *str)
{
  const char *p = str;
  while (isBlank(*p))
    ++p;
  if (*p == '\0')
    return 0;
  while (*p && !isBlank(*p)) {
    if (*p == '=')
      return 1;
    ++p;
  }
  if (*p == '\0')
    return 0;
  while (isBlank(*p))
    ++p;
  return *p == '=' ? 1 : 0;
}

int syncStartupKeysets(void)
{
  const Keyset &k = sesskeyset;
  const ozu_context_t *c = k.curContext;
  std::vector<std::string> lines;
  auto add = [&](const char *fmt, auto... args) {
    char line[maxcmdbuflen];
    snprintf(line, sizeof line, fmt, args...);
    lines.emplace_back(line);
  };
  add("set agentcount = %d\n", k.agent_count);
  add("set backup = %s", k.backup ? "on" : "off");
  add("set columns=%d\n", k.cols_per_line);
  if (k.cos == 0)
    add("%s", "set cos = auto\n");
  else
    add("set cos = %d\n", k.cos);
  if (c && c->namedCosList)
    add("set coslist = \"%s\"\n", c->namedCosList);
  else
    add("%s", "set coslist = none\n");
  add("set dcreatemode=0%o\n", unsigned(c ? c->dcreateMode : 0));
  add("set family_id=%d\n", c ? c->defaultFamilyID : 0);
  add("set fcreatemode=0%o\n", unsigned(c ? c->fcreateMode : 0));
  add("set iobufsize=%d\n", int(k.iobufsize));
  add("set lines=%d\n", k.lines_per_page);
  add("set copies=%d\n", k.copies);
  add("set promptlen=%d\n", globalDefs.promptLen);
  add("set PS1=\"%s\"\n", k.PS1 ? k.PS1 : "");
  add("set PS2=\"%s\"\n", k.PS2 ? k.PS2 : "");
  add("set promptdirlen=%d\n", globalDefs.promptDirLen);
  add("set pwidth=%d\n", k.pwidth);
  add("set talk=%s\n", k.talk ? "on" : "off");
  add("set wait=%d\n", k.wait);
  // All sent before the first reply is awaited: one round trip, not one
  // per line; each line's replies and outcome are still taken in turn.
  std::vector<const char *> texts;
  std::vector<int> lengths;
  for (const std::string &l : lines) {
    texts.push_back(l.c_str());
    lengths.push_back(int(l.size()) + 1);
  }
  relayBegins();
  ozugw_cli_SendCommands(1, int(lines.size()), texts.data(), lengths.data(), ozu_OzugwdRespHandler,
                         [](void *, int, int rc, int exitCode, uint32_t) {
                           relayEnded(rc, exitCode, false);
                           relayBegins();
                         },
                         nullptr);
  return 0;
}

void ozu_UserCommand(void)
{
  if (!tableReady)
    firstCall();
  for (;;) {
    cmdLine[0] = '\0';
    ozu_CheckListingFile(0);
    listF = outfileFlag && fdOut ? fdOut : ttyOut;
    fflush(listF);
    ozu_context_t *cur = sesskeyset.curContext;
    if (cur && (cur->suFlag == SUMODE_SUDO || cur->suFlag == SUMODE_SUDO_SH))
      sudo_TerminateSudoCommand(cur->suFlag == SUMODE_SUDO);
    loccmdLine[0] = '\0';
    ozu_GetNextCommand();
    if (loccmdLine[0] == '\0')
      return;
    interrupted = 0;
    // Interrupts count for this command's waits from here on, not before.
    quorex_WaitsInterruptible(1);
    if (startExchange() < 0)
      return;
    // Ctrl-C while a slow gateway took the window size or the log line:
    // the user stopped the command before it began, so it is not run.
    if (interrupted.load() > 0) {
      interruptAwaitReport();
      return;
    }
    char *line = loccmdLine;
    while (isBlank(*line))
      ++line;
    if (*line == '\0') {
      cmdLine[0] = '\0';
      return;
    }
    if (*line == '#')
      return;
    curCommandNumber++;
    cur = sesskeyset.curContext;
    if (cur && cur->siteInfo.server_runmode == 2 && line[0] == '!' && line[1] == '!') {
      relay(line);
      return;
    }
    if (*line == '!') {
      ozu_SystemCmd(line + 1);
      return;
    }
    if (takePrefix(&line) < 0)
      return;
    CCmdtab *entry = nullptr;
    int cclen = 0;
    // A set line is recognised before a leading sudo, and the table only
    // after both.
    if (isSetCmd(line)) {
      entry = findRow("set");
      if (entry == nullptr) {
        setExitResult(OZU_EX_USAGE, "*** INTERNAL OZU ERROR: Cannot find SET command\n",
                      OZU_TO_ALL);
        return;
      }
      verb = verbOf(entry);
      verbAbbreviation = entry->abbrev;
    } else {
      if (strncmp(line, "sudo", 4) == 0 && (line[4] == '\0' || isBlank(line[4]))) {
        line = runSudo(line);
        if (line == nullptr)
          return;
      }
      if (findEntry(line, &entry, &cclen) < 0)
        return;
    }
    ozu_handler_t handler = entry ? entry->mgrfunc : nullptr;
    bool known = handler != nullptr;
    // In a sudo shell the gateway authorises every command, relayed or
    // not, before it runs; leaving the session needs no authorisation.
    ozu_context_t *sctx = sesskeyset.curContext;
    if (sctx->suFlag == SUMODE_SUDO_SH && handler != ozu_EndCommand &&
        quor_SuInit(1, 0, sctx->initLogin.principal, sctx->curLogin.principal, line) < 0) {
      char msg[maxcmdbuflen + 64];
      snprintf(msg, sizeof msg, "*** Not authorized to run command: '%s'", line);
      setExitResult(OZU_EX_USAGE, msg, OZU_TO_ALL);
      return;
    }
    if (!known) {
      // No row, or a row the gateway alone runs: the gateway decides.
      verb = entry ? verbOf(entry) : "";
      runWithCopies([&] {
        if (relay(line) == OZUGW_CLI_NOT_HANDLED)
          unrecognized(line);
        return 0;
      });
      return;
    }
    int clientOnly = entry->clientOnly;
    sesskeyset.curContext->commandCount++;
    int rc = runWithCopies([&] {
      int relayed = clientOnly || ozu_GatewayKnownDown() ? OZUGW_CLI_NOT_HANDLED : relay(line);
      // A relay that failed was said; the gateway may have run the command
      // before it failed, so the shell does not run it a second time.
      if (!clientOnly && relayed != OZUGW_CLI_NOT_HANDLED)
        return 0;
      // Interrupted while the gateway decided: the command is not run, as
      // its handler would find its words taken by the interrupt.
      if (!clientOnly && interrupted.load() > 0)
        return 0;
      ozu_GetoptReset();
      return handler(line, cclen);
    });
    if (rc != -2)
      return;
  }
}

int ozu_OzugwdCommand(char *cc, int)
{
  relayBegins();
  int exitCode = 0;
  uint32_t flags = 0;
  int rc = ozugw_cli_SendCommand(1, int(strlen(cc)) + 1, cc, ozu_OzugwdRespHandler, &exitCode,
                                 &flags);
  relayEnded(rc, exitCode);
  return rc;
}

void displayResponse(FILE *file, int len, char *text)
{
  // The text may hold several zero-terminated pieces; none is read past
  // len, so a reply without a terminator is safe.
  if (text != nullptr && len > 0) {
    int start = 0;
    for (int i = 0; i <= len; ++i) {
      if (i == len || text[i] == '\0') {
        if (i > start)
          fputs(core_LinesText(text + start, size_t(i - start)).c_str(), file);
        start = i + 1;
      }
    }
  }
  fflush(file);
}

int ozu_OzugwdRespHandler(uint32_t *flags, uint32_t *syncType, int32_t *len, char **data)
{
  // Three interrupts asked for the end while the gateway still streams: the
  // main thread is here, which is a safe place to end.
  if (ozu_ShutdownRequested()) {
    if (data) {
      free(*data);
      *data = nullptr;
    }
    exitcode = OZU_EX_UNAVAILABLE;
    shutdownOZU();
  }
  char *text = data ? *data : nullptr;
  int n = len && *len > 0 && text != nullptr ? *len : 0;
  uint32_t f = flags ? *flags : 0;
  if (f & CLI_REPLY_LISTING) {
    if (consoleCleanupNeeded) {
      ozu_ConsoleMessage("");
      consoleCleanupNeeded = 0;
    }
    displayResponse(listF, n, text);
  } else if (f & CLI_REPLY_ERROR) {
    if (consoleCleanupNeeded) {
      ozu_ConsoleMessage("");
      consoleCleanupNeeded = 0;
    }
    displayResponse(errFile, n, text);
  } else if (f & CLI_REPLY_STATUS) {
    if (!quietFlag) {
      std::string status(text ? text : "", size_t(n));
      status = status.c_str();
      ozu_ConsoleMessage(core_NameText(status).c_str());
      consoleCleanupNeeded = 1;
    }
  } else if (f & CLI_REPLY_SYNC) {
    uint32_t type = syncType ? *syncType : 0;
    if (type == CLI_SYNC_CHDIR) {
      std::string body(text ? text : "", size_t(n));
      body = body.c_str();
      size_t a = body.find_first_not_of(" \t\n");
      size_t b = a == std::string::npos ? a : body.find_first_of(" \t\n", a);
      std::string num = a == std::string::npos ? "" : body.substr(a, b - a);
      size_t c = b == std::string::npos ? b : body.find_first_not_of(" \t\n", b);
      size_t d = c == std::string::npos ? c : body.find_first_of("\t\n", c);
      std::string path = c == std::string::npos ? "" : body.substr(c, d - c);
      // The slot number indexes ten working directories: only 0-9 count.
      if (num.size() == 1 && isdigit(static_cast<unsigned char>(num[0])) && !path.empty()) {
        int slot = num[0] - '0';
        if (debug >= 1)
          fprintf(listF, "/debug/%s: Setting wd[%d] to '%s'\n", "ozu_OzugwdRespHandler", slot,
                  path.c_str());
        setcwdQUOR(&sesskeyset, slot, path.c_str(), 0);
      }
    } else {
      ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                 "*** %s: received unrecognized <sync> message type %u from ozugwd\n",
                 "ozu_OzugwdRespHandler", type);
    }
  }
  if (data) {
    free(*data);
    *data = nullptr;
  }
  return 0;
}
