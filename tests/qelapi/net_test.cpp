// Socket layer: family policy, resolution, address tools, exact-count
// transfers under time-outs, byte codecs and page-aligned buffers.
#include "quor_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "event_wait.h"
#include "process_memory.h"
#include "scoped_env.h"

namespace {

// Name of the environment variable that the fixture's family() sets or clears. The tests change
// policy through the real environment, so the library's own lookup is exercised too.
constexpr const char* FAMILY = "QUOR_NET_FAMILY";

// Owns one descriptor.
struct Fd {
  // -1 means nothing is owned. Both reset() and the destructor skip close for negative values, so
  // the result of a failed socket() can be wrapped directly and tested afterwards.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // Copying is disabled because two owners would close the same number twice, and the second close
  // could hit a descriptor opened in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // Closes what is held before taking over f. Called with no argument it closes early and leaves
  // -1, so the destructor then does nothing; the tests use this to make a peer disappear at a
  // chosen moment.
  void reset(int f = -1) {
    if (fd >= 0) close(fd);
    fd = f;
  }
};

// The message after "<path>:<line>:<func>(): ", or a marker when the line
// does not start that way.
std::string diagMessage(const char* line, const char* func) {
  const std::string s(line);
  // Worked example with func "f" and line "a.c:12:f(): boom": the needle ":f(): " is found at
  // index 6, the head is "a.c:12", and the text from index 12 on, "boom", is returned.
  const std::string needle = std::string(":") + func + "(): ";
  const size_t at = s.find(needle);
  // Failures come back as readable text instead of an exception or an assertion, so the caller's
  // EXPECT_EQ prints the offending line as its mismatch.
  if (at == std::string::npos) return "<no '" + needle + "' in: " + s + ">";
  const std::string head = s.substr(0, at);  // "<path>:<line>"
  // Searching from the right lets the path itself contain colons; only the last one separates the
  // line number.
  const size_t colon = head.rfind(':');
  // Rejects a head with no colon, with an empty path (":12"), with an empty number ("a.c:") or
  // with a non-digit in the number ("a.c:1x").
  if (colon == std::string::npos || colon == 0 || colon + 1 == head.size() ||
      head.find_first_not_of("0123456789", colon + 1) != std::string::npos)
    return "<bad file:line prefix in: " + s + ">";
  return s.substr(at + needle.size());
}

// "<message> <errno> <error text>", the form for failed system calls.
std::string errnoLine(const char* msg, int err) {
  // One space is added after msg. Callers whose message ends in a space therefore expect two
  // before the number, as in "Error returned from socket.  <errno> <text>".
  return std::string(msg) + " " + std::to_string(err) + " " + strerror(err);
}

// Builds an IPv4 record from a literal and a port in host byte order, which is stored in network
// order. A malformed literal is recorded as a test failure but the record is still returned.
quor_sockaddr_t v4(const char* ip, uint16_t port) {
  quor_sockaddr_t a;
  // The address fills only the front of the record. Zeroing everything first gives the remaining
  // bytes a known value, so records can be compared or inspected bytewise.
  memset(&a, 0, sizeof(a));
  auto* sin = reinterpret_cast<sockaddr_in*>(&a.hs_addr);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, ip, &sin->sin_addr), 1) << ip;
  a.hs_addrlen = sizeof(sockaddr_in);
  return a;
}

// The IPv6 counterpart of v4(). Flow information and scope id stay 0 from the memset, which the
// scope id test needs as its starting point.
quor_sockaddr_t v6(const char* ip, uint16_t port) {
  quor_sockaddr_t a;
  memset(&a, 0, sizeof(a));
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.hs_addr);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET6, ip, &sin6->sin6_addr), 1) << ip;
  a.hs_addrlen = sizeof(sockaddr_in6);
  return a;
}

// The empty form of a record: all address bytes zero, hence family 0, but hs_addrlen set to the
// full storage size. It differs from a record of length 0: connect answers EAFNOSUPPORT for this
// one and EFAULT for the other.
quor_sockaddr_t resetAddr() {
  quor_sockaddr_t a;
  memset(&a, 0, sizeof(a));
  a.hs_addrlen = sizeof(a.hs_addr);
  return a;
}

int familyOf(const quor_sockaddr_t& a) { return a.hs_addr.ss_family; }

// A family other than IPv4 or IPv6 gives an empty string, because text starts out empty and
// neither branch fills it.
std::string addrText(const quor_sockaddr_t& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (familyOf(a) == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.hs_addr)->sin_addr, text,
              sizeof(text));
  else if (familyOf(a) == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.hs_addr)->sin6_addr, text,
              sizeof(text));
  return text;
}

// Returns the port in host byte order. A record that is not AF_INET is read with the IPv6 layout,
// so callers must pass one of these two families.
int portOf(const quor_sockaddr_t& a) {
  if (familyOf(a) == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a.hs_addr)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&a.hs_addr)->sin6_port);
}

// True when the record equals what resetAddr() builds: full length and not one nonzero address
// byte. The resolver tests use it to show that a failed call leaves no stale address behind.
bool isResetState(const quor_sockaddr_t& a) {
  if (a.hs_addrlen != sizeof(a.hs_addr)) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(&a.hs_addr);
  for (size_t i = 0; i < sizeof(a.hs_addr); i++)
    if (b[i] != 0) return false;
  return true;
}

// A loopback TCP listener on a kernel-chosen port, built with plain system calls.
int loopbackListener(int family, quor_sockaddr_t* bound) {
  // Port 0 asks the kernel for a free port, so tests running side by side do not compete for a
  // fixed number.
  quor_sockaddr_t a = family == AF_INET ? v4("127.0.0.1", 0) : v6("::1", 0);
  int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a.hs_addr), a.hs_addrlen) != 0 ||
      listen(fd, 8) != 0) {
    // The descriptor is closed here on failure, and *bound has not been written yet, so callers
    // must check the result before they use the address.
    close(fd);
    return -1;
  }
  *bound = resetAddr();
  socklen_t len = sizeof(bound->hs_addr);
  // The bind asked for port 0, so the real port has to be read back. len goes in as the capacity
  // and comes back as the actual size, which then becomes hs_addrlen.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound->hs_addr), &len);
  bound->hs_addrlen = len;
  return fd;
}

// A connected loopback TCP pair: client and the accepted server end.
bool tcpPair(Fd& client, Fd& server) {
  quor_sockaddr_t bound;
  // The listener is needed just long enough to accept one connection. It closes on return, and the
  // accepted connection lives on without it.
  Fd listener(loopbackListener(AF_INET, &bound));
  if (listener.fd < 0) return false;
  client.reset(socket(AF_INET, SOCK_STREAM, 0));
  // One thread can connect first and accept second, because the kernel completes the handshake
  // into the listen backlog without waiting for accept.
  if (connect(client.fd, reinterpret_cast<sockaddr*>(&bound.hs_addr), bound.hs_addrlen) != 0)
    return false;
  server.reset(accept(listener.fd, nullptr, nullptr));
  return server.fd >= 0;
}

