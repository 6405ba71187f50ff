// quor_Read and quor_Write through movers, in passes of the list cycle
// (list_cycle.h): each pass takes a fresh request id and listen socket,
// sends one list request naming the socket, hands the socket to a listen
// thread that serves the movers and waits for the I/O reply. The listen thread comes from the park of
// mover threads and goes back there, so a call starts none once the
// process has one waiting. Also the positioning calls quor_Lseek and
// quor_SetFileOffset.
//
// What a cycle counts: the bytes the reply reports, and only when they all
// arrived (reads) or were handed to the movers (writes) as one run from the
// start of the window. A reply that reports more than that, or success with
// a failed status, fails the cycle with the listen thread's error, or -5,
// once no more data has come for a bounded time. A write then counts only
// its earlier cycles, and the gateway's offset, which stands past what the
// reply reports, goes back to where the failed cycle began: a caller that
// writes the rest again from there lands it in its place. A read still
// counts what arrived before the failure: the gateway's offset stands past
// those bytes, and a caller that tried again from there would never get
// them. Whatever the end, the file's offset is where the call began plus
// the bytes it returns (as far as the gateway lets it be set).
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "list_cycle.h"
#include "msg_files.h"
#include "mover_loops.h"
#include "quor_api.h"
#include "quor_data_io.h"
#include "quor_files.h"
#include "quor_xio.h"
#include "quorcfgx_restrict.h"
#include "quorclntaddr.h"
#include "xdr_iod.h"

