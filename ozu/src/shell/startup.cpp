// Start-up, command-line options, the no-login gate, the API settings, the
// main loop and the end of the shell.
#include "ozu_startup.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ozu_cmdread.h"
#include "ozu_connect.h"
#include "ozu_context.h"
#include "ozu_dispatch.h"
#include "ozu_drive.h"
#include "core_errors.h"
#include "ozu_firewall.h"
#include "ozu_glob.h"
#include "ozu_heredoc.h"
#include "ozu_help.h"
#include "ozu_local.h"
#include "ozu_locks.h"
#include "ozu_log.h"
#include "ozu_login.h"
#include "ozu_misc.h"
#include "core_nametext.h"
#include "ozu_paths.h"
#include "ozu_signals.h"
#include "core_util.h"
#include "ozurc.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "quor_api_extensions.h"
#include "quor_convert.h"
#include "quor_program.h"
#include "quor_scheduler.h"
#include "quorex_expire.h"
#include "shell_commands.h"

namespace {

// Takes the shell from its first instruction to its exit. ozu_main sets the output streams and
// user identity, then has parseCmdLine walk the option words through a table of handlers that
// store their values in shared globals. The rc file, the site choice and the local no-login gate
// follow, and only then does gatewaySetup log in. The login result and site information fill one
// context and two keysets, on which the command loop then runs. Streams and terminal flags must be
// set before the options are parsed, because -O and -P replace them. Endings after the login go
// through shutdownOZU, which does not return.
bool usagePrinted = false;

// A whole decimal number that fits in a long; false for anything else
// (empty, a sign alone, trailing characters, overflow).
bool wholeNumber(const char *s, long *out)
{
  if (s == nullptr || *s == '\0')
    return false;
  // strtol sets errno on overflow but does not clear it on success, so a leftover ERANGE would
  // reject a good number. With "12x", end stops at the x and the text is refused; *out is written
  // only on success.
  errno = 0;
  char *end = nullptr;
  long v = strtol(s, &end, 10);
  if (errno == ERANGE || end == s || *end != '\0')
    return false;
  *out = v;
  return true;
}

void printUsageOnce(void)
{
  // Both -? and a later bad option ask for the usage text; the flag keeps it to one printing in a
  // run.
  if (!usagePrinted)
    ozu_Usage();
  usagePrinted = true;
}

void copyFileTo(FILE *in, FILE *out)
{
  // A line longer than 4196 characters arrives in several pieces, and each piece goes through
  // core_LinesText by itself.
  char line[4197];
  while (fgets(line, sizeof line, in) != nullptr)
    fputs(core_LinesText(line, strlen(line)).c_str(), out);
  fflush(out);
}

// Returns 0 when the file is there. A local failure comes back as the negated errno, so errno 13
// gives -13, while a storage failure is passed on as quor_Lstat gave it. checkNologin relies on
// this difference. Since lstat does not follow links, a symbolic link counts as present even when
// its target is gone.
int statNologin(const char *path, int storageResident)
{
  if (storageResident) {
    quor_stat_t st;
    return quor_Lstat(path, &st);
  }
  struct stat st;
  return lstat(path, &st) == 0 ? 0 : -errno;
}

}  // namespace

void setupTTY(void)
{
  const char *env = getenv("ENVIRONMENT");
  // A batch run has no terminal input, so ttyIn is null there and users of it must allow for that.
  // errFile must already be set when this runs, because ttyOut copies it.
  ttyIn = env != nullptr && strcmp(env, "BATCH") == 0 ? nullptr : stdin;
  ttyOut = errFile;
}

namespace {

// Each program option: 0, -1 when the shell cannot start (after its
// message), or 1 when the rest of the letter group is passed over.
int optUsage(const char *, bool)
{
  printUsageOnce();
  return 0;
}

int optAuthMethod(const char *value, bool missing)
{
  if (missing) {
    fprintf(errFile, "ozu: missing or unknown authentication method [%s]\n", "");
    return -1;
  }
  if ((authTypeFlag = ozu_ConvertAuthMethod(value)) < 0) {
    fprintf(errFile, "ozu: missing or unknown authentication method [%s]\n", value);
    // The conversion result was stored before it was tested, so the negative value is taken out
    // again.
    authTypeFlag = 0;
    return -1;
  }
  return 0;
}

int optEditor(const char *value, bool missing)
{
  if (missing) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu: missing editor name (vi or emacs) for -E option\n");
    return -1;
  }
  // An unknown name is only warned about: start-up goes on and a style from an earlier -E stays in
  // force.
  if (strcasecmp(value, "vi") != 0 && strcasecmp(value, "emacs") != 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
               "*** ozu: unknown editor-style name '%s' for -E option ignored\n", value);
    return 0;
  }
  free(editorStyle);
  editorStyle = strdup(value);
  // The loop tests the pointer as well as the character, so a failed strdup passes through it to
  // the check below.
  for (char *e = editorStyle; e && *e; ++e)
    *e = char(tolower(static_cast<unsigned char>(*e)));
  if (editorStyle == nullptr) {
    fprintf(errFile, "ozu - malloc error copying -E param\n");
    return -1;
  }
  return 0;
}

