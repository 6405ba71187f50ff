// brix reads archives kept in the storage service: lists them from the
// stored index, extracts and verifies them through list reads whose data
// the movers bring, also when the movers misbehave or the archive is on
// tape. The archives are made with -E and placed into gwsim's store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "brix_corpus.h"
#include "brix_session.h"
#include "file_size_limit.h"
#include "gwsim_config.h"
#include "journal_text.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void patch(const std::string& path, off_t at, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
  close(fd);
}

std::string readAt(const std::string& path, off_t at, size_t n) {
  std::string s(n, '\0');
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  ssize_t got = pread(fd, s.data(), n, at);
  close(fd);
  s.resize(got > 0 ? size_t(got) : 0);
  return s;
}

// A file of n pseudo-random bytes.
void writeNoise(const std::string& path, size_t n, unsigned seed) {
  std::string data(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    data[i] = char(x >> 24);
  }
  writeFileAt(path, data);
}

// The listing lines of a -t run without the closing line.
std::vector<std::string> listing(const std::string& out) {
  std::vector<std::string> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("BRIX: ", 0) == 0 && !has(line, "BRIX SUCCESSFUL") && !has(line, "BRIX_CF_CHK"))
      v.push_back(line);
  return v;
}

class BrixStoreRead : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.ready()) << s.gw.stderrText();
    src = s.work + "/src";
    checker = s.gw.dir() + "/check.py";
    writeFileAt(checker, kChecker);
    mkdir(src.c_str(), 0755);
    storeDir = s.gw.rootDir() + "/home/alice";
    // alice may add names there (a rewritten index).
    ASSERT_EQ(shellRun("mkdir -p " + storeDir + " && chmod 0777 " + storeDir), 0);
  }
  // Makes the archive locally from src and puts it and its index into the
  // store as /home/alice/NAME.
  void storeArchive(const std::vector<std::string>& members, const std::string& name = "p.tar") {
    std::string local = s.work + "/" + name;
    std::vector<std::string> args = {"-c", "-E", "-H", "crc", "-f", local};
    args.insert(args.end(), members.begin(), members.end());
    BrixResult r = in(src, args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(shellRun("cp " + local + " " + local + ".idx " + storeDir + "/"), 0);
  }
  BrixResult in(const std::string& dir, const std::vector<std::string>& args) {
    s.cwd = dir;
    BrixResult r = s.run(args);
    s.cwd.clear();
    return r;
  }
  std::string fresh(const std::string& name) {
    std::string d = s.work + "/" + name;
    mkdir(d.c_str(), 0755);
    return d;
  }
  bool sameTree(const std::string& got, const std::string& want, std::string* diff) {
    return shellRun("python3 " + checker + " tree " + got + " " + want, diff) == 0;
  }
  BrixSession s;
  std::string src, checker, storeDir;
  const std::string stored = "/home/alice/p.tar";
};

}  // namespace

// The create tests' corpus, stored: listed from the stored index as from the
// local one, extracted into an empty directory as it went in (also with the
// smallest buffers, so members fall across buffers and list reads), and
// verified; a byte flipped in the store is caught by CRC and comparison.
TEST_F(BrixStoreRead, CorpusListsExtractsVerifies) {
  makeCorpus(src + "/corpus");
  writeNoise(src + "/corpus/noise.bin", 20 * 1000 * 1000 + 123, 7);
  storeArchive({"corpus"});

  BrixResult local = in(src, {"-t", "-E", "-H", "crc", "-f", s.work + "/p.tar"});
  BrixResult r = in(src, {"-t", "-H", "crc", "-f", stored});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: BRIX SUCCESSFUL")) << r.out;
  EXPECT_EQ(listing(r.out), listing(local.out));
  EXPECT_GT(listing(r.out).size(), 20u);

  std::string diff;
  std::string out = fresh("out");
  r = in(out, {"-x", "-p", "-H", "crc", "-f", stored});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "BRIX: BRIX SUCCESSFUL\n");
  EXPECT_TRUE(sameTree(out + "/corpus", src + "/corpus", &diff)) << diff;
  // The data came through list reads, not through plain reads of the file.
  bool listReads = false;
  for (const std::string& l : s.gw.journalLines()) listReads = listReads || has(l, "fn=0x1207");
  EXPECT_TRUE(listReads);

  std::string small = fresh("small");
  r = in(small, {"-x", "-p", "-S", "524288", "-f", stored});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(sameTree(small + "/corpus", src + "/corpus", &diff)) << diff;

  r = in(src, {"-K", "-H", "verify=2", "-f", stored});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: BRIX SUCCESSFUL")) << r.out;

  // One byte of noise.bin's data flipped in the store.
  r = in(src, {"-t", "-B", "-f", stored, "corpus/noise.bin"});
  size_t at = r.out.find("BRIX: [");
  ASSERT_NE(at, std::string::npos) << r.out;
  off_t dataByte = (off_t(std::stoul(r.out.substr(at + 7))) + 1) * 512 + 9000000;
  std::string orig = readAt(storeDir + "/p.tar", dataByte, 1);
  patch(storeDir + "/p.tar", dataByte, std::string(1, char(orig[0] ^ 0x55)));
  r = in(src, {"-K", "-H", "verify=2", "-f", stored});
  EXPECT_EQ(r.status, 65) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "CRC error on corpus/noise.bin.")) << r.err;
  EXPECT_TRUE(has(r.err, "Compare error at offset 9000000 in local file corpus/noise.bin")) << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
  EXPECT_TRUE(s.leftoverTempFiles().empty());
}

