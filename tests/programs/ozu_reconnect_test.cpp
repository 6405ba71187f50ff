// A connection the library opens again by itself after the gateway dropped
// it: the shell puts back the session state it shows (log, mask, library
// settings where it set them, working directory) on the new session before
// the next command runs there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"

namespace {

GwsimConfig reconnectGateway()
{
  GwsimConfig c = aliceConfig();
  c.section("Commands").block("hangup").flag("Drop");
  c.section("Commands").child("pwd").set("Line", "/home/alice");
  return c;
}

// The lines of one connection, from its opening on.
std::vector<std::string> linesOf(const std::vector<std::string>& all, int conn)
{
  std::string prefix = "conn=" + std::to_string(conn) + " ";
  std::vector<std::string> out;
  for (const std::string& l : all)
    if (l.rfind(prefix, 0) == 0)
      out.push_back(l);
  return out;
}

// Where the first line holding text stands, or -1.
int indexOf(const std::vector<std::string>& lines, const std::string& text)
{
  for (size_t i = 0; i < lines.size(); i++)
    if (lines[i].find(text) != std::string::npos)
      return int(i);
  return -1;
}

}  // namespace

TEST(OzuReconnect, TheNewSessionGetsTheStateTheShellShows)
{
  struct Case {
    const char* what;
    std::string line;  // after the -h/-p/-l options
    int newConn;       // the gateway's number of the reopened connection
    bool settings;     // the library settings belong to that connection
  };
  const std::vector<Case> cases = {
      // ls runs without the relay while the gateway is known down; its
      // storage calls open the connection again, and pwd is relayed.
      {"start-up connection", "hangup; ls; pwd; showcon", 2, true},
      {"opened connection", "open -q -d c -h 127.0.0.1 -p @PORT@ -l alice; hangup; ls; pwd; showcon", 3,
       false},
  };
  for (const Case& c : cases) {
    GwsimFixture gw(reconnectGateway().text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ozuHome(gw);
    std::string line = c.line;
    size_t at = line.find("@PORT@");
    if (at != std::string::npos)
      line.replace(at, 6, std::to_string(gw.port()));
    OzuResult r = runOzu(gw, ozuArgs(gw, {"-P", line}));
    std::vector<std::string> j = linesOf(gw.journalLines(), c.newConn);
    std::string all = r.out + r.err + "\n" + readFile(gw.journalPath());
    // The shell shows the home directory as the working directory...
    EXPECT_NE(r.out.find("pwd0: /home/alice\n"), std::string::npos) << c.what << "\n" << all;
    // ... and the new session holds it, with the rest, before pwd runs.
    int pwd = indexOf(j, "cmd=pwd");
    ASSERT_GE(pwd, 0) << c.what << "\n" << all;
    int logOpen = indexOf(j, "log-open subsys=ozu");
    int mask = indexOf(j, "cat=0x0500 fn=0x1500 ");
    int cwd = indexOf(j, "cat=0x0500 fn=0x0302 ");
    int settings = indexOf(j, "cat=0x0500 fn=0x1304 ");
    EXPECT_TRUE(logOpen >= 0 && logOpen < pwd) << c.what << "\n" << all;
    EXPECT_TRUE(mask >= 0 && mask < pwd) << c.what << "\n" << all;
    EXPECT_TRUE(cwd >= 0 && cwd < pwd) << c.what << "\n" << all;
    if (cwd >= 0) {
      EXPECT_NE(j[size_t(cwd)].find(" path=/home/alice"), std::string::npos) << j[size_t(cwd)];
    }
    if (c.settings) {
      EXPECT_TRUE(settings >= 0 && settings < pwd) << c.what << "\n" << all;
    } else {
      EXPECT_EQ(settings, -1) << c.what << "\n" << all;
    }
  }
}

namespace {

struct ReopenCase {
  const char* what;
  bool opened;        // the shell's own second connection, not the start-up one
  bool kill;          // gwsim killed and started again on its port
  const char* fault;  // else: a DropHeader rule that makes the first reopen fail
};

void runReopenCase(const ReopenCase& c)
{
  GwsimConfig config = reconnectGateway();
  config.dir("/home/alice/d1").set("Uid", 1001);
  if (c.fault)
    config.fault("DropHeader", c.fault);
  GwsimFixture gw(config.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
  auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
  ASSERT_TRUE(p->started());
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  if (c.opened) {
    p->type("open -q -A combo -d c -h 127.0.0.1 -p " + std::to_string(gw.port()) + " -l alice\n");
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  }
  p->type("cd /home/alice/d1\n");
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  if (c.kill) {
    gw.killHard();
  } else {
    p->type("hangup\n");
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  }
  p->type("ls\n");
  ASSERT_TRUE(p->waitFor("Unable to setup communication to QUOR...")) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  if (c.kill) {
    ASSERT_TRUE(gw.startAgain()) << gw.stderrText();
  }
  p->type("mkdir x; ls\n");
  EXPECT_TRUE(p->waitFor("x/")) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("quit\n");
  p->finish();
  std::string all = p->screen + "\n" + readFile(gw.journalPath());
  struct stat st;
  EXPECT_EQ(stat((gw.rootDir() + "/home/alice/d1/x").c_str(), &st), 0) << all;
  EXPECT_EQ(p->screen.find("result = -2,"), std::string::npos) << all;
  // The shell's session came back on the new session before the mkdir.
  std::vector<std::string> lines = gw.journalLines();
  int at = indexOf(lines, "fn=0x0d01 ");
  ASSERT_GE(at, 0) << all;
  std::vector<std::string> j = linesOf(lines, atoi(lines[size_t(at)].c_str() + 5));
  int mkdir = indexOf(j, "fn=0x0d01 ");
  int cwd = indexOf(j, "fn=0x0302 ");
  EXPECT_TRUE(cwd >= 0 && cwd < mkdir) << all;
  if (cwd >= 0) {
    EXPECT_NE(j[size_t(cwd)].find(" path=/home/alice/d1"), std::string::npos) << j[size_t(cwd)];
  }
}

}  // namespace

// A reopen that fails (the gateway killed, or its site information cut)
// is tried again by the next command, on the same connection, and the
// session the shell shows is put back there: a command with a relative
// name then works in the connection's working directory.
TEST(OzuReconnect, AFailedReopenIsTriedAgainByTheNextCommand)
{
  const ReopenCase cases[] = {
      {"start-up connection, gateway killed", false, true, nullptr},
      {"opened connection, gateway killed", true, true, nullptr},
      {"start-up connection, site information cut", false, false, "0x0100 0x0001 2"},
  };
  for (const ReopenCase& c : cases) {
    SCOPED_TRACE(c.what);
    runReopenCase(c);
  }
}

// A session whose log-in the gateway answered with "retry later": when the
// gateway is restarted, the session's reopen logs in as its first open did
// (the retry certificate served that open only), waits out the new
// gateway's own retry answer, and the next command runs.
TEST(OzuReconnect, ASessionThatWaitedToLogInReconnectsAfterARestart)
{
  GwsimConfig config = reconnectGateway();
  config.user("alice").set("RetryAfter", 2);
  GwsimFixture gw(config.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
  auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
  ASSERT_TRUE(p->started());
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("mkdir a; ls\n");
  ASSERT_TRUE(p->waitFor("a/")) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  gw.killHard();
  ASSERT_TRUE(gw.startAgain()) << gw.stderrText();
  p->type("mkdir b; ls\n");
  EXPECT_TRUE(p->waitFor("b/")) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("quit\n");
  p->finish();
  std::string all = p->screen + "\n" + readFile(gw.journalPath());
  std::vector<std::string> j = gw.journalLines();
  EXPECT_EQ(countLines(j, "fn=0x0104", " retry="), 1) << all;
  EXPECT_EQ(countLines(j, "fn=0x0080", "packet=ok user=alice"), 1) << all;
  EXPECT_EQ(countLines(j, "packet=malformed"), 0) << all;
  EXPECT_EQ(p->screen.find("Unable to setup communication"), std::string::npos) << all;
}

// A gateway restarted between two commands: the next command finds the old
// connection closed, opens it again at once and says so; it runs there with
// its window size and log line, and nothing calls the gateway silent.
TEST(OzuReconnect, AGatewayRestartedBetweenCommandsIsOpenedAgainAndSaidSo)
{
  GwsimConfig config = reconnectGateway();
  config.section("Commands").child("one").set("Line", "ONE");
  GwsimFixture gw(config.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
  auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
  ASSERT_TRUE(p->started());
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("one\n");
  ASSERT_TRUE(p->waitFor("ONE")) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  size_t seen = p->screen.size();
  gw.killHard();
  ASSERT_TRUE(gw.startAgain()) << gw.stderrText();
  p->type("one\n");
  EXPECT_TRUE(p->waitUntil([&] { return p->screen.find("ONE", seen) != std::string::npos; })) << p->screen;
  EXPECT_TRUE(p->waitUntil([&] { return p->screen.find("ozu> ", seen) != std::string::npos; })) << p->screen;
  p->type("quit\n");
  EXPECT_EQ(p->finish(), 0) << p->screen;
  std::string after = p->screen.substr(seen);
  std::string all = p->screen + "\n" + readFile(gw.journalPath());
  EXPECT_NE(after.find("*** The connection to "), std::string::npos) << all;
  EXPECT_NE(after.find(" was opened again: a new gateway session"), std::string::npos) << all;
  EXPECT_EQ(after.find("not answering"), std::string::npos) << all;
  EXPECT_EQ(after.find("Error(s) sending or receiving"), std::string::npos) << all;
  std::vector<std::string> j = gw.journalLines();
  int size = indexOf(j, "fn=0x0201 ");
  int logLine = indexOf(j, " one");
  int relayed = indexOf(j, "cmd=one");
  EXPECT_GE(size, 0) << all;
  EXPECT_TRUE(logLine > size && relayed > logLine) << all;
}
