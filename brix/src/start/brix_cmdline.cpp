// The command line: one action letter, grouped single-letter options (the
// first word may omit its "-"), 42 named options given as --name[=value] or
// inside a colon-separated -H list, then member names. Also BRIX_COS.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "brix.h"
#include "brix_member_list.h"
#include "brix_run.h"
#include "core_util.h"
#include "quor_api.h"
#include "quor_convert.h"

namespace {

// Ties a row of longOpts to its case in parseOption. The numbers are not stored or compared by
// size, so the order is free.
enum LONG_OPTIONS {
  BARG_ACCT, BARG_CIX, BARG_COPIES, BARG_CRC, BARG_EXCLUDE, BARG_EXCLUDE_FROM,
  BARG_EXCLUDE_VCS_IGNORES, BARG_EXCLUDE_VCS, BARG_EXCLUDE_IGNORE, BARG_EXCLUDE_IGNORE_RECURSIVE,
  BRIX_EXCLUDE_BACKUPS, BRIX_EXCLUDE_CACHES, BRIX_EXCLUDE_CACHES_UNDER, BRIX_EXCLUDE_CACHES_ALL,
  BRIX_EXCLUDE_TAG, BRIX_EXCLUDE_TAG_UNDER, BRIX_EXCLUDE_TAG_ALL, BARG_EXFILE, BARG_FAMILY,
  BARG_HASH, BARG_HASH_ALL, BARG_HASH_AF, BARG_HASH_IF, BARG_HASH_MF, BARG_HASH_TYPE,
  BARG_MAX_AF_SIZE, BRIX_MAX_MF_PER_AF, BRIX_MAX_FAM_MEMBERS, BARG_MSG_INTERVAL, BARG_OKFILE,
  BARG_NOCFCHK, BARG_NOCRC, BARG_NOGLOB, BARG_NORECURSE, BARG_RMLOCAL, BARG_NOSTAGE, BARG_PORT,
  BARG_RELPATHS, BARG_SERVER, BARG_TSS, BARG_UMASK, BARG_VERIFY,
};

// needsValue is a promise to parseOption: handleLong passes a non-empty value when it is true and
// nullptr when it is false. A case that reads its value must therefore have true here.
struct longOpt {
  const char* name;
  bool needsValue;
  LONG_OPTIONS id;
};

const longOpt longOpts[] = {
    {"acct", true, BARG_ACCT},
    {"cix", false, BARG_CIX},
    {"copies", true, BARG_COPIES},
    {"crc", false, BARG_CRC},
    {"exclude", true, BARG_EXCLUDE},
    {"exclude-from", true, BARG_EXCLUDE_FROM},
    {"exclude-vcs-ignores", false, BARG_EXCLUDE_VCS_IGNORES},
    {"exclude-vcs", false, BARG_EXCLUDE_VCS},
    {"exclude-ignore", true, BARG_EXCLUDE_IGNORE},
    {"exclude-ignore-recursive", true, BARG_EXCLUDE_IGNORE_RECURSIVE},
    {"exclude-backups", false, BRIX_EXCLUDE_BACKUPS},
    {"exclude-caches", false, BRIX_EXCLUDE_CACHES},
    {"exclude-caches-under", false, BRIX_EXCLUDE_CACHES_UNDER},
    {"exclude-caches-all", false, BRIX_EXCLUDE_CACHES_ALL},
    {"exclude-tag", true, BRIX_EXCLUDE_TAG},
    {"exclude-tag-under", true, BRIX_EXCLUDE_TAG_UNDER},
    {"exclude-tag-all", true, BRIX_EXCLUDE_TAG_ALL},
    {"exfile", true, BARG_EXFILE},
    {"family", true, BARG_FAMILY},
    {"hash", true, BARG_HASH},
    {"hash-all", false, BARG_HASH_ALL},
    {"hash-af", true, BARG_HASH_AF},
    {"hash-if", true, BARG_HASH_IF},
    {"hash-mf", true, BARG_HASH_MF},
    {"hash-type", true, BARG_HASH_TYPE},
    {"max-af-size", true, BARG_MAX_AF_SIZE},
    {"max-mf-per-af", true, BRIX_MAX_MF_PER_AF},
    {"max-fam-members", true, BRIX_MAX_FAM_MEMBERS},
    {"msg_interval", true, BARG_MSG_INTERVAL},
    {"okfile", true, BARG_OKFILE},
    {"nocfchk", false, BARG_NOCFCHK},
    {"nocrc", false, BARG_NOCRC},
    {"noglob", false, BARG_NOGLOB},
    {"norecurse", false, BARG_NORECURSE},
    {"rmlocal", false, BARG_RMLOCAL},
    {"nostage", false, BARG_NOSTAGE},
    {"port", true, BARG_PORT},
    {"relpaths", false, BARG_RELPATHS},
    {"server", true, BARG_SERVER},
    {"tss", true, BARG_TSS},
    {"umask", true, BARG_UMASK},
    {"verify", true, BARG_VERIFY},
};

const char* E = "ERROR";

// The whole name must match, case included; a shortened name such as "exclude-c" is not found.
const longOpt* findLong(const std::string& name) {
  for (const longOpt& o : longOpts)
    if (name == o.name) return &o;
  return nullptr;
}

// Reads a class-of-service value by the BRIX_COS rules.
void parseCos(brix_run_t* run, const char* text) {
  // The part before the colon is for the archive, the part after it for the index. "5:7" sets 5
  // and 7, "5" leaves the index as it was, ":7" leaves the archive as it was, and "auto:7" sets 0
  // and 7.
  std::string v = text;
  size_t colon = v.find(':');
  std::string first = v.substr(0, colon);
  if (v.empty() || v[0] != ':') {
    if (strcasecmp(first.c_str(), "auto") == 0) {
      run->opt.brix_archive_cosID = 0;
      // A lone "auto" covers both files; with a colon the index is settled by the second part
      // below.
      if (colon == std::string::npos) run->opt.brix_index_cosID = 0;
    } else {
      run->opt.brix_archive_cosID = atoi(first.c_str());
    }
  }
  if (colon != std::string::npos) {
    std::string second = v.substr(colon + 1);
    if (strcasecmp(second.c_str(), "auto") == 0) run->opt.brix_index_cosID = 0;
    else run->opt.brix_index_cosID = atoi(second.c_str());
  }
}

// -n: "days", "days:hours" or ":hours"; 0 with the seconds, or -1.
int parseTimeWindow(const char* text, long* seconds) {
  const char* colon = strchr(text, ':');
  std::string days = colon ? std::string(text, size_t(colon - text)) : std::string(text);
  std::string hours = colon ? std::string(colon + 1) : std::string();
  // True for an empty string too, which lets "3" and ":12" through with one side missing. The test
  // for both sides empty below is what refuses a bare ":".
  auto digitsOnly = [](const std::string& s) {
    for (char c : s)
      if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
  };
  if (!digitsOnly(days) || !digitsOnly(hours) || (colon && strchr(colon + 1, ':')) ||
      (days.empty() && hours.empty())) {
    fprintf(stderr, "%s: -n %s is invalid. Expecting \"days\",\"days:hours\",or \":hours\"\n", E,
            text);
    return -1;
  }
  long d = days.empty() ? 0 : atol(days.c_str());
  long h = hours.empty() ? 0 : atol(hours.c_str());
  // "2:12" gives 2 * 86400 + 12 * 3600 = 216000 seconds. A window of zero, such as "0:0", is
  // refused next, and the caller's value stays untouched on each failure.
  long s = d * 86400 + h * 3600;
  if (s <= 0) {
    fprintf(stderr, "%s: -n %s is invalid. A non-zero value must be entered\n", E, text);
    return -1;
  }
  *seconds = s;
  return 0;
}

void parseMaxFiles(brix_run_t* run, const char* text) {
  long n = atol(text);
  // Text that does not start with a number also gives 0 here, so it is reported as illegal and the
  // earlier limit stays. With a site limit of 1000, "200" is taken as it is and "5000" is lowered
  // to 1000. None of these cases counts as an error, so the run goes on.
  if (n == 0) {
    fprintf(stderr, "%s: Illegal value (%s) for -M option ignored.\n", E, text);
  } else if (n > run->opt.brix_abs_max_files) {
    run->opt.brix_max_files = run->opt.brix_abs_max_files;
    fprintf(stderr, "%s: -M %s exceeds max value allowed. -M %ld will be used\n", E, text,
            run->opt.brix_abs_max_files);
  } else if (n < 0) {
    // A negative count asks for no limit and gets the site's own limit; the message appears just
    // when that limit is a positive number.
    run->opt.brix_max_files = run->opt.brix_abs_max_files;
    if (run->opt.brix_abs_max_files > 0)
      fprintf(stderr,
              "%s: (-M option). This site does not allow an unrestricted number of files in an archive. %ld will be used\n",
              E, run->opt.brix_abs_max_files);
  } else {
    run->opt.brix_max_files = n;
  }
}

// Words are applied from left to right, each on top of the flags left by the one before:
// "all,nocrc" ends with info and compare. Flags are changed in place, so the words before a bad
// one have already taken effect when -1 is returned. An empty word, as in "crc,,info", is a bad
// one.
int applyVerifyWords(brix_run_t* run, const char* value) {
  std::string v = value;
  size_t start = 0;
  for (;;) {
    size_t comma = v.find(',', start);
    std::string w = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    uint32_t& f = run->opt.brix_verify_flags;
    // This assigns where the other words add or remove, so it also drops a "paranoid" given
    // earlier: "paranoid,all" ends without it, "all,paranoid" keeps it.
    if (w == "all") f = BRIX_VERIFY_INFO | BRIX_VERIFY_CRC | BRIX_VERIFY_COMPARE;
    else if (w == "0" || w == "info") f |= BRIX_VERIFY_INFO;
    else if (w == "1") f |= BRIX_VERIFY_INFO | BRIX_VERIFY_CRC;
    else if (w == "2") f |= BRIX_VERIFY_INFO | BRIX_VERIFY_CRC | BRIX_VERIFY_COMPARE;
    else if (w == "crc") f |= BRIX_VERIFY_CRC;
    else if (w == "nocrc") f &= ~BRIX_VERIFY_CRC;
    else if (w == "compare") f |= BRIX_VERIFY_COMPARE;
    else if (w == "nocompare") f &= ~BRIX_VERIFY_COMPARE;
    else if (w == "paranoid") f |= BRIX_VERIFY_PARANOID;
    else if (w == "noparanoid") f &= ~BRIX_VERIFY_PARANOID;
    else {
      fprintf(stderr, "%s: Bad value for-H %s option: %s\n", E, "verify", w.c_str());
      return -1;
    }
    if (comma == std::string::npos) return 0;
    start = comma + 1;
  }
}

// Applies one "--name[=value]" word (minus the dashes) or one -H element.
// 0 to go on; 1 counted error (rest of a -H list skipped); -1 fatal.
int handleLong(brix_run_t* run, const std::string& word, bool inH, int* errors) {
  // Split at the first '=', so a value may hold more of them: "exclude=a=b" has the name "exclude"
  // and the value "a=b".
  size_t eq = word.find('=');
  std::string name = word.substr(0, eq);
  bool hasEq = eq != std::string::npos;
  std::string value = hasEq ? word.substr(eq + 1) : std::string();
  const longOpt* opt = findLong(name);
  // An unknown name is fatal as a "--" word, but inside a -H list it is counted, so that later
  // words can still report their own errors.
  if (!opt) {
    if (inH) {
      fprintf(stderr, "%s: Unrecognized option: -H%s\n", E, name.c_str());
      (*errors)++;
      return 1;
    }
    fprintf(stderr, "%s: Error - unrecognized option --%s\n", E, name.c_str());
    brix_SetExitCode(BRIX_EX_USAGE);
    return -1;
  }
  if (!opt->needsValue && hasEq) {
    if (inH) {
      fprintf(stderr, "%s: superfluous '=' argument for '-H%s'\n", E, name.c_str());
      brix_SetExitCode(BRIX_EX_USAGE);
      (*errors)++;
      return 1;
    }
    fprintf(stderr, "%s: superfluous '=' argument for '%s'\n", E, name.c_str());
    brix_SetExitCode(BRIX_EX_USAGE);
    return -1;
  }
  // Fatal in both forms, unlike the two checks above, which let a -H list off with a counted
  // error. "--port" and "--port=" both end here, since the next word is not taken as the value.
  if (opt->needsValue && value.empty()) {
    fprintf(stderr, inH ? "%s: missing or empty argument for '-H%s'\n"
                        : "%s: missing or empty argument for '%s'\n",
            E, name.c_str());
    brix_SetExitCode(BRIX_EX_USAGE);
    return -1;
  }
  // The text passed on belongs to a local string and is gone when this function returns, so a case
  // in parseOption that stores text must store its own copy. A refusal is counted, not fatal, and
  // brix_ParseCmdLine fails at its end.
  if (parseOption(run, opt->name, opt->id, opt->needsValue ? value.c_str() : nullptr) != 0) {
    fprintf(stderr, inH ? "%s: fatal error parsing '-H%s' option\n"
                        : "%s: fatal error parsing '%s' option\n",
            E, name.c_str());
    brix_SetExitCode(BRIX_EX_USAGE);
    (*errors)++;
    return 1;
  }
  return 0;
}

int handleHList(brix_run_t* run, const char* list, int* errors) {
  char* copy = strdup(list);
  if (!copy) {
    fprintf(stderr, "%s: strdup failure for -H%s\n", E, list);
    brix_SetExitCode(BRIX_EX_NOMEM);
    return -1;
  }
  std::string all = copy;
  free(copy);
  size_t start = 0;
  for (;;) {
    // The list is cut at each colon before names are looked at, so a value given through -H cannot
    // contain one: "exclude=a:b" becomes "exclude=a" and an option named "b".
    size_t colon = all.find(':', start);
    std::string elem = all.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // Empty elements are passed over, so "crc::cix" and a colon at the end do no harm.
    if (!elem.empty()) {
      int rc = handleLong(run, elem, true, errors);
      if (rc < 0) return -1;
      // The error is already in the count, so the rest of the list is dropped and the caller goes
      // on with the next word.
      if (rc > 0) return 0;
    }
    if (colon == std::string::npos) return 0;
    start = colon + 1;
  }
}

// Opens the status FIFO named by -N, or clears the option with a warning.
void checkStatusFifo(brix_run_t* run) {
  const char* W = "WARNING";
  struct stat st;
  const char* path = run->opt.brix_status_pipe_name;
  // With the flag cleared, brix_InitStatusFifo and brix_StatusMsg return at once, so a bad pipe
  // costs the status lines but not the run.
  auto disable = [&]() { run->opt.brix_option_flags &= ~BRIX_OPT_STATUS_FIFO; };
  if (stat(path, &st) != 0) {
    fprintf(stderr, "%s: Error %d trying to stat pipe file: '%s'. -N option disabled\n", W, errno,
            path);
    disable();
    return;
  }
  // Checked before the open so that status lines are not written into an ordinary file named by
  // mistake.
  if (!S_ISFIFO(st.st_mode)) {
    fprintf(stderr, "%s: Not a FIFO-type file: '%s'.  -N option disabled\n", W, path);
    disable();
    return;
  }
  // O_NONBLOCK matters twice. Without it the open would wait until some process reads the FIFO,
  // where now it fails with ENXIO; and a write to a full pipe would block in writePending while it
  // holds the status lock.
  int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENXIO)
      fprintf(stderr,
              "%s: Cannot open FIFO '%s' for writing (no process is reading it). -N option disabled\n",
              W, path);
    else
      fprintf(stderr, "%s: Error %d trying to open pipe file: '%s'. -N option disabled\n", W, errno,
              path);
    disable();
    return;
  }
  run->log.brix_status_pipefd = fd;
}

}  // namespace

