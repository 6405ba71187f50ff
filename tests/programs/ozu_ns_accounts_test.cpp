// ozu's own annotate, newacct and chacct end to end against gwsim: the
// comments and accounts the store holds afterwards, what is printed and
// the exit codes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"

namespace {

// Drives ozu's comment and account commands against a simulated gateway and checks what is
// printed, the exit status and the columns left in the store. The configuration built here goes to
// the fixture's start, which brings the gateway up; run and the two column readers dereference gw,
// so start has to come first. Rows of one test share that gateway and its journal, so what one row
// stores is what the next finds. A run is a session of its own, though: the annotation or account
// chosen in one does not carry over to the next.
GwsimConfig accountsConfig(int style)
{
  GwsimConfig c = aliceConfig();
  c.user("alice").set("Accounts", "0 5 12");
  c.account("general", 0).account("research", 5).account("staff", 12);
  // Style 0 writes no key, so whatever holds without it stays in force.
  if (style)
    c.server().set("accounting_style", style);
  c.dir("/m").set("Uid", 1001).set("Mode", "0755");
  c.dir("/m/d").set("Uid", 1001);
  c.file("/m/d/f").set("Uid", 1001).set("Data", "f");
  // Starts in account 5, so that a recursive chacct to 5 meets an entry with nothing to change.
  c.file("/m/d/already").set("Uid", 1001).set("Data", "a").set("Account", 5);
  c.dir("/m/d/s").set("Uid", 1001);
  c.file("/m/d/s/g").set("Uid", 1001).set("Data", "g");
  c.file("/m/f").set("Uid", 1001).set("Data", "f");
  c.file("/m/g").set("Uid", 1001).set("Data", "g");
  return c;
}

struct NsAccounts : public ::testing::Test {
  void start(GwsimConfig c)
  {
    gw.reset(new GwsimFixture(c.text()));
    ASSERT_TRUE(gw->running()) << gw->stderrText();
    ozuHome(*gw);
  }
  OzuResult run(const std::string &commands)
  {
    OzuResult r = runOzu(*gw, ozuArgs(*gw, {commands}), "", {"TZ=UTC"});
    // Standard error is put after standard output, so expected texts follow that order and not the
    // order of printing.
    r.out = afterBanner(r.out + r.err);
    return r;
  }
  std::string comment(const std::string &p) { return objectColumn(*gw, "comment", p); }
  std::string account(const std::string &p) { return objectColumn(*gw, "account", p); }
  std::unique_ptr<GwsimFixture> gw;
};

TEST_F(NsAccounts, AnnotateTexts)
{
  start(accountsConfig(0));
  std::string long300(300, 'z');
  // The rows depend on their order: '' empties /m/f, which is why the two refused rows after it
  // expect an empty comment, and the hello left on /m/g is what the bare annotate of the next row
  // has to erase. Of the 300 characters in long300, 254 are stored.
  const struct {
    std::string command;
    int status;
    const char *output;
    const char *path;
    std::string want;
  } cases[] = {
      {"annotate -A 'tape copy\\tkept' /m/f", 0, "", "/m/f", "tape copy\tkept"},
      {"annotate -A 'a\\qb' /m/f", 0, "", "/m/f", "a\\qb"},
      {"annotate -A " + long300 + " /m/f", 0, "", "/m/f", std::string(254, 'z')},
      {"annotate -A '' /m/f", 0, "", "/m/f", ""},
      {"annotate -A x -e /m/f", 64, "Cannot specify both -A and -e options", "/m/f", ""},
      {"annotate -d -f -A x /m/f", 64, "Cannot specify both -d and -f options", "/m/f", ""},
      // The previous annotation of the session goes on the next path.
      {"annotate -A hello /m/g; annotate /m/f", 0, "", "/m/f", "hello"},
      // A session's annotation is empty until one is given: a bare
      // annotate first thing erases.
      {"annotate /m/g", 0, "", "/m/g", ""},
      {"annotate -R -d -A dirs /m/d", 0, "", "/m/d/s", "dirs"},
  };
  for (const auto &k : cases) {
    OzuResult r = run(k.command);
    EXPECT_EQ(r.status, k.status) << k.command << "\n" << r.out;
    // An empty expected text is found at position 0 whatever was printed, so rows with "" do not
    // prove that the command was silent.
    EXPECT_NE(r.out.find(k.output), std::string::npos) << k.command << "\n" << r.out;
    EXPECT_EQ(comment(k.path), k.want) << k.command;
  }
  EXPECT_EQ(comment("/m/d"), "dirs");
  EXPECT_EQ(comment("/m/d/f"), "") << "-d leaves files alone";
  EXPECT_EQ(comment("/m/d/s/g"), "");
}

TEST_F(NsAccounts, NewacctAndChacct)
{
  start(accountsConfig(0));
  // 12x is accepted as 12, while x5, which starts with no digit and names no account, is refused.
  // None of these rows changes a stored account, so the recursive chacct below starts from the
  // configured ones.
  const struct {
    const char *command;
    int status;
    const char *output;
  } cases[] = {
      {"newacct", 0, "Current account is: 0(general)\n   00000000[general]\n   00000005[research]\n"
                     "   00000012[staff]\n"},
      {"newacct 12x", 0, "Current account ID is now 12(staff)\n"},
      {"newacct staff", 0, "Current account ID is now 12(staff)\n"},
      {"newacct x5", 64, "newacct"},
      {"newacct 99", 64, "newacct"},
      {"chacct nosuch /m/f", 64,
       "*** ozu_ChacctCommand: Unable to lookup account ID for account name 'nosuch'"},
      {"chacct 5", 64, "missing object"},
  };
  for (const auto &k : cases) {
    OzuResult r = run(k.command);
    EXPECT_EQ(r.status, k.status) << k.command << "\n" << r.out;
    EXPECT_NE(r.out.find(k.output), std::string::npos) << k.command << "\n" << r.out;
  }
  // Gives the account once by number and once by name; /m/f is named by neither command and must
  // stay in 0.
  OzuResult r = run("chacct -R 5 /m/d; chacct research /m/g");
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char *p : {"/m/d", "/m/d/f", "/m/d/already", "/m/d/s", "/m/d/s/g", "/m/g"})
    EXPECT_EQ(account(p), "5") << p;
  EXPECT_EQ(account("/m/f"), "0");
  // The entry already in 5 is passed over: one chacct per other object.
  EXPECT_EQ(countLines(gw->journalLines(), "path=/m/d/already", "fn=0x"), 0)
      << "no chacct request names it";
}

