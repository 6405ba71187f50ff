// ozu's log-in as its user meets it: the gateway's retry-later answer on
// the terminal, and the password kept for the session's reopens, which a
// core dump must not hold, nor a file others may read give.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "exchange_trace.h"
#include "journal_text.h"
#include "ozu_run.h"
#include "process_memory.h"

namespace {

// A log-in the gateway asks to retry two seconds later waits those two
// (one, when the clock moved on meanwhile), and the retry line is gone
// before the message of the day takes its place on the terminal.
TEST(OzuLogin, TheRetryLineIsClearedForWhatFollows)
{
  GwsimConfig config = aliceConfig();
  config.user("alice").set("RetryAfter", 2);
  config.section("Motd").set("Text", "Welcome to gwsim.");
  GwsimFixture gw(config.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
  auto p = startOzuOnPty(gw, ozuArgs(gw, {}), {"TERM=vt100"});
  ASSERT_TRUE(p->started());
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("quit\n");
  EXPECT_EQ(p->finish(), 0) << p->screen;
  const std::string shown = shownLines(p->screen);
  EXPECT_NE(("\n" + shown).find("\nWelcome to gwsim.\n"), std::string::npos) << shown;
  EXPECT_EQ(countText(p->screen, "\r*** Retrying in 2 seconds at ") +
                countText(p->screen, "\r*** Retrying in 1 seconds at "),
            1)
      << p->screen;
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x0080", "packet=ok user=alice"), 1);
}

// Ctrl-C while the log-in waits to be retried: the retry line is blanked
// before the interrupt's notice, which stands on its own line.
TEST(OzuLogin, AnInterruptedRetryWaitLeavesNoTailOfTheRetryLine)
{
  GwsimConfig config = aliceConfig();
  config.user("alice").set("RetryAfter", 600);
  GwsimFixture gw(config.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  auto p = startOzuOnPty(gw, ozuArgs(gw, {}), {"TERM=vt100"});
  ASSERT_TRUE(p->started());
  ASSERT_TRUE(p->waitFor("seconds at ")) << p->screen;
  ASSERT_TRUE(p->type("\x03"));
  ASSERT_TRUE(p->waitFor("*** interrupted ***")) << p->screen;
  p->finish();
  const std::string shown = "\n" + shownLines(p->screen);
  EXPECT_NE(shown.find("\n*** interrupted ***\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("seconds at"), std::string::npos) << shown;
}

// The password a session keeps for its reopens, from .netrc or from the
// password file, lies only where a core dump leaves it out; nor does the
// reading of either file leave a copy behind.
TEST(OzuLogin, TheKeptPasswordIsNotInACoreDump)
{
  GwsimFixture gw(aliceConfig().text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  const std::string home = ozuHome(gw);
  const std::string pwfile = gw.dir() + "/pw";
  writeFile(gw, pwfile, "wonderland\n");
  ASSERT_EQ(chmod(pwfile.c_str(), 0600), 0);
  struct Case {
    const char *what;
    std::string rc;
    std::vector<std::string> env;
  } cases[] = {
      {".netrc", "PS1 = 'ozu> '\n", {"TERM=vt100"}},
      {"password file", "PS1 = 'ozu> '\npwfile " + pwfile + "\n", {"TERM=vt100", "QUOR_USE_NETRC_FILE"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(gw, ".ozurc", c.rc);
    auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), c.env);
    ASSERT_TRUE(p->started());
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    MemoryFinds f = memoryFinds(p->pid(), "wonderland");
    EXPECT_EQ(f.dumped, 0);
    EXPECT_EQ(f.notDumped, 1) << "the password is kept, once";
    p->type("quit\n");
    EXPECT_EQ(p->finish(), 0) << p->screen;
    EXPECT_EQ(p->screen.find("Password"), std::string::npos) << "nothing was asked\n" << p->screen;
  }
}

// A password file others may read is refused, as .netrc and the keytab
// refuse theirs: with nothing else to log in with, the start-up fails.
TEST(OzuLogin, APasswordFileOthersMayReadIsRefused)
{
  GwsimFixture gw(aliceConfig().text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  const std::string pwfile = gw.dir() + "/pw";
  writeFile(gw, pwfile, "wonderland\n");
  ASSERT_EQ(chmod(pwfile.c_str(), 0644), 0);
  writeFile(gw, ".ozurc", "pwfile " + pwfile + "\n");
  OzuResult r = runOzu(gw, ozuArgs(gw, {"-P", "pwd"}), "", {"QUOR_USE_NETRC_FILE"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string all = r.out + r.err;
  EXPECT_EQ(countText(all, "*** Password file has non-owner perms set: " + pwfile + "\n"), 1) << all;
  EXPECT_EQ(countText(all, "Error - authentication/initialization failed\n"), 1) << all;
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x0130"), 0) << "no password was sent";
}

// The session's first queries (the gateway log, the password entry, the
// accounts) depend on no answer of each other: they leave before the first
// reply is awaited, one round trip for the three.
TEST(OzuLogin, TheSessionsFirstQueriesLeaveTogether)
{
  GwsimFixture gw(aliceConfig().text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  const std::string trace = gw.dir() + "/trace";
  OzuResult r = runOzu(gw, ozuArgs(gw, {"-q", "pwd"}), "", traceEnv(trace));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<TracedMessage> t = readTrace(trace);
  const int log = findMessage(t, true, 0x0700, 0x0100);
  ASSERT_GE(log, 0) << "no trace in " << trace;
  ASSERT_LT(size_t(log + 2), t.size());
  EXPECT_TRUE(t[size_t(log + 1)].outbound && t[size_t(log + 1)].category == 0x0600 &&
              t[size_t(log + 1)].function == 0x0100)
      << "the password entry is asked before the log's reply";
  EXPECT_TRUE(t[size_t(log + 2)].outbound && t[size_t(log + 2)].category == 0x0500 &&
              t[size_t(log + 2)].function == 0x0700)
      << "the accounts are asked before the log's reply";
}

// A fault on any of those queries, the second failing or the connection
// breaking between them, ends the run with the message and exit code it
// gave when each query waited for the one before, and none is run twice.
TEST(OzuLogin, AFaultOnAFirstQueryEndsTheRunAsItDidOneByOne)
{
  const char *const queries[] = {"cat=0x0700 fn=0x0100 ", "cat=0x0600 fn=0x0100 ",
                                 "cat=0x0500 fn=0x0700 "};
  struct Case {
    const char *kind;
    const char *rule;
    int faulted;  // index into queries
    int status;
    const char *message;
  } cases[] = {
      {"Error", "0x0700 0x0100 * -5", 0, 1, "*** OZU: error opening logging\n"},
      {"Error", "0x0600 0x0100 * -5", 1, 1, "*** OZU: fatal error getting password entry info.\n"},
      {"Error", "0x0500 0x0700 * -5", 2, 0,
       "*** Error getting default account from registry info for uid "},
      {"DropHeader", "0x0700 0x0100 1", 0, 1, "*** OZU: error opening logging\n"},
      {"DropHeader", "0x0600 0x0100 1", 1, 1, "*** OZU: fatal error getting password entry info.\n"},
      {"DropBody", "0x0600 0x0100 1", 1, 1, "*** OZU: fatal error getting password entry info.\n"},
      {"DropHeader", "0x0500 0x0700 1", 2, 0,
       "*** Error getting default account from registry info for uid "},
      {"Delay", "0x0700 0x0100 * 300", -1, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " = " + c.rule);
    GwsimConfig config = aliceConfig();
    config.fault(c.kind, c.rule);
    GwsimFixture gw(config.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ozuHome(gw);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"-q", "pwd"}));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.message != nullptr) {
      EXPECT_EQ(countText(r.err, c.message), 1) << r.err;
    }
    EXPECT_EQ(countText(r.err, "Error - authentication/initialization failed\n"), c.status == 0 ? 0 : 1)
        << r.err;
    EXPECT_EQ(countText(r.out + r.err, "pwd0: "), c.status == 0 ? 1 : 0) << r.out << r.err;
    const std::vector<std::string> j = gw.journalLines();
    for (int q = 0; q < 3; q++) {
      // Asked once on the first connection: the one that failed, and those
      // before it; those after it at most once, sent ahead.
      const int seen = countLines(j, std::string("conn=1 ") + queries[q]);
      if (c.faulted < 0 || q <= c.faulted) {
        EXPECT_EQ(seen, 1) << queries[q] << "\n" << joinLines(j);
      } else {
        EXPECT_LE(seen, 1) << queries[q] << "\n" << joinLines(j);
      }
      EXPECT_EQ(countLines(j, queries[q]), seen) << "asked again on another connection\n"
                                                 << joinLines(j);
    }
  }
}

}  // namespace
