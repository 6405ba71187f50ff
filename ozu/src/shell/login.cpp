// The start-up log-in set-up and the name caches.
#include "ozu_login.h"

#include <ctype.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "ozu_context.h"
#include "ozu_idcache.h"
#include "ozu_log.h"
#include "ozu_misc.h"
#include "core_nametext.h"
#include "ozurc.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "quor_program.h"

// Set to 1 by gatewaySetup as soon as its session queries have gone through, before the password
// entry is checked.
extern int ozu_gatewayLogOpen;

// Does not return: it ends the process with OZU_EX_OSERR. Callers use it for failures they have no
// way to carry on from.
void init_fatal_error(const char *msg)
{
  fprintf(errFile, "%s\n", msg);
  exit(OZU_EX_OSERR);
}

void init_malloc_error(const char *txt)
{
  char msg[512];
  // Uses a fixed buffer, so reporting a failed allocation needs no further string allocation here;
  // a long text is cut to fit.
  snprintf(msg, sizeof msg, "*** OZU - fatal memory allocation error: %s\n", txt);
  init_fatal_error(msg);
}

void gatewayShutdown(void) {}

namespace {

// These record that the method came from a default list. gatewaySetup then hands over the whole
// list instead of the single type in authTypeFlag.
bool usedRcDefaults = false, usedSiteDefaults = false;

// Publishes the chosen server to the environment as "QUOR_SERVER_HOST=host", with "/port" added
// when a port is set: port 5555 gives "host/5555". ozu_server_host must not be null. On failure
// the previous entry stays in force.
void setServerEnv(const char *who)
{
  std::string entry = std::string("QUOR_SERVER_HOST=") + ozu_server_host;
  if (ozu_server_port >= 1)
    entry += "/" + std::to_string(ozu_server_port);
  char *fresh = strdup(entry.c_str());
  // The new string has to be in the environment before the old one is freed, or the environment
  // would point at released memory for a while.
  if (fresh == nullptr || putenv(fresh) != 0) {
    free(fresh);
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
               "*** %s: cannot expand environment for %s\n", who, "QUOR_SERVER_HOST");
    return;
  }
  // putenv keeps the string; the previous one is no longer referenced.
  free(ozuServerEnv);
  ozuServerEnv = fresh;
  // 17 is the length of "QUOR_SERVER_HOST=", so only the value is shown.
  if (debug >= 1)
    fprintf(errFile, "/debug/changed env.var. %s to %s\n", "QUOR_SERVER_HOST", fresh + 17);
}

// Needs a site with at least one host, as the returned index is used directly; the caller checks
// hostListCount.
void chooseHost(site_connection_t *site)
{
  int inx = ozu_RcChooseHost(site);
  free(ozu_server_host);
  ozu_server_host = strdup(site->hostList[inx].theHost);
}

}  // namespace

// Expands the template and registers the resulting keytab file. Returns 0, or -1 after a message,
// for a failed expansion as well as for a file that is refused.
int ozu_UseKeytab(const char *tmpl)
{
  char *expanded = ozu_ExpandKeytabPath(tmpl, nullptr, nullptr);
  if (expanded == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
               "*** OZU: KEYTAB auth method - error expanding template string: [%s]\n", tmpl);
    return -1;
  }
  // The path starts after a five-character prefix in the expanded text. expanded is still needed
  // by the messages below, so it is freed only at the end.
  int rc = quor_SetKeytabInfo(nullptr, expanded + 5, 0);
  if (rc < 0) {
    // The line's start: its reason follows below.
    fprintf(errFile, "*** OZU: (KEYTAB auth method) - ");
    if (rc == -1)
      fprintf(errFile, "keytab file has non-owner perms set: %s\n", expanded + 5);
    else if (rc == -2)
      fprintf(errFile, "keytab file missing or inaccessible: %s\n", expanded + 5);
    else
      fprintf(errFile, "error %d using keytab file %s\n", rc, expanded + 5);
  }
  free(expanded);
  return rc < 0 ? -1 : 0;
}

