// When ozu and brix bring OpenSSL up under a site's configuration named in
// OPENSSL_CONF: at the first log-in that needs a key or a cipher, with that
// configuration in force, and not at all for a log-in that needs neither
// (a password the gateway takes in clear).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brix_session.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "ozu_run.h"

namespace {

// Admits only FIPS algorithms, of which this OpenSSL has none: once set
// up under it, OpenSSL cannot seed its random generator and says so.
const char kFipsOnly[] =
    "openssl_conf = init\n[init]\nalg_section = algs\n[algs]\n"
    "default_properties = fips=yes\n";
const char kSeedComplaint[] = "quorex_OpenSSLInit: unable to seed the PRNG.";

struct Outcome {
  int status;
  std::string out, err;
};

Outcome ozuPwd(bool clearPassword) {
  GwsimConfig c = aliceConfig();
  if (clearPassword) c.user("alice").flag("clear-password");
  GwsimFixture gw(c.text());
  if (!gw.running()) return {-1, "", gw.stderrText()};
  ozuHome(gw);
  std::string conf = gw.dir() + "/fips-only.cnf";
  writeFile(gw, conf, kFipsOnly);
  OzuResult r = runOzu(gw, ozuArgs(gw, {"-q", "pwd"}), "", {"OPENSSL_CONF=" + conf});
  return {r.status, r.out, r.err};
}

// Lists a local archive made beforehand without the configuration.
Outcome brixList(bool clearPassword) {
  BrixSession s(GwsimConfig(), clearPassword ? "Home = /home/alice\nclear-password"
                                             : "Home = /home/alice");
  if (!s.ready()) return {-1, "", s.gw.stderrText()};
  writeFileAt(s.work + "/small/member.txt", "one member\n");
  BrixResult made = s.run({"-c", "-E", "-f", "small.tar", "small"});
  if (made.status != 0) return {made.status, made.out, "create: " + made.err};
  std::string conf = s.gw.dir() + "/fips-only.cnf";
  writeFileAt(conf, kFipsOnly);
  s.env["OPENSSL_CONF"] = conf;
  BrixResult r = s.run({"-t", "-E", "-f", "small.tar"});
  return {r.status, r.out, r.err};
}

struct Case {
  const char* name;
  Outcome (*run)(bool clearPassword);
  bool clearPassword;
  const char* work;  // what the run prints when it did its work
};

TEST(LoginOpenSsl, SetUpOnlyWhenTheLogInNeedsAKeyUnderTheSitesConfiguration) {
  const Case cases[] = {
      {"ozu, clear password", ozuPwd, true, "pwd0: /home/alice"},
      {"ozu, key exchange", ozuPwd, false, nullptr},
      {"brix, clear password", brixList, true, "small/member.txt"},
      {"brix, key exchange", brixList, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = c.run(c.clearPassword);
    if (c.work) {
      // Nothing needs OpenSSL: it is never set up, so the configuration
      // that would stop it is never met.
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE((r.out + r.err).find(c.work), std::string::npos) << r.out << r.err;
      EXPECT_EQ(r.err.find(kSeedComplaint), std::string::npos) << r.err;
    } else {
      // The key exchange sets OpenSSL up under the configuration named.
      EXPECT_NE(r.status, 0) << r.out << r.err;
      EXPECT_NE(r.err.find(kSeedComplaint), std::string::npos) << r.out << r.err;
    }
  }
}

}  // namespace
