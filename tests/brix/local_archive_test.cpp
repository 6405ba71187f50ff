// The local archive writer: every member at the block the index planned for
// it, whatever happened to its file between listing and writing. Runs once
// with too few members for a batch to fill a buffer and once with many.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "brix_run.h"
#include "brix_ustar.h"
#include "brix_index_copy.h"
#include "brix_xfer.h"
#include "brix_test_util.h"
#include "brix_members.h"

namespace {

// Pairs a member's path with the index entry made when it was listed. The tests change files after
// that, so the entry, still in host byte order, is the reference for where the member must lie and
// how long it must be.
struct planned {
  std::string path;
  bif_entry_t entry;
};

// Runs the checksum over the whole string in one call, so the expected value does not depend on
// how the writer split the member into buffers.
uint32_t crcOf(const std::string& s) {
  uint32_t c;
  brix_ChecksumInit(&c);
  brix_ChecksumBuffer(s.data(), s.size(), &c);
  brix_ChecksumFinalize(&c);
  return c;
}

class LocalArchive : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    resetBrixState();
    // CRCs are on by default for these tests; the test for copies in the kernel clears the flag
    // again.
    brix_run.opt.brix_option_flags = BRIX_OPT_CRC;
    brix_run.opt.brix_max_threads = 4;
  }
  void TearDown() override {
    brix_FreeMemberFileLists(&brix_run);
    if (brix_run.idx.brix_tmpIndexFD >= 0) close(brix_run.idx.brix_tmpIndexFD);
    // The -1 marks the descriptor as closed. Tests that call write() several times close it
    // themselves and set -1, so the check above keeps it from being closed twice.
    brix_run.idx.brix_tmpIndexFD = -1;
  }
  // Indexes the files as they are now, the way create does.
  std::vector<planned> plan(const std::vector<std::string>& rel) {
    std::vector<planned> v;
    // The block count is a running total from which members get their places, so each plan has to
    // begin at zero. It is also what the tests compare the archive's length with.
    brix_run.arc.brix_archive_blocks = 0;
    for (const std::string& r : rel) {
      planned p;
      p.path = dir / r;
      struct stat st;
      // lstat keeps a symbolic link a link; stat would list the file it points to.
      EXPECT_EQ(lstat(p.path.c_str(), &st), 0) << r;
      uint32_t type = S_ISDIR(st.st_mode) ? BTO_DIRECTORY : S_ISLNK(st.st_mode) ? BTO_SYMLINK : BTO_FILE;
      brix_FileItem_t item;
      brix_BuildFileItem(type, 0, p.path.data(), nullptr, 0, &st, &item);
      EXPECT_EQ(brix_IndexFromFileItem(&brix_run, 0, &item, &p.entry), 0);
      // This must happen before the next entry is built. A 513-byte file takes one header block
      // and two data blocks, so the member after it begins three blocks further on.
      brix_run.arc.brix_archive_blocks += p.entry.bent_blocks;
      v.push_back(p);
    }
    return v;
  }
  // Writes an index file from the planned entries, then runs the archive writer on it and returns
  // the writer's result. The index descriptor stays open in brix_run, so a caller can still adjust
  // and read the index; TearDown or the caller closes it. With overOld an existing out.tar keeps
  // its old bytes, and the writer has to deal with them.
  int write(const std::vector<planned>& members, bool overOld = false) {
    std::string idx = dir / "tmp.idx";
    int fd = open(idx.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    brix_run.idx.brix_index_entries = uint32_t(members.size());
    brix_BuildIndexHeader(&brix_run);
    EXPECT_EQ(brix_WriteIndexHeader(&brix_run, fd, brix_LocationOf(BRIX_LOCAL_FILE), idx.c_str(), &brix_run.idx.brix_index_hdr), 0);
    for (const planned& m : members) {
      // A copy is swapped for the file, because the caller goes on using m.entry in host order to
      // find members in the archive.
      bif_entry_t e = m.entry;
      brix_SwapIndexEntry(&e);
      // The leading :: is needed: inside this class plain write means the method itself, not the
      // system call.
      EXPECT_EQ(::write(fd, &e, sizeof e), ssize_t(sizeof e));
    }
    // Writing the entries left the file offset behind the last one, so it is moved back before the
    // descriptor is handed over.
    lseek(fd, 288, SEEK_SET);
    brix_run.idx.brix_tmpIndexFD = fd;
    EXPECT_EQ(brix_InitMemberFileLists(&brix_run, int64_t(members.size()), 0), 0);
    // The path is kept in the fixture because brix_run gets a bare pointer to its characters,
    // which must stay valid throughout the run.
    archivePath = dir / "out.tar";
    brix_run.arc.brix_archive = archivePath.data();
    brix_run.arc.brix_archive_fd = open(archivePath.c_str(), O_RDWR | O_CREAT | (overOld ? 0 : O_TRUNC), 0644);
    double t = 0;
    int threads = 0;
    int rc = brix_CopyToLocalArchive(&brix_run, &t, &threads);
    brix_FinalizeMemberLists(&brix_run);
    // The run gives up the archive descriptor itself, so nothing here closes it.
    EXPECT_EQ(brix_run.arc.brix_archive_fd, -1);
    brix_run.arc.brix_archive = nullptr;  // it points into archivePath
    return rc;
  }
  TempDir dir;
  std::string archivePath;
};

