// Optional transfer paths: the local file path check against the "Local
// File Path" stanza, the local-file-mover, parallel-file-system and
// transfer-agent entry points (which no method choice selects), and the
// local I/O seam through which every transfer reads and writes local files.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "core_errors.h"
#include "ozu_log.h"
#include "core_nametext.h"
#include "ozu_process.h"
#include "quor_api.h"
#include "quorex_expire.h"
#include "quorcfgx_prototypes.h"
#include "quorcfgx_stanza.h"
#include "xfer_record.h"
#include "xfer_report.h"

namespace {

struct fstype_table_t {
  const char *fs_type_name;
  int fs_val;
};
// Names are compared without regard to case, and the number is what callers get back through
// fsType. An unknown word gives 0, the same as "unix".
const fstype_table_t fs_type[] = {
    {"unix", 0}, {"nfs", 1}, {"gpfs", 2}, {"lustre", 3}, {"panassas", 4}};

quor_cfg_stanza_t *lfm_cfg_stanza = nullptr;
// The configuration is parsed once per process, so any warnings from the parse go to the output of
// whichever transfer asks first.
std::once_flag lfmOnce;

// Picks the stanza that ozu_LFM_PathCheck searches: the one named after this host if there is one,
// otherwise "Default". The pointer stays null when nothing usable is found, and the path check
// then answers 0 for every path.
void lfm_ParseConfig(const xfer_output_t *out)
{
  lfm_cfg_stanza = nullptr;
  char path[QUOR_CFG_PATH_MAX + 1] = "";
  quor_cfg_stanza_t *tree = quorcfgx_ConfParse(path);
  if (tree == nullptr)
    return;
  quor_cfg_stanza_t *lfp = quor_CfgFindKey("Local File Path", tree, 0);
  if (lfp == nullptr || lfp->type != CFG_COMPOUND_TYPE)
    return;
  // Zero filling plus the size less one keeps the name terminated even if gethostname cuts it
  // short. A failed call is reported and the search goes on to "Default".
  char host[65] = "";
  if (gethostname(host, sizeof host - 1) != 0) {
    xfer_Report(out, OZU_EX_OK, OZU_TO_STDERR, "*** [%s]Error %d getting local hostname\n", "lfm_ParseConfig", errno);
  } else if (quor_cfg_stanza_t *h = quorcfgx_LookupHostName(lfp->substanzaList, host)) {
    if (h->type == CFG_COMPOUND_TYPE)
      lfm_cfg_stanza = h;
    else
      xfer_Report(out, OZU_EX_OK, OZU_TO_STDERR,
              "(%s) WARNING: QUOR.conf error, line %d. Host stanza \"%s\", is not a compound-type stanza\n",
              "lfm_ParseConfig", int(h->LineNum), h->KeyString);
    // A host stanza ends the search even when it has the wrong type, so "Default" is not consulted
    // for a host that has its own entry.
    return;
  }
  quor_cfg_stanza_t *d = quor_CfgFindKey("Default", lfp->substanzaList, 0);
  if (d == nullptr)
    return;
  if (d->type == CFG_COMPOUND_TYPE)
    lfm_cfg_stanza = d;
  else
    xfer_Report(out, OZU_EX_OK, OZU_TO_STDERR,
            "(%s) WARNING: QUOR.conf error, line %d. Default stanza is not a compound-type stanza\n",
            "lfm_ParseConfig", int(d->LineNum));
}

// The absolute path with the last component's symbolic links resolved.
char *lfm_AbsPath(const xfer_output_t *out, const char *path)
{
  const char *me = "lfm_AbsPath";
  struct stat st;
  // ENOENT is let through because a file about to be created has no inode yet but its path can
  // still be checked. The result comes from strdup, and the caller must free it.
  if (stat(path, &st) != 0 && errno != ENOENT) {
    if (isatty2)
      xfer_Report(out, OZU_EX_OK, OZU_TO_STDERR, "%s: Error %d trying to stat local file %s\n", me, errno, core_NameText(path).c_str());
    return nullptr;
  }
  char cwd[4097];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    if (isatty2)
      xfer_Report(out, OZU_EX_OK, OZU_TO_STDERR, "%s: Unable to determine current directory (errno=%d)\n", me, errno);
    return nullptr;
  }
  std::string dir = cwd, cur = path;
  // The hop limit bounds the loop on link chains. Each pass makes the path absolute, then follows
  // at most one link.
  for (int hops = 0; hops < 64; ++hops) {
    // With a current directory of /home/u, "data/f" becomes "/home/u/data/f". Any "." or ".."
    // parts are kept as they are.
    if (cur.empty() || cur[0] != '/')
      cur = dir + "/" + cur;
    if (cur.size() > 4096)
      cur.resize(4096);
    // lstat looks at the link itself, where stat would follow it. A missing last component ends
    // the walk with the path built so far as the answer.
    if (lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT)
        break;
      if (isatty2)
        xfer_Report(out, OZU_EX_OK, OZU_TO_STDERR, "%s: error %d for lstat() of local file \"%s\"\n", me, -1, core_NameText(cur.c_str()).c_str());
      return nullptr;
    }
    if (!S_ISLNK(st.st_mode))
      break;
    char target[4097];
    // readlink does not terminate its result, so one byte of the buffer is held back for the
    // terminator stored below.
    ssize_t n = readlink(cur.c_str(), target, 4096);
    if (n < 0) {
      if (isatty2)
        xfer_Report(out, OZU_EX_OK, OZU_TO_STDERR, "%s: error %d on readlink of symbolic link \"%s\"\n", me, -1, core_NameText(cur.c_str()).c_str());
      return nullptr;
    }
    if (n == 0) {
      if (isatty2)
        xfer_Report(out, OZU_EX_OK, OZU_TO_STDERR, "%s: error - symbolic link \"%s\" points to an empty string\n", me,
                core_NameText(cur.c_str()).c_str());
      return nullptr;
    }
    target[n] = '\0';
    if (target[0] == '/') {
      cur = target;
      dir = cur.substr(0, cur.rfind('/'));
    } else {
      // A relative target counts from the directory holding the link: /a/b/l pointing to ../c/f
      // gives /a/b/../c/f. Links in the leading directories are not resolved.
      dir = cur.substr(0, cur.rfind('/'));
      cur = dir + "/" + target;
      dir = cur.substr(0, cur.rfind('/'));
    }
  }
  char *abs = strdup(cur.c_str());
  if (abs == nullptr && isatty2)
    xfer_Report(out, OZU_EX_OK, OZU_TO_STDERR, "%s: malloc error on strdup of %s\n", me, core_NameText(cur.c_str()).c_str());
  return abs;
}

}  // namespace

