// brix reads its archives back: extract, verify, delete and undelete, and
// build-index on archives of its own and of other tar programs, with the
// real brix binary against gwsim and archives on local disk.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "brix_corpus.h"
#include "brix_session.h"
#include "file_size_limit.h"
#include "journal_text.h"
#include "program_run.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_data.h"
#include "built_programs.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Overwrites bytes of a file at an offset.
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

// The member paths of a listing, in order.
std::vector<std::string> listed(const std::string& out) {
  std::vector<std::string> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("BRIX: ", 0) != 0 || has(line, "BRIX SUCCESSFUL")) continue;
    std::string p = line.substr(line.rfind("  ") + 2);
    size_t arrow = p.find(" -> ");
    if (arrow != std::string::npos) p = p.substr(0, arrow);
    v.push_back(p);
  }
  return v;
}

class BrixExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.ready()) << s.gw.stderrText();
    src = s.work + "/src";
    out = s.work + "/out";
    archive = s.work + "/a.tar";
    checker = s.gw.dir() + "/check.py";
    writeFileAt(checker, kChecker);
    mkdir(src.c_str(), 0755);
    mkdir(out.c_str(), 0755);
  }
  // brix with its current directory at dir.
  BrixResult in(const std::string& dir, const std::vector<std::string>& args) {
    s.cwd = dir;
    BrixResult r = s.run(args);
    s.cwd.clear();
    return r;
  }
  // The index entry number i of index file idx: its byte offset.
  static off_t entryAt(int i) { return 288 + 512 * off_t(i); }
  BrixSession s;
  std::string src, out, archive, checker;
};

}  // namespace

// The create issue's corpus comes back as it went in: names, bytes, modes
// (set-id bits too, so the owner is set before the mode), owners when run
// as root, times (directories' too, set after their members), link targets.
TEST_F(BrixExtract, CorpusRoundTrip) {
  makeCorpus(src + "/corpus");
  // Directory times far from now, so that one a later member changed shows.
  for (const char* d : {"", "/sub", "/sub/deeper", "/sticky"}) setTimes(src + "/corpus" + d, 1300000000);
  BrixResult r = in(src, {"-c", "-E", "-V", "-H", "crc:verify=all", "-f", archive, "corpus"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: Verify complete. 0 total errors, 29 total objects")) << "the check after the create ran: " << r.out;
  EXPECT_TRUE(has(r.out, "BRIX: BRIX SUCCESSFUL")) << r.out;

  r = in(out, {"-x", "-E", "-p", "-H", "crc", "-f", archive});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "BRIX: BRIX SUCCESSFUL\n");
  std::string diff;
  EXPECT_EQ(shellRun("python3 " + checker + " tree " + out + "/corpus " + src + "/corpus", &diff), 0) << diff;
  EXPECT_FALSE(exists(out + "/tmp")) << "the consistency member is never extracted";

  // With the smallest buffers, members and headers fall across buffers.
  std::string small = s.work + "/small";
  mkdir(small.c_str(), 0755);
  r = in(small, {"-x", "-E", "-p", "-S", "524288", "-H", "crc", "-f", archive});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(shellRun("python3 " + checker + " tree " + small + "/corpus " + src + "/corpus", &diff), 0) << diff;
  EXPECT_EQ(in(src, {"-K", "-E", "-S", "524288", "-H", "verify=2", "-f", archive}).status, 0);

  // Again over the tree it made: files are replaced, the result the same.
  r = in(out, {"-x", "-E", "-p", "-v", "-f", archive, "corpus/sub"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: x corpus/sub/other.txt, 6 bytes, 2 media blocks\n")) << r.out;
  EXPECT_EQ(shellRun("python3 " + checker + " tree " + out + "/corpus " + src + "/corpus", &diff), 0) << diff;

  // Verification of every kind passes against the source and the copy.
  r = in(src, {"-K", "-E", "-V", "-H", "verify=all:crc", "-f", archive});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: Verify complete. 0 total errors, 29 total objects")) << r.out;
  r = in(out, {"-K", "-E", "-H", "verify=2", "-f", archive});
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // -O: data of the named files on standard output, the status on error.
  r = in(out, {"-x", "-E", "-O", "-f", archive, "corpus/sub/deeper/file.txt", "corpus/one"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1deep\n");
  EXPECT_TRUE(has(r.err, "BRIX: BRIX SUCCESSFUL")) << r.err;
  EXPECT_TRUE(s.leftoverTempFiles().empty());
  auto j = s.gw.journalLines();
  EXPECT_FALSE(lineWith(j, "?extract?LL?0?").empty());
}

// -X indexes archives GNU tar and bsdtar write in ustar format (and in gnu
// and pax format when nothing but ustar is needed), which then list and
// extract into the same tree; members that are not ustar are reported, not
// misread.
TEST_F(BrixExtract, ForeignArchives) {
  writeFileAt(src + "/t/a.txt", "alpha\n", 0640);
  writeFileAt(src + "/t/d/b.bin", std::string(70000, 'b'));
  symlink("a.txt", (src + "/t/ln").c_str());
  setTimes(src + "/t/a.txt", 1500000000);
  setTimes(src + "/t/d", 1400000000);
  std::string diff;
  struct row {
    std::string make;
  } rows[] = {{"tar --format=ustar -cf "},
               {"bsdtar --format ustar -cf "},
               // Members whose extended headers only add to the ustar header
               // (GNU magic, pax times to the nanosecond) are taken as they are.
               {"tar --format=gnu -cf "},
               {"tar --format=pax -cf "},
               {"bsdtar --format pax -cf "}};
  for (const row& w : rows) {
    SCOPED_TRACE(w.make);
    std::string x = s.work + "/x";
    shellRun("rm -rf " + x + " " + archive + " " + archive + ".idx");
    mkdir(x.c_str(), 0755);
    ASSERT_EQ(shellRun("cd " + src + " && " + w.make + archive + " t", &diff), 0) << diff;
    BrixResult r = s.run({"-X", "-E", "-v", "-H", "crc", "-f", archive});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "BRIX: i t/a.txt\n")) << r.out;
    r = s.run({"-t", "-E", "-H", "crc", "-f", archive});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listed(r.out).size(), 5u) << r.out;
    EXPECT_TRUE(has(r.out, "[]")) << "a rebuilt index claims no CRC: " << r.out;
    EXPECT_FALSE(has(r.out, "[0x00000000]")) << r.out;
    r = in(x, {"-x", "-E", "-p", "-H", "crc", "-f", archive});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(shellRun("python3 " + checker + " tree " + x + "/t " + src + "/t", &diff), 0) << diff;
    r = s.run({"-K", "-E", "-H", "verify=info", "-f", archive});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  // GNU's long names and pax headers: the extended header and the member it
  // describes are reported and left out; the scan goes on, and the run
  // fails with the exit code the member left out made.
  std::string longName = repeat('L', 120);
  writeFileAt(src + "/g/" + longName, "long");
  writeFileAt(src + "/g/short", "short");
  struct ext {
    std::string format, kind;
  } exts[] = {{"gnu", "GNU long name header (typeflag 'L')"}, {"pax", "pax extended header (typeflag 'x') that changes its path"}};
  for (const ext& w : exts) {
    SCOPED_TRACE(w.format);
    ASSERT_EQ(shellRun("cd " + src + " && tar --format=" + w.format + " -cf " + archive + " g", &diff), 0) << diff;
    BrixResult r = s.run({"-X", "-E", "-f", archive});
    EXPECT_TRUE(has(r.err, w.kind)) << r.err;
    EXPECT_TRUE(has(r.err, "not indexed")) << r.err;
    EXPECT_EQ(r.status, 72) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
    r = s.run({"-t", "-E", "-f", archive});
    std::vector<std::string> names = listed(r.out);
    EXPECT_EQ(names, (std::vector<std::string>{"g/", "g/short"})) << r.out;
  }

  // A hard link stops the extract, as docs/inventory.md says; members before it
  // stay restored.
  ASSERT_EQ(shellRun("cd " + src + " && ln t/a.txt t/hard && tar --format=ustar -cf " + archive + " t/a.txt t/hard t/ln",
                     &diff), 0) << diff;
  ASSERT_EQ(s.run({"-X", "-E", "-f", archive}).status, 0);
  std::string y = s.work + "/y";
  mkdir(y.c_str(), 0755);
  BrixResult r = in(y, {"-x", "-E", "-f", archive});
  EXPECT_EQ(r.status, 65) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "fatal: unrecognized object type {3)")) << r.err;
  EXPECT_TRUE(has(r.err, "Extract aborted")) << r.err;
  EXPECT_TRUE(exists(y + "/t/a.txt"));
  EXPECT_FALSE(exists(y + "/t/ln"));
}

TEST_F(BrixExtract, VerifyGoodAndDamagedArchives) {
  writeFileAt(src + "/v/one", std::string(1000, '1'));
  writeFileAt(src + "/v/two", std::string(3000, '2'));
  writeFileAt(src + "/v/three", "3");
  ASSERT_EQ(in(src, {"-c", "-E", "-H", "crc", "-f", archive, "v"}).status, 0);
  BrixResult r = in(src, {"-K", "-E", "-H", "verify=2", "-f", archive});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "BRIX: BRIX SUCCESSFUL\n");

  // A header field that differs from the index (a mode): reported, not
  // counted as an error, and still the run fails.
  std::string idx = readFile(archive + ".idx");
  std::string bad = idx;
  bad.replace(size_t(entryAt(1)) + 412, 4, std::string("\0\0\x01\x80", 4));  // 0600
  writeFileAt(archive + ".idx", bad);
  r = in(src, {"-K", "-E", "-V", "-H", "verify=info", "-f", archive});
  EXPECT_EQ(r.status, 65) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "File Mode inconsistency detected. Index value (octal): [0600]")) << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: Verify complete. 0 total errors")) << r.out;
  EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
  writeFileAt(archive + ".idx", idx);

  // A local file changed in one byte: the compare level finds it.
  patch(src + "/v/three", 0, "4");
  r = in(src, {"-K", "-E", "-H", "verify=compare", "-f", archive});
  EXPECT_EQ(r.status, 65) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "Compare error at offset 0 in local file v/three")) << r.err;
  EXPECT_TRUE(has(r.out, "BRIX:   ....... 1 Compare Errors")) << r.out;
  EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
  patch(src + "/v/three", 0, "3");

  // One flipped byte in a member's data, in the second of its blocks: the
  // CRC and the comparison both name that member.
  r = s.run({"-t", "-E", "-B", "-f", archive, "v/two"});
  size_t at = r.out.find("BRIX: [");
  ASSERT_NE(at, std::string::npos) << r.out;
  off_t block = off_t(std::stoul(r.out.substr(at + 7)));
  off_t dataByte = (block + 1) * 512 + 700;
  std::string orig = readAt(archive, dataByte, 1);
  patch(archive, dataByte, "X");
  r = in(src, {"-K", "-E", "-H", "verify=2", "-f", archive});
  EXPECT_EQ(r.status, 65) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "CRC error on v/two.")) << r.err;
  EXPECT_TRUE(has(r.err, "Compare error at offset 700 in local file v/two")) << r.err;
  EXPECT_TRUE(has(r.out, "BRIX:   ....... 1 CRC Errors")) << r.out;
  EXPECT_FALSE(has(r.err, "v/one")) << r.err;
  // A second damaged member: the run goes on and reports both.
  r = s.run({"-t", "-E", "-B", "-f", archive, "v/three"});
  at = r.out.find("BRIX: [");
  ASSERT_NE(at, std::string::npos) << r.out;
  off_t threeByte = (off_t(std::stoul(r.out.substr(at + 7))) + 1) * 512;
  patch(archive, threeByte, "Y");
  r = in(src, {"-K", "-E", "-H", "verify=2", "-f", archive});
  EXPECT_EQ(r.status, 65) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "CRC error on v/two.")) << r.err;
  EXPECT_TRUE(has(r.err, "CRC error on v/three.")) << r.err;
  EXPECT_TRUE(has(r.err, "Compare error at offset 0 in local file v/three")) << r.err;
  EXPECT_TRUE(has(r.out, "BRIX:   ....... 2 CRC Errors")) << r.out;
  patch(archive, threeByte, "3");
  // Extract checks the CRC too, and still restores the file.
  std::string x = s.work + "/x";
  mkdir(x.c_str(), 0755);
  r = in(x, {"-x", "-E", "-H", "crc", "-f", archive, "v/two"});
  EXPECT_EQ(r.status, 65) << r.err;
  EXPECT_TRUE(has(r.err, "CRC error on v/two. Index CRC=")) << r.err;
  EXPECT_TRUE(exists(x + "/v/two"));
  patch(archive, dataByte, orig);

  // The consistency member's header says 511 bytes, with a checksum that
  // holds: the verify says why it fails at every debug level.
  struct stat ast;
  ASSERT_EQ(stat(archive.c_str(), &ast), 0);
  off_t cfAt = ast.st_size - 3 * 512;
  std::string cfHeader = readAt(archive, cfAt, 512);
  ASSERT_EQ(cfHeader.size(), 512u);
  std::string wrongSize = cfHeader;
  wrongSize.replace(124, 12, std::string("00000000777\0", 12));
  wrongSize.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : wrongSize) sum += c;
  char field[9];
  snprintf(field, sizeof field, "%06o", sum);
  wrongSize.replace(148, 8, std::string(field, 6) + std::string("\0 ", 2));
  patch(archive, cfAt, wrongSize);
  r = in(src, {"-K", "-E", "-f", archive});
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "/debug/ bad consistency file size: 511 expected 256\n")) << r.err;
  patch(archive, cfAt, cfHeader);
  EXPECT_EQ(in(src, {"-K", "-E", "-f", archive}).status, 0);

  // A damaged header: its checksum no longer holds.
  patch(archive, block * 512 + 3, "#");
  r = in(src, {"-K", "-E", "-f", archive});
  EXPECT_EQ(r.status, 72) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "TAR Header error detected")) << r.err;
  EXPECT_TRUE(has(r.out, "BRIX:   ....... 1 Tar Header Errors")) << r.out;
  r = in(x, {"-x", "-E", "-f", archive});
  EXPECT_EQ(r.status, 72) << r.err;
  EXPECT_TRUE(has(r.err, "fatal inconsistency detected")) << r.err;
}

