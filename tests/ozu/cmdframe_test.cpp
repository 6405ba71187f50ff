// The command frame of the handlers: option words, keyword settings taken
// out of the words, names until an interrupt, wildcard results, drive
// words and the switch back to the connection a command began on.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ozu_cmdframe.h"
#include "ozu_context.h"
#include "ozu_getopt.h"
#include "ozu_glob.h"
#include "ozuvars.h"
#include "temp_dir.h"

namespace {

std::string drain(FILE *f)
{
  fflush(f);
  std::string text;
  rewind(f);
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    text.append(buf, n);
  rewind(f);
  if (ftruncate(fileno(f), 0) != 0)
    text += "<truncate failed>";
  return text;
}

// Two connections of our own (A: handle 1, B: handle 2), A current, the
// command's keyset a copy of the session's; the listing and error streams
// go to files the test reads.
class Frame : public ::testing::Test {
 protected:
  void SetUp() override
  {
    memset(ctx, 0, sizeof ctx);
    for (int i = 0; i < 2; ++i) {
      ctx[i].handle = i + 1;
      ctx[i].driveLetter = char('A' + i);
      ctx[i].next = i == 0 ? &ctx[1] : nullptr;
    }
    savedList = ozu_connectList;
    ozu_connectList = &ctx[0];
    savedSess = sesskeyset;
    savedKeyset = keyset;
    savedList2 = listF;
    savedErr = errFile;
    savedVerb = verb;
    sesskeyset = Keyset{};
    sesskeyset.curContext = &ctx[0];
    sesskeyset.cols_per_line = 80;
    sesskeyset.copies = 1;
    cmd = sesskeyset;
    keyset = &cmd;
    out = tmpfile();
    err = tmpfile();
    listF = out;
    errFile = err;
    verb = "frame";
    before = exitcode.load();
    exitcode = 0;
    interrupted = 0;
  }
  void TearDown() override
  {
    ozu_connectList = savedList;
    sesskeyset = savedSess;
    keyset = savedKeyset;
    listF = savedList2;
    errFile = savedErr;
    verb = savedVerb;
    exitcode = before;
    interrupted = 0;
    fclose(out);
    fclose(err);
  }
  ozu_context_t ctx[2];
  Keyset cmd;
  ozu_context_t *savedList = nullptr;
  Keyset savedSess, *savedKeyset = nullptr;
  FILE *savedList2 = nullptr, *savedErr = nullptr, *out = nullptr, *err = nullptr;
  const char *savedVerb = nullptr;
  int before = 0;
};

std::string joined(const std::vector<char *> &names)
{
  std::string s;
  for (char *n : names)
    s += (s.empty() ? "" : "|") + std::string(n);
  return s;
}

TEST_F(Frame, KeywordSettingsLeaveTheOtherWordsAsNames)
{
  struct {
    const char *tail;
    int unknown;
    int rc;
    const char *names;
    int columns, copies, exit;
    const char *message;
  } cases[] = {
      {"a b", OZU_KW_UNKNOWN_IS_NAME, 0, "a|b", 80, 1, 0, nullptr},
      {"columns=90 a", OZU_KW_UNKNOWN_IS_NAME, 0, "a", 90, 1, 0, nullptr},
      {"a columns = 91 b copies= 2", OZU_KW_UNKNOWN_IS_NAME, 0, "a|b", 91, 2, 0, nullptr},
      {"a col =92", OZU_KW_UNKNOWN_IS_NAME, 0, "a", 92, 1, 0, nullptr},
      // A setting the keyset does not know is a name, all of its words.
      {"x=1 a", OZU_KW_UNKNOWN_IS_NAME, 0, "x=1|a", 80, 1, 0, nullptr},
      {"x = 1", OZU_KW_UNKNOWN_IS_NAME, 0, "x|=|1", 80, 1, 0, nullptr},
      {"a\\=b", OZU_KW_UNKNOWN_IS_NAME, 0, "a\\=b", 80, 1, 0, nullptr},
      // ... or ends the command where the handler says so.
      {"a x=1", OZU_KW_UNKNOWN_ENDS, -1, "a", 80, 1, 64, "*** `frame': unrecognized keyword x=1"},
      // Missing and bad values end the command; earlier settings stay made.
      {"columns=93 a copies=", OZU_KW_UNKNOWN_IS_NAME, -1, "a", 93, 1, 64,
       "*** `frame': missing value for keyword copies"},
      {"a columns=wide b", OZU_KW_UNKNOWN_IS_NAME, -1, "a", 80, 1, 64,
       "*** `frame': bad value for keyword columns"},
  };
  for (const auto &c : cases) {
    cmd = sesskeyset;
    exitcode = 0;
    std::string line = std::string("verb ") + c.tail;
    {
      ozu_cmd_t f(line.data(), 4);
      EXPECT_EQ(ozu_CmdKeywords(&f, c.unknown), c.rc) << c.tail;
      EXPECT_EQ(joined(f.names), c.names) << c.tail;
    }
    EXPECT_EQ(cmd.cols_per_line, c.columns) << c.tail;
    EXPECT_EQ(cmd.copies, c.copies) << c.tail;
    EXPECT_EQ(sesskeyset.cols_per_line, 80) << "the session keyset is never touched: " << c.tail;
    EXPECT_EQ(exitcode.load(), c.exit) << c.tail;
    std::string text = drain(out);
    if (c.message)
      EXPECT_NE(text.find(c.message), std::string::npos) << c.tail << "\n" << text;
    else
      EXPECT_EQ(text, "") << c.tail;
  }
}

TEST_F(Frame, OptionsThenKeywordsFromTheFirstOtherWord)
{
  static const char *const kw[] = {"on", "off", nullptr};
  std::string line = "fire -cs -off -xyz -q -on a: columns=70 -c";
  ozu_cmd_t f(line.data(), 4);
  std::vector<int> seen;
  int c;
  while ((c = ozu_CmdOption(&f, "cs", kw)) != OZU_OPT_END)
    seen.push_back(c);
  std::vector<int> want = {'c', 's', OZU_OPT_KEYWORD + 1, OZU_OPT_REJECTED, '?', OZU_OPT_KEYWORD};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(ozu_CmdKeywords(&f, OZU_KW_UNKNOWN_IS_NAME), 0);
  EXPECT_EQ(joined(f.names), "a:|-c");
  EXPECT_EQ(cmd.cols_per_line, 70);
}

TEST_F(Frame, StartsEveryCommandAfresh)
{
  ozu_optind = 5;
  std::string line = "ls -R";
  ozu_cmd_t f(line.data(), 2);
  EXPECT_EQ(f.argc, 1);
  EXPECT_EQ(ozu_CmdOption(&f, "R", nullptr), 'R');
  EXPECT_EQ(ozu_CmdOption(&f, "R", nullptr), OZU_OPT_END);
  std::string empty = "ls";
  ozu_cmd_t g(empty.data(), 2);
  EXPECT_EQ(g.argc, 0);
  EXPECT_EQ(ozu_CmdKeywords(&g, OZU_KW_UNKNOWN_IS_NAME), 0);
  EXPECT_EQ(ozu_CmdNextName(&g), nullptr);
}

TEST_F(Frame, NamesStopAtAnInterrupt)
{
  std::string line = "x a b c";
  ozu_cmd_t f(line.data(), 1);
  ASSERT_EQ(ozu_CmdKeywords(&f, OZU_KW_UNKNOWN_IS_NAME), 0);
  ASSERT_STREQ(ozu_CmdNextName(&f), "a");
  interrupted = 1;
  EXPECT_EQ(ozu_CmdNextName(&f), nullptr);
  interrupted = 0;
  EXPECT_STREQ(ozu_CmdNextName(&f), "b");
  EXPECT_STREQ(ozu_CmdNextName(&f), "c");
  EXPECT_EQ(ozu_CmdNextName(&f), nullptr);
}

TEST_F(Frame, DriveWords)
{
  struct {
    const char *word;
    int letter;
  } cases[] = {{"a:", 'a'}, {"B:rest", 'B'}, {"ab", 0}, {":", 0}, {"1:", 0}, {"", 0}};
  for (const auto &c : cases) {
    exitcode = 0;
    EXPECT_EQ(ozu_CmdDriveWord(c.word), c.letter) << c.word;
    std::string text = drain(out);
    EXPECT_EQ(exitcode.load(), 0) << c.word;
    if (c.letter == 0)
      EXPECT_NE(text.find(std::string("*** Not a logical drive: ") + c.word), std::string::npos)
          << c.word << "\n" << text;
    else
      EXPECT_EQ(text, "") << c.word;
  }
}

// A drive prefix leaves its connection current; the end of the command
// brings the first one back, and says so when it cannot (here the library
// knows neither connection, so every switch fails).
TEST_F(Frame, SwitchesBackAtTheEndAndSaysWhenItCannot)
{
  {
    std::string line = "x";
    ozu_cmd_t f(line.data(), 1);
    EXPECT_EQ(f.startHandle, 1);
  }
  EXPECT_EQ(drain(err), "") << "no switch, nothing to restore";
  {
    std::string line = "x";
    ozu_cmd_t f(line.data(), 1);
    sesskeyset.curContext = keyset->curContext = &ctx[1];
  }
  EXPECT_EQ(drain(err), "*** Unable to switch back to previous connection! \n");
  EXPECT_EQ(sesskeyset.curContext, &ctx[1]) << "a failed switch changes nothing";
  sesskeyset.curContext = nullptr;
  {
    std::string line = "x";
    ozu_cmd_t f(line.data(), 1);
    EXPECT_EQ(f.startHandle, -1);
    sesskeyset.curContext = &ctx[1];
    EXPECT_EQ(ozu_CmdSwitchBack(&f), 0) << "nothing remembered, nothing to restore";
  }
  EXPECT_EQ(drain(err), "");
}

TEST_F(Frame, GlobResultsSortedAndReleased)
{
  std::string dir = make_temp_dir("cmdframe");
  ASSERT_FALSE(dir.empty());
  for (const char *n : {"b.txt", "a.txt", "c.dat", "B.txt"})
    std::ofstream(dir + "/" + n) << "x";
  std::string line = "x";
  {
    ozu_cmd_t f(line.data(), 1);
    int n = ozu_CmdGlob(&f, (dir + "/*.txt").c_str(), 0);
    ASSERT_EQ(n, 3);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
      names.push_back(globv[i].name);
    EXPECT_EQ(names, (std::vector<std::string>{dir + "/B.txt", dir + "/a.txt", dir + "/b.txt"}));
    // A second expansion replaces the first.
    EXPECT_EQ(ozu_CmdGlob(&f, (dir + "/*.dat").c_str(), 0), 1);
    EXPECT_EQ(globInx, 1);
  }
  EXPECT_EQ(globInx, 0) << "the frame releases the last result";
  std::filesystem::remove_all(dir);
}

// Each name's matches in sorted order, names in the order typed, a bare
// drive word refused, and nothing more once the command is interrupted.
TEST_F(Frame, EachMatchInOrderUntilInterrupted)
{
  std::string dir = make_temp_dir("cmdframe");
  ASSERT_FALSE(dir.empty());
  for (const char *n : {"b2", "b1", "a3", "a1", "a2", "c1"})
    std::ofstream(dir + "/" + n) << "x";
  std::string line = "x " + dir + "/b* A: " + dir + "/a* " + dir + "/c*";
  struct Case {
    int stopAfter;  // matches seen before an interrupt arrives, -1 none
    bool copyOut;
    std::string want;
  };
  const Case cases[] = {
      {-1, false, "b1 b2 |a1 a2 a3 |c1 |"},
      {-1, true, "b1 b2 |a1 a2 a3 |c1 |"},
      {3, false, "b1 b2 |a1 |"},
      {3, true, "b1 b2 |a1 |"},
      {2, false, "b1 b2 |"},
  };
  for (const Case &c : cases) {
    std::string buf = line;
    ozu_cmd_t f(buf.data(), 1);
    ASSERT_EQ(ozu_CmdKeywords(&f, OZU_KW_UNKNOWN_IS_NAME), 0);
    std::string seen;
    int count = 0;
    ozu_each_t how;
    how.pathtype = 0;
    how.copyOut = c.copyOut;
    how.match = [&](const globstruct_t &g) {
      seen += std::filesystem::path(g.name).filename().string() + " ";
      // The work may expand names again meanwhile.
      if (c.copyOut) {
        EXPECT_EQ(ozu_CmdGlob(&f, (dir + "/c*").c_str(), 0), 1);
      }
      if (++count == c.stopAfter)
        interrupted = 1;
    };
    how.done = [&] { seen += "|"; };
    EXPECT_EQ(ozu_CmdEachMatch(&f, ozu_CmdNextName(&f), how), 0);
    EXPECT_EQ(seen, c.want) << "stop after " << c.stopAfter;
    interrupted = 0;
  }
  EXPECT_EQ(globInx, 0) << "the frame releases the last result";
  std::string said = drain(out) + drain(err);
  EXPECT_NE(said.find("missing path for A:"), std::string::npos) << said;
  EXPECT_EQ(exitcode.load(), 64);
  std::filesystem::remove_all(dir);
}

// A flag of the handler's own ends the command as an interrupt does, and
// the steps around the wildcard can skip a name.
TEST_F(Frame, EachMatchStopsOnTheHandlersFlagAndSkipsNames)
{
  std::string dir = make_temp_dir("cmdframe");
  ASSERT_FALSE(dir.empty());
  for (const char *n : {"a1", "a2", "b1", "c1", "d1"})
    std::ofstream(dir + "/" + n) << "x";
  std::string line = "x " + dir + "/a* " + dir + "/b* " + dir + "/c* " + dir + "/d*";
  int stop = 0;
  std::string seen;
  ozu_cmd_t f(line.data(), 1);
  ASSERT_EQ(ozu_CmdKeywords(&f, OZU_KW_UNKNOWN_IS_NAME), 0);
  ozu_each_t how;
  how.pathtype = 0;
  how.stop = &stop;
  how.expanded = [&](const char *word) { return std::string(word).find("/b*") == std::string::npos; };
  how.globbed = [&](const char *, int n) { return n == 1; };
  how.match = [&](const globstruct_t &g) {
    seen += std::filesystem::path(g.name).filename().string() + " ";
    stop = 1;
  };
  EXPECT_EQ(ozu_CmdEachMatch(&f, ozu_CmdNextName(&f), how), 0);
  EXPECT_EQ(seen, "c1 ") << "a* has two matches, b* is skipped before the wildcard, d* "
                            "comes after the stop";
  EXPECT_EQ(ozu_CmdNextName(&f), nullptr);
  std::filesystem::remove_all(dir);
}

// A command's declared options, as the handlers declare theirs: synonyms,
// arguments, a repeated option kept by a take function, one that checks
// its argument, and keyword options.
struct testOpts {
  bool recursive = false, force = false, ic = false, named = false;
  const char *site = nullptr, *name = nullptr;
  std::vector<std::string> pieces;
  int level = 0;
};

int takePiece(testOpts *o, int letter, const char *arg)
{
  EXPECT_EQ(letter, 'O');
  o->pieces.push_back(arg);
  return 0;
}

int takeLevel(testOpts *o, int, const char *arg)
{
  if (strspn(arg, "0123456789") != strlen(arg)) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** bad level %s", arg);
    return -1;
  }
  o->level = atoi(arg);
  return 0;
}

