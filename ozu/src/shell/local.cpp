// Local commands: the shell escape, local directories, and the in, out
// and log redirections; the local log at start-up.
#include "ozu_local.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ozu_cmdframe.h"
#include "ozu_cmdread.h"
#include "ozu_context.h"
#include "ozu_dispatch.h"
#include "ozu_log.h"
#include "ozu_misc.h"
#include "ozu_ownfile.h"
#include "ozu_paths.h"
#include "ozu_tokens.h"
#include "ozuvars.h"
#include "shell_commands.h"

namespace {

// The result points into the caller's text. A newline is not skipped, so callers that look for a
// missing name test for '\n' as well as the terminating null.
const char *skipBlanks(const char *p)
{
  while (*p == ' ' || *p == '\t')
    ++p;
  return p;
}

// Drops one pair of matching quotes around the whole text.
std::string unquote(const std::string &s)
{
  // The size test keeps a lone quote as it is, since it would otherwise match itself as both first
  // and last character.
  if (s.size() >= 2 && (s[0] == '"' || s[0] == '\'') && s.back() == s[0])
    return s.substr(1, s.size() - 2);
  return s;
}

// Changes the directory of the whole process, so the commands run through runLocal and every later
// relative file name follow it. No argument means "~". Returns 0, or -1 once the failure has been
// recorded.
int changeDir(const char *arg)
{
  std::string dir = *arg ? arg : "~";
  while (!dir.empty() && (dir.back() == ' ' || dir.back() == '\t'))
    dir.pop_back();
  char buf[4096];
  int rc = expandWorkerPath(dir.c_str(), buf, sizeof buf);
  if (rc < 0) {
    // The expander has said why; the command has still failed.
    setExitResult(OZU_EX_USAGE, nullptr, OZU_TO_NONE);
    return -1;
  }
  // Only a result of 1 means that buf holds a replacement; otherwise the text stays as typed.
  if (rc == 1)
    dir = buf;
  // Quotes come off after the expansion, so the expander sees a quoted name with its quotes still
  // on.
  dir = unquote(dir);
  if (chdir(dir.c_str()) != 0) {
    ozu_Report(OZU_EX_STORAGE, OZU_TO_USER, "error %d changing to directory %s", errno,
               dir.c_str());
    return -1;
  }
  return 0;
}

// mkdir that accepts only an existing directory: 0, or -1 with errno.
int makeDir(const char *path, mode_t mode)
{
  // Trying mkdir first, and looking only after EEXIST, leaves no gap between a check and the
  // creation. stat follows links, so a link to a directory is accepted as well.
  if (mkdir(path, mode) == 0)
    return 0;
  if (errno != EEXIST)
    return -1;
  struct stat st;
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
    return 0;
  // stat may have changed errno, and callers build their message from it, so the mkdir error is
  // put back.
  errno = EEXIST;
  return -1;
}

// Joins the two texts with nothing between them, so the separating blank must come from one of
// them. The result is 0 even when the line is refused or the command fails: its status is dropped
// here.
int runLocal(const char *command, const char *rest)
{
  std::string line = command;
  line += rest;
  if (line.size() > 4199) {
    // A cut command line would run something else.
    ozu_Report(OZU_EX_USAGE, OZU_TO_USER, "*** local command line too long");
    return 0;
  }
  ozu_SystemCmd(line.c_str());
  return 0;
}

struct lmkdirOpts {
  bool parents = false;
};

// The option table for lmkdir: -p takes no argument and sets parents.
const ozu_optdecl_t<lmkdirOpts> lmkdirRows[] = {
    {"p", nullptr, OZU_ARG_NONE, &lmkdirOpts::parents, nullptr, nullptr},
};

// Opens the target of "out" or "log": the stream, or null after a message.
FILE *openRedirect(const char *tail, bool isLog, std::string *name)
{
  // The text may be "name", "> name" or ">> name". Only the last appends; the other two truncate.
  // For ">> a.txt", append becomes true, p moves on by 2 and the next skipBlanks leaves it at
  // "a.txt".
  const char *p = skipBlanks(tail);
  const char *what = isLog ? "LOG" : "OUT";
  if (*p == '\0' || *p == '\n') {
    ozu_Report(OZU_EX_OK, OZU_TO_USER, "Warning: %s command missing filename", what);
    return nullptr;
  }
  bool append = false;
  if (p[0] == '>') {
    append = p[1] == '>';
    p += append ? 2 : 1;
    p = skipBlanks(p);
    if (*p == '\0') {
      fprintf(ttyOut, "(%s) missing filename\n", what);
      return nullptr;
    }
  }
  // A leading '-' turns the redirection off, without a message: the callers have closed the old
  // stream before they get here. A file whose name really starts with '-' has to be given as
  // "./-name".
  if (*p == '-')
    return nullptr;
  *name = p;
  while (!name->empty() && (name->back() == ' ' || name->back() == '\t' || name->back() == '\n'))
    name->pop_back();
  int dest = isLog ? OZU_TO_ALL : OZU_TO_USER;
  struct stat st;
  // A failed stat is no error here, as the file may simply not exist yet; fopen then creates it or
  // reports why not.
  if (stat(name->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ozu_Report(OZU_EX_USAGE, dest, isLog ? "*** %s is a directory\n" : "*** %s is a directory",
                 name->c_str());
      return nullptr;
    }
    // Only appending insists on a regular file. Plain output to a device such as /dev/null is let
    // through.
    if (append && !S_ISREG(st.st_mode)) {
      ozu_Report(OZU_EX_USAGE, dest, "*** %s not a regular file", name->c_str());
      return nullptr;
    }
  }
  // The 'e' sets close-on-exec, so commands started by the shell escape do not inherit the stream.
  FILE *f = fopen(name->c_str(), append ? "ae" : "we");
  if (f == nullptr)
    ozu_Report(OZU_EX_CANTCREAT, dest, "*** error opening %s", name->c_str());
  return f;
}

}  // namespace

