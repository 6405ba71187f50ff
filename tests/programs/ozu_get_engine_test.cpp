// More of ozu's get engine end to end against gwsim: transfers whose names
// lie on different connections, faults of single messages of the mover
// protocol, tape recalls, large and sparse files, interrupts, the progress
// line and the usage and refusal texts.
#include <fcntl.h>
#include <string.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gwsim_config.h"
#include "test_data.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"
#include "scoped_env.h"

namespace {

// Compares without printing the bytes of a failure.
bool same(const std::string& a, const std::string& b) { return a == b; }

[[maybe_unused]] bool exists(const std::string& path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void store(const GwsimFixture& gw, const std::string& name, const std::string& data)
{
  std::ofstream(gw.rootDir() + "/home/alice/" + name, std::ios::binary) << data;
}

std::string localDir(const GwsimFixture& gw)
{
  ozuHome(gw);
  std::string d = gw.dir() + "/local";
  mkdir(d.c_str(), 0755);
  return d;
}

// Names on two gateways in one command: the path of the second name makes
// its connection current while the first file's transfer is still opening
// it (its gateway answers the open late). Each file comes from the gateway
// its name was found on, and its transfer record goes there too.
TEST(OzuGetConnections, EachTransferRunsOnTheConnectionOfItsName)
{
  GwsimConfig first = stripedConfig(2, "pdata");
  first.fault("Delay", "0x0500 0x0F00 1 800");
  GwsimFixture a(first.text());
  GwsimFixture b(stripedConfig(2, "pdata").text());
  ASSERT_TRUE(a.running()) << a.stderrText();
  ASSERT_TRUE(b.running()) << b.stderrText();
  std::string fa = randomBytes(300000, 11), fb = randomBytes(300000, 12);
  store(a, "f", fa);
  store(b, "f", fb);
  std::string local = localDir(a);
  std::string open = "open -q -h 127.0.0.1 -p " + std::to_string(b.port()) + " -l alice";
  OzuResult r = runOzu(a, ozuArgs(a, {open + "; get " + local + "/one : A:f " + local + "/two : B:f"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(same(readFile(local + "/one"), fa)) << "A:f from the first gateway";
  EXPECT_TRUE(same(readFile(local + "/two"), fb)) << "B:f from the second gateway";
  auto ja = a.journalLines(), jb = b.journalLines();
  EXPECT_EQ(countLines(ja, "select=0x6000000", "A:/home/alice/f"), 1) << joinLines(ja);
  EXPECT_EQ(countLines(jb, "select=0x6000000", "B:/home/alice/f"), 1) << joinLines(jb);
  EXPECT_EQ(countLines(ja, "select=0x6000000", "B:/home/alice/f"), 0) << joinLines(ja);
}

}  // namespace

namespace {

// One mover of four connects from an address the client's restricted list
// leaves out: that one alone is refused (logged once), the other three
// move their shares and end, and the get fails rather than hang or report
// a short file as done. The next get, with no such mover, succeeds.
TEST(OzuGetMovers, OneRefusedMoverFailsTheGetWhileTheOthersFinish)
{
  for (const char* protocol : {"pdata", "mover"}) {
    SCOPED_TRACE(protocol);
    GwsimConfig cfg = stripedConfig(4, protocol);
    cfg.movers().set("OneFrom", "read 1 127.0.0.2");
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::ofstream(gw.dir() + "/QUOR.conf") << "Restricted Addresses = {\n  Default = {\n    127.0.0.1\n  }\n}\n";
    std::string f = randomBytes(3u << 20, 8);
    store(gw, "f", f);
    std::string local = localDir(gw);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"get " + local + "/f : f; get " + local + "/g : f"}), "", {});
    EXPECT_EQ(r.status, 74) << r.out << r.err;
    EXPECT_FALSE(same(readFile(local + "/f"), f));
    EXPECT_TRUE(same(readFile(local + "/g"), f)) << "the next list read has no refused mover";
    auto j = gw.journalLines();
    EXPECT_EQ(countLines(j, "restricted connection failed from 127.0.0.2"), 1) << joinLines(j);
    // A parallel-data mover may have all its bytes in the socket's buffers
    // before it is refused: only the client knows they never arrived.
    // Through the mover protocol the refused one's exchange fails at once.
    if (std::string(protocol) == "mover")
      EXPECT_EQ(linesWithAll(j, {"fn=0x1207", "onefrom=127.0.0.2 broken=1"}).size(), 1u) << joinLines(j);
    else
      EXPECT_EQ(countLines(j, "fn=0x1207", "onefrom=127.0.0.2"), 1) << joinLines(j);
  }
}

}  // namespace

namespace {

// Files whose data lies on tape only: each open waits out its volume's
// recall (a minute and more, shortened by the library's clock in gwsim),
// and the get succeeds. With one transfer at a time the recalls come in
// the order of the names, each on its own volume; afterwards the files are
// on disk and a second get waits for no recall.
TEST(OzuGetTape, GetWaitsOutTheRecallOfEachVolumeInTurn)
{
  ScopedEnv env{"QUOR_TEST_TIMESCALE"};
  env.set("QUOR_TEST_TIMESCALE", "1000");
  GwsimConfig c = stripedConfig(1, "pdata");
  c.server().set("StageDelay", 600000);
  c.section("Recall").set("Volume", "VOL002 90000");
  const char* volumes[] = {"VOL003:4", "VOL001:7", "VOL002:1"};
  for (int i = 0; i < 3; ++i)
    c.file("/home/alice/t" + std::to_string(i))
        .set("Size", 200000 + i)
        .set("Tape", volumes[i])
        .set("Uid", 1001)
        .set("Mode", "0644");
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::vector<std::string> data;
  for (int i = 0; i < 3; ++i) {
    data.push_back(randomBytes(size_t(200000 + i), unsigned(30 + i)));
    store(gw, "t" + std::to_string(i), data.back());
  }
  std::string local = localDir(gw);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"lcd " + local + "; mget -N -X 1 t0 t1 t2"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(same(readFile(local + "/t" + std::to_string(i)), data[size_t(i)])) << i;
  auto j = gw.journalLines();
  std::vector<std::string> order;
  for (const std::string& l : linesWithAll(j, {"fn=0x0f00", " staged"})) {
    size_t at = l.find(" recall=");
    order.push_back(at == std::string::npos ? "?" : l.substr(at + 8, 6));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"VOL003", "VOL001", "VOL002"})) << joinLines(j);

