// Temporary sink names, the storage temporaries left by a gateway that
// stopped answering, and the user lines that say what a failed transfer
// left.
#include "xfer_sink.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "ozu_connect.h"
#include "ozu_context_rec.h"
#include "ozu_dispatch.h"
#include "core_keepattrs.h"
#include "ozu_log.h"
#include "core_nametext.h"
#include "ozu_process.h"
#include "quor_api.h"
#include "xfer_record.h"
#include "xfer_report.h"

namespace {

// Files are written under a temporary name held in ctl->sinkTemp, a malloc'd string this code
// replaces or frees, and ozu_SinkName falls back to the target when there is none. Storage
// temporaries that could not be unlinked are queued in leftTemps with their connection handle, and
// ozu_RemoveLeftTemps retries them for one handle at a time. Leftovers of earlier transfers are
// found by listing a target's directory, and that listing is kept in swept until ozu_ForgetSweeps.
// The two lists have separate locks. The last functions classify a transfer's local descriptor by
// its flags and fstat.
struct leftTemp {
  int handle;
  // Chosen when the entry is noted, so the later removal knows which unlink call the path needs.
  bool lfx;
  std::string path;
};
std::mutex leftLock;
std::vector<leftTemp> leftTemps;  // the main thread and workers, under leftLock

// The left temporaries found in each directory this batch looked at, by
// connection handle (-1: local) and directory, less those removed since.
std::mutex sweepLock;
std::map<std::pair<int, std::string>, std::vector<std::string>> swept;

}  // namespace

std::string ozu_SinkTempName(const char *target, const char *tag, int attempt, core_place_t place)
{
  return core_TempName(target, tag, attempt, core_PlacePathMax(place));
}

void ozu_ForgetSweeps(void)
{
  std::lock_guard<std::mutex> hold(sweepLock);
  swept.clear();
}

// Removes temporaries that earlier transfers to this target left beside it. The directory is
// listed once for each handle and directory, and later targets there draw on the kept listing.
void ozu_SweepTarget(const transfer_t *ctl, int handle, core_place_t place, const char *target)
{
  std::string path = target;
  size_t slash = path.rfind('/');
  // The slash stays with the directory: "/a/b/f" gives "/a/b/" and "f", while a bare "f" gives an
  // empty directory, so dir + n below needs no separator.
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = path.substr(dir.size());
  std::vector<std::string> mine;
  {
    std::lock_guard<std::mutex> hold(sweepLock);
    auto key = std::make_pair(handle, dir);
    auto it = swept.find(key);
    if (it == swept.end()) {
      std::vector<std::string> left;
      // A failed listing is kept as an empty one, so the directory is not listed again before
      // ozu_ForgetSweeps.
      if (core_LeftTempsIn(place, dir, &left) < 0)
        left.clear();
      it = swept.emplace(key, std::move(left)).first;
    }
    std::vector<std::string> &left = it->second;
    // Names of this target move to the tail and leave the shared list while the lock is held, so
    // two threads cannot both take one. The removals then run without the lock.
    auto keep = std::stable_partition(left.begin(), left.end(),
                                      [&](const std::string &n) { return !core_TempOfBase(n, base); });
    mine.assign(keep, left.end());
    left.erase(keep, left.end());
  }
  for (const std::string &n : mine) {
    std::string gone = dir + n;
    if (core_RemoveTempAt(place, gone) != 0)
      continue;
    if (place != CORE_PLACE_LOCAL)
      ozu_LogFileUnlink(gone.c_str(), 0);
    if (ctl->out.debug >= 1)
      fprintf(ctl->out.list, "/debug/removed %s, left by an earlier transfer to %s\n", gone.c_str(), target);
  }
}

void ozu_WarnInPlace(const transfer_t *ctl, const char *path, const char *why)
{
  xfer_ReportExit(&ctl->out, OZU_EX_OK, "*** Warning: %s: %s is written in place, as %s; a failure leaves it cut short",
                 ctl->out.verb, core_NameText(path).c_str(), why);
}

// True means the temporary stays in use, even without the old attributes if aside is set. False
// means fd is closed and the temporary name dropped, so ozu_SinkName gives the target again and
// the caller must not use fd.
bool ozu_KeepStoredSink(transfer_t *ctl, const xfer_conn_t &conn, const quor_Attrs_t *old, const char *path, int fd, bool aside,
                        std::string *why)
{
  const char *temp = ctl->sinkTemp;
  if (core_CarryStoredAttrs(old, path, temp, why) == 0 || aside)
    return true;
  xfer_EioRetry(&ctl->out, [&] { return quor_Close(fd); });
  int rc = xfer_EioRetry(&ctl->out, [&] { return quor_Unlink(temp); });
  // A result of -2 is treated like success; after other failures the path is queued for
  // ozu_RemoveLeftTemps.
  if (rc != 0 && rc != -2)
    ozu_NoteLeftTemp(conn, temp);
  // temp points at this same string, so the free has to follow the unlink and the note, which
  // stores its own copy.
  free(ctl->sinkTemp);
  ctl->sinkTemp = nullptr;
  return false;
}

