// Where a file's data lives: migrate and purge ask the storage service to
// move it down the hierarchy or drop a level's copy; plock and punlock set
// and clear the purge lock that keeps it on disk.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ns_commands.h"
#include "ozu_cmdframe.h"
#include "core_nametext.h"
#include "core_errors.h"
#include "ozu_glob.h"
#include "ozu_log.h"
#include "ozu_misc.h"
#include "core_util.h"
#include "ozuvars.h"
#include "quor_api.h"

namespace {

// Each command runs the same steps: the file-wide option state is reset, the options are read into
// it, and eachPath hands every matched non-directory to a per-file function while holding
// directories back for the -R walk. Migrate and purge meet in migrateOrPurge, lock and unlock in
// ozu_SetPurgeLock. Which one of a pair is running is kept in purging and purgeLockSetting, so
// these must be set before a path is handled. The per-file code reads that shared state instead of
// taking it as arguments, so two of these commands must not run at the same time in one process.
#define MAX_LEVEL 4

// The selection bit of OptionFlags in a set-attributes mask.
const quor_fileattrbits_t OPTION_FLAGS_BIT = quor_fileattrbits_t(1) << 41;

// Used as an index into SCAttrib, so it has to stay within range: takeLevel stores only 0 to
// MAX_LEVEL, and migratePurge puts it back to 0 so that a level from an earlier command does not
// carry over.
uint32_t storageLevel = 0;
// 1 to lock, 0 to unlock. The two entry points set it before common_PurgeLockCommand, which picks
// the usage text and option table by it; ozu_SetPurgeLock later writes it into the file's
// attributes.
int purgeLockSetting = 0;
// The options of the running command (migrate, purge, plock or punlock).
struct residencyOpts_t {
  bool force = false;      // -f, -F  migrate or purge even if not needed
  bool recursive = false;  // -R
  bool purge = false;      // -p, -P  purge after the migration
  bool follow = false;     // -h  a named link is taken like a file
  bool stage = false;      // -S: migrate may stage; -s: plock stages a tape-only file
};
residencyOpts_t options;
bool purging = false;  // purge, else migrate

void migrateUsage()
{
  fprintf(listF, "Usage: mig[rate] [-h] [- L level | -l level] [-F | -f] [-P | -p] [-R] [-S] path ...\n");
  fprintf(listF, "  -F, -f  force the migration even if it is not needed\n");
  fprintf(listF, "  -L, -l  hierarchy level to migrate from\n");
  fprintf(listF, "          The valid range is 0 (default) to %d\n", MAX_LEVEL);
  fprintf(listF, "  -P, -p  purge the disk copy after the migration\n");
  fprintf(listF, "  -R      descend directories recursively\n");
  fprintf(listF, "  -S      allow staging when the level holds no data\n");
  fprintf(listF, "  -h      migrate a named symbolic link like a file\n");
}

void purgeUsage()
{
  fprintf(listF, "Usage: purge [-R] [-h] path ...\n");
  fprintf(listF, "  -R  descend directories recursively\n");
  fprintf(listF, "  -F  force purge to occur\n");
  fprintf(listF, "  -h  purge a named symbolic link like a file\n");
  fprintf(listF, "  -l  hierarchy level to purge from\n");
  fprintf(listF, "      The valid range is 0 (default) to %d\n", MAX_LEVEL);
}

void purgeLockUsage()
{
  fprintf(listF, "Usage: plo[ck] [-h] [-R] [-s] path ...\n");
  fprintf(listF, "  -h  lock the target of a symbolic link\n");
  fprintf(listF, "  -R  descend directories recursively\n");
  fprintf(listF, "  -s  stage a file with no data on disk before locking it\n");
}

void purgeUnlockUsage()
{
  fprintf(listF, "Usage: punl[ock] [-h] [-R] path ...\n");
  fprintf(listF, "  -h  unlock the target of a symbolic link\n");
  fprintf(listF, "  -R  descend directories recursively\n");
}

// "1,234,567"
std::string withCommas(uint64_t n)
{
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the count of digits still to come is a multiple of three, except
    // before the first digit. For 1234567 that is at i = 1 (6 left) and i = 4 (3 left); for 123
    // only i = 0 would match, so nothing is added.
    if (i > 0 && (digits.size() - i) % 3 == 0)
      out += ',';
    out += digits[i];
  }
  return out;
}

