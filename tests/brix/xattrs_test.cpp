// The archiver's release of an extended-attributes reply's volume lists.
#include <gtest/gtest.h>
#include <string.h>

#include "brix.h"
#include "xattrs_reply.h"

namespace {

// Under the sanitizer builds a list left behind fails the run as a leak.
TEST(BrixXAttrs, EveryVolumeListIsFreedOnceAndEntriesPastTheCountAreLeftAlone)
{
  quor_xfileattr_t got;
  xattrsReply(&got);
  ASSERT_NE(got.SCAttrib[3].VVAttrib[9].PVList, nullptr);
  pv_list_t stranger{};
  got.SCAttrib[0].VVAttrib[1].PVList = &stranger;  // past level 0's one entry
  brix_FreeXAttrsPVList(&got);
  EXPECT_EQ(got.SCAttrib[0].VVAttrib[0].PVList, nullptr);
  EXPECT_EQ(got.SCAttrib[0].VVAttrib[1].PVList, &stranger);
  for (const auto &vv : got.SCAttrib[3].VVAttrib)
    EXPECT_EQ(vv.PVList, nullptr);
  brix_FreeXAttrsPVList(&got);  // nothing left to free
  brix_FreeXAttrsPVList(nullptr);
}

}  // namespace
