// The put family: put, mput, store, send, replace, cput and save. One body
// parses options and keywords, pairs local and storage names, expands
// wildcards, filters each file (age, update mode, the user's answer) and
// queues one store entry per file in its size class; detached workers run
// the per-file put driver.
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ozu_cmdframe.h"
#include "ozu_context.h"
#include "ozu_drive.h"
#include "core_errors.h"
#include "ozu_glob.h"
#include "ozu_keyset.h"
#include "ozu_locks.h"
#include "ozu_log.h"
#include "core_nametext.h"
#include "ozu_paths.h"
#include "ozu_prompt.h"
#include "core_util.h"
#include "ozu_walk.h"
#include "core_util.h"
#include "ozurc.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "quor_convert.h"
#include "ozu_subdirs.h"
#include "xfer_commands.h"
#include "xfer_job.h"
#include "xfer_options.h"

namespace {

// The commands of the family differ only in what they ask and assume.
enum putKind { PUT_PLAIN, PUT_MPUT, PUT_CPUT };

// The options of a put, as typed.
struct putOpts {
  bool annotate = false;     // -A with a text
  bool backup = false;       // -B -b
  bool cksumGiven = false;   // -c
  bool remove = false;       // -d: the local file goes once stored
  bool lfmGiven = false;     // -F
  bool links = false;        // -h: a local link becomes a stored link
  bool newer = false;        // -n
  bool parents = false;      // -P
  bool times = false;        // -p, and cput
  bool owner = false;        // -Q
  bool currentTime = false;  // -q
  bool recursive = false;    // -R -r
  bool noTa = false;         // -T off
  bool restart = false;      // -t
  bool update = false;       // -U -u, and cput
  int cksum = 0;             // -c on|off, else the connection's setting
  int lfm = 0;               // -F on|off
  int hashType = 0;          // -H, else the connection's
  // Tells an explicit -H from the connection's own type, which saveStoreCommand puts into hashType
  // beforehand. While it is false, doFile passes -1 on instead of hashType.
  bool hashTypeGiven = false;
  int verification = 0;     // -V
  int maxXfers = 0;          // -X, at most the site's
  time_t since = 0;          // -n: files modified before this are left
  char comment[256] = "";    // -A
};

// State of the one command being run, shared by the functions below in place of parameters.
// saveStoreCommand resets it piece by piece, so two put commands must not run at the same time.
struct putState {
  int cputFlag = 0;
  int verifyflag = 0;
  // Raised when the user's answer ends the command. The loops over words, matches and held
  // directories test it and stop, as does the callback of the tree walk.
  int aborted = 0;
  putOpts opt;
  xfer_settings_t settings;
  xfer_batch_t batch;
  uint32_t transferFlags = 0;
  int localRunmode = 0;  // of the connection current for the name in hand
  // Both names are strdup copies owned here and released by freeNames. doFile and oneEntry read
  // the current pair from here; putWalkedFile swaps its own pair in for one call.
  char *localPathName = nullptr;
  char *quorPathName = nullptr;
};
putState g;

// The verb is shown with its abbreviation split off: "p" and "put" print as p[ut]. An abbreviation
// longer than the verb leaves the brackets empty.
void writeUsage(void)
{
  const char *a = verbAbbreviation ? verbAbbreviation : "p";
  const char *full = verb ? verb : "put";
  const char *rest = strlen(full) >= strlen(a) ? full + strlen(a) : "";
  fprintf(listF,
          "Usage: %s[%s] [-A \"string\"] [-B | -b] [-c on|off] [-d] [-F on|off] [-H type] [-h] [-M mode]\n"
          " [-n] [-P] [-p] [-Q] [-q] [-R | -r] [-T on|off] [-U | -u] [-V level] [-X max] path ...\n",
          a, rest);
  static const char *const help[] = {
      "  -A      : annotation string for QUOR file",
      "            (type \"annotate ?\"for more details)",
      "  -B | -b : backup option. Renames existing QUOR file by appending \"~\"",
      "  -c on|off: enable/disable checksum generation/verification (override ozurc setting)",
      "  -d      : remove local file(s) after successful transfer to QUOR",
      "  -F on|off: explicitly use or disable Local File Mover I/O, overriding the settings",
      "             based upon file size and the global enable/disable flag from the ozurc file",
      "  -R      : recursively store directories",
      "  -H type : set case-insensitive checksum hash type (none,sha1,sha224,sha256,sha384",
      "            sha512, md5, crc32, adler32 (overrides ozurc and compile time options)",
      "  -h      : symlink option. If specified, create symlink in QUOR if local symlink.",
      "            If not set, reads through local symlinks when copying files to QUOR",
      "  -M mode : specifies octal mode flags for file creation.",
      "  -n days : only put files modified within last \"days\" number of day",
      "  -P      : create intermediate QUOR subdirectories for the file if they do not exist ",
      "  -p      : preserve timestamp. Attempts to copy local file's timestamp to QUOR file",
      "  -Q      : If running as QUOR \"root user\", preserve local owner/group when",
      "            creating files and directories",
      "  -q      : like -p, but use current time at end of transfer as the <atime> value",
      "  -T on|off: explicitly use or disable Transfer Agent I/O, overriding the settings based",
      "             upon file size and the global enable/disable flag from the ozurc file",
      "  -t       : \"re-put\" option.  Restart a previously failed operation, using the size",
      "            of the QUOR file as the starting offset",
      "  -U | -u : update option. Only transfer file if QUOR/remote file does not exist",
      "            or the local file timestamp is newer",
      "             Note: cput or put -U also turns on -p to preserve the local file timestamp",
      "  -V level : set verification level after put (0: none, 1: cksum, 2: cmp 3: cmp+cksum)",
  };
  for (const char *line : help)
    fprintf(listF, "%s\n", line);
  fprintf(listF, "\n");
}

// Filters one file and queues its store entry. 0, the storage stat's error
// in update mode, or -1 after a failed worker start.
int doFile(struct stat *st, int isPipe, uint64_t localOffset, uint64_t storageOffset, uint64_t length)
{
  bool update = g.opt.update;
  // A file modified exactly at the limit is still put; pipes are exempt from the age filter.
  if (!isPipe && g.opt.newer && st->st_mtime < g.opt.since)
    return 0;
  if (isPipe && update) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING,
               "*** WARNING: cput (or put -U) is disabled for piped input files. \n Will not write to %s\n",
               core_NameText(g.quorPathName).c_str());
    return 0;
  }
  int result = 0;
  if (update) {
    const char *path = g.quorPathName;
    int64_t when = 0;
    int rc;
    if (g.localRunmode) {
      struct stat64 rs;
      rc = ozugw_LfxStat(path, &rs);
      when = int64_t(rs.st_mtime);
    } else {
      quor_stat_t qs;
      rc = ozu_EioRetry([&] { return quor_Stat(path, &qs); });
      when = int64_t(qs.quor_st_mtime);
    }
    // A stored file that is as new as the local one, or newer, is left alone, so equal times skip
    // the file. With -t the times are not weighed, because a partial file stored a moment ago
    // would otherwise count as up to date.
    if (rc == 0) {
      if (!g.opt.restart && when >= int64_t(st->st_mtime))
        return 0;
    } else if (rc != -2) {
      // Code -2 never gets here: it is taken to mean that nothing is stored under the name yet,
      // and the file simply goes on. Any other error is reported and becomes the return value, but
      // the file is still queued unless the user declines it.
      ozu_StorageError(OZU_EX_STORAGE, rc, verb, path);
      result = rc;
    }
  }
  if (g.verifyflag) {
    // Answer 0 puts this file, 1 or -1 puts it and asks no more for the rest of the command, 2
    // skips it, and anything else also raises aborted so that the callers' loops stop.
    switch (ozu_GetYesNo("mput", g.localPathName)) {
    case 0:
      break;
    case 1:
    case -1:
      g.verifyflag = 0;
      break;
    case 2:
      return result;
    default:
      g.aborted++;
      return result;
    }
  }
  // The job is filled from g at this moment, because g moves on to the next name while the
  // transfer may still be running.
  xfer_job_t job;
  job.op = XFER_PUT;
  job.conn = ozu_XferConnHere();
  job.localPath = g.localPathName;
  job.quorPath = g.quorPathName;
  job.haveLocalStat = 1;
  job.localStat = *st;
  job.srcOffset = localOffset;
  job.sinkOffset = storageOffset;
  job.length = length;
  // The digest: as the options give it, else as the file's own connection
  // has it.
  job.hashType = ozu_XferHashTypeOf(job.conn, g.opt.hashTypeGiven ? g.opt.hashType : -1);
  // Three conditions must hold: a hash type other than 0, a setting that is on for this
  // connection, and no restart, as a resumed transfer covers only part of the file.
  bool digest = job.hashType != 0 && ozu_XferDigestOn(job.conn, g.opt.cksumGiven ? g.opt.cksum : -1) &&
                !g.opt.restart;
  // The command-wide checksum bit is cleared first, since it was settled for the connection
  // current at the start and this file may go over another one.
  job.flags = (g.transferFlags & ~uint32_t(FX_CKSUM_ENABLED)) | (digest ? FX_CKSUM_ENABLED : 0);
  if (g.opt.annotate)
    job.annotation = g.opt.comment;
  job.settings = g.settings;
  job.out = ozu_XferOutputNow();
  if (xfer_Submit(&g.batch, &job) < 0) {
    ozu_Report(OZU_EX_NOMEM, OZU_TO_ALL, "***%s: (internal) thread create error: local file '%s'\n", "doFile",
               core_NameText(g.localPathName).c_str());
    interrupted = 1;
    return -1;
  }
  return result;
}