// From debug level 4 every operation traces its way in and out of the
// functions that do its work, each exit after its entry; below it nothing.
TEST_F(BrixExtract, DebugLevelFourTracesTheOperations) {
  writeFileAt(src + "/t/f", "f");
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> traced;
  } runs[] = {
      {{"-c", "-E", "-f", archive, "t"},
       {"brix_Create", "brix_GenFilelist", "brix_CreateTmpIndexFile", "brix_CreateArchiveFile",
        "brix_WriteConsistencyFile", "brix_CopyToLocalArchive"}},
      {{"-t", "-E", "-f", archive}, {"brix_List", "brix_OpenIndexFile", "brix_GetArchiveXAttrs"}},
      {{"-x", "-E", "-f", archive}, {"brix_Extract", "brix_OpenArchiveFile", "brix_CopyFromLocalArchive"}},
      {{"-K", "-E", "-f", archive}, {"brix_Verify", "brix_VerifyConsistencyFile", "brix_CopyFromLocalArchive"}},
  };
  for (const auto& run : runs) {
    for (const char* level : {"3", "4"}) {
      std::vector<std::string> args = run.args;
      args.insert(args.begin() + 1, {"-d", level});
      BrixResult r = in(args[0] == "-x" ? out : src, args);
      ASSERT_EQ(r.status, 0) << args[0] << " -d " << level << "\n" << r.out << r.err;
      for (const std::string& fn : run.traced) {
        size_t entering = r.err.find("] Entering  " + fn + " =0\n");
        size_t exiting = r.err.find("] Exiting  " + fn + " =0\n");
        if (std::string(level) == "3") {
          EXPECT_EQ(entering, std::string::npos) << fn << "\n" << r.err;
          EXPECT_EQ(exiting, std::string::npos) << fn << "\n" << r.err;
        } else {
          EXPECT_NE(entering, std::string::npos) << args[0] << " " << fn << "\n" << r.err;
          EXPECT_NE(exiting, std::string::npos) << args[0] << " " << fn << "\n" << r.err;
          EXPECT_LT(entering, exiting) << fn;
        }
      }
    }
  }
}

