// ozu's put on a gateway serving its own file system (lfx) and put -R of
// directory trees with their links, in the storage namespace and on the
// gateway's file system; the real ozu against gwsim each time. Files up to
// the inline limit travel inside the init exchange; larger ones and pipes
// over a data connection; a pipe ends its data by shutting the socket's
// write side. A failed store keeps the file that was there. A tree given
// with a storage name goes under that name.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "event_wait.h"
#include "gwsim_config.h"
#include "test_data.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"

namespace {

// The gateway's connections are awaited 60 s of the library's clock: 3 s
// here, so a loaded machine still connects in time.
const std::vector<std::string> kWaits = {"QUOR_TEST_TIMESCALE=20"};

const size_t kInline = 1 << 20;

bool same(const std::string& a, const std::string& b) { return a == b; }

std::vector<std::string> grep(const std::vector<std::string>& lines, const std::string& a)
{
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.find(a) != std::string::npos)
      out.push_back(l);
  return out;
}

// The init record's own flags (the line's first flags word is the message's).
unsigned long initFlags(const std::string& line)
{
  size_t p = line.find("flags=", line.find("filedes="));
  return p == std::string::npos ? 0 : std::stoul(line.substr(p + 8, 8), nullptr, 16);
}

GwsimConfig lfxConfig(const std::string& lfxLines = "")
{
  GwsimConfig c = aliceConfig();
  c.section("Lfx").set("Root", "@DIR@/lfx").lines(lfxLines);
  return c;
}

std::string lfxHome(const GwsimFixture& gw) { return gw.dir() + "/lfx/home/alice"; }

// Alice's home on the gateway's own file system, hers.
void makeLfxHome(const GwsimFixture& gw)
{
  mkdir((gw.dir() + "/lfx/home").c_str(), 0755);
  mkdir(lfxHome(gw).c_str(), 0755);
  chown(lfxHome(gw).c_str(), 1001, 100);
}

std::string localDir(const GwsimFixture& gw)
{
  ozuHome(gw);
  std::string d = gw.dir() + "/local";
  mkdir(d.c_str(), 0755);
  return d;
}

void writeLocal(const std::string& path, const std::string& data)
{
  std::ofstream(path, std::ios::binary) << data;
}

std::string modeCmd(bool clientConnect) { return clientConnect ? "firewall -on; " : ""; }

// Sizes around the inline limit and a large file, then a pipe, in both
// data-connection set-ups: every stored file is byte-identical, inline
// exactly up to the limit, the pipe announced as one (0x40) and never
// inline.
TEST(OzuLfxPut, SizesAndAPipeInBothModes)
{
  for (bool cc : {false, true}) {
    SCOPED_TRACE(cc ? "client-connect" : "listen");
    GwsimFixture gw(lfxConfig().text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    makeLfxHome(gw);
    std::string local = localDir(gw);
    const std::vector<size_t> sizes = {0, kInline, kInline + 1, size_t(100) << 20};
    std::string cmd = modeCmd(cc);
    for (size_t i = 0; i < sizes.size(); ++i) {
      writeLocal(local + "/p" + std::to_string(i), randomBytes(sizes[i], unsigned(40 + i)));
      cmd += "put " + local + "/p" + std::to_string(i) + " : p" + std::to_string(i) + "; ";
    }
    cmd += "put \"|cat " + local + "/p3\" : piped";
    OzuResult r = runOzu(gw, ozuArgs(gw, {cmd}), "", kWaits);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto j = gw.journalLines();
    // One init per file, in order, each to a temporary beside the file.
    auto inits = grep(j, "cat=0x1600 fn=0x0100");
    ASSERT_EQ(inits.size(), sizes.size() + 1) << joinLines(j);
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string name = "p" + std::to_string(i);
      EXPECT_TRUE(same(readFile(lfxHome(gw) + "/" + name), readFile(local + "/" + name))) << name;
      EXPECT_NE(inits[i].find("path=/home/alice/.ozu-put-"), std::string::npos) << inits[i];
      EXPECT_EQ((initFlags(inits[i]) & 0x80000000u) != 0, sizes[i] <= kInline) << inits[i];
    }
    EXPECT_TRUE(same(readFile(lfxHome(gw) + "/piped"), readFile(local + "/p3")));
    const std::string& in = inits.back();
    EXPECT_NE(in.find("path=/home/alice/.ozu-put-"), std::string::npos) << in;
    EXPECT_EQ(initFlags(in) & 0x800000c0u, 0x40u) << in;
    // The piped transfer's socket ended with it: never offered again.
    EXPECT_EQ(countLines(j, "lfx-complete serial=", "status=0 bytes=" + std::to_string(sizes[3])), 2)
        << joinLines(j);
  }
}

