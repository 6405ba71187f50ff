// ozu's own cd, pwd, cdls, chmod, umask, chown, chgrp and touch end to
// end: what they leave in gwsim's store (modes, owners, times), what they
// print and the exit codes, as tables of cases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include <string>
#include <vector>

#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"

namespace {

// Runs ozu's directory, mode, owner and time commands against a simulated gateway and compares the
// output, the exit status and the state left in the store. A test adds its objects to attrsConfig,
// hands the result to start, and only then runs commands or reads columns, since gw is null
// before. Modes and owners are read back through the gateway's columns, while file times come from
// a stat of the host files under its root directory. Rows of a table share one store, so many
// expect what earlier rows left; working directories and the umask belong to a single run.
OzuResult runUtc(const GwsimFixture &gw, const std::string &commands)
{
  OzuResult r = runOzu(gw, ozuArgs(gw, {commands}), "", {"TZ=UTC"});
  r.out = afterBanner(r.out + r.err);
  return r;
}

// Turns a decimal column into the form the tables use: "420" becomes "0644" and "2541" becomes
// "4755". Text that is empty or not all digits comes back behind a ?, so a failed check shows the
// raw value and std::stoul is not made to throw on it.
std::string octal(const std::string &decimal)
{
  if (decimal.empty() || decimal.find_first_not_of("0123456789") != std::string::npos)
    return "?" + decimal;
  char buf[32];
  snprintf(buf, sizeof buf, "%04lo", std::stoul(decimal));
  return buf;
}

// alice is the site's root here, so that she may give objects away.
GwsimConfig attrsConfig()
{
  GwsimConfig c;
  c.user("alice", "wonderland").set("Uid", 1001).set("Gid", 100).set("Home", "/m")
      .set("Groups", "100 200");
  c.user("bob", "builder").set("Uid", 1002);
  c.group("staff", 100).group("other", 200);
  // Has to equal alice's Uid above; the chown cases rely on it to give files to bob and to uid
  // 1234.
  c.server().set("rootUid", 1001);
  c.dir("/m").set("Uid", 1001).set("Gid", 100).set("Mode", "0755");
  return c;
}

// Shared by the suites below through aliases, which give the tests separate suite names without a
// second fixture.
struct AttrsFixture : public ::testing::Test {
  void start(GwsimConfig &c)
  {
    // The configuration is turned into text here, once; objects added to c afterwards do not reach
    // the gateway.
    gw.reset(new GwsimFixture(c.text()));
    ASSERT_TRUE(gw->running()) << gw->stderrText();
    ozuHome(*gw);
  }
  std::string mode(const std::string &path) { return octal(objectColumn(*gw, "mode", path)); }
  std::unique_ptr<GwsimFixture> gw;
};

using OzuModes = AttrsFixture;

TEST_F(OzuModes, ChmodClausesOnePerFile)
{
  // Each row has a file of its own, so no row sees another's mode. To trace one: 03775 with g=r
  // keeps owner 7 and others 5, makes the group 4 and drops the sticky bit but not set-group-id,
  // which gives 2745. In 17777 the bit above 7777 is dropped, and o+s changes nothing.
  const struct {
    const char *start;
    const char *args;
    const char *want;
    int status;
    const char *message;
  } cases[] = {
      {"0600", "644", "0644", 0, ""},
      {"0644", "17777", "7777", 0, ""},
      {"0644", "-w", "0444", 0, ""},
      {"0644", "a+x", "0755", 0, ""},
      {"0600", "+x", "0711", 0, ""},
      {"0640", "g=u", "0660", 0, ""},
      {"0644", "u+s,g+s,+t", "7644", 0, ""},
      {"0644", "o+s", "0644", 0, ""},
      {"04755", "u=rw", "0655", 0, ""},        // u= clears set-user-id
      {"03775", "g=r", "2745", 0, ""},         // g= clears the sticky bit only
      {"07777", "o=r", "1774", 0, ""},         // o= clears both set-ids
      {"0644", "755,g-x", "0745", 0, ""},     // from the octal clause's value
      {"0644", "u=rw,go=", "0644", 64, "*** unable to parse mode clause: go="},
      {"0644", "78", "0644", 64, "*** Not an octal string: 78"},
      {"0644", "qu+x", "0644", 64, "*** unable to parse mode clause: qu+x"},
  };
  GwsimConfig c = attrsConfig();
  // Makes /m/f0, /m/f1 and so on with the row's starting mode; the loop after start uses the same
  // index to find them again, and they must be in the configuration before start reads it.
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    c.file("/m/f" + std::to_string(i)).set("Uid", 1001).set("Mode", cases[i].start);
  start(c);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const auto &k = cases[i];
    std::string f = "/m/f" + std::to_string(i);
    OzuResult r = runUtc(*gw, std::string("chmod ") + k.args + " " + f);
    EXPECT_EQ(mode(f), k.want) << k.args;
    EXPECT_EQ(r.status, k.status) << k.args << "\n" << r.out;
    // Rows with an empty message pass here whatever was printed; their mode and status are the
    // real check.
    EXPECT_NE(r.out.find(k.message), std::string::npos) << k.args << "\n" << r.out;
  }
}

