// Global locks, the transfer-concurrency table and the parent-subsystem
// cache.
#include "ozu_locks.h"

#include <errno.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "ozu_context.h"
#include "ozu_log.h"
#include "ozu_paths.h"
#include "ozurc.h"
#include "ozuvars.h"
#include "quor_api.h"

namespace {

// Statically usable before start-up initialises them again.
pthread_mutex_t listingFileLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t contextLock = PTHREAD_MUTEX_INITIALIZER;
// Guards the wait on xferTableCondition; a waiter must hold it.
pthread_mutex_t xferTableLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t xferTableCondition = PTHREAD_COND_INITIALIZER;

// Guards the three variables below, which together form a cache of a single entry and must change
// as one.
std::mutex cacheLock;
int cachedHandle = -1;
std::string cachedPath;
// 0 means nothing usable is cached.
uint32_t cachedSubsysID = 0;

}  // namespace

// Stops at the first failure and returns -1. It has to run before other threads use the locks,
// since setting up a mutex that is held is undefined.
int ozu_InitGlobalLocks(void)
{
  // Bare lines: ozu_Report takes the listing lock, which may be the one
  // that failed.
  if (pthread_mutex_init(&listingFileLock, nullptr) != 0) {
    fprintf(errFile, "*** Error initializing mutex: listingFileLock\n");
    return -1;
  }
  if (pthread_mutex_init(&contextLock, nullptr) != 0) {
    fprintf(errFile, "*** Error initializing mutex: contextLock\n");
    return -1;
  }
  if (pthread_mutex_init(&xferTableLock, nullptr) != 0) {
    fprintf(errFile, "*** Error initializing mutex: xferTableLock\n");
    return -1;
  }
  if (pthread_cond_init(&xferTableCondition, nullptr) != 0) {
    fprintf(errFile, "*** Error initializing condition: xferTableCondition\n");
    return -1;
  }
  return 0;
}

// The pthread calls return a positive error number, which these wrappers negate, so 0 is success
// and a negative value an error. The mutexes have default attributes, so a thread must not lock
// one it already holds.
int ozu_LockListingFile(void) { return -pthread_mutex_lock(&listingFileLock); }
int ozu_UnlockListingFile(void) { return -pthread_mutex_unlock(&listingFileLock); }
int ozu_LockSessContext(void) { return -pthread_mutex_lock(&contextLock); }
int ozu_UnlockSessContext(void) { return -pthread_mutex_unlock(&contextLock); }
int ozu_XferTableLock(void) { return -pthread_mutex_lock(&xferTableLock); }
int ozu_XferTableUnlock(void) { return -pthread_mutex_unlock(&xferTableLock); }
int ozu_XferTableSignal(void) { return -pthread_cond_signal(&xferTableCondition); }

// The caller must hold xferTableLock, which is released during the wait and held again on return.
// Two zeros wait without a limit. A return of 0 does not prove that anything changed, because a
// condition wait may wake by itself, so callers have to test their condition again. A timeout
// returns -ETIMEDOUT.
int ozu_XferTableCondWait(int Seconds, int Usecs)
{
  int rc;
  if (Seconds == 0 && Usecs == 0) {
    rc = pthread_cond_wait(&xferTableCondition, &xferTableLock);
  } else {
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0)
      return -1;
    // The wait needs an absolute time with the nanoseconds below one second, so surplus
    // microseconds carry over: 900000 + 250000 adds 1 second and leaves 150000000 ns.
    long usec = long(now.tv_usec) + Usecs;
    struct timespec until;
    until.tv_sec = now.tv_sec + Seconds + usec / 1000000;
    until.tv_nsec = (usec % 1000000) * 1000;
    rc = pthread_cond_timedwait(&xferTableCondition, &xferTableLock, &until);
  }
  if (rc == 0 || rc == EINVAL)
    return 0;
  return -rc;
}

// Builds the context's table of transfer limits by file size: the configured rows, then one added
// row that takes any size. If the configuration cannot be read, the added row is the whole table.
int ozu_GetContextMaxXfers(ozu_context_t *TheContext)
{
  int count = 0;
  xfer_size_to_count_t *table = nullptr;
  int rc = quorex_ConfGetXferConcurrency(&count, &table);
  if (rc < 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE,
               "*** %s: Warning - error %d getting max concurrent xfers from %s. Using default max "
               "xfer settings\n",
               "ozu_GetContextMaxXfers", rc, TheContext->quor_name ? TheContext->quor_name : "");
    free(table);
    table = nullptr;
    count = 0;
  }
  if (count < 0)
    count = 0;
  // One row more than configured. With a null table realloc works as malloc, which covers the
  // failed read.
  size_t size = sizeof(xfer_size_to_count_t) * size_t(count + 1);
  auto *grown = static_cast<xfer_size_to_count_t *>(realloc(table, size));
  if (grown == nullptr) {
    free(table);
    TheContext->xferSizeTable = nullptr;
    TheContext->xferSizeCount = 0;
    ozu_MallocError(long(size), "ozu_GetContextMaxXfers", __FILE__, __LINE__);
    return -12;
  }
  // Zeroed bounds mean from 0 with no upper limit. The row must stay last, because the search
  // takes the first match.
  memset(&grown[count], 0, sizeof grown[count]);
  grown[count].max_xfers = globalDefs.maxXferThreads > 0 ? globalDefs.maxXferThreads : 20;
  // The old table goes only once its replacement is ready.
  free(TheContext->xferSizeTable);
  TheContext->xferSizeTable = grown;
  TheContext->xferSizeCount = count + 1;
  if (debug >= 2) {
    fprintf(listF, "/debug/ Max Concurrent xfers for server host %s = %d\n",
            TheContext->quor_name ? TheContext->quor_name : "", TheContext->xferSizeCount);
    for (int i = 0; i < TheContext->xferSizeCount; ++i)
      fprintf(listF, "Entry %d  Max xfers: %d min_size: %lu max size: %lu\n", i,
              grown[i].max_xfers, static_cast<unsigned long>(grown[i].min_size),
              static_cast<unsigned long>(grown[i].max_size));
  }
  return 0;
}

