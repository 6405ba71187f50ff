// The library's lfx engine against the gateway simulator serving a host
// directory, driven by small sources and sinks of the test's own: bytes
// through every kind of local side, inline and over the data connection in
// both set-ups; the pool numbered as the program says; the program's socket
// count asked where a socket is offered, and a count the engine cannot
// serve refused before the init; failures of the local side ending the
// transfer, told by the calling thread, with nothing pooled and every chunk
// given back. Each case runs in a forked child.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "client_env.h"
#include "client_process.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "lfx_engine.h"
#include "quor_api.h"
#include "quorclntaddr.h"
#include "test_data.h"

namespace {

// Given both to the gateway as InlineMax and to the engine as inlineLimit, so the two sides agree
// on the boundary: 4096 bytes may travel inline, 4097 may not.
const uint64_t kInlineMax = 4096;

// Under root the transfers act as uid 1001 and gid 100 instead of 0, and the files made for them
// are handed over with chown. Any other user keeps its own ids, as it could not give files away.
uint32_t myUid() { return geteuid() == 0 ? 1001 : geteuid(); }
uint32_t myGid() { return geteuid() == 0 ? 100 : getegid(); }

std::string config() {
  GwsimConfig c;
  c.user("alice", "wonderland")
      .set("Uid", (long long)myUid())
      .set("Gid", (long long)myGid())
      .set("Groups", (long long)myGid())
      .set("Home", "/home/alice");
  c.section("Lfx").set("Root", "@DIR@/lfx").set("InlineMax", (long long)kInlineMax);
  return c.text();
}

// Call this once the gateway is running: mkdir makes one level at a time, and the lfx directory
// above home must be there already.
void prepareTree(const GwsimFixture& gw) {
  std::string home = gw.dir() + "/lfx/home/alice";
  mkdir((gw.dir() + "/lfx/home").c_str(), 0755);
  mkdir(home.c_str(), 0755);
  if (geteuid() == 0 && chown(home.c_str(), myUid(), myGid()) < 0) perror("chown");
}

std::vector<char> pattern(size_t n, unsigned seed) {
  std::vector<char> v(n);
  // The multiplier alone would repeat every 256 bytes. Adding i >> 12 shifts the values by one per
  // 4096 bytes, so byte 0 is seed and byte 4096 is seed + 1, and a block written at the wrong
  // offset shows up. The whole pattern repeats after 1 MiB.
  for (size_t i = 0; i < n; i++) v[i] = char((i * 131 + (i >> 12) + seed) & 0xff);
  return v;
}

std::string hostFile(const GwsimFixture& gw, const std::string& rel) {
  // rel begins with a slash and is the path as the gateway's clients see it. A file that cannot be
  // opened reads as an empty string.
  std::ifstream f(gw.dir() + "/lfx" + rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// ---- a program ----

pthread_t callerThread;
// These globals are filled in the forked child, so the parent's copies stay empty and the checks
// on them have to be made in the child. A test with several cases clears the list before each one.
std::vector<std::pair<int, std::string>> reports;  // (code, text)
int reportsOffThread = 0;
// What the program's callbacks are handed: the transfer's progCtx.
int progCtx = 0;
// Counts callbacks that were handed something other than &progCtx. Just the address matters; the
// value of progCtx is not used.
int otherCtx = 0;

void seeCtx(void* ctx) {
  if (ctx != &progCtx) otherCtx++;
}
void report(void* ctx, int code, const char* text) {
  seeCtx(ctx);
  // Counted rather than asserted, because the callback has no way to fail the test itself. The
  // list has no lock and relies on reports coming from the calling thread, which the count
  // verifies.
  if (!pthread_equal(pthread_self(), callerThread)) reportsOffThread++;
  reports.emplace_back(code, text);
}
void errorOut(void* ctx, const char* text) {
  seeCtx(ctx);
  // Goes to the child's stderr, where the parent can count the lines in r.stderrText.
  fputs(text, stderr);
}
void debugOut(void* ctx, const char*) { seeCtx(ctx); }
int debugLevel(void* ctx) {
  seeCtx(ctx);
  return 0;
}
const char* errorText(void* ctx, int, const char* routine, const char*) {
  seeCtx(ctx);
  return routine;
}
int listenSocket(void* ctx, int any, int reuse, int* fd, quor_sockaddr_t* addr) {
  seeCtx(ctx);
  return ozugw_SockGetListenSocket(any, reuse, fd, addr);
}

lfx_program_t program() {
  lfx_program_t p;
  // Leaves the optional members null or zero, among them socketCount, allocText and allocTries.
  // The tests about those fill them in afterwards.
  memset(&p, 0, sizeof p);
  // The texts are kept bare so that tests can compare whole strings. The name is the transfer's
  // who and the number a negative errno: a refused socket count reads "setup test -22".
  p.setupText = [](char* b, size_t n, const char* f, int e) { snprintf(b, n, "setup %s %d\n", f, e); };
  p.buffersText = [](char* b, size_t n, const char* f, int e, int) { snprintf(b, n, "buffers %s %d\n", f, e); };
  p.launchText = [](char* b, size_t n, const char* f, int e) { snprintf(b, n, "launch %s %d\n", f, e); };
  p.selectText = [](char* b, size_t n, const char* f, int e, int, int) { snprintf(b, n, "select %s %d\n", f, e); };
  p.acceptText = [](char* b, size_t n, const char* f, int e, int, int) { snprintf(b, n, "accept %s %d\n", f, e); };
  p.acceptDebugLevel = 9;
  // Ticks of the library's clock, which runs a thousand times fast here:
  // five seconds for a loaded machine's gateway to connect.
  p.acceptTicks = 5000;
  p.shortDataText = [](char* b, size_t n, const char* f, const char* what, const char* left) {
    snprintf(b, n, "%s: %s ended with %s bytes left\n", f, what, left);
  };
  p.inlineShortText = [](char* b, size_t n, const char* f, const char* got, const char* wanted, const char* path) {
    snprintf(b, n, "inline %s %s %s %s\n", f, got, wanted, path);
  };
  p.eioRetries = 1;
  p.report = report;
  p.errorOut = errorOut;
  p.debugOut = debugOut;
  p.debugLevel = debugLevel;
  p.errorText = errorText;
  p.getListenSocket = listenSocket;
  return p;
}

int socketAsks = 0;
int socketAnswer = 1;
// An ask counts only if the transfer comes with its program, so the expected counts also prove
// that the engine passes a usable pointer.
int countSockets(const lfx_xfer_t* T) {
  if (T != nullptr && T->prog != nullptr) socketAsks++;
  return socketAnswer;
}

// ---- local sides ----

enum Fault { NONE, WRITE_FAILS, WRITE_TAKES_NOTHING, CONSUMER_STOPS, SOURCE_STOPS };

// The local end of a transfer held in memory. The file callbacks use data and fault, while take
// and give also move next and the two counters. A transfer ends properly when taken equals given.
struct Side {
  std::vector<char> data;  // a put's source, a get's sink
  size_t chunk = 65536;    // bytes per chunk a chunked source hands over
  uint64_t next = 0;       // the next chunk's offset
  int taken = 0, given = 0;
  Fault fault = NONE;
};

int64_t readSide(void* ctx, char* buf, size_t len, uint64_t pos) {
  Side* s = static_cast<Side*>(ctx);
  // Zero means end of data. Testing this first also keeps the subtraction below from wrapping when
  // pos lies past the end.
  if (pos >= s->data.size()) return 0;
  // The tail is a short read: for 4097 bytes, a request for 4096 at offset 4096 returns 1.
  size_t n = std::min<size_t>(len, s->data.size() - size_t(pos));
  memcpy(buf, s->data.data() + pos, n);
  return int64_t(n);
}

int takeSide(void* ctx, lfx_chunk_t* c) {
  Side* s = static_cast<Side*>(ctx);
  // Two chunks are handed out and the third take fails, so 131072 bytes of a 1 MiB put were
  // supplied when the source stops.
  if (s->fault == SOURCE_STOPS && s->taken == 2) return -1;
  // The end of the data gives the same -1 as the fault, so the engine has to tell them apart by
  // how much it has received.
  if (s->next >= s->data.size()) return -1;
  // The chunk points into data itself and nothing is copied, so the vector must not be resized
  // while chunks are out.
  c->data = s->data.data() + s->next;
  // The last chunk takes what is left: (3 << 20) + 5 bytes make 48 chunks of 65536 and one of 5.
  c->length = uint32_t(std::min<uint64_t>(s->chunk, s->data.size() - s->next));
  c->offset = s->next;
  c->handle = s;
  s->next += c->length;
  s->taken++;
  return 0;
}

void giveSide(void* ctx, lfx_chunk_t* c) {
  Side* s = static_cast<Side*>(ctx);
  // Counts only chunks that come back with the handle they were given, so a lost or altered handle
  // shows up as taken != given.
  if (c->handle == s) s->given++;
}

int64_t writeSide(void* ctx, const char* buf, size_t len, uint64_t pos) {
  Side* s = static_cast<Side*>(ctx);
  if (s->fault == WRITE_FAILS) return -EBADF;
  if (s->fault == WRITE_TAKES_NOTHING) return 0;
  // Grows the sink to reach the end of the piece, so pieces may arrive in any order. A gap is
  // filled with zeros until its piece comes, and the comparison with the source would reveal one
  // left open.
  if (pos + len > s->data.size()) s->data.resize(size_t(pos + len));
  memcpy(s->data.data() + pos, buf, len);
  return int64_t(len);
}

int consumeSide(void* ctx, const char* buf, uint32_t len, uint64_t pos) {
  Side* s = static_cast<Side*>(ctx);
  if (s->fault == CONSUMER_STOPS) return 1;
  // consume answers 0 or 1 where write answers a byte count or a negative errno. A short write
  // counts as a failure too.
  return writeSide(ctx, buf, len, pos) == int64_t(len) ? 0 : 1;
}

const lfx_local_ops_t fileOps = {.read = readSide, .take = nullptr, .give = nullptr, .write = writeSide,
                                 .consume = nullptr, .reposition = nullptr, .moved = nullptr,
                                 .stopped = nullptr, .aborting = nullptr, .arrived = nullptr};
const lfx_local_ops_t bufferOps = {.read = nullptr, .take = takeSide, .give = giveSide, .write = nullptr,
                                   .consume = consumeSide, .reposition = nullptr, .moved = nullptr,
                                   .stopped = nullptr, .aborting = nullptr, .arrived = nullptr};

// One transfer of size bytes between side and the gateway file path; a
// side of buffers is allowed inline data only when inlineOk says so.
int run(const lfx_program_t* prog, lfx_pool_t* pool, bool put, bool buffers, bool clientConnect, const std::string& path,
        Side* side, uint64_t size, uint32_t bufSize = 65536, bool inlineOk = false) {
  lfx_xfer_t T;
  // Fields not set below start as zero or null.
  memset(&T, 0, sizeof T);
  T.prog = prog;
  T.pool = pool;
  T.ops = buffers ? &bufferOps : &fileOps;
  T.ctx = side;
  T.progCtx = &progCtx;
  T.put = put;
  T.flags = clientConnect ? LFX_INIT_CLIENT_CONNECT : 0;
  T.remoteFD = -1;
  T.pathName = T.shownPath = path.c_str();
  T.localPath = "";
  // A get leaves the file size at 0, while xferLength carries the wanted length in both
  // directions.
  T.fileSize = put ? int64_t(size) : 0;
  T.xferLength = size;
  T.mode = 0100644;
  T.uid = myUid();
  T.gid = myGid();
  // Sides with read and write may always go inline as far as the caller is concerned; sides of
  // buffers only when a test asks for it, to show that the engine declines.
  T.inlineOk = !buffers || inlineOk;
  T.inlineLimit = kInlineMax;
  T.bufSize = bufSize;
  // With two buffers of 65536 bytes by default, the 3 MiB transfers have to use each of them many
  // times.
  T.bufCount = 2;
  T.who = "test";
  return lfx_Transfer(&T);
}

}  // namespace

TEST(LfxEngine, EverySourceAndSinkRoundTripsInlineAndOverTheConnection) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  prepareTree(gw);
  // Nothing at all, exactly the inline limit, one byte over it, and many buffers ending in a tail
  // of 5 bytes.
  static const uint64_t sizes[] = {0, kInlineMax, kInlineMax + 1, (3u << 20) + 5};
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (clientLogin(gw, "alice", "wonderland") != 0) return 1;
    callerThread = pthread_self();
    lfx_pool_t pool = LFX_POOL_INITIALIZER(1);
    lfx_program_t prog = program();
    // Taken after the log-in, so that its connection is part of the base and just the descriptors
    // of the transfers can make a difference.
    int fdsBefore = countOpenFds();
    for (bool cc : {false, true})
      for (bool buffers : {false, true})
        for (uint64_t size : sizes) {
          std::string path = "/home/alice/f" + std::to_string(cc) + std::to_string(buffers) + "_" +
                             std::to_string(size);
          Side src;
          // The seed depends on the set-up and the kind of side, so a file left by another round
          // of the same size would not compare equal.
          src.data = pattern(size_t(size), unsigned(size + cc + buffers));
          CHILD_EQ(failures, run(&prog, &pool, true, buffers, cc, path, &src, size), 0);
          CHILD_EQ(failures, src.taken, src.given);
          Side back;
          CHILD_EQ(failures, run(&prog, &pool, false, buffers, cc, path, &back, size), 0);
          CHILD_CHECK(failures, back.data == src.data);
        }
    CHILD_EQ(failures, reports.size(), 0);
    CHILD_EQ(failures, otherCtx, 0);
    // A socket kept in the pool is still an open descriptor, so the pool has to be closed before
    // the count is compared.
    lfx_PoolClose(&pool);
    CHILD_EQ(failures, ozugw_LfxCleanSockPool(), 0);
    CHILD_EQ(failures, countOpenFds(), fdsBefore);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  for (bool cc : {false, true})
    for (bool buffers : {false, true})
      for (uint64_t size : sizes) {
        std::string rel =
            "/home/alice/f" + std::to_string(cc) + std::to_string(buffers) + "_" + std::to_string(size);
        // Worked out again because the child's memory is gone. Reading the host file checks the
        // put by itself; a put and a get with the same mistake would agree with each other.
        std::vector<char> want = pattern(size_t(size), unsigned(size + cc + buffers));
        EXPECT_TRUE(hostFile(gw, rel) == std::string(want.begin(), want.end())) << rel;
      }
  auto j = gw.journalLines();
  // Files up to the limit went inline (both ways, both set-ups), callback
  // sides never.
  EXPECT_EQ(countLines(j, "fn=0x0100", "inline bytes=0"), 4);
  EXPECT_EQ(countLines(j, "fn=0x0100", "inline bytes=4096"), 4);
  EXPECT_EQ(countLines(j, "fn=0x0100", "inline"), 8);
  // Two kinds of side, two directions and two set-ups make 8. The next line expects 4, because
  // empty files of the file kind went inline.
  EXPECT_EQ(countLines(j, "lfx-complete", "status=0 bytes=4097"), 8);
  EXPECT_EQ(countLines(j, "lfx-complete", "status=0 bytes=0"), 4);
}

// A buffer whose memory cannot be had is asked for as often as the program
// says, then told in the program's words before the set-up's failure, and
// no transfer is asked of the gateway. The child's address space is bounded
// for it, which leaves a sanitizer's own reservations no room.
TEST(LfxEngine, ABufferNotHadIsToldAfterItsTries) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit leaves the sanitizer no room";
#endif
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  prepareTree(gw);
  // 256 MiB, far more than the 16 MiB of headroom left below.
  const uint32_t kBig = 256u << 20;
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (clientLogin(gw, "alice", "wonderland") != 0) return 1;
    callerThread = pthread_self();
    lfx_pool_t pool = LFX_POOL_INITIALIZER(1);
    lfx_program_t prog = program();
    prog.allocText = [](char* b, size_t n, int bytes, const char* kind) {
      snprintf(b, n, "alloc %d %s\n", bytes, kind);
    };
    prog.allocTries = 3;
    long vmKb = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmSize:", 0) == 0) vmKb = atol(line.c_str() + 7);
    CHILD_CHECK(failures, vmKb > 0);
    // The limit is the present size plus 16384 kB, turned into bytes. It must be set after the
    // log-in, so that the memory taken until then is already counted in.
    struct rlimit lim = {rlim_t(vmKb + 16384) * 1024, RLIM_INFINITY};
    CHILD_EQ(failures, setrlimit(RLIMIT_AS, &lim), 0);
    Side back;
    CHILD_EQ(failures, run(&prog, &pool, false, false, false, "/home/alice/big", &back, kBig, kBig), -1);
    CHILD_EQ(failures, reports.size(), 1);
    // -12 is ENOMEM. The report is about the set-up of the buffers; the text about the allocation
    // itself goes to stderr and is counted by the parent.
    CHILD_CHECK(failures, !reports.empty() && reports[0].first == 71 && reports[0].second == "buffers test -12\n");
    lfx_PoolClose(&pool);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // Expected once in spite of three tries, so the failure is told after the last of them and not
  // after each.
  EXPECT_EQ(countText(r.stderrText, "alloc " + std::to_string(kBig) + " LOCAL\n"), 1) << r.stderrText;
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x0100"), 0) << "no transfer asked for";
}

