// Transfers with a gateway that serves its own file system: one init
// exchange describes the transfer, small files travel inside it, larger
// ones over one direct data connection that a reader and a writer thread
// drive through two alternating buffers, and a completion message ends it.
// Connected data sockets are kept in a process-wide pool so the next file
// of the same command reuses them.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ozu_context.h"
#include "ozu_errors.h"
#include "ozu_keyset.h"
#include "ozu_locks.h"
#include "ozu_log.h"
#include "ozurc.h"
#include "ozuvars.h"
#include "qel_threads.h"
#include "quor_api.h"
#include "quor_convert.h"
#include "quor_net.h"
#include "quorcfgx_prototypes.h"
#include "quorcfgx_restrict.h"
#include "xfer_record.h"
#include "xfer_sink.h"

// Moves one file per call, in either direction, through commonTransferFunction. buildInitInfo
// decides whether the data ride in the init exchange or need a socket; in the second case a
// control thread accepts the gateway's connection, or the caller first connects to the addresses
// in the reply, and that thread then runs the reader and the writer to their end. The transfer
// record is shared by these threads: abortLock guards the result and the raising of the abort
// flag, and each buffer's own lock guards its state. Messages raised while the gateway still owes
// its completion message are parked and logged after it is read.
#define LFX_CLIENT_CONNECT 0x1u
#define LFX_BACKUP 0x2u
#define LFX_RESTART 0x4u
#define LFX_PRESERVE_TIME 0x8u
// Contains the 0x8 bit of LFX_PRESERVE_TIME, so a test for that bit alone also matches a request
// for the current time.
#define LFX_CURRENT_TIME 0x18u
#define LFX_PIPE_PUT 0x40u
#define LFX_INLINE_GET 0x40000000u
#define LFX_INLINE_PUT 0x80000000u

namespace {

// Singly linked list guarded by socketPoolLock. Each entry is malloc'ed and owns its descriptor
// until it is taken out or freePoolSockets closes it.
ozu_sockaddr_info_t *socketPool = nullptr;
std::mutex socketPoolLock;
// Starts at 1 because copySocketsToPool reads an id of 0 as "not for the pool" and closes such a
// socket.
uint32_t socketPoolId = 1;
bool poolInitialized = false;

// Peers refused on a transfer's data sockets, logged by the transfer's own
// thread once its gateway exchanges are over: the log line is a request on
// the same connection.
std::mutex refusedLock;
std::map<const transfer_t *, std::vector<quor_sockaddr_t>> refusedPeers;

// Messages of the data threads. Reporting logs at the gateway, a request
// on the connection whose completion message may be on its way; only the
// transfer's own thread speaks there, after that message is read.
// Code -1: for the gateway's log alone.
std::map<const transfer_t *, std::vector<std::pair<int, std::string>>> deferred;

// The attribute sits on a separate declaration so that the compiler checks the arguments of each
// call against its format string.
void deferReport(const transfer_t *ctl, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Formats the message at once, on the caller's stack, so the arguments need not outlive the call,
// then files it under the transfer. Text beyond 4399 characters is cut off. flushReports later
// delivers the messages in the order they were added.
void deferReport(const transfer_t *ctl, int code, const char *fmt, ...)
{
  char msg[4400];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> hold(refusedLock);
  deferred[ctl].emplace_back(code, msg);
}

// Must run on the transfer's own thread when no gateway answer is outstanding, since both ways of
// reporting may speak on that connection.
void flushReports(const transfer_t *ctl)
{
  std::vector<std::pair<int, std::string>> msgs;
  {
    std::lock_guard<std::mutex> hold(refusedLock);
    auto it = deferred.find(ctl);
    if (it == deferred.end())
      return;
    // The list is moved out and its map entry erased under the lock, while the logging happens
    // after the lock is released. A slow gateway request thus holds up no other transfer that
    // wants to defer a message, and a later transfer at the same record address starts with no
    // leftovers.
    msgs.swap(it->second);
    deferred.erase(it);
  }
  for (auto &m : msgs) {
    if (m.first < 0)
      quor_Logmsg(0x3000, 0x2000000, m.second.c_str());
    else
      setExitResult(m.first, m.second.c_str(), 7);
  }
}

// Delivers the parked messages first, then repeats the address check for each refused peer with
// the second argument set to 1, this time for its log line; the answer is not needed, as the
// connection was closed long before. As in flushReports, the list is taken out under the lock and
// worked through without it.
void logRefusedPeers(const transfer_t *ctl)
{
  flushReports(ctl);
  std::vector<quor_sockaddr_t> peers;
  {
    std::lock_guard<std::mutex> hold(refusedLock);
    auto it = refusedPeers.find(ctl);
    if (it == refusedPeers.end())
      return;
    peers.swap(it->second);
    refusedPeers.erase(it);
  }
  for (quor_sockaddr_t &p : peers)
    quorex_IsConnectionAllowed(&p.hs_addr, 1, "acceptConnections");
}

bool isPut(const transfer_t *ctl) { return ctl->xferOperation == IOP_PUT; }

// A put whose source is a pipe: its length is unknown until its end.
bool pipedPut(const transfer_t *ctl) { return isPut(ctl) && ctl->localFile.pipedFile; }

// Takes abortLock itself, so it must not be called by a thread that already holds it.
int abortedNow(transfer_t *ctl)
{
  pthread_mutex_lock(&ctl->abortLock);
  int a = ctl->abortSignalled;
  pthread_mutex_unlock(&ctl->abortLock);
  return a;
}

// The first nonzero result stays; an aborting thread raises the flag.
void endThread(transfer_t *ctl, int result, bool aborted)
{
  pthread_mutex_lock(&ctl->abortLock);
  // Example: the reader fails with -5 and the writer then ends with -32; the transfer keeps -5,
  // the cause, and not the consequence. Result and flag change under one lock, so a thread that
  // stops because of the flag finds the cause already stored.
  if (ctl->transfer_result == 0)
    ctl->transfer_result = result;
  if (aborted)
    ctl->abortSignalled++;
  pthread_mutex_unlock(&ctl->abortLock);
}

// Raises the flag without waking the buffer conditions. That is enough at its one call, where the
// control thread can be no further than acceptConnections, which looks at the flag on its idle
// ticks.
void abortLocalTransfer(transfer_t *ctl, const char *caller)
{
  pthread_mutex_lock(&ctl->abortLock);
  ctl->abortSignalled = 1;
  pthread_mutex_unlock(&ctl->abortLock);
  ozu_ReportExit(74, "*** %s called - aborting transfer", caller);
}

void setBlocking(int fd)
{
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK))
    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

std::string universal(const quor_sockaddr_t *a)
{
  // Starts out empty so that the string built from it is well defined even if nothing is written
  // to it.
  char buf[128] = "";
  quor_net_getuniversaladdress(a, buf, int(sizeof buf), nullptr, 0);
  return buf;
}

void debugSocketConnect(int fd, bool inbound, const quor_sockaddr_t *a)
{
  if (debug < 3)
    return;
  ozu_LockListingFile();
  fprintf(listF, "/debug/local file xfer: FD %d %s %s\n", fd,
          inbound ? "Inbound connection from" : "Outbound connection to", universal(a).c_str());
  ozu_UnlockListingFile();
}

void debugSockBufsize(int fd, const char *phase)
{
  if (debug < 3)
    return;
  int snd = 0, rcv = 0;
  socklen_t len = sizeof snd;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &len) != 0) {
    ozu_ReportExit(74, "%s: getsockopt(SO_SNDBUF) call for FD %d failed - errno=%d!\n", phase, fd, errno);
    return;
  }
  len = sizeof rcv;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len) != 0) {
    ozu_ReportExit(74, "%s: getsockopt(SO_RCVBUF) call for FD %d failed - errno=%d!\n", phase, fd, errno);
    return;
  }
  ozu_LockListingFile();
  fprintf(listF, "%s: socket %d  SNDBUF size = %d  RCVBUF size = %d\n", phase, fd, snd, rcv);
  ozu_UnlockListingFile();
}