TEST_F(BrixExtract, DeleteAndUndelete) {
  writeFileAt(src + "/d/keep", "k");
  writeFileAt(src + "/d/gone", "g");
  symlink("keep", (src + "/d/ln").c_str());
  ASSERT_EQ(in(src, {"-c", "-E", "-f", archive, "d"}).status, 0);
  BrixResult r = s.run({"-D", "-E", "-f", archive, "d/gone", "d/ln"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "BRIX: d  d/gone\nBRIX: d  d/ln\nBRIX: BRIX SUCCESSFUL\n");
  r = s.run({"-t", "-E", "-f", archive, "d/gone"});
  EXPECT_TRUE(has(r.out, "-rw-r--r-- D ")) << r.out;
  r = in(out, {"-x", "-E", "-f", archive});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(out + "/d/keep"));
  EXPECT_FALSE(exists(out + "/d/gone"));
  EXPECT_FALSE(exists(out + "/d/ln"));
  // Verify leaves deleted members out too.
  EXPECT_EQ(s.run({"-K", "-E", "-f", archive}).status, 0);

  r = s.run({"-U", "-E", "-f", archive});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: u  d/gone\n")) << r.out;
  EXPECT_TRUE(has(r.err, "WARNING: Cannot Undelete directory 'd'")) << r.err;
  EXPECT_TRUE(has(r.err, "WARNING: Cannot Undelete Consistency File index entry")) << r.err;
  r = in(out, {"-x", "-E", "-f", archive});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(out + "/d/gone"), "g");
  EXPECT_TRUE(exists(out + "/d/ln"));

  // An index that no longer matches its archive changes nothing.
  ASSERT_EQ(truncate(archive.c_str(), 512), 0);
  std::string before = readFile(archive + ".idx");
  r = s.run({"-D", "-E", "-f", archive, "d/keep"});
  EXPECT_EQ(r.status, 72);
  EXPECT_TRUE(has(r.err, "Fatal: Archive file " + archive + " size = 512")) << r.err;
  EXPECT_EQ(readFile(archive + ".idx"), before);
}

// Operations that read an archive back cannot work on a pipe: each fails
// with its message, and delete and undelete no longer claim success.
TEST_F(BrixExtract, PipedArchives) {
  writeFileAt(s.work + "/p.idx", "");
  struct row {
    std::vector<std::string> args;
    int status;
    std::string message;
  } rows[] = {
      {{"-x", "-f", "-", "-I", "p.idx"}, 72, "brix_Extract: please use regular tar to read piped Archive Files"},
      {{"-K", "-f", "-", "-I", "p.idx"}, 72, "brix_Verify: please use regular tar to read piped Archive Files"},
      {{"-X", "-f", "-", "-I", "p.idx"}, 64, "Build-Index operation not supported for piped Archive file"},
      {{"-D", "-f", "-", "-I", "p.idx"}, 72, "<DELETE> and <UNDELETE> functions do not work with piped Archive File"},
      {{"-U", "-f", "-", "-I", "p.idx"}, 72, "<DELETE> and <UNDELETE> functions do not work with piped Archive File"},
  };
  for (const row& w : rows) {
    BrixResult r = s.run(w.args);
    EXPECT_EQ(r.status, w.status) << w.args[0] << r.err;
    EXPECT_TRUE(has(r.err, w.message)) << r.err;
    EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
  }
  writeFileAt(src + "/f", "x");
  BrixResult r = in(src, {"-c", "-f", "-", "-I", s.work + "/p2.idx", "-H", "verify=1", "f"});
  EXPECT_EQ(r.status, 64) << r.err;
  EXPECT_TRUE(has(r.err, "cannot be verified")) << r.err;
}

// Bad input: each case gives its message and exit code and writes nothing.
TEST_F(BrixExtract, BadArchivesAndIndexes) {
  writeFileAt(src + "/b/f1", std::string(2000, 'a'));
  writeFileAt(src + "/b/f2", "b");
  ASSERT_EQ(in(src, {"-c", "-E", "-f", archive, "b"}).status, 0);
  // The other archive's consistency record is written in a later second,
  // so that it can never match this one's.
  for (time_t t0 = time(nullptr); time(nullptr) == t0;) usleep(20000);
  std::string other = s.work + "/o.tar";
  writeFileAt(src + "/c/f1", std::string(2000, 'x'));
  writeFileAt(src + "/c/f2", "c");
  ASSERT_EQ(in(src, {"-c", "-E", "-f", other, "c"}).status, 0);
  std::string idx = readFile(archive + ".idx");

  // An index of another archive of the very same size: the first header
  // read shows it.
  writeFileAt(archive + ".idx", readFile(other + ".idx"));
  BrixResult r = in(out, {"-x", "-E", "-f", archive});
  EXPECT_EQ(r.status, 65) << r.err;
  EXPECT_TRUE(has(r.err, "fatal pathname inconsistency detected")) << r.err;
  EXPECT_TRUE(has(r.err, "Index filename=\"c\" Archive filename=\"b\"")) << r.err;
  // Verify compares the consistency records first.
  r = s.run({"-K", "-E", "-H", "verify=info", "-f", archive});
  EXPECT_EQ(r.status, 72) << r.err;
  EXPECT_TRUE(has(r.err, "Fatal: Index file " + archive + ".idx is inconsistent with Archive File " + archive)) << r.err;
  // The archive's own index with one name changed: verify names it.
  std::string bad = idx;
  size_t name = bad.find("b/f1", size_t(entryAt(1)));
  ASSERT_NE(name, std::string::npos);
  bad[name + 2] = 'g';
  writeFileAt(archive + ".idx", bad);
  r = s.run({"-K", "-E", "-H", "verify=info", "-f", archive});
  EXPECT_EQ(r.status, 65) << r.err;
  EXPECT_TRUE(has(r.err, "Pathname inconsistency detected")) << r.err;
  writeFileAt(archive + ".idx", idx);

  // The same faults in the index of an archive this program wrote, which
  // lays its members back to back (the entry is out of place), and in one
  // marked as another program's (the entry itself is refused).
  auto foreign = [](std::string ix) {
    ix[16] = char(ix[16] | 0x80);  // header flag bit 31
    return ix;
  };
  // A member whose blocks reach past the archive's end.
  bad = idx;
  std::string offset(8, '\0');
  offset[6] = 0x01;  // block 256
  bad.replace(size_t(entryAt(2)) + 28, 8, offset);
  writeFileAt(archive + ".idx", bad);
  r = in(out, {"-x", "-E", "-f", archive});
  EXPECT_EQ(r.status, 72) << r.err;
  EXPECT_TRUE(has(r.err, "Fatal: Index file " + archive + ".idx is inconsistent at entry 2 (FILE b/f2): 1 bytes in "
                         "2 blocks at block 256, after entries that end at block 6\n- must recreate index")) << r.err;
  r = s.run({"-K", "-E", "-f", archive});
  EXPECT_EQ(r.status, 72);
  writeFileAt(archive + ".idx", foreign(bad));
  r = in(out, {"-x", "-E", "-f", archive});
  EXPECT_EQ(r.status, 72) << r.err;
  EXPECT_TRUE(has(r.err, "extends past end of archive\n- must recreate index with 'brix -X' command")) << r.err;
  r = s.run({"-K", "-E", "-f", archive});
  EXPECT_EQ(r.status, 72);
  writeFileAt(archive + ".idx", idx);

  // Entries that give their member no blocks at all (a directory, a file)
  // or fewer than its data takes: refused before anything is read, never
  // looped over.
  struct blocksRow {
    int entry;
    char blocks;
    std::string message, outOfPlace;
  } blockRows[] = {{0, 0, "Index entry 0 (member file b) has 0 blocks for 0 bytes", "entry 0 (DIRECTORY b): 0 bytes in 0 blocks"},
                   {1, 0, "Index entry 1 (member file b/f1) has 0 blocks for 2000 bytes",
                    "entry 1 (FILE b/f1): 2000 bytes in 0 blocks"},
                   {1, 4, "Index entry 1 (member file b/f1) has 4 blocks for 2000 bytes",
                    "entry 1 (FILE b/f1): 2000 bytes in 4 blocks"}};
  for (const blocksRow& w : blockRows) {
    SCOPED_TRACE(w.message);
    bad = idx;
    bad.replace(size_t(entryAt(w.entry)) + 12, 4, std::string(3, '\0') + w.blocks);
    for (bool ours : {true, false}) {
      writeFileAt(archive + ".idx", ours ? bad : foreign(bad));
      r = in(out, {"-x", "-E", "-f", archive});
      EXPECT_EQ(r.status, 72) << r.err;
      EXPECT_TRUE(has(r.err, ours ? "is inconsistent at " + w.outOfPlace : w.message)) << r.err;
      EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
      r = s.run({"-K", "-E", "-f", archive});
      EXPECT_EQ(r.status, 72) << r.out << r.err;
      EXPECT_TRUE(has(r.err, ours ? "is inconsistent at " + w.outOfPlace
                                  : "has " + std::to_string(int(w.blocks)) + " blocks for"))
          << r.err;
    }
  }
  writeFileAt(archive + ".idx", idx);

  // A truncated archive: the size recorded in the index no longer holds.
  // Rebuilt, its index ends before the member cut off, and the run says it
  // failed, whether the cut is in the member's data or in its header.
  const std::string whole = readFile(archive);
  struct cutRow {
    const char* what;
    off_t size;
    const char* says;
  } cuts[] = {{"in b/f2's data", 3584, "File appears truncated at: b/f2"},
              {"in b/f2's header", 6 * 512 + 100, "ends in a part block at block 6"}};
  for (const cutRow& c : cuts) {
    SCOPED_TRACE(c.what);
    writeFileAt(archive, whole.substr(0, size_t(c.size)));
    writeFileAt(archive + ".idx", idx);
    r = in(out, {"-x", "-E", "-f", archive});
    EXPECT_EQ(r.status, 72);
    EXPECT_TRUE(has(r.err, "[FATAL] Archive file " + archive + " size = " + std::to_string(c.size))) << r.err;
    r = s.run({"-X", "-E", "-f", archive});
    EXPECT_EQ(r.status, 72) << r.err;
    EXPECT_TRUE(has(r.err, "seems to be truncated. Terminating index after 2 entries")) << r.err;
    EXPECT_TRUE(has(r.err, c.says)) << r.err;
    EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
    EXPECT_FALSE(has(r.out, "SUCCESSFUL")) << r.out;
    r = s.run({"-t", "-E", "-f", archive});
    EXPECT_EQ(listed(r.out), (std::vector<std::string>{"b/", "b/f1"})) << r.out;
  }

  DIR* d = opendir(out.c_str());
  int entries = 0;
  while (struct dirent* de = readdir(d))
    if (de->d_name[0] != '.') entries++;
  closedir(d);
  EXPECT_EQ(entries, 0) << "nothing extracted";
}

