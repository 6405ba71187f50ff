// Local interfaces for data traffic from the "VELT Client Interfaces"
// section of QUOR.conf; see quorcfgx_prototypes.h for the contract.
#include <ctype.h>
#include <errno.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "quor_match.h"
#include "quor_program.h"
#include "quorcfgx_prototypes.h"
#include "quorcfgx_internal.h"

namespace {

// Resolves the interfaces that QUOR.conf assigns to a client and server pair into malloc'ed
// address and name arrays. The public entry point obtains the parsed tree, takes Cfg_Mutex, then
// picks a client stanza, a server stanza beneath it, and the local interfaces its entries select
// by address, name pattern or MTU. The section, the stanzas found and the interface table are
// cached between calls. The cached stanzas point into the shared tree, so they have to be dropped
// before that tree is freed.
const char* const FN = "quorcfgx_ConfGetClientInterfaces";

// Taken inside Cfg_Mutex for the one-time section checks.
pthread_mutex_t clientIfCheckMutex = PTHREAD_MUTEX_INITIALIZER;

// All of the following are guarded by Cfg_Mutex.
bool sectionLooked = false;
// Points into the tree held by quorcfgx_conf.cpp, as do the two stanza pointers below. Null once
// sectionLooked is set means that the section is missing, and it is not searched for again.
quor_cfg_stanza_t* sectionEntry = nullptr;
bool checksDone = false;
// Stays false after a failed check, so later calls return -2 without printing the section warning
// again.
bool sectionUsable = false;
// Compared by pointer in collectLocked: interfaces are looked up only for a request that ends at
// this very stanza.
quor_cfg_stanza_t* localHostStanza = nullptr;
quor_cfg_stanza_t* defaultStanza = nullptr;
// An empty table counts as not yet built, so a build that found nothing is repeated at the next
// local request. A filled one is kept until a test function clears it, even if the machine's
// interfaces change.
std::vector<nic_info_t> nicTable;

// Kept apart from testTable's size, so that a test can set an empty table and stand for a machine
// with no interfaces.
bool testTableSet = false;
std::vector<nic_info_t> testTable;
bool testHostSet = false;
// Constant-initialised, as the other names of this file: a run that never
// sets it never writes its page.
QUOR_CONSTINIT std::string testHostName;

// An MTU condition: lo <= mtu <= hi.
struct mtuRange {
  unsigned long lo;
  unsigned long hi;
};

// The addresses (and names) collected so far, malloc'ed for the caller.
struct nicList {
  // Raised last in appendNic, so the entries below count are complete even after a failed append.
  int count = 0;
  quor_sockaddr_t* addrs = nullptr;
  char** names = nullptr;
  // Has to be set before the first append: names share the index of their addresses and are not
  // filled in later.
  bool wantNames = false;
};

// The casts are needed because isspace is undefined for a negative char. A string of blanks ends
// with b == e and gives an empty result.
std::string trimBlanks(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Grows the arrays by one; 0 or -12 with the earlier entries kept.
int appendNic(nicList* out, const nic_info_t& nic) {
  const size_t n = static_cast<size_t>(out->count);
  auto* addrs = static_cast<quor_sockaddr_t*>(realloc(out->addrs, (n + 1) * sizeof(quor_sockaddr_t)));
  if (addrs == nullptr) return -12;
  // Stored at once, because realloc may have moved the block and released the old one. If a later
  // step fails, the spare slot is simply reused, as count has not changed.
  out->addrs = addrs;
  addrs[n] = nic.ifAddress;
  if (out->wantNames) {
    // Copied, since the caller keeps the names while nicTable may be cleared and rebuilt.
    char* name = strdup(nic.ifName);
    if (name == nullptr) return -12;
    auto* names = static_cast<char**>(realloc(out->names, (n + 1) * sizeof(char*)));
    if (names == nullptr) {
      // The copy is in no array yet and would leak; out->names still holds the old, valid block.
      free(name);
      return -12;
    }
    out->names = names;
    names[n] = name;
  }
  out->count++;
  return 0;
}

// The interfaces hook, for tests only: "name=address,..." stands for the
// machine's interfaces (up, MTU 0), so that a test names interfaces a
// machine without them lacks (127.0.0.2, 127.0.0.3 on the loopback). False
// when unset.
bool envNicTable(void) {
  // The result is true whenever the hook is set, even if no item parses; buildNicTable then leaves
  // the table empty and does not ask the system.
  const char* env = quor_TestHook(QUOR_HOOK_INTERFACES);
  if (env == nullptr) return false;
  std::string list = env;
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(at, end - at);
    at = end + 1;
    size_t eq = item.find('=');
    // An item without "=" or without a numeric address is skipped with no message.
    if (eq == std::string::npos) continue;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo* ai = nullptr;
    if (getaddrinfo(item.c_str() + eq + 1, nullptr, &hints, &ai) != 0) continue;
    nic_info_t nic;
    memset(&nic, 0, sizeof(nic));
    snprintf(nic.ifName, sizeof(nic.ifName), "%s", item.substr(0, eq).c_str());
    snprintf(nic.dotAddress, sizeof(nic.dotAddress), "%s", item.c_str() + eq + 1);
    nic.ifAddress.hs_addrlen = ai->ai_addrlen;
    memcpy(&nic.ifAddress.hs_addr, ai->ai_addr, ai->ai_addrlen);
    nic.ifFlags = IFF_UP;
    freeaddrinfo(ai);
    nicTable.push_back(nic);
  }
  return true;
}

// getifaddrs under the family policy. Leaves the table empty on failure.
void buildNicTable(void) {
  nicTable.clear();
  // The first source that is set wins: the table from a test, then the hook, then the machine's
  // own interfaces.
  if (testTableSet) {
    nicTable = testTable;
    return;
  }
  if (envNicTable()) return;
  // The IPv6 policy without ONLY passes both family filters below, so IPv4 addresses are listed as
  // well.
  const int policy = quor_net_get_family_option(nullptr, 0);
  int family;
  if (policy == QUOR_NET_FAMILY_IPV4_ONLY)
    family = AF_INET;
  else if (policy == QUOR_NET_FAMILY_IPV6 || policy == QUOR_NET_FAMILY_IPV6_ONLY)
    family = AF_INET6;
  else
    return;

  // Carries no traffic; the SIOCGIFMTU request below needs a socket descriptor to act on.
  const int sock = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    close(sock);
    return;
  }
  // push_back can throw. Catching it here releases list and sock and lets the caller unlock
  // Cfg_Mutex as usual. The partial table is dropped because a filled one would be taken as
  // complete from then on.
  try {
    // getifaddrs gives one node per address, so an interface with two addresses makes two rows of
    // the same name.
    for (const struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
      if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr) continue;
      if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
      const int af = ifa->ifa_addr->sa_family;
      if (af == AF_INET && policy == QUOR_NET_FAMILY_IPV6_ONLY) continue;
      if (af == AF_INET6 && policy == QUOR_NET_FAMILY_IPV4_ONLY) continue;
      if (af != AF_INET && af != AF_INET6) continue;

      nic_info_t nic;
      memset(&nic, 0, sizeof(nic));
      snprintf(nic.ifName, sizeof(nic.ifName), "%s", ifa->ifa_name);
      nic.ifAddress.hs_addrlen =
          af == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
      memcpy(&nic.ifAddress.hs_addr, ifa->ifa_addr, nic.ifAddress.hs_addrlen);
      nic.ifFlags = ifa->ifa_flags;

      struct ifreq ifr;
      memset(&ifr, 0, sizeof(ifr));
      snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifa->ifa_name);
      // Without an answer mtu stays 0 from the memset, and the row can then match only a "-N"
      // condition, the one form whose lower end is 0.
      if (ioctl(sock, SIOCGIFMTU, &ifr) == 0 && ifr.ifr_mtu > 0)
        nic.mtu = static_cast<unsigned long>(ifr.ifr_mtu);

