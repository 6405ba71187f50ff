// The namespace family's rows of the command table, linked without the
// shell program: the family alone must name its commands right.
#include <gtest/gtest.h>

#include "ns_commands.h"

#define NS(ab, full, co, h) OZU_ROW_HERE(ab, full, co, h, 'n')
#include "command_rows.h"

TEST(NsCommandRows, AreTheNamespaceRowsOfTheTable) { expectFamilyRows(ozu_NsCmdRows, 'n'); }
