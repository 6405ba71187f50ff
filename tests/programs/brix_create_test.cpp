// brix creates local archives that other tar readers read back as the
// files were, and lists them from their index: the real brix binary against
// gwsim, archives on local disk.
#include <fcntl.h>
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "brix_corpus.h"
#include "brix_session.h"
#include "built_programs.h"
#include "test_data.h"
#include "journal_text.h"

namespace {

struct listedMember {
  uint64_t block;
  std::string path;
};

// The members of a -B listing, directory slashes taken off.
std::vector<listedMember> parseBlockListing(const std::string& out) {
  std::vector<listedMember> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("BRIX: [", 0) != 0) continue;
    listedMember m;
    m.block = std::stoull(line.substr(7));
    size_t two = line.find("  ", line.find(':', 20));
    std::string rest = line.substr(two + 2);
    size_t arrow = rest.find(" -> ");
    if (arrow != std::string::npos) rest = rest.substr(0, arrow);
    if (rest.size() > 1 && rest.back() == '/') rest.pop_back();
    m.path = rest;
    v.push_back(m);
  }
  return v;
}

class BrixCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.ready()) << s.gw.stderrText();
    corpus = s.work + "/corpus";
    archive = s.work + "/a.tar";
    checker = s.gw.dir() + "/check.py";
    writeFileAt(checker, kChecker);
  }
  BrixSession s;
  std::string corpus, archive, checker;
};

}  // namespace