#define TEST_LETTER_ROWS                                                   \
  {"Rr", nullptr, OZU_ARG_NONE, &testOpts::recursive, nullptr, nullptr},   \
      {"f", nullptr, OZU_ARG_NONE, &testOpts::force, nullptr, nullptr},    \
      {"s", nullptr, OZU_ARG_ONE, nullptr, &testOpts::site, nullptr},      \
      {"O", nullptr, OZU_ARG_ONE, nullptr, nullptr, takePiece},            \
      {"L", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeLevel}

const ozu_optdecl_t<testOpts> letterRows[] = {TEST_LETTER_ROWS};
const ozu_optdecl_t<testOpts> keywordRows[] = {
    TEST_LETTER_ROWS,
    {nullptr, "ic", OZU_ARG_NONE, &testOpts::ic, nullptr, nullptr},
    {nullptr, "name", OZU_ARG_ONE, &testOpts::named, &testOpts::name, nullptr},
};

std::string describe(const testOpts &o)
{
  std::string s;
  auto add = [&](const std::string &w) { s += (s.empty() ? "" : " ") + w; };
  if (o.recursive) add("R");
  if (o.force) add("f");
  if (o.site) add(std::string("s=") + o.site);
  for (const std::string &p : o.pieces) add("O=" + p);
  if (o.level) add("L=" + std::to_string(o.level));
  if (o.ic) add("ic");
  if (o.named) add(std::string("name=") + (o.name ? o.name : "(null)"));
  return s;
}