// Runs the command under the real uid and then puts the effective uid back. If the first switch
// fails, nothing is run and the result is 0, the same value as for a command that succeeded.
// Otherwise the result is the raw status from system, so an exit code of 1 shows as 0x100.
int ozu_SystemCmd(const char *cmd)
{
  uid_t saved = geteuid();
  if (seteuid(uid_t(realuid)) != 0) {
    fprintf(listF, "Error setting effective uid to '%d'\n", realuid);
    return 0;
  }
  // Output still held in our buffers must go out before the child writes, or the two would appear
  // in the wrong order.
  fflush(listF);
  fflush(stdout);
  int status = system(cmd);
  if (debug > 0)
    fprintf(listF, "/debug/ system(%s) returned 0x%x\n", cmd, unsigned(status));
  if (seteuid(saved) != 0)
    fprintf(listF, "Error resetting effective uid to '%d'\n", int(saved));
  return status;
}

// The child inherits the working directory, so this shows where the last successful lcd led.
int ozu_LpwdCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen, OZU_CMD_LINE);
  return runLocal("/bin/pwd ", cmd.tail);
}

int ozu_LlsCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen, OZU_CMD_LINE);
  return runLocal("/bin/ls ", cmd.tail);
}

// Returns 0 even when the change fails; changeDir has reported it by then.
int ozu_LcdCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen, OZU_CMD_LINE);
  changeDir(skipBlanks(cmd.tail));
  return 0;
}

int ozu_LcdLsCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen, OZU_CMD_LINE);
  std::string opts;
  // The dash words go to opts for ls, and the remainder is the directory. ls runs only after a
  // successful change, so a mistyped directory does not produce a listing of the old one.
  const char *dir = ozu_CmdDashWords(&cmd, &opts);
  if (changeDir(dir) == 0)
    runLocal("/bin/ls", opts.c_str());
  return 0;
}

namespace {

// One directory, its parents left alone: an existing directory is no
// failure.
void makeOne(const std::string &path, mode_t mode)
{
  if (mkdir(path.c_str(), mode) == 0)
    return;
  // makeDir can overwrite errno, so the first error is kept for the messages. If the name belongs
  // to something other than a directory, makeDir fails and the last branch reports the saved
  // EEXIST.
  int err = errno;
  if (err == EEXIST && makeDir(path.c_str(), mode) == 0) {
    if (debug > 1)
      fprintf(listF, "/debug/: %s already exists", path.c_str());
  } else if (err == EACCES) {
    ozu_Report(OZU_EX_SOFTWARE, OZU_TO_ALL, "*** Access denied creating %s", path.c_str());
  } else {
    ozu_Report(OZU_EX_SOFTWARE, OZU_TO_ALL, "*** Error %d creating local directory `%s'", err,
               path.c_str());
  }
}

}  // namespace

