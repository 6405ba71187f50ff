// Replies and task messages of gwsim handlers; see reply.h.
#include "reply.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "framing.h"
#include "journal.h"

int gw_ReplyWithBody(gw_reply_t* reply, xdrproc_t codec, void* rec) {
  if (gw_EncodeBody(codec, rec, &reply->body) < 0) return -1;
  reply->hasBody = 1;
  return 0;
}

static int write_out(gw_conn_t* conn, const char* data, size_t len) {
  if (conn->sink) {
    conn->sink->insert(conn->sink->end(), data, data + len);
    return 0;
  }
  return gw_SendAll(conn->fd, data, len);
}

int gw_FlushReplies(gw_conn_t* conn) {
  gw_JournalFlush();
  if (conn->batch.empty()) return 0;
  int rc = write_out(conn, conn->batch.data(), conn->batch.size());
  conn->batch.clear();
  return rc;
}

// Every write goes after the replies waiting in the batch, in order, and
// after the journal lines written so far.
static int send_bytes(gw_conn_t* conn, const char* data, size_t len) {
  if (gw_FlushReplies(conn) < 0) return -1;
  return write_out(conn, data, len);
}

int gw_SendReplyBatched(gw_conn_t* conn, gw_pending_t* p) {
  const gw_reply_faults_t& f = p->faults;
  bool plain = f.delayMs <= 0 && !f.unsolicited && !f.badSanity && !f.dropHeader &&
               !f.dropBody && f.cutBody <= 0 && !f.duplicate;
  if (!plain || conn->sink || !conn->reader ||
      gw_ReaderBuffered(conn->reader) < API_MSGHDR_WIRE_SIZE)
    return gw_SendReply(conn, p);
  std::vector<char> out;
  if (gw_EncodeHeader(&p->hdr, &out) < 0) return -1;
  conn->batch.insert(conn->batch.end(), out.begin(), out.end());
  conn->batch.insert(conn->batch.end(), p->body.begin(), p->body.end());
  return 0;
}

static std::atomic<bool> delaysReleased{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void gw_ReleaseDelays() { delaysReleased.store(true, std::memory_order_relaxed); }

// A delayed reply waits out its delay unless the connection goes first
// (its client hung up, or gwsim stopping shut it down): nobody is left to
// answer, and a stop is not held up by a delay longer than a test. A test
// that has seen what the delay was for releases it: the wait looks for
// that every few milliseconds.
static void delayReply(int fd, int ms) {
  constexpr int kSliceMs = 20;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!delaysReleased.load(std::memory_order_relaxed)) {
    // Rounded up: a truncated rest would answer up to a millisecond early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    struct pollfd w = {fd, POLLRDHUP, 0};
    int n = poll(&w, 1, int(std::min<int64_t>(left.count(), kSliceMs)));
    if (n > 0 || (n < 0 && errno != EINTR)) return;
  }
}

int gw_SendReply(gw_conn_t* conn, gw_pending_t* p) {
  // What waits goes first, also ahead of a delay.
  if (gw_FlushReplies(conn) < 0) return -1;
  if (p->faults.delayMs > 0) delayReply(conn->sink ? -1 : conn->fd, p->faults.delayMs);
  // Data workers answer beside the request loop: one message at a time.
  std::lock_guard<std::mutex> sending(conn->sendLock);
  api_msghdr_t hdr = p->hdr;
  if (p->faults.unsolicited) hdr.msgFlags |= API_MSGF_UNSOLICITED;
  std::vector<char> out;
  if (gw_EncodeHeader(&hdr, &out) < 0) return -1;
  if (p->faults.badSanity) memcpy(out.data(), "API_MSGX", API_MSGH_SANITY_LEN);
  size_t headerLen = out.size();
  out.insert(out.end(), p->body.begin(), p->body.end());
  size_t len = out.size();
  if (p->faults.dropHeader)
    len = headerLen / 2;
  else if (p->faults.dropBody)
    len = headerLen + p->body.size() / 2;
  else if (p->faults.cutBody > 0)
    len -= std::min(p->body.size(), size_t(p->faults.cutBody));
  if (send_bytes(conn, out.data(), len) < 0) return -1;
  if (p->faults.duplicate && send_bytes(conn, out.data(), len) < 0) return -1;
  if (p->faults.dropHeader || p->faults.dropBody || p->faults.cutBody > 0) {
    if (conn->fd >= 0) shutdown(conn->fd, SHUT_RDWR);
    return -1;
  }
  return 0;
}

int gw_SendMessage(gw_conn_t* conn, const api_msghdr_t* hdr, xdrproc_t codec, void* rec) {
  gw_pending_t p;
  p.hdr = *hdr;
  p.faults = gw_reply_faults_t{};
  if (codec) {
    if (gw_EncodeBody(codec, rec, &p.body) < 0) return -1;
    p.hdr.msgFlags |= API_MSGF_BODY;
  }
  return gw_SendReply(conn, &p);
}

int gw_ReadTask(gw_conn_t* conn, uint16_t category, uint16_t function, api_msghdr_t* hdr,
                xdrproc_t codec, void* rec, int timeoutMs) {
  if (gw_FlushReplies(conn) < 0) return -1;
  if (gw_ReaderWait(conn->reader, timeoutMs) <= 0) {
    gw_JournalLine("conn=%d task-timeout", conn->num);
    return -1;
  }
  int rc = gw_ReadHeader(conn->reader, hdr);
  if (rc == 1) return -1;
  if (rc < 0) {
    gw_JournalLine("conn=%d short-header", conn->num);
    return -1;
  }
  if (memcmp(hdr->sanity, API_MSGH_SANITY, API_MSGH_SANITY_LEN) != 0) {
    gw_JournalLine("conn=%d garbage-header", conn->num);
    return -1;
  }
  if (hdr->category != category || hdr->function != function ||
      !(hdr->msgFlags & API_MSGF_TASK)) {
    conn->pending = *hdr;
    conn->hasPending = 1;
    return 1;
  }
  if ((hdr->msgFlags & API_MSGF_BODY) && (!codec || !codec(gw_ReaderXdr(conn->reader), rec))) {
    gw_JournalLine("conn=%d cat=0x%04x fn=0x%04x id=%u flags=0x%08x bad-body", conn->num,
                   unsigned(hdr->category), unsigned(hdr->function), hdr->msgRequestID,
                   hdr->msgFlags);
    return -1;
  }
  return 0;
}