// A regular file's bytes; nothing for other members.
std::string readFileIfAny(const std::string& path, uint32_t type) { return type == BTO_FILE ? readFile(path) : ""; }

}  // namespace

TEST_P(LocalArchive, MembersStayWhereTheIndexPlannedThem) {
  // 513 is one byte more than a block, so the data takes two blocks with 511 bytes of fill. The
  // repeating alphabet makes shifted bytes visible.
  std::string f513(513, 'a');
  for (size_t i = 0; i < f513.size(); i++) f513[i] = char('a' + i % 26);
  writeFileAt(dir / "f513", f513);
  writeFileAt(dir / "empty", "");
  writeFileAt(dir / "gone", std::string(700, 'g'));
  writeFileAt(dir / "grows", std::string(100, 'r'));
  writeFileAt(dir / "shrinks", std::string(300, 's'));
  writeFileAt(dir / "becomesdir", std::string(1000, 'd'));
  writeFileAt(dir / "last", "end");
  mkdir((dir / "adir").c_str(), 0755);
  symlink("f513", (dir / "alink").c_str());
  std::vector<std::string> names = {"f513", "empty", "gone", "grows", "shrinks", "becomesdir", "adir", "alink", "last"};
  for (int i = 0; i < GetParam(); i++) {
    std::string n = "filler" + std::to_string(i);
    writeFileAt(dir / n, std::string(size_t(i * 37 % 1500), 'f'));
    names.push_back(n);
  }
  // Planning comes before the changes below, so the entries hold the old sizes and types: 100
  // bytes for "grows", which then has 200, and 300 for "shrinks", which then has 100.
  std::vector<planned> members = plan(names);
  unlink((dir / "gone").c_str());
  writeFileAt(dir / "grows", std::string(100, 'r') + std::string(100, 'R'));
  writeFileAt(dir / "shrinks", std::string(100, 's'));
  unlink((dir / "becomesdir").c_str());
  mkdir((dir / "becomesdir").c_str(), 0755);

  // The result is 0 although members fail; their failures show in the per-member results and the
  // exit code.
  ASSERT_EQ(write(members), 0);
  std::string tar = readFile(archivePath);
  ASSERT_EQ(tar.size(), (brix_run.arc.brix_archive_blocks + 1) * 512);
  EXPECT_EQ(tar.substr(tar.size() - 512), std::string(512, '\0'));

  // Parses the header at the member's planned block and returns the planned number of bytes from
  // the block after it. Each call overwrites hdr, so checks on h belong right after the call they
  // are about.
  auto memberAt = [&](size_t i, posix_header_t* hdr) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(tar.data()) + members[i].entry.bent_offset * 512;
    EXPECT_EQ(brix_GetTarHeader(&brix_run, b, hdr), 0) << i;
    return tar.substr(members[i].entry.bent_offset * 512 + 512, members[i].entry.bent_fsize);
  };
  posix_header_t h;
  EXPECT_EQ(memberAt(0, &h), f513);
  EXPECT_EQ(tar.substr(members[0].entry.bent_offset * 512 + 512 + 513, 511), std::string(511, '\0'));
  EXPECT_EQ(memberAt(1, &h), "");
  EXPECT_EQ(members[2].entry.bent_offset, members[1].entry.bent_offset + 1);  // no fill after 0 bytes
  // A vanished file still takes up its planned 700 bytes, as zeros under a substitute name, so the
  // members after it do not move.
  EXPECT_EQ(memberAt(2, &h), std::string(700, '\0'));
  EXPECT_STREQ(h.thb_name, "/dev/null");
  EXPECT_EQ(memberAt(3, &h), std::string(100, 'r'));
  EXPECT_EQ(memberAt(4, &h), std::string(100, 's') + std::string(200, '\0'));
  // Only the length is checked, not the bytes. The header still says regular file, as planned,
  // although the path is a directory by now.
  EXPECT_EQ(memberAt(5, &h).size(), 1000u);
  EXPECT_EQ(h.thb_typeflag, '0');
  memberAt(6, &h);
  EXPECT_EQ(h.thb_typeflag, '5');
  memberAt(7, &h);
  EXPECT_EQ(h.thb_typeflag, '2');
  EXPECT_STREQ(h.thb_linkname, "f513");
  EXPECT_EQ(memberAt(8, &h), "end");
  // The nine fixed names have indexes 0 to 8, so fillers start at 9; with a parameter of 0 the
  // loop does nothing.
  for (size_t i = 9; i < members.size(); i++)
    EXPECT_EQ(memberAt(i, &h), std::string(members[i].entry.bent_fsize, 'f')) << i;

  // Outcomes: the missing and the unreadable member failed, the read error
  // is in the exit code, the others went in with their CRCs.
  EXPECT_EQ(brix_GetMemberFileXferSuccess(&brix_run, 0), 0);
  EXPECT_EQ(brix_GetMemberFileXferSuccess(&brix_run, 2), 1);
  EXPECT_EQ(brix_GetMemberFileXferSuccess(&brix_run, 3), 0);
  EXPECT_EQ(brix_GetMemberFileXferSuccess(&brix_run, 5), 1);
  EXPECT_EQ(brix_GetMemberFileXferSuccess(&brix_run, 7), 0);
  EXPECT_EQ(brix_run.brix_exit_code, 72);
  // Gone, grown and shrunk are stored, but not as the files are; the one
  // now a directory counts too when its new size was seen before the read.
  EXPECT_GE(brix_MemberFilesChanged(&brix_run), 3);
  EXPECT_LE(brix_MemberFilesChanged(&brix_run), 4);
  EXPECT_EQ(brix_GetMemberFileXferCRC(&brix_run, 0), crcOf(f513));
  EXPECT_EQ(brix_GetMemberFileXferCRC(&brix_run, 1), 0u);
  // The CRC covers what was stored, including the 200 zeros that stand in for the lost end, not
  // just the 100 bytes left in the file.
  EXPECT_EQ(brix_GetMemberFileXferCRC(&brix_run, 4), crcOf(std::string(100, 's') + std::string(200, '\0')));
  EXPECT_EQ(brix_GetMemberFileXferCRC(&brix_run, 8), crcOf("end"));

  // The index, adjusted in place: the failed members are phantoms.
  ASSERT_EQ(brix_CopyAndAdjustLocalIndex(&brix_run), 0);
  bif_entry_t e;
  ASSERT_EQ(brix_IndexReadRandomEntry(&brix_run, brix_run.idx.brix_tmpIndexFD, brix_LocationOf(BRIX_LOCAL_FILE), 2, &e), 0);
  EXPECT_EQ(e.bent_flags, BENT_FLAG_PHANTOM | BENT_FLAG_DELETED);
  EXPECT_STREQ(e.bent_name, "/dev/null");
  // The phantom keeps its offset, because its space is still in the archive.
  EXPECT_EQ(e.bent_offset, members[2].entry.bent_offset);
  ASSERT_EQ(brix_IndexReadRandomEntry(&brix_run, brix_run.idx.brix_tmpIndexFD, brix_LocationOf(BRIX_LOCAL_FILE), 0, &e), 0);
  EXPECT_EQ(e.bent_flags, BENT_FLAG_CRC);
  EXPECT_EQ(e.bent_crc32, crcOf(f513));
  ASSERT_EQ(brix_IndexReadRandomEntry(&brix_run, brix_run.idx.brix_tmpIndexFD, brix_LocationOf(BRIX_LOCAL_FILE), 6, &e), 0);
  // A directory gets no CRC flag even though CRCs are switched on.
  EXPECT_EQ(e.bent_flags, 0u);
}

