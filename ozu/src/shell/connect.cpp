// The commands on the session's connections: open, close, switch, list and
// setdrive; the session a connection the library opens again gets back.
#include "ozu_connect.h"

#include <ctype.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ozu_cmdframe.h"
#include "ozu_cmdread.h"
#include "ozu_context.h"
#include "ozu_dispatch.h"
#include "ozu_drive.h"
#include "core_errors.h"
#include "ozu_firewall.h"
#include "ozu_getopt.h"
#include "ozu_idcache.h"
#include "ozu_locks.h"
#include "ozu_log.h"
#include "ozu_login.h"
#include "ozu_misc.h"
#include "core_nametext.h"
#include "ozu_startup.h"
#include "ozu_tokens.h"
#include "core_util.h"
#include "ozurc.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "quor_program.h"
#include "shell_commands.h"

namespace {

// Below zero means not yet decided. The first question settles it as 1 or 0, and the terminal test
// is not repeated after that.
int ttyDecided = -1;

// One question on the terminal: the answer from its first non-blank
// character, empty at the end of input, null without a terminal.
const char *getParameter(const char *prompt)
{
  // The answer lives in this one buffer and the next question overwrites it, so callers copy or
  // use it before they ask again. A line of up to 1024 characters fits.
  static char answer[1025];
  if (ttyDecided < 0)
    ttyDecided = ttyIn != nullptr && isatty(fileno(ttyIn)) ? 1 : 0;
  if (!ttyDecided)
    return nullptr;
  answer[0] = '\0';
  // Once the input has ended no further prompt is printed. The empty answer differs from the null
  // returned without a terminal, and useKeytab tests for both.
  if (feof(ttyIn))
    return answer;
  fprintf(ttyOut, "%s: ", prompt);
  fflush(ttyOut);
  if (fgets(answer, sizeof answer, ttyIn) == nullptr)
    answer[0] = '\0';
  size_t n = strlen(answer);
  // Only the line end is cut off; blanks after the last word stay part of the answer.
  while (n > 0 && (answer[n - 1] == '\n' || answer[n - 1] == '\r'))
    answer[--n] = '\0';
  const char *p = answer;
  while (*p == ' ' || *p == '\t')
    ++p;
  return p;
}

void openUsage(void)
{
  fprintf(listF,
          "Usage:       open (or connect) \n             [-A auth_method]\n             [-a "
          "account ID | account Name\n             [-c credentials cache filename] (kerberos)\n  "
          "           [-d driveletter:] (note \":\" is optional)\n             [-g "
          "gid|groupName]\n             [-h remote host name or IP address]\n             [-k "
          "password-file (or keytab-file) ]\n             [-l principal]\n             [-p "
          "portnumber] (default: %d) \n             [-q ]\n             [-s sitename \n",
          1217);
  fprintf(listF, " Note: list of sitenames defined in the the ozurc or ~/.ozurc file can       be "
                 "obtained by using the \"lssite\" command\n");
}

void closeUsage(void)
{
  fputs("*** usage: close [connectionID|drive: ...]\n  connection ID : numeric connection id\n  "
        "drive:        : logical drive prefix, including colon \":\" character\n\n  (use "
        "showc[onnections] for list of current open connections)\n  If no connections are "
        "specified, the current connection is \n  closed. It is an error to attempt to close "
        "the last active connection\n\n",
        listF);
}

// The lookup takes a string, so the letter is put into one of length one.
bool letterInUse(int d)
{
  char key[2] = {char(d), 0};
  return ozu_LookupContextByDrive(key) != nullptr;
}

// The options of open as typed.
struct openOpts {
  // Zero in method, drive and port means not given. The text options are plain pointers that this
  // struct does not own; fromOptions copies them into strings.
  int method = 0;
  int drive = 0;
  int port = 0;
  bool quiet = false;
  // These two serve to notice a repeated -a or -g. Whether a value was given at all is decided in
  // fromOptions by the pointer.
  bool haveAccount = false, haveGroup = false;
  const char *account = nullptr, *group = nullptr, *credFile = nullptr, *host = nullptr,
             *keyFile = nullptr, *principal = nullptr, *site = nullptr, *service = nullptr;
};

// The method must be known and also be among the bits of quorex_GetAuthMethods. With a mask of 24,
// method 8 passes (24 & 8 is 8) and method 64 is refused (24 & 64 is 0).
int takeMethod(openOpts *o, int, const char *v)
{
  int m = ozu_ConvertAuthMethod(v);
  if (m < 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** Bad authentication method - [%s]\n", v);
    return -1;
  }
  if (!(quorex_GetAuthMethods() & m)) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** OZU was not built with this authmethod enabled  [%s]\n", v);
    fprintf(listF, " *** Following authentication methods are available on the client: %s\n",
            quorex_AuthTypesToString(quorex_GetAuthMethods()));
    return -1;
  }
  o->method = m;
  return 0;
}

// -a and -g once each.
int takeOnce(openOpts *o, int letter, const char *v)
{
  // A reference, so that setting have below marks the flag of the option at hand. Any letter but
  // 'a' is taken as the group, so the function fits just the two rows that name it.
  bool &have = letter == 'a' ? o->haveAccount : o->haveGroup;
  (letter == 'a' ? o->account : o->group) = v;
  if (have) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** multiple occurrences of -%c option\n", letter);
    return -1;
  }
  have = true;
  return 0;
}

// Accepts a letter only while no connection has it. A letter typed by the user is therefore
// already known to be free when fillFromStanza and completeArgs see it.
int takeDrive(openOpts *o, int, const char *v)
{
  int d = ozu_DriveLetterWord(v);
  if (d == 0) {
    fprintf(listF, "Bad drive letter: %s - must be a-z or A-Z,optionally followed by \":\"\n", v);
    return -1;
  }
  if (letterInUse(d)) {
    fprintf(listF, "Drive letter '%c' is already in-use. Please choose a different letter\n", d);
    fprintf(listF, "(Use the \"lsconn[ections]\" command to view the active drive list)\n");
    return -1;
  }
  o->drive = d;
  return 0;
}

