// Site stanzas: the site keys, method entries, hosts, principals and the
// site dump.
#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "ozu_drive.h"
#include "ozu_log.h"
#include "ozu_misc.h"
#include "core_util.h"
#include "ozurc.h"
#include "ozurc_internal.h"
#include "ozuvars.h"
#include "quor_api.h"

namespace {

// Stores the settings of a site stanza from the ozurc files in a site_connection_t, and can dump
// the resulting table to stderr. siteconn_options ties each key to one of these values;
// siteConnectionOption checks that the key is allowed in the kind of file being read, then
// switches on the value. Simple settings are stored there, while methods, hosts and principals go
// to helpers that build the lists the site owns. A private setting displaces global ones read
// before it. Order within a stanza matters, since file keys and principals refer to method entries
// that must already exist.
enum SITECONN_OPTS {
  SOPT_AUTHMETHOD = 1, SOPT_COS, SOPT_CKSUM_ENABLED, SOPT_CKSUM_TYPE, SOPT_CREDFILE, SOPT_DRIVE,
  SOPT_DISABLE_GETS, SOPT_DISABLE_GETS_MSG, SOPT_DISABLE_PUTS, SOPT_DISABLE_PUTS_MSG,
  SOPT_FAMILYID, SOPT_FIREWALL, SOPT_HOST, SOPT_KEYTAB, SOPT_PORT, SOPT_PRINCIPAL,
  SOPT_SITE_AUTHMETHOD, SOPT_SITE_ID,
};

const char *fileKind(int resident) { return resident ? "QUOR-resident" : "local"; }

// Copies the new text before freeing the old, so when memory runs out the field keeps its former
// value. The field must be null or hold a heap string, since it is passed to free.
void replaceText(char **field, const char *value)
{
  char *copy = strdup(value);
  if (copy == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
               "*** %s: strdup error on '%s' (%s, line %d)\n", "siteConnectionOption",
               value, __FILE__, __LINE__);
    return;
  }
  free(*field);
  *field = copy;
}

// Makes the entry for a method type the site's current one, creating it if needed. An entry of the
// same type and the same origin, global or private, is reused as it stands. A private setting that
// meets a global entry of its type retires that entry and starts a blank one, so the global file
// names don't carry over.
int addAuthTypeEntry(site_connection_t *site, int isHomeDir, int method)
{
  authmethod_info_t **link = &site->authMethodList;
  // link trails a by one step and holds the address of the pointer that leads to it, so unlinking
  // needs no special case for the head of the list.
  for (authmethod_info_t *a = site->authMethodList; a; link = &a->next, a = a->next) {
    if (a->authMethodType != method)
      continue;
    if ((a->userOzurcFlag != 0) == (isHomeDir != 0)) {
      site->curAuthMethod = a;
      return 0;
    }
    if (a->userOzurcFlag == 0 && isHomeDir) {
      if (debug >= 1)
        fprintf(listF,
                "%s: replacing global ozurc auth entry for type %d with private .ozurc setting\n",
                "addAuthTypeEntry", method);
      // Principals may still point at it: unlink and empty it, keep it.
      *link = a->next;
      free(a->localFile);
      free(a->credFile);
      a->localFile = a->credFile = nullptr;
      // The next field now serves the retired chain, which is why the main list had to be joined
      // up around this entry first. The type is left in place, so code that reaches the entry
      // through a principal can still print it.
      a->next = site->retiredAuthMethods;
      site->retiredAuthMethods = a;
      // Cleared so that a failed calloc below doesn't leave the current method pointing at a
      // retired entry.
      site->curAuthMethod = nullptr;
      break;
    }
  }
  auto *e = static_cast<authmethod_info_t *>(calloc(1, sizeof(authmethod_info_t)));
  if (e == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** malloc problem in addAuthEntry ***\n");
    return -1;
  }
  e->userOzurcFlag = isHomeDir ? 1 : 0;
  e->authMethodType = method;
  // New entries go to the front, and fileEntry relies on this: it hands out the head, which is the
  // entry created last.
  e->next = site->authMethodList;
  site->authMethodList = e;
  site->curAuthMethod = e;
  return 0;
}

