// Search: find. Predicates form one conjunction in command-line order; a
// directory is read twice, its other entries first, then its
// subdirectories, each searched as soon as it is met.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ns_commands.h"
#include "ns_find.h"
#include "ns_list.h"
#include "ozu_cmdframe.h"
#include "ozu_connect.h"
#include "ozu_context.h"
#include "core_errors.h"
#include "ozu_glob.h"
#include "ozu_idcache.h"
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

namespace {

// Searches directory trees and prints the entries that meet every predicate on the command line.
// ozu_FindCommand has findParse sort the words into start paths and the shared list preds, then
// runs searchDir on each match of each path. searchDir calls testPredicates for every entry it
// considers and calls itself for subdirectories. preds, prune and now are shared by these
// functions, so findParse must have succeeded before a search starts. The list borrows strings
// from the command's words and is cleared before those go away.
const int64_t kDay = 86400;

// One keyword and how findParse reads the word after it; KV_NONE means that no value follows.
struct kwRow {
  const char *word;
  findKW kwtype;
  findVT kwvtype;
};
const kwRow kwtable[] = {
    {"-name", KW_NAME, KV_STRING},       {"-cos", KW_COSID, KV_INT},
    {"-perm", KW_PERM, KV_OCTAL},        {"-prune", KW_PRUNE, KV_NONE},
    {"-type", KW_TYPE, KV_STRING},       {"-user", KW_USER, KV_OTHER},
    {"-nouser", KW_NOUSER, KV_NONE},     {"-group", KW_GROUP, KV_OTHER},
    {"-nogroup", KW_NOGROUP, KV_NONE},   {"-size", KW_SIZE, KV_UNSIGNED64},
    {"-atime", KW_ATIME, KV_INT},        {"-mtime", KW_MTIME, KV_INT},
    {"-ctime", KW_CTIME, KV_INT},        {"-print", KW_PRINT, KV_NONE},
    {"-ls", KW_LS, KV_NONE},             {"-newer", KW_NEWER, KV_TIME_T},
    {"-depth", KW_DEPTH, KV_NONE},
};

std::vector<predicate> preds;
int prune = 0;
// Taken once per command, so a long search measures every file's age from the same moment.
int64_t now = 0;
// Position of the progress sign. It runs on through the recursion and is put back to 0 by each
// command.
int progsub = 0;

void badArg(const char *text, const char *value)
{
  ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** %s [%s]", text, value);
}

void missingArg(const char *option)
{
  ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** missing option for [%s]", option);
}

void usage() { fprintf(listF, "usage:    find pathname-list expression-list\n"); }

// A sign, then digits: 0 with the value and flags, -1 after the message.
int getSigned(const char *keyword, const char *text, const char *what, uint64_t *value,
              uint32_t *flags, bool wide)
{
  const char *p = text;
  while (*p == ' ' || *p == '\t')
    ++p;
  *flags = 1;
  // The sign becomes a flag: "7" keeps 1 for exact, "+7" gives 2 for more and "-7" gives 4 for
  // less, each with the value 7.
  if (*p == '+' || *p == '-') {
    *flags = *p == '+' ? 2 : 4;
    ++p;
  }
  // The cast is needed because isdigit is undefined for negative char values.
  if (!isdigit(static_cast<unsigned char>(*p))) {
    if (*p == '\0')
      missingArg(keyword);
    else
      badArg(what, text);
    return -1;
  }
  uint64_t v = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    uint64_t digit = uint64_t(*p - '0');
    // Tested before multiplying, since afterwards the wrap could not be seen. With v at
    // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX, while a 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) {
      badArg(what, text);
      return -1;
    }
    v = v * 10 + digit;
  }
  // A blank may end the number; other text after it, as in "7d", is refused.
  if (*p != '\0' && *p != ' ') {
    badArg(what, text);
    return -1;
  }
  // Values that are not wide end up in a signed field, where anything larger would turn negative.
  if (!wide && v > uint64_t(INT64_MAX)) {
    badArg(what, text);
    return -1;
  }
  *value = v;
  return 0;
}

bool timeHolds(const predicate &p, uint32_t t)
{
  // 64-bit signed arithmetic: large day counts and times past 2038 never wrap.
  // Beyond a hundred billion days every time compares alike; the cap keeps
  // n * d inside 64 bits.
  int64_t n = std::min<int64_t>(p.kwval.i, 100000000000LL), tt = int64_t(t);
  // With now at 1000000 and n at 2, edge is 827200. "-2" takes times after 827200, "+2" takes
  // times up to 740800, and a plain 2 takes the day from 740800 to 827200.
  int64_t edge = now - n * kDay;
  if (p.flags == 2)
    return tt + kDay <= edge;
  if (p.flags == 4)
    return tt > edge;
  return edge - kDay <= tt && tt <= edge;
}