int takePort(openOpts *o, int, const char *v)
{
  // A port outside 1 to 65535, or text that is no number, is stored as 0, which means not given:
  // "70000" gives 0, and the site entry or the question then supplies the port.
  long p = strtol(v, nullptr, 10);
  o->port = p > 0 && p <= 65535 ? int(p) : 0;
  return 0;
}

// A row names either the member its value goes to or the function that checks it. The row for "r"
// names neither, so the option is accepted and stores nothing here.
const ozu_optdecl_t<openOpts> openRows[] = {
    {"A", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeMethod},
    {"a", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeOnce},
    {"c", nullptr, OZU_ARG_ONE, nullptr, &openOpts::credFile, nullptr},
    {"d", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeDrive},
    {"g", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeOnce},
    {"h", nullptr, OZU_ARG_ONE, nullptr, &openOpts::host, nullptr},
    {"l", nullptr, OZU_ARG_ONE, nullptr, &openOpts::principal, nullptr},
    {"p", nullptr, OZU_ARG_ONE, nullptr, nullptr, takePort},
    {"k", nullptr, OZU_ARG_ONE, nullptr, &openOpts::keyFile, nullptr},
    {"q", nullptr, OZU_ARG_NONE, &openOpts::quiet, nullptr, nullptr},
    {"r", nullptr, OZU_ARG_NONE, nullptr, nullptr, nullptr},
    {"s", nullptr, OZU_ARG_ONE, nullptr, &openOpts::site, nullptr},
    {"S", nullptr, OZU_ARG_ONE, nullptr, &openOpts::service, nullptr},
};

// What the connection is opened with: the options, then the site's
// settings, the defaults and the answers to questions.
struct openArgs {
  // Zero in method, drive and port stands for still open. The strings need their own flags,
  // because an empty string that was given is not the same as one that was not.
  int method = 0;
  // Filled when the method comes from a list of defaults. methodIsList is then set and method
  // holds the first element, which steers the keytab, password and credentials steps, while the
  // library is given the whole list.
  std::vector<int> methodList;
  bool methodIsList = false;
  std::string account, group, credFile, host, keyFile, principal, site, service;
  bool haveAccount = false, haveGroup = false, haveCred = false, haveHost = false,
       haveKey = false, havePrincipal = false, haveSite = false, haveService = false;
  int drive = 0;
  int port = 0;
  bool quiet = false;
};

openArgs fromOptions(const openOpts &o)
{
  openArgs a;
  // A null pointer leaves both the string and its flag untouched, so later stages see the value as
  // open.
  auto take = [](const char *v, std::string *to, bool *have) {
    if (v) {
      *to = v;
      *have = true;
    }
  };
  a.method = o.method;
  a.drive = o.drive;
  a.port = o.port;
  a.quiet = o.quiet;
  take(o.account, &a.account, &a.haveAccount);
  take(o.group, &a.group, &a.haveGroup);
  take(o.credFile, &a.credFile, &a.haveCred);
  take(o.host, &a.host, &a.haveHost);
  take(o.keyFile, &a.keyFile, &a.haveKey);
  take(o.principal, &a.principal, &a.havePrincipal);
  take(o.site, &a.site, &a.haveSite);
  take(o.service, &a.service, &a.haveService);
  return a;
}

// The site stanza the connection is for: named, by drive, or by host.
site_connection_t *findStanza(const openArgs &a)
{
  // Tries the site name, then the drive letter, then the host, and returns null when none of them
  // leads to an entry. A site name that is not found gives a message, but the drive and host are
  // still tried.
  site_connection_t *stanza = nullptr;
  if (a.haveSite) {
    stanza = ozu_RcLookupSiteByName(a.site.c_str());
    if (stanza == nullptr)
      ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** Cannot locate site entry for '%s'\n", a.site.c_str());
    else if (debug >= 1)
      fprintf(listF, "/debug/found site entry for %s\n", stanza->siteName);
    // A differing letter only warns. The typed one stays in force, because fillFromStanza takes
    // the letter of the entry only when none was given.
    if (stanza && a.drive && stanza->drive != a.drive && !a.quiet)
      ozu_Report(OZU_EX_OK, OZU_TO_LISTING,
                 "*** Warning: drive letter '%c' doesn't match drive letter '%c' for site entry %s\n",
                 a.drive, stanza->drive ? stanza->drive : ' ', stanza->siteName);
  }
  if (stanza == nullptr && a.drive) {
    stanza = ozu_RcLookupSiteByDrive(a.drive);
    if (stanza && debug >= 1)
      fprintf(listF, "/debug/found remote site info for drive %c - site=%s\n", a.drive,
              stanza->siteName);
  }
  if (stanza == nullptr && a.haveHost) {
    int n = 0;
    site_connection_t **hits = ozu_RcLookupSiteByHost(a.host.c_str(), &n);
    // The host must match exactly one entry. With two or more there is no telling which settings
    // are meant, so the stanza stays null and the open goes on with defaults and questions.
    if (n == 1) {
      stanza = hits[0];
    } else if (n > 1) {
      ozu_Report(OZU_EX_OK, OZU_TO_LISTING,
                 "*** Warning: more than one site entry has a host named '%s'\n", a.host.c_str());
      fprintf(listF, "    Please use a domain name, site name, or drive letter \n");
      fprintf(listF, "    if you want OZU to automatically fill in connection parameters\n");
    }
    // Only the array is freed. The entry it pointed to is returned and stays in use.
    free(hits);
  }
  return stanza;
}

