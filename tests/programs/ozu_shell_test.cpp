// The ozu shell against gwsim: start-up and banner, commands from the
// arguments, a pipe and an in-file, the relay with its output, exit codes
// and failures, usage errors, and storage errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "event_wait.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"

namespace {

const std::string kConfig = [] {
  GwsimConfig c;
  c.server().set("app_copies", 2).set("startupCOS", 0);
  c.user("alice", "wonderland").set("Uid", 1001).set("Gid", 100).set("Home", "/home/alice")
      .set("Accounts", 7);
  // A user the gateway knows no home directory for.
  c.user("bob", "rabbit").set("Uid", 1002).set("Gid", 100);
  c.account("research", 7);
  c.section("Motd").set("Text", "Welcome to the test gateway");
  c.section("Commands").block("pwd").set("Line", "/home/alice");
  c.section("Commands").block("one").set("Line", "ONE");
  c.section("Commands").block("two").set("Line", "TWO");
  c.section("Commands").block("three").set("Line", "THREE");
  c.section("Commands").block("four").set("Line", "FOUR");
  c.section("Commands").block("fails").set("ErrorLine", "it went wrong").set("Exit", 3);
  // The gateway's sync names the working-directory slot, then the path.
  c.section("Commands").block("cd /home/alice/sub").set("Chdir", "0 /home/alice/sub");
  c.section("Commands").block("hangup").set("Line", "partial").flag("Drop");
  c.section("Commands").block("mkdir zz").set("Listing", "gateway made zz").flag("Drop");
  c.section("Commands").block("many").set("Stream", "200 0 row");
  return c.text();
}();

class OzuShell : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    mkdir((gw.rootDir() + "/home").c_str(), 0755);
    mkdir((gw.rootDir() + "/home/alice").c_str(), 0755);
    ozuHome(gw);
  }
  GwsimFixture gw{kConfig};
};

size_t position(const std::string &text, const std::string &what)
{
  size_t at = text.find(what);
  return at == std::string::npos ? std::string::npos : at;
}

TEST_F(OzuShell, ArgumentsRelayBannerAndUnrecognized)
{
  OzuResult r = runOzu(gw, ozuArgs(gw, {"pwd; xyzzy"}));
  EXPECT_EQ(r.status, 64) << r.err;
  EXPECT_NE(r.err.find("Welcome to the test gateway\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Username: alice  UID: 1001  Acct: 7(research) Copies: 2 COS: 0 "
                       "Firewall: off"),
            std::string::npos)
      << r.err;
  size_t pwd = position(r.err, "/home/alice\n");
  size_t unknown = position(r.err, "*** unrecognized command: 'xyzzy'\n");
  ASSERT_NE(pwd, std::string::npos) << r.err;
  ASSERT_NE(unknown, std::string::npos) << r.err;
  EXPECT_LT(pwd, unknown);
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "cmd=pwd"), 1);
  EXPECT_EQ(countLines(j, "cmd=xyzzy"), 1);
  EXPECT_EQ(countLines(j, "cmd=set "), 18) << "the session's settings go first, once";
  EXPECT_EQ(countLines(j, " log subsys=ozu ", "*** unrecognized command: 'xyzzy'"), 1)
      << "messages reach the gateway log";
}

TEST_F(OzuShell, PipeWithContinuationSemicolonsAndLastLineWithoutNewline)
{
  OzuResult r = runOzu(gw, ozuArgs(gw, {"-P"}), "one; two \\\n ; three\n# comment\nfour");
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  size_t a = position(r.out, "ONE\n"), b = position(r.out, "TWO\n"),
         c = position(r.out, "THREE\n"), d = position(r.out, "FOUR\n");
  ASSERT_NE(d, std::string::npos) << r.out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_NE(r.out.find("EOF detected on TTY - ending OZU session"), std::string::npos);
  EXPECT_EQ(countLines(gw.journalLines(), "cmd=# comment"), 0);
}

TEST_F(OzuShell, InFileRunsEveryLineThenEnds)
{
  writeFile(gw, "cmds", "one\ntwo \\\n ; three\nin cmds\nfour");
  OzuResult r = runOzu(gw, ozuArgs(gw, {"-P", "in " + gw.dir() + "/home/cmds; pwd"}));
  EXPECT_EQ(r.status, 0) << r.out;
  size_t a = position(r.out, "ONE\n"), b = position(r.out, "TWO\n"),
         c = position(r.out, "THREE\n");
  ASSERT_NE(c, std::string::npos) << r.out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(r.out.find("Warning: IN not allowed from IN-file"), std::string::npos);
  EXPECT_NE(r.out.find("FOUR\n"), std::string::npos) << "the last line has no newline";
  EXPECT_EQ(r.out.find("/home/alice\n"), std::string::npos)
      << "in drops the rest of its command line";
  EXPECT_NE(r.out.find("one\n"), std::string::npos) << "lines of the file are echoed";
}

