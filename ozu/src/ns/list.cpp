// Listings: ls, list and dir, the directory cache, and the long-format and
// tape-position lines that find -ls shares.
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ns_commands.h"
#include "ozu_cmdframe.h"
#include "ozurc.h"
#include "ozu_walk.h"
#include "ns_heredoc.h"
#include "ns_list.h"
#include "ozu_context.h"
#include "core_errors.h"
#include "ozu_glob.h"
#include "ozu_keyset.h"
#include "ozu_log.h"
#include "ozu_idcache.h"
#include "ozu_misc.h"
#include "core_nametext.h"
#include "ozu_paths.h"
#include "ozu_tokens.h"
#include "core_util.h"
#include "ozuvars.h"
#include "quor_api.h"

// Turns an ls command line into a set of options, lets the wildcard code fill globv from the
// names, and prints the matches as columns, single paths or long lines. globList shows the matched
// entries first and then opens directories, either through list_dir_short, which gathers, sorts
// and caches the names, or through list_dir_fast, which prints from callbacks. The layout code
// reads lsOpts, while listQUORnode and list_TapePositionInfo read the global ls_line_opts, so
// ozu_ListCommand must copy one to the other before anything is printed. It puts both back to
// their defaults at the end, so one command's options do not leak into the next listing.
lsOpts_t ls_line_opts;
// Set by -T through takeTime, but listQUORnode looks at it only when timeChoice is also on. The
// command puts it back to the written time when it ends.
LS_TIME_DISPLAY_TYPE lstype_Flag = TIME_LAST_WRITTEN;
// Storage level chosen with -L. takeLevel admits 0 to 4 only, and list_TapePositionInfo uses the
// value as an array index without a further check.
int ls_P_level = 0;

namespace {

const long kOldAge = 15552000;  // 180 days: older times show the year

// The account of the previous extended line: a name is looked up only when
// the connection or the account changes.
int account_handle = -1;
// Wider than the printed form, so that comparing and storing the account does not cut it down.
int64_t account_id = -1;
// Holds the text handed out by ozu_LsAccountText, so a returned pointer shows the new text once
// another account has been looked up.
char acct_string[130];

void storageError(int rc, const char *routine, const char *path, int code)
{
  ozu_StorageError(code, rc, routine, path);
}

// Gives "b" for "/a/b" and the whole text for a name without a slash. A slash found only at the
// start stays in the result: "/" gives "/" and "/b" gives "/b".
std::string baseName(const std::string &path)
{
  size_t cut = path.rfind('/');
  if (cut == std::string::npos)
    return path;
  if (cut == 0)
    return path.size() == 1 ? "/" : path;
  return path.substr(cut + 1);
}

// Plain files (129) and hard links (131) have no letter of their own and fall to the dash, as does
// a type not listed here.
char typeLetter(unsigned type)
{
  switch (type) {
  case 132: return 'd';
  case 130: return 'l';
  case 133: return 'J';
  case 134: return 'F';
  default: return '-';
  }
}

// Link text of path into target; 0, or a negative result after the report
// (routine names the call for the listing that failed).
int readLinkText(const char *path, std::string *target, const char *routine)
{
  char buf[1025];
  // One byte of buf is held back from the call, so there is room for the terminator even when the
  // text fills all 1024 bytes.
  int rc = ozu_EioRetry([&] { return quor_Readlink(path, buf, 1024); });
  if (rc < 0) {
    storageError(rc, routine, path, OZU_EX_IOERR);
    return rc;
  }
  // The result is used as the text's length, and the terminator is written here from it. The bound
  // keeps the index inside buf should a larger number come back.
  buf[std::min(rc, 1024)] = '\0';
  *target = buf;
  return 0;
}

// Prints either the first tape level alone or up to five levels of both kinds. The caller must
// have fetched x with the extended attribute call, since the volume and PV lists are read from it.
void volumeTable(const quor_xfileattr_t &x, bool everyLevel)
{
  fprintf(listF, "\nStorage   VV   Stripe  \n Level   Count  Width  Bytes at Level\n");
  fprintf(listF, "%s\n", std::string(76, '-').c_str());
  // Counts levels still to print, not levels looked at. With everyLevel off and level 0 on disk,
  // level 0 is passed over without using up the count, level 1 on tape brings it to 0, and the
  // loop ends.
  int toShow = everyLevel ? 5 : 1;
  for (int level = 0; level < QUOR_MAX_LEVELS && toShow > 0; ++level) {
    const bf_sc_attrib_t &sc = x.SCAttrib[level];
    bool disk = (sc.Flags & 0x1) != 0;
    if (!everyLevel && disk)
      continue;
    --toShow;
    fprintf(listF, " %d %s %3d    %4d  ", level, disk ? "(disk)" : "(tape)", int(sc.NumberOfVVs),
            int(sc.StripeWidth));
    // A level without data still gets its line and still uses up one of the levels to show, but
    // has no volumes to list.
    if (!(sc.Flags & 0x4)) {
      fprintf(listF, "%31s(no data at this level)\n", "");
      continue;
    }
    fprintf(listF, "%llu\n", (unsigned long long)sc.BytesAtLevel);
    // The stored count is held to the size of the VVAttrib array, so a larger one cannot run the
    // loop past its end.
    unsigned nvv = std::min<unsigned>(sc.NumberOfVVs, QUOR_MAX_LEVEL_VVS);
    for (unsigned v = 0; v < nvv; ++v) {
      const bf_vv_attrib_t &vv = sc.VVAttrib[v];
      // Starts as null so that an identifier left unset prints as empty text. The string belongs
      // to this loop, which frees it on each turn.
      char *id = nullptr;
      SOID_ToString(&vv.VVID, &id);
      fprintf(listF, "  VV[%2d]:   VVID: %s\n", int(v), id ? id : "");
      free(id);
      fprintf(listF, "  Pos:%5d   PV List: ", int(vv.RelPosition));
      // A volume may come without a PV list; it then counts as zero names and the line ends after
      // its label.
      unsigned npv = vv.PVList ? vv.PVList->List_len : 0;
      for (unsigned p = 0; p < npv; ++p) {
        // Starts a new output line before the 5th, 9th and later names, so four stand on each. The
        // test on p keeps a break from coming before the first.
        if (p > 0 && p % 4 == 0)
          fprintf(listF, "\n%21s", "");
        const pv_list_element_t &pv = vv.PVList->List_val[p];
        fprintf(listF, "%s%s ", core_NameText(pv.Name, 8).c_str(), (pv.Flags & 0x8) ? "/S" : "  ");
      }
      fprintf(listF, "\n");
    }
  }
}

}  // namespace