// What the options left open and the stanza holds: 1, or 0 after a
// message when no drive letter is left.
int fillFromStanza(openArgs &a, site_connection_t *stanza)
{
  // Each step fills a value only if it is still open, so what was typed wins over the site entry.
  // The order matters: the principal is needed to look up its method, and the method to find its
  // key and credentials files.
  if (!a.drive && stanza->drive) {
    a.drive = stanza->drive;
    // Only a letter from the site entry can be taken at this point, and it is replaced with a
    // warning, whereas takeDrive refuses a typed one.
    if (letterInUse(a.drive)) {
      ozu_Report(OZU_EX_OK, OZU_TO_LISTING,
                 "*** Warning: drive letter '%c:' from ozurc setting for site '%s' is already in-use\n",
                 a.drive, stanza->siteName);
      a.drive = ozu_AssignDriveLetter();
      if (a.drive == 0) {
        ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** Unable to assign any drive letter for this connection.\n");
        return 0;
      }
      ozu_Report(OZU_EX_OK, OZU_TO_LISTING,
                 "*** Drive letter '%c:' was assigned for this connection\n", a.drive);
    }
  }
  if (a.port == 0 && stanza->port != 0) {
    a.port = stanza->port;
    if (debug >= 2)
      fprintf(listF, "/debug/using port %d\n", a.port);
  }
  if (!a.havePrincipal && stanza->principalList) {
    // The expanded name is copied into the string and then freed. If the expansion gives null, the
    // principal stays open and completeArgs looks for it.
    char *p = ozu_ExpandPrincipal(stanza->principalList->loginName, nullptr);
    if (p) {
      a.principal = p;
      a.havePrincipal = true;
      if (debug >= 2)
        fprintf(listF, "/debug/using principal %s,expanded to %s\n",
                stanza->principalList->loginName, p);
      free(p);
    }
  }
  if (a.method == 0 && a.havePrincipal) {
    // A method set for this very principal goes before the default list of the site. The entry may
    // lack a method, in which case the list is still used.
    principal_auth_info_t *pa = ozu_RcLookupAMethodForPrincipal(stanza, a.principal.c_str(), 0);
    if (pa && pa->authMethod)
      a.method = pa->authMethod->authMethodType;
  }
  if (a.method == 0 && stanza->defaultAuthMethodCount > 0) {
    // A list of 64 and 16 sets method to 64 and methodIsList to true: the keytab is prepared for
    // the 64, and connectAndLogIn later offers both methods to the library.
    a.methodList.assign(stanza->defaultAuthMethod,
                        stanza->defaultAuthMethod + stanza->defaultAuthMethodCount);
    a.method = a.methodList[0];
    a.methodIsList = true;
  }
  if (a.method != 0) {
    // The files belong to the method just settled, so this has to follow the steps that choose it.
    // Files named on the command line are kept.
    authmethod_info_t *entry = ozu_RcLookupAuthMethodByType(stanza, a.method);
    if (entry) {
      if (!a.haveKey && entry->localFile) {
        a.keyFile = entry->localFile;
        a.haveKey = true;
      }
      if (!a.haveCred && entry->credFile) {
        a.credFile = entry->credFile;
        a.haveCred = true;
      }
    }
  }
  if (!a.haveHost && stanza->hostListCount > 0) {
    int inx = ozu_RcChooseHost(stanza);
    a.host = stanza->hostList[inx].theHost;
    a.haveHost = true;
  }
  if (getenv("QUOR_USE_NETRC_FILE"))
    quorex_SetNetrcLabel(stanza->siteName, 2);
  return 1;
}

// The keytab of a KEYTAB log-in, asked for when none is known: 1, or 0
// after a message or when nobody can answer.
int useKeytab(openArgs &a)
{
  // Cleared first, or a Ctrl-C left from earlier would end the loop before the question is asked.
  interrupted = 0;
  // A blank answer repeats the question. The loop ends with a name, a Ctrl-C, or when there is
  // nobody left to answer.
  while (!a.haveKey) {
    if (interrupted)
      return 0;
    const char *ans = getParameter("Keytab file (or template filename): ");
    // No terminal, or its input ended: nobody can name the keytab, and
    // asking again would never end.
    if (ans == nullptr || (*ans == '\0' && feof(ttyIn)))
      return 0;
    if (*ans) {
      a.keyFile = ans;
      a.haveKey = true;
    }
  }
  return ozu_UseKeytab(a.keyFile.c_str()) < 0 ? 0 : 1;
}

// The defaults and the answers to questions for what is still open, and
// the drive letter: 1, or 0 when the open cannot go on.
int completeArgs(openArgs &a, site_connection_t *stanza)
{
  // Comes after the site entry, so the general defaults apply only where neither the options nor
  // the site named a method. The list is handled as in fillFromStanza.
  if (a.method == 0 && globalDefs.defaultAuthMethodCount > 0) {
    a.methodList.assign(globalDefs.defaultAuthMethod,
                        globalDefs.defaultAuthMethod + globalDefs.defaultAuthMethodCount);
    a.method = a.methodList[0];
    a.methodIsList = true;
  }
  if (!a.havePrincipal && ozurcPrincipal) {
    a.principal = ozurcPrincipal;
    a.havePrincipal = true;
  }
  while (a.method == 0) {
    // No terminal, an ended input or just Return gives method 16, the default that the prompt
    // names. Only an answer that is not recognised brings the question back, so the loop cannot
    // spin at the end of input.
    const char *ans = getParameter("Authentication method [combo]");
    if (ans == nullptr || *ans == '\0') {
      a.method = 16;
      break;
    }
    int m = ozu_ConvertAuthMethod(ans);
    if (m < 0)
      ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** Bad authentication method - [%s] - try again\n", ans);
    else
      a.method = m;
  }
  // For method 16 the key file is a password file. A failure to read it is reported, but the
  // log-in is still tried.
  if (a.method == 16 && a.haveKey && ozu_SetPasswordFromFile(a.keyFile.c_str()) < 0)
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** Unable to set password from file %s\n", a.keyFile.c_str());
  // Method 64 cannot go on without its keytab, so here a failure ends the open before anything is
  // connected.
  if (a.method == 64 && !useKeytab(a))
    return 0;
  if (!a.haveHost) {
    const char *ans = getParameter("Remote host name or IP");
    // Neither the host nor the login name has a default, so an empty answer ends the open with 0,
    // which ozu_OpenCommand turns into a usage error.
    if (ans == nullptr || *ans == '\0') {
      fprintf(listF, "[NULL hostname - command ignored]\n");
      return 0;
    }
    a.host = ans;
    a.haveHost = true;
    if (getenv("QUOR_USE_NETRC_FILE"))
      quorex_SetNetrcLabel(a.host.c_str(), 1);
  }
  if (a.port == 0) {
    char prompt[64];
    snprintf(prompt, sizeof prompt, "Remote qelapi server port number (%d)", 1217);
    const char *ans = getParameter(prompt);
    // There is no second question for a bad port. "80" gives 80, while an empty answer, "abc" and
    // "70000" all give 1217.
    long v = ans && *ans ? strtol(ans, nullptr, 10) : 0;
    a.port = v > 0 && v <= 65535 ? int(v) : 1217;
  }
  if (!a.havePrincipal) {
    const char *ans = getParameter("Remote login name");
    if (ans == nullptr || *ans == '\0') {
      fprintf(listF, "[NULL principal name - command ignored]\n");
      return 0;
    }
    a.principal = ans;
    a.havePrincipal = true;
  }
  // From here on a.drive is set: either the letter known so far is checked against the site, host
  // and port, or a free one is assigned.
  if (a.drive) {
    ozu_VerifyDriveLetter(a.drive, stanza ? stanza->siteName : nullptr, a.host.c_str(), a.port);
  } else {
    a.drive = ozu_AssignDriveLetter();
    if (a.drive == 0) {
      ozu_Report(OZU_EX_OK, OZU_TO_LISTING,
                 "*** Unable to assign a logical drive letter - too many open connections(?)\n");
      return 0;
    }
  }
  return 1;
}

