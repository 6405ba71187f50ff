// QUOR.conf search and parse, network options (table, matching, applying to
// sockets, write sizes) and the client port range.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorcfgx_prototypes.h"
#include "quorcfgx_internal.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

// SetUp unsets each of these, so a value from the developer's shell cannot decide a result and a
// test may set one without clearing it afterwards. A variable that a new test sets belongs in this
// list, or it leaks into the tests that run after it.
const char* const CONF_VARS[] = {"QUOR_CFG_FILE_PATH", "QUOR_TCP_WRITESIZE", "QUOR_PORT_RANGE",
                                 "QUOR_VELTC_PORT_RANGE", "RPC_RESTRICTED_PORTS"};

// Owns one descriptor, with -1 meaning none. Copying is deleted because two owners would close the
// same number twice, and the second close could hit a descriptor opened in between. Code that
// assigns fd directly must do so only while it is still -1.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Builds an address from text, trying IPv4 first and then IPv6; both pointers view the same
// storage. Text that is neither records a non-fatal failure and returns a zeroed address of length
// 0.
quor_sockaddr_t addrOf(const char* text, uint16_t port = 0) {
  quor_sockaddr_t a;
  // The padding must be zero too, because the netmask check compares a whole sockaddr_in with
  // memcmp.
  memset(&a, 0, sizeof(a));
  auto* sin = reinterpret_cast<struct sockaddr_in*>(&a.hs_addr);
  auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(&a.hs_addr);
  if (inet_pton(AF_INET, text, &sin->sin_addr) == 1) {
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    a.hs_addrlen = sizeof(*sin);
  } else if (inet_pton(AF_INET6, text, &sin6->sin6_addr) == 1) {
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    a.hs_addrlen = sizeof(*sin6);
  } else {
    ADD_FAILURE() << "bad test address " << text;
  }
  return a;
}

int intOption(int fd, int level, int option) {
  int v = -1;
  socklen_t len = sizeof(v);
  if (getsockopt(fd, level, option, &v, &len) != 0) return -1;
  return v;
}

// What the kernel reports after a buffer size was set directly: the value
// the options table should lead to.
int reportedBufferSize(int option, int value) {
  // Asking the kernel is needed because it does not report the number that was set: Linux doubles
  // it for bookkeeping and caps it at a system limit, so 65536 normally reads back as 131072.
  Fd s(socket(AF_INET, SOCK_STREAM, 0));
  setsockopt(s.fd, SOL_SOCKET, option, &value, sizeof(value));
  return intOption(s.fd, SOL_SOCKET, option);
}

// A connected TCP pair whose listening end is at the given local address.
struct LoopPair {
  Fd listener, client, server;
  explicit LoopPair(const char* at) {
    listener.fd = socket(AF_INET, SOCK_STREAM, 0);
    quor_sockaddr_t a = addrOf(at);
    // The length goes into getsockname as the room available and comes back as the length used,
    // which connect then takes.
    socklen_t len = a.hs_addrlen;
    // The address asks for port 0, so bind picks a free port and getsockname writes it back into a
    // for connect to use. Any failure returns early with server.fd still -1.
    if (bind(listener.fd, reinterpret_cast<struct sockaddr*>(&a.hs_addr), a.hs_addrlen) != 0 ||
        listen(listener.fd, 1) != 0 ||
        getsockname(listener.fd, reinterpret_cast<struct sockaddr*>(&a.hs_addr), &len) != 0)
      return;
    // One thread can do both ends: the kernel completes the handshake into the listen queue, so
    // connect returns before accept is called.
    client.fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client.fd, reinterpret_cast<struct sockaddr*>(&a.hs_addr), len) == 0)
      server.fd = accept(listener.fd, nullptr, nullptr);
  }
  // server.fd is filled last, so it is valid only if the earlier steps worked as well.
  bool ok() const { return server.fd >= 0; }
};

// Gives each test an empty directory as the whole search path and a library without kept state.
// The library holds on to its parsed tree, options table and port range, so a change to the file
// or to a variable is in general seen only after quorcfgx_ResetForTest.
class SiteConf : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : CONF_VARS) {
      saved_.unset(v);
    }
    dir_ = make_temp_dir("siteconf_test");
    ASSERT_FALSE(dir_.empty());
    setenv("QUOR_CFG_FILE_PATH", dir_.c_str(), 1);
    quorcfgx_ResetForTest();
  }
  void TearDown() override {
    quorcfgx_ResetForTest();
    // Walks backwards so that a file goes before the directory that holds it. unlink fails on a
    // directory, and rmdir then takes over. A path recorded twice, by rewriting the same file,
    // just fails both calls the second time, which is ignored.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      if (unlink(it->c_str()) != 0) rmdir(it->c_str());
    }
    rmdir(dir_.c_str());
    saved_.restore();
  }
  std::string subdir(const std::string& name) {
    const std::string p = dir_ + "/" + name;
    mkdir(p.c_str(), 0700);
    created_.push_back(p);
    return p;
  }
  // Replaces any earlier file of that directory. The stream closes on return, so the text is on
  // disk before the caller parses it. The library is not reset here, which some tests depend on;
  // useConf does both.
  std::string writeConf(const std::string& directory, const std::string& text) {
    const std::string p = directory + "/QUOR.conf";
    std::ofstream out(p, std::ios::trunc);
    out << text;
    created_.push_back(p);
    return p;
  }
  // A fresh process view of a QUOR.conf in the test directory.
  void useConf(const std::string& text) {
    writeConf(dir_, text);
    quorcfgx_ResetForTest();
  }
  netopt_entry_t* entryFor(const char* addr) {
    quor_sockaddr_t a = addrOf(addr);
    // Starting from a junk non-null pointer shows up a failed lookup that forgets to clear its
    // output. The check below then demands that a zero return and a non-null entry go together.
    netopt_entry_t* e = reinterpret_cast<netopt_entry_t*>(0x1);
    const int rc = quorcfgx_NetoptFindEntry(&a, &e);
    EXPECT_EQ(rc == 0, e != nullptr) << addr;
    return e;
  }

  ScopedEnv saved_;
  std::vector<std::string> created_;
  std::string dir_;
};