TEST_F(OzuModes, WalksLinksAndTypeFilters)
{
  GwsimConfig c = attrsConfig();
  c.dir("/m/t").set("Uid", 1001).set("Mode", "0755");
  c.file("/m/t/f").set("Uid", 1001).set("Mode", "0644");
  c.dir("/m/t/s").set("Uid", 1001).set("Mode", "0755");
  c.file("/m/t/s/g").set("Uid", 1001).set("Mode", "0644");
  c.file("/m/target").set("Uid", 1001).set("Mode", "0644");
  // One link lies outside the walked tree and is named directly; the one in /m/t is met only by a
  // walk. Both lead to /m/target, whose mode shows whether a link was followed.
  c.file("/m/ln").set("Type", "symlink").set("Target", "/m/target").set("Uid", 1001);
  c.file("/m/t/ln").set("Type", "symlink").set("Target", "/m/target").set("Uid", 1001);
  start(c);
  // The rows build on one another. The -R -f walk follows /m/t/ln and sets the target to 0600, g+w
  // through /m/ln then makes it 0620, and the two -h rows must leave that 0620 alone. The first
  // row asks for -d and -f together and is refused before it changes /m/t.
  const struct {
    const char *command;
    std::vector<std::pair<const char *, const char *>> want;
    int status;
  } cases[] = {
      {"chmod -d -f 600 /m/t", {{"/m/t", "0755"}}, 64},
      {"chmod -R -f 600 /m/t",
       {{"/m/t", "0755"}, {"/m/t/f", "0600"}, {"/m/t/s", "0755"}, {"/m/t/s/g", "0600"},
        {"/m/target", "0600"}}, 0},
      {"chmod -R -d 700 /m/t",
       {{"/m/t", "0700"}, {"/m/t/f", "0600"}, {"/m/t/s", "0700"}, {"/m/t/s/g", "0600"},
        {"/m/target", "0600"}}, 0},
      // Through a link: the target's mode is the one read and changed.
      {"chmod g+w /m/ln", {{"/m/target", "0620"}}, 0},
      {"chmod -h 777 /m/ln", {{"/m/target", "0620"}}, 0},
      {"chmod -R -h 644 /m/t", {{"/m/t/f", "0644"}, {"/m/target", "0620"}}, 0},
  };
  for (const auto &k : cases) {
    OzuResult r = runUtc(*gw, k.command);
    EXPECT_EQ(r.status, k.status) << k.command << "\n" << r.out;
    for (const auto &w : k.want)
      EXPECT_EQ(mode(w.first), w.second) << k.command << ": " << w.first;
  }
}