// KRB5CCNAME from the credentials file of a Kerberos log-in.
void useCredFile(const std::string &credFile)
{
  // When the name cannot be expanded the function returns and the environment stays as it was.
  char *expanded = ozu_ExpandKeytabPath(credFile.c_str(), nullptr, nullptr);
  if (expanded == nullptr)
    return;
  const char *cur = getenv("KRB5CCNAME");
  if (cur == nullptr || strcmp(cur, expanded) != 0) {
    // The variable belongs to the whole process and replaces an earlier value, so it stays in
    // force after this log-in. It has to be set before quorex_OpenConnection runs.
    setenv("KRB5CCNAME", expanded, 1);
    if (debug >= 1)
      fprintf(listF, "/debug/setting KRB5CCNAME to %s\n", expanded);
  }
  std::string dir = expanded + 5;
  size_t slash = dir.rfind('/');
  // The directory is what stands before the last slash: "/tmp/krb/cc" gives "/tmp/krb", and a bare
  // "cc" gives ".". It is only checked for existence, and a failure just warns.
  dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0)
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
               "*** Warning: unable to stat kerberos creds file directory: %s\n", dir.c_str());
  free(expanded);
}

// A library connection to the gateway, logged in: its handle, or -1 after
// a message.
int connectAndLogIn(const openArgs &a)
{
  // The connection is set up first, then the methods, the login name and the environment are put
  // in place, and only then is it opened. Opening is what logs in, so a setting made after it
  // would come too late for this connection.
  if (debug >= 2)
    fprintf(listF, "/debug/setting up connection to %s, port=%d\n", a.host.c_str(), a.port);
  int handle = -1;
  int rc = quorex_SetupConnection(a.host.c_str(), "quor_qelapi", a.port, 0, 0, &handle);
  if (rc < 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** quorex_SetupConnect failed. Result=%d\n", rc);
    return -1;
  }
  if (debug >= 2)
    fprintf(listF, "/debug/Connection info set up for %s\n", a.host.c_str());
  if (a.methodIsList) {
    // With a list the library gets every method in it, otherwise just the one chosen.
    quor_SetAuthMethodList(int(a.methodList.size()), a.methodList.data());
  } else {
    if (debug >= 2)
      fprintf(listF, "/debug/setting authentication method to %d\n", a.method);
    quor_SetAuthType(a.method);
  }
  if (debug >= 2)
    fprintf(listF, "/debug/setting login name to %s, no password\n", a.principal.c_str());
  quor_SetCombo(a.principal.c_str(), nullptr);
  // Like the credentials file, the service name is handed over through the environment and is left
  // set for the process.
  if (a.haveService) {
    const char *cur = getenv("KRB_SERVICE");
    if (cur == nullptr || a.service != cur)
      setenv("KRB_SERVICE", a.service.c_str(), 1);
  }
  // Method 8 is the Kerberos log-in; for the others a credentials file is not used.
  if (a.method == 8 && a.haveCred)
    useCredFile(a.credFile);
  if (debug >= 1)
    fprintf(listF, "/debug/opening connection to %s\n", a.host.c_str());
  rc = quorex_OpenConnection(handle);
  if (rc < 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** quorex_OpenConnection failed - result=%d\n", rc);
    return -1;
  }
  if (debug >= 1)
    fprintf(listF, "Successfully logged in to %s\n", a.host.c_str());
  return handle;
}

// The account and group the options ask for, on the new session; the
// group id in force after it.
int useAccountAndGroup(const openArgs &a, const std::string &pwName, int pwUid, int pwGid)
{
  // Both parts only warn when something fails, and the session then goes on with what the gateway
  // gave it. Zero means that nothing is to be set, which is also how a failed lookup is passed on.
  if (a.haveAccount) {
    acct_rec_t acct = 0;
    // A value made of digits is taken as the ID without asking the gateway: "42" is account 42,
    // while "proj" is looked up by name.
    if (core_AllDigits(a.account.c_str())) {
      acct = acct_rec_t(strtoul(a.account.c_str(), nullptr, 10));
    } else {
      int arc = quor_AcctNameToCode(a.account.c_str(), nullptr, &acct);
      if (arc < 0) {
        fprintf(errFile, "WARNING: Error %d looking up account ID for account name '%s', user %s uid %d\n",
                arc, core_NameText(a.account).c_str(), core_NameText(pwName).c_str(), pwUid);
        acct = 0;
      }
    }
    if (acct != 0) {
      int src = quor_SetAcct(acct);
      if (src < 0)
        fprintf(errFile, "WARNING: Error %d setting account ID to '%d' for user %s uid %d\n", src,
                int(acct), core_NameText(pwName).c_str(), pwUid);
      else if (debug >= 1)
        fprintf(stderr, "/debug/set startup account ID to %d\n", int(acct));
    }
  }
  if (a.haveGroup) {
    long gid = lookupGid(a.group.c_str());
    if (gid < 0) {
      fprintf(errFile, "WARNING: Error %d looking up Group ID for Group Name '%s', user %s uid %d\n",
              int(gid), core_NameText(a.group).c_str(), core_NameText(pwName).c_str(), pwUid);
      gid = 0;
    }
    if (gid != 0) {
      int grc = quor_SetGID(uint32_t(gid));
      if (grc < 0) {
        fprintf(errFile, "WARNING: Error %d setting current Group ID to '%d' for user %s uid %d\n",
                grc, int(gid), core_NameText(pwName).c_str(), pwUid);
      } else {
        // Changed only after the gateway accepted the group, so the value returned is the group of
        // the log-in entry in every other case.
        pwGid = int(gid);
        if (debug >= 1)
          fprintf(stderr, "/debug/set startup Group ID to %d\n", int(gid));
      }
    }
  }
  return pwGid;
}

