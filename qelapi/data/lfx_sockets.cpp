// The data sockets of lfx transfers: the program's pool of connected ones,
// the listen socket offered to the gateway, the accept phase, and the
// connects of client-connect mode.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "lfx_run.h"
#include "qel_threads.h"
#include "quor_net.h"
#include "quorclntaddr.h"
#include "quorcfgx_prototypes.h"

namespace {

// However fast a test's clock runs, the gateway is given this long to
// connect: a busy machine's may take a while, and giving up on it fails
// a transfer that was on its way.
constexpr std::chrono::seconds kAcceptFloor(3);

void setBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

std::string universal(const quor_sockaddr_t* a) {
  char buf[128] = "";
  quor_net_getuniversaladdress(a, buf, int(sizeof buf), nullptr, 0);
  return buf;
}

void debugSocketConnect(lfx_run* R, int fd, bool inbound, const quor_sockaddr_t* a) {
  if (lfx_DebugLevel(R) < 3) return;
  lfx_Debug(R, 3, lfx_Text("/debug/local file xfer: FD %d %s %s\n", fd,
                           inbound ? "Inbound connection from" : "Outbound connection to",
                           universal(a).c_str()));
}

void debugSockBufsize(lfx_run* R, int fd, const char* phase) {
  if (lfx_DebugLevel(R) < 3) return;
  int snd = 0, rcv = 0;
  socklen_t len = sizeof snd;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &len) != 0) {
    lfx_Hold(R, 74, lfx_Text("%s: getsockopt(SO_SNDBUF) call for FD %d failed - errno=%d!\n", phase, fd, errno));
    return;
  }
  len = sizeof rcv;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len) != 0) {
    lfx_Hold(R, 74, lfx_Text("%s: getsockopt(SO_RCVBUF) call for FD %d failed - errno=%d!\n", phase, fd, errno));
    return;
  }
  lfx_Debug(R, 3, lfx_Text("%s: socket %d  SNDBUF size = %d  RCVBUF size = %d\n", phase, fd, snd, rcv));
}

void addSocketToPool(lfx_run* R, const ozu_sockaddr_info_t* entry) {
  lfx_pool_t* P = R->T->pool;
  auto* copy = static_cast<ozu_sockaddr_info_t*>(malloc(sizeof(ozu_sockaddr_info_t)));
  if (copy == nullptr) {
    R->prog->errorOut(R->progCtx, lfx_Text("***%s: Unable to add socket to reuse pool for file descriptor %d\n",
                                           "addSocketToPool", entry->socketFD)
                                      .c_str());
    close(entry->socketFD);
    return;
  }
  *copy = *entry;
  copy->next = nullptr;
  pthread_mutex_lock(&P->socketPoolLock);
  ozu_sockaddr_info_t** tail = &P->socketPool;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = copy;
  pthread_mutex_unlock(&P->socketPoolLock);
}

}  // namespace

void lfx_PoolClose(lfx_pool_t* Pool) {
  pthread_mutex_lock(&Pool->socketPoolLock);
  while (Pool->socketPool != nullptr) {
    ozu_sockaddr_info_t* e = Pool->socketPool;
    Pool->socketPool = e->next;
    close(e->socketFD);
    free(e);
  }
  pthread_mutex_unlock(&Pool->socketPoolLock);
}

// The transfer's one data socket: the pool's head, or a new listen socket
// with the pool's next id.
int lfx_CreateListenSockets(lfx_run* R, int* count, ozu_sockaddr_info_t** list) {
  lfx_pool_t* P = R->T->pool;
  *count = 0;
  *list = nullptr;
  auto* e = static_cast<ozu_sockaddr_info_t*>(calloc(1, sizeof(ozu_sockaddr_info_t)));
  if (e == nullptr) return -12;
  pthread_mutex_lock(&P->socketPoolLock);
  if (P->socketPool != nullptr) {
    ozu_sockaddr_info_t* head = P->socketPool;
    P->socketPool = head->next;
    *e = *head;
    e->next = nullptr;
    e->preConnected = 1;
    free(head);
  }
  pthread_mutex_unlock(&P->socketPoolLock);
  if (!e->preConnected) {
    int fd = -1, rc = -1;
    quor_sockaddr_t addr;
    memset(&addr, 0, sizeof addr);
    // Listening at once: a port bound but not listened on may be taken by
    // another process before the transfer's own listen, which would then
    // fail it.
    for (int attempt = 0; attempt < 100; ++attempt) {
      rc = ozugw_SockListenRetrying(R->prog->getListenSocket, 4096, &fd, &addr, nullptr, R->progCtx);
      if (rc > 0) rc = -rc;
      if (rc != -98 && rc != -99) break;
      ozugw_ThreadSleep(0, 100000);
    }
    if (rc < 0 || fd < 0) {
      if (rc >= 0) rc = -1;
      R->prog->errorOut(R->progCtx,
                        lfx_Text("***%s: Unable to obtain a listen socket (error %d)- aborting transfer\n",
                                 "createListenSockets", rc)
                            .c_str());
      free(e);
      return rc;
    }
    e->addressType = 2;
    e->preConnected = 0;
    e->socketFD = fd;
    e->socketAddr = addr;
    pthread_mutex_lock(&P->socketPoolLock);
    e->poolID = P->socketPoolId++;
    pthread_mutex_unlock(&P->socketPoolLock);
  }
  *count = 1;
  *list = e;
  return 0;
}

