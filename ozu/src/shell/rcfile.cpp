// The rc files: search, logical lines, sections, the global keys and the
// checks after both files are read.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ozu_context.h"
#include "ozu_drive.h"
#include "ozu_log.h"
#include "ozu_misc.h"
#include "core_util.h"
#include "ozurc.h"
#include "ozurc_internal.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "quor_api_extensions.h"
#include "quor_convert.h"

// Reads settings from a global and a private rc file, on local disk or in storage, into globalDefs
// and the stanzas of siteList. ozu_ReadRcFile picks the paths and passes each file to readRCfile,
// which joins continued lines, tracks the current section and hands a key to the global handler or
// to siteConnectionOption. checkStanzas then settles what the stanzas disagree on. ozu_InitGlobals
// has to run before the reading, since it wipes globalDefs and new stanzas copy their defaults
// from there. ozurcPath and rcLineNumber carry the current position into the messages.
const char *ozurcPath = "";
int rcLineNumber = 0;

namespace {

// Numbering starts at 1, which leaves 0 to the closing row of global_options. The order here need
// not follow the table, since a key is found by its text and then switched on by this value.
enum GLOBAL_OPTS {
  GOPT_AUTO_BACKUP = 1, GOPT_AUTHMETHOD, GOPT_AUTOSCHEDULE, GOPT_COLUMNS, GOPT_CKSUM_ENABLED,
  GOPT_CKSUM_TYPE, GOPT_COPIES, GOPT_COS, GOPT_DCREATE_MODE, GOPT_DISABLE_GETS,
  GOPT_DISABLE_GETS_MSG, GOPT_DISABLE_PUTS, GOPT_DISABLE_PUTS_MSG, GOPT_DRIVE,
  GOPT_ENABLE_EXPIRATION, GOPT_EXPIRE_CFG_PATH, GOPT_ENABLE_LFMIO, GOPT_ENABLE_SAN3P,
  GOPT_ENABLE_SHMEM, GOPT_ENABLE_TAIO, GOPT_ENABLE_LOCAL_TAIO, GOPT_FAMILYID, GOPT_FIREWALL,
  GOPT_FCREATE_MODE, GOPT_HELPFILE, GOPT_QUORCONF_PATH, GOPT_KEYTAB, GOPT_LINES,
  GOPT_MAX_READDIR, GOPT_MAX_SMALLFILE_SIZE, GOPT_MAX_XFER_THREADS, GOPT_NOLOGIN_PATH,
  GOPT_PROMPT_LEN, GOPT_PROMPT_DIRLEN, GOPT_PS1, GOPT_PS2, GOPT_PRINCIPAL, GOPT_PWFILE,
  GOPT_SITE, GOPT_THREAD_SSIZE, GOPT_UMASK,
};

// Keys match by exact case, unlike stanza names. The last column is a mask of the rc file
// locations that may set the key, tested against locationBit in globalRcOption. The search in
// readRCfile stops at the null name, so that row must stay last.
const ozurc_option global_options[] = {
    {"autobackup", 1, GOPT_AUTO_BACKUP, 15},
    {"authmethod", 1, GOPT_AUTHMETHOD, 12},
    {"autoschedule", 1, GOPT_AUTOSCHEDULE, 15},
    {"cksum_enabled", 1, GOPT_CKSUM_ENABLED, 15},
    {"cksum_type", 1, GOPT_CKSUM_TYPE, 15},
    {"columns", 1, GOPT_COLUMNS, 15},
    {"copies", 1, GOPT_COPIES, 15},
    {"cos", 1, GOPT_COS, 15},
    {"disable_gets", 1, GOPT_DISABLE_GETS, 12},
    {"disable_puts", 1, GOPT_DISABLE_PUTS, 12},
    {"dcreate_mode", 1, GOPT_DCREATE_MODE, 15},
    {"drive", 1, GOPT_DRIVE, 12},
    {"enable_expiration", 1, GOPT_ENABLE_EXPIRATION, 5},
    {"expire_cfg_path", 1, GOPT_EXPIRE_CFG_PATH, 5},
    {"enable_san3p", 1, GOPT_ENABLE_SAN3P, 15},
    {"enable_ta_io", 1, GOPT_ENABLE_TAIO, 15},
    {"enable_local_ta_io", 1, GOPT_ENABLE_LOCAL_TAIO, 15},
    {"enable_lfm_io", 1, GOPT_ENABLE_LFMIO, 15},
    {"enable_sharedmem", 1, GOPT_ENABLE_SHMEM, 15},
    {"family_id", 1, GOPT_FAMILYID, 15},
    {"fcreate_mode", 1, GOPT_FCREATE_MODE, 15},
    {"firewall", 1, GOPT_FIREWALL, 15},
    {"helpfile", 1, GOPT_HELPFILE, 15},
    {"quorconf_path", 1, GOPT_QUORCONF_PATH, 4},
    {"keytab", 1, GOPT_KEYTAB, 12},
    {"lines", 1, GOPT_LINES, 15},
    {"max_readdir", 1, GOPT_MAX_READDIR, 15},
    {"max_smallfile_size", 1, GOPT_MAX_SMALLFILE_SIZE, 15},
    {"max_xfer_threads", 1, GOPT_MAX_XFER_THREADS, 15},
    {"nologin_path", 1, GOPT_NOLOGIN_PATH, 5},
    {"promptlen", 1, GOPT_PROMPT_LEN, 15},
    {"promptdirlen", 1, GOPT_PROMPT_DIRLEN, 15},
    {"PS1", 1, GOPT_PS1, 15},
    {"PS2", 1, GOPT_PS2, 15},
    {"principal", 1, GOPT_PRINCIPAL, 15},
    {"pwfile", 1, GOPT_PWFILE, 15},
    {"read_disable_msg", 1, GOPT_DISABLE_GETS_MSG, 12},
    {"site", 1, GOPT_SITE, 12},
    {"thread_ssize", 1, GOPT_THREAD_SSIZE, 15},
    {"umask", 1, GOPT_UMASK, 15},
    {"write_disable_msg", 1, GOPT_DISABLE_PUTS_MSG, 12},
    {nullptr, 0, 0, 0},
};

const char *fileKind(int resident) { return resident ? "QUOR-resident" : "local"; }

// Changes no setting: the callers warn through it and leave the former value in place. The file
// named is whatever ozurcPath holds, so it belongs inside a readRCfile run.
void illegalValue(const char *value, const char *key)
{
  fprintf(errFile, "warning: illegal value '%s' for '%s' in ozurc file %s\n", value, key,
          ozurcPath);
}

// "on" 1, "off" 0, else -1 after the illegal-value warning.
int onOff(const char *value, const char *key)
{
  // The comparison is exact, so "On", "yes" or "1" gets the warning and -1.
  if (strcmp(value, "on") == 0)
    return 1;
  if (strcmp(value, "off") == 0)
    return 0;
  illegalValue(value, key);
  return -1;
}

void setFlag(int *field, const char *value, const char *key)
{
  // On -1 the field keeps what an earlier file or ozu_InitGlobals put there.
  int v = onOff(value, key);
  if (v >= 0)
    *field = v;
}

// The field must hold heap memory or null, because the old text is freed here; that is why
// ozu_InitGlobals duplicates its built-in texts instead of pointing at literals. The copy is taken
// before the free, so value may even be the old text itself.
void replaceText(char **field, const char *value, const char *fn)
{
  char *copy = strdup(value);
  if (copy == nullptr)
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** %s: strdup error on '%s' (%s, line %d)\n", fn, value, __FILE__,
               __LINE__);
  free(*field);
  *field = copy;
}