// The creation mask of a new session: the rc setting, the gateway's, or
// the local one.
void useUmask(ozu_context_t *ctx)
{
  int mask;
  const char *source;
  // Zero is a valid mask in the rc setting, where only a negative value means unset. In the site
  // information zero means that the gateway has none.
  if (globalDefs.umask >= 0) {
    mask = globalDefs.umask & 0777;
    source = "globalDefs";
  } else if (ctx->siteInfo.umask != 0) {
    mask = int(ctx->siteInfo.umask & 0777);
    source = "server-side setting";
  } else {
    // umask returns the old mask only while setting a new one, so the mask is set to 0 for a
    // moment and put back at once.
    mode_t m = umask(0);
    umask(m);
    mask = int(m & 0777);
    source = "local umask";
  }
  if (debug >= 1)
    fprintf(listF, "/debug/setting umask from %s = 0%3.3o\n", source, unsigned(mask));
  // Kept in the context as well, because restoreSession sends it again after a reconnect.
  ctx->umask = mask;
  quor_Umask(mode_t(mask));
}

// The session of the connection just made current: log-in identity,
// account, group, working directory, site information and settings. 1, or
// 0 when the log-in entry cannot be had.
int startSession(ozu_context_t *ctx, const openArgs &a, site_connection_t *stanza)
{
  // The calls from here on name no connection and act on the current one, so openConnection must
  // have made the new connection current before.
  if (quor_Openlog("ozu", 0x60000) < 0)
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** warning: error opening logging for new connection\n");
  ctx->dcreateMode = mode_t(globalDefs.dir_create_mode);
  ctx->fcreateMode = mode_t(globalDefs.file_create_mode);
  // The one step that fails the session. The shell-wide settings further down are changed after
  // it, so undo in openConnection has no need to put them back.
  struct passwd *pw = quor_GetPwent();
  if (pw == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** Error getting login info for new connection\n");
    return 0;
  }
  // Null fields become empty strings, so the copies and messages below have something to work on.
  std::string pwName = pw->pw_name ? pw->pw_name : "";
  std::string pwDir = pw->pw_dir ? pw->pw_dir : "";
  int pwUid = int(pw->pw_uid), pwGid = int(pw->pw_gid);
  if (debug >= 2)
    fprintf(listF,
            "/debug/ got login info for new connection:\n   Principal:    %-s\n   uid:          "
            "%-d\n   gid:          %-d\n   misc info:    %-s\n   home directory: %-s\n   login "
            "shell:    %-s\n\n",
            pwName.c_str(), pwUid, pwGid, pw->pw_gecos ? pw->pw_gecos : "", pwDir.c_str(),
            pw->pw_shell ? pw->pw_shell : "");
  pwGid = useAccountAndGroup(a, pwName, pwUid, pwGid);
  // Asked after useAccountAndGroup, so that cur shows an account set by -a. Both start at zero and
  // are stored even when the call fails.
  acct_rec_t def = 0, cur = 0;
  if (quor_GetAcct(&def, &cur) < 0)
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
               "*** Error getting default account from registry info for uid %d\n", pwUid);
  ctx->curLogin.defaultAcctId = def;
  ctx->curLogin.acctId = cur;
  ctx->curLogin.uid = pwUid;
  ctx->curLogin.gid = pwGid;
  ctx->curLogin.principal = strdup(a.principal.c_str());
  ctx->curLogin.homeDir = strdup(pwDir.c_str());
  // The path must be on the heap, because ozu_EnterWorkdir frees it when it puts another one in
  // its place.
  ctx->wd[0] = strdup(pwDir.c_str());
  ctx->relflag[0] = ctx->wd[0] ? 1 : 0;
  // The gateway starts the session elsewhere: relative names must resolve
  // where pwd says they do.
  ozu_EnterWorkdir(ctx);
  // Must come before the copies, the class and the mask are set, since all of these read
  // ctx->siteInfo.
  quorex_GetSiteInfo(&ctx->siteInfo);
  if (debug >= 2)
    fprintf(listF, "/debug/got site info for new connection. QUOR level=%d,patch flags=0x%8.8x\n",
            int(ctx->siteInfo.quor_level), ctx->siteInfo.quor_patch_flags);
  // With a site entry its three values are taken as they are; the general defaults count only when
  // there is no entry at all.
  ctx->defaultFamilyID = stanza ? stanza->defaultFamilyID : globalDefs.defaultFamilyID;
  ctx->cksumEnabled = stanza ? stanza->cksumEnabled : globalDefs.cksumEnabled;
  ctx->cksumHashType = stanza ? stanza->cksumHashType : globalDefs.cksumHashType;
  ctx->rootUid = int(ctx->siteInfo.rootUid);
  sesskeyset.copies =
      ctx->siteInfo.app_copies != 0 ? int(ctx->siteInfo.app_copies) : globalDefs.defaultCopies;
  sesskeyset.cos = int(ctx->siteInfo.startupCOS);
  // A start-up value of 0 names no fixed class, and the automatic flag is switched on just for
  // that case.
  sesskeyset.autocosFlag = ctx->siteInfo.startupCOS == 0 ? 1 : 0;
  useUmask(ctx);
  ozu_GetContextMaxXfers(ctx);
  if (!a.quiet)
    ozu_PrintMOTD();
  return 1;
}

