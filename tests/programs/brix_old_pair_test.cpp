// An archive and its index already in place, in each place an archive lives
// (a local file, the store, the gateway host's own disk), stay as they were
// until a new pair is whole: a create stopped by SIGUSR1 or killed, and an
// index sent back or rebuilt whose copy fails, leave them. And -H rmlocal
// removes in every place what it archived, and says so in its closing line
// and exit code when it cannot. GNU tar reads every archive left.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brix_session.h"
#include "event_wait.h"
#include "program_run.h"

namespace {

enum Place { LOCAL, STORE, LFX };

const char* placeName(Place p) { return p == LOCAL ? "local" : p == STORE ? "store" : "lfx"; }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

GwsimConfig placeConfig(Place p, const std::string& lfxLines) {
  GwsimConfig c = p == STORE ? brixStoreConfig() : GwsimConfig();
  if (p == LFX) c.section("Lfx").set("Root", "@DIR@/lfx").set("AcceptMs", 3000).set("IdleMs", 5000).lines(lfxLines);
  return c;
}

// A brix session whose archive "a.tar" lives in one place.
struct PlaceSession {
  PlaceSession(Place p, const std::vector<std::string>& faults = {}, const std::string& lfxLines = "")
      : place(p), s(withFaults(placeConfig(p, lfxLines), faults), p == LFX ? "Home = /home/alice" : "") {
    if (p == LFX) {
      for (const char* d : {"/lfx", "/lfx/home", "/lfx/home/alice"}) mkdir((s.gw.dir() + d).c_str(), 0755);
      if (chown((s.gw.dir() + "/lfx/home/alice").c_str(), 1001, 100) != 0) ADD_FAILURE() << "chown";
      s.env["QUOR_TEST_TIMESCALE"] = "20";
    }
  }
  // "KIND ARGS" is a gateway fault rule; "Movers KIND ARGS" a movers' rule.
  static GwsimConfig withFaults(GwsimConfig c, const std::vector<std::string>& faults) {
    for (std::string f : faults) {
      bool movers = f.rfind("Movers ", 0) == 0;
      if (movers) f = f.substr(7);
      std::string kind = f.substr(0, f.find(' ')), args = f.substr(f.find(' ') + 1);
      if (movers)
        c.movers().set(kind, args);
      else
        c.fault(kind, args);
    }
    return c;
  }
  Place place;
  BrixSession s;

  // -f NAME (with -E for a local archive) and the rest.
  std::vector<std::string> args(const std::vector<std::string>& op, const std::vector<std::string>& rest = {},
                                const std::string& name = "a.tar") const {
    std::vector<std::string> a = op;
    if (place == LOCAL) a.push_back("-E");
    a.push_back("-f");
    a.push_back(place == LOCAL ? s.work + "/" + name : "/home/alice/" + name);
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  }
  // Where the test finds a file of the archive's directory.
  std::string dir() const {
    return place == LOCAL ? s.work : place == STORE ? s.gw.rootDir() + "/home/alice" : s.gw.dir() + "/lfx/home/alice";
  }
  std::string onDisk(const std::string& name) const { return dir() + "/" + name; }
  // Puts bytes there as the user's own file.
  void put(const std::string& name, const std::string& bytes) const {
    writeFileAt(onDisk(name), bytes);
    if (place != LOCAL && chown(onDisk(name).c_str(), 1001, 100) != 0) ADD_FAILURE() << "chown " << name;
  }
  // Names in the archive's directory that begin with ".brix-": temporaries.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    if (DIR* d = opendir(dir().c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind(".brix-", 0) == 0) found.push_back(e->d_name);
      closedir(d);
    }
    for (const std::string& f : s.leftoverTempFiles()) found.push_back(f);
    return found;
  }
};

// The archive and index a session left, as bytes.
struct Pair {
  std::string archive, index;
};