void freeNames(void)
{
  free(g.localPathName);
  free(g.quorPathName);
  g.localPathName = g.quorPathName = nullptr;
}

const char *typeText(mode_t m)
{
  if (S_ISFIFO(m))
    return "named pipe (fifo)";
  if (S_ISCHR(m))
    return "character special file";
  if (S_ISBLK(m))
    return "block special file";
  if (S_ISSOCK(m))
    return "socket";
  return "unrecognized type";
}

// A directory to store with -R once the word's files are queued: the
// local directory and, for a pair, the storage path the user named for it
// (empty: its last component under the storage working directory).
struct heldDir {
  std::string local;
  std::string storage;
};
// Filled by oneEntry and putWords, emptied by storeHeldDirs. Holding the directories back lets the
// loop over globv finish before a tree walk begins.
std::vector<heldDir> heldDirNames;
void putWords(ozu_cmd_t *cmd);

// ---- symbolic links and directory trees ----

const char *sideName(void) { return g.localRunmode ? "REMOTE" : "QUOR"; }

// 1 when the storage (or gateway-side) object at path is a directory.
int isExistingDir(const char *path)
{
  int rc;
  bool dir = false;
  if (g.localRunmode) {
    struct stat64 st;
    rc = ozugw_LfxStat(path, &st);
    dir = rc == 0 && S_ISDIR(st.st_mode);
  } else {
    quor_stat_t st;
    rc = ozu_EioRetry([&] { return quor_Lstat(path, &st); });
    dir = rc == 0 && S_ISDIR(st.st_mode);
  }
  // An error is reported and answered with 0, so makeAndEnterDir treats an object it cannot look
  // at as not a directory and ends the command.
  if (rc < 0) {
    ozu_Report(OZU_EX_SOFTWARE, OZU_TO_ALL, "***%s: Unexpected error %d on %s call for object %s", "isExistingDir",
               rc, g.localRunmode ? "ozugw_LfxStat" : "quor_Stat", core_NameText(path).c_str());
    return 0;
  }
  return dir ? 1 : 0;
}

