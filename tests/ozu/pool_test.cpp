// The movers' side of the buffer pool both programs share: which buffer a
// piece lands in and where, the wait for one that is not there yet, and the
// count of bytes moved that hands a buffer moved whole back.
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "event_wait.h"
#include "core_pool.h"

namespace {

struct Pool : ::testing::Test {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  io_buffer_t *ready = nullptr, *empty = nullptr;
  io_bufreq_t *requests = nullptr;
  io_buffer_t b[3];
  unsigned char mem[3][100];
  io_bufreq_t req[2];
  std::atomic<uint64_t> base{0};
  std::atomic<int> stop{0}, waiting{0}, waitedMost{0};
  std::mutex faultLock;
  std::vector<int> faults;
  int taken = 0;          // buffers the whole hook took
  void *orderOf = nullptr;  // the arming order the had hook asks
  core_pool_hooks_t hooks{};
  core_pool_t p{};

  static Pool *of(void *ctx) { return static_cast<Pool *>(ctx); }

  void SetUp() override
  {
    memset(static_cast<void *>(b), 0, sizeof b);
    for (int i = 0; i < 3; ++i) {
      int step = 0;
      ASSERT_EQ(core_IoBufInitLocks(&b[i], &step), 0);
      b[i].buffer = mem[i];
      b[i].bufSize = 100;
    }
    for (auto &r : req) {
      int step = 0;
      ASSERT_EQ(core_IoReqInit(&r, &step), 0);
    }
    hooks.stopping = [](void *ctx) { return of(ctx)->stop.load(); };
    hooks.base = [](void *ctx) { return of(ctx)->base.load(); };
    hooks.waiting = [](void *ctx, int change) {
      int now = of(ctx)->waiting += change;
      if (now > of(ctx)->waitedMost)
        of(ctx)->waitedMost = now;
    };
    hooks.fault = [](void *ctx, int what, const io_buffer_t *, uint64_t) {
      std::lock_guard<std::mutex> hold(of(ctx)->faultLock);
      of(ctx)->faults.push_back(what);
    };
    p = {&lock, &cond, &ready, &empty, &requests, 0, 0, 60000, &hooks, this};
  }
  void TearDown() override
  {
    for (auto &x : b)
      core_IoBufFreeLocks(&x);
    for (auto &r : req)
      core_IoReqFree(&r);
  }
  // Buffers i at the given addresses on the ready queue.
  void makeReady(std::vector<std::pair<int, uint64_t>> at)
  {
    for (auto [i, a] : at) {
      b[i].fileOffset = a;
      core_IoBufInsertSorted(&ready, &b[i]);
    }
  }
  std::vector<io_buffer_t *> list(io_buffer_t *q)
  {
    std::vector<io_buffer_t *> v;
    for (; q != nullptr; q = q->next)
      v.push_back(q);
    return v;
  }
};

// The piece's buffer, its byte in it and how much of the piece it takes:
// room to fill (never past the transfer's end) or bytes held to send.
TEST_F(Pool, FindGivesTheCoveringBufferAndThePiecesPlaceInIt)
{
  struct {
    const char *what;
    unsigned flags;
    uint64_t end;
    uint64_t offset, length;
    int buf;
    uint32_t at, count;
  } cases[] = {
      {"receive inside the first", 0, 0, 10, 50, 0, 10, 50},
      {"receive across the first's end", 0, 0, 90, 50, 0, 90, 10},
      {"receive in the second", 0, 0, 150, 500, 1, 50, 50},
      {"receive up to the end", 0, 1120, 110, 100, 1, 10, 10},
      {"send what the first holds", CORE_POOL_SENDING, 0, 30, 100, 0, 30, 10},
  };
  base = 1000;
  b[0].dataLength = 40;
  makeReady({{0, 1000}, {1, 1100}});
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    p.flags = c.flags;
    p.end = c.end;
    io_buffer_t *got = nullptr;
    uint32_t at = 0, count = 0;
    ASSERT_EQ(core_PoolFind(&p, &req[0], c.offset, c.length, &got, &at, &count, nullptr), 0);
    EXPECT_EQ(got, &b[c.buf]);
    EXPECT_EQ(at, c.at);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(got->iodOffset, got->fileOffset - 1000);
    got->ioCount--;
  }
  EXPECT_EQ(requests, nullptr);
  EXPECT_EQ(waitedMost, 0);
}

