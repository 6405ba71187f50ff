// Lookups over the site stanzas and the lssites command.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>

#include "ozu_cmdframe.h"
#include "ozu_connect.h"
#include "ozu_context.h"
#include "ozu_dispatch.h"
#include "ozu_drive.h"
#include "ozu_keyset.h"
#include "ozu_log.h"
#include "ozu_misc.h"
#include "ozu_tokens.h"
#include "core_util.h"
#include "ozurc.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "shell_commands.h"

// Finds site stanzas, hosts and authentication entries in the in-memory site table, and prints
// that table for the lssites command. The lookups walk siteList and hand back pointers into it, so
// callers must not free what they get; the one exception is the array from ozu_RcLookupSiteByHost.
// Lookup by name ignores case and also changes state: it points siteName at the alias that
// matched, so later output shows the name asked for. ozu_LsSiteCommand gathers option letters into
// a bit mask, picks sites by name, by drive or all of them, and passes each to displaySiteInfo.
// Host addresses are resolved on first need and then kept in the host entry.
site_connection_t *ozu_RcLookupSiteByName(const char *theSite)
{
  if (theSite == nullptr)
    return nullptr;
  for (site_connection_t *s = siteList; s; s = s->next) {
    for (int i = 0; i < s->aliasCount; ++i) {
      if (strcasecmp(s->aliasNames[i], theSite) == 0) {
        s->siteName = s->aliasNames[i];
        return s;
      }
    }
  }
  return nullptr;
}

site_connection_t *ozu_RcLookupSiteByDrive(int drive)
{
  // A drive of 0 means the site has none, so it is skipped; otherwise a search for 0 would match
  // the first site without a letter.
  for (site_connection_t *s = siteList; s; s = s->next)
    if (s->drive != 0 && toupper(s->drive) == toupper(drive))
      return s;
  return nullptr;
}

// Matches a host entry by its full name or by the part before its first dot, with case
// significant. For the entry "n1.site.org", dot - h is 2, so both "n1.site.org" and "n1" match,
// while "n" fails the length test. An entry stored as plain "n1" is not found by a longer name.
// The result points into hostList, and entryOffset, if given, is -1 unless a match is found.
rc_host_info_t *ozu_RcLookupHost(site_connection_t *theSite, const char *searchHost,
                                 int *entryOffset)
{
  if (entryOffset)
    *entryOffset = -1;
  if (theSite == nullptr || searchHost == nullptr)
    return nullptr;
  for (int i = 0; i < theSite->hostListCount; ++i) {
    const char *h = theSite->hostList[i].theHost;
    const char *dot = strchr(h, '.');
    if (strcmp(h, searchHost) == 0 ||
        (dot != nullptr && size_t(dot - h) == strlen(searchHost) &&
         strncmp(h, searchHost, size_t(dot - h)) == 0)) {
      if (entryOffset)
        *entryOffset = i;
      return &theSite->hostList[i];
    }
  }
  return nullptr;
}

// Returns a malloc'd array of the sites that list the host, which the caller frees; the stanzas it
// points to stay owned by siteList. The array has no null at its end, so entryCount is the only
// limit. With no match, or a null searchHost, the result is null and the count 0.
site_connection_t **ozu_RcLookupSiteByHost(const char *searchHost, int *entryCount)
{
  site_connection_t **found = nullptr;
  int n = 0;
  for (site_connection_t *s = siteList; s; s = s->next) {
    if (ozu_RcLookupHost(s, searchHost, nullptr) == nullptr)
      continue;
    auto **grown = static_cast<site_connection_t **>(
        realloc(found, sizeof(site_connection_t *) * size_t(n + 1)));
    // A failed realloc leaves the old block intact, so the sites found so far are kept and just
    // this one is left out.
    if (grown == nullptr) {
      ozu_MallocError(long(sizeof(site_connection_t *) * size_t(n + 1)),
                      "ozu_RcLookupSiteByHost", __FILE__, __LINE__);
      continue;
    }
    found = grown;
    found[n++] = s;
  }
  *entryCount = n;
  if (n == 0) {
    free(found);
    return nullptr;
  }
  return found;
}