TEST(LfxEngine, ThePoolIsNumberedAsTheProgramSaysAndIdZeroIsNeverKept) {
  struct Case {
    uint32_t first;
    std::vector<std::string> offers;  // what each of three transfers offered
  };
  // From first id 0 the first socket is offered as 0 and not kept, so the second transfer makes a
  // new one as 1 and the third finds it there (pre=1). From first id 1 the very first socket is
  // kept, so the second transfer already reuses it.
  const Case cases[] = {
      {0, {"pool=0 pre=0", "pool=1 pre=0", "pool=1 pre=1"}},
      {1, {"pool=1 pre=0", "pool=1 pre=1", "pool=1 pre=1"}},
  };
  for (const Case& c : cases) {
    // A gateway per case, so that the journal holds just the three transfers of that numbering.
    GwsimFixture gw(config());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    prepareTree(gw);
    ChildResult r = runInChild([&] {
      int failures = 0;
      if (clientLogin(gw, "alice", "wonderland") != 0) return 1;
      callerThread = pthread_self();
      lfx_pool_t pool = LFX_POOL_INITIALIZER(c.first);
      lfx_program_t prog = program();
      for (int i = 0; i < 3; i++) {
        Side src;
        // 100000 bytes are over the inline limit, so each transfer needs a socket.
        src.data = pattern(100000, unsigned(i));
        CHILD_EQ(failures, run(&prog, &pool, true, false, false, "/home/alice/p" + std::to_string(i), &src, 100000), 0);
      }
      lfx_PoolClose(&pool);
      return failures;
    });
    EXPECT_EQ(r.status, 0) << r.stderrText;
    std::vector<std::string> inits;
    for (const std::string& l : gw.journalLines())
      if (l.find("fn=0x0100") != std::string::npos) inits.push_back(l);
    // ASSERT and not EXPECT, because the loop below indexes three lines.
    ASSERT_EQ(inits.size(), 3u) << "first id " << c.first;
    for (size_t i = 0; i < 3; i++)
      EXPECT_NE(inits[i].find(c.offers[i]), std::string::npos) << "first id " << c.first << ": " << inits[i];
  }
}

