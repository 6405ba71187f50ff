// The index file: path splitting and block counts, the on-disk byte order
// of header and entries, opening and reading an index sequentially and at
// random, and member selection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "brix_blockio.h"
#include "brix_run.h"
#include "brix_test_util.h"
#include "brix_members.h"

namespace {

// Every function under test works on the global brix_run, so a count, option or exit code left by
// one test would show in the next; resetting it before each test prevents that. Index files go
// into the fixture's own directory.
class Index : public ::testing::Test {
 protected:
  void SetUp() override { resetBrixState(); }
  TempDir dir;
};

// Builds a zeroed entry in host byte order, so a caller must pass it through brix_SwapIndexEntry
// before writing it. A path that cannot be split is reported as a test failure, but the entry is
// still returned.
bif_entry_t entryNamed(const std::string& path, uint32_t type = BTO_FILE) {
  bif_entry_t e;
  memset(&e, 0, sizeof e);
  // Eight bytes exactly, with no terminating NUL.
  memcpy(e.bent_sanity, "BRIX_IDX", 8);
  EXPECT_EQ(brix_SplitMemberPath(path.c_str(), e.bent_name, e.bent_prefix), 0) << path;
  e.bent_type = type;
  return e;
}

// Writes an index of n numbered entries (bent_offset = number, one block
// each) and returns its path.
std::string writeIndex(const TempDir& dir, uint32_t n, size_t extraBytes = 0) {
  std::string path = dir / "test.idx";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  // The count and flags go into brix_run before the header is built from it; the header written
  // below is the one held there.
  brix_run.idx.brix_index_entries = n;
  brix_run.idx.brix_index_flags = 0;
  brix_BuildIndexHeader(&brix_run);
  EXPECT_EQ(brix_WriteIndexHeader(&brix_run, fd, brix_LocationOf(BRIX_LOCAL_FILE), path.c_str(), &brix_run.idx.brix_index_hdr), 0);
  for (uint32_t i = 0; i < n; i++) {
    bif_entry_t e = entryNamed("m" + std::to_string(i));
    e.bent_offset = i;
    e.bent_blocks = 1;
    // Swapping comes last, since the fields above are set in host order.
    brix_SwapIndexEntry(&e);
    EXPECT_EQ(write(fd, &e, sizeof e), ssize_t(sizeof e));
  }
  // Fewer than 512 extra bytes leave a partial entry at the end of the file.
  std::string junk(extraBytes, 'x');
  if (extraBytes) {
    EXPECT_EQ(write(fd, junk.data(), junk.size()), ssize_t(junk.size()));
  }
  close(fd);
  return path;
}

}  // namespace

// Splits each path, then joins the accepted ones again and expects the same path back. The lengths
// sit at the limits: a path of 100 characters fits the name field whole, while a longer one needs
// a '/' with at most 99 characters after it and, in these rows, 154 before it is accepted and 155
// is not.
TEST_F(Index, SplittingMemberPaths) {
  struct row {
    std::string path;
    bool ok;
    std::string prefix;
  };
  std::string a99(99, 'a');
  std::string slash100 = "/" + std::string(99, 'b');
  std::string split154 = std::string(154, 'p') + "/" + std::string(99, 'n');   // 254 characters
  std::string split155 = std::string(155, 'p') + "/" + std::string(10, 'n');  // '/' at 155
  std::string only160 = std::string(160, 'q') + "/" + std::string(39, 'r');   // 200 characters
  std::string name100 = "d/" + std::string(100, 'n');                          // name part too long
  std::vector<row> rows = {
      {a99, true, ""},
      {slash100, true, ""},
      {std::string(50, 'x') + "/" + std::string(60, 'y'), true, std::string(50, 'x')},
      {split154, true, std::string(154, 'p')},
      {split155, false, ""},
      {only160, false, ""},
      {name100, false, ""},
  };
  for (const row& r : rows) {
    // A name of 100 characters fills its field and leaves no room for a NUL, so the name is copied
    // by size below and never treated as a C string.
    char name[100], prefix[156];
    int rc = brix_SplitMemberPath(r.path.c_str(), name, prefix);
    EXPECT_EQ(rc == 0, r.ok) << r.path.size();
    // After a refusal there is no name or prefix to join.
    if (rc != 0) continue;
    EXPECT_EQ(std::string(prefix, strnlen(prefix, 156)), r.prefix);
    bif_entry_t e;
    memset(&e, 0, sizeof e);
    memcpy(e.bent_name, name, 100);
    memcpy(e.bent_prefix, prefix, 156);
    // Room for the longest join: a prefix of up to 156 bytes, the '/', a name of 100 and the NUL
    // make 258.
    char back[300];
    brix_FormIxEntryPathname(&e, back);
    EXPECT_EQ(std::string(back), r.path);
  }
  // A member takes one block for its header plus its data rounded up to 512 bytes: 513 bytes need
  // two data blocks, three in all. A hard link counts its data as a file does; a directory or
  // symbolic link takes the header block alone, whatever its size.
  EXPECT_EQ(brix_MemberBlocks(BTO_FILE, 0), 1u);
  EXPECT_EQ(brix_MemberBlocks(BTO_FILE, 512), 2u);
  EXPECT_EQ(brix_MemberBlocks(BTO_FILE, 513), 3u);
  EXPECT_EQ(brix_MemberBlocks(BTO_HARDLINK, 1), 2u);
  EXPECT_EQ(brix_MemberBlocks(BTO_DIRECTORY, 4096), 1u);
  EXPECT_EQ(brix_MemberBlocks(BTO_SYMLINK, 10), 1u);
}

