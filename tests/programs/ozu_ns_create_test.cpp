// ozu's own mkdir, rm, rmdir, mv, rename and ln end to end against gwsim:
// what each prints, its exit code, what the store holds afterwards and the
// unlink (FU) and rename (FR) records in the gateway log (whose journal
// shows a tab as "?").
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "event_wait.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"
#include "program_run.h"

namespace {

GwsimConfig storeConfig()
{
  GwsimConfig c = aliceConfig();
  c.dir("/m").set("Uid", 1001).set("Mode", "0755");
  return c;
}

struct NsCreate : public ::testing::Test {
  void start(GwsimConfig &c)
  {
    gw.reset(new GwsimFixture(c.text()));
    ASSERT_TRUE(gw->running()) << gw->stderrText();
    ozuHome(*gw);
  }
  OzuResult run(const std::string &commands)
  {
    OzuResult r = runOzu(*gw, ozuArgs(*gw, {commands}), "", {"TZ=UTC"});
    r.out = afterBanner(r.out + r.err);
    return r;
  }
  // "d" directory, "f" file, "l" link, "-" nothing, as the store holds it.
  std::string kind(const std::string &path)
  {
    struct stat st;
    if (lstat((gw->rootDir() + path).c_str(), &st) < 0)
      return "-";
    return S_ISDIR(st.st_mode) ? "d" : S_ISLNK(st.st_mode) ? "l" : "f";
  }
  std::string mode(const std::string &path)
  {
    std::string d = objectColumn(*gw, "mode", path);
    if (d.empty() || d.find_first_not_of("0123456789") != std::string::npos)
      return "?" + d;
    char buf[16];
    snprintf(buf, sizeof buf, "%04lo", std::stoul(d) & 07777);
    return buf;
  }
  std::vector<std::string> records(const char *type)
  {
    std::vector<std::string> out;
    for (const std::string &l : gw->journalLines())
      if (l.find(std::string("?") + type + "?") != std::string::npos)
        out.push_back(l);
    return out;
  }
  std::unique_ptr<GwsimFixture> gw;
};

TEST_F(NsCreate, MkdirModesParentsAndWhatExists)
{
  GwsimConfig c = storeConfig();
  c.dir("/m/old").set("Uid", 1001).set("Mode", "0711");
  c.file("/m/f").set("Uid", 1001).set("Data", "x");
  start(c);
  const struct {
    const char *command;
    int status;
    const char *output;  // the whole output after the banner
    std::vector<std::pair<const char *, const char *>> modes;
  } cases[] = {
      // /m/a/b gets the mode plus 0700, only the last is reported.
      {"mkdir -p -m 550 /m/a/b/c", 0, "mkdir: /m/a/b/c\n",
       {{"/m/a", "0750"}, {"/m/a/b", "0750"}, {"/m/a/b/c", "0550"}}},
      {"mkdir -m 17755 /m/five", 0, "mkdir: /m/five\n", {{"/m/five", "7755"}}},
      {"mkdir -m 9 /m/bad", 0, "*** Bad octal string ignored: 9\nmkdir: /m/bad\n", {}},
      // An existing directory: silent, untouched.
      {"mkdir -m 700 /m/old", 0, "", {{"/m/old", "0711"}}},
      {"mkdir /m/f", 72, "*** Path exists, but is not a directory: /m/f\n", {}},
      {"mkdir /m/none/x", 72, "quor_Mkdir", {}},
      {"mkdir -p /m/f/x", 72, "*** quor_Mkdir: Not a directory", {}},
      {"mkdir", 0, "Usage: mkd[ir] [-A annotation] [-m mode] [-p] path ...\n", {}},
  };
  for (const auto &k : cases) {
    OzuResult r = run(k.command);
    EXPECT_EQ(r.status, k.status) << k.command << "\n" << r.out;
    if (std::string(k.output).find('\n') != std::string::npos &&
        std::string(k.command) != "mkdir")
      EXPECT_EQ(r.out, k.output) << k.command;
    else
      EXPECT_NE(r.out.find(k.output), std::string::npos) << k.command << "\n" << r.out;
    for (const auto &m : k.modes)
      EXPECT_EQ(mode(m.first), m.second) << k.command << " " << m.first;
  }
  EXPECT_EQ(kind("/m/bad"), "d");
  EXPECT_EQ(kind("/m/none"), "-");
  EXPECT_EQ(kind("/m/f"), "f");
}

TEST_F(NsCreate, MkdirAnnotationExpandsEscapesAndSkipsExisting)
{
  GwsimConfig c = storeConfig();
  c.dir("/m/old").set("Uid", 1001).set("Mode", "0755");
  start(c);
  OzuResult r = run("mkdir -A 'x\\ty' /m/d /m/old; mkdir -A 'a\\qb' /m/e; mkdir -p -A top /m/p/q");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(objectColumn(*gw, "hex(comment)", "/m/d"), "780979") << "x, a real tab, y";
  EXPECT_EQ(objectColumn(*gw, "comment", "/m/e"), "a\\qb");
  EXPECT_EQ(objectColumn(*gw, "comment", "/m/old"), "");
  EXPECT_EQ(objectColumn(*gw, "comment", "/m/p/q"), "top");
  EXPECT_EQ(objectColumn(*gw, "comment", "/m/p"), "") << "intermediate directories stay bare";
}

TEST_F(NsCreate, RmAndRmdir)
{
  GwsimConfig c = storeConfig();
  c.file("/m/f").set("Uid", 1001).set("Data", "hello").set("Mtime", "1000000000");
  c.dir("/m/d").set("Uid", 1001);
  c.file("/m/d/x").set("Uid", 1001).set("Data", "xx");
  c.dir("/m/d/s").set("Uid", 1001);
  c.file("/m/d/s/y").set("Uid", 1001).set("Data", "yyy");
  c.dir("/m/full").set("Uid", 1001);
  c.file("/m/full/z").set("Uid", 1001).set("Data", "z");
  c.dir("/m/empty").set("Uid", 1001);
  start(c);
  const struct {
    const char *command;
    int status;
    const char *output;
    std::vector<std::pair<const char *, const char *>> after;
  } cases[] = {
      {"rm /m/d", 0, "*** Warning: `/m/d' is a directory - ignored\n", {{"/m/d/x", "f"}}},
      {"rmdir /m/full", 64, "*** Directory not empty: /m/full\n", {{"/m/full", "d"}}},
      {"rmdir /m/f", 0, "*** Warning: `/m/f' is not a directory - skipped\n", {{"/m/f", "f"}}},
      {"rmdir /m/empty", 0, "rmdir: /m/empty\n", {{"/m/empty", "-"}}},
      // Files first, each directory after what it holds, the named one last.
      {"rm -R /m/d", 0,
       "rm: /m/d/x (", {{"/m/d", "-"}, {"/m/d/s", "-"}}},
      {"rm /m/nothing", 72, "*** rm: No such file or directory", {}},
  };
  for (const auto &k : cases) {
    OzuResult r = run(k.command);
    EXPECT_EQ(r.status, k.status) << k.command << "\n" << r.out;
    EXPECT_NE(r.out.find(k.output), std::string::npos) << k.command << "\n" << r.out;
    for (const auto &a : k.after)
      EXPECT_EQ(kind(a.first), a.second) << k.command << " " << a.first;
  }
  OzuResult r = run("rm /m/f");
  EXPECT_EQ(r.out, "rm: /m/f (2001/09/09 01:46:40 5 bytes)\n");
  auto fu = records("FU");
  ASSERT_EQ(fu.size(), 3u);
  EXPECT_NE(fu[0].find("?2?"), std::string::npos) << fu[0];
  EXPECT_NE(fu[0].find("/m/d/x"), std::string::npos) << fu[0];
  EXPECT_NE(fu[1].find("/m/d/s/y"), std::string::npos) << fu[1];
  EXPECT_NE(fu[2].find("?5?"), std::string::npos) << fu[2];
}

// Names typed relative to the working directory, or with ./ and ../, are
// reported by their absolute storage paths; a symbolic link still holds
// the text typed.
TEST_F(NsCreate, ResultsNameAbsolutePaths)
{
  GwsimConfig c = storeConfig();
  c.file("/m/f").set("Uid", 1001).set("Data", "hello").set("Mtime", "1000000000");
  c.file("/m/g").set("Uid", 1001).set("Data", "g");
  c.dir("/m/d").set("Uid", 1001);
  c.dir("/m/e").set("Uid", 1001);
  c.file("/m/e/x").set("Uid", 1001).set("Data", "xx").set("Mtime", "1000000000");
  c.dir("/m/w").set("Uid", 1001);
  c.file("/m/w/1").set("Uid", 1001).set("Data", "1").set("Mtime", "1000000000");
  c.file("/m/w/2").set("Uid", 1001).set("Data", "22").set("Mtime", "1000000000");
  c.file("/m/h").set("Uid", 1001).set("Data", "h");
  start(c);
  const struct {
    const char *commands;
    const char *want;
    int status = 0;
  } cases[] = {
      {"cd /m; mkdir new; mkdir -p p/q; mkdir ./n2 ../m/n3",
       "mkdir: /m/new\nmkdir: /m/p/q\nmkdir: /m/n2\nmkdir: /m/n3\n"},
      {"cd /m; rmdir new ./n2; rmdir g", "rmdir: /m/new\nrmdir: /m/n2\n"
                                        "*** Warning: `/m/g' is not a directory - skipped\n"},
      {"cd /m; rm f d", "rm: /m/f (2001/09/09 01:46:40 5 bytes)\n"
                        "*** Warning: `/m/d' is a directory - ignored\n"},
      {"cd /m; rm -R e", "rm: /m/e/x (2001/09/09 01:46:40 2 bytes)\nrmdir: /m/e\n"},
      {"cd /m/w; mdelete *", "mdelete: /m/w/1 (2001/09/09 01:46:40 1 bytes)\n"
                             "mdelete: /m/w/2 (2001/09/09 01:46:40 2 bytes)\n"},
      {"cd /m; mv -v h ./h2; rename h2 ../m/k; ln -s k l", "mv: /m/h to /m/h2\nrename: /m/h2 to /m/k\n"},
      {"cd /m; mv k g", "*** Target file /m/g already exists. (Use -f option to remove first)\n", 64},
      {"cd /m; ln k g", "*** /m/g already exists\n", 64},
      {"cd /m; mv nosuch k", "mv: rename /m/nosuch to /m/k: No such file or directory\n", 72},
  };
  for (const auto &k : cases) {
    OzuResult r = run(k.commands);
    EXPECT_EQ(r.out, k.want) << k.commands;
    EXPECT_EQ(r.status, k.status) << k.commands;
  }
  char text[64] = "";
  EXPECT_EQ(readlink((gw->rootDir() + "/m/l").c_str(), text, sizeof text - 1), 1);
  EXPECT_STREQ(text, "k");
}

TEST_F(NsCreate, RmRecursiveOrderAndTheCache)
{
  GwsimConfig c = storeConfig();
  c.dir("/m/d").set("Uid", 1001);
  c.file("/m/d/a").set("Uid", 1001).set("Data", "a");
  c.dir("/m/d/s").set("Uid", 1001);
  c.file("/m/d/s/b").set("Uid", 1001).set("Data", "b");
  c.file("/m/x").set("Uid", 1001).set("Data", "x");
  start(c);
  OzuResult r = run("cache; ls /m; rm /m/x; ls /m; rm -R /m/d; ls /m");
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> order;
  for (const char *what : {"rm: /m/d/a (", "rm: /m/d/s/b (", "rmdir: /m/d/s\n", "rmdir: /m/d\n"})
    order.push_back(what);
  size_t at = 0;
  for (const std::string &w : order) {
    size_t hit = r.out.find(w, at);
    ASSERT_NE(hit, std::string::npos) << w << "\n" << r.out;
    at = hit;
  }
  // The listings after each removal come from a fresh read, not the cache.
  EXPECT_EQ(countText(r.out, "x"), 2) << r.out;  // the rm line and the first listing
  EXPECT_EQ(kind("/m/d"), "-");
}

TEST_F(NsCreate, RmAskWithoutTerminalRemovesNothing)
{
  GwsimConfig c = storeConfig();
  c.file("/m/a").set("Uid", 1001).set("Data", "a");
  c.file("/m/b").set("Uid", 1001).set("Data", "b");
  start(c);
  OzuResult r = run("rm -i /m/a /m/b");
  EXPECT_EQ(r.status, 64) << r.out;
  EXPECT_NE(r.out.find("nothing removed"), std::string::npos) << r.out;
  EXPECT_EQ(kind("/m/a"), "f");
  EXPECT_EQ(kind("/m/b"), "f");
  // mdelete's prompting follows the prompt toggle: no terminal counts as All.
  r = run("mdelete /m/a /m/b");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(kind("/m/a"), "-");
  EXPECT_EQ(kind("/m/b"), "-");
}

TEST_F(NsCreate, RmAsksOnATerminal)
{
  GwsimConfig c = storeConfig();
  for (const char *f : {"/m/a", "/m/b", "/m/c", "/m/d", "/m/e"})
    c.file(f).set("Uid", 1001).set("Data", "x");
  start(c);
  writeFile(*gw, ".ozurc", "PS1 = 'ozu> '\n");
  auto p = startOzuOnPty(*gw, ozuArgs(*gw, {"-q"}), {"TERM=vt100"});
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("rm -i /m/a /m/b /m/c\n");
  ASSERT_TRUE(p->waitFor("rm '/m/a'? ([Y]es,[N]o,[A]ll,[Q]uit) ")) << p->screen;
  p->type("y\n");
  ASSERT_TRUE(p->waitFor("rm '/m/b'? ")) << p->screen;
  p->type("n\n");
  ASSERT_TRUE(p->waitFor("rm '/m/c'? ")) << p->screen;
  p->type("a\n");
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("rm -i /m/d /m/e\n");
  ASSERT_TRUE(p->waitFor("rm '/m/d'? ")) << p->screen;
  p->type("q\n");
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  EXPECT_EQ(p->screen.find("rm '/m/e'?"), std::string::npos) << "Quit ends the command";
  // The end of input at the question is Quit too, not consent.
  p->type("mdelete /m/d /m/e\n");
  ASSERT_TRUE(p->waitFor("mdelete '/m/d'? ")) << p->screen;
  p->type("\x04");
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  EXPECT_EQ(p->screen.find("mdelete '/m/e'?"), std::string::npos) << p->screen;
  // With prompting turned off, -i on the line still asks.
  p->type("prompt\n");
  ASSERT_TRUE(p->waitFor("prompting turned off")) << p->screen;
  p->type("rm -i /m/e\n");
  ASSERT_TRUE(p->waitFor("rm '/m/e'? ")) << p->screen;
  p->type("n\n");
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("quit\n");
  p->finish();
  EXPECT_EQ(kind("/m/a"), "-");
  EXPECT_EQ(kind("/m/b"), "f");
  EXPECT_EQ(kind("/m/c"), "-");
  EXPECT_EQ(kind("/m/d"), "f");
  EXPECT_EQ(kind("/m/e"), "f");
}

TEST_F(NsCreate, MvRenameAndTheirRecords)
{
  GwsimConfig c = storeConfig();
  for (const char *f : {"/m/a", "/m/b", "/m/c", "/m/s1", "/m/s2", "/m/s3", "/m/r", "/m/q", "/m/self"})
    c.file(f).set("Uid", 1001).set("Data", f);
  c.dir("/m/dir").set("Uid", 1001);
  c.dir("/m/sub").set("Uid", 1001);
  start(c);
  const struct {
    const char *command;
    int status;
    const char *output;
    std::vector<std::pair<const char *, const char *>> after;
  } cases[] = {
      {"mv /m/a /m/b", 64, "*** Target file /m/b already exists. (Use -f option to remove first)",
       {{"/m/a", "f"}}},
      {"mv -f /m/a /m/b", 0, "", {{"/m/a", "-"}, {"/m/b", "f"}}},
      {"mv -v /m/b /m/dir", 0, "mv: /m/b to /m/dir/b\n", {{"/m/dir/b", "f"}}},
      {"mv /m/self /m/self", 0, "*** Warning mv: attempt to rename '/m/self' to itself ignored",
       {{"/m/self", "f"}}},
      {"mv /m/s1 /m/s2 /m/s3 /m/c", 64, "*** /m/c is not a directory",
       {{"/m/s1", "f"}, {"/m/c", "f"}}},
      {"mv /m/gone /m/x", 72, "rename /m/gone to /m/x", {}},
      {"mv /m/sub /m/c", 64, "must both be directories", {{"/m/sub", "d"}}},
      {"rename /m/r /m/q", 0, "rename: /m/r to /m/q\n", {{"/m/r", "-"}, {"/m/q", "f"}}},
      // Asked to confirm with no terminal to answer: the move goes on, as
      // -f asks.
      {"mv -f -i /m/c /m/self", 0, "", {{"/m/c", "-"}, {"/m/self", "f"}}},
  };
  for (const auto &k : cases) {
    OzuResult r = run(k.command);
    EXPECT_EQ(r.status, k.status) << k.command << "\n" << r.out;
    EXPECT_NE(r.out.find(k.output), std::string::npos) << k.command << "\n" << r.out;
    for (const auto &a : k.after)
      EXPECT_EQ(kind(a.first), a.second) << k.command << " " << a.first;
  }
  EXPECT_EQ(readFile(gw->rootDir() + "/m/dir/b"), "/m/a");
  EXPECT_EQ(readFile(gw->rootDir() + "/m/q"), "/m/r");
  EXPECT_EQ(readFile(gw->rootDir() + "/m/self"), "/m/c");
  // mv -f: the unlink of b (4 bytes), then the rename; rename over q and
  // mv -f -i over self the same.
  std::vector<std::string> recs;
  for (const std::string &l : gw->journalLines())
    if (l.find("?FU?") != std::string::npos || l.find("?FR?") != std::string::npos)
      recs.push_back(l);
  ASSERT_EQ(recs.size(), 7u);
  EXPECT_NE(recs[0].find("?FU?0?0.00?4?"), std::string::npos) << recs[0];
  EXPECT_NE(recs[0].find("/m/b"), std::string::npos) << recs[0];
  EXPECT_NE(recs[1].find("?FR?"), std::string::npos) << recs[1];
  EXPECT_NE(recs[1].find("/m/a?/m/b"), std::string::npos) << recs[1];
  EXPECT_NE(recs[2].find("/m/b?/m/dir/b"), std::string::npos) << recs[2];
  EXPECT_NE(recs[3].find("?FU?"), std::string::npos) << recs[3];
  EXPECT_NE(recs[3].find("/m/q"), std::string::npos) << recs[3];
  EXPECT_NE(recs[4].find("/m/r?/m/q"), std::string::npos) << recs[4];
  EXPECT_NE(recs[5].find("?FU?"), std::string::npos) << recs[5];
  EXPECT_NE(recs[5].find("/m/self"), std::string::npos) << recs[5];
  EXPECT_NE(recs[6].find("/m/c?/m/self"), std::string::npos) << recs[6];
}

TEST_F(NsCreate, LnChecksBeforeItRemoves)
{
  GwsimConfig c = storeConfig();
  c.file("/m/f").set("Uid", 1001).set("Data", "f");
  c.file("/m/g").set("Uid", 1001).set("Data", "g");
  c.file("/m/keep").set("Uid", 1001).set("Data", "keep");
  c.file("/m/old").set("Uid", 1001).set("Data", "old");
  c.dir("/m/dir").set("Uid", 1001);
  start(c);
  const struct {
    const char *command;
    int status;
    const char *output;
    std::vector<std::pair<const char *, const char *>> after;
  } cases[] = {
      {"ln /m/f /m/h", 0, "", {{"/m/h", "f"}}},
      {"ln -s /m/dir /m/l", 0, "", {{"/m/l", "l"}}},
      {"ln /m/dir /m/x", 64, "*** Operation not permitted for directory /m/dir", {{"/m/x", "-"}}},
      {"ln /m/f /m/dir", 0, "", {{"/m/dir/f", "f"}}},
      {"ln /m/f /m/g /m/keep", 64, "*** /m/keep is not a directory", {{"/m/keep", "f"}}},
      // A refused command leaves the target alone, -f or not.
      {"ln -f /m/dir /m/keep", 64, "*** Operation not permitted for directory /m/dir",
       {{"/m/keep", "f"}}},
      {"ln /m/g /m/keep", 64, "*** /m/keep already exists", {{"/m/keep", "f"}}},
      {"ln -f /m/g /m/old", 0, "", {{"/m/old", "f"}}},
  };
  for (const auto &k : cases) {
    OzuResult r = run(k.command);
    EXPECT_EQ(r.status, k.status) << k.command << "\n" << r.out;
    EXPECT_NE(r.out.find(k.output), std::string::npos) << k.command << "\n" << r.out;
    for (const auto &a : k.after)
      EXPECT_EQ(kind(a.first), a.second) << k.command << " " << a.first;
  }
  EXPECT_EQ(readFile(gw->rootDir() + "/m/keep"), "keep");
  EXPECT_EQ(readFile(gw->rootDir() + "/m/old"), "g") << "ln -f replaced the old file by a link";
}

// mv -f and ln -f replace a target only once the new name is certain: a
// rename or link the gateway refuses, or a source that is not there, leaves
// the target as it was, without an unlink record. A gateway that will not
// rename over a file gets the old one moved aside first, put back when the
// rename still fails and removed once it succeeded.
TEST_F(NsCreate, ForcedMvAndLnKeepTheTargetUntilTheNewNameIsCertain)
{
  GwsimConfig c = storeConfig();
  c.dir("/ro").set("Uid", 1002).set("Mode", "0755");
  c.file("/ro/x").set("Uid", 1002).set("Data", "theirs");
  c.file("/ro/y").set("Uid", 1002).set("Mode", "0666").set("Data", "theirs");
  for (const char *f : {"/m/keep", "/m/keep2", "/m/keep3"})
    c.file(f).set("Uid", 1001).set("Data", "keep");
  for (const char *f : {"/m/a", "/m/b", "/m/c", "/m/h1"})
    c.file(f).set("Uid", 1001).set("Data", std::string(f + 3));
  // Renames from /m/b are never let over a file; the first from /m/c is not.
  c.fault("Error", "0x0500 0x1208 * -17 /m/b");
  c.fault("Error", "0x0500 0x1208 1 -17 /m/c");
  start(c);
  // Links to /m/a, and a second name of /m/h1.
  ASSERT_EQ(run("ln -s /m/a /m/la; ln -s /m/a /m/l2; ln /m/h1 /m/h2").status, 0);
  const struct {
    const char *command;
    int status;
    const char *output;
    const char *target, *targetData;  // what the target holds afterwards
    const char *source, *sourceKind;
  } cases[] = {
      {"mv -f /ro/x /m/keep", 72, "quor_Rename: Access denied", "/m/keep", "keep", "/ro/x", "f"},
      {"mv -f /m/nosuch /m/keep", 72, "rename /m/nosuch to /m/keep", "/m/keep", "keep", "/m/nosuch", "-"},
      {"ln -f /m/nosuch /m/keep", 64, "quor_Link", "/m/keep", "keep", "/m/nosuch", "-"},
      {"ln -f /m/a /ro/y", 64, "quor_Link: Access denied", "/ro/y", "theirs", "/m/a", "f"},
      {"ln -s -f /m/a /ro/y", 64, "quor_Symlink: Access denied", "/ro/y", "theirs", "/m/a", "f"},
      {"ln -f /m/a /m/a", 64, "*** /m/a already exists", "/m/a", "a", "/m/a", "f"},
      // A symbolic link that names itself, or leads to the file it
      // replaces (directly or through another link) where that file has
      // no other name; not one to the file's other name (its data stay
      // there). A link on the host reads as "": its text is a storage path.
      {"ln -s -f /m/a /m/a", 64, "*** /m/a already exists", "/m/a", "a", "/m/a", "f"},
      {"ln -sf /m/../m/./a /m/a", 64, "*** /m/a already exists", "/m/a", "a", "/m/a", "f"},
      {"ln -s -f /m/la /m/a", 64, "*** /m/a already exists", "/m/a", "a", "/m/la", "l"},
      {"ln -s -f /m/l2 /m/l2", 64, "*** /m/l2 already exists", "/m/l2", "", "/m/l2", "l"},
      {"ln -s -f /m/h1 /m/h2", 0, "", "/m/h2", "", "/m/h1", "f"},
      {"mv -f /m/b /m/keep", 72, "quor_Rename", "/m/keep", "keep", "/m/b", "f"},
      {"mv -f /m/c /m/keep2", 0, "", "/m/keep2", "c", "/m/c", "-"},
      {"ln -f /m/a /m/keep3", 0, "", "/m/keep3", "a", "/m/a", "f"},
  };
  for (const auto &k : cases) {
    size_t mark = records("FU").size();
    OzuResult r = run(k.command);
    EXPECT_EQ(r.status, k.status) << k.command << "\n" << r.out;
    EXPECT_NE(r.out.find(k.output), std::string::npos) << k.command << "\n" << r.out;
    EXPECT_EQ(readFile(gw->rootDir() + k.target), k.targetData) << k.command;
    EXPECT_EQ(kind(k.source), k.sourceKind) << k.command;
    std::vector<std::string> fu = records("FU");
    EXPECT_EQ(fu.size(), mark + (k.status == 0 ? 1 : 0)) << k.command;
    if (k.status == 0 && !fu.empty()) {
      EXPECT_NE(fu.back().find(k.target), std::string::npos) << fu.back();
    }
  }
  auto linkText = [&](const char *path) {
    char text[256];
    ssize_t n = readlink((gw->rootDir() + path).c_str(), text, sizeof text);
    return n < 0 ? std::string() : std::string(text, size_t(n));
  };
  EXPECT_EQ(linkText("/m/l2"), "/m/a") << "the refused link stays as it was";
  EXPECT_EQ(linkText("/m/h2"), "/m/h1");
  EXPECT_EQ(readFile(gw->rootDir() + "/m/h1"), "h1");
  for (const char *dir : {"/m", "/ro"}) {
    std::string left;
    EXPECT_EQ(shellRun("ls -A " + gw->rootDir() + dir + " | grep '^\\.ozu-'", &left), 1) << left;
  }
}

// mv -f between two names of one file (hard links) leaves the file under
// the target's name alone, as a move to another file would: the source's
// name goes, and no unlink record says the target's data went.
TEST_F(NsCreate, ForcedMvBetweenTwoNamesOfOneFile)
{
  GwsimConfig c = storeConfig();
  c.file("/m/h1").set("Uid", 1001).set("Data", "one file");
  start(c);
  OzuResult r = run("ln /m/h1 /m/h2");
  ASSERT_EQ(r.status, 0) << r.out;
  r = run("mv -f /m/h1 /m/h2");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(kind("/m/h1"), "-");
  EXPECT_EQ(readFile(gw->rootDir() + "/m/h2"), "one file");
  EXPECT_TRUE(records("FU").empty()) << records("FU").front();
  std::vector<std::string> fr = records("FR");
  ASSERT_EQ(fr.size(), 1u);
  EXPECT_NE(fr[0].find("/m/h1?/m/h2"), std::string::npos) << fr[0];
}

// One name reached two ways (through a link to its directory, or "..")
// is no second name of the file: mv -f onto it is the rename to itself,
// and the file stays.
TEST_F(NsCreate, ForcedMvOntoTheSameNameReachedAnotherWayMovesNothing)
{
  GwsimConfig c = storeConfig();
  c.dir("/m/d").set("Uid", 1001);
  c.file("/m/d/x").set("Uid", 1001).set("Data", "x data");
  c.file("/m/f").set("Uid", 1001).set("Data", "f data");
  start(c);
  ASSERT_EQ(run("ln -s /m/d /m/dlink").status, 0);
  const struct {
    const char *command, *source, *data;
  } cases[] = {
      {"mv -f /m/d/x /m/dlink", "/m/d/x", "x data"},
      {"mv -f -v /m/d/x /m/dlink/x", "/m/d/x", "x data"},
      {"mv -f /m/f /m/d/../f", "/m/f", "f data"},
  };
  for (const auto &k : cases) {
    OzuResult r = run(k.command);
    EXPECT_EQ(r.status, 0) << k.command << "\n" << r.out;
    EXPECT_NE(r.out.find(std::string("attempt to rename '") + k.source + "' to itself ignored"), std::string::npos)
        << k.command << "\n" << r.out;
    EXPECT_EQ(readFile(gw->rootDir() + k.source), k.data) << k.command;
  }
  EXPECT_TRUE(records("FU").empty()) << records("FU").front();
  EXPECT_TRUE(records("FR").empty()) << records("FR").front();
}

// A change the gateway made but whose answer is lost is done: a look at
// the names tells, and a directory that may have been there before is left
// as it is. A gateway that refuses to rename over a file has it moved aside
// first; when the answer to the rename that follows is lost, the old file
// must not come back over the moved one.
TEST_F(NsCreate, AChangeWhoseAnswerIsLostIsDone)
{
  const struct {
    const char *name, *command;
    bool target;          // /m/b is there before
    const char *refused;  // an Error rule, or null
    const char *dropped;  // the DropHeader rule
    const char *a, *b, *d;  // what /m/a, /m/b and /m/d are after ("-" nothing, else kind() or the file's bytes)
  } cases[] = {
      {"mv to a new name", "mv /m/a /m/b", false, nullptr, "0x0500 0x1208 1", "-", "new", "d"},
      {"mv -f over a file", "mv -f /m/a /m/b", true, nullptr, "0x0500 0x1208 1", "-", "new", "d"},
      {"rename", "rename /m/a /m/b", false, nullptr, "0x0500 0x1208 1", "-", "new", "d"},
      // Renames: a over b refused, b aside, then a to b done but unanswered.
      {"mv -f, the rename after the old file's", "mv -f /m/a /m/b", true, "0x0500 0x1208 1 -17", "0x0500 0x1208 3",
       "-", "new", "d"},
      {"rm", "rm /m/a", false, nullptr, "0x0500 0x1502 1", "-", "-", "d"},
      {"rmdir", "rmdir /m/d", false, nullptr, "0x0500 0x120B 1", "new", "-", "-"},
      {"rm -R, the directory", "rm -R /m/d", false, nullptr, "0x0500 0x120B 1", "new", "-", "-"},
      {"mkdir", "mkdir /m/b", false, nullptr, "0x0500 0x0D01 1", "new", "d", "d"},
      {"mkdir of a directory there", "mkdir /m/d", false, nullptr, "0x0500 0x0D01 1", "new", "-", "d"},
      {"mkdir -p, a directory on the way", "mkdir -p /m/b/c", false, nullptr, "0x0500 0x0D01 2", "new", "d", "d"},
      {"ln -s", "ln -s a /m/b", false, nullptr, "0x0500 0x130C 1", "new", "l", "d"},
      {"ln", "ln /m/a /m/b", false, nullptr, "0x0500 0x0C00 1", "new", "new", "d"},
      {"ln -fs over a file", "ln -fs a /m/b", true, nullptr, "0x0500 0x130C 1", "new", "l", "d"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    GwsimConfig c = storeConfig();
    c.file("/m/a").set("Uid", 1001).set("Data", "new");
    c.dir("/m/d").set("Uid", 1001).set("Mode", "0700");
    if (k.target)
      c.file("/m/b").set("Uid", 1001).set("Data", "old");
    if (k.refused)
      c.fault("Error", k.refused);
    c.fault("DropHeader", k.dropped);
    start(c);
    OzuResult r = run(k.command);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("-5000"), std::string::npos) << r.out;
    for (const auto &[name, want] : {std::pair{"/m/a", k.a}, std::pair{"/m/b", k.b}, std::pair{"/m/d", k.d}}) {
      std::string is = kind(name);
      EXPECT_EQ(strlen(want) > 1 && is == "f" ? readFile(gw->rootDir() + name) : is, want) << name << "\n" << r.out;
    }
    if (kind("/m/d") == "d") {
      EXPECT_EQ(mode("/m/d"), "0700") << "a directory there is left as it was\n" << r.out;
    }
    std::string left;
    EXPECT_EQ(shellRun("ls -A " + gw->rootDir() + "/m | grep '^\\.ozu-'", &left), 1) << left;
  }
}

// A working directory whose name holds wildcard characters is a directory,
// not a pattern: a command's relative names match only in it.
TEST_F(NsCreate, AWorkingDirectoryNamedLikeAPatternIsTakenAsItStands)
{
  GwsimConfig c = storeConfig();
  const char *dirs[] = {"w*", "w?", "w[x]", "wx", "wy"};
  for (const char *d : dirs) {
    c.dir(std::string("/m/") + d).set("Uid", 1001);
    c.file(std::string("/m/") + d + "/f").set("Uid", 1001).set("Data", d);
  }
  c.dir("/m/dest").set("Uid", 1001);
  start(c);
  const struct {
    const char *commands, *gone, *moved;
  } cases[] = {
      {"cd /m/w\\\\*; rm f", "w*", ""},
      {"cd /m/w\\\\?; mv f /m/dest", "w?", "/m/dest/f"},
      {"cd /m/w\\\\[x]; rm f*", "w[x]", ""},
  };
  for (const auto &k : cases) {
    OzuResult r = run(k.commands);
    EXPECT_EQ(r.status, 0) << k.commands << "\n" << r.out;
    EXPECT_EQ(kind(std::string("/m/") + k.gone + "/f"), "-") << k.commands;
    if (*k.moved) {
      EXPECT_EQ(readFile(gw->rootDir() + k.moved), k.gone) << k.commands;
    }
  }
  for (const char *d : {"wx", "wy"})
    EXPECT_EQ(readFile(gw->rootDir() + "/m/" + d + "/f"), d);
}

// In local run mode the missing directories of mkdir -p are made on the
// gateway's own file system, through lfx, not in the storage namespace.
TEST_F(NsCreate, MkdirParentsInLocalRunMode)
{
  GwsimConfig c = storeConfig();
  c.section("Lfx").set("Root", "@DIR@/lfx");
  start(c);
  std::string lfx = gw->dir() + "/lfx";
  ASSERT_EQ(mkdir((lfx + "/m").c_str(), 0777), 0);
  chmod((lfx + "/m").c_str(), 0777);
  { std::ofstream(lfx + "/m/file") << "x"; }
  const struct {
    const char *command;
    int status;
    const char *output;
  } cases[] = {
      {"mkdir -p /m/a/b/c", 0, "mkdir: /m/a/b/c\n"},
      // Already there on the gateway's file system: nothing left to make.
      {"mkdir -p /m/a/b/c", 0, "mkdir: /m/a/b/c\n"},
      {"mkdir -p /m/file/x/y", 72, "*** (make intermediate subdirs): Not a directory"},
  };
  for (const auto &k : cases) {
    OzuResult r = run(k.command);
    EXPECT_EQ(r.status, k.status) << k.command << "\n" << r.out;
    EXPECT_NE(r.out.find(k.output), std::string::npos) << k.command << "\n" << r.out;
  }
  struct stat st;
  EXPECT_EQ(stat((lfx + "/m/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(kind("/m/a"), "-") << "nothing made in the storage namespace";
  EXPECT_EQ(stat((lfx + "/m/file/x").c_str(), &st), -1);
}

// Renaming, moving or linking from the current connection to a name on
// another is refused and makes nothing, though both reach one gateway.
TEST_F(NsCreate, RenameMvAndLnAcrossConnectionsAreRefused)
{
  GwsimConfig c = storeConfig();
  c.file("/m/a").set("Uid", 1001).set("Data", "a");
  start(c);
  std::string open = "open -q -h 127.0.0.1 -p " + std::to_string(gw->port()) + " -l alice; switch 1; ";
  const struct {
    const char *command, *message;
  } cases[] = {
      {"rename /m/a B:/m/b", "*** Source and sink pathnames must reference the same QUOR connection."},
      {"mv /m/a B:/m/b", "*** Cross-QUOR mv not supported yet [/m/a]"},
      {"ln /m/a B:/m/b", "*** Cross-QUOR link not supported [/m/a]"},
      {"ln -s /m/a B:/m/b", "*** Cross-QUOR link not supported [/m/a]"},
      {"ln B:/m/a /m/a B:/m", "*** Cross-QUOR link not supported [/m/a]"},
  };
  for (const auto &k : cases) {
    OzuResult r = run(open + k.command);
    EXPECT_EQ(r.status, 64) << k.command << "\n" << r.out;
    EXPECT_NE(r.out.find(k.message), std::string::npos) << k.command << "\n" << r.out;
    EXPECT_EQ(readFile(gw->rootDir() + "/m/a"), "a") << k.command;
    EXPECT_EQ(kind("/m/b"), "-") << k.command;
  }
  for (const std::string &l : gw->journalLines())
    EXPECT_EQ(l.find("fn=0x1208"), std::string::npos) << "no rename sent: " << l;
}

// A directory rm -R cannot remove is a failure of the command (72), unlike
// rmdir's own refusal (64); the walk goes on with the rest.
TEST_F(NsCreate, RmdirFailureInsideRecursiveRm)
{
  GwsimConfig c = storeConfig();
  c.dir("/m/d").set("Uid", 1001);
  c.dir("/m/d/s").set("Uid", 1001);
  c.file("/m/d/s/y").set("Uid", 1001).set("Data", "y");
  c.file("/m/d/z").set("Uid", 1001).set("Data", "z");
  c.fault("Error", "0x0500 0x120B * -17 /m/d/s");
  start(c);
  OzuResult r = run("rm -R /m/d");
  EXPECT_EQ(r.status, 72) << r.out;
  EXPECT_NE(r.out.find("*** Directory not empty: /m/d/s\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("*** Directory not empty: /m/d\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rm: /m/d/z ("), std::string::npos) << r.out;
  EXPECT_EQ(kind("/m/d/s/y"), "-");
  EXPECT_EQ(kind("/m/d/z"), "-");
  EXPECT_EQ(kind("/m/d/s"), "d");
}

// A recursive walk enters a directory by its path, which the gateway
// resolves through links: a link listed as a directory (a gateway that
// lies, or a directory swapped for a link once /m/t was listed, while the
// answer to its Closedir is held) and a link named
// by a wildcard's plain last part are never followed out of the named
// tree.
TEST_F(NsCreate, RecursiveCommandsNeverLeaveTheNamedTree)
{
  struct Case {
    const char *name;
    const char *command;
    bool listAs;    // the listing shows lnk as zz and zz as lnk
    bool swapSub;   // sub, a directory when listed, is a link when entered
    int status;
    const char *said;
  } cases[] = {
      {"lying listing", "rm -R /m/t", true, false, 72, "*** readQUORdir: Not a directory"},
      {"swapped directory", "rm -R /m/t", false, true, 72, "*** readQUORdir: Not a directory"},
      {"swapped directory, chmod", "chmod -R o-r /m/t", false, true, 72, "*** readQUORdir: Not a directory"},
      {"wildcard with a plain last part", "rm -R /m/t*/lnk", false, false, 0, "rm: /m/t/lnk ("},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    GwsimConfig c = storeConfig();
    c.dir("/m/t").set("Uid", 1001);
    c.dir("/m/t/zz").set("Uid", 1001);
    c.dir("/m/t/sub").set("Uid", 1001);
    c.file("/m/t/f").set("Uid", 1001).set("Data", "f");
    c.file("/m/t/lnk").set("Type", "symlink").set("Target", "/m/out").set("Uid", 1001);
    c.dir("/m/out").set("Uid", 1001).set("Mode", "0755");
    c.file("/m/out/precious").set("Uid", 1001).set("Data", "keep").set("Mode", "0644");
    if (k.listAs) {
      c.fault("ListAs", "/m/t/zz lnk");
      c.fault("ListAs", "/m/t/lnk zz");
    }
    if (k.swapSub)
      c.fault("Delay", "0x0500 0x0309 1 600000");
    start(c);
    RunningProgram p = startOzu(*gw, ozuArgs(*gw, {k.command}), {"TZ=UTC"});
    if (k.swapSub) {
      const std::string sub = gw->rootDir() + "/m/t/sub";
      ASSERT_TRUE(waitUntil([&] {
        for (const std::string &l : gw->journalLines())
          if (l.find("fn=0x0309") != std::string::npos)
            return true;
        return false;
      }));
      ASSERT_EQ(rmdir(sub.c_str()), 0);
      ASSERT_EQ(symlink("/m/out", sub.c_str()), 0);
      gw->releaseDelays();
    }
    OzuResult r = finishOzu(p);
    r.out = afterBanner(r.out + r.err);
    EXPECT_EQ(r.status, k.status) << r.out;
    EXPECT_NE(r.out.find(k.said), std::string::npos) << r.out;
    EXPECT_EQ(readFile(gw->rootDir() + "/m/out/precious"), "keep") << r.out;
    EXPECT_EQ(mode("/m/out/precious"), "0644") << r.out;
    EXPECT_EQ(kind("/m/out"), "d");
  }
}

TEST_F(NsCreate, RmTakesNamesFromAHereDocument)
{
  GwsimConfig c = storeConfig();
  for (const char *f : {"/m/a", "/m/b", "/m/c", "/m/k"})
    c.file(f).set("Uid", 1001).set("Data", "x");
  start(c);
  OzuResult r = runOzu(*gw, ozuArgs(*gw, {}),
                       "rm <<END\n/m/a\n/m/b*\nEND\n"
                       "rm <<\n"
                       "rm <<END /m/k\n",
                       {"TZ=UTC"});
  std::string out = afterBanner(r.out + r.err);
  EXPECT_EQ(r.status, 64) << out;
  EXPECT_EQ(kind("/m/a"), "-");
  EXPECT_EQ(kind("/m/b"), "-");
  EXPECT_EQ(kind("/m/c"), "f");
  EXPECT_EQ(kind("/m/k"), "f") << "a command with a marker error removes nothing";
  EXPECT_NE(out.find("*** Missing marker string after here-document sentinel (<<)\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("*** here-document marker must be the last token on the cmd line\n"),
            std::string::npos) << out;
  EXPECT_EQ(records("FU").size(), 2u);
}

}  // namespace