// The attribute makes the compiler check the arguments against the format string, as it does for
// printf.
void debugSay(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void debugSay(const char *fmt, ...)
{
  if (debug < 1)
    return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(listF, fmt, ap);
  va_end(ap);
  fputc('\n', listF);
}

// Migrates or purges one file; named says it came from the command line.
void migrateOrPurge(const char *path, bool named, bool isLink = false)
{
  quor_xfileattr_t xa;
  memset(&xa, 0, sizeof xa);
  // A copy of the level in force; the same value picks the attribute slot checked below and goes
  // into the purge or migrate call, so the check and the action concern the same level.
  uint32_t level = storageLevel;
  int rc = ozu_EioRetry([&] { return quor_FileGetXAttributes(path, 1, level, &xa); });
  if (rc < 0) {
    ozu_StorageError(OZU_EX_STORAGE, rc, verb, path);
    return;
  }
  // Freed before the first skip, so that none of the returns below has to repeat it.
  quor_FreeXAttributes(&xa);
  uint32_t type = xa.Attrs.Type;
  const char *typeName = quor_ObjectTypeToString(type);
  // Only these three types go further. A named object of another type gets a visible message,
  // while one met in a walk is mentioned only in debug output, since a large tree could hold many.
  if (type != 129 && type != 130 && type != 131) {
    if (named)
      ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** %s is a %s - skipped", core_NameText(path).c_str(),
                 typeName ? typeName : "object");
    else
      debugSay("/debug/ %s is a %s - skipped", path, typeName ? typeName : "object");
    return;
  }
  // isLink carries what the name matching found, so a link is caught even when the attributes
  // report another type. The test needs named: an entry from a walk is not stopped here, whatever
  // -h says.
  if ((type == 130 || isLink) && named && !options.follow) {
    ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** %s is a symlink - skipped", core_NameText(path).c_str());
    return;
  }
  // The level must be a disk level and hold data, or the file is skipped. Migrate with -S leaves
  // out both tests, because the data may then be staged first. Purge has no -S row in its table,
  // so it always makes them.
  if (purging || !options.stage) {
    uint32_t flags = xa.SCAttrib[level].Flags;
    if (!(flags & 0x1)) {
      if (named)
        ozu_Report(OZU_EX_OK, OZU_TO_ALL,
                   "*** %s: hierarchy level %d is not \"disk\" - file skipped", core_NameText(path).c_str(), int(level));
      else
        debugSay("/debug/ %s: hierarchy level %d is not \"disk\" - file skipped", path, int(level));
      return;
    }
    // Tested after the disk bit, so a level that is not disk gets that message and not the one
    // about missing data.
    if (!(flags & 0x4)) {
      if (named)
        ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** %s: no data at hierarchy level %d- file skipped",
                   core_NameText(path).c_str(), int(level));
      else
        debugSay("/debug/ %s: no data at hierarchy level %d- file skipped", path, int(level));
      return;
    }
  }
  // The open is non-blocking under the same condition that required data on disk above. With
  // migrate -S the flag stays off, so the open may wait for a stage.
  int oflag = O_WRONLY;
  if (purging || !options.stage)
    oflag |= O_NONBLOCK;
  int fd = ozu_EioRetry([&] { return quor_Open(path, oflag, 0, nullptr, nullptr, nullptr); });
  if (fd < 0) {
    ozu_StorageError(OZU_EX_STORAGE, fd, verb, path);
    return;
  }
  uint64_t bytes = 0;
  if (purging) {
    // Force turns 2 into 6. The byte count comes back through bytes, which starts at 0 and is
    // printed only when the call succeeds.
    uint32_t flags = options.force ? 6 : 2;
    rc = ozu_EioRetry([&] { return quor_Purge(fd, 0, 0, level, flags, &bytes); });
    if (rc < 0)
      ozu_StorageError(OZU_EX_STORAGE, rc, named ? "quor_Purge" : verb, path);
    else if (named)
      ozu_Report(OZU_EX_OK, OZU_TO_ALL, "%s: purged %s bytes", core_NameText(path).c_str(), withCommas(bytes).c_str());
    else
      ozu_Report(OZU_EX_OK, OZU_TO_ALL, "File %s: %s bytes purged from disk cache", core_NameText(path).c_str(),
                 withCommas(bytes).c_str());
  } else {
    // Force and the purge after migration combine freely: neither gives 2, -f gives 6, -p gives
    // 10, and both give 14.
    uint32_t flags = (options.force ? 6 : 2) | (options.purge ? 8 : 0);
    rc = ozu_EioRetry([&] { return quor_Migrate(fd, level, flags, &bytes); });
    if (rc < 0)
      ozu_StorageError(OZU_EX_STORAGE, rc, "quor_Migrate", path);
    else
      ozu_Report(OZU_EX_OK, OZU_TO_ALL, "%s: migrated %s bytes", core_NameText(path).c_str(), withCommas(bytes).c_str());
  }
  // Reached after success and failure alike, so the descriptor is released either way; the result
  // of the close is not reported.
  ozu_EioRetry([&] { return quor_Close(fd); });
}