// Gives the entry that a keytab or credfile key writes to: the head of the method list. If the
// list is empty, it adds an entry with method type 0 to hold the file name. An authmethod line
// that comes later for another type then makes its own entry without that file, so authmethod
// should come first in the stanza.
authmethod_info_t *fileEntry(site_connection_t *site, int isHomeDir, const char *who)
{
  if (site->authMethodList != nullptr)
    return site->authMethodList;
  auto *e = static_cast<authmethod_info_t *>(calloc(1, sizeof(authmethod_info_t)));
  if (e == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** %s: calloc failed! ***\n", who);
    return nullptr;
  }
  e->userOzurcFlag = isHomeDir ? 1 : 0;
  site->authMethodList = e;
  return e;
}

// Sets the keytab path on the entry from fileEntry. A repeated key replaces the earlier path, and
// the old one is freed only once the copy has succeeded.
int addAuthLocalFileEntry(site_connection_t *site, int isHomeDir, const char *file)
{
  authmethod_info_t *e = fileEntry(site, isHomeDir, "addAuthLocalFileEntry");
  if (e == nullptr)
    return -1;
  char *copy = strdup(file);
  if (copy == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** addAuthLocalFileEntry: strdup failed! ***\n");
    return -1;
  }
  free(e->localFile);
  e->localFile = copy;
  return 0;
}

// Works like addAuthLocalFileEntry, but for the credentials file; the two paths are independent
// and may both be set on one entry.
int addAuthCredFileEntry(site_connection_t *site, int isHomeDir, const char *file)
{
  authmethod_info_t *e = fileEntry(site, isHomeDir, "addAuthEntry");
  if (e == nullptr)
    return -1;
  char *copy = strdup(file);
  if (copy == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** addAuthEntry: strdup failed! ***\n");
    return -1;
  }
  free(e->credFile);
  e->credFile = copy;
  return 0;
}

// Appends a host to the site's array unless the same name is already there. Names are compared
// exactly, so "n1" and "n1.site.org" become two entries. Growing the array may move it, so
// pointers from ozu_RcLookupHost must not be kept across a call.
int addHostName(site_connection_t *site, const char *host, int isHomeDir)
{
  // The first private host throws out the whole global list. With global h1 and h2 and a private
  // "h3,h4", h3 empties the list and becomes entry 0; h4 then sees a private entry 0 and is simply
  // appended. Testing entry 0 is what stops h4 from discarding h3.
  if (isHomeDir && site->hostListCount > 0 && !site->hostList[0].userOzurcFlag) {
    if (debug >= 1)
      fprintf(listF,
              "%s: replacing host entries for site <%s> from global ozurc with user's .ozurc "
              "entries\n",
              "addHostName", site->siteName);
    for (int i = 0; i < site->hostListCount; ++i)
      free(site->hostList[i].theHost);
    // Only the names are freed. The array block stays with the site and is reused by the realloc
    // below.
    site->hostListCount = 0;
  }
  for (int i = 0; i < site->hostListCount; ++i)
    if (strcmp(site->hostList[i].theHost, host) == 0)
      return 0;
  char *copy = strdup(host);
  if (copy == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** %s: strdup failed! ***\n", "addHostName");
    return -1;
  }
  auto *grown = static_cast<rc_host_info_t *>(
      realloc(site->hostList, sizeof(rc_host_info_t) * size_t(site->hostListCount + 1)));
  // The site still owns its old array here, as hostList is not reassigned until realloc has
  // succeeded; just the unused name copy has to go.
  if (grown == nullptr) {
    free(copy);
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** %s: realloc failed! ***\n", "addHostName");
    return -1;
  }
  rc_host_info_t &h = grown[site->hostListCount];
  // realloc leaves the new slot uninitialised. Zeroing it gives the address a length of 0, which
  // is how ozu_ResolveIPAddress knows a lookup is still due.
  memset(&h, 0, sizeof h);
  // Both flags carry the same origin: userOzurcFlag is tested above when private hosts replace
  // global ones, and userRcFile is what ozu_RcChooseHost reads to prefer private hosts.
  h.userOzurcFlag = h.userRcFile = isHomeDir ? 1 : 0;
  h.theHost = copy;
  site->hostList = grown;
  site->hostListCount++;
  return 0;
}

