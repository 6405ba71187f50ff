// Open files, their table, and the calls on them (stat, copy, purge,
// migrate, stage, class of service), asynchronous stages with their
// reports, and restricted data-connection peers, against the gateway
// simulator. Each case runs the client in a forked child.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client_env.h"
#include "client_process.h"
#include "event_wait.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "quor_api.h"
#include "quor_api_internal.h"
#include "quor_files.h"
#include "quor_stage.h"
#include "quorcfgx_restrict.h"
#include "xdr_objects.h"

namespace {

GwsimConfig files(int stageDelay = 1500) {
  GwsimConfig c;
  c.server().set("startupCOS", 5).set("StageDelay", stageDelay);
  c.user("alice", "wonderland").set("Uid", 1001).set("Gid", 100);
  c.dir("/").set("Uid", 1001).set("Mode", "0755");
  c.file("/data").set("Data", "abcdef").set("Uid", 1001).set("Mode", "0644");
  c.file("/scratch").set("Data", "zz").set("Uid", 1001).set("Mode", "0644");
  // PurgeLock leaves migration alone but makes a purge fail with -1, so this file can reach tape
  // yet keeps its disk copy.
  c.file("/locked").set("Data", "xyz").set("Uid", 1001).set("Mode", "0644").flag("PurgeLock");
  // The two tape files have a size and a tape position but no Data, so they start on tape only and
  // a plain open has to stage them.
  c.file("/tape1").set("Size", 4096).set("Tape", "VOL001:7").set("Uid", 1001).set("Mode", "0644");
  c.file("/tape2").set("Size", 100).set("Tape", "VOL002:3").set("Uid", 1001).set("Mode", "0644");
  return c;
}

// Ready-made text for the cases that need no change. A case that wants a fault or another delay
// calls files() again and edits its own copy.
const std::string kFiles = files().text();

// Logged in as alice on the current connection: the thread's context.
qelapi_tcontext_t* loggedIn(const GwsimFixture& gw) {
  // Null means the login failed; callers then leave the child with 1. Most cases only test the
  // pointer, while those that claim a table entry themselves pass it to qelapi_io_setactive.
  qelapi_tcontext_t* ts = nullptr;
  return clientLogin(gw, "alice", "wonderland", &ts) == 0 ? ts : nullptr;
}

bool endsWith(const std::string& s, const std::string& tail) {
  // The size test comes first because the subtraction is unsigned: a string shorter than the tail
  // would wrap to a huge offset and compare would throw.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

const quor_cos_hints_t* kNoHints = nullptr;
const quor_cos_priorities_t* kNoPri = nullptr;

int openFile(const char* path, int flags, mode_t mode = 0644) {
  // Gives back the table descriptor, or a negative error number such as -2 (no such file) or -24
  // (table full), which the cases compare directly.
  return quor_Open(path, flags, mode, kNoHints, kNoPri, nullptr);
}

// A TCP listener on addr (port 0: any); -1 on failure.
int listenOn(int family, const char* addr, int* port) {
  int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct sockaddr_storage ss;
  // Zeroing also leaves the port at 0, so the kernel picks a free one at bind and tests running
  // side by side do not collide. getsockname below reads the number back.
  memset(&ss, 0, sizeof ss);
  socklen_t len;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<struct sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sin->sin_addr);
    len = sizeof *sin;
  } else {
    // With V6ONLY off, a listener on :: also takes IPv4 clients, whose addresses then arrive as
    // ::ffff:a.b.c.d. The mapped-peer test depends on this.
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, addr, &sin6->sin6_addr);
    len = sizeof *sin6;
  }
  // The steps must run in this order, and the first failure skips the rest. len goes into bind as
  // the size for the family and is then reused by getsockname as its in-and-out length.
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&ss), len) < 0 || listen(fd, 16) < 0 ||
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) < 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(family == AF_INET ? reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

// Accepts one connection within timeoutMs; the peer's address in *peer.
int acceptOne(int lfd, struct sockaddr_storage* peer, int timeoutMs) {
  struct pollfd pfd = {lfd, POLLIN, 0};
  // accept alone would block for as long as nobody connects; polling first turns a missing peer
  // into -1 after timeoutMs.
  if (poll(&pfd, 1, timeoutMs) != 1) return -1;
  socklen_t len = sizeof *peer;
  return accept(lfd, reinterpret_cast<struct sockaddr*>(peer), &len);
}

// A mover stand-in: connects from the local address `from` to 127.0.0.1:port.
int connectFrom(const char* from, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in src;
  memset(&src, 0, sizeof src);
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  // Copying src carries over the family and the zeroed padding; address and port are then
  // replaced. src keeps port 0, so the kernel chooses the local port.
  struct sockaddr_in dst = src;
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  dst.sin_port = htons(uint16_t(port));
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&src), sizeof src) < 0 ||
      connect(fd, reinterpret_cast<struct sockaddr*>(&dst), sizeof dst) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// ---- the open-file table: open, create, close ----

TEST(FilesOpenClose, FirstDescriptorIsZeroAndFreedEntriesAreReused) {
  GwsimFixture gw(kFiles);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  // The child works on a forked copy of memory, so nothing it assigns reaches the test. Its
  // verdict comes back as the exit status and its messages as stderr text; what was sent on the
  // wire is read from the gateway's journal.
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!loggedIn(gw)) return 1;
    CHILD_CHECK(failures, openFile("/data", O_RDONLY) == 0);
    // The gateway's first descriptor is 0, a valid one.
    CHILD_CHECK(failures, qelapi_io_getQUORFd(0) == 0);
    CHILD_CHECK(failures, quor_Close(0) == 0);
    CHILD_CHECK(failures, qelapi_io_getQUORFd(0) == -1);
    CHILD_CHECK(failures, openFile("/data", O_RDONLY) == 0);
    // A refused open gives its entry back: the next open gets it.
    CHILD_CHECK(failures, openFile("/missing", O_RDONLY) == -2);
    CHILD_CHECK(failures, openFile("/data", O_RDONLY) == 1);
    quor_cos_hints_t out;
    memset(&out, 0, sizeof out);
    // Descriptors 0 and 1 are in use here, so the created file must get 2. It goes out as an
    // ordinary open, and the class the gateway chose comes back in out.
    int fd = quor_Open("/created", O_RDWR | O_CREAT, 0600, kNoHints, kNoPri, &out);
    CHILD_CHECK(failures, fd == 2);
    CHILD_CHECK(failures, out.COSId == 5);
    for (int d = 0; d < 3; d++) CHILD_CHECK(failures, quor_Close(d) == 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // Five opens: /data twice as descriptor 0, the refused /missing, /data as 1, and /created. The
  // refusal came from the gateway, so it counts too.
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x0f00"), 5);
}

