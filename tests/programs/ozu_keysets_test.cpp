// Saved keysets against gwsim: keep, show, adopt and free, in the storage
// home directory (written and read through the movers) and in the local
// home directory; bad lines, bad names and a keep that cannot write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"

namespace {

// Runs ozu against a simulated gateway and checks its output, its exit status and the files it
// leaves on disk. Every run is a session of its own, so settings that a later run shows without
// setting them have travelled through a keyset file. Stored keysets are inspected directly below
// the gateway's root directory, local ones below the home directory that ozuHome returns. Most
// tests share one configuration text through the fixture; those needing extra files, groups or
// faults extend the same base configuration and start their own gateway.
GwsimConfig gateway()
{
  GwsimConfig c;
  c.server().set("startupCOS", 0);
  c.user("alice", "wonderland").set("Uid", 1001).set("Gid", 100).set("Home", "/home/alice");
  c.user("bob", "builder").set("Uid", 1002).set("Home", "/home/bob");
  c.dir("/home").set("Mode", "0755");
  c.dir("/home/alice").set("Uid", 1001).set("Gid", 100).set("Mode", "0755");
  c.dir("/home/bob").set("Uid", 1002);
  c.dir("/home/alice/work").set("Uid", 1001).set("Gid", 100).set("Mode", "0755");
  return c;
}

const std::string kConfig = gateway().text();

class OzuKeysets : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // A fatal failure here keeps the test body from running, so no test goes on against a gateway
    // that did not start.
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    home = ozuHome(gw);
  }
  // The commands go in as one argument, separated by semicolons, and run in order within one
  // session; the status returned is that of the whole session, not of its last command.
  OzuResult ozu(const std::string &commands)
  {
    return runOzu(gw, ozuArgs(gw, {"-P", commands}));
  }
  // The test framework builds a new fixture object for each test, so each gets its own gateway and
  // no keyset is carried from one test to another.
  GwsimFixture gw{kConfig};
  std::string home;
};

