// Wildcard expansion of local names ('*', '?', '[...]', '{a,b}', backslash
// escapes), component by component through the directories, and brix_Match,
// the one-name matcher that the index's member selection also uses.
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "brix_member_list.h"
#include "brix_run.h"
#include "core_nametext.h"


namespace {

// One budget of 4,194,304 steps is shared by match1, execbrc and expand through glob.steps. It
// bounds the backtracking that several stars or nested braces can cause. Once it is spent, matches
// answer 0 and expansion returns quietly.
constexpr long MAX_STEPS = 1L << 22;

// expand reaches match1 through matchdir, and match1 comes back to expand through descend, so both
// need declaring ahead of the helpers between them.
void expand(brix_run_t* run, const char* pattern);
int match1(brix_run_t* run, const char* s, const char* p);

bool followLinks(brix_run_t* run) { return (run->opt.brix_option_flags & BRIX_OPT_FOLLOW_LINKS) != 0; }

int examine(brix_run_t* run, const char* path, struct stat* st) {
  return followLinks(run) ? stat(path, st) : lstat(path, st);
}

// Devices, FIFOs and sockets all come out as BTO_UNKNOWN, which addname drops or keeps depending
// on whether a wildcard was used.
uint32_t kindOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return BTO_FILE;
  if (S_ISDIR(st.st_mode)) return BTO_DIRECTORY;
  if (S_ISLNK(st.st_mode)) return BTO_SYMLINK;
  return BTO_UNKNOWN;
}

// Joins the two parts into a fresh allocation that the table entry then owns; the reader of
// brix_globv frees it or hands it on. Returns -12 when memory runs out, but 0 for a name that was
// merely skipped, so expansion carries on. A null status makes it look at the file itself.
int addname(brix_run_t* run, const char* pth1, const char* pth2, const struct stat* status) {
  static const char* fn = "addname";
  size_t n1 = strlen(pth1), n2 = strlen(pth2);
  char* name = static_cast<char*>(malloc(n1 + n2 + 1));
  if (!name) {
    brix_Log(BRIX_MSG_ERROR, "%s: out of memory adding pathname [%s] to brix_globv[%ld]", fn,
             core_NameText(pth2).c_str(),
             run->mem.glob.brix_cur_glob_count);
    brix_SetExitCode(BRIX_EX_NOMEM);
    return -12;
  }
  memcpy(name, pth1, n1);
  memcpy(name + n1, pth2, n2 + 1);
  struct stat st;
  if (status) {
    st = *status;
  } else if (examine(run, name, &st) != 0) {
    if (errno == ENOENT)
      brix_Log(BRIX_MSG_ERROR, "%s: file or directory does not exist: %s\n", run->opt.brix_progname, core_NameText(name).c_str());
    else
      brix_Log(BRIX_MSG_ERROR, "%s: error %d stat-ing \"%s\"\n", run->opt.brix_progname, errno, core_NameText(name).c_str());
    brix_SetExitCode(BRIX_EX_STORAGE);
    free(name);
    return 0;
  }
  uint32_t kind = kindOf(st);
  // A device that a wildcard happened to hit is dropped in silence. One named outright stays in
  // the table as BTO_UNKNOWN, so the caller can report it.
  if (run->mem.glob.globbed && kind == BTO_UNKNOWN) {
    free(name);
    return 0;
  }
  if (run->opt.brix_debug_level > 1) fprintf(stderr, "addname: adding [%s], <globbed>=%d \n", core_NameText(name).c_str(),
                                    int(run->mem.glob.globbed));
  if (run->mem.brix_glob_inx >= run->mem.glob.brix_cur_glob_count) {
    // brix_cur_glob_count is the capacity and brix_glob_inx the number in use; the table grows 100
    // entries at a time. The old table stays valid when realloc fails.
    long grown = run->mem.glob.brix_cur_glob_count + 100;
    auto* v = static_cast<brix_globstruct_t*>(realloc(run->mem.brix_globv, sizeof(brix_globstruct_t) * size_t(grown)));
    if (!v) {
      brix_Log(BRIX_MSG_ERROR, "%s: out of memory expanding glob table to %ld entries for pathname [%s]",
               fn, grown, core_NameText(name).c_str());
      brix_SetExitCode(BRIX_EX_NOMEM);
      free(name);
      return -12;
    }
    run->mem.brix_globv = v;
    run->mem.glob.brix_cur_glob_count = grown;
  }
  // The reference is taken only after any growth, since realloc may move the table.
  brix_globstruct_t& r = run->mem.brix_globv[run->mem.brix_glob_inx++];
  memset(&r, 0, sizeof r);
  r.statflag = 1;
  r.globbed = run->mem.glob.globbed ? 1 : 0;
  r.filename = name;
  r.object_type = kind;
  r.stat_ent = st;
  return 0;
}