// A piece no buffer covers waits, its request queued by address, until
// the producer posts the range that now holds it; then it is claimed.
TEST_F(Pool, AWaitingFindTakesTheBufferPostedForItsAddress)
{
  base = 500;
  std::atomic<int> rc{99};
  io_buffer_t *got = nullptr;
  uint32_t at = 0, count = 0;
  std::thread mover([&] { rc = core_PoolFind(&p, &req[0], 120, 30, &got, &at, &count, nullptr); });
  ASSERT_TRUE(waitUntil([&] {
    pthread_mutex_lock(&lock);
    bool queued = requests == &req[0];
    pthread_mutex_unlock(&lock);
    return queued;
  }));
  EXPECT_EQ(req[0].dataAddress, 620u);
  pthread_mutex_lock(&lock);
  makeReady({{2, 600}});
  core_IoReqPostRange(&requests, 600, 700);
  pthread_mutex_unlock(&lock);
  mover.join();  // the wait's bound is a minute: only the post ends it sooner
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(got, &b[2]);
  EXPECT_EQ(at, 20u);
  EXPECT_EQ(count, 30u);
  EXPECT_EQ(b[2].ioCount, 1);
  EXPECT_EQ(waitedMost, 1);
  EXPECT_EQ(waiting, 0);
  EXPECT_EQ(requests, nullptr);
}

// Giving up ends the wait with the request off the queue.
TEST_F(Pool, StoppingEndsAWaitWithItsRequestUnqueued)
{
  p.waitMs = 5;
  std::atomic<int> rc{99};
  io_buffer_t *got = nullptr;
  uint32_t at = 0, count = 0;
  std::thread mover([&] { rc = core_PoolFind(&p, &req[0], 0, 10, &got, &at, &count, nullptr); });
  ASSERT_TRUE(waitUntil([&] { return waitedMost.load() == 1; }));
  stop = 1;
  mover.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(requests, nullptr);
  EXPECT_EQ(waiting, 0);
}

// Bytes below a ready buffer that no ready buffer covers were had already
// (before the first, or in the hole a buffer moved whole left between
// two): a find says how many, where the pool takes them back; a second
// connection waiting for an address another already waits for is a fault
// where asked.
TEST_F(Pool, BytesHadAlreadyAndAnAddressAskedTwice)
{
  makeReady({{0, 1000}, {1, 1200}});
  p.flags = CORE_POOL_SKIP_HAD;
  io_buffer_t *got = &b[2];
  uint32_t at = 0, count = 0;
  uint64_t had = 0;
  EXPECT_EQ(core_PoolFind(&p, &req[0], 900, 200, &got, &at, &count, &had), 1);
  EXPECT_EQ(had, 100u);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(core_PoolFind(&p, &req[0], 1150, 200, &got, &at, &count, &had), 1);
  EXPECT_EQ(had, 50u);
  EXPECT_EQ(got, nullptr);
  EXPECT_TRUE(faults.empty());
  ready = nullptr;
  makeReady({{0, 1000}});

  p.flags = CORE_POOL_ONE_ASK;
  req[1].dataAddress = 2000;
  core_IoReqEnqueue(&requests, &req[1]);
  EXPECT_EQ(core_PoolFind(&p, &req[0], 2000, 10, &got, &at, &count, nullptr), -2);
  EXPECT_EQ(faults, std::vector<int>{CORE_POOL_FAULT_ASKED_TWICE});
  EXPECT_EQ(requests, &req[1]);
  EXPECT_EQ(req[1].next, nullptr);
}