// An index is trusted only as far as it holds together: one cut short,
// one whose header counts no entries, one whose entry says another kind
// than the archive's header (a file become a link to elsewhere) fail -t,
// -x, -K, -D and -U with the index named (the last two before they change
// an entry), before anything is listed or restored past the
// fault; what -t cannot see without the archive -x finds in the
// member's header before it makes anything.
TEST_F(BrixExtract, IndexThatDoesNotHoldTogether) {
  writeFileAt(src + "/m/a", std::string(700, 'a'));
  writeFileAt(src + "/m/empty", "");
  ASSERT_EQ(symlink("a", (src + "/m/lnk").c_str()), 0);
  writeFileAt(src + "/m/z", "zzz");
  ASSERT_EQ(in(src, {"-c", "-E", "-f", archive, "m"}).status, 0);
  const std::string ix = archive + ".idx";
  const std::string idx = readFile(ix);
  auto entryOf = [&](const std::string& name) {
    for (int i = 0; size_t(entryAt(i + 1)) <= idx.size(); i++)
      if (idx.compare(size_t(entryAt(i)) + 56, name.size() + 1, name + '\0') == 0) return i;
    ADD_FAILURE() << name << " not in the index";
    return 0;
  };
  // Entry fields: kind at 16, size at 36, link target at 312.
  auto retyped = [&](const std::string& name, char kind, const std::string& target) {
    std::string bad = idx;
    size_t e = size_t(entryAt(entryOf(name)));
    bad[e + 19] = kind;
    bad.replace(e + 312, 100, target + std::string(100 - target.size(), '\0'));
    return bad;
  };
  std::string zeroCount = idx;
  zeroCount.replace(20, 4, std::string(4, '\0'));
  const std::string outside = s.work + "/outside";
  // Entry 1's offset (at 28, 8 bytes big-endian) moved from block 1 to 5.
  std::string moved = idx;
  ASSERT_EQ(moved[size_t(entryAt(1)) + 35], '\1');
  moved[size_t(entryAt(1)) + 35] = '\5';
  struct Case {
    const char* what;
    std::string index;
    const char* message;
  } cases[] = {
      {"cut after two entries and a fifth", idx.substr(0, size_t(entryAt(2)) + 100),
       "holds 2 entries but its header counts 6"},
      {"a header that counts no entries", zeroCount, "holds 6 entries but its header counts 0"},
      {"a file become a link", retyped("m/a", 4, outside), "is inconsistent at entry "},
      {"an entry moved off its place", moved, "is inconsistent at entry 1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFileAt(ix, c.index);
    for (const char* op : {"-t", "-x", "-K", "-D", "-U"}) {
      SCOPED_TRACE(op);
      BrixResult r = in(out, {op, "-E", "-f", archive});
      EXPECT_EQ(r.status, 72) << r.out << r.err;
      EXPECT_TRUE(has(r.err, "Fatal: Index file " + ix + " ")) << r.err;
      EXPECT_TRUE(has(r.err, c.message)) << r.err;
      EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
      EXPECT_FALSE(has(r.out, "m/a")) << "listed past the fault: " << r.out;
      EXPECT_FALSE(exists(out + "/m")) << "restored from an index that does not hold together";
      EXPECT_TRUE(readFile(ix) == c.index) << "the index changed";
    }
  }

  // Faults only the archive's headers show: an empty file become a link,
  // a link's target changed. The listing shows the index; the extract
  // refuses the member before it makes anything there.
  struct HeaderCase {
    const char* what;
    std::string index;
    const char* member;
    std::string message;
  } headerCases[] = {
      {"an empty file become a link", retyped("m/empty", 4, outside), "m/empty",
       "Index File " + ix + " says SYMBOLIC LINK, the archive's header Regular File: '0' (0x30)"},
      {"a link's target changed", retyped("m/lnk", 4, outside), "m/lnk",
       "Index File " + ix + " gives the link target \"" + outside + "\", the archive's header \"a\""},
  };
  for (const HeaderCase& c : headerCases) {
    SCOPED_TRACE(c.what);
    writeFileAt(ix, c.index);
    BrixResult r = s.run({"-t", "-E", "-f", archive});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, std::string(c.member) + " -> " + outside)) << r.out;
    r = in(out, {"-x", "-E", "-f", archive});
    EXPECT_EQ(r.status, 65) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "fatal type inconsistency detected")) << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
    struct stat st;
    EXPECT_NE(lstat((out + "/" + c.member).c_str(), &st), 0) << "nothing made where the index lied";
    shellRun("rm -rf " + out + "/m");
  }
  writeFileAt(ix, idx);
  EXPECT_EQ(in(out, {"-x", "-E", "-f", archive}).status, 0);
  char target[16] = {};
  EXPECT_EQ(readlink((out + "/m/lnk").c_str(), target, sizeof target - 1), 1);
  EXPECT_STREQ(target, "a");
}