// ---- socket pool ----

void addSocketToPool(const ozu_sockaddr_info_t *entry)
{
  auto *copy = static_cast<ozu_sockaddr_info_t *>(malloc(sizeof(ozu_sockaddr_info_t)));
  if (copy == nullptr) {
    ozu_MallocError(long(sizeof(ozu_sockaddr_info_t)), "addSocketToPool", __FILE__, __LINE__);
    fprintf(errFile, "***%s: Unable to add socket to reuse pool for file descriptor %d\n",
            "addSocketToPool", entry->socketFD);
    close(entry->socketFD);
    return;
  }
  *copy = *entry;
  copy->next = nullptr;
  std::lock_guard<std::mutex> hold(socketPoolLock);
  // Appending at the tail while createListenSockets takes from the head makes the pool a queue:
  // the socket idle the longest is used next.
  ozu_sockaddr_info_t **tail = &socketPool;
  while (*tail != nullptr)
    tail = &(*tail)->next;
  *tail = copy;
}

// Closes the sockets as well as freeing the entries, so it belongs at a point where no transfer
// expects to find its pool ids any more.
void freePoolSockets(void)
{
  std::lock_guard<std::mutex> hold(socketPoolLock);
  while (socketPool != nullptr) {
    ozu_sockaddr_info_t *e = socketPool;
    socketPool = e->next;
    close(e->socketFD);
    free(e);
  }
}

// Hands the record's connected sockets to the pool; sockets of no pool id
// are closed.
void copySocketsToPool(transfer_t *ctl)
{
  for (int i = 0; i < ctl->controlSockCount; ++i) {
    nw_sock_struct_t *s = &ctl->controlSockAddr[i];
    // Unconnected entries are passed over with their descriptor in place; releaseRecordSockets
    // closes them afterwards.
    if (!s->connected)
      continue;
    if (s->poolID != 0) {
      ozu_sockaddr_info_t e;
      memset(&e, 0, sizeof e);
      e.addressType = uint8_t(s->socketSockAddr.hs_addr.ss_family & 0xff);
      e.preConnected = 1;
      e.poolID = uint32_t(s->poolID);
      e.socketFD = s->socketFD;
      e.socketAddr = s->socketSockAddr;
      addSocketToPool(&e);
    } else {
      close(s->socketFD);
    }
    // Clearing the descriptor marks it as given away. Without this the releaseRecordSockets call
    // that follows would close a socket the pool now owns.
    s->socketFD = -1;
    s->connected = 0;
  }
}

// Closes every socket the record still holds: after a failure none of them
// is in a known state, so none goes back to the pool.
void closeRecordSockets(transfer_t *ctl)
{
  for (int i = 0; i < ctl->controlSockCount; ++i) {
    nw_sock_struct_t *s = &ctl->controlSockAddr[i];
    // Descriptors below zero mean "none held": entries for the gateway's addresses start that way,
    // and closed or pooled ones end that way. This makes a second call harmless.
    if (s->socketFD >= 0)
      close(s->socketFD);
    s->socketFD = -1;
    s->connected = 0;
  }
}

// Leaves an empty record behind (null list, count 0), so it can be repeated and can also run
// before a record is filled for the first time.
void releaseRecordSockets(transfer_t *ctl)
{
  closeRecordSockets(ctl);
  free(ctl->controlSockAddr);
  ctl->controlSockAddr = nullptr;
  ctl->controlSockCount = 0;
}

// Resolves preConnected entries of the gateway's answer against the pool.
// An id not in the pool fails the whole list (nothing is taken then).
int findPoolSockets(const transfer_t *ctl, int count, ozu_sockaddr_info_t *list)
{
  std::lock_guard<std::mutex> hold(socketPoolLock);
  for (int i = 0; i < count; ++i) {
    if (!list[i].preConnected)
      continue;
    bool found = false;
    for (ozu_sockaddr_info_t *p = socketPool; p != nullptr; p = p->next)
      if (p->poolID == list[i].poolID)
        found = true;
    if (!found) {
      // The failure is parked and not reported directly, because the caller has yet to read the
      // gateway's completion message.
      deferReport(ctl, 71, "*** %s: INTERNAL ERROR. Cannot find pool entry ID %d on socketPool list\n",
             "findPoolSockets", int(list[i].poolID));
      return -1;
    }
  }
  for (int i = 0; i < count; ++i) {
    if (!list[i].preConnected)
      continue;
    for (ozu_sockaddr_info_t **pp = &socketPool; *pp != nullptr; pp = &(*pp)->next) {
      ozu_sockaddr_info_t *p = *pp;
      if (p->poolID == list[i].poolID) {
        // The gateway's entry names the connection by pool id; the descriptor and address of this
        // process replace whatever the entry carried. From here the list owns the descriptor and
        // the pool entry is gone.
        list[i].socketFD = p->socketFD;
        list[i].socketAddr = p->socketAddr;
        *pp = p->next;
        free(p);
        break;
      }
    }
  }
  return 0;
}