// Appends text to the work path; false when it would pass its limit.
bool wappend(brix_run_t* run, const char* text, size_t n) {
  // The comparison keeps one byte for the terminating NUL. On false the work path is unchanged.
  if (run->mem.glob.wlen + n >= sizeof run->mem.glob.wpath) return false;
  memcpy(run->mem.glob.wpath + run->mem.glob.wlen, text, n);
  run->mem.glob.wlen += n;
  run->mem.glob.wpath[run->mem.glob.wlen] = '\0';
  return true;
}

void wcut(brix_run_t* run, size_t len) {
  run->mem.glob.wlen = len;
  run->mem.glob.wpath[run->mem.glob.wlen] = '\0';
}

void pathTooLong(brix_run_t* run, const char* rest) {
  brix_Log(BRIX_MSG_ERROR, "%s: path too long expanding %s%s\n", run->opt.brix_progname, run->mem.glob.wpath, rest);
  brix_SetExitCode(BRIX_EX_SOFTWARE);
}

// Finds the '}' closing the '{' at brace; NULL (after the warning) when the
// pattern is malformed.
const char* closingBrace(const char* pattern, const char* brace) {
  // The opening brace itself raises depth to 1, so for "{a,{b,c}}" the inner '}' brings it from 2
  // to 1 and the outer one ends the search. Braces in a set or after a backslash are not counted.
  int depth = 0;
  for (const char* q = brace; *q; q++) {
    if (*q == '\\') {
      // Without the test a final backslash would carry q past the end of the string.
      if (q[1]) q++;
      continue;
    }
    if (*q == '[') {
      const char* r = q + 1;
      while (*r && *r != ']') {
        if (*r == '\\' && r[1]) r++;
        r++;
      }
      if (!*r) {
        brix_Log(BRIX_MSG_WARNING, "%s: Missing ] in pattern '%s'", "execbrc", core_NameText(pattern).c_str());
        brix_SetExitCode(BRIX_EX_USAGE);
        return nullptr;
      }
      q = r;
      continue;
    }
    if (*q == '{') depth++;
    else if (*q == '}' && --depth == 0) return q;
  }
  brix_Log(BRIX_MSG_WARNING, "%s: Error-missing }:  %s", "execbrc", core_NameText(pattern).c_str());
  brix_SetExitCode(BRIX_EX_USAGE);
  return nullptr;
}

