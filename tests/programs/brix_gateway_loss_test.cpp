// A gateway lost in the middle of brix's own transfers, the real brix
// against a gwsim that is killed (SIGKILL) or stopped (SIGSTOP, after
// which the user ends brix): what was there before stays whole under its
// own name, and nothing cut short takes a name of its own. An extract of a
// stored archive keeps the local file a member would have replaced; a
// create into the store or onto the gateway's disk keeps the archive and
// index it would have replaced, and they still list and extract.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brix_session.h"
#include "event_wait.h"
#include "gwsim_config.h"

namespace {

// Every list request is slowed, so that a transfer of a few MiB lasts long
// enough to be cut in its middle. With lfx the gateway serves its own disk.
GwsimConfig lossConfig(bool lfx) {
  GwsimConfig c;
  c.dir("/home");
  c.dir("/home/alice").set("Uid", 1001).set("Gid", 100);
  c.movers().set("MaxRequest", 65536);
  c.fault("Delay", "0x0500 0x1207 * 20").fault("Delay", "0x0500 0x1701 * 20");
  if (lfx) c.section("Lfx").set("Root", "@DIR@/lfx");
  return c;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> v;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) v.push_back(e->d_name);
    closedir(d);
  }
  std::sort(v.begin(), v.end());
  return v;
}

uint64_t bytesIn(const std::string& dir) {
  uint64_t n = 0;
  for (const std::string& name : names(dir)) {
    struct stat st;
    if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) n += uint64_t(st.st_blocks) * 512;
  }
  return n;
}

std::string noise(size_t n) {
  std::string s;
  s.reserve(n);
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s.push_back(char(x));
  }
  return s;
}

// How the gateway goes away, and how the user then ends brix: SIGTERM, or
// a forced shutdown (SIGUSR1) whose grace period runs out, or one during
// which the gateway comes back.
enum lossKind { kKilled, kStoppedThenTerm, kStoppedThenForcedShutdown, kStoppedForcedShutdownBack };

struct lossCase {
  const char* name;
  lossKind kind;
  bool oldFile;  // extract: a file stands where the member goes
};

struct Loss {
  explicit Loss(bool onLfx = false) : s(lossConfig(onLfx)) {
    if (!onLfx) return;
    mkdir((s.gw.dir() + "/lfx").c_str(), 0755);
    mkdir((s.gw.dir() + "/lfx/home").c_str(), 0755);
    mkdir(lfx("").c_str(), 0755);
    if (chown(lfx("").c_str(), 1001, 100) != 0) ADD_FAILURE() << "chown";
  }
  BrixSession s;
  std::string stored(const std::string& name) const { return s.gw.rootDir() + "/home/alice/" + name; }
  std::string lfx(const std::string& name) const {
    return s.gw.dir() + "/lfx/home/alice" + (name.empty() ? "" : "/" + name);
  }
  // Waits until count more list requests of function fn came in since mark.
  bool awaitRequests(const std::string& fn, size_t mark, size_t count) {
    return waitUntil([&] {
      std::vector<std::string> lines = s.gw.journalLines();
      size_t seen = 0;
      for (size_t k = mark; k < lines.size(); k++) seen += has(lines[k], "fn=" + fn) ? 1 : 0;
      return seen >= count;
    }, kEventBudgetMs, 5);
  }
  // Takes the gateway away from the running brix as c says, and waits for it.
  BrixResult cut(const lossCase& c, BrixRunning& run) {
    if (c.kind == kKilled) {
      s.gw.killHard();
    } else {
      EXPECT_TRUE(s.gw.pause());
      // brix waits on the stopped gateway when the signal comes.
      EXPECT_TRUE(waitUntil([&] { return allThreadsIn(run.pid, 'S'); }));
      int sig = c.kind == kStoppedThenTerm ? SIGTERM : SIGUSR1;
      kill(run.pid, sig);
      if (c.kind == kStoppedForcedShutdownBack) {
        // Back once the shutdown has begun: its signal thread took the signal.
        EXPECT_TRUE(waitUntil([&] { return signalTaken(run.pid, sig); }));
        s.gw.resume();
      }
    }
    BrixResult r = s.finish(run);
    if (c.kind != kKilled) s.gw.resume();
    return r;
  }
  // The gateway back on a new port, for a killed one.
  void revive() {
    ASSERT_TRUE(s.gw.restart());
    s.env["QUOR_SERVER_HOST"] = "127.0.0.1/" + std::to_string(s.gw.port());
  }
};

const lossCase kCases[] = {
    {"killed, over a file", kKilled, true},
    {"killed, a new file", kKilled, false},
    {"stopped, then SIGTERM to brix", kStoppedThenTerm, true},
    {"stopped, then SIGTERM to brix, a new file", kStoppedThenTerm, false},
    {"stopped, then a forced shutdown", kStoppedThenForcedShutdown, true},
};

}  // namespace

