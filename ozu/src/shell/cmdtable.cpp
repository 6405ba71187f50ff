// The command table: the families' rows laid out in the dispatcher's
// order. The dispatcher takes the first row whose abbreviation is a prefix
// of the typed word, so an abbreviation comes after every row whose
// abbreviation it is a prefix of, and no full name is caught by an earlier
// row (the rows run roughly in reverse alphabetical order).
#include <string.h>

#include <algorithm>
#include <vector>

#include "ns_commands.h"
#include "ozu_dispatch.h"
#include "shell_commands.h"
#include "xfer_commands.h"

CCmdtab OZUCmds[CmdTabSize];

namespace {

// Commands only the gateway runs: the shell relays them and has no
// handler of its own.
const CCmdtab gatewayRows[] = {
    OZU_CMDROW(0, nullptr, "take", "take"),
    OZU_CMDROW(0, nullptr, "lsexp", "lsexp"),
    OZU_CMDROW(0, nullptr, "lsacl", "lsacl"),
    OZU_CMDROW(0, nullptr, "give", "give"),
    OZU_CMDROW(0, nullptr, "expset", "expset"),
    OZU_CMDROW(0, nullptr, "expls", "expls"),
    OZU_CMDROW(0, nullptr, "expfind", "expfind"),
    OZU_CMDROW(0, nullptr, "expdel", "expdelete"),
    OZU_CMDROW(0, nullptr, "chacl", "chacl"),
};
const ozu_cmdrows_t gatewayCmdRows = ozu_CmdRows(gatewayRows);

// The abbreviations in the dispatcher's order.
const char *const kOrder[CmdTabSize] = {
    "whoami", "verbose", "vers", "undel", "umask", "trashrm", "trashls", "trashfi",
    "tou", "take", "swi", "sunique", "su", "sta", "st", "showc",
    "show", "shared_mem", "setdr", "setc", "set", "send", "s", "runique",
    "rmdir", "rm", "ren", "rem", "rec", "rep", "rd", "r",
    "q", "pwd", "purge", "prompt", "progress", "punl", "plo", "p",
    "out", "open", "newgrp", "newa", "mv", "mput", "move", "mkd",
    "mig", "mget", "me", "mdel", "md5", "md", "lstrash", "lssi",
    "lsjunc", "lshash", "lsfiles", "lsfset", "lsexp", "lscos", "lscon", "lsacl",
    "ls", "lpwd", "lmkd", "lmd", "log", "ln", "lls", "lcdl",
    "lcd", "l", "k", "in", "idle", "id", "hist", "help",
    "hashver", "hashupd", "hashls", "hashli", "hashdel", "hashcr", "gro", "glob",
    "give", "g", "fr", "fire", "find", "expset", "expls", "expfind",
    "expdel", "ex", "erase", "end", "echo", "dump", "du", "dir",
    "del", "debug", "cren", "cput", "ccp", "cp", "conn", "close",
    "chown", "chm", "chgrp", "chcos", "chacl", "chacct", "cget", "cdl",
    "cd", "case", "cache", "c", "bye", "bell", "anno", "ado",
    "ab", "a",
};

}  // namespace

int ozu_LayOutCmdTable(const char *const *order, int size, const ozu_cmdrows_t *const *families,
                       int familyCount, CCmdtab *table)
{
  // As many rows as places, each place named once and filled by the one
  // row of its abbreviation: then every row has its place. Sorted, a
  // repeated name sits beside its twin and each place's row is found by
  // halving: every run lays the table out, and comparing each name with
  // every other cost it a twentieth of its start-up.
  int exported = 0;
  for (int f = 0; f < familyCount; ++f)
    exported += families[f]->count;
  if (exported != size)
    return -1;
  auto before = [](const char *a, const char *b) { return strcmp(a, b) < 0; };
  std::vector<const char *> names(order, order + size);
  std::sort(names.begin(), names.end(), before);
  std::vector<const CCmdtab *> rows;
  rows.reserve(size_t(size));
  for (int f = 0; f < familyCount; ++f)
    for (int r = 0; r < families[f]->count; ++r)
      rows.push_back(&families[f]->rows[r]);
  auto rowBefore = [](const CCmdtab *a, const CCmdtab *b) {
    return strcmp(a->abbrev, b->abbrev) < 0;
  };
  std::sort(rows.begin(), rows.end(), rowBefore);
  for (int i = 1; i < size; ++i)
    if (strcmp(names[i - 1], names[i]) == 0 || strcmp(rows[i - 1]->abbrev, rows[i]->abbrev) == 0)
      return -1;
  for (int i = 0; i < size; ++i) {
    auto rowBeforeName = [](const CCmdtab *row, const char *name) {
      return strcmp(row->abbrev, name) < 0;
    };
    auto at = std::lower_bound(rows.begin(), rows.end(), order[i], rowBeforeName);
    if (at == rows.end() || strcmp((*at)->abbrev, order[i]) != 0)
      return -1;
    table[i] = **at;
  }
  return 0;
}

int ozu_AssembleCmdTable(void)
{
  static const ozu_cmdrows_t *const families[] = {&ozu_ShellCmdRows, &ozu_NsCmdRows,
                                                 &ozu_XferCmdRows, &gatewayCmdRows};
  return ozu_LayOutCmdTable(kOrder, CmdTabSize, families, int(sizeof families / sizeof families[0]),
                            OZUCmds);
}