// The table is constant-initialised: until a file is opened its pages are
// never written, so a run that opens none pays no page fault for them.
TEST(FilesOpenClose, TableStaysUntouchedUntilAFileIsOpened) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  // Rounds the start up and the end down, so only pages lying wholly inside the table are judged;
  // the edge pages may hold other data that is written. With 4096-byte pages a table from 0x5010
  // to 0x9010 is checked from 0x6000 to 0x9000.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(&qelapi_Filelist[0]) + page - 1) & ~(page - 1);
  const uintptr_t end =
      reinterpret_cast<uintptr_t>(&qelapi_Filelist[QELAPI_MAX_OPEN_FILES]) & ~(page - 1);
  ASSERT_GT(end, begin);
  std::vector<unsigned char> resident((end - begin) / page);
  // This looks at the test process itself, not a child. The other cases open their files in forked
  // children, whose writes go to private copies of these pages, so an open file there does not
  // disturb the result.
  ASSERT_EQ(mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()), 0);
  size_t touched = 0;
  // Only the lowest bit of a mincore byte is defined, hence the mask.
  for (unsigned char r : resident) touched += r & 1u;
  EXPECT_EQ(touched, 0u) << "of " << resident.size() << " pages";
}

TEST(FilesOpenClose, OpenFlagsAreMappedToTheGatewaysFlags) {
  struct Case {
    const char* path;
    int flags;
    const char* sent;
  };
  // The access mode becomes one bit: read 0x01, write 0x02, both 0x04, and the value 3 none. Other
  // flags are added to it: create gives 0x10, exclusive 0x20, truncate with append 0x48,
  // non-blocking 0x80. So O_RDWR | O_CREAT | O_EXCL is 0x04 + 0x10 + 0x20 = 0x34. O_SYNC, O_NOCTTY
  // and O_CLOEXEC are dropped.
  static const Case cases[] = {
      {"/data", O_RDONLY, "oflag=0x01"},
      {"/data", O_WRONLY, "oflag=0x02"},
      {"/data", O_RDWR, "oflag=0x04"},
      {"/data", 3, "oflag=0x00"},
      {"/fresh", O_RDWR | O_CREAT | O_EXCL, "oflag=0x34"},
      {"/scratch", O_WRONLY | O_TRUNC | O_APPEND, "oflag=0x4a"},
      {"/data", O_RDONLY | O_NONBLOCK, "oflag=0x81"},
      {"/data", O_RDONLY | O_SYNC | O_NOCTTY | O_CLOEXEC, "oflag=0x01"},
      {"/data", O_RDWR | O_CREAT, "oflag=0x14"},
  };
  GwsimFixture gw(kFiles);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!loggedIn(gw)) return 1;
    for (const Case& c : cases) {
      int fd = openFile(c.path, c.flags);
      // Closing before the next round keeps the descriptor at 0 and puts the opens in the journal
      // in table order.
      CHILD_CHECK(failures, fd == 0);
      CHILD_CHECK(failures, quor_Close(fd) == 0);
    }
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto opens = linesWith(gw.journalLines(), "fn=0x0f00");
  ASSERT_EQ(opens.size(), std::size(cases));
  // The journal is matched by position, so opens[i] belongs to cases[i]. The count checked above
  // keeps the index within both.
  for (size_t i = 0; i < opens.size(); i++) {
    EXPECT_NE(opens[i].find(std::string("path=") + cases[i].path + " " + cases[i].sent),
              std::string::npos)
        << "case " << i << ": " << opens[i];
  }
}

TEST(FilesOpenClose, BadPathsAreRefusedBeforeAnythingIsSent) {
  GwsimFixture gw(kFiles);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!loggedIn(gw)) return 1;
    // One slash and 1023 letters are exactly 1024 characters, the longest path accepted; one more
    // letter gives -86 without a request.
    std::string fits = "/" + std::string(1023, 'a');  // 1024 characters
    std::string tooLong = fits + "b";
    quor_cos_hints_t out;
    // The fill pattern shows whether a refused call writes its output: COSId must still read
    // 0x5a5a5a5a after the six refusals.
    memset(&out, 0x5a, sizeof out);
    CHILD_CHECK(failures, quor_Open(nullptr, O_RDONLY, 0, kNoHints, kNoPri, &out) == -14);
    CHILD_CHECK(failures, quor_Open("", O_RDONLY, 0, kNoHints, kNoPri, &out) == -2);
    CHILD_CHECK(failures, quor_Open(tooLong.c_str(), O_RDONLY, 0, kNoHints, kNoPri, &out) == -86);
    CHILD_CHECK(failures, quor_Create(nullptr, 0644, kNoHints, kNoPri, &out) == -14);
    CHILD_CHECK(failures, quor_Create("", 0644, kNoHints, kNoPri, &out) == -2);
    CHILD_CHECK(failures, quor_Create(tooLong.c_str(), 0644, kNoHints, kNoPri, &out) == -86);
    CHILD_CHECK(failures, out.COSId == 0x5a5a5a5a);
    // The longest path the request holds goes out; the gateway refuses it.
    CHILD_CHECK(failures, quor_Open(fits.c_str(), O_RDONLY, 0, kNoHints, kNoPri, &out) < 0);
    // No entry may stay behind after the failed opens, including the last, which had to go to the
    // gateway before it was refused.
    CHILD_CHECK(failures, qelapi_io_lookup(0) == nullptr);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  // The one open is the 1024-character path. No create request was sent, as the three bad creates
  // were stopped in the client.
  EXPECT_EQ(countLines(j, "fn=0x0f00"), 1);
  EXPECT_EQ(countLines(j, "fn=0x030c"), 0);
}

