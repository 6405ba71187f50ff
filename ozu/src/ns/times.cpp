// Times: touch.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "ns_commands.h"
#include "ns_heredoc.h"
#include "ns_times.h"
#include "ozu_cmdframe.h"
#include "core_nametext.h"
#include "ozu_context.h"
#include "core_errors.h"
#include "ozu_glob.h"
#include "ozu_locks.h"
#include "ozu_log.h"
#include "ozu_paths.h"
#include "ozuvars.h"
#include "quor_api.h"

namespace {

// Sets the access and modification times of stored objects and creates missing ones.
// ozu_TouchCommand resets the shared state, reads the options, has chooseTimes fill utime_parsed,
// and hands each matched name to touchOne; with -R the matched directories are then walked through
// touchEntCallback. Both routes merge the chosen times with the object's own in choosePair, which
// leaves the pair in utime_to_set for quor_Utime. Options, class hints and creation mode sit at
// file scope, where the walk callback can reach them, so one command must finish before the next
// starts.
struct utimbuf utime_parsed;
struct utimbuf utime_to_set;
quor_cos_hints_t hints;
quor_cos_priorities_t priorities;
// Assigning touchOpts_t() restores these defaults before each parse, so no option carries over
// from the previous command. The pointers are borrowed; the text behind them must last until
// chooseTimes has used it.
struct touchOpts_t {
  bool accessTime = false;            // -a  only the access time
  bool modTime = false;               // -m  only the modification time
  bool recursive = false;             // -R
  bool noCreate = false;              // -x  objects that do not exist stay so
  bool dateGiven = false;             // -d  (deferred)
  const char *localFile = nullptr;    // -l  take the times of a local file
  const char *storageFile = nullptr;  // -r  take the times of a storage file
  const char *timeText = nullptr;     // -t  [[CC]YY]MMDDhhmm[.ss]
  bool cosGiven = false;              // -c  a class for the files created
};
touchOpts_t touchOpts;
// Zero makes createFile ask for a class per file. A positive value means ozu_TouchCommand filled
// hints and priorities once, and they are reused unchanged for each file created.
int requiredCos = 0;
mode_t createMode = 0644;

// -c: a class id, or "auto"; anything else is ignored with a warning.
int takeCos(touchOpts_t *o, int, const char *arg)
{
  if (strcasecmp(arg, "auto") == 0)
    return 0;
  char *end = nullptr;
  long id = strtol(arg, &end, 10);
  // The end pointer must reach the terminator, so 12x is refused whole instead of being read as
  // 12, and the upper bound keeps the value within int. A refused id leaves an earlier valid -c in
  // force.
  if (*arg == '\0' || *end != '\0' || id <= 0 || id > 0x7fffffff) {
    ozu_Report(OZU_EX_OK, OZU_TO_STDERR, "*** bad Class of Service ID ignored: %s\n", arg);
    return 0;
  }
  requiredCos = int(id);
  o->cosGiven = true;
  return 0;
}

// -M: the octal mode of the files created; a bad one is ignored.
int takeMode(touchOpts_t *, int, const char *arg)
{
  char *end = nullptr;
  long m = strtol(arg, &end, 8);
  // Base 8 turns 644 into 420 decimal, while 6x4 stops strtol early and fails the terminator test.
  // The ceiling of 0777 keeps set-id and sticky bits out.
  if (*arg == '\0' || *end != '\0' || m < 0 || m > 0777)
    ozu_Report(OZU_EX_OK, OZU_TO_STDERR, "*** invalid invalid file create mode value: `%s' ignored\n", arg);
  else
    createMode = mode_t(m);
  return 0;
}

// A row sets a bool member, stores its argument in a text member, or calls a handler. The d row
// consumes an argument but keeps only the fact that it was given.
const ozu_optdecl_t<touchOpts_t> touchRows[] = {
    {"a", nullptr, OZU_ARG_NONE, &touchOpts_t::accessTime, nullptr, nullptr},
    {"c", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeCos},
    {"d", nullptr, OZU_ARG_ONE, &touchOpts_t::dateGiven, nullptr, nullptr},
    {"f", nullptr, OZU_ARG_NONE, nullptr, nullptr, nullptr},  // no effect
    {"l", nullptr, OZU_ARG_ONE, nullptr, &touchOpts_t::localFile, nullptr},
    {"M", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeMode},
    {"m", nullptr, OZU_ARG_NONE, &touchOpts_t::modTime, nullptr, nullptr},
    {"R", nullptr, OZU_ARG_NONE, &touchOpts_t::recursive, nullptr, nullptr},
    {"r", nullptr, OZU_ARG_ONE, nullptr, &touchOpts_t::storageFile, nullptr},
    {"t", nullptr, OZU_ARG_ONE, nullptr, &touchOpts_t::timeText, nullptr},
    {"x", nullptr, OZU_ARG_NONE, &touchOpts_t::noCreate, nullptr, nullptr},
};

void touchUsage()
{
  fprintf(listF, "Usage: tou[ch] [-a]  [-c cosID] [-d date] [-f] [-l local file] [-M modebits] [-m] \n");
  fprintf(listF, "[-R] [-r QUOR file] [-t timestamp] [-x] path ...\n");
  fprintf(listF, "  -a  change the access time\n");
  fprintf(listF, "  -c  class of service for files created (auto: chosen by the gateway)\n");
  fprintf(listF, "  -d  time from a date string (deferred)\n");
  fprintf(listF, "  -f  no effect\n");
  fprintf(listF, "  -l  take the times of a local file\n");
  fprintf(listF, "  -M  octal creation mode for files created\n");
  fprintf(listF, "  -m  change the modification time\n");
  fprintf(listF, "  -R  descend directories\n");
  fprintf(listF, "  -r  take the times of another storage file\n");
  fprintf(listF, "  -t  time [[CC]YY]MMDDhhmm[.ss]\n");
  fprintf(listF, "  -x  do not create files that do not exist\n");
}

// Returns 0 to 99, or -1 if either character is not a digit. p[1] is read only after p[0] proved
// to be a digit, so a terminator at p[0] is not run past.
int twoDigits(const char *p)
{
  if (!isdigit(static_cast<unsigned char>(p[0])) || !isdigit(static_cast<unsigned char>(p[1])))
    return -1;
  return (p[0] - '0') * 10 + (p[1] - '0');
}

// The times to set: chosen, or the object's own where -a or -m leaves it.
void choosePair(time_t curAccess, time_t curModified)
{
  // With neither letter, or with both, both times come from utime_parsed. With -a alone, actime is
  // the chosen time and modtime stays curModified; -m alone is the mirror case.
  const bool a = touchOpts.accessTime, m = touchOpts.modTime;
  utime_to_set.actime = (a || !m) ? utime_parsed.actime : curAccess;
  utime_to_set.modtime = (m || !a) ? utime_parsed.modtime : curModified;
}

// Passes the parent of a changed path to listVoidPath: /a/b yields /a, /b yields /, and a name
// without a slash yields no call. The temporary from substr lives until the call returns, so its
// c_str() stays valid.
void parentChanged(const char *path)
{
  std::string p = path;
  size_t cut = p.rfind('/');
  if (cut != std::string::npos)
    listVoidPath(cut == 0 ? "/" : p.substr(0, cut).c_str());
}

// Creates one empty file; returns 0, or the negative code after reporting it. Class selection is
// best effort: if the subsystem lookup or the selection fails, creation goes ahead with zeroed
// hints.
int createFile(const char *path, int statError)
{
  if (requiredCos == 0) {
    // A failed selection leaves no hints of another file behind.
    memset(&hints, 0, sizeof hints);
    memset(&priorities, 0, sizeof priorities);
    uint32_t subsys = 0;
    ozu_context_t *ctx = keyset ? keyset->curContext : nullptr;
    if (ozu_ParentSubsys(path, &subsys) < 0) {
      ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** Warning: (touch) Error %d getting subsystem ID for file %s",
                 statError, core_NameText(path).c_str());
    } else if (ctx) {
      int rc = quorex_SelectCOS(ctx->namedCosList, 0, uid_t(ctx->curLogin.uid),
                                gid_t(ctx->curLogin.gid), ctx->curLogin.acctId, keyset->copies,
                                long(subsys), &hints, &priorities);
      if (rc < 0) {
        memset(&hints, 0, sizeof hints);
        memset(&priorities, 0, sizeof priorities);
      } else if (debug >= 1) {
        fprintf(listF, "/debug/auto-cos ID %d selected for %s\n", int(hints.COSId), core_NameText(path).c_str());
      }
    }
  }
  quor_cos_hints_t out;
  int rc = ozu_EioRetry([&] { return quor_Create(path, createMode, &hints, &priorities, &out); });
  if (rc < 0) {
    ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** Warning: (touch) Error %d: cannot create file %s",
               rc, core_NameText(path).c_str());
    return rc;
  }
  parentChanged(path);
  if (debug >= 1)
    fprintf(listF, "[touch: created new empty file %s]\n", core_NameText(path).c_str());
  return 0;
}