// ---- search and parse ----

TEST_F(SiteConf, SearchTrimsBlanksAndTakesTheFirstHit) {
  // Only b holds a file at first, so the search has to pass over a, and the blanks and the tab
  // around the names have to be dropped for b to be found.
  const std::string a = subdir("a");
  const std::string b = subdir("b");
  const std::string inB = writeConf(b, "Key = b\n");
  setenv("QUOR_CFG_FILE_PATH", (" \t" + a + " : " + b + "  ").c_str(), 1);
  char path[QUOR_CFG_PATH_MAX + 1];
  // With no terminator anywhere in the buffer, the string comparisons pass only if the call writes
  // its own.
  memset(path, 'x', sizeof(path));
  quor_cfg_stanza_t* tree = quorcfgx_ConfParse(path);
  ASSERT_NE(tree, nullptr);
  EXPECT_STREQ(path, inB.c_str());
  EXPECT_STREQ(tree->KeyValue, "b");

  // The tree is kept: later calls return it and leave the buffer empty.
  const std::string inA = writeConf(a, "Key = a\n");
  memset(path, 'x', sizeof(path));
  EXPECT_EQ(quorcfgx_ConfParse(path), tree);
  EXPECT_STREQ(path, "");
  EXPECT_EQ(quorcfgx_ConfParse(nullptr), tree);

  // After the reset the search runs anew. Both directories now hold a file, and a wins because it
  // comes first in the list.
  quorcfgx_ResetForTest();
  tree = quorcfgx_ConfParse(path);
  ASSERT_NE(tree, nullptr);
  EXPECT_STREQ(path, inA.c_str());
  EXPECT_STREQ(tree->KeyValue, "a");
}

TEST_F(SiteConf, SearchSurvivesEmptyAndOverlongDirectories) {
  const std::string b = subdir("b");
  const std::string inB = writeConf(b, "Key = b\n");
  const std::string longDir = "/" + std::string(5000, 'd');
  // The usable directory is last in each list, so empty, blank, overlong and missing elements must
  // be skipped without ending the search.
  for (const std::string& list :
       {"::" + b, " : " + b, longDir + ":" + b, std::string(dir_ + "/nothing-here::") + b}) {
    setenv("QUOR_CFG_FILE_PATH", list.c_str(), 1);
    quorcfgx_ResetForTest();
    // The 16 extra bytes are a guard zone behind the documented buffer size. The loop below fails
    // if the overlong directory name made the parser write past the end.
    std::vector<char> path(QUOR_CFG_PATH_MAX + 1 + 16, '#');
    ASSERT_NE(quorcfgx_ConfParse(path.data()), nullptr) << list.substr(0, 60);
    EXPECT_STREQ(path.data(), inB.c_str());
    for (size_t i = QUOR_CFG_PATH_MAX + 1; i < path.size(); i++) ASSERT_EQ(path[i], '#');
  }
}

TEST_F(SiteConf, WithoutAFileEveryCallSearchesAgain) {
  char path[QUOR_CFG_PATH_MAX + 1] = "stale";
  EXPECT_EQ(quorcfgx_ConfParse(path), nullptr);
  EXPECT_STREQ(path, "");
  // writeConf rather than useConf, because the point is that the file is found without a reset: a
  // failed search is not remembered, while a successful one is.
  const std::string p = writeConf(dir_, "Late = yes\n");
  quor_cfg_stanza_t* tree = quorcfgx_ConfParse(path);
  ASSERT_NE(tree, nullptr);
  EXPECT_STREQ(tree->KeyString, "Late");
  EXPECT_STREQ(path, p.c_str());
}

TEST_F(SiteConf, BrokenOrEmptyFilesWarnAtEveryCall) {
  struct {
    const char* text;
    std::string warning;
  } cases[] = {
      {"A = 1\nHosts {\n", "*** quorcfgx_ConfParse: Warning - Error parsing config file %s at line 2\n"},
      {"A = {\n B = 1\n", "*** quorcfgx_ConfParse: Warning - Error parsing config file %s at line 2\n"},
      {"; nothing\n# at all\n\n", "*** quorcfgx_ConfParse: Warning - empty config file: %s\n"},
      {"", "*** quorcfgx_ConfParse: Warning - empty config file: %s\n"},
  };
  for (const auto& c : cases) {
    const std::string p = writeConf(dir_, c.text);
    quorcfgx_ResetForTest();
    std::string expected = c.warning;
    // The path depends on the temporary directory, so it can replace the placeholder only at run
    // time.
    expected.replace(expected.find("%s"), 2, p);
    char path[QUOR_CFG_PATH_MAX + 1];
    testing::internal::CaptureStderr();
    EXPECT_EQ(quorcfgx_ConfParse(path), nullptr);
    EXPECT_STREQ(path, p.c_str());
    // There is no reset between the two calls, so the doubled text expected below shows that a
    // file that failed to parse is read again. The path is reported even though no tree comes
    // back.
    EXPECT_EQ(quorcfgx_ConfParse(path), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected + expected) << c.text;
  }
}