// A program is told what a find did, for its traces: a piece below the
// ready buffers, its request queued and woken, and an armed buffer given
// its offset in the request by its first claim.
TEST_F(Pool, NotesTellWhatAFindDid)
{
  struct Note {
    int what;
    const io_buffer_t *b;
    const io_bufreq_t *req;
    uint64_t a, n;
    bool operator==(const Note &o) const
    {
      return what == o.what && b == o.b && req == o.req && a == o.a && n == o.n;
    }
  };
  static std::vector<Note> notes;
  static std::mutex notesLock;
  notes.clear();
  hooks.note = [](void *, int what, const io_buffer_t *nb, const io_bufreq_t *r, uint64_t a, uint64_t n) {
    std::lock_guard<std::mutex> hold(notesLock);
    notes.push_back({what, nb, r, a, n});
  };
  base = 900;
  b[0].bufFlags |= BUF_ARMED;
  makeReady({{0, 1000}});
  std::atomic<int> rc{99};
  io_buffer_t *got = nullptr;
  uint32_t at = 0, count = 0;
  std::thread mover([&] { rc = core_PoolFind(&p, &req[0], 20, 30, &got, &at, &count, nullptr); });
  ASSERT_TRUE(waitUntil([&] { return waitedMost.load() == 1; }));
  pthread_mutex_lock(&lock);
  b[1].bufFlags |= BUF_ARMED;
  makeReady({{1, 900}});
  core_IoReqPostRange(&requests, 900, 1000);
  pthread_mutex_unlock(&lock);
  mover.join();
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(got, &b[1]);
  std::lock_guard<std::mutex> hold(notesLock);
  // A wake-up before the post would add a turn (woken, prior) between.
  ASSERT_GE(notes.size(), 4u);
  EXPECT_TRUE((Note{CORE_POOL_NOTE_PRIOR, &b[0], &req[0], 920, 30} == notes[0]));
  EXPECT_TRUE((Note{CORE_POOL_NOTE_QUEUED, nullptr, &req[0], 920, 30} == notes[1]));
  EXPECT_TRUE((Note{CORE_POOL_NOTE_WOKE, nullptr, &req[0], 920, 30} == notes[notes.size() - 2]));
  EXPECT_TRUE((Note{CORE_POOL_NOTE_CONVERTED, &b[1], &req[0], 920, 900} == notes.back()));
  EXPECT_EQ(b[1].iodOffset, 0u);
  EXPECT_FALSE(b[1].bufFlags & BUF_ARMED);
}

// Armed in each stripe's order, an address below a ready buffer may be one
// whose buffer is still to come: the pool asks the order, and waits for
// that address rather than drop the bytes sent for it as had already.
TEST_F(Pool, AnAddressNotYetArmedWaitsThoughReadyBuffersLieAbove)
{
  core_pool_order_t order;
  // Three stripes of blocks of two 100-byte buffers; stripe 1 armed twice.
  core_PoolOrderStart(&order, 0, 1200, 200, 3, 100);
  hooks.had = [](void *ctx, uint64_t a, uint64_t *bound) {
    return core_PoolOrderHad(static_cast<core_pool_order_t *>(of(ctx)->orderOf), a, bound);
  };
  orderOf = &order;
  p.flags = CORE_POOL_SKIP_HAD;
  order.next[1] = 800;  // 200 and 300 armed; 200 moved whole, 300 is ready
  makeReady({{0, 300}});
  io_buffer_t *got = &b[2];
  uint32_t at = 0, count = 0;
  uint64_t had = 0;
  // Stripe 1's first buffer moved whole: its bytes were had, up to the
  // next ready buffer.
  EXPECT_EQ(core_PoolFind(&p, &req[0], 250, 100, &got, &at, &count, &had), 1);
  EXPECT_EQ(had, 50u);
  EXPECT_EQ(got, nullptr);
  // Stripe 0's first address is still to be armed: it waits.
  std::atomic<int> rc{99};
  std::thread mover([&] { rc = core_PoolFind(&p, &req[0], 30, 100, &got, &at, &count, &had); });
  ASSERT_TRUE(waitUntil([&] { return waitedMost.load() == 1; }));
  pthread_mutex_lock(&lock);
  EXPECT_EQ(core_PoolOrderNext(&order, ready), 0u);
  makeReady({{1, 0}});
  core_IoReqPostRange(&requests, 0, 100);
  pthread_mutex_unlock(&lock);
  mover.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(got, &b[1]);
  EXPECT_EQ(at, 30u);
  EXPECT_TRUE(faults.empty());
}

