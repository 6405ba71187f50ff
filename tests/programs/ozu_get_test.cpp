// ozu's get family end to end against gwsim: stored files come back byte
// for byte through the movers (both message forms, several stripe widths),
// through the gateway in firewall mode, into pipes and standard output;
// every file writes one transfer record; mover faults and local write
// failures end in their errors and never in a short file reported as done.
#include <gtest/gtest.h>
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gwsim_config.h"
#include "test_data.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

// After a transfer given up at the prompt for a wait that was not the
// gateway's: the next command runs on the gateway, the session ends with
// the given-up transfer's 74, and nothing called the gateway silent.
void expectGatewayKept(const GwsimFixture &gw, PtyProcess &p)
{
  ASSERT_TRUE(p.waitFor("ozu> ")) << p.screen;
  int lists = countLines(gw.journalLines(), "fn=0x0f02");
  p.type("ls\n");
  ASSERT_TRUE(p.waitFor("ozu> ")) << p.screen;
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x0f02"), lists + 1) << "ls ran on the gateway\n" << p.screen;
  p.type("quit\n");
  EXPECT_EQ(p.finish(), 74) << p.screen;
  for (const char *wrong : {"No answer from the gateway", "The gateway is not answering"})
    EXPECT_EQ(p.screen.find(wrong), std::string::npos) << p.screen;
}

// Compares without printing the bytes of a failure.
bool same(const std::string& a, const std::string& b) { return a == b; }

// Entries of dir whose names start with a dot: a transfer's temporaries.
int countHidden(const std::string& dir)
{
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] == '.' && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        ++n;
    closedir(d);
  }
  return n;
}

bool exists(const std::string& path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

using ::stripedConfig;
// stripedConfig, with the given stripe length (a row) and mover packet size.
GwsimConfig stripedConfig(int width, const char* protocol, long long stripeLength, long long packetSize)
{
  GwsimConfig c = stripedConfig(width, protocol);
  c.cos(4).set("StripeLength", stripeLength);
  c.movers().set("PacketSize", packetSize);
  return c;
}

std::string stripedGateway(int width, const char* protocol) { return stripedConfig(width, protocol).text(); }

// Puts a stored file of alice's (the host file under the root).
void store(const GwsimFixture& gw, const std::string& name, const std::string& data)
{
  std::string dir = gw.rootDir() + "/home/alice";
  std::ofstream(dir + "/" + name, std::ios::binary) << data;
}

// alice's HOME for ozu (her password in .netrc) and the local directory
// files are fetched into.
std::string localDir(const GwsimFixture& gw)
{
  ozuHome(gw);
  std::string d = gw.dir() + "/local";
  mkdir(d.c_str(), 0755);
  return d;
}

// Runs line at debug level 3: it succeeds, and its pool has that many
// buffers.
void expectPoolOf(const GwsimFixture& gw, const std::string& line, int buffers)
{
  OzuResult r = runOzu(gw, ozuArgs(gw, {"debug 3; " + line}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("/debug/allocating " + std::to_string(buffers) + " buffers for xfer\n"),
            std::string::npos)
      << r.out << r.err;
}

struct GetCase {
  int width;
  const char* protocol;
};

class OzuGetRoundTrip : public ::testing::TestWithParam<GetCase> {};

// Every size that sits at a page or buffer edge comes back identical; one
// transfer record per file; each list read brings as many movers as the
// class's stripes.
TEST_P(OzuGetRoundTrip, EverySizeComesBackIdentical)
{
  const GetCase c = GetParam();
  GwsimFixture gw(stripedGateway(c.width, c.protocol));
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  const long page = sysconf(_SC_PAGESIZE);
  const std::vector<size_t> sizes = {0,           1,       size_t(page - 1), size_t(page + 1),
                                     8u << 20,    (16u << 20) + 1};
  std::string cmd;
  std::string local = localDir(gw);
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string name = "s" + std::to_string(i);
    store(gw, name, randomBytes(sizes[i], unsigned(i + 7 * c.width)));
    cmd += "get " + local + "/" + name + " : " + name + "; ";
  }
  OzuResult r = runOzu(gw, ozuArgs(gw, {cmd}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto j = gw.journalLines();
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string name = "s" + std::to_string(i);
    EXPECT_TRUE(same(readFile(local + "/" + name), readFile(gw.rootDir() + "/home/alice/" + name)))
        << name << " of " << sizes[i] << " bytes";
    EXPECT_EQ(countLines(j, "select=0x6000000", "?A:/home/alice/" + name + "?"), 1) << name;
  }
  // The 16 MiB file: one list read, one mover per stripe.
  EXPECT_EQ(countLines(j, "fn=0x1207", " len=16777217 movers=" + std::to_string(c.width) +
                                           " moved=16777217"),
            1)
      << joinLines(j);
}

INSTANTIATE_TEST_SUITE_P(WidthsAndForms, OzuGetRoundTrip,
                         ::testing::Values(GetCase{1, "pdata"}, GetCase{4, "pdata"},
                                           GetCase{8, "pdata"}, GetCase{1, "mover"},
                                           GetCase{4, "mover"}, GetCase{8, "mover"}),
                         [](const ::testing::TestParamInfo<GetCase>& i) {
                           return std::string(i.param.protocol) + "_w" +
                                  std::to_string(i.param.width);
                         });

// A file smaller than one block leaves most stripes without data; their
// movers still connect, and here each is accepted only after the file's
// bytes are all placed. The thread serving such a late mover must end
// before the file's transfer record is released: one that outlived it
// closed the descriptors of the next file's movers (-22 on a control
// connection, EBADF on a data listen socket, a wrong file) and, under
// AddressSanitizer, shows as a use after free.
TEST(OzuGet, MoversAcceptedLateNeverOutliveTheirFile)
{
  for (const char* protocol : {"mover", "pdata"}) {
    SCOPED_TRACE(protocol);
    GwsimFixture gw(stripedGateway(8, protocol));
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string local = localDir(gw);
    std::string cmd;
    for (int i = 0; i < 4; ++i) {
      std::string name = "t" + std::to_string(i);
      store(gw, name, randomBytes(size_t(i == 3 ? (3u << 20) + 17 : 1 + 999 * i), unsigned(i)));
      cmd += "get " + local + "/" + name + " : " + name + "; ";
    }
    OzuResult r = runOzu(gw, ozuArgs(gw, {cmd}), "", {"OZU_TEST_MOVER_ACCEPT_DELAY_MS=100"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (int i = 0; i < 4; ++i) {
      std::string name = "t" + std::to_string(i);
      EXPECT_TRUE(same(readFile(local + "/" + name), readFile(gw.rootDir() + "/home/alice/" + name)))
          << name;
    }
  }
}

// The value before " KBS" in the transfer line, and the seconds of
// "Transfer time: S seconds" (debug 1); -1 when missing.
double numberBefore(const std::string& text, const std::string& after, const std::string& end)
{
  size_t e = text.find(end);
  if (e == std::string::npos)
    return -1;
  size_t b = after.empty() ? text.rfind(' ', e - 1) + 1 : text.rfind(after, e) + after.size();
  return std::stod(text.substr(b, e - b));
}

// Four movers fill a pool smaller than the file while the pipe it goes to
// is not read for a while: all four wait for buffers at once. That while
// is the transfer's overhead, counted once: the rate is the bytes over the
// time that is left, not 0 (four connections' waits summed pass the whole
// time) and not the bytes over the whole time either. The pipe's reader
// sleeps from the get's start, and a loaded machine takes a while to fill
// the pool: the sleep is long enough that the wait left is still well
// above the bound.
TEST(OzuGet, RateLeavesOutTheTimeEveryMoverWaitedOnce)
{
  GwsimConfig c = aliceConfig();
  c.movers().set("Protocol", "pdata").set("PacketSize", 65536).set("PerAddress", 4);
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  const size_t size = 8u << 20;
  std::string f = randomBytes(size, 21);
  store(gw, "f", f);
  std::string local = localDir(gw);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"verbose; debug 1; get iobufsize=1048576 pwidth=1 \"|sleep 10; cat > " +
                                        local + "/out\" : f"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(same(readFile(local + "/out"), f));
  std::string all = r.out + r.err;
  size_t at = all.find("get  '(| pipe command)'");
  ASSERT_NE(at, std::string::npos) << all;
  std::string line = all.substr(at, all.find('\n', at) - at);
  double kbs = numberBefore(line, "", " KBS");
  double wall = numberBefore(all, "Transfer time: ", " seconds");
  ASSERT_GT(wall, 1.0) << r.out;
  ASSERT_GT(kbs, 0.0) << line;
  double secs = double(size) / (kbs * 1000.0);
  EXPECT_LT(secs, wall - 0.7) << line << "\nover " << wall << " s";
  // Verbose mode shows the whole transfer's time and rate beside it, on
  // the listing only: the logs keep the line as it was.
  ASSERT_NE(line.find(" s elapsed"), std::string::npos) << line;
  double elapsed = numberBefore(line, "", " s elapsed");
  double elapsedKbs = numberBefore(line.substr(line.find(" s elapsed")), "", " KBS");
  EXPECT_GE(elapsed, wall - 0.01) << line;
  EXPECT_NEAR(elapsedKbs, double(size) / elapsed / 1000.0, double(size) / elapsed / 1000.0 * 0.01 + 0.1) << line;
  std::string logged = line.substr(0, line.find(" s elapsed"));
  logged = logged.substr(0, logged.rfind(' '));
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "select=0x2000000", logged), 1) << line << "\n" << joinLines(j);
  EXPECT_EQ(countLines(j, "select=0x2000000", " s elapsed"), 0) << joinLines(j);
}

// More movers than the 64 a transfer serves at once, each with data all
// through a file larger than the pool: the 64 served all come to wait for
// bytes only the others hold. The file fails, saying so, instead of
// waiting for ever; a get and a put through the pool alike. A put sent
// from its file serves any mover at any time, so the 65th is served once
// a slot is free; so is one piece per mover of a get.
TEST(OzuGet, MoversBeyondTheSlotsFailTheFileOrAreServed)
{
  GwsimConfig c = aliceConfig();
  c.movers().set("Protocol", "mover").set("PacketSize", 65536).set("Crowd", "* * 65");
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string local = localDir(gw);
  std::string big = randomBytes(24u << 20, 22), small = randomBytes(65 * 4096, 23);
  store(gw, "big", big);
  store(gw, "small", small);
  std::ofstream(local + "/up", std::ios::binary) << big;
  const std::string says = "the gateway sent more than 64 movers, and the 64 served all wait for data only the "
                           "others hold - transfer aborted";
  const std::vector<std::string> pool = {"OZU_TEST_PUT_SOURCE=pool"};
  for (const char* line : {"get pwidth=1 big", "put pwidth=1 up : up"}) {
    SCOPED_TRACE(line);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"lcd " + local + "; " + line}), "", pool);
    EXPECT_EQ(r.status, 74) << r.out << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.out << r.err;
  }
  OzuResult r = runOzu(gw, ozuArgs(gw, {"lcd " + local + "; get small"}), "", {});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(same(readFile(local + "/small"), small));
  r = runOzu(gw, ozuArgs(gw, {"lcd " + local + "; put pwidth=1 up : whole"}), "", {});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(same(readFile(gw.rootDir() + "/home/alice/whole"), big));
  auto j = gw.journalLines();
  EXPECT_GE(countLines(j, "movers=65"), 4) << joinLines(j);
}

