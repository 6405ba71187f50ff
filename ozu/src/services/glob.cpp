// Wildcard expansion into globv: literal fronts onto a work path, one
// directory read per wildcard component, descents into matched
// directories, brace alternatives.
#include "ozu_glob.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ozu_context.h"
#include "ozu_log.h"
#include "core_match.h"
#include "ozu_misc.h"
#include "core_nametext.h"
#include "ozu_paths.h"
#include "ozu_walk.h"
#include "ozurc.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "quor_program.h"

// Turns a pattern into entries of globv. ozu_Glob strips one level of backslashes and calls
// expand, which copies literal text onto wpath and, at the first wildcard, hands the pattern from
// that component on to the brace expander or to the directory reader for this kind of path. The
// readers add matching names through addname; a pattern with further components comes back through
// descend, which lengthens wpath and calls expand again. These steps share wpath, pattype,
// localRunmode and the globv counters, so one expansion has to finish before another starts.
globstruct_t *globv = nullptr;
// Counts the entries in use, while maxGlobCount counts those allocated. Entries below globInx own
// their name as a heap string.
int globInx = 0;
int maxGlobCount = 0;

namespace {

const size_t kWpathMax = 4094;
const size_t kRemotePathMax = 4095;  // what the lfx calls accept
int pattype = 0;
// Storage names live on the gateway's own file system (server run mode 2).
bool localRunmode = false;
// The path expanded so far. A function that lengthens it notes the old size and cuts back to it
// before returning, so that sibling matches start from the same front.
std::string wpath;

struct nodeInfo {
  int type;  // S_IFDIR, S_IFLNK, S_IFREG, 0 other, -1 not known yet
  uint32_t uid, gid;
};

void expand(const std::string &pattern);

// Fills info through the stat call that suits pattype and localRunmode. On failure the result is
// negative and info stays as the caller set it; follow decides whether a link or its target is
// described.
int statTarget(const std::string &path, nodeInfo *info, bool follow)
{
  if (pattype == 0) {
    struct stat st;
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0)
      return -1;
    info->type = int(st.st_mode & S_IFMT);
    info->uid = st.st_uid;
    info->gid = st.st_gid;
    return 0;
  }
  if (localRunmode) {
    struct stat64 st;
    int rc = follow ? ozugw_LfxStat(path.c_str(), &st) : ozugw_LfxLstat(path.c_str(), &st);
    if (rc < 0)
      return rc;
    info->type = int(st.st_mode & S_IFMT);
    info->uid = st.st_uid;
    info->gid = st.st_gid;
    return 0;
  }
  quor_stat_t st;
  int rc = ozu_EioRetry(
      [&] { return follow ? quor_Stat(path.c_str(), &st) : quor_Lstat(path.c_str(), &st); });
  if (rc < 0)
    return rc;
  info->type = int(st.st_mode & S_IFMT);
  info->uid = st.st_uid;
  info->gid = st.st_gid;
  return 0;
}

void addname(const std::string &pth1, const char *pth2, int nodetype, uint32_t uid, uint32_t gid)
{
  // realloc may move the array, so code that calls addname has to keep an index into globv rather
  // than a pointer to an entry.
  if (globInx >= maxGlobCount) {
    int grown = maxGlobCount + 500;
    auto *nv = static_cast<globstruct_t *>(realloc(globv, sizeof(globstruct_t) * size_t(grown)));
    if (nv == nullptr) {
      ozu_Report(OZU_EX_NOMEM, OZU_TO_ALL,
                 "*** addname: realloc error expanding <globv> to %d entries", grown);
      exit(OZU_EX_LOGIN);
    }
    globv = nv;
    maxGlobCount = grown;
  }
  std::string name = pth1 + pth2;
  char *copy = strdup(name.c_str());
  if (copy == nullptr) {
    ozu_Report(OZU_EX_NOMEM, OZU_TO_ALL, "*** (addname) out of memory adding %s%s, aborting",
               pth1.c_str(), pth2);
    exit(OZU_EX_LOGIN);
  }
  globstruct_t &g = globv[globInx];
  memset(&g, 0, sizeof g);
  g.name = copy;
  g.globbed = globbed ? 1 : 0;
  bool statFailed = false;
  // A type of -1 asks for a stat here, without following a link. If that fails outside a local
  // wildcard, the entry is still added, with both dir and symlink clear.
  if (nodetype == -1) {
    nodeInfo info{-1, uid, gid};
    if (statTarget(name, &info, false) == 0) {
      nodetype = info.type;
      uid = info.uid;
      gid = info.gid;
    } else {
      statFailed = true;
    }
  }
  g.dir = nodetype == S_IFDIR;
  g.symlink = nodetype == S_IFLNK;
  g.uid = uid;
  g.gid = gid;
  // Devices, FIFOs and sockets never come out of local wildcards.
  if (globbed && pattype == 0 &&
      (statFailed || !(nodetype == S_IFREG || nodetype == S_IFDIR || nodetype == S_IFLNK))) {
    // globInx has not moved yet, so the slot stays unused and the next name overwrites it.
    free(copy);
    g.name = nullptr;
    return;
  }
  if (debug >= 2)
    fprintf(ttyOut, "%s: adding [%s], <globbed>=%d \n", "addname", copy, int(g.globbed));
  ++globInx;
}