// A put onto what is no file is refused for what it is, a directory or
// another object (a FIFO), before anything is sent to the gateway's disk;
// both stay as they were.
TEST(OzuLfxPut, WhatIsNoFileIsNotOverwritten)
{
  GwsimFixture gw(lfxConfig().text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  makeLfxHome(gw);
  std::string local = localDir(gw);
  writeLocal(local + "/f", "data\n");
  ASSERT_EQ(mkdir((lfxHome(gw) + "/d").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((lfxHome(gw) + "/fifo").c_str(), 0644), 0);
  struct Case {
    const char* name;
    const char* says;
    mode_t type;
  } cases[] = {
      {"d", "*** Attempt to overwrite directory: /home/alice/d", S_IFDIR},
      {"fifo", "*** Attempt to overwrite non-file object: /home/alice/fifo", S_IFIFO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"put " + local + "/f : " + c.name}), "", kWaits);
    EXPECT_EQ(r.status, 64) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    struct stat st;
    ASSERT_EQ(lstat((lfxHome(gw) + "/" + c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
  }
  EXPECT_EQ(countLines(gw.journalLines(), "cat=0x1600 fn=0x0100"), 0) << joinLines(gw.journalLines());
}

// One worker at a time: the second store of a command is offered the data
// connection the first one used (same pool id, preConnected), in both
// data-connection set-ups.
TEST(OzuLfxPut, SecondFileReusesThePooledConnection)
{
  for (bool cc : {false, true}) {
    SCOPED_TRACE(cc ? "client-connect" : "listen");
    GwsimFixture gw(lfxConfig().text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    makeLfxHome(gw);
    std::string local = localDir(gw);
    for (const char* n : {"a", "b"})
      writeLocal(local + "/" + n, randomBytes(kInline + 4096, unsigned(n[0])));
    OzuResult r = runOzu(gw, ozuArgs(gw, {"lcd " + local + "; " + modeCmd(cc) + "put -X 1 a b"}), "", kWaits);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* n : {"a", "b"})
      EXPECT_TRUE(same(readFile(lfxHome(gw) + "/" + n), readFile(local + "/" + n))) << n;
    auto j = gw.journalLines();
    auto in = grep(j, "cat=0x1600 fn=0x0100");
    ASSERT_EQ(in.size(), 2u) << joinLines(j);
    auto value = [](const std::string& line, const std::string& key) {
      size_t p = line.find(" " + key + "=");
      if (p == std::string::npos)
        return std::string();
      p += key.size() + 2;
      return line.substr(p, line.find(' ', p) - p);
    };
    EXPECT_EQ(value(in[0], "pre"), "0") << in[0];
    EXPECT_EQ(value(in[1], "pre"), "1") << in[1];
    EXPECT_EQ(value(in[1], "pool"), value(in[0], "pool"));
  }
}

// put -p to the gateway's own file system cannot hand the local times over
// (the transfer carries none, no call sets them): the store succeeds and
// says the times were not kept. -q asks for "now", which the gateway gives,
// and a plain put says nothing. Inline and over a data connection alike.
TEST(OzuLfxPut, KeptTimesAreWarnedOfWhenTheyCannotBe)
{
  GwsimFixture gw(lfxConfig().text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  makeLfxHome(gw);
  std::string local = localDir(gw);
  struct Case {
    std::string options;
    size_t size;
    bool warned;
  } cases[] = {
      {"-p", 10, true}, {"-p", kInline + 10, true}, {"-U", 10, true}, {"-q", 10, false}, {"", 10, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "t" + std::to_string(n++);
    SCOPED_TRACE(c.options + " " + name);
    writeLocal(local + "/" + name, randomBytes(c.size, unsigned(n)));
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (local + "/" + name).c_str(), old, 0), 0);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"put " + c.options + " " + local + "/" + name + " : " + name}), "", kWaits);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(same(readFile(lfxHome(gw) + "/" + name), readFile(local + "/" + name)));
    std::string warning = "*** Warning: times of /home/alice/" + name + " not kept";
    EXPECT_EQ((r.out + r.err).find(warning) != std::string::npos, c.warned) << r.out << r.err;
    struct stat st;
    ASSERT_EQ(stat((lfxHome(gw) + "/" + name).c_str(), &st), 0);
    EXPECT_NE(st.st_mtime, 1000000000) << "the gateway's file has its own time, as the warning says";
  }
}