void badWarning(int resident, const char *what, const char *value)
{
  ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
             "*** Warning: in %s file `%s' - bad %s parameter `%s'\n", fileKind(resident),
             ozurcPath, what, value);
}

// Turns the two flags into one of four location bits. A key is accepted when its mask in the
// option table contains that bit.
uint32_t locationBit(int resident, int isHomeDir)
{
  if (resident)
    return isHomeDir ? RC_QUOR_PRIVATE : RC_QUOR_GLOBAL;
  return isHomeDir ? RC_LOCAL_PRIVATE : RC_LOCAL_GLOBAL;
}

// One rc file: a local stream, or a record stream on a storage file.
struct rcReader {
  // readRCfile opens one of the two streams and leaves the other null; nextPhysicalLine tells them
  // apart by qf.
  FILE *f = nullptr;
  QUOR_FILE *qf = nullptr;
  // Kept across calls: when the file ends inside a continued line, the text gathered so far is
  // returned first, and the next call then reports the end without reading the stream again.
  bool eof = false;
};

char *nextPhysicalLine(rcReader &r, char *buf, int size)
{
  return r.qf != nullptr ? quor_Fgets(buf, size, r.qf) : fgets(buf, size, r.f);
}

// The next logical line (at most bufSize - 1 characters): 1, or -1 at the
// end of the file with nothing collected.
int readRCLine(rcReader &r, char *out, int bufSize, int *eofFlag)
{
  // Physical lines are gathered here until one comes without a trailing backslash. Leading blanks
  // of each piece are dropped, so indenting a continuation line adds nothing to the value.
  std::string logical;
  bool collected = false, continuing = false;
  const size_t cap = size_t(bufSize - 1);
  char phys[8192];
  for (;;) {
    if (r.eof || nextPhysicalLine(r, phys, int(sizeof phys)) == nullptr) {
      r.eof = true;
      *eofFlag = 1;
      break;
    }
    ++rcLineNumber;
    size_t n = strlen(phys);
    // The carriage return has to go as well as the newline; otherwise a backslash before "\r\n"
    // would not be the last character and the continuation would be missed.
    while (n > 0 && (phys[n - 1] == '\n' || phys[n - 1] == '\r'))
      phys[--n] = '\0';
    char *p = phys;
    while (*p == ' ' || *p == '\t')
      ++p;
    // Blank and comment lines are skipped between settings, but inside a continuation they end the
    // logical line, so a stray backslash before an empty line does not swallow the next setting.
    if (*p == '\0' || *p == '#') {
      if (continuing)
        break;
      continue;
    }
    size_t len = strlen(p);
    // p is not empty at this point, so len - 1 is a valid index.
    bool cont = p[len - 1] == '\\';
    if (cont) {
      p[--len] = '\0';
      size_t end = len;
      while (end > 0 && (p[end - 1] == ' ' || p[end - 1] == '\t'))
        --end;
      // Blanks before the backslash shrink to one, or to none after a comma. "siteA,  \" followed
      // by "siteB:" therefore gives "siteA,siteB:"; a blank left there would end the word in
      // readRCfile before the colon, and the header would not be recognised. With no blank before
      // the backslash the pieces join directly.
      if (end < len) {
        if (end > 0 && p[end - 1] == ',')
          p[end] = '\0';
        else {
          p[end] = ' ';
          p[end + 1] = '\0';
        }
      }
    }
    collected = true;
    // Text past the cap is dropped, yet the loop still consumes the remaining continuation lines,
    // so the next call starts at a fresh setting.
    for (char *c = p; *c && logical.size() < cap; ++c)
      logical += *c;
    if (!cont)
      break;
    continuing = true;
  }
  if (!collected)
    return -1;
  snprintf(out, size_t(bufSize), "%s", logical.c_str());
  return 1;
}

void freeNameList(int count, char **names)
{
  for (int i = 0; i < count; ++i)
    free(names[i]);
  free(names);
}

// Splits the header at commas and drops empty pieces, so "a,,b" gives two names. On success with
// at least one name the caller owns the array and its strings; an empty header gives 0 with a null
// array. Errors are -22 for a misplaced "global" and -12 for lack of memory, both with nothing to
// free.
int getStanzaNames(int resident, const char *header, int *count, char ***names)
{
  *count = 0;
  *names = nullptr;
  std::vector<std::string> parts;
  std::string cur;
  for (const char *p = header;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (!cur.empty())
        parts.push_back(cur);
      cur.clear();
      if (*p == '\0')
        break;
    } else {
      cur += *p;
    }
  }
  // "global" is accepted as the sole name, since it switches back to the global section; in a list
  // of names it could not stand for a site.
  if (parts.size() >= 2) {
    for (const std::string &s : parts) {
      if (strcasecmp(s.c_str(), "global") == 0) {
        ozu_Report(OZU_EX_OK, OZU_TO_STDERR, "*** %s: error in %s file %s, line %d\n", "getStanzaNames",
                   fileKind(resident), ozurcPath, rcLineNumber);
        fprintf(stderr, " <global> stanza line may not contain alias stanza names\n");
        return -22;
      }
    }
  }
  if (parts.empty())
    return 0;
  char **list = static_cast<char **>(calloc(parts.size(), sizeof(char *)));
  if (list == nullptr) {
    ozu_MallocError(long(parts.size() * sizeof(char *)), "getStanzaNames", __FILE__, __LINE__);
    return -12;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    list[i] = strdup(parts[i].c_str());
    if (list[i] == nullptr) {
      // Entries before i are the ones already duplicated, so exactly those are released along with
      // the array.
      freeNameList(int(i), list);
      ozu_MallocError(long(parts[i].size() + 1), "getStanzaNames", __FILE__, __LINE__);
      return -12;
    }
  }
  *count = int(parts.size());
  *names = list;
  return 0;
}