int usageCalls = 0;
void testUsage(void)
{
  ++usageCalls;
  fputs("usage: x [-Rf] [-s site]\n", listF);
}

TEST_F(Frame, DeclaredOptionsFillTheRecord)
{
  const ozu_optfaults_t warn = {OZU_BAD_WARN, OZU_BAD_WORD, testUsage, OZU_TRACE_NONE};
  const ozu_optfaults_t note = {OZU_BAD_NOTE, OZU_BAD_SKIP, testUsage, OZU_TRACE_NONE};
  const ozu_optfaults_t usage = {OZU_BAD_USAGE, OZU_BAD_SKIP, testUsage, OZU_TRACE_NONE};
  const ozu_optfaults_t stop = {OZU_BAD_STOP, OZU_BAD_SKIP, testUsage, OZU_TRACE_NONE};
  struct {
    const char *tail;
    bool keywords;
    const ozu_optfaults_t *faults;
    int rc;
    const char *opts, *names;
    const char *listed, *errors;  // exact texts on listF and errFile
    int exit, usages;
  } cases[] = {
#define WARNED(l) "Unknown option or missing argument: '" l "' ignored\n"
      {"-R a", false, &warn, 0, "R", "a", "", "", 0, 0},
      {"-r -f a b", false, &warn, 0, "R f", "a|b", "", "", 0, 0},
      {"-rf a", false, &warn, 0, "R f", "a", "", "", 0, 0},
      {"-sx a", false, &warn, 0, "s=x", "a", "", "", 0, 0},
      {"-s x a", false, &warn, 0, "s=x", "a", "", "", 0, 0},
      {"-fs x a", false, &warn, 0, "f s=x", "a", "", "", 0, 0},
      {"-s x -s y", false, &warn, 0, "s=y", "", "", "", 0, 0},
      {"-O 0:0:5 -O5:0:5 a", false, &warn, 0, "O=0:0:5 O=5:0:5", "a", "", "", 0, 0},
      {"-L 12 a", false, &warn, 0, "L=12", "a", "", "", 0, 0},
      // "--" ends the options and goes; a lone "-" ends them and stays.
      {"-f -- -R a", false, &warn, 0, "f", "-R|a", "", "", 0, 0},
      {"-f - -R", false, &warn, 0, "f", "-|-R", "", "", 0, 0},
      {"a -R", false, &warn, 0, "", "a|-R", "", "", 0, 0},
      // An unknown letter or a missing argument, as the command says.
      {"-q a", false, &warn, 1, "", "a", "", WARNED("q"), 0, 0},
      {"-fq a", false, &note, 1, "f", "a", "Unknown option ignored: q\n", "", 0, 0},
      {"-s", false, &warn, 1, "", "", "", WARNED("s"), 0, 0},
      {"-q -z -R a", false, &usage, 2, "R", "a", "usage: x [-Rf] [-s site]\n", "", 0, 1},
      {"-q -R a", false, &stop, 1, "", "-R|a", "usage: x [-Rf] [-s site]\n", "", 0, 1},
      // A typed "-?" is dealt with as an unknown letter, but is no fault.
      {"-? -R a", false, &usage, 0, "R", "a", "usage: x [-Rf] [-s site]\n", "", 0, 1},
      // Without keywords a word of letters gives them one by one ...
      {"-fZ a", false, &warn, 1, "f", "a", "", WARNED("Z"), 0, 0},
      // ... with keywords it is a keyword, all known letters, or refused whole.
      {"-ic a", true, &warn, 0, "ic", "a", "", "", 0, 0},
      {"-icx a", true, &warn, 0, "ic", "a", "", "", 0, 0},
      {"-name n -R a", true, &warn, 0, "R name=n", "a", "", "", 0, 0},
      {"-R -name", true, &warn, 0, "R name=(null)", "", "", "", 0, 0},
      {"-Rf a", true, &warn, 0, "R f", "a", "", "", 0, 0},
      {"-fZ a", true, &warn, 1, "", "a", "*** Unknown option ignored: -fZ\n", "", 0, 0},
      {"-fZ -R a", true, &note, 1, "R", "a", "", "", 0, 0},
      // One letter is never a keyword.
      {"-i a", true, &warn, 1, "", "a", "", WARNED("i"), 0, 0},
      // A take that refuses its argument ends the command.
      {"-L x -R a", false, &warn, -1, "", "-R|a", "*** bad level x\n", "", 64, 0},
#undef WARNED
  };
  for (const auto &c : cases) {
    exitcode = 0;
    usageCalls = 0;
    std::string line = std::string("x ") + c.tail;
    ozu_cmd_t f(line.data(), 1);
    testOpts o;
    int rc = c.keywords ? ozu_CmdOptions(&f, keywordRows, *c.faults, &o)
                        : ozu_CmdOptions(&f, letterRows, *c.faults, &o);
    EXPECT_EQ(rc, c.rc) << c.tail;
    EXPECT_EQ(describe(o), c.opts) << c.tail;
    EXPECT_EQ(ozu_CmdKeywords(&f, OZU_KW_UNKNOWN_IS_NAME), 0) << c.tail;
    EXPECT_EQ(joined(f.names), c.names) << c.tail;
    EXPECT_EQ(drain(out), c.listed) << c.tail;
    EXPECT_EQ(drain(err), c.errors) << c.tail;
    EXPECT_EQ(exitcode.load(), c.exit) << c.tail;
    EXPECT_EQ(usageCalls, c.usages) << c.tail;
  }
}