// One data socket: the pool's head, or a new listen socket.
int createListenSockets(transfer_t *, int *count, ozu_sockaddr_info_t **list)
{
  *count = 0;
  *list = nullptr;
  auto *e = static_cast<ozu_sockaddr_info_t *>(calloc(1, sizeof(ozu_sockaddr_info_t)));
  if (e == nullptr) {
    ozu_MallocError(long(sizeof *e), "createListenSockets", __FILE__, __LINE__);
    return -12;
  }
  {
    std::lock_guard<std::mutex> hold(socketPoolLock);
    if (socketPool != nullptr) {
      ozu_sockaddr_info_t *head = socketPool;
      socketPool = head->next;
      *e = *head;
      e->next = nullptr;
      e->preConnected = 1;
      free(head);
    }
  }
  if (!e->preConnected) {
    int fd = -1, rc = -1;
    quor_sockaddr_t addr;
    // Two particular failures are tried again, up to 100 times with a pause between, while another
    // error ends the loop at once. If the last try still fails, the check below reports it.
    for (int attempt = 0; attempt < 100; ++attempt) {
      rc = ozu_GetListenSocket(0, 1, &fd, &addr);
      if (rc != -98 && rc != -99)
        break;
      ozugw_ThreadSleep(0, 100000);
    }
    if (rc < 0) {
      fprintf(errFile, "***%s: Unable to obtain a listen socket (error %d)- aborting transfer\n",
              "createListenSockets", rc);
      free(e);
      return -1;
    }
    e->addressType = 2;
    e->preConnected = 0;
    e->socketFD = fd;
    e->socketAddr = addr;
    std::lock_guard<std::mutex> hold(socketPoolLock);
    // Only a new socket draws an id; one that came from the pool goes on under the id it was given
    // when it was created.
    e->poolID = socketPoolId++;
  }
  *count = 1;
  *list = e;
  return 0;
}

// fromGateway: the descriptor numbers of entries not preConnected are the
// gateway's, never to be used here.
int copyInitSocketsToCtl(transfer_t *ctl, int count, const ozu_sockaddr_info_t *list, bool fromGateway)
{
  releaseRecordSockets(ctl);
  if (count <= 0)
    return 0;
  auto *s = static_cast<nw_sock_struct_t *>(calloc(size_t(count), sizeof(nw_sock_struct_t)));
  if (s == nullptr)
    return -12;
  for (int i = 0; i < count; ++i) {
    s[i].connected = list[i].preConnected;
    s[i].poolID = int32_t(list[i].poolID);
    // An address the gateway listens on gets -1 here until issueConnects opens a socket for it.
    // Keeping the gateway's number would make a later cleanup close an unrelated descriptor of
    // this process.
    s[i].socketFD = fromGateway && !list[i].preConnected ? -1 : list[i].socketFD;
    s[i].socketSockAddr = list[i].socketAddr;
  }
  ctl->controlSockAddr = s;
  ctl->controlSockCount = count;
  return 0;
}

// Runs before the init is sent, so failures can be reported at once and need no deferReport.
// Sockets that came connected from the pool are skipped.
int issueListens(transfer_t *ctl)
{
  for (int i = 0; i < ctl->controlSockCount; ++i) {
    nw_sock_struct_t *s = &ctl->controlSockAddr[i];
    if (s->connected)
      continue;
    for (;;) {
      if (quor_net_listen(s->socketFD, 4096, nullptr, 0) == 0)
        break;
      if (errno == EAGAIN || errno == EINTR)
        continue;
      ozu_ReportExit(71, "*** %s: Unrecoverable error %d on <quor_net_listen> call\n", "issueListens", errno);
      return -1;
    }
  }
  return 0;
}

// Opens a connection for each entry the pool did not supply. A failure returns a negative value,
// with -1 standing in when errno is 0 so that the caller cannot take it for success; sockets
// opened so far stay in the record for closeRecordSockets.
int issueConnects(transfer_t *ctl)
{
  for (int i = 0; i < ctl->controlSockCount; ++i) {
    nw_sock_struct_t *s = &ctl->controlSockAddr[i];
    if (s->connected)
      continue;
    char err[256] = "";
    int fd;
    for (;;) {
      fd = quor_net_socket(&s->socketSockAddr, SOCK_STREAM, 0, err, sizeof err);
      if (fd >= 0)
        break;
      if (errno == EAGAIN || errno == EINTR)
        continue;
      int e = errno;
      fprintf(stderr, "*** %s: quor_net_socket returned error %d [%s]\n", "issueConnects", e, err);
      return e ? -e : -1;
    }
    // Stored before the connect, so that a failed connect leaves the descriptor where the caller's
    // cleanup finds it.
    s->socketFD = fd;
    quorcfgx_NetoptSetSock(fd, &s->socketSockAddr);
    debugSockBufsize(fd, "Pre-Connect");
    for (;;) {
      if (quor_net_connect(fd, &s->socketSockAddr, err, sizeof err) == 0)
        break;
      if (errno == EAGAIN || errno == EINTR)
        continue;
      int e = errno;
      deferReport(ctl, 71, "*** %s: Unrecoverable error %d on <connect> to %s\n", "issueConnects", e,
             universal(&s->socketSockAddr).c_str());
      return e ? -e : -1;
    }
    setBlocking(fd);
    quorcfgx_NetoptSetSock(fd, &s->socketSockAddr);
    debugSockBufsize(fd, "Post-Connect");
    debugSocketConnect(fd, false, &s->socketSockAddr);
    s->connected = 1;
  }
  return 0;
}