TEST_F(OzuModes, UmaskShowsSetsRefusesAndKeepsTheOldOneOnFailure)
{
  GwsimConfig c = attrsConfig();
  // The fault strikes the third request that sets the mask: log-in is the first, umask 027 the
  // second and umask 077 the third. The refused values 1000 and 9 must not reach the gateway, or
  // they would use up the count and the wrong command would fail.
  c.fault("Error", "0x0500 0x1500 3 -13");  // log-in sets the mask once, then two commands
  start(c);
  // One run holds all the commands because the mask belongs to the session. 1000 is above 777 and
  // 9 is no octal digit; the last umask shows that the failed 077 left 027 in force.
  OzuResult r = runUtc(*gw, "umask; umask 027; umask; umask 1000; umask 9; umask 077; umask");
  EXPECT_EQ(r.out,
            "Current umask setting: 022\n"
            "umask: 022 -> 027\n"
            "Current umask setting: 027\n"
            "*** Invalid umask value: `1000'\n"
            "*** Invalid umask value: `9'\n"
            "*** umask: Access denied [-13: QUOR_EACCES] \n"
            "    keyset->curContext->umask (set)\n"
            "Current umask setting: 027\n");
  // The last command succeeds, yet the run ends with 72: a later success does not wipe out the
  // earlier failure.
  EXPECT_EQ(r.status, 72);
}

// Asking for the usage still reports the mask.
TEST_F(OzuModes, UmaskUsageAlsoReportsTheMask)
{
  GwsimConfig c = attrsConfig();
  start(c);
  const std::string usage =
      "Usage: umask  [-?] [perm_mask]\n"
      "  -?  print this message\n"
      "  perm_mask is an octal number between 0 and 777 naming the permissions\n"
      "  that are not to be set on objects created afterwards\n";
  // With -? the unknown -z draws no complaint, and a mask given after it is still set, as the
  // second umask of the last row confirms.
  const struct {
    const char *commands;
    std::string want;
  } cases[] = {
      {"umask -?", usage + "Current umask setting: 022\n"},
      {"umask -? -z", usage + "Current umask setting: 022\n"},
      {"umask -? 027; umask", usage + "umask: 022 -> 027\nCurrent umask setting: 027\n"},
  };
  for (const auto &k : cases) {
    OzuResult r = runUtc(*gw, k.commands);
    EXPECT_EQ(r.out, k.want) << k.commands;
    EXPECT_EQ(r.status, 0) << k.commands;
  }
}

// Names typed relative to the working directory, with ./ or ../, or as a
// wildcard, are reported by their absolute storage paths, also below a
// walked directory.
TEST_F(OzuModes, ResultsNameAbsolutePaths)
{
  GwsimConfig c = attrsConfig();
  c.dir("/m/d").set("Uid", 1001);
  c.file("/m/d/f").set("Uid", 1001);
  c.file("/m/target").set("Uid", 1001);
  c.file("/m/d/ln").set("Type", "symlink").set("Target", "/m/target").set("Uid", 1001);
  // Nothing is ever made at /m/gone, so following this link fails while the link itself exists.
  c.file("/m/dangling").set("Type", "symlink").set("Target", "/m/gone").set("Uid", 1001);
  start(c);
  // A name that fits as typed but not once the directory is put before it
  // (made on the host: the configuration's lines cannot hold such paths).
  std::string deep = "/m";
  // Each directory is made before the next, as mkdir creates only the last part of a path. Four
  // names of 200 characters with their slashes, after /m, come to 806 characters; a slash and the
  // 250 of longName bring the full path to 1057.
  for (char l : {'a', 'b', 'c', 'd'}) {
    deep += "/" + std::string(200, l);
    ASSERT_EQ(mkdir((gw->rootDir() + deep).c_str(), 0755), 0) << deep;
  }
  const std::string longName(250, 'e');
  const std::string gone = "No such file or directory [-2: QUOR_ENOENT] \n    ";
  // The same object is named in several ways, as d/ln and ./d/ln or through l* and a walk, and
  // must be reported as /m/d/ln each time. The last row differs: no absolute path can be built, so
  // the message carries the name as typed.
  const struct {
    std::string commands;
    std::string want;
    int status;
  } cases[] = {
      {"cd /m; chmod 644 nofile",
       "*** quor_Chmod: " + gone + "/m/nofile\n*** quor_Chmod error -1 for `/m/nofile'\n", 72},
      {"cd /m/d; chmod 644 ../dangling",
       "*** symlink [/m/dangling] points to unknown entry\n", 72},
      {"cd /m; chmod 644 dangling", "*** symlink [/m/dangling] points to unknown entry\n", 72},
      {"cd /m; chown -h bob d/ln ./d/ln",
       "*** warning: symbolic link skipped [/m/d/ln]\n"
       "*** warning: symbolic link skipped [/m/d/ln]\n", 0},
      {"cd /m/d; chown -h bob l*", "*** warning: symbolic link skipped [/m/d/ln]\n", 0},
      {"cd /m; chown -R -h bob d", "*** warning: symbolic link skipped [/m/d/ln]\n", 0},
      {"cd /m; chown bob nofile", "*** chown: " + gone + "/m/nofile\n", 72},
      {"cd /m/d; chgrp staff nofile ../nofile",
       "*** quor_Lstat: " + gone + "/m/d/nofile\n*** quor_Lstat: " + gone + "/m/nofile\n", 72},
      {"cd /m; chgrp -R -h staff d", "*** warning: symbolic link skipped [/m/d/ln]\n", 0},
      {"cd " + deep + "; chmod 644 " + longName,
       "*** makeQUORpath: File name too long [-86: QUOR_ENAMETOOLONG] \n    " + longName + "\n",
       64},
  };
  for (const auto &k : cases) {
    OzuResult r = runUtc(*gw, k.commands);
    EXPECT_EQ(r.out, k.want) << k.commands;
    EXPECT_EQ(r.status, k.status) << k.commands;
  }
  // Only the chown -R -h row reaches this file, so uid 1002 proves that the walk which skipped the
  // link still changed its neighbour.
  EXPECT_EQ(objectColumn(*gw, "uid", "/m/d/f"), "1002");
}

