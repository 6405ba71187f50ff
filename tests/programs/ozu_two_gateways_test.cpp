// Transfers whose names lie on two gateways that hold different files under
// the same names: every get, put and cp form, with and without the stage
// scheduler, with drive letters on none, one or both names and either
// gateway current. Each file must come from, or land on, the gateway its
// name was found on, and nothing may appear on the other one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"
#include "test_data.h"

namespace {

enum Family { GET, PUT, CP };

struct Kind {
  const char *name;
  const char *command;  // the words before the names
  Family family;
};

void PrintTo(const Kind &k, std::ostream *os) { *os << k.command; }

// The same name on either gateway: its own bytes there.
std::string stored(char side, const std::string &name)
{
  return std::string(1, side) + ":" + name + ":" + randomBytes(70000, unsigned(side) * 31 + unsigned(name.size()));
}

std::string hostPath(const GwsimFixture &gw, const std::string &name) { return gw.rootDir() + "/home/alice/" + name; }

bool exists(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class TwoGatewaysTransfer : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override
  {
    for (GwsimFixture *gw : {&a, &b})
      ASSERT_TRUE(gw->running()) << gw->stderrText();
    ozuHome(a);
    for (const char *n : {"one.txt", "two.txt"}) {
      std::ofstream(hostPath(a, n), std::ios::binary) << stored('A', n);
      std::ofstream(hostPath(b, n), std::ios::binary) << stored('B', n);
    }
    local = a.dir() + "/local";
    mkdir(local.c_str(), 0755);
  }

  // The first open of each gateway answers late: a file's transfer is still
  // opening it while the command goes on to the next name.
  static std::string config()
  {
    GwsimConfig c = aliceConfig();
    c.fault("Delay", "0x0500 0x0F00 1 300");
    return c.text();
  }

  const GwsimFixture &side(char s) const { return s == 'A' ? a : b; }

  GwsimFixture a{config()};
  GwsimFixture b{config()};
  std::string local;
};

// The gateway a word names: its drive letter, else the one current for it.
char sideOf(const std::string &prefix, char current) { return prefix.empty() ? current : prefix[0]; }

TEST_P(TwoGatewaysTransfer, EachFileMovesOnTheGatewayOfItsName)
{
  const Kind k = GetParam();
  const std::vector<std::string> prefixes = {"", "A:", "B:"};
  struct Expect {
    std::string what;
    char side;           // the gateway the name lies on
    std::string name;    // there
    std::string local;   // get: the local file; put: the local source
    std::string data;    // what must be there
  };
  std::vector<Expect> expect;
  // Local names are relative to the one lcd: a line of 36 names would
  // otherwise carry the test directory's path 36 times, past the shell's
  // limit of a line where the checkout lies deep.
  std::string line = "open -q -h 127.0.0.1 -p " + std::to_string(b.port()) + " -l alice; lcd " + local;
  int n = 0;
  for (char current : {'A', 'B'}) {
    line += std::string("; ") + current + ":";
    for (const std::string &p1 : prefixes)
      for (const std::string &p2 : prefixes) {
        const std::string tag = k.name + std::to_string(++n);
        const std::string what = std::string(1, current) + " current: " + k.command + " " + p1 + ".. " + p2 + "..";
        if (k.family == GET) {
          // A drive letter makes its gateway current for the names after it.
          char s1 = sideOf(p1, current), s2 = sideOf(p2, s1);
          std::string l1 = tag + "_1", l2 = tag + "_2";
          line += std::string("; ") + k.command + " " + l1 + " : " + p1 + "one.txt " + l2 + " : " + p2 + "two.txt";
          expect.push_back({what, s1, "one.txt", local + "/" + l1, stored(s1, "one.txt")});
          expect.push_back({what, s2, "two.txt", local + "/" + l2, stored(s2, "two.txt")});
        } else if (k.family == PUT) {
          char s1 = sideOf(p1, current), s2 = sideOf(p2, s1);
          std::string l1 = tag + "_l1", l2 = tag + "_l2";
          std::string d1 = tag + ":1:" + randomBytes(60000, unsigned(n) * 2);
          std::string d2 = tag + ":2:" + randomBytes(60000, unsigned(n) * 2 + 1);
          std::ofstream(local + "/" + l1, std::ios::binary) << d1;
          std::ofstream(local + "/" + l2, std::ios::binary) << d2;
          line += std::string("; ") + k.command + " " + l1 + " : " + p1 + tag + "_1 " + l2 + " : " + p2 + tag + "_2";
          expect.push_back({what, s1, tag + "_1", l1, d1});
          expect.push_back({what, s2, tag + "_2", l2, d2});
        } else {
          // The target is found first and each source then from the
          // command's own gateway: a letter holds for its word alone.
          char from = sideOf(p1, current), to = sideOf(p2, current);
          line += std::string("; ") + k.command + " " + p1 + "one.txt " + p2 + tag;
          expect.push_back({what, to, tag, "", stored(from, "one.txt")});
        }
      }
  }
  ASSERT_LT(line.size(), 3072u) << "the shell refuses a longer line";
  OzuResult r = runOzu(a, ozuArgs(a, {line}), "", {}, 180);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("no longer current"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("no longer current"), std::string::npos) << r.err;
  for (const Expect &e : expect) {
    SCOPED_TRACE(e.what + " (" + e.name + ")");
    if (k.family == GET) {
      EXPECT_TRUE(readFile(e.local) == e.data) << "from " << e.side;
      continue;
    }
    char other = e.side == 'A' ? 'B' : 'A';
    EXPECT_TRUE(readFile(hostPath(side(e.side), e.name)) == e.data) << "on " << e.side;
    EXPECT_FALSE(exists(hostPath(side(other), e.name))) << "also on " << other;
  }
}

const Kind kinds[] = {
    {"get", "get", GET},       {"getA", "get -A", GET},     {"getN", "get -N", GET},
    {"mgetA", "mget -A", GET}, {"mgetN", "mget -N", GET},   {"cgetA", "cget -A", GET},
    {"cgetN", "cget -N", GET}, {"put", "put", PUT},         {"mput", "mput", PUT},
    {"cput", "cput", PUT},     {"cp", "cp", CP},
};

INSTANTIATE_TEST_SUITE_P(Forms, TwoGatewaysTransfer, ::testing::ValuesIn(kinds),
                         [](const ::testing::TestParamInfo<Kind> &i) { return std::string(i.param.name); });

}  // namespace

