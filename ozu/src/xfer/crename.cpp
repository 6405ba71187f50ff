// crename: a new file takes the place of an old one of the same size on
// one connection. Every check comes before the first change; the new file
// gets the old one's owner, mode and times, the old file moves to a backup
// name and the new one to its name. A failed second rename puts the old
// file back.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>

#include "ozu_cmdframe.h"
#include "ozu_connect.h"
#include "ozu_context.h"
#include "core_errors.h"
#include "ozu_glob.h"
#include "ozu_log.h"
#include "ozu_misc.h"
#include "core_nametext.h"
#include "ozu_paths.h"
#include "core_util.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "quor_convert.h"
#include "xfer_commands.h"
#include "xfer_job.h"
#include "xfer_options.h"

namespace {

// The options of crename, as typed.
struct crenameOpts {
  bool destroy = false;  // -d: the old file goes once replaced
  const char *suffix = nullptr;  // -s: its backup name's suffix ("~")
  int origCos[16];
  int origCount = 0;  // -ocos: the classes of service orig_path may have
  int newCos[16];
  int newCount = 0;   // -ncos: those new_path may have
};

void crenameUsage(void)
{
  fprintf(listF, "Usage: cren[ame] [-d] [-s string] [-ocos cosid[,cosid ...]] [-ncos cosid[,cosid ...]] new_path orig_path\n");
  fprintf(listF, "  -d     : delete original file if the rename operation succeeds\n");
  fprintf(listF, "  -s     : suffix string to use for renaming existing file. Default is \"~\"\n");
  fprintf(listF, "  -ocos  : Filter option. If specified, the Class of Service for \"orig_path\" must be\n");
  fprintf(listF, "           one of the comma-separated COS IDs specified, or the command will fail.\n");
  fprintf(listF, "  -ncos  : Filter option. If specified, the Class of Service for \"new_path\" must be\n");
  fprintf(listF, "           one of the comma-separated COS IDs specified, or the command will fail.\n");
  fprintf(listF, "\n");
}

// One operand: expanded (it may switch the connection), exactly one match,
// a regular file. 0 with *out set, or -1 after the message.
int oneFile(ozu_cmd_t *cmd, const char *word, std::string *out)
{
  char path[OZU_CMD_PATHLEN];
  if (ozu_CmdExpandPath(cmd, word, path) < 0)
    return -1;
  int n = ozu_CmdGlob(cmd, path, 1);
  if (n < 0 || globInx == 0)
    return -1;
  if (globInx > 1) {
    ozu_ReportExit(OZU_EX_USAGE, "*** Ambiguous path: %s", core_NameText(word).c_str());
    return -1;
  }
  char abs[4097];
  const char *a = makeQUORpath_r(0, globv[0].name, abs);
  *out = a ? a : globv[0].name;
  ozu_CmdGlobDone(cmd);
  quor_stat_t st;
  const char *p = out->c_str();
  int rc = ozu_EioRetry([&] { return quor_Lstat(p, &st); });
  if (rc < 0) {
    ozu_StorageError(OZU_EX_USAGE, rc, "quor_Lstat", p);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ozu_ReportExit(OZU_EX_USAGE, "*** %s must be a file, not a symlink or directory", core_NameText(p).c_str());
    return -1;
  }
  return 0;
}

bool inList(const int *list, int count, int cos)
{
  for (int i = 0; i < count; ++i)
    if (list[i] == cos)
      return true;
  return false;
}

void announce(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void announce(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vfprintf(listF, fmt, ap);
  va_end(ap);
  fflush(listF);
}

void renameLine(const char *prefix, const char *from, const char *to)
{
  const std::string line = std::string(prefix) + "Rename " + core_NameText(from) + " to " + core_NameText(to) + "...";
  ozu_LogCmd(line.c_str(), OZU_TO_ALL);
}

}  // namespace

int parseCosString(const char *text, int *list)
{
  if (text == nullptr)
    return -1;
  int count = 0;
  long number = 0;
  for (const char *p = text; *p; ++p) {
    if (*p >= '0' && *p <= '9') {
      number = number * 10 + (*p - '0');
      if (number > 0x7fffffff)
        return -1;
    } else if (*p == ',') {
      if (number <= 0)
        return -1;
      list[count++] = int(number);
      if (count == 16)
        return 16;
      number = 0;
    } else {
      return -1;
    }
  }
  if (number > 0)
    list[count++] = int(number);
  return count;
}

namespace {

// A COS list, given once: 0, or -1 after the usage text.
int takeCosList(int *list, int *count, const char *arg)
{
  int n = *count > 0 ? -1 : parseCosString(arg, list);
  if (n < 0) {
    crenameUsage();
    return -1;
  }
  *count = n;
  return 0;
}

int takeOrigCos(crenameOpts *o, int, const char *arg) { return takeCosList(o->origCos, &o->origCount, arg); }
int takeNewCos(crenameOpts *o, int, const char *arg) { return takeCosList(o->newCos, &o->newCount, arg); }

const ozu_optdecl_t<crenameOpts> crenameRows[] = {
    {nullptr, "ocos", OZU_ARG_ONE, nullptr, nullptr, takeOrigCos},
    {nullptr, "ncos", OZU_ARG_ONE, nullptr, nullptr, takeNewCos},
    {"d", nullptr, OZU_ARG_NONE, &crenameOpts::destroy, nullptr, nullptr},
    {"s", nullptr, OZU_ARG_ONE, nullptr, &crenameOpts::suffix, nullptr},
};

// Both operands, one file each on one connection (*conn): 0, or -1 after
// the message.
int findPair(ozu_cmd_t *cmd, std::string *newPath, std::string *origPath, xfer_conn_t *conn)
{
  if (oneFile(cmd, cmd->names[0], newPath) < 0)
    return -1;
  *conn = ozu_XferConnHere();
  ozu_CmdSwitchBack(cmd);
  char path[OZU_CMD_PATHLEN];
  if (ozu_CmdExpandPath(cmd, cmd->names[1], path) < 0)
    return -1;
  if (ozu_XferConnHere().handle != conn->handle) {
    ozu_ReportExit(OZU_EX_USAGE, "*** Both new_path and orig_path must be in the same QUOR");
    return -1;
  }
  return oneFile(cmd, cmd->names[1], origPath);
}

// Every check before the first change: the backup name is free, the two
// are regular files of one size and of the classes of service asked for.
// 0 with their attributes, or -1 after the message.
int checkPair(const crenameOpts &o, const char *np, const char *op, const char *bp, quor_fileattr_t *na,
              quor_fileattr_t *oa)
{
  int rc = ozu_EioRetry([&] { return quor_FileGetAttributes(bp, oa); });
  if (rc == 0) {
    ozu_ReportExit(OZU_EX_USAGE, "*** backup path [%s] exists ", core_NameText(bp).c_str());
    return -1;
  }
  if (rc != -2) {
    ozu_ReportExit(OZU_EX_USAGE, "*** Error %d checking on status of backup path [%s] ", rc, core_NameText(bp).c_str());
    return -1;
  }
  if (strcmp(np, op) == 0) {
    ozu_ReportExit(OZU_EX_USAGE, "*** crename: pathnames must be different!\n");
    return -1;
  }
  rc = ozu_EioRetry([&] { return quor_FileGetAttributes(op, oa); });
  if (rc < 0) {
    ozu_StorageError(OZU_EX_UNAVAILABLE, rc, "crename", op);
    return -1;
  }
  rc = ozu_EioRetry([&] { return quor_FileGetAttributes(np, na); });
  if (rc < 0) {
    ozu_StorageError(OZU_EX_UNAVAILABLE, rc, "crename", np);
    return -1;
  }
  if (na->Attrs.Type != 129 && na->Attrs.Type != 131) {
    ozu_ReportExit(OZU_EX_USAGE, "*** Error: `%s' is not a regular file", core_NameText(np).c_str());
    return -1;
  }
  if (oa->Attrs.Type != 129 && oa->Attrs.Type != 131) {
    ozu_ReportExit(OZU_EX_USAGE, "*** Error:  `%s' is not a regular file", core_NameText(op).c_str());
    return -1;
  }
  if (na->Attrs.DataLength != oa->Attrs.DataLength) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** Error: file sizes are different!\n");
    fprintf(listF, "%18s: %s\n", u64tostrwc(na->Attrs.DataLength), core_NameText(np).c_str());
    fprintf(listF, "%18s: %s\n", u64tostrwc(oa->Attrs.DataLength), core_NameText(op).c_str());
    // A refusal is a failure of the command, also for a script.
    setExitResult(OZU_EX_USAGE, nullptr, OZU_TO_NONE);
    return -1;
  }
  if (o.origCount > 0 && !inList(o.origCos, o.origCount, int(oa->Attrs.COSId))) {
    ozu_ReportExit(OZU_EX_UNAVAILABLE, "*** %s COS (%d) is not in one of the specified COSs", core_NameText(op).c_str(),
                   int(oa->Attrs.COSId));
    return -1;
  }
  if (o.origCount == 0 && debug >= 2)
    fprintf(listF, "/debug/no COS list specified for orig. file, %d assumed ok\n", int(oa->Attrs.COSId));
  if (o.newCount > 0 && !inList(o.newCos, o.newCount, int(na->Attrs.COSId))) {
    ozu_ReportExit(OZU_EX_UNAVAILABLE, "*** %s COS (%d) is not in one of the specified COSs", core_NameText(np).c_str(),
                   int(na->Attrs.COSId));
    return -1;
  }
  if (o.newCount == 0 && debug >= 2)
    fprintf(listF, "/debug/no COS list specified for new file, %d assumed ok\n", int(na->Attrs.COSId));
  return 0;
}

// The new file takes the old one's owner, mode and times; a failure is
// counted and the rest still tried.
void takeOldAttributes(const char *np, const quor_Attrs_t *old)
{
  if (debug >= 1)
    fprintf(listF, "debug: changing file attributes for %s ...", core_NameText(np).c_str());
  announce("    Changing UID/GID to %d/%d ...", int(old->UID), int(old->GID));
  int rc = ozu_EioRetry([&] { return quor_Chown(np, uid_t(old->UID), gid_t(old->GID)); });
  fprintf(listF, "done\n");
  if (rc < 0)
    ozu_StorageError(OZU_EX_STORAGE, rc, "crename: quor_Chown", np);
  int mode = 0;
  ozu_NsPermsToMode_t(old, &mode, nullptr, nullptr, nullptr);
  mode &= 07777;
  announce("    Changing mode to 0%4.4o ...", unsigned(mode));
  rc = ozu_EioRetry([&] { return quor_Chmod(np, mode_t(mode)); });
  fprintf(listF, "done\n");
  if (rc < 0)
    ozu_StorageError(OZU_EX_STORAGE, rc, "crename/quor_Chmod", np);
  announce("    Changing active/modify times ...");
  struct utimbuf t;
  t.actime = time_t(old->TimeLastRead > old->TimeLastWritten ? old->TimeLastRead : old->TimeLastWritten);
  t.modtime = time_t(old->TimeLastWritten);
  rc = ozu_EioRetry([&] { return quor_Utime(np, &t); });
  fprintf(listF, "done\n");
  if (rc < 0)
    ozu_StorageError(OZU_EX_STORAGE, rc, "crename/quor_Utime", np);
}

// The old file to its backup name, the new one to the old name; a failed
// second rename puts the old file back, unless it may have been done. 0,
// or -1 after the message.
int swapNames(const char *np, const char *op, const char *bp)
{
  bool unknown;
  renameLine("", op, bp);
  int rc = ozu_StorageRenameLooked(op, bp, &unknown);
  if (rc < 0) {
    ozu_ReportExit(OZU_EX_OSERR, " FAILED! Error=%d", rc);
    if (unknown)
      ozu_ReportExit(OZU_EX_OSERR, "%s", ozu_AsideUnanswered("crename", op, bp).c_str());
    return -1;
  }
  fprintf(listF, "done.\n");
  ozu_LogFileRename(op, bp);
  renameLine("", np, op);
  rc = ozu_StorageRenameLooked(np, op, &unknown);
  if (rc < 0) {
    ozu_LogCmd(" FAILED!", OZU_TO_ALL);
    ozu_StorageError(OZU_EX_OSERR, rc, "crename/quor_Rename!", op);
    if (unknown) {
      // Putting the old file back could replace the new one.
      std::string o = core_NameText(op);
      ozu_ReportExit(OZU_EX_OSERR,
                     "*** crename: the rename of %s to %s was not answered: %s may be the new file or not there "
                     "(the new one still %s); the old one is kept as %s",
                     core_NameText(np).c_str(), o.c_str(), o.c_str(), core_NameText(np).c_str(),
                     core_NameText(bp).c_str());
      return -1;
    }
    renameLine("Cleanup: ", bp, op);
    int back = ozu_StorageRenameLooked(bp, op, &unknown);
    if (back < 0) {
      ozu_LogCmd(" FAILED!", OZU_TO_ALL);
      ozu_StorageError(OZU_EX_OSERR, back, "crename [rename backup to orig]", bp);
      if (unknown)
        ozu_ReportExit(OZU_EX_OSERR, "%s", ozu_AsideUnanswered("crename", bp, op).c_str());
    } else {
      ozu_LogFileRename(bp, op);
    }
    return -1;
  }
  fprintf(listF, "done.\n");
  ozu_LogFileRename(np, op);
  return 0;
}

void destroyBackup(const char *bp)
{
  const std::string line = "Destroying " + core_NameText(bp) + "\n";
  ozu_LogCmd(line.c_str(), OZU_TO_ALL);
  int rc = ozu_EioRetry([&] { return quor_Unlink(bp); });
  if (rc < 0)
    ozu_StorageError(OZU_EX_STORAGE, rc, "crename [unlink]", bp);
  else
    ozu_LogFileUnlink(bp, 0);
}

}  // namespace

