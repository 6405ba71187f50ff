// The get family: get, recv, mget and cget. The handler parses options and
// keywords, expands each name (here-documents, "local : storage" pairs,
// drive prefixes, wildcards), decides per file and queues it in its size
// class; detached workers run the per-file driver.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ozu_cmdframe.h"
#include "ozu_connect.h"
#include "ozu_context.h"
#include "ozu_drive.h"
#include "core_errors.h"
#include "ozu_glob.h"
#include "ozu_heredoc.h"
#include "ozu_keyset.h"
#include "ozu_locks.h"
#include "ozu_log.h"
#include "ozu_paths.h"
#include "ozu_prompt.h"
#include "core_scopeexit.h"
#include "ozu_tokens.h"
#include "core_util.h"
#include "ozurc.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "quor_scheduler.h"
#include "ozu_misc.h"
#include "core_nametext.h"
#include "ozu_walk.h"
#include "core_util.h"
#include "ozu_threads.h"
#include "core_xfercore.h"
#include "quor_hash.h"
#include "quor_program.h"
#include "xfer_commands.h"
#include "xfer_job.h"
#include "xfer_offsets.h"
#include "xfer_options.h"

namespace {

// The commands of the family differ only in what they read and keep.
enum getKind { GET_PLAIN, GET_MGET, GET_CGET, GET_HASHCREATE, GET_HASHVERIFY };

// The options of a get, as typed; the checks after them settle the rest.
struct getOpts {
  bool autoSchedule = false;  // -A
  bool backup = false;        // -B -b
  bool purge = false;         // -C
  bool cksumGiven = false;    // -c
  // The given flags tell "off" from "not typed": -F off sets FX_DISABLE_LFM_IO in fileFlags, while
  // no -F at all sets neither of the two mover flags.
  bool lfmGiven = false;      // -F
  bool links = false;         // -h: a stored link becomes a local link
  bool keep = false;          // -k: a failed local file stays
  bool offsetFile = false;    // -L
  bool noSchedule = false;    // -N
  bool offsets = false;       // -O
  bool times = false;         // -P -p
  bool owner = false;         // -Q
  bool currentTime = false;   // -q
  bool recursive = false;     // -R -r
  bool noStage = false;       // -S
  bool taGiven = false;       // -T
  bool restart = false;       // -t
  bool update = false;        // -U -u, and cget
  int cksum = 0;              // -c on|off, else the connection's setting
  int lfm = 0;                // -F on|off
  int ta = 0;                 // -T on|off
  int maxXfers = 0;           // -X, at most the site's
  int hashType = 0;           // -H
  bool hashTypeGiven = false;
  std::vector<xfer_offset_t> pieces;  // -O and -L
};

// A file handed to the stage scheduler, taken back once it is on disk.
struct sched_struct_t {
  sched_struct_t *next;
  int state;  // 1 with the scheduler, 2 taken back and queued, 3 failed
  quor_sched_handle_t schedHandle;
  int conHandle;  // the connection the name was found on
  // 1 when this entry owns dirName. Neighbours scheduled from the same directory share the string
  // of the entry before them and hold 0 here, so it is freed once.
  int freeDirName;
  char *dirName;  // the local directory current when it was scheduled
  char *localFile;
};

// Everything one command of the family works with. The directory walk's callbacks get no context
// argument, so they find the options, the batch and the names in hand here.
struct getState {
  int localRunmode = 0;  // of the connection current for the name in hand
  // Both names are heap copies that freeNames releases and sets to null. Each new file replaces
  // them, so anything kept longer needs its own copy.
  char *quorPathName = nullptr;
  char *localPathName = nullptr;
  getOpts opt;
  xfer_settings_t settings;
  xfer_batch_t batch;
  // Ends the command early without an interrupt: set by answer 3 to the prompt, or by a partial
  // transfer that meets a directory. The names loop and the walk callbacks test it.
  int aborted = 0;
  int verifyflag = 0;
  int cgetflag = 0;
  int optimized_scheduling = 0;
  // The walk's local directory below the command's start ("" at the start),
  // and the start's own name ("" when it cannot be named).
  std::string currentLocalDir;
  std::string startLocalDir;
  sched_struct_t *schedList = nullptr, *schedListTail = nullptr;
  // Counts the files still awaited from the scheduler, not the entries in the list: takeBack
  // lowers it but leaves the entry linked until freeSchedQueueEntries.
  int schedListCount = 0;
  int hashCreate = 0, hashVerify = 0;
  bool inTree = false;  // the names come from a walk: no local link is followed
  // The local links this command made: a later name that meets one (a
  // stored file of the same name) replaces it and never writes through it.
  std::set<std::pair<dev_t, ino_t>> madeLinks;
  ozu_context_t *schedCtx = nullptr;  // the connection the scheduler was started on
};
// The single instance, used by one command at a time; getCommand sets the fields up again at each
// start.
getState g;

void readUsage(void)
{
  const char *a = verbAbbreviation ? verbAbbreviation : "g";
  const char *full = verb ? verb : "get";
  // The part of the verb after its abbreviation, shown in brackets: "g" and "get" print as
  // "g[et]". An abbreviation longer than the verb leaves it empty.
  const char *rest = strlen(full) >= strlen(a) ? full + strlen(a) : "";
  fprintf(listF,
          "Usage: %s[%s] [-A] [-B | -b] [-C] [-c on|off] [-F on|off] [-h] [-N] [-o] \n"
          "       [-P | -p] [-R | -r] [-S] [-T on|off ][-U | -u] path ... [<<MARKER]\n",
          a, rest);
  fprintf(listF,
          "  or\n    %s[%s] [-A] [-B | -b] [-C] [-c on|off] [-F on|off] [-h] [-N] [-L ofs path] [-o]\n"
          "    [-O srcofs:sinkofs:length] [-P | -p] [-Q] [-S] [-T on|off] [-t] [-U | -u] [path ...] [<<MARKER]\n",
          a, rest);
  fputs("  -A       : automatic scheduling of tape retrievals on, also when the global\n"
        "             setting is off\n"
        "  -B | -b  : backup on: an existing local file is first renamed to its name\n"
        "             with a trailing \"~\" (This option may not be used with -L,-t, or -O)\n"
        "  -C       : purge the stored file from the disk cache after a successful get\n"
        "  -c on|off: verify the checksum stored with the file (on) or not (off)\n"
        "  -F on|off: use the local file mover when possible (on) or never (off)\n"
        "  -h       : copy a stored symbolic link as a local symbolic link\n"
        "  -L       : read partial-transfer offsets from a file\n"
        "  -N       : automatic scheduling off\n"
        "  -O       : one partial transfer: source offset, sink offset and length;\n"
        "             offsets may carry size suffixes (k, m, g, t; any case)\n"
        "  -P | -p  : give the local file the stored file's access and modification times\n"
        "  -Q       : give the local file the stored file's owner and group (root only)\n"
        "  -S       : open the stored file without staging it\n"
        "  -T on|off: use the transfer agent (on) or never (off)\n"
        "  -t       : restart: continue the local file from its size; the same as -O\n"
        "             with the local file's size as source and sink offset and length 0\n"
        "  -U | -u  : update: retrieve only files newer than the local copy\n"
        "  -R | -r  : retrieve directories recursively\n"
        "  MARKER   : read the names from the following lines, up to a line holding\n"
        "             only MARKER (a here-document: get <<END)\n",
        listF);
}

void hashUsage(void)
{
  const char *a = verbAbbreviation ? verbAbbreviation : "hashcr";
  const char *full = verb ? verb : "hashcreate";
  const char *rest = strlen(full) >= strlen(a) ? full + strlen(a) : "";
  fprintf(listF, "Usage: %s[%s] [-A] [-C] [-F on|off] [-H type] [-h] [-N]\n       [-R] [-S] [-T on|off ] path ... [<<MARKER]\n",
          a, rest);
  fputs(" NOTE: the local : quor path syntax is not used for this command. All pathnames are \n"
        "       QUOR filename. \n"
        "  -A       : automatic scheduling of tape retrievals on\n"
        "  -C       : purge the stored file from the disk cache afterwards\n"
        "  -F on|off: use the local file mover when possible (on) or never (off)\n",
        listF);
  if (g.hashCreate)
    fputs("  -H type  : checksum type: none, sha1, sha224, sha256, sha384, sha512, md5,\n"
          "             crc32 or adler32\n",
          listF);
  fputs("  -h       : follow no symbolic link\n"
        "  -N       : automatic scheduling off\n"
        "  -R       : walk directories recursively\n"
        "  -S       : open the stored file without staging it\n"
        "  -T on|off: use the transfer agent (on) or never (off)\n"
        "  -t       : not yet supported\n"
        "  MARKER   : read the names from the following lines, up to a line holding\n"
        "             only MARKER (a here-document)\n",
        listF);
}

void freeNames(void);
bool digestMode(void);

bool isPipeName(const char *name) { return strcmp(name, "-") == 0 || name[0] == '|'; }

// The update, pipe and prompting rule for a source of that last write:
// 1 get, 0 skip.
int shouldGetFile(int64_t lastWriteTime)
{
  bool update = g.opt.update;
  // A pipe has no modification time to compare with, so an update cannot be decided and the file
  // is skipped.
  if (update && isPipeName(g.localPathName)) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING,
               "*** WARNING: cget (or get -U) is disabled for piped output files. \n Will not read input file %s\n",
               core_NameText(g.quorPathName).c_str());
    return 0;
  }
  if (update) {
    struct stat st;
    if (stat(g.localPathName, &st) == 0) {
      // Equal times count as up to date: a local file of time 1000 is skipped for a source of 1000
      // and fetched for 1001. With -t the times are not compared, as a partly fetched file may
      // well be newer than its source.
      if (!g.opt.restart && int64_t(st.st_mtime) >= lastWriteTime)
        return 0;
    } else if (errno != ENOENT) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Error %d trying to stat local file %s\n", errno,
                 core_NameText(g.localPathName).c_str());
    }
  }
  // Answer 0 takes this file; 1 and -1 take it and stop asking for the rest of the command; 2
  // skips it; 3 skips it and ends the command. The question comes after the update test, so files
  // that are up to date are not asked about.
  if (g.verifyflag) {
    switch (ozu_GetYesNo("mget", g.quorPathName)) {
    case 0:
      break;
    case 1:
    case -1:
      g.verifyflag = 0;
      break;
    case 2:
      return 0;
    case 3:
      g.aborted++;
      return 0;
    }
  }
  return 1;
}