namespace {

struct readKnob {
  const char* name;
  const char* movers;  // the Movers block's rules
  bool succeeds;
  const char* says;    // a line the run prints (standard output or error)
};

// What the movers do wrong, and what the extract makes of it.
const readKnob kReadKnobs[] = {
    {"eio mid-range", "EioAfter = read 1 1000000", true, "Recovered I/O error at archive file offset"},
    {"piece sent twice", "Twice = read *", true, ""},
    {"later windows first", "Swap = read *\n  PacketSize = 8388608", true, ""},
    {"reordered small pieces", "Swap = read *\n  PacketSize = 65536", true, ""},
    // Each list read ends inside a block: the next starts back at the
    // block's start, the bytes past it asked for again.
    {"list reads cut inside a block", "MaxRequest = 1000000", true, ""},
    {"movers sharing one address stop short", "PerAddress = 3\n  ShortMove = read 1 500000", true, ""},
    {"the same through the mover protocol", "PerAddress = 3\n  Protocol = mover\n  ShortMove = read 1 500000", true, ""},
    {"reply claims more", "ClaimMore = read 1 4096", false, "Extract aborted"},
    {"completion overstates", "Overstate = read * 512", false, "Extract aborted"},
    {"completion status", "Status = read * -5", false, "Extract aborted"},
};

}  // namespace

// Every read knob ends in files identical to the stored ones, or in a
// failure that says so; none hangs, none passes off a wrong file.
TEST(BrixStoreReadKnobs, FilesIdenticalOrFailed) {
  for (const readKnob& k : kReadKnobs) {
    SCOPED_TRACE(k.name);
    GwsimConfig c;
    c.movers().lines(k.movers);
    BrixSession s(c);
    ASSERT_TRUE(s.ready()) << s.gw.stderrText();
    std::string src = s.work + "/src", out = s.work + "/out";
    writeNoise(src + "/d/noise.bin", 20 * 1000 * 1000 + 77, 3);
    writeNoise(src + "/d/small", 3000, 4);
    s.cwd = src;
    BrixResult r = s.run({"-c", "-E", "-H", "crc", "-f", s.work + "/p.tar", "d"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string store = s.gw.rootDir() + "/home/alice";
    ASSERT_EQ(shellRun("mkdir -p " + store + " && cp " + s.work + "/p.tar " + s.work + "/p.tar.idx " + store), 0);
    mkdir(out.c_str(), 0755);
    s.cwd = out;
    r = s.run({"-x", "-H", "crc", "-f", "/home/alice/p.tar"});
    std::string both = r.out + r.err;
    if (k.says[0]) {
      EXPECT_TRUE(has(both, k.says)) << both;
    }
    if (k.succeeds) {
      EXPECT_EQ(r.status, 0) << both;
      EXPECT_TRUE(has(r.out, "BRIX: BRIX SUCCESSFUL")) << both;
      EXPECT_EQ(shellRun("cmp " + src + "/d/noise.bin " + out + "/d/noise.bin && cmp " + src + "/d/small " +
                         out + "/d/small"),
                0);
    } else {
      EXPECT_NE(r.status, 0) << both;
      EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << both;
      // Whatever was restored is never the file with a hole passed off.
      EXPECT_NE(shellRun("cmp -s " + src + "/d/noise.bin " + out + "/d/noise.bin"), 0);
    }
    EXPECT_LT(r.status, 128) << "no hang, no crash";
  }
}

// A hole in the stored archive comes back as a gap: the extract stops and
// fails instead of handing on zeros.
TEST_F(BrixStoreRead, GapAbortsExtract) {
  writeNoise(src + "/g/noise.bin", 3 * 1000 * 1000, 9);
  storeArchive({"g"});
  ASSERT_EQ(shellRun("fallocate -p -o 1048576 -l 65536 " + storeDir + "/p.tar"), 0);
  std::string out = fresh("out");
  BrixResult r = in(out, {"-x", "-f", stored});
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "Fatal: quor_ReadList - GAP hit at offset")) << r.err;
  EXPECT_TRUE(has(r.err, "Extract aborted")) << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
}