int optGridProxy(const char *value, bool missing)
{
  if (missing) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu: missing <Globus Grid Proxy Path> parameter\n");
    return -1;
  }
  std::string entry = std::string("X509_USER_PROXY=") + value;
  // putenv keeps this very pointer rather than a copy, so the string must stay allocated for as
  // long as the variable is set. It is freed only when putenv refused it.
  char *env = strdup(entry.c_str());
  if (env == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu: malloc problem setting X509_USER_PROXY env. var\n");
    return -1;
  }
  if (putenv(env) != 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu: unable set set environment variable [%s]\n", env);
    free(env);
    return -1;
  }
  if (debug >= 1)
    fprintf(errFile, "/debug/-G option: [%s] set in environment\n", env);
  return 0;
}

// The result 1 makes takeProgramOptions pass over the rest of the word, so "-Lq" does not turn on
// quiet mode.
int optSkipGroup(const char *, bool) { return 1; }

int optListingFile(const char *value, bool missing)
{
  if (missing) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu: missing <pathname> parameter for -O\n");
    return -1;
  }
  // Opened apart and then put in standard error's place, so a failure
  // leaves standard error open for its own message and the usage text.
  int fd = open(value, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    perror("open");
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu: error(s) opening alternate listing file: %s\n", value);
    return -1;
  }
  // Text still buffered for the old standard error must be written before descriptor 2 changes, or
  // it would land in the listing file.
  fflush(stderr);
  // The duplicate made by dup2 does not inherit close-on-exec, so descriptor 2 stays open in
  // programs the shell starts, although fd itself was opened with O_CLOEXEC.
  int moved = dup2(fd, STDERR_FILENO);
  close(fd);
  if (moved < 0) {
    perror("open");
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu: error(s) opening alternate listing file: %s\n", value);
    return -1;
  }
  FILE *f = stderr;
  // All four streams become the same FILE, so messages, terminal output and listings keep their
  // order in the one file.
  altListF = errFile = ttyOut = listF = f;
  ozu_SetAltListingName(value);
  verboseFlag = progressFlag = 0;
  quietFlag = 1;
  // ozu_main sets these flags before it parses the options, so the zeros last. A zero isatty2 also
  // keeps the command-line editor from being started.
  isatty0 = isatty2 = 0;
  return 0;
}

int optPipe(const char *, bool)
{
  // popenFlag silences the waiting messages of checkNologin and keeps ozu_main from starting the
  // line editor, so neither disturbs a program reading standard output.
  popenFlag = 1;
  verboseFlag = progressFlag = 0;
  quietFlag = 1;
  errFile = ttyOut = listF = stdout;
  return 0;
}

int optStackSize(const char *value, bool missing)
{
  if (missing) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu: missing <thread stacksize> parameter\n");
    return -1;
  }
  int err = 0;
  int64_t v = atobytesll(value, &err);
  if (err == -34) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu: bad <thread stacksize> parameter: %s\n", value);
    return -1;
  }
  // A size that is too small does not stop the shell. With 1000, both copies of the setting go to
  // 0, which also drops the value of an earlier -T; 262144 itself is accepted.
  if (v < 262144) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
               "*** ozu: bad <thread stacksize> ignored: %ld (minimum is %ld).\n", long(v),
               262144L);
    clThreadStacksize = 0;
    globalDefs.threadStackSize = 0;
  } else {
    clThreadStacksize = long(v);
    globalDefs.threadStackSize = v;
  }
  return 0;
}

int optVersion(const char *, bool)
{
  ozu_VersionCommand(const_cast<char *>(""), 0);
  return 0;
}

// -a and -g: a name, or a number that fits 32 bits; the first one given
// prevails.
int takeIdOrName(const char *value, bool missing, const char *what, long *id, char **name)
{
  if (missing) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
               "*** ozu: missing <%s name> or <%s ID> parameter for -%c option\n", what, what,
               what[0]);
    return -1;
  }
  // An ID of 0 with a null name stands for "not given yet". After "-a 5 -a bob" the ID 5 stays and
  // bob is dropped with a warning, which is not an error.
  if (*id != 0 || *name != nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
               "*** ozu: warning - multiple occurrences of -%c option - first one prevails\n",
               what[0]);
    return 0;
  }
  // Text made only of digits is taken as an ID and never as a name. 4294967295 is the largest
  // accepted; 4294967296 ends start-up.
  if (core_AllDigits(value)) {
    long v = 0;
    if (!wholeNumber(value, &v) || v > long(UINT32_MAX)) {
      ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu: bad <%s ID> parameter: %s\n", what, value);
      return -1;
    }
    *id = v;
    return 0;
  }
  if ((*name = strdup(value)) == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu: strdup error for '%s'\n", value);
    return -1;
  }
  return 0;
}

int optAccount(const char *value, bool missing)
{
  return takeIdOrName(value, missing, "account", &acctId, &acctName);
}

int optGroup(const char *value, bool missing)
{
  return takeIdOrName(value, missing, "group", &cli_groupID, &cli_groupName);
}