// Members cut at every place a buffer can end: whole in a batch, split
// across buffers, larger than a batch member may be, one reader or several.
// Every member must be at its planned block with its bytes and CRC.
TEST_P(LocalArchive, EveryBufferSizeAndReaderCountWritesTheSameArchive) {
  std::vector<std::string> names;
  // The sizes lie around the 512-byte block limit, at the smallest buffer size of 2048, and at
  // 300000, which exceeds every buffer below except the one of 1 << 20.
  std::vector<size_t> sizes = {0, 1, 511, 512, 513, 1500, 2048, 4000, 9000, 300000, 0, 700};
  for (size_t i = 0; i < sizes.size(); i++) {
    std::string data(sizes[i], '\0');
    // The pattern starts differently for each i and does not repeat at block distance, so data
    // from another member or a neighbouring block does not match.
    for (size_t k = 0; k < data.size(); k++) data[k] = char('A' + (k * 7 + i) % 50);
    std::string n = "m" + std::to_string(i);
    writeFileAt(dir / n, data);
    names.push_back(n);
    // True for i = 1, 5 and 9, which puts directories, members without data, between the files.
    if (i % 4 == 1) {
      std::string d = "dir" + std::to_string(i);
      mkdir((dir / d).c_str(), 0755);
      names.push_back(d);
    }
  }
  symlink("m3", (dir / "ln").c_str());
  names.push_back("ln");
  for (int i = 0; i < GetParam(); i++) {
    std::string n = "filler" + std::to_string(i);
    writeFileAt(dir / n, std::string(size_t(i * 131 % 3000), char('a' + i % 26)));
    names.push_back(n);
  }
  struct { int bufBytes; int threads; } cases[] = {{2048, 1}, {2048, 4}, {4096, 2}, {65536, 3}, {1 << 20, 8}};
  std::string first;
  for (const auto& c : cases) {
    SCOPED_TRACE("buffer " + std::to_string(c.bufBytes) + " threads " + std::to_string(c.threads));
    brix_run.opt.brix_iobufsize = c.bufBytes;
    brix_run.opt.brix_max_threads = c.threads;
    std::vector<planned> members = plan(names);
    ASSERT_EQ(write(members), 0);
    std::string tar = readFile(archivePath);
    ASSERT_EQ(tar.size(), (brix_run.arc.brix_archive_blocks + 1) * 512);
    for (size_t i = 0; i < members.size(); i++) {
      const bif_entry_t& e = members[i].entry;
      posix_header_t h;
      ASSERT_EQ(brix_GetTarHeader(&brix_run, reinterpret_cast<const unsigned char*>(tar.data()) + e.bent_offset * 512, &h), 0)
          << i;
      std::string want = readFileIfAny(members[i].path, e.bent_type);
      EXPECT_EQ(tar.substr(e.bent_offset * 512 + 512, e.bent_fsize), want) << members[i].path;
      // bent_blocks includes the header, hence the minus one: 513 bytes in 3 blocks give 2 * 512 -
      // 513 = 511. A member with only a header gives 0.
      uint64_t pad = (e.bent_blocks - 1) * 512 - e.bent_fsize;
      EXPECT_EQ(tar.substr(e.bent_offset * 512 + 512 + e.bent_fsize, pad), std::string(pad, '\0')) << i;
      if (e.bent_type == BTO_FILE) {
        EXPECT_EQ(brix_GetMemberFileXferCRC(&brix_run, int64_t(i)), crcOf(want)) << i;
      }
    }
    EXPECT_EQ(brix_run.brix_exit_code, 0);
    // The first case supplies the reference archive, and the later ones must match it byte for
    // byte.
    if (first.empty()) {
      first = tar;
    } else {
      EXPECT_TRUE(tar == first);
    }
    // The next write() installs new lists and a new descriptor, so the old ones are released here;
    // TearDown sees just the last state.
    brix_FreeMemberFileLists(&brix_run);
    close(brix_run.idx.brix_tmpIndexFD);
    brix_run.idx.brix_tmpIndexFD = -1;
  }
}

