// Where a whole-file transfer cannot, or must not, go through a temporary
// renamed over its target, it writes the target itself, says so, and a
// failure says what is left: a directory that takes no new file, a path
// with no room for a temporary's name, a file with other links, another
// user's file the user may write. The file keeps its inode, so its links,
// owner, group and mode, and is dated at the epoch until it is whole. An
// open through the gateway's data connection that breaks is no refusal of
// the name. The real ozu against gwsim each time.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <string>
#include <vector>

#include "event_wait.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "ozu_run.h"
#include "program_run.h"
#include "test_data.h"

namespace {

void writeBytes(const std::string& path, const std::string& data)
{
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

void makeDir(const std::string& path, uid_t uid, gid_t gid, mode_t mode)
{
  mkdir(path.c_str(), mode);
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void makeFile(const std::string& path, const std::string& data, uid_t uid, gid_t gid, mode_t mode)
{
  writeBytes(path, data);
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Hidden entries of a host directory: temporaries left behind.
std::vector<std::string> hiddenIn(const std::string& dir)
{
  std::vector<std::string> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] == '.' && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        found.push_back(e->d_name);
    closedir(d);
  }
  return found;
}

enum class Where { Store, Lfx, Local };

// The host directory behind a place's path ("/x" on the gateway, or a
// local directory).
std::string hostOf(const GwsimFixture& gw, Where w, const std::string& path)
{
  return (w == Where::Store ? gw.rootDir() : w == Where::Lfx ? gw.dir() + "/lfx" : gw.dir() + "/local") + path;
}

// A gateway with alice's home on both sides: the store, and (for lfx) the
// gateway's own file system, made on the host with her owner.
// fault, when given, is an "Error = RULE" line of the gateway's faults.
struct Place {
  explicit Place(Where where, const char* fault = nullptr) : w(where), gw(config(where, fault).text())
  {
    EXPECT_TRUE(gw.running()) << gw.stderrText();
    ozuHome(gw);
    local = gw.dir() + "/local";
    mkdir(local.c_str(), 0755);
    if (w == Where::Lfx) {
      mkdir((gw.dir() + "/lfx").c_str(), 0755);
      mkdir((gw.dir() + "/lfx/home").c_str(), 0755);
      makeDir(hostOf(gw, w, "/home/alice"), 1001, 100, 0755);
    }
  }
  static GwsimConfig config(Where w, const char* fault)
  {
    GwsimConfig c = aliceConfig();
    if (w == Where::Lfx)
      c.section("Lfx").set("Root", "@DIR@/lfx").set("AcceptMs", 3000);
    if (fault != nullptr)
      c.fault("Error", fault);
    return c;
  }
  std::string host(const std::string& path) const { return hostOf(gw, w, path); }
  OzuResult run(const std::string& line) { return runOzu(gw, ozuArgs(gw, {"-q", "lcd " + local + "; " + line})); }
  Where w;
  GwsimFixture gw;
  std::string local;
};

ino_t inodeOf(const std::string& path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A store, a copy or a put to the gateway's own file system whose target
// lies where no temporary can be made beside it: a directory of another
// user (0755), one whose gateway refuses the temporary with -1 (EPERM, the
// result a broken data connection also gives), or a path of 1,020
// characters; through the movers and through the gateway's data
// connection. Another's file the user may write, and the user's own, are
// written in place with a warning.
TEST(OzuInPlace, WhereNoTemporaryCanBeMadeTheFileIsWrittenInPlace)
{
  const std::string deep = "/home/alice/" + std::string(250, 'a') + "/" + std::string(250, 'b') + "/" +
                           std::string(250, 'c') + "/" + std::string(253, 'd');
  ASSERT_EQ((deep + "/f").size(), 1020u);
  struct {
    const char* name;
    Where where;
    const char* command;  // %s: the target
    std::string dir;
    uid_t owner;          // of the target file
    mode_t mode;
    const char* why;
    const char* fault = nullptr;  // an "Error =" rule of the gateway
  } cases[] = {
      {"put, another's file in another's directory", Where::Store, "put mine.txt : %s", "/ro", 1002, 0666,
       "it belongs to another user"},
      {"firewall put, own file in another's directory", Where::Store, "firewall -on; put mine.txt : %s", "/ro", 1001,
       0644, "its directory takes no new file"},
      {"firewall put, the temporary refused with -1", Where::Store, "firewall -on; put mine.txt : %s",
       "/home/alice", 1001, 0644, "its directory takes no new file", "0x0500 0x0F03 1 -1"},
      {"cp -x sink, own file in another's directory", Where::Store, "cp -f -x sink /home/alice/src %s", "/ro", 1001,
       0644, "its directory takes no new file"},
      {"cp -x sink, the temporary refused with -1", Where::Store, "cp -f -x sink /home/alice/src %s",
       "/home/alice", 1001, 0644, "its directory takes no new file", "0x0500 0x0F03 1 -1"},
      {"put, own file in another's directory", Where::Store, "put mine.txt : %s", "/ro", 1001, 0644,
       "its directory takes no new file"},
      {"cp -f, another's file in another's directory", Where::Store, "cp -f /home/alice/src %s", "/ro", 1002, 0666,
       "it belongs to another user"},
      {"cp -f, own file in another's directory", Where::Store, "cp -f /home/alice/src %s", "/ro", 1001, 0644,
       "its directory takes no new file"},
      {"lfx put, another's file in another's directory", Where::Lfx, "put mine.txt : %s", "/ro", 1002, 0666,
       "it belongs to another user"},
      {"lfx put, own file in another's directory", Where::Lfx, "put mine.txt : %s", "/ro", 1001, 0644,
       "its directory takes no new file"},
      {"put, 1,020 characters", Where::Store, "put mine.txt : %s", deep, 1001, 0644,
       "no temporary name beside it fits"},
      {"cp -f, 1,020 characters", Where::Store, "cp -f /home/alice/src %s", deep, 1001, 0644,
       "no temporary name beside it fits"},
  };
  const std::string fresh = randomBytes(300000, 11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Place p(c.where, c.fault);
    ASSERT_TRUE(p.gw.running());
    if (c.dir == "/ro") {
      makeDir(p.host("/ro"), 1002, 100, 0755);
    } else {
      std::string at = "/home/alice";
      for (size_t from = at.size() + 1; from <= c.dir.size(); from = c.dir.find('/', from) + 1) {
        size_t end = c.dir.find('/', from);
        at = c.dir.substr(0, end);
        makeDir(p.host(at), 1001, 100, 0755);
        if (end == std::string::npos)
          break;
      }
    }
    std::string target = c.dir + "/f";
    makeFile(p.host(target), "the old f", c.owner, 100, c.mode);
    writeBytes(p.local + "/mine.txt", fresh);
    writeBytes(p.host("/home/alice/src"), fresh);
    ino_t before = inodeOf(p.host(target));
    char line[4200];
    snprintf(line, sizeof line, c.command, target.c_str());
    OzuResult r = p.run(line);
    std::string all = r.out + r.err;
    EXPECT_EQ(r.status, 0) << all;
    EXPECT_TRUE(readFile(p.host(target)) == fresh) << all;
    EXPECT_EQ(inodeOf(p.host(target)), before) << "written in place";
    EXPECT_NE(all.find(target + " is written in place, as " + c.why + "; a failure leaves it cut short"),
              std::string::npos)
        << all;
    EXPECT_EQ(hiddenIn(p.host(c.dir)), std::vector<std::string>{}) << all;
  }
}

// A file with a second link, or another user's file the user may write
// through its group, is written in place: both names show the new bytes,
// and it keeps its owner, group and mode (a rename would have given the
// putter a new file under one name only).
TEST(OzuInPlace, LinksOwnerGroupAndModeAreKept)
{
  struct {
    const char* name;
    Where where;
    const char* command;  // %s: the target
    uid_t owner;
    mode_t mode;
    bool secondLink;
    const char* why;
  } cases[] = {
      {"put over a file with a second link", Where::Store, "put mine.txt : %s", 1001, 0644, true,
       "it has other links"},
      {"put over another's group-writable file", Where::Store, "put mine.txt : %s", 1002, 0664, false,
       "it belongs to another user"},
      {"cp -f over a file with a second link", Where::Store, "cp -f /home/alice/src %s", 1001, 0640, true,
       "it has other links"},
      {"cp -f over another's group-writable file", Where::Store, "cp -f /home/alice/src %s", 1002, 0664, false,
       "it belongs to another user"},
      {"lfx put over another's group-writable file with a second link", Where::Lfx, "put mine.txt : %s", 1002,
       0664, true, "it has other links"},
      {"lfx put over another's group-writable file", Where::Lfx, "put mine.txt : %s", 1002, 0664, false,
       "it belongs to another user"},
      {"get over a local file with a second link", Where::Local, "get %s : src", 1001, 0640, true,
       "it has other links"},
  };
  const std::string fresh = randomBytes(200000, 12);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Place p(c.where == Where::Lfx ? Where::Lfx : Where::Store);
    ASSERT_TRUE(p.gw.running());
    std::string target = c.where == Where::Local ? p.local + "/g" : "/home/alice/g";
    std::string hostTarget = c.where == Where::Local ? target : p.host(target);
    makeFile(hostTarget, "the old g", c.owner, 100, c.mode);
    std::string other = hostTarget + "2";
    if (c.secondLink) {
      ASSERT_EQ(link(hostTarget.c_str(), other.c_str()), 0);
    }
    writeBytes(p.local + "/mine.txt", fresh);
    makeFile(p.host("/home/alice/src"), fresh, 1001, 100, 0644);
    struct stat before;
    ASSERT_EQ(stat(hostTarget.c_str(), &before), 0);
    char line[4200];
    snprintf(line, sizeof line, c.command, target.c_str());
    OzuResult r = p.run(line);
    std::string all = r.out + r.err;
    EXPECT_EQ(r.status, 0) << all;
    struct stat after;
    ASSERT_EQ(stat(hostTarget.c_str(), &after), 0);
    EXPECT_TRUE(readFile(hostTarget) == fresh) << all;
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same file";
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    if (c.secondLink) {
      EXPECT_TRUE(readFile(other) == fresh) << "the other name shows the new bytes";
    }
    if (c.where != Where::Store) {
      // On a host file system the owner, group and mode are the file's own.
      EXPECT_EQ(after.st_uid, c.owner);
      EXPECT_EQ(after.st_gid, 100u);
      EXPECT_EQ(after.st_mode & 07777, c.mode);
    }
    EXPECT_NE(all.find(target + " is written in place, as " + c.why), std::string::npos) << all;
  }
}

// A transfer written in place that fails says what it left, and its
// restart (-t) continues it to the whole file; the links stay.
TEST(OzuInPlace, AFailureInPlaceSaysWhatIsLeftAndTheRestartEndsIt)
{
  struct {
    const char* name;
    const char* moverRule;
    const char* first;  // %s: the target
    const char* again;
    bool local;         // the target is a local file
    const char* says;   // then the target
  } cases[] = {
      {"get", "Die = read 2", "get %s : src", "get -t %s : src", true, "*** get: partial copy left in "},
      {"put", "Die = write 2", "put mine.txt : %s", "put -t mine.txt : %s", false,
       "*** put: partial copy left in "},
  };
  const std::string fresh = randomBytes(1u << 20, 13);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GwsimConfig cfg = aliceConfig();
    cfg.movers().set("MaxRequest", 65536).lines(c.moverRule);
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ozuHome(gw);
    std::string local = gw.dir() + "/local";
    mkdir(local.c_str(), 0755);
    std::string target = c.local ? local + "/h" : "/home/alice/h";
    std::string hostTarget = c.local ? target : gw.rootDir() + target;
    makeFile(hostTarget, "the old h", 1001, 100, 0644);
    ASSERT_EQ(link(hostTarget.c_str(), (hostTarget + "2").c_str()), 0);
    writeBytes(local + "/mine.txt", fresh);
    makeFile(gw.rootDir() + "/home/alice/src", fresh, 1001, 100, 0644);
    char line[4200];
    snprintf(line, sizeof line, c.first, target.c_str());
    OzuResult r = runOzu(gw, ozuArgs(gw, {"-q", "lcd " + local + "; " + line}));
    std::string all = r.out + r.err;
    EXPECT_EQ(r.status, 74) << all;
    EXPECT_NE(all.find(c.says + target), std::string::npos) << all;
    EXPECT_NE(all.find(std::string("continues it")), std::string::npos) << all;
    std::string partial = readFile(hostTarget);
    EXPECT_LT(partial.size(), fresh.size()) << "cut short";
    EXPECT_TRUE(fresh.compare(0, partial.size(), partial) == 0) << "what came is the file's start";
    snprintf(line, sizeof line, c.again, target.c_str());
    r = runOzu(gw, ozuArgs(gw, {"-q", "lcd " + local + "; " + line}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(readFile(hostTarget) == fresh) << r.out << r.err;
    EXPECT_TRUE(readFile(hostTarget + "2") == fresh) << "the other link too";
  }
}

// What a get written in place leaves after a failure is never taken for
// an up-to-date copy: written just now, it looked newer than the stored
// file, and cget passed it by with exit 0. A whole copy whose digest did
// not match says so, and no restart is offered for it.
TEST(OzuInPlace, AGetLeftInPlaceIsNeverTakenAsUpToDate)
{
  const std::string fresh = randomBytes(1u << 20, 14);
  GwsimConfig cfg = aliceConfig();
  cfg.movers().set("MaxRequest", 65536).lines("Die = read 2");
  GwsimFixture gw(cfg.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ozuHome(gw);
  std::string local = gw.dir() + "/local";
  mkdir(local.c_str(), 0755);
  const std::string h = local + "/h", stored = gw.rootDir() + "/home/alice/src";
  makeFile(h, "the old h", 1001, 100, 0644);
  ASSERT_EQ(link(h.c_str(), (h + "2").c_str()), 0);
  makeFile(stored, fresh, 1001, 100, 0644);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"-q", "lcd " + local + "; get h : src"}));
  EXPECT_EQ(r.status, 74) << r.out << r.err;
  ASSERT_LT(readFile(h).size(), fresh.size()) << "cut short";
  r = runOzu(gw, ozuArgs(gw, {"-q", "lcd " + local + "; cget h : src"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(readFile(h) == fresh) << r.out << r.err;

  r = runOzu(gw, ozuArgs(gw, {"-q", "hashcreate src"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string changed = fresh;
  changed[1000] ^= 1;
  writeBytes(stored, changed);
  // Dated before the digest, or the digest would be taken as stale and
  // not compared.
  struct utimbuf past = {1000000000, 1000000000};
  ASSERT_EQ(utime(stored.c_str(), &past), 0);
  r = runOzu(gw, ozuArgs(gw, {"-q", "lcd " + local + "; get -c on h : src"}));
  std::string all = r.out + r.err;
  EXPECT_NE(r.status, 0) << all;
  EXPECT_NE(all.find("*** get: whole copy left in " + h + ": its digest did not match"), std::string::npos) << all;
  EXPECT_EQ(all.find("continues it"), std::string::npos) << all;
  r = runOzu(gw, ozuArgs(gw, {"-q", "lcd " + local + "; cget h : src"}));
  EXPECT_NE((r.out + r.err).find("cget "), std::string::npos) << "fetched again, not passed by\n" << r.out << r.err;
}

bool present(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// An open through the gateway's data connection (firewall mode, cp -x)
// whose connection the gateway closes before its first byte: -1, as an
// EPERM refusal of the name is, but the gateway has opened the file. The
// store or copy fails as an I/O failure that says so, the stored file
// stays byte for byte, and nothing new is left beside it or in its place:
// on one gateway, and onto a second one (drive b:) by each copy method.
TEST(OzuInPlace, ADataConnectionBrokenAtTheOpenIsNoRefusedName)
{
  struct {
    const char* name;
    bool twoGateways;     // the sink is on drive b:, the source on a:
    const char* command;  // %s: the sink
    bool existed;         // the sink is a stored file of alice's
  } cases[] = {
      {"firewall put over a stored file", false, "firewall -on; put mine.txt : %s", true},
      {"firewall put to a new name", false, "firewall -on; put mine.txt : %s", false},
      {"cp -x sink over a stored file", false, "cp -f -x sink /home/alice/src %s", true},
      {"cp -x sink to a new name", false, "cp -x sink /home/alice/src %s", false},
      {"cp -m local, firewall on the sink's connection", true, "firewall -on b:; cp -f a:/home/alice/src b:%s", true},
      {"cp -m local -x sink between connections", true, "cp -f -m local -x sink a:/home/alice/src b:%s", true},
      {"cp -m server -x sink between connections", true, "cp -f -m server -x sink a:/home/alice/src b:%s", true},
      {"cp -m local -x sink to a new name", true, "cp -m local -x sink a:/home/alice/src b:%s", false},
  };
  const std::string fresh = randomBytes(300000, 15), old = "the old f, 19 bytes";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GwsimConfig broken = aliceConfig();
    broken.section("Xio").lines("CloseBeforeByte");
    GwsimFixture sink(broken.text());
    GwsimFixture source(aliceConfig().text());
    GwsimFixture& first = c.twoGateways ? source : sink;
    ASSERT_TRUE(sink.running() && source.running()) << sink.stderrText() << source.stderrText();
    ozuHome(first);
    ozuHome(sink);
    std::string local = first.dir() + "/local";
    mkdir(local.c_str(), 0755);
    writeBytes(local + "/mine.txt", fresh);
    makeFile(first.rootDir() + "/home/alice/src", fresh, 1001, 100, 0644);
    const std::string target = c.existed ? "/home/alice/f" : "/home/alice/new";
    const std::string host = sink.rootDir() + target;
    if (c.existed)
      makeFile(host, old, 1001, 100, 0644);
    char line[4200];
    snprintf(line, sizeof line, c.command, target.c_str());
    std::string cmds = "lcd " + local + "; " + line;
    if (c.twoGateways)
      cmds = "open -q -A combo -d b -h 127.0.0.1 -p " + std::to_string(sink.port()) + " -l alice; " + cmds;
    OzuResult r = runOzu(first, ozuArgs(first, {"-q", cmds}));
    std::string all = r.out + r.err;
    EXPECT_EQ(r.status, 74) << all;
    EXPECT_NE(all.find("the gateway's data connection failed (Connection reset by peer)"), std::string::npos) << all;
    EXPECT_EQ(all.find("Permission denied"), std::string::npos) << all;
    EXPECT_EQ(all.find("is written in place"), std::string::npos) << all;
    if (c.existed)
      EXPECT_TRUE(readFile(host) == old) << "the stored file as it was\n" << all;
    else
      EXPECT_FALSE(present(host)) << "no file under the new name\n" << all;
    EXPECT_EQ(hiddenIn(sink.rootDir() + "/home/alice"), std::vector<std::string>{}) << all;
  }
}

// The source's open through the gateway's data connection breaking the
// same way fails the get or copy as an I/O failure that says so, not as a
// refused permission, and the target stays as it was.
TEST(OzuInPlace, ASourceWhoseDataConnectionBreaksAtTheOpenSaysSo)
{
  struct {
    const char* name;
    const char* command;
    bool localTarget;  // else the stored /home/alice/f
  } cases[] = {
      {"firewall get", "firewall -on; get f : /home/alice/src", true},
      {"cp -x source", "cp -f -x source /home/alice/src /home/alice/f", false},
  };
  const std::string old = "the old f, 19 bytes";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GwsimConfig cfg = aliceConfig();
    cfg.section("Xio").lines("CloseBeforeByte");
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ozuHome(gw);
    std::string local = gw.dir() + "/local";
    mkdir(local.c_str(), 0755);
    makeFile(gw.rootDir() + "/home/alice/src", randomBytes(100000, 17), 1001, 100, 0644);
    const std::string target = c.localTarget ? local + "/f" : gw.rootDir() + "/home/alice/f";
    makeFile(target, old, 1001, 100, 0644);
    OzuResult r = runOzu(gw, ozuArgs(gw, {"-q", "lcd " + local + "; " + c.command}));
    std::string all = r.out + r.err;
    EXPECT_EQ(r.status, 74) << all;
    EXPECT_NE(all.find("*** quor_Open: the gateway's data connection failed (Connection reset by peer) /home/alice/src"),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find("Permission denied"), std::string::npos) << all;
    EXPECT_TRUE(readFile(target) == old) << all;
  }
}

// A file written in place (it has another link) whose open through the
// gateway's data connection breaks was emptied by the gateway's open: the
// warning and the failure say it is cut, as for any failure in place.
TEST(OzuInPlace, AnOpenInPlaceWhoseDataConnectionBreaksSaysTheFileIsCut)
{
  struct {
    const char* name;
    const char* command;  // %s: the target
    const char* says;     // then the target
  } cases[] = {
      {"firewall put", "firewall -on; put mine.txt : %s", "*** put: partial copy left in "},
      {"cp -x sink", "cp -f -x sink /home/alice/src %s", "*** cp: partial copy left in "},
  };
  const std::string fresh = randomBytes(200000, 16);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GwsimConfig cfg = aliceConfig();
    cfg.section("Xio").lines("CloseBeforeByte");
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ozuHome(gw);
    std::string local = gw.dir() + "/local";
    mkdir(local.c_str(), 0755);
    writeBytes(local + "/mine.txt", fresh);
    makeFile(gw.rootDir() + "/home/alice/src", fresh, 1001, 100, 0644);
    const std::string target = "/home/alice/g", host = gw.rootDir() + target;
    makeFile(host, "the old g", 1001, 100, 0644);
    ASSERT_EQ(link(host.c_str(), (host + "2").c_str()), 0);
    char line[4200];
    snprintf(line, sizeof line, c.command, target.c_str());
    OzuResult r = runOzu(gw, ozuArgs(gw, {"-q", "lcd " + local + "; " + line}));
    std::string all = r.out + r.err;
    EXPECT_EQ(r.status, 74) << all;
    EXPECT_NE(all.find("the gateway's data connection failed (Connection reset by peer)"), std::string::npos) << all;
    EXPECT_NE(all.find(target + " is written in place, as it has other links"), std::string::npos) << all;
    EXPECT_NE(all.find(c.says + target), std::string::npos) << all;
    EXPECT_EQ(readFile(host), "") << "emptied by the open";
    EXPECT_EQ(readFile(host + "2"), "") << "one file under both names";
  }
}

// A get written in place (the local file has a second link) killed with -9
// once its first bytes are in leaves the file not whole and dated at the
// epoch, whichever way the bytes came, so no look by date takes it for a
// copy newer than the stored file: cget fetches it again. A whole get dates
// it again: as the stored file for cget, else now.
TEST(OzuInPlace, AGetKilledInPlaceIsDatedAtTheEpochUntilWhole)
{
  enum class Via { Movers, Lfx, Gateway };
  struct {
    const char* name;
    Via via;
    int stripes;
  } cases[] = {
      {"one mover address", Via::Movers, 1},
      {"four stripes", Via::Movers, 4},
      {"the gateway's own file system", Via::Lfx, 1},
      {"the gateway's data connection (firewall)", Via::Gateway, 1},
  };
  const std::string fresh = randomBytes(8u << 20, 16);
  const time_t storedTime = 1000000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes stop coming after the first: a mover pauses after its first
    // packet, a buffer's worth (the other stripes fill what buffers they
    // can); the gateway's own file system and its data connection send a
    // little at a time.
    GwsimConfig cfg = c.stripes > 1 ? stripedConfig(c.stripes, "pdata") : aliceConfig();
    if (c.stripes > 1)
      cfg.cos(4).set("StripeLength", c.stripes << 20);
    // Buffers of 1 MiB, the least: the first is written long before the
    // last comes.
    std::string set = "set iobufsize=1048576; ";
    if (c.via == Via::Movers)
      cfg.movers().set("Protocol", "pdata").set("PacketSize", 1 << 20).set("Pause", "read 1 600000");
    else if (c.via == Via::Lfx)
      cfg.section("Lfx").set("Root", "@DIR@/lfx").set("TrickleMs", 50);
    else
      cfg.section("Xio").set("ReadStallMs", 500);
    if (c.via == Via::Gateway)
      set = "firewall -on; " + set;
    GwsimFixture gw(cfg.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ozuHome(gw);
    const std::string local = gw.dir() + "/local", h = local + "/h";
    mkdir(local.c_str(), 0755);
    const std::string home = c.via == Via::Lfx ? aliceLfxHome(gw) : gw.rootDir() + "/home/alice";
    ASSERT_FALSE(home.empty());
    const std::string stored = home + "/src";
    makeFile(stored, fresh, 1001, 100, 0644);
    const struct utimbuf then = {storedTime, storedTime};
    ASSERT_EQ(utime(stored.c_str(), &then), 0);
    makeFile(h, "the old h", 1001, 100, 0644);
    ASSERT_EQ(link(h.c_str(), (h + "2").c_str()), 0);
    const std::string at = set + "lcd " + local + "; ";

    // The gateway's data connections are awaited 60 s of the library's
    // clock: 3 s here, so that a loaded machine still connects in time.
    const std::vector<std::string> waits = {"QUOR_TEST_TIMESCALE=20"};
    RunningProgram run = startOzu(gw, ozuArgs(gw, {"-q", at + "get h : src"}), waits);
    ASSERT_GT(run.pid, 0) << run.startError;
    const bool begun = waitUntil([&] {
      struct stat st;
      return stat(h.c_str(), &st) == 0 && st.st_size >= 65536;
    });
    kill(run.pid, SIGKILL);
    OzuResult r = finishOzu(run);
    ASSERT_TRUE(begun) << r.out << r.err;
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
    EXPECT_TRUE(waitUntil([&] { return !fileHeldOpen(h); })) << "nothing holds the file for good";
    struct stat st;
    ASSERT_EQ(stat(h.c_str(), &st), 0);
    EXPECT_FALSE(readFile(h) == fresh) << "not whole";
    EXPECT_EQ(st.st_mtime, 0) << "dated at the epoch";
    EXPECT_EQ(st.st_nlink, 2u);

    // Older than the stored file: cget fetches it again, and dates it as
    // the stored file once whole.
    r = runOzu(gw, ozuArgs(gw, {"-q", at + "cget h : src"}), "", waits);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("h is written in place, as it has other links"), std::string::npos)
        << r.out << r.err;
    EXPECT_TRUE(readFile(h) == fresh);
    ASSERT_EQ(stat(h.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, storedTime) << "the stored file's time";
    const time_t before = time(nullptr);
    r = runOzu(gw, ozuArgs(gw, {"-q", at + "get h : src"}), "", waits);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(stat(h.c_str(), &st), 0);
    EXPECT_GE(st.st_mtime, before) << "dated when it became whole";
    EXPECT_TRUE(readFile(h + "2") == fresh) << "the other link too";
  }
}

}  // namespace