// Makes sure an alias belongs to one stanza. With "a,b" already known, the header "c,b:" reports b
// and returns -22. The first name is not compared here; readRCfile looks it up afterwards to
// decide between merging and creating. The existing list is left unchanged.
int checkStanzaNames(int resident, int count, char **names)
{
  int clashes = 0;
  for (site_connection_t *s = siteList; s; s = s->next) {
    // A stanza with the same first name is the one the header reopens, so repeating its aliases is
    // no clash.
    if (s->aliasCount > 0 && strcasecmp(s->aliasNames[0], names[0]) == 0)
      continue;
    for (int a = 1; a < count; ++a) {
      for (int k = 0; k < s->aliasCount; ++k) {
        if (strcasecmp(names[a], s->aliasNames[k]) != 0)
          continue;
        ozu_Report(OZU_EX_OK, OZU_TO_STDERR,
                   "*** %s: alias stanza name '%s' at line %d of %s file %s\n was already "
                   "specified for primary stanza '%s'\n",
                   "checkStanzaNames", names[a], rcLineNumber, fileKind(resident), ozurcPath,
                   s->aliasNames[0]);
        ++clashes;
      }
    }
  }
  return clashes ? -22 : 0;
}

// Adds the new aliases of a reopened stanza and consumes names whether it succeeds or fails, so
// the caller must not free it afterwards. For a site with aliases a and b, the names a, b, c free
// the second b and append c, which makes aliasCount 3.
int mergeStanzaAliases(int, site_connection_t *site, int count, char **names)
{
  for (int a = 1; a < count; ++a) {
    bool known = false;
    for (int k = 0; k < site->aliasCount && !known; ++k)
      known = strcasecmp(site->aliasNames[k], names[a]) == 0;
    if (known) {
      free(names[a]);
      names[a] = nullptr;
      continue;
    }
    // siteName points into the array: keep its index across the move.
    int cur = 0;
    for (int k = 0; k < site->aliasCount; ++k)
      if (site->aliasNames[k] == site->siteName)
        cur = k;
    char **grown = static_cast<char **>(
        realloc(site->aliasNames, sizeof(char *) * size_t(site->aliasCount + 1)));
    if (grown == nullptr) {
      ozu_MallocError(long(sizeof(char *) * size_t(site->aliasCount + 1)), "mergeStanzaAliases",
                      __FILE__, __LINE__);
      // Names before a have already been freed or handed to the site, so the release starts at a.
      // Aliases added so far stay in the stanza.
      for (int r = a; r < count; ++r)
        free(names[r]);
      free(names[0]);
      free(names);
      return -12;
    }
    site->aliasNames = grown;
    site->siteName = grown[cur];
    // The string itself moves to the site, which frees it in ozu_RcReset; clearing the slot in
    // names marks that it has a new owner.
    grown[site->aliasCount++] = names[a];
    names[a] = nullptr;
  }
  free(names[0]);
  free(names);
  return 0;
}

// Appends a stanza that starts with the global settings as they stand at this moment: a global key
// read later in the file does not reach stanzas already created. On success the stanza takes over
// names; on null the list is unchanged and names still belongs to the caller.
site_connection_t *newStanza(int count, char **names, const char *line)
{
  auto *s = static_cast<site_connection_t *>(calloc(1, sizeof(site_connection_t)));
  if (s == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
               "*** Fatal error allocating space for site connection entry: %s\n", line);
    return nullptr;
  }
  s->aliasNames = names;
  s->aliasCount = count;
  s->siteName = names[0];
  // Zero is a meaningful COS, the one that "auto" selects in the global section, so "not set" has
  // to be -1 and cannot be left to calloc.
  s->startupCOS = -1;
  s->hostSelectInx = -1;
  s->firewallMode = globalDefs.firewallMode;
  s->cksumEnabled = globalDefs.cksumEnabled;
  s->cksumHashType = globalDefs.cksumHashType;
  if (globalDefs.defaultAuthMethodCount > 0) {
    // The stanza needs its own copy, because checkStanzas shortens the list in place and
    // ozu_RcReset frees it per stanza.
    s->defaultAuthMethod =
        static_cast<int *>(malloc(sizeof(int) * size_t(globalDefs.defaultAuthMethodCount)));
    if (s->defaultAuthMethod == nullptr) {
      ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu: malloc error (%s, line %d)\n", __FILE__, __LINE__);
      free(s);
      return nullptr;
    }
    memcpy(s->defaultAuthMethod, globalDefs.defaultAuthMethod,
           sizeof(int) * size_t(globalDefs.defaultAuthMethodCount));
    s->defaultAuthMethodCount = globalDefs.defaultAuthMethodCount;
  }
  // Stanzas are appended at the tail to keep file order, which decides in checkStanzas who keeps a
  // drive letter claimed twice.
  site_connection_t **tail = &siteList;
  while (*tail)
    tail = &(*tail)->next;
  *tail = s;
  return s;
}