authmethod_info_t *ozu_RcLookupAuthMethodByType(site_connection_t *theSite, int authMethod)
{
  if (theSite == nullptr)
    return nullptr;
  for (authmethod_info_t *a = theSite->curAuthMethod; a; a = a->next)
    if (a->authMethodType == authMethod)
      return a;
  return nullptr;
}

// Finds the principal whose expanded login name equals thePrincipal, then steps offset links along
// its authList. Offsets start at 0 and follow the order in which addPrincipalAuthTypeEntry
// appended the methods. The first principal that matches settles the answer: an offset out of
// range gives null without trying later ones.
principal_auth_info_t *ozu_RcLookupAMethodForPrincipal(site_connection_t *theSite,
                                                       const char *thePrincipal, int offset)
{
  if (theSite == nullptr || thePrincipal == nullptr)
    return nullptr;
  for (principal_info_t *p = theSite->principalList; p; p = p->next) {
    // The expanded name is a heap copy, freed before the result is acted on so that neither way
    // out of the loop body leaks it.
    char *expanded = ozu_ExpandPrincipal(p->loginName, nullptr);
    bool same = expanded != nullptr && strcmp(expanded, thePrincipal) == 0;
    free(expanded);
    if (!same)
      continue;
    if (offset < 0 || offset >= p->authMethodCount)
      return nullptr;
    principal_auth_info_t *a = p->authList;
    for (int i = 0; i < offset && a; ++i)
      a = a->next;
    return a;
  }
  return nullptr;
}

// Fills in the host's address once; later calls see a nonzero length and family and return 0
// without a lookup. On failure the entry is left as it was, so the next call tries again.
int ozu_ResolveIPAddress(rc_host_info_t *host)
{
  if (host->theIpAddress.hs_addrlen != 0 && host->theIpAddress.hs_addr.ss_family != 0)
    return 0;
  if (debug >= 2)
    fprintf(stderr, "/debug/ozu_RcResolveIPAddress: looking up IP address for %s\n",
            host->theHost);
  char err[256] = "";
  quor_sockaddr_t addr;
  quor_net_initaddr(&addr);
  int rc = quor_net_getaddrinfo(host->theHost, nullptr, 1, QUOR_IPPROTO_TCP, &addr, err, sizeof err);
  if (rc != 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** %s:: error looking up IP address for '%s' Error=%d [%s]\n",
               "ozu_ResolveIPAddress", host->theHost, rc == -11 ? -errno : rc, err);
    return -1;
  }
  // Stored only after success, through a local copy, so a failed lookup can't leave a half-filled
  // address that the test at the top would accept.
  host->theIpAddress = addr;
  if (debug >= 2) {
    char text[128] = "";
    quor_net_getuniversaladdress(&addr, text, sizeof text, err, sizeof err);
    fprintf(stderr, "/debug/ IP address for %s set to %s\n", host->theHost, text);
  }
  return 0;
}

// Picks a host index and records it in hostSelectInx. A lone private host wins outright, a lone
// host of either kind is next, and otherwise the clock spreads the choice. The list must hold at
// least one host, because the modulo divides by hostListCount.
int ozu_RcChooseHost(site_connection_t *site)
{
  int privateCount = 0, privateInx = -1;
  for (int i = 0; i < site->hostListCount; ++i)
    if (site->hostList[i].userRcFile) {
      ++privateCount;
      privateInx = i;
    }
  int inx;
  if (privateCount == 1) {
    inx = privateInx;
  } else if (site->hostListCount == 1) {
    inx = 0;
  } else {
    inx = int(time(nullptr) % site->hostListCount);
    // Moves on, wrapping round, until a private host turns up. With 5 hosts, private ones at 1 and
    // 3 and a start of 4, it tries 4, then 0, and stops at 1. The loop ends because it runs only
    // when a private host exists.
    while (privateCount > 0 && !site->hostList[inx].userRcFile)
      inx = (inx + 1) % site->hostListCount;
  }
  site->hostSelectInx = inx;
  return inx;
}