namespace {

// A session whose /home/alice/t.tar lies on tape only (two stripes of
// 1 MiB blocks there), recalled in recallMs (its index too when asked),
// filled with an archive of dir made locally.
struct TapeArchive {
  explicit TapeArchive(int recallMs = 400, bool indexOnTape = false)
      : s([&] {
          GwsimConfig c;
          c.dir("/home");
          c.dir("/home/alice");
          c.cos(12).set("Name", "tape").set("StripeLength", 1 << 20);
          c.file("/home/alice/t.tar").set("Tape", "VOL001:1").set("StripeWidth", 2).set("COS", 12);
          if (indexOnTape)
            c.file("/home/alice/t.tar.idx").set("Tape", "VOL002:1").set("COS", 12);
          c.section("Recall").set("Delay", recallMs).flag("BusyOpens");
          return c;
        }()) {}
  BrixSession s;
  std::string src;
  bool setUp() {
    if (!s.ready()) return false;
    src = s.work + "/src";
    writeNoise(src + "/t/noise.bin", 5 * 1000 * 1000 + 5, 11);
    writeNoise(src + "/t/small", 700, 12);
    s.cwd = src;
    BrixResult r = s.run({"-c", "-E", "-f", s.work + "/t.tar", "t"});
    s.cwd.clear();
    if (r.status != 0) return false;
    std::string store = s.gw.rootDir() + "/home/alice";
    // The bytes go into the tape file in place, so it keeps its levels.
    if (shellRun("cat " + s.work + "/t.tar > " + store + "/t.tar && cp " + s.work + "/t.tar.idx " + store) != 0)
      return false;
    if (!s.gw.restart()) return false;
    s.env["QUOR_SERVER_HOST"] = "127.0.0.1/" + std::to_string(s.gw.port());
    return true;
  }
  // brix in dir under a pseudo-terminal (console lines show there): its exit
  // status, and what the terminal showed in *screen.
  int onTerminal(const std::string& dir, const std::vector<std::string>& args, std::string* screen) {
    std::unique_ptr<PtyProcess> p = s.startOnPty(args, dir);
    int rc = p->finish();
    *screen = p->screen;
    return rc;
  }
};

}  // namespace

// An extract of a tape-only archive says it fetches from tape and waits out
// the recall (the open answers "stage in progress" until then); -H nostage
// opens without staging and reads the tape level at its stripe width.
TEST(BrixStoreTape, RecallAndNostage) {
  TapeArchive t;
  ASSERT_TRUE(t.setUp()) << t.s.gw.stderrText();
  std::string out = t.s.work + "/out";
  mkdir(out.c_str(), 0755);
  // The status FIFO says so too: its reader is held open, and the few
  // lines wait in the pipe until the run is over.
  std::string fifo = t.s.work + "/status";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  std::string screen;
  EXPECT_EQ(t.onTerminal(out, {"-x", "-N", fifo, "-f", "/home/alice/t.tar"}, &screen), 0) << screen;
  EXPECT_TRUE(has(screen, "Fetching Archive file from tape - this may take a while")) << screen;
  EXPECT_TRUE(has(screen, "BRIX SUCCESSFUL")) << screen;
  std::string records(65536, '\0');
  ssize_t got = read(rd, records.data(), records.size());
  close(rd);
  records.resize(got > 0 ? size_t(got) : 0);
  EXPECT_TRUE(has(records, " EXTRACT-READ_ARCHIVE Staging archive file\n")) << records;
  EXPECT_EQ(shellRun("cmp " + t.src + "/t/noise.bin " + out + "/t/noise.bin"), 0);
  int busy = 0, staged = 0;
  for (const std::string& l : t.s.gw.journalLines()) {
    if (!has(l, "path=/home/alice/t.tar oflag")) continue;
    busy++;  // every open until the recall ends is answered "stage in progress"
    if (has(l, " staged")) staged++;
  }
  std::string opens;
  for (const std::string& l : t.s.gw.journalLines())
    if (has(l, "t.tar")) opens += l + "\n";
  EXPECT_GT(busy, 1) << "the open waited for the recall\n" << opens;
  EXPECT_EQ(staged, 1);

  // Back on tape only for the nostage case.
  TapeArchive n;
  ASSERT_TRUE(n.setUp()) << n.s.gw.stderrText();
  std::string out2 = n.s.work + "/out";
  mkdir(out2.c_str(), 0755);
  n.s.cwd = out2;
  BrixResult r = n.s.run({"-x", "-d", "1", "-H", "nostage", "-f", "/home/alice/t.tar"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "stripe width: 2")) << r.err;
  EXPECT_TRUE(has(r.err, "is tape")) << r.err;
  EXPECT_EQ(shellRun("cmp " + n.src + "/t/noise.bin " + out2 + "/t/noise.bin"), 0);
  int opened = 0;
  for (const std::string& l : n.s.gw.journalLines()) {
    if (!has(l, "path=/home/alice/t.tar oflag")) continue;
    opened++;
    EXPECT_TRUE(has(l, "oflag=0x81")) << l;
    EXPECT_FALSE(has(l, " staged")) << l;
  }
  EXPECT_EQ(opened, 1) << "no wait for a recall";
  // The tape level's two stripes each bring a mover to the archive's list
  // reads (the small ones are the index's).
  int striped = 0;
  for (const std::string& l : n.s.gw.journalLines()) {
    size_t len = l.find(" len=");
    if (has(l, "fn=0x1207") && len != std::string::npos && std::stoull(l.substr(len + 5)) >= 65536) {
      EXPECT_TRUE(has(l, " movers=2 ")) << l;
      striped++;
    }
  }
  EXPECT_GT(striped, 0);
}

