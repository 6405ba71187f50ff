// The command frame of the handlers.
#include "ozu_cmdframe.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "ozu_connect.h"
#include "ozu_context.h"
#include "ozu_drive.h"
#include "core_errors.h"
#include "ozu_getopt.h"
#include "ozu_glob.h"
#include "ozu_keyset.h"
#include "ozu_log.h"
#include "ozu_paths.h"
#include "ozu_tokens.h"
#include "ozuvars.h"

ozu_cmd_t::ozu_cmd_t(char *cc, int cclen, int mode)
    : startHandle(sesskeyset.curContext ? sesskeyset.curContext->handle : -1),
      argc(0),
      argv(nullptr),
      tail(cc + cclen),
      nextName(0),
      recurse(0),
      globLive(false),
      keepConnection((mode & OZU_CMD_MOVES_CONNECTION) != 0),
      usageShown(false),
      parsed(0),
      flagWords(0),
      leadChecked(-1)
{
  // The scan position is global, not part of the frame: building a frame restarts it, so a second
  // frame built in the middle of a scan makes the first one lose its place.
  ozu_optind = 0;
  ozu_opterr = 0;
  switch (mode & 0xff) {
  case OZU_CMD_OBJECTS:
    // names holds pointers into the strings of objects, so objects must not grow or change while
    // names is in use. parsed keeps the -1 of a failed split for the handler to test.
    parsed = ozu_SplitObjects(tail, &settings, &objects);
    for (std::string &o : objects)
      names.push_back(o.data());
    break;
  case OZU_CMD_LINE:
    break;
  default:
    argv = ozu_MakeArgv(tail, &argc);
    break;
  }
}

// However a handler returns, the connection current when the frame was built comes back here,
// unless the mode had OZU_CMD_MOVES_CONNECTION. Words taken from argv must not outlive the frame.
ozu_cmd_t::~ozu_cmd_t()
{
  ozu_CmdGlobDone(this);
  ozu_FreeArgv(argv);
  if (!keepConnection)
    ozu_CmdSwitchBack(this);
}

namespace {

bool isWhite(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The first fs_char of s not preceded by a backslash (the first position
// counts as not escaped), or npos.
size_t unescapedFs(const std::string &s, int fs)
{
  // An escaped character is skipped as a pair: in a\:b:c with ':' the result is 4, not 2. A
  // backslash that ends the text escapes nothing and is compared like any other character.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
      continue;
    }
    if (s[i] == fs)
      return i;
  }
  return std::string::npos;
}

}  // namespace

