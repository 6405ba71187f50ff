// su and sudo: switching a connection's identity through the gateway and
// back.
#include "ozu_su.h"

#include <ctype.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ozu_cmdframe.h"
#include "ozu_cmdread.h"
#include "ozu_context.h"
#include "ozu_dispatch.h"
#include "ozu_getopt.h"
#include "ozu_idcache.h"
#include "ozu_keyset.h"
#include "ozu_log.h"
#include "core_nametext.h"
#include "ozu_paths.h"
#include "ozu_tokens.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "shell_commands.h"

namespace {

void suUsage(void)
{
  fputs("Usage: su [- | -l | -m] [user | #uid]\n"
        "  -   :  equivalent to \"-l\"\n"
        "  -l  :  full login with target user's environment (deferred implementation)\n"
        "  -m  :  login with current user's environment (default)\n"
        "\n",
        listF);
}

// The gateway keeps one saved identity, the one of the log-in, and the end
// of any switch brings that one back: a switch made while a su is in force
// could not end where the shell would show it. It is refused.
bool refuseNested(const ozu_context_t *ctx, const char *what)
{
  if (ctx == nullptr || ctx->suFlag != SUMODE_SU)
    return false;
  ozu_Report(OZU_EX_USAGE, OZU_TO_ALL,
             "*** %s: not allowed while su to %s is in force (end it with quit first)",
           what, ctx->curLogin.principal ? ctx->curLogin.principal : "?");
  return true;
}

void sudoUsage(void)
{
  fputs("Usage: sudo  -K | -k | -l -v \n"
        "   or\n"
        "       sudo [-s] [-u user|#uid] [--] command\n"
        "  -K  :  \"sure kill\" option - invalidate sudo session and remove timestamp\n"
        "  -k  :  invalidate sudo session, but do not remove timestamp\n"
        "  -s  :  SU to the target user, and then run the command. Stays in SU mode\n"
        "  -u  :  target user name or numeric uid. # is required for numeric form \n"
        "  -v  :  validate and extend current sudo session's timestamp\n"
        "\n",
        listF);
}

void freeSavedLogin(ozu_context_t *ctx)
{
  free(ctx->initLogin.principal);
  free(ctx->initLogin.homeDir);
  for (int i = 0; i < OZU_NWD; ++i)
    free(ctx->initLogin.wd[i]);
  memset(&ctx->initLogin, 0, sizeof ctx->initLogin);
}

const char *currentPrincipal(ozu_context_t *ctx)
{
  if (ctx->suFlag != SUMODE_NONE && ctx->initLogin.principal)
    return ctx->initLogin.principal;
  return ctx->curLogin.principal ? ctx->curLogin.principal : "";
}

int suInit(uint32_t sudoFlag, const char *user, long uid, uint32_t flags, const char *cmd)
{
  ozu_context_t *ctx = sesskeyset.curContext;
  int rc = quor_SuInit(sudoFlag, flags, currentPrincipal(ctx), user, cmd);
  if (debug >= 1)
    fprintf(listF, "/debug/SU initialization for %s (%ld) returned %d\n", core_NameText(user).c_str(), uid, rc);
  return rc != 0 ? -1 : 0;
}

// 0, or -1 when the switch was rolled back.
int setNewLoginContext(const char *target, SU_STATES state)
{
  static const char *fn = "sudo_SetNewLoginContext";
  ozu_context_t *ctx = sesskeyset.curContext;
  if (ctx->suFlag == SUMODE_SUDO_SH) {
    free(ctx->curLogin.principal);
    free(ctx->curLogin.homeDir);
    ctx->curLogin.principal = ctx->curLogin.homeDir = nullptr;
  } else {
    // A second su saves the identity in force (the first target's) as the
    // one to come back to; the one saved before goes.
    freeSavedLogin(ctx);
    // The identity in force and its directories move to the saved record.
    for (int i = 0; i < OZU_NWD; ++i) {
      ctx->curLogin.wd[i] = ctx->relflag[i] ? ctx->wd[i] : (ctx->wd[i] ? strdup(ctx->wd[i]) : nullptr);
      ctx->wd[i] = nullptr;
      ctx->relflag[i] = 0;
    }
    ctx->initLogin = ctx->curLogin;
    ctx->curLogin.principal = ctx->curLogin.homeDir = nullptr;
    for (int i = 0; i < OZU_NWD; ++i)
      ctx->curLogin.wd[i] = nullptr;
  }
  ctx->suFlag = state;
  struct passwd *pw = quor_GetPwent();
  if (pw == nullptr) {
    // Without the target's entry the shell cannot act as the target: the
    // switch is ended on both sides and the saved identity comes back.
    ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL,
               "*** %s: quor_Getpwent call failed for runas user <%s>\n", fn, core_NameText(target).c_str());
    sudo_TerminateSudoCommand(1);
    return -1;
  }
  ctx->curLogin.principal = strdup(target);
  ctx->curLogin.homeDir = pw->pw_dir ? strdup(pw->pw_dir) : nullptr;
  ctx->curLogin.uid = int(pw->pw_uid);
  ctx->curLogin.gid = int(pw->pw_gid);
  std::string home = pw->pw_dir ? pw->pw_dir : "/";
  acct_rec_t def = 0, cur = 0;
  int rc = quor_GetAcct(&def, &cur);
  if (rc < 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** %s: Error %d on quor_GetAcct call\n", fn, rc);
  } else {
    ctx->curLogin.acctId = cur;
    ctx->curLogin.defaultAcctId = def;
  }
  rc = setcwdQUOR(&sesskeyset, 0, home.c_str(), 1);
  if (rc < 0) {
    ozu_Report(OZU_EX_OSERR, OZU_TO_ALL, "*** %s: error %d changing to home directory '%s'\n", fn, rc,
               core_NameText(home).c_str());
  }
  ozu_context_t *sys = syskeyset.curContext;
  for (int i = 1; i < OZU_NWD; ++i) {
    if (ctx->relflag[i])
      free(ctx->wd[i]);
    const char *src = sys && sys != ctx ? sys->wd[i] : (sys ? ctx->initLogin.wd[i] : nullptr);
    ctx->wd[i] = src ? strdup(src) : nullptr;
    ctx->relflag[i] = ctx->wd[i] ? 1 : 0;
  }
  return 0;
}