// ---- network options ----

const char* const NETOPT_CONF =
    "Network Options = {\n"
    "  Default Send Size = 64KB\n"
    "  Default Receive Size = 32KB\n"
    "  Some Flag\n"
    "  Other Setting = 12\n"
    "  Group A = {\n"
    "    10.0.0.0 = {\n"
    "      NetMask = 255.0.0.0\n"
    "      SendSpace = 1m\n"
    "      TcpNoDelay = 1\n"
    "    }\n"
    "    10.1.0.0 = {\n"
    "      NetMask = 255.255.0.0\n"
    "      SendSpace = 2m\n"
    "    }\n"
    "    host1 = 192.168.5.5\n"
    "  }\n"
    "  Default Write Size = 128KB\n"
    "  Group B = {\n"
    "    192.168.5.0 = {\n"
    "      NetMask = 255.255.255.0\n"
    "      WriteSize = 1MB\n"
    "      RFC1323 = 0\n"
    "      RecvSpace = bogus\n"
    "    }\n"
    "    192.168.6.1 = {\n"
    "      Nested = {\n"
    "        Ignored = 1\n"
    "      }\n"
    "    }\n"
    "    fd00::1 = {\n"
    "      RecvSpace = 16k\n"
    "    }\n"
    "    Default = {\n"
    "      SendSpace = 8k\n"
    "      NetMask = 255.255.255.255\n"
    "    }\n"
    "    Default = {\n"
    "      SendSpace = 9k\n"
    "    }\n"
    "  }\n"
    "}\n";

TEST_F(SiteConf, NetworkOptionEntriesAndMatching) {
  for (const char* writeEnv : {static_cast<const char*>(nullptr), "256k"}) {
    if (writeEnv != nullptr) setenv("QUOR_TCP_WRITESIZE", writeEnv, 1);
    useConf(NETOPT_CONF);
    // Applies to Group A only, which stands before the Default Write Size line: 256k from the
    // variable is 262144, otherwise the built-in 32768 is used. Group B comes after that line and
    // gets 128KB = 131072, whether or not the variable is set.
    const size_t envWrite = writeEnv != nullptr ? 262144 : 32768;
    struct {
      const char* addr;
      unsigned send, recv;
      size_t write;
      int nodelay, rfc1323, isDefault;
    } cases[] = {
        // file order decides, not the longest prefix
        {"10.1.2.3", 1048576, 32768, envWrite, 1, 1, 0},
        {"10.200.0.1", 1048576, 32768, envWrite, 1, 1, 0},
        {"192.168.5.5", 65536, 32768, envWrite, 0, 1, 0},
        {"192.168.5.6", 65536, 0, 1048576, 0, 0, 0},
        {"192.168.6.1", 65536, 32768, 131072, 0, 1, 0},
        {"fd00::1", 65536, 16384, 131072, 0, 1, 0},
        // no match: the first Default entry
        {"172.16.0.1", 8192, 32768, 131072, 0, 1, 1},
        {"192.168.6.2", 8192, 32768, 131072, 0, 1, 1},
        {"fd00::2", 8192, 32768, 131072, 0, 1, 1},
        // an IPv4 entry never applies to a mapped IPv6 address
        {"::ffff:10.1.2.3", 8192, 32768, 131072, 0, 1, 1},
    };
    for (const auto& c : cases) {
      netopt_entry_t* e = entryFor(c.addr);
      ASSERT_NE(e, nullptr) << c.addr;
      EXPECT_EQ(e->SendSpace, c.send) << c.addr;
      EXPECT_EQ(e->RecvSpace, c.recv) << c.addr;
      EXPECT_EQ(e->WriteSize, c.write) << c.addr;
      EXPECT_EQ(e->TcpNodelay, c.nodelay) << c.addr;
      EXPECT_EQ(e->RFC1323, c.rfc1323) << c.addr;
      EXPECT_EQ(e->IsDefault, c.isDefault) << c.addr;
    }
    // The same entry every time: the table is built once.
    EXPECT_EQ(entryFor("10.1.2.3"), entryFor("10.9.9.9"));
    // host1 is written as name = address, with no mask of its own, and must get the full mask. The
    // comparison covers family, port and padding as well as the address bytes.
    netopt_entry_t* e = entryFor("192.168.5.5");
    quor_sockaddr_t full = addrOf("255.255.255.255");
    EXPECT_EQ(memcmp(&e->NetMask.hs_addr, &full.hs_addr, sizeof(struct sockaddr_in)), 0);
    EXPECT_EQ(e->NetMask.hs_addrlen, full.hs_addrlen);
  }
}

TEST_F(SiteConf, NullArgumentsFindNothing) {
  useConf(NETOPT_CONF);
  netopt_entry_t* e = reinterpret_cast<netopt_entry_t*>(0x1);
  // The output is cleared even when the address is missing, so a caller that ignores the return
  // code does not keep a stale pointer.
  EXPECT_EQ(quorcfgx_NetoptFindEntry(nullptr, &e), -1);
  EXPECT_EQ(e, nullptr);
  quor_sockaddr_t a = addrOf("10.1.2.3");
  EXPECT_EQ(quorcfgx_NetoptFindEntry(&a, nullptr), -1);
}

