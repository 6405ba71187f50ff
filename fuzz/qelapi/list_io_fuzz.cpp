// Reads and writes of a storage file through movers (quor_Read and
// quor_Write, in passes of the list cycle), and one list call of a
// program's own (qel_list_call), against a gateway that answers as the
// input's plan says. For each pass: the request id's answer, how many bytes
// the movers (gwsim's own) move and with which of their faults, and the
// reply: its code, status, the count it claims (what moved, or more, or
// less), its sink replies and a gap record.
//
// What the calls promise, checked whatever the gateway says:
// - a read's result counts only bytes that are in the caller's buffer as
//   the file has them at the offsets the passes asked for, or zeros where
//   the gateway reported a hole (which starts where the counted bytes end,
//   whatever offset its record gives);
// - a write's result counts only bytes the gateway's file holds, when the
//   gateway's counts were true;
// - no result exceeds the bytes asked for;
// - a list call hands on the reply's facts: its code, status and flags,
//   the first sink reply's count and status, and a gap only when flagged
//   and recorded.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "fuzz_plan.h"
#include "fuzz_support.h"
#include "gateway_peer.h"
#include "list_cycle.h"
#include "movers.h"
#include "msg_files.h"
#include "quor_files.h"

namespace {

#define CODEC(f) reinterpret_cast<xdrproc_t>(f)

constexpr int kMaxPasses = 4;
constexpr size_t kFileSize = 512 << 10;

uint8_t fileByte(uint64_t pos) { return uint8_t((pos * 2654435761u) >> 13) | 1; }

// One pass as the gateway answers it.
struct Pass {
  int8_t idCode;     // GetUniqueRequestID: its code; 1: a zero id
  int8_t code;       // the reply's code
  int8_t status;     // its Status (and the sink replies')
  int moveMode;      // 0, 1: the movers move all; 2: part of it; 3: nothing
  uint16_t moveArg;
  uint8_t faults;    // bits: die, bad checksum, wrong id, outside window, close between, twice, swap
  int jobs;          // 1 to 3 movers
  uint16_t packet;
  int claimMode;     // 0, 1: what moved; 2: more; 3: less
  uint16_t claimArg;
  int sinkReplies;   // 0 to 2 (1 unless the plan says otherwise)
  bool gap, gapRecord, gapOther;
  uint16_t gapOffset, gapLength;
  int8_t offsetCode;  // a SetFileOffset's answer
};

struct Plan {
  bool write, listCall;
  uint16_t length;
  Pass passes[kMaxPasses];
};

Plan readPlan(fuzz_plan& in) {
  Plan p{};
  uint8_t a = in.u8();
  p.write = a & 1;
  p.listCall = a & 2;
  p.length = in.u16();
  for (Pass& s : p.passes) {
    s.idCode = int8_t(in.u8());
    s.code = int8_t(in.u8());
    s.status = int8_t(in.u8());
    uint8_t m = in.u8();
    s.moveMode = m & 3;
    s.jobs = 1 + (m >> 2) % 3;
    s.moveArg = in.u16();
    s.faults = in.u8();
    s.packet = in.u16();
    uint8_t c = in.u8();
    s.claimMode = c & 3;
    s.sinkReplies = ((c >> 2) + 1) % 3;
    s.gap = c & 0x10;
    s.gapRecord = !(c & 0x20);
    s.gapOther = c & 0x40;
    s.claimArg = in.u16();
    s.gapOffset = in.u16();
    s.gapLength = in.u16();
    s.offsetCode = int8_t(in.u8());
  }
  return p;
}

int32_t codeOf(int8_t v) { return v >= 0 ? 0 : v; }
// A pass's Status: 0, or the plan's value, negative or not.
int32_t statusOf(int8_t v) { return v >= 0 && v < 100 ? 0 : v; }

// What the client's buffer must hold at each position it counts.
struct Expect {
  enum { kUnknown, kFile, kZero } what = kUnknown;
  uint64_t filePos = 0;
};

struct Run {
  const Plan* p;
  int fileFd = -1;
  std::atomic<int> clientDone{0};
  // What the gateway said, pass by pass, for the checks.
  std::vector<Expect> expect;
  bool honest = true;  // every claim was what moved, every status and code clean
  // The last list reply, for the list call's check.
  bool listReplied = false;
  int32_t listCode = 0, listStatus = 0, sinkStatus = 0;
  uint32_t listFlags = 0;
  uint64_t sinkBytes = 0;
  bool sinkReply = false, gapReported = false;
  int32_t gapType = 0;
  uint64_t gapOffset = 0, gapLength = 0;
};

bool loopback(const quor_sockaddr_t& a) {
  if (a.hs_addr.ss_family != AF_INET) return false;
  return ntohl(reinterpret_cast<const struct sockaddr_in*>(&a.hs_addr)->sin_addr.s_addr) == INADDR_LOOPBACK;
}

// The movers of one pass, over the window the request names: how much of
// it moved as one run from its start.
uint64_t runMovers(Run* r, const Pass& s, bool read, const netaddress_t& na, uint64_t fileOff, uint64_t len) {
  if (s.moveMode == 3 || len == 0 || !loopback(na.SockAddr)) return 0;
  gw_mover_plan_t plan;
  plan.direction = read ? GW_MOVE_READ : GW_MOVE_WRITE;
  plan.fd = r->fileFd;
  plan.fileBase = fileOff;
  plan.total = len;
  plan.blockSize = 1 << 20;
  plan.stripeWidth = 1;
  gw_mover_faults_t& f = plan.faults;
  if (s.moveMode == 2) {
    f.shortMove = s.moveArg % len;
    f.shortMoveSet = 1;
  }
  f.die = s.faults & 1;
  f.badChecksum = (s.faults >> 1) & 1;
  f.wrongId = (s.faults >> 2) & 1;
  f.outsideWindow = (s.faults >> 3) & 1;
  f.closeBetween = (s.faults >> 4) & 1;
  f.twice = read && ((s.faults >> 5) & 1);
  f.swap = (s.faults >> 6) & 1;
  uint64_t packet = 512 * (1 + s.packet % 32);
  for (int i = 0; i < s.jobs; i++) {
    gw_mover_job_t j;
    j.addr = na.SockAddr;
    j.xferId = na.SockTransferID;
    j.protocol = GW_MOVER_PDATA;
    plan.jobs.push_back(j);
  }
  size_t k = 0;
  for (uint64_t at = 0; at < len; at += packet, k++)
    plan.jobs[k % plan.jobs.size()].pieces.push_back({at, std::min(packet, len - at), 0});
  if (f.swap)
    for (gw_mover_job_t& j : plan.jobs)
      for (size_t i = 0; i + 1 < j.pieces.size(); i += 2) std::swap(j.pieces[i], j.pieces[i + 1]);
  gw_MoversRun(&plan);
  return gw_MoversPrefix(&plan);
}

void gateway(Run* r, int ctl) {
  const Plan& p = *r->p;
  fuzz_gw gw(ctl);
  uint64_t fileOff = 0;
  int pass = 0, ids = 0;
  for (;;) {
    api_msghdr_t h;
    if (gw.header(&h) != 0) break;
    if (h.function == QEL_FN_CORE_GetUniqueRequestID) {
      const Pass& s = p.passes[std::min(ids++, kMaxPasses - 1)];
      api_quor_GetUniqueRequestID_rply_t id;
      memset(&id, 0, sizeof id);
      if (s.idCode != 1) memset(&id.RetReqid, 0x5a + ids, sizeof id.RetReqid);
      gw.reply(h, codeOf(s.idCode), CODEC(qel_xdr_api_quor_GetUniqueRequestID_rply_t), &id);
      continue;
    }
    if (h.function == QEL_FN_CORE_SetFileOffset) {
      api_quor_SetFileOffset_req_t req;
      if (gw.body(CODEC(qel_xdr_api_quor_SetFileOffset_req_t), &req) != 0) break;
      const Pass& s = p.passes[std::max(0, std::min(pass, kMaxPasses) - 1)];
      // Taking the offset back to what arrived.
      if (s.offsetCode >= 0 && req.Whence == SEEK_CUR && req.Direction == 1 && req.OffsetIn <= fileOff)
        fileOff -= req.OffsetIn;
      api_quor_SetFileOffset_rply_t out{fileOff};
      gw.reply(h, codeOf(s.offsetCode), CODEC(qel_xdr_api_quor_SetFileOffset_rply_t), &out);
      continue;
    }
    if (h.function != QEL_FN_CORE_ReadList && h.function != QEL_FN_CORE_WriteList) break;
    if (pass >= kMaxPasses) break;
    const bool read = h.function == QEL_FN_CORE_ReadList;
    api_quor_list_req_t req;
    memset(&req, 0, sizeof req);
    xdrproc_t reqCodec = read ? CODEC(qel_xdr_api_quor_ReadList_req_t) : CODEC(qel_xdr_quor_WriteList_req_t);
    if (gw.body(reqCodec, &req) != 0) {
      xdr_free(reqCodec, reinterpret_cast<char*>(&req));
      break;
    }
    const Pass& s = p.passes[pass++];
    const iod_srcsinkdesc_t* net = read ? req.theIOD.SinkDescList : req.theIOD.SrcDescList;
    uint64_t len = 0, moved = 0;
    if (net != nullptr && net->SrcSinkAddr.Type == NET_ADDRESS) {
      len = net->Length;
      moved = p.listCall ? 0 : runMovers(r, s, read, net->SrcSinkAddr.Addr_u.NetAddr, fileOff, len);
    }
    xdr_free(reqCodec, reinterpret_cast<char*>(&req));

    uint64_t claim = s.claimMode == 2 ? moved + 1 + s.claimArg % 4096
                     : s.claimMode == 3 ? (moved > 0 ? moved - 1 - s.claimArg % moved : 0)
                                        : moved;
    // The count the client sees: the first sink reply's.
    const uint64_t counted = s.sinkReplies > 0 ? claim : 0;
    // A hole in what a write wrote would leave the file's offset past bytes
    // it never got.
    if (counted != moved || s.code < 0 || statusOf(s.status) != 0 || (!read && s.gap)) r->honest = false;
    // The client asked for the rest of its buffer: the pass's window starts
    // where it stands.
    if (read && len <= p.length) {
      uint64_t at = p.length - len;
      for (uint64_t i = 0; i < len; i++) r->expect[at + i] = {Expect::kFile, fileOff + i};
      if (s.gap && s.gapRecord && !s.gapOther) {
        uint64_t from = at + counted;
        for (uint64_t i = from; i < p.length && i < from + s.gapLength; i++) r->expect[i] = {Expect::kZero, 0};
      }
    }
    // The file's offset runs past what the reply counts and the hole (where
    // ever its record says the hole starts).
    fileOff += claim + (s.gap ? s.gapLength : 0);

    iod_srcsinkreply_t sinks[2] = {{0, statusOf(s.status), claim, nullptr}, {0, statusOf(s.status), claim, nullptr}};
    if (s.sinkReplies == 2) sinks[0].Next = &sinks[1];
    iod_srcsinkreply_t src = {0, statusOf(s.status), claim, nullptr};
    iod_reqspecreply_t gapReply;
    memset(&gapReply, 0, sizeof gapReply);
    gapReply.ReqReply_s.ReqReplyType = s.gapOther ? IOD_REQREPLY_RESERVED : IOD_REQREPLY_GAPINFO;
    if (s.gapOther)
      gapReply.ReqReply_s.Reply_u.Reserved = 0;
    else
      gapReply.ReqReply_s.Reply_u.GapInfo = {s.gapOffset, s.gapLength};
    api_quor_list_rply_t rep;
    memset(&rep, 0, sizeof rep);
    rep.theIOR.Flags = s.gap ? QUOR_IOR_GAPINFO : 0;
    rep.theIOR.Status = statusOf(s.status);
    rep.theIOR.ReqSpecReply = s.gapRecord ? &gapReply : nullptr;
    rep.theIOR.SrcReplyLength = 1;
    rep.theIOR.SrcReplyList = &src;
    rep.theIOR.SinkReplyLength = s.sinkReplies;
    rep.theIOR.SinkReplyList = s.sinkReplies > 0 ? sinks : nullptr;
    r->listReplied = true;
    r->listCode = codeOf(s.code);
    r->listStatus = rep.theIOR.Status;
    r->listFlags = rep.theIOR.Flags;
    r->sinkReply = s.sinkReplies > 0;
    r->sinkBytes = r->sinkReply ? claim : 0;
    r->sinkStatus = r->sinkReply ? sinks[0].Status : 0;
    r->gapReported = s.gap && s.gapRecord;
    r->gapType = gapReply.ReqReply_s.ReqReplyType;
    r->gapOffset = s.gapOffset;
    r->gapLength = s.gapLength;
    gw.reply(h, codeOf(s.code),
             read ? CODEC(qel_xdr_api_quor_ReadList_rply_t) : CODEC(qel_xdr_api_quor_WriteList_rply_t), &rep);
  }
  gw.end();
}

fuzz_worker* gatewayThread() {
  static fuzz_worker* w = new fuzz_worker;  // kept for the process's life
  return w;
}

std::vector<std::pair<std::string, std::string>> seeds();

// The file's descriptor, as an open made it on this run's connection.
int openFile() {
  qelapi_tcontext_t* ts = qelapi_GetThreadContext();
  int fd = qelapi_io_claim_new(ts, "list_io_fuzz");
  FUZZ_CHECK(fd >= 0);
  qelapi_io_publish(fd, fuzz_peer_conn(), 7);
  return fd;
}

// The list call's facts, checked against the reply the gateway sent.
void listCall(Run* r, int fd) {
  const Plan& p = *r->p;
  iod_srcsinkdesc_t file, net;
  memset(&file, 0, sizeof file);
  memset(&net, 0, sizeof net);
  file.Length = net.Length = p.length;
  file.SrcSinkAddr.Type = CLIENTFILE_ADDRESS;
  file.SrcSinkAddr.Addr_u.ClientFileAddr.FileDes = fd;
  file.SrcSinkAddr.Addr_u.ClientFileAddr.FileOffset = ~0ULL;
  net.Flags = QUOR_IOD_XFEROPT_IP;
  net.SrcSinkAddr.Type = NET_ADDRESS;
  quor_IOD_t iod;
  memset(&iod, 0, sizeof iod);
  iod.Function = p.write ? QUOR_IOD_WRITE : QUOR_IOD_READ;
  iod.SrcDescLength = iod.SinkDescLength = 1;
  iod.SrcDescList = p.write ? &net : &file;
  iod.SinkDescList = p.write ? &file : &net;
  qel_list_pass_t pass;
  memset(&pass, 0, sizeof pass);
  int rc = qel_list_call(&iod, p.write ? 0 : 1, &pass);
  FUZZ_CHECK(pass.rc == rc);
  if (!r->listReplied || rc < 0) return;
  FUZZ_CHECK(rc == r->listCode);
  FUZZ_CHECK(pass.Status == r->listStatus && pass.Flags == r->listFlags);
  FUZZ_CHECK(pass.sinkReply == (r->sinkReply ? 1 : 0));
  FUZZ_CHECK(pass.BytesMoved == r->sinkBytes && pass.sinkStatus == r->sinkStatus);
  FUZZ_CHECK(pass.gapReported == (r->gapReported ? 1 : 0));
  if (pass.gapReported) {
    FUZZ_CHECK(pass.gapType == r->gapType);
    // Only a gap record has an offset and a length.
    if (pass.gapType == IOD_REQREPLY_GAPINFO)
      FUZZ_CHECK(pass.gapOffset == r->gapOffset && pass.gapLength == r->gapLength);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_plan_seeds(seeds());
  fuzz_peer_setup();
  gatewayThread();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;
  fuzz_plan in(data, size);
  const Plan p = readPlan(in);
  const int fdsBefore = fuzz_open_fds();

  Run r;
  r.p = &p;
  r.expect.assign(p.length, Expect{});
  // The gateway's file: known bytes for reads, zeros for writes to land on.
  r.fileFd = memfd_create("list-io-file", MFD_CLOEXEC);
  FUZZ_CHECK(r.fileFd >= 0 && ftruncate(r.fileFd, kFileSize) == 0);
  if (!p.write) {
    std::string bytes(kFileSize, '\0');
    for (size_t i = 0; i < kFileSize; i++) bytes[i] = char(fileByte(i));
    FUZZ_CHECK(pwrite(r.fileFd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size()));
  }

  int ctl = fuzz_peer_open();
  int fd = openFile();
  fuzz_worker* w = gatewayThread();
  w->start([&r, ctl] { gateway(&r, ctl); });

  // Never empty: a call with no buffer at all is refused before its count.
  std::vector<uint8_t> buf(std::max<size_t>(p.length, 1));
  ssize_t rc = 0;
  if (p.listCall) {
    listCall(&r, fd);
  } else if (p.write) {
    for (size_t i = 0; i < buf.size(); i++) buf[i] = uint8_t(fileByte(i + 7) ^ 0x80);
    rc = quor_Write(fd, buf.data(), p.length);
  } else {
    memset(buf.data(), 0xee, buf.size());
    rc = quor_Read(fd, buf.data(), p.length);
  }
  r.clientDone = 1;
  fuzz_peer_close();
  w->finish();
  close(ctl);

  if (!p.listCall) {
    FUZZ_CHECK(rc <= ssize_t(p.length));
    if (p.length == 0) FUZZ_CHECK(rc == 0);
  }
  if (!p.listCall && !p.write && rc > 0) {
    for (ssize_t i = 0; i < rc; i++) {
      const Expect& e = r.expect[size_t(i)];
      FUZZ_CHECK(e.what != Expect::kUnknown);
      FUZZ_CHECK(buf[size_t(i)] == (e.what == Expect::kZero ? 0 : fileByte(e.filePos)));
    }
  }
  if (!p.listCall && p.write && rc > 0 && r.honest) {
    std::vector<uint8_t> held(static_cast<size_t>(rc));
    FUZZ_CHECK(pread(r.fileFd, held.data(), held.size(), 0) == ssize_t(held.size()));
    FUZZ_CHECK(memcmp(held.data(), buf.data(), held.size()) == 0);
  }
  close(r.fileFd);

  // The file belongs to a session that is gone: a close on the next one
  // only lets go of it.
  int again = fuzz_peer_open();
  FUZZ_CHECK(quor_Close(fd) == 0);
  fuzz_peer_close();
  close(again);
  FUZZ_CHECK(fuzz_open_fds() == fdsBefore);
  return 0;
}

namespace {

struct PassPlan {
  int8_t code = 0, status = 0;
  uint8_t move = 0, faults = 0, claim = 0;
  uint16_t moveArg = 0, packet = 0, claimArg = 0, gapOffset = 0, gapLength = 0;
  int8_t idCode = 0, offsetCode = 0;
};

std::string plan(uint8_t a, uint16_t length, std::vector<PassPlan> passes) {
  fuzz_plan_out o;
  o.u8(a).u16(length);
  passes.resize(kMaxPasses);
  for (const PassPlan& s : passes)
    o.u8(uint8_t(s.idCode)).u8(uint8_t(s.code)).u8(uint8_t(s.status)).u8(s.move).u16(s.moveArg).u8(s.faults)
        .u16(s.packet).u8(s.claim).u16(s.claimArg).u16(s.gapOffset).u16(s.gapLength).u8(uint8_t(s.offsetCode));
  return o.str();
}

std::vector<std::pair<std::string, std::string>> seeds() {
  PassPlan whole, half, nothing, gap, over, under, failing, striped, zeroId;
  half.move = 2;
  half.moveArg = 3000;
  nothing.move = 3;
  gap.claim = 0x10;
  gap.gapLength = 500;
  over.claim = 2;
  over.claimArg = 100;
  under.claim = 3;
  under.claimArg = 10;
  failing.code = -5;
  striped.move = 2 << 2;
  striped.packet = 3;
  striped.faults = 0x40;
  zeroId.idCode = 1;
  return {
      {"read-whole", plan(0, 20000, {whole})},
      {"write-whole", plan(1, 20000, {whole})},
      {"read-in-two-passes", plan(0, 20000, {half, whole})},
      {"write-in-two-passes", plan(1, 20000, {half, whole})},
      {"read-at-the-end", plan(0, 9000, {nothing})},
      {"read-with-a-gap", plan(0, 9000, {half, gap, whole})},
      {"read-reply-overstates", plan(0, 9000, {over})},
      {"write-reply-overstates", plan(1, 9000, {over})},
      {"read-reply-understates", plan(0, 9000, {under, whole})},
      {"read-second-pass-fails", plan(0, 9000, {half, failing})},
      {"read-three-movers-swapped", plan(0, 30000, {striped})},
      {"write-three-movers-swapped", plan(1, 30000, {striped})},
      {"zero-request-id", plan(0, 9000, {zeroId})},
      {"list-call-read", plan(2, 9000, {gap})},
      {"list-call-write", plan(3, 9000, {whole})},
  };
}

}  // namespace