// Closes fd so that the peer sees a reset instead of an orderly end.
void abortiveClose(Fd& fd) {
  // Linger switched on with a time of 0 makes close discard the connection and send a reset. The
  // option must be set before reset() closes the descriptor.
  linger lg{1, 0};
  setsockopt(fd.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  fd.reset();
}

// The lowest free descriptor number; a leak makes it move.
int lowestFreeFd() {
  // open returns the lowest unused number, and closing at once frees it again. If 5 is free before
  // a call and the call leaks a socket, that socket takes 5 and the next probe gives 6. Another
  // thread opening descriptors in between would disturb the comparison.
  int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

bool netClosesOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

}  // namespace

// Every test starts and ends with QUOR_NET_FAMILY as the run found it.
class Net : public ::testing::Test {
 protected:
  // A null value stands for an unset variable, which the tests keep apart from an empty one.
  void family(const char* value) { saved_.set(FAMILY, value); }

 private:
  // GoogleTest constructs a new fixture object for every test, so this member's lifetime spans
  // exactly one test and no tear-down method is needed.
  ScopedEnv saved_{FAMILY};
};

// The rows run one after another in a single process, so a policy remembered from the first call
// would fail from the second row on.
TEST_F(Net, FamilyPolicyIsReadFromTheEnvironmentAtEveryCall) {
  struct Case {
    const char* value;
    int policy;
    const char* line;  // expected diagnostic, or null when none
  };
  // Names must match exactly: "IPv6" fails on case and "ipv4" is not short for "ipv4_only". An
  // empty value and an unset one are both invalid but have different messages, the empty one
  // leaving nothing before the full stop.
  const Case cases[] = {
      {"ipv4_only", QUOR_NET_FAMILY_IPV4_ONLY, nullptr},
      {"ipv6", QUOR_NET_FAMILY_IPV6, nullptr},
      {"ipv6_only", QUOR_NET_FAMILY_IPV6_ONLY, nullptr},
      {"IPv6", QUOR_NET_FAMILY_INVALID, "Invalid family requested:  IPv6."},
      {"ipv4", QUOR_NET_FAMILY_INVALID, "Invalid family requested:  ipv4."},
      {"", QUOR_NET_FAMILY_INVALID, "Invalid family requested:  ."},
      {nullptr, QUOR_NET_FAMILY_INVALID, "Invalid family requested:  <no family set>."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    family(c.value);
    if (c.value)
      EXPECT_STREQ(quor_net_get_family_string(), c.value);
    else
      EXPECT_EQ(quor_net_get_family_string(), nullptr);
    // The marker text shows that a valid policy leaves the diagnostic buffer alone; it would be
    // gone after even an empty string was written.
    char err[256] = "untouched";
    EXPECT_EQ(quor_net_get_family_option(err, sizeof(err)), c.policy);
    if (c.line)
      EXPECT_EQ(diagMessage(err, "quor_net_get_family_option"), c.line);
    else
      EXPECT_STREQ(err, "untouched");
    // The same policy must come back with no buffer at all, so the diagnostic is optional and has
    // no influence on the result.
    EXPECT_EQ(quor_net_get_family_option(nullptr, 0), c.policy);
  }
}

TEST_F(Net, DiagnosticLineIsCutToTheCallersBuffer) {
  family("IPv6");
  char err[16];
  // Filling with 'X' leaves no zero byte beforehand. A length of 15 in this 16-byte array then
  // proves that the text was cut after 15 characters and the terminator was put in the last byte.
  memset(err, 'X', sizeof(err));
  EXPECT_EQ(quor_net_get_family_option(err, sizeof(err)), QUOR_NET_FAMILY_INVALID);
  EXPECT_EQ(strlen(err), sizeof(err) - 1);
  // A zero size must not be written at all.
  char one = 'X';
  EXPECT_EQ(quor_net_get_family_option(&one, 0), QUOR_NET_FAMILY_INVALID);
  EXPECT_EQ(one, 'X');
}

TEST_F(Net, ResolvesNumericHostsUnderEachPolicy) {
  struct Case {
    const char* policy;
    const char* host;
    const char* service;
    int flags;
    int family;
    // The expected lengths are those of the concrete address types, 16 for sockaddr_in and 28 for
    // sockaddr_in6, and not the size of the whole storage.
    socklen_t len;
    const char* text;
    int port;
  };
  const Case cases[] = {
      {"ipv4_only", "127.0.0.1", "920", 0, AF_INET, 16, "127.0.0.1", 920},
      {"ipv4_only", "127.0.0.1", "920", AI_NUMERICHOST | AI_NUMERICSERV, AF_INET, 16,
       "127.0.0.1", 920},
      {"ipv6", "::1", "80", AI_NUMERICHOST, AF_INET6, 28, "::1", 80},
      // An IPv4-only host comes back IPv4-mapped.
      {"ipv6", "127.0.0.1", "80", 0, AF_INET6, 28, "::ffff:127.0.0.1", 80},
      {"ipv6_only", "::1", "65535", 0, AF_INET6, 28, "::1", 65535},
      // No host: the wildcard address, because the policy always asks for it.
      {"ipv4_only", nullptr, "0", 0, AF_INET, 16, "0.0.0.0", 0},
      {"ipv6", nullptr, "5000", 0, AF_INET6, 28, "::", 5000},
      {"ipv6_only", nullptr, "7", AI_PASSIVE, AF_INET6, 28, "::", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " " + (c.host ? c.host : "(null)"));
    family(c.policy);
    quor_sockaddr_t a = v4("10.9.9.9", 1);  // stale contents must not survive
    char err[256] = "";
    // A fatal check, because the lines after it read the address that this call fills in.
    ASSERT_EQ(quor_net_getaddrinfo(c.host, c.service, c.flags, QUOR_IPPROTO_TCP, &a, err,
                                   sizeof(err)),
              0)
        << err;
    EXPECT_EQ(familyOf(a), c.family);
    EXPECT_EQ(a.hs_addrlen, c.len);
    EXPECT_EQ(addrText(a), c.text);
    EXPECT_EQ(portOf(a), c.port);
    EXPECT_STREQ(err, "");
  }
}

TEST_F(Net, ResolutionFailuresCarryTheirOwnCodesAndLines) {
  family("ipv4_only");
  char err[256] = "";
  // errno is cleared before calls whose errno is checked, so a value left over from an earlier
  // call cannot satisfy the expectation.
  errno = 0;
  EXPECT_EQ(quor_net_getaddrinfo("127.0.0.1", "1", 0, 0, nullptr, err, sizeof(err)), -11);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(diagMessage(err, "quor_net_getaddrinfo"), "Invalid address passed to function");

  struct Case {
    const char* policy;
    const char* line;
  };
  // The value is not trimmed: "ipv6 " with its trailing space is refused, and the space shows up
  // in the message.
  const Case invalid[] = {
      {"IPv6", "QUOR_NET_FAMILY set to IPv6"},
      {"ipv6 ", "QUOR_NET_FAMILY set to ipv6 "},
      {nullptr, "QUOR_NET_FAMILY set to <no family set>"},
  };
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.policy ? c.policy : "(unset)");
    family(c.policy);
    // The record starts with a real address, so the isResetState() check below shows that the
    // failing call cleared it.
    quor_sockaddr_t a = v4("10.1.1.1", 9);
    EXPECT_EQ(quor_net_getaddrinfo("127.0.0.1", "1", 0, 0, &a, err, sizeof(err)), -6);
    EXPECT_EQ(diagMessage(err, "quor_net_getaddrinfo"), c.line);
    EXPECT_TRUE(isResetState(a));
  }

  family("ipv4_only");
  quor_sockaddr_t a;
  // 99 is refused with a code of its own before any result is produced, while UDP and the
  // unspecified protocol below are accepted for the same host and service.
  EXPECT_EQ(quor_net_getaddrinfo("127.0.0.1", "1", 0, 99, &a, err, sizeof(err)), -7);
  EXPECT_EQ(diagMessage(err, "quor_net_getaddrinfo"), "Invalid protocol used (99)");
  EXPECT_EQ(quor_net_getaddrinfo("127.0.0.1", "1", 0, QUOR_IPPROTO_UDP, &a, err, sizeof(err)),
            0);
  EXPECT_EQ(quor_net_getaddrinfo("127.0.0.1", "1", 0, QUOR_IPPROTO_UNSPECIFIED, &a, err,
                                 sizeof(err)),
            0);

  // Resolver failures come back as its own negative code and name host and service.
  const int rc = quor_net_getaddrinfo("not-an-ip", "80", AI_NUMERICHOST, 0, &a, err, sizeof(err));
  // AI_NUMERICHOST forbids a name lookup, so the outcome does not depend on the DNS set-up of the
  // machine.
  EXPECT_EQ(rc, EAI_NONAME);
  EXPECT_EQ(diagMessage(err, "quor_net_getaddrinfo"),
            std::string("host not-an-ip service 80: Error returned from getaddrinfo.  ") +
                std::to_string(EAI_NONAME) + " " + gai_strerror(EAI_NONAME));

  // Under ipv4_only an IPv6 literal has no answer.
  EXPECT_LT(quor_net_getaddrinfo("::1", "80", 0, 0, &a, err, sizeof(err)), 0);
  // Just the sign of the code and the beginning of the line are checked, which leaves open the
  // particular code the resolver picks for a literal of the wrong family.
  EXPECT_NE(std::string(err).find("host ::1 service 80: Error returned from getaddrinfo."),
            std::string::npos)
      << err;
}