// Reads one word per turn: a word followed by '=' becomes a "name=value" setting, anything else an
// object. A missing value or storage half only ends the scan, keeping what was gathered and
// returning 0; a '=' after the storage half empties both lists and returns -1.
int ozu_SplitObjects(char *tail, std::vector<std::string> *settings,
                     std::vector<std::string> *objects)
{
  settings->clear();
  objects->clear();
  const int fs = keyset ? keyset->fs_char : ':';
  int result = 0;
  char *pos = tail ? tail : const_cast<char *>("");
  for (;;) {
    char *name = pos;
    int nlen = 0, sep = 0;
    char *at = getOZUopt(&name, &nlen, &sep);
    if (debug > 1)
      fprintf(errFile, "...getOZUopt returned nxtlen=%d sep='%c', [%*.*s]\n", nlen,
              sep ? sep : ' ', nlen, nlen, name);
    if (nlen == 0)
      break;
    if (sep == '=') {
      char *vstart = at + 1;
      int vlen = 0;
      char *scan = vstart;
      // This first call only measures, so that val can be sized for the second one, which copies.
      // Taking val.c_str() afterwards drops any nulls left at its end.
      getOZUoptval(&scan, nullptr, &vlen);
      if (vlen == 0) {
        fprintf(errFile, "Warning: missing <value> for option %s\n", name);
        break;
      }
      std::string val(size_t(vlen), '\0');
      char *copyFrom = vstart;
      pos = getOZUoptval(&copyFrom, val.data(), &vlen);
      settings->push_back(std::string(name, size_t(nlen)) + "=" + val.c_str());
      continue;
    }
    std::string obj(name, size_t(nlen));
    pos = at;
    size_t fsAt = unescapedFs(obj, fs);
    bool endsFs = fsAt != std::string::npos && fsAt == obj.size() - 1;
    // "local : storage" and "local: storage" are one object; the end of
    // the text is no separator.
    if ((sep != '\0' && sep == fs) || endsFs) {
      // When the separator came back in sep it still stands at at, and has to be stepped over
      // before the storage half is read.
      char *sname = sep == fs ? at + 1 : at;
      int slen = 0, ssep = 0;
      char *sat = getOZUopt(&sname, &slen, &ssep);
      if (slen == 0) {
        fprintf(listF, "Warning: missing QUOR pathname following `%s ;'\n", obj.c_str());
        break;
      }
      std::string half(sname, size_t(slen));
      if (ssep == '=') {
        ozu_Report(OZU_EX_OK, OZU_TO_LISTING,
                   "*** Error - '=' separator illegal following `%s'\n", half.c_str());
        result = -1;
        break;
      }
      // The separator must end up in the object once. With ':' as fs_char, "a : b" has it in sep
      // and gets it added here, while "a: b" already carries it in obj; both become "a:b".
      if (sep == fs && !endsFs)
        obj += char(fs);
      obj += half;
      pos = sat;
      if (debug > 1)
        fprintf(listF, "...glued together local:QUOR path `%s'\n", obj.c_str());
    }
    objects->push_back(obj);
  }
  if (result < 0) {
    // Emptied so that a caller cannot act on the part of the line read before the error.
    settings->clear();
    objects->clear();
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "Error parsing options/objects for `%s'", verb);
    return -1;
  }
  if (debug > 1) {
    fprintf(errFile, "ozuparse: %d options, %d objects returned\n", int(settings->size()),
            int(objects->size()));
    for (size_t i = 0; i < settings->size(); ++i)
      fprintf(errFile, ".... Options[%d] = [%s]\n", int(i), (*settings)[i].c_str());
    for (size_t i = 0; i < objects->size(); ++i)
      fprintf(errFile, ".... Objects[%d] = [%s]\n", int(i), (*objects)[i].c_str());
  }
  return 0;
}

// Takes the dash words out of names and hands their letters over one by one, so -lr calls letter
// for l and then for r. A refused letter makes the result -1, but the remaining letters and words
// are still handled.
int ozu_CmdFlagWords(ozu_cmd_t *cmd, const std::function<int(int letter)> &letter)
{
  const int fs = keyset ? keyset->fs_char : ':';
  int result = 0;
  std::vector<char *> kept;
  for (char *w : cmd->names) {
    // A lone "-" and a dash word containing fs_char stay names, since the latter can be a path
    // with a drive or a storage half.
    if (w[0] != '-' || w[1] == '\0' || strchr(w, fs) != nullptr) {
      kept.push_back(w);
      continue;
    }
    if (debug > 1)
      fprintf(listF, "ozu_ParseOptions: handling minus-prefixed list option '%s'\n", w);
    for (char *c = w + 1; *c; ++c) {
      if (letter(static_cast<unsigned char>(*c)) < 0) {
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "Unrecognized option: -%c", *c);
        result = -1;
      }
    }
    ++cmd->flagWords;
  }
  cmd->names.swap(kept);
  // names has been replaced, so reading starts again at its first word.
  cmd->nextName = 0;
  return result;
}

