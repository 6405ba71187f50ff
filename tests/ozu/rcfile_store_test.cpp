// The rc pair kept in the store, read when a caller asks for it (start-up
// never does): the site's file, then the user's in the storage home of the
// current connection, through the gateway's record streams.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "client_env.h"
#include "client_process.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "ozu_context.h"
#include "ozu_run.h"
#include "ozurc.h"
#include "ozuvars.h"

namespace {

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// Each file may set only the keys its place allows, a later file overrides
// an earlier one, and a bad stanza header ends the reading of its file
// alone.
TEST(RcFileInTheStore, ReadAfterTheLocalPairWithTheStoresRules)
{
  GwsimFixture gw(aliceConfig().text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  const std::string root = gw.rootDir();
  for (const char *d : {"/var", "/var/adm", "/var/adm/config"})
    mkdir((root + d).c_str(), 0755);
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
  // The local private file: a global method list that the stanza from the
  // store inherits without defining the method.
  std::string home = gw.dir() + "/home";
  mkdir(home.c_str(), 0755);
  writeFile(gw, home + "/.ozurc", "PS1 = 'ozu> '\nauthmethod combo\nmysite:\n  host 127.0.0.1\n");

  ChildResult r = runInChild([&] {
    int failures = 0;
    errFile = listF = stderr;
    debug = 5;
    if (clientLogin(gw, "alice", "wonderland") != 0)
      return 100;
    localHomeDir = strdup(home.c_str());
    ozu_InitGlobals();
    ozu_ReadRcFile(0);
    ozu_context_t ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.curLogin.homeDir = strdup("/home/alice");
    syskeyset.curContext = &ctx;
    ozu_ReadRcFile(1);
    CHILD_EQ(failures, page_width, 77);
    CHILD_EQ(failures, page_length, 33);  // the line after the bad header is not read
    CHILD_CHECK(failures, globalDefs.PS1 && strcmp(globalDefs.PS1, "mine> ") == 0);
    CHILD_EQ(failures, globalDefs.promptDirLen, 12);
    CHILD_EQ(failures, globalDefs.promptLen, 200);
    CHILD_EQ(failures, globalDefs.defaultCopies, 0);
    CHILD_EQ(failures, globalDefs.defaultDrive, 'A');  // drive is local-only
    // The site's file may set it, the user's may not.
    CHILD_CHECK(failures, globalDefs.noLoginPath && strcmp(globalDefs.noLoginPath, "/store/nologin") == 0);
    CHILD_EQ(failures, globalDefs.enableFileExpiration, 0);
    site_connection_t *site = ozu_RcLookupSiteByName("storesite");
    CHILD_CHECK(failures, site != nullptr);
    if (site != nullptr) {
      CHILD_EQ(failures, site->startupCOS, 5);
      CHILD_EQ(failures, site->hostListCount, 0);  // host is local-only
    }
    syskeyset.curContext = nullptr;
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  const std::string &e = r.stderrText;
  EXPECT_TRUE(has(e, "*** Warning: in QUOR-resident file `/var/adm/config/ozurc' - bad <copies> "
                     "parameter `9'\n"))
      << e;
  EXPECT_TRUE(has(e, "/debug/ignoring unknown option 'Colour' on line 7 of QUOR file "
                     "/var/adm/config/ozurc\n"))
      << e;
  EXPECT_TRUE(has(e, "Error in /var/adm/config/ozurc, line 9: 'umask' - missing value\n")) << e;
  EXPECT_TRUE(has(e, "*** getStanzaNames: error in QUOR-resident file /home/alice/.ozurc, line 5\n"
                     " <global> stanza line may not contain alias stanza names\n"))
      << e;
  EXPECT_TRUE(has(e, " *  *** Warning: default auth method [combo] for site stanza 'storesite' "
                     "was not found in\n"))
      << e;
  size_t local = e.find("[After reading local OZURC file(s)]\n");
  size_t stored = e.find("[After reading QUOR-resident OZURC file(s)]\n");
  ASSERT_NE(local, std::string::npos) << e;
  ASSERT_NE(stored, std::string::npos) << e;
  EXPECT_LT(local, stored) << "the local pair first";
}

}  // namespace
