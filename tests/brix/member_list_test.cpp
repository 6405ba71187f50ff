// Member list generation: name normalisation, the walk and its order, the
// filters, list files and the table limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "brix_run.h"
#include "brix_test_util.h"
#include "brix_walk_ahead.h"
#include "test_data.h"
#include "brix_members.h"
#include "brix_paths.h"

namespace {

class FileItems : public ::testing::Test {
 protected:
  void SetUp() override { resetBrixState(); }
  // Generates the member list from names, as the command line would give them.
  int generate(std::vector<std::string> args) {
    args.insert(args.begin(), "brix");
    argStore = args;
    argv.clear();
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    brix_run.opt.brix_argv = argv.data();
    brix_run.opt.brix_argc = int(argStore.size());
    brix_run.opt.brix_optind = 1;
    return brix_GenFilelist(&brix_run);
  }
  std::vector<std::string> listed() {
    std::vector<std::string> v;
    for (int64_t i = 0; i < brix_run.mem.brix_FileListEntries; i++) {
      std::string n = brix_run.mem.brix_FileList[i].filename;
      if (n.rfind(dir.path, 0) == 0) n = n.substr(dir.path.size() + 1);
      v.push_back(n);
    }
    return v;
  }
  TempDir dir;
  std::vector<std::string> argStore;
  std::vector<char*> argv;
};

using names = std::vector<std::string>;

}  // namespace

TEST(CopyPathname, Normalisation) {
  struct row {
    const char* in;
    const char* out;
  } rows[] = {{"a//b///c/", "a/b/c"}, {"/", "/"}, {"//", "/"}, {"a\\*b", "a*b"}, {"a\\", "a"},
              {"\\//x", "//x"}, {"./a/", "./a"}, {"..", ".."}};
  for (const row& r : rows) {
    char* s = brix_CopyPathname(r.in);
    EXPECT_STREQ(s, r.out) << r.in;
    free(s);
  }
}


TEST_F(FileItems, WalkIsSortedByBytes) {
  writeFileAt(dir / "d/a", "1");
  writeFileAt(dir / "d/a-b", "2");
  writeFileAt(dir / "d/a.d/b", "3");
  writeFileAt(dir / "d/z", "");
  symlink("a", (dir / "d/ln").c_str());
  mkfifo((dir / "d/fifo").c_str(), 0644);
  ASSERT_EQ(generate({dir / "d"}), 0);
  EXPECT_EQ(listed(), (names{"d", "d/a", "d/a-b", "d/a.d", "d/a.d/b", "d/ln", "d/z"}));
  EXPECT_EQ(brix_run.mem.brix_FileList[0].objectType, BTO_DIRECTORY);
  EXPECT_EQ(brix_run.mem.brix_FileList[5].objectType, BTO_SYMLINK);
  EXPECT_EQ(brix_run.mem.brix_FileList[1].objectType, BTO_FILE);
  EXPECT_EQ(brix_run.mem.brix_FileList[1].size, 1u);
  EXPECT_EQ(brix_run.brix_exit_code, 0);
}