// Brace alternatives: expansion mode without a name, matching mode with one.
int execbrc(brix_run_t* run, const char* pattern, const char* name) {
  const char* brace = strchr(pattern, '{');
  if (!brace) return name ? match1(run, name, pattern) : 0;
  const char* close = closingBrace(pattern, brace);
  if (!close) return 0;
  // For "a{b,c{d,e}}f" the prefix is "a" and the rest "f", giving the candidates "abf" and
  // "ac{d,e}f". The inner braces are resolved when the second candidate goes through match1 or
  // expand in its turn.
  std::string prefix(pattern, size_t(brace - pattern));
  std::string rest(close + 1);
  const char* start = brace + 1;
  int depth = 0;
  for (const char* q = start;; q++) {
    bool split = false;
    // The closing brace is tested before anything else, so the last alternative is split off like
    // the others and depth never counts that brace.
    if (q == close) {
      split = true;
    } else if (*q == '\\') {
      if (q[1] && q + 1 != close) q++;
      continue;
    } else if (*q == '[') {
      const char* r = q + 1;
      while (r < close && *r != ']') {
        if (*r == '\\' && r + 1 < close) r++;
        r++;
      }
      // A comma within a set does not split: "{[a,b],c}" has two alternatives. q rests on the ']'
      // and the loop steps past it.
      q = r;
      continue;
    } else if (*q == '{') {
      depth++;
    } else if (*q == '}') {
      depth--;
    } else if (*q == ',' && depth == 0) {
      split = true;
    }
    if (split) {
      std::string candidate = prefix + std::string(start, size_t(q - start)) + rest;
      if (name) {
        if (++run->mem.glob.steps > MAX_STEPS) return 0;
        if (match1(run, name, candidate.c_str())) return 1;
      } else {
        // Each alternative must start from the same directory prefix, so the work path is cut back
        // after every one.
        size_t saved = run->mem.glob.wlen;
        expand(run, candidate.c_str());
        wcut(run, saved);
      }
      start = q + 1;
      if (q == close) break;
    }
  }
  return 0;
}

// Descends into the directory named by the entry just matched, with the
// pattern left after its '/'.
void descend(brix_run_t* run, const char* rest) {
  // Only brix_Glob sets expanding. Member selection from the index also runs match1, and a '/' in
  // its pattern must not read local directories.
  if (!run->mem.glob.expanding) return;
  size_t saved = run->mem.glob.wlen;
  if (!wappend(run, run->mem.glob.entp, strlen(run->mem.glob.entp)) || !wappend(run, "/", 1)) {
    pathTooLong(run, rest);
    wcut(run, saved);
    return;
  }
  struct stat st;
  // stat is used whatever the link option says, so a pattern can pass through a link to a
  // directory.
  if (stat(run->mem.glob.wpath, &st) == 0 && S_ISDIR(st.st_mode)) {
    // Nothing after the '/' means the directory itself was asked for; its name keeps the trailing
    // slash.
    if (!*rest) addname(run, run->mem.glob.wpath, "", &st);
    else expand(run, rest);
  }
  wcut(run, saved);
}

// Returns 1 when the whole name fits the pattern. At a '/' it returns 0 even on success: the
// deeper results were already added by descend, and the directory passed through must not be
// listed as a match.
int match1(brix_run_t* run, const char* s, const char* p) {
  run->mem.glob.globbed = true;
  if (++run->mem.glob.steps > MAX_STEPS) return 0;
  for (;;) {
    char pc = *p++;
    switch (pc) {
      case '\0':
        return *s == '\0';
      case '?':
        if (*s == '\0') return 0;
        s++;
        break;
      case '\\':
        // Both sides at their end count as a match, so a lone final backslash is ignored.
        if (*p != *s) return 0;
        if (*p == '\0') return 1;
        p++;
        s++;
        break;
      case '{':
        return execbrc(run, p - 1, s);
      case '*':
        if (*p == '\0') return 1;
        if (*p == '/') {
          descend(run, p + 1);
          return 0;
        }
        while (*s) {
          if (match1(run, s, p)) return 1;
          // Without this check the enclosing stars would keep looping after the budget is gone.
          if (run->mem.glob.steps > MAX_STEPS) return 0;
          s++;
        }
        return 0;
      case '/':
        if (*s != '\0') return 0;
        descend(run, p);
        return 0;
      case '[': {
        int sc = static_cast<signed char>(*s);
        // Higher than any character, so a '-' that opens the set starts no range. In "[a-c]" with
        // 'b', lastc is 97, which is not above 98, and the upper end 99 is not below it: a hit.
        int lastc = 32767;
        bool hit = false;
        const char* q = p;
        bool closed = false;
        for (;;) {
          char c = *q;
          if (c == '\0') break;
          q++;
          if (c == '\\') {
            if (*q == '\0') break;
            c = *q++;
            lastc = static_cast<signed char>(c);
            if (lastc == sc) hit = true;
            continue;
          }
          if (c == ']') {
            closed = true;
            break;
          }
          if (c == '-') {
            if (lastc > sc) continue;
            char upper = *q;
            if (upper == '\0') break;
            q++;
            if (sc <= static_cast<signed char>(upper)) hit = true;
            continue;
          }
          lastc = static_cast<signed char>(c);
          if (lastc == sc) hit = true;
        }
        if (!closed) {
          // No set: a literal '[' goes on just after it.
          if (*s != '[') return 0;
          s++;
          break;
        }
        if (!hit || *s == '\0') return 0;
        p = q;
        s++;
        break;
      }
      default:
        // The end of the name also fails here, as pc is not NUL, so s never runs past it.
        if (pc != *s) return 0;
        s++;
        break;
    }
  }
}