// What fd 2 receives while it lives.
struct StderrCapture {
  StderrCapture() : file(tmpfile()), saved(dup(2))
  {
    fflush(stderr);
    dup2(fileno(file), 2);
  }
  ~StderrCapture()
  {
    restore();
    fclose(file);
  }
  void restore()
  {
    if (saved < 0)
      return;
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    saved = -1;
  }
  std::string text()
  {
    restore();
    return drain(file);
  }
  FILE *file;
  int saved;
};

// Commands whose names may begin with "-" (a mode "-w") take only the
// words whose first letter they declare as options; a typed "-?" shows
// the usage even where unknown letters are passed over in silence.
TEST_F(Frame, LeadingLetterDecidesAnOptionWord)
{
  const ozu_optfaults_t lead = {OZU_BAD_SKIP, OZU_BAD_SKIP, testUsage, false, true};
  const ozu_optfaults_t skip = {OZU_BAD_SKIP, OZU_BAD_SKIP, testUsage, false};
  const ozu_optfaults_t silent = {OZU_BAD_SKIP, OZU_BAD_SKIP, nullptr, false, true};
  struct {
    const char *tail;
    const ozu_optfaults_t *faults;
    int rc;
    const char *opts, *names;
    int usages;
  } cases[] = {
      {"-w a", &lead, 0, "", "-w|a", 0},
      {"-R -w a", &lead, 0, "R", "-w|a", 0},
      {"-Rw a", &lead, 1, "R", "a", 0},
      {"-R -- a", &lead, 0, "R", "--|a", 0},
      {"-s x -w a", &lead, 0, "s=x", "-w|a", 0},
      {"-? -R a", &lead, 0, "R", "a", 1},
      {"-R? -?f a", &lead, 0, "R f", "a", 1},
      {"-? a", &silent, 0, "", "a", 0},
      // Without the rule the first word of letters is taken whatever it holds.
      {"-w a", &skip, 1, "", "a", 0},
      {"-? -R a", &skip, 0, "R", "a", 1},
  };
  for (const auto &c : cases) {
    usageCalls = 0;
    std::string line = std::string("x ") + c.tail;
    ozu_cmd_t f(line.data(), 1);
    testOpts o;
    EXPECT_EQ(ozu_CmdOptions(&f, letterRows, *c.faults, &o), c.rc) << c.tail;
    EXPECT_EQ(describe(o), c.opts) << c.tail;
    EXPECT_EQ(ozu_CmdKeywords(&f, OZU_KW_UNKNOWN_IS_NAME), 0) << c.tail;
    EXPECT_EQ(joined(f.names), c.names) << c.tail;
    EXPECT_EQ(drain(err), "") << c.tail;
    EXPECT_EQ(usageCalls, c.usages) << c.tail;
    drain(out);
  }
}