// Frees the principal with its chain of links, but not the authMethod entries the links point to,
// as those belong to the site and may be shared by other principals.
void freePrincipal(principal_info_t *p)
{
  for (principal_auth_info_t *a = p->authList; a;) {
    principal_auth_info_t *n = a->next;
    free(a);
    a = n;
  }
  free(p->loginName);
  free(p);
}

// Returns the principal with this name, adding it if it is new, or null when memory runs out. A
// repeated name yields the existing record, so a second line for it adds methods instead of a
// duplicate.
principal_info_t *addPrincipalName(site_connection_t *site, int isHomeDir, const char *name)
{
  // As with hosts, the first private principal removes the global ones. The test looks at the
  // head, where new principals are put, so the next private name finds a private head and leaves
  // the list alone. Pointers to the removed principals are dead after this.
  if (isHomeDir && site->principalList != nullptr && !site->principalList->userOzurcFlag) {
    if (debug >= 1)
      fprintf(listF, "%s: removing principal entry(s) from global ozurc for site %s\n",
              "addPrincipalName", site->siteName);
    for (principal_info_t *p = site->principalList; p;) {
      principal_info_t *n = p->next;
      if (debug >= 2)
        fprintf(listF, "%s: removing principal entry for '%s' - %d auth entries\n",
                "addPrincipalName", p->loginName ? p->loginName : "unknown", p->authMethodCount);
      freePrincipal(p);
      p = n;
    }
    site->principalList = nullptr;
  }
  for (principal_info_t *p = site->principalList; p; p = p->next)
    if (p->loginName && strcmp(p->loginName, name) == 0)
      return p;
  auto *p = static_cast<principal_info_t *>(calloc(1, sizeof(principal_info_t)));
  if (p == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_STDERR, "*** malloc error in addPrincipalName\n");
    return nullptr;
  }
  p->loginName = strdup(name);
  if (p->loginName == nullptr) {
    free(p);
    ozu_Report(OZU_EX_OK, OZU_TO_STDERR, "*** strdup error in addPrincipalName\n");
    return nullptr;
  }
  p->userOzurcFlag = isHomeDir ? 1 : 0;
  p->next = site->principalList;
  site->principalList = p;
  return p;
}

// Links a principal to the site's entry for a method type. The entry is shared, not copied, so
// file names set on it later are seen through the principal too. A type the principal already has
// returns the existing link, which keeps authMethodCount equal to the number of links.
principal_auth_info_t *addPrincipalAuthTypeEntry(site_connection_t *site, int,
                                                 principal_info_t *pr, int method)
{
  // tail ends up at the null pointer that closes the list, or at authList itself when there are no
  // links. Appending there keeps the methods in the order they were written, which
  // ozu_RcLookupAMethodForPrincipal counts on for its offset.
  principal_auth_info_t **tail = &pr->authList;
  for (principal_auth_info_t *a = pr->authList; a; a = a->next) {
    if (a->authMethod && a->authMethod->authMethodType == method)
      return a;
    tail = &a->next;
  }
  // Only entries made by earlier lines can be found, so an authmethod line further down the file
  // comes too late for this principal.
  authmethod_info_t *entry = site->authMethodList;
  while (entry && entry->authMethodType != method)
    entry = entry->next;
  if (entry == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** OZURC warning: reference to auth type %s for principal %s\n",
               ozu_AuthTypeToString(method), pr->loginName);
    fprintf(errFile, "   Missing auth method info (type,keytab file, ...) for this site\n");
    fprintf(errFile, "   (Auth info must precede the principal names in the ozurc file\n");
    return nullptr;
  }
  auto *a = static_cast<principal_auth_info_t *>(calloc(1, sizeof(principal_auth_info_t)));
  if (a == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** addPrincipalAuthTypeEntry: malloc error\n");
    return nullptr;
  }
  a->authMethod = entry;
  *tail = a;
  pr->authMethodCount++;
  return a;
}

