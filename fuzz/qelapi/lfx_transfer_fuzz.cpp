// One lfx transfer (lfx_Transfer) against a gateway that answers as the
// input's plan says: the init answer (its code, status, inline data and its
// length, the addresses and pool ids of client-connect mode), the data
// connection (made or not, how many bytes it carries, kept or closed), the
// completion (code, body, status, count) and the stat of a put's file.
// The local side, the program's, has its faults too (a write failing with
// EIO or ENOSPC once, short writes, a read error, a stop).
//
// What the engine promises, checked whatever the gateway says:
// - local bytes land only where they belong and are the gateway's bytes
//   (get), and the gateway gets the source's bytes (put), in order;
// - a success moved the whole range: the sink holds every byte the gateway
//   sent for it and the completion counts them, or the gateway was told all
//   of it and claims all of it; the result's count is the gateway's;
// - a failure is reported through the program (unless the program stopped
//   the transfer itself) and leaves no socket in the pool;
// - every chunk taken is given back, and the transfer leaves no descriptor
//   open beyond the pooled sockets.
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
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fuzz_plan.h"
#include "fuzz_support.h"
#include "gateway_peer.h"
#include "lfx_engine.h"
#include "msg_lfx.h"
#include "quor_api_msgdefs.h"

namespace {

#define CODEC(f) reinterpret_cast<xdrproc_t>(f)

// The byte at a position of the local source or of the gateway's file.
uint8_t pat(uint64_t pos) { return uint8_t((pos * 2654435761u) >> 13); }

bool patterned(const std::string& s, uint64_t from) {
  for (size_t i = 0; i < s.size(); i++)
    if (uint8_t(s[i]) != pat(from + i)) return false;
  return true;
}

std::string patternOf(uint64_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char(pat(from + i));
  return s;
}

enum LocalFault { kNone, kWriteEio, kWriteNospc, kShortWrites, kReadError, kStop, kFaults };

struct Plan {
  // The transfer.
  bool put, clientConnect, inlineOk, openEnded, restart, altOps, positiveOk, refusePeer;
  uint32_t xferLength;
  uint64_t srcOffset, sinkOffset, localPos;
  uint64_t inlineLimit;
  uint32_t bufSize;
  int debugLevel;
  int fault;
  uint64_t sourceLength;  // bytes the put's source has from localPos
  bool fileSizeWhole;     // a put's fileSize is its length
  int poolCount;
  uint32_t firstId;
  uint32_t poolIds[3];
  // The gateway.
  int32_t initCode;
  bool initNoBody, replyInline, inlineOff, noConnect, closeAfter, compNoBody, compOff, statOff;
  uint32_t inlineLen;
  int32_t initStatus;
  int addrCount;
  bool addrPre[4];
  uint32_t addrId[4];
  int dataMode;
  uint32_t dataAmount;
  int32_t compCode, compStatus;
  int16_t compDelta;
  int32_t statCode;
  int16_t statDelta;
};

int32_t code(int8_t v) { return v >= 0 ? 0 : v; }

Plan readPlan(fuzz_plan& in) {
  Plan p{};
  uint8_t a = in.u8();
  p.put = a & 1;
  p.clientConnect = a & 2;
  p.inlineOk = a & 4;
  p.openEnded = p.put && (a & 8);
  p.restart = a & 16;
  p.altOps = a & 32;
  p.positiveOk = a & 64;
  p.refusePeer = a & 128;
  p.xferLength = in.u16();
  p.srcOffset = in.u8();
  p.sinkOffset = in.u8();
  p.localPos = in.u8();
  p.inlineLimit = in.u16();
  p.bufSize = 4096u * (1 + in.u8() % 4);
  uint8_t d = in.u8();
  p.debugLevel = d & 3;
  p.fault = (d >> 2) % kFaults;
  p.sourceLength = uint64_t(std::max<int64_t>(0, int64_t(p.xferLength) + int8_t(in.u8())));
  uint8_t pool = in.u8();
  p.fileSizeWhole = !(pool & 0x80);
  p.poolCount = pool & 3;
  p.firstId = (pool >> 2) & 0x1f;
  for (int i = 0; i < p.poolCount; i++) p.poolIds[i] = 1 + in.u8();
  p.initCode = code(int8_t(in.u8()));
  uint8_t b = in.u8();
  p.initNoBody = b & 1;
  p.replyInline = b & 2;
  p.inlineOff = b & 4;
  p.noConnect = b & 8;
  p.closeAfter = b & 16;
  p.compNoBody = b & 32;
  p.compOff = b & 64;
  p.statOff = b & 128;
  p.inlineLen = in.u16();
  p.initStatus = int8_t(in.u8());
  p.addrCount = in.u8() % 5;
  for (int i = 0; i < p.addrCount; i++) {
    uint8_t e = in.u8();
    p.addrPre[i] = e & 1;
    p.addrId[i] = e >> 1;
  }
  p.dataMode = in.u8() % 4;
  p.dataAmount = in.u16();
  p.compCode = code(int8_t(in.u8()));
  p.compStatus = int8_t(in.u8());
  p.compDelta = int16_t(in.u16());
  p.statCode = code(int8_t(in.u8()));
  p.statDelta = int16_t(in.u16());
  return p;
}

bool statusOk(const Plan& p, int s) { return s == 0 || (p.positiveOk && s > 0); }

// ---- what both sides share during a run ----

struct Run {
  const Plan* p;
  // The local side (the engine's threads call in).
  std::mutex m;
  std::string source;
  std::string sink;
  bool misplaced = false;
  int faultsLeft = 1;
  uint64_t chunkAt = 0;
  int chunksOut = 0;
  bool programStopped = false;  // stopped(), a take or a consume said no
  std::atomic<int> aborted{0};
  std::atomic<int> reports{0};
  std::atomic<uint64_t> moved{0};
  std::atomic<uint64_t> arrived{0};
  std::atomic<int> clientDone{0};
  // The gateway's side.
  std::map<uint32_t, int> poolPeers;  // pool id: the gateway's end
  int listenFd = -1;                  // client-connect mode
  quor_sockaddr_t listenAddr{};
  std::vector<int> gwFds;
  // What the gateway saw and said.
  bool gotInit = false;
  uint32_t reqFlags = 0;
  uint64_t reqLength = 0;
  std::string reqInline;
  bool replied = false, replyBody = false;
  uint32_t replyFlags = 0;
  uint64_t replyFileSize = 0;
  std::string replyData;
  int32_t replyStatus = 0;
  bool dataPhase = false;
  std::string sent, received;
  bool compSent = false;
  int32_t compStatus = 0;
  uint64_t compBytes = 0;
  bool statSent = false;
  uint64_t statSize = 0;
};

bool stop(Run* r) { return r->aborted.load() != 0 || r->clientDone.load() != 0; }

// ---- the local side ----

int64_t localRead(void* ctx, char* buf, size_t len, uint64_t pos) {
  Run* r = static_cast<Run*>(ctx);
  std::lock_guard<std::mutex> hold(r->m);
  if (r->p->fault == kReadError && r->faultsLeft-- > 0) return -EIO;
  if (pos < r->p->localPos) {
    r->misplaced = true;
    return -EINVAL;
  }
  uint64_t at = pos - r->p->localPos;
  if (at >= r->source.size()) return 0;
  size_t n = size_t(std::min<uint64_t>(len, r->source.size() - at));
  memcpy(buf, r->source.data() + at, n);
  return int64_t(n);
}

int localTake(void* ctx, lfx_chunk_t* chunk) {
  Run* r = static_cast<Run*>(ctx);
  std::lock_guard<std::mutex> hold(r->m);
  if ((r->p->fault == kReadError && r->faultsLeft-- > 0) || r->chunkAt >= r->source.size()) {
    r->programStopped = true;
    return -1;
  }
  uint32_t n = uint32_t(std::min<uint64_t>(3000, r->source.size() - r->chunkAt));
  chunk->data = static_cast<char*>(malloc(n));
  FUZZ_CHECK(chunk->data != nullptr);
  memcpy(chunk->data, r->source.data() + r->chunkAt, n);
  chunk->length = n;
  chunk->offset = r->p->localPos + r->chunkAt;
  chunk->handle = chunk->data;
  r->chunkAt += n;
  r->chunksOut++;
  return 0;
}

void localGive(void* ctx, lfx_chunk_t* chunk) {
  Run* r = static_cast<Run*>(ctx);
  std::lock_guard<std::mutex> hold(r->m);
  FUZZ_CHECK(chunk->handle == chunk->data && chunk->data != nullptr);
  free(chunk->data);
  chunk->data = nullptr;
  r->chunksOut--;
}

// Bytes must come in order, each where the last one ended.
bool place(Run* r, const char* buf, size_t len, uint64_t pos) {
  if (pos != r->p->localPos + r->sink.size()) {
    r->misplaced = true;
    return false;
  }
  r->sink.append(buf, len);
  return true;
}

int64_t localWrite(void* ctx, const char* buf, size_t len, uint64_t pos) {
  Run* r = static_cast<Run*>(ctx);
  std::lock_guard<std::mutex> hold(r->m);
  if (r->p->fault == kWriteEio && r->faultsLeft-- > 0) return -EIO;
  if (r->p->fault == kWriteNospc && r->faultsLeft-- > 0) return -ENOSPC;
  if (r->p->fault == kShortWrites && len > 1) len = (len + 1) / 2;
  if (!place(r, buf, len, pos)) return -EINVAL;
  return int64_t(len);
}

int localConsume(void* ctx, const char* buf, uint32_t len, uint64_t pos) {
  Run* r = static_cast<Run*>(ctx);
  std::lock_guard<std::mutex> hold(r->m);
  if ((r->p->fault == kWriteEio && r->faultsLeft-- > 0) || !place(r, buf, len, pos)) {
    r->programStopped = true;
    return -1;
  }
  return 0;
}

int localReposition(void* ctx, uint64_t pos) {
  Run* r = static_cast<Run*>(ctx);
  std::lock_guard<std::mutex> hold(r->m);
  // Nothing of a failed write stays: the next one goes where it would have.
  if (pos != r->p->localPos + r->sink.size()) r->misplaced = true;
  return 0;
}

void localMoved(void* ctx, uint64_t n) { static_cast<Run*>(ctx)->moved += n; }
void localArrived(void* ctx, uint64_t n) { static_cast<Run*>(ctx)->arrived += n; }

int localStopped(void* ctx) {
  Run* r = static_cast<Run*>(ctx);
  if (r->p->fault != kStop || r->moved.load() + r->arrived.load() == 0) return 0;
  std::lock_guard<std::mutex> hold(r->m);
  r->programStopped = true;
  return 1;
}

void localAborting(void* ctx) { static_cast<Run*>(ctx)->aborted++; }

const lfx_local_ops_t kWriteOps = {localRead,   nullptr,    nullptr,       localWrite,    nullptr,
                                   localReposition, localMoved, localStopped, localAborting, localArrived};
const lfx_local_ops_t kAltOps = {nullptr,         localTake,  localGive,     nullptr,       localConsume,
                                 localReposition, localMoved, localStopped, localAborting, localArrived};

// ---- the program ----

void report(void* ctx, int, const char*) { static_cast<Run*>(ctx)->reports++; }
void errorOut(void* ctx, const char*) { static_cast<Run*>(ctx)->reports++; }
void debugOut(void*, const char*) {}
int debugLevel(void* ctx) { return static_cast<Run*>(ctx)->p->debugLevel; }
const char* errorText(void*, int, const char*, const char*) { return "failed\n"; }
int allowPeer(void* ctx, const quor_sockaddr_t*) { return !static_cast<Run*>(ctx)->p->refusePeer; }
void refused(void*, const quor_sockaddr_t*) {}

void fnText(char* b, size_t s, const char* f, int e) { snprintf(b, s, "%s %d\n", f, e); }

lfx_program_t program(bool commas, bool positiveOk) {
  lfx_program_t P{};
  P.positiveStatusOk = positiveOk;
  P.setupText = fnText;
  P.buffersText = [](char* b, size_t s, const char* f, int e, int i) { snprintf(b, s, "%s %d %d\n", f, e, i); };
  P.allocText = [](char* b, size_t s, int n, const char* k) { snprintf(b, s, "%d %s\n", n, k); };
  P.allocTries = 1;
  P.launchText = fnText;
  P.selectText = [](char* b, size_t s, const char* f, int e, int n, int k) {
    snprintf(b, s, "%s %d %d %d\n", f, e, n, k);
  };
  P.acceptText = [](char* b, size_t s, const char* f, int e, int fd, int k) {
    snprintf(b, s, "%s %d %d %d\n", f, e, fd, k);
  };
  P.allConnectedText = [](char* b, size_t s, int k) { snprintf(b, s, "%d\n", k); };
  P.acceptTimeoutText = [](char* b, size_t s, int n, int k) { snprintf(b, s, "%d %d\n", n, k); };
  P.acceptAbortText = P.allConnectedText;
  P.readyCountText = P.acceptTimeoutText;
  P.readyFdText = P.acceptTimeoutText;
  P.acceptedText = [](char* b, size_t s, int l, int fd, int k) { snprintf(b, s, "%d %d %d\n", l, fd, k); };
  P.acceptDebugLevel = 2;
  // A hundred of the library's one-second ticks, which the target runs a
  // thousand times faster.
  P.acceptTicks = 100;
  P.eofText = [](char* b, size_t s, const char* f) { snprintf(b, s, "%s\n", f); };
  P.fillText = [](char* b, size_t s, const char* f, int n, uint64_t o) {
    snprintf(b, s, "%s %d %llu\n", f, n, (unsigned long long)o);
  };
  P.drainText = P.fillText;
  if (commas) {
    // The program's own words for these; otherwise the engine's.
    P.readErrorText = [](char* b, size_t s, const char* f, int e, int n, const char* o) {
      snprintf(b, s, "%s %d %d %s\n", f, e, n, o);
    };
    P.shortFileText = [](char* b, size_t s, const char* p, const char* at, const char* end) {
      snprintf(b, s, "%s %s %s\n", p, at, end);
    };
    P.inlineWriteText = [](char* b, size_t s, const char* f, int e, const char* p) {
      snprintf(b, s, "%s %d %s\n", f, e, p);
    };
    P.initFailedText = [](char* b, size_t s, const char* f, const char* p, int e) {
      snprintf(b, s, "%s %s %d\n", f, p, e);
    };
    P.replyFailedText = [](char* b, size_t s, const char* f, int e, const char* p) {
      snprintf(b, s, "%s %d %s\n", f, e, p);
    };
    P.statusText = [](char* b, size_t s, const char* f, const char* p, int st) {
      snprintf(b, s, "%s %s %d\n", f, p, st);
    };
  }
  // Both programs give words for an input that ends early; without any the
  // engine leaves the gateway to time out waiting for the rest.
  P.shortDataText = [](char* b, size_t s, const char* f, const char* w, const char* l) {
    snprintf(b, s, "%s %s %s\n", f, w, l);
  };
  P.inlineShortText = [](char* b, size_t s, const char* f, const char* g, const char* w, const char* p) {
    snprintf(b, s, "%s %s %s %s\n", f, g, w, p);
  };
  P.eioRetries = 2;
  P.commas = commas;
  P.report = report;
  P.errorOut = errorOut;
  P.debugOut = debugOut;
  P.debugLevel = debugLevel;
  P.errorText = errorText;
  P.allowPeer = allowPeer;
  P.refused = refused;
  return P;
}

// ---- the gateway's side ----

bool loopback(const quor_sockaddr_t* a) {
  if (a->hs_addr.ss_family != AF_INET) return false;
  const auto* in = reinterpret_cast<const struct sockaddr_in*>(&a->hs_addr);
  return ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
}

// Until fd is ready for events: false once the client stopped or ended, or
// after a few seconds (a slow machine still connects within them).
bool waitFor(Run* r, int fd, short events) {
  for (int i = 0; i < 1000; i++) {
    struct pollfd p = {fd, events, 0};
    if (poll(&p, 1, 5) > 0) return true;
    if (stop(r)) return false;
  }
  return false;
}

// The connection that carries the data, as the answer set it up.
int dataSocket(Run* r, const ozugw_lfx_xfer_init_req_t& req, const ozu_xfer_init_reply_t& ans) {
  const Plan& p = *r->p;
  if (p.noConnect) return -1;
  if (p.clientConnect) {
    if (ans.addressCount < 1) return -1;
    if (ans.addressList[0].preConnected) {
      auto it = r->poolPeers.find(ans.addressList[0].poolID);
      return it == r->poolPeers.end() ? -1 : it->second;
    }
    if (!waitFor(r, r->listenFd, POLLIN)) return -1;
    int fd = accept4(r->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) r->gwFds.push_back(fd);
    return fd;
  }
  if (req.initInfo.addressCount < 1) return -1;
  const ozu_sockaddr_info_t& offered = req.initInfo.addressList[0];
  if (offered.preConnected) {
    auto it = r->poolPeers.find(offered.poolID);
    return it == r->poolPeers.end() ? -1 : it->second;
  }
  quor_sockaddr_t to = offered.socketAddr;
  if (!loopback(&to)) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  r->gwFds.push_back(fd);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&to.hs_addr), to.hs_addrlen) != 0) return -1;
  return fd;
}