void touchOne(const char *path)
{
  quor_stat_t st;
  // The first lookup does not follow links, so a link whose target is gone counts as existing: it
  // ends in the error report of the second lookup instead of a creation.
  int rc = ozu_EioRetry([&] { return quor_Lstat(path, &st); });
  time_t curA, curM;
  if (rc == -2) {
    if (touchOpts.noCreate) {
      if (debug >= 1)
        fprintf(listF, "/debug/file %s does not exist, and -x was set\n", core_NameText(path).c_str());
      return;
    }
    if (createFile(path, rc) < 0)
      return;
    // A new file's current times are now, for the half that -a or -m leaves alone: -a -t
    // 202401010000 gives it a 2024 access time and a modification time of now.
    curA = curM = time(nullptr);
  } else if (rc < 0) {
    ozu_StorageError(OZU_EX_STORAGE, rc, verb, path);
    return;
  } else {
    // A link's times are its target's: the change goes there.
    if (S_ISLNK(st.st_mode)) {
      rc = ozu_EioRetry([&] { return quor_Stat(path, &st); });
      if (rc < 0) {
        ozu_StorageError(OZU_EX_STORAGE, rc, verb, path);
        return;
      }
    }
    curA = time_t(st.quor_st_atime);
    curM = time_t(st.quor_st_mtime);
  }
  choosePair(curA, curM);
  rc = ozu_EioRetry([&] { return quor_Utime(path, &utime_to_set); });
  if (rc < 0)
    ozu_StorageError(OZU_EX_STORAGE, rc, "(warning) -quor_Utime", path);
}