// At debug level 3 each list request's descriptor, each initiator message
// and each parallel-data header (a mover's, and a put's own) is dumped
// field by field, two stripes showing as two stripe entries.
TEST(OzuGet, DebugDumpsShowEveryField)
{
  struct Case {
    const char* protocol;
    const char* line;
    std::vector<std::string> shows;
  } cases[] = {
      {"mover", "get f",
       {"IOD contents\n", "  Function........... 1 (QUOR_IOD_READ)\n", "  SrcDescLength....... 1\n",
        "  SinkDescLength...... 1\n", "srcsink descriptor 0\n", "   srcsink[0] Flags...... ",
        "     Flags.............. 0x00004020\n         QUOR_IOD_XFEROPT_IP\n         QUOR_IOD_COND_CTRL_ADDR\n",
        "     Length............. 70000\n", "     ServerDefined...... 0\n",
        "  IOD Address Type: ......... 11 (CLIENTFILE_ADDRESS)\n", "     FileDes............ ",
        "     FileOffset......... 0\n", "  IOD Address Type: ......... 9 (STRIPE_ADDRESS)\n",
        "   Stripe entry[0] ---------------\n", "   Stripe entry[1] ---------------\n",
        "     BlockSize.......... 65536\n", "     StripeWidth........ 2\n", "     AddrListLength..... 2\n",
        "  IOD Address Type: ......... 1 (NET_ADDRESS)\n", "     SockTransferID..... ", "     SockOffset......... ",
        "     SockAddr........... 127.0.0.1.", "Transfer Initiation Message - Transfer # 1 Connection ",
        "    Delimiter..(high).. 0x", "             ..(low)..  0x", "    Flags.............. 0x",
        "         MVRPROT_HOLD_RESOURCES = ", "         MVRPROT_ADDR_FOLLOWS = ", "         MVRPROT_COMP_REPLY = ",
        "    Type............... 1\n", "    Offset............. ", "    Length............. ",
        "    BlockSize.......... ", "    StripeWidth........ ", "    TotalLength........ ", "    DevBlkSz........... ",
        "    DevBlkOff.......... ", "    DevCRCAlgo......... 0 (none)\n", "    SecurityTicket..... 0x 00",
        "    CheckSum..(high)... 0x", "    CheckSum..(low).... 0x"}},
      {"pdata", "get f",
       {"INBOUND PDATA  Header - Transfer # 1 Connection ", "    Delimiter..(high).. 0x01234567\n",
        "             ..(low)..  0x89abcdef\n", "    XferID............. ", "    Offset............. ",
        "    Length............. ", "    SecurityTicket..... 0x", "    CheckSum..(high)... 0x",
        "    CheckSum..(low).... 0x"}},
      {"pdata", "put f : g", {"  Function........... 2 (QUOR_IOD_WRITE)\n", "OUTBOUND PDATA  Header - Transfer # "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + ": " + c.line);
    GwsimFixture gw(stripedGateway(2, c.protocol));
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string f = randomBytes(70000, 31);
    store(gw, "f", f);
    std::string local = localDir(gw);
    std::ofstream(local + "/f", std::ios::binary) << f;
    OzuResult r = runOzu(gw, ozuArgs(gw, {"lcd " + local + "; debug 3; " + c.line}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string all = r.out + r.err;
    for (const std::string& t : c.shows)
      EXPECT_NE(all.find(t), std::string::npos) << t;
  }
}

// At debug level 3 the pool says what its buffers and waiting movers do: a
// buffer armed again, its offset in the request worked out by its first
// claim, a mover queued for a buffer not yet armed (the pipe takes nothing
// until the queueing shows, and two buffers cannot hold 8 MB) and woken,
// and a hole fed into a digest as zeros. Below level 3 none of it shows.
// The terminal takes each line as it is written.
TEST(OzuGet, PoolTracesShowAtDebugLevelThree)
{
  GwsimFixture gw(stripedGateway(1, "pdata"));
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string big = randomBytes(8000000, 51);
  store(gw, "big", big);
  std::string local = localDir(gw);
  {
    int fd = open((gw.rootDir() + "/home/alice/sparse").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    std::string part = randomBytes(100000, 52);
    ASSERT_EQ(pwrite(fd, part.data(), part.size(), 0), ssize_t(part.size()));
    ASSERT_EQ(pwrite(fd, part.data(), part.size(), 3 << 20), ssize_t(part.size()));
    bool holes = lseek(fd, 0, SEEK_HOLE) < (3 << 20);
    EXPECT_EQ(fchown(fd, 1001, 100), 0) << "alice's, so that she may set its digest";
    close(fd);
    if (!holes)
      GTEST_SKIP() << "the file system keeps no holes";
  }
  const std::vector<std::string> traces = {
      "/debug/buffer@", ": converted file address ", " to IOD offset ", "\n currentSrcAddr ",
      "ozu_FindBufferWithData: linking in new req entry ", " requestQueue=", " curRequest=", " prevRequest=",
      "ozu_FindBufferWithData: wakeup for theRequest ", " still queued: ",
      "/debug/including gap of ", " bytes in hash checksum. zero bufsize = ", " - adding to ready queue\n"};
  for (int level : {2, 3}) {
    SCOPED_TRACE("debug " + std::to_string(level));
    std::string gate = local + "/go" + std::to_string(level);
    auto p = startOzuOnPty(gw, ozuArgs(gw, {"set iobufsize=1048576; debug " + std::to_string(level) +
                                            "; get \"|while [ ! -e " + gate + " ]; do sleep 0.01; done; cat > " +
                                            local + "/piped\" : big; hashcreate -H md5 sparse"}),
                           {"TERM=vt100"});
    if (level == 3) {
      EXPECT_TRUE(p->waitFor("linking in new req entry")) << p->screen;
    }
    std::ofstream(gate) << "";
    EXPECT_EQ(p->finish(), 0) << p->screen;
    std::string all = shownLines(p->screen) + p->outText + p->errText;
    for (const std::string& t : traces)
      EXPECT_EQ(all.find(t) != std::string::npos, level == 3) << t;
    EXPECT_TRUE(readFile(local + "/piped") == big);
  }
}

// The pair form, a missing name among others, standard output, a pipe, and
// a here-document: each ends where it should.
TEST(OzuGet, PairsStandardOutputPipesAndHereDocuments)
{
  GwsimFixture gw(stripedGateway(2, "pdata"));
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string f = randomBytes(300000, 1), b = randomBytes(5000, 2), c = randomBytes(70000, 3);
  store(gw, "f", f);
  store(gw, "b", b);
  store(gw, "c", c);
  std::string local = localDir(gw);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"get " + local + "/a : b " + local + "/c2 : nosuch; "
                                        "get " + local + "/x : c; get - : f; "
                                        "get \"|cat > " + local + "/piped\" : c"}));
  EXPECT_EQ(r.status, 72) << "the missing name; the others still come\n" << r.out << r.err;
  EXPECT_TRUE(same(readFile(local + "/a"), b));
  EXPECT_TRUE(same(readFile(local + "/x"), c));
  EXPECT_TRUE(same(readFile(local + "/piped"), c));
  EXPECT_FALSE(exists(local + "/c2"));
  EXPECT_TRUE(r.out.find(f) != std::string::npos) << "f on standard output";
  EXPECT_NE((r.out + r.err).find("*** no such QUOR file: nosuch"), std::string::npos) << r.out << r.err;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "select=0x6000000", "?<stdout>?A:/home/alice/f?"), 1) << joinLines(j);
  EXPECT_EQ(countLines(j, "select=0x6000000", "?(| pipe command)?A:/home/alice/c?"), 1);

  // Standard output alone carries the file: every message goes elsewhere.
  OzuResult o = runOzu(gw, ozuArgs(gw, {"get - : f"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(same(o.out, f)) << o.out.size() << " bytes on standard output\n" << o.err;

  // mget reads its names from the lines after the command.
  OzuResult h = runOzu(gw, ozuArgs(gw, {"lcd " + local + "; mget <<END"}), "b\nc\nEND\n");
  EXPECT_EQ(h.status, 0) << h.out << h.err;
  EXPECT_TRUE(same(readFile(local + "/b"), b));
  EXPECT_TRUE(same(readFile(local + "/c"), c));

  struct Refusal {
    const char* line;
    const char* message;
  } refusals[] = {
      {"get <<", "*** Missing marker string after here-document sentinel (<<)"},
      {"get <<END f", "*** here-document marker must be the last token on the cmd line"},
      {"get x :", "*** Missing QUOR path after x :"},
      {"get -t -O 0:10:0 f", "-t may not be used with -O or -L"},
  };
  for (const Refusal& t : refusals) {
    OzuResult e = runOzu(gw, ozuArgs(gw, {t.line}));
    EXPECT_EQ(e.status, 64) << t.line << "\n" << e.out << e.err;
    EXPECT_NE((e.out + e.err).find(t.message), std::string::npos) << t.line << "\n" << e.out << e.err;
  }
  // An offset file that cannot be opened is said once, with no empty line.
  OzuResult e = runOzu(gw, ozuArgs(gw, {"get -L " + local + "/nosuch " + local + "/pieces : f"}));
  EXPECT_EQ(e.status, 72) << e.out << e.err;
  EXPECT_NE((e.out + e.err).find("*** Error 2 opening offset file: " + local +
                                 "/nosuch\n*** Error(s) reading list of offsets"),
            std::string::npos)
      << e.out << e.err;
  EXPECT_FALSE(exists(local + "/pieces"));
}

// A command that takes every byte and then fails, or is killed, did not
// deliver them: the get fails (exit 74) and says so; the next still runs.
TEST(OzuGet, PipeCommandThatFailsFailsTheGet)
{
  GwsimFixture gw(stripedGateway(2, "pdata"));
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string c = randomBytes(70000, 3);
  store(gw, "c", c);
  std::string local = localDir(gw);
  struct Row {
    std::string command;
    std::string says;
  } rows[] = {
      {"cat > " + local + "/p1; exit 3", "' exited with status 3"},
      {"cat > " + local + "/p2; kill -9 $$", "' was killed by signal 9"},
  };
  for (const Row& t : rows) {
    OzuResult r = runOzu(gw, ozuArgs(gw, {"get \"|" + t.command + "\" : c; get " + local + "/after : c"}));
    EXPECT_EQ(r.status, 74) << t.command << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("*** get: output command '" + t.command + t.says), std::string::npos)
        << r.out << r.err;
    EXPECT_TRUE(same(readFile(local + "/after"), c)) << "the next get still runs";
  }
  OzuResult ok = runOzu(gw, ozuArgs(gw, {"get \"|cat > " + local + "/p3; exit 0\" : c"}));
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_TRUE(same(readFile(local + "/p3"), c));
}

// Through the gateway in firewall mode: the same bytes, no list read.
TEST(OzuGet, FirewallModeReadsThroughTheGateway)
{
  GwsimFixture gw(stripedGateway(4, "pdata"));
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string f = randomBytes((9u << 20) + 123, 9);
  store(gw, "f", f);
  std::string local = localDir(gw);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"firewall -on; get " + local + "/f : f"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(same(readFile(local + "/f"), f));
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "fn=0x1207"), 0) << joinLines(j);
  EXPECT_EQ(countLines(j, "select=0x6000000", "?A:/home/alice/f?"), 1);
}

