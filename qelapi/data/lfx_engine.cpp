// One lfx transfer: the init request and its inline data, the control
// thread that accepts the gateway's data connection, the read and write
// threads that pass the transfer's buffers from source to sink, and the
// completion message.
#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "lfx_run.h"
#include "qel_threads.h"
#include "quor_convert.h"
#include "quor_net.h"
#include "quor_program.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// ---- reporting ----

std::string lfx_Text(const char* fmt, ...) {
  if (fmt == nullptr) return std::string();
  char msg[4800];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  return msg;
}

bool lfx_Aborted(lfx_run* R) {
  return R->aborted.load() != 0 || (R->ops->stopped != nullptr && R->ops->stopped(R->T->ctx) != 0);
}

void lfx_RaiseAbort(lfx_run* R) {
  R->aborted++;
  if (R->ops->aborting != nullptr) R->ops->aborting(R->T->ctx);
}

void lfx_Hold(lfx_run* R, int code, const std::string& text) {
  qel_guard_t hold(R->qLock);
  R->held.emplace_back(code, text);
}

int lfx_DebugLevel(lfx_run* R) { return R->prog->debugLevel(R->progCtx); }

void lfx_Debug(lfx_run* R, int level, const std::string& text) {
  if (!text.empty() && lfx_DebugLevel(R) >= level) R->prog->debugOut(R->progCtx, text.c_str());
}