// Returns -1 once an interrupt is seen. A file that fails has already been reported by
// migrateOrPurge and still yields 0, so one bad file does not look like a reason to stop.
int migrateEntCallback(ns_DirEntry_t *ent, int isdir, const char *, const char *fullpath)
{
  if (interrupted)
    return -1;
  if (!isdir && ent->Attrs.Type != 132)
    migrateOrPurge(fullpath, false);
  return 0;
}

// Relative link text names a path beside the link, not beside the working
// directory.
std::string linkTarget(const char *linkPath, const char *text)
{
  if (text[0] == '/')
    return text;
  std::string dir = linkPath;
  size_t cut = dir.rfind('/');
  // The directory part of the link's own path, with three cases. For link text "c", the link
  // "/a/b" gives "/a/c"; "/b" keeps the root and gives "/c" without a doubled slash; a bare "b"
  // has no slash and gives "./c".
  dir = cut == std::string::npos ? std::string(".") : (cut == 0 ? std::string("/") : dir.substr(0, cut));
  if (dir.back() != '/')
    dir += '/';
  return dir + text;
}

// The target of a link: 0 with *target, or -1 after the message.
int readLinkTarget(const char *path, bool retry, std::string *target)
{
  char buf[1025];
  int rc = retry ? ozu_EioRetry([&] { return quor_Readlink(path, buf, sizeof buf); })
                 : quor_Readlink(path, buf, sizeof buf);
  if (rc < 0) {
    ozu_StorageError(OZU_EX_IOERR, rc, "read symbolic link", path);
    return -1;
  }
  // The result is used as the text's length, and the terminator is added here. A result of 1025
  // fills the buffer, so the index is held to 1024 and the last byte gives way to the terminator.
  buf[rc < int(sizeof buf) ? rc : int(sizeof buf) - 1] = '\0';
  *target = linkTarget(path, buf);
  return 0;
}

// Changes one bit and leaves the other option bits alone, then adds OptionFlags to the mask. The
// caller must have filled attrs with the file's current values, because the mask selects the whole
// field and not the single bit.
void ozu_SetNoPurgeAttr(quor_fileattr_t *attrs, int value, quor_fileattrbits_t *mask)
{
  if (value)
    attrs->Attrs.OptionFlags |= 0x1;
  else
    attrs->Attrs.OptionFlags &= ~uint32_t(0x1);
  *mask |= OPTION_FLAGS_BIT;
}

