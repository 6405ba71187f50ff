// ozu at a terminal: the prompt, line editing and history, r, interrupts
// forwarded to the gateway, three interrupts ending the shell, and the idle
// time-out of plain terminal input (through the library's time seam), the
// quit signal, and the no-login gate.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"
#include "test_data.h"

namespace {

const std::string kConfig = [] {
  GwsimConfig c;
  c.user("alice", "wonderland").set("Uid", 1001).set("Gid", 100).set("Home", "/home/alice");
  c.section("Commands").block("one").set("Line", "ONE");
  c.section("Commands").block("three").set("Line", "THREE");
  c.section("Commands").block("tail").set("Stream", "0 50 tick").set("Exit", 130);
  // Not "slow": "s" is save's abbreviation, which the shell runs itself.
  c.section("Commands").block("zlow").set("Stream", "30 100 s");
  c.section("Commands").block("tail3").set("Stream", "0 50 a").set("Stream", "0 50 b")
      .set("Stream", "0 50 c").set("Exit", 130);
  return c.text();
}();

class OzuTerminal : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    mkdir((gw.rootDir() + "/home").c_str(), 0755);
    mkdir((gw.rootDir() + "/home/alice").c_str(), 0755);
    ozuHome(gw);
    writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
  }
  GwsimFixture gw{kConfig};
};

TEST_F(OzuTerminal, PromptEditingHistoryAndR)
{
  auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
  ASSERT_TRUE(p->started());
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("one\n");
  ASSERT_TRUE(p->waitFor("ONE")) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> "));
  p->type("thrx\x7f" "ee\n");  // a typo rubbed out
  ASSERT_TRUE(p->waitFor("THREE")) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> "));
  p->type("r one\n");
  ASSERT_TRUE(p->waitFor("ONE")) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> "));
  p->type("hist\n");
  ASSERT_TRUE(p->waitFor("   5 hist")) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> "));
  p->type("r 99999999999999999999\n");  // no event number wraps into a real one
  ASSERT_TRUE(p->waitFor("hist -s  [ old=new ] [ command ]")) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> "));
  p->type("quit\n");
  EXPECT_EQ(p->finish(), 0) << p->screen;
  EXPECT_NE(p->screen.find("   1 one"), std::string::npos) << p->screen;
  EXPECT_NE(p->screen.find("   2 three"), std::string::npos);
  EXPECT_NE(p->screen.find("   4 one"), std::string::npos) << "the line r ran is history too";
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "cmd=one"), 2) << "r ran it again";
  EXPECT_EQ(countLines(j, "cmd=three"), 1) << "the edited line went out";
}

// The history file is the user's own: a symbolic link another user planted
// at its path (a shared folder) is neither read nor written through, nor is
// another user's file there, and the shell says why it saves no history.
// Where nothing stands, the history is saved private to the user (0600)
// and read back by the next session.
TEST_F(OzuTerminal, HistoryIsNeverReadOrWrittenThroughALink)
{
  const std::string dir = gw.dir() + "/shared", victim = dir + "/victim", hist = dir + "/hist";
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  // A history file as the line editor writes it, of another user.
  const std::string victimText = "_HiStOrY_V2_\nthree\n";
  const struct {
    const char *name;
    const char *planted;  // "link", "foreign" or nothing
    const char *why;
  } cases[] = {
      {"a planted symbolic link", "link", "a symbolic link stands there"},
      {"another user's file", "foreign", "it belongs to another user"},
      {"nothing", "", nullptr},
  };
  auto session = [&](const std::string &line, const std::string &answer) {
    auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100", "OZU_HISTFILE=" + hist});
    EXPECT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type(line + "\n");
    EXPECT_TRUE(p->waitFor(answer)) << p->screen;
    EXPECT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type("hist\n");
    EXPECT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type("quit\n");
    EXPECT_EQ(p->finish(), 0) << p->screen;
    return p->screen;
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(hist.c_str());
    writeFile(gw, victim, victimText);
    ASSERT_EQ(chown(victim.c_str(), 1002, 100), 0);
    ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
    if (std::string(c.planted) == "link") {
      ASSERT_EQ(symlink(victim.c_str(), hist.c_str()), 0);
    } else if (std::string(c.planted) == "foreign") {
      writeFile(gw, hist, victimText);
      ASSERT_EQ(chown(hist.c_str(), 1002, 100), 0);
      ASSERT_EQ(chmod(hist.c_str(), 0666), 0);
    }
    std::string screen = session("one", "ONE");
    struct stat st;
    ASSERT_EQ(lstat(hist.c_str(), &st), 0);
    if (c.why != nullptr) {
      EXPECT_EQ(screen.find("   1 three"), std::string::npos) << "nothing read through it\n" << screen;
      EXPECT_NE(screen.find("   1 one"), std::string::npos) << screen;
      EXPECT_NE(screen.find("*** history not saved to " + hist + ": " + c.why), std::string::npos) << screen;
      EXPECT_EQ(readFile(victim), victimText) << "the other user's file is untouched";
      ASSERT_EQ(stat(victim.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u) << "nor its mode";
      EXPECT_EQ(readFile(hist), victimText);
    } else {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u) << "private to the user";
      screen = session("three", "THREE");
      EXPECT_NE(screen.find("   1 one"), std::string::npos) << "read back\n" << screen;
    }
  }
}