// The order arms each stripe's addresses once, in the stripe's own order,
// to the stripe with the fewest buffers waiting, whatever order the
// buffers come back in; past every stripe's last it arms from the end.
TEST(PoolOrder, EveryAddressOnceEachStripeInItsOwnOrder)
{
  constexpr uint64_t kBuf = 100, kBlock = 200, kOrigin = 5000, kLen = 3 * 2 * kBlock + 250;
  core_pool_order_t order;
  core_PoolOrderStart(&order, kOrigin, kOrigin + kLen, kBlock, 3, kBuf);
  std::vector<io_buffer_t> bufs(6);
  io_buffer_t *ready = nullptr;
  std::vector<uint64_t> armed;
  auto arm = [&](io_buffer_t *b) {
    b->fileOffset = core_PoolOrderNext(&order, ready);
    b->next = nullptr;
    core_IoBufInsertSorted(&ready, b);
    armed.push_back(b->fileOffset);
  };
  for (auto &b : bufs)
    arm(&b);
  // Two to each stripe, round by round.
  EXPECT_EQ(armed, (std::vector<uint64_t>{5000, 5200, 5400, 5100, 5300, 5500}));
  // Stripe 1's two come back: it is armed next, in its next row's block.
  for (uint64_t a : {5200u, 5300u}) {
    io_buffer_t **at = &ready;
    while ((*at)->fileOffset != a)
      at = &(*at)->next;
    io_buffer_t *b = *at;
    *at = b->next;
    arm(b);
  }
  EXPECT_EQ(armed[6], 5800u);
  EXPECT_EQ(armed[7], 5900u);
  // The rest in a scrambled order of return.
  unsigned seed = 7;
  while (armed.size() < 40) {
    std::vector<io_buffer_t *> r;
    for (io_buffer_t *b = ready; b != nullptr; b = b->next)
      r.push_back(b);
    seed = seed * 1103515245u + 12345u;
    io_buffer_t *b = r[(seed >> 16) % r.size()];
    io_buffer_t **at = &ready;
    while (*at != b)
      at = &(*at)->next;
    *at = b->next;
    arm(b);
  }
  std::vector<uint64_t> inside, stripe[3];
  for (uint64_t a : armed)
    if (a < kOrigin + kLen) {
      inside.push_back(a);
      stripe[((a - kOrigin) / kBlock) % 3].push_back(a);
    }
  std::vector<uint64_t> want;
  for (uint64_t a = kOrigin; a < kOrigin + kLen; a += kBuf)
    want.push_back(a);
  std::vector<uint64_t> sorted = inside;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, want);
  for (auto &s : stripe)
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
  // Only once every stripe is done: the addresses from the end on.
  size_t firstPast = 0;
  while (armed[firstPast] < kOrigin + kLen)
    ++firstPast;
  EXPECT_EQ(firstPast, want.size());
  EXPECT_EQ(armed[firstPast], kOrigin + kLen);
  EXPECT_EQ(armed[firstPast + 1], kOrigin + kLen + kBuf);
}

// What the order says of an address with no ready buffer: had below its
// stripe's next (up to it or the block's end), to come at or past it,
// no say when it uses no stripes.
TEST(PoolOrder, HadBelowTheStripesNextOnly)
{
  core_pool_order_t order;
  core_PoolOrderStart(&order, 1000, 2200, 200, 3, 100);
  order.next = {1100, 1800, 1400};
  struct {
    uint64_t a;
    int want;
    uint64_t bound;
  } cases[] = {
      {1050, 1, 1100}, {1100, 0, 0}, {1250, 1, 1400}, {1650, 0, 0},
      {1850, 0, 0},    {1400, 0, 0}, {2200, 0, 0},    {900, -1, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.a);
    uint64_t bound = 0;
    EXPECT_EQ(core_PoolOrderHad(&order, c.a, &bound), c.want);
    if (c.want == 1) {
      EXPECT_EQ(bound, c.bound);
    }
  }
  uint64_t bound = 0;
  // A block of one buffer: each stripe still has its own.
  core_PoolOrderStart(&order, 1000, 2200, 100, 3, 100);
  EXPECT_EQ(order.width, 3);
  order.next = {1300, 1100, 1200};
  EXPECT_EQ(core_PoolOrderHad(&order, 1050, &bound), 1);
  EXPECT_EQ(bound, 1100u);
  EXPECT_EQ(core_PoolOrderNext(&order, nullptr), 1100u);
  EXPECT_EQ(order.next[1], 1400u);
  // A block that is not a whole number of buffers: plain order.
  core_PoolOrderStart(&order, 1000, 2200, 250, 3, 100);
  EXPECT_EQ(order.width, 0);
  EXPECT_EQ(core_PoolOrderHad(&order, 1050, &bound), -1);
  EXPECT_EQ(core_PoolOrderNext(&order, nullptr), 1000u);
  EXPECT_EQ(core_PoolOrderNext(&order, nullptr), 1100u);
}