// Returns 1 only for a command line that does not parse. A directory that cannot be made is
// reported and the loop goes on with the next name, while running out of memory ends the loop.
int ozu_LmkdirCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen, OZU_CMD_OBJECTS);
  lmkdirOpts opt;
  if (cmd.parsed < 0 || ozu_CmdObjectFlags(&cmd, lmkdirRows, &opt) < 0)
    return 1;
  // The current context's mode applies when there is one, else 0777; mkdir reduces either by the
  // umask. With -p the same mode is used for the intermediate directories.
  mode_t mode = keyset && keyset->curContext ? keyset->curContext->dcreateMode : 0777;
  for (char *word; (word = ozu_CmdNextName(&cmd)) != nullptr;) {
    // The expander works on an array of strings; calloc supplies the null entry after the single
    // path. The path is read back from one[0] afterwards, since that is where the result is left.
    char **one = static_cast<char **>(calloc(2, sizeof(char *)));
    char *copy = one ? strdup(word) : nullptr;
    if (copy == nullptr) {
      free(one);
      setExitResult(OZU_EX_NOMEM, "ozu_LmkdirCommand: malloc problem", OZU_TO_ALL);
      break;
    }
    one[0] = copy;
    expandUPaths(one, 1, 0);
    std::string path = one[0];
    free(one[0]);
    free(one);
    if (!opt.parents) {
      makeOne(path, mode);
      continue;
    }
    // -p: from the deepest existing ancestor down. A failed path only
    // stops its own creation.
    size_t start = std::string::npos;
    std::string prefix = path;
    bool ok = true;
    // Cuts one component at a time off the end until an existing directory is found. For "a/b/c"
    // with only "a" present, "a/b" gives ENOENT, then "a" is found and start becomes 1. If no
    // ancestor is found before the root or the start of a relative path, start is 0.
    for (;;) {
      size_t slash = prefix.rfind('/');
      if (slash == std::string::npos || slash == 0) {
        start = 0;
        break;
      }
      prefix.erase(slash);
      struct stat st;
      if (stat(prefix.c_str(), &st) != 0) {
        if (errno == ENOENT)
          continue;
        if (errno == EACCES)
          ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** Access denied for %s", path.c_str());
        else {
          ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** Error %d stat-ing %s", errno, path.c_str());
        }
        ok = false;
        break;
      }
      if (!S_ISDIR(st.st_mode)) {
        ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** Not a directory: %s\n", prefix.c_str());
        ok = false;
        break;
      }
      if (debug > 1)
        fprintf(listF, "debug: found existing directory: %s\n", prefix.c_str());
      // prefix is still the beginning of path, so this index is valid in path too: it is the slash
      // just after the existing directory.
      start = slash;
      break;
    }
    if (!ok)
      continue;
    // Walks back down, creating one more component each time. From start 1 in "a/b/c" the next
    // slash is at 3, which gives "a/b"; then none is left and the whole path is made.
    for (size_t pos = path.find('/', start + 1);; pos = path.find('/', pos + 1)) {
      std::string part = pos == std::string::npos ? path : path.substr(0, pos);
      if (!part.empty()) {
        if (debug > 0)
          fprintf(listF, "debug: attempting to create intermediate dir `%s'\n", part.c_str());
        // makeDir accepts a directory that has appeared since the search above, and also the
        // repeated last component of a path ending in a slash.
        if (makeDir(part.c_str(), mode) != 0) {
          if (errno == EACCES)
            ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL,
                       "*** `Access denied' error creating directory %s", part.c_str());
          else {
            ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** Error %d creating subdir. `%s'", errno,
                       part.c_str());
          }
          ok = false;
          break;
        }
      }
      if (pos == std::string::npos)
        break;
    }
    if (ok)
      ozu_Report(OZU_EX_OK, OZU_TO_ALL, "lmkdir: %s", path.c_str());
  }
  return 0;
}

// Switches command input to a file. It returns -2 once the switch is made and 0 for every refusal,
// which leaves the current input as it was.
int ozu_InCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen, OZU_CMD_LINE);
  // In-files do not nest: there is one fdIn, one line counter and one saved echo setting.
  if (infileFlag) {
    setExitResult(OZU_EX_OK, "Warning: IN not allowed from IN-file", OZU_TO_USER);
    return 0;
  }
  const char *p = skipBlanks(cmd.tail);
  if (*p == '\0' || *p == '\n') {
    setExitResult(OZU_EX_OK, "Warning: IN command missing filename", OZU_TO_USER);
    return 0;
  }
  std::string name = p;
  char *copy = strdup(name.c_str());
  if (copy == nullptr) {
    ozu_Report(OZU_EX_NOMEM, OZU_TO_ALL, "*** error allocating input filename buffer for [%s]",
               name.c_str());
    return 0;
  }
  struct stat st;
  if (stat(copy, &st) != 0) {
    ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** error trying to stat %s", copy);
  } else if (S_ISDIR(st.st_mode)) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** %s is a directory\n", copy);
  } else if (!S_ISREG(st.st_mode)) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** %s not a regular file\n", copy);
  } else if ((fdIn = fopen(copy, "re")) == nullptr) {
    ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** error opening %s", copy);
  } else {
    // infileName takes over copy here; the other branches fall through to the free below.
    free(infileName);
    infileName = copy;
    infileFlag++;
    infileLine = 0;
    // The echo setting is kept in echoSave before echo is forced on for the file.
    echoSave = echoFlag;
    echoFlag = 1;
    ozu_TermCmdLine();
    return -2;
  }
  free(copy);
  return 0;
}

namespace {
// Each flag limits a lost write to one report: listingFailed for the current out file,
// runListingFailed for the listing of the whole run. altListName serves only the message text.
bool listingFailed = false;
bool runListingFailed = false;
std::string altListName;

// The -O file, or standard output with -P: a write lost there fails the
// run. Said on standard error where that is another stream (-P), and in
// the logs. A pipe's reader that went away stopped reading by choice, as
// a reader of -P output does: the shell goes on and that is no failure.
void checkRunListing()
{
  FILE *f = altListF != nullptr ? altListF : popenFlag ? stdout : nullptr;
  if (f == nullptr || runListingFailed || (fflush(f) == 0 && ferror(f) == 0))
    return;
  // Set before the pipe test, so a reader that has gone away is also dealt with once and not
  // looked at on every later call.
  runListingFailed = true;
  struct stat st;
  if (altListF == nullptr && fstat(fileno(f), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
    return;
  char msg[4200];
  snprintf(msg, sizeof msg, "*** error writing listing output to `%s'",
           altListF != nullptr ? altListName.c_str() : "<standard output>");
  if (altListF == nullptr) {
    fprintf(stderr, "%s\n", msg);
    fflush(stderr);
  }
  setExitResult(OZU_EX_CANTCREAT, msg, OZU_TO_QUIET);
}
}  // namespace

void ozu_SetAltListingName(const char *path) { altListName = path ? path : ""; }

// Checks both listing streams; with closing set it also ends the out redirection and sends the
// listing back to the terminal.
void ozu_CheckListingFile(int closing)
{
  checkRunListing();
  if (!outfileFlag || fdOut == nullptr)
    return;
  bool bad = fflush(fdOut) != 0 || ferror(fdOut) != 0;
  if (closing) {
    // fclose stands on the left so that it runs even when bad is already true. Its own result
    // counts, because the last buffered data may fail only then.
    bad = fclose(fdOut) != 0 || bad;
    fdOut = nullptr;
    outfileFlag = 0;
    listF = ttyOut;
  }
  if (bad && !listingFailed) {
    char msg[4200];
    snprintf(msg, sizeof msg, "*** error writing listing output to `%s'",
             outfileName ? outfileName : "");
    fprintf(errFile, "%s\n", msg);
    fflush(errFile);
    setExitResult(OZU_EX_CANTCREAT, msg, OZU_TO_QUIET);
    // After a failure in mid-file the flag silences later checks of the same file, its closing
    // included. A failure first seen at closing leaves it false, ready for the next file.
    listingFailed = !closing;
  }
}

int ozu_OutCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen, OZU_CMD_LINE);
  // The old file is closed before the new name is looked at. A bad name or "-" therefore leaves
  // the listing on the terminal, and naming the same file again does not truncate it under an open
  // stream.
  ozu_CheckListingFile(1);
  outfileFlag = 0;
  listF = ttyOut;
  listingFailed = false;
  std::string name;
  FILE *f = openRedirect(cmd.tail, false, &name);
  if (f == nullptr)
    return 0;
  char *copy = strdup(name.c_str());
  if (copy == nullptr) {
    fclose(f);
    ozu_Report(OZU_EX_NOMEM, OZU_TO_ALL, "error allocating output filename buffer for [%s]",
               name.c_str());
    return 0;
  }
  free(outfileName);
  outfileName = copy;
  fdOut = f;
  outfileFlag = 1;
  listF = fdOut;
  // Goes to ttyOut because listF is already the new file.
  fprintf(ttyOut, "Listing output now being written to `%s'\n", copy);
  return 0;
}