  OzuResult again = runOzu(gw, ozuArgs(gw, {"get " + local + "/again : t1"}));
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(same(readFile(local + "/again"), data[1]));
  auto j2 = gw.journalLines();
  EXPECT_EQ(countLines(j2, "fn=0x0f00", " recall="), 3) << "on disk now: no fourth recall\n" << joinLines(j2);
}

}  // namespace

namespace {

std::set<std::string> linesOf(const std::string& path)
{
  std::set<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);)
    out.insert(l);
  return out;
}

// At a terminal, a get whose gateway answers slowly shows the progress
// line while the transfer runs, and the line is wiped (overwritten with
// blanks) before the transfer's own line is written.
TEST(OzuGetTerminal, ProgressLineShowsAndIsClearedAtTheEnd)
{
  GwsimConfig c = stripedConfig(2, "pdata");
  c.fault("Delay", "0x0500 0x1207 1 600000");
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string f = randomBytes(3u << 20, 21);
  store(gw, "f", f);
  std::string local = localDir(gw);
  auto p = startOzuOnPty(gw, ozuArgs(gw, {"get " + local + "/f : f"}), {"TERM=vt100"});
  // The reply held until the progress line has shown the bytes in flight.
  EXPECT_TRUE(p->waitFor("\rActive:   1, Queued     0 [In-flight: 3.15MB Xferred: "))
      << testing::PrintToString(p->screen);
  gw.releaseDelays();
  ASSERT_TRUE(p->waitFor("get  '")) << p->screen;
  EXPECT_EQ(p->finish(), 0) << p->screen;
  EXPECT_TRUE(same(readFile(local + "/f"), f));
  const std::string& s = p->screen;
  size_t done = s.find("get  '");
  ASSERT_NE(done, std::string::npos) << s;
  // Before the transfer's line: a carriage return, as many blanks as the
  // last progress line showed characters, and the carriage return that
  // brings the cursor back.
  size_t wipe = s.rfind("\r ", done);
  size_t last = s.rfind("\rActive:", wipe);
  ASSERT_NE(last, std::string::npos) << testing::PrintToString(s);
  size_t blanks = s.find_first_not_of(' ', wipe + 1);
  EXPECT_EQ(s[blanks], '\r') << testing::PrintToString(s);
  std::string shownText = s.substr(last + 1, wipe - last - 1);
  shownText.erase(shownText.find_last_not_of(" \r") + 1);
  EXPECT_GE(blanks - wipe - 1, shownText.size()) << testing::PrintToString(s);
}