// Blanks after a here-document's marker, which nobody sees, still end the
// list: the next line runs as a command instead of becoming a name.
TEST_F(OzuShell, HereDocumentMarkerWithBlanksAfterIt)
{
  writeFile(gw, gw.rootDir() + "/home/alice/a1", "x");
  int runs = 0;
  for (const char *marker : {"EOF \n", "EOF\t \n", "  EOF  \n"}) {
    SCOPED_TRACE(testing::Message() << "marker line [" << marker << "]");
    ++runs;
    OzuResult r = runOzu(gw, ozuArgs(gw, {"-P"}), std::string("ls <<EOF\na1\n") + marker + "one\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("a1 ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("ONE\n"), std::string::npos) << r.out;
    EXPECT_EQ(countLines(gw.journalLines(), "cmd=one"), runs);
  }
}

// A site without QUOR.conf has no network options either: the shell says so
// once, however many sockets it then makes (a get's data connections).
TEST_F(OzuShell, NoQuorConfIsSaidOnce)
{
  ASSERT_EQ(unlink((gw.dir() + "/QUOR.conf").c_str()), 0);
  writeFile(gw, gw.rootDir() + "/home/alice/big", std::string(3 << 20, 'b'));
  std::string local = gw.dir() + "/home/got";
  OzuResult r = runOzu(gw, ozuArgs(gw, {"-P", "get " + local + " : big; get " + local + " : big"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  struct stat st;
  ASSERT_EQ(stat(local.c_str(), &st), 0) << r.out << r.err;
  EXPECT_EQ(st.st_size, 3 << 20);
  const std::string all = r.out + r.err;
  const std::string warning = "Warning: \"Network Options\" section not found in QUOR.conf file\n";
  size_t first = all.find(warning);
  EXPECT_NE(first, std::string::npos) << all;
  EXPECT_EQ(all.find(warning, first + 1), std::string::npos) << all;
  unlink(local.c_str());
}

// The session's settings reach the gateway as the 18 set lines, in their
// order and words, before the first command; a line the gateway refuses is
// reported for itself (once), the lines after it still go, and the run's
// exit code is its commands' alone.
TEST(OzuStartupSettings, ReachTheGatewayInOrderEachWithItsOwnOutcome)
{
  GwsimConfig c;
  c.server().set("app_copies", 2).set("startupCOS", 0);
  c.user("alice", "wonderland").set("Uid", 1001).set("Gid", 100).set("Home", "/home/alice");
  c.section("Commands").block("pwd").set("Line", "/home/alice");
  // The third relayed line (set columns) is refused.
  c.fault("Error", "0x1500 0x0200 3 -5");
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  mkdir((gw.rootDir() + "/home").c_str(), 0755);
  mkdir((gw.rootDir() + "/home/alice").c_str(), 0755);
  ozuHome(gw);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"-q", "pwd"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE((r.out + r.err).find("/home/alice\n"), std::string::npos) << r.out << r.err;
  size_t first = r.err.find("*** Error(s) sending or receiving CLI protocol message(s)\n");
  EXPECT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("*** Error(s)", first + 1), std::string::npos) << r.err;
  std::vector<std::string> sent;
  for (const std::string &l : gw.journalLines())
    if (l.find("cat=0x1500 fn=0x0200") != std::string::npos)
      sent.push_back(l.substr(l.find("cmd=") + 4));
  const std::vector<std::string> want = {
      "set agentcount = 0\\n", "set backup = off",      "set columns=100\\n fault=error",
      "set cos = auto\\n",     "set coslist = none\\n", "set dcreatemode=0777\\n",
      "set family_id=0\\n",    "set fcreatemode=0666\\n", "set iobufsize=0\\n",
      "set lines=50\\n",       "set copies=2\\n",       "set promptlen=1024\\n",
      "set PS1=\"? \"\\n",     "set PS2=\"> \"\\n",     "set promptdirlen=50\\n",
      "set pwidth=0\\n",       "set talk=on\\n",        "set wait=0\\n",
      "pwd"};
  EXPECT_EQ(sent, want) << readFile(gw.journalPath());
}

TEST_F(OzuShell, HighestExitCodeWinsAndGatewayCodesCount)
{
  OzuResult r = runOzu(gw, ozuArgs(gw, {"fails"}));
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("it went wrong\n"), std::string::npos);
  r = runOzu(gw, ozuArgs(gw, {"frob; fails; one"}));
  EXPECT_EQ(r.status, 64);
}

TEST_F(OzuShell, RelayThatDropsEndsWith69)
{
  OzuResult r = runOzu(gw, ozuArgs(gw, {"hangup"}));
  EXPECT_EQ(r.status, 69) << r.err;
  EXPECT_NE(r.err.find("partial\n"), std::string::npos);
  EXPECT_NE(r.err.find("*** Error(s) sending or receiving CLI protocol message(s)"),
            std::string::npos);
}

// Without a home directory the shell runs nothing, and says so with a
// failure code, not a success.
TEST_F(OzuShell, NoHomeDirectoryEndsTheRunAsAFailure)
{
  ozuHome(gw, "bob", "rabbit");
  OzuResult r = runOzu(gw, ozuArgs(gw, {"-q", "pwd"}, "bob"));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("*** No QUOR home directory. Cannot continue\n"), std::string::npos) << r.err;
  EXPECT_EQ(countLines(gw.journalLines(), "cmd=pwd"), 0) << readFile(gw.journalPath());
}