// Recreates a local symbolic link at storagePath: 0 or -1.
int copySymlink(const char *localPath, const char *storagePath)
{
  const char *me = "copySymlink";
  char text[4097];
  // One byte is held back because readlink writes no terminator; n then indexes the place for it.
  ssize_t n = readlink(localPath, text, sizeof text - 1);
  if (n < 0) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Error %d reading local symlink %s", errno, core_NameText(localPath).c_str());
    return -1;
  }
  text[n] = '\0';
  // A link is stored whole or not at all: a cut text would point elsewhere.
  if (n > 1024) {
    ozu_StorageError(OZU_EX_STORAGE, -86, me, localPath);
    return -1;
  }
  int rc;
  mode_t type = 0;
  if (g.localRunmode) {
    struct stat64 st;
    rc = ozugw_LfxLstat(storagePath, &st);
    // A failed gateway lstat is taken as a free name, whatever the cause. If the name turns out to
    // be unusable, the symlink call at the end fails and reports it.
    if (rc < 0)
      rc = -2;
    else
      type = st.st_mode & S_IFMT;
  } else {
    quor_stat_t st;
    rc = ozu_EioRetry([&] { return quor_Lstat(storagePath, &st); });
    if (rc == 0)
      type = mode_t(st.st_mode) & S_IFMT;
    else if (rc != -2) {
      ozu_StorageError(OZU_EX_USAGE, rc, "quor_FileGetAttributes", storagePath);
      return -1;
    }
  }
  if (rc == 0) {
    // Only a regular file or a link may give way to the new link. Directories, devices and pipes
    // are refused with or without backup mode.
    if (type != S_IFREG && type != S_IFLNK) {
      if (g.localRunmode) {
        struct stat plain;
        memset(&plain, 0, sizeof plain);
        plain.st_mode = type;
        ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** [%s] %s exists (%s) - cannot create symlink", me, core_NameText(storagePath).c_str(),
                   ozu_StatObjectTypeToString(&plain));
      } else {
        const char *what = type == S_IFBLK ? "BLOCK SPECIAL" : type == S_IFCHR ? "CHAR SPECIAL"
                           : type == S_IFDIR ? "DIRECTORY" : type == S_IFIFO ? "FIFO/SOCKET" : "(unknown)";
        ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL,
                   "*** [%s] QUOR %s object (%s) already exists - cannot overwrite with symlink", me, core_NameText(storagePath).c_str(),
                   what);
      }
      return -1;
    }
    // With backup on, the old object moves to its name plus "~", file or link alike. With backup
    // off a stored link is removed, but a regular file stays untouched and the new link is
    // refused, so no file contents are lost.
    if (keyset && keyset->backup) {
      std::string backup = storagePath;
      // The added "~" must still fit into 1024 characters: a path of 1023 passes, one of 1024 is
      // refused with the old object untouched.
      if (backup.size() > 1023) {
        ozu_StorageError(OZU_EX_STORAGE, -86, me, storagePath);
        return -1;
      }
      backup += "~";
      int r = g.localRunmode ? ozugw_LfxRename(storagePath, backup.c_str())
                             : ozu_EioRetry([&] { return quor_Rename(storagePath, backup.c_str()); });
      if (r < 0) {
        ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** [%s] error %d renaming %s; cannot create symlink", me, r,
                   core_NameText(storagePath).c_str());
        return -1;
      }
    } else if (type == S_IFREG) {
      ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** [%s] %s file %s exists and backup=off,cannot create symlink", me,
                 g.localRunmode ? "Remote" : "QUOR", core_NameText(storagePath).c_str());
      return -1;
    } else {
      int r = g.localRunmode ? ozugw_LfxUnlink(storagePath)
                             : ozu_EioRetry([&] { return quor_Unlink(storagePath); });
      if (r < 0) {
        ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** [%s] Unable to remove existing symlink %s (error %d)", me,
                   core_NameText(storagePath).c_str(), r);
        return -1;
      }
    }
  }
  // The text goes in exactly as read from the local link, with no translation of local paths into
  // storage paths.
  rc = g.localRunmode ? ozugw_LfxSymlink(text, storagePath)
                      : ozu_EioRetry([&] { return quor_Symlink(text, storagePath); });
  if (rc < 0) {
    ozu_StorageError(OZU_EX_USAGE, rc, g.localRunmode ? "symlink" : "quor_Symlink", storagePath);
    return -1;
  }
  return 0;
}