// What a terminal shows on the line that holds at: each carriage return
// takes the cursor back to the line's start, where the next text writes
// over the old.
std::string shownLine(const std::string& screen, size_t at)
{
  size_t from = screen.rfind('\n', at);
  from = from == std::string::npos ? 0 : from + 1;
  size_t to = screen.find('\n', at);
  std::string line;
  size_t col = 0;
  for (size_t i = from; i < (to == std::string::npos ? screen.size() : to); ++i) {
    if (screen[i] == '\r') {
      col = 0;
      continue;
    }
    if (col < line.size())
      line[col] = screen[i];
    else
      line += screen[i];
    ++col;
  }
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

// Ctrl-C while the progress line shows: the interrupt's line stands alone,
// with nothing of the progress line after it.
TEST(OzuGetTerminal, AnInterruptLeavesNoTailOfTheProgressLine)
{
  GwsimConfig c = stripedConfig(2, "pdata");
  c.fault("Delay", "0x0500 0x1207 1 600000");
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  store(gw, "f", randomBytes(3u << 20, 22));
  std::string local = localDir(gw);
  auto p = startOzuOnPty(gw, ozuArgs(gw, {"get " + local + "/f : f"}), {"TERM=vt100"});
  ASSERT_TRUE(p->waitFor("\rActive:")) << testing::PrintToString(p->screen);
  ASSERT_TRUE(interruptReported(*p)) << testing::PrintToString(p->screen);
  gw.releaseDelays();
  p->finish();
  const std::string& s = p->screen;
  size_t at = s.find("*** interrupted ***");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(shownLine(s, at), "*** interrupted ***") << testing::PrintToString(s);
}

// A transfer that fails while the progress line shows (the gateway holds
// the list read's reply, then refuses it): the error line stands alone,
// with nothing of the progress line after it.
TEST(OzuGetTerminal, AFailedTransfersLineLeavesNoTailOfTheProgressLine)
{
  GwsimConfig c = stripedConfig(2, "pdata");
  c.fault("Delay", "0x0500 0x1207 1 600000");
  c.fault("Error", "0x0500 0x1207 1 -5");
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  store(gw, "f", randomBytes(3u << 20, 23));
  std::string local = localDir(gw);
  auto p = startOzuOnPty(gw, ozuArgs(gw, {"get " + local + "/f : f"}), {"TERM=vt100"});
  ASSERT_TRUE(p->waitFor("\rActive:")) << testing::PrintToString(p->screen);
  gw.releaseDelays();
  ASSERT_TRUE(p->waitFor(" on transfer. ")) << testing::PrintToString(p->screen);
  p->finish();
  const std::string& s = p->screen;
  size_t at = s.find("*** get: Error ");
  ASSERT_NE(at, std::string::npos) << testing::PrintToString(s);
  // The progress line shown last is blanked before the error line, which
  // on a short path would otherwise end in its tail.
  size_t shown = s.rfind("\rActive:", at);
  ASSERT_NE(shown, std::string::npos) << testing::PrintToString(s);
  EXPECT_NE(s.substr(shown + 1, at - shown - 1).find("\r "), std::string::npos) << testing::PrintToString(s);
  const std::string line = shownLine(s, at);
  const std::string tail = " from A:/home/alice/f";
  ASSERT_GE(line.size(), tail.size()) << line;
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << testing::PrintToString(s);
}

// An interrupt during an mget of 200 files stops the queueing: files not
// yet begun are never fetched, the ones in flight end whole, and the shell
// has exactly the descriptors open that it had before the command.
TEST(OzuGetTerminal, InterruptDuringMgetStopsQueueingAndLeavesNothingOpen)
{
  GwsimConfig c = stripedConfig(2, "pdata");
  c.fault("Delay", "0x0500 0x1207 * 60");
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::vector<std::string> data;
  for (int i = 0; i < 200; ++i) {
    data.push_back(randomBytes(size_t(70000 + i), unsigned(100 + i)));
    char name[16];
    snprintf(name, sizeof name, "m%03d", i);
    store(gw, name, data.back());
  }
  std::string local = localDir(gw);
  std::string out = local + "/out";
  mkdir(out.c_str(), 0755);
  writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
  // Real waits: at a thousandth the stall grace after the interrupt is one
  // second, which a loaded machine can take to end the files in flight.
  auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100", "QUOR_TEST_TIMESCALE=1"});
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("!ls /proc/$PPID/fd > " + local + "/before\n");
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("lcd " + out + "\n");
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("mget -N m*\n");
  ASSERT_TRUE(p->waitFor("[A]ll,[Q]uit)")) << p->screen;
  p->type("a\n");
  for (int k = 0; k < 6; ++k)
    ASSERT_TRUE(p->waitFor("get  '")) << testing::PrintToString(p->screen);
  p->type("\x03");
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("!ls /proc/$PPID/fd > " + local + "/after\n");
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("quit\n");
  p->finish();
  std::set<std::string> before = linesOf(local + "/before"), after = linesOf(local + "/after");
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(before, after) << "descriptors the interrupted command left open";
  int fetched = 0;
  for (int i = 0; i < 200; ++i) {
    char name[16];
    snprintf(name, sizeof name, "m%03d", i);
    if (!exists(out + "/" + name))
      continue;
    fetched++;
    EXPECT_TRUE(same(readFile(out + "/" + name), data[size_t(i)])) << name << " ended whole\n" << p->screen;
  }
  EXPECT_GE(fetched, 6);
  EXPECT_LT(fetched, 200) << "the queueing stopped";
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "select=0x6000000"), fetched) << "one record per file fetched";
}

}  // namespace

