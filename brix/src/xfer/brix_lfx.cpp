// The archiver's lfx transfers, run by the library's lfx engine: this file
// tells it where the archiver's bytes come from and go to (a local file, or
// the buffers of a callback), how the archiver reports, and keeps the
// run's pool of data sockets, numbered from 0 and kept for the run.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brix_lfx.h"
#include "brix_run.h"
#include "core_nametext.h"
#include "core_xfercore.h"
#include "quor_api.h"
#include "quor_program.h"
#include "quorclntaddr.h"

namespace {

// Sets run's exit code (when Excode is not 0), clears the console line and
// logs Msg at MsgLevel.
void setExitResult(brix_run_t* run, int Excode, int MsgLevel, uint32_t LogSelect, const char* Msg) {
  if (Excode != 0) brix_SetRunExitCode(run, Excode);
  console_message("", "");
  brix_LogMsg(MsgLevel, LogSelect, Msg);
}

void report(brix_run_t* run, int code, int level, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void report(brix_run_t* run, int code, int level, const char* fmt, ...) {
  // Text longer than the buffer is cut by vsnprintf and still ends in a null, so a very long path
  // costs the tail of a message and nothing else.
  char msg[4600];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  setExitResult(run, code, level, BRIX_LOG_SELECT_MSG, msg);
}

// The engine's callbacks are handed the transfer's run.
brix_run_t* runOf(void* ctx) { return static_cast<brix_run_t*>(ctx); }

// The engine's reports: -1 the gateway's log alone, 0 a warning.
void engineReport(void* ctx, int code, const char* text) {
  // A positive code serves twice: it picks the error level and becomes the run's exit code
  // unchanged. A negative one touches neither the console nor the exit code.
  if (code < 0) quor_Logmsg(0x3000, BRIX_LOG_SELECT_MSG, text);
  else if (code == 0) setExitResult(runOf(ctx), 0, BRIX_MSG_WARNING, BRIX_LOG_SELECT_MSG, text);
  else setExitResult(runOf(ctx), code, BRIX_MSG_ERROR, BRIX_LOG_SELECT_MSG, text);
}

void toStderr(void*, const char* text) { fputs(text, stderr); }

// The level is read from the run at each call, because brixProgram is constant and shared and so
// can't hold a run's own setting.
int debugLevel(void* ctx) { return runOf(ctx)->opt.brix_debug_level; }

// The archiver's words.
const lfx_program_t brixProgram = {
    .setupText = [](char* buf, size_t size, const char* function, int error) {
      snprintf(buf, size, "(%s) error %d trying to setup transfer - xfer aborted\n", function, error);
    },
    .buffersText = [](char* buf, size_t size, const char* function, int error, int) {
      snprintf(buf, size, "(%s) error %d trying to init I/O buffers - xfer aborted\n\n", function, error);
    },
    .allocText = nullptr,
    .allocTries = 1,
    .launchText = [](char* buf, size_t size, const char* function, int error) {
      snprintf(buf, size, "(%s) Error %d trying to launch xferCtlThread!\n", function, error);
    },
    .selectText = [](char* buf, size_t size, const char* function, int error, int sockets, int) {
      snprintf(buf, size, "*** %s: error %d on select() for %d socket descriptors\n", function, error, sockets);
    },
    .acceptText = [](char* buf, size_t size, const char* function, int error, int fd, int) {
      snprintf(buf, size, "*** %s: error %d on accept for FD %d\n", function, error, fd);
    },
    .allConnectedText = [](char* buf, size_t size, int) {
      snprintf(buf, size, "/debug/ all sockets connected = exiting <accept>\n");
    },
    .acceptTimeoutText = [](char* buf, size_t size, int seconds, int) {
      snprintf(buf, size, "/debug/ timeout after %d seconds - error out of <accept>\n", seconds);
    },
    .acceptAbortText = [](char* buf, size_t size, int) {
      snprintf(buf, size, "/debug/ detected <abort> flag - error out of <accept>\n");
    },
    .readyCountText = [](char* buf, size_t size, int count, int) {
      snprintf(buf, size, "/debug/ %d sockets ready to accept()\n", count);
    },
    .readyFdText = [](char* buf, size_t size, int fd, int) {
      snprintf(buf, size, "/debug/socket FD %d ready for accept()\n", fd);
    },
    .acceptedText = [](char* buf, size_t size, int listenFd, int fd, int) {
      snprintf(buf, size, "/debug/accept for socket FD %d ok - new FD=%d\n", listenFd, fd);
    },
    .acceptDebugLevel = 3,
    .acceptTicks = 61,
    .readErrorText = [](char* buf, size_t size, const char* function, int error, int count, const char* offset) {
      snprintf(buf, size, "*** %s: error %d reading %d bytes at offset %s", function, error, count, offset);
    },
    .eofText = [](char* buf, size_t size, const char* function) {
      snprintf(buf, size, "*** %s EOF detected on input file]\n", function);
    },
    .fillText = [](char* buf, size_t size, const char* function, int count, uint64_t offset) {
      snprintf(buf, size, "/debug/%s: filling empty buffer ntoread=%d at xfer offset = %lu\n", function, count,
               (unsigned long)offset);
    },
    .drainText = [](char* buf, size_t size, const char* function, int count, uint64_t offset) {
      snprintf(buf, size, "/debug/%s: writing full buffer datalength=%d at xfer offset = %lu\n", function, count,
               (unsigned long)offset);
    },
    .shortFileText = nullptr,
    .shortDataText = [](char* buf, size_t size, const char* function, const char* what, const char* left) {
      snprintf(buf, size, "*** %s: %s ended with %s bytes of the range still to come\n", function, what, left);
    },
    .inlineShortText = [](char* buf, size_t size, const char* function, const char* got, const char* wanted,
                          const char* path) {
      snprintf(buf, size, "*** %s: %s bytes of %s came inline for %s\n", function, got, wanted, path);
    },
    .inlineWriteText = [](char* buf, size_t size, const char* function, int error, const char* localPath) {
      snprintf(buf, size, "*** %s: error %d writing %s\n", function, error, localPath);
    },
    .initFailedText = [](char* buf, size_t size, const char* function, const char* path, int error) {
      snprintf(buf, size, "%s: lfx transfer of %s refused by the gateway (error %d)\n", function, path, error);
    },
    .replyFailedText = [](char* buf, size_t size, const char* function, int error, const char* path) {
      snprintf(buf, size, "*** %s: error %d reading the completion of the transfer of %s\n", function, error, path);
    },
    .statusText = [](char* buf, size_t size, const char* function, const char* path, int status) {
      snprintf(buf, size, "*** %s: the gateway failed the transfer of %s (status %d)\n", function, path, status);
    },
    .positiveStatusOk = 1,
    .eioRetries = 5,
    .commas = 1,
    .report = engineReport,
    .errorOut = toStderr,
    .debugOut = toStderr,
    .debugLevel = debugLevel,
    .errorText = nullptr,
    .getListenSocket = nullptr,
    .allowPeer = nullptr,
    .refused = nullptr,
    .socketCount = determineSocketCount,
};

// ---- the local side: the record's local file or callbacks ----

int64_t readFile(void* ctx, char* buf, size_t len, uint64_t pos) {
  // The position is passed with each read, so the descriptor's own offset is neither used nor
  // moved. One signed result carries both outcomes: a byte count (0 at the end of the file) or the
  // negated errno.
  ssize_t n = pread(static_cast<brix_transfer_t*>(ctx)->lfxFileInfo.localFD, buf, len, off_t(pos));
  return n < 0 ? -errno : n;
}

int64_t writeFile(void* ctx, const char* buf, size_t len, uint64_t pos) {
  // A short write isn't retried here: its count goes back as it is, and the caller has to continue
  // from pos plus that count.
  ssize_t n = pwrite(static_cast<brix_transfer_t*>(ctx)->lfxFileInfo.localFD, buf, len, off_t(pos));
  return n < 0 ? -errno : n;
}

int repositionFile(void* ctx, uint64_t pos) {
  // The new offset isn't returned, since a large one wouldn't fit an int: success is 0 and failure
  // the negated errno. readFile and writeFile don't depend on this position.
  return lseek(static_cast<brix_transfer_t*>(ctx)->lfxFileInfo.localFD, off_t(pos), SEEK_SET) < 0 ? -errno : 0;
}

// A send's next buffer from its callback, in archive order.
int takeBuffer(void* ctx, lfx_chunk_t* chunk) {
  brix_transfer_t* X = static_cast<brix_transfer_t*>(ctx);
  io_buffer_t* b = nullptr;
  // Any non-zero result, and a null buffer too, becomes a plain -1, so the -22 of
  // RemoteDataCallback can't be told from its -1 beyond this point.
  if (X->lfxFileInfo.readCallback(X, &b) != 0 || b == nullptr) return -1;
  // BUF_EOD is cleared on every buffer that passes, whatever its filler set. The chunk made from
  // it carries only data, length, offset and handle.
  b->bufFlags &= ~BUF_EOD;
  chunk->data = reinterpret_cast<char*>(b->buffer);
  chunk->length = b->dataLength;
  chunk->offset = b->fileOffset;
  // The handle ties the chunk to its io_buffer_t. The buffer is off the archiver's queues from
  // here until giveBuffer gets the same handle back, so its bytes must stay untouched meanwhile.
  chunk->handle = b;
  return 0;
}

// A sent buffer goes back to the empty queue, where the create side takes
// it again.
void giveBuffer(void* ctx, lfx_chunk_t* chunk) {
  brix_transfer_t* X = static_cast<brix_transfer_t*>(ctx);
  io_buffer_t* b = static_cast<io_buffer_t*>(chunk->handle);
  // The state changes before the buffer is put on the queue, so a thread that finds it there sees
  // the new state. The two locks are taken one after the other, not nested, which leaves no lock
  // order to keep between them.
  qel_mutex_lock(&b->bufLock);
  b->state = IOB_STATE_READING;
  qel_mutex_unlock(&b->bufLock);
  qel_mutex_lock(&X->bufQueueLock);
  // Buffers go on at the head, so the one returned last is the first in the list. The broadcast
  // wakes every waiter on the condition, and each must look at the queue again.
  b->next = X->bufEmptyQueue;
  X->bufEmptyQueue = b;
  pthread_cond_broadcast(&X->bufQueueCondition);
  qel_mutex_unlock(&X->bufQueueLock);
}

// A receive's buffer handed to its consumer as one of the archiver's.
int consumeBuffer(void* ctx, const char* buf, uint32_t len, uint64_t pos) {
  // A whole brix_buffer_t is built around the core, because code elsewhere steps from an
  // io_buffer_t to its extension with brix_BufExt. It lives on this stack frame, so the consumer
  // may not keep the pointer after it returns.
  brix_buffer_t ext;
  memset(static_cast<void*>(&ext), 0, sizeof ext);
  io_buffer_t& b = ext.core;
  b.buffer = reinterpret_cast<unsigned char*>(const_cast<char*>(buf));
  b.bufSize = int(len);
  b.dataLength = len;
  // For a callback receive pos counts from the source offset, so the consumer sees archive
  // addresses and not offsets within the range.
  b.fileOffset = pos;
  const lfx_file_info_t& info = static_cast<brix_transfer_t*>(ctx)->lfxFileInfo;
  return info.writeCallback(info.writeCallbackCtx, &b);
}

void moved(void* ctx, uint64_t n) {
  brix_transfer_t* X = static_cast<brix_transfer_t*>(ctx);
  X->totalBytesMoved += n;
  // The position is worked out from the fixed start and the running total: with a start of 1000,
  // two moves of 512 give 1512 and then 2024.
  X->currentSrcOffset = X->currentSrcAddr + X->totalBytesMoved;
}

int stopped(void* ctx) {
  brix_transfer_t* X = static_cast<brix_transfer_t*>(ctx);
  // Either flag is enough: one stops this transfer alone, the other every transfer of the run.
  return X->abortSignalled.load() || X->run->brix_shutdown_signalled.load();
}

void aborting(void* ctx) {
  brix_transfer_t* X = static_cast<brix_transfer_t*>(ctx);
  qel_mutex_lock(&X->controlLock);
  // This is a count, so several threads may raise it. Readers test only for non-zero, and it isn't
  // lowered one by one but reset as a whole by commonTransferFunction, for file transfers.
  X->abortSignalled++;
  qel_mutex_unlock(&X->controlLock);
}

// File transfers name a position for every read and write, so they need no buffer hand-over: take,
// give and consume stay null.
const lfx_local_ops_t fileOps = {.read = readFile, .take = nullptr, .give = nullptr, .write = writeFile,
                                 .consume = nullptr, .reposition = repositionFile, .moved = moved,
                                 .stopped = stopped, .aborting = aborting, .arrived = nullptr};
// Here take and give serve a send and consume serves a receive. There is no reposition, as a
// callback has no file position to move.
const lfx_local_ops_t callbackOps = {.read = nullptr, .take = takeBuffer, .give = giveBuffer, .write = nullptr,
                                     .consume = consumeBuffer, .reposition = nullptr, .moved = moved,
                                     .stopped = stopped, .aborting = aborting, .arrived = nullptr};

// Runs one transfer from a record that setUpRecord has filled and, for callbacks, whose callback
// is already installed. It translates the record into the engine's lfx_xfer_t, runs the engine in
// the calling thread, and copies times and totals back before returning the engine's result
// unchanged.
int commonTransferFunction(brix_transfer_t* X) {
  static const char* me = "commonTransferFunction";
  lfx_file_info_t& F = X->lfxFileInfo;
  // brix_CopyToRemoteArchive makes the locks itself, before its threads start, and they must not
  // be made again under those threads. A record that comes without them, as from
  // brix_CopyFromRemoteArchive, gets them here.
  if (!X->ctlMutexCreated && brix_InitXferLocks(X) != 0) {
    report(X->run, BRIX_EX_OSERR, BRIX_MSG_ERROR, "(%s) error(s) initializing control structure - xfer aborted\n",
           me);
    return -1;
  }
  const bool send = X->xferOperation == IOP_PUT;
  const bool callback = F.ioType == RMTIO_CALLBACK;
  qel_mutex_lock(&X->controlLock);
  // A callback's record is fresh and already shared with the threads that
  // fill it: an abort they raised before this start (a forced shutdown, a
  // member that failed) must stand, or the send waits for buffers that
  // never come.
  if (!callback) X->abortSignalled = 0;
  X->transfer_result = 0;
  qel_mutex_unlock(&X->controlLock);
  X->totalBytesMoved = 0;
  X->currentSrcAddr = X->srcOffset;
  X->currentSrcOffset = X->srcOffset;
  lfx_xfer_t T;
  // Every engine field not set below is therefore zero or null.
  memset(&T, 0, sizeof T);
  T.prog = &brixProgram;
  T.pool = &X->run->lfxSockets;
  T.ops = callback ? &callbackOps : &fileOps;
  // Two contexts go in: the local operations above cast theirs to the transfer record, while the
  // report and debug callbacks cast theirs to the run. Swapping them would compile and then
  // misread memory.
  T.ctx = X;
  T.progCtx = X->run;
  T.put = send;
  // Only -1 means that no remote file is open, since 0 is a valid descriptor.
  T.flags = F.remoteFD != -1 ? LFX_INIT_REMOTE_OPEN : 0;
  T.remoteFD = F.remoteFD;
  T.pathName = F.remotePath ? F.remotePath : "";
  // The string must outlive lfx_Transfer, because shownPath points into it. The name for display
  // is kept apart from pathName, which stays exactly as given.
  const std::string shown = core_NameText(T.pathName);
  T.shownPath = shown.c_str();
  T.localPath = F.localPath ? F.localPath : "";
  T.fileSize = send ? int64_t(F.localSize) : 0;
  T.srcOffset = X->srcOffset;
  T.sinkOffset = X->sinkOffset;
  T.xferLength = X->transferLength;
  // Without a stat, as in a transfer with no local path, the mode goes as 0.
  T.mode = F.haveStat ? ozugw_LocalModeToInterchangeMode(uint32_t(F.localStat.st_mode)) : 0;
  T.uid = uint32_t(F.fileUid);
  T.gid = uint32_t(F.fileGid);
  // Callback transfers never go inline.
  T.inlineOk = !callback;
  T.inlineLimit = X->run->opt.brix_config_opts.MaxSmallFileSize;
  // A file is read from the source offset and written from the sink
  // offset; a callback's buffers carry archive addresses.
  T.localPos = send || callback ? X->srcOffset : X->sinkOffset;
  // Rounded up to whole blocks of 512: a setting of 1000 gives 1024, and 1024 stays 1024.
  T.bufSize = uint32_t((X->run->opt.brix_iobufsize + 511) / 512 * 512);
  // Two buffers for each stripe, so a width of 4 gives 8. A width of zero or less counts as 1 and
  // gives 2.
  T.bufCount = 2 * (X->run->arc.brix_archive_stripewidth > 0 ? X->run->arc.brix_archive_stripewidth : 1);
  T.who = me;
  qel_mutex_lock(&X->controlLock);
  // This must be set before the engine starts: RemoteDataCallback returns -1 as soon as it has to
  // wait and finds the flag at 0.
  X->transfer_active = 1;
  qel_mutex_unlock(&X->controlLock);
  // Nothing may go to the gateway's log while a transfer holds the
  // connection (the create side's threads log too).
  brix_DeferGatewayLog(1);
  int result = lfx_Transfer(&T);
  // Nothing returns between the two calls, so the log is released whatever the result of the
  // transfer.
  brix_DeferGatewayLog(0);
  qel_mutex_lock(&X->controlLock);
  X->transfer_active = 0;
  qel_mutex_unlock(&X->controlLock);
  X->startTime = T.startTime;
  X->stopTime = T.stopTime;
  // The engine's own total replaces the running count that moved() kept.
  X->totalBytesMoved = T.totalBytesMoved;
  return result;
}

// The record's entry common to both directions.
int setUpRecord(int IoType, brix_transfer_t* Ctl, int op, int LocalFileFd, const char* LocalPath, int RemoteFd,
                const char* RemotePath, uint64_t SrcOffset, uint64_t SinkOffset, uint64_t XferLength) {
  const char* me = op == IOP_GET ? "brix_LfxReceiveFile" : "brix_LfxSendFile";
  // A callback transfer's create side may already read the record: only
  // what differs is written.
  lfx_file_info_t& F = Ctl->lfxFileInfo;
  if (Ctl->srcOffset != SrcOffset) Ctl->srcOffset = SrcOffset;
  if (Ctl->sinkOffset != SinkOffset) Ctl->sinkOffset = SinkOffset;
  if (Ctl->transferLength != XferLength) Ctl->transferLength = XferLength;
  Ctl->xferOperation = op;
  F.ioType = IoType;
  F.localFD = LocalFileFd;
  F.fileOpen = LocalFileFd >= 0;
  // RemoteDataCallback starts looking for buffers at currentFillPos, so a send's first buffer must
  // carry exactly this offset.
  F.currentPos = F.currentFillPos = SrcOffset;
  F.fileUid = Ctl->run->opt.brix_UID;
  F.fileGid = Ctl->run->opt.brix_GID;
  F.remoteFD = RemoteFd;
  // Freeing first lets a record be used for a second transfer without a leak. It also means the
  // record must start zeroed, or free would get a stray pointer.
  free(F.remotePath);
  F.remotePath = strdup(RemotePath ? RemotePath : "");
  free(F.localPath);
  F.localPath = nullptr;
  // Cleared before the stat, so that a reused record can't pass on the mode of an earlier file.
  F.haveStat = 0;
  if (LocalPath) {
    F.localPath = strdup(LocalPath);
    if (stat(LocalPath, &F.localStat) != 0) {
      int e = errno;
      report(Ctl->run, BRIX_EX_SOFTWARE, BRIX_MSG_ERROR,
             "%s: [INTERNAL ERROR] file %s is open but stat failed with error %d!\n", me, LocalPath, e);
      return -1;
    }
    F.haveStat = 1;
    F.localSize = uint64_t(F.localStat.st_size);
  }
  // Only a file transfer with a path keeps the size found by stat. A callback transfer, or a
  // descriptor without a path, takes the range length: sending 4096 bytes through a callback makes
  // localSize 4096.
  if (IoType == RMTIO_CALLBACK) F.localSize = XferLength;
  else if (!LocalPath) F.localSize = XferLength;
  F.fileSize = double(F.localSize);
  return 0;
}

}  // namespace

int brix_LfxReceiveFile(int IoType, brix_transfer_t* Ctl, int LocalFileFd, const char* LocalPath, int RemoteFd,
                        const char* RemotePath, uint64_t SrcOffset, uint64_t SinkOffset, uint64_t XferLength,
                        io_buffer_callback_t DataCallback, void* DataCtx) {
  if (setUpRecord(IoType, Ctl, IOP_GET, LocalFileFd, LocalPath, RemoteFd, RemotePath, SrcOffset, SinkOffset,
                  XferLength) != 0)
    return -1;
  if (IoType == RMTIO_CALLBACK) {
    // Checked before anything is sent to the gateway, since consumeBuffer calls the pointer
    // without testing it.
    if (!DataCallback) {
      report(Ctl->run, BRIX_EX_SOFTWARE, BRIX_MSG_ERROR,
             "%s: [INTERNAL ERROR] Callback-type I/O and callback is NULL!\n", "brix_LfxReceiveFile");
      return -1;
    }
    Ctl->lfxFileInfo.writeCallback = DataCallback;
    Ctl->lfxFileInfo.writeCallbackCtx = DataCtx;
  }
  return commonTransferFunction(Ctl);
}

int brix_LfxSendFile(int IoType, brix_transfer_t* Ctl, int LocalFileFd, const char* LocalPath, const char* RemotePath,
                     uint64_t SrcOffset, uint64_t SinkOffset, uint64_t XferLength, lfx_read_callback_t DataCallback) {
  // A send has no open remote file to offer, so -1 goes in and the target is known by its path
  // alone.
  if (setUpRecord(IoType, Ctl, IOP_PUT, LocalFileFd, LocalPath, -1, RemotePath, SrcOffset, SinkOffset,
                  XferLength) != 0)
    return -1;
  if (IoType == RMTIO_CALLBACK) {
    if (!DataCallback) {
      report(Ctl->run, BRIX_EX_SOFTWARE, BRIX_MSG_ERROR,
             "%s: [INTERNAL ERROR] Callback-type I/O and callback is NULL!\n", "brix_LfxSendFile");
      return -1;
    }
    // RemoteDataCallback sleeps on this entry's lock and condition, so they must exist before the
    // engine asks for its first buffer. The flag keeps a reused record from initializing them
    // twice.
    if (!Ctl->lfxFileInfo.lfxBufRequest.reqLockCreated) {
      int rc = brix_InitConReqEntry(&Ctl->lfxFileInfo.lfxBufRequest);
      if (rc != 0) {
        report(Ctl->run, BRIX_EX_NOMEM, BRIX_MSG_ERROR, "%s: brix_InitConReqEntry returned error %d at line %d\n",
               "brix_LfxSendFile", rc, __LINE__);
        return -1;
      }
    }
    Ctl->lfxFileInfo.readCallback = DataCallback;
  }
  return commonTransferFunction(Ctl);
}

// Every thread that uses the record must have ended by now, as its buffers and locks go away. A
// null record is accepted. The record itself stays the caller's to delete.
void brix_LfxReleaseRecord(brix_transfer_t* Ctl) {
  if (!Ctl) return;
  free(Ctl->lfxFileInfo.localPath);
  free(Ctl->lfxFileInfo.remotePath);
  // Nulled so that a later setUpRecord or a second release doesn't free them again.
  Ctl->lfxFileInfo.localPath = Ctl->lfxFileInfo.remotePath = nullptr;
  brix_CleanupIoBuffers(Ctl);
  if (Ctl->lfxFileInfo.lfxBufRequest.reqLockCreated) brix_CleanReqQueueEntry(&Ctl->lfxFileInfo.lfxBufRequest);
  brix_FreeXferLocks(Ctl);
}

// Every transfer of the run borrows its sockets from this pool, so it may be closed only once none
// is running.
void brix_LfxClosePool(brix_run_t* run) { lfx_PoolClose(&run->lfxSockets); }