// A command without letters: every option word is a fault, "-?" none.
TEST_F(Frame, NoOptionsDeclared)
{
  usageCalls = 0;
  std::string line = "x -q -? -- -R a";
  ozu_cmd_t f(line.data(), 1);
  EXPECT_EQ(ozu_CmdNoOptions(&f, {OZU_BAD_USAGE, OZU_BAD_SKIP, testUsage, false}), 1);
  EXPECT_EQ(usageCalls, 1);
  EXPECT_EQ(ozu_CmdKeywords(&f, OZU_KW_UNKNOWN_IS_NAME), 0);
  EXPECT_EQ(joined(f.names), "-R|a");
}

// The warning of an unknown letter on standard error itself, wherever the
// shell's error output goes.
TEST_F(Frame, UnknownLetterOnStandardError)
{
  const ozu_optfaults_t toStderr = {OZU_BAD_STDERR, OZU_BAD_SKIP, testUsage, false};
  std::string line = "x -qR -s a";
  ozu_cmd_t f(line.data(), 1);
  testOpts o;
  StderrCapture capture;
  EXPECT_EQ(ozu_CmdOptions(&f, letterRows, toStderr, &o), 1);
  EXPECT_EQ(capture.text(), "Unknown option or missing argument: 'q' ignored\n");
  EXPECT_EQ(describe(o), "R s=a");
  EXPECT_EQ(drain(err), "");
  EXPECT_EQ(drain(out), "");
}