// Nothing is written outside the directory extract runs in: ".." names are
// refused, absolute names made relative, and no member goes through a link
// an earlier member made.
TEST_F(BrixExtract, MembersStayBelowTheCurrentDirectory) {
  std::string victim = s.work + "/victim";
  writeFileAt(victim, "safe");
  mkdir((s.work + "/outside").c_str(), 0755);
  std::string py = s.work + "/mk.py";
  writeFileAt(py, R"PY(
import io, sys, tarfile
out, victim, outside = sys.argv[1], sys.argv[2], sys.argv[3]
t = tarfile.open(out, 'w', format=tarfile.USTAR_FORMAT)
def add(name, data=None, link=None, kind=None):
    i = tarfile.TarInfo(name)
    i.mtime = 1600000000
    if link is not None:
        i.type, i.linkname = tarfile.SYMTYPE, link
        t.addfile(i)
    elif kind == 'dir':
        i.type = tarfile.DIRTYPE
        t.addfile(i)
    else:
        i.size = len(data)
        t.addfile(i, io.BytesIO(data))
add('../escape', b'up')
add('a/../../escape2', b'up')
add('/abs/file', b'absolute')
add('ln', link=outside)
add('ln/through', b'through a link')
add('f', link=victim)
add('f', b'replaced')
add('d', link=outside)
add('d', kind='dir')
add('d/in', b'inside')
t.close()
)PY");
  std::string diff;
  ASSERT_EQ(shellRun("python3 " + py + " " + archive + " " + victim + " " + s.work + "/outside", &diff), 0) << diff;
  ASSERT_EQ(s.run({"-X", "-E", "-f", archive}).status, 0);
  BrixResult r = in(out, {"-x", "-E", "-f", archive});
  EXPECT_EQ(r.status, 65) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "../escape: Member name contains '..' - not extracted")) << r.err;
  EXPECT_TRUE(has(r.err, "a/../../escape2: Member name contains '..' - not extracted")) << r.err;
  EXPECT_TRUE(has(r.err, "BRIX: Removing leading `/' from absolute path names in the archive")) << r.err;
  EXPECT_TRUE(has(r.err, "Not restoring ln/through: ln is a symbolic link restored earlier in this run")) << r.err;
  // Members not restored: the closing line agrees with the exit code.
  EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
  EXPECT_FALSE(exists(s.work + "/escape"));
  EXPECT_FALSE(exists(s.work + "/escape2"));
  EXPECT_EQ(readFile(out + "/abs/file"), "absolute");
  EXPECT_FALSE(exists(s.work + "/outside/through"));
  EXPECT_EQ(readFile(victim), "safe");
  EXPECT_EQ(readFile(out + "/f"), "replaced");
  struct stat st;
  ASSERT_EQ(lstat((out + "/d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(readFile(out + "/d/in"), "inside");
  EXPECT_FALSE(exists(s.work + "/outside/in"));
}

// Each member a name selects is restored, and compared, in the directory
// in force where the name stands on the line, as GNU tar does with the
// same line on the same archive: names before any -C in the starting
// directory, a relative -C from the directory the one before it reached.
// A file there before is replaced only where a name puts its member; the
// link planted in d1 to escape is replaced by the directory member a name
// there selects, and left alone by a name that stands elsewhere. Members no
// name selects go to the last -C's directory.
TEST_F(BrixExtract, MembersGoWhereTheirNamesStand) {
  writeFileAt(src + "/top", "top\n");
  writeFileAt(src + "/f", "member f\n");
  writeFileAt(src + "/g", "member g\n");
  writeFileAt(src + "/esc/in", "esc in\n");
  writeFileAt(src + "/sub/s", "sub s\n");
  ASSERT_EQ(symlink("top", (src + "/ln").c_str()), 0);
  BrixResult r = in(src, {"-c", "-E", "-f", archive, "top", "f", "g", "esc", "sub", "ln"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The work tree of one run (base/w) and the directory beside it that
  // the link in d1 leads to.
  auto layout = [](const std::string& base) {
    std::string w = base + "/w";
    writeFileAt(w + "/top", "old top\n");
    writeFileAt(w + "/d1/top", "d1's own top\n");
    writeFileAt(w + "/d1/f", "old d1 f\n");
    writeFileAt(w + "/d1/deep/g", "old deep g\n");
    writeFileAt(w + "/d2/g", "old d2 g\n");
    writeFileAt(w + "/d2/f", "d2's own f\n");
    mkdir((base + "/outside").c_str(), 0755);
    EXPECT_EQ(symlink("../../outside", (w + "/d1/esc").c_str()), 0);
    return w;
  };
  struct lineCase {
    const char* what;
    std::vector<std::string> words;
    std::vector<std::string> tarOptions;  // GNU tar's, before the names
  };
  const lineCase cases[] = {
      {"names before, between and after two -C", {"top", "-C", "d1", "f", "esc", "-C", "../d2", "g", "sub"}, {}},
      {"a relative -C from the one before, then back", {"-C", "d1", "f", "-C", "deep", "g", "-C", "../..", "top", "ln"}, {}},
      {"names before the last -C", {"top", "esc", "-C", "d1"}, {}},
      {"-C and no names", {"-C", "d2"}, {}},
      // GNU tar says the second f is not found; its member went with the first.
      {"a member two names select", {"f", "-C", "d1", "f", "esc"}, {}},
      {"a pattern before a name", {"e*", "-C", "d1", "esc/in", "f"}, {"--wildcards"}},
  };
  const std::string gnuSkips = " --exclude='BRIX_CF_CHK_*'";
  for (const lineCase& k : cases) {
    SCOPED_TRACE(k.what);
    std::string base = s.work + "/case" + std::to_string(&k - cases);
    std::string mine = layout(base + "/brix"), gnu = layout(base + "/gnu");
    std::vector<std::string> names;
    // Names start after the options: a leading -C goes after "--".
    if (k.words[0][0] == '-') names.push_back("--");
    names.insert(names.end(), k.words.begin(), k.words.end());
    std::vector<std::string> args = {"-x", "-E", "-f", archive};
    args.insert(args.end(), names.begin(), names.end());
    r = in(mine, args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "BRIX: BRIX SUCCESSFUL")) << r.out;
    std::string tarLine = " -f " + archive + gnuSkips + shellWords(k.tarOptions, true) + shellWords(k.words, true);
    std::string out;
    shellRun("cd " + gnu + " && tar -x" + tarLine + " 2>&1", &out);
    EXPECT_EQ(shellRun("diff -r --no-dereference " + base + "/gnu " + base + "/brix 2>&1", &out), 0) << out;
    EXPECT_EQ(shellRun("ls -A " + base + "/brix/outside", &out), 0);
    EXPECT_EQ(out, "");

    // Verify compares each member where GNU tar put it, every member the
    // line selects.
    std::string listed;
    ASSERT_EQ(shellRun("cd " + gnu + " && tar -t" + tarLine + " 2>/dev/null | wc -l", &listed), 0);
    args = {"-K", "-E", "-v", "-H", "verify=compare", "-f", archive};
    args.insert(args.end(), names.begin(), names.end());
    r = in(gnu, args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Verify complete. 0 total errors, " + std::to_string(std::stoi(listed)) + " total objects"))
        << r.out << r.err;
  }

  // Verify reads the file where the name stands, not one of the same name
  // in the last -C's directory: a change to it is found, as tar -d finds it.
  std::string gnu = s.work + "/case0/gnu/w";
  writeFileAt(gnu + "/top", "TOP\n");
  r = in(gnu, {"-K", "-E", "-H", "verify=compare", "-f", archive, "top", "-C", "d1", "f", "esc", "-C", "../d2", "g"});
  EXPECT_EQ(r.status, 65) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "Compare error at offset 0 in local file top")) << r.err;
  EXPECT_TRUE(has(r.out, " ....... 1 Compare Errors")) << r.out;
  std::string out;
  EXPECT_NE(shellRun("cd " + gnu + " && tar -d -f " + archive + " top -C d1 f esc -C ../d2 g 2>&1", &out), 0);
  EXPECT_TRUE(has(out, "top: Contents differ")) << out;
}

// A symbolic link a member made is never passed through by a later member,
// whatever directory the later one's name stands in: the link d1/sub made
// from the starting directory is the "sub" of a name after -C d1. GNU tar
// writes nothing outside either.
TEST_F(BrixExtract, LinksMadeInOneDirectoryAreNotFollowedFromAnother) {
  std::string py = s.work + "/mk.py";
  writeFileAt(py, R"PY(
import io, sys, tarfile
t = tarfile.open(sys.argv[1], 'w', format=tarfile.USTAR_FORMAT)
i = tarfile.TarInfo('d1/sub')
i.type, i.linkname = tarfile.SYMTYPE, '../../outside'
t.addfile(i)
i = tarfile.TarInfo('sub/x')
i.size = 7
t.addfile(i, io.BytesIO(b'through'))
t.close()
)PY");
  std::string out;
  ASSERT_EQ(shellRun("python3 " + py + " " + archive, &out), 0) << out;
  ASSERT_EQ(s.run({"-X", "-E", "-f", archive}).status, 0);
  for (const char* who : {"brix", "gnu"}) {
    std::string base = s.work + "/" + who;
    ASSERT_EQ(shellRun("mkdir -p " + base + "/w/d1 " + base + "/outside"), 0);
  }
  BrixResult r = in(s.work + "/brix/w", {"-x", "-E", "-f", archive, "d1/sub", "-C", "d1", "sub/x"});
  EXPECT_EQ(r.status, 65) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "Not restoring sub/x: sub is a symbolic link restored earlier in this run")) << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
  char target[64] = "";
  EXPECT_GT(readlink((s.work + "/brix/w/d1/sub").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../../outside");
  shellRun("cd " + s.work + "/gnu/w && tar -x -f " + archive + " d1/sub -C d1 sub/x 2>&1", &out);
  for (const char* who : {"brix", "gnu"}) {
    SCOPED_TRACE(who);
    EXPECT_EQ(shellRun("ls -A " + s.work + "/" + who + "/outside", &out), 0);
    EXPECT_EQ(out, "");
  }
}

// A local rename that fails leaves the finished index under its temporary
// name and says FAILED.
TEST_F(BrixExtract, FailedIndexRenameIsAFailure) {
  writeFileAt(src + "/f", "x");
  std::string idxDir = s.work + "/idx";
  writeFileAt(idxDir + "/occupied", "");
  BrixResult r = in(src, {"-c", "-E", "-f", archive, "-I", idxDir, "f"});
  EXPECT_EQ(r.status, 72) << r.err;
  EXPECT_TRUE(has(r.err, "on rename attempt of local index file from " + s.work + "/.brix-")) << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
  std::vector<std::string> left = s.leftoverTempFiles();
  ASSERT_EQ(left.size(), 1u);
  unlink(left[0].c_str());

  ASSERT_EQ(in(src, {"-c", "-E", "-f", archive, "f"}).status, 0);
  r = s.run({"-X", "-E", "-f", archive, "-I", idxDir});
  EXPECT_EQ(r.status, 72) << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
  left = s.leftoverTempFiles();
  ASSERT_EQ(left.size(), 1u);
  unlink(left[0].c_str());
}

// A file that cannot be written whole (here: past the file size limit)
// stops the extract and fails it; nothing claims success.
TEST_F(BrixExtract, ShortWriteFailsTheExtract) {
  std::string big(300 * 1024, 'z');
  writeFileAt(src + "/w/a", "first");
  writeFileAt(src + "/w/big", big);
  writeFileAt(src + "/w/z", "last");
  ASSERT_EQ(in(src, {"-c", "-E", "-H", "crc", "-f", archive, "w"}).status, 0);

  // brix inherits the limit, so its write comes back short and then with
  // EFBIG.
  BrixResult r;
  {
    FileSizeLimit cap(64 * 1024);
    ASSERT_TRUE(cap.ok());
    r = in(out, {"-x", "-E", "-H", "crc", "-f", archive});
  }

  EXPECT_EQ(r.status, 72) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "Error 27 writing local file w/big")) << r.err;
  EXPECT_TRUE(has(r.err, "Extract aborted")) << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
  EXPECT_FALSE(has(r.out, "BRIX SUCCESSFUL")) << r.out;
  EXPECT_EQ(readFile(out + "/w/a"), "first");
  EXPECT_FALSE(exists(out + "/w/z"));

  // Without the limit the same extract completes.
  r = in(out, {"-x", "-E", "-H", "crc", "-f", archive});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(out + "/w/big"), big);
}

