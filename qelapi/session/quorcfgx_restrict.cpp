// Restricted addresses and restricted ports of data connections; see
// quorcfgx_restrict.h for the contracts.
#include "quorcfgx_restrict.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "quor_api.h"
#include "quorcfgx_prototypes.h"
#include "quorcfgx_internal.h"
#include "quorcfgx_restrict_internal.h"

namespace {

const char* const PARSE_FN = "parseRestrictedAddresses";

// readTable takes Cfg_Mutex while this is held, so code that holds Cfg_Mutex must not call into
// this module, or the two locks could be taken in opposite orders.
std::mutex tableMutex;
// Turns true once readTable has run, whatever it found, so a missing or broken section is not
// parsed again on the next query.
std::atomic<bool> tableRead{false};
quor_restricted_addr_t* table = nullptr;  // written once under tableMutex
int tableCount = 0;

bool testHostSet = false;
// Constant-initialised: a run that never sets it never writes its page.
QUOR_CONSTINIT std::string testHostName;

// Gives the name under which readTable looks for this machine's stanza. Returns 0, or a negated
// errno with out untouched.
int localHostName(std::string* out) {
  if (testHostSet) {
    *out = testHostName;
    return 0;
  }
  char name[256] = "";
  // The byte held back stays zero and ends the name even if gethostname cuts it short without a
  // terminator.
  if (gethostname(name, sizeof name - 1) != 0) return -errno;
  *out = name;
  return 0;
}

// Derives the netmask from addrType and ra_prefix_len, which must be set first. A prefix of 20
// gives 0xfffff000 for IPv4, stored in network order so that matchV4 can apply it to raw
// addresses, and the bytes ff, ff, f0 followed by zeros for IPv6.
void buildMask(quor_restricted_addr_t* e) {
  if (e->addrType == AF_INET) {
    // Shifting a 32-bit value by 32 is undefined, so a prefix of 0 gets its empty mask directly.
    uint32_t bits = e->ra_prefix_len == 0 ? 0 : 0xffffffffu << (32 - e->ra_prefix_len);
    e->ra_ipv4_netmask = htonl(bits);
    return;
  }
  memset(e->ra_ipv6_netmask, 0, sizeof e->ra_ipv6_netmask);
  int left = e->ra_prefix_len;
  for (int i = 0; i < 16 && left > 0; i++, left -= 8)
    e->ra_ipv6_netmask[i] = left >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - left));
}

// The prefix length after the '/': 0 for none, negative for a sign, full
// for one above it (however large: a huge number must not wrap into a short
// prefix that widens the entry). False for text that is no number.
bool readPrefix(const char* text, int full, int* prefix) {
  const char* p = text;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  if (*text != '\0' && !isdigit(static_cast<unsigned char>(*p))) return false;
  long long v = 0;
  // Digits stop counting once v exceeds full, but the scan goes on so that trailing junk is still
  // found. With full 32, "999" reaches 99 after two digits, skips the third and is clamped to 32.
  for (; isdigit(static_cast<unsigned char>(*p)); p++)
    if (v <= full) v = v * 10 + (*p - '0');
  if (*p != '\0') return false;
  *prefix = negative ? -1 : static_cast<int>(v > full ? full : v);
  return true;
}

// One flag entry of the host stanza; false (with a warning) when malformed.
bool parseEntry(const quor_cfg_stanza_t* s, quor_restricted_addr_t* out) {
  std::string key = s->KeyString;
  std::string addr = key;
  size_t slash = key.find('/');
  if (slash != std::string::npos) addr = key.substr(0, slash);
  memset(out, 0, sizeof *out);
  // A colon occurs in IPv6 text and not in dotted IPv4, so it settles the family that inet_pton
  // has to be told.
  bool v6 = key.find(':') != std::string::npos;
  out->addrType = v6 ? AF_INET6 : AF_INET;
  int full = v6 ? 128 : 32;
  int prefix = 0;
  if (inet_pton(out->addrType, addr.c_str(), &out->ra_addr) != 1 ||
      (slash != std::string::npos && !readPrefix(key.c_str() + slash + 1, full, &prefix))) {
    fprintf(stderr, "(%s) WARNING: QUOR.conf error, line %d. '%s', is a malformed %s address (ignored)\n",
            PARSE_FN, static_cast<int>(s->LineNum), key.c_str(), v6 ? "IPV6" : "IPV4");
    return false;
  }
  out->ra_prefix_len = prefix <= 0 || prefix > full ? full : prefix;
  buildMask(out);
  return true;
}

