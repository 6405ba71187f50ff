// Transfers with a gateway that serves its own file system, run by the
// library's lfx engine: this file tells it where the shell's bytes come
// from and go to (the transfer record's local file), how the shell reports,
// and keeps each connection's pool of data sockets (a socket connected to
// one gateway is never offered to another), numbered from 1 and emptied
// at the end of each command that used it.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "ozu_context_rec.h"
#include "core_errors.h"
#include "ozu_locks.h"
#include "ozu_log.h"
#include "core_nametext.h"
#include "ozu_process.h"
#include "quor_api.h"
#include "quor_program.h"
#include "quorcfgx_restrict.h"
#include "xfer_record.h"
#include "xfer_report.h"
#include "xfer_sink.h"

namespace {

// The program's context is the transfer record: its job's output.
const xfer_output_t *outputOf(void *ctx) { return &static_cast<const transfer_t *>(ctx)->out; }

// The engine's codes are the shell's own: OZU_EX_OSERR for set-up and
// accept failures, OZU_EX_IOERR for the data, OZU_EX_OK for a warning;
// below 0, a line for the gateway's log alone.
void reportOut(void *ctx, int code, const char *text)
{
  if (code < 0)
    quor_Logmsg(0x3000, LOG_SEL_CMD, text);
  else
    xfer_Report(outputOf(ctx), code, OZU_TO_ALL, "%s", text);
}

// The engine's lines without a code: the job's error output.
void errorOut(void *ctx, const char *text) { xfer_Report(outputOf(ctx), OZU_EX_OK, OZU_TO_ERRFILE, "%s", text); }

void debugOut(void *ctx, const char *text)
{
  ozu_LockListingFile();
  fputs(text, outputOf(ctx)->list);
  ozu_UnlockListingFile();
}

int debugLevel(void *ctx) { return outputOf(ctx)->debug; }

const char *errorText(void *, int err, const char *routine, const char *what)
{
  return quor_perror(err, routine, what, nullptr);
}

int allowPeer(void *, const quor_sockaddr_t *peer)
{
  return quorex_IsConnectionAllowed(&peer->hs_addr, 0, "acceptConnections");
}

void refused(void *, const quor_sockaddr_t *peer) { quorex_IsConnectionAllowed(&peer->hs_addr, 1, "acceptConnections"); }

// The shell's words.
const lfx_program_t shellProgram = {
    .setupText = [](char *buf, size_t size, const char *function, int error) {
      snprintf(buf, size, "*** %s: error %d trying to setup transfer - xfer aborted\n", function, error);
    },
    .buffersText = [](char *buf, size_t size, const char *function, int error, int index) {
      snprintf(buf, size, "*** %s: error %d trying to init buffer[%d] - xfer aborted\n", function, error, index);
    },
    .allocText = [](char *buf, size_t size, int bytes, const char *kind) {
      snprintf(buf, size, "*** [init_rw_buf] allocation error (%d bytes), type=%s\n", bytes, kind);
    },
    .allocTries = 500,
    .launchText = [](char *buf, size_t size, const char *function, int error) {
      snprintf(buf, size, "*** %s: Error %d trying to launch xferCtlThread!\n", function, error);
    },
    .selectText = [](char *buf, size_t size, const char *function, int error, int sockets, int serial) {
      snprintf(buf, size, "*** %s: [%d]error %d on select() for %d socket descriptors\n", function, serial, error,
               sockets);
    },
    .acceptText = [](char *buf, size_t size, const char *function, int error, int fd, int serial) {
      snprintf(buf, size, "*** %s: [%d] error %d on accept for FD %d\n", function, serial, error, fd);
    },
    .allConnectedText = [](char *buf, size_t size, int serial) {
      snprintf(buf, size, "/debug/[%d] all sockets connected = exiting <accept>\n", serial);
    },
    .acceptTimeoutText = [](char *buf, size_t size, int seconds, int serial) {
      snprintf(buf, size, "/debug/[%d] timeout after %d seconds - error out of <accept>\n", serial, seconds);
    },
    .acceptAbortText = [](char *buf, size_t size, int serial) {
      snprintf(buf, size, "/debug/[%d] detected <abort> flag - error out of <accept>\n", serial);
    },
    .readyCountText = [](char *buf, size_t size, int count, int serial) {
      snprintf(buf, size, "/debug/[%d] %d sockets ready to accept()\n", serial, count);
    },
    .readyFdText = [](char *buf, size_t size, int fd, int serial) {
      snprintf(buf, size, "/debug/[%d] socket FD %d ready for accept()\n", serial, fd);
    },
    .acceptedText = [](char *buf, size_t size, int listenFd, int fd, int serial) {
      snprintf(buf, size, "/debug/[%d] accept for socket FD %d ok - new FD=%d\n", serial, listenFd, fd);
    },
    .acceptDebugLevel = 1,
    .acceptTicks = 60,
    .readErrorText = nullptr,
    .eofText = [](char *buf, size_t size, const char *) {
      snprintf(buf, size, "***[read_local_normal_thread] EOF detected on input file]\n");
    },
    .fillText = nullptr,
    .drainText = nullptr,
    .shortFileText = [](char *buf, size_t size, const char *path, const char *position, const char *end) {
      snprintf(buf, size, "*** local file %s ended at %s, before the %s bytes to store", path, position, end);
    },
    .shortDataText = nullptr,
    .inlineShortText = [](char *buf, size_t size, const char *function, const char *got, const char *wanted,
                          const char *path) {
      snprintf(buf, size, "*** %s: %s bytes of %s came for %s\n", function, got, wanted, path);
    },
    .inlineWriteText = nullptr,
    .initFailedText = nullptr,
    .replyFailedText = nullptr,
    .statusText = nullptr,
    .positiveStatusOk = 0,
    .eioRetries = 10,
    .commas = 0,
    .report = reportOut,
    .errorOut = errorOut,
    .debugOut = debugOut,
    .debugLevel = debugLevel,
    .errorText = errorText,
    .getListenSocket = ozu_GetListenSocket,
    .allowPeer = allowPeer,
    .refused = refused,
    .socketCount = determineSocketCount,
};

// One connection's pool of data sockets.
struct connectionPool {
  lfx_pool_t pool = LFX_POOL_INITIALIZER(1);
};
std::mutex poolsLock;
std::map<int, std::unique_ptr<connectionPool>> pools;

lfx_pool_t *poolFor(int handle)
{
  std::lock_guard<std::mutex> hold(poolsLock);
  std::unique_ptr<connectionPool> &p = pools[handle];
  if (p == nullptr) {
    p.reset(new (std::nothrow) connectionPool);
    if (p == nullptr)
      return nullptr;
  }
  return &p->pool;
}

// The local side: the transfer record's local file.
struct LocalSide {
  transfer_t *ctl;
  uint64_t discard;  // a piped source's bytes before its offset
};

bool isPut(const transfer_t *ctl) { return ctl->xferOperation == IOP_PUT; }

// A put whose source is a pipe: its length is unknown until its end.
bool pipedPut(const transfer_t *ctl) { return isPut(ctl) && ctl->localFile.pipedFile; }

int64_t readLocal(void *ctx, char *buf, size_t len, uint64_t)
{
  LocalSide *L = static_cast<LocalSide *>(ctx);
  transfer_t *ctl = L->ctl;
  // A pipe cannot be positioned: the bytes before the source offset are
  // read and dropped.
  while (L->discard > 0) {
    ssize_t n = ozu_ReadSource(ctl, buf, size_t(std::min<uint64_t>(len, L->discard)));
    if (n < 0)
      return -errno;
    if (n == 0) {
      if (ctl->out.debug >= 1)
        fprintf(ctl->out.list, "/debug/hit EOF or abort during pipe prepositioning\n");
      return 0;
    }
    L->discard -= uint64_t(n);
  }
  ssize_t n = ozu_ReadSource(ctl, buf, len);
  if (n < 0)
    return -errno;
  ctl->localFile.currentPos += uint64_t(n);
  return n;
}

int64_t writeLocal(void *ctx, const char *buf, size_t len, uint64_t)
{
  transfer_t *ctl = static_cast<LocalSide *>(ctx)->ctl;
  ssize_t n = ozu_LocalWrite(ctl->localFile.localFD, buf, len);
  if (n < 0 && errno == EAGAIN)
    return ozu_WaitOnPipe(ctl, POLLOUT) ? -EAGAIN : -ECANCELED;
  // The engine waits out a full disk: a Ctrl-C meanwhile gives up on the
  // disk, not on the gateway.
  if (n < 0 && errno == ENOSPC)
    ctl->waitingForRoom = 1;
  if (n < 0)
    return -errno;
  ctl->waitingForRoom = 0;
  ctl->localFile.currentPos += uint64_t(n);
  return n;
}

int repositionLocal(void *ctx, uint64_t)
{
  transfer_t *ctl = static_cast<LocalSide *>(ctx)->ctl;
  if (lseek(ctl->localFile.localFD, off_t(ctl->localFile.currentPos), SEEK_SET) < 0 && !ctl->localFile.pipedFile)
    return -errno;
  return 0;
}

void movedLocal(void *ctx, uint64_t n)
{
  transfer_t *ctl = static_cast<LocalSide *>(ctx)->ctl;
  ctl->totalBytesMoved += n;
  ctl->currentSrcOffset = ctl->currentSrcAddr + ctl->totalBytesMoved;
  if (isPut(ctl))
    ctl->quorFile.currentPos += n;
}

void arrivedLocal(void *ctx, uint64_t n) { static_cast<LocalSide *>(ctx)->ctl->bytesArrived += n; }

int stoppedLocal(void *ctx) { return static_cast<LocalSide *>(ctx)->ctl->abortSignalled.load(); }

void abortingLocal(void *ctx)
{
  transfer_t *ctl = static_cast<LocalSide *>(ctx)->ctl;
  qel_mutex_lock(&ctl->abortLock);
  ctl->abortSignalled++;
  qel_mutex_unlock(&ctl->abortLock);
}

const lfx_local_ops_t localOps = {
    .read = readLocal,
    .take = nullptr,
    .give = nullptr,
    .write = writeLocal,
    .consume = nullptr,
    .reposition = repositionLocal,
    .moved = movedLocal,
    .stopped = stoppedLocal,
    .aborting = abortingLocal,
    .arrived = arrivedLocal,
};

// The request's flags the shell chooses.
uint32_t initFlags(const transfer_t *ctl)
{
  uint32_t flags = 0;
  ozu_context_t *ctx = ozu_XferContext(ctl);
  if (ctx != nullptr && ctx->firewallMode && ctx->xconnector == 1)
    flags |= LFX_INIT_CLIENT_CONNECT;
  // A put through a temporary keeps its "~" copy itself (put_driver).
  if (ctl->settings.backup && ctl->sinkTemp == nullptr)
    flags |= LFX_INIT_BACKUP;
  if (ctl->Flags & FX_RETRANSFER_REQ)
    flags |= LFX_INIT_RESTART;
  if (ctl->Flags & FX_PRESERVE_TIME)
    flags |= LFX_INIT_PRESERVE_TIME;
  if (ctl->Flags & FX_CURRENT_TIME)
    flags |= LFX_INIT_CURRENT_TIME;
  if (pipedPut(ctl))
    flags |= LFX_INIT_PIPE_PUT;
  return flags;
}

// The configured buffer size, or, for a file smaller than that, no more
// than the file (whole 64 KiB): two full-size buffers per small file cost
// more to map than to fill.
uint32_t bufferSize(transfer_t *ctl)
{
  if (ctl->settings.iobufSize)
    return ctl->settings.iobufSize;
  const int64_t conf = ctl->settings.siteBufSize > 0 ? ctl->settings.siteBufSize : 8 << 20;
  if (!pipedPut(ctl)) {
    uint64_t want = (uint64_t(ctl->transferLength) + 65535) & ~uint64_t(65535);
    if (want < uint64_t(ctl->bufSize ? ctl->bufSize : conf))
      ctl->bufSize = int32_t(want);
  }
  return uint32_t(ctl->bufSize ? ctl->bufSize : conf);
}

int commonTransferFunction(transfer_t *ctl)
{
  const char *me = "commonTransferFunction";
  if (ozu_InitXferLocks(ctl) < 0) {
    xfer_ReportExit(&ctl->out, OZU_EX_OSERR, "*** %s: error(s) initializing control structure - xfer aborted\n", me);
    return -1;
  }
  ctl->abortSignalled = 0;
  ozu_SetTransferResult(ctl, 0);
  ctl->totalBytesMoved = 0;
  ctl->currentSrcAddr = ctl->srcOffset.load();
  ctl->quorFile.currentPos = ctl->sinkOffset;
  const bool put = isPut(ctl);
  const char *quorPath = ctl->quorFile.quorPath ? ctl->quorFile.quorPath : "";
  const std::string shown = core_NameText(quorPath);
  LocalSide side = {ctl, pipedPut(ctl) ? uint64_t(ctl->srcOffset) : 0};
  lfx_xfer_t T;
  memset(&T, 0, sizeof T);
  T.prog = &shellProgram;
  T.pool = poolFor(ctl->conn.handle);
  if (T.pool == nullptr) {
    xfer_MallocError(&ctl->out, long(sizeof(connectionPool)), me, __FILE__, __LINE__);
    return -1;
  }
  T.ops = &localOps;
  T.ctx = &side;
  T.progCtx = ctl;
  T.put = put;
  T.flags = initFlags(ctl);
  T.remoteFD = -1;
  // A put goes to the temporary beside its target when it has one.
  T.pathName = put ? ozu_SinkName(ctl, quorPath) : quorPath;
  T.shownPath = shown.c_str();
  T.localPath = ctl->localFile.localPath ? ctl->localFile.localPath : "";
  T.fileSize = put && !ctl->localFile.pipedFile ? int64_t(ctl->localFile.localSize) : 0;
  T.srcOffset = ctl->srcOffset;
  T.sinkOffset = ctl->sinkOffset;
  T.xferLength = ctl->transferLength;
  T.mode = ozugw_LocalModeToInterchangeMode(uint32_t(ctl->srcMode));
  T.uid = uint32_t(ctl->localFile.localStat.st_uid);
  T.gid = uint32_t(ctl->localFile.localStat.st_gid);
  T.openEnded = pipedPut(ctl);
  T.inlineOk = 1;
  T.inlineLimit = uint64_t(ctl->settings.maxSmallFileSize);
  T.localPos = ctl->localFile.currentPos;
  T.bufSize = bufferSize(ctl);
  T.bufCount = 2;
  T.serial = ctl->xferSerialNumber;
  T.who = me;
  ctl->transfer_active = 1;
  int result = lfx_Transfer(&T);
  ctl->transfer_active = 0;
  ctl->startTime = T.startTime;
  ctl->stopTime = T.stopTime;
  ctl->totalBytesMoved = T.totalBytesMoved;
  // A pipe stopped after an interrupt ends the transfer as interrupted, as
  // on the other paths.
  if (result == -ECANCELED && ctl->pipeStopped)
    result = -EINTR;
  return result;
}

}  // namespace