struct suOpts {
  bool l = false, m = false;
};

const ozu_optdecl_t<suOpts> suRows[] = {
    {"l", nullptr, OZU_ARG_NONE, &suOpts::l, nullptr, nullptr},
    {"m", nullptr, OZU_ARG_NONE, &suOpts::m, nullptr, nullptr},
};

// The target and its uid: 0, or -1 after a message.
int resolveTarget(std::string &target, long &uid)
{
  uid = -1;
  if (!target.empty() && target[0] == '#')
    target.erase(0, 1);
  if (target.empty() || !isalpha(static_cast<unsigned char>(target[0]))) {
    uid = strtol(target.c_str(), nullptr, 10);
    target = lookupUname(uid);
  }
  if (uid < 0) {
    uid = lookupUid(target.c_str());
    if (uid < 0) {
      ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "Error looking up UID for '%s'", core_NameText(target).c_str());
      return -1;
    }
  }
  return 0;
}

// su: whether the connection now acts as the target.
bool suCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  suOpts opt;
  for (;;) {
    ozu_CmdOptions(&cmd, suRows, {OZU_BAD_USAGE, OZU_BAD_SKIP, suUsage, OZU_TRACE_SHORT}, &opt);
    // A lone "-" stands for -l wherever the options stand.
    if (ozu_optind >= cmd.argc || strcmp(cmd.argv[ozu_optind], "-") != 0)
      break;
    opt.l = true;
    ++ozu_optind;
  }
  if (opt.l && opt.m) {
    setExitResult(OZU_EX_USAGE, "Cannot specify both -m and -l options", OZU_TO_ALL);
    return false;
  }
  if (!opt.l && !opt.m && cmd.usageShown)
    return false;
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_ENDS) < 0)
    return false;
  ozu_context_t *ctx = sesskeyset.curContext;
  if (refuseNested(ctx, "su"))
    return false;
  std::string target;
  long uid = -1;
  if (cmd.names.empty()) {
    uid = ctx->rootUid;
    target = lookupUname(uid);
  } else {
    target = cmd.names[0];
    if (cmd.names.size() > 1)
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "Extra argument(s) following %s ignored", cmd.names[0]);
  }
  interrupted = 0;
  if (uid < 0 && resolveTarget(target, uid) < 0)
    return false;
  if (debug >= 2)
    fprintf(listF, "/debug/performing SU initialization for %s (%ld)\n", core_NameText(target).c_str(), uid);
  if (suInit(0, target.c_str(), uid, 0, nullptr) < 0) {
    setExitResult(OZU_EX_STORAGE, "(SU) Not authorized", OZU_TO_ALL);
    return false;
  }
  if (debug >= 1)
    fprintf(listF, "/debug/(SU) setting new login context as user %s (%ld)\n", core_NameText(target).c_str(), uid);
  return setNewLoginContext(target.c_str(), SUMODE_SU) == 0;
}

}  // namespace

