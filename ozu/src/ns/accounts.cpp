// Site accounts: newacct and chacct; and the commands whose client side
// does nothing (md5, the hash and trash commands, undelete).
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ns_commands.h"
#include "ozu_cmdframe.h"
#include "core_nametext.h"
#include "ozu_context.h"
#include "ozu_drive.h"
#include "core_errors.h"
#include "ozu_glob.h"
#include "ozu_log.h"
#include "ozuvars.h"
#include "quor_api.h"

// Shows and sets the account a session charges to, and moves existing objects to another account.
// Both commands turn away sites with Unix-style accounting before they parse anything. newacct
// sets the account at the gateway first and then writes the id into the command's context and the
// session's, so a refused change leaves both as they were. chacct resolves its target once into
// newAcct, which the match handler and the walk callback both read, so it has to be set before the
// first path is expanded.
acct_rec_t newAcct = 0;

namespace {

// Returns 1 when the current connection's site has accounting style 1. Without a keyset or context
// it returns 0, so the commands carry on.
int checkUnixStyleAccounting()
{
  ozu_context_t *ctx = keyset ? keyset->curContext : nullptr;
  if (ctx && ctx->siteInfo.accounting_style == 1) {
    if (debug >= 1)
      fprintf(listF, "/debug/site info acct style=Unix-style accounting\n");
    return 1;
  }
  return 0;
}

void newacctUsage()
{
  fprintf(listF, "Usage: newa[cct]  [-?] [account ID | accountName]\n");
  fprintf(listF, "  -?  this text\n");
  fprintf(listF, "  With no account the current one and those you may charge are shown.\n");
}

void chacctUsage()
{
  fprintf(listF, "Usage: chac[ct] [-R] newacct path ...\n");
  fprintf(listF, "  -R  descend directories\n");
}

// Prints one line per account with the id zero-padded to eight digits, so 42 shows as 00000042.
// Code -5006 is passed over in silence, while other nonzero codes are reported. The list pointer
// starts null, so the final free is harmless when the call hands nothing back.
void listAvailableAcids()
{
  int count = 0;
  acct_list_t *list = nullptr;
  int rc = quorex_GetAcctList(&count, &list);
  if (rc == 0) {
    for (int i = 0; i < count; ++i)
      fprintf(listF, "   %.8d[%s]\n", int(list[i].accountId),
              core_NameText(list[i].acctName, sizeof list[i].acctName).c_str());
  } else if (rc != -5006) {
    ozu_StorageError(OZU_EX_OK, rc, "listAvailableAcids", "quorex_GetAcctList");
  }
  free(list);
}

// The current account's name, as shown.
std::string currentName()
{
  // A failed lookup gives an empty name, so the caller prints empty parentheses rather than
  // whatever the call left in the buffer.
  char name[QUOR_ACCT_NAME_MAX + 1] = "";
  if (quor_GetAcctName(name) < 0)
    name[0] = '\0';
  return core_NameText(name, sizeof name);
}

// Walk callback for chacct -R. Types 129 and 131 are files and hard links and 132 is a directory,
// going by the -f and -d tests of annotate; other types are left alone. It returns 0 even after a
// failed change, so an error is reported but not passed back to the walk.
int chacctEntCallback(ns_DirEntry_t *ent, int, const char *, const char *fullPath)
{
  uint32_t type = ent->Attrs.Type;
  if (type != 129 && type != 131 && type != 132)
    return 0;
  // Spares a server call for an entry that already has the target account.
  if (ent->Attrs.Account == newAcct)
    return 0;
  if (debug >= 2)
    fprintf(listF, "/debug/changing account for %s from %ld to %ld\n", core_NameText(fullPath).c_str(),
            long(ent->Attrs.Account), long(newAcct));
  int rc = ozu_EioRetry([&] { return quor_Chacct(fullPath, newAcct); });
  if (rc < 0)
    ozu_StorageError(OZU_EX_IOERR, rc, "quor_Chacct", fullPath);
  return 0;
}

struct chacctOpts {
  bool recursive = false;
};
const ozu_optdecl_t<chacctOpts> chacctRows[] = {
    {"R", nullptr, OZU_ARG_NONE, &chacctOpts::recursive, nullptr, nullptr},
};

// The current account, as newacct alone (bare) or with only options says
// it, and those the user may charge.
void showAccounts(bool bare, const ozu_context_t *ctx)
{
  // Without a context the id is shown as 0.
  const long id = long(ctx ? ctx->curLogin.acctId : 0);
  if (bare)
    ozu_Report(OZU_EX_OK, OZU_TO_ALL, "Current account is: %ld(%s)\n", id, currentName().c_str());
  else
    ozu_Report(OZU_EX_OK, OZU_TO_ALL, "Current account id: %ld (%s)", id, currentName().c_str());
  listAvailableAcids();
}

}  // namespace