// Reads a name and an optional list of methods joined by colons. For "ann, m1:m2" the name stops
// at the comma, the rest is " m1:m2", and the pieces "m1" and "m2" are converted and linked in
// turn. Blanks alone also separate the name from the list.
void principalKey(site_connection_t *site, const char *value, int resident, int isHomeDir)
{
  const char *p = value;
  // The first character is taken without a test, so the value must not be empty, and a leading '#'
  // or ',' becomes part of the name.
  std::string name(1, *p++);
  while (*p && *p != ',' && *p != '#' && *p != ' ' && *p != '\t')
    name += *p++;
  while (*p == ' ' || *p == '\t')
    ++p;
  if (*p == ',')
    ++p;
  // The principal is recorded before any method is read, so a line with just a name still counts,
  // as does one whose methods turn out to be unknown.
  principal_info_t *pr = addPrincipalName(site, isHomeDir, name.c_str());
  if (pr == nullptr || *p == '\0' || *p == '#')
    return;
  std::string list = p;
  size_t start = 0;
  while (start <= list.size()) {
    size_t colon = list.find(':', start);
    std::string piece = list.substr(start, colon == std::string::npos ? std::string::npos
                                                                     : colon - start);
    start = colon == std::string::npos ? list.size() + 1 : colon + 1;
    size_t b = piece.find_first_not_of(" \t");
    // A blank piece, such as the one after a trailing colon, or the start of a comment ends the
    // list.
    if (b == std::string::npos || piece[b] == '#')
      break;
    piece = piece.substr(b);
    int code = ozu_ConvertAuthMethod(piece.c_str());
    if (code < 0) {
      ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                 "*** Missing or unknown authentication method [%s], line %d in %s file %s\n",
                 piece.c_str(), rcLineNumber, fileKind(resident), ozurcPath);
      // An unknown method drops the rest of the line, but methods linked before it remain.
      break;
    }
    addPrincipalAuthTypeEntry(site, isHomeDir, pr, code);
  }
}

}  // namespace

// The last column is the mask that siteConnectionOption tests against the kind of file being read.
// Rows with 15 accept all the bits that 12 does and two more, so those keys are allowed in more
// places. A new key needs an enum value, a row here and a case in the switch; the null row marks
// the end and must stay last.
const ozurc_option siteconn_options[] = {
    {"authmethod", 1, SOPT_AUTHMETHOD, 12},
    {"cksum_enabled", 1, SOPT_CKSUM_ENABLED, 15},
    {"cksum_type", 1, SOPT_CKSUM_TYPE, 15},
    {"cos", 1, SOPT_COS, 15},
    {"credfile", 1, SOPT_CREDFILE, 12},
    {"drive", 1, SOPT_DRIVE, 12},
    {"disable_gets", 1, SOPT_DISABLE_GETS, 12},
    {"disable_puts", 1, SOPT_DISABLE_PUTS, 12},
    {"family_id", 1, SOPT_FAMILYID, 12},
    {"firewall", 1, SOPT_FIREWALL, 12},
    {"host", 1, SOPT_HOST, 12},
    {"keytab", 1, SOPT_KEYTAB, 12},
    {"port", 1, SOPT_PORT, 12},
    {"principal", 1, SOPT_PRINCIPAL, 12},
    {"read_disable_msg", 1, SOPT_DISABLE_GETS_MSG, 12},
    {"site_authmethod", 1, SOPT_SITE_AUTHMETHOD, 12},
    {"site_id", 1, SOPT_SITE_ID, 12},
    {"write_disable_msg", 1, SOPT_DISABLE_PUTS_MSG, 12},
    {nullptr, 0, 0, 0},
};

