// Renaming and linking on one connection: mv (move), rename, ln, and
// merge, which the client accepts and leaves alone.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ns_commands.h"
#include "ozu_cmdframe.h"
#include "ozu_connect.h"
#include "ozu_context.h"
#include "ozu_drive.h"
#include "core_errors.h"
#include "ozu_glob.h"
#include "ozu_log.h"
#include "core_nametext.h"
#include "ozu_misc.h"
#include "ozu_paths.h"
#include "ozu_prompt.h"
#include "ozuvars.h"
#include "quor_api.h"

namespace {

int curHandle()
{
  return keyset && keyset->curContext ? keyset->curContext->handle : -1;
}

void parentChanged(const char *path)
{
  std::string p = path;
  size_t cut = p.rfind('/');
  if (cut != std::string::npos)
    listVoidPath(cut == 0 ? "/" : p.substr(0, cut).c_str());
}

const char *baseName(const char *path)
{
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

std::string parentOf(const std::string &path)
{
  size_t cut = path.rfind('/');
  if (cut == std::string::npos)
    return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

// Whether two absolute paths of one file are one directory entry reached
// two ways (through a link to a directory, or ".."): the same last name in
// one directory. 1, 0, or the error of a directory's stat.
int oneEntry(const std::string &a, const std::string &b)
{
  if (strcmp(baseName(a.c_str()), baseName(b.c_str())) != 0)
    return 0;
  quor_stat_t da, db;
  std::string pa = parentOf(a), pb = parentOf(b);
  int rc = ozu_EioRetry([&] { return quor_Stat(pa.c_str(), &da); });
  if (rc == 0)
    rc = ozu_EioRetry([&] { return quor_Stat(pb.c_str(), &db); });
  if (rc < 0)
    return rc;
  return da.st_dev == db.st_dev && da.st_ino == db.st_ino;
}

// A name beside path for the moment a command needs it:
// ".ozu-TAG-PID-N" in path's directory.
std::string nameBeside(const std::string &path, const char *tag, int n)
{
  size_t cut = path.rfind('/');
  std::string dir = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  return dir + ".ozu-" + tag + "-" + std::to_string(long(getpid())) + "-" + std::to_string(n);
}

// A rename whose lost answer a look at both names can settle: done, as
// the gateway did it, or the error.
int renameLooked(const char *from, const char *to)
{
  bool unknown;
  return ozu_StorageRenameLooked(from, to, &unknown);
}

// Puts from at to, over the file there. The gateway's rename replaces it;
// one that refuses to (-17) gets the old file moved aside, removed only
// once from has its name and put back if that fails. 0, or the error of
// the rename of from.
int renameOver(const char *from, const char *to)
{
  int rc = renameLooked(from, to);
  if (rc != -17)
    return rc;
  std::string aside;
  int moved = -17;
  for (int n = 0; n < 100 && moved == -17; ++n) {
    aside = nameBeside(to, "old", n);
    moved = ozu_EioRetry([&] { return quor_Rename(to, aside.c_str()); });
  }
  if (moved < 0)
    return rc;
  rc = renameLooked(from, to);
  if (rc < 0) {
    // A rename whose answer was lost may have been done: the old file goes
    // back only to an empty name, never over the moved one.
    quor_stat_t st;
    int toRc = ozu_EioRetry([&] { return quor_Lstat(to, &st); });
    int fromRc = toRc == 0 ? ozu_EioRetry([&] { return quor_Lstat(from, &st); }) : 0;
    if (toRc != 0 || fromRc != -2) {
      if (toRc != -2 || ozu_EioRetry([&] { return quor_Rename(aside.c_str(), to); }) < 0)
        ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** %s is left as %s", core_NameText(to).c_str(),
                   core_NameText(aside).c_str());
      return rc;
    }
  }
  int gone = ozu_EioRetry([&] { return quor_Unlink(aside.c_str()); });
  if (gone < 0 && gone != -2)
    ozu_StorageError(OZU_EX_OK, gone, "quor_Unlink", aside.c_str());
  return 0;
}

struct mvOpts {
  bool force = false;    // -f  replace an existing target
  bool ask = false;      // -i  ask before removing it
  bool verbose = false;  // -v  report each move
};

const ozu_optdecl_t<mvOpts> mvRows[] = {
    {"f", nullptr, OZU_ARG_NONE, &mvOpts::force, nullptr, nullptr},
    {"i", nullptr, OZU_ARG_NONE, &mvOpts::ask, nullptr, nullptr},
    {"v", nullptr, OZU_ARG_NONE, &mvOpts::verbose, nullptr, nullptr},
};

struct lnOpts {
  bool force = false;     // -f  replace an existing target
  bool noFollow = false;  // -h, -n  a target that is a link is not followed
  bool symbolic = false;  // -s
};

const ozu_optdecl_t<lnOpts> lnRows[] = {
    {"f", nullptr, OZU_ARG_NONE, &lnOpts::force, nullptr, nullptr},
    {"hn", nullptr, OZU_ARG_NONE, &lnOpts::noFollow, nullptr, nullptr},
    {"s", nullptr, OZU_ARG_NONE, &lnOpts::symbolic, nullptr, nullptr},
};

const ozu_optfaults_t renameFaults = {OZU_BAD_STDERR, OZU_BAD_SKIP, nullptr, false};

void mvUsage()
{
  fprintf(listF, "Usage:  mv [-f] [-i] [-v] path1 path2\n");
  fprintf(listF, "        mv [-f] [-i] [-v] path1 path2 ... dirpath\n");
  fprintf(listF, "  -f  remove an existing target first\n");
  fprintf(listF, "  -i  ask before removing a target (with -f)\n");
  fprintf(listF, "  -v  report each move\n");
}

void renameUsage()
{
  fprintf(listF, "Usage: ren[ame] srcpath  sinkpath\n");
  fprintf(listF, "       Both paths must reference the same QUOR system\n");
}

void lnUsage()
{
  fprintf(listF, "Usage: ln [-f ] [- h] [-n ] [ -s ] sourcename targetname\n");
  fprintf(listF, "       ln [-f ] [- h] [-n ] [ -s ] sourcename ... targetdirectory\n");
  fprintf(listF, "  -f  unlink an existing target first\n");
  fprintf(listF, "  -h  do not follow a target that is a symbolic link\n");
  fprintf(listF, "  -n  the same as -h\n");
  fprintf(listF, "  -s  make symbolic links\n");
}

// Takes the keyword settings, then expands the last name, the sink, on its
// connection into one absolute path: 0, or -1 (the command ends).
int oneSink(ozu_cmd_t *cmd, std::string *sink, int *sinkHandle, bool quoted)
{
  if (ozu_CmdKeywords(cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return -1;
  if (cmd->names.size() < 2) {
    missingObjectsMsg();
    return -1;
  }
  char path[OZU_CMD_PATHLEN];
  if (ozu_CmdExpandAbsPattern(cmd, cmd->names.back(), path) < 0)
    return -1;
  *sinkHandle = curHandle();
  int n = ozu_CmdGlob(cmd, path, 1);
  if (n < 0)
    return -1;
  if (globInx == 0) {
    if (!quoted)
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** No matching target path for pattern: %s", core_NameText(path).c_str());
    return -1;
  }
  if (globInx > 1) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Ambiguous path: %s", core_NameText(path).c_str());
    return -1;
  }
  *sink = globv[0].name;
  ozu_CmdGlobDone(cmd);
  return 0;
}

// Where mv puts its sources: one expanded path, and what stands there.
struct mvSink {
  std::string path;
  int handle = -1;
  bool exists = false, isDir = false;
  std::string prefix;  // "X:" when on another connection than the command began on
};

// The matches of every name but the last, sorted, each on the sink's
// connection. 0, or -1 when the command ends.
int mvSources(ozu_cmd_t *cmd, const mvSink &sink, std::vector<std::string> *sources)
{
  for (size_t i = 0; i + 1 < cmd->names.size() && !interrupted; ++i) {
    const char *word = cmd->names[i];
    if (ozu_GetDriveLetter(word) && word[2] == '\0') {
      log_MissingPathForDrive(word);
      continue;
    }
    char path[OZU_CMD_PATHLEN];
    if (ozu_CmdExpandAbsPattern(cmd, word, path) < 0)
      return -1;
    if (curHandle() != sink.handle) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Cross-QUOR mv not supported yet [%s]", core_NameText(word).c_str());
      ozu_CmdSwitchBack(cmd);
      continue;
    }
    if (ozu_CmdGlob(cmd, path, 1) < 0)
      return -1;
    for (int m = 0; m < globInx; ++m)
      sources->push_back(globv[m].name);
    ozu_CmdGlobDone(cmd);
    ozu_CmdSwitchBack(cmd);
  }
  std::sort(sources->begin(), sources->end());
  return 0;
}

// What becomes of one source: it is moved, or passed over after a message
// (MV_NEXT), or the command ends (MV_END).
enum { MV_NEXT = 0, MV_END = -1 };

// With -f, whether the target in the way may go (asking with -i): MV_NEXT
// to go on with the move, 1 to pass the source over, or MV_END.
int mvMayReplace(const std::string &target, bool targetIsDir, mvOpts *opt)
{
  if (targetIsDir) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Cannot unlink target directory %s", core_NameText(target).c_str());
    return 1;
  }
  if (!opt->ask)
    return MV_NEXT;
  // Where no question can be asked (no terminal) the move goes on, as
  // -f asks.
  int answer = ozu_GetYesNo("Remove", target.c_str());
  if (answer == 3)
    return MV_END;
  if (answer == 2)
    return 1;
  if (answer == 1)
    opt->ask = false;
  return MV_NEXT;
}

// Moves one source to the sink, or into it when it is a directory.
int mvOne(const std::string &src, const mvSink &sink, mvOpts *opt)
{
  quor_stat_t sst;
  int rc = ozu_EioRetry([&] { return quor_Lstat(src.c_str(), &sst); });
  if (rc < 0) {
    // Nothing moves: that is a failure of the command, not a remark.
    const ozu_error_t *e = quor_strerror(rc);
    ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "%s: rename %s to %s: %s", verb, core_NameText(src).c_str(),
               core_NameText(sink.path).c_str(), e ? e->quor_error_text : "");
    return MV_NEXT;
  }
  const bool srcIsDir = S_ISDIR(sst.st_mode);
  std::string target = sink.path;
  bool targetExists = sink.exists, targetIsDir = sink.isDir;
  if (sink.isDir) {
    const char *base = baseName(src.c_str());
    if (sink.path.size() + 1 + strlen(base) > 1024) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL,
                 "*** Target path exceeds QUOR_MAX_PATH_NAME chars for %s", core_NameText(src).c_str());
      return MV_NEXT;
    }
    target = (sink.path == "/" ? "" : sink.path) + "/" + base;
    quor_stat_t tst;
    rc = ozu_EioRetry([&] { return quor_Stat(target.c_str(), &tst); });
    if (rc < 0 && rc != -2) {
      ozu_StorageError(OZU_EX_STORAGE, rc, "quor_Stat", target.c_str());
      return MV_NEXT;
    }
    targetExists = rc == 0;
    targetIsDir = rc == 0 && S_ISDIR(tst.st_mode);
  }
  if (src == target) {
    ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** Warning %s: attempt to rename '%s' to itself ignored",
               verb, core_NameText(src).c_str());
    return MV_NEXT;
  }
  // A directory cannot replace anything that is not a directory.
  if (srcIsDir && !sink.isDir && sink.exists) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL,
               "*** Error: source (%s) and target (%s) must both be directories ", core_NameText(src).c_str(),
               core_NameText(sink.path).c_str());
    return MV_NEXT;
  }
  if (targetExists) {
    if (srcIsDir && sink.isDir) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Target directory %s already exists.",
                 core_NameText(target).c_str());
      return MV_NEXT;
    }
    if (!srcIsDir && !opt->force) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL,
                 "*** Target file %s already exists. (Use -f option to remove first)",
                 core_NameText(target).c_str());
      return MV_NEXT;
    }
  }
  // The target is replaced by the rename itself, never removed before it:
  // a rename refused leaves it as it was.
  quor_stat_t old;
  bool replaced = opt->force && ozu_EioRetry([&] { return quor_Lstat(target.c_str(), &old); }) == 0;
  // Two names of one file: a rename leaves both, so the source's name goes
  // and the file keeps the target's; nothing is replaced. One name reached
  // two ways is the rename to itself: removed, it would be the file's last.
  const bool sameFile = replaced && old.st_dev == sst.st_dev && old.st_ino == sst.st_ino;
  if (sameFile) {
    int one = oneEntry(src, target);
    if (one < 0) {
      ozu_StorageError(OZU_EX_STORAGE, one, "quor_Stat", target.c_str());
      return MV_NEXT;
    }
    if (one == 1) {
      ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** Warning %s: attempt to rename '%s' to itself ignored",
                 verb, core_NameText(src).c_str());
      return MV_NEXT;
    }
  }
  if (opt->force) {
    int may = mvMayReplace(target, targetIsDir, opt);
    if (may != MV_NEXT)
      return may == MV_END ? MV_END : MV_NEXT;
  }
  if (sameFile)
    rc = ozu_EioRetry([&] { return quor_Unlink(src.c_str()); });
  else
    rc = replaced ? renameOver(src.c_str(), target.c_str())
                  : renameLooked(src.c_str(), target.c_str());
  if (rc < 0) {
    ozu_StorageError(OZU_EX_STORAGE, rc, sameFile ? "quor_Unlink" : "quor_Rename", src.c_str());
    return MV_NEXT;
  }
  parentChanged(src.c_str());
  parentChanged(target.c_str());
  if (srcIsDir)
    listVoidPath(src.c_str());
  if (replaced && !sameFile)
    ozu_LogFileUnlink(target.c_str(), old.st_size);
  ozu_LogFileRename(src.c_str(), target.c_str());
  if (opt->verbose)
    ozu_Report(OZU_EX_OK, OZU_TO_ALL, "%s: %s%s to %s%s", verb, sink.prefix.c_str(), core_NameText(src).c_str(),
               sink.prefix.c_str(), core_NameText(target).c_str());
  return MV_NEXT;
}

}  // namespace

