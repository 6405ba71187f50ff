// Requests that do not depend on each other's answers, sent in one write
// before any reply is awaited, each reply then taken in turn as a call of
// its own would take it.
#include "qel_exchange_group.h"

#include <string.h>

#include <mutex>
#include <new>
#include <vector>

namespace {

// Stand-in contexts kept for the next group (contexts are never freed).
std::mutex poolLock;
std::vector<qelapi_tcontext_t*>* pool = nullptr;

qelapi_tcontext_t* takeStandIn() {
  {
    std::lock_guard<std::mutex> hold(poolLock);
    if (pool != nullptr && !pool->empty()) {
      qelapi_tcontext_t* t = pool->back();
      pool->pop_back();
      return t;
    }
  }
  return qelapi_NewStandInContext();
}

void giveBack(qelapi_tcontext_t* t) {
  std::lock_guard<std::mutex> hold(poolLock);
  if (pool == nullptr) pool = new (std::nothrow) std::vector<qelapi_tcontext_t*>();
  if (pool != nullptr) pool->push_back(t);
}

// Whether the opening the group went out on is gone: what follows in
// the group is then sent again as the calls one by one would send it.
bool openingLost(const qelapi_exchange_group_t* g) {
  const quor_connection_t* c = g->conn;
  return c->broken || c->state != CONNECTION_OPEN || c->generation != g->generation;
}

int exchangeAlone(qelapi_group_request_t* r) {
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  return qelapi_ExchangeSized(ts, r->category, r->function, r->req, r->reqCodec, r->reply,
                              r->replyCodec, nullptr, r->replySize);
}

}  // namespace

int qelapi_GroupSend(qelapi_exchange_group_t* g, qelapi_group_request_t* reqs, int count) {
  g->reqs = reqs;
  g->count = count;
  g->next = 0;
  g->conn = nullptr;
  g->alone = false;
  g->lost = false;
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  for (int i = 0; i < count; i++) reqs[i].in = nullptr;
  for (int i = 0; i < count; i++) {
    reqs[i].in = takeStandIn();
    if (reqs[i].in == nullptr) {
      // No memory for the stand-ins: the calls go one by one.
      for (int j = 0; j < i; j++) giveBack(reqs[j].in);
      for (int j = 0; j < count; j++) reqs[j].in = nullptr;
      g->alone = true;
      return 0;
    }
  }
  g->conn = ts->connection;
  qelapi_ConnHold(g->conn);
  g->generation = g->conn->generation;
  size_t bytes = 0;
  for (int i = 0; i < count; i++) bytes += reqs[i].wireSize + 64;
  bool held = bytes < QEL_MSGSTREAM_BUFSIZE / 2;
  if (held) qelapi_HoldOutbound(g->conn);
  for (int i = 0; i < count; i++) {
    qelapi_group_request_t* r = &reqs[i];
    qelapi_PrepareReplySized(r->in, r->reply, r->replyCodec, r->replySize);
    r->sent = qelapi_send_msg(r->category, r->function, r->req, r->reqCodec, 0, 0, g->conn, r->in);
    if (r->sent < 0) r->in->msgPrepared = 0;
  }
  // A failed write shows in each reply's receive.
  if (held) qelapi_ReleaseOutbound(g->conn);
  return 0;
}

int qelapi_GroupTake(qelapi_exchange_group_t* g) {
  if (g->next >= g->count) return -22;
  qelapi_group_request_t* r = &g->reqs[g->next++];
  if (g->alone || g->lost) return exchangeAlone(r);
  int rc = r->sent;
  api_msghdr_t hdr;
  if (rc >= 0) rc = qelapi_ReceiveReply(r->in, &hdr, r->reply, r->replyCodec, g->conn, r->replySize);
  r->in->msgPrepared = 0;
  // The session that had the rest ended: one by one they would have gone
  // on the connection opened again, and no answer of it comes now.
  if (rc < 0 && openingLost(g)) g->lost = true;
  if (rc < 0) return rc;
  return hdr.errorcode;
}

void qelapi_GroupEnd(qelapi_exchange_group_t* g) {
  if (g->alone || g->conn == nullptr) return;
  // Replies not taken are read off and dropped here, before their records
  // go; on a lost opening none will come.
  for (; g->next < g->count; g->next++) {
    qelapi_group_request_t* r = &g->reqs[g->next];
    if (r->sent >= 0 && !g->lost && !openingLost(g)) {
      api_msghdr_t hdr;
      if (qelapi_ReceiveReply(r->in, &hdr, r->reply, r->replyCodec, g->conn, r->replySize) == 0 &&
          r->replyCodec != nullptr && r->reply != nullptr) {
        xdr_free(r->replyCodec, static_cast<char*>(r->reply));
        memset(r->reply, 0, r->replySize);
      }
    }
    r->in->msgPrepared = 0;
  }
  for (int i = 0; i < g->count; i++) {
    qelapi_MoreReplies(g->reqs[i].in, 0, g->conn);
    giveBack(g->reqs[i].in);
    g->reqs[i].in = nullptr;
  }
  qelapi_ConnRelease(g->conn);
  g->conn = nullptr;
}
