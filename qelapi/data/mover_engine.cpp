// Serving one mover connection; see mover_engine.h.
#include "mover_engine.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "qel_threads.h"
#include "quor_convert.h"
#include "quor_san3p.h"
#include "quorcfgx_prototypes.h"
#include "quorcfgx_restrict.h"
#include "quorclntaddr.h"

namespace {

// A write's packet must be in the mover's hands within this long.
constexpr int kMinSendWait = 60;

// A mover message cut off by the mover's close, as the message calls say it.
constexpr int kConnectionLost = -50;

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct fd_hold {
  pthread_mutex_t* m;
  explicit fd_hold(pthread_mutex_t* l) : m(l) {
    if (m) pthread_mutex_lock(m);
  }
  ~fd_hold() {
    if (m) pthread_mutex_unlock(m);
  }
};

void setFd(mover_conn_t* c, int* field, int fd) {
  fd_hold hold(c->fdLock);
  *field = fd;
}

void closeFd(mover_conn_t* c, int* field) {
  fd_hold hold(c->fdLock);
  if (*field >= 0) close(*field);
  *field = -1;
}

// The peer of an accepted connection is a restricted address.
constexpr int kRefused = -100001;

// Accepts one mover connection on listenFd, the one accept of every mover
// connection (control and data): the new descriptor, non-blocking and with
// the configured network options and, for a mover on this host, the
// receive buffer nearRecvSpace asks (set before the bytes come: cut once
// they queue, the kernel collapses what it holds); -EAGAIN when none was waiting; kRefused
// when the peer is a restricted address (closed, and the refusal logged as
// caller unless keep, when the caller logs it once it no longer serves
// movers: the log line is a gateway round trip); or the negated errno.
// *peerOut (may be null) gets the peer.
int acceptChecked(int listenFd, quor_sockaddr_t* peerOut, const char* caller, bool keep, int nearRecvSpace = 0) {
  quor_sockaddr_t peer;
  int fd;
  for (;;) {
    fd = quor_net_accept(listenFd, &peer, nullptr, 0);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return -EAGAIN;
    return -errno;
  }
  if (peerOut) *peerOut = peer;
  if (!quorex_IsConnectionAllowed(&peer.hs_addr, 0, caller)) {
    // Closed before the refusal is logged: the mover must not sit on an
    // open connection meanwhile.
    close(fd);
    if (!keep) quorex_IsConnectionAllowed(&peer.hs_addr, 1, caller);
    return kRefused;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  quorcfgx_NetoptSetSock(fd, &peer);
  if (nearRecvSpace > 0) quorcfgx_NetoptNearReceive(fd, nearRecvSpace);
  return fd;
}

bool stopping(const mover_place_ops_t* ops, void* ctx, int idle) {
  return ops->stopping != nullptr && ops->stopping(ctx, idle);
}

// Waits until fd has events: 0; -110 after sec seconds (0: no limit);
// -ECANCELED once the thread's waits are abandoned; or the negated errno.
// In quarter seconds, to see an abandon: a peer that stopped (not gone)
// would hold the wait for ever.
int waitFor(int fd, short events, int sec) {
  struct pollfd p = {fd, events, 0};
  int left = sec > 0 ? sec * 4 : -1;
  for (;;) {
    int n = poll(&p, 1, 250);
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return -errno;
    if (qelapi_WaitsAbandoned()) return -ECANCELED;
    if (n == 0 && left > 0 && --left == 0) return -110;
  }
}

// Writes hl bytes of h, then len bytes of p in sends of at most chunk
// bytes (0: one send), the head riding with the first of them; more holds
// the last one back for what follows. The send comes first: a wait only
// when the socket is full. 0, or the negated errno (-110 when the mover
// stops taking bytes).
int sendVec(int sd, const char* h, size_t hl, const char* p, size_t len, size_t chunk, bool more, int sec) {
  if (chunk == 0) chunk = len;
  while (hl > 0 || len > 0) {
    struct iovec iov[2];
    int k = 0;
    if (hl > 0) iov[k++] = {const_cast<char*>(h), hl};
    size_t piece = std::min(chunk, len);
    if (piece > 0) iov[k++] = {const_cast<char*>(p), piece};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = iov;
    m.msg_iovlen = size_t(k);
    ssize_t w = sendmsg(sd, &m, MSG_NOSIGNAL | (more || piece < len ? MSG_MORE : 0));
    if (w > 0) {
      size_t fromHead = std::min(size_t(w), hl);
      h += fromHead;
      hl -= fromHead;
      p += size_t(w) - fromHead;
      len -= size_t(w) - fromHead;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int rc = waitFor(sd, POLLOUT, sec);
      if (rc < 0) return rc;
      continue;
    }
    return w == 0 ? -EPIPE : -errno;
  }
  return 0;
}

// One part of the packet that answers req: its header first when first,
// then n bytes from p; last says no part follows. 0 or the negated errno.
int sendPart(mover_conn_t* c, int sd, pdata_hdr_t* req, bool first, const char* p, uint32_t n,
             bool last) {
  int wait = std::max(c->packetWait, kMinSendWait);
  unsigned char head[PDATA_HDR_LEN];
  if (first) {
    req->PdataDelimiter = PDATA_DELIMITER;
    pdata_build_checksum(req, &req->CheckSum);
    pdata_encode_hdr(req, head);
  }
  int ws = n > 0 ? mover_conn_write_size(c) : -1;
  return sendVec(sd, reinterpret_cast<const char*>(head), first ? sizeof head : 0, p, n, ws > 0 ? size_t(ws) : 0,
                 !last, wait);
}

bool aheadEmpty(const mover_conn_t* c) { return c->aheadAt == c->aheadEnd; }

// len bytes of the control connection into dst: those read ahead first,
// then the socket's; while reading ahead, a short read takes whatever has
// come (up to the ahead buffer) in one recv. len; 0 when the mover closed
// first; -110 after sec seconds without a byte (0: no limit); -ECANCELED;
// or the negated errno. waitFirst: the bytes cannot be there yet, so the
// wait goes before the read.
int64_t ctlRead(mover_conn_t* c, char* dst, size_t len, int sec, bool waitFirst) {
  size_t got = 0;
  if (!aheadEmpty(c)) {
    got = std::min(size_t(c->aheadEnd - c->aheadAt), len);
    memcpy(dst, c->ahead + c->aheadAt, got);
    c->aheadAt += uint32_t(got);
    if (aheadEmpty(c)) c->aheadAt = c->aheadEnd = 0;
    waitFirst = false;
  }
  const int fd = c->controlSocket;
  while (got < len) {
    if (waitFirst) {
      int w = waitFor(fd, POLLIN, sec);
      if (w < 0) return w;
      waitFirst = false;
    }
    // Here the ahead buffer is empty: what it held went to dst.
    const bool viaAhead = c->readAhead && len - got < sizeof c->ahead;
    ssize_t n = viaAhead ? recv(fd, c->ahead, sizeof c->ahead, MSG_DONTWAIT)
                         : recv(fd, dst + got, len - got, MSG_DONTWAIT);
    if (n > 0) {
      size_t take = std::min(size_t(n), len - got);
      if (viaAhead) {
        memcpy(dst + got, c->ahead, take);
        if (take < size_t(n)) {
          c->aheadAt = uint32_t(take);
          c->aheadEnd = uint32_t(n);
        }
      }
      got += take;
    } else if (n == 0) {
      return 0;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitFirst = true;
    } else if (errno != EINTR) {
      return -errno;
    }
  }
  return int64_t(len);
}

// recvMsg's answer when asked to look only and nothing has come yet.
constexpr int kNothingYet = -0x7fff;

// The next message on the control connection: MVRPROT_INITMSG_LEN with an
// initiator message, PDATA_HDR_LEN with a data header of this transfer (its
// data still on the socket), 0 when the mover closed, -2 for an unknown
// delimiter, -22 for a bad checksum or another transfer, or the failure.
// look: a first read that finds nothing returns kNothingYet instead of
// waiting, so that a loop that just served a message reads the next one
// without a poll first.
int recvMsg(mover_conn_t* c, initiator_msg_t* init, pdata_hdr_t* hdr, bool look) {
  unsigned char b[MVRPROT_INITMSG_LEN];
  if (look && aheadEmpty(c)) {
    // Without reading ahead, no more than a data header (the shorter
    // message): its data must stay on the socket.
    size_t room = c->readAhead ? sizeof c->ahead : PDATA_HDR_LEN;
    ssize_t n = recv(c->controlSocket, c->ahead, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNothingYet;
    if (n == 0) return 0;
    if (n < 0 && errno != EINTR) return -errno;
    if (n > 0) {
      c->aheadAt = 0;
      c->aheadEnd = uint32_t(n);
    }
  }
  int64_t rc = ctlRead(c, reinterpret_cast<char*>(b), PDATA_HDR_LEN, c->msgWait, false);
  if (rc <= 0) return int(rc);
  uint64_t delim;
  quor_decode_64(b, 0, &delim);
  if (delim == PDATA_DELIMITER) {
    if (pdata_decode_hdr(b, hdr) < 0 || hdr->XferID != c->xferId) return -22;
    return PDATA_HDR_LEN;
  }
  if (delim != MVRPROT_DELIMITER) return -2;
  rc = ctlRead(c, reinterpret_cast<char*>(b) + PDATA_HDR_LEN, MVRPROT_INITMSG_LEN - PDATA_HDR_LEN, c->msgWait,
               false);
  if (rc <= 0) return int(rc);
  if (mvrprot_decode_initmsg(b, init) < 0) return -22;
  return MVRPROT_INITMSG_LEN;
}

void fail(const mover_place_ops_t* ops, void* ctx, mover_conn_t* c, int step, int rc,
          const mover_piece_t* p, const void* detail = nullptr) {
  if (ops->failed) ops->failed(ctx, c, step, rc, p, detail);
}

void trace(const mover_place_ops_t* ops, void* ctx, mover_conn_t* c, int what,
           const void* msg = nullptr, int rc = 0) {
  if (ops->trace) ops->trace(ctx, c, what, msg, rc);
}

// A piece that failed gives its place back.
int giveBack(const mover_place_ops_t* ops, void* ctx, mover_conn_t* c, mover_piece_t* p, int rc) {
  ops->release(ctx, c, p, 0, 0);
  return rc;
}

bool lost(int rc) { return rc == -EPIPE || rc == -ECONNRESET; }

// A data header on the control connection: its bytes follow it (a read),
// or the mover waits for them (a write), in as many places as they span.
int serveData(mover_conn_t* c, const mover_place_ops_t* ops, void* ctx, pdata_hdr_t* hdr) {
  const bool send = c->direction == MOVER_SEND;
  {
    fd_hold hold(c->fdLock);
    c->transferSocket = c->controlSocket;
  }
  c->remoteTransferAddr = c->remoteAddr;
  trace(ops, ctx, c, MOVER_TRACE_PDATA_IN, hdr);
  if (hdr->Length == 0) {
    if (ops->flags & MOVER_EMPTY_ENDS) return 0;
    if (ops->served) ops->served(ctx, c, hdr->Offset, 0, nullptr);
    return 1;
  }
  // A write answers with one packet of the length asked, whatever places
  // its bytes lie in: a mover takes nothing else.
  if (send) trace(ops, ctx, c, MOVER_TRACE_PDATA_OUT, hdr);
  pdata_hdr_t answer = *hdr;
  uint64_t t = 0;
  while (t < hdr->Length) {
    mover_piece_t p;
    memset(&p, 0, sizeof p);
    p.Offset = hdr->Offset + t;
    p.Length = hdr->Length - t;
    int rc = ops->place(ctx, c, &p);
    if (rc < 0) return rc;
    if (p.count == 0 || p.count > p.Length) {
      fail(ops, ctx, c, MOVER_STEP_DATA, -22, &p);
      return giveBack(ops, ctx, c, &p, -22);
    }
    double t0 = now();
    if (send && p.how == MOVER_AT_FILE) {
      // The file answers the whole rest of the request at once.
      p.count = uint32_t(p.Length);
      rc = t == 0 ? sendPart(c, c->transferSocket, &answer, true, nullptr, 0, false) : 0;
      if (rc == 0) rc = ops->send_file(ctx, c, p.Offset, p.Length);
    } else if (send) {
      rc = sendPart(c, c->transferSocket, &answer, t == 0, p.data, p.count, t + p.count == hdr->Length);
    } else {
      int64_t r = ctlRead(c, p.data, p.count, c->packetWait, false);
      rc = r == 0 ? -EPIPE : r < 0 ? int(r) : 0;
    }
    c->waitNetTime += now() - t0;
    if (rc < 0) {
      // A mover that goes away inside a packet is done with its connection;
      // what it did not take shows in the gateway's reply.
      if (lost(rc) && (!send || (ops->flags & MOVER_LOST_IS_CLOSED))) {
        p.gone = 1;
        fail(ops, ctx, c, MOVER_STEP_GONE, rc, &p);
        return giveBack(ops, ctx, c, &p, 0);
      }
      fail(ops, ctx, c, MOVER_STEP_DATA, rc, &p);
      return giveBack(ops, ctx, c, &p, rc);
    }
    p.moved = p.count;
    rc = ops->release(ctx, c, &p, p.count, 1);
    if (rc < 0) return rc;
    t += p.count;
  }
  if (ops->served) ops->served(ctx, c, hdr->Offset, hdr->Length, nullptr);
  return 1;
}

int defaultListen(mover_conn_t* c) {
  int fd = -1;
  quor_sockaddr_t addr;
  int rc = ozugw_SockListenRetrying(nullptr, 4096, &fd, &addr, nullptr, nullptr);
  if (rc != 0) return rc < 0 ? rc : -rc;
  c->localNetAddr = addr;
  setFd(c, &c->listenSocket, fd);
  return 0;
}

// The data listen socket, made on the connection's first TCP/IP piece,
// and the address message that names it. 0, or negative after failed().
int dataListen(mover_conn_t* c, const mover_place_ops_t* ops, void* ctx, mover_piece_t* p) {
  if (c->transferSocket >= 0 || c->listenSocket >= 0) return 0;
  int rc = ops->open_listen ? ops->open_listen(ctx, c) : defaultListen(c);
  if (rc < 0) {
    fail(ops, ctx, c, MOVER_STEP_LISTEN, rc, p);
    return rc;
  }
  trace(ops, ctx, c, MOVER_TRACE_LISTEN);
  memset(&c->ipAddr, 0, sizeof c->ipAddr);
  c->ipAddr.IpAddr.SockAddr = c->localNetAddr;
  c->ipAddr.IpAddr.SockTransferID = c->xferId;
  c->ipAddr.IpAddr.SockOffset = 0;
  return 0;
}

// The mover's data connection, accepted when it is not open yet. 0, or
// negative after failed().
int dataConnection(mover_conn_t* c, const mover_place_ops_t* ops, void* ctx, mover_piece_t* p) {
  int rc = 0;
  double t0 = now();
  while (c->transferSocket < 0) {
    struct pollfd w = {c->listenSocket, POLLIN, 0};
    int n = poll(&w, 1, 250);
    if (n < 0 && errno != EINTR) {
      rc = -errno;
      fail(ops, ctx, c, MOVER_STEP_ACCEPT, rc, p);
      return rc;
    }
    if (n <= 0) {
      if (stopping(ops, ctx, 1) || qelapi_WaitsAbandoned()) {
        fail(ops, ctx, c, MOVER_STEP_ACCEPT, MOVER_STOPPED, p);
        return MOVER_STOPPED;
      }
      continue;
    }
    quor_sockaddr_t peer;
    memset(&peer, 0, sizeof peer);
    int fd = acceptChecked(c->listenSocket, &peer, ops->caller, false, c->nearRecvSpace);
    if (fd == -EAGAIN) continue;
    if (fd == kRefused) {
      trace(ops, ctx, c, MOVER_TRACE_REFUSED, &peer);
      if (!(ops->flags & MOVER_REFUSED_DATA_FAILS)) continue;
      fail(ops, ctx, c, MOVER_STEP_ACCEPT, -13, p);
      return -13;
    }
    if (fd < 0) {
      fail(ops, ctx, c, MOVER_STEP_ACCEPT, fd, p);
      return fd;
    }
    // A piece's last segment must not wait for the acknowledgement of the
    // ones before it.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->remoteTransferAddr = peer;
    setFd(c, &c->transferSocket, fd);
    trace(ops, ctx, c, MOVER_TRACE_DATA_CONN);
  }
  c->mvrProtocolTime += now() - t0;
  return 0;
}

// The packet of a TCP/IP piece on the data connection, inside the window
// the reply promised: received into the place, or asked for and answered
// from it. The bytes moved, or negative.
int64_t movePacket(mover_conn_t* c, const mover_place_ops_t* ops, void* ctx, mover_piece_t* p) {
  int sd = c->transferSocket;
  pdata_hdr_t h;
  // The mover sends it only once it has the reply: wait, then one read.
  unsigned char hb[PDATA_HDR_LEN];
  int rc = waitFor(sd, POLLIN, 0);
  int64_t r = rc < 0 ? rc : mover_read_raw(sd, reinterpret_cast<char*>(hb), sizeof hb, 0);
  if (r <= 0) return r == 0 ? -EPIPE : int(r);
  if (pdata_decode_hdr(hb, &h) < 0) return -22;
  if (h.XferID != c->xferId || h.Offset < p->Offset || h.Offset - p->Offset > p->count ||
      h.Length > p->count - (h.Offset - p->Offset))
    return -22;
  uint64_t at = h.Offset - p->Offset;
  if (c->direction == MOVER_RECEIVE) {
    int64_t r = mover_read_raw(sd, p->data + at, h.Length, c->packetWait);
    if (r < 0) return r;
    if (r == 0 && h.Length > 0) return -EPIPE;
    return int64_t(h.Length);
  }
  if (p->how == MOVER_AT_FILE) {
    rc = sendPart(c, sd, &h, true, nullptr, 0, false);
    if (rc == 0) rc = ops->send_file(ctx, c, h.Offset, h.Length);
  } else {
    rc = sendPart(c, sd, &h, true, p->data + at, uint32_t(h.Length), true);
  }
  return rc < 0 ? rc : int64_t(h.Length);
}

int serveSan3p(mover_conn_t* c, const mover_place_ops_t* ops, void* ctx, const initiator_msg_t* init,
               mover_piece_t* p) {
  trace(ops, ctx, c, MOVER_TRACE_SAN3P);
  initiator_san3paddr_t sa;
  memset(&sa, 0, sizeof sa);
  sa.San3pAddr.SAN3PTransferID = c->xferId;
  int rc = mvrprot_send_san3paddr(c->controlSocket, &sa);
  if (rc < 0) {
    fail(ops, ctx, c, MOVER_STEP_SEND_SAN3PADDR, rc, p);
    return giveBack(ops, ctx, c, p, rc);
  }
  std::vector<char> staged;
  char* data = p->data;
  if (p->how == MOVER_AT_FILE) {
    staged.resize(p->count);
    if (ops->read_file(ctx, p->Offset, staged.data(), p->count) < 0) return giveBack(ops, ctx, c, p, -1);
    data = staged.data();
  }
  uint32_t got = 0;
  int status = c->direction == MOVER_RECEIVE
                   ? quor_SAN3PRead(&sa.San3pAddr, c->controlSocket, data, p->count, &got)
                   : quor_SAN3PWrite(&sa.San3pAddr, c->controlSocket, data, p->count, &got);
  completion_msg_t comp;
  memset(&comp, 0, sizeof comp);
  comp.Status = status;
  comp.BytesMoved = got;
  memcpy(comp.SecurityTicket, init->SecurityTicket, sizeof comp.SecurityTicket);
  rc = mvrprot_send_compmsg(c->controlSocket, &comp);
  p->moved = got;
  if (status != 0) {
    fail(ops, ctx, c, MOVER_STEP_SAN3P, status, p);
    return giveBack(ops, ctx, c, p, status < 0 ? status : -5);
  }
  if (rc < 0) {
    fail(ops, ctx, c, MOVER_STEP_SEND_COMP, rc, p);
    return giveBack(ops, ctx, c, p, rc);
  }
  rc = ops->release(ctx, c, p, got, 1);
  if (rc < 0) return rc;
  if (ops->served) ops->served(ctx, c, p->Offset, got, &comp);
  return 1;
}

// An initiator message: the mover offers (a read) or asks for (a write) a
// piece; the reply says how much of it the place takes.
int serveInitiator(mover_conn_t* c, const mover_place_ops_t* ops, void* ctx, const initiator_msg_t* init) {
  trace(ops, ctx, c, MOVER_TRACE_INITIATOR, init);
  const bool san3p = init->Type == MVRPROT_TYPE_SAN3P;
  if (init->Type != MVRPROT_TYPE_TCPIP && !(san3p && (ops->flags & MOVER_SAN3P))) {
    fail(ops, ctx, c, MOVER_STEP_BAD_TYPE, int(init->Type), nullptr);
    return -22;
  }
  // The reply is the message itself with the bytes the place takes; an
  // address message follows it, and a TCP/IP piece ends in the mover's
  // completion (a SAN3P piece in ours).
  initiator_msg_t reply = *init;
  reply.Flags = MVRPROT_ADDR_FOLLOWS | (san3p ? 0 : MVRPROT_COMP_REPLY) |
                ((ops->flags & MOVER_HOLD_RESOURCES) ? MVRPROT_HOLD_RESOURCES : 0);
  if (ops->flags & MOVER_CLEAR_DEVICE) reply.DevBlkSz = reply.DevBlkOff = reply.DevCRCAlgo = 0;
  mover_piece_t p;
  memset(&p, 0, sizeof p);
  p.Offset = init->Offset;
  p.Length = init->Length;
  p.initiator = 1;
  double t0 = now();
  int rc = ops->place(ctx, c, &p);
  c->overheadTime += now() - t0;
  if (rc < 0) return rc;
  if (p.count == 0 || p.count > p.Length) {
    fail(ops, ctx, c, MOVER_STEP_DATA, -22, &p);
    return giveBack(ops, ctx, c, &p, -22);
  }
  reply.Length = p.count;
  if (san3p) {
    rc = mvrprot_send_initmsg(c->controlSocket, &reply);
    if (rc < 0) {
      fail(ops, ctx, c, MOVER_STEP_SEND_INIT, rc, &p);
      return giveBack(ops, ctx, c, &p, rc);
    }
    return serveSan3p(c, ops, ctx, init, &p);
  }
  rc = dataListen(c, ops, ctx, &p);
  if (rc < 0) return giveBack(ops, ctx, c, &p, rc);
  // The reply and the address message go out in one send: the mover reads
  // them back to back.
  unsigned char out[MVRPROT_INITMSG_LEN + MVRPROT_IPADDR_LEN];
  reply.Delimiter = MVRPROT_DELIMITER;
  reply.CheckSum = mvrprot_initmsg_checksum(&reply);
  mvrprot_encode_initmsg(&reply, out);
  c->ipAddr.Delimiter = MVRPROT_DELIMITER;
  c->ipAddr.CheckSum = mvrprot_ipaddr_checksum(&c->ipAddr);
  if (mvrprot_encode_ipaddr(&c->ipAddr, out + MVRPROT_INITMSG_LEN) < 0) {
    fail(ops, ctx, c, MOVER_STEP_SEND_IPADDR, -22, &p);
    return giveBack(ops, ctx, c, &p, -22);
  }
  rc = sendVec(c->controlSocket, reinterpret_cast<const char*>(out), sizeof out, nullptr, 0, 0, false, 0);
  if (rc < 0) {
    fail(ops, ctx, c, MOVER_STEP_SEND_INIT, rc, &p);
    return giveBack(ops, ctx, c, &p, rc);
  }
  trace(ops, ctx, c, MOVER_TRACE_TCPIP);
  rc = dataConnection(c, ops, ctx, &p);
  if (rc < 0) return giveBack(ops, ctx, c, &p, rc);
  t0 = now();
  int64_t got = movePacket(c, ops, ctx, &p);
  c->waitNetTime += now() - t0;
  if (got < 0) {
    fail(ops, ctx, c, MOVER_STEP_DATA, int(got), &p);
    return giveBack(ops, ctx, c, &p, int(got));
  }
  p.moved = uint64_t(got);
  if ((ops->flags & MOVER_WHOLE_PIECE) && p.moved != p.count) {
    fail(ops, ctx, c, MOVER_STEP_DATA, -5, &p);
    return giveBack(ops, ctx, c, &p, -5);
  }
  bool released = false;
  if (c->direction == MOVER_SEND && (ops->flags & MOVER_RELEASE_ON_SEND)) {
    // The bytes are the kernel's now: the place goes back at once rather
    // than a round trip later.
    released = true;
    rc = ops->release(ctx, c, &p, p.moved, 1);
    if (rc < 0) return rc;
  }
  completion_msg_t comp;
  memset(&comp, 0, sizeof comp);
  t0 = now();
  {
    // Not sent before the mover has the whole packet: the wait goes first;
    // the read often takes the next message along.
    unsigned char cb[MVRPROT_COMPMSG_LEN];
    int64_t r = ctlRead(c, reinterpret_cast<char*>(cb), sizeof cb, c->compWait, true);
    rc = r == int64_t(sizeof cb) ? mvrprot_decode_compmsg(cb, &comp)
         : r == 0 || r == -ECONNRESET ? kConnectionLost
                                      : int(r);
  }
  c->mvrProtocolTime += now() - t0;
  if (rc < 0) {
    fail(ops, ctx, c, MOVER_STEP_RECV_COMP, rc, &p);
    return released ? rc : giveBack(ops, ctx, c, &p, rc);
  }
  // The mover's word counts only when it matches what arrived.
  rc = mvrprot_check_compmsg(&comp, p.moved);
  if (rc != 0) {
    fail(ops, ctx, c, MOVER_STEP_COMP_CHECK, rc, &p, &comp);
    return released ? rc : giveBack(ops, ctx, c, &p, rc);
  }
  if (!released) {
    rc = ops->release(ctx, c, &p, p.moved, 1);
    if (rc < 0) return rc;
  }
  if (ops->served) ops->served(ctx, c, p.Offset, p.moved, &comp);
  return 1;
}

}  // namespace

namespace {

bool waiting(int listenFd) {
  struct pollfd p = {listenFd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

struct serve_job {
  void (*serve)(mover_conn_t* c);
  mover_conn_t* c;
};

void runServe(void* arg) {
  serve_job j = *static_cast<serve_job*>(arg);
  delete static_cast<serve_job*>(arg);
  j.serve(j.c);
}

// The movers of one crowd (all that waited at once), accepted and started
// but not yet given threads: a crowd is counted whole before any of it is
// served, so that one too many for the caller starts no thread.
typedef std::vector<mover_conn_t*> crowd_t;

// Gives each mover of the crowd a thread of crew, or, once stopping() says
// so, closes it; either way the crowd is empty after.
void serveCrowd(crowd_t* crowd, mover_crew_t* crew, const mover_listen_ops_t* ops, void* ctx) {
  bool stop = !crowd->empty() && ops->stopping(ctx);
  for (mover_conn_t* c : *crowd) {
    if (!stop) {
      auto* j = new serve_job{ops->serve, c};
      int rc = mover_crew_start(crew, runServe, j);
      if (rc == 0) continue;
      delete j;
      if (ops->unserved) ops->unserved(ctx, c, rc);
    }
    closeFd(c, &c->controlSocket);
    ops->unclaim(ctx, c);
  }
  crowd->clear();
}

// A record for the next mover: claimed, or null once the caller no longer
// wants movers served (stopping, dropping, or given up waiting).
mover_conn_t* claimWaiting(crowd_t* crowd, mover_crew_t* crew, const mover_listen_ops_t* ops, void* ctx) {
  for (int first = 1;; first = 0) {
    mover_conn_t* c = ops->claim(ctx);
    if (c != nullptr) return c;
    // Records come free only as runs end: the crowd's are started first.
    serveCrowd(crowd, crew, ops, ctx);
    if (ops->stopping(ctx) || (ops->drop && ops->drop(ctx))) return nullptr;
    if (ops->full && ops->full(ctx, first)) return nullptr;
    mover_crew_wait(crew, 100);
  }
}

// Accepts the mover waiting on fd into a claimed record and adds it to the
// crowd: 1 when it was; 0 when it was refused, gone, kept by the caller
// (start() 1) or no record was had; -1 when the call ends.
int takeMover(int fd, crowd_t* crowd, mover_crew_t* crew, const mover_listen_ops_t* ops, void* ctx) {
  mover_conn_t* c = claimWaiting(crowd, crew, ops, ctx);
  if (c == nullptr) return 0;
  quor_sockaddr_t peer;
  memset(&peer, 0, sizeof peer);
  int sd = acceptChecked(fd, &peer, ops->caller, ops->refused != nullptr, c->nearRecvSpace);
  if (sd == kRefused && ops->refused) ops->refused(ctx, &peer);
  if (sd == kRefused && ops->trace) ops->trace(ctx, MOVER_LISTEN_REFUSED, &peer);
  if (sd < 0) {
    ops->unclaim(ctx, c);
    if (sd == -EAGAIN || sd == kRefused) return 0;
    return ops->failed && ops->failed(ctx, sd) ? 0 : -1;
  }
  if (ops->trace) ops->trace(ctx, MOVER_LISTEN_ACCEPTED, &peer);
  c->remoteAddr = peer;
  setFd(c, &c->controlSocket, sd);
  // Control messages are small and answered one by one: never held back
  // waiting for the peer's acknowledgement.
  int one = 1;
  setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int here = ops->start ? ops->start(ctx, c) : 0;
  if (here < 0) {
    closeFd(c, &c->controlSocket);
    ops->unclaim(ctx, c);
    return 0;
  }
  if (here == 0) crowd->push_back(c);
  return 1;
}

}  // namespace

int mover_listen_serve(const int* listenFds, int n, int wakeFd, mover_crew_t* crew,
                       const mover_listen_ops_t* ops, void* ctx) {
  const size_t nl = size_t(n > 0 ? n : 0);
  std::vector<struct pollfd> fds(nl + 2);
  for (size_t i = 0; i < nl; i++) fds[i] = {listenFds[i], POLLIN, 0};
  // A negative descriptor is ignored.
  struct pollfd& wake = fds[nl];
  struct pollfd& mine = fds[nl + 1];
  wake = {wakeFd, POLLIN, 0};
  while (!ops->stopping(ctx)) {
    mover_conn_t* here = ops->here ? ops->here(ctx) : nullptr;
    mine = {here ? here->controlSocket : -1, POLLIN, 0};
    int ready = poll(fds.data(), nfds_t(fds.size()), 250);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (ready == 0) {
      if (ops->idle) ops->idle(ctx);
      continue;
    }
    if (mine.revents) {
      ops->serve_here(ctx, here);
      if (--ready == 0) continue;
    }
    if (wake.revents) {
      uint64_t v;
      ssize_t r = read(wakeFd, &v, sizeof v);
      (void)r;
      if (--ready == 0) continue;
    }
    if (ops->trace) ops->trace(ctx, MOVER_LISTEN_READY, nullptr);
    for (int i = 0; i < n; i++) {
      // A listen socket shut down shows no POLLIN: its accept fails, and
      // failed() hears of it.
      if (!fds[size_t(i)].revents) continue;
      if (ops->drop && ops->drop(ctx)) {
        quor_sockaddr_t peer;
        int sd = acceptChecked(listenFds[i], &peer, ops->caller, ops->refused != nullptr);
        if (sd == kRefused && ops->refused) ops->refused(ctx, &peer);
        if (sd >= 0) close(sd);
        continue;
      }
      // Every mover already waiting is taken at once, so that a crowd is
      // counted as it comes.
      crowd_t crowd;
      int taken;
      do taken = takeMover(listenFds[i], &crowd, crew, ops, ctx);
      while (taken > 0 && waiting(listenFds[i]));
      serveCrowd(&crowd, crew, ops, ctx);
      if (taken < 0) return 0;
    }
  }
  return 0;
}

void mover_cover_add(mover_cover_t* c, uint64_t off, uint64_t len) {
  if (len == 0) return;
  uint64_t start = off, end = off + len;
  auto it = c->ranges.upper_bound(start);
  if (it != c->ranges.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= start) it = prev;
  }
  // Swallow every range that touches [start, end).
  while (it != c->ranges.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    c->total -= it->second - it->first;
    it = c->ranges.erase(it);
  }
  c->ranges.emplace(start, end);
  c->total += end - start;
}

uint64_t mover_cover_prefix(const mover_cover_t* c) {
  if (c->ranges.empty() || c->ranges.begin()->first != 0) return 0;
  return c->ranges.begin()->second;
}

int64_t mover_read_raw(int fd, char* dst, uint64_t len, int sec) {
  uint64_t got = 0;
  while (got < len) {
    ssize_t n = recv(fd, dst + got, len - got, MSG_DONTWAIT);
    if (n > 0) {
      got += uint64_t(n);
    } else if (n == 0) {
      return 0;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int w = waitFor(fd, POLLIN, sec);
      if (w < 0) return w;
    } else if (errno != EINTR) {
      return -errno;
    }
  }
  return int64_t(len);
}

void mover_conn_init(mover_conn_t* c, int controlSocket, int direction, uint64_t xferId) {
  memset(c, 0, sizeof *c);
  c->controlSocket = controlSocket;
  c->listenSocket = c->transferSocket = -1;
  c->sendSizeFd = -1;
  c->direction = direction;
  c->xferId = xferId;
}

namespace {

int serveMsg(mover_conn_t* c, const mover_place_ops_t* ops, void* ctx, bool look) {
  initiator_msg_t init;
  pdata_hdr_t hdr;
  double t0 = now();
  int rc = recvMsg(c, &init, &hdr, look);
  c->mvrProtocolTime += now() - t0;
  if (rc == kNothingYet) return rc;
  trace(ops, ctx, c, MOVER_TRACE_RECEIVED, nullptr, rc);
  if (rc == -2 && (ops->flags & MOVER_DATA_ONLY)) rc = -22;
  if (rc < 0) {
    fail(ops, ctx, c, MOVER_STEP_RECV_MSG, rc, nullptr);
    return rc;
  }
  if (rc == 0) {
    trace(ops, ctx, c, MOVER_TRACE_CLOSED);
    return 0;
  }
  if (rc == PDATA_HDR_LEN) return serveData(c, ops, ctx, &hdr);
  if (ops->flags & MOVER_DATA_ONLY) {
    fail(ops, ctx, c, MOVER_STEP_RECV_MSG, -22, nullptr);
    return -22;
  }
  return serveInitiator(c, ops, ctx, &init);
}

}  // namespace

int mover_conn_serve_msg(mover_conn_t* c, const mover_place_ops_t* ops, void* ctx) {
  return serveMsg(c, ops, ctx, false);
}

int mover_conn_serve(mover_conn_t* c, const mover_place_ops_t* ops, void* ctx) {
  // A mover streaming pieces has the next header queued by the time one is
  // served: it is read at once, and the poll is left for a quiet socket.
  bool look = false;
  c->readAhead = 1;
  for (;;) {
    int n = 1;
    if (!look && aheadEmpty(c)) {
      // Sliced, so that a mover that keeps an idle connection open cannot
      // hold the end of a stopped transfer.
      struct pollfd p = {c->controlSocket, POLLIN, 0};
      n = poll(&p, 1, 250);
      if (n < 0 && errno != EINTR) {
        int rc = -errno;
        fail(ops, ctx, c, MOVER_STEP_RECV_MSG, rc, nullptr);
        return rc;
      }
    }
    if (stopping(ops, ctx, n <= 0)) return MOVER_STOPPED;
    if (n <= 0) continue;
    int rc = serveMsg(c, ops, ctx, look);
    look = rc != kNothingYet;
    if (rc == kNothingYet) continue;
    if (rc <= 0) return rc;
  }
}

void mover_conn_close(mover_conn_t* c) {
  if (c->transferSocket == c->controlSocket) {
    fd_hold hold(c->fdLock);
    c->transferSocket = -1;
  }
  closeFd(c, &c->transferSocket);
  closeFd(c, &c->listenSocket);
  closeFd(c, &c->controlSocket);
}

int mover_near_recv_space(int direction, int streams) {
  return direction == MOVER_RECEIVE && streams > 1 ? QUOR_NEAR_RECVSPACE : 0;
}

int mover_conn_write_size(mover_conn_t* c) {
  if (c->writeSize != 0) return c->writeSize;
  if (c->sendSizeFd != c->transferSocket) {
    int ws = quorcfgx_NetoptDataWriteSize(c->transferSocket);
    c->sendSize = ws > 0 ? ws : -1;
    c->sendSizeFd = c->transferSocket;
  }
  return c->sendSize;
}