namespace {

constexpr int kListenBacklog = 4096;
constexpr int kSliceMs = 1000;
constexpr int kPacketWait = 60;

// One transfer cycle, shared by the calling thread and its listen thread.
struct io_cycle {
  qelapi_file_t* entry = nullptr;
  int direction = MOVER_RECEIVE;
  // The listen thread's movers; woken when the reply is in, or the call
  // gives up.
  mover_set_t set;
  uint64_t xferId = 0;
  mover_cover_t cover;  // the listen thread's until it is joined
  int failure = 0;      // the listen thread's error
  std::mutex doneLock;
  std::condition_variable doneCv;
  bool finished = false;  // the listen thread let go of the cycle
};

int loadFlag(const std::atomic<int>* p) { return p->load(std::memory_order_acquire); }
void storeFlag(std::atomic<int>* p, int v) { p->store(v, std::memory_order_release); }

void wake(io_cycle* c) { mover_set_wake(&c->set); }

// How long the listen thread keeps waiting, once the reply is in, for bytes
// it reports and that have not arrived, counted from the last byte that did.
int replyWaitMs() {
  double ms = 10000.0 / qelapi_time_scale();
  return std::max(250, static_cast<int>(ms));
}

// A wake-up of the listen thread while it serves: the call stops it, or the
// reply came and its bytes end the cycle once they are in. The connections
// are served on meanwhile, not stopped and started again.
int replyCame(void* arg, uint64_t* want) {
  auto* c = static_cast<io_cycle*>(arg);
  qelapi_file_t* e = c->entry;
  if (loadFlag(&e->aborted) || loadFlag(&e->transferActive) <= 0) return 1;
  pthread_mutex_lock(&e->fileLock);
  if (e->iodCompleted) *want = e->iorBytesXferred;
  pthread_mutex_unlock(&e->fileLock);
  return 0;
}

// The listen thread: serves the cycle's movers until the window is complete,
// the reply's bytes are all in, the call stops it, or it fails.
void* manage_io_connections(void* arg) {
  auto* c = static_cast<io_cycle*>(arg);
  qelapi_file_t* e = c->entry;
  mover_set_t& set = c->set;
  set.listenFd = e->listenFd;
  set.caller = c->direction == MOVER_RECEIVE ? "mover_waitfor_data_timeout"
                                             : "mover_waitfor_requests_timeout";
  std::vector<quor_sockaddr_t> refused;
  set.refused = &refused;
  set.lostIsClosed = true;
  set.pieceSends = true;
  char* buf = e->userBuffer;
  uint64_t count = e->bytesToXfer;
  bool replySeen = false;
  uint64_t lastTotal = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  int slice = kSliceMs;
  mover_wake_t wake{replyCame, c};
  while (!loadFlag(&e->aborted) && loadFlag(&e->transferActive) > 0) {
    int rc = mover_serve(&set, c->direction, c->xferId, 0, buf, count, &c->cover, slice, kPacketWait,
                         &wake);
    if (rc == 0) break;
    if (rc != MOVER_WOKEN && rc != -110) {
      c->failure = rc;
      storeFlag(&e->aborted, 1);
      break;
    }
    pthread_mutex_lock(&e->fileLock);
    int done = e->iodCompleted;
    uint64_t want = e->iorBytesXferred;
    pthread_mutex_unlock(&e->fileLock);
    if (!done) continue;
    if (mover_cover_prefix(&c->cover) >= want) break;
    auto now = std::chrono::steady_clock::now();
    uint64_t total = mover_cover_total(&c->cover);
    if (!replySeen || total != lastTotal) {
      replySeen = true;
      lastTotal = total;
      lastProgress = now;
      slice = std::min(kSliceMs, replyWaitMs());
    } else if (now - lastProgress >= std::chrono::milliseconds(replyWaitMs())) {
      break;
    }
  }
  mover_set_close(&set);
  // Nobody accepts on the socket any more: movers still queued on it are
  // reset now rather than left waiting for an answer.
  shutdown(set.listenFd, SHUT_RDWR);
  for (quor_sockaddr_t& peer : refused) quorex_IsConnectionAllowed(&peer.hs_addr, 1, set.caller);
  set.refused = nullptr;
  return nullptr;
}

void listenJob(void* arg) { manage_io_connections(arg); }

// The thread is parked already: past this it touches nothing of the cycle.
void listenDone(void* arg) {
  auto* c = static_cast<io_cycle*>(arg);
  std::lock_guard<std::mutex> hold(c->doneLock);
  c->finished = true;
  c->doneCv.notify_one();
}

// Waits until the cycle's listen thread let go of it.
void joinListenThread(io_cycle* c, qelapi_file_t* e) {
  std::unique_lock<std::mutex> l(c->doneLock);
  c->doneCv.wait(l, [&] { return c->finished; });
  e->lthreadActive = 0;
}

// Ends a cycle's listen thread early and waits for it.
void killOffListenThread(qelapi_tcontext_t*, io_cycle* c, qelapi_file_t* e) {
  storeFlag(&e->transferActive, 0);
  if (e->lthreadActive) {
    wake(c);
    joinListenThread(c, e);
  }
}

// A fresh request id from the file's gateway: 0, or the failure.
int fetchRequestID(qelapi_tcontext_t* ts, quor_connection_t* conn, quor_reqid_t* id) {
  memset(id, 0, sizeof *id);
  api_quor_GetUniqueRequestID_rply_t reply;
  memset(&reply, 0, sizeof reply);
  int rc = qelapi_send_msg(QEL_CAT_CORE, QEL_FN_CORE_GetUniqueRequestID, nullptr, nullptr, 0, 0,
                           conn, ts);
  if (rc < 0) return rc;
  api_msghdr_t hdr;
  rc = qelapi_get_msg(ts, &hdr, &reply,
                      reinterpret_cast<xdrproc_t>(qel_xdr_api_quor_GetUniqueRequestID_rply_t),
                      conn);
  if (rc < 0) return rc;
  if (hdr.errorcode < 0) return hdr.errorcode;
  static const quor_reqid_t zero{};
  if (!(hdr.msgFlags & API_MSGF_BODY) || memcmp(&reply.RetReqid, &zero, sizeof zero) == 0)
    return -5;
  *id = reply.RetReqid;
  return 0;
}

// The cycle's listen socket, listening: 0, or the failure.
int openListenSocket(qelapi_file_t* e) {
  int rc = ozugw_SockListenRetrying(nullptr, kListenBacklog, &e->listenFd, &e->listenSock, nullptr, nullptr);
  return rc > 0 ? -rc : rc;
}

// A cycle that failed hard keeps `arrived`: for a read the bytes that came
// as one run from the window's start, since the gateway's offset is already
// past them and a caller that tried again from there would never see them;
// for a write none. The offset stands past everything the reply reports: it
// goes back to the end of what is kept. Returns the bytes kept, or a
// negative error when the offset could not be set right, in which case
// nothing of the cycle may count.
int64_t keepArrived(qelapi_tcontext_t* ts, quor_connection_t* conn, qelapi_file_t* e,
                    uint64_t cycleBytes, uint64_t arrived) {
  uint64_t kept = std::min(cycleBytes, arrived);
  if (cycleBytes > kept) {
    api_quor_SetFileOffset_req_t req;
    memset(&req, 0, sizeof req);
    req.Fildes = e->quorFiledes;
    req.OffsetIn = cycleBytes - kept;
    req.Whence = SEEK_CUR;
    req.Direction = 1;
    api_quor_SetFileOffset_rply_t reply;
    memset(&reply, 0, sizeof reply);
    int rc = qelapi_Exchange(ts, QEL_CAT_CORE, QEL_FN_CORE_SetFileOffset, &req,
                             reinterpret_cast<xdrproc_t>(qel_xdr_api_quor_SetFileOffset_req_t),
                             &reply,
                             reinterpret_cast<xdrproc_t>(qel_xdr_api_quor_SetFileOffset_rply_t),
                             conn);
    if (rc < 0) return rc;
  }
  return int64_t(kept);
}

// One quor_Read or quor_Write through the list cycle.
struct data_call {
  qelapi_tcontext_t* ts;
  qelapi_file_t* e;
  quor_connection_t* conn;
  char* Buf;
  size_t Nbyte;
  int direction;
  bool isRead;
  ssize_t result = -1;  // no reply came
  io_cycle* cycle = nullptr;
};

int dataStopped(void* arg) { return loadFlag(&static_cast<data_call*>(arg)->e->aborted); }

// A fresh request id and listen socket for the rest of the buffer.
int dataBegin(void* arg, qel_list_pass_t* pass) {
  auto* d = static_cast<data_call*>(arg);
  qelapi_file_t* e = d->e;
  quor_reqid_t id;
  int rc = fetchRequestID(d->ts, d->conn, &id);
  if (rc < 0) {
    d->result = pass->at > 0 ? static_cast<ssize_t>(pass->at) : rc;
    return rc;
  }
  e->requestID = id;
  e->userBuffer = d->Buf + pass->at;
  e->bytesToXfer = pass->requested;
  pthread_mutex_lock(&e->fileLock);
  e->iorBytesXferred = 0;
  e->iodCompleted = 0;
  pthread_mutex_unlock(&e->fileLock);

  rc = openListenSocket(e);
  if (rc < 0) {
    d->result = rc;
    return rc;
  }
  d->cycle = new io_cycle();
  d->cycle->entry = e;
  d->cycle->direction = d->direction;
  d->cycle->xferId = quor_RequestIDtoU64(id);
  if (d->cycle->set.wakeFd < 0) {
    d->result = -errno;
    return -1;
  }
  storeFlag(&e->transferActive, 1);
  storeFlag(&e->aborted, 0);
  return 0;
}

// Sends the list request, serves the movers on a parked listen thread
// until the reply's bytes are in, and puts the reply's facts in the pass.
int dataExchange(void* arg, qel_list_pass_t* pass) {
  auto* d = static_cast<data_call*>(arg);
  qelapi_file_t* e = d->e;
  io_cycle* cycle = d->cycle;
  bool isRead = d->isRead;
  // The descriptor: the open file on one side, the listen socket on the
  // other, the same length on both.
  iod_srcsinkdesc_t fileSide, netSide;
  memset(&fileSide, 0, sizeof fileSide);
  memset(&netSide, 0, sizeof netSide);
  fileSide.Length = pass->requested;
  fileSide.SrcSinkAddr.Type = CLIENTFILE_ADDRESS;
  fileSide.SrcSinkAddr.Addr_u.ClientFileAddr.FileDes = e->quorFiledes;
  fileSide.SrcSinkAddr.Addr_u.ClientFileAddr.FileOffset = ~0ULL;  // the current offset
  netSide.Flags = QUOR_IOD_XFEROPT_IP;
  netSide.Length = pass->requested;
  netSide.SrcSinkAddr.Type = NET_ADDRESS;
  netSide.SrcSinkAddr.Addr_u.NetAddr.SockTransferID = cycle->xferId;
  netSide.SrcSinkAddr.Addr_u.NetAddr.SockAddr = e->listenSock;
  api_quor_list_req_t req;
  memset(&req, 0, sizeof req);
  req.theIOD.RequestID = e->requestID;
  req.theIOD.Function = isRead ? QUOR_IOD_READ : QUOR_IOD_WRITE;
  req.theIOD.SrcDescLength = 1;
  req.theIOD.SinkDescLength = 1;
  req.theIOD.SrcDescList = isRead ? &fileSide : &netSide;
  req.theIOD.SinkDescList = isRead ? &netSide : &fileSide;
  req.Flags = isRead ? 1 : 0;
  uint16_t fn = isRead ? QEL_FN_CORE_ReadList : QEL_FN_CORE_WriteList;
  xdrproc_t reqCodec = isRead ? reinterpret_cast<xdrproc_t>(qel_xdr_api_quor_ReadList_req_t)
                              : reinterpret_cast<xdrproc_t>(qel_xdr_quor_WriteList_req_t);
  int rc = qelapi_send_msg(QEL_CAT_CORE, fn, &req, reqCodec, 0, 0, d->conn, d->ts);
  if (rc < 0) {
    storeFlag(&e->aborted, 1);
    d->result = rc;
    return rc;
  }
  // The listen socket queues the movers that connect meanwhile: the
  // thread starts while the request is on its way, not before it.
  int threadFailure = mover_park_start(listenJob, listenDone, cycle, 0);
  if (threadFailure < 0) {
    // Nobody will serve the movers: they are reset now, and the reply
    // is still taken off the connection.
    storeFlag(&e->aborted, 1);
    shutdown(e->listenFd, SHUT_RDWR);
  } else {
    e->lthreadActive = 1;
  }
  api_quor_list_rply_t reply;
  memset(&reply, 0, sizeof reply);
  api_msghdr_t hdr;
  rc = qelapi_get_msg(d->ts, &hdr, &reply,
                      isRead ? reinterpret_cast<xdrproc_t>(qel_xdr_api_quor_ReadList_rply_t)
                             : reinterpret_cast<xdrproc_t>(qel_xdr_api_quor_WriteList_rply_t),
                      d->conn);
  if (rc < 0 || threadFailure < 0) {
    storeFlag(&e->aborted, 1);
    if (rc >= 0) free_quor_ior_mem(&reply.theIOR);
    d->result = rc < 0 ? rc : threadFailure;
    return d->result;
  }

  quor_IOR_t* ior = &reply.theIOR;
  pass->rc = hdr.errorcode;
  pass->Status = ior->Status;
  pass->Flags = ior->Flags;
  pass->sinkReply = ior->SinkReplyList != nullptr;
  pass->sinkStatus = ior->SinkReplyList ? ior->SinkReplyList->Status : 0;
  pass->BytesMoved = ior->SinkReplyList ? ior->SinkReplyList->BytesMoved : 0;
  pass->gapReported = (ior->Flags & QUOR_IOR_GAPINFO) && ior->ReqSpecReply != nullptr;
  if (pass->gapReported) {
    pass->gapType = ior->ReqSpecReply->ReqReply_s.ReqReplyType;
    pass->gapOffset = ior->ReqSpecReply->ReqReply_s.Reply_u.GapInfo.Offset;
    pass->gapLength = ior->ReqSpecReply->ReqReply_s.Reply_u.GapInfo.Length;
  }
  free_quor_ior_mem(ior);
  pthread_mutex_lock(&e->fileLock);
  e->iorBytesXferred = pass->BytesMoved;
  e->iodCompleted = 1;
  pthread_mutex_unlock(&e->fileLock);
  // The listen thread still takes what the reply reports, even from a
  // failed cycle: those bytes are past the gateway's offset.
  wake(cycle);
  if (e->lthreadActive) joinListenThread(cycle, e);
  close(e->listenFd);
  e->listenFd = -1;
  return 0;
}

// Placed: what arrived (read) or was taken (write) as one run from the
// window's start; the listen thread is joined by now.
void dataSettle(void* arg, qel_list_pass_t* pass) {
  pass->placed = mover_cover_prefix(&static_cast<data_call*>(arg)->cycle->cover);
}

// Credits the reply's bytes when they all arrived (read) or were taken
// (write) as one run; a gap reads as zeros in the caller's buffer.
int dataJudge(void* arg, qel_list_pass_t* pass) {
  auto* d = static_cast<data_call*>(arg);
  io_cycle* cycle = d->cycle;
  int code = pass->rc;
  uint64_t cycleBytes = pass->BytesMoved;
  // The reply's status as an error: the transfer's, or when it reports
  // none its first sink piece's; a positive status counts as its negation.
  int32_t st = pass->Status != 0 ? pass->Status : pass->sinkStatus;
  int status = st > 0 ? -st : st;
  // A reply that reports success with a failed status, or bytes that never
  // arrived: the gateway's offset has moved past bytes the caller did not
  // get. A write's count would not be true; a read keeps what it has.
  int hard = 0;
  if (code >= 0 && status < 0)
    hard = status;
  else if (cycleBytes > pass->credited)
    hard = cycle->failure < 0 ? cycle->failure : -5;
  if (hard < 0) {
    if (d->isRead) {
      int64_t kept = keepArrived(d->ts, d->conn, d->e, cycleBytes, pass->placed);
      pass->credited = kept >= 0 ? std::min<uint64_t>(pass->credited, uint64_t(kept)) : 0;
      uint64_t moved = pass->at + pass->credited;
      d->result = kept >= 0 && moved > 0 ? static_cast<ssize_t>(moved) : hard;
    } else {
      // A write keeps nothing of the cycle: none of its bytes is known
      // stored, and the gateway's offset goes back to the cycle's start.
      int64_t kept = keepArrived(d->ts, d->conn, d->e, cycleBytes, 0);
      pass->credited = 0;
      d->result = kept >= 0 && pass->at > 0 ? static_cast<ssize_t>(pass->at) : hard;
    }
    return hard;
  }
  uint64_t moved = pass->at + cycleBytes;
  uint64_t filled = 0;
  // The hole starts where the moved bytes end, as the gateway's offset
  // runs: a record placing it further on would leave the bytes between
  // counted but never written.
  if (d->isRead && pass->gapReported && pass->gapType == IOD_REQREPLY_GAPINFO && moved < d->Nbyte) {
    filled = std::min<uint64_t>(pass->gapLength, d->Nbyte - moved);
    memset(d->Buf + moved, 0, filled);
    moved += filled;
  }
  // The gap's zeros are the caller's bytes, passed over by the cycle.
  pass->skipped = filled;
  int failed = cycle->failure < 0 ? cycle->failure : code;
  if (failed < 0) {
    d->result = moved > 0 ? static_cast<ssize_t>(moved) : failed;
    return failed;
  }
  d->result = static_cast<ssize_t>(moved);
  delete cycle;
  d->cycle = nullptr;
  return cycleBytes + filled == 0 ? QEL_LIST_DONE : QEL_LIST_NEXT;
}

ssize_t dataCall(int Fildes, char* Buf, size_t Nbyte, int direction) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (Buf == nullptr) return -14;
  if (Nbyte == 0) return 0;
  qelapi_file_t* e = nullptr;
  rc = qelapi_io_setactive(ts, Fildes, &e);
  if (rc < 0) return rc;
  quor_connection_t* conn = e->connection;
  qelapi_BindThreadConnection(ts, conn);
  bool isRead = direction == MOVER_RECEIVE;