// Returns 0 only when the attribute was set, and -1 for a failure or a skipped file. The steps are
// to look for a disk copy, decide whether a file without one may be handled, open it, and write
// the changed flags back by path.
int ozu_SetPurgeLock(const char *path)
{
  if (debug >= 1)
    fprintf(listF, "/debug/setting purge%slock flag for %s\n", purgeLockSetting ? "" : "un", core_NameText(path).c_str());
  quor_xfileattr_t xa;
  memset(&xa, 0, sizeof xa);
  int rc = ozu_EioRetry([&] { return quor_FileGetXAttributes(path, 8, 0, &xa); });
  if (rc < 0) {
    ozu_StorageError(OZU_EX_SOFTWARE, rc, "getting extended attributes", path);
    return -1;
  }
  bool onDisk = false;
  // Looks down the hierarchy for a level that is disk and holds data, both bits on the same level.
  // A level with 0x2 set ends the search, but only after its own disk test has failed.
  for (int lv = 0; lv < QUOR_MAX_LEVELS; ++lv) {
    uint32_t f = xa.SCAttrib[lv].Flags;
    if ((f & 0x1) && (f & 0x4)) {
      onDisk = true;
      break;
    }
    if (f & 0x2)
      break;
  }
  quor_FreeXAttributes(&xa);
  bool status = false;
  if (!onDisk) {
    // Unlocking does not bring a file back from tape, so one without disk data is passed over,
    // with a message only from debug level 2 up.
    if (!purgeLockSetting) {
      if (debug >= 2)
        fprintf(listF, "/debug/file %s does not have any data on disk\n", core_NameText(path).c_str());
      return -1;
    }
    // Locking such a file needs -s; without it the file is passed over in the same quiet way.
    if (!options.stage) {
      if (debug >= 2)
        fprintf(listF, "/debug/file %s not on disk, and <stage> is off - skipping\n", core_NameText(path).c_str());
      return -1;
    }
    const std::string msg = "opening tape-resident file " + core_NameText(path) + "\n";
    ozu_ConsoleMessage(msg.c_str());
    // Remembers that a console message was put up, so that it is followed by a blank one at the
    // end whether or not the open succeeded.
    status = true;
  }
  int result = -1;
  // The descriptor is not used for the attribute change, which goes by path. The open matters
  // because it has no O_NONBLOCK: it is the only call here that can bring a tape-resident file to
  // disk before the lock is set.
  int fd = quor_Open(path, O_RDONLY, 0666, nullptr, nullptr, nullptr);
  if (fd < 0) {
    ozu_StorageError(OZU_EX_SOFTWARE, fd, "quor_Open", path);
  } else {
    quor_fileattr_t fa;
    memset(&fa, 0, sizeof fa);
    // Starts from the attributes just read, so that the option bits other than the purge lock are
    // written back as they were.
    fa.ObjectHandle = xa.ObjectHandle;
    fa.Attrs = xa.Attrs;
    quor_fileattrbits_t mask = 0;
    ozu_SetNoPurgeAttr(&fa, purgeLockSetting, &mask);
    quor_fileattr_t out;
    rc = ozu_EioRetry([&] { return quor_FileSetAttributes(path, mask, &fa, &out); });
    if (rc < 0)
      ozu_StorageError(OZU_EX_SOFTWARE, rc, "setting BFS attributes", path);
    else
      result = 0;
    // A failed close is reported but leaves result as it is, since the attribute call has already
    // decided the outcome.
    rc = ozu_EioRetry([&] { return quor_Close(fd); });
    if (rc < 0)
      ozu_StorageError(OZU_EX_SOFTWARE, rc, "quor_Close", path);
  }
  if (status)
    ozu_ConsoleMessage(" ");
  return result;
}

// Files are locked or unlocked directly. A link met in a walk counts only with -h, and then its
// target is handled; other entries are passed over without a message. Results of single files are
// dropped, so only an interrupt returns -1.
int plockEntCallback(ns_DirEntry_t *ent, int isdir, const char *, const char *fullpath)
{
  if (interrupted)
    return -1;
  if (isdir)
    return 0;
  uint32_t type = ent->Attrs.Type;
  if (type == 129 || type == 131) {
    ozu_SetPurgeLock(fullpath);
  } else if (type == 130 && options.follow) {
    std::string target;
    if (readLinkTarget(fullpath, true, &target) == 0)
      ozu_SetPurgeLock(target.c_str());
  }
  return 0;
}