int ozu_LFX_ConnectionDone(int handle)
{
  lfx_pool_t *pool = nullptr;
  {
    std::lock_guard<std::mutex> hold(poolsLock);
    auto it = pools.find(handle);
    if (it != pools.end())
      pool = &it->second->pool;
  }
  if (pool == nullptr)
    return 0;
  lfx_PoolClose(pool);
  xfer_conn_hold on(handle);
  if (on.ok)
    ozugw_LfxCleanSockPool();
  return 0;
}

int ozu_LfxCreateEmpty(const char *path)
{
  ozu_xfer_init_info_t in;
  memset(&in, 0, sizeof in);
  if (strlen(path) >= sizeof in.pathName)
    return -86;
  strcpy(in.pathName, path);
  in.flags = LFX_INIT_INLINE_PUT;
  in.xferOperation = 0;
  in.mode = ozugw_LocalModeToInterchangeMode(S_IFREG | 0600);
  ozu_xfer_init_reply_t reply;
  memset(&reply, 0, sizeof reply);
  int rc = ozugw_LfxInit(-1, &in, &reply);
  if (rc == 0)
    rc = reply.xferStatus;
  free(reply.addressList);
  free(reply.fileData);
  return rc;
}

int ozu_LocalFileReceive(transfer_t *ctl) { return commonTransferFunction(ctl); }

int ozu_LocalFileSend(transfer_t *ctl) { return commonTransferFunction(ctl); }
