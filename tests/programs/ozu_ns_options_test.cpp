// How ozu's namespace commands read their option words, end to end: what an
// unknown letter gives and where (with -P the listing and the shell's error
// output go to standard output, so standard error holds only what a command
// writes there itself), and what the letters that take a value or stand
// for a mode do.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "ozu_run.h"

namespace {

#define WARNED(l) "Unknown option or missing argument: '" l "' ignored\n"

GwsimConfig optionsConfig()
{
  GwsimConfig c = aliceConfig();
  c.server().set("rootUid", 1001);
  c.dir("/m").set("Uid", 1001).set("Mode", "0755");
  c.dir("/m/d").set("Uid", 1001);
  c.file("/m/f").set("Uid", 1001).set("Data", "f").set("Mode", "0644");
  c.file("/m/g").set("Uid", 1001).set("Data", "g").set("Mode", "0644");
  c.file("/m/-w").set("Uid", 1001).set("Data", "w").set("Mode", "0644");
  // Something for the fileset and junction listings to show.
  c.section("Filesets").block("fs001").set("Id", 1).set("SubsystemId", 1).set("COS", 2)
      .set("FileCount", 10).set("StateFlags", 3);
  c.section("Junctions").block("/j1").set("Subsystem", 1).set("Fileset", "fs001");
  return c;
}

struct NsOptions : public ::testing::Test {
  // A gateway of its own for each case: the cases change the store.
  void start()
  {
    gw.reset(new GwsimFixture(optionsConfig().text()));
    ASSERT_TRUE(gw->running()) << gw->stderrText();
    ozuHome(*gw);
  }
  OzuResult run(const std::string &commands)
  {
    OzuResult r = runOzu(*gw, ozuArgs(*gw, {"-P", commands}), "", {"TZ=UTC"});
    r.out = afterBanner(r.out);
    return r;
  }
  std::unique_ptr<GwsimFixture> gw;
};

// A letter a command does not know is named on standard error itself and
// the command goes on with the rest of its line.
TEST_F(NsOptions, UnknownLetterWarnsOnStandardErrorAndTheCommandGoesOn)
{
  const struct {
    const char *command;
    const char *done;  // in the listing when the command went on
  } cases[] = {
      {"mkdir -z /m/n", "mkdir: /m/n"},
      {"rm -z /m/g", "rm: /m/g"},
      {"mv -zv /m/f /m/f2", "mv: /m/f to /m/f2"},
      {"ln -z /m/f /m/h; ls /m/h", "/m:\nh"},
      {"touch -z /m/t; ls /m/t", "/m:\nt"},
      {"chown -z alice /m/f; ls -l /m/f", "alice"},
      {"chgrp -z 100 /m/f; ls -l /m/f", "alice"},
      {"chacct -z 0 /m/f; ls -l /m/f", "alice"},
      {"annotate -z -A note /m/f; ls -lA /m/f", "Annotation: note"},
      {"migrate -z /m/f", "/m/f: migrated"},
      {"purge -z /m/f", "purged"},
      {"plock -z /m/f; ls -lU /m/f", "-L"},
      {"punlock -z /m/f; ls /m", "/m:"},
      {"chcos -z 0 /m/f; ls /m", "/m:"},
  };
  for (const auto &c : cases) {
    start();
    OzuResult r = run(c.command);
    EXPECT_EQ(r.err, WARNED("z")) << c.command << "\n" << r.out;
    EXPECT_NE(r.out.find(c.done), std::string::npos) << c.command << "\n" << r.out;
    EXPECT_EQ(r.out.find("ignored"), std::string::npos) << c.command << "\n" << r.out;
  }
}

// The commands that show their usage for an unknown letter, and dump, which
// warns on the shell's error output; nothing reaches standard error.
TEST_F(NsOptions, UnknownLetterShowsTheUsageOrWarnsOnTheErrorOutput)
{
  const struct {
    const char *command;
    const char *shown;
    bool listed;  // the command went on: a listing after the usage
  } cases[] = {
      {"ls -z /m", "Usage: ls [options] [path ...]\n", true},
      {"du -z /m", "Usage: du [-?]", true},
      {"id -z", "Usage: id [-?] [-u | -G | -g [-n]] [user]\n", true},
      {"groups -z", "Usage: gro[ups] [-?] [logical_drive ...]\n", true},
      {"pwd -z", "Usage: pwd[0-9] [drive: ...]\n", true},
      {"umask -z 022", "Usage: umask  [-?] [perm_mask]\n", true},
      {"newgrp -z", "Usage: newgrp  [-?] [GID | Group Name]\n", true},
      {"lsfileset -z", "Usage: lsfiles[ets]", true},
      {"lsjunctions -z", "Usage: lsjun[ctions]", true},
      {"lscos -z", "Usage: lsc[os]", false},
      {"dump -z /m/f", WARNED("z"), true},
  };
  const char *listings[] = {"d/   f    g", "total 512-byte blocks", "uid=1001", "QUOR Group List",
                            "pwd0: /home/alice", "umask: ", "Current group is", "     1 fs001\n", "Junction Name: /j1\n", "",
                            "/m/f"};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const auto &c = cases[i];
    start();
    OzuResult r = run(c.command);
    EXPECT_EQ(r.err, "") << c.command;
    size_t at = r.out.find(c.shown);
    EXPECT_NE(at, std::string::npos) << c.command << "\n" << r.out;
    EXPECT_EQ(r.out.find(c.shown, at + 1), std::string::npos) << "shown once: " << c.command;
    if (c.listed)
      EXPECT_NE(r.out.find(listings[i], at), std::string::npos) << c.command << "\n" << r.out;
    else
      EXPECT_EQ(r.out.find("Classes of Service defined"), std::string::npos) << r.out;
  }
}