// The header and entries are big-endian at the offsets other tools read.
TEST_F(Index, OnDiskBytes) {
  std::string path = writeIndex(dir, 1);
  std::string bytes = readFile(path);
  ASSERT_EQ(bytes.size(), 288u + 512u);
  // The expected strings carry an explicit length because they contain NULs, which would otherwise
  // end them early.
  EXPECT_EQ(bytes.substr(0, 12), std::string("BrixIndex\0\0\0", 12));
  EXPECT_EQ(bytes.substr(12, 4), std::string("\x00\x00\x07\xd1", 4));
  EXPECT_EQ(bytes.substr(20, 4), std::string("\x00\x00\x00\x01", 4));
  bif_entry_t e = entryNamed("name");
  e.bent_flags = 0x10000000;
  e.bent_blocks = 3;
  // More than 32 bits, with every byte different, so a swap of only half the field or in the wrong
  // order shows.
  e.bent_offset = 0x0102030405ull;
  e.bent_fsize = 513;
  e.bent_crc32 = 0xCAFEBABE;
  e.bent_mode = 04755;
  bif_entry_t disk = e;
  brix_SwapIndexEntry(&disk);
  // From here the entry is looked at as raw bytes by offset. The eight-byte offset field starts at
  // 28, which is not a multiple of 8, so the layout has to stay packed.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&disk);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 8), "BRIX_IDX");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 8), 4), std::string("\x10\0\0\0", 4));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 12), 4), std::string("\0\0\0\x03", 4));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 28), 8), std::string("\0\0\0\x01\x02\x03\x04\x05", 8));
  // 513 is 0x201, hence the final bytes 02 01.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 36), 8), std::string("\0\0\0\0\0\0\x02\x01", 8));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 52), 4), "\xca\xfe\xba\xbe");
  // The fifth byte checks that the name is followed by a NUL.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 56), 5), std::string("name\0", 5));
  // Octal 04755 is 0x9ed.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 412), 4), std::string("\0\0\x09\xed", 4));
}

// A partial entry at the end is not counted: three entries and 100 extra bytes make 288 + 1536 +
// 100 = 1924 bytes, and still three entries. Reading in sequence and at random must agree with
// that count.
TEST_F(Index, OpeningCountsWholeEntriesFromTheSize) {
  struct row {
    uint32_t entries;
    size_t extra;
    uint32_t expected;
  } rows[] = {{0, 0, 0}, {3, 100, 3}, {10000, 0, 10000}};
  for (const row& r : rows) {
    // The row before left its count and read position in brix_run.
    resetBrixState();
    std::string path = writeIndex(dir, r.entries, r.extra);
    int fd = brix_OpenIndexFile(&brix_run, path.c_str(), O_RDONLY, brix_LocationOf(BRIX_LOCAL_FILE));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(brix_run.idx.brix_index_entries, r.expected);
    ASSERT_EQ(brix_IndexReadInit(&brix_run), 0);
    uint32_t seen = 0;
    for (;;) {
      bif_entry_t* e = nullptr;
      int end = 0;
      // The end of the index is not an error: the call returns 0 and sets end, so end is checked
      // before the entry is used.
      ASSERT_EQ(brix_IndexFileRead(&brix_run, fd, brix_LocationOf(BRIX_LOCAL_FILE), 0, &e, &end), 0);
      if (end) break;
      ASSERT_EQ(e->bent_offset, seen);
      char p[300];
      brix_FormIxEntryPathname(e, p);
      ASSERT_EQ(std::string(p), "m" + std::to_string(seen));
      seen++;
    }
    EXPECT_EQ(seen, r.expected);
    bif_entry_t last;
    // With no entries, expected - 1 would wrap round to 4294967295.
    if (r.expected > 0) {
      EXPECT_EQ(brix_IndexReadRandomEntry(&brix_run, fd, brix_LocationOf(BRIX_LOCAL_FILE), r.expected - 1, &last), 0);
      EXPECT_EQ(last.bent_offset, r.expected - 1);
    }
    // One past the last entry is refused; in the empty index that is already entry 0.
    EXPECT_EQ(brix_IndexReadRandomEntry(&brix_run, fd, brix_LocationOf(BRIX_LOCAL_FILE), r.expected, &last), -1);
    close(fd);
  }
}

