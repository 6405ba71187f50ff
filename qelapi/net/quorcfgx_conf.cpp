// QUOR.conf search and parse, the network-options table and the client port
// range; see quorcfgx_prototypes.h for the contracts.
#include "quorcfgx_prototypes.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>

#include "quor_convert.h"
#include "quorcfgx_internal.h"

// Finds and parses QUOR.conf, derives socket settings per address from it, and works out the
// client port range from the environment. quorcfgx_ConfParse caches the tree under Cfg_Mutex; the
// first options lookup turns one section of it into a table under netopt_Mutex, and later lookups
// read that table without a lock. Socket setup and the write-size functions go through
// quorcfgx_NetoptFindEntry, while the port range has a mutex and flag of its own. The two pthread
// mutexes are usable only after quorcfgx_InitMutexes, so it has to run before either is locked.
pthread_mutex_t Cfg_Mutex;

namespace {

pthread_mutex_t netopt_Mutex;
pthread_once_t mutexOnce = PTHREAD_ONCE_INIT;
// Kept for the life of the process: pthread_once does not run the set-up again, so after a failure
// quorcfgx_InitMutexes returns -1 at each call.
int mutexInitError = 0;

// Guarded by Cfg_Mutex; never freed once set (tests aside).
quor_cfg_stanza_t* cfgTree = nullptr;

// Tells a failed build from one not yet tried, as the count is 0 in both cases.
enum { NETOPT_NOT_BUILT = 0, NETOPT_BUILT = 1, NETOPT_FAILED = 2 };
// Written under netopt_Mutex; the table is published through the count and
// read without a lock afterwards, as it never changes again.
std::atomic<int> netoptState{NETOPT_NOT_BUILT};
// quorcfgx_NetoptFindEntry hands out pointers into this array, so once published it must not be
// grown, moved or freed outside a test reset.
netopt_entry_t* netoptTable = nullptr;
std::atomic<int> netoptCount{0};

// One flag per direction, so that a failing send buffer does not silence the warning about the
// receive buffer.
std::atomic<bool> sndbufWarned{false};
std::atomic<bool> rcvbufWarned{false};

std::mutex portMutex;
// Once set, later changes to the environment no longer affect the port range.
bool portsKnown = false;
in_port_t portLow = QUOR_MIN_CLIENT_PORT;
in_port_t portHigh = QUOR_MAX_CLIENT_PORT;

// Run through pthread_once, which passes no result back; a failure is therefore left in
// mutexInitError for quorcfgx_InitMutexes to report.
void quor_InitMutexes(void) {
  int rc = pthread_mutex_init(&Cfg_Mutex, nullptr);
  if (rc != 0) {
    fprintf(stderr, "***%s: error %d on pthread_mutex_init [Cfg_Mutex]\n", "quor_InitMutexes", rc);
    mutexInitError = rc;
    return;
  }
  rc = pthread_mutex_init(&netopt_Mutex, nullptr);
  if (rc != 0) {
    fprintf(stderr, "***%s: error %d on pthread_mutex_init [netopt_Mutex]\n", "quor_InitMutexes",
            rc);
    mutexInitError = rc;
  }
}

// Allows blanks around the colons of the directory list: " /etc : /opt " gives "/etc" and "/opt".
std::string trimBlanks(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Search of the directory list and the parse; Cfg_Mutex held.
quor_cfg_stanza_t* searchAndParse(char* cfgFile) {
  static const char* const FN = "quorcfgx_ConfParse";
  // The variable replaces the default list; the two are not searched together.
  const char* list = getenv("QUOR_CFG_FILE_PATH");
  if (list == nullptr) list = QUOR_CFG_DEFAULT_PATH;

  std::string found;
  const char* p = list;
  for (;;) {
    const char* colon = strchr(p, ':');
    const size_t len = colon != nullptr ? static_cast<size_t>(colon - p) : strlen(p);
    const std::string path =
        trimBlanks(std::string(p, len)) + "/" + QUOR_CFG_FILE_NAME;
    struct stat st;
    // The length limit keeps the copy into cfgFile within QUOR_CFG_PATH_MAX + 1 bytes, terminator
    // included. A longer path is passed over like a missing file.
    if (path.size() <= QUOR_CFG_PATH_MAX && stat(path.c_str(), &st) == 0) {
      found = path;
      break;
    }
    if (colon == nullptr) break;
    p = colon + 1;
  }
  if (found.empty()) return nullptr;
  if (cfgFile != nullptr) memcpy(cfgFile, found.c_str(), found.size() + 1);

  quor_cfg_stanza_t* head = nullptr;
  int parseErr = 0;
  int errLine = 0;
  // The first file found decides. If it cannot be parsed or is empty, the directories after it are
  // not tried.
  if (quor_CfgParse(found.c_str(), &head, &parseErr, &errLine) != 0) {
    fprintf(stderr, "*** %s: Warning - Error parsing config file %s at line %d\n", FN,
            found.c_str(), errLine);
    return nullptr;
  }
  if (head == nullptr) {
    fprintf(stderr, "*** %s: Warning - empty config file: %s\n", FN, found.c_str());
    return nullptr;
  }
  return head;
}

// A numeric IPv4 or IPv6 address (family AF_UNSPEC: either) into a record
// with port 0. Strict forms only, so a key such as "10" is never an address.
bool numericAddress(const char* text, int family, quor_sockaddr_t* out) {
  // Zeroed first, so that the port and the unused bytes of the record are 0 whichever family
  // matches.
  memset(out, 0, sizeof(*out));
  if (text == nullptr) return false;
  if (family != AF_INET6) {
    auto* sin = reinterpret_cast<struct sockaddr_in*>(&out->hs_addr);
    if (inet_pton(AF_INET, text, &sin->sin_addr) == 1) {
      sin->sin_family = AF_INET;
      out->hs_addrlen = sizeof(struct sockaddr_in);
      return true;
    }
  }
  if (family != AF_INET) {
    auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(&out->hs_addr);
    if (inet_pton(AF_INET6, text, &sin6->sin6_addr) == 1) {
      sin6->sin6_family = AF_INET6;
      out->hs_addrlen = sizeof(struct sockaddr_in6);
      return true;
    }
  }
  memset(out, 0, sizeof(*out));
  return false;
}

// The mask that compares every bit of an address of `like`'s family.
void fullMask(const quor_sockaddr_t* like, quor_sockaddr_t* mask) {
  memset(mask, 0, sizeof(*mask));
  mask->hs_addr.ss_family = like->hs_addr.ss_family;
  mask->hs_addrlen = like->hs_addrlen;
  int len = 0;
  // raw is the address part inside mask and len its size, so only those bytes become 0xff, while
  // the family and length set above stay.
  void* raw = quor_net_getinaddr(mask, nullptr, &len);
  if (raw != nullptr) memset(raw, 0xff, static_cast<size_t>(len));
}

// Sizes are applied as 4-byte integers: a negative or unparsable size is 0,
// a huge one the largest int, never a wrapped value.
unsigned int sizeValue(const char* text) {
  // A value of 3000000000 gives 2147483647, and -5 gives 0. The functions that use these sizes
  // read 0 as not given, so an unreadable size falls back to their default behaviour.
  const int64_t v = atobytes(text);
  if (v <= 0) return 0;
  if (v > INT_MAX) return INT_MAX;
  return static_cast<unsigned int>(v);
}

// A whole int, optionally signed; false for anything else (trailing text,
// no digits, beyond int), which atoi would have read as some number.
bool intValue(const char* text, int* out) {
  // strtol sets errno on overflow but does not clear it; an ERANGE left from earlier would make a
  // good number fail.
  errno = 0;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  // "12x" fails because *end is 'x', an empty text because end == text. The int limits are needed
  // where long has 64 bits, since 3000000000 is a valid long there.
  if (end == text || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// The values in force at one point of the walk through the section. A host entry copies them
// before its own keys are read.
struct netoptDefaults {
  unsigned int SendSpace;
  unsigned int RecvSpace;
  size_t WriteSize;
};

// One host entry of a group; 0, or -1 when the whole build must fail.
int parseHostEntry(const quor_cfg_stanza_t* h, const netoptDefaults& d, netopt_entry_t* out) {
  // Also leaves IsDefault and TcpNodelay at 0, their values for an entry that does not set them.
  memset(out, 0, sizeof(*out));
  out->RFC1323 = 1;
  out->SendSpace = d.SendSpace;
  out->RecvSpace = d.RecvSpace;
  out->WriteSize = d.WriteSize;

  // A flag entry or an unreadable address fails the whole build, whereas an unreadable setting
  // inside an entry does not.
  if (h->type == CFG_FLAG_TYPE) {
    fprintf(stderr, "*** FLAG-type stanza [%s] found where IP address was expected\n",
            h->KeyString);
    return -1;
  }
  if (h->type == CFG_SIMPLE_TYPE) {
    // In this short form the address is the value, not the key, and the entry keeps the section's
    // defaults.
    if (!numericAddress(h->KeyValue, AF_UNSPEC, &out->IPAddr)) return -1;
    fullMask(&out->IPAddr, &out->NetMask);
    return 0;
  }

  int family = AF_UNSPEC;  // a Default entry's mask is never used
  if (strcmp(h->KeyString, "Default") == 0) {
    out->IsDefault = 1;
  } else {
    if (!numericAddress(h->KeyString, AF_UNSPEC, &out->IPAddr)) {
      fprintf(stderr, "*** Bad IP address in QUOR.conf file: [%s] \n", h->KeyString);
      return -1;
    }
    // Stands until a NetMask key replaces it, so an entry without one matches a single address.
    fullMask(&out->IPAddr, &out->NetMask);
    // Ties NetMask to the family of the address: an IPv6 mask under an IPv4 address is not
    // accepted and ends in the warning below.
    family = out->IPAddr.hs_addr.ss_family;
  }

  for (const quor_cfg_stanza_t* k = h->substanzaList; k != nullptr; k = k->next) {
    if (k->type != CFG_SIMPLE_TYPE) continue;
    const char* key = k->KeyString;
    const char* value = k->KeyValue != nullptr ? k->KeyValue : "";
    quor_sockaddr_t mask;
    int number = 0;
    if (strcmp(key, "NetMask") == 0 && numericAddress(value, family, &mask)) {
      out->NetMask = mask;
    } else if (strcmp(key, "RFC1323") == 0 && intValue(value, &number)) {
      out->RFC1323 = number;
    } else if (strcmp(key, "SendSpace") == 0) {
      out->SendSpace = sizeValue(value);
    } else if (strcmp(key, "RecvSpace") == 0) {
      out->RecvSpace = sizeValue(value);
    } else if (strcmp(key, "WriteSize") == 0) {
      out->WriteSize = sizeValue(value);
    } else if (strcmp(key, "TcpNoDelay") == 0 && intValue(value, &number)) {
      out->TcpNodelay = number;
    } else {
      // Reached by unknown keys, and also by a NetMask, RFC1323 or TcpNoDelay whose value cannot
      // be read, such as TcpNoDelay=yes. The value set before then stays.
      fprintf(stderr, "*** Warning: Unrecognized key=value: %s=%s for IP address %s in QUOR.conf\n",
              key, value, h->KeyString);
    }
  }
  return 0;
}

// Builds the table from the tree; netopt_Mutex held. 0, or -1 with the
// table left empty.
int netopt_InitTable(quor_cfg_stanza_t* tree) {
  // Without QUOR.conf the section is missing as well, and said so once.
  const quor_cfg_stanza_t* section =
      tree != nullptr ? quor_CfgFindKey(QUOR_NETOPT_SECTION, tree, 0) : nullptr;
  if (section == nullptr) {
    fprintf(stderr, "Warning: \"%s\" section not found in QUOR.conf file\n", QUOR_NETOPT_SECTION);
    return -1;
  }
  if (section->type != CFG_COMPOUND_TYPE || section->substanzaList == nullptr) {
    fprintf(stderr, "Warning: \"%s\" section is empty in QUOR.conf file\n", QUOR_NETOPT_SECTION);
    return -1;
  }

  netoptDefaults d = {0, 0, QUOR_DEFAULT_WRITESIZE};
  // Later settings override earlier ones: the built-in write size, this variable, the section's
  // "Default Write Size", and last the WriteSize of a host entry.
  if (const char* env = getenv("QUOR_TCP_WRITESIZE")) d.WriteSize = sizeValue(env);

  netopt_entry_t* table = nullptr;
  int count = 0;
  // A single pass in file order, so a "Default ..." line applies to the groups after it and not to
  // those before.
  for (const quor_cfg_stanza_t* e = section->substanzaList; e != nullptr; e = e->next) {
    if (e->type == CFG_SIMPLE_TYPE) {
      if (strcmp(e->KeyString, "Default Send Size") == 0)
        d.SendSpace = sizeValue(e->KeyValue);
      else if (strcmp(e->KeyString, "Default Receive Size") == 0)
        d.RecvSpace = sizeValue(e->KeyValue);
      else if (strcmp(e->KeyString, "Default Write Size") == 0)
        d.WriteSize = sizeValue(e->KeyValue);
      continue;
    }
    if (e->type != CFG_COMPOUND_TYPE) continue;
    for (const quor_cfg_stanza_t* h = e->substanzaList; h != nullptr; h = h->next) {
      netopt_entry_t entry;
      if (parseHostEntry(h, d, &entry) != 0) {
        // One bad host entry discards the ones already gathered. Nothing has been published yet,
        // and the caller records the failure.
        free(table);
        return -1;
      }
      // Kept in a separate pointer, because a failed realloc leaves the old block allocated and
      // table is still needed to free it.
      auto* grown = static_cast<netopt_entry_t*>(
          realloc(table, (static_cast<size_t>(count) + 1) * sizeof(netopt_entry_t)));
      if (grown == nullptr) {
        fprintf(stderr, "malloc problem in %s at line %d\n", __FILE__, __LINE__);
        free(table);
        return -1;
      }
      table = grown;
      table[count++] = entry;
    }
  }
  // The pointer has to be stored before the count. A reader that loads the new count with acquire
  // order then sees the pointer and the entries too.
  netoptTable = table;
  netoptCount.store(count, std::memory_order_release);
  return 0;
}

// Makes sure the table was built; 0 when lookups may walk it.
int netoptEnsureTable(void) {
  static const char* const FN = "quorcfgx_NetoptFindEntry";
  // The usual path, taken without a lock: a count above 0 is stored only after the table is
  // complete.
  if (netoptCount.load(std::memory_order_acquire) > 0) return 0;
  // A failed build is final; looking for QUOR.conf again would only repeat
  // its warnings at every socket.
  if (netoptState.load() == NETOPT_FAILED) return -1;
  if (quorcfgx_InitMutexes(FN) != 0) return -1;
  char cfgPath[QUOR_CFG_PATH_MAX + 1];
  // Done before netopt_Mutex is taken, so that the two mutexes are not held together here. A null
  // tree is passed on; netopt_InitTable reports it as a missing section, and the build counts as
  // failed.
  quor_cfg_stanza_t* tree = quorcfgx_ConfParse(cfgPath);

  int rc = pthread_mutex_lock(&netopt_Mutex);
  if (rc != 0) {
    fprintf(stderr, "*** %s: pthread_mutex_lock returned error %d\n", FN, rc);
    return -1;
  }
  int result = 0;
  // Tested again, because another thread may have built the table, or failed to, while this one
  // waited for the mutex.
  if (netoptState.load() == NETOPT_FAILED) {
    result = -1;
  } else if (netoptCount.load() == 0) {
    // Marked only once known: other threads read the state without the lock.
    result = netopt_InitTable(tree);
    netoptState.store(result == 0 ? NETOPT_BUILT : NETOPT_FAILED);
  }
  rc = pthread_mutex_unlock(&netopt_Mutex);
  if (rc != 0) {
    if (result == 0)
      fprintf(stderr, "*** %s: pthread_mutex_unlock after netopt_InitTable call returned error %d\n",
              FN, rc);
    else
      fprintf(stderr,
              "*** %s: pthread_mutex_unlock after failed netopt_InitTable call returned error %d\n",
              FN, rc);
    return -1;
  }
  return result;
}

// Returns 0, or -1 after reporting the error. warnedOnce and which go together: both are given for
// the buffer sizes and both are null for an option whose failure is reported each time.
int setIntOption(int fd, int level, int option, unsigned int value, const char* levelName,
                 const char* optionName, std::atomic<bool>* warnedOnce, const char* which) {
  const int v = value > INT_MAX ? INT_MAX : static_cast<int>(value);
  if (setsockopt(fd, level, option, &v, sizeof(v)) == 0) return 0;
  // Saved before printing, which may change errno.
  const int err = errno;
  if (err == ENOBUFS && warnedOnce != nullptr) {
    // exchange returns the old value, so of several threads that fail at once a single one prints.
    if (!warnedOnce->exchange(true))
      fprintf(stderr,
              "Warning: unable to set socket %s buffer size.\n(this warning will only be issued "
              "once)\n",
              which);
  } else {
    fprintf(stderr, "Cannot setsockopt(%s,%s) socket, errno %d\n", levelName, optionName, err);
  }
  fflush(stderr);
  return -1;
}

// "%d - %d" without the undefined overflow of scanf: values beyond int are
// held at its limits.
bool readRange(const char* text, long* first, long* second) {
  char* end = nullptr;
  // In "5000 - 6000]" this call stops at the blank after 5000, and the second strtol stops at the
  // bracket after 6000. Text behind the second number is not looked at, nor is the order of the
  // two; computePorts compares them.
  long a = strtol(text, &end, 10);
  if (end == text) return false;
  const char* p = end;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p != '-') return false;
  ++p;
  const char* start = p;
  long b = strtol(start, &end, 10);
  if (end == start) return false;
  if (a > INT_MAX) a = INT_MAX;
  if (a < INT_MIN) a = INT_MIN;
  if (b > INT_MAX) b = INT_MAX;
  if (b < INT_MIN) b = INT_MIN;
  *first = a;
  *second = b;
  return true;
}

// portMutex held.
void computePorts(void) {
  // Set first, so that each early return below leaves the whole range in force.
  portLow = QUOR_MIN_CLIENT_PORT;
  portHigh = QUOR_MAX_CLIENT_PORT;
  // The first variable that is set decides, even when its text cannot be read; the ones after it
  // are then not consulted.
  const char* value = getenv("QUOR_PORT_RANGE");
  if (value == nullptr) value = getenv("QUOR_VELTC_PORT_RANGE");
  if (value == nullptr) value = getenv("RPC_RESTRICTED_PORTS");
  if (value == nullptr) return;

  const char* text = value;
  // In "ncacn_ip_tcp[5000-6000]" reading starts behind the bracket, at 5000. A value without this
  // word is read from its beginning.
  if (const char* proto = strstr(value, "ncacn_ip_tcp")) {
    const char* bracket = strchr(proto, '[');
    if (bracket == nullptr) return;
    text = bracket + 1;
  }
  long low = 0;
  long high = 0;
  // Compared before clamping, so that a reversed range such as 6000-5000 is recognised as written;
  // it is ignored without a message.
  if (!readRange(text, &low, &high) || high < low) return;
  if (low < QUOR_MIN_CLIENT_PORT) low = QUOR_MIN_CLIENT_PORT;
  if (high > QUOR_MAX_CLIENT_PORT) high = QUOR_MAX_CLIENT_PORT;
  // Clamping can leave no port at all (600-700); data sockets then could
  // never bind, so such a range counts as unreadable, which the user must
  // hear of. (Computed once per process, so said once.)
  if (low > high) {
    fprintf(stderr,
            "*** %s: Warning - client port range '%s' holds no port from %d to %d; using the "
            "whole range\n",
            "quorcfgx_GetRestrictedPorts", value, QUOR_MIN_CLIENT_PORT, QUOR_MAX_CLIENT_PORT);
    return;
  }
  portLow = static_cast<in_port_t>(low);
  portHigh = static_cast<in_port_t>(high);
}

}  // namespace

// May be called any number of times. A thread that arrives during the set-up waits in pthread_once
// until it is finished; funcName serves only the message.
int quorcfgx_InitMutexes(const char* funcName) {
  const int rc = pthread_once(&mutexOnce, quor_InitMutexes);
  if (rc != 0) {
    fprintf(stderr, "*** %s: pthread_once returned error %d\n", funcName, rc);
    return -1;
  }
  return mutexInitError != 0 ? -1 : 0;
}

// Returns the shared tree, which callers must not free, or null. Success is cached and failure is
// not, so a call after a failed one searches again. cfgFile needs QUOR_CFG_PATH_MAX + 1 bytes; it
// receives the path from the call that reads the file and is an empty string once the tree is
// cached.
quor_cfg_stanza_t* quorcfgx_ConfParse(char* cfgFile) {
  static const char* const FN = "quorcfgx_ConfParse";
  if (cfgFile != nullptr) cfgFile[0] = '\0';
  if (quorcfgx_InitMutexes(FN) != 0) return nullptr;
  int rc = pthread_mutex_lock(&Cfg_Mutex);
  if (rc != 0) {
    fprintf(stderr, "*** %s: pthread_mutex_lock(&Cfg_Mutex) returned error %d\n", FN, rc);
    return nullptr;
  }
  if (cfgTree == nullptr) cfgTree = searchAndParse(cfgFile);
  quor_cfg_stanza_t* tree = cfgTree;
  rc = pthread_mutex_unlock(&Cfg_Mutex);
  if (rc != 0) {
    fprintf(stderr, "*** %s: pthread_mutex_unlock(&Cfg_Mutex) returned error %d\n", FN, rc);
    return nullptr;
  }
  return tree;
}

// Returns 0 with a pointer into the shared table, which must not be freed, or -1 with a null
// pointer. The first matching host entry in file order wins, so a broad NetMask listed before a
// narrower one takes its addresses.
int quorcfgx_NetoptFindEntry(quor_sockaddr_t* NetAddr, netopt_entry_t** RetEntryPtr) {
  if (RetEntryPtr == nullptr) return -1;
  *RetEntryPtr = nullptr;
  if (NetAddr == nullptr) return -1;
  if (netoptEnsureTable() != 0) return -1;

  // Can be 0 when the section holds no host entries; the loop is then skipped and the result is
  // -1.
  const int count = netoptCount.load(std::memory_order_acquire);
  netopt_entry_t* fallback = nullptr;
  for (int i = 0; i < count; i++) {
    netopt_entry_t* e = &netoptTable[i];
    if (e->IsDefault) {
      // Remembered rather than returned, so that a Default written above the host entries does not
      // hide them. Of several Defaults the first one counts.
      if (fallback == nullptr) fallback = e;
      continue;
    }
    if (quor_net_addrmatch(NetAddr, &e->NetMask, &e->IPAddr)) {
      *RetEntryPtr = e;
      return 0;
    }
  }
  if (fallback == nullptr) return -1;
  *RetEntryPtr = fallback;
  return 0;
}

// Without NetAddress the peer's address selects the entry, so the socket has to be connected. -1
// also covers the case that no entry fits, and the socket is then left as it was.
int quorcfgx_NetoptSetSock(int Fd, quor_sockaddr_t* NetAddress) {
  quor_sockaddr_t peer;
  quor_sockaddr_t* addr = NetAddress;
  if (addr == nullptr) {
    if (quor_net_getpeername(Fd, &peer, nullptr, 0) != 0) return -1;
    addr = &peer;
  }
  netopt_entry_t* e = nullptr;
  if (quorcfgx_NetoptFindEntry(addr, &e) != 0) return -1;
  // With an address given, a negative Fd merely asks whether an entry exists for it.
  if (Fd < 0) return 0;

  // A size of 0 is one the entry does not give: Linux would take it as its
  // smallest buffer (a few KiB) and stop tuning the socket, so that every
  // data connection waited for an acknowledgement after each segment.
  if (e->SendSpace != 0 && setIntOption(Fd, SOL_SOCKET, SO_SNDBUF, e->SendSpace, "SOL_SOCKET",
                                        "SO_SNDBUF", &sndbufWarned, "send") != 0)
    return -1;
  if (e->RecvSpace != 0 && setIntOption(Fd, SOL_SOCKET, SO_RCVBUF, e->RecvSpace, "SOL_SOCKET",
                                        "SO_RCVBUF", &rcvbufWarned, "receive") != 0)
    return -1;
  // Set even when 0, which turns the option off explicitly. A negative number still means on: -1
  // becomes 4294967295, and setIntOption reduces it to 2147483647, which is not zero.
  const unsigned int nodelay = static_cast<unsigned int>(e->TcpNodelay);
  if (setIntOption(Fd, IPPROTO_TCP, TCP_NODELAY, nodelay, "IPPROTO_TCP", "TCP_NODELAY", nullptr,
                   nullptr) != 0)
    return -1;
  return 0;
}

// Without IpAddr the socket's own address selects the entry, not the peer's as in
// quorcfgx_NetoptSetSock. A negative errno value is returned if that address cannot be read; a
// missing entry or a size of 0 gives the default instead.
int quorcfgx_NetoptGetWriteSize(int SocketDescriptor, quor_sockaddr_t* IpAddr) {
  quor_sockaddr_t local;
  quor_sockaddr_t* addr = IpAddr;
  if (addr == nullptr) {
    if (quor_net_getsockname(SocketDescriptor, &local, nullptr, 0) != 0)
      return errno != 0 ? -errno : -EINVAL;
    addr = &local;
  }
  netopt_entry_t* e = nullptr;
  if (quorcfgx_NetoptFindEntry(addr, &e) != 0 || e->WriteSize == 0)
    return QUOR_DEFAULT_WRITESIZE;
  // The cast keeps the value, since sizeValue holds configured sizes to INT_MAX.
  return static_cast<int>(e->WriteSize);
}

int quorcfgx_NetoptDataWriteSize(int SocketDescriptor) {
  // Small writes cost the sender a system call per 32 KiB at memory speed;
  // the 40 ms stalls once seen with large ones came from socket buffers
  // shrunk to the kernel's least, since mended.
  quor_sockaddr_t local;
  // 0 tells the caller that there is no size to apply, where quorcfgx_NetoptGetWriteSize would
  // give its default or a negative error.
  if (quor_net_getsockname(SocketDescriptor, &local, nullptr, 0) != 0) return 0;
  netopt_entry_t* e = nullptr;
  if (quorcfgx_NetoptFindEntry(&local, &e) == 0 && e != nullptr)
    return e->WriteSize != 0 ? static_cast<int>(e->WriteSize) : QUOR_DEFAULT_WRITESIZE;
  return getenv("QUOR_TCP_WRITESIZE") != nullptr ? QUOR_DEFAULT_WRITESIZE : 0;
}

namespace {

bool loopbackAddr(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
  if (a.ss_family != AF_INET6) return false;
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 peer of an IPv6 socket appears in mapped form, with its four IPv4 bytes at 12 to 15;
  // byte 12 is therefore the 127.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Ports are not compared. An IPv4 address and its mapped IPv6 form differ in family and so do not
// count as the same host.
bool sameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  if (a.ss_family == AF_INET6)
    return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                  &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}

// net.core.rmem_max, read once: 0 when it cannot be read.
long receiveMax() {
  // The language runs this initialiser once, even with several threads calling. A later change of
  // the kernel setting is not noticed.
  static const long max = [] {
    long v = 0;
    if (FILE* f = fopen("/proc/sys/net/core/rmem_max", "r")) {
      if (fscanf(f, "%ld", &v) != 1) v = 0;
      fclose(f);
    }
    return v;
  }();
  return max;
}

}  // namespace

// Gives a socket whose peer is on this machine a receive buffer of the size asked for. Returns 1
// when it was set, 0 when the socket was left alone, and -1 when a socket call failed.
int quorcfgx_NetoptNearReceive(int SocketDescriptor, int bytes) {
  quor_sockaddr_t peer, local;
  if (quor_net_getpeername(SocketDescriptor, &peer, nullptr, 0) != 0 ||
      quor_net_getsockname(SocketDescriptor, &local, nullptr, 0) != 0)
    return -1;
  // Equal addresses at both ends mean a connection within one host, even if it does not run over a
  // loopback address.
  if (!loopbackAddr(peer.hs_addr) && !sameHost(peer.hs_addr, local.hs_addr)) return 0;
  netopt_entry_t* e = nullptr;
  // A RecvSpace configured for the peer takes precedence over the size asked for here.
  if (quorcfgx_NetoptFindEntry(&peer, &e) == 0 && e != nullptr && e->RecvSpace != 0) return 0;
  // Linux cuts SO_RCVBUF to rmem_max without an error and stops tuning a buffer once it is set, so
  // a limit below bytes would fix the socket at a smaller size. An unreadable limit is 0 and ends
  // here as well.
  if (bytes <= 0 || receiveMax() < bytes) return 0;
  return setsockopt(SocketDescriptor, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 ? 1 : -1;
}

// Either pointer may be null. The pair is copied under the lock, so both values come from the same
// computation.
void quorcfgx_GetRestrictedPorts(in_port_t* minPort, in_port_t* maxPort) {
  in_port_t low;
  in_port_t high;
  {
    std::lock_guard<std::mutex> hold(portMutex);
    if (!portsKnown) {
      computePorts();
      portsKnown = true;
    }
    low = portLow;
    high = portHigh;
  }
  if (minPort != nullptr) *minPort = low;
  if (maxPort != nullptr) *maxPort = high;
}

// Frees the tree and the options table, so stanza and entry pointers obtained earlier become
// invalid and no other thread may be using them.
void quorcfgx_ResetForTest(void) {
  // Comes first, since the client interface cache points into the tree freed below. It takes
  // Cfg_Mutex itself and so has to be called before the lock.
  quorcfgx_ClientIfResetForTest();
  if (quorcfgx_InitMutexes("quorcfgx_ResetForTest") == 0) {
    pthread_mutex_lock(&Cfg_Mutex);
    quor_CfgFree(cfgTree);
    cfgTree = nullptr;
    pthread_mutex_unlock(&Cfg_Mutex);

    pthread_mutex_lock(&netopt_Mutex);
    // Cleared before the table is freed, because a count above 0 tells lookups that the table can
    // be walked.
    netoptCount.store(0);
    free(netoptTable);
    netoptTable = nullptr;
    netoptState.store(NETOPT_NOT_BUILT);
    pthread_mutex_unlock(&netopt_Mutex);
  }
  // From here on nothing depends on the pthread mutexes, so these are reset even if
  // quorcfgx_InitMutexes failed.
  sndbufWarned.store(false);
  rcvbufWarned.store(false);
  std::lock_guard<std::mutex> hold(portMutex);
  // Makes the next quorcfgx_GetRestrictedPorts read the environment again; portLow and portHigh
  // are set anew then.
  portsKnown = false;
}