using OzuOwners = AttrsFixture;

TEST_F(OzuOwners, ChownAndChgrpCases)
{
  GwsimConfig c = attrsConfig();
  // Files start in group 200, so a change to staff shows as 100 and an owner-only chown must leave
  // 200.
  for (int i = 0; i < 6; ++i)
    c.file("/m/f" + std::to_string(i)).set("Uid", 1001).set("Gid", 200);
  c.file("/m/target").set("Uid", 1001).set("Gid", 200);
  c.file("/m/ln").set("Type", "symlink").set("Target", "/m/target").set("Uid", 1001)
      .set("Gid", 200);
  c.dir("/m/d").set("Uid", 1001).set("Gid", 200);
  c.file("/m/d/in").set("Uid", 1001).set("Gid", 200);
  start(c);
  // Order matters for /m/f5 and /m/d: the refused chgrp rows expect the 100 set just before, and
  // /m/d/in can go back to 200 only because the -R row had moved it to 100. The nobodyhere row
  // checks the message for /m/f4, the second path, which shows that the command goes on after
  // /m/f3. An unknown group also keeps the valid owner bob from being set.
  const struct {
    const char *command;
    const char *path;
    const char *uid, *gid;
    int status;
    const char *message;
  } cases[] = {
      {"chown bob:staff /m/f0", "/m/f0", "1002", "100", 0, ""},
      {"chown bob.staff /m/f1", "/m/f1", "1002", "100", 0, ""},
      {"chown 1234 /m/f2", "/m/f2", "1234", "200", 0, ""},
      {"chown nobodyhere /m/f3 /m/f4", "/m/f3", "1001", "200", 64,
       "*** /m/f4: unknown principal [nobodyhere]"},
      {"chown bob:nogroup /m/f3", "/m/f3", "1001", "200", 64,
       "*** /m/f3: unknown group name [nogroup]"},
      {"chown -h bob /m/ln", "/m/target", "1001", "200", 0,
       "*** warning: symbolic link skipped [/m/ln]"},
      {"chown bob /m/ln", "/m/target", "1002", "200", 0, ""},
      {"chgrp staff /m/f5", "/m/f5", "1001", "100", 0, ""},
      {"chgrp staff", "/m/f5", "1001", "100", 64, "missing object"},
      {"chgrp nogroup /m/f5", "/m/f5", "1001", "100", 64,
       "*** group 'nogroup' not in DCE registry - /m/f5 skipped"},
      // The directory named changes too, and with -R all below it.
      {"chgrp -R staff /m/d", "/m/d", "1001", "100", 0, ""},
      {"chgrp other /m/d/in", "/m/d/in", "1001", "200", 0, ""},
  };
  for (const auto &k : cases) {
    OzuResult r = runUtc(*gw, k.command);
    EXPECT_EQ(objectColumn(*gw, "uid", k.path), k.uid) << k.command;
    EXPECT_EQ(objectColumn(*gw, "gid", k.path), k.gid) << k.command;
    EXPECT_EQ(r.status, k.status) << k.command << "\n" << r.out;
    EXPECT_NE(r.out.find(k.message), std::string::npos) << k.command << "\n" << r.out;
  }
  // /m/d is still in 100 from the table while /m/d/in is already in 200; afterwards both must be
  // in 200.
  OzuResult r = runUtc(*gw, "chgrp -R other /m/d");
  EXPECT_EQ(objectColumn(*gw, "gid", "/m/d/in"), "200") << r.out;
  EXPECT_EQ(objectColumn(*gw, "gid", "/m/d"), "200") << r.out;
}