// Waits for the gateway's connections: 0, -110 after 60 seconds (as the
// library's clock counts them), -1 on an abort, or a failure.
int acceptConnections(transfer_t *ctl)
{
  const int serial = ctl->xferSerialNumber;
  int waited = 0;
  for (;;) {
    // The set is rebuilt on each round because select overwrites it and because accepted entries
    // no longer wait. Once no entry is pending the function is done, which is at once when the
    // socket came from the pool.
    fd_set set;
    FD_ZERO(&set);
    int maxfd = -1, pending = 0;
    for (int i = 0; i < ctl->controlSockCount; ++i) {
      nw_sock_struct_t *s = &ctl->controlSockAddr[i];
      if (s->connected)
        continue;
      FD_SET(s->socketFD, &set);
      maxfd = std::max(maxfd, s->socketFD);
      pending++;
    }
    if (pending == 0) {
      if (debug >= 1)
        fprintf(listF, "/debug/[%d] all sockets connected = exiting <accept>\n", serial);
      return 0;
    }
    // One second of the library's clock per tick.
    long usec = long(1000000.0 / qelapi_time_scale());
    // With a time scale of 10 a tick lasts 100000 microseconds, so the 60 ticks pass in about 6
    // real seconds. The floor of 1000 keeps a very large scale from turning the wait into a busy
    // loop.
    if (usec < 1000)
      usec = 1000;
    struct timeval tv = {usec / 1000000, usec % 1000000};
    int n = select(maxfd + 1, &set, nullptr, nullptr, &tv);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      int e = errno;
      deferReport(ctl, 71, "*** %s: [%d]error %d on select() for %d socket descriptors\n", "acceptConnections",
             serial, e, pending);
      return -e;
    }
    if (n == 0) {
      // Only ticks in which nothing arrived are counted, and they are not reset by a peer that was
      // refused. The abort flag is looked at on these ticks too, so an abort is noticed within
      // about one tick when no connection comes in.
      if (++waited >= 60) {
        if (debug >= 1)
          fprintf(listF, "/debug/[%d] timeout after %d seconds - error out of <accept>\n", serial, 60);
        return -110;
      }
      if (abortedNow(ctl)) {
        if (debug >= 1)
          fprintf(listF, "/debug/[%d] detected <abort> flag - error out of <accept>\n", serial);
        return -1;
      }
      continue;
    }
    if (debug >= 1)
      fprintf(listF, "/debug/[%d] %d sockets ready to accept()\n", serial, n);
    for (int i = 0; i < ctl->controlSockCount; ++i) {
      nw_sock_struct_t *s = &ctl->controlSockAddr[i];
      if (s->connected || !FD_ISSET(s->socketFD, &set))
        continue;
      if (debug >= 1)
        fprintf(listF, "/debug/[%d] socket FD %d ready for accept()\n", serial, s->socketFD);
      quor_sockaddr_t peer;
      int fd;
      for (;;) {
        fd = quor_net_accept(s->socketFD, &peer, nullptr, 0);
        if (fd >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
          break;
        // The connection select announced may be gone by now. The value -2 tells this apart from a
        // real error and sends the entry back to the next select, while EINTR simply repeats the
        // accept.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          fd = -2;
          break;
        }
      }
      if (fd == -2)
        continue;
      if (fd < 0) {
        int e = errno;
        deferReport(ctl, 71, "*** %s: [%d] error %d on accept for FD %d\n", "acceptConnections", serial, e,
               s->socketFD);
        return -e;
      }
      // Only the addresses the site allows may hand or take file data; a
      // refused peer is dropped and the listen socket waits on.
      if (!quorex_IsConnectionAllowed(&peer.hs_addr, 0, "acceptConnections")) {
        close(fd);
        // Only noted here, as this is the control thread; logRefusedPeers writes the log line from
        // the transfer's own thread. The entry stays unconnected and so remains in the next
        // select.
        std::lock_guard<std::mutex> hold(refusedLock);
        refusedPeers[ctl].push_back(peer);
        continue;
      }
      if (debug >= 1)
        fprintf(listF, "/debug/[%d] accept for socket FD %d ok - new FD=%d\n", serial, s->socketFD, fd);
      // One connection is wanted per entry, so the listen socket is closed and the accepted one
      // takes its place in the record. The data threads and the cleanup then use the same field
      // whether the socket was accepted, connected or pooled.
      close(s->socketFD);
      setBlocking(fd);
      s->socketFD = fd;
      s->socketSockAddr = peer;
      s->connected = 1;
      quorcfgx_NetoptSetSock(fd, &peer);
      debugSocketConnect(fd, true, &peer);
      debugSockBufsize(fd, "Post-Accept");
    }
  }
}

// ---- data phase ----

// Waits until fd is ready for dir or the transfer aborts: 1 ready, 0 aborted.
int waitReady(transfer_t *ctl, int fd, short dir)
{
  for (;;) {
    struct pollfd p = {fd, dir, 0};
    // Waking every 200 milliseconds bounds how long an idle socket can hide an abort. A hang-up or
    // socket error also counts as ready: the recv or send that follows then reports it.
    int n = poll(&p, 1, 200);
    if (n > 0)
      return 1;
    if (n < 0 && errno != EINTR)
      return 1;  // the call itself reports the error
    if (abortedNow(ctl))
      return 0;
  }
}

// Local files are read directly, without watching the abort flag; a socket is waited for first. An
// abort during that wait appears as ECANCELED, which the reader ends on without printing a read
// error.
ssize_t readSome(transfer_t *ctl, int fd, bool sock, char *buf, size_t len)
{
  if (!sock)
    return ozu_LocalRead(fd, buf, len);
  if (!waitReady(ctl, fd, POLLIN)) {
    errno = ECANCELED;
    return -1;
  }
  return recv(fd, buf, len, 0);
}

ssize_t writeSome(transfer_t *ctl, int fd, bool sock, const char *buf, size_t len)
{
  if (!sock)
    return ozu_LocalWrite(fd, buf, len);
  if (!waitReady(ctl, fd, POLLOUT)) {
    errno = ECANCELED;
    return -1;
  }
  // Only what the socket takes now: a gateway that stopped reading would
  // hold a blocking send for ever, past any abort.
  return send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Fills the two buffers in turn and hands each to the writer by setting state 2. Example with 8
// MiB buffers and 20 MiB to move: 8 MiB go into buffer 1, 8 into buffer 0, 4 into buffer 1, and
// the last carries BUF_EOD. Every buffer but the last is full, because short reads are continued
// until the wanted length is there.
void *XferReadThread(void *arg)
{
  transfer_t *ctl = static_cast<transfer_t *>(arg);
  const bool put = isPut(ctl);
  const int fd = put ? ctl->localFile.localFD : ctl->controlSockAddr[0].socketFD;
  uint64_t remaining = ctl->transferLength;
  // A piped put with no length given reads until the end of its input; one with a length stops
  // after that many bytes.
  if (pipedPut(ctl) && remaining == 0)
    remaining = UINT64_MAX;
  // A pipe cannot be positioned, so the bytes before the source offset are read and thrown away.
  // With an offset of 10 MiB and 8 MiB buffers, 8 and then 2 MiB are dropped before the first data
  // are kept; remaining does not change during this.
  uint64_t discard = pipedPut(ctl) ? uint64_t(ctl->srcOffset) : 0;
  const uint32_t chunk = uint32_t(ctl->rwbuf[0].bufSize);
  int result = 0;
  bool aborted = false;
  int cur = 0;  // the first move of the alternation lands on the second buffer
  io_buffer_t *b = &ctl->rwbuf[1];
  bool holding = false;
  while (remaining > 0 && !aborted) {
    // While discarding, the reader keeps its buffer: the first data after
    // the discarded stretch go into it.
    if (!holding) {
      cur ^= 1;
      b = &ctl->rwbuf[cur];
      pthread_mutex_lock(&b->bufLock);
      // Any state but 2 means the buffer may be filled, which covers one not used yet as well as
      // one the writer has returned. The flag is tested under the buffer's lock, and an ending
      // thread broadcasts under that lock after raising the flag, so the wake-up cannot slip in
      // between test and wait.
      while (b->state == 2 && !ctl->abortSignalled)
        pthread_cond_wait(&b->bufCond, &b->bufLock);
      bool stop = ctl->abortSignalled != 0;
      pthread_mutex_unlock(&b->bufLock);
      if (stop)
        break;
      holding = true;
    }
    b->bufFlags &= ~BUF_EOD;
    size_t want = discard > 0 ? size_t(std::min<uint64_t>(chunk, discard))
                              : size_t(std::min<uint64_t>(chunk, remaining));
    b->dataLength = 0;
    bool eof = false;
    while (b->dataLength < want) {
      ssize_t n = readSome(ctl, fd, !put, b->buffer + b->dataLength, want - b->dataLength);
      if (n == 0) {
        eof = true;
        if (debug >= 3)
          fprintf(listF, "***[read_local_normal_thread] EOF detected on input file]\n");
        break;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == EINPROGRESS || errno == EALREADY) {
          if (errno == EAGAIN)
            waitReady(ctl, fd, POLLIN);
          continue;
        }
        int e = errno;
        if (e != ECANCELED) {
          char what[128];
          snprintf(what, sizeof what, "reading %d bytes at offset %s", int(want - b->dataLength),
                   u64tostrwc(ctl->localFile.currentPos));
          quor_perror(-e, "local read", what, errFile);
        }
        result = -e;
        aborted = true;
        break;
      }
      // Advances after each read, so a message about a later failure or an early end shows how far
      // the local file really was read.
      b->dataLength += uint32_t(n);
      if (put)
        ctl->localFile.currentPos += uint64_t(n);
    }
    // A file cut short while stored fails here: the gateway, still owed
    // bytes, would otherwise wait for them until its own time-out.
    if (eof && put && !pipedPut(ctl) && !aborted) {
      char a[32], c[32];
      deferReport(ctl, 74, "*** local file %s ended at %s, before the %s bytes to store", ctl->localFile.localPath,
                  u64tostr_r(ctl->localFile.currentPos, a), u64tostr_r(ctl->srcOffset + ctl->transferLength, c));
      result = -5;
      aborted = true;
    }
    if (discard > 0) {
      discard -= std::min<uint64_t>(discard, b->dataLength);
      if (!eof && !aborted)
        continue;
      if (debug >= 1)
        fprintf(listF, "/debug/hit EOF or abort during pipe prepositioning\n");
      // The input ended before the offset was reached, so there is nothing to send. An empty
      // buffer marked BUF_EOD is still handed over, because the writer needs one to stop in the
      // ordinary way.
      b->dataLength = 0;
      remaining = 0;
    } else if (eof || aborted) {
      // For a get, an early end of the stream is not an error at this point: what arrived is still
      // written, and commonTransferFunction finds the shortage when it compares the byte counts.
      remaining = 0;
    } else {
      remaining -= std::min<uint64_t>(remaining, b->dataLength);
    }
    pthread_mutex_lock(&b->bufLock);
    // The mark is set before the state and under the lock, so a writer that sees state 2 also sees
    // whether this buffer is the last.
    if (remaining == 0 || eof || aborted)
      b->bufFlags |= BUF_EOD;
    b->state = 2;
    pthread_cond_signal(&b->bufCond);
    pthread_mutex_unlock(&b->bufLock);
    holding = false;
  }
  // Result and flag must be stored before the broadcasts below; a writer woken earlier would find
  // neither a full buffer nor a reason to stop and would wait again.
  endThread(ctl, result, aborted);
  for (io_buffer_t &o : ctl->rwbuf) {
    pthread_mutex_lock(&o.bufLock);
    pthread_cond_broadcast(&o.bufCond);
    pthread_mutex_unlock(&o.bufLock);
  }
  ctl->read_active = 0;
  return nullptr;
}