int ozu_CrenameCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  if (cmd.argc == 0) {
    crenameUsage();
    return 1;
  }
  crenameOpts o;
  // A word of unknown letters ends the options, unannounced.
  const ozu_optfaults_t faults = {OZU_BAD_WARN, OZU_BAD_STOP, nullptr, OZU_TRACE_SHORT};
  if (ozu_CmdOptions(&cmd, crenameRows, faults, &o) < 0 || ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return 1;
  if (cmd.names.size() < 2) {
    missingObjectsMsg();
    return 1;
  }
  std::string newPath, origPath;
  xfer_conn_t pair;
  if (findPair(&cmd, &newPath, &origPath, &pair) < 0)
    return 1;
  // Every step speaks to the gateway both names were found on.
  xfer_conn_hold on(pair.handle);
  if (!on.ok)
    return 1;
  std::string backup = origPath + (o.suffix ? o.suffix : "~");
  if (debug >= 1)
    fprintf(listF, "debug: backup pathname is: %s\n", core_NameText(backup).c_str());
  const char *np = newPath.c_str(), *op = origPath.c_str(), *bp = backup.c_str();
  quor_fileattr_t na, oa;
  if (checkPair(o, np, op, bp, &na, &oa) < 0)
    return 1;
  takeOldAttributes(np, &oa.Attrs);
  if (swapNames(np, op, bp) < 0)
    return 1;
  if (o.destroy)
    destroyBackup(bp);
  return 1;
}