int ozu_MvCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  if (cmd.argc == 0) {
    mvUsage();
    return 1;
  }
  mvOpts opt;
  ozu_CmdOptions(&cmd, mvRows, renameFaults, &opt);
  mvSink sink;
  if (oneSink(&cmd, &sink.path, &sink.handle, false) < 0)
    return 1;
  quor_stat_t st;
  int rc = ozu_EioRetry([&] { return quor_Stat(sink.path.c_str(), &st); });
  if (rc < 0 && rc != -2) {
    ozu_StorageError(OZU_EX_USAGE, rc, "quor_Stat", sink.path.c_str());
    return 1;
  }
  // An existing file as the sink is judged per source, so that "mv a a" is
  // the harmless rename to itself and several sources onto a file are told
  // the sink is no directory.
  sink.exists = rc == 0;
  sink.isDir = rc == 0 && S_ISDIR(st.st_mode);
  ozu_context_t *sinkCtx = ozu_LookupConnection(sink.handle);
  if (sink.handle != cmd.startHandle && sinkCtx)
    sink.prefix = std::string(1, sinkCtx->driveLetter) + ":";
  ozu_CmdSwitchBack(&cmd);
  std::vector<std::string> sources;
  if (mvSources(&cmd, sink, &sources) < 0)
    return 1;
  if (sources.size() > 1) {
    if (!sink.exists) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** %s directory does not exist", core_NameText(sink.path).c_str());
      return 1;
    }
    if (!sink.isDir) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** %s is not a directory", core_NameText(sink.path).c_str());
      return 1;
    }
  }
  // mv runs on the sink's connection from here on.
  if (ozu_SetCurConnection(sink.handle) < 0)
    return 1;
  for (const std::string &src : sources)
    if (interrupted || mvOne(src, sink, &opt) == MV_END)
      break;
  return 1;
}