// The nine permission bits of the storage permission words.
int permBits(const quor_Attrs_t &a)
{
  // Maps the storage bits to the usual order: 0x20 gives 4, 0x40 gives 2 and 0x80 gives 1. Words
  // of 0xE0, 0xA0 and 0xA0 therefore make 0755; other bits are dropped.
  auto three = [](uint32_t w) {
    return ((w & 0x20) ? 4 : 0) | ((w & 0x40) ? 2 : 0) | ((w & 0x80) ? 1 : 0);
  };
  return (three(a.UserPerms) << 6) | (three(a.GroupPerms) << 3) | three(a.OtherPerms);
}

}  // namespace

// Returns 0 with paths and preds filled, or -1 after a message. After a failure preds may hold the
// predicates read so far, which the caller has to clear.
int findParse(int argc, char **argv, int64_t when, std::vector<std::string> *paths)
{
  preds.clear();
  prune = 0;
  now = when;
  paths->clear();
  bool keywordSeen = false;
  for (int i = 0; i < argc; ++i) {
    const char *w = argv[i];
    // Only words in keyword position reach this test, as an option's value is taken further down.
    if (w[0] != '-') {
      if (keywordSeen) {
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** syntax error - path [%s] must precede options",
                   w);
        return -1;
      }
      paths->push_back(w);
      continue;
    }
    keywordSeen = true;
    const kwRow *row = nullptr;
    for (const kwRow &r : kwtable)
      if (strcmp(r.word, w) == 0)
        row = &r;
    if (row == nullptr) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** unknown option [%s]", w);
      return -1;
    }
    predicate p;
    memset(&p, 0, sizeof p);
    p.kwtype = row->kwtype;
    p.kwvtype = row->kwvtype;
    // Exact comparison is the default; only getSigned changes it.
    p.flags = 1;
    if (row->kwvtype == KV_NONE) {
      preds.push_back(p);
      continue;
    }
    if (i + 1 >= argc) {
      missingArg(w);
      return -1;
    }
    // The next word is taken whatever it looks like, so the "-7" of "-mtime -7" is a value and not
    // an unknown option.
    const char *v = argv[++i];
    switch (row->kwvtype) {
    case KV_STRING:
      // The pattern is matched against a single entry name, which holds no slash, so such a
      // pattern could not match.
      if (row->kwtype == KW_NAME && strchr(v, '/')) {
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** illegal search pattern [%s]", v);
        return -1;
      }
      // Borrowed, not copied: argv has to outlive preds.
      p.kwval.s = v;
      break;
    case KV_INT:
    case KV_UNSIGNED64: {
      uint64_t n;
      // Only -size keeps the full unsigned range; the other numbers are stored signed.
      const bool wide = row->kwvtype == KV_UNSIGNED64;
      if (getSigned(w, v, "illegal integer value", &n, &p.flags, wide) < 0)
        return -1;
      if (wide)
        p.kwval.u = n;
      else
        p.kwval.i = int64_t(n);
      break;
    }
    case KV_OCTAL: {
      char *end = nullptr;
      long n = strtol(v, &end, 8);
      // strtol alone would accept leading blanks and a sign, so strspn insists on octal digits
      // from start to end.
      if (*v == '\0' || *end != '\0' || strspn(v, "01234567") != strlen(v)) {
        badArg("illegal octal value", v);
        return -1;
      }
      p.kwval.i = n;
      break;
    }
    case KV_OTHER: {
      const bool user = row->kwtype == KW_USER;
      while (*v == ' ' || *v == '\t')
        ++v;
      long id;
      if (isdigit(static_cast<unsigned char>(*v))) {
        // The number itself: files of a user or group that lost its name
        // stay findable.
        id = strtol(v, nullptr, 10);
      } else {
        id = user ? lookupUid(v) : lookupGid(v);
        if (id < 0) {
          badArg(user ? "No such QUOR user name" : "No such QUOR group name", v);
          return -1;
        }
      }
      p.kwval.i = id;
      break;
    }
    case KV_TIME_T: {
      char *path = nullptr;
      if (expandSingleNodeDir(v, &path) < 0 || path == nullptr) {
        free(path);
        badArg("Ambiguous or invalid path: ", v);
        return -1;
      }
      quor_stat_t st;
      // The reference time is read once, while parsing, so a file that cannot be read ends the
      // command before any search.
      int rc = ozu_EioRetry([&] { return quor_Stat(path, &st); });
      free(path);
      if (rc < 0) {
        const ozu_error_t *e = quor_strerror(rc);
        badArg(e ? e->quor_error_text : "?? unknown error from quor_Stat", v);
        return -1;
      }
      p.kwval.t = int64_t(st.quor_st_mtime);
      break;
    }
    default: break;
    }
    preds.push_back(p);
  }
  return 0;
}

