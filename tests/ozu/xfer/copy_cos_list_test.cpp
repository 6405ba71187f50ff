// The COS id lists of crename's filters.
#include <gtest/gtest.h>

#include "xfer_commands.h"

namespace {

// Checks that comma-separated ids fill an array of 16 and are counted, while null, zero, an empty
// middle item, a non-number or an oversized number gives -1.
TEST(OzuCrenameCosList, ParsesUpToSixteen)
{
  int list[16];
  EXPECT_EQ(parseCosString(nullptr, list), -1);
  EXPECT_EQ(parseCosString("", list), 0);
  EXPECT_EQ(parseCosString("5,6", list), 2);
  EXPECT_EQ(list[1], 6);
  EXPECT_EQ(parseCosString("5,", list), 1);
  EXPECT_EQ(parseCosString("5,,6", list), -1);
  EXPECT_EQ(parseCosString("0,1", list), -1);
  EXPECT_EQ(parseCosString("5,x", list), -1);
  // The seventeenth id is dropped without an error.
  EXPECT_EQ(parseCosString("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17", list), 16);
  EXPECT_EQ(list[15], 16);
  EXPECT_EQ(parseCosString("99999999999", list), -1);
}

}  // namespace