// A new account holds for the rest of the session: the next commands show
// it and the transfer record of a later put charges it (its last field).
TEST_F(NsAccounts, NewacctHoldsForTheCommandsThatFollow)
{
  start(accountsConfig(0));
  const std::string local = gw->dir() + "/local-f";
  writeFile(*gw, local, "hello\n");
  const struct {
    const char *change;
    const char *stored;
    const char *shown;
    const char *charged;
  } cases[] = {
      {"newacct 12", "/m/by-id", "Current account is: 12(staff)\n", "?12"},
      {"newacct research", "/m/by-name", "Current account is: 5(research)\n", "?5"},
  };
  for (const auto &k : cases) {
    // The three commands share one run because the new account lasts only as long as the session.
    OzuResult r = run(std::string(k.change) + "; newacct; put " + local + " : " + k.stored);
    EXPECT_EQ(r.status, 0) << k.change << "\n" << r.out;
    EXPECT_NE(r.out.find(k.shown), std::string::npos) << k.change << "\n" << r.out;
    // The journal keeps the records of earlier rows, so each row stores under a path of its own;
    // the closing ? keeps a longer path with the same start from matching.
    std::vector<std::string> records =
        linesWithAll(gw->journalLines(), {" log subsys=ozu ", std::string("?A:") + k.stored + "?"});
    ASSERT_EQ(records.size(), 1u) << k.change;
    const std::string &rec = records[0];
    // Cuts from the last ? to the end of the record, so a charge to account 12 gives "?12".
    EXPECT_EQ(rec.substr(rec.rfind('?')), k.charged) << rec;
  }
}

// annotate and chacct name each match by its absolute storage path.
TEST_F(NsAccounts, ResultsNameAbsolutePaths)
{
  start(accountsConfig(0));
  const std::string gone = "No such file or directory [-2: QUOR_ENOENT] \n    ";
  const struct {
    const char *commands;
    std::string want;
    int status;
  } cases[] = {
      {"cd /m; annotate -A x nofile",
       "*** setting nameserver attributes: " + gone + "/m/nofile\n", 70},
      {"cd /m/d; annotate -A x ./nofile ../nofile",
       "*** setting nameserver attributes: " + gone + "/m/d/nofile\n"
       "*** setting nameserver attributes: " + gone + "/m/nofile\n", 70},
      {"cd /m/d; chacct 5 nofile ../nofile",
       "*** chacct: " + gone + "/m/d/nofile\n*** chacct: " + gone + "/m/nofile\n", 72},
      {"cd /m; chacct 12 no*", "*** Warning: No matching names located for '/m/no*'\n", 0},
  };
  for (const auto &k : cases) {
    OzuResult r = run(k.commands);
    // Compares the whole output, so an additional line or a path shown as it was typed fails the
    // row.
    EXPECT_EQ(r.out, k.want) << k.commands;
    EXPECT_EQ(r.status, k.status) << k.commands;
  }
}

TEST_F(NsAccounts, StyleOneSiteRefusesBoth)
{
  start(accountsConfig(1));
  OzuResult r = run("newacct 5; chacct 5 /m/f");
  // Both refusals still exit with 0, so only the text and the unchanged account show that nothing
  // was done.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "This site does not use site accounting; the `newacct' command is unavailable\n"
            "This site does not use site accounting; the `chacct' command is unavailable\n");
  EXPECT_EQ(account("/m/f"), "0");
}

}  // namespace