// Reads the section once; tableMutex held. Every failure leaves no
// restrictions.
void readTable(void) {
  quor_cfg_stanza_t* tree = quorcfgx_ConfParse(nullptr);
  if (tree == nullptr) return;
  if (quorcfgx_InitMutexes(PARSE_FN) != 0) return;
  // The tree is shared: walk it under the parse lock.
  pthread_mutex_lock(&Cfg_Mutex);
  quor_cfg_stanza_t* sec = quor_CfgFindKey(QUOR_RESTRICT_SECTION, tree, 0);
  quor_cfg_stanza_t* host = nullptr;
  if (sec == nullptr) {
    // no restrictions
  } else if (sec->type != CFG_COMPOUND_TYPE) {
    fprintf(stderr, "(%s) WARNING: QUOR.conf error. \"%s\" section is not a compound-type stanza\n",
            PARSE_FN, QUOR_RESTRICT_SECTION);
  } else if (sec->substanzaList == nullptr) {
    fprintf(stderr, "(%s) WARNING: QUOR.conf error. \"%s\" section is empty\n", PARSE_FN,
            QUOR_RESTRICT_SECTION);
  } else {
    std::string name;
    int rc = localHostName(&name);
    if (rc != 0) {
      fprintf(stderr, "*** [%s]Error %d getting local hostname\n", PARSE_FN, -rc);
    } else {
      host = quorcfgx_LookupHostName(sec->substanzaList, name.c_str());
      // A fallback for a machine without a stanza of its own, not merged with one. A host stanza
      // that is empty or of the wrong type does not lead back here: host is cleared below and the
      // list stays empty.
      if (host == nullptr) host = quorcfgx_LookupHostName(sec->substanzaList, "Default");
    }
  }
  if (host != nullptr && host->type != CFG_COMPOUND_TYPE) {
    fprintf(stderr,
            "(%s) WARNING: QUOR.conf error, line %d. host \"%s\", section is not a compound-type "
            "stanza\n",
            PARSE_FN, static_cast<int>(host->LineNum), host->KeyString);
    host = nullptr;
  } else if (host != nullptr && host->substanzaList == nullptr) {
    fprintf(stderr, "(%s) WARNING: QUOR.conf - empty  <address> subsection for host \"%s\"\n",
            PARSE_FN, host->KeyString);
    host = nullptr;
  }
  quor_restricted_addr_t* list = nullptr;
  int count = 0;
  for (quor_cfg_stanza_t* s = host ? host->substanzaList : nullptr; s; s = s->next) {
    if (s->type != CFG_FLAG_TYPE) {
      fprintf(stderr,
              "(%s) WARNING: QUOR.conf error, line %d. '%s', is a malformed(non-flag-type) IPV4 or "
              "IPV6 address (ignored)\n",
              PARSE_FN, static_cast<int>(s->LineNum), s->KeyString);
      continue;
    }
    quor_restricted_addr_t entry;
    if (!parseEntry(s, &entry)) continue;
    size_t bytes = static_cast<size_t>(count + 1) * sizeof entry;
    // realloc keeps the old block when it fails, so the result goes to grown first; assigned
    // straight to list, it would lose the pointer that free needs.
    auto* grown = static_cast<quor_restricted_addr_t*>(realloc(list, bytes));
    if (grown == nullptr) {
      fprintf(stderr, "*** %s: memory allocation failed for table entry[%d] (%lu bytes)\n", PARSE_FN,
              count, static_cast<unsigned long>(bytes));
      free(list);
      list = nullptr;
      count = 0;
      break;
    }
    list = grown;
    list[count++] = entry;
  }
  pthread_mutex_unlock(&Cfg_Mutex);
  // Plain stores are enough, as getTable's release store follows them and readers come here after
  // its acquire load.
  table = list;
  tableCount = count;
}

// Reads the table on first use. The second test, under the lock, catches a thread that waited
// while another did the reading. The pointer handed out needs no lock afterwards, because outside
// the test reset a published table is neither changed nor freed.
void getTable(quor_restricted_addr_t** list, int* count) {
  if (!tableRead.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(tableMutex);
    if (!tableRead.load(std::memory_order_relaxed)) {
      readTable();
      tableRead.store(true, std::memory_order_release);
    }
  }
  *list = table;
  *count = tableCount;
}

bool matchV4(const quor_restricted_addr_t* e, const struct in_addr* peer) {
  return ((peer->s_addr ^ e->ra_addr.ipv4addr.s_addr) & e->ra_ipv4_netmask) == 0;
}

// Compares just the bytes the prefix reaches: 20 bits give (20 + 7) / 8 = 3 bytes, the last under
// mask f0. The entry is masked too, since it is stored as written and may carry host bits.
bool matchV6(const quor_restricted_addr_t* e, const struct in6_addr* peer) {
  int bytes = (e->ra_prefix_len + 7) / 8;
  for (int i = 0; i < bytes; i++)
    if ((peer->s6_addr[i] & e->ra_ipv6_netmask[i]) !=
        (e->ra_addr.ipv6addr.s6_addr[i] & e->ra_ipv6_netmask[i]))
      return false;
  return true;
}