// A store that fails at the gateway, or whose completion never comes, or
// whose answer names no address to send to, leaves the file that was there
// byte for byte and nothing beside it.
TEST(OzuLfxPut, FailedStoreKeepsTheOldFile)
{
  struct Case {
    const char* rule;
    bool clientConnect;
    int exit;
  } cases[] = {
      {"FailStatus = 1", false, 74}, {"DropCompletion = 1", false, 74}, {"MiscountCompletion = 1", false, 74},
      {"CloseEarly = 1", false, 74}, {"NoAddress = 1", true, 71},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    GwsimFixture gw(lfxConfig(c.rule).text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    makeLfxHome(gw);
    std::string old = randomBytes(5000, 1);
    writeLocal(lfxHome(gw) + "/f", old);
    chown((lfxHome(gw) + "/f").c_str(), 1001, 100);
    std::string local = localDir(gw);
    writeLocal(local + "/f", randomBytes(kInline + 70000, 2));
    OzuResult r = runOzu(gw, ozuArgs(gw, {modeCmd(c.clientConnect) + "put " + local + "/f : f"}), "", kWaits);
    EXPECT_EQ(r.status, c.exit) << r.out << r.err;
    EXPECT_TRUE(same(readFile(lfxHome(gw) + "/f"), old));
    std::vector<std::string> names = entriesIn(lfxHome(gw));
    EXPECT_EQ(names, std::vector<std::string>{"f"}) << joinLines(names);
  }
}

// Two files put side by side by one shell to one target each write a
// temporary of their own: the target ends as one of them, whole (the two
// once wrote one temporary and the target held a mix of both).
TEST(OzuLfxPut, SideBySidePutsToOneTargetUseTemporariesOfTheirOwn)
{
  GwsimFixture gw(lfxConfig().text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  makeLfxHome(gw);
  std::string local = localDir(gw);
  mkdir((local + "/d1").c_str(), 0755);
  mkdir((local + "/d2").c_str(), 0755);
  const std::string one = randomBytes(3 * kInline + 11, 31), two = randomBytes(3 * kInline + 11, 32);
  writeLocal(local + "/d1/x", one);
  writeLocal(local + "/d2/x", two);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"lcd " + local + "; mput -X 2 d1/x : x d2/x : x"}), "", kWaits);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string stored = readFile(lfxHome(gw) + "/x");
  EXPECT_TRUE(same(stored, one) || same(stored, two)) << "x is one of the files, whole";
  std::set<std::string> temps;
  for (const std::string& l : gw.journalLines()) {
    size_t at = l.find(".ozu-put-");
    if (at != std::string::npos)
      temps.insert(l.substr(at, l.find_first_of(" \t", at) - at));
  }
  EXPECT_EQ(temps.size(), 2u) << joinLines(gw.journalLines());
  std::vector<std::string> names = entriesIn(lfxHome(gw));
  EXPECT_EQ(names, std::vector<std::string>{"x"}) << joinLines(names);
}

