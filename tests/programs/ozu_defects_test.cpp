// ozu where a new user and a review found it failing: Ctrl-C outside a
// running command, a gateway that stops answering or is gone, lines longer
// than the reader's buffer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "event_wait.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"
#include "pty_process.h"
#include "test_data.h"

namespace {

std::string gatewayConfig()
{
  GwsimConfig c = aliceConfig();
  c.section("Commands").block("one").set("Line", "ONE");
  c.section("Commands").block("three").set("Line", "THREE");
  c.section("Commands").block("waitlong").set("Line", "STARTED").set("Delay", 10000).set("Line", "LATE");
  c.section("Commands").block("big256").set("Exit", 256);
  c.section("Commands").block("big300").set("Exit", 300);
  // Commands that stop some time after the interrupt, answering the
  // client's other requests meanwhile.
  c.section("Commands").block("winddown").set("Listing", "working\n").flag("WaitInterrupt")
      .set("Work", 3000).set("Listing", "stopped cleanly\n").set("Exit", 130);
  c.section("Commands").block("wedged").set("Listing", "working\n").flag("WaitInterrupt")
      .set("Work", 60000).set("Listing", "stopped cleanly\n").set("Exit", 130);
  // One that serves the connection's requests one at a time: it reads
  // nothing more (the keep-alive neither) until it has stopped.
  c.section("Commands").block("halting").set("Listing", "working\n").flag("WaitInterrupt")
      .set("Delay", 4000).set("Listing", "stopped cleanly\n").set("Exit", 130);
  return c.text();
}

int occurrences(const std::string &text, const std::string &needle)
{
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

class OzuDefects : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ozuHome(gw);
    writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
  }
  int journalCount(const std::string &text) { return countLines(gw.journalLines(), text); }
  GwsimFixture gw{gatewayConfig()};
};

// Ctrl-C at the prompt drops what was typed and gives a new prompt; the
// session, its history and its exit code go on as before. With the line
// editor, and with plain terminal input (-P, whose idle time-out is left
// at its real length here).
TEST_F(OzuDefects, CtrlCAtThePromptClearsTheLine)
{
  struct {
    const char *name;
    std::vector<std::string> args;
    const char *typed;
    std::vector<std::string> shown;  // on the screen once the shell has what was typed
  } cases[] = {
      {"editor, empty line", {"-q"}, "", {}},
      {"editor, typed text", {"-q"}, "one", {"one"}},
      {"editor, continuation", {"-q"}, "one \\\n", {"one \\", "> "}},
      {"plain input, typed text", {"-q", "-P"}, "one", {"one"}},
  };
  for (const auto &c : cases) {
    std::string hist = gw.dir() + "/history";
    unlink(hist.c_str());
    auto p = startOzuOnPty(gw, ozuArgs(gw, c.args),
                           {"TERM=vt100", "QUOR_TEST_TIMESCALE=1", "OZU_HISTFILE=" + hist});
    ASSERT_TRUE(p->waitFor("ozu> ")) << c.name << p->screen;
    p->type(c.typed);
    for (const std::string &s : c.shown)
      ASSERT_TRUE(p->waitFor(s)) << c.name << p->screen;
    p->type("\x03");
    ASSERT_TRUE(p->waitFor("*** interrupted ***")) << c.name << p->screen;
    ASSERT_TRUE(p->waitFor("ozu> ")) << c.name << p->screen;
    p->type("three\n");
    ASSERT_TRUE(p->waitFor("THREE")) << c.name << p->screen;
    ASSERT_TRUE(p->waitFor("ozu> ")) << c.name << p->screen;
    p->type("quit\n");
    EXPECT_EQ(p->finish(), 0) << c.name << p->screen;
    EXPECT_EQ(journalCount("cmd=one"), 0) << c.name << ": the interrupted line never ran";
    if (c.args.size() == 1) {
      struct stat st;
      EXPECT_EQ(stat(hist.c_str(), &st), 0) << c.name << ": the history was saved at the end";
    }
  }
  unlink((gw.dir() + "/history").c_str());
}