namespace {

// The name the client knows a gateway at address by: its host name, else
// the address itself.
std::string serverName(const char *address)
{
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, address, &sa.sin_addr);
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<struct sockaddr *>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0)
    return address;
  return host;
}

// Each gateway has client interfaces of its own in QUOR.conf (A's at
// 127.0.0.2, B's at 127.0.0.3, both on the loopback; B listens at
// 127.0.0.5, so that its stanza can name it). A file's movers are offered
// an interface of the connection the file lies on, also while the other
// connection is current: each get names its file on one gateway and then a
// name on the other, which becomes current while the first file's
// transfer still waits for its late open.
TEST(OzuListenAddress, ATransferOffersTheInterfacesOfItsOwnConnection)
{
  GwsimConfig c = aliceConfig();
  c.fault("Delay", "0x0500 0x0F00 * 300");
  GwsimFixture a(c.text());
  c.server().set("Address", "127.0.0.5");
  GwsimFixture b(c.text());
  for (GwsimFixture *gw : {&a, &b})
    ASSERT_TRUE(gw->running()) << gw->stderrText();
  const std::string nameA = serverName("127.0.0.1"), nameB = serverName("127.0.0.5");
  ASSERT_NE(nameA, nameB) << "the two gateways need names of their own";
  std::string home = ozuHome(a);
  std::ofstream(home + "/.netrc", std::ios::app) << "machine 127.0.0.5 login alice password wonderland\n";
  std::ofstream(a.dir() + "/QUOR.conf") << "VELT Client Interfaces = {\n"
                                           "  * = {\n"
                                           "    " << nameA << " = {\n"
                                           "      127.0.0.2\n"
                                           "    }\n"
                                           "    " << nameB << " = {\n"
                                           "      127.0.0.3\n"
                                           "    }\n"
                                           "  }\n"
                                           "}\n";
  for (const char *n : {"f", "g"}) {
    std::ofstream(hostPath(a, n), std::ios::binary) << stored('A', n);
    std::ofstream(hostPath(b, n), std::ios::binary) << stored('B', n);
  }
  std::string local = a.dir() + "/local";
  mkdir(local.c_str(), 0755);
  std::string line = "open -q -h 127.0.0.5 -p " + std::to_string(b.port()) + " -l alice; A:; get " + local +
                     "/bf : B:f " + local + "/ag : A:g; B:; get " + local + "/af : A:f " + local + "/bg : B:g";
  OzuResult r = runOzu(a, ozuArgs(a, {line}), "", {"QUOR_TEST_INTERFACES=lo2=127.0.0.2,lo3=127.0.0.3"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char *n : {"bf", "bg"})
    EXPECT_TRUE(readFile(local + "/" + n) == stored('B', std::string(1, n[1]))) << n;
  for (const char *n : {"af", "ag"})
    EXPECT_TRUE(readFile(local + "/" + n) == stored('A', std::string(1, n[1]))) << n;
  struct Side {
    const GwsimFixture &gw;
    const char *own, *other;
  } sides[] = {{a, "127.0.0.2", "127.0.0.3"}, {b, "127.0.0.3", "127.0.0.2"}};
  for (const Side &s : sides) {
    auto j = s.gw.journalLines();
    EXPECT_EQ(linesWithAll(j, {"fn=0x1207", " to=", s.own}).size(), 2u) << joinLines(j);
    EXPECT_EQ(linesWithAll(j, {"fn=0x1207", s.other}).size(), 0u) << joinLines(j);
  }
}

}  // namespace

