// brix's status FIFO, its SIGUSR2 state dump and its SIGUSR1 forced
// shutdown, on the real binary against gwsim.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brix_session.h"
#include "event_wait.h"
#include "journal_text.h"

namespace {

// Reads fd into acc until it holds text; false after timeoutMs.
bool waitForText(int fd, std::string& acc, const std::string& text, int timeoutMs = kEventBudgetMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (acc.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, int(left.count()));
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) return acc.find(text) != std::string::npos;
    acc.append(buf, size_t(got));
  }
  return true;
}

std::vector<std::string> splitRecords(const std::string& s) {
  std::vector<std::string> v;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++)
    if (s[i] == '\0') {
      v.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return v;
}

void makeTree(const std::string& root, int files, size_t size) {
  for (int i = 0; i < files; i++)
    writeFileAt(root + "/d" + std::to_string(i % 13) + "/f" + std::to_string(i), std::string(size, char('a' + i % 26)));
}

}  // namespace

TEST(BrixStatus, FifoLinesAndHeartbeats) {
  BrixSession s;
  ASSERT_TRUE(s.ready());
  makeTree(s.work + "/tree", 300, 100);
  std::string fifo = s.work + "/status";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The member names come through a FIFO held open until a heartbeat has
  // come, so the run lasts past one interval however fast it would be.
  std::string list = s.work + "/names";
  ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
  int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  // Keep the FIFO open for writing too, so it never reads as ended early;
  // once brix is gone, closing it lets the reader read to the end.
  int keep = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  std::mutex held;
  std::string records;
  std::atomic<bool> heartbeat{false};
  std::thread reader([&] {
    for (;;) {
      struct pollfd p = {rd, POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
      char buf[4096];
      ssize_t n = read(rd, buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return;
      std::lock_guard<std::mutex> g(held);
      records.append(buf, size_t(n));
      if (records.find(" HEARTBEAT\n") != std::string::npos) heartbeat = true;
    }
  });
  s.env["QUOR_TEST_TIMESCALE"] = "100";  // heartbeats every 10 ms
  BrixRunning run = s.start({"-c", "-E", "-N", fifo, "-H", "msg_interval=1", "-f", s.work + "/a.tar", "-L", list});
  int w = openFifoForBrix(run.pid, list);
  EXPECT_GE(w, 0);
  EXPECT_TRUE(waitUntil([&] { return heartbeat.load(); }));
  const std::string names = "tree\n";
  if (w >= 0) {
    EXPECT_EQ(write(w, names.data(), names.size()), ssize_t(names.size()));
    close(w);
  }
  BrixResult r = s.finish(run);
  close(keep);
  reader.join();
  close(rd);
  ASSERT_EQ(r.status, 0) << r.err;
  // Each record is one line followed by its NUL.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), '\0');
  std::vector<std::string> lines = splitRecords(records);
  ASSERT_GE(lines.size(), 2u);
  for (const std::string& l : lines) EXPECT_EQ(l.back(), '\n') << l;
  std::string pid = lines.front().substr(0, lines.front().find(' '));
  EXPECT_EQ(lines.front(), pid + " OPEN_CONNECTION Open logging\n");
  EXPECT_EQ(lines.back(), pid + " SHUTDOWN SHUTTING DOWN\n");
  EXPECT_GE(countText(records, " HEARTBEAT\n"), 1) << records;
  // Every line names the phase the run was in; phases only move forward.
  const std::vector<std::string> order = {"OPEN_CONNECTION", "GEN_FILELIST", "CREATE-WRITE_ARCHIVE",
                                          "CREATE-COPY_INDEX", "SHUTDOWN"};
  size_t at = 0;
  for (const std::string& l : lines) {
    std::string phase = l.substr(pid.size() + 1, l.find(' ', pid.size() + 1) - pid.size() - 1);
    size_t k = at;
    while (k < order.size() && order[k] != phase) k++;
    ASSERT_LT(k, order.size()) << "phase out of order: " << l << records;
    at = k;
  }
  for (const std::string& l : lines) EXPECT_EQ(l.rfind(pid + " ", 0), 0u) << l;

  // No reader: the option is dropped with a warning and the run goes on.
  r = s.run({"-c", "-E", "-N", fifo, "-f", s.work + "/b.tar", "tree"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("WARNING: Cannot open FIFO '" + fifo + "' for writing (no process is reading it). -N option disabled"),
            std::string::npos) << r.err;
  r = s.run({"-c", "-E", "-N", s.work + "/a.tar", "-f", s.work + "/b.tar", "tree"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Not a FIFO-type file"), std::string::npos);
}

// A run held while it reads its list file: SIGUSR2 dumps the state, SIGUSR1
// forces a shutdown that ends the wait for the list; nothing is left behind.
TEST(BrixStatus, StateDumpAndShutdownDuringTheMemberList) {
  BrixSession s;
  ASSERT_TRUE(s.ready());
  makeTree(s.work + "/tree", 20, 10);
  writeFileAt(s.home + "/.brixrc", "statefile STDERR\n");
  std::string list = s.work + "/names";
  ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
  s.env["QUOR_TEST_TIMESCALE"] = "1";  // the full grace period: the run must end by itself
  BrixRunning run = s.start({"-c", "-E", "-d", "1", "-f", s.work + "/a.tar", "-L", list});
  int w = openFifoForBrix(run.pid, list);
  ASSERT_GE(w, 0);
  std::string err;
  kill(run.pid, SIGUSR2);
  ASSERT_TRUE(waitForText(run.errFd, err, "Current program phase")) << err;
  EXPECT_NE(err.find("+++++++++++++++++++++++++++++++++++++\n"), std::string::npos);
  EXPECT_NE(err.find(" State Dump Action=CREATE\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Current program phase ........... GEN_FILELIST (4)\n"), std::string::npos) << err;
  kill(run.pid, SIGUSR2);
  std::string second;
  ASSERT_TRUE(waitForText(run.errFd, second, "Current program phase")) << second;
  err += second;
  kill(run.pid, SIGUSR1);
  ASSERT_TRUE(waitForText(run.errFd, err, "caught signal SIGUSR1")) << err;
  // The read of the list is cut short: the run ends while the list's
  // writer is still there, inside the grace period (after it, brix kills
  // itself: 137).
  BrixResult r = s.finish(run);
  close(w);
  r.err = err + r.err;
  EXPECT_EQ(r.status, 72) << r.err;
  EXPECT_NE(r.out.find("BRIX: BRIX FAILED DUE TO FORCED SHUTDOWN\n"), std::string::npos) << r.out;
  EXPECT_EQ(countText(r.err, "State Dump Action="), 2);
  EXPECT_TRUE(s.leftoverTempFiles().empty());
  struct stat st;
  EXPECT_NE(stat((s.work + "/a.tar").c_str(), &st), 0);
  EXPECT_NE(stat((s.work + "/a.tar.idx").c_str(), &st), 0);
}

// A shutdown while the archive is being written: the writer stops between
// members and the run cleans up its temporary files.
TEST(BrixStatus, ShutdownDuringTheTransfer) {
  BrixSession s;
  ASSERT_TRUE(s.ready());
  makeTree(s.work + "/tree", 200, 20000);
  s.env["QUOR_TEST_TIMESCALE"] = "1";
  BrixRunning run = s.start({"-c", "-E", "-d", "1", "-S", "512k", "-f", "-", "-I", s.work + "/p.idx", "tree"});
  // The archive comes on standard output; nobody reads it yet, so the
  // writer soon waits on a full pipe.
  struct pollfd p = {run.outFd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kEventBudgetMs), 1);
  // Meanwhile the temporary index and consistency files are the user's alone.
  std::vector<std::string> temps;
  EXPECT_TRUE(waitUntil([&] { return !(temps = s.leftoverTempFiles()).empty(); }));
  for (const std::string& t : temps) {
    struct stat ts;
    ASSERT_EQ(stat(t.c_str(), &ts), 0) << t;
    EXPECT_EQ(ts.st_mode & 07777, 0600u) << t;
  }
  kill(run.pid, SIGUSR1);
  std::string err;
  ASSERT_TRUE(waitForText(run.errFd, err, "caught signal SIGUSR1")) << err;
  BrixResult r = s.finish(run);
  r.err = err + r.err;
  EXPECT_EQ(r.status, 72) << r.err;
  // A piped create prints on standard error.
  EXPECT_NE(r.err.find("BRIX: BRIX FAILED DUE TO FORCED SHUTDOWN\n"), std::string::npos) << r.err;
  EXPECT_LT(r.out.size(), size_t(200 * 20000));
  EXPECT_TRUE(s.leftoverTempFiles().empty());
  struct stat st;
  EXPECT_NE(stat((s.work + "/p.idx").c_str(), &st), 0);
}

// The time an archive in the store took to open reaches the FIFO at once,
// not left for the status thread (10 s away here), which the next line
// would have replaced.
TEST(BrixStatus, ArchiveOpenTimeArrives) {
  BrixSession s(brixStoreConfig());
  ASSERT_TRUE(s.ready());
  makeTree(s.work + "/tree", 3, 100);
  ASSERT_EQ(s.run({"-c", "-f", "/home/alice/a.tar", "tree"}).status, 0);
  std::string fifo = s.work + "/status";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  std::string out = s.work + "/out";
  mkdir(out.c_str(), 0755);
  s.cwd = out;
  s.env["QUOR_TEST_TIMESCALE"] = "1";
  BrixResult r = s.run({"-x", "-N", fifo, "-f", "/home/alice/a.tar"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string records;
  char buf[4096];
  for (ssize_t n; (n = read(rd, buf, sizeof buf)) > 0;) records.append(buf, size_t(n));
  close(rd);
  EXPECT_NE(records.find(" EXTRACT-READ_ARCHIVE ArchiveFile Open Time "), std::string::npos) << records;
  EXPECT_NE(records.find(" SHUTDOWN SHUTTING DOWN\n"), std::string::npos) << records;
}