TEST(FilesOpenClose, TwoHundredFiftyFilesFillTheTable) {
  GwsimFixture gw(kFiles);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!loggedIn(gw)) return 1;
    for (int i = 0; i < 250; i++) {
      // Entries are handed out from the bottom, so the i-th open must give i. The loop stops at
      // the first mismatch instead of printing up to 250 messages.
      int fd = openFile("/data", O_RDONLY);
      if (fd != i) {
        fprintf(stderr, "open %d gave %d\n", i, fd);
        return failures + 1;
      }
    }
    CHILD_CHECK(failures, openFile("/data", O_RDONLY) == -24);
    // Freeing one entry in the middle shows that a full table is searched again: the next open
    // gets 17, and the one after it finds no room.
    CHILD_CHECK(failures, quor_Close(17) == 0);
    CHILD_CHECK(failures, openFile("/data", O_RDONLY) == 17);
    CHILD_CHECK(failures, openFile("/data", O_RDONLY) == -24);
    for (int i = 0; i < 250; i++) CHILD_CHECK(failures, quor_Close(i) == 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  // The opens refused for a full table never reached the gateway.
  EXPECT_EQ(countLines(j, "fn=0x0f00"), 251);
  // 251 closes match the 251 successful opens: descriptor 17 was closed once on its own and once
  // more in the final loop.
  EXPECT_EQ(countLines(j, "fn=0x0308"), 251);
}

TEST(FilesOpenClose, ClosingWhatIsNotOpenGivesBadDescriptor) {
  GwsimFixture gw(kFiles);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!loggedIn(gw)) return 1;
    // Three ways of not being open: below the range, just past its end (valid descriptors are 0 to
    // 249), and in range but unused. The repeated close further down adds a fourth, an entry
    // already freed.
    CHILD_CHECK(failures, quor_Close(-1) == -9);
    CHILD_CHECK(failures, quor_Close(250) == -9);
    CHILD_CHECK(failures, quor_Close(5) == -9);
    int fd = openFile("/data", O_RDONLY);
    CHILD_CHECK(failures, fd == 0);
    CHILD_CHECK(failures, quor_Close(fd) == 0);
    CHILD_CHECK(failures, quor_Close(fd) == -9);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // Only the one close of an open file went out; the four refusals were decided in the client.
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x0308"), 1);
}

TEST(FilesOpenClose, CloseOfAFileAnotherCallHoldsIsBusy) {
  // Holds the answer to the stat request (0x060B) for ten minutes, or until releaseDelays. That
  // keeps the other thread inside its call for as long as the test needs.
  GwsimFixture gw(files().fault("Delay", "0x0500 0x060B * 600000").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    qelapi_tcontext_t* ts = loggedIn(gw);
    if (!ts) return 1;
    int fd = openFile("/data", O_RDONLY);
    CHILD_CHECK(failures, fd == 0);
    int statRc = 1;
    quor_stat_t st;
    std::thread other([&] { statRc = quor_Fstat(fd, &st); });
    // The stat's request is out: its thread holds the file until the answer,
    // held until the test has seen the close refused.
    CHILD_CHECK(failures, gw.waitForJournal("fn=0x060b"));
    CHILD_CHECK(failures, quor_Close(fd) == -16);
    qelapi_file_t* e = nullptr;
    // The result is -2 both for a busy file and for one that is not open; the entry pointer tells
    // them apart. Here it is set, because the file is open and held. After the close below, the
    // same call gives -2 with a null pointer.
    CHILD_CHECK(failures, qelapi_io_setactive(ts, fd, &e) == -2);
    CHILD_CHECK(failures, e == qelapi_io_lookup(fd) && e != nullptr);
    // Must come before the join, which would otherwise wait out the ten-minute hold.
    gw.releaseDelays();
    other.join();
    CHILD_CHECK(failures, statRc == 0);
    CHILD_CHECK(failures, st.st_size == 6);
    CHILD_CHECK(failures, quor_Close(fd) == 0);
    CHILD_CHECK(failures, qelapi_io_setactive(ts, fd, &e) == -2);
    CHILD_CHECK(failures, e == nullptr);
    return failures;
  }, 60);  // well under the hold: a close that waits for it fails here
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // The busy close sent nothing, so the journal has just the final one.
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x0308"), 1);
}

