// ozu against a gateway that lies, and a local tree that changed under a
// recursive get: names a listing gives are untrusted input. A recursive
// get writes nothing outside the directory it was asked to fill, whatever
// a listing calls an entry ("../../x", an absolute path, "../.."), and
// never descends or writes through a symbolic link it finds in that tree;
// a stored name with control bytes never reaches the terminal raw. The
// real ozu against gwsim, in the storage namespace and on the gateway's
// own file system (lfx).
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"
#include "test_data.h"

namespace {

const std::vector<std::string> kWaits = {"QUOR_TEST_TIMESCALE=20"};

// Where alice's files lie on the host, for either kind of gateway.
struct Side {
  bool lfx;
  std::string home;  // alice's home directory on the host
};

GwsimConfig gatewayConfig(bool lfx)
{
  GwsimConfig c = aliceConfig();
  if (lfx)
    c.section("Lfx").set("Root", "@DIR@/lfx").set("AcceptMs", 3000).set("IdleMs", 5000);
  return c;
}

Side sideOf(const GwsimFixture& gw, bool lfx)
{
  Side s{lfx, lfx ? gw.dir() + "/lfx/home/alice" : gw.rootDir() + "/home/alice"};
  mkdir((s.home.substr(0, s.home.rfind('/'))).c_str(), 0755);
  mkdir(s.home.c_str(), 0755);
  return s;
}

void makeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

void makeFile(const std::string& path, const std::string& data)
{
  std::ofstream(path, std::ios::binary) << data;
  chmod(path.c_str(), 0644);
}

void makeLink(const std::string& path, const std::string& text)
{
  ASSERT_EQ(symlink(text.c_str(), path.c_str()), 0) << path;
}

// Every path below dir (links not followed), relative to it.
void collect(const std::string& dir, const std::string& rel, std::set<std::string>* out)
{
  DIR* d = opendir((dir + rel).c_str());
  if (d == nullptr)
    return;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
      continue;
    std::string r = rel + "/" + e->d_name;
    out->insert(r);
    struct stat st;
    if (lstat((dir + r).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      collect(dir, r, out);
  }
  closedir(d);
}

std::set<std::string> below(const std::string& dir)
{
  std::set<std::string> all;
  collect(dir, "", &all);
  return all;
}

// The paths of after that were not in before and do not lie under inside.
std::string outsiders(const std::set<std::string>& before, const std::set<std::string>& after,
                      const std::string& inside)
{
  std::string bad;
  for (const std::string& p : after)
    if (!before.count(p) && p != inside && p.compare(0, inside.size() + 1, inside + "/") != 0)
      bad += p + "\n";
  return bad;
}

// The start of what a run said: a walk gone astray says a lot.
std::string head(const OzuResult& r)
{
  std::string all = r.out + r.err;
  return all.size() > 3000 ? all.substr(0, 3000) + "..." : all;
}

bool isLink(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool isDir(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// A listing that names a directory "../../x", an absolute path or "../..",
// or a file "../../g", makes get -R report each entry and skip it: nothing
// appears outside the target, the honest entries still come, and the
// command fails.
TEST(OzuHostileGateway, ListedNamesNeverLeaveTheTarget)
{
  for (bool lfx : {false, true}) {
    SCOPED_TRACE(lfx ? "lfx" : "storage");
    GwsimConfig c = gatewayConfig(lfx);
    c.fault("ListAs", "/home/alice/tree/up ../../x");
    c.fault("ListAs", "/home/alice/tree/abs @DIR@/local/abs");
    c.fault("ListAs", "/home/alice/tree/loop ../..");
    c.fault("ListAs", "/home/alice/tree/g ../../g");
    GwsimFixture gw(c.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    const std::string absName = gw.dir() + "/local/abs";
    Side s = sideOf(gw, lfx);
    const std::string tree = s.home + "/tree";
    makeDir(tree);
    for (const char* d : {"up", "abs", "loop", "ok"}) {
      makeDir(tree + "/" + d);
      makeFile(tree + "/" + d + "/f", std::string("in ") + d);
    }
    makeFile(tree + "/g", "listed as ../../g");
    // What the lying names lead to on the gateway's side, so that a client
    // that follows them has something to write.
    makeDir(s.home.substr(0, s.home.rfind('/')) + "/x");
    makeFile(s.home.substr(0, s.home.rfind('/')) + "/x/f", "outside");
    makeFile(s.home.substr(0, s.home.rfind('/')) + "/g", "outside");
    ozuHome(gw);
    const std::string local = gw.dir() + "/local";
    makeDir(local);
    makeDir(local + "/a");
    makeDir(local + "/a/b");
    std::set<std::string> before = below(local);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"lcd " + local + "/a/b; get -R tree"}), "", kWaits);
    const std::string all = r.out + r.err, shown = head(r);
    EXPECT_EQ(outsiders(before, below(local), "/a/b/tree"), "") << shown;
    EXPECT_EQ(readFile(local + "/a/b/tree/ok/f"), "in ok") << shown;
    for (const std::string& name : {std::string("../../x"), absName, std::string("../.."), std::string("../../g")})
      EXPECT_NE(all.find("illegal entry name `" + name + "'"), std::string::npos) << name << "\n" << shown;
    EXPECT_EQ(r.status, 72) << shown;
  }
}

// A listing reply with more entries than were asked for (three more, in
// batches of 10, both in the storage namespace and on the gateway's own
// file system): a wildcard (ls, rm -R) and a walk (get -R) fail and say in
// one line that the reply could not be read, instead of acting on all but
// the entries the reply had too many (the next request starts after them).
// No library trace reaches the terminal, and the directory descriptor that
// went with the broken session is not closed on the new one.
TEST(OzuHostileGateway, OverfullListingFailsTheCommand)
{
  // The local target's place is known once the gateway's folder is.
  const std::vector<std::string> commands = {"ls -1 d/f*", "get -R d", "rm -R d/f*"};
  for (bool lfx : {false, true}) {
    for (const std::string& command : commands) {
      SCOPED_TRACE(std::string(lfx ? "lfx: " : "storage: ") + command);
      GwsimConfig c = gatewayConfig(lfx);
      c.fault("Overfill", lfx ? "0x1600 0x020A * 3" : "0x0500 0x1201 * 3");
      // rm removes in the storage namespace what the wildcard found, also
      // on an lfx connection: the names are there too, alice's.
      c.dir("/home/alice/d").set("Uid", 1001);
      for (int i = 1; i <= 40; i++)
        c.file("/home/alice/d/f" + std::to_string(i)).set("Data", "x").set("Uid", 1001);
      GwsimFixture gw(c.text());
      ASSERT_TRUE(gw.running()) << gw.stderrText();
      std::vector<std::string> trees = {gw.rootDir() + "/home/alice/d"};
      if (lfx) {
        trees.push_back(sideOf(gw, true).home + "/d");
        makeDir(trees.back());
        for (int i = 1; i <= 40; i++)
          makeFile(trees.back() + "/f" + std::to_string(i), "x");
      }
      ozuHome(gw);
      writeFile(gw, ".ozurc", "max_readdir = 10\n");
      const std::string local = gw.dir() + "/local";
      makeDir(local);
      OzuResult r = runOzu(gw, ozuArgs(gw, {"lcd " + local + "; " + command}), "", kWaits);
      const std::string all = r.out + r.err, shown = head(r);
      EXPECT_EQ(r.status, 72) << shown;
      EXPECT_EQ(countText(all, "The gateway's reply could not be read"), 1) << shown;
      EXPECT_EQ(all.find("Function:"), std::string::npos) << shown;
      EXPECT_EQ(all.find(".cpp"), std::string::npos) << shown;
      EXPECT_EQ(all.find("Bad file number"), std::string::npos) << shown;
      // Nothing was acted on: no name listed, fetched or removed.
      EXPECT_EQ(all.find("f17"), std::string::npos) << shown;
      EXPECT_EQ(below(local).count("/d/f1"), 0u) << shown;
      for (const std::string& tree : trees)
        EXPECT_EQ(below(tree).size(), 40u) << tree << "\n" << shown;
    }
  }
}

// find and ls -R read each directory themselves: an entry listed as
// "../victim" (a directory beside the tree) or as "../h" (the tree's own
// path again, which the gateway resolves back to the tree) is reported
// and skipped. Nothing outside the tree is printed or asked for, and no
// loop runs down to a path too long.
TEST(OzuHostileGateway, FindAndRecursiveLsNeverLeaveTheTree)
{
  GwsimConfig c = gatewayConfig(false);
  c.fault("ListAs", "/home/alice/tree/v ../victim");
  c.fault("ListAs", "/home/alice/h/x ../h");
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  Side s = sideOf(gw, false);
  for (const char* d : {"/tree", "/tree/v", "/tree/ok", "/victim", "/h", "/h/x"})
    makeDir(s.home + d);
  makeFile(s.home + "/tree/v/in", "v");
  makeFile(s.home + "/tree/ok/f", "f");
  makeFile(s.home + "/victim/secret", "beside the tree");
  makeFile(s.home + "/h/keep", "k");
  ozuHome(gw);
  const struct {
    const char* command;
    const char* shown;    // what the tree holds, as the command shows it
    const char* skipped;  // the name reported
  } cases[] = {
      {"find tree", "/home/alice/tree/ok/\n/home/alice/tree/ok/f\n", "../victim"},
      {"find h", "/home/alice/h/keep\n", "../h"},
      {"ls -aR tree", "\ntree/ok:\n./   ../  f    \n", "../victim"},
      {"ls -aR h", "\nh:\n./     ../    keep   \n", "../h"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    OzuResult r = runOzu(gw, ozuArgs(gw, {k.command}), "", kWaits);
    const std::string all = r.out + r.err, shown = head(r);
    EXPECT_NE(all.find(k.shown), std::string::npos) << shown;
    EXPECT_EQ(countText(all, std::string("illegal entry name `") + k.skipped + "'"), 1) << shown;
    EXPECT_EQ(all.find("secret"), std::string::npos) << shown;
    EXPECT_EQ(all.find("/../"), std::string::npos) << shown;
    EXPECT_LT(all.size(), 1500u) << shown;
    EXPECT_EQ(r.status, 72) << shown;
  }
  EXPECT_EQ(countLines(gw.journalLines(), "/../"), 0) << "nothing outside the tree was asked for";
  EXPECT_EQ(countLines(gw.journalLines(), "path=", "victim"), 0);
}

// A link the tree holds where a directory or a file is now to go is
// replaced, never followed: after a get -R -h fetched tree/lnk and tree/g
// as links to a directory and a file beside the tree, the gateway's lnk
// became a directory and its g a file; the next get -R -h fills the tree
// and leaves what the links pointed to as it was.
TEST(OzuHostileGateway, ChangedTreeNeverWritesThroughALink)
{
  for (bool lfx : {false, true}) {
    SCOPED_TRACE(lfx ? "lfx" : "storage");
    GwsimFixture gw(gatewayConfig(lfx).text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    Side s = sideOf(gw, lfx);
    const std::string tree = s.home + "/tree";
    makeDir(tree);
    makeLink(tree + "/lnk", "../outside");
    makeLink(tree + "/g", "../outside/g");
    ozuHome(gw);
    const std::string local = gw.dir() + "/local";
    makeDir(local);
    makeDir(local + "/outside");
    makeFile(local + "/outside/g", "kept");
    const std::string cmd = "lcd " + local + "; get -R -h tree";
    OzuResult r = runOzu(gw, ozuArgs(gw, {cmd}), "", kWaits);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(isLink(local + "/tree/lnk") && isLink(local + "/tree/g")) << r.out << r.err;

    ASSERT_EQ(unlink((tree + "/lnk").c_str()), 0);
    ASSERT_EQ(unlink((tree + "/g").c_str()), 0);
    makeDir(tree + "/lnk");
    makeFile(tree + "/lnk/f", "now a directory");
    makeFile(tree + "/g", "now a file");
    r = runOzu(gw, ozuArgs(gw, {cmd}), "", kWaits);
    std::string all = head(r);
    EXPECT_EQ(below(local + "/outside"), std::set<std::string>{"/g"}) << all;
    EXPECT_EQ(readFile(local + "/outside/g"), "kept") << all;
    EXPECT_TRUE(isDir(local + "/tree/lnk")) << all;
    EXPECT_EQ(readFile(local + "/tree/lnk/f"), "now a directory") << all;
    EXPECT_FALSE(isLink(local + "/tree/g")) << all;
    EXPECT_EQ(readFile(local + "/tree/g"), "now a file") << all;
    EXPECT_EQ(r.status, 0) << all;
  }
}

// The top of the tree too: after a get -R -h made the local top as a link
// (the stored top was one), the gateway's top became a directory; the next
// get -R -h replaces the link with a directory, as tar and rsync do, and
// leaves what the link pointed to as it was.
TEST(OzuHostileGateway, LinkAtTheTopOfTheTreeIsReplaced)
{
  for (bool lfx : {false, true}) {
    SCOPED_TRACE(lfx ? "lfx" : "storage");
    GwsimFixture gw(gatewayConfig(lfx).text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    Side s = sideOf(gw, lfx);
    makeLink(s.home + "/top", "outside");
    makeDir(s.home + "/outside");
    ozuHome(gw);
    const std::string local = gw.dir() + "/local";
    makeDir(local);
    makeDir(local + "/outside");
    makeFile(local + "/outside/f", "kept");
    const std::string cmd = "lcd " + local + "; get -R -h top";
    OzuResult r = runOzu(gw, ozuArgs(gw, {cmd}), "", kWaits);
    ASSERT_TRUE(isLink(local + "/top")) << r.out << r.err;

    ASSERT_EQ(unlink((s.home + "/top").c_str()), 0);
    makeDir(s.home + "/top");
    makeFile(s.home + "/top/f", "now a directory");
    r = runOzu(gw, ozuArgs(gw, {cmd}), "", kWaits);
    std::string all = head(r);
    EXPECT_EQ(readFile(local + "/outside/f"), "kept") << all;
    EXPECT_EQ(below(local + "/outside"), std::set<std::string>{"/f"}) << all;
    EXPECT_TRUE(isDir(local + "/top")) << all;
    EXPECT_EQ(readFile(local + "/top/f"), "now a directory") << all;
    EXPECT_EQ(r.status, 0) << all;
  }
}

// A listing that names lnk twice, a link and then a directory, makes the
// link; the "directory" is a link when looked at and is not entered (the
// gateway would walk the directory it names): what the link points to
// beside the tree gets nothing, and the skip is an error.
TEST(OzuHostileGateway, NameListedTwiceNeverWritesThroughALink)
{
  for (bool lfx : {false, true}) {
    SCOPED_TRACE(lfx ? "lfx" : "storage");
    GwsimConfig c = gatewayConfig(lfx);
    c.fault("ListAs", "/home/alice/tree/zz lnk");
    GwsimFixture gw(c.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    Side s = sideOf(gw, lfx);
    const std::string tree = s.home + "/tree";
    makeDir(tree);
    makeLink(tree + "/lnk", "../outside");
    makeDir(tree + "/zz");
    // The gateway walks tree/lnk as the directory its link names.
    makeDir(s.home + "/outside");
    makeFile(s.home + "/outside/f", "through the link");
    ozuHome(gw);
    const std::string local = gw.dir() + "/local";
    makeDir(local);
    makeDir(local + "/outside");
    OzuResult r = runOzu(gw, ozuArgs(gw, {"lcd " + local + "; get -R -h tree"}), "", kWaits);
    std::string all = head(r);
    EXPECT_EQ(below(local + "/outside"), std::set<std::string>{}) << all;
    EXPECT_TRUE(isLink(local + "/tree/lnk")) << all;
    EXPECT_NE(all.find("Not a directory"), std::string::npos) << all;
    EXPECT_NE(r.status, 0) << all;
  }
}

// Text others chose shows escaped, as listings show a stored name, in every
// line that holds it: a stored name with control bytes (an escape sequence,
// a newline) in the transfer lines of get, mget, get -R and cp, what rm,
// mkdir, rmdir, mv -v, rename, migrate, crename and the digests report
// doing, and the warnings and errors about it (a piece past its end, the
// failing pipe command it was for, over lfx too); and what the gateway keeps
// for its users: an annotation, user, group and account names, classes of
// service and their lists, volume labels. No raw byte reaches the terminal.
TEST(OzuHostileGateway, StoredNamesShowEscapedInTransferLinesAndMessages)
{
  GwsimConfig c = gatewayConfig(false);
  // What chcos needs.
  c.cos(1).set("Name", "small").set("MinFileSize", 0).set("MaxFileSize", 1048576).set("Subsystems", "1");
  c.section("Subsystems").child("1").set("COSChangeThreadCount", 2);
  // Names the gateway keeps, each with an escape sequence.
  c.cos(2).set("Name", "w\x1b[5mide").flag("no-auto");
  c.section("COSLists").set("f\x1b[31mast", "1 2");
  c.group("st\x1b[31maff", 100);
  c.user("m\x1b[7mallory", "pw").set("Uid", 1002).set("Gid", 100).set("Home", "/m\x1b[7missing");
  c.account("re\x1b[1mse", 7);
  c.user("alice").set("Accounts", 7).set("Groups", 100);
  c.file("/home/alice/noted")
      .set("Data", "n")
      .set("Uid", 1002)
      .set("Gid", 100)
      .set("Account", 7)
      .set("Comment", "x\x1b[2Jy\x07");
  c.file("/home/alice/taped").set("Size", 10).set("Tape", "VOL001:17:V\x1b[7mX");
  // Refusals that name a stored file: its family, its mode.
  c.fault("Error", "0x0500 0x0604 * -22 /home/alice/*fam*");
  c.fault("Error", "0x0500 0x0304 * -22 /home/alice/*r0n*");
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  Side s = sideOf(gw, false);
  makeFile(s.home + "/e\x1b[31mred", "red");
  makeDir(s.home + "/t");
  makeFile(s.home + "/t/n\nx", "newline");
  makeDir(s.home + "/d");
  ASSERT_EQ(chown((s.home + "/d").c_str(), 1001, 100), 0);
  makeDir(s.home + "/ro");
  makeFile(s.home + "/ro/c\x1b[31mh", "not alice's");
  makeFile(s.home + "/r\x1b[31mm", "rm");
  makeFile(s.home + "/m\x1b[31mv", "mv");
  makeDir(s.home + "/x\x1b[31mdir");
  makeFile(s.home + "/x\x1b[31mdir/in", "in");
  makeFile(s.home + "/g\x1b[31mm", "g");
  ASSERT_EQ(chown((s.home + "/g\x1b[31mm").c_str(), 1001, 100), 0);
  for (const char* name : {"/cn\x1b[1mew", "/co\x1b[1mld", "/h\x1b[1mash"}) {
    makeFile(s.home + name, "same size");
    ASSERT_EQ(chown((s.home + name).c_str(), 1001, 100), 0);
  }
  // Written long ago: its digest is older than a touch.
  const struct timeval longAgo[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(utimes((s.home + "/h\x1b[1mash").c_str(), longAgo), 0);
  ozuHome(gw);
  const std::string local = gw.dir() + "/local";
  makeDir(local);
  makeFile(local + "/p\x1bq", "put");
  makeFile(local + "/r0n\x1b[1my", "read only");
  makeDir(local + "/ldir");
  makeLink(local + "/l\x1b[1mnk", "ldir");
  ASSERT_EQ(chmod((local + "/r0n\x1b[1my").c_str(), 0444), 0);
  const struct {
    std::string command;
    std::vector<std::string> says;
  } cases[] = {
      {"get e*", {"get  '" + local + "/e\\033[31mred' : 'A:/home/alice/e\\033[31mred'"}},
      {"mget e*", {"mget  '" + local + "/e\\033[31mred' : 'A:/home/alice/e\\033[31mred'"}},
      {"get -R t", {"get  '" + local + "/t/n\\nx' : 'A:/home/alice/t/n\\nx'"}},
      {"cp e* d", {"cp  'A:/home/alice/e\\033[31mred' to 'A:/home/alice/d/e\\033[31mred'"}},
      {"put p*", {"put  'p\\033q' : 'A:/home/alice/p\\033q'"}},
      {"put nope\x1bx", {"*** no such file: nope\\033x"}},
      {"put l\x1b[1mnk", {"*** Warning: `l\\033[1mnk' is a link to a directory - ignored unless -R is specified"}},
      {"cput \"|true\" : cp\x1b[1mut", {"Will not write to /home/alice/cp\\033[1mut"}},
      {"set family_id=5; put p\x1bq : fam\x1b[1mput",
       {"*** Error -22 trying to set file family ID 5 for file </home/alice/fam\\033[1mput>"}},
      {"set family_id=5; cp e* fam\x1b[1mcp",
       {"*** Error -22 trying to set file family ID 5 for file </home/alice/fam\\033[1mcp>"}},
      {"firewall -on; put r0n*", {"*** Error removing <write> permission on dest. file /home/alice/r0n\\033[1my"}},
      // alice may not write in ro.
      {"cp e* ro",
       {"/home/alice/ro/e\\033[31mred",
        "*** cp: Error -1 on transfer. A:/home/alice/e\\033[31mred to A:/home/alice/ro/e\\033[31mred"}},
      {"get nope\x1bx", {"*** no such QUOR file: nope\\033x"}},
      // A piece past the stored file's end, cut or refused.
      {"get -O 0:0:9 e*",
       {"*** warning:[/home/alice/e\\033[31mred] partial xfer (offset+length) exceeds QUOR file size - truncated"}},
      {"get -O 9:0:1 e*", {"*** get: Attempt to position beyond EOF - file=/home/alice/e\\033[31mred"}},
      // A pipe's command that fails, and the stored file it was for.
      {"put \"|exit 3 #\x1b[1m\" : pi\x1b[1mpe",
       {"*** put: input command 'exit 3 #\\033[1m' exited with status 3 - /home/alice/pi\\033[1mpe not stored"}},
      {"get \"|cat >/dev/null; exit 4 #\x1b[1m\" : e*",
       {"*** get: output command 'cat >/dev/null; exit 4 #\\033[1m' exited with status 4"}},
      {"rm nope\x1bx", {"/home/alice/nope\\033x"}},
      {"rm r*", {"rm: /home/alice/r\\033[31mm ("}},
      {"mkdir k\x1b[31md", {"mkdir: /home/alice/k\\033[31md"}},
      {"rmdir k\x1b[31md", {"rmdir: /home/alice/k\\033[31md"}},
      {"rmdir x\x1b[31mdir", {"*** Directory not empty: /home/alice/x\\033[31mdir"}},
      {"rm x\x1b[31mdir", {"*** Warning: `/home/alice/x\\033[31mdir' is a directory - ignored"}},
      {"mv -v m* w\x1b" "q", {"mv: /home/alice/m\\033[31mv to /home/alice/w\\033q"}},
      {"rename w* v\x1b" "q", {"rename: /home/alice/w\\033q to /home/alice/v\\033q"}},
      {"ln -s e* d", {"*** /home/alice/d/e\\033[31mred already exists"}},
      {"touch ro/n\x1b[7mew", {"cannot create file ro/n\\033[7mew"}},
      {"touch x\x1b[31mdir", {"*** Warning: `x\\033[31mdir' is a directory - skipped"}},
      {"chmod 600 ro/c*", {"*** quor_Chmod error -1 for `/home/alice/ro/c\\033[31mh'"}},
      {"stage x\x1b[31mdir", {"*** Warning: `/home/alice/x\\033[31mdir' is a directory - skipped"}},
      {"chcos -N 1 x\x1b[31mdir", {"*** Warning: `/home/alice/x\\033[31mdir' is a directory - skipped"}},
      {"migrate x\x1b[31mdir", {"*** Warning: /home/alice/x\\033[31mdir is a directory - skipped"}},
      {"migrate g*", {"/home/alice/g\\033[31mm: migrated 1 bytes"}},
      {"purge g*", {"/home/alice/g\\033[31mm: purged 1 bytes"}},
      {"crename -d cn* co*",
       {"Rename /home/alice/co\\033[1mld to /home/alice/co\\033[1mld~...",
        "Rename /home/alice/cn\\033[1mew to /home/alice/co\\033[1mld...", "Destroying /home/alice/co\\033[1mld~"}},
      {"hashcreate h*", {") /home/alice/h\\033[1mash\n"}},
      {"hashverify h*", {"/home/alice/h\\033[1mash: ("}},
      {"touch h*; hashverify h*", {"Digest timestamp [946684800] < last write time ("}},
      // Not alice's.
      {"hashcreate e*", {"returned error -1  QUOR file: /home/alice/e\\033[31mred"}},
      {"cd x\x1b[31mdir; showcon", {"pwd0: /home/alice/x\\033[31mdir\n"}},
      // What the gateway keeps for its users.
      {"ls -A noted", {"\nAnnotation: x\\033[2Jy\\a\n"}},
      {"dump noted", {"[x\\033[2Jy\\a]"}},
      {"ls -l noted", {" m\\033[7mallory  st\\033[31maff "}},
      {"ls -U noted", {" re\\033[1mse "}},
      {"ls -V taped", {"V\\033[7mX"}},
      {"ls -P taped", {"\tV\\033[7mX\t"}},
      {"lscos", {" w\\033[5mide "}},
      {"lscos -n", {"\n   f\\033[31mast\n"}},
      {"id", {"gid=100(st\\033[31maff)"}},
      {"id 1002", {"1002(m\\033[7mallory)"}},
      {"groups", {"100: st\\033[31maff"}},
      {"newgrp", {"Current group is: 100(st\\033[31maff)"}},
      {"newacct", {"Current account is: 7(re\\033[1mse)", "00000007[re\\033[1mse]"}},
      {"su nob\x1b[1mody", {"Error looking up UID for 'nob\\033[1mody'"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"-q", "lcd " + local + "; " + k.command}), "", kWaits);
    const std::string all = r.out + r.err;
    for (const std::string& line : k.says)
      EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
    EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
    EXPECT_EQ(all.find("n\nx"), std::string::npos) << all;
  }
  EXPECT_EQ(readFile(local + "/e\x1b[31mred"), "red");
  EXPECT_EQ(readFile(local + "/t/n\nx"), "newline");
  EXPECT_EQ(readFile(s.home + "/d/e\x1b[31mred"), "red");
  EXPECT_EQ(readFile(s.home + "/v\x1b" "q"), "mv");

  // The log-in banner names alice's account.
  OzuResult r = runOzu(gw, ozuArgs(gw, {"pwd"}), "", kWaits);
  EXPECT_NE(r.err.find("(re\\033[1mse) "), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos) << r.out << r.err;
  // A user the gateway names with an escape sequence, whose home directory
  // is not there, asking for an account and a group it does not know, at
  // start-up and with open.
  const std::string mallory = "m\x1b[7mallory";
  ozuHome(gw, mallory, "pw");
  const std::string open =
      "open -q -a nope -g nog -h 127.0.0.1 -p " + std::to_string(gw.port()) + " -l " + mallory;
  r = runOzu(gw, ozuArgs(gw, {"-a", "nope", "-g", "nog", "whoami; id; " + open}, mallory), "", kWaits);
  const std::string all = r.out + r.err;
  EXPECT_NE(all.find("Username: m\\033[7mallory "), std::string::npos) << all;
  EXPECT_NE(all.find("\nm\\033[7mallory\n"), std::string::npos) << all;
  EXPECT_NE(all.find("uid=1002(m\\033[7mallory)"), std::string::npos) << all;
  EXPECT_EQ(countText(all, "*** quor_Chdir: No such file or directory [-2: QUOR_ENOENT] \n    /m\\033[7missing\n"), 2)
      << all;
  EXPECT_EQ(countText(all, "account name 'nope', user m\\033[7mallory uid 1002"), 2) << all;
  EXPECT_EQ(countText(all, "Group Name 'nog', user m\\033[7mallory uid 1002"), 2) << all;
  EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;

  // On the gateway's own file system (lfx): the transfer engine's own
  // messages name the stored file, and a piece past its end is refused.
  GwsimConfig lc = gatewayConfig(true);
  lc.section("Lfx").set("InlineShort", 1);
  GwsimFixture lgw(lc.text());
  ASSERT_TRUE(lgw.running()) << lgw.stderrText();
  Side ls = sideOf(lgw, true);
  makeFile(ls.home + "/e\x1b[31mred", "red");
  ozuHome(lgw);
  const std::string llocal = lgw.dir() + "/local";
  makeDir(llocal);
  const struct {
    std::string command;
    std::string says;
  } lfxCases[] = {
      {"get e*", " bytes of 3 came for /home/alice/e\\033[31mred"},
      {"get -O 9:0:1 e*", "*** get: Attempt to position beyond EOF - file=/home/alice/e\\033[31mred"},
  };
  for (const auto& k : lfxCases) {
    SCOPED_TRACE(k.command);
    r = runOzu(lgw, ozuArgs(lgw, {"-q", "lcd " + llocal + "; " + k.command}), "", kWaits);
    const std::string said = r.out + r.err;
    EXPECT_NE(said.find(k.says), std::string::npos) << k.says << "\n" << said;
    EXPECT_NE(r.status, 0) << said;
    EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
  }
}

// Wildcards over a gateway's listing: "." and ".." match no pattern, and
// an entry listed as "x/.." is reported and skipped, so neither get -R nor
// cp -r of the matches writes above the directory it fills. The root as a
// tree names no local directory: get -R / says so and writes nothing.
TEST(OzuHostileGateway, WildcardMatchesNeverLeaveTheTarget)
{
  for (bool lfx : {false, true}) {
    SCOPED_TRACE(lfx ? "lfx" : "storage");
    GwsimConfig c = gatewayConfig(lfx);
    c.fault("ListAs", "/home/alice/d/x x/..");
    GwsimFixture gw(c.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    Side s = sideOf(gw, lfx);
    makeDir(s.home + "/d");
    makeFile(s.home + "/d/payload", "payload");
    makeDir(s.home + "/d/x");
    makeFile(s.home + "/d/x/f", "in x");
    makeDir(s.home + "/d/.cfg");
    makeFile(s.home + "/d/.cfg/c", "dotted");
    makeDir(s.home + "/sib");
    makeFile(s.home + "/sib/secret", "beside d");
    makeDir(s.home + "/dst");
    makeDir(s.home + "/dst/inner");
    ASSERT_EQ(chown((s.home + "/dst/inner").c_str(), 1001, 100), 0);
    ozuHome(gw);
    const std::string local = gw.dir() + "/local";
    makeDir(local);
    makeDir(local + "/a");
    makeDir(local + "/a/b");
    const struct {
      std::string command;
      std::string says;
      std::string fetched;  // a file the command brings into a/b
    } cases[] = {
        {"get -R d/*", "illegal entry name `x/..'", "/payload"},
        {"get -R d/.*", "", "/.cfg/c"},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.command);
      std::set<std::string> before = below(local);
      OzuResult r = runOzu(gw, ozuArgs(gw, {"lcd " + local + "/a/b; " + k.command}), "", kWaits);
      const std::string shown = head(r);
      EXPECT_EQ(outsiders(before, below(local), "/a/b"), "") << shown;
      EXPECT_NE(readFile(local + "/a/b" + k.fetched), "") << shown;
      if (!k.says.empty()) {
        EXPECT_NE((r.out + r.err).find(k.says), std::string::npos) << shown;
      }
      EXPECT_EQ(r.status, k.says.empty() ? 0 : 72) << shown;
    }
    if (!lfx) {
      std::set<std::string> before = below(s.home);
      OzuResult r = runOzu(gw, ozuArgs(gw, {"cp -r d/* dst/inner"}), "", kWaits);
      EXPECT_EQ(outsiders(before, below(s.home), "/dst/inner"), "") << head(r);
      EXPECT_EQ(readFile(s.home + "/dst/inner/payload"), "payload") << head(r);
    }
  }
  // A user whose home is the root, on a gateway that holds one directory.
  GwsimConfig c = gatewayConfig(false);
  c.user("alice").set("Home", "/");
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  const std::string only = "ozu-root-tree-" + std::to_string(getpid());
  makeDir(gw.rootDir() + "/" + only);
  makeFile(gw.rootDir() + "/" + only + "/f", "at the root");
  ozuHome(gw);
  const std::string local = gw.dir() + "/local";
  makeDir(local);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"lcd " + local + "; get -R /"}), "", kWaits);
  const bool wroteRoot = access(("/" + only).c_str(), F_OK) == 0;
  if (wroteRoot)
    std::filesystem::remove_all("/" + only);
  EXPECT_FALSE(wroteRoot) << head(r);
  EXPECT_EQ(below(local), std::set<std::string>{}) << head(r);
  EXPECT_NE((r.out + r.err).find("creating local directory `/'"), std::string::npos) << head(r);
  EXPECT_NE(r.status, 0) << head(r);
}

// A link a get made, met again by a later name of the same command (a
// stored file of the same local name), is replaced by that file: what it
// points to outside the target is neither written nor made. A link that
// was there before the command is still written through, as always.
TEST(OzuHostileGateway, LinksAGetMadeAreNeverWrittenThrough)
{
  for (bool lfx : {false, true}) {
    for (bool victimThere : {true, false}) {
      SCOPED_TRACE(std::string(lfx ? "lfx" : "storage") + (victimThere ? ", victim there" : ", no victim"));
      GwsimFixture gw(gatewayConfig(lfx).text());
      ASSERT_TRUE(gw.running()) << gw.stderrText();
      Side s = sideOf(gw, lfx);
      const std::string victim = gw.dir() + "/victim";
      if (victimThere)
        makeFile(victim, "kept");
      makeDir(s.home + "/d1");
      makeLink(s.home + "/d1/x", victim);
      makeDir(s.home + "/d2");
      makeFile(s.home + "/d2/x", "remote data");
      ozuHome(gw);
      const std::string local = gw.dir() + "/local";
      makeDir(local);
      // lfx copies links whatever -h says.
      OzuResult r = runOzu(gw, ozuArgs(gw, {"lcd " + local + "; mget -h d1/* d2/*"}), "", kWaits);
      const std::string shown = head(r);
      if (victimThere) {
        EXPECT_EQ(readFile(victim), "kept") << shown;
      } else {
        EXPECT_NE(access(victim.c_str(), F_OK), 0) << shown;
      }
      EXPECT_FALSE(isLink(local + "/x")) << shown;
      EXPECT_EQ(readFile(local + "/x"), "remote data") << shown;
      EXPECT_EQ(r.status, 0) << shown;
    }
  }
}

// What the gateway writes for the terminal (its message of the day, its
// no-login file, a relayed command's listing, error and status lines, the
// messages and questions of a PAM log-in, the message to a user it turns
// away) and the names it keeps that reach a prompt or a status line (a
// working directory, a user su asks the password of) reach it with their
// lines, tabs and carriage returns but no other control byte: a screen
// clear or a window title shows escaped, as a name does.
TEST(OzuHostileGateway, GatewayTextReachesTheTerminalEscaped)
{
  GwsimConfig c = gatewayConfig(false);
  c.section("Motd").set("Text", "motd\x1b[2Jclear\tcol");
  c.section("Commands").block("esc")
      .set("Listing", "list\x1b[H\x07" "end\tx")
      .set("Error", "err\x1b[31mred")
      .set("Status", "stat\x1b[2Jus")
      .set("Delay", 50)
      .set("Exit", 0);
  c.dir("/var").set("Mode", "0755");
  c.dir("/var/adm").set("Mode", "0755");
  c.dir("/var/adm/config").set("Mode", "0755");
  GwsimBlock& pam = c.user("alice").child("Pam");
  pam.block("Batch")
      .set("Message", "4 We\x1b[2Jlcome")
      .set("Message", "1 Pa\x1b[8m\x07ss:")
      .set("Answer", "wonderland")
      .set("Message", "3 Ex\x1b[31mpires");
  // The home directory su finds not there.
  c.user("r\x1b[7moot", "rootpw").set("Uid", 0).set("Home", "/n\x1b[1mope");
  // The third listing (the directory below x*dir) finds it busy twice.
  c.fault("Busy", "0x0500 0x1201 3 2");
  c.user("carol", "pw").set("LoginFailed", -50220).set("UserMessage", "Go\x1b[2Jaway");
  c.file("/home/alice/tp\x1b[1mx").set("Size", 10).set("Tape", "VOL001:1").set("Uid", 1001);
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  Side side = sideOf(gw, false);
  makeDir(side.home + "/x\x1b[31mdir");
  ASSERT_EQ(chown((side.home + "/x\x1b[31mdir").c_str(), 1001, 100), 0);
  makeFile(side.home + "/x\x1b[31mdir/in", "in");
  ozuHome(gw);

  OzuResult r = runOzu(gw, ozuArgs(gw, {"esc"}), "", kWaits);
  const std::string all = r.out + r.err;
  EXPECT_EQ(r.status, 0) << all;
  EXPECT_NE(all.find("motd\\033[2Jclear\tcol"), std::string::npos) << all;
  EXPECT_NE(all.find("list\\033[H\\aend\tx"), std::string::npos) << all;
  EXPECT_NE(all.find("err\\033[31mred"), std::string::npos) << all;
  EXPECT_EQ(all.find_first_of("\x1b\x07"), std::string::npos) << all;

  // On a terminal: the status line and the gateway's no-login file (written
  // here: a configuration value ends at a ';'), a working directory and a
  // user in the prompt, paths on the status line, and the user su asks for
  // (its home directory not there, what su says at debug level 2, and the
  // directory su does not come back to, removed meanwhile).
  const std::string nologin = gw.rootDir() + "/var/adm/config/nologin";
  writeFile(gw, nologin, "closed\x1b]0;pwned\x07 till\x1b[2J noon\n");
  writeFile(gw, ".ozurc", "PS1 = '%L %W ozu> '\n");
  auto p = startOzuOnPty(gw, ozuArgs(gw, {}), {"TERM=vt100"});
  ASSERT_TRUE(p->waitFor("noon")) << p->screen;
  ASSERT_EQ(unlink(nologin.c_str()), 0);
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("esc\n");
  ASSERT_TRUE(p->waitFor("end")) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("ls x*dir/*\n");
  EXPECT_TRUE(p->waitFor("[directory x\\033[31mdir/ busy...waiting]")) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("cd x*dir\n");
  EXPECT_TRUE(p->waitFor("alice /home/alice/x\\033[31mdir ozu> ")) << p->screen;
  p->type("plock -s /home/alice/tp*\n");
  EXPECT_TRUE(p->waitFor("opening tape-resident file /home/alice/tp\\033[1mx")) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("debug 2; su\n");
  ASSERT_TRUE(p->waitFor("[r\\033[7moot]Password: ")) << p->screen;
  p->type("rootpw\n");
  EXPECT_TRUE(p->waitFor("changing to home directory '/n\\033[1mope'")) << p->screen;
  EXPECT_TRUE(p->waitFor("r\\033[7moot  ozu> ")) << p->screen;
  p->type("debug 0; whoami; showcon\n");
  EXPECT_TRUE(p->waitFor("\nr\\033[7moot\r\n")) << p->screen;
  EXPECT_TRUE(p->waitFor("HomeDir: /n\\033[1mope\r\n")) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  std::filesystem::remove_all(side.home + "/x\x1b[31mdir");
  // The first quit ends the su.
  p->type("quit\n");
  EXPECT_TRUE(p->waitFor("CD-ing back to previous directory: /home/alice/x\\033[31mdir")) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("quit\n");
  // The su's home directory and the one it came back to were not there.
  EXPECT_EQ(p->finish(), 72) << p->screen;
  const std::string raws[] = {"\x1b[2J", "\x1b]0;", "\x1b[31m", "\x1b[H", "\x07", "\x1b[1m", "\x1b[7m", "\x1b[8m"};
  std::string s = p->screen;
  EXPECT_NE(s.find("closed\\033]0;pwned\\a till\\033[2J noon"), std::string::npos) << s;
  EXPECT_NE(s.find("stat\\033[2Jus"), std::string::npos) << s;
  for (const std::string& raw : raws)
    EXPECT_EQ(s.find(raw), std::string::npos) << s;

  // A PAM log-in's message, question and error.
  p = startOzuOnPty(gw, ozuArgs(gw, {"-A", "pam"}), {"TERM=vt100"});
  ASSERT_TRUE(p->waitFor("We\\033[2Jlcome")) << p->screen;
  ASSERT_TRUE(p->waitFor("Pa\\033[8m\\ass:")) << p->screen;
  p->type("wonderland\n");
  EXPECT_TRUE(p->waitFor("Ex\\033[31mpires")) << p->screen;
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("quit\n");
  EXPECT_EQ(p->finish(), 0) << p->screen;
  s = p->screen;
  for (const std::string& raw : raws)
    EXPECT_EQ(s.find(raw), std::string::npos) << s;

  // The message to a user the gateway turns away.
  ozuHome(gw, "carol", "pw");
  r = runOzu(gw, ozuArgs(gw, {"pwd"}, "carol"), "", kWaits);
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Go\\033[2Jaway\n"), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos) << r.out << r.err;
}