// An address that cannot be turned into text is logged as "?", so the refusal still leaves a line.
void logRefusal(const struct sockaddr_storage* peer, const char* Function) {
  socklen_t len = peer->ss_family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                              : sizeof(struct sockaddr_in);
  // A numeric address, with an interface name after an IPv6 link-local one.
  char text[INET6_ADDRSTRLEN + 20];
  if (getnameinfo(reinterpret_cast<const struct sockaddr*>(peer), len, text, sizeof text, nullptr,
                  0, NI_NUMERICHOST) != 0)
    strcpy(text, "?");
  char line[512];
  snprintf(line, sizeof line, "*** Error [pid %d function %s] - restricted connection failed from %s\n",
           static_cast<int>(getpid()), Function ? Function : "", text);
  quor_Logmsg(0x6000, 0x2000000, line);
}

}  // namespace

// Hands out the module's own table, not a copy, so the caller must neither change nor free it.
// Either pointer may be null; an empty table gives a count of 0 and a null list.
int quorex_GetRestrictedConnList(int* Count, quor_restricted_addr_t** SockList) {
  quor_restricted_addr_t* list = nullptr;
  int count = 0;
  getTable(&list, &count);
  if (Count) *Count = count;
  if (SockList) *SockList = count > 0 ? list : nullptr;
  return 0;
}

int quorex_IsConnectionAllowed(const struct sockaddr_storage* SockAddr, int LogFailure,
                               const char* Function) {
  quor_restricted_addr_t* list = nullptr;
  int count = 0;
  getTable(&list, &count);
  // Comes before the null check: without restrictions even a null address is accepted, while with
  // some it is refused, there being nothing to match. A peer of another address family is then
  // refused as well.
  if (count == 0) return 1;
  if (SockAddr == nullptr) return 0;

  // An IPv4 peer on an IPv6 socket arrives mapped; the site's IPv4 entries
  // are meant for it all the same.
  struct in_addr v4 = {};
  bool haveV4 = false;
  const struct in6_addr* v6 = nullptr;
  if (SockAddr->ss_family == AF_INET) {
    v4 = reinterpret_cast<const struct sockaddr_in*>(SockAddr)->sin_addr;
    haveV4 = true;
  } else if (SockAddr->ss_family == AF_INET6) {
    v6 = &reinterpret_cast<const struct sockaddr_in6*>(SockAddr)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(v6)) {
      memcpy(&v4.s_addr, v6->s6_addr + 12, 4);
      haveV4 = true;
    }
  }
  for (int i = 0; i < count; i++) {
    const quor_restricted_addr_t* e = &list[i];
    if (e->addrType == AF_INET && haveV4 && matchV4(e, &v4)) return 1;
    if (e->addrType == AF_INET6 && v6 && matchV6(e, v6)) return 1;
  }
  if (LogFailure) logRefusal(SockAddr, Function);
  return 0;
}

// Binds Socket to Addr, with a port from the configured range if there is one, and writes the
// address tried into RetAddr when given. Returns 0, a negated errno for an error that ends the
// search at once, or -1 when the attempts run out on addresses in use or unavailable.
int ozugw_SockBindToRestrictedPort(int Socket, const quor_sockaddr_t* Addr,
                                   quor_sockaddr_t* RetAddr) {
  quor_sockaddr_t local;
  quor_sockaddr_t* out = RetAddr ? RetAddr : &local;
  *out = *Addr;
  in_port_t lo = 0, hi = 0;
  quorcfgx_GetRestrictedPorts(&lo, &hi);
  int family = out->hs_addr.ss_family;
  bool inet = family == AF_INET || family == AF_INET6;

  // The bounds may come in either order. long leaves room for port + 1 at 65535, which would wrap
  // to 0 in a 16-bit port.
  long low = lo < hi ? lo : hi;
  long high = lo < hi ? hi : lo;
  long attempts = 1;
  long port = -1;  // -1: the port the address carries
  if (lo != 0) {
    // Every port of the range, both ends included.
    attempts = high - low + 1;
    // A random start spreads callers over the range. For 5000 to 5003 starting at 5002, the order
    // is 5002, 5003, 5000, 5001.
    port = low + random() % attempts;
  }
  for (; attempts > 0; attempts--) {
    if (inet && port >= 0) {
      uint16_t net = htons(static_cast<uint16_t>(port));
      if (family == AF_INET)
        reinterpret_cast<struct sockaddr_in*>(&out->hs_addr)->sin_port = net;
      else
        reinterpret_cast<struct sockaddr_in6*>(&out->hs_addr)->sin6_port = net;
    }
    if (quor_net_bind(Socket, out, nullptr, 0) == 0) return 0;
    int err = errno;
    if (err != EADDRINUSE && err != EADDRNOTAVAIL) return -err;
    if (port >= 0) port = port + 1 > high ? low : port + 1;
  }
  return -1;
}

// Frees the table that getTable hands out uncopied, so lists obtained earlier dangle afterwards.
void quorex_RestrictResetForTest(const char* hostName) {
  std::lock_guard<std::mutex> hold(tableMutex);
  free(table);
  table = nullptr;
  tableCount = 0;
  tableRead.store(false);
  testHostSet = hostName != nullptr;
  testHostName = hostName ? hostName : "";
}