// Turns the typed options into the FX_ bits of a job. An option that was not typed leaves its bit
// clear, and -Q is dropped silently for a user other than root.
uint32_t fileFlags(void)
{
  const getOpts &o = g.opt;
  uint32_t f = 0;
  if (o.lfmGiven)
    f |= o.lfm ? FX_USE_LFM_IO : FX_DISABLE_LFM_IO;
  if (o.taGiven)
    f |= o.ta ? FX_USE_TA_IO : FX_DISABLE_TA_IO;
  if (o.purge)
    f |= FX_PURGE_CACHE;
  if (o.times)
    f |= FX_PRESERVE_TIME;
  // -q needs both bits, so it has the effect of -p as well, even when -p was not typed.
  if (o.currentTime)
    f |= FX_PRESERVE_TIME | FX_CURRENT_TIME;
  if (o.owner && getuid() == 0)
    f |= FX_PRESERVE_OWNER;
  if (o.noStage)
    f |= FX_OPEN_NOSTAGE;
  if (o.restart)
    f |= FX_RETRANSFER_REQ;
  // A restart continues from what the local file already holds, so a failure must not remove it;
  // -k asks for the same without a restart.
  if (o.restart || o.keep)
    f |= FX_KEEP_ON_ERROR;
  if (g.hashCreate)
    f |= FX_CKSUM_ENABLED | FX_CKSUM_CREATE_OP;
  if (g.hashVerify)
    f |= FX_CKSUM_ENABLED | FX_CKSUM_VERIFY_OP;
  return f;
}

// Queues the file named by the names in g, found on conn: 0, or -1 when no
// worker could be started.
// The local name is a link this command made.
bool madeByThisCommand(const char *localPath)
{
  struct stat st;
  // Compares device and inode rather than names, so the link is recognised however the path is
  // spelled. lstat looks at the link itself; stat would compare the file it points to.
  return !g.madeLinks.empty() && localPath != nullptr && lstat(localPath, &st) == 0 && S_ISLNK(st.st_mode) &&
         g.madeLinks.count({st.st_dev, st.st_ino}) != 0;
}

// Builds a job from the names in g and submits it to the batch. Only a failed submit gives -1; a
// file skipped by the checks, or one whose attributes cannot be read, gives 0 so that the caller
// goes on with the next. With skipChecks set, the update and prompt rules are not applied again.
int getFile(const xfer_conn_t &conn, int64_t lastWriteTime, int skipChecks)
{
  if (!skipChecks && !shouldGetFile(lastWriteTime))
    return 0;
  if (isPipeName(g.localPathName))
    for (const xfer_offset_t &p : g.opt.pieces)
      if (p.sinkOffset != 0) {
        ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** Warning: cannot seek within piped file for partial xfer");
        break;
      }
  const char *path = g.quorPathName;
  xfer_job_t job;
  job.op = XFER_GET;
  job.conn = conn;
  {
    // Holds the connection for the attribute call alone; the block ends before the submit. When it
    // cannot be held, rc becomes -5000 and is reported like any storage error.
    xfer_conn_hold on(conn.handle);
    int rc;
    if (ozu_XferLocalMode(conn)) {
      static_assert(sizeof(struct stat) == sizeof(struct stat64), "one stat layout");
      rc = on.ok ? ozugw_LfxStat(path, reinterpret_cast<struct stat64 *>(&job.remoteStat)) : -5000;
      job.haveRemoteStat = 1;
    } else {
      rc = on.ok ? ozu_EioRetry([&] { return quor_FileGetXAttributes(path, 2, 0, &job.attrs); }) : -5000;
      if (rc >= 0) {
        const core_core_output_t here = {debug, listF, ozu_LockListingFile, ozu_UnlockListingFile};
        ozu_FreeXAttrsPVList(&job.attrs, &here);
      }
      job.haveAttrs = 1;
    }
    if (rc < 0) {
      ozu_StorageError(OZU_EX_SOFTWARE, rc, verb, path);
      return 0;
    }
  }
  job.quorPath = g.quorPathName;
  job.localPath = g.localPathName;
  job.flags = fileFlags();
  // Names from a walk come from a stored listing, which may hold a link and a file of the same
  // name. Without this mark the file's data could be written through the link to a place outside
  // the tree.
  job.localNoFollow = g.inTree || madeByThisCommand(g.localPathName);
  job.pieces = g.opt.pieces;
  // Options that settle the digest settle it for every file; otherwise
  // each file's own connection decides.
  const getOpts &o = g.opt;
  // Restart and pieces count as settled because settleOptions has already turned their checksum
  // off. Unsettled, -1 is passed in place of o.cksum: a drive prefix may have led to a connection
  // with another setting than the one the command began on.
  bool settled = o.cksumGiven || o.restart || !o.pieces.empty() || digestMode();
  job.cksum = ozu_XferDigestOn(conn, settled ? o.cksum : -1);
  job.hashType = ozu_XferHashTypeOf(conn, o.hashTypeGiven ? o.hashType : -1);
  job.settings = g.settings;
  job.out = ozu_XferOutputNow();
  if (xfer_Submit(&g.batch, &job) < 0) {
    ozu_Report(OZU_EX_NOMEM, OZU_TO_ALL, "***%s: (internal) thread create error: local file '%s'\n", "getFile",
               core_NameText(g.localPathName).c_str());
    // Makes the loops over matches, directories and scheduled files stop, since the next file
    // would most likely fail in the same way.
    interrupted = 1;
    return -1;
  }
  return 0;
}