int ozu_RenameCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  if (cmd.argc == 0) {
    renameUsage();
    return 1;
  }
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return 1;
  if (cmd.names.size() != 2) {
    renameUsage();
    return 1;
  }
  const char *srcWord = cmd.names[0], *sinkWord = cmd.names[1];
  if (ozu_GetDriveLetter(srcWord) && srcWord[2] == '\0') {
    log_MissingPathForDrive(srcWord);
    return 1;
  }
  char path[OZU_CMD_PATHLEN];
  if (ozu_CmdExpandAbsPattern(&cmd, srcWord, path) < 0)
    return 1;
  int srcHandle = curHandle();
  if (ozu_CmdGlob(&cmd, path, 1) <= 0)
    return 1;
  if (globInx > 1) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Ambiguous path: '%s'", core_NameText(path).c_str());
    return 1;
  }
  std::string src = globv[0].name;
  ozu_CmdGlobDone(&cmd);
  if (ozu_CmdSwitchBack(&cmd) < 0)
    return 1;
  if (ozu_GetDriveLetter(sinkWord) && sinkWord[2] == '\0') {
    log_MissingPathForDrive(sinkWord);
    return 1;
  }
  char sink[OZU_CMD_PATHLEN];
  if (ozu_CmdExpandAbsPath(&cmd, sinkWord, sink) < 0)
    return 1;
  if (curHandle() != srcHandle) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL,
               "*** Source and sink pathnames must reference the same QUOR connection.");
    return 1;
  }
  quor_stat_t st;
  int lrc = ozu_EioRetry([&] { return quor_Lstat(sink, &st); });
  int rc = renameLooked(src.c_str(), sink);
  if (rc != 0) {
    ozu_StorageError(OZU_EX_STORAGE, rc, verb, src.c_str());
    return 1;
  }
  parentChanged(src.c_str());
  parentChanged(sink);
  listVoidPath(src.c_str());
  ozu_Report(OZU_EX_OK, OZU_TO_ALL, "%s: %s to %s", verb, core_NameText(src).c_str(), core_NameText(sink).c_str());
  if (lrc == 0 && S_ISREG(st.st_mode))
    ozu_LogFileUnlink(sink, st.st_size);
  ozu_LogFileRename(src.c_str(), sink);
  return 1;
}