// The frame all four share: paths, wildcard matches, directories walked
// with -R.
void eachPath(ozu_cmd_t *cmd, bool quotedWarning,
              const std::function<void(const globstruct_t &)> &one, quordir_ent_func_t walker)
{
  // Directories are collected while names are matched and walked only in done. The lambdas hold
  // references to this vector and to the parameters, which is sound because ozu_CmdEachMatch is
  // given them while this frame is still alive.
  std::vector<std::string> dirs;
  ozu_each_t how;
  how.absolute = true;
  how.match = [&](const globstruct_t &g) {
    if (g.dir) {
      dirs.push_back(g.name);
      // The warning is for a directory the user typed. One that merely matched a wildcard is
      // dropped silently, so "*" does not give a line per subdirectory.
      if (!g.globbed && !options.recursive)
        ozu_Report(OZU_EX_OK, OZU_TO_ALL,
                   quotedWarning ? "*** Warning: `%s' is a directory - skipped"
                                 : "*** Warning: %s is a directory - skipped",
                   core_NameText(g.name).c_str());
      return;
    }
    one(g);
  };
  how.done = [&] {
    if (options.recursive) {
      cmd->recurse = 1;
      for (const std::string &d : dirs)
        if (!interrupted)
          ozu_CmdWalk(cmd, d.c_str(), walker, nullptr, nullptr);
    }
    // Emptied even without -R, so that a further call of done does not walk or keep directories
    // from an earlier one.
    dirs.clear();
  };
  ozu_CmdEachMatch(cmd, ozu_CmdNextName(cmd), how);
}

// -l, -L: a level outside 0 to MAX_LEVEL is 0, with a warning.
int takeLevel(residencyOpts_t *, int, const char *text)
{
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  // The empty string needs its own test because strtol then stops at its terminator, which would
  // look like a complete number. "2x" fails on the leftover x, and a number too large for long
  // comes back as the largest one and fails the range test.
  if (*text == '\0' || *end != '\0' || v < 0 || v > MAX_LEVEL) {
    ozu_Report(OZU_EX_OK, OZU_TO_ALL,
               "*** Storage class level must be between 0 and %d. 0 will be used", MAX_LEVEL);
    storageLevel = 0;
    return 0;
  }
  storageLevel = uint32_t(v);
  return 0;
}

const ozu_optdecl_t<residencyOpts_t> migrateRows[] = {
    {"fF", nullptr, OZU_ARG_NONE, &residencyOpts_t::force, nullptr, nullptr},
    {"h", nullptr, OZU_ARG_NONE, &residencyOpts_t::follow, nullptr, nullptr},
    {"lL", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeLevel},
    {"pP", nullptr, OZU_ARG_NONE, &residencyOpts_t::purge, nullptr, nullptr},
    {"R", nullptr, OZU_ARG_NONE, &residencyOpts_t::recursive, nullptr, nullptr},
    {"S", nullptr, OZU_ARG_NONE, &residencyOpts_t::stage, nullptr, nullptr},
};

// The purge usage names -F, but only -f is taken.
const ozu_optdecl_t<residencyOpts_t> purgeRows[] = {
    {"f", nullptr, OZU_ARG_NONE, &residencyOpts_t::force, nullptr, nullptr},
    {"h", nullptr, OZU_ARG_NONE, &residencyOpts_t::follow, nullptr, nullptr},
    {"lL", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeLevel},
    {"R", nullptr, OZU_ARG_NONE, &residencyOpts_t::recursive, nullptr, nullptr},
};