TEST_F(Frame, OptionTraceAtDebugTwo)
{
  struct {
    int trace, level;
    const char *listed;
  } cases[] = {
      {OZU_TRACE_FULL, 2,
       "/debug/ optc: f ozu_optind: 1 ozu_optopt: f ozu_optarg: (null) ozu_opterr: 0\n"
       "/debug/ optc: s ozu_optind: 3 ozu_optopt: s ozu_optarg: x ozu_opterr: 0\n"},
      {OZU_TRACE_SHORT, 2,
       "/debug/ optc: f ozu_optind: 1 ozu_optarg: (null) ozu_opterr: 0\n"
       "/debug/ optc: s ozu_optind: 3 ozu_optarg: x ozu_opterr: 0\n"},
      {OZU_TRACE_SHORT, 1, ""},
      {OZU_TRACE_NONE, 2, ""},
  };
  int savedDebug = debug;
  for (const auto &c : cases) {
    debug = c.level;
    ozu_optarg = nullptr;  // the scan leaves the last argument behind
    std::string line = "x -f -s x a";
    ozu_cmd_t f(line.data(), 1);
    testOpts o;
    EXPECT_EQ(ozu_CmdOptions(&f, letterRows, {OZU_BAD_WARN, OZU_BAD_SKIP, testUsage, c.trace}, &o), 0);
    EXPECT_EQ(drain(out), c.listed) << c.trace << " at " << c.level;
  }
  debug = savedDebug;
}