// Arming for a waiting address: its stripe's next address, whatever the
// stripes' counts would pick; the usual pick where the address lies
// outside the request or its stripe has nothing left to arm.
TEST(PoolOrder, NextOfArmsTheWaitingAddresssStripe)
{
  core_pool_order_t order;
  core_PoolOrderStart(&order, 1000, 2200, 200, 3, 100);
  order.next = {1100, 1800, 2200};  // stripe 2 done
  struct {
    uint64_t a, want;
  } cases[] = {
      {1900, 1800},  // stripe 1, though stripe 0 has the lower next
      {1950, 1900},  // stripe 1 again: the rest of its block
      {1050, 1100},  // stripe 0, its next then a row on
      {1500, 1600},  // stripe 2 has none left: the usual pick (stripe 0)
      {900, 1700},   // before the request: the usual pick
      {2200, 2200},  // past it, every stripe done: from the end
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(core_PoolOrderNextOf(&order, nullptr, c.a), c.want);
  }
  EXPECT_EQ(order.next, (std::vector<uint64_t>{2200, 2400, 2200}));
}

// A connection that waits is handed, at every turn of its wait, to the
// wait-turn hook, which may arm the buffer it waits for.
TEST_F(Pool, TheWaitTurnHookMayArmTheBufferWaitedFor)
{
  static std::atomic<int> turns{0};
  turns = 0;
  p.waitMs = 5;
  hooks.waitTurn = [](void *ctx) {
    Pool *t = of(ctx);
    if (++turns == 3)
      t->makeReady({{2, 400}});
  };
  io_buffer_t *got = nullptr;
  uint32_t at = 0, count = 0;
  uint64_t had = 0;
  EXPECT_EQ(core_PoolFind(&p, &req[0], 450, 30, &got, &at, &count, &had), 0);
  EXPECT_EQ(got, &b[2]);
  EXPECT_EQ(at, 50u);
  EXPECT_EQ(count, 30u);
  EXPECT_EQ(turns.load(), 3);
  EXPECT_EQ(requests, nullptr);
}

// What a piece's bytes do to its buffer: not yet whole while another piece
// is out or room is left; whole at its size or at the transfer's end, then
// off the ready queue onto the empty one; a count past what it holds while
// another piece is out is a fault, unless a send may ask twice.
TEST_F(Pool, MovedBytesHandAWholeBufferBack)
{
  struct {
    const char *what;
    unsigned flags;
    uint64_t end;
    int claims;
    uint32_t held;  // dataLength before (bytes to send)
    std::vector<std::pair<uint64_t, uint32_t>> pieces;  // bytes, at
    int last;                                           // the last call's result
    bool eod;
    int fault;
    uint64_t moved;  // what the moved hook was told in all
  } cases[] = {
      {"received in two pieces", 0, 5000, 2, 0, {{60, 0}, {40, 60}}, 1, false, 0, 100},
      {"room left", 0, 5000, 1, 0, {{60, 0}}, 0, false, 0, 60},
      {"the transfer's end", 0, 1050, 1, 0, {{50, 0}}, 1, true, 0, 50},
      {"the end with a hole before it", 0, 1050, 2, 0, {{20, 0}, {30, 30}}, 0, false, 0, 50},
      {"a piece received twice is not the rest", 0, 5000, 2, 0, {{60, 0}, {60, 0}}, 0, false, 0, 60},
      {"twice, overlapping, then the rest", 0, 5000, 3, 0, {{60, 0}, {30, 40}, {30, 70}}, 1, false, 0, 100},
      {"the end reached by a copy", 0, 1050, 2, 0, {{50, 0}, {20, 30}}, 1, true, 0, 50},
      {"received past the buffer, another piece out", 0, 5000, 2, 0, {{120, 0}}, -1, false,
       CORE_POOL_FAULT_OVERFLOW, 0},
      {"sent whole", CORE_POOL_SENDING, 0, 2, 80, {{30, 0}, {50, 30}}, 1, false, 0, 80},
      {"sent past its data, another piece out", CORE_POOL_SENDING, 0, 2, 80, {{90, 0}}, -1, false,
       CORE_POOL_FAULT_OVERFLOW, 0},
      {"sent twice, clamped", CORE_POOL_SENDING | CORE_POOL_CLAMP_SENT, 0, 2, 80, {{90, 0}, {10, 0}}, 1,
       false, 0, 100},
      {"nothing claimed", 0, 5000, 0, 0, {{10, 0}}, -1, false, CORE_POOL_FAULT_NEGATIVE_COUNT, 0},
  };
  static uint64_t movedAll;
  hooks.moved = [](void *, uint64_t bytes) { movedAll += bytes; };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ready = empty = nullptr;
    faults.clear();
    b[0].next = nullptr;
    b[0].dataLength = c.held;
    b[0].dataMoved = 0;
    b[0].bufFlags &= ~uint32_t(BUF_EOD);
    b[0].ioCount = c.claims;
    makeReady({{0, 1000}, {1, 1100}});
    p.flags = c.flags;
    p.end = c.end;
    movedAll = 0;
    int rc = 99;
    for (auto [bytes, at] : c.pieces)
      rc = core_PoolMoved(&p, &b[0], bytes, at);
    EXPECT_EQ(rc, c.last);
    EXPECT_EQ(movedAll, c.moved);
    EXPECT_EQ((b[0].bufFlags & BUF_EOD) != 0, c.eod);
    EXPECT_EQ(faults, c.fault ? std::vector<int>{c.fault} : std::vector<int>{});
    bool whole = c.last == 1;
    using bufs = std::vector<io_buffer_t *>;
    EXPECT_EQ(list(ready), (whole ? bufs{&b[1]} : bufs{&b[0], &b[1]}));
    EXPECT_EQ(list(empty), (whole ? bufs{&b[0]} : bufs{}));
  }
}

