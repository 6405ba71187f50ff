// Data listen sockets: which local address they bind, the client port
// range, their options, and that a failure leaves nothing open.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "quor_api_internal.h"
#include "quorcfgx_prototypes.h"
#include "quorcfgx_internal.h"
#include "quorclntaddr.h"
#include "scoped_env.h"

namespace {

// A port of 0 leaves the choice to the kernel at bind time. The whole struct is zeroed first, and
// hs_addrlen is set to the IPv4 size, so the result can go straight to bind().
quor_sockaddr_t inet4(const char* text, int port = 0) {
  quor_sockaddr_t a;
  memset(&a, 0, sizeof a);
  auto* sin = reinterpret_cast<struct sockaddr_in*>(&a.hs_addr);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, text, &sin->sin_addr);
  a.hs_addrlen = sizeof *sin;
  return a;
}

// Any family but IPv4 gives an empty string, so a comparison with a dotted address then fails.
std::string addrText(const quor_sockaddr_t& a) {
  char buf[64] = "";
  if (a.hs_addr.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(&a.hs_addr)->sin_addr, buf,
              sizeof buf);
  return buf;
}

// The count also takes in ".", ".." and the descriptor opendir() itself holds. These extras are
// the same in each call, so only the difference between two counts means something.
int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

// If getsockopt() fails, v keeps its -1, which no on/off option reports, so a failure is not
// mistaken for "off".
int intOption(int fd, int level, int option) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, option, &v, &len);
  return v;
}

// The socket code works from process-wide state: the data and control hosts, the current
// connection and the environment. Each test starts from known values and puts the saved globals
// back.
class ListenSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    savedData_ = qelapi_tcp_data_host;
    savedCtl_ = qelapi_tcp_ctl_host;
    savedCur_ = qelapi_cur_connection.load();
    // A port range inherited from the caller's environment would decide the ports, and the checks
    // against the default range would then depend on the machine.
    unsetenv("QUOR_PORT_RANGE");
    unsetenv("QUOR_VELTC_PORT_RANGE");
    unsetenv("RPC_RESTRICTED_PORTS");
    setenv("QUOR_NET_FAMILY", "ipv4_only", 1);
    setenv("QUOR_CFG_FILE_PATH", "/nonexistent-dir", 1);
    quorcfgx_ResetForTest();
    qelapi_tcp_data_host = inet4("127.0.0.1");
  }
  // Runs after a failed ASSERT too, so the sockets in fds_ are closed either way. QUOR_PORT_RANGE
  // is not among the names given to env_, so it is unset here before the reset.
  void TearDown() override {
    for (int fd : fds_) close(fd);
    qelapi_tcp_data_host = savedData_;
    qelapi_tcp_ctl_host = savedCtl_;
    qelapi_cur_connection.store(savedCur_);
    unsetenv("QUOR_PORT_RANGE");
    quorcfgx_ResetForTest();
  }
  // A socket from ozugw_SockGetListenSocket, closed at the end of the test.
  int take(int useAny, quor_sockaddr_t* addr, int reuse = 1) {
    int fd = -1;
    int rc = ozugw_SockGetListenSocket(useAny, reuse, &fd, addr);
    if (rc == 0) fds_.push_back(fd);
    // The descriptor and the error code share one return value, which is why callers test for >= 0
    // before they use it.
    return rc == 0 ? fd : rc;
  }

  ScopedEnv env_{"QUOR_NET_FAMILY", "QUOR_CFG_FILE_PATH"};
  std::vector<int> fds_;
  quor_sockaddr_t savedData_, savedCtl_;
  quor_connection_t* savedCur_ = nullptr;
};

