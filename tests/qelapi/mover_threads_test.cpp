// Who serves mover connections: the listener takes movers into the caller's
// records, waits while every record is taken, and has each served on a
// thread of the process's park, counted in the transfer's crew; parked
// threads are reused only when their stack is large enough.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "client_env.h"
#include "event_wait.h"
#include "mover_engine.h"
#include "quorcfgx_prototypes.h"

namespace {

// Opens a non-blocking listener on the loopback address and stores its port in host byte order. On
// failure it returns -1 and leaves *port untouched; on success the caller owns the descriptor and
// closes it.
int listenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  // sin_port is still zero, so bind makes the kernel pick a free port and only getsockname, run
  // after it, can tell which.
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), len) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(sin.sin_port);
  return fd;
}

// A transfer with two connection records.
struct Transfer {
  // One fewer than the three movers the first test connects, so that one of them has to wait.
  static constexpr int kRecords = 2;
  mover_conn_t recs[kRecords];
  // Guarded by m. An entry is true from claim until unclaim or the end of serveMover.
  bool taken[kRecords] = {};
  std::mutex m;
  // serving counts the runs in progress, served the finished ones.
  std::atomic<int> serving{0}, served{0};
  std::atomic<int> fullFirst{0}, fullLater{0};
  std::atomic<bool> stop{false};
  // Guarded by m while runs are active. A reused thread adds nothing, so the size counts distinct
  // threads, not runs.
  std::set<pthread_t> servers;
  pthread_t listener;
  // owner leads back to this Transfer, the only way serveMover can find it from the record alone.
  // The Transfer must therefore outlive every run.
  Transfer() {
    for (auto& r : recs) {
      mover_conn_init(&r, -1, MOVER_RECEIVE, 0);
      r.owner = this;
    }
  }
  // Valid only for a pointer into recs: &recs[1] gives 1.
  int index(const mover_conn_t* c) { return int(c - recs); }
};

// Hands out the lowest free record, or nullptr when both are taken. The receive buffer test relies
// on this order to know which mover got which record.
mover_conn_t* claim(void* ctx) {
  auto* t = static_cast<Transfer*>(ctx);
  std::lock_guard<std::mutex> hold(t->m);
  for (int i = 0; i < Transfer::kRecords; i++)
    if (!t->taken[i]) {
      t->taken[i] = true;
      return &t->recs[i];
    }
  return nullptr;
}

void unclaim(void* ctx, mover_conn_t* c) {
  auto* t = static_cast<Transfer*>(ctx);
  std::lock_guard<std::mutex> hold(t->m);
  t->taken[t->index(c)] = false;
}