// Creates (or finds) the storage directory name under the storage working
// directory, gives a new one the local mode and owner with -Q, and enters
// it. 0, or -1 with the interrupt set (a failure ends the command).
int makeAndEnterDir(const char *name, const struct stat *local, const char *who)
{
  // Read from the settled flags and not from the option, because -Q counts only for a login with
  // the root uid.
  bool owner = (g.transferFlags & FX_PRESERVE_OWNER) != 0;
  // With -Q the owner's bits are forced on, which leaves the directory's owner able to fill it: a
  // local 0550 becomes 0750.
  mode_t mode = owner ? mode_t((local->st_mode & 07777) | 0700)
                      : (keyset && keyset->curContext ? keyset->curContext->dcreateMode : 0755);
  char abs[4097];
  makeQUORpath_r(0, name, abs);
  int rc = g.localRunmode ? ozugw_LfxMkdir(abs, mode) : ozu_EioRetry([&] { return quor_Mkdir(abs, mode); });
  // Every failure here raises interrupted, which keeps storeHeldDirs from starting on the next
  // directory and putWords from going on with its matches.
  auto fail = [&]() {
    interrupted = 1;
    return -1;
  };
  // Code -17 says the name already exists. That is no failure when the object is a directory; the
  // tree is then merged into it.
  if (rc < 0 && rc != -17) {
    ozu_StorageError(OZU_EX_SOFTWARE, rc, who ? (g.localRunmode ? "ozugw_LfxMkdir" : "quor_Mkdir") : "create QUOR subdir", name);
    return fail();
  }
  if (rc == -17 && !isExistingDir(abs)) {
    ozu_Report(OZU_EX_SOFTWARE, OZU_TO_ALL, "***%s:  Existing %s object %s is not a directory. Command aborted\n",
               who ? who : "putSubDir", sideName(), core_NameText(name).c_str());
    return fail();
  }
  // An existing directory keeps its mode and owner; only one made just now gets the local ones.
  // The chmod repeats the mode given to mkdir, so the final bits do not depend on a creation mask.
  if (rc == 0 && owner) {
    int c = g.localRunmode ? ozugw_lfxChmod(abs, mode) : ozu_EioRetry([&] { return quor_Chmod(abs, mode); });
    if (c < 0) {
      ozu_StorageError(OZU_EX_SOFTWARE, c, g.localRunmode ? "ozugw_lfxChmod" : "quor_Chmod", abs);
      return fail();
    }
    c = g.localRunmode ? ozugw_lfxChown(abs, local->st_uid, local->st_gid)
                       : ozu_EioRetry([&] { return quor_Chown(abs, local->st_uid, local->st_gid); });
    if (c < 0) {
      ozu_StorageError(OZU_EX_SOFTWARE, c, g.localRunmode ? "ozugw_lfxChown" : "quor_Chown", abs);
      return fail();
    }
  }
  // The gateway's own file system has no working directory to move; the
  // names the walk queues are absolute anyway.
  if (setcwdQUOR(keyset, 0, abs, g.localRunmode ? 0 : 1) != 0) {
    if (who)
      ozu_Report(OZU_EX_SOFTWARE, OZU_TO_ALL, "***%s: Error changing to %s directory `%s'", who,
                 g.localRunmode ? "Remote" : "QUOR", core_NameText(name).c_str());
    else
      ozu_Report(OZU_EX_SOFTWARE, OZU_TO_ALL, "*** Error changing to %s directory `%s'", sideName(), core_NameText(name).c_str());
    return fail();
  }
  return 0;
}

// A regular file of a walked tree: filtered and queued as a file named on
// the command line is. 0, or negative.
int putWalkedFile(const char *localPath, const char *quorPath, struct stat *st)
{
  char *l = strdup(localPath), *q = strdup(quorPath);
  if (l == nullptr || q == nullptr) {
    free(l);
    free(q);
    ozu_MallocError(long(strlen(quorPath)), "putWalkedFile", __FILE__, __LINE__);
    return -12;
  }
  // doFile takes its names from g, so the walk's pair is put there for the call and the previous
  // pair is put back afterwards; freeNames would otherwise free memory that is already gone.
  char *savedL = g.localPathName, *savedQ = g.quorPathName;
  g.localPathName = l;
  g.quorPathName = q;
  int rc = doFile(st, 0, 0, 0, 0);
  // The copies end with the call, although the transfer may still be waiting, so a job needs its
  // own copy of the names.
  free(l);
  free(q);
  g.localPathName = savedL;
  g.quorPathName = savedQ;
  return rc;
}