// Makes the pair of "old" (three files) in a session of its own, and
// returns it with the number of gateway log messages that run sent up to
// and including its transfer record.
// With deleted, that member is soft-deleted afterwards.
Pair makeOldPair(Place p, int* logsToRecord, const std::string& deleted = "") {
  PlaceSession maker(p);
  EXPECT_TRUE(maker.s.ready()) << maker.s.gw.stderrText();
  for (const char* f : {"old/one", "old/two", "old/three"}) writeFileAt(maker.s.work + "/" + f, std::string(700, *f));
  BrixResult r = maker.s.run(maker.args({"-c"}, {"old"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  if (!deleted.empty()) {
    BrixResult d = maker.s.run(maker.args({"-D"}, {deleted}));
    EXPECT_EQ(d.status, 0) << d.out << d.err;
  }
  int logs = 0;
  *logsToRecord = 0;
  for (const std::string& l : maker.s.gw.journalLines()) {
    if (l.find(" log subsys=") == std::string::npos) continue;
    logs++;
    if (l.find("?create?") != std::string::npos && *logsToRecord == 0) *logsToRecord = logs;
  }
  EXPECT_GT(*logsToRecord, 0);
  return {slurp(maker.onDisk("a.tar")), slurp(maker.onDisk("a.tar.idx"))};
}

// The old pair is there, byte for byte, GNU tar reads the archive and brix
// lists it from its index.
void expectOldPair(const PlaceSession& t, const Pair& old) {
  EXPECT_TRUE(slurp(t.onDisk("a.tar")) == old.archive) << "the old archive changed";
  EXPECT_TRUE(slurp(t.onDisk("a.tar.idx")) == old.index) << "the old index changed";
  std::string out;
  EXPECT_EQ(shellRun("tar -tf " + t.onDisk("a.tar") + " 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("old/two"), std::string::npos) << out;
}

bool holdsOpen(pid_t pid, const std::string& path) {
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  bool held = false;
  if (DIR* d = opendir(fdDir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[4096];
      ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, size_t(n)) == path) held = true;
    }
    closedir(d);
  }
  return held;
}

// The members new/a and new/z of a create's list, z larger than the
// members a local archive reads in batches, so that it is opened on its own.
std::string makeNewMembers(const PlaceSession& t) {
  writeFileAt(t.s.work + "/new/a", "new a\n");
  std::string z = t.s.work + "/new/z";
  writeFileAt(z, std::string(300 * 1024, 'z'));
  return z;
}

// A create started with its names in the FIFO list, which the test writes
// through w once brix reads it.
struct ListedRun {
  BrixRunning run;
  int w = -1;
  int fifo = -1;  // the writer of a FIFO member, which sends nothing
  ~ListedRun() {
    if (w >= 0) close(w);
    if (fifo >= 0) close(fifo);
  }
};

void startListed(PlaceSession& t, ListedRun* lr) {
  std::string list = t.s.work + "/names";
  ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
  lr->run = t.s.start(t.args({"-c"}, {"-L", list}));
  lr->w = openFifoForBrix(lr->run.pid, list);
  ASSERT_GE(lr->w, 0);
}

// Lists new/a and new/z, then puts a FIFO in z's place: the create waits
// inside that member until it ends.
void holdInsideAMember(PlaceSession& t, ListedRun* lr, const std::string& z) {
  std::string list = t.s.work + "/names";
  std::string names = "new/a\nnew/z\n";
  ASSERT_EQ(write(lr->w, names.data(), names.size()), ssize_t(names.size()));
  ASSERT_TRUE(listFifoDrained(lr->run.pid, lr->w, list));
  ASSERT_EQ(unlink(z.c_str()), 0);
  ASSERT_EQ(mkfifo(z.c_str(), 0600), 0);
  lr->fifo = open(z.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(lr->fifo, 0);
  close(lr->w);
  lr->w = -1;
  ASSERT_TRUE(waitUntil([&] { return holdsOpen(lr->run.pid, z); }));
}

enum Moment { MEMBER_LIST, MID_TRANSFER, AT_THE_END, MOVERS_LATE };

}  // namespace

// SIGUSR1 while a create over an existing pair builds its member list,
// while it waits inside a member (a FIFO that took a listed file's place;
// in the store also before its movers have connected), and once the whole
// archive is sent (held in the gateway log's answer to its transfer
// record): the run ends FAILED DUE TO FORCED SHUTDOWN, the old pair is as
// it was and nothing of the new one is left.
TEST(BrixOldPair, ForcedShutdownLeavesTheOldPair) {
  for (Place p : {LOCAL, STORE, LFX}) {
    for (Moment m : {MEMBER_LIST, MID_TRANSFER, AT_THE_END, MOVERS_LATE}) {
      if (m == MOVERS_LATE && p != STORE) continue;
      SCOPED_TRACE(std::string(placeName(p)) + (m == MEMBER_LIST    ? ", member list"
                                                : m == MID_TRANSFER ? ", mid-transfer"
                                                : m == MOVERS_LATE  ? ", mid-transfer, movers not yet connected"
                                                                    : ", at the end"));
      int logsToRecord = 0;
      Pair old = makeOldPair(p, &logsToRecord);
      std::vector<std::string> faults;
      if (m == AT_THE_END) faults.push_back("Delay 0x0700 0x0101 " + std::to_string(logsToRecord) + " 3000");
      // Movers that connect once the run has stopped accepting (3 s is
      // after it reaches the member unless the machine is very slow) must
      // be refused, not left to their own timeout (longer than the grace)
      // while the gateway holds its reply.
      if (m == MOVERS_LATE) faults.push_back("Movers ConnectLate write 1 3000");
      PlaceSession t(p, faults);
      ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
      // A grace period of 10 s: the run must end by itself well before it.
      t.s.env["QUOR_TEST_TIMESCALE"] = "3";
      t.put("a.tar", old.archive);
      t.put("a.tar.idx", old.index);
      std::string z = makeNewMembers(t);
      ListedRun lr;
      if (m == AT_THE_END) {
        lr.run = t.s.start(t.args({"-c"}, {"new"}));
        ASSERT_TRUE(t.s.gw.waitForJournal("?create?"));
      } else {
        ASSERT_NO_FATAL_FAILURE(startListed(t, &lr));
      }
      if (m == MID_TRANSFER || m == MOVERS_LATE) {
        ASSERT_NO_FATAL_FAILURE(holdInsideAMember(t, &lr, z));
      }
      kill(lr.run.pid, SIGUSR1);
      BrixResult r = t.s.finish(lr.run);
      EXPECT_EQ(r.status, 72) << r.out << r.err;
      EXPECT_NE(r.out.find("BRIX: BRIX FAILED DUE TO FORCED SHUTDOWN\n"), std::string::npos) << r.out << r.err;
      expectOldPair(t, old);
      for (const std::string& f : t.temporaries()) {
        ADD_FAILURE() << "left behind: " << f;
      }
      BrixResult listed = t.s.run(t.args({"-t"}));
      EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
      EXPECT_NE(listed.out.find("old/three"), std::string::npos) << listed.out;
    }
  }
}

// A local create killed inside a member leaves the old archive and index
// whole. One that completes replaces a plain archive keeping its mode,
// writes the file a symbolic link names (the link stays), and writes a file
// that has a second link, or is another user's, in place, so that both
// names see the new archive and the file keeps its owner; written in place,
// it says so.
TEST(BrixOldPair, LocalCreateReplacesTheOldPairOnlyWhole) {
  int logs = 0;
  Pair old = makeOldPair(LOCAL, &logs);
  {
    SCOPED_TRACE("killed inside a member");
    PlaceSession t(LOCAL);
    ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
    t.put("a.tar", old.archive);
    t.put("a.tar.idx", old.index);
    std::string z = makeNewMembers(t);
    ListedRun lr;
    ASSERT_NO_FATAL_FAILURE(startListed(t, &lr));
    ASSERT_NO_FATAL_FAILURE(holdInsideAMember(t, &lr, z));
    kill(lr.run.pid, SIGKILL);
    BrixResult r = t.s.finish(lr.run);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    expectOldPair(t, old);
  }
  const struct {
    const char* name;
    const char* real;   // the file the new archive must be in
    const char* other;  // a second link to it, or a symbolic link naming it
    bool symbolic;
    const char* inPlace;  // why it is written in place, when it is
  } cases[] = {
      {"plain file", "a.tar", nullptr, false, nullptr},
      {"symbolic link", "real.tar", "a.tar", true, nullptr},
      {"second link", "a.tar", "other.tar", false, "it has other links"},
      {"another user's file", "a.tar", nullptr, false, "it belongs to another user"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    PlaceSession t(LOCAL);
    ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
    t.put(k.real, old.archive);
    ASSERT_EQ(chmod(t.onDisk(k.real).c_str(), 0640), 0);
    const bool others = k.inPlace && !k.other;
    if (others) {
      ASSERT_EQ(chown(t.onDisk(k.real).c_str(), 1001, 100), 0);
    }
    if (k.other) {
      int made = k.symbolic ? symlink(k.real, t.onDisk(k.other).c_str())
                            : link(t.onDisk(k.real).c_str(), t.onDisk(k.other).c_str());
      ASSERT_EQ(made, 0);
    }
    t.put("a.tar.idx", old.index);
    writeFileAt(t.s.work + "/new/a", "new a\n");
    BrixResult r = t.s.run(t.args({"-c"}, {"new"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string warning = "WARNING: Archive file " + t.onDisk("a.tar") + " is written in place, as ";
    if (k.inPlace)
      EXPECT_NE(r.err.find(warning + k.inPlace + "; a failure leaves it cut short\n"), std::string::npos) << r.err;
    else
      EXPECT_EQ(r.err.find(warning), std::string::npos) << r.err;
    struct stat st;
    ASSERT_EQ(stat(t.onDisk(k.real).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, others ? 1001u : 0u);
    EXPECT_EQ(st.st_nlink, k.other && !k.symbolic ? 2u : 1u);
    if (k.other) {
      struct stat ost;
      ASSERT_EQ(lstat(t.onDisk(k.other).c_str(), &ost), 0);
      EXPECT_EQ(S_ISLNK(ost.st_mode), k.symbolic);
    }
    std::string out;
    EXPECT_EQ(shellRun("tar -tf " + t.onDisk(k.other ? k.other : k.real) + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("new/a"), std::string::npos) << out;
    EXPECT_EQ(out.find("old/"), std::string::npos) << out;
    EXPECT_FALSE(slurp(t.onDisk("a.tar.idx")) == old.index);
    for (const std::string& f : t.temporaries()) {
      ADD_FAILURE() << "left behind: " << f;
    }
  }
}

// A create that still runs (held inside a member) keeps its temporaries
// through another create over the same archive; killed (kill -9), it
// leaves them, and the next create over that archive removes them. GNU
// tar reads the archive each create leaves.
TEST(BrixOldPair, AKilledCreatesTemporariesGoWithTheNextCreate) {
  for (Place p : {LOCAL, STORE, LFX}) {
    SCOPED_TRACE(placeName(p));
    PlaceSession t(p);
    ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
    std::string z = makeNewMembers(t);
    ListedRun lr;
    ASSERT_NO_FATAL_FAILURE(startListed(t, &lr));
    ASSERT_NO_FATAL_FAILURE(holdInsideAMember(t, &lr, z));
    std::vector<std::string> held = t.temporaries();
    ASSERT_FALSE(held.empty()) << "the held create writes under temporaries";
    writeFileAt(t.s.work + "/other/b", "other b\n");
    BrixResult r = t.s.run(t.args({"-c"}, {"other"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(t.temporaries(), held) << "a running create's temporaries stay";
    kill(lr.run.pid, SIGKILL);
    EXPECT_EQ(t.s.finish(lr.run).status, 128 + SIGKILL);
    EXPECT_EQ(t.temporaries(), held) << "left by the killed create";
    r = t.s.run(t.args({"-c"}, {"other"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string& f : t.temporaries()) {
      ADD_FAILURE() << "left behind: " << f;
    }
    std::string out;
    EXPECT_EQ(shellRun("tar -tf " + t.onDisk("a.tar") + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("other/b"), std::string::npos) << out;
  }
}

// Delete and undelete send a changed index back to the gateway's disk, and
// build-index replaces an index there or in the store: a copy whose data
// connection is refused (or whose list write fails) leaves the old index
// as it was and the run FAILED, without sending the user to rebuild an
// index that is still there.
TEST(BrixOldPair, IndexCopyThatFailsLeavesTheOldIndex) {
  const struct {
    const char* name;
    Place place;
    std::vector<std::string> op;
    const char* deletedBefore;
    std::string lfxLines;
    std::vector<std::string> faults;
    int status;  // the data connection's failure (71) or the copy's (72)
  } cases[] = {
      {"lfx delete", LFX, {"-D", "old/one"}, "", "  NoConnect = 2\n", {}, 71},
      {"lfx undelete", LFX, {"-U", "old/two"}, "old/two", "  NoConnect = 2\n", {}, 71},
      {"lfx build-index", LFX, {"-X"}, "", "  NoConnect = 1\n", {}, 71},
      {"store build-index", STORE, {"-X"}, "", "", {"Error 0x0500 0x1701 * -5"}, 72},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    int logs = 0;
    Pair old = makeOldPair(k.place, &logs, k.deletedBefore);
    PlaceSession t(k.place, k.faults, k.lfxLines);
    ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
    // Indexes go over data connections, not inside the requests.
    writeFileAt(t.s.home + "/.brixrc", "max_small_file_size 1\n");
    t.put("a.tar", old.archive);
    t.put("a.tar.idx", old.index);
    BrixResult r = t.s.run(t.args({k.op.front()}, std::vector<std::string>(k.op.begin() + 1, k.op.end())));
    EXPECT_EQ(r.status, k.status) << r.out << r.err;
    EXPECT_NE(r.out.find("BRIX: BRIX FAILED\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("rebuild_index"), std::string::npos) << r.out << r.err;
    expectOldPair(t, old);
    for (const std::string& f : t.temporaries()) {
      ADD_FAILURE() << "left behind: " << f;
    }
  }
}

// Delete and undelete of an archive in the store whose gateway fails to
// close an index (every close, or only the new index's, the third: after
// the archive's and the old index's) swap nothing: FAILED with 72, the old
// pair as it was, no temporary left.
TEST(BrixOldPair, DeleteWhoseIndexCloseFailsLeavesTheOldPair) {
  const struct {
    const char* name;
    std::vector<std::string> op;
    const char* deletedBefore;
    const char* fault;
  } cases[] = {
      {"delete, every close", {"-D", "old/one"}, "", "Error 0x0500 0x0308 * -5"},
      {"delete, the new index's close", {"-D", "old/one"}, "", "Error 0x0500 0x0308 3 -5"},
      {"undelete, every close", {"-U", "old/two"}, "old/two", "Error 0x0500 0x0308 * -5"},
      {"undelete, the new index's close", {"-U", "old/two"}, "old/two", "Error 0x0500 0x0308 3 -5"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    int logs = 0;
    Pair old = makeOldPair(STORE, &logs, k.deletedBefore);
    PlaceSession t(STORE, {k.fault});
    ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
    t.put("a.tar", old.archive);
    t.put("a.tar.idx", old.index);
    BrixResult r = t.s.run(t.args({k.op.front()}, std::vector<std::string>(k.op.begin() + 1, k.op.end())));
    EXPECT_EQ(r.status, 72) << r.out << r.err;
    EXPECT_NE(r.out.find("BRIX: BRIX FAILED\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("SUCCESSFUL"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Error 5 closing QUOR index file"), std::string::npos) << r.err;
    expectOldPair(t, old);
    for (const std::string& f : t.temporaries()) {
      ADD_FAILURE() << "left behind: " << f;
    }
  }
}

// A create into the store whose archive or index the gateway fails to
// close has no pair known to be whole: it says FAILED with 72 and leaves
// the old pair and no temporary.
TEST(BrixOldPair, CreateWhoseCloseFailsLeavesTheOldPair) {
  const struct {
    const char* name;
    const char* fault;
  } cases[] = {
      {"archive", "Error 0x0500 0x0308 1 -5"},
      {"index", "Error 0x0500 0x0308 2 -5"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    int logs = 0;
    Pair old = makeOldPair(STORE, &logs);
    PlaceSession t(STORE, {k.fault});
    ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
    writeFileAt(t.s.home + "/.brixrc", "max_small_file_size 1\n");
    t.put("a.tar", old.archive);
    t.put("a.tar.idx", old.index);
    writeFileAt(t.s.work + "/new/f", std::string(5000, 'n'));
    BrixResult r = t.s.run(t.args({"-c"}, {"new"}));
    EXPECT_EQ(r.status, 72) << r.out << r.err;
    EXPECT_NE(r.out.find("BRIX: BRIX FAILED\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(std::string("closing QUOR ") + (k.name[0] == 'a' ? "Archive" : "index") + " file"),
              std::string::npos)
        << r.out << r.err;
    expectOldPair(t, old);
    for (const std::string& f : t.temporaries()) {
      ADD_FAILURE() << "left behind: " << f;
    }
  }
}

// The archive takes its name before its index: an index that then cannot
// take its own is given it once more after the old index goes, and the
// old index never stays beside the new archive, which it does not describe.
TEST(BrixOldPair, IndexRenameThatFailsNeverLeavesTheOldIndexBesideTheNewArchive) {
  const struct {
    const char* name;
    const char* fault;
    int status;
  } cases[] = {
      {"once", "Error 0x0500 0x1208 2 -5", 0},
      {"always", "Error 0x0500 0x1208 2+ -5", 72},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    int logs = 0;
    Pair old = makeOldPair(STORE, &logs);
    PlaceSession t(STORE, {k.fault});
    ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
    t.put("a.tar", old.archive);
    t.put("a.tar.idx", old.index);
    writeFileAt(t.s.work + "/new/f", std::string(5000, 'n'));
    BrixResult r = t.s.run(t.args({"-c"}, {"new"}));
    EXPECT_EQ(r.status, k.status) << r.out << r.err;
    std::string out;
    EXPECT_EQ(shellRun("tar -tf " + t.onDisk("a.tar") + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("new/f"), std::string::npos) << "the new archive has its name\n" << out;
    std::string index = slurp(t.onDisk("a.tar.idx"));
    EXPECT_TRUE(index != old.index) << "the old index is beside the new archive";
    if (k.status == 0) {
      EXPECT_NE(r.out.find("BRIX: BRIX SUCCESSFUL\n"), std::string::npos) << r.out << r.err;
      EXPECT_TRUE(t.temporaries().empty());
    } else {
      EXPECT_TRUE(index.empty()) << "no index at the name";
      EXPECT_NE((r.out + r.err).find("has its Index File under the name"), std::string::npos) << r.out << r.err;
    }
  }
}

// An index name that is the archive's own, however it is spelled (or a
// directory's), is refused before anything is written, locally and in the
// store: exit 64, and the old pair stays whole. An index of the archive's
// name in another directory is taken.
TEST(BrixOldPair, AnIndexNamedAsTheArchiveIsRefusedAndTheOldPairStays) {
  for (Place p : {LOCAL, STORE}) {
    SCOPED_TRACE(placeName(p));
    int logs = 0;
    Pair old = makeOldPair(p, &logs);
    PlaceSession t(p);
    ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
    t.put("a.tar", old.archive);
    t.put("a.tar.idx", old.index);
    writeFileAt(t.s.work + "/new/f", std::string(5000, 'n'));
    std::string dir = p == LOCAL ? t.s.work : "/home/alice";
    std::string last = dir.substr(dir.rfind('/') + 1);
    if (p == LOCAL) {
      ASSERT_EQ(symlink(t.s.work.c_str(), (t.s.work + "/here").c_str()), 0);
    }
    const struct {
      std::string index;
      const char* says;
    } cases[] = {
        {"a.tar", "is the Archive file"},
        {"./a.tar", "is the Archive file"},
        {dir + "/a.tar", "is the Archive file"},
        {dir + "//./a.tar", "is the Archive file"},
        {"../" + last + "/a.tar", "is the Archive file"},
        {"sub/../a.tar", "is the Archive file"},
        {"", "names a directory"},
        {dir + "/", "names a directory"},
        {p == LOCAL ? "here/a.tar" : "/home/../home/alice/a.tar", "is the Archive file"},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE("-I '" + k.index + "'");
      BrixResult r = t.s.run(t.args({"-c"}, {"-I", k.index, "new"}));
      EXPECT_EQ(r.status, 64) << r.out << r.err;
      EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
      EXPECT_NE(r.out.find("BRIX: BRIX FAILED\n"), std::string::npos) << r.out;
      expectOldPair(t, old);
      EXPECT_TRUE(t.temporaries().empty());
    }
    BrixResult l = t.s.run(t.args({"-t"}));
    EXPECT_EQ(l.status, 0) << l.out << l.err;
    EXPECT_NE(l.out.find("old/two"), std::string::npos) << l.out;

    // The same last name in another directory: both temporaries are the
    // run's own, and both take their names.
    std::string sub = t.onDisk("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    if (p != LOCAL) {
      ASSERT_EQ(chown(sub.c_str(), 1001, 100), 0);
    }
    BrixResult r = t.s.run(t.args({"-c"}, {"-I", "sub/a.tar", "new"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string out;
    EXPECT_EQ(shellRun("tar -tf " + t.onDisk("a.tar") + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("new/f"), std::string::npos) << out;
    BrixResult n = t.s.run(t.args({"-t"}, {"-I", "sub/a.tar"}));
    EXPECT_EQ(n.status, 0) << n.out << n.err;
    EXPECT_NE(n.out.find("new/f"), std::string::npos) << n.out;
    EXPECT_TRUE(slurp(t.onDisk("a.tar.idx")) == old.index) << "an index not named was changed";
    EXPECT_TRUE(t.temporaries().empty());
  }
}

// A temporary index kept for the user (at debug level 2) is not one a
// later run takes for another's leftover and removes.
TEST(BrixOldPair, AnIndexKeptForTheUserOutlivesLaterRuns) {
  PlaceSession t(STORE);
  ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
  writeFileAt(t.s.work + "/new/f", "f");
  auto kept = [&] {
    std::vector<std::string> names;
    if (DIR* d = opendir(t.s.tmp.c_str())) {
      while (dirent* e = readdir(d))
        if (strncmp(e->d_name, "BRIX_INX_", 9) == 0) names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  };
  BrixResult r = t.s.run(t.args({"-c", "-d", "2"}, {"new"}, "k.tar"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> before = kept();
  ASSERT_EQ(before.size(), 1u) << r.out << r.err;
  r = t.s.run(t.args({"-c", "-d", "1"}, {"new"}, "k2.tar"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(kept(), before) << r.out << r.err;
}

namespace {

// Marks a file immutable (not even root removes it) for the guard's life.
struct Immutable {
  explicit Immutable(const std::string& path) : path(path) { on = set(true); }
  ~Immutable() {
    if (on) set(false);
  }
  bool set(bool immutable) const {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
  }
  std::string path;
  bool on = false;
};

}  // namespace

// -H rmlocal, in every place the archive goes, removes the files and
// symbolic links it archived (a large one the store's movers take from the
// file itself among them) and leaves directories and what links name. A
// file it cannot remove stays, and the run says FAILED with exit code 1,
// the archive whole.
TEST(BrixOldPair, RemoveLocalFilesInEveryPlace) {
  for (Place p : {LOCAL, STORE, LFX}) {
    SCOPED_TRACE(placeName(p));
    PlaceSession t(p);
    ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
    std::string r = t.s.work + "/r";
    writeFileAt(r + "/a", std::string(700, 'a'));
    writeFileAt(r + "/big", std::string(2 << 20, 'b'));
    writeFileAt(r + "/sub/c", "c");
    writeFileAt(r + "/stays", "stays");
    writeFileAt(t.s.work + "/outside", "outside");
    ASSERT_EQ(symlink("../outside", (r + "/ln").c_str()), 0);
    Immutable guard(r + "/stays");
    BrixResult res = t.s.run(t.args({"-c", "-H", "rmlocal"}, {"r"}));
    std::string both = res.out + res.err;
    if (guard.on) {
      EXPECT_EQ(res.status, 1) << both;
      EXPECT_NE(res.out.find("BRIX: BRIX FAILED\n"), std::string::npos) << both;
      EXPECT_NE(both.find("no permission to remove " + std::string("r/stays")), std::string::npos) << both;
    } else {
      EXPECT_EQ(res.status, 0) << both;
      EXPECT_NE(res.out.find("BRIX: BRIX SUCCESSFUL\n"), std::string::npos) << both;
    }
    struct stat st;
    for (const char* gone : {"/a", "/big", "/sub/c", "/ln"}) EXPECT_NE(lstat((r + gone).c_str(), &st), 0) << gone;
    EXPECT_EQ(stat((r + "/sub").c_str(), &st), 0);
    EXPECT_EQ(slurp(t.s.work + "/outside"), "outside");
    EXPECT_EQ(slurp(r + "/stays"), "stays");
    std::string out;
    EXPECT_EQ(shellRun("tar -tvf " + t.onDisk("a.tar") + " 2>&1", &out), 0) << out;
    for (const char* member : {"r/a", "r/big", "r/sub/c", "r/ln -> ../outside", "r/stays"})
      EXPECT_NE(out.find(member), std::string::npos) << member << "\n" << out;
    EXPECT_EQ(shellRun("tar -xOf " + t.onDisk("a.tar") + " r/big 2>/dev/null | sha1sum", &out), 0);
    std::string want;
    EXPECT_EQ(shellRun("head -c 2097152 /dev/zero | tr '\\0' b | sha1sum", &want), 0);
    EXPECT_EQ(out, want);
  }
}

namespace {

// A run of brix held at one of its placing points (the BRIX_TEST_HOLD
// hook): held() once it waits there, go() lets it on.
struct HeldAt {
  HeldAt(PlaceSession& t, const char* point) : t(t), fifo(t.s.gw.dir() + "/hold") {
    if (mkfifo(fifo.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << fifo;
    t.s.env["BRIX_TEST_HOLD"] = std::string(point) + " " + fifo;
  }
  ~HeldAt() {
    go();
    unlink(fifo.c_str());
  }
  // Starts the run; the hook reaches only it.
  BrixRunning start(const std::vector<std::string>& args) {
    BrixRunning r = t.s.start(args);
    t.s.env.erase("BRIX_TEST_HOLD");
    return r;
  }
  bool held(pid_t pid) {
    w = openFifoForBrix(pid, fifo);
    return w >= 0;
  }
  void go() {
    if (w >= 0) close(w);
    w = -1;
  }
  PlaceSession& t;
  std::string fifo;
  int w = -1;
};

// What brix, GNU tar and -K make of the pair at a.tar: the members -t
// lists, those tar lists, and whether -K finds the pair whole.
struct PairSeen {
  std::string listed, tarListed;
  int verified = -1;
  std::string verifyText;
};

PairSeen lookAtPair(PlaceSession& t) {
  PairSeen seen;
  BrixResult l = t.s.run(t.args({"-t"}));
  seen.listed = l.out;
  shellRun("tar -tf " + t.onDisk("a.tar") + " 2>&1", &seen.tarListed);
  BrixResult k = t.s.run(t.args({"-K"}));
  seen.verified = k.status;
  seen.verifyText = k.out + k.err;
  return seen;
}

// The pair is whole and the create of "two"'s: brix lists what GNU tar
// reads, and -K finds it whole.
void expectPairOfTwo(PlaceSession& t) {
  PairSeen seen = lookAtPair(t);
  EXPECT_EQ(seen.verified, 0) << seen.verifyText;
  for (const std::string* text : {&seen.listed, &seen.tarListed}) {
    EXPECT_NE(text->find("two/c"), std::string::npos) << *text;
    EXPECT_EQ(text->find("one/a"), std::string::npos) << *text;
    EXPECT_EQ(text->find("old/one"), std::string::npos) << *text;
  }
}

void makeTwoTrees(PlaceSession& t) {
  writeFileAt(t.s.work + "/one/a", std::string(700, 'a'));
  writeFileAt(t.s.work + "/one/b", std::string(5000, 'b'));
  writeFileAt(t.s.work + "/two/c", std::string(3000, 'c'));
}

// The line that says the archive at the name was another run's before
// this run's index went beside it.
const char* const kNotOwnArchive = "; this run's Index File is not put beside it\n";

}  // namespace

// Two creates of one archive at once: the first (of "one") has renamed its
// archive into place when the second (of "two") renames both of its own
// over it. In the store and on the gateway's disk the first rename's
// answer is held, as a slow gateway would; locally the run is held there.
// The second run's pair stays whole, the second run says SUCCESSFUL, and
// the first fails saying that the archive there is another run's; it puts
// no index beside it.
TEST(BrixOldPair, TwoCreatesAtOnceLeaveAWholePairOrAFailure) {
  for (Place p : {STORE, LFX, LOCAL}) {
    SCOPED_TRACE(placeName(p));
    std::vector<std::string> faults;
    if (p == STORE) faults.push_back("Delay 0x0500 0x1208 1 600000");
    if (p == LFX) faults.push_back("Delay 0x1600 0x020C 1 600000");
    PlaceSession t(p, faults);
    ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
    makeTwoTrees(t);
    std::unique_ptr<HeldAt> hold;
    if (p == LOCAL) hold = std::make_unique<HeldAt>(t, "placing");
    BrixRunning first = hold ? hold->start(t.args({"-c"}, {"one"})) : t.s.start(t.args({"-c"}, {"one"}));
    if (hold) {
      ASSERT_TRUE(hold->held(first.pid));
    } else {
      ASSERT_TRUE(t.s.gw.waitForJournal(p == STORE ? "fn=0x1208" : "fn=0x020c"));
    }
    BrixResult second = t.s.run(t.args({"-c"}, {"two"}));
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("BRIX: BRIX SUCCESSFUL\n"), std::string::npos) << second.out;
    if (hold) hold->go();
    else t.s.gw.releaseDelays();
    BrixResult r = t.s.finish(first);
    EXPECT_EQ(r.status, 72) << r.out << r.err;
    EXPECT_NE(r.out.find("BRIX: BRIX FAILED\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Archive file " + (p == LOCAL ? t.onDisk("a.tar") : "/home/alice/a.tar") +
                         " is now another run's (made on "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(kNotOwnArchive), std::string::npos) << r.err;
    expectPairOfTwo(t);
    for (const std::string& f : t.temporaries()) {
      ADD_FAILURE() << "left behind: " << f;
    }
  }
}

// The same two creates, the second's renames both coming after the first
// looked at its archive and before its index is renamed: the first's
// index then stands beside the second's archive. The first run fails and
// says whose each piece is and that the index must be rebuilt; a
// build-index then makes the pair whole again.
TEST(BrixOldPair, ACreateWhoseIndexLandsBesideAnotherRunsArchiveFails) {
  for (Place p : {STORE, LFX, LOCAL}) {
    SCOPED_TRACE(placeName(p));
    PlaceSession t(p);
    ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
    makeTwoTrees(t);
    HeldAt hold(t, "index-next");
    BrixRunning first = hold.start(t.args({"-c"}, {"one"}));
    ASSERT_TRUE(hold.held(first.pid));
    BrixResult second = t.s.run(t.args({"-c"}, {"two"}));
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    hold.go();
    BrixResult r = t.s.finish(first);
    EXPECT_EQ(r.status, 72) << r.out << r.err;
    EXPECT_NE(r.out.find("BRIX: BRIX FAILED\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("they are no longer one pair"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the Archive file there is another run's (made on "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; the Index File is this run's\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"rebuild_index\" run will be needed"), std::string::npos) << r.out;
    PairSeen seen = lookAtPair(t);
    EXPECT_NE(seen.verified, 0) << "-K takes the mismatched pair for whole\n" << seen.verifyText;
    EXPECT_NE(seen.tarListed.find("two/c"), std::string::npos) << seen.tarListed;
    BrixResult rebuilt = t.s.run(t.args({"-X"}));
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
    expectPairOfTwo(t);
    for (const std::string& f : t.temporaries()) {
      ADD_FAILURE() << "left behind: " << f;
    }
  }
}

// Delete, undelete and build-index put an index beside an archive they
// read before: a create that replaces the pair meanwhile, before they
// look at the archive again ("placing") or after ("index-next"), makes
// them fail instead of leaving their index beside the new archive under
// SUCCESSFUL. Held before their look, they leave the create's pair whole;
// after it, they say whose each piece is.
TEST(BrixOldPair, IndexWritersFailWhenACreateReplacesThePairMeanwhile) {
  const struct {
    const char* name;
    Place place;
    std::vector<std::string> op;
    const char* deletedBefore;
    const char* point;
  } cases[] = {
      {"store delete", STORE, {"-D", "old/one"}, "", "placing"},
      {"store undelete", STORE, {"-U", "old/two"}, "old/two", "index-next"},
      {"lfx delete", LFX, {"-D", "old/one"}, "", "index-next"},
      {"lfx undelete", LFX, {"-U", "old/two"}, "old/two", "placing"},
      {"store build-index", STORE, {"-X"}, "", "index-next"},
      {"lfx build-index", LFX, {"-X"}, "", "placing"},
      {"local build-index", LOCAL, {"-X"}, "", "placing"},
      {"local build-index, late", LOCAL, {"-X"}, "", "index-next"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.name) + ", held at " + k.point);
    int logs = 0;
    Pair old = makeOldPair(k.place, &logs, k.deletedBefore);
    PlaceSession t(k.place);
    ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
    t.put("a.tar", old.archive);
    t.put("a.tar.idx", old.index);
    makeTwoTrees(t);
    HeldAt hold(t, k.point);
    BrixRunning held = hold.start(t.args({k.op.front()}, std::vector<std::string>(k.op.begin() + 1, k.op.end())));
    ASSERT_TRUE(hold.held(held.pid));
    BrixResult created = t.s.run(t.args({"-c"}, {"two"}));
    EXPECT_EQ(created.status, 0) << created.out << created.err;
    hold.go();
    BrixResult r = t.s.finish(held);
    EXPECT_EQ(r.status, 72) << r.out << r.err;
    EXPECT_NE(r.out.find("BRIX: BRIX FAILED\n"), std::string::npos) << r.out;
    if (std::string(k.point) == "placing") {
      EXPECT_NE(r.err.find("is now another run's (made on "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("not the one this run read"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(kNotOwnArchive), std::string::npos) << r.err;
      expectPairOfTwo(t);
    } else {
      EXPECT_NE(r.err.find("they are no longer one pair"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("the Archive file there is another run's (made on "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("; the Index File is this run's\n"), std::string::npos) << r.err;
      PairSeen seen = lookAtPair(t);
      EXPECT_NE(seen.verified, 0) << "-K takes the mismatched pair for whole\n" << seen.verifyText;
    }
    for (const std::string& f : t.temporaries()) {
      ADD_FAILURE() << "left behind: " << f;
    }
  }
}

// A create into the store whose pair cannot be read back once in place
// (every list read fails) does not know it is one pair: it says so, names
// what it could not read, fails, and sends nobody to rebuild an index it
// may not need. The pair stays in place as it put it.
TEST(BrixOldPair, ACreateWhosePairCannotBeReadBackSaysSo) {
  PlaceSession t(STORE, {"Error 0x0500 0x1207 * -5"});
  ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
  makeTwoTrees(t);
  BrixResult r = t.s.run(t.args({"-c"}, {"two"}));
  EXPECT_EQ(r.status, 72) << r.out << r.err;
  EXPECT_NE(r.out.find("BRIX: BRIX FAILED\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("could not be read back to see that they are one pair"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the Archive file there is not to be read (error "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the Index File is not to be read (error "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("no longer one pair"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("rebuild_index"), std::string::npos) << r.out;
  std::string out;
  EXPECT_EQ(shellRun("tar -tf " + t.onDisk("a.tar") + " 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("two/c"), std::string::npos) << out;
  EXPECT_FALSE(slurp(t.onDisk("a.tar.idx")).empty());
  for (const std::string& f : t.temporaries()) {
    ADD_FAILURE() << "left behind: " << f;
  }
}