// OZU_HISTSIZE bounds the history when it holds 1 to 2499; any other value
// leaves the 512 lines.
TEST_F(OzuTerminal, HistSizeBoundsTheHistory)
{
  const struct {
    const char *histSize;
    bool keepsFirst;
  } cases[] = {{"3", false}, {"2499", true}, {"0", true}, {"2500", true}, {"3x", true}};
  for (const auto &c : cases) {
    auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100", std::string("OZU_HISTSIZE=") + c.histSize});
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    for (const char *line : {"three", "one", "one", "one"}) {
      p->type(std::string(line) + "\n");
      ASSERT_TRUE(p->waitFor(std::string(line) == "one" ? "ONE" : "THREE")) << p->screen;
      ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    }
    p->type("hist\n");
    ASSERT_TRUE(p->waitFor("   5 hist")) << c.histSize << "\n" << p->screen;
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type("quit\n");
    EXPECT_EQ(p->finish(), 0) << p->screen;
    EXPECT_EQ(p->screen.find("   1 three") != std::string::npos, c.keepsFirst) << c.histSize << "\n" << p->screen;
    EXPECT_EQ(p->screen.find("   2 one") != std::string::npos, c.keepsFirst) << c.histSize << "\n" << p->screen;
    EXPECT_NE(p->screen.find("   3 one"), std::string::npos) << c.histSize << "\n" << p->screen;
  }
}

// The line editor's library is opened for a terminal only: a script never
// maps it. The local shell command reads ozu's own map ($PPID); what it
// prints differs from what is typed, which the terminal echoes.
TEST_F(OzuTerminal, LineEditorLibraryIsLoadedForATerminalOnly)
{
  const std::string probe = "grep -q libedit /proc/$PPID/maps && echo EDITOR-$((1+1))";
  OzuResult script = runOzu(gw, ozuArgs(gw, {"-q", "!" + probe + " || echo NONE-$((1+1))"}));
  EXPECT_EQ(script.status, 0) << script.err;
  EXPECT_NE(script.out.find("NONE-2"), std::string::npos) << script.out << script.err;

  auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
  ASSERT_TRUE(p->started());
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("!" + probe + "\n");
  EXPECT_TRUE(p->waitFor("EDITOR-2")) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> "));
  p->type("quit\n");
  EXPECT_EQ(p->finish(), 0) << p->screen;
}

TEST_F(OzuTerminal, AnInterruptStopsTheRunningCommand)
{
  auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("tail\n");
  ASSERT_TRUE(p->waitFor("tick 2")) << p->screen;
  p->type("\x03");
  ASSERT_TRUE(p->waitFor("*** interrupted ***")) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  EXPECT_TRUE(gw.waitForJournal("relay-interrupted"));
  p->type("one\n");
  ASSERT_TRUE(p->waitFor("ONE")) << "the session goes on";
  p->type("quit\n");
  EXPECT_EQ(p->finish(), 130) << "the gateway's exit code of the interrupted command";
}