namespace {

// Two gateways that serve their own file systems, one transfer at a time:
// a data connection pooled by a file of one gateway is offered again only
// to the next file of that gateway, never to the other's, and the end of
// the command drops each gateway's pool there.
TEST(OzuLfxTwoGateways, EachGatewayReusesOnlyItsOwnDataConnection)
{
  GwsimConfig c = aliceConfig();
  c.section("Lfx").set("Root", "@DIR@/lfx").set("AcceptMs", 3000).set("IdleMs", 5000);
  GwsimFixture a(c.text()), b(c.text());
  for (GwsimFixture *gw : {&a, &b})
    ASSERT_TRUE(gw->running()) << gw->stderrText();
  ozuHome(a);
  // Above the inline limit: each file moves over a data connection.
  const size_t size = (1u << 20) + 4096;
  auto remote = [](const GwsimFixture &gw, const std::string &n) { return gw.dir() + "/lfx/home/alice/" + n; };
  for (const GwsimFixture *gw : {&a, &b}) {
    std::string home = gw->dir() + "/lfx/home/alice";
    for (std::string p : {gw->dir() + "/lfx", gw->dir() + "/lfx/home", home})
      mkdir(p.c_str(), 0755);
    for (const char *n : {"x", "y"})
      std::ofstream(remote(*gw, n), std::ios::binary)
          << randomBytes(size, unsigned(n[0]) + (gw == &a ? 0u : 100u));
  }
  std::string local = a.dir() + "/local";
  mkdir(local.c_str(), 0755);
  std::string line = "open -q -h 127.0.0.1 -p " + std::to_string(b.port()) + " -l alice; A:; get -X 1 " + local +
                     "/ax : A:x " + local + "/bx : B:x " + local + "/ay : A:y " + local + "/by : B:y";
  OzuResult r = runOzu(a, ozuArgs(a, {line}), "", {"QUOR_TEST_TIMESCALE=20"}, 120);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char *n : {"ax", "ay"})
    EXPECT_TRUE(readFile(local + "/" + n) == readFile(remote(a, n + 1))) << n;
  for (const char *n : {"bx", "by"})
    EXPECT_TRUE(readFile(local + "/" + n) == readFile(remote(b, n + 1))) << n;
  for (const GwsimFixture *gw : {&a, &b}) {
    auto j = gw->journalLines();
    auto in = linesWith(j, "cat=0x1600 fn=0x0100");
    ASSERT_EQ(in.size(), 2u) << joinLines(j);
    EXPECT_NE(in[0].find(" pre=0"), std::string::npos) << in[0];
    EXPECT_NE(in[1].find(" pre=1"), std::string::npos) << "its own connection again: " << in[1];
    EXPECT_EQ(countLines(j, "cat=0x1600 fn=0x0105"), 1) << joinLines(j);
  }
}

}  // namespace

