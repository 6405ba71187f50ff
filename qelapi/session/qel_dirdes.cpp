// Directory descriptors belong to the gateway session that gave them. When
// the connection breaks (a reply that could not be read, a lost socket)
// the session ends and its descriptors with it; the next call opens a new
// session, where the same number names nothing, or another directory. A
// close of such a descriptor therefore sends nothing and opens nothing.
#include <mutex>
#include <vector>

#include "quor_api_internal.h"

namespace {

struct OpenDir {
  quor_connection_t* conn;
  uint32_t generation;
  int lfx;
  int dirdes;
};

std::mutex dirsLock;
std::vector<OpenDir> dirs;  // guarded by dirsLock

}  // namespace

void qelapi_DirOpened(qelapi_tcontext_t* ts, int lfx, int dirdes) {
  if (ts == nullptr || ts->connection == nullptr || dirdes < 0) return;
  quor_connection_t* conn = ts->connection;
  std::lock_guard<std::mutex> hold(dirsLock);
  // A number given again replaces what an earlier session left under it.
  std::erase_if(dirs, [&](const OpenDir& d) { return d.conn == conn && d.lfx == lfx && d.dirdes == dirdes; });
  dirs.push_back({conn, conn->generation.load(), lfx, dirdes});
}

int qelapi_DirClosing(int lfx, int dirdes) {
  {
    std::lock_guard<std::mutex> hold(dirsLock);
    if (dirs.empty()) return 0;
  }
  qelapi_tcontext_t* ts = qelapi_GetThreadContext();
  if (ts == nullptr) return 0;
  quor_connection_t* conn = qelapi_BindThreadCurrent(ts);
  if (conn == nullptr) return 0;
  std::lock_guard<std::mutex> hold(dirsLock);
  for (size_t i = 0; i < dirs.size(); i++) {
    const OpenDir& d = dirs[i];
    if (d.conn != conn || d.lfx != lfx || d.dirdes != dirdes) continue;
    bool ended = conn->broken || conn->state != CONNECTION_OPEN || conn->generation != d.generation;
    dirs.erase(dirs.begin() + std::ptrdiff_t(i));
    return ended ? 1 : 0;
  }
  return 0;
}
