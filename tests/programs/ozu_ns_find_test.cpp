// ozu's own find end to end: predicates against a small tree whose times
// are set relative to gwsim's start, depth-first order, and the parse
// errors that end the command before any search.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "built_programs.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"
#include "program_run.h"

namespace {

// Runs ozu's find against a simulated gateway and checks what it prints, how it exits and which
// directory opens the gateway journals. One function describes a tree that every test starts from;
// two tests add their own branches before the text goes to a GwsimFixture. Each test then makes
// sure the gateway runs and calls ozuHome before ozu starts. The first two let ozu run to its end
// through runOzu, while the interrupt test launches the process itself so that it can signal it
// midway.
GwsimConfig findConfig()
{
  GwsimConfig c;
  c.user("alice", "wonderland").set("Uid", 1001).set("Gid", 100).set("Home", "/a");
  c.user("bob", "builder").set("Uid", 1002);
  c.group("staff", 100);
  c.dir("/a").set("Uid", 1001).set("Mtime", "now-864000");
  // An hour old is 0 whole days, so -mtime -1 matches this file alone among the plain files.
  c.file("/a/x.c").set("Uid", 1001).set("Data", "int x;").set("Mtime", "now-3600")
      .set("Mode", "0644");
  // 129600 s is a day and a half, which counts as 1 whole day: -mtime 1 takes it and +1 does not.
  // The half day on either side keeps a slow run from changing the answer.
  c.file("/a/y.h").set("Uid", 1002).set("Mtime", "now-129600").set("Mode", "0600");
  // Owned by a user and group that have no name (any more).
  c.file("/a/old").set("Uid", 4242).set("Gid", 4343).set("Size", 10).set("Mtime", "now-864000")
      .set("Mode", "0644");
  c.file("/a/l").set("Type", "symlink").set("Target", "/a/x.c").set("Uid", 1001)
      .set("Mtime", "now-864000");
  c.dir("/a/j").set("Type", "junction").set("Uid", 1001).set("Mtime", "now-864000");
  // A directory whose name ends in .c shows that -name matches directories too, and that a match
  // does not stop the descent to z.c.
  c.dir("/a/sub.c").set("Uid", 1001).set("Mtime", "now-864000");
  c.file("/a/sub.c/z.c").set("Uid", 1001).set("Mtime", "now-864000").set("Mode", "0644");
  c.dir("/a/sub.c/deep").set("Uid", 1001).set("Mtime", "now-864000");
  c.file("/a/sub.c/deep/w").set("Uid", 1001).set("Mtime", "now-864000");
  return c;
}

TEST(OzuFind, PredicatesAndMessages)
{
  GwsimFixture gw(findConfig().text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  // The expected text fixes the order as well: within a directory the other entries come first,
  // then each subdirectory followed by its contents. The -newer case lists y.h itself, so an equal
  // time counts as a match.
  const struct {
    const char *command;
    const char *want;
    int status;
  } cases[] = {
      {"find /a -name '*.c'", "/a/x.c\n/a/sub.c/\n/a/sub.c/z.c\n", 0},
      // Links carry "@", junctions nothing; a junction is not entered.
      {"find /a -type l", "/a/j\n/a/l@\n", 0},
      {"find /a -type f -mtime -1", "/a/x.c\n", 0},
      {"find /a -type f -mtime 1", "/a/y.h\n", 0},
      {"find /a -type f -mtime +1", "/a/old\n/a/sub.c/z.c\n/a/sub.c/deep/w\n", 0},
      {"find /a -type f -size +0", "/a/old\n/a/x.c\n", 0},
      {"find /a/sub.c -size 0", "/a/sub.c/z.c\n/a/sub.c/deep/\n/a/sub.c/deep/w\n", 0},
      {"find /a -newer /a/y.h -type f", "/a/x.c\n/a/y.h\n", 0},
      {"find /a -perm 600", "/a/y.h\n", 0},
      {"find /a -user bob", "/a/y.h\n", 0},
      {"find /a -prune", "/a/j\n/a/l@\n/a/old\n/a/x.c\n/a/y.h\n/a/sub.c/\n", 0},
      {"find /a -depth -name w", "/a/sub.c/deep/w\n", 0},
      {"find /a -nouser", "", 0},
      {"find /a/sub.c/deep -ls", "/a/sub.c/deep:\n-rw-r--r--   1 alice    ", 0},
      {"find -name x /a", "*** syntax error - path [/a] must precede options\n", 64},
      {"find /a -mtime", "*** missing option for [-mtime]\n", 64},
      {"find /a -size 1x", "*** illegal integer value [1x]\n", 64},
      {"find /a -user nosuchuser", "*** No such QUOR user name [nosuchuser]\n", 64},
      // A number is the id itself, named or not.
      {"find /a -user 1002", "/a/y.h\n", 0},
      {"find /a -user 4242", "/a/old\n", 0},
      {"find /a -group 4343", "/a/old\n", 0},
      {"find /a -user 4321", "", 0},
      {"find /a -group nosuchgroup", "*** No such QUOR group name [nosuchgroup]\n", 64},
      {"find /a -name a/b", "*** illegal search pattern [a/b]\n", 64},
      // Refused with the usage, and no exit code: nothing was searched.
      {"find /a name=x", "*** unrecognized option(s) starting with [name=x]\n"
                         "usage:    find pathname-list expression-list\n", 0},
      {"find /a -frob", "*** unknown option [-frob]\n", 64},
  };
  for (const auto &k : cases) {
    // One gateway serves all the cases and its journal keeps growing, so only the difference from
    // this count tells what a single command opened.
    size_t opensBefore = countLines(gw.journalLines(), "fn=0x0f02");
    OzuResult r = runOzu(gw, ozuArgs(gw, {k.command}), "", {"TZ=UTC"});
    std::string out = afterBanner(r.out + r.err);
    EXPECT_EQ(out.substr(0, std::string(k.want).size()), k.want) << k.command << "\n" << out;
    // The rest of an -ls line holds a date that moves with the start time, so that case is
    // compared only up to the owner.
    if (std::string(k.command) != "find /a/sub.c/deep -ls") {
      // Equal length turns the prefix match into an exact one. Where nothing is expected, as for
      // -nouser, the prefix is empty and matches any output, so this check alone catches stray
      // lines.
      EXPECT_EQ(out.size(), std::string(k.want).size()) << k.command << "\n" << out;
    }
    EXPECT_EQ(r.status, k.status) << k.command << "\n" << out;
    // The name=x case is refused yet ends with 0, so its "=" selects it here. A new case with "="
    // that does search would fail this check.
    if (k.status == 64 || std::string(k.command).find('=') != std::string::npos) {
      EXPECT_EQ(size_t(countLines(gw.journalLines(), "fn=0x0f02")), opensBefore)
          << "nothing searched after " << k.command;
    }
  }
}

}  // namespace

namespace {

// Directories read two entries a batch: one unreadable subdirectory is
// reported, and the rest of its parent, and of every directory above,
// is still searched.
TEST(OzuFind, AnUnreadableSubdirectoryEndsOnlyItsOwnSearch)
{
  GwsimConfig c = findConfig();
  c.dir("/top").set("Uid", 1001);
  c.dir("/top/t").set("Uid", 1001);
  // Mode 0700 and owner 1002 shut out alice, whose id is 1001. Her search can still print the
  // name, which comes from reading /top/t.
  c.dir("/top/t/a").set("Uid", 1002).set("Mode", "0700");
  c.file("/top/t/a2").set("Uid", 1001);
  c.dir("/top/t/b").set("Uid", 1001);
  c.file("/top/t/b/f").set("Uid", 1001);
  c.file("/top/y").set("Uid", 1001);
  c.dir("/top/z").set("Uid", 1001);
  c.file("/top/z/g").set("Uid", 1001);
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  // /top/t has three entries, more than one batch of two, so reading it must go on after the
  // failure in a.
  writeFile(gw, ".ozurc", "max_readdir = 2\n");
  OzuResult r = runOzu(gw, ozuArgs(gw, {"find /top"}), "", {"TZ=UTC"});
  std::string out = afterBanner(r.out + r.err);
  std::string paths;
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    std::string line = out.substr(at, nl - at);
    // The error names its path on an indented line, which this test leaves out; that line is
    // checked separately below.
    if (line.rfind("/top", 0) == 0)
      paths += line + "\n";
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  EXPECT_EQ(paths,
            "/top/y\n/top/t/\n/top/t/a2\n/top/t/a/\n/top/t/b/\n/top/t/b/f\n/top/z/\n/top/z/g\n")
      << out;
  EXPECT_NE(out.find("*** quor_Opendir: "), std::string::npos) << out;
  EXPECT_NE(out.find("    /top/t/a\n"), std::string::npos) << out;
  EXPECT_EQ(r.status, 72) << out;
}

TEST(OzuFindInterrupt, AnInterruptStopsADeepSearch)
{
  GwsimConfig c = findConfig();
  std::string path = "/deep";
  c.dir("/deep").set("Uid", 1001);
  for (int i = 0; i < 40; ++i) {
    // The path grows with each turn, giving a single chain: /deep/d0, /deep/d0/d1 and so on, 40
    // levels below /deep.
    path += "/d" + std::to_string(i);
    c.dir(path).set("Uid", 1001);
  }
  c.fault("Delay", "0x0500 0x0f02 * 500");  // every directory opens slowly
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string home = ozuHome(gw);
  ProgramLaunch prog;
  // No name matches, so only the interrupt can end the search early; pwd shows that the shell
  // itself survives it.
  prog.argv = ozuArgs(gw, {"find /deep -name nothing; pwd"});
  prog.argv.insert(prog.argv.begin(), ozuProgram());
  prog.env = programEnv({"QUOR_", "OZU_", "HOME="},
                        {"HOME=" + home, "QUOR_USE_NETRC_FILE=1", "QUOR_CFG_FILE_PATH=" + gw.dir(),
                         "QUOR_HOSTNAME=localhost"});
  prog.stdinPipe = true;
  prog.newSession = true;
  RunningProgram running = startProgram(prog);
  ASSERT_GT(running.pid, 0) << running.startError;
  // The signal must wait until the search is under way, here at the fourth directory of the chain.
  ASSERT_TRUE(gw.waitForJournal("path=/deep/d0/d1/d2"));
  kill(running.pid, SIGINT);
  ProgramResult r = finishProgram(running, prog);
  int opened = countLines(gw.journalLines(), "fn=0x0f02", "path=/deep");
  // A full search would open 41 directories. The limit of 20 leaves room for opens made between
  // the journal line and the signal taking effect.
  EXPECT_LT(opened, 20) << "the search stopped well before the bottom of 40 levels";
  EXPECT_NE(r.err.find("*** interrupted ***"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("pwd0: /a"), std::string::npos) << "the next command runs\n" << r.err;
}

}  // namespace