using OzuTimes = AttrsFixture;

// Whole seconds from the host file that backs the stored one. A failed stat gives -1, the value
// the touch table uses for a file that must not exist.
long long mtimeOf(const GwsimFixture &gw, const std::string &path)
{
  struct stat st;
  return stat((gw.rootDir() + path).c_str(), &st) == 0 ? (long long)st.st_mtime : -1;
}

// The access-time twin of mtimeOf, with the same -1 on failure; stat does not itself move the
// access time, so checking does not disturb the result.
long long atimeOf(const GwsimFixture &gw, const std::string &path)
{
  struct stat st;
  return stat((gw.rootDir() + path).c_str(), &st) == 0 ? (long long)st.st_atime : -1;
}

TEST_F(OzuTimes, TouchCases)
{
  GwsimConfig c = attrsConfig();
  for (int i = 0; i < 6; ++i)
    c.file("/m/f" + std::to_string(i)).set("Uid", 1001).set("Mtime", 1000000000)
        .set("Atime", 1000000000);
  // The two times differ, so touch -r would be caught if it swapped them or used one for both.
  c.file("/m/ref").set("Uid", 1001).set("Mtime", 1234567890).set("Atime", 1111111111);
  c.dir("/m/d").set("Uid", 1001);
  // A directory whose subsystem cannot be read: its files are made without
  // a chosen class of service.
  c.dir("/m/nosub").set("Uid", 1001);
  c.fault("Error", "0x0500 0x0602 * -13 /m/nosub");
  start(c);
  // The -t values are read as UTC, which runUtc sets: 2501021530.45 is 2 January 2025, 15:30:45,
  // or 1735831845, and without the seconds 1735831800. With -a or -m the other time must keep its
  // 1000000000. The refused rows share /m/f4, which has to come through them unchanged.
  const struct {
    const char *command;
    const char *path;
    long long atime, mtime;  // -1: not there; -2: now (within a minute)
    int status;
    const char *message;
  } cases[] = {
      {"touch -t 2501021530.45 /m/f0", "/m/f0", 1735831845, 1735831845, 0, ""},
      {"touch -a -t 2501021530 /m/f1", "/m/f1", 1735831800, 1000000000, 0, ""},
      {"touch -m -t 2501021530 /m/f2", "/m/f2", 1000000000, 1735831800, 0, ""},
      {"touch -r /m/ref /m/f3", "/m/f3", 1111111111, 1234567890, 0, ""},
      {"touch -t 7001021530 /m/f4", "/m/f4", 1000000000, 1000000000, 64,
       "*** Bad value '2070' for 'year (YY)' in '7001021530'"},
      // Before 1970 no stored time holds it: refused, never set as 2106.
      {"touch -t 196912311200 /m/f4", "/m/f4", 1000000000, 1000000000, 64,
       "*** Time string '196912311200' is before 1970, which a stored time cannot hold"},
      {"touch -t 13011530 /m/f4", "/m/f4", 1000000000, 1000000000, 64,
       "*** Bad value '13' for 'months (MM)' in '13011530'"},
      {"touch -l /nonexistent/x /m/f4", "/m/f4", 1000000000, 1000000000, 64,
       "*** Non-existent path: /nonexistent/x"},
      {"touch -l a -r b /m/f4", "/m/f4", 1000000000, 1000000000, 64,
       "*** Conflicting -d,-l,-r or -t options. "},
      {"touch -d 2020-01-01 /m/f4", "/m/f4", 1000000000, 1000000000, 0,
       "*** -d option is deferred - need some code ! "},
      {"touch -x /m/missing", "/m/missing", -1, -1, 0, ""},
      {"touch /m/d", "/m/d", -3, -3, 0, "*** Warning: `/m/d' is a directory - skipped"},
      {"touch /m/f5", "/m/f5", -2, -2, 0, ""},
      {"touch -c 5 /m/made", "/m/made", -2, -2, 0, ""},
      {"touch /m/auto", "/m/auto", -2, -2, 0, ""},
      {"touch /m/nosub/new", "/m/nosub/new", -2, -2, 72,
       "*** Warning: (touch) Error -2 getting subsystem ID for file /m/nosub/new\n"},
  };
  for (const auto &k : cases) {
    // The clock is read on both sides of the run, and a time expected to be now must lie between
    // the two readings, ends included.
    const long long before = time(nullptr);
    OzuResult r = runUtc(*gw, k.command);
    const long long after = time(nullptr);
    EXPECT_EQ(r.status, k.status) << k.command << "\n" << r.out;
    EXPECT_NE(r.out.find(k.message), std::string::npos) << k.command << "\n" << r.out;
    long long a = atimeOf(*gw, k.path), m = mtimeOf(*gw, k.path);
    // A row with -3 enters neither branch, so for the skipped directory only the status and
    // message are checked.
    if (k.atime == -2) {
      EXPECT_TRUE(a >= before && a <= after) << k.command << ": " << a;
      EXPECT_TRUE(m >= before && m <= after) << k.command << ": " << m;
    } else if (k.atime != -3) {
      EXPECT_EQ(a, k.atime) << k.command;
      EXPECT_EQ(m, k.mtime) << k.command;
    }
  }
  EXPECT_EQ(objectColumn(*gw, "cos", "/m/made"), "5");
  EXPECT_EQ(objectColumn(*gw, "type", "/m/auto"), "129") << "made by touch";
  // A local file's times are refused likewise when one that would be set
  // lies before 1970; the access time alone (-a) is set.
  const std::string old = gw->dir() + "/old";
  close(open(old.c_str(), O_WRONLY | O_CREAT, 0644));
  // The first entry is the access time, in 2017; the second is the modification time, one day
  // before 1970.
  const struct timeval at[2] = {{1500000000, 0}, {-86400, 0}};
  ASSERT_EQ(utimes(old.c_str(), at), 0);
  // The first touch needs both times and is refused; the second takes only the access time, which
  // is in range. The message must therefore appear once, and the 64 of the first command outlasts
  // the success of the second.
  OzuResult r = runUtc(*gw, "touch -l " + old + " /m/f4; touch -a -l " + old + " /m/f5");
  EXPECT_EQ(r.status, 64) << r.out;
  EXPECT_EQ(countText(r.out, "*** Error: the times of local file " + old +
                                 " lie outside 1970 to 2106, which a stored time cannot hold"),
            1) << r.out;
  EXPECT_EQ(mtimeOf(*gw, "/m/f4"), 1000000000);
  EXPECT_EQ(atimeOf(*gw, "/m/f5"), 1500000000);
}