const char *ozu_SinkName(const transfer_t *ctl, const char *target)
{
  return ctl->sinkTemp ? ctl->sinkTemp : target;
}

// Returns an open descriptor, or a negative errno. O_EXCL makes a name already taken fail with
// EEXIST, which moves on to the next of 100 attempts.
int ozu_CreateLocalTemp(transfer_t *ctl, const char *target, mode_t mode)
{
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ozu_SinkTempName(target, CORE_TEMP_GET, attempt, CORE_PLACE_LOCAL);
    if (name.empty())
      return -ENAMETOOLONG;
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST)
      continue;
    if (fd < 0)
      return -errno;
    // An earlier name is released only once the new file exists, so a failed open leaves
    // ctl->sinkTemp as it was.
    free(ctl->sinkTemp);
    ctl->sinkTemp = strdup(name.c_str());
    if (ctl->sinkTemp == nullptr) {
      close(fd);
      unlink(name.c_str());
      return -ENOMEM;
    }
    return fd;
  }
  return -EEXIST;
}

// With remove false only the name is forgotten and the file stays. The name is freed even when the
// unlink fails, so a caller that wants to report it must copy it first.
bool ozu_DropLocalTemp(transfer_t *ctl, bool remove)
{
  if (ctl->sinkTemp == nullptr)
    return true;
  bool gone = !remove || unlink(ctl->sinkTemp) == 0 || errno == ENOENT;
  free(ctl->sinkTemp);
  ctl->sinkTemp = nullptr;
  return gone;
}

void ozu_XferNote(const transfer_t *ctl, const char *fmt, ...)
{
  char msg[4400];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  xfer_ReportLine(&ctl->out, OZU_EX_OK, msg, ctl->abandoned ? OZU_TO_USER : OZU_TO_ALL);
}

void ozu_NoteLeftTemp(const xfer_conn_t &conn, const char *path)
{
  bool lfx = conn.ctx != nullptr && conn.ctx->siteInfo.server_runmode == 2;
  std::lock_guard<std::mutex> hold(leftLock);
  leftTemps.push_back({conn.handle, lfx, path});
}

// Entries stay queued when the connection is known to be down.
void ozu_RemoveLeftTemps(int handle)
{
  if (handle < 0 || ozu_ConnectionKnownDown(handle))
    return;
  std::vector<leftTemp> mine;
  {
    std::lock_guard<std::mutex> hold(leftLock);
    auto keep = std::stable_partition(leftTemps.begin(), leftTemps.end(),
                                      [&](const leftTemp &t) { return t.handle != handle; });
    mine.assign(keep, leftTemps.end());
    leftTemps.erase(keep, leftTemps.end());
  }
  if (mine.empty())
    return;
  std::vector<leftTemp> still;
  {
    xfer_conn_hold on(handle);
    for (const leftTemp &t : mine) {
      // -5000 stands in when the connection could not be held: being neither 0 nor -2, it puts
      // each entry back in the queue.
      int rc = !on.ok ? -5000 : t.lfx ? ozugw_LfxUnlink(t.path.c_str()) : quor_Unlink(t.path.c_str());
      if (rc == 0)
        ozu_LogFileUnlink(t.path.c_str(), 0);
      else if (rc != -2)
        still.push_back(t);
    }
  }
  std::lock_guard<std::mutex> hold(leftLock);
  // Appended, not assigned, since other threads may have noted more while the lock was free.
  leftTemps.insert(leftTemps.end(), still.begin(), still.end());
}

bool ozu_SinkSeeks(const transfer_t *ctl)
{
  const local_file_info_t &lf = ctl->localFile;
  return !lf.pipedFile && !lf.inOrder && lf.localFD >= 0;
}

namespace {

// The stat of a get's sink that is not a pipe.
bool getSinkStat(const transfer_t *ctl, struct stat *st)
{
  const local_file_info_t &lf = ctl->localFile;
  return ctl->xferOperation == IOP_GET && !lf.pipedFile && lf.localFD >= 0 && fstat(lf.localFD, st) == 0;
}

bool nullDevice(const struct stat &st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3); }

}  // namespace

bool ozu_SinkIsFile(const transfer_t *ctl)
{
  struct stat st;
  // The null device takes writes at any offset as a file does, and keeps
  // nothing: a get into it is a file's without the page cache.
  return getSinkStat(ctl, &st) && (S_ISREG(st.st_mode) || nullDevice(st));
}

bool ozu_SinkDiscards(const transfer_t *ctl)
{
  struct stat st;
  return getSinkStat(ctl, &st) && nullDevice(st);
}
