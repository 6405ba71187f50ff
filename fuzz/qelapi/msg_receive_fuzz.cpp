// The control connection's receive path as the gateway drives it: the
// input's bytes arrive on the client's end of a socketpair (then end of
// stream) while up to four threads await replies on that connection, as
// one call each or, for the first, a stream of further replies (a relayed
// command). The threads share the stream: whichever reads decodes the
// others' replies into their records (log-in and key replies among them)
// and hands them over.
//
// Input: one byte of set-up, then the stream. Set-up bits 0-1: threads - 1;
// bits 2-5: thread i gave its record before the read (bit 2 + i); bit 6:
// the first thread takes up to three replies. Thread i awaits request id
// 1 + i.
//
// What is checked against a plain reading of the same bytes (36-byte
// header, then the body when flagged, by the awaiting thread's codec, up
// to the first header that is garbage, unsolicited, for nobody or a body
// that does not decode): every call returns, a thread gets a reply exactly
// when the reading gives it one, and then the header and the body it gets
// are those of its own message, never another thread's or a neighbour's
// bytes.
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <latch>
#include <vector>

#include "fuzz_support.h"
#include "msg_cli.h"
#include "msg_conn.h"
#include "quor_api.h"
#include "quor_api_internal.h"

namespace {

constexpr int kMaxThreads = 4;
constexpr int kMoreReplies = 3;

struct Codec {
  xdrproc_t proc;
  size_t size;
};

// The first is the relay's reply; the log-in and public-key replies carry
// secrets.
const Codec kCodecs[kMaxThreads] = {
    {reinterpret_cast<xdrproc_t>(qel_xdr_ozugw_cli_cmd_rply_t), sizeof(ozugw_cli_cmd_rply_t)},
    {reinterpret_cast<xdrproc_t>(qel_xdr_api_login_rply_t), sizeof(api_login_rply_t)},
    {reinterpret_cast<xdrproc_t>(qel_xdr_api_exchg_pubkey_rply_t), sizeof(api_exchg_pubkey_rply_t)},
    {reinterpret_cast<xdrproc_t>(qel_xdr_api_lookup_homedir_rply_t),
     sizeof(api_lookup_homedir_rply_t)},
};

// A zeroed record of any of the codecs' types.
struct Record {
  alignas(max_align_t) unsigned char bytes[512];
  Record() { memset(bytes, 0, sizeof bytes); }
};
static_assert(sizeof(ozugw_cli_cmd_rply_t) <= sizeof(Record::bytes) &&
              sizeof(api_login_rply_t) <= sizeof(Record::bytes));

// A decoded record's canonical wire form (padding as the encoder writes it).
std::vector<char> encoded(const Codec& c, void* rec) {
  std::vector<char> out(xdr_sizeof(c.proc, rec));
  XDR x;
  xdrmem_create(&x, out.data(), u_int(out.size()), XDR_ENCODE);
  FUZZ_CHECK(c.proc(&x, rec, 0));
  out.resize(xdr_getpos(&x));
  xdr_destroy(&x);
  return out;
}

struct Reply {
  api_msghdr_t hdr;
  bool body;
  std::vector<char> wire;  // the body's canonical form
};

// What each thread should get, in order, from a plain reading of the bytes.
std::vector<Reply> expected[kMaxThreads];

void readPlainly(const uint8_t* data, size_t size, int threads, bool more) {
  for (auto& e : expected) e.clear();
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(const_cast<uint8_t*>(data)), u_int(size), XDR_DECODE);
  for (;;) {
    api_msghdr_t hdr;
    memset(&hdr, 0, sizeof hdr);
    if (size - xdr_getpos(&x) < API_MSGHDR_WIRE_SIZE || !qel_xdr_api_msghdr_t(&x, &hdr)) break;
    if (memcmp(hdr.sanity, API_MSGH_SANITY, API_MSGH_SANITY_LEN) != 0) break;
    if (hdr.msgFlags & API_MSGF_UNSOLICITED) break;
    // Request ids 1 to threads name the awaiting threads; any other id
    // (0, or one past int's range) is routed to none.
    if (hdr.msgRequestID < 1 || hdr.msgRequestID > uint32_t(threads)) break;
    int t = int(hdr.msgRequestID) - 1;
    size_t allowed = t == 0 && more ? kMoreReplies : 1;
    if (expected[t].size() >= allowed) break;
    Reply r{hdr, (hdr.msgFlags & API_MSGF_BODY) != 0, {}};
    if (r.body) {
      Record rec;
      bool ok = kCodecs[t].proc(&x, rec.bytes, 0);
      if (ok) r.wire = encoded(kCodecs[t], rec.bytes);
      xdr_free(kCodecs[t].proc, reinterpret_cast<char*>(rec.bytes));
      if (!ok) break;
    }
    expected[t].push_back(std::move(r));
  }
  xdr_destroy(&x);
}