// The rest of a pattern behind a matched directory entry.
void descend(const char *entryName, const char *rest)
{
  size_t mark = wpath.size();
  wpath += entryName;
  wpath += '/';
  nodeInfo info{-1, 0, 0};
  // The stat follows links, so a link to a directory is entered like the directory itself.
  // Anything else, or a path over the limit, is passed over without a message.
  if (wpath.size() <= kWpathMax && statTarget(wpath, &info, true) == 0 && info.type == S_IFDIR) {
    // With the entry "ab" and the rest "x*", wpath ends in "ab/" and expand goes on with "x*". An
    // empty rest means that the pattern ended at the slash, so the directory itself is added,
    // trailing slash included.
    if (rest != nullptr && rest[0] != '\0')
      expand(rest);
    else
      addname(wpath, "", S_IFDIR, info.uid, info.gid);
  }
  wpath.resize(mark);
}

bool isWildcard(const std::string &p, size_t i)
{
  char c = p[i];
  if (c == '*' || c == '?' || c == '{')
    return true;
  if (c != '[')
    return false;
  // A bracket counts only if an unquoted ']' follows: "a[1]" holds a wildcard, while "a[1" and
  // "a[1\]" are taken literally.
  for (size_t j = i + 1; j < p.size(); ++j) {
    if (p[j] == '\\') {
      ++j;
      continue;
    }
    if (p[j] == ']')
      return true;
  }
  return false;
}

// A listed name that matched is taken when it is one component: "." and
// ".." never are, and a name with a "/" (or none) is reported and
// skipped. Expanded, they would lead outside the directory read.
bool takeMatch(const char *caller, const char *name, const std::string &dir)
{
  return ozu_ListedName(caller, name, dir.c_str()) > 0;
}

// The trace of a listed name taken into the results, with the type it
// is added as.
void traceAdding(const std::string &dir, const char *node, int nodetype)
{
  if (debug < 2)
    return;
  const char *kind = nodetype == S_IFREG   ? "regular file"
                     : nodetype == S_IFDIR ? "directory"
                     : nodetype == S_IFLNK ? "symlink"
                                           : "unknown";
  fprintf(errFile, "Adding working path=%s, node=%s type=%d (%s)\n", core_NameText(dir).c_str(),
          core_NameText(node).c_str(), nodetype, kind);
}

void matchLocalDir(const std::string &sub)
{
  std::string dir = wpath.empty() ? "." : wpath;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    if (!globbed)
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Error trying to read directory %s", core_NameText(dir).c_str());
    return;
  }
  // The names are gathered and the directory closed before any matching, because a match can
  // descend and open further directories.
  std::vector<std::string> names;
  while (struct dirent *e = readdir(d))
    if (e->d_ino != 0 && e->d_name[0] != '\0')
      names.push_back(e->d_name);
  closedir(d);
  for (const std::string &n : names) {
    if (!match(n.c_str(), sub.c_str()))
      continue;
    struct stat st;
    // Built from wpath and not from dir, so names found in the current directory carry no "./" in
    // front. A name that vanished since the listing fails lstat and is dropped.
    std::string full = wpath + n;
    if (lstat(full.c_str(), &st) == 0)
      addname(wpath, n.c_str(), int(st.st_mode & S_IFMT), st.st_uid, st.st_gid);
  }
}