TEST_F(Frame, SettingsAndObjects)
{
  struct {
    const char *tail;
    int rc;
    const char *settings, *objects;
    int exit;
  } cases[] = {
      {"cos=5 a : /x", 0, "cos=5", "a:/x", 0},
      {"x = y", 0, "x=y", "", 0},
      {"a:b c: d e :f", 0, "", "a:b|c:d|e:f", 0},
      {"name='two words' \"q d\"", 0, "name=two words", "q d", 0},
      {"a\\ b c", 0, "", "a\\ b|c", 0},
      // The value of a setting may follow its sign as a word of its own;
      // a setting without one ends the tail.
      {"a x= b", 0, "x=b", "a", 0},
      {"a x=", 0, "", "a", 0},
      // A storage half followed by "=" fails the whole tail.
      {"a : b = c", -1, "", "", 64},
  };
  cmd.fs_char = ':';
  for (const auto &c : cases) {
    exitcode = 0;
    std::string line = std::string("x ") + c.tail;
    ozu_cmd_t f(line.data(), 1, OZU_CMD_OBJECTS);
    EXPECT_EQ(f.parsed, c.rc) << c.tail;
    std::vector<char *> settings;
    for (std::string &s : f.settings)
      settings.push_back(s.data());
    EXPECT_EQ(joined(settings), c.settings) << c.tail;
    EXPECT_EQ(joined(f.names), c.objects) << c.tail;
    EXPECT_EQ(exitcode.load(), c.exit) << c.tail;
    drain(out);
    drain(err);
  }
}