  if (e->xopenFlags & 1) {
    // Held through both phases: another call meanwhile would mix its data
    // with this one's.
    ssize_t n = qelapi_xio_whole(ts, e, isRead ? Buf : nullptr, isRead ? nullptr : Buf, Nbyte,
                                 isRead);
    qelapi_io_setinactive(e);
    return n;
  }

  e->listenFd = -1;
  memset(&e->listenSock, 0, sizeof e->listenSock);
  storeFlag(&e->aborted, 0);
  data_call d{ts, e, conn, Buf, Nbyte, direction, isRead};
  qel_list_hooks_t hooks{};
  hooks.ctx = &d;
  hooks.stopped = dataStopped;
  hooks.begin = dataBegin;
  hooks.exchange = dataExchange;
  hooks.judge = dataJudge;
  hooks.settle = dataSettle;
  qel_list_cycle_t cycle{};
  cycle.length = Nbyte;
  qel_list_cycle(&cycle, &hooks);

  // The thread goes before the socket it polls.
  if (d.cycle != nullptr) {
    if (e->lthreadActive) killOffListenThread(ts, d.cycle, e);
    delete d.cycle;
  }
  if (e->listenFd >= 0) {
    close(e->listenFd);
    e->listenFd = -1;
  }
  qelapi_io_setinactive(e);
  return d.result;
}

}  // namespace