// An extract of a stored archive whose gateway goes away inside a member:
// the file that stood at the member's path keeps its bytes under its name,
// a member that had no file there leaves none, no temporary stays, and
// the run names the member it did not finish.
TEST(BrixGatewayLoss, ExtractKeepsTheFileAMemberWouldReplace) {
  const std::string big = noise(3 << 20);
  for (const lossCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Loss t;
    ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
    writeFileAt(t.s.work + "/p/big", big);
    writeFileAt(t.s.work + "/p/small", "small\n");
    BrixResult r = t.s.run({"-c", "-f", "/home/alice/a.tar", "p"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string out = t.s.work + "/out";
    if (c.oldFile) writeFileAt(out + "/p/big", "the old big file\n");
    mkdir(out.c_str(), 0755);
    t.s.cwd = out;
    t.s.env["QUOR_TEST_TIMESCALE"] = "10";  // a forced shutdown's grace period of 3 s
    size_t mark = t.s.gw.journalLines().size();
    BrixRunning run = t.s.start({"-x", "-f", "/home/alice/a.tar"});
    ASSERT_TRUE(t.awaitRequests("0x1207", mark, 6));
    r = t.cut(c, run);
    int want = c.kind == kKilled ? 72 : c.kind == kStoppedThenTerm ? 128 + SIGTERM : 128 + SIGKILL;
    EXPECT_EQ(r.status, want) << r.out << r.err;
    if (c.kind == kKilled) {
      EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED\n")) << r.out;
    }
    EXPECT_TRUE(has(r.err, "ERROR: Extract of p/big stopped")) << r.err;
    EXPECT_EQ(has(r.err, "its partial copy was removed and the file there before is kept\n"), c.oldFile) << r.err;
    if (c.oldFile)
      EXPECT_EQ(slurp(out + "/p/big"), "the old big file\n");
    else
      EXPECT_FALSE(exists(out + "/p/big"));
    EXPECT_EQ(names(out + "/p"), (c.oldFile ? std::vector<std::string>{"big"} : std::vector<std::string>{}));
  }
}

// An extract killed (kill -9) inside a member, its gateway stopped so that
// the member cannot end first: nothing under the member's name looks
// whole (a new member has no file, an old file keeps its bytes), only a
// temporary named as every temporary is, which the next extract of that
// member removes as it restores it.
TEST(BrixGatewayLoss, ExtractKilledInsideAMemberLeavesNothingThatLooksWhole) {
  const std::string big = noise(4 << 20);
  for (bool oldFile : {false, true}) {
    SCOPED_TRACE(oldFile ? "over a file" : "a new file");
    Loss t;
    ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
    writeFileAt(t.s.work + "/p/big", big);
    writeFileAt(t.s.work + "/p/small", "small\n");
    BrixResult r = t.s.run({"-c", "-f", "/home/alice/a.tar", "p"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string out = t.s.work + "/out";
    const std::string oldBytes = "the old big file\n";
    if (oldFile) writeFileAt(out + "/p/big", oldBytes);
    mkdir(out.c_str(), 0755);
    t.s.cwd = out;
    BrixRunning run = t.s.start({"-x", "-f", "/home/alice/a.tar"});
    // The member's bytes begin to land beside its name.
    auto others = [&] {
      std::vector<std::string> v;
      for (const std::string& n : names(out + "/p"))
        if (n != "small" && n != "big") v.push_back(n);
      return v;
    };
    ASSERT_TRUE(waitUntil([&] {
      for (const std::string& n : names(out + "/p")) {
        struct stat st;
        if (n != "small" && (n != "big" || !oldFile) && lstat((out + "/p/" + n).c_str(), &st) == 0 && st.st_size > 0)
          return true;
      }
      return false;
    }, kEventBudgetMs, 1));
    ASSERT_TRUE(t.s.gw.pause());
    EXPECT_TRUE(waitUntil([&] { return allThreadsIn(run.pid, 'S'); }));
    kill(run.pid, SIGKILL);
    r = t.s.finish(run);
    t.s.gw.resume();
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
    if (oldFile)
      EXPECT_EQ(slurp(out + "/p/big"), oldBytes);
    else
      EXPECT_FALSE(exists(out + "/p/big")) << "a member cut short under its own name";
    std::vector<std::string> left = others();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(".brix-", 0), 0u) << left[0];
    EXPECT_NE(left[0].find(".big"), std::string::npos) << "names its member: " << left[0];

    r = t.s.run({"-x", "-f", "/home/alice/a.tar"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(slurp(out + "/p/big") == big);
    EXPECT_EQ(names(out + "/p"), (std::vector<std::string>{"big", "small"})) << "the killed run's temporary goes";
    t.s.cwd.clear();
  }
}

// A create into the store over an archive of the same name whose gateway
// goes away in the middle of the archive's data: the old archive and index
// keep their bytes and names; after a forced shutdown with the gateway back
// nothing of the new ones stays; the old archive still lists and extracts.
TEST(BrixGatewayLoss, CreateKeepsTheArchiveItWouldReplace) {
  const std::string big = noise(3 << 20);
  const lossCase cases[] = {
      {"killed", kKilled, true},
      {"stopped, then SIGTERM to brix", kStoppedThenTerm, true},
      {"stopped, then a forced shutdown while it comes back", kStoppedForcedShutdownBack, true},
  };
  for (const lossCase& c : cases) {
    SCOPED_TRACE(c.name);
    Loss t;
    ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
    writeFileAt(t.s.work + "/v1/kept", "the first version\n");
    BrixResult r = t.s.run({"-c", "-f", "/home/alice/a.tar", "v1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string archive = slurp(t.stored("a.tar")), index = slurp(t.stored("a.tar.idx"));
    ASSERT_FALSE(index.empty());
    writeFileAt(t.s.work + "/v2/big", big);
    // With the gateway back, the clean-up gets the whole grace period: an
    // instrumented brix on a loaded machine may need more than a tenth.
    t.s.env["QUOR_TEST_TIMESCALE"] = c.kind == kStoppedForcedShutdownBack ? "1" : "10";
    size_t mark = t.s.gw.journalLines().size();
    BrixRunning run = t.s.start({"-c", "-f", "/home/alice/a.tar", "v2"});
    ASSERT_TRUE(t.awaitRequests("0x1701", mark, 6));
    r = t.cut(c, run);
    int want = c.kind == kStoppedThenTerm ? 128 + SIGTERM : 72;
    EXPECT_EQ(r.status, want) << r.out << r.err;
    if (c.kind != kStoppedThenTerm) {
      EXPECT_TRUE(has(r.out, "INFO: Archive file /home/alice/a.tar and its Index File /home/alice/a.tar.idx are "
                             "left as they were\n"))
          << r.out << r.err;
    }
    EXPECT_EQ(slurp(t.stored("a.tar")), archive);
    EXPECT_EQ(slurp(t.stored("a.tar.idx")), index);
    if (c.kind == kStoppedForcedShutdownBack) {
      EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED DUE TO FORCED SHUTDOWN\n")) << r.out;
      EXPECT_EQ(names(t.stored("")), (std::vector<std::string>{"a.tar", "a.tar.idx"}));
    }
    if (c.kind == kKilled) t.revive();
    t.s.env["QUOR_TEST_TIMESCALE"] = "1000";
    r = t.s.run({"-t", "-f", "/home/alice/a.tar"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "  v1/kept\n")) << r.out;
    std::string out = t.s.work + "/out";
    mkdir(out.c_str(), 0755);
    t.s.cwd = out;
    r = t.s.run({"-x", "-f", "/home/alice/a.tar"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(slurp(out + "/v1/kept"), "the first version\n");
    t.s.cwd.clear();
  }
}

// The same on the gateway host's own disk (lfx): a gateway killed while
// the new archive's bytes flow leaves the old archive and index as they
// were.
TEST(BrixGatewayLoss, LfxCreateKeepsTheArchiveItWouldReplace) {
  Loss t(true);
  ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
  writeFileAt(t.s.work + "/v1/kept", "the first version\n");
  t.s.env["QUOR_TEST_TIMESCALE"] = "20";
  BrixResult r = t.s.run({"-c", "-f", "/home/alice/a.tar", "v1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string archive = slurp(t.lfx("a.tar")), index = slurp(t.lfx("a.tar.idx"));
  ASSERT_FALSE(archive.empty());
  // Large enough that the direct data connection is still busy when the
  // gateway dies.
  writeFileAt(t.s.work + "/v2/huge", noise(size_t(192) << 20));
  uint64_t before = bytesIn(t.lfx(""));
  BrixRunning run = t.s.start({"-c", "-f", "/home/alice/a.tar", "v2"});
  ASSERT_TRUE(waitUntil([&] { return bytesIn(t.lfx("")) > before + (4u << 20); }, kEventBudgetMs, 1));
  t.s.gw.killHard();
  r = t.s.finish(run);
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED\n")) << r.out << r.err;
  EXPECT_EQ(slurp(t.lfx("a.tar")), archive);
  EXPECT_EQ(slurp(t.lfx("a.tar.idx")), index);
}