const ozu_optdecl_t<residencyOpts_t> plockRows[] = {
    {"h", nullptr, OZU_ARG_NONE, &residencyOpts_t::follow, nullptr, nullptr},
    {"R", nullptr, OZU_ARG_NONE, &residencyOpts_t::recursive, nullptr, nullptr},
    {"s", nullptr, OZU_ARG_NONE, &residencyOpts_t::stage, nullptr, nullptr},
};

const ozu_optdecl_t<residencyOpts_t> punlockRows[] = {
    {"h", nullptr, OZU_ARG_NONE, &residencyOpts_t::follow, nullptr, nullptr},
    {"R", nullptr, OZU_ARG_NONE, &residencyOpts_t::recursive, nullptr, nullptr},
};

// Adapts migrateOrPurge to the signature eachPath expects, and passes on the link flag, which only
// the name matching knows.
void migrateNamed(const globstruct_t &g) { migrateOrPurge(g.name, true, g.symlink); }

// A named link is skipped unless -h: then its target is locked.
void lockNamed(const globstruct_t &g)
{
  if (!g.symlink) {
    ozu_SetPurgeLock(g.name);
    return;
  }
  if (!options.follow) {
    if (debug >= 2)
      fprintf(listF, "/debug/skipping symlink %s\n", core_NameText(g.name).c_str());
    return;
  }
  std::string target;
  if (readLinkTarget(g.name, false, &target) == 0)
    ozu_SetPurgeLock(target.c_str());
}

// Shared by all four commands, so that a bad option is treated alike in each of them.
const ozu_optfaults_t residencyFaults = {OZU_BAD_STDERR, OZU_BAD_SKIP, nullptr, false};

// Returns 1 on every path; the outcome for single files shows only in the messages. The resets
// must come before ozu_CmdOptions, as takeLevel writes straight to storageLevel and the other
// options set fields in options.
int migratePurge(char *cc, int cclen, bool purge)
{
  purging = purge;
  storageLevel = 0;
  options = residencyOpts_t();
  ozu_cmd_t cmd(cc, cclen);
  if (cmd.argc == 0) {
    if (purge)
      purgeUsage();
    else
      migrateUsage();
    return 1;
  }
  if (purge)
    ozu_CmdOptions(&cmd, purgeRows, residencyFaults, &options);
  else
    ozu_CmdOptions(&cmd, migrateRows, residencyFaults, &options);
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return 1;
  // Checked after options and keywords are taken, so a command of options alone, such as "purge
  // -f", ends here with a message.
  if (cmd.nextName >= cmd.names.size()) {
    missingObjectsMsg();
    return 1;
  }
  eachPath(&cmd, false, migrateNamed, migrateEntCallback);
  return 1;
}

// Expects purgeLockSetting to be set already. storageLevel is not reset because neither option
// table has a level and the lock code does not read it.
int common_PurgeLockCommand(char *cc, int cclen)
{
  options = residencyOpts_t();
  ozu_cmd_t cmd(cc, cclen);
  if (cmd.argc == 0) {
    if (purgeLockSetting)
      purgeLockUsage();
    else
      purgeUnlockUsage();
    return 1;
  }
  if (purgeLockSetting)
    ozu_CmdOptions(&cmd, plockRows, residencyFaults, &options);
  else
    ozu_CmdOptions(&cmd, punlockRows, residencyFaults, &options);
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return 1;
  if (cmd.nextName >= cmd.names.size()) {
    missingObjectsMsg();
    return 1;
  }
  eachPath(&cmd, true, lockNamed, plockEntCallback);
  return 1;
}

}  // namespace

int ozu_MigrateCommand(char *cc, int cclen)
{
  return migratePurge(cc, cclen, false);
}

int ozu_PurgeCommand(char *cc, int cclen)
{
  return migratePurge(cc, cclen, true);
}

int ozu_PurgeLockCommand(char *cc, int cclen)
{
  purgeLockSetting = 1;
  return common_PurgeLockCommand(cc, cclen);
}

int ozu_PurgeUnlockCommand(char *cc, int cclen)
{
  purgeLockSetting = 0;
  return common_PurgeLockCommand(cc, cclen);
}