namespace
{

// One source of ln: the text as typed after expansion (what a symbolic
// link holds), the absolute match, whether it came from a wildcard and
// whether it is a directory.
struct lnSource {
  std::string text, abs;
  bool globbed, dir;
};

// The link target: whether it exists and is a directory, a symbolic link
// followed unless -h. 0, or -1 after the message.
int lnTarget(const std::string &target, bool noFollow, bool *exists, bool *isDir)
{
  quor_fileattr_t fa;
  int rc = ozu_EioRetry([&] { return quor_FileGetAttributes(target.c_str(), &fa); });
  if (rc < 0 && rc != -2) {
    ozu_StorageError(OZU_EX_USAGE, rc, "quor_FileGetAttributes", target.c_str());
    return -1;
  }
  *exists = rc == 0;
  uint32_t type = rc == 0 ? fa.Attrs.Type : 0;
  if (*exists && type == 130 && !noFollow) {
    char *abs = nullptr;
    quor_Attrs_t attrs;
    int lrc = ozu_SymlinkToAbsPath(target.c_str(), &abs, &attrs);
    free(abs);
    if (lrc == -2) {
      *exists = false;
    } else if (lrc < 0) {
      ozu_StorageError(OZU_EX_STORAGE, lrc, "resolving symlink", target.c_str());
      return -1;
    } else {
      type = attrs.Type;
    }
  }
  *isDir = *exists && type == 132;
  return 0;
}

// The matches of every name but the last, sorted by absolute path, all on
// the target's connection. 0, or -1 when the command ends.
int lnSources(ozu_cmd_t *cmd, int sinkHandle, std::vector<lnSource> *sources)
{
  for (size_t i = 0; i + 1 < cmd->names.size() && !interrupted; ++i) {
    char path[OZU_CMD_PATHLEN];
    if (ozu_CmdExpandPath(cmd, cmd->names[i], path) < 0)
      return -1;
    if (curHandle() != sinkHandle) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Cross-QUOR link not supported [%s]", core_NameText(cmd->names[i]).c_str());
      return -1;
    }
    // Matched as typed, for the text a symbolic link holds; named and
    // linked by the absolute path.
    if (ozu_CmdGlob(cmd, path, 1) < 0)
      return -1;
    for (int m = 0; m < globInx; ++m) {
      globstruct_t &g = globv[m];
      sources->push_back({g.globbed ? std::string(g.name) : std::string(path), makeQUORpath(0, g.name),
                          bool(g.globbed), bool(g.dir)});
    }
    ozu_CmdGlobDone(cmd);
    ozu_CmdSwitchBack(cmd);
  }
  std::sort(sources->begin(), sources->end(),
            [](const lnSource &a, const lnSource &b) { return a.abs < b.abs; });
  return 0;
}

