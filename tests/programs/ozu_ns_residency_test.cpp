// ozu's own lscos, chcos, migrate, purge, plock, punlock and stage end to
// end against gwsim: what each prints, its exit code, the calls the journal
// shows (classes with their streams, levels with their flags, stages in
// their order) and where the data lies afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"

namespace {

// The value of " key=" in a journal line, "" when it has none.
std::string field(const std::string &line, const std::string &key)
{
  size_t at = line.rfind(" " + key + "=");  // the request's own, after the header's
  if (at == std::string::npos)
    return "";
  // Steps over the blank, the key and the "=": five characters for "cos".
  at += key.size() + 2;
  // The value runs to the next blank. In the last field of a line find gives npos, and npos - at
  // is still more than what is left, so substr takes the rest of the line.
  return line.substr(at, line.find(' ', at) - at);
}

// The store the tests here start from, with three classes that differ in who may use them, which
// sizes they take and whether auto may pick them. A test adds its own files before it calls
// start().
GwsimConfig residencyConfig()
{
  GwsimConfig c = aliceConfig();
  // A short delay, so that tests which wait for their stages end soon. Two of the stage tests
  // raise it, to 150 and to 5000, to have stages still pending at a chosen moment.
  c.server().set("StageDelay", 20);
  c.cos(1).set("Name", "small").set("MinFileSize", 0).set("MaxFileSize", 1048576)
      .set("Copies", 1).set("Subsystems", "1 2 3");
  // Open to uid 7 only, so alice, who is uid 1001, sees it flagged U and chcos refuses it to her.
  // The upper size does not fit a 32-bit int, hence the LL.
  c.cos(5).set("Name", "big").set("MinFileSize", 1024).set("MaxFileSize", 3221225472LL)
      .set("Copies", 2).set("Uids", 7);
  // The no-auto flag keeps chcos auto from picking this class, though it can be asked for by
  // number. The four subsystem numbers are more than the lscos column shows, and the upper size is
  // 1 KB over 1 MB, which lscos prints in bytes.
  c.cos(7).set("Name", "mid").set("MinFileSize", 512).set("MaxFileSize", 1049600)
      .set("Subsystems", "10 200 3000 40000").flag("no-auto");
  c.section("COSLists").set("fast", "1 5").set("bulk", "7");
  // These counts set how many streams the scheduling test expects: two for subsystem 1 (streams 0
  // and 1), and at most four for subsystem 2 (streams 0 to 3).
  c.section("Subsystems").child("1").set("COSChangeThreadCount", 2);
  c.section("Subsystems").child("2").set("COSChangeThreadCount", 4);
  c.dir("/t").set("Uid", 1001).set("Mode", "0755");
  return c;
}

// A file of ten bytes on tape only, at VOL:POS.
void onTape(GwsimConfig &c, const std::string &path, const std::string &where, int cos = 7)
{
  // Class 7 by default, so that the usual request for class 1 is a real change.
  c.file(path).set("Uid", 1001).set("Size", 10).set("Tape", where).set("COS", cos);
}

// Each test builds a configuration, calls start() once and then run() as often as it likes. The
// gateway and its store live on between the runs of one test, so later commands meet what earlier
// ones changed. The journal grows along with them; mark() and the `from` arguments cut out the
// part that belongs to one command.
struct NsResidency : public ::testing::Test {
  void start(GwsimConfig &c)
  {
    // The configuration is turned into text here, so a setting made on `c` after this has no
    // effect on the gateway.
    gw.reset(new GwsimFixture(c.text()));
    ASSERT_TRUE(gw->running()) << gw->stderrText();
    ozuHome(*gw);
  }
  // One shell per call, so each call is also a connection of its own. Commands go in as an
  // argument, or as lines of standard input when `commands` is empty, which is how the
  // here-document tests feed theirs.
  OzuResult run(const std::string &commands, const std::string &input = "")
  {
    OzuResult r = runOzu(*gw, ozuArgs(*gw, {commands}), input, {"TZ=UTC"});
    // Standard error is put behind standard output, so a case can look for a message without
    // saying which stream it came on. The order between the two streams is lost by this.
    r.out = afterBanner(r.out + r.err);
    return r;
  }
  // The journal lines of one request (its " fn=0x...") from line `from` on.
  std::vector<std::string> calls(const std::string &fn, size_t from = 0)
  {
    std::vector<std::string> out;
    std::vector<std::string> all = gw->journalLines();
    // The blank searched for after the number makes the whole number match and not just its
    // beginning. Only category 0x0500 is looked at; a request of another category has to be
    // counted from the raw lines.
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].find("cat=0x0500 fn=" + fn + " ") != std::string::npos)
        out.push_back(all[i]);
    return out;
  }
  // "path/cos/stream" of every class change from line `from` on.
  std::vector<std::string> cosChanges(size_t from = 0)
  {
    // A change of /t/f to class 7 on stream 0 reads "/t/f/7/0". The entries keep the journal's
    // order, which the scheduling test relies on.
    std::vector<std::string> out;
    for (const std::string &l : calls("0x060f", from))
      out.push_back(field(l, "path") + "/" + field(l, "cos") + "/" + field(l, "stream"));
    return out;
  }
  // Taken before a command, this is the index of the first journal line the command can add; given
  // as `from` it hides what came earlier.
  size_t mark() { return gw->journalLines().size(); }
  std::unique_ptr<GwsimFixture> gw;
};

