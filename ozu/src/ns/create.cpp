// Creating and removing objects: mkdir (md, add), rm (delete, erase),
// mdelete, rmdir (remove, rd).
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "ns_commands.h"
#include "ns_heredoc.h"
#include "ozu_annotation.h"
#include "ozu_cmdframe.h"
#include "ozu_context.h"
#include "ozu_drive.h"
#include "core_errors.h"
#include "ozu_glob.h"
#include "ozu_log.h"
#include "core_nametext.h"
#include "ozu_subdirs.h"
#include "ozu_prompt.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "quor_convert.h"

namespace {

// Makes and removes files and directories named on a command line. Each command parses its words
// into an ozu_cmd_t and hands ozu_CmdEachMatch a callback that acts on one match. rm and mdelete
// share commonRmCommand, which removes plain files as they are matched and keeps directories for a
// later walk through relEntCallback and relEnddirCallback. Prompting and stopping run through the
// flags below, which outlive a command, so they are set anew before the removals begin. Storage
// calls go through ozu_EioRetry, and a result of -5000 is checked against the name space before it
// counts as a failure.
int verifyflag = 0;
int abortflag = 0;
// Only chooses which usage text commonRmCommand prints; the removal itself is the same for both
// commands.
int mdeleteCall = 0;
// -i given on the line: each removal is asked about, prompting on or off,
// and one that cannot be confirmed does not happen.
bool verifyExplicit = false;

// The callers read the answer so: 1 removes this object and asks no more, 2 keeps it, 3 keeps it
// and ends the command. A negative answer means none could be read, and under -i that ends the
// command too.
int confirm(const char *prompt, const char *object)
{
  return verifyExplicit ? ozu_AskYesNo(prompt, object) : ozu_GetYesNo(prompt, object);
}

// The -R walk of rm reports rmdir failures with 72, rmdir itself with 64.

void parentChanged(const char *path)
{
  std::string p = path;
  // "/a/b" gives "/a", and "/a" has its slash at 0 and gives "/". A name without a slash has no
  // parent to pass on, so nothing is voided.
  size_t cut = p.rfind('/');
  if (cut != std::string::npos)
    listVoidPath(cut == 0 ? "/" : p.substr(0, cut).c_str());
}

// After a removal whose answer was lost: whether the name is gone, so
// that the removal was done.
bool goneNow(const char *path)
{
  quor_stat_t st;
  // Only -2 proves the name gone. If the check fails in another way the answer stays open, and the
  // caller goes on to report the lost removal as an error.
  return ozu_EioRetry([&] { return quor_Lstat(path, &st); }) == -2;
}

struct mkdirOpts {
  bool makeParents = false;
  // Kept apart from mode because 0 is a valid mode: -m 0 must not be mistaken for no -m at all.
  bool modeGiven = false;
  mode_t mode = 0;
  std::string annotation;
};

// A bad mode or an empty annotation is ignored with a warning.
int takeMode(mkdirOpts *o, int, const char *arg)
{
  int v = atooctal(arg);
  if (v < 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_STDERR, "*** Bad octal string ignored: %s\n", arg);
    // Returning 0 lets option parsing go on; modeGiven is untouched, so without another valid -m
    // the default mode applies.
    return 0;
  }
  // Keeps the twelve mode bits: a value of octal 10755 becomes 0755.
  o->mode = mode_t(v & 07777);
  o->modeGiven = true;
  return 0;
}

// Keeps at most 255 bytes, the same limit mkdirOne gives the expanded text. An empty argument
// leaves the annotation as it was, and mkdirOne annotates nothing when it is empty.
int takeAnnotation(mkdirOpts *o, int, const char *arg)
{
  if (*arg == '\0')
    ozu_Report(OZU_EX_OK, OZU_TO_STDERR, "*** warning: empty annotation string ignored\n");
  else
    o->annotation.assign(arg, strnlen(arg, 255));
  return 0;
}

// -p needs no check and is stored straight through its member pointer; -m and -A go through
// functions because their arguments can be refused or cut.
const ozu_optdecl_t<mkdirOpts> mkdirRows[] = {
    {"p", nullptr, OZU_ARG_NONE, &mkdirOpts::makeParents, nullptr, nullptr},
    {"m", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeMode},
    {"A", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeAnnotation},
};

struct rmOpts {
  bool recursive = false, confirm = false;
};

const ozu_optdecl_t<rmOpts> rmRows[] = {
    {"R", nullptr, OZU_ARG_NONE, &rmOpts::recursive, nullptr, nullptr},
    {"i", nullptr, OZU_ARG_NONE, &rmOpts::confirm, nullptr, nullptr},
};

