// The end of a get or put as the gateway's log sees it: the transfer's
// record and the user's line leave in one write, and a fault on either
// leaves the run, the files and the log as it did when each waited for
// the one before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "exchange_trace.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"
#include "test_data.h"

namespace {

struct Transfer {
  const char *verb;
  const char *local;  // the local file, under the test's directory
  const char *made;   // the file the transfer makes, under the test's directory
};

const Transfer kTransfers[] = {
    {"get", "/g1", "/g1"},
    {"put", "/l1", "/root/home/alice/p1"},
};

// The files of both transfers (a stored one for the get, a local one for
// the put) and t's command line.
std::string prepare(const GwsimFixture &gw, const Transfer &t)
{
  const std::string data(100000, 'x');
  writeFile(gw, gw.rootDir() + "/home/alice/f1", data);
  writeFile(gw, gw.dir() + "/l1", data);
  return std::string(t.verb) + " " + gw.dir() + t.local + (t.verb[0] == 'g' ? " : f1" : " : p1");
}

TEST(OzuTransferLog, TheRecordAndTheUsersLineLeaveTogether)
{
  GwsimFixture gw(aliceConfig().text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  for (const Transfer &t : kTransfers) {
    SCOPED_TRACE(t.verb);
    const std::string trace = gw.dir() + "/trace." + t.verb;
    OzuResult r = runOzu(gw, ozuArgs(gw, {"-q", prepare(gw, t)}), "", traceEnv(trace));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<TracedMessage> m = readTrace(trace);
    // The first log line after the stored file's close is the record.
    const int closed = findMessage(m, true, 0x0500, 0x0308);
    ASSERT_GE(closed, 0) << "no close in the trace " << trace;
    const int record = findMessage(m, true, 0x0700, 0x0101, closed);
    ASSERT_GE(record, 0);
    ASSERT_LT(size_t(record + 1), m.size());
    EXPECT_TRUE(m[size_t(record + 1)].outbound && m[size_t(record + 1)].category == 0x0700 &&
                m[size_t(record + 1)].function == 0x0101)
        << "the user's line is sent before the record's reply";
  }
}

// The record is the run's fourth log line (after the working directory,
// the banner and the command), the user's line its fifth.
TEST(OzuTransferLog, AFaultOnEitherLineEndsTheTransferAsOneByOne)
{
  struct Case {
    const char *kind;
    const char *rule;
    int records;   // the record in the journal
    int lines;     // the user's line in the journal
    bool reopens;  // the session is opened again
    int lineConn;  // the connection the user's line went on
  } cases[] = {
      {"Error", "0x0700 0x0101 4 -5", 0, 1, false, 1},
      {"Error", "0x0700 0x0101 5 -5", 1, 0, false, 0},
      {"DropHeader", "0x0700 0x0101 4", 1, 1, true, 2},
      {"DropHeader", "0x0700 0x0101 5", 1, 1, true, 1},
  };
  // The rule counts the gateway's calls: a gateway of its own per run.
  for (const Case &c : cases) {
    for (const Transfer &t : kTransfers) {
      SCOPED_TRACE(std::string(t.verb) + ", " + c.kind + " = " + c.rule);
      GwsimConfig config = aliceConfig();
      config.fault(c.kind, c.rule);
      GwsimFixture gw(config.text());
      ASSERT_TRUE(gw.running()) << gw.stderrText();
      ozuHome(gw);
      OzuResult r = runOzu(gw, ozuArgs(gw, {"-q", prepare(gw, t)}));
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(countText(r.out + r.err, std::string(t.verb) + "  '"), 1) << r.out << r.err;
      EXPECT_EQ(countText(r.out + r.err, "was opened again: a new gateway session"), c.reopens ? 1 : 0)
          << r.out << r.err;
      EXPECT_EQ(readFile(gw.dir() + t.made), std::string(100000, 'x'));
      const std::vector<std::string> j = gw.journalLines();
      EXPECT_EQ(countLines(j, "select=0x6000000 "), c.records) << joinLines(j);
      const std::string line = std::string(" ") + t.verb + "  '";
      EXPECT_EQ(countLines(j, "select=0x2000000 ", line), c.lines) << joinLines(j);
      if (c.lines == 1) {
        const std::string shown = lineWith(linesWith(j, "select=0x2000000 "), line);
        EXPECT_EQ(shown.rfind("conn=" + std::to_string(c.lineConn) + " ", 0), 0u) << joinLines(j);
      }
    }
  }
}

}  // namespace