TEST(LfxEngine, TheProgramSaysHowManySocketsAListenTransferOffersAndOnlyOneServes) {
  struct Case {
    bool put, clientConnect;
    uint64_t size;
    int answer;   // the program's count
    int result;
    int asks;     // times the program was asked
    const char* name;
  };
  // An inline transfer needs no socket and a client connect offers none, so the program is not
  // asked. The two "put" cases belong together in this order: the second reads back the file the
  // first wrote. Counts of 2 and 0 are both refused after one ask.
  const Case cases[] = {
      {true, false, 100, 1, 0, 0, "inline"},
      {true, true, 100000, 1, 0, 0, "cc"},
      {true, false, 100000, 1, 0, 1, "put"},
      {false, false, 100000, 1, 0, 1, "put"},
      {true, false, 100000, 2, -1, 1, "two"},
      {true, false, 100000, 0, -1, 1, "none"},
  };
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  prepareTree(gw);
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (clientLogin(gw, "alice", "wonderland") != 0) return 1;
    callerThread = pthread_self();
    lfx_pool_t pool = LFX_POOL_INITIALIZER(1);
    lfx_program_t prog = program();
    // program() leaves this null; only this test supplies a count.
    prog.socketCount = countSockets;
    int fdsBefore = countOpenFds();
    std::vector<char> sent = pattern(100000, 3);
    for (const Case& c : cases) {
      reports.clear();
      socketAsks = 0;
      socketAnswer = c.answer;
      Side side;
      if (c.put) side.data = std::vector<char>(sent.begin(), sent.begin() + long(c.size));
      int rc = run(&prog, &pool, c.put, false, c.clientConnect, std::string("/home/alice/s_") + c.name, &side, c.size);
      CHILD_EQ(failures, rc, c.result);
      CHILD_EQ(failures, socketAsks, c.asks);
      if (!c.put && rc == 0) CHILD_CHECK(failures, side.data == sent);
      int told = 0;
      for (auto& m : reports)
        if (m.first == 71 && m.second == "setup test -22\n") told++;
      // -22 is EINVAL. A refusal must be told exactly once, and a good transfer must not report
      // it.
      CHILD_EQ(failures, told, c.result < 0 ? 1 : 0);
    }
    lfx_PoolClose(&pool);
    CHILD_EQ(failures, countOpenFds(), fdsBefore);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // A refused count never reached the gateway.
  auto j = gw.journalLines();
  // The put and the get of the same path. The space after the name ends the match there.
  EXPECT_EQ(countLines(j, "fn=0x0100", "path=/home/alice/s_put "), 2);
  EXPECT_EQ(countLines(j, "fn=0x0100", "path=/home/alice/s_two "), 0);
  EXPECT_EQ(countLines(j, "fn=0x0100", "path=/home/alice/s_none "), 0);
  EXPECT_EQ(countLines(j, "fn=0x0100", "addrs=1"), 2);
}