// Stops at the first predicate that fails, so order matters: -ls after a failing -name lists
// nothing. Actions such as -ls and -prune count as true. printed tells searchDir that -ls has
// already shown the entry.
int testPredicates(ns_DirEntry_t *e, const char *fullpath, int *printed)
{
  const quor_Attrs_t &a = e->Attrs;
  for (const predicate &p : preds) {
    bool ok = true;
    switch (p.kwtype) {
    case KW_NAME: ok = match(e->Name, p.kwval.s) != 0; break;
    case KW_COSID:
      // Entries of other types fail here, whatever number was asked for.
      ok = (a.Type == 129 || a.Type == 131) && int64_t(a.COSId) == p.kwval.i;
      break;
    case KW_PERM: ok = permBits(a) == int(p.kwval.i); break;
    case KW_PRUNE: prune = 1; break;
    case KW_TYPE: {
      // Whatever is neither a file type nor 132 counts as "l". The argument must be exactly one of
      // these letters.
      const char *letter = (a.Type == 129 || a.Type == 131) ? "f" : (a.Type == 132 ? "d" : "l");
      ok = strcmp(letter, p.kwval.s) == 0;
      break;
    }
    case KW_USER: ok = int64_t(a.UID) == p.kwval.i; break;
    case KW_GROUP: ok = int64_t(a.GID) == p.kwval.i; break;
    case KW_NOUSER:
    case KW_NOGROUP: ok = false; break;  // the lookups always give a text
    case KW_SIZE:
      ok = p.flags == 2 ? a.DataLength > p.kwval.u
                        : (p.flags == 4 ? a.DataLength < p.kwval.u : a.DataLength == p.kwval.u);
      break;
    case KW_ATIME: ok = timeHolds(p, a.TimeLastRead); break;
    case KW_MTIME: ok = timeHolds(p, a.TimeLastWritten); break;
    case KW_CTIME: ok = timeHolds(p, a.TimeModified); break;
    case KW_PRINT: prune = 0; break;
    case KW_LS: {
      std::string dir = fullpath;
      size_t cut = dir.rfind('/');
      // An entry directly under the root has its slash at 0, where substr would give an empty
      // name.
      dir = cut == 0 ? "/" : dir.substr(0, cut);
      fprintf(listF, "%s:\n", core_NameText(dir).c_str());
      listQUORnode(fullpath);
      fprintf(listF, "\n");
      *printed = 1;
      break;
    }
    case KW_NEWER: ok = int64_t(a.TimeLastWritten) >= p.kwval.t; break;
    case KW_DEPTH: break;
    }
    if (!ok)
      return -1;
  }
  return 0;
}