TEST_F(BrixCreate, CorpusReadsBackInEveryReader) {
  makeCorpus(corpus);
  BrixResult r = s.run({"-c", "-E", "-V", "-f", archive, "corpus"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("BRIX: BRIX SUCCESSFUL\n"), std::string::npos) << r.out;
  // One thread writes a local archive, whatever readers fill its buffers.
  EXPECT_NE(r.out.find(", max threads: 1 Transfer time: "), std::string::npos) << r.out;
  EXPECT_TRUE(s.leftoverTempFiles().empty());
  struct stat st;
  ASSERT_EQ(stat((archive + ".idx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 less the creation mask, once in place

  std::string pyOut;
  ASSERT_EQ(shellRun("python3 " + checker + " tarfile " + archive + " " + corpus, &pyOut), 0) << pyOut;
  std::string out;
  std::string gx = s.work + "/gx", bx = s.work + "/bx";
  mkdir(gx.c_str(), 0755);
  mkdir(bx.c_str(), 0755);
  ASSERT_EQ(shellRun("tar -x -p -f " + archive + " -C " + gx, &out), 0) << out;
  ASSERT_EQ(shellRun("python3 " + checker + " tree " + gx + "/corpus " + corpus, &out), 0) << out;
  ASSERT_EQ(shellRun("bsdtar -x -p -f " + archive + " -C " + bx, &out), 0) << out;
  ASSERT_EQ(shellRun("python3 " + checker + " tree " + bx + "/corpus " + corpus, &out), 0) << out;

  // The index lists the same members at the same blocks as tarfile finds.
  BrixResult list = s.run({"-t", "-E", "-B", "-f", archive});
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<listedMember> listed = parseBlockListing(list.out);
  std::vector<listedMember> fromTar;
  std::istringstream in(pyOut);
  std::string line;
  while (std::getline(in, line)) {
    size_t sp = line.find(' ');
    fromTar.push_back({std::stoull(line.substr(0, sp)), line.substr(sp + 1)});
  }
  ASSERT_EQ(listed.size(), fromTar.size()) << list.out << pyOut;
  for (size_t i = 0; i < listed.size(); i++) {
    EXPECT_EQ(listed[i].block, fromTar[i].block) << listed[i].path;
    EXPECT_EQ(listed[i].path, fromTar[i].path);
  }
  EXPECT_NE(listed.back().path.find("/BRIX_CF_CHK_"), std::string::npos);
}

TEST_F(BrixCreate, ListingLinesAndSelection) {
  writeFileAt(corpus + "/a.txt", repeat('a', 1234), 0640);
  writeFileAt(corpus + "/b.dat", "b");
  writeFileAt(corpus + "/sub/c.txt", "c");
  symlink("a.txt", (corpus + "/ln").c_str());
  setTimes(corpus + "/a.txt", 2200000000);
  ASSERT_EQ(s.run({"-c", "-E", "-H", "crc", "-f", archive, "corpus"}).status, 0);

  BrixResult r = s.run({"-t", "-E", "-f", archive, "corpus/a.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string owner = std::string(getpwuid(geteuid())->pw_name) + "/" + getgrgid(getegid())->gr_name;
  EXPECT_EQ(r.out, "BRIX: -rw-r-----  " + owner + "       1234 2039-09-18 23:06  corpus/a.txt\n"
                   "BRIX: BRIX SUCCESSFUL\n");

  auto members = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-t", "-E", "-f", archive};
    all.insert(all.end(), args.begin(), args.end());
    BrixResult l = s.run(all);
    EXPECT_EQ(l.status, 0) << l.err;
    std::vector<std::string> paths;
    std::istringstream in(l.out);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("BRIX SUCCESSFUL") != std::string::npos) continue;
      size_t two = line.rfind("  ");
      std::string p = line.substr(two + 2);
      size_t arrow = p.find(" -> ");
      if (arrow != std::string::npos) p = p.substr(0, arrow);
      paths.push_back(p);
    }
    return paths;
  };
  using v = std::vector<std::string>;
  EXPECT_EQ(members({"corpus/sub"}), (v{"corpus/sub/", "corpus/sub/c.txt"}));
  EXPECT_EQ(members({"corpus/*.txt"}), (v{"corpus/a.txt"}));
  EXPECT_EQ(members({"*/*/*.txt"}), (v{"corpus/sub/c.txt"}));
  EXPECT_EQ(members({"-H", "norecurse", "corpus/sub"}), (v{"corpus/sub/"}));
  writeFileAt(s.work + "/names", "corpus/b.dat\n  corpus/ln  \n");
  EXPECT_EQ(members({"-L", s.work + "/names"}), (v{"corpus/b.dat", "corpus/ln"}));
  EXPECT_EQ(members({"-J", "0", "2"}), (v{"corpus/", "corpus/b.dat"}));
  EXPECT_EQ(members({"nothing/matches"}), v{});
  // -J holds list and extract to one rule: ordinals of members only, so
  // the consistency file's entry (the last) and any beyond are refused.
  const size_t consistency = members({}).size() - 1;
  for (const char* action : {"-t", "-x"}) {
    for (size_t ordinal : {consistency, consistency + 90}) {
      r = s.run({action, "-E", "-J", "-f", archive, std::to_string(ordinal)});
      EXPECT_EQ(r.status, 64) << action << " " << ordinal << "\n" << r.out << r.err;
      EXPECT_NE(r.err.find("Specified index entry: " + std::to_string(ordinal) +
                           " is > number of index entries in the archive (" + std::to_string(consistency) + ")"),
                std::string::npos)
          << action << " " << ordinal << "\n" << r.err;
      EXPECT_NE(r.out.find("BRIX: BRIX FAILED"), std::string::npos) << r.out;
    }
  }

  // CRC column: files carry their CRC, others blanks.
  r = s.run({"-t", "-E", "-H", "crc", "-f", archive, "corpus/b.dat", "corpus/ln"});
  EXPECT_NE(r.out.find("-rw-r--r-- [0x71beeff9] "), std::string::npos) << r.out;  // CRC-32 of "b"
  EXPECT_NE(r.out.find("lrwxrwxrwx              "), std::string::npos) << r.out;
}

// Paths too long for the name field are stored split into prefix and name;
// the listing joins them again, for files and for directories alike.
TEST_F(BrixCreate, ListingLinesOfSplitNames) {
  std::string deep = "corpus/" + repeat('p', 70) + "/" + repeat('q', 40);  // as archived, from work
  std::string at = s.work + "/" + deep;
  struct Case {
    std::string path;  // as listed
    std::string line;  // the line's start, up to the path
  } cases[] = {
      {deep + "/", "BRIX: drwxr-x---  "},
      {deep + "/" + repeat('n', 90), "BRIX: -rw-r-----  "},
      {deep + "/short", "BRIX: -rw-r-----  "},
  };
  writeFileAt(at + "/" + repeat('n', 90), "12345", 0640);
  writeFileAt(at + "/short", "12345", 0640);
  chmod(at.c_str(), 0750);
  for (const Case& c : cases) setTimes(s.work + "/" + c.path, 2200000000);
  ASSERT_EQ(s.run({"-c", "-E", "-f", archive, deep}).status, 0);
  BrixResult r = s.run({"-t", "-E", "-f", archive});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string owner = std::string(getpwuid(geteuid())->pw_name) + "/" + getgrgid(getegid())->gr_name;
  for (const Case& c : cases) {
    std::string size = c.path.back() == '/' ? "         0" : "         5";
    std::string line = c.line + owner + " " + size + " 2039-09-18 23:06  " + c.path + "\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "in\n" << r.out;
  }
}

TEST_F(BrixCreate, ExclusionsOnTheCommandLine) {
  writeFileAt(corpus + "/keep.c", "x");
  writeFileAt(corpus + "/drop.o", "x");
  writeFileAt(corpus + "/notes.tmp", "x");
  writeFileAt(corpus + "/cache/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55");
  writeFileAt(corpus + "/cache/blob", "x");
  writeFileAt(corpus + "/repo/.gitignore", "*.log\n");
  writeFileAt(corpus + "/repo/run.log", "x");
  writeFileAt(corpus + "/repo/src.c", "x");
  writeFileAt(s.work + "/patterns", "*.tmp\n");
  BrixResult r = s.run({"-c", "-E", "-f", archive, "--exclude=*.o", "--exclude-from=" + s.work + "/patterns",
                        "-H", "exclude-caches-under:exclude-vcs-ignores", "corpus"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string out;
  ASSERT_EQ(shellRun("tar -tf " + archive + " 2>/dev/null | grep -v BRIX_CF_CHK", &out), 0);
  EXPECT_EQ(out, "corpus\ncorpus/cache\ncorpus/keep.c\ncorpus/repo\ncorpus/repo/.gitignore\ncorpus/repo/src.c\n");
}

TEST_F(BrixCreate, BadNamesAndMissingFiles) {
  writeFileAt(corpus + "/ok", "fine");
  std::string tooLong = repeat('z', 160) + "/" + repeat('w', 95);  // no usable split
  writeFileAt(corpus + "/" + tooLong, "x");
  BrixResult r = s.run({"-c", "-E", "-f", archive, "corpus", "corpus/not-there"});
  EXPECT_EQ(r.status, 72) << r.out << r.err;  // the missing name came first
  EXPECT_NE(r.err.find("file or directory does not exist: corpus/not-there"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("WARNING: name too long for tar archive- file omitted\n  [corpus/" + tooLong + "]"),
            std::string::npos) << r.err;
  // The archive is made; the line says what the exit code does.
  EXPECT_NE(r.out.find("BRIX: BRIX FAILED"), std::string::npos) << r.out;
  std::string out;
  ASSERT_EQ(shellRun("tar -tf " + archive, &out), 0) << out;
  EXPECT_NE(out.find("corpus/ok"), std::string::npos);
  EXPECT_EQ(out.find("wwww"), std::string::npos);

  r = s.run({"-c", "-E", "-f", s.work + "/e.tar", "corpus/nothing*"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "INFO: refusing to create empty archive\nBRIX: BRIX FAILED\n");
  struct stat st;
  EXPECT_NE(stat((s.work + "/e.tar").c_str(), &st), 0);
  EXPECT_TRUE(s.leftoverTempFiles().empty());
}

TEST_F(BrixCreate, PipedArchiveAndItsIndex) {
  writeFileAt(corpus + "/f", "piped data");
  BrixResult r = s.run({"-c", "-E", "-v", "-f", "-", "-I", s.work + "/p.idx", "corpus"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the archive is on standard output; the messages went to standard error.
  EXPECT_NE(r.err.find("BRIX: BRIX SUCCESSFUL"), std::string::npos) << r.err;
  writeFileAt(s.work + "/p.tar", r.out);
  std::string out;
  ASSERT_EQ(shellRun("tar -xOf " + s.work + "/p.tar corpus/f 2>/dev/null", &out), 0) << out;
  EXPECT_EQ(out, "piped data");
  struct stat st;
  EXPECT_EQ(stat((s.work + "/p.idx").c_str(), &st), 0);
  EXPECT_TRUE(s.leftoverTempFiles().empty());

  r = s.run({"-t", "-f", "-", "-I", s.work + "/p.idx"});
  EXPECT_EQ(r.status, 64) << r.err;
  EXPECT_NE(r.out.find("BRIX: BRIX FAILED"), std::string::npos) << r.out;
  r = s.run({"-t", "-f", "-"});
  EXPECT_EQ(r.status, 64);
  EXPECT_NE(r.err.find("[Fatal]Index file pathname must be specified for piped Archive file"), std::string::npos);
}

TEST_F(BrixCreate, IndexNamesAndSizeCheck) {
  writeFileAt(corpus + "/f", "x");
  mkdir((s.work + "/dir").c_str(), 0755);
  struct row {
    std::vector<std::string> args;
    std::string index;
  } rows[] = {{{}, "dir/a.tar.idx"}, {{"-I", ".i"}, "dir/a.tar.i"}, {{"-I", "other.idx"}, "dir/other.idx"},
              {{"-I", s.work + "/abs.idx"}, s.work + "/abs.idx"},
              // Beginning with '.' but a path, not a suffix.
              {{"-I", "../up.idx"}, "up.idx"}, {{"-I", "./here.idx"}, "dir/here.idx"}};
  for (const row& w : rows) {
    std::vector<std::string> args = {"-c", "-E", "-f", "dir/a.tar"};
    args.insert(args.end(), w.args.begin(), w.args.end());
    args.push_back("corpus");
    ASSERT_EQ(s.run(args).status, 0);
    std::string idx = w.index[0] == '/' ? w.index : s.work + "/" + w.index;
    struct stat st;
    EXPECT_EQ(stat(idx.c_str(), &st), 0) << idx;
  }
  // An archive whose size differs from the one its index records is refused.
  ASSERT_EQ(truncate((s.work + "/dir/a.tar").c_str(), 1535), 0);
  BrixResult r = s.run({"-t", "-E", "-f", "dir/a.tar"});
  EXPECT_EQ(r.status, 72);
  EXPECT_NE(r.err.find("[FATAL] Inconsistent actual/index files sizes for Archive file dir/a.tar"), std::string::npos);
  EXPECT_NE(r.err.find("     Archive file actual size is: 1535"), std::string::npos);
  EXPECT_NE(r.out.find("BRIX: BRIX FAILED"), std::string::npos);
}

TEST_F(BrixCreate, StartUpAndTheGatewayLog) {
  BrixResult r = s.run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Usage:"), std::string::npos);

  writeFileAt(corpus + "/f", "x");
  r = s.run({"-c", "-f", archive, "corpus"});  // in the storage service, where that directory is missing
  EXPECT_EQ(r.status, 72) << r.err;
  EXPECT_NE(r.err.find("Nonexistent path (do you need -P?) creating archive file " + archive), std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("BRIX: BRIX FAILED"), std::string::npos);

  writeFileAt(s.home + "/.brixrc", "disable_gets yes\n");
  r = s.run({"-c", "-f", archive, "corpus"});
  EXPECT_EQ(r.status, 72);
  EXPECT_NE(r.err.find("ERROR (main) Read operations disabled until further notice"), std::string::npos);
  r = s.run({"-c", "-E", "-f", archive, "corpus"});
  EXPECT_EQ(r.status, 0) << r.err;
  unlink((s.home + "/.brixrc").c_str());

  auto j = s.gw.journalLines();
  EXPECT_EQ(countLines(j, "log-open subsys=brix options=0x60000"), 2);  // the refused run never logged in
  // The journal shows the record's tabs as '?'.
  std::string createLine = lineWith(j, "?create?LL?0?");
  EXPECT_NE(createLine.find("select=0x6000000"), std::string::npos) << createLine;
  EXPECT_NE(createLine.find("?3072?"), std::string::npos) << createLine;  // dir, file, consistency, end
  EXPECT_FALSE(lineWith(j, "VERSION: [brix").empty());
  EXPECT_FALSE(lineWith(j, "CWD: " + s.work).empty());
  EXPECT_FALSE(lineWith(j, "-c -E -f " + archive + " corpus ").empty());
  EXPECT_FALSE(lineWith(j, "INFO: Archive file will be 3072 bytes, 3 objects").empty());

  // A log-in the gateway refuses ends the run before any operation.
  std::string netrc = readFile(s.home + "/.netrc");
  netrc.replace(netrc.find("wonderland"), 10, "wrong");
  writeFileAt(s.home + "/.netrc", netrc, 0600);
  r = s.run({"-c", "-E", "-f", archive, "corpus"});
  EXPECT_EQ(r.status, 71);
  EXPECT_NE(r.err.find("unable to open remote gateway server connection"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "BRIX: BRIX FAILED\n");

  // A local listing needs nothing of the gateway, yet logs in first all the
  // same: refused, or with no gateway listening, it lists nothing.
  r = s.run({"-t", "-E", "-f", archive});
  EXPECT_EQ(r.status, 71);
  EXPECT_EQ(r.out, "BRIX: BRIX FAILED\n");
  netrc.replace(netrc.find("wrong"), 5, "wonderland");
  writeFileAt(s.home + "/.netrc", netrc, 0600);
  ASSERT_EQ(s.run({"-t", "-E", "-f", archive}).status, 0);
  s.env["QUOR_SERVER_HOST"] = "127.0.0.1/" + std::to_string(s.gw.port());
  s.gw.stop();
  r = s.run({"-t", "-E", "-f", archive});
  EXPECT_EQ(r.status, 71);
  EXPECT_NE(r.err.find("unable to open remote gateway server connection"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "BRIX: BRIX FAILED\n");
}

// rmlocal removes the files and symbolic links that went into the archive,
// never directories, and leaves a link's target alone.
TEST_F(BrixCreate, RemoveLocalFilesAfterCreate) {
  writeFileAt(corpus + "/sub/a", "a");
  writeFileAt(s.work + "/outside", "target");
  symlink((s.work + "/outside").c_str(), (corpus + "/ln").c_str());
  BrixResult r = s.run({"-c", "-E", "-H", "rmlocal", "-f", archive, "corpus"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  EXPECT_NE(lstat((corpus + "/sub/a").c_str(), &st), 0);
  EXPECT_NE(lstat((corpus + "/ln").c_str(), &st), 0);
  EXPECT_EQ(stat((corpus + "/sub").c_str(), &st), 0);
  EXPECT_EQ(readFile(s.work + "/outside"), "target");
  std::string out;
  ASSERT_EQ(shellRun("tar -xOf " + archive + " corpus/sub/a 2>/dev/null", &out), 0);
  EXPECT_EQ(out, "a");
}

// Reads what brix writes into the archive FIFO held by fd until there are
// `until` bytes, or to its end (until 0): false when the wait ran out.
bool readArchiveFifo(int fd, size_t until, std::string* got) {
  char buf[1 << 16];
  return waitUntil([&] {
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        got->append(buf, size_t(n));
        if (until > 0 && got->size() >= until) return true;
        continue;
      }
      return n == 0;  // its end; -1: nothing more for now
    }
  });
}

// A file changed in place while it is read, its size kept: the archive then
// holds no one version of it, and brix says so as for a file that grew.
TEST_F(BrixCreate, AFileChangedWhileReadIsTold) {
  // Far more than brix reads ahead (eight 1 MiB buffers) and a pipe holds.
  const size_t size = 32u << 20;
  writeFileAt(corpus + "/big", std::string(size, 'o'));
  // An old time, so that the change shows whatever the clock's grain.
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (corpus + "/big").c_str(), old, 0), 0);
  const std::string fifo = s.work + "/a.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Read and write: brix's open does not wait, nor does a read while it is
  // not there yet.
  int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(held, 0);
  BrixRunning run = s.start({"-c", "-E", "-f", fifo, "corpus/big"});
  std::string got;
  // Its header and a first MiB of its data: the member is open and far
  // from its end.
  bool begun = readArchiveFifo(held, 512 + (1u << 20), &got);
  EXPECT_TRUE(begun);
  if (begun) {
    int f = open((corpus + "/big").c_str(), O_WRONLY);
    EXPECT_GE(f, 0);
    EXPECT_EQ(pwrite(f, std::string(4096, 'N').data(), 4096, off_t(size - (2u << 20))), 4096);
    close(f);
  }
  // Only brix writes from now on, so that its end shows.
  int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  close(held);
  EXPECT_TRUE(readArchiveFifo(rd, 0, &got));
  close(rd);
  BrixResult r = s.finish(run);
  EXPECT_EQ(r.status, 72) << r.out << r.err;
  EXPECT_NE(r.err.find("WARNING: corpus/big: file changed as we read it"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("BRIX: BRIX FAILED"), std::string::npos) << r.out;
  EXPECT_GE(got.size(), 512 + size) << "the member is whole in the archive";

  // Unchanged, the same file is stored without a word.
  BrixResult again = s.run({"-c", "-E", "-f", s.work + "/b.tar", "corpus/big"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("changed"), std::string::npos) << again.err;
}

// Members that change between the listing and the read: the archive keeps
// the layout the index planned, the unreadable member is reported, padded
// and counted in the exit code, and other readers read the archive whole.
TEST_F(BrixCreate, MembersChangingAfterTheyWereListed) {
  writeFileAt(corpus + "/first", "first");
  writeFileAt(corpus + "/grows", repeat('g', 700));
  writeFileAt(corpus + "/shrinks", repeat('s', 1300));
  writeFileAt(corpus + "/becomesdir", repeat('d', 2000));
  writeFileAt(corpus + "/becomeslink", repeat('l', 9));
  writeFileAt(s.work + "/secret", "SECRET!!!");
  // Larger than a batch takes: read on its own.
  writeFileAt(corpus + "/biglink", repeat('b', 300 * 1024));
  writeFileAt(s.work + "/bigsecret", "SECRET!!!" + repeat('x', 300 * 1024 - 9));
  writeFileAt(corpus + "/last", "last");
  std::string list = s.work + "/names";
  ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
  BrixRunning run = s.start({"-c", "-E", "-H", "crc", "-f", archive, "-L", list});
  int w = openFifoForBrix(run.pid, list);
  ASSERT_GE(w, 0);
  std::string names =
      "corpus/first\ncorpus/grows\ncorpus/shrinks\ncorpus/becomesdir\ncorpus/becomeslink\ncorpus/biglink\n";
  ASSERT_EQ(write(w, names.data(), names.size()), ssize_t(names.size()));
  ASSERT_TRUE(listFifoDrained(run.pid, w, list));
  writeFileAt(corpus + "/grows", repeat('g', 700) + repeat('G', 5000));
  writeFileAt(corpus + "/shrinks", repeat('s', 100));
  ASSERT_EQ(unlink((corpus + "/becomesdir").c_str()), 0);
  ASSERT_EQ(mkdir((corpus + "/becomesdir").c_str(), 0755), 0);
  // A link put in a listed file's place: its target is not archived under
  // the file's name.
  ASSERT_EQ(unlink((corpus + "/becomeslink").c_str()), 0);
  ASSERT_EQ(symlink((s.work + "/secret").c_str(), (corpus + "/becomeslink").c_str()), 0);
  ASSERT_EQ(unlink((corpus + "/biglink").c_str()), 0);
  ASSERT_EQ(symlink((s.work + "/bigsecret").c_str(), (corpus + "/biglink").c_str()), 0);
  names = "corpus/last\n";
  ASSERT_EQ(write(w, names.data(), names.size()), ssize_t(names.size()));
  close(w);
  BrixResult r = s.finish(run);
  EXPECT_EQ(r.status, 72) << r.out << r.err;
  EXPECT_NE(r.err.find("ERROR: Unrecoverable error reading local file corpus/becomesdir"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("file size changed for corpus/grows"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("file size changed for corpus/shrinks"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("corpus/shrinks: File shrank by 1200 bytes; padding with zeros"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("corpus/grows: file changed as we read it"), std::string::npos) << r.err;
  // The members failed and the archive is made: the line follows the exit code.
  EXPECT_NE(r.out.find("BRIX: BRIX FAILED"), std::string::npos) << r.out;
  for (const char* l : {"corpus/becomeslink", "corpus/biglink"})
    EXPECT_NE(r.err.find(std::string("Error 40 opening local file ") + l), std::string::npos) << l << r.err;
  EXPECT_TRUE(s.leftoverTempFiles().empty());
  EXPECT_EQ(readFile(archive).find("SECRET!!!"), std::string::npos);

  // Sizes as listed; the shrunk file padded with zeros, the unreadable one
  // all zeros at its planned size.
  std::string out;
  ASSERT_EQ(shellRun("tar -tvf " + archive + " 2>&1", &out), 0) << out;
  ASSERT_EQ(shellRun("bsdtar -tvf " + archive + " 2>&1", &out), 0) << out;
  ASSERT_EQ(shellRun("tar -xOf " + archive + " corpus/grows 2>/dev/null", &out), 0);
  EXPECT_EQ(out, repeat('g', 700));
  ASSERT_EQ(shellRun("tar -xOf " + archive + " corpus/shrinks 2>/dev/null", &out), 0);
  EXPECT_EQ(out, repeat('s', 100) + std::string(1200, '\0'));
  ASSERT_EQ(shellRun("tar -xOf " + archive + " corpus/becomesdir 2>/dev/null", &out), 0);
  EXPECT_EQ(out, std::string(2000, '\0'));
  ASSERT_EQ(shellRun("tar -xOf " + archive + " corpus/last 2>/dev/null", &out), 0);
  EXPECT_EQ(out, "last");

  // The index still matches the archive, block for block; the failed
  // member is a deleted entry there, so the listing leaves it out.
  BrixResult list2 = s.run({"-t", "-E", "-B", "-f", archive});
  ASSERT_EQ(list2.status, 0) << list2.err;
  std::vector<listedMember> listed = parseBlockListing(list2.out);
  ASSERT_EQ(shellRun("python3 -c \"import tarfile,sys\n"
                     "for m in tarfile.open(sys.argv[1]).getmembers(): print(m.offset // 512, m.name)\" " + archive,
                     &out), 0) << out;
  std::istringstream in(out);
  std::string line;
  size_t i = 0, placeholders = 0;
  while (std::getline(in, line)) {
    // The failed member and the placeholders of the two not opened.
    if (line == "9 corpus/becomesdir") continue;
    if (line.size() > 10 && line.compare(line.size() - 10, 10, " /dev/null") == 0) {
      placeholders++;
      continue;
    }
    ASSERT_LT(i, listed.size()) << out;
    EXPECT_EQ(std::to_string(listed[i].block) + " " + listed[i].path, line);
    i++;
  }
  EXPECT_EQ(i, listed.size());
  EXPECT_EQ(placeholders, 2u) << out;
}

// A link to a file is archived as the link, and with -h as the file it
// leads to: the read follows it as the walk did.
TEST_F(BrixCreate, ALinkToAFileWithAndWithoutH) {
  writeFileAt(s.work + "/target", "target bytes");
  writeFileAt(corpus + "/plain", "plain");
  ASSERT_EQ(symlink((s.work + "/target").c_str(), (corpus + "/ln").c_str()), 0);
  for (bool follow : {false, true}) {
    std::vector<std::string> args = {"-c", "-E"};
    if (follow) args.push_back("-h");
    args.insert(args.end(), {"-f", archive, "corpus"});
    BrixResult r = s.run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string out;
    ASSERT_EQ(shellRun("tar -tvf " + archive + " corpus/ln 2>&1", &out), 0) << out;
    EXPECT_EQ(out.substr(0, 1), follow ? "-" : "l") << out;
    if (follow) {
      ASSERT_EQ(shellRun("tar -xOf " + archive + " corpus/ln 2>/dev/null", &out), 0);
      EXPECT_EQ(out, "target bytes");
    }
  }
}

// Files that shrink, grow or go after they were listed are reported as GNU
// tar reports them and make the exit code 72, as a create into the store
// does, while the archive is complete; rmlocal removes only the file that
// is as it was archived.
TEST_F(BrixCreate, ChangedMembersMakeTheRunFailAndStay) {
  writeFileAt(corpus + "/same", "same");
  writeFileAt(corpus + "/shrinks", repeat('s', 1300));
  writeFileAt(corpus + "/grows", repeat('g', 700));
  writeFileAt(corpus + "/goes", "goes");
  std::string list = s.work + "/names";
  ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
  BrixRunning run = s.start({"-c", "-E", "-H", "rmlocal", "-f", archive, "-L", list});
  int w = openFifoForBrix(run.pid, list);
  ASSERT_GE(w, 0);
  std::string names = "corpus/same\ncorpus/shrinks\ncorpus/grows\ncorpus/goes\n";
  ASSERT_EQ(write(w, names.data(), names.size()), ssize_t(names.size()));
  ASSERT_TRUE(listFifoDrained(run.pid, w, list));
  writeFileAt(corpus + "/shrinks", repeat('s', 100));
  writeFileAt(corpus + "/grows", repeat('g', 701));
  ASSERT_EQ(unlink((corpus + "/goes").c_str()), 0);
  close(w);
  BrixResult r = s.finish(run);
  EXPECT_EQ(r.status, 72) << r.out << r.err;
  EXPECT_NE(r.err.find("corpus/shrinks: File shrank by 1200 bytes; padding with zeros"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("corpus/grows: file changed as we read it"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Local file corpus/goes was missing or inaccessible"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("BRIX: BRIX FAILED"), std::string::npos) << r.out;
  struct stat st;
  EXPECT_NE(stat((corpus + "/same").c_str(), &st), 0) << "archived as it is: removed";
  EXPECT_EQ(readFile(corpus + "/shrinks"), repeat('s', 100));
  EXPECT_EQ(readFile(corpus + "/grows"), repeat('g', 701));
  std::string out;
  ASSERT_EQ(shellRun("tar -xOf " + archive + " corpus/same 2>/dev/null", &out), 0);
  EXPECT_EQ(out, "same");
}

// Enough members for the read-ahead, in batches that cross directories:
// members that grow, shrink, go or become directories after the list was
// made, at the first and last places of a batch (the 256th and 257th
// members) and of a directory, are
// stored as the plain path stores them, and every other member whole, with
// its CRC.
TEST_F(BrixCreate, ManyMembersChangingWhileReadAhead) {
  // With rmlocal each reader takes one member at a time and looks at its
  // status before and after the read.
  for (bool rmlocal : {false, true}) {
    SCOPED_TRACE(rmlocal ? "rmlocal" : "crc only");
    ASSERT_EQ(shellRun("rm -rf " + s.work + "/corpus " + s.work + "/x " + s.work + "/names " + archive + " " +
                       archive + ".idx"), 0);
    std::map<std::string, std::string> want;  // member name -> its archived bytes
    std::string names;
    for (int d = 0; d < 3; d++) {
      for (int f = 0; f < 100; f++) {
        char name[48];
        snprintf(name, sizeof name, "corpus/d%d/f%03d", d, f);
        std::string data;
        for (size_t i = 0; i < size_t((f * 37 + d * 11) % 1500); i++) data += char('a' + (i + size_t(f)) % 26);
        writeFileAt(s.work + "/" + name, data);
        want[name] = data;
        names += std::string(name) + "\n";
      }
    }
    std::string list = s.work + "/names";
    ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
    BrixRunning run = s.start({"-c", "-E", "-H", rmlocal ? "crc:rmlocal" : "crc", "-f", archive, "-L", list});
    int w = openFifoForBrix(run.pid, list);
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, names.data(), names.size()), ssize_t(names.size()));
    ASSERT_TRUE(listFifoDrained(run.pid, w, list));
    struct change {
      const char* name;
      const char* how;  // grow, shrink, go, dir, link (to a file outside)
    };
    const change changes[] = {
        {"corpus/d0/f000", "grow"},  {"corpus/d0/f031", "shrink"}, {"corpus/d0/f032", "go"},
        {"corpus/d0/f099", "shrink"}, {"corpus/d1/f000", "dir"},   {"corpus/d1/f017", "go"},
        {"corpus/d1/f050", "link"},  {"corpus/d2/f030", "grow"},  {"corpus/d2/f055", "shrink"},
        {"corpus/d2/f056", "go"},    {"corpus/d2/f099", "grow"},
    };
    // As long as the member it replaces: a read through the link would not
    // come back short.
    writeFileAt(s.work + "/secret", "SECRET!!!" + repeat('x', want["corpus/d1/f050"].size() - 9));
    std::vector<std::string> gone, linked;
    for (const change& c : changes) {
      std::string path = s.work + "/" + c.name;
      std::string& data = want[c.name];
      if (std::string(c.how) == "link") {
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(symlink((s.work + "/secret").c_str(), path.c_str()), 0);
        linked.push_back(c.name);
      } else if (std::string(c.how) == "grow") {
        writeFileAt(path, data + "more");
      } else if (std::string(c.how) == "shrink") {
        writeFileAt(path, data.substr(0, data.size() / 3));
        data = data.substr(0, data.size() / 3) + std::string(data.size() - data.size() / 3, '\0');
      } else if (std::string(c.how) == "go") {
        ASSERT_EQ(unlink(path.c_str()), 0);
        gone.push_back(c.name);
      } else {
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        data = std::string(data.size(), '\0');
      }
    }
    close(w);
    BrixResult r = s.finish(run);
    EXPECT_EQ(r.status, 72) << r.out << r.err;
    EXPECT_NE(r.err.find("Unrecoverable error reading local file corpus/d1/f000"), std::string::npos) << r.err;
    for (const char* g : {"corpus/d0/f000", "corpus/d2/f030", "corpus/d2/f099"})
      EXPECT_NE(r.err.find(std::string(g) + ": file changed as we read it"), std::string::npos) << g << r.err;
    for (const char* sh : {"corpus/d0/f031", "corpus/d0/f099", "corpus/d2/f055"})
      EXPECT_NE(r.err.find(std::string(sh) + ": File shrank by"), std::string::npos) << sh << r.err;
    for (const std::string& g : gone) {
      EXPECT_NE(r.err.find("Local file " + g + " was missing or inaccessible"), std::string::npos) << g << r.err;
      want.erase(g);
    }
    for (const std::string& l : linked) {
      EXPECT_NE(r.err.find("Error 40 opening local file " + l), std::string::npos) << l << r.err;
      want.erase(l);
      gone.push_back(l);
    }

    EXPECT_EQ(readFile(archive).find("SECRET!!!"), std::string::npos);
    std::string x = s.work + "/x", out;
    mkdir(x.c_str(), 0755);
    ASSERT_EQ(shellRun("tar -xf " + archive + " -C " + x + " corpus 2>&1", &out), 0) << out;
    for (const auto& [name, data] : want) EXPECT_EQ(readFile(x + "/" + name), data) << name;
    for (const std::string& g : gone) EXPECT_NE(access((x + "/" + g).c_str(), F_OK), 0) << g;

    // The CRC the index keeps for each member is that of its archived bytes.
    BrixResult listing = s.run({"-t", "-E", "-H", "crc", "-f", archive});
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::map<std::string, std::string> crcs;
    std::istringstream in(listing.out);
    std::string line;
    while (std::getline(in, line)) {
      size_t at = line.find("[0x");
      if (at == std::string::npos) continue;
      crcs[line.substr(line.rfind("  ") + 2)] = line.substr(at + 3, 8);
    }
    ASSERT_EQ(shellRun("cd " + x + " && python3 -c \"import sys,zlib\n"
                       "for p in sys.argv[1:]: print('%08x %s' % (zlib.crc32(open(p,'rb').read()), p))\" " +
                       [&] {
                         std::string all;
                         for (const auto& [name, data] : want) all += name + " ";
                         return all;
                       }(),
                       &out), 0) << out;
    std::istringstream sums(out);
    size_t checked = 0;
    while (std::getline(sums, line)) {
      std::string name = line.substr(9);
      if (name == "corpus/d1/f000") continue;  // failed: a deleted entry, not listed
      EXPECT_EQ(crcs[name], line.substr(0, 8)) << name;
      checked++;
    }
    EXPECT_EQ(checked, want.size() - 1);

    // rmlocal removes the members stored as they are, and only those.
    if (rmlocal) {
      for (const auto& [name, data] : want) {
        bool changed = false;
        for (const change& c : changes) changed = changed || name == c.name;
        EXPECT_EQ(access((s.work + "/" + name).c_str(), F_OK) == 0, changed) << name;
      }
    }
  }
}

// A file that says it is larger than what it reads (a /sys file) is padded
// and reported; the check after the create does not hide it.
TEST_F(BrixCreate, FileShorterThanItsSize) {
  std::string sysFile;
  for (const char* f : {"/sys/class/net/lo/mtu", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    struct stat st;
    if (stat(f, &st) == 0 && st.st_size == 4096 && readFile(f).size() < 4096) sysFile = f;
  }
  if (sysFile.empty()) GTEST_SKIP() << "no /sys file that reads short";
  size_t real = readFile(sysFile).size();
  BrixResult r = s.run({"-c", "-E", "-H", "verify=1", "-f", archive, sysFile});
  EXPECT_EQ(r.status, 72) << r.out << r.err;
  EXPECT_NE(r.err.find(sysFile.substr(1) + ": File shrank by " + std::to_string(4096 - real) +
                       " bytes; padding with zeros"),
            std::string::npos)
      << r.err;
}

// The archive named among its members, as when a create is run again over
// the directory that holds it, is left out with GNU tar's words.
TEST_F(BrixCreate, TheArchiveIsNotItsOwnMember) {
  writeFileAt(corpus + "/f", "f");
  std::string inside = corpus + "/a.tar";
  // The index outside, so that only the archive is among the members.
  const std::string index = s.work + "/a.idx";
  ASSERT_EQ(s.run({"-c", "-E", "-I", index, "-f", inside, "corpus"}).status, 0);
  BrixResult r = s.run({"-c", "-E", "-I", index, "-f", inside, "corpus"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("corpus/a.tar: file is the archive; not dumped"), std::string::npos) << r.err;
  std::string out;
  ASSERT_EQ(shellRun("tar -tf " + inside + " 2>/dev/null", &out), 0) << out;
  EXPECT_EQ(out.find("corpus/a.tar\n"), std::string::npos) << out;
  EXPECT_NE(out.find("corpus/f"), std::string::npos) << out;
}

// Members are stored in the byte order of their whole names, also where a
// directory's own entries do not come together in that order (".", "-" and
// " " sort before "/") and across several names on the command line.
TEST_F(BrixCreate, MembersInTheOrderOfTheirNames) {
  for (const char* f : {"d/f", "d/e/g", "d.x", "d-y/h", "d0", "d y", "c/z", "D"})
    writeFileAt(corpus + "/" + f, f);
  writeFileAt(s.work + "/b/q", "q");
  BrixResult r = s.run({"-c", "-E", "-f", archive, "corpus", "b"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string got, want;
  ASSERT_EQ(shellRun("tar -tf " + archive + " 2>/dev/null | grep -v BRIX_CF_CHK_", &got), 0) << got;
  // One walk per name given, each in order; the names in the order given.
  ASSERT_EQ(shellRun("cd " + s.work + " && find corpus | LC_ALL=C sort && find b | LC_ALL=C sort", &want), 0)
      << want;
  EXPECT_EQ(got, want);
}

// The walk's lines about entries it leaves out, in the order written.
std::string walkLines(const std::string& text) {
  std::istringstream in(text);
  std::string line, got;
  while (std::getline(in, line))
    for (const char* m : {"stat-ing", "loop detected", "Not readable", "Not searchable", "Unable to open directory"})
      if (line.find(m) != std::string::npos) {
        got += line + "\n";
        break;
      }
  return got;
}

// A tree of many small directories is read partly by helper threads ahead
// of the walk: the archive (members, their order and headers) and the
// lines about left-out entries are those of a run on one processor, where
// the walk reads every directory itself.
TEST_F(BrixCreate, ManySmallDirectoriesGiveTheArchiveOfAWalkAlone) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one processor: nothing is read ahead";
  // The directories without access are opened again for the tree's removal.
  SearchableAtEnd closedDirs;
  std::vector<std::string>& closed = closedDirs.dirs;
  for (int d = 0; d < 300; d++) {
    std::string sub = corpus + "/d" + std::to_string(d);
    for (int f = 0; f < 3; f++) writeFileAt(sub + "/f" + std::to_string(f), repeat(char('a' + d % 26), size_t(d + f)));
    if (d % 50 == 3) symlink("nowhere", (sub + "/dangling").c_str());
    if (d % 60 == 7) symlink("..", (sub + "/up").c_str());
    if (d % 40 == 5) symlink("f0", (sub + "/ln").c_str());
    if (d % 30 == 9) writeFileAt(sub + "/s.d/g", "g");
    if (d % 70 == 11) writeFileAt(sub + "/unreadable", "u", 0);
    if (d % 90 == 13) {
      closed.push_back(sub + "/closed");
      mkdir(closed.back().c_str(), 0);
    }
    if (d % 80 == 17) mkfifo((sub + "/fifo").c_str(), 0644);
  }
  cpu_set_t one = firstProcessorOf(all);
  std::string alone = s.work + "/alone.tar";
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "-h" : "links as links");
    std::vector<std::string> args = {"-c", "-E", "-f", archive, "corpus"};
    if (follow) args.insert(args.begin() + 1, "-h");
    BrixResult together = s.run(args);
    args[args.size() - 2] = alone;
    // The run inherits the processor it may use.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    BrixResult single = s.run(args);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(together.status, follow || geteuid() != 0 ? 72 : 0) << together.out << together.err;
    EXPECT_EQ(single.status, together.status) << single.out << single.err;
    // The members are the same bytes; the consistency member that follows
    // them (a header and a block) and the end block differ by run.
    std::string a = readFile(archive), b = readFile(alone);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GT(a.size(), 300u * 4 * 512);
    EXPECT_TRUE(a.compare(0, a.size() - 3 * 512, b, 0, b.size() - 3 * 512) == 0);
    std::string names;
    ASSERT_EQ(shellRun("tar -tf " + archive + " 2>/dev/null | grep -c /f0$", &names), 0) << names;
    EXPECT_EQ(names, "300\n");
    std::string outLines = walkLines(together.out), errLines = walkLines(together.err);
    EXPECT_EQ(outLines, walkLines(single.out));
    EXPECT_EQ(errLines, walkLines(single.err));
    // In the walk's order: d103 before d153, d127 before d187.
    std::string both = outLines + errLines;
    if (follow) {
      EXPECT_LT(both.find("d103/dangling"), both.find("d153/dangling")) << both;
      EXPECT_LT(both.find("d127/up: File system loop detected"), both.find("d187/up: File system loop detected"))
          << both;
    }
    if (geteuid() != 0) {
      EXPECT_LT(both.find("d151/unreadable"), both.find("d221/unreadable")) << both;
      EXPECT_LT(both.find("Not searchable: corpus/d103/closed"), both.find("Not searchable: corpus/d193/closed"))
          << both;
    }
  }
}

// An archive written over an old one, longer or shorter, is what a create
// into a new file gives: nothing of the old one is left after its end.
TEST_F(BrixCreate, AnOldArchiveIsReplacedWhole) {
  for (int i = 0; i < 100; i++) writeFileAt(corpus + "/f" + std::to_string(i), repeat(char('a' + i % 26), 700 + i));
  std::string fresh = s.work + "/fresh.tar";
  ASSERT_EQ(s.run({"-c", "-E", "-f", fresh, "corpus"}).status, 0);
  struct stat want;
  ASSERT_EQ(stat(fresh.c_str(), &want), 0);
  std::string wantList;
  // The consistency member's name differs from run to run.
  auto members = [](const std::string& path, std::string* out) {
    return shellRun("tar -tvf " + path + " 2>/dev/null | grep -v BRIX_CF_CHK_", out);
  };
  ASSERT_EQ(members(fresh, &wantList), 0) << wantList;
  for (size_t oldSize : {size_t(10), size_t(want.st_size) + 512, size_t(4) << 20}) {
    SCOPED_TRACE(oldSize);
    writeFileAt(archive, repeat('z', oldSize));
    BrixResult r = s.run({"-c", "-E", "-f", archive, "corpus"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    struct stat got;
    ASSERT_EQ(stat(archive.c_str(), &got), 0);
    EXPECT_EQ(got.st_size, want.st_size);
    std::string list, data;
    EXPECT_EQ(members(archive, &list), 0) << list;
    EXPECT_EQ(list, wantList);
    ASSERT_EQ(shellRun("tar -xOf " + archive + " corpus/f99 2>/dev/null", &data), 0) << data;
    EXPECT_EQ(data, repeat(char('a' + 99 % 26), 799));
    r = s.run({"-t", "-E", "-f", archive});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

// Times the index cannot hold (before 1970, past 2106) are never changed
// unsaid: the member is stored whole with the nearest time the archive
// holds, and the run says which.
TEST_F(BrixCreate, TimesOutOfRange) {
  struct row {
    const char* name;
    time_t mtime;
    long long stored;  // the member's time in the archive
    bool warned;
  } rows[] = {{"before1970", -86400, 0, true},
              {"after2106", time_t(1) << 33, 4294967295LL, true},
              {"now", 1700000000, 1700000000, false}};
  for (const row& w : rows) {
    writeFileAt(corpus + "/" + w.name, w.name);
    struct timespec ts[2] = {{w.mtime, 0}, {w.mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (corpus + "/" + w.name).c_str(), ts, 0), 0);
  }
  BrixResult r = s.run({"-c", "-E", "-f", archive, "corpus"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string out;
  ASSERT_EQ(shellRun("python3 -c \"import tarfile,sys\n"
                     "for m in tarfile.open(sys.argv[1]).getmembers(): print(m.name, m.mtime)\" " + archive,
                     &out), 0) << out;
  for (const row& w : rows) {
    std::string member = std::string("corpus/") + w.name;
    EXPECT_NE(out.find(member + " " + std::to_string(w.stored) + "\n"), std::string::npos) << out;
    EXPECT_EQ(r.err.find(member + ": modification time out of the range an archive member holds - stored as " +
                         std::to_string(w.stored)) != std::string::npos,
              w.warned)
        << r.err;
    std::string data;
    ASSERT_EQ(shellRun("tar -xOf " + archive + " " + member + " 2>/dev/null", &data), 0);
    EXPECT_EQ(data, w.name);
  }
}

// A piped archive whose reader has gone: the write fails, the run says so
// and cleans up, and no signal ends it.
TEST_F(BrixCreate, PipedArchiveWithoutAReader) {
  for (int i = 0; i < 40; i++) writeFileAt(corpus + "/f" + std::to_string(i), repeat(char('a' + i % 26), 20000));
  BrixRunning run = s.start({"-c", "-E", "-f", "-", "-I", s.work + "/p.idx", "corpus"});
  close(run.outFd);
  run.outFd = open("/dev/null", O_RDONLY);
  BrixResult r = s.finish(run);
  EXPECT_EQ(r.status, 72) << r.err;
  EXPECT_NE(r.err.find("BRIX: BRIX FAILED"), std::string::npos) << r.err;
  EXPECT_TRUE(s.leftoverTempFiles().empty());
  struct stat st;
  EXPECT_NE(stat((s.work + "/p.idx").c_str(), &st), 0);
}

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A listing of member names, one a line, directories without their '/'.
std::string withoutDirSlashes(std::string names) {
  for (size_t p; (p = names.find("/\n")) != std::string::npos;) names.erase(p, 1);
  return names;
}

}  // namespace

// Each name of a create is taken in the directory in force where it stands
// on the line: names before any -C in the starting directory, a relative -C
// from the directory the one before it changed to, the names of a list
// file in the directory in force where -L stands. The members are named as
// GNU tar names them for the same line, hold what those files hold (the
// check after the create compares them with the files), and the archive
// and its index stay in the starting directory.
TEST_F(BrixCreate, NamesAreTakenInTheDirectoryInForceWhereTheyStand) {
  std::string t = s.work + "/t";
  writeFileAt(t + "/a", "top a\n");
  writeFileAt(t + "/d1/b", "one b\n");
  writeFileAt(t + "/d1/sub/e", "one sub e\n");
  writeFileAt(t + "/d2/c", "two c\n");
  writeFileAt(t + "/d2/b", "two b\n");
  ASSERT_EQ(symlink("b", (t + "/d1/lnk").c_str()), 0);
  writeFileAt(t + "/names", "b\nsub/e\n");
  writeFileAt(t + "/first", "a\nd2/c\n");
  writeFileAt(t + "/d1/inner", "lnk\nsub\n");
  struct lineCase {
    const char* what;
    std::vector<std::string> words;
    std::vector<std::string> options;   // before -f
    std::vector<std::string> tarWords;  // GNU tar's, when they differ
    const char* check = "verify=2";     // the check after the create
  };
  const lineCase cases[] = {
      {"names before -C, a relative -C after another",
       {"a", "d1/lnk", "-C", "d1", "b", "sub", "lnk", "-C", "../d2", "c", "b"}, {}, {}},
      // relpaths makes absolute member names relative, not where they were found.
      {"the same, checked with relpaths",
       {"a", "d1/lnk", "-C", "d1", "b", "sub", "lnk", "-C", "../d2", "c", "b"}, {}, {}, "verify=2:relpaths"},
      {"absolute -C, back to the start at the end",
       {"-C", t + "/d2", "b", "-C", t + "/d1", "b", "-C", t, "a"}, {}, {}},
      {"a list file after -C", {"a", "-C", "d1", "-L", t + "/names", "lnk"}, {}, {}},
      {"a list file before the names", {"-C", "d1", "b"}, {"-L", "first"}, {}},
      // GNU tar opens a list file named after -C in the starting directory.
      {"a relative list file after -C is found there", {"a", "-C", "d1", "-L", "inner"}, {},
       {"a", "-C", "d1", "-T", t + "/d1/inner"}},
  };
  for (const lineCase& k : cases) {
    SCOPED_TRACE(k.what);
    int n = int(&k - cases);
    std::string mine = "b" + std::to_string(n) + ".tar", gnu = s.work + "/g" + std::to_string(n) + ".tar";
    std::vector<std::string> args = {"-c", "-E", "-H", k.check};
    args.insert(args.end(), k.options.begin(), k.options.end());
    args.insert(args.end(), {"-f", mine});
    // Names start after the options: a leading -C goes after "--".
    if (k.words[0][0] == '-') args.push_back("--");
    args.insert(args.end(), k.words.begin(), k.words.end());
    s.cwd = t;
    BrixResult r = s.run(args);
    s.cwd.clear();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "BRIX: BRIX SUCCESSFUL")) << r.out;
    EXPECT_FALSE(has(r.err, "missing")) << r.err;
    EXPECT_FALSE(has(r.err, "WARNING")) << r.err;
    ASSERT_EQ(access((t + "/" + mine).c_str(), F_OK), 0) << "the archive stays where it was named";
    ASSERT_EQ(access((t + "/" + mine + ".idx").c_str(), F_OK), 0);

    std::string got, want, out;
    ASSERT_EQ(shellRun("cd " + t + " && tar -c" + shellWords(k.options, true) + " -f " + gnu +
                           shellWords(k.tarWords.empty() ? k.words : k.tarWords, true),
                       &out),
              0)
        << out;
    ASSERT_EQ(shellRun("tar -tf " + t + "/" + mine + " 2>/dev/null | grep -v BRIX_CF_CHK_", &got), 0) << got;
    ASSERT_EQ(shellRun("tar -tf " + gnu, &want), 0) << want;
    EXPECT_EQ(withoutDirSlashes(got), withoutDirSlashes(want));

    // What they hold: brix's extract and GNU tar's of its own archive.
    std::string x = s.work + "/x" + std::to_string(n), y = s.work + "/y" + std::to_string(n);
    mkdir(x.c_str(), 0755);
    mkdir(y.c_str(), 0755);
    s.cwd = x;
    r = s.run({"-x", "-E", "-f", t + "/" + mine});
    s.cwd.clear();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(shellRun("tar -xf " + gnu + " -C " + y + " && diff -r --no-dereference " + x + " " + y, &out), 0) << out;
  }
}

// A -C among the names leaves a relative archive name in the storage
// service as it was: the gateway's directory takes it, whatever the local
// directory became. The names before and after the -C are read where they
// stand, as for a local archive; extract restores into the directory -C
// names.
TEST_F(BrixCreate, ChangeDirectoryLeavesAStoredArchiveNameAlone) {
  ASSERT_EQ(chmod(s.gw.rootDir().c_str(), 0777), 0);
  writeFileAt(s.work + "/src/f", "stored f\n");
  writeFileAt(s.work + "/top", "stored top\n");
  BrixResult r = s.run({"-c", "-H", "verify=2", "-f", "rel.tar", "top", "-C", "src", "f"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(has(r.err, "missing")) << r.err;
  EXPECT_EQ(access((s.gw.rootDir() + "/rel.tar").c_str(), F_OK), 0);
  EXPECT_EQ(access((s.gw.rootDir() + "/rel.tar.idx").c_str(), F_OK), 0);
  r = s.run({"-t", "-f", "rel.tar", "--", "-C", "src"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "  f\n")) << r.out;
  mkdir((s.work + "/out").c_str(), 0755);
  r = s.run({"-x", "-f", "rel.tar", "--", "-C", "out"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string got;
  EXPECT_EQ(shellRun("cat " + s.work + "/out/top " + s.work + "/out/f", &got), 0);
  EXPECT_EQ(got, "stored top\nstored f\n");
  EXPECT_TRUE(s.leftoverTempFiles().empty());
}

// An archive created over one that stood there keeps what a write in place
// keeps, run as alice (uid 1001) in a second group (200): the archive stays
// in that group, with its mode, extended attribute and ACL. A group she is
// not in cannot be given to a new file: that archive is written where it
// stands, with a warning, and stays in its group.
TEST_F(BrixCreate, AReplacedArchiveKeepsItsGroupModeAndAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "running brix as alice, in a second group, needs root";
  writeFileAt(s.work + "/m/one", "one\n");
  const std::string kept = s.work + "/kept.tar", foreign = s.work + "/foreign.tar";
  writeFileAt(kept, "old kept archive\n");
  writeFileAt(foreign, "old foreign archive\n");
  chmod(s.gw.dir().c_str(), 0755);
  for (const std::string& p : {s.home, s.home + "/.netrc", s.tmp, s.work, s.work + "/m", s.work + "/m/one"})
    ASSERT_EQ(chown(p.c_str(), 1001, 100), 0) << p;
  ASSERT_EQ(chown(kept.c_str(), 1001, 200), 0);
  ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
  ASSERT_EQ(chown(foreign.c_str(), 1001, 300), 0);
  ASSERT_EQ(chmod(foreign.c_str(), 0664), 0);
  const bool attributes = giveNoteAndAcl(kept);
  struct stat keptBefore, foreignBefore;
  ASSERT_EQ(stat(kept.c_str(), &keptBefore), 0);
  ASSERT_EQ(stat(foreign.c_str(), &foreignBefore), 0);
  for (const std::string& a : {kept, foreign}) {
    SCOPED_TRACE(a);
    ProgramLaunch prog;
    prog.argv = {brixProgram(), "-c", "-E", "-f", a, "m"};
    prog.env = s.environment();
    prog.cwd = s.work;
    prog.uid = 1001;
    prog.gid = 100;
    prog.groups = {200};
    ProgramResult r = runProgram(prog);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    BrixResult listed = s.run({"-t", "-E", "-f", a});
    EXPECT_NE(listed.out.find("m/one"), std::string::npos) << listed.out << listed.err;
    const std::string warning = "WARNING: Archive file " + a + " is written in place, as ";
    if (a == kept)
      EXPECT_EQ(r.err.find(warning), std::string::npos) << r.err;
    else
      EXPECT_NE(r.err.find(warning + "its group 300 cannot be given to a new file; a failure leaves it cut short\n"),
                std::string::npos)
          << r.err;
  }
  struct stat st;
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, keptBefore.st_ino) << "replaced through a temporary";
  EXPECT_EQ(st.st_gid, gid_t(200));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (attributes) {
    EXPECT_TRUE(keepsNoteAndAcl(kept)) << "the extended attribute and the ACL";
  } else {
    std::cout << "[  SKIPPED ] the extended attributes: the file system keeps none\n";
  }
  ASSERT_EQ(stat(foreign.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, foreignBefore.st_ino) << "written where it stands";
  EXPECT_EQ(st.st_gid, gid_t(300));
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  std::vector<std::string> left;
  if (DIR* d = opendir(s.work.c_str())) {
    while (dirent* e = readdir(d))
      if (strncmp(e->d_name, ".brix", 5) == 0) left.push_back(e->d_name);
    closedir(d);
  }
  EXPECT_TRUE(left.empty()) << "no temporary is left: " << left.front();
}