int optCredCache(const char *value, bool missing)
{
  if (missing) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu: missing <credentials cache pathname> parameter\n");
    return -1;
  }
  credCacheFile = strdup(value);
  return 0;
}

int optDebug(const char *value, bool missing)
{
  long v = 0;
  if (missing) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu: missing <debug level (0-5)> parameter\n");
    return -1;
  }
  // Only a row of digits too large for a long is refused here and ends start-up. Other text goes
  // on to the plain strtol below, where "abc" reads as 0.
  if (core_AllDigits(value) && !wholeNumber(value, &v)) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu: bad <debug> level: %s. [0-5 are legal values]\n", value);
    return -1;
  }
  v = strtol(value, nullptr, 10);
  // A readable level outside the range, such as 7, gives a message and level 0, and start-up
  // continues.
  if (v < 0 || v > 5) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu: bad <debug> level: %s. [0-5 are legal values]\n", value);
    debug = 0;
  } else {
    debug = int(v);
  }
  return 0;
}

int optEcho(const char *, bool)
{
  echoFlag++;
  return 0;
}

// -h, -k and -s keep their value; each has its own words for a missing one
// and for a failed copy.
int keepValue(const char *value, bool missing, const char *missingText, const char *copyText,
              char **to)
{
  if (missing) {
    fputs(missingText, errFile);
    return -1;
  }
  if ((*to = strdup(value)) == nullptr) {
    fputs(copyText, errFile);
    return -1;
  }
  return 0;
}

int optHost(const char *value, bool missing)
{
  return keepValue(value, missing, "ozu: missing hostname parameter\n",
                   "ozu - malloc error copying -h param\n", &ozu_server_host);
}

int optKeytab(const char *value, bool missing)
{
  return keepValue(value, missing, "*** ozu: missing or unknown keytab pathname\n",
                   "*** ozu: malloc problem processing -k \n", &keytabPath);
}

int optSite(const char *value, bool missing)
{
  return keepValue(value, missing, "*** ozu: missing or unknown site name\n",
                   "*** ozu: malloc problem processing -s \n", &startup_site_name);
}

int optLogin(const char *value, bool missing)
{
  if (missing) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu: missing or unknown login ID\n");
    return -1;
  }
  // A repeated -l replaces the principal of the one before, so the old string is released first.
  free(altPrincipal);
  altPrincipal = ozu_ExpandPrincipal(value, nullptr);
  if (altPrincipal == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu: problem processing -l \n");
    return -1;
  }
  altIdentity++;
  return 0;
}

int optNologin(const char *, bool)
{
  overrideNologin = 1;
  return 0;
}

int optPort(const char *value, bool missing)
{
  long v = 0;
  if (missing) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu: missing <port> parameter\n");
    return -1;
  }
  // Not a number (abc, 12x) or out of range: the port is left unset.
  if (!wholeNumber(value, &v) || v < 0 || v > 65535) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu: bad <port> parameter: %s (ignored)\n", value);
    // With port 0, exportServerHost leaves the port off the server entry.
    ozu_server_port = 0;
  } else {
    ozu_server_port = int(v);
  }
  return 0;
}

int optQuiet(const char *, bool)
{
  quietFlag = 1;
  return 0;
}

int optVerbose(const char *, bool)
{
  verboseFlag = 1;
  return 0;
}

// How a program option takes its value: the rest of its letter group, else
// the next word.
#define PROG_NO_VALUE 0
#define PROG_VALUE 1      // missing when absent, empty or beginning with "-"
#define PROG_ANY_VALUE 2  // missing only when absent

// One row per option letter. The handler gets a null value for PROG_NO_VALUE letters; for the
// others it must look at missing before it uses value, which may then be null.
struct programOption {
  char letter;
  int value;
  int (*apply)(const char *value, bool missing);
};

// Letters are case-sensitive and each appears once, since findProgramOption returns the first
// match. A new option needs only a row here and a handler with the 0, -1 or 1 result.
const programOption programOptions[] = {
    {'?', PROG_NO_VALUE, optUsage},        {'A', PROG_VALUE, optAuthMethod},
    {'E', PROG_VALUE, optEditor},          {'G', PROG_VALUE, optGridProxy},
    {'L', PROG_NO_VALUE, optSkipGroup},    {'O', PROG_VALUE, optListingFile},
    {'P', PROG_NO_VALUE, optPipe},         {'T', PROG_VALUE, optStackSize},
    {'V', PROG_NO_VALUE, optVersion},      {'a', PROG_VALUE, optAccount},
    {'c', PROG_VALUE, optCredCache},       {'d', PROG_VALUE, optDebug},
    {'e', PROG_NO_VALUE, optEcho},         {'g', PROG_VALUE, optGroup},
    {'h', PROG_ANY_VALUE, optHost},        {'k', PROG_VALUE, optKeytab},
    {'l', PROG_VALUE, optLogin},           {'o', PROG_NO_VALUE, optNologin},
    {'p', PROG_VALUE, optPort},            {'q', PROG_NO_VALUE, optQuiet},
    {'s', PROG_VALUE, optSite},            {'v', PROG_NO_VALUE, optVerbose},
};

