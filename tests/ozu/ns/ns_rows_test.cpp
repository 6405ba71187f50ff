// The namespace family's rows of the command table, linked without the
// shell program: the family alone must name its commands right.
#include <gtest/gtest.h>

#include "command_rows.h"
#include "ns_commands.h"

namespace {

#define NS(ab, full, co, h) OZU_ROW_HERE(ab, full, co, h, 'n')
#define XF(ab, full, co, h) OZU_ROW_ELSEWHERE(ab, full, co, 'x')
#define SH(ab, full, co, h) OZU_ROW_ELSEWHERE(ab, full, co, 's')
#define GW(ab, full, co) OZU_ROW_ELSEWHERE(ab, full, co, 'g')
const ExpectedRow kRows[] = {OZU_EXPECTED_ROWS};

TEST(NsCommandRows, AreTheNamespaceRowsOfTheTable)
{
  expectFamilyRows(ozu_NsCmdRows, 'n', kRows, int(sizeof kRows / sizeof kRows[0]));
}

}  // namespace