// Returns 1 when the resolved path lies below a directory listed in the chosen stanza, taking the
// first entry that matches. A null path or one that cannot be resolved counts as not listed.
// fsType is written only on a match, so callers must not read it after a 0.
int ozu_LFM_PathCheck(const xfer_output_t *out, const char *path, int *fsType)
{
  std::call_once(lfmOnce, lfm_ParseConfig, out);
  if (lfm_cfg_stanza == nullptr || path == nullptr)
    return 0;
  char *abs = lfm_AbsPath(out, path);
  if (abs == nullptr)
    return 0;
  int found = 0;
  size_t alen = strlen(abs);
  for (quor_cfg_stanza_t *e = lfm_cfg_stanza->substanzaList; e != nullptr && !found; e = e->next) {
    if (e->type != CFG_FLAG_TYPE || e->KeyString == nullptr)
      continue;
    char text[4097];
    // strtok_r writes into the text it splits, so it works on a copy and the parsed configuration
    // stays intact for later calls.
    snprintf(text, sizeof text, "%s", e->KeyString);
    char *save = nullptr;
    char *dir = strtok_r(text, " \t\n", &save);
    if (dir == nullptr)
      continue;
    size_t dlen = strlen(dir);
    // The match must end at a slash: "/data" covers "/data/x" but neither "/database/x" nor
    // "/data" itself. An entry written with a trailing slash does not match, since the character
    // after it is then not a slash.
    if (dlen >= alen || strncmp(dir, abs, dlen) != 0 || abs[dlen] != '/')
      continue;
    found = 1;
    if (fsType != nullptr) {
      *fsType = 0;
      char *word = strtok_r(nullptr, " \t\n", &save);
      if (word != nullptr) {
        bool known = false;
        for (const fstype_table_t &f : fs_type)
          if (strcasecmp(f.fs_type_name, word) == 0) {
            *fsType = f.fs_val;
            known = true;
          }
        if (!known && isatty2)
          xfer_Report(out, OZU_EX_OK, OZU_TO_STDERR, "%s: warning - unknown filesystem type '%s'. QUOR.conf line %d\n",
                  "ozu_LFM_PathCheck", word, int(e->LineNum));
      }
    }
  }
  free(abs);
  return found;
}

// The answer of the check is dropped and the result is 0 for every file. What remains of the call
// is the one-time configuration parse and its warnings.
int ozu_LFM_IsCandidateFile(transfer_t *ctl)
{
  ozu_LFM_PathCheck(&ctl->out, ctl->localFile.localPath, nullptr);
  return 0;
}

int ozu_LFM_WriteFile(transfer_t *ctl)
{
  xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_LISTING, "*** ozu_LFM_WriteFile - need some code! ***\n");
  return -1;
}