void mkdirUsage()
{
  fprintf(listF, "Usage: mkd[ir] [-A annotation] [-m mode] [-p] path ...\n");
  fprintf(listF, "  -A  annotation of each directory made\n");
  fprintf(listF, "  -m  octal mode 0-7777 of each directory made\n");
  fprintf(listF, "  -p  make missing intermediate directories; an existing directory is\n");
  fprintf(listF, "      ignored without error\n");
}

void rmUsage()
{
  fprintf(listF, "Usage: rm [-i] [-R] path ...\n");
  fprintf(listF, "       (aliases: erase, del[ete])\n");
  fprintf(listF, "  -i  confirm each deletion\n");
  fprintf(listF, "  -R  remove directories and what they hold\n");
}

void mdeleteUsage()
{
  fprintf(listF, "Usage: mdel[ete] [-i] [-R] path ...\n");
  fprintf(listF, "  -i  confirm each deletion\n");
  fprintf(listF, "  -R  remove directories and what they hold\n");
}

void rmdirUsage()
{
  fprintf(listF, "Usage: rmdir path ...\n");
  fprintf(listF, "       Aliases: rem[ove],rd\n");
  fprintf(listF, "This function will fail if the directory is not empty\n");
}

// Tries the plain quor_Mkdir first and lets its result choose the way on, so parents are only
// looked at once the storage system has said that one is missing.
void mkdirOne(const char *path, mode_t mode, bool makeParents, const std::string &annotation)
{
  int rc = ozu_EioRetry([&] { return quor_Mkdir(path, mode); });
  if (rc == -5000) {
    // The answer was lost: a directory there now may be this one or one
    // that was there before, so it is left as it is.
    bool isDir = false;
    // If no directory is found here, rc stays -5000 and falls through to the storage error below.
    if (ozu_StatIsDir(path, &isDir) == 0 && isDir) {
      ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** %s: the answer for %s was lost; a directory is there, left as it is",
                 verb, core_NameText(path).c_str());
      return;
    }
  }
  if (rc == -17) {
    // An existing directory is left alone; anything else in its place is
    // an error, not silence.
    bool isDir = false;
    int src = ozu_StatIsDir(path, &isDir);
    if (src == 0 && !isDir) {
      ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** Path exists, but is not a directory: %s", core_NameText(path).c_str());
    }
    return;
  }
  // -2 means that a parent is missing. Without -p it is reported like other errors in the branch
  // below.
  if (rc == -2 && makeParents) {
    // ozu_MakeAllSubdirs takes a writable buffer while path is const, so it gets a copy; the + 1
    // brings the terminating null along.
    std::vector<char> buf(path, path + strlen(path) + 1);
    if (ozu_MakeAllSubdirs(buf.data(), mode) < 0)
      return;
  } else if (rc < 0) {
    ozu_StorageError(OZU_EX_STORAGE, rc, "quor_Mkdir", path);
    return;
  }
  parentChanged(path);
  ozu_Report(OZU_EX_OK, OZU_TO_ALL, "%s: %s", verb, core_NameText(path).c_str());
  // rc is still -2 after the -p route, so the mode is set here only for a directory made by the
  // quor_Mkdir above. A failure is a warning: the directory stays and is still annotated.
  if (rc == 0) {
    int crc = ozu_EioRetry([&] { return quor_Chmod(path, mode); });
    if (crc < 0) {
      ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL,
                 "*** WARNING: Unable to set permissions for %s (error=%d)", core_NameText(path).c_str(), crc);
    }
  }
  if (!annotation.empty()) {
    char expanded[256];
    ozu_ExpandAnnotationString(annotation.c_str(), path, expanded, 255);
    ozu_AnnotateObject(path, expanded, listF, debug);
  }
}

