// Word splitting, keyword options, option/object parsing and flag words.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ozu_context.h"
#include "ozu_tokens.h"
#include "ozuvars.h"

namespace {

// Checks how a command line is cut into words and how a keyword option is found among them. The
// splitter takes a writable buffer, so the text is first copied into one and terminated. The
// keyword cases split their text the same way, parse from a given index, and compare the result,
// the next index and what the handler received.
std::vector<std::string> words(const std::string &text)
{
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  int argc = -1;
  char **argv = ozu_MakeArgv(buf.data(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i)
    out.push_back(argv[i]);
  // A text without words gives a null vector, not an empty one.
  EXPECT_EQ(argv == nullptr, argc == 0);
  if (argv) {
    EXPECT_EQ(argv[argc], nullptr);
  }
  ozu_FreeArgv(argv);
  return out;
}

using W = std::vector<std::string>;

TEST(MakeArgv, SplitsQuotesAndEscapes)
{
  EXPECT_EQ(words(""), W{});
  EXPECT_EQ(words("  \t "), W{});
  EXPECT_EQ(words("ls -l  dir"), (W{"ls", "-l", "dir"}));
  // The backslash keeps the blank from splitting and itself stays in the word.
  EXPECT_EQ(words("A\\ B"), W{"A\\ B"});
  EXPECT_EQ(words("'it''s'"), (W{"it", "s"}));
  // A quote that is never closed still adds a word, here an empty one.
  EXPECT_EQ(words("abc\""), (W{"abc", ""}));
  EXPECT_EQ(words("cos=\"a b\""), (W{"cos=", "a b"}));
  EXPECT_EQ(words("\"x y\"z"), (W{"x y", "z"}));
  EXPECT_EQ(words("\"it's\" ok"), (W{"it's", "ok"}));
}

TEST(MakeArgv, EmptyQuotesKeepWhatFollows)
{
  EXPECT_EQ(words("a \"\" b"), (W{"a", "", "b"}));
  EXPECT_EQ(words("'' tail"), (W{"", "tail"}));
  EXPECT_EQ(words("x\"\"y"), (W{"x", "", "y"}));
}

std::vector<std::string> calls;
// Returns 7, unlike the parser's own 1 and -2, so the cases can tell that the handler's result is
// passed back.
int record(char *k, char *v)
{
  calls.push_back(std::string(k) + "|" + v);
  return 7;
}

struct kwCase {
  std::string text;
  int index;
  int result;
  int next;
  std::string call;
};

TEST(ParseKeyword, AllFourFormsAndRefusals)
{
  // "cos = 5" takes three words, so next is 3. A missing value gives -2 without a call, and next
  // is 1 after "cos=" but 0 after "cos =". Where no keyword is found, as with an escaped '=', the
  // result is 1 and next stays at the index.
  const kwCase cases[] = {
      {"cos = 5", 0, 7, 3, "cos|5"},   {"cos =5", 0, 7, 2, "cos|5"},
      {"cos= 5", 0, 7, 2, "cos|5"},    {"cos=5 x", 0, 7, 1, "cos|5"},
      {"cos=", 0, -2, 1, ""},          {"cos =", 0, -2, 0, ""},
      {"=5", 0, 1, 0, ""},             {"a\\=b", 0, 1, 0, ""},
      {"ls dir", 0, 1, 0, ""},         {"x cos=1", 1, 7, 2, "cos|1"},
  };
  for (const kwCase &c : cases) {
    std::vector<char> buf(c.text.begin(), c.text.end());
    buf.push_back('\0');
    int argc = 0;
    char **argv = ozu_MakeArgv(buf.data(), &argc);
    calls.clear();
    // Copied before parsing, so that a change made to the word in place would show afterwards.
    std::string before = argv && c.index < argc ? argv[c.index] : "";
    int next = -1;
    int rc = ozu_ParseKeyword(argc, argv, c.index, record, &next);
    EXPECT_EQ(rc, c.result) << c.text;
    EXPECT_EQ(next, c.next) << c.text;
    EXPECT_EQ(calls.empty() ? "" : calls[0], c.call) << c.text;
    if (argv && c.index < argc) {
      EXPECT_EQ(before, argv[c.index]) << "the word is put back: " << c.text;
    }
    ozu_FreeArgv(argv);
  }
}

}  // namespace
