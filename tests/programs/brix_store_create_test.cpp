// brix creates archives in the storage service: the real brix binary
// against gwsim, whose movers fetch the archive through list writes. What
// lands in gwsim's root must be the archive GNU tar and Python read as the
// files were, with its index beside it; write faults along the way must
// either be recovered into the same archive or end in a failure.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "brix_corpus.h"
#include "brix_session.h"
#include "event_wait.h"

namespace {

GwsimConfig storeConfig(const std::string& movers = "") {
  GwsimConfig c = brixStoreConfig();
  c.cos(5).set("Name", "five").set("Uids", 1);
  c.cos(6).set("Name", "six");
  c.cos(8).set("Name", "eight").set("StripeWidth", 8).set("StripeLength", 1 << 20);
  c.cos(16).set("Name", "sixteen").set("StripeWidth", 16).set("StripeLength", 1 << 20);
  c.movers().lines(movers);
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
  return stat(path.c_str(), &st) == 0;
}

struct StoreCreate {
  explicit StoreCreate(const std::string& movers = "") : s(storeConfig(movers)) {}
  explicit StoreCreate(GwsimConfig config) : s(std::move(config)) {}
  BrixSession s;
  std::string corpus() const { return s.work + "/p"; }
  std::string stored(const std::string& name) const { return s.gw.rootDir() + "/home/alice/" + name; }
  // The stored temporary the run pid writes name under ("" when none).
  std::string temporary(const std::string& name, pid_t pid) const {
    std::string ending = "-" + std::to_string(pid) + "." + name;
    DIR* d = opendir(stored("").c_str());
    std::string found;
    while (d && found.empty())
      if (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind(".brix-", 0) == 0 && n.size() > ending.size() &&
            n.compare(n.size() - ending.size(), ending.size(), ending) == 0)
          found = stored(n);
      } else {
        break;
      }
    if (d) closedir(d);
    return found;
  }
  // A run of pid ended by a forced shutdown, with nothing of it in the
  // store: no archive, no index, no temporary.
  void expectForcedAndNothingStored(const BrixResult& r, pid_t pid) {
    EXPECT_EQ(r.status, 72) << r.out << r.err;
    EXPECT_NE(r.out.find("BRIX: BRIX FAILED DUE TO FORCED SHUTDOWN\n"), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(exists(stored("p.tar")));
    EXPECT_FALSE(exists(stored("p.tar.idx")));
    EXPECT_EQ(temporary("p.tar", pid), "");
    EXPECT_EQ(temporary("p.tar.idx", pid), "");
    for (const std::string& f : s.leftoverTempFiles()) ADD_FAILURE() << "left behind: " << f;
  }
};

// The same corpus written locally with -E: the archive the store must hold.
std::string localArchive(BrixSession& s, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-c", "-E", "-f", s.work + "/local.tar"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("p");
  BrixResult r = s.run(args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return slurp(s.work + "/local.tar");
}

// Creates p in the store with the extra options and checks it against the
// local archive of the same corpus, all but the consistency record.
void expectStoredLikeLocal(StoreCreate& t, const std::string& local, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-c", "-f", "/home/alice/p.tar"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("p");
  BrixResult r = t.s.run(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string remote = slurp(t.stored("p.tar"));
  ASSERT_EQ(local.size(), remote.size());
  EXPECT_TRUE(local.compare(0, local.size() - 2048, remote, 0, local.size() - 2048) == 0);
}

}  // namespace

TEST(BrixStoreCreate, CorpusGoesIntoTheStoreAndReadsBack) {
  StoreCreate t;
  ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
  makeCorpus(t.corpus());
  std::string local = localArchive(t.s);
  BrixResult r = t.s.run({"-c", "-H", "crc", "-f", "/home/alice/p.tar", "p"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("BRIX: BRIX SUCCESSFUL\n"), std::string::npos) << r.out;
  for (const std::string& f : t.s.leftoverTempFiles()) ADD_FAILURE() << "left behind: " << f;
  ASSERT_TRUE(exists(t.stored("p.tar")));
  ASSERT_TRUE(exists(t.stored("p.tar.idx")));
  std::string out;
  EXPECT_EQ(shellRun("tar -tf " + t.stored("p.tar") + " > /dev/null", &out), 0) << out;
  std::string checker = t.s.gw.dir() + "/check.py";
  writeFileAt(checker, kChecker);
  EXPECT_EQ(shellRun("python3 " + checker + " tarfile " + t.stored("p.tar") + " " + t.corpus(), &out), 0) << out;
  // Byte for byte what the local create writes, up to the consistency
  // member and closing block at the end (which name the run's own files).
  std::string remote = slurp(t.stored("p.tar"));
  ASSERT_EQ(local.size(), remote.size());
  ASSERT_GT(local.size(), 4096u);
  EXPECT_TRUE(local.compare(0, local.size() - 2048, remote, 0, local.size() - 2048) == 0);
}

namespace {

// Bytes that differ from block to block and from file to file.
std::string patterned(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    s[i] = char(seed >> 24);
  }
  return s;
}

// The options of a case, for its trace.
std::string argsText(const std::vector<std::string>& v) {
  std::string name;
  for (const std::string& a : v) name += a + " ";
  return name;
}

// A corpus with a file large enough for faults a megabyte into the archive.
void makeBigCorpus(const std::string& dir) {
  writeFileAt(dir + "/big.bin", patterned((3u << 20) + 777, 12345));
  writeFileAt(dir + "/small.txt", "small\n");
  writeFileAt(dir + "/sub/after.txt", repeat('z', 70000));
}

struct knobCase {
  const char* name;
  const char* movers;  // Movers block lines
  int status;          // brix's exit status
  bool success;        // "BRIX SUCCESSFUL" expected
  const char* logged;  // text brix must print (out or err), or ""
  std::vector<std::string> extra = {};  // brix options beyond the defaults
};

}  // namespace

TEST(BrixStoreCreate, WriteFaultsResumeIntoTheSameArchiveOrFail) {
  const knobCase cases[] = {
      {"EIO after 1000000 bytes", "  ShortMove = write 1 1000000\n  Code = write 1 -5\n", 0, true,
       "Truncating archive file by 64 bytes"},
      {"EIO six times at one offset", "  ShortMove = write 1 1000000\n  Code = write 1 -5\n  ShortMove = write 2+ 0\n  Code = write 2+ -5\n",
       72, false, "quor_WriteList error -5, file offset 999936 - aborting"},
      {"EIO five times at one offset",
       "  ShortMove = write 1 1000000\n  Code = write 1 -5\n  ShortMove = write 2 0\n  Code = write 2 -5\n"
       "  ShortMove = write 3 0\n  Code = write 3 -5\n  ShortMove = write 4 0\n  Code = write 4 -5\n"
       "  ShortMove = write 5 0\n  Code = write 5 -5\n  ShortMove = write 6 0\n  Code = write 6 -5\n",
       0, true, "Retrying after I/O error at archive file offset 999936"},
      {"end of media after 1000000 bytes", "  ShortMove = write 1 1000000\n  Code = write 1 -9000\n", 0, true,
       "end-of-media detected at archive offset 1000000"},
      {"no space three times", "  ShortMove = write 1 0\n  Code = write 1 -28\n  ShortMove = write 2 0\n  Code = write 2 -28\n"
       "  ShortMove = write 3 0\n  Code = write 3 -28\n",
       0, true, "OUT OF SPACE writing QUOR archive - delaying/retrying"},
      {"a failure the pipeline does not retry", "  ShortMove = write 1 600000\n  Code = write 1 -13\n", 72, false,
       "quor_WriteList error -13"},
      // Movers whose completions do not name what their connection sent:
      // the connection fails, and the reply is credited with no more than
      // was sent, whatever it claims.
      {"completions and reply overstate", "  Overstate = write 1 4096\n", 0, true,
       "Retrying after I/O error at archive file offset 1048576"},
      {"completion status", "  Status = write 1 -5\n", 0, true, "mover completion status -5"},
      {"completion understates", "  Understate = write 1 512\n", 0, true, "1048064 bytes moved of 1048576 sent"},
      {"mover dies", "  Die = write 1\n", 0, true, "Retrying after I/O error at archive file offset"},
      // Small buffers and four readers: the big file's pieces are cut
      // small, and the resync must pick the member up again wherever those
      // readers were.
      {"EIO after 1000000 bytes, pieces read by four readers", "  ShortMove = write 1 1000000\n  Code = write 1 -5\n", 0,
       true, "Truncating archive file by 64 bytes", {"-T", "4", "-S", "262144"}},
      {"end of media after 2000000 bytes, pieces read by four readers",
       "  ShortMove = write 1 2000000\n  Code = write 1 -9000\n", 0, true,
       "end-of-media detected at archive offset 2000000", {"-T", "4", "-S", "262144"}},
      // Eight stripes: the resync must send the big file on from the right
      // place in another stripe.
      {"EIO after 1000000 bytes, eight stripes", "  ShortMove = write 1 1000000\n  Code = write 1 -5\n", 0, true,
       "Retrying after I/O error at archive file offset", {"-Y", "8"}},
      {"mover dies, eight stripes", "  Die = write 1\n", 0, true, "Retrying after I/O error at archive file offset",
       {"-Y", "8"}},
      {"completion understates, eight stripes", "  Understate = write 1 512\n", 0, true, "bytes moved of",
       {"-Y", "8"}},
      // Four stripes likewise, the pieces spread over fewer movers.
      {"EIO after 1000000 bytes, four stripes", "  ShortMove = write 1 1000000\n  Code = write 1 -5\n", 0, true,
       "Retrying after I/O error at archive file offset", {"-Y", "4"}},
  };
  for (const knobCase& c : cases) {
    SCOPED_TRACE(c.name);
    StoreCreate t(c.movers);
    ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
    makeBigCorpus(t.corpus());
    std::string local = localArchive(t.s);
    std::vector<std::string> args = {"-c", "-f", "/home/alice/p.tar"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("p");
    BrixResult r = t.s.run(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    bool ok = r.out.find("BRIX: BRIX SUCCESSFUL\n") != std::string::npos;
    EXPECT_EQ(ok, c.success) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.logged), std::string::npos) << r.out << r.err;
    for (const std::string& f : t.s.leftoverTempFiles()) ADD_FAILURE() << "left behind: " << f;
    if (!c.success) {
      EXPECT_NE(r.out.find("BRIX: BRIX FAILED\n"), std::string::npos) << r.out;
      EXPECT_FALSE(exists(t.stored("p.tar.idx")));
      continue;
    }
    std::string remote = slurp(t.stored("p.tar"));
    ASSERT_EQ(local.size(), remote.size());
    EXPECT_TRUE(local.compare(0, local.size() - 2048, remote, 0, local.size() - 2048) == 0);
    EXPECT_TRUE(exists(t.stored("p.tar.idx")));
  }
}

// Movers that stop short while the reply still says success: the run
// resumes from the last whole block (saying so on an ERROR line) and the
// archive it leaves is whole: GNU tar reads it, -K verifies it and -x
// restores the files as they were.
TEST(BrixStoreCreate, ShortWritesReportedAsSuccessResumeIntoAWholeArchive) {
  const struct {
    const char* name;
    const char* movers;
    const char* firstMoved;  // the first list write's journal note
  } cases[] = {
      {"1000 bytes", "  ShortMove = write 1 1000\n", "moved=1000"},
      {"a page", "  ShortMove = write 1 4096\n", "moved=4096"},
      {"half a buffer", "  ShortMove = write 1 524288\n", "moved=524288"},
      {"every request", "  ShortMove = write 1+ 700000\n", "moved=700000"},
      {"four movers on one address", "  PerAddress = 4\n  ShortMove = write 1 1000\n", "moved=1000"},
      {"the second of short requests", "  MaxRequest = 1000000\n  ShortMove = write 2 1000\n",
       "moved=1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreCreate t(c.movers);
    ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
    makeBigCorpus(t.corpus());
    std::string local = localArchive(t.s);
    BrixResult r = t.s.run({"-c", "-H", "crc", "-f", "/home/alice/p.tar", "p"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("BRIX: BRIX SUCCESSFUL\n"), std::string::npos) << r.out << r.err;
    std::string writes;
    for (const std::string& l : t.s.gw.journalLines())
      if (l.find("fn=0x1701 ") != std::string::npos) writes += l + "\n";
    EXPECT_NE(writes.find(c.firstMoved), std::string::npos) << writes;
    std::string remote = slurp(t.stored("p.tar"));
    ASSERT_EQ(local.size(), remote.size());
    EXPECT_TRUE(local.compare(0, local.size() - 2048, remote, 0, local.size() - 2048) == 0);
    std::string out;
    EXPECT_EQ(shellRun("tar -tf " + t.stored("p.tar") + " > /dev/null", &out), 0) << out;
    r = t.s.run({"-K", "-H", "verify=2", "-f", "/home/alice/p.tar"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string x = t.s.work + "/x";
    ASSERT_EQ(mkdir(x.c_str(), 0755), 0);
    t.s.cwd = x;
    r = t.s.run({"-x", "-p", "-H", "crc", "-f", "/home/alice/p.tar"});
    t.s.cwd.clear();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* f : {"big.bin", "small.txt", "sub/after.txt"})
      EXPECT_TRUE(slurp(x + "/p/" + f) == slurp(t.corpus() + "/" + f)) << f;
    for (const std::string& f : t.s.leftoverTempFiles()) ADD_FAILURE() << "left behind: " << f;
  }
}

// The pipeline's knobs change how the archive is cut, never what it holds.
TEST(BrixStoreCreate, OneReaderAndSmallBuffersWriteTheSameArchive) {
  const std::vector<std::vector<std::string>> variants = {{"-T", "1"}, {"-S", "524288"}, {"-T", "3", "-S", "524288"}};
  StoreCreate t("  MaxRequest = 1000000\n");
  ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
  makeBigCorpus(t.corpus());
  makeCorpus(t.corpus() + "/c");
  std::string local = localArchive(t.s);
  for (const auto& v : variants) {
    SCOPED_TRACE(v[1]);
    expectStoredLikeLocal(t, local, v);
  }
}

// Movers whose messages run together: small odd packets (a completion
// and the next initiator message read at once, replies cut at buffer
// ends) and packets larger than the buffers, at one stripe and four, with
// one reader and several. The stored archive is the local one byte for
// byte.
TEST(BrixStoreCreate, PiecesWhoseMessagesRunTogetherWriteTheSameArchive) {
  struct Case {
    const char* name;
    const char* movers;
    std::vector<std::string> extra;
  } cases[] = {
      {"odd small packets", "  PacketSize = 4097\n", {"-S", "131072"}},
      {"odd small packets, four stripes", "  PacketSize = 4097\n", {"-Y", "4", "-S", "131072"}},
      {"packets past the buffers", "  PacketSize = 3000001\n", {"-S", "262144", "-T", "3"}},
      {"packets of 64 KiB and a byte, one reader", "  PacketSize = 65537\n", {"-S", "262144", "-T", "1"}},
      {"odd small packets, four stripes and four readers", "  PacketSize = 4097\n", {"-Y", "4", "-T", "4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreCreate t(c.movers);
    ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
    makeBigCorpus(t.corpus());
    std::string local = localArchive(t.s);
    expectStoredLikeLocal(t, local, c.extra);
    for (const std::string& f : t.s.leftoverTempFiles()) ADD_FAILURE() << "left behind: " << f;
  }
}

// Without -H crc idle readers take a large member's middle pieces while its
// own reader works on another: each piece must come from its own place in
// the file, at width 1 and across four stripes, with buffers that hold a
// few pieces each or many.
TEST(BrixStoreCreate, LargeMemberReadBySeveralReadersWritesTheSameArchive) {
  const std::vector<std::vector<std::string>> variants = {{"-T", "2", "-S", "131072"},
                                                          {"-T", "4", "-S", "262144"},
                                                          {"-T", "8", "-S", "262144", "-Y", "4"},
                                                          {"-T", "8", "-Y", "4"}};
  StoreCreate t;
  ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
  makeBigCorpus(t.corpus());
  std::string local = localArchive(t.s);
  for (const auto& v : variants) {
    SCOPED_TRACE(argsText(v));
    expectStoredLikeLocal(t, local, v);
  }
}

// Large members go from their files to the movers (from the page cache)
// with their headers and padding from memory, at one stripe (class 11)
// and many: odd sizes ending inside a block, several large members in one
// buffer (more than it keeps file ranges for), small members between
// them, pieces cut by small buffers and readers side by side. The stored
// archive is the local one byte for byte, and GNU tar restores every file
// as it was.
TEST(BrixStoreCreate, LargeMembersSentFromTheirFilesWriteTheSameArchive) {
  const std::vector<std::vector<std::string>> variants = {{"-Y", "16"},
                                                          {"-Y", "4"},
                                                          {"-Y", "11"},
                                                          {"-Y", "16", "-T", "4", "-S", "1048576"},
                                                          {"-Y", "8", "-T", "4", "-S", "1048576"},
                                                          {"-Y", "16", "-T", "2", "-S", "300032"},
                                                          {"-Y", "4", "-T", "2", "-S", "300032"}};
  StoreCreate t("  MaxRequest = 5000000\n");
  ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
  std::vector<std::pair<std::string, size_t>> files = {
      {"a.bin", (1u << 20) + 1}, {"b.txt", 100}, {"c.bin", (3u << 20) + 777}, {"d.bin", (1u << 20) + 511}};
  for (int i = 0; i < 6; i++) files.push_back({"e" + std::to_string(i) + ".bin", (1u << 20) + 1000 * i + 3});
  files.push_back({"f.txt", 70000});
  uint32_t seed = 7;
  for (const auto& f : files) writeFileAt(t.corpus() + "/" + f.first, patterned(f.second, seed++));
  std::string local = localArchive(t.s);
  for (const auto& v : variants) {
    SCOPED_TRACE(argsText(v));
    expectStoredLikeLocal(t, local, v);
    std::string x = t.s.work + "/x";
    std::string out;
    ASSERT_EQ(shellRun("rm -rf " + x + " && mkdir " + x + " && tar -xf " + t.stored("p.tar") + " -C " + x, &out), 0)
        << out;
    for (const auto& f : files) EXPECT_TRUE(slurp(x + "/p/" + f.first) == slurp(t.corpus() + "/" + f.first)) << f.first;
    for (const std::string& f : t.s.leftoverTempFiles()) ADD_FAILURE() << "left behind: " << f;
  }
}

// A large member cut short after it was opened, while its bytes wait in
// its file for the movers (the list write held back): the archive keeps
// the member's listed size with zeros past the cut, the next member whole,
// the run succeeds as for any file that ends early while read, and the
// stream to the store needs no second list write; at four stripes and at
// sixteen.
TEST(BrixStoreCreate, LargeMemberCutWhileWaitingToBeSentIsPaddedWithZeros) {
  // The list write's request id is held until the member is cut: the
  // readers are done by then.
  GwsimConfig c = storeConfig();
  c.fault("Delay", "0x0500 0x0711 1 600000");
  for (const char* width : {"4", "16"}) {
    SCOPED_TRACE(std::string("-Y ") + width);
    StoreCreate t(c);
    ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
    const size_t size = (6u << 20) + 333, cut = (1u << 20) + 100;
    std::string big = patterned(size, 3);
    writeFileAt(t.corpus() + "/a.bin", big);
    writeFileAt(t.corpus() + "/z.txt", "after\n");
    size_t mark = t.s.gw.journalLines().size();
    BrixRunning run = t.s.start({"-c", "-Y", width, "-f", "/home/alice/p.tar", "p"});
    // The member is open in brix once its reader has it, and stays open
    // while its bytes wait to be sent; the movers come once released. Once
    // every thread of brix sleeps with it open, its reader has taken its
    // size and waits with the rest for the request id.
    std::string fdDir = "/proc/" + std::to_string(run.pid) + "/fd";
    auto held = [&] {
      bool open = false;
      if (DIR* d = opendir(fdDir.c_str())) {
        while (dirent* e = readdir(d)) {
          char target[4096];
          ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
          if (n > 0 && std::string(target, size_t(n)) == t.corpus() + "/a.bin") open = true;
        }
        closedir(d);
      }
      return open;
    };
    ASSERT_TRUE(waitUntil([&] { return held() && allThreadsIn(run.pid, 'S') && held(); }));
    ASSERT_EQ(truncate((t.corpus() + "/a.bin").c_str(), off_t(cut)), 0);
    t.s.gw.releaseDelays();
    BrixResult r = t.s.finish(run);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("BRIX: BRIX SUCCESSFUL\n"), std::string::npos) << r.out << r.err;
    std::string out;
    EXPECT_EQ(shellRun("tar -xOf " + t.stored("p.tar") + " p/a.bin 2>/dev/null", &out), 0);
    EXPECT_TRUE(out == big.substr(0, cut) + std::string(size - cut, '\0')) << out.size();
    EXPECT_EQ(shellRun("tar -xOf " + t.stored("p.tar") + " p/z.txt 2>/dev/null", &out), 0);
    EXPECT_EQ(out, "after\n");
    int writes = 0;
    std::vector<std::string> lines = t.s.gw.journalLines();
    for (size_t i = mark; i < lines.size(); i++) {
      size_t at = lines[i].find(" len=");
      // The index's own write is the small one.
      if (lines[i].find("fn=0x1701 ") != std::string::npos && at != std::string::npos &&
          std::stoull(lines[i].substr(at + 5)) > size)
        writes++;
    }
    EXPECT_EQ(writes, 1);
    for (const std::string& f : t.s.leftoverTempFiles()) ADD_FAILURE() << "left behind: " << f;
  }
}

// SIGUSR1 while list writes go on: the run fails as forced, and neither the
// partial archive (written under a temporary name beside p.tar) nor an
// index stays in the store.
TEST(BrixStoreCreate, ForcedShutdownRemovesArchiveAndIndexFromTheStore) {
  GwsimConfig c = storeConfig("  MaxRequest = 65536\n");
  c.fault("Delay", "0x0500 0x1701 3 600000");
  StoreCreate t(c);
  ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
  makeBigCorpus(t.corpus());
  t.s.env["QUOR_TEST_TIMESCALE"] = "1";
  BrixRunning run = t.s.start({"-c", "-f", "/home/alice/p.tar", "p"});
  std::string partial;
  struct stat st;
  EXPECT_TRUE(waitUntil([&] {
    partial = t.temporary("p.tar", run.pid);
    return !partial.empty() && stat(partial.c_str(), &st) == 0 && st.st_size >= 3 * 65536;
  }));
  // The third write's answer held until the signal was taken, and the
  // gateway with it, so that however slow the machine the archive cannot
  // end first.
  ASSERT_TRUE(t.s.gw.pause());
  ASSERT_EQ(stat(partial.c_str(), &st), 0);
  kill(run.pid, SIGUSR1);
  EXPECT_TRUE(waitUntil([&] { return signalTaken(run.pid, SIGUSR1); }));
  t.s.gw.resume();
  t.s.gw.releaseDelays();
  BrixResult r = t.s.finish(run);
  t.expectForcedAndNothingStored(r, run.pid);
  EXPECT_FALSE(exists(partial));
}

// SIGUSR1 while a list write is out that then fails: the write is not
// resynchronised but ends, the run fails as forced, with the forced
// shutdown's code (a write left waiting would end at its grace period's
// kill, 137), and nothing of it stays in the store.
TEST(BrixStoreCreate, ForcedShutdownDuringAFailingListWriteEndsTheRun) {
  GwsimConfig c = storeConfig();
  c.fault("Error", "0x0500 0x1701 1 -5").fault("Delay", "0x0500 0x1701 1 600000");
  StoreCreate t(c);
  ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
  writeFileAt(t.corpus() + "/a.bin", patterned(256 << 10, 5));
  t.s.env["QUOR_TEST_TIMESCALE"] = "1";
  size_t mark = t.s.gw.journalLines().size();
  BrixRunning run = t.s.start({"-c", "-f", "/home/alice/p.tar", "p"});
  // The failing write is in; its answer is held until the signal was
  // taken, however slow the machine.
  EXPECT_TRUE(waitUntil([&] {
    std::vector<std::string> lines = t.s.gw.journalLines();
    for (size_t i = mark; i < lines.size(); i++)
      if (lines[i].find("fn=0x1701 ") != std::string::npos) return true;
    return false;
  }));
  kill(run.pid, SIGUSR1);
  EXPECT_TRUE(waitUntil([&] { return signalTaken(run.pid, SIGUSR1); }));
  t.s.gw.releaseDelays();
  BrixResult r = t.s.finish(run);
  t.expectForcedAndNothingStored(r, run.pid);
}

// Temporaries a run on another host left beside the archive and beside its
// index more than a day ago go before a create writes its own; another
// archive's stay. The directory holding both is listed once.
TEST(BrixStoreCreate, TemporariesLeftBesideArchiveAndIndexGoInOneListing) {
  GwsimConfig c = storeConfig();
  const std::vector<std::string> left = {".brix-0badc0de-4242.p.tar", ".brix-0badc0de-4242.p.tar.idx"};
  const std::string other = ".brix-0badc0de-4242.q.tar";
  for (const std::string& n : {left[0], left[1], other})
    c.file("/home/alice/" + n).set("Uid", 1001).set("Gid", 100).set("Data", "partial").set("Mtime", "now-90000");
  StoreCreate t(c);
  ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
  writeFileAt(t.corpus() + "/a.txt", "a\n");
  size_t mark = t.s.gw.journalLines().size();
  BrixResult r = t.s.run({"-c", "-d", "1", "-f", "/home/alice/p.tar", "p"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& n : left) {
    EXPECT_NE(access(t.stored(n).c_str(), F_OK), 0) << n << " stays";
    EXPECT_NE(r.err.find("/debug/removed /home/alice/" + n + ", left by an earlier run"), std::string::npos) << r.err;
  }
  EXPECT_EQ(access(t.stored(other).c_str(), F_OK), 0) << "another archive's temporary went";
  EXPECT_FALSE(slurp(t.stored("p.tar.idx")).empty());
  int listings = 0;
  std::vector<std::string> lines = t.s.gw.journalLines();
  for (size_t i = mark; i < lines.size(); i++)
    if (lines[i].find(" fn=0x0f02 ") != std::string::npos) listings++;
  EXPECT_EQ(listings, 1);
}

// A create asked to verify reads the stored archive back against the index
// it has just written (a local temporary until the create copies it into
// the store) and the files it came from: at width 1 and across four stripes
// the run succeeds, the index reaches the store and nothing stays behind.
TEST(BrixStoreCreate, VerifiedCreateReadsTheStoredArchiveBack) {
  StoreCreate t;
  ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
  makeBigCorpus(t.corpus());
  makeCorpus(t.corpus() + "/c");
  std::string local = localArchive(t.s);
  const std::vector<std::vector<std::string>> variants = {{"-H", "crc:verify=2"}, {"-Y", "4", "-H", "crc:verify=2"},
                                                          {"-V", "-H", "verify=all"}};
  for (const auto& v : variants) {
    SCOPED_TRACE(argsText(v));
    unlink(t.stored("p.tar").c_str());
    unlink(t.stored("p.tar.idx").c_str());
    size_t mark = t.s.gw.journalLines().size();
    expectStoredLikeLocal(t, local, v);
    EXPECT_TRUE(exists(t.stored("p.tar.idx")));
    // The check read the archive's data back from the store.
    uint64_t read = 0;
    std::vector<std::string> lines = t.s.gw.journalLines();
    for (size_t i = mark; i < lines.size(); i++) {
      size_t at = lines[i].find(" moved=");
      if (lines[i].find("fn=0x1207") != std::string::npos && at != std::string::npos)
        read += std::stoull(lines[i].substr(at + 7));
    }
    EXPECT_GE(read, 3u << 20);
    for (const std::string& f : t.s.leftoverTempFiles()) ADD_FAILURE() << "left behind: " << f;
  }
}

// Members that change between their listing and their reading fail alone,
// as in a local create: a vanished file leaves a placeholder, a shrunk one
// is padded with zeros to its listed size, a grown one cut there; the run
// ends "BRIX FAILED" with exit 72 and its index goes into the store.
// On a terminal the status line of the last step (the renaming into place)
// is cleared before the closing line, which then stands alone.
TEST(BrixStoreCreate, TheClosingLineStandsAloneOnATerminal) {
  StoreCreate t;
  ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
  writeFileAt(t.corpus() + "/f", "f");
  std::unique_ptr<PtyProcess> p = t.s.startOnPty({"-c", "-f", "/home/alice/p.tar", "p"}, t.s.work);
  EXPECT_EQ(p->finish(120000), 0) << p->screen;
  EXPECT_NE(p->screen.find("renaming Archive and Index files"), std::string::npos) << p->screen;
  EXPECT_NE(("\n" + shownLines(p->screen)).find("\nBRIX: BRIX SUCCESSFUL\n"), std::string::npos)
      << shownLines(p->screen);
}

// The debug lines of a create and an extract in the store name each list
// request and the real addresses of the movers, one line each.
TEST(BrixStoreCreate, DebugLinesNameRequestsAndMoverAddresses) {
  StoreCreate t;
  ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
  writeFileAt(t.corpus() + "/f", repeat('f', 300000));
  BrixResult c = t.s.run({"-c", "-d", "1", "-f", "/home/alice/p.tar", "p"});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  std::string x = t.s.work + "/x";
  mkdir(x.c_str(), 0755);
  t.s.cwd = x;
  BrixResult e = t.s.run({"-x", "-d", "1", "-f", "/home/alice/p.tar"});
  t.s.cwd.clear();
  ASSERT_EQ(e.status, 0) << e.out << e.err;
  const std::regex address("127\\.0\\.0\\.1\\.[0-9]+");
  const std::regex dataLine("/debug/ [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4} "
                            "mover data connection from 127\\.0\\.0\\.1\\.[0-9]+");
  const struct {
    const char* what;
    const std::string* err;
    const char* request;
  } runs[] = {{"create", &c.err, "[WRITE IOD] Request ID: "}, {"extract", &e.err, "[READ IOD] Request ID: "}};
  for (const auto& r : runs) {
    std::istringstream in(*r.err);
    std::string line, controlAddress;
    int requests = 0, movers = 0, dataConnections = 0;
    while (std::getline(in, line)) {
      if (line.rfind(r.request, 0) == 0 && line.size() > strlen(r.request)) requests++;
      if (line.rfind("      Control Address: ", 0) == 0) controlAddress = line.substr(23);
      if (line.rfind("/debug/mover connection from ", 0) == 0) {
        EXPECT_TRUE(std::regex_match(line.substr(29), address)) << r.what << ": " << line;
        movers++;
      }
      if (line.find("mover data connection from") != std::string::npos) {
        EXPECT_TRUE(std::regex_match(line, dataLine)) << r.what << ": " << line;
        dataConnections++;
      }
    }
    EXPECT_GE(requests, 1) << r.what << "\n" << *r.err;
    EXPECT_TRUE(std::regex_match(controlAddress, address)) << r.what << "\n" << *r.err;
    EXPECT_GE(movers, 1) << r.what << "\n" << *r.err;
    EXPECT_GE(dataConnections, 1) << r.what << "\n" << *r.err;
  }
}

TEST(BrixStoreCreate, MembersChangingAfterListingFailAlone) {
  StoreCreate t;
  ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
  writeFileAt(t.corpus() + "/first", "first");
  writeFileAt(t.corpus() + "/shrinks", repeat('s', 1300));
  writeFileAt(t.corpus() + "/gone", repeat('g', 2000));
  writeFileAt(t.corpus() + "/grows", repeat('w', 700));
  writeFileAt(t.corpus() + "/last", "last");
  std::string list = t.s.work + "/names";
  ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
  BrixRunning run = t.s.start({"-c", "-H", "crc", "-f", "/home/alice/p.tar", "-L", list});
  int w = openFifoForBrix(run.pid, list);
  ASSERT_GE(w, 0);
  std::string names = "p/first\np/shrinks\np/gone\np/grows\n";
  ASSERT_EQ(write(w, names.data(), names.size()), ssize_t(names.size()));
  ASSERT_TRUE(listFifoDrained(run.pid, w, list));
  writeFileAt(t.corpus() + "/shrinks", repeat('S', 100));
  ASSERT_EQ(unlink((t.corpus() + "/gone").c_str()), 0);
  writeFileAt(t.corpus() + "/grows", repeat('w', 700) + repeat('W', 5000));
  names = "p/last\n";
  ASSERT_EQ(write(w, names.data(), names.size()), ssize_t(names.size()));
  close(w);
  BrixResult r = t.s.finish(run);
  EXPECT_EQ(r.status, 72) << r.out << r.err;
  EXPECT_NE(r.out.find("BRIX: BRIX FAILED\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("Local file p/gone was missing or inaccessible"), std::string::npos) << r.err;
  EXPECT_TRUE(exists(t.stored("p.tar.idx")));
  for (const std::string& f : t.s.leftoverTempFiles()) ADD_FAILURE() << "left behind: " << f;
  std::string out;
  EXPECT_EQ(shellRun("tar -xOf " + t.stored("p.tar") + " p/shrinks 2>/dev/null", &out), 0);
  EXPECT_EQ(out, repeat('S', 100) + std::string(1200, '\0'));
  EXPECT_EQ(shellRun("tar -xOf " + t.stored("p.tar") + " p/grows 2>/dev/null", &out), 0);
  EXPECT_EQ(out, repeat('w', 700));
  EXPECT_EQ(shellRun("tar -xOf " + t.stored("p.tar") + " p/last 2>/dev/null", &out), 0);
  EXPECT_EQ(out, "last");
  // The stored index lists what made it, not the vanished file.
  r = t.s.run({"-t", "-f", "/home/alice/p.tar"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("p/last\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("p/gone"), std::string::npos) << r.out;
}

namespace {

// The journal lines of list writes (put = true) or list reads of a
// megabyte or more since line `from` (smaller ones are the index's), and
// whether every one of them brought `movers` movers.
bool listRequestsUsed(const BrixSession& s, size_t from, bool put, int movers, std::string* seen) {
  std::vector<std::string> lines = s.gw.journalLines();
  bool any = false, all = true;
  const std::string fn = put ? "fn=0x1701" : "fn=0x1207";
  for (size_t i = from; i < lines.size(); i++) {
    size_t len = lines[i].find(" len=");
    if (lines[i].find(fn) == std::string::npos || len == std::string::npos ||
        std::stoull(lines[i].substr(len + 5)) < (1u << 20))
      continue;
    any = true;
    *seen += lines[i] + "\n";
    if (lines[i].find(" movers=" + std::to_string(movers) + " ") == std::string::npos) all = false;
  }
  return any && all;
}

}  // namespace

// A class four stripes wide: every list write and read of the archive
// brings four movers, one per stripe, whose pieces the buffers cut (also
// with one reader and with buffers half a stripe long); the archive is the
// one the local create writes and reads back whole.
TEST(BrixStoreCreate, WidthFourClassStripesOverFourMovers) {
  StoreCreate t;
  ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
  makeBigCorpus(t.corpus());
  makeCorpus(t.corpus() + "/c");
  std::string local = localArchive(t.s);
  std::string checker = t.s.gw.dir() + "/check.py";
  writeFileAt(checker, kChecker);
  const std::vector<std::vector<std::string>> variants = {{}, {"-T", "1"}, {"-S", "524288"}};
  int n = 0;
  for (const auto& v : variants) {
    SCOPED_TRACE(v.empty() ? "defaults" : v[0]);
    size_t mark = t.s.gw.journalLines().size();
    std::vector<std::string> args = {"-c", "-Y", "4", "-H", "crc", "-f", "/home/alice/p.tar"};
    args.insert(args.end(), v.begin(), v.end());
    args.push_back("p");
    BrixResult r = t.s.run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("BRIX: BRIX SUCCESSFUL\n"), std::string::npos) << r.out;
    std::string seen;
    EXPECT_TRUE(listRequestsUsed(t.s, mark, true, 4, &seen)) << seen;
    std::string remote = slurp(t.stored("p.tar"));
    ASSERT_EQ(local.size(), remote.size());
    EXPECT_TRUE(local.compare(0, local.size() - 2048, remote, 0, local.size() - 2048) == 0);

    mark = t.s.gw.journalLines().size();
    std::string out = t.s.work + "/out" + std::to_string(n++);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    std::vector<std::string> x = {"-x", "-p", "-H", "crc", "-f", "/home/alice/p.tar"};
    x.insert(x.end(), v.begin(), v.end());
    t.s.cwd = out;
    r = t.s.run(x);
    t.s.cwd.clear();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    seen.clear();
    EXPECT_TRUE(listRequestsUsed(t.s, mark, false, 4, &seen)) << seen;
    std::string diff;
    EXPECT_EQ(shellRun("python3 " + checker + " tree " + out + "/p " + t.corpus(), &diff), 0) << diff;
  }
  BrixResult r = t.s.run({"-K", "-H", "verify=2", "-f", "/home/alice/p.tar"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& f : t.s.leftoverTempFiles()) ADD_FAILURE() << "left behind: " << f;
}

// A striped list write fails with nothing moved while the other stripes
// grew the file past the request's start: only what the reply reports
// counts, so the archive is sent again from there and comes out whole,
// also when the failure is one that is retried without a resync (no
// space) and the buffers those stripes emptied were refilled meanwhile.
TEST(BrixStoreCreate, StripeHoleIsNotCreditedToTheArchive) {
  struct {
    const char* movers;
    const char* logged;
  } const cases[] = {
      {"  StripeHole = write 1\n", "Retrying after I/O error at archive file offset 0"},
      {"  StripeHole = write 1\n  Code = write 1 -28\n", "OUT OF SPACE writing QUOR archive - delaying/retrying"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.movers);
    StoreCreate t(c.movers);
    ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
    makeBigCorpus(t.corpus());
    std::string local = localArchive(t.s);
    BrixResult r = t.s.run({"-c", "-Y", "4", "-f", "/home/alice/p.tar", "p"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("BRIX: BRIX SUCCESSFUL\n"), std::string::npos) << r.out;
    EXPECT_NE((r.out + r.err).find(c.logged), std::string::npos) << r.out << r.err;
    bool held = false;
    for (const std::string& l : t.s.gw.journalLines())
      held = held || (l.find("fn=0x1701") != std::string::npos && l.find("failed=stripe hole") != std::string::npos &&
                      l.find(" moved=0 ") != std::string::npos);
    EXPECT_TRUE(held);
    std::string remote = slurp(t.stored("p.tar"));
    ASSERT_EQ(local.size(), remote.size());
    EXPECT_TRUE(local.compare(0, local.size() - 2048, remote, 0, local.size() - 2048) == 0);
  }
}

// A list write the gateway fails after every byte of the archive moved (no
// space, EIO, end of media) leaves nothing to send again: the create ends
// whole, and the store holds what a clean run stores (up to the
// consistency member), which GNU tar extracts as the files were.
TEST(BrixStoreCreate, AFailureAfterEveryByteMovedEndsWhole) {
  for (const char* code : {"-28", "-5", "-9000"}) {
    SCOPED_TRACE(code);
    StoreCreate t(std::string("  Code = write 1 ") + code + "\n");
    ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
    makeBigCorpus(t.corpus());
    std::string local = localArchive(t.s);
    BrixResult r = t.s.run({"-c", "-f", "/home/alice/p.tar", "p"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("BRIX: BRIX SUCCESSFUL\n"), std::string::npos) << r.out << r.err;
    std::string first;
    for (const std::string& l : t.s.gw.journalLines())
      if (first.empty() && l.find("fn=0x1701 ") != std::string::npos) first = l;
    size_t len = first.find(" len="), moved = first.find(" moved=");
    ASSERT_TRUE(len != std::string::npos && moved != std::string::npos) << first;
    EXPECT_EQ(std::stoull(first.substr(len + 5)), std::stoull(first.substr(moved + 7))) << first;
    EXPECT_EQ(std::stoull(first.substr(len + 5)), local.size()) << "the archive's one request";
    EXPECT_NE(first.find(std::string(" code=") + code), std::string::npos) << first;
    std::string remote = slurp(t.stored("p.tar"));
    ASSERT_EQ(local.size(), remote.size());
    EXPECT_TRUE(local.compare(0, local.size() - 2048, remote, 0, local.size() - 2048) == 0);
    EXPECT_TRUE(exists(t.stored("p.tar.idx")));
    std::string checker = t.s.gw.dir() + "/check.py", x = t.s.work + "/x", out;
    writeFileAt(checker, kChecker);
    ASSERT_EQ(shellRun("mkdir " + x + " && tar -xf " + t.stored("p.tar") + " -C " + x, &out), 0) << out;
    EXPECT_EQ(shellRun("python3 " + checker + " tree " + x + "/p " + t.corpus(), &out), 0) << out;
    for (const std::string& f : t.s.leftoverTempFiles()) ADD_FAILURE() << "left behind: " << f;
  }
}

// A class the user may not use: the service places the archive in another,
// and brix says so and goes on.
TEST(BrixStoreCreate, ClassRefusedPlacesTheArchiveElsewhereWithAWarning) {
  StoreCreate t;
  ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
  makeBigCorpus(t.corpus());
  BrixResult r = t.s.run({"-c", "-Y", "5", "-f", "/home/alice/p.tar", "p"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("[warning] File '/home/alice/p.tar' created on COS 6 [six] instead of specified COS 5"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_TRUE(exists(t.stored("p.tar")));
}

// With expirations enabled in the rc file, the archive and its index both
// get the expiration their owner's entry gives.
TEST(BrixStoreCreate, ExpirationsSetOnArchiveAndIndex) {
  StoreCreate t;
  ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
  makeBigCorpus(t.corpus());
  std::string table = t.s.work + "/expire.cfg";
  writeFileAt(table, "ExpirationByUserId = {\n 1001 = 3d\n}\n");
  writeFileAt(t.s.home + "/.brixrc", "enable_expiration on\nexpire_cfg_path " + table + "\n");
  time_t before = time(nullptr);
  BrixResult r = t.s.run({"-c", "-f", "/home/alice/p.tar", "p"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  int set = 0;
  for (const std::string& l : t.s.gw.journalLines()) {
    size_t at = l.find(" expire=");
    if (at == std::string::npos) continue;
    bool archive = l.find("path=/home/alice/p.tar ") != std::string::npos;
    bool index = l.find("path=/home/alice/p.tar.idx ") != std::string::npos;
    if (!archive && !index) continue;
    long long when = std::stoll(l.substr(at + 8));
    EXPECT_GE(when, before + 3 * 86400 - 5) << l;
    EXPECT_LE(when, time(nullptr) + 3 * 86400 + 5) << l;
    set |= archive ? 1 : 2;
  }
  EXPECT_EQ(set, 3);
}

// Runs of zeros in the archive (a file with 2 MiB of them, a sparse member)
// are kept as holes by the store but read back as the data they are: an
// extract and a verify see the members as they went in, and GNU tar
// agrees. A read that met a gap would abort them.
TEST(BrixStoreCreate, ZeroRunsReadBackAsDataNotGaps) {
  StoreCreate t;
  ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
  std::string noise;
  uint32_t x = 777;
  for (size_t i = 0; i < (1u << 20) + 5000; i++) {
    x = x * 1103515245u + 12345u;
    noise.push_back(char(x >> 24));
  }
  writeFileAt(t.corpus() + "/zeros.bin",
              noise.substr(0, 1u << 20) + std::string(2u << 20, '\0') + noise.substr(1u << 20));
  writeFileAt(t.corpus() + "/small.txt", "small\n");
  std::string sparse = t.corpus() + "/sub/sparse.bin";
  writeFileAt(sparse, "");
  {
    int fd = open(sparse.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, noise.data(), 10000, 3 << 20), 10000);
    ASSERT_EQ(pwrite(fd, noise.data(), 700, (8 << 20) - 700), 700);
    close(fd);
  }
  std::string checker = t.s.gw.dir() + "/check.py";
  writeFileAt(checker, kChecker);
  BrixResult r = t.s.run({"-c", "-H", "crc", "-f", "/home/alice/p.tar", "p"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("BRIX: BRIX SUCCESSFUL\n"), std::string::npos) << r.out;
  struct stat st;
  ASSERT_EQ(stat(t.stored("p.tar").c_str(), &st), 0);
  // The 2 MiB run and the sparse member's zeros cost the store no disk
  // (where the file system keeps holes).
  std::string probe = t.s.work + "/probe";
  writeFileAt(probe, "");
  ASSERT_EQ(truncate(probe.c_str(), 1 << 20), 0);
  struct stat pst;
  ASSERT_EQ(stat(probe.c_str(), &pst), 0);
  if (pst.st_blocks == 0) {
    EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(st.st_size) - (2u << 20));
  }
  std::string out;
  std::string viaTar = t.s.work + "/tar";
  ASSERT_EQ(mkdir(viaTar.c_str(), 0755), 0);
  EXPECT_EQ(shellRun("tar -xf " + t.stored("p.tar") + " -C " + viaTar, &out), 0) << out;
  EXPECT_EQ(shellRun("python3 " + checker + " tree " + viaTar + "/p " + t.corpus(), &out), 0) << out;

  std::string viaBrix = t.s.work + "/brix";
  ASSERT_EQ(mkdir(viaBrix.c_str(), 0755), 0);
  t.s.cwd = viaBrix;
  r = t.s.run({"-x", "-p", "-H", "crc", "-f", "/home/alice/p.tar"});
  t.s.cwd.clear();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(shellRun("python3 " + checker + " tree " + viaBrix + "/p " + t.corpus(), &out), 0) << out;
  r = t.s.run({"-K", "-H", "verify=2", "-f", "/home/alice/p.tar"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("BRIX: BRIX SUCCESSFUL\n"), std::string::npos) << r.out;
  size_t reads = 0;
  for (const std::string& l : t.s.gw.journalLines()) {
    if (l.find("fn=0x1207") == std::string::npos) continue;
    reads++;
    EXPECT_EQ(l.find(" gap="), std::string::npos) << l;
  }
  EXPECT_GT(reads, 0u);
  for (const std::string& f : t.s.leftoverTempFiles()) ADD_FAILURE() << "left behind: " << f;
}

// A 5 GiB sparse member: the archive goes out in list writes of at most
// 2 GiB, so three of them (2, 2 and the last 1 GiB and its headers). The
// movers keep nothing (the memory store), so the run's cost is the
// network's alone; nothing is there to read the pair back by (nocfchk).
TEST(BrixStoreCreateSlow, FiveGiBSparseArchiveTakesThreeListWrites) {
  StoreCreate t("  Store = memory\n");
  ASSERT_TRUE(t.s.ready()) << t.s.gw.stderrText();
  const uint64_t five = 5ull << 30;
  ASSERT_EQ(mkdir(t.corpus().c_str(), 0755), 0);
  std::string big = t.corpus() + "/sparse.bin";
  writeFileAt(big, "");
  ASSERT_EQ(truncate(big.c_str(), off_t(five)), 0);
  BrixResult r = t.s.run({"-c", "-H", "nocfchk", "-f", "/home/alice/p.tar", "p"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("BRIX: BRIX SUCCESSFUL\n"), std::string::npos) << r.out;
  std::vector<uint64_t> moved;
  for (const std::string& l : t.s.gw.journalLines()) {
    size_t at = l.find(" moved=");
    // (the index's own list write is the small one)
    if (l.find("fn=0x1701") != std::string::npos && at != std::string::npos &&
        std::stoull(l.substr(at + 7)) >= (1u << 20))
      moved.push_back(std::stoull(l.substr(at + 7)));
  }
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[0], 2ull << 30);
  EXPECT_EQ(moved[1], 2ull << 30);
  EXPECT_GT(moved[2], 1ull << 30);
  EXPECT_LT(moved[2], (1ull << 30) + (1u << 20));
  struct stat st;
  ASSERT_EQ(stat(t.stored("p.tar").c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), moved[0] + moved[1] + moved[2]);
}