// Adds up the rows' limits and caps the sum at maxXferThreads if that is set. Rows of 8 and 4 plus
// the added row of 10 make 22, which a setting of 10 cuts to 10. Without a table the result is 0.
int ozu_GetMaxXfers(void)
{
  const ozu_context_t *ctx = keyset ? keyset->curContext : nullptr;
  int total = 0;
  for (int i = 0; ctx && ctx->xferSizeTable && i < ctx->xferSizeCount; ++i)
    total += ctx->xferSizeTable[i].max_xfers;
  if (globalDefs.maxXferThreads > 0 && globalDefs.maxXferThreads < total)
    total = globalDefs.maxXferThreads;
  if (debug >= 2)
    fprintf(listF, "%s: maximum concurrent transfers for this xfer: %d\n", "ozu_GetMaxXfers",
            total);
  return total;
}

int ozu_GetXferSizeInx(uint64_t FileSize) { return ozu_GetXferSizeInxOf(keyset ? keyset->curContext : nullptr, FileSize); }

// Returns the index of the first row with min_size <= FileSize < max_size, so a file of exactly
// max_size belongs to a later row. A max_size of 0 means no upper limit.
int ozu_GetXferSizeInxOf(const ozu_context *ctx, uint64_t FileSize)
{
  for (int i = 0; ctx && ctx->xferSizeTable && i < ctx->xferSizeCount; ++i) {
    const xfer_size_to_count_t &e = ctx->xferSizeTable[i];
    if (e.min_size <= FileSize && (e.max_size == 0 || FileSize < e.max_size))
      return i;
  }
  // A table from ozu_GetContextMaxXfers ends in a row for any size, so this is reached when there
  // is no context or no table.
  ozu_Report(OZU_EX_SOFTWARE, OZU_TO_ALL,
             "*** %s: Internal Error: cannot find xferSizeTable entry for size = %llu (line %d, "
             "file %s)",
             "ozu_GetXferSizeInx", static_cast<unsigned long long>(FileSize), __LINE__, __FILE__);
  return -1;
}

long ozu_GetSysPageSize(void)
{
  long n = sysconf(_SC_PAGESIZE);
  return n > 0 ? n : 4096;
}

// Returns 0 on failure; callers that need the error code use ozu_ParentSubsys.
uint32_t ozu_GetParentSubsysID(const char *pathName)
{
  uint32_t id = 0;
  ozu_ParentSubsysOn(keyset ? keyset->curContext : nullptr, pathName, &id);
  return id;
}

uint32_t ozu_GetParentSubsysIDOn(const ozu_context *ctx, const char *pathName, const ozu_reporter_t *r)
{
  uint32_t id = 0;
  ozu_ParentSubsysOn(ctx, pathName, &id, r);
  return id;
}

int ozu_ParentSubsys(const char *pathName, uint32_t *id)
{
  return ozu_ParentSubsysOn(keyset ? keyset->curContext : nullptr, pathName, id);
}

// Cuts the last component off the full path and asks for the attributes of what remains: /a/b/f
// becomes /a/b, and /f becomes /. Files of one directory looked up in a row therefore share the
// cached answer. On failure *id stays 0 and the negative code is returned.
int ozu_ParentSubsysOn(const ozu_context *ctx, const char *pathName, uint32_t *id, const ozu_reporter_t *r)
{
  *id = 0;
  char path[4097];
  makeQUORpath_r(0, pathName, path);
  char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    char msg[4200];
    snprintf(msg, sizeof msg, "*** %s: Internal error getting subsys parent for %s", "ozu_GetParentSubsysID",
             pathName);
    ozu_ReportTo(r, OZU_EX_OK, msg, OZU_TO_ERRFILE);
  } else if (slash == path)
    path[1] = '\0';
  else
    *slash = '\0';
  int handle = ctx ? ctx->handle : -1;
  // Held through the server call as well, so a second thread waits and can then use the fresh
  // entry.
  std::lock_guard<std::mutex> hold(cacheLock);
  // Two connections may hold the same path; the cache is per connection.
  if (cachedSubsysID > 0 && cachedHandle == handle && cachedPath == path) {
    *id = cachedSubsysID;
    return 0;
  }
  quor_fileattr_t attrs;
  int rc = ozu_EioRetry([&] { return quor_FileGetAttributes(path, &attrs); }, r);
  if (rc < 0) {
    ozu_StorageErrorTo(r, OZU_EX_STORAGE, rc, "quor_FileGetAttributes", path);
    return rc;
  }
  // The entry is replaced only after success, so a failed lookup leaves the previous one usable.
  cachedHandle = handle;
  cachedPath = path;
  cachedSubsysID = attrs.Attrs.SubSystemId;
  *id = cachedSubsysID;
  return 0;
}