// A member cut short by a failed write leaves nothing partial: a file that
// stood at its path keeps its bytes, a new one goes, no temporary stays,
// and the run says which member it left and what is there. A whole member
// then replaces the old file, with its mode, through no hard link.
TEST_F(BrixExtract, ShortWriteLeavesNoPartialFile) {
  std::string big(300 * 1024, 'z');
  writeFileAt(src + "/w/big", big, 0640);
  ASSERT_EQ(in(src, {"-c", "-E", "-f", archive, "w"}).status, 0);
  std::string sibling = s.work + "/sibling";
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "over a file" : "a new file");
    unlink((out + "/w/big").c_str());
    if (existing) {
      writeFileAt(out + "/w/big", "the old file\n", 0600);
      unlink(sibling.c_str());
      ASSERT_EQ(link((out + "/w/big").c_str(), sibling.c_str()), 0);
    }
    BrixResult r;
    {
      FileSizeLimit cap(64 * 1024);
      ASSERT_TRUE(cap.ok());
      r = in(out, {"-x", "-E", "-f", archive});
    }
    EXPECT_EQ(r.status, 72) << r.out << r.err;
    EXPECT_TRUE(has(r.err, existing ? "ERROR: Extract of w/big stopped after 65536 of 307200 bytes: its partial "
                                      "copy was removed and the file there before is kept\n"
                                    : "ERROR: Extract of w/big stopped after 65536 of 307200 bytes: its partial "
                                      "copy was removed\n"))
        << r.err;
    if (existing)
      EXPECT_EQ(readFile(out + "/w/big"), "the old file\n");
    else
      EXPECT_FALSE(exists(out + "/w/big"));
    std::vector<std::string> left;
    if (DIR* d = opendir((out + "/w").c_str())) {
      while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.' || strncmp(e->d_name, ".brix", 5) == 0) left.push_back(e->d_name);
      closedir(d);
    }
    EXPECT_EQ(left, existing ? std::vector<std::string>{"big"} : std::vector<std::string>{});
  }
  BrixResult r = in(out, {"-x", "-E", "-p", "-f", archive});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(out + "/w/big"), big);
  EXPECT_EQ(readFile(sibling), "the old file\n");
  struct stat st;
  ASSERT_EQ(stat((out + "/w/big").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_nlink, 1u);
}

// A local file system that reports at the close that it could not write a
// member back (as NFS does): the member's copy takes no file's place, and
// the run says so for each member it goes on to, and ends FAILED with 74.
TEST_F(BrixExtract, ACloseThatFailsKeepsTheOldFile) {
  writeFileAt(src + "/w/a", "new a\n");
  writeFileAt(src + "/w/b", std::string(200 * 1024, 'b'));
  writeFileAt(src + "/w/z", "");
  ASSERT_EQ(in(src, {"-c", "-E", "-f", archive, "w"}).status, 0);
  writeFileAt(out + "/w/a", "the old a\n");
  writeFileAt(out + "/w/z", "the old z\n");
  s.env["OZU_TEST_LOCAL_CLOSE_FAULT"] = "5";
  BrixResult r = in(out, {"-x", "-E", "-f", archive});
  s.env.erase("OZU_TEST_LOCAL_CLOSE_FAULT");
  EXPECT_EQ(r.status, 74) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
  EXPECT_FALSE(has(r.out, "SUCCESSFUL")) << r.out;
  for (const char* m : {"a", "b", "z"})
    EXPECT_TRUE(has(r.err, std::string("ERROR: (brix_WriteLocalFile) error closing local file w/") + m + "\n"))
        << m << "\n" << r.err;
  for (const char* line : {"ERROR: Extract of w/a stopped after 6 of 6 bytes: its partial copy was removed and the "
                           "file there before is kept\n",
                           "ERROR: Extract of w/b stopped after 204800 of 204800 bytes: its partial copy was removed\n",
                           "ERROR: Extract of w/z stopped after 0 of 0 bytes: its partial copy was removed and the "
                           "file there before is kept\n"})
    EXPECT_TRUE(has(r.err, line)) << line << r.err;
  EXPECT_EQ(readFile(out + "/w/a"), "the old a\n");
  EXPECT_EQ(readFile(out + "/w/z"), "the old z\n");
  EXPECT_FALSE(exists(out + "/w/b"));
  EXPECT_EQ(entriesIn(out + "/w"), (std::vector<std::string>{"a", "z"})) << "no temporary is left";

  r = in(out, {"-x", "-E", "-f", archive});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(out + "/w/a"), "new a\n");
  EXPECT_EQ(readFile(out + "/w/z"), "");
}

