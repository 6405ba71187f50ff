// Data listen sockets and the port helpers of their addresses; see
// quorclntaddr.h for the contracts.
#include "quorclntaddr.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qel_threads.h"
#include "quor_api_internal.h"
#include "quorcfgx_prototypes.h"
#include "quorcfgx_restrict.h"

namespace {

// Guards nic_rr_inx of every connection.
pthread_mutex_t socketLock = PTHREAD_MUTEX_INITIALIZER;

const char kFunc[] = "ozugw_SockGetListenSocket";

// Also tells whether an address has been filled in at all: a zeroed one has neither family.
bool isInet(const quor_sockaddr_t* a) {
  return a->hs_addr.ss_family == AF_INET || a->hs_addr.ss_family == AF_INET6;
}

// Repeats the call while it is interrupted or told to try again. Any other failure returns
// setsockopt's result with the reason in errno.
int setFlagOption(int fd, int option) {
  int on = 1;
  int rc;
  do rc = setsockopt(fd, SOL_SOCKET, option, &on, sizeof on);
  while (rc != 0 && (errno == EINTR || errno == EAGAIN));
  return rc;
}

// The wildcard address under the family policy, with the lowest port of the
// client range as its service. 0, or -1 after the message.
int wildcardAddress(quor_sockaddr_t* out) {
  // getaddrinfo takes the port as text, so a low port of 50000 becomes "50000". The 16 bytes are
  // ample, as a port has at most five digits.
  in_port_t lo = 0, hi = 0;
  quorcfgx_GetRestrictedPorts(&lo, &hi);
  char service[16];
  snprintf(service, sizeof service, "%d", static_cast<int>(lo));
  char errbuf[256] = "";
  int rc = quor_net_getaddrinfo(nullptr, service, AI_PASSIVE, QUOR_IPPROTO_TCP, out, errbuf,
                                sizeof errbuf);
  if (rc == 0) return 0;
  fprintf(stderr, "*** %s: error %d creating INADDR_ANY socket structure [%s]\n", kFunc,
          rc == -11 ? -errno : rc, errbuf);
  return -1;
}

// The next client interface of conn in turn: true with *out set, false when
// the connection has none.
bool nextInterface(quor_connection_t* conn, quor_sockaddr_t* out) {
  if (conn == nullptr) return false;
  pthread_mutex_lock(&socketLock);
  bool have = conn->nic_count > 0 && conn->nic_list != nullptr;
  if (have) {
    // Brings an index outside the list back to 0 before it is used, as it would otherwise read
    // beyond nic_list.
    if (conn->nic_rr_inx < 0 || conn->nic_rr_inx >= conn->nic_count) conn->nic_rr_inx = 0;
    *out = conn->nic_list[conn->nic_rr_inx];
    // With three interfaces the calls receive 0, 1, 2, 0 and so on. Read and advance happen under
    // one lock, so two threads cannot take the same turn.
    conn->nic_rr_inx = conn->nic_rr_inx + 1 >= conn->nic_count ? 0 : conn->nic_rr_inx + 1;
  }
  pthread_mutex_unlock(&socketLock);
  return have;
}

// The connection whose interfaces the socket uses, with a reference the
// caller drops: the calling thread's, else the current one.
quor_connection_t* holdConnection() {
  qelapi_tcontext_t* t = qelapi_LookupThreadstate(pthread_self());
  qel_mutex_lock(&qelapi_connection_lock);
  quor_connection_t* conn = t && t->connection ? t->connection : qelapi_cur_connection.load();
  // Counted under the same lock as the choice, so the connection cannot be dropped between being
  // picked and being held.
  if (conn) conn->refs++;
  qel_mutex_unlock(&qelapi_connection_lock);
  return conn;
}

// Closes fd and hands back rc, keeping errno for the caller's message.
int closeWith(int fd, int rc) {
  // close may overwrite errno, so it is put back afterwards.
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

}  // namespace

// Returns a bound, non-blocking socket that is not yet listening, along with its real address. The
// outputs are written only on success; each failure after the socket exists closes it first.
int ozugw_SockGetListenSocket(int UseInaddrAny, int ReuseAddrFlag, int* RetSocketFd,
                              quor_sockaddr_t* RetSocketAddress) {
  if (RetSocketFd == nullptr || RetSocketAddress == nullptr) return -14;
  quor_sockaddr_t local;
  memset(&local, 0, sizeof local);
  if (UseInaddrAny) {
    if (wildcardAddress(&local) < 0) return -1;
  } else {
    // The reference is needed only while the interface is copied into local. After that the
    // connection may go away without affecting the socket.
    quor_connection_t* conn = holdConnection();
    bool haveNic = nextInterface(conn, &local);
    qelapi_ConnRelease(conn);
    if (!haveNic) {
      // Before start-up has resolved the data host there is none to bind:
      // the wildcard address serves instead of a socket that cannot exist.
      if (isInet(&qelapi_tcp_data_host))
        local = qelapi_tcp_data_host;
      else if (wildcardAddress(&local) < 0)
        return -1;
    }
  }

  char errbuf[256] = "";
  int fd = quor_net_socket(&local, SOCK_STREAM, 0, errbuf, sizeof errbuf);
  if (fd < 0) {
    fprintf(stderr, "*** %s: quor_net_socket returned error %d [%s]\n", kFunc, errno, errbuf);
    return -1;
  }
  int rc = setFlagOption(fd, SO_KEEPALIVE);
  if (rc != 0) {
    fprintf(stderr, "*** %s: error %d setting SO_KEEPALIVE on socket %d\n", kFunc, rc, fd);
    return closeWith(fd, -errno);
  }
  // Has to come before the bind, since the option has no effect on a bind already made.
  if (ReuseAddrFlag) {
    rc = setFlagOption(fd, SO_REUSEADDR);
    if (rc != 0) {
      fprintf(stderr, "*** %s: error %d setting SO_REUSEADDR on socket %d\n", kFunc, rc, fd);
      return closeWith(fd, -errno);
    }
  }
  quor_sockaddr_t bound;
  rc = ozugw_SockBindToRestrictedPort(fd, &local, &bound);
  if (rc < 0) {
    fprintf(stderr, "*** %s: error %d trying to bind to socket %d\n", kFunc, rc, fd);
    return closeWith(fd, -1);
  }
  errbuf[0] = '\0';
  // Asks the system for the address actually bound, because the port may have been chosen during
  // the bind and the caller must be able to announce it.
  if (quor_net_getsockname(fd, &bound, errbuf, sizeof errbuf) != 0) {
    int err = errno;
    fprintf(stderr, "*** %s: quor_net_getsockname error %d socket %d [%s] \n", kFunc, err, fd,
            errbuf);
    return closeWith(fd, -err);
  }
  // Adds the flag to those already set. A failure here is tolerated and the socket is still
  // returned.
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  quorcfgx_NetoptSetSock(fd, &bound);
  int size = 0;
  socklen_t len = sizeof size;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0) {
    int err = errno;
    fprintf(stderr, "*** %s: getsockopt(SO_SNDBUF) call failed - errno=%d!", kFunc, err);
    return closeWith(fd, -err);
  }
  // getsockopt writes the length back, so it is set again before the second call.
  len = sizeof size;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) {
    int err = errno;
    fprintf(stderr, "*** %s: getsockopt(SO_RCVBUF) call failed - errno=%d!", kFunc, err);
    return closeWith(fd, -err);
  }
  *RetSocketFd = fd;
  *RetSocketAddress = bound;
  return 0;
}