void matchQUORdir(const std::string &sub)
{
  // An empty work path is read as the directory makeQUORpath gives, but results are still built on
  // wpath and so stay relative.
  std::string dir = wpath.empty() ? std::string(makeQUORpath(0, "")) : wpath;
  if (wpath.empty() && debug >= 2)
    fprintf(errFile, "/debug/ %s:- pattern='%s' search dir='%s'\n", "matchQUORdir", sub.c_str(),
            dir.c_str());
  quor_Attrs_t attrs;
  int rc = ozu_EioRetry([&] { return quor_GetListAttrs(dir.c_str(), &attrs); });
  if (rc < 0) {
    if (!globbed)
      ozu_StorageError(OZU_EX_USAGE, rc, "quor_GetListAttrs (matchQUORdir)", dir.c_str());
    return;
  }
  int dirdes = ozu_EioRetry([&] { return quor_Opendir(dir.c_str()); });
  if (dirdes < 0) {
    if (!globbed)
      ozu_StorageError(OZU_EX_SOFTWARE, dirdes, "quor_Opendir", dir.c_str());
    return;
  }
  // The batch has room for the entries counted plus one, capped by maxReaddirEntries and never
  // below 1. With 40 entries that is 41; under a cap of 30 it is 30, and the loop fetches the
  // remainder in later reads.
  long n = long(attrs.EntryCount) + 1;
  if (n > globalDefs.maxReaddirEntries)
    n = globalDefs.maxReaddirEntries;
  if (n < 1)
    n = 1;
  std::vector<ns_DirEntry_t> batch(static_cast<size_t>(n));
  std::vector<std::string> subdirs;
  std::vector<std::pair<uint32_t, uint32_t>> subdirIds;
  uint64_t offset = 0;
  uint32_t end = 0;
  bool busyShown = false;
  while (!end) {
    uint64_t next = 0;
    int got = ozu_EioRetry([&] {
      return quor_ReadAttrs(dirdes, offset, uint32_t(sizeof(ns_DirEntry_t) * batch.size()), 1,
                            &end, &next, batch.data());
    });
    // offset has not been advanced at this point, so the next round asks for the same batch again.
    if (got == -16) {
      // Busy for as long as it takes, but an interrupt ends the wait.
      if (interrupted)
        break;
      const std::string msg = "[directory " + core_NameText(dir) + " busy...waiting]";
      ozu_ConsoleMessage(msg.c_str());
      busyShown = true;
      end = 0;
      ozugw_ThreadSleep(1, 0);
      continue;
    }
    if (busyShown) {
      ozu_ConsoleMessage("");
      busyShown = false;
    }
    // A failed read ends the loop with names from earlier batches already added; those stay in the
    // results.
    if (got < 0) {
      ozu_StorageError(OZU_EX_STORAGE, got, "quor_ReadAttrs", dir.c_str());
      break;
    }
    offset = next;
    for (int i = 0; i < got && i < int(batch.size()); ++i) {
      ns_DirEntry_t &e = batch[size_t(i)];
      // Ends the name inside its field even when the text fills it, since the string functions
      // below rely on the terminator.
      e.Name[sizeof e.Name - 1] = '\0';
      int type = e.ObjHandle.Type;
      if (type == 132 || type == 133) {
        if (debug >= 2)
          fprintf(errFile, "%s: found directory or junction: '%s' - caching for 2nd pass\n",
                  "matchQUORdir", e.Name);
        subdirs.push_back(e.Name);
        // Kept in step with subdirs: index i in both lists belongs to the same directory.
        subdirIds.push_back({e.Attrs.UID, e.Attrs.GID});
        continue;
      }
      if (debug >= 2)
        fprintf(errFile, "matchQUORdir: matching '%s' and pattern '%s'\n",
                core_NameText(e.Name).c_str(), sub.c_str());
      if (match(e.Name, sub.c_str()) && takeMatch("matchQUORdir", e.Name, dir)) {
        const int nodetype = type == 130 ? S_IFLNK : S_IFREG;
        traceAdding(wpath, e.Name, nodetype);
        addname(wpath, e.Name, nodetype, e.Attrs.UID, e.Attrs.GID);
      }
    }
  }
  // Subdirectories are matched only after the directory is closed, so a
  // descent never holds two directories of one level open.
  rc = ozu_EioRetry([&] { return quor_Closedir(dirdes); });
  if (rc < 0)
    ozu_StorageError(OZU_EX_STORAGE, rc, "quor_Closedir", dir.c_str());
  if (!end)
    return;  // a read that failed or was interrupted matches no directory
  for (size_t i = 0; i < subdirs.size(); ++i) {
    if (debug >= 2)
      fprintf(errFile, "%s: matching directory name '%s' and pattern '%s'\n", "matchQUORdir",
              subdirs[i].c_str(), sub.c_str());
    // For a pattern with further components, match can reach descend and from there this function
    // again, one level deeper.
    if (match(subdirs[i].c_str(), sub.c_str()) && takeMatch("matchQUORdir", subdirs[i].c_str(), dir))
      addname(wpath, subdirs[i].c_str(), S_IFDIR, subdirIds[i].first, subdirIds[i].second);
  }
}