namespace {

// Two files compared a block at a time, without holding either whole.
bool sameFiles(const std::string& a, const std::string& b)
{
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y)
    return false;
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), std::streamsize(p.size()));
    y.read(q.data(), std::streamsize(q.size()));
    if (x.gcount() != y.gcount() || memcmp(p.data(), q.data(), size_t(x.gcount())) != 0)
      return false;
    if (x.gcount() == 0)
      return true;
  }
}

void storeRandom(const GwsimFixture& gw, const std::string& name, size_t size, unsigned seed)
{
  std::ofstream o(gw.rootDir() + "/home/alice/" + name, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> block(1 << 17);
  for (size_t done = 0; done < size;) {
    for (uint64_t& w : block)
      w = rng();
    size_t n = std::min(size - done, block.size() * 8);
    o.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
    done += n;
  }
}

// 100 MiB through eight stripes of the mover protocol and through one
// parallel-data mover: many pool cycles and list reads, identical bytes.
TEST(OzuGetSlow, HundredMiBComesBackIdentical)
{
  struct Case {
    int width;
    const char* protocol;
  } cases[] = {{1, "pdata"}, {8, "mover"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " width " + std::to_string(c.width));
    GwsimConfig cfg = stripedConfig(c.width, c.protocol);
    cfg.server().set("max_mbytes_per_iod", 32);
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    storeRandom(gw, "big", 100u << 20, unsigned(c.width));
    std::string local = localDir(gw);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"get " + local + "/big : big"}), "", {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(sameFiles(local + "/big", gw.rootDir() + "/home/alice/big"));
    auto j = gw.journalLines();
    EXPECT_EQ(countLines(j, "fn=0x1207", " movers=" + std::to_string(c.width) + " moved=33554432"), 3)
        << joinLines(j);
    EXPECT_EQ(countLines(j, "select=0x6000000", "?104857600?"), 1) << joinLines(j);
  }
}