// Called by readLocalDir for the entries it finds. A file lands in the current storage directory
// under its last component, which is right only because subdirCallback and direndCallback move
// that directory in step with the walk. Failures of single entries are reported and passed over;
// this callback stops the walk only on an abort.
int entCallback(struct dirent64 *, struct stat64 *st, int isdir, const char *, const char *fullpath)
{
  if (g.aborted)
    return -1;
  if (isdir)
    return 0;
  const char *slash = strrchr(fullpath, '/');
  const char *name = slash ? slash + 1 : fullpath;
  char abs[4097];
  makeQUORpath_r(0, name, abs);
  struct stat use;
  // Copying by bytes relies on struct stat and struct stat64 having the same layout, as they do on
  // 64-bit Linux.
  memcpy(&use, st, sizeof use);
  if (S_ISLNK(st->st_mode)) {
    if (g.opt.links) {
      copySymlink(fullpath, abs);
      return 0;
    }
    // Without -h a link is followed: one that leads to a regular file is stored as a file, and use
    // now holds the target's size and times instead of the link's.
    if (stat(fullpath, &use) != 0) {
      ozu_StorageError(OZU_EX_STORAGE, -errno, "stat (symlink)", fullpath);
      return 0;
    }
    if (!S_ISREG(use.st_mode)) {
      // Links to directories are recreated as links, never followed.
      copySymlink(fullpath, abs);
      return 0;
    }
  }
  if (S_ISREG(use.st_mode)) {
    putWalkedFile(fullpath, abs, &use);
  } else {
    ozu_StorageError(OZU_EX_OK, 0, "not a regular file-skipped", fullpath);
  }
  return 0;
}

// Waits until the files queued so far are done before the storage working directory moves down
// into name. A failure to make or enter the directory is handed back to readLocalDir.
int subdirCallback(const char *name, const char *, struct stat64 *st)
{
  xfer_Wait(&g.batch);
  struct stat local;
  memcpy(&local, st, sizeof local);
  return makeAndEnterDir(name, &local, "subdirCallback");
}

// Undoes the step down made by subdirCallback. The parent is cut from the path as text: "/a/b"
// gives "/a", and "/a" gives "/" rather than an empty string.
void direndCallback(const char *)
{
  xfer_Wait(&g.batch);
  std::string cwd = getcwdQUOR(0);
  size_t slash = cwd.rfind('/');
  std::string parent = slash == 0 ? "/" : slash == std::string::npos ? cwd : cwd.substr(0, slash);
  if (setcwdQUOR(keyset, 0, parent.c_str(), g.localRunmode ? 0 : 1) != 0)
    ozu_Report(OZU_EX_SOFTWARE, OZU_TO_ALL, "*** Error changing back to %s directory `%s'", sideName(),
               core_NameText(parent).c_str());
}

// Stores the local directory at path, with everything below it, as the
// storage directory storagePath, or without one under its own last
// component in the storage working directory, which is the same again
// afterwards.
void putSubDir(const char *path, const char *storagePath)
{
  std::string start = getcwdQUOR(0);
  std::string local = path;
  // Trailing slashes are dropped so that the last component is not empty: "src/lib/" is stored as
  // lib.
  while (local.size() > 1 && local.back() == '/')
    local.pop_back();
  size_t slash = local.rfind('/');
  std::string name = storagePath && *storagePath ? std::string(storagePath)
                     : slash == std::string::npos ? local : local.substr(slash + 1);
  struct stat st;
  if (stat(local.c_str(), &st) != 0) {
    ozu_Report(OZU_EX_SOFTWARE, OZU_TO_ALL, "*** Error %d trying to stat local node '%s'", errno, core_NameText(local.c_str()).c_str());
    interrupted = 1;
    return;
  }
  if (makeAndEnterDir(name.c_str(), &st, nullptr) == 0)
    readLocalDir(local.c_str(), 1, entCallback, subdirCallback, direndCallback);
  xfer_Wait(&g.batch);
  // Also reached after a failed walk, which may have stopped several levels down. The change is
  // made only when the current directory differs from the one at the start.
  if (start != getcwdQUOR(0) && setcwdQUOR(keyset, 0, start.c_str(), g.localRunmode ? 0 : 1) != 0)
    ozu_Report(OZU_EX_SOFTWARE, OZU_TO_ALL, "*** Error changing back to %s directory `%s'", sideName(),
               core_NameText(start).c_str());
}

// One local file or directory and its storage path (both set in g). A
// directory of a pair keeps the storage path it was paired with.
void oneEntry(const globstruct_t *m, bool *heldDirs, bool pair)
{
  struct stat st;
  // With -h the link itself is examined, so a link to a directory takes the copySymlink branch
  // below and not the directory one.
  int rc = g.opt.links ? lstat(g.localPathName, &st) : stat(g.localPathName, &st);
  if (rc != 0) {
    if (errno == ENOENT)
      ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** no such file: %s", core_NameText(g.localPathName).c_str());
    else
      ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** error %d stat-ing local file %s", errno,
                 core_NameText(g.localPathName).c_str());
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    *heldDirs = true;
    // A wildcard match without -R is passed over in silence; only a name given outright earns the
    // warning.
    if (!m->globbed && !g.opt.recursive)
      ozu_Report(OZU_EX_OK, OZU_TO_ALL,
                 "*** Warning: `%s' is a link to a directory - ignored unless -R is specified", core_NameText(g.localPathName).c_str());
    else if (g.opt.recursive)
      heldDirNames.push_back({g.localPathName, pair ? g.quorPathName : ""});
    return;
  }
  if (g.opt.parents) {
    std::string parent = g.quorPathName;
    size_t slash = parent.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      parent.resize(slash);
      mode_t mode = keyset && keyset->curContext ? keyset->curContext->dcreateMode : 0755;
      std::vector<char> buf(parent.begin(), parent.end());
      buf.push_back('\0');
      int e = ozu_MakeAllSubdirs(buf.data(), mode);
      if (e < 0) {
        ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** error %d creating intermediate subdirs for %s", e,
                   core_NameText(g.quorPathName).c_str());
        return;
      }
    }
  }
  if (S_ISLNK(st.st_mode)) {
    copySymlink(g.localPathName, g.quorPathName);
  } else if (S_ISREG(st.st_mode)) {
    doFile(&st, 0, 0, 0, 0);
  } else if (!m->globbed) {
    ozu_Report(OZU_EX_OK, OZU_TO_ALL, "%s is a %s - skipped", core_NameText(g.localPathName).c_str(),
               typeText(st.st_mode));
  }
}