bool sameHeader(const api_msghdr_t& a, const api_msghdr_t& b) {
  return memcmp(a.sanity, b.sanity, API_MSGH_SANITY_LEN) == 0 &&
         a.msgRequestID == b.msgRequestID && a.msgFlags == b.msgFlags && a.msgTime == b.msgTime &&
         a.threadID == b.threadID && a.category == b.category && a.function == b.function &&
         a.errorcode == b.errorcode;
}

void await(quor_connection_t* conn, int t, bool prepared, bool more, std::latch* registered) {
  qelapi_tcontext_t* ts = qelapi_GetThreadContext();
  FUZZ_CHECK(ts != nullptr);
  ts->connection = conn;
  const Codec& c = kCodecs[t];
  const size_t wanted = more ? kMoreReplies : 1;
  size_t got = 0;
  for (; got < wanted; got++) {
    Record rec;
    // Registered as a send would register it, and, when given, the record
    // to decode into before the reply can come.
    if (got == 0) {
      if (prepared) qelapi_PrepareReplySized(ts, rec.bytes, c.proc, c.size);
      qelapi_ExpectReply(ts, conn, uint32_t(1 + t));
      if (more) qelapi_MoreReplies(ts, 1, conn);
      registered->count_down();
    }
    api_msghdr_t hdr;
    memset(&hdr, 0, sizeof hdr);
    int rc = qelapi_ReceiveReply(ts, &hdr, rec.bytes, c.proc, conn, c.size);
    if (rc < 0) {
      xdr_free(c.proc, reinterpret_cast<char*>(rec.bytes));
      break;
    }
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(got < expected[t].size());
    const Reply& e = expected[t][got];
    FUZZ_CHECK(sameHeader(hdr, e.hdr));
    if (e.body) FUZZ_CHECK(encoded(c, rec.bytes) == e.wire);
    xdr_free(c.proc, reinterpret_cast<char*>(rec.bytes));
    prepared = false;
  }
  if (more) qelapi_MoreReplies(ts, 0, conn);
  // A call fails only where the plain reading gave no further reply.
  FUZZ_CHECK(got == expected[t].size());
  // The context stays with the worker for the next run.
  ts->connection = nullptr;
  ts->msgAwaiting = 0;
  ts->msgMoreReplies = 0;
  ts->msgPrepared = 0;
  ts->msgReplyDone = 0;
  ts->msgWoken = 0;
  ts->msgQNext = nullptr;
}

// The waiting threads, made once: a thread's start costs a sanitizer far
// more than a run.
fuzz_worker* workers() {
  static fuzz_worker* w = new fuzz_worker[kMaxThreads];  // kept for the process's life
  return w;
}

// One record for the process, made before the runs (its two stream buffers
// of 1.5 MiB among them); each run opens it afresh on its own socket.
quor_connection_t* connection() {
  static quor_connection_t* c = [] {
    auto* r = new quor_connection_t{};
    for (quor_msgstream_t* s : {&r->msg_in, &r->msg_out}) {
      pthread_mutex_init(&s->theMutex, nullptr);
      pthread_cond_init(&s->theCondition, nullptr);
    }
    FUZZ_CHECK(qel_BuildMsgStream(-1, &r->msg_out, 1) == 0);
    FUZZ_CHECK(qel_BuildMsgStream(-1, &r->msg_in, 0) == 0);
    return r;
  }();
  return c;
}

}  // namespace

// The coverage counters libFuzzer adds are bumped without a lock: threads
// running the same code at once race on them and on nothing else of ours.
// The hook is called while the runtime starts: no instrumentation of its own.
extern "C" __attribute__((no_sanitize("thread", "coverage"))) const char*
__tsan_default_suppressions() {
  return "race:__start___sancov_cntrs\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  connection();
  workers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const uint8_t setup = data[0];
  const int threads = 1 + (setup & 3);
  const bool more = (setup & 0x40) != 0;
  data++;
  size--;
  readPlainly(data, size, threads, more);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  quor_connection_t* conn = connection();
  conn->ctl_fd = sv[0];
  FUZZ_CHECK(qel_RenewMsgStream(sv[0], &conn->msg_out, 1) == 0);
  FUZZ_CHECK(qel_RenewMsgStream(sv[0], &conn->msg_in, 0) == 0);
  conn->unclaimed.clear();
  conn->broken = 0;
  conn->state = CONNECTION_OPEN;

  fuzz_worker* w = workers();
  std::latch registered(threads);
  for (int t = 0; t < threads; t++) {
    bool prepared = (setup >> (2 + t)) & 1;
    w[t].start([=, &registered] { await(conn, t, prepared, t == 0 && more, &registered); });
  }
  // The gateway's side, once every request is out: every byte, then the
  // end of the stream.
  registered.wait();
  size_t done = 0;
  while (done < size) {
    ssize_t n = send(sv[1], data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += size_t(n);
  }
  shutdown(sv[1], SHUT_WR);
  for (int t = 0; t < threads; t++) w[t].finish();

  close(sv[0]);
  close(sv[1]);
  return 0;
}