// Sets the same two fields as -Y, so the later of the two wins: this has to run before
// brix_ParseCmdLine for the command line to override the environment.
void brix_GetEnvSettings(brix_run_t* run) {
  const char* cos = getenv("BRIX_COS");
  if (cos) parseCos(run, cos);
}

// Stores one named option: 0 when taken, -1 when refused. name is used for messages alone;
// enumerator picks the case. value is nullptr for options that take none, and the other cases read
// it without a check, relying on handleLong to have refused an empty one.
int parseOption(brix_run_t* run, const char* name, int enumerator, const char* value) {
  switch (enumerator) {
    case BARG_ACCT:
      // The first character decides: "123" is stored as an ID, "proj1" as a name. The two fields
      // are separate, and setting one does not clear the other.
      if (isdigit(static_cast<unsigned char>(value[0]))) {
        run->opt.initAcctId = uint32_t(atol(value));
      } else {
        char* copy = strdup(value);
        if (!copy) {
          fprintf(stderr, "%s: malloc failure for %s\n", E, name);
          return -1;
        }
        // The old name is freed after the copy has succeeded, so a failure leaves the earlier
        // setting whole.
        free(run->opt.initAcctName);
        run->opt.initAcctName = copy;
      }
      return 0;
    case BARG_CIX: run->opt.brix_option_flags |= BRIX_OPT_CIX; return 0;
    case BARG_COPIES: {
      int n = atoi(value);
      // atoi alone would read "3x" as 3, hence the test of the whole text beside the range of 1 to
      // 5.
      if (!core_AllDigits(value) || n < 1 || n > 5) {
        fprintf(stderr, "%s: Bad value '%s' for  %s\n", E, value, name);
        return -1;
      }
      run->opt.copyCount = n;
      run->opt.brix_option_flags |= BRIX_OPT_COPIES;
      return 0;
    }
    case BARG_CRC: run->opt.brix_option_flags |= BRIX_OPT_CRC; return 0;
    case BARG_EXCLUDE:
      return brix_ExcludeAddPattern(value, 1, 1, 0, &run->mem.brix_ExcPatternsHead, &run->mem.brix_ExcPatternsTail);
    case BARG_EXCLUDE_FROM:
      // A file that cannot be read gives its warning; the run goes on.
      brix_ExcludesAddFromFile(run, value, 1, 1, 0, &run->mem.brix_ExcPatternsHead, &run->mem.brix_ExcPatternsTail);
      return 0;
    case BARG_EXCLUDE_VCS_IGNORES: run->mem.brix_ExcVcsIgnores = 1; return 0;
    case BARG_EXCLUDE_VCS:
      run->mem.brix_ExcVcs = 1;
      // Stops at the first pattern that cannot be added; those added before it stay in the list.
      for (const char* p : VCS_ExcludeAllDirnames)
        if (brix_ExcludeAddPattern(p, 1, 1, 0, &run->mem.brix_ExcPatternsHead, &run->mem.brix_ExcPatternsTail) != 0)
          return -1;
      return 0;
    case BARG_EXCLUDE_IGNORE: return brix_ExcludeAddFilename(value, 0, 1, 0, &run->mem.brix_ExcIgnoreFiles);
    case BARG_EXCLUDE_IGNORE_RECURSIVE:
      return brix_ExcludeAddFilename(value, 1, 1, 0, &run->mem.brix_ExcIgnoreRecurseFiles);
    case BRIX_EXCLUDE_BACKUPS:
      for (const char* p : Backup_ExcludePatterns)
        if (brix_ExcludeAddPattern(p, 1, 1, 0, &run->mem.brix_ExcPatternsHead, &run->mem.brix_ExcPatternsTail) != 0)
          return -1;
      return 0;
    case BRIX_EXCLUDE_CACHES: run->mem.brix_ExcCaches = 1; return 0;
    case BRIX_EXCLUDE_CACHES_UNDER: run->mem.brix_ExcCachesUnder = 1; return 0;
    case BRIX_EXCLUDE_CACHES_ALL: run->mem.brix_ExCachesAll = 1; return 0;
    case BRIX_EXCLUDE_TAG: return brix_ExcludeAddFilename(value, 0, 1, 0, &run->mem.brix_ExcTagFile);
    case BRIX_EXCLUDE_TAG_UNDER: return brix_ExcludeAddFilename(value, 0, 1, 0, &run->mem.brix_ExcTagUnderFile);
    case BRIX_EXCLUDE_TAG_ALL: return brix_ExcludeAddFilename(value, 0, 1, 0, &run->mem.brix_ExcTagAllFile);
    case BARG_EXFILE:
    case BARG_OKFILE: {
      char* path = brix_ExpandTemplatePath(run, value, nullptr, nullptr);
      if (!path) {
        fprintf(stderr, enumerator == BARG_EXFILE ? "%s: exfile path expansion failure for '%s'\n"
                                                  : "%s: okfile path expansion failure for '%s'\n",
                E, value);
        return -1;
      }
      // Both options share this code and differ in the field they fill. The expanded path now
      // belongs to that field, and the earlier one is freed, so when an option is repeated the
      // last one counts.
      char** field = enumerator == BARG_EXFILE ? &run->opt.brix_config_opts.Exfile : &run->opt.brix_config_opts.Okfile;
      free(*field);
      *field = path;
      return 0;
    }
    case BARG_FAMILY: {
      const char* comma = strchr(value, ',');
      int a = atoi(value);
      // The sign is tested by itself because "-0" becomes 0 and would pass the test for a negative
      // number.
      if (a < 0 || value[0] == '-') {
        fprintf(stderr, "%s: bad archive family ID: %s.\n", E, value);
        return -1;
      }
      // "3,5" sets archive family 3 and index family 5; "3" leaves the index family alone. The
      // archive part is stored before the index part is checked, so "3,-1" is refused with 3
      // already set.
      run->opt.brix_archive_familyid = a;
      if (comma) {
        int b = atoi(comma + 1);
        if (b < 0 || comma[1] == '-') {
          fprintf(stderr, "%s: bad index family ID: %s.\n", E, value);
          return -1;
        }
        run->opt.brix_index_familyid = b;
      }
      return 0;
    }
    case BARG_HASH: case BARG_HASH_ALL: case BARG_HASH_AF: case BARG_HASH_IF: case BARG_HASH_MF:
    case BARG_HASH_TYPE: case BARG_MAX_AF_SIZE: case BRIX_MAX_MF_PER_AF: case BRIX_MAX_FAM_MEMBERS:
      return 0;
    case BARG_MSG_INTERVAL: {
      // This is the number of seconds brix_StatusThread sleeps between passes; a 0 would make it
      // loop without a pause.
      int n = atoi(value);
      if (n < 1 || n > 3600) {
        fprintf(stderr, "%s: Bad value '%s' for %s\n", E, value, name);
        return -1;
      }
      run->opt.brix_status_interval = n;
      return 0;
    }
    case BARG_NOCFCHK: run->opt.brix_option_flags |= BRIX_OPT_NOCFCHK; return 0;
    // Undoes an earlier --crc, and a later --crc undoes this: the last one given wins.
    case BARG_NOCRC: run->opt.brix_option_flags &= ~BRIX_OPT_CRC; return 0;
    case BARG_NOGLOB: run->opt.brix_option_flags |= BRIX_OPT_NOGLOB; return 0;
    case BARG_NORECURSE: run->opt.brix_option_flags |= BRIX_OPT_NORECURSE; return 0;
    case BARG_RMLOCAL: run->opt.brix_option_flags |= BRIX_OPT_RMLOCAL; return 0;
    case BARG_NOSTAGE: run->opt.brix_option_flags |= BRIX_OPT_NOSTAGE; return 0;
    case BARG_PORT: {
      long n = atol(value);
      // As with the family IDs, the sign test catches "-0". Port 0 is accepted and means that
      // brix_ParseCmdLine adds no port to the server name.
      if (value[0] == '-' || n < 0 || n > 65525) {
        fprintf(stderr, "%s: Bad value for %s option: %s\n", E, name, value);
        return -1;
      }
      run->opt.brix_server_port = int(n);
      return 0;
    }
    case BARG_RELPATHS: run->opt.brix_option_flags |= BRIX_OPT_RELPATHS; return 0;
    case BARG_SERVER: {
      char* host = strdup(value);
      if (!host) {
        fprintf(stderr, "%s: malloc failure\n", E);
        return -1;
      }
      free(run->opt.brix_server_host);
      run->opt.brix_server_host = host;
      // The variable counts as set whatever its value, even when it is empty.
      if (getenv("QUOR_USE_NETRC_FILE")) quorex_SetNetrcLabel(host, 1);
      return 0;
    }
    case BARG_TSS: {
      int err = 0;
      int64_t n = atobytesll(value, &err);
      // The upper bound is 100 MiB (100 * 1048576). A refused value also clears a size given
      // earlier.
      if (err != 0 || n < 0 || n > 104857600) {
        fprintf(stderr, "%s: Bad value for %s option: %s\n", E, name, value);
        run->opt.brix_thread_stacksize = 0;
        return -1;
      }
      run->opt.brix_thread_stacksize = long(n);
      return 0;
    }
    case BARG_UMASK: {
      int m = atooctal(value);
      if (m < 0) {
        fprintf(stderr, "%s: Bad value for-H %s option: %s\n", E, name, value);
        return -1;
      }
      // Just the nine permission bits are kept: octal 1022 is stored as 022.
      run->opt.brix_umask = m & 0777;
      return 0;
    }
    case BARG_VERIFY: return applyVerifyWords(run, value);
    default: return -1;
  }
}