// A member whose path is a symbolic link to nothing replaces the link, as
// GNU tar -x does, and never makes a file where the link points; the same
// archive read by GNU tar leaves the same tree.
TEST_F(BrixExtract, ADanglingLinkAtAMemberPathIsReplacedAsTarDoes) {
  writeFileAt(src + "/w/d", "the member\n");
  ASSERT_EQ(in(src, {"-c", "-E", "-f", archive, "w"}).status, 0);
  const std::string byTar = s.work + "/bytar";
  for (const std::string& dest : {out, byTar}) {
    SCOPED_TRACE(dest == out ? "brix" : "GNU tar");
    mkdir(dest.c_str(), 0755);
    mkdir((dest + "/w").c_str(), 0755);
    mkdir((dest + "/elsewhere").c_str(), 0755);
    ASSERT_EQ(symlink((dest + "/elsewhere/made").c_str(), (dest + "/w/d").c_str()), 0);
    std::string said;
    int status = dest == out ? in(out, {"-x", "-E", "-f", archive}).status
                             : shellRun("tar -xf " + archive + " -C " + byTar, &said);
    EXPECT_EQ(status, 0) << said;
    struct stat st;
    ASSERT_EQ(lstat((dest + "/w/d").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is replaced";
    EXPECT_EQ(readFile(dest + "/w/d"), "the member\n");
    EXPECT_FALSE(exists(dest + "/elsewhere/made")) << "nothing made where the link pointed";
  }
}

// A file the user may write in a directory that takes no new name (as GNU
// tar does) is written where it stands, with a warning that the safety of
// a temporary is missing, and the members after it come out too; run as
// alice (uid 1001), whom the directory's mode binds. Her files lie where
// she can reach them, wherever the checkout is.
TEST_F(BrixExtract, AFileInADirectoryThatTakesNoNewNameIsWrittenWhereItIs) {
  std::string why, scratch = scratchReachableBy(1001, 100, &why);
  if (scratch.empty()) GTEST_SKIP() << why;
  ScopedEnv env{"TMPDIR"};
  env.set("TMPDIR", scratch.c_str());
  BrixSession u;
  ASSERT_TRUE(u.ready()) << u.gw.stderrText();
  const std::string src = u.work + "/src", out = u.work + "/out", archive = u.work + "/a.tar";
  writeFileAt(src + "/ro/f1", "new one\n");
  writeFileAt(src + "/w/f2", "new two\n");
  mkdir(out.c_str(), 0755);
  u.cwd = src;
  ASSERT_EQ(u.run({"-c", "-E", "-f", archive, "ro", "w"}).status, 0);
  mkdir((out + "/ro").c_str(), 0755);
  writeFileAt(out + "/ro/f1", "old\n", 0666);
  chmod(u.gw.dir().c_str(), 0755);
  for (const std::string& p : {u.home, u.home + "/.netrc", u.tmp, out, out + "/ro", out + "/ro/f1"})
    ASSERT_EQ(chown(p.c_str(), 1001, 100), 0) << p;
  chmod((out + "/ro").c_str(), 0555);
  struct stat before, after;
  ASSERT_EQ(stat((out + "/ro/f1").c_str(), &before), 0);
  ProgramLaunch prog;
  prog.argv = {brixProgram(), "-x", "-E", "-f", archive};
  prog.env = u.environment();
  prog.cwd = out;
  prog.uid = 1001;
  prog.gid = 100;
  ProgramResult r = runProgram(prog);
  chmod((out + "/ro").c_str(), 0755);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: BRIX SUCCESSFUL\n")) << r.out;
  EXPECT_EQ(readFile(out + "/ro/f1"), "new one\n");
  ASSERT_EQ(stat((out + "/ro/f1").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "written where it stands";
  EXPECT_EQ(readFile(out + "/w/f2"), "new two\n");
  EXPECT_FALSE(has(r.err, "w/f2 is written in place")) << "a new file goes through a temporary\n" << r.err;
  EXPECT_TRUE(has(r.err, "WARNING: ro/f1 is written in place, as its directory takes no new file; a failure "
                         "leaves it cut short\n"))
      << r.err;
}

// An extract killed with -9 once the first bytes of a member written where
// it stands (its directory takes no new name) are in leaves that file not
// whole and dated at the epoch, wherever the archive lies, so no look by
// date takes it for the member; so does one whose write fails (a local
// archive, a full disk). A whole extract then dates it as its member. Run
// as alice (uid 1001), whom the directory's mode binds.
TEST(BrixExtractKilled, AMemberWrittenInPlaceIsDatedAtTheEpochUntilWhole) {
  std::string why, scratch = scratchReachableBy(1001, 100, &why);
  if (scratch.empty()) GTEST_SKIP() << why;
  if (geteuid() != 0) GTEST_SKIP() << "running brix as alice needs root";
  ScopedEnv env{"TMPDIR"};
  env.set("TMPDIR", scratch.c_str());
  enum class From { Store, Lfx, Local };
  const struct {
    const char* name;
    From from;
  } cases[] = {
      {"the store, killed", From::Store},
      {"the gateway's own file system, killed", From::Lfx},
      {"a local archive, the disk full", From::Local},
  };
  const std::string fresh = randomBytes(8u << 20, 31);
  const time_t memberTime = 1200000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes stop coming after the first: the store's list reads move
    // 1 MiB each, and the answer to one in the middle of the member (after
    // the few that read the index) is held back; the gateway's own file
    // system sends a little at a time.
    GwsimConfig cfg = c.from == From::Store ? brixStoreConfig() : GwsimConfig();
    if (c.from == From::Store) {
      cfg.movers().set("MaxRequest", 1 << 20);
      cfg.fault("Delay", "0x0500 0x1207 8 600000");
    } else if (c.from == From::Lfx) {
      cfg.section("Lfx").set("Root", "@DIR@/lfx").set("TrickleMs", 50);
    }
    BrixSession u(cfg, c.from == From::Lfx ? "Home = /home/alice" : "");
    ASSERT_TRUE(u.ready()) << u.gw.stderrText();
    // The gateway's data connections are awaited 60 s of the library's
    // clock: 3 s here, so that a loaded machine still connects in time.
    u.env["QUOR_TEST_TIMESCALE"] = "20";
    const std::string src = u.work + "/src", out = u.work + "/out", f = out + "/ro/f";
    writeFileAt(src + "/ro/f", fresh);
    setTimes(src + "/ro/f", memberTime);
    u.cwd = src;
    ASSERT_EQ(u.run({"-c", "-E", "-f", u.work + "/a.tar", "ro"}).status, 0);
    ProgramLaunch prog;
    prog.argv = {brixProgram(), "-x", "-E", "-f", u.work + "/a.tar"};
    if (c.from != From::Local) {
      const std::string remote =
          c.from == From::Store ? u.gw.rootDir() + "/home/alice" : u.gw.dir() + "/lfx/home/alice";
      ASSERT_EQ(shellRun("mkdir -p " + remote + " && chown 1001:100 " + remote + " && cp " + u.work + "/a.tar " +
                         u.work + "/a.tar.idx " + remote + "/"),
                0);
      prog.argv = {brixProgram(), "-x", "-f", "/home/alice/a.tar"};
    }
    mkdir(out.c_str(), 0755);
    mkdir((out + "/ro").c_str(), 0755);
    writeFileAt(f, "old\n", 0644);
    chmod(u.gw.dir().c_str(), 0755);
    for (const std::string& p : {u.home, u.home + "/.netrc", u.tmp, out, out + "/ro", f})
      ASSERT_EQ(chown(p.c_str(), 1001, 100), 0) << p;
    chmod((out + "/ro").c_str(), 0555);
    prog.env = u.environment();
    prog.cwd = out;
    prog.uid = 1001;
    prog.gid = 100;

    ProgramResult r;
    if (c.from == From::Local) {
      FileSizeLimit cap(1 << 20);
      ASSERT_TRUE(cap.ok());
      r = runProgram(prog);
      EXPECT_EQ(r.status, 72) << r.out << r.err;
    } else {
      RunningProgram run = startProgram(prog);
      ASSERT_GT(run.pid, 0) << run.startError;
      const bool begun = waitUntil([&] {
        struct stat st;
        return stat(f.c_str(), &st) == 0 && st.st_size >= 65536;
      });
      kill(run.pid, SIGKILL);
      r = finishProgram(run, prog);
      u.gw.releaseDelays();
      ASSERT_TRUE(begun) << r.out << r.err;
      EXPECT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
    }
    EXPECT_TRUE(waitUntil([&] { return !fileHeldOpen(f); })) << "nothing holds the file for good";
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_FALSE(readFile(f) == fresh) << "not whole";
    EXPECT_GT(st.st_size, 0) << "written in part";
    EXPECT_EQ(st.st_mtime, 0) << "dated at the epoch";

    r = runProgram(prog);
    chmod((out + "/ro").c_str(), 0755);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "WARNING: ro/f is written in place, as its directory takes no new file")) << r.err;
    EXPECT_TRUE(readFile(f) == fresh);
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, memberTime) << "dated as its member";
  }
}

// A member over a file that stood there keeps what a write in place keeps,
// run as alice (uid 1001) in a second group (200): the file stays in that
// group, with its mode, extended attribute and ACL. A group she is not in
// cannot be given to a new file: that file is written where it stands,
// with a warning, and stays in its group.
TEST_F(BrixExtract, AReplacedFileKeepsItsGroupModeAndAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "running brix as alice, in a second group, needs root";
  writeFileAt(src + "/w/kept", "new kept\n");
  writeFileAt(src + "/w/foreign", "new foreign\n");
  ASSERT_EQ(in(src, {"-c", "-E", "-f", archive, "w"}).status, 0);
  mkdir((out + "/w").c_str(), 0755);
  writeFileAt(out + "/w/kept", "old kept\n");
  writeFileAt(out + "/w/foreign", "old foreign\n");
  chmod(s.gw.dir().c_str(), 0755);
  for (const std::string& p : {s.home, s.home + "/.netrc", s.tmp, out, out + "/w"})
    ASSERT_EQ(chown(p.c_str(), 1001, 100), 0) << p;
  ASSERT_EQ(chown((out + "/w/kept").c_str(), 1001, 200), 0);
  ASSERT_EQ(chmod((out + "/w/kept").c_str(), 0640), 0);
  ASSERT_EQ(chown((out + "/w/foreign").c_str(), 1001, 300), 0);
  ASSERT_EQ(chmod((out + "/w/foreign").c_str(), 0664), 0);
  const bool attributes = giveNoteAndAcl((out + "/w/kept"));
  struct stat keptBefore, foreignBefore;
  ASSERT_EQ(stat((out + "/w/kept").c_str(), &keptBefore), 0);
  ASSERT_EQ(stat((out + "/w/foreign").c_str(), &foreignBefore), 0);
  ProgramLaunch prog;
  prog.argv = {brixProgram(), "-x", "-E", "-f", archive};
  prog.env = s.environment();
  prog.cwd = out;
  prog.uid = 1001;
  prog.gid = 100;
  prog.groups = {200};
  ProgramResult r = runProgram(prog);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(out + "/w/kept"), "new kept\n");
  EXPECT_EQ(readFile(out + "/w/foreign"), "new foreign\n");
  struct stat st;
  ASSERT_EQ(stat((out + "/w/kept").c_str(), &st), 0);
  EXPECT_NE(st.st_ino, keptBefore.st_ino) << "replaced through a temporary";
  EXPECT_EQ(st.st_gid, gid_t(200));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (attributes) {
    EXPECT_TRUE(keepsNoteAndAcl((out + "/w/kept"))) << "the extended attribute and the ACL";
  } else {
    std::cout << "[  SKIPPED ] the extended attributes: the file system keeps none\n";
  }
  ASSERT_EQ(stat((out + "/w/foreign").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, foreignBefore.st_ino) << "written where it stands";
  EXPECT_EQ(st.st_gid, gid_t(300));
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_TRUE(has(r.err, "WARNING: w/foreign is written in place, as its group 300 cannot be given to a new file; "
                         "a failure leaves it cut short\n"))
      << r.err;
  EXPECT_EQ(entriesIn(out + "/w"), (std::vector<std::string>{"foreign", "kept"})) << "no temporary is left";
}

