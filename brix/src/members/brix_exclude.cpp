// Exclusion rules of a create: name patterns (shell patterns or extended
// regular expressions) from the options and from ignore files met during the
// walk, and the directory rules (cache directory tags, tag files, ignore
// files, version-control ignore files) that decide whether a directory is
// entered.
#include <errno.h>
#include <fcntl.h>
#include <regex.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "brix_member_list.h"
#include "brix_run.h"
#include "core_nametext.h"
#include "quor_match.h"

namespace {

constexpr const char* CACHE_SIGNATURE = "Signature: 8a477f597d28d172789f06886806bc55";
// The label with its blank is 11 characters and the hex digits are 32. Only these leading bytes
// are compared, so a tag file may hold further text after them.
constexpr size_t CACHE_SIGNATURE_LEN = 43;

// Exclusions matter only while members are being gathered; for other operations both public checks
// return 0 at once.
bool excludingOperation(brix_run_t* run) {
  uint32_t op = run->opt.brix_function;
  return op == BOP_CREATE || op == BOP_APPEND || op == BOP_UPDATE;
}

bool displayExcluded(brix_run_t* run) {
  return run->opt.brix_debug_level >= 2 || run->opt.brix_config_opts.DisplayExcludedObjects;
}

// compiled stays null for shell patterns, and for expressions that were never tried or failed to
// compile. regfree releases only what the expression holds inside, so the structure itself needs
// its own free.
void freeRecord(brix_exclude_t* e) {
  if (e->compiled) {
    regfree(static_cast<regex_t*>(e->compiled));
    free(e->compiled);
  }
  free(e->pattern);
  free(e);
}

// The pattern with each run of adjacent repetition operators outside a
// bracket expression made one: x++ is x+, and any mix of them is x* (x??
// stays x?). The same matches, while the compiler copies a repeated
// expression once per operator, so that a run of twenty (an ignore file in
// a tree being archived can hold one) took it a million nodes.
std::string oneRepetitionEach(const char* p) {
  // For a**+b the second * equals the last operator and is dropped, then + differs from it and the
  // kept one becomes *, giving a*b.
  std::string out;
  bool inBracket = false;
  for (size_t i = 0; p[i] != '\0'; ++i) {
    char c = p[i];
    // Inside brackets the operators are ordinary characters, so everything up to the closing
    // bracket is copied unchanged.
    if (inBracket) {
      out += c;
      if (c == ']') inBracket = false;
      continue;
    }
    // An escaped pair is copied as a unit, so \* is not taken for an operator and \[ does not open
    // a bracket.
    if (c == '\\' && p[i + 1] != '\0') {
      out += c;
      out += p[++i];
      continue;
    }
    if (c == '[') {
      inBracket = true;
      out += c;
      // A ] directly after [ or [^ is a member of the set, not its end. It is copied here so that
      // in []+*] the + and * still count as bracket contents.
      if (p[i + 1] == '^') out += p[++i];
      if (p[i + 1] == ']') out += p[++i];
      continue;
    }
    bool rep = c == '*' || c == '+' || c == '?';
    char last = out.empty() ? '\0' : out.back();
    // An operator character behind a backslash is a literal: in a\++ the first + is text, and the
    // second must stay as its repetition.
    bool afterRep = !out.empty() && (last == '*' || last == '+' || last == '?') &&
                    (out.size() < 2 || out[out.size() - 2] != '\\');
    if (rep && afterRep) {
      if (c != last) out.back() = '*';
      continue;
    }
    out += c;
  }
  return out;
}

// The expression is compiled at its first use and kept in the record, so each pattern costs one
// compilation however many names are tested. A failure is remembered too, and that pattern then
// matches nothing.
bool regexMatches(brix_exclude_t* e, const char* name) {
  if (e->compileFailed) return false;
  if (!e->compiled) {
    regex_t* re = static_cast<regex_t*>(malloc(sizeof(regex_t)));
    if (!re || regcomp(re, oneRepetitionEach(e->pattern).c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
      // After a failed regcomp there is nothing for regfree to release, and free accepts the null
      // left by a failed malloc.
      free(re);
      e->compileFailed = 1;
      return false;
    }
    e->compiled = re;
  }
  // The search is not anchored: the expression tmp also hits /a/tmpfile. A pattern meant for the
  // whole name needs its own ^ and $.
  return regexec(static_cast<regex_t*>(e->compiled), name, 0, nullptr, 0) == 0;
}

// Follows symbolic links, so a link counts as a tag or ignore file when its target exists, while a
// dangling link does not.
bool existsFollowing(const std::string& path, struct stat* st) { return stat(path.c_str(), st) == 0; }

// Reads one pattern file line by line (4096 characters at a time); each
// accepted line is handed to accept, which returns false when adding failed.
template <typename Accept>
int readPatternFile(const char* reader, const char* path, Accept accept) {
  FILE* f = fopen(path, "re");
  if (!f) {
    brix_Log(BRIX_MSG_WARNING, "%s: unable to open pattern file '%s' - %s\n", reader, path,
             strerror(errno));
    // A file that cannot be opened gives -1 with a warning, but the exit code is not set here,
    // unlike the two memory failures.
    return -1;
  }
  char* line = static_cast<char*>(malloc(4101));
  if (!line) {
    brix_Log(BRIX_MSG_ERROR, "%s: unable to allocate memory to read pattern names from file %s\n",
             reader, path);
    brix_SetExitCode(BRIX_EX_NOMEM);
    fclose(f);
    return -1;
  }
  int lineNo = 0;
  int rc = 0;
  // fgets takes at most 4096 characters plus the NUL. A line of 5000 characters therefore arrives
  // as two pieces, of 4096 and 904, each counted as a line and each offered as a pattern.
  while (fgets(line, 4097, f)) {
    lineNo++;
    size_t n = strlen(line);
    // The last line may lack a newline and is then used whole.
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    // Lines that are skipped on purpose return true. False stands for a failed allocation and ends
    // the reading; patterns added from earlier lines stay on the list.
    if (!accept(line, lineNo)) {
      fprintf(stderr, "%s: Failed to add file pattern from file '%s', line %d (%s) to exclude list\n",
              brix_msg_prefix[BRIX_MSG_WARNING], path, lineNo, line);
      brix_SetExitCode(BRIX_EX_NOMEM);
      rc = -1;
      break;
    }
  }
  free(line);
  fclose(f);
  return rc;
}

// Removes leading blanks only; trailing ones remain part of the pattern.
const char* skipBlanks(const char* s) {
  while (*s == ' ' || *s == '\t') s++;
  return s;
}

// Appends to the run's own list, the one brix_ExcludeCheckName searches and brix_ExcludePopTo cuts
// back.
int addPattern(brix_run_t* run, const char* p, int recursive, int globType, int level) {
  return brix_ExcludeAddPattern(p, recursive, globType, level, &run->mem.brix_ExcPatternsHead,
                                &run->mem.brix_ExcPatternsTail);
}

int addDirItem(brix_run_t* run, const std::string& path, uint32_t type, const struct stat& st) {
  char* name = strdup(path.c_str());
  if (!name) {
    brix_SetExitCode(BRIX_EX_NOMEM);
    return -1;
  }
  char* empty = strdup("");
  return brix_AddFileItem(run, type, 0, name, empty, 0, &st);
}

}  // namespace

// Appends at the tail, so the list stays in the order the patterns were added; brix_ExcludePopTo
// relies on that. Both links of the entry are overwritten, so it must not be on a list already.
void brix_ExcludeListLink(brix_exclude_t* entry, brix_exclude_t** head, brix_exclude_t** tail) {
  entry->next = nullptr;
  entry->prev = nullptr;
  if (!*head) {
    *head = *tail = entry;
    return;
  }
  entry->prev = *tail;
  (*tail)->next = entry;
  *tail = entry;
}

// Takes the entry off the list without freeing it, which is left to the caller. The list is
// searched first, because patching the links of an entry that belongs elsewhere would damage both
// lists.
void brix_ExcludeListUnlink(brix_run_t* run, brix_exclude_t* entry, brix_exclude_t** head,
                            brix_exclude_t** tail) {
  bool onList = false;
  for (brix_exclude_t* e = *head; e; e = e->next)
    if (e == entry) {
      onList = true;
      break;
    }
  if (!onList) {
    char text[512];
    snprintf(text, sizeof text,
             "%s: *** %s Fatal internal error trying to unlink exclude entry for pattern '%s'\n",
             brix_msg_prefix[0], "brix_ExcludeListUnlink", entry->pattern ? entry->pattern : "");
    if (run->log.brix_logging_enabled) brix_LogMsg(BRIX_MSG_ERROR, BRIX_LOG_SELECT_MSG, text);
    else fputs(text, stderr);
    brix_SetExitCode(BRIX_EX_SOFTWARE);
    raise(SIGABRT);
    // Reached only when SIGABRT is ignored or its handler returns; the process must not go on with
    // a list it cannot account for.
    exit(run->brix_exit_code);
  }
  // An entry without a predecessor is the head, and one without a successor is the tail, so those
  // list ends have to move along.
  if (entry->prev) entry->prev->next = entry->next;
  else *head = entry->next;
  if (entry->next) entry->next->prev = entry->prev;
  else *tail = entry->prev;
  entry->next = entry->prev = nullptr;
}

// Undoes what a directory's ignore files added: note the tail before entering, pass it here on
// leaving. If the tail was P2 and the directory added P3 and P4, then P4 and P3 are freed in that
// order. A null oldTail empties the list, and so would one that is no longer on it.
void brix_ExcludePopTo(brix_run_t* run, brix_exclude_t* oldTail) {
  while (run->mem.brix_ExcPatternsTail && run->mem.brix_ExcPatternsTail != oldTail) {
    brix_exclude_t* e = run->mem.brix_ExcPatternsTail;
    brix_ExcludeListUnlink(run, e, &run->mem.brix_ExcPatternsHead, &run->mem.brix_ExcPatternsTail);
    freeRecord(e);
  }
}

int brix_ExcludeAddPattern(const char* pattern, int isRecursive, int globType, int recursionLevel,
                           brix_exclude_t** head, brix_exclude_t** tail) {
  static const char* fn = "brix_ExcludeAddPattern";
  // calloc leaves compiled null and compileFailed 0, which is the untried state regexMatches
  // expects. An invalid expression is thus accepted here and shows up only at its first match.
  brix_exclude_t* e = static_cast<brix_exclude_t*>(calloc(1, sizeof(brix_exclude_t)));
  if (!e) {
    fprintf(stderr, "%s: (%s) memory allocation error copying filename pattern [%s]\n",
            brix_msg_prefix[0], fn, pattern);
    brix_SetExitCode(BRIX_EX_NOMEM);
    return -1;
  }
  // The record owns its copy, as readPatternFile reuses one buffer for every line.
  e->pattern = strdup(pattern);
  if (!e->pattern) {
    fprintf(stderr, "%s: (%s) STRDUP error copying filename pattern [%s]\n", brix_msg_prefix[0], fn,
            pattern);
    free(e);
    brix_SetExitCode(BRIX_EX_NOMEM);
    return -1;
  }
  e->recurseLevel = uint32_t(recursionLevel);
  e->recursive = uint32_t(isRecursive);
  e->globType = uint32_t(globType);
  brix_ExcludeListLink(e, head, tail);
  return 0;
}

// Lines are taken literally: leading and trailing blanks count, and a line starting with # is a
// pattern, not a comment. The caller chooses the pattern type, the level and whether the patterns
// reach into subdirectories.
int brix_ExcludesAddFromFile(brix_run_t* run, const char* filename, int isRecursive, int globType,
                             int recursionLevel, brix_exclude_t** head, brix_exclude_t** tail) {
  static const char* fn = "brix_ExcludesAddFromFile";
  return readPatternFile(fn, filename, [&](const char* line, int lineNo) {
    // Besides skipping empty lines, this keeps the index n - 1 below from running off the front of
    // the buffer.
    if (line[0] == '\0') return true;
    size_t n = strlen(line);
    if (run->opt.brix_debug_level > 0 &&
        (line[0] == ' ' || line[0] == '\t' || line[n - 1] == ' ' || line[n - 1] == '\t'))
      fprintf(stderr, "%s: file '%s' line %d: filename pattern contains leading or trailing whitespace\n",
              brix_msg_prefix[BRIX_MSG_WARNING], filename, lineNo);
    return brix_ExcludeAddPattern(line, isRecursive, globType, recursionLevel, head, tail) == 0;
  });
}

// Each pattern is a shell pattern that also holds in the directories below.
int readGitIgnore(brix_run_t* run, const char* path, int level) {
  return readPatternFile("readGitIgnore", path, [&](const char* line, int) {
    const char* p = skipBlanks(line);
    if (!*p || *p == '#') return true;
    return addPattern(run, p, 1, 1, level) == 0;
  });
}

// Unlike the other three readers, these patterns are not recursive and # does not start a comment.
// The whole line forms one pattern, inner blanks included.
int readCvsIgnore(brix_run_t* run, const char* path, int level) {
  return readPatternFile("readCvsIgnore", path, [&](const char* line, int) {
    const char* p = skipBlanks(line);
    if (!*p) return true;
    return addPattern(run, p, 0, 1, level) == 0;
  });
}

int readBzrIgnore(brix_run_t* run, const char* path, int level) {
  return readPatternFile("readBzrIgnore", path, [&](const char* line, int) {
    const char* p = skipBlanks(line);
    if (!*p || *p == '#') return true;
    // The prefix selects a regular expression: RE:\.o$ is stored as \.o$ with type 2. A bare RE:
    // is skipped, since an empty expression would match every name.
    if (strncmp(p, "RE:", 3) == 0) {
      if (!p[3]) return true;
      return addPattern(run, p + 3, 1, 2, level) == 0;
    }
    return addPattern(run, p, 1, 1, level) == 0;
  });
}

// The type stays in force from one line to the next because the lambda changes it by reference.
// After "syntax: glob" the line *.o is added as type 1, until another syntax line switches back.
// Each file starts afresh with type 2.
int readHgIgnore(brix_run_t* run, const char* path, int level) {
  int type = 2;  // regular expressions until a syntax line says otherwise
  return readPatternFile("readHgIgnore", path, [&](const char* line, int) {
    const char* p = skipBlanks(line);
    if (!*p || *p == '#') return true;
    if (strncmp(p, "syntax:", 7) == 0) {
      const char* t = skipBlanks(p + 7);
      if (!*t) return true;
      if (strncmp(t, "glob", 4) == 0) {
        type = 1;
        return true;
      }
      if (strncmp(t, "regexp", 6) == 0) {
        type = 2;
        return true;
      }
      // Any other type: the line is a pattern of the type in force.
    }
    return addPattern(run, p, 1, type, level) == 0;
  });
}

int brix_ExcludeAddFilename(const char* filename, int recursive, int globType, int recursionLevel,
                            brix_exclude_Flist_t* list) {
  static const char* fn = "brix_ExcludeAddFilename";
  char* copy = strdup(filename);
  if (!copy) {
    fprintf(stderr, "%s: (%s) STRDUP error copying filename '%s'\n", brix_msg_prefix[0], fn, filename);
    brix_SetExitCode(BRIX_EX_NOMEM);
    return -1;
  }
  // The new pointer is kept apart until it is known to be good: when realloc fails the old table
  // is still valid and still belongs to the list.
  char** grown = static_cast<char**>(realloc(list->excludeFiles, sizeof(char*) * size_t(list->count + 1)));
  if (!grown) {
    fprintf(stderr, "%s: (%s) REALLOC error appending to table with filename '%s'\n",
            brix_msg_prefix[0], fn, filename);
    free(copy);
    brix_SetExitCode(BRIX_EX_NOMEM);
    return -1;
  }
  // Level, recursion and type belong to the whole list and are taken from the first name; the
  // values passed with later names are ignored.
  if (list->count == 0) {
    list->recurseLevel = uint32_t(recursionLevel);
    list->recursive = uint32_t(recursive);
    list->globType = uint32_t(globType);
  }
  list->excludeFiles = grown;
  list->excludeFiles[list->count++] = copy;
  return 0;
}

// Returns 0 only if the file begins with the full signature. A file that is shorter, unreadable or
// different gives -1, and the directory is then treated as an ordinary one.
int checkCacheHeader(const char* cachePathname) {
  int fd = open(cachePathname, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[CACHE_SIGNATURE_LEN];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = read(fd, buf + got, sizeof buf - got);
    // An interrupted read is tried again, and short reads are added up, so neither makes a valid
    // tag look too short.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  if (got == CACHE_SIGNATURE_LEN && memcmp(buf, CACHE_SIGNATURE, CACHE_SIGNATURE_LEN) == 0) return 0;
  return -1;
}

// Returns 1 as soon as one pattern matches and 0 when none does. msgBuffer may be null; otherwise
// it is cleared first, so it holds no text from an earlier call.
int brix_ExcludeCheckName(brix_run_t* run, const char* path, int recursionLevel, char* msgBuffer,
                          size_t msgBuflen) {
  static const char* fn = "brix_ExcludeCheckName";
  if (!excludingOperation(run)) return 0;
  if (msgBuffer && msgBuflen) msgBuffer[0] = '\0';
  for (brix_exclude_t* e = run->mem.brix_ExcPatternsHead; e; e = e->next) {
    // A pattern that is not recursive stops applying below its own directory: one added at level 2
    // is tested for names at level 2 but passed over at level 3.
    if (int(e->recurseLevel) < recursionLevel && !e->recursive) {
      if (run->opt.brix_debug_level > 1)
        fprintf(stderr, "/debug/%s: skipping pattern %s curlevel: %d pat level: %d patrecurse: %d\n",
                fn, e->pattern, recursionLevel, int(e->recurseLevel), int(e->recursive));
      continue;
    }
    bool hit;
    // Types 0 and 1 are both shell patterns; any other value is handled as a regular expression.
    if (e->globType != 0 && e->globType != 1) {
      hit = regexMatches(e, path);
    } else {
      int errors = 0;
      hit = quorcfgx_PatternMatch(path, e->pattern, &errors) == 1;
    }
    if (hit) {
      if (msgBuffer && msgBuflen)
        snprintf(msgBuffer, msgBuflen, "Exclude pattern '%s' found for %s - file not dumped",
                 e->pattern, core_NameText(path).c_str());
      return 1;
    }
  }
  if (run->opt.brix_debug_level >= 2) {
    char text[4200];
    snprintf(text, sizeof text, "(Dir level %d) No exclude pattern match for filename: %s\n",
             recursionLevel, path);
    // At debug level 2 the buffer is filled although nothing matched, so callers must decide by
    // the return value and not by whether there is a message.
    if (msgBuffer && msgBuflen) brix_strlcpy(msgBuffer, text, msgBuflen);
    fprintf(stderr, "/debug/%s: %s", fn, text);
  }
  return 0;
}

// Returns 1 when the directory must not be entered, 0 when it may be, and a negative value when
// reading an ignore file failed. The tag rules come first and the first hit ends the check, so
// ignore files are read only for directories that will be entered. Their patterns go onto the
// run's list at recurseLevel and stay until brix_ExcludePopTo removes them.
int brix_ExcludeNewDirectory(brix_run_t* run, int recurseLevel, const char* dirPath) {
  if (!excludingOperation(run)) return 0;
  std::string dir = dirPath;
  auto candidate = [&](const char* name) {
    std::string p = dir + "/" + name;
    // Joined paths longer than 4095 characters are cut to that length.
    if (p.size() > 4095) p.resize(4095);
    return p;
  };
  const char* I = brix_msg_prefix[BRIX_MSG_INFO];
  struct stat dirSt;
  // If this fails the tag rules still keep the directory out, but no entry can be added for it.
  bool haveDirSt = stat(dirPath, &dirSt) == 0;

  if (run->mem.brix_ExcCaches || run->mem.brix_ExcCachesUnder || run->mem.brix_ExCachesAll) {
    std::string tag = candidate("CACHEDIR.TAG");
    struct stat st;
    // lstat makes a symbolic link of this name count for nothing, and the signature must match as
    // well, so an unrelated file with this name does not hide a directory.
    if (lstat(tag.c_str(), &st) == 0 && S_ISREG(st.st_mode) && checkCacheHeader(tag.c_str()) == 0) {
      if (displayExcluded(run))
        fprintf(stderr, "%s: [%s] contains a cache directory tag CACHEDIR.TAG; contents not dumped\n",
                I, core_NameText(dirPath).c_str());
      // When several cache options are set, the one that leaves out most wins: brix_ExCachesAll
      // adds no entry, brix_ExcCachesUnder adds the directory alone, and brix_ExcCaches adds the
      // directory and then its tag file.
      if (run->mem.brix_ExCachesAll) return 1;
      if (!haveDirSt || addDirItem(run, dir, BTO_DIRECTORY, dirSt) != 0) return 1;
      if (run->mem.brix_ExcCachesUnder) return 1;
      addDirItem(run, tag, BTO_FILE, st);
      return 1;
    }
  }
  for (int i = 0; i < run->mem.brix_ExcTagAllFile.count; i++) {
    struct stat st;
    // The tag's mere existence decides, whatever it contains, and no entry is added here for the
    // directory or the tag.
    if (existsFollowing(candidate(run->mem.brix_ExcTagAllFile.excludeFiles[i]), &st)) {
      if (displayExcluded(run))
        fprintf(stderr, "%s: found --exclude-tag-all=%s in [%s] including dir+file entry\n", I,
                run->mem.brix_ExcTagAllFile.excludeFiles[i], core_NameText(dirPath).c_str());
      return 1;
    }
  }
  for (int i = 0; i < run->mem.brix_ExcTagUnderFile.count; i++) {
    struct stat st;
    if (existsFollowing(candidate(run->mem.brix_ExcTagUnderFile.excludeFiles[i]), &st)) {
      if (displayExcluded(run))
        fprintf(stderr, "%s: found --exclude-tag=%s in [%s] including dir+file entry\n", I,
                run->mem.brix_ExcTagUnderFile.excludeFiles[i], core_NameText(dirPath).c_str());
      // Here the directory itself gets an entry, but neither the tag file nor the other contents
      // do.
      if (haveDirSt) addDirItem(run, dir, BTO_DIRECTORY, dirSt);
      return 1;
    }
  }
  for (int i = 0; i < run->mem.brix_ExcTagFile.count; i++) {
    struct stat st;
    std::string tag = candidate(run->mem.brix_ExcTagFile.excludeFiles[i]);
    if (existsFollowing(tag, &st)) {
      if (displayExcluded(run))
        fprintf(stderr, "%s: found --exclude-tag=%s in [%s] including dir+tagfile\n", I,
                run->mem.brix_ExcTagFile.excludeFiles[i], core_NameText(dirPath).c_str());
      // The directory entry goes in before the tag file inside it, and the tag is left out if the
      // directory could not be added.
      if (haveDirSt && addDirItem(run, dir, BTO_DIRECTORY, dirSt) == 0) addDirItem(run, tag, BTO_FILE, st);
      return 1;
    }
  }
  for (int i = 0; i < run->mem.brix_ExcIgnoreFiles.count; i++) {
    std::string f = candidate(run->mem.brix_ExcIgnoreFiles.excludeFiles[i]);
    struct stat st;
    if (!existsFollowing(f, &st)) continue;
    // Added as not recursive, so these patterns apply to the names in this directory but not to
    // those further down.
    int rc = brix_ExcludesAddFromFile(run, f.c_str(), 0, 1, recurseLevel, &run->mem.brix_ExcPatternsHead,
                                      &run->mem.brix_ExcPatternsTail);
    if (rc < 0) return rc;
  }
  for (int i = 0; i < run->mem.brix_ExcIgnoreRecurseFiles.count; i++) {
    std::string f = candidate(run->mem.brix_ExcIgnoreRecurseFiles.excludeFiles[i]);
    struct stat st;
    if (!existsFollowing(f, &st)) continue;
    // The same reading with the recursive flag set, so the patterns also hold in every directory
    // below this one.
    int rc = brix_ExcludesAddFromFile(run, f.c_str(), 1, 1, recurseLevel, &run->mem.brix_ExcPatternsHead,
                                      &run->mem.brix_ExcPatternsTail);
    if (rc < 0) return rc;
  }
  // With brix_ExcVcs set the version-control ignore files are not read, even if brix_ExcVcsIgnores
  // is set too.
  if (run->mem.brix_ExcVcs) return 0;
  if (run->mem.brix_ExcVcsIgnores) {
    struct vcsReader {
      const char* name;
      int (*read)(brix_run_t*, const char*, int);
    };
    // Pairs each file name with the reader for its syntax; a directory may hold several of them,
    // and all are read in this order.
    static const vcsReader readers[] = {{".gitignore", readGitIgnore},
                                        {".cvsignore", readCvsIgnore},
                                        {".bzrignore", readBzrIgnore},
                                        {".hgignore", readHgIgnore}};
    for (const vcsReader& r : readers) {
      std::string f = candidate(r.name);
      struct stat st;
      // Only regular files are taken here, so a symbolic link is passed over, whereas the ignore
      // files named by option above may be links.
      if (lstat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      int rc = r.read(run, f.c_str(), recurseLevel);
      if (rc < 0) return rc;
    }
  }
  return 0;
}