// The directory of the work path on the gateway's own file system.
void matchRemoteDir(const std::string &sub)
{
  std::string dir = wpath.empty() ? std::string(makeQUORpath(0, "")) : wpath;
  if (debug >= 2)
    fprintf(errFile, "/debug/ %s: pattern='%s' search dir='%s'\n", "matchRemoteDir", sub.c_str(),
            dir.c_str());
  struct stat64 st;
  int rc = ozugw_LfxLstat(dir.c_str(), &st);
  if (rc < 0) {
    if (!globbed)
      ozu_StorageError(OZU_EX_USAGE, rc, "ozugw_LfxLstat (matchRemoteDir)", dir.c_str());
    return;
  }
  int dirdes = ozugw_LfxOpendir(dir.c_str());
  if (dirdes < 0) {
    if (!globbed)
      ozu_StorageError(OZU_EX_SOFTWARE, dirdes, "ozugw_LfxOpendir", dir.c_str());
    return;
  }
  // No entry count is asked for here, so the batch size is simply the configured maximum, or 1 if
  // that is not positive.
  int n = globalDefs.maxReaddirEntries > 0 ? globalDefs.maxReaddirEntries : 1;
  std::vector<ozu_lfx_attrs_t> batch(static_cast<size_t>(n));
  int end = 0;
  while (!end && !interrupted) {
    int got = ozugw_LfxReadattrs(dirdes, n, &end, batch.data());
    if (got < 0) {
      ozu_StorageError(OZU_EX_STORAGE, got, "ozugw_LfxReadattrs", dir.c_str());
      break;
    }
    for (int i = 0; i < got && i < n; ++i) {
      ozu_lfx_attrs_t &e = batch[size_t(i)];
      e.Filename[sizeof e.Filename - 1] = '\0';
      if (debug >= 2)
        fprintf(errFile, "%s: matching '%s' and pattern '%s'\n", "matchRemoteDir", e.Filename,
                sub.c_str());
      if (!match(e.Filename, sub.c_str()) || !takeMatch("matchRemoteDir", e.Filename, dir))
        continue;
      // A joined path that is too long is reported and skipped, and the other entries of the batch
      // are still tried.
      if (wpath.size() + strlen(e.Filename) > kRemotePathMax) {
        std::string whole = wpath + e.Filename;
        ozu_StorageError(OZU_EX_USAGE, -86, "matchRemoteDir", whole.c_str());
        continue;
      }
      struct stat64 es;
      memset(&es, 0, sizeof es);
      // The listing already carries the attributes, so type and owner are converted from it
      // without a stat for each name.
      ozugw_LfxStatToStat(&e.LfxAttrs, &es);
      traceAdding(wpath, e.Filename, int(es.st_mode & S_IFMT));
      addname(wpath, e.Filename, int(es.st_mode & S_IFMT), es.st_uid, es.st_gid);
    }
  }
  rc = ozugw_LfxClosedir(dirdes);
  if (rc < 0)
    ozu_StorageError(OZU_EX_STORAGE, rc, "ozugw_LfxClosedir", dir.c_str());
}

// Receives the alternatives from core_BraceExpand. Restoring wpath gives each alternative the same
// directory front as the one before it.
int expandAlternative(const char *alternative, void *)
{
  size_t mark = wpath.size();
  expand(alternative);
  wpath.resize(mark);
  return 0;
}

