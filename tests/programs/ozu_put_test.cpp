// ozu's put family end to end against gwsim: local files are stored byte
// for byte through the movers (both message forms, several stripe widths),
// through the gateway for pipes and in firewall mode; a failed store leaves
// the stored file as it was; restarts append; digests are stored and
// checked; partial gets touch only their pieces.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "event_wait.h"
#include "gwsim_config.h"
#include "test_data.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"
#include "program_run.h"
#include "pty_process.h"

namespace {

void writeBytes(const std::string& path, const std::string& data)
{
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

bool same(const std::string& a, const std::string& b) { return a == b; }

size_t countOccurrences(const std::string& text, const std::string& what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

bool exists(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string storedPath(const GwsimFixture& gw, const std::string& name)
{
  return gw.rootDir() + "/home/alice/" + name;
}

std::string localDir(const GwsimFixture& gw)
{
  ozuHome(gw);
  std::string d = gw.dir() + "/local";
  mkdir(d.c_str(), 0755);
  return d;
}

// Entries of a directory, hidden ones too, to see that nothing was left
// behind.
std::vector<std::string> storedNamesIn(const std::string& dir)
{
  std::vector<std::string> names;
  std::string cmd = "ls -a " + dir;
  FILE* p = popen(cmd.c_str(), "r");
  char line[4096];
  while (p && fgets(line, sizeof line, p)) {
    std::string n = line;
    if (!n.empty() && n.back() == '\n')
      n.pop_back();
    if (n != "." && n != "..")
      names.push_back(n);
  }
  if (p)
    pclose(p);
  return names;
}

// Entries of alice's stored home.
std::vector<std::string> storedNames(const GwsimFixture& gw) { return storedNamesIn(gw.rootDir() + "/home/alice"); }

// The bytes of the files in alice's stored home, temporaries included.
off_t storedBytes(const GwsimFixture& gw)
{
  off_t sum = 0;
  struct stat st;
  for (const std::string& n : storedNames(gw))
    if (stat(storedPath(gw, n).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      sum += st.st_size;
  return sum;
}

// Waits for a put's temporary in alice's stored home, which appears once
// the put has begun; whether it came.
bool awaitPutTemporary(const GwsimFixture& gw)
{
  const std::string home = gw.rootDir() + "/home/alice";
  return waitUntil([&] {
    bool seen = false;
    if (DIR* d = opendir(home.c_str())) {
      while (struct dirent* e = readdir(d))
        seen = seen || strncmp(e->d_name, ".ozu-put-", 9) == 0;
      closedir(d);
    }
    return seen;
  });
}

// Names in dir of the temporaries transfers write whole files under.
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

std::string sha256(const std::string& path)
{
  std::string cmd = "sha256sum " + path;
  FILE* p = popen(cmd.c_str(), "r");
  char line[256] = "";
  if (p && fgets(line, sizeof line, p) == nullptr)
    line[0] = '\0';
  if (p)
    pclose(p);
  std::string s = line;
  return s.substr(0, s.find(' '));
}

// A put of a local file takes its bytes straight from the file, or from
// the pool where a test-only setting asks, so both are reached at any
// width.
std::string sourceEnv(const char* source) { return std::string("OZU_TEST_PUT_SOURCE=") + source; }

struct PutCase {
  int width;
  const char* protocol;
  const char* source;  // "pool", "file", "read" (file, through a buffer), or "" for the default
};

class OzuPutRoundTrip : public ::testing::TestWithParam<PutCase> {};

// put then get: every size at a page or buffer edge comes back identical;
// one transfer record per stored file.
TEST_P(OzuPutRoundTrip, EverySizeStoresAndComesBackIdentical)
{
  const PutCase c = GetParam();
  GwsimFixture gw(stripedConfig(c.width, c.protocol).text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  const long page = sysconf(_SC_PAGESIZE);
  const std::vector<size_t> sizes = {0, 1, size_t(page - 1), size_t(page + 1), 8u << 20, (16u << 20) + 1};
  std::string local = localDir(gw);
  std::string cmd;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string name = "s" + std::to_string(i);
    writeBytes(local + "/" + name, randomBytes(sizes[i], unsigned(i + 11 * c.width)));
    cmd += "put " + local + "/" + name + " : " + name + "; ";
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string name = "s" + std::to_string(i);
    cmd += "get " + local + "/" + name + ".back : " + name + "; ";
  }
  std::vector<std::string> env;
  if (*c.source)
    env.push_back(sourceEnv(c.source));
  OzuResult r = runOzu(gw, ozuArgs(gw, {cmd}), "", env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto j = gw.journalLines();
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string name = "s" + std::to_string(i);
    std::string orig = readFile(local + "/" + name);
    EXPECT_EQ(orig.size(), sizes[i]);
    EXPECT_TRUE(same(readFile(storedPath(gw, name)), orig)) << name << " of " << sizes[i] << " bytes";
    EXPECT_TRUE(same(readFile(local + "/" + name + ".back"), orig)) << name;
  }
  // The 16 MiB file: one list write, one mover per stripe.
  EXPECT_EQ(countLines(j, "fn=0x1701", " len=16777217 movers=" + std::to_string(c.width) +
                                           " moved=16777217"),
            1)
      << joinLines(j);
}

INSTANTIATE_TEST_SUITE_P(WidthsAndForms, OzuPutRoundTrip,
                         ::testing::Values(PutCase{1, "pdata", ""}, PutCase{4, "pdata", ""}, PutCase{8, "pdata", ""},
                                           PutCase{1, "mover", ""}, PutCase{4, "mover", ""}, PutCase{8, "mover", ""},
                                           PutCase{1, "pdata", "pool"}, PutCase{1, "mover", "pool"},
                                           PutCase{4, "pdata", "pool"}, PutCase{4, "mover", "pool"},
                                           PutCase{8, "pdata", "pool"}, PutCase{8, "mover", "pool"},
                                           PutCase{1, "pdata", "read"}, PutCase{1, "mover", "read"},
                                           PutCase{4, "pdata", "read"}, PutCase{4, "mover", "read"}),
                         [](const ::testing::TestParamInfo<PutCase>& i) {
                           return std::string(i.param.protocol) + "_w" + std::to_string(i.param.width) +
                                  (*i.param.source ? std::string("_") + i.param.source : std::string());
                         });

// Standard input, a command's output and firewall mode go through the
// gateway (no list write) and store the same bytes.
TEST(OzuPut, PipesAndFirewallModeStoreThroughTheGateway)
{
  GwsimFixture gw(stripedConfig(4, "pdata").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  std::string data = randomBytes((9u << 20) + 77, 5);
  writeBytes(local + "/data", data);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"put - : fromstdin"}), data);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(same(readFile(storedPath(gw, "fromstdin")), data));
  r = runOzu(gw, ozuArgs(gw, {"put \"|cat " + local + "/data\" : frompipe"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(same(readFile(storedPath(gw, "frompipe")), data));
  r = runOzu(gw, ozuArgs(gw, {"firewall -on; put " + local + "/data : fw"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(same(readFile(storedPath(gw, "fw")), data));
  r = runOzu(gw, ozuArgs(gw, {"put - : empty"}), "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(exists(storedPath(gw, "empty")));
  EXPECT_EQ(readFile(storedPath(gw, "empty")).size(), 0u);
  // The library's own list writes use one address; none is striped.
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "fn=0x1701", "movers=4"), 0) << joinLines(j);
}

// A file stored in firewall mode (extended writes through the gateway) holds
// its bytes on its disk level as any other does: a later get through the
// stage scheduler finds them there.
TEST(OzuPut, AFirewallPutIsGotThroughTheScheduler)
{
  GwsimFixture gw(stripedConfig(1, "pdata").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  std::string data = randomBytes((3u << 20) + 5, 6);
  writeBytes(local + "/data", data);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"firewall -on; put " + local + "/data : fw; firewall -off; get -A " +
                                           local + "/back : fw"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(same(readFile(local + "/back"), data));
  EXPECT_GE(countLines(gw.journalLines(), "fn=0x1702"), 1) << "stored by extended writes";
}

// A store onto an existing file whose transfer fails (a mover dies, moves
// short, or the gateway overstates what it stored) leaves the old file
// byte for byte, nothing else behind, exit 74; with -B likewise and no
// backup is left either; from the pool and from the file alike.
TEST(OzuPut, FailedStoreKeepsTheExistingFile)
{
  struct Fault {
    const char* rule;
    const char* protocol;
    const char* options;
  } faults[] = {
      {"Die = write 1", "pdata", ""},
      {"Die = write 1", "mover", ""},
      {"Overstate = write 1 4096", "mover", ""},
      {"Die = write 1", "pdata", "-B "},
      {"Status = write 1 -5", "mover", "-B "},
  };
  for (const char* source : {"pool", "file", "read"})
  for (const Fault& t : faults) {
    SCOPED_TRACE(std::string(t.rule) + " " + t.protocol + " " + t.options + " " + source);
    GwsimConfig cfg = stripedConfig(4, t.protocol);
    std::string rule = t.rule;
    cfg.movers().set(rule.substr(0, rule.find(" = ")), rule.substr(rule.find(" = ") + 3));
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string old = randomBytes(1u << 20, 1);
    writeBytes(storedPath(gw, "f"), old);
    std::string local = localDir(gw);
    writeBytes(local + "/f", randomBytes(3u << 20, 2));
    OzuResult r =
        runOzu(gw, ozuArgs(gw, {std::string("put ") + t.options + local + "/f : f"}), "", {sourceEnv(source)});
    EXPECT_EQ(r.status, 74) << r.out << r.err;
    EXPECT_TRUE(same(readFile(storedPath(gw, "f")), old)) << "the stored file as before";
    EXPECT_EQ(storedNames(gw), std::vector<std::string>{"f"}) << "nothing else left";
  }
}

// A store with -B whose new file cannot take the old one's place (the
// gateway refuses that rename and the one back) says where the old file
// is; it is there, byte for byte, and no temporary is left.
TEST(OzuPut, OldFileThatCannotComeBackIsNamed)
{
  GwsimConfig cfg = stripedConfig(2, "pdata");
  cfg.fault("Error", "0x0500 0x1208 2+ -13");
  GwsimFixture gw(cfg.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string old = randomBytes(300000, 3);
  writeBytes(storedPath(gw, "f"), old);
  std::string local = localDir(gw);
  writeBytes(local + "/f", randomBytes(2u << 20, 4));
  OzuResult r = runOzu(gw, ozuArgs(gw, {"put -B " + local + "/f : f"}));
  EXPECT_EQ(r.status, 74) << r.out << r.err;
  std::string all = r.out + r.err;
  const std::string says = "*** previous contents of /home/alice/f kept as /home/alice/";
  size_t at = all.find(says);
  ASSERT_NE(at, std::string::npos) << all;
  std::string aside = all.substr(at + says.size());
  aside = aside.substr(0, aside.find('\n'));
  ASSERT_FALSE(aside.empty());
  EXPECT_TRUE(same(readFile(storedPath(gw, aside)), old)) << aside;
  EXPECT_FALSE(exists(storedPath(gw, "f"))) << "the new file is not put in its place";
  EXPECT_EQ(storedNames(gw), std::vector<std::string>{aside}) << "no temporary left";
}

// What a failed store leaves when the gateway refuses the steps after the
// data: a temporary it will not remove is named, a new file it will not
// rename into place is removed; either way the old file stays as it was.
TEST(OzuPut, RefusedRenameOrRemovalLeavesTheOldFile)
{
  struct {
    const char* name;
    const char* die;    // a mover rule that fails the data, or ""
    const char* fault;  // an Error rule
    const char* says;
    bool tempLeft;
  } cases[] = {
      {"temporary not removed", "write 1", "0x0500 0x1502 * -13", "*** put: partial copy of /home/alice/f left as /home/alice/.ozu-put-", true},
      {"new file not renamed into place", "", "0x0500 0x1208 1 -13", "*** put: copy of /home/alice/f removed, the stored file is unchanged", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GwsimConfig cfg = stripedConfig(2, "pdata");
    if (*c.die)
      cfg.movers().set("Die", c.die);
    cfg.fault("Error", c.fault);
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string old = randomBytes(300000, 5);
    writeBytes(storedPath(gw, "f"), old);
    std::string local = localDir(gw);
    writeBytes(local + "/f", randomBytes(2u << 20, 6));
    OzuResult r = runOzu(gw, ozuArgs(gw, {"put " + local + "/f : f"}));
    EXPECT_EQ(r.status, 74) << r.out << r.err;
    std::string all = r.out + r.err;
    size_t at = all.find(c.says);
    ASSERT_NE(at, std::string::npos) << all;
    EXPECT_TRUE(same(readFile(storedPath(gw, "f")), old));
    std::vector<std::string> names = storedNames(gw);
    if (c.tempLeft) {
      std::string temp = all.substr(at + std::string(c.says).size() - std::string(".ozu-put-").size());
      temp = temp.substr(0, temp.find_first_of(",\n"));
      EXPECT_EQ(names, (std::vector<std::string>{temp, "f"})) << all;
    } else {
      EXPECT_EQ(names, std::vector<std::string>{"f"}) << all;
    }
  }
}

// One mover of four connects from an address the client's restricted list
// leaves out: the store fails rather than report a short file as done, and
// the refusal reaches the gateway's log once, as for a get. The next store,
// with no such mover, succeeds.
TEST(OzuPut, RefusedMoverFailsTheStoreAndIsLogged)
{
  for (const char* protocol : {"pdata", "mover"}) {
    SCOPED_TRACE(protocol);
    GwsimConfig cfg = stripedConfig(4, protocol);
    cfg.movers().set("OneFrom", "write 1 127.0.0.2");
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::ofstream(gw.dir() + "/QUOR.conf") << "Restricted Addresses = {\n  Default = {\n    127.0.0.1\n  }\n}\n";
    std::string local = localDir(gw);
    std::string data = randomBytes(3u << 20, 9);
    writeBytes(local + "/f", data);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"put " + local + "/f : f; put " + local + "/f : g"}), "");
    EXPECT_EQ(r.status, 74) << r.out << r.err;
    EXPECT_TRUE(same(readFile(storedPath(gw, "g")), data)) << "the next store has no refused mover";
    int refusals = 0;
    for (const std::string& line : gw.journalLines())
      refusals += line.find("restricted connection failed from 127.0.0.2") != std::string::npos;
    EXPECT_EQ(refusals, 1);
  }
}

// A mover asking again for its first packet after the small buffers that
// held it were released is served from a re-read of the local file: the
// stored file and its digest are those of the local file.
TEST(OzuPut, ReaskedDataIsReadAgain)
{
  // With a digest and without one (the bytes hashed once, in order, or not
  // at all), from the pool or straight from the file: the re-asked bytes
  // are read again all the same, at one stripe and striped, whether the
  // mover asks with a data header or with an initiator message.
  struct {
    int width;
    const char* protocol;
    bool digest;
    const char* source;
  } cases[] = {
      {2, "pdata", true, ""},   {2, "pdata", false, ""},     {2, "pdata", false, "pool"},
      {4, "pdata", false, "pool"}, {1, "pdata", true, ""},   {1, "mover", true, ""},
      {4, "mover", true, ""},   {1, "mover", false, "pool"}, {4, "mover", false, ""},
      {2, "pdata", false, "read"}, {1, "mover", false, "read"},
  };
  for (const auto& c : cases) {
    const bool digest = c.digest;
    SCOPED_TRACE(std::to_string(c.width) + " " + c.protocol + (digest ? " digest " : " plain ") + c.source);
    GwsimConfig cfg = stripedConfig(c.width, c.protocol);
    cfg.movers().set("Repeat", "write 1");
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string local = localDir(gw);
    std::string data = randomBytes((2u << 20) + 5, 12);
    writeBytes(local + "/f", data);
    std::string put = digest ? "put -c on -H sha256 " + local + "/f : f; hashverify f" : "put " + local + "/f : f";
    OzuResult r = runOzu(gw, ozuArgs(gw, {"set iobufsize=1048576; " + put}), "",
                         *c.source ? std::vector<std::string>{sourceEnv(c.source)} : std::vector<std::string>{});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(same(readFile(storedPath(gw, "f")), data));
    if (digest) {
      EXPECT_NE((r.out + r.err).find("/home/alice/f: (sha256) OK"), std::string::npos) << r.out << r.err;
    }
  }
}

// Local read errors while several buffers are read side by side (no
// digest) or in order by one thread (digest): a few are retried and the
// store completes with the local bytes and a warning; errors that persist
// fail the store with the place they struck, and nothing waits for ever.
TEST(OzuPut, LocalReadErrorsAreRetriedOrFailTheStore)
{
  struct {
    bool digest;
    const char* fault;  // errno, count of failing local reads
    bool stores;
    const char* message;
    const char* source;
  } cases[] = {
      {false, "5 2", true, "*** Warning: recovered I/O error reading local file at file offset ", ""},
      {true, "5 2", true, "*** Warning: recovered I/O error reading local file at file offset ", ""},
      {false, "5 100000", false, "*** ERROR: fatal I/O error reading local file at file offset ", ""},
      {true, "5 100000", false, "*** ERROR: fatal I/O error reading local file at file offset ", ""},
      {false, "5 2", true, "*** Warning: recovered I/O error reading local file at file offset ", "pool"},
      {false, "5 100000", false, "*** ERROR: fatal I/O error reading local file at file offset ", "pool"},
      // After a few good sends, the errors strike inside the file.
      {false, "5 3 4", true, "*** Warning: recovered I/O error reading local file at file offset ", "file"},
      {false, "5 100000 4", false, "*** ERROR: fatal I/O error reading local file at file offset ", "file"},
      {false, "5 3 4", true, "*** Warning: recovered I/O error reading local file at file offset ", "read"},
      {false, "5 100000 4", false, "*** ERROR: fatal I/O error reading local file at file offset ", "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.digest ? "digest " : "plain ") + c.fault + " " + c.source);
    GwsimFixture gw(stripedConfig(4, "pdata").text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string local = localDir(gw);
    std::string data = randomBytes((6u << 20) + 3, 21);
    writeBytes(local + "/f", data);
    std::string put = std::string("set iobufsize=1048576; put ") + (c.digest ? "-c on -H sha256 " : "") + local +
                      "/f : f";
    std::vector<std::string> env = {std::string("OZU_TEST_LOCAL_IO_FAULT=") + c.fault};
    if (*c.source)
      env.push_back(sourceEnv(c.source));
    OzuResult r = runOzu(gw, ozuArgs(gw, {put}), "", env);
    EXPECT_LT(r.status, 128) << "killed by a signal\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.out << r.err;
    if (c.stores) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(same(readFile(storedPath(gw, "f")), data));
    } else {
      EXPECT_NE(r.status, 0) << r.out << r.err;
      EXPECT_FALSE(exists(storedPath(gw, "f")) && same(readFile(storedPath(gw, "f")), data)) << r.out << r.err;
    }
  }
}

// A local file cut short while it is being stored fails the put with a
// message saying where it ended, with a digest being computed or not; the
// shell is not killed and does not wait for bytes that never come.
TEST(OzuPut, LocalFileCutShortMidStoreFailsTheStore)
{
  struct {
    bool digest;
    const char* source;
  } cases[] = {{true, ""}, {false, ""}, {false, "pool"}, {false, "read"}};
  for (const auto& c : cases) {
    const bool digest = c.digest;
    SCOPED_TRACE(std::string(digest ? "digest " : "plain ") + c.source);
    GwsimFixture gw(stripedConfig(1, "pdata").text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string local = localDir(gw);
    const size_t window = 1u << 20;  // the smallest buffer ozu takes
    writeBytes(local + "/f", randomBytes(6 * window, 5));
    // Cut to four and a half windows once the new file (under its
    // temporary name) exists: the put has taken the file's size by then,
    // and reads no further than its pool (two windows) until the mover is
    // accepted, three seconds after it connects.
    std::thread cutter([&] {
      EXPECT_TRUE(awaitPutTemporary(gw));
      EXPECT_EQ(truncate((local + "/f").c_str(), off_t(9 * window / 2)), 0);
    });
    std::string put = std::string("set iobufsize=") + std::to_string(window) + "; put " + (digest ? "-c on " : "") +
                      local + "/f : f";
    std::vector<std::string> env = {"OZU_TEST_MOVER_ACCEPT_DELAY_MS=3000"};
    if (*c.source)
      env.push_back(sourceEnv(c.source));
    OzuResult r = runOzu(gw, ozuArgs(gw, {put}), "", env);
    cutter.join();
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_LT(r.status, 128) << "killed by a signal\n" << r.out << r.err;
    EXPECT_NE(r.err.find("*** local file " + local + "/f ended at "), std::string::npos) << r.out << r.err;
    EXPECT_EQ(countOccurrences(r.err, " ended at "), 1u) << "told once\n" << r.err;
  }
}

// A list write that stores less than asked is followed by one for the
// rest, re-offering the data still buffered: the file is complete, at one
// stripe and striped, in both message forms.
TEST(OzuPut, ShortListWriteIsFollowedByOneForTheRest)
{
  // With a digest the bytes are read in order by one thread; without one
  // they go from the file (or, asked, several read them side by side into
  // the pool), and the rest is re-offered all the same.
  // Striped, the run the reply counts ends in the first mover's second
  // block: each of the four moved its first block and 34464 bytes more.
  for (int width : {1, 4})
  for (const char* source : {"", "pool"})
  for (bool digest : {true, false})
  for (const char* protocol : {"pdata", "mover"}) {
    if (digest && *source)
      continue;  // a digest always takes the pool
    SCOPED_TRACE(std::to_string(width) + " " + protocol + (digest ? " digest " : " plain ") + source);
    const std::string run = width == 1 ? "100000" : "296608";
    GwsimConfig cfg = stripedConfig(width, protocol);
    cfg.movers().set("ShortMove", "write 1 100000");
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string local = localDir(gw);
    std::string data = randomBytes(3u << 20, 2);
    writeBytes(local + "/f", data);
    std::string put = digest ? "put -c on -H sha256 " + local + "/f : f; hashverify f" : "put " + local + "/f : f";
    OzuResult r = runOzu(gw, ozuArgs(gw, {put}), "",
                         *source ? std::vector<std::string>{sourceEnv(source)} : std::vector<std::string>{});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(same(readFile(storedPath(gw, "f")), data));
    auto j = gw.journalLines();
    const std::string rest = std::to_string((3u << 20) - std::stoul(run));
    EXPECT_EQ(countLines(j, "fn=0x1701", "moved=" + run), 1) << joinLines(j);
    EXPECT_EQ(countLines(j, "fn=0x1701", "len=" + rest + " movers=" + std::to_string(width) + " moved=" + rest), 1)
        << joinLines(j);
    if (digest) {
      EXPECT_NE((r.out + r.err).find("/home/alice/f: (sha256) OK"), std::string::npos) << r.out << r.err;
    }
  }
}

// A mover's request is answered with one packet of the length it asked,
// wherever its bytes lie: after a list write that stopped at any offset
// (the next one's packets then straddle the pool's buffers), or with
// packets longer than a buffer. The stored bytes are the local file's.
TEST(OzuPut, MoversAreAnsweredWholePacketsFromAnyOffset)
{
  struct Case {
    const char* rule;      // a Movers line
    const char* source;    // "file": sent from the file; "pool"; "digest": the pool, one reader
    uint64_t firstMoved;   // what the first list write stored
  } cases[] = {
      {"ShortMove = write 1 1000", "pool", 1000},
      {"ShortMove = write 1 4096", "pool", 4096},
      {"ShortMove = write 1 524288", "pool", 524288},
      {"ShortMove = write 1 1000003", "pool", 1000003},
      {"ShortMove = write 1 1000003", "digest", 1000003},
      {"ShortMove = write 1 1000003", "file", 1000003},
      {"PacketSize = 4194304", "pool", 0},
      {"PacketSize = 4194304", "file", 0},
  };
  const size_t buffer = 1u << 20;  // the smallest buffer ozu takes
  const std::string data = randomBytes(5 * buffer + 12345, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + ", " + c.source);
    GwsimConfig cfg = aliceConfig();
    cfg.movers().lines(c.rule);
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string local = localDir(gw);
    writeBytes(local + "/f", data);
    bool digest = std::string(c.source) == "digest";
    std::string put = "set iobufsize=" + std::to_string(buffer) + "; put " + (digest ? "-c on " : "") +
                      local + "/f : f";
    std::vector<std::string> env;
    if (!digest)
      env.push_back(sourceEnv(c.source));
    OzuResult r = runOzu(gw, ozuArgs(gw, {put}), "", env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(same(readFile(storedPath(gw, "f")), data));
    auto j = gw.journalLines();
    std::string rest = std::to_string(data.size() - c.firstMoved);
    if (c.firstMoved != 0) {
      EXPECT_EQ(countLines(j, "fn=0x1701", " moved=" + std::to_string(c.firstMoved)), 1) << joinLines(j);
    }
    EXPECT_EQ(countLines(j, "fn=0x1701", "len=" + rest + " movers=1 moved=" + rest), 1) << joinLines(j);
  }
}

// A close of the stored file that the gateway answers with EIO is sent
// again after the wait, and closes the gateway's file: the put ends well
// and the next open gets the same gateway descriptor.
TEST(OzuPut, AnIOErrorOnTheCloseClosesTheFileOnTheRetry)
{
  GwsimConfig cfg = aliceConfig();
  cfg.fault("EioOnce", "0x0500 0x0308 1");
  GwsimFixture gw(cfg.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  std::string data = randomBytes(100000, 3);
  writeBytes(local + "/f", data);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"put " + local + "/f : f; get " + local + "/back : f"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("QUOR recovered from EIO error after retry"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Bad file number"), std::string::npos) << r.err;
  EXPECT_TRUE(same(readFile(storedPath(gw, "f")), data));
  EXPECT_TRUE(same(readFile(local + "/back"), data));
  auto closes = linesWith(gw.journalLines(), "cat=0x0500 fn=0x0308 ");
  ASSERT_EQ(closes.size(), 3u) << joinLines(closes);
  for (const std::string& l : closes)
    EXPECT_NE(l.find(" fildes=0"), std::string::npos) << l;
}

// A close of the stored file that fails for good (the quota, say): the
// bytes may not be kept, so the put fails as a copy does, the old file
// stays under its name and the temporary goes.
TEST(OzuPut, AFailedCloseKeepsTheOldFile)
{
  GwsimConfig cfg = aliceConfig();
  cfg.fault("Error", "0x0500 0x0308 1 -122");
  GwsimFixture gw(cfg.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  writeBytes(local + "/f", randomBytes(100000, 4));
  writeBytes(storedPath(gw, "f"), "old f");
  OzuResult r = runOzu(gw, ozuArgs(gw, {"put " + local + "/f : f"}));
  EXPECT_EQ(r.status, 74) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("quor_Close"), std::string::npos) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("the stored file is unchanged"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(readFile(storedPath(gw, "f")) == "old f");
  EXPECT_EQ(dotEntriesIn(gw.rootDir() + "/home/alice").size(), 0u) << r.out << r.err;
}

// Storage write failures through the gateway (firewall mode): ENOSPC and
// EAGAIN wait 2 s and retry; EIO retries after 10, 20, 30 s (the time
// seam shortens them) from the unwritten offset, and a sixth EIO fails the
// file with exit 74 and keeps the old one.
TEST(OzuPut, StorageWriteErrorsRetryFromTheUnwrittenOffset)
{
  struct Case {
    int err;
    int count;
    int status;
  } cases[] = {{5, 3, 0}, {28, 2, 0}, {11, 4, 0}, {5, 6, 74}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.err) + " x" + std::to_string(c.count));
    GwsimConfig cfg = stripedConfig(2, "pdata");
    cfg.section("Xio").set("WriteFailErr", c.err).set("WriteFailCount", c.count);
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string local = localDir(gw);
    std::string old = randomBytes(1000, 1), data = randomBytes((10u << 20) + 9, 2);
    writeBytes(storedPath(gw, "f"), old);
    writeBytes(local + "/f", data);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"firewall -on; put " + local + "/f : f"}));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    auto j = gw.journalLines();
    int failed = countLines(j, "xio-write", "offset=0 bytes=0 result=-" + std::to_string(c.err));
    if (c.status == 0) {
      EXPECT_TRUE(same(readFile(storedPath(gw, "f")), data));
      EXPECT_EQ(failed, c.count) << joinLines(j);
      EXPECT_EQ(countLines(j, "xio-write", "offset=0 bytes=8388608 result=0"), 1) << joinLines(j);
    } else {
      EXPECT_TRUE(same(readFile(storedPath(gw, "f")), old));
      EXPECT_EQ(failed, 6) << joinLines(j);
      EXPECT_NE((r.out + r.err).find("Fatal EIO error on write, file offset=0"), std::string::npos)
          << r.out << r.err;
    }
  }
}

// With -B a successful store keeps the previous file as f~; without it the
// file moved aside is gone.
TEST(OzuPut, BackupStaysOnlyWhenAskedFor)
{
  GwsimFixture gw(stripedConfig(2, "pdata").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  std::string v1 = randomBytes(70000, 1), v2 = randomBytes(90000, 2), v3 = randomBytes(50000, 3);
  writeBytes(storedPath(gw, "f"), v1);
  writeBytes(local + "/f", v2);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"put -B " + local + "/f : f"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(same(readFile(storedPath(gw, "f")), v2));
  EXPECT_TRUE(same(readFile(storedPath(gw, "f~")), v1));
  writeBytes(local + "/f", v3);
  r = runOzu(gw, ozuArgs(gw, {"put " + local + "/f : f"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(same(readFile(storedPath(gw, "f")), v3));
  EXPECT_EQ(storedNames(gw), (std::vector<std::string>{"f", "f~"}));
}

// cput stores only what changed; -t appends what the stored copy lacks;
// -d removes the local file only when the stored size matches.
TEST(OzuPut, UpdateRestartAndDeleteAfter)
{
  GwsimFixture gw(stripedConfig(2, "pdata").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  std::string data = randomBytes(3u << 20, 8);
  writeBytes(local + "/f", data);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"cput " + local + "/f : f"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(same(readFile(storedPath(gw, "f")), data));
  size_t writes = countLines(gw.journalLines(), "fn=0x1701");
  r = runOzu(gw, ozuArgs(gw, {"cput " + local + "/f : f"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x1701"), writes) << "an unchanged file stores nothing";

  // A stored copy cut short: -t appends the rest in place.
  writeBytes(local + "/g", data.substr(0, 1000000));
  r = runOzu(gw, ozuArgs(gw, {"put " + local + "/g : g"}));
  EXPECT_EQ(readFile(storedPath(gw, "g")).size(), 1000000u);
  writeBytes(local + "/g", data);
  r = runOzu(gw, ozuArgs(gw, {"put -t " + local + "/g : g"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(same(readFile(storedPath(gw, "g")), data));
  // A stored copy longer than the local file is left as it is.
  writeBytes(local + "/short", data.substr(0, 20));
  r = runOzu(gw, ozuArgs(gw, {"put " + local + "/short : short"}));
  writeBytes(local + "/short", data.substr(0, 10));
  r = runOzu(gw, ozuArgs(gw, {"put -t " + local + "/short : short"}));
  EXPECT_NE((r.out + r.err).find("local file size=10, QUOR file size=20. retransmit not performed"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(readFile(storedPath(gw, "short")), data.substr(0, 20));

  r = runOzu(gw, ozuArgs(gw, {"put -d " + local + "/g : g2"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(exists(local + "/g")) << "removed after a store of the same size";
  EXPECT_TRUE(same(readFile(storedPath(gw, "g2")), data));
}

// A put killed mid-transfer leaves part of the file (a restart keeps it);
// put -t then appends the rest.
TEST(OzuPut, RestartAfterKillCompletesTheFile)
{
  GwsimConfig cfg = stripedConfig(1, "pdata");
  cfg.server().set("max_mbytes_per_iod", 1);
  GwsimFixture gw(cfg.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  std::string data = randomBytes(48u << 20, 3);
  writeBytes(local + "/f", data);
  // Killed once the first bytes are stored: a mover connection waits 60 ms
  // to be accepted, and each carries 1 MiB of the 48.
  RunningProgram put = startOzu(gw, ozuArgs(gw, {"put " + local + "/f : f"}), {"OZU_TEST_MOVER_ACCEPT_DELAY_MS=60"});
  ASSERT_GT(put.pid, 0) << put.startError;
  EXPECT_TRUE(waitUntil([&] { return storedBytes(gw) > 0; })) << "the put never stored a byte";
  kill(put.pid, SIGKILL);
  OzuResult r = finishOzu(put);
  EXPECT_NE(r.status, 0) << "killed before its end";
  size_t partial = readFile(storedPath(gw, "f")).size();
  EXPECT_LT(partial, data.size());
  r = runOzu(gw, ozuArgs(gw, {"put -t " + local + "/f : f"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(same(readFile(storedPath(gw, "f")), data));
}

// A restart and list writes of at most 1 MiB each take the local bytes
// at their own offsets (none a multiple of a page), from the pool or
// straight from the file, through both mover forms.
TEST(OzuPut, RestartsAndLaterListWritesFromPoolOrFile)
{
  for (const char* source : {"pool", "file", "read"})
  for (const char* protocol : {"pdata", "mover"}) {
    SCOPED_TRACE(std::string(source) + " " + protocol);
    GwsimConfig cfg = stripedConfig(2, protocol);
    cfg.server().set("max_mbytes_per_iod", 1);
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string local = localDir(gw);
    std::string data = randomBytes((3u << 20) + 77, 31);
    std::vector<std::string> env = {sourceEnv(source)};
    writeBytes(local + "/f", data.substr(0, 1000003));
    OzuResult r = runOzu(gw, ozuArgs(gw, {"put " + local + "/f : f"}), "", env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    writeBytes(local + "/f", data);
    r = runOzu(gw, ozuArgs(gw, {"put -t " + local + "/f : f; put " + local + "/f : g"}), "", env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(same(readFile(storedPath(gw, "f")), data)) << r.out << r.err;
    EXPECT_TRUE(same(readFile(storedPath(gw, "g")), data)) << r.out << r.err;
    auto j = gw.journalLines();
    // The restart's 2145802 bytes and the whole file's, 1 MiB at a time.
    EXPECT_EQ(countLines(j, "fn=0x1701", "len=1048576 movers=2 moved=1048576"), 5u) << joinLines(j);
  }
}

// Movers that take their pieces through a SAN disk are given the local
// bytes there, from the pool or read from the file for them, two movers at
// once on the one disk.
TEST(OzuPut, San3pPiecesFromPoolOrFile)
{
  for (const char* source : {"pool", "file"}) {
    SCOPED_TRACE(source);
    GwsimConfig cfg = stripedConfig(2, "mover");
    cfg.section("San3p").set("Disk", "@SHORTDIR@/sandisk").set("BlockSize", 512).set("Block", 2).set("BlockOffset", 100);
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    {
      std::ofstream disk(gw.shortDir() + "/sandisk", std::ios::binary);
      disk << std::string(4u << 20, '\0');
    }
    std::string local = localDir(gw);
    std::string data = randomBytes((1u << 20) + 4097, 43);
    writeBytes(local + "/f", data);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"put " + local + "/f : f"}), "", {sourceEnv(source)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(same(readFile(storedPath(gw, "f")), data));
    auto j = gw.journalLines();
    EXPECT_EQ(countLines(j, "fn=0x1701", " movers=2 moved=" + std::to_string(data.size())), 1) << joinLines(j);
  }
}

// A local file that changes while it is stored is stored as neither
// version: the put says so, fails with 72 and leaves the stored copy it
// was to replace, from the pool or from the file, whether the file grew
// or another file was put in its place. -d leaves the file there.
TEST(OzuPut, FileChangedWhileStoredFailsAndKeepsTheStoredCopy)
{
  for (const char* source : {"pool", "file"}) {
    for (bool replaced : {false, true}) {
      SCOPED_TRACE(std::string(source) + (replaced ? ", replaced" : ", grown"));
      GwsimFixture gw(stripedConfig(2, "pdata").text());
      ASSERT_TRUE(gw.running()) << gw.stderrText();
      std::string stored = randomBytes(5000, 40);
      writeBytes(storedPath(gw, "f"), stored);
      std::string local = localDir(gw);
      std::string data = randomBytes((4u << 20) + 9, 41);
      writeBytes(local + "/f", data);
      std::string other = randomBytes(data.size(), 43);
      writeBytes(local + "/other", other);
      const struct utimbuf past = {1577836800, 1577836800};  // 2020
      ASSERT_EQ(utime((local + "/other").c_str(), &past), 0);
      // Changed once the put has made its temporary beside the sink (the
      // sink itself only appears when the data is whole), while the movers
      // wait to be accepted: two seconds, for a loaded machine to see the
      // temporary.
      bool begun = false;
      std::thread changer([&] {
        begun = awaitPutTemporary(gw);
        if (replaced)
          rename((local + "/other").c_str(), (local + "/f").c_str());
        else
          std::ofstream(local + "/f", std::ios::binary | std::ios::app) << randomBytes(3u << 20, 42);
      });
      OzuResult r = runOzu(gw, ozuArgs(gw, {"set iobufsize=1048576; put -d " + local + "/f : f"}), "",
                           {sourceEnv(source), "OZU_TEST_MOVER_ACCEPT_DELAY_MS=2000"});
      changer.join();
      EXPECT_TRUE(begun) << "the file changed only after the put";
      EXPECT_EQ(r.status, 72) << r.out << r.err;
      EXPECT_TRUE(same(readFile(storedPath(gw, "f")), stored)) << readFile(storedPath(gw, "f")).size();
      // Changed within the second it was taken, it is still a changed file.
      EXPECT_NE(r.err.find("Local file " + local + "/f was modified while being copied to QUOR!"), std::string::npos)
          << r.out << r.err;
      EXPECT_NE(r.err.find("*** put: " + local + "/f was changed while it was sent - not stored"), std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("delete-after-transfer option has been disabled"), std::string::npos) << r.err;
      if (replaced)
        EXPECT_TRUE(same(readFile(local + "/f"), other)) << "the file never stored is kept";
      else
        EXPECT_EQ(readFile(local + "/f").size(), data.size() + (3u << 20));
      EXPECT_EQ(storedNamesIn(gw.rootDir() + "/home/alice"), std::vector<std::string>{"f"}) << "the temporary goes";
    }
  }
}

// A file rewritten where it stands while its pieces are sent (after the
// first list write moved its bytes, its answer held back) would be stored
// as part old and part new: the put fails with 72 and the stored copy it
// was to replace stays.
TEST(OzuPut, FileRewrittenWhileSentFailsAndKeepsTheStoredCopy)
{
  GwsimConfig cfg = stripedConfig(1, "pdata");
  cfg.movers().set("MaxRequest", 1048576);
  cfg.fault("Delay", "0x0500 0x1701 1 600000");
  GwsimFixture gw(cfg.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string stored = randomBytes(3000, 50);
  writeBytes(storedPath(gw, "chgt2"), stored);
  std::string local = localDir(gw);
  std::string data = randomBytes(4u << 20, 51);
  writeBytes(local + "/chg", data);
  bool midway = false;
  std::thread changer([&] {
    midway = waitUntil([&] { return countLines(gw.journalLines(), "fn=0x1701", " moved=") > 0; });
    // What the later requests send: bytes past the first mebibyte.
    int fd = open((local + "/chg").c_str(), O_WRONLY);
    std::string patch(65536, 'x');
    if (fd >= 0) {
      (void)!pwrite(fd, patch.data(), patch.size(), off_t(3u << 20));
      close(fd);
    }
    gw.releaseDelays();
  });
  OzuResult r = runOzu(gw, ozuArgs(gw, {"put " + local + "/chg : chgt2"}));
  changer.join();
  EXPECT_TRUE(midway) << "the first piece was sent";
  EXPECT_EQ(r.status, 72) << r.out << r.err;
  EXPECT_NE(r.err.find("Local file " + local + "/chg was modified while being copied to QUOR!"), std::string::npos)
      << r.out << r.err;
  EXPECT_NE(r.err.find("*** put: " + local + "/chg was changed while it was sent - not stored"), std::string::npos)
      << r.err;
  EXPECT_TRUE(same(readFile(storedPath(gw, "chgt2")), stored)) << readFile(storedPath(gw, "chgt2")).size();
  EXPECT_EQ(storedNamesIn(gw.rootDir() + "/home/alice"), std::vector<std::string>{"chgt2"}) << "the temporary goes";
}

// The lines of dump that say what a stored file keeps when written in
// place: its group, permissions, comment and ACL kinds.
std::string keptAttributes(const GwsimFixture& gw, const std::string& path)
{
  OzuResult r = runOzu(gw, ozuArgs(gw, {"dump " + path}));
  const std::string all = r.out + r.err;
  std::string kept;
  bool comment = false;
  size_t at = 0;
  for (size_t nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = all.substr(at, nl - at);
    bool field = line.find("     GID.") == 0 || line.find("Perms..") != std::string::npos ||
                 line.find("ExtendedACLs.") != std::string::npos;
    if (field || (comment && line.find("      [") == 0))
      kept += line + "\n";
    comment = line.find("     Comment.") == 0;
  }
  return kept;
}

// A stored file that put or cp replace keeps what a write in place keeps:
// its group (a second group of the user), permissions, comment and ACL.
// A group the user is not in cannot be given to a new file: the file is
// written in place, with the warning, and keeps it.
TEST(OzuPut, AReplacedStoredFileKeepsItsGroupModeCommentAndAcl)
{
  GwsimConfig cfg = stripedConfig(1, "pdata");
  cfg.user("alice").set("Groups", "100 200");
  cfg.file("/home/alice/src").set("Uid", 1001).set("Gid", 100).set("Data", "the new bytes");
  for (const char* name : {"p", "c", "g"})
    cfg.file(std::string("/home/alice/") + name)
        .set("Uid", 1001)
        .set("Gid", std::string(name) == "g" ? 300 : 200)
        .set("Mode", "0640")
        .set("Comment", "kept with the file")
        .set("ACL", 8)
        .set("Data", "the old bytes");
  GwsimFixture gw(cfg.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  writeBytes(local + "/src", "the new bytes");
  struct {
    const char* name;
    std::string command;
    bool inPlace;
  } cases[] = {
      {"p", "put " + local + "/src : p", false},
      {"c", "cp -f src c", false},
      {"g", "put " + local + "/src : g", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = keptAttributes(gw, c.name);
    ASSERT_NE(before.find("GID."), std::string::npos) << before;
    ASSERT_NE(before.find("[kept with the file]"), std::string::npos) << before;
    struct stat old;
    ASSERT_EQ(stat(storedPath(gw, c.name).c_str(), &old), 0);
    OzuResult r = runOzu(gw, ozuArgs(gw, {c.command}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(storedPath(gw, c.name)), "the new bytes");
    EXPECT_EQ(keptAttributes(gw, c.name), before);
    struct stat now;
    ASSERT_EQ(stat(storedPath(gw, c.name).c_str(), &now), 0);
    EXPECT_EQ(now.st_ino == old.st_ino, c.inPlace) << "replaced through a temporary, or written in place";
    EXPECT_EQ((r.out + r.err).find("is written in place, as its group 300") != std::string::npos, c.inPlace)
        << r.out << r.err;
  }
  EXPECT_EQ(storedNamesIn(gw.rootDir() + "/home/alice"), (std::vector<std::string>{"c", "g", "p", "src"}))
      << "no temporary left";
}

// Firewall mode reads the file through two buffers of its own: a file cut
// short there fails the store as it does through the movers, and the old
// file stays.
TEST(OzuPut, LocalFileCutShortInFirewallModeFailsTheStore)
{
  GwsimConfig cfg = stripedConfig(1, "pdata");
  // The first write waits: the reader is two buffers ahead at most, and the
  // file is cut meanwhile.
  cfg.fault("Delay", "0x0500 0x1702 1 600000");
  GwsimFixture gw(cfg.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string old = randomBytes(1000, 3);
  writeBytes(storedPath(gw, "f"), old);
  std::string local = localDir(gw);
  const size_t window = 1u << 20;
  writeBytes(local + "/f", randomBytes(6 * window, 4));
  std::thread cutter([&] {
    EXPECT_TRUE(awaitPutTemporary(gw));
    EXPECT_EQ(truncate((local + "/f").c_str(), off_t(9 * window / 2)), 0);
    gw.releaseDelays();
  });
  OzuResult r = runOzu(gw, ozuArgs(gw, {"set iobufsize=1048576; firewall -on; put " + local + "/f : f"}));
  cutter.join();
  EXPECT_EQ(r.status, 74) << r.out << r.err;
  EXPECT_NE(r.err.find("*** local file " + local + "/f ended at 4718592, before the 6291456 bytes to store"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_TRUE(same(readFile(storedPath(gw, "f")), old));
  EXPECT_EQ(storedNames(gw), std::vector<std::string>{"f"});
}

// A call whose answer is lost may have been done: a temporary whose create
// was not answered is removed all the same, and a rename into place that
// was done is a store that succeeded.
TEST(OzuPut, LostAnswersLeaveWhatTheyTell)
{
  struct {
    const char* name;
    const char* fault;  // a DropHeader rule
    int status;
    bool stored;        // the new file is in place, else the old one stays
    const char* says;
  } cases[] = {
      {"create of the temporary", "0x0500 0x0F00 1 /home/alice/.ozu-put-*", 64, false,
       "*** put: partial copy of /home/alice/f removed, the stored file is unchanged"},
      {"rename into place", "0x0500 0x1208 1", 0, true, "put "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GwsimConfig cfg = stripedConfig(2, "pdata");
    cfg.fault("DropHeader", c.fault);
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string old = randomBytes(300000, 5);
    writeBytes(storedPath(gw, "f"), old);
    std::string local = localDir(gw);
    std::string data = randomBytes(3u << 20, 6);
    writeBytes(local + "/f", data);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"put " + local + "/f : f"}));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(same(readFile(storedPath(gw, "f")), c.stored ? data : old));
    EXPECT_EQ(storedNames(gw), std::vector<std::string>{"f"}) << r.out << r.err;
    if (c.stored) {
      EXPECT_EQ((r.out + r.err).find("unchanged"), std::string::npos) << r.out << r.err;
    }
  }
}

// Digests: put -c on stores the file's sha256; hashcreate prints what
// sha256sum prints; hashverify says OK, and after a flipped stored byte the
// comparison fails with exit 72; a sparse file's digest covers its zeros
// and an empty file has one too.
TEST(OzuPut, DigestsStoredCreatedAndVerified)
{
  GwsimFixture gw(stripedConfig(4, "pdata").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  writeBytes(local + "/f", randomBytes((5u << 20) + 3, 4));
  writeBytes(local + "/empty", "");
  {
    int fd = open((local + "/sparse").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "tail", 4, (40 << 20)), 4);
    close(fd);
  }
  OzuResult r = runOzu(gw, ozuArgs(gw, {"put -c on -H sha256 " + local + "/f : f; put -c on -H sha256 " +
                                           local + "/sparse : sparse; put -c on -H sha256 " + local +
                                           "/empty : empty; hashverify f sparse empty"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* n : {"f", "sparse", "empty"}) {
    EXPECT_NE((r.out + r.err).find(std::string("/home/alice/") + n + ": (sha256) OK"), std::string::npos)
        << n << "\n" << r.out << r.err;
  }
  r = runOzu(gw, ozuArgs(gw, {"hashcreate -H sha256 f sparse empty"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* n : {"f", "sparse", "empty"}) {
    std::string line = sha256(storedPath(gw, n)) + " (sha256) /home/alice/" + n;
    EXPECT_NE((r.out + r.err).find(line), std::string::npos) << line << "\n" << r.out << r.err;
  }
  // The CRC of no data is zero, and that is a digest like any other.
  r = runOzu(gw, ozuArgs(gw, {"put -c on -H crc32 " + local + "/empty : e0; hashverify e0; hashcreate -H crc32 e0"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("/home/alice/e0: (crc32) OK"), std::string::npos) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("00000000 (crc32) /home/alice/e0"), std::string::npos) << r.out << r.err;
  // A flipped byte of the stored file: the stored digest no longer matches.
  {
    int fd = open(storedPath(gw, "f").c_str(), O_RDWR);
    char b = 0;
    ASSERT_EQ(pread(fd, &b, 1, 12345), 1);
    b = char(b ^ 0x5a);
    ASSERT_EQ(pwrite(fd, &b, 1, 12345), 1);
    close(fd);
    struct utimbuf old = {1000000000, 1000000000};
    utime(storedPath(gw, "f").c_str(), &old);
  }
  size_t failedBefore = countLines(gw.journalLines(), "select=0x6000000", "?-");
  r = runOzu(gw, ozuArgs(gw, {"hashverify f"}));
  EXPECT_EQ(r.status, 72) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("CHECKSUM COMPARISON failed"), std::string::npos) << r.out << r.err;
  // hashverify keeps no copy to fail: the comparison's own messages say it
  // all, and its transfer record is no failed one.
  EXPECT_EQ((r.out + r.err).find("on transfer"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(countLines(gw.journalLines(), "select=0x6000000", "?-"), failedBefore);
  // get -c on of the changed file: the data that fails its digest never
  // takes the place of the local copy, which keeps its bytes and times;
  // the file counts as failed.
  failedBefore = countLines(gw.journalLines(), "select=0x6000000", "?-");
  writeBytes(local + "/f.back", "the copy from before");
  struct utimbuf before = {1200000000, 1200000000};
  ASSERT_EQ(utime((local + "/f.back").c_str(), &before), 0);
  r = runOzu(gw, ozuArgs(gw, {"get -p -c on " + local + "/f.back : f"}));
  EXPECT_EQ(r.status, 72) << r.out << r.err;
  EXPECT_EQ(readFile(local + "/f.back"), "the copy from before");
  // The copy came whole: what failed is its digest, and the line says so.
  EXPECT_NE((r.out + r.err)
                .find("*** get: whole copy of " + local +
                      "/f.back removed: its digest did not match, the old file is unchanged"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("partial copy"), std::string::npos) << r.out << r.err;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "select=0x6000000", "?-"), failedBefore + 1) << joinLines(j);
  struct stat st;
  ASSERT_EQ(stat((local + "/f.back").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1200000000) << "no times set";
  EXPECT_EQ(tempsIn(local), std::vector<std::string>{}) << "no temporary left";
  // The same get of an intact file does take them.
  struct utimbuf old = {1000000000, 1000000000};
  utime(storedPath(gw, "sparse").c_str(), &old);
  r = runOzu(gw, ozuArgs(gw, {"get -p -c on " + local + "/sparse.back : sparse"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(stat((local + "/sparse.back").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
}

// get -O and -L write only their pieces into a longer local file; a piece
// across 2^32 lands there.
TEST(OzuGetPieces, OnlyThePiecesChange)
{
  GwsimFixture gw(stripedConfig(2, "pdata").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  std::string stored = randomBytes(20000, 6);
  writeBytes(storedPath(gw, "f"), stored);
  std::string before = randomBytes(30000, 7);
  writeBytes(local + "/f", before);
  writeBytes(local + "/offsets", "0:10000:50 20:20:10\n\n7000:0:1k\n");
  OzuResult r = runOzu(gw, ozuArgs(gw, {"get -O 100:5000:300 " + local + "/f : f"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string want = before;
  want.replace(5000, 300, stored.substr(100, 300));
  EXPECT_TRUE(same(readFile(local + "/f"), want));
  r = runOzu(gw, ozuArgs(gw, {"get -L " + local + "/offsets " + local + "/f : f"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  want.replace(10000, 50, stored.substr(0, 50));
  want.replace(20, 10, stored.substr(20, 10));
  want.replace(0, 1024, stored.substr(7000, 1024));
  EXPECT_TRUE(same(readFile(local + "/f"), want));

  struct Bad {
    const char* option;
    int status;
  } bad[] = {{"-O 1:2:3:4", 0}, {"-O 10:cp:0cp", 0}, {"-O 1.5k", 0}, {"-O 10kib", 0}, {"-t -O 1:1:1", 64}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.option);
    r = runOzu(gw, ozuArgs(gw, {std::string("get ") + b.option + " " + local + "/f : f"}));
    EXPECT_EQ(r.status, b.status) << r.out << r.err;
    EXPECT_TRUE(same(readFile(local + "/f"), want)) << "nothing moved";
  }
  r = runOzu(gw, ozuArgs(gw, {"get -O 1:2:3:4 " + local + "/f : f"}));
  EXPECT_NE(r.err.find("*** Bad partial offset spec: 1:2:3:4\n"), std::string::npos) << r.err;

  // Across 2^32: a stored file with data on both sides of the boundary.
  {
    int fd = open(storedPath(gw, "big").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string edge = randomBytes(8192, 9);
    ASSERT_EQ(pwrite(fd, edge.data(), edge.size(), (off_t(1) << 32) - 4096), ssize_t(edge.size()));
    close(fd);
    writeBytes(local + "/big", std::string(100, 'x'));
    r = runOzu(gw, ozuArgs(gw, {"get -O 4294963200:10:8192 " + local + "/big : big"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string got = readFile(local + "/big");
    ASSERT_EQ(got.size(), 10u + 8192u);
    EXPECT_EQ(got.substr(0, 10), std::string(10, 'x'));
    EXPECT_TRUE(same(got.substr(10), edge));
  }
}

// The edges of pieces: a sink at the current position truncates the local
// file, a piece running past the source's end is cut with a warning, one
// starting beyond it moves nothing; -O and -L pieces keep their command-line
// order (later pieces overwrite earlier ones); a piped sink warns when a
// piece does not start at 0 and refuses to be positioned.
TEST(OzuGetPieces, EdgesOrderAndPipedSinks)
{
  GwsimFixture gw(stripedConfig(2, "pdata").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  std::string stored = randomBytes(20000, 16);
  writeBytes(storedPath(gw, "f"), stored);
  writeBytes(local + "/offsets", "100:0:10\n");
  const std::string before = randomBytes(30000, 17);
  const std::string warnCut = "*** warning:[/home/alice/f] partial xfer (offset+length) exceeds QUOR file size - truncated";
  const std::string beyond = "*** get: Attempt to position beyond EOF - file=/home/alice/f";
  struct Case {
    std::string options;
    int status;
    std::string says;
    std::string want;  // the local file afterwards
  } cases[] = {
      {"-O 100::300", 0, "", stored.substr(100, 300)},
      {"-O 19000:0:5000", 64, warnCut, stored.substr(19000) + before.substr(1000)},
      {"-O 19990:5:0", 0, "", before.substr(0, 5) + stored.substr(19990) + before.substr(15)},
      {"-O 20001:0:1", 64, beyond, before},
      {"-O 0:0:10 -L " + local + "/offsets -O 200:5:3", 0, "",
       stored.substr(100, 5) + stored.substr(200, 3) + stored.substr(108, 2) + before.substr(10)},
      {"-O 1000:0:10 -O :20:5", 0, "", stored.substr(1000, 10) + before.substr(10, 10) + stored.substr(1010, 5) +
                                          before.substr(25)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    writeBytes(local + "/f", before);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"get " + c.options + " " + local + "/f : f"}));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.says.empty()) {
      EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    }
    EXPECT_TRUE(same(readFile(local + "/f"), c.want));
  }

  const std::string warnPipe = "*** Warning: cannot seek within piped file for partial xfer";
  struct PipeCase {
    const char* options;
    int status;
    bool warns;
    std::string out;
  } pipes[] = {
      {"-O 0:0:10", 0, false, stored.substr(0, 10)},
      {"-O 0:0:10 -O 300::20", 0, true, stored.substr(0, 10) + stored.substr(300, 20)},
      {"-O 50::7", 0, true, stored.substr(50, 7)},
      {"-O 0:5:10", 64, true, ""},
  };
  for (const PipeCase& c : pipes) {
    SCOPED_TRACE(c.options);
    OzuResult r = runOzu(gw, ozuArgs(gw, {std::string("get ") + c.options + " - : f"}));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(countOccurrences(r.out + r.err, warnPipe), c.warns ? 1u : 0u) << r.out << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    } else {
      EXPECT_NE((r.out + r.err).find("*** Cannot preposition piped output file"), std::string::npos)
          << r.out << r.err;
    }
  }
}

// A directory among the names of a get with pieces ends the command: the
// names before it are fetched, none after it.
TEST(OzuGetPieces, DirectoryAmongTheNamesEndsTheCommand)
{
  GwsimFixture gw(stripedConfig(1, "pdata").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  writeBytes(storedPath(gw, "a"), "aaaaaaaa");
  writeBytes(storedPath(gw, "b"), "bbbbbbbb");
  ASSERT_EQ(mkdir(storedPath(gw, "d").c_str(), 0755), 0);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"lcd " + local + "; get -O 0:0:3 a d b"}));
  EXPECT_EQ(r.status, 64) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("*** Error: partial transfer illegal for directory (d)"), std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(readFile(local + "/a"), "aaa");
  EXPECT_FALSE(exists(local + "/b")) << r.out << r.err;
}

// A get whose mover died leaves a partial local file (exit 74); get -t
// then continues it from its size and the file is complete.
TEST(OzuGetPieces, RestartAfterMoverDiedCompletesTheFile)
{
  GwsimConfig cfg = stripedConfig(1, "pdata");
  cfg.movers().set("Die", "read 1");
  GwsimFixture gw(cfg.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  std::string data = randomBytes((3u << 20) + 17, 14);
  writeBytes(storedPath(gw, "f"), data);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"get " + local + "/f : f"}));
  EXPECT_EQ(r.status, 74) << r.out << r.err;
  std::string partial = readFile(local + "/f");
  ASSERT_LT(partial.size(), data.size());
  EXPECT_TRUE(same(partial, data.substr(0, partial.size())));
  r = runOzu(gw, ozuArgs(gw, {"get -t " + local + "/f : f"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(same(readFile(local + "/f"), data));
}

// The put family's usage, its odd words kept as they are, under each
// command's own abbreviation; a bad -M value is told and ignored.
TEST(OzuPut, UsageTextAndABadCreateMode)
{
  GwsimFixture gw(stripedConfig(1, "pdata").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  const std::string options =
      " [-A \"string\"] [-B | -b] [-c on|off] [-d] [-F on|off] [-H type] [-h] [-M mode]\n [-n] [-P] [-p] [-Q] "
      "[-q] [-R | -r] [-T on|off] [-U | -u] [-V level] [-X max] path ...\n";
  const char* kept[] = {
      "  -A      : annotation string for QUOR file\n            (type \"annotate ?\"for more details)\n",
      "  -H type : set case-insensitive checksum hash type (none,sha1,sha224,sha256,sha384\n"
      "            sha512, md5, crc32, adler32 (overrides ozurc and compile time options)\n",
      "  -n days : only put files modified within last \"days\" number of day\n",
      "  -P      : create intermediate QUOR subdirectories for the file if they do not exist \n",
      "  -q      : like -p, but use current time at end of transfer as the <atime> value\n",
      "  -t       : \"re-put\" option.  Restart a previously failed operation, using the size\n",
  };
  std::string local = localDir(gw);
  for (const char* word : {"put", "mput", "cput"}) {
    SCOPED_TRACE(word);
    OzuResult r = runOzu(gw, ozuArgs(gw, {word}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string head = std::string(word) == "put" ? "p[ut]" : std::string(word) + "[]";
    std::string all = r.out + r.err;
    EXPECT_NE(all.find("Usage: " + head + options), std::string::npos) << all;
    for (const char* line : kept)
      EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
  }
  writeBytes(local + "/f", "ten bytes.");
  OzuResult r = runOzu(gw, ozuArgs(gw, {"put -M 9x " + local + "/f : f"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("*** invalid invalid file create mode value: `9x' ignored"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(storedPath(gw, "f")), "ten bytes.");
}

// mput asks before each file: Yes stores, No skips, All stores the rest
// without asking; Quit stores nothing more.
TEST(OzuPut, MputAsksAndHonoursAllAndQuit)
{
  GwsimFixture gw(stripedConfig(1, "pdata").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  for (const char* n : {"a", "b", "c", "d", "e", "f"})
    writeBytes(local + "/" + n, std::string(1000, n[0]));
  writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
  auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
  ASSERT_TRUE(p->started());
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("lcd " + local + "\n");
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("mput a b c\n");
  ASSERT_TRUE(p->waitFor("mput 'a'? ([Y]es,[N]o,[A]ll,[Q]uit) ")) << p->screen;
  p->type("n\n");
  ASSERT_TRUE(p->waitFor("mput 'b'? ([Y]es,[N]o,[A]ll,[Q]uit) ")) << p->screen;
  p->type("a\n");
  ASSERT_TRUE(p->waitFor("ozu> ")) << "c stored without a question\n" << p->screen;
  p->type("mput d e f\n");
  ASSERT_TRUE(p->waitFor("mput 'd'? ([Y]es,[N]o,[A]ll,[Q]uit) ")) << p->screen;
  p->type("y\n");
  ASSERT_TRUE(p->waitFor("mput 'e'? ([Y]es,[N]o,[A]ll,[Q]uit) ")) << p->screen;
  p->type("q\n");
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("quit\n");
  EXPECT_EQ(p->finish(), 0) << p->screen;
  EXPECT_EQ(storedNames(gw), (std::vector<std::string>{"b", "c", "d"}));
}

// A file listed as regular and replaced by a FIFO before it is read (here
// while mput asks about it) is refused, not read without a wait: the put
// fails with its message and nothing partial is left beside the file an
// earlier command stored.
TEST(OzuPut, ASourceNoLongerARegularFileIsRefused)
{
  GwsimFixture gw(stripedConfig(2, "pdata").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  for (const char* n : {"a", "b"})
    writeBytes(local + "/" + n, std::string(1000, n[0]));
  writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
  auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("lcd " + local + "\n");
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("put b\n");
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("mput a\n");
  ASSERT_TRUE(p->waitFor("mput 'a'? ([Y]es,[N]o,[A]ll,[Q]uit) ")) << p->screen;
  const std::string a = local + "/a";
  ASSERT_EQ(unlink(a.c_str()), 0);
  ASSERT_EQ(mkfifo(a.c_str(), 0644), 0);
  int writer = open(a.c_str(), O_RDWR | O_CLOEXEC);  // held open, never written
  ASSERT_GE(writer, 0);
  p->type("a\n");
  EXPECT_TRUE(p->waitFor("*** mput: a is no longer a regular file - not stored")) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("quit\n");
  EXPECT_EQ(p->finish(), 66) << p->screen;
  close(writer);
  EXPECT_EQ(storedNames(gw), (std::vector<std::string>{"b"})) << p->screen;
}

// A put of many files one after another takes fresh memory for its first
// pool only: the kernel clears every fresh page, and each file's pool
// (here 2 MiB on small pages, made resident at once) took as many.
TEST(OzuPut, LaterFilesReuseThePoolsOfEarlierOnes)
{
  GwsimConfig c = aliceConfig();
  c.section("XferConcurrency").set("Size", "0 0 1");
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  const int kFiles = 24;
  for (const char* d : {"/one", "/many"}) {
    mkdir((local + d).c_str(), 0755);
    for (int i = 0; i < (d[1] == 'o' ? 1 : kFiles); ++i)
      writeBytes(local + d + "/f" + std::to_string(i), std::string(4 << 20, char('a' + i % 26)));
  }
  auto faults = [&](const char* d) {
    OzuResult r = runOzu(gw, ozuArgs(gw, {std::string("set iobufsize=1m; put -R ") + local + d + " : " + (d + 1)}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.minorFaults;
  };
  long one = faults("/one"), many = faults("/many");
  EXPECT_EQ(storedNamesIn(storedPath(gw, "many")).size(), size_t(kFiles));
  EXPECT_EQ(readFile(storedPath(gw, "many/f23")), std::string(4 << 20, char('a' + 23)));
  // Each later file faults pages of its own (threads, sockets: about 100,
  // 330 under ThreadSanitizer), short of those plus the 512 of a fresh pool.
  EXPECT_LT(many - one, (kFiles - 1) * 450) << "one file: " << one << " faults, " << kFiles << " files: " << many;
}

// With the automatic class of service, a piped input that fits its first
// buffer gets the class of its real size before the first write; a longer
// one and a regular file (whose size is known at the create) do not ask.
TEST(OzuPut, SmallPipedInputGetsItsClassBeforeTheFirstWrite)
{
  GwsimConfig cfg = aliceConfig();
  cfg.cos(1).set("Name", "small").set("MaxFileSize", 4096);
  cfg.cos(2).set("Name", "big").set("MaxFileSize", 0);
  GwsimFixture gw(cfg.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  writeBytes(local + "/regular", randomBytes(10000, 1));
  std::string big = randomBytes((9u << 20) + 1, 2);
  writeBytes(local + "/big", big);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"set cos=auto; put - : small"}), std::string(100, 's'));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "fn=0x130e"), 1) << joinLines(j);
  r = runOzu(gw, ozuArgs(gw, {"set cos=auto; put \"|cat " + local + "/big\" : big; put " + local +
                                 "/regular : regular"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x130e"), 1) << "no other asked";
  EXPECT_EQ(readFile(storedPath(gw, "small")), std::string(100, 's'));
  EXPECT_TRUE(same(readFile(storedPath(gw, "big")), big));
  // Too big for the class a pipe starts in, small enough for one buffer:
  // the file moves to the bigger class, and that is a success.
  r = runOzu(gw, ozuArgs(gw, {"set cos=auto; put \"|cat " + local + "/regular\" : moved"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("quor_SetCOSByHints"), std::string::npos) << r.out << r.err;
  j = gw.journalLines();
  EXPECT_EQ(countLines(j, "fn=0x130e"), 2) << joinLines(j);
  EXPECT_EQ(countLines(j, "select=0x6000000", "?2?(| pipe command)?A:/home/alice/moved?"), 1) << joinLines(j);
  EXPECT_TRUE(same(readFile(storedPath(gw, "moved")), readFile(local + "/regular")));
}

}  // namespace

namespace {

// The rc file's family id is set on every stored file right after its
// create, and the expiration rules give the file its time once stored;
// a refused family id fails the open and leaves nothing behind.
TEST(OzuPut, FamilyIdAndExpirationAreSetOnTheStoredFile)
{
  GwsimFixture gw(stripedConfig(1, "pdata").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  writeBytes(local + "/f", randomBytes(70000, 3));
  writeFile(gw, gw.dir() + "/expire.cfg", "ExpirationByFamilyId = {\n 7 = 1d\n}\n");
  writeFile(gw, gw.dir() + "/ozurc",
            "family_id 7\nenable_expiration on\nexpire_cfg_path " + gw.dir() + "/expire.cfg\n");
  const long before = long(time(nullptr));
  OzuResult r = runOzu(gw, ozuArgs(gw, {"put " + local + "/f : f; put - : piped"}), "abc");
  const long after = long(time(nullptr));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* name : {"/home/alice/f", "/home/alice/piped"}) {
    EXPECT_EQ(objectColumn(gw, "family", name), "7") << name;
    long when = atol(objectColumn(gw, "expiration", name).c_str());
    EXPECT_GE(when, before + 86400) << name;
    EXPECT_LE(when, after + 86400) << name;
  }
  EXPECT_TRUE(same(readFile(storedPath(gw, "f")), readFile(local + "/f")));

  // Without a rule for the family nothing is set and nothing fails.
  writeFile(gw, gw.dir() + "/ozurc",
            "family_id 8\nenable_expiration on\nexpire_cfg_path " + gw.dir() + "/expire.cfg\n");
  r = runOzu(gw, ozuArgs(gw, {"put " + local + "/f : g"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(objectColumn(gw, "family", "/home/alice/g"), "8");
  EXPECT_EQ(atol(objectColumn(gw, "expiration", "/home/alice/g").c_str()), 0);
}

// put -A gives the stored file its annotation, escapes expanded, set by the
// worker that stored it; at debug level 2 its trace is in the listing.
TEST(OzuPut, AnnotationIsSetOnTheStoredFile)
{
  GwsimFixture gw(stripedConfig(1, "pdata").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  writeBytes(local + "/f", randomBytes(70000, 4));
  OzuResult r = runOzu(gw, ozuArgs(gw, {"debug 2; put -A 'one\\ttwo' " + local + "/f : f; debug 0; ls -lA f"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string listing = r.out + r.err;
  EXPECT_NE(listing.find("Annotation: one\ttwo\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("/debug/setting annotation string for /home/alice/f\n[one\ttwo]\n"), std::string::npos)
      << listing;
  EXPECT_TRUE(same(readFile(storedPath(gw, "f")), readFile(local + "/f")));
}

TEST(OzuPut, RefusedFamilyIdFailsTheStore)
{
  GwsimConfig cfg = stripedConfig(1, "pdata");
  cfg.fault("Error", "0x0500 0x0604 1 -13");
  GwsimFixture gw(cfg.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  writeBytes(local + "/f", randomBytes(5000, 4));
  writeFile(gw, gw.dir() + "/ozurc", "family_id 7\n");
  OzuResult r = runOzu(gw, ozuArgs(gw, {"put " + local + "/f : f"}));
  EXPECT_EQ(r.status, 74) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("*** Error -13 trying to set file family ID 7 for file </home/alice/f>"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_TRUE(storedNames(gw).empty()) << joinLines(storedNames(gw));
  EXPECT_TRUE(exists(local + "/f"));
}

}  // namespace

namespace {

// Runs of zeros in a stored file are kept as holes but are data: the get
// brings back the same bytes and the gateway reports no gap, whatever the
// stripes and the data protocol.
TEST(OzuPutZeros, ZeroRunsComeBackAsDataNotGaps)
{
  const std::string head = randomBytes(300000, 70), mid = randomBytes(70001, 71);
  const std::string data = head + std::string(2u << 20, '\0') + mid + std::string(200000, '\0');
  for (auto c : {std::make_pair(1, "mover"), std::make_pair(4, "pdata")}) {
    SCOPED_TRACE(std::string(c.second) + " width " + std::to_string(c.first));
    GwsimFixture gw(stripedConfig(c.first, c.second).text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string local = localDir(gw);
    writeBytes(local + "/z", data);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"put " + local + "/z : z; get " + local + "/z.back : z"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(same(readFile(local + "/z.back"), data));
    EXPECT_TRUE(same(readFile(storedPath(gw, "z")), data));
    auto j = gw.journalLines();
    EXPECT_GE(countLines(j, "fn=0x1207"), 1) << joinLines(j);
    EXPECT_EQ(countLines(j, "fn=0x1207", " gap="), 0) << joinLines(j);
    // The zero blocks cost the store no disk where holes are kept.
    struct stat st;
    ASSERT_EQ(stat(storedPath(gw, "z").c_str(), &st), 0);
    std::string probe = local + "/probe";
    writeBytes(probe, "");
    ASSERT_EQ(truncate(probe.c_str(), 1 << 20), 0);
    struct stat pst;
    ASSERT_EQ(stat(probe.c_str(), &pst), 0);
    if (pst.st_blocks == 0) {
      EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(1u << 20));
    }
  }
}

// A 5 GiB sparse local file with data across the 4 GiB mark and at its end
// is stored and read back identical; the stored copy keeps its holes, so
// the round trip costs little disk.
TEST(OzuPutSparseSlow, FiveGiBRoundTripIsIdentical)
{
  GwsimFixture gw(stripedConfig(2, "pdata").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  const uint64_t total = 5ull << 30, across = (4ull << 30) - (300u << 10);
  const std::string head = randomBytes(70000, 60), middle = randomBytes(1u << 20, 61),
                    tail = randomBytes(65536, 62);
  std::string local = localDir(gw);
  std::string src = local + "/sparse";
  {
    int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
    ASSERT_EQ(pwrite(fd, middle.data(), middle.size(), off_t(across)), ssize_t(middle.size()));
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), off_t(total - tail.size())), ssize_t(tail.size()));
    close(fd);
  }
  struct stat st;
  ASSERT_EQ(stat(src.c_str(), &st), 0);
  if (uint64_t(st.st_blocks) * 512 >= (1ull << 30))
    GTEST_SKIP() << "the file system keeps no holes";
  OzuResult r = runOzu(gw, ozuArgs(gw, {"put " + src + " : sparse; get " + local + "/back : sparse"}), "", {});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string stored = storedPath(gw, "sparse");
  ASSERT_EQ(stat(stored.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), total);
  EXPECT_LT(uint64_t(st.st_blocks) * 512, 64ull << 20) << "the stored zeros are holes";
  for (const std::string& copy : {stored, local + "/back"}) {
    std::string out;
    EXPECT_EQ(shellRun("cmp " + src + " " + copy, &out), 0) << copy << ": " << out;
  }
  auto j = gw.journalLines();
  EXPECT_GE(countLines(j, "fn=0x1701", " len="), 1) << joinLines(j);
}

}  // namespace

namespace {

std::vector<std::string> namesIn(const std::string& file)
{
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  return lines;
}

// An interrupt during an mput of 200 files stops the queueing: files not
// yet begun are never stored, the ones in flight end whole, nothing
// half-stored or moved aside is left, and the shell has exactly the
// descriptors open that it had before the command.
TEST(OzuPutTerminal, InterruptDuringMputStopsQueueingAndLeavesNothingBehind)
{
  GwsimConfig c = stripedConfig(2, "pdata");
  c.fault("Delay", "0x0500 0x1701 * 60");
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  std::string in = local + "/in";
  mkdir(in.c_str(), 0755);
  std::vector<std::string> data;
  for (int i = 0; i < 200; ++i) {
    data.push_back(randomBytes(size_t(70000 + i), unsigned(300 + i)));
    char name[16];
    snprintf(name, sizeof name, "m%03d", i);
    writeBytes(in + "/" + name, data.back());
  }
  writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
  // Real waits: at a thousandth the stall grace after the interrupt is one
  // second, which a loaded machine can take to end the files in flight.
  auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100", "QUOR_TEST_TIMESCALE=1"});
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("!ls /proc/$PPID/fd > " + local + "/before\n");
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("lcd " + in + "\n");
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("mput m*\n");
  ASSERT_TRUE(p->waitFor("[A]ll,[Q]uit)")) << p->screen;
  p->type("a\n");
  for (int k = 0; k < 6; ++k)
    ASSERT_TRUE(p->waitFor("put  '")) << testing::PrintToString(p->screen);
  p->type("\x03");
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("!ls /proc/$PPID/fd > " + local + "/after\n");
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("quit\n");
  p->finish();
  std::vector<std::string> before = namesIn(local + "/before"), after = namesIn(local + "/after");
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(before, after) << "descriptors the interrupted command left open";
  int stored = 0;
  for (const std::string& name : storedNames(gw)) {
    ASSERT_EQ(name.size(), 4u) << "left behind: " << name;
    int i = atoi(name.c_str() + 1);
    ASSERT_TRUE(name[0] == 'm' && i >= 0 && i < 200) << "left behind: " << name;
    stored++;
    EXPECT_TRUE(same(readFile(storedPath(gw, name)), data[size_t(i)])) << name << " ended whole\n" << p->screen;
  }
  EXPECT_GE(stored, 6);
  EXPECT_LT(stored, 200) << "the queueing stopped";
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "fn=0x1701", " moved="), stored) << "one list write per file stored";
}

// A put from "|cmd" whose bytes may be cut short never takes the stored
// file's place: Ctrl-C (which reaches the command too), a command killed
// by a signal and one that exits 1 each fail the file, leave the old one
// byte for byte with its mode and nothing beside it; a command that ends
// well stores its bytes as before. To the storage service and to a
// gateway's own file system (lfx) alike.
TEST(OzuPutTerminal, PipedPutCutShortKeepsTheStoredFile)
{
  struct {
    const char* name;
    const char* tail;  // what the command does after its bytes
    bool ctrlC;
    const char* said;  // "" when the put succeeds
  } cases[] = {
      // The sleep is the shell's own process, so the Ctrl-C cannot fall
      // between a fork and an exec, where a shell's child may lose it.
      {"Ctrl-C", "echo $$ > \"$2\"; exec sleep 30", true, "*** put: interrupted - /home/alice/f not stored"},
      {"killed", "kill -9 $$", false, "was killed by signal 9 - /home/alice/f not stored"},
      {"exit 1", "exit 1", false, "exited with status 1 - /home/alice/f not stored"},
      {"ends well", "exit 0", false, ""},
  };
  const std::string old = randomBytes(1u << 20, 91), fresh = randomBytes((3u << 20) + 5, 92);
  for (bool lfx : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (lfx ? " lfx" : " storage"));
    GwsimConfig cfg = stripedConfig(2, "pdata");
    if (lfx)
      cfg.section("Lfx").set("Root", "@DIR@/lfx");
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string local = localDir(gw);
    const std::string stored = lfx ? aliceLfxHome(gw) : gw.rootDir() + "/home/alice";
    ASSERT_FALSE(stored.empty());
    writeBytes(stored + "/f", old);
    ASSERT_EQ(chmod((stored + "/f").c_str(), 0640), 0);
    writeBytes(local + "/src", fresh);
    writeBytes(local + "/cmd.sh", std::string("cat \"$1\"\n") + c.tail + "\n");
    std::string mark = local + "/flowing";
    writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
    // Real waits: at a thousandth the shell's stall grace is one second,
    // which a loaded machine's gateway can take to answer the abort.
    auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100", "QUOR_TEST_TIMESCALE=1"});
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type("put \"|exec sh " + local + "/cmd.sh " + local + "/src " + mark + "\" : f\n");
    if (c.ctrlC) {
      ASSERT_TRUE(p->waitUntil([&] {
        std::string pid = readFile(mark);
        return !pid.empty() && pid.back() == '\n' &&
               readFile("/proc/" + pid.substr(0, pid.size() - 1) + "/comm") == "sleep\n";
      })) << p->screen;
      p->type("\x03");
      EXPECT_TRUE(p->waitFor("*** interrupted ***")) << p->screen;
    }
    bool back = p->waitFor("ozu> ");
    p->type("quit\n");
    int status = p->finish();
    EXPECT_TRUE(back) << "the prompt comes back\n" << p->screen;
    struct stat st;
    ASSERT_EQ(stat((stored + "/f").c_str(), &st), 0);
    // Where the gateway was judged not answering after the Ctrl-C, the
    // transfer is given up and its temporary named as left for a later
    // clean-up: the stored file is what must not change.
    const bool givenUp = c.ctrlC && p->screen.find("in flight given up") != std::string::npos;
    std::vector<std::string> names = storedNamesIn(stored);
    if (givenUp && names.size() == 2 && names[0].rfind(".ozu-put-", 0) == 0)
      EXPECT_NE(p->screen.find("left as /home/alice/" + names[0]), std::string::npos) << p->screen;
    else
      EXPECT_EQ(names, std::vector<std::string>{"f"}) << "nothing partial beside it\n" << p->screen;
    if (*c.said == '\0') {
      EXPECT_EQ(status, 0) << p->screen;
      EXPECT_TRUE(same(readFile(stored + "/f"), fresh)) << p->screen;
      continue;
    }
    EXPECT_EQ(status, 74) << p->screen;
    EXPECT_TRUE(same(readFile(stored + "/f"), old)) << "the stored file as before\n" << p->screen;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "and its mode";
    if (givenUp)
      continue;
    EXPECT_NE(p->screen.find(c.said), std::string::npos) << p->screen;
    EXPECT_NE(p->screen.find("*** put: partial copy of /home/alice/f removed, the stored file is unchanged"),
              std::string::npos)
        << p->screen;
  }
}

}  // namespace

namespace {

// A backup name the library cannot send (over 1023 characters) is refused
// before anything moves: exit 72, the stored file as it was, no other name.
TEST(OzuPut, OverlongBackupPathIsRefusedNotCut)
{
  GwsimFixture gw(stripedConfig(1, "pdata").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  std::string dir = "/home/alice";
  for (int i = 0; i < 4; ++i) {
    dir += "/" + std::string(250, char('a' + i));
    ASSERT_EQ(mkdir((gw.rootDir() + dir).c_str(), 0755), 0);
  }
  std::string path = dir + "/" + std::string(1023 - dir.size() - 1, 'f');
  ASSERT_EQ(path.size(), 1023u);
  const std::string old = randomBytes(3000, 8);
  writeBytes(gw.rootDir() + path, old);
  writeBytes(local + "/f", randomBytes(5000, 9));
  OzuResult r = runOzu(gw, ozuArgs(gw, {"put -B " + local + "/f : " + path}));
  EXPECT_EQ(r.status, 72) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("backup path for " + path + " is longer than 1023 characters - not stored"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_TRUE(same(readFile(gw.rootDir() + path), old));
  std::string ls;
  shellRun("ls -a " + gw.rootDir() + dir, &ls);
  EXPECT_EQ(ls, ".\n..\n" + std::string(1023 - dir.size() - 1, 'f') + "\n");
}

}  // namespace

// The list write goes out before the phase's threads start: movers that
// connect and ask for bytes before anything serves them wait on the
// listen sockets, and the stored file comes out whole, sent from the file
// and through the pool (a digest).
TEST(OzuPut, MoversThatComeBeforeTheThreadsAreServedWhole)
{
  for (const MoversFirstCase& c : kMoversFirst) {
    for (const char* how : {"", "-c on -H sha256 "}) {
      SCOPED_TRACE(std::string(c.protocol) + " width " + std::to_string(c.width) + " per address " +
                   std::to_string(c.perAddress) + " " + how);
      GwsimFixture gw(moversFirstConfig(c).text());
      ASSERT_TRUE(gw.running()) << gw.stderrText();
      std::string local = localDir(gw);
      writeBytes(local + "/early", randomBytes((3u << 20) + 17, unsigned(c.width + 10 * c.perAddress)));
      OzuResult r = runOzu(gw, ozuArgs(gw, {std::string("put ") + how + local + "/early : early"}), "",
                           {"OZU_TEST_MOVERS_FIRST_MS=20000"});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(moversBeforeThreads(r.err), std::make_pair(c.width, c.width)) << r.err;
      EXPECT_TRUE(same(readFile(storedPath(gw, "early")), readFile(local + "/early")));
    }
  }
}