// Follows the same order as the out command: close the old log, open the new one, then take over
// the name. Any failure after the close leaves logging off.
int ozu_LogCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen, OZU_CMD_LINE);
  if (logfileFlag && fdLog) {
    fflush(fdLog);
    fclose(fdLog);
    fdLog = nullptr;
  }
  logfileFlag = 0;
  std::string name;
  FILE *f = openRedirect(cmd.tail, true, &name);
  if (f == nullptr)
    return 0;
  char *copy = strdup(name.c_str());
  if (copy == nullptr) {
    fclose(f);
    ozu_Report(OZU_EX_NOMEM, OZU_TO_ALL, "error allocating log filename buffer for [%s]",
               name.c_str());
    return 0;
  }
  free(logfileName);
  logfileName = copy;
  fdLog = f;
  logfileFlag = 1;
  fprintf(listF, "Log output now being written to `%s'\n", copy);
  // Logged after fdLog and the flag are set, so that the command itself can go into the new log.
  ozu_LogCmd(cc, OZU_TO_LOCALLOG);
  return 0;
}

// Opens the start-up log if OZU_LOGFILE is set and is not "none"; otherwise it returns -1 quietly.
// It returns 0 with the log open, and -1 after a message if it cannot be opened.
int ozu_InitLocalLog(const char *logDir, int argc, char **argv)
{
  const char *env = getenv("OZU_LOGFILE");
  if (env == nullptr || strcmp(env, "none") == 0)
    return -1;
  bool expandFailed = false;
  std::string name;
  char *expanded = ozu_ExpandKeytabPath(env, nullptr, nullptr);
  if (expanded != nullptr) {
    // The expanded text carries a five-character prefix before the path, which is skipped.
    name = std::string(expanded + 5).substr(0, 4096);
    free(expanded);
  } else {
    expandFailed = true;
    // Without a usable expansion the log goes to logDir, or to the current directory if that is
    // null: process 4321 gets "./ozulog.4321".
    name = std::string(logDir ? logDir : ".") + "/ozulog." + std::to_string(getpid());
  }
  char *copy = strdup(name.c_str());
  if (copy == nullptr) {
    fprintf(errFile, "error allocating log filename buffer for [%s]", name.c_str());
    return -1;
  }
  std::string why;
  int fd = ozu_OpenOwnFile(copy, O_WRONLY | O_APPEND | O_CREAT, &why);
  fdLog = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (fdLog == nullptr) {
    if (fd >= 0) {
      // Taken before close, which may change errno. The descriptor is ours to close, since fdopen
      // takes it over only on success.
      why = strerror(errno);
      close(fd);
    }
    fprintf(errFile, "[warning] the local log is not opened at %s: %s\n", copy, why.c_str());
    fprintf(errFile, "[warning] error creating logfile %slogging has been disabled\n", copy);
    free(copy);
    return -1;
  }
  logfileName = copy;
  logfileFlag = 1;
  char host[256];
  if (gethostname(host, sizeof host) != 0)
    snprintf(host, sizeof host, "%s", "[hostname unknown]");
  // gethostname need not terminate a name that it had to cut.
  host[sizeof host - 1] = '\0';
  char line[4200];
  snprintf(line, sizeof line, "OZU %s version %s starting. Local host: %s", "Client", OZU_VERSION,
           host);
  ozu_LogCmd(line, OZU_TO_LOCALLOG);
  if (expandFailed)
    ozu_LogCmd("* [NOTE] OZU was unable to expand the OZU_LOGFILE environment string:",
               OZU_TO_LOCALLOG);
  // Packs the arguments into log lines of at most 4195 characters. holds tells whether cur has an
  // argument not yet logged.
  std::string cur = "Command line:";
  bool holds = false;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    // An oversized argument gets a line of its own: 4192 characters plus "..." make 4195. The
    // pending line goes out first to keep the arguments in order.
    if (arg.size() > 4192) {
      if (holds)
        ozu_LogCmd(cur.c_str(), OZU_TO_LOCALLOG);
      ozu_LogCmd((arg.substr(0, 4192) + "...").c_str(), OZU_TO_LOCALLOG);
      cur.clear();
      holds = false;
      continue;
    }
    // With 4000 characters in cur and an argument of 200, the sum is 4202, so cur is logged and
    // the argument starts the next line.
    if (cur.size() + arg.size() + 2 > 4195) {
      if (holds)
        ozu_LogCmd(cur.c_str(), OZU_TO_LOCALLOG);
      cur = arg;
    } else {
      cur += ' ';
      cur += arg;
    }
    holds = true;
  }
  if (holds)
    ozu_LogCmd(cur.c_str(), OZU_TO_LOCALLOG);
  return 0;
}