// Applies one global key: -1 when this file's location may not set it, else 0, even if the value
// was refused with a warning. Most scalar keys simply overwrite, so the private file, read after
// the global one, wins where both may set a key.
int globalRcOption(const ozurc_option *opt, const char *value, int resident, int isHomeDir)
{
  if (!(opt->locations & locationBit(resident, isHomeDir)))
    return -1;
  const char *key = opt->option;
  switch (opt->enumVal) {
    case GOPT_AUTO_BACKUP: setFlag(&globalDefs.enableAutoBackup, value, key); break;
    case GOPT_AUTOSCHEDULE: setFlag(&globalDefs.enableAutoScheduling, value, key); break;
    case GOPT_CKSUM_ENABLED: setFlag(&globalDefs.cksumEnabled, value, key); break;
    case GOPT_DISABLE_GETS: setFlag(&globalDefs.disableReads, value, key); break;
    case GOPT_DISABLE_PUTS: setFlag(&globalDefs.disableWrites, value, key); break;
    case GOPT_ENABLE_EXPIRATION: setFlag(&globalDefs.enableFileExpiration, value, key); break;
    case GOPT_ENABLE_SAN3P: setFlag(&globalDefs.enableSanIo, value, key); break;
    case GOPT_ENABLE_LFMIO: setFlag(&globalDefs.enableLfmIo, value, key); break;
    case GOPT_ENABLE_SHMEM: setFlag(&globalDefs.enableSharedMem, value, key); break;
    case GOPT_FIREWALL: setFlag(&globalDefs.firewallMode, value, key); break;
    case GOPT_ENABLE_TAIO:
    case GOPT_ENABLE_LOCAL_TAIO: {
      // Nothing is stored for these two keys. The value is still checked, and the warning appears
      // when the private file asks for "on".
      int v = onOff(value, key);
      if (v == 1 && isHomeDir)
        fprintf(errFile, "Warning: OZU was built without Transfer Agent support. (%s,line %d)\n",
                ozurcPath, rcLineNumber);
      break;
    }
    case GOPT_AUTHMETHOD: {
      int count = 0;
      int *list = nullptr;
      // The list is parsed before the old one is freed, so a bad name leaves the earlier default
      // methods in force.
      if (parseAuthMethodList(value, &count, &list) != 0) {
        ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                   "*** ozu: missing or unknown authentication method [%s] in %s file %s\n",
                   value, fileKind(resident), ozurcPath);
        break;
      }
      free(globalDefs.defaultAuthMethod);
      globalDefs.defaultAuthMethod = list;
      globalDefs.defaultAuthMethodCount = count;
      break;
    }
    case GOPT_CKSUM_TYPE: {
      int t = ozu_ConvertCksumType(value);
      if (t < 0)
        illegalValue(value, key);
      else
        globalDefs.cksumHashType = t;
      break;
    }
    case GOPT_COLUMNS: {
      long v = strtol(value, nullptr, 10);
      // Text without a leading number gives 0 from strtol and so ends up at the minimum: both
      // "abc" and "20" set 50.
      page_width = v < 50 ? 50 : (v > INT_MAX ? INT_MAX : int(v));
      break;
    }
    case GOPT_COPIES: {
      long v = strtol(value, nullptr, 10);
      if (v < 0 || v > 4) {
        badWarning(resident, "<copies>", value);
        fprintf(errFile, "         Legal values are 1 <= copies <= 4\n");
        break;
      }
      globalDefs.defaultCopies = int(v);
      if (debug >= 1)
        fprintf(listF, "default number of copies set to %d\n", int(v));
      break;
    }
    case GOPT_COS: {
      if (strcasecmp(value, "auto") == 0) {
        globalDefs.startupCOS = 0;
        if (debug >= 1)
          fprintf(listF, "default COS set to 0 (auto)\n");
        break;
      }
      long v = strtol(value, nullptr, 10);
      // The letter test is needed because strtol turns a word such as "high" into 0, which would
      // otherwise be taken as the automatic class.
      if (isalpha(static_cast<unsigned char>(value[0])) || v < 0 || v > INT_MAX) {
        badWarning(resident, "<cos>", value);
        break;
      }
      globalDefs.startupCOS = int(v);
      if (debug >= 1)
        fprintf(listF, "default COS set to %d\n", int(v));
      break;
    }
    case GOPT_DCREATE_MODE: {
      int m = atooctal(value);
      // The limit is one octal digit higher than for files, which leaves room for the sticky bit
      // (01000) on directories.
      if (m < 0 || m > 01777) {
        badWarning(resident, "octal <dcreate_mode>", value);
        fprintf(errFile, "         Legal values are <= 01777 \n");
        break;
      }
      globalDefs.dir_create_mode = m;
      break;
    }
    case GOPT_FCREATE_MODE: {
      int m = atooctal(value);
      if (m < 0 || m > 0777) {
        badWarning(resident, "octal <fcreate_mode>", value);
        fprintf(errFile, "         Legal values are <= 0777\n");
        break;
      }
      globalDefs.file_create_mode = m;
      break;
    }
    case GOPT_UMASK: {
      int m = atooctal(value);
      if (m < 0 || m > 0777) {
        badWarning(resident, "octal <umask>", value);
        fprintf(errFile, "         Legal values are <= 0777\n");
        break;
      }
      globalDefs.umask = m;
      break;
    }
    case GOPT_DRIVE: {
      int d = ozu_GetDriveLetter(value);
      if (d == 0)
        illegalValue(value, key);
      else
        globalDefs.defaultDrive = char(d);
      break;
    }
    case GOPT_FAMILYID: {
      long v = strtol(value, nullptr, 10);
      if (v < 0 || v > INT_MAX)
        illegalValue(value, key);
      else
        globalDefs.defaultFamilyID = int(v);
      break;
    }
    case GOPT_EXPIRE_CFG_PATH: replaceText(&globalDefs.expireCfgFile, value, "globalRcOption"); break;
    case GOPT_HELPFILE: replaceText(&globalDefs.helpFile, value, "globalRcOption"); break;
    case GOPT_QUORCONF_PATH: replaceText(&globalDefs.quorConfPath, value, "globalRcOption"); break;
    case GOPT_KEYTAB: replaceText(&ozurcKeytabPath, value, "globalRcOption"); break;
    case GOPT_NOLOGIN_PATH: replaceText(&globalDefs.noLoginPath, value, "globalRcOption"); break;
    case GOPT_PS1: replaceText(&globalDefs.PS1, value, "globalRcOption"); break;
    case GOPT_PS2: replaceText(&globalDefs.PS2, value, "globalRcOption"); break;
    case GOPT_DISABLE_GETS_MSG:
      replaceText(&globalDefs.disableReadsMsg, value, "globalRcOption");
      break;
    case GOPT_DISABLE_PUTS_MSG:
      replaceText(&globalDefs.disableWritesMsg, value, "globalRcOption");
      break;
    case GOPT_LINES: {
      long v = strtol(value, nullptr, 10);
      // long may be wider than int, so the value is brought into range before the narrowing;
      // negative values are kept.
      page_length = v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : int(v));
      break;
    }
    case GOPT_MAX_READDIR: {
      long v = strtol(value, nullptr, 10);
      // Zero, negative and oversized values are ignored without a message, and the earlier entry
      // count stays.
      if (v > 0 && v <= INT_MAX)
        globalDefs.maxReaddirEntries = int(v);
      break;
    }
    case GOPT_MAX_SMALLFILE_SIZE: {
      int64_t v = atobytes(value);
      if (v > 0)
        globalDefs.maxSmallFileSize = v;
      break;
    }
    case GOPT_MAX_XFER_THREADS: {
      long v = strtol(value, nullptr, 10);
      globalDefs.maxXferThreads = v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : int(v));
      break;
    }
    case GOPT_PROMPT_LEN: {
      long v = strtol(value, nullptr, 10);
      // Out-of-range values go to the maximum, not to the nearest limit: 5 and 5000 both give
      // 1024.
      globalDefs.promptLen = (v < 10 || v > 1024) ? 1024 : int(v);
      break;
    }
    case GOPT_PROMPT_DIRLEN: {
      long v = strtol(value, nullptr, 10);
      // Here the nearest limit is used: -3 gives 0 and 2000 gives 1024.
      globalDefs.promptDirLen = v > 1024 ? 1024 : (v < 0 ? 0 : int(v));
      break;
    }
    case GOPT_PRINCIPAL:
      // Storage files are ignored for this key. The old principal is freed once the expansion has
      // succeeded, so a failed one keeps it.
      if (!resident) {
        char *p = ozu_ExpandPrincipal(value, nullptr);
        if (p != nullptr) {
          free(ozurcPrincipal);
          ozurcPrincipal = p;
        }
      }
      break;
    case GOPT_PWFILE:
      // Accepted from the local private file alone, and just while no path is set yet, so a value
      // that is already there wins over the rc file.
      if (!resident && isHomeDir && pwPathname == nullptr)
        pwPathname = strdup(value);
      break;
    case GOPT_SITE: {
      char *copy = strdup(value);
      if (copy == nullptr) {
        fprintf(stderr, "%s: strdup error on [site] option for [%s]\n", "globalRcOption", value);
        break;
      }
      // Site names accumulate over both files instead of replacing each other, global ones first.
      // The realloc result goes into a separate pointer because on failure the old table is still
      // valid and in use; then only the new copy is released.
      auto *grown = static_cast<startupSite_t *>(realloc(
          globalDefs.startupSites, sizeof(startupSite_t) * size_t(globalDefs.startupSiteCount + 1)));
      if (grown == nullptr) {
        free(copy);
        fprintf(stderr, "%s: realloc error expanding site table for %s\n", "globalRcOption",
                value);
        break;
      }
      grown[globalDefs.startupSiteCount].siteName = copy;
      grown[globalDefs.startupSiteCount].userRcFile = isHomeDir ? 1 : 0;
      globalDefs.startupSites = grown;
      globalDefs.startupSiteCount++;
      break;
    }
    case GOPT_THREAD_SSIZE: {
      // A positive clThreadStacksize takes precedence; ozu_InitGlobals has already stored it in
      // threadStackSize.
      if (clThreadStacksize > 0)
        break;
      int64_t v = atobytes(value);
      // 262144 bytes (256 KiB) is the smallest accepted size. A smaller one does not keep the
      // former setting but goes back to 1048576, the built-in default.
      if (v >= 262144) {
        globalDefs.threadStackSize = v;
      } else {
        globalDefs.threadStackSize = 1048576;
        ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                   "*** Warning: in %s file `%s' - bad <thread stacksize> parameter `%s' ignored\n",
                   fileKind(resident), ozurcPath, value);
        fprintf(errFile, "         Legal values are >= %ld\n", 262144L);
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

// Splits "key  = value" (blanks, '=' or both) into the value text.
bool takeValue(const char *rest, std::string *value)
{
  const char *p = rest;
  while (*p == ' ' || *p == '\t' || *p == '=')
    ++p;
  if (*p == '\0')
    return false;
  // Quotes keep blanks inside a value, as a prompt text needs. The value ends at the next quote of
  // the same kind, or at the end of the line when there is none, and may be empty: that counts as
  // a value, whereas nothing at all after the key does not.
  if (*p == '\'' || *p == '"') {
    char q = *p++;
    const char *e = strchr(p, q);
    *value = e ? std::string(p, e) : std::string(p);
    return true;
  }
  // An unquoted value ends at the first blank and the rest of the line is ignored: "cos = 5 extra"
  // yields "5".
  const char *e = p;
  while (*e && *e != ' ' && *e != '\t')
    ++e;
  *value = std::string(p, e);
  return true;
}

// Reads one file from top to bottom, starting in the global section. A bad key or value is
// reported and skipped, while a bad stanza header or lack of memory stops the file; settings
// applied before that point stay. path must outlive the use of ozurcPath, which points at the same
// text.
int readRCfile(const char *path, int quorResident, int isHomeDir)
{
  ozurcPath = path;
  rcLineNumber = 0;
  if (debug >= 2)
    fprintf(errFile, "readRCfile: reading %s file [%s]\n", fileKind(quorResident), path);
  rcReader r;
  if (quorResident)
    r.qf = quor_Fopen(path, "r", nullptr, nullptr, nullptr);
  else
    r.f = fopen(path, "re");
  // Both rc files are optional, so one that cannot be opened counts as success and is mentioned at
  // debug level 2 alone.
  if (r.f == nullptr && r.qf == nullptr) {
    if (debug >= 2)
      fprintf(errFile, "      error opening the file\n");
    return 0;
  }
  site_connection_t *section = nullptr;
  int result = 0;
  // Room for 1024 characters and the terminator; readRCLine cuts longer logical lines to fit.
  char line[1025];
  int eofFlag = 0;
  while (readRCLine(r, line, sizeof line, &eofFlag) == 1) {
    if (debug >= 2)
      fprintf(errFile, "readRCfile: (line %d) parsing [%s]\n", rcLineNumber, line);
    // The first separator decides what the line is. "mysite:" stops at the colon and is a header,
    // while "PS1=a:b" stops at '=' and stays a setting despite its colon. The colon has to follow
    // the names directly, since a blank before it ends the word first.
    size_t w = strcspn(line, "=: \t");
    std::string word(line, w);
    if (line[w] == ':') {
      std::string header = word;
      int count = 0;
      char **names = nullptr;
      int rc = getStanzaNames(quorResident, header.c_str(), &count, &names);
      if (rc < 0) {
        result = rc;
        break;
      }
      // A lone ":" works like "global:". A null section is what selects the global option table
      // for the lines below.
      if (count == 0 || (count == 1 && strcasecmp(names[0], "global") == 0)) {
        freeNameList(count, names);
        section = nullptr;
        if (debug >= 2)
          fprintf(listF, "/debug/found 'global' section header - line %d\n", rcLineNumber);
        continue;
      }
      if (count > 1 && checkStanzaNames(quorResident, count, names) < 0) {
        freeNameList(count, names);
        break;
      }
      site_connection_t *found = ozu_RcLookupSiteByName(names[0]);
      if (found != nullptr) {
        // The merge has already released names on failure, so this path must not free them, unlike
        // the one after newStanza.
        if (mergeStanzaAliases(quorResident, found, count, names) < 0) {
          result = -12;
          break;
        }
        section = found;
        continue;
      }
      section = newStanza(count, names, line);
      if (section == nullptr) {
        freeNameList(count, names);
        result = -12;
        break;
      }
      continue;
    }
    // The same key text can exist in both tables, so the current section decides which one is
    // searched and, below, which handler gets the row.
    const ozurc_option *table = section ? siteconn_options : global_options;
    const ozurc_option *opt = table;
    while (opt->option && strcmp(opt->option, word.c_str()) != 0)
      ++opt;
    if (opt->option == nullptr) {
      fprintf(listF, "/debug/ignoring unknown option '%s' on line %d of %s file %s\n",
              word.c_str(), rcLineNumber, quorResident ? "QUOR" : "local", path);
      continue;
    }
    std::string value;
    if (!takeValue(line + w, &value)) {
      fprintf(errFile, "Error in %s, line %d: '%s' - missing value\n", path, rcLineNumber,
              word.c_str());
      continue;
    }
    if (section)
      siteConnectionOption(section, opt, value.c_str(), quorResident, isHomeDir);
    else
      globalRcOption(opt, value.c_str(), quorResident, isHomeDir);
  }
  if (r.qf != nullptr)
    quor_Fclose(r.qf);
  else
    fclose(r.f);
  return result;
}

// Runs after both files of one residence, because a method or drive may be defined in a later
// stanza or file. It goes over the whole siteList, including stanzas kept from an earlier round;
// resident merely labels the debug output.
void checkStanzas(int resident)
{
  for (site_connection_t *s = siteList; s; s = s->next) {
    int keep = 0;
    for (int i = 0; i < s->defaultAuthMethodCount; ++i) {
      int m = s->defaultAuthMethod[i];
      bool defined = false;
      for (authmethod_info_t *a = s->authMethodList; a && !defined; a = a->next)
        defined = a->authMethodType == m;
      // Keeps a default method if the stanza also defines it, packing the survivors to the front
      // in their order. With defaults 1, 2, 3 and definitions for 1 and 3, the list becomes 1, 3
      // and the count 2.
      if (defined) {
        s->defaultAuthMethod[keep++] = m;
        continue;
      }
      fprintf(stderr,
              " *  *** Warning: default auth method [%s] for site stanza '%s' was not found in\n",
              ozu_AuthTypeToString(m), s->siteName ? s->siteName : "(null)");
      fprintf(stderr, " *  the list of defined authmethods for this stanza and will not be used\n");
    }
    s->defaultAuthMethodCount = keep;
  }
  for (site_connection_t *s = siteList; s; s = s->next) {
    if (s->drive == 0)
      continue;
    bool first = true;
    for (site_connection_t *t = s->next; t; t = t->next) {
      // Two stanzas with the same nonzero siteID may share a letter, as they describe one site. A
      // siteID of 0 proves nothing, so such stanzas are treated as different.
      if (t->drive != s->drive || (s->siteID != 0 && s->siteID == t->siteID))
        continue;
      if (first) {
        fprintf(stderr, " *  *** Warning: duplicate drive letter '%c' detected in site stanzas:\n",
                s->drive);
        fprintf(stderr, " *      %s (drive letter will be assigned to this site)\n", s->siteName);
        first = false;
      }
      fprintf(stderr, " *      %s\n", t->siteName);
      // Zero means no letter is claimed, so this stanza is skipped when the outer loop reaches it.
      // If three sites ask for 'B', the first keeps it, the other two are cleared, and the warning
      // header is printed once.
      t->drive = 0;
    }
    if (!first)
      fprintf(stderr, " *  2nd and subsequent sites will use OZU-assigned drive ID\n");
  }
  if (debug >= 5) {
    fprintf(stderr, "[After reading %s OZURC file(s)]\n", fileKind(resident));
    dumpGlobalSettings();
    dumpSiteConnections();
  }
}

}  // namespace