// A local file that cannot be read, as this process: a file without
// permissions, or, for root, a write-only kernel attribute. "" when there
// is none to be had.
std::string unreadableLocalFile(const std::string& dir)
{
  std::string mine = dir + "/secret";
  writeLocal(mine, "secret");
  chmod(mine.c_str(), 0);
  for (const std::string& p : {mine, std::string("/sys/bus/pci/rescan")}) {
    struct stat st;
    int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) {
      close(fd);
      continue;
    }
    if (errno == EACCES && stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      return p;
  }
  return "";
}

// A put that fails before it moves anything takes nothing away: the file
// it was to replace stays when the local file cannot be read, and a FIFO
// it refuses to overwrite stays a FIFO.
TEST(OzuLfxPut, FailedPutRemovesOnlyWhatItMade)
{
  GwsimFixture gw(lfxConfig().text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  makeLfxHome(gw);
  std::string local = localDir(gw);
  writeLocal(local + "/small", "new bytes");
  writeLocal(lfxHome(gw) + "/keep", "kept bytes");
  ASSERT_EQ(mkfifo((lfxHome(gw) + "/fifo").c_str(), 0644), 0);
  std::string secret = unreadableLocalFile(local);
  struct {
    const char* name;
    std::string source;
    const char* target;
    int status;
  } cases[] = {
      {"local file unreadable", secret, "keep", 66},
      {"target a FIFO", local + "/small", "fifo", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.source.empty()) {
      fprintf(stderr, "[ NOTE     ] %s: no unreadable local file here, not run\n", c.name);
      continue;
    }
    OzuResult r = runOzu(gw, ozuArgs(gw, {"put " + c.source + " : " + c.target}), "", kWaits);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
  }
  EXPECT_EQ(readFile(lfxHome(gw) + "/keep"), "kept bytes");
  struct stat st;
  ASSERT_EQ(lstat((lfxHome(gw) + "/fifo").c_str(), &st), 0) << "the FIFO is there";
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  std::vector<std::string> names = entriesIn(lfxHome(gw));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fifo", "keep"})) << joinLines(names);
}

// A local file cut short while it goes over a data connection fails the
// store there and then, saying where the file ended (the gateway, still
// owed bytes, is not left waiting); the file that was there stays.
TEST(OzuLfxPut, LocalFileCutShortFailsTheStore)
{
  GwsimFixture gw(lfxConfig().text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  makeLfxHome(gw);
  std::string old = randomBytes(5000, 1);
  writeLocal(lfxHome(gw) + "/f", old);
  chown((lfxHome(gw) + "/f").c_str(), 1001, 100);
  std::string local = localDir(gw);
  std::string src = local + "/f";
  {
    // Data first (the stored copy grows), then a long hole: still on its
    // way when it is cut.
    int fd = open(src.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string head = randomBytes(2 * kInline, 2);
    ASSERT_EQ(write(fd, head.data(), head.size()), ssize_t(head.size()));
    ASSERT_EQ(ftruncate(fd, off_t(4) << 30), 0);
    close(fd);
  }
  // The new file grows under its temporary name beside f.
  auto growing = [&] {
    struct stat st;
    if (DIR* d = opendir(lfxHome(gw).c_str())) {
      while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind(".ozu-put-", 0) == 0 && stat((lfxHome(gw) + "/" + n).c_str(), &st) == 0 &&
            st.st_size > off_t(kInline)) {
          closedir(d);
          return true;
        }
      }
      closedir(d);
    }
    return false;
  };
  std::thread cutter([&] {
    EXPECT_TRUE(waitUntil(growing));
    EXPECT_EQ(truncate(src.c_str(), off_t(kInline)), 0);
  });
  OzuResult r = runOzu(gw, ozuArgs(gw, {"put " + src + " : f"}), "", kWaits);
  cutter.join();
  EXPECT_EQ(r.status, 74) << r.out << r.err;
  std::string all = r.out + r.err;
  EXPECT_NE(all.find("*** local file " + src + " ended at "), std::string::npos) << all;
  EXPECT_NE(all.find(", before the 4294967296 bytes to store"), std::string::npos) << all;
  EXPECT_TRUE(same(readFile(lfxHome(gw) + "/f"), old));
  std::vector<std::string> names = entriesIn(lfxHome(gw));
  EXPECT_EQ(names, std::vector<std::string>{"f"}) << joinLines(names);
}

// A local tree: two levels below tree, a link to a file and one to a
// directory. Without -h the file link is read through; the directory link
// is recreated as a link either way and never walked. The storage working
// directory is where it was.
struct PutTreeCase {
  bool lfx;
  bool dashH;
};

class OzuPutTree : public ::testing::TestWithParam<PutTreeCase> {};

void localTree(const std::string& local)
{
  mkdir((local + "/tree").c_str(), 0755);
  mkdir((local + "/tree/s").c_str(), 0755);
  mkdir((local + "/tree/s/t").c_str(), 0755);
  writeLocal(local + "/tree/a", "file a");
  writeLocal(local + "/tree/s/b", "file b");
  writeLocal(local + "/tree/s/t/c", "file c");
  symlink("a", (local + "/tree/la").c_str());
  symlink("s", (local + "/tree/ld").c_str());
}

bool isLink(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST_P(OzuPutTree, MirrorsTheTreeAndItsLinks)
{
  const PutTreeCase tc = GetParam();
  GwsimFixture gw(tc.lfx ? lfxConfig().text() : aliceConfig().text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string home = tc.lfx ? lfxHome(gw) : gw.rootDir() + "/home/alice";
  if (tc.lfx) {
    mkdir((gw.dir() + "/lfx/home").c_str(), 0755);
    mkdir(home.c_str(), 0755);
    chown(home.c_str(), 1001, 100);
  }
  std::string local = localDir(gw);
  localTree(local);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"lcd " + local + "; put -R" + std::string(tc.dashH ? " -h" : "") +
                                            " tree; pwd"}), "", kWaits);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(home + "/tree/a"), "file a");
  EXPECT_EQ(readFile(home + "/tree/s/b"), "file b");
  EXPECT_EQ(readFile(home + "/tree/s/t/c"), "file c");
  EXPECT_TRUE(isLink(home + "/tree/ld"));
  EXPECT_EQ(isLink(home + "/tree/la"), tc.dashH);
  std::string all = r.out + r.err;
  size_t at = all.find("pwd0: /home/alice");
  ASSERT_NE(at, std::string::npos) << all;
  EXPECT_NE(all.compare(at, 22, "pwd0: /home/alice/tree"), 0) << all;
}