// Whether path is the link of s that was asked for.
bool lnThere(const lnSource &s, const std::string &path, bool symbolic)
{
  if (symbolic) {
    char text[1024];
    int n = ozu_EioRetry([&] { return quor_Readlink(path.c_str(), text, sizeof text); });
    return n >= 0 && size_t(n) < sizeof text && std::string(text, size_t(n)) == s.text;
  }
  quor_stat_t a, b;
  return ozu_EioRetry([&] { return quor_Lstat(path.c_str(), &a); }) == 0 &&
         ozu_EioRetry([&] { return quor_Lstat(s.abs.c_str(), &b); }) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// One link of s at path: 0 or the call's error. One whose answer was lost
// is done when the link is there as asked.
int lnMake(const lnSource &s, const std::string &path, bool symbolic)
{
  int rc = symbolic ? ozu_EioRetry([&] { return quor_Symlink(s.text.c_str(), path.c_str()); })
                    : ozu_EioRetry([&] { return quor_Link(s.abs.c_str(), path.c_str()); });
  return rc == -5000 && lnThere(s, path, symbolic) ? 0 : rc;
}

// An absolute path without its "." parts and repeated or trailing "/";
// ".." stays, as the gateway takes it after the links before it.
std::string lexicalPath(const std::string &path)
{
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos)
      end = path.size();
    std::string part = path.substr(at, end - at);
    if (!part.empty() && part != ".")
      parts.push_back(part);
    at = end + 1;
  }
  std::string out;
  for (const std::string &p : parts)
    out += "/" + p;
  return out.empty() ? "/" : out;
}