// A keyword takes precedence: when one is given, letters is ignored. Keyword text and row are
// pushed together, so the same index serves both.
void ozu_OptLexAdd(ozu_optlex_t *lex, int row, const char *letters, const char *keyword, int arg)
{
  if (keyword != nullptr) {
    lex->keywordText.push_back(std::string(keyword) + (arg == OZU_ARG_ONE ? ":" : ""));
    lex->keywordRow.push_back(row);
    return;
  }
  for (const char *c = letters; c && *c; ++c) {
    lex->letters += *c;
    lex->letterRow.push_back(row);
    if (arg == OZU_ARG_ONE) {
      lex->letters += ':';
      // letterRow must stay as long as letters, so the colon gets a filler row. Letters "ab" with
      // OZU_ARG_ONE add "a:b:" and the rows row, -1, row, -1.
      lex->letterRow.push_back(-1);
    }
  }
}

// Call it after the last ozu_OptLexAdd: the pointers gathered here lead into keywordText, and a
// later addition could move those strings. An empty table stays empty, without the closing null,
// which ozu_CmdNextOption turns into a null keyword list.
void ozu_OptLexDone(ozu_optlex_t *lex)
{
  lex->keywords.clear();
  if (lex->keywordText.empty())
    return;
  for (const std::string &k : lex->keywordText)
    lex->keywords.push_back(k.c_str());
  lex->keywords.push_back(nullptr);
}

int ozu_OptLexRow(const ozu_optlex_t *lex, int letter)
{
  // The colon is a marker inside letters, not an option, so it must not be found. A letter
  // declared twice yields the row of its first declaration.
  if (letter == ':' || letter == '\0')
    return -1;
  size_t at = lex->letters.find(char(letter));
  return at == std::string::npos ? -1 : lex->letterRow[at];
}

namespace {

// False when the word at ozu_optind, not yet looked at, begins with "-"
// and a letter the table does not declare.
bool leadDeclared(ozu_cmd_t *cmd, const ozu_optlex_t *lex)
{
  if (ozu_optind == cmd->leadChecked || ozu_optind < 0 || ozu_optind >= cmd->argc)
    return true;
  const char *w = cmd->argv[ozu_optind];
  if (w[0] == '-' && w[1] != '\0' && w[1] != '?' && ozu_OptLexRow(lex, w[1]) < 0)
    return false;
  // Remembered so that the word is judged once, by its first letter, even if ozu_optind still
  // points at it on the next call.
  cmd->leadChecked = ozu_optind;
  return true;
}

}  // namespace

