// A wait for a gateway reply and an interrupt: with the gateway stopped
// (SIGSTOP), an interrupt ends the wait of a thread that allowed it, after
// the grace period, and leaves every other thread's wait alone, which then
// gets its reply once the gateway goes on. A program's abandon does the
// same for the threads that allowed that, and the two never stand in for
// each other.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "client_env.h"
#include "client_process.h"
#include "event_wait.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "quor_api.h"
#include "quor_api_internal.h"

TEST(InterruptedWait, OnlyAThreadThatAllowedItGivesUp) {
  // When the interrupt comes: while the call waits, after the thread
  // allowed interrupts but before it called, or before it allowed them.
  enum When { kDuringWait, kBeforeWait, kBeforeAllowing };
  // How the thread allows its waits to end, and how they are asked to.
  enum Kind { kInterrupt, kAbandon };
  struct {
    const char* name;
    int allowed;
    When when;
    bool endsWhileStopped;
    int rc;
    Kind allows = kInterrupt;
    Kind asked = kInterrupt;
  } cases[] = {
      {"interruptible thread", 1, kDuringWait, true, -5000},
      {"background thread", 0, kDuringWait, false, 0},
      {"interrupt between allowing and the call", 1, kBeforeWait, true, -5000},
      {"interrupt before allowing", 1, kBeforeAllowing, false, 0},
      {"abandonable thread, abandoned", 1, kDuringWait, true, -5000, kAbandon, kAbandon},
      {"abandonable thread, interrupted", 1, kDuringWait, false, 0, kAbandon, kInterrupt},
      {"interruptible thread, abandoned", 1, kDuringWait, false, 0, kInterrupt, kAbandon},
      {"abandon before allowing", 1, kBeforeAllowing, false, 0, kAbandon, kAbandon},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GwsimFixture gw(userConfig("alice", "wonderland").text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ChildResult r = runInChild(
        [&] {
          int failures = 0;
          clientEnvNetrc(gw, "alice", "wonderland");
          setenv("QUOR_TEST_TIMESCALE", "10", 1);  // a grace of 0.2 s
          char cwd[64] = "";
          CHILD_EQ(failures, quor_Getcwd(cwd, sizeof cwd), 0);
          CHILD_EQ(failures, gw.pause(), true);
          std::atomic<int> rc{1};
          std::atomic<bool> done{false};
          std::atomic<bool> allowed{false}, interruptSent{false};
          auto ask = [&] { c.asked == kAbandon ? quorex_AbandonWaits() : quorex_InterruptWaits(); };
          if (c.when == kBeforeAllowing) ask();
          std::thread caller([&] {
            if (c.allows == kAbandon)
              quorex_WaitsAbandonable(c.allowed);
            else
              quorex_WaitsInterruptible(c.allowed);
            allowed = true;
            if (c.when == kBeforeWait)
              while (!interruptSent) usleep(1000);
            char where[64] = "";
            rc = quor_Getcwd(where, sizeof where);
            done = true;
          });
          while (!allowed) usleep(1000);
          if (c.when == kBeforeWait) {
            ask();
            interruptSent = true;
          }
          // The request reached the stopped gateway: the call waits on it
          // (one asked to end before it began may be over already).
          CHILD_CHECK(failures, waitUntil([&] { return gw.unreadBytes() > 0 || done.load(); }));
          if (c.when == kDuringWait) ask();
          // A wait that gives up does so within its short grace; one that
          // must hold is given several graces to show it holds.
          if (c.endsWhileStopped)
            CHILD_CHECK(failures, waitUntil([&] { return done.load(); }));
          else
            usleep(1500000);
          CHILD_EQ(failures, done.load(), c.endsWhileStopped);
          gw.resume();
          caller.join();
          CHILD_EQ(failures, rc.load(), c.rc);
          return failures;
        });
    gw.resume();
    EXPECT_EQ(r.status, 0) << r.stderrText;
  }
}

// A patient wait (a relayed command's) ends at its second interrupt, and an
// interrupt that came after the last reply but before the wait began is
// the first of the two; one the gateway answered since does not count.
TEST(InterruptedWait, APatientWaitCountsTheInterruptsSinceTheLastReply) {
  struct {
    const char* name;
    bool answeredSince;  // a reply came between the first interrupt and the wait
    bool endsWhileStopped;
  } cases[] = {
      {"interrupted after the last reply", false, true},
      {"a reply since the first interrupt", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GwsimFixture gw(userConfig("alice", "wonderland").text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ChildResult r = runInChild(
        [&] {
          int failures = 0;
          clientEnvNetrc(gw, "alice", "wonderland");
          setenv("QUOR_TEST_TIMESCALE", "10", 1);
          std::atomic<int> rc{1};
          std::atomic<bool> done{false}, asked{false}, waiting{false};
          std::thread caller([&] {
            char where[64] = "";
            quorex_WaitsInterruptible(1);
            qelapi_WaitsPatient(1);
            if (quor_Getcwd(where, sizeof where) != 0) return;
            quorex_InterruptWaits();
            if (c.answeredSince && quor_Getcwd(where, sizeof where) != 0) return;
            asked = true;
            while (!waiting) usleep(1000);
            rc = quor_Getcwd(where, sizeof where);
            qelapi_WaitsPatient(0);
            quorex_WaitsInterruptible(0);
            done = true;
          });
          CHILD_CHECK(failures, waitUntil([&] { return asked.load(); }));
          CHILD_EQ(failures, gw.pause(), true);
          waiting = true;
          CHILD_CHECK(failures, waitUntil([&] { return gw.unreadBytes() > 0; }));
          quorex_InterruptWaits();
          if (c.endsWhileStopped)
            CHILD_CHECK(failures, waitUntil([&] { return done.load(); }));
          else
            usleep(1500000);
          CHILD_EQ(failures, done.load(), c.endsWhileStopped);
          gw.resume();
          caller.join();
          CHILD_EQ(failures, rc.load(), c.endsWhileStopped ? -5000 : 0);
          return failures;
        });
    gw.resume();
    EXPECT_EQ(r.status, 0) << r.stderrText;
  }
}

// Two threads on one connection: the main thread, whose waits may be
// interrupted, and a background thread, whose waits may not, each wait for
// a reply; the first request's reply is held, and the thread that sent it
// reads the socket while the other waits behind it. An interrupt ends the
// main thread's wait within the grace, whichever thread reads; the
// background thread still gets the answer the gateway gave it, and the
// main thread's late reply is read off and dropped: the connection goes on
// without a new log-in.
TEST(InterruptedWait, AnInterruptedWaitLeavesTheOtherThreadsAnswer) {
  struct {
    const char* name;
    bool mainFirst;    // the main thread's request goes first (it reads)
    const char* slow;  // the Delay rule of the first request
  } cases[] = {
      {"the background thread reads", false, "0x0500 0x0707 2 600000"},
      {"the interrupted thread reads", true, "0x0500 0x0c04 1 600000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GwsimConfig config = userConfig("alice", "wonderland");
    config.fault("Delay", c.slow);
    GwsimFixture gw(config.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ChildResult r = runInChild(
        [&] {
          int failures = 0;
          clientEnvNetrc(gw, "alice", "wonderland");
          setenv("QUOR_TEST_TIMESCALE", "10", 1);  // a grace of 0.2 s
          char cwd[64] = "";
          CHILD_EQ(failures, quor_Getcwd(cwd, sizeof cwd), 0);
          std::atomic<int> backgroundRc{1};
          std::atomic<qelapi_tcontext_t*> backgroundCtx{nullptr};
          std::string backgroundCwd;
          auto background = [&] {
            backgroundCtx = qelapi_GetThreadContext();
            char where[64] = "";
            backgroundRc = quor_Getcwd(where, sizeof where);
            backgroundCwd = where;
          };
          std::thread backgroundThread;
          if (!c.mainFirst) {
            backgroundThread = std::thread(background);
            // Its request is at the gateway, the reply held back.
            CHILD_CHECK(failures, gw.waitForJournal("fn=0x0707", 2));
          }
          quorex_WaitsInterruptible(1);
          std::thread user([&] {
            if (c.mainFirst) {
              if (!gw.waitForJournal("fn=0x0c04")) return;
              backgroundThread = std::thread(background);
              // The background thread's request has gone out, its reply
              // registered.
              waitUntil([&] {
                qelapi_tcontext_t* t = backgroundCtx.load();
                return t != nullptr && t->msgAwaiting && t->msgRequestID != 0;
              });
            }
            quorex_InterruptWaits();
          });
          quor_stat_t st;
          int rc = quor_Lstat("/", &st);
          // Still unanswered: the wait ended by the interrupt, not by the
          // slow reply that also answers the background thread.
          bool beforeTheSlowReply = backgroundRc.load() == 1;
          user.join();
          gw.releaseDelays();
          CHILD_EQ(failures, rc, -5000);
          CHILD_CHECK(failures, beforeTheSlowReply);
          quorex_WaitsInterruptible(0);
          if (backgroundThread.joinable()) backgroundThread.join();
          CHILD_EQ(failures, backgroundRc.load(), 0);
          CHILD_CHECK(failures, backgroundCwd == "/");
          CHILD_EQ(failures, quor_Getcwd(cwd, sizeof cwd), 0);
          CHILD_EQ(failures, quor_Lstat("/", &st), 0);
          return failures;
        },
        60);
    EXPECT_EQ(r.status, 0) << r.stderrText;
    auto j = gw.journalLines();
    EXPECT_EQ(countLines(j, "fn=0x0104"), 1) << "one log-in\n" << r.stderrText;
    EXPECT_EQ(countLines(j, "fn=0x0c04"), 2);
    EXPECT_EQ(countLines(j, "garbage"), 0);
  }
}

// A thread cancelled (pthread_cancel) while it reads the socket for a reply,
// with another thread waiting behind it on the same connection: the
// library's calls hold a cancellation off until the exchange is over, so
// the cancelled thread still collects its reply and ends only afterwards,
// and the waiting one gets its answer; the connection goes on.
TEST(InterruptedWait, ACancelledThreadLeavesTheOtherThreadsAnswer) {
  GwsimFixture gw(userConfig("alice", "wonderland").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild(
      [&] {
        int failures = 0;
        clientEnvNetrc(gw, "alice", "wonderland");
        char cwd[64] = "";
        CHILD_EQ(failures, quor_Getcwd(cwd, sizeof cwd), 0);
        CHILD_EQ(failures, gw.pause(), true);
        struct Caller {
          std::atomic<int> rc{1};
          std::atomic<bool> done{false};
          std::atomic<bool> pastCall{false};
        };
        auto call = [](void* arg) -> void* {
          auto* c = static_cast<Caller*>(arg);
          char where[64] = "";
          c->rc = quor_Getcwd(where, sizeof where);
          c->done = true;
          pthread_testcancel();  // a cancellation held off acts here
          c->pastCall = true;
          return nullptr;
        };
        Caller reader, waiter;
        pthread_t readerThread, waiterThread;
        CHILD_EQ(failures, pthread_create(&readerThread, nullptr, call, &reader), 0);
        // Its request reached the stopped gateway: it reads the socket.
        CHILD_CHECK(failures, waitUntil([&] { return gw.unreadBytes() > 0; }));
        long first = gw.unreadBytes();
        CHILD_EQ(failures, pthread_create(&waiterThread, nullptr, call, &waiter), 0);
        // The second request is out too: its thread sleeps behind the reader.
        CHILD_CHECK(failures, waitUntil([&] { return gw.unreadBytes() > first; }));
        CHILD_EQ(failures, pthread_cancel(readerThread), 0);
        gw.resume();
        CHILD_CHECK(failures, waitUntil([&] { return waiter.done.load(); }));
        if (!waiter.done) return failures;  // a waiter hung for good cannot be joined
        CHILD_EQ(failures, waiter.rc.load(), 0);
        void* how = nullptr;
        CHILD_EQ(failures, pthread_join(readerThread, &how), 0);
        CHILD_CHECK(failures, how == PTHREAD_CANCELED);
        CHILD_EQ(failures, reader.rc.load(), 0);
        CHILD_CHECK(failures, !reader.pastCall.load());
        CHILD_EQ(failures, pthread_join(waiterThread, nullptr), 0);
        CHILD_EQ(failures, quor_Getcwd(cwd, sizeof cwd), 0);
        return failures;
      },
      60);
  gw.resume();
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "fn=0x0104"), 1) << "one log-in\n" << r.stderrText;
}
