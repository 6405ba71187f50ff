// Wildcard expansion of local names and the one-name matcher.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "brix_run.h"
#include "brix_test_util.h"

namespace {

// Checks wildcard expansion against a real directory and the matcher against a table of strings.
// The fixture creates files, directories, a FIFO and a symbolic link, some with wildcard
// characters in their names. Its glob() method runs init, expansion and sort, then copies the
// names and object types out of the global result table before freeing the strings. typeOf()
// answers from the types of the latest glob() call only, so it has to be asked before the next
// pattern is run.
class Glob : public ::testing::Test {
 protected:
  void SetUp() override {
    resetBrixState();
    for (const char* f : {"a", "b.txt", ".profile", "x1/y", "x2/z", "abc", "[abc", "a*b"})
      writeFileAt(dir / f, "data");
    mkfifo((dir / "fifo").c_str(), 0644);
    symlink("x1", (dir / "lx").c_str());
  }
  // The results of one pattern, relative to the test directory, sorted.
  std::vector<std::string> glob(const std::string& pattern) {
    brix_GlobInit(&brix_run);
    brix_Glob(&brix_run, (dir.path + "/" + pattern).c_str(), BRIX_LOCAL_FILE);
    brix_GlobSort(&brix_run);
    std::vector<std::string> names;
    for (long i = 0; i < brix_run.mem.brix_glob_inx; i++) names.push_back(std::string(brix_run.mem.brix_globv[i].filename).substr(dir.path.size() + 1));
    kinds.clear();
    for (long i = 0; i < brix_run.mem.brix_glob_inx; i++) {
      kinds[brix_run.mem.brix_globv[i].filename] = brix_run.mem.brix_globv[i].object_type;
      free(brix_run.mem.brix_globv[i].filename);  // results belong to whoever takes them
    }
    return names;
  }
  // The types are stored under full paths, so the directory is put back in front. 99 means the
  // last pattern did not return that name.
  uint32_t typeOf(const std::string& rel) {
    auto it = kinds.find(dir.path + "/" + rel);
    return it == kinds.end() ? 99 : it->second;
  }
  TempDir dir;
  std::map<std::string, uint32_t> kinds;
};

using names = std::vector<std::string>;

}  // namespace

// The rows fix the less usual rules: a star matches .profile but not "." or "..", which need a
// pattern that starts with a dot. An unclosed "[abc" stands for itself, and a leading "-" or "]"
// inside brackets does not match that character.
TEST(Match, Table) {
  struct row {
    const char* str;
    const char* pat;
    int want;
  } rows[] = {
      {".profile", "*", 1}, {".", "*", 0}, {"..", "*", 0}, {".", ".*", 1}, {"..", ".*", 1},
      {"b", "[a-c]", 1}, {"d", "[a-c]", 0}, {"-", "[-a]", 0}, {"a", "[-a]", 1}, {"[abc", "[abc", 1},
      {"a", "a*", 1}, {"a", "a**", 0}, {"abc", "a**", 1}, {"ab", "a?", 1}, {"a", "a?", 0},
      {"x.c", "*.{c,h}", 1}, {"x.h", "*.{c,h}", 1}, {"x.o", "*.{c,h}", 0}, {"a{b", "a\\{b", 1},
      {"abc", "{a,x}{b,y}c", 1}, {"xyc", "{a,x}{b,y}c", 1}, {"]", "[]]", 0},
  };
  for (const row& r : rows) EXPECT_EQ(brix_Match(&brix_run, r.str, r.pat), r.want) << r.str << " " << r.pat;
  // A pattern built to backtrack without end gives up rather than hang.
  std::string s(60, 'a');
  // The string has no b, so 0 is also the true answer; the point is that the call returns soon in
  // spite of the many ways to share 60 letters among the stars.
  EXPECT_EQ(brix_Match(&brix_run, s.c_str(), "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b"), 0);
}

TEST_F(Glob, Expansion) {
  EXPECT_EQ(glob("*"), (names{".profile", "[abc", "a", "a*b", "abc", "b.txt", "lx", "x1", "x2"}));
  EXPECT_EQ(typeOf("x1"), BTO_DIRECTORY);
  EXPECT_EQ(typeOf("lx"), BTO_SYMLINK);
  // x2 holds only z, so x2/y is left out silently; the exit code is still 0 afterwards.
  EXPECT_EQ(glob("x*/y"), (names{"x1/y"}));
  EXPECT_EQ(glob("[abc"), (names{"[abc"}));
  EXPECT_EQ(glob("a"), (names{"a"}));
  EXPECT_EQ(brix_run.brix_exit_code, 0);
  EXPECT_EQ(glob("fifo"), (names{"fifo"}));
  // Named without wildcards, the FIFO is kept, but with an unknown type.
  EXPECT_EQ(typeOf("fifo"), BTO_UNKNOWN);
  EXPECT_EQ(glob("f*"), names{});  // a FIFO matched by a wildcard is dropped
}

// A brace alternative that does not exist sets exit code 72, yet the one that does is still
// returned. An unclosed brace yields nothing and code 64; the reset in between keeps the first
// code from carrying over.
TEST_F(Glob, MissingAlternativeIsReported) {
  EXPECT_EQ(glob("{a,nothere}"), (names{"a"}));
  EXPECT_EQ(brix_run.brix_exit_code, 72);
  resetBrixState();
  EXPECT_EQ(glob("{a,b"), names{});
  EXPECT_EQ(brix_run.brix_exit_code, 64);
}

TEST_F(Glob, FollowingLinksAndNoGlob) {
  // With this flag lx takes the type of its target x1, a directory, where Expansion sees a
  // symbolic link.
  brix_run.opt.brix_option_flags = BRIX_OPT_FOLLOW_LINKS;
  glob("l*");
  EXPECT_EQ(typeOf("lx"), BTO_DIRECTORY);
  brix_run.opt.brix_option_flags = BRIX_OPT_NOGLOB;
  EXPECT_EQ(glob("a*b"), (names{"a*b"}));
}

// 600 times 8 characters makes a pattern of over 4800 bytes, which must end in no results and exit
// code 70.
TEST_F(Glob, OverlongPatternIsRefusedNotOverrun) {
  std::string deep;
  for (int i = 0; i < 600; i++) deep += "dirname/";
  EXPECT_EQ(glob(deep + "*"), names{});
  EXPECT_EQ(brix_run.brix_exit_code, 70);
}