// Returns the table row of the option, or one of the OZU_OPTS_ codes. letter is set only for a
// letter option, and arg only when the row was declared to take a value.
int ozu_CmdNextOption(ozu_cmd_t *cmd, const ozu_optlex_t *lex, const ozu_optfaults_t &faults,
                      int *letter, const char **arg)
{
  *letter = 0;
  *arg = nullptr;
  // Stops before the scanner sees the word, so ozu_optind still points at it and ozu_CmdKeywords
  // takes it up as a keyword or a name.
  if (faults.leadLetter && !leadDeclared(cmd, lex))
    return OZU_OPTS_END;
  const char *const *keywords = lex->keywords.empty() ? nullptr : lex->keywords.data();
  int c = ozu_CmdOption(cmd, lex->letters.c_str(), keywords);
  if (faults.trace == OZU_TRACE_FULL && debug >= 2 && c != OZU_OPT_END)
    fprintf(listF, "/debug/ optc: %c ozu_optind: %d ozu_optopt: %c ozu_optarg: %s ozu_opterr: %d\n",
            c, ozu_optind, ozu_optopt, ozu_optarg ? ozu_optarg : "(null)", ozu_opterr);
  else if (faults.trace == OZU_TRACE_SHORT && debug >= 2 && c != OZU_OPT_END)
    fprintf(listF, "/debug/ optc: %c ozu_optind: %d ozu_optarg: %s ozu_opterr: %d\n", c, ozu_optind,
            ozu_optarg ? ozu_optarg : "(null)", ozu_opterr);
  else if (faults.trace == OZU_TRACE_TYPED && debug >= 2 && c != OZU_OPT_END)
    fprintf(listF, "/debug/ ozu_opttype: %d optc: %c ozu_optind: %d ozu_optarg: %s ozu_opterr: %d\n",
            ozu_opttype, c, ozu_optind, ozu_optarg ? ozu_optarg : "(null)", ozu_opterr);
  if (c == OZU_OPT_END)
    return OZU_OPTS_END;
  // ozu_CmdOption adds OZU_OPT_KEYWORD to a keyword's index, and subtracting it gives the position
  // in both keywordRow and keywordText. This has to be settled before c is treated as a letter.
  if (c >= OZU_OPT_KEYWORD && c < OZU_OPT_REJECTED) {
    int row = lex->keywordRow[size_t(c - OZU_OPT_KEYWORD)];
    if (lex->keywordText[size_t(c - OZU_OPT_KEYWORD)].back() == ':')
      *arg = ozu_optarg;
    return row;
  }
  int how = c == OZU_OPT_REJECTED ? faults.rejected : faults.unknown;
  // These three values report a fault and are never looked up, so they go on to the handling
  // below, as does a letter without a row.
  int row = c == '?' || c == ':' || c == OZU_OPT_REJECTED ? -1 : ozu_OptLexRow(lex, c);
  if (row >= 0) {
    *letter = c;
    size_t at = lex->letters.find(char(c));
    if (at + 1 < lex->letters.size() && lex->letters[at + 1] == ':')
      *arg = ozu_optarg;
    return row;
  }
  // A typed "-?" asks for the usage: dealt with as a fault, but no fault.
  const bool asked = c == '?' && ozu_optopt == '?';
  switch (how) {
  case OZU_BAD_WARN:
    fprintf(errFile, "Unknown option or missing argument: '%c' ignored\n", ozu_optopt);
    break;
  case OZU_BAD_STDERR:
    fprintf(stderr, "Unknown option or missing argument: '%c' ignored\n", ozu_optopt);
    break;
  case OZU_BAD_NOTE:
    fprintf(listF, "Unknown option ignored: %c\n", ozu_optopt);
    break;
  case OZU_BAD_WORD:
    ozu_ReportExit(OZU_EX_OK, "*** Unknown option ignored: %s\n", cmd->argv[ozu_optind - 1]);
    break;
  case OZU_BAD_USAGE:
    // usageShown belongs to the frame, so several bad options on one line print the usage once.
    if (faults.usage && !cmd->usageShown)
      faults.usage();
    cmd->usageShown = true;
    break;
  case OZU_BAD_STOP:
    // Printed without regard to usageShown, because the scan ends here and cannot come by again.
    if (faults.usage)
      faults.usage();
    return OZU_OPTS_STOP;
  default:  // OZU_BAD_SKIP
    // Bad options pass silently under this choice, but a typed "-?" still gets the usage, once.
    if (asked && faults.usage && !cmd->usageShown) {
      faults.usage();
      cmd->usageShown = true;
    }
    break;
  }
  return asked ? OZU_OPTS_ASKED : OZU_OPTS_FAULT;
}

// Returns the number of faults, or -1 as soon as take refuses an option. Two unknown letters give
// 2, also when the second one stops the scan, through the seen + 1. A typed "-?" is not counted
// unless it stops the scan.
int ozu_CmdScanOptions(ozu_cmd_t *cmd, const ozu_optlex_t *lex, const ozu_optfaults_t &faults,
                       const std::function<int(int row, int letter, const char *arg)> &take)
{
  int seen = 0;
  for (;;) {
    int letter = 0;
    const char *arg = nullptr;
    int row = ozu_CmdNextOption(cmd, lex, faults, &letter, &arg);
    if (row == OZU_OPTS_END)
      return seen;
    if (row == OZU_OPTS_STOP)
      return seen + 1;
    if (row == OZU_OPTS_FAULT)
      ++seen;
    else if (row >= 0 && take(row, letter, arg) < 0)
      return -1;
  }
}

