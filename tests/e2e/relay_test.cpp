// The command relay and the gateway log against gwsim: replies streamed to
// the callback in order, commands left to the client, a stream cut short,
// the standard-error flag, interrupts of a waiting command, and log lines
// reaching the gateway's journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client_env.h"
#include "client_process.h"
#include "event_wait.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "quor_api.h"
#include "quor_api_internal.h"
#include "quor_program.h"

namespace {

GwsimConfig gateway() {
  GwsimConfig c;
  c.user("alice", "wonderland").set("Uid", 1001).set("Gid", 100);
  c.section("Commands").block("ls -l").set("Listing", "alpha").set("Error", "beta failed")
      .set("Status", "2 files").set("Chdir", "/home/alice/sub").set("Exit", 3);
  c.section("Commands").block("slow").set("Listing", "started").flag("WaitInterrupt")
      .set("Status", "interrupted").set("Exit", 130);
  c.section("Commands").block("crash").set("Listing", "partial").flag("Drop");
  c.section("Commands").block("help").set("NotHandled", "0 see the local help");
  c.section("Commands").block("tail3").set("Stream", "0 50 a").set("Stream", "0 50 b")
      .set("Stream", "0 50 c").set("Exit", 130);
  return c;
}

const std::string kConfig = gateway().text();

// What the callback was handed, in order (one child process each).
struct Seen {
  uint32_t flags;
  uint32_t sync;
  std::string text;
};
std::vector<Seen> seen;
// Called from inside the callback once, after the first reply (0: never).
int (*afterFirst)(void) = nullptr;

// The first letter of the last stream line seen ("a 1" ...), for threads
// that wait for the relay to reach a stream.
std::atomic<char> streamAt{0};

int record(uint32_t* flags, uint32_t* sync, int32_t* len, char** msg) {
  std::string text = *msg && *len > 0 ? std::string(*msg, size_t(*len)) : "";
  if (text.size() > 2 && text[1] == ' ') streamAt = text[0];
  seen.push_back(Seen{*flags, *sync, text});
  free(*msg);
  *msg = nullptr;
  if (seen.size() == 1 && afterFirst) afterFirst();
  return 0;
}

int relay(const std::string& line, int* exitCode, uint32_t* flags) {
  return ozugw_cli_SendCommand(1, int(line.size()) + 1, line.c_str(), record, exitCode, flags);
}

}  // namespace

// Every reply reaches the callback in the order sent, the last one too; the
// last reply's exit code and flags come back.
TEST(Relay, StreamsRepliesInOrder) {
  GwsimFixture gw(kConfig);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    int exitCode = -1;
    uint32_t flags = 0;
    int rc = relay("ls -l", &exitCode, &flags);
    CHILD_CHECK(failures, rc == 0);
    CHILD_CHECK(failures, exitCode == 3);
    CHILD_CHECK(failures, flags == 1);
    const Seen want[] = {{0x2, 0, "alpha"},
                         {0x4, 0, "beta failed"},
                         {0x10, 0, "2 files"},
                         {0x20000000, 1, "/home/alice/sub"},
                         {0x1, 0, ""}};
    CHILD_CHECK(failures, seen.size() == 5);
    for (size_t i = 0; i < seen.size() && i < 5; i++) {
      CHILD_CHECK(failures, seen[i].flags == want[i].flags);
      CHILD_CHECK(failures, seen[i].sync == want[i].sync);
      CHILD_CHECK(failures, seen[i].text == want[i].text);
    }
    // The connection is still in step for the next exchange.
    seen.clear();
    CHILD_CHECK(failures, relay("ls -l", &exitCode, &flags) == 0 && seen.size() == 5);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  EXPECT_EQ(countLines(gw.journalLines(), "len=6 cmd=ls -l"), 2);
}

// A line the gateway does not run: one -9000 reply, never shown to the
// callback.
TEST(Relay, LineWithoutScriptIsLeftToTheClient) {
  GwsimFixture gw(kConfig);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    int exitCode = 55;
    uint32_t flags = 0;
    int rc = relay("lcd /tmp", &exitCode, &flags);
    CHILD_CHECK(failures, rc == OZUGW_CLI_NOT_HANDLED);
    CHILD_CHECK(failures, (flags & 1u) != 0);
    CHILD_CHECK(failures, seen.empty());
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  EXPECT_EQ(countLines(gw.journalLines(), "cmd=lcd /tmp"), 1);
}