// Each mover fault ends in an error: exit 74, and the local file it was to
// replace stays as it was, bytes and times, whether bytes were kept from
// the client or only the gateway's word on them was wrong.
TEST(OzuGet, EveryMoverFaultEndsInItsError)
{
  struct Fault {
    const char* rule;
    const char* protocol;
  } faults[] = {
      {"Die = read 1", "pdata"},
      {"Die = read 1", "mover"},
      {"Overstate = read 1 4096", "pdata"},
      {"Overstate = read 1 4096", "mover"},
      {"Status = read 1 -5", "mover"},
      {"BadChecksum = read 1", "pdata"},
      {"BadChecksum = read 1", "mover"},
      {"WrongId = read 1", "mover"},
      {"OutsideWindow = read 1", "pdata"},
      {"OutsideWindow = read 1", "mover"},
      // One message alone is wrong: every byte arrived, yet the mover's
      // word on them cannot be taken.
      {"Understate = read 1 4096", "mover"},
      {"BadCompletion = read 1", "mover"},
      // A mover that leaves between two whole messages, its share unsent.
      {"CloseBetween = read 1", "pdata"},
      {"CloseBetween = read 1", "mover"},
      // A list read that moves nothing and reports no gap: asking again
      // for the same range could go on for ever.
      {"ShortMove = read 1 0", "pdata"},
      {"ShortMove = read 1 0", "mover"},
  };
  for (const Fault& t : faults) {
    SCOPED_TRACE(std::string(t.rule) + " " + t.protocol);
    GwsimConfig cfg = stripedConfig(4, t.protocol);
    std::string rule = t.rule;
    cfg.movers().set(rule.substr(0, rule.find(" = ")), rule.substr(rule.find(" = ") + 3));
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string f = randomBytes(3u << 20, 4);
    store(gw, "f", f);
    struct utimbuf old = {1000000000, 1000000000};
    ASSERT_EQ(utime((gw.rootDir() + "/home/alice/f").c_str(), &old), 0);
    std::string local = localDir(gw);
    std::ofstream(local + "/f", std::ios::binary | std::ios::trunc) << "the copy from before";
    struct utimbuf before = {1200000000, 1200000000};
    ASSERT_EQ(utime((local + "/f").c_str(), &before), 0);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"get -p " + local + "/f : f"}), "", {});
    EXPECT_EQ(r.status, 74) << r.out << r.err;
    // Whatever came, or did not, never takes the local copy's place.
    EXPECT_EQ(readFile(local + "/f"), "the copy from before");
    struct stat ls;
    ASSERT_EQ(stat((local + "/f").c_str(), &ls), 0);
    EXPECT_EQ(ls.st_mtime, 1200000000) << "times are set only after success";
    EXPECT_EQ(countHidden(local), 0) << "no temporary left";
    auto j = gw.journalLines();
    EXPECT_EQ(countLines(j, "select=0x6000000", "?-"), 1) << "one record, with a negative result\n"
                                                           << joinLines(j);
    EXPECT_NE((r.out + r.err).find("Error"), std::string::npos) << r.out << r.err;
  }
}

// A mover that sends its first piece twice moves no byte twice into the
// file: the copy lands on bytes already had, or is dropped once their
// buffer moved on, and the file (or what a pipe gets) is the stored one.
TEST(OzuGet, APieceSentTwiceIsDroppedAndTheFileComesWhole)
{
  for (int width : {1, 4}) {
    for (int packet : {65536, 1 << 20}) {
      SCOPED_TRACE("width " + std::to_string(width) + ", pieces of " + std::to_string(packet));
      GwsimConfig cfg = stripedConfig(width, "mover");
      cfg.movers().set("PacketSize", packet).set("Twice", "read *");
      GwsimFixture gw(cfg.text());
      ASSERT_TRUE(gw.running()) << gw.stderrText();
      std::string f = randomBytes((5u << 20) + 4321, unsigned(17 + width));
      store(gw, "f", f);
      std::string local = localDir(gw);
      OzuResult r = runOzu(gw, ozuArgs(gw, {"set iobufsize=1048576; get " + local + "/f : f; get \"|cat > " +
                                                local + "/piped\" : f"}));
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(same(readFile(local + "/f"), f));
      EXPECT_TRUE(same(readFile(local + "/piped"), f));
      EXPECT_EQ(countHidden(local), 0);
    }
  }
}

// Movers that each stop short: every list read keeps what arrived as one
// run from its start and the next asks for the rest, at one stripe and
// striped (where the other movers' bytes beyond the run are dropped and
// fetched again), in both message forms. The file, the bytes a pipe gets
// and the digest taken in order are those of the stored file.
TEST(OzuGet, ShortListReadsAreFollowedByOnesForTheRest)
{
  struct {
    int width;
    const char* protocol;
    const char* firstRun;  // what the first list read keeps of a 3 MiB file
  } cases[] = {
      {1, "pdata", "100000"}, {1, "mover", "100000"},
      // Each mover's first block and 34464 bytes of its second: the run
      // ends in the first mover's second block.
      {4, "pdata", "296608"}, {4, "mover", "296608"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " " + c.protocol);
    GwsimConfig cfg = stripedConfig(c.width, c.protocol);
    cfg.movers().set("ShortMove", "read * 100000");
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string local = localDir(gw);
    std::string data = randomBytes((3u << 20) + 5, 31);
    std::ofstream(local + "/src", std::ios::binary) << data;
    OzuResult r = runOzu(gw, ozuArgs(gw, {"put -c on -H sha256 " + local + "/src : f; get -c on " + local +
                                          "/f : f; get \"|cat > " + local + "/piped\" : f"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(same(readFile(local + "/f"), data));
    EXPECT_TRUE(same(readFile(local + "/piped"), data));
    EXPECT_NE((r.out + r.err).find("/home/alice/f: (sha256) OK"), std::string::npos) << r.out << r.err;
    auto j = gw.journalLines();
    std::string first = " len=" + std::to_string(data.size()) + " movers=" + std::to_string(c.width) +
                        " moved=" + c.firstRun;
    EXPECT_EQ(countLines(j, "fn=0x1207", first), 2) << joinLines(j);
  }
}

// Three movers share one unstriped address, packet by packet, and each
// stops short, in the first list read or in every one: the reply keeps the
// run from its start and the bytes the others sent past it are never
// waited for, so the get ends whole in both message forms, and soon (a
// program that waits for those bytes is killed at the event budget).
TEST(OzuGet, MoversSharingOneAddressThatStopShortEndWhole)
{
  struct {
    const char* protocol;
    const char* shortMove;
    int shortReads;  // list reads that move 500000 bytes
  } cases[] = {
      {"pdata", "read 1 500000", 1},
      {"mover", "read 1 500000", 1},
      {"pdata", "read * 500000", 41},
      {"mover", "read * 500000", 41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " " + c.shortMove);
    GwsimConfig cfg = aliceConfig();
    cfg.movers().set("Protocol", c.protocol).set("PerAddress", 3).set("ShortMove", c.shortMove);
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string f = randomBytes(20u << 20, 83);
    store(gw, "big", f);
    std::string local = localDir(gw);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"get -N " + local + "/pa : big"}), "", {}, kEventBudgetMs / 1000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(same(readFile(local + "/pa"), f));
    EXPECT_EQ(countHidden(local), 0);
    auto j = gw.journalLines();
    EXPECT_EQ(countLines(j, "fn=0x1207", " movers=3 moved=500000"), c.shortReads) << joinLines(j);
  }
}

// A reply that claims bytes the one mover never sent: once the mover has
// gone the get fails (exit 74) instead of waiting for them or calling the
// short file done.
TEST(OzuGet, ReplyClaimingUnsentBytesFailsOnceTheMoverIsGone)
{
  GwsimConfig cfg = stripedConfig(1, "mover");
  cfg.movers().set("ClaimMore", "read 1 4096");
  GwsimFixture gw(cfg.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string f = randomBytes(3u << 20, 12);
  store(gw, "f", f);
  std::string local = localDir(gw);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"get " + local + "/f : f; get " + local + "/g : f"}), "", {});
  EXPECT_EQ(r.status, 74) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("*** get: Error -5 on transfer. " + local + "/f"), std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(same(readFile(local + "/f"), f));
  EXPECT_TRUE(same(readFile(local + "/g"), f)) << "the next list read is honest";
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "select=0x6000000", "?-5?"), 1) << joinLines(j);
}