// Whether a symbolic link of text, made at made and about to take the
// place of what lst describes at linkPath, names linkPath itself, or leads
// to the file it replaces where that file has no other name: a link that
// leads nowhere would be left, in the second case with the file's data
// gone.
bool leadsToWhatItReplaces(const std::string &text, const std::string &linkPath, const quor_stat_t &lst,
                           const std::string &made)
{
  if (lexicalPath(ozu_LinkTarget(linkPath.c_str(), text.c_str())) == lexicalPath(linkPath))
    return true;
  if (!S_ISREG(lst.st_mode) || lst.st_nlink > 1)
    return false;
  quor_stat_t to;
  return ozu_EioRetry([&] { return quor_Stat(made.c_str(), &to); }) == 0 && to.st_dev == lst.st_dev &&
         to.st_ino == lst.st_ino;
}

// Makes the link of one source: the target itself, or a name in it when
// it is a directory.
void lnOne(const lnSource &s, const std::string &target, bool targetIsDir, const lnOpts &opt)
{
  if (s.dir && !opt.symbolic) {
    if (!s.globbed)
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Operation not permitted for directory %s",
                 core_NameText(s.abs).c_str());
    return;
  }
  std::string linkPath = target;
  if (targetIsDir) {
    const char *base = baseName(s.abs.c_str());
    if (target.size() + strlen(base) + 2 > 1023) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Target pathname overflow for %s", core_NameText(s.abs).c_str());
      return;
    }
    linkPath = (target == "/" ? "" : target) + "/" + base;
  }
  // With -f a file (never a directory) at the link's name is replaced: the
  // link is made beside it and renamed over it, so a link that cannot be
  // made leaves it as it was.
  quor_stat_t lst;
  bool replace = opt.force && ozu_EioRetry([&] { return quor_Lstat(linkPath.c_str(), &lst); }) == 0 &&
                 !S_ISDIR(lst.st_mode);
  std::string made = linkPath;
  int rc = -17;
  for (int n = 0; rc == -17 && n < (replace ? 100 : 1); ++n) {
    if (replace)
      made = nameBeside(linkPath, "ln", n);
    rc = lnMake(s, made, opt.symbolic);
  }
  if (rc == 0 && replace && opt.symbolic && leadsToWhatItReplaces(s.text, linkPath, lst, made)) {
    ozu_EioRetry([&] { return quor_Unlink(made.c_str()); });
    rc = -17;
  }
  if (rc == 0 && replace) {
    rc = renameOver(made.c_str(), linkPath.c_str());
    if (rc < 0) {
      ozu_EioRetry([&] { return quor_Unlink(made.c_str()); });
      ozu_StorageError(OZU_EX_USAGE, rc, "quor_Rename", linkPath.c_str());
      return;
    }
    quor_stat_t left;
    if (ozu_EioRetry([&] { return quor_Lstat(made.c_str(), &left); }) == 0) {
      // The rename found one file under both names: nothing was replaced.
      ozu_EioRetry([&] { return quor_Unlink(made.c_str()); });
      rc = -17;
    } else {
      ozu_LogFileUnlink(linkPath.c_str(), 0);
    }
  }
  if (rc == 0)
    parentChanged(linkPath.c_str());
  else if (rc == -1)
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** %s is (or symlinks to) a directory", core_NameText(s.abs).c_str());
  else if (rc == -31)
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** too many links in path to %s", core_NameText(s.abs).c_str());
  else if (rc == -17)
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** %s already exists",
               core_NameText(opt.symbolic ? linkPath : target).c_str());
  else
    ozu_StorageError(OZU_EX_USAGE, rc, opt.symbolic ? "quor_Symlink" : "quor_Link", s.abs.c_str());
}

}  // namespace