TEST(FilesOpenClose, ThreadsOpeningAndClosingNeverShareADescriptor) {
  GwsimFixture gw(kFiles);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    if (!loggedIn(gw)) return 1;
    // One slot per descriptor, 1 while a thread believes it owns it. Eight threads with at most
    // one file open apiece cannot fill the table, so a failed open counts as an error.
    std::atomic<int> owners[QELAPI_MAX_OPEN_FILES];
    for (auto& o : owners) o = 0;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
      threads.emplace_back([&] {
        for (int i = 0; i < 40; i++) {
          int fd = openFile("/data", O_RDONLY);
          // The range tests must come before the exchange, which uses fd as an index. exchange
          // sets the slot and returns its old value in one step: a 1 coming back means another
          // thread was given the same descriptor.
          if (fd < 0 || fd >= QELAPI_MAX_OPEN_FILES || owners[fd].exchange(1) != 0) {
            wrong++;
            continue;
          }
          quor_stat_t st;
          if (quor_Fstat(fd, &st) != 0 || st.st_size != 6) wrong++;
          // Cleared before the close, not after: once the entry is free another thread may get the
          // same number at once and would find a stale 1.
          owners[fd] = 0;
          if (quor_Close(fd) != 0) wrong++;
        }
      });
    for (auto& th : threads) th.join();
    int failures = wrong.load();
    CHILD_CHECK(failures, wrong.load() == 0);
    // With the threads done, the first entry must be free again, so the next open gets 0.
    CHILD_CHECK(failures, openFile("/data", O_RDONLY) == 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

TEST(FilesOpenClose, CreateMakesAFileWithoutTakingADescriptor) {
  GwsimFixture gw(kFiles);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!loggedIn(gw)) return 1;
    quor_cos_hints_t out;
    memset(&out, 0, sizeof out);
    CHILD_CHECK(failures, quor_Create("/made", 0640, kNoHints, kNoPri, &out) == 0);
    CHILD_CHECK(failures, out.COSId == 5);
    memset(&out, 0x5a, sizeof out);
    // A second create of the same path fails with -17 (exists) and leaves the output untouched, as
    // the 0x5a fill shows.
    CHILD_CHECK(failures, quor_Create("/made", 0640, kNoHints, kNoPri, &out) == -17);
    CHILD_CHECK(failures, out.COSId == 0x5a5a5a5a);
    CHILD_CHECK(failures, quor_Create("/nodir/x", 0640, kNoHints, kNoPri, nullptr) == -2);
    quor_cos_hints_t in;
    quor_cos_priorities_t pri;
    memset(&in, 0, sizeof in);
    memset(&pri, 0, sizeof pri);
    // A class id counts together with its priority: 9 with priority 1 replaces the default 5 seen
    // above.
    in.COSId = 9;
    pri.COSIdPriority = 1;
    CHILD_CHECK(failures, quor_Create("/made9", 0600, &in, &pri, &out) == 0);
    CHILD_CHECK(failures, out.COSId == 9);
    int fd = openFile("/made", O_RDONLY);
    // Getting 0 here shows that the creates before it took no table entry.
    CHILD_CHECK(failures, fd == 0);
    quor_stat_t st;
    CHILD_CHECK(failures, quor_Fstat(fd, &st) == 0);
    CHILD_CHECK(failures, (st.st_mode & 07777) == 0640 && st.st_size == 0);
    CHILD_CHECK(failures, quor_Close(fd) == 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // Two successful creates plus the two the gateway refused, for the existing path and for the
  // missing directory.
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x030c"), 4);
}

// ---- calls on an open file ----

TEST(FilesOnOpenFile, FstatAndCopyHoldTheirFiles) {
  GwsimFixture gw(kFiles);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    qelapi_tcontext_t* ts = loggedIn(gw);
    if (!ts) return 1;
    int src = openFile("/data", O_RDONLY);
    int dst = openFile("/copy", O_RDWR | O_CREAT);
    CHILD_CHECK(failures, src == 0 && dst == 1);
    quor_stat_t st;
    CHILD_CHECK(failures, quor_Fstat(src, &st) == 0 && st.st_size == 6);
    CHILD_CHECK(failures, quor_Fstat(src, nullptr) == -14);
    // Filled with a non-zero pattern so that the comparison proves the failed call clears the
    // whole structure, not merely leaves it alone.
    memset(&st, 0xab, sizeof st);
    CHILD_CHECK(failures, quor_Fstat(200, &st) == -2);
    quor_stat_t zero;
    memset(&zero, 0, sizeof zero);
    CHILD_CHECK(failures, memcmp(&st, &zero, sizeof st) == 0);

    CHILD_CHECK(failures, quor_CopyFile(src, dst) == 0);
    CHILD_CHECK(failures, quor_Fstat(dst, &st) == 0 && st.st_size == 6);
    // A file cannot be both ends; and neither claim is left behind.
    CHILD_CHECK(failures, quor_CopyFile(src, src) == -2);
    CHILD_CHECK(failures, quor_CopyFile(src, 200) == -2);
    qelapi_file_t* e = nullptr;
    // Claiming src succeeds only if the refused copies gave their claim back. The claim is dropped
    // again before the close, which would otherwise find the file busy.
    CHILD_CHECK(failures, qelapi_io_setactive(ts, src, &e) == 0);
    if (e) qelapi_io_setinactive(e);
    CHILD_CHECK(failures, quor_Close(src) == 0 && quor_Close(dst) == 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "fn=0x030d"), 1);
  // The two stats that succeeded; the null output and descriptor 200 were refused without a
  // request. Likewise only the valid copy went out.
  EXPECT_EQ(countLines(j, "fn=0x060b"), 2);
}

TEST(FilesOnOpenFile, CallsUseTheConnectionTheFileWasOpenedOn) {
  GwsimFixture gw(kFiles);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!loggedIn(gw)) return 1;
    int h1 = quorex_GetCurConHandle();
    int fd1 = openFile("/data", O_RDONLY);
    int h2 = -1;
    CHILD_CHECK(failures, quorex_SetupConnection("127.0.0.1", nullptr, gw.port(), 0, 0, &h2) == 0);
    // The credentials have to be set before the connection is opened, since opening it logs in
    // with them. It also makes h2 current, so the next open belongs to it.
    quor_SetAuthType(QUOR_AUTH_COMBO);
    quor_SetCombo("alice", "wonderland");
    CHILD_CHECK(failures, quorex_OpenConnection(h2) == 0);
    CHILD_CHECK(failures, quorex_GetCurConHandle() == h2);
    int fd2 = openFile("/data", O_RDONLY);
    CHILD_CHECK(failures, fd1 == 0 && fd2 == 1);
    quor_stat_t st;
    // h2 is current now, yet the stat must travel on the first connection, where fd1 was opened.
    // The journal check at the end confirms it.
    CHILD_CHECK(failures, quor_Fstat(fd1, &st) == 0);
    // Both files must be on one connection; -64 is decided in the client, so no copy request
    // appears in the journal.
    CHILD_CHECK(failures, quor_CopyFile(fd1, fd2) == -64);

    // A connection closed under an open file stays readable for the file:
    // its calls fail, and closing the file still frees the descriptor.
    CHILD_CHECK(failures, quorex_SetCurConnection(h1, nullptr) == 0);
    CHILD_CHECK(failures, quorex_CloseConnection(h2) == 0);
    CHILD_CHECK(failures, quor_Fstat(fd2, &st) == -50);
    // The close reports -50 for the lost connection but still frees the entry, which is why the
    // repeat gives -9 instead.
    CHILD_CHECK(failures, quor_Close(fd2) == -50);
    CHILD_CHECK(failures, quor_Close(fd2) == -9);
    CHILD_CHECK(failures, quor_Fstat(fd1, &st) == 0 && st.st_size == 6);
    CHILD_CHECK(failures, quor_Close(fd1) == 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // The space after the number keeps "conn=1 " from also matching conn=10 and the like. The second
  // connection shows no stat, as the call on fd2 failed before sending.
  EXPECT_EQ(linesWithAll(gw.journalLines(), {"conn=1 ", "fn=0x060b", "fildes=0"}).size(), 2u);
  EXPECT_EQ(linesWithAll(gw.journalLines(), {"conn=2 ", "fn=0x060b"}).size(), 0u);
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x030d"), 0);
}

TEST(FilesOnOpenFile, MigratePurgeAndStageMoveTheData) {
  GwsimFixture gw(kFiles);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!loggedIn(gw)) return 1;
    int fd = openFile("/data", O_RDONLY);
    CHILD_CHECK(failures, fd == 0);
    // 77 is a marker: a call that fails must leave it in place, as the purge after the close
    // checks.
    uint64_t n = 77;
    // The range test comes before the output test.
    CHILD_CHECK(failures, quor_Purge(fd, 1, 0, 0, 0, nullptr) == -22);
    CHILD_CHECK(failures, quor_Purge(fd, 0, 5, 0, 0, &n) == -22);
    CHILD_CHECK(failures, quor_Purge(fd, 0, 0, 0, 0, nullptr) == -14);
    CHILD_CHECK(failures, quor_Migrate(fd, 0, 0, nullptr) == -14);
    // Data only on disk cannot be purged.
    CHILD_CHECK(failures, quor_Purge(fd, 0, 0, 0, 0, &n) == 0 && n == 0);
    // The first migration copies the 6 bytes to tape and the second finds nothing left to copy.
    // Only now does a purge have a tape copy to rely on, so it frees the same 6 bytes.
    CHILD_CHECK(failures, quor_Migrate(fd, 0, 0, &n) == 0 && n == 6);
    CHILD_CHECK(failures, quor_Migrate(fd, 0, 0, &n) == 0 && n == 0);
    CHILD_CHECK(failures, quor_Purge(fd, 0, 0, 0, 0, &n) == 0 && n == 6);
    CHILD_CHECK(failures, quor_Close(fd) == 0);
    n = 77;
    CHILD_CHECK(failures, quor_Purge(fd, 0, 0, 0, 0, &n) == -2 && n == 77);

    // Now on tape only: 0x80 opens without staging, Stage brings it back.
    fd = openFile("/data", O_RDONLY | O_NONBLOCK);
    CHILD_CHECK(failures, quor_Stage(fd, 0, 0, 0, 0) == 0);
    // Staging data that is already on disk succeeds and does nothing; the journal marks only the
    // first request as staged.
    CHILD_CHECK(failures, quor_Stage(fd, 0, 0, 0, 0) == 0);
    CHILD_CHECK(failures, quor_Close(fd) == 0);
    CHILD_CHECK(failures, quor_Stage(fd, 0, 0, 0, 0) == -2);

    int locked = openFile("/locked", O_RDONLY);
    // The lock does not stop the migration of the 3 bytes. With a tape copy in place, the purge
    // that follows can fail only because of the lock.
    CHILD_CHECK(failures, quor_Migrate(locked, 0, 0, &n) == 0 && n == 3);
    n = 99;
    CHILD_CHECK(failures, quor_Purge(locked, 0, 0, 0, 0, &n) == -1 && n == 99);
    CHILD_CHECK(failures, quor_Close(locked) == 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto stages = linesWith(gw.journalLines(), "fn=0x1308");
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_TRUE(endsWith(stages[0], " staged")) << stages[0];
  EXPECT_FALSE(endsWith(stages[1], " staged")) << stages[1];
  // Neither open of /data staged anything: the first found it on disk, the second asked not to
  // with O_NONBLOCK.
  EXPECT_EQ(linesWithAll(gw.journalLines(), {"fn=0x0f00", "path=/data", " staged"}).size(), 0u);
}

TEST(FilesOnOpenFile, TapeOnlyFileIsStagedByOpenUnlessAskedNotTo) {
  GwsimFixture gw(kFiles);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!loggedIn(gw)) return 1;
    // The order matters. The non-blocking open leaves the file on tape, the first plain open
    // stages it, and the second finds it on disk already. The size is 4096 in all three cases,
    // since it does not depend on where the data is.
    for (int flags : {O_RDONLY | O_NONBLOCK, O_RDONLY, O_RDONLY}) {
      int fd = openFile("/tape1", flags);
      CHILD_CHECK(failures, fd == 0);
      quor_stat_t st;
      CHILD_CHECK(failures, quor_Fstat(fd, &st) == 0 && st.st_size == 4096);
      CHILD_CHECK(failures, quor_Close(fd) == 0);
    }
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto opens = linesWithAll(gw.journalLines(), {"fn=0x0f00", "path=/tape1"});
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_FALSE(endsWith(opens[0], " staged")) << opens[0];
  EXPECT_TRUE(endsWith(opens[1], " staged")) << opens[1];
  EXPECT_FALSE(endsWith(opens[2], " staged")) << opens[2];
}