using OzuWorkdirs = AttrsFixture;

TEST_F(OzuWorkdirs, SlotsPwdAndCdls)
{
  GwsimConfig c = attrsConfig();
  c.dir("/m/a").set("Uid", 1001);
  c.dir("/m/a/b").set("Uid", 1001);
  // 946684800 is midnight UTC on 1 January 2000, which the cdls -l row expects as Jan 1 2000; in a
  // zone west of UTC it would show as the day before.
  c.file("/m/a/b/x").set("Uid", 1001).set("Gid", 100).set("Mtime", 946684800);
  c.file("/m/file").set("Uid", 1001);
  start(c);
  // Every row is a new session that starts with slot 0 at alice's home, /m, and the other slots
  // empty. A digit picks the slot, so cd3 leaves pwd at /m, and cdls without a digit moves slot 0
  // but not slot 1. A cd or cdls that fails keeps the old directory.
  const struct {
    const char *commands;
    const char *want;
    int status;
  } cases[] = {
      {"cd3 /m/a/b; pwd3; pwd", "pwd3: /m/a/b\npwd0: /m\n", 0},
      {"cd /m/a; cd b; pwd", "pwd0: /m/a/b\n", 0},
      {"cd /m/file; pwd", "/m/file:  Not a directory\npwd0: /m\n", 0},
      {"cd /m/nothing; pwd",
       "*** cd: No such file or directory [-2: QUOR_ENOENT] \n    /m/nothing\npwd0: /m\n", 72},
      {"cd /m/a extra; pwd", "*** Warning: extra parameter(s) starting with `extra' ignored\n"
                             "pwd0: /m/a\n", 0},
      {"pwd7", "pwd7: \n", 0},
      {"pwd -? ; pwd", "Usage: pwd[0-9] [drive: ...]\n", 0},
      {"pwd nodrive", "*** Not a logical drive: nodrive\n", 0},
      {"cdls -1 /m/a/b; pwd; pwd1", "/m/a/b/x\npwd0: /m/a/b\npwd1: \n", 0},
      {"cdls -l /m/a/b", "/m/a/b:\n-rw-r--r--   1 alice     staff              0 Jan  1  2000 x\n",
       0},
      {"cdls /m/nothing; pwd",
       "*** cdls: No such file or directory [-2: QUOR_ENOENT] \n    /m/nothing\npwd0: /m\n", 72},
      // Messages name the command, with or without its slot digit, as cd
      // and pwd.
      {"cd3 /m/nothing", "*** cd: No such file or directory [-2: QUOR_ENOENT] \n    /m/nothing\n",
       72},
      {"cd cos=", "*** `cd': missing value for keyword cos=\n", 64},
      {"cd4 copies=x", "*** invalid copies value: `x'\n*** `cd': bad value for keyword copies=x\n",
       64},
      {"pwd cos=", "*** `pwd': missing value for keyword cos=\n", 64},
      {"pwd5 cos=", "*** `pwd': missing value for keyword cos=\n", 64},
  };
  for (const auto &k : cases) {
    OzuResult r = runUtc(*gw, k.commands);
    // Only the start of the output is compared, as long as the expected text; what follows is left
    // open, such as anything after the usage line of pwd -?.
    EXPECT_EQ(r.out.substr(0, std::string(k.want).size()), k.want) << k.commands << "\n" << r.out;
    EXPECT_EQ(r.status, k.status) << k.commands << "\n" << r.out;
  }
}

}  // namespace