// Letters with values and the words that only look like options.
TEST_F(NsOptions, ValuesModesAndWordsThatAreNoOptions)
{
  const struct {
    const char *commands;
    const char *listed;  // in the listing
    const char *err;     // standard error, whole
    int status;
  } cases[] = {
      // "-w" is a mode, not three letters; an options word takes its
      // letters only when the first is chmod's own.
      {"chmod -w /m/f; ls -l /m/f", "-r--r--r--", "", 0},
      {"chmod -Rz 600 /m/d; ls -ld /m/d", "drw-------", "", 0},
      {"chmod -- 600 /m/f", "*** unable to parse mode clause: --", "", 64},
      // After "--" a name may begin with "-".
      {"rm -- /m/-w; ls /m", "rm: /m/-w", "", 0},
      {"mkdir -m 700 /m/n; ls -ld /m/n", "drwx------", "", 0},
      {"mkdir -m 9 /m/n; ls -ld /m/n", "drwxr-xr-x", "*** Bad octal string ignored: 9\n", 0},
      {"touch -M 600 /m/t; ls -l /m/t", "-rw-------", "", 0},
      {"ls -L 9 -P /m", "*** Bad option '9' for -L parameter (must be between 0 and 4)", "", 0},
      {"ls -L", "Usage: ls", "", 0},
      // A -T that is no positive count ends chcos before it asks anything
      // (here the subsystem's statistics would fail with 64): the class
      // stays.
      {"chcos -T 0 5 /m/f; ls -lU /m/f",
       "/m:\n-rw-r--r--   1 alice     0             0            0 DISK  ", "Bad value: 0 for -T option\n", 0},
      {"chcos -s", "", WARNED("s"), 0},
      {"groups -d -A x", "Unknown option ignored: d\nUnknown option ignored: A\n", "", 0},
      {"du -w x /m", "*** illegal value for -w option: x", "", 64},
      {"lsjunctions -s x", "*** `lsjunctions': bad value [x] for option s\n", "", 64},
      // stage ends its options at an unknown letter, silently.
      {"stage -z -w /m/f", "", "", 72},
  };
  for (const auto &c : cases) {
    start();
    OzuResult r = run(c.commands);
    EXPECT_NE(r.out.find(c.listed), std::string::npos) << c.commands << "\n" << r.out;
    EXPECT_EQ(r.err, c.err) << c.commands;
    EXPECT_EQ(r.status, c.status) << c.commands << "\n" << r.out;
  }
}

}  // namespace