TEST_F(NsResidency, LscosTablesAndLists)
{
  GwsimConfig c = residencyConfig();
  start(c);
  // The sizes come from the configuration: 1048576 shows as 1MB and 3221225472 as 3GB, but 1049600
  // stays in bytes. Class 7 shows three of its four subsystems, 40000 being left out. Class 5
  // bears the U because alice is not uid 7. The text is compared whole, so the blanks count too.
  const std::string table =
      "3 QUOR Classes of Service defined \n"
      " COS        Name                     Exclusion Copies Subsys        Min - Max\n"
      " ID                                    Flags            IDs        Size   Size + 1\n"
      "--------------------------------------------------------------------------------------- \n"
      "    1 small                                     1    1 2 3          0 - 1MB\n"
      "    5 big                              U        2    ALL            1KB - 3GB\n"
      "    7 mid                                 N     1    10 200 3000    512B - 1049600\n"
      "--------------------------------------------------------------------------------------- \n"
      "Flags:  U/G/A - unavailable to current uid/gid/account   N-no auto assignment\n\n";
  OzuResult r = run("lscos");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "\n" + table);

  // -n gives the names of the lists and -N the classes in one of them. Both parts come in the
  // order of the configuration, "fast" before "bulk".
  r = run("lscos -n -N fast");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "\n2 QUOR Class-of-Service Lists Defined:\n   fast\n   bulk\n"
            "\n\n2 QUOR Class-of-Service IDs defined for COS List \"fast\":\n   1\n   5\n");

  r = run("lscos -N none");
  EXPECT_EQ(r.status, 64) << r.out;
  EXPECT_EQ(r.out, "\nNo such Named COS List defined (use lscos -n to view Named COS lists)\n");

  // No connection on B: nothing but the message; a usage request before a
  // drive word still lists that drive.
  r = run("lscos B:");
  EXPECT_EQ(r.out, "*** `lscos': no active connection for drive B:\n");
  r = run("lscos -x A:");
  EXPECT_EQ(r.out.find("Usage: lsc[os] [-n] [-N list_name] [drive ...]\n"), 0u) << r.out;
  EXPECT_NE(r.out.find("\nDrive A ["), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("]\n" + table), std::string::npos) << r.out;
  // With no drive word behind the bad letter the usage stands alone and no table follows.
  r = run("lscos -x");
  EXPECT_EQ(r.out.find("QUOR Classes"), std::string::npos) << r.out;

  // The table is read once per connection, however often it is listed.
  std::vector<std::string> before = gw->journalLines();
  // The three listings have to share one run: a run() for each would open three connections and
  // load the table three times.
  r = run("lscos; lscos A:; lscos");
  EXPECT_EQ(countText(r.out, "3 QUOR Classes of Service defined"), 3) << r.out;
  std::vector<std::string> all = gw->journalLines();
  // Counted by hand, as calls() looks only at category 0x0500 and this request is in 0x0800.
  size_t loads = 0;
  for (size_t i = before.size(); i < all.size(); ++i)
    loads += all[i].find("cat=0x0800 fn=0x0101 ") != std::string::npos;
  EXPECT_EQ(loads, 1u);
}