namespace {

double now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

const char* num(const lfx_program_t* P, uint64_t v, char* buf) {
  if (!P->commas) return u64tostr_r(v, buf);
  snprintf(buf, 32, "%s", u64tostrwc(v));
  return buf;
}

// The local file as messages name it: a get's local name comes from the
// gateway's listing.
std::string shownLocal(const lfx_xfer_t* T) {
  const char* p = T->localPath ? T->localPath : "";
  return qelapi_PrintableText(p, strlen(p), 0);
}

// A failed call said in the program's words, or in the engine's own for a
// program that gives none.
std::string failedCall(lfx_run* R, int rc, const char* routine, const char* what) {
  if (R->prog->errorText != nullptr) return R->prog->errorText(R->progCtx, rc, routine, what);
  return lfx_Text("*** %s: error %d from %s for %s\n", R->T->who, rc, routine, what);
}

// What the threads held, and the refused peers, told by the calling thread.
void flushHeld(lfx_run* R) {
  std::vector<std::pair<int, std::string>> held;
  std::vector<quor_sockaddr_t> refused;
  {
    qel_guard_t hold(R->qLock);
    held.swap(R->held);
    refused.swap(R->refused);
  }
  for (auto& m : held) R->prog->report(R->progCtx, m.first, m.second.c_str());
  if (R->prog->refused != nullptr)
    for (quor_sockaddr_t& p : refused) R->prog->refused(R->progCtx, &p);
}

bool statusOk(const lfx_program_t* P, int status) { return status == 0 || (P->positiveStatusOk && status > 0); }

// The first nonzero result stays; a failing thread aborts the transfer.
void endThread(lfx_run* R, int result, bool failed) {
  {
    qel_guard_t hold(R->qLock);
    if (R->result == 0) R->result = result;
  }
  if (failed) lfx_RaiseAbort(R);
  R->qCond.notify_all();
}

// ---- buffers ----

int allocBuffers(lfx_run* R, int* failedAt) {
  lfx_xfer_t* T = R->T;
  const int count = std::max(T->bufCount, 2);
  R->bufs.assign(size_t(count), lfx_buf{});
  for (int i = 0; i < count; ++i) {
    lfx_buf& b = R->bufs[size_t(i)];
    // A put from chunks sends the source's own buffers.
    if (!(T->put && R->ops->take != nullptr)) {
      // A range smaller than a buffer needs no more than itself (whole
      // pages): a small transfer would otherwise map and fault in buffers
      // it never fills.
      uint64_t size = T->bufSize;
      if (!T->openEnded && T->xferLength > 0 && T->xferLength < size) size = (T->xferLength + 4095) & ~uint64_t(4095);
      size = std::max<uint64_t>(size, 4096);
      void *raw = nullptr, *aligned = nullptr;
      // Memory short for a moment may come back: the program says how
      // often to try, 100 ms apart.
      const lfx_program_t* P = R->prog;
      for (int tries = std::max(P->allocTries, 1); aligned == nullptr && tries > 0; --tries) {
        quor_XferBufAlloc(size, &raw, &aligned);
        if (aligned == nullptr && tries > 1) ozugw_ThreadSleep(0, 100000);
      }
      if (aligned == nullptr) {
        if (P->allocText != nullptr) P->errorOut(R->progCtx, lfx_Say(P->allocText, int(size), "LOCAL").c_str());
        *failedAt = i;
        return -12;
      }
      // Resident in one call rather than a fault per page as bytes arrive.
      madvise(aligned, size & ~size_t(4095), MADV_POPULATE_WRITE);
      b.raw = raw;
      b.data = static_cast<char*>(aligned);
      b.size = uint32_t(size);
    }
    qel_guard_t hold(R->qLock);
    R->empty.push_back(&b);
  }
  return 0;
}

// Chunks a stopped transfer still holds go back to their source too.
void freeBuffers(lfx_run* R) {
  for (lfx_buf& b : R->bufs) {
    if (b.chunked) R->ops->give(R->T->ctx, &b.chunk);
    free(b.raw);
  }
  R->bufs.clear();
  qel_guard_t hold(R->qLock);
  R->empty.clear();
  R->ready.clear();
}

// The queues are named, not handed over, so that the analysis sees each
// touched under the lock.
enum { kEmpty = 0, kReady = 1 };

std::deque<lfx_buf*>& queueOf(lfx_run* R, int which) QEL_REQUIRES(R->qLock) {
  return which == kReady ? R->ready : R->empty;
}

// The head of a queue, waiting for one; nullptr once the transfer stops,
// or, for the ready queue, once it is empty and the reader has ended.
lfx_buf* takeFrom(lfx_run* R, int which) {
  qel_guard_t hold(R->qLock);
  for (;;) {
    if (R->aborted.load() != 0) return nullptr;
    if (!queueOf(R, which).empty()) {
      lfx_buf* b = queueOf(R, which).front();
      queueOf(R, which).pop_front();
      return b;
    }
    if (which == kReady && R->readerDone) return nullptr;
    hold.unlock();
    if (lfx_Aborted(R)) return nullptr;
    hold.lock();
    if (queueOf(R, which).empty() && R->aborted.load() == 0) hold.wait_for(R->qCond, std::chrono::milliseconds(200));
  }
}

void putTo(lfx_run* R, int which, lfx_buf* b) {
  {
    qel_guard_t hold(R->qLock);
    queueOf(R, which).push_back(b);
  }
  R->qCond.notify_all();
}

// ---- the data phase ----

// Some bytes of the data socket, or of the local side.
int64_t readSome(lfx_run* R, int fd, char* buf, size_t len, uint64_t pos) {
  lfx_xfer_t* T = R->T;
  if (T->put) return R->ops->read(T->ctx, buf, len, pos);
  if (!lfx_WaitReady(R, fd, POLLIN)) return -ECANCELED;
  ssize_t n = recv(fd, buf, len, 0);
  return n < 0 ? -errno : n;
}

int64_t writeSome(lfx_run* R, int fd, const char* buf, size_t len, uint64_t pos) {
  lfx_xfer_t* T = R->T;
  if (!T->put) return R->ops->write(T->ctx, buf, len, pos);
  if (!lfx_WaitReady(R, fd, POLLOUT)) return -ECANCELED;
  // Only what the socket takes now: a gateway that stopped reading would
  // hold a blocking send for ever, past any abort.
  ssize_t n = send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  return n < 0 ? -errno : n;
}

void* readThread(void* arg) {
  lfx_run* R = static_cast<lfx_run*>(arg);
  lfx_xfer_t* T = R->T;
  const lfx_program_t* P = R->prog;
  const char* me = "XferReadThread";
  const bool chunks = T->put && R->ops->take != nullptr;
  const int fd = R->socks.empty() ? -1 : R->socks[0].fd;
  uint64_t remaining = T->openEnded && T->xferLength == 0 ? UINT64_MAX : T->xferLength;
  uint64_t pos = T->put ? T->localPos : T->srcOffset;
  int result = 0;
  bool failed = false;
  while (remaining > 0 && !failed) {
    lfx_buf* b = takeFrom(R, kEmpty);
    if (b == nullptr) break;
    b->last = false;
    bool eof = false;
    if (chunks) {
      if (R->ops->take(T->ctx, &b->chunk) != 0) {
        putTo(R, kEmpty, b);
        result = -1;
        failed = true;
        break;
      }
      b->chunked = true;
      b->data = b->chunk.data;
      b->length = uint32_t(std::min<uint64_t>(b->chunk.length, remaining));
      b->pos = b->chunk.offset;
    } else {
      b->pos = pos;
      b->length = 0;
      const uint32_t want = uint32_t(std::min<uint64_t>(b->size, remaining));
      lfx_Debug(R, 3, lfx_Say(P->fillText, me, int(want), pos));
      while (b->length < want) {
        int64_t n = readSome(R, fd, b->data + b->length, want - b->length, pos);
        if (n == 0) {
          eof = true;
          lfx_Debug(R, 3, lfx_Say(P->eofText, me));
          break;
        }
        if (n < 0) {
          int e = int(-n);
          if (e == EAGAIN || e == EINTR || e == EINPROGRESS || e == EALREADY) {
            if (e == EAGAIN && !T->put) lfx_WaitReady(R, fd, POLLIN);
            continue;
          }
          if (e != ECANCELED) {
            char at[32];
            snprintf(at, sizeof at, "%s", u64tostrwc(pos));
            if (P->readErrorText != nullptr) {
              P->errorOut(R->progCtx, lfx_Say(P->readErrorText, me, e, int(want - b->length), at).c_str());
            } else {
              std::string what = lfx_Text("reading %d bytes at offset %s", int(want - b->length), at);
              P->errorOut(R->progCtx, failedCall(R, -e, "local read", what.c_str()).c_str());
            }
          }
          result = -e;
          failed = true;
          break;
        }
        b->length += uint32_t(n);
        pos += uint64_t(n);
        if (!T->put && R->ops->arrived != nullptr) R->ops->arrived(T->ctx, uint64_t(n));
      }
      // A range promised whole that ends early fails here: the gateway,
      // still owed bytes, would otherwise wait for them until its time-out.
      if (eof && !T->openEnded && !failed) {
        if (T->put && P->shortFileText != nullptr) {
          char a[32], c[32];
          lfx_Hold(R, 74, lfx_Say(P->shortFileText, shownLocal(T).c_str(), u64tostr_r(pos, a),
                                  u64tostr_r(T->localPos + T->xferLength, c)));
          result = -5;
          failed = true;
        } else if (P->shortDataText != nullptr) {
          char left[32];
          snprintf(left, sizeof left, "%s", u64tostrwc(remaining - b->length));
          P->errorOut(R->progCtx,
                      lfx_Say(P->shortDataText, me, T->put ? "local file" : "data connection", left).c_str());
          result = -5;
          failed = true;
        }
      }
    }
    if (eof || failed) remaining = 0;
    else remaining -= std::min<uint64_t>(remaining, b->length);
    b->last = remaining == 0;
    putTo(R, kReady, b);
  }
  {
    qel_guard_t hold(R->qLock);
    R->readerDone = true;
  }
  endThread(R, result, failed);
  return nullptr;
}

// Writes one buffer to the sink under the retry rules: 0, or the failure.
int drain(lfx_run* R, int fd, lfx_buf* b, uint64_t* pos) {
  lfx_xfer_t* T = R->T;
  const lfx_program_t* P = R->prog;
  const char* me = "XferWriteThread";
  const std::string local = shownLocal(T);
  const char* path = T->put ? T->shownPath : local.c_str();
  if (path == nullptr) path = "";
  if (!T->put && R->ops->consume != nullptr) {
    if (b->length > 0 && R->ops->consume(T->ctx, b->data, b->length, *pos) != 0) return -1;
    *pos += b->length;
    R->moved += b->length;
    if (R->ops->moved != nullptr) R->ops->moved(T->ctx, b->length);
    return 0;
  }
  uint32_t done = 0;
  int eioRetries = 0, zeroWrites = 0;
  char at[32];
  while (done < b->length) {
    int64_t n = writeSome(R, fd, b->data + done, b->length - done, *pos);
    if (n > 0) {
      done += uint32_t(n);
      *pos += uint64_t(n);
      R->moved += uint64_t(n);
      if (R->ops->moved != nullptr) R->ops->moved(T->ctx, uint64_t(n));
      zeroWrites = 0;
      continue;
    }
    int e = int(-n);
    // A sink that keeps taking nothing has failed.
    if (n == 0 && ++zeroWrites < 1000) continue;
    if (n == 0) e = EIO;
    if (e == EAGAIN || e == EINTR) {
      if (e == EAGAIN && T->put) lfx_WaitReady(R, fd, POLLOUT);
      continue;
    }
    if (e == ECANCELED) return -ECANCELED;
    if (e == ENOSPC) {
      if (!qelapi_SleepUnless(10, [R] { return lfx_Aborted(R); })) return -ENOSPC;
      continue;
    }
    if (e == EIO && n < 0 && eioRetries < P->eioRetries) {
      ++eioRetries;
      std::string msg = lfx_Text("%s: EIO error on write for %s. Retrying (pos=%s)", me, path, num(P, *pos, at));
      lfx_Hold(R, lfx_DebugLevel(R) == 0 ? -1 : 0, msg);
      if (!qelapi_SleepUnless(10 * eioRetries, [R] { return lfx_Aborted(R); })) return -ECANCELED;
      if (!T->put && R->ops->reposition != nullptr) {
        int rc = R->ops->reposition(T->ctx, *pos);
        if (rc < 0) {
          lfx_Hold(R, 74, lfx_Text("*** %s: unable to reposition file %s to offset %lld after write error", me, path,
                                   (long long)*pos));
          return rc;
        }
        lfx_Debug(R, 1,
                  lfx_Text("/debug/%s: successfully repositioned %s to file offset %lld - retrying write\n", me,
                           path, (long long)*pos));
      }
      continue;
    }
    if (e == EIO && n < 0) {
      lfx_Hold(R, 74, lfx_Text("***%s: Fatal EIO error on write for %s at offset=%s", me, path, u64tostrwc(*pos)));
      return -EIO;
    }
    lfx_Hold(R, 74, lfx_Text("***%s: unrecovered error %d writing %d bytes at offset %s", me, e,
                             int(b->length - done), u64tostrwc(*pos)));
    return -e;
  }
  return 0;
}

void* writeThread(void* arg) {
  lfx_run* R = static_cast<lfx_run*>(arg);
  lfx_xfer_t* T = R->T;
  const int fd = R->socks.empty() ? -1 : R->socks[0].fd;
  uint64_t pos = T->put ? T->sinkOffset : T->localPos;
  int result = 0;
  bool failed = false, last = false;
  while (!failed && !last) {
    lfx_buf* b = takeFrom(R, kReady);
    if (b == nullptr) break;
    last = b->last;
    lfx_Debug(R, 3, lfx_Say(R->prog->drainText, "XferWriteThread", int(b->length), b->pos));
    result = drain(R, fd, b, &pos);
    failed = result != 0;
    if (b->chunked) {
      R->ops->give(T->ctx, &b->chunk);
      b->chunked = false;
      b->data = nullptr;
    }
    putTo(R, kEmpty, b);
  }
  endThread(R, result, failed);
  return nullptr;
}

void* ctlThread(void* arg) {
  lfx_run* R = static_cast<lfx_run*>(arg);
  const lfx_program_t* P = R->prog;
  const char* me = "XferCtlThread";
  int result = R->clientConnect ? 0 : lfx_AcceptConnections(R);
  if (result < 0) {
    lfx_Hold(R, 71, lfx_Text("*** %s: error %d accepting %d connections from server", me, result,
                             int(R->socks.size())));
    endThread(R, result, true);
    return nullptr;
  }
  pthread_t reader, writer;
  if (ozugw_ThreadCreate(&reader, nullptr, readThread, R) != 0) {
    P->errorOut(R->progCtx, lfx_Text("*** %s: error %d starting read thread\n", me, errno).c_str());
    endThread(R, -1, true);
    return nullptr;
  }
  if (ozugw_ThreadCreate(&writer, nullptr, writeThread, R) != 0) {
    P->errorOut(R->progCtx, lfx_Text("*** %s: error %d starting file write thread\n", me, errno).c_str());
    // The abort stops the reader at its next wait.
    endThread(R, -1, true);
    pthread_join(reader, nullptr);
    return nullptr;
  }
  pthread_join(reader, nullptr);
  pthread_join(writer, nullptr);
  return nullptr;
}

// ---- the init request ----

int readInline(lfx_run* R, uint64_t length, char** data) {
  lfx_xfer_t* T = R->T;
  *data = nullptr;
  if (length == 0) return 0;
  char* buf = nullptr;
  for (int attempt = 0; attempt < 50 && buf == nullptr; ++attempt) {
    buf = static_cast<char*>(malloc(size_t(length)));
    if (buf == nullptr) ozugw_ThreadSleep(0, 100000);
  }
  if (buf == nullptr) return -12;
  uint64_t got = 0;
  while (got < length) {
    int64_t n = R->ops->read(T->ctx, buf + got, size_t(length - got), T->localPos + got);
    if (n == -EAGAIN || n == -EINTR) continue;
    // A file that ends before its length was read: never a short success.
    if (n <= 0) {
      free(buf);
      return n < 0 ? int(n) : -5;
    }
    got += uint64_t(n);
  }
  *data = buf;
  return 0;
}

int writeInline(lfx_run* R, uint64_t length, const char* data) {
  lfx_xfer_t* T = R->T;
  uint64_t done = 0;
  while (done < length) {
    int64_t n = R->ops->write(T->ctx, data + done, size_t(length - done), T->localPos + done);
    if (n == -EAGAIN || n == -EINTR) continue;
    if (n < 0) return int(n);
    if (n == 0) return -5;
    done += uint64_t(n);
  }
  return 0;
}

int buildInitInfo(lfx_run* R, ozu_xfer_init_info_t* in) {
  lfx_xfer_t* T = R->T;
  memset(in, 0, sizeof *in);
  in->flags = T->flags & ~(LFX_INIT_INLINE_GET | LFX_INIT_INLINE_PUT);
  in->xferOperation = T->put ? 0 : 1;
  snprintf(in->pathName, sizeof in->pathName, "%s", T->pathName ? T->pathName : "");
  in->fileSize = T->fileSize;
  in->srcOffset = T->srcOffset;
  in->sinkOffset = T->sinkOffset;
  in->xferLength = T->xferLength;
  in->mode = T->mode;
  in->uid = T->uid;
  in->gid = T->gid;
  // Inline data are read or written whole, in one go: a side of chunks
  // (take, consume) moves over the data connection.
  const bool plainSide = T->put ? R->ops->read != nullptr : R->ops->write != nullptr;
  if (T->inlineOk && plainSide && T->xferLength <= T->inlineLimit && !(T->put && T->openEnded)) {
    if (T->put) {
      int rc = readInline(R, T->xferLength, &in->fileData);
      if (rc < 0) return rc;
      in->flags |= LFX_INIT_INLINE_PUT;
    } else {
      in->flags |= LFX_INIT_INLINE_GET;
    }
  }
  if (!(in->flags & (LFX_INIT_INLINE_GET | LFX_INIT_INLINE_PUT | LFX_INIT_CLIENT_CONNECT))) {
    const int want = R->prog->socketCount != nullptr ? R->prog->socketCount(T) : 1;
    int rc = want == 1 ? lfx_CreateListenSockets(R, &in->addressCount, &in->addressList) : -22;
    if (rc < 0) {
      free(in->fileData);
      in->fileData = nullptr;
      return rc;
    }
  }
  return 0;
}

void freeReply(ozu_xfer_init_reply_t* r) {
  free(r->addressList);
  free(r->fileData);
  r->addressList = nullptr;
  r->fileData = nullptr;
}

int inlineResult(lfx_run* R, ozu_xfer_init_reply_t* reply) {
  lfx_xfer_t* T = R->T;
  const lfx_program_t* P = R->prog;
  int result = reply->xferStatus;
  if (!T->put && statusOk(P, result)) {
    if (reply->fileSize != T->xferLength || (reply->fileSize > 0 && reply->fileData == nullptr)) {
      char a[32], b[32];
      P->report(R->progCtx, 74,
                lfx_Say(P->inlineShortText, T->who, num(P, reply->fileSize, a), num(P, T->xferLength, b),
                        T->shownPath)
                    .c_str());
      result = -5;
    } else if (reply->fileSize > 0) {
      int w = writeInline(R, reply->fileSize, reply->fileData);
      if (w < 0) {
        const std::string shown = shownLocal(T);
        const char* local = shown.c_str();
        if (P->inlineWriteText != nullptr)
          P->report(R->progCtx, 74, lfx_Say(P->inlineWriteText, T->who, -w, local).c_str());
        else
          P->report(R->progCtx, 74, failedCall(R, w, "local write", local).c_str());
        result = w;
      }
    }
  }
  T->stopTime = now();
  T->totalBytesMoved = statusOk(P, result) ? reply->fileSize : 0;
  return result;
}

// A put moved over a data connection is whole only once the gateway's file
// holds it: a gateway that lost the end of the connection may still count
// the whole length. (Inline data arrive whole or not at all.) A put that
// truncates must leave exactly what moved; one into a file's middle or end
// at least as much. 0, or a negative code after the report.
int checkStored(lfx_run* R, uint64_t moved) {
  lfx_xfer_t* T = R->T;
  const lfx_program_t* P = R->prog;
  if (T->pathName == nullptr || T->pathName[0] == '\0') return 0;
  struct stat64 st;
  int rc = ozugw_LfxStat(T->pathName, &st);
  if (rc < 0) {
    P->report(R->progCtx, 74, failedCall(R, rc, "ozugw_LfxStat", T->shownPath).c_str());
    return rc;
  }
  const bool restart = (T->flags & LFX_INIT_RESTART) != 0;
  const bool whole = !restart && T->srcOffset == 0 && T->sinkOffset == 0 &&
                     (T->openEnded || uint64_t(T->fileSize) == T->xferLength);
  const uint64_t want = restart || whole ? moved : T->sinkOffset + moved;
  const uint64_t size = uint64_t(st.st_size);
  if (whole ? size == want : size >= want) return 0;
  char a[32], b[32];
  P->report(R->progCtx, 74,
            lfx_Text("*** %s: gateway file %s holds %s bytes of %s\n", T->who, T->shownPath, num(P, size, a),
                     num(P, want, b))
                .c_str());
  return -5;
}

int runTransfer(lfx_run* R) {
  lfx_xfer_t* T = R->T;
  const lfx_program_t* P = R->prog;
  const char* me = T->who;
  auto* in = static_cast<ozu_xfer_init_info_t*>(calloc(1, sizeof(ozu_xfer_init_info_t)));
  if (in == nullptr) {
    P->report(R->progCtx, 71, lfx_Say(P->setupText, me, -12).c_str());
    return -1;
  }
  int rc = buildInitInfo(R, in);
  if (rc < 0) {
    P->report(R->progCtx, 71, lfx_Say(P->setupText, me, rc).c_str());
    free(in);
    return -1;
  }
  const bool inlineXfer = (in->flags & (LFX_INIT_INLINE_GET | LFX_INIT_INLINE_PUT)) != 0;
  R->clientConnect = (in->flags & LFX_INIT_CLIENT_CONNECT) != 0;
  bool started = false;
  pthread_t ctlId{};
  auto startCtl = [&]() -> int {
    int e = ozugw_ThreadCreate(&ctlId, nullptr, ctlThread, R);
    if (e != 0) {
      P->report(R->progCtx, 71, lfx_Say(P->launchText, me, e).c_str());
      return -1;
    }
    started = true;
    return 0;
  };
  ozu_xfer_init_reply_t reply;
  memset(&reply, 0, sizeof reply);

  if (inlineXfer) {
    T->startTime = now();
  } else {
    bool fail = false;
    int at = 0;
    if (allocBuffers(R, &at) < 0) {
      P->report(R->progCtx, 71, lfx_Say(P->buffersText, me, -12, at).c_str());
      lfx_ReturnInitSockets(R, in);
      fail = true;
    } else {
      // The transfer owns the offered sockets from here; the request's
      // list only names them.
      lfx_TakeSockets(R, in->addressCount, in->addressList, false);
      if (!R->clientConnect) fail = lfx_IssueListens(R) < 0 || startCtl() < 0;
    }
    if (fail) {
      lfx_CloseSockets(R);
      free(in->addressList);
      free(in->fileData);
      free(in);
      return -1;
    }
  }

  rc = ozugw_LfxInit(T->remoteFD, in, &reply);
  free(in->fileData);
  free(in->addressList);
  free(in);
  if (rc < 0) {
    lfx_RaiseAbort(R);
    P->report(R->progCtx, 74, lfx_Text("*** %s called - aborting transfer", me).c_str());
    // The control thread sees the abort within a second.
    if (started) pthread_join(ctlId, nullptr);
    if (P->initFailedText != nullptr)
      P->report(R->progCtx, 74, lfx_Say(P->initFailedText, me, T->shownPath, rc).c_str());
    else
      P->report(R->progCtx, 74, failedCall(R, rc, "ozugw_LfxInit", T->shownPath).c_str());
    flushHeld(R);
    lfx_CloseSockets(R);
    freeReply(&reply);
    return -1;
  }
  if (inlineXfer) {
    int result = inlineResult(R, &reply);
    freeReply(&reply);
    return result;
  }

  T->startTime = now();
  if (R->clientConnect) {
    // The data go over the first address the answer names: without one
    // the data threads would wait on no socket for ever.
    int local = 0;
    if (reply.addressCount < 1) {
      lfx_Hold(R, 71, lfx_Text("*** %s: the gateway named no data address\n", me));
      local = -1;
    }
    if (local == 0) local = lfx_FindPoolSockets(R, reply.addressCount, reply.addressList);
    if (local == 0) lfx_TakeSockets(R, reply.addressCount, reply.addressList, true);
    if (local == 0) local = lfx_IssueConnects(R);
    if (local == 0 && startCtl() < 0) local = -1;
    if (local < 0) {
      // The gateway's side of the data phase ends when these close.
      lfx_CloseSockets(R);
      endThread(R, local, true);
    }
  }
  if (started) pthread_join(ctlId, nullptr);
  int local;
  {
    qel_guard_t hold(R->qLock);
    local = R->result;
  }
  if (local == 0 && lfx_Aborted(R)) local = -1;
  // A failed transfer closes its data socket so the gateway stops waiting;
  // an open-ended put ends its data by closing its side for writing.
  if (local != 0) lfx_CloseSockets(R);
  else if (T->put && T->openEnded && !R->socks.empty() && R->socks[0].fd >= 0) shutdown(R->socks[0].fd, SHUT_WR);

  ozu_xfer_complete_t done;
  memset(&done, 0, sizeof done);
  int got = ozugw_LfxGetXferReply(&done);
  lfx_Debug(R, 1, lfx_Text("Got xfer response - ioresult = %d\n", done.xferStatus));
  T->stopTime = now();
  flushHeld(R);
  const uint64_t ours = R->moved.load();
  int result;
  char a[32], b[32], c[32];
  if (local != 0) {
    result = local;
  } else if (got < 0) {
    if (P->replyFailedText != nullptr)
      P->report(R->progCtx, 74, lfx_Say(P->replyFailedText, me, got, T->shownPath).c_str());
    else
      P->report(R->progCtx, 74, failedCall(R, got, "ozugw_LfxGetXferReply", T->shownPath).c_str());
    result = got;
  } else if (!statusOk(P, done.xferStatus)) {
    if (P->statusText != nullptr)
      P->report(R->progCtx, 74, lfx_Say(P->statusText, me, T->shownPath, done.xferStatus).c_str());
    result = done.xferStatus;
  } else if (done.bytesXferred != ours || (!T->openEnded && ours != T->xferLength)) {
    P->report(R->progCtx, 74,
              lfx_Text("*** %s: %s bytes moved, gateway reports %s of %s for %s\n", me, num(P, ours, a),
                       num(P, done.bytesXferred, b), num(P, T->xferLength, c), T->shownPath)
                  .c_str());
    result = -5;
  } else if (T->put && (rc = checkStored(R, ours)) < 0) {
    result = rc;
  } else {
    result = done.xferStatus;
  }
  T->xferStatus = done.xferStatus;
  T->totalBytesMoved = statusOk(P, result) ? done.bytesXferred : ours;
  if (statusOk(P, result) && !T->openEnded) lfx_PoolSockets(R);
  lfx_CloseSockets(R);
  freeReply(&reply);
  return result;
}

}  // namespace

int lfx_Transfer(lfx_xfer_t* T) {
  lfx_run run;
  run.T = T;
  run.prog = T->prog;
  run.ops = T->ops;
  run.progCtx = T->progCtx;
  T->run = &run;
  T->totalBytesMoved = 0;
  T->xferStatus = 0;
  int result = runTransfer(&run);
  freeBuffers(&run);
  T->run = nullptr;
  return result;
}
