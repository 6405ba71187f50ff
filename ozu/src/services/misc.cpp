// Status line, template expansion, password files, storage links, message
// of the day, the internal-error notice and the last-resort end.
#include "ozu_misc.h"

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ozu_locks.h"
#include "ozu_log.h"
#include "core_nametext.h"
#include "ozu_paths.h"
#include "ozurc.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "quor_program.h"

namespace {

// Length of the status line now showing, its two carriage returns included and capped at 200; 0
// means none is showing. It is read and written with the listing lock held.
int previousSize = 0;

// Appends src to out while room is left; room counts every character.
void appendLimited(std::string &out, const std::string &src, size_t limit)
{
  for (char c : src) {
    if (out.size() >= limit)
      return;
    out += c;
  }
}

}  // namespace

// Gives the host name up to its first dot, so node1.example becomes node1. If the name cannot be
// had the text is unknown_host; either is cut to size.
void ozu_ShortHostName(char *buf, int size)
{
  char host[256];
  if (gethostname(host, sizeof host) != 0) {
    snprintf(buf, size_t(size), "%s", "unknown_host");
    return;
  }
  // gethostname need not terminate a name it had to cut, so the last byte is set before strchr
  // reads it.
  host[sizeof host - 1] = '\0';
  char *dot = strchr(host, '.');
  if (dot)
    *dot = '\0';
  snprintf(buf, size_t(size), "%s", host);
}

// Redraws the status line on stderr in place, and wipes it when theMsg is empty. It does nothing
// unless isatty2 is set. The listing lock is held from here to each return.
void ozu_ConsoleMessage(const char *theMsg)
{
  if (!isatty2 || theMsg == nullptr)
    return;
  ozu_LockListingFile();
  // The library's line of a log-in to be tried again is a status line too.
  if (theMsg[0] == '\0')
    qelapi_ClearRetryLine();
  // Nothing showing: a return to the line's start would overwrite the
  // text already on it (a gateway's line without its newline).
  if (theMsg[0] == '\0' && previousSize == 0) {
    ozu_UnlockListingFile();
    return;
  }
  // The two extra characters are the carriage returns before and after the text.
  int L = int(strlen(theMsg)) + 2;
  int n = L;
  if (page_width < n)
    n = page_width;
  if (200 < n)
    n = 200;
  char line[202];
  int len;
  // A shorter message is padded with blanks to cover the old one. After a 10-character message
  // previousSize is 12; abc then has L = 5, so seven blanks follow it and all ten old columns are
  // overwritten.
  if (L < previousSize) {
    len = snprintf(line, sizeof line, "\r%s%*s", theMsg, previousSize - L, "");
    n = previousSize;
  } else {
    len = snprintf(line, sizeof line, "\r%s", theMsg);
  }
  // snprintf returns the length it wanted, not the length it stored, so len is capped before it
  // serves as an index.
  if (len > 200)
    len = 200;
  // page_width may be zero or less; without this floor the store at n - 1 would fall before the
  // array.
  if (n < 1)
    n = 1;
  while (len < n - 1)
    line[len++] = ' ';
  // The closing return puts the cursor back in the first column, so whatever is printed next
  // overwrites the status text.
  line[n - 1] = '\r';
  line[n] = '\0';
  fputs(line, stderr);
  fflush(stderr);
  previousSize = theMsg[0] == '\0' ? 0 : L < 200 ? L : 200;
  ozu_UnlockListingFile();
}