TEST_F(SiteConf, HostEntryWarningsSkipTheEntryNotTheTable) {
  // The capture has to start before the first lookup, since that is when the table is built and
  // the warnings are printed.
  testing::internal::CaptureStderr();
  useConf(
      "Network Options = {\n"
      "  G = {\n"
      "    10.0.0.1 = {\n"
      "      Colour = blue\n"
      "      NetMask = banana\n"
      "    }\n"
      "    10.0.1.0 = {\n"
      "      NetMask = ffff:ffff::\n"
      "    }\n"
      "    10.0.2.0 = {\n"
      "      RFC1323 = 0x\n"
      "      TcpNoDelay = 4294967297\n"
      "    }\n"
      "    10.0.3.0 = {\n"
      "      RFC1323 = -2\n"
      "      TcpNoDelay = 1\n"
      "    }\n"
      "  }\n"
      "}\n");
  // A refused mask leaves the host alone under a full mask.
  EXPECT_NE(entryFor("10.0.0.1"), nullptr);
  // The section has no Default entry, so an address next to the host finds nothing. Had the bad
  // mask been taken as zero, this lookup would have matched.
  EXPECT_EQ(entryFor("10.0.0.2"), nullptr);
  EXPECT_NE(entryFor("10.0.1.0"), nullptr);
  EXPECT_EQ(entryFor("10.0.1.1"), nullptr);
  // A number that is not one, or does not fit, keeps the default instead
  // of becoming 0 or a wrapped 1.
  netopt_entry_t* e = entryFor("10.0.2.0");
  ASSERT_NE(e, nullptr);
  // The value 0x has a prefix but no digits, so the default of 1 stays. 4294967297 is 2^32 + 1 and
  // would turn into 1 if cut to 32 bits, which is why TcpNodelay must still be 0.
  EXPECT_EQ(e->RFC1323, 1);
  EXPECT_EQ(e->TcpNodelay, 0);
  e = entryFor("10.0.3.0");
  ASSERT_NE(e, nullptr);
  // Negative numbers are accepted and stored as written.
  EXPECT_EQ(e->RFC1323, -2);
  EXPECT_EQ(e->TcpNodelay, 1);
  // Six lookups were made, yet each warning appears once and in file order, because the entries
  // are parsed only while the table is built.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "*** Warning: Unrecognized key=value: Colour=blue for IP address 10.0.0.1 in QUOR.conf\n"
            "*** Warning: Unrecognized key=value: NetMask=banana for IP address 10.0.0.1 in QUOR.conf\n"
            "*** Warning: Unrecognized key=value: NetMask=ffff:ffff:: for IP address 10.0.1.0 in "
            "QUOR.conf\n"
            "*** Warning: Unrecognized key=value: RFC1323=0x for IP address 10.0.2.0 in QUOR.conf\n"
            "*** Warning: Unrecognized key=value: TcpNoDelay=4294967297 for IP address 10.0.2.0 in "
            "QUOR.conf\n");
}