// Recreates a stored (or remote) symbolic link as a local one: 0, or -1.
int copySymlink(const char *storagePath, const char *localPath)
{
  const char *me = "copySymlink";
  while (*localPath == ' ' || *localPath == '\t')
    ++localPath;
  if (strcmp(localPath, "-") == 0 || localPath[0] == '|') {
    ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** %s is a symlink - cannot copy to local piped file",
               core_NameText(storagePath).c_str());
    return -1;
  }
  char text[1025];
  int n;
  // A remote that is no storage server answers through the gateway's readlink; a storage server is
  // asked through the library, with the EIO retry.
  if (g.localRunmode)
    n = ozugw_LfxReadlink(storagePath, text, sizeof text);
  else
    n = ozu_EioRetry([&] { return quor_Readlink(storagePath, text, sizeof text); });
  if (n < 0) {
    ozu_StorageError(OZU_EX_STORAGE, n, g.localRunmode ? "readlink" : "quor_Readlink", storagePath);
    return -1;
  }
  // The link text comes without a terminator. A text filling all 1025 bytes loses its last one, as
  // the index is held at 1024.
  text[std::min<size_t>(size_t(n), sizeof text - 1)] = '\0';
  struct stat st;
  // Settles what stands at the local name. Nothing there: go on. A link: removed, or renamed when
  // backup is on. A regular file: renamed with backup on, else refused. Anything else, such as a
  // directory, is refused. symlink itself fails on an existing name, so the place must be free by
  // then.
  if (lstat(localPath, &st) != 0) {
    if (errno != ENOENT) {
      ozu_StorageError(OZU_EX_USAGE, -errno, "lstat", localPath);
      return -1;
    }
  } else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** [%s] %s exists - cannot create symlink", me,
               core_NameText(localPath).c_str());
    return -1;
  } else if (S_ISLNK(st.st_mode) && !(keyset && keyset->backup)) {
    if (unlink(localPath) != 0) {
      ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** [%s] Unable to remove existing symlink %s (error %d)", me,
                 core_NameText(localPath).c_str(), errno);
      return -1;
    }
  } else if (!(keyset && keyset->backup)) {
    ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** [%s] local file %s exists and backup=off,cannot create symlink",
               me, core_NameText(localPath).c_str());
    return -1;
  } else {
    // The rename replaces an older "~" file without asking.
    std::string backup = std::string(localPath) + "~";
    if (rename(localPath, backup.c_str()) != 0) {
      ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** [%s] error %d renaming %s; cannot create symlink", me, errno,
                 core_NameText(localPath).c_str());
      return -1;
    }
  }
  if (symlink(text, localPath) != 0) {
    ozu_StorageError(OZU_EX_USAGE, -errno, "symlink", localPath);
    return -1;
  }
  // Remembers the new link by its identity, so that getFile can tell it from a link the user had
  // before the command.
  if (lstat(localPath, &st) == 0)
    g.madeLinks.insert({st.st_dev, st.st_ino});
  return 0;
}

// ---- scheduled retrieval ----

int addQueuedRead(const char *localDir, const char *localFile, const quor_sched_handle_t *handle, int conHandle)
{
  auto *e = static_cast<sched_struct_t *>(calloc(1, sizeof(sched_struct_t)));
  if (e == nullptr) {
    ozu_MallocError(long(sizeof(sched_struct_t)), "addQueuedRead", __FILE__, __LINE__);
    return -12;
  }
  e->state = 1;
  e->schedHandle = *handle;
  e->conHandle = conHandle;
  // Files of one directory arrive one after another, so comparing with the tail alone finds most
  // repeats. In a directory of 1000 files the first entry owns the string and the other 999 point
  // to it.
  if (g.schedListTail != nullptr && g.schedListTail->dirName != nullptr &&
      strcmp(g.schedListTail->dirName, localDir) == 0) {
    e->dirName = g.schedListTail->dirName;
    e->freeDirName = 0;
  } else {
    e->dirName = strdup(localDir);
    e->freeDirName = 1;
  }
  e->localFile = strdup(localFile);
  // On failure the entry is not yet linked, so it can be freed here; a directory name borrowed
  // from the tail must stay.
  if (e->dirName == nullptr || e->localFile == nullptr) {
    ozu_MallocError(long(strlen(localFile)), "addQueuedRead", __FILE__, __LINE__);
    if (e->freeDirName)
      free(e->dirName);
    free(e->localFile);
    free(e);
    return -12;
  }
  if (g.schedListTail != nullptr)
    g.schedListTail->next = e;
  else
    g.schedList = e;
  g.schedListTail = e;
  g.schedListCount++;
  return 0;
}

// Finds the entry by its handle, since two entries may name the same stored file with different
// local names.
sched_struct_t *lookupSchedEntry(const quor_sched_handle_t *handle)
{
  for (sched_struct_t *e = g.schedList; e != nullptr; e = e->next)
    if (quorex_CompareSchedHandles(&e->schedHandle, handle) == 0)
      return e;
  return nullptr;
}

// Frees from the head on. An entry's shared dirName may already be gone by the time it is reached,
// so it must not be read here, only skipped by way of freeDirName.
void freeSchedQueueEntries(void)
{
  while (g.schedList != nullptr) {
    sched_struct_t *e = g.schedList;
    g.schedList = e->next;
    if (e->freeDirName)
      free(e->dirName);
    free(e->localFile);
    free(e);
  }
  g.schedListTail = nullptr;
  g.schedListCount = 0;
}

// Hands one file to the scheduler instead of queueing it.
int scheduleFile(int64_t lastWriteTime)
{
  // The update and prompt rules run now, while the local directory of the walk is still current.
  // takeBack therefore calls getFile with skipChecks set.
  if (!shouldGetFile(lastWriteTime)) {
    if (debug >= 2)
      fprintf(errFile, "/debug/[%s] shouldGetFile returned FALSE for [%s] - skipped\n", "ozu_GetCommand",
              g.quorPathName);
    return 0;
  }
  quor_sched_handle_t h;
  memset(&h, 0, sizeof h);
  // The scheduler queues the file on the connection its name was found
  // on, the current one; the take-back retrieves it there.
  int rc = quorex_SchedAddFile(g.quorPathName, nullptr, nullptr, &h, nullptr, nullptr);
  // Stored with the directory relative to the command's start, because by the time the file is
  // staged the walk has left that directory.
  if (rc == 0)
    rc = addQueuedRead(g.currentLocalDir.c_str(), g.localPathName, &h, ozu_XferConnHere().handle);
  // The result -21 is passed on without a message; the walk's callback treats it as a file to step
  // over.
  if (rc < 0 && rc != -21)
    ozu_StorageError(OZU_EX_SOFTWARE, rc, core_NameText(g.quorPathName).c_str(), "Error scheduling file");
  return rc;
}

// The retrieval step of a file found by name or by a walk.
int retrieveOne(int64_t lastWriteTime, uint64_t length)
{
  // An empty file has no data to stage, so it skips the scheduler and goes straight to a worker.
  if (g.optimized_scheduling && length > 0)
    return scheduleFile(lastWriteTime);
  getFile(ozu_XferConnHere(), lastWriteTime, 0);
  return 0;
}

// Takes back one file the scheduler has ready; false ends the loop as fatal.
bool takeBack(const char *path, const quor_sched_handle_t *handle)
{
  // Lowered before the lookup, also for a file that is not in the list: the loop in
  // scheduledRetrieval runs on this count and would otherwise wait for one file too many.
  g.schedListCount--;
  sched_struct_t *e = lookupSchedEntry(handle);
  if (e == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
               "*** Warning: auto-scheduled QUOR file [%s] not found in local queue\n",
               core_NameText(path).c_str());
    return true;
  }
  // Taken back in the command's start directory: a name relative to it
  // always finds the file's directory; the full name is shown when the
  // start can be named and the name is not too long to use.
  std::string local;
  if (e->localFile[0] == '/' || e->localFile[0] == '|' || strcmp(e->localFile, "-") == 0)
    local = e->localFile;
  else
    local = (e->dirName[0] ? std::string(e->dirName) + "/" : std::string()) + e->localFile;
  // With start "/home/u", directory "a/b" and file "f" the name becomes "/home/u/a/b/f". It stays
  // "a/b/f" when the start has no name or the sum would reach PATH_MAX. Pipe names are left as
  // they are.
  if (local[0] != '/' && local[0] != '|' && local != "-" && !g.startLocalDir.empty() &&
      g.startLocalDir.size() + 1 + local.size() < PATH_MAX)
    local = (g.startLocalDir == "/" ? "" : g.startLocalDir) + "/" + local;
  g.quorPathName = strdup(path);
  g.localPathName = strdup(local.c_str());
  if (g.quorPathName == nullptr || g.localPathName == nullptr) {
    ozu_MallocError(long(local.size()), "ozu_GetCommand", __FILE__, __LINE__);
    freeNames();
    return false;
  }
  // Taken back on the connection its name was found on, whatever is
  // current now.
  const xfer_conn_t conn = ozu_XferConnOf(e->conHandle);
  quor_fileattr_t attrs;
  const char *qp = g.quorPathName;
  int rc;
  {
    xfer_conn_hold on(conn.handle);
    // The file is looked up again because it may have been removed or replaced while it waited.
    // The fresh attributes also supply the time passed to getFile.
    rc = on.ok ? ozu_EioRetry([&] { return quor_FileGetAttributes(qp, &attrs); }) : -5000;
  }
  if (rc == -2) {
    ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** file disappeared while being staged: %s", core_NameText(qp).c_str());
    e->state = 3;
  } else if (rc < 0) {
    ozu_StorageError(OZU_EX_STORAGE, rc, verb, qp);
    e->state = 3;
  } else if (attrs.Attrs.Type == 129 || attrs.Attrs.Type == 131) {
    // Scheduled by a walk when it has a directory of the walk.
    g.inTree = e->dirName[0] != '\0';
    e->state = getFile(conn, int64_t(attrs.Attrs.TimeLastWritten), 1) == 0 ? 2 : 3;
    g.inTree = false;
  } else {
    ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL,
               "*** HEY: QUOR file %s was replaced with a non-file object during scheduling pass - skipped",
               core_NameText(qp).c_str());
    e->state = 3;
  }
  freeNames();
  return true;
}