// Applies one key to the site. It returns -1 only when the key isn't allowed in this kind of file;
// a bad value is reported or replaced within its case and still gives 0, so the return value says
// nothing about whether the setting was taken.
int siteConnectionOption(site_connection_t *site, const ozurc_option *opt, const char *value,
                         int quorResident, int isHomeDir)
{
  // Exactly one bit is chosen from the two flags: where the file is kept and whether it is the
  // user's own.
  uint32_t bit = quorResident ? (isHomeDir ? RC_QUOR_PRIVATE : RC_QUOR_GLOBAL)
                              : (isHomeDir ? RC_LOCAL_PRIVATE : RC_LOCAL_GLOBAL);
  if (!(opt->locations & bit))
    return -1;
  const char *kind = fileKind(quorResident);
  switch (opt->enumVal) {
    case SOPT_AUTHMETHOD: {
      int code = ozu_ConvertAuthMethod(value);
      if (code < 0)
        ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                   "*** Missing or unknown authentication method [%s], line %d in %s file %s\n",
                   value, rcLineNumber, kind, ozurcPath);
      else
        addAuthTypeEntry(site, isHomeDir, code);
      break;
    }
    case SOPT_CKSUM_ENABLED:
      if (strcmp(value, "on") == 0 || strcmp(value, "off") == 0) {
        site->cksumEnabled = strcmp(value, "on") == 0;
        // Set only for a valid value, which lets an explicit "off" be told apart from a key that
        // was never given.
        site->cksumEnabledSet = 1;
      } else {
        ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                   "*** Missing or unknown <cksumEnabled> value [%s], line %d in %s file %s\n",
                   value, rcLineNumber, kind, ozurcPath);
      }
      break;
    case SOPT_CKSUM_TYPE: {
      int t = ozu_ConvertCksumType(value);
      if (t < 0) {
        ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                   "*** Missing or unknown <cksum_type> value [%s], line %d in %s file %s\n",
                   value, rcLineNumber, kind, ozurcPath);
      } else {
        site->cksumHashType = t;
        site->cksumHashTypeSet = 1;
      }
      break;
    }
    case SOPT_COS: {
      if (strcasecmp(value, "auto") == 0) {
        site->startupCOS = 0;
        if (debug >= 1)
          fprintf(listF, "default COS set to 0 (auto)\n");
        break;
      }
      long v = strtol(value, nullptr, 10);
      // The range is checked while the value is still a long, before it is narrowed to int. The
      // cast to unsigned char is needed because isalpha is undefined for negative char values.
      if (isalpha(static_cast<unsigned char>(value[0])) || v < 0 || v > INT_MAX) {
        ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                   "*** Warning: in %s file `%s' - bad <cos> parameter `%s'\n", kind,
                   ozurcPath, value);
        break;
      }
      site->startupCOS = int(v);
      if (debug >= 1)
        fprintf(listF, "default COS set to %d\n", int(v));
      break;
    }
    case SOPT_CREDFILE: addAuthCredFileEntry(site, isHomeDir, value); break;
    case SOPT_KEYTAB: addAuthLocalFileEntry(site, isHomeDir, value); break;
    case SOPT_DRIVE: {
      int d = ozu_GetDriveLetter(value);
      // d is tested first, so value[2] is read only for text the helper has accepted. The second
      // test then turns down anything longer than two characters.
      if (d == 0 || value[2] != '\0') {
        ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** Bad drive letter '%s', line %d in %s file %s\n", value,
                   rcLineNumber, kind, ozurcPath);
        break;
      }
      // Repeating the same letter is silent. A different one draws the message and still takes
      // effect, so the last line read wins.
      if (site->drive != 0 && site->drive != d) {
        ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                   "*** Multiple drive letters for site %s detected at line %d in %s file %s\n",
                   site->siteName, rcLineNumber, kind, ozurcPath);
        fprintf(errFile, "   (the last one found (%s) will be used)\n", value);
      }
      site->drive = char(d);
      break;
    }
    case SOPT_DISABLE_GETS:
    case SOPT_DISABLE_PUTS: {
      // One case serves both keys by choosing the field up front. Only lower-case "on" and "off"
      // are accepted, and any other text leaves the field unchanged.
      int *field = opt->enumVal == SOPT_DISABLE_GETS ? &site->disableReads : &site->disableWrites;
      if (strcmp(value, "on") == 0)
        *field = 1;
      else if (strcmp(value, "off") == 0)
        *field = 0;
      else
        fprintf(errFile, "warning: illegal value '%s' for '%s' in ozurc file %s\n", value,
                opt->option, ozurcPath);
      break;
    }
    case SOPT_DISABLE_GETS_MSG: replaceText(&site->disableReadsMsg, value); break;
    case SOPT_DISABLE_PUTS_MSG: replaceText(&site->disableWritesMsg, value); break;
    case SOPT_FAMILYID: {
      long v = strtol(value, nullptr, 10);
      if (v < 0 || v > INT_MAX)
        ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                   "*** Bad value '%s' for family_id, line %d in %s file %s\n", value,
                   rcLineNumber, kind, ozurcPath);
      else
        site->defaultFamilyID = int(v);
      break;
    }
    case SOPT_FIREWALL:
      if (strcmp(value, "on") == 0)
        site->firewallMode = 1;
      else if (strcmp(value, "off") == 0)
        site->firewallMode = 0;
      else
        ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                   "*** Bad value '%s' for firewall setting, line %d in %s file %s\n", value,
                   rcLineNumber, kind, ozurcPath);
      break;
    case SOPT_HOST: {
      // Names separated by ','; an empty piece (a trailing comma) names no host.
      std::string list = value;
      size_t start = 0;
      while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string piece = list.substr(start, comma == std::string::npos ? std::string::npos
                                                                         : comma - start);
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        // Each name goes through addHostName separately, so only the first private name on the
        // line can clear a global list, and names already present are ignored.
        if (!piece.empty())
          addHostName(site, piece.c_str(), isHomeDir);
      }
      break;
    }
    case SOPT_PORT: {
      long v = strtol(value, nullptr, 10);
      // A port outside 0 to 65535 becomes 0 without a message: 70000 and -5 are both stored as 0.
      site->port = v < 0 ? 0 : (v > 65535 ? 0 : int(v));
      break;
    }
    case SOPT_PRINCIPAL: principalKey(site, value, quorResident, isHomeDir); break;
    case SOPT_SITE_AUTHMETHOD: {
      int count = 0;
      int *list = nullptr;
      // The new list is parsed in full before the old one is touched, so a bad value leaves the
      // site's defaults as they were.
      if (parseAuthMethodList(value, &count, &list) != 0) {
        ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                   "*** ozu: missing or unknown authentication method [%s] in %s file %s, line %d\n",
                   value, kind, ozurcPath, rcLineNumber);
        break;
      }
      if (site->defaultAuthMethodCount > 0 && debug >= 1)
        fprintf(listF, "Replacing site authmethod list with authmethod list from %s, line %d\n",
                ozurcPath, rcLineNumber);
      free(site->defaultAuthMethod);
      // The site takes over the parsed array and frees it when the next site_authmethod line
      // replaces it. Lists are swapped whole, never merged.
      site->defaultAuthMethod = list;
      site->defaultAuthMethodCount = count;
      break;
    }
    case SOPT_SITE_ID: {
      long v = strtol(value, nullptr, 10);
      // 0 is refused because a siteID of 0 stands for "not set" in the test below.
      if (v <= 0 || v > long(UINT32_MAX)) {
        ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                   "*** Invalid site ID (%s) detected at line %d in %s file %s\n", value,
                   rcLineNumber, kind, ozurcPath);
        break;
      }
      // Any earlier ID draws the message, even an equal one, unlike the drive key, which complains
      // only when the letter differs.
      if (site->siteID != 0) {
        ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                   "*** Multiple site IDs detected at line %d in %s file %s\n", rcLineNumber,
                   kind, ozurcPath);
        fprintf(errFile, "   (the last one found (%d) will be used)\n", int(v));
      }
      site->siteID = uint32_t(v);
      break;
    }
    default:
      break;
  }
  return 0;
}