// A relay that fails after the gateway may have run the command is said,
// and the shell does not run its own handler for it (a second mkdir); the
// next command goes on.
TEST_F(OzuShell, AFailedRelayIsNotRunAgainByTheShell)
{
  OzuResult r = runOzu(gw, ozuArgs(gw, {"-q"}), "mkdir zz\none\n");
  EXPECT_EQ(r.status, 69) << r.err;
  EXPECT_NE((r.out + r.err).find("gateway made zz"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("*** Error(s) sending or receiving CLI protocol message(s)"), std::string::npos)
      << r.err;
  EXPECT_NE((r.out + r.err).find("ONE"), std::string::npos) << r.out << r.err;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "relay-drop"), 1) << readFile(gw.journalPath());
  EXPECT_EQ(countLines(j, "fn=0x0d01"), 0) << readFile(gw.journalPath());
  struct stat st;
  EXPECT_NE(stat((gw.rootDir() + "/home/alice/zz").c_str(), &st), 0);
}

TEST_F(OzuShell, FailedStorageCallPrintsTheErrorLineAnd72)
{
  OzuResult r = runOzu(gw, ozuArgs(gw, {"set dir0=/nonexistent"}));
  EXPECT_EQ(r.status, 72) << r.err;
  EXPECT_NE(r.err.find("*** quor_Chdir: No such file or directory [-2: QUOR_ENOENT] \n    "
                       "/nonexistent"),
            std::string::npos)
      << r.err;
}