// The value is the number of filler files, so each parameterized test runs once with none and once
// with 80.
INSTANTIATE_TEST_SUITE_P(WriterAloneAndWithReaders, LocalArchive, ::testing::Values(0, 80));

TEST(LocalArchiveOne, CopyLocalFileWritesOneMember) {
  resetBrixState();
  TempDir dir;
  writeFileAt(dir / "m", "hello");
  struct stat st;
  ASSERT_EQ(stat((dir / "m").c_str(), &st), 0);
  std::string path = dir / "m";
  brix_FileItem_t item;
  brix_BuildFileItem(BTO_FILE, 0, path.data(), nullptr, 0, &st, &item);
  bif_entry_t e;
  brix_run.arc.brix_archive_blocks = 0;
  ASSERT_EQ(brix_IndexFromFileItem(&brix_run, 0, &item, &e), 0);
  std::string out = dir / "one.tar";
  int fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(copyLocalFile(&brix_run, fd, 0, &e), 0);
  close(fd);
  std::string tar = readFile(out);
  // One header block and one data block, with no closing zero block such as the full writer adds.
  ASSERT_EQ(tar.size(), 1024u);
  EXPECT_EQ(tar.substr(512, 5), "hello");
}

// Large members without CRCs go from their files into the archive inside the
// kernel while headers, padding and small members come through the buffers:
// every byte must still be where the index planned it, for members that stay
// as listed, one that shrank (zeros after its end) and one that grew (cut at
// its listed size), and an old, longer archive is cut to the new end.
TEST_P(LocalArchive, LargeMembersCopiedInTheKernelStayInPlace) {
  brix_run.opt.brix_option_flags = 0;
  std::vector<std::string> names;
  std::vector<size_t> sizes = {(1u << 20) + 1, 100, (3u << 20) + 700, 0, 1u << 20, 5000, (2u << 20) + 511};
  for (size_t i = 0; i < sizes.size(); i++) {
    std::string data(sizes[i], '\0');
    // The k / 4096 term shifts the sequence from one 4096-byte stretch to the next, so a misplaced
    // large piece shows up.
    for (size_t k = 0; k < data.size(); k++) data[k] = char('A' + (k * 13 + k / 4096 + i) % 61);
    std::string n = "big" + std::to_string(i);
    writeFileAt(dir / n, data);
    names.push_back(n);
  }
  for (int i = 0; i < GetParam(); i++) {
    std::string n = "filler" + std::to_string(i);
    writeFileAt(dir / n, std::string(size_t(i * 131 % 3000), char('a' + i % 26)));
    names.push_back(n);
  }
  struct { int bufBytes; int threads; } cases[] = {{4096, 1}, {65536, 4}, {1 << 20, 2}, {1 << 20, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE("buffer " + std::to_string(c.bufBytes) + " threads " + std::to_string(c.threads));
    brix_run.opt.brix_iobufsize = c.bufBytes;
    brix_run.opt.brix_max_threads = c.threads;
    // The previous case leaves 72 here, which would hide a run that failed to report its changed
    // files.
    brix_run.brix_exit_code = 0;
    std::vector<planned> members = plan(names);
    std::string big2 = readFile(dir / "big2"), big6 = readFile(dir / "big6");
    // Leaves 1572867 of the 3146428 listed bytes, so the remaining 1573561 must come out as zeros.
    writeFileAt(dir / "big2", big2.substr(0, (3u << 19) + 3));
    // The listed data ends one byte short of a block end. Copying all four added bytes would fill
    // that padding byte and run three bytes into the next block.
    writeFileAt(dir / "big6", big6 + "more");
    // A longer archive left from before, written over.
    writeFileAt(dir / "out.tar", std::string((brix_run.arc.brix_archive_blocks + 40) * 512, 'x'));
    ASSERT_EQ(write(members, true), 0);
    std::string tar = readFile(archivePath);
    ASSERT_EQ(tar.size(), (brix_run.arc.brix_archive_blocks + 1) * 512);
    EXPECT_EQ(tar.substr(tar.size() - 512), std::string(512, '\0'));
    for (size_t i = 0; i < members.size(); i++) {
      const bif_entry_t& e = members[i].entry;
      posix_header_t h;
      ASSERT_EQ(brix_GetTarHeader(&brix_run, reinterpret_cast<const unsigned char*>(tar.data()) + e.bent_offset * 512, &h), 0)
          << i;
      std::string want = readFile(members[i].path);
      if (members[i].path == std::string(dir / "big2")) want = big2.substr(0, (3u << 19) + 3);
      if (members[i].path == std::string(dir / "big6")) want = big6;
      // Extends the shortened big2 with zeros to its listed size; the other members already have
      // theirs.
      want.resize(e.bent_fsize, '\0');
      EXPECT_TRUE(tar.substr(e.bent_offset * 512 + 512, e.bent_fsize) == want) << members[i].path;
      uint64_t pad = (e.bent_blocks - 1) * 512 - e.bent_fsize;
      // The old archive was filled with 'x', so padding the writer skipped would show here.
      EXPECT_EQ(tar.substr(e.bent_offset * 512 + 512 + e.bent_fsize, pad), std::string(pad, '\0')) << i;
    }
    EXPECT_EQ(brix_run.brix_exit_code, 72);  // changed files: stored, and the run says so
    EXPECT_EQ(brix_MemberFilesChanged(&brix_run), 2);
    // Both files get their first contents back, so the next case plans the full sizes again.
    writeFileAt(dir / "big2", big2);
    writeFileAt(dir / "big6", big6);
    brix_FreeMemberFileLists(&brix_run);
    close(brix_run.idx.brix_tmpIndexFD);
    brix_run.idx.brix_tmpIndexFD = -1;
  }
}