// A switch that did not happen ends the command line: what follows it on
// the line was meant to run as the target, never as the user in force.
int ozu_SuCommand(char *cc, int cclen)
{
  if (!suCommand(cc, cclen))
    ozu_TermCmdLine();
  return 1;
}

// The command after the sudo options (the options part cut with a NUL
// before it), or null.
static char *sudo_FindSudoCommand(char *text)
{
  char *p = text;
  while (*p == ' ' || *p == '\t')
    ++p;
  bool endOfOptions = false;
  while (*p) {
    if (*p != '-' || endOfOptions) {
      if (p > text)
        p[-1] = '\0';
      return p;
    }
    char *w = p + 1;
    bool valueNext = false;
    for (; *w && *w != ' ' && *w != '\t'; ++w) {
      if (*w == '-') {
        endOfOptions = true;
      } else if (*w == 'a' || *w == 'p' || *w == 'u') {
        if (w[1] == '\0' || w[1] == ' ' || w[1] == '\t')
          valueNext = true;
        else
          while (w[1] && w[1] != ' ' && w[1] != '\t')
            ++w;
      }
    }
    p = w;
    while (*p == ' ' || *p == '\t')
      ++p;
    if (valueNext) {
      while (*p && *p != ' ' && *p != '\t')
        ++p;
      while (*p == ' ' || *p == '\t')
        ++p;
    }
  }
  return nullptr;
}