namespace {

// A storage gateway (A) and one serving its own file system (B) on one
// line: each name is looked at, and its file moved, the way of its own
// gateway, whichever is current when the command starts. cput's look at
// the stored file, a get's at its source and -R's walk all go to the
// gateway of the name.
TEST(OzuMixedGateways, EachNameTakesTheWayOfItsOwnGateway)
{
  GwsimConfig lfx = aliceConfig();
  lfx.section("Lfx").set("Root", "@DIR@/lfx");
  GwsimFixture a(aliceConfig().text()), b(lfx.text());
  for (GwsimFixture *gw : {&a, &b})
    ASSERT_TRUE(gw->running()) << gw->stderrText();
  ozuHome(a);
  const std::string bHome = aliceLfxHome(b);
  ASSERT_FALSE(bHome.empty());
  auto aFile = [&](const std::string &n) { return hostPath(a, n); };
  auto bFile = [&](const std::string &n) { return bHome + "/" + n; };
  std::ofstream(aFile("f"), std::ios::binary) << stored('A', "f");
  std::ofstream(bFile("f"), std::ios::binary) << stored('B', "f");
  mkdir(bFile("d").c_str(), 0755);
  std::ofstream(bFile("d/g"), std::ios::binary) << stored('B', "d/g");
  ASSERT_EQ(symlink("g", bFile("d/l").c_str()), 0);
  const std::string local = a.dir() + "/local";
  mkdir(local.c_str(), 0755);
  const std::string p = randomBytes(50000, 7);
  std::ofstream(local + "/p", std::ios::binary) << p;
  std::string line = "open -q -h 127.0.0.1 -p " + std::to_string(b.port()) + " -l alice; lcd " + local;
  for (char home : {'A', 'B'}) {
    const std::string h(1, home);
    line += "; " + h + ":; get " + h + "a : A:f " + h + "b : B:f; cput p : A:" + h + "pa p : B:" + h + "pb";
  }
  line += "; A:; get -R B:d";
  OzuResult r = runOzu(a, ozuArgs(a, {line}), "", {"QUOR_TEST_TIMESCALE=20"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char *home : {"A", "B"}) {
    SCOPED_TRACE(std::string(home) + " current");
    const std::string h = home;
    EXPECT_TRUE(readFile(local + "/" + h + "a") == stored('A', "f"));
    EXPECT_TRUE(readFile(local + "/" + h + "b") == stored('B', "f"));
    EXPECT_TRUE(readFile(aFile(h + "pa")) == p);
    EXPECT_TRUE(readFile(bFile(h + "pb")) == p);
    EXPECT_FALSE(exists(aFile(h + "pb")) || exists(bFile(h + "pa")));
  }
  EXPECT_TRUE(readFile(local + "/d/g") == stored('B', "d/g"));
  EXPECT_TRUE(readFile(local + "/d/l") == stored('B', "d/g")) << "read through its link";
  // A digest is the storage service's: a name on the other kind is refused
  // as such, whichever gateway the command started on.
  r = runOzu(a, ozuArgs(a, {"open -q -h 127.0.0.1 -p " + std::to_string(b.port()) + " -l alice; A:; hashverify B:f"}),
             "", {"QUOR_TEST_TIMESCALE=20"});
  EXPECT_EQ(r.status, 64) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("*** This command in only available when connecting to QUOR"), std::string::npos)
      << r.out << r.err;
  // Digests on by the rc file: a put begun on the gateway's own file system
  // (which keeps none) still stores one with its file on the storage one.
  writeFile(a, ".ozurc", "cksum_enabled on\ncksum_type md5\n");
  r = runOzu(a, ozuArgs(a, {"open -q -h 127.0.0.1 -p " + std::to_string(b.port()) + " -l alice; lcd " + local +
                               "; B:; put p : A:dp p : B:dp; A:; hashverify dp"}),
             "", {"QUOR_TEST_TIMESCALE=20"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("/home/alice/dp: (md5) OK"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(readFile(bFile("dp")) == p);
}

}  // namespace