TEST_F(ListenSocket, WithoutInterfacesItBindsTheDataHostNonBlockingAndNotListening) {
  quor_sockaddr_t a;
  int fd = take(0, &a);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(addrText(a), "127.0.0.1");
  int port = ozugw_SockGetPort(&a);
  EXPECT_GE(port, 1024);  // the default client range is 1024-65535
  // The returned address is the one actually bound.
  struct sockaddr_in sin;
  socklen_t len = sizeof sin;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr*>(&sin), &len), 0);
  EXPECT_EQ(ntohs(sin.sin_port), port);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  // The socket is bound but listen() has not been called on it; that step is left to the caller,
  // as ozugw_SockListenRetrying does further down.
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_ACCEPTCONN), 0);
  int fd2 = take(0, &a, 0);
  ASSERT_GE(fd2, 0);
  EXPECT_EQ(intOption(fd2, SOL_SOCKET, SO_REUSEADDR), 0);
}

TEST_F(ListenSocket, ThreeInterfacesAreUsedInTurnByEveryThread) {
  quor_sockaddr_t nics[3] = {inet4("127.0.0.1"), inet4("127.0.0.2"), inet4("127.0.0.3")};
  auto* conn = new quor_connection_t();
  conn->nic_count = 3;
  conn->nic_list = nics;
  conn->refs = 1;
  qelapi_cur_connection.store(conn);
  std::vector<std::string> seen;
  // Four requests over three addresses, so that the wrap back to the first is seen.
  for (int i = 0; i < 4; i++) {
    quor_sockaddr_t a;
    ASSERT_GE(take(0, &a), 0);
    seen.push_back(addrText(a));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.1"}));
  // The wildcard request neither uses nor advances the rotation.
  quor_sockaddr_t a;
  ASSERT_GE(take(1, &a), 0);
  EXPECT_EQ(addrText(a), "0.0.0.0");
  ASSERT_GE(take(0, &a), 0);
  EXPECT_EQ(addrText(a), "127.0.0.2");
  // The index is kept reduced to the list's length: five rotating requests leave 5 mod 3 = 2, and
  // the wildcard one in between added nothing.
  EXPECT_EQ(conn->nic_rr_inx, 2);
  // The connection is taken out of the global before it is deleted, so that TearDown and later
  // tests never meet a dangling pointer.
  qelapi_cur_connection.store(savedCur_);
  delete conn;
}

TEST_F(ListenSocket, WithoutADataHostTheWildcardAddressServes) {
  memset(&qelapi_tcp_data_host, 0, sizeof qelapi_tcp_data_host);
  quor_sockaddr_t a;
  ASSERT_GE(take(0, &a), 0);
  EXPECT_EQ(addrText(a), "0.0.0.0");
  EXPECT_GE(ozugw_SockGetPort(&a), 1024);
}

TEST_F(ListenSocket, TheBoundPortLiesInTheClientRange) {
  // Eight ports per process id, so that test processes running side by side seldom meet: id 4321
  // gives 40000 + 321 * 8 = 42568, the range 42568-42575. The highest possible port is 55999.
  int base = 40000 + int(getpid() % 2000) * 8;
  std::string range = std::to_string(base) + "-" + std::to_string(base + 7);
  setenv("QUOR_PORT_RANGE", range.c_str(), 1);
  quorcfgx_ResetForTest();
  for (int i = 0; i < 3; i++) {
    quor_sockaddr_t a;
    int fd = take(0, &a);
    if (fd < 0) GTEST_SKIP() << "ports of the range are taken on this machine";
    int port = ozugw_SockGetPort(&a);
    EXPECT_GE(port, base);
    EXPECT_LE(port, base + 7);
  }
}

TEST_F(ListenSocket, ABusyRangeFailsWithNothingLeftOpen) {
  // Hold the whole range: every bind finds its port in use.
  int base = 42000 + int(getpid() % 2000) * 4;
  std::vector<int> held;
  for (int p = base; p < base + 4; p++) {
    // SO_REUSEADDR is left off on purpose: two sockets can share a port only if both set it, so
    // these block the later bind even though that one asks for reuse.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    quor_sockaddr_t a = inet4("127.0.0.1", p);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&a.hs_addr), a.hs_addrlen) != 0) {
      close(fd);
      // GTEST_SKIP returns from the test at once, so the ports held so far have to be released
      // first.
      for (int h : held) close(h);
      GTEST_SKIP() << "port " << p << " is taken on this machine";
    }
    held.push_back(fd);
  }
  std::string range = std::to_string(base) + "-" + std::to_string(base + 3);
  setenv("QUOR_PORT_RANGE", range.c_str(), 1);
  quorcfgx_ResetForTest();
  // Counted with the held sockets open and before the stderr capture starts; the second count
  // comes after the capture has ended, so its own descriptors do not disturb the comparison.
  int before = openDescriptors();
  int fd = 12345;
  quor_sockaddr_t a = inet4("10.9.9.9");
  testing::internal::CaptureStderr();
  int rc = ozugw_SockGetListenSocket(0, 1, &fd, &a);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(fd, 12345);  // outputs untouched
  EXPECT_EQ(addrText(a), "10.9.9.9");
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_NE(err.find("*** ozugw_SockGetListenSocket: error -1 trying to bind to socket"),
            std::string::npos)
      << err;
  for (int h : held) close(h);
}