uint64_t planned(const Plan& p) {
  switch (p.dataMode) {
    case 2:
      return p.xferLength == 0 ? 0 : p.dataAmount % p.xferLength;
    case 3:
      return uint64_t(p.xferLength) + 1 + p.dataAmount % 4096;
    default:
      return p.xferLength;
  }
}

void sendData(Run* r, int fd) {
  const Plan& p = *r->p;
  std::string data = patternOf(p.srcOffset, planned(p));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && waitFor(r, fd, POLLOUT)) continue;
    break;
  }
  r->sent = data.substr(0, done);
}

// A put's bytes: the range (an open-ended one until the client ends it), or
// fewer when the plan cuts it.
void receiveData(Run* r, int fd) {
  const Plan& p = *r->p;
  uint64_t want = p.dataMode == 2 ? planned(p) : p.openEnded ? UINT64_MAX : p.xferLength;
  char buf[8192];
  while (r->received.size() < want) {
    size_t room = size_t(std::min<uint64_t>(sizeof buf, want - r->received.size()));
    ssize_t n = recv(fd, buf, room, MSG_DONTWAIT);
    if (n > 0) {
      r->received.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && waitFor(r, fd, POLLIN)) continue;
    break;
  }
}

// Every data socket of the gateway's side but keep (-1: none) is shut: a
// client still waiting on one sees its end.
void shutData(Run* r, int keep) {
  for (auto& e : r->poolPeers)
    if (e.second != keep) shutdown(e.second, SHUT_RDWR);
  for (int fd : r->gwFds)
    if (fd != keep) shutdown(fd, SHUT_RDWR);
  if (r->listenFd >= 0) shutdown(r->listenFd, SHUT_RDWR);
}