int ozu_LFM_ReadFile(transfer_t *ctl)
{
  xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_LISTING, "*** ozu_LFM_ReadFile - need some code! ***\n");
  return -1;
}

// Reads the file's attributes, looks up an expiration time in them and passes it to the gateway.
// The skipped cases return 0 like success, and only a failed attribute read or a failed set
// returns an error code. With copy set, the second file is used if there is one, otherwise the
// first.
int ozu_UDA_SetExpirationTime(transfer_t *ctl, int copy)
{
  static const char *fn = "ozu_UDA_SetExpirationTime";
  const char *path = copy && ctl->quor2ndFile ? ctl->quor2ndFile->quorPath : ctl->quorFile.quorPath;
  if (ctl->serverRunmode != 1) {
    if (ctl->out.debug >= 2)
      fprintf(ctl->out.list, "/debug/%s: Non-QUOR gateway - setting expiration times skipped for %s\n", fn, path);
    return 0;
  }
  if (!ctl->settings.fileExpiration) {
    if (ctl->out.debug >= 2)
      fprintf(ctl->out.list, "/debug/%s: Setting expiration times is disabled in globalDefs-not set for %s\n", fn, path);
    return 0;
  }
  char msg[4200];
  quor_fileattr_t attr;
  memset(&attr, 0, sizeof attr);
  int rc = xfer_EioRetry(&ctl->out, [&] { return quor_FileGetAttributes(path, &attr); });
  if (rc != 0) {
    snprintf(msg, sizeof msg, "*** %s: error %d on quor_FileGetAttributes call for '%s' - cannot set expiration",
             fn, rc, core_NameText(path).c_str());
    xfer_ReportLine(&ctl->out, OZU_EX_SOFTWARE, msg, OZU_TO_ALL);
    return rc;
  }
  uint64_t when = 0;
  // A failed lookup is taken to mean that the file has no expiration time, which is not an error.
  if (quorex_ExpireLookupTime(&attr.Attrs, &when) != 0) {
    if (ctl->out.debug >= 2)
      fprintf(ctl->out.list, "/debug/%s: No expiration time defined for %s - not set\n", fn, path);
    return 0;
  }
  if (ctl->out.debug >= 2) {
    time_t t = time_t(when);
    // ctime_r needs at least 26 bytes and ends its text with a newline. The 24.24 format below
    // prints the date without it.
    char date[32] = "";
    ctime_r(&t, date);
    fprintf(ctl->out.list, "/debug/%s: setting expiration time to %lu(%24.24s) for %s\n", fn, (unsigned long)when, date,
            path);
  }
  rc = ozugw_UdaSetExpiration(path, when);
  if (rc != 0) {
    snprintf(msg, sizeof msg, "*** %s: error %d on ozugw_UdaSetExpiration call for '%s' - cannot set expiration",
             fn, rc, core_NameText(path).c_str());
    xfer_ReportLine(&ctl->out, OZU_EX_SOFTWARE, msg, OZU_TO_ALL);
    return rc;
  }
  return 0;
}

int check_gpfs_file(int) { return 0; }
// Goes through the local I/O seam, so an injected fault reaches this path as well.
ssize_t gpfs_read(int fd, void *buf, size_t len) { return ozu_LocalRead(fd, buf, len); }
ssize_t gpfs_write(int fd, const void *buf, size_t len) { return ozu_LocalWrite(fd, buf, len); }
int ozu_TA_WriteQuorFile(void) { return -1; }
int ozu_TA_ReadQuorFile(void) { return -1; }
int ozu_TA_WriteLocalFile(void) { return -1; }
int ozu_TA_ReadLocalFile(void) { return -1; }

// ---- the local I/O seam ----
// OZU_TEST_LOCAL_IO_FAULT="ERRNO COUNT [SKIP]": after SKIP calls went
// through, COUNT local writes (and reads) fail with ERRNO (a number or a
// name). Read once; never set outside tests.
namespace {

// An err of 0 means no fault is planned. The counters are atomic because concurrent calls may
// count them down, while err is written only inside the call_once that precedes every use.
struct ioFault {
  int err = 0;
  std::atomic<long> left{0};
  std::atomic<long long> skip{0};
};

ioFault *faultPlan(void)
{
  static ioFault plan;
  static std::once_flag once;
  std::call_once(once, [] {
    const char *env = quor_TestHook(QUOR_HOOK_LOCAL_IO_FAULT);
    if (env == nullptr)
      return;
    int err = 0;
    long count = 0;
    long long after = 0;
    // The first two numbers are required and SKIP defaults to 0. "5 2 3" lets three calls through,
    // fails the next two with errno 5, and lets all later ones through.
    if (sscanf(env, "%d %ld %lld", &err, &count, &after) >= 2 && err > 0 && count > 0) {
      plan.err = err;
      plan.left = count;
      plan.skip = after;
    }
  });
  return &plan;
}

// 1 when this call is to fail (errno set).
int faultNow(size_t)
{
  ioFault *p = faultPlan();
  // Leaves before touching the counters when there is no plan or it is used up.
  if (p->err == 0 || p->left.load() <= 0)
    return 0;
  // fetch_sub returns the value before the subtraction, so a skip of 3 yields 3, 2, 1 and lets
  // exactly three calls pass.
  if (p->skip.fetch_sub(1) > 0)
    return 0;
  // Several threads can pass the load test above together. The old value returned here decides, so
  // no more than the planned number of calls fail.
  if (p->left.fetch_sub(1) <= 0)
    return 0;
  errno = p->err;
  return 1;
}

}  // namespace