TEST_F(OzuShell, UsageErrors)
{
  struct {
    std::vector<std::string> args;
    int status;
    std::string text;
  } cases[] = {
      {{"-d"}, 64, "*** ozu: missing <debug level (0-5)> parameter"},
      {{"-d", "99999999999999999999999"}, 64, "*** ozu: bad <debug> level: 9999"},
      {{"-T", "99999999999999999999999"}, 64, "*** ozu: bad <thread stacksize> parameter"},
      {{"-a", "99999999999999999999999"}, 64, "*** ozu: bad <account ID> parameter"},
      {{"-g", "99999999999"}, 64, "*** ozu: bad <group ID> parameter"},
      {{"-Z"}, 64, "ozu: Z: unknown option"},
      {{"-V"}, 255, "OZUGW Client Version:"},
      {{"-?"}, 255, "Usage: ozu -help (or -?) "},
      {{"-A", "krb5"}, 64, "ozu: missing or unknown authentication method [krb5]"},
      // Standard error stays open for the reason and the usage.
      {{"-O", "/nonexist/x"}, 64,
       "open: No such file or directory\n*** ozu: error(s) opening alternate listing file: /nonexist/x"},
  };
  for (const auto &c : cases) {
    OzuResult r = runOzu(gw, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.args[0] << "\n" << r.err;
    if (c.status == 64) {
      EXPECT_NE(r.err.find("Usage: ozu -help (or -?) "), std::string::npos) << c.args[0];
    }
  }
  std::string longCmd(3072, 'x');
  OzuResult r = runOzu(gw, {longCmd});
  EXPECT_EQ(r.status, 64);
  EXPECT_NE(r.err.find("argument list too long (>3072 characters)"), std::string::npos);
}

TEST_F(OzuShell, ControlCommandsAndGatewayDirectorySync)
{
  OzuResult r = runOzu(gw, ozuArgs(gw, {"-P", "glob; glob; idletime 0; idletime a b; vers; "
                                              "idletime 99999999999999999999; "
                                              "cd /home/alice/sub; set; pwd0; debug 9"}));
  EXPECT_EQ(r.status, 64) << "a refused idletime is a usage error\n" << r.out;
  EXPECT_NE(r.out.find("filename globbing turned off\nfilename globbing turned on\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Idle timeout setting is unlimited (no idle timeout)\n"),
            std::string::npos);
  size_t usage = r.out.find("*** usage:   idle[time] [value]");
  ASSERT_NE(usage, std::string::npos);
  EXPECT_NE(r.out.find("*** usage:   idle[time] [value]", usage + 1), std::string::npos)
      << "an overflowing value is refused\n" << r.out;
  EXPECT_EQ(r.out.find("Idle timeout setting is 2147483647"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("OZUGW Client Version: "), std::string::npos);
  EXPECT_NE(r.out.find("Usage: debug level|on|off"), std::string::npos);
  auto j = gw.journalLines();
  // The directory the gateway announced is the session's: cd is relayed,
  // and the shell's own pwd0 after it shows the new directory in slot 0.
  EXPECT_EQ(countLines(j, "cmd=cd /home/alice/sub"), 1);
  EXPECT_NE(r.out.find("pwd0: /home/alice/sub\n"), std::string::npos) << r.out;
}

// debug reports a level above 1 as it sets it; on, off, 0 and 1 set the
// level without a report; a level outside 0 to 5, or a line of other than
// one word, shows the usage and changes nothing.
TEST_F(OzuShell, DebugLevelReport)
{
  const std::string usage = "Usage: debug level|on|off\n"
                            "  level : debug message level [0-5]. 0=off,1=info,2=debug,3=more debug,4=I/O,5=trace\n"
                            "  on    : equivalent to \"debug 1\"\n"
                            "  off   : equivalent to \"debug 0\"\n";
  const struct {
    const char *commands;
    std::string shows;
  } cases[] = {
      {"debug 3", "debug level-> 3\n"},
      {"debug 2", "debug level-> 2\n"},
      {"debug 5; debug off; debug 2", "debug level-> 5\ndebug level-> 2\n"},
      {"debug on; debug 1; debug 0; debug x", ""},
      {"debug 9", usage},
      {"debug", usage},
      {"debug 2 3", usage},
      {"debug 4; debug 9; debug 2", "debug level-> 4\n" + usage + "debug level-> 2\n"},
  };
  for (const auto &c : cases) {
    OzuResult r = runOzu(gw, ozuArgs(gw, {"-P", "-q", c.commands}));
    EXPECT_EQ(r.status, 0) << c.commands << "\n" << r.out;
    // Only the report lines and the usage's four: the levels set also turn
    // on other debug lines.
    std::string reports;
    std::istringstream in(r.out);
    std::string line;
    int usageLeft = 0;
    while (std::getline(in, line)) {
      if (line.rfind("Usage: debug", 0) == 0)
        usageLeft = 4;
      else if (usageLeft == 0 && line.rfind("debug level-> ", 0) != 0)
        continue;
      if (usageLeft > 0)
        usageLeft--;
      reports += line + "\n";
    }
    EXPECT_EQ(reports, c.shows) << c.commands << "\n" << r.out;
  }
}

// A connection number that does not fit an int names no connection: it
// never wraps around to the first one (handle 1).
TEST_F(OzuShell, OverflowingConnectionNumbersNameNoConnection)
{
  OzuResult r = runOzu(gw, ozuArgs(gw, {"-P", "4294967297: one; switch 4294967297; "
                                              "setdrive 4294967297 X:; close 4294967297; one"}));
  EXPECT_EQ(r.status, 64) << r.out;
  const std::string &o = r.out;
  EXPECT_NE(o.find("*** Connection not open for ID: '4294967297: one'"), std::string::npos) << o;
  EXPECT_NE(o.find("invalid or inactive handle: 4294967297"), std::string::npos) << o;
  EXPECT_NE(o.find("*** bad connection ID: 4294967297."), std::string::npos) << o;
  EXPECT_NE(o.find("Specified connection not established"), std::string::npos) << o;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "cmd=one"), 1) << "only the last line ran, on the open connection";
}

TEST_F(OzuShell, BrokenPipeOnTheListingOutput)
{
  OzuResult r = runOzu(gw, ozuArgs(gw, {"-P", "many; one"}), "", {}, kRunBudgetSec, 20);
  EXPECT_EQ(r.status, 0) << "a reader that went away does not kill the shell";
  EXPECT_NE(countLines(gw.journalLines(), "cmd=one"), 0) << "the next command still runs";
}

}  // namespace