// Everything after the options: 1 when the connection is open and current,
// 0 when a value it needs is missing or refused (nothing was opened), -1
// when the gateway could not be reached or the session not set up.
int openConnection(openArgs &a)
{
  // Settles all values first, connects next, and makes the connection current last. Up to
  // connectAndLogIn nothing has been allocated or opened, so a 0 can be returned without cleaning
  // up.
  site_connection_t *stanza = findStanza(a);
  if (stanza != nullptr && !fillFromStanza(a, stanza))
    return 0;
  if (!completeArgs(a, stanza))
    return 0;
  // calloc leaves the fields that are not set here at zero or null. Until the log-in succeeds the
  // record owns nothing, so a plain free is enough; later failures go through undo.
  auto *ctx = static_cast<ozu_context_t *>(calloc(1, sizeof(ozu_context_t)));
  if (ctx == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** malloc problem getting new context entry\n");
    return -1;
  }
  ctx->siteEntry = stanza;
  ctx->cosNamedCount = -1;
  ctx->cosEntryCount = -1;
  int handle = connectAndLogIn(a);
  if (handle < 0) {
    free(ctx);
    return -1;
  }
  ctx->handle = handle;
  quorex_GetConnectionInfo(handle, &ctx->quor_name, nullptr, &ctx->quor_service, &ctx->port,
                           &ctx->minPort, &ctx->maxPort, nullptr);
  int fw = stanza ? stanza->firewallMode : globalDefs.firewallMode;
  ozu_SetFirewallOptions(ctx, fw, fw ? 3 : 1, 1);
  ctx->xconnector = 1;
  ctx->driveLetter = char(a.drive);
  // Walks to the last link, so the list stays in the order in which connections were opened. tail
  // keeps the address of the link that now points to ctx, and undo cuts the record off there.
  ozu_context_t **tail = &ozu_connectList;
  while (*tail)
    tail = &(*tail)->next;
  *tail = ctx;
  if (debug >= 1)
    fprintf(listF, "/debug/setting active connection to drive %c: handle= %d\n", a.drive, handle);
  // Both current pointers are saved before they change, since the session's and the active
  // command's key set can differ.
  ozu_context_t *previous = sesskeyset.curContext;
  ozu_context_t *previousActive = keyset->curContext;
  // Takes the connection back in a fixed order: unlink the record, restore both current pointers,
  // switch the library to the previous connection, close the new handle, and free the record last.
  auto undo = [&] {
    // The record is freed: it must not stay current anywhere.
    *tail = nullptr;
    for (ozu_context_t **l = &ozu_connectList; *l; l = &(*l)->next)
      if (*l == ctx) {
        *l = ctx->next;
        break;
      }
    sesskeyset.curContext = previous;
    keyset->curContext = previousActive;
    // With no earlier connection there is nothing to switch the library back to.
    if (previous)
      quorex_SetCurConnection(previous->handle, nullptr);
    quorex_CloseConnection(handle);
    ozu_FreeContext(ctx);
  };
  int rc = quorex_SetCurConnection(handle, nullptr);
  if (rc < 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** quorex_SetCurConnection failed - result =%d\n", rc);
    undo();
    return -1;
  }
  // The library has already switched. Both key sets must follow before startSession runs, or the
  // shell and the library would work on different connections.
  sesskeyset.curContext = ctx;
  keyset->curContext = ctx;
  if (!startSession(ctx, a, stanza)) {
    undo();
    return -1;
  }
  return 1;
}

}  // namespace

// Returns 1 in every case; success or failure travels through setExitResult. The options are
// parsed into opt, copied into a and completed by openConnection.
int ozu_OpenCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen, OZU_CMD_WORDS | OZU_CMD_MOVES_CONNECTION);
  // A bare command prints the usage text and is not treated as a failed open.
  if (cmd.argc == 0) {
    openUsage();
    return 1;
  }
  openOpts opt;
  bool stop = ozu_CmdOptions(&cmd, openRows, {OZU_BAD_NOTE, OZU_BAD_SKIP, nullptr, OZU_TRACE_FULL}, &opt) < 0;
  if (!stop && ozu_optind < cmd.argc)
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
               "*** Extra arguments starting with %s ignored\n", cmd.argv[ozu_optind]);
  openArgs a = fromOptions(opt);
  // A refused option counts like a missing value: rc becomes 0 without any attempt to connect.
  int rc = stop ? 0 : openConnection(a);
  if (rc != 1) {
    // A failed open is a failure, and the commands after it on the line
    // were meant for the new gateway: none of them runs on the old one.
    // What the user did not give is a usage error, like a bad option.
    setExitResult(rc == 0 ? OZU_EX_USAGE : OZU_EX_UNAVAILABLE, nullptr, OZU_TO_NONE);
    // This sets cbuflen to 0, so ozu_GetNextCommand reads a new line and does not go on behind the
    // semicolon. In "open -h x; rm y" the rm is dropped when the open fails.
    ozu_TermCmdLine();
  }
  return 1;
}