// Three interrupts within 3 seconds end the shell with 69 wherever they
// come: at the prompt, and in the wait for the no-login file to go, where
// one alone only reports itself.
TEST_F(OzuDefects, ThreeCtrlCOutsideACommandEndTheShellWith69)
{
  auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(interruptReported(*p)) << p->screen;
  EXPECT_EQ(p->finish(), 69) << p->screen;
  EXPECT_NE(p->screen.find("*** killed due to 3 consecutive interrupts ***"), std::string::npos);

  std::string nologin = gw.dir() + "/nologin";
  writeFile(gw, nologin, "closed for the night\n");
  std::vector<std::string> env = {"TERM=vt100", "OZU_NOLOGIN_FILE=" + nologin};
  auto w = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), env);
  ASSERT_TRUE(w->waitFor("Waiting for <QUOR disabled> flag to clear")) << w->screen;
  ASSERT_TRUE(interruptReported(*w)) << w->screen;
  ASSERT_EQ(unlink(nologin.c_str()), 0);
  ASSERT_TRUE(w->waitFor("ozu> ")) << "one interrupt leaves the wait going\n" << w->screen;
  w->type("quit\n");
  EXPECT_EQ(w->finish(), 0) << w->screen;

  writeFile(gw, nologin, "closed for the night\n");
  auto x = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), env);
  ASSERT_TRUE(x->waitFor("Waiting for <QUOR disabled> flag to clear")) << x->screen;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(interruptReported(*x)) << x->screen;
  EXPECT_EQ(x->finish(), 69) << x->screen;
  unlink(nologin.c_str());
}

// A gateway that stops answering holds the shell in its wait for a reply
// until Ctrl-C: the wait then gives up, the user is back at the prompt with
// a message, and the shell's own commands run without the gateway. With a
// terminal whose size is known the first wait is the window size's;
// without, the log line's. A gateway that stops while it runs the command
// needs a second Ctrl-C, whatever the terminal.
TEST_F(OzuDefects, CtrlCLeavesAGatewayThatStoppedAnswering)
{
  const char *notRun = "*** No answer from the gateway: the command was not run";
  const char *givenUp = "*** The wait for the gateway was given up at the user's request: the "
                        "command's outcome is unknown";
  struct {
    const char *term;
    const char *command;
    const char *started;  // on the screen once the gateway runs it; null: stopped before
    int ctrlCs;
    const char *said;
  } cases[] = {
      {"TERM=vt100", "one", nullptr, 1, notRun},
      {"TERM=unknown", "one", nullptr, 1, notRun},
      {"TERM=vt100", "waitlong", "STARTED", 2, givenUp},
      {"TERM=unknown", "waitlong", "STARTED", 2, givenUp},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.term) + " " + c.command);
    auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {c.term});
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type("one\n");
    ASSERT_TRUE(p->waitFor("ONE")) << p->screen;
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    bool asked = false;
    if (c.started == nullptr) {
      ASSERT_TRUE(gw.pause());
      p->type(std::string(c.command) + "\n");
      // The command's first exchange reached the gateway: the shell waits.
      asked = p->waitUntil([&] { return gw.unreadBytes() > 0; });
    } else {
      p->type(std::string(c.command) + "\n");
      asked = p->waitFor(c.started) && gw.pause();
    }
    bool reported = asked;
    for (int i = 0; i < c.ctrlCs && reported; ++i)
      reported = interruptReported(*p);
    bool back = reported && p->waitFor(c.said);
    bool prompt = back && p->waitFor("ozu> ");
    if (back && prompt) {
      char cwd[4096];
      ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
      p->type("lpwd\n");
      EXPECT_TRUE(p->waitFor(std::string(cwd) + "\r\n")) << p->screen;
      EXPECT_TRUE(p->waitFor("ozu> ")) << p->screen;
      p->type("version\n");
      EXPECT_TRUE(p->waitFor("OZUGW Client Version")) << p->screen;
      EXPECT_TRUE(p->waitFor("ozu> ")) << p->screen;
      p->type("quit\n");
    }
    gw.resume();
    EXPECT_TRUE(asked) << p->screen;
    EXPECT_TRUE(reported) << p->screen;
    EXPECT_TRUE(back) << p->screen;
    EXPECT_TRUE(prompt) << p->screen;
    EXPECT_EQ(p->finish(), 69) << p->screen;
  }
}