TEST_F(SiteConf, FailedBuildLeavesTheProcessWithoutOptions) {
  const std::string head =
      "Network Options = {\n"
      "  G = {\n"
      "    Default = {\n"
      "      SendSpace = 8k\n"
      "    }\n"
      "    10.0.0.1 = {\n"
      "      SendSpace = 8k\n"
      "    }\n";
  // The section name is matched with its case, so the lower-case one counts as not found. A short
  // form such as 10 is no address as a stanza name. A host whose value is a name and not an
  // address fails the build without any warning.
  struct {
    std::string conf;
    std::string warning;
  } cases[] = {
      // No QUOR.conf at all: no section either.
      {"", "Warning: \"Network Options\" section not found in QUOR.conf file\n"},
      {"Other = {\n a = 1\n}\nnetwork options = {\n G = {\n 10.0.0.1 = 1.2.3.4\n }\n}\n",
       "Warning: \"Network Options\" section not found in QUOR.conf file\n"},
      {"Network Options\n", "Warning: \"Network Options\" section is empty in QUOR.conf file\n"},
      {"Network Options = 5\n", "Warning: \"Network Options\" section is empty in QUOR.conf file\n"},
      {"Network Options = {\n}\n", "Warning: \"Network Options\" section is empty in QUOR.conf file\n"},
      {head + "    10.0.0.9\n  }\n}\n",
       "*** FLAG-type stanza [10.0.0.9] found where IP address was expected\n"},
      {head + "    gateway-net = {\n      SendSpace = 1k\n    }\n  }\n}\n",
       "*** Bad IP address in QUOR.conf file: [gateway-net] \n"},
      {head + "    10 = {\n    }\n  }\n}\n", "*** Bad IP address in QUOR.conf file: [10] \n"},
      {head + "    host = gateway.example.org\n  }\n}\n", ""},
  };
  for (const auto& c : cases) {
    // An empty string stands for no file here. Writing an empty file instead would add the
    // parser's own warning about an empty config file to the captured text.
    if (c.conf.empty()) {
      unlink((dir_ + "/QUOR.conf").c_str());
      quorcfgx_ResetForTest();
    } else {
      useConf(c.conf);
    }
    testing::internal::CaptureStderr();
    quor_sockaddr_t a = addrOf("10.0.0.1");
    Fd s(socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(entryFor("10.0.0.1"), nullptr) << c.conf;
    EXPECT_EQ(entryFor("172.16.0.1"), nullptr) << c.conf;
    EXPECT_EQ(quorcfgx_NetoptSetSock(s.fd, &a), -1);
    // A failed build does not make the write size fail: the caller still gets the built-in 32768.
    EXPECT_EQ(quorcfgx_NetoptGetWriteSize(s.fd, &a), 32768);
    // The warning comes once, at the first lookup.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.conf;
  }
}

TEST_F(SiteConf, SectionWithoutHostsFindsNothingQuietly) {
  useConf(
      "Network Options = {\n"
      "  Default Send Size = 64KB\n"
      "  Empty Group = {\n"
      "  }\n"
      "}\n");
  testing::internal::CaptureStderr();
  // A section that has settings but no hosts is not the empty section that earns a warning. The
  // second lookup checks that repeating the search stays quiet too.
  EXPECT_EQ(entryFor("10.0.0.1"), nullptr);
  EXPECT_EQ(entryFor("10.0.0.1"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(SiteConf, WriteSizeFallsBackTo32768) {
  setenv("QUOR_TCP_WRITESIZE", "1m", 1);
  useConf(
      "Network Options = {\n"
      "  G = {\n"
      "    127.0.0.1 = {\n"
      "      WriteSize = 96k\n"
      "    }\n"
      "    10.0.0.1 = {\n"
      "      WriteSize = junk\n"
      "    }\n"
      "    10.0.0.2 = {\n"
      "      SendSpace = 1k\n"
      "    }\n"
      "  }\n"
      "}\n");
  // 96k is 98304. The variable's 1m = 1048576 only fills in for an entry that names no size: an
  // unreadable size does not fall back to it, and neither does an address without an entry.
  struct {
    const char* addr;
    int size;
  } cases[] = {
      {"127.0.0.1", 98304},
      {"10.0.0.1", 32768},    // unparsable size
      {"10.0.0.2", 1048576},  // from the environment
      {"10.0.0.3", 32768},    // no entry, environment or not
  };
  for (const auto& c : cases) {
    quor_sockaddr_t a = addrOf(c.addr);
    // With an address given, the descriptor is not needed, so -1 is fine here.
    EXPECT_EQ(quorcfgx_NetoptGetWriteSize(-1, &a), c.size) << c.addr;
  }

  // Without an address: the socket's own local address.
  Fd s(socket(AF_INET, SOCK_STREAM, 0));
  quor_sockaddr_t local = addrOf("127.0.0.1");
  // Binding alone is enough to give the socket the local address that the lookup uses; no
  // connection is needed.
  ASSERT_EQ(bind(s.fd, reinterpret_cast<struct sockaddr*>(&local.hs_addr), local.hs_addrlen), 0);
  EXPECT_EQ(quorcfgx_NetoptGetWriteSize(s.fd, nullptr), 98304);
  Fd unbound(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(quorcfgx_NetoptGetWriteSize(unbound.fd, nullptr), 32768);  // 0.0.0.0
  // With neither an address nor a usable socket, the result is a negated errno, so callers have to
  // tell negative values from sizes.
  EXPECT_EQ(quorcfgx_NetoptGetWriteSize(-1, nullptr), -EBADF);
}

TEST_F(SiteConf, DataSocketsSendWholePiecesUnlessTheSiteSaysOtherwise) {
  useConf(
      "Network Options = {\n"
      "  G = {\n"
      "    127.0.0.1 = {\n"
      "      WriteSize = 96k\n"
      "    }\n"
      "    127.0.0.3 = {\n"
      "      SendSpace = 1k\n"
      "    }\n"
      "  }\n"
      "}\n");
  // A size of 0 tells the caller not to split its writes. In the last case the result is 32768 and
  // not 1m, because an address without an entry gets the built-in size; the variable only switches
  // the splitting on.
  struct {
    const char* local;  // the data socket's own address
    const char* env;    // QUOR_TCP_WRITESIZE, or null
    int size;
  } cases[] = {
      {"127.0.0.1", nullptr, 98304},  // an entry covers it
      {"127.0.0.3", nullptr, 32768},  // one without a size
      {"127.0.0.2", nullptr, 0},      // none: whole pieces
      {"127.0.0.2", "1m", 32768},     // none, but the variable asks for the site's size
  };
  for (const auto& c : cases) {
    if (c.env)
      setenv("QUOR_TCP_WRITESIZE", c.env, 1);
    else
      unsetenv("QUOR_TCP_WRITESIZE");
    Fd s(socket(AF_INET, SOCK_STREAM, 0));
    quor_sockaddr_t local = addrOf(c.local);
    ASSERT_EQ(bind(s.fd, reinterpret_cast<struct sockaddr*>(&local.hs_addr), local.hs_addrlen), 0) << c.local;
    EXPECT_EQ(quorcfgx_NetoptDataWriteSize(s.fd), c.size) << c.local << " " << (c.env ? c.env : "-");
  }
  // Unlike quorcfgx_NetoptGetWriteSize, a bad descriptor gives 0 here and no negative error.
  EXPECT_EQ(quorcfgx_NetoptDataWriteSize(-1), 0);
}

// One entry sets sizes and one sets none. There is no Default, so an address outside these two
// finds nothing, which the failure tests need.
const char* const SOCKET_CONF =
    "Network Options = {\n"
    "  Local = {\n"
    "    127.0.0.1 = {\n"
    "      SendSpace = 64k\n"
    "      RecvSpace = 96k\n"
    "      TcpNoDelay = 1\n"
    "    }\n"
    "    10.0.0.1 = {\n"
    "      RFC1323 = 1\n"
    "    }\n"
    "  }\n"
    "}\n";

TEST_F(SiteConf, OptionsAreAppliedToTheSocket) {
  useConf(SOCKET_CONF);
  // The client's peer is 127.0.0.1.
  LoopPair pair("127.0.0.1");
  ASSERT_TRUE(pair.ok());
  const Fd& client = pair.client;

  Fd fresh(socket(AF_INET, SOCK_STREAM, 0));
  // Guards the checks below: if the kernel's own size already equalled the configured one, they
  // would pass without anything being applied. The next line does the same for TCP_NODELAY.
  ASSERT_NE(reportedBufferSize(SO_SNDBUF, 65536), intOption(fresh.fd, SOL_SOCKET, SO_SNDBUF));
  ASSERT_EQ(intOption(client.fd, IPPROTO_TCP, TCP_NODELAY), 0);

  // Without an address the entry is looked up by the socket's peer.
  EXPECT_EQ(quorcfgx_NetoptSetSock(client.fd, nullptr), 0);
  EXPECT_EQ(intOption(client.fd, SOL_SOCKET, SO_SNDBUF), reportedBufferSize(SO_SNDBUF, 65536));
  EXPECT_EQ(intOption(client.fd, SOL_SOCKET, SO_RCVBUF), reportedBufferSize(SO_RCVBUF, 98304));
  // Compared with 0 and not with 1, since a system may report an enabled flag as another non-zero
  // number.
  EXPECT_NE(intOption(client.fd, IPPROTO_TCP, TCP_NODELAY), 0);

  // An entry without sizes leaves the kernel's: 0 would shrink both to
  // the smallest the kernel allows and stop it tuning them.
  Fd other(socket(AF_INET, SOCK_STREAM, 0));
  quor_sockaddr_t ten = addrOf("10.0.0.1");
  EXPECT_EQ(quorcfgx_NetoptSetSock(other.fd, &ten), 0);
  EXPECT_EQ(intOption(other.fd, SOL_SOCKET, SO_SNDBUF), intOption(fresh.fd, SOL_SOCKET, SO_SNDBUF));
  EXPECT_EQ(intOption(other.fd, SOL_SOCKET, SO_RCVBUF), intOption(fresh.fd, SOL_SOCKET, SO_RCVBUF));
  EXPECT_NE(intOption(other.fd, SOL_SOCKET, SO_SNDBUF), reportedBufferSize(SO_SNDBUF, 0));
  EXPECT_NE(intOption(other.fd, SOL_SOCKET, SO_RCVBUF), reportedBufferSize(SO_RCVBUF, 0));
}

// A receiving data socket whose peer is on this host gets a bounded
// receive buffer, unless the site sizes it or the system would cut it; a
// socket without a peer is refused.
TEST_F(SiteConf, ANearPeersReceiveBufferIsBounded) {
  const int near = reportedBufferSize(SO_RCVBUF, QUOR_NEAR_RECVSPACE);
  long rmemMax = 0;
  // Linux cuts a requested receive buffer to this limit. If the file is missing or unreadable the
  // limit stays 0, and the cases then expect the buffer to be left alone.
  if (FILE* f = fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (fscanf(f, "%ld", &rmemMax) != 1) rmemMax = 0;
    fclose(f);
  }
  const bool roomy = rmemMax >= QUOR_NEAR_RECVSPACE;
  struct {
    const char* what;
    const char* conf;
    const char* at;
    bool sized;
  } cases[] = {
      {"no site options", "", "127.0.0.1", roomy},
      {"another loopback address", "", "127.0.0.2", roomy},
      {"an entry without RecvSpace",
       "Network Options = {\n  G = {\n    127.0.0.1 = {\n      WriteSize = 96k\n    }\n  }\n}\n",
       "127.0.0.1", roomy},
      {"the site's RecvSpace", SOCKET_CONF, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty text writes an empty QUOR.conf, which leaves the process without network options.
    useConf(c.conf);
    LoopPair pair(c.at);
    ASSERT_TRUE(pair.ok());
    // The site's own size, where it has one, is applied as ever.
    quorcfgx_NetoptSetSock(pair.server.fd, nullptr);
    // Read after the site's options were applied, so in the last case the baseline is the
    // configured 96k and a later change by the near-peer call would show.
    const int before = intOption(pair.server.fd, SOL_SOCKET, SO_RCVBUF);
    // The call returns 1 when it set the size and 0 when it left the buffer as it was; -1 is kept
    // for sockets without a peer, as checked after the loop.
    EXPECT_EQ(quorcfgx_NetoptNearReceive(pair.server.fd, QUOR_NEAR_RECVSPACE), c.sized ? 1 : 0);
    EXPECT_EQ(intOption(pair.server.fd, SOL_SOCKET, SO_RCVBUF), c.sized ? near : before);
  }
  Fd unconnected(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(quorcfgx_NetoptNearReceive(unconnected.fd, QUOR_NEAR_RECVSPACE), -1);
  EXPECT_EQ(quorcfgx_NetoptNearReceive(-1, QUOR_NEAR_RECVSPACE), -1);
}

TEST_F(SiteConf, ApplyingFailsWithoutPeerOrEntry) {
  useConf(SOCKET_CONF);
  Fd unconnected(socket(AF_INET, SOCK_STREAM, 0));
  const int before = intOption(unconnected.fd, SOL_SOCKET, SO_SNDBUF);
  EXPECT_EQ(quorcfgx_NetoptSetSock(unconnected.fd, nullptr), -1);  // no peer
  // Not covered by SOCKET_CONF, so a valid socket with an explicit address still fails, and its
  // send buffer must stay untouched.
  quor_sockaddr_t nobody = addrOf("192.0.2.77");
  EXPECT_EQ(quorcfgx_NetoptSetSock(unconnected.fd, &nobody), -1);  // no entry, no default
  EXPECT_EQ(intOption(unconnected.fd, SOL_SOCKET, SO_SNDBUF), before);

  quor_sockaddr_t local = addrOf("127.0.0.1");
  EXPECT_EQ(quorcfgx_NetoptSetSock(-1, &local), 0);  // an entry, no socket: nothing to do
  EXPECT_EQ(quorcfgx_NetoptSetSock(-1, &nobody), -1);
  EXPECT_EQ(quorcfgx_NetoptSetSock(-1, nullptr), -1);
}

TEST_F(SiteConf, FailedOptionIsReportedAndStopsTheRest) {
  useConf(SOCKET_CONF);
  quor_sockaddr_t local = addrOf("127.0.0.1");
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  Fd r(pipeFds[0]);
  Fd w(pipeFds[1]);
  testing::internal::CaptureStderr();
  // A pipe end is a valid descriptor but not a socket, so the first setsockopt already fails. Only
  // one message is expected because the remaining options are not tried.
  EXPECT_EQ(quorcfgx_NetoptSetSock(r.fd, &local), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot setsockopt(SOL_SOCKET,SO_SNDBUF) socket, errno " + std::to_string(ENOTSOCK) +
                "\n");

  // A datagram socket takes the buffer sizes but not TCP_NODELAY.
  Fd udp(socket(AF_INET, SOCK_DGRAM, 0));
  testing::internal::CaptureStderr();
  EXPECT_EQ(quorcfgx_NetoptSetSock(udp.fd, &local), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  // rfind from position 0 tests for a prefix. The errno at the end is left open because it depends
  // on the system.
  EXPECT_EQ(err.rfind("Cannot setsockopt(IPPROTO_TCP,TCP_NODELAY) socket, errno ", 0), 0u) << err;
  // The buffer sizes are set before TCP_NODELAY and are not undone when that fails, so a return of
  // -1 can leave a socket partly configured.
  EXPECT_EQ(intOption(udp.fd, SOL_SOCKET, SO_RCVBUF), reportedBufferSize(SO_RCVBUF, 98304));
}

TEST_F(SiteConf, ConcurrentFirstLookupsShareOneTable) {
  useConf(NETOPT_CONF);
  constexpr int THREADS = 8;
  // Sized in full before the threads start, so nothing is reallocated. Thread t writes only slots
  // 2t and 2t + 1, for example 6 and 7 for t = 3, so the vector needs no lock.
  std::vector<netopt_entry_t*> seen(THREADS * 2, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([&seen, t] {
      quor_sockaddr_t a = addrOf("10.1.2.3");
      quor_sockaddr_t b = addrOf("172.16.0.1");
      quorcfgx_NetoptFindEntry(&a, &seen[2 * t]);
      quorcfgx_NetoptFindEntry(&b, &seen[2 * t + 1]);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_NE(seen[0], nullptr);
  ASSERT_NE(seen[1], nullptr);
  EXPECT_EQ(seen[0]->SendSpace, 1048576u);
  EXPECT_EQ(seen[1]->IsDefault, 1);
  for (int t = 1; t < THREADS; t++) {
    // Comparing pointers, not contents, is what matters: a second table built in a race would hold
    // equal values at other addresses.
    EXPECT_EQ(seen[2 * t], seen[0]);
    EXPECT_EQ(seen[2 * t + 1], seen[1]);
  }
}

// ---- port range ----

TEST_F(SiteConf, PortRangeFromTheEnvironment) {
  // A null means unset, while an empty string is set and therefore decides. Clamping works on each
  // end: 100-2000 becomes 1024-2000, and 60000-70000 becomes 60000-65535. In -5 - 2000 the first
  // minus is a sign, not the separator. For the third variable the brackets count only after
  // ncacn_ip_tcp, so 2000-3000 in front of it is ignored; without that name the text is read as a
  // plain range.
  struct {
    const char* portRange;
    const char* veltc;
    const char* rpc;
    in_port_t low, high;
  } cases[] = {
      {nullptr, nullptr, nullptr, 1024, 65535},
      {"5000-5100", nullptr, nullptr, 5000, 5100},
      {" 5000 - 5100 ", nullptr, nullptr, 5000, 5100},
      {"5000 -5100 trailing", nullptr, nullptr, 5000, 5100},
      {"5000", nullptr, nullptr, 1024, 65535},
      {"5000-", nullptr, nullptr, 1024, 65535},
      {"5100-5000", nullptr, nullptr, 1024, 65535},
      {"5000-5000", nullptr, nullptr, 5000, 5000},
      {"100-2000", nullptr, nullptr, 1024, 2000},
      {"-5 - 2000", nullptr, nullptr, 1024, 2000},
      {"60000-70000", nullptr, nullptr, 60000, 65535},
      {"1000-99999999999999", nullptr, nullptr, 1024, 65535},
      // clamping leaves no port: the whole range is refused
      {"70000-80000", nullptr, nullptr, 1024, 65535},
      {"600-700", nullptr, nullptr, 1024, 65535},
      {nullptr, nullptr, "ncacn_ip_tcp[600-700]", 1024, 65535},
      {nullptr, nullptr, "ncacn_ip_tcp[6000-7000]", 6000, 7000},
      {nullptr, nullptr, "x ncacn_ip_tcp , y [6000 - 7000]", 6000, 7000},
      {nullptr, nullptr, "[2000-3000] ncacn_ip_tcp[6000-7000]", 6000, 7000},
      {nullptr, nullptr, "ncacn_ip_tcp 6000-7000", 1024, 65535},
      {nullptr, nullptr, "6000-7000", 6000, 7000},
      // the first variable that is set decides, parsable or not
      {nullptr, "7000-8000", "6000-6500", 7000, 8000},
      {"junk", "7000-8000", "6000-6500", 1024, 65535},
      {"", "7000-8000", nullptr, 1024, 65535},
      {"2000-3000", "7000-8000", "6000-6500", 2000, 3000},
  };
  for (const auto& c : cases) {
    const char* values[] = {c.portRange, c.veltc, c.rpc};
    const char* names[] = {"QUOR_PORT_RANGE", "QUOR_VELTC_PORT_RANGE", "RPC_RESTRICTED_PORTS"};
    for (int i = 0; i < 3; i++) {
      if (values[i] != nullptr)
        setenv(names[i], values[i], 1);
      else
        unsetenv(names[i]);
    }
    // The range is kept after the first call, so without this reset each case would see the result
    // of the first one.
    quorcfgx_ResetForTest();
    // 1 is not an expected result in any case, so an output left unwritten is noticed.
    in_port_t low = 1;
    in_port_t high = 1;
    testing::internal::CaptureStderr();
    quorcfgx_GetRestrictedPorts(&low, &high);
    // Some cases print a warning about the clamped range. It is dropped here to keep the test log
    // readable; the next test checks its text.
    testing::internal::GetCapturedStderr();
    const std::string label = std::string(c.portRange ? c.portRange : "-") + " | " +
                              (c.veltc ? c.veltc : "-") + " | " + (c.rpc ? c.rpc : "-");
    EXPECT_EQ(low, c.low) << label;
    EXPECT_EQ(high, c.high) << label;
  }
}

// A range that clamping leaves empty falls back to the whole range, and
// says so, once; other unusable values keep their quiet fallback.
TEST_F(SiteConf, PortRangeThatClampsToNothingWarnsOnce) {
  // In 600-700 the low end rises to 1024 and passes the high end, and in 70000-80000 the high end
  // drops to 65535 below the low one, so both are left empty by clamping. 5100-5000 is reversed
  // before any clamping and falls back quietly.
  struct {
    const char* name;
    const char* value;
    bool warns;
  } cases[] = {
      {"QUOR_PORT_RANGE", "70000-80000", true},
      {"QUOR_PORT_RANGE", "600-700", true},
      {"RPC_RESTRICTED_PORTS", "ncacn_ip_tcp[600-700]", true},
      {"QUOR_PORT_RANGE", "5100-5000", false},
      {"QUOR_PORT_RANGE", "5000-5100", false},
  };
  for (const auto& c : cases) {
    unsetenv("QUOR_PORT_RANGE");
    unsetenv("QUOR_VELTC_PORT_RANGE");
    unsetenv("RPC_RESTRICTED_PORTS");
    setenv(c.name, c.value, 1);
    quorcfgx_ResetForTest();
    testing::internal::CaptureStderr();
    in_port_t low = 0, high = 0;
    // Three calls with at most one warning expected, so the message must belong to the first
    // evaluation and not to each call.
    for (int i = 0; i < 3; i++) quorcfgx_GetRestrictedPorts(&low, &high);
    std::string err = testing::internal::GetCapturedStderr();
    std::string want = std::string("*** quorcfgx_GetRestrictedPorts: Warning - client port range '") +
                       c.value + "' holds no port from 1024 to 65535; using the whole range\n";
    EXPECT_EQ(err, c.warns ? want : "") << c.value;
    if (c.warns) {
      EXPECT_TRUE(low == 1024 && high == 65535) << c.value;
    }
  }
  unsetenv("QUOR_PORT_RANGE");
  unsetenv("RPC_RESTRICTED_PORTS");
}

TEST_F(SiteConf, PortRangeIsFixedAtTheFirstCall) {
  setenv("QUOR_PORT_RANGE", "5000-5100", 1);
  in_port_t low = 0;
  in_port_t high = 0;
  quorcfgx_GetRestrictedPorts(&low, nullptr);
  EXPECT_EQ(low, 5000);
  setenv("QUOR_PORT_RANGE", "6000-6100", 1);
  // The first call asked only for the low end but fixed both, so the high end is still 5100
  // although the variable has changed since.
  quorcfgx_GetRestrictedPorts(nullptr, &high);
  quorcfgx_GetRestrictedPorts(&low, nullptr);
  EXPECT_EQ(low, 5000);
  EXPECT_EQ(high, 5100);
  // Either output may be null, and so may both; this call only has to return.
  quorcfgx_GetRestrictedPorts(nullptr, nullptr);
}

}  // namespace
