// A file opened with a direct data connection (quor_OpenX) and a few
// direct reads and writes on it (quor_ReadX, quor_WriteX in their two
// phases, quor_Read and quor_Write, quor_Close), against a gateway that
// answers as the input's plan says: the open's code and data address (its
// own with the port of a listener, the all-zero address, or a port that
// refuses), the control byte (sent, or the connection closed first), and
// for each request how many bytes move (all, fewer and the connection
// closed, more) and the reply's code.
//
// What the calls promise, checked whatever the gateway does:
// - a data phase never moves more than it asked for, nor more than its
//   request has left; a read's bytes are the connection's, in order; the
//   gateway gets the write's bytes, in order;
// - a read's end-of-file flag is set exactly when fewer bytes came than
//   asked;
// - a phase that collects its request's reply returns the reply's negative
//   code instead of its count;
// - nothing of a file is left open once it is closed: no descriptor, no
//   entry.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "fuzz_plan.h"
#include "fuzz_support.h"
#include "gateway_peer.h"
#include "msg_files.h"
#include "quor_files.h"
#include "quorclntaddr.h"

namespace {

#define CODEC(f) reinterpret_cast<xdrproc_t>(f)

constexpr uint32_t kRequestPhase = 0x80000000u;
constexpr int kMaxOps = 8;

// The byte at a position of a stream: the gateway's reads, the client's
// writes (each phase its own stretch of it).
uint8_t streamByte(uint64_t pos) { return uint8_t((pos * 2654435761u) >> 11); }

// Whether each piece, in order, lies whole in stream at or after where the
// one before it was found: what one side got is the other side's, in order.
bool inOrder(const std::vector<std::string>& pieces, const std::string& stream) {
  size_t at = 0;
  for (const std::string& piece : pieces) {
    size_t found = stream.find(piece, at);
    if (found == std::string::npos) return false;
    at = found + piece.size();
  }
  return true;
}

// A data phase goes the open request's way (a read's without one).
enum Op { kReadRequest, kWriteRequest, kData, kRead, kWrite, kClose, kOps };

struct Step {
  Op op;
  uint32_t count;
};

// What the gateway does with one request of its data connection.
struct Move {
  int how;        // 0, 1: the count asked; 2: fewer, then the connection closed; 3: more
  uint32_t more;  // fewer: count % asked; more: asked + 1 + more % 64
  int8_t code;    // the reply: the count (0 or above), else this code
};

struct Plan {
  int oflag;
  uint32_t xflags;
  int8_t openCode;  // 0 or above: the gateway's descriptor
  bool openNoBody, zeroAddress, refusingPort, closeBeforeByte;
  std::vector<Step> steps;
  Move moves[kMaxOps];
  int8_t closeCode;
};

Plan readPlan(fuzz_plan& in) {
  Plan p{};
  uint8_t a = in.u8();
  p.oflag = (a & 1 ? O_WRONLY : 0) | (a & 2 ? O_RDWR : 0) | (a & 4 ? O_CREAT : 0);
  p.openNoBody = a & 8;
  p.zeroAddress = a & 16;
  p.refusingPort = a & 32;
  p.closeBeforeByte = a & 64;
  p.xflags = in.u8();
  p.openCode = int8_t(in.u8());
  int n = 1 + in.u8() % kMaxOps;
  for (int i = 0; i < n; i++) {
    uint8_t op = in.u8();
    p.steps.push_back({Op(op % kOps), uint32_t(in.u16() % 20000)});
  }
  for (Move& m : p.moves) {
    uint8_t b = in.u8();
    m.how = b & 3;
    m.more = in.u16();
    m.code = int8_t(in.u8());
  }
  p.closeCode = int8_t(in.u8());
  return p;
}

struct Run {
  const Plan* p;
  std::atomic<int> clientDone{0};
  int listenFd = -1;
  int refusingPort = 0;
  // The gateway's side of the data connection: the bytes it sent and
  // those it received.
  std::string sent;
  std::string received;
};

bool waitFor(Run* r, int fd, short events) {
  for (int i = 0; i < 1000; i++) {
    struct pollfd p = {fd, events, 0};
    if (poll(&p, 1, 5) > 0) return true;
    if (r->clientDone.load()) return false;
  }
  return false;
}

quor_sockaddr_t loopback(int port) {
  quor_sockaddr_t a;
  memset(&a, 0, sizeof a);
  auto* in = reinterpret_cast<struct sockaddr_in*>(&a.hs_addr);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in->sin_port = htons(uint16_t(port));
  a.hs_addrlen = sizeof(struct sockaddr_in);
  return a;
}

int localPort(int fd) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  FUZZ_CHECK(getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len) == 0);
  return ntohs(a.sin_port);
}