TEST_F(OzuKeysets, StorageKeepShowAdoptFree)
{
  OzuResult r = ozu("set PS1=\"saved> \"; set dir0=/home/alice/work; keep mine; keep; show");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string file = readFile(gw.rootDir() + "/home/alice/.ozukeysets/mine");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // magic line must come first and the settings must follow in this order and spacing.
  EXPECT_EQ(file.rfind(".OZUKEYSET.\nbackup  = \"off\"\ncosid = \"auto\"\ntalk  = ", 0), 0u)
      << file;
  EXPECT_NE(file.find("PS1 = \"saved> \"\n"), std::string::npos) << file;
  EXPECT_NE(file.find("dir0 = \"/home/alice/work\"\n"), std::string::npos) << file;
  // Counts line ends: 1 for the magic line plus 20 settings makes 21. A setting added to or
  // dropped from stored keysets changes this number and the same one after the second keep.
  EXPECT_EQ(countText(file, "\n"), 21) << "magic line and 20 settings\n" << file;
  EXPECT_NE(r.out.find("Available QUOR keysets:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    mine\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   (system default: -)\n"), std::string::npos) << r.out;

  // A new session adopts it: working directory 0 comes back from the file.
  r = ozu("show mine; adopt mine; showcon; set PS1=\"again> \"; keep mine; show");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("   PS1 = saved> \n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("pwd0: /home/alice/work"), std::string::npos) << r.out;
  // Kept again under the same name: replaced whole, nothing left beside it.
  file = readFile(gw.rootDir() + "/home/alice/.ozukeysets/mine");
  EXPECT_NE(file.find("PS1 = \"again> \"\n"), std::string::npos) << file;
  EXPECT_EQ(countText(file, "\n"), 21) << file;
  // The last heading marks where the final show begins, so what show mine and showcon printed
  // earlier is not counted. The assertion after it matters because substr throws when given npos.
  size_t listing = r.out.rfind("Available QUOR keysets:\n");
  ASSERT_NE(listing, std::string::npos) << r.out;
  EXPECT_EQ(countText(r.out.substr(listing), "    mine\n"), 1) << r.out;
  EXPECT_EQ(r.out.find(".#", listing), std::string::npos) << r.out;
  EXPECT_FALSE(access((gw.rootDir() + "/home/alice/.ozukeysets/.#mine").c_str(), F_OK) == 0);

  r = ozu("free mine nosuch; show");
  // An unknown name only draws a warning: the other name in the same command is still freed and
  // the status stays 0.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("freed keyset `mine'"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("*** Warning: no such keyset - `nosuch'"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("    mine\n"), std::string::npos) << r.out;
  EXPECT_FALSE(access((gw.rootDir() + "/home/alice/.ozukeysets/mine").c_str(), F_OK) == 0);
  auto j = gw.journalLines();
  EXPECT_GE(countLines(j, "log ", "FU"), 1) << "the removal is in the transfer log";
}

TEST_F(OzuKeysets, LocalKeepAdoptsBackWhatItWrote)
{
  // The store holds no keyset in this test, so the PS2 value shown by the last command can only
  // come from the local one.
  OzuResult r = ozu("set PS2=\"more> \"; keep -l loc; show -l; show -h -l loc");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string file = readFile(home + "/.ozukeysets/loc");
  EXPECT_EQ(file.rfind(".OZUKEYSET.\n", 0), 0u) << file;
  // Local keysets hold more than stored ones: 1 magic line plus 29 settings makes 30 line ends.
  EXPECT_EQ(countText(file, "\n"), 30) << "magic line and 29 settings\n" << file;
  EXPECT_NE(file.find("hier  = \""), std::string::npos);
  EXPECT_NE(r.out.find("Available local keysets:\n    loc\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   PS2 = more> \n"), std::string::npos) << "with -h and -l, -l wins\n" << r.out;

  // Every line keep -l wrote is accepted again, automatic sizes included.
  r = ozu("adopt -l loc; keep -l again");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("ADOPT"), std::string::npos) << r.out;
  // This session set nothing itself, so equal bytes mean that each setting, PS2 included, survived
  // being written, adopted and written again.
  EXPECT_EQ(readFile(home + "/.ozukeysets/again"), file);

  r = ozu("free -l loc; free -l loc; free -l; free");
  // The status comes from the bare free at the end. Freeing loc a second time only warns, and the
  // single missing-name message shows that free -l without a name is not refused.
  EXPECT_EQ(r.status, 64) << "free without any word" << r.out;
  EXPECT_NE(r.out.find("freed keyset `loc'"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("*** Warning: no such keyset - `loc'"), std::string::npos) << r.out;
  EXPECT_EQ(countText(r.out, "*** FREE: missing keyset name"), 1) << r.out;
}

// A local keep that cannot write the whole file (a file size limit that
// ozu inherits) fails with 73 and leaves the old keyset and nothing else.
TEST_F(OzuKeysets, ALocalWriteThatFailsKeepsTheOldFile)
{
  OzuResult r = ozu("set PS1=\"first> \"; keep -l k");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string before = readFile(home + "/.ozukeysets/k");
  // Makes sure there is real old content to compare with later; two empty strings would also be
  // equal.
  ASSERT_NE(before.find("first> "), std::string::npos) << before;
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  // 100 bytes is less than the 30 lines of a local keyset need, so the write breaks off partway.
  // Only the soft limit is lowered, which lets the test raise it again afterwards.
  small.rlim_cur = 100;
  // Going over the limit raises SIGXFSZ, which ends a process by default. An ignored signal stays
  // ignored across exec, so ozu sees a failing write instead of being killed.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  r = ozu("set PS1=\"second> \"; keep -l k");
  // Limit and handler belong to the test process too, so both are put back before any check can
  // leave the function.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(r.status, 73) << r.out << r.err;
  EXPECT_NE(r.out.find("*** KEEP: error writing keyset file `"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(home + "/.ozukeysets/k"), before);
  EXPECT_FALSE(access((home + "/.ozukeysets/.#k").c_str(), F_OK) == 0);
}

// A keep over a keyset file keeps what a write in place keeps: locally its
// group, mode and extended attribute, in the store its group, permissions
// and comment.
TEST(OzuKeysetWrites, AKeptFileKeepsItsGroupModeAndAttributes)
{
  GwsimConfig c = gateway();
  // Alice's own group is 100, but the stored keyset belongs to 200. A replacement created with her
  // default group would therefore show up as 100 in the dump.
  c.user("alice").set("Groups", "100 200");
  c.dir("/home/alice/.ozukeysets").set("Uid", 1001).set("Gid", 100).set("Mode", "0755");
  c.file("/home/alice/.ozukeysets/k").set("Uid", 1001).set("Gid", 200).set("Mode", "0604")
      .set("Comment", "the team's keyset").set("Data", ".OZUKEYSET.\n");
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string home = ozuHome(gw);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"-P", "keep -l k"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string local = home + "/.ozukeysets/k";
  // Changes the file after ozu created it, so that its group and mode differ from those a new file
  // would get. Giving it to user 0 needs a privileged test process.
  ASSERT_EQ(chown(local.c_str(), 0, 200), 0);
  ASSERT_EQ(chmod(local.c_str(), 0604), 0);
  // Not every file system takes user attributes; where setting one fails, the attribute check
  // below is skipped rather than failed.
  bool xattr = setxattr(local.c_str(), "user.note", "kept", 4, 0) == 0;
  struct stat before;
  ASSERT_EQ(stat(local.c_str(), &before), 0);
  r = runOzu(gw, ozuArgs(gw, {"-P", "set PS1=\"again> \"; keep -l k; keep k; dump .ozukeysets/k"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(readFile(local).find("again> "), std::string::npos) << "written anew";
  struct stat st;
  ASSERT_EQ(stat(local.c_str(), &st), 0);
  // The old file still exists while its replacement is written, so the two cannot share an inode
  // number; an equal number would mean a write in place.
  EXPECT_NE(st.st_ino, before.st_ino) << "replaced through a temporary";
  EXPECT_EQ(st.st_gid, gid_t(200));
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  if (xattr) {
    char buf[16];
    ssize_t n = getxattr(local.c_str(), "user.note", buf, sizeof buf);
    // getxattr gives -1 on failure, which becomes length 0 here so that the comparison fails
    // cleanly. The value was stored as 4 bytes without a terminator, hence the explicit length.
    EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), "kept");
  }
  EXPECT_NE(readFile(gw.rootDir() + "/home/alice/.ozukeysets/k").find("again> "), std::string::npos);
  const std::string all = r.out + r.err;
  EXPECT_NE(all.find("[the team's keyset]"), std::string::npos) << all;
  EXPECT_NE(all.find("GID................................ 200\n"), std::string::npos) << all;
  EXPECT_NE(all.find("OtherPerms......................... 0x00000020\n"), std::string::npos) << all;
}

// The working-directory slots a keyset saves take the path shorthands.
TEST_F(OzuKeysets, SlotsTakePathShorthands)
{
  // Order matters, since later slots build on earlier ones. With dir0 at /home/alice/work, ".."
  // gives /home/alice for dir1, and 1' then puts dir1 in front of work/../w2 for dir4. In dir3 the
  // braces yield bx* and bo*, of which only bo* finds a directory, /home/bob.
  OzuResult r = ozu("set dir0=/home/alice/work; set dir1=..; set dir2=~bob/x; set dir3=/home/b{x,o}*; "
                    "set dir4=1'work/../w2; set dir5=./a/b; set dir6=/home/al*; set dir7=~nosuch; "
                    "keep -l slots");
  EXPECT_EQ(r.status, 64) << "~nosuch\n" << r.out;
  std::string file = readFile(home + "/.ozukeysets/slots");
  // The ".." inside dir4 stays as typed, dir5 is taken although a/b does not exist, and the
  // unknown user leaves dir7 empty without stopping the keep that follows.
  for (const char *line :
       {"dir0 = \"/home/alice/work\"", "dir1 = \"/home/alice\"", "dir2 = \"/home/bob/x\"",
        "dir3 = \"/home/bob\"", "dir4 = \"/home/alice/work/../w2\"",
        "dir5 = \"/home/alice/work/a/b\"", "dir6 = \"/home/alice\"", "dir7 = \"\""})
    EXPECT_NE(file.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << file;
  EXPECT_NE(r.out.find("*** Unknown user name [nosuch]"), std::string::npos) << r.out;
}

TEST_F(OzuKeysets, BadLinesAreReportedAndTheRestApplied)
{
  mkdir((home + "/.ozukeysets").c_str(), 0700);
  // The file is written by hand because keep would not produce such lines. Good and bad lines
  // alternate, so the last one shows whether reading goes on after an error.
  writeFile(gw, home + "/.ozukeysets/odd",
            ".OZUKEYSET.\n"
            "# a comment\n"
            "PS1 = \"say \"hi\" > \"\n"
            "PS2 = unquoted\n"
            "nonsense = \"1\"\n"
            "columns = \"100\"\n");
  writeFile(gw, home + "/.ozukeysets/notone", "something else\nPS1 = \"x\"\n");
  OzuResult r = ozu("adopt -l odd; keep -l after; adopt -l notone; show -l");
  // Adopting odd alone ends with 65, as the last run shows; here the refused notone brings 72, and
  // the keep and show that succeed do not lower it.
  EXPECT_EQ(r.status, 72) << r.out;
  EXPECT_NE(r.out.find("Warning: bad keyset line encountered:\n     [PS2 = unquoted]"),
            std::string::npos)
      << r.out;
  // The number reported is one below the position in the file: PS2 is its fourth line and is
  // reported as 3, nonsense its fifth and reported as 4.
  EXPECT_NE(r.out.find("*** ADOPT: error parsing line 3 of keyset `odd'"), std::string::npos);
  EXPECT_NE(r.out.find("*** ADOPT: error in keyset `odd', line 4 (`nonsense = 1')"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("*** Error opening keyset file `notone'"), std::string::npos) << r.out;
  std::string after = readFile(home + "/.ozukeysets/after");
  // The value runs from the first quote to the last one on the line, so the inner quotes need no
  // escaping and are written back the same way.
  EXPECT_NE(after.find("PS1 = \"say \"hi\" > \"\n"), std::string::npos) << "quotes inside stay";
  EXPECT_NE(after.find("columns = \"100\"\n"), std::string::npos) << "lines after bad ones apply";
  EXPECT_EQ(r.out.find("    notone\n"), std::string::npos) << "no keyset file, not listed";

  r = ozu("adopt -l odd");
  EXPECT_EQ(r.status, 65) << r.out;
}

TEST_F(OzuKeysets, NamesAndFailuresToWrite)
{
  OzuResult r = ozu("keep ../escape; keep -l a/b; free ..; show -l .");
  EXPECT_EQ(r.status, 64) << r.out;
  // One refusal for each of the four commands, so the name check covers keep, free and show, and a
  // refused command does not end the session.
  EXPECT_EQ(countText(r.out, "*** illegal keyset name: "), 4) << r.out;
  // From the keyset directory, ../escape would have landed in alice's home directory, so that is
  // where to look.
  EXPECT_FALSE(access((gw.rootDir() + "/home/alice/escape").c_str(), F_OK) == 0);

  // A keyset directory that is a file: nothing can be kept there, and what
  // was there stays.
  writeFile(gw, home + "/.ozukeysets", "not a directory\n");
  r = ozu("keep -l x");
  EXPECT_EQ(r.status, 73) << r.out;
  EXPECT_EQ(readFile(home + "/.ozukeysets"), "not a directory\n");

}

// A keep whose data cannot be written fails with 73 and leaves the keyset
// it was to replace as it was.
TEST(OzuKeysetWrites, AFailedWriteKeepsTheOldFile)
{
  // The test depends on this fault letting the first keep through and striking the second, which
  // has to find an intact keyset to replace.
  GwsimFixture gw{gateway().fault("Error", "0x0500 0x1701 2+ -28").text()};
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"-P", "set PS1=\"first> \"; keep k"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string path = gw.rootDir() + "/home/alice/.ozukeysets/k";
  std::string before = readFile(path);
  ASSERT_NE(before.find("first> "), std::string::npos) << before;
  r = runOzu(gw, ozuArgs(gw, {"-P", "set PS1=\"second> \"; keep k; show"}));
  EXPECT_EQ(r.status, 73) << r.out << r.err;
  EXPECT_NE(r.out.find("*** KEEP: error writing QUOR keyset file `"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(path), before);
  // Heading and name are matched as one text, so an entry listed between them would fail the check
  // too.
  EXPECT_NE(r.out.find("Available QUOR keysets:\n    k\n"), std::string::npos)
      << "nothing half-written is left beside it\n" << r.out;
}

}  // namespace