// The site's per-request limit (2 MiB) splits a 5 MiB file into three list
// reads, each as wide as the class, and the pieces land in one address
// space: the file comes back identical in both message forms.
TEST(OzuGet, PerRequestLimitSplitsTheFileIntoListReads)
{
  for (const char* protocol : {"pdata", "mover"}) {
    SCOPED_TRACE(protocol);
    GwsimConfig cfg = stripedConfig(4, protocol);
    cfg.server().set("max_mbytes_per_iod", 2);
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string f = randomBytes(5u << 20, 9);
    store(gw, "f", f);
    std::string local = localDir(gw);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"get " + local + "/f : f"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(same(readFile(local + "/f"), f));
    auto j = gw.journalLines();
    EXPECT_EQ(countLines(j, "fn=0x1207", " len=2097152 movers=4 moved=2097152"), 2) << joinLines(j);
    EXPECT_EQ(countLines(j, "fn=0x1207", " len=1048576 movers=4 moved=1048576"), 1) << joinLines(j);
    EXPECT_EQ(countLines(j, "fn=0x1207", ""), 3) << joinLines(j);

    // A piece whose storage and local offsets differ, over several buffers
    // and list reads: every byte lands at its own local address.
    std::string before(8000000, 'x');
    std::ofstream(local + "/piece", std::ios::binary) << before;
    r = runOzu(gw, ozuArgs(gw, {"set iobufsize=1048576; get -O 100000:7:5000000 " + local + "/piece : f"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    before.replace(7, 5000000, f.substr(100000, 5000000));
    EXPECT_TRUE(same(readFile(local + "/piece"), before));
    EXPECT_EQ(countLines(gw.journalLines(), "fn=0x1207", ""), 6);
  }
}

// Movers whose connections come from an address the client's restricted
// list leaves out are refused: the get fails (exit 74, the refusal logged)
// instead of waiting for ever or reporting a short file as done. Without
// the restriction the same movers are let in.
TEST(OzuGet, MoverFromRestrictedAddressIsRefused)
{
  const char onlyLoopback[] = "Restricted Addresses = {\n  Default = {\n    127.0.0.1\n  }\n}\n";
  // In the mover form a refusal logged at once (a gateway round trip) would
  // hold the accepting thread until the list read is answered, while the
  // movers still to be accepted wait for their first answer.
  for (const char* protocol : {"pdata", "mover"}) {
    for (bool restricted : {true, false}) {
      SCOPED_TRACE(std::string(protocol) + (restricted ? " restricted" : " open"));
      GwsimConfig cfg = stripedConfig(4, protocol);
      cfg.movers().set("From", "read 1 127.0.0.2");
      GwsimFixture gw(cfg.text());
      ASSERT_TRUE(gw.running()) << gw.stderrText();
      if (restricted)
        std::ofstream(gw.dir() + "/QUOR.conf") << onlyLoopback;
      std::string f = randomBytes(3u << 20, 6);
      store(gw, "f", f);
      std::string local = localDir(gw);
      OzuResult r = runOzu(gw, ozuArgs(gw, {"get " + local + "/f : f"}), "", {});
      auto j = gw.journalLines();
      if (restricted) {
        EXPECT_EQ(r.status, 74) << r.out << r.err;
        EXPECT_FALSE(same(readFile(local + "/f"), f));
        EXPECT_GE(countLines(j, "restricted connection failed from 127.0.0.2"), 1) << joinLines(j);
      } else {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(same(readFile(local + "/f"), f));
        EXPECT_EQ(countLines(j, "restricted connection failed"), 0) << joinLines(j);
      }
    }
  }
}

// A local disk that fills up: the write waits (30 s steps through the time
// seam) and the file still arrives whole; an I/O error fails it with 74.
TEST(OzuGet, LocalWriteFailuresWaitOrFail)
{
  GwsimFixture gw(stripedGateway(2, "pdata"));
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string f = randomBytes(2u << 20, 5);
  store(gw, "f", f);
  std::string local = localDir(gw);
  OzuResult full = runOzu(gw, ozuArgs(gw, {"get " + local + "/f : f"}), "",
                          {"OZU_TEST_LOCAL_IO_FAULT=28 3"});
  EXPECT_EQ(full.status, 0) << full.out << full.err;
  EXPECT_TRUE(same(readFile(local + "/f"), f));
  EXPECT_NE((full.out + full.err).find("OUT OF SPACE writing local file " + local + "/f"),
            std::string::npos)
      << full.out << full.err;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "select=0x2000000", "OUT OF SPACE writing local file"), 3) << joinLines(j);

  OzuResult again = runOzu(gw, ozuArgs(gw, {"get " + local + "/g : f"}), "",
                           {"OZU_TEST_LOCAL_IO_FAULT=11 5"});
  EXPECT_EQ(again.status, 0) << "EAGAIN is tried again\n" << again.out << again.err;
  EXPECT_TRUE(same(readFile(local + "/g"), f));

  // The errno by its name, as by its number.
  OzuResult eio = runOzu(gw, ozuArgs(gw, {"get " + local + "/h : f"}), "",
                         {"OZU_TEST_LOCAL_IO_FAULT=EIO 1"});
  EXPECT_EQ(eio.status, 74) << eio.out << eio.err;
  EXPECT_NE((eio.out + eio.err).find("*** I/O error 5 on local file " + local + "/h"), std::string::npos)
      << eio.out << eio.err;
  EXPECT_FALSE(same(readFile(local + "/h"), f));

  // A word that names no errno is refused, not taken as no fault.
  OzuResult typo = runOzu(gw, ozuArgs(gw, {"get " + local + "/i : f"}), "",
                          {"OZU_TEST_LOCAL_IO_FAULT=ENOSPACE 2"});
  EXPECT_EQ(typo.status, 70) << typo.out << typo.err;
  EXPECT_NE(typo.err.find("*** OZU_TEST_LOCAL_IO_FAULT=\"ENOSPACE 2\": \"ENOSPACE\" is no errno number or name"),
            std::string::npos)
      << typo.err;
}

// A local file system that reports at the close that it could not write
// the copy back (as NFS does): the get fails and says so. A copy made
// beside the file never takes its place and nothing is left; one written
// in place (-k) is not offered to -t, which could not mend it.
TEST(OzuGet, ACloseThatFailsKeepsTheOldFile)
{
  GwsimFixture gw(stripedGateway(2, "pdata"));
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string f = randomBytes(3u << 20, 9);
  store(gw, "f", f);
  std::string local = localDir(gw);
  const std::string old = "the old file\n";
  writeFile(gw, local + "/old", old);
  struct Case {
    const char* name;  // the local file
    const char* flags;
    const char* left;  // what the get says is left, after the path
    bool keptOld;      // the old file stands as it was
    bool there;        // a file is at the path afterwards
  } cases[] = {
      {"old", "", " removed, the old file is unchanged", true, true},
      {"new", "", " removed", false, false},
      {"inplace", "-k ", " cannot be trusted: its close failed; get it again without -t", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = local + "/" + c.name;
    OzuResult r = runOzu(gw, ozuArgs(gw, {std::string("get ") + c.flags + path + " : f"}), "",
                         {"OZU_TEST_LOCAL_CLOSE_FAULT=5"});
    const std::string said = r.out + r.err;
    EXPECT_EQ(r.status, 74) << said;
    EXPECT_NE(said.find("*** Error 5 on close of local file '" + path + "'"), std::string::npos) << said;
    const std::string left = *c.flags ? "*** get: " + path + c.left : "*** get: partial copy of " + path + c.left;
    EXPECT_NE(said.find(left), std::string::npos) << said;
    if (c.keptOld) {
      EXPECT_TRUE(readFile(path) == old) << "the old file stays";
    }
    EXPECT_EQ(access(path.c_str(), F_OK) == 0, c.there);
  }
  EXPECT_EQ(entriesIn(local), (std::vector<std::string>{"inplace", "old"})) << "no temporary is left";
  struct stat st;
  ASSERT_EQ(stat((local + "/inplace").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 0) << "dated at the epoch, older than the stored file";
  OzuResult ok = runOzu(gw, ozuArgs(gw, {"get " + local + "/old : f"}));
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_TRUE(same(readFile(local + "/old"), f));
}

// Ctrl-C while a get waits for room on a full local disk gives the file
// up and says that the disk was waited for: the gateway answers all along,
// and the next command runs on it. So over movers and from a gateway's own
// file system (whose writer waits for room without a word).
TEST(OzuGet, CtrlCWhileWaitingForRoomSaysTheDiskWasFull)
{
  for (bool lfx : {false, true}) {
    SCOPED_TRACE(lfx ? "lfx" : "movers");
    GwsimConfig cfg = stripedConfig(2, "pdata");
    if (lfx)
      cfg.section("Lfx").set("Root", "@DIR@/lfx");
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    const std::string stored = lfx ? aliceLfxHome(gw) + "/f" : gw.rootDir() + "/home/alice/f";
    ASSERT_FALSE(stored.empty());
    {
      // From a gateway's file system, more than the writer's one buffer.
      std::ofstream(stored, std::ios::binary) << randomBytes(lfx ? 32u << 20 : 2u << 20, 7);
    }
    std::string local = localDir(gw);
    ozuHome(gw);
    writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
    // From a gateway's file system the first write goes through, so that
    // bytes in the copy show the writer at its next, which finds no room.
    auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}),
                           {"TERM=vt100", lfx ? "OZU_TEST_LOCAL_IO_FAULT=28 100000000 1"
                                              : "OZU_TEST_LOCAL_IO_FAULT=28 100000000"});
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type("get " + local + "/f : f\n");
    if (lfx) {
      ASSERT_TRUE(p->waitUntil([&] {
        for (const std::string &e : dotEntriesIn(local)) {
          struct stat st;
          if (stat((local + "/" + e).c_str(), &st) == 0 && st.st_size > 0)
            return true;
        }
        return false;
      })) << p->screen;
    } else {
      ASSERT_TRUE(p->waitFor("OUT OF SPACE writing local file " + local + "/f")) << p->screen;
    }
    ASSERT_TRUE(interruptReported(*p)) << p->screen;
    EXPECT_TRUE(p->waitFor("*** Interrupted while waiting for room on the local disk: 1 transfer given up"))
        << p->screen;
    expectGatewayKept(gw, *p);
    EXPECT_FALSE(same(readFile(local + "/f"), readFile(stored)));
  }
}