// Handles one entry met during a -R walk, taking the current times from the entry itself instead
// of a lookup per file. Directories, type 132, are passed over. Errors are reported, and the
// result is still 0.
int touchEntCallback(ns_DirEntry_t *entry, int isdir, const char *, const char *fullPath)
{
  if (isdir || entry->Attrs.Type == 132)
    return 0;
  time_t curA = time_t(entry->Attrs.TimeLastRead), curM = time_t(entry->Attrs.TimeLastWritten);
  // Type 130 is a symbolic link, so the target is asked for its times. If that lookup fails, the
  // times from the entry are kept.
  if (entry->Attrs.Type == 130) {
    quor_stat_t st;
    if (ozu_EioRetry([&] { return quor_Stat(fullPath, &st); }) == 0) {
      curA = time_t(st.quor_st_atime);
      curM = time_t(st.quor_st_mtime);
    }
  }
  choosePair(curA, curM);
  int rc = ozu_EioRetry([&] { return quor_Utime(fullPath, &utime_to_set); });
  if (rc == -2 && !touchOpts.noCreate) {
    createFile(fullPath, rc);
    return 0;
  }
  if (rc < 0)
    ozu_StorageError(OZU_EX_STORAGE, rc, verb, fullPath);
  return 0;
}

}  // namespace