// Flag words anywhere among the objects; a word holding fs_char or a lone
// "-" stays an object; an unknown letter is refused and the others count.
TEST_F(Frame, FlagWordsAmongObjects)
{
  cmd.fs_char = ':';
  std::string line = "x -f dir - -x:y -rq";
  ozu_cmd_t f(line.data(), 1, OZU_CMD_OBJECTS);
  testOpts o;
  EXPECT_EQ(ozu_CmdObjectFlags(&f, letterRows, &o), -1);
  EXPECT_EQ(describe(o), "R f");
  EXPECT_EQ(joined(f.names), "dir|-|-x:y");
  EXPECT_EQ(f.flagWords, 2);
  EXPECT_EQ(drain(out), "Unrecognized option: -q\n");
  EXPECT_EQ(exitcode.load(), 64);
  std::string plain = "x -R a";
  ozu_cmd_t g(plain.data(), 1, OZU_CMD_OBJECTS);
  testOpts p;
  EXPECT_EQ(ozu_CmdObjectFlags(&g, letterRows, &p), 0);
  EXPECT_EQ(describe(p), "R");
  EXPECT_EQ(joined(g.names), "a");
}

TEST_F(Frame, DashWordsThenTheRestAsTyped)
{
  struct {
    const char *tail, *options, *rest;
  } cases[] = {
      {" -l -a  my dir ", " -l -a", "my dir "},
      {"x -l", "", "x -l"},
      {"  -1", " -1", ""},
      {"", "", ""},
  };
  for (const auto &c : cases) {
    std::string line = std::string("x") + c.tail;
    ozu_cmd_t f(line.data(), 1, OZU_CMD_LINE);
    EXPECT_EQ(f.argc, 0) << "the line is left as typed";
    std::string options;
    EXPECT_STREQ(ozu_CmdDashWords(&f, &options), c.rest) << c.tail;
    EXPECT_EQ(options, c.options) << c.tail;
  }
}

// A command that moves the connection on purpose keeps it moved.
TEST_F(Frame, MovingTheConnectionOnPurpose)
{
  {
    std::string line = "x";
    ozu_cmd_t f(line.data(), 1, OZU_CMD_WORDS | OZU_CMD_MOVES_CONNECTION);
    sesskeyset.curContext = keyset->curContext = &ctx[1];
  }
  EXPECT_EQ(drain(err), "") << "no switch back was tried";
  EXPECT_EQ(sesskeyset.curContext, &ctx[1]);
}

// Each drive word: a word that names no drive, a drive without a
// connection and one the library cannot make current are said and
// passed over (the library here knows no connection, so no step runs).
TEST_F(Frame, EachDriveSaysWhatItPassesOver)
{
  std::string line = "x notadrive Z: b:";
  ozu_cmd_t f(line.data(), 1);
  ASSERT_EQ(ozu_CmdKeywords(&f, OZU_KW_UNKNOWN_IS_NAME), 0);
  int steps = 0;
  EXPECT_EQ(ozu_CmdEachDrive(&f, [&](ozu_context_t *, int) { ++steps; }), 3);
  EXPECT_EQ(steps, 0);
  std::string text = drain(out);
  size_t at = 0;
  for (const char *said : {"*** Not a logical drive: notadrive\n",
                           "*** `frame': no active connection for drive Z:\n",
                           "*** `frame': Unable to switch to connection handle 2 [drive B:]\n"}) {
    size_t found = text.find(said, at);
    EXPECT_NE(found, std::string::npos) << said << "in order in\n" << text;
    at = found == std::string::npos ? at : found;
  }
  EXPECT_EQ(exitcode.load(), 64);
}

}  // namespace
