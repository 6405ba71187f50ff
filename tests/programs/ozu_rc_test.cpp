// ozu's rc files and sites against gwsim: global and private files, key
// limits and their messages, a site chosen by name and by host, lssites.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"

namespace {

const std::string kConfig = [] {
  GwsimConfig c;
  c.user("alice", "wonderland").set("Uid", 1001).set("Gid", 100).set("Home", "/home/alice");
  c.section("Commands").block("one").set("Line", "ONE");
  return c.text();
}();

class OzuRc : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    mkdir((gw.rootDir() + "/home").c_str(), 0755);
    mkdir((gw.rootDir() + "/home/alice").c_str(), 0755);
    ozuHome(gw);
    // With a site, the .netrc entry is the site's (by the name as given).
    std::string netrc = gw.dir() + "/home/.netrc";
    writeFile(gw, netrc,
              "machine 127.0.0.1 login alice password wonderland\n"
              "machine mysite login alice password wonderland\n"
              "machine msite login alice password wonderland\n");
    globalRc = gw.dir() + "/ozurc";
    writeFile(gw, globalRc,
              "# global defaults\n"
              "copies 5\n"
              "umask 0778\n"
              "columns 20\n"
              "promptlen 5\n"
              "thread_ssize 100k\n"
              "cksum_enabled ON\n"
              "Copies 2\n"
              "PS1 = 'global> '\n"
              "read_disable_msg 'two words'\n"
              "site mysite\n"
              "mysite,msite:\n"
              "  host otherhost.example, \\\n"
              "       127.0.0.1,\n"
              "  port " + std::to_string(gw.port()) + "\n"
              "  drive m:\n"
              "  site_id 7\n"
              "  site_id 0\n"
              "  authmethod combo\n"
              "  principal alice,combo\n"
              "second:\n"
              "  host elsewhere\n"
              "  drive m:\n");
    // The private host is preferred over the global file's ones.
    writeFile(gw, ".ozurc", "PS1 = 'ozu> '\ncos auto\nmysite:\n  host 127.0.0.1\n");
  }
  GwsimFixture gw{kConfig};
  std::string globalRc;
};

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

TEST_F(OzuRc, KeysWithTheirLimitsAndMessages)
{
  OzuResult r = runOzu(gw, {"-P", "one"});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string &o = r.out;
  EXPECT_TRUE(has(o, "*** Warning: in local file `" + globalRc + "' - bad <copies> parameter `5'\n"
                     "         Legal values are 1 <= copies <= 4\n")) << o;
  EXPECT_TRUE(has(o, "bad octal <umask> parameter `0778'")) << o;
  EXPECT_TRUE(has(o, "bad <thread stacksize> parameter `100k' ignored")) << o;
  EXPECT_TRUE(has(o, "warning: illegal value 'ON' for 'cksum_enabled' in ozurc file " + globalRc));
  EXPECT_TRUE(has(o, "/debug/ignoring unknown option 'Copies' on line 8 of local file " + globalRc));
  EXPECT_TRUE(has(o, "*** Invalid site ID (0) detected at line")) << o;
  EXPECT_TRUE(has(r.err, " *  *** Warning: duplicate drive letter 'M' detected in site stanzas:\n"
                         " *      mysite (drive letter will be assigned to this site)\n"
                         " *      second\n"))
      << r.err;
  EXPECT_TRUE(has(o, "ONE\n"));
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "cmd=set columns=50\\n"), 1) << "columns below 50 give 50";
  EXPECT_EQ(countLines(j, "cmd=set promptlen=1024\\n"), 1);
  EXPECT_EQ(countLines(j, "cmd=set PS1=\"ozu> \"\\n"), 1) << "the private file wins";
  EXPECT_EQ(countLines(j, "cmd=set cos = auto\\n"), 1);
}

TEST_F(OzuRc, SiteByNameSuppliesHostPortAndPrincipal)
{
  OzuResult r = runOzu(gw, {"-P", "-s", "MSITE", "lssites -a -s msite; showcon"});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string &o = r.out;
  EXPECT_TRUE(has(o, "Site, Logical Drive....msite, \"M:\"\n    Alias sitenames\n      mysite\n"))
      << o;
  EXPECT_TRUE(has(o, "QUOR Site ID: 7\n"));
  EXPECT_TRUE(has(o, "   HostName ................ 127.0.0.1\n   HostIP .................. 127.0.0.1"))
      << o;
  EXPECT_FALSE(has(o, "otherhost")) << "the private host list replaced the global one";
  EXPECT_TRUE(has(o, "   Site Default: [none]\n")) << o;
  EXPECT_TRUE(has(o, "   Login Name ................ alice\n   Auth method count ......... 1\n"
                     "   Auth Method Types ......... combo\n"))
      << o;
  EXPECT_TRUE(has(o, "->M:   1 127.0.0.1")) << o;
}

TEST_F(OzuRc, SiteByHostAndLssitesWithoutOptions)
{
  // The port after the host is dropped: the site stanza's port applies.
  OzuResult r =
      runOzu(gw, {"-P", "-h", "127.0.0.1/2", "lssites; lssites z: b; lssites -h -s second"});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string &o = r.out;
  EXPECT_TRUE(has(o, "Site, Logical Drive....mysite, \"M:\"\n")) << o;
  EXPECT_TRUE(has(o, "Site, Logical Drive....second, \"?:\"\n")) << "its duplicate letter is gone";
  EXPECT_TRUE(has(o, "*** Not a logical drive: b\n"));
  EXPECT_TRUE(has(o, "(You might try using the \"lssites\" command\n"));
  EXPECT_TRUE(has(o, "QELAPI Server Hosts\n      HostName: elsewhere\n")) << o;
}