void expand(const std::string &pattern)
{
  if (debug >= 2)
    fprintf(errFile, "<Expand> called for pattern='%s', pattype = %s\n", pattern.c_str(),
            pattype ? "QUOR-pathname" : "Local-file-pathname");
  size_t mark = wpath.size();
  // Both marks follow the last slash, one in wpath and one in the pattern. For "src/a*.c" and an
  // empty wpath the loop copies "src/a" and stops at the '*' with both marks at 4. The reader then
  // gets "a*.c" and wpath is cut back to "src/", since the wildcard applies to the whole name.
  size_t componentStart = mark;
  size_t patComponent = 0;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    // With globFlag off nothing counts as a wildcard or a quote, and the pattern is taken as a
    // plain name.
    if (globFlag && isWildcard(pattern, i))
      break;
    char c = pattern[i];
    // A quoted character goes onto the path without its backslash and is not tested as a wildcard.
    // A backslash at the very end has nothing to quote and is kept.
    if (globFlag && c == '\\' && i + 1 < pattern.size())
      c = pattern[++i];
    if (wpath.size() >= kWpathMax) {
      // Never cut: a cut path names something else.
      ozu_StorageError(OZU_EX_USAGE, -86, "ozu_Glob", pattern.c_str());
      wpath.resize(mark);
      return;
    }
    wpath += c;
    if (c == '/' && pattern[i] == '/') {
      componentStart = wpath.size();
      patComponent = i + 1;
    }
  }
  if (i >= pattern.size()) {
    // While globbed is 0 a plain name is added even if nothing exists under it, and addname finds
    // its type. Once globbed is set, the name has to exist.
    if (!globbed) {
      addname(wpath, "", -1, 0, 0);
    } else {
      // The name's own type, as a match listed from its directory has: a
      // link to a directory is not a directory to descend into.
      nodeInfo info{-1, 0, 0};
      if (statTarget(wpath, &info, false) == 0)
        addname(wpath, "", info.type, info.uid, info.gid);
    }
    wpath.resize(mark);
    return;
  }
  // The sub-pattern starts at the wildcard's component.
  size_t subStart = patComponent;
  std::string sub = pattern.substr(subStart);
  wpath.resize(componentStart);
  // Braces are expanded here only when '{' is the first wildcard. In "*{a,b}" the '*' comes first,
  // so the directory reader gets the whole text, braces included.
  if (pattern[i] == '{') {
    core_BraceExpand(sub.c_str(), expandAlternative, nullptr);
  } else if (pattype == 0) {
    matchLocalDir(sub);
  } else if (localRunmode) {
    matchRemoteDir(sub);
  } else {
    matchQUORdir(sub);
  }
  wpath.resize(mark);
}

// Orders by byte value, so "B" comes before "a". The names must not be null.
int sortnames(const globstruct_t &a, const globstruct_t &b)
{
  return strcmp(a.name, b.name) < 0;
}

int collectedBefore = 0;

void matchAllCallback(ns_DirEntry_t *entry, const char *base)
{
  int type = entry->Attrs.Type;
  int t = type == 132 ? S_IFDIR : (type == 130 ? S_IFLNK : S_IFREG);
  if (debug >= 2)
    fprintf(errFile, "matchAllQUORdir: adding path=%s, type=%s\n", entry->Name,
            t == S_IFDIR ? "directory" : (t == S_IFLNK ? "symlink" : "regular file"));
  addname(base, entry->Name, t, entry->Attrs.UID, entry->Attrs.GID);
}

// The directory prefix for matchAllEntry, which puts it in front of the entry names;
// matchAllQUORdir sets it before the read starts.
std::string matchAllBase;

int matchAllEntry(ns_DirEntry_t *entry, int, const char *, const char *)
{
  matchAllCallback(entry, matchAllBase.c_str());
  return 0;
}

}  // namespace

// Makes room for 1000 entries, which addname extends by 500 at a time. It overwrites globv without
// freeing it, so ozu_Glob calls it only while globv is null.
int ozu_GlobAllocate(void)
{
  // Entries are cleared as they are filled: a shell that expands no
  // wildcard touches none of its 48 KB.
  globv = static_cast<globstruct_t *>(malloc(1000 * sizeof(globstruct_t)));
  if (globv == nullptr)
    return -1;
  maxGlobCount = 1000;
  globInx = 0;
  globbed = 0;
  return 0;
}

// Empties the list by its count alone and frees no names; ozu_GlobCleanup is the function that
// releases them.
void ozu_GlobInit(void)
{
  globInx = 0;
  globbed = 0;
}

