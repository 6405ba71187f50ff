// The test runner, configuration builder and environment holder every
// end-to-end test stands on: a fault here would pass or fail tests for
// reasons of its own.
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "program_run.h"
#include "scoped_env.h"

namespace {

ProgramLaunch shell(const std::string& script) {
  ProgramLaunch s;
  s.argv = {"/bin/sh", "-c", script};
  return s;
}

}  // namespace

TEST(ProgramRun, CollectsOutputsStatusAndInput) {
  struct Case {
    const char* script;
    std::string input;
    int status;
    std::string out, err;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", "", 3, "out\n", "err\n"},
      {"cat", "typed\n", 0, "typed\n", ""},
      {"kill -TERM $$", "", 128 + 15, "", ""},
      // More input than a pipe holds while the child also writes: fed and
      // read together, so neither side waits for the other.
      {"cat; cat >&2 </dev/null", std::string(1 << 20, 'x'), 0, std::string(1 << 20, 'x'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ProgramLaunch s = shell(c.script);
    s.stdinPipe = true;
    s.input = c.input;
    ProgramResult r = runProgram(s);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(r.timedOut);
  }
}

TEST(ProgramRun, TimeOutKillsAndKeepsWhatCame) {
  // Room for a loaded machine to start the shell and echo before the time
  // is up; killed long before the sleep ends.
  ProgramLaunch s = shell("echo before; exec sleep 600");
  s.timeoutSec = 5;
  ProgramResult r = runProgram(s);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.status, 128 + 9);
  EXPECT_EQ(r.out, "before\n");
  EXPECT_LT(r.seconds, 300);
  // A child that closed its outputs still has its time limit.
  s = shell("exec >&- 2>&-; sleep 30");
  s.timeoutSec = 1;
  r = runProgram(s);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.status, 128 + 9);
}

TEST(ProgramRun, StopReadingClosesTheOutputEarly) {
  ProgramLaunch s = shell("trap '' PIPE; while echo 0123456789; do :; done; echo gone >&2");
  s.stopReadingAfter = 100;
  ProgramResult r = runProgram(s);
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(r.out.size(), 100u);
  EXPECT_LT(r.out.size(), 1u << 20);
  EXPECT_NE(r.err.find("gone\n"), std::string::npos) << r.err;
}

TEST(ProgramRun, StdinWithoutPipeIsEmptyAndOutputsMayGoToFiles) {
  ProgramLaunch s = shell("cat; echo done; echo note >&2; pwd >&2");
  s.cwd = "/";
  s.errPath = "/dev/null";
  ProgramResult r = runProgram(s);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(r.err, "");
  s.errPath.clear();
  s.mergeErr = true;
  r = runProgram(s);
  EXPECT_EQ(r.out, "done\nnote\n/\n");
}

TEST(ProgramRun, NewSessionHasNoTerminalAndMissingProgramsAreSaid) {
  ProgramLaunch s = shell("(: </dev/tty) 2>/dev/null && echo terminal || echo none");
  s.newSession = true;
  EXPECT_EQ(runProgram(s).out, "none\n");
  s.argv = {"/nonexistent/program"};
  ProgramResult r = runProgram(s);
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(r.err.find("/nonexistent/program"), std::string::npos) << r.err;
}

// gwsim runs this way: tests stop it, and a stopped member left in the
// runner's group would have the kernel hang up that whole group once it is
// orphaned.
TEST(ProgramRun, OwnGroupStaysInTheSessionOutsideTheRunnersGroup) {
  ProgramLaunch s = shell("exec sleep 30");
  s.ownGroup = true;
  RunningProgram r = startProgram(s);
  ASSERT_GT(r.pid, 0) << r.startError;
  EXPECT_EQ(getpgid(r.pid), r.pid);
  EXPECT_NE(getpgid(r.pid), getpgrp());
  EXPECT_EQ(getsid(r.pid), getsid(0));
  kill(r.pid, SIGKILL);
  EXPECT_EQ(reapProgram(r.pid, kEventBudgetMs), 128 + SIGKILL);
}

TEST(ProgramRun, EnvironmentFilterDropsAndChanges) {
  ScopedEnv keep;
  keep.set("PRT_A", "1");
  keep.set("PRT_B", "2");
  keep.set("PRTHOME", "3");
  keep.set("PRT", "4");
  std::vector<std::string> env = programEnv({"PRT_", "PRT="}, {"NEW=x", "PRTHOME=y", "PRTHOME", "Z=1", "Z=2"});
  auto count = [&](const std::string& entry) {
    int n = 0;
    for (const std::string& e : env) n += e == entry;
    return n;
  };
  EXPECT_EQ(count("PRT_A=1") + count("PRT_B=2") + count("PRT=4"), 0);
  EXPECT_EQ(count("PRTHOME=3") + count("PRTHOME=y"), 0) << "set, then unset";
  EXPECT_EQ(count("NEW=x"), 1);
  EXPECT_EQ(count("Z=2"), 1);
  EXPECT_EQ(count("Z=1"), 0);
  ProgramLaunch s = shell("echo \"$PRT_A/$NEW/$Z\"");
  s.env = env;
  EXPECT_EQ(runProgram(s).out, "/x/2\n");
}

