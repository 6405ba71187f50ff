// The progress line of the transfer commands.
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include "ozu_locks.h"
#include "ozu_log.h"
#include "ozu_misc.h"
#include "ozu_process.h"
#include "quor_api.h"
#include "quor_program.h"
#include "xfer_record.h"
#include "xfer_report.h"

namespace {

// Keeps one console line current while transfers run. Launching marks a command active and starts
// a detached thread unless one is running; about twice a second it sums the active table entries
// and prints the totals. Stopping clears the mark and waits for the thread to announce its own
// end. The functions at the end are separate: they pace a transfer's retries through its retryWait
// state.
struct divisor {
  double div;
  const char *unit;
};
// Largest first, since unitOf takes the first divisor not above the value: 2.5e9 skips TB and
// becomes 2.50GB.
const divisor divisorTab[] = {{1e12, "TB"}, {1e9, "GB"}, {1e6, "MB"},
                              {1e3, "KB"},  {1, "B "},   {0, "  "}};

const divisor &unitOf(double v)
{
  for (const divisor &d : divisorTab)
    if (d.div <= v)
      return d;
  // Reached by a negative value; its divisor is 0, so callers test before dividing.
  return divisorTab[5];
}

pthread_mutex_t progressMutex;
pthread_cond_t progressCondition;
// Set once both objects exist. pthread_once never reruns the setup, so after a failure launch and
// stop stay no-ops.
int progressVarsInitted = 0;
int progressThreadActive = 0;
int readWriteCmdActive = 0;
pthread_once_t progressOnce = PTHREAD_ONCE_INIT;

// Where the failures of setting the thread up are told (the first
// batch's output).
const xfer_output_t *initOut = nullptr;

void ozu_InitProgressVars(void)
{
  int rc = pthread_mutex_init(&progressMutex, nullptr);
  if (rc != 0) {
    xfer_Report(initOut, OZU_EX_OK, OZU_TO_ERRFILE, "*** %s: Error %d initializing mutex: progressMutex\n",
                "ozu_InitProgressVars", rc);
    return;
  }
  rc = pthread_cond_init(&progressCondition, nullptr);
  if (rc != 0) {
    xfer_Report(initOut, OZU_EX_OK, OZU_TO_ERRFILE, "*** %s: Error %d initializing condition: progressCondition\n",
                "ozu_InitProgressVars", rc);
    return;
  }
  progressVarsInitted = 1;
}

void *ozu_XferProgressThread(void *)
{
  bool shown = false;
  for (;;) {
    pthread_mutex_lock(&progressMutex);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_nsec += 500000000;
    // The deadline is absolute and its nanoseconds must stay below one second: 700000000 +
    // 500000000 becomes one second more and 200000000.
    if (ts.tv_nsec >= 1000000000) {
      ts.tv_sec++;
      ts.tv_nsec -= 1000000000;
    }
    if (readWriteCmdActive || shown)
      pthread_cond_timedwait(&progressCondition, &progressMutex, &ts);
    // Copied so that progressMutex is released before the table lock is taken; the two are never
    // held together here.
    int cmdActive = readWriteCmdActive;
    pthread_mutex_unlock(&progressMutex);

    ozu_XferTableLock();
    if (ozu_ActiveTransfers == 0) {
      if (cmdActive) {
        ozu_XferTableUnlock();
        continue;
      }
      if (shown)
        ozu_ConsoleMessage("");
      ozu_XferTableUnlock();
      pthread_mutex_lock(&progressMutex);
      // The thread is detached, so this flag and the broadcast are how a stop learns that it
      // ended.
      progressThreadActive = 0;
      pthread_cond_broadcast(&progressCondition);
      pthread_mutex_unlock(&progressMutex);
      return nullptr;
    }
    double T = 0, D = 0;
    int A = 0;
    for (transfer_t *t = ozu_XferTable; t != nullptr && A < ozu_ActiveTransfers; t = t->next) {
      if (t->busystate != TRANSFER_ENTRY_ACTIVE || !t->transfer_active)
        continue;
      A++;
      T += double(t->transferLength.load());
      // Converting before subtracting keeps a negative difference negative. Address 150, start 100
      // and offset 20 count as 70 bytes.
      D += double(t->currentSrcAddr.load()) - double(t->srcOffset.load()) +
           double(t->currentSrcOffset.load());
    }
    int queued = ozu_QueuedTransfers, done = ozu_CompletedXfers, failed = ozu_FailedXfers;
    ozu_XferTableUnlock();
    char line[256];
    ozu_FormatProgressLine(line, sizeof line, A, queued, T, D, done, failed);
    ozu_ConsoleMessage(line);
    shown = true;
  }
}

}  // namespace

