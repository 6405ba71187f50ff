// Transfers whose gateway goes away halfway (killed) or stops answering
// (stopped, then one Ctrl-C), and what a failed transfer leaves: the old
// file under its own name, byte for byte, no partial copy under it and no
// stray temporary; update mode then moves the file again.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <fstream>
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

void writeBytes(const std::string& path, const std::string& data)
{
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Alice's gateway, with its own file system under "@DIR@/lfx" when lfx.
GwsimConfig aliceGateway(bool lfx)
{
  GwsimConfig c = aliceConfig();
  if (lfx)
    c.section("Lfx").set("Root", "@DIR@/lfx");
  return c;
}

// Sets a file's times far in the past, so that update mode takes any copy
// made now for a newer one.
void makeOld(const std::string& path)
{
  struct utimbuf t = {1000000000, 1000000000};
  ASSERT_EQ(utime(path.c_str(), &t), 0) << path;
}

// The temporaries a failed transfer said it had to leave ("left as P").
std::vector<std::string> namedLeftovers(const std::string& text)
{
  std::vector<std::string> names;
  const std::string says = " left as ";
  for (size_t at = text.find(says); at != std::string::npos; at = text.find(says, at + 1)) {
    std::string p = text.substr(at + says.size());
    p = p.substr(0, p.find_first_of(",\r\n"));
    names.push_back(p.substr(p.rfind('/') + 1));
  }
  return names;
}

enum class Cut { Kill, Stop };
enum class Side { Local, Stored };

// One transfer cut halfway: the command typed at the prompt (in the local
// directory, prompting off), the journal text of the requests during the
// second of which the gateway is cut, where the files it was to replace
// lie, and the update-mode command that moves them again afterwards.
struct HalfwayCase {
  const char* name;
  const char* command;
  const char* cutDuring;
  Side side;
  std::vector<std::string> targets;
  const char* again;
};

// The second list read and the second list write are held until the test
// lets them go: the gateway is cut while the first 64 KiB of a file have
// moved and the rest have not. The service declines copies, so the shell
// moves a copy's bytes itself.
GwsimConfig halfwayConfig(bool delayed)
{
  GwsimConfig c = aliceConfig();
  c.movers().set("MaxRequest", 65536);
  if (delayed) {
    c.fault("Delay", "0x0500 0x1207 2 600000");
    c.fault("Delay", "0x0500 0x1701 2 600000");
  }
  c.fault("Error", "0x0500 0x030D * -95");
  return c;
}

const std::vector<HalfwayCase>& halfwayCases()
{
  static const std::vector<HalfwayCase> cases = {
      {"get", "get a", "fn=0x1207", Side::Local, {"a"}, "cget a"},
      {"mget", "mget a b", "fn=0x1207", Side::Local, {"a", "b"}, "get -U a b"},
      {"put", "put a", "fn=0x1701", Side::Stored, {"a"}, "cput a"},
      {"mput", "mput a b", "fn=0x1701", Side::Stored, {"a", "b"}, "cput a b"},
      {"cp", "cp -f src a", "fn=0x1207", Side::Stored, {"a"}, "ccp src a"},
  };
  return cases;
}

struct HalfwayRun {
  std::string local, stored;
  std::vector<std::string> fresh;  // the new bytes of each target
};

// The files of a case: the new bytes at the source, the old ones, older,
// in the targets' places.
HalfwayRun prepare(GwsimFixture& gw, const HalfwayCase& c)
{
  HalfwayRun r;
  r.local = gw.dir() + "/local";
  r.stored = gw.rootDir() + "/home/alice";
  mkdir(r.local.c_str(), 0755);
  for (size_t i = 0; i < c.targets.size(); ++i) {
    const std::string& t = c.targets[i];
    r.fresh.push_back(randomBytes(1u << 20, unsigned(40 + i)));
    std::string source = c.side == Side::Local ? r.stored + "/" + t : r.local + "/" + t;
    if (std::string(c.command).rfind("cp ", 0) == 0)
      source = r.stored + "/src";
    writeBytes(source, r.fresh.back());
    std::string target = (c.side == Side::Local ? r.local : r.stored) + "/" + t;
    writeBytes(target, "old " + t);
    makeOld(target);
  }
  return r;
}

// What a cut transfer must leave: each target with its old bytes; besides
// the targets and the sources only the temporaries the shell named.
void expectAsBefore(const HalfwayCase& c, const HalfwayRun& r, const std::string& said)
{
  std::string dir = c.side == Side::Local ? r.local : r.stored;
  std::vector<std::string> expected = namedLeftovers(said);
  EXPECT_TRUE(c.side == Side::Stored || expected.empty()) << "local temporaries are the shell's to remove\n"
                                                          << said;
  for (const std::string& t : c.targets) {
    EXPECT_TRUE(readFile(dir + "/" + t) == "old " + t) << t << " as before\n" << said;
    expected.push_back(t);
  }
  if (std::string(c.command).rfind("cp ", 0) == 0)
    expected.push_back("src");
  // A temporary the shell names may not be there yet: its create can still
  // wait, unserved, in a stopped gateway's queue.
  std::vector<std::string> entries = entriesIn(dir);
  for (const std::string& e : entries)
    EXPECT_NE(std::find(expected.begin(), expected.end(), e), expected.end())
        << e << ": nothing else, no partial copy\n" << said;
  for (const std::string& t : c.targets)
    EXPECT_NE(std::find(entries.begin(), entries.end(), t), entries.end()) << t << "\n" << said;
  for (const std::string& n : namedLeftovers(said))
    EXPECT_EQ(n.rfind(".ozu-", 0), 0u) << "a temporary is hidden: " << n;
  EXPECT_NE(said.find("partial copy of "), std::string::npos) << "the shell says what is left\n" << said;
}

void expectMovedAgain(const HalfwayCase& c, const HalfwayRun& r, const std::string& said)
{
  std::string dir = c.side == Side::Local ? r.local : r.stored;
  for (size_t i = 0; i < c.targets.size(); ++i)
    EXPECT_TRUE(readFile(dir + "/" + c.targets[i]) == r.fresh[i]) << c.again << " moved " << c.targets[i] << "\n"
                                                                  << said;
}

// Runs one case with one cut: a shell on a terminal, the command typed,
// the gateway cut during the second list request.
void runHalfway(const HalfwayCase& c, Cut cut)
{
  SCOPED_TRACE(std::string(c.name) + (cut == Cut::Kill ? " killed" : " stopped"));
  GwsimFixture gw(halfwayConfig(true).text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
  HalfwayRun r = prepare(gw, c);
  auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("lcd " + r.local + "; prompt\n");
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type(std::string(c.command) + "\n");
  ASSERT_TRUE(p->waitUntil([&] { return gw.waitForJournal(c.cutDuring, 2, 0); })) << p->screen;
  if (cut == Cut::Kill) {
    gw.killHard();
  } else {
    ASSERT_TRUE(gw.pause());
    ASSERT_TRUE(interruptReported(*p)) << p->screen;
  }
  bool back = p->waitFor("ozu> ");
  if (cut == Cut::Stop) {
    EXPECT_TRUE(p->screen.find("*** No answer from the gateway") != std::string::npos) << p->screen;
    // Checked while the gateway is still stopped: nothing may wait for it.
    expectAsBefore(c, r, p->screen);
    gw.resume();
    gw.releaseDelays();
    if (back) {
      p->type(std::string(c.again) + "\n");
      EXPECT_TRUE(p->waitFor("ozu> ")) << p->screen;
    }
  }
  p->type("quit\n");
  int status = p->finish();
  ASSERT_TRUE(back) << "one Ctrl-C brings the prompt back\n" << p->screen;
  EXPECT_EQ(status, 74) << p->screen;
  if (cut == Cut::Stop) {
    // The temporaries the stopped gateway kept went once it answered.
    EXPECT_EQ(dotEntriesIn(c.side == Side::Local ? r.local : r.stored).size(), 0u) << p->screen;
    expectMovedAgain(c, r, p->screen);
    return;
  }
  expectAsBefore(c, r, p->screen);
  // The gateway back, without its delays: update mode moves the files.
  writeBytes(gw.dir() + "/gwsim.conf", halfwayConfig(false).text());
  ASSERT_TRUE(gw.restart()) << gw.stderrText();
  OzuResult again = runOzu(gw, ozuArgs(gw, {"-q", "lcd " + r.local + "; prompt; " + c.again}));
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  expectMovedAgain(c, r, again.out + again.err);
}

// The gateway does a rename of the shell's, but its answer never comes: it
// stops answering (one Ctrl-C gives it up) or dies. The shell cannot tell
// whether the rename was done, so it says so and where the files may be:
// it must not call the stored file unchanged, name as left a temporary
// that is gone, nor put an old file back over what may be the new one.
TEST(OzuCutTransfer, AnUnansweredRenameIsNotCalledUnchanged)
{
  const char* newOverOld = "was not answered: /home/alice/a may be the new file or still the old one";
  const char* oldAside = "the rename of /home/alice/a to /home/alice/a~ was not answered: the old file may be "
                         "/home/alice/a or /home/alice/a~";
  const char* oldBack = "the rename of /home/alice/a~ to /home/alice/a was not answered: the old file may be "
                        "/home/alice/a~ or /home/alice/a";
  struct {
    const char* name;
    const char* command;
    Cut cut;
    const char* held;  // the rename whose answer is held back
    int renames;       // the renames sent once that one is
    const char* said;
    bool aside;     // the old file went to "~"
    bool newAtOld;  // the new file took the old one's name
    bool back;      // the old file went to "~" and back: the new one's rename failed
    const char* refused = nullptr;  // the renames from these paths fail
  } cases[] = {
      {"put, Ctrl-C", "put a", Cut::Stop, "/home/alice/.ozu-*", 1, newOverOld, false, true, false},
      {"put, gateway killed", "put a", Cut::Kill, "/home/alice/.ozu-*", 1, newOverOld, false, true, false},
      {"cp, gateway killed", "cp -f src a", Cut::Kill, "/home/alice/.ozu-*", 1, newOverOld, false, true, false},
      {"put -B, the old file's rename", "put -B a", Cut::Kill, "/home/alice/a", 1, oldAside, true, false, false},
      {"crename, the new file's rename", "crename src a", Cut::Kill, "/home/alice/src", 2,
       "the rename of /home/alice/src to /home/alice/a was not answered: /home/alice/a may be the new file or not "
       "there (the new one still /home/alice/src); the old one is kept as /home/alice/a~",
       true, true, false},
      {"put -B, the old file's rename back", "put -B a", Cut::Kill, "/home/alice/a~", 3, oldBack, false, false, true,
       "/home/alice/.ozu-*"},
      {"crename, the old file's rename back", "crename src a", Cut::Kill, "/home/alice/a~", 3, oldBack, false, false,
       true, "/home/alice/src"},
  };
  const std::string fresh = randomBytes(1u << 16, 90);
  const std::string old = randomBytes(1u << 16, 91);  // crename wants equal sizes
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GwsimConfig cfg = aliceConfig();
    // Done at once, answered a minute later: longer than any test waits.
    cfg.fault("Delay", std::string("0x0500 0x1208 * 60000 ") + c.held);
    cfg.fault("Error", "0x0500 0x030D * -95");
    if (c.refused)
      cfg.fault("Error", std::string("0x0500 0x1208 * -13 ") + c.refused);
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ozuHome(gw);
    writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
    const std::string local = gw.dir() + "/local";
    const std::string stored = gw.rootDir() + "/home/alice";
    mkdir(local.c_str(), 0755);
    writeBytes(local + "/a", fresh);
    writeBytes(stored + "/src", fresh);
    writeBytes(stored + "/a", old);
    auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type("lcd " + local + "; prompt\n");
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type(std::string(c.command) + "\n");
    ASSERT_TRUE(p->waitUntil([&] { return gw.waitForJournal("fn=0x1208", c.renames, 0); })) << p->screen;
    if (c.cut == Cut::Kill)
      gw.killHard();
    else
      ASSERT_TRUE(interruptReported(*p)) << p->screen;
    bool back = p->waitFor("ozu> ");
    p->type("quit\n");
    int status = p->finish();
    ASSERT_TRUE(back) << p->screen;
    EXPECT_NE(status, 0) << p->screen;
    struct stat st;
    if (c.aside) {
      EXPECT_TRUE(readFile(stored + "/a~") == old) << "the old file is where the shell says";
    }
    if (c.newAtOld) {
      EXPECT_TRUE(readFile(stored + "/a") == fresh) << "the gateway did the rename";
      EXPECT_EQ(p->screen.find(" left as "), std::string::npos) << "the temporary is gone\n" << p->screen;
    } else if (c.back) {
      EXPECT_TRUE(readFile(stored + "/a") == old) << "the gateway put the old file back";
      EXPECT_NE(lstat((stored + "/a~").c_str(), &st), 0);
    } else {
      EXPECT_NE(lstat((stored + "/a").c_str(), &st), 0);
    }
    if (!c.newAtOld) {
      EXPECT_TRUE(readFile(stored + "/src") == fresh) << "crename's new file stays where it was";
    }
    EXPECT_NE(p->screen.find(c.said), std::string::npos) << p->screen;
    EXPECT_EQ(p->screen.find("unchanged"), std::string::npos) << p->screen;
    if (!c.back) {
      EXPECT_EQ(p->screen.find("Cleanup: "), std::string::npos) << p->screen;
    }
  }
}

TEST(OzuCutTransfer, KilledGatewayLeavesTheOldFileUnderItsName)
{
  for (const HalfwayCase& c : halfwayCases())
    runHalfway(c, Cut::Kill);
}

TEST(OzuCutTransfer, OneCtrlCGivesUpOnAStoppedGatewayAndLeavesTheOldFile)
{
  for (const HalfwayCase& c : halfwayCases())
    runHalfway(c, Cut::Stop);
}

// The size of a file of each mid-stream case: large enough that the
// gateway is stopped while its bytes stream, whichever way they go.
constexpr size_t kStreamed = size_t(256) << 20;

// Whether a temporary of the shell's in dir holds size bytes or more.
bool tempHolds(const std::string& dir, off_t size)
{
  for (const std::string& n : entriesIn(dir)) {
    struct stat st;
    if (n.rfind(".ozu-", 0) == 0 && stat((dir + "/" + n).c_str(), &st) == 0 && st.st_size >= size)
      return true;
  }
  return false;
}

// A gateway stopped while the bytes stream (not while a reply is owed):
// over mover connections, a gateway's own file system (lfx) and the
// gateway's direct connection (firewall mode). One Ctrl-C brings the
// prompt back and the old file stays under its name.
TEST(OzuCutTransfer, GatewayStoppedMidStreamIsGivenUpOn)
{
  struct {
    const char* name;
    bool lfx;
    const char* command;
    Side side;
  } cases[] = {
      {"get over movers", false, "get a", Side::Local},
      {"put over movers", false, "put a", Side::Stored},
      {"lfx get", true, "get a", Side::Local},
      {"lfx put", true, "put a", Side::Stored},
      {"firewall get", false, "firewall -on; get a", Side::Local},
      {"firewall put", false, "firewall -on; put a", Side::Stored},
  };
  std::string block = randomBytes(1u << 20, 70);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GwsimFixture gw(aliceGateway(c.lfx).text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ozuHome(gw);
    writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
    const std::string local = gw.dir() + "/local";
    const std::string stored = c.lfx ? aliceLfxHome(gw) : gw.rootDir() + "/home/alice";
    ASSERT_FALSE(stored.empty());
    mkdir(local.c_str(), 0755);
    std::string source = (c.side == Side::Local ? stored : local) + "/a";
    std::string target = (c.side == Side::Local ? local : stored) + "/a";
    {
      std::ofstream out(source, std::ios::binary);
      for (size_t i = 0; i < kStreamed / block.size(); ++i)
        out << block;
    }
    writeBytes(target, "old a");
    // The gateway's lfx connection is awaited 60 s of the library's clock:
    // the whole minute, which a loaded machine never needs.
    std::vector<std::string> env = {"TERM=vt100"};
    if (c.lfx)
      env.push_back("QUOR_TEST_TIMESCALE=1");
    auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), env);
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type("lcd " + local + "\n");
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type(std::string(c.command) + "\n");
    std::string tempDir = c.side == Side::Local ? local : stored;
    ASSERT_TRUE(p->waitUntil([&] { return tempHolds(tempDir, (1 << 20) + 1); })) << p->screen;
    ASSERT_TRUE(gw.pause());
    ASSERT_TRUE(interruptReported(*p)) << p->screen;
    bool back = p->waitFor("ozu> ");
    // On a loaded machine the stop can land after the last byte and the
    // gateway's answer: the file is then got or stored whole.
    const bool whole = p->screen.find(" " + std::to_string(kStreamed) + " bytes") != std::string::npos;
    if (whole) {
      EXPECT_EQ(readFile(target).size(), kStreamed) << p->screen;
      if (c.side == Side::Local) {
        EXPECT_EQ(p->screen.find("given up"), std::string::npos) << "a get got whole is not given up\n" << p->screen;
      }
    } else {
      EXPECT_NE(p->screen.find("*** No answer from the gateway"), std::string::npos) << p->screen;
      EXPECT_TRUE(readFile(target) == "old a") << p->screen;
    }
    gw.resume();
    p->type("quit\n");
    int status = p->finish();
    if (!whole) {
      EXPECT_EQ(status, 74) << p->screen;
    }
    EXPECT_TRUE(back) << "one Ctrl-C brings the prompt back\n" << p->screen;
    EXPECT_EQ(dotEntriesIn(local).size(), 0u) << "a local temporary is always the shell's to remove";
  }
}