TEST_F(Net, CallerCannotOverrideThePolicysMappingFlags) {
  // ipv6_only must not hand out IPv4-mapped addresses even when asked.
  family("ipv6_only");
  quor_sockaddr_t a;
  char err[256] = "";
  EXPECT_LT(quor_net_getaddrinfo("127.0.0.1", "80", AI_V4MAPPED | AI_ALL, 0, &a, err, sizeof(err)),
            0);
  EXPECT_TRUE(isResetState(a));
}

TEST_F(Net, NewSocketsFollowThePolicy) {
  char err[256] = "";
  const quor_sockaddr_t any6 = v6("::", 0);

  family("ipv6_only");
  {
    Fd s(quor_net_socket(&any6, SOCK_STREAM, 0, err, sizeof(err)));
    ASSERT_GE(s.fd, 0) << err;
    // Starts at 0, so the 1 expected below has to come from the kernel's answer for this socket.
    int on = 0;
    socklen_t len = sizeof(on);
    ASSERT_EQ(getsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, &len), 0);
    EXPECT_EQ(on, 1);
  }

  // Invalid policy and a family that cannot take the option: no socket, none leaked.
  const quor_sockaddr_t any4 = v4("0.0.0.0", 0);
  struct Case {
    const char* policy;
    const quor_sockaddr_t* addr;
    // The function named in the diagnostic. A bad policy is reported under
    // quor_net_get_family_option even though the caller used quor_net_socket, so the two kinds of
    // failure can be told apart.
    const char* func;
    std::string line;
  };
  // In the last row the policy is valid but an IPv4 socket cannot take the IPv6-only option. That
  // failure comes after a socket has been created, which makes it the row where the descriptor
  // check matters most.
  const Case cases[] = {
      {"IPv6", &any6, "quor_net_get_family_option", "Invalid family requested:  IPv6."},
      {nullptr, &any4, "quor_net_get_family_option",
       "Invalid family requested:  <no family set>."},
      {"ipv6_only", &any4, "quor_net_socket", errnoLine("Could not ensure IPv6 only", ENOPROTOOPT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy ? c.policy : "(unset)");
    family(c.policy);
    // Probed before and after the call: a socket left open would occupy this number and push the
    // second probe higher.
    const int before = lowestFreeFd();
    EXPECT_EQ(quor_net_socket(c.addr, SOCK_STREAM, 0, err, sizeof(err)), -1);
    EXPECT_EQ(diagMessage(err, c.func), c.line);
    EXPECT_EQ(lowestFreeFd(), before);
  }

  family("ipv4_only");
  errno = 0;
  EXPECT_EQ(quor_net_socket(nullptr, SOCK_STREAM, 0, err, sizeof(err)), -1);
  EXPECT_EQ(errno, EINVAL);

  quor_sockaddr_t bogus = resetAddr();
  // A family number the kernel does not know, so the failure comes from the socket call itself and
  // its errno must reach the caller.
  bogus.hs_addr.ss_family = 12345;
  errno = 0;
  EXPECT_EQ(quor_net_socket(&bogus, SOCK_STREAM, 0, err, sizeof(err)), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  EXPECT_EQ(diagMessage(err, "quor_net_socket"),
            errnoLine("Error returned from socket. ", EAFNOSUPPORT));
}

TEST_F(Net, ConnectRefusesUnusableAddresses) {
  Fd s(socket(AF_INET, SOCK_STREAM, 0));
  char err[256];
  struct Case {
    const char* name;
    // An empty optional marks the row that passes a null pointer instead of a record.
    std::optional<quor_sockaddr_t> addr;
    int err;
    const char* line;
  };
  quor_sockaddr_t zero = v4("127.0.0.1", 1);
  // The address itself is valid and just its length is 0, so the refusal can be due to the length
  // alone.
  zero.hs_addrlen = 0;
  const Case cases[] = {
      {"reset", resetAddr(), EAFNOSUPPORT, "quor_net_getinaddr() failure."},
      {"zero length", zero, EFAULT, "Invalid argument passed to function"},
      {"null", std::nullopt, EFAULT, "Invalid argument passed to function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row is tried on a local copy, so the table stays unchanged. In the null row the copy is
    // a mere placeholder and is not passed on.
    quor_sockaddr_t a = c.addr.value_or(quor_sockaddr_t{});
    errno = 0;
    EXPECT_EQ(quor_net_connect(s.fd, c.addr ? &a : nullptr, err, sizeof(err)), -1);
    EXPECT_EQ(errno, c.err);
    // Searches for the message anywhere in the line, so the function name in the prefix is not
    // checked here.
    EXPECT_NE(std::string(err).find(c.line), std::string::npos) << err;
  }
  quor_sockaddr_t reset = resetAddr();
  errno = 0;
  EXPECT_EQ(quor_net_bind(s.fd, &reset, err, sizeof(err)), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  // errno still holds EAFNOSUPPORT from the call before, so reading EFAULT afterwards shows that
  // this call set it.
  EXPECT_EQ(quor_net_bind(s.fd, nullptr, err, sizeof(err)), -1);
  EXPECT_EQ(errno, EFAULT);
}

// Listen, connect and accept on loopback under each policy, with the names
// each end sees. Every socket the library makes or accepts is closed on
// exec: none is handed on to a program the caller starts.
TEST_F(Net, LoopbackListenAcceptAndNames) {
  struct Case {
    const char* policy;
    const char* host;
  };
  const Case cases[] = {{"ipv4_only", "127.0.0.1"}, {"ipv6_only", "::1"}, {"ipv6", "::1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    family(c.policy);
    char err[256] = "";
    quor_sockaddr_t want;
    // Service "0" leaves the port to the kernel at bind time. The address in want is therefore
    // good for binding, but clients need the one read back into bound.
    ASSERT_EQ(quor_net_getaddrinfo(c.host, "0", AI_NUMERICHOST, QUOR_IPPROTO_TCP, &want, err,
                                   sizeof(err)),
              0)
        << err;
    Fd listener(quor_net_socket(&want, SOCK_STREAM, 0, err, sizeof(err)));
    ASSERT_GE(listener.fd, 0) << err;
    ASSERT_EQ(quor_net_bind(listener.fd, &want, err, sizeof(err)), 0) << err;
    ASSERT_EQ(quor_net_listen(listener.fd, 4, err, sizeof(err)), 0) << err;

    quor_sockaddr_t bound;
    ASSERT_EQ(quor_net_getsockname(listener.fd, &bound, err, sizeof(err)), 0) << err;
    EXPECT_EQ(bound.hs_addrlen, want.hs_addrlen);
    const int port = quor_net_getport(&bound, err, sizeof(err));
    EXPECT_GT(port, 0);
    // Checks the library's port reader against the test's own decoding of the same record.
    EXPECT_EQ(port, portOf(bound));

    Fd client(quor_net_socket(&bound, SOCK_STREAM, 0, err, sizeof(err)));
    ASSERT_GE(client.fd, 0) << err;
    // The connection completes against the listen backlog, so it is safe to connect before accept
    // in the same thread.
    ASSERT_EQ(quor_net_connect(client.fd, &bound, err, sizeof(err)), 0) << err;

    // Filled with an unrelated address, so a peer record that accept failed to overwrite would
    // show up in the comparisons below.
    quor_sockaddr_t peer = v4("10.0.0.1", 1);
    Fd server(quor_net_accept(listener.fd, &peer, err, sizeof(err)));
    ASSERT_GE(server.fd, 0) << err;
    quor_sockaddr_t client_name;
    ASSERT_EQ(quor_net_getsockname(client.fd, &client_name, err, sizeof(err)), 0);
    EXPECT_EQ(peer.hs_addrlen, client_name.hs_addrlen);
    // The address accept reports must be the client's own local name, port included. The
    // getpeername check further down covers the opposite direction.
    EXPECT_EQ(addrText(peer), addrText(client_name));
    EXPECT_EQ(portOf(peer), portOf(client_name));

    quor_sockaddr_t server_seen;
    ASSERT_EQ(quor_net_getpeername(client.fd, &server_seen, err, sizeof(err)), 0);
    EXPECT_EQ(addrText(server_seen), addrText(bound));
    EXPECT_EQ(portOf(server_seen), port);

    // The peer's address is optional.
    Fd client2(socket(familyOf(bound), SOCK_STREAM, 0));
    ASSERT_EQ(quor_net_connect(client2.fd, &bound, err, sizeof(err)), 0) << err;
    Fd server2(quor_net_accept(listener.fd, nullptr, err, sizeof(err)));
    EXPECT_GE(server2.fd, 0) << err;
    // client2 is left out because it was made with a plain socket() call and not by the library,
    // so the close-on-exec rule does not apply to it.
    EXPECT_TRUE(netClosesOnExec(listener.fd) && netClosesOnExec(client.fd) && netClosesOnExec(server.fd) &&
                netClosesOnExec(server2.fd));
  }
}

TEST_F(Net, SystemCallFailuresPassErrnoAndNameTheCall) {
  family("ipv4_only");
  char err[256];
  quor_sockaddr_t bound;
  // Stays open to the end of the test, so its port remains in use and the bind below has to fail.
  Fd taken(loopbackListener(AF_INET, &bound));
  ASSERT_GE(taken.fd, 0);

  Fd s(socket(AF_INET, SOCK_STREAM, 0));
  errno = 0;
  EXPECT_EQ(quor_net_bind(s.fd, &bound, err, sizeof(err)), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(diagMessage(err, "quor_net_bind"),
            std::string("Error returned from bind  (") + std::to_string(EADDRINUSE) + "). " +
                strerror(EADDRINUSE));

  // A port bound but never listening refuses; held bound, no other
  // program's listener can take it meanwhile.
  quor_sockaddr_t closed_port;
  Fd tmp(socket(AF_INET, SOCK_STREAM, 0));
  quor_sockaddr_t lo = v4("127.0.0.1", 0);
  ASSERT_EQ(bind(tmp.fd, reinterpret_cast<sockaddr*>(&lo.hs_addr), lo.hs_addrlen), 0);
  socklen_t len = sizeof(closed_port.hs_addr);
  closed_port = resetAddr();
  // The bind used port 0, so the port that is to refuse the connection must be read back first.
  getsockname(tmp.fd, reinterpret_cast<sockaddr*>(&closed_port.hs_addr), &len);
  closed_port.hs_addrlen = len;
  Fd c(socket(AF_INET, SOCK_STREAM, 0));
  errno = 0;
  EXPECT_EQ(quor_net_connect(c.fd, &closed_port, err, sizeof(err)), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(diagMessage(err, "quor_net_connect"),
            errnoLine("Error returned from connect. ", ECONNREFUSED));

  int p[2];
  // A pipe end is an open descriptor but not a socket, so listen must report ENOTSOCK and not
  // EBADF.
  ASSERT_EQ(pipe(p), 0);
  Fd r(p[0]), w(p[1]);
  errno = 0;
  EXPECT_EQ(quor_net_listen(r.fd, 1, err, sizeof(err)), -1);
  EXPECT_EQ(errno, ENOTSOCK);
  EXPECT_EQ(diagMessage(err, "quor_net_listen"), errnoLine("Error returned from listen. ", ENOTSOCK));

  // Neither listening nor connected. The same socket thus serves for the failing accept (EINVAL)
  // and, further down, the failing getpeername (ENOTCONN).
  Fd idle(socket(AF_INET, SOCK_STREAM, 0));
  quor_sockaddr_t peer;
  errno = 0;
  EXPECT_EQ(quor_net_accept(idle.fd, &peer, err, sizeof(err)), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(diagMessage(err, "quor_net_accept"), errnoLine("Error returned from accept. ", EINVAL));

  quor_sockaddr_t name;
  errno = 0;
  EXPECT_EQ(quor_net_getsockname(-1, &name, err, sizeof(err)), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(diagMessage(err, "quor_net_getsockname"),
            errnoLine("Error returned from getsockname. ", EBADF));
  errno = 0;
  EXPECT_EQ(quor_net_getpeername(idle.fd, &name, err, sizeof(err)), -1);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_EQ(diagMessage(err, "quor_net_getpeername"),
            errnoLine("Error returned from getpeername. ", ENOTCONN));
  // Both functions have the same signature, so one loop covers them. getpeername on this socket
  // gave ENOTCONN above, so EFAULT here shows that the null record is refused ahead of the
  // socket's state.
  for (auto fn : {quor_net_getsockname, quor_net_getpeername}) {
    errno = 0;
    EXPECT_EQ(fn(idle.fd, nullptr, err, sizeof(err)), -1);
    EXPECT_EQ(errno, EFAULT);
  }
}

TEST_F(Net, NameInfoAndPort) {
  char err[256];
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  const quor_sockaddr_t a = v4("192.0.2.7", 920);
  ASSERT_EQ(quor_net_getnameinfo(&a, host, sizeof(host), serv, sizeof(serv),
                                 NI_NUMERICHOST | NI_NUMERICSERV, err, sizeof(err)),
            0);
  EXPECT_STREQ(host, "192.0.2.7");
  EXPECT_STREQ(serv, "920");
  // The host part may be left out with a null buffer and size 0 when just the service is wanted.
  ASSERT_EQ(quor_net_getnameinfo(&a, nullptr, 0, serv, sizeof(serv), NI_NUMERICSERV, err,
                                 sizeof(err)),
            0);
  errno = 0;
  EXPECT_EQ(quor_net_getnameinfo(nullptr, host, sizeof(host), nullptr, 0, 0, err, sizeof(err)),
            -11);
  EXPECT_EQ(errno, EFAULT);
  const quor_sockaddr_t reset = resetAddr();
  // A reset record has family 0, which the resolver rejects. The code it gives is handed back
  // unchanged and appears in the message.
  EXPECT_EQ(quor_net_getnameinfo(&reset, host, sizeof(host), nullptr, 0, NI_NUMERICHOST, err,
                                 sizeof(err)),
            EAI_FAMILY);
  EXPECT_EQ(diagMessage(err, "quor_net_getnameinfo"),
            std::string("Error returned from getnameinfo.  ") + std::to_string(EAI_FAMILY) + " " +
                gai_strerror(EAI_FAMILY));

  struct Case {
    quor_sockaddr_t addr;
    int port;
  };
  // 32768 and 65535 do not fit a signed 16-bit number, so a port that was narrowed on the way
  // would come back negative.
  const Case cases[] = {
      {v4("10.1.2.3", 0), 0},
      {v4("10.1.2.3", 920), 920},
      {v6("fe80::1", 65535), 65535},
      {v6("::ffff:127.0.0.1", 32768), 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(quor_net_getport(&c.addr, err, sizeof(err)), c.port);
  }
  // Both errors are negative and ports run from 0 to 65535, so a port of 0, as in the first row
  // above, cannot be mistaken for a failure.
  EXPECT_EQ(quor_net_getport(nullptr, err, sizeof(err)), -22);
  EXPECT_EQ(quor_net_getport(&reset, err, sizeof(err)), EAI_FAMILY);
}

TEST_F(Net, UniversalAddressText) {
  struct Case {
    quor_sockaddr_t addr;
    const char* text;
  };
  // The port follows the address after one more dot, in decimal. With IPv6 the colons and any
  // embedded dotted part stay as they are, so the last dot is the one that separates the port.
  const Case cases[] = {
      {v4("10.1.2.3", 920), "10.1.2.3.920"},
      {v6("fe80::1", 920), "fe80::1.920"},
      {v4("0.0.0.0", 0), "0.0.0.0.0"},
      {v6("::ffff:127.0.0.1", 65535), "::ffff:127.0.0.1.65535"},
      {v6("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 1), "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff.1"},
  };
  char err[256];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char buf[64];
    memset(buf, 'X', sizeof(buf));
    // The length without the terminator, which is also the return value on success: 12 for
    // "10.1.2.3.920".
    const int n = static_cast<int>(strlen(c.text));
    EXPECT_EQ(quor_net_getuniversaladdress(&c.addr, buf, sizeof(buf), err, sizeof(err)), n);
    EXPECT_STREQ(buf, c.text);
    // The whole rest of the buffer has to be zero, not just the one terminating byte; any 'X' left
    // over from the fill would be caught.
    for (size_t i = size_t(n); i < sizeof(buf); i++) ASSERT_EQ(buf[i], 0) << "byte " << i;

    // Exactly enough room, then one byte short.
    std::vector<char> fit(size_t(n) + 1, 'X');
    // For "10.1.2.3.920" this passes 13 bytes, 12 characters and the terminator, which must be
    // enough.
    EXPECT_EQ(quor_net_getuniversaladdress(&c.addr, fit.data(), n + 1, err, sizeof(err)), n);
    EXPECT_STREQ(fit.data(), c.text);
    std::vector<char> shortbuf(size_t(n), 'X');
    EXPECT_EQ(quor_net_getuniversaladdress(&c.addr, shortbuf.data(), n, err, sizeof(err)), -1);
    // With 12 bytes for the same text, the result is -1 but the buffer still holds a terminated
    // string of the first 11 characters, "10.1.2.3.92".
    EXPECT_EQ(std::string(shortbuf.data()), std::string(c.text, size_t(n) - 1));
    EXPECT_EQ(diagMessage(err, "quor_net_getuniversaladdress"), "Buffer was truncated.");
  }

  const quor_sockaddr_t a = v4("10.1.2.3", 920);
  char buf[32];
  EXPECT_EQ(quor_net_getuniversaladdress(nullptr, buf, sizeof(buf), err, sizeof(err)), -22);
  EXPECT_EQ(diagMessage(err, "quor_net_getuniversaladdress"),
            "Invalid argument passed to function.");
  EXPECT_EQ(quor_net_getuniversaladdress(&a, nullptr, sizeof(buf), err, sizeof(err)), -22);
  EXPECT_EQ(quor_net_getuniversaladdress(&a, buf, 0, err, sizeof(err)), -22);
  // The size is signed, so a negative one must be refused and not be taken for a very large
  // buffer.
  EXPECT_EQ(quor_net_getuniversaladdress(&a, buf, -5, err, sizeof(err)), -22);
  const quor_sockaddr_t reset = resetAddr();
  EXPECT_EQ(quor_net_getuniversaladdress(&reset, buf, sizeof(buf), err, sizeof(err)), -22);
  EXPECT_EQ(diagMessage(err, "quor_net_getuniversaladdress"), "Unexpected family. (0)");
}

TEST_F(Net, RawAddressBytesInsideTheRecord) {
  quor_sockaddr_t a4 = v4("10.1.2.3", 1);
  int fam = -1, len = -1;
  void* p = quor_net_getinaddr(&a4, &fam, &len);
  // The result points into the caller's record and is not a copy, so it is valid only as long as
  // that record is.
  EXPECT_EQ(p, &reinterpret_cast<sockaddr_in*>(&a4.hs_addr)->sin_addr);
  EXPECT_EQ(fam, AF_INET);
  EXPECT_EQ(len, 4);

  quor_sockaddr_t a6 = v6("fe80::1", 1);
  p = quor_net_getinaddr(&a6, &fam, &len);
  EXPECT_EQ(p, &reinterpret_cast<sockaddr_in6*>(&a6.hs_addr)->sin6_addr);
  EXPECT_EQ(fam, AF_INET6);
  EXPECT_EQ(len, 16);
  // Both outputs are optional; the same pointer must come back without them.
  EXPECT_EQ(quor_net_getinaddr(&a6, nullptr, nullptr), p);

  const quor_sockaddr_t reset = resetAddr();
  // Preset to -1, so the zeros checked below must have been written by the failing call.
  fam = len = -1;
  EXPECT_EQ(quor_net_getinaddr(&reset, &fam, &len), nullptr);
  EXPECT_EQ(fam, 0);
  EXPECT_EQ(len, 0);
  fam = len = -1;
  EXPECT_EQ(quor_net_getinaddr(nullptr, &fam, &len), nullptr);
  EXPECT_EQ(fam, 0);
  EXPECT_EQ(len, 0);
}

TEST_F(Net, GenerateMaskFromPrefixBits) {
  struct Case {
    quor_sockaddr_t src;
    int bits;
    const char* mask;
  };
  // At 20 bits the first two bytes are full and the third keeps its top four bits, 11110000 or
  // 240, which gives 255.255.240.0. At 10 bits an IPv6 mask is one full byte and then 11000000,
  // hence ffc0::. Lengths above 32 are held at a full IPv4 mask.
  const Case cases[] = {
      {v4("10.1.2.3", 920), 0, "255.255.255.255"},  // 0 is a host mask
      {v4("10.1.2.3", 920), 20, "255.255.240.0"},
      {v4("10.1.2.3", 920), 8, "255.0.0.0"},
      {v4("10.1.2.3", 920), 1, "128.0.0.0"},
      {v4("10.1.2.3", 920), 31, "255.255.255.254"},
      {v4("10.1.2.3", 920), 32, "255.255.255.255"},
      {v4("10.1.2.3", 920), 40, "255.255.255.255"},
      // A negative prefix must not turn into a mask that matches everything.
      {v4("10.1.2.3", 920), -3, "255.255.255.255"},
      {v6("fe80::1", 920), 10, "ffc0::"},
      {v6("fe80::1", 920), 64, "ffff:ffff:ffff:ffff::"},
      {v6("fe80::1", 920), 0, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " " + c.mask);
    quor_sockaddr_t mask = resetAddr();
    quor_net_generatemask(&c.src, &mask, c.bits);
    EXPECT_EQ(addrText(mask), c.mask);
    // Everything but the address bytes comes from the source.
    EXPECT_EQ(familyOf(mask), familyOf(c.src));
    EXPECT_EQ(mask.hs_addrlen, c.src.hs_addrlen);
    // Every source in the table uses port 920, so one constant serves all the rows.
    EXPECT_EQ(portOf(mask), 920);
  }
}

TEST_F(Net, AddressMatchUnderMask) {
  quor_sockaddr_t m16, m24, m6;
  // The masks are generated by the library itself, so this test also relies on
  // quor_net_generatemask working as the test above requires.
  const quor_sockaddr_t net = v4("10.1.0.0", 0);
  quor_net_generatemask(&net, &m16, 16);
  quor_net_generatemask(&net, &m24, 24);
  const quor_sockaddr_t ll = v6("fe80::", 0);
  quor_net_generatemask(&ll, &m6, 10);
  const quor_sockaddr_t reset = resetAddr();

  struct Case {
    const char* name;
    quor_sockaddr_t addr;
    // A null mask means that all address bits must agree. That is different from a mask in the
    // reset state, which matches nothing.
    const quor_sockaddr_t* mask;
    const quor_sockaddr_t* entry;
    int match;
  };
  const quor_sockaddr_t e4 = v4("10.1.0.0", 7);
  const quor_sockaddr_t e4host = v4("10.1.2.3", 7);
  const quor_sockaddr_t e6 = v6("fe80::", 0);
  const Case cases[] = {
      {"inside /16", v4("10.1.2.3", 1), &m16, &e4, 1},
      {"outside /24", v4("10.1.2.3", 1), &m24, &e4, 0},
      {"other net /16", v4("10.2.0.1", 1), &m16, &e4, 0},
      {"no mask, same", v4("10.1.2.3", 1), nullptr, &e4host, 1},  // ports do not count
      {"no mask, differs", v4("10.1.2.4", 1), nullptr, &e4host, 0},
      {"v6 link-local", v6("fe80::1234:5678", 0), &m6, &e6, 1},
      {"v6 febf", v6("febf::1", 0), &m6, &e6, 1},
      {"v6 fec0", v6("fec0::1", 0), &m6, &e6, 0},
      {"family differs", v6("::ffff:10.1.2.3", 0), nullptr, &e4host, 0},
      {"mask family differs", v4("10.1.2.3", 1), &m6, &e4, 0},
      {"reset mask", v4("10.1.2.3", 1), &reset, &e4, 0},
      {"null entry", v4("10.1.2.3", 1), &m16, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quor_net_addrmatch(&c.addr, c.mask, c.entry), c.match);
  }
  EXPECT_EQ(quor_net_addrmatch(nullptr, &m16, &e4), 0);
}

TEST_F(Net, ScopeIdForLinkLocalAddresses) {
  char err[256];
  quor_sockaddr_t a4 = v4("10.1.2.3", 1);
  // A full copy, so the comparison below covers the entire record: for IPv4 the call must succeed
  // and change nothing.
  const quor_sockaddr_t a4copy = a4;
  EXPECT_EQ(__quor_net_setscopeid(&a4, err, sizeof(err)), 0);
  EXPECT_EQ(memcmp(&a4, &a4copy, sizeof(a4)), 0);

  // A global address needs no interface to be meaningful, so the call succeeds and leaves the
  // scope id at 0.
  quor_sockaddr_t g6 = v6("2001:db8::1", 1);
  EXPECT_EQ(__quor_net_setscopeid(&g6, err, sizeof(err)), 0);
  EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&g6.hs_addr)->sin6_scope_id, 0u);

  quor_sockaddr_t reset = resetAddr();
  errno = 0;
  EXPECT_EQ(__quor_net_setscopeid(&reset, err, sizeof(err)), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  EXPECT_EQ(diagMessage(err, "__quor_net_setscopeid"), "quor_net_getinaddr() failure.");
  quor_sockaddr_t zero = v6("fe80::1", 1);
  zero.hs_addrlen = 0;
  errno = 0;
  EXPECT_EQ(__quor_net_setscopeid(&zero, err, sizeof(err)), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(diagMessage(err, "__quor_net_setscopeid"), "Invalid address passed to function");
  errno = 0;
  EXPECT_EQ(__quor_net_setscopeid(nullptr, err, sizeof(err)), -1);
  EXPECT_EQ(errno, EFAULT);

  // The scope id comes from the interface that owns the link-local prefix;
  // only checkable when exactly one interface has one.
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  std::vector<std::string> owners;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs can list an interface without an address, so the pointer must be checked before
    // the family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6) continue;
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
    // Tests for the prefix fe80::/10: first byte fe and the top two bits of the second equal to
    // 10, so second bytes 80 to bf qualify and c0 does not.
    if (s6->sin6_addr.s6_addr[0] == 0xfe && (s6->sin6_addr.s6_addr[1] & 0xc0) == 0x80)
      owners.push_back(i->ifa_name);
  }
  // Released before the skip below, which returns from the test. The names stay usable because
  // they were copied into strings.
  freeifaddrs(list);
  if (owners.size() != 1) GTEST_SKIP() << "needs exactly one interface with a link-local address";
  quor_sockaddr_t ll = v6("fe80::1234", 1);
  EXPECT_EQ(__quor_net_setscopeid(&ll, err, sizeof(err)), 0);
  EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&ll.hs_addr)->sin6_scope_id,
            if_nametoindex(owners[0].c_str()));
}

TEST_F(Net, ErrorTextKeepsErrno) {
  char buf[128];
  memset(buf, 'X', sizeof(buf));
  // An arbitrary value that must survive the call, so a caller can format an error text and still
  // inspect errno afterwards.
  errno = 1234;
  quor_net_strerror(ECONNREFUSED, buf, sizeof(buf));
  EXPECT_EQ(errno, 1234);
  EXPECT_STREQ(buf, strerror(ECONNREFUSED));

  quor_net_strerror(99999, buf, sizeof(buf));
  EXPECT_STREQ(buf, "Unknown error 99999");

  char small[6];
  memset(small, 'X', sizeof(small));
  quor_net_strerror(ECONNREFUSED, small, sizeof(small));
  // Six bytes hold five characters and the terminator, so the text is cut but remains a proper
  // string.
  EXPECT_EQ(std::string(small), std::string(strerror(ECONNREFUSED), 5));

  char untouched = 'X';
  quor_net_strerror(EPIPE, &untouched, 0);
  EXPECT_EQ(untouched, 'X');
  // There is nothing to compare here: returning without a crash on a null buffer is the check,
  // even though the size claims room.
  quor_net_strerror(EPIPE, nullptr, 10);
}

TEST_F(Net, PollMapsOutcomesToErrno) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  // A new socket has free space in its send buffer, so it is writable at once.
  EXPECT_EQ(quor_poll_descriptor(a.fd, QUOR_POLL_WRITE, 1), 0);
  errno = 0;
  // Nothing has been written to the other end yet, so the wait runs out. The single byte written
  // below makes the same call succeed.
  EXPECT_EQ(quor_poll_descriptor(a.fd, QUOR_POLL_READ, 1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  ASSERT_EQ(write(b.fd, "x", 1), 1);
  EXPECT_EQ(quor_poll_descriptor(a.fd, QUOR_POLL_READ, 1), 0);

  // Hang-up with nothing to read.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Fd r(p[0]), w(p[1]);
  // Closing the last write end of an empty pipe makes poll report a hang-up without readable data,
  // which has to appear as EPIPE and not as success.
  w.reset();
  errno = 0;
  EXPECT_EQ(quor_poll_descriptor(r.fd, QUOR_POLL_READ, 1), -1);
  EXPECT_EQ(errno, EPIPE);

  // The number of a descriptor that was just closed. poll itself does not fail on it but flags the
  // entry as invalid, and this flag has to become EBADF.
  const int stale = lowestFreeFd();
  errno = 0;
  EXPECT_EQ(quor_poll_descriptor(stale, QUOR_POLL_READ, 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(Net, ReceiveExactCountAcrossPieces) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  std::vector<unsigned char> sent(3000);
  // The values repeat every 256 bytes, which does not divide 1000, so the pieces differ: byte 0 is
  // 0 and byte 1000 is 7000 mod 256 = 88. A lost, repeated or swapped piece therefore shows in the
  // final comparison.
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<unsigned char>(i * 7);
  // Each piece once the reader has taken the one before.
  auto unread = [&] {
    // FIONREAD gives the bytes waiting at the reading end. On failure the result is -1, which
    // cannot be mistaken for an empty queue.
    int n = -1;
    return ioctl(a.fd, FIONREAD, &n) == 0 ? n : -1;
  };
  std::thread writer([&] {
    for (size_t off = 0; off < sent.size(); off += 1000) {
      // Waiting for an empty queue keeps the pieces apart, so one read cannot pick up all 3000
      // bytes and the receive has to go round several times.
      EXPECT_TRUE(waitUntil([&] { return unread() == 0; }));
      ASSERT_EQ(write(b.fd, sent.data() + off, 1000), 1000);
    }
  });
  std::vector<unsigned char> got(sent.size());
  // The time-out argument is in seconds, hence the division of the millisecond budget.
  EXPECT_EQ(quor_recv_data_timeout(a.fd, got.data(), int(got.size()), kEventBudgetMs / 1000), int(got.size()));
  writer.join();
  EXPECT_EQ(got, sent);
  // A count of 0 succeeds at once although no data is waiting, while negative counts are refused
  // in both directions.
  EXPECT_EQ(quor_recv_data_timeout(a.fd, got.data(), 0, 1), 0);
  EXPECT_EQ(quor_recv_data_timeout(a.fd, got.data(), -1, 1), -22);
  EXPECT_EQ(quor_send_data_timeout(a.fd, got.data(), -1, 1), -22);
}

TEST_F(Net, ReceiveReportsLostPeerAndTimeOut) {
  char buf[100];
  {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Fd a(sv[0]), b(sv[1]);
    // Half of the 100 bytes asked for arrive before the peer closes. The result is the received
    // count negated, -50, so the caller learns how far the transfer got.
    ASSERT_EQ(write(b.fd, buf, 50), 50);
    b.reset();
    EXPECT_EQ(quor_recv_data_timeout(a.fd, buf, sizeof(buf), 5), -50);
  }
  {
    // A reset from the peer is a lost connection too, not -104.
    Fd client, server;
    ASSERT_TRUE(tcpPair(client, server));
    ASSERT_EQ(write(server.fd, buf, 50), 50);
    abortiveClose(server);
    EXPECT_EQ(quor_recv_data_timeout(client.fd, buf, sizeof(buf), 5), -50);
  }
  {
    Fd client, server;
    ASSERT_TRUE(tcpPair(client, server));
    // Ten bytes arrive and then nothing more, with the connection still open. The result must be
    // the time-out code -110 and not -10, which would mean a lost peer after ten bytes.
    ASSERT_EQ(write(server.fd, buf, 10), 10);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(quor_recv_data_timeout(client.fd, buf, sizeof(buf), 1), -110);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The nominal wait is one second; the lower bound leaves 50 ms of slack for timer rounding.
    EXPECT_GE(waited, std::chrono::milliseconds(950));
    EXPECT_LT(waited, std::chrono::seconds(20)) << "gave up at its time-out, not much later";
  }
}

// Child bodies for the closed-peer test: exit 0 when the send failed with
// the expected code; a SIGPIPE would kill the child instead.
[[noreturn]] void sendToClosedUnixPeer() {
  // The default action is restored because an ignored SIGPIPE, possibly inherited from whoever
  // started the run, would hide the signal this test is looking for.
  signal(SIGPIPE, SIG_DFL);
  int sv[2];
  // Exit code 10 stands for a failed set-up and 11 for a wrong result, so a failing run tells the
  // two apart. _exit ends the child without running the exit handlers it shares with the test
  // program.
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) _exit(10);
  close(sv[1]);
  char buf[64] = {};
  const int rc = quor_send_data_timeout(sv[0], buf, sizeof(buf), 2);
  _exit(rc == -32 ? 0 : 11);
}

// The peer still holds its end but no longer reads: poll says writable, so
// the failure comes from the send itself, where SIGPIPE would be raised.
[[noreturn]] void sendToUnixPeerThatStoppedReading() {
  signal(SIGPIPE, SIG_DFL);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) _exit(10);
  if (shutdown(sv[1], SHUT_RD) != 0) _exit(10);
  char buf[64] = {};
  const int rc = quor_send_data_timeout(sv[0], buf, sizeof(buf), 2);
  _exit(rc == -32 ? 0 : 11);
}

// Here the sender has shut down its own writing side, so the failure arises locally and does not
// depend on when the peer acts.
[[noreturn]] void sendOnTcpAfterOwnShutdown() {
  signal(SIGPIPE, SIG_DFL);
  Fd client;
  Fd server;
  if (!tcpPair(client, server)) _exit(10);
  if (shutdown(client.fd, SHUT_WR) != 0) _exit(10);
  char buf[64] = {};
  const int rc = quor_send_data_timeout(client.fd, buf, sizeof(buf), 2);
  _exit(rc == -32 ? 0 : 11);
}

[[noreturn]] void sendToResetTcpPeer() {
  signal(SIGPIPE, SIG_DFL);
  Fd client;
  Fd server;
  if (!tcpPair(client, server)) _exit(10);
  abortiveClose(server);
  // The reset landed.
  waitUntil([&] {
    // No events are requested because poll reports errors and hang-ups regardless, and ordinary
    // writability would end the wait too early.
    struct pollfd p = {client.fd, 0, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP));
  });
  std::vector<char> big(1 << 20);
  // Several sends: the first may still be taken before the reset lands.
  int rc = 0;
  // Stops at the first negative result, which is then the one judged.
  for (int i = 0; i < 4 && rc >= 0; i++)
    rc = quor_send_data_timeout(client.fd, big.data(), int(big.size()), 2);
  // Either code is accepted: depending on how the reset surfaces, the send may fail as a broken
  // pipe or as a connection reset. What matters is that it fails without a signal.
  _exit(rc == -32 || rc == -104 ? 0 : 11);
}

TEST_F(Net, SendToClosedPeerReturnsErrorWithoutSignal) {
  // EXPECT_EXIT runs the call in a child process, so a SIGPIPE would end that child and be
  // reported as a failed expectation while the test program carries on.
  EXPECT_EXIT(sendToClosedUnixPeer(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(sendToUnixPeerThatStoppedReading(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(sendOnTcpAfterOwnShutdown(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(sendToResetTcpPeer(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Net, SendWithZeroTimeOutWaitsForTheReader) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  // Far more than the socket buffers hold, so the sender must wait.
  std::vector<unsigned char> sent(4 << 20);
  // 251 does not divide the reader's chunk size of 65536, so byte 65536 has the value 25 and not
  // 0. A chunk out of place would therefore be noticed.
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<unsigned char>(i % 251);
  std::vector<unsigned char> got;
  std::thread reader([&] {
    // The reader stays away for more than a second, so a time-out of 0 taken as "do not wait", or
    // as a very short limit, would make the send fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::vector<unsigned char> chunk(65536);
    while (got.size() < sent.size()) {
      const ssize_t n = read(b.fd, chunk.data(), chunk.size());
      if (n <= 0) break;
      got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    }
  });
  EXPECT_EQ(quor_send_data_timeout(a.fd, sent.data(), int(sent.size()), 0), int(sent.size()));
  // The join must come before the comparison, because the reader thread is still filling got until
  // it ends.
  reader.join();
  EXPECT_EQ(got, sent);
}

TEST_F(Net, SendTimesOutOnAStalledReader) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  std::vector<unsigned char> big(4 << 20);
  // No one reads from b, so the buffers fill up with part of the 4 MiB and the rest can make no
  // progress until the one-second limit.
  EXPECT_EQ(quor_send_data_timeout(a.fd, big.data(), int(big.size()), 1), -110);
}

TEST_F(Net, SendToANonSocketUsesWrite) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Fd r(p[0]), w(p[1]);
  const char msg[] = "mover header";
  // send() does not work on a pipe, so success shows that the library has another way to write.
  // The count includes the terminator, 13 bytes in all, which lets the received copy be compared
  // as a string.
  EXPECT_EQ(quor_send_data_timeout(w.fd, msg, sizeof(msg), 1), int(sizeof(msg)));
  char got[sizeof(msg)] = {};
  EXPECT_EQ(quor_recv_data_timeout(r.fd, got, sizeof(got), 1), int(sizeof(got)));
  EXPECT_STREQ(got, msg);
}

TEST_F(Net, FieldCodecsAreBigEndian) {
  unsigned char buf[24];
  // The fill value marks bytes that no encoder may touch: offsets 0, 7 and 16 and everything from
  // 20 on must still hold it afterwards.
  memset(buf, 0xEE, sizeof(buf));
  quor_encode_16(buf, 1, 0x1234);
  quor_encode_32(buf, 3, 0x89ABCDEFu);
  quor_encode_64(buf, 8, 0x0102030405060708ull);
  // The zero in the middle shows that the copy goes by count and does not stop as a string copy
  // would.
  const unsigned char chars[] = {'a', 0, 'z'};
  quor_encode_chars(buf, 17, chars, 3);
  const unsigned char want[24] = {0xEE, 0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF, 0xEE,
                                  0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                  0xEE, 'a',  0,    'z',  0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(memcmp(buf, want, sizeof(want)), 0);

  // The fields start with high bits set, so a decoder that went through signed bytes would spread
  // ones into the upper part of the result.
  const unsigned char in[] = {0xFF, 0xFE, 0x80, 0x00, 0x00, 0x01, 0xFF, 0xEE,
                              0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88};
  uint16_t v16 = 0;
  uint32_t v32 = 0;
  uint64_t v64 = 0;
  quor_decode_16(in, 0, &v16);
  EXPECT_EQ(v16, 0xFFFE);
  quor_decode_32(in, 2, &v32);
  EXPECT_EQ(v32, 0x80000001u);
  quor_decode_64(in, 6, &v64);
  EXPECT_EQ(v64, 0xFFEEDDCCBBAA9988ull);
  unsigned char out[3] = {};
  quor_decode_chars(buf, 17, out, 3);
  EXPECT_EQ(memcmp(out, chars, 3), 0);
}

TEST_F(Net, Mem64ReadsBigEndianAtAnyAlignment) {
  const unsigned char bytes[] = {0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  // The two reads start one byte apart, so at least one of them is at an odd address whatever the
  // array's own alignment.
  EXPECT_EQ(mem64(bytes + 1), 0x8000000000000001ull);
  EXPECT_EQ(mem64(bytes), 0x0080000000000000ull);
}

TEST_F(Net, PageAlignedAllocation) {
  const long page = getSysPageSize();
  EXPECT_EQ(page, sysconf(_SC_PAGESIZE));
  // Covers an empty request, the smallest one, exactly one page and a size that is not a multiple
  // of the usual page size.
  for (size_t size : {size_t(0), size_t(1), size_t(page), size_t(10000)}) {
    SCOPED_TRACE(size);
    void* raw = nullptr;
    void* aligned = nullptr;
    ASSERT_EQ(quor_PAMalloc(size, &raw, &aligned), 0);
    ASSERT_NE(raw, nullptr);
    const auto r = reinterpret_cast<uintptr_t>(raw);
    const auto al = reinterpret_cast<uintptr_t>(aligned);
    EXPECT_EQ(al % uintptr_t(page), 0u);
    EXPECT_GE(al, r);
    // The aligned pointer is the first suitable address inside the allocation, so the gap before
    // it must be smaller than a page.
    EXPECT_LT(al - r, uintptr_t(page));
    // The whole requested size is usable through the aligned pointer.
    if (size > 0) memset(aligned, 0xA5, size);
    // The raw pointer is the one to free; the aligned one may lie inside the block.
    free(raw);
  }
  // Both start non-null, so the null checks below show that the failing call cleared them and a
  // caller cannot go on to free or use an old value.
  void* raw = &raw;
  void* aligned = &aligned;
  // No room for alignment can be added to SIZE_MAX without overflowing. The request must be
  // refused and not wrap round to a small block.
  EXPECT_EQ(quor_PAMalloc(SIZE_MAX, &raw, &aligned), -12);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(aligned, nullptr);
}

TEST_F(Net, TransferBuffersFromHalfAHugePageSpanWholeHugePages) {
  constexpr size_t kHuge = size_t(2) << 20;
  const size_t page = size_t(getSysPageSize());
  struct Case {
    size_t size;
    bool huge;
  };
  // The sizes sit on both sides of the threshold: 1048575 bytes get ordinary page alignment and
  // 1048576 get a 2 MiB boundary. The last one, a single byte over three huge pages, must be
  // rounded up to four, or 8 MiB.
  for (Case c : {Case{10000, false}, Case{kHuge / 2 - 1, false}, Case{kHuge / 2, true}, Case{kHuge, true},
                 Case{3 * kHuge + 1, true}}) {
    SCOPED_TRACE(c.size);
    void* raw = nullptr;
    void* aligned = nullptr;
    ASSERT_EQ(quor_XferBufAlloc(c.size, &raw, &aligned), 0);
    const auto at = reinterpret_cast<uintptr_t>(aligned);
    EXPECT_EQ(at % (c.huge ? kHuge : page), 0u);
    // Writing makes the kernel back the buffer with memory before its mapping is looked at, and
    // shows that the full requested size is usable.
    memset(aligned, 0x5A, c.size);
    if (c.huge) {
      // Every huge page the buffer touches, its last included, is offered
      // as one: a tail left on small pages costs a fault per page.
      const size_t whole = (c.size + kHuge - 1) / kHuge * kHuge;
      EXPECT_EQ(addressOnHugePages(getpid(), aligned), 1);
      // This address can lie beyond the requested size: for a 1 MiB request it is the last byte of
      // the full 2 MiB page.
      EXPECT_EQ(addressOnHugePages(getpid(), reinterpret_cast<void*>(at + whole - 1)), 1);
    } else {
      EXPECT_EQ(addressOnHugePages(getpid(), aligned), 0);
    }
    free(raw);
  }
  void* raw = &raw;
  void* aligned = &aligned;
  EXPECT_EQ(quor_XferBufAlloc(SIZE_MAX, &raw, &aligned), -12);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(aligned, nullptr);
}