// Ctrl-C while a get's bytes come slowly from a gateway's own file system,
// a buffer taking longer to fill than the grace: the data moves, so the
// file ends whole, and nothing calls the gateway silent.
TEST(OzuGet, CtrlCWhileBytesTrickleInLetsTheFileEndWhole)
{
  GwsimConfig cfg = aliceConfig();
  cfg.section("Lfx").set("Root", "@DIR@/lfx").set("TrickleMs", 200);
  GwsimFixture gw(cfg.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  const std::string stored = aliceLfxHome(gw) + "/f";
  ASSERT_FALSE(stored.empty());
  // Past the size sent inline: one buffer of 17 pieces, over three
  // seconds to fill.
  std::ofstream(stored, std::ios::binary) << randomBytes((1u << 20) + (64u << 10), 12);
  std::string local = localDir(gw);
  writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
  auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("get " + local + "/f : f\n");
  ASSERT_TRUE(p->waitUntil([&] { return countLines(gw.journalLines(), "cat=0x1600 fn=0x0100") > 0; })) << p->screen;
  ASSERT_TRUE(interruptReported(*p)) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  EXPECT_TRUE(same(readFile(local + "/f"), readFile(stored))) << p->screen;
  int lists = countLines(gw.journalLines(), "fn=0x0f02");
  p->type("ls\n");
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x0f02"), lists + 1) << "ls ran on the gateway\n" << p->screen;
  p->type("quit\n");
  EXPECT_EQ(p->finish(), 0) << p->screen;
  for (const char *wrong : {"No answer from the gateway", "The gateway is not answering", "given up"})
    EXPECT_EQ(p->screen.find(wrong), std::string::npos) << p->screen;
}

// Ctrl-C while a get waits on its movers, the gateway answering all along:
// of two movers sharing one address the first holds its connection open
// and sends nothing after its first packet, while the second fills every
// buffer it can and waits for one; or the one mover of the address stops
// so, with every buffer free and the list read's reply held back until it
// ends. The file is given up saying that the movers were waited for, the
// old file stays, the gateway is not called silent, and the next commands
// run on the gateway.
TEST(OzuGet, CtrlCWhileWaitingOnMoversSaysTheMoversWereWaitedFor)
{
  const struct {
    int perAddress;
    const char *protocol;  // null: gwsim's default
    unsigned mib;
  } cases[] = {{2, "pdata", 48}, {1, nullptr, 8}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.perAddress) + " mover(s) per address");
    GwsimConfig cfg = aliceConfig();
    cfg.movers().set("PerAddress", c.perAddress).set("Pause", "read 1 600000");
    if (c.protocol != nullptr)
      cfg.movers().set("Protocol", c.protocol);
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    store(gw, "f", randomBytes(c.mib << 20, 84));
    std::string local = localDir(gw);
    std::ofstream(local + "/f", std::ios::binary) << "the copy from before";
    writeFile(gw, ".ozurc", "PS1 = 'ozu> '\n");
    auto p = startOzuOnPty(gw, ozuArgs(gw, {"-q"}), {"TERM=vt100"});
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    p->type("get " + local + "/f : f\n");
    ASSERT_TRUE(p->waitUntil([&] { return countLines(gw.journalLines(), "mover paused") > 0; })) << p->screen;
    // The first mover's packet is in the temporary (and, with two, the
    // second fills the buffers past the one it left, and waits).
    ASSERT_TRUE(p->waitUntil([&] {
      for (const std::string &e : dotEntriesIn(local)) {
        struct stat st;
        if (stat((local + "/" + e).c_str(), &st) == 0 && st.st_size > 0)
          return true;
      }
      return false;
    })) << p->screen;
    ASSERT_TRUE(interruptReported(*p)) << p->screen;
    EXPECT_TRUE(p->waitFor("*** Interrupted while waiting for data from the movers: 1 transfer given up"))
        << p->screen;
    ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
    const int relayed = countLines(gw.journalLines(), "cmd=pwd");
    p->type("pwd\n");
    EXPECT_TRUE(p->waitFor("/home/alice")) << p->screen;
    EXPECT_EQ(countLines(gw.journalLines(), "cmd=pwd"), relayed + 1) << "pwd went to the gateway\n" << p->screen;
    expectGatewayKept(gw, *p);
    EXPECT_EQ(readFile(local + "/f"), "the copy from before");
    EXPECT_EQ(countHidden(local), 0);
  }
}

// Buffers as small as a stripe block, so that each stripe's connection
// writes its own buffers into the file while the others do: a failed write
// on any of them fails the get and leaves no whole-looking file, and a full
// or busy file system is waited out with nothing lost.
TEST(OzuGet, WritesFromEveryStripeFailOrWaitAsOne)
{
  GwsimConfig cfg = stripedConfig(4, "pdata", 4 << 20, 1 << 20);
  GwsimFixture gw(cfg.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string f = randomBytes((12u << 20) + 4321, 11);  // 13 blocks of 1 MiB, the last short
  store(gw, "f", f);
  std::string local = localDir(gw);
  struct Case {
    const char *fault;  // errno, count, writes let through first
    int status;
    bool whole;
  } cases[] = {
      {"", 0, true},       {"5 1 0", 74, false}, {"5 1 5", 74, false}, {"5 1 12", 74, false},
      {"28 3 4", 0, true}, {"11 4 6", 0, true},
  };
  int n = 0;
  for (const Case &c : cases) {
    std::string name = local + "/c" + std::to_string(n++);
    std::vector<std::string> env;
    if (*c.fault)
      env.push_back(std::string("OZU_TEST_LOCAL_IO_FAULT=") + c.fault);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"set iobufsize=1048576; get " + name + " : f"}), "", env);
    EXPECT_EQ(r.status, c.status) << c.fault << "\n" << r.out << r.err;
    EXPECT_EQ(same(readFile(name), f), c.whole) << c.fault;
    if (c.status == 74) {
      EXPECT_NE((r.out + r.err).find("*** I/O error 5 on local file " + name), std::string::npos)
          << c.fault << "\n" << r.out << r.err;
    }
  }
  // The digest is still taken in the file's order while the stripes write.
  OzuResult h = runOzu(gw, ozuArgs(gw, {"put " + local + "/c0 : g; hashcreate -H sha256 g"}));
  ASSERT_EQ(h.status, 0) << h.out << h.err;
  OzuResult v = runOzu(gw, ozuArgs(gw, {"set iobufsize=1048576; get -c on " + local + "/d : g"}));
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_TRUE(same(readFile(local + "/d"), f));
  // The last write waits out a full disk after every connection is done:
  // the digest still takes that buffer before the get ends.
  OzuResult late = runOzu(gw, ozuArgs(gw, {"set iobufsize=1048576; get -c on " + local + "/e : g"}), "",
                          {"OZU_TEST_LOCAL_IO_FAULT=28 3 12"});
  EXPECT_EQ(late.status, 0) << late.out << late.err;
  EXPECT_TRUE(same(readFile(local + "/e"), f));
}