// A tree of many small directories is read partly by the helpers that read
// ahead of the walk; the table (order, kinds, status) and the messages are
// those of a walk that reads every directory itself (one processor: no
// helpers), with and without following links.
TEST_F(FileItems, ReadAheadWalkListsWhatAWalkAloneLists) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one processor: nothing is read ahead";
  // The directories without access are opened again for the tree's removal.
  SearchableAtEnd closedDirs;
  std::vector<std::string>& closed = closedDirs.dirs;
  for (int d = 0; d < 300; d++) {
    std::string sub = dir / ("t/d" + std::to_string(d));
    for (int f = 0; f < 4; f++) writeFileAt(sub + "/f" + std::to_string(f), std::string(size_t(d % 7 + f), 'x'));
    if (d % 50 == 3) symlink("nowhere", (sub + "/dangling").c_str());
    if (d % 60 == 7) symlink("..", (sub + "/up").c_str());
    if (d % 40 == 5) symlink("f0", (sub + "/ln").c_str());
    if (d % 30 == 9) writeFileAt(sub + "/s.d/deeper/g", "g");
    if (d % 70 == 11) {
      closed.push_back(sub + "/-open");
      mkdir(closed.back().c_str(), 0);
    }
  }
  struct walked {
    std::vector<std::string> rows;
    std::string out, err;
    int exitCode;
    long readAhead;
  };
  auto walk = [&](uint32_t flags) {
    resetBrixState();
    brix_run.opt.brix_option_flags = flags;
    brix_run.mem.walk.dirsReadAhead = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = generate({dir / "t"});
    std::string out = testing::internal::GetCapturedStdout();
    walked w{{}, out, testing::internal::GetCapturedStderr(), brix_run.brix_exit_code, brix_run.mem.walk.dirsReadAhead};
    EXPECT_EQ(rc, 0) << w.err;
    for (int64_t i = 0; i < brix_run.mem.brix_FileListEntries; i++) {
      const brix_FileItem_t& e = brix_run.mem.brix_FileList[i];
      w.rows.push_back(std::string(e.filename) + " " + std::to_string(e.objectType) + " " + std::to_string(e.size) +
                       " " + std::to_string(e.mode) + " " + std::to_string(e.mtime) + " " + std::to_string(e.ino));
    }
    return w;
  };
  for (uint32_t flags : {0u, uint32_t(BRIX_OPT_FOLLOW_LINKS)}) {
    SCOPED_TRACE(flags ? "following links" : "links as links");
    walked together = walk(flags);
    cpu_set_t one = firstProcessorOf(all);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    walked alone = walk(flags);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_GT(together.readAhead, 0);
    EXPECT_EQ(alone.readAhead, 0);
    // 301 directories, 1,200 files, 30 entries below s.d, 8 links to f0, 5
    // directories without access, 5 links up; 6 dangling links unless followed.
    EXPECT_EQ(together.rows.size(), flags ? 1549u : 1555u) << together.err;
    EXPECT_EQ(together.rows, alone.rows);
    EXPECT_EQ(together.out, alone.out);
    EXPECT_EQ(together.err, alone.err);
    EXPECT_EQ(together.exitCode, alone.exitCode);
    if (flags) {
      // The messages come in the walk's order, one per dangling link and
      // link back up.
      size_t d3 = together.out.find("t/d103/dangling"), d53 = together.out.find("t/d153/dangling");
      size_t up27 = together.err.find("t/d127/up: File system loop detected");
      size_t up87 = together.err.find("t/d187/up: File system loop detected");
      EXPECT_NE(d3, std::string::npos) << together.out;
      EXPECT_LT(d3, d53) << together.out;
      EXPECT_NE(up27, std::string::npos) << together.err;
      EXPECT_LT(up27, up87) << together.err;
      EXPECT_EQ(together.exitCode, 72);
    }
  }
}

