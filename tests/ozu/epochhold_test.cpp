// A file written where it stands is dated at the epoch until its writer
// calls it whole, whatever ends the writer: a release as whole keeps the
// writer's date, a release as not whole and a writer that dies (killed,
// or ending without a word) leave the epoch; the keeper holds none of the
// writer's other descriptors; a pipe is left alone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "client_process.h"
#include "event_wait.h"
#include "core_epochhold.h"
#include "program_run.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

const time_t kWriterDate = 1300000000;

time_t mtimeOf(const std::string& path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// Writes some bytes to fd and gives the file the date a whole file gets.
bool writeAndDate(int fd)
{
  const char bytes[] = "some bytes";
  const struct timespec when[2] = {{0, UTIME_OMIT}, {kWriterDate, 0}};
  return write(fd, bytes, sizeof bytes) == ssize_t(sizeof bytes) && futimens(fd, when) == 0;
}

TEST(EpochHold, TheFileKeepsTheEpochUntilItsWriterCallsItWhole)
{
  enum class End { Whole, NotWhole, Killed, Exited };
  const struct {
    const char* name;
    End end;
    time_t date;  // once the writer and its keeper are gone
  } cases[] = {
      {"released as whole", End::Whole, kWriterDate},
      {"released as not whole", End::NotWhole, 0},
      {"writer killed with -9", End::Killed, 0},
      {"writer ended without releasing", End::Exited, 0},
  };
  const std::string dir = make_temp_dir("epochhold");
  ASSERT_FALSE(dir.empty());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/f" + std::to_string(n++);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAndDate(fd));
    close(fd);
    if (c.end == End::Whole || c.end == End::NotWhole) {
      fd = open(path.c_str(), O_RDWR);
      core_epoch_hold_t hold;
      ASSERT_EQ(core_HoldAtEpoch(fd, &hold), 0);
      EXPECT_TRUE(hold.dated);
      EXPECT_GT(hold.keeper, 0);
      EXPECT_EQ(mtimeOf(path), 0) << "dated before the first byte";
      ASSERT_TRUE(writeAndDate(fd));
      close(fd);
      core_ReleaseEpoch(&hold, c.end == End::Whole);
      EXPECT_EQ(hold.keeper, -1);
      core_ReleaseEpoch(&hold, true);  // a second release does nothing
    } else {
      // The writer is a process of its own, which dies holding the file.
      ChildResult r = runInChild([&] {
        int wfd = open(path.c_str(), O_RDWR);
        core_epoch_hold_t hold;
        if (wfd < 0 || core_HoldAtEpoch(wfd, &hold) != 0 || hold.keeper <= 0 || !writeAndDate(wfd))
          return 1;
        if (c.end == End::Killed)
          raise(SIGKILL);
        _exit(0);
      });
      EXPECT_EQ(r.status, c.end == End::Killed ? 128 + SIGKILL : 0) << r.stderrText;
      EXPECT_TRUE(waitUntil([&] { return !fileHeldOpen(path); })) << "the keeper ends with its writer";
    }
    EXPECT_EQ(mtimeOf(path), c.date);
  }
  std::filesystem::remove_all(dir);
}

// The keeper holds only its file: a pipe the writer closes ends for its
// reader at once, while the hold lasts. A pipe is not dated or held, nor is
// another user's file its group may write (only the owner may date it).
TEST(EpochHold, TheKeeperHoldsNothingElseAndPipesAreLeftAlone)
{
  const std::string dir = make_temp_dir("epochhold");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/f";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  core_epoch_hold_t hold;
  ASSERT_EQ(core_HoldAtEpoch(fd, &hold), 0);
  ASSERT_GT(hold.keeper, 0);
  close(p[1]);
  char c;
  EXPECT_EQ(read(p[0], &c, 1), 0) << "the pipe's end reached its reader";
  close(p[0]);
  close(fd);
  core_ReleaseEpoch(&hold, false);

  ASSERT_EQ(pipe(p), 0);
  core_epoch_hold_t none;
  EXPECT_EQ(core_HoldAtEpoch(p[1], &none), 0);
  EXPECT_FALSE(none.dated);
  EXPECT_EQ(none.keeper, -1);
  close(p[0]);
  close(p[1]);
  core_ReleaseEpoch(&none, false);

  std::filesystem::remove_all(dir);
  std::string why, scratch = geteuid() == 0 ? scratchReachableBy(1001, 100, &why) : "";
  if (!scratch.empty()) {
    ScopedEnv env{"TMPDIR"};
    env.set("TMPDIR", scratch.c_str());
    const std::string reachable = make_temp_dir("epochhold");
    ASSERT_FALSE(reachable.empty());
    ASSERT_EQ(chmod(reachable.c_str(), 0755), 0);
    const std::string theirs = reachable + "/theirs";
    fd = open(theirs.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAndDate(fd));
    ASSERT_EQ(fchown(fd, 1002, 100), 0);
    ASSERT_EQ(fchmod(fd, 0666), 0);
    close(fd);
    ChildResult r = runInChild([&] {
      if (setgid(100) != 0 || setuid(1001) != 0)
        return 1;
      int wfd = open(theirs.c_str(), O_RDWR);
      core_epoch_hold_t hold;
      int failures = 0;
      CHILD_CHECK(failures, wfd >= 0 && core_HoldAtEpoch(wfd, &hold) == 0);
      CHILD_CHECK(failures, !hold.dated);
      CHILD_EQ(failures, hold.keeper, -1);
      core_ReleaseEpoch(&hold, false);
      return failures;
    });
    EXPECT_EQ(r.status, 0) << r.stderrText;
    EXPECT_EQ(mtimeOf(theirs), kWriterDate) << "left as it was";
    std::filesystem::remove_all(reachable);
  }
}

}  // namespace