void ozu_FormatProgressLine(char *out, size_t size, int active, int queued, double T, double D,
                            int done, int failed)
{
  double pct = T > 1 ? D / T * 100.0 : 0.0;
  const divisor &ut = unitOf(T);
  const divisor &ud = unitOf(D);
  snprintf(out, size,
           "Active: %3d, Queued %5d [In-flight: %.2f%s Xferred: %.2f%s %3.2f%%] [Done: %d Failed: %d]",
           active, queued, T > 0 && ut.div > 0 ? T / ut.div : 0.0, ut.unit,
           D > 0 && ud.div > 0 ? D / ud.div : 0.0, ud.unit, pct, done, failed);
}

void ozu_LaunchXferProgressThread(const xfer_output_t *out)
{
  if (!out->progress || !isatty2)
    return;
  initOut = out;
  int rc = pthread_once(&progressOnce, ozu_InitProgressVars);
  if (rc != 0) {
    xfer_Report(out, OZU_EX_OK, OZU_TO_ERRFILE, "*** %s: error %d on pthread_once call\n",
                "ozu_LaunchXferProgressThread", rc);
    return;
  }
  if (!progressVarsInitted)
    return;
  pthread_mutex_lock(&progressMutex);
  readWriteCmdActive = 1;
  if (!progressThreadActive) {
    pthread_t id;
    // Created with the mutex held, so the thread blocks at its first lock until the flag below is
    // set. Otherwise a quick exit could clear the flag first and leave a stop waiting forever.
    if (xfer_ThreadCreate(out, &id, nullptr, ozu_XferProgressThread, nullptr) == 0) {
      pthread_detach(id);
      progressThreadActive = 1;
      if (out->debug >= 1)
        fprintf(out->list, "[debug]%s: launched xfer progress thread\n", "ozu_LaunchXferProgressThread");
    } else {
      char msg[256];
      snprintf(msg, sizeof msg, "*** %s: Unrecoverable error(s) launching progress-message thread",
               "ozu_LaunchXferProgressThread");
      xfer_ReportLine(out, OZU_EX_OSERR, msg, OZU_TO_USER);
      readWriteCmdActive = 0;
    }
  }
  pthread_mutex_unlock(&progressMutex);
}

int ozu_StopXferProgressThread(void)
{
  if (!progressVarsInitted)
    return 0;
  pthread_mutex_lock(&progressMutex);
  readWriteCmdActive = 0;
  // The broadcast cuts the thread's half-second wait short, but it ends only once no transfer is
  // active, so this can last that long.
  while (progressThreadActive) {
    pthread_cond_broadcast(&progressCondition);
    pthread_cond_wait(&progressCondition, &progressMutex);
  }
  pthread_mutex_unlock(&progressMutex);
  return 0;
}

// True means the abort cut the sleep short.
bool ozu_SleepUnlessAborted(transfer_t *ctl, int seconds)
{
  return !qelapi_SleepUnless(seconds, [ctl] { return ctl->abortSignalled > 0; });
}

bool ozu_WaitToRetry(transfer_t *ctl, int seconds)
{
  // The episode lasts until a write goes through (ozu_RetryDone), over the
  // tries between the waits too: a stop then ends it at the next look.
  int32_t idle = 0;
  // retryWait goes from 0 (idle) to 1 (retrying); a 2 (stopped) is left alone, so a stop between
  // tries is not lost.
  ctl->retryWait.compare_exchange_strong(idle, 1);
  bool aborted = !qelapi_SleepUnless(seconds, [ctl] { return ctl->abortSignalled > 0 || ctl->retryWait == 2; });
  return aborted || ctl->retryWait == 2;
}

bool ozu_RetryDone(transfer_t *ctl)
{
  int32_t waiting = 1;
  // Only 1 returns to 0; a stop that came first stays 2 and makes the result false.
  ctl->retryWait.compare_exchange_strong(waiting, 0);
  return ctl->retryWait != 2;
}

bool ozu_StopRetryWait(transfer_t *ctl)
{
  int32_t waiting = 1;
  // Succeeds only during a retry episode, so a second stop gets false.
  return !ctl->abandoned && ctl->retryWait.compare_exchange_strong(waiting, 2);
}