int ozu_LnCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  if (cmd.argc == 0) {
    lnUsage();
    return 1;
  }
  lnOpts opt;
  ozu_CmdOptions(&cmd, lnRows, renameFaults, &opt);
  std::string target;
  int sinkHandle = -1;
  if (oneSink(&cmd, &target, &sinkHandle, true) < 0)
    return 1;
  bool targetExists = false, targetIsDir = false;
  if (lnTarget(target, opt.noFollow, &targetExists, &targetIsDir) < 0)
    return 1;
  // The sources are read from the command's own connection: one on
  // another than the target's is refused.
  ozu_CmdSwitchBack(&cmd);
  std::vector<lnSource> sources;
  if (lnSources(&cmd, sinkHandle, &sources) < 0 || sources.empty())
    return 1;
  // Everything is checked before anything is removed, so that a refused
  // command leaves the target as it was.
  if (sources.size() > 1) {
    if (!targetExists) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** %s directory does not exist", core_NameText(target).c_str());
      return 1;
    }
    if (!targetIsDir) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** %s is not a directory", core_NameText(target).c_str());
      return 1;
    }
  }
  if (ozu_SetCurConnection(sinkHandle) < 0)
    return 1;
  for (const lnSource &s : sources) {
    if (interrupted)
      break;
    lnOne(s, target, targetIsDir, opt);
  }
  return 1;
}

int ozu_MergeCommand(char *, int)
{
  return 1;
}