namespace {

struct sudoOpts {
  uint32_t flags = 0;
  bool shell = false, noCommandOpt = false, lOpt = false;
  const char *target = nullptr;
  int options = 0;  // letters taken, -m included
  int errors = 0;
};

int takeSudo(sudoOpts *o, int letter, const char *arg)
{
  ++o->options;
  switch (letter) {
    case 'i': case 's': o->shell = true; break;
    case 'K': o->flags |= 2; o->noCommandOpt = true; break;
    case 'k': o->flags |= 1; o->noCommandOpt = true; break;
    case 'v': o->flags |= 4; o->noCommandOpt = true; break;
    case 'L': o->lOpt = true; o->noCommandOpt = true; break;
    case 'u': o->target = arg; break;
    case 'm':
      // Known to the scan, never carried out: the command does not run.
      fprintf(listF, "Unknown option: %c\n", letter);
      ++o->errors;
      break;
    default: break;
  }
  return 0;
}

const ozu_optdecl_t<sudoOpts> sudoRows[] = {
    {"apu", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeSudo},
    {"HiKkLmSsv", nullptr, OZU_ARG_NONE, nullptr, nullptr, takeSudo},
};

// sudo: 0 with the command to run in *retCommand (none for a session
// without command), or -1.
int sudoCommand(char **retCommand, int cclen)
{
  static const char *fn = "ozu_SudoCommand";
  ozu_context_t *ctx = sesskeyset.curContext;
  ozu_context_t *in = keyset && keyset->curContext ? keyset->curContext : ctx;
  if (in == nullptr || in->siteInfo.server_runmode != 1) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Command 'sudo' is not implemented on non-QUOR gateway");
    return -1;
  }
  if (ctx->suFlag == SUMODE_SUDO_SH) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** SUDO is not allowed while a sudo-shell session is active");
    return -1;
  }
  if (ctx->suFlag == SUMODE_SUDO) {
    ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** %s: SUDO not allowed within a SUDO session\n", fn);
    return -1;
  }
  if (refuseNested(ctx, "sudo"))
    return -1;
  ozu_cmd_t cmd(*retCommand, cclen, OZU_CMD_LINE);
  char *text = cmd.tail;
  while (*text == ' ' || *text == '\t')
    ++text;
  if (*text == '\0') {
    sudoUsage();
    return -1;
  }
  char *command = text;
  sudoOpts opt;
  if (*text == '-') {
    command = sudo_FindSudoCommand(text);
    if (debug >= 2)
      fprintf(listF, "/debug/sudo command strings: args=[%s] cmd=[%s]\n", text,
              command ? command : "");
    if (ozu_CmdWords(&cmd, text) == 0) {
      sudoUsage();
      return -1;
    }
    // An unknown letter or a missing argument never lets the command run.
    opt.errors += ozu_CmdOptions(&cmd, sudoRows, {OZU_BAD_USAGE, OZU_BAD_SKIP, sudoUsage, OZU_TRACE_NONE},
                                 &opt);
    if (opt.options == 0 && cmd.usageShown) {
      if (opt.errors)
        setExitResult(OZU_EX_USAGE, nullptr, OZU_TO_NONE);
      return -1;
    }
    if (opt.noCommandOpt && command != nullptr) {
      setExitResult(OZU_EX_USAGE, "*** -K,-k,-l,-v options do not permit command string\n",
                    OZU_TO_ALL);
      ++opt.errors;
    }
  }
  long uid = -1;
  std::string target = opt.target ? opt.target : "";
  if (opt.target == nullptr) {
    uid = ctx->rootUid;
    target = lookupUname(uid);
    if (debug >= 1)
      fprintf(listF, "%s: using QUOR root uid  '%s'\n", fn, target.c_str());
  }
  if (opt.errors) {
    setExitResult(OZU_EX_USAGE, nullptr, OZU_TO_NONE);
    return -1;
  }
  if (opt.lOpt) {
    fprintf(listF, "NEED SOME CODE TO HANDLE -l OPTION (%s,line %d)\n", __FILE__, __LINE__);
    return -1;
  }
  if (uid < 0 && resolveTarget(target, uid) < 0)
    return -1;
  if (debug >= 2)
    fprintf(listF, "/debug/performing SUDO initialization for %s (%ld)\n", target.c_str(), uid);
  if (suInit(1, target.c_str(), uid, opt.flags, command) < 0) {
    setExitResult(OZU_EX_STORAGE, "(SUDO) Not authorized", OZU_TO_ALL);
    return -1;
  }
  if (debug >= 1)
    fprintf(listF, "/debug/(SUDO) setting new login context as user %s (%ld)\n", target.c_str(), uid);
  if (setNewLoginContext(target.c_str(), SUMODE_SUDO) < 0)
    return -1;
  if (opt.shell)
    ctx->suFlag = SUMODE_SUDO_SH;
  *retCommand = command;
  return 0;
}

}  // namespace

// As su: a sudo that did not switch ends the command line.
int ozu_SudoCommand(char **retCommand, int cclen)
{
  int rc = sudoCommand(retCommand, cclen);
  if (rc < 0)
    ozu_TermCmdLine();
  return rc;
}

void sudo_TerminateSudoCommand(int flag)
{
  static const char *fn = "sudo_TerminateSudoCommand";
  ozu_context_t *ctx = sesskeyset.curContext;
  if (ctx == nullptr)
    return;
  quor_SudoCmdEnd(flag);
  if (!flag)
    return;
  free(ctx->curLogin.principal);
  free(ctx->curLogin.homeDir);
  ctx->curLogin = ctx->initLogin;
  ctx->suFlag = SUMODE_NONE;
  for (int i = 0; i < OZU_NWD; ++i) {
    if (ctx->relflag[i])
      free(ctx->wd[i]);
    ctx->wd[i] = ctx->initLogin.wd[i];
    ctx->relflag[i] = ctx->wd[i] ? 1 : 0;
    ctx->curLogin.wd[i] = nullptr;
  }
  memset(&ctx->initLogin, 0, sizeof ctx->initLogin);
  if (ctx->wd[0] != nullptr) {
    int rc = ozu_EioRetry([&] { return quor_Chdir(ctx->wd[0]); });
    if (rc < 0) {
      ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "%s: error %d CD-ing back to previous directory: %s\n", fn, rc,
                 core_NameText(ctx->wd[0]).c_str());
    }
  }
}
