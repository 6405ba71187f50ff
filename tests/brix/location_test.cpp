// Where the archive lives: the place is chosen once from the archive's name
// and -E, and the block reader, positioning and the index follow the chosen
// place (a piped archive reads standard input whatever it is given, its
// index is a local file). The runs that touch standard input happen in a
// child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <unistd.h>

#include <string>

#include "brix_blockio.h"
#include "brix_run.h"
#include "brix_test_util.h"
#include "client_process.h"

namespace {

struct PlaceCase {
  const char* archive;
  uint32_t flags;
  const brix_location_t* place;
  int filetype;
  const brix_location_t* indexOpened;
  const brix_location_t* indexRead;
};

TEST(Location, ChosenFromTheArchiveNameAndDashE) {
  const PlaceCase cases[] = {
      {"-", 0, brix_LocationOf(BRIX_PIPE), BRIX_PIPE, brix_LocationOf(BRIX_LOCAL_FILE), brix_LocationOf(BRIX_LOCAL_FILE)},
      {"-", BRIX_OPT_LOCAL, brix_LocationOf(BRIX_PIPE), BRIX_PIPE, brix_LocationOf(BRIX_LOCAL_FILE), brix_LocationOf(BRIX_LOCAL_FILE)},
      {"a.tar", BRIX_OPT_LOCAL, brix_LocationOf(BRIX_LOCAL_FILE), BRIX_LOCAL_FILE, brix_LocationOf(BRIX_LOCAL_FILE), brix_LocationOf(BRIX_LOCAL_FILE)},
      {"a.tar", 0, brix_LocationOf(BRIX_QUOR_FILE), BRIX_QUOR_FILE, brix_LocationOf(BRIX_QUOR_FILE), brix_LocationOf(BRIX_QUOR_FILE)},
  };
  for (const PlaceCase& c : cases) {
    resetBrixState();
    std::string name = c.archive;
    brix_run.arc.brix_archive = name.data();
    brix_run.opt.brix_option_flags = c.flags;
    brix_run.loc.brix_index_loc = brix_LocationOf(BRIX_LOCAL_FILE);  // left over from an earlier run
    EXPECT_EQ(brix_ChooseLocation(&brix_run), 0);
    EXPECT_EQ(brix_run.loc.brix_archive_loc, c.place) << c.archive << " " << c.flags;
    EXPECT_EQ(brix_run.arc.brix_filetype, c.filetype) << c.archive << " " << c.flags;
    EXPECT_EQ(brix_IndexOpenLoc(&brix_run), c.indexOpened) << c.archive;
    EXPECT_EQ(brix_IndexLoc(&brix_run), c.indexRead) << c.archive;
    brix_run.arc.brix_archive = nullptr;
  }
  // A remote archive's index is fetched and then read in its local copy.
  brix_SetArchiveLocation(&brix_run, brix_LocationOf(BRIX_REMOTE_FILE));
  EXPECT_EQ(brix_run.arc.brix_filetype, BRIX_REMOTE_FILE);
  EXPECT_EQ(brix_IndexOpenLoc(&brix_run), brix_LocationOf(BRIX_REMOTE_FILE));
  EXPECT_EQ(brix_IndexLoc(&brix_run), brix_LocationOf(BRIX_LOCAL_FILE));
  resetBrixState();
}

TEST(Location, LocalFileReadsShortAtItsEndAndRefusesAnUnrepresentableOffset) {
  resetBrixState();
  TempDir dir;
  std::string path = dir / "a";
  writeFileAt(path, std::string(700, 'x'));
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[512];
  uint64_t at = 0;
  testing::internal::CaptureStderr();
  ASSERT_EQ(brix_PositionFile(&brix_run, fd, brix_LocationOf(BRIX_LOCAL_FILE), 512, SEEK_SET, 0, &at), 0);
  EXPECT_EQ(brix_BlockRead(&brix_run, fd, path.c_str(), brix_LocationOf(BRIX_LOCAL_FILE), sizeof buf, buf), 188);
  EXPECT_EQ(brix_PositionFile(&brix_run, fd, brix_LocationOf(BRIX_LOCAL_FILE), UINT64_MAX, SEEK_SET, 0, &at), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Unable to convert offset [18446744073709551615]"), std::string::npos) << err;
  EXPECT_EQ(err.find("lseek"), std::string::npos) << "no system call for that offset: " << err;
  EXPECT_EQ(err.find("EOF"), std::string::npos) << err;
  // Nothing moved: the next read is where the short one ended.
  EXPECT_EQ(brix_BlockRead(&brix_run, fd, path.c_str(), brix_LocationOf(BRIX_LOCAL_FILE), sizeof buf, buf), 0);
  EXPECT_EQ(brix_run.brix_exit_code.load(), 0);
  close(fd);
}

// A piped archive is standard input: the archive reader reads it whatever
// descriptor it is handed, and a local archive is read from its descriptor.
TEST(Location, PipedArchiveIsReadFromStandardInput) {
  TempDir dir;
  std::string other = dir / "other";
  writeFileAt(other, std::string(512, 'f'));
  ChildResult r = runInChild([&] {
    int failures = 0;
    resetBrixState();
    int p[2];
    if (pipe(p) != 0) return 1;
    std::string piped(1024, 'p');
    if (write(p[1], piped.data(), piped.size()) != ssize_t(piped.size())) return 1;
    close(p[1]);
    dup2(p[0], STDIN_FILENO);
    close(p[0]);
    int fd = open(other.c_str(), O_RDONLY);
    std::string name = "-";
    brix_run.arc.brix_archive = name.data();
    char buf[512];
    brix_SetArchiveLocation(&brix_run, brix_LocationOf(BRIX_PIPE));
    CHILD_CHECK(failures, brix_ReadArchive(&brix_run, fd, sizeof buf, buf) == 512);
    CHILD_CHECK(failures, buf[0] == 'p' && buf[511] == 'p');
    brix_SetArchiveLocation(&brix_run, brix_LocationOf(BRIX_LOCAL_FILE));
    CHILD_CHECK(failures, brix_ReadArchive(&brix_run, fd, sizeof buf, buf) == 512);
    CHILD_CHECK(failures, buf[0] == 'f' && buf[511] == 'f');
    brix_run.arc.brix_archive = nullptr;
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

}  // namespace