// Sends n bytes of the read stream; false once the client is gone.
bool sendBytes(Run* r, int fd, uint64_t n) {
  char buf[4096];
  while (n > 0) {
    size_t k = size_t(std::min<uint64_t>(n, sizeof buf));
    for (size_t i = 0; i < k; i++) buf[i] = char(streamByte(r->sent.size() + i));
    ssize_t w = send(fd, buf, k, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      r->sent.append(buf, size_t(w));
      n -= uint64_t(w);
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EINTR) && waitFor(r, fd, POLLOUT)) continue;
    return false;
  }
  return true;
}

// Takes up to n bytes of the write stream; fewer when the client closes.
void receiveBytes(Run* r, int fd, uint64_t n) {
  char buf[4096];
  while (n > 0) {
    ssize_t k = recv(fd, buf, size_t(std::min<uint64_t>(n, sizeof buf)), MSG_DONTWAIT);
    if (k > 0) {
      r->received.append(buf, size_t(k));
      n -= uint64_t(k);
      continue;
    }
    if (k < 0 && (errno == EAGAIN || errno == EINTR) && waitFor(r, fd, POLLIN)) continue;
    return;
  }
}

void gateway(Run* r, int ctl) {
  const Plan& p = *r->p;
  fuzz_gw gw(ctl);
  int data = -1;
  int moves = 0;
  for (;;) {
    api_msghdr_t h;
    // Every request this client makes has a body.
    union {
      api_quor_OpenX_req_t open;
      api_quor_xio_req_t xio;
      api_quor_Close_req_t close;
    } req;
    memset(&req, 0, sizeof req);
    xdrproc_t codec = nullptr;
    if (gw.header(&h) != 0 || !(h.msgFlags & API_MSGF_BODY)) break;
    switch (h.function) {
      case QEL_FN_CORE_OpenX:
        codec = CODEC(qel_xdr_api_quor_OpenX_req_t);
        break;
      case QEL_FN_CORE_ReadX:
      case QEL_FN_CORE_WriteX:
        codec = CODEC(qel_xdr_api_quor_ReadX_req_t);
        break;
      case QEL_FN_CORE_Close:
        codec = CODEC(qel_xdr_api_quor_Close_req_t);
        break;
      default:
        break;
    }
    if (codec == nullptr || gw.body(codec, &req) != 0) break;
    if (h.function == QEL_FN_CORE_OpenX) {
      xdr_free(codec, reinterpret_cast<char*>(&req));
      api_quor_OpenX_rply_t ans;
      memset(&ans, 0, sizeof ans);
      int port = p.refusingPort ? r->refusingPort : localPort(r->listenFd);
      if (!p.zeroAddress) ans.connectaddr = loopback(port);
      ans.dataport = uint16_t(port);
      int32_t code = p.openCode;
      gw.reply(h, code, p.openNoBody ? nullptr : CODEC(qel_xdr_api_quor_OpenX_rply_t),
               p.openNoBody ? nullptr : &ans);
      // Only a client told the listener's port connects.
      if (code < 0 || p.openNoBody || p.refusingPort || data >= 0) continue;
      if (!waitFor(r, r->listenFd, POLLIN)) continue;
      data = accept4(r->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (data < 0) continue;
      if (p.closeBeforeByte) {
        close(data);
        data = -1;
      } else {
        char flag = 'x';
        send(data, &flag, 1, MSG_NOSIGNAL);
      }
    } else if (h.function == QEL_FN_CORE_Close) {
      if (data >= 0) close(data);
      data = -1;
      gw.reply(h, p.closeCode < 0 ? p.closeCode : 0);
    } else {
      const Move& m = p.moves[moves++ % kMaxOps];
      const bool read = h.function == QEL_FN_CORE_ReadX;
      uint64_t asked = req.xio.Nbyte;
      // A write's extra bytes would never come: it takes what was asked.
      uint64_t n = m.how == 2 ? (asked ? m.more % asked : 0) : m.how == 3 && read ? asked + 1 + m.more % 64 : asked;
      bool whole = data >= 0;
      if (data >= 0) {
        if (read) {
          whole = sendBytes(r, data, n);
        } else {
          size_t before = r->received.size();
          receiveBytes(r, data, n);
          whole = r->received.size() - before == asked;
        }
        if (m.how == 2) {
          close(data);
          data = -1;
        }
      }
      // The reply carries no count the client could check a write against:
      // a gateway that kept fewer bytes than were written says it failed.
      int32_t code = m.code < 0 ? m.code : int32_t(n);
      if (!read && !whole && code >= 0) code = -5;
      gw.reply(h, code);
    }
  }
  if (data >= 0) close(data);
  gw.end();
}

fuzz_worker* gatewayThread() {
  static fuzz_worker* w = new fuzz_worker;  // kept for the process's life
  return w;
}

int refusing = 0;

std::vector<std::pair<std::string, std::string>> seeds();

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_plan_seeds(seeds());
  fuzz_peer_setup();
  gatewayThread();
  // A port nobody listens on, for answers that name it.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  quor_sockaddr_t a = loopback(0);
  FUZZ_CHECK(bind(s, reinterpret_cast<struct sockaddr*>(&a.hs_addr), a.hs_addrlen) == 0);
  refusing = localPort(s);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;
  fuzz_plan in(data, size);
  const Plan p = readPlan(in);
  const int fdsBefore = fuzz_open_fds();

  Run r;
  r.p = &p;
  r.refusingPort = refusing;
  r.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  quor_sockaddr_t la = loopback(0);
  FUZZ_CHECK(bind(r.listenFd, reinterpret_cast<struct sockaddr*>(&la.hs_addr), la.hs_addrlen) == 0);
  FUZZ_CHECK(listen(r.listenFd, 4) == 0);

  int ctl = fuzz_peer_open();
  // The all-zero answer means the gateway's own address.
  fuzz_peer_conn()->server_addr = loopback(0);
  fuzz_worker* w = gatewayThread();
  w->start([&r, ctl] { gateway(&r, ctl); });

  int fd = quor_OpenX(p.xflags, "/direct/file", p.oflag, 0644, nullptr, nullptr, nullptr);
  // What the client's phases moved (each successful one's bytes; a write's
  // only once its request's reply confirmed them), and what its open
  // request has left.
  std::vector<std::string> reads, writes, pendingWrites;
  uint64_t offered = 1u << 20;  // where the next write's bytes start in the write stream
  bool readOpen = false, writeOpen = false;
  uint64_t left = 0;
  bool closed = false;
  std::vector<char> buf;
  for (const Step& s : p.steps) {
    if (fd < 0 || closed) break;
    buf.assign(s.count, 0);
    const bool read = s.op == kReadRequest || s.op == kRead || (s.op == kData && !writeOpen);
    if (!read) {
      for (uint32_t i = 0; i < s.count; i++) buf[i] = char(streamByte(offered + i));
      offered += s.count;
    }
    int eof = -1;
    int64_t rc = 0;
    switch (s.op) {
      case kReadRequest:
      case kWriteRequest: {
        rc = read ? quor_ReadX(kRequestPhase | p.xflags, fd, nullptr, s.count, &eof)
                  : quor_WriteX(kRequestPhase | p.xflags, fd, nullptr, s.count);
        if (s.count == 0) FUZZ_CHECK(rc == 0);
        if (readOpen || writeOpen) {
          if (s.count > 0) FUZZ_CHECK(rc == -16);
        } else if (rc == 0 && s.count > 0) {
          (read ? readOpen : writeOpen) = true;
          left = s.count;
        }
        break;
      }
      case kData: {
        rc = read ? quor_ReadX(0, fd, buf.data(), s.count, &eof) : quor_WriteX(0, fd, buf.data(), s.count);
        if (s.count == 0) {
          FUZZ_CHECK(rc == 0);
          break;
        }
        if (!readOpen && !writeOpen) {
          FUZZ_CHECK(rc == -16);
          break;
        }
        uint64_t want = std::min<uint64_t>(s.count, left);
        FUZZ_CHECK(rc <= int64_t(want));
        if (rc >= 0) {
          if (read) FUZZ_CHECK(eof == (uint64_t(rc) < want ? 1 : 0));
          (read ? reads : pendingWrites).emplace_back(buf.data(), size_t(rc));
          left -= uint64_t(rc);
          if (uint64_t(rc) < want || left == 0) {
            // The phase that collected the reply: the request went well.
            writes.insert(writes.end(), pendingWrites.begin(), pendingWrites.end());
            pendingWrites.clear();
            readOpen = writeOpen = false;
          }
        } else {
          pendingWrites.clear();
          readOpen = writeOpen = false;
        }
        break;
      }
      case kRead:
      case kWrite: {
        if (readOpen || writeOpen) break;  // the file's request is still open
        rc = read ? quor_Read(fd, buf.data(), s.count) : quor_Write(fd, buf.data(), s.count);
        FUZZ_CHECK(rc <= int64_t(s.count));
        if (rc > 0) (read ? reads : writes).emplace_back(buf.data(), size_t(rc));
        break;
      }
      case kClose:
        // A close ends the open request (its reply collected) whatever it
        // answers itself.
        pendingWrites.clear();
        readOpen = writeOpen = false;
        rc = quor_Close(fd);
        // Kept for the caller's retry only when the gateway could not close.
        closed = rc != -5;
        break;
      default:
        break;
    }
  }
  r.clientDone = 1;
  fuzz_peer_close();
  w->finish();
  close(ctl);
  close(r.listenFd);
  FUZZ_CHECK(inOrder(reads, r.sent));
  FUZZ_CHECK(inOrder(writes, r.received));

  // A file still open belongs to a session that is gone: a close on the
  // next one only lets go of it.
  if (fd >= 0 && !closed) {
    int again = fuzz_peer_open();
    FUZZ_CHECK(quor_Close(fd) == 0);
    fuzz_peer_close();
    close(again);
  }
  if (fd >= 0) FUZZ_CHECK(qelapi_io_lookup(fd) == nullptr && qelapi_Filelist[fd].state == 0);
  FUZZ_CHECK(fuzz_open_fds() == fdsBefore);
  return 0;
}