namespace {

// The value of " key=VALUE" in a journal line, "" when it has none.
std::string field(const std::string& line, const std::string& key) {
  size_t p = line.find(" " + key + "=");
  if (p == std::string::npos) return "";
  p += key.size() + 2;
  return line.substr(p, line.find(' ', p) - p);
}

// How a run (the journal from line `from` on) used the stored index at
// indexPath: the list reads on its descriptor (their count, the bytes each
// asked for and moved, and the bytes moved once the archive was open),
// and whether it was closed before the archive was opened.
struct indexUse {
  bool opened = false;
  bool closedFirst = false;
  int reads = 0;
  uint64_t largest = 0;
  uint64_t moved = 0;
  uint64_t movedAfterOpen = 0;
};

indexUse useOfIndex(const std::vector<std::string>& lines, size_t from, const std::string& indexPath,
                    const std::string& archivePath) {
  indexUse u;
  std::string fd;
  bool archiveOpen = false;
  for (size_t i = from; i < lines.size(); i++) {
    const std::string& l = lines[i];
    if (has(l, "fn=0x0f00") && has(l, " path=" + indexPath + " ")) {
      fd = field(l, "opened");
      u.opened = !fd.empty();
    } else if (has(l, "fn=0x0f00") && has(l, " path=" + archivePath + " ")) {
      archiveOpen = true;
    } else if (!fd.empty() && field(l, "fildes") == fd && has(l, "fn=0x0308")) {
      u.closedFirst = !archiveOpen;
      fd.clear();  // the descriptor may now be the archive's
    } else if (!fd.empty() && field(l, "fildes") == fd && has(l, "fn=0x1207")) {
      uint64_t moved = std::stoull(field(l, "moved"));
      u.reads++;
      u.largest = std::max<uint64_t>(u.largest, std::stoull(field(l, "len")));
      u.moved += moved;
      if (archiveOpen) u.movedAfterOpen += moved;
    }
  }
  return u;
}

}  // namespace

// A forced shutdown while the index is still being recalled (its open
// answered busy, asked again every 10 s) ends the run itself, with its
// closing line, instead of leaving it to be killed at the end of the grace.
TEST(BrixStoreTape, ForcedShutdownWhileTheIndexIsRecalled) {
  TapeArchive t(600000, true);
  ASSERT_TRUE(t.setUp()) << t.s.gw.stderrText();
  t.s.env["QUOR_TEST_TIMESCALE"] = "1";  // the waits and the grace as they are
  BrixRunning run = t.s.start({"-t", "-f", "/home/alice/t.tar"});
  ASSERT_TRUE(t.s.gw.waitForJournal("path=/home/alice/t.tar.idx oflag", 1));
  kill(run.pid, SIGUSR1);
  BrixResult r = t.s.finish(run);
  EXPECT_EQ(r.status, 72) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out << r.err;
}

// Without -H cix the extract reads the stored index where it lies, also
// for the members of pass 2 once the archive is open; with it, the entries
// go into a local copy first and the stored index is closed before the
// archive is opened. Both restore the same tree, one range or several
// (a deleted member between others splits them), and leave nothing behind.
TEST_F(BrixStoreRead, CixCopiesTheIndexFirstOthersReadItInPlace) {
  makeCorpus(src + "/corpus");
  writeNoise(src + "/corpus/noise.bin", 3 * 1000 * 1000 + 7, 3);
  storeArchive({"corpus"});
  ASSERT_EQ(in(src, {"-D", "-f", stored, "corpus/one"}).status, 0);
  for (bool cix : {false, true}) {
    SCOPED_TRACE(cix ? "cix" : "in place");
    std::string out = fresh(cix ? "cix" : "inplace");
    size_t from = s.gw.journalLines().size();
    std::vector<std::string> args = {"-x", "-p", "-f", stored};
    if (cix) args.insert(args.begin() + 2, {"-H", "cix"});
    BrixResult r = in(out, args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "BRIX: BRIX SUCCESSFUL")) << r.out;
    std::string diff;
    EXPECT_NE(shellRun("test -e " + out + "/corpus/one"), 0) << "the deleted member stays out";
    ASSERT_EQ(shellRun("cp -a " + src + "/corpus/one " + out + "/corpus/one && touch -r " + src + "/corpus " + out +
                       "/corpus"),
              0);
    EXPECT_TRUE(sameTree(out + "/corpus", src + "/corpus", &diff)) << diff;
    indexUse u = useOfIndex(s.gw.journalLines(), from, stored + ".idx", stored);
    ASSERT_TRUE(u.opened);
    EXPECT_EQ(u.closedFirst, cix);
    if (cix) {
      EXPECT_EQ(u.movedAfterOpen, 0u);
    } else {
      EXPECT_GT(u.movedAfterOpen, 0u);
    }
    EXPECT_TRUE(s.leftoverTempFiles().empty());

    // By index ordinal, the deleted member and its two neighbours: two
    // ranges, the second one read at its own entry (in a -H cix copy, two
    // entries on from the first, the deleted one between them).
    std::vector<std::string> lines = listing(in(src, {"-t", "-f", stored}).out);
    size_t one = 0;
    while (one < lines.size() && !has(lines[one], " corpus/one")) one++;
    ASSERT_TRUE(one > 0 && one + 1 < lines.size());
    auto pathOf = [&](size_t ordinal) { return lines[ordinal].substr(lines[ordinal].rfind(' ') + 1); };
    std::string byOrdinal = fresh(cix ? "cixJ" : "inplaceJ");
    args = {"-x", "-J", "-f", stored, std::to_string(one - 1), std::to_string(one), std::to_string(one + 1)};
    if (cix) args.insert(args.begin() + 2, {"-H", "cix"});
    r = in(byOrdinal, args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (size_t ordinal : {one - 1, one + 1}) {
      std::string path = pathOf(ordinal);
      if (path.back() == '/') continue;
      EXPECT_EQ(shellRun("cmp " + src + "/" + path + " " + byOrdinal + "/" + path), 0) << path;
    }
    EXPECT_NE(shellRun("test -e " + byOrdinal + "/corpus/one"), 0);
  }
}