// A width-16 get of 256 MiB through gwsim's memory store: its pool is
// bounded by a total, so ozu's peak memory stays within 96 MiB where two
// 8 MiB buffers per stripe took 256 MiB; QUOR_IO_POOLSIZE raises the
// bound, and the pool grows with it; a setting that is no size is named
// and the default kept. (A put fills its pool only as far as the movers
// ask, under 48 MiB at this width either way.) The sink is a device that
// takes its buffers whole (/dev/zero drops what it is given); the null
// device and files take small ones.
TEST(OzuPoolSlow, WidthSixteenGetStaysWithinThePoolBound)
{
  GwsimConfig cfg = aliceConfig();
  cfg.server().set("startupCOS", 4);
  cfg.cos(4).set("Name", "wide").set("StripeWidth", 16);
  cfg.movers().set("Store", "memory").set("PacketSize", 1 << 20);
  GwsimFixture gw(cfg.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  storeRandom(gw, "big", 256u << 20, 16);
  ozuHome(gw);
  struct Case {
    const char* what;
    std::vector<std::string> env;
    long lowKb, highKb;
    bool warned;
  } cases[] = {
      {"default bound", {}, 0, 96 << 10, false},
      {"bound raised", {"QUOR_IO_POOLSIZE=256m"}, 200 << 10, 400 << 10, false},
      {"no size", {"QUOR_IO_POOLSIZE=lots"}, 0, 96 << 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"get /dev/zero : big"}), "", c.env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GE(r.maxRssKb, c.lowKb);
    EXPECT_LE(r.maxRssKb, c.highKb);
    EXPECT_EQ(r.err.find("bad setting for QUOR_IO_POOLSIZE ignored") != std::string::npos, c.warned) << r.err;
  }
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "select=0x6000000", "?268435456?"), 3) << joinLines(j);
}

// A mover that asks for SAN3P: each piece is read from the SAN disk the
// mover names (the client opens it by path) instead of a data connection.
TEST(OzuGetSan3p, PiecesComeThroughTheSanDisk)
{
  GwsimConfig cfg = stripedConfig(2, "mover");
  cfg.section("San3p").set("Disk", "@SHORTDIR@/sandisk").set("BlockSize", 512).set("Block", 2).set("BlockOffset", 100);
  GwsimFixture gw(cfg.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  {
    std::ofstream disk(gw.shortDir() + "/sandisk", std::ios::binary);
    disk << std::string(4u << 20, '\0');
  }
  std::string f = randomBytes((1u << 20) + 4097, 40);
  store(gw, "f", f);
  std::string local = localDir(gw);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"get " + local + "/f : f"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(same(readFile(local + "/f"), f));
  // The bytes went by the disk: from the area's start, each 64 KiB block a
  // device block past the one before.
  std::string disk = readFile(gw.shortDir() + "/sandisk");
  ASSERT_GE(disk.size(), 1024 + 100 + f.size() + f.size() / 65536 * 512);
  for (size_t at = 0; at < f.size(); at += 65536) {
    size_t n = std::min<size_t>(65536, f.size() - at);
    EXPECT_TRUE(same(disk.substr(1024 + 100 + at + at / 65536 * 512, n), f.substr(at, n))) << at;
  }
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "fn=0x1207", " movers=2 moved=" + std::to_string(f.size())), 1) << joinLines(j);
}