// A file several times the pool: a write that fails or waits for room
// holds a buffer the movers need, so the list call ends only once the get
// gives up or the write goes on. A failed write ends the get with 74, a
// full disk is waited out with nothing lost, and the gateway's log gets
// the line once the call has returned.
TEST(OzuGet, LocalWriteTroubleOnAFileLargerThanThePool)
{
  GwsimFixture gw(stripedConfig(2, "pdata", 2 << 20, 1 << 20).text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string f = randomBytes((24u << 20) + 77, 53);  // 25 buffers' worth, 4 in the pool
  store(gw, "f", f);
  std::string local = localDir(gw);
  struct Case {
    const char *fault;  // errno, count, writes let through first
    int status;
    const char *logged;
  } cases[] = {
      {"5 1 6", 74, "*** I/O error 5 on local file "},
      {"28 2 6", 0, "OUT OF SPACE writing local file "},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    std::string name = local + "/big" + std::to_string(n++);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"set iobufsize=1048576; get " + name + " : f"}), "",
                         {std::string("OZU_TEST_LOCAL_IO_FAULT=") + c.fault});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(same(readFile(name), f), c.status == 0);
    EXPECT_EQ(countLines(gw.journalLines(), std::string(c.logged) + name), c.status == 0 ? 2 : 1) << r.out << r.err;
  }
}

// A get's buffers follow its sink: a regular file or the null device gets
// 1 MiB buffers unless the user set a size, any other sink the configured
// 8 MiB.
TEST(OzuGet, BufferSizeFollowsTheSink)
{
  GwsimFixture gw(stripedGateway(8, "pdata"));
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string f = randomBytes((21u << 20) + 99, 43);
  store(gw, "f", f);
  std::string local = localDir(gw);
  struct Case {
    std::string line;
    int buffers;  // 22 buffers' worth at 1 MiB, bounded at twice the width
  } cases[] = {
      {"get " + local + "/a : f", 16},
      {"get /dev/null : f", 16},
      {"get /dev/zero : f", 3},
      {"set iobufsize=8388608; get " + local + "/b : f", 3},
      {"set iobufsize=2097152; get /dev/null : f", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    expectPoolOf(gw, c.line, c.buffers);
  }
  EXPECT_TRUE(same(readFile(local + "/a"), f));
  EXPECT_TRUE(same(readFile(local + "/b"), f));
}

// Four stripes of 4 MiB blocks. Into a file or the null device with no
// digest, 1 MiB buffers are armed in each stripe's order, two per stripe
// (one held in reserve), the connection that fills one writing it. A
// digest is taken in the file's order, so there they are armed in address
// order and span a row and a spare per stripe (16 + 4). Every stripe's
// bytes land whole either way; buffers as large as a block stay as the
// file needs, at most two per stripe, with a digest or without.
TEST(OzuGet, SmallBuffersArmedByStripeOrSpanningARow)
{
  GwsimConfig cfg = stripedConfig(4, "pdata", 16 << 20, 300007);
  GwsimFixture gw(cfg.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string f = randomBytes((21u << 20) + 555, 47);  // needs 22 buffers
  std::string local = localDir(gw);
  std::ofstream(local + "/src", std::ios::binary) << f;
  // Put by alice, so that she may give it a digest to check against.
  OzuResult h = runOzu(gw, ozuArgs(gw, {"put " + local + "/src : f; hashcreate -H sha256 f"}));
  ASSERT_EQ(h.status, 0) << h.out << h.err;
  struct Case {
    std::string line, into;
    int buffers;
  } cases[] = {
      {"get " + local + "/a : f", local + "/a", 8},
      {"get /dev/null : f", "", 8},
      {"set iobufsize=1048576; get -c on " + local + "/b : f", local + "/b", 20},
      {"set iobufsize=4194304; get " + local + "/c : f", local + "/c", 6},  // the file's need
      {"set iobufsize=4194304; get -c on " + local + "/d : f", local + "/d", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    expectPoolOf(gw, c.line, c.buffers);
    if (!c.into.empty()) {
      EXPECT_TRUE(same(readFile(c.into), f));
    }
  }
}

// Buffers armed in each stripe's order, one per stripe and one in
// reserve, under movers that send a piece twice or stop short (the next
// list read starting mid-buffer): the file comes whole and the null
// device takes it, never a piece dropped as had before its buffer came.
// (gwsim's Swap reorders only a single-address sink's pieces, so its rows
// here swap nothing.)
TEST(OzuGet, StripeOrderedBuffersTakeEveryPieceWhateverTheMoversDo)
{
  struct {
    const char* what;
    const char* rule;
    const char* value;
    long long packet;
  } cases[] = {
      {"a piece sent twice", "Twice", "read *", 1 << 20},
      {"pieces pairwise swapped", "Swap", "read *", 1 << 20},
      {"small pieces swapped", "Swap", "read *", 300007},
      {"movers stopping short", "ShortMove", "read 1 3000000", 1 << 20},
  };
  std::string f = randomBytes((37u << 20) + 12345, 53);  // two rows and a part
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GwsimConfig cfg = stripedConfig(4, "mover", 16 << 20, c.packet);
    cfg.movers().set(c.rule, c.value);
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    store(gw, "f", f);
    std::string local = localDir(gw);
    expectPoolOf(gw, "get " + local + "/f : f; get /dev/null : f", 8);
    EXPECT_TRUE(same(readFile(local + "/f"), f));
    EXPECT_EQ(countHidden(local), 0);
  }
}

// Two movers share each stripe, taking its blocks row by row in turn, and
// in the first list read every mover stops short. With blocks of one
// buffer, a stripe's second mover has bytes a row on while its first left
// the block before unfinished: every connection then waits for a buffer,
// the stripe's reserve buffer is armed and takes them, the next list
// reads bring the rest, and the file comes whole.
TEST(OzuGet, StripesSharedByMoversThatStopShortComeWhole)
{
  std::string f = randomBytes((17u << 20) + 4321, 59);  // more than four rows
  GwsimConfig cfg = stripedConfig(4, "mover", 4 << 20, 65536);
  cfg.movers().set("Crowd", "read 1 2").set("ShortMove", "read 1 100000");
  GwsimFixture gw(cfg.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  store(gw, "f", f);
  std::string local = localDir(gw);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"debug 3; get " + local + "/f : f"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string said = r.out + r.err;
  EXPECT_NE(said.find("/debug/allocating 8 buffers for xfer\n"), std::string::npos) << said;
  EXPECT_NE(said.find("/debug/every connection waits for a buffer: a reserve buffer armed at "), std::string::npos)
      << said;
  EXPECT_TRUE(same(readFile(local + "/f"), f));
  EXPECT_EQ(countHidden(local), 0);
}

// Two movers share each stripe and every list read stops short, so each
// request starts mid-stripe and a stripe's second mover needs its second
// buffer every time: once a stall has armed the reserve it stays armed
// for the rest of the get, rather than a stall of 50 ms or more in each
// of the few hundred list reads.
TEST(OzuGet, AReserveNeededOnceStaysArmed)
{
  std::string f = randomBytes((9u << 20) + 4321, 61);
  struct {
    int width;
    const char* into;
  } cases[] = {{4, "/f"}, {2, "/f"}, {4, "/dev/null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " " + c.into);
    GwsimConfig cfg = stripedConfig(c.width, "mover", c.width * (1 << 20), 65536);
    cfg.movers().set("Crowd", "read * 2").set("ShortMove", "read * 100000");
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    store(gw, "f", f);
    std::string local = localDir(gw);
    std::string into = std::string(c.into) == "/dev/null" ? c.into : local + c.into;
    OzuResult r = runOzu(gw, ozuArgs(gw, {"debug 3; get " + into + " : f"}));
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    const std::string said = r.out + r.err;
    const std::string armed = "a reserve buffer armed at ";
    size_t n = 0;
    for (size_t at = said.find(armed); at != std::string::npos; at = said.find(armed, at + 1))
      ++n;
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, size_t(c.width)) << "the reserve parked again in later list reads";
    if (into != c.into) {
      EXPECT_TRUE(same(readFile(into), f));
    }
  }
}

// Eight stripes whose movers send pieces that do not divide the 1 MiB
// block, into 1 MiB buffers that the connection that filled each writes
// into the file while the others go on filling theirs: every piece lands
// at its place, and a write that fails at any point fails the get, leaves
// the file that was there before and no temporary beside it. A full disk
// is waited out.
TEST(OzuGet, EveryStripesPiecesLandInPlaceOrTheGetFailsWhole)
{
  GwsimConfig cfg = stripedConfig(8, "pdata", 8 << 20, 300007);
  GwsimFixture gw(cfg.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string f = randomBytes((21u << 20) + 777, 41);
  store(gw, "f", f);
  std::string local = localDir(gw);
  const std::string old = "the file as it was\n";
  struct Case {
    const char *fault;  // errno, count, writes let through first
    int status;
  } cases[] = {
      {"", 0}, {"5 1 0", 74}, {"5 1 9", 74}, {"5 1 21", 74}, {"28 2 7", 0},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    std::string name = local + "/w" + std::to_string(n++);
    std::ofstream(name) << old;
    std::vector<std::string> env;
    if (*c.fault)
      env.push_back(std::string("OZU_TEST_LOCAL_IO_FAULT=") + c.fault);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"set iobufsize=1048576; get " + name + " : f"}), "", env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 0) {
      EXPECT_TRUE(same(readFile(name), f));
    } else {
      EXPECT_EQ(readFile(name), old);
      EXPECT_NE((r.out + r.err).find("*** I/O error 5 on local file "), std::string::npos) << r.out << r.err;
    }
    EXPECT_EQ(countHidden(local), 0);
  }
}

// A FIFO named as the sink cannot seek: the stripes' buffers reach its
// reader whole and in order, at one stripe and at four, and through the
// gateway in firewall mode.
TEST(OzuGet, ANamedFifoTakesTheBytesInOrder)
{
  struct Case {
    int width;
    const char *mode;
  } cases[] = {{1, ""}, {4, ""}, {4, "firewall -on; "}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " " + c.mode);
    GwsimConfig cfg = stripedConfig(c.width, "pdata", 4 << 20, 300007);
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string f = randomBytes((11u << 20) + 333, 43);
    store(gw, "f", f);
    // A stored file its owner may not write: a local file would take its
    // mode, the FIFO keeps its own.
    ASSERT_EQ(chmod((gw.rootDir() + "/home/alice/f").c_str(), 0444), 0);
    std::string fifo = localDir(gw) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened before ozu runs, without waiting for a writer; it reads until
    // ozu has ended and no writer is left.
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::atomic<bool> ended{false};
    std::string got;
    std::thread reader([&] {
      char buf[65536];
      for (;;) {
        ssize_t k = read(fd, buf, sizeof buf);
        if (k > 0) {
          got.append(buf, size_t(k));
          continue;
        }
        if (k == 0 && ended)
          break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) {
          // No writer yet, or none any more.
          struct timespec pause = {0, 5000000};
          nanosleep(&pause, nullptr);
        }
      }
    });
    OzuResult r = runOzu(gw, ozuArgs(gw, {std::string(c.mode) + "set iobufsize=1048576; get " + fifo + " : f"}));
    ended = true;
    reader.join();
    close(fd);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(same(got, f)) << got.size() << " bytes read";
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is still there, not replaced by a file";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// A FIFO no one reads, one whose reader leaves, and places asked of one
// that cannot seek: each get fails and says so, at once, in both modes.
TEST(OzuGet, AFifoWithoutItsReaderOrAskedForPlacesFails)
{
  for (const char *mode : {"", "firewall -on; "}) {
    SCOPED_TRACE(mode);
    GwsimFixture gw(stripedGateway(1, "pdata"));
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string f = randomBytes(4u << 20, 47);
    store(gw, "f", f);
    std::string fifo = localDir(gw) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string m(mode);

    OzuResult r = runOzu(gw, ozuArgs(gw, {m + "get " + fifo + " : f"}));
    EXPECT_EQ(r.status, 64) << "no reader\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("*** Cannot create local file " + fifo + " for writing"), std::string::npos)
        << r.out << r.err;

    // A reader that takes 100,000 bytes and leaves.
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::thread reader([fd] {
      size_t got = 0;
      char buf[65536];
      while (got < 100000) {
        ssize_t k = read(fd, buf, sizeof buf);
        if (k > 0) {
          got += size_t(k);
          continue;
        }
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 100);
        if ((p.revents & POLLHUP) && !(p.revents & POLLIN)) {
          struct timespec pause = {0, 5000000};
          nanosleep(&pause, nullptr);
        }
      }
      close(fd);
    });
    r = runOzu(gw, ozuArgs(gw, {m + "set iobufsize=1048576; get " + fifo + " : f"}));
    reader.join();
    EXPECT_NE(r.status, 0) << "the reader left\n" << r.out << r.err;
    std::string said = r.out + r.err;  // EPIPE, as the movers' or the gateway's path words it
    EXPECT_TRUE(said.find("I/O error 32 on local file") != std::string::npos ||
                said.find("Error -32 on transfer") != std::string::npos)
        << said;

    int keep = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    r = runOzu(gw, ozuArgs(gw, {m + "get -O 0:5:10 " + fifo + " : f"}));
    close(keep);
    EXPECT_EQ(r.status, 64) << "a place in a FIFO\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("*** Cannot preposition piped output file"), std::string::npos) << r.out << r.err;
  }
}