INSTANTIATE_TEST_SUITE_P(Walks, OzuPutTree,
                         ::testing::Values(PutTreeCase{false, false}, PutTreeCase{false, true},
                                           PutTreeCase{true, false}, PutTreeCase{true, true}),
                         [](const ::testing::TestParamInfo<PutTreeCase>& i) {
                           return std::string(i.param.lfx ? "lfx" : "storage") + (i.param.dashH ? "_h" : "");
                         });

// An existing storage directory is entered and filled as it is (its mode
// stays, also with -Q); a stored file where a subdirectory belongs stops
// the whole command with exit 70 and nothing below it is stored; a link
// text over 1024 characters is refused whole (exit 72), never cut.
TEST(OzuPutTreeEdges, ExistingDirectoryFileInTheWayAndLongLinks)
{
  GwsimConfig c = aliceConfig();
  c.dir("/home/alice/tree").set("Uid", 1001).set("Mode", "0750");
  c.file("/home/alice/tree/s").set("Data", "in the way").set("Uid", 1001);
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  localTree(local);
  std::string home = gw.rootDir() + "/home/alice";
  struct stat before;
  ASSERT_EQ(stat((home + "/tree").c_str(), &before), 0);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"lcd " + local + "; put -R -Q tree; pwd"}), "", kWaits);
  EXPECT_EQ(r.status, 70) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Existing QUOR object s is not a directory. Command aborted"), std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(readFile(home + "/tree/s"), "in the way");
  EXPECT_EQ(readFile(home + "/tree/a"), "file a");
  struct stat after;
  ASSERT_EQ(stat((home + "/tree").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_EQ(after.st_uid, before.st_uid);

  std::string longText(1100, 'x');
  ASSERT_EQ(symlink(longText.c_str(), (local + "/long").c_str()), 0);
  std::string ok(1024, 'y');
  ASSERT_EQ(symlink(ok.c_str(), (local + "/edge").c_str()), 0);
  OzuResult l = runOzu(gw, ozuArgs(gw, {"lcd " + local + "; put -h long; put -h edge"}), "", kWaits);
  EXPECT_EQ(l.status, 72) << l.out << l.err;
  struct stat st;
  EXPECT_NE(lstat((home + "/long").c_str(), &st), 0) << "a cut link was made";
  char buf[2048];
  ssize_t n = readlink((home + "/edge").c_str(), buf, sizeof buf);
  EXPECT_EQ(n, 1024);
}

// A pair with -R stores the local directory as the storage directory it
// names, new or already there, never into the one of the local name: the
// stored d, which a local d shadows, keeps its file. A stored file under
// the named path stops the command (70) and stays as it was.
class OzuPutTreePair : public ::testing::TestWithParam<bool> {};

TEST_P(OzuPutTreePair, TheTreeGoesUnderTheStorageNameGiven)
{
  const bool lfx = GetParam();
  GwsimConfig c = lfx ? lfxConfig() : aliceConfig();
  if (!lfx) {
    c.dir("/home/alice/d").set("Uid", 1001);
    c.file("/home/alice/d/file").set("Data", "OLD").set("Uid", 1001);
    c.dir("/home/alice/nd").set("Uid", 1001);
    c.file("/home/alice/nd/keep").set("Data", "kept").set("Uid", 1001);
    c.dir("/home/alice/sub").set("Uid", 1001);
    c.file("/home/alice/f").set("Data", "a file").set("Uid", 1001);
  }
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string home = lfx ? lfxHome(gw) : gw.rootDir() + "/home/alice";
  if (lfx) {
    makeLfxHome(gw);
    for (const char* d : {"/d", "/nd", "/sub"})
      mkdir((home + d).c_str(), 0755);
    writeLocal(home + "/d/file", "OLD");
    writeLocal(home + "/nd/keep", "kept");
    writeLocal(home + "/f", "a file");
    for (const char* n : {"/d", "/d/file", "/nd", "/nd/keep", "/sub", "/f"})
      chown((home + n).c_str(), 1001, 100);
  }
  std::string local = localDir(gw);
  mkdir((local + "/t2").c_str(), 0755);
  mkdir((local + "/t2/d").c_str(), 0755);
  mkdir((local + "/t2/d/s").c_str(), 0755);
  writeLocal(local + "/t2/d/file", "NEW");
  writeLocal(local + "/t2/d/s/g", "deep");

  OzuResult r = runOzu(gw, ozuArgs(gw, {"lcd " + local + "/t2; put -R d : newdir; put -R d : nd; "
                                        "put -R d : sub/x; pwd"}), "", kWaits);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(home + "/d/file"), "OLD");
  EXPECT_EQ(entriesIn(home + "/d"), std::vector<std::string>{"file"});
  for (const char* target : {"/newdir", "/nd", "/sub/x"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(readFile(home + target + "/file"), "NEW");
    EXPECT_EQ(readFile(home + target + "/s/g"), "deep");
  }
  EXPECT_EQ(readFile(home + "/nd/keep"), "kept");
  EXPECT_EQ(entriesIn(home + "/sub"), std::vector<std::string>{"x"});
  EXPECT_NE((r.out + r.err).find("pwd0: /home/alice\n"), std::string::npos) << r.out << r.err;

  OzuResult f = runOzu(gw, ozuArgs(gw, {"lcd " + local + "/t2; put -R d : f"}), "", kWaits);
  EXPECT_EQ(f.status, 70) << f.out << f.err;
  EXPECT_NE((f.out + f.err).find("object /home/alice/f is not a directory. Command aborted"), std::string::npos)
      << f.out << f.err;
  EXPECT_EQ(readFile(home + "/f"), "a file");
  EXPECT_EQ(readFile(home + "/d/file"), "OLD");
}

INSTANTIATE_TEST_SUITE_P(Pairs, OzuPutTreePair, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "lfx" : "storage"; });

}  // namespace