// An index rebuilt by -X from brix's own archive serves like the one create
// wrote: the same listing, extract, verify, delete and undelete.
TEST_F(BrixExtract, RebuiltIndexOfItsOwnArchive) {
  makeCorpus(src + "/corpus");
  ASSERT_EQ(in(src, {"-c", "-E", "-H", "crc", "-f", archive, "corpus"}).status, 0);
  BrixResult before = s.run({"-t", "-E", "-B", "-f", archive});
  ASSERT_EQ(before.status, 0) << before.err;
  ASSERT_EQ(rename((archive + ".idx").c_str(), (s.work + "/orig.idx").c_str()), 0);

  BrixResult r = s.run({"-X", "-E", "-H", "crc", "-f", archive});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: BRIX SUCCESSFUL")) << r.out;
  BrixResult after = s.run({"-t", "-E", "-B", "-f", archive});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, before.out);

  r = in(out, {"-x", "-E", "-p", "-H", "crc", "-f", archive});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string diff;
  EXPECT_EQ(shellRun("python3 " + checker + " tree " + out + "/corpus " + src + "/corpus", &diff), 0) << diff;
  r = in(src, {"-K", "-E", "-H", "verify=2", "-f", archive});
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // Its consistency record is the archive's, so delete and undelete take it.
  r = s.run({"-D", "-E", "-f", archive, "corpus/one"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: d  corpus/one\n")) << r.out;
  r = s.run({"-U", "-E", "-f", archive, "corpus/one"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(s.run({"-t", "-E", "-B", "-f", archive}).out, before.out);
}

// -X over archives with what brix does not take: a device or FIFO header
// between members is reported and passed over, three in a row too; a
// header whose size is no number is refused; a member past 4 GiB is
// skipped in one seek; -M caps the member count.
TEST_F(BrixExtract, BuildIndexOddArchives) {
  std::string py = s.work + "/mk.py";
  writeFileAt(py, R"PY(
import io, sys, tarfile
out, which = sys.argv[1], sys.argv[2]
t = tarfile.open(out, 'w', format=tarfile.USTAR_FORMAT)
def add(name, data=b'', kind=None, size=None):
    i = tarfile.TarInfo(name)
    i.mtime = 1600000000
    if kind:
        i.type = kind
        t.addfile(i)
    elif size is not None:
        i.size = size
        t.fileobj.write(i.tobuf(tarfile.USTAR_FORMAT))
        t.fileobj.seek(size + (-size % 512), 1)
        t.offset += 512 + size + (-size % 512)
    else:
        i.size = len(data)
        t.addfile(i, io.BytesIO(data))
if which == 'one':
    add('a', b'1' * 700); add('fifo', kind=tarfile.FIFOTYPE); add('b', b'2' * 10)
elif which == 'three':
    add('a', b'1'); add('f1', kind=tarfile.FIFOTYPE); add('f2', kind=tarfile.CHRTYPE)
    add('f3', kind=tarfile.FIFOTYPE); add('b', b'2')
elif which == 'badsize':
    def bad(name, field):
        i = tarfile.TarInfo(name)
        i.mtime = 1600000000
        i.size = 10
        b = bytearray(i.tobuf(tarfile.USTAR_FORMAT))
        b[124:136] = field
        b[148:156] = b' ' * 8
        b[148:156] = b'%06o\0 ' % sum(b)
        t.fileobj.write(bytes(b) + b'x' * 10 + bytes(502))
        t.offset += 1024
    add('a', b'1'); bad('digits', b'9999999999x\0'); add('b', b'2'); bad('negative', b'\xff' * 12); add('c', b'3')
else:
    add('a', b'1'); add('huge', size=(5 << 30) + 3); add('b', b'after the hole')
t.close()
)PY");
  std::string diff;
  ASSERT_EQ(shellRun("python3 " + py + " " + archive + " one", &diff), 0) << diff;
  BrixResult r = s.run({"-X", "-E", "-f", archive});
  EXPECT_EQ(r.status, 72) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "INFO: Tar Entry type '6' not currently supported by BRIX")) << r.out;
  // The index of the members taken is placed; the run fails with the code
  // the member passed over made.
  EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
  r = s.run({"-t", "-E", "-f", archive});
  EXPECT_EQ(listed(r.out), (std::vector<std::string>{"a", "b"})) << r.out;
  r = in(out, {"-x", "-E", "-f", archive});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(out + "/b"), std::string(10, '2'));

  ASSERT_EQ(shellRun("python3 " + py + " " + archive + " three", &diff), 0) << diff;
  r = s.run({"-X", "-E", "-f", archive});
  EXPECT_EQ(r.status, 72) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
  r = s.run({"-t", "-E", "-f", archive});
  EXPECT_EQ(listed(r.out), (std::vector<std::string>{"a", "b"})) << r.out;

  // A size field that is no number (GNU tar refuses it too): its member
  // is not indexed, and the scan goes on at the next block.
  ASSERT_EQ(shellRun("python3 " + py + " " + archive + " badsize", &diff), 0) << diff;
  EXPECT_NE(shellRun("tar -tf " + archive + " 2>&1", &diff), 0);
  EXPECT_TRUE(has(diff, "9999999999x")) << diff;
  r = s.run({"-X", "-E", "-f", archive});
  EXPECT_EQ(r.status, 72) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "Archive contains '9999999999x' where numeric size value expected (member digits)")) << r.err;
  EXPECT_TRUE(has(r.err, "Archive contains base-256 ffffffffffffffffffffffff where numeric size value expected "
                         "(member negative)")) << r.err;
  r = s.run({"-t", "-E", "-f", archive});
  EXPECT_EQ(listed(r.out), (std::vector<std::string>{"a", "b", "c"})) << r.out;
  r = in(out, {"-x", "-E", "-f", archive, "c"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(out + "/c"), "3");

  ASSERT_EQ(shellRun("python3 " + py + " " + archive + " huge", &diff), 0) << diff;
  r = s.run({"-X", "-E", "-v", "-f", archive});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = s.run({"-t", "-E", "-B", "-f", archive});
  EXPECT_TRUE(has(r.out, "BRIX: [10485764] ")) << "b's header follows the 5 GiB of data: " << r.out;
  EXPECT_EQ(listed(r.out), (std::vector<std::string>{"a", "huge", "b"})) << r.out;
  r = in(out, {"-x", "-E", "-f", archive, "b"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(out + "/b"), "after the hole");

  // -M 1 allows two entries; the third header is one too many.
  r = s.run({"-X", "-E", "-M", "1", "-f", archive});
  EXPECT_EQ(r.status, 72) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "Gak - too many member files found on archive file")) << r.err;
  EXPECT_TRUE(has(r.out, "BRIX: BRIX FAILED")) << r.out;
}

// -o, as root: extracted directories belong to the running user while the
// files keep their stored owner, as the help says.
TEST_F(BrixExtract, OwnerSelfTakesDirectoriesOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
  mkdir((src + "/d").c_str(), 0755);
  writeFileAt(src + "/d/f", "owned\n");
  ASSERT_EQ(chown((src + "/d").c_str(), 1001, 100), 0);
  ASSERT_EQ(chown((src + "/d/f").c_str(), 1001, 100), 0);
  ASSERT_EQ(in(src, {"-c", "-E", "-f", archive, "d"}).status, 0);
  struct Case {
    bool self;
    uid_t dirOwner;
  } cases[] = {{false, 1001}, {true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.self ? "-o" : "without -o");
    std::string to = out + (c.self ? "/self" : "/stored");
    mkdir(to.c_str(), 0755);
    std::vector<std::string> args = {"-x", "-E", "-f", archive};
    if (c.self) args.insert(args.begin() + 1, "-o");
    BrixResult r = in(to, args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    struct stat d, f;
    ASSERT_EQ(lstat((to + "/d").c_str(), &d), 0);
    ASSERT_EQ(lstat((to + "/d/f").c_str(), &f), 0);
    EXPECT_EQ(d.st_uid, c.dirOwner);
    EXPECT_EQ(f.st_uid, 1001u) << "a file keeps its stored owner";
  }
  BrixResult help = s.run({"-?"});
  EXPECT_TRUE(has(help.err, "-o           As root, extracted directories belong to the running user\n"
                            "                (files keep their stored owner)"))
      << help.err;
  EXPECT_TRUE(has(help.err, "when it begins with \".\" and holds no \"/\"")) << help.err;
}