// Settles the log-in values, passes them to the gateway library, then asks for the user's data and
// fills loginInfo. A value already set wins over the site entry, which wins over the ozurc
// defaults, and the library's own choice comes last. The order matters: the method is set before
// the principal, and both before the session queries. Returns 0 or a negative value; loginInfo is
// filled only on the way to 0.
int gatewaySetup(ozu_login_t *loginInfo)
{
  site_connection_t *site = nullptr;
  if (startup_site_name != nullptr) {
    site = ozu_RcLookupSiteByName(startup_site_name);
    // An unknown site is reported but does not stop the log-in; the set-up goes on without site
    // values.
    if (site == nullptr)
      ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** Cannot locate site entry for '%s'\n", startup_site_name);
    else if (debug >= 1)
      fprintf(listF, "/debug/found site entry for %s\n", startup_site_name);
  }
  loginSiteEntry = site;
  if (site != nullptr) {
    // The Set flags tell a value given in the site entry from one left out, so only given values
    // replace the global default.
    if (site->cksumEnabledSet)
      globalDefs.cksumEnabled = site->cksumEnabled;
    if (site->cksumHashTypeSet)
      globalDefs.cksumHashType = site->cksumHashType;
    if (site->drive)
      globalDefs.defaultDrive = site->drive;
    // The site's first principal is used only if no alternate identity was chosen before. If its
    // expansion fails, altPrincipal stays as it was.
    if (!altIdentity && site->principalList != nullptr) {
      char *p = ozu_ExpandPrincipal(site->principalList->loginName, nullptr);
      if (p != nullptr) {
        free(altPrincipal);
        altPrincipal = p;
        altIdentity++;
        if (debug >= 2)
          fprintf(errFile, "/debug/using principal %s,expanded to [%s]\n",
                  site->principalList->loginName, p);
      }
    }
    // Zero in authTypeFlag means that no method is chosen yet. The method tied to the principal is
    // tried first, then the head of the site's default list, so altPrincipal has to be settled by
    // now.
    if (authTypeFlag == 0 && altPrincipal != nullptr) {
      principal_auth_info_t *pa = ozu_RcLookupAMethodForPrincipal(site, altPrincipal, 0);
      if (pa && pa->authMethod)
        authTypeFlag = pa->authMethod->authMethodType;
    }
    if (authTypeFlag == 0 && site->defaultAuthMethodCount > 0) {
      authTypeFlag = site->defaultAuthMethod[0];
      usedSiteDefaults = true;
    }
    if (authTypeFlag != 0) {
      // The method entry supplies file names only where none is set: localFile becomes pwPathname
      // for type 16 and keytabPath for type 64, while credFile applies to any type.
      authmethod_info_t *entry = ozu_RcLookupAuthMethodByType(site, authTypeFlag);
      if (entry != nullptr) {
        if (authTypeFlag == 16 && pwPathname == nullptr && entry->localFile)
          pwPathname = strdup(entry->localFile);
        if (authTypeFlag == 64 && keytabPath == nullptr && entry->localFile)
          keytabPath = strdup(entry->localFile);
        if (credCacheFile == nullptr && entry->credFile)
          credCacheFile = strdup(entry->credFile);
      }
    }
    // A host without a dot is taken as a short name and looked up in the site entry. If it is not
    // found there, it stays as given.
    if (ozu_server_host != nullptr && strchr(ozu_server_host, '.') == nullptr) {
      rc_host_info_t *h = ozu_RcLookupHost(site, ozu_server_host, nullptr);
      if (h != nullptr) {
        free(ozu_server_host);
        ozu_server_host = strdup(h->theHost);
        if (debug >= 2)
          fprintf(stderr, "/debug/found canonical hostname: %s\n", ozu_server_host);
      }
    }
    if (ozu_server_host == nullptr && site->hostListCount > 0)
      chooseHost(site);
    if (ozu_server_port < 1 && site->port > 0)
      ozu_server_port = site->port;
    // Comes after the host and port steps because the entry combines their final values.
    if (ozu_server_host != nullptr)
      setServerEnv("gatewaySetup");
  }
  if (authTypeFlag == 0 && globalDefs.defaultAuthMethodCount > 0) {
    authTypeFlag = globalDefs.defaultAuthMethod[0];
    usedRcDefaults = true;
  }
  bool libraryDefault = false;
  // With no method from any source, the library is asked for its own. libraryDefault then skips
  // the step below that would set it again.
  if (authTypeFlag == 0) {
    authTypeFlag = quor_GetAuthType(nullptr);
    libraryDefault = true;
  }
  if (authTypeFlag == 8 && credCacheFile != nullptr) {
    char *expanded = ozu_ExpandKeytabPath(credCacheFile, nullptr, nullptr);
    if (expanded != nullptr) {
      const char *cur = getenv("KRB5CCNAME");
      const char *path = expanded + 5;
      // Leaves the variable alone when it already names this file.
      if (cur == nullptr || strcmp(cur, path) != 0) {
        std::string entry = std::string("KRB5CCNAME=") + path;
        if (entry.size() > 4095)
          entry.resize(4095);
        char *env = strdup(entry.c_str());
        // putenv keeps env itself, so it is freed only on failure. The path was copied into it, so
        // expanded can be released below.
        if (env == nullptr || putenv(env) != 0) {
          free(env);
          ozu_Report(OZU_EX_OK, OZU_TO_STDERR, "*** %s: malloc error setting KRB5CCNAME\n", "gatewaySetup");
        } else if (debug >= 1) {
          fprintf(errFile, "/debug/setting KRB5CCNAME to %s\n", path);
        }
      }
      std::string dir = path;
      size_t slash = dir.rfind('/');
      // Takes the directory part: "/tmp/cc" gives "/tmp", and a bare name gives ".". A directory
      // that cannot be reached only causes a warning.
      dir = slash == std::string::npos ? "." : dir.substr(0, slash);
      struct stat st;
      if (stat(dir.c_str(), &st) != 0)
        ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                   "*** Warning: unable to stat kerberos creds file directory: %s\n",
                   dir.c_str());
      free(expanded);
    }
  }
  if (!libraryDefault) {
    if (usedRcDefaults) {
      // The library gets every method of the default list, whereas a type chosen in another way is
      // set alone and ends the log-in if it is unavailable.
      quor_SetAuthMethodList(globalDefs.defaultAuthMethodCount, globalDefs.defaultAuthMethod);
    } else if (usedSiteDefaults) {
      quor_SetAuthMethodList(site->defaultAuthMethodCount, site->defaultAuthMethod);
    } else if (quor_SetAuthType(authTypeFlag) < 0) {
      ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** OZU: Specified authentication mechanism is unavailable\n");
      return -1;
    }
    if (debug >= 1)
      fprintf(errFile, "/debug/using alternate authentication method\n");
  }
  if (authTypeFlag == 64) {
    // The first of these that is set wins: keytabPath, which may have come from the site entry
    // above, then the ozurc path, then the environment. Type 64 cannot go on without one.
    const char *tmpl = keytabPath ? keytabPath
                                  : (ozurcKeytabPath ? ozurcKeytabPath : getenv("QUOR_KEYTAB_PATH"));
    if (tmpl == nullptr) {
      ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                 "*** OZU: KEYTAB auth method specified, but no keytab path/template was specified\n");
      return -1;
    }
    if (ozu_UseKeytab(tmpl) < 0)
      return -1;
  } else if (pwPathname != nullptr) {
    ozu_SetPasswordFromFile(pwPathname);
  }
  // altPrincipal hides the ozurc principal completely. A name that the library refuses ends the
  // log-in; there is no second try with the other one.
  if (altPrincipal != nullptr) {
    if (quor_SetCombo(altPrincipal, nullptr) < 0) {
      ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                 "*** OZU: alternate login name invalid or not allowed for authentication method\n");
      return -1;
    }
    if (debug >= 1)
      fprintf(errFile, "/debug/using alternate login name [%s]\n", altPrincipal);
  } else if (ozurcPrincipal != nullptr) {
    if (quor_SetCombo(ozurcPrincipal, nullptr) < 0) {
      ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                 "*** OZU:ozurc login name: %s - invalid or not allowed for authentication method\n",
                 ozurcPrincipal);
      return -1;
    }
    if (debug >= 1)
      fprintf(errFile, "/debug/using alternate login name (from ozurc) [%s]\n", ozurcPrincipal);
  }
  // Without account or group options nothing the gateway is asked between
  // the password entry and the accounts depends on an answer: all three
  // queries leave together.
  bool acctAhead = acctName == nullptr && acctId == 0 && cli_groupName == nullptr && cli_groupID == 0;
  int acctRc = 0;
  acct_rec_t def = 0, cur = 0;
  struct passwd *pw = nullptr;
  // A null in place of &acctRc leaves the account query out of the batch. Its result is kept apart
  // from rc because a failed account query is only a warning.
  int rc = qelapi_SessionQueries("ozu", 0x60000, &pw, acctAhead ? &acctRc : nullptr, &def, &cur);
  if (rc < 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** OZU: error opening logging\n");
    return rc;
  }
  ozu_gatewayLogOpen = 1;
  if (pw == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** OZU: fatal error getting password entry info.\n");
    return -1;
  }
  // Null fields become empty strings, since a std::string cannot be built from a null pointer.
  std::string name = pw->pw_name ? pw->pw_name : "";
  std::string home = pw->pw_dir ? pw->pw_dir : "";
  int uid = int(pw->pw_uid), gid = int(pw->pw_gid);
  if (debug >= 2)
    fprintf(errFile,
            "Got password entry info ok\n   Principal:    %-s\n   uid:          %-d\n   gid:       "
            "   %-d\n   misc info:    %-s\n   home directory: %-s\n   login shell:    %-s\n\n",
            name.c_str(), uid, gid, pw->pw_gecos ? pw->pw_gecos : "", home.c_str(),
            pw->pw_shell ? pw->pw_shell : "");
  // A name takes precedence over a numeric ID given as well. If the lookup fails, acctId becomes
  // 0, so the next step sets no account.
  if (acctName != nullptr) {
    acct_rec_t code = 0;
    int arc = quor_AcctNameToCode(acctName, nullptr, &code);
    if (arc < 0) {
      fprintf(errFile, "WARNING: Error %d looking up account ID for account name '%s', user %s uid %d\n",
              arc, core_NameText(acctName).c_str(), core_NameText(name).c_str(), uid);
      acctId = 0;
    } else {
      acctId = long(code);
    }
  }
  if (acctId != 0) {
    int src = quor_SetAcct(acct_rec_t(acctId));
    if (src < 0)
      fprintf(errFile, "WARNING: Error %d setting account ID to '%d' for user %s uid %d\n", src,
              int(acctId), core_NameText(name).c_str(), uid);
    else if (debug >= 1)
      fprintf(stderr, "/debug/set startup account ID to %d\n", int(acctId));
  }
  if (cli_groupName != nullptr) {
    long g = lookupGid(cli_groupName);
    if (g < 0) {
      fprintf(errFile, "WARNING: Error %d looking up Group ID for Group Name '%s', user %s uid %d\n",
              int(g), core_NameText(cli_groupName).c_str(), core_NameText(name).c_str(), uid);
      // As with the account, 0 means that no group is set, and the log-in goes on with the one
      // from the password entry.
      g = 0;
    }
    cli_groupID = g;
  }
  if (cli_groupID != 0) {
    int grc = quor_SetGID(uint32_t(cli_groupID));
    if (grc < 0) {
      fprintf(errFile, "WARNING: Error %d setting current Group ID to '%d' for user %s uid %d\n",
              grc, int(cli_groupID), core_NameText(name).c_str(), uid);
    } else {
      // Changed only after the library has accepted the group, so loginInfo does not report one
      // that was refused.
      gid = int(cli_groupID);
      if (debug >= 1)
        fprintf(stderr, "/debug/set startup Group ID to %d\n", gid);
    }
  }
  // Asked only now, so that cur can reflect the account and group set above.
  if (!acctAhead)
    acctRc = quor_GetAcct(&def, &cur);
  if (acctRc < 0)
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
               "*** Error getting default account from registry info for uid %d\n", uid);
  // def and cur start at 0, so a failed query that writes nothing leaves zeros here.
  loginInfo->defaultAcctId = def;
  loginInfo->acctId = cur;
  // loginInfo gets its own heap copies of both strings. The null checks end the process, so a
  // return of 0 means that both are present, though either may be empty.
  loginInfo->ozuuname = strdup(name.c_str());
  if (loginInfo->ozuuname == nullptr)
    init_malloc_error("copying principal name");
  loginInfo->homeDir = strdup(home.c_str());
  if (loginInfo->homeDir == nullptr)
    init_malloc_error("copying home directory path");
  loginInfo->uid = uid;
  loginInfo->gid = gid;
  return 0;
}