TEST(FilesOnOpenFile, StageLetsGoOfTheFileBeforeItsAnswer) {
  GwsimFixture gw(files().fault("Delay", "0x0500 0x1308 * 600000").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    qelapi_tcontext_t* ts = loggedIn(gw);
    if (!ts) return 1;
    int fd = openFile("/tape2", O_RDONLY | O_NONBLOCK);
    CHILD_CHECK(failures, fd == 0);
    // Atomic because this thread reads them while the stager may still be writing.
    std::atomic<int> stageRc{1};
    std::atomic<bool> answered{false};
    std::thread stager([&] {
      stageRc = quor_Stage(fd, 0, 0, 0, 0);
      answered = true;
    });
    CHILD_CHECK(failures, gw.waitForJournal("fn=0x1308"));
    // Its answer is held until released. gwsim journals the request as it
    // arrives, which may be a moment before the stager lets go of the file:
    // poll until it does.
    qelapi_file_t* e = nullptr;
    int held = -1;
    // Ends as soon as the claim succeeds or the stage has returned. The second condition stops a
    // stage that fails early from using up the whole time budget.
    waitUntil([&] { return (held = qelapi_io_setactive(ts, fd, &e)) == 0 || answered.load(); }, kEventBudgetMs, 5);
    CHILD_CHECK(failures, held == 0);
    // The claim proves something only while the answer is outstanding; after it the file would be
    // free anyway.
    CHILD_CHECK(failures, !answered.load());
    gw.releaseDelays();
    // The claim made by the poll must be dropped first, or the stat below would find the file
    // held.
    if (e) qelapi_io_setinactive(e);
    quor_stat_t st;
    CHILD_CHECK(failures, quor_Fstat(fd, &st) == 0 && st.st_size == 100);
    stager.join();
    CHILD_CHECK(failures, stageRc.load() == 0);
    CHILD_CHECK(failures, quor_Close(fd) == 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto stages = linesWith(gw.journalLines(), "fn=0x1308");
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_TRUE(endsWith(stages[0], " staged")) << stages[0];
}

TEST(FilesOnOpenFile, SetCOSByHintsReportsANewClassOnly) {
  GwsimFixture gw(kFiles);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!loggedIn(gw)) return 1;
    int fd = openFile("/fresh", O_RDWR | O_CREAT);
    quor_cos_hints_t hints;
    quor_cos_priorities_t pri;
    memset(&hints, 0, sizeof hints);
    memset(&pri, 0, sizeof pri);
    quor_cos_md_t md;
    memset(&md, 0, sizeof md);
    // Both hints and priorities are required; the description is optional, as a later call passes
    // null for it.
    CHILD_CHECK(failures, quor_SetCOSByHints(fd, 0, nullptr, &pri, &md) == -14);
    CHILD_CHECK(failures, quor_SetCOSByHints(fd, 0, &hints, nullptr, &md) == -14);
    hints.COSId = 7;
    pri.COSIdPriority = 1;
    // The result is the id of the new class, 0 when the class stays the same, or a negative error.
    CHILD_CHECK(failures, quor_SetCOSByHints(fd, 0, &hints, &pri, &md) == 7);
    CHILD_CHECK(failures, md.COSId == 7);
    // Unchanged: the result 0 leaves the description alone.
    md.HierId = 4242;
    CHILD_CHECK(failures, quor_SetCOSByHints(fd, 0, &hints, &pri, &md) == 0);
    CHILD_CHECK(failures, md.HierId == 4242);
    hints.COSId = 8;
    CHILD_CHECK(failures, quor_SetCOSByHints(fd, 0, &hints, &pri, nullptr) == 8);
    // Chosen by the hints alone (no id) where no class is configured: the
    // file keeps its class, and that is no error; 8 again changes nothing.
    hints.COSId = 0;
    CHILD_CHECK(failures, quor_SetCOSByHints(fd, 0, &hints, &pri, &md) == 0);
    hints.COSId = 8;
    CHILD_CHECK(failures, quor_SetCOSByHints(fd, 0, &hints, &pri, nullptr) == 0);
    CHILD_CHECK(failures, quor_SetCOSByHints(250, 0, &hints, &pri, nullptr) == -2);
    // Only before the first byte is written.
    int data = openFile("/data", O_RDWR);
    CHILD_CHECK(failures, quor_SetCOSByHints(data, 0, &hints, &pri, &md) == -22);
    CHILD_CHECK(failures, quor_Close(fd) == 0 && quor_Close(data) == 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // Six calls reached the gateway: 7, 7 again, 8, no id, 8 again, and the one on /data, which the
  // gateway itself refused. The two null arguments and descriptor 250 stopped in the client.
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x130e"), 6);
}

// ---- asynchronous stages ----

TEST(FilesStageCallBack, ReportArrivesOnTheCallbackAddress) {
  GwsimFixture gw(kFiles);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!loggedIn(gw)) return 1;
    int port = 0;
    // Listening before the request is sent means the report cannot arrive at a closed port.
    int lfd = listenOn(AF_INET, "127.0.0.1", &port);
    if (lfd < 0) return failures + 1;
    bfs_callback_addr_t cb;
    memset(&cb, 0, sizeof cb);
    auto* sin = reinterpret_cast<struct sockaddr_in*>(&cb.sockaddr.hs_addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &sin->sin_addr);
    cb.sockaddr.hs_addrlen = sizeof *sin;
    // Nearly every byte of the id is different, so a swapped field or byte order shows up in the
    // comparison below.
    cb.id.time_low = 0x1234abcd;
    cb.id.time_mid = 0x0102;
    cb.id.time_hi_and_version = 0x4303;
    cb.id.clock_seq_hi_and_reserved = 0x84;
    cb.id.clock_seq_low = 0x05;
    for (int i = 0; i < 6; i++) cb.id.node[i] = uint8_t(6 + i);

    quor_reqid_t rid;
    bfs_bitfile_obj_handle_t bf;
    CHILD_CHECK(failures, quor_StageCallBack("/tape2", 0, 0, 0, &cb, 2, &rid, &bf) == 0);
    int32_t status = -1;
    // Status 1 means still pending. This relies on the 1.5-second stage delay; after the report
    // the same query gives 0.
    CHILD_CHECK(failures, quor_GetAsyncStatus(rid, &bf, &status) == 0 && status == 1);

    struct sockaddr_storage peer;
    int cfd = acceptOne(lfd, &peer, kEventBudgetMs);
    CHILD_CHECK(failures, cfd >= 0);
    unsigned char buf[128];
    size_t got = 0;
    // Reads until the gateway closes the connection. The buffer is larger than the 60 bytes
    // expected, so anything sent after the record would show in got.
    for (ssize_t n; cfd >= 0 && (n = read(cfd, buf + got, sizeof buf - got)) > 0;) got += size_t(n);
    if (cfd >= 0) close(cfd);
    close(lfd);
    // One bare record, no header: the callback id, retcode 0, the handle.
    CHILD_CHECK(failures, got == 60);
    // XDR order: integers are widened to four big-endian bytes, so time_mid 0x0102 becomes 00 00
    // 01 02. The six node bytes are padded to eight, and the last four bytes are the return code.
    // That is 5 * 4 + 8 + 4 = 32 bytes, and the 28 of the handle make 60.
    static const unsigned char head[32] = {
        0x12, 0x34, 0xab, 0xcd, 0, 0, 0x01, 0x02, 0, 0,   0x43, 0x03, 0, 0, 0, 0x84,
        0,    0,    0,    0x05, 6, 7, 8,    9,    10, 11, 0,    0,    0, 0, 0, 0};
    CHILD_CHECK(failures, memcmp(buf, head, sizeof head) == 0);
    unsigned char handle[28] = {0};
    memcpy(handle, bf.BfId.Bytes, QUOROID_LEN);
    // BfHash is also widened to four bytes, at 20 to 23, so its two high bytes stay zero.
    // ValidHash fills 24 to 27, highest byte first: the shifts are 24, 16, 8 and 0.
    handle[22] = uint8_t(bf.BfHash >> 8);
    handle[23] = uint8_t(bf.BfHash);
    for (int i = 0; i < 4; i++) handle[24 + i] = uint8_t(bf.ValidHash >> (24 - 8 * i));
    CHILD_CHECK(failures, memcmp(buf + 32, handle, sizeof handle) == 0);

    status = -1;
    CHILD_CHECK(failures, quor_GetAsyncStatus(rid, &bf, &status) == 0 && status == 0);
    // The data is on disk level 0 by the time the report arrives.
    quor_xfileattr_t x;
    memset(&x, 0, sizeof x);
    CHILD_CHECK(failures, quor_FileGetXAttributes("/tape2", 8, 0, &x) == 0);
    // Both bits of 0x5 must be set on the first storage level; other flags are ignored.
    CHILD_EQ(failures, x.SCAttrib[0].Flags & 0x5, 0x5);
    qelapi_FreeXAttrsLists(&x);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  auto reqs = linesWithAll(j, {"fn=0x130f", "path=/tape2 level=0 flags=0x2 callback=set"});
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(endsWith(reqs[0], " recall=VOL002")) << reqs[0];
  // The data is on disk before the report goes out.
  EXPECT_EQ(countLines(j, "stage-recalled id=1234abcd path=/tape2 volume=VOL002 retcode=0"), 1);
  EXPECT_EQ(countLines(j, "stage-callback id=1234abcd retcode=0 sent"), 1);
  EXPECT_EQ(countLines(j, "fn=0x0703"), 2);
}

TEST(FilesStageCallBack, ArgumentsAndUnknownRequests) {
  GwsimFixture gw(kFiles);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!loggedIn(gw)) return 1;
    quor_reqid_t rid;
    bfs_bitfile_obj_handle_t bf;
    memset(&rid, 0x5a, sizeof rid);
    std::string tooLong = "/" + std::string(1024, 'a');
    CHILD_CHECK(failures, quor_StageCallBack(nullptr, 0, 0, 0, nullptr, 0, &rid, &bf) == -14);
    CHILD_CHECK(failures, quor_StageCallBack("", 0, 0, 0, nullptr, 0, &rid, &bf) == -2);
    CHILD_CHECK(failures, quor_StageCallBack("/data", 0, 0, 0, nullptr, 0, nullptr, &bf) == -14);
    CHILD_CHECK(failures, quor_StageCallBack("/data", 0, 0, 0, nullptr, 0, &rid, nullptr) == -14);
    CHILD_CHECK(failures,
                quor_StageCallBack(tooLong.c_str(), 0, 0, 0, nullptr, 0, &rid, &bf) == -86);
    CHILD_CHECK(failures, quor_StageCallBack("/missing", 0, 0, 0, nullptr, 0, &rid, &bf) == -2);
    quor_reqid_t untouched;
    memset(&untouched, 0x5a, sizeof untouched);
    // Covers the six refusals together, including /missing, which was refused by the gateway: none
    // of them wrote a request id.
    CHILD_CHECK(failures, memcmp(&rid, &untouched, sizeof rid) == 0);
    // Without an address the request goes out with an all-zero one.
    CHILD_CHECK(failures, quor_StageCallBack("/data", 0, 0, 0, nullptr, 0, &rid, &bf) == 0);

    int32_t status = 7;
    CHILD_CHECK(failures, quor_GetAsyncStatus(rid, nullptr, &status) == -14);
    CHILD_CHECK(failures, quor_GetAsyncStatus(rid, &bf, nullptr) == -14);
    quor_reqid_t unknown;
    memset(&unknown, 0, sizeof unknown);
    // An id the gateway does not know is no error: it reads as 0, the same as a finished stage.
    CHILD_CHECK(failures, quor_GetAsyncStatus(unknown, &bf, &status) == 0 && status == 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // /missing and /data; the calls with bad arguments sent nothing.
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x130f"), 2);
  EXPECT_EQ(linesWithAll(gw.journalLines(), {"fn=0x130f", "path=/data", "callback=zero"}).size(),
            1u);
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x0703"), 1);
  // The report is due only after the stage delay, possibly after the child has ended, so the test
  // waits for it. Its id is zero and it ends in "none", because there was no address to send to.
  EXPECT_TRUE(gw.waitForJournal("stage-callback id=00000000 retcode=0 none"));
}

TEST(FilesStageCallBack, PendingReportsDoNotHoldUpTheGatewaysEnd) {
  GwsimFixture gw(files(600000).text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!loggedIn(gw)) return 1;
    quor_reqid_t rid;
    bfs_bitfile_obj_handle_t bf;
    int32_t status = -1;
    CHILD_CHECK(failures, quor_StageCallBack("/tape1", 0, 0, 0, nullptr, 0, &rid, &bf) == 0);
    CHILD_CHECK(failures, quor_GetAsyncStatus(rid, &bf, &status) == 0 && status == 1);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // The reports are ten minutes away: gwsim ends long before them.
  time_t before = time(nullptr);
  EXPECT_EQ(gw.stop(), 0) << gw.stderrText();
  // The limit sits far above a normal shutdown and far below the 600 seconds of the delay, so a
  // slow machine passes and a gateway that waits for its reports does not.
  EXPECT_LT(time(nullptr) - before, 60);
  EXPECT_EQ(countLines(gw.journalLines(), "stage-callback"), 0);
}

// ---- restricted peers of data connections ----

namespace {

const char kRestricted[] = R"(Restricted Addresses = {
  nomatch.example = {
    0.0.0.0/1
  }
  Default = {
    127.0.0.1
    2001:db8::/32
  }
}
)";

