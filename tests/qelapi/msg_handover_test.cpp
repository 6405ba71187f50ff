// Replies that arrive together in one read: the thread that reads them gets
// its own and hands the others to their threads, whatever lies behind its
// own (another thread's reply, a further reply to its own request, bytes
// that break the stream).
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "event_wait.h"
#include "quor_api.h"
#include "socketpair_connection.h"
#include "quor_api_internal.h"
#include "msg_cli.h"
#include "quor_api_msgdefs.h"

namespace {

constexpr uint32_t kIdA = 101, kIdB = 202, kIdLater = 303;

const xdrproc_t kCodec = reinterpret_cast<xdrproc_t>(qel_xdr_api_lookup_homedir_rply_t);

// The wire bytes of a home-directory reply to id.
std::vector<char> replyBytes(uint32_t id, const char* home) {
  std::vector<char> out(512);
  api_msghdr_t hdr;
  ozugw_BuildMsgHdr(&hdr, id, API_MSGF_BODY, 1, 0, QEL_CAT_LOOKUP, QEL_FN_LOOKUP_LookupHomeDir, 0);
  api_lookup_homedir_rply_t body{const_cast<char*>(home)};
  XDR x;
  xdrmem_create(&x, out.data(), u_int(out.size()), XDR_ENCODE);
  EXPECT_TRUE(qel_xdr_api_msghdr_t(&x, &hdr));
  EXPECT_TRUE(qel_xdr_api_lookup_homedir_rply_t(&x, &body));
  out.resize(xdr_getpos(&x));
  xdr_destroy(&x);
  return out;
}

struct Outcome {
  int rc = 1;
  std::string home;
};

// Collects the reply to the thread's registered request.
Outcome collect(qelapi_tcontext_t* ts, api_lookup_homedir_rply_t* rec) {
  api_msghdr_t hdr;
  Outcome o;
  o.rc = qelapi_get_msg(ts, &hdr, rec, kCodec, nullptr);
  if (o.rc == 0) o.home = rec->homeDir ? rec->homeDir : "<none>";
  xdr_free(kCodec, reinterpret_cast<char*>(rec));
  return o;
}

class Handover : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openSocketpairConnection(&conn, sv));
  }
  void TearDown() override {
    qel_FreeMsgStream(&conn->msg_in);
    qel_FreeMsgStream(&conn->msg_out);
    close(sv[0]);
    close(sv[1]);
    destroySocketpairConnection(conn);
  }
  quor_connection_t* conn = nullptr;
  int sv[2] = {-1, -1};
};

// Letters of a row's stream: a = reply to A, A = A's further reply, b =
// reply to B, g = 36 bytes that are no header. (B's reply first while B
// gave no record would leave A, the reader, waiting for B to come: B only
// comes after A here.)
struct Row {
  const char* stream;
  bool bGaveRecord;  // B registered its reply record before the read
  Outcome a, aMore, b;
  bool broken;
};

}  // namespace