// The pair kept in the store is read after the local pair, through the
// gateway: the site's file, then the user's in the storage home. Each may
// set only the keys its place allows, a later file overrides an earlier
// one, and a bad stanza header ends the reading of its file alone.
TEST_F(OzuRc, StorageFilesAfterTheLocalOnes)
{
  std::string root = gw.rootDir();
  mkdir((root + "/var").c_str(), 0755);
  mkdir((root + "/var/adm").c_str(), 0755);
  mkdir((root + "/var/adm/config").c_str(), 0755);
  writeFile(gw, root + "/var/adm/config/ozurc",
            "# the site's defaults, kept in the store\n"
            "columns 77\n"
            "lines 33\n"
            "PS1 'store> '\n"
            "promptdirlen 12\n"
            "copies 9\n"
            "Colour blue\n"
            "drive q:\n"
            "umask\n"
            "nologin_path /store/nologin\n"
            "storesite:\n"
            "  cos 5\n"
            "  host elsewhere.example\n");
  writeFile(gw, root + "/home/alice/.ozurc",
            "PS1 'mine> '\n"
            "promptlen 200\n"
            "nologin_path /mine/nologin\n"
            "enable_expiration on\n"
            "x,global:\n"
            "lines 44\n");
  // A global method list that the stanza from the store inherits without
  // defining the method.
  writeFile(gw, ".ozurc", "PS1 = 'ozu> '\nauthmethod combo\nmysite:\n  host 127.0.0.1\n");
  OzuResult r = runOzu(gw, {"-P", "-d", "5", "lssites -s storesite"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string all = r.out + r.err;
  EXPECT_TRUE(has(all, "*** Warning: in QUOR-resident file `/var/adm/config/ozurc' - bad <copies> "
                       "parameter `9'\n"))
      << all;
  EXPECT_TRUE(has(all, "/debug/ignoring unknown option 'Colour' on line 7 of QUOR file "
                       "/var/adm/config/ozurc\n"))
      << all;
  EXPECT_TRUE(has(all, "Error in /var/adm/config/ozurc, line 9: 'umask' - missing value\n"));
  EXPECT_TRUE(has(all, "*** getStanzaNames: error in QUOR-resident file /home/alice/.ozurc, "
                       "line 5\n <global> stanza line may not contain alias stanza names\n"))
      << all;
  EXPECT_TRUE(has(r.err, " *  *** Warning: default auth method [combo] for site stanza 'storesite' "
                         "was not found in\n"))
      << r.err;
  size_t local = r.err.find("[After reading local OZURC file(s)]\n");
  size_t stored = r.err.find("[After reading QUOR-resident OZURC file(s)]\n");
  ASSERT_NE(local, std::string::npos) << r.err;
  ASSERT_NE(stored, std::string::npos) << r.err;
  EXPECT_LT(local, stored) << "the local pair first";
  const std::string dump = r.err.substr(stored);
  EXPECT_TRUE(has(dump, "default drive...................... M\n"))
      << "drive is local-only: the chosen site's letter stays";
  EXPECT_TRUE(has(dump, "<no-login> path................... /store/nologin\n"))
      << "the site's file may set it, the user's may not";
  EXPECT_TRUE(has(dump, "enable file expiration ............ no\n"));
  EXPECT_TRUE(has(dump, "Prompt string..................... mine> \n")) << "the user's file last";
  EXPECT_TRUE(has(all, "Site, Logical Drive....storesite,")) << all;
  EXPECT_FALSE(has(all, "HostName: elsewhere.example")) << "host is local-only";
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "cmd=set columns=77\\n"), 1) << "the store's file after the local ones";
  EXPECT_EQ(countLines(j, "cmd=set lines=33\\n"), 1) << "the line after the bad header is not read";
  EXPECT_EQ(countLines(j, "cmd=set PS1=\"mine> \"\\n"), 1);
  EXPECT_EQ(countLines(j, "cmd=set promptdirlen=12\\n"), 1);
  EXPECT_EQ(countLines(j, "cmd=set promptlen=200\\n"), 1);
}

// The site's file in the store may name the no-login file; the shell then
// waits on it like on any other. OZU_NOLOGIN_FILE still has the last word.
TEST_F(OzuRc, NoLoginPathFromTheStoreYieldsToTheVariable)
{
  std::string root = gw.rootDir();
  for (const char *d : {"/var", "/var/adm", "/var/adm/config"})
    mkdir((root + d).c_str(), 0755);
  std::string closed = gw.dir() + "/store-closed";
  writeFile(gw, closed, "closed by the site\n");
  writeFile(gw, root + "/var/adm/config/ozurc", "nologin_path " + closed + "\n");

  OzuResult r = runOzu(gw, {"-P", "one"}, "", {"OZU_NOLOGIN_FILE=" + gw.dir() + "/none"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "ONE\n")) << r.out;
  EXPECT_FALSE(has(r.out + r.err, "closed by the site")) << r.out << r.err;

  auto p = startOzuOnPty(gw, {}, {"TERM=vt100"});
  ASSERT_TRUE(p->waitFor("closed by the site")) << p->screen;
  ASSERT_EQ(unlink(closed.c_str()), 0);
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("quit\n");
  EXPECT_EQ(p->finish(), 0) << p->screen;
}

}  // namespace