// Serves until the mover closes, then gives the record back.
void serveMover(mover_conn_t* c) {
  auto* t = static_cast<Transfer*>(c->owner);
  {
    // Held for the insert alone: kept through the loop below, it would block claim and the other
    // mover's run.
    std::lock_guard<std::mutex> hold(t->m);
    t->servers.insert(pthread_self());
  }
  t->serving++;
  char b[64];
  for (;;) {
    // The bytes are thrown away; only the end matters. Zero means the mover closed, EAGAIN and
    // EINTR are retried after 5 ms, and other errors end the run too.
    ssize_t n = recv(c->controlSocket, b, sizeof b, 0);
    if (n == 0) break;
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Closed before the taken flag is cleared, because from then on claim may give this record to
  // another mover.
  mover_conn_close(c);
  t->serving--;
  t->served++;
  std::lock_guard<std::mutex> hold(t->m);
  t->taken[t->index(c)] = false;
}

int stopping(void* ctx) { return static_cast<Transfer*>(ctx)->stop.load(); }

// One wait for a record is expected to call this once with first set and then repeatedly with it
// zero, so fullLater above zero shows that the listener has looked again and still found none.
int full(void* ctx, int first) {
  auto* t = static_cast<Transfer*>(ctx);
  (first ? t->fullFirst : t->fullLater)++;
  return 0;
}

// Filled by position, so the entries must keep the member order of mover_listen_ops_t.
const mover_listen_ops_t kOps = {claim, unclaim, nullptr, serveMover, stopping, nullptr, nullptr,
                                 full,  nullptr, nullptr, nullptr,    nullptr,  "mover_threads_test",
                                 nullptr, nullptr};

TEST(MoverListener, AMoverBeyondTheRecordsWaitsForOneAndEveryMoverHasAThreadOfItsOwn) {
  int port = 0;
  int lfd = listenLoopback(&port);
  ASSERT_GE(lfd, 0);
  Transfer t;
  mover_crew_t crew;
  mover_crew_init(&crew, 0);
  std::thread listener([&] {
    // Written on the listener thread and read only after the join below, so it needs no lock.
    t.listener = pthread_self();
    EXPECT_EQ(mover_listen_serve(&lfd, 1, -1, &crew, &kOps, &t), 0);
  });
  int movers[3];
  for (int& m : movers) {
    m = connectLoopback(port);
    ASSERT_GE(m, 0);
  }
  ASSERT_TRUE(waitUntil([&] { return t.serving.load() == 2 && t.fullLater.load() > 0; }));
  // The third waits: its mover is not served while both records are taken.
  EXPECT_EQ(t.fullFirst.load(), 1);
  EXPECT_EQ(mover_crew_running(&crew), 2);
  close(movers[0]);
  // One served and two being served: the third mover has taken over the record the first gave
  // back.
  ASSERT_TRUE(waitUntil([&] { return t.served.load() == 1 && t.serving.load() == 2; }));
  close(movers[1]);
  close(movers[2]);
  // All three must be finished before stop is set, since a mover still waiting then would not be
  // served.
  ASSERT_TRUE(waitUntil([&] { return t.served.load() == 3; }));
  t.stop = true;
  listener.join();
  // served reaches 3 before serveMover makes its last write to t.taken, so the runs have to be
  // waited for before t is destroyed.
  EXPECT_EQ(mover_crew_wait(&crew, -1), 0);
  EXPECT_EQ(t.servers.count(t.listener), 0u);
  // Two movers were served at once, which takes two threads; the third may have reused one of
  // them.
  EXPECT_GE(t.servers.size(), 2u);
  mover_crew_destroy(&crew);
  close(lfd);
}

TEST(MoverListener, AMoverWaitingWhenTheTransferStopsIsNotServed) {
  int port = 0;
  int lfd = listenLoopback(&port);
  ASSERT_GE(lfd, 0);
  Transfer t;
  t.taken[0] = t.taken[1] = true;  // every record held, and none comes free
  mover_crew_t crew;
  mover_crew_init(&crew, 0);
  std::thread listener([&] { EXPECT_EQ(mover_listen_serve(&lfd, 1, -1, &crew, &kOps, &t), 0); });
  int m = connectLoopback(port);
  ASSERT_GE(m, 0);
  // Once this holds the mover is known to be waiting, so stop cannot come before its arrival.
  ASSERT_TRUE(waitUntil([&] { return t.fullLater.load() > 0; }));
  t.stop = true;
  listener.join();
  EXPECT_EQ(t.served.load(), 0);
  EXPECT_EQ(mover_crew_running(&crew), 0);
  mover_crew_destroy(&crew);
  close(m);
  close(lfd);
}

// Returns -1 if getsockopt fails, as v then keeps its first value.
int rcvbuf(int fd) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len);
  return v;
}

std::atomic<int> seenRcvbuf[Transfer::kRecords];

int noteRcvbuf(void* ctx, mover_conn_t* c) {
  seenRcvbuf[static_cast<Transfer*>(ctx)->index(c)] = rcvbuf(c->controlSocket);
  return 0;
}