// A -9000 reply ends the relay even when it carries text and lacks the
// last-reply flag: nothing more is coming for that command, and the
// connection goes on.
TEST(Relay, AnyNotHandledReplyEndsTheRelay) {
  GwsimFixture gw(kConfig);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild(
      [&] {
        int failures = 0;
        clientEnvAs(gw, "alice", "wonderland");
        int exitCode = 55;
        uint32_t flags = 0;
        CHILD_EQ(failures, relay("help", &exitCode, &flags), OZUGW_CLI_NOT_HANDLED);
        CHILD_CHECK(failures, (flags & 1u) != 0);
        CHILD_CHECK(failures, seen.empty());
        CHILD_EQ(failures, relay("ls -l", &exitCode, &flags), 0);
        CHILD_EQ(failures, exitCode, 3);
        return failures;
      });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "cmd=help"), 1);
  EXPECT_EQ(countLines(j, "fn=0x0104"), 1);
}

// A refusal without a body ends the relay instead of leaving it waiting for
// a last reply that cannot come.
TEST(Relay, RefusalWithoutBodyEndsTheRelay) {
  GwsimFixture gw(gateway().fault("Error", "0x1500 0x0200 1 -5").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    int exitCode = 55;
    uint32_t flags = 0;
    int rc = relay("ls -l", &exitCode, &flags);
    CHILD_CHECK(failures, rc == -5 && exitCode == -5 && flags == 1);
    CHILD_CHECK(failures, seen.size() == 1 && seen[0].text.empty());
    // The next command is answered in step.
    seen.clear();
    CHILD_CHECK(failures, relay("ls -l", &exitCode, &flags) == 0 && exitCode == 3);
    CHILD_CHECK(failures, seen.size() == 5);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  EXPECT_EQ(countLines(gw.journalLines(), "fault=error"), 1);
}

// The gateway goes away after one reply: what arrived was handed over, the
// result and exit code are the receive's failure, the flags 1.
TEST(Relay, ConnectionDroppedMidStream) {
  GwsimFixture gw(kConfig);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    int exitCode = 55;
    uint32_t flags = 0;
    int rc = relay("crash", &exitCode, &flags);
    CHILD_CHECK(failures, rc < 0);
    CHILD_CHECK(failures, exitCode == rc);
    CHILD_CHECK(failures, flags == 1);
    CHILD_CHECK(failures, seen.size() == 1 && seen[0].text == "partial");
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // The journal is written by gwsim's own thread, maybe after the client saw the drop.
  EXPECT_TRUE(gw.waitForJournal("relay-drop"));
  EXPECT_EQ(countLines(gw.journalLines(), "relay-drop"), 1);
}

// Flag 0x80000000 goes with the caller's flags exactly when standard error
// is no terminal.
TEST(Relay, StandardErrorFlag) {
  struct Case {
    bool terminal;
    const char* journal;
  } cases[] = {
      {false, "cmdflags=0x80000001 "},
      {true, "cmdflags=0x00000001 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal);
    GwsimFixture gw(kConfig);
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ChildResult r = runInChild([&] {
      int failures = 0;
      clientEnvAs(gw, "alice", "wonderland");
      if (c.terminal) {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        CHILD_CHECK(failures, master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
        if (master < 0) return failures;
        int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        CHILD_CHECK(failures, slave >= 0 && dup2(slave, 2) == 2);
      } else {
        int f = open("/dev/null", O_WRONLY);
        CHILD_CHECK(failures, f >= 0 && dup2(f, 2) == 2);
      }
      int exitCode = 0;
      uint32_t flags = 0;
      CHILD_CHECK(failures, relay("ls -l", &exitCode, &flags) == 0);
      return failures;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(countLines(gw.journalLines(), c.journal), 1);
  }
}

// A command that waits for the interrupt: the notice goes out while the
// relay waits, from the callback's thread (as a signal handler would) or
// from another thread, and the relay then receives the rest.
TEST(Relay, InterruptOfAWaitingCommand) {
  for (bool otherThread : {false, true}) {
    SCOPED_TRACE(otherThread ? "other thread" : "same thread");
    GwsimFixture gw(kConfig);
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ChildResult r = runInChild([&] {
      int failures = 0;
      clientEnvAs(gw, "alice", "wonderland");
      // Set before the notice goes: the relay may receive the rest before
      // the sending call has returned.
      static std::atomic<int> sent{0};
      static int sendRc = -99;
      std::thread helper;
      if (otherThread) {
        helper = std::thread([&] {
          if (gw.waitForJournal("cmd=slow")) {
            sent = 1;
            sendRc = ozugw_cli_SendInterrupt(1, 0);
          }
        });
      } else {
        afterFirst = [] {
          sent = 1;
          sendRc = ozugw_cli_SendInterrupt(1, 0);
          return 0;
        };
      }
      int exitCode = 0;
      uint32_t flags = 0;
      int rc = relay("slow", &exitCode, &flags);
      int sentWhenDone = sent;
      if (helper.joinable()) helper.join();
      CHILD_CHECK(failures, rc == 0);
      CHILD_CHECK(failures, sendRc == 0);
      CHILD_CHECK(failures, sentWhenDone == 1);
      CHILD_CHECK(failures, exitCode == 130 && flags == 1);
      CHILD_CHECK(failures, seen.size() == 3);
      if (seen.size() == 3) {
        CHILD_CHECK(failures, seen[0].text == "started" && seen[1].text == "interrupted");
        CHILD_CHECK(failures, seen[1].flags == 0x10 && seen[2].flags == 0x1);
      }
      return failures;
    });
    EXPECT_EQ(r.status, 0) << r.stderrText;
    // gwsim may act on the interrupt before its journal line is written.
    EXPECT_TRUE(gw.waitForJournal("flags=0xa0000000 intflags=0x1 sig=0"));
    auto j = gw.journalLines();
    EXPECT_EQ(countLines(j, "cat=0x1500 fn=0x0202"), 1);
    EXPECT_EQ(countLines(j, "flags=0xa0000000 intflags=0x1 sig=0"), 1);
  }
}

// An interrupt the gateway answered is no escape from a later patient
// wait: a second one, acted on slowly (the gateway held for longer than a
// wait's slice), lets the relay go on to the next stream rather than end
// it as though the gateway had stopped answering.
TEST(Relay, ASecondInterruptAfterAnAnsweredOneKeepsTheRelay) {
  GwsimFixture gw(kConfig);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    quorex_WaitsInterruptible(1);
    auto interrupt = [] {
      quorex_InterruptWaits();
      ozugw_cli_SendInterrupt(1, 0);
    };
    std::atomic<bool> held{true};
    std::thread user([&] {
      held = waitUntil([] { return streamAt.load() == 'a'; });
      interrupt();
      held = held && waitUntil([] { return streamAt.load() == 'b'; }) && gw.pause();
      interrupt();
      held = held && waitUntil([&] { return gw.unreadBytes() > 0; });
      // Slower than a wait's slice, well inside the gateway's grace.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      gw.resume();
      held = held && waitUntil([] { return streamAt.load() == 'c'; });
      interrupt();
    });
    int exitCode = 0;
    uint32_t flags = 0;
    int rc = relay("tail3", &exitCode, &flags);
    user.join();
    CHILD_CHECK(failures, held.load());
    CHILD_CHECK(failures, rc == 0);
    CHILD_CHECK(failures, exitCode == 130);
    CHILD_CHECK(failures, streamAt.load() == 'c');
    if (rc != 0) fprintf(stderr, "relay: %d, last stream %c\n", rc, streamAt.load());
    return failures;
  });
  gw.resume();
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// With the socket dead, the notice fails at once, and a relay fails with
// flags 1 and the exit code untouched.
TEST(Relay, SendFailures) {
  GwsimFixture gw(kConfig);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    CHILD_CHECK(failures, ozugw_cli_SetWindowSize(24, 80) == 0);
    quor_connection_t* c = qelapi_getCurConnection();
    CHILD_CHECK(failures, c != nullptr);
    if (!c) return failures;
    shutdown(c->ctl_fd, SHUT_RDWR);
    auto t0 = std::chrono::steady_clock::now();
    CHILD_CHECK(failures, ozugw_cli_SendInterrupt(1, 0) < 0);
    auto waited = std::chrono::steady_clock::now() - t0;
    // Nothing waits for a reply that cannot come.
    CHILD_CHECK(failures, waited < std::chrono::seconds(20));
    int exitCode = 77;
    uint32_t flags = 0;
    CHILD_CHECK(failures, relay("ls -l", &exitCode, &flags) < 0);
    CHILD_CHECK(failures, flags == 1 && exitCode == 77);
    CHILD_CHECK(failures, seen.empty());
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "cat=0x1500 fn=0x0201 id="), 1);
  EXPECT_EQ(countLines(j, "rows=24 cols=80"), 1);
  EXPECT_EQ(countLines(j, "cat=0x1500 fn=0x0202"), 0);
  EXPECT_EQ(countLines(j, "cat=0x1500 fn=0x0200"), 0);
}

// Several lines relayed together: the gateway gets them in order, and each
// line's replies, result, exit code and flags come back as its own relay
// would give them, the refusal of the third one (no body) included; the
// connection stays in step for the next command.
TEST(Relay, SeveralLinesTogetherKeepTheirOwnOutcomes) {
  GwsimFixture gw(gateway().fault("Error", "0x1500 0x0200 3 -5").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    struct Outcome {
      int rc, exitCode;
      uint32_t flags;
      size_t repliesSeen;  // replies the callback had when the line ended
    };
    static std::vector<Outcome> outcomes;
    const char* lines[] = {"ls -l", "lcd /tmp", "ls -l", "ls -l"};
    int lengths[4];
    for (int i = 0; i < 4; i++) lengths[i] = int(strlen(lines[i])) + 1;
    int rc = ozugw_cli_SendCommands(
        1, 4, lines, lengths, record,
        [](void* ctx, int index, int result, int exitCode, uint32_t flags) {
          *static_cast<int*>(ctx) += index == int(outcomes.size()) ? 0 : 1;
          outcomes.push_back({result, exitCode, flags, seen.size()});
        },
        &failures);
    CHILD_EQ(failures, rc, 0);
    CHILD_EQ(failures, outcomes.size(), size_t(4));
    if (outcomes.size() != 4) return failures + 1;
    CHILD_CHECK(failures, outcomes[0].rc == 0 && outcomes[0].exitCode == 3 && outcomes[0].flags == 1);
    CHILD_EQ(failures, outcomes[0].repliesSeen, size_t(5));
    CHILD_CHECK(failures, outcomes[1].rc == OZUGW_CLI_NOT_HANDLED && (outcomes[1].flags & 1u));
    CHILD_EQ(failures, outcomes[1].repliesSeen, size_t(5));
    CHILD_CHECK(failures, outcomes[2].rc == -5 && outcomes[2].exitCode == -5 && outcomes[2].flags == 1);
    CHILD_EQ(failures, outcomes[2].repliesSeen, size_t(6));
    CHILD_CHECK(failures, outcomes[3].rc == 0 && outcomes[3].exitCode == 3 && outcomes[3].flags == 1);
    CHILD_EQ(failures, outcomes[3].repliesSeen, size_t(11));
    // Each line's replies in their own order, after the line before's.
    if (seen.size() == 11) {
      CHILD_CHECK(failures, seen[0].text == "alpha" && seen[1].text == "beta failed");
      CHILD_CHECK(failures, seen[4].flags == 1 && seen[5].text.empty() && seen[5].flags == 1);
      CHILD_CHECK(failures, seen[6].text == "alpha" && seen[10].flags == 1);
    }
    seen.clear();
    int exitCode = 0;
    uint32_t flags = 0;
    CHILD_CHECK(failures, relay("ls -l", &exitCode, &flags) == 0 && exitCode == 3 && seen.size() == 5);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  std::vector<std::string> sent;
  for (const std::string& l : gw.journalLines())
    if (l.find("cat=0x1500 fn=0x0200") != std::string::npos) sent.push_back(l.substr(l.find("cmd=")));
  const std::vector<std::string> want = {"cmd=ls -l", "cmd=lcd /tmp", "cmd=ls -l fault=error",
                                         "cmd=ls -l", "cmd=ls -l"};
  EXPECT_EQ(sent, want);
}

// A line whose exchange fails (the gateway drops the connection in its
// replies) ends the list's sharing of one round trip: the lines after it
// go one by one, as each relay would have, and get what such a relay gets.
TEST(Relay, SeveralLinesAfterALostExchangeGoOneByOne) {
  GwsimFixture gw(kConfig);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    static std::vector<std::vector<int>> outcomes;
    const char* lines[] = {"ls -l", "crash", "ls -l"};
    int lengths[3];
    for (int i = 0; i < 3; i++) lengths[i] = int(strlen(lines[i])) + 1;
    ozugw_cli_SendCommands(
        1, 3, lines, lengths, record,
        [](void*, int, int result, int exitCode, uint32_t flags) {
          outcomes.push_back({result, exitCode, int(flags), int(seen.size())});
        },
        nullptr);
    int exitCode = 0;
    uint32_t flags = 0;
    int alone = ozugw_cli_SendCommand(1, 6, "ls -l", nullptr, &exitCode, &flags);
    CHILD_EQ(failures, outcomes.size(), size_t(3));
    if (outcomes.size() != 3) return failures + 1;
    CHILD_CHECK(failures, outcomes[0] == (std::vector<int>{0, 3, 1, 5}));
    CHILD_CHECK(failures, outcomes[1][0] < 0 && outcomes[1][1] == outcomes[1][0] && outcomes[1][2] == 1);
    CHILD_EQ(failures, outcomes[1][3], 6);
    // The third line went on a connection opened again, as a relay after
    // the drop does.
    CHILD_CHECK(failures, alone == 0 && exitCode == 3);
    CHILD_EQ(failures, outcomes[2][0], 0);
    CHILD_EQ(failures, outcomes[2][1], 3);
    if (seen.size() > 5) CHILD_CHECK(failures, seen[5].text == "partial");
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// Log lines reach the gateway's journal under the subsystem they were
// opened as; refused names and texts send nothing.
TEST(Relay, GatewayLog) {
  GwsimFixture gw(kConfig);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  const std::string longest(2047, 'x');
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    CHILD_CHECK(failures, quor_Openlog(nullptr, 0) == -14);
    CHILD_CHECK(failures, quor_Openlog("", 0) == -2);
    CHILD_CHECK(failures, quor_Openlog("ninechars", 0) == -86);
    CHILD_CHECK(failures, quor_Openlog("eightchr", 0x60000) == 0);
    CHILD_CHECK(failures, quor_Openlog("ozu", 0x60000) == 0);
    CHILD_CHECK(failures, quor_Logmsg(0x6000, 0x2000000, nullptr) == -14);
    CHILD_CHECK(failures, quor_Logmsg(0x6000, 0x2000000, "") == -2);
    CHILD_CHECK(failures, quor_Logmsg(0x6000, 0x2000000, (longest + "y").c_str()) == -86);
    CHILD_CHECK(failures, quor_Logmsg(0x6000, 0x2000000, "put\tf1\t1024") == 0);
    CHILD_CHECK(failures, quor_Logmsg(0x3000, 0x6000000, longest.c_str()) == 0);
    CHILD_CHECK(failures, quor_Closelog(0x60000) == 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "cat=0x0700 fn=0x0100"), 2);
  EXPECT_EQ(countLines(j, "cat=0x0700 fn=0x0101"), 2);
  EXPECT_EQ(countLines(j, "cat=0x0700 fn=0x0102"), 1);
  EXPECT_EQ(countLines(j, "log-open subsys=eightchr options=0x60000"), 1);
  EXPECT_EQ(countLines(j, "log subsys=ozu prio=0x6000 select=0x2000000 text=put?f1?1024"), 1);
  EXPECT_EQ(countLines(j, "log subsys=ozu prio=0x3000 select=0x6000000 text=" + longest), 1);
  EXPECT_EQ(countLines(j, "log-close select=0x60000"), 1);
}

// Log lines sent together: each outcome is the one its own call gives,
// refused texts send nothing, a gateway's error reaches only its line,
// and the gateway logs the rest in order.
TEST(Relay, GatewayLogLinesTogether) {
  GwsimFixture gw(gateway().fault("Error", "0x0700 0x0101 2 -5").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  const std::string longest(2047, 'x');
  const std::string tooLong = longest + "y";
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    CHILD_CHECK(failures, quor_Openlog("ozu", 0x60000) == 0);
    const char* texts[] = {nullptr, "", tooLong.c_str(), "first", "second", longest.c_str()};
    const int priorities[] = {0x6000, 0x6000, 0x6000, 0x6000, 0x6000, 0x3000};
    const uint32_t selects[] = {0x2000000, 0x2000000, 0x2000000, 0x2000000, 0x2000000, 0x6000000};
    int results[6] = {1, 1, 1, 1, 1, 1};
    CHILD_EQ(failures, qelapi_LogmsgGroup(6, priorities, selects, texts, results), 0);
    const int want[] = {-14, -2, -86, 0, -5, 0};
    for (int i = 0; i < 6; i++) CHILD_EQ(failures, results[i], want[i]);
    // The connection goes on after them.
    CHILD_CHECK(failures, quor_Logmsg(0x6000, 0x2000000, "after") == 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "cat=0x0700 fn=0x0101"), 4);
  const std::vector<std::string> logged = linesWith(j, "log subsys=ozu");
  ASSERT_EQ(logged.size(), 3u) << joinLines(j);
  EXPECT_NE(logged[0].find("select=0x2000000 text=first"), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("prio=0x3000 select=0x6000000 text=" + longest), std::string::npos);
  EXPECT_NE(logged[2].find("text=after"), std::string::npos) << logged[2];
}
