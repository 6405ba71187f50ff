// Temporaries a killed shell leaves (kill -9 in the middle of a get, a put
// or a copy) are removed by the next transfer to the same target, once the
// process that made them is gone; a running process's temporary stays.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "event_wait.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "ozu_run.h"
#include "pty_process.h"
#include "test_data.h"

namespace {

void writeBytes(const std::string& path, const std::string& data)
{
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The shell's temporaries in a host directory.
std::vector<std::string> tempsIn(const std::string& dir)
{
  std::vector<std::string> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (strncmp(e->d_name, ".ozu-", 5) == 0)
        found.push_back(e->d_name);
    closedir(d);
  }
  return found;
}

// Waits for a temporary in dir; its name, or "" once the budget is spent.
std::string awaitTemp(const std::string& dir)
{
  std::string found;
  waitUntil([&] {
    std::vector<std::string> t = tempsIn(dir);
    if (!t.empty())
      found = t[0];
    return !found.empty();
  });
  return found;
}

struct LeftCase {
  const char* name;
  const char* command;
  bool local;  // the temporary lies beside a local file, else a stored one
};

// The answer to the first list request of the gateway's life is held until
// the test releases it: the transfer that waits for it has made its
// temporary, and is killed or stopped there (the next transfer of the file
// would wait for it). The service declines copies, so a copy reads through
// the same requests.
GwsimConfig heldConfig()
{
  GwsimConfig c = aliceConfig();
  c.fault("Delay", "0x0500 0x1207 1 600000");
  c.fault("Delay", "0x0500 0x1701 1 600000");
  c.fault("Error", "0x0500 0x030D * -95");
  return c;
}

struct Held {
  Held() : gw(heldConfig().text())
  {
    EXPECT_TRUE(gw.running()) << gw.stderrText();
    ozuHome(gw);
    writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
    local = gw.dir() + "/local";
    stored = gw.rootDir() + "/home/alice";
    mkdir(local.c_str(), 0755);
    writeBytes(local + "/f", fresh);
    writeBytes(stored + "/f", fresh);
    writeBytes(stored + "/src", fresh);
  }
  // A shell on a terminal that has typed command in the local directory.
  std::unique_ptr<PtyProcess> start(const std::string& command)
  {
    auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
    EXPECT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type("lcd " + local + "\n");
    EXPECT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type(command + "\n");
    return p;
  }
  OzuResult run(const std::string& command) { return runOzu(gw, ozuArgs(gw, {"-q", "lcd " + local + "; " + command})); }
  GwsimFixture gw;
  std::string local, stored;
  const std::string fresh = randomBytes(1u << 20, 21);
};

const LeftCase kCases[] = {
    {"get", "get f", true},
    {"put", "put f", false},
    {"cp", "cp -f src f", false},
};

// A shell killed with its temporary beside the target: the next transfer
// to that target removes it and takes the target's place as usual.
TEST(OzuLeftTemps, AKilledShellsTemporaryGoesWithTheNextTransfer)
{
  for (const LeftCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Held h;
    ASSERT_TRUE(h.gw.running());
    std::string dir = c.local ? h.local : h.stored;
    writeBytes(dir + "/f", "the old f");
    auto p = h.start(c.command);
    std::string temp = awaitTemp(dir);
    ASSERT_NE(temp, "") << p->screen;
    ASSERT_GT(p->pid(), 0);
    kill(p->pid(), SIGKILL);
    EXPECT_EQ(p->finish(), 128 + SIGKILL);
    ASSERT_EQ(tempsIn(dir), std::vector<std::string>{temp}) << "left by the killed shell";
    h.gw.releaseDelays();
    OzuResult r = h.run(c.command);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(readFile(dir + "/f") == h.fresh) << r.out << r.err;
    EXPECT_EQ(tempsIn(dir), std::vector<std::string>{}) << "the next transfer removed " << temp;
  }
}

// A shell that still runs (stopped here) keeps its temporary through
// another's transfer to the same target; once it is gone, the next
// transfer removes it.
TEST(OzuLeftTemps, ARunningShellsTemporaryStays)
{
  for (const LeftCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Held h;
    ASSERT_TRUE(h.gw.running());
    std::string dir = c.local ? h.local : h.stored;
    auto p = h.start(c.command);
    std::string temp = awaitTemp(dir);
    ASSERT_NE(temp, "") << p->screen;
    ASSERT_EQ(kill(p->pid(), SIGSTOP), 0);
    h.gw.releaseDelays();
    OzuResult r = h.run(c.command);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(tempsIn(dir), std::vector<std::string>{temp}) << "a running shell's temporary stays";
    kill(p->pid(), SIGKILL);
    p->finish();
    r = h.run(c.command);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(tempsIn(dir), std::vector<std::string>{}) << "gone with its shell";
  }
}

}  // namespace