// Drains the buffers in the order the reader fills them and leaves after the one marked BUF_EOD.
// The position and the byte total grow only by what a write accepted, so after a partial or failed
// write they name the exact byte to go on from.
void *XferWriteThread(void *arg)
{
  transfer_t *ctl = static_cast<transfer_t *>(arg);
  const bool put = isPut(ctl);
  const int fd = put ? ctl->controlSockAddr[0].socketFD : ctl->localFile.localFD;
  const char *path = put ? ctl->quorFile.quorPath : ctl->localFile.localPath;
  uint64_t *pos = put ? &ctl->quorFile.currentPos : &ctl->localFile.currentPos;
  int result = 0;
  bool aborted = false;
  // Must start at the same value as in XferReadThread, so that both threads visit buffers 1, 0, 1,
  // 0 and the file keeps its order.
  int cur = 0;
  for (;;) {
    cur ^= 1;
    io_buffer_t *b = &ctl->rwbuf[cur];
    pthread_mutex_lock(&b->bufLock);
    while (b->state != 2 && !ctl->abortSignalled)
      pthread_cond_wait(&b->bufCond, &b->bufLock);
    bool stop = ctl->abortSignalled != 0;
    pthread_mutex_unlock(&b->bufLock);
    if (stop) {
      aborted = true;
      break;
    }
    uint32_t done = 0;
    // Counted per buffer, so a device that recovers gets its ten tries anew for the next one.
    int eioRetries = 0;
    while (done < b->dataLength && !aborted) {
      ssize_t n = writeSome(ctl, fd, put, b->buffer + done, b->dataLength - done);
      if (n >= 0) {
        done += uint32_t(n);
        *pos += uint64_t(n);
        ctl->totalBytesMoved += uint64_t(n);
        ctl->currentSrcOffset = ctl->currentSrcAddr + ctl->totalBytesMoved;
        continue;
      }
      int e = errno;
      if (e == EAGAIN || e == EINTR) {
        if (e == EAGAIN)
          waitReady(ctl, fd, POLLOUT);
        continue;
      }
      if (e == ECANCELED) {
        aborted = true;
        break;
      }
      // A full file system is waited out, not failed: the same bytes are tried again after each
      // pause, with no limit on the number of tries.
      if (e == ENOSPC) {
        ozugw_ThreadSleep(10, 0);
        continue;
      }
      if (e == EIO && eioRetries < 10) {
        ++eioRetries;
        char msg[4400];
        snprintf(msg, sizeof msg, "%s: EIO error on write for %s. Retrying (pos=%llu)", "XferWriteThread",
                 path, (unsigned long long)*pos);
        // Code -1 sends the message to the gateway's log alone; with debugging on, code 0 passes
        // it through setExitResult.
        deferReport(ctl, debug == 0 ? -1 : 0, "%s", msg);
        ozugw_ThreadSleep(10 * eioRetries, 0);
        if (!put) {
          // After a failed write the file offset is not relied upon, so it is set back to the
          // first byte not yet written. A piped target cannot seek, and its failure here is
          // ignored. For a put the target is a socket and the step is skipped.
          if (lseek(fd, off_t(*pos), SEEK_SET) < 0 && !ctl->localFile.pipedFile) {
            int le = errno;
            deferReport(ctl, 74, "*** %s: unable to reposition file %s to offset %lld after write error",
                   "XferWriteThread", path, (long long)*pos);
            result = -le;
            aborted = true;
            break;
          }
          if (debug >= 1)
            fprintf(listF, "/debug/%s: successfully repositioned %s to file offset %lld - retrying write\n",
                    "XferWriteThread", path, (long long)*pos);
        }
        continue;
      }
      if (e == EIO) {
        deferReport(ctl, 74, "***%s: Fatal EIO error on write for %s at offset=%s", "XferWriteThread", path,
               u64tostrwc(*pos));
        result = -EIO;
      } else {
        deferReport(ctl, 74, "***%s: unrecovered error %d writing %d bytes at offset %s", "XferWriteThread", e,
               int(b->dataLength - done), u64tostrwc(*pos));
        result = -e;
      }
      aborted = true;
    }
    // The mark is read before the buffer is returned, because the reader may refill it as soon as
    // its state is 1. The last buffer is not handed back, as the reader has ended by then.
    bool last = (b->bufFlags & BUF_EOD) != 0;
    if (last || aborted)
      break;
    pthread_mutex_lock(&b->bufLock);
    b->state = 1;
    pthread_cond_signal(&b->bufCond);
    pthread_mutex_unlock(&b->bufLock);
  }
  // The flag is raised only for an error of the writer's own. When it stopped because of somebody
  // else's abort its result is 0, and the flag is already up.
  endThread(ctl, result, aborted && result != 0);
  for (io_buffer_t &o : ctl->rwbuf) {
    pthread_mutex_lock(&o.bufLock);
    pthread_cond_broadcast(&o.bufCond);
    pthread_mutex_unlock(&o.bufLock);
  }
  ctl->write_active = 0;
  return nullptr;
}

