// The 130 rows of the command table in the dispatcher's order, as the
// shell's users know them: abbreviation, full name (a quote stands for one
// optional digit), client-only flag and handler, under the family that
// exports the row (NS namespace, XF transfers, SH the shell's own, GW none:
// only the gateway runs the command). A test that links a family defines
// its macro, before including this, to keep the handlers
// (OZU_ROW_HERE); the other families' rows come without them.
#ifndef TESTS_OZU_COMMAND_ROWS_H
#define TESTS_OZU_COMMAND_ROWS_H

#include <gtest/gtest.h>
#include <string.h>

#include "ozu_cmdtab.h"

struct ExpectedRow {
  const char *abbrev;
  const char *full;
  int clientOnly;
  ozu_handler_t handler;  // null for the gateway's rows and other families' rows
  char family;            // 'n', 'x', 's' or 'g'
};

// Entries of an ExpectedRow array: a row with its handler, and a row
// without (another family's, or the gateway's).
#define OZU_ROW_HERE(ab, full, co, h, fam) {ab, full, co, h, fam},
#define OZU_ROW_ELSEWHERE(ab, full, co, fam) {ab, full, co, nullptr, fam},
#ifndef NS
#define NS(ab, full, co, h) OZU_ROW_ELSEWHERE(ab, full, co, 'n')
#endif
#ifndef XF
#define XF(ab, full, co, h) OZU_ROW_ELSEWHERE(ab, full, co, 'x')
#endif
#ifndef SH
#define SH(ab, full, co, h) OZU_ROW_ELSEWHERE(ab, full, co, 's')
#endif
#define GW(ab, full, co) OZU_ROW_ELSEWHERE(ab, full, co, 'g')