const programOption *findProgramOption(char c)
{
  for (const programOption &o : programOptions)
    if (o.letter == c)
      return &o;
  return nullptr;
}

// The option words from argv[1] on: the index of the first other word, or
// -1 when the shell cannot start. *options counts the letters (and -help),
// *lastOption is the last one.
int takeProgramOptions(int argc, char **argv, int *options, int *lastOption)
{
  int i = 1;
  // A lone "-" has no letters, so it is consumed without effect. "--" does not end the options:
  // its second dash is looked up as a letter, is not found, and start-up fails.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char *w = argv[i];
    // Tested before the letters, because "-help" would otherwise be read as -h with the host name
    // "elp".
    if (strcmp(w, "-help") == 0) {
      ozu_HelpSummary();
      ++*options;
      *lastOption = 'H';
      continue;
    }
    for (const char *p = w + 1; *p; ++p) {
      char c = *p;
      ++*options;
      *lastOption = c;
      const programOption *o = findProgramOption(c);
      if (o == nullptr) {
        fprintf(errFile, "ozu: %c: unknown option\n", c);
        return -1;
      }
      const char *value = nullptr;
      bool missing = false;
      if (o->value != PROG_NO_VALUE) {
        // Both "-p1217" and "-p 1217" give the value 1217. In the second form ++i consumes the
        // next word, so the outer loop does not see it again, even when it is then judged missing.
        if (p[1] != '\0')
          value = p + 1;
        else if (i + 1 < argc)
          value = argv[++i];
        // "-p -v" counts as a missing port because the value begins with a dash, while "-h -v"
        // takes "-v" as the host name.
        missing = o->value == PROG_ANY_VALUE
                      ? value == nullptr
                      : value == nullptr || *value == '\0' || *value == '-';
      }
      int rc = o->apply(value, missing);
      if (rc < 0)
        return -1;
      // Moves to the last letter so that the loop's own ++p reaches the end. For "-Lq", p stands
      // on L, strlen gives 2, and p moves by 1 to the q.
      if (rc > 0)
        p += strlen(p) - 1;
      if (o->value != PROG_NO_VALUE)
        break;  // the value ends the group
    }
  }
  return i;
}

// QUOR_SERVER_HOST for the library from -h and -p.
void exportServerHost(void)
{
  // Without -h nothing is exported, so a -p given alone does not reach the environment.
  if (ozu_server_host == nullptr)
    return;
  std::string entry = std::string("QUOR_SERVER_HOST=") + ozu_server_host;
  // Host "h" with port 1217 gives "QUOR_SERVER_HOST=h/1217".
  if (ozu_server_port >= 1)
    entry += "/" + std::to_string(ozu_server_port);
  // The environment uses this string in place, so ozuServerEnv must not be freed while the
  // variable is set.
  ozuServerEnv = strdup(entry.c_str());
  if (ozuServerEnv == nullptr || putenv(ozuServerEnv) != 0)
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu: cannot expand environment for -h option\n");
}

// The words after the options, joined by blanks, as the first commands.
void takeCommands(int i, int argc, char **argv)
{
  memset(cmdbuf, 0, sizeof cmdbuf);
  std::string cmds;
  for (; i < argc; ++i) {
    // Every word after the first costs one more character for the blank: "ls" and "-l" take 2 + 3
    // = 5.
    size_t add = strlen(argv[i]) + (cmds.empty() ? 0 : 1);
    // The length must stay below maxcmdbuflen, because the copy further down also takes the ending
    // NUL.
    if (cmds.size() + add >= maxcmdbuflen) {
      ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                 "*** ozu: argument list too long (>%d characters)\n", maxcmdbuflen);
      exit(OZU_EX_USAGE);
    }
    if (!cmds.empty())
      cmds += ' ';
    cmds += argv[i];
  }
  memcpy(cmdbuf, cmds.c_str(), cmds.size() + 1);
  // A length of 0 tells parseCmdLine that no command was given.
  cbuflen = startupCmdlen = int(cmds.size());
  if (debug >= 2)
    fprintf(errFile, "ozu(main):  cbuflen=%d, command=%s\n", cbuflen, cmdbuf);
}

}  // namespace

// Returns 0 to go on, -1 when the run only asked for information, or else the exit code to end
// with. Some failures exit from inside instead of returning.
int parseCmdLine(int argc, char **argv)
{
  int options = 0, lastOption = 0;
  int i = takeProgramOptions(argc, argv, &options, &lastOption);
  if (i < 0) {
    printUsageOnce();
    return OZU_EX_USAGE;
  }
  // Done after the whole option scan, because -p may come after -h.
  exportServerHost();
  if (ozu_GlobAllocate() < 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** init: malloc problem [globv array]\n");
    exit(OZU_EX_LOGIN);
  }
  takeCommands(i, argc, argv);
  // "-V" alone ends the run here. "-V -q" counts two options, so the shell starts after showing
  // its version.
  if (cbuflen == 0 && options == 1 && (lastOption == 'V' || lastOption == '?' || lastOption == 'H'))
    return -1;
  return 0;
}