// With an empty table no option has a row, so each one found is handled as faults says and take is
// never reached.
int ozu_CmdNoOptions(ozu_cmd_t *cmd, const ozu_optfaults_t &faults)
{
  ozu_optlex_t lex;
  ozu_OptLexDone(&lex);
  return ozu_CmdScanOptions(cmd, &lex, faults, [](int, int, const char *) { return 0; });
}

// The old words are freed before text is split, so text must not point into them. Entries of names
// taken from the old argv are stale until ozu_CmdKeywords fills names again.
int ozu_CmdWords(ozu_cmd_t *cmd, char *text)
{
  ozu_FreeArgv(cmd->argv);
  cmd->argv = ozu_MakeArgv(text, &cmd->argc);
  cmd->leadChecked = -1;
  ozu_optind = 0;
  ozu_opterr = 0;
  return cmd->argc;
}

int ozu_CmdOption(ozu_cmd_t *cmd, const char *letters, const char *const *keywords)
{
  int c = ozu_Getopt(cmd->argc, cmd->argv, letters, keywords);
  // The scanner gives -1 both at the end and for a rejected word; ozu_opterr tells them apart. It
  // must therefore be 0 before a scan starts, as the constructor and ozu_CmdWords see to.
  if (c == -1)
    return ozu_opterr != 0 ? OZU_OPT_REJECTED : OZU_OPT_END;
  if (ozu_opttype == 1)
    return OZU_OPT_KEYWORD + c;
  return c;
}

// Runs after the option scan, since it begins at the word where ozu_optind stopped. Settings that
// apply are consumed and the other words become names. On -1 names holds only the words before the
// bad one, and settings already applied stay applied.
int ozu_CmdKeywords(ozu_cmd_t *cmd, int unknownKeyword)
{
  cmd->names.clear();
  cmd->nextName = 0;
  for (int i = ozu_optind < 0 ? 0 : ozu_optind; i < cmd->argc;) {
    int next = i;
    int rc = ozu_ParseKeyword(cmd->argc, cmd->argv, i, ozu_KeysetOption, &next);
    if (rc == 0) {
      i = next;
      continue;
    }
    // With OZU_KW_UNKNOWN_IS_NAME the same result falls through to the bottom of the loop, and the
    // word is kept as a name.
    if (rc == 2 && unknownKeyword == OZU_KW_UNKNOWN_ENDS) {
      log_UnknownKeyword(cmd->argv[i]);
      return -1;
    }
    if (rc == -2) {
      log_MissingValueForKeyword(cmd->argv[i]);
      return -1;
    }
    if (rc < 0) {
      log_BadValueForKeyword(cmd->argv[i]);
      return -1;
    }
    // Not applied: the word, and any words its setting spanned, stay names.
    int end = next > i ? next : i + 1;
    // At least one word is taken even when next did not move, or the loop would never end. With
    // next at i + 2, both words become names.
    for (; i < end; ++i)
      cmd->names.push_back(cmd->argv[i]);
  }
  return 0;
}

int ozu_CmdApplySettings(ozu_cmd_t *cmd)
{
  int result = 0;
  for (std::string &s : cmd->settings) {
    // Cut at the first '=', so the value may contain more of them: a=b=c sets a to b=c. A setting
    // that fails does not keep the later ones from being applied.
    size_t eq = s.find('=');
    std::string name = s.substr(0, eq);
    if (setKeyword(name.c_str(), s.c_str() + eq + 1, keyset) == -1)
      result = -1;
  }
  return result;
}

// Null means either that the words are used up or that the user interrupted, so loops over names
// end on an interrupt by themselves. A caller that reports a missing word has to check interrupted
// first, as ozu_CmdReadPair does.
char *ozu_CmdNextName(ozu_cmd_t *cmd)
{
  if (interrupted || cmd->nextName >= cmd->names.size())
    return nullptr;
  return cmd->names[cmd->nextName++];
}