// A file that shrinks after it was opened: the reader hands out only the
// whole entries it read and then ends, never stale buffer contents.
TEST_F(Index, ShortReadCountsWholeEntriesOnly) {
  std::string path = writeIndex(dir, 20);
  int fd = brix_OpenIndexFile(&brix_run, path.c_str(), O_RDONLY, brix_LocationOf(BRIX_LOCAL_FILE));
  ASSERT_GE(fd, 0);
  // Cut after opening, so the count was taken from 20 entries, and before the first read, so none
  // are buffered yet. What remains is five whole entries and 200 bytes of the sixth.
  ASSERT_EQ(truncate(path.c_str(), 288 + 512 * 5 + 200), 0);
  ASSERT_EQ(brix_IndexReadInit(&brix_run), 0);
  int count = 0;
  for (;;) {
    bif_entry_t* e = nullptr;
    int end = 0;
    ASSERT_EQ(brix_IndexFileRead(&brix_run, fd, brix_LocationOf(BRIX_LOCAL_FILE), 0, &e, &end), 0);
    if (end) break;
    EXPECT_EQ(e->bent_offset, uint64_t(count));
    count++;
  }
  EXPECT_EQ(count, 5);
  close(fd);
}

// Entries held for a range reader: read in one piece of the read-ahead
// asked for (never more than the buffer), handed out without touching the
// file when they are buffered already, and a reader that goes past them
// fails instead of reading the file.
TEST_F(Index, HeldEntriesAreReadAheadAndNeverRefilled) {
  std::string path = writeIndex(dir, 20000);
  int fd = brix_OpenIndexFile(&brix_run, path.c_str(), O_RDONLY, brix_LocationOf(BRIX_LOCAL_FILE));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(brix_IndexReadInit(&brix_run), 0);
  // Reads up to n entries and stops early at an error or the end alike; a short result shows that
  // it stopped, and the exit code tells which it was.
  auto readOffsets = [&](int n) {
    std::vector<uint64_t> got;
    for (int i = 0; i < n; i++) {
      bif_entry_t* e = nullptr;
      int end = 0;
      if (brix_IndexFileRead(&brix_run, fd, brix_LocationOf(BRIX_LOCAL_FILE), 0, &e, &end) != 0 || end) break;
      got.push_back(e->bent_offset);
    }
    return got;
  };
  uint64_t held = 0, first = 0, endBlock = 0;
  // Asks for three entries from number 5 with a read-ahead of three. Each entry is one block at
  // its own number, so the last one held, 7, ends at block 8.
  ASSERT_EQ(brix_IndexFileHold(&brix_run, fd, brix_LocationOf(BRIX_LOCAL_FILE), 5, 3, 3, &held, &first, &endBlock), 0);
  EXPECT_EQ(held, 3u);
  EXPECT_EQ(first, 5u);
  EXPECT_EQ(endBlock, 8u);
  EXPECT_EQ(readOffsets(3), (std::vector<uint64_t>{5, 6, 7}));
  // Checked before the next read, which is meant to fail and set the code.
  EXPECT_EQ(brix_run.brix_exit_code, 0);
  EXPECT_TRUE(readOffsets(1).empty()) << "the fourth was not read ahead";
  EXPECT_EQ(brix_run.brix_exit_code, 70);
  brix_IndexFileRelease(&brix_run);

  // Ten read from entry 6 on serve a later hold of 9 to 11 from memory:
  // the file (its descriptor now closed) is not touched.
  ASSERT_EQ(brix_IndexFileHold(&brix_run, fd, brix_LocationOf(BRIX_LOCAL_FILE), 6, 2, 10, &held, &first, &endBlock), 0);
  EXPECT_EQ(held, 2u);
  EXPECT_EQ(readOffsets(2), (std::vector<uint64_t>{6, 7}));
  brix_IndexFileRelease(&brix_run);
  close(fd);
  ASSERT_EQ(brix_IndexFileHold(&brix_run, fd, brix_LocationOf(BRIX_LOCAL_FILE), 9, 3, 3, &held, &first, &endBlock), 0);
  EXPECT_EQ(held, 3u);
  EXPECT_EQ(first, 9u);
  EXPECT_EQ(readOffsets(3), (std::vector<uint64_t>{9, 10, 11}));
  brix_IndexFileRelease(&brix_run);
  // Entry 20 lies outside the buffered 6 to 15, so this hold needs the closed file and fails.
  EXPECT_EQ(brix_IndexFileHold(&brix_run, fd, brix_LocationOf(BRIX_LOCAL_FILE), 20, 3, 3, &held, &first, &endBlock), -1) << "not buffered";

  // A range longer than the buffer is held a buffer at a time; the last
  // entries of the index end the hold's piece.
  fd = brix_OpenIndexFile(&brix_run, path.c_str(), O_RDONLY, brix_LocationOf(BRIX_LOCAL_FILE));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(brix_IndexFileHold(&brix_run, fd, brix_LocationOf(BRIX_LOCAL_FILE), 0, 20000, 20000, &held, &first, &endBlock), 0);
  EXPECT_EQ(held, BRIX_INDEX_BUFENTRIES);
  EXPECT_EQ(endBlock, BRIX_INDEX_BUFENTRIES);
  // Follows the hold before it without a release, and takes its place. Only 19998 and 19999 exist,
  // so two of the five asked for are held.
  ASSERT_EQ(brix_IndexFileHold(&brix_run, fd, brix_LocationOf(BRIX_LOCAL_FILE), 19998, 5, 5, &held, &first, &endBlock), 0);
  EXPECT_EQ(held, 2u);
  EXPECT_EQ(endBlock, 20000u);
  brix_IndexFileRelease(&brix_run);
  // A hold starting past the last entry fails; it does not succeed with nothing held.
  EXPECT_EQ(brix_IndexFileHold(&brix_run, fd, brix_LocationOf(BRIX_LOCAL_FILE), 20000, 1, 1, &held, &first, &endBlock), -1);
  close(fd);
}