TEST_F(Handover, EveryThreadGetsItsOwnReplyFromOneRead) {
  const Outcome none{1, ""};
  const Row rows[] = {
      {"ab", true, {0, "/a"}, none, {0, "/b"}, false},
      {"ab", false, {0, "/a"}, none, {0, "/b"}, false},
      {"ba", true, {0, "/a"}, none, {0, "/b"}, false},
      {"aAb", true, {0, "/a"}, {0, "/a2"}, {0, "/b"}, false},
      {"abg", true, {0, "/a"}, none, {0, "/b"}, true},
      {"agb", true, {0, "/a"}, none, {-5000, ""}, true},
      {"ag", true, {0, "/a"}, none, {-5000, ""}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.stream) + (row.bGaveRecord ? " (B gave its record)" : ""));
    TearDown();
    SetUp();
    std::vector<char> bytes;
    for (const char* p = row.stream; *p; p++) {
      std::vector<char> m = *p == 'a'   ? replyBytes(kIdA, "/a")
                            : *p == 'A' ? replyBytes(kIdA, "/a2")
                            : *p == 'b' ? replyBytes(kIdB, "/b")
                                        : std::vector<char>(API_MSGHDR_WIRE_SIZE, 'g');
      bytes.insert(bytes.end(), m.begin(), m.end());
    }
    const bool aMore = strchr(row.stream, 'A') != nullptr;

    // B registers its request and waits to be let collect.
    std::latch registered(1), go(1);
    Outcome b;
    std::thread threadB([&] {
      qelapi_tcontext_t* ts = qelapi_GetThreadContext();
      api_lookup_homedir_rply_t rec{nullptr};
      ts->connection = conn;
      qelapi_ExpectReply(ts, conn, kIdB);
      if (row.bGaveRecord) qelapi_PrepareReply(ts, &rec, kCodec);
      registered.count_down();
      go.wait();
      b = collect(ts, &rec);
      ts->connection = nullptr;
    });
    registered.wait();

    qelapi_tcontext_t* ts = qelapi_GetThreadContext();
    ts->connection = conn;
    qelapi_ExpectReply(ts, conn, kIdA);
    if (aMore) qelapi_MoreReplies(ts, 1, conn);
    // Everything is readable before the first read.
    EXPECT_EQ(write(sv[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    api_lookup_homedir_rply_t rec{nullptr};
    Outcome a = collect(ts, &rec);
    Outcome more = none;
    if (aMore) {
      more = collect(ts, &rec);
      qelapi_MoreReplies(ts, 0, conn);
    }
    go.count_down();
    threadB.join();

    EXPECT_EQ(a.rc, row.a.rc);
    EXPECT_EQ(a.home, row.a.home);
    EXPECT_EQ(more.rc, row.aMore.rc);
    EXPECT_EQ(more.home, row.aMore.home);
    EXPECT_EQ(b.rc, row.b.rc);
    EXPECT_EQ(b.home, row.b.home);
    EXPECT_EQ(conn->broken != 0, row.broken);
    if (row.broken) {
      // Whatever comes after a broken stream fails at once.
      qelapi_ExpectReply(ts, conn, kIdLater);
      EXPECT_EQ(collect(ts, &rec).rc, -5000);
    }
    ts->connection = nullptr;
  }
}

// A request with further replies whose thread gave its record for the
// first: the reader hands the first over, then meets the second before that
// thread has come back for it. The second must wait for its thread, not be
// decoded over the record the thread is still reading; the thread then
// reads it itself and hands the reader its own.
TEST_F(Handover, AFurtherReplyWaitsForItsThread) {
  std::vector<char> bytes;
  for (const std::vector<char>& m : {replyBytes(kIdB, "/b"), replyBytes(kIdB, "/b2"), replyBytes(kIdA, "/a")})
    bytes.insert(bytes.end(), m.begin(), m.end());

  std::latch registered(1), go(1);
  std::atomic<bool> bDone{false};
  Outcome bFirst, bSecond;
  std::thread threadB([&] {
    qelapi_tcontext_t* ts = qelapi_GetThreadContext();
    api_lookup_homedir_rply_t rec{nullptr};
    ts->connection = conn;
    qelapi_ExpectReply(ts, conn, kIdB);
    qelapi_MoreReplies(ts, 1, conn);
    qelapi_PrepareReply(ts, &rec, kCodec);
    registered.count_down();
    go.wait();
    bFirst = collect(ts, &rec);
    bSecond = collect(ts, &rec);
    qelapi_MoreReplies(ts, 0, conn);
    ts->connection = nullptr;
    bDone = true;
  });
  registered.wait();

  std::atomic<bool> aDone{false};
  Outcome a;
  std::thread threadA([&] {
    qelapi_tcontext_t* ts = qelapi_GetThreadContext();
    api_lookup_homedir_rply_t rec{nullptr};
    ts->connection = conn;
    qelapi_ExpectReply(ts, conn, kIdA);
    EXPECT_EQ(write(sv[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    a = collect(ts, &rec);
    ts->connection = nullptr;
    aDone = true;
  });

  // B comes back only once the reader has gone as far as it can: done, or
  // asleep waiting for B to take its second reply.
  auto readerStopped = [&] {
    pthread_mutex_lock(&conn->msg_in.theMutex);
    bool asleep = conn->msg_in.waitReplyList != nullptr;
    pthread_mutex_unlock(&conn->msg_in.theMutex);
    return asleep || aDone;
  };
  waitUntil(readerStopped, kEventBudgetMs, 10);
  go.count_down();
  // A reply that never comes would leave a thread waiting for good: bytes
  // that are no header break the stream and end every wait.
  waitUntil([&] { return aDone && bDone; }, kEventBudgetMs, 10);
  if (!(aDone && bDone)) {
    std::vector<char> garbage(API_MSGHDR_WIRE_SIZE, 'g');
    EXPECT_EQ(write(sv[1], garbage.data(), garbage.size()), ssize_t(garbage.size()));
  }
  threadA.join();
  threadB.join();

  EXPECT_EQ(bFirst.rc, 0);
  EXPECT_EQ(bFirst.home, "/b");
  EXPECT_EQ(bSecond.rc, 0);
  EXPECT_EQ(bSecond.home, "/b2");
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.home, "/a");
  EXPECT_FALSE(conn->broken);
}

// A stream made new over another socket (as a fuzz target opens one
// connection per input) reads that socket from its start: nothing of the
// last one's cut message or its end of stream stays behind.
TEST_F(Handover, ARenewedStreamReadsItsNewSocketFromItsStart) {
  std::vector<char> cut = replyBytes(kIdA, "/a");
  cut.resize(20);
  EXPECT_EQ(write(sv[1], cut.data(), cut.size()), ssize_t(cut.size()));
  shutdown(sv[1], SHUT_WR);
  qelapi_tcontext_t* ts = qelapi_GetThreadContext();
  ts->connection = conn;
  api_lookup_homedir_rply_t rec{nullptr};
  qelapi_ExpectReply(ts, conn, kIdA);
  EXPECT_LT(collect(ts, &rec).rc, 0);

  int fresh[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fresh), 0);
  close(sv[0]);
  close(sv[1]);
  sv[0] = fresh[0];
  sv[1] = fresh[1];
  pthread_mutex_lock(&conn->msg_out.theMutex);
  pthread_mutex_lock(&conn->msg_in.theMutex);
  conn->ctl_fd = sv[0];
  EXPECT_EQ(qel_RenewMsgStream(sv[0], &conn->msg_out, 1), 0);
  EXPECT_EQ(qel_RenewMsgStream(sv[0], &conn->msg_in, 0), 0);
  conn->broken = 0;
  conn->state = CONNECTION_OPEN;
  pthread_mutex_unlock(&conn->msg_in.theMutex);
  pthread_mutex_unlock(&conn->msg_out.theMutex);

  std::vector<char> whole = replyBytes(kIdB, "/b");
  EXPECT_EQ(write(sv[1], whole.data(), whole.size()), ssize_t(whole.size()));
  qelapi_ExpectReply(ts, conn, kIdB);
  Outcome b = collect(ts, &rec);
  EXPECT_EQ(b.rc, 0);
  EXPECT_EQ(b.home, "/b");
  ts->connection = nullptr;
}