// Sockets of an init that never went out: pooled ones go back, new ones close.
void lfx_ReturnInitSockets(lfx_run* R, ozu_xfer_init_info_t* in) {
  for (int i = 0; i < in->addressCount; ++i) {
    if (in->addressList[i].preConnected) addSocketToPool(R, &in->addressList[i]);
    else close(in->addressList[i].socketFD);
  }
  free(in->addressList);
  in->addressList = nullptr;
  in->addressCount = 0;
}

void lfx_TakeSockets(lfx_run* R, int count, const ozu_sockaddr_info_t* list, bool fromGateway) {
  lfx_CloseSockets(R);
  R->socks.assign(size_t(std::max(count, 0)), lfx_sock{});
  for (int i = 0; i < count; ++i) {
    lfx_sock& s = R->socks[size_t(i)];
    s.connected = list[i].preConnected;
    s.poolID = list[i].poolID;
    s.fd = fromGateway && !list[i].preConnected ? -1 : list[i].socketFD;
    s.addr = list[i].socketAddr;
  }
}

int lfx_IssueListens(lfx_run* R) {
  for (lfx_sock& s : R->socks) {
    if (s.connected) continue;
    for (;;) {
      if (quor_net_listen(s.fd, 4096, nullptr, 0) == 0) break;
      if (errno == EAGAIN || errno == EINTR) continue;
      R->prog->report(R->progCtx, 71,
                      lfx_Text("*** %s: Unrecoverable error %d on <quor_net_listen> call\n", "issueListens", errno)
                          .c_str());
      return -1;
    }
  }
  return 0;
}

int lfx_IssueConnects(lfx_run* R) {
  for (lfx_sock& s : R->socks) {
    if (s.connected) continue;
    char err[256] = "";
    int fd;
    for (;;) {
      fd = quor_net_socket(&s.addr, SOCK_STREAM, 0, err, sizeof err);
      if (fd >= 0) break;
      if (errno == EAGAIN || errno == EINTR) continue;
      int e = errno;
      R->prog->errorOut(R->progCtx,
                        lfx_Text("*** %s: quor_net_socket returned error %d [%s]\n", "issueConnects", e, err).c_str());
      return e ? -e : -1;
    }
    s.fd = fd;
    quorcfgx_NetoptSetSock(fd, &s.addr);
    debugSockBufsize(R, fd, "Pre-Connect");
    for (;;) {
      if (quor_net_connect(fd, &s.addr, err, sizeof err) == 0) break;
      if (errno == EAGAIN || errno == EINTR) continue;
      int e = errno;
      lfx_Hold(R, 71, lfx_Text("*** %s: Unrecoverable error %d on <connect> to %s\n", "issueConnects", e,
                               universal(&s.addr).c_str()));
      return e ? -e : -1;
    }
    setBlocking(fd);
    quorcfgx_NetoptSetSock(fd, &s.addr);
    debugSockBufsize(R, fd, "Post-Connect");
    debugSocketConnect(R, fd, false, &s.addr);
    s.connected = 1;
  }
  return 0;
}