// A 5 GiB stored file, sparse, with data across the 4 GiB mark and at its
// end: the copy is 5 GiB long, its data identical, its holes still holes
// (the offsets past 2^32 are neither cut nor wrapped).
TEST(OzuGetSparse, FiveGiBAcrossFourGiB)
{
  GwsimFixture gw(stripedConfig(2, "pdata").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  const uint64_t total = 5ull << 30, across = (4ull << 30) - (512u << 10);
  std::string head = randomBytes(70000, 50), middle = randomBytes(1u << 20, 51), tail = randomBytes(65536, 52);
  std::string path = gw.rootDir() + "/home/alice/sparse";
  {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
    ASSERT_EQ(pwrite(fd, middle.data(), middle.size(), off_t(across)), ssize_t(middle.size()));
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), off_t(total - tail.size())), ssize_t(tail.size()));
    close(fd);
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  if (uint64_t(st.st_blocks) * 512 >= (1ull << 30))
    GTEST_SKIP() << "the file system keeps no holes";
  std::string local = localDir(gw);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"get " + local + "/sparse : sparse"}), "", {});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string copy = local + "/sparse";
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), total);
  EXPECT_LT(uint64_t(st.st_blocks) * 512, 256ull << 20) << "the holes stay holes";
  int fd = open(copy.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto at = [&](uint64_t off, size_t n) {
    std::string s(n, '\0');
    EXPECT_EQ(pread(fd, s.data(), n, off_t(off)), ssize_t(n));
    return s;
  };
  EXPECT_TRUE(same(at(0, head.size()), head));
  EXPECT_TRUE(same(at(across, middle.size()), middle)) << "the data across 2^32";
  EXPECT_TRUE(same(at(total - tail.size(), tail.size()), tail)) << "the data at the end";
  EXPECT_EQ(at(3ull << 30, 4096), std::string(4096, '\0'));
  EXPECT_EQ(at(across + middle.size() + 12345, 4096), std::string(4096, '\0'));
  off_t hole = lseek(fd, off_t(head.size()), SEEK_HOLE);
  EXPECT_GE(hole, off_t(head.size()));
  EXPECT_LT(hole, off_t(across)) << "a hole before the data across 2^32";
  close(fd);
  auto j = gw.journalLines();
  EXPECT_GE(countLines(j, "fn=0x1207", " gap="), 2) << joinLines(j);
  EXPECT_EQ(countLines(j, "select=0x6000000", "?5368709120?"), 1) << joinLines(j);
}

}  // namespace