// The gateway is done: every data socket of its side goes, then the
// control connection.
void hangUp(Run* r, fuzz_gw* gw) {
  for (auto& e : r->poolPeers) close(e.second);
  for (int fd : r->gwFds) close(fd);
  close(r->listenFd);
  r->poolPeers.clear();
  r->gwFds.clear();
  r->listenFd = -1;
  gw->end();
}

void gateway(Run* r, int ctl) {
  const Plan& p = *r->p;
  fuzz_gw gw(ctl);
  api_msghdr_t h;
  ozugw_lfx_xfer_init_req_t req;
  memset(&req, 0, sizeof req);
  if (gw.next(&h, CODEC(qel_xdr_ozugw_lfx_xfer_init_req_t), &req) != 0 || h.function != QEL_FN_LFX_Init) {
    xdr_free(CODEC(qel_xdr_ozugw_lfx_xfer_init_req_t), reinterpret_cast<char*>(&req));
    hangUp(r, &gw);
    return;
  }
  const ozu_xfer_init_info_t& info = req.initInfo;
  r->gotInit = true;
  r->reqFlags = info.flags;
  r->reqLength = info.xferLength;
  if (info.fileData != nullptr) r->reqInline.assign(info.fileData, size_t(info.xferLength));
  const bool inlineAsked = info.flags & (LFX_INIT_INLINE_GET | LFX_INIT_INLINE_PUT);

  ozugw_lfx_xfer_init_rply_t rep;
  memset(&rep, 0, sizeof rep);
  ozu_xfer_init_reply_t& ans = rep.initReplyInfo;
  ans.xferSerialNum = 7;
  ans.xferStatus = p.initStatus;
  std::string inlineData;
  if (p.replyInline || (info.flags & LFX_INIT_INLINE_GET)) {
    ans.flags |= OZU_XFER_INLINE_DATA;
    uint64_t n = p.inlineOff ? p.inlineLen % 4096 : info.xferLength;
    inlineData = patternOf(p.srcOffset, size_t(n));
    ans.fileSize = n;
    ans.fileData = inlineData.empty() ? nullptr : inlineData.data();
  }
  std::vector<ozu_sockaddr_info_t> addrs(size_t(p.addrCount));
  for (int i = 0; i < p.addrCount; i++) {
    addrs[size_t(i)].addressType = 2;
    addrs[size_t(i)].preConnected = p.addrPre[i];
    addrs[size_t(i)].poolID = p.addrId[i];
    addrs[size_t(i)].socketFD = -1;
    addrs[size_t(i)].socketAddr = r->listenAddr;
  }
  ans.addressCount = p.addrCount;
  ans.addressList = addrs.empty() ? nullptr : addrs.data();
  // As the client sees it: an answer without a body reads as all zeros.
  r->replied = true;
  r->replyBody = !p.initNoBody;
  if (r->replyBody) {
    r->replyFlags = ans.flags;
    r->replyFileSize = ans.fileSize;
    r->replyData = inlineData;
    r->replyStatus = ans.xferStatus;
  }
  gw.reply(h, p.initCode, p.initNoBody ? nullptr : CODEC(qel_xdr_ozugw_lfx_xfer_init_rply_t),
           p.initNoBody ? nullptr : &rep);

  // A refused or inline transfer is answered once; any other gets its data
  // connection and a completion.
  if (p.initCode == 0 && !inlineAsked) {
    r->dataPhase = true;
    int fd = dataSocket(r, req, ans);
    if (fd >= 0) {
      if (p.put)
        receiveData(r, fd);
      else
        sendData(r, fd);
    }
    // The data phase is over: only a connection that carried the whole
    // range may stay for the next transfer.
    bool whole = p.put ? r->received.size() == p.xferLength : r->sent.size() == p.xferLength;
    shutData(r, fd >= 0 && whole && !p.closeAfter ? fd : -1);
    ozugw_lfx_xfer_reply_t done;
    memset(&done, 0, sizeof done);
    uint64_t moved = p.put ? r->received.size() : r->sent.size();
    done.xferCompleteInfo.xferSerialNum = 7;
    done.xferCompleteInfo.xferStatus = p.compStatus;
    done.xferCompleteInfo.bytesXferred = p.compOff ? uint64_t(int64_t(moved) + p.compDelta) : moved;
    r->compSent = p.compCode == 0 && !p.compNoBody;
    r->compStatus = p.compStatus;
    r->compBytes = done.xferCompleteInfo.bytesXferred;
    gw.reply(h, p.compCode, p.compNoBody ? nullptr : CODEC(qel_xdr_ozugw_lfx_xfer_reply_t),
             p.compNoBody ? nullptr : &done);
    // A put over a data connection asks how much the file holds.
    api_msghdr_t sh;
    api_lfx_Stat_req_t sreq;
    if (p.put && gw.next(&sh, CODEC(qel_xdr_lfx_Stat_req_t), &sreq) == 0 &&
        sh.function == QEL_FN_LFX_Stat) {
      api_lfx_Stat_rply_t st;
      memset(&st, 0, sizeof st);
      bool whole = !p.restart && p.srcOffset == 0 && p.sinkOffset == 0 &&
                   (p.openEnded || p.fileSizeWhole);
      uint64_t holds = (whole || p.restart ? 0 : p.sinkOffset) + r->received.size();
      st.LfxStat.hst_mode = 0x8000 | 0644;
      st.LfxStat.hst_size = p.statOff ? uint64_t(int64_t(holds) + p.statDelta) : holds;
      r->statSent = p.statCode == 0;
      r->statSize = st.LfxStat.hst_size;
      gw.reply(sh, p.statCode, CODEC(qel_xdr_lfx_Stat_rply_t), &st);
    }
  }
  xdr_free(CODEC(qel_xdr_ozugw_lfx_xfer_init_req_t), reinterpret_cast<char*>(&req));
  hangUp(r, &gw);
}