TEST_F(Index, BadIndexesAreRefused) {
  std::string path = dir / "bad.idx";
  // Long enough for a header and one entry, so it is the content that is refused, not the length.
  writeFileAt(path, std::string(288 + 512, 'z'));
  EXPECT_EQ(brix_OpenIndexFile(&brix_run, path.c_str(), O_RDONLY, brix_LocationOf(BRIX_LOCAL_FILE)), -1);
  EXPECT_EQ(brix_run.brix_exit_code, 72);

  // Without the reset, the 72 from the case before would satisfy the next check by itself.
  resetBrixState();
  // The right opening text, but nine bytes where a header takes 288.
  writeFileAt(path, "BrixIndex");
  EXPECT_EQ(brix_OpenIndexFile(&brix_run, path.c_str(), O_RDONLY, brix_LocationOf(BRIX_LOCAL_FILE)), -1);
  EXPECT_EQ(brix_run.brix_exit_code, 72);

  resetBrixState();
  path = writeIndex(dir, 2);
  int fd = brix_OpenIndexFile(&brix_run, path.c_str(), O_RDWR, brix_LocationOf(BRIX_LOCAL_FILE));
  ASSERT_GE(fd, 0);
  // Overwrites the start of the second entry's bent_sanity. The index was opened before the
  // damage, so it is the read of that entry that must notice it.
  ASSERT_EQ(pwrite(fd, "XXXX", 4, 288 + 512), 4);
  bif_entry_t e;
  EXPECT_EQ(brix_IndexReadRandomEntry(&brix_run, fd, brix_LocationOf(BRIX_LOCAL_FILE), 1, &e), -1);
  EXPECT_EQ(brix_run.brix_exit_code, 72);
  close(fd);
}