// The gateway's connections: 0; -110 once the program's count of idle
// one-second ticks (of the library's clock) passed, and kAcceptFloor;
// -1 on an abort; -errno on a failure.
int lfx_AcceptConnections(lfx_run* R) {
  const lfx_program_t* P = R->prog;
  const int serial = R->T->serial;
  const bool talk = lfx_DebugLevel(R) >= P->acceptDebugLevel;
  const auto floorEnds = std::chrono::steady_clock::now() + kAcceptFloor;
  int waited = 0;
  for (;;) {
    fd_set set;
    FD_ZERO(&set);
    int maxfd = -1, pending = 0;
    for (lfx_sock& s : R->socks) {
      if (s.connected) continue;
      FD_SET(s.fd, &set);
      maxfd = std::max(maxfd, s.fd);
      pending++;
    }
    if (pending == 0) {
      if (talk) lfx_Debug(R, 0, lfx_Say(P->allConnectedText, serial));
      return 0;
    }
    long usec = std::max(1000L, long(1000000.0 / qelapi_time_scale()));
    struct timeval tv = {usec / 1000000, usec % 1000000};
    int n = select(maxfd + 1, &set, nullptr, nullptr, &tv);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      int e = errno;
      lfx_Hold(R, 71, lfx_Say(P->selectText, "acceptConnections", e, pending, serial));
      return -e;
    }
    if (n == 0) {
      if (++waited >= P->acceptTicks && std::chrono::steady_clock::now() >= floorEnds) {
        if (talk) lfx_Debug(R, 0, lfx_Say(P->acceptTimeoutText, 60, serial));
        return -110;
      }
      if (lfx_Aborted(R)) {
        if (talk) lfx_Debug(R, 0, lfx_Say(P->acceptAbortText, serial));
        return -1;
      }
      continue;
    }
    if (talk) lfx_Debug(R, 0, lfx_Say(P->readyCountText, n, serial));
    for (lfx_sock& s : R->socks) {
      if (s.connected || !FD_ISSET(s.fd, &set)) continue;
      if (talk) lfx_Debug(R, 0, lfx_Say(P->readyFdText, s.fd, serial));
      quor_sockaddr_t peer;
      memset(&peer, 0, sizeof peer);
      int fd;
      for (;;) {
        fd = quor_net_accept(s.fd, &peer, nullptr, 0);
        if (fd >= 0 || errno != EINTR) break;
      }
      // Another look at select, not a spin, when the connection went away.
      if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (fd < 0) {
        int e = errno;
        lfx_Hold(R, 71, lfx_Say(P->acceptText, "acceptConnections", e, s.fd, serial));
        return e ? -e : -1;
      }
      // Only the addresses the site allows may hand or take file data; a
      // refused peer is dropped and the listen socket waits on.
      if (P->allowPeer && !P->allowPeer(R->progCtx, &peer)) {
        close(fd);
        std::lock_guard<std::mutex> hold(R->qLock);
        R->refused.push_back(peer);
        continue;
      }
      if (talk) lfx_Debug(R, 0, lfx_Say(P->acceptedText, s.fd, fd, serial));
      close(s.fd);
      setBlocking(fd);
      s.fd = fd;
      s.addr = peer;
      s.connected = 1;
      quorcfgx_NetoptSetSock(fd, &peer);
      debugSocketConnect(R, fd, true, &peer);
      debugSockBufsize(R, fd, "Post-Accept");
    }
  }
}

// Resolves preConnected entries of the gateway's answer against the pool;
// an id not in it fails the whole list, and nothing is taken then.
int lfx_FindPoolSockets(lfx_run* R, int count, ozu_sockaddr_info_t* list) {
  lfx_pool_t* P = R->T->pool;
  pthread_mutex_lock(&P->socketPoolLock);
  for (int i = 0; i < count; ++i) {
    if (!list[i].preConnected) continue;
    bool found = false;
    for (ozu_sockaddr_info_t* p = P->socketPool; p != nullptr; p = p->next)
      if (p->poolID == list[i].poolID) found = true;
    if (!found) {
      pthread_mutex_unlock(&P->socketPoolLock);
      lfx_Hold(R, 71, lfx_Text("*** %s: INTERNAL ERROR. Cannot find pool entry ID %d on socketPool list\n",
                               "findPoolSockets", int(list[i].poolID)));
      return -1;
    }
  }
  for (int i = 0; i < count; ++i) {
    if (!list[i].preConnected) continue;
    for (ozu_sockaddr_info_t** pp = &P->socketPool; *pp != nullptr; pp = &(*pp)->next) {
      ozu_sockaddr_info_t* p = *pp;
      if (p->poolID == list[i].poolID) {
        list[i].socketFD = p->socketFD;
        list[i].socketAddr = p->socketAddr;
        *pp = p->next;
        free(p);
        break;
      }
    }
  }
  pthread_mutex_unlock(&P->socketPoolLock);
  return 0;
}

// Connected sockets go to the pool; those of pool id 0 close.
void lfx_PoolSockets(lfx_run* R) {
  for (lfx_sock& s : R->socks) {
    if (!s.connected) continue;
    if (s.poolID != 0) {
      ozu_sockaddr_info_t e;
      memset(&e, 0, sizeof e);
      e.addressType = uint8_t(s.addr.hs_addr.ss_family & 0xff);
      e.preConnected = 1;
      e.poolID = s.poolID;
      e.socketFD = s.fd;
      e.socketAddr = s.addr;
      addSocketToPool(R, &e);
    } else {
      close(s.fd);
    }
    s.fd = -1;
    s.connected = 0;
  }
}

// After a failure no socket of the transfer is in a known state: all close.
void lfx_CloseSockets(lfx_run* R) {
  for (lfx_sock& s : R->socks) {
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
    s.connected = 0;
  }
}

int lfx_WaitReady(lfx_run* R, int fd, short events) {
  for (;;) {
    struct pollfd p = {fd, events, 0};
    int n = poll(&p, 1, 200);
    if (n > 0 || (n < 0 && errno != EINTR)) return 1;  // the call itself tells
    if (lfx_Aborted(R)) return 0;
  }
}