// The directories of the last word, after every transfer queued before.
void storeHeldDirs(void)
{
  std::vector<heldDir> dirs;
  // The list is emptied before any early return, so directories passed over after an interrupt are
  // not tried again for the next word.
  dirs.swap(heldDirNames);
  if (dirs.empty() || interrupted || g.aborted)
    return;
  xfer_Wait(&g.batch);
  for (const heldDir &d : dirs) {
    if (interrupted || g.aborted)
      break;
    putSubDir(d.local.c_str(), d.storage.c_str());
  }
}

// putWords stores a word's directories when it reaches the next word, which leaves those of the
// last word to the call at the end. That call is also made when putWords gives up early;
// storeHeldDirs itself checks for an interrupt.
void putNames(ozu_cmd_t *cmd)
{
  heldDirNames.clear();
  putWords(cmd);
  storeHeldDirs();
}

// Each word takes one of three ways: a pair whose local side is a stream, a pair of two names, or
// a plain name or pattern. A failed pair or glob call returns and drops the remaining words, while
// a problem with one name only moves on to the next.
void putWords(ozu_cmd_t *cmd)
{
  while (char *word = ozu_CmdNextName(cmd)) {
    storeHeldDirs();
    if (g.aborted)
      break;
    std::string local;
    int paired = ozu_CmdReadPair(cmd, &word, &local, "QUOR");
    if (paired < 0)
      return;
    bool pair = paired > 0;
    char qpath[OZU_CMD_PATHLEN];
    if (ozu_CmdStoredSide(cmd, word, qpath) < 0)
      continue;
    // A drive prefix may have made a gateway of the other kind current.
    g.localRunmode = ozu_XferLocalMode(ozu_XferConnHere());
    if (pair && (local == "-" || local[0] == '|')) {
      char abs[4097];
      makeQUORpath_r(0, qpath, abs);
      g.localPathName = strdup(local.c_str());
      g.quorPathName = strdup(abs);
      struct stat st;
      // A stream has no file to stat, so an entry is made up for it: a readable fifo modified at
      // this moment. The 1 passed to doFile marks it as a pipe, which update mode turns away with
      // a warning.
      memset(&st, 0, sizeof st);
      st.st_mode = S_IFIFO | 0400;
      st.st_mtime = time(nullptr);
      if (g.localPathName && g.quorPathName)
        doFile(&st, 1, 0, 0, 0);
      freeNames();
      continue;
    }
    if (pair) {
      int n = ozu_CmdGlob(cmd, local.c_str(), 0);
      if (n < 0)
        return;
      if (n == 0)
        continue;
      // A pair stands for a single file, so a pattern is welcome on the local side only if it
      // matches exactly one name.
      if (n > 1) {
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Ambiguous path: %s", local.c_str());
        continue;
      }
      // Copied out of globv now, as the storage-side glob below fills globv again.
      local = globv[0].name;
      int q = ozu_CmdGlob(cmd, qpath, 1);
      if (q < 0)
        return;
      if (q > 1) {
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Ambiguous path: %s", core_NameText(word).c_str());
        continue;
      }
      char abs[4097];
      // No match on the storage side is normal for a new file, and the name is then used as typed;
      // a single match replaces the pattern.
      makeQUORpath_r(0, q == 1 ? globv[0].name : qpath, abs);
      g.localPathName = strdup(local.c_str());
      g.quorPathName = strdup(abs);
      globstruct_t m;
      // A zeroed entry says "not globbed", so oneEntry reports skipped directories and special
      // files instead of passing them over.
      memset(&m, 0, sizeof m);
      bool dirs = false;
      if (g.localPathName && g.quorPathName)
        oneEntry(&m, &dirs, true);
      freeNames();
      continue;
    }
    // Plain form: the local file named by the word's last component, in
    // the local working directory, stored under the word's path.
    std::string typed = qpath;
    // For "sub/a*.c" dir becomes "sub/" and pattern "a*.c"; a local match a1.c is then stored as
    // "sub/a1.c".
    size_t slash = typed.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : typed.substr(0, slash + 1);
    std::string pattern = slash == std::string::npos ? typed : typed.substr(slash + 1);
    int n = ozu_CmdGlob(cmd, pattern.c_str(), 0);
    if (n < 0)
      return;
    bool dirs = false;
    for (int i = 0; i < n && !interrupted && !g.aborted; ++i) {
      const globstruct_t *m = &globv[i];
      // A directory from the plain form is held without a storage path, so putSubDir stores it
      // under its own last component and the typed directory part is not used.
      if (m->dir) {
        dirs = true;
        if (!m->globbed && !g.opt.recursive)
          ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** Warning: `%s' is a directory - ignored unless -R is specified",
                     core_NameText(m->name).c_str());
        else if (g.opt.recursive)
          heldDirNames.push_back({m->name, ""});
        continue;
      }
      const char *base = strrchr(m->name, '/');
      base = base ? base + 1 : m->name;
      char abs[4097];
      makeQUORpath_r(0, (dir + base).c_str(), abs);
      g.localPathName = strdup(base);
      g.quorPathName = strdup(abs);
      if (g.localPathName && g.quorPathName)
        oneEntry(m, &dirs, false);
      freeNames();
    }
  }
}

// Text beyond 255 characters is cut off by snprintf. An empty text is no error: the command goes
// on without an annotation from this option.
int takeAnnotation(putOpts *o, int, const char *arg)
{
  if (*arg == '\0') {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** warning: empty annotation string ignored\n");
  } else {
    o->annotate = true;
    snprintf(o->comment, sizeof o->comment, "%s", arg);
  }
  return 0;
}

int takeCksum(putOpts *o, int, const char *arg)
{
  return ozu_XferOnOff(&o->cksum, arg, "*** unrecognized -c argument \"%s\" - expecting \"on\" or \"off\"");
}

int takeLfm(putOpts *o, int, const char *arg)
{
  return ozu_XferOnOff(&o->lfm, arg, "*** unrecognized -F argument \"%s\" - expecting \"on\" or \"off\"");
}

int takeHashType(putOpts *o, int, const char *arg)
{
  int t = ozu_ConvertCksumType(arg);
  if (t < 0) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** unrecognized -H hash type \"%s\"\n", arg);
    return -1;
  }
  o->hashType = t;
  o->hashTypeGiven = true;
  return 0;
}

// The mode of the files the command creates, for the rest of the session.
int takeCreateMode(putOpts *, int, const char *arg)
{
  // Only permission bits are accepted: 644 is taken, while 1777 is outside the range. A bad value
  // changes nothing and does not end the command.
  int m = atooctal(arg);
  if (m >= 0 && m <= 0777) {
    if (keyset && keyset->curContext)
      keyset->curContext->fcreateMode = mode_t(m);
  } else {
    // Without a newline of its own, as it always was: no report line.
    fprintf(errFile, "*** invalid invalid file create mode value: `%s' ignored", arg);
  }
  return 0;
}

int takeDays(putOpts *o, int, const char *arg)
{
  char *end = nullptr;
  long days = strtol(arg, &end, 10);
  if (end == arg || *end != '\0' || days <= 0) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Error: invalid \"number of days\" value: %s", arg);
    return -1;
  }
  o->newer = true;
  // Days are spans of 86400 seconds counted back from now, not calendar days: -n 2 sets the limit
  // 172800 seconds ago.
  o->since = time(nullptr) - time_t(days) * 86400;
  return 0;
}