// Fills ten characters and a terminator, so out needs all 11 bytes. The permissions are first
// turned into mode bits for owner, group and others, and each bit then picks its character.
void ozu_LsModeField(unsigned type, const quor_Attrs_t *attrs, char out[11])
{
  int owner = 0, group = 0, other = 0;
  ozu_NsPermsToMode_t(attrs, nullptr, &owner, &group, &other);
  out[0] = typeLetter(type);
  out[1] = (owner & 0400) ? 'r' : '-';
  out[2] = (owner & 0200) ? 'w' : '-';
  // Two bits share this place: an s means set-id with execute, a capital S set-id without it.
  // Owner bits 04700 give "rws" and 04600 give "rwS". The group place works alike, and the last
  // place does the same with t and T.
  out[3] = (owner & 04000) ? ((owner & 0100) ? 's' : 'S') : ((owner & 0100) ? 'x' : '-');
  out[4] = (group & 040) ? 'r' : '-';
  out[5] = (group & 020) ? 'w' : '-';
  out[6] = (group & 02000) ? ((group & 010) ? 's' : 'S') : ((group & 010) ? 'x' : '-');
  out[7] = (other & 04) ? 'r' : '-';
  out[8] = (other & 02) ? 'w' : '-';
  out[9] = (other & 01000) ? ((other & 01) ? 't' : 'T') : ((other & 01) ? 'x' : '-');
  out[10] = '\0';
}

// Cuts its text out of the fixed asctime layout, such as "Wed Jun 30 21:49:08 1993". From offset
// 4, twelve characters give "Jun 30 21:49"; for old or future times, seven give "Jun 30 " and
// offset 20 gives "1993". The full form takes 24 characters, which leaves off asctime's newline.
// The name follows in the same string, cut if the whole outgrows buf.
std::string ozu_LsTimeField(time_t when, time_t now, int fullDate, const char *name)
{
  char ct[64];
  struct tm tmv;
  if (localtime_r(&when, &tmv) == nullptr || asctime_r(&tmv, ct) == nullptr)
    snprintf(ct, sizeof ct, "%-24s", "???");
  char buf[1400];
  // Signed 64-bit differences: no wrap for times past 2038 or far back.
  int64_t age = int64_t(now) - int64_t(when);
  if (fullDate)
    snprintf(buf, sizeof buf, "%-24.24s %s", ct, name);
  else if (age < 0 || age > kOldAge)
    snprintf(buf, sizeof buf, "%-7.7s %-4.4s %s", ct + 4, ct + 20, name);
  else
    snprintf(buf, sizeof buf, "%-12.12s %s", ct + 4, name);
  return buf;
}

// Long listings tend to repeat one account line after line, so the last answer is kept and
// returned without a request. A number put in place of a failed lookup is kept the same way, until
// the connection or account changes or ozu_LsForgetAccount is called.
const char *ozu_LsAccountText(int handle, acct_rec_t account, quor_id_t site)
{
  if (handle == account_handle && int64_t(account) == account_id)
    return acct_string;
  // The key is stored before the lookup, and both outcomes below fill acct_string, so key and text
  // agree again by the time the function returns.
  account_handle = handle;
  account_id = account;
  char name[256] = "";
  int rc = ozu_EioRetry([&] { return quor_AcctCodeToName(account, &site, name); });
  // Closes the text at the end of the array, so strlen below stays within it whatever the call
  // wrote.
  name[sizeof name - 1] = '\0';
  // The column is 12 wide. A longer name would push the rest of the line out of place, so the
  // account number stands in for it, as it does when the lookup fails.
  if (rc < 0 || strlen(name) > 12)
    snprintf(acct_string, sizeof acct_string, "%12d", int(account));
  else
    snprintf(acct_string, sizeof acct_string, "%s", core_NameText(name).c_str());
  return acct_string;
}

// After this the next extended line on a connection whose handle is not -1 asks for the name
// again, even for the same account.
void ozu_LsForgetAccount(void)
{
  account_handle = -1;
  account_id = -1;
  acct_string[0] = '\0';
}