// ---- the run ----

std::vector<std::pair<std::string, std::string>> seeds();

fuzz_worker* gatewayThread() {
  static fuzz_worker* w = new fuzz_worker;  // kept for the process's life
  return w;
}

std::set<std::pair<uint32_t, int>> poolEntries(lfx_pool_t* pool) {
  std::set<std::pair<uint32_t, int>> s;
  for (ozu_sockaddr_info_t* e = pool->socketPool; e != nullptr; e = e->next) s.insert({e->poolID, e->socketFD});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_plan_seeds(seeds());
  fuzz_peer_setup();
  gatewayThread();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  fuzz_plan in(data, size);
  const Plan p = readPlan(in);
  const int fdsBefore = fuzz_open_fds();

  Run r;
  r.p = &p;
  r.source = patternOf(p.localPos, size_t(p.sourceLength));
  // The pool the transfer finds: sockets the gateway holds the other ends of.
  lfx_pool_t pool = LFX_POOL_INITIALIZER(p.firstId);
  for (int i = 0; i < p.poolCount; i++) {
    // A pool's ids are its own, one socket each.
    if (r.poolPeers.count(p.poolIds[i])) continue;
    int sv[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    auto* e = static_cast<ozu_sockaddr_info_t*>(calloc(1, sizeof(ozu_sockaddr_info_t)));
    FUZZ_CHECK(e != nullptr);
    e->preConnected = 1;
    e->poolID = p.poolIds[i];
    e->socketFD = sv[0];
    e->socketAddr.hs_addr.ss_family = AF_UNIX;
    e->next = pool.socketPool;
    pool.socketPool = e;
    r.poolPeers[p.poolIds[i]] = sv[1];
  }
  const auto poolBefore = poolEntries(&pool);
  // Client-connect mode: the gateway's answer names this socket.
  r.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(r.listenFd >= 0);
  struct sockaddr_in la;
  memset(&la, 0, sizeof la);
  la.sin_family = AF_INET;
  la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(bind(r.listenFd, reinterpret_cast<struct sockaddr*>(&la), sizeof la) == 0);
  FUZZ_CHECK(listen(r.listenFd, 16) == 0);
  socklen_t len = sizeof r.listenAddr.hs_addr;
  FUZZ_CHECK(getsockname(r.listenFd, reinterpret_cast<struct sockaddr*>(&r.listenAddr.hs_addr), &len) == 0);
  r.listenAddr.hs_addrlen = len;

  const lfx_program_t P = program(p.altOps, p.positiveOk);
  lfx_xfer_t T;
  memset(&T, 0, sizeof T);
  T.prog = &P;
  T.pool = &pool;
  T.ops = p.altOps ? &kAltOps : &kWriteOps;
  T.ctx = &r;
  T.progCtx = &r;
  T.put = p.put;
  T.flags = (p.clientConnect ? LFX_INIT_CLIENT_CONNECT : 0) | (p.restart ? LFX_INIT_RESTART : 0) |
            (p.openEnded ? LFX_INIT_PIPE_PUT : 0);
  T.remoteFD = -1;
  T.pathName = "/lfx/file";
  T.shownPath = "/lfx/file";
  T.localPath = "local";
  T.fileSize = p.put && !p.openEnded ? int64_t(p.xferLength + (p.fileSizeWhole ? 0 : p.sinkOffset)) : 0;
  T.srcOffset = p.srcOffset;
  T.sinkOffset = p.sinkOffset;
  T.xferLength = p.xferLength;
  T.mode = 0644;
  T.openEnded = p.openEnded;
  T.inlineOk = p.inlineOk;
  T.inlineLimit = p.inlineLimit;
  T.localPos = p.localPos;
  T.bufSize = p.bufSize;
  T.bufCount = 2;
  T.serial = 1;
  T.who = "lfx_fuzz";

  int ctl = fuzz_peer_open();
  fuzz_worker* w = gatewayThread();
  w->start([&r, ctl] { gateway(&r, ctl); });
  const int result = lfx_Transfer(&T);
  r.clientDone = 1;
  fuzz_peer_close();
  w->finish();
  close(ctl);

  // What the transfer left in the pool.
  const auto poolAfter = poolEntries(&pool);
  const bool ok = statusOk(p, result);
  if (!ok) {
    for (const auto& e : poolAfter) FUZZ_CHECK(poolBefore.count(e) == 1);
  }
  for (const auto& e : poolAfter) {
    if (poolBefore.count(e)) continue;
    // A socket the transfer pooled is a data socket of its own, one that
    // connected (never a listening one), under an id that may be kept.
    FUZZ_CHECK(e.first != 0);
    int type = 0, listening = 1;
    socklen_t olen = sizeof type;
    FUZZ_CHECK(getsockopt(e.second, SOL_SOCKET, SO_TYPE, &type, &olen) == 0 && type == SOCK_STREAM);
    olen = sizeof listening;
    FUZZ_CHECK(getsockopt(e.second, SOL_SOCKET, SO_ACCEPTCONN, &listening, &olen) == 0 && listening == 0);
  }

  std::lock_guard<std::mutex> hold(r.m);
  FUZZ_CHECK(!r.misplaced);
  FUZZ_CHECK(r.chunksOut == 0);
  const bool inlineAsked = r.reqFlags & (LFX_INIT_INLINE_GET | LFX_INIT_INLINE_PUT);
  if (p.put) {
    // Only the source's bytes, in order, go to the gateway.
    FUZZ_CHECK(patterned(r.received, p.localPos));
    if (r.reqFlags & LFX_INIT_INLINE_PUT) FUZZ_CHECK(r.reqInline == r.source.substr(0, size_t(r.reqLength)));
  } else {
    // The sink holds the gateway's bytes for the range, in order.
    const std::string& from = inlineAsked ? r.replyData : r.sent;
    FUZZ_CHECK(r.sink.size() <= from.size() && from.compare(0, r.sink.size(), r.sink) == 0);
  }
  if (ok) {
    FUZZ_CHECK(r.gotInit && r.replied);
    if (inlineAsked) {
      if (!p.put) FUZZ_CHECK(r.sink.size() == p.xferLength && r.replyFileSize == p.xferLength);
      FUZZ_CHECK(T.totalBytesMoved == r.replyFileSize);
    } else {
      FUZZ_CHECK(r.compSent && statusOk(p, r.compStatus));
      if (!p.openEnded) FUZZ_CHECK(r.compBytes == p.xferLength);
      FUZZ_CHECK(T.totalBytesMoved == r.compBytes);
      if (p.put) {
        FUZZ_CHECK(r.compBytes == r.moved.load());
        FUZZ_CHECK(r.statSent);
      } else {
        FUZZ_CHECK(r.sink.size() == r.compBytes);
      }
    }
  } else {
    // The gateway's own status is the program's to tell (unless it gave
    // the engine words for it), as is a stop it asked for (its stopped(),
    // or a take or consume that said no).
    bool gatewaysWord = (inlineAsked && result == r.replyStatus) || (r.compSent && result == r.compStatus);
    if (!r.programStopped && !gatewaysWord) FUZZ_CHECK(r.reports.load() > 0);
  }

  lfx_PoolClose(&pool);
  FUZZ_CHECK(fuzz_open_fds() == fdsBefore);
  return 0;
}

namespace {

// Well-formed transfers and a few hostile answers, as plans.
std::string plan(uint8_t a, uint16_t len, uint8_t gwBits, uint8_t addrs = 0, uint8_t addr0 = 0,
                 uint8_t pool = 0, uint8_t poolId = 0, uint8_t dataMode = 0, uint8_t fault = 0,
                 int8_t initCode = 0, int8_t compCode = 0, uint16_t inlineLimit = 0, int8_t compStatus = 0,
                 int16_t compDelta = 0) {
  fuzz_plan_out o;
  o.u8(a).u16(len).u8(0).u8(0).u8(0).u16(inlineLimit).u8(0).u8(uint8_t(fault << 2)).u8(0).u8(pool);
  for (int i = 0; i < (pool & 3); i++) o.u8(poolId);
  o.u8(uint8_t(initCode)).u8(gwBits).u16(0).u8(0).u8(addrs);
  for (int i = 0; i < addrs; i++) o.u8(addr0);
  o.u8(dataMode).u16(100).u8(uint8_t(compCode)).u8(uint8_t(compStatus)).u16(uint16_t(compDelta)).u8(0).u16(0);
  return o.str();
}

std::vector<std::pair<std::string, std::string>> seeds() {
  return {
      {"get-whole", plan(0, 20000, 0)},
      {"put-whole", plan(1, 20000, 0)},
      {"get-inline", plan(4, 300, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1024)},
      {"put-inline", plan(5, 300, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1024)},
      {"put-pipe", plan(1 | 8, 9000, 0)},
      {"get-chunks-consumed", plan(32, 9000, 0)},
      {"put-chunks", plan(1 | 32, 9000, 0)},
      {"get-pooled-socket", plan(0, 5000, 0, 0, 0, 1, 4)},
      {"put-client-connect", plan(1 | 2, 5000, 0, 1, 0)},
      {"get-client-connect-pooled", plan(2, 5000, 0, 1, 1 | (3 << 1), 1, 2)},
      {"get-eio-retried", plan(0, 9000, 0, 0, 0, 0, 0, 0, kWriteEio)},
      {"get-short-writes", plan(0, 9000, 0, 0, 0, 0, 0, 0, kShortWrites)},
      {"put-read-error", plan(1, 9000, 0, 0, 0, 0, 0, 0, kReadError)},
      {"get-stopped", plan(0, 9000, 0, 0, 0, 0, 0, 0, kStop)},
      {"init-refused", plan(0, 9000, 0, 0, 0, 0, 0, 0, 0, -13)},
      {"get-data-short", plan(0, 9000, 0, 0, 0, 0, 0, 2)},
      {"get-data-long", plan(0, 9000, 0, 0, 0, 0, 0, 3)},
      {"get-completion-overstates", plan(0, 9000, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5)},
      {"put-completion-failed", plan(1, 9000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -5)},
      {"get-completion-without-body", plan(0, 9000, 32)},
      {"get-inline-short", plan(4, 300, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1024)},
      {"get-inline-answer-unasked", plan(0, 300, 2)},
      {"client-connect-unknown-pool-id", plan(2, 5000, 0, 1, 1 | (9 << 1))},
      {"client-connect-no-address", plan(2, 5000, 0, 0)},
      {"get-no-connection", plan(0, 5000, 8)},
  };
}

}  // namespace