TEST(ScopedEnvTest, PutsBackValuesAndAbsence) {
  setenv("SCOPED_SET", "old", 1);
  unsetenv("SCOPED_UNSET");
  {
    ScopedEnv env{"SCOPED_SET"};
    setenv("SCOPED_SET", "changed", 1);
    env.set("SCOPED_UNSET", "new");
    env.set("SCOPED_UNSET", "newer");  // kept once: its absence comes back
    env.unset("SCOPED_SET");
    EXPECT_EQ(getenv("SCOPED_SET"), nullptr);
  }
  ASSERT_NE(getenv("SCOPED_SET"), nullptr);
  EXPECT_STREQ(getenv("SCOPED_SET"), "old");
  EXPECT_EQ(getenv("SCOPED_UNSET"), nullptr);
  unsetenv("SCOPED_SET");
}

TEST(GwsimConfigTest, RendersNestedBlocksInOrder) {
  GwsimConfig c;
  c.user("alice", "wonderland").set("Uid", 1001);
  c.fault("Error", "0x0500 0x0711 2 -11");
  GwsimBlock& pam = c.user("alice").child("Pam");
  pam.block("Batch").set("Message", "1 Password:").set("Answer", "wonderland");
  pam.block("Batch").set("Message", "2 Code:").flag("NoZero");
  c.user("bob").set("Uid", 0);
  c.dir("/data").set("Mode", "0755");
  c.dir("/data").set("Uid", 1001);  // the same entry, typed once
  c.movers().lines("  PerAddress = 2\n\n  Die = read 1  \n");
  EXPECT_EQ(c.text(),
            "Users = {\n"
            "  alice = {\n"
            "    Password = wonderland\n"
            "    Uid = 1001\n"
            "    Pam = {\n"
            "      Batch = {\n"
            "        Message = 1 Password:\n"
            "        Answer = wonderland\n"
            "      }\n"
            "      Batch = {\n"
            "        Message = 2 Code:\n"
            "        NoZero\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "  bob = {\n"
            "    Uid = 0\n"
            "  }\n"
            "}\n"
            "Faults = {\n"
            "  Error = 0x0500 0x0711 2 -11\n"
            "}\n"
            "Files = {\n"
            "  \"/data\" = {\n"
            "    Type = directory\n"
            "    Mode = 0755\n"
            "    Uid = 1001\n"
            "  }\n"
            "}\n"
            "Movers = {\n"
            "  PerAddress = 2\n"
            "  Die = read 1\n"
            "}\n");
}

// What the builder writes, gwsim reads: it refuses unknown keys, so a
// misspelt or misplaced line fails here.
TEST(GwsimConfigTest, GatewayAcceptsWhatItBuilds) {
  GwsimConfig c = aliceConfig();
  c.runMode(1);
  c.server().set("umask", "022");
  c.user("bob", "builder").set("Groups", "100, 200").set("Accounts", "7 8");
  c.group("staff", 100);
  c.account("research", 7);
  c.file("/home/alice/a").set("Data", "hello").set("Uid", 1001).flag("Disk");
  c.cos(1).set("Name", "small").set("MaxFileSize", 1048576);
  c.movers().set("PerAddress", 2);
  c.fault("Delay", "* * * 1");
  c.section("Commands").block("ls -l").set("Listing", "alpha").set("Exit", 0);
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText() << c.text();
  GwsimConfig wrong = aliceConfig();
  wrong.user("alice").set("NoSuchKey", 1);
  GwsimFixture bad(wrong.text());
  EXPECT_FALSE(bad.running()) << "a gateway that takes anything proves nothing";
}

namespace {

// errno of a connect to the loopback port, or of binding it as another
// program's socket would (a listener's, a connection's); 0 on success.
enum class PortUse { Connect, Bind };
int portErrno(int port, PortUse use) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(port));
  const struct sockaddr* a = reinterpret_cast<struct sockaddr*>(&sa);
  int rc = use == PortUse::Connect ? connect(fd, a, sizeof sa) : bind(fd, a, sizeof sa);
  int e = rc == 0 ? 0 : errno;
  close(fd);
  return e;
}
int connectErrno(int port) { return portErrno(port, PortUse::Connect); }
int bindErrno(int port) { return portErrno(port, PortUse::Bind); }

}  // namespace

// Tests stop or kill the gateway and then expect its port to refuse: on a
// busy machine another program's listener or connection, given the freed
// port, would answer instead. The port stays the fixture's, and a gateway
// started again there gets it.
TEST(GwsimFixtureTest, AStoppedGatewaysPortIsRefusedAndGivenToNoOtherSocket) {
  GwsimFixture gw(aliceConfig().text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  int port = gw.port();
  EXPECT_EQ(connectErrno(port), 0);
  EXPECT_EQ(gw.killHard(), 128 + SIGKILL);
  EXPECT_EQ(connectErrno(port), ECONNREFUSED);
  EXPECT_EQ(bindErrno(port), EADDRINUSE);
  ASSERT_TRUE(gw.startAgain()) << gw.stderrText();
  EXPECT_EQ(gw.port(), port);
  EXPECT_EQ(connectErrno(port), 0);
  ASSERT_TRUE(gw.restart()) << gw.stderrText();
  int second = gw.port();
  EXPECT_NE(second, port);
  EXPECT_EQ(connectErrno(port), ECONNREFUSED);
  EXPECT_EQ(bindErrno(port), EADDRINUSE);
  EXPECT_EQ(gw.stop(), 0) << gw.stderrText();
  EXPECT_EQ(connectErrno(second), ECONNREFUSED);
  EXPECT_EQ(bindErrno(second), EADDRINUSE);
}