// Turns a colon-separated list into an array of codes in the given order, which the caller must
// free. It returns 0 on success, -1 at the first unknown name and -12 without memory; in both
// failures the count is 0 and the list null. A null or empty value succeeds with an empty list.
int parseAuthMethodList(const char *value, int *count, int **list)
{
  *count = 0;
  *list = nullptr;
  std::vector<int> codes;
  std::string v = value ? value : "";
  size_t start = 0;
  for (;;) {
    size_t colon = v.find(':', start);
    std::string piece = v.substr(start, colon == std::string::npos ? std::string::npos
                                                                  : colon - start);
    // An empty piece ends the list, so a trailing colon is harmless, but names after a double
    // colon are not read.
    if (piece.empty())
      break;
    int code = ozu_ConvertAuthMethod(piece.c_str());
    if (code < 0) {
      fprintf(errFile, "%s: unrecognized authentication method: %s\n", "parseAuthMethodList",
              piece.c_str());
      return -1;
    }
    codes.push_back(code);
    if (colon == std::string::npos)
      break;
    start = colon + 1;
  }
  if (codes.empty())
    return 0;
  int *arr = static_cast<int *>(malloc(sizeof(int) * codes.size()));
  if (arr == nullptr) {
    ozu_MallocError(long(sizeof(int) * codes.size()), "parseAuthMethodList", __FILE__, __LINE__);
    return -12;
  }
  memcpy(arr, codes.data(), sizeof(int) * codes.size());
  *count = int(codes.size());
  *list = arr;
  return 0;
}