// Runs once all names are known: sorts the queue, starts background staging and submits each file
// as it becomes ready. Normally the scheduler says which file is next; once it reports an error or
// an empty queue, the recovery path takes the remaining files from our own list. The loop ends
// when none is awaited, on an interrupt or on a fatal error.
void scheduledRetrieval(void)
{
  if (!quietFlag)
    ozu_ConsoleMessage("Scheduler: sorting file list");
  if (debug >= 1)
    fprintf(errFile, "/debug/[%s] sorting stage queue(s)\n", "ozu_GetCommand");
  quorex_SchedSortQueue();
  if (debug >= 5)
    quorex_SchedDumpQueue(0);
  if (!quietFlag)
    ozu_ConsoleMessage("Scheduler: retrieving file(s)");
  ozu_context_t *ctx = g.schedCtx;
  int flags = ctx ? int(ctx->siteInfo.bg_stage_flags) : 0;
  if (debug >= 1)
    flags |= 0x2;
  int maxVVs = ctx ? int(ctx->siteInfo.max_bg_vvs) : 0;
  // A site value of 0, or no connection at all, gives 15. Negative values do not get this far, as
  // retrieveNames turns scheduling off for them.
  int maxStages = ctx && ctx->siteInfo.max_bg_stages > 0 ? int(ctx->siteInfo.max_bg_stages) : 15;
  quorex_SchedInitBGStage(flags, maxStages, maxVVs, nullptr, debug >= 1 ? errFile : nullptr, nullptr, nullptr);
  bool recovery = false, fatal = false;
  while (!fatal && g.schedListCount > 0 && !interrupted) {
    char *path = nullptr;
    quor_sched_handle_t h;
    memset(&h, 0, sizeof h);
    if (!recovery) {
      int rc = quorex_GetNextStagedFile(&path, &h);
      if (debug >= 1)
        fprintf(errFile, "/debug/[%s] quorex_GetNextStagedFile returned %d [%s]\n", "ozu_GetCommand", rc,
                path ? path : "NULL");
      if (rc == 0) {
        fatal = !takeBack(path, &h);
      } else if (rc == -11) {
        ozu_ThreadSleep(2, 0);
      } else if (rc == -2) {
        ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                   "*** OZU[%s]: scheduler queue is empty, but we still have %d entries!\n",
                   "ozu_GetCommand", g.schedListCount);
        recovery = true;
      } else {
        ozu_StorageError(OZU_EX_SOFTWARE, rc, "quorex_GetNextStagedFile", "get next stage file");
        recovery = true;
      }
    } else {
      sched_struct_t *e = g.schedList;
      // State 1 marks the entries still with the scheduler. takeBack moves an entry it finds to 2
      // or 3, so each pass of the recovery picks a new one and the loop comes to an end.
      while (e != nullptr && e->state != 1)
        e = e->next;
      // Count and list disagree, so the count is set to 0 to leave the loop instead of searching
      // again and again.
      if (e == nullptr) {
        ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                   "*** Internal error: stage-waiting count=%d, but no available queued entries!\n",
                   g.schedListCount);
        g.schedListCount = 0;
      } else {
        int status = -2;
        h = e->schedHandle;
        int rc = quorex_SchedQueryFileStatus(&h, &status, &path);
        if (rc >= 0 && status >= 0 && path != nullptr) {
          fatal = !takeBack(path, &h);
        } else {
          ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
                     "*** Internal fatal error: cannot locate stage pathname for file!\n");
          g.schedListCount = 0;
          fatal = true;
        }
      }
    }
    // Each pass has its own path, which takeBack copies before use. It may still be null here,
    // which free accepts.
    free(path);
  }
  if (!quietFlag)
    ozu_ConsoleMessage("cleaning up scheduler queue");
  quorex_SchedFreeQueue();
}

// ---- recursive retrieval ----

bool digestMode(void) { return g.hashCreate || g.hashVerify; }

// Makes (or takes as it is) a local directory for a stored one: 0, or -1
// after a report. *made tells whether it is new. A symbolic link where the
// directory goes is replaced by the directory: one fetched earlier, or made
// by this walk from a listing that names the entry twice, never carries
// the tree elsewhere.
int makeLocalDir(const char *name, const char *who, bool *made)
{
  ozu_context_t *ctx = keyset ? keyset->curContext : nullptr;
  // The owner bits are always added: the walk has to enter the directory and create files in it,
  // even when the creation mode would forbid that.
  mode_t mode = (ctx ? ctx->dcreateMode : 0755) | 0700;
  *made = false;
  int rc = mkdir(name, mode);
  struct stat st;
  if (rc != 0 && errno == EEXIST && lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
    rc = unlink(name);
    if (rc == 0)
      rc = mkdir(name, mode);
  }
  if (rc == 0) {
    *made = true;
    return 0;
  }
  // Something already stands there and is taken as it is, with *made false so that its owner and
  // mode stay untouched. If it is no directory, enterLocalDir fails on it next.
  if (errno == EEXIST)
    return 0;
  if (who != nullptr)
    ozu_Report(OZU_EX_SOFTWARE, OZU_TO_ALL, "***%s: Error %d creating local directory `%s'", who, errno,
               core_NameText(name).c_str());
  else
    ozu_Report(OZU_EX_SOFTWARE, OZU_TO_ALL, "*** Error %d creating local directory `%s'", errno,
               core_NameText(name).c_str());
  return -1;
}

// Failures here are warnings and the walk goes on. The mode keeps the owner's rwx bits, so a
// stored 0555 becomes 0755 locally and files can still be created in it.
void setDirOwner(const char *name, mode_t mode, uint32_t uid, uint32_t gid, const char *side)
{
  if (chmod(name, mode | 0700) != 0)
    ozu_Report(OZU_EX_SOFTWARE, OZU_TO_ALL,
               "*** WARNING: Error %d trying to change perms for local subdir %s to %s value: 0%o\n", errno,
               core_NameText(name).c_str(), side, unsigned(mode | 0700));
  if (chown(name, uid, gid) != 0)
    ozu_Report(
        OZU_EX_SOFTWARE, OZU_TO_ALL,
        "*** WARNING: Error %d trying to change owner/group of local subdir %s to QUOR values: uid=%u gid=%u\n",
        errno, core_NameText(name).c_str(), uid, gid);
}

bool setOwner(void) { return g.opt.owner && geteuid() == 0; }

// The local directory of the command's start, "" when it cannot be
// named (deeper than a path can say): names then stay relative to it.
std::string cwdNow(void)
{
  char *cwd = ozu_GetCwd();
  std::string dir = cwd ? cwd : "";
  free(cwd);
  return dir;
}

// The walk's way back: a descriptor of each directory it left for a
// subdirectory, so that it returns to that very directory however long
// its name (a name rebuilt from the working directory can be cut, or
// unknown, and then points elsewhere).
std::vector<int> dirStack;