ssize_t quor_Read(int Fildes, void* Buf, size_t Nbyte) {
  return dataCall(Fildes, static_cast<char*>(Buf), Nbyte, MOVER_RECEIVE);
}

ssize_t quor_Write(int Fildes, const void* Buf, size_t Nbyte) {
  // Only read from: the listen thread answers the movers' requests from it.
  return dataCall(Fildes, const_cast<char*>(static_cast<const char*>(Buf)), Nbyte, MOVER_SEND);
}

int64_t quor_Lseek(int Fildes, int64_t Offset, int Whence) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  if (qelapi_init(&ts) < 0) return -1;
  qelapi_file_t* e = nullptr;
  int rc = qelapi_io_setactive(ts, Fildes, &e);
  if (rc < 0) return rc;
  quor_connection_t* conn = e->connection;
  qelapi_BindThreadConnection(ts, conn);
  api_quor_Lseek_req_t req;
  memset(&req, 0, sizeof req);
  req.Fildes = e->quorFiledes;
  req.Offset = Offset;
  req.Whence = Whence;
  api_quor_Lseek_rply_t reply;
  memset(&reply, 0, sizeof reply);
  int64_t result = -1;
  api_msghdr_t hdr;
  if (qelapi_send_msg(QEL_CAT_CORE, QEL_FN_CORE_Lseek, &req,
                      reinterpret_cast<xdrproc_t>(qel_xdr_api_quor_Lseek_req_t), 0, 0, conn,
                      ts) == 0 &&
      qelapi_get_msg(ts, &hdr, &reply, reinterpret_cast<xdrproc_t>(qel_xdr_api_quor_Lseek_rply_t),
                     conn) == 0)
    result = hdr.errorcode != 0 ? hdr.errorcode : reply.retval;
  qelapi_io_setinactive(e);
  return result;
}