#define OZU_EXPECTED_ROWS \
  NS("whoami", "whoami", 0, ozu_WhoAmICommand) \
  SH("verbose", "verbose", 0, ozu_VerboseCommand) \
  SH("vers", "version", 0, ozu_VersionCommand) \
  NS("undel", "undelete", 0, ozu_UndeleteCommand) \
  NS("umask", "umask", 0, ozu_UmaskCommand) \
  NS("trashrm", "trashrm", 0, ozu_TrashRmCommand) \
  NS("trashls", "trashls", 0, ozu_TrashLsCommand) \
  NS("trashfi", "trashfind", 0, ozu_TrashFindCommand) \
  NS("tou", "touch", 0, ozu_TouchCommand) \
  GW("take", "take", 0) \
  SH("swi", "switch", 0, ozu_SetConCommand) \
  SH("sunique", "sunique", 0, ozu_SuniqueCommand) \
  SH("su", "su", 0, ozu_SuCommand) \
  NS("sta", "stage", 0, ozu_StageCommand) \
  XF("st", "store", 1, ozu_MputCommand) \
  SH("showc", "showcon", 1, ozu_ShowConCommand) \
  SH("show", "show", 0, ozu_ShowCommand) \
  SH("shared_mem", "shared_mem", 0, ozu_SharedMemCommand) \
  SH("setdr", "setdrive", 0, ozu_SetDriveCommand) \
  SH("setc", "setcon", 0, ozu_SetConCommand) \
  SH("set", "set", 0, ozu_SetCommand) \
  XF("send", "send", 1, ozu_MputCommand) \
  XF("s", "save", 1, ozu_CputCommand) \
  SH("runique", "runique", 0, ozu_RuniqueCommand) \
  NS("rmdir", "rmdir", 0, ozu_RmdirCommand) \
  NS("rm", "rm", 0, ozu_RmCommand) \
  NS("ren", "rename", 0, ozu_RenameCommand) \
  NS("rem", "remove", 0, ozu_RmdirCommand) \
  XF("rec", "recv", 1, ozu_GetCommand) \
  XF("rep", "replace", 1, ozu_MputCommand) \
  NS("rd", "rd", 0, ozu_RmdirCommand) \
  SH("r", "r", 1, ozu_HistSCommand) \
  SH("q", "quit", 1, ozu_EndCommand) \
  NS("pwd", "pwd'", 0, ozu_PwdCommand) \
  NS("purge", "purge", 0, ozu_PurgeCommand) \
  SH("prompt", "prompt", 0, ozu_PromptCommand) \
  SH("progress", "progress", 0, ozu_ProgressCommand) \
  NS("punl", "punlock", 0, ozu_PurgeUnlockCommand) \
  NS("plo", "plock", 0, ozu_PurgeLockCommand) \
  XF("p", "put", 1, ozu_PutCommand) \
  SH("out", "out", 1, ozu_OutCommand) \
  SH("open", "open", 0, ozu_OpenCommand) \
  NS("newgrp", "newgrp", 0, ozu_NewGrpCommand) \
  NS("newa", "newacct", 0, ozu_NewacctCommand) \
  NS("mv", "mv", 0, ozu_MvCommand) \
  XF("mput", "mput", 0, ozu_MputCommand) \
  NS("move", "move", 0, ozu_MvCommand) \
  NS("mkd", "mkdir", 0, ozu_MkdirCommand) \
  NS("mig", "migrate", 0, ozu_MigrateCommand) \
  XF("mget", "mget", 1, ozu_MgetCommand) \
  NS("me", "merge", 0, ozu_MergeCommand) \
  NS("mdel", "mdelete", 0, ozu_MdelCommand) \
  NS("md5", "md5", 0, ozu_MD5Command) \
  NS("md", "md", 0, ozu_MkdirCommand) \
  NS("lstrash", "lstrash", 0, ozu_TrashLsCommand) \
  SH("lssi", "lssites", 1, ozu_LsSiteCommand) \
  NS("lsjunc", "lsjunctions", 0, ozu_LsJunctionsCommand) \
  NS("lshash", "lshash", 0, ozu_HashListCommand) \
  NS("lsfiles", "lsfileset", 0, ozu_LsFilesetCommand) \
  NS("lsfset", "lsfset", 0, ozu_LsFilesetCommand) \
  GW("lsexp", "lsexp", 0) \
  NS("lscos", "lscos", 0, ozu_LsCosCommand) \
  SH("lscon", "lsconnections", 0, ozu_ShowConCommand) \
  GW("lsacl", "lsacl", 0) \
  NS("ls", "ls", 0, ozu_ListCommand) \
  SH("lpwd", "lpwd", 1, ozu_LpwdCommand) \
  SH("lmkd", "lmkdir", 1, ozu_LmkdirCommand) \
  SH("lmd", "lmd", 1, ozu_LmkdirCommand) \
  SH("log", "log", 1, ozu_LogCommand) \
  NS("ln", "ln", 0, ozu_LnCommand) \
  SH("lls", "lls", 1, ozu_LlsCommand) \
  SH("lcdl", "lcdls", 1, ozu_LcdLsCommand) \
  SH("lcd", "lcd", 1, ozu_LcdCommand) \
  NS("l", "list", 0, ozu_ListCommand) \
  SH("k", "keep", 0, ozu_KeepCommand) \
  SH("in", "in", 1, ozu_InCommand) \
  SH("idle", "idletime", 0, ozu_SetIdleCommand) \
  NS("id", "id", 0, ozu_IdCommand) \
  SH("hist", "history", 1, ozu_HistoryCommand) \
  SH("help", "help", 0, ozu_HelpCommand) \
  XF("hashver", "hashverify", 0, ozu_HashVerifyCommand) \
  NS("hashupd", "hashupdate", 0, ozu_HashUpdateCommand) \
  NS("hashls", "hashls", 0, ozu_HashListCommand) \
  NS("hashli", "hashlist", 0, ozu_HashListCommand) \
  NS("hashdel", "hashdelete", 0, ozu_HashDeleteCommand) \
  XF("hashcr", "hashcreate", 0, ozu_HashCreateCommand) \
  NS("gro", "groups", 0, ozu_GroupsCommand) \
  SH("glob", "glob", 0, ozu_GlobCommand) \
  GW("give", "give", 0) \
  XF("g", "get", 1, ozu_GetCommand) \
  SH("fr", "free", 0, ozu_FreeCommand) \
  SH("fire", "firewall", 1, ozu_FirewallCommand) \
  NS("find", "find", 0, ozu_FindCommand) \
  GW("expset", "expset", 0) \
  GW("expls", "expls", 0) \
  GW("expfind", "expfind", 0) \
  GW("expdel", "expdelete", 0) \
  SH("ex", "exit", 1, ozu_EndCommand) \
  NS("erase", "erase", 0, ozu_RmCommand) \
  SH("end", "end", 1, ozu_EndCommand) \
  SH("echo", "echo", 0, ozu_EchoCommand) \
  NS("dump", "dump", 0, ozu_DumpCommand) \
  NS("du", "du", 0, ozu_DuCommand) \
  NS("dir", "dir", 0, ozu_ListCommand) \
  NS("del", "delete", 0, ozu_RmCommand) \
  SH("debug", "debug", 0, ozu_DebugCommand) \
  XF("cren", "crename", 0, ozu_CrenameCommand) \
  XF("cput", "cput", 0, ozu_CputCommand) \
  XF("ccp", "ccp", 0, ozu_CcpCommand) \
  XF("cp", "cp", 0, ozu_CpCommand) \
  SH("conn", "connect", 1, ozu_OpenCommand) \
  SH("close", "close", 1, ozu_CloseCommand) \
  NS("chown", "chown", 0, ozu_ChownCommand) \
  NS("chm", "chmod", 0, ozu_ChmodCommand) \
  NS("chgrp", "chgrp", 0, ozu_ChgrpCommand) \
  NS("chcos", "chcos", 0, ozu_ChcosCommand) \
  GW("chacl", "chacl", 0) \
  NS("chacct", "chacct", 0, ozu_ChacctCommand) \
  XF("cget", "cget", 1, ozu_CgetCommand) \
  NS("cdl", "cdls", 0, ozu_CdLsCommand) \
  NS("cd", "cd'", 0, ozu_CdCommand) \
  SH("case", "case", 0, ozu_CaseCommand) \
  SH("cache", "cache", 0, ozu_CacheCommand) \
  XF("c", "copy", 0, ozu_CpCommand) \
  SH("bye", "bye", 1, ozu_EndCommand) \
  SH("bell", "bell", 0, ozu_BellCommand) \
  NS("anno", "annotate", 0, ozu_AnnotateCommand) \
  SH("ado", "adopt", 0, ozu_AdoptCommand) \
  SH("ab", "abort", 0, ozu_AbortCommand) \
  NS("a", "add", 0, ozu_MkdirCommand)


