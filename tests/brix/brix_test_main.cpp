// The unit tests share the process's one run record: every test starts from
// the start-up state, whatever the one before it left, so the program passes
// whole as well as one test at a time.
#include <gtest/gtest.h>

#include "brix_test_util.h"

namespace {
struct FreshRun : testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { resetBrixState(); }
};
}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshRun);
  return RUN_ALL_TESTS();
}