void writeQuorConf(const GwsimFixture& gw, const char* text) {
  // The stream is a temporary, destroyed at the end of the statement, so the file is complete on
  // disk before the child is forked.
  std::ofstream(gw.dir() + "/QUOR.conf") << text;
}

// The refusal lines of the gateway log that name this process and function.
int refusalLines(const GwsimFixture& gw, const std::string& function, const std::string& from) {
  // Must be called in the child: the log line carries the client's process id, and getpid in the
  // parent would match nothing. The doubled backslash is deliberate, as the journal shows the
  // newline as the two characters \n.
  std::string text = "prio=0x6000 select=0x2000000 text=*** Error [pid " +
                     std::to_string(getpid()) + " function " + function +
                     "] - restricted connection failed from " + from + "\\n";
  return countLines(gw.journalLines(), " log ", text);
}

}  // namespace

TEST(FilesRestrictedPeers, MoverFromAnotherAddressIsRefusedAndLogged) {
  GwsimFixture gw(kFiles);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  writeQuorConf(gw, kRestricted);
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!loggedIn(gw)) return 1;
    int port = 0;
    int lfd = listenOn(AF_INET, "127.0.0.1", &port);
    if (lfd < 0) return 1;
    // The refused address comes first, so the second round also shows that a refusal does not
    // affect the next peer.
    for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
      int mover = connectFrom(from, port);
      CHILD_CHECK(failures, mover >= 0);
      struct sockaddr_storage peer;
      int fd = acceptOne(lfd, &peer, kEventBudgetMs);
      CHILD_CHECK(failures, fd >= 0);
      int allowed = quorex_IsConnectionAllowed(&peer, 1, "mover_accept");
      CHILD_CHECK(failures, allowed == (strcmp(from, "127.0.0.1") == 0 ? 1 : 0));
      if (fd >= 0) close(fd);
      if (mover >= 0) close(mover);
    }
    close(lfd);
    // Waits for the log line to reach the journal before counting; counting at once could run
    // ahead of it.
    CHILD_CHECK(failures, gw.waitForJournal("restricted connection failed from 127.0.0.2"));
    CHILD_CHECK(failures, refusalLines(gw, "mover_accept", "127.0.0.2") == 1);
    CHILD_CHECK(failures, refusalLines(gw, "mover_accept", "127.0.0.1") == 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // A refusal is never printed locally.
  EXPECT_EQ(r.stderrText.find("restricted connection failed"), std::string::npos);
  // Counts refusals from any function or process, which the exact match in the child would miss.
  EXPECT_EQ(countLines(gw.journalLines(), "restricted connection failed"), 1);
}