// Each including file gets its own copy, with the handlers it links.
static const ExpectedRow kExpectedRows[] = {OZU_EXPECTED_ROWS};
static const int kExpectedCount = int(sizeof kExpectedRows / sizeof kExpectedRows[0]);

// The rows a family exports are the expected rows of that family, each
// once, with its full name, client-only flag and handler; ab_len is left
// for the dispatcher.
[[maybe_unused]] static void expectFamilyRows(const ozu_cmdrows_t &exported, char family)
{
  const ExpectedRow *expected = kExpectedRows;
  const int count = kExpectedCount;
  int mine = 0;
  for (int i = 0; i < count; ++i) {
    if (expected[i].family != family)
      continue;
    ++mine;
    int found = 0;
    for (int r = 0; r < exported.count; ++r) {
      const CCmdtab &row = exported.rows[r];
      if (strcmp(row.abbrev, expected[i].abbrev) != 0)
        continue;
      ++found;
      EXPECT_STREQ(row.fullcmd, expected[i].full) << expected[i].abbrev;
      EXPECT_EQ(row.clientOnly, expected[i].clientOnly) << expected[i].abbrev;
      EXPECT_EQ(row.mgrfunc, expected[i].handler) << expected[i].abbrev;
      EXPECT_EQ(row.ab_len, 0) << expected[i].abbrev;
    }
    EXPECT_EQ(found, 1) << expected[i].abbrev;
  }
  EXPECT_EQ(exported.count, mine) << "rows of other families, or a row twice";
}

#endif