// Sees the data phase through on a thread of its own, so that the caller can be inside the init
// exchange while the gateway's connection is accepted. Its outcome is left in transfer_result,
// which the caller reads after joining it. With FX_CLIENT_CONNECT the sockets must be connected
// before it starts.
void *XferCtlThread(void *arg)
{
  transfer_t *ctl = static_cast<transfer_t *>(arg);
  int result = 0;
  if (!(ctl->Flags & FX_CLIENT_CONNECT)) {
    result = acceptConnections(ctl);
    if (result < 0) {
      deferReport(ctl, 71, "*** %s: error %d accepting %d connections from server", "XferCtlThread", result,
             ctl->controlSockCount);
      endThread(ctl, result, true);
    }
  }
  if (result == 0) {
    pthread_attr_t attr;
    ozu_ThreadAttrInit(&attr);
    pthread_t reader, writer;
    // Set before the thread is created, since the thread clears it at its end; set afterwards, it
    // could mark a reader that has already finished as active.
    ctl->read_active = 1;
    if (ozu_ThreadCreate(&reader, &attr, XferReadThread, ctl) != 0) {
      fprintf(errFile, "*** %s: error %d starting read thread\n", "XferCtlThread", errno);
      ctl->read_active = 0;
      endThread(ctl, -1, true);
    } else {
      ctl->write_active = 1;
      if (ozu_ThreadCreate(&writer, &attr, XferWriteThread, ctl) != 0) {
        fprintf(errFile, "*** %s: error %d starting file write thread\n", "XferCtlThread", errno);
        ctl->write_active = 0;
        // The reader ends at its next wait once the abort is raised.
        endThread(ctl, -1, true);
        for (io_buffer_t &o : ctl->rwbuf) {
          pthread_mutex_lock(&o.bufLock);
          pthread_cond_broadcast(&o.bufCond);
          pthread_mutex_unlock(&o.bufLock);
        }
        pthread_join(reader, nullptr);
      } else {
        pthread_join(reader, nullptr);
        // Both threads are joined before this one ends, so whoever joins this thread knows that
        // nobody uses the buffers or sockets any longer.
        pthread_join(writer, nullptr);
      }
    }
    pthread_attr_destroy(&attr);
  }
  pthread_mutex_lock(&ctl->abortLock);
  ctl->transfer_active = 0;
  pthread_cond_broadcast(&ctl->abortCondition);
  pthread_mutex_unlock(&ctl->abortLock);
  return nullptr;
}

// ---- init record ----

int initReadLocalFileData(transfer_t *ctl, uint64_t length, char **data)
{
  *data = nullptr;
  if (length == 0)
    return 0;
  char *buf = nullptr;
  // A shortage of memory is given time to pass: up to 50 tries with a pause after each before -12
  // is returned.
  for (int attempt = 0; attempt < 50; ++attempt) {
    buf = static_cast<char *>(malloc(size_t(length)));
    if (buf != nullptr)
      break;
    ozugw_ThreadSleep(0, 100000);
  }
  if (buf == nullptr)
    return -12;
  uint64_t got = 0;
  while (got < length) {
    ssize_t n = ozu_LocalRead(ctl->localFile.localFD, buf + got, size_t(length - got));
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    if (n < 0) {
      int e = errno;
      free(buf);
      return -e;
    }
    // A file that ends before its length was read: never a short success.
    if (n == 0) {
      free(buf);
      return -5;
    }
    got += uint64_t(n);
  }
  // Moved only once everything is in, unlike the reader thread's position, which follows each
  // read.
  ctl->localFile.currentPos += length;
  *data = buf;
  return 0;
}

// Continues after partial writes until everything is out. The position is advanced only on full
// success, so after an error it does not show the part already written.
int initWriteLocalFileData(transfer_t *ctl, uint64_t length, const char *data)
{
  uint64_t done = 0;
  while (done < length) {
    ssize_t n = ozu_LocalWrite(ctl->localFile.localFD, data + done, size_t(length - done));
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    if (n < 0)
      return -errno;
    done += uint64_t(n);
  }
  ctl->localFile.currentPos += length;
  return 0;
}

// Describes the transfer for the gateway and acquires what that description needs: file data for a
// small put, or a socket for a data phase in which the gateway connects. When it fails it has
// released both itself, so the caller has only the structure to free.
int buildInitInfo(transfer_t *ctl, ozu_xfer_init_info_t *in)
{
  memset(in, 0, sizeof *in);
  const bool put = isPut(ctl);
  in->xferOperation = put ? 0 : 1;
  ozu_context_t *ctx = ozu_XferContext(ctl);
  if (ctx != nullptr && ctx->firewallMode && ctx->xconnector == 1)
    in->flags |= LFX_CLIENT_CONNECT;
  if (keyset != nullptr && keyset->backup)
    in->flags |= LFX_BACKUP;
  if (ctl->Flags & FX_RETRANSFER_REQ)
    in->flags |= LFX_RESTART;
  if (ctl->Flags & FX_PRESERVE_TIME)
    in->flags |= LFX_PRESERVE_TIME;
  if (ctl->Flags & FX_CURRENT_TIME)
    in->flags |= LFX_CURRENT_TIME;
  const char *path = ctl->quorFile.quorPath ? ctl->quorFile.quorPath : "";
  snprintf(in->pathName, sizeof in->pathName, "%s", put ? ozu_SinkName(ctl, path) : path);
  if (put) {
    // A pipe has no size to announce, so fileSize stays 0 and the flag says why.
    if (ctl->localFile.pipedFile)
      in->flags |= LFX_PIPE_PUT;
    else
      in->fileSize = int64_t(ctl->localFile.localSize);
  }
  in->srcOffset = ctl->srcOffset;
  in->sinkOffset = ctl->sinkOffset;
  in->xferLength = ctl->transferLength;
  in->mode = ozugw_LocalModeToInterchangeMode(uint32_t(ctl->srcMode));
  in->uid = uint32_t(ctl->localFile.localStat.st_uid);
  in->gid = uint32_t(ctl->localFile.localStat.st_gid);
  const uint64_t limit = uint64_t(globalDefs.maxSmallFileSize);
  // The limit is inclusive. A length of 0 therefore passes whatever the limit is, so the data
  // threads are not started for an empty file. A piped put is excluded even then, because its
  // length of 0 may only mean "unknown".
  if (!put && in->xferLength <= limit) {
    in->flags |= LFX_INLINE_GET;
  } else if (put && !ctl->localFile.pipedFile && in->xferLength <= limit) {
    int rc = initReadLocalFileData(ctl, in->xferLength, &in->fileData);
    if (rc < 0)
      return rc;
    in->flags |= LFX_INLINE_PUT;
  }
  // No socket is made when the data travel inline, nor when this side is to connect, because the
  // gateway then supplies the addresses in its reply.
  if (!(in->flags & (LFX_INLINE_GET | LFX_INLINE_PUT | LFX_CLIENT_CONNECT))) {
    int rc = createListenSockets(ctl, &in->addressCount, &in->addressList);
    if (rc < 0) {
      free(in->fileData);
      in->fileData = nullptr;
      return rc;
    }
  }
  return 0;
}