// path must have room for OZU_CMD_PATHLEN bytes, the limit passed on whatever the caller's buffer
// is.
int ozu_CmdExpandPath(ozu_cmd_t *, const char *word, char *path)
{
  return ozu_ExpandQUORPath(word, path, OZU_CMD_PATHLEN) < 0 ? -1 : 0;
}

// Handles "local : stored" when *word is the local side and the next name is a lone ":". Returns 0
// with nothing consumed when there is no such colon, 1 with local filled and *word moved on to the
// stored side, and -1 when nothing follows the colon, which is then used up.
int ozu_CmdReadPair(ozu_cmd_t *cmd, char **word, std::string *local, const char *storedSide)
{
  if (cmd->nextName >= cmd->names.size() || strcmp(cmd->names[cmd->nextName], ":") != 0)
    return 0;
  cmd->nextName++;
  char *stored = ozu_CmdNextName(cmd);
  if (stored == nullptr) {
    if (!interrupted)
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Missing %s path after %s :", storedSide, *word);
    return -1;
  }
  // local has to be filled before *word is replaced. Where the expansion yields nothing, the word
  // is used as typed.
  char buf[4097];
  *local = expandWorkerPath(*word, buf, sizeof buf) > 0 ? buf : *word;
  *word = stored;
  return 1;
}

int ozu_CmdStoredSide(ozu_cmd_t *cmd, char *word, char *path)
{
  int plen = 0;
  // A drive prefix with nothing after it names no object, and is refused before the expansion
  // could turn it into a path.
  if (ozu_CheckDrivePrefix(word, &plen) != nullptr && word[plen] == '\0') {
    log_MissingPathForDrive(word);
    return -1;
  }
  return ozu_CmdExpandPath(cmd, word, path);
}

static int makeAbsolute(const char *word, char *path)
{
  // Slot 0 is the working directory that relative paths use. The limit includes the terminator, so
  // a result of exactly OZU_CMD_PATHLEN characters is already too long.
  const char *abs = makeQUORpath(0, path);
  if (strlen(abs) >= OZU_CMD_PATHLEN) {
    // Cut short it would name another object.
    setExitResult(OZU_EX_USAGE, quor_perror(-86, "makeQUORpath", word, nullptr), OZU_TO_USER);
    return -1;
  }
  // memmove stays correct even if abs points into path itself.
  memmove(path, abs, strlen(abs) + 1);
  return 0;
}

int ozu_CmdExpandAbsPath(ozu_cmd_t *cmd, const char *word, char *path)
{
  if (ozu_CmdExpandPath(cmd, word, path) < 0)
    return -1;
  return makeAbsolute(word, path);
}

// Makes a pattern absolute without letting the directory put in front act as a pattern. Only that
// directory is escaped; the part the user typed keeps its wildcards.
int ozu_CmdExpandAbsPattern(ozu_cmd_t *cmd, const char *word, char *path)
{
  if (ozu_CmdExpandPath(cmd, word, path) < 0)
    return -1;
  // Has to be noted now, because makeAbsolute overwrites path. An absolute pattern gets no
  // directory in front and needs no escaping.
  const bool relative = path[0] != '/';
  if (makeAbsolute(word, path) < 0)
    return -1;
  if (!relative)
    return 0;
  char dirBuf[4097];
  const char *dir = makeQUORpath_r(0, "", dirBuf);
  size_t dirLen = strlen(dir);
  if (strncmp(path, dir, dirLen) != 0)
    return 0;
  // The glob takes one backslash off every character, and with wildcards
  // on a second one off a character it is to take as it stands.
  std::string pattern;
  // With wildcards on, a backslash becomes four and each of * ? [ { gets two in front: directory
  // /h/a*b and word x* give /h/a\\*b/x*. With wildcards off, a backslash becomes two and the rest
  // is unchanged.
  for (size_t i = 0; i < dirLen; ++i) {
    char c = dir[i];
    if (c == '\\')
      pattern += globFlag ? "\\\\\\" : "\\";
    else if (globFlag && strchr("*?[{", c) != nullptr)
      pattern += "\\\\";
    pattern += c;
  }
  pattern += path + dirLen;
  // The added backslashes can push a path that fitted over the limit, so the length is checked a
  // second time.
  if (pattern.size() >= OZU_CMD_PATHLEN) {
    setExitResult(OZU_EX_USAGE, quor_perror(-86, "makeQUORpath", word, nullptr), OZU_TO_USER);
    return -1;
  }
  memcpy(path, pattern.c_str(), pattern.size() + 1);
  return 0;
}