// Expands %H, %U, %N and %P to home directory, login, short host name and process number, and puts
// FILE: in front. With login op1 and process 42, /tmp/%U.%P becomes FILE:/tmp/op1.42. The caller
// frees the result; null means no template, no password entry or no memory.
char *ozu_ExpandKeytabPath(const char *templatePath, const char *homeDirParam,
                           const char *loginParam)
{
  if (templatePath == nullptr)
    return nullptr;
  struct passwd *pw = getpwuid(geteuid());
  if (pw == nullptr) {
    // Without a newline of its own, as it always was: no report line.
    fprintf(errFile, "*** ozu_ExpandKeytabPath - getpwuid failed");
    return nullptr;
  }
  const size_t limit = 4096;
  std::string out;
  for (const char *p = templatePath; *p && out.size() < limit; ++p) {
    // A percent sign that ends the template has no letter to expand and is copied as it is.
    if (*p != '%' || p[1] == '\0') {
      out += *p;
      continue;
    }
    ++p;
    switch (*p) {
      case 'H': appendLimited(out, homeDirParam ? homeDirParam : pw->pw_dir, limit); break;
      case 'U': appendLimited(out, loginParam ? loginParam : pw->pw_name, limit); break;
      case 'N': {
        char host[256];
        ozu_ShortHostName(host, sizeof host);
        appendLimited(out, host, limit);
        break;
      }
      case 'P': appendLimited(out, std::to_string(getpid()), limit); break;
      default:
        // An unknown letter keeps its percent sign, so %% stays two characters.
        appendLimited(out, std::string("%") + *p, limit);
        break;
    }
  }
  char *result = static_cast<char *>(malloc(4101));
  if (result == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu_ExpandKeytabPath - malloc failure\n");
    return nullptr;
  }
  snprintf(result, 4101, "FILE:%s", out.c_str());
  if (debug > 1)
    fprintf(errFile, "ozu_ExpandKeytabPath: returning keytab filename `%s'\n", result);
  return result;
}

// Expands %U only, to principalParam or else the effective user's login name; any other percent
// sequence is copied unchanged. The text stops at 128 characters, and the caller frees the result.
char *ozu_ExpandPrincipal(const char *templateName, const char *principalParam)
{
  if (templateName == nullptr)
    return nullptr;
  struct passwd *pw = getpwuid(geteuid());
  if (pw == nullptr) {
    // Without a newline of its own, as it always was: no report line.
    fprintf(errFile, "*** ozu_ExpandPrincipal - getpwuid failed");
    return nullptr;
  }
  const size_t limit = 128;
  std::string out;
  for (const char *p = templateName; *p && out.size() < limit; ++p) {
    if (p[0] == '%' && p[1] == 'U') {
      appendLimited(out, principalParam ? principalParam : pw->pw_name, limit);
      ++p;
    } else {
      out += *p;
    }
  }
  char *result = strdup(out.c_str());
  if (result == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu_ExpandPrincipal - malloc failure\n");
    return nullptr;
  }
  if (debug > 1)
    fprintf(errFile, "ozu_ExpandPrincipal: returning principal: `%s'\n", result);
  return result;
}

// Passes the first line of theFile, trimmed of blanks at both ends, to quor_SetCombo. Returns 0
// once that is done, and -1 for a null name, a file that is refused or unreadable, or an empty
// password.
int ozu_SetPasswordFromFile(const char *theFile)
{
  if (theFile == nullptr)
    return -1;
  if (debug > 1)
    fprintf(errFile, "/debug/reading pw file %s\n", theFile);
  FILE *f = fopen(theFile, "re");
  if (f == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** Error %d opening password file: %s\n", errno, theFile);
    return -1;
  }
  // A password others may read is no secret: refused, as .netrc and the
  // keytab refuse theirs.
  struct stat st;
  // The open stream is examined rather than the path, so the permissions checked belong to the
  // very file that is read.
  if (fstat(fileno(f), &st) != 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** Error %d reading password file: %s\n", errno, theFile);
    fclose(f);
    return -1;
  }
  // Any group or other bit refuses the file: mode 0640 leaves 040 under this mask, mode 0600
  // leaves nothing.
  if ((st.st_mode & 077) != 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** Password file has non-owner perms set: %s\n", theFile);
    fclose(f);
    return -1;
  }
  // The stream's buffer is ours, wiped with the line once the file is closed.
  char buf[BUFSIZ];
  // setvbuf has to come before the first read. The stream uses buf until fclose, so buf is wiped
  // only after that.
  setvbuf(f, buf, _IOFBF, sizeof buf);
  char line[40];
  int rc = -1;
  if (fgets(line, sizeof line, f) == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** Error %d reading password file: %s\n", errno, theFile);
  } else {
    size_t n = strlen(line);
    // Trimming stops at one character, so the index never drops below zero. A lone line end is
    // handled by the next test, and a lone blank by the skip over leading blanks.
    while (n > 1 && (line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' ' ||
                     line[n - 1] == '\t'))
      line[--n] = '\0';
    if (n == 1 && (line[0] == '\n' || line[0] == '\r'))
      line[0] = '\0';
    char *p = line;
    while (*p == ' ' || *p == '\t')
      ++p;
    if (*p == '\0') {
      ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** Error: null password in file %s\n", theFile);
    } else {
      quor_SetCombo(nullptr, p);
      rc = 0;
    }
  }
  // explicit_bzero is used because a plain memset of memory that is not read again may be
  // optimised away.
  explicit_bzero(line, sizeof line);
  fclose(f);
  explicit_bzero(buf, sizeof buf);
  return rc;
}

