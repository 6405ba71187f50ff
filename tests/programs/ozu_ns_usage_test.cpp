// ozu's own du and dump end to end: block counts from byte sums, the date
// filters and their messages, and which objects a dump shows in what order.
#include <gtest/gtest.h>

#include <string>

#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"

namespace {

// Describes one small stored tree, then runs ozu's du and dump over it and compares the printed
// text and exit status. Each test starts its own gateway from the same config text, so the tests
// share the tree's description but no running state. The expected totals, dates and object order
// depend on the exact entries set here, so adding or changing one means working those out again.
GwsimConfig usageConfig()
{
  GwsimConfig c;
  // The home directory is what a du without a path reports on, hence /a/ in that case.
  c.user("alice", "wonderland").set("Uid", 1001).set("Gid", 100).set("Home", "/a");
  c.dir("/a").set("Uid", 1001);
  c.file("/a/f513").set("Uid", 1001).set("Size", 513).set("Mtime", 946684800);
  // A time relative to now keeps this file inside "-w 1" and outside the ranges that end in 2000
  // whenever the test runs.
  c.file("/a/f1").set("Uid", 1001).set("Size", 1).set("Mtime", "now-3600");
  c.file("/a/empty").set("Uid", 1001).set("Mtime", 946684800);
  c.dir("/a/s").set("Uid", 1001);
  c.file("/a/s/g").set("Uid", 1001).set("Size", 700).set("Mtime", 820454400);  // 1996-01-01
  // The link and the junction add nothing to du: its full count stays at 4 files, 513 + 1 + 0 +
  // 700 = 1,214 bytes.
  c.file("/a/s/ln").set("Type", "symlink").set("Target", "/a/f1").set("Uid", 1001);
  c.dir("/a/j").set("Type", "junction").set("Uid", 1001);
  return c;
}

TEST(OzuSpaceUsage, DuTotalsAndDates)
{
  GwsimFixture gw(usageConfig().text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  // A want that starts with a tab is a marker, not literal output. The range 1995/12/31 to
  // 2000/01/01 leaves out only f1: 513 + 700 + 0 bytes makes 1,213 in 3 files, the empty one
  // included.
  const struct {
    const char *command;
    const char *want;
    int status;
  } cases[] = {
      // 513 bytes: 2 blocks of 512, 1 of 1024. Totals count their byte sum
      // once (1214 bytes: 3 blocks of 512), not the files' blocks (5).
      {"du -a /a/s /a/f513 /a/f1",
       "2\t/a/s/g\n2\t/a/s/\n2\t/a/f513\n1\t/a/f1\n-----------------------\n"
       "3\ttotal 512-byte blocks, 3 Files (1,214 bytes)\n", 0},
      {"du -a -k /a/f513", "1\t/a/f513\n-----------------------\n"
                           "1\ttotal 1024-byte blocks, 1 Files (513 bytes)\n", 0},
      {"du", "3\t/a/\n-----------------------\n3\ttotal 512-byte blocks, 4 Files (1,214 bytes)\n",
       0},
      {"du -w 1 /a", "1\t/a/\n-----------------------\n1\ttotal 512-byte blocks, 1 Files (1 bytes)\n",
       0},
      {"du -a -b 12/31/95 -e 95/12/31 /a", "\t/a/\n", 0},
      {"du -a -b 1995/12/31 -e 2000/01/01 /a",
       "0\t/a/empty\n2\t/a/f513\n2\t/a/s/g\n3\t/a/\n-----------------------\n"
       "3\ttotal 512-byte blocks, 3 Files (1,213 bytes)\n", 0},
      {"du -b 2020/01/01 -e 2019/12/31 /a", "*** du: ending time precedes beginning time\n", 64},
      {"du -b 2100/01/01 /a", "*** illegal value for -b option: 2100/01/01\n", 64},
      {"du -e 1/0/2000 /a", "*** illegal value for -e option: 1/0/2000\n", 64},
      {"du -w -2 /a", "*** illegal value for -w option: -2\n", 64},
      {"du -w 1 -e 2000/01/01 /a",
       "*** du: -w option specifies date beyond ending date specified by -e option!\n", 64},
  };
  for (const auto &k : cases) {
    // The dates are read as UTC days: g is stamped at midnight starting 1996-01-01, so in a zone
    // west of UTC it would fall on 12/31/95 and be counted there.
    OzuResult r = runOzu(gw, ozuArgs(gw, {k.command}), "", {"TZ=UTC"});
    std::string out = afterBanner(r.out + r.err);
    // rfind with position 0 matches only at the start of the string, so this is a prefix test.
    if (std::string(k.want).rfind("\t", 0) == 0) {
      // Only the files of that one day count: none here.
      EXPECT_NE(out.find("0\ttotal 512-byte blocks, 0 Files (0 bytes)"), std::string::npos)
          << k.command << "\n" << out;
    } else {
      EXPECT_EQ(out, k.want) << k.command;
    }
    EXPECT_EQ(r.status, k.status) << k.command << "\n" << out;
  }
}

TEST(OzuSpaceUsage, DumpShowsEveryObjectOnce)
{
  GwsimFixture gw(usageConfig().text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"dump -R -x /a/s /a/j"}), "", {"TZ=UTC"});
  std::string out = afterBanner(r.out + r.err);
  EXPECT_EQ(out.rfind("[this option has not yet been implemented - stay tuned]\n", 0), 0u) << out;
  const std::string sep = "  ----------------------------------------------------- \n";
  // Each named object, a directory followed by what lies below it.
  std::string order;
  // The line after each separator is taken as an object's name, so a repeated, absent or misplaced
  // object changes the joined string.
  for (size_t at = out.find(sep); at != std::string::npos; at = out.find(sep, at + 1)) {
    size_t start = at + sep.size();
    order += out.substr(start, out.find('\n', start) - start) + "|";
  }
  EXPECT_EQ(order, "/a/s|/a/s/g|/a/s/ln|/a/j|") << out;
  EXPECT_NE(out.find("     Type: 133 (UNKNOWN)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("     DataLength.(bytes)............... 700\n"), std::string::npos);
  // This is g's stamp 820454400 printed in UTC; without the TZ setting the text would follow the
  // machine's zone.
  EXPECT_NE(out.find("     TimeLastWritten.................... Mon Jan  1 00:00:00 1996\n"),
            std::string::npos) << out;
  // One attribute block for each of the four names above.
  EXPECT_EQ(countText(out, "NS Object Handle Attributes:\n"), 4);
  EXPECT_EQ(r.status, 0);

  // A path that does not exist ends with 72, while a dump given no path at all is a usage error,
  // 64.
  r = runOzu(gw, ozuArgs(gw, {"dump /a/none"}), "", {"TZ=UTC"});
  EXPECT_NE(afterBanner(r.out + r.err).find("*** quor_FileGetAttributes: No such file or directory"),
            std::string::npos) << r.err;
  EXPECT_EQ(r.status, 72);
  r = runOzu(gw, ozuArgs(gw, {"dump -R"}), "", {"TZ=UTC"});
  EXPECT_NE(afterBanner(r.out + r.err).find("missing object"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 64);
}

}  // namespace