// A word that begins with a digit is taken as an account id, anything else as a name. The result
// is 0 on every path, so failures show in the messages and not in the return value.
int ozu_NewacctCommand(char *cc, int cclen)
{
  if (checkUnixStyleAccounting()) {
    fprintf(stderr, "This site does not use site accounting; the `newacct' command is unavailable\n");
    return 0;
  }
  ozu_cmd_t cmd(cc, cclen);
  ozu_context_t *ctx = keyset ? keyset->curContext : nullptr;
  if (cmd.argc == 0) {
    showAccounts(true, ctx);
    return 0;
  }
  ozu_CmdNoOptions(&cmd, {OZU_BAD_USAGE, OZU_BAD_SKIP, newacctUsage, false});
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_ENDS) < 0)
    return 0;
  char *word = ozu_CmdNextName(&cmd);
  if (word == nullptr) {
    showAccounts(false, ctx);
    return 0;
  }
  // A further name is reported but does not stop the change to the first one.
  if (char *extra = ozu_CmdNextName(&cmd))
    ozu_ExtraObjectsMsg(extra);
  // Starts as the current id, so that when the gateway takes a name whose code cannot be looked
  // up, the contexts keep the id they had.
  acct_rec_t id = ctx ? ctx->curLogin.acctId : 0;
  char name[QUOR_ACCT_NAME_MAX + 1] = "";
  if (isdigit(static_cast<unsigned char>(word[0]))) {
    // strtoul can return its maximum for a valid number too, so overflow shows in errno, which
    // must be cleared beforehand. 4294967295 is accepted and 4294967296 is refused, by errno or by
    // the comparison depending on the width of unsigned long.
    errno = 0;
    char *end = nullptr;
    unsigned long v = strtoul(word, &end, 10);
    if (end == word || errno != 0 || v > 0xffffffffUL) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Invalid new account ID: `%s'", word);
      return 0;
    }
    acct_rec_t want = acct_rec_t(v);
    int rc = ozu_EioRetry([&] { return quor_SetAcct(want); });
    if (rc < 0) {
      ozu_StorageError(OZU_EX_USAGE, rc, verb, "");
      return 0;
    }
    id = want;
    rc = quor_GetAcctName(name);
    // The account has already been changed here, so a missing name is reported and the new id is
    // still recorded below, with an empty name in the closing message.
    if (rc < 0) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL,
                 "*** %s: error (%d) obtaining account name after setting new account ID '%d'\n",
                 "ozu_NewacctCommand", rc, int(want));
      name[0] = '\0';
    }
  } else {
    snprintf(name, sizeof name, "%.128s", word);
    int rc = quor_SetAcctByName(name);
    if (rc < 0) {
      ozu_StorageError(OZU_EX_USAGE, rc, verb, "");
      return 0;
    }
    acct_rec_t code = 0;
    rc = quor_AcctNameToCode(name, nullptr, &code);
    if (rc < 0) {
      // The gateway took the name; an id we cannot learn is not made up.
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** %s: error (%d) converting account name '%s' to ID!",
                 "ozu_NewacctCommand", rc, name);
    } else {
      id = code;
    }
  }
  // ctx is this command's copy; the next command copies the session's.
  if (ctx)
    ctx->curLogin.acctId = id;
  if (sesskeyset.curContext && sesskeyset.curContext != ctx)
    sesskeyset.curContext->curLogin.acctId = id;
  ozu_Report(OZU_EX_OK, OZU_TO_ALL, "Current account ID is now %ld(%s)", long(id), name);
  return 0;
}

// The first name is the account and the second begins the paths; fewer than two is an error.
// Returns 1 on every path.
int ozu_ChacctCommand(char *cc, int cclen)
{
  if (checkUnixStyleAccounting()) {
    fprintf(stderr, "This site does not use site accounting; the `chacct' command is unavailable\n");
    return 1;
  }
  ozu_cmd_t cmd(cc, cclen);
  if (cmd.argc == 0) {
    chacctUsage();
    return 1;
  }
  chacctOpts opt;
  ozu_CmdOptions(&cmd, chacctRows, {OZU_BAD_STDERR, OZU_BAD_SKIP, nullptr, false}, &opt);
  cmd.recurse = opt.recursive;
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return 1;
  char *acctWord = ozu_CmdNextName(&cmd);
  char *word = acctWord ? ozu_CmdNextName(&cmd) : nullptr;
  if (word == nullptr) {
    missingObjectsMsg();
    return 1;
  }
  char account[QUOR_ACCT_NAME_MAX + 1];
  snprintf(account, sizeof account, "%.128s", acctWord);
  if (isdigit(static_cast<unsigned char>(account[0]))) {
    newAcct = acct_rec_t(strtoul(account, nullptr, 10));
  } else {
    acct_rec_t code = 0;
    if (quor_AcctNameToCode(account, nullptr, &code) < 0) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL,
                 "*** %s: Unable to lookup account ID for account name '%s'", "ozu_ChacctCommand",
                 account);
      return 1;
    }
    newAcct = code;
  }
  std::vector<std::string> dirs;
  ozu_each_t how;
  how.absolute = true;
  // A matched directory gets the new account here like any other match, and is also remembered so
  // that done can descend into it.
  how.match = [&](const globstruct_t &g) {
    if (g.dir)
      dirs.push_back(g.name);
    if (debug >= 1)
      fprintf(listF, "/debug/changing account for %s to %ld\n", core_NameText(g.name).c_str(), long(newAcct));
    int rc = ozu_EioRetry([&] { return quor_Chacct(g.name, newAcct); });
    if (rc < 0)
      ozu_StorageError(OZU_EX_STORAGE, rc, verb, g.name);
  };
  // Remembered directories are walked with -R alone, and an interrupt keeps further walks from
  // starting. Clearing the list keeps another call of done from walking them again.
  how.done = [&] {
    if (opt.recursive)
      for (const std::string &d : dirs)
        if (!interrupted)
          ozu_CmdWalk(&cmd, d.c_str(), chacctEntCallback, nullptr, nullptr);
    dirs.clear();
  };
  ozu_CmdEachMatch(&cmd, word, how);
  return 1;
}

int ozu_MD5Command(char *, int)
{
  fprintf(listF, "ozu_MD5Command entered - need some code!\n");
  return 0;
}

// The gateway serves these; the client has nothing to add.
int ozu_HashUpdateCommand(char *, int) { return 0; }
int ozu_HashListCommand(char *, int) { return 0; }
int ozu_HashDeleteCommand(char *, int) { return 0; }
int ozu_TrashFindCommand(char *, int) { return 0; }
int ozu_TrashLsCommand(char *, int) { return 0; }
int ozu_TrashRmCommand(char *, int) { return 0; }
int ozu_UndeleteCommand(char *, int) { return 0; }