// Follows a chain of at most 50 links from linkPath to the first object that is not a link. On
// success absPath holds a string the caller frees, and objAttrs, if given, that object's
// attributes. linkPath must itself be a link, since reading it as one is the first step.
int ozu_SymlinkToAbsPath(const char *linkPath, char **absPath, quor_Attrs_t *objAttrs)
{
  std::string link = linkPath;
  for (int left = 50; left > 0; --left) {
    char text[1025];
    int rc = ozu_EioRetry([&] { return quor_Readlink(link.c_str(), text, sizeof text); });
    if (rc < 0) {
      ozu_StorageError(OZU_EX_STORAGE, rc, "quor_Readlink", link.c_str());
      return rc;
    }
    // rc is the length of the link text; the terminator goes there, or in the last byte if the
    // text filled the buffer.
    text[rc < int(sizeof text) ? rc : int(sizeof text) - 1] = '\0';
    if (debug)
      fprintf(listF, "/debug/ read symlink contents for %s. Contents= [%s]\n", link.c_str(), text);
    // The link itself may be relative to working directory 0; its text is
    // relative to the link's directory.
    std::string target = makeQUORpath(0, ozu_LinkTarget(makeQUORpath(0, link.c_str()), text).c_str());
    // Both makeQUORpath calls use the same static buffer. This works because ozu_LinkTarget
    // returns its own string before the outer call writes the buffer again.
    quor_fileattr_t attrs;
    rc = ozu_EioRetry([&] { return quor_FileGetAttributes(target.c_str(), &attrs); });
    // This error, such as a link to a missing object, appears only in the debug output, so the
    // caller has to report it; a failed quor_Readlink has been reported already.
    if (rc < 0) {
      if (debug)
        fprintf(listF, "/debug/got error %d trying to get attrs for %s\n", rc, target.c_str());
      return rc;
    }
    // Type 130 is another link and goes round the loop again; any other type ends the chain.
    if (attrs.Attrs.Type != 130) {
      *absPath = strdup(target.c_str());
      if (*absPath == nullptr) {
        ozu_MallocError(long(target.size() + 1), "ozu_SymlinkToAbsPath", __FILE__, __LINE__);
        return -1;
      }
      if (objAttrs)
        *objAttrs = attrs.Attrs;
      return 0;
    }
    if (debug)
      fprintf(listF, "/debug/following symlink chain for %s\n", link.c_str());
    link = target;
  }
  ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Too many links - could not resolve path: %s",
             core_NameText(linkPath).c_str());
  return -1;
}

// Prints the message of the day to errFile. A failed request or an empty message prints nothing
// and still returns 0, so it never holds up the caller.
int ozu_PrintMOTD(void)
{
  uint32_t len = 0;
  char *text = nullptr;
  int rc = quorex_GetMotd(0, &len, &text);
  if (rc < 0 || len == 0 || text == nullptr) {
    free(text);
    return 0;
  }
  std::string shown = core_LinesText(text, len);
  fwrite(shown.data(), 1, shown.size(), errFile);
  if (text[len - 1] != '\n')
    fputc('\n', errFile);
  fflush(errFile);
  free(text);
  return 0;
}

