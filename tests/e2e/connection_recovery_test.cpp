// The connection table under a gateway that misbehaves: a close while an
// open waits or its connect hangs, a call while another thread opens the
// same record, a broken connection opened again by the next call (also
// after such a reopen failed), and a reply nobody awaits. The waits are the
// real ones (no time scaling) where a fault would show as a
// hang, so each case ends well inside its child's time limit only when the
// library does the right thing.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client_env.h"
#include "client_process.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "quor_api.h"
#include "quor_api_internal.h"
#include "test_data.h"

// A close while the opener waits (service down: 60 s; retry later: 30 s)
// ends the open at once with -2; the opener never touches the freed record
// (AddressSanitizer would see it) and nothing of the connection stays.
TEST(ConnectionRecovery, CloseWhileAnOpenWaits) {
  struct Case {
    const char* name;
    int downConnections;  // Down = N, or 0 for none
    const char* waitingLine;  // the journal line after which the opener waits
  } cases[] = {
      {"service down", 1, "open down"},
      {"retry later", 0, "retry="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GwsimConfig config;
    if (c.downConnections) config.fault("Down", std::to_string(c.downConnections));
    config.user("alice", "wonderland").set("RetryAfter", 30);
    GwsimFixture gw(config.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ChildResult r = runInChild(
        [&] {
          int failures = 0;
          clientEnvAs(gw, "alice", "wonderland");
          setenv("QUOR_TEST_TIMESCALE", "1", 1);
          if (qel_LibInit() != 0) return 1;
          int h = quorex_GetCurConHandle();
          std::atomic<int> openRc{1};
          std::thread opener([&] { openRc = quorex_OpenConnection(h); });
          CHILD_CHECK(failures, gw.waitForJournal(c.waitingLine));
          CHILD_EQ(failures, quorex_CloseConnection(h), 0);
          opener.join();
          CHILD_EQ(failures, openRc.load(), -2);
          CHILD_EQ(failures, quorex_GetConnectionInfo(h, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr),
                   -2);
          CHILD_EQ(failures, quorex_GetCurConHandle(), -2);
          return failures;
        });
    EXPECT_EQ(r.status, 0) << r.stderrText;
    // The opener went no further: one connection, no reconnect log-in.
    auto j = gw.journalLines();
    EXPECT_EQ(countLines(j, " open"), 1);
    EXPECT_EQ(countLines(j, "fn=0x0080"), 0);
  }
}

namespace {

// Whether a socket of this host is in SYN_SENT towards 127.0.0.1:port.
bool connectPendingTo(int port) {
  FILE* f = fopen("/proc/net/tcp", "r");
  if (f == nullptr) return false;
  char line[512];
  char want[32];
  snprintf(want, sizeof want, "0100007F:%04X", port);
  bool found = false;
  while (!found && fgets(line, sizeof line, f) != nullptr) {
    char local[64], remote[64], state[8];
    if (sscanf(line, " %*[^:]: %63s %63s %7s", local, remote, state) == 3)
      found = strcmp(remote, want) == 0 && strcmp(state, "02") == 0;
  }
  fclose(f);
  return found;
}

}  // namespace

// A close while the opener is still inside connect (a gateway whose listen
// queue is full drops the handshake, so connect would wait for minutes):
// the shutdown ends the connect, the open ends at once with -2, and no
// descriptor of it stays open.
TEST(ConnectionRecovery, CloseWhileTheConnectHangs) {
  GwsimConfig config;
  config.user("alice", "wonderland");
  GwsimFixture gw(config.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild(
      [&] {
        int failures = 0;
        clientEnvAs(gw, "alice", "wonderland");
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener, 0) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
          return 1;
        int port = ntohs(a.sin_port);
        // The one queued connection fills the queue; it is never accepted.
        int filler = connectLoopback(port);
        CHILD_CHECK(failures, filler >= 0);
        std::string server = "127.0.0.1/" + std::to_string(port);
        setenv("QUOR_SERVER_HOST", server.c_str(), 1);
        if (qel_LibInit() != 0) return 1;
        int h = quorex_GetCurConHandle();
        int before = countOpenFds();
        std::atomic<int> openRc{1};
        std::thread opener([&] { openRc = quorex_OpenConnection(h); });
        bool pending = false;
        for (int i = 0; i < 30000 && !(pending = connectPendingTo(port)); ++i) usleep(1000);
        CHILD_CHECK(failures, pending);
        CHILD_EQ(failures, quorex_CloseConnection(h), 0);
        opener.join();
        CHILD_EQ(failures, openRc.load(), -2);
        CHILD_EQ(failures, countOpenFds(), before);
        CHILD_CHECK(failures, !connectPendingTo(port));
        return failures;
      },
      // The kernel gives up on the handshake after about two minutes; an
      // open that the close did not wake takes that long.
      60);
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// A call whose start-up finds the connection closed while another thread
// opens it (here waiting out a retry answer) waits for that open instead of
// logging in a second time on the same record; both then work on one
// session.
TEST(ConnectionRecovery, ACallWaitsForTheOpenInProgress) {
  GwsimConfig config;
  config.user("alice", "wonderland").set("RetryAfter", 5);
  GwsimFixture gw(config.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild(
      [&] {
        int failures = 0;
        clientEnvAs(gw, "alice", "wonderland");
        setenv("QUOR_TEST_TIMESCALE", "10", 1);
        if (qel_LibInit() != 0) return 1;
        int h = quorex_GetCurConHandle();
        std::atomic<int> openRc{1};
        std::thread opener([&] { openRc = quorex_OpenConnection(h); });
        CHILD_CHECK(failures, gw.waitForJournal("retry="));
        char cwd[64] = "";
        CHILD_EQ(failures, quor_Getcwd(cwd, sizeof cwd), 0);
        CHILD_CHECK(failures, strcmp(cwd, "/") == 0);
        opener.join();
        CHILD_EQ(failures, openRc.load(), 0);
        CHILD_EQ(failures, quor_Getcwd(cwd, sizeof cwd), 0);
        return failures;
      });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "fn=0x0104"), 1);
  EXPECT_EQ(countLines(j, "fn=0x0080"), 1);
  EXPECT_EQ(countLines(j, "fn=0x0707"), 2);
  EXPECT_EQ(countLines(j, "garbage"), 0);
}

// A gateway that breaks the stream (a cut reply, a wrong header, a reply
// nobody awaits): the call that meets it fails with -5000, and the next call
// opens the connection again and logs in, without the program doing
// anything.
TEST(ConnectionRecovery, TheNextCallReopensABrokenConnection) {
  for (const char* kind : {"DropHeader", "DropBody", "BadSanity"}) {
    SCOPED_TRACE(kind);
    GwsimConfig config = userConfig("alice", "wonderland");
    config.fault(kind, "0x0500 0x0707 1");
    GwsimFixture gw(config.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ChildResult r = runInChild(
        [&] {
          int failures = 0;
          clientEnvNetrc(gw, "alice", "wonderland");
          char cwd[64] = "";
          CHILD_EQ(failures, quor_Getcwd(cwd, sizeof cwd), -5000);
          CHILD_EQ(failures, quor_Getcwd(cwd, sizeof cwd), 0);
          CHILD_CHECK(failures, strcmp(cwd, "/") == 0);
          CHILD_EQ(failures, quor_Getcwd(cwd, sizeof cwd), 0);
          return failures;
        });
    EXPECT_EQ(r.status, 0) << r.stderrText;
    auto j = gw.journalLines();
    EXPECT_EQ(countLines(j, "fn=0x0104"), 2);
    EXPECT_EQ(countLines(j, "fn=0x0707"), 3);
  }
}

// A reply that comes twice: the copy is awaited by nobody, not even by the
// thread whose reply it repeats. The reader that meets it fails at once
// with -5000 instead of sleeping for ever, and the next call reopens.
TEST(ConnectionRecovery, AReplyNobodyAwaitsBreaksTheConnectionAtOnce) {
  GwsimConfig config = userConfig("alice", "wonderland");
  config.fault("Duplicate", "0x0500 0x0711 1");
  GwsimFixture gw(config.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild(
      [&] {
        int failures = 0;
        clientEnvNetrc(gw, "alice", "wonderland");
        char cwd[64] = "";
        CHILD_EQ(failures, quor_Getcwd(cwd, sizeof cwd), 0);
        // Another thread takes its reply; the copy stays in the stream.
        std::thread other([&] {
          quor_reqid_t id = quor_GetUniqueRequestID();
          quor_reqid_t zero;
          memset(&zero, 0, sizeof zero);
          CHILD_CHECK(failures, memcmp(&id, &zero, sizeof id) != 0);
        });
        other.join();
        CHILD_EQ(failures, quor_Getcwd(cwd, sizeof cwd), -5000);
        CHILD_EQ(failures, quor_Getcwd(cwd, sizeof cwd), 0);
        return failures;
      });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x0104"), 2);
}

namespace {

// Hands turns between a forked child and the test: the child stops at a
// point until the test has done its part (killed or started gwsim).
struct Baton {
  int toTest[2] = {-1, -1};
  int toChild[2] = {-1, -1};
  Baton() {
    if (pipe(toTest) != 0 || pipe(toChild) != 0) ADD_FAILURE() << "pipe";
  }
  ~Baton() {
    for (int fd : {toTest[0], toTest[1], toChild[0], toChild[1]})
      if (fd >= 0) close(fd);
  }
  // In the child: tells the test and waits for its answer.
  bool pass() {
    char c = 1;
    return write(toTest[1], &c, 1) == 1 && read(toChild[0], &c, 1) == 1;
  }
  // In the test: waits up to 20 s for the child to pass.
  bool await() {
    struct pollfd p = {toTest[0], POLLIN, 0};
    char c;
    return poll(&p, 1, 20000) == 1 && read(toTest[0], &c, 1) == 1;
  }
  void release() {
    char c = 1;
    if (write(toChild[1], &c, 1) != 1) ADD_FAILURE() << "write";
  }
};

std::vector<int> reopenedHandles;
void noteReopen(int handle) { reopenedHandles.push_back(handle); }

}  // namespace

// A reopen that fails (the gateway gone, its site information cut, the
// log-in refused) leaves the connection's record in place, closed and
// current: the next call opens the same record again, and the program's
// hook puts its session back. This holds for the start-up connection and
// for one the program set up itself, which must not be swapped for the
// start-up one.
TEST(ConnectionRecovery, AFailedReopenIsTriedAgainByTheNextCall) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> faults;
    bool kill;  // the gateway is killed, and started again on its port
  } cases[] = {
      {"gateway killed and restarted", {}, true},
      {"site information cut",
       {{"DropHeader", "0x0500 0x0707 2"}, {"DropHeader", "0x0100 0x0001 2"}},
       false},
      {"log-in refused",
       {{"DropHeader", "0x0500 0x0707 2"}, {"Error", "0x0200 0x0104 2 -10003"}},
       false},
  };
  for (const Case& c : cases)
    for (bool own : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (own ? ", own record" : ", start-up record"));
      GwsimConfig config = userConfig("alice", "wonderland");
      for (const auto& f : c.faults) config.fault(f.first, f.second);
      GwsimFixture gw(config.text());
      ASSERT_TRUE(gw.running()) << gw.stderrText();
      Baton baton;
      // The test's side: kills gwsim and starts it again when the child says.
      auto gateway = [&] {
        if (!c.kill) return;
        bool ok = baton.await();
        EXPECT_TRUE(ok);
        if (ok) gw.killHard();
        baton.release();
        ok = baton.await();
        EXPECT_TRUE(ok);
        if (ok) {
          EXPECT_TRUE(gw.startAgain()) << gw.stderrText();
        }
        baton.release();
      };
      ChildResult r = runInChild(
          [&] {
            int failures = 0;
            clientEnvNetrc(gw, "alice", "wonderland");
            qelapi_SetReopenHook(noteReopen);
            if (qel_LibInit() != 0) return 1;
            int h = quorex_GetCurConHandle();
            if (own)
              CHILD_EQ(failures,
                       quorex_SetupConnection("127.0.0.1", nullptr, gw.port(), 0, 0, &h), 0);
            CHILD_EQ(failures, quorex_OpenConnection(h), 0);
            char cwd[64] = "";
            CHILD_EQ(failures, quor_Getcwd(cwd, sizeof cwd), 0);
            if (c.kill) {
              CHILD_CHECK(failures, baton.pass());  // gwsim killed
              CHILD_CHECK(failures, quor_Getcwd(cwd, sizeof cwd) < 0);
            } else {
              CHILD_EQ(failures, quor_Getcwd(cwd, sizeof cwd), -5000);
            }
            // The reopen fails; the record stays the current one.
            CHILD_EQ(failures, quor_Getcwd(cwd, sizeof cwd), -50);
            CHILD_EQ(failures, quorex_GetCurConHandle(), h);
            CHILD_EQ(failures, quorex_GetConnectionInfo(h, nullptr, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr),
                     0);
            CHILD_CHECK(failures, reopenedHandles.empty());
            if (c.kill) CHILD_CHECK(failures, baton.pass());  // gwsim listens again
            CHILD_EQ(failures, quor_Getcwd(cwd, sizeof cwd), 0);
            CHILD_CHECK(failures, strcmp(cwd, "/") == 0);
            CHILD_EQ(failures, quorex_GetCurConHandle(), h);
            CHILD_EQ(failures, reopenedHandles.size(), 1);
            CHILD_CHECK(failures, !reopenedHandles.empty() && reopenedHandles[0] == h);
            return failures;
          },
          30, gateway);
      EXPECT_EQ(r.status, 0) << r.stderrText;
      // The open, the failed reopen and the one after it, on one gwsim.
      if (!c.kill) {
        EXPECT_EQ(countLines(gw.journalLines(), "fn=0x0001"), 3);
      }
    }
}

// A program without a terminal that gave its name and password with
// quor_SetCombo: after the gateway was restarted the next call but one
// logs in again with them, also when the first log-in had to wait for a
// retry answer (the retry certificate served that open only).
TEST(ConnectionRecovery, StoredCredentialsLogInAgainAfterARestart) {
  for (bool retryLater : {false, true}) {
    SCOPED_TRACE(retryLater ? "retry-later log-in" : "plain log-in");
    GwsimConfig config = userConfig("alice", "wonderland");
    if (retryLater) config.user("alice").set("RetryAfter", 2);
    GwsimFixture gw(config.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    Baton baton;
    auto gateway = [&] {
      bool ok = baton.await();
      EXPECT_TRUE(ok);
      if (ok) {
        gw.killHard();
        EXPECT_TRUE(gw.startAgain()) << gw.stderrText();
      }
      baton.release();
    };
    ChildResult r = runInChild(
        [&] {
          int failures = 0;
          CHILD_EQ(failures, clientEnvAs(gw, "alice", "wonderland"), 0);
          char cwd[64] = "";
          CHILD_EQ(failures, quor_Getcwd(cwd, sizeof cwd), 0);
          CHILD_CHECK(failures, baton.pass());  // gwsim killed and started again
          // The first call meets the old socket's end; the next opens anew.
          CHILD_CHECK(failures, quor_Getcwd(cwd, sizeof cwd) < 0);
          CHILD_EQ(failures, quor_Getcwd(cwd, sizeof cwd), 0);
          CHILD_CHECK(failures, strcmp(cwd, "/") == 0);
          return failures;
        },
        30, gateway);
    EXPECT_EQ(r.status, 0) << r.stderrText;
    // The new gwsim's journal: the log-in with the stored password.
    auto j = gw.journalLines();
    EXPECT_EQ(countLines(j, "fn=0x0104", "user=alice"), 1) << r.stderrText;
    EXPECT_EQ(countLines(j, "fn=0x0080", "packet=ok"), retryLater ? 1 : 0) << r.stderrText;
    EXPECT_EQ(countLines(j, "fn=0x0707"), 1) << r.stderrText;
  }
}
