// The buffer-request queue both programs' mover threads wait in: its
// order, unlinking, and the bounded wait that a post ends early.
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core_iobuf.h"

namespace {

std::vector<io_bufreq_t *> queue(io_bufreq_t *head)
{
  std::vector<io_bufreq_t *> v;
  for (; head != nullptr; head = head->next)
    v.push_back(head);
  return v;
}

struct Requests : ::testing::Test {
  io_bufreq_t r[4];
  io_bufreq_t *head = nullptr;
  void SetUp() override
  {
    for (auto &q : r) {
      int step = -1;
      ASSERT_EQ(core_IoReqInit(&q, &step), 0);
      EXPECT_EQ(step, -1);
      EXPECT_EQ(q.reqLockCreated, 1);
      EXPECT_EQ(q.reqCondCreated, 1);
    }
  }
  void TearDown() override
  {
    for (auto &q : r) {
      core_IoReqFree(&q);
      EXPECT_EQ(q.reqLockCreated + q.reqCondCreated, 0);
      core_IoReqFree(&q);  // a second release destroys nothing
    }
  }
};

// Sorted by address; a request for an address already asked for waits
// behind the earlier one, so neither is passed over.
TEST_F(Requests, QueueIsByAddressFirstComeFirstAmongEqual)
{
  uint64_t at[4] = {300, 100, 300, 200};
  for (int i = 0; i < 4; ++i) {
    r[i].dataAddress = at[i];
    core_IoReqEnqueue(&head, &r[i]);
  }
  EXPECT_EQ(queue(head), (std::vector<io_bufreq_t *>{&r[1], &r[3], &r[0], &r[2]}));
  // Head, middle, tail and absent.
  struct {
    io_bufreq_t *req;
    int found;
    std::vector<io_bufreq_t *> left;
  } cases[] = {
      {&r[1], 1, {&r[3], &r[0], &r[2]}},
      {&r[0], 1, {&r[3], &r[2]}},
      {&r[2], 1, {&r[3]}},
      {&r[0], 0, {&r[3]}},
  };
  for (auto &c : cases) {
    if (!c.found)
      c.req->next = &r[3];  // a stale link is cleared too
    EXPECT_EQ(core_IoReqUnlink(&head, c.req), c.found);
    EXPECT_EQ(c.req->next, nullptr);
    EXPECT_EQ(queue(head), c.left);
  }
}

// The waiter lets go of the queue lock while it waits, a post wakes it
// long before its bound, and it returns holding neither lock.
TEST_F(Requests, PostEndsTheWaitAndBothLocksAreFree)
{
  pthread_mutex_t queueLock = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<bool> queued{false}, woke{false};
  auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] {
    pthread_mutex_lock(&queueLock);
    core_IoReqEnqueue(&head, &r[0]);
    queued = true;
    core_IoReqWait(&r[0], &queueLock, 30000);
    woke = true;
  });
  while (!queued)
    std::this_thread::yield();
  // The queue lock comes free once the waiter holds the request's lock.
  pthread_mutex_lock(&queueLock);
  core_IoReqUnlink(&head, &r[0]);
  pthread_mutex_unlock(&queueLock);
  while (!woke) {
    core_IoReqPost(&r[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  waiter.join();
  // Its bound is 30 s: less proves the post woke it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(pthread_mutex_trylock(&queueLock), 0);
  EXPECT_EQ(pthread_mutex_trylock(&r[0].reqLock), 0);
  pthread_mutex_unlock(&r[0].reqLock);
  pthread_mutex_unlock(&queueLock);
  pthread_mutex_destroy(&queueLock);
}

// Without a post the wait still comes back, with both locks free.
TEST_F(Requests, UnpostedWaitComesBackWithTheLocksFree)
{
  pthread_mutex_t queueLock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&queueLock);
  // Callers wait in slices and look again: the wait must come back with
  // the queue's lock and the request's free, whether posted or not.
  core_IoReqWait(&r[0], &queueLock, 50);
  EXPECT_EQ(pthread_mutex_trylock(&r[0].reqLock), 0);
  pthread_mutex_unlock(&r[0].reqLock);
  EXPECT_EQ(pthread_mutex_trylock(&queueLock), 0);
  pthread_mutex_unlock(&queueLock);
  pthread_mutex_destroy(&queueLock);
}

TEST(Buffers, LockBitsFollowWhatExistsAndSortedInsertGoesBeforeEqual)
{
  io_buffer_t b[3];
  memset(static_cast<void *>(b), 0, sizeof b);
  int step = 0;
  b[0].bufFlags = BUF_EOD;
  ASSERT_EQ(core_IoBufInitLocks(&b[0], &step), 0);
  EXPECT_EQ(b[0].bufFlags, BUF_EOD | BUF_LOCK_INIT | BUF_COND_INIT);
  core_IoBufFreeLocks(&b[0]);
  EXPECT_EQ(b[0].bufFlags, BUF_EOD);
  core_IoBufFreeLocks(&b[0]);  // nothing left to destroy
  io_buffer_t *head = nullptr;
  b[0].fileOffset = 200;
  b[1].fileOffset = 100;
  b[2].fileOffset = 200;
  for (auto &x : b)
    core_IoBufInsertSorted(&head, &x);
  EXPECT_EQ(head, &b[1]);
  EXPECT_EQ(b[1].next, &b[2]);
  EXPECT_EQ(b[2].next, &b[0]);
  EXPECT_EQ(b[0].next, nullptr);
}

}  // namespace