// Enters the local subdirectory name: true, or false after its message.
// A symbolic link is never entered (ELOOP), whatever replaced the
// directory since it was made.
bool enterLocalDir(const char *name)
{
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The directory is opened first and entered through its descriptor, so what was checked is what
  // is entered, even if the name is replaced in between. O_PATH asks for no read permission on it.
  int there = here < 0 ? -1 : open(name, O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (there < 0 || fchdir(there) != 0) {
    ozu_Report(OZU_EX_SOFTWARE, OZU_TO_ALL, "*** Error %d changing to local directory `%s'", errno,
               core_NameText(name).c_str());
    if (here >= 0)
      close(here);
    if (there >= 0)
      close(there);
    return false;
  }
  close(there);
  // The descriptor of the directory being left stays open until leaveLocalDir closes it, so a walk
  // holds one for each level it is deep.
  dirStack.push_back(here);
  // Grows together with dirStack: entering "a" and then "b" gives "a/b". addQueuedRead stores this
  // text with each scheduled file.
  g.currentLocalDir += (g.currentLocalDir.empty() ? "" : "/") + std::string(name);
  return true;
}

// Goes back to the directory left last.
void leaveLocalDir(void)
{
  if (dirStack.empty())
    return;
  int back = dirStack.back();
  dirStack.pop_back();
  size_t slash = g.currentLocalDir.rfind('/');
  // Takes the last component off: "a/b" becomes "a", and "a" becomes the empty string for the
  // start directory.
  std::string parent = slash == std::string::npos ? std::string() : g.currentLocalDir.substr(0, slash);
  if (fchdir(back) != 0) {
    int e = errno;
    perror("chdir");
    ozu_Report(OZU_EX_SOFTWARE, OZU_TO_ALL, "*** Error %d changing back to local directory `%s'", e,
               parent.empty() ? "." : core_NameText(parent).c_str());
  }
  close(back);
  g.currentLocalDir = parent;
}

// The local name is the last component alone, since the walk has made the matching local directory
// current: "/x/y/f" gives "f". The digest commands change no directory and use their sink name
// instead.
void setNamesFromWalk(const char *fullpath)
{
  freeNames();
  const char *slash = strrchr(fullpath, '/');
  g.quorPathName = strdup(fullpath);
  g.localPathName = strdup(digestMode() ? OZU_DIGEST_SINK : slash ? slash + 1 : fullpath);
}

// Called for each entry of a walk. Directories are left to quor_SubdirCallback, which has to make
// and enter them. An entry that cannot be fetched as a file is skipped with 0, so one odd object
// does not end the walk.
int quor_EntCallback(ns_DirEntry_t *entry, int isdir, const char *, const char *fullpath)
{
  if (g.aborted)
    return -1;
  if (isdir)
    return 0;
  setNamesFromWalk(fullpath);
  if (g.quorPathName == nullptr || g.localPathName == nullptr)
    return 0;
  unsigned type = entry->Attrs.Type;
  int64_t when = int64_t(entry->Attrs.TimeLastWritten);
  uint64_t size = entry->Attrs.DataLength;
  if (type == 130) {
    // With -h the link itself is copied and its target is not looked at. The digest commands copy
    // nothing and pass over it.
    if (g.opt.links) {
      if (!digestMode())
        copySymlink(g.quorPathName, g.localPathName);
      return 0;
    }
    quor_stat_t st;
    const char *qp = g.quorPathName;
    int rc = ozu_EioRetry([&] { return quor_Stat(qp, &st); });
    // A link to no file at all is part of the tree as a link, as one to a
    // directory is.
    if (rc == -2 || (rc == 0 && !S_ISREG(st.st_mode))) {
      if (!digestMode())
        copySymlink(g.quorPathName, g.localPathName);
      return 0;
    }
    if (rc == 0) {
      // What is fetched is the file the link names.
      when = int64_t(st.quor_st_mtime);
      size = st.st_size;
    }
  } else if (type != 129 && type != 131) {
    return 0;
  }
  if (g.optimized_scheduling && size > 0) {
    int rc = scheduleFile(when);
    // Other failures from the scheduler are returned to the walk.
    return rc == -21 ? 0 : rc;
  }
  getFile(ozu_XferConnHere(), when, 0);
  return 0;
}

int remote_EntCallback(struct stat64 *st, int isdir, const char *, const char *fullpath)
{
  if (g.aborted)
    return -1;
  if (isdir)
    return 0;
  setNamesFromWalk(fullpath);
  if (g.quorPathName == nullptr || g.localPathName == nullptr)
    return 0;
  // Starts as the listing's own attributes and is replaced by the target's for a link. If the
  // target cannot be read it is still the link's, and the regular-file test below drops the entry.
  struct stat64 use = *st;
  if (S_ISLNK(st->st_mode)) {
    if (g.opt.links) {
      copySymlink(g.quorPathName, g.localPathName);
      return 0;
    }
    struct stat64 target;
    int rc = ozugw_LfxStat(g.quorPathName, &target);
    if (rc == -2 || (rc == 0 && !S_ISREG(target.st_mode))) {
      copySymlink(g.quorPathName, g.localPathName);
      return 0;
    }
    if (rc == 0)
      use = target;
  }
  if (!S_ISREG(use.st_mode))
    return 0;
  getFile(ozu_XferConnHere(), int64_t(use.st_mtime), 0);
  return 0;
}

int quor_SubdirCallback(const char *name, const char *fullPath, ns_DirEntry_t *entry)
{
  if (g.optimized_scheduling && !quietFlag) {
    char line[4200];
    snprintf(line, sizeof line, "Scheduler: scanning %s", core_NameText(fullPath).c_str());
    ozu_ConsoleMessage(line);
  }
  // Queued jobs carry local names relative to the working directory, which belongs to the whole
  // process. They must end before enterLocalDir changes it, or files would land in the wrong
  // directory. dirEndCallback waits for the same reason.
  xfer_Wait(&g.batch);
  if (!digestMode()) {
    bool made;
    if (makeLocalDir(name, nullptr, &made) < 0)
      return -1;
    // Only a directory made by this walk gets the stored owner and mode; one that was there before
    // keeps its own.
    if (made && setOwner()) {
      int mode = 0;
      ozu_NsPermsToMode_t(&entry->Attrs, &mode, nullptr, nullptr, nullptr);
      setDirOwner(name, mode_t(mode), entry->Attrs.UID, entry->Attrs.GID, "QUOR");
    }
    if (!enterLocalDir(name))
      return -1;
  }
  return 0;
}

int remote_SubdirCallback(const char *name, const char *, struct stat64 *st)
{
  xfer_Wait(&g.batch);
  bool made;
  if (makeLocalDir(name, "remote_SubdirCallback", &made) < 0)
    return -1;
  if (made && setOwner())
    setDirOwner(name, mode_t(st->st_mode & 07777), uint32_t(st->st_uid), uint32_t(st->st_gid), "Remote");
  return enterLocalDir(name) ? 0 : -1;
}

void dirEndCallback(const char *)
{
  xfer_Wait(&g.batch);
  if (digestMode())
    return;
  leaveLocalDir();
}

// Fetches one directory tree: makes the top directory locally, enters it and walks the stored
// side, whose callbacks do the same for each level below. The digest commands walk without
// touching local directories. The caller has waited for earlier jobs, since the working directory
// changes here.
void getSubDir(const char *path, uint32_t dirUid, uint32_t dirGid)
{
  const size_t depth = dirStack.size();
  // Runs on every return, also when the walk breaks off several levels down. If it began at depth
  // 0 and stopped at 3, three calls bring the working directory back to where the next tree has to
  // start.
  core_ScopeExit back([&] {
    freeNames();
    while (dirStack.size() > depth)
      leaveLocalDir();
  });
  if (!digestMode()) {
    const char *slash = strrchr(path, '/');
    // "/a/b" gives "b". A path without a slash, or with nothing after its last one, is used whole
    // and has to pass the ozu_IsEntryName test.
    const char *name = slash && slash[1] ? slash + 1 : path;
    bool made;
    // The root, or a path that ends in "." or "..", names no directory
    // below this one to make.
    if (!ozu_IsEntryName(name)) {
      ozu_Report(OZU_EX_SOFTWARE, OZU_TO_ALL, "*** Error %d creating local directory `%s'", EINVAL,
                 core_NameText(name).c_str());
      return;
    }
    // A link where the top of the tree goes is replaced too, as tar and
    // rsync do: one an earlier get made from a stored link led elsewhere.
    if (makeLocalDir(name, nullptr, &made) < 0)
      return;
    if (made && setOwner()) {
      mode_t mode;
      if (g.localRunmode) {
        struct stat64 st;
        int rc = ozugw_LfxLstat(path, &st);
        mode = rc == 0 ? mode_t(st.st_mode & 07777) : 0;
        if (rc < 0) {
          ozu_Report(OZU_EX_SOFTWARE, OZU_TO_ALL,
                     "*** Warning: error %d trying to obtain permissions for Remote directory: %s\n", rc,
                     core_NameText(path).c_str());
          // Without the remote mode the directory gets the creation mode, so an unanswered lookup
          // does not leave it with the bare 0700 that setDirOwner would make of 0.
          mode = keyset && keyset->curContext ? keyset->curContext->dcreateMode : 0755;
        }
      } else {
        quor_fileattr_t a;
        int rc = ozu_EioRetry([&] { return quor_FileGetAttributes(path, &a); });
        int m = 0;
        if (rc == 0) {
          ozu_NsPermsToMode_t(&a.Attrs, &m, nullptr, nullptr, nullptr);
        } else {
          ozu_Report(OZU_EX_SOFTWARE, OZU_TO_ALL,
                     "*** Warning: error %d trying to obtain permissions for QUOR directory: %s\n", rc,
                     core_NameText(path).c_str());
          m = keyset && keyset->curContext ? int(keyset->curContext->dcreateMode) : 0755;
        }
        mode = mode_t(m);
      }
      setDirOwner(name, mode, dirUid, dirGid, g.localRunmode ? "Remote" : "QUOR");
    }
    if (!enterLocalDir(name))
      return;
  }
  g.inTree = true;
  if (g.localRunmode)
    readRemoteDir(path, g.opt.recursive ? 1 : 0, remote_EntCallback, remote_SubdirCallback, dirEndCallback);
  else
    readQUORdir(path, g.opt.recursive ? 1 : 0, quor_EntCallback, quor_SubdirCallback, dirEndCallback);
  g.inTree = false;
}

// A directory matched by a name, kept until the files of that name are queued. It holds the
// absolute stored path, so it stays usable after the glob results are replaced.
struct dirMatch {
  std::string path;
  uint32_t uid, gid;
};
std::vector<dirMatch> dirMatches;

// One match of a name.
void oneMatch(const globstruct_t *m, const char *pairLocal)
{
  if (m->dir && !g.opt.pieces.empty()) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Error: partial transfer illegal for directory (%s)",
               core_NameText(m->name).c_str());
    g.aborted = 1;  // no further match or name is taken
    return;
  }
  if (m->dir) {
    // A directory named outright gets a warning; one that a wildcard merely happened to match is
    // passed over in silence.
    if (!m->globbed && !g.opt.recursive)
      ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** Warning: `%s' is a directory - ignored", core_NameText(m->name).c_str());
    if (g.opt.recursive) {
      char abs[4097];
      makeQUORpath_r(0, m->name, abs);
      dirMatches.push_back({abs, m->uid, m->gid});
    }
    return;
  }
  char abs[4097];
  makeQUORpath_r(0, m->name, abs);
  g.quorPathName = strdup(abs);
  if (g.hashCreate || g.hashVerify) {
    // The data is only read for its digest; the local side is a sink that
    // keeps nothing and is never created, renamed or truncated.
    g.localPathName = strdup(OZU_DIGEST_SINK);
  } else if (pairLocal != nullptr) {
    // The local half of a "local : storage" pair is used as given. Without one, the last component
    // of the stored path names the file in the current directory.
    g.localPathName = strdup(pairLocal);
  } else {
    const char *slash = strrchr(abs, '/');
    g.localPathName = strdup(slash ? slash + 1 : abs);
  }
  if (g.quorPathName == nullptr || g.localPathName == nullptr) {
    ozu_MallocError(long(strlen(abs)), "ozu_GetCommand", __FILE__, __LINE__);
    return;
  }
  if (g.localRunmode) {
    if (digestMode()) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** This command in only available when connecting to QUOR\n");
      return;
    }
    struct stat64 st;
    // lstat is used so that a link is seen as a link and copied as one by copySymlink; on this
    // kind of server that needs no -h.
    int rc = ozugw_LfxLstat(g.quorPathName, &st);
    if (rc == -2) {
      ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** no such REMOTE file: %s", core_NameText(m->name).c_str());
    } else if (rc < 0) {
      ozu_StorageError(OZU_EX_STORAGE, rc, verb, g.quorPathName);
    } else if (S_ISLNK(st.st_mode)) {
      copySymlink(g.quorPathName, g.localPathName);
    } else if (S_ISREG(st.st_mode)) {
      getFile(ozu_XferConnHere(), int64_t(st.st_mtime), 0);
    } else if (!m->globbed) {
      struct stat plain;
      memcpy(&plain, &st, sizeof plain);
      ozu_Report(OZU_EX_OK, OZU_TO_ALL, "%s is a %s - skipped", core_NameText(g.quorPathName).c_str(),
                 ozu_StatObjectTypeToString(&plain));
    }
    return;
  }
  // Without -h a link named on the command line falls through to the attribute call below.
  if (g.opt.links && m->symlink) {
    if (!digestMode())
      copySymlink(g.quorPathName, g.localPathName);
    return;
  }
  quor_fileattr_t attrs;
  const char *path = g.quorPathName;
  int rc = ozu_EioRetry([&] { return quor_FileGetAttributes(path, &attrs); });
  if (rc == -2) {
    ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** no such QUOR file: %s", core_NameText(m->name).c_str());
    return;
  }
  if (rc < 0) {
    ozu_StorageError(OZU_EX_STORAGE, rc, verb, g.quorPathName);
    return;
  }
  unsigned type = attrs.Attrs.Type;
  // Types 129 and 131 are the ones fetched as files, here as in the walk and in takeBack. Anything
  // else is skipped, with a message only when it was named without a wildcard.
  if (type == 129 || type == 131) {
    retrieveOne(int64_t(attrs.Attrs.TimeLastWritten), attrs.Attrs.DataLength);
  } else if (!m->globbed) {
    ozu_Report(OZU_EX_OK, OZU_TO_ALL, "%s is a %s - skipped", core_NameText(g.quorPathName).c_str(),
               quor_ObjectTypeToString(type));
  }
}

void freeNames(void)
{
  free(g.quorPathName);
  free(g.localPathName);
  g.quorPathName = g.localPathName = nullptr;
}

}  // namespace

namespace {

// The names loop: here-documents, pairs, drive prefixes, wildcards.
// Returns when every name is queued or the command ends.
void getNames(ozu_cmd_t *cmd, char ***hdWords, int *hdCount)
{
  while (char *word = ozu_CmdNextName(cmd)) {
    if (g.aborted)
      break;
    // Both "<<END" and "<< END" are accepted: without text after the sign, the next name is taken
    // as the marker.
    if (strncmp(word, "<<", 2) == 0) {
      const char *marker = word[2] ? word + 2 : nullptr;
      if (marker == nullptr) {
        marker = cmd->nextName < cmd->names.size() ? cmd->names[cmd->nextName++] : nullptr;
        if (marker == nullptr) {
          ozu_Report(OZU_EX_USAGE, OZU_TO_USER, "*** Missing marker string after here-document sentinel (<<)\n");
          return;
        }
      }
      if (cmd->nextName != cmd->names.size()) {
        ozu_Report(OZU_EX_USAGE, OZU_TO_USER, "*** here-document marker must be the last token on the cmd line\n");
        return;
      }
      // Cleared first, so that a value seen after the read can only come from an interrupt during
      // it.
      interrupted = 0;
      *hdWords = ozu_GetHDTokenList(marker, hdCount);
      if (interrupted)
        return;
      // The here-document's words replace the command line's names, and the loop starts over with
      // them. They are pointers into hdWords, which getCommand frees after cmd is gone.
      cmd->names.assign(*hdWords, *hdWords + (*hdWords ? *hdCount : 0));
      cmd->nextName = 0;
      continue;
    }
    std::string local;
    int paired = ozu_CmdReadPair(cmd, &word, &local, g.localRunmode ? " REMOTE" : "QUOR");
    if (paired < 0)
      return;
    bool havePair = paired > 0;
    char qpath[OZU_CMD_PATHLEN];
    if (ozu_CmdStoredSide(cmd, word, qpath) < 0)
      continue;
    // A drive prefix may have made a gateway of the other kind current.
    g.localRunmode = ozu_XferLocalMode(ozu_XferConnHere());
    // The local half is expanded as well but must match one name only. A pipe name is a command or
    // "-", so wildcard characters in it are left alone.
    if (havePair && !isPipeName(local.c_str())) {
      int n = ozu_CmdGlob(cmd, local.c_str(), 0);
      if (n <= 0)
        continue;
      if (n > 1) {
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Ambiguous path: %s", core_NameText(local.c_str()).c_str());
        continue;
      }
      local = globv[0].name;
    }
    // This call fills globv anew, which is why the local name was copied to a string before. A
    // negative count ends the command, while 0 goes on to the next name.
    int n = ozu_CmdGlob(cmd, qpath, 1);
    if (n < 0)
      return;
    if (n == 0) {
      if (havePair)
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** No such file: %s", core_NameText(qpath).c_str());
      continue;
    }
    // Several stored files cannot all go to the one local name of a pair.
    if (n > 1 && havePair) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Ambiguous path: %s", core_NameText(qpath).c_str());
      continue;
    }
    dirMatches.clear();
    for (int i = 0; i < n && !interrupted && !g.aborted; ++i) {
      oneMatch(&globv[i], havePair ? local.c_str() : nullptr);
      freeNames();
    }
    // Directories come after all plain matches of the same name: walking changes the working
    // directory, which the names of the files queued before depend on. The wait below lets those
    // finish first.
    if (g.opt.recursive && !dirMatches.empty() && !interrupted && !g.aborted) {
      xfer_Wait(&g.batch);
      std::vector<dirMatch> dirs;
      dirs.swap(dirMatches);
      for (const dirMatch &d : dirs) {
        if (interrupted || g.aborted)
          break;
        getSubDir(d.path.c_str(), d.uid, d.gid);
      }
    }
    dirMatches.clear();
  }
}

// The take functions handle the argument of an option that needs more than a flag. They return a
// negative value after their message when the argument is not usable.
int takeCksum(getOpts *o, int, const char *arg)
{
  return ozu_XferOnOff(&o->cksum, arg, "*** unrecognized -c argument \"%s\" - expecting \"on\" or \"off\"\n");
}

int takeLfm(getOpts *o, int, const char *arg)
{
  return ozu_XferOnOff(&o->lfm, arg, "*** unrecognized -F argument \"%s\" - expecting \"on\" or \"off\"");
}

int takeTa(getOpts *o, int, const char *arg)
{
  return ozu_XferOnOff(&o->ta, arg, "*** unrecognized -T argument \"%s\" - expecting \"on\" or \"off\" \n");
}

int takeMax(getOpts *o, int, const char *arg)
{
  ozu_XferMaxTransfers(&o->maxXfers, arg);
  return 0;
}

int takeOffsetFile(getOpts *o, int, const char *arg)
{
  if (ozu_ReadXferOffsetFile(arg, &o->pieces) < 0) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Error(s) reading list of offsets - file %s", arg);
    return -1;
  }
  return 0;
}

int takeOffsets(getOpts *o, int, const char *arg)
{
  xfer_offset_t p;
  if (ozu_ParseXferOffsetSpec(arg, &p) < 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_STDERR, "*** Bad partial offset spec: %s\n", arg);
    return -1;
  }
  // Each -O adds a piece to the same list that -L fills, so several can be given and are all
  // fetched.
  o->pieces.push_back(p);
  return 0;
}

int takeHashType(getOpts *o, int, const char *arg)
{
  int t = ozu_ConvertCksumType(arg);
  if (t < 0) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL,
               "*** unrecognized -H argument \"%s\". Issue command with no args to see valid checksum types\n",
               arg);
    return -1;
  }
  o->hashType = t;
  o->hashTypeGiven = true;
  return 0;
}

// -n is known to get, which takes nothing from it.
int noteIgnored(getOpts *, int letter, const char *)
{
  fprintf(listF, "Unknown option ignored: %c\n", letter);
  return 0;
}

using getRow = ozu_optdecl_t<getOpts>;
// Rows shared by several commands have a name, so that get, hashcreate and hashverify treat the
// letter alike. A row sets the member it points to, calls its function, or does both.
const getRow rowA = {"A", nullptr, OZU_ARG_NONE, &getOpts::autoSchedule, nullptr, nullptr};
const getRow rowC = {"C", nullptr, OZU_ARG_NONE, &getOpts::purge, nullptr, nullptr};
const getRow rowF = {"F", nullptr, OZU_ARG_ONE, &getOpts::lfmGiven, nullptr, takeLfm};
const getRow rowh = {"h", nullptr, OZU_ARG_NONE, &getOpts::links, nullptr, nullptr};
const getRow rowN = {"N", nullptr, OZU_ARG_NONE, &getOpts::noSchedule, nullptr, nullptr};
const getRow rowS = {"S", nullptr, OZU_ARG_NONE, &getOpts::noStage, nullptr, nullptr};
const getRow rowT = {"T", nullptr, OZU_ARG_ONE, &getOpts::taGiven, nullptr, takeTa};
const getRow rowt = {"t", nullptr, OZU_ARG_NONE, &getOpts::restart, nullptr, nullptr};
const getRow rowU = {"Uu", nullptr, OZU_ARG_NONE, &getOpts::update, nullptr, nullptr};
const getRow rowX = {"X", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeMax};

const getRow getRows[] = {
    rowA,
    {"Bb", nullptr, OZU_ARG_NONE, &getOpts::backup, nullptr, nullptr},
    rowC,
    {"c", nullptr, OZU_ARG_ONE, &getOpts::cksumGiven, nullptr, takeCksum},
    rowF,
    rowh,
    {"k", nullptr, OZU_ARG_NONE, &getOpts::keep, nullptr, nullptr},
    {"L", nullptr, OZU_ARG_ONE, &getOpts::offsetFile, nullptr, takeOffsetFile},
    {"n", nullptr, OZU_ARG_NONE, nullptr, nullptr, noteIgnored},
    rowN,
    {"O", nullptr, OZU_ARG_ONE, &getOpts::offsets, nullptr, takeOffsets},
    {"Pp", nullptr, OZU_ARG_NONE, &getOpts::times, nullptr, nullptr},
    {"q", nullptr, OZU_ARG_NONE, &getOpts::currentTime, nullptr, nullptr},
    {"Q", nullptr, OZU_ARG_NONE, &getOpts::owner, nullptr, nullptr},
    {"Rr", nullptr, OZU_ARG_NONE, &getOpts::recursive, nullptr, nullptr},
    rowS, rowT, rowt, rowU, rowX,
};

// The digest commands walk with -R alone.
const getRow rowR = {"R", nullptr, OZU_ARG_NONE, &getOpts::recursive, nullptr, nullptr};
const getRow hashCreateRows[] = {
    rowA, rowC, rowF, {"H", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeHashType},
    rowh, rowN, rowR, rowS, rowT, rowt, rowU, rowX,
};
// Has no -H row: hashverify takes no checksum type from the user.
const getRow hashVerifyRows[] = {rowA, rowC, rowF, rowh, rowN, rowR, rowS, rowT, rowt, rowU, rowX};

const ozu_optfaults_t getFaults = {OZU_BAD_WARN, OZU_BAD_SKIP, nullptr, OZU_TRACE_NONE};

// What the options leave settled between them: 0 to go on, -1 when the
// command ends.
int settleOptions(ozu_cmd_t *cmd, getOpts *o)
{
  // The mover and the agent are two ways to move the same data, so only asking for both is
  // refused. One on and the other off is accepted.
  if (o->lfmGiven && o->taGiven && o->lfm && o->ta) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Cannot specify both \"-F on\" and \"-T on\"\n");
    return -1;
  }
  const bool partial = o->offsets || o->offsetFile;
  if (o->restart && partial) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_USER, "-t may not be used with -O or -L\n");
    return -1;
  }
  if (g.hashCreate || g.hashVerify) {
    // A digest command without its checksum would do nothing, so this overrides the connection's
    // setting.
    o->cksum = 1;
    if (o->restart) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "-t is not yet supported for hashcreate/hashverify\n");
      return -1;
    }
  }
  // Pieces go into an existing file, so it may not be renamed away first, and a digest of a part
  // would not match that of the whole file. Both are turned off with a note instead of refusing
  // the command.
  if (o->restart || partial) {
    if (o->backup) {
      ozu_Report(OZU_EX_OK, OZU_TO_USER, "-B ignored when -O, -L, or -t specified");
      o->backup = false;
    }
    if (keyset)
      keyset->backup = 0;
    if (o->cksum) {
      ozu_Report(OZU_EX_OK, OZU_TO_USER, "*** Checksumming is disabled for partial file transfers");
      o->cksum = 0;
    }
  }
  if (o->backup && keyset)
    keyset->backup = 1;
  // The order matters: cget implies update, and update implies keeping the stored times. A later
  // update compares these times, so a file fetched at noon but stored at nine has to show nine.
  if (g.cgetflag)
    o->update = true;
  if (o->update)
    o->times = true;
  if (o->recursive && partial) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Cannot specify recursion with partial file transfers");
    return -1;
  }
  // Staging ahead would defeat -S, so it implies -N. As the test for noSchedule comes last, -N
  // also wins when -A is typed with it.
  if (o->noStage)
    o->noSchedule = true;
  if (o->autoSchedule)
    g.optimized_scheduling = 1;
  if (o->noSchedule)
    g.optimized_scheduling = 0;
  if (g.localRunmode && (o->autoSchedule || o->purge || o->lfmGiven || o->noSchedule || o->noStage))
    ozu_Report(OZU_EX_OK, OZU_TO_USER,
               "QUOR-specific options A,C,F,N,S are ignored when server is in non-QUOR mode");
  if (o->recursive)
    cmd->recurse = 1;
  return 0;
}

// Options, their checks and the keyword settings: 0 to go on, -1 when the
// command ends.
int getOptions(ozu_cmd_t *cmd)
{
  getOpts *o = &g.opt;
  int rc = g.hashCreate   ? ozu_CmdOptions(cmd, hashCreateRows, getFaults, o)
           : g.hashVerify ? ozu_CmdOptions(cmd, hashVerifyRows, getFaults, o)
                          : ozu_CmdOptions(cmd, getRows, getFaults, o);
  // The keywords are read after the options, and the settings are taken last so that they show
  // what both have changed, such as keyset->backup.
  if (rc < 0 || settleOptions(cmd, o) < 0 || ozu_CmdKeywords(cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return -1;
  ozu_XferSettingsNow(&g.settings);
  return 0;
}

// The retrieval itself, once the options are read: names queued (or
// scheduled) and taken.
void retrieveNames(ozu_cmd_t *cmd, ozu_context_t *ctx, char ***hdWords, int *hdCount)
{
  // Scheduling orders tape retrievals of a storage server; other servers have none. A negative
  // max_bg_stages also turns it off, whatever -A says.
  if (g.localRunmode)
    g.optimized_scheduling = 0;
  if (g.optimized_scheduling && ctx && ctx->siteInfo.max_bg_stages < 0)
    g.optimized_scheduling = 0;
  if (g.optimized_scheduling) {
    // Without a queue the files are still fetched, in the order of their names; only the ordering
    // is lost.
    if (quorex_SchedInitQueue(0) < 0) {
      ozu_Report(OZU_EX_OK, OZU_TO_STDERR, "*** Unable to initialize autoscheduling queue.\n");
      fprintf(stderr, "    Retrievals will not be optimized by VV/pos\n");
      g.optimized_scheduling = 0;
      g.opt.noSchedule = true;
    } else if (!quietFlag) {
      ozu_ConsoleMessage("Retrieval Scheduler: getting path list");
    }
  }
  g.schedCtx = ctx;
  // Taken before any name is handled, because the walks change the working directory and takeBack
  // needs the start to build full names.
  g.startLocalDir = cwdNow();
  g.currentLocalDir.clear();
  getNames(cmd, hdWords, hdCount);
  if (g.optimized_scheduling)
    scheduledRetrieval();
}

// The common body of the five commands: checks that reads are allowed, resets the state, reads the
// options, retrieves, then waits and cleans up. It returns 1 on every path; failures show in the
// reports and the exit status they raise.
int getCommand(char *cc, int cclen, getKind kind)
{
  g.hashCreate = kind == GET_HASHCREATE;
  g.hashVerify = kind == GET_HASHVERIFY;
  g.cgetflag = kind == GET_CGET;
  g.verifyflag = kind == GET_MGET ? promptFlag : 0;
  g.aborted = 0;
  ozu_context_t *ctx = keyset ? keyset->curContext : nullptr;
  site_connection_t *site = ctx ? ctx->siteEntry : nullptr;
  // A connection's site entry decides alone when there is one; the global setting counts only
  // without it.
  int disabled = site ? site->disableReads : globalDefs.disableReads;
  const char *disabledMsg = site ? site->disableReadsMsg : globalDefs.disableReadsMsg;
  if (disabled) {
    ozu_Report(OZU_EX_UNAVAILABLE, OZU_TO_ALL, "%s\n", disabledMsg ? disabledMsg : "");
    return 1;
  }
  char **hdWords = nullptr;
  int hdCount = 0;
  bool launched = false;
  {
    // The inner block sets the lifetime of cmd: it ends after all transfers and before the
    // here-document words are freed, because its names may point to them.
    ozu_cmd_t cmd(cc, cclen);
    g.localRunmode = ctx && ctx->siteInfo.server_runmode == 2;
    // Fresh options for each command, as g outlives it. The defaults taken from the connection
    // must follow, or this assignment would wipe them out.
    g.opt = getOpts();
    g.opt.maxXfers = ozu_GetMaxXfers();
    g.opt.cksum = g.localRunmode ? 0 : (ctx ? ctx->cksumEnabled : 0);
    g.quorPathName = g.localPathName = nullptr;
    g.madeLinks.clear();
    g.optimized_scheduling = globalDefs.enableAutoScheduling;
    if ((g.hashCreate || g.hashVerify) && g.localRunmode) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** This command in only available when connecting to QUOR\n");
    } else if (cmd.argc == 0) {
      if (g.hashCreate || g.hashVerify)
        hashUsage();
      else
        readUsage();
    } else if (getOptions(&cmd) == 0) {
      if (cmd.names.empty()) {
        missingObjectsMsg();
      } else {
        g.batch = xfer_batch_t();
        g.batch.maxActive = g.opt.maxXfers;
        g.batch.home = ozu_XferConnHere();
        g.batch.out = ozu_XferOutputNow();
        xfer_Begin(&g.batch);
        launched = true;
        retrieveNames(&cmd, ctx, &hdWords, &hdCount);
      }
    }
    // Every transfer of the command ends before the connection is switched
    // back or anything the command holds is released.
    if (launched)
      xfer_End(&g.batch);
    freeNames();
    freeSchedQueueEntries();
    g.currentLocalDir.clear();
    g.startLocalDir.clear();
  }
  if (hdWords != nullptr) {
    for (int i = 0; i < hdCount; ++i)
      free(hdWords[i]);
    free(hdWords);
  }
  // Cleared at the end too, since helpers such as digestMode read these flags and the next command
  // must not find them set.
  g.verifyflag = g.cgetflag = g.aborted = g.hashCreate = g.hashVerify = 0;
  g.opt.pieces.clear();
  if (debug >= 2)
    fprintf(errFile, "...command complete - releasing string memory\n");
  return 1;
}

}  // namespace

int ozu_GetCommand(char *cc, int cclen) { return getCommand(cc, cclen, GET_PLAIN); }
// mget differs from get only in taking promptFlag as its verify flag, which makes shouldGetFile
// ask about each file.
int ozu_MgetCommand(char *cc, int cclen) { return getCommand(cc, cclen, GET_MGET); }
int ozu_CgetCommand(char *cc, int cclen) { return getCommand(cc, cclen, GET_CGET); }
int ozu_HashCreateCommand(char *cc, int cclen) { return getCommand(cc, cclen, GET_HASHCREATE); }
int ozu_HashVerifyCommand(char *cc, int cclen) { return getCommand(cc, cclen, GET_HASHVERIFY); }