// A Ctrl-C while a slow gateway holds the command's first exchange (the
// window size) stops the command before it begins: once the gateway
// answers, a relayed command is not sent and a get does not replace the
// local file. Should the gateway answer only after the wait gave up, the
// command is not run either.
TEST_F(OzuDefects, CtrlCBeforeACommandBeginsKeepsItFromRunning)
{
  const std::string local = gw.dir() + "/local";
  mkdir(local.c_str(), 0755);
  writeFile(gw, gw.rootDir() + "/home/alice/a", "stored a\n");
  struct {
    const char *name;
    const char *command;
    std::function<bool()> ran;
    const char *afterAgain;  // on the screen once the command ran again
  } cases[] = {
      {"a relayed command", "one", [&] { return journalCount("cmd=one") > 0; }, "ONE"},
      {"a get", "get a", [&] { return readFile(local + "/a") != "old a\n"; }, "get  '"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(gw, local + "/a", "old a\n");
    auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type("lcd " + local + "\n");
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    size_t seen = p->screen.size();
    ASSERT_TRUE(gw.pause());
    p->type(std::string(c.command) + "\n");
    bool asked = p->waitUntil([&] { return gw.unreadBytes() > 0; });
    bool reported = asked && interruptReported(*p);
    gw.resume();
    ASSERT_TRUE(asked) << p->screen;
    ASSERT_TRUE(reported) << p->screen;
    ASSERT_TRUE(p->waitUntil([&] { return p->screen.find("ozu> ", seen) != std::string::npos; })) << p->screen;
    EXPECT_FALSE(c.ran()) << "the interrupted command ran\n" << p->screen;
    if (p->screen.find("No answer from the gateway", seen) == std::string::npos) {
      // The gateway answered in time: the session goes on, and the same
      // command typed again runs.
      seen = p->screen.size();
      p->type(std::string(c.command) + "\n");
      EXPECT_TRUE(p->waitFor(c.afterAgain)) << p->screen;
      EXPECT_TRUE(p->waitUntil([&] { return p->screen.find("ozu> ", seen) != std::string::npos; })) << p->screen;
      EXPECT_TRUE(c.ran()) << p->screen;
    }
    p->type("quit\n");
    p->finish();
  }
}

// A storage call answered EIO is tried again after 10 s (then 60, 360):
// a Ctrl-C during that wait ends the retries, the command fails there and
// the prompt comes back, rather than the call being made again later.
TEST_F(OzuDefects, CtrlCEndsTheWaitToRetryAfterEio)
{
  GwsimConfig cfg = aliceConfig();
  cfg.fault("Error", "0x0500 0x1502 1 -5");
  GwsimFixture eio(cfg.text());
  ASSERT_TRUE(eio.running()) << eio.stderrText();
  ozuHome(eio);
  writeFile(eio, ".ozurc", "PS1 = 'ozu> '\n");
  const std::string stored = eio.rootDir() + "/home/alice/s";
  writeFile(eio, stored, "stays\n");
  // The library's own clock: the wait lasts its 10 s unless interrupted.
  auto p = startOzuOnPty(eio, ozuArgs(eio, {}), {"TERM=vt100", "QUOR_TEST_TIMESCALE=1"});
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("rm s\n");
  ASSERT_TRUE(p->waitFor("QUOR EIO error, will retry in 10 seconds")) << p->screen;
  ASSERT_TRUE(interruptReported(*p)) << p->screen;
  EXPECT_TRUE(p->waitFor("QUOR EIO error, aborting")) << p->screen;
  EXPECT_TRUE(p->waitFor("ozu> ")) << p->screen;
  EXPECT_EQ(readFile(stored), "stays\n") << "removed after the interrupt\n" << p->screen;
  p->type("quit\n");
  EXPECT_EQ(p->finish(), 72) << p->screen;
  EXPECT_EQ(countLines(eio.journalLines(), "fn=0x1502"), 1) << "asked once, not again";
}

// A transfer's storage write answered EIO waits 10 s before its next try,
// one answered "no space" 2 s; Ctrl-C, once nothing moves, stops that wait
// at once: the file fails and the next try (a reposition, a write) is not
// made. The gateway answered: it is not called silent, and the file's
// temporary goes at once. Through the gateway's direct connection
// (firewall mode) and in the shell's own copy.
TEST_F(OzuDefects, CtrlCEndsTheWaitToRetryAWriteAfterAStorageError)
{
  struct {
    const char *name;
    std::function<void(GwsimConfig &)> fault;
    const char *command;
    const char *write;  // the journal's write requests
  } cases[] = {
      {"put, direct, EIO", [](GwsimConfig &c) { c.section("Xio").set("WriteFailErr", 5).set("WriteFailCount", 6); },
       "firewall -on; put f", "fn=0x1702"},
      {"put, direct, no space",
       [](GwsimConfig &c) { c.section("Xio").set("WriteFailErr", 28).set("WriteFailCount", 1000000); },
       "firewall -on; put f", "fn=0x1702"},
      {"cp, no space",
       [](GwsimConfig &c) {
         c.fault("Error", "0x0500 0x1701 * -28");
         c.fault("Error", "0x0500 0x030D * -95");  // no copy by the service
       },
       "cp -f src f", "fn=0x1701"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    GwsimConfig cfg = aliceConfig();
    c.fault(cfg);
    GwsimFixture eio(cfg.text());
    ASSERT_TRUE(eio.running()) << eio.stderrText();
    ozuHome(eio);
    writeFile(eio, ".ozurc", "PS1 = 'ozu> '\n");
    const std::string home = eio.rootDir() + "/home/alice";
    mkdir((eio.dir() + "/local").c_str(), 0755);
    writeFile(eio, eio.dir() + "/local/f", randomBytes(1u << 20, 5));
    writeFile(eio, home + "/src", randomBytes(1u << 20, 5));
    writeFile(eio, home + "/f", "old f");
    // The library's own clock: the waits last their 10 s and 2 s.
    auto p = startOzuOnPty(eio, ozuArgs(eio, {"-q"}), {"TERM=vt100", "QUOR_TEST_TIMESCALE=1"});
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type("lcd " + eio.dir() + "/local\n");
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type(std::string(c.command) + "\n");
    ASSERT_TRUE(p->waitUntil([&] { return eio.waitForJournal(c.write, 1, 0); })) << p->screen;
    ASSERT_TRUE(interruptReported(*p)) << p->screen;
    EXPECT_TRUE(p->waitFor("ozu> ")) << p->screen;
    EXPECT_NE(p->screen.find("*** Interrupted while waiting to retry a storage error: 1 transfer stopped"),
              std::string::npos)
        << p->screen;
    EXPECT_EQ(p->screen.find("not answering"), std::string::npos) << p->screen;
    EXPECT_EQ(p->screen.find("No answer"), std::string::npos) << p->screen;
    EXPECT_EQ(p->screen.find(" left as "), std::string::npos) << p->screen;
    p->type("quit\n");
    EXPECT_NE(p->finish(), 0) << p->screen;
    EXPECT_EQ(readFile(home + "/f"), "old f") << p->screen;
    EXPECT_EQ(dotEntriesIn(home), std::vector<std::string>{}) << p->screen;
    auto journal = eio.journalLines();
    // No reposition after the interrupt: a write tried again is put back in
    // its place first, never once the wait was stopped.
    size_t lastWrite = 0, lastSeek = 0;
    for (size_t i = 0; i < journal.size(); ++i) {
      if (journal[i].find(c.write) != std::string::npos)
        lastWrite = i + 1;
      if (journal[i].find("fn=0x1305") != std::string::npos)
        lastSeek = i + 1;
    }
    EXPECT_LT(lastSeek, lastWrite) << "no reposition after the interrupt\n" << joinLines(journal) << p->screen;
    // Writes 2 s apart until the grace ends; one made again at once would
    // be thousands.
    EXPECT_LT(countLines(journal, c.write), 20) << p->screen;
  }
}

// Ctrl-C during a relayed command goes to the gateway, and the shell waits
// for the command's end while its connection is open: a command that takes
// a few seconds to stop still shows its last line and exit code, and the
// session goes on, also where the gateway answers nothing else meanwhile.
// A second Ctrl-C with nothing from the command since the first gives the
// wait up, also when the gateway answered the keep-alive or has stopped
// altogether: the shell says so, and the next command opens the connection
// again and says that.
TEST_F(OzuDefects, CtrlCDuringARelayedCommandWaitsWhileTheGatewayAnswers)
{
  struct {
    const char *name;
    const char *command;
    int interrupts;
    bool stopGateway;
    bool ends;  // the command's last line and exit code arrive
  } cases[] = {
      {"a command that stops slowly", "winddown", 1, false, true},
      {"one request at a time", "halting", 1, false, true},
      {"a second Ctrl-C", "wedged", 2, false, false},
      {"a gateway that stopped", "wedged", 2, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int keepAlives = journalCount("fn=0x0711");
    auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type(std::string(c.command) + "\n");
    ASSERT_TRUE(p->waitFor("working")) << p->screen;
    if (c.stopGateway) {
      ASSERT_TRUE(gw.pause());
    }
    for (int i = 0; i < c.interrupts; ++i) {
      ASSERT_TRUE(interruptReported(*p)) << p->screen;
      if (i == 0) {
        // With no progress line showing, the interrupt's line starts where
        // the gateway's text left off: no return overwrites that text.
        size_t from = p->screen.find("working"), to = p->screen.find("*** interrupted ***");
        std::string between = p->screen.substr(from, to - from);
        size_t cr = between.find('\r');
        while (cr != std::string::npos && cr + 1 < between.size() && between[cr + 1] == '\n')
          cr = between.find('\r', cr + 1);
        EXPECT_EQ(cr, std::string::npos) << p->screen;
      }
      // The gateway answers the keep-alive before the second Ctrl-C.
      if (i == 0 && c.interrupts > 1 && !c.stopGateway) {
        ASSERT_TRUE(gw.waitForJournal("fn=0x0711", keepAlives + 1)) << p->screen;
      }
    }
    if (c.ends) {
      EXPECT_TRUE(p->waitFor("stopped cleanly")) << p->screen;
    } else {
      EXPECT_TRUE(p->waitFor("*** Error(s) sending or receiving CLI protocol message(s)")) << p->screen;
      EXPECT_TRUE(p->waitFor("*** The wait for the gateway was given up at the user's request: "
                             "the command's outcome is unknown"))
          << p->screen;
    }
    EXPECT_TRUE(p->waitFor("ozu> ")) << p->screen;
    if (c.stopGateway)
      gw.resume();
    size_t seen = p->screen.size();
    p->type("one\n");
    EXPECT_TRUE(p->waitFor("ONE")) << p->screen;
    EXPECT_TRUE(p->waitFor("ozu> ")) << p->screen;
    if (c.ends) {
      EXPECT_GT(journalCount("fn=0x0711"), keepAlives) << "the gateway was asked whether it lives";
      EXPECT_EQ(p->screen.find("opened again", seen), std::string::npos) << p->screen;
    } else {
      EXPECT_EQ(p->screen.find("stopped cleanly"), std::string::npos) << p->screen;
      EXPECT_NE(p->screen.find("was opened again: a new gateway session", seen), std::string::npos)
          << p->screen;
    }
    p->type("quit\n");
    EXPECT_EQ(p->finish(), c.ends ? 130 : 69) << p->screen;
    EXPECT_EQ(p->screen.find("not answering"), std::string::npos) << p->screen;
    if (c.ends) {
      EXPECT_EQ(p->screen.find("Error(s) sending or receiving"), std::string::npos) << p->screen;
    }
  }
}

// An error answer to a relayed line (or a refused window size) leaves the
// gateway in use: the command's own handler does not run, the next lines
// are relayed as usual, and the gateway's log gets every command line,
// transfer record and unlink record. The session ends 72 for the refused
// command, and nothing calls the gateway silent.
TEST(OzuRelayErrors, AGatewayThatAnsweredStaysInUse)
{
  struct {
    const char *name;
    const char *fault;
    int refused;  // "Error(s) sending or receiving" lines
    int status;
  } cases[] = {
      // The 19th relayed line: the first command after the 18 set lines.
      {"the relay of mkdir refused", "0x1500 0x0200 19 -13", 1, 72},
      {"every window size refused", "0x1500 0x0201 * -5000", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    GwsimConfig cfg = aliceConfig();
    cfg.fault("Error", c.fault);
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ozuHome(gw);
    const std::string local = gw.dir() + "/local";
    mkdir(local.c_str(), 0755);
    writeFile(gw, local + "/up1.txt", "up one\n");
    OzuResult r = runOzu(gw, ozuArgs(gw, {"-q"}), "lcd " + local + "\nmkdir wz4\nput up1.txt\nrm up1.txt\nls\n");
    std::string all = r.out + r.err + "\n" + readFile(gw.journalPath());
    EXPECT_EQ(r.status, c.status) << all;
    EXPECT_EQ(occurrences(r.err, "*** Error(s) sending or receiving CLI protocol message(s)"), c.refused) << all;
    EXPECT_EQ(all.find("not answering"), std::string::npos) << all;
    std::vector<std::string> j = gw.journalLines();
    // mkdir ran at the gateway's word only: refused, it did not run here.
    struct stat st;
    EXPECT_EQ(stat((gw.rootDir() + "/home/alice/wz4").c_str(), &st) == 0, c.refused == 0) << all;
    EXPECT_EQ(countLines(j, "fn=0x0d01 "), c.refused == 0 ? 1 : 0) << all;
    // The lines after it were relayed, and ran.
    EXPECT_EQ(countLines(j, "fn=0x0200 ", "cmd=rm up1.txt"), 1) << all;
    EXPECT_EQ(countLines(j, "fn=0x0200 ", "cmd=ls"), 1) << all;
    EXPECT_NE(stat((gw.rootDir() + "/home/alice/up1.txt").c_str(), &st), 0) << all;
    // The gateway's log: command lines, the put's transfer record, the rm's
    // unlink record.
    for (const char *line : {" mkdir wz4", " put up1.txt", " rm up1.txt", " ls"})
      EXPECT_EQ(countLines(j, "select=0x2000000 text=", line), 1) << line << "\n" << all;
    EXPECT_EQ(countLines(j, "select=0x6000000 text=", "?LH?0?"), 1) << all;
    EXPECT_EQ(countLines(j, "select=0x4000000 text=", "?FU?0?"), 1) << all;
  }
}

// A relay given up by a second Ctrl-C says so once: a later line that
// cannot even be sent, the gateway gone meanwhile, fails as a line the
// gateway never got, not as another wait the user gave up.
TEST_F(OzuDefects, ARelayThatCannotBeSentIsNotSaidGivenUp)
{
  const std::string givenUp = "given up at the user's request";
  int keepAlives = journalCount("fn=0x0711");
  auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("wedged\n");
  ASSERT_TRUE(p->waitFor("working")) << p->screen;
  ASSERT_TRUE(interruptReported(*p)) << p->screen;
  ASSERT_TRUE(gw.waitForJournal("fn=0x0711", keepAlives + 1)) << p->screen;
  ASSERT_TRUE(interruptReported(*p)) << p->screen;
  ASSERT_TRUE(p->waitFor(givenUp)) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  gw.killHard();
  size_t seen = p->screen.size();
  p->type("one\n");
  EXPECT_TRUE(p->waitFor("Error(s) sending or receiving CLI protocol message(s)")) << p->screen;
  EXPECT_TRUE(p->waitFor("ozu> ")) << p->screen;
  EXPECT_EQ(p->screen.find(givenUp, seen), std::string::npos) << p->screen;
  p->type("quit\n");
  EXPECT_EQ(p->finish(), 69) << p->screen;
}

// With the gateway gone, the shell's own commands run and the shell says
// once that the gateway is down. Each command tries it again first (the
// library says that its open failed), and none is relayed meanwhile.
TEST_F(OzuDefects, TheShellsOwnCommandsRunWithTheGatewayDown)
{
  // The next command finds the gateway gone, not dying: its descriptors
  // are closed once it is a zombie with no other thread left (the main
  // thread can be one while others still exit; the fixture reaps it only
  // at the end).
  std::string pid = std::to_string(gw.pid());
  std::string status = "/proc/" + pid + "/status";
  std::string killer = "!kill -9 " + pid + "; until grep -q '^State:.*Z' " + status +
                       " && grep -q '^Threads:[[:space:]]*1$' " + status + "; do sleep 0.01; done\n";
  std::string input = "one\n" + killer +
                      "version\nhelp lpwd\nlcd /tmp\nlpwd\n!echo local shell\nquit\n";
  OzuResult r = runOzu(gw, ozuArgs(gw, {"-q"}), input);
  gw.stop();
  std::string all = r.out + r.err;
  struct {
    const char *command;
    const char *shows;
  } cases[] = {
      {"version", "OZUGW Client Version"},
      {"help lpwd", "lpwd"},
      {"lcd, lpwd", "/tmp\n"},
      {"!", "local shell\n"},
  };
  for (const auto &c : cases)
    EXPECT_NE(all.find(c.shows), std::string::npos) << c.command << "\n" << all;
  EXPECT_EQ(occurrences(all, "*** The gateway is not answering"), 1) << all;
  EXPECT_GE(occurrences(all, "Unable to setup communication"), 5) << all;
  EXPECT_EQ(all.find("Error(s) sending or receiving"), std::string::npos) << all;
}

// A line longer than the reader's buffer (3071 characters) is refused whole
// with the overflow message wherever it comes from: none of its tail runs
// as a command (here a comment whose tail would have run "one"), and the
// continuation lines it asks for go with it.
TEST_F(OzuDefects, OverlongLinesAreRefusedWhole)
{
  const std::string comment = "# " + std::string(3069, 'x') + "; one";
  const std::string continued = "lpwd " + std::string(3080, 'y') + " \\\n" + "one\n";
  const std::string body = comment + "\n" + continued + "three\n";
  writeFile(gw, gw.dir() + "/commands", body);

  struct {
    const char *source;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"pipe", {"-q"}, body},
      {"in file", {"-q"}, "in " + gw.dir() + "/commands\n"},
  };
  for (const auto &c : cases) {
    int before = journalCount("cmd=one");
    OzuResult r = runOzu(gw, ozuArgs(gw, c.args), c.input);
    EXPECT_EQ(r.status, 64) << c.source << "\n" << r.err;
    EXPECT_NE((r.out + r.err).find("THREE"), std::string::npos) << c.source << ": the next line runs";
    EXPECT_EQ(journalCount("cmd=one"), before) << c.source << "\n" << r.out << r.err;
    EXPECT_EQ(occurrences(r.err, "(command buffer overflow-input truncated..."), 2)
        << c.source << "\n" << r.err;
    EXPECT_EQ(r.out.find("yyyy"), std::string::npos) << c.source;
  }

  auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  int before = journalCount("cmd=one");
  p->type(comment + "\n");
  ASSERT_TRUE(p->waitFor("(command buffer overflow-input truncated...")) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("three\n");
  ASSERT_TRUE(p->waitFor("THREE")) << p->screen;
  p->type("quit\n");
  EXPECT_EQ(p->finish(), 64) << p->screen;
  EXPECT_EQ(journalCount("cmd=one"), before) << "the pasted line's tail never ran";
  unlink((gw.dir() + "/commands").c_str());
}

// A logical line whose physical lines each fit but which together pass the
// buffer (continued with "\\") is refused whole too, with exit 64: none of
// the lines that would fit runs.
TEST_F(OzuDefects, ContinuedLinesThatPassTheBufferAreRefusedWhole)
{
  std::string body;
  for (int i = 0; i < 700; ++i)
    body += "one; \\\n";
  body += "one\nthree\n";
  writeFile(gw, gw.dir() + "/continued", body);
  struct {
    const char *source;
    std::string input;
  } cases[] = {
      {"pipe", body},
      {"in file", "in " + gw.dir() + "/continued\n"},
  };
  for (const auto &c : cases) {
    int before = journalCount("cmd=one");
    OzuResult r = runOzu(gw, ozuArgs(gw, {"-q"}), c.input);
    EXPECT_EQ(r.status, 64) << c.source << "\n" << r.err;
    EXPECT_NE((r.out + r.err).find("THREE"), std::string::npos) << c.source << ": the next line runs";
    EXPECT_EQ(journalCount("cmd=one"), before) << c.source;
    EXPECT_EQ(occurrences(r.err, "(command buffer overflow-input truncated..."), 1) << c.source << "\n" << r.err;
  }
}

// A failure never ends as a success: write failures, a gateway exit code
// that does not fit 8 bits, a failed open (and what follows it on the
// line), bad options and values of the shell's own commands.
TEST_F(OzuDefects, FailuresEndWithTheirExitCode)
{
  std::string keysets = gw.dir() + "/home/.ozukeysets";
  ASSERT_EQ(mkdir(keysets.c_str(), 0755), 0);
  // keep writes through a file beside the keyset; this one cannot be written.
  ASSERT_EQ(symlink("/dev/full", (keysets + "/.#full").c_str()), 0);
  const std::string refused = "127.0.0.1 -p 1 -l alice";
  struct {
    std::string commands;
    int status;
    const char *shows;
  } cases[] = {
      {"big256", 255, ""},
      {"big300", 255, ""},
      {"keep -l full", 73, "*** KEEP: error writing keyset file"},
      {"out /dev/full; one", 73, "*** error writing listing output to `/dev/full'"},
      {"open -h " + refused + "; three", 69, ""},
      {"sudo -x pwd", 64, "Usage: sudo"},
      {"setdrive 9 b", 64, "*** bad connection ID: 9"},
      {"setdrive a 1", 64, "*** illegal replacement drive letter: 1"},
      {"idletime 60; idletime 1h; idletime", 64, "*** usage:   idle[time] [value]"},
      {"idletime abc", 64, "*** usage:   idle[time] [value]"},
      {"idletime 60; idletime", 0, "Idle timeout setting is 60 seconds\n"
                                   "Idle timeout setting is 60 seconds\n"},
      {"idletime -1", 0, "Idle timeout setting is unlimited"},
  };
  for (const auto &c : cases) {
    OzuResult r = runOzu(gw, ozuArgs(gw, {"-q", c.commands}));
    std::string all = r.out + r.err;
    EXPECT_EQ(r.status, c.status) << c.commands << "\n" << all;
    EXPECT_NE(all.find(c.shows), std::string::npos) << c.commands << "\n" << all;
  }
  EXPECT_EQ(journalCount("cmd=three"), 0) << "nothing after a failed open ran on the old gateway";
  OzuResult again = runOzu(gw, ozuArgs(gw, {"-q", "idletime 60; idletime 1h; idletime"}));
  std::string after = again.out + again.err;
  EXPECT_EQ(occurrences(after, "Idle timeout setting is 60 seconds"), 2) << "1h changed nothing\n"
                                                                          << after;
  unlink((keysets + "/.#full").c_str());
  rmdir(keysets.c_str());

  // A port that is no number, or none a port can be, is warned about and
  // left unset: the port given with the host serves.
  const std::string host = "127.0.0.1/" + std::to_string(gw.port());
  for (const char *port : {"abc", "70000", "99999999999999999999999"}) {
    int ones = journalCount("cmd=one");
    OzuResult p = runOzu(gw, {"-h", host, "-p", port, "-l", "alice", "one"});
    EXPECT_EQ(p.status, 0) << port << "\n" << p.err;
    EXPECT_NE(p.err.find(std::string("*** ozu: bad <port> parameter: ") + port + " (ignored)\n"),
              std::string::npos) << p.err;
    EXPECT_EQ(p.err.find("Usage: ozu"), std::string::npos) << p.err;
    EXPECT_EQ(journalCount("cmd=one"), ones + 1) << port;
  }
}

}  // namespace