namespace {

// The get family's answers to unusual words: the usage text, ignored
// options, a pair whose pattern is ambiguous or matches nothing, a
// directory, update mode into a pipe, an empty here-document, a stored
// file of no bytes. Each row: the command, its exit code, a text it must
// show, and the local files that must (+) or must not (-) exist after it.
TEST(OzuGetWords, UsageWarningsAndRefusals)
{
  GwsimFixture gw(stripedConfig(1, "pdata").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  store(gw, "f", "the f file\n");
  store(gw, "b1", "b one\n");
  store(gw, "b2", "b two\n");
  store(gw, "empty", "");
  mkdir((gw.rootDir() + "/home/alice/dir").c_str(), 0755);
  std::string local = localDir(gw);
  struct Row {
    std::string line;
    int status;
    std::string text;
    std::vector<std::string> files;  // "+name" exists afterwards, "-name" does not
  } rows[] = {
      {"get", 0, "Usage: g[et] [-A] [-B | -b] [-C] [-c on|off] [-F on|off] [-h] [-N] [-o] \n", {}},
      {"recv", 0, "  or\n    rec[v] [-A] [-B | -b] [-C] [-c on|off] [-F on|off] [-h] [-N] [-L ofs path] [-o]\n",
       {}},
      {"get -o f", 0, "Unknown option or missing argument: 'o' ignored", {"+f"}},
      {"get -n f", 0, "Unknown option ignored: n", {"+f"}},
      {"get a : b*", 64, "*** Ambiguous path: b*", {"-a", "-b1", "-b2"}},
      {"get a : zz*", 64, "*** No such file: zz*", {"-a"}},
      {"get dir", 0, "*** Warning: `dir' is a directory - ignored", {"-dir"}},
      {"get -U - : f", 0, "*** WARNING: cget (or get -U) is disabled for piped output files.", {}},
      {"mget <<END", 0, "", {}},
      {"get empty", 0, "get  '", {"+empty"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    std::string input = row.line.find("<<END") != std::string::npos ? "END\n" : "";
    OzuResult r = runOzu(gw, ozuArgs(gw, {"lcd " + local + "; " + row.line}), input);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(row.text), std::string::npos) << r.out << r.err;
    for (const std::string& f : row.files) {
      EXPECT_EQ(exists(local + "/" + f.substr(1)), f[0] == '+') << f;
      if (f[0] == '+')
        unlink((local + "/" + f.substr(1)).c_str());
    }
    EXPECT_EQ(countLines(gw.journalLines(), "select=0x6000000", "?-"), 0) << "no failed transfer";
  }
  struct stat st;
  EXPECT_EQ(stat((local + "/empty").c_str(), &st), -1) << "removed by its row";
}

// hashcreate and hashverify read their own options: -H names a digest for
// hashcreate alone, -X (with a value) is taken by both, and a bad -H name
// says where the valid ones are. The local side of both is /dev/null, and
// their transfer records name it so.
TEST(OzuGetWords, DigestCommandsTakeTheirOwnOptions)
{
  GwsimFixture gw(stripedConfig(1, "pdata").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  std::ofstream(local + "/f") << "digest me\n";
  OzuResult put = runOzu(gw, ozuArgs(gw, {"put -c on -H md5 " + local + "/f : f"}));
  ASSERT_EQ(put.status, 0) << put.out << put.err;
  struct Row {
    std::string line;
    int status;
    std::string text;
  } rows[] = {
      // md5 is no option of hashverify's: -H is refused and md5 is a name.
      {"hashverify -H md5 f", 72, "Unknown option or missing argument: 'H' ignored"},
      {"hashverify -X 1 f", 0, "/home/alice/f: (md5) OK"},
      {"hashcreate -X 1 -H sha1 f", 0, "(sha1) /home/alice/f"},
      {"hashcreate -H bogus f", 64,
       "*** unrecognized -H argument \"bogus\". Issue command with no args to see valid checksum types\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    OzuResult r = runOzu(gw, ozuArgs(gw, {row.line}));
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(row.text), std::string::npos) << r.out << r.err;
  }
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "select=0x6000000", "?HL?0?"), 3) << joinLines(j);
  EXPECT_EQ(countLines(j, "select=0x6000000", "?/dev/null?A:/home/alice/f?"), 3) << joinLines(j);
  EXPECT_EQ(countLines(j, "select=0x6000000", "pipe command"), 0) << joinLines(j);
}

// A digest command refused where reads are disabled leaves nothing of
// itself behind: the next get, on a connection whose site allows reads,
// fetches the file rather than its digest.
TEST(OzuGetWords, RefusedDigestCommandLeavesTheNextGetPlain)
{
  GwsimFixture off(aliceConfig().text());
  GwsimFixture on(aliceConfig().text());
  ASSERT_TRUE(off.running()) << off.stderrText();
  ASSERT_TRUE(on.running()) << on.stderrText();
  store(on, "f", "fetch me\n");
  std::string local = localDir(off);
  // The second connection is named "localhost", which no site stanza names.
  writeFile(off, off.dir() + "/home/.netrc",
            "machine 127.0.0.1 login alice password wonderland\n"
            "machine localhost login alice password wonderland\n");
  writeFile(off, off.dir() + "/ozurc",
            "readsoff:\n  host 127.0.0.1\n  port " + std::to_string(off.port()) +
                "\n  disable_gets on\n  read_disable_msg 'reads are off here'\n");
  OzuResult r = runOzu(off, ozuArgs(off, {"hashcreate f; open -q -A combo -d b -h localhost -p " +
                                              std::to_string(on.port()) + " -l alice; get " + local + "/f : f"}));
  EXPECT_NE((r.out + r.err).find("reads are off here"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(readFile(local + "/f"), "fetch me\n") << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("(md5)"), std::string::npos) << r.out << r.err;
}

// mget asks per file: answered Quit (or Ctrl-C) at the second it
// retrieves the first alone; answered All at the first it asks no more. cget leaves a local
// file whose time equals the stored file's last write, and replaces one
// that differs.
TEST(OzuGetWords, MgetAnswersAndCgetTimes)
{
  GwsimFixture gw(stripedConfig(1, "pdata").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  for (const char* n : {"q1", "q2", "q3"})
    store(gw, n, std::string("stored ") + n + "\n");
  std::string local = localDir(gw);
  writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
  {
    auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type("lcd " + local + "\n");
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    for (const char* quit : {"q\n", "\x03"}) {
      SCOPED_TRACE(*quit == 'q' ? "Quit" : "Ctrl-C");
      p->type("mget q1 q2 q3\n");
      ASSERT_TRUE(p->waitFor("mget '/home/alice/q1'? ([Y]es,[N]o,[A]ll,[Q]uit)")) << p->screen;
      p->type("y\n");
      ASSERT_TRUE(p->waitFor("mget '/home/alice/q2'? ([Y]es,[N]o,[A]ll,[Q]uit)")) << p->screen;
      p->type(quit);
      ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
      EXPECT_TRUE(exists(local + "/q1")) << p->screen;
      EXPECT_FALSE(exists(local + "/q2"));
      EXPECT_FALSE(exists(local + "/q3"));
      unlink((local + "/q1").c_str());
    }
    p->type("mget q1 q2 q3\n");
    ASSERT_TRUE(p->waitFor("[A]ll,[Q]uit)")) << p->screen;
    p->type("a\n");
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type("quit\n");
    EXPECT_EQ(p->finish(), 0) << p->screen;
    for (const char* n : {"q1", "q2", "q3"})
      EXPECT_EQ(readFile(local + "/" + n), std::string("stored ") + n + "\n");
    EXPECT_EQ(countText(p->screen, "([Y]es,[N]o,[A]ll,[Q]uit)"), 5) << "All asks no more\n" << p->screen;
  }

  struct stat st;
  ASSERT_EQ(stat((gw.rootDir() + "/home/alice/q1").c_str(), &st), 0);
  std::ofstream(local + "/q1") << "local one\n";
  std::ofstream(local + "/q2") << "local two\n";
  struct utimbuf same = {st.st_mtime, st.st_mtime}, other = {st.st_mtime - 3600, st.st_mtime - 3600};
  ASSERT_EQ(utime((local + "/q1").c_str(), &same), 0);
  ASSERT_EQ(utime((local + "/q2").c_str(), &other), 0);
  OzuResult c = runOzu(gw, ozuArgs(gw, {"lcd " + local + "; cget q1 q2"}));
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_EQ(readFile(local + "/q1"), "local one\n") << "same time: left alone";
  EXPECT_EQ(readFile(local + "/q2"), "stored q2\n") << "another time: replaced";
}

}  // namespace

namespace {

// Files of two size classes fetched with one worker at most: each class is
// served (the command ends with every file whole), and never are two
// stored files open at once, whichever class a waiting file belongs to.
TEST(OzuGetQueues, EveryClassIsServedWithinTheWorkerLimit)
{
  GwsimConfig c = stripedConfig(2, "pdata");
  c.section("XferConcurrency").set("Size", "0 1048576 8").set("Size", "1048577 0 2");
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::vector<std::string> names;
  std::vector<std::string> data;
  for (int i = 0; i < 3; ++i) {
    for (size_t size : {size_t(1000 + i), size_t((3u << 20) + i)}) {
      names.push_back((size < 4096 ? "s" : "b") + std::to_string(i));
      data.push_back(randomBytes(size, unsigned(60 + names.size())));
      store(gw, names.back(), data.back());
    }
  }
  std::string local = localDir(gw);
  struct Case {
    const char* limit;
    int most;  // stored files open at once, at most
  } cases[] = {{"-X 1", 1}, {"", 6}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.limit);
    std::string dir = local + "/x" + std::to_string(k.most);
    mkdir(dir.c_str(), 0755);
    std::string cmd = "lcd " + dir + "; mget -N " + k.limit;
    for (const std::string& n : names)
      cmd += " " + n;
    size_t before = gw.journalLines().size();
    OzuResult r = runOzu(gw, ozuArgs(gw, {cmd}), "", {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (size_t i = 0; i < names.size(); ++i)
      EXPECT_TRUE(same(readFile(dir + "/" + names[i]), data[i])) << names[i];
    auto j = gw.journalLines();
    int open = 0, most = 0, opened = 0;
    for (size_t i = before; i < j.size(); ++i) {
      // The start-up's look for the user's rc file in the store is no file of the get.
      if (j[i].find("path=/home/alice/.ozurc ") != std::string::npos)
        continue;
      if (j[i].find("fn=0x0f00 ") != std::string::npos && j[i].find("path=/home/alice/") != std::string::npos) {
        most = std::max(most, ++open);
        opened++;
      } else if (j[i].find("fn=0x0308 ") != std::string::npos) {
        open--;
      }
    }
    EXPECT_EQ(opened, 6) << joinLines(j);
    EXPECT_LE(most, k.most) << joinLines(j);
  }
}

}  // namespace