int quor_SetFileOffset(int Fildes, uint64_t OffsetIn, int Whence, int Direction,
                       uint64_t* OffsetOut) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (OffsetOut == nullptr) return -14;
  if (Direction != 0 && Direction != 1) return -22;
  qelapi_file_t* e = nullptr;
  rc = qelapi_io_setactive(ts, Fildes, &e);
  if (rc < 0) return rc;
  quor_connection_t* conn = e->connection;
  qelapi_BindThreadConnection(ts, conn);
  api_quor_SetFileOffset_req_t req;
  memset(&req, 0, sizeof req);
  req.Fildes = e->quorFiledes;
  req.OffsetIn = OffsetIn;
  req.Whence = Whence;
  req.Direction = Direction;
  api_quor_SetFileOffset_rply_t reply;
  memset(&reply, 0, sizeof reply);
  rc = qelapi_Exchange(ts, QEL_CAT_CORE, QEL_FN_CORE_SetFileOffset, &req,
                       reinterpret_cast<xdrproc_t>(qel_xdr_api_quor_SetFileOffset_req_t), &reply,
                       reinterpret_cast<xdrproc_t>(qel_xdr_api_quor_SetFileOffset_rply_t), conn);
  if (rc == 0) *OffsetOut = reply.OffsetOut;
  qelapi_io_setinactive(e);
  return rc;
}