// component holds the rest of the whole pattern, not just one level; match1 deals with what
// follows the next '/' by way of descend.
void matchdir(brix_run_t* run, const char* component) {
  const char* dirName = run->mem.glob.wlen ? run->mem.glob.wpath : ".";
  DIR* d = opendir(dirName);
  if (!d) {
    // Once a wildcard has been tried, directories that cannot be opened are passed over without a
    // message.
    if (!run->mem.glob.globbed) {
      brix_Log(BRIX_MSG_ERROR, "%s:  opendir error %d opening directory %s", "matchdir", errno,
               core_NameText(dirName).c_str());
      brix_SetExitCode(BRIX_EX_STORAGE);
    }
    return;
  }
  std::string dirCopy(run->mem.glob.wpath, run->mem.glob.wlen);
  while (struct dirent* de = readdir(d)) {
    if (de->d_ino == 0 || de->d_name[0] == '\0') continue;
    if (!brix_Match(run, de->d_name, component)) continue;
    std::string full = dirCopy + de->d_name;
    if (full.size() >= sizeof run->mem.glob.wpath) {
      pathTooLong(run, de->d_name);
      continue;
    }
    struct stat st;
    if (examine(run, full.c_str(), &st) == 0) addname(run, dirCopy.c_str(), de->d_name, &st);
  }
  closedir(d);
}

bool hasLaterClose(const char* p) { return strchr(p, ']') != nullptr; }

// Copies literal text to the work path up to the first wildcard, then backs up to the start of
// that component, because the directory must be listed against the whole of it. For "src/a*.c" the
// path is cut to "src/" and matchdir gets "a*.c". The work path has its old length again on
// return.
void expand(brix_run_t* run, const char* pattern) {
  if (run->opt.brix_debug_level > 1)
    fprintf(stderr, "<Expand> called for pattern='%s', pattype = %s\n", core_NameText(pattern).c_str(),
            "Local-file-pathname");
  if (++run->mem.glob.steps > MAX_STEPS) return;
  size_t saved = run->mem.glob.wlen;
  bool noglob = (run->opt.brix_option_flags & BRIX_OPT_NOGLOB) != 0;
  const char* compStart = pattern;  // start of the current component
  size_t compWlen = run->mem.glob.wlen;           // work path length at that start
  const char* p = pattern;
  while (*p) {
    char c = *p;
    if (!noglob) {
      if (c == '*' || c == '?' || c == '{' || (c == '[' && hasLaterClose(p + 1))) break;
      if (c == '\\' && p[1]) {
        if (!wappend(run, p + 1, 1)) {
          pathTooLong(run, p);
          wcut(run, saved);
          return;
        }
        p += 2;
        continue;
      }
    }
    if (!wappend(run, p, 1)) {
      pathTooLong(run, p);
      wcut(run, saved);
      return;
    }
    p++;
    if (c == '/') {
      compStart = p;
      compWlen = run->mem.glob.wlen;
    }
  }
  if (!*p) {
    if (!run->mem.glob.globbed) {
      addname(run, run->mem.glob.wpath, "", nullptr);
    } else {
      struct stat st;
      if (stat(run->mem.glob.wpath, &st) == 0) addname(run, run->mem.glob.wpath, "", nullptr);
    }
    wcut(run, saved);
    return;
  }
  wcut(run, compWlen);
  if (*p == '{') execbrc(run, compStart, nullptr);
  else matchdir(run, compStart);
  wcut(run, saved);
}

}  // namespace

