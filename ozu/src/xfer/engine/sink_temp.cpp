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
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "ozu_connect.h"
#include "ozu_context.h"
#include "ozu_dispatch.h"
#include "ozu_log.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "xfer_record.h"

namespace {

struct leftTemp {
  int handle;
  bool lfx;
  std::string path;
};
std::mutex leftLock;
std::vector<leftTemp> leftTemps;  // the main thread and workers, under leftLock

}  // namespace

std::string ozu_SinkTempName(const char *target, const char *tag, int serial, int attempt)
{
  const char *slash = strrchr(target, '/');
  std::string dir = slash ? std::string(target, size_t(slash - target) + 1) : std::string();
  char name[96];
  snprintf(name, sizeof name, ".ozu-%s-%ld-%d-%d-%ld", tag, long(getpid()), serial, attempt, long(time(nullptr)));
  return dir + name;
}

const char *ozu_SinkName(const transfer_t *ctl, const char *target)
{
  return ctl->sinkTemp ? ctl->sinkTemp : target;
}

int ozu_CreateLocalTemp(transfer_t *ctl, const char *target, mode_t mode)
{
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ozu_SinkTempName(target, "get", ctl->xferSerialNumber, attempt);
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST)
      continue;
    if (fd < 0)
      return -errno;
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
  setExitResult(OZU_EX_OK, msg, ctl->abandoned ? 6 : 7);
}

void ozu_NoteLeftTemp(int conHandle, const char *path)
{
  ozu_context_t *ctx = ozu_LookupConnection(conHandle);
  bool lfx = ctx != nullptr && ctx->siteInfo.server_runmode == 2;
  std::lock_guard<std::mutex> hold(leftLock);
  leftTemps.push_back({conHandle, lfx, path});
}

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
      int rc = !on.ok ? -5000 : t.lfx ? ozugw_LfxUnlink(t.path.c_str()) : quor_Unlink(t.path.c_str());
      if (rc == 0)
        ozu_LogFileUnlink(t.path.c_str(), 0);
      else if (rc != -2)
        still.push_back(t);
    }
  }
  std::lock_guard<std::mutex> hold(leftLock);
  leftTemps.insert(leftTemps.end(), still.begin(), still.end());
}