// A mover on this host is accepted with the receive buffer its record
// asks for, before any byte of it queues; a record that asks none leaves
// the kernel's tuning. Only a read through several movers asks.
TEST(MoverListener, AMoverOnThisHostGetsTheReceiveBufferItsRecordAsks) {
  EXPECT_EQ(mover_near_recv_space(MOVER_RECEIVE, 1), 0);
  EXPECT_EQ(mover_near_recv_space(MOVER_RECEIVE, 4), QUOR_NEAR_RECVSPACE);
  EXPECT_EQ(mover_near_recv_space(MOVER_SEND, 4), 0);
  int fresh = socket(AF_INET, SOCK_STREAM, 0);
  // The expected sizes are measured on a plain socket because Linux reports back twice the size
  // that was set; comparing with the constant itself would fail.
  const int kernels = rcvbuf(fresh);
  int v = QUOR_NEAR_RECVSPACE;
  setsockopt(fresh, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
  const int asked = rcvbuf(fresh);
  close(fresh);
  long rmemMax = 0;
  // Stays 0 when the limit cannot be read, and the test then expects the kernel's own size.
  if (FILE* f = fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (fscanf(f, "%ld", &rmemMax) != 1) rmemMax = 0;
    fclose(f);
  }

  int port = 0;
  int lfd = listenLoopback(&port);
  ASSERT_GE(lfd, 0);
  Transfer t;
  t.recs[0].nearRecvSpace = QUOR_NEAR_RECVSPACE;
  seenRcvbuf[0] = seenRcvbuf[1] = -1;
  mover_listen_ops_t ops = kOps;
  ops.start = noteRcvbuf;
  mover_crew_t crew;
  mover_crew_init(&crew, 0);
  std::thread listener([&] { EXPECT_EQ(mover_listen_serve(&lfd, 1, -1, &crew, &ops, &t), 0); });
  int first = connectLoopback(port);
  // The second mover connects only after the first is being served, which ties the first to record
  // 0, the one that asks, and the second to record 1.
  ASSERT_TRUE(waitUntil([&] { return t.serving.load() == 1; }));
  int second = connectLoopback(port);
  ASSERT_TRUE(waitUntil([&] { return t.serving.load() == 2; }));
  EXPECT_EQ(seenRcvbuf[0].load(), rmemMax >= QUOR_NEAR_RECVSPACE ? asked : kernels);
  EXPECT_EQ(seenRcvbuf[1].load(), kernels);
  close(first);
  close(second);
  ASSERT_TRUE(waitUntil([&] { return t.served.load() == 2; }));
  t.stop = true;
  listener.join();
  mover_crew_destroy(&crew);
  close(lfd);
}

// What a run saw of its thread.
struct Seen {
  pthread_t self;
  size_t stack = 0;
  std::atomic<bool> done{false};
};

// If the attributes cannot be read, stack stays 0 and the size checks in the test fail.
void noteThread(void* arg) {
  auto* s = static_cast<Seen*>(arg);
  s->self = pthread_self();
  pthread_attr_t a;
  if (pthread_getattr_np(pthread_self(), &a) == 0) {
    pthread_attr_getstacksize(&a, &s->stack);
    pthread_attr_destroy(&a);
  }
}

// The test reads the plain field stack only after seeing done, so done must be set after
// noteThread has filled it.
void markDone(void* arg) { static_cast<Seen*>(arg)->done = true; }

TEST(MoverThreadPark, AParkedThreadServesOnlyARunItsStackIsLargeEnoughFor) {
  const size_t small = size_t(256) << 10, large = size_t(4) << 20;
  Seen first;
  ASSERT_EQ(mover_park_start(noteThread, markDone, &first, small), 0);
  ASSERT_TRUE(waitUntil([&] { return first.done.load(); }));
  EXPECT_GE(first.stack, small);
  // Asked for more than it has, a new thread is started ...
  uint64_t started = mover_threads_started();
  Seen big;
  ASSERT_EQ(mover_park_start(noteThread, markDone, &big, large), 0);
  ASSERT_TRUE(waitUntil([&] { return big.done.load(); }));
  EXPECT_GE(big.stack, large);
  EXPECT_EQ(mover_threads_started(), started + 1);
  // ... and asked for less, a parked one is taken.
  Seen again;
  ASSERT_EQ(mover_park_start(noteThread, markDone, &again, small), 0);
  ASSERT_TRUE(waitUntil([&] { return again.done.load(); }));
  // An unchanged count shows that no thread was created for this run.
  EXPECT_EQ(mover_threads_started(), started + 1);
  EXPECT_GE(again.stack, small);
}

// Sleeps before counting, so a wait that returned early would find fewer than five.
void slowRun(void* arg) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  static_cast<std::atomic<int>*>(arg)->fetch_add(1);
}

TEST(MoverCrew, WaitingForTheCrewWaitsForEveryRunItStarted) {
  mover_crew_t crew;
  mover_crew_init(&crew, 0);
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; i++) ASSERT_EQ(mover_crew_start(&crew, slowRun, &ran), 0);
  EXPECT_EQ(mover_crew_wait(&crew, -1), 0);
  EXPECT_EQ(ran.load(), 5);
  // With none running, a bounded wait is a plain one.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(mover_crew_wait(&crew, 30), 0);
  // 25 ms rather than 30 leaves room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));
  mover_crew_destroy(&crew);
}

}  // namespace