// 0 removed, the storage error, or -1 declined.
int delFile(const char *which, time_t lastWriteTime, uint64_t fileSize)
{
  if (verifyflag) {
    int answer = confirm(verb, which);
    if (answer < 0 && verifyExplicit) {
      // Asked for confirmation but none can be given: nothing goes.
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL,
                 "*** %s: no answer can be read to confirm '%s' - nothing removed", verb, core_NameText(which).c_str());
      abortflag = 1;
      return -1;
    }
    // Clearing verifyflag covers the rest of the command, directories of the walk included, even
    // when -i was given.
    if (answer == 1) {
      verifyflag = 0;
    } else if (answer == 2) {
      return -1;
    } else if (answer == 3) {
      abortflag = 1;
      return -1;
    }
  }
  int rc = ozu_EioRetry([&] { return quor_Unlink(which); });
  // A lost answer with the name gone counts as done; otherwise a removal that took place would be
  // reported as an error and never logged.
  if (rc == -5000 && goneNow(which))
    rc = 0;
  if (rc < 0) {
    ozu_StorageError(OZU_EX_STORAGE, rc, verb, which);
    return rc;
  }
  parentChanged(which);
  struct tm tmv;
  localtime_r(&lastWriteTime, &tmv);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024/01.
  ozu_Report(OZU_EX_OK, OZU_TO_ALL, "%s: %s (%4.4d/%2.2d/%2.2d %2.2d:%2.2d:%2.2d %llu bytes)", verb,
             core_NameText(which).c_str(), tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min,
             tmv.tm_sec, static_cast<unsigned long long>(fileSize));
  ozu_LogFileUnlink(which, fileSize);
  return 0;
}

int relEntCallback(ns_DirEntry_t *ent, int isdir, const char *, const char *fullpath)
{
  if (abortflag)
    return -1;
  // Directories are left to relEnddirCallback, since they can go only after their contents.
  if (isdir || ent->Attrs.Type == 132)
    return 0;
  int rc = delFile(fullpath, time_t(ent->Attrs.TimeLastWritten), ent->Attrs.DataLength);
  // Looked at again because delFile may just have raised the flag.
  return abortflag ? -1 : rc;
}

// Removes a directory once the walk has dealt with its entries. It asks its own question, apart
// from those for the files. A file kept back inside makes quor_Rmdir answer -17, which is reported
// as not empty.
void relEnddirCallback(const char *curdir)
{
  if (abortflag)
    return;
  if (verifyflag) {
    int answer = confirm("Remove directory", curdir);
    if (answer < 0 && verifyExplicit) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL,
                 "*** %s: no answer can be read to confirm '%s' - nothing removed", verb, core_NameText(curdir).c_str());
      abortflag = 1;
      return;
    }
    if (answer == 1)
      verifyflag = 0;
    else if (answer == 2)
      return;
    else if (answer == 3) {
      abortflag = 1;
      return;
    }
  }
  int rc = ozu_EioRetry([&] { return quor_Rmdir(curdir); });
  if (rc == -5000 && goneNow(curdir))
    rc = 0;
  if (rc == 0) {
    parentChanged(curdir);
    listVoidPath(curdir);
    ozu_Report(OZU_EX_OK, OZU_TO_ALL, "rmdir: %s", core_NameText(curdir).c_str());
  } else if (rc == -17) {
    ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** Directory not empty: %s", core_NameText(curdir).c_str());
  } else {
    ozu_StorageError(OZU_EX_STORAGE, rc, "quor_Rmdir", curdir);
  }
}

// The caller must have set verifyflag and mdeleteCall; the other flags are set here.
int commonRmCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  if (cmd.argc == 0) {
    if (mdeleteCall)
      mdeleteUsage();
    else
      rmUsage();
    return 1;
  }
  abortflag = 0;
  rmOpts opt;
  ozu_CmdOptions(&cmd, rmRows, {OZU_BAD_STDERR, OZU_BAD_SKIP, nullptr, false}, &opt);
  // Assigned both ways, so an -i from an earlier command does not linger. verifyflag is only ever
  // raised here, which leaves the prompting chosen by mdelete in force.
  verifyExplicit = opt.confirm;
  if (opt.confirm)
    verifyflag = 1;
  // ns_HereDocNames puts pointers to these strings into cmd.names, so the vector has to live until
  // the matching is over.
  std::vector<std::string> hereDoc;
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0 || ns_HereDocNames(&cmd, &hereDoc) < 0)
    return 1;
  char *word = ozu_CmdNextName(&cmd);
  if (word == nullptr) {
    missingObjectsMsg();
    return 1;
  }
  std::vector<std::string> dirs;
  ozu_each_t how;
  how.stop = &abortflag;
  how.absolute = true;
  how.match = [&](const globstruct_t &g) {
    // Without -R a directory named outright gets a warning, while one that merely met a wildcard
    // is passed over in silence.
    if (g.dir) {
      if (opt.recursive) {
        dirs.push_back(g.name);
      } else if (!g.globbed) {
        ozu_Report(OZU_EX_OK, OZU_TO_USER, "*** Warning: `%s' is a directory - ignored", core_NameText(g.name).c_str());
      }
      return;
    }
    // The time and size must be read before the removal, as delFile reports and logs them
    // afterwards.
    quor_stat_t st;
    int rc = ozu_EioRetry([&] { return quor_Lstat(g.name, &st); });
    if (rc < 0) {
      ozu_StorageError(OZU_EX_STORAGE, rc, verb, g.name);
      return;
    }
    delFile(g.name, time_t(st.quor_st_mtime), st.st_size);
  };
  // Walks the directories that match set aside. The list is emptied at the end, so a further call
  // would not walk them twice.
  how.done = [&] {
    cmd.recurse = 1;
    for (const std::string &d : dirs)
      if (!interrupted && !abortflag) {
        ozu_CmdWalk(&cmd, d.c_str(), relEntCallback, nullptr, relEnddirCallback);
        listVoidPath(d.c_str());
      }
    dirs.clear();
  };
  ozu_CmdEachMatch(&cmd, word, how);
  return 1;
}

}  // namespace