// Empties the result count but keeps the table's memory. The names of earlier results must have
// been taken or freed by then.
void brix_GlobInit(brix_run_t* run) {
  run->mem.brix_glob_inx = 0;
  run->mem.glob.globbed = false;
}

int brix_Match(brix_run_t* run, const char* str, const char* pat) {
  int result;
  // Only these two names are held back from wildcards; other names with a leading dot do match
  // "*".
  if ((strcmp(str, ".") == 0 || strcmp(str, "..") == 0) && pat[0] != '.') {
    result = 0;
  } else {
    // Calls nest: a match can descend into a directory whose entries are matched in turn. The
    // outer entry name must be back in place for its remaining brace alternatives.
    const char* savedEnt = run->mem.glob.entp;
    run->mem.glob.entp = str;
    bool outer = !run->mem.glob.expanding;
    // Within brix_Glob the budget runs over the whole expansion, so it is reset only for a match
    // made on its own.
    if (outer) run->mem.glob.steps = 0;
    result = match1(run, str, pat);
    run->mem.glob.entp = savedEnt;
  }
  if (run->opt.brix_debug_level > 1) fprintf(stderr, "Match of '%s' and '%s' returned result=%d\n", str, pat, result);
  return result;
}

int brix_Glob(brix_run_t* run, const char* pattern, int) {
  if (run->opt.brix_debug_level >= 2) fprintf(stderr, "/debug/ Globbing '%s', type = %s file\n", core_NameText(pattern).c_str(),
                                     "local");
  // Backslashes are dropped and the character after each is kept.
  char copy[8192];
  size_t n = 0;
  for (const char* p = pattern; *p && n < sizeof copy - 1; p++) {
    if (*p == '\\') {
      if (!p[1]) break;
      p++;
    }
    copy[n++] = *p;
  }
  copy[n] = '\0';
  // Results are added to those of earlier calls since brix_GlobInit, so only the difference shows
  // whether this pattern found anything.
  long before = run->mem.brix_glob_inx;
  wcut(run, 0);
  run->mem.glob.globbed = false;
  run->mem.glob.expanding = true;
  run->mem.glob.steps = 0;
  expand(run, copy);
  run->mem.glob.expanding = false;
  wcut(run, 0);
  if (run->mem.brix_glob_inx == before) {
    if (run->opt.brix_option_flags & BRIX_OPT_VERBOSE)
      fprintf(stderr, "*** Warning: No matching names located for '%s'\n", core_NameText(pattern).c_str());
  } else if (run->opt.brix_debug_level > 1) {
    fprintf(stderr, "/debug/ glob count after call: %ld\n", run->mem.brix_glob_inx);
    for (long i = 0; i < run->mem.brix_glob_inx; i++) fprintf(stderr, "      [%s]\n", run->mem.brix_globv[i].filename);
  }
  return 0;
}

long brix_GlobSort(brix_run_t* run) {
  if (run->mem.brix_glob_inx > 1)
    std::sort(run->mem.brix_globv, run->mem.brix_globv + run->mem.brix_glob_inx,
              [](const brix_globstruct_t& a, const brix_globstruct_t& b) {
                return strcmp(a.filename, b.filename) < 0;
              });
  return run->mem.brix_glob_inx;
}
