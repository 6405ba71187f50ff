// Writing an archive into the storage service: the reader pool fills the
// transfer buffers; list writes of up to 2 GiB ask the movers to fetch the
// archive's bytes from this process. Each mover connects to our control
// address, names a range, and is served from the ready buffers over its own
// data connection. After a failed list write the pipeline resynchronises at
// the last whole block the service confirmed and goes on from there.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>

#include "brix_reader_pool.h"
#include "brix_run.h"
#include "brix_store.h"
#include "brix_store_files.h"
#include "core_util.h"
#include "quor_api.h"
#include "quor_convert.h"
#include "quor_iod_clnt.h"
#include "quor_program.h"
#include "quorclntaddr.h"
#include "quorcfgx_prototypes.h"
#include "quorcfgx_restrict.h"

namespace {

constexpr int SLOT_COUNT = 64;
constexpr uint64_t MAX_REQUEST = 0x80000000ull;

void abortHere(brix_transfer_t* X, int line) { brix_SetXferAborted(X, "brix_CopyToQUORArchive", __FILE__, line); }

bool resyncing(brix_transfer_t* X) {
  qel_mutex_lock(&X->controlLock);
  bool r = X->errorResyncFlag != 0;
  qel_mutex_unlock(&X->controlLock);
  return r;
}

bool stopWaiting(brix_transfer_t* X) { return X->abortSignalled || X->errorResyncFlag || !X->transfer_active; }

// The write's pool as its mover connections see it; the hooks' context is
// the connection's slot.
int poolStopping(void* ctx) { return stopWaiting(static_cast<brix_connection_t*>(ctx)->ctl); }

uint64_t poolBase(void* ctx) { return static_cast<brix_connection_t*>(ctx)->ctl->currentSrcAddr; }

// Sent whole: its member files are not needed any more.
int poolWhole(void* ctx, io_buffer_t* B, int*) {
  if (static_cast<brix_connection_t*>(ctx)->ctl->run->opt.brix_debug_level > 2)
    fprintf(stderr, "/debug/buffer @%p is empty - linking it back onto empty queue\n", static_cast<void*>(B));
  brix_BufDropFiles(B);
  B->state = IOB_STATE_COMPLETED;
  return 0;
}

void poolFault(void* ctx, int what, const io_buffer_t*, uint64_t value) {
  brix_transfer_t* X = static_cast<brix_connection_t*>(ctx)->ctl;
  switch (what) {
    case CORE_POOL_FAULT_BIG_COUNT:
      brix_Log(BRIX_MSG_ERROR, "Malformed completion_msg_t detected in brix_UpdateBufXferred\n");
      break;
    case CORE_POOL_FAULT_NEGATIVE_COUNT:
      brix_Log(BRIX_MSG_ERROR, "Internal error (negative I/O count) detected in brix_UpdateBufXferred\n");
      break;
    case CORE_POOL_FAULT_OVERFLOW:
      brix_Log(BRIX_MSG_ERROR, "Internal error (buffer overflow) detected in brix_UpdateBufXferred\n");
      break;
    case CORE_POOL_FAULT_NOT_READY:
      brix_Log(BRIX_MSG_ERROR, "Internal error (cannot find buffer) detected in brix_UpdateBufXferred\n");
      break;
    case CORE_POOL_FAULT_ASKED_TWICE:
      brix_Log(BRIX_MSG_ERROR, "Internal error in brix_FindBufferData at line %d\n", __LINE__);
      brix_Log(BRIX_MSG_ERROR, "fileAddress=%d,%d\n", int(value >> 32), int(value & 0xffffffffu));
      break;
    default:
      return;  // a note only
  }
  brix_SetXferAborted(X, "brix_UpdateBufXferred", __FILE__, __LINE__);
}

const core_pool_hooks_t kWritePoolHooks = {poolStopping, poolBase, nullptr, nullptr, poolWhole,
                                         poolFault,    nullptr,  nullptr, nullptr};

core_pool_t writePool(brix_connection_t* S) {
  brix_transfer_t* X = S->ctl;
  core_pool_t p = {&X->bufQueueLock, &X->bufQueueCondition, &X->bufReadyQueue, &X->bufEmptyQueue,
                  &X->requestQueue,  0, CORE_POOL_SENDING | CORE_POOL_ONE_ASK, 1000, &kWritePoolHooks, S};
  return p;
}

// Counts bytes sent from B; a buffer sent whole goes back to the readers.
int bufSent(brix_connection_t* S, io_buffer_t* B, uint64_t moved) {
  core_pool_t pool = writePool(S);
  int rc = core_PoolMoved(&pool, B, moved, 0);
  if (rc > 0) brix_LfwSignalCondition(S->ctl);
  return rc < 0 ? -1 : 0;
}

// Where a mover's piece of a list write comes from, for the library's mover
// engine: the ready buffer that holds its first byte, as much of it as the
// buffer holds.
int writePlace(void* ctx, mover_conn_t*, mover_piece_t* p) {
  static const char* fn = "brix_TransferThread";
  auto* S = static_cast<brix_connection_t*>(ctx);
  brix_transfer_t* X = S->ctl;
  io_buffer_t* B = nullptr;
  core_pool_t pool = writePool(S);
  uint32_t startByte = 0;
  if (core_PoolFind(&pool, &S->ioRequest, p->Offset, p->Length, &B, &startByte, &p->count, nullptr) != 0) {
    if (!X->abortSignalled && !resyncing(X)) brix_Log(BRIX_MSG_ERROR, "%s: find I/O buffer result=%d\n", fn, -1);
    return -1;
  }
  if (p->count == 0) {
    brix_Log(BRIX_MSG_ERROR, "parallel write - internal buffer/IOD offset error\n");
    bufSent(S, B, 0);
    abortHere(X, __LINE__);
    return -1;
  }
  if (X->run->opt.brix_debug_level > 2)
    fprintf(stderr, "/debug/buffer@%p: converted file address %lu to IOD offset %lu\n", static_cast<void*>(B),
            (unsigned long)(B->fileOffset + startByte), (unsigned long)B->iodOffset);
  p->token = B;
  p->data = reinterpret_cast<char*>(B->buffer) + startByte;
  // A data header's answer is sent from memory only.
  int files = brix_BufFromFiles(X, B, !p->initiator);
  if (files < 0) {
    bufSent(S, B, 0);
    return -1;
  }
  if (files > 0) {
    p->how = MOVER_AT_FILE;
    S->sendBuf = B;
    S->sendFrom = uint32_t(startByte);
    S->sendBase = p->Offset;
  }
  if (X->run->arc.brix_archive_stripewidth == 1) {
    qel_mutex_lock(&X->controlLock);
    X->currentSrcOffset += p->count;
    qel_mutex_unlock(&X->controlLock);
  }
  X->bytesOffered += p->count;
  return 0;
}

// The bytes are the kernel's once sent: the buffer goes back to the readers
// at once rather than a round trip later, when the mover confirms them.
// Nothing is ever sent again from a buffer, so bytes the service does not
// credit are read again from the member files.
// The packet at offset of a piece whose buffer has bytes in member files.
int writeSendFile(void* ctx, mover_conn_t* c, uint64_t offset, uint64_t length) {
  auto* S = static_cast<brix_connection_t*>(ctx);
  return brix_BufSend(S->ctl, S->sendBuf, uint32_t(S->sendFrom + (offset - S->sendBase)), length, c->transferSocket,
                      mover_conn_write_size(c));
}

int writeRelease(void* ctx, mover_conn_t*, mover_piece_t* p, uint64_t moved, int ok) {
  auto* S = static_cast<brix_connection_t*>(ctx);
  auto* B = static_cast<io_buffer_t*>(p->token);
  if (!ok) {
    bufSent(S, B, 0);
    return 0;
  }
  S->ctl->bytesReleased += moved;
  return bufSent(S, B, moved);
}

void writeServed(void* ctx, mover_conn_t*, uint64_t offset, uint64_t, const completion_msg_t* K) {
  brix_transfer_t* X = static_cast<brix_connection_t*>(ctx)->ctl;
  qel_mutex_lock(&X->controlLock);
  if (offset >= X->currentSrcOffset && X->run->arc.brix_archive_stripewidth > 1) X->currentSrcOffset = offset + K->BytesMoved;
  qel_mutex_unlock(&X->controlLock);
}

int writeStopping(void* ctx, int idle) {
  brix_transfer_t* X = static_cast<brix_connection_t*>(ctx)->ctl;
  if (X->abortSignalled) return 1;
  return idle == 2 && (resyncing(X) || !X->transfer_active);
}

void writeFailed(void* ctx, mover_conn_t* c, int step, int rc, const mover_piece_t* p, const void* detail) {
  static const char* fn = "brix_TransferThread";
  brix_transfer_t* X = static_cast<brix_connection_t*>(ctx)->ctl;
  // A piece that never reached its send was not offered after all.
  if (p != nullptr && step < MOVER_STEP_DATA) X->bytesOffered -= p->count;
  switch (step) {
    case MOVER_STEP_RECV_MSG:
      if (rc != -ECONNRESET && !resyncing(X)) brix_Log(BRIX_MSG_ERROR, "%s: mvrprot_recv_initmsg error %d\n", fn, rc);
      break;
    case MOVER_STEP_BAD_TYPE:
      brix_Log(BRIX_MSG_ERROR, "*** %s: bad transfer type %d - transfer aborted\n", fn, rc);
      abortHere(X, __LINE__);
      break;
    case MOVER_STEP_SEND_INIT:
      brix_Log(BRIX_MSG_ERROR, "%s: mvrprot_send_initmsg error: %d\n", fn, rc);
      break;
    case MOVER_STEP_SEND_IPADDR:
      if (!resyncing(X)) brix_Log(BRIX_MSG_ERROR, "%s: mvrprot_send_ipaddr error: %d\n", fn, rc);
      break;
    case MOVER_STEP_ACCEPT:
      if (rc == MOVER_STOPPED) break;
      fprintf(stderr, "*** %s: quor_net_accept error %d listen sock=%d [%s]\n", fn, -rc, c->listenSocket,
              strerror(-rc));
      abortHere(X, __LINE__);
      break;
    case MOVER_STEP_DATA:
    case MOVER_STEP_GONE:
      // -1: a member file failed, and said so.
      if (rc != -1 && !resyncing(X))
        brix_Log(BRIX_MSG_ERROR, "*** %s: mover_socket_send_requested_data error: ioresult=%d, errno=%d\n", fn, rc,
                 -rc);
      break;
    case MOVER_STEP_RECV_COMP:
      brix_Log(BRIX_MSG_ERROR, "*** %s: mvrprot_recv_compmsg: %d\n", fn, rc);
      break;
    case MOVER_STEP_COMP_CHECK: {
      // A completion must be clean and name what this connection sent; the
      // service's reply is then the only credit for anything else.
      auto* K = static_cast<const completion_msg_t*>(detail);
      brix_Log(BRIX_MSG_ERROR, "*** %s: mover completion status %d, %lu bytes moved of %d sent\n", fn,
               int(K->Status), (unsigned long)K->BytesMoved, int(p->moved));
      break;
    }
    default:
      break;
  }
}

void writeTrace(void* ctx, mover_conn_t* c, int what, const void* msg, int rc) {
  auto* S = static_cast<brix_connection_t*>(ctx);
  if (what == MOVER_TRACE_RECEIVED) {
    if (S->ctl->run->opt.brix_debug_level > 2)
      fprintf(stdout, "/debug/Connection ID: %d mvrprot_recv_initmsg returned %d\n", S->conInx,
              rc > 0 ? 0 : rc);
  } else if (what == MOVER_TRACE_INITIATOR) {
    if (S->ctl->run->opt.brix_debug_level > 2) brix_DisplayInitiatorMessage(S->conInx, S->conInx, msg);
  } else {
    brix_TraceDataConnection(S->ctl->run, S->conInx, c, what, msg);
  }
}

int writeListen(void* ctx, mover_conn_t* c) {
  return brix_MoverListen(static_cast<brix_connection_t*>(ctx)->ctl, c, "brix_TransferThread");
}

const mover_place_ops_t kWriteOps = {
    writePlace,
    writeRelease,
    writeServed,
    writeSendFile,
    nullptr,
    writeListen,
    writeStopping,
    writeFailed,
    writeTrace,
    MOVER_RELEASE_ON_SEND | MOVER_CLEAR_DEVICE,
    nullptr,
};

void transferThread(mover_conn_t* conn) {
  auto* S = static_cast<brix_connection_t*>(conn->owner);
  brix_transfer_t* X = S->ctl;
  mover_conn_t* c = &S->conn;
  {
    int fd = c->controlSocket;
    quor_sockaddr_t peer = c->remoteAddr;
    qel_mutex_lock(&X->controlLock);
    mover_conn_init(c, fd, MOVER_SEND, quor_RequestIDtoU64(X->requestId));
    c->remoteAddr = peer;
    c->conInx = S->conInx;
    c->fdLock = &X->controlLock;
    c->owner = S;
    qel_mutex_unlock(&X->controlLock);
  }
  mover_conn_serve(c, &kWriteOps, S);
  mover_conn_close(c);
  qel_mutex_lock(&X->controlLock);
  brix_SetSlotIdle(X, S);
  qel_mutex_unlock(&X->controlLock);
}

// What the listen thread keeps across its movers.
struct writer_listen {
  brix_transfer_t* X;
  uint64_t shown;     // the progress shown last
  bool first = true;  // no mover accepted yet
};

mover_conn_t* writerClaim(void* ctx) { return brix_ClaimSlot(static_cast<writer_listen*>(ctx)->X); }

// A connection nobody serves is closed and its slot freed, so the driver's
// wait for free slots ends.
void writerUnclaim(void* ctx, mover_conn_t* c) { brix_ReleaseSlot(static_cast<writer_listen*>(ctx)->X, c); }

int writerStart(void* ctx, mover_conn_t*) {
  auto* wl = static_cast<writer_listen*>(ctx);
  if (wl->first) {
    wl->X->startTime = brix_GetTimestamp();
    wl->first = false;
  }
  return 0;
}

int writerStopping(void* ctx) { return !static_cast<writer_listen*>(ctx)->X->transfer_active; }

// After an abort the list write may still be out: movers that connect then
// are closed at once, so that none waits for an answer (its own timeout)
// while the gateway holds its reply.
int writerDrops(void* ctx) { return static_cast<writer_listen*>(ctx)->X->abortSignalled; }

void writerIdle(void* ctx) {
  auto* wl = static_cast<writer_listen*>(ctx);
  brix_transfer_t* X = wl->X;
  if (X->currentSrcOffset != wl->shown) {
    wl->shown = X->currentSrcOffset;
    brix_DisplayXferProgress(X->run, X->totalBytesMoved + wl->shown, X->srcOffset + X->transferLength);
  }
  sched_yield();
}

int writerFailed(void* ctx, int rc) {
  brix_transfer_t* X = static_cast<writer_listen*>(ctx)->X;
  int e = -rc;
  if (X->abortSignalled || !X->transfer_active || e == EBADF || e == EPIPE) return 0;
  errno = e;
  brix_perror("accept (brix_WriterListenThread)");
  brix_Log(BRIX_MSG_ERROR, "*** %s: quor_net_accept: errno=%d [%s]\n", "brix_WriterListenThread", e, strerror(e));
  qel_mutex_lock(&X->controlLock);
  X->abortSignalled = 1;
  qel_mutex_unlock(&X->controlLock);
  return 0;
}

void writerAccepted(void* ctx, int what, const quor_sockaddr_t* peer) {
  brix_TraceMoverAccept(static_cast<writer_listen*>(ctx)->X->run, what, peer);
}

const mover_listen_ops_t kWriterListenOps = {
    writerClaim, writerUnclaim, writerStart,  transferThread, writerStopping, writerDrops, writerIdle,
    nullptr,     nullptr,       nullptr,      writerFailed,   writerAccepted, nullptr,
    nullptr,     nullptr,
};

void* writerListenThread(void* arg) {
  writer_listen wl;
  wl.X = static_cast<brix_transfer_t*>(arg);
  wl.shown = wl.X->currentSrcOffset;
  int rc = mover_listen_serve(&wl.X->listenSockFD, 1, -1, &wl.X->moverCrew, &kWriterListenOps, &wl);
  if (rc < 0 && wl.X->run->opt.brix_debug_level > 0)
    fprintf(stderr, "/debug/error %d on select() - exiting accept loop\n", -rc);
  brix_ReqQueueSignalAll(wl.X->connectionList, wl.X->connectListSize);
  if (wl.X->run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/brix_WriterListenThread exiting\n");
  return nullptr;
}

// ---- the list writes, as passes of the library's list cycle ----

// One archive write's side of the cycle. Positions the cycle gives are the
// archive's (the write starts at X->srcOffset, 0).
struct write_passes {
  brix_transfer_t* X = nullptr;
  quor_IOD_t iod{};
  iod_srcsinkdesc_t src{}, sink{};
  uint64_t end = 0;  // the archive's end
  // The EIO retries: how many at one position, and that position.
  int retries = 0;
  uint64_t lastPos = 0;
  // The judged pass: its result, its verdict, whether its uncredited bytes
  // must come from the member files again, and where its credit ends.
  int rc = 0;
  int verdict = QEL_LIST_NEXT;
  bool refetch = false;
  uint64_t creditEnd = 0;
};

int writeStopped(void* arg) {
  brix_transfer_t* X = static_cast<write_passes*>(arg)->X;
  if (X->abortSignalled) return 1;
  if (X->run->brix_shutdown_signalled) {
    abortHere(X, __LINE__);
    return 1;
  }
  return 0;
}

// A resynchronisation takes the credit back to the last whole block.
uint64_t writeResume(void* arg, uint64_t at) {
  brix_transfer_t* X = static_cast<write_passes*>(arg)->X;
  return std::min<uint64_t>(at, X->totalBytesMoved);
}

int writeBegin(void* arg, qel_list_pass_t* pass) {
  auto* w = static_cast<write_passes*>(arg);
  brix_transfer_t* X = w->X;
  brix_run_t* run = X->run;
  brix_DisplayXferProgress(run, X->totalBytesMoved, w->end);
  X->requestId = quor_GetUniqueRequestID();
  w->iod.RequestID = X->requestId;
  w->src.SrcSinkAddr.Addr_u.NetAddr.SockTransferID = quor_RequestIDtoU64(X->requestId);
  qel_mutex_lock(&X->controlLock);
  X->currentSinkOffset = X->currentSrcOffset = 0;
  X->bytesReleased = 0;
  X->bytesOffered = 0;
  X->currentSrcAddr = X->srcOffset + pass->at;
  qel_mutex_unlock(&X->controlLock);
  X->requestedBytes = pass->requested;
  w->src.Length = w->sink.Length = X->requestedBytes;
  X->currentFileAddr = X->sinkOffset + pass->at;
  w->sink.SrcSinkAddr.Addr_u.ClientFileAddr.FileOffset = X->currentFileAddr;
  if (run->opt.brix_debug_level > 0) {
    char t1[32], t2[32];
    fprintf(stderr, "/debug/issuing quor_WriteList call for %s bytes.\n", u64tostr_r(X->requestedBytes, t1));
    fprintf(stderr, "       offset: %s   bytes moved so far: %s\n", u64tostr_r(X->currentFileAddr, t1),
            u64tostr_r(X->totalBytesMoved, t2));
    char* id = quor_RequestIDtoString(X->requestId);
    fprintf(stderr, "[WRITE IOD] Request ID: %s\n", id ? id : "");
    free(id);
    char addr[128];
    brix_PeerText(&X->listenSockAddr, addr, sizeof addr);
    fprintf(stderr, "      Control Address: %s\n", addr);
  }
  return 0;
}

int writeExchange(void* arg, qel_list_pass_t* pass) {
  auto* w = static_cast<write_passes*>(arg);
  qel_list_call_sent(&w->iod, 0, pass, brix_ReadyMoverThreads, w->X);
  return 0;
}

// The write stops; the list write's connections end with the run.
int writeGiveUp(write_passes* w) {
  brix_transfer_t* X = w->X;
  char t1[32];
  brix_Log(BRIX_MSG_ERROR, "quor_WriteList error %d, file offset %s - aborting", w->rc, u64tostr_r(w->creditEnd, t1));
  qel_mutex_lock(&X->controlLock);
  X->transfer_active = 0;
  X->abortSignalled = 1;
  qel_mutex_unlock(&X->controlLock);
  return w->rc < 0 ? w->rc : -1;
}

// Taken: what this request's connections offered the movers. Bytes a
// reply claims but nobody sent would stay a hole that nothing sends again.
void writeSettle(void* arg, qel_list_pass_t* pass) {
  pass->placed = static_cast<write_passes*>(arg)->X->bytesOffered.load();
}

// Credited, whatever the result: what the cycle allows, and nothing of a
// reply that claims more than was asked for (only what the reply reports
// counts: a stripe grown past the request start can hide a hole
// elsewhere). A clean pass that left none of its bytes only in handed-back
// buffers goes on; EIO, end of media, ENOSPC and such a pass resynchronise
// in writeRetry; anything else stops the write.
int writeJudge(void* arg, qel_list_pass_t* pass) {
  auto* w = static_cast<write_passes*>(arg);
  brix_transfer_t* X = w->X;
  int rc = pass->rc;
  if (pass->BytesMoved > X->requestedBytes) pass->credited = 0;
  X->bytesMoved = pass->credited;
  // Buffers handed back before their bytes were confirmed no longer
  // hold what a short reply left uncredited: the next request starts
  // from the member files again (an aborted run ends here anyway).
  w->refetch = X->bytesMoved < X->requestedBytes && X->bytesReleased > 0 && !X->abortSignalled &&
               !X->run->brix_shutdown_signalled;
  w->creditEnd = X->currentFileAddr + X->bytesMoved;
  w->rc = rc;
  if (rc >= 0) {
    w->retries = 0;
    w->verdict = w->refetch ? QEL_LIST_RETRY : QEL_LIST_NEXT;
  } else if (rc == -5 || rc == -9000 || rc == -28) {
    w->verdict = QEL_LIST_RETRY;
  } else {
    w->verdict = writeGiveUp(w);
  }
  return w->verdict;
}

// The pass's connections end before the next pass.
void writePassEnds(brix_transfer_t* X) {
  brix_CleanupTransferThreads(X);
  brix_FlushGatewayLog();
}

// A retried pass that counted the archive's last byte is not retried: the
// cycle ends whole, and the pass ends here.
void writeCredit(void* arg, const qel_list_pass_t* pass) {
  auto* w = static_cast<write_passes*>(arg);
  w->X->totalBytesMoved = pass->moved;
  if (w->verdict == QEL_LIST_NEXT || (w->verdict == QEL_LIST_RETRY && pass->moved >= w->X->transferLength))
    writePassEnds(w->X);
}

// The retry policy: resynchronise at the last whole block credited; EIO at
// one position five times over, a failed resynchronisation or a shutdown
// during ENOSPC's wait stops the write.
int writeRetry(void* arg, const qel_list_pass_t*) {
  auto* w = static_cast<write_passes*>(arg);
  brix_transfer_t* X = w->X;
  int rc = w->rc;
  uint64_t F = w->creditEnd;
  char t1[32];
  bool abort = false;
  if (rc >= 0) {
    if (brix_ResyncAfterQUORWriteError(X) != 0) abort = true;
  } else if (rc == -5) {
    brix_LogXferError(rc, X);
    if (F == w->lastPos) {
      if (++w->retries > 5) abort = true;
    } else {
      brix_Log(BRIX_MSG_INFO, "I/O error occurred after %s bytes successfully transferred",
               u64tostr_r(X->bytesMoved, t1));
      w->retries = 1;
    }
    w->lastPos = F;
    if (brix_ResyncAfterQUORWriteError(X) != 0) abort = true;
    else if (!abort)
      brix_Log(BRIX_MSG_INFO, "Retrying after I/O error at archive file offset %s\n", u64tostr_r(F, t1));
  } else if (rc == -9000) {
    brix_Log(BRIX_MSG_INFO, "end-of-media detected at archive offset %s", u64tostr_r(F, t1));
    if (brix_ResyncAfterQUORWriteError(X) != 0) abort = true;
  } else {  // -28
    brix_Log(BRIX_MSG_WARNING, "OUT OF SPACE writing QUOR archive - delaying/retrying");
    brix_CleanupTransferThreads(X);
    if (brix_SleepUnlessShutdown(BRIX_NOSPACE_WAIT)) abort = true;
    else if ((X->bytesMoved != 0 || w->refetch) && brix_ResyncAfterQUORWriteError(X) != 0) abort = true;
  }
  if (abort) return writeGiveUp(w);
  writePassEnds(X);
  return 0;
}

}  // namespace

void brix_DisplayInitiatorMessage(int xferNo, int conNo, const void* m) {
  brix_LockListingFile();
  mover_dump_initiator(stderr, MOVER_DUMP_ARCHIVER, xferNo, conNo, static_cast<const initiator_msg_t*>(m),
                       ozu_CksumTypeToString);
  fflush(stderr);
  brix_UnlockListingFile();
}

int brix_LogXferError(int error, brix_transfer_t* X) {
  brix_Log(BRIX_MSG_ERROR, "Error %d on last I/O operation", error);
  const char* fmt[] = {"    Starting source offset........... %lu", "    Starting sink offset............. %lu",
                       "    Source Address at start of IOD... %lu", "    Sink Address at start of IOD..... %lu",
                       "    Total xferred at point of error.. %lu",
                       "    Resync source offset from start of IOD is.......... %lu"};
  uint64_t v[] = {X->srcOffset, X->sinkOffset, X->currentSrcAddr, X->currentFileAddr, X->totalBytesMoved,
                  X->totalBytesMoved - X->currentSrcAddr};
  for (int i = 0; i < 6; i++) {
    brix_Log(BRIX_MSG_LOGONLY, fmt[i], (unsigned long)v[i]);
    if (X->run->opt.brix_debug_level > 0) {
      fprintf(stderr, fmt[i], (unsigned long)v[i]);
      fputc('\n', stderr);
    }
  }
  return 0;
}

int brix_ResyncAfterQUORWriteError(brix_transfer_t* X) {
  static const char* fn = "brix_ResyncAfterQUORWriteError";
  if (X->totalBytesMoved % 512 != 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: Truncating archive file by %d bytes prior to starting recovery", fn,
             int(X->totalBytesMoved % 512));
    X->totalBytesMoved -= X->totalBytesMoved % 512;
  }
  brix_Log(BRIX_MSG_LOGONLY, "%s: setting errorResyncFlag and signalling local file thread", fn);
  qel_mutex_lock(&X->controlLock);
  if (X->errorResyncFlag) {
    qel_mutex_unlock(&X->controlLock);
    brix_Log(BRIX_MSG_ERROR, "%s: Internal consistency error detected in error resync flag - aborting", fn);
    brix_SetExitCode(BRIX_EX_SOFTWARE);
    return -1;
  }
  X->errorResyncFlag = 1;
  qel_mutex_unlock(&X->controlLock);
  qel_mutex_lock(&X->bufQueueLock);
  pthread_cond_broadcast(&X->bufQueueCondition);
  qel_mutex_unlock(&X->bufQueueLock);
  brix_LfwBroadcastCondition(X);
  if (X->abortSignalled) {
    brix_Log(BRIX_MSG_ERROR, "%s: detected previously set <aborted> flag - skipping error recovery", fn);
    // An abort after a forced shutdown is no internal error: the run ends
    // with the forced shutdown's own code.
    if (!X->run->brix_shutdown_signalled) brix_SetExitCode(BRIX_EX_SOFTWARE);
    return -1;
  }
  qel_mutex_lock(&X->controlLock);
  while (X->errorResyncFlag) {
    struct timespec ts = qelapi_Deadline(1);
    qel_cond_timedwait(&X->localFileCond, &X->controlLock, &ts);
  }
  qel_mutex_unlock(&X->controlLock);
  brix_Log(BRIX_MSG_LOGONLY, "%s: local file sync complete. Abort flag=%d", fn, int(X->abortSignalled));
  return X->abortSignalled ? -1 : 0;
}