// A Ctrl-C at the prompt drops the line typed before it, and only that:
// what is typed after it, even in the same burst, is the next line whole.
// Twice: a third Ctrl-C within seconds would end the shell.
TEST_F(OzuTerminal, ACtrlCAtThePromptKeepsWhatIsTypedAfterIt)
{
  auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    p->type("thr");
    ASSERT_TRUE(p->waitFor("thr")) << p->screen;
    p->type("\x03one\n");
    ASSERT_TRUE(p->waitFor("ONE")) << p->screen;
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  }
  p->type("quit\n");
  EXPECT_EQ(p->finish(), 0) << p->screen;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "cmd=one"), 2) << p->screen;
  EXPECT_EQ(countLines(j, "cmd=three"), 0) << "the line before the Ctrl-C went out";
  EXPECT_EQ(countLines(j, "cmd=ne"), 0) << "a first letter typed after the Ctrl-C was lost";
}

// Ctrl-C while the gateway takes its time to leave a command to the shell:
// the shell does not run it, rather than run it with its words lost to the
// interrupt (a cd that went home instead of into its directory).
TEST(OzuInterruptedRelay, TheCommandIsNotRunByTheShell)
{
  GwsimConfig c;
  c.user("alice", "wonderland").set("Uid", 1001).set("Gid", 100).set("Home", "/home/alice");
  c.dir("/home/alice/sub").set("Uid", 1001);
  c.dir("/home/alice/sub/deeper").set("Uid", 1001);
  // The gateway leaves the command to the shell only once it was interrupted.
  c.section("Commands").block("cd deeper").flag("WaitInterrupt").set("NotHandled", "0");
  GwsimFixture gw{c.text()};
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
  auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("cd sub\n");
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("cd deeper\n");
  ASSERT_TRUE(gw.waitForJournal("cmd=cd deeper"));
  p->type("\x03");
  ASSERT_TRUE(p->waitFor("*** interrupted ***")) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("pwd\n");
  ASSERT_TRUE(p->waitFor("pwd0: /home/alice/sub\r\n")) << p->screen;
  p->type("quit\n");
  EXPECT_EQ(p->finish(), 0) << p->screen;
}

TEST_F(OzuTerminal, ThreeInterruptsEndTheShellWith69)
{
  auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("tail3\n");
  // One interrupt at a time: the terminal drops what follows an interrupt
  // in the same write.
  ASSERT_TRUE(p->waitFor("a 1")) << p->screen;
  p->type("\x03");
  ASSERT_TRUE(p->waitFor("b 1")) << p->screen;
  p->type("\x03");
  ASSERT_TRUE(p->waitFor("c 1")) << p->screen;
  p->type("\x03");
  EXPECT_EQ(p->finish(), 69) << p->screen;
  EXPECT_NE(p->screen.find("*** killed due to 3 consecutive interrupts ***"), std::string::npos);
}

// A quit signal from the terminal notes itself and raises the exit code to
// 69, unless a higher one was recorded; the session goes on either way.
TEST_F(OzuTerminal, QuitSignalRaisesTheExitCodeOnly)
{
  struct {
    const char *first;
    int status;
  } cases[] = {{"one\n", 69}, {"set dir0=/nonexistent\n", 72}};
  for (const auto &c : cases) {
    auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type(c.first);
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type("zlow\n");
    ASSERT_TRUE(p->waitFor("s 2")) << p->screen;
    p->type("\x1c");
    ASSERT_TRUE(p->waitFor("<QUIT> signal received")) << p->screen;
    ASSERT_TRUE(p->waitFor("s 30")) << "the command runs to its end\n" << p->screen;
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type("one\n");
    ASSERT_TRUE(p->waitFor("ONE")) << "the session goes on";
    p->type("quit\n");
    EXPECT_EQ(p->finish(), c.status) << c.first << p->screen;
  }
}