// Appends to what globv already holds and returns 0 whether or not anything matched, so a caller
// compares globInx before and after. The pattern must not be null.
int ozu_Glob(const char *pattern, int, int pathtype)
{
  if (globv == nullptr && ozu_GlobAllocate() < 0)
    return 0;
  pattype = pathtype ? 1 : 0;
  localRunmode = keyset && keyset->curContext && keyset->curContext->siteInfo.server_runmode == 2;
  if (debug >= 2)
    fprintf(errFile, "Globbing '%s', type = %d\n", pattern, pathtype);
  // Both hooks are set on each call, before any matching, so that the matcher comes back to
  // descend and its errors are reported.
  core_matchDescent = descend;
  core_matchError = [](const char *message, int code) {
    ozu_Report(code, OZU_TO_ALL, "%s", message);
  };
  // A backslash drops itself and keeps the next character as it is; only
  // a doubled one reaches the matcher as a quoting backslash.
  if (strlen(pattern) > 8191) {
    // Never cut: a cut pattern names something else.
    ozu_StorageError(OZU_EX_USAGE, -86, "ozu_Glob", pattern);
    return 0;
  }
  std::string copy;
  // The text a\*b becomes a*b, still a wildcard, while a\\*b becomes a\*b, whose star expand then
  // takes literally. A single backslash at the end is dropped.
  for (const char *p = pattern; *p; ++p) {
    if (*p == '\\') {
      if (p[1] == '\0')
        break;
      copy += *++p;
      continue;
    }
    copy += *p;
  }
  collectedBefore = globInx;
  wpath.clear();
  globbed = 0;
  expand(copy);
  if (globInx == collectedBefore) {
    ozu_Report(OZU_EX_OK, OZU_TO_USER, "*** Warning: No matching names located for '%s'",
               core_NameText(pattern).c_str());
  }
  if (debug >= 2) {
    fprintf(errFile, "...glob count after call: %d\n", globInx);
    for (int i = 0; i < globInx; ++i)
      fprintf(errFile, "      [%s]\n", globv[i].name);
  }
  return 0;
}

// Sorts the whole list, including entries left from earlier ozu_Glob calls, and returns their
// number.
int globSort(void)
{
  if (globInx > 0)
    std::sort(globv, globv + globInx, sortnames);
  return globInx;
}

// Frees the names but keeps the array, so the next ozu_Glob fills it again without allocating.
void ozu_GlobCleanup(void)
{
  for (int i = 0; i < globInx; ++i) {
    free(globv[i].name);
    globv[i].name = nullptr;
  }
  globInx = 0;
}

int expandSingleNodeDir(const char *dirstring, char **resstring)
{
  *resstring = nullptr;
  if (debug >= 2)
    fprintf(errFile, "expandSingleNodeDir: expanding '%s'\n", dirstring);
  char buf[4096];
  // A negative result is passed on as the error, 0 leaves the caller's text in use, and a positive
  // one means that buf holds the expanded path.
  int rc = expandQUORpath(dirstring, buf, sizeof buf);
  if (rc < 0)
    return rc;
  const char *path = dirstring;
  if (rc > 0) {
    path = buf;
    if (debug >= 2)
      fprintf(errFile, "expandSingleNodeDir...Expanded '%s' to '%s'\n", dirstring, buf);
  }
  // Remembered as an index because ozu_Glob may reallocate globv. Entries below it belong to
  // earlier calls and are left alone.
  int before = globInx;
  ozu_Glob(path, -1, 1);
  int added = globInx - before;
  int result = -1;
  // Exactly one result counts as success. A path without wildcards also gives one entry, whether
  // or not it exists, so success does not prove that the directory is there.
  if (added == 1) {
    *resstring = globv[before].name;
    // The string now belongs to the caller, who has to free it; clearing the entry keeps the loop
    // below from releasing it.
    globv[before].name = nullptr;
    if (debug >= 2)
      fprintf(errFile, "expandSingleNodeDir...Globbed '%s' to '%s'\n", dirstring, *resstring);
    result = 0;
  } else if (added > 1) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Ambiguous path: '%s'", core_NameText(dirstring).c_str());
  }
  for (int i = before; i < globInx; ++i) {
    free(globv[i].name);
    globv[i].name = nullptr;
  }
  // Takes this call's entries off the list again, so globv looks to other users as it did before.
  globInx = before;
  return result;
}

void matchAllQUORdir(const char *path)
{
  std::string base = path ? path : "";
  // Entry names are appended directly to the base, so it has to end in a slash; an empty or null
  // path gives "/".
  if (base.empty() || base.back() != '/')
    base += '/';
  if (base.size() > 1024) {
    ozu_StorageError(OZU_EX_USAGE, -86, "matchAllQUORdir", path);
    ozu_GlobInit();
    return;
  }
  ozu_GlobInit();
  // Fixes the path kind for this listing instead of keeping whatever the last ozu_Glob left
  // behind.
  pattype = 1;
  localRunmode = false;
  globbed = 0;
  matchAllBase = base;
  readQUORdir(path, 0, matchAllEntry, nullptr, nullptr);
  globSort();
}