// The cases run in order on one store and lean on each other. /t/f leaves class 1 in the second
// case, and /t/g goes from 7 to 1 under auto. Moving a case changes what the later ones find.
TEST_F(NsResidency, ChcosDirectChanges)
{
  GwsimConfig c = residencyConfig();
  // Five bytes are below the 512 that class 7 gives as its minimum, yet "chcos -N 7" is expected
  // to go through: a class named by number is not held to the size range here.
  c.file("/t/f").set("Uid", 1001).set("Data", "hello").set("COS", 1);
  // It starts in class 7 so that auto has something to change. Of the three classes, 5 is closed
  // to alice and 7 is no-auto, which leaves class 1.
  c.file("/t/g").set("Uid", 1001).set("Data", "hello").set("COS", 7);
  c.file("/t/zero").set("Uid", 1001).set("COS", 7);
  c.dir("/t/d").set("Uid", 1001);
  c.file("/t/d/in").set("Uid", 1001).set("Data", "x").set("COS", 1);
  // Its target /t/g is already in class 1 when the link's case comes up, and no request is
  // expected for it.
  c.file("/t/link").set("Type", "symlink").set("Target", "/t/g");
  start(c);
  const struct {
    const char *command;
    int status;
    const char *output;
    std::vector<std::string> changes;  // path/cos/stream
  } cases[] = {
      // Already in the class, without scheduling: no call at all.
      {"chcos -N 1 /t/f", 0, "", {}},
      {"chcos -N 7 /t/f", 0, "", {"/t/f/7/0"}},
      // auto picks the first class open to alice that fits and is not no-auto.
      {"chcos -N auto /t/g", 0, "", {"/t/g/1/0"}},
      // A word that is no number would be class 0: refused.
      {"chcos -N x /t/g", 64, "*** Bad COS ID: x\n", {}},
      {"chcos -N 12x /t/g", 64, "*** Bad COS ID: 12x\n", {}},
      {"chcos -N 5 /t/g", 0, "*** COS 5: Bad ID or not available to user 1001,group 100, account 0\n",
       {}},
      {"chcos -N 9 /t/g", 0, "*** Class of Service ID 9 is unavailable for logical drive A\n", {}},
      // Class 0 takes a file off the change queue, always allowed.
      {"chcos -N 0 /t/g", 0, "", {"/t/g/0/0"}},
      {"chcos -N 7 /t/d", 0, "*** Warning: `/t/d' is a directory - skipped\n", {}},
      {"chcos -N -R 7 /t/d", 0, "", {"/t/d/in/7/0"}},
      {"chcos -N 1 /t/link", 0, "", {}},
      // A file with no data is changed at once, also under scheduling.
      {"chcos -A 1 /t/zero", 0, "", {"/t/zero/1/0"}},
      {"chcos -N 7", 64, "*** `chcos': missing object(s)\n", {}},
      {"chcos -N -i 0 7 /t/f", 0, "Bad value: 0 for subsys ID\n", {}},
      {"chcos -N -i 9 7 /t/f", 64, "*** Error -2 trying to get subsys stats for subsytem 9\n", {}},
  };
  for (const auto &k : cases) {
    // A fresh mark for each case, so that a change made by an earlier case is not counted again.
    size_t from = mark();
    OzuResult r = run(k.command);
    EXPECT_EQ(r.status, k.status) << k.command << "\n" << r.out;
    // An empty text stands for a command that must print nothing. It needs its own branch, since
    // find("") succeeds on any output and would let unexpected messages pass.
    if (*k.output) {
      EXPECT_NE(r.out.find(k.output), std::string::npos) << k.command << "\n" << r.out;
    } else {
      EXPECT_EQ(r.out, "") << k.command;
    }
    EXPECT_EQ(cosChanges(from), k.changes) << k.command;
  }
  // The store itself is asked at the end: the journal shows only what was requested, not which
  // class the file ended up in.
  EXPECT_EQ(objectColumn(*gw, "cos", "/t/f"), "7");
  EXPECT_EQ(objectColumn(*gw, "cos", "/t/g"), "1") << "class 0 left the class alone";
}

TEST_F(NsResidency, ChcosSchedulesVolumesOverTheStreams)
{
  GwsimConfig c = residencyConfig();
  // V1 holds a1 and a2, V2 b1, V3 c1 to c3; in name order V3 comes last.
  onTape(c, "/t/a1", "V1:2");
  onTape(c, "/t/a2", "V1:5");
  onTape(c, "/t/b1", "V2:1");
  onTape(c, "/t/c1", "V3:1");
  onTape(c, "/t/c2", "V3:4");
  onTape(c, "/t/c3", "V3:9");
  c.dir("/u").set("Uid", 1001).set("Mode", "0755");
  // One file on each of six volumes, so no two files are bound together by their volume and the
  // spread over the streams shows file by file.
  for (int i = 1; i <= 6; ++i)
    onTape(c, "/u/f" + std::to_string(i), "W" + std::to_string(i) + ":1");
  start(c);
  size_t from = mark();
  OzuResult r = run("chcos -A 1 /t/*");
  EXPECT_EQ(r.status, 0) << r.out;
  // Stream 0 gets V3 with its three files; stream 1 gets V2 and then V1, three files as well. The
  // requests take turns between the streams, and the files of a volume stay on one stream in tape
  // order.
  EXPECT_EQ(cosChanges(from), (std::vector<std::string>{"/t/c1/1/0", "/t/b1/1/1", "/t/c2/1/0",
                                                        "/t/a1/1/1", "/t/c3/1/0", "/t/a2/1/1"}));

  // Subsystem 2 has 4 threads: -T 8 is lowered to 4 streams.
  from = mark();
  r = run("chcos -A -i 2 -T 8 1 /u/*");
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> streams;
  for (const std::string &l : calls("0x060f", from))
    streams.push_back(field(l, "stream"));
  // Six files over four streams: the numbers run from 0 to 3 and start again. Eight streams, had
  // -T been taken as given, would have shown 4 and 5 at the end.
  EXPECT_EQ(streams, (std::vector<std::string>{"0", "1", "2", "3", "0", "1"}));

  // With -s every file goes to the one stream named. Four threads make 3 the highest stream
  // number, so 9 becomes 3. The target class differs from that of the run before each time: 1
  // above, then 7, then 1.
  const struct {
    const char *command;
    const char *warning;
    const char *stream;
  } fixed[] = {
      {"chcos -A -i 2 -s 9 7 /u/*", "*** WARNING: -s value > max allowed for subsystem - changed to 3\n",
       "3"},
      {"chcos -A -i 2 -s 2 -T 3 1 /u/*", "*** WARNING: -T option ignored when -s option specified\n",
       "2"},
  };
  for (const auto &k : fixed) {
    from = mark();
    r = run(k.command);
    EXPECT_NE(r.out.find(k.warning), std::string::npos) << k.command << "\n" << r.out;
    std::vector<std::string> got = calls("0x060f", from);
    EXPECT_EQ(got.size(), 6u) << k.command;
    for (const std::string &l : got)
      EXPECT_EQ(field(l, "stream"), k.stream) << k.command << ": " << l;
  }
}