TEST_F(OzuTerminal, IdleTimeoutOfPlainTerminalInput)
{
  // -P leaves the line editor off: lines are read from the terminal as is.
  auto q = startOzuOnPty(gw, ozuArgs(gw, {"-P"}), {"TERM=vt100", "QUOR_TEST_TIMESCALE=1000"});
  ASSERT_TRUE(q->waitFor("*** Timeout waiting for input from terminal ***")) << q->screen;
  EXPECT_EQ(q->finish(), 0) << q->screen;
  EXPECT_NE(q->screen.find("EOF detected on TTY - ending OZU session"), std::string::npos);
}

}  // namespace

namespace {

const std::string kClosedConfig = [] {
  GwsimConfig c;
  c.user("alice", "wonderland").set("Uid", 1001).set("Gid", 100).set("Home", "/home/alice");
  c.dir("/var").set("Mode", "0755");
  c.dir("/var/adm").set("Mode", "0755");
  c.dir("/var/adm/config").set("Mode", "0755");
  c.file("/var/adm/config/nologin").set("Data", "gateway-closed").set("Mode", "0644");
  return c.text();
}();

// The local no-login file holds the shell before the log-in, the gateway's
// own one after it; each is shown once and the shell goes on when it is
// gone. -o skips both.
TEST(OzuNologin, LocalThenGatewayFileHoldTheSessionUntilRemoved)
{
  GwsimFixture gw{kClosedConfig};
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  mkdir((gw.rootDir() + "/home").c_str(), 0755);
  mkdir((gw.rootDir() + "/home/alice").c_str(), 0755);
  ozuHome(gw);
  writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
  std::string local = gw.dir() + "/nologin";
  writeFile(gw, local, "local-closed\n");
  std::vector<std::string> env = {"TERM=vt100", "OZU_NOLOGIN_FILE=" + local};

  auto o = startOzuOnPty(gw, ozuArgs(gw, {"-o"}), env);
  ASSERT_TRUE(o->waitFor("ozu> ")) << o->screen;
  o->type("quit\n");
  EXPECT_EQ(o->finish(), 0);
  EXPECT_EQ(o->screen.find("closed"), std::string::npos) << o->screen;

  auto p = startOzuOnPty(gw, ozuArgs(gw, {}), env);
  ASSERT_TRUE(p->waitFor("local-closed")) << p->screen;
  ASSERT_EQ(unlink(local.c_str()), 0);
  ASSERT_TRUE(p->waitFor("gateway-closed")) << p->screen;
  ASSERT_EQ(unlink((gw.rootDir() + "/var/adm/config/nologin").c_str()), 0);
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("quit\n");
  EXPECT_EQ(p->finish(), 0) << p->screen;
  const std::string &s = p->screen;
  size_t a = s.find("local-closed"), b = s.find("gateway-closed"), c = s.find("Username: alice");
  ASSERT_NE(c, std::string::npos) << s;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c) << "the banner waits for the gateway's file";
  EXPECT_EQ(s.find("local-closed", a + 1), std::string::npos) << "shown once";
  EXPECT_EQ(s.find("gateway-closed", b + 1), std::string::npos) << "shown once";
}

// No no-login file: the shell goes on, and at debug level 2 says why: the
// local file with the stat's errno (2, not -2), the gateway's with its
// storage error.
TEST_F(OzuTerminal, AMissingNologinFileIsSaidWithItsErrno)
{
  std::string missing = gw.dir() + "/no-nologin";
  OzuResult r = runOzu(gw, ozuArgs(gw, {"-P", "-d", "2", "one"}), "", {"OZU_NOLOGIN_FILE=" + missing});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_GE(countText(r.out, "checkNologin: error 2 reported for stat of " + missing + ".\n"), 1) << r.out;
  EXPECT_EQ(countText(r.out, "error -2 reported for stat of " + missing), 0) << r.out;
  EXPECT_EQ(countText(r.out, "checkNologin: error -2 reported for stat of /var/adm/config/nologin.\n"), 1)
      << r.out;
  EXPECT_NE(r.out.find("ONE"), std::string::npos) << r.out;
}

}  // namespace