// The copy -H cix asks for needs a local file; one that cannot be made
// fails the extract before anything is restored. Without -H cix nothing
// local is needed and the same extract succeeds.
TEST(BrixStoreCix, IndexCopyThatCannotBeMadeFailsTheExtract) {
  BrixSession s;
  ASSERT_TRUE(s.ready()) << s.gw.stderrText();
  std::string src = s.work + "/src";
  writeNoise(src + "/c/noise.bin", 100000, 5);
  s.cwd = src;
  ASSERT_EQ(s.run({"-c", "-E", "-f", s.work + "/p.tar", "c"}).status, 0);
  std::string store = s.gw.rootDir() + "/home/alice";
  ASSERT_EQ(shellRun("mkdir -p " + store + " && cp " + s.work + "/p.tar " + s.work + "/p.tar.idx " + store), 0);
  // No directory there: even root cannot make a file in it.
  s.env["TMPDIR"] = s.tmp + "/gone";
  for (bool cix : {true, false}) {
    SCOPED_TRACE(cix ? "cix" : "in place");
    std::string out = s.work + (cix ? "/cix" : "/inplace");
    mkdir(out.c_str(), 0755);
    s.cwd = out;
    std::vector<std::string> args = {"-x", "-f", "/home/alice/p.tar"};
    if (cix) args.insert(args.begin() + 1, {"-H", "cix"});
    BrixResult r = s.run(args);
    struct stat st;
    if (cix) {
      EXPECT_EQ(r.status, 72) << r.out << r.err;
      EXPECT_TRUE(has(r.err, "creating temporary index file " + s.tmp + "/gone/BRIX_INX_")) << r.err;
      EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
      EXPECT_NE(stat((out + "/c").c_str(), &st), 0) << "nothing restored";
    } else {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(shellRun("cmp " + src + "/c/noise.bin " + out + "/c/noise.bin"), 0);
    }
  }
  s.env["TMPDIR"] = s.tmp;
  EXPECT_TRUE(s.leftoverTempFiles().empty());
}

namespace {

// An archive of n empty members m/00000 ... made by Python's tarfile, and
// its index by brix -X, both stored as /home/alice/big.tar.
void storeLargeIndex(BrixSession& s, int n) {
  std::string tar = s.work + "/big.tar";
  std::string py = "import tarfile, io\n"
                   "with tarfile.open('" + tar + "', 'w', format=tarfile.USTAR_FORMAT) as t:\n"
                   "    for i in range(" + std::to_string(n) + "):\n"
                   "        ti = tarfile.TarInfo('m/%05d' % i)\n"
                   "        ti.mtime = 1700000000\n"
                   "        t.addfile(ti, io.BytesIO(b''))\n";
  writeFileAt(s.work + "/mk.py", py);
  ASSERT_EQ(shellRun("python3 " + s.work + "/mk.py"), 0);
  s.cwd = s.work;
  BrixResult r = s.run({"-X", "-E", "-f", tar});
  s.cwd.clear();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string store = s.gw.rootDir() + "/home/alice";
  ASSERT_EQ(shellRun("mkdir -p " + store + " && mv " + tar + " " + tar + ".idx " + store), 0);
}

}  // namespace

// A -H cix copy that the local disk takes only in part (here: past the
// file size limit) fails the extract with the reason the write was
// refused, not with a count that came back short; nothing is restored
// and the copy goes.
TEST(BrixStoreCix, IndexCopyCutShortSaysWhy) {
  BrixSession s;
  ASSERT_TRUE(s.ready()) << s.gw.stderrText();
  storeLargeIndex(s, 400);
  std::string out = s.work + "/out";
  mkdir(out.c_str(), 0755);
  s.cwd = out;
  BrixResult r;
  {
    FileSizeLimit cap(64 * 1024);
    ASSERT_TRUE(cap.ok());
    r = s.run({"-x", "-H", "cix", "-f", "/home/alice/big.tar"});
  }
  EXPECT_EQ(r.status, 72) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "Write Index Entry: File too large\n")) << r.err;
  EXPECT_TRUE(has(r.err, "ERROR: Error 27 writing 204800 bytes to temp index file " + s.tmp + "/BRIX_INX_")) << r.err;
  EXPECT_EQ(r.out, "BRIX: BRIX FAILED\n");
  struct stat st;
  EXPECT_NE(stat((out + "/m").c_str(), &st), 0) << "nothing restored";
  EXPECT_TRUE(s.leftoverTempFiles().empty());
}