// Works from the right: the last dot splits off the seconds, the eight characters before it are
// MMDDhhmm, and what is left in front is the year. 202403151230.45 gives 45 seconds, tail 03151230
// and year 2024. *out is written only on success.
int parseTimeString(const char *text, time_t *out)
{
  std::string s = text;
  int seconds = 0;
  size_t dot = s.rfind('.');
  if (dot != std::string::npos) {
    seconds = atoi(s.c_str() + dot + 1);
    s.resize(dot);
  }
  // Must come before tail is computed: a shorter string would put tail in front of the buffer and
  // give substr a wrapped length.
  if (s.size() < 8) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING,
               "*** Time string '%s' is too short - cannot convert MMDDhhmm\n", text);
    return -1;
  }
  const char *tail = s.c_str() + s.size() - 8;
  int month = twoDigits(tail), day = twoDigits(tail + 2), hour = twoDigits(tail + 4),
      minute = twoDigits(tail + 6);
  if (month < 0 || day < 0 || hour < 0 || minute < 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING,
               "*** Error converting time string '%s - expected 'MMDDhhmm'\n", text);
    return -1;
  }
  if (month == 0)
    month = 1;
  std::string yearText = s.substr(0, s.size() - 8);
  int year;
  bool digits = true;
  for (char c : yearText)
    digits = digits && isdigit(static_cast<unsigned char>(c));
  // No year means the current local one, even if the date then lies ahead. Two digits count from
  // 2000, so 24 is 2024, while 69 becomes 2069 and fails the range check below.
  if (yearText.empty()) {
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    year = tmv.tm_year + 1900;
  } else if (digits && yearText.size() == 2) {
    year = 2000 + atoi(yearText.c_str());
  } else if (digits && yearText.size() == 4) {
    year = atoi(yearText.c_str());
  } else {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** Error converting year for '%s' - must be 2 or 4 digits\n",
               yearText.c_str());
    return -1;
  }
  // The year range starts at 1969 and not 1970, since local time west of Greenwich can reach the
  // epoch before New Year: 196912311900 at five hours behind UTC is second 0. The test after
  // mktime turns away what is really too early.
  const struct {
    int value, low, high;
    const char *name;
  } fields[] = {
      {seconds, 0, 60, "seconds (.ss)"},  {minute, 0, 60, "minutes (mm)"},
      {hour, 0, 23, "hours (hh)"},        {day, 0, 31, "day-of-month (DD)"},
      {month, 1, 12, "months (MM)"},      {year, 1969, 2031, "year (YY)"},
  };
  for (const auto &f : fields)
    if (f.value < f.low || f.value > f.high) {
      ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** Bad value '%d' for '%s' in '%s'\n", f.value, f.name, text);
      return -1;
    }
  struct tm tmv;
  memset(&tmv, 0, sizeof tmv);
  tmv.tm_year = year - 1900;
  tmv.tm_mon = month - 1;
  tmv.tm_mday = day;
  tmv.tm_hour = hour;
  tmv.tm_min = minute;
  tmv.tm_sec = seconds;
  // A negative value lets mktime work out whether daylight saving applies on that date; 0 would
  // shift summer times by an hour in zones that have it.
  tmv.tm_isdst = -1;
  // mktime reports failure as -1, which the test for negative times catches too.
  time_t t = mktime(&tmv);
  // The store keeps unsigned 32-bit seconds: a time before the epoch
  // would come back as one in 2106.
  if (t < 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING,
               "*** Time string '%s' is before 1970, which a stored time cannot hold\n", text);
    return -1;
  }
  *out = t;
  return 0;
}

namespace
{

// The times to set, from -t, -l or -r (now without them) into
// utime_parsed. 0, or -1 after the message: the command ends.
int chooseTimes(ozu_cmd_t *cmd)
{
  // Now is stored first, so a command without a time option passes all the branches and keeps it.
  // ozu_TouchCommand has already refused combinations of -d, -l, -r and -t, so the order of the
  // branches decides nothing.
  time_t chosen = time(nullptr);
  utime_parsed.actime = utime_parsed.modtime = chosen;
  if (touchOpts.dateGiven) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** -d option is deferred - need some code ! \n");
    fflush(listF);
    return -1;
  }
  if (touchOpts.timeText) {
    if (parseTimeString(touchOpts.timeText, &chosen) < 0) {
      // parseTimeString reports with OZU_EX_OK, so the usage result is recorded here, without a
      // second message.
      setExitResult(OZU_EX_USAGE, nullptr, OZU_TO_NONE);
      return -1;
    }
    utime_parsed.actime = utime_parsed.modtime = chosen;
    return 0;
  }
  if (touchOpts.localFile) {
    const std::string localFile = touchOpts.localFile;
    char expanded[4097];
    int rc = expandWorkerPath(localFile.c_str(), expanded, sizeof expanded);
    if (rc < 0) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Error: bad pathname for local file: %s",
                 localFile.c_str());
      return -1;
    }
    // A positive result means expanded holds the path to use; zero means the name stands as given.
    std::string path = rc > 0 ? expanded : localFile;
    struct stat st;
    if (stat(path.c_str(), &st) < 0) {
      if (errno == ENOENT)
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Non-existent path: %s", path.c_str());
      else
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Error %d stat-ing local file: %s", errno,
                   path.c_str());
      return -1;
    }
    if (S_ISDIR(st.st_mode)) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** %s is a directory", path.c_str());
      return -1;
    }
    // Only the times that will be set must fit the store's unsigned
    // 32-bit seconds; one outside would come back as another date.
    const bool a = touchOpts.accessTime, m = touchOpts.modTime;
    auto outside = [](time_t t) { return t < 0 || uint64_t(t) > 0xFFFFFFFFull; };
    // The same tests as in choosePair pick the times that matter: with -m alone, a local file
    // whose access time is negative still passes.
    if (((a || !m) && outside(st.st_atime)) || ((m || !a) && outside(st.st_mtime))) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL,
                 "*** Error: the times of local file %s lie outside 1970 to 2106, which a stored time cannot hold",
                 path.c_str());
      return -1;
    }
    utime_parsed.actime = st.st_atime;
    utime_parsed.modtime = st.st_mtime;
    return 0;
  }
  if (touchOpts.storageFile) {
    char expanded[OZU_CMD_PATHLEN];
    if (ozu_CmdExpandPath(cmd, touchOpts.storageFile, expanded) < 0) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Error: bad pathname: %s", core_NameText(touchOpts.storageFile).c_str());
      return -1;
    }
    quor_stat_t st;
    int rc = ozu_EioRetry([&] { return quor_Stat(expanded, &st); });
    if (rc == -2) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Non-existent path: %s", core_NameText(expanded).c_str());
      return -1;
    }
    if (rc < 0) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Error %d stat-ing QUOR file: %s", rc, core_NameText(expanded).c_str());
      return -1;
    }
    if (S_ISDIR(st.st_mode)) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** %s is a directory", core_NameText(expanded).c_str());
      return -1;
    }
    utime_parsed.actime = time_t(st.quor_st_atime);
    utime_parsed.modtime = time_t(st.quor_st_mtime);
  }
  return 0;
}

}  // namespace