// The matches are left in the globals globv and globInx, so one result exists at a time and a new
// glob discards the previous one. A negative result means failure.
int ozu_CmdGlob(ozu_cmd_t *cmd, const char *pattern, int pathtype)
{
  ozu_CmdGlobDone(cmd);
  ozu_GlobInit();
  // Set before the glob runs, so that a failed one is cleaned up too.
  cmd->globLive = true;
  if (ozu_Glob(pattern, 0, pathtype) < 0)
    return -1;
  return globSort();
}

void ozu_CmdGlobDone(ozu_cmd_t *cmd)
{
  // Makes repeated calls harmless: the loops call this when finished, and the destructor calls it
  // again.
  if (!cmd->globLive)
    return;
  ozu_GlobCleanup();
  cmd->globLive = false;
}

static bool stopped(const ozu_each_t &how)
{
  return interrupted || (how.stop && *how.stop);
}

// Expands one word, globs it and hands each match to how.match. Returns 0 also for a word that was
// skipped, so the caller goes on to the next one; only a failed glob returns -1.
int ozu_CmdEachMatchOf(ozu_cmd_t *cmd, const char *word, const ozu_each_t &how)
{
  if (how.driveWord && ozu_GetDriveLetter(word) && word[2] == '\0') {
    log_MissingPathForDrive(word);
    return 0;
  }
  char path[OZU_CMD_PATHLEN];
  if (how.pathtype == 1) {
    // Made absolute before the wildcard, so that the matches and the
    // no-match warning name the paths the gateway acts on.
    int rc = how.absolute ? ozu_CmdExpandAbsPattern(cmd, word, path) : ozu_CmdExpandPath(cmd, word, path);
    if (rc < 0)
      return 0;
  } else {
    snprintf(path, sizeof path, "%s", word);
  }
  if (how.expanded && !how.expanded(word))
    return 0;
  int n = ozu_CmdGlob(cmd, path, how.pathtype);
  if (n < 0)
    return -1;
  // Returning here leaves the glob live; the next ozu_CmdGlob or the destructor cleans it up.
  if (how.globbed && !how.globbed(word, n))
    return 0;
  // With copyOut the matches are copied and the glob released before the first callback, so match
  // may start a glob of its own without disturbing this loop.
  if (how.copyOut) {
    std::vector<globstruct_t> matches;
    std::vector<std::string> names;
    for (int m = 0; m < globInx; ++m) {
      matches.push_back(globv[m]);
      names.push_back(globv[m].name);
    }
    ozu_CmdGlobDone(cmd);
    for (size_t m = 0; m < matches.size() && !stopped(how); ++m) {
      // The copied name pointers led into the released glob. They are set only now because the
      // strings could still move while names was growing.
      matches[m].name = names[m].data();
      how.match(matches[m]);
    }
  } else {
    // Here match sees the live globals, so it must not start another glob; a callback that does
    // needs copyOut.
    for (int m = 0; m < globInx && !stopped(how); ++m)
      how.match(globv[m]);
    ozu_CmdGlobDone(cmd);
  }
  // Also runs when the loop was cut short by an interrupt or by how.stop.
  if (how.done)
    how.done();
  return 0;
}