// Each row gives the names asked for, whether recursion is off, and the paths with the answer
// expected. A name selects itself and what lies below it, up to a '/' boundary: "dir" takes
// "dir/x/y" but not "dirx". With no names everything is selected, or only the top level when
// recursion is off. A name ending in '/' does not select the bare "dir".
TEST_F(Index, MemberSelection) {
  brix_run.opt.brix_function = BOP_LIST;
  struct row {
    std::vector<std::string> items;
    bool norecurse;
    std::vector<std::pair<std::string, bool>> paths;
  };
  std::vector<row> rows = {
      {{"dir"}, false, {{"dir", true}, {"dir/x/y", true}, {"dirx", false}, {"di", false}}},
      {{"dir"}, true, {{"dir", true}, {"dir/x", false}}},
      {{"d*/x"}, false, {{"da/x", true}, {"da/x/y", true}, {"da/y", false}, {"da", false}}},
      {{"d*/x"}, true, {{"da/x", true}, {"da/x/y", false}}},
      {{}, true, {{"top", true}, {"a/b", false}}},
      {{}, false, {{"a/b/c", true}}},
      {{"*.txt", "b"}, false, {{"a.txt", true}, {"b/c", true}, {"c", false}}},
      {{"/"}, false, {{"/a/b", true}, {"a", false}}},
      {{"dir/"}, false, {{"dir/x", true}, {"dir/", true}, {"dir", false}, {"dirx/y", false}}},
      {{"dir/"}, true, {{"dir/x", false}, {"dir/", true}}},
      {{"a/b", "c", "a/bc"}, false, {{"a/b/c", true}, {"a", false}, {"c/d", true}, {"a/bcd", false}, {"x/c", false}}},
      // Names of different lengths: paths shorter than the shortest, paths
      // that share a name's first bytes and part from it later.
      {{"ab", "tree/d500/file1"},
       false,
       {{"a", false}, {"abx", false}, {"ab/x", true}, {"tree/d500/file1", true}, {"tree/d500/file10", false},
        {"tree/d501/file1", false}, {"tree/d500/file1/x", true}}},
      // Every name eight bytes or longer: paths of seven, eight and more
      // bytes that share the lead, with and without what follows it.
      {{"tree/d500/file1"},
       false,
       {{"tree/d5", false}, {"tree/d50", false}, {"tree/d500", false}, {"tree/d500/file1", true},
        {"tree/d500/file1/x", true}, {"tree/d501/file1", false}, {"tree/d500/file2", false}}},
      // A path stored split: its prefix, the '/' between, then its name.
      {{"d/" + std::string(99, 'n')},
       false,
       {{"d/" + std::string(99, 'n'), true}, {"d/" + std::string(98, 'n') + "x", false},
        {"dn/" + std::string(98, 'n'), false}}},
      {{"dd/nn"}, false, {{"dd/nn/" + std::string(99, 'x'), true}, {"dd/" + std::string(99, 'n'), false}}},
  };
  // Many plain names: each selects itself and what is below it only.
  row many{{}, false, {}};
  // Only even numbers are names, while every seventh number is asked for. So t/f14 is selected,
  // and t/f105 is not, although it begins with the name t/f10.
  for (int i = 0; i < 3000; i += 2) many.items.push_back("t/f" + std::to_string(i));
  for (int i = 0; i < 3000; i += 7) many.paths.push_back({"t/f" + std::to_string(i), i % 2 == 0});
  many.paths.push_back({"t/f10/under", true});
  many.paths.push_back({"t", false});
  rows.push_back(many);
  for (const row& r : rows) {
    // Names added for the row before would otherwise still select.
    brix_ResetFileList(&brix_run);
    brix_run.opt.brix_option_flags = r.norecurse ? BRIX_OPT_NORECURSE : 0;
    // The list is given a heap copy of each name, not a pointer into the row.
    for (const std::string& s : r.items) brix_AddFileItem(&brix_run, BTO_UNKNOWN, 0, strdup(s.c_str()), nullptr, 0, nullptr);
    for (const auto& [path, want] : r.paths) {
      bif_entry_t e = entryNamed(path);
      EXPECT_EQ(brix_IndexEntryWasSelected(&brix_run, &e), want ? 1 : 0)
          << (r.items.empty() ? "(none)" : r.items[0]) << " " << path << " norecurse=" << r.norecurse;
    }
  }
}