// Returns 1 on every path, success included; failures are told by the reports, not by this value.
int ozu_TouchCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  if (cmd.argc == 0) {
    touchUsage();
    return 1;
  }
  // The globals keep their values between commands, so they are reset before the option handlers
  // write to them. createMode takes the context's mode first, which lets -M override it.
  memset(&utime_parsed, 0, sizeof utime_parsed);
  memset(&hints, 0, sizeof hints);
  memset(&priorities, 0, sizeof priorities);
  touchOpts = touchOpts_t();
  requiredCos = 0;
  ozu_context_t *ctx = keyset ? keyset->curContext : nullptr;
  createMode = ctx ? ctx->fcreateMode : 0644;
  ozu_CmdOptions(&cmd, touchRows, {OZU_BAD_STDERR, OZU_BAD_SKIP, nullptr, false}, &touchOpts);
  std::vector<std::string> hereDoc;
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0 || ns_HereDocNames(&cmd, &hereDoc) < 0)
    return 1;
  if (int(touchOpts.dateGiven) + int(touchOpts.localFile != nullptr) +
          int(touchOpts.storageFile != nullptr) + int(touchOpts.timeText != nullptr) >
      1) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Conflicting -d,-l,-r or -t options. ");
    return 1;
  }
  // Times are settled before the names are matched, so a bad -t or an unreadable reference file
  // ends the command with no object changed.
  if (chooseTimes(&cmd) < 0)
    return 1;
  if (!touchOpts.cosGiven && keyset && !keyset->autocosFlag && keyset->cos > 0)
    requiredCos = keyset->cos;
  if (requiredCos > 0) {
    hints.COSId = uint32_t(requiredCos);
    priorities.COSIdPriority = 30;
    if (debug >= 1)
      fprintf(listF, "/debug/ setting REQUIRED_PRIORITY for cos ID %d\n", requiredCos);
  }
  char *word = ozu_CmdNextName(&cmd);
  if (word == nullptr) {
    missingObjectsMsg();
    return 1;
  }
  std::vector<std::string> dirs;
  ozu_each_t how;
  how.driveWord = false;
  how.match = [&](const globstruct_t &g) {
    if (g.dir) {
      dirs.push_back(g.name);
      // Without -R a directory named outright is skipped, while one reached by a pattern has its
      // own times set. With -R both kinds are touched here and walked later.
      if (!g.globbed && !touchOpts.recursive) {
        ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** Warning: `%s' is a directory - skipped", core_NameText(g.name).c_str());
        return;
      }
    }
    touchOne(g.name);
  };
  how.done = [&] {
    if (touchOpts.recursive) {
      cmd.recurse = 1;
      for (const std::string &d : dirs)
        if (!interrupted)
          ozu_CmdWalk(&cmd, d.c_str(), touchEntCallback, nullptr, nullptr);
    }
    dirs.clear();
  };
  ozu_CmdEachMatch(&cmd, word, how);
  return 1;
}