// Each byte of a receiving buffer counts once, however the pieces that
// bring it overlap; the prefix is what came from the start without a
// hole; a dataLength set from outside (emptied, cut to a prefix) starts
// the record again as that prefix.
TEST(Buffers, ArrivedBytesCountOnceAndFollowAnOutsideLength)
{
  struct Arrival {
    uint32_t from, to;
    uint32_t added, prefix;
  };
  struct {
    const char *what;
    std::vector<Arrival> arrivals;
  } cases[] = {
      {"in order", {{0, 10, 10, 10}, {10, 25, 15, 25}}},
      {"the same piece twice", {{0, 10, 10, 10}, {0, 10, 0, 10}}},
      {"a hole, then filled", {{20, 30, 10, 0}, {0, 10, 10, 10}, {10, 20, 10, 30}}},
      {"one piece over several runs", {{5, 10, 5, 0}, {20, 25, 5, 0}, {40, 50, 10, 0}, {0, 45, 30, 50}}},
      {"inside a run", {{0, 50, 50, 50}, {10, 20, 0, 50}}},
      {"touching on either side", {{10, 20, 10, 0}, {30, 40, 10, 0}, {20, 30, 10, 0}, {0, 10, 10, 40}}},
      {"empty", {{7, 7, 0, 0}}},
      {"many runs, then one over all",
       {{90, 91, 1, 0}, {70, 71, 1, 0}, {50, 51, 1, 0}, {30, 31, 1, 0}, {10, 11, 1, 0},
        {80, 81, 1, 0}, {60, 61, 1, 0}, {40, 41, 1, 0}, {20, 21, 1, 0}, {0, 1, 1, 1},
        {0, 100, 90, 100}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    io_buffer_t b;
    memset(static_cast<void *>(&b), 0, sizeof b);
    for (const Arrival &a : c.arrivals) {
      uint32_t prefix = 99;
      int64_t added = core_IoBufArrived(&b, a.from, a.to, &prefix);
      EXPECT_EQ(added, int64_t(a.added)) << a.from << "-" << a.to;
      EXPECT_EQ(prefix, a.prefix) << a.from << "-" << a.to;
      b.dataLength += uint32_t(added);
      EXPECT_EQ(core_IoBufPrefix(&b), a.prefix);
    }
    core_IoBufFreeLocks(&b);
    EXPECT_EQ(b.arrived, nullptr);
  }

  io_buffer_t b;
  memset(static_cast<void *>(&b), 0, sizeof b);
  uint32_t prefix = 0;
  ASSERT_EQ(core_IoBufArrived(&b, 0, 10, &prefix), 10);
  ASSERT_EQ(core_IoBufArrived(&b, 20, 30, &prefix), 10);
  b.dataLength = 20;
  // Emptied: what came before is gone.
  b.dataLength = 0;
  EXPECT_EQ(core_IoBufPrefix(&b), 0u);
  EXPECT_EQ(core_IoBufArrived(&b, 20, 30, &prefix), 10);
  EXPECT_EQ(prefix, 0u);
  b.dataLength = 10;
  // Cut to the first 5 bytes: those stand, the rest may come again.
  b.dataLength = 5;
  EXPECT_EQ(core_IoBufPrefix(&b), 5u);
  EXPECT_EQ(core_IoBufArrived(&b, 0, 30, &prefix), 25);
  EXPECT_EQ(prefix, 30u);
  core_IoBufFreeLocks(&b);
}