// Writes every site to stderr without changing the table. Unlike lssites -c, it does not resolve
// host addresses, so it causes no network traffic for them and prints host names only.
void dumpSiteConnections(void)
{
  FILE *f = stderr;
  fprintf(f, " ---------------------------------\n");
  fprintf(f, "Site Connetion Table:\n");
  for (site_connection_t *s = siteList; s; s = s->next) {
    fprintf(f, "SiteName: %s\n", s->siteName ? s->siteName : "(null)");
    if (s->aliasCount > 1) {
      fprintf(f, "    Alias sitenames: \n");
      // Starts at 1, so the first alias is left out of this list; displaySiteInfo instead leaves
      // out whichever alias siteName points at.
      for (int i = 1; i < s->aliasCount; ++i)
        fprintf(f, "      %s\n", s->aliasNames[i]);
    }
    fprintf(f, "   siteID................... %d\n", int(s->siteID));
    fprintf(f, "   drive ................... %c\n", s->drive ? s->drive : ' ');
    fprintf(f, "    COS for this site ....... %d %s\n", s->startupCOS,
            s->startupCOS == 0 ? "(auto)" : "");
    fprintf(f, "   default family ID ....... %d\n", s->defaultFamilyID);
    fprintf(f, "   port .................... %d\n", s->port);
    char mask[128] = "";
    char err[256];
    // An unset netmask has length 0 and is not converted; mask then stays empty and the line shows
    // no value.
    if (s->netmask.hs_addrlen > 0)
      quor_net_getuniversaladdress(&s->netmask, mask, sizeof mask, err, sizeof err);
    fprintf(f, "   netmask ................. %s\n", mask);
    fprintf(f, "   server host count........ %d\n", s->hostListCount);
    fprintf(f, "   QELAPI Server Hosts\n");
    for (int i = 0; i < s->hostListCount; ++i)
      fprintf(f, "      HostName: %s\n", s->hostList[i].theHost);
    fprintf(f, "   host selection method .... %d\n", s->hostSelectMethod);
    fprintf(f, "   firewall Mode     ........ %s\n", s->firewallMode ? "on" : "off");
    fprintf(f, "   defaultAuthMethodCount.... %d\n", s->defaultAuthMethodCount);
    fprintf(f, "   defaultAuthMethod......... ");
    for (int i = 0; i < s->defaultAuthMethodCount; ++i)
      fprintf(f, "%s ", ozu_AuthTypeToString(s->defaultAuthMethod[i]));
    fprintf(f, "\n");
    fprintf(f, "   Enabled Authentication methods: \n");
    for (authmethod_info_t *a = s->authMethodList; a; a = a->next) {
      fprintf(f, "      Type: %s\n", ozu_AuthTypeToString(a->authMethodType));
      fprintf(f, "         Auth-specific file: %s\n", a->localFile ? a->localFile : "(none)");
      fprintf(f, "         Credentials file: %s\n", a->credFile ? a->credFile : "(none)");
    }
    fprintf(f, "  Principal Information\n");
    for (principal_info_t *p = s->principalList; p; p = p->next) {
      fprintf(f, "      Login Name: %s\n", p->loginName ? p->loginName : "none");
      fprintf(f, "      Auth method count: %d\n", p->authMethodCount);
      fprintf(f, "      -- Auth Method List --\n");
      // A link without a method entry is shown as type 0, so the null pointer is never followed.
      for (principal_auth_info_t *a = p->authList; a; a = a->next)
        fprintf(f, "          Auth Type: %s\n",
                ozu_AuthTypeToString(a->authMethod ? a->authMethod->authMethodType : 0));
    }
  }
}