// When auto cannot get a class from the gateway, chcos must leave the file as it is and not send a
// change with some leftover class number. The command still ends with status 0, so only the
// journal and the store can show a mistake.
TEST_F(NsResidency, ChcosFailedSelectionPassesTheFileOver)
{
  GwsimConfig c = residencyConfig();
  onTape(c, "/t/a1", "V1:2");
  onTape(c, "/t/a2", "V1:5");
  c.file("/t/f").set("Uid", 1001).set("Data", "x").set("COS", 7);
  // Makes the request behind auto fail with -22. It is a neighbour of 0x0101, the table load
  // counted in the lscos test, and is not the same request.
  c.fault("Error", "0x0800 0x0100 * -22");
  start(c);
  size_t from = mark();
  OzuResult r = run("chcos -A auto /t/*");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(cosChanges(from), std::vector<std::string>{}) << "no class made up for any file";
  from = mark();
  r = run("chcos -N auto /t/f");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(cosChanges(from), std::vector<std::string>{}) << "nor when changed at once";
  EXPECT_EQ(objectColumn(*gw, "cos", "/t/f"), "7");
}

TEST_F(NsResidency, ChcosHereDocuments)
{
  GwsimConfig c = residencyConfig();
  c.file("/t/f").set("Uid", 1001).set("Data", "x").set("COS", 1);
  c.file("/t/g").set("Uid", 1001).set("Data", "x").set("COS", 1);
  c.file("/t/h").set("Uid", 1001).set("Data", "x").set("COS", 1);
  start(c);
  // Three commands: the first is complete and takes its two names from the lines before END, the
  // second has no marker after "<<", and the third has a word behind the marker. /t/h is named
  // only in the third, so a change to it would show that a refused command ran all the same.
  OzuResult r = run("", "chcos -N 7 <<END\n/t/f\n/t/g\nEND\nchcos -N 7 <<\nchcos -N 7 <<END /t/h\n");
  // The first command succeeds, but the shell still ends with the 64 of the marker errors.
  EXPECT_EQ(r.status, 64) << r.out;
  EXPECT_EQ(cosChanges(), (std::vector<std::string>{"/t/f/7/0", "/t/g/7/0"}));
  EXPECT_NE(r.out.find("*** Missing marker string after here-document sentinel (<<)\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("*** here-document marker must be the last token on the cmd line\n"),
            std::string::npos) << r.out;
}

// Later cases need what earlier ones left behind: /t/a is migrated, then purged, and only then
// does "purge -f" find no data at level 0. In the same way /t/d is migrated before it is purged.
TEST_F(NsResidency, MigratePurgeLevelsAndFlags)
{
  GwsimConfig c = residencyConfig();
  for (const char *f : {"/t/a", "/t/b", "/t/c", "/t/d/x", "/t/d/y"}) {
    if (std::string(f) == "/t/d/x")
      c.dir("/t/d").set("Uid", 1001);
    // Seven digits, so the messages have to show the size with separators, as 1,234,567.
    c.file(f).set("Uid", 1001).set("Size", 1234567);
  }
  onTape(c, "/t/tape", "V1:3");
  c.file("/t/link").set("Type", "symlink").set("Target", "/t/c");
  start(c);
  // Flags are 0x2 for a plain migrate or purge, and -F with -P raises them to 0xe. For purge, F is
  // no known letter: it is warned about and the flags stay 0x2. The level 7 of the first case
  // reaches the gateway as 0.
  const struct {
    const char *command;
    int status;
    const char *output;
    const char *fn;                   // request whose journal lines follow
    std::vector<std::string> levels;  // "path level flags"
  } cases[] = {
      {"migrate -l 7 /t/a", 0,
       "*** Storage class level must be between 0 and 4. 0 will be used\n"
       "/t/a: migrated 1,234,567 bytes\n",
       "0x0d00", {"/t/a 0 0x2"}},
      {"migrate -F -P /t/b", 0, "/t/b: migrated 1,234,567 bytes\n", "0x0d00", {"/t/b 0 0xe"}},
      {"purge -F /t/a", 0, "Unknown option or missing argument: 'F' ignored\n", "0x1000",
       {"/t/a 0 0x2"}},
      {"purge -f /t/a", 0, "*** /t/a: no data at hierarchy level 0- file skipped\n", "0x1000", {}},
      {"migrate /t/tape", 0, "*** /t/tape: no data at hierarchy level 0- file skipped\n", "0x0d00",
       {}},
      {"migrate /t/link", 0, "*** /t/link is a symlink - skipped\n", "0x0d00", {}},
      {"migrate -h /t/link", 0, "/t/link: migrated 1,234,567 bytes\n", "0x0d00", {"/t/c 0 0x2"}},
      {"migrate /t/d", 0, "*** Warning: /t/d is a directory - skipped\n", "0x0d00", {}},
      {"migrate -R /t/d", 0, "/t/d/x: migrated 1,234,567 bytes\n/t/d/y: migrated", "0x0d00",
       {"/t/d/x 0 0x2", "/t/d/y 0 0x2"}},
      {"purge -R /t/d", 0, "File /t/d/x: 1,234,567 bytes purged from disk cache\n", "0x1000",
       {"/t/d/x 0 0x2", "/t/d/y 0 0x2"}},
      {"migrate", 0, "Usage: mig[rate] [-h] [- L level | -l level] [-F | -f] [-P | -p] [-R] [-S] path ...\n",
       "0x0d00", {}},
  };
  for (const auto &k : cases) {
    size_t from = mark();
    OzuResult r = run(k.command);
    EXPECT_EQ(r.status, k.status) << k.command << "\n" << r.out;
    EXPECT_NE(r.out.find(k.output), std::string::npos) << k.command << "\n" << r.out;
    std::vector<std::string> got;
    for (const std::string &l : calls(k.fn, from))
      got.push_back(field(l, "path") + " " + field(l, "level") + " " + field(l, "flags"));
    // An empty list means the request must not have been sent at all, so a file reported as
    // skipped was skipped before the gateway was asked.
    EXPECT_EQ(got, k.levels) << k.command;
  }
  // migrate -P left /t/b on tape only; the purged /t/a too.
  OzuResult r = run("ls -lU /t/a /t/b /t/c");
  // /t/c is listed for contrast: it was migrated through the link but without -P, so it keeps its
  // data on disk and is not counted.
  EXPECT_EQ(countText(r.out, " TAPE "), 2) << r.out;
}

// Names typed relative to the working directory are reported by their
// absolute storage paths.
TEST_F(NsResidency, ResultsNameAbsolutePaths)
{
  GwsimConfig c = residencyConfig();
  // The sizes here have seven, four and two digits, which covers two separators, one and none.
  c.file("/t/a").set("Uid", 1001).set("Size", 1234567);
  c.file("/t/b").set("Uid", 1001).set("Size", 1234);
  c.dir("/t/d").set("Uid", 1001);
  c.file("/t/d/x").set("Uid", 1001).set("Size", 12);
  onTape(c, "/t/tape", "V1:3");
  c.file("/t/link").set("Type", "symlink").set("Target", "/t/a");
  start(c);
  const struct {
    const char *commands;
    const char *want;
  } cases[] = {
      {"cd /t; migrate a", "/t/a: migrated 1,234,567 bytes\n"},
      {"cd /t; migrate b; purge ./b", "/t/b: migrated 1,234 bytes\n/t/b: purged 1,234 bytes\n"},
      {"cd /t; migrate d", "*** Warning: /t/d is a directory - skipped\n"},
      {"cd /t; migrate tape", "*** /t/tape: no data at hierarchy level 0- file skipped\n"},
      {"cd /t; migrate link", "*** /t/link is a symlink - skipped\n"},
      {"cd /t/d; migrate x; purge -R ../d",
       "/t/d/x: migrated 12 bytes\nFile /t/d/x: 12 bytes purged from disk cache\n"},
      {"cd /t; plock d", "*** Warning: `/t/d' is a directory - skipped\n"},
  };
  for (const auto &k : cases) {
    OzuResult r = run(k.commands);
    // The whole output is compared, not searched: a relative name in it, or a word printed by cd,
    // fails the case.
    EXPECT_EQ(r.out, k.want) << k.commands;
    EXPECT_EQ(r.status, 0) << k.commands;
  }
}

// chcos and stage name each match by its absolute storage path, in what
// they print and in what they ask of the gateway, also below a walked
// directory.
TEST_F(NsResidency, ChcosAndStageNameAbsolutePaths)
{
  GwsimConfig c = residencyConfig();
  c.file("/t/f").set("Uid", 1001).set("Data", "hello").set("COS", 1);
  c.dir("/t/d").set("Uid", 1001);
  c.file("/t/d/x").set("Uid", 1001).set("Data", "x").set("COS", 1);
  onTape(c, "/t/tape", "V1:3");
  onTape(c, "/t/d/deep", "V1:4");
  start(c);
  // The part shared by the messages for a missing file. Before it stands the name of what failed,
  // after it the absolute path.
  const std::string gone = "No such file or directory [-2: QUOR_ENOENT] \n    ";
  // The order matters. /t/d/x starts in class 1 and is moved to 7 by the third case; only then
  // does "chcos -N -R 1 d" have to ask for it as well as for /t/d/deep, because a direct change to
  // the class a file already has sends nothing.
  const struct {
    const char *commands;
    std::string want;
    int status;
    const char *fn;  // the request whose paths are looked at
    std::vector<std::string> paths;
  } cases[] = {
      {"cd /t; chcos -N 7 d", "*** Warning: `/t/d' is a directory - skipped\n", 0, "0x060f", {}},
      {"cd /t/d; chcos -N 7 nofile ../nofile",
       "*** quor_FileGetAttributes: " + gone + "/t/d/nofile\n"
       "*** quor_FileGetAttributes: " + gone + "/t/nofile\n", 72, "0x060f", {}},
      {"cd /t/d; chcos -N 7 x ../f", "", 0, "0x060f", {"/t/d/x", "/t/f"}},
      {"cd /t; chcos -N -R 1 d", "", 0, "0x060f", {"/t/d/deep", "/t/d/x"}},
      {"cd /t; stage -N d", "*** Warning: `/t/d' is a directory - skipped\n", 0, "0x130f", {}},
      {"cd /t/d; stage -N nofile; stage -w ./nofile",
       "*** quor_StageCallBack: " + gone + "/t/d/nofile\n*** stage: " + gone + "/t/d/nofile\n",
       72, "0x130f", {"/t/d/nofile"}},
      {"cd /t; stage -N tap*", "", 0, "0x130f", {"/t/tape"}},
      {"cd /t; stage -N -R d", "", 0, "0x130f", {"/t/d/deep", "/t/d/x"}},
  };
  for (const auto &k : cases) {
    size_t from = mark();
    OzuResult r = run(k.commands);
    EXPECT_EQ(r.out, k.want) << k.commands;
    EXPECT_EQ(r.status, k.status) << k.commands;
    std::vector<std::string> paths;
    for (const std::string &l : calls(k.fn, from))
      paths.push_back(field(l, "path"));
    EXPECT_EQ(paths, k.paths) << k.commands;
  }
}

TEST_F(NsResidency, PurgeLocks)
{
  GwsimConfig c = residencyConfig();
  onTape(c, "/t/tape", "V1:3");
  c.file("/t/disk").set("Uid", 1001).set("Data", "on disk");
  c.dir("/t/sub").set("Uid", 1001);
  c.file("/t/sub/f").set("Uid", 1001).set("Data", "x");
  c.file("/t/disk2").set("Uid", 1001).set("Data", "on disk too");
  // Both link texts are relative and mean something only from the link's own directory: this one
  // is /t/disk2, the next /t/disk. Read from "/", where the shell stands below, they would name
  // files that do not exist.
  c.file("/t/sub/rel").set("Type", "symlink").set("Target", "../disk2");
  c.file("/t/rel").set("Type", "symlink").set("Target", "disk");
  start(c);
  // Reads the lock from the store and not from what a command prints, since plock says nothing
  // when it succeeds.
  auto locked = [&](const char *path) { return objectColumn(*gw, "optflags", path) == "1"; };
  // Only on tape: nothing, said nowhere.
  OzuResult r = run("plock /t/tape");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(locked("/t/tape"));
  EXPECT_TRUE(calls("0x0604").empty()) << "no attributes set";

  // -s brings the file to disk first, so the lock that plock alone did not set now has data to
  // hold.
  r = run("plock -s /t/tape; ls -lU /t/tape");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(locked("/t/tape"));
  EXPECT_NE(r.out.find(" DISK -L "), std::string::npos) << r.out;

  // Links are passed over without -h; with it a relative link text names
  // the file beside the link, wherever the working directory is.
  r = run("cd /; plock /t/rel; plock -R /t/sub");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(locked("/t/disk"));
  EXPECT_FALSE(locked("/t/disk2"));
  EXPECT_TRUE(locked("/t/sub/f"));
  r = run("cd /; plock -h /t/rel; plock -R -h /t/sub");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(locked("/t/disk"));
  EXPECT_TRUE(locked("/t/disk2"));

  // The order on the line counts: /t/tape has its ten bytes on disk from the "plock -s" above, and
  // the purge can drop them only once punlock has taken the lock away.
  r = run("punlock /t/disk /t/tape; plock /t/sub; purge /t/tape");
  EXPECT_FALSE(locked("/t/disk"));
  EXPECT_FALSE(locked("/t/tape"));
  EXPECT_NE(r.out.find("*** Warning: `/t/sub' is a directory - skipped\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("/t/tape: purged 10 bytes"), std::string::npos) << "unlocked, it may go\n"
                                                                        << r.out;
}

// Five files on three volumes. On S1 and S3 the names run against the positions (p1 at 7, p2 at 3;
// r1 at 2, r2 at 1), so a recall in name order cannot pass for one in tape order.
GwsimConfig stageConfig()
{
  GwsimConfig c = residencyConfig();
  c.dir("/s").set("Uid", 1001).set("Mode", "0755");
  onTape(c, "/s/p1", "S1:7");
  onTape(c, "/s/p2", "S1:3");
  onTape(c, "/s/q1", "S2:5");
  c.dir("/s/sub").set("Uid", 1001).set("Mode", "0755");
  onTape(c, "/s/sub/r1", "S3:2");
  onTape(c, "/s/sub/r2", "S3:1");
  return c;
}

TEST_F(NsResidency, StageScheduledComesVolumeByVolumeInTapeOrder)
{
  GwsimConfig c = stageConfig();
  start(c);
  OzuResult r = run("stage -A -s -R /s");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(" Background staging started - queueing files\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" Background staging initiated for 5 files\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" Background queuing completed for 5 files (0 already on disk)\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" Background staging completed - exiting command\n"), std::string::npos)
      << r.out;
  std::vector<std::string> order;
  // The order in which the gateway brought the files back, which is what counts here; the order of
  // the requests is not looked at.
  for (const std::string &l : gw->journalLines())
    if (l.rfind("stage-recalled ", 0) == 0)
      order.push_back(field(l, "path"));
  ASSERT_EQ(order.size(), 5u) << joinLines(gw->journalLines());
  // Each volume's files together, in position order.
  const std::map<std::string, std::string> volumeOf = {
      {"/s/p2", "S1"}, {"/s/p1", "S1"}, {"/s/q1", "S2"}, {"/s/sub/r2", "S3"}, {"/s/sub/r1", "S3"}};
  // Repeated volumes next to each other are folded into one. The order p2 p1 q1 r2 r1 gives S1 S2
  // S3, three entries; going back to a volume, as in p2 q1 p1, gives a fourth. Which volume comes
  // first is left open.
  std::vector<std::string> volumes;
  for (const std::string &p : order)
    if (volumes.empty() || volumes.back() != volumeOf.at(p))
      volumes.push_back(volumeOf.at(p));
  EXPECT_EQ(volumes.size(), 3u) << "each volume worked through once";
  auto before = [&](const std::string &a, const std::string &b) {
    return std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b);
  };
  EXPECT_TRUE(before("/s/p2", "/s/p1"));
  EXPECT_TRUE(before("/s/sub/r2", "/s/sub/r1"));
  r = run("ls -lU /s");
  // The listing does not go down into /s/sub, so only p1, p2 and q1 are there to be counted.
  EXPECT_EQ(countText(r.out, " DISK "), 3) << r.out;
}

TEST_F(NsResidency, StageModes)
{
  GwsimConfig c = stageConfig();
  start(c);
  // Each case takes another file, one that is still on tape. The path is null for the foreground
  // case, where it is not checked.
  const struct {
    const char *command;
    const char *path;
    const char *fn;  // the request that stages
  } cases[] = {
      // Background requests with no completion report.
      {"stage -N /s/p1", "/s/p1", "0x130f"},
      // Foreground: opened, staged, closed.
      {"stage -w -A /s/p2", nullptr, "0x1308"},
      // An option letter outside the table only ends the options.
      {"stage -N -x /s/q1", "/s/q1", "0x130f"},
  };
  for (const auto &k : cases) {
    size_t from = mark();
    OzuResult r = run(k.command);
    EXPECT_EQ(r.status, 0) << k.command << "\n" << r.out;
    std::vector<std::string> got = calls(k.fn, from);
    ASSERT_EQ(got.size(), 1u) << k.command << "\n" << joinLines(gw->journalLines());
    if (k.path) {
      EXPECT_EQ(field(got[0], "path"), k.path) << got[0];
    }
    // A "zero" callback is how a request without completion report looks in the journal. The
    // foreground case must show no background request at all, even though -A is given next to -w.
    if (std::string(k.fn) == "0x130f") {
      EXPECT_EQ(field(got[0], "callback"), "zero") << got[0];
      EXPECT_EQ(field(got[0], "flags"), "0x2") << got[0];
    } else {
      EXPECT_TRUE(calls("0x130f", from).empty()) << k.command;
    }
  }
  OzuResult r = run("stage");
  EXPECT_NE(r.out.find("Usage: sta[ge] [-i] [-m max] [-R] [-w] [path ...] [<<MARKER]\n"),
            std::string::npos) << r.out;
  r = run("stage -R");
  EXPECT_EQ(r.status, 64) << r.out;
  r = run("stage -N /s/sub");
  EXPECT_NE(r.out.find("*** Warning: `/s/sub' is a directory - skipped\n"), std::string::npos)
      << r.out;

  // Here-documents name the files; a marker error stages nothing.
  size_t from = mark();
  // The pattern in the here-document is expanded like a typed one. Without scheduling the files
  // are asked for in name order, r1 before r2, although r2 lies first on the tape.
  r = run("", "stage -N <<END\n/s/sub/r*\nEND\nstage -N <<\nstage -N <<END /s/q1\n");
  EXPECT_EQ(r.status, 64) << r.out;
  std::vector<std::string> staged;
  for (const std::string &l : calls("0x130f", from))
    staged.push_back(field(l, "path"));
  EXPECT_EQ(staged, (std::vector<std::string>{"/s/sub/r1", "/s/sub/r2"}));
  EXPECT_NE(r.out.find("*** Missing marker string after here-document sentinel (<<)\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("*** here-document marker must be the last token on the cmd line\n"),
            std::string::npos) << r.out;
}

// A site that turns background stages off: without scheduling each file is
// staged in the foreground; with it the scheduler still runs.
TEST_F(NsResidency, StageSiteWithoutBackgroundStages)
{
  GwsimConfig c = stageConfig();
  // With this setting the same "stage -N" that sends 0x130f in the test above has to send 0x1308
  // instead.
  c.server().set("max_bg_stages", -1);
  start(c);
  size_t from = mark();
  OzuResult r = run("stage -N /s/p1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(calls("0x1308", from).size(), 1u);
  EXPECT_TRUE(calls("0x130f", from).empty());
  from = mark();
  r = run("stage -A /s/q1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(calls("0x130f", from).size(), 1u);
  // The scheduler asks for a report on each stage, so the callback is "set" here, where a plain -N
  // shows "zero".
  EXPECT_EQ(field(calls("0x130f", from)[0], "callback"), "set");
}

// stage -c returns at once; the shell's end waits for the stages, so every
// completion report finds the client still there.
TEST_F(NsResidency, StageWithoutWaitingAndTheShellsEnd)
{
  GwsimConfig c = stageConfig();
  // Longer than the usual 20, so that stages are still under way when -c lets the command return
  // and quit is read.
  c.server().set("StageDelay", 150);
  start(c);
  OzuResult r = run("stage -A -c -s /s/p1 /s/p2 /s/q1; quit");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(" Background queuing completed for 3 files (0 already on disk)\n"
                       "-c specified: exiting command without waiting for stage completions\n"),
            std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Background staging completed"), std::string::npos) << r.out;
  std::vector<std::string> reports;
  for (const std::string &l : gw->journalLines())
    if (l.rfind("stage-callback ", 0) == 0)
      reports.push_back(l);
  ASSERT_EQ(reports.size(), 3u) << joinLines(gw->journalLines());
  // " sent" marks a report that reached the client. Had the shell ended without waiting, there
  // would be no one left to take it.
  for (const std::string &l : reports)
    EXPECT_NE(l.find(" sent"), std::string::npos) << l;
}

// An interrupt while stage waits ends the wait, not the stages.
TEST_F(NsResidency, StageInterruptedWaitLeavesTheStagesRunning)
{
  GwsimConfig c = stageConfig();
  // Long enough that the stages are still running when the wait is interrupted.
  c.server().set("StageDelay", 5000);
  start(c);
  writeFile(*gw, ".ozurc", "PS1 = 'ozu> '\n");
  // A terminal is needed here: it is what turns the typed \x03 into an interrupt for the shell.
  auto p = startOzuOnPty(*gw, ozuArgs(*gw, {"-q"}), {"TERM=vt100"});
  ASSERT_TRUE(p->waitFor("ozu> ")) << p->screen;
  p->type("stage -A /s/p1 /s/p2 /s/q1\n");
  // The interrupt must come during the wait, so the test first sees the shell announce it. Typed
  // earlier, it would hit the queueing of the files.
  ASSERT_TRUE(p->waitFor("Waiting for stages to complete - ctrl-c to interrupt")) << p->screen;
  // The gateway held while the shell is interrupted: no stage can end
  // meanwhile, however slow the machine.
  ASSERT_TRUE(gw->pause());
  p->type("\x03");
  // The result is kept and checked only after resume(). An ASSERT at this point would leave the
  // test with the gateway still held.
  bool back = p->waitFor("ozu> ");
  int before = 0;
  for (const std::string &l : gw->journalLines())
    before += l.rfind("stage-recalled ", 0) == 0;
  gw->resume();
  ASSERT_TRUE(back) << p->screen;
  EXPECT_LT(before, 3) << "the prompt came back before the stages were done";
  // The shell's end waits for the stages that the interrupt left running, so finish() returns only
  // after the long delay.
  p->type("quit\n");
  EXPECT_EQ(p->finish(), 0) << p->screen;
  // gwsim notes a callback once it is out, which can be after the shell
  // took it and ended: wait for the three notes, then see how they went.
  gw->waitForJournal("stage-callback ", 3);
  int reports = 0;
  for (const std::string &l : gw->journalLines())
    reports += l.rfind("stage-callback ", 0) == 0 && l.find(" sent") != std::string::npos;
  EXPECT_EQ(reports, 3) << joinLines(gw->journalLines());
}

}  // namespace
