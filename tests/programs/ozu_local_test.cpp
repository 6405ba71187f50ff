// ozu's local commands against gwsim: lcd, lpwd, lls, lcdls, lmkdir, the
// shell escape, out and log redirections, and the local log opened from
// its OZU_LOGFILE template. Every local path lies under the test's
// directory: "~" and a bare lcd are HOME, as the private rc file is.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"

namespace {

const std::string kConfig = aliceConfig().text();

bool isDir(const std::string &p)
{
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class OzuLocal : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    home = ozuHome(gw);
  }
  OzuResult ozu(const std::string &commands, const std::vector<std::string> &env = {})
  {
    return runOzu(gw, ozuArgs(gw, {"-P", commands}), "", env);
  }
  GwsimFixture gw{kConfig};
  std::string home;
};

TEST_F(OzuLocal, LcdLpwdAndTheShellEscape)
{
  ASSERT_EQ(mkdir((home + "/sp ace").c_str(), 0755), 0);
  struct passwd *pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  ASSERT_NE(std::string(pw->pw_dir), home) << "HOME must differ from the password entry's";
  // The shell escape takes the rest of the line, so it comes last. A bare
  // lcd goes to HOME, the home the private rc file came from.
  OzuResult r = ozu("lcd /; lcd; lpwd; lcd /; lcd ~; lcd \"sp ace\"; lpwd; "
                    "lcd nosuch; lpwd; lcd ..; lpwd; lcd \"sp ace\"; !echo escaped > esc.txt");
  EXPECT_EQ(r.status, 72) << "the failed lcd counts\n" << r.out;
  EXPECT_EQ(r.out.rfind(home + "\n" + home + "/sp ace\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("error 2 changing to directory nosuch"), std::string::npos) << r.out;
  size_t failed = r.out.find("error 2 changing to directory nosuch\n");
  EXPECT_EQ(r.out.find(home + "/sp ace\n" + home + "\n", failed), failed + 37)
      << "a failed lcd stays where it was\n" << r.out;
  EXPECT_EQ(readFile(home + "/sp ace/esc.txt"), "escaped\n");

  r = ozu("lcd ~nosuchuser");
  EXPECT_EQ(r.status, 64) << r.out;
  EXPECT_NE(r.out.find("Cannot locate home directory for [nosuchuser]"), std::string::npos);
}

// The commands the shell starts have the default broken-pipe signal, not
// the shell's own ignored one: a pipeline's writer ends quietly once its
// reader has gone, in the shell escape as in a put's pipe command.
TEST_F(OzuLocal, CommandsItStartsEndQuietlyOnABrokenPipe)
{
  // The shell escape takes the rest of the line, so it comes last.
  OzuResult r = ozu("put \"|yes | head -c 6\" : f; !yes | head -c 4 > " + home + "/esc");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(home + "/esc"), "y\ny\n");
  EXPECT_EQ(readFile(gw.rootDir() + "/home/alice/f"), "y\ny\ny\n");
  EXPECT_EQ((r.out + r.err).find("Broken pipe"), std::string::npos) << r.out << r.err;
}

TEST_F(OzuLocal, LlsAndLcdls)
{
  ASSERT_EQ(mkdir((home + "/sub").c_str(), 0755), 0);
  writeFile(gw, home + "/sub/.hidden", "");
  writeFile(gw, home + "/sub/seen", "");
  OzuResult r = ozu("lcd " + home + "; lls sub; lcdls -a sub; lpwd");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(countText(r.out, "seen\n"), 2) << r.out;
  EXPECT_EQ(countText(r.out, ".hidden\n"), 1) << "only lcdls passed -a\n" << r.out;
  EXPECT_NE(r.out.find(home + "/sub\n"), std::string::npos) << "lcdls entered it\n" << r.out;
}

TEST_F(OzuLocal, Lmkdir)
{
  writeFile(gw, home + "/plain", "x");
  OzuResult r = ozu("lcd " + home + "; lmkdir -p a/b/c; lmkdir a; lmkd -p a/b/c; lmd ./d; "
                    "lmkdir " + home + "/e");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(isDir(home + "/a/b/c"));
  EXPECT_TRUE(isDir(home + "/d"));
  EXPECT_TRUE(isDir(home + "/e"));
  EXPECT_EQ(countText(r.out, "lmkdir: a/b/c"), 2) << r.out;
  EXPECT_EQ(r.out.find("Error"), std::string::npos) << "existing directories are fine\n" << r.out;

  r = ozu("lcd " + home + "; lmkdir x/y");
  EXPECT_EQ(r.status, 70) << r.out;
  EXPECT_NE(r.out.find("*** Error 2 creating local directory `x/y'"), std::string::npos);
  EXPECT_FALSE(isDir(home + "/x"));

  // An existing file is no directory, with or without -p.
  r = ozu("lcd " + home + "; lmkdir plain");
  EXPECT_EQ(r.status, 70) << r.out;
  EXPECT_NE(r.out.find("*** Error 17 creating local directory `plain'"), std::string::npos);
  r = ozu("lcd " + home + "; lmkdir -p plain/z");
  EXPECT_EQ(r.status, 72) << r.out;
  EXPECT_NE(r.out.find("*** Not a directory: plain"), std::string::npos) << r.out;
  writeFile(gw, home + "/a/plainer2", "");
  r = ozu("lcd " + home + "; lmkdir -p a/plainer; lmkdir -p a/plainer2");
  EXPECT_EQ(r.status, 72) << r.out;
  EXPECT_NE(r.out.find("*** Error 17 creating subdir. `a/plainer2'"), std::string::npos) << r.out;
}

TEST_F(OzuLocal, OutRedirection)
{
  std::string f = gw.dir() + "/listing";
  std::string fifo = gw.dir() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  OzuResult r = ozu("out > " + f + "; showcon; out; showcon; out >> " + f +
                    "; showcon; out -; echo; out >> " + fifo + "; out > " + gw.dir());
  EXPECT_EQ(r.status, 64) << r.out;
  std::string listing = readFile(f);
  EXPECT_EQ(countText(listing, "List of Currently Active Connections"), 2)
      << "the second out appended\n" << listing;
  EXPECT_EQ(countText(r.out, "List of Currently Active Connections"), 1) << r.out;
  EXPECT_EQ(countText(r.out, "Listing output now being written to `" + f + "'"), 2) << r.out;
  EXPECT_NE(r.out.find("Warning: OUT command missing filename"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("*** " + fifo + " not a regular file"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("*** " + gw.dir() + " is a directory"), std::string::npos) << r.out;
}

// The run's own listing lost (an -O file or, with -P, standard output on a
// full device) fails the run with 73 and says so in the gateway's log, and
// on standard error where that is another stream. A pipe's reader that
// goes away is no failure.
TEST_F(OzuLocal, LostRunListingFailsTheRun)
{
  const std::string listing = "showcon; showcon; showcon; showcon";
  OzuResult full = runOzu(gw, ozuArgs(gw, {"-O", "/dev/full", listing}));
  EXPECT_EQ(full.status, 73) << full.out << full.err;
  OzuResult gone = runOzuInto(gw, ozuArgs(gw, {"-P", listing}), "/dev/full");
  EXPECT_EQ(gone.status, 73) << gone.err;
  EXPECT_NE(gone.err.find("*** error writing listing output to `<standard output>'"), std::string::npos) << gone.err;
  OzuResult piped = runOzu(gw, ozuArgs(gw, {"-P", listing}), "", {}, kRunBudgetSec, 1);
  EXPECT_EQ(piped.status, 0) << piped.err;
  std::vector<std::string> j = gw.journalLines();
  EXPECT_EQ(countLines(j, "*** error writing listing output to `/dev/full'"), 1) << joinLines(j);
  EXPECT_EQ(countLines(j, "*** error writing listing output to `<standard output>'"), 1) << joinLines(j);
  OzuResult whole = runOzu(gw, ozuArgs(gw, {"-O", gw.dir() + "/listing", listing}));
  EXPECT_EQ(whole.status, 0) << readFile(gw.dir() + "/listing");
}

TEST_F(OzuLocal, LogCommandAndTemplate)
{
  std::string dir = gw.dir() + "/logs";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  OzuResult r = ozu("showcon; log > " + dir + "/switched; echo; log -; lpwd",
                    {"OZU_LOGFILE=" + dir + "/ozu.%U.%P.log"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        names.push_back(e->d_name);
    closedir(d);
  }
  ASSERT_EQ(names.size(), 2u);
  std::string started = names[0] == "switched" ? names[1] : names[0];
  // The template's user is the local one, its process the shell's.
  struct passwd *me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  std::string front = "ozu." + std::string(me->pw_name) + ".";
  EXPECT_EQ(started.rfind(front, 0), 0u) << started;
  EXPECT_GT(started.size(), front.size() + 4) << started;
  EXPECT_EQ(started.find_first_not_of("0123456789", front.size()), started.size() - 4) << started;
  EXPECT_EQ(started.substr(started.size() - 4), ".log") << started;
  std::string log = readFile(dir + "/" + started);
  EXPECT_NE(log.find("OZU Client version "), std::string::npos) << log;
  EXPECT_NE(log.find("] Command line: "), std::string::npos) << log;
  EXPECT_NE(log.find(" -h 127.0.0.1 -p "), std::string::npos) << log;
  EXPECT_NE(log.find("] showcon\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("] echo\n"), std::string::npos) << "the log moved before echo\n" << log;
  std::string switched = readFile(dir + "/switched");
  EXPECT_NE(switched.find("] log > " + dir + "/switched\n"), std::string::npos) << switched;
  EXPECT_NE(switched.find("] echo\n"), std::string::npos) << switched;
  EXPECT_EQ(switched.find("lpwd"), std::string::npos) << "log - closed it\n" << switched;

  r = ozu("showcon", {"OZU_LOGFILE=none"});
  EXPECT_EQ(r.status, 0);
  r = ozu("showcon", {"OZU_LOGFILE=" + gw.dir() + "/nosuchdir/x.log"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE((r.out + r.err).find("[warning] error creating logfile " + gw.dir() +
                                 "/nosuchdir/x.loglogging has been disabled"),
            std::string::npos)
      << r.out << r.err;
}

// The local log is the user's own: a symbolic link another user planted at
// the path OZU_LOGFILE gives (a shared folder, what %U and %P are for) is
// not written through, nor is another user's file there; the shell says
// why it keeps no log and runs on without one. A new log is private to the
// user (0600).
TEST_F(OzuLocal, LocalLogIsNeverWrittenThroughALink)
{
  const std::string dir = gw.dir() + "/shared", victim = dir + "/victim";
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  struct passwd *me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  const std::string log = dir + "/ozu." + std::string(me->pw_name) + ".log";
  const struct {
    const char *name;
    const char *planted;  // what stands at the log's path: "link", "foreign" or nothing
    const char *why;      // why no log is kept, or none
  } cases[] = {
      {"a planted symbolic link", "link", "a symbolic link stands there"},
      {"another user's file", "foreign", "it belongs to another user"},
      {"nothing", "", nullptr},
  };
  const std::string victimText = "another user's own text\n";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(log.c_str());
    writeFile(gw, victim, victimText);
    ASSERT_EQ(chown(victim.c_str(), 1002, 100), 0);
    ASSERT_EQ(chmod(victim.c_str(), 0666), 0);
    if (std::string(c.planted) == "link") {
      ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
    } else if (std::string(c.planted) == "foreign") {
      writeFile(gw, log, victimText);
      ASSERT_EQ(chown(log.c_str(), 1002, 100), 0);
      ASSERT_EQ(chmod(log.c_str(), 0666), 0);
    }
    OzuResult r = ozu("showcon", {"OZU_LOGFILE=" + dir + "/ozu.%U.log"});
    std::string all = r.out + r.err;
    EXPECT_EQ(r.status, 0) << all;
    EXPECT_EQ(readFile(victim), victimText) << "the other user's file is untouched";
    struct stat st;
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    if (c.why != nullptr) {
      EXPECT_NE(all.find("[warning] the local log is not opened at " + log + ": " + c.why + "\n"), std::string::npos)
          << all;
      EXPECT_NE(all.find("[warning] error creating logfile " + log + "logging has been disabled\n"), std::string::npos)
          << all;
      EXPECT_EQ(S_ISLNK(st.st_mode), std::string(c.planted) == "link") << "what was planted stays";
      EXPECT_EQ(readFile(log), victimText);
    } else {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u) << "private to the user";
      EXPECT_NE(readFile(log).find("OZU Client version "), std::string::npos);
      EXPECT_EQ(all.find("[warning]"), std::string::npos) << all;
    }
  }
}

}  // namespace

// A program ozu starts (the shell escape, a put from "|cmd", a get into
// "|cmd") holds none of ozu's descriptors: not the gateway's connection,
// the listen and data sockets its transfers through movers leave, nor the
// log and listing files; only the standard three. Each child lists the
// descriptors of a shell of its own.
TEST(OzuLocalChildren, HoldNoDescriptorOfOzus)
{
  GwsimConfig config = aliceConfig();
  config.server().set("startupCOS", 4);
  config.cos(4).set("Name", "wide").set("StripeWidth", 2).set("StripeLength", 2 * 65536);
  GwsimFixture gw(config.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string home = ozuHome(gw);
  writeFile(gw, home + "/data", std::string(300000, 'd'));
  const std::string fds = "sh -c 'ls /proc/$$/fd'";
  OzuResult r = runOzu(gw, ozuArgs(gw, {}),
                       "lcd " + home + "\n" +
                           "log > " + home + "/switched.log\n"
                           "out > " + home + "/listing\n"
                           "put data : data\n"
                           "get copy : data\n"
                           "put \"|" + fds + "\" : stored\n"
                           "get fromput : stored\n"
                           "get \"|" + fds + " > fromget; cat > /dev/null\" : data\n"
                           "!" + fds + " > frombang\n",
                       {"OZU_LOGFILE=" + home + "/ozu.log"});
  EXPECT_EQ(r.status, 0) << r.out << r.err << readFile(home + "/listing");
  EXPECT_EQ(readFile(home + "/copy"), readFile(home + "/data")) << "a transfer through movers came first";
  for (const char *child : {"fromput", "fromget", "frombang"}) {
    SCOPED_TRACE(child);
    EXPECT_EQ(readFile(home + "/" + child), "0\n1\n2\n");
  }
  EXPECT_NE(readFile(home + "/ozu.log").find("] log > "), std::string::npos) << "the log was open";
  EXPECT_NE(readFile(home + "/switched.log").find("] out > "), std::string::npos) << "the log was switched";
}