namespace {

void lssitesUsage(void)
{
  fputs("Usage: lssi[tes] [-a] [-c] [-h] [-m] [-p] [-s site[,site ...] [drive ...]\n"
        "  -a  :  list all info for sites\n"
        "  -c  :  list server host name and connection info \n"
        "  -h  :  list just server host info\n"
        "  -m  :  list authentication method(s) defined for this site\n"
        "  -p  :  list principal info for the site\n"
        "  -s  :  list info for the specified site(s). The parameter may\n"
        "         contain either a single site name, or  a comma-separated list\n"
        "         of sitenames. Sitenames are case sensitive.\n"
        "  drive  : optional space-separated list of drive letter(s) for which\n"
        "         the site info is to be displayed, e.g. \"a: z:\"\n"
        "\n"
        "  If no site or drive options are specified, info for all sites will be\n"
        "  displayed.\n"
        "\n"
        "  If both -c and -h are specified, only -c info will be displayed\n"
        "\n",
        listF);
}

// Gives an empty string for an address whose length is 0. The result is a std::string, so the
// callers' c_str() stays valid until their fprintf has finished.
std::string universal(const quor_sockaddr_t *a)
{
  char text[128] = "";
  char err[256];
  if (a->hs_addrlen > 0)
    quor_net_getuniversaladdress(a, text, sizeof text, err, sizeof err);
  return text;
}

// Prints the heading and aliases for any mask, then the sections chosen by bits: 2 connection
// data, 4 site ID and host names, 8 methods, 16 principals. When 2 and 4 are both set, the host
// names come from the fuller section alone, but the site ID is still printed.
void displaySiteInfo(site_connection_t *s, int bits)
{
  FILE *f = listF;
  fprintf(f, "Site, Logical Drive....%s, \"%c:\"\n", s->siteName ? s->siteName : "(null)",
          s->drive ? s->drive : '?');
  if (s->aliasCount > 1) {
    fprintf(f, "    Alias sitenames\n");
    for (int i = 0; i < s->aliasCount; ++i)
      if (s->aliasNames[i] != s->siteName)
        fprintf(f, "      %s\n", s->aliasNames[i]);
  }
  if (bits & 4)
    fprintf(f, "QUOR Site ID: %d\n", int(s->siteID));
  if (bits & 2) {
    fprintf(f, "QELAPI Server Hosts and Connection information\n");
    fprintf(f, "   port .................... %d\n", s->port);
    fprintf(f, "   netmask ................. %s\n", universal(&s->netmask).c_str());
    for (int i = 0; i < s->hostListCount; ++i) {
      // The result is ignored on purpose of the listing: a host that can't be resolved keeps a
      // zero length and shows an empty HostIP.
      ozu_ResolveIPAddress(&s->hostList[i]);
      fprintf(f, "   HostName ................ %s\n", s->hostList[i].theHost);
      fprintf(f, "   HostIP .................. %s\n", universal(&s->hostList[i].theIpAddress).c_str());
    }
  } else if (bits & 4) {
    fprintf(f, "QELAPI Server Hosts\n");
    for (int i = 0; i < s->hostListCount; ++i)
      fprintf(f, "      HostName: %s\n", s->hostList[i].theHost);
  }
  if (bits & 8) {
    std::string defaults;
    for (int i = 0; i < s->defaultAuthMethodCount; ++i) {
      if (i)
        defaults += ':';
      defaults += ozu_AuthTypeToString(s->defaultAuthMethod[i]);
    }
    fprintf(f, "Authentication methods: \n");
    fprintf(f, "   Site Default: %s\n", defaults.empty() ? "[none]" : defaults.c_str());
    for (authmethod_info_t *a = s->authMethodList; a; a = a->next) {
      fprintf(f, "   Type: ...................  %s\n", ozu_AuthTypeToString(a->authMethodType));
      fprintf(f, "   Auth-specific file ....... %s\n", a->localFile ? a->localFile : "(none)");
      fprintf(f, "   Credentials file ......... %s\n", a->credFile ? a->credFile : "(none)");
    }
  }
  if (bits & 16) {
    fprintf(f, "Principal Information\n");
    for (principal_info_t *p = s->principalList; p; p = p->next) {
      fprintf(f, "   Login Name ................ %s\n", p->loginName ? p->loginName : "none");
      fprintf(f, "   Auth method count ......... %d\n", p->authMethodCount);
      std::string types;
      for (principal_auth_info_t *a = p->authList; a; a = a->next) {
        if (!types.empty())
          types += ',';
        types += ozu_AuthTypeToString(a->authMethod ? a->authMethod->authMethodType : 0);
      }
      fprintf(f, "   Auth Method Types ......... %s\n", types.c_str());
    }
  }
}

struct lssitesOpts {
  int bits = 0;       // what displaySiteInfo shows; 32: sites named by -s
  std::string sites;  // -s: site names, comma-separated
};

// Letters add up, so -c with -p gives 2 | 16 = 18, and -a gives 30. A second -s replaces the
// earlier list instead of extending it.
int takeLssites(lssitesOpts *o, int letter, const char *arg)
{
  switch (letter) {
    case 'a': o->bits |= 2 | 4 | 8 | 16; break;
    case 'c': o->bits |= 2; break;
    case 'h': o->bits |= 4; break;
    case 'm': o->bits |= 8; break;
    case 'p': o->bits |= 16; break;
    case 's':
      o->bits |= 32;
      if (arg)
        o->sites = arg;
      break;
    default: break;
  }
  return 0;
}

const ozu_optdecl_t<lssitesOpts> lssitesRows[] = {
    {"achmp", nullptr, OZU_ARG_NONE, nullptr, nullptr, takeLssites},
    {"s", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeLssites},
};

}  // namespace