namespace {

TEST_F(OzuModes, HereDocumentsNameThePaths)
{
  GwsimConfig c = attrsConfig();
  c.file("/m/x").set("Uid", 1001).set("Mode", "0644");
  c.file("/m/y").set("Uid", 1001).set("Mode", "0644");
  c.file("/m/z").set("Uid", 1001).set("Mode", "0644");
  start(c);
  // The commands go in as input text, not as an argument, because a here-document needs lines of
  // its own; runUtc passes no input and cannot be used. The last two commands are malformed on
  // purpose: one has no marker, the other has a path after it.
  OzuResult r = runOzu(*gw, ozuArgs(*gw, {}),
                       "chmod 600 <<END\n/m/x\n/m/y\nEND\n"
                       "ls -1 /m/z <<END\n/m/x\nEND\n"
                       "chmod 666 <<\n"
                       "chmod 666 <<END /m/z\n",
                       {"TZ=UTC"});
  std::string out = afterBanner(r.out + r.err);
  EXPECT_EQ(mode("/m/x"), "0600");
  EXPECT_EQ(mode("/m/y"), "0600");
  EXPECT_EQ(mode("/m/z"), "0644") << "a command with a marker error changes nothing";
  // The path on the command line is listed first, then the one from the here-document.
  EXPECT_NE(out.find("/m/z\n/m/x\n"), std::string::npos) << out;
  EXPECT_NE(out.find("*** Missing marker string after here-document sentinel (<<)\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("*** here-document marker must be the last token on the cmd line\n"),
            std::string::npos) << out;
  EXPECT_EQ(r.status, 64);
}

}  // namespace