int ozu_MkdirCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  if (cmd.argc == 0) {
    mkdirUsage();
    return 1;
  }
  ozu_context_t *ctx = keyset ? keyset->curContext : nullptr;
  mkdirOpts opt;
  ozu_CmdOptions(&cmd, mkdirRows, {OZU_BAD_STDERR, OZU_BAD_SKIP, nullptr, false}, &opt);
  // A dcreateMode of 0777 with umask 022 gives 0755, which is also the value without a context. A
  // mode from -m is used as given, with no umask applied.
  if (!opt.modeGiven)
    opt.mode = ctx ? mode_t(ctx->dcreateMode & ~mode_t(ctx->umask)) : 0755;
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return 1;
  char *word = ozu_CmdNextName(&cmd);
  if (word == nullptr) {
    missingObjectsMsg();
    return 1;
  }
  // Each directory is made from a copy of the matches, the wildcard
  // result already released.
  ozu_each_t how;
  how.copyOut = true;
  how.absolute = true;
  how.match = [&](const globstruct_t &g) {
    mkdirOne(g.name, opt.mode, opt.makeParents, opt.annotation);
  };
  ozu_CmdEachMatch(&cmd, word, how);
  return 1;
}

int ozu_RmCommand(char *cc, int cclen)
{
  // rm starts without prompting; only -i turns it on.
  verifyflag = 0;
  mdeleteCall = 0;
  return commonRmCommand(cc, cclen);
}

int ozu_MdelCommand(char *cc, int cclen)
{
  // A copy, so that an answer of 1 stops the questions of this command and leaves promptFlag
  // alone.
  verifyflag = promptFlag;
  mdeleteCall = 1;
  return commonRmCommand(cc, cclen);
}

int ozu_RmdirCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  if (cmd.argc == 0) {
    rmdirUsage();
    return 1;
  }
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return 1;
  char *word = ozu_CmdNextName(&cmd);
  if (word == nullptr) {
    missingObjectsMsg();
    return 1;
  }
  ozu_each_t how;
  how.absolute = true;
  how.match = [&](const globstruct_t &g) {
    if (!g.dir) {
      if (!g.globbed) {
        ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** Warning: `%s' is not a directory - skipped", core_NameText(g.name).c_str());
      }
      return;
    }
    quor_stat_t st;
    int rc = ozu_EioRetry([&] { return quor_Lstat(g.name, &st); });
    if (rc < 0) {
      ozu_StorageError(OZU_EX_USAGE, rc, verb, g.name);
      return;
    }
    // Lstat looks at the entry itself, so a symbolic link to a directory is refused here, whatever
    // g.dir said.
    if (!S_ISDIR(st.st_mode)) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** %s: not a directory '%s'", verb, core_NameText(g.name).c_str());
      return;
    }
    rc = ozu_EioRetry([&] { return quor_Rmdir(g.name); });
    // As in delFile, a lost answer counts as success once the name is gone.
    if (rc == -5000 && goneNow(g.name))
      rc = 0;
    if (rc == 0) {
      parentChanged(g.name);
      listVoidPath(g.name);
      ozu_Report(OZU_EX_OK, OZU_TO_ALL, "%s: %s", verb, core_NameText(g.name).c_str());
    } else if (rc == -17) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Directory not empty: %s", core_NameText(g.name).c_str());
    } else {
      ozu_StorageError(OZU_EX_USAGE, rc, "quor_Rmdir", g.name);
    }
  };
  ozu_CmdEachMatch(&cmd, word, how);
  return 1;
}