      char host[NI_MAXHOST];
      // At most size - 1 bytes go into zeroed memory, so dotAddress is terminated even when cut.
      // If the conversion fails, the text stays empty and the row is still added.
      if (getnameinfo(ifa->ifa_addr, nic.ifAddress.hs_addrlen, host, sizeof(host), nullptr, 0,
                      NI_NUMERICHOST) == 0)
        memcpy(nic.dotAddress, host, strnlen(host, sizeof(nic.dotAddress) - 1));
      nicTable.push_back(nic);
    }
  } catch (const std::bad_alloc&) {
    nicTable.clear();
  }
  freeifaddrs(list);
  close(sock);
}

// The MTU forms N, +N, -N and N - M; false for a value to be ignored.
bool readDecimal(const char*& p, unsigned long* out) {
  // At least one digit is required. On success p stands on the first character after the number,
  // where parseMtu goes on reading.
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  unsigned long n = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    const unsigned long d = static_cast<unsigned long>(*p - '0');
    // Tested before multiplying, as unsigned arithmetic wraps silently. With a 64-bit long and n =
    // 1844674407370955161, a last digit of 5 still fits, while 6 makes the right side
    // 1844674407370955160 and is refused.
    if (n > (ULONG_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  *out = n;
  return true;
}

// Examples: "+9000" gives 9000 to ULONG_MAX, "-1500" gives 0 to 1500, "1500" gives 1500 to 1500,
// and "9000 - 1500" is put in order as 1500 to 9000. A zero, an overflow or a leading blank gives
// false.
bool parseMtu(const char* value, mtuRange* r) {
  if (value == nullptr) return false;
  const char* p = value;
  unsigned long n = 0;
  if (*p == '+' || *p == '-') {
    const char sign = *p++;
    if (!readDecimal(p, &n) || n == 0) return false;
    r->lo = sign == '+' ? n : 0;
    r->hi = sign == '+' ? ULONG_MAX : n;
    return true;
  }
  if (!readDecimal(p, &n) || n == 0) return false;
  // Written before a second number is read, so r may hold values although the result is false; it
  // is to be used only on true.
  r->lo = r->hi = n;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  // Other text after the number is ignored: "1500 bytes" means exactly 1500.
  if (*p != '-') return true;
  ++p;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  // A dash with no digit after it also leaves the exact match in place.
  if (!isdigit(static_cast<unsigned char>(*p))) return true;
  unsigned long m = 0;
  if (!readDecimal(p, &m) || m == 0) return false;
  r->lo = n < m ? n : m;
  r->hi = n < m ? m : n;
  return true;
}

// One pattern can add several rows. A failed append ends the search, and the rows added before it
// stay in the list.
void lookupNicsByPattern(const char* pattern, nicList* out) {
  for (const nic_info_t& nic : nicTable) {
    int patternError = 0;
    if (!quorcfgx_PatternMatch(nic.ifName, pattern, &patternError)) continue;
    if (appendNic(out, nic) != 0) {
      fprintf(stderr, "%s: error adding NIC [%s] to internal table\n", "lookupNicsByPattern",
              nic.ifName);
      return;
    }
  }
}

// Works on table rows, so an interface with two addresses is added twice, once for each address.
void lookupNicsByMtu(const mtuRange& r, nicList* out) {
  for (const nic_info_t& nic : nicTable) {
    if (nic.mtu < r.lo || nic.mtu > r.hi) continue;
    if (appendNic(out, nic) != 0) {
      fprintf(stderr, "%s: error adding NIC [%s] to internal table\n", "lookupNicsByMtu",
              nic.ifName);
      return;
    }
  }
}

// A level-3 flag entry: an address with an optional mask, or a name pattern.
void flagEntry(const quor_cfg_stanza_t* e, const quor_cfg_stanza_t* client,
               const quor_cfg_stanza_t* server, nicList* out) {
  const std::string key = e->KeyString;
  const size_t slash = key.find('/');
  // Without a slash, substr(0, npos) is the whole key, so that case needs no branch.
  const std::string addrText = trimBlanks(key.substr(0, slash));
  quor_sockaddr_t addr;
  char errbuf[256];
  // Numeric parsing decides the kind of entry. What is not an address is matched as a name
  // pattern, using the whole key with any slash still in it.
  if (addrText.empty() || quor_net_getaddrinfo(addrText.c_str(), nullptr, AI_NUMERICHOST, 0,
                                               &addr, errbuf, sizeof(errbuf)) != 0) {
    lookupNicsByPattern(e->KeyString, out);
    return;
  }

  quor_sockaddr_t mask;
  const quor_sockaddr_t* maskp = nullptr;  // full mask
  if (slash != std::string::npos) {
    const std::string maskText = trimBlanks(key.substr(slash + 1));
    // An empty or unreadable mask, or one of the other family, brings the warning and leaves maskp
    // null. The entry still counts, but is then compared with the full mask.
    if (!maskText.empty() &&
        quor_net_getaddrinfo(maskText.c_str(), nullptr, AI_NUMERICHOST, 0, &mask, errbuf,
                             sizeof(errbuf)) == 0 &&
        mask.hs_addr.ss_family == addr.hs_addr.ss_family) {
      maskp = &mask;
    } else {
      fprintf(stderr,
              "Warning (%s): QUOR.conf %s section, client %s,server %s,line %d: bad netmask: "
              "%s\n",
              FN, QUOR_CLIENTIF_SECTION, client->KeyString, server->KeyString,
              static_cast<int>(e->LineNum), maskText.c_str());
    }
  }
  // Ends at the first match, so an address with a mask selects one row in table order, even if
  // several lie in that network.
  for (const nic_info_t& nic : nicTable) {
    if (quor_net_addrmatch(&nic.ifAddress, maskp, &addr)) {
      if (appendNic(out, nic) != 0)
        fprintf(stderr, "%s: error adding NIC [%s] to internal table\n", FN, nic.ifName);
      return;
    }
  }
  fprintf(stderr, "Warning (%s): QUOR.conf %s section, client %s,server %s, no such local NIC: %s\n",
          FN, QUOR_CLIENTIF_SECTION, client->KeyString, server->KeyString, e->KeyString);
}

// The section checks and cached stanzas; Cfg_Mutex held.
void firstCallChecks(void) {
  // Taken while Cfg_Mutex is held; code that needs both has to keep this order.
  pthread_mutex_lock(&clientIfCheckMutex);
  if (!checksDone) {
    sectionUsable = false;
    localHostStanza = nullptr;
    defaultStanza = nullptr;
    if (sectionEntry->type != CFG_COMPOUND_TYPE) {
      fprintf(stderr, "(%s) WARNING: QUOR.conf error. \"%s\" section is not a compound-type stanza\n",
              FN, QUOR_CLIENTIF_SECTION);
    } else if (sectionEntry->substanzaList == nullptr) {
      fprintf(stderr, "(%s) WARNING: QUOR.conf error. \"%s\" section is empty\n", FN,
              QUOR_CLIENTIF_SECTION);
    } else {
      // Set before the host name is known: if that lookup fails, stanzas of hosts named by the
      // caller and the Default stanza can still be used.
      sectionUsable = true;
      std::string local;
      if (testHostSet) {
        local = testHostName;
      } else {
        char name[HOST_NAME_MAX + 1];
        if (gethostname(name, sizeof(name)) == 0) {
          // POSIX leaves open whether a host name cut to fit the buffer is terminated.
          name[sizeof(name) - 1] = '\0';
          local = name;
        } else {
          fprintf(stderr, "*** [%s]Error %d getting local hostname\n", FN, errno);
        }
      }
      if (!local.empty())
        localHostStanza = quorcfgx_LookupHostName(sectionEntry->substanzaList, local.c_str());
      defaultStanza = quor_CfgFindKey("Default", sectionEntry->substanzaList, 0);
    }
    // Set after a failed check too, so that its warning is printed once and not at every call.
    checksDone = true;
  }
  pthread_mutex_unlock(&clientIfCheckMutex);
}

// Cfg_Mutex held.
int collectLocked(quor_cfg_stanza_t* tree, const char* hostName, const char* serverName,
                  nicList* out) {
  if (!sectionLooked) {
    sectionEntry = quor_CfgFindKey(QUOR_CLIENTIF_SECTION, tree, 0);
    sectionLooked = true;
  }
  if (sectionEntry == nullptr) return -2;
  if (!checksDone) firstCallChecks();
  if (!sectionUsable) return -2;

  const quor_cfg_stanza_t* client =
      hostName != nullptr ? quorcfgx_LookupHostName(sectionEntry->substanzaList, hostName)
                          : localHostStanza;
  // Default stands in for a named host without a stanza and for a local machine without one. In
  // both cases the client differs from localHostStanza, so no interfaces are listed.
  if (client == nullptr) client = defaultStanza;
  if (client == nullptr) return -2;
  if (client->type != CFG_COMPOUND_TYPE) {
    fprintf(stderr,
            "(%s) WARNING: QUOR.conf error. \"%s\" client section is not a compound-type stanza\n",
            FN, client->KeyString);
    return -2;
  }
  if (client->substanzaList == nullptr) {
    fprintf(stderr, "(%s) WARNING: QUOR.conf - empty local client interface section for \"%s\"\n",
            FN, client->KeyString);
    return -2;
  }

  const quor_cfg_stanza_t* server = nullptr;
  // Searched within the chosen client only, first by name and then as "Default". A server missing
  // from both does not send the search back to the Default client.
  if (serverName != nullptr) server = quorcfgx_LookupHostName(client->substanzaList, serverName);
  if (server == nullptr) server = quorcfgx_LookupHostName(client->substanzaList, "Default");
  if (server == nullptr) return -2;
  if (server->type != CFG_COMPOUND_TYPE) {
    fprintf(stderr,
            "(%s) WARNING: QUOR.conf error. client \"%s\", server \"%s\" section is not a "
            "compound-type stanza\n",
            FN, client->KeyString, server->KeyString);
    return -2;
  }
  if (server->substanzaList == nullptr) {
    fprintf(stderr,
            "(%s) WARNING: QUOR.conf - empty local server interface section for client "
            "\"%s\".server \"%s\"\n",
            FN, client->KeyString, server->KeyString);
    return -2;
  }

  // Another machine's stanza (or "Default") names interfaces that are not
  // ours to resolve.
  if (client != localHostStanza) return 0;

  // Built this late so that requests for other machines cost no query of the interfaces.
  if (nicTable.empty()) buildNicTable();
  // The result follows the order of the entries and, within one, that of the table. A row selected
  // by two entries appears twice.
  for (const quor_cfg_stanza_t* e = server->substanzaList; e != nullptr; e = e->next) {
    if (e->type == CFG_FLAG_TYPE) {
      flagEntry(e, client, server, out);
    } else if (e->type == CFG_COMPOUND_TYPE && strcmp(e->KeyString, "attr") == 0) {
      // Each mtu line is applied by itself, so two lines give the union of their ranges, not the
      // overlap.
      for (const quor_cfg_stanza_t* a = e->substanzaList; a != nullptr; a = a->next) {
        mtuRange r;
        if (a->type == CFG_SIMPLE_TYPE && strcmp(a->KeyString, "mtu") == 0 &&
            parseMtu(a->KeyValue, &r))
          lookupNicsByMtu(r, out);
      }
    }
  }
  return 0;
}

}  // namespace

// Returns 0, -14 for a null nwIfCount, or -2 when the configuration or a usable stanza cannot be
// had. 0 with a count of 0 is possible, as for another host's stanza. The caller owns the address
// array, the name array and each name, and releases them with free.
int quorcfgx_ConfGetClientInterfaces(const char* hostName, const char* serverName,
                                     int* nwIfCount, quor_sockaddr_t** nwIfList,
                                     char*** nwIfNames) {
  nicList out;
  out.wantNames = nwIfNames != nullptr;
  int result = -14;
  if (nwIfCount != nullptr) {
    char cfgPath[QUOR_CFG_PATH_MAX + 1];
    // Has to come before the lock: quorcfgx_ConfParse initialises Cfg_Mutex, then takes and
    // releases it itself. Called with the mutex held, it would wait for its own thread.
    quor_cfg_stanza_t* tree = quorcfgx_ConfParse(cfgPath);
    result = -2;
    if (tree != nullptr) {
      const int rc = pthread_mutex_lock(&Cfg_Mutex);
      if (rc != 0) {
        fprintf(stderr, "*** %s: pthread_mutex_lock(&Cfg_Mutex) returned error %d\n", FN, rc);
      } else {
        result = collectLocked(tree, hostName, serverName, &out);
        pthread_mutex_unlock(&Cfg_Mutex);
      }
    }
    *nwIfCount = out.count;
  }
  // A failed first append can leave the address array allocated. Freed here, it lets callers rely
  // on null pointers whenever the count is 0.
  if (out.count == 0) {
    free(out.addrs);
    out.addrs = nullptr;
    free(out.names);
    out.names = nullptr;
  }
  if (nwIfList != nullptr) {
    *nwIfList = out.addrs;
  } else {
    // With no list wanted, the addresses have no owner; the names can still be returned on their
    // own.
    free(out.addrs);
  }
  if (nwIfNames != nullptr) *nwIfNames = out.names;
  return result;
}

// Drops the pointers into the tree, so it has to run before the tree is freed. The table and host
// name set by quorcfgx_SetLocalInterfacesForTest stay in force.
void quorcfgx_ClientIfResetForTest(void) {
  if (quorcfgx_InitMutexes("quorcfgx_ClientIfResetForTest") != 0) return;
  pthread_mutex_lock(&Cfg_Mutex);
  sectionLooked = false;
  sectionEntry = nullptr;
  checksDone = false;
  sectionUsable = false;
  localHostStanza = nullptr;
  defaultStanza = nullptr;
  nicTable.clear();
  pthread_mutex_unlock(&Cfg_Mutex);
}

// A null table or hostName restores the machine's own value for that part. Clearing nicTable
// forces a rebuild, and clearing checksDone a new search for the local stanza; sectionEntry
// depends on neither and is kept.
void quorcfgx_SetLocalInterfacesForTest(const nic_info_t* table, int count,
                                        const char* hostName) {
  if (quorcfgx_InitMutexes("quorcfgx_SetLocalInterfacesForTest") != 0) return;
  pthread_mutex_lock(&Cfg_Mutex);
  testTableSet = table != nullptr;
  testTable.clear();
  if (table != nullptr && count > 0) testTable.assign(table, table + count);
  testHostSet = hostName != nullptr;
  testHostName = hostName != nullptr ? hostName : "";
  nicTable.clear();
  checksDone = false;
  pthread_mutex_unlock(&Cfg_Mutex);
}
