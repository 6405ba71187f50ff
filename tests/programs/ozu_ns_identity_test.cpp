// ozu's own lsfileset, lsjunctions, groups, newgrp, id and whoami end to
// end: paged fileset and junction listings, the group layout at a width of
// 100 and the identity lines.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"

namespace {

GwsimConfig identityConfig(int filesets)
{
  GwsimConfig c;
  c.user("alice", "wonderland").set("Uid", 1001).set("Gid", 100).set("Home", "/")
      .set("Groups", "100 200 300 400 500 600 700");
  c.user("bob", "builder").set("Uid", 1002);
  c.group("staff", 100).group("g2", 200).group("g3", 300).group("g4", 400).group("group", 500)
      .group("g6", 600);  // 700 has no name
  c.group("wheel", 900);
  for (int i = 1; i <= filesets; ++i) {
    char name[16];
    snprintf(name, sizeof name, "fs%03d", i);
    c.section("Filesets").block(name).set("Id", i).set("SubsystemId", 1).set("COS", 2)
        .set("FileCount", 10 * i).set("StateFlags", 3);
  }
  c.section("Junctions").block("/j1").set("Subsystem", 2).set("Fileset", "fs001");
  c.section("Junctions").block("/j2").set("Subsystem", 2).set("Fileset", "fs002");
  c.section("Junctions").block("/j3").set("Subsystem", 1).set("Fileset", "fs003");
  return c;
}

OzuResult run(const GwsimFixture &gw, const std::string &commands)
{
  OzuResult r = runOzu(gw, ozuArgs(gw, {commands}), "", {"TZ=UTC"});
  r.out = afterBanner(r.out + r.err);
  return r;
}

TEST(OzuIdentity, FilesetPagesAndLongLines)
{
  for (int count : {120, 100}) {
    GwsimFixture gw(identityConfig(count).text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ozuHome(gw);
    OzuResult r = run(gw, "lsfileset");
    std::string want;
    for (int i = 1; i <= count; ++i) {
      char line[32];
      snprintf(line, sizeof line, "%6d fs%03d\n", i, i);
      want += line;
    }
    EXPECT_EQ(r.out, want) << count;
    // Pages of 50: 50, 50, 20 for 120; for 100 a third call finds none.
    EXPECT_EQ(countLines(gw.journalLines(), "fn=0x0608"), 3) << count;
    EXPECT_EQ(r.status, 0);
  }
  GwsimFixture gw(identityConfig(3).text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  OzuResult r = run(gw, "lsfileset -l; lsfileset fs002 nosuch");
  EXPECT_EQ(r.out,
            " Entry      Fileset Name\n"
            " Number Type       COS    Family Subsys   State   Files     Dirs   Symlinks "
            "HardLinks Junctions\n"
            "     1 fs001\n     QUOR_ONLY      2       0       1   RW          10         0"
            "        0         0        0\n"
            "     2 fs002\n     QUOR_ONLY      2       0       1   RW          20         0"
            "        0         0        0\n"
            "     3 fs003\n     QUOR_ONLY      2       0       1   RW          30         0"
            "        0         0        0\n"
            "     3 fs002\n"
            "*** Error -2 getting fileset info for 'nosuch'\n");
}

TEST(OzuIdentity, JunctionsOfASubsystemOnTwoConnections)
{
  GwsimFixture gw(identityConfig(3).text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  const std::string open =
      "open -q -h 127.0.0.1 -p " + std::to_string(gw.port()) + " -l alice; switch 1; ";
  OzuResult r = run(gw, open + "lsjunctions -s 2 A: B:; lsjunctions; lsjunctions nodrive");
  const std::string two = "Junction Name: /j1\nFileset Name: fs001\nFileset Type: QUOR_ONLY\n"
                          "Class of Service:  2\nDirectories: 0  Files: 10  Symlinks: 0 Hard "
                          "Links: 0 Junctions: 0\n"
                          "Junction Name: /j2\nFileset Name: fs002\nFileset Type: QUOR_ONLY\n"
                          "Class of Service:  2\nDirectories: 0  Files: 20  Symlinks: 0 Hard "
                          "Links: 0 Junctions: 0\n";
  EXPECT_EQ(r.out, "--------------------------\nQUOR Junctions for connection A, subsystem 2:\n" +
                       two +
                       "--------------------------\nQUOR Junctions for connection B, subsystem 2:\n" +
                       two +
                       "Junction Name: /j3\nFileset Name: fs003\nFileset Type: QUOR_ONLY\n"
                       "Class of Service:  2\nDirectories: 0  Files: 30  Symlinks: 0 Hard "
                       "Links: 0 Junctions: 0\n"
                       "*** Not a logical drive: nodrive\n");
  EXPECT_EQ(r.status, 0);
}

TEST(OzuIdentity, ListingsThatFailRaiseTheExitCode)
{
  GwsimConfig c = identityConfig(3);
  c.fault("Error", "0x0500 0x0608 1 -13");
  c.fault("Error", "0x0500 0x0708 1 -64");
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  // Each on its own: a listing that did not come is no success, also
  // where the gateway does not offer it.
  OzuResult r = run(gw, "lsfileset");
  EXPECT_NE(r.out.find("*** listAllFilesets: "), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 72);
  r = run(gw, "lsjunctions");
  EXPECT_NE(r.out.find("*** List Junctions call not supported yet\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 72);
}

// A fileset or junction page with more entries than were asked for, or
// whose count in the header is not the body's: the listing fails and says
// in one line that the reply could not be read, instead of showing all but
// the entries it skipped and ending with 0.
TEST(OzuIdentity, OverfullOrInconsistentPagesFailTheListing)
{
  const struct {
    const char *what;
    const char *command;
    const char *section;
    const char *key;
    int value;
  } cases[] = {
      {"fileset page of 60 for 50", "lsfileset", "Filesets", "PageSize", 60},
      {"junction page of 12 for 10", "lsjunctions", "Junctions", "PageSize", 12},
      {"junction count one short", "lsjunctions", "Junctions", "ResultExtra", -1},
      {"junction count one over", "lsjunctions", "Junctions", "ResultExtra", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    GwsimConfig g = identityConfig(120);
    for (int i = 1; i <= 12; ++i)
      g.section("Junctions").block("/k" + std::to_string(i)).set("Subsystem", 1).set("Fileset", "fs004");
    g.section(c.section).set(c.key, c.value);
    GwsimFixture gw(g.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ozuHome(gw);
    OzuResult r = run(gw, c.command);
    EXPECT_EQ(countText(r.out, "The gateway's reply could not be read"), 1) << r.out;
    EXPECT_EQ(r.out.find("fs0"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 72) << r.out;
  }
}

TEST(OzuIdentity, GroupsNewgrpIdWhoami)
{
  GwsimFixture gw(identityConfig(1).text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  const struct {
    const char *commands;
    const char *want;
    int status;
  } cases[] = {
      // Seven groups, 100 columns: 6 a line. A gid without a name reads
      // as its number.
      {"groups", "A:QUOR Group List:\n"
                 "   100: staff     200: g2        300: g3        400: g4        500: group "
                 "    600: g6  \n   700: 700    \n", 0},
      {"newgrp", "Current group is: 100(staff)\n", 0},
      {"newgrp -?", "Usage: newgrp  [-?] [GID | Group Name]\nCurrent group is: 100(staff)\n", 0},
      {"newgrp g2 x; newgrp", "*** Warning: extra parameter(s) starting with `x' ignored\n"
                              "Current Active Group ID is now 200(g2)\nCurrent group is: 200(g2)\n",
       0},
      {"newgrp wheel", "*** ozu_NewGrpCommand: you are not authorized to use group ID 900 "
                       "(wheel)\n", 64},
      {"newgrp nosuch", "*** Unable to lookup GID for Group Name: `nosuch'\n", 64},
      {"id", "uid=1001(alice) gid=100(staff) 200(g2) 300(g3) 400(g4) 500(group) 600(g6) "
             "700(700)\n", 0},
      {"id -G -n", "staff g2 g3 g4 group g6 700\n", 0},
      {"id -G", "100 200 300 400 500 600 700\n", 0},
      {"id -g -n", "staff\n", 0},
      {"id -u", "1001\n", 0},
      {"id bob", "1002(bob)\n", 0},
      {"id -G bob", "*** G and g options only available for current login user\n", 0},
      {"id nosuch", "?\?(UNKNOWN)\n", 0},
      {"whoami", "alice\n", 0},
  };
  for (const auto &k : cases) {
    OzuResult r = run(gw, k.commands);
    EXPECT_EQ(r.out, k.want) << k.commands;
    EXPECT_EQ(r.status, k.status) << k.commands;
  }
}

// An id the gateway has no name for prints as its plain number wherever a
// name would stand: left-aligned in the owner and group columns of the
// long line, bare in the identity lines.
TEST(OzuIdentity, IdsWithoutNamesShowAsPlainNumbers)
{
  GwsimConfig c = identityConfig(1);
  c.dir("/d").set("Uid", 1001).set("Mode", "0755");
  c.file("/d/n").set("Uid", 4321).set("Gid", 700).set("Data", "x").set("Mtime", 1700000000);
  c.file("/d/m").set("Uid", 1002).set("Gid", 100).set("Data", "x").set("Mtime", 1700000000);
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  const struct {
    const char *commands;
    const char *want;
  } cases[] = {
      {"ls -l /d", "\n/d:\n"
                   "-rw-r--r--   1 bob       staff              1 Nov 14  2023 m\n"
                   "-rw-r--r--   1 4321      700                1 Nov 14  2023 n\n"},
      {"ls -lU /d/n", "/d:\n-rw-r--r--   1 4321      700           0            0 DISK   "
                      "          1 Nov 14  2023 n\n"},
      {"find /d -name n -ls",
       "/d:\n-rw-r--r--   1 4321      700                1 Nov 14  2023 n\n"},
      {"id", "uid=1001(alice) gid=100(staff) 200(g2) 300(g3) 400(g4) 500(group) 600(g6) "
             "700(700)\n"},
      {"id -G -n", "staff g2 g3 g4 group g6 700\n"},
      {"id 4321", "4321(4321)\n"},
      {"newgrp 700; newgrp; id -g -n", "Current Active Group ID is now 700(700)\n"
                                       "Current group is: 700(700)\n700\n"},
      {"groups", "A:QUOR Group List:\n"
                 "   100: staff     200: g2        300: g3        400: g4        500: group "
                 "    600: g6  \n   700: 700    \n"},
  };
  for (const auto &k : cases) {
    OzuResult r = run(gw, k.commands);
    EXPECT_EQ(r.out, k.want) << k.commands;
    EXPECT_EQ(r.status, 0) << k.commands;
  }
}

// The user name cache holds the 100 ids used last: a listing of 101 owners
// leaves the first out; an id used again stays; the next one missing then
// is the one used least recently, not the oldest added. Every lookup the
// cache cannot answer is one request, counted between the commands the
// shell relays first.
TEST(OzuIdCache, HoldsTheHundredUsedLast)
{
  GwsimConfig c = identityConfig(0);
  c.dir("/c").set("Uid", 1001);
  for (int i = 0; i <= 100; ++i) {
    char name[16];
    snprintf(name, sizeof name, "u%03d", i);
    c.user(name, "pw").set("Uid", 2000 + i);
    c.file(std::string("/c/f") + (name + 1)).set("Uid", 2000 + i).set("Gid", 100);
  }
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  const struct {
    const char *command;
    int requests;  // names asked of the gateway
  } steps[] = {
      {"ls -l /c", 102},  // 101 owners and the group
      {"ls -l /c/f001", 0},
      {"ls -l /c/f000", 1},  // left out of the full cache; u002 goes for it
      {"ls -l /c/f001", 0},
      {"ls -l /c/f100", 0},
      {"ls -l /c/f002", 1},
  };
  std::string line;
  for (const auto &k : steps)
    line += std::string(line.empty() ? "" : "; ") + k.command;
  OzuResult r = run(gw, line);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(" u000 "), std::string::npos) << r.out;
  // Each step starts where its command line is relayed (the shell relays
  // other lines too: its settings).
  std::vector<int> counted;
  for (const std::string &l : gw.journalLines()) {
    size_t flags = l.find("cmdflags=");
    size_t cmd = flags == std::string::npos ? flags : l.find(" cmd=", flags);
    if (cmd != std::string::npos && counted.size() < std::size(steps) &&
        l.substr(cmd + 5) == steps[counted.size()].command)
      counted.push_back(0);
    else if (!counted.empty() && l.find("fn=0x030a") != std::string::npos)
      counted.back()++;
  }
  ASSERT_EQ(counted.size(), std::size(steps));
  for (size_t i = 0; i < std::size(steps); ++i)
    EXPECT_EQ(counted[i], steps[i].requests) << steps[i].command;
}

}  // namespace