// Only prints the notice: the process goes on and the exit code is unchanged.
void ozu_InternalError(const char *funcName, const char *srcFile, int srcLine)
{
  fprintf(errFile,
          " *** ozu (%s.%s.%s) internal error detected. Function: %s File: %s Line: %d\n",
          OZU_VERSION_MAJOR, OZU_VERSION_MINOR, OZU_VERSION_PATCH, funcName, srcFile, srcLine);
  fflush(errFile);
}

namespace {
// Null until ozu_SetInterruptReportWait stores a function; until then ozu_AwaitInterruptReport
// returns at once.
void (*interruptReportWait)(void) = nullptr;
}

void ozu_SetInterruptReportWait(void (*wait)(void)) { interruptReportWait = wait; }

void ozu_AwaitInterruptReport(void)
{
  if (interruptReportWait != nullptr)
    interruptReportWait();
}

void ozu_Abort(void)
{
  int zero = 0;
  // Sets the code only if it is still zero, so an earlier failure keeps its own.
  exitcode.compare_exchange_strong(zero, OZU_EX_SOFTWARE);
  // Death by a signal skips the flushing that exit does, so buffered output is written out first.
  if (logfileFlag && fdLog)
    fflush(fdLog);
  if (listF)
    fflush(listF);
  // A bare line: the end may come with the listing lock held.
  fprintf(errFile, "*** ozu_Abort: Killing this process (pid %d)\n", int(getpid()));
  fflush(errFile);
  raise(SIGSEGV);
  // Reached only if SIGSEGV is handled or ignored and raise returns.
  exit(exitcode.load());
}

// Judges a rename by what exists afterwards. Returns 0 if from is still there (not renamed), 1 if
// from is gone with -2 and to exists (renamed), and -1 if the two looks do not settle it.
int ozu_RenameOutcome(const std::function<int(const char *)> &lstat, const char *from, const char *to)
{
  int f = lstat(from);
  if (f == 0)
    return 0;
  return f == -2 && lstat(to) == 0 ? 1 : -1;
}

// Runs rename and trusts every result but -5000, which leaves open whether it took place. Then
// lstat decides: renamed gives 0, not renamed gives -5000, and undecided gives -5000 with unknown
// set.
int ozu_RenameLooked(const std::function<int()> &rename, const std::function<int(const char *)> &lstat,
                     const char *from, const char *to, bool *unknown)
{
  *unknown = false;
  int rc = rename();
  if (rc != -5000)
    return rc;
  int done = ozu_RenameOutcome(lstat, from, to);
  *unknown = done < 0;
  return done > 0 ? 0 : rc;
}

// Supplies ozu_RenameLooked with the storage calls. The rename and both looks go through
// ozu_EioRetry with the same reporter.
int ozu_StorageRenameLooked(const char *from, const char *to, bool *unknown, const ozu_reporter_t *r)
{
  auto look = [r](const char *p) {
    quor_stat_t st;
    return ozu_EioRetry([&] { return quor_Lstat(p, &st); }, r);
  };
  return ozu_RenameLooked([&] { return ozu_EioRetry([&] { return quor_Rename(from, to); }, r); }, look, from, to,
                          unknown);
}

std::string ozu_RenameUnanswered(const char *verb, const char *from, const char *target, bool existed,
                                 const char *backup)
{
  std::string t = core_NameText(target);
  std::string line = std::string("*** ") + verb + ": the rename of " + core_NameText(from) + " to " + t +
                     " was not answered: " + t + " may be the new file";
  // A kept backup settles where the old file is, so existed matters only when there is none.
  if (backup != nullptr)
    return line + " or not there; the old one is kept as " + core_NameText(backup);
  return line + (existed ? " or still the old one" : " or not there");
}

std::string ozu_AsideUnanswered(const char *verb, const char *from, const char *to)
{
  std::string f = core_NameText(from), t = core_NameText(to);
  return std::string("*** ") + verb + ": the rename of " + f + " to " + t + " was not answered: the old file may be " +
         f + " or " + t;
}
