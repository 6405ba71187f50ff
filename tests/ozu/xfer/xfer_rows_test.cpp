// The transfer family's rows of the command table, linked without the
// shell program: the family alone must name its commands right.
#include <gtest/gtest.h>

#include "xfer_commands.h"

#define XF(ab, full, co, h) OZU_ROW_HERE(ab, full, co, h, 'x')
#include "command_rows.h"

TEST(XferCommandRows, AreTheTransferRowsOfTheTable) { expectFamilyRows(ozu_XferCmdRows, 'x'); }