TEST_F(ListenSocket, AnInvalidFamilyPolicyFailsBeforeAnySocketStays) {
  setenv("QUOR_NET_FAMILY", "IPv4", 1);
  int before = openDescriptors();
  // Differs from the -1 the call returns, so an error code written to the output would show.
  int fd = -7;
  quor_sockaddr_t a;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ozugw_SockGetListenSocket(0, 1, &fd, &a), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(fd, -7);
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_NE(err.find("quor_net_socket returned error"), std::string::npos) << err;
}

TEST(ListenSocketPorts, PortsOfBothFamiliesAndNoOther) {
  quor_sockaddr_t v4 = inet4("10.1.2.3", 920);
  EXPECT_EQ(ozugw_SockGetPort(&v4), 920);
  // 65535 is a valid port and also the 0xFFFF that ozugw_SockGetPort gives for an unknown family
  // or a null address, so the return value alone does not tell the two apart.
  EXPECT_EQ(ozugw_SockSetPort(&v4, 65535), 0);
  EXPECT_EQ(ozugw_SockGetPort(&v4), 65535);

  quor_sockaddr_t v6;
  memset(&v6, 0, sizeof v6);
  auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(&v6.hs_addr);
  sin6->sin6_family = AF_INET6;
  v6.hs_addrlen = sizeof *sin6;
  EXPECT_EQ(ozugw_SockSetPort(&v6, 5001), 0);
  // Read from the raw field, to show the port is stored in network byte order.
  EXPECT_EQ(ntohs(sin6->sin6_port), 5001);
  EXPECT_EQ(ozugw_SockGetPort(&v6), 5001);

  quor_sockaddr_t un;
  memset(&un, 0, sizeof un);
  un.hs_addr.ss_family = AF_UNIX;
  quor_sockaddr_t before = un;
  EXPECT_EQ(ozugw_SockGetPort(&un), 0xFFFF);
  EXPECT_EQ(ozugw_SockSetPort(&un, 80), -1);
  EXPECT_EQ(memcmp(&un, &before, sizeof un), 0);
  EXPECT_EQ(ozugw_SockGetPort(nullptr), 0xFFFF);
  EXPECT_EQ(ozugw_SockSetPort(nullptr, 1), -1);
}

TEST(ListenSocketPorts, ControlAddrNamesTheDataOrTheControlHost) {
  EXPECT_EQ(ozugw_SockGetControlAddr(1), &qelapi_tcp_data_host);
  // Any nonzero flag selects the data host. The result is the address of the global itself, not of
  // a copy.
  EXPECT_EQ(ozugw_SockGetControlAddr(7), &qelapi_tcp_data_host);
  EXPECT_EQ(ozugw_SockGetControlAddr(0), &qelapi_tcp_ctl_host);
}

}  // namespace

