// A rename whose answer never came, judged from a look at both names.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ozu_misc.h"

namespace {

TEST(RenameOutcome, BothLooksDecideAndAnythingElseIsUnknown)
{
  struct {
    const char* name;
    int from, to;  // what a look at each name answers
    int outcome;
  } cases[] = {
      {"source gone, target there", -2, 0, 1},
      {"source still there", 0, 0, 0},
      {"source still there, target gone", 0, -2, 0},
      {"both gone", -2, -2, -1},
      {"source gone, target not looked at", -2, -5000, -1},
      {"no answer for the source", -5000, 0, -1},
      {"source refused", -13, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, int> looks = {{"from", c.from}, {"to", c.to}};
    int asked = 0;
    auto lstat = [&](const char* p) {
      ++asked;
      return looks.at(p);
    };
    EXPECT_EQ(ozu_RenameOutcome(lstat, "from", "to"), c.outcome);
    // The target is looked at only when the source is gone.
    EXPECT_EQ(asked, c.from == -2 ? 2 : 1);
  }
}

}  // namespace