// Goes through the words one by one. An unknown connection is reported and the remaining words are
// still handled, while a word that starts with "-" ends the command, except for "-?". Without
// words the current connection is closed.
int ozu_CloseCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen, OZU_CMD_WORDS | OZU_CMD_MOVES_CONNECTION);
  if (cmd.argc == 0) {
    if (keyset->curContext)
      ozu_CloseConnection(keyset->curContext->handle);
    return 1;
  }
  bool usageShown = false;
  for (int i = 0; i < cmd.argc; ++i) {
    char *w = cmd.argv[i];
    if (strcmp(w, "-?") == 0) {
      if (!usageShown)
        closeUsage();
      usageShown = true;
      continue;
    }
    if (w[0] == '-') {
      ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** illegal option or connection ID: %s\n", w);
      closeUsage();
      // Connections named before the bad word are closed by now; the words after it are not looked
      // at.
      break;
    }
    int plen = 0;
    char *rest = ozu_CheckDrivePrefix(w, &plen);
    // A non-null result means that the word starts with a drive prefix, and rest points behind it.
    // So "d:xyz" closes drive d after a warning about "xyz".
    if (rest != nullptr) {
      if (*rest)
        fprintf(errFile, "%s: warning - extra characters after drive prefix ignored [%s]\n", verb,
                rest);
      ozu_context_t *ctx = ozu_LookupContextByDrive(w);
      if (ctx == nullptr) {
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "%c: Specified connection not established ***", w[0]);
        continue;
      }
      ozu_CloseConnection(ctx->handle);
      continue;
    }
    // The number is checked before it is narrowed to int. Otherwise 4294967297 would end up as
    // handle 1 and close a connection nobody named.
    long id = core_IntOverflows(w) ? -1 : strtol(w, nullptr, 10);
    if (ozu_LookupConnection(int(id)) == nullptr) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** %d: Specified connection not established ***",
                 int(id));
      continue;
    }
    ozu_CloseConnection(int(id));
  }
  return 1;
}

// Works on the raw rest of the line instead of split words, so blanks in front of the number are
// skipped by hand.
int ozu_SetConCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen, OZU_CMD_LINE | OZU_CMD_MOVES_CONNECTION);
  const char *tail = cmd.tail;
  while (*tail == ' ' || *tail == '\t')
    ++tail;
  char *end = nullptr;
  long id = strtol(tail, &end, 10);
  // The number must be followed by the end or a blank: "3" and "3 x" are accepted, "3x" and an
  // empty line are not. A value too large for an int is refused as well.
  bool ok = end != tail && (*end == '\0' || *end == ' ' || *end == '\t') &&
            !core_IntOverflows(tail);
  // The switch is tried only for a well-formed number, so a bad word leaves the current connection
  // as it is.
  if (!ok || ozu_SetCurConnection(int(id)) < 0) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** %s - invalid or inactive handle: %s", verb, tail);
  } else if (debug >= 2) {
    ozu_context_t *ctx = ozu_LookupConnection(int(id));
    fprintf(listF, "/debug/switch to context %d [host %s]\n", int(id),
            ctx && ctx->quor_name ? ctx->quor_name : "[no hostname]");
  }
  return 1;
}

// Moves the gateway to the directory that the context holds. It returns 0 on success or when there
// is no directory to enter, and otherwise the negative result of quor_Chdir, even if the shell
// then took over the gateway's own directory.
int ozu_EnterWorkdir(ozu_context_t *ctx)
{
  if (ctx == nullptr || ctx->wd[0] == nullptr)
    return 0;
  int rc = ozu_EioRetry([&] { return quor_Chdir(ctx->wd[0]); });
  if (rc >= 0)
    return 0;
  fprintf(errFile, "%s\n", quor_perror(rc, "quor_Chdir", core_NameText(ctx->wd[0]).c_str(), nullptr));
  // The gateway stays where it was: show that, so that a relative name
  // goes where the shell says it goes.
  char where[4097];
  // Only an absolute path is accepted as a replacement; otherwise ctx->wd[0] keeps the directory
  // that could not be entered.
  if (quor_Getcwd(where, sizeof where) >= 0 && where[0] == '/') {
    char *fresh = strdup(where);
    // The old path is freed only once the copy exists, so running out of memory leaves the context
    // with a valid string.
    if (fresh != nullptr) {
      free(ctx->wd[0]);
      ctx->wd[0] = fresh;
      ctx->relflag[0] = 1;
    }
  }
  return rc;
}

namespace {

// The connection the library settings were applied to at start-up.
int configuredHandle = -1;

// Called by the library with the handle it has opened again. Mask, library settings and working
// directory are sent anew from what the shell kept; a step that fails is reported and the next one
// still runs. A handle that is not in the shell's list is ignored.
void restoreSession(int handle)
{
  ozu_context_t *ctx = ozu_LookupConnection(handle);
  if (ctx == nullptr)
    return;
  if (debug >= 1)
    fprintf(listF, "/debug/connection %d opened again: restoring its session\n", handle);
  // The gateway answers again: commands go through its relay once more.
  ozu_ClearGatewayDown();
  // The gateway's session, and what the gateway kept of it, is a new one.
  ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** The connection to %s was opened again: a new gateway session\n",
             ctx->quor_name && ctx->quor_name[0] ? ctx->quor_name : "the gateway");
  fflush(errFile);
  if (quor_Openlog("ozu", 0x60000) < 0)
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** warning: error opening logging for new connection\n");
  int rc = quor_Umask(mode_t(ctx->umask));
  if (rc < 0)
    quor_perror(rc, "set umask", nullptr, errFile);
  // The settings were applied at start-up to that one connection. Those added by the open command
  // did not get them there, so they do not get them here.
  if (handle == configuredHandle) {
    const char *routine = nullptr;
    rc = ozu_ApplyAPIConfig(&routine);
    if (rc < 0)
      quor_perror(rc, routine, "(restoring the session)", errFile);
  }
  // Here the stored directory is kept even if the gateway refuses it, unlike in ozu_EnterWorkdir,
  // which takes over the gateway's own.
  if (ctx->wd[0] != nullptr) {
    rc = quor_Chdir(ctx->wd[0]);
    if (rc < 0)
      quor_perror(rc, "quor_Chdir", core_NameText(ctx->wd[0]).c_str(), errFile);
  }
}

}  // namespace

// To be called once the first connection stands: the handle noted here decides which connection
// gets the library settings back. Without a current connection the first in the list is taken, and
// with an empty list it stays -1.
void ozu_WatchReconnects(void)
{
  // Noted before the hook is installed, since restoreSession compares against it.
  configuredHandle = sesskeyset.curContext ? sesskeyset.curContext->handle : -1;
  if (configuredHandle < 0 && ozu_connectList)
    configuredHandle = ozu_connectList->handle;
  qelapi_SetReopenHook(restoreSession);
}