namespace {

// Makers for ozugw_SockListenRetrying: the first socket they hand out
// shares its port with another socket that listens first (both bound with
// address reuse, as an ephemeral bind may pair them); the next ones are
// fresh; they keep their count in the context the call hands them. A
// maker that fails, and one whose socket cannot listen at all.
struct TakenPort {
  int rival = -1;
  int calls = 0;
  std::vector<std::pair<int, int>> args;  // UseInaddrAny, ReuseAddrFlag of each call
  int port = 0;
  std::vector<int> taken;  // ports Retrying was told of
};

// Port 0 takes a free port; a given port can be shared with another socket made here, as long as
// neither is listening yet. On failure nothing stays open.
int boundWithReuse(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  quor_sockaddr_t a = inet4("127.0.0.1", port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a.hs_addr), a.hs_addrlen) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// On the first call the rival binds the same port and listens, so the caller's own listen() on the
// returned socket finds the address in use. Later calls add no rival, and their sockets can
// listen.
int makeFirstTaken(void* ctx, int any, int reuse, int* fd, quor_sockaddr_t* addr) {
  TakenPort& t = *static_cast<TakenPort*>(ctx);
  t.calls++;
  t.args.emplace_back(any, reuse);
  int s = boundWithReuse(0);
  if (s < 0) return -1;
  quor_sockaddr_t a;
  // getsockname() reads the length as the room available and writes back the size used, so it must
  // be set beforehand.
  a.hs_addrlen = sizeof a.hs_addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&a.hs_addr), &a.hs_addrlen);
  if (t.calls == 1) {
    t.port = ozugw_SockGetPort(&a);
    t.rival = boundWithReuse(t.port);
    if (t.rival < 0 || listen(t.rival, 4) != 0) return -1;
  }
  *fd = s;
  *addr = a;
  return 0;
}

int makeNone(void*, int, int, int*, quor_sockaddr_t*) { return -7; }

// The socket is created without trouble but listen() does not support datagrams, so the failure
// comes once a descriptor exists, and with an error other than a taken port.
int makeDatagram(void*, int, int, int* fd, quor_sockaddr_t* addr) {
  *fd = socket(AF_INET, SOCK_DGRAM, 0);
  *addr = inet4("127.0.0.1");
  return *fd < 0 ? -1 : 0;
}

void noteTaken(void* ctx, const quor_sockaddr_t* a) {
  static_cast<TakenPort*>(ctx)->taken.push_back(ozugw_SockGetPort(a));
}

}  // namespace

// Another process's socket can take a port between its bind and the
// listen; the socket then gets a new port instead of failing the transfer.
TEST(ListenRetrying, APortTakenBeforeTheListenGetsANewSocket) {
  TakenPort t;
  int before = openDescriptors();
  int fd = -1;
  quor_sockaddr_t addr;
  ASSERT_EQ(ozugw_SockListenRetrying(makeFirstTaken, 37, &fd, &addr, noteTaken, &t), 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(t.calls, 2);
  EXPECT_EQ(t.args, (std::vector<std::pair<int, int>>{{0, 1}, {0, 1}})) << "not the wildcard, with reuse";
  // A listening socket's TCP_INFO reports its backlog as tcpi_sacked.
  struct tcp_info ti;
  socklen_t len = sizeof ti;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len), 0);
  // An unusual backlog, so that a built-in default could not pass for the value given.
  EXPECT_EQ(ti.tcpi_sacked, 37u);
  EXPECT_EQ(t.taken, std::vector<int>{t.port});
  EXPECT_NE(ozugw_SockGetPort(&addr), t.port);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
  close(fd);
  close(t.rival);
  // With the new socket and the rival closed, the counts agree only if the call itself closed the
  // first socket.
  EXPECT_EQ(openDescriptors(), before) << "the socket that lost its port stays open";
}

TEST(ListenRetrying, FailuresLeaveNothingOpen) {
  int before = openDescriptors();
  int fd = -1;
  quor_sockaddr_t addr;
  // The maker's own code comes back unchanged.
  EXPECT_EQ(ozugw_SockListenRetrying(makeNone, 16, &fd, &addr, nullptr, nullptr), -7);
  EXPECT_EQ(fd, -1);
  // An error other than a taken port is returned as the positive errno value. The maker did hand
  // out a descriptor, yet fd must still be -1 and the count below unchanged.
  EXPECT_EQ(ozugw_SockListenRetrying(makeDatagram, 16, &fd, &addr, nullptr, nullptr), EOPNOTSUPP);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(openDescriptors(), before);
}
