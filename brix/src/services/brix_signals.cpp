// The signal thread: SIGUSR1 starts a forced shutdown, SIGUSR2 writes the
// state dump. Both signals are blocked in every thread and taken here by
// sigwait.
//
// A thread blocked in a pipe nobody reads (or writes) would never see the
// shutdown flag. Such calls are marked while they run; during the grace
// period the signal thread keeps sending them a wake signal whose handler
// does nothing and is installed without SA_RESTART, so the call fails with
// EINTR and its caller finds the flag. The wake is sent again and again
// because one that lands just before the call begins is lost.
//
// A member being restored when the process ends by a signal, or by the
// shutdown's last resort, would be left cut short: its file is removed
// first (from the handler, with signal-safe calls only).
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "brix.h"
#include "brix_run.h"
#include "core_nametext.h"
#include "quor_program.h"

namespace {

constexpr int kMaxBlockingCalls = brix_run_signals_t::kMaxBlockingCalls;
// The grace period is cut into slices; the wake goes out at each.
constexpr int kGraceSeconds = 30;
constexpr int kWakeSliceUsecs = 50000;

using blockingCall = brix_run_signals_t::blockingCall;

int wakeSignal() { return SIGRTMIN + 2; }

void wakeHandler(int) {}

void wakeBlockedCalls() {
  std::lock_guard<std::mutex> g(brix_run.sig.blockingLock);
  for (blockingCall& c : brix_run.sig.blockingCalls)
    if (c.used) pthread_kill(c.tid, wakeSignal());
}

using partialNote = brix_run_signals_t::partialNote;
static_assert(std::atomic<int>::is_always_lock_free, "the ending handler reads partialCurrent");
const int endingSignals[] = {SIGINT, SIGTERM, SIGHUP};

char* appendText(char* p, const char* s) {
  size_t n = strlen(s);
  memcpy(p, s, n);
  return p + n;
}

// Signal-safe: removes the noted file and writes one line about it.
void removePartialFile() {
  int i = brix_run.sig.partialCurrent.exchange(-1);
  if (i < 0) return;
  const partialNote& n = brix_run.sig.partialNotes[i];
  if (unlinkat(n.dirFd, n.removePath, 0) != 0) return;
  char* line = brix_run.sig.removedLine;
  char* p = appendText(line, "ERROR: Extract of ");
  p = core_PutNameText(p, n.memberPath, strlen(n.memberPath));
  p = appendText(p, n.hadOld ? " stopped: its partial copy was removed and the file there before is kept\n"
                             : " stopped: its partial copy was removed\n");
  ssize_t w = write(STDERR_FILENO, line, size_t(p - line));
  (void)w;
}

void endingHandler(int sig) {
  int saved = errno;
  removePartialFile();
  errno = saved;
  // The handler was reset on entry: the signal now ends the process.
  raise(sig);
}

sigset_t signalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

}  // namespace

void brix_ForcedShutdown(void) {
  brix_SetProgramPhase(BTP_FORCED_SHUTDOWN);
  if (brix_run.opt.brix_option_flags & BRIX_OPT_STATUS_FIFO) brix_StatusMsg(1, "SHUTDOWN initiated");
  brix_run.brix_shutdown_signalled = 1;
  // The running operation winds down by itself; a process still here after
  // the grace period is ended.
  for (int slice = 0; slice < kGraceSeconds * (1000000 / kWakeSliceUsecs); slice++) {
    wakeBlockedCalls();
    ozugw_ThreadSleep(0, kWakeSliceUsecs);
  }
  removePartialFile();
  kill(getpid(), SIGKILL);
  _exit(BRIX_EX_SOFTWARE);
}

bool brix_SleepUnlessShutdown(int seconds) {
  return !qelapi_SleepUnless(seconds, [] { return brix_run.brix_shutdown_signalled.load() != 0; });
}

int brix_BlockingCallBegin(void) {
  std::lock_guard<std::mutex> g(brix_run.sig.blockingLock);
  for (int i = 0; i < kMaxBlockingCalls; i++)
    if (!brix_run.sig.blockingCalls[i].used) {
      brix_run.sig.blockingCalls[i].tid = pthread_self();
      brix_run.sig.blockingCalls[i].used = true;
      return i;
    }
  return -1;
}

void brix_BlockingCallEnd(int mark) {
  if (mark < 0 || mark >= kMaxBlockingCalls) return;
  std::lock_guard<std::mutex> g(brix_run.sig.blockingLock);
  brix_run.sig.blockingCalls[mark].used = false;
}

void brix_InterruptibleToEnd(void) { (void)brix_BlockingCallBegin(); }

void brix_NotePartialFile(int dirFd, const char* removePath, const char* memberPath, int hadOld) {
  if (!removePath) {
    brix_run.sig.partialCurrent.store(-1);
    return;
  }
  partialNote& n = brix_run.sig.partialNotes[brix_run.sig.partialCurrent.load() == 0 ? 1 : 0];
  n.dirFd = dirFd;
  brix_strlcpy(n.removePath, removePath, sizeof n.removePath);
  brix_strlcpy(n.memberPath, memberPath ? memberPath : removePath, sizeof n.memberPath);
  n.hadOld = hadOld;
  brix_run.sig.partialCurrent.store(int(&n - brix_run.sig.partialNotes));
}

void* brix_SignalThread(void*) {
  sigset_t set = signalSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR2) {
      if (brix_run.opt.brix_debug_level > 0) {
        console_message("", "");
        fprintf(stderr, "%s: caught signal SIGUSR2\n", "brix_SignalThread");
      }
      brix_DumpStatus();
    } else if (sig == SIGUSR1) {
      if (brix_run.opt.brix_debug_level > 0) {
        console_message("", "");
        fprintf(stderr, "%s: caught signal SIGUSR1\n", "brix_SignalThread");
      }
      brix_ForcedShutdown();
    }
  }
  return nullptr;
}

int brix_SigInit(void) {
  struct sigaction wake;
  memset(&wake, 0, sizeof wake);
  wake.sa_handler = wakeHandler;
  sigemptyset(&wake.sa_mask);
  wake.sa_flags = 0;  // no SA_RESTART: a blocked call returns EINTR
  if (sigaction(wakeSignal(), &wake, nullptr) != 0) {
    fprintf(stderr, "%s (%s) error %d installing the wake handler (line %d)\n", "ERROR", "brix_SigInit", errno,
            __LINE__);
    brix_SetExitCode(BRIX_EX_OSERR);
    return -1;
  }
  for (int sig : endingSignals) {
    struct sigaction old, ending;
    // A signal the caller ignores (a run in the background) stays ignored.
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    memset(&ending, 0, sizeof ending);
    ending.sa_handler = endingHandler;
    sigemptyset(&ending.sa_mask);
    ending.sa_flags = SA_RESETHAND;
    sigaction(sig, &ending, nullptr);
  }
  sigset_t set = signalSet();
  int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) {
    fprintf(stderr, "%s (%s) error %d initializing signal mask (line %d)\n", "ERROR", "brix_SigInit", rc,
            __LINE__);
    brix_SetExitCode(BRIX_EX_OSERR);
    return -1;
  }
  pthread_t tid;
  if (ozugw_ThreadCreate(&tid, nullptr, brix_SignalThread, nullptr) == 0) pthread_detach(tid);
  return 0;
}