// Writes one line of tab-separated fields and leaves the newline to the caller. Anything but a
// file or hard link ends after its type and name.
void list_TapePositionInfo(const char *path, quor_xfileattr_t *x)
{
  unsigned type = x->Attrs.Type;
  const char *word = "UNKNOWN";
  switch (type) {
  case 129: word = "FILE"; break;
  case 130: word = "SYMLINK"; break;
  case 131: word = "HARDLINK"; break;
  case 132: word = "DIRECTORY"; break;
  case 133: word = "JUNCTION"; break;
  case 134: word = "FILESET_ROOT"; break;
  }
  fprintf(listF, "%s\t%s", word, core_NameText(path).c_str());
  if (type != 129 && type != 131)
    return;
  fprintf(listF, "\t%llu", (unsigned long long)x->Attrs.DataLength);
  // Stays -1 when no tape level qualifies; the line then shows position 0 and a blank volume list,
  // which keeps the number of fields the same.
  int level = -1;
  uint64_t bytes = 0;
  // With -L the chosen level is taken as it is. If it is a disk level, its byte count is still
  // shown but level stays -1, so no position is. Without -L the first tape level that holds data
  // is used.
  if (ls_line_opts.level) {
    const bf_sc_attrib_t &sc = x->SCAttrib[ls_P_level];
    if (sc.Flags & 0x4)
      bytes = sc.BytesAtLevel;
    if (!(sc.Flags & 0x1))
      level = ls_P_level;
  } else {
    for (int l = 0; l < QUOR_MAX_LEVELS; ++l)
      if (!(x->SCAttrib[l].Flags & 0x1) && (x->SCAttrib[l].Flags & 0x4)) {
        level = l;
        bytes = x->SCAttrib[l].BytesAtLevel;
        break;
      }
  }
  if (level >= 0 && bytes != 0 && x->SCAttrib[level].NumberOfVVs > 0) {
    // Only the first volume of the level is described: its position, then its PV names joined by
    // commas.
    const bf_vv_attrib_t &vv = x->SCAttrib[level].VVAttrib[0];
    fprintf(listF, "\t%llu\t%d\t", (unsigned long long)bytes, int(vv.RelPosition));
    unsigned npv = vv.PVList ? vv.PVList->List_len : 0;
    for (unsigned p = 0; p < npv; ++p)
      fprintf(listF, "%s%s", p ? "," : "", core_NameText(vv.PVList->List_val[p].Name, 8).c_str());
  } else {
    fprintf(listF, "\t%llu\t0\t ", (unsigned long long)bytes);
  }
  fprintf(listF, "\t%u\t%u\t%u", unsigned(x->Attrs.COSId), unsigned(x->Attrs.FamilyId),
          unsigned(x->Attrs.SubSystemId));
  for (timestamp_sec_t t : {x->Attrs.TimeCreated, x->Attrs.TimeModified}) {
    time_t tt = time_t(t);
    struct tm tmv;
    // Cleared first so that a time localtime_r cannot convert prints as 01/00/1900 00:00:00
    // instead of whatever was on the stack.
    memset(&tmv, 0, sizeof tmv);
    localtime_r(&tt, &tmv);
    fprintf(listF, "\t%2.2d/%2.2d/%4.4d\t%2.2d:%2.2d:%2.2d", tmv.tm_mon + 1, tmv.tm_mday,
            tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  }
}

// Tells whether entries go through listQUORnode, and so also whether perLineFor allows just one
// per line. The tape-position form counts as long, because listQUORnode is what hands over to it.
// Callers test onePerLine first, so -1 wins over all of these.
bool lsLong(const lsOpts_t &o)
{
  return o.longForm || o.sizes || o.annotation || o.fullDate || o.tapePosition || o.extended ||
         o.volumes || o.allLevels || o.humanSize || o.timeChoice;
}

// Fetches one object's attributes and prints its long line without a final newline, which the
// caller adds. An object whose attributes cannot be read is reported and gets no line, and the
// listing goes on.
void listQUORnode(const char *pathIn)
{
  std::string path = pathIn;
  if (path.size() > 1 && path.back() == '/')
    path.pop_back();
  const lsOpts_t &opts = ls_line_opts;
  const bool extended = opts.extended || opts.volumes || opts.allLevels || opts.tapePosition;
  // Both kinds of fetch fill this one structure, the short one just its Attrs part. Clearing it
  // first gives the storage levels a defined value in either case.
  quor_xfileattr_t x;
  memset(&x, 0, sizeof x);
  quor_Attrs_t *a = &x.Attrs;
  int rc;
  if (extended) {
    uint32_t flags = (opts.tapePosition || opts.volumes || opts.allLevels) ? 8 : 1;
    rc = ozu_EioRetry([&] { return quor_FileGetXAttributes(path.c_str(), flags, 0, &x); });
  } else {
    rc = ozu_EioRetry([&] { return quor_GetListAttrs(path.c_str(), a); });
    // A junction needs a second request for the attributes to show. That answer overwrites the
    // type too, so 133 is put back, or the line would lose its J.
    if (rc == 0 && a->Type == 133) {
      quor_fileattr_t full;
      rc = ozu_EioRetry([&] { return quor_FileGetAttributes(path.c_str(), &full); });
      if (rc == 0) {
        *a = full.Attrs;
        a->Type = 133;
      }
    }
  }
  if (rc < 0) {
    storageError(rc, verb, path.c_str(), OZU_EX_STORAGE);
    return;
  }
  // Frees what the extended fetch attached to x on each way out below, including the early returns
  // for -P and for an unreadable link. It is set up after the error check, so a failed fetch is
  // not released, and it does nothing after a short fetch.
  struct Release {
    quor_xfileattr_t *x;
    bool on;
    ~Release()
    {
      if (on)
        quor_FreeXAttributes(x);
    }
  } release{&x, extended};
  if (opts.tapePosition) {
    list_TapePositionInfo(path.c_str(), &x);
    return;
  }
  const unsigned type = a->Type;
  const bool fileLike = type == 129 || type == 131;
  char modes[11];
  ozu_LsModeField(type, a, modes);
  fprintf(listF, "%s %3d ", modes, int(a->LinkCount));
  // An id without a name is printed as its number in the same width, which keeps the columns
  // aligned.
  if (const char *user = lookupUnameIfAny(long(a->UID)))
    fprintf(listF, "%-8s  ", core_NameText(user).c_str());
  else
    fprintf(listF, "%-8u  ", unsigned(a->UID));
  if (const char *group = lookupGnameIfAny(long(a->GID)))
    fprintf(listF, "%-8s ", core_NameText(group).c_str());
  else
    fprintf(listF, "%-8u ", unsigned(a->GID));
  // These columns sit between the group and the size. Objects that are not files have no class of
  // service or location to show, so blanks surround their account.
  if (opts.extended || opts.volumes || opts.allLevels) {
    // Without a current connection the handle is -1; otherwise it is part of the key under which
    // the account name is remembered.
    int handle = keyset && keyset->curContext ? keyset->curContext->handle : -1;
    const char *acct = ozu_LsAccountText(handle, a->Account, a->RealmId);
    if (fileLike) {
      fprintf(listF, " %5d %12s", int(a->COSId), acct);
      // An empty file has no data on any level, so it is marked EMPTY before the level is looked
      // at. DISK needs both bits of level 0, disk (1) and data present (4); a disk level without
      // data therefore shows TAPE.
      if (a->DataLength == 0)
        fprintf(listF, " EMPTY");
      else
        fprintf(listF, " %4s ", (x.SCAttrib[0].Flags & 5) == 5 ? "DISK" : "TAPE");
      fprintf(listF, "%s", (a->OptionFlags & 0x1) ? "-L" : "  ");
    } else {
      fprintf(listF, "       %12s        ", acct);
    }
  }
  if (opts.humanSize) {
    char human[32];
    u64_to_decflt(a->DataLength, 0, human);
    fprintf(listF, "%-11s ", human);
  } else {
    fprintf(listF, "%11llu ", (unsigned long long)a->DataLength);
  }
  timestamp_sec_t when;
  if (opts.timeChoice) {
    switch (lstype_Flag) {
    case TIME_LAST_READ: when = a->TimeLastRead; break;
    case TIME_CREATED: when = a->TimeCreated; break;
    case TIME_METADATA_UPDATED: when = a->TimeModified; break;
    default: when = a->TimeLastWritten; break;
    }
  } else if (fileLike) {
    // A file with no write time, stored as 0, shows its creation time instead of the start of
    // 1970.
    when = a->TimeLastWritten ? a->TimeLastWritten : a->TimeCreated;
  } else {
    when = a->TimeModified;
  }
  // The name after the last "/", also for an entry just below the root;
  // the root itself keeps its "/".
  const std::string name = path == "/" ? path : path.substr(path.rfind('/') + 1);
  fprintf(listF, "%s",
          ozu_LsTimeField(time_t(when), time(nullptr), opts.fullDate, core_NameText(name).c_str())
              .c_str());
  if (type == 130) {
    std::string target;
    // If the target cannot be read, the line stays as printed so far and the annotation is left
    // out too.
    if (readLinkText(pathIn, &target, "read symbolic link") < 0)
      return;
    fprintf(listF, "@ -> %s", core_NameText(target).c_str());
  }
  if (opts.annotation)
    // Free text laid out by its writer (annotate expands \n and \t).
    fprintf(listF, "\nAnnotation: %s\n", core_LinesText(a->Comment, strnlen(a->Comment, sizeof a->Comment)).c_str());
  // Only files and hard links carry the volume table; other types end with their ordinary line
  // even under -V or -X.
  if ((opts.volumes || opts.allLevels) && fileLike)
    volumeTable(x, opts.allLevels);
}

// ---- node lists ----

quorDNode *ozu_LinkSortedDNodes(std::vector<quorDNode *> &nodes)
{
  // Compares bytes, so "Zed" comes before "abc". Equal names keep the order in which they were
  // read. The caller's vector is itself put in order.
  std::stable_sort(nodes.begin(), nodes.end(), [](const quorDNode *a, const quorDNode *b) {
    return strcmp(a->nodename, b->nodename) < 0;
  });
  // Both links of each node are written anew, so it does not matter what they held before. An
  // empty vector gives a null list.
  quorDNode *prev = nullptr;
  for (quorDNode *n : nodes) {
    n->prev = prev;
    n->next = nullptr;
    if (prev)
      prev->next = n;
    prev = n;
  }
  return nodes.empty() ? nullptr : nodes.front();
}

// Returns index rows for n cells in k columns. Down the columns, 10 cells in 4 give per 2 and
// extra 2, so columns of 3, 3, 2 and 2 and the rows 0 3 6 8, 1 4 7 9 and 2 5. Across, the same
// cells give 0 to 3, 4 to 7 and 8 9. With fewer cells than columns both ways come to a single row.
std::vector<std::vector<int>> ozu_ColumnRows(int n, int k, bool across)
{
  std::vector<std::vector<int>> rows;
  if (n <= 0)
    return rows;
  if (k < 1)
    k = 1;
  if (across || n < k) {
    for (int i = 0; i < n; ++i) {
      if (i % k == 0)
        rows.emplace_back();
      rows.back().push_back(i);
    }
    return rows;
  }
  // Every column takes n / k cells and the first n % k one more.
  int per = n / k, extra = n % k;
  int nrows = per + (extra ? 1 : 0);
  for (int r = 0; r < nrows; ++r) {
    rows.emplace_back();
    for (int c = 0; c < k; ++c)
      if (r < per + (c < extra ? 1 : 0))
        rows.back().push_back(c * per + std::min(c, extra) + r);
  }
  return rows;
}

// ---- the ls command ----

namespace {

lsOpts_t lsOpts;

const char *const lsUsageText[] = {
    "Usage: ls [options] [path ...]",
    "  -a  list names beginning with '.'",
    "  -c  sort by time of last change (deferred)",
    "  -d  list a directory as an entry, not its contents",
    "  -l  long form",
    "  -p  mark directories (deferred)",
    "  -r  reverse the order of names (deferred)",
    "  -s  with -1: a size column before each path",
    "  -u  sort by time of last access (deferred)",
    "  -x  names across the lines (deferred)",
    "  -A  long form with each object's annotation",
    "  -C  names down the columns",
    "  -D  long form with the full date and time",
    "  -F  mark object types (deferred)",
    "  -H  a heading before a long listing",
    "  -O  directories listed unordered",
    "  -P  tape-position form",
    "  -R  list subdirectories recursively",
    "  -S  long form with sizes for people",
    "  -T  long form with the time w (written), r (read), c (created) or m (metadata)",
    "  -U  print QUOR-specific information",
    "  -V  as -U, with the volume table of the first tape level",
    "  -X  as -U, with the volume table of every level",
    "  -1  one path per line",
};

void lsUsage()
{
  for (const char *line : lsUsageText)
    fprintf(listF, "%s\n", line);
}

// The root already ends in a slash, so "a" in "/" becomes "/a" and not "//a".
std::string joinPath(const std::string &dir, const char *name)
{
  return dir == "/" ? "/" + std::string(name) : dir + "/" + name;
}

int perLineFor(int width)
{
  if (lsOpts.onePerLine || lsLong(lsOpts))
    return 1;
  int cols = keyset ? keyset->cols_per_line : 80;
  // The 2 is the gap printed after each cell: names 18 wide on 80 columns give 80 / 20, or 4 to a
  // line. A name wider than the screen would give 0, which is raised to 1 because callers need at
  // least one cell per line.
  int n = cols / (width + 2);
  return n < 1 ? 1 : n;
}

// The target of a link for a one-per-line listing; false ends the listing.
bool showLinkTarget(const char *path, const char *routine)
{
  std::string target;
  if (readLinkText(path, &target, routine) < 0)
    return false;
  fprintf(listF, "@ -> %s", core_NameText(target).c_str());
  return true;
}

// A failed request is reported and the column left out, but the path is still printed after it. A
// link that cannot be read, by contrast, ends the listing.
void sizeColumn(const char *path, const char *routine)
{
  quor_Attrs_t a;
  int rc = ozu_EioRetry([&] { return quor_GetListAttrs(path, &a); });
  if (rc < 0) {
    storageError(rc, routine, path, OZU_EX_STORAGE);
    return;
  }
  if (lsOpts.humanSize) {
    char human[32];
    u64_to_decflt(a.DataLength, 0, human);
    fprintf(listF, " %s ", human);
  } else {
    fprintf(listF, " %llu ", (unsigned long long)a.DataLength);
  }
}

// The caller owns the counter, so the four marks take turns within one directory and start afresh
// with the next.
void spinner(int *turn)
{
  static const char *const inprog[] = {"|", "/", "-", "\\"};
  if (progressFlag)
    ozu_ConsoleMessage(inprog[(*turn)++ % 4]);
}

}  // namespace

// The sorted names of one directory, from the cache or read from storage;
// null when there are none or it could not be read.
quorDNode *list_QUOR_Dir_Short(const char *pathIn)
{
  std::string path = pathIn;
  if (path.size() > 1 && path.back() == '/')
    path.pop_back();
  // Part of the cache key together with the path, so a list made without dot names is not given to
  // a command run with -a.
  const int allNames = lsOpts.all ? 1 : 0;
  quorDNode *cached = listCacheLookup(path.c_str(), allNames);
  if (cached) {
    if (progressFlag)
      ozu_ConsoleMessage("");
    return cached;
  }
  // Looks at the name itself and not through a link, so a link that leads to a directory is
  // refused as not being one.
  quor_stat_t st;
  int rc = ozu_EioRetry([&] { return quor_Lstat(path.c_str(), &st); });
  if (rc < 0) {
    setExitResult(OZU_EX_STORAGE, quor_perror(rc, verb, core_NameText(path).c_str(), nullptr),
                  OZU_TO_USER);
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    ozu_Report(OZU_EX_STORAGE, OZU_TO_USER, "*** Not a directory: %s", core_NameText(path).c_str());
    return nullptr;
  }
  int dirdes = ozu_EioRetry([&] { return quor_Opendir(path.c_str()); });
  if (dirdes < 0) {
    setExitResult(OZU_EX_STORAGE,
                  quor_perror(dirdes, "quor_Opendir", core_NameText(path).c_str(), nullptr),
                  OZU_TO_USER);
    return nullptr;
  }
  // Batches start small and double while they come back full, up to the
  // configured size: a small directory costs little memory, a big one few
  // requests. (A directory's link count says nothing of its entries.)
  const long maxBatch = globalDefs.maxReaddirEntries > 0 ? globalDefs.maxReaddirEntries : 1000;
  std::vector<ns_DirEntry_t> batch(size_t(std::min(maxBatch, 64L)));
  std::vector<quorDNode *> nodes;
  uint64_t offset = 0;
  uint32_t end = 0;
  int turn = 0;
  size_t taken = 0;
  bool failed = false;
  // Inside this loop failures leave by break rather than return, so the closing of dirdes below is
  // reached however the reading ends.
  while (!interrupted && !end && !failed) {
    uint64_t next = 0;
    int got = ozu_ReadAttrsWaiting(dirdes, offset, batch.data(), batch.size(), 0, &end, &next,
                                   path.c_str());
    // An interrupted wait ends the reading without an error message; the same code without an
    // interrupt is reported like other failures.
    if (got == -16 && interrupted)
      break;
    if (got < 0) {
      storageError(got, "read QUOR directory", path.c_str(), OZU_EX_IOERR);
      break;
    }
    offset = next;
    // Bounds the count by the batch, since it sizes the node block and indexes the entries.
    got = std::min(got, int(batch.size()));
    const bool full = got == int(batch.size());
    // One allocation for the nodes of a batch; its first node frees it.
    quorDNode *block = got > 0 ? static_cast<quorDNode *>(calloc(size_t(got), sizeof(quorDNode)))
                               : nullptr;
    if (got > 0 && block == nullptr) {
      ozu_Report(OZU_EX_NOMEM, OZU_TO_ALL, "out of memory listing directory `%s'",
                 core_NameText(path).c_str());
      break;
    }
    // Counts the nodes kept. Skipped names take no slot, so the kept nodes fill the block from its
    // start and block[0] is in use whenever any node is.
    int used = 0;
    for (int i = 0; i < got; ++i) {
      ns_DirEntry_t &e = batch[size_t(i)];
      e.Name[sizeof e.Name - 1] = '\0';
      if (taken % 100 == 0)
        spinner(&turn);
      // A name of more than one component would lead -R, and the paths
      // shown, out of this directory; "." and ".." stay for -a.
      if (ozu_ListedName("list_QUOR_Dir_Short", e.Name, path.c_str()) < 0)
        continue;
      if (e.Name[0] == '.' && !allNames)
        continue;
      quorDNode *n = &block[used++];
      n->nodename = strdup(e.Name);
      if (n->nodename == nullptr) {
        // Gives the slot back, so that a block whose first name could not be copied counts as
        // unused and is freed below.
        --used;
        ozu_Report(OZU_EX_NOMEM, OZU_TO_ALL, "out of memory copying QUOR nodename '%s'",
                   core_NameText(e.Name).c_str());
        failed = true;
        break;
      }
      // The object types become the file-type bits of a Unix mode, which list_dir_short tests for
      // directories (0x4000) and links (0xA000). Types not named here get 0 and are shown
      // unmarked.
      switch (e.ObjHandle.Type) {
      case 129:
      case 131: n->mode = 0x8000; break;
      case 132: n->mode = 0x4000; break;
      case 130: n->mode = 0xA000; break;
      default: n->mode = 0; break;
      }
      ++taken;
      nodes.push_back(n);
    }
    // Only the address calloc returned can be freed, and that is block[0]. Sorting moves this node
    // to some other place in the list, but the mark travels with it. A block with no kept node is
    // in no list, so it is freed at once.
    if (used > 0)
      block[0].malloced = 1;
    else
      free(block);
    // With a limit of 1000 the sizes run 64, 128, 256, 512, 1000. Growing here is harmless to the
    // nodes already made, as they hold copies of the names and do not point into batch.
    if (full && long(batch.size()) < maxBatch)
      batch.resize(size_t(std::min(maxBatch, long(batch.size()) * 2)));
  }
  if (progressFlag)
    ozu_ConsoleMessage("");
  quorDNode *list = ozu_LinkSortedDNodes(nodes);
  // Stored under the path without its trailing slash, the same form the lookup above uses.
  pushListCache(path.c_str(), allNames, list);
  rc = ozu_EioRetry([&] { return quor_Closedir(dirdes); });
  // A failed close is reported, but the names are already read, so the list is still returned.
  if (rc < 0)
    ozu_StorageError(OZU_EX_OSERR, rc, "quor_Closedir", path.c_str());
  return list;
}

// Prints one directory in sorted order and then, under -R, calls itself for each subdirectory.
void list_dir_short(const char *dirpath)
{
  std::string dir = dirpath;
  if (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  quorDNode *list = list_QUOR_Dir_Short(dir.c_str());
  // An empty or unreadable directory shows at most its heading. A list that did arrive before an
  // interrupt must still be released here.
  if (interrupted || list == nullptr) {
    if (!(lsOpts.onePerLine || lsOpts.tapePosition))
      fprintf(listF, "\r%s:\n", core_NameText(dir).c_str());
    if (list)
      ReleasequorDNodes(list);
    return;
  }
  std::vector<quorDNode *> nodes;
  size_t longest = 0;
  bool marked = false;
  for (quorDNode *n = list; n; n = n->next) {
    nodes.push_back(n);
    // Measured on the text as it will be shown, which need not be as long as the stored name.
    longest = std::max(longest, core_NameText(n->nodename).size());
    marked = marked || n->mode == 0x4000 || n->mode == 0xA000;
  }
  // One more column when some entry carries a "/" or "@", so that the longest name with its mark
  // still fits the cell.
  int width = longest == 0 ? 16 : int(longest) + (marked ? 1 : 0);
  int perLine = perLineFor(width);
  if (lsOpts.reverse)
    std::reverse(nodes.begin(), nodes.end());
  // When both are given, -C wins over -x.
  bool across = lsOpts.across && !lsOpts.columns;
  if (!(lsOpts.onePerLine || lsOpts.tapePosition))
    fprintf(listF, "\n%s:\n", core_NameText(dir).c_str());
  bool stop = false;
  for (const std::vector<int> &row : ozu_ColumnRows(int(nodes.size()), perLine, across)) {
    for (int i : row) {
      if (interrupted || stop)
        break;
      quorDNode *n = nodes[size_t(i)];
      std::string full = joinPath(dir, n->nodename);
      if (lsOpts.onePerLine) {
        // Links and directories get a fixed mark in the size column, which saves a request for
        // each of them.
        if (lsOpts.sizes) {
          if (n->mode == 0xA000)
            fprintf(listF, "l         ");
          else if (n->mode == 0x4000)
            fprintf(listF, "-         ");
          else
            sizeColumn(full.c_str(), "quor_GetListAttrs");
        }
        fprintf(listF, "%s", core_NameText(full).c_str());
        // An unreadable link ends the whole listing of this directory, and with stop set its
        // subdirectories are not entered either.
        if (n->mode == 0xA000 && !showLinkTarget(full.c_str(), "read symbolic link")) {
          stop = true;
          break;
        }
        if (n->mode == 0x4000)
          fprintf(listF, "/");
      } else if (lsLong(lsOpts)) {
        listQUORnode(full.c_str());
      } else {
        std::string cell = core_NameText(n->nodename);
        if (n->mode == 0x4000)
          cell += "/";
        else if (n->mode == 0xA000)
          cell += "@";
        fprintf(listF, "%-*s  ", width, cell.c_str());
      }
    }
    // Also ends a row that was broken off in the middle, so the next output starts on a line of
    // its own.
    fprintf(listF, "\n");
    if (interrupted || stop)
      break;
  }
  // The subdirectories are taken out before the list is let go: listing
  // them may evict this list from the cache and free it.
  std::vector<std::string> subdirs;
  if (lsOpts.recursive && !interrupted && !stop) {
    // "." and ".." can be in the list under -a, and following them would list this directory or
    // its parent again without end. The walk uses the list and not the nodes vector, so
    // subdirectories come in name order even with -r.
    for (quorDNode *n = list; n; n = n->next)
      if (n->mode == 0x4000 && strcmp(n->nodename, ".") != 0 && strcmp(n->nodename, "..") != 0)
        subdirs.push_back(joinPath(dir, n->nodename));
  }
  ReleasequorDNodes(list);
  for (const std::string &sub : subdirs) {
    if (interrupted)
      break;
    list_dir_short(sub.c_str());
  }
}

namespace {

// Prints one entry as the walk hands it over. With -1 -s the size comes from the attributes
// delivered with the entry, so no request is made for it. Without -1 the entry gets a long line,
// whether or not a long form was asked for.
int fastListEntry(ns_DirEntry_t *entry, int isdir, const char *, const char *fullPath)
{
  if (entry->Name[0] == '.' && !lsOpts.all)
    return 0;
  if (lsOpts.onePerLine) {
    if (lsOpts.sizes) {
      if (isdir)
        fprintf(listF, "-          ");
      else
        fprintf(listF, "%-17llu ", (unsigned long long)entry->Attrs.DataLength);
    }
    fprintf(listF, "%s%s\n", core_NameText(fullPath).c_str(), isdir ? "/" : "");
  } else {
    listQUORnode(fullPath);
    fprintf(listF, "\n");
  }
  return 0;
}

// Prints the heading of a directory the walk enters. The tape-position form has none, so its
// output stays one record per line.
int fastNewSubdir(const char *, const char *fullPath, ns_DirEntry_t *)
{
  if (!lsOpts.tapePosition)
    fprintf(listF, "\r%s:\n", core_NameText(fullPath).c_str());
  return 0;
}

}  // namespace

// Used for -O. Entries are printed in the order the walk delivers them; -r and the column options
// have no effect here.
void list_dir_fast(const char *path)
{
  readQUORdir(path, lsOpts.recursive ? 1 : 0, fastListEntry, fastNewSubdir, nullptr);
}

namespace {

// What globList needs to know of one match, worked out once so that measuring widths, printing
// entries and opening directories agree. It stands at the same index as its match in globv.
struct lsEntry {
  std::string base;
  std::string parent;  // directory part, empty when the name has no "/"
  bool dropped = false;
  bool hidden = false;
  bool dir = false;
  bool link = false;
};

// One entry of the wildcard result: its base name and directory, whether
// it is hidden (a dot name, unless the options keep those) and whether it
// is a directory or a link, read from the store when the result does not
// say (dropped when that fails).
lsEntry lsClassify(const globstruct_t &g, bool keepHidden)
{
  lsEntry e;
  std::string name = g.name ? g.name : "";
  e.base = baseName(name);
  size_t cut = name.rfind('/');
  // "a/b" gives the parent "a" and "/b" gives "/". globList starts a new heading when this value
  // changes.
  if (cut != std::string::npos)
    e.parent = cut == 0 ? "/" : name.substr(0, cut);
  e.dir = g.dir;
  e.link = g.symlink;
  // Hiding applies to names found by a wildcard or by reading the directory. A name typed out in
  // full has neither flag, so it is shown even when it begins with a dot.
  if ((g.statflag || g.globbed) && !keepHidden && e.base[0] == '.' && name != "/")
    e.hidden = true;
  if (!g.statflag && !g.globbed && !e.hidden) {
    quor_stat_t st;
    int rc = ozu_EioRetry([&] { return quor_Lstat(name.c_str(), &st); });
    if (rc < 0) {
      storageError(rc, "quor_Lstat", name.c_str(), OZU_EX_SOFTWARE);
      e.dropped = true;
    } else {
      e.dir = S_ISDIR(st.st_mode);
      e.link = S_ISLNK(st.st_mode);
    }
  }
  return e;
}

// The heading line of a long listing (-H).
void lsHeading()
{
  if (lsOpts.tapePosition)
    fprintf(listF, "Fields: 0:type 1:object name 2:size 3:bytes at 1st tape level 4:tape pos "
                   "5: vsn list \n        6:cos 7:family 8:subsys 9:create date 10:create "
                   "time 11:modification time\n");
  else if (lsOpts.extended || lsOpts.volumes || lsOpts.allLevels)
    fprintf(listF, "Mode     Links Owner     Group       COS       Acct   Where     Size    "
                   "Date   Time  Entry\n");
  else
    fprintf(listF, "Mode     Links Owner     Group       Size    Date   Time  Entry\n");
}

// Lists what stands in globv: expanded is 1 for names given on the command, 0 for the current
// directory of a bare ls. Widths are measured over all matches first, then the entries are
// printed, then directories are opened.
void globList(int expanded)
{
  // For names given on the command, several of the long options also keep dot names found by a
  // wildcard. A bare ls needs -a for that.
  const bool keepHidden =
      lsOpts.all || (expanded && (lsOpts.longForm || lsOpts.fullDate || lsOpts.humanSize ||
                                  lsOpts.timeChoice || lsOpts.volumes || lsOpts.allLevels));
  std::vector<lsEntry> ents(static_cast<size_t>(globInx));
  size_t widest = 0;
  bool marked = false;
  for (int i = 0; i < globInx && !interrupted; ++i) {
    lsEntry &e = ents[size_t(i)];
    e = lsClassify(globv[i], keepHidden);
    if (!e.hidden) {
      widest = std::max(widest, core_NameText(e.base).size());
      marked = marked || e.dir || e.link;
    }
  }
  bool allHidden = true;
  for (const lsEntry &e : ents)
    allHidden = allHidden && e.hidden;
  if (ents.empty() || allHidden)
    return;
  int width = int(widest) + (marked ? 1 : 0);
  int perLine = perLineFor(width);
  const bool longForm = lsLong(lsOpts);
  if (longForm && lsOpts.heading)
    lsHeading();
  // Directories named on the command are opened unless -d is given; a bare ls opens them only with
  // -R. As the test stands, -R also overrides -d.
  const bool expandDirs = (expanded && !lsOpts.dirAsEntry) || lsOpts.recursive;
  std::vector<int> order;
  for (int i = 0; i < globInx; ++i)
    order.push_back(i);
  if (lsOpts.reverse)
    std::reverse(order.begin(), order.end());
  // The first entry shown in sorted order opens its group without a blank
  // line, also under -r where it comes last.
  int firstShown = -1;
  for (int i = 0; i < globInx && firstShown < 0; ++i)
    if (!ents[size_t(i)].dropped && !ents[size_t(i)].hidden)
      firstShown = i;
  std::string prevParent;
  int inLine = 0;
  bool stop = false;
  for (int i : order) {
    if (interrupted || stop)
      break;
    lsEntry &e = ents[size_t(i)];
    // A directory named on the command and about to be opened is not shown as an entry as well. In
    // a bare ls -R it appears both among the entries and later with its contents.
    if (e.dropped || e.hidden || (expanded && expandDirs && e.dir))
      continue;
    const char *full = globv[i].name;
    if (lsOpts.onePerLine) {
      if (lsOpts.sizes) {
        if (e.dir)
          fprintf(listF, "-         ");
        else if (e.link)
          fprintf(listF, "l         ");
        else
          sizeColumn(full, verb);
      }
      fprintf(listF, "%s", core_NameText(full).c_str());
      if (e.link && !showLinkTarget(full, "quor_Readlink")) {
        fprintf(listF, "\n");
        stop = true;
        break;
      }
      if (e.dir)
        fprintf(listF, "/");
      fprintf(listF, "\n");
      continue;
    }
    // Matches from several directories are grouped, each under its directory's name. A line still
    // being filled is ended first, so that the heading does not land beside cells of the group
    // before.
    if (!e.parent.empty() && e.parent != prevParent) {
      if (inLine) {
        fprintf(listF, "\n");
        inLine = 0;
      }
      if (i != firstShown)
        fprintf(listF, "\n");
      if (!lsOpts.tapePosition)
        fprintf(listF, "%s:\n", core_NameText(e.parent).c_str());
      prevParent = e.parent;
    }
    if (longForm) {
      listQUORnode(full);
    } else {
      std::string cell = core_NameText(e.base) + (e.link ? "@" : (e.dir ? "/" : ""));
      fprintf(listF, "%-*s  ", width, cell.c_str());
    }
    // perLine is 1 for long forms, so this adds the newline that listQUORnode leaves out.
    if (++inLine >= perLine) {
      fprintf(listF, "\n");
      inLine = 0;
    }
  }
  if (inLine)
    fprintf(listF, "\n");
  if (interrupted || !expandDirs || stop)
    return;
  // A second pass in match order, so -r does not change the order in which directories are opened.
  // Their contents follow only after the other entries are all printed.
  for (int i = 0; i < globInx && !interrupted; ++i) {
    const lsEntry &e = ents[size_t(i)];
    if (!e.dir || e.dropped || e.hidden)
      continue;
    if (lsOpts.unordered)
      list_dir_fast(globv[i].name);
    else
      list_dir_short(globv[i].name);
  }
}

// -L: the storage level of the tape-position form; outside 0 to 4 the
// command ends.
int takeLevel(lsOpts_t *o, int, const char *arg)
{
  char *stopAt = nullptr;
  long level = strtol(arg, &stopAt, 10);
  // "3x" fails because strtol stops at the x, and empty text because nothing was converted. A
  // number too big for long comes back as its limit and fails the range test.
  if (*arg == '\0' || *stopAt != '\0' || level < 0 || level > 4) {
    ozu_Report(OZU_EX_OK, OZU_TO_ALL,
               "*** Bad option '%s' for -L parameter (must be between 0 and %d)", arg, 4);
    return -1;
  }
  ls_P_level = int(level);
  // Needed beside the number, since -L 0 and no -L both leave ls_P_level at 0 but select the level
  // differently.
  o->level = true;
  return 0;
}

// -T: the time a long line shows; another value is ignored, and the
// listing is long with the time it shows without -T.
int takeTime(lsOpts_t *o, int, const char *arg)
{
  static const struct {
    char letter;
    LS_TIME_DISPLAY_TYPE t;
  } kinds[] = {{'w', TIME_LAST_WRITTEN},
               {'r', TIME_LAST_READ},
               {'c', TIME_CREATED},
               {'m', TIME_METADATA_UPDATED}};
  // The value must be a single letter: "rw" matches no row, because its second character is not
  // the end of the text.
  for (const auto &k : kinds)
    if (arg[0] == k.letter && arg[1] == '\0') {
      lstype_Flag = k.t;
      o->timeChoice = true;
      return 0;
    }
  fprintf(listF, "Bad option '%s' for -T ignored (must be w,r,c or m)\n", arg);
  o->longForm = true;
  return 0;
}

// Each row with a member pointer switches on that flag. L and T take a word and name a handler
// instead, since their value must be checked and they set a global besides the option set.
const ozu_optdecl_t<lsOpts_t> lsRows[] = {
    {"a", nullptr, OZU_ARG_NONE, &lsOpts_t::all, nullptr, nullptr},
    {"d", nullptr, OZU_ARG_NONE, &lsOpts_t::dirAsEntry, nullptr, nullptr},
    {"l", nullptr, OZU_ARG_NONE, &lsOpts_t::longForm, nullptr, nullptr},
    {"r", nullptr, OZU_ARG_NONE, &lsOpts_t::reverse, nullptr, nullptr},
    {"s", nullptr, OZU_ARG_NONE, &lsOpts_t::sizes, nullptr, nullptr},
    {"x", nullptr, OZU_ARG_NONE, &lsOpts_t::across, nullptr, nullptr},
    {"A", nullptr, OZU_ARG_NONE, &lsOpts_t::annotation, nullptr, nullptr},
    {"C", nullptr, OZU_ARG_NONE, &lsOpts_t::columns, nullptr, nullptr},
    {"D", nullptr, OZU_ARG_NONE, &lsOpts_t::fullDate, nullptr, nullptr},
    {"H", nullptr, OZU_ARG_NONE, &lsOpts_t::heading, nullptr, nullptr},
    {"O", nullptr, OZU_ARG_NONE, &lsOpts_t::unordered, nullptr, nullptr},
    {"P", nullptr, OZU_ARG_NONE, &lsOpts_t::tapePosition, nullptr, nullptr},
    {"R", nullptr, OZU_ARG_NONE, &lsOpts_t::recursive, nullptr, nullptr},
    {"S", nullptr, OZU_ARG_NONE, &lsOpts_t::humanSize, nullptr, nullptr},
    {"U", nullptr, OZU_ARG_NONE, &lsOpts_t::extended, nullptr, nullptr},
    {"V", nullptr, OZU_ARG_NONE, &lsOpts_t::volumes, nullptr, nullptr},
    {"X", nullptr, OZU_ARG_NONE, &lsOpts_t::allLevels, nullptr, nullptr},
    {"1", nullptr, OZU_ARG_NONE, &lsOpts_t::onePerLine, nullptr, nullptr},
    {"cpuF", nullptr, OZU_ARG_NONE, nullptr, nullptr, nullptr},  // accepted, no effect
    {"L", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeLevel},
    {"T", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeTime},
};

// A long line is written in several pieces, and the listing's stream is by
// default standard error, which writes each at once (six writes a line).
// While a listing runs the stream collects them into blocks instead:
// whatever else goes to it meanwhile (an error, a progress mark, which
// flushes) lands in its place, and the rest goes out before the prompt.
// The C library writes out what the stream holds before its buffer changes.
struct listingBlocks {
  bool on;
  // Takes effect only when the listing goes to standard error and that stream is unbuffered. An
  // object made while another is active finds the large buffer in place and stays off, so its end
  // does not undo the outer one.
  listingBlocks() : on(listF == stderr && __fbufsize(stderr) <= 1)
  {
    // Static because the stream goes on using this memory after the constructor returns, and so
    // that 16 KB do not go on the stack.
    QUOR_LARGE_ZEROED static char block[16384];
    if (on)
      setvbuf(stderr, block, _IOFBF, sizeof block);
  }
  ~listingBlocks()
  {
    if (on)
      setvbuf(stderr, nullptr, _IONBF, 0);
  }
  // A copy would carry the same flag, and its destructor would switch buffering off while the
  // listing still runs.
  listingBlocks(const listingBlocks &) = delete;
  listingBlocks &operator=(const listingBlocks &) = delete;
};

}  // namespace

int ozu_ListCommand(char *cc, int cclen)
{
  // Declared before cmd, so it is destroyed after it, and anything cmd still writes while being
  // cleaned up goes through the same buffer.
  listingBlocks blocks;
  ozu_cmd_t cmd(cc, cclen);
  // Must come before the options are parsed, because takeLevel writes to it directly.
  ls_P_level = 0;
  lsOpts = lsOpts_t();
  bool end =
      ozu_CmdOptions(&cmd, lsRows, {OZU_BAD_USAGE, OZU_BAD_SKIP, lsUsage, false}, &lsOpts) < 0;
  const bool usageShown = cmd.usageShown;
  std::vector<std::string> hereDoc;
  if (!end && ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    end = true;
  if (!end && ns_HereDocNames(&cmd, &hereDoc) < 0)
    end = true;
  // listQUORnode reads this copy, so it has to be made after parsing and before the first name is
  // listed.
  ls_line_opts = lsOpts;
  if (!end) {
    bool anyPath = false;
    for (char *word; (word = ozu_CmdNextName(&cmd)) != nullptr;) {
      // Set before the name is expanded, so a command whose names all fail does not fall back to
      // listing the current directory.
      anyPath = true;
      char path[OZU_CMD_PATHLEN];
      // A name that cannot be expanded is skipped and the next one tried, while a negative result
      // from the wildcard step ends the loop.
      if (ozu_CmdExpandPath(&cmd, word, path) < 0)
        continue;
      int n = ozu_CmdGlob(&cmd, path, 1);
      if (n < 0)
        break;
      if (n > 0)
        globList(1);
      ozu_CmdGlobDone(&cmd);
    }
    if (!anyPath && !usageShown && !interrupted) {
      const char *cwd = getcwdQUOR(0);
      matchAllQUORdir(cwd && *cwd ? cwd : "/");
      // Marks the types in globv as already known, which spares lsClassify a request for each
      // entry and lets it hide dot names.
      for (int i = 0; i < globInx; ++i)
        globv[i].statflag = 1;
      globList(0);
      ozu_GlobCleanup();
    }
  }
  // The long-line code is shared with find -ls, so these globals go back to their defaults before
  // the command returns.
  ls_line_opts = lsOpts_t();
  lsOpts = lsOpts_t();
  lstype_Flag = TIME_LAST_WRITTEN;
  return 1;
}
