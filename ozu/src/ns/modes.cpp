// Modes: chmod and umask.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ns_commands.h"
#include "ns_heredoc.h"
#include "ns_modes.h"
#include "ozu_cmdframe.h"
#include "core_nametext.h"
#include "ozu_context.h"
#include "ozu_drive.h"
#include "core_errors.h"
#include "ozu_glob.h"
#include "ozu_log.h"
#include "ozu_walk.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "quor_program.h"

// Changes the permission bits of stored objects and the mask applied to new ones. For chmod, the
// mode word is split at its commas and parsed into a linked list of clauses. That list is then
// applied to the command's matches and, with -R, to what a walk of the collected directories
// finds. The list and the options are file-level state shared by the parser, the match handler and
// the walk callback, so they must be complete before the first object is matched and kept until
// the walks end. umask uses none of this: it checks one octal word, sends it to the storage API
// and then updates the local contexts.
chmodOp *chmodHead = nullptr;

namespace {

// Last clause on the list, so that parseChmodOption can append without walking it. It is read only
// while chmodHead is not null.
chmodOp *chmodCur = nullptr;

struct chmodOpts_t {
  bool recursive = false;   // -R
  bool linkItself = false;  // -h  a named link, not what it points to
  bool linkToDir = false;   // -H  a named link to a directory walked as one
  bool dirsOnly = false;    // -d
  bool filesOnly = false;   // -f
};
// Kept at file level because the walk callback is handed no options of its own; ozu_ChmodCommand
// resets it at its start.
chmodOpts_t chmodOpts;

// Only a word whose first letter is one of these is options: "-w" is a
// mode; other letters in an options word are passed over.
const ozu_optdecl_t<chmodOpts_t> chmodRows[] = {
    {"R", nullptr, OZU_ARG_NONE, &chmodOpts_t::recursive, nullptr, nullptr},
    {"h", nullptr, OZU_ARG_NONE, &chmodOpts_t::linkItself, nullptr, nullptr},
    {"H", nullptr, OZU_ARG_NONE, &chmodOpts_t::linkToDir, nullptr, nullptr},
    {"d", nullptr, OZU_ARG_NONE, &chmodOpts_t::dirsOnly, nullptr, nullptr},
    {"f", nullptr, OZU_ARG_NONE, &chmodOpts_t::filesOnly, nullptr, nullptr},
};

struct whoRule {
  char who;
  int shift;
  int keep;  // bits '=' keeps; u= also clears set-user-id, g= sticky, o= both set-ids
};
// shift moves a value of 0 to 7 to the digit of its class: r for g is 4 << 3 = 040.
const whoRule whoRules[] = {{'u', 6, 03077}, {'g', 3, 06707}, {'o', 0, 01770}};

const whoRule *ruleOf(char who)
{
  for (const whoRule &r : whoRules)
    if (r.who == who)
      return &r;
  return nullptr;
}

// The bits of one permission letter, already in place for who.
int letterBits(char letter, const whoRule &w, int reference, int isDir)
{
  switch (letter) {
  case 'r': return 4 << w.shift;
  case 'w': return 2 << w.shift;
  case 'x': return 1 << w.shift;
  // One execute bit in any class of reference is enough: on a file, 0644 gives nothing, while 0744
  // gives execute to whichever class is asked for.
  case 'X': return (isDir || (reference & 0111)) ? 1 << w.shift : 0;
  case 's': return w.who == 'u' ? 04000 : (w.who == 'g' ? 02000 : 0);
  case 't': return 01000;
  // The copy letters take one digit of reference and move it to the target class. For o=g with
  // reference 0750, (0750 >> 3) & 7 is 5, which stays in place as 05.
  case 'u': return ((reference >> 6) & 7) << w.shift;
  case 'g': return ((reference >> 3) & 7) << w.shift;
  case 'o': return (reference & 7) << w.shift;
  }
  return 0;
}

void chmodUsage()
{
  static const char *const lines[] = {
      "Usage: chm[od] [-h] [-H] [-d] [-f] [-R]  mode path ...",
      "  -h  never change an object through a symbolic link",
      "  -H  walk a symbolic link on the command line that leads to a directory (with -R)",
      "  -d  change directories only",
      "  -f  change files and hard links only",
      "  -R  descend directories",
      "  mode is an octal value or a symbolic mode string ([ugoa][+-=][rwxXstugo],...)",
      "  path is a storage path; wildcards are allowed",
  };
  for (const char *l : lines)
    fprintf(listF, "%s\n", l);
}

void umaskUsage()
{
  fprintf(listF, "Usage: umask  [-?] [perm_mask]\n");
  fprintf(listF, "  -?  print this message\n");
  fprintf(listF, "  perm_mask is an octal number between 0 and 777 naming the permissions\n"
                 "  that are not to be set on objects created afterwards\n");
}

struct statReader {
  const char *path;
  bool follow;
};

// The callback that ozu_ApplyModeClauses uses to fetch the current mode. It reports its own
// failure and returns the negative code, which ends the evaluation before anything is changed.
int readModeOf(void *arg, int *mode)
{
  statReader *r = static_cast<statReader *>(arg);
  quor_stat_t st;
  int rc = ozu_EioRetry([&] { return r->follow ? quor_Stat(r->path, &st) : quor_Lstat(r->path, &st); });
  if (rc < 0) {
    ozu_StorageError(OZU_EX_STORAGE, rc, verb, r->path);
    return rc;
  }
  *mode = int(st.st_mode & 07777);
  return 0;
}

// Applies the clauses to one object; follow reads the current mode through
// a link, as the change itself goes. 0, or -1 after the report.
int localChmod(const char *path, bool follow, int isDir)
{
  statReader reader{path, follow};
  int mode = 0;
  // When the first clause is octal, readModeOf is not called and the object's present mode is not
  // looked up.
  if (ozu_ApplyModeClauses(chmodHead, isDir, readModeOf, &reader, &mode) < 0)
    return -1;
  if (debug >= 2)
    fprintf(listF, "setting permissions 0%o for [%s]\n", mode, core_NameText(path).c_str());
  int rc = ozu_EioRetry([&] { return quor_Chmod(path, mode_t(mode)); });
  if (rc < 0) {
    ozu_StorageError(OZU_EX_STORAGE, rc, "quor_Chmod", path);
    return -1;
  }
  return 0;
}

// What becomes of a symbolic link met on the command line or in a walk.
enum linkFate { LINK_SKIP, LINK_CHANGE, LINK_CHANGE_AS_DIR, LINK_WALK_ONLY };

// Decides from the options and the link's target, reporting a target that cannot be examined.
// LINK_CHANGE_AS_DIR and LINK_WALK_ONLY come back only for the command line, because both need
// asDir.
linkFate linkDecision(const char *path, bool commandLine)
{
  if (chmodOpts.linkItself) {
    if (debug >= 2)
      fprintf(listF, "-h specified, or %s points to non-regular file/directory - skipping\n", core_NameText(path).c_str());
    return LINK_SKIP;
  }
  quor_stat_t st;
  int rc = ozu_EioRetry([&] { return quor_Stat(path, &st); });
  if (rc < 0) {
    if (rc == -2) {
      ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** symlink [%s] points to unknown entry", core_NameText(path).c_str());
    } else {
      ozu_StorageError(OZU_EX_STORAGE, rc, commandLine ? verb : "quor_Stat", path);
    }
    return LINK_SKIP;
  }
  if (S_ISDIR(st.st_mode)) {
    if (debug >= 2)
      fprintf(listF, "%s points to a directory\n", core_NameText(path).c_str());
    bool asDir = commandLine && chmodOpts.linkToDir;
    if (chmodOpts.filesOnly) {
      if (debug >= 2)
        fprintf(listF, "/debug/%s is a symlinked dir, and -h or -f specified. Skipping it.\n",
                core_NameText(path).c_str());
      // With -f the directory's own mode stays as it is, but -H still lets the walk go through it
      // to reach the files below.
      return asDir ? LINK_WALK_ONLY : LINK_SKIP;
    }
    if (asDir)
      return LINK_CHANGE_AS_DIR;
    // Not taken for a directory: -d passes it over, as it does on the
    // command line.
    return chmodOpts.dirsOnly ? LINK_SKIP : LINK_CHANGE;
  }
  if (S_ISREG(st.st_mode))
    return chmodOpts.dirsOnly ? LINK_SKIP : LINK_CHANGE;
  if (debug >= 2)
    fprintf(listF, "-h specified, or %s points to non-regular file/directory - skipping\n", core_NameText(path).c_str());
  return LINK_SKIP;
}

// Applies the clauses to one entry met in a walk. Type 130 is handled as a symbolic link and 132
// as a directory, and -f lets 129 and 131 through. It returns 0 even after a failed change, which
// is reported here.
int chmodEntCallback(ns_DirEntry_t *entry, int, const char *, const char *fullPath)
{
  unsigned type = entry->Attrs.Type;
  int rc;
  if (type == 130) {
    if (chmodOpts.linkItself) {
      if (debug >= 2)
        fprintf(listF, "(skipping symlink object: %s\n", core_NameText(fullPath).c_str());
      return 0;
    }
    linkFate fate = linkDecision(fullPath, false);
    if (fate != LINK_CHANGE)
      return 0;
    // isDir is 0 even when the link leads to a directory, so X then depends on the execute bits
    // alone.
    rc = localChmod(fullPath, true, 0);
  } else {
    if (chmodOpts.dirsOnly && type != 132)
      return 0;
    if (chmodOpts.filesOnly && type != 129 && type != 131)
      return 0;
    rc = localChmod(fullPath, false, type == 132);
  }
  if (rc < 0) {
    ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** chmod: quor_Chmod error %d for `%s'", rc, core_NameText(fullPath).c_str());
  }
  return 0;
}

}  // namespace

// Parses one clause and appends it to the list, returning 0, or -1 with the list unchanged.
// Clauses added earlier stay on it, so the caller must release them. An empty clause, as after a
// trailing comma, holds no operator and is refused.
int parseChmodOption(const char *clause)
{
  chmodOp *op = static_cast<chmodOp *>(calloc(1, sizeof(chmodOp)));
  if (op == nullptr) {
    setExitResult(OZU_EX_NOMEM, "malloc problem in parseChmodOption(1)", OZU_TO_ALL);
    return -1;
  }
  if (clause[0] >= '0' && clause[0] <= '7') {
    long value = 0;
    for (const char *p = clause; *p; ++p) {
      if (*p < '0' || *p > '7') {
        ozu_Report(OZU_EX_OK, OZU_TO_STDERR, "*** Not an octal string: %s\n", clause);
        free(op);
        return -1;
      }
      // Masking at each digit keeps a long string from overflowing value. Only the low twelve bits
      // are stored below, so 100644 becomes 0644.
      value = ((value << 3) | (*p - '0')) & 0777777;
    }
    op->ch_type = ABSOLUTE;
    op->ch_value = int(value & 07777);
    op->ch_op = '=';
  } else {
    const char *opAt = strpbrk(clause, "+-=");
    // Besides needing an operator and at least one letter after it, both parts must fit their
    // arrays with the closing null, so the snprintf calls below do not cut them short.
    bool ok = opAt != nullptr && opAt[1] != '\0' && size_t(opAt - clause) < sizeof op->ch_who &&
              strlen(opAt + 1) < sizeof op->ch_perms;
    for (const char *p = clause; ok && p < opAt; ++p)
      ok = strchr("augo", *p) != nullptr;
    // The copy letters are taken only after '='. A second operator in the same clause is refused,
    // so u+r-w must be written u+r,u-w.
    for (const char *p = ok ? opAt + 1 : ""; ok && *p; ++p)
      ok = strchr("rwxXst", *p) != nullptr || (*opAt == '=' && strchr("oug", *p) != nullptr);
    if (!ok) {
      free(op);
      return -1;
    }
    op->ch_type = SYMBOLIC;
    op->ch_op = *opAt;
    std::string who(clause, size_t(opAt - clause));
    // No class at all means the same as a: "-w" is stored as ugo with '-' and w.
    if (who.empty() || who.find('a') != std::string::npos)
      who = "ugo";
    snprintf(op->ch_who, sizeof op->ch_who, "%s", who.c_str());
    snprintf(op->ch_perms, sizeof op->ch_perms, "%s", opAt + 1);
  }
  if (chmodHead == nullptr)
    chmodHead = op;
  else
    chmodCur->next = op;
  chmodCur = op;
  return 0;
}

// Frees the list and clears both pointers, so the next clause parsed starts a new list. An empty
// list is accepted.
void releaseChmodOps(void)
{
  while (chmodHead) {
    chmodOp *next = chmodHead->next;
    free(chmodHead);
    chmodHead = next;
  }
  chmodCur = nullptr;
}

// Works out the mode without changing the object. Clauses run in list order, each on the result of
// the one before. A negative code from readCurrent is passed back and *result is left alone; an
// empty list gives 0.
int ozu_ApplyModeClauses(const chmodOp *head, int isDir, int (*readCurrent)(void *, int *),
                         void *arg, int *result)
{
  int mode = 0;
  int reference = 0;
  bool haveMode = false;       // an octal clause or the object set the working mode
  bool haveReference = false;  // the copy letters and X read this one
  for (const chmodOp *op = head; op; op = op->next) {
    if (op->ch_type == ABSOLUTE) {
      mode = op->ch_value;
      haveMode = true;
      continue;
    }
    // reference is fixed at the first symbolic clause and not updated by later ones. On 0644,
    // "u=rwx,g=u" gives 0764, since g copies the 6 that u had at the start.
    if (!haveReference) {
      // A symbolic clause after an octal one starts from that value; else
      // from the object's own mode, read once.
      if (!haveMode) {
        int rc = readCurrent(arg, &mode);
        if (rc < 0)
          return rc;
        haveMode = true;
      }
      reference = mode;
      haveReference = true;
    }
    for (const char *w = op->ch_who; *w; ++w) {
      const whoRule *rule = ruleOf(*w);
      if (rule == nullptr)
        continue;
      // A local copy, because it grows with each letter so that '=' clears the class once and
      // later letters add to it. For u=rw on 0755, r gives 0055 | 0400 = 0455 and keep becomes
      // 03477, then w gives 0655.
      int keep = rule->keep;
      for (const char *p = op->ch_perms; *p; ++p) {
        int bits = letterBits(*p, *rule, reference, isDir);
        if (op->ch_op == '+') {
          mode |= bits;
        } else if (op->ch_op == '-') {
          mode &= ~bits;
        } else {
          mode = (mode & keep) | bits;
          keep |= bits;
        }
      }
    }
  }
  *result = mode & 07777;
  return 0;
}

int ozu_ChmodCommand(char *cc, int cclen)
{
  releaseChmodOps();
  chmodOpts = chmodOpts_t();
  ozu_cmd_t cmd(cc, cclen);
  // Frees the clauses on each return below, including one taken after some clauses of the mode
  // word were already parsed.
  struct Release {
    ~Release() { releaseChmodOps(); }
  } release;
  if (cmd.argc == 0) {
    chmodUsage();
    return 1;
  }
  ozu_CmdOptions(&cmd, chmodRows, {OZU_BAD_SKIP, OZU_BAD_SKIP, chmodUsage, false, true},
                 &chmodOpts);
  // Once the usage text has been printed, a missing mode word ends the command without a further
  // message.
  const bool usageShown = cmd.usageShown;
  if (chmodOpts.dirsOnly && chmodOpts.filesOnly) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Conflicting options: -f and -d");
    return 1;
  }
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return 1;
  std::vector<std::string> hereDoc;
  if (ns_HereDocNames(&cmd, &hereDoc) < 0)
    return 1;
  // The mode must be taken before the paths, as both come from the same sequence of names.
  char *modeWord = ozu_CmdNextName(&cmd);
  if (modeWord == nullptr) {
    if (!usageShown)
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** missing parameter: permission (mode) string");
    return 1;
  }
  if (debug >= 2)
    fprintf(listF, "/debug/ parsing mode string: %s\n", modeWord);
  std::string modes = modeWord;
  // Each pass parses the text up to the next comma, and the last pass takes the rest. One bad
  // clause ends the command before any object is touched.
  for (size_t start = 0;;) {
    size_t comma = modes.find(',', start);
    std::string clause = modes.substr(start, comma == std::string::npos ? comma : comma - start);
    if (parseChmodOption(clause.c_str()) < 0) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** unable to parse mode clause: %s", clause.c_str());
      return 1;
    }
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  char *word = ozu_CmdNextName(&cmd);
  if (word == nullptr) {
    missingObjectsMsg();
    return 1;
  }
  // Directories to descend into, gathered by how.match and used by how.done. Both lambdas capture
  // it by reference, so it must outlive the ozu_CmdEachMatch call.
  std::vector<std::string> walk;
  ozu_each_t how;
  how.absolute = true;
  how.match = [&](const globstruct_t &g) {
    bool isDir = g.dir;
    bool viaLink = false;
    if (g.symlink) {
      linkFate fate = linkDecision(g.name, true);
      if (fate == LINK_SKIP)
        return;
      if (fate == LINK_WALK_ONLY) {
        walk.push_back(g.name);
        return;
      }
      isDir = fate == LINK_CHANGE_AS_DIR;
      viaLink = true;
    }
    if (isDir) {
      // Stored before the -f test, so that -f with -R leaves the directory itself alone but still
      // reaches the files in it.
      walk.push_back(g.name);
      if (chmodOpts.filesOnly)
        return;
    } else if (chmodOpts.dirsOnly) {
      return;
    }
    int rc = localChmod(g.name, viaLink, isDir);
    if (rc < 0) {
      ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** quor_Chmod error %d for `%s'", rc, core_NameText(g.name).c_str());
    }
  };
  how.done = [&] {
    if (chmodOpts.recursive) {
      cmd.recurse = 1;
      for (const std::string &d : walk) {
        // An interrupt is checked between directories, so the ones not yet started are dropped.
        if (interrupted)
          break;
        ozu_CmdWalk(&cmd, d.c_str(), chmodEntCallback, nullptr, nullptr);
      }
    }
    walk.clear();
  };
  ozu_CmdEachMatch(&cmd, word, how);
  return 1;
}