TEST(FilesRestrictedPeers, MappedIPv4PeerIsComparedWithTheIPv4Entries) {
  GwsimFixture gw(kFiles);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  writeQuorConf(gw, kRestricted);
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!loggedIn(gw)) return 1;
    int port = 0;
    int lfd = listenOn(AF_INET6, "::", &port);
    if (lfd < 0) {
      // A skip raised in the child would not reach the test's own result, so the child leaves this
      // line on stderr and ends with 0; the parent looks for it and skips.
      fprintf(stderr, "no IPv6 listener here\n");
      return 0;
    }
    for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
      int mover = connectFrom(from, port);
      CHILD_CHECK(failures, mover >= 0);
      struct sockaddr_storage peer;
      int fd = acceptOne(lfd, &peer, kEventBudgetMs);
      // The family check makes sure the peer really arrived in mapped form; otherwise this would
      // only repeat the IPv4 test.
      CHILD_CHECK(failures, fd >= 0 && peer.ss_family == AF_INET6);
      int allowed = quorex_IsConnectionAllowed(&peer, 1, "mover_accept6");
      CHILD_CHECK(failures, allowed == (strcmp(from, "127.0.0.1") == 0 ? 1 : 0));
      if (fd >= 0) close(fd);
      if (mover >= 0) close(mover);
    }
    close(lfd);
    // The comparison uses the IPv4 part, but the log names the peer as it was accepted, with the
    // ::ffff: prefix.
    CHILD_CHECK(failures, gw.waitForJournal("restricted connection failed from ::ffff:127.0.0.2"));
    CHILD_CHECK(failures, refusalLines(gw, "mover_accept6", "::ffff:127.0.0.2") == 1);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  if (r.stderrText.find("no IPv6 listener here") != std::string::npos)
    GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_EQ(countLines(gw.journalLines(), "restricted connection failed"), 1);
}