// A whole buffer goes into the empty queue by place where asked, else to
// its front; a hook may take it instead, letting go of the queue lock.
TEST_F(Pool, AWholeBufferGoesWhereThePoolSays)
{
  // b[2], already empty, lies before b[0].
  b[2].fileOffset = 500;
  p.end = 100000;
  for (unsigned sorted : {0u, unsigned(CORE_POOL_EMPTY_SORTED)}) {
    ready = nullptr;
    empty = &b[2];
    b[2].next = nullptr;
    b[0].ioCount = 1;
    b[0].dataLength = 0;
    makeReady({{0, 1000}});
    p.flags = sorted;
    SCOPED_TRACE(sorted ? "sorted" : "front");
    EXPECT_EQ(core_PoolMoved(&p, &b[0], 100, 0), 1);
    using bufs = std::vector<io_buffer_t *>;
    EXPECT_EQ(list(empty), (sorted ? bufs{&b[2], &b[0]} : bufs{&b[0], &b[2]}));
  }
  hooks.whole = [](void *ctx, io_buffer_t *, int *rc) {
    Pool *t = of(ctx);
    t->taken++;
    pthread_mutex_unlock(&t->lock);
    *rc = -7;
    return 1;
  };
  ready = empty = nullptr;
  b[0].ioCount = 1;
  b[0].dataLength = 0;
  makeReady({{0, 1000}});
  p.flags = 0;
  EXPECT_EQ(core_PoolMoved(&p, &b[0], 100, 0), -1);  // the hook's failure
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(ready, nullptr);
  EXPECT_EQ(empty, nullptr);
  EXPECT_EQ(pthread_mutex_trylock(&lock), 0);
  pthread_mutex_unlock(&lock);
}

// Connection slots: the first free one, its connection owned by it; none
// when all are taken; a freed one is claimed again.
TEST(PoolSlots, ClaimTheFirstFreeAndFreeAgain)
{
  struct Slot {
    int isactive;
    mover_conn_t conn;
  };
  Slot slots[2];
  memset(static_cast<void *>(slots), 0, sizeof slots);
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER, fdLock = PTHREAD_MUTEX_INITIALIZER;
  int changed = 0;
  auto note = [](void *ctx) { ++*static_cast<int *>(ctx); };
  mover_conn_t *a = core_SlotClaim(slots, 2, &lock, &fdLock, note, &changed);
  mover_conn_t *c = core_SlotClaim(slots, 2, &lock, &fdLock, note, &changed);
  EXPECT_EQ(a, &slots[0].conn);
  EXPECT_EQ(c, &slots[1].conn);
  EXPECT_EQ(a->owner, &slots[0]);
  EXPECT_EQ(c->fdLock, &fdLock);
  EXPECT_EQ(core_SlotClaim(slots, 2, &lock, &fdLock, note, &changed), nullptr);
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(core_SlotOf(slots, 2, c), &slots[1]);
  core_SlotRelease(slots, 2, a, &lock, note, &changed);
  EXPECT_EQ(slots[0].isactive, 0);
  EXPECT_EQ(changed, 3);
  EXPECT_EQ(core_SlotClaim(slots, 2, &lock, nullptr, nullptr, nullptr), &slots[0].conn);
  EXPECT_EQ(pthread_mutex_trylock(&lock), 0);
  pthread_mutex_unlock(&lock);
}

}  // namespace