// Shows the mask when no value is given, else sets it. It returns 0 on each path, a refused value
// or a failed call included.
int ozu_UmaskCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  ozu_context_t *ctx = keyset ? keyset->curContext : nullptr;
  if (cmd.argc == 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_USER, "Current umask setting: %3.3o", ctx ? ctx->umask : 0);
    return 0;
  }
  ozu_CmdNoOptions(&cmd, {OZU_BAD_USAGE, OZU_BAD_SKIP, umaskUsage, false});
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_ENDS) < 0)
    return 0;
  char *word = ozu_CmdNextName(&cmd);
  if (word == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_USER, "Current umask setting: %3.3o", ctx ? ctx->umask : 0);
    return 0;
  }
  if (char *extra = ozu_CmdNextName(&cmd))
    ozu_ExtraObjectsMsg(extra);
  const char *p = word;
  while (*p == ' ' || *p == '\t')
    ++p;
  long mask = 0;
  bool ok = *p != '\0';
  // The range is tested after each digit, so the loop stops before mask can overflow. Leading
  // zeros are accepted: 0022 gives 022, while 1000 reaches 512, above 0777 (511), and is refused.
  for (; ok && *p; ++p) {
    ok = *p >= '0' && *p <= '7';
    mask = mask * 8 + (*p - '0');
    ok = ok && mask <= 0777;
  }
  if (!ok) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Invalid umask value: `%s'", word);
    return 0;
  }
  // The call returns the mask it replaced, which the closing line prints as the old value; a
  // negative result is an error.
  int previous = ozu_EioRetry([&] { return qelapi_Umask(mode_t(mask)); });
  if (previous < 0) {
    // The old mask stays: the gateway still applies it.
    setExitResult(OZU_EX_STORAGE,
                  quor_perror(previous, verb, "keyset->curContext->umask (set)", nullptr),
                  OZU_TO_LISTING);
    return 0;
  }
  // The local copies change only after the call has succeeded, so the value shown later by a bare
  // umask does not run ahead of the one in force.
  if (ctx)
    ctx->umask = int(mask);
  if (sesskeyset.curContext)
    sesskeyset.curContext->umask = int(mask);
  fprintf(listF, "umask: %3.3o -> %3.3o\n", previous, int(mask));
  return 0;
}