int ozu_ShowConCommand(char *, int)
{
  FILE *f = listF;
  fprintf(f, "List of Currently Active Connections\n");
  fprintf(f, "Current default connection handle: %d\n",
          sesskeyset.curContext ? sesskeyset.curContext->handle : -1);
  fprintf(f, "       Han-    Remote          Remote                       HSM  Fire- I/O    Ctl   Data Port  Cmd\n");
  fprintf(f, "Drive  dle    IP Address       Hostname                    Level wall  Mode   Port   Min  Max Count\n");
  for (int i = 0; i < 97; ++i)
    fputc('-', f);
  fputc('\n', f);
  for (ozu_context_t *c = ozu_connectList; c; c = c->next) {
    char *addr = nullptr;
    // A connection whose data cannot be had gets a line of its own, and the list goes on with the
    // next one.
    if (quorex_GetConnectionInfo(c->handle, nullptr, &addr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr) < 0) {
      fprintf(f, "*** Error getting connection info for handle %d [%s]\n", c->handle,
              c->quor_name ? c->quor_name : "");
      continue;
    }
    const char *mode = c->io_xfer_mode == 1   ? "normal"
                       : c->io_xfer_mode == 2 ? "rd/wr"
                       : c->io_xfer_mode == 3 ? "extended"
                                              : "(HUH?)";
    // The level is one number with a decimal digit for each part: 743 gives 743 / 100 = 7, 743 %
    // 100 / 10 = 4 and 743 % 10 = 3, printed as 7.4.3.
    unsigned level = c->siteInfo.quor_level;
    fprintf(f, "%s%c: %3x %-15s %-32s  %c%.1d.%.1d.%.1d  %.3s %.8s %5d %5d %5d %d\n",
            c == sesskeyset.curContext ? "->" : "  ", c->driveLetter ? c->driveLetter : ' ',
            unsigned(c->handle), addr ? addr : "", c->quor_name ? c->quor_name : "",
            c->siteInfo.server_runmode == 1 ? 'H' : 'L', int(level / 100), int(level % 100 / 10),
            int(level % 10), c->firewallMode ? "on" : "off", mode, c->port, c->minPort, c->maxPort,
            c->commandCount);
    fprintf(f, "         HomeDir: %s\n", core_NameText(c->curLogin.homeDir).c_str());
    fprintf(f, "         pwd0: %s\n", core_NameText(c->wd[0]).c_str());
    fprintf(f, "         startup COS: %d\n", sesskeyset.cos);
    // The address was allocated for this call and has to be freed for each connection.
    free(addr);
  }
  fflush(f);
  return 1;
}

namespace {

void setDriveUsage(void)
{
  fputs("usage:   setdr[ive] connection|drive newdrive\n"
        "    connection :  connection ID (1-n).\n"
        "    drive      :  current drive letter (a-z, A-Z)\n"
        "    newdrive   :  drive letter to assign (a-z, A-Z)\n"
        "\n"
        "    Trailing colons may optionally be specified in the connection\n"
        "    or drive letters.\n",
        listF);
}

}  // namespace

// Finds the connection first, by number if the word starts with a digit and else by its letter,
// and then checks the new letter. result stays -1 until the letter has been replaced, so every
// other way through ends as a usage error.
int ozu_SetDriveCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen, OZU_CMD_WORDS | OZU_CMD_MOVES_CONNECTION);
  int result = -1;
  ozu_context_t *ctx = nullptr;
  if (cmd.argc != 2) {
    setDriveUsage();
  } else if (isdigit(static_cast<unsigned char>(cmd.argv[0][0]))) {
    char *end = nullptr;
    long id = strtol(cmd.argv[0], &end, 10);
    // One colon may follow the number: "3" and "3:" are accepted, "3:x" and "3x" are not.
    bool ok = end && (*end == '\0' || (*end == ':' && end[1] == '\0')) &&
              !core_IntOverflows(cmd.argv[0]);
    ctx = ok && id >= 1 ? ozu_LookupConnection(int(id)) : nullptr;
    if (ctx == nullptr)
      ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                 "*** bad connection ID: %s. Use \"showcon\" command for current list\n",
                 cmd.argv[0]);
  } else {
    int d = ozu_DriveLetterWord(cmd.argv[0]);
    if (d == 0) {
      ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** illegal drive letter: %s\n", cmd.argv[0]);
    } else {
      char key[2] = {char(d), 0};
      ctx = ozu_LookupContextByDrive(key);
      if (ctx == nullptr)
        ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** Drive %c does not reference an existing connection\n", d);
    }
  }
  // A null ctx means that the first word, or the number of words, was already refused with a
  // message.
  if (ctx != nullptr) {
    int nd = ozu_DriveLetterWord(cmd.argv[1]);
    // The key is an empty string when the letter is bad, but the test for 0 comes first, so it is
    // not looked up then.
    char key[2] = {char(nd), 0};
    if (nd == 0) {
      ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** illegal replacement drive letter: %s\n", cmd.argv[1]);
    } else if (ozu_LookupContextByDrive(key) != nullptr) {
      ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                 "*** Drive %c is in-use. Use \"showcon\" to see connection list\n", nd);
    } else {
      fprintf(listF, "Connection ID %d: Replaced drive letter '%c' with '%c'\n", ctx->handle,
              ctx->driveLetter, nd);
      // Changed only after the lookup found the letter free, which keeps letters unique. Giving a
      // connection the letter it already has is therefore refused as in use.
      ctx->driveLetter = char(nd);
      // While a command runs with its own key set, cmdContext holds a separate record for the
      // connection. It needs the new letter too, or the two would disagree.
      if (sesskeyset.curContext == ctx && keyset == &cmdkeyset && cmdContext.handle == ctx->handle)
        cmdContext.driveLetter = char(nd);
      result = 0;
    }
  }
  // Every refusal above is a usage error, not a success.
  if (result != 0)
    setExitResult(OZU_EX_USAGE, nullptr, OZU_TO_NONE);
  return result;
}