// The bytes queued in the standard input of process pid (a pipe), or -1.
int queuedForInput(pid_t pid)
{
  int fd = open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return -1;
  int n = -1;
  if (ioctl(fd, FIONREAD, &n) != 0)
    n = -1;
  close(fd);
  return n;
}

// Whether a thread of process pid waits for a child to end (pclose).
bool waitsForAChild(pid_t pid)
{
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const std::string& t : entriesIn(tasks))
    if (readFile(tasks + "/" + t + "/wchan") == "do_wait")
      return true;
  return false;
}

// A transfer that waits on its own local side, not on the gateway: a put
// from the terminal, a get into a command, or into standard output piped
// to one, that outlives the Ctrl-C and takes nothing. One Ctrl-C ends that
// transfer as interrupted, and the session keeps its gateway: a put leaves
// the stored file as it was with no temporary beside it, a get's command
// has had a true prefix of the file. Over mover connections and over the
// gateway's own file system; into standard output after a file of an odd
// size, whose last page is left part full in the pipe. A gateway stopped
// meanwhile is still given up on once the local side is stopped.
TEST(OzuCutTransfer, ACtrlCEndsATransferThatWaitsOnItsLocalSide)
{
  enum class Kind { PutFromTerminal, GetIntoCommand, GetToStandardOutput, GetIntoCommandGatewayStopped };
  struct Case {
    const char* name;
    Kind kind;
    bool lfx;
  } cases[] = {
      {"put - over movers", Kind::PutFromTerminal, false},
      {"put - over lfx", Kind::PutFromTerminal, true},
      {"get |cmd over movers", Kind::GetIntoCommand, false},
      {"get |cmd over lfx", Kind::GetIntoCommand, true},
      {"get - over movers", Kind::GetToStandardOutput, false},
      {"get - over lfx", Kind::GetToStandardOutput, true},
      {"get |cmd, gateway stopped", Kind::GetIntoCommandGatewayStopped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool put = c.kind == Kind::PutFromTerminal;
    const bool stopped = c.kind == Kind::GetIntoCommandGatewayStopped;
    GwsimFixture gw(aliceGateway(c.lfx).text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ozuHome(gw);
    writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
    const std::string stored = c.lfx ? aliceLfxHome(gw) : gw.rootDir() + "/home/alice";
    ASSERT_FALSE(stored.empty());
    const std::string old = put ? "old a" : randomBytes(4u << 20, 72);
    writeBytes(stored + "/a", old);
    // The get's command reads nothing until a line comes through the FIFO.
    const std::string fifo = gw.dir() + "/go", pidFile = gw.dir() + "/command.pid";
    const std::string taken = gw.dir() + "/taken";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string slow = "sh " + gw.dir() + "/slow.sh";
    writeBytes(gw.dir() + "/slow.sh",
               "trap '' INT\necho $$ > " + pidFile + ".new\nmv " + pidFile + ".new " + pidFile +
                   "\nread x < " + fifo + "\ncat > " + taken + "\n");
    const std::string odd = randomBytes(4097, 73);
    writeBytes(stored + "/odd", odd);
    auto release = [&] {
      int w = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(w, 0);
      ASSERT_EQ(write(w, "go\n", 3), 3);
      close(w);
    };
    std::vector<std::string> env = {"TERM=vt100"};
    if (c.lfx)
      env.push_back("QUOR_TEST_TIMESCALE=1");
    const std::string statusPath = gw.dir() + "/ozu.status";
    // Into standard output the run is one command line, its output piped.
    auto p = c.kind == Kind::GetToStandardOutput
                 ? startOzuOnPtyInto(gw, ozuArgs(gw, {"-q", "get - : odd; get - : a; mkdir after"}), slow,
                                     statusPath, env)
                 : startOzuOnPty(gw, ozuArgs(gw, {"-q"}), env);
    if (c.kind != Kind::GetToStandardOutput) {
      ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
      p->type(put ? "put - : a\n" : "get \"|" + slow + "\" : a\n");
    }
    if (put) {
      ASSERT_TRUE(p->waitUntil([&] { return !dotEntriesIn(stored).empty(); })) << p->screen;
      p->type("typed before the Ctrl-C\n");
      ASSERT_TRUE(p->waitTypedRead()) << p->screen;
    } else {
      ASSERT_TRUE(p->waitUntil([&] { return !readFile(pidFile).empty(); })) << p->screen;
      pid_t command = pid_t(atoi(readFile(pidFile).c_str()));
      // More than the odd file: the get of a has begun.
      ASSERT_TRUE(p->waitUntil([&] { return queuedForInput(command) > int(odd.size()); })) << p->screen;
    }
    if (stopped) {
      ASSERT_TRUE(gw.pause());
    }
    ASSERT_TRUE(interruptReported(*p)) << p->screen;
    const std::string said = put ? "*** put: interrupted while waiting for input - /home/alice/a not stored"
                                 : "*** get: interrupted while waiting for output to be taken - /home/alice/a "
                                   "not got whole";
    const std::string noAnswer = "*** No answer from the gateway";
    if (c.kind == Kind::GetIntoCommand || stopped) {
      // Once the transfer has ended the shell waits for its command.
      ASSERT_TRUE(p->waitUntil([&] {
        return waitsForAChild(p->pid()) || p->screen.find(noAnswer) != std::string::npos;
      })) << p->screen;
      release();
    }
    if (stopped) {
      EXPECT_TRUE(p->waitFor(noAnswer)) << p->screen;
      gw.resume();
      EXPECT_TRUE(p->waitFor("ozu> ")) << p->screen;
      p->type("quit\n");
      EXPECT_EQ(p->finish(), 74) << p->screen;
      continue;
    }
    if (c.kind == Kind::GetToStandardOutput) {
      ASSERT_TRUE(p->waitFor(said)) << p->screen;
      release();
      EXPECT_EQ(p->finish(), 0) << p->screen;
      EXPECT_EQ(readFile(statusPath), "74\n") << p->screen;
    } else {
      ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
      EXPECT_NE(p->screen.find(said), std::string::npos) << p->screen;
      p->type("mkdir after\n");
      EXPECT_TRUE(p->waitFor("ozu> ")) << p->screen;
      p->type("quit\n");
      EXPECT_EQ(p->finish(), 74) << p->screen;
    }
    for (const char* wrong : {"No answer from the gateway", "The gateway is not answering"})
      EXPECT_EQ(p->screen.find(wrong), std::string::npos) << p->screen;
    if (put) {
      EXPECT_TRUE(readFile(stored + "/a") == old) << p->screen;
      EXPECT_EQ(dotEntriesIn(stored).size(), 0u) << p->screen;
    } else {
      const std::string whole = (c.kind == Kind::GetToStandardOutput ? odd : "") + old;
      const std::string got = readFile(taken);
      EXPECT_GT(got.size(), 0u);
      EXPECT_LT(got.size(), whole.size()) << "the get was stopped";
      EXPECT_TRUE(whole.compare(0, got.size(), got) == 0) << "what the command took is the file's start";
    }
    struct stat st;
    EXPECT_EQ(stat((gw.rootDir() + "/home/alice/after").c_str(), &st), 0) << "the gateway still serves the session\n"
                                                                         << p->screen;
  }
}

// A put from standard input that is a pipe, whose bytes another reader of
// that pipe takes: the shell waits on in its own non-blocking reads, and
// after an interrupt that put ends as interrupted, its temporary removed
// and its gateway kept.
TEST(OzuCutTransfer, APutWhoseInputAnotherReaderTookStillStops)
{
  GwsimFixture gw(aliceGateway(false).text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  const std::string stored = gw.rootDir() + "/home/alice";
  writeBytes(stored + "/a", "old a");
  RunningProgram run = startOzu(gw, ozuArgs(gw, {"-q", "put - : a; mkdir after"}), {"QUOR_TEST_TIMESCALE=1"});
  ASSERT_GT(run.pid, 0) << run.startError;
  ASSERT_GE(run.inFd, 0);
  ASSERT_TRUE(waitUntil([&] { return !dotEntriesIn(stored).empty(); }));
  int thief = open(("/proc/" + std::to_string(run.pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(thief, 0);
  const std::string bytes = "taken by another reader\n";
  ASSERT_EQ(write(run.inFd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  char got[64];
  ssize_t taken = read(thief, got, sizeof got);
  close(thief);
  ASSERT_EQ(kill(run.pid, SIGINT), 0);
  // The put's temporary goes once its input is stopped.
  EXPECT_TRUE(waitUntil([&] { return dotEntriesIn(stored).empty(); }));
  OzuResult r = finishOzu(run);
  const std::string all = r.out + r.err;
  EXPECT_EQ(r.status, 74) << all;
  EXPECT_NE(all.find("*** put: interrupted while waiting for input - /home/alice/a not stored"), std::string::npos)
      << all << "\n(" << taken << " bytes taken by the other reader)";
  EXPECT_EQ(all.find("No answer from the gateway"), std::string::npos) << all;
  EXPECT_EQ(readFile(stored + "/a"), "old a");
  struct stat st;
  EXPECT_EQ(stat((stored + "/after").c_str(), &st), 0) << "the gateway still serves the session\n" << all;
}

// A get whose bytes have all come but whose close the gateway leaves
// unanswered, then one Ctrl-C: the transfer is given up, as the shell
// says, so its copy never takes the old file's place.
TEST(OzuCutTransfer, AGetGivenUpAfterItsBytesCameKeepsTheOldFile)
{
  GwsimConfig cfg = aliceConfig();
  // Far longer than the test: the close of the file got is never answered.
  cfg.fault("Delay", "0x0500 0x0308 1 600000");
  GwsimFixture gw(cfg.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
  std::string local = gw.dir() + "/local";
  mkdir(local.c_str(), 0755);
  const std::string fresh = randomBytes(3u << 20, 71);
  writeBytes(gw.rootDir() + "/home/alice/a", fresh);
  writeBytes(local + "/a", "old a");
  auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("lcd " + local + "\n");
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("get a\n");
  ASSERT_TRUE(gw.waitForJournal("fn=0x0308")) << p->screen;
  ASSERT_TRUE(p->waitUntil([&] { return tempHolds(local, off_t(fresh.size())); })) << p->screen;
  ASSERT_TRUE(interruptReported(*p)) << p->screen;
  EXPECT_TRUE(p->waitFor("ozu> ")) << p->screen;
  EXPECT_NE(p->screen.find("*** No answer from the gateway: 1 transfer in flight given up"), std::string::npos)
      << p->screen;
  EXPECT_EQ(p->screen.find("KBS"), std::string::npos) << "a given-up get is not reported done\n" << p->screen;
  EXPECT_TRUE(readFile(local + "/a") == "old a") << p->screen;
  EXPECT_EQ(dotEntriesIn(local).size(), 0u) << p->screen;
  p->type("quit\n");
  EXPECT_EQ(p->finish(), 74) << p->screen;
}

// A get or put whose file is in place when its gateway stops answering
// (the transfer's log record is never answered), then one Ctrl-C: the
// transfer is done and said done, not given up, and the prompt comes back.
TEST(OzuCutTransfer, ATransferInPlaceWhenItsGatewayStopsIsNotSaidGivenUp)
{
  const std::string fresh = randomBytes(3u << 20, 72);
  for (Side side : {Side::Local, Side::Stored}) {
    SCOPED_TRACE(side == Side::Local ? "get" : "put");
    GwsimConfig cfg = aliceConfig();
    // The transfer's record is the session's fifth log line, a put's the
    // sixth (after that of the old file's unlink).
    cfg.fault("Delay", side == Side::Local ? "0x0700 0x0101 5 600000" : "0x0700 0x0101 6 600000");
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ozuHome(gw);
    writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
    const std::string local = gw.dir() + "/local", stored = gw.rootDir() + "/home/alice";
    mkdir(local.c_str(), 0755);
    const std::string target = (side == Side::Local ? local : stored) + "/a";
    writeBytes((side == Side::Local ? stored : local) + "/a", fresh);
    writeBytes(target, "old a");
    auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type("lcd " + local + "\n");
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type(side == Side::Local ? "get a\n" : "put a\n");
    ASSERT_TRUE(gw.waitForJournal("select=0x6000000 text=")) << p->screen;
    ASSERT_TRUE(readFile(target) == fresh) << "the record follows the file's rename\n" << p->screen;
    ASSERT_EQ(p->screen.find("3145728 bytes"), std::string::npos) << "the record is still unanswered\n" << p->screen;
    ASSERT_TRUE(interruptReported(*p)) << p->screen;
    EXPECT_TRUE(p->waitFor("ozu> ")) << p->screen;
    EXPECT_EQ(p->screen.find("given up"), std::string::npos) << p->screen;
    EXPECT_NE(p->screen.find("3145728 bytes"), std::string::npos) << "the transfer is said done\n" << p->screen;
    EXPECT_TRUE(readFile(target) == fresh) << p->screen;
    EXPECT_EQ(dotEntriesIn(local).size(), 0u) << p->screen;
    EXPECT_EQ(dotEntriesIn(stored).size(), 0u) << p->screen;
    gw.killHard();
    p->type("quit\n");
    p->finish();
  }
}

// A temporary name the storage service says is taken (another client's,
// made meanwhile) gives way to the next: the store or copy goes on.
TEST(OzuCutTransfer, ATakenTemporaryNameGivesWayToTheNext)
{
  for (const char* command : {"put a", "cp -f src a"}) {
    SCOPED_TRACE(command);
    GwsimConfig cfg = halfwayConfig(false);
    cfg.fault("Error", "0x0500 0x0F00 1 -17 /home/alice/.ozu-*");
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ozuHome(gw);
    std::string local = gw.dir() + "/local", stored = gw.rootDir() + "/home/alice";
    mkdir(local.c_str(), 0755);
    std::string fresh = randomBytes(300000, 80);
    writeBytes(local + "/a", fresh);
    writeBytes(stored + "/src", fresh);
    writeBytes(stored + "/a", "old a");
    OzuResult r = runOzu(gw, ozuArgs(gw, {"-q", "lcd " + local + "; " + command}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(readFile(stored + "/a") == fresh) << r.out << r.err;
    auto opens = linesWith(gw.journalLines(), "path=/home/alice/.ozu-");
    std::vector<std::string> creates;
    for (const std::string& l : opens)
      if (l.find("fn=0x0f00") != std::string::npos)
        creates.push_back(l.substr(l.find("path=")).substr(0, l.substr(l.find("path=")).find(' ')));
    ASSERT_EQ(creates.size(), 2u) << r.out << r.err;
    EXPECT_NE(creates[0], creates[1]) << "the second create takes another name";
    EXPECT_EQ(entriesIn(stored), (std::vector<std::string>{"a", "src"}));
  }
}

// Update mode moves a file only when its copy is older: a newer copy stays
// whatever its size (a local edit of 41 bytes is not replaced by an older
// stored copy of 10, and cput leaves a newer stored copy the same way),
// while an older copy of the same size is moved.
TEST(OzuUpdateMode, ANewerCopyStaysWhateverItsSize)
{
  struct {
    const char* name;
    const char* command;
    Side side;        // where the copy update mode looks at lies
    size_t copySize;  // its size (the source has 10 bytes)
    bool copyNewer;
    bool lfx = false;  // the gateway serves its own file system
  } cases[] = {
      {"cget, newer local edit", "cget a", Side::Local, 41, true},
      {"get -U, newer local edit", "get -U a", Side::Local, 41, true},
      {"cput, newer stored copy", "cput a", Side::Stored, 41, true},
      {"put -U, newer stored copy", "put -U a", Side::Stored, 3, true},
      {"cget over lfx, newer local edit", "cget a", Side::Local, 41, true, true},
      {"cput over lfx, newer stored copy", "cput a", Side::Stored, 41, true, true},
      {"cget, newer whole copy", "cget a", Side::Local, 10, true},
      {"cput, newer whole copy", "cput a", Side::Stored, 10, true},
      {"cput over lfx, newer whole copy", "cput a", Side::Stored, 10, true, true},
      {"cget, older copy of the same size", "cget a", Side::Local, 10, false},
      {"cput, older copy of the same size", "cput a", Side::Stored, 10, false},
      {"cput over lfx, older copy", "cput a", Side::Stored, 10, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GwsimConfig cfg = halfwayConfig(false);
    if (c.lfx)
      cfg.section("Lfx").set("Root", "@DIR@/lfx");
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ozuHome(gw);
    const std::string local = gw.dir() + "/local";
    const std::string stored = c.lfx ? aliceLfxHome(gw) : gw.rootDir() + "/home/alice";
    ASSERT_FALSE(stored.empty());
    mkdir(local.c_str(), 0755);
    std::string source = "0123456789", copy(c.copySize, 'c');
    std::string sourcePath = (c.side == Side::Local ? stored : local) + "/a";
    std::string copyPath = (c.side == Side::Local ? local : stored) + "/a";
    writeBytes(sourcePath, source);
    writeBytes(copyPath, copy);
    makeOld(c.copyNewer ? sourcePath : copyPath);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"-q", std::string("lcd ") + local + "; " + c.command}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (c.copyNewer)
      EXPECT_EQ(readFile(copyPath), copy) << "a newer copy is left alone\n" << r.out << r.err;
    else
      EXPECT_EQ(readFile(copyPath), source) << r.out << r.err;
  }
}

// After a transfer that failed, whatever the cause (a mover that dies, a
// store that runs out of space), update mode moves the file again: no
// partial copy newer than the source takes its place.
TEST(OzuUpdateMode, AFailedTransferIsMovedAgain)
{
  struct {
    const char* name;
    const char* moverRule;  // Movers block KEY = VALUE lines
    const char* first;
    const char* again;
    Side side;
  } cases[] = {
      {"get, mover dies", "Die = read 1", "get a", "cget a", Side::Local},
      {"get, reads fail", "Protocol = mover\nEioAfter = read 1 10000", "get a", "get -U a", Side::Local},
      {"put, mover dies", "Die = write 1", "put a", "cput a", Side::Stored},
      {"put, no space", "ShortMove = write 1 100000\nCode = write 1 -28", "put a", "cput a", Side::Stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GwsimConfig cfg = halfwayConfig(false);
    cfg.movers().lines(c.moverRule);
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ozuHome(gw);
    std::string local = gw.dir() + "/local", stored = gw.rootDir() + "/home/alice";
    mkdir(local.c_str(), 0755);
    std::string fresh = randomBytes(1u << 20, 60);
    std::string sourcePath = (c.side == Side::Local ? stored : local) + "/a";
    std::string targetPath = (c.side == Side::Local ? local : stored) + "/a";
    writeBytes(sourcePath, fresh);
    writeBytes(targetPath, "old a");
    makeOld(targetPath);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"-q", std::string("lcd ") + local + "; " + c.first}));
    EXPECT_EQ(r.status, 74) << r.out << r.err;
    EXPECT_TRUE(readFile(targetPath) == "old a") << r.out << r.err;
    r = runOzu(gw, ozuArgs(gw, {"-q", std::string("lcd ") + local + "; " + c.again}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(readFile(targetPath) == fresh) << r.out << r.err;
    std::vector<std::string> left = entriesIn(c.side == Side::Local ? local : stored);
    EXPECT_EQ(left, std::vector<std::string>{"a"}) << "no temporary left";
  }
}

// A file system of its own, of bytes bytes, mounted on dir while the
// record lives; mounted is false where this process may not mount one.
struct SmallDisk {
  SmallDisk(const std::string& where, size_t bytes) : dir(where)
  {
    mkdir(dir.c_str(), 0755);
    std::string size = "size=" + std::to_string(bytes);
    mounted = mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) == 0;
  }
  ~SmallDisk()
  {
    if (mounted)
      umount2(dir.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  std::string dir;
  bool mounted = false;
};

// A local disk that fills up halfway through a get: the shell waits for
// room, the user gives up with one Ctrl-C, and the file that was there
// (or none) is all that is left, the temporary gone with its bytes. Once
// there is room again, update mode fetches the file whole. The wait for
// room lasts thirty seconds a step (in real time in one case): Ctrl-C
// ends it within the step, not after it. The step begins after the
// command is typed, so a prompt back within thirty seconds of typing it
// cannot have waited the step out, however slow the machine.
TEST(OzuUpdateMode, AGetGivenUpOnAFullLocalDiskIsFetchedAgain)
{
  struct {
    const char* name;
    const char* first;
    const char* again;
    bool oldFile;  // a local copy stands where the file goes
    bool realTime;
  } cases[] = {
      {"get over an old file, then cget", "get a", "cget a", true, false},
      {"mget over an old file, then get -U", "mget a", "get -U a", true, false},
      {"get of a new file, then cget", "get a", "cget a", false, false},
      {"get of a new file in real time, then cget", "get a", "cget a", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GwsimFixture gw(halfwayConfig(false).text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ozuHome(gw);
    writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
    SmallDisk disk(gw.dir() + "/local", size_t(1536) << 10);
    if (!disk.mounted) {
      rmdir(disk.dir.c_str());
      GTEST_SKIP() << "no file system of its own to be had here (mount refused)";
    }
    const std::string& local = disk.dir;
    std::string fresh = randomBytes(1u << 20, 90);
    writeBytes(gw.rootDir() + "/home/alice/a", fresh);
    writeBytes(local + "/filler", std::string(size_t(900) << 10, 'f'));
    std::vector<std::string> before = {"filler"};
    if (c.oldFile) {
      writeBytes(local + "/a", "old a");
      makeOld(local + "/a");
      before = {"a", "filler"};
    }
    auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}),
                           {"TERM=vt100", c.realTime ? "QUOR_TEST_TIMESCALE=1" : "QUOR_TEST_TIMESCALE=1000"});
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type("lcd " + local + "; prompt\n");
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    auto typed = std::chrono::steady_clock::now();
    p->type(std::string(c.first) + "\n");
    ASSERT_TRUE(p->waitFor("OUT OF SPACE writing local file " + local + "/a")) << p->screen;
    ASSERT_TRUE(interruptReported(*p)) << p->screen;
    bool back = p->waitFor("ozu> ");
    EXPECT_TRUE(back) << "one Ctrl-C brings the prompt back\n" << p->screen;
    if (c.realTime) {
      EXPECT_LT(std::chrono::steady_clock::now() - typed, std::chrono::seconds(30))
          << "the Ctrl-C ended the wait within its step\n" << p->screen;
    }
    EXPECT_EQ(entriesIn(local), before) << "no partial copy, no temporary\n" << p->screen;
    if (c.oldFile) {
      EXPECT_TRUE(readFile(local + "/a") == "old a") << p->screen;
      EXPECT_NE(p->screen.find("partial copy of " + local + "/a removed, the old file is unchanged"),
                std::string::npos)
          << p->screen;
    }
    unlink((local + "/filler").c_str());
    p->type(std::string(c.again) + "\n");
    EXPECT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type("quit\n");
    EXPECT_EQ(p->finish(), 74) << p->screen;
    EXPECT_TRUE(readFile(local + "/a") == fresh) << c.again << " fetched the file\n" << p->screen;
    EXPECT_EQ(entriesIn(local), std::vector<std::string>{"a"}) << p->screen;
  }
}

}  // namespace