int brix_CopyToQUORArchive(brix_run_t* run, double* xferTime, int* threadsUsed) {
  static const char* fn = "brix_CopyToQUORArchive";
  if (run->opt.brix_debug_level > 3) brix_FuncTraceMessage("Entering ", fn, "", 0, __FILE__, __LINE__);
  brix_transfer_t* X = new (std::nothrow) brix_transfer_t();
  if (!X) return -1;
  X->run = run;
  int result = -1;
  bool mgrStarted = false, listenStarted = false, poolStarted = false;
  pthread_t mgr{};
  X->archive_fd = run->arc.brix_archive_fd;
  X->transfer_active = 1;
  X->abortSignalled = 0;
  X->errorResyncFlag = 0;
  X->srcOffset = X->sinkOffset = 0;
  X->transferLength = run->arc.brix_archive_filesize;
  X->listenSockFD = -1;
  X->connectListSize = SLOT_COUNT;
  X->connectionList = static_cast<brix_connection_t*>(calloc(SLOT_COUNT, sizeof(brix_connection_t)));
  core_ScopeExit atEnd([&] {
    X->transfer_active = 0;
    if (X->bufQueueLockCreated) {
      qel_mutex_lock(&X->bufQueueLock);
      pthread_cond_broadcast(&X->bufQueueCondition);
      qel_mutex_unlock(&X->bufQueueLock);
    }
    if (result != 0) X->abortSignalled = 1;
    brix_LfwBroadcastCondition(X);
    // Shut down, not closed, so that the listen thread wakes at once from its
    // wait and never meets a closed (or reused) descriptor.
    if (X->listenSockFD >= 0) shutdown(X->listenSockFD, SHUT_RDWR);
    if (X->connectionList) {
      brix_ReqQueueSignalAll(X->connectionList, X->connectListSize);
      brix_CleanupTransferThreads(X);
    }
    if (listenStarted) pthread_join(X->listenThreadId, nullptr);
    if (X->listenSockFD >= 0) {
      close(X->listenSockFD);
      X->listenSockFD = -1;
    }
    if (mgrStarted) pthread_join(mgr, nullptr);
    int used = poolStarted ? brix_EndThreadPool(X) : 0;
    brix_DeferGatewayLog(0);
    if (result == 0) {
      if (xferTime) *xferTime = X->stopTime - X->startTime;
      if (threadsUsed) *threadsUsed = used;
    }
    brix_CleanupIoBuffers(X);
    if (X->connectionList) {
      for (int i = 0; i < X->connectListSize; i++) brix_CleanReqQueueEntry(&X->connectionList[i].ioRequest);
      free(X->connectionList);
      X->connectionList = nullptr;
    }
    X->connectListSize = 0;
    brix_FreeXferLocks(X);
    delete X;
    if (run->opt.brix_debug_level > 3) brix_FuncTraceMessage("Exiting ", fn, "", result, __FILE__, __LINE__);
  });
  if (!X->connectionList) return -1;
  for (int i = 0; i < SLOT_COUNT; i++) {
    brix_connection_t& s = X->connectionList[i];
    s.conInx = i;
    s.ctl = X;
    mover_conn_init(&s.conn, -1, MOVER_SEND, 0);
    if (brix_InitConReqEntry(&s.ioRequest) != 0) {
      brix_Log(BRIX_MSG_ERROR, "Error(s) initializing connection locks");
      brix_SetExitCode(BRIX_EX_NOMEM);
      return -1;
    }
  }
  brix_DeferGatewayLog(1);
  if (brix_InitXferLocks(X) != 0) {
    brix_Log(BRIX_MSG_ERROR, "Error(s) initializing transfer locks");
    brix_SetExitCode(BRIX_EX_OSERR);
    return -1;
  }
  // Large members' data go from their files (sendfile) at every width:
  // through the readers' buffers they cost a copy more and were slower,
  // one mover included.
  if (brix_pool_sink_t sink = brix_LfwSendSink(true);
      brix_InitThreadPool(X, &sink) != 0) {
    poolStarted = true;
    brix_Log(BRIX_MSG_ERROR, "Error(s) initializing thread pool");
    brix_SetExitCode(BRIX_EX_OSERR);
    return -1;
  }
  poolStarted = true;
  // Listening from the start: a port bound but not yet listened on may be
  // taken by another process meanwhile.
  switch (brix_ControlListen(X, fn)) {
    case 0:
      break;
    case 1:
      fprintf(stderr, "quor_net_listen(control socket): %s\n", strerror(errno));
      X->abortSignalled = 1;
      return -1;
    default:
      brix_Log(BRIX_MSG_ERROR, "Error(s) creating listen socket (%s)\n", fn);
      brix_SetExitCode(BRIX_EX_OSERR);
      X->abortSignalled = 1;
      return -1;
  }
  qel_mutex_lock(&X->bufQueueLock);
  X->bufEmptyQueue = X->bufReadyQueue = X->bufFillQueue = X->bufFillQueueTail = nullptr;
  X->requestQueue = nullptr;
  qel_mutex_unlock(&X->bufQueueLock);
  if (brix_AllocateIoBuffers(X, brix_LfwBytesInBuffers(run, uint64_t(run->opt.brix_iobufsize))) != 0) {
    brix_Log(BRIX_MSG_ERROR, "Error(s) creating I/O buffers (%s)\n", fn);
    return -1;
  }
  if (ozugw_ThreadCreate(&mgr, nullptr, brix_LocalFileMgrThread, X) != 0) {
    brix_Log(BRIX_MSG_ERROR, "Error(s) starting local file thread: %d\n", errno);
    return -1;
  }
  mgrStarted = true;
  sched_yield();
  // Set before the listen thread runs: it sets it again at the first mover.
  X->startTime = brix_GetTimestamp();
  if (ozugw_ThreadCreate(&X->listenThreadId, nullptr, writerListenThread, X) != 0) {
    brix_Log(BRIX_MSG_ERROR, "Error(s) starting listen thread: %d", errno);
    X->abortSignalled = 1;
    return -1;
  }
  listenStarted = true;
  sched_yield();
  write_passes w;
  w.X = X;
  w.iod.Function = QUOR_IOD_WRITE;
  w.iod.Flags = QUOR_IOD_EOM_ON_CONTROL;
  w.iod.SrcDescLength = w.iod.SinkDescLength = 1;
  w.iod.SrcDescList = &w.src;
  w.iod.SinkDescList = &w.sink;
  w.src.Flags = QUOR_IOD_XFEROPT_IP | QUOR_IOD_CONTROL_ADDR;
  w.src.SrcSinkAddr.Type = NET_ADDRESS;
  w.src.SrcSinkAddr.Addr_u.NetAddr.SockAddr = X->listenSockAddr;
  w.sink.SrcSinkAddr.Type = CLIENTFILE_ADDRESS;
  w.sink.SrcSinkAddr.Addr_u.ClientFileAddr.FileDes = X->archive_fd;
  X->totalBytesMoved = 0;
  X->bytesMoved = 0;
  w.end = X->srcOffset + X->transferLength;
  w.lastPos = X->srcOffset;
  qel_list_hooks_t hooks{};
  hooks.ctx = &w;
  hooks.stopped = writeStopped;
  hooks.resume = writeResume;
  hooks.begin = writeBegin;
  hooks.exchange = writeExchange;
  hooks.judge = writeJudge;
  hooks.credit = writeCredit;
  hooks.retry = writeRetry;
  hooks.settle = writeSettle;
  qel_list_cycle_t cycle{};
  cycle.length = X->transferLength;
  cycle.limit = MAX_REQUEST;
  int whole = qel_list_cycle(&cycle, &hooks);
  X->stopTime = brix_GetTimestamp();
  if (whole == 0 && !X->abortSignalled) brix_DisplayXferProgress(run, X->totalBytesMoved, w.end);
  X->transfer_active = 0;
  result = whole == 0 && !X->abortSignalled ? 0 : -1;
  return result;
}