void ozu_ShowNologin(const char *path, int storageResident)
{
  if (storageResident) {
    // A file that cannot be opened, perhaps because it has just been removed, shows nothing and is
    // no error.
    if (QUOR_FILE *f = quor_Fopen(path, "r", nullptr, nullptr, nullptr)) {
      char line[4197];
      while (quor_Fgets(line, sizeof line, f) != nullptr)
        fputs(core_LinesText(line, strlen(line)).c_str(), errFile);
      quor_Fclose(f);
      fflush(errFile);
    }
  } else {
    FILE *f = fopen(path, "re");
    if (f != nullptr) {
      copyFileTo(f, errFile);
      fclose(f);
    }
  }
}

// Holds the caller for as long as the file exists. If the very first stat fails for whatever
// reason, the gate counts as open. ozu_main calls this before the login, again for the
// storage-side file, and before each command.
void checkNologin(const char *path, int storageResident)
{
  if (overrideNologin || path == nullptr)
    return;
  int rc = statNologin(path, storageResident);
  if (rc != 0) {
    // A local stat's errno as the system numbers it, a storage error as is.
    if (debug >= 2)
      fprintf(errFile, "checkNologin: error %d reported for stat of %s.\n",
              storageResident ? rc : -rc, path);
    return;
  }
  if (!quietFlag)
    ozu_ShowNologin(path, storageResident);
  if (!popenFlag)
    ozu_ConsoleMessage("*** OZU - Waiting for <QUOR disabled> flag to clear ***");
  // The pauses between checks grow by 30 seconds: 30, 60, 90 and so on up to 600, where they stay.
  int interval = 30;
  for (;;) {
    rc = statNologin(path, storageResident);
    // Here the two kinds differ. Any local error ends the wait, but for storage only the result -2
    // does; another storage error keeps the shell waiting.
    if (storageResident ? rc == -2 : rc != 0)
      break;
    // In steps, so that three interrupts end a shell that waits here.
    for (int waited = 0; waited < interval; ++waited) {
      ozugw_ThreadSleep(1, 0);
      if (ozu_ShutdownRequested()) {
        exitcode = OZU_EX_UNAVAILABLE;
        // Does not return, so the wait ends here with the exit code set just above.
        shutdownOZU();
      }
    }
    if (interval < 600)
      interval += 30;
  }
  if (!popenFlag)
    ozu_ConsoleMessage("");
}

int getHostIP(const char *hostName, struct quor_sockaddr *hostIP)
{
  char err[256] = "";
  quor_net_initaddr(hostIP);
  int rc = quor_net_getaddrinfo(hostName, nullptr, 1, QUOR_IPPROTO_TCP, hostIP, err, sizeof err);
  if (rc != 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
               "*** %s:: error looking up IP address for '%s' Error=%d [%s]\n", "getHostIP",
               hostName, rc == -11 ? -errno : rc, err);
    return -1;
  }
  if (debug >= 1) {
    char text[128] = "";
    quor_net_getuniversaladdress(hostIP, text, sizeof text, err, sizeof err);
    fprintf(errFile, "[debug] %s: found hostname '%s', IP addr '%s'\n", "getHostIP", hostName, text);
  }
  return 0;
}

// *routine names the call about to be made, so that after a negative result the caller can say
// which one failed.
int ozu_ApplyAPIConfig(const char **routine)
{
  api_config_t cfg;
  memset(&cfg, 0, sizeof cfg);
  *routine = "quor_GetConfiguration";
  // The settings are read first, changed in part and written back whole, so the fields not touched
  // here keep the library's values.
  int rc = ozu_EioRetry([&] { return quor_GetConfiguration(&cfg); });
  if (rc < 0)
    return rc;
  // The client host is looked up only while tcpHostName is null, so a later call keeps the name.
  // QUOR_HOSTNAME prevails over the configured name, and a failed lookup only warns.
  if (tcpHostName == nullptr) {
    const char *env = getenv("QUOR_HOSTNAME");
    tcpHostName = strdup(env ? env : cfg.HostName);
    if (tcpHostName != nullptr && getHostIP(tcpHostName, &tcpHostIP) == -1)
      ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** WARNING: Cannot get TCP address for client host [%s] ***\n",
                 tcpHostName);
  }
  cfg.ReuseDataConnections = 1;
  cfg.NumRetries = -1;
  cfg.BusyRetries = -1;
  *routine = "quor_SetConfiguration";
  return ozu_EioRetry([&] { return quor_SetConfiguration(&cfg); });
}

void setAPIConfigOptions(void)
{
  const char *routine = nullptr;
  int rc = ozu_ApplyAPIConfig(&routine);
  if (rc >= 0) {
    ozu_WatchReconnects();
    return;
  }
  setExitResult(OZU_EX_UNAVAILABLE, quor_perror(rc, routine, "(setAPIConfigOptions)", nullptr),
                OZU_TO_ALL);
}