// One member of an archive whose stored index holds 20,000 entries (10 MB):
// picked by its index ordinal, only its own entries are read from the
// stored index, never the index whole; named, the index is read once in
// pieces of the index buffer (4 MiB), never entry by entry, and never
// copied to a local file. The member comes out either way.
TEST(BrixStoreLargeIndex, OneMemberReadsWhatItNeeds) {
  BrixSession s;
  ASSERT_TRUE(s.ready()) << s.gw.stderrText();
  const int n = 20000;
  storeLargeIndex(s, n);
  const uint64_t indexBytes = 288 + 512ull * (n + 0);
  struct pick {
    const char* what;
    std::vector<std::string> args;
  };
  const pick picks[] = {
      {"by ordinal", {"-x", "-v", "-J", "-f", "/home/alice/big.tar", "15000"}},
      {"by name", {"-x", "-v", "-f", "/home/alice/big.tar", "m/15000"}},
  };
  for (const pick& p : picks) {
    SCOPED_TRACE(p.what);
    std::string out = s.work + "/" + std::to_string(&p - picks);
    mkdir(out.c_str(), 0755);
    s.cwd = out;
    size_t from = s.gw.journalLines().size();
    BrixResult r = s.run(p.args);
    s.cwd.clear();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Extract complete for /home/alice/big.tar, 1 files")) << r.out;
    struct stat st;
    EXPECT_EQ(stat((out + "/m/15000").c_str(), &st), 0);
    EXPECT_NE(stat((out + "/m/14999").c_str(), &st), 0);
    indexUse u = useOfIndex(s.gw.journalLines(), from, "/home/alice/big.tar.idx", "/home/alice/big.tar");
    ASSERT_TRUE(u.opened);
    EXPECT_LE(u.largest, 4u << 20);
    if (std::string(p.what) == "by ordinal") {
      EXPECT_LT(u.moved, 8192u) << "header and one entry, twice at most";
    } else {
      EXPECT_GE(u.moved, indexBytes - 512) << "every entry but the last visited";
      EXPECT_LT(u.moved, indexBytes + 4096) << "once";
      EXPECT_LE(u.reads, 8) << "in large pieces";
    }
    EXPECT_TRUE(s.leftoverTempFiles().empty());
  }
}

