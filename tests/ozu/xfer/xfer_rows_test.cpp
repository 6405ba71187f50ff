// The transfer family's rows of the command table, linked without the
// shell program: the family alone must name its commands right.
#include <gtest/gtest.h>

#include "command_rows.h"
#include "xfer_commands.h"

namespace {

#define NS(ab, full, co, h) OZU_ROW_ELSEWHERE(ab, full, co, 'n')
#define XF(ab, full, co, h) OZU_ROW_HERE(ab, full, co, h, 'x')
#define SH(ab, full, co, h) OZU_ROW_ELSEWHERE(ab, full, co, 's')
#define GW(ab, full, co) OZU_ROW_ELSEWHERE(ab, full, co, 'g')
const ExpectedRow kRows[] = {OZU_EXPECTED_ROWS};

TEST(XferCommandRows, AreTheTransferRowsOfTheTable)
{
  expectFamilyRows(ozu_XferCmdRows, 'x', kRows, int(sizeof kRows / sizeof kRows[0]));
}

}  // namespace