namespace {

std::string plan(uint8_t a, int8_t openCode, std::vector<Step> steps, std::vector<Move> moves = {},
                 int8_t closeCode = 0) {
  fuzz_plan_out o;
  o.u8(a).u8(0).u8(uint8_t(openCode)).u8(uint8_t(steps.size() - 1));
  for (const Step& s : steps) o.u8(uint8_t(s.op)).u16(uint16_t(s.count));
  moves.resize(kMaxOps, Move{0, 0, 0});
  for (const Move& m : moves) o.u8(uint8_t(m.how)).u16(uint16_t(m.more)).u8(uint8_t(m.code));
  o.u8(uint8_t(closeCode));
  return o.str();
}

std::vector<std::pair<std::string, std::string>> seeds() {
  return {
      {"read-in-two-phases", plan(0, 3, {{kReadRequest, 100}, {kData, 60}, {kData, 40}, {kClose, 0}})},
      {"write-in-two-phases", plan(1, 3, {{kWriteRequest, 9000}, {kData, 5000}, {kData, 4000}, {kClose, 0}})},
      {"read-and-write-whole", plan(2, 5, {{kRead, 7000}, {kWrite, 3000}, {kRead, 10}, {kClose, 0}})},
      {"zero-address", plan(16, 1, {{kRead, 100}, {kClose, 0}})},
      {"refusing-port", plan(32, 1, {{kRead, 100}})},
      {"closed-before-the-control-byte", plan(64, 1, {{kRead, 100}})},
      {"open-refused", plan(0, -13, {{kRead, 100}})},
      {"open-answer-without-body", plan(8, 2, {{kRead, 100}})},
      {"read-short-then-closed", plan(0, 3, {{kReadRequest, 100}, {kData, 100}, {kRead, 50}}, {{2, 30, 0}})},
      {"read-gets-more", plan(0, 3, {{kRead, 100}, {kRead, 100}, {kClose, 0}}, {{3, 20, 0}})},
      {"read-reply-fails", plan(0, 3, {{kReadRequest, 100}, {kData, 100}, {kClose, 0}}, {{0, 0, -5}})},
      {"write-cut-short", plan(1, 3, {{kWriteRequest, 9000}, {kData, 9000}, {kClose, 0}}, {{2, 1000, 0}})},
      {"second-request-refused", plan(0, 3, {{kReadRequest, 10}, {kWriteRequest, 10}, {kData, 10}})},
      {"close-fails", plan(0, 3, {{kRead, 10}, {kClose, 0}}, {}, -5)},
      {"request-left-open", plan(0, 3, {{kReadRequest, 100}, {kData, 10}})},
  };
}

}  // namespace