// Gives sockets taken from the pool for an init that never went out back
// to it, closes new ones.
void returnInitSockets(ozu_xfer_init_info_t *in)
{
  // Entries marked preConnected came from the pool and are still unused, so they remain fit for
  // the next file. addSocketToPool copies the entry, which is why the whole list can be freed
  // below.
  for (int i = 0; i < in->addressCount; ++i) {
    if (in->addressList[i].preConnected)
      addSocketToPool(&in->addressList[i]);
    else
      close(in->addressList[i].socketFD);
  }
  free(in->addressList);
  in->addressList = nullptr;
  in->addressCount = 0;
}

void freeReply(ozu_xfer_init_reply_t *r)
{
  free(r->addressList);
  free(r->fileData);
  r->addressList = nullptr;
  r->fileData = nullptr;
}

void cleanBuffers(transfer_t *ctl)
{
  ozu_clean_rw_buf(ctl, &ctl->rwbuf[1]);
  ozu_clean_rw_buf(ctl, &ctl->rwbuf[0]);
}

// Carries out the whole exchange in fixed order: describe, prepare, init, data phase, completion
// message, comparison of counts. Returns 0 or the first failure found. The caller's thread does
// the gateway exchanges itself, and what it shares with the data threads is read back only after
// the join.
int commonTransferFunction(transfer_t *ctl)
{
  const char *me = "commonTransferFunction";
  if (ozu_InitXferLocks(ctl) < 0) {
    ozu_ReportExit(71, "*** %s: error(s) initializing control structure - xfer aborted\n", me);
    return -1;
  }
  ctl->abortSignalled = 0;
  ctl->transfer_result = 0;
  ctl->totalBytesMoved = 0;
  ctl->currentSrcAddr = ctl->srcOffset.load();
  ctl->quorFile.currentPos = ctl->sinkOffset;
  auto *in = static_cast<ozu_xfer_init_info_t *>(calloc(1, sizeof(ozu_xfer_init_info_t)));
  if (in == nullptr) {
    ozu_MallocError(long(sizeof(ozu_xfer_init_info_t)), me, __FILE__, __LINE__);
    return -1;
  }
  ozu_xfer_init_reply_t reply;
  memset(&reply, 0, sizeof reply);
  int rc = buildInitInfo(ctl, in);
  if (rc < 0) {
    ozu_ReportExit(71, "*** %s: error %d trying to setup transfer - xfer aborted\n", me, rc);
    free(in);
    return -1;
  }
  const bool inlineXfer = (in->flags & (LFX_INLINE_GET | LFX_INLINE_PUT)) != 0;
  const bool clientConnect = (in->flags & LFX_CLIENT_CONNECT) != 0;
  bool ctlThread = false;
  pthread_t ctlId;
  int result = 0;

  auto startCtlThread = [&]() -> int {
    pthread_attr_t attr;
    ozu_ThreadAttrInit(&attr);
    int e = ozu_ThreadCreate(&ctlId, &attr, XferCtlThread, ctl);
    pthread_attr_destroy(&attr);
    if (e != 0) {
      ozu_ReportExit(71, "*** %s: Error %d trying to launch xferCtlThread!\n", me, e);
      return -1;
    }
    // Set only after a successful start, because ctlId holds nothing that could be joined before
    // that.
    ctlThread = true;
    return 0;
  };
  bool recordOwns = false;  // the record holds the init's sockets
  // For failures before the init is sent: the gateway knows nothing of the transfer yet, so no
  // answer has to be read. No control thread runs either, as starting it is the last step that can
  // fail here. Who closes the sockets depends on recordOwns, which keeps them from being closed
  // twice.
  auto failSetup = [&]() {
    if (recordOwns) {
      free(in->addressList);
      in->addressList = nullptr;
    } else {
      returnInitSockets(in);
    }
    releaseRecordSockets(ctl);
    cleanBuffers(ctl);
    free(in->fileData);
    free(in);
    return -1;
  };

  if (inlineXfer) {
    ctl->startTime = ozu_GetTimestamp();
  } else {
    // A file smaller than the configured buffer needs no more than itself
    // (whole pages): two full-size buffers per small file cost more to map
    // than to fill.
    if (!(keyset && keyset->iobufsize) && !pipedPut(ctl)) {
      int64_t conf = ctl->bufSize ? ctl->bufSize : (globalDefs.iobufSize > 0 ? globalDefs.iobufSize : 8 << 20);
      // Rounds up to a multiple of 65536: 100000 bytes give 131072, which replaces a configured 8
      // MiB. A length that is already a multiple stays as it is.
      uint64_t want = (uint64_t(ctl->transferLength) + 65535) & ~uint64_t(65535);
      if (want < uint64_t(conf))
        ctl->bufSize = int32_t(want);
    }
    for (int i = 0; i < 2; ++i) {
      if (ozu_InitRwBuf(ctl, &ctl->rwbuf[i], 0) < 0) {
        ozu_ReportExit(71, "*** %s: error %d trying to init buffer[%d] - xfer aborted\n", me, -12, i);
        return failSetup();
      }
    }
    ctl->transfer_active = 1;
    if (copyInitSocketsToCtl(ctl, in->addressCount, in->addressList, false) < 0) {
      ozu_ReportExit(71, "*** %s: error %d trying to setup transfer - xfer aborted\n", me, -12);
      return failSetup();
    }
    recordOwns = true;
    if (clientConnect) {
      ctl->Flags |= FX_CLIENT_CONNECT;
    } else {
      // The socket must be listening, with a thread ready to accept, before the init carries its
      // address to the gateway. When this side connects, the thread has to wait for the addresses
      // in the reply.
      if (issueListens(ctl) < 0 || startCtlThread() < 0)
        return failSetup();
    }
  }

  rc = ozugw_LfxInit(-1, in, &reply);
  free(in->fileData);
  in->fileData = nullptr;
  // Frees the list's memory only; its descriptors were passed to the record and stay open.
  free(in->addressList);
  in->addressList = nullptr;
  in->addressCount = 0;
  if (rc < 0) {
    // The flag has to be up before the join: the control thread may be waiting for a connection
    // that will now not come, and it leaves that wait on its next idle tick.
    abortLocalTransfer(ctl, me);
    setExitResult(74, quor_perror(rc, "ozugw_LfxInit", ctl->quorFile.quorPath, nullptr), 7);
    if (ctlThread)
      pthread_join(ctlId, nullptr);
    // After the join, so that the control thread can add no more entries, and before the record's
    // address may serve another transfer.
    logRefusedPeers(ctl);
    releaseRecordSockets(ctl);
    cleanBuffers(ctl);
    freeReply(&reply);
    free(in);
    return -1;
  }

  if (inlineXfer) {
    result = reply.xferStatus;
    if (!isPut(ctl)) {
      // The gateway's count must match the length asked for exactly; otherwise nothing is written
      // to the local file and the transfer fails with -5.
      if (result == 0 && reply.fileSize != ctl->transferLength) {
        char a[32], b[32];
        ozu_ReportExit(74, "*** %s: %s bytes of %s came for %s\n", me, u64tostr_r(reply.fileSize, a),
               u64tostr_r(ctl->transferLength, b), ctl->quorFile.quorPath);
        result = -5;
      }
      if (result == 0 && reply.fileSize > 0) {
        int w = initWriteLocalFileData(ctl, reply.fileSize, reply.fileData);
        if (w < 0) {
          setExitResult(74, quor_perror(w, "local write", ctl->localFile.localPath, nullptr), 7);
          result = w;
        }
      }
    }
    ctl->stopTime = ozu_GetTimestamp();
    ctl->totalBytesMoved = result == 0 ? reply.fileSize : 0;
    freeReply(&reply);
    free(in);
    return result;
  }

  ctl->startTime = ozu_GetTimestamp();
  if (clientConnect) {
    // Each step runs only if the one before returned 0, so local ends up with the first failure.
    // Connections the pool already has are resolved first; issueConnects then opens the others.
    int local = findPoolSockets(ctl, reply.addressCount, reply.addressList);
    if (local == 0)
      local = copyInitSocketsToCtl(ctl, reply.addressCount, reply.addressList, true);
    if (local == 0)
      local = issueConnects(ctl);
    if (local == 0 && startCtlThread() < 0)
      local = -1;
    if (local < 0) {
      // The gateway's side of the data phase ends when these close.
      closeRecordSockets(ctl);
      // No data thread has run yet, so this result is the first one stored and is what the code
      // below reads from transfer_result.
      endThread(ctl, local, true);
    }
  }
  if (ctlThread)
    pthread_join(ctlId, nullptr);
  ctl->transfer_active = 0;
  int local = ctl->transfer_result;
  // A piped put ends its data by closing its side of the socket for
  // writing; a failed one closes the socket so the gateway stops waiting.
  if (local != 0 || ctl->abortSignalled)
    closeRecordSockets(ctl);
  else if (pipedPut(ctl) && ctl->controlSockCount > 0 && ctl->controlSockAddr[0].socketFD >= 0)
    shutdown(ctl->controlSockAddr[0].socketFD, SHUT_WR);

  ozu_xfer_complete_t done;
  memset(&done, 0, sizeof done);
  // Read even when the local side has failed: the gateway still sends this message, and left
  // unread it would be in the way of the next request on the connection.
  int got = ozugw_LfxGetXferReply(&done);
  if (debug >= 1)
    fprintf(listF, "Got xfer response - ioresult = %d\n", done.xferStatus);
  ctl->stopTime = ozu_GetTimestamp();
  logRefusedPeers(ctl);
  // The local count is kept apart because the record now takes the gateway's figure. A failed
  // transfer gets the local count back at the end.
  uint64_t ours = ctl->totalBytesMoved;
  ctl->totalBytesMoved = done.bytesXferred;
  // A local failure comes first, since the gateway's own error is then often just its consequence.
  // After it come a failed read of the message, the status in the message, and last the counts: 16
  // MiB written where the gateway reports 20 gives -5 even though both sides ended without an
  // error.
  if (local != 0 || ctl->abortSignalled) {
    result = local != 0 ? local : -1;
  } else if (got < 0) {
    setExitResult(74, quor_perror(got, "ozugw_LfxGetXferReply", ctl->quorFile.quorPath, nullptr), 7);
    result = got;
  } else if (done.xferStatus != 0) {
    result = done.xferStatus;
  } else if (done.bytesXferred != ours ||
             (!pipedPut(ctl) && ours != uint64_t(ctl->transferLength))) {
    char a[32], b[32], c[32];
    ozu_ReportExit(74, "*** %s: %s bytes moved, gateway reports %s of %s for %s\n", me, u64tostr_r(ours, a),
           u64tostr_r(done.bytesXferred, b), u64tostr_r(ctl->transferLength, c), ctl->quorFile.quorPath);
    result = -5;
  }
  // Only the socket of a flawless transfer is known to have no bytes left over. That of a piped
  // put was shut down for writing and cannot carry another file, so the release below closes it.
  if (result == 0 && !pipedPut(ctl))
    copySocketsToPool(ctl);
  releaseRecordSockets(ctl);
  cleanBuffers(ctl);
  freeReply(&reply);
  free(in);
  if (result != 0)
    ctl->totalBytesMoved = ours;
  return result;
}

}  // namespace

// Takes effect on the first call in the process. Later calls leave pool and counter alone, so ids
// go on rising and a new socket does not get one handed out earlier for another.
int ozu_LFX_CmdInit(void)
{
  std::lock_guard<std::mutex> hold(socketPoolLock);
  if (!poolInitialized) {
    socketPool = nullptr;
    socketPoolId = 1;
    poolInitialized = true;
  }
  return 0;
}

// Drops the pooled connections on this side first and then has the gateway interface clean its
// pool too, so that neither keeps ids the other no longer knows.
int ozu_LFX_CmdComplete(void)
{
  freePoolSockets();
  ozugw_LfxCleanSockPool();
  return 0;
}

// Both entry points run the same code. The direction is taken from the record's xferOperation,
// which the caller must have set, and not from the function that was called.
int ozu_LocalFileReceive(transfer_t *ctl) { return commonTransferFunction(ctl); }

int ozu_LocalFileSend(transfer_t *ctl) { return commonTransferFunction(ctl); }