int takeTa(putOpts *o, int, const char *arg)
{
  if (strcasecmp(arg, "on") == 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_ALL,
               "*** Warning: OZU was built with OZU_TRANSFER_AGENT_SUPPORT disabled.  Ignoring \"-T\" option");
  } else if (strcasecmp(arg, "off") == 0) {
    o->noTa = true;
  } else {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** unrecognized -T argument \"%s\" - expecting \"on\" or \"off\"", arg);
    return -1;
  }
  return 0;
}

int takeVerification(putOpts *o, int, const char *arg)
{
  char *end = nullptr;
  long level = strtol(arg, &end, 10);
  if (end == arg || *end != '\0' || level < 0 || level > 3) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** unrecognized -V argument \"%s\" - level must be between 0 and 3\n",
               arg);
    return -1;
  }
  o->verification = int(level);
  return 0;
}

int takeMax(putOpts *o, int, const char *arg)
{
  ozu_XferMaxTransfers(&o->maxXfers, arg);
  return 0;
}

// The letters of a row are spellings of one option. A row names the flag it sets, the function
// that takes its argument, or both; -c and -F have both, so an explicit "off" can be told from an
// option left out.
const ozu_optdecl_t<putOpts> putRows[] = {
    {"A", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeAnnotation},
    {"Bb", nullptr, OZU_ARG_NONE, &putOpts::backup, nullptr, nullptr},
    {"c", nullptr, OZU_ARG_ONE, &putOpts::cksumGiven, nullptr, takeCksum},
    {"d", nullptr, OZU_ARG_NONE, &putOpts::remove, nullptr, nullptr},
    {"F", nullptr, OZU_ARG_ONE, &putOpts::lfmGiven, nullptr, takeLfm},
    {"H", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeHashType},
    {"h", nullptr, OZU_ARG_NONE, &putOpts::links, nullptr, nullptr},
    {"M", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeCreateMode},
    {"n", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeDays},
    {"P", nullptr, OZU_ARG_NONE, &putOpts::parents, nullptr, nullptr},
    {"p", nullptr, OZU_ARG_NONE, &putOpts::times, nullptr, nullptr},
    {"Q", nullptr, OZU_ARG_NONE, &putOpts::owner, nullptr, nullptr},
    {"q", nullptr, OZU_ARG_NONE, &putOpts::currentTime, nullptr, nullptr},
    {"Rr", nullptr, OZU_ARG_NONE, &putOpts::recursive, nullptr, nullptr},
    {"T", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeTa},
    {"t", nullptr, OZU_ARG_NONE, &putOpts::restart, nullptr, nullptr},
    {"Uu", nullptr, OZU_ARG_NONE, &putOpts::update, nullptr, nullptr},
    {"V", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeVerification},
    {"X", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeMax},
};