// Sets the built-in defaults that hold until an rc file changes them. It clears globalDefs without
// freeing what it points to, so a second round needs ozu_RcReset first. clThreadStacksize must
// already have its final value, because it is copied here.
void ozu_InitGlobals(void)
{
  memset(&globalDefs, 0, sizeof globalDefs);
  globalDefs.cksumHashType = ozu_ConvertCksumType("MD5");
  // -1 marks "not set by an rc file", shown by dumpGlobalSettings as set from the gateway; 0 would
  // mean automatic.
  globalDefs.startupCOS = -1;
  globalDefs.defaultDrive = 'A';
  globalDefs.disableReadsMsg =
      strdup("Read operations disabled until further notice\nSee site wiki for more info\n");
  globalDefs.disableWritesMsg =
      strdup("Write operations disabled until further notice\nSee site wiki for more info\n");
  globalDefs.dir_create_mode = 0777;
  globalDefs.enableAutoScheduling = 1;
  globalDefs.enableLfmIo = 1;
  globalDefs.file_create_mode = 0666;
  globalDefs.helpFile = strdup("/usr/local/lib/ozu.help.data");
  globalDefs.iobufSize = 8388608;
  globalDefs.maxSmallFileSize = 1048576;
  globalDefs.maxReaddirEntries = 4000;
  globalDefs.noLoginPath = strdup("/var/quor/etc/nologin");
  globalDefs.promptLen = 1024;
  globalDefs.promptDirLen = 50;
  globalDefs.threadStackSize = clThreadStacksize >= 1 ? clThreadStacksize : 1048576;
  // 0 is a valid umask, so -1 stands for one that no rc file has set.
  globalDefs.umask = -1;
}