// A sparse stored file: the copy is identical and keeps its holes; a file
// longer than the holes' end is not shortened; the null device takes it.
TEST(OzuGet, GapsReadAsZerosAndNeverShortenTheFile)
{
  GwsimFixture gw(stripedGateway(1, "pdata"));
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string path = gw.rootDir() + "/home/alice/sparse";
  {
    std::ofstream o(path, std::ios::binary);
    o << randomBytes(100000, 6);
    o.seekp(40 << 20);
    o << randomBytes(5000, 7);
    o.seekp((80 << 20) - 1);
    o << 'z';
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  if (uint64_t(st.st_blocks) * 512 >= uint64_t(st.st_size))
    GTEST_SKIP() << "the file system keeps no holes";
  std::string local = localDir(gw);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"get " + local + "/sparse : sparse"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(same(readFile(local + "/sparse"), readFile(path)));
  struct stat ls;
  ASSERT_EQ(stat((local + "/sparse").c_str(), &ls), 0);
  EXPECT_LT(uint64_t(ls.st_blocks) * 512, uint64_t(ls.st_size) / 2) << "the holes stay holes";
  auto j = gw.journalLines();
  EXPECT_GE(countLines(j, "fn=0x1207", " gap="), 2) << joinLines(j);

  // A hole starts where the moved bytes end, whatever offset its record
  // gives (as the library's own reads take it).
  {
    GwsimConfig c = stripedConfig(1, "pdata");
    c.movers().lines("GapOffset = read * 100");
    GwsimFixture moved(c.text());
    ASSERT_TRUE(moved.running()) << moved.stderrText();
    std::string there = moved.rootDir() + "/home/alice/sparse";
    ASSERT_EQ(link(path.c_str(), there.c_str()), 0) << strerror(errno);
    std::string into = localDir(moved);
    OzuResult o = runOzu(moved, ozuArgs(moved, {"get " + into + "/sparse : sparse"}));
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(same(readFile(into + "/sparse"), readFile(path)));
    EXPECT_GE(countLines(moved.journalLines(), "fn=0x1207", " gap="), 2);
  }

  // A piece taken into a longer local file: over the hole the file reads
  // as zeros, past the piece it keeps its own bytes and its length.
  const size_t piece = (40u << 20) + 10000, longer = 100u << 20;
  std::string stored = readFile(path);
  std::ofstream(local + "/longer", std::ios::binary) << std::string(longer, 'x');
  r = runOzu(gw, ozuArgs(gw, {"get -O 0:0:" + std::to_string(piece) + " " + local + "/longer : sparse"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string got = readFile(local + "/longer");
  EXPECT_EQ(got.size(), longer) << "the gap shortened the file";
  EXPECT_TRUE(same(got.substr(0, piece), stored.substr(0, piece))) << "the hole reads as zeros";
  EXPECT_EQ(got.find_first_not_of('x', piece), std::string::npos) << "bytes past the piece kept";

  // A stored file that ends in a hole: the copy has its whole length.
  std::string tail = gw.rootDir() + "/home/alice/tailhole";
  {
    std::ofstream o(tail, std::ios::binary);
    o << randomBytes(70000, 8);
  }
  ASSERT_EQ(truncate(tail.c_str(), 9 << 20), 0);
  r = runOzu(gw, ozuArgs(gw, {"get " + local + "/tailhole : tailhole"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(same(readFile(local + "/tailhole"), readFile(tail)));

  // The null device takes the holes as zeros: it has no length to set.
  for (const char* name : {"sparse", "tailhole"}) {
    r = runOzu(gw, ozuArgs(gw, {std::string("get /dev/null : ") + name}));
    EXPECT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("truncating"), std::string::npos) << r.out << r.err;
  }
}

// The bytes of a file below dir whose path from there is longer than a
// path may be: each directory opened from the one above it. "" when it is
// not there.
std::string readBelow(const std::string& dir, const std::vector<std::string>& components)
{
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  for (size_t i = 0; fd >= 0 && i < components.size(); ++i) {
    int next = openat(fd, components[i].c_str(), i + 1 < components.size() ? O_RDONLY | O_DIRECTORY : O_RDONLY);
    close(fd);
    fd = next;
  }
  if (fd < 0)
    return "";
  std::string data;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    data.append(buf, size_t(n));
  close(fd);
  return data;
}

// A local working directory deeper than a path can name: get, mget
// (scheduled or not) and a recursive get write their files there, never
// at the root of the file system or in another directory of the walk.
TEST(OzuGet, LocalDirectoryDeeperThanAPathGetsItsFiles)
{
  GwsimFixture gw(stripedGateway(2, "pdata"));
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  const std::string tag = "ozu-deep-" + std::to_string(getpid()) + "-";
  const std::string x = tag + "x", a = tag + "a", c = tag + "c", t = tag + "t";
  std::string dataX = randomBytes(70000, 21), dataA = randomBytes(70001, 22), dataC = randomBytes(70002, 23);
  store(gw, x, dataX);
  store(gw, a, dataA);
  store(gw, c, dataC);
  std::string tree = gw.rootDir() + "/home/alice/" + t;
  mkdir(tree.c_str(), 0755);
  mkdir((tree + "/s").c_str(), 0755);
  std::ofstream(tree + "/" + tag + "f1", std::ios::binary) << dataA;
  std::ofstream(tree + "/s/" + tag + "f2", std::ios::binary) << dataC;
  std::string local = localDir(gw);
  // 21 levels of 200 characters: 4,200 and more below the local directory.
  std::vector<std::string> deep(21, std::string(200, 'd'));
  std::string steps = "lcd " + local;  // one line each: a line is at most 3071 characters
  {
    int fd = open(local.c_str(), O_RDONLY | O_DIRECTORY);
    for (const std::string& d : deep) {
      mkdirat(fd, d.c_str(), 0755);
      int next = openat(fd, d.c_str(), O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = next;
      steps += "\nlcd " + d;
    }
    ASSERT_GE(fd, 0);
    close(fd);
  }
  std::vector<std::string> atRoot = {"/" + x, "/" + a, "/" + c, "/" + tag + "f1", "/" + tag + "f2", "/" + tag + "y"};
  for (const std::string& p : atRoot)
    ASSERT_FALSE(exists(p)) << p;
  OzuResult r = runOzu(gw, ozuArgs(gw, {"-q"}), steps + "\nprompt\nget " + x + " : " + a + "\nget -N " + tag + "y : " + c +
                                                 "\nmget " + a + " " + c + "\nget -R " + t + "\nmget " + x + "\nquit\n");
  for (const std::string& p : atRoot)
    if (exists(p)) {
      ADD_FAILURE() << p << " was written at the root";
      unlink(p.c_str());
    }
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto below = [&](std::vector<std::string> rest) {
    std::vector<std::string> path = deep;
    path.insert(path.end(), rest.begin(), rest.end());
    return readBelow(local, path);
  };
  EXPECT_TRUE(below({x}) == dataX) << "mget after the walk comes back to where it began";
  EXPECT_TRUE(below({tag + "y"}) == dataC);
  EXPECT_TRUE(below({a}) == dataA);
  EXPECT_TRUE(below({c}) == dataC);
  EXPECT_TRUE(below({t, tag + "f1"}) == dataA);
  EXPECT_TRUE(below({t, "s", tag + "f2"}) == dataC);
}

// A failed get written in place says where the file stands: a restart
// (-t) keeps what came, for the next -t; pieces say how many were moved.
TEST(OzuGet, FailureInPlaceSaysWhereTheFileStands)
{
  struct {
    const char* name;
    const char* options;
    const char* moverRule;
    const char* says;
  } cases[] = {
      {"restart", "-t", "Die = read 1", "*** get: partial copy left in "},
      {"pieces", "-O 0:0:65536 -O 65536:65536:65536", "Die = read 2", "*** get: 1 of 2 pieces moved into "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GwsimConfig cfg = stripedConfig(1, "pdata");
    cfg.movers().set("MaxRequest", 65536);
    std::string rule = c.moverRule;
    cfg.movers().set(rule.substr(0, rule.find(" = ")), rule.substr(rule.find(" = ") + 3));
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    store(gw, "f", randomBytes(1u << 20, 31));
    std::string local = localDir(gw);
    std::string head = randomBytes(100, 32);
    std::ofstream(local + "/f", std::ios::binary) << head;
    OzuResult r = runOzu(gw, ozuArgs(gw, {std::string("get ") + c.options + " " + local + "/f : f"}));
    EXPECT_EQ(r.status, 74) << r.out << r.err;
    std::string all = r.out + r.err;
    EXPECT_NE(all.find(std::string(c.says) + local + "/f"), std::string::npos) << all;
    EXPECT_EQ(readFile(local + "/f").substr(0, 100) == head, std::string(c.name) == "restart")
        << "a restart keeps the bytes it continues";
    EXPECT_EQ(countHidden(local), 0) << "written in place, no temporary";
  }
}

// A get run by a user who may not write the local file does not replace
// it, though the directory would take a new file beside it: a file its
// owner made read-only, and another user's, stay as they were and the get
// fails as the open in place always did. Another's file the user may
// write is written in place and stays its owner's and its group's; the
// user's own file is replaced. The user's files lie where it can reach
// them, wherever the checkout is.
TEST(OzuGet, AFileTheUserMayNotWriteIsNotReplaced)
{
  const uid_t user = 65534;
  const gid_t group = 65534;
  std::string why, scratch = scratchReachableBy(user, group, &why);
  if (scratch.empty())
    GTEST_SKIP() << why;
  ScopedEnv env{"TMPDIR"};
  env.set("TMPDIR", scratch.c_str());
  GwsimFixture gw(stripedGateway(1, "pdata"));
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string f = randomBytes(70000, 41);
  store(gw, "f", f);
  std::string local = localDir(gw);
  ASSERT_EQ(chown(local.c_str(), user, group), 0);
  struct {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool replaced;
  } cases[] = {
      {"readonly", 0444, user, false},
      {"others", 0644, 0, false},
      {"groups", 0664, 0, true},
      {"own", 0644, user, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = local + "/" + c.name;
    std::ofstream(path, std::ios::binary) << "the copy from before";
    ASSERT_EQ(chown(path.c_str(), c.owner, group), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    OzuResult r = runOzuAs(gw, user, group, ozuArgs(gw, {"get " + path + " : f"}));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner) << "still the owner's file";
    EXPECT_EQ(st.st_gid, group);
    if (c.replaced) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(same(readFile(path), f));
    } else {
      EXPECT_EQ(r.status, 64) << r.out << r.err;
      EXPECT_EQ(readFile(path), "the copy from before");
      EXPECT_NE((r.out + r.err).find("*** Cannot create local file " + path + " for writing"), std::string::npos)
          << r.out << r.err;
    }
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(countHidden(local), 0) << "no temporary left";
  }
}

// A replaced file keeps what a write in place keeps, for a user in a
// second group: the file of that group stays in it, with its mode; its
// extended attributes and ACL go with it. A group the user is not in
// cannot be given to a new file: the file is written in place, with the
// warning, and stays in its group.
TEST(OzuGet, AReplacedFileKeepsItsGroupModeAndAttributes)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "running ozu as another user, in a second group, needs root";
  const uid_t user = 65534;
  const gid_t group = 65534, second = 100;
  GwsimFixture gw(stripedGateway(1, "pdata"));
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string f = randomBytes(70000, 47);
  store(gw, "f", f);
  std::string local = localDir(gw);
  ASSERT_EQ(chown(local.c_str(), user, group), 0);
  struct {
    const char* name;
    gid_t gid;
    mode_t mode;
    bool attributes;  // a user attribute and an ACL
    bool inPlace;
  } cases[] = {
      {"second-group", second, 0640, false, false},
      {"attributes", group, 0640, true, false},
      {"foreign-group", 0, 0664, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = local + "/" + c.name;
    std::ofstream(path, std::ios::binary) << "the copy from before";
    ASSERT_EQ(chown(path.c_str(), user, c.gid), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (c.attributes && !giveNoteAndAcl(path)) {
      std::cout << "[  SKIPPED ] " << c.name << ": the file system keeps no extended attributes or ACLs\n";
      continue;
    }
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    OzuResult r = runOzuAs(gw, user, group, ozuArgs(gw, {"get " + path + " : f"}), "", {second});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(same(readFile(path), f));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_ino == before.st_ino, c.inPlace) << "replaced through a temporary, or written in place";
    const std::string warning = "*** Warning: get: " + path + " is written in place, as its group 0 cannot be given "
                                "to a new file; a failure leaves it cut short";
    EXPECT_EQ((r.out + r.err).find(warning) != std::string::npos, c.inPlace) << r.out << r.err;
    if (c.attributes) {
      EXPECT_TRUE(keepsNoteAndAcl(path)) << "the extended attribute and the ACL";
    }
    EXPECT_EQ(countHidden(local), 0) << "no temporary left";
  }
}

}  // namespace

// The list read goes out before the phase's threads start: movers that
// connect (and send) before anything serves them wait on the listen
// sockets, and every byte arrives where it belongs.
TEST(OzuGet, MoversThatComeBeforeTheThreadsAreServedWhole)
{
  for (const MoversFirstCase& c : kMoversFirst) {
    SCOPED_TRACE(std::string(c.protocol) + " width " + std::to_string(c.width) + " per address " +
                 std::to_string(c.perAddress));
    GwsimFixture gw(moversFirstConfig(c).text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string local = localDir(gw);
    store(gw, "early", randomBytes((3u << 20) + 17, unsigned(c.width + 10 * c.perAddress)));
    OzuResult r = runOzu(gw, ozuArgs(gw, {"get " + local + "/early : early"}), "",
                         {"OZU_TEST_MOVERS_FIRST_MS=20000"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(moversBeforeThreads(r.err), std::make_pair(c.width, c.width)) << r.err;
    EXPECT_TRUE(same(readFile(local + "/early"), readFile(gw.rootDir() + "/home/alice/early")));
  }
}

// A local name that is a symbolic link to nothing is never written
// through, which would make a file wherever the link points: get, get -t,
// cget and mget refuse it, as cp does, and leave the link; a recursive get
// replaces it with the file, as it replaces any link in the tree it fills.
TEST(OzuGet, ADanglingLinkIsNeverWrittenThrough)
{
  struct {
    const char *name;
    const char *command;  // in the local directory
    const char *link;     // the local dangling link, relative to it
    bool replaced;
  } cases[] = {
      {"get", "get d : f", "d", false},
      {"get -t", "get -t d : f", "d", false},
      {"cget", "cget d : f", "d", false},
      {"mget", "mget d", "d", false},
      {"get -R", "get -R tree", "tree/d", true},
  };
  GwsimFixture gw(aliceConfig().text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  const std::string data = randomBytes(300000, 41);
  store(gw, "f", data);
  store(gw, "d", data);
  mkdir((gw.rootDir() + "/home/alice/tree").c_str(), 0755);
  store(gw, "tree/d", data);
  const std::string local = localDir(gw), elsewhere = local + "/elsewhere";
  mkdir(elsewhere.c_str(), 0755);
  mkdir((local + "/tree").c_str(), 0755);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = local + "/" + c.link;
    unlink(link.c_str());
    ASSERT_EQ(symlink((elsewhere + "/made").c_str(), link.c_str()), 0);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"-q", "lcd " + local + "; " + c.command}));
    std::string all = r.out + r.err;
    struct stat made;
    EXPECT_NE(lstat((elsewhere + "/made").c_str(), &made), 0) << "nothing made where the link points\n" << all;
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    if (c.replaced) {
      EXPECT_EQ(r.status, 0) << all;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << all;
      EXPECT_TRUE(same(readFile(link), data));
    } else {
      EXPECT_EQ(r.status, 64) << all;
      const std::string verb = std::string(c.command).substr(0, std::string(c.command).find(' '));
      EXPECT_NE(all.find("*** " + verb + ": not writing through dangling symbolic link " + link), std::string::npos)
          << all;
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
    }
    unlink((elsewhere + "/made").c_str());
  }
}
