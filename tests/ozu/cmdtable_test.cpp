// The command table the program lays out from the families' rows: the
// shell's own rows, the whole table in the dispatcher's order, and the
// layout's refusals of a table that is not whole.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ns_commands.h"
#include "ozu_dispatch.h"
#include "shell_commands.h"
#include "xfer_commands.h"

// The program links every family: each row with its handler.
#define NS(ab, full, co, h) OZU_ROW_HERE(ab, full, co, h, 'n')
#define XF(ab, full, co, h) OZU_ROW_HERE(ab, full, co, h, 'x')
#define SH(ab, full, co, h) OZU_ROW_HERE(ab, full, co, h, 's')
#include "command_rows.h"

namespace {

// The order test indexes kExpectedRows up to CmdTabSize, so a differing row count stops the build
// instead of reading past the array.
static_assert(sizeof kExpectedRows / sizeof kExpectedRows[0] == CmdTabSize);

// The handlers are compared as well, so SH has to be defined before command_rows.h is included;
// otherwise every expected shell handler would be null.
TEST(ShellCommandRows, AreTheShellRowsOfTheTable) { expectFamilyRows(ozu_ShellCmdRows, 's'); }

TEST(CommandTable, AssembledInTheDispatchersOrder)
{
  ASSERT_EQ(ozu_AssembleCmdTable(), 0);
  for (int i = 0; i < CmdTabSize; ++i) {
    const CCmdtab &row = OZUCmds[i];
    const ExpectedRow &want = kExpectedRows[i];
    ASSERT_NE(row.abbrev, nullptr) << "row " << i + 1;
    EXPECT_STREQ(row.abbrev, want.abbrev) << "row " << i + 1;
    EXPECT_STREQ(row.fullcmd, want.full) << "row " << i + 1;
    EXPECT_EQ(row.clientOnly, want.clientOnly) << want.abbrev;
    // Gateway rows such as take expect a null handler, so a handler turning up on one fails here
    // too.
    EXPECT_EQ(row.mgrfunc, want.handler) << want.abbrev;
  }
}

int handler(char *, int) { return 1; }

TEST(CommandTable, LayOutTakesEachRowOnceFromItsFamily)
{
  // The rows stand in another order than the order lists below, so a right layout has to come from
  // matching words, not from copying rows through.
  const CCmdtab first[] = {OZU_CMDROW(0, handler, "ab", "abc"), OZU_CMDROW(1, handler, "x", "xyz")};
  const CCmdtab second[] = {OZU_CMDROW(0, nullptr, "q", "quit")};
  const CCmdtab clash[] = {OZU_CMDROW(0, nullptr, "x", "xray")};
  const ozu_cmdrows_t a = {first, 2}, b = {second, 1}, c = {clash, 1};
  // Families a and b hold three rows together. Placing q twice still gives three places for three
  // rows, so comparing counts cannot catch it.
  struct {
    const char *what;
    std::vector<const char *> order;
    std::vector<const ozu_cmdrows_t *> families;
    int rc;
  } cases[] = {
      {"rows of two families interleaved", {"x", "q", "ab"}, {&a, &b}, 0},
      {"a word no family exports", {"x", "q", "zz"}, {&a, &b}, -1},
      {"a word placed twice", {"x", "q", "q"}, {&a, &b}, -1},
      {"a row left out", {"x", "q"}, {&a, &b}, -1},
      {"a word two families export", {"x", "q", "ab"}, {&a, &b, &c}, -1},
      {"more places than rows", {"x", "q", "ab", "zz"}, {&a, &b}, -1},
  };
  for (const auto &k : cases) {
    std::vector<CCmdtab> table(k.order.size());
    EXPECT_EQ(ozu_LayOutCmdTable(k.order.data(), int(k.order.size()), k.families.data(),
                                 int(k.families.size()), table.data()),
              k.rc)
        << k.what;
  }
  // A return of 0 does not show what was laid out, so the good case runs again and its rows are
  // read: x takes the second row of a, q the row of b, ab the first row of a.
  std::vector<CCmdtab> table(3);
  const char *const order[] = {"x", "q", "ab"};
  const ozu_cmdrows_t *const families[] = {&a, &b};
  ASSERT_EQ(ozu_LayOutCmdTable(order, 3, families, 2, table.data()), 0);
  EXPECT_EQ(std::string(table[0].fullcmd) + table[1].fullcmd + table[2].fullcmd, "xyzquitabc");
  EXPECT_EQ(table[0].clientOnly, 1);
  EXPECT_EQ(table[0].mgrfunc, handler);
  EXPECT_EQ(table[1].mgrfunc, nullptr);
}

}  // namespace