// Makes a new socket for each attempt and goes on, without a limit, while listen reports the
// address in use. Returns 0 with both outputs set, a negative code if no socket could be made, or
// a positive errno value if listen failed otherwise.
int ozugw_SockListenRetrying(ozugw_listen_maker_t Make, int Backlog, int* RetSocketFd,
                             quor_sockaddr_t* RetSocketAddress, ozugw_listen_retry_t Retrying, void* Ctx) {
  for (;;) {
    int fd = -1;
    quor_sockaddr_t addr;
    // Without a Make function the socket uses a client interface, not the wildcard address, and
    // has SO_REUSEADDR set.
    int rc = Make != nullptr ? Make(Ctx, 0, 1, &fd, &addr) : ozugw_SockGetListenSocket(0, 1, &fd, &addr);
    // A positive failure is negated, 5 becoming -5, so it cannot be mistaken for an errno value
    // from listen.
    if (rc != 0) return rc < 0 ? rc : -rc;
    // With SO_REUSEADDR two sockets can bind the same port, and the clash may appear only here. A
    // fresh bind is then needed, not just another listen.
    if (quor_net_listen(fd, Backlog, nullptr, 0) == 0) {
      *RetSocketFd = fd;
      *RetSocketAddress = addr;
      return 0;
    }
    // Saved first, because close may change errno.
    int err = errno;
    close(fd);
    // EIO stands in when errno is not positive, as returning 0 would read as success.
    if (err != EADDRINUSE) return err > 0 ? err : EIO;
    // The socket is already closed at this point; the callback only learns which address was given
    // up.
    if (Retrying) Retrying(Ctx, &addr);
    ozugw_ThreadSleep(0, 10000);
  }
}

// Gives the port in host byte order, or 0xFFFF for a null address or one that is neither IPv4 nor
// IPv6.
int ozugw_SockGetPort(const quor_sockaddr_t* Addr) {
  if (Addr == nullptr) return 0xFFFF;
  if (Addr->hs_addr.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const struct sockaddr_in*>(&Addr->hs_addr)->sin_port);
  if (Addr->hs_addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&Addr->hs_addr)->sin6_port);
  return 0xFFFF;
}

int ozugw_SockSetPort(quor_sockaddr_t* Addr, int Port) {
  if (Addr == nullptr) return -1;
  // Only the low 16 bits survive the cast: 65616 would be stored as port 80. Callers must pass a
  // value from 0 to 65535.
  uint16_t net = htons(static_cast<uint16_t>(Port));
  if (Addr->hs_addr.ss_family == AF_INET) {
    reinterpret_cast<struct sockaddr_in*>(&Addr->hs_addr)->sin_port = net;
    return 0;
  }
  if (Addr->hs_addr.ss_family == AF_INET6) {
    reinterpret_cast<struct sockaddr_in6*>(&Addr->hs_addr)->sin6_port = net;
    return 0;
  }
  return -1;
}

// Returns the global address itself, not a copy. A change made through the data pointer also
// alters the fallback that ozugw_SockGetListenSocket binds to.
quor_sockaddr_t* ozugw_SockGetControlAddr(int DataOrCtl) {
  return DataOrCtl ? &qelapi_tcp_data_host : &qelapi_tcp_ctl_host;
}