// Returns -1 if this directory or one below it could not be searched in full, otherwise 0.
int searchDir(const char *pathIn)
{
  static const char *const inprog[] = {"|", "/", "-", "\\"};
  if (progressFlag)
    ozu_ConsoleMessage(inprog[progsub++ % 4]);
  std::string dir = pathIn;
  // "/a/" becomes "/a" with the prefix "/a/", while the root keeps its slash, so its entries read
  // "/x" and not "//x".
  if (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  const std::string prefix = dir == "/" ? "/" : dir + "/";
  int dirdes = ozu_EioRetry([&] { return quor_Opendir(dir.c_str()); });
  if (dirdes < 0) {
    ozu_StorageError(OZU_EX_STORAGE, dirdes, "quor_Opendir", dir.c_str());
    return -1;
  }
  // A read error ends this directory's search; one below it only makes
  // the result -1, the rest of this directory is still searched.
  bool readFailed = false, errorBelow = false;
  quor_Attrs_t da;
  int rc = ozu_EioRetry([&] { return quor_GetListAttrs(dir.c_str(), &da); });
  if (rc < 0) {
    ozu_StorageError(OZU_EX_NOINPUT, rc, "quor_GetListAttrs", dir.c_str());
    // This early return must close the handle itself; later exits all pass the close at the end.
    ozu_EioRetry([&] { return quor_Closedir(dirdes); });
    return -1;
  }
  // Room for the entries and one more, within the configured limit: 20 entries give 21, and 5000
  // give 1000 when no limit is set.
  long n = std::min<long>(long(da.EntryCount) + 1,
                          globalDefs.maxReaddirEntries > 0 ? globalDefs.maxReaddirEntries : 1000);
  std::vector<ns_DirEntry_t> batch(size_t(std::max(n, 1L)));
  bool sawDir = false;
  for (int pass = 0; pass < 2 && !interrupted && !readFailed; ++pass) {
    // If the first pass met no subdirectory, the second reading is saved.
    if (pass == 1 && !sawDir)
      break;
    uint64_t offset = 0;
    uint32_t end = 0;
    while (!end && !interrupted && !readFailed) {
      uint64_t next = 0;
      int got = ozu_ReadAttrsWaiting(dirdes, offset, batch.data(), batch.size(), 1, &end, &next,
                                     dir.c_str());
      if (got == -16)
        break;  // interrupted while busy
      if (got < 0) {
        ozu_StorageError(OZU_EX_STORAGE, got, "quor_ReadAttrs", dir.c_str());
        readFailed = true;
        break;
      }
      offset = next;
      for (int i = 0; i < got && i < int(batch.size()) && !interrupted; ++i) {
        ns_DirEntry_t &e = batch[size_t(i)];
        e.Name[sizeof e.Name - 1] = '\0';
        // Following these two would lead back into this directory or its parent, and the recursion
        // would not end.
        if (strcmp(e.Name, ".") == 0 || strcmp(e.Name, "..") == 0)
          continue;
        const bool isDir = e.Attrs.Type == 132;
        sawDir = sawDir || isDir;
        if (isDir != (pass == 1))
          continue;
        // A name of more than one component would lead the search, and
        // what it prints, out of this directory.
        if (ozu_ListedName("searchDir", e.Name, dir.c_str()) < 0) {
          errorBelow = true;
          continue;
        }
        std::string full = prefix + e.Name;
        int printed = 0;
        bool holds = testPredicates(&e, full.c_str(), &printed) == 0;
        // The directory format uses only the first argument; printf ignores the one left over.
        if (holds && !printed)
          fprintf(listF, isDir ? "%s/\n" : "%s%s\n", core_NameText(full).c_str(),
                  isDir ? "" : (e.Attrs.Type == 130 ? "@" : ""));
        // A subdirectory is searched even when it fails the predicates itself, since entries below
        // it may meet them. The handle stays open meanwhile, one for each level.
        if (isDir && !prune && searchDir(full.c_str()) < 0)
          errorBelow = true;
      }
    }
  }
  rc = ozu_EioRetry([&] { return quor_Closedir(dirdes); });
  if (rc < 0) {
    ozu_StorageError(OZU_EX_STORAGE, rc, "quor_Closedir", dir.c_str());
    readFailed = true;
  }
  return readFailed || errorBelow ? -1 : 0;
}

int ozu_FindCommand(char *cc, int cclen)
{
  progsub = 0;
  ozu_cmd_t cmd(cc, cclen, OZU_CMD_OBJECTS);
  if (cmd.parsed < 0) {
    usage();
    return 1;
  }
  // Clears preds on every return from here on. It is declared after cmd and so destroyed before
  // it, while the borrowed strings still exist.
  struct Predicates {
    ~Predicates() { preds.clear(); }
  } predicates;
  if (!cmd.settings.empty()) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING,
               "*** unrecognized option(s) starting with [%s]\n", cmd.settings[0].c_str());
    usage();
    return 1;
  }
  // findParse wants an argv-like array; the closing null is not part of the count passed.
  std::vector<char *> words = cmd.names;
  words.push_back(nullptr);
  std::vector<std::string> paths;
  if (findParse(int(cmd.names.size()), words.data(), int64_t(time(nullptr)), &paths) < 0)
    return 1;
  // Each path's matches in name order, each searched from its absolute
  // path; a path whose wildcard fails is passed over.
  ozu_each_t how;
  how.driveWord = false;
  how.copyOut = true;
  how.match = [](const globstruct_t &g) {
    std::string abs = makeQUORpath(0, g.name);
    searchDir(abs.c_str());
  };
  for (const std::string &p : paths) {
    if (interrupted)
      break;
    ozu_CmdEachMatchOf(&cmd, p.c_str(), how);
  }
  return 1;
}