// Releases the stanzas and global settings and leaves the pointers null, so calling it twice does
// no harm. It leaves zeros, not defaults: ozu_InitGlobals has to follow before the settings are
// used again.
void ozu_RcReset(void)
{
  while (siteList != nullptr) {
    site_connection_t *s = siteList;
    siteList = s->next;
    // siteName is not freed separately, because it points at one of these strings.
    for (int i = 0; i < s->aliasCount; ++i)
      free(s->aliasNames[i]);
    free(s->aliasNames);
    free(s->disableReadsMsg);
    free(s->disableWritesMsg);
    for (int i = 0; i < s->hostListCount; ++i)
      free(s->hostList[i].theHost);
    free(s->hostList);
    for (authmethod_info_t *a = s->retiredAuthMethods; a;) {
      authmethod_info_t *n = a->next;
      free(a);
      a = n;
    }
    for (authmethod_info_t *a = s->authMethodList; a;) {
      authmethod_info_t *n = a->next;
      free(a->localFile);
      free(a->credFile);
      free(a);
      a = n;
    }
    for (principal_info_t *p = s->principalList; p;) {
      principal_info_t *n = p->next;
      for (principal_auth_info_t *x = p->authList; x;) {
        principal_auth_info_t *nx = x->next;
        free(x);
        x = nx;
      }
      free(p->loginName);
      free(p);
      p = n;
    }
    free(s->defaultAuthMethod);
    free(s);
  }
  free(globalDefs.defaultAuthMethod);
  free(globalDefs.disableReadsMsg);
  free(globalDefs.disableWritesMsg);
  free(globalDefs.expireCfgFile);
  free(globalDefs.helpFile);
  free(globalDefs.quorConfPath);
  free(globalDefs.noLoginPath);
  free(globalDefs.PS1);
  free(globalDefs.PS2);
  for (int i = 0; i < globalDefs.startupSiteCount; ++i)
    free(globalDefs.startupSites[i].siteName);
  free(globalDefs.startupSites);
  memset(&globalDefs, 0, sizeof globalDefs);
  free(ozurcPrincipal);
  free(ozurcKeytabPath);
  free(pwPathname);
  ozurcPrincipal = ozurcKeytabPath = pwPathname = nullptr;
}

// Reads the files of one residence, 1 for storage and otherwise local, global before private so
// that private values override. Missing files are normal and the result is 0 either way. The
// storage branch finds the private file through the current context's login, so it needs a
// logged-in connection for that part.
int ozu_ReadRcFile(int fileResidence)
{
  if (fileResidence == 1) {
    readRCfile("/var/adm/config/ozurc", 1, 0);
    const ozu_context_t *ctx = syskeyset.curContext;
    const char *home = ctx != nullptr ? ctx->curLogin.homeDir : nullptr;
    if (home != nullptr && home[0] != '\0') {
      size_t len = strlen(home);
      // The slash is added when the home directory lacks one: "/home/u" gives "/home/u/.ozurc" and
      // "/" gives "/.ozurc". The check above for an empty home keeps the len - 1 index valid.
      std::string privatePath = std::string(home) + (home[len - 1] == '/' ? "" : "/") + ".ozurc";
      readRCfile(privatePath.c_str(), 1, 1);
    } else if (debug >= 1) {
      // Without a storage home there is no private file to look for.
      fprintf(listF, "/debug/no private .ozurc file found (%s)\n", "no QUOR home directory");
    }
    // ozurcPath still points into a path string that is gone or about to go, so it is reset before
    // anything else could print it.
    ozurcPath = "";
    checkStanzas(1);
    return 0;
  }
  std::string globalPath;
  // When the variable is set it replaces the fixed path altogether: if none of its directories
  // holds an ozurc file, no global file is read.
  const char *env = getenv("QUOR_CFG_FILE_PATH");
  if (env != nullptr) {
    std::string dirs = env;
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t colon = dirs.find(':', start);
      std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos
                                                                      : colon - start);
      // The position moves on before the checks below, since their continue would otherwise repeat
      // the same entry for ever. For "/a:/b" start goes 0, 3, 6, and 6 is past the size of 5,
      // which ends the loop.
      start = colon == std::string::npos ? dirs.size() + 1 : colon + 1;
      // Relative and empty entries are skipped. The 7 covers "/ozurc" and its terminator, so the
      // whole path fits in 4096 bytes.
      if (dir.empty() || dir[0] != '/' || dir.size() + 7 > 4096)
        continue;
      std::string candidate = dir + "/ozurc";
      struct stat st;
      // The first directory with an ozurc file wins; files in later directories are not merged in.
      if (stat(candidate.c_str(), &st) == 0) {
        globalPath = candidate;
        break;
      }
    }
  } else {
    struct stat st;
    if (stat("/opt/ozu/etc/ozurc", &st) == 0)
      globalPath = "/opt/ozu/etc/ozurc";
  }
  if (globalPath.empty()) {
    if (debug >= 1)
      fprintf(listF, "/debug/no global %s ozurc file found\n", "local");
  } else {
    readRCfile(globalPath.c_str(), 0, 0);
  }
  std::string privatePath = std::string(localHomeDir ? localHomeDir : "") + "/.ozurc";
  struct stat st;
  if (stat(privatePath.c_str(), &st) == 0) {
    readRCfile(privatePath.c_str(), 0, 1);
  } else if (debug >= 1) {
    fprintf(listF, "/debug/no private .ozurc file found (%s)\n", privatePath.c_str());
  }
  ozurcPath = "";
  checkStanzas(0);
  return 0;
}