// Callers set exitcode before calling and rely on no return: ozu_main, for one, goes on to copy
// the home directory that it has just found missing.
void shutdownOZU(void)
{
  if (quorex_SchedSessionIsActive()) {
    ozu_ConsoleMessage("Waiting for background stages to complete - ctrl-c to interrupt");
    // An interrupt left over from an earlier command would end the wait at once, so the flag is
    // cleared first. A new one leaves the loop within about a second.
    interrupted = 0;
    interruptEnable();
    while (quorex_SchedSessionIsActive() && !interrupted)
      ozugw_ThreadSleep(1, 0);
    interruptClear();
    ozu_ConsoleMessage("");
  }
  gatewayShutdown();
  if (editorEnabled)
    ozu_CmdSaveHistory();
  ozu_CheckListingFile(1);
  fflush(nullptr);
  exit(exitcode.load());
}

int ozu_main(int argc, char **argv)
{
  // Comes first because the messages below and setupTTY use errFile.
  errFile = stderr;
  interruptCatch();
  realuid = int(getuid());
  realgid = int(getgid());
  myProcessID = int(getpid());
  struct passwd *pw = getpwuid(uid_t(realuid));
  if (pw == nullptr) {
    fprintf(errFile, "OZU: cannot get passwd entry for uid %d\n", realuid);
    exit(OZU_EX_NOUSER);
  }
  // The one local home directory of the run (private rc file, local log,
  // local keysets, lcd and ~): HOME when it is set, so a user (or a test)
  // with a relocated home directory gets that one everywhere.
  const char *home = getenv("HOME");
  // HOME counts only as an absolute path: with HOME=work the passwd entry's directory is used, and
  // "/" when that is null too.
  const char *homeDir = home != nullptr && home[0] == '/' ? home : pw->pw_dir;
  localHomeDir = strdup(homeDir ? homeDir : "/");
  if (localHomeDir == nullptr) {
    fprintf(errFile, "OZU: malloc problem copying `%s'\n", homeDir);
    exit(OZU_EX_NOMEM);
  }
  setupTTY();
  listF = errFile;
  ttyOut = listF;
  // Must come before parseCmdLine, which may clear both flags for -O.
  isatty0 = isatty(0);
  isatty2 = isatty(2);
  ozu_InitLocalLog(localHomeDir, argc, argv);
  sysPageSize = ozu_GetSysPageSize();
  if (ozu_InitGlobalLocks() < 0)
    exit(OZU_EX_SOFTWARE);
  thread_Main = pthread_self();
  int rc = parseCmdLine(argc, argv);
  if (rc != 0)
    exit(rc == -1 ? OZU_EX_INFO_ONLY : rc);
  exitcode = 0;
  ozu_InitGlobals();
  ozu_ConsoleMessage("[reading local startup files]");
  if (ozu_ReadRcFile(0) < 0)
    exit(exitcode.load());
  // With -h but no -s, the site is found from the host. This needs the rc file, which was read
  // just above.
  if (ozu_server_host != nullptr && startup_site_name == nullptr) {
    // "h/1217" is cut to "h" in place for the lookup. The environment string keeps its port,
    // because exportServerHost made its own copy earlier.
    char *slash = strchr(ozu_server_host, '/');
    if (slash)
      *slash = '\0';
    if (getenv("QUOR_USE_NETRC_FILE"))
      quorex_SetNetrcLabel(ozu_server_host, 1);
    int n = 0;
    site_connection_t **sites = ozu_RcLookupSiteByHost(ozu_server_host, &n);
    if (n > 0) {
      // The first matching site wins, with a warning when there are more. The name is copied, and
      // below only the array is freed, not the entries it points to.
      startup_site_name = strdup(sites[0]->siteName);
      if (n > 1)
        ozu_Report(OZU_EX_OK, OZU_TO_STDERR,
                   "*** Warning: more than one site entry for host %s. Using site %s\n",
                   ozu_server_host, startup_site_name);
      if (debug >= 1)
        fprintf(errFile, "/debug/found site %s for server host %s\n", startup_site_name,
                ozu_server_host);
    }
    free(sites);
  }
  if (startup_site_name == nullptr && globalDefs.startupSiteCount > 0) {
    // The first site from the user's own rc file is preferred, otherwise entry 0. With user flags
    // 0, 0, 1 the pick is 2.
    int pick = 0;
    for (int i = 0; i < globalDefs.startupSiteCount; ++i)
      if (globalDefs.startupSites[i].userRcFile) {
        pick = i;
        break;
      }
    startup_site_name = strdup(globalDefs.startupSites[pick].siteName);
  }
  const char *nologin = getenv("OZU_NOLOGIN_FILE");
  if (nologin != nullptr) {
    free(globalDefs.noLoginPath);
    globalDefs.noLoginPath = strdup(nologin);
  }
  // Before gatewaySetup, so that nobody logs in while the local gate is closed.
  checkNologin(globalDefs.noLoginPath, 0);
  if (startup_site_name != nullptr && ozu_server_host == nullptr && getenv("QUOR_USE_NETRC_FILE"))
    quorex_SetNetrcLabel(startup_site_name, 2);
  ozu_ConsoleMessage("");
  ozu_login_t login;
  memset(&login, 0, sizeof login);
  if (gatewaySetup(&login) < 0) {
    fprintf(errFile, "Error - authentication/initialization failed\n");
    exit(OZU_EX_LOGIN);
  }
  if (quietFlag)
    progressFlag = 0;
  else
    ozu_PrintMOTD();
  // Zeroed memory, so fields not set below start as null or 0.
  auto *ctx = static_cast<ozu_context_t *>(calloc(1, sizeof(ozu_context_t)));
  if (ctx == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** error allocating initial connection list entry\n");
    exit(OZU_EX_NOMEM);
  }
  ozu_ConsoleMessage("Getting remote site info");
  quorex_GetSiteInfo(&ctx->siteInfo);
  if (debug >= 1)
    fprintf(errFile, "/debug/got site info for new connection. QUOR level=%d,patch flags=0x%8.8x\n",
            int(ctx->siteInfo.quor_level), ctx->siteInfo.quor_patch_flags);
  // The second gate file lies in storage and can be looked at only once the login has succeeded.
  if (ctx->siteInfo.server_runmode == 1)
    checkNologin("/var/adm/config/nologin", 1);
  ozu_SetWindowSize();
  // A negative class of service means that none was configured; the server's default then takes
  // its place.
  if (globalDefs.startupCOS < 0)
    globalDefs.startupCOS = int(ctx->siteInfo.startupCOS);
  site_connection_t *site = loginSiteEntry;
  syskeyset.backup = globalDefs.enableAutoBackup;
  syskeyset.cos = globalDefs.startupCOS;
  syskeyset.autocosFlag = syskeyset.cos == 0 ? 1 : 0;
  syskeyset.copies = globalDefs.defaultCopies != 0 ? globalDefs.defaultCopies : 1;
  syskeyset.talk = quietFlag;
  syskeyset.wait = 0;
  syskeyset.fs_char = ':';
  syskeyset.lines_per_page = page_length;
  syskeyset.cols_per_line = page_width;
  syskeyset.pwidth = 0;
  syskeyset.iobufsize = 0;
  syskeyset.PS1 = globalDefs.PS1 ? globalDefs.PS1 : strdup("? ");
  syskeyset.PS2 = globalDefs.PS2 ? globalDefs.PS2 : strdup("> ");
  // The prompt strings now belong to syskeyset. Clearing these pointers leaves them a single
  // owner.
  globalDefs.PS1 = globalDefs.PS2 = nullptr;
  ctx->handle = quorex_GetCurConHandle();
  quorex_GetConnectionInfo(ctx->handle, &ctx->quor_name, nullptr, &ctx->quor_service, &ctx->port,
                           &ctx->minPort, &ctx->maxPort, nullptr);
  ctx->suFlag = SUMODE_NONE;
  // The strings pass to the context without a copy. The su code later frees them through curLogin,
  // so nothing may free them through login.
  ctx->curLogin.principal = login.ozuuname;
  ctx->curLogin.homeDir = login.homeDir;
  ctx->curLogin.uid = login.uid;
  ctx->curLogin.gid = login.gid;
  ctx->curLogin.acctId = login.acctId;
  ctx->curLogin.defaultAcctId = login.defaultAcctId;
  ctx->cksumEnabled = globalDefs.cksumEnabled;
  ctx->cksumHashType = globalDefs.cksumHashType;
  ctx->dcreateMode = mode_t(globalDefs.dir_create_mode);
  ctx->fcreateMode = mode_t(globalDefs.file_create_mode);
  ctx->siteEntry = site;
  ozu_ConsoleMessage("[setting umask]");
  int mask;
  // The order is the rc setting, then a nonzero server mask, then the local one. A configured 0 is
  // valid and prevails, which is why the test is >= 0.
  if (globalDefs.umask >= 0) {
    mask = globalDefs.umask;
    if (debug >= 1)
      fprintf(errFile, "/debug/setting QUOR umask from globalDefs setting = 0%3.3o\n", unsigned(mask));
  } else if (ctx->siteInfo.umask != 0) {
    mask = int(ctx->siteInfo.umask);
    if (debug >= 1)
      fprintf(errFile, "/debug/setting umask from server-side setting = 0%3.3o\n", unsigned(mask));
  } else {
    // umask can be read only by setting it, so the old value is put back at once.
    mode_t m = umask(0);
    umask(m);
    mask = int(m);
    if (debug >= 1)
      fprintf(errFile, "/debug/setting umask from local umask = 0%3.3o\n", unsigned(mask));
  }
  // Keeps the nine permission bits: octal 1022 becomes 022.
  mask &= 0777;
  ctx->umask = mask;
  rc = ozu_EioRetry([&] { return qelapi_Umask(mode_t(mask)); });
  if (rc < 0)
    quor_perror(rc, "set umask", nullptr, errFile);
  ctx->xconnector = 1;
  ctx->defaultFamilyID = site ? site->defaultFamilyID : globalDefs.defaultFamilyID;
  int fw = site ? site->firewallMode : globalDefs.firewallMode;
  ozu_SetFirewallOptions(ctx, fw, fw ? 3 : 1, 1);
  if (globalDefs.defaultDrive == 0)
    globalDefs.defaultDrive = ozu_AssignDriveLetter();
  ctx->driveLetter = globalDefs.defaultDrive;
  // With defaultCopies 0 and app_copies 2, both the default and the keyset become 2. With 3 and 2,
  // only the keyset becomes 2. When app_copies is 0, nothing changes.
  if (globalDefs.defaultCopies < 1 && ctx->siteInfo.app_copies != 0) {
    globalDefs.defaultCopies = int(ctx->siteInfo.app_copies);
    syskeyset.copies = globalDefs.defaultCopies;
  } else if (ctx->siteInfo.app_copies != 0) {
    syskeyset.copies = int(ctx->siteInfo.app_copies);
  }
  if (site != nullptr) {
    if (site->startupCOS < 0)
      site->startupCOS = globalDefs.startupCOS;
    // The site's class replaces the one set earlier, so autocosFlag must be worked out again to
    // match it.
    syskeyset.cos = site->startupCOS;
    syskeyset.autocosFlag = syskeyset.cos == 0 ? 1 : 0;
  }
  ctx->rootUid = int(ctx->siteInfo.rootUid);
  ctx->commandCount = 0;
  ctx->cosNamedCount = -1;
  ctx->cosEntryCount = -1;
  if (ctx->curLogin.homeDir == nullptr || ctx->curLogin.homeDir[0] == '\0') {
    // Nothing of the run was done: it must not end as a success.
    ozu_Report(OZU_EX_LOGIN, OZU_TO_ERRFILE, "*** No QUOR home directory. Cannot continue\n");
    shutdownOZU();
  }
  ozu_connectList = ctx;
  rc = ozu_GetContextMaxXfers(ctx);
  if (rc < 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
               "*** %s: (fatal) Unable to get or create max-transfer-concurrency table [error=%d]\n",
               "main", rc);
    exitcode = OZU_EX_UNAVAILABLE;
    shutdownOZU();
  }
  syskeyset.curContext = ctx;
  // The context gets its own copy, and relflag marks it as owned: the su code frees a wd entry
  // only when its flag is set.
  ctx->wd[0] = strdup(ctx->curLogin.homeDir);
  ctx->relflag[0] = 1;
  trashcanto = strdup(defaulttrashcan);
  if (globalDefs.enableFileExpiration)
    quorex_ExpireInitTable(globalDefs.expireCfgFile);
  ozu_ConsoleMessage("");
  char *cwd = ozu_GetCwd();
  std::string cwdLine = std::string("CWD: ") + (cwd ? cwd : "[cannot be determined]");
  free(cwd);
  ozu_LogCmd(cwdLine.c_str(), OZU_TO_GATEWAY);
  char acctNameBuf[129];
  memset(acctNameBuf, 0, sizeof acctNameBuf);
  quor_GetAcctName(acctNameBuf);
  char banner[1024];
  snprintf(banner, sizeof banner,
           "Username: %s  UID: %d  Acct: %ld(%s) Copies: %d COS: %d Firewall: %s %s \n",
           core_NameText(ctx->curLogin.principal).c_str(), ctx->curLogin.uid,
           long(ctx->curLogin.acctId), core_NameText(acctNameBuf, sizeof acctNameBuf).c_str(), syskeyset.copies,
           syskeyset.cos,
           ctx->firewallMode ? "on" : "off", OZU_VERSION);
  if (!quietFlag) {
    fputs(banner, errFile);
    fflush(errFile);
  }
  // The log gets the banner as one line without the newline that the terminal needed.
  banner[strcspn(banner, "\n")] = '\0';
  ozu_LogCmd(banner, OZU_TO_QUIET);
  sesskeyset = syskeyset;
  // The structure copy shares the prompt pointers, so the session gets copies of its own. Both
  // keysets still point to the same context, which the su code reaches through sesskeyset.
  sesskeyset.PS1 = strdup(syskeyset.PS1 ? syskeyset.PS1 : "? ");
  sesskeyset.PS2 = strdup(syskeyset.PS2 ? syskeyset.PS2 : "> ");
  keyset = &sesskeyset;
  ozu_EnterWorkdir(ctx);
  interruptSetup();
  setAPIConfigOptions();
  // The editor needs a terminal on descriptor 2, so -O, which cleared isatty2, and -P both run
  // without it. If it cannot be started, the shell still works, without history or editing.
  if (isatty2 && !popenFlag) {
    if (ozu_CmdEditorInit(argv[0]) < 0) {
      editorEnabled = 0;
      ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** Error initializing command-line editor\n");
      fprintf(listF, "    command line history and command line editing is disabled\n");
    } else {
      editorEnabled = 1;
    }
  }
  ozu_SetHDLineReader(ozu_GetCommandLine);
  finished = 0;
  while (!finished) {
    // Checked before every command, so a gate closed during the session holds the next command but
    // does not break the one running.
    checkNologin(globalDefs.noLoginPath, 0);
    ozu_UserCommand();
    if (ozu_ShutdownRequested()) {
      exitcode = OZU_EX_UNAVAILABLE;  // whatever the interrupted command reported since
      shutdownOZU();
    }
  }
  shutdownOZU();
}