// Walks the words, then checks the result as a whole. Some mistakes return -1 at once; others are
// counted in errors so that several can be reported in one run, and turn into -1 at the end.
// Option values are stored as they are met, so run may be partly filled after a failure. On
// success brix_optind is the index of the first member name, or argc when there is none.
int brix_ParseCmdLine(brix_run_t* run, int argc, char** argv) {
  int errors = 0;
  int actions = 0;
  bool helpShown = false;
  bool haveArchive = false;
  if (argc <= 1) {
    brix_Usage(0);
    helpShown = true;
  }
  int i = 1;
  bool stopWalk = false;
  for (; i < argc && !stopWalk; i++) {
    const char* word = argv[i];
    // The first word is read as options even without a dash, so "cvf a.tar" works like "-cvf
    // a.tar". Later words need the dash, and the first one without it ends the options.
    bool optionWord = word[0] == '-' || i == 1;
    if (!optionWord) break;
    if (strcmp(word, "--") == 0) {
      // Steps over the "--" itself, so that brix_optind points at the word after it and member
      // names may begin with a dash.
      i++;
      break;
    }
    if (strncmp(word, "--", 2) == 0) {
      // A result of 1 is already counted, so only a negative one stops the walk.
      if (handleLong(run, word + 2, false, &errors) < 0) return -1;
      continue;
    }
    for (const char* p = word; *p; p++) {
      char c = *p;
      // Skips the leading dash and those further on: "-c-v" reads the same as "-cv".
      if (c == '-') continue;
      // These letters take a value. The loop ends at the NUL, so c is not 0 here; strchr would
      // otherwise match the end of the string.
      if (strchr("dfHILlMNnSTY", c)) {
        const char* value;
        // The value is the rest of the word or, if the letter is the last, the whole next word:
        // "-cvfa.tar" and "-cvf a.tar" are the same. The next word is taken even if it starts with
        // a dash, and ++i keeps the outer loop from reading it again as options.
        if (p[1]) {
          value = p + 1;
        } else if (i + 1 < argc) {
          value = argv[++i];
        } else {
          fprintf(stderr, "%s: Missing argument for %c\n", E, c);
          brix_SetExitCode(BRIX_EX_USAGE);
          return -1;
        }
        switch (c) {
          case 'd': {
            int d = atoi(value);
            // Held to 0 through 5: -3 becomes 0 and 9 becomes 5.
            run->opt.brix_debug_level = d < 0 ? 0 : d > 5 ? 5 : d;
            break;
          }
          case 'f':
            free(run->arc.brix_archive);
            run->arc.brix_archive = strdup(value);
            // Follows the last -f given. If the copy fails this is false, and the check after the
            // walk reports the archive as missing.
            haveArchive = run->arc.brix_archive != nullptr;
            break;
          case 'H':
            if (handleHList(run, value, &errors) < 0) return -1;
            break;
          case 'I':
            free(run->idx.brix_index_filename);
            run->idx.brix_index_filename = strdup(value);
            break;
          case 'L':
            free(run->opt.brix_input_list_name);
            run->opt.brix_input_list_name = strdup(value);
            break;
          case 'l':
            run->opt.brix_option_flags |= BRIX_OPT_LOGIN;
            if (setenv("QUOR_PRINCIPAL", value, 1) != 0) {
              fprintf(stderr, "*** %s: unable set set environment variable [%s]\n", E,
                      "QUOR_PRINCIPAL");
              errors++;
            }
            break;
          case 'M':
            parseMaxFiles(run, value);
            break;
          case 'N':
            free(run->opt.brix_status_pipe_name);
            run->opt.brix_status_pipe_name = strdup(value);
            run->opt.brix_option_flags |= BRIX_OPT_STATUS_FIFO;
            break;
          case 'n':
            // The flag is set just when the window was understood, so brix_time_opt holds a
            // positive number of seconds whenever -n turns it on.
            if (parseTimeWindow(value, &run->opt.brix_time_opt) == 0) run->opt.brix_option_flags |= BRIX_OPT_NEWER;
            else errors++;
            break;
          case 'S': {
            long size = long(atobytes(value));
            // Sizes are brought into the range from 512 KiB to 1 GiB: 100000 becomes 524288 with a
            // notice, and 2 GiB becomes 1073741824 without one. The upper bound also makes the
            // cast to int below fit.
            if (size < 524288) {
              fprintf(stdout, "%s: Warning: minimum buffer size is %d. -S  %s ignored - minimum buffer sized used\n",
                      "INFO", 524288, value);
              fflush(stdout);
              size = 524288;
            }
            if (size > 1073741824L) size = 1073741824L;
            run->opt.brix_iobufsize = int(size);
            break;
          }
          case 'T': {
            int n = atoi(value);
            if (n <= 0) {
              fprintf(stderr, "%s: Bad value for thread count: %s\n", E, value);
              errors++;
              // Ends the walk after this word, so later words go unread; the counted error makes
              // the whole call fail.
              stopWalk = true;
            } else {
              run->opt.brix_max_threads = n;
            }
            break;
          }
          case 'Y':
            parseCos(run, value);
            break;
        }
        // Leaves the loop over letters, since the rest of the word, if there was one, has been
        // used as the value.
        break;  // a value ends the word
      }
      switch (c) {
        case '?': brix_Usage(1); helpShown = true; break;
        case 'B': run->opt.brix_option_flags |= BRIX_OPT_BLOCKNUMS; break;
        // Each action letter sets the function and adds to the count. The count is what the check
        // after the walk goes by, so "-cx" is refused, and so is the same letter given twice.
        case 'c': run->opt.brix_function = BOP_CREATE; actions++; break;
        case 'D': run->opt.brix_function = BOP_DELETE; actions++; break;
        case 'E': run->opt.brix_option_flags |= BRIX_OPT_LOCAL; break;
        case 'h': run->opt.brix_option_flags |= BRIX_OPT_FOLLOW_LINKS; break;
        case 'J': run->opt.brix_option_flags |= BRIX_OPT_ORDINALS; break;
        case 'K': run->opt.brix_function = BOP_VERIFY; actions++; break;
        case 'm': run->opt.brix_option_flags |= BRIX_OPT_MTIME_NOW; break;
        case 'O': run->opt.brix_option_flags |= BRIX_OPT_TO_STDOUT; break;
        case 'o': run->opt.brix_option_flags |= BRIX_OPT_OWNER_SELF; break;
        case 'P': run->opt.brix_option_flags |= BRIX_OPT_MAKE_DIRS; break;
        case 'p': run->opt.brix_option_flags |= BRIX_OPT_PERMS; break;
        case 'q': run->opt.brix_option_flags |= BRIX_OPT_QUIET; break;
        case 't': run->opt.brix_function = BOP_LIST; actions++; break;
        case 'U': run->opt.brix_function = BOP_UNDELETE; actions++; break;
        case 'V': run->opt.brix_option_flags |= BRIX_OPT_SLIGHTLY_VERBOSE; break;
        case 'v': run->opt.brix_option_flags |= BRIX_OPT_VERBOSE; break;
        case 'w': run->opt.brix_option_flags |= BRIX_OPT_INTERACTIVE; break;
        case 'X': run->opt.brix_function = BOP_BUILD_INDEX; actions++; break;
        case 'x': run->opt.brix_function = BOP_EXTRACT; actions++; break;
        default:
          fprintf(stderr, "%s: Unrecognized option: '%c'\n", E, c);
          // Counted, and the walk goes on with the next letter, so one run can name several
          // unknown letters.
          errors++;
          break;
      }
    }
  }
  run->opt.brix_optind = i;

  // Joined after the walk because --server and --port may come in either order. Host "alpha" with
  // port 7000 becomes "alpha/7000"; without a port above 0 the host is passed alone. The 1 in
  // setenv replaces a value already in the environment.
  if (run->opt.brix_server_host) {
    std::string server = run->opt.brix_server_host;
    if (run->opt.brix_server_port > 0) server += "/" + std::to_string(run->opt.brix_server_port);
    if (setenv("QUOR_SERVER_HOST", server.c_str(), 1) != 0) {
      fprintf(stderr, "%s: failed setting QUOR_SERVER_HOST environment variable\n", E);
      brix_SetExitCode(BRIX_EX_USAGE);
      return -1;
    }
  }
  // Opened after the walk so that, of several -N options, just the last one is opened.
  if ((run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO) && run->opt.brix_status_pipe_name) checkStatusFifo(run);

  if (actions == 0) {
    // Help without an action is a success, which is also how a call with no arguments ends. If an
    // action was given as well, the checks below still apply.
    if (helpShown) return 0;
    fprintf(stderr, "%s: No action specified (-c, -K, -t ,-x, -X).\n", E);
    brix_Usage(0);
    brix_SetExitCode(BRIX_EX_USAGE);
    return -1;
  }
  if (actions > 1) {
    fprintf(stderr, "%s: Only 1 of -c, -K, -t, -x, -X may be specified\n", E);
    brix_SetExitCode(BRIX_EX_USAGE);
    return -1;
  }
  if (!haveArchive) {
    fprintf(stderr, "%s: (%s) -f parameter is required by brix.\n", E, run->opt.brix_progname);
    // Counted, not returned, so the usage text below follows the message.
    errors++;
  }
  if (errors == 0) return 0;
  brix_Usage(0);
  brix_SetExitCode(BRIX_EX_USAGE);
  return -1;
}