int ozu_LsSiteCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  lssitesOpts opt;
  ozu_CmdOptions(&cmd, lssitesRows, {OZU_BAD_USAGE, OZU_BAD_SKIP, lssitesUsage, OZU_TRACE_TYPED},
                 &opt);
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0) {
    fflush(listF);
    return 1;
  }
  if ((opt.bits & 32) || !cmd.names.empty()) {
    int failed = 0;
    size_t start = 0;
    // Splits at commas and skips empty pieces. For "a,,b" start goes 0, 2, 3 and then 5, which is
    // past the size of 4 and ends the loop; only "a" and "b" are looked up.
    while ((opt.bits & 32) && start <= opt.sites.size()) {
      size_t comma = opt.sites.find(',', start);
      std::string name = opt.sites.substr(start, comma == std::string::npos ? std::string::npos
                                                                             : comma - start);
      start = comma == std::string::npos ? opt.sites.size() + 1 : comma + 1;
      if (name.empty())
        continue;
      site_connection_t *s = ozu_RcLookupSiteByName(name.c_str());
      if (s)
        displaySiteInfo(s, opt.bits);
      else
        ++failed;
    }
    // Words outside the options are taken as drives. Misses here and above share one counter, so
    // the hint is printed once however many lookups fail.
    ozu_CmdEachDriveWord(&cmd, [&](const char *, int letter) {
      site_connection_t *s = ozu_RcLookupSiteByDrive(letter);
      if (s)
        displaySiteInfo(s, opt.bits);
      else
        ++failed;
    });
    if (failed) {
      fprintf(listF, "(You might try using the \"lssites\" command\n");
      fprintf(listF, " to get a list of site names and associated drive letters\n");
    }
  } else {
    for (site_connection_t *s = siteList; s; s = s->next)
      displaySiteInfo(s, opt.bits);
  }
  fflush(listF);
  return 1;
}