// A directory's statuses taken through a status ring are those a plain
// look gives, field for field, and an entry the ring cannot look at gets
// the plain call's error: kinds of entry, links followed and not, and more
// entries than the ring asks for at once.
TEST(DirListing, StatusRingGivesWhatAPlainLookGives) {
  brix_status_ring_t* ring = brix_StatusRingOpen();
  if (!ring) GTEST_SKIP() << "the kernel gives no submission ring here";
  TempDir dir;
  std::string d = dir / "d";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  // Past two batches of the ring, with sizes and times of their own.
  for (int f = 0; f < 600; f++) {
    std::string name = d + "/f" + std::to_string(f);
    writeFileAt(name, std::string(size_t(f * 37 % 5000), 'x'));
    const struct timespec t[2] = {{1600000000 + f, 123456789 - f}, {1700000000 + f * 7, 987654321 - f}};
    ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  }
  ASSERT_EQ(chmod((d + "/f5").c_str(), 0), 0);
  ASSERT_EQ(link((d + "/f1").c_str(), (d + "/hard").c_str()), 0);
  ASSERT_EQ(mkdir((d + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0640), 0);
  ASSERT_EQ(symlink("f2", (d + "/ln").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (d + "/dev").c_str()), 0);  // a device when followed
  ASSERT_EQ(symlink("nowhere", (d + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", (d + "/loop").c_str()), 0);
  ASSERT_EQ(symlink("sub", (d + "/lnsub").c_str()), 0);
  auto same = [](const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink &&
           a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_rdev == b.st_rdev && a.st_size == b.st_size &&
           a.st_blksize == b.st_blksize && a.st_blocks == b.st_blocks && a.st_atim.tv_sec == b.st_atim.tv_sec &&
           a.st_atim.tv_nsec == b.st_atim.tv_nsec && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  };
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "following links" : "links as links");
    brix_dir_listing_t plain, ringed;
    ASSERT_EQ(brix_ReadDirListing(d.c_str(), follow, 1001, nullptr, nullptr, &plain), 0);
    ASSERT_EQ(brix_ReadDirListing(d.c_str(), follow, 1001, nullptr, ring, &ringed), 0);
    ASSERT_EQ(ringed.entries.size(), 608u);
    ASSERT_EQ(plain.entries.size(), ringed.entries.size());
    size_t failed = 0, devices = 0;
    for (size_t i = 0; i < ringed.entries.size(); i++) {
      std::string name = ringed.name(i);
      SCOPED_TRACE(name);
      ASSERT_EQ(name, plain.name(i));
      struct stat want;
      int wantErr = fstatat(AT_FDCWD, (d + "/" + name).c_str(), &want, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
      const brix_dir_entry_t& r = ringed.entries[i];
      const brix_dir_entry_t& p = plain.entries[i];
      EXPECT_EQ(r.statErr, wantErr);
      EXPECT_EQ(p.statErr, wantErr);
      EXPECT_EQ(r.readable, p.readable);
      if (wantErr != 0) {
        failed++;
        continue;
      }
      EXPECT_TRUE(same(r.st, want));
      EXPECT_TRUE(same(p.st, want));
      if (S_ISCHR(r.st.st_mode)) devices++;
    }
    // Followed: the dangling link (no such file) and the loop.
    EXPECT_EQ(failed, follow ? 2u : 0u);
    EXPECT_EQ(devices, follow ? 1u : 0u);
  }
  brix_StatusRingClose(ring);
}

TEST_F(FileItems, NamesKeepTheirOrderAndMissingOnesAreReported) {
  writeFileAt(dir / "b", "x");
  writeFileAt(dir / "a", "x");
  ASSERT_EQ(generate({dir / "b", dir / "missing", dir / "a", dir / "b"}), 0);
  EXPECT_EQ(listed(), (names{"b", "a", "b"}));
  EXPECT_EQ(brix_run.brix_exit_code, 72);
}

TEST_F(FileItems, NoRecurseAndNewerThan) {
  writeFileAt(dir / "d/old", "x");
  writeFileAt(dir / "d/new", "x");
  writeFileAt(dir / "d/sub/new2", "x");
  struct timeval old[2] = {{1000000, 0}, {1000000, 0}};
  utimes((dir / "d/old").c_str(), old);
  utimes((dir / "d/sub").c_str(), old);
  utimes((dir / "d").c_str(), old);
  brix_run.opt.brix_option_flags = BRIX_OPT_NORECURSE;
  ASSERT_EQ(generate({dir / "d"}), 0);
  EXPECT_EQ(listed(), (names{"d"}));
  resetBrixState();
  brix_run.opt.brix_option_flags = BRIX_OPT_NEWER;
  brix_run.opt.brix_time_opt = 86400;
  ASSERT_EQ(generate({dir / "d"}), 0);
  // Old directories are not listed, but newer files below them are.
  EXPECT_EQ(listed(), (names{"d/new", "d/sub/new2"}));
}

TEST_F(FileItems, ListFilesAreTrimmedAndKeepNonAsciiNames) {
  writeFileAt(dir / "caf\xc3\xa9", "x");
  writeFileAt(dir / "\xc3\xa9t\xc3\xa9", "x");
  writeFileAt(dir / "plain", "x");
  writeFileAt(dir / "list", "  " + (dir / "caf\xc3\xa9") + " \r\n\n   \n" + (dir / "\xc3\xa9t\xc3\xa9") +
                                "\n" + (dir / "plain") + "\n");
  ASSERT_EQ(generate({"-L", dir / "list"}), 0);
  EXPECT_EQ(listed(), (names{"caf\xc3\xa9", "\xc3\xa9t\xc3\xa9", "plain"}));
  EXPECT_EQ(brix_run.brix_exit_code, 0);
  resetBrixState();
  EXPECT_EQ(generate({"-L"}), -1);
}

TEST_F(FileItems, MemberNamesAndOrdinals) {
  brix_run.opt.brix_function = BOP_LIST;
  ASSERT_EQ(generate({"d*/x", "../up", "plain/"}), 0);
  EXPECT_EQ(listed(), (names{"d*/x", "../up", "plain"}));
  EXPECT_TRUE(brix_run.mem.brix_FileList[0].hasWildcards);
  EXPECT_FALSE(brix_run.mem.brix_FileList[1].hasWildcards);
  EXPECT_EQ(brix_run.mem.brix_FileList[0].objectType, BTO_UNKNOWN);
  resetBrixState();
  brix_run.opt.brix_function = BOP_LIST;
  brix_run.opt.brix_option_flags = BRIX_OPT_ORDINALS;
  ASSERT_EQ(generate({"3", "17"}), 0);
  EXPECT_EQ(brix_run.mem.brix_FileList[1].indexOrd, 17u);
  resetBrixState();
  brix_run.opt.brix_function = BOP_LIST;
  brix_run.opt.brix_option_flags = BRIX_OPT_ORDINALS;
  EXPECT_EQ(generate({"3x"}), -1);
  EXPECT_EQ(brix_run.brix_exit_code, 64);
  // From a list file too, whose entries get an (empty) annotation: a name
  // refused frees it (the sanitizer builds see a leak).
  resetBrixState();
  brix_run.opt.brix_function = BOP_LIST;
  brix_run.opt.brix_option_flags = BRIX_OPT_ORDINALS;
  writeFileAt(dir / "ordinals", "3\n3x\n");
  EXPECT_EQ(generate({"-L", dir / "ordinals"}), -1);
  EXPECT_EQ(brix_run.brix_exit_code, 64);
  EXPECT_EQ(brix_run.mem.brix_FileListEntries, 1);
}

// Extract and verify take a member in the directory of the first name
// that selects it (a name or a pattern, whichever stands first): the
// directory the name stands in, opened once however often -C reaches it;
// the current directory (the last -C's) for names after the last -C, for
// the names of list files and for members no name selects. Other
// operations, and -J, keep no directories.
TEST_F(FileItems, MembersTakeTheDirectoryOfTheFirstNameSelectingThem) {
  char startDir[4096];
  ASSERT_NE(getcwd(startDir, sizeof startDir), nullptr);
  ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "b").c_str(), 0755), 0);
  writeFileAt(dir / "list", "y\n");
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  auto identity = [](int fd) {
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    return std::make_pair(st.st_dev, st.st_ino);
  };
  auto identityOf = [](const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return std::make_pair(st.st_dev, st.st_ino);
  };
  brix_run.opt.brix_function = BOP_EXTRACT;
  int rc = generate({"dir", "d*/g", "-C", "a", "e*", "ex", "-C", "../b", "-L", dir / "list", "x", "-C", "../a", "w",
                     "-C", "../b"});
  char lastDir[4096] = "";
  EXPECT_NE(getcwd(lastDir, sizeof lastDir), nullptr);
  ASSERT_EQ(chdir(startDir), 0);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(std::string(lastDir), dir / "b");
  ASSERT_TRUE(brix_FileItemDirsVary(&brix_run));
  struct row {
    const char* member;
    const char* where;  // "" the current directory
  } rows[] = {{"dir/g", "."}, {"dir", "."}, {"ex", "a"}, {"e/x", "a"}, {"w", "a"},
              {"x", ""},      {"y", ""},    {"zzz", ""}, {"b/w", ""}};
  for (const row& r : rows) {
    bif_entry_t e;
    memset(&e, 0, sizeof e);
    ASSERT_EQ(brix_SplitMemberPath(r.member, e.bent_name, e.bent_prefix), 0);
    int fd = brix_SelectedMemberDir(&brix_run, &e);
    if (!*r.where) {
      EXPECT_EQ(fd, AT_FDCWD) << r.member;
      continue;
    }
    ASSERT_GE(fd, 0) << r.member;
    EXPECT_EQ(identity(fd), identityOf(dir / r.where)) << r.member;
  }
  bif_entry_t ex, w;
  memset(&ex, 0, sizeof ex);
  memset(&w, 0, sizeof w);
  strcpy(ex.bent_name, "ex");
  strcpy(w.bent_name, "w");
  EXPECT_EQ(brix_SelectedMemberDir(&brix_run, &ex), brix_SelectedMemberDir(&brix_run, &w)) << "one descriptor per directory";

  for (uint32_t op : {uint32_t(BOP_LIST), uint32_t(BOP_EXTRACT)}) {
    resetBrixState();
    brix_run.opt.brix_function = op;
    if (op == BOP_EXTRACT) brix_run.opt.brix_option_flags = BRIX_OPT_ORDINALS;
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    rc = generate({"1", "-C", "a", "2"});
    ASSERT_EQ(chdir(startDir), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(brix_FileItemDirsVary(&brix_run)) << op;
  }
}

TEST_F(FileItems, TableLimit) {
  for (const char* f : {"a", "b", "c"}) writeFileAt(dir / f, "x");
  brix_run.opt.brix_max_files = 2;
  EXPECT_EQ(generate({dir / "a", dir / "b", dir / "c"}), -1);
  EXPECT_EQ(brix_run.mem.brix_FileListEntries, 2);
  EXPECT_EQ(brix_run.brix_exit_code, 78);
}

// A long list is moved once to a table that reaches the member limit: every
// entry keeps its place and contents across the move, and the limit holds.
TEST_F(FileItems, LongListKeepsEveryEntryUpToItsLimit) {
  const int64_t limit = 50000;
  brix_run.opt.brix_max_files = limit;
  struct stat st = {};
  st.st_mode = S_IFREG | 0644;
  for (int64_t i = 0; i < limit; i++) {
    char name[32];
    snprintf(name, sizeof name, "m%06ld", long(i));
    st.st_size = off_t(i * 3);
    ASSERT_EQ(brix_AddFileItem(&brix_run, BTO_FILE, 0, strdup(name), nullptr, 0, &st), 0) << i;
  }
  ASSERT_EQ(brix_run.mem.brix_FileListEntries, limit);
  for (int64_t i = 0; i < limit; i++) {
    char name[32];
    snprintf(name, sizeof name, "m%06ld", long(i));
    ASSERT_STREQ(brix_run.mem.brix_FileList[i].filename, name);
    ASSERT_EQ(brix_run.mem.brix_FileList[i].size, uint64_t(i * 3)) << i;
  }
  EXPECT_EQ(brix_run.brix_exit_code, 0);
  EXPECT_EQ(brix_AddFileItem(&brix_run, BTO_FILE, 0, strdup("over"), nullptr, 0, &st), -1);
  EXPECT_EQ(brix_run.mem.brix_FileListEntries, limit);
  EXPECT_EQ(brix_run.brix_exit_code, 78);
}

TEST_F(FileItems, HomeExpansion) {
  char buf[4097];
  std::string home = getpwuid(getuid())->pw_dir;
  ASSERT_EQ(brix_ExpandLocalPath("~/a", buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), home + "//a");
  ASSERT_EQ(brix_ExpandLocalPath("~root/a", buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), std::string(getpwnam("root")->pw_dir) + "/a");
  ASSERT_EQ(brix_ExpandLocalPath("plain", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "plain");
  EXPECT_EQ(brix_ExpandLocalPath("~nosuchuserxyz/a", buf, sizeof buf), -1);
  EXPECT_EQ(brix_run.brix_exit_code, 71);
  char small[4];
  EXPECT_EQ(brix_ExpandLocalPath("~/a", small, sizeof small), -1);
}

// Times outside the index's unsigned 32-bit field are kept at its ends, not
// wrapped: a file from before 1970 must not appear to come from 2106.
TEST(BuildFileItem, TimesAreClampedToTheIndexField) {
  struct stat st;
  memset(&st, 0, sizeof st);
  st.st_mode = S_IFREG | 0644;
  char name[] = "x";
  brix_FileItem_t item;
  st.st_mtime = -5;
  brix_BuildFileItem(BTO_FILE, 0, name, nullptr, 0, &st, &item);
  EXPECT_EQ(item.mtime, 0u);
  st.st_mtime = time_t(1) << 33;
  brix_BuildFileItem(BTO_FILE, 0, name, nullptr, 0, &st, &item);
  EXPECT_EQ(item.mtime, 0xFFFFFFFFu);
  st.st_mtime = 2200000000;
  brix_BuildFileItem(BTO_FILE, 0, name, nullptr, 0, &st, &item);
  EXPECT_EQ(item.mtime, 2200000000u);
}