// A range of 20,000 back-to-back members is longer than the index buffer
// holds: extract and verify read it in pieces, each with its entries read
// ahead from the stored index, and every member comes out and checks.
TEST(BrixStoreLargeIndex, RangeLongerThanTheIndexBufferGoesInPieces) {
  BrixSession s;
  ASSERT_TRUE(s.ready()) << s.gw.stderrText();
  const int n = 20000;
  storeLargeIndex(s, n);
  std::string out = s.work + "/out";
  mkdir(out.c_str(), 0755);
  s.cwd = out;
  size_t from = s.gw.journalLines().size();
  BrixResult r = s.run({"-x", "-v", "-f", "/home/alice/big.tar"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Extract complete for /home/alice/big.tar, 20000 files")) << r.out;
  std::string count;
  EXPECT_EQ(shellRun("ls " + out + "/m | wc -l", &count), 0);
  EXPECT_EQ(count, "20000\n");
  indexUse u = useOfIndex(s.gw.journalLines(), from, "/home/alice/big.tar.idx", "/home/alice/big.tar");
  EXPECT_LE(u.largest, 4u << 20);
  EXPECT_GE(u.movedAfterOpen, 512ull * n) << "pass 2 read its entries from the store";
  r = s.run({"-K", "-v", "-f", "/home/alice/big.tar"});
  s.cwd.clear();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Verify complete. 0 total errors, 20000 total objects (20000 Files")) << r.out;
  EXPECT_TRUE(s.leftoverTempFiles().empty());
}

// A stored archive path that names a directory, junction or fileset root,
// or a symbolic link to one, is refused for what it is: the listing says
// so from the archive's attributes, delete when it opens the archive; a
// link to an archive file is that archive.
TEST(BrixStoreArchiveKind, WhatIsNotAFileIsRefusedAsSuch) {
  GwsimConfig c;
  c.dir("/home");
  c.dir("/home/alice").set("Mode", "0777");
  c.dir("/home/alice/dir.tar");
  c.file("/home/alice/junction.tar").set("Type", "junction");
  c.file("/home/alice/fileset.tar").set("Type", "fileset");
  c.file("/home/alice/todir.tar").set("Type", "symlink").set("Target", "/home/alice/dir.tar");
  c.file("/home/alice/tofile.tar").set("Type", "symlink").set("Target", "/home/alice/p.tar");
  BrixSession s(c);
  ASSERT_TRUE(s.ready()) << s.gw.stderrText();
  writeNoise(s.work + "/src/p/a", 3000, 1);
  s.cwd = s.work + "/src";
  ASSERT_EQ(s.run({"-c", "-E", "-f", s.work + "/p.tar", "p"}).status, 0);
  s.cwd.clear();
  std::string store = s.gw.rootDir() + "/home/alice";
  std::string copies = "cp " + s.work + "/p.tar " + store + "/p.tar";
  for (const char* name : {"p", "dir", "junction", "fileset", "todir", "tofile"})
    copies += " && cp " + s.work + "/p.tar.idx " + store + "/" + name + ".tar.idx";
  ASSERT_EQ(shellRun(copies), 0);
  struct kindCase {
    const char* name;
    const char* listSays;    // "" : the listing succeeds
    const char* deleteSays;  // "" : the delete succeeds
  };
  const kindCase cases[] = {
      {"dir", "is a directory/symlink/junction", "is a directory or junction"},
      {"junction", "is a directory/symlink/junction", "is a directory or junction"},
      {"fileset", "is a directory/symlink/junction", "is a directory or junction"},
      {"todir", "is a directory/symlink/junction", "QUOR archive file is a directory: /home/alice/todir.tar"},
      {"tofile", "", ""},
  };
  for (const kindCase& k : cases) {
    SCOPED_TRACE(k.name);
    std::string archive = "/home/alice/" + std::string(k.name) + ".tar";
    BrixResult r = s.run({"-t", "-f", archive});
    if (*k.listSays) {
      EXPECT_EQ(r.status, 72) << r.out << r.err;
      EXPECT_TRUE(has(r.err, "[FATAL] Archive file " + archive + " " + k.listSays + "\n")) << r.err;
      EXPECT_FALSE(has(r.err, "Inconsistent")) << r.err;
      EXPECT_EQ(r.out, "BRIX: BRIX FAILED\n");
    } else {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(has(r.out, " p/a\n")) << r.out;
    }
    r = s.run({"-D", "-f", archive, "p/a"});
    if (*k.deleteSays) {
      EXPECT_EQ(r.status, 72) << r.out << r.err;
      EXPECT_TRUE(has(r.err, k.deleteSays)) << r.err;
      EXPECT_FALSE(has(r.err, "size =")) << r.err;
      EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
    } else {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(has(r.out, "BRIX: d  p/a\n")) << r.out;
    }
  }
}

// -D and -U on a stored index: the member is marked and unmarked, the index
// swapped in whole, no temporary index left beside it.
TEST_F(BrixStoreRead, DeleteUndeleteSwapIndex) {
  writeNoise(src + "/p/a", 1000, 1);
  writeNoise(src + "/p/b", 2000, 2);
  storeArchive({"p"});
  BrixResult r = in(src, {"-D", "-f", stored, "p/a"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: d  p/a\n")) << r.out;
  r = in(src, {"-t", "-f", stored});
  EXPECT_TRUE(has(r.out, " D ")) << r.out;
  EXPECT_TRUE(has(r.out, "p/a\n")) << r.out;
  r = in(src, {"-U", "-f", stored, "p/a"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: u  p/a\n")) << r.out;
  r = in(src, {"-t", "-f", stored});
  EXPECT_FALSE(has(r.out, " D ")) << r.out;
  std::string names;
  EXPECT_EQ(shellRun("ls -A " + storeDir, &names), 0);
  EXPECT_EQ(names, "p.tar\np.tar.idx\n");
}

namespace {

// An archive of one member, p/a (made with -E in src, brix's directory
// from then on), and its index in the store as /home/alice/p.tar.
void storeOneMember(BrixSession& s, const std::string& src) {
  writeNoise(src + "/p/a", 1000, 1);
  s.cwd = src;
  ASSERT_EQ(s.run({"-c", "-E", "-f", s.work + "/p.tar", "p"}).status, 0);
  std::string store = s.gw.rootDir() + "/home/alice";
  ASSERT_EQ(shellRun("mkdir -p " + store + " && chmod 0777 " + store + " && cp " + s.work + "/p.tar " + s.work +
                     "/p.tar.idx " + store),
            0);
}

}  // namespace

// When the new index cannot take the index's name, the old one is put back
// under it: the archive is never left without its index.
TEST(BrixStoreDelete, FailedSecondRenameRestoresIndex) {
  BrixSession s(GwsimConfig().fault("Error", "0x0500 0x1208 2 -5"));
  ASSERT_TRUE(s.ready()) << s.gw.stderrText();
  std::string src = s.work + "/src";
  ASSERT_NO_FATAL_FAILURE(storeOneMember(s, src));
  std::string store = s.gw.rootDir() + "/home/alice";
  std::string before = readAt(store + "/p.tar.idx", 0, 1 << 20);
  BrixResult r = s.run({"-D", "-f", "/home/alice/p.tar", "p/a"});
  EXPECT_EQ(r.status, 72) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "attempting to rename new index file")) << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
  EXPECT_EQ(readAt(store + "/p.tar.idx", 0, 1 << 20), before) << "the old index is back under its name";
  r = s.run({"-t", "-f", "/home/alice/p.tar"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has(r.out, " D ")) << r.out;
}

// A close the gateway fails is said with the place of the file and the
// close's own result, by list, extract, verify and delete alike.
TEST(BrixStoreClose, FailedClosesNameThePlaceAndTheResult) {
  BrixSession s(GwsimConfig().fault("Error", "0x0500 0x0308 * -5"));
  ASSERT_TRUE(s.ready()) << s.gw.stderrText();
  std::string src = s.work + "/src";
  ASSERT_NO_FATAL_FAILURE(storeOneMember(s, src));
  const std::string archive = "/home/alice/p.tar";
  const std::string archiveLine = "Error 5 closing QUOR Archive file " + archive + "\n";
  const std::string out = s.work + "/out";
  mkdir(out.c_str(), 0755);
  struct {
    std::vector<std::string> args;
    std::string dir;
    std::vector<std::string> lines;
  } cases[] = {
      {{"-t", "-f", archive}, src, {"***brix_List: Error 5 closing QUOR index file " + archive + ".idx\n"}},
      {{"-x", "-f", archive},
       out,
       {"brix_Extract: " + archiveLine, "brix_Extract: Error 5 closing QUORindex file " + archive + ".idx\n"}},
      {{"-K", "-f", archive},
       src,
       {"brix_Verify: " + archiveLine, "brix_Verify: Error 5 closing QUORindex file " + archive + ".idx\n"}},
      {{"-D", "-f", archive, "p/a"}, src, {"brix_CommonDeleteUndelete: Error 5 closing QUOR index file "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    s.cwd = c.dir;
    BrixResult r = s.run(c.args);
    for (const std::string& line : c.lines) EXPECT_TRUE(has(r.err + r.out, line)) << line << "\n" << r.out << r.err;
    EXPECT_FALSE(has(r.err + r.out, "Error 0 closing")) << r.out << r.err;
  }
}

// With the index gone from the store, -X rebuilds it by reading the headers
// and seeking over the member data: entries equal to the old ones in
// offsets, sizes and names, and the archive extracts through it.
TEST_F(BrixStoreRead, RebuildIndexBySeeking) {
  makeCorpus(src + "/corpus");
  writeNoise(src + "/corpus/noise.bin", 9 * 1000 * 1000 + 1, 5);
  storeArchive({"corpus"});
  std::string old = s.work + "/old.idx";
  ASSERT_EQ(shellRun("mv " + storeDir + "/p.tar.idx " + old), 0);
  BrixResult r = in(src, {"-X", "-f", stored});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: BRIX SUCCESSFUL")) << r.out;
  const char* compare =
      "import sys\n"
      "def entries(p):\n"
      "    b = open(p, 'rb').read()\n"
      "    return [(b[o+28:o+44], b[o+56:o+312]) for o in range(288, len(b) - 511, 512)]\n"
      "a, b = entries(sys.argv[1]), entries(sys.argv[2])\n"
      "sys.exit(0 if a == b and len(a) > 20 else 1)\n";
  writeFileAt(s.work + "/cmp.py", compare);
  std::string diff;
  EXPECT_EQ(shellRun("python3 " + s.work + "/cmp.py " + old + " " + storeDir + "/p.tar.idx", &diff), 0) << diff;
  // Only header blocks were read: far fewer bytes than the archive holds.
  uint64_t listed = 0;
  for (const std::string& l : s.gw.journalLines()) {
    size_t at = l.find(" moved=");
    if (has(l, "fn=0x1207") && at != std::string::npos) listed += std::stoull(l.substr(at + 7));
  }
  EXPECT_LT(listed, 2u * 1000 * 1000) << "the member data was seeked over";
  std::string out = fresh("out");
  r = in(out, {"-x", "-p", "-f", stored});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(sameTree(out + "/corpus", src + "/corpus", &diff)) << diff;
}

// A striped archive larger than the read's pool (four stripes of 1 MiB,
// eight buffers of 512 KiB) whose first list read loses a stripe: its mover
// closes after one piece, or moves nothing while the others move theirs.
// The others' bytes lie past the pool and the reply says they did not
// count: extract and verify end, whole after a resume (saying so) or
// failed with a message, and never wait for bytes no mover will send.
TEST(BrixStoreReadStriped, AStripeLostPastThePoolEndsTheRead) {
  struct faultCase {
    const char* rule;
    const char* journal;  // the list read that met it
  };
  const faultCase faults[] = {
      {"CloseBetween", "failed=closed"},
      {"StripeHole", "failed=stripe hole"},
  };
  struct opCase {
    const char* op;
    const char* nth;  // the archive's first list read, after the index's
  };
  const opCase ops[] = {{"-x", "5"}, {"-K", "8"}};
  for (const faultCase& f : faults) {
    for (const opCase& o : ops) {
      const std::string op = o.op;
      SCOPED_TRACE(std::string(f.rule) + " " + op);
      GwsimConfig c = brixStoreConfig();
      c.movers().set(f.rule, std::string("read ") + o.nth);
      BrixSession s(c);
      ASSERT_TRUE(s.ready()) << s.gw.stderrText();
      std::string src = s.work + "/src";
      writeNoise(src + "/d/noise.bin", 14 * 1000 * 1000 + 5, 21);
      writeNoise(src + "/d/small", 5000, 22);
      s.cwd = src;
      BrixResult r = s.run({"-c", "-Y", "4", "-f", "/home/alice/s4.tar", "d"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      // The fault counts list reads from here, whatever the create read.
      ASSERT_TRUE(s.gw.restart());
      s.env["QUOR_SERVER_HOST"] = "127.0.0.1/" + std::to_string(s.gw.port());
      std::string out = s.work + "/out";
      mkdir(out.c_str(), 0755);
      s.cwd = op == "-x" ? out : src;
      // Far more than a resumed read takes; a read that waits for ever is
      // killed here and fails the test.
      r = s.run({op, "-v", "-S", "524288", "-f", "/home/alice/s4.tar"}, "", 150);
      std::string both = r.out + r.err;
      bool met = false;
      for (const std::string& l : s.gw.journalLines())
        met = met || (has(l, "fn=0x1207") && has(l, f.journal) && has(l, " movers=4 "));
      EXPECT_TRUE(met) << "the fault met the striped read";
      ASSERT_EQ(r.status, 0) << both;
      EXPECT_TRUE(has(r.out, "BRIX: BRIX SUCCESSFUL")) << both;
      EXPECT_TRUE(has(both, "Retrying after I/O error at archive file offset")) << both;
      if (op == "-x") {
        EXPECT_EQ(shellRun("cmp " + src + "/d/noise.bin " + out + "/d/noise.bin && cmp " + src + "/d/small " +
                           out + "/d/small"),
                  0);
      } else {
        EXPECT_TRUE(has(r.out, "Verify complete. 0 total errors, 3 total objects")) << both;
      }
      EXPECT_TRUE(s.leftoverTempFiles().empty());
    }
  }
}