// The transfer flags the options give: 0 to go on, -1 when the command
// ends.
int settleOptions(putOpts *o)
{
  uint32_t f = 0;
  if (o->lfmGiven)
    f |= o->lfm ? FX_USE_LFM_IO : FX_DISABLE_LFM_IO;
  if (o->noTa)
    f |= FX_DISABLE_TA_IO;
  if (o->backup && keyset)
    keyset->backup = 1;
  // The order of these tests matters: cput implies update, update implies times, and times gives
  // the preserve flag tested right after.
  if (g.cputFlag)
    o->update = true;
  if (o->update)
    o->times = true;
  if (o->times)
    f |= FX_PRESERVE_TIME;
  if (o->currentTime)
    f |= FX_PRESERVE_TIME | FX_CURRENT_TIME;
  ozu_context_t *ctx = keyset ? keyset->curContext : nullptr;
  if (o->owner && ctx && ctx->curLogin.uid == ctx->rootUid)
    f |= FX_PRESERVE_OWNER;
  if (o->restart)
    f |= FX_RETRANSFER_REQ;
  if (o->recursive && o->restart) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Cannot specify recursion with partial file transfers");
    return -1;
  }
  // Without a hash type there is nothing to compute, so even an explicit -c on is overruled.
  if (o->hashType == 0)
    o->cksum = 0;
  if (o->cksum) {
    if (o->restart)
      ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** WARNING: Checksumming is disabled for partial file transfers");
    else
      f |= FX_CKSUM_ENABLED;
  }
  if (o->remove)
    f |= FX_DELETE_AFTER;
  g.transferFlags = f;
  if (o->maxXfers == 0)
    o->maxXfers = 20;
  return 0;
}

// Options, their flags and the keyword settings: 0 to go on, -1 when the
// command ends.
int putOptions(ozu_cmd_t *cmd)
{
  const ozu_optfaults_t faults = {OZU_BAD_WARN, OZU_BAD_SKIP, nullptr, OZU_TRACE_NONE};
  if (ozu_CmdOptions(cmd, putRows, faults, &g.opt) < 0 || settleOptions(&g.opt) < 0 ||
      ozu_CmdKeywords(cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return -1;
  // Taken last, so that the settings are read after the options and keywords above have had their
  // effect.
  ozu_XferSettingsNow(&g.settings);
  return 0;
}

// Runs one command from start to end and returns 1 on each path, also when writes are disabled or
// the options are refused. The return value therefore says nothing about success.
int saveStoreCommand(char *cc, int cclen, putKind kind)
{
  g.cputFlag = kind == PUT_CPUT;
  g.verifyflag = kind == PUT_MPUT;
  g.aborted = 0;
  actionVerb = "written";
  ozu_context_t *ctx = keyset ? keyset->curContext : nullptr;
  site_connection_t *site = ctx ? ctx->siteEntry : nullptr;
  // A site entry decides on its own, for the switch and for the message; the global settings count
  // only when there is none.
  int disabled = site ? site->disableWrites : globalDefs.disableWrites;
  const char *disabledMsg = site ? site->disableWritesMsg : globalDefs.disableWritesMsg;
  if (disabled) {
    ozu_Report(OZU_EX_UNAVAILABLE, OZU_TO_ALL, "%s\n", disabledMsg ? disabledMsg : "");
    g.verifyflag = 0;
    return 1;
  }
  bool launched = false;
  {
    ozu_cmd_t cmd(cc, cclen);
    g.localRunmode = ctx && ctx->siteInfo.server_runmode == 2;
    // The options start afresh, so nothing typed for an earlier put carries over in them. The
    // connection's checksum settings go in as defaults before parsing, where -c and -H can replace
    // them; in local run mode both start at 0.
    g.opt = putOpts();
    g.opt.maxXfers = ozu_GetMaxXfers();
    g.opt.cksum = g.localRunmode ? 0 : (ctx ? ctx->cksumEnabled : 0);
    g.opt.hashType = g.localRunmode ? 0 : (ctx ? ctx->cksumHashType : 0);
    freeNames();
    if (cmd.argc == 0) {
      writeUsage();
    } else if (putOptions(&cmd) == 0) {
      if (cmd.names.empty()) {
        missingObjectsMsg();
      } else {
        // Each command gets a new batch, and its limit, home connection and output are in place
        // before xfer_Begin is called.
        g.batch = xfer_batch_t();
        g.batch.maxActive = g.opt.maxXfers;
        g.batch.home = ozu_XferConnHere();
        g.batch.out = ozu_XferOutputNow();
        xfer_Begin(&g.batch);
        launched = true;
        putNames(&cmd);
      }
    }
    // Every transfer ends before the connection is switched back or
    // anything the command holds is released.
    if (launched)
      xfer_End(&g.batch);
    freeNames();
  }
  g.verifyflag = g.aborted = 0;
  return 1;
}

}  // namespace

// The entry points differ only in the kind they pass: cput turns on update mode, mput asks before
// a file is sent, and plain put sets neither flag, leaving update mode to -U.
int ozu_PutCommand(char *cc, int cclen) { return saveStoreCommand(cc, cclen, PUT_PLAIN); }
int ozu_CputCommand(char *cc, int cclen) { return saveStoreCommand(cc, cclen, PUT_CPUT); }
int ozu_MputCommand(char *cc, int cclen) { return saveStoreCommand(cc, cclen, PUT_MPUT); }