void dumpGlobalSettings(void)
{
  FILE *f = stderr;
  fprintf(f, " ---------------------------------\n");
  fprintf(f, "Global Settings:\n");
  fprintf(f, "default principal.................. %s\n", ozurcPrincipal ? ozurcPrincipal : "[none]");
  fprintf(f, "default authmethod(s) ............. ");
  if (globalDefs.defaultAuthMethodCount == 0)
    fprintf(f, "none");
  for (int i = 0; i < globalDefs.defaultAuthMethodCount; ++i)
    fprintf(f, "%s ", quorex_AuthTypesToString(globalDefs.defaultAuthMethod[i]));
  fprintf(f, "\n");
  fprintf(f, "default # of copies................ %d\n", globalDefs.defaultCopies);
  fprintf(f, "default COS ....................... %d %s\n", globalDefs.startupCOS,
          globalDefs.startupCOS == -1 ? "(set from gateway)"
                                      : (globalDefs.startupCOS == 0 ? "(auto)" : ""));
  const char *ck = ozu_CksumTypeToString(globalDefs.cksumHashType);
  fprintf(f, "default checksum hash type......... %s\n", ck ? ck : "(null)");
  fprintf(f, "default drive...................... %c\n", globalDefs.defaultDrive);
  fprintf(f, "directory creation mode ........... 0%o\n", unsigned(globalDefs.dir_create_mode));
  fprintf(f, "disable reads.................. %s\n", globalDefs.disableReads ? "yes" : "no");
  fprintf(f, "read_disable_msg............... [%s]\n",
          globalDefs.disableReadsMsg ? globalDefs.disableReadsMsg : "");
  fprintf(f, "disable writes .................. %s\n", globalDefs.disableWrites ? "yes" : "no");
  fprintf(f, "write_disable_msg............... [%s]\n",
          globalDefs.disableWritesMsg ? globalDefs.disableWritesMsg : "");
  fprintf(f, "enable file expiration ............ %s\n",
          globalDefs.enableFileExpiration ? "yes" : "no");
  fprintf(f, "file expiration cfg filename ...... %s\n",
          globalDefs.expireCfgFile ? globalDefs.expireCfgFile : "[not set]");
  fprintf(f, "enable autobackup.................. %s\n", globalDefs.enableAutoBackup ? "yes" : "no");
  fprintf(f, "enable autoscheduling ............. %s\n",
          globalDefs.enableAutoScheduling ? "yes" : "no");
  fprintf(f, "enable 3rd party SAN I/O ......... %s\n", globalDefs.enableSanIo ? "yes" : "no");
  fprintf(f, "enable Local File Mover I/O ...... %s\n", globalDefs.enableLfmIo ? "yes" : "no");
  fprintf(f, "enable shared memory I/O ......... %s\n", globalDefs.enableSharedMem ? "yes" : "no");
  fprintf(f, "enable Transfer Agent I/O ........ %s\n", globalDefs.enableTAIo ? "on" : "off");
  fprintf(f, "enable local file Transfer Agent I/O ........ %s\n",
          globalDefs.enable_local_TA_xfer ? "on" : "off");
  fprintf(f, "family ID ........................ %d\n", globalDefs.defaultFamilyID);
  fprintf(f, "file creation mode .............. 0%o\n", unsigned(globalDefs.file_create_mode));
  fprintf(f, "firewall mode       ............. %s\n", globalDefs.firewallMode ? "on" : "off");
  fprintf(f, "help file......................... %s\n",
          globalDefs.helpFile ? globalDefs.helpFile : "(none)");
  fprintf(f, "help file residence .............. %s\n",
          globalDefs.helpFileResidence == 1 ? "QUOR" : "local");
  fprintf(f, "QUOR.conf path.............. %s\n",
          globalDefs.quorConfPath ? globalDefs.quorConfPath : "(none)");
  fprintf(f, "io buffer size.................... %d\n", globalDefs.iobufSize);
  fprintf(f, "<no-login> path................... %s\n",
          globalDefs.noLoginPath ? globalDefs.noLoginPath : "(none)");
  fprintf(f, "dir entries to read at a time.... %d\n", globalDefs.maxReaddirEntries);
  fprintf(f, "max \"small file\" size ......... %ld\n", long(globalDefs.maxSmallFileSize));
  fprintf(f, "max concurrent transfer threads.. %d\n", globalDefs.maxXferThreads);
  fprintf(f, "Prompt string..................... %s\n", globalDefs.PS1 ? globalDefs.PS1 : "(none)");
  fprintf(f, "Continuation prompt string........ %s\n", globalDefs.PS2 ? globalDefs.PS2 : "(none)");
  fprintf(f, "Startup site...................... ");
  if (globalDefs.startupSiteCount == 0)
    fprintf(f, "(none)\n");
  for (int i = 0; i < globalDefs.startupSiteCount; ++i)
    fprintf(f, "%s%s  %s\n", i ? "                                   " : "",
            globalDefs.startupSites[i].siteName,
            globalDefs.startupSites[i].userRcFile ? "[private .ozurc]" : "[global ozurc]");
  fprintf(f, "thread stack size ................ %ld\n", long(globalDefs.threadStackSize));
  // An unset umask of -1 goes through the unsigned conversion and shows as 037777777777 with a
  // 32-bit int.
  fprintf(f, "umask ............................ 0%o\n", unsigned(globalDefs.umask));
}