// An injected fault returns before the system call, so no data has moved. The other wrappers of
// the seam keep to the same order.
ssize_t ozu_LocalWrite(int fd, const void *buf, size_t len)
{
  if (faultNow(len))
    return -1;
  return write(fd, buf, len);
}

ssize_t ozu_LocalPwrite(int fd, const void *buf, size_t len, off_t off)
{
  if (faultNow(len))
    return -1;
  return pwrite(fd, buf, len, off);
}

ssize_t ozu_LocalRead(int fd, void *buf, size_t len)
{
  if (faultNow(len))
    return -1;
  return read(fd, buf, len);
}

// Returns true once poll reports something on the local descriptor, and false when the transfer is
// to stop. True can also mean a hangup or error, which poll reports unasked, so the caller's own
// read or write must find out. waitingOnPipe is set for the whole wait and cleared on both exits,
// because ozu_StopWaitingPipe relies on it.
bool ozu_WaitOnPipe(transfer_t *ctl, short events, bool withPhase)
{
  ctl->waitingOnPipe = 1;
  for (;;) {
    // Tested before each wait: a pipe that trickles is stopped too.
    if (ctl->abortSignalled > 0 || ctl->pipeStopped || (withPhase && !ctl->transfer_active)) {
      ctl->waitingOnPipe = 0;
      return false;
    }
    struct pollfd p = {ctl->localFile.localFD, events, 0};
    // Waiting in slices of 250 ms lets the stop flags be noticed even while the pipe stays silent.
    int n = poll(&p, 1, 250);
    if (n > 0) {
      ctl->waitingOnPipe = 0;
      return true;
    }
    // A failed poll (no memory for it) is tried again a slice later.
    if (n < 0 && errno != EINTR)
      usleep(250000);
  }
}

// Plain files are read directly. A pipe is waited for first, and a stopped wait shows up as -1
// with ECANCELED, distinct from end of file, which returns 0.
ssize_t ozu_ReadSource(transfer_t *ctl, void *buf, size_t len)
{
  local_file_info_t *lf = &ctl->localFile;
  if (!lf->pipedFile)
    return ozu_LocalRead(lf->localFD, buf, len);
  for (;;) {
    if (!ozu_WaitOnPipe(ctl, POLLIN)) {
      errno = ECANCELED;
      return -1;
    }
    // Non-blocking: what poll saw may be gone by now (a Ctrl-C flushes a
    // terminal's input).
    ssize_t n = ozu_LocalRead(lf->localFD, buf, len);
    // EAGAIN and EINTR go back to the wait, where the stop flags are tested again. Data, end of
    // file and other errors go to the caller.
    if (n >= 0 || (errno != EAGAIN && errno != EINTR))
      return n;
  }
}

// Returns true if the transfer was waiting for a command, or if this call is the one that stopped
// its pipe wait. Setting pipeStopped is what makes ozu_WaitOnPipe give up at its next test, and
// the exchange runs only while waitingOnPipe is set.
bool ozu_StopWaitingPipe(transfer_t *ctl)
{
  if (ctl->abandoned)
    return false;
  if (ctl->waitingForCommand)
    return true;
  // Once only: a transfer still silent after its pipe was stopped waits
  // on its gateway.
  return ctl->waitingOnPipe && ctl->pipeStopped.exchange(1) == 0;
}

ssize_t ozu_LocalPread(int fd, void *buf, size_t len, off_t off)
{
  if (faultNow(len))
    return -1;
  return pread(fd, buf, len, off);
}

// With a non-null off, sendfile reads from that offset and advances it, leaving the position of fd
// alone. An injected fault leaves off unchanged.
ssize_t ozu_LocalSendfile(int sock, int fd, off_t *off, size_t len)
{
  if (faultNow(len))
    return -1;
  return sendfile(sock, fd, off, len);
}