TEST(LfxEngine, ALocalSideThatFailsEndsTheTransferToldByTheCallingThread) {
  struct Case {
    Fault fault;
    bool put, buffers;
    int result;
    const char* told;  // in the report of exit code 74, or null for none
  };
  // On Linux EBADF is 9 and EIO is 5, which is where the numbers in the texts come from. File
  // sides return the negative errno; sides of buffers end with a plain -1 and no report of code
  // 74.
  const Case cases[] = {
      {WRITE_FAILS, false, false, -EBADF, "unrecovered error 9 writing"},
      // A sink that keeps taking nothing has failed: no endless loop.
      {WRITE_TAKES_NOTHING, false, false, -EIO, "unrecovered error 5 writing"},
      {CONSUMER_STOPS, false, true, -1, nullptr},
      {SOURCE_STOPS, true, true, -1, nullptr},
  };
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  prepareTree(gw);
  std::vector<char> stored = pattern(1u << 20, 7);
  // The temporary stream closes at the end of the statement, so the whole 1 MiB is in the file
  // before a transfer asks for it.
  std::ofstream(gw.dir() + "/lfx/home/alice/src", std::ios::binary).write(stored.data(), std::streamsize(stored.size()));
  if (geteuid() == 0 && chown((gw.dir() + "/lfx/home/alice/src").c_str(), myUid(), myGid()) < 0) perror("chown");
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (clientLogin(gw, "alice", "wonderland") != 0) return 1;
    callerThread = pthread_self();
    lfx_pool_t pool = LFX_POOL_INITIALIZER(1);
    lfx_program_t prog = program();
    int fdsBefore = countOpenFds();
    for (const Case& c : cases) {
      reports.clear();
      Side side;
      side.fault = c.fault;
      if (c.put) side.data = stored;
      int rc = run(&prog, &pool, c.put, c.buffers, false, c.put ? "/home/alice/dst" : "/home/alice/src", &side, 1u << 20);
      CHILD_EQ(failures, rc, c.result);
      // Holds on failure too: the source that stops after two chunks must get both of them back.
      CHILD_EQ(failures, side.taken, side.given);
      int told = 0;
      for (auto& m : reports)
        if (c.told && m.first == 74 && m.second.find(c.told) != std::string::npos) told++;
      CHILD_EQ(failures, told, c.told ? 1 : 0);
      // Nothing of a failed transfer is pooled.
      pthread_mutex_lock(&pool.socketPoolLock);
      CHILD_CHECK(failures, pool.socketPool == nullptr);
      pthread_mutex_unlock(&pool.socketPoolLock);
    }
    CHILD_EQ(failures, reportsOffThread, 0);
    CHILD_EQ(failures, otherCtx, 0);
    // The pool is not closed in this test, so each failed transfer must have closed its own
    // sockets for the count to match.
    CHILD_EQ(failures, countOpenFds(), fdsBefore);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// A side of buffers (take, consume) has no read or write for data that
// travel inside the messages: such a transfer goes over the data connection
// whatever the program allows (an inline get once called a write it does
// not have).
TEST(LfxEngine, ASideOfBuffersNeverGoesInline) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  prepareTree(gw);
  // All three are within the limit, so a file side would go inline with each of them.
  static const uint64_t sizes[] = {0, 100, kInlineMax};
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (clientLogin(gw, "alice", "wonderland") != 0) return 1;
    callerThread = pthread_self();
    lfx_pool_t pool = LFX_POOL_INITIALIZER(1);
    lfx_program_t prog = program();
    for (uint64_t size : sizes) {
      std::string path = "/home/alice/b_" + std::to_string(size);
      Side src;
      src.data = pattern(size_t(size), unsigned(size));
      CHILD_EQ(failures, run(&prog, &pool, true, true, false, path, &src, size, 65536, true), 0);
      CHILD_EQ(failures, src.taken, src.given);
      Side back;
      CHILD_EQ(failures, run(&prog, &pool, false, true, false, path, &back, size, 65536, true), 0);
      CHILD_CHECK(failures, back.data == src.data);
    }
    lfx_PoolClose(&pool);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "fn=0x0100", "inline"), 0);
  // Three sizes, each put and fetched once.
  EXPECT_EQ(countLines(j, "lfx-complete", "status=0"), 6);
}
