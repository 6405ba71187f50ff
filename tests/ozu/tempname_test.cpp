// The temporaries beside a target that the shell and the archiver share:
// their names, whose they are, and which of them a later transfer to the
// same target removes (a process gone on this host, or a day old).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core_tempname.h"
#include "temp_dir.h"

namespace {

std::string lastPart(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Another process's temporary of target: the child names it and either
// ends (gone) or waits until the record goes (alive).
struct OtherProcess {
  OtherProcess(const std::string& target, const char* tag, bool stays)
  {
    int names[2], hold[2];
    if (pipe(names) != 0 || pipe(hold) != 0)
      return;
    pid = fork();
    if (pid == 0) {
      close(names[0]);
      close(hold[1]);
      std::string n = core_TempName(target, tag, 0, 4095);
      if (write(names[1], n.data(), n.size()) < 0)
        _exit(1);
      close(names[1]);
      char c;
      if (stays && read(hold[0], &c, 1) < 0)
        _exit(1);
      _exit(0);
    }
    close(names[1]);
    close(hold[0]);
    holdFd = hold[1];
    char buf[4200];
    ssize_t n;
    while ((n = read(names[0], buf, sizeof buf)) > 0)
      name.append(buf, size_t(n));
    close(names[0]);
    if (!stays)
      finish();
  }
  ~OtherProcess() { finish(); }
  void finish()
  {
    if (holdFd >= 0)
      close(holdFd);
    holdFd = -1;
    if (pid > 0)
      waitpid(pid, nullptr, 0);
    pid = -1;
  }
  pid_t pid = -1;
  int holdFd = -1;
  std::string name;
};

// The same temporary as made on another host: its host field changed.
std::string fromAnotherHost(const std::string& name, const char* tag)
{
  std::string head = std::string(".") + tag + "-";
  std::string other = name;
  size_t at = name.rfind('/') + 1 + head.size();
  for (size_t i = 0; i < 8; ++i)
    other[at + i] = other[at + i] == '0' ? '1' : '0';
  return other;
}

void touchAt(const std::string& path, time_t when)
{
  std::ofstream(path) << "partial";
  struct utimbuf t = {when, when};
  ASSERT_EQ(utime(path.c_str(), &t), 0) << path;
}

TEST(TempNames, NameTheTargetHiddenBesideIt)
{
  std::string t = core_TempName("/d/e/f.txt", CORE_TEMP_PUT, 0, 1023);
  ASSERT_EQ(t.rfind("/d/e/.", 0), 0u) << t;
  EXPECT_TRUE(core_TempOfBase(lastPart(t), "f.txt")) << t;
  EXPECT_FALSE(core_TempOfBase(lastPart(t), "f.tx")) << t;
  EXPECT_FALSE(core_TempOfBase(lastPart(t), "g.txt")) << t;
  std::string again = core_TempName("/d/e/f.txt", CORE_TEMP_PUT, 2, 1023);
  EXPECT_NE(again, t);
  EXPECT_TRUE(core_TempOfBase(lastPart(again), "f.txt")) << again;
  EXPECT_NE(core_TempName("f.txt", CORE_TEMP_GET, 0, 1023).find('/'), 0u) << "a name without directory stays so";
  for (const char* plain : {"f.txt", ".f.txt", ".f.txt.swp", ".ozu-put-12345678-.f.txt", ".ozu-put-1234567g-9.f.txt"})
    EXPECT_FALSE(core_TempOfBase(plain, "f.txt")) << plain;
}

// A long last component gets a hashed name that still says whose it is; a
// directory near the limit leaves no name at all.
TEST(TempNames, LongNamesAreHashedOrRefused)
{
  std::string a(250, 'a'), b(250, 'b');
  std::string t = core_TempName("/d/" + a, CORE_TEMP_COPY, 0, 1023);
  ASSERT_FALSE(t.empty());
  EXPECT_LE(lastPart(t).size(), 255u) << t;
  EXPECT_TRUE(core_TempOfBase(lastPart(t), a));
  EXPECT_FALSE(core_TempOfBase(lastPart(t), b));
  std::string deep = "/" + std::string(1014, 'd') + "/f.txt";
  ASSERT_EQ(deep.size(), 1021u);
  EXPECT_EQ(core_TempName(deep, CORE_TEMP_PUT, 0, 1023), "");
  EXPECT_FALSE(core_TempName(deep, CORE_TEMP_PUT, 0, 4095).empty());
}

TEST(TempNames, LeftOnlyWhenItsProcessIsGoneOrADayOld)
{
  const time_t now = time(nullptr), old = now - 2 * 24 * 60 * 60;
  OtherProcess gone("/d/f", CORE_TEMP_GET, false);
  OtherProcess running("/d/f", CORE_TEMP_GET, true);
  ASSERT_FALSE(gone.name.empty());
  ASSERT_FALSE(running.name.empty());
  std::string mine = lastPart(core_TempName("/d/f", CORE_TEMP_GET, 0, 4095));
  struct {
    const char* name;
    std::string temp;
    time_t mtime;
    bool left;
  } cases[] = {
      {"this host, process gone", lastPart(gone.name), now, true},
      {"this host, process running", lastPart(running.name), now, false},
      {"this host, running, a day old", lastPart(running.name), old, true},
      {"this process, a day old", mine, old, false},
      {"another host", fromAnotherHost(lastPart(gone.name), CORE_TEMP_GET), now, false},
      {"another host, a day old", fromAnotherHost(lastPart(gone.name), CORE_TEMP_GET), old, true},
      {"no temporary, a day old", ".f.swp", old, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core_TempIsLeft(c.temp, c.mtime, now), c.left) << c.name << ": " << c.temp;
}

// A sweep for one target removes only its left temporaries: not another
// target's, not a running process's, not a file of another kind.
TEST(TempNames, SweepRemovesTheTargetsLeftTemporariesOnly)
{
  std::string dir = make_temp_dir("tempname");
  ASSERT_FALSE(dir.empty());
  std::string target = dir + "/f";
  OtherProcess gone(target, CORE_TEMP_BRIX, false);
  OtherProcess goneOther(dir + "/g", CORE_TEMP_BRIX, false);
  OtherProcess running(target, CORE_TEMP_BRIX, true);
  std::string hashed;
  {
    OtherProcess longOne(dir + "/" + std::string(250, 'x'), CORE_TEMP_PUT, false);
    hashed = longOne.name;
  }
  std::string plain = dir + "/.f.bak";
  time_t now = time(nullptr);
  for (const std::string& p : {target, gone.name, goneOther.name, running.name, hashed, plain})
    touchAt(p, now);
  std::vector<std::string> removed;
  core_SweepLeftTemps(CORE_PLACE_LOCAL, target, &removed);
  EXPECT_EQ(removed, std::vector<std::string>{gone.name});
  for (const std::string& p : {target, goneOther.name, running.name, hashed, plain})
    EXPECT_EQ(access(p.c_str(), F_OK), 0) << p << " stays";
  EXPECT_NE(access(gone.name.c_str(), F_OK), 0);
  removed.clear();
  core_SweepLeftTemps(CORE_PLACE_LOCAL, dir + "/" + std::string(250, 'x'), &removed);
  EXPECT_EQ(removed, std::vector<std::string>{hashed}) << "a hashed name is its target's too";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