// first is a name the caller has already taken; the later ones come from ozu_CmdNextName. One
// failed glob ends the whole run with -1.
int ozu_CmdEachMatch(ozu_cmd_t *cmd, char *first, const ozu_each_t &how)
{
  for (char *word = first; word && !stopped(how); word = ozu_CmdNextName(cmd))
    if (ozu_CmdEachMatchOf(cmd, word, how) < 0)
      return -1;
  return 0;
}

int ozu_CmdWalk(ozu_cmd_t *cmd, const char *path, quordir_ent_func_t entCallback,
                quordir_subdir_func_t subdirCallback, dir_enddir_func_t enddirCallback)
{
  return readQUORdir(path, cmd->recurse, entCallback, subdirCallback, enddirCallback);
}

int ozu_CmdSwitchBack(ozu_cmd_t *cmd)
{
  // A frame built without a current connection has a startHandle of -1, for which ozu_SwitchBack
  // does nothing.
  return ozu_SwitchBack(cmd->startHandle);
}

// On success the drive's connection stays current after the return; going back is left to
// ozu_CmdSwitchBack, normally through the destructor. Null means the problem has been logged.
ozu_context_t *ozu_CmdSwitchToDrive(ozu_cmd_t *, const char *word)
{
  ozu_context_t *ctx = ozu_LookupContextByDrive(word);
  if (ctx == nullptr) {
    log_NoConnectionForDrive(word);
    return nullptr;
  }
  if (ozu_SetCurConnection(ctx->handle) < 0) {
    log_ConnectionSwitchFailure(ctx);
    return nullptr;
  }
  return ctx;
}

int ozu_CmdEachDriveWord(ozu_cmd_t *cmd,
                         const std::function<void(const char *word, int letter)> &step)
{
  int taken = 0;
  for (char *word; (word = ozu_CmdNextName(cmd)) != nullptr;) {
    // Counted before the word is checked, so 0 means that no word was there, not that none was a
    // drive. Two words of which one is bad return 2, with step run once.
    ++taken;
    int letter = ozu_CmdDriveWord(word);
    if (letter != 0)
      step(word, letter);
  }
  return taken;
}

int ozu_CmdEachDrive(ozu_cmd_t *cmd,
                     const std::function<void(ozu_context_t *ctx, int letter)> &step)
{
  // step runs with the drive's connection current. There is no switch back between drives, so
  // after the loop the last one reached stays current until the frame switches back.
  return ozu_CmdEachDriveWord(cmd, [&](const char *word, int letter) {
    if (ozu_context_t *ctx = ozu_CmdSwitchToDrive(cmd, word))
      step(ctx, letter);
  });
}

// Appends each leading dash word to options with a blank before it, ready to follow a command
// name. A tail of " -l -a /x y" adds " -l -a" and returns "/x y", a pointer into the command's own
// text.
const char *ozu_CmdDashWords(ozu_cmd_t *cmd, std::string *options)
{
  const char *p = cmd->tail;
  auto blanks = [&] {
    while (isWhite(*p))
      ++p;
  };
  blanks();
  // Only the first character counts, so a lone "-" is taken as an option as well.
  while (*p == '-') {
    const char *e = p;
    while (*e && !isWhite(*e))
      ++e;
    *options += ' ';
    options->append(p, e);
    p = e;
    blanks();
  }
  return p;
}

int ozu_CmdDriveWord(const char *word)
{
  if (ozu_GetDriveLetter(word) == 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** Not a logical drive: %s", word);
    return 0;
  }
  // The letter comes back as typed, without a change of case. The cast keeps it from turning
  // negative, and 0 stays reserved for a word that is no drive.
  return static_cast<unsigned char>(word[0]);
}
