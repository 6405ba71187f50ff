// Program phases, the status FIFO (one NUL-terminated line per event and a
// heartbeat when nothing happens) and the state dump of SIGUSR2.
#include <errno.h>
#include <sched.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "brix.h"
#include "brix_run.h"
#include "quor_program.h"

namespace {

struct phaseRow {
  int number;
  const char* name;
};

// A phase with no row here has no name: brix_LookupProgPhase then gives nullptr, which
// brix_ProgramPhaseName turns into "NONE" for status lines and the dump.
const phaseRow phaseTable[] = {
    {BTP_OPEN_CONNECTION, "OPEN_CONNECTION"},
    {BTP_SHUTDOWN, "SHUTDOWN"},
    {BTP_FORCED_SHUTDOWN, "FORCED_SHUTDOWN"},
    {BTP_GEN_FILELIST, "GEN_FILELIST"},
    {BTP_CREATE_WRITEARCHIVE, "CREATE-WRITE_ARCHIVE"},
    {BTP_CREATE_VERIFYARCHIVE, "CREATE-VERIFY_ARCHIVE"},
    {BTP_CREATE_COPYINDEX, "CREATE-COPY_INDEX"},
    {BTP_CREATE_RMLOCAL, "CREATE-RM_LOCALFILES"},
    {BTP_EXTRACT_OPEN_FILES, "EXTRACT-OPEN_FILES"},
    {BTP_EXTRACT_PASS1, "EXTRACT-PASS1"},
    {BTP_EXTRACT_READARCHIVE, "EXTRACT-READ_ARCHIVE"},
    {BTP_LIST_OPENINDEX, "LIST-OPEN_INDEX"},
    {BTP_LIST_READINDEX, "LIST-READ_INDEX"},
    {BTP_BLDIDX_OPENFILES, "BUILD_INDEX-OPEN_FILES"},
    {BTP_BLDIDX_READARCHIVE, "BUILD_INDEX-READ_ARCHIVE"},
    {BTP_VERIFY_PASS1, "VERIFY-PASS1"},
    {BTP_VERIFY_PASS2, "VERIFY-PASS2"},
};

const size_t status_msglen = 1024;

// Writes the pending line and its NUL to the FIFO fd in one write (SIGPIPE
// is ignored for the whole run), then empties it. Called under
// statusFifoLock.
void writePending(brix_run_log_t* log, int fd) {
  if (fd < 0 || !log->status_msgline || !log->status_msgline[0]) return;
  // The NUL is counted in because it ends the event. Lines are built with a cap of 1024 bytes
  // including the NUL, below Linux's 4096-byte PIPE_BUF, so a line enters the pipe whole or not at
  // all.
  size_t n = strlen(log->status_msgline) + 1;
  ssize_t w = write(fd, log->status_msgline, n);
  (void)w;  // a full pipe or a departed reader loses the line; the run goes on
  // An empty line is the sign for brix_StatusThread that a heartbeat is due.
  log->status_msgline[0] = '\0';
}

}  // namespace

int brix_InitGlobalLocks(void) { return 0; }
int brix_LockListingFile(void) { return pthread_mutex_lock(&brix_run.log.listingFileLock); }
int brix_UnlockListingFile(void) { return pthread_mutex_unlock(&brix_run.log.listingFileLock); }
int brix_LockStatusFifo(void) { return pthread_mutex_lock(&brix_run.log.statusFifoLock); }
int brix_UnlockStatusFifo(void) { return pthread_mutex_unlock(&brix_run.log.statusFifoLock); }

void brix_SetProgramPhase(int phase) { brix_run.log.brix_prog_phase = phase; }
int brix_GetProgramPhase(void) { return brix_run.log.brix_prog_phase; }

const char* brix_LookupProgPhase(int phase) {
  for (const phaseRow& r : phaseTable)
    if (r.number == phase) return r.name;
  return nullptr;
}

const char* brix_ProgramPhaseName(void) {
  const char* name = brix_LookupProgPhase(brix_run.log.brix_prog_phase);
  return name ? name : "NONE";
}

// Does nothing and succeeds when the option is off. The zeroed buffer starts as an empty line;
// until it exists brix_StatusMsg returns early, so messages before this call are dropped.
int brix_InitStatusFifo(brix_run_t* run) {
  if (!(run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO)) return 0;
  char* line = static_cast<char*>(calloc(status_msglen + 1, 1));
  if (!line) {
    fprintf(stderr, "%s (%s) error allocating status message buffer\n", "ERROR",
            "brix_InitStatusFifo");
    return -12;
  }
  brix_run_log_t* log = &run->log;
  pthread_mutex_lock(&log->statusFifoLock);
  log->status_msgline = line;
  snprintf(log->pid_str, sizeof log->pid_str, "%d", int(getpid()));
  pthread_mutex_unlock(&log->statusFifoLock);
  return 0;
}

// With flush equal to 1 the line goes out at once. Otherwise it waits for the next pass of
// brix_StatusThread, and a message that comes sooner replaces it, since there is one pending line
// and no queue.
void brix_StatusMsg(int flush, const char* format, ...) {
  brix_run_log_t* log = &brix_run.log;
  if (!(brix_run.opt.brix_option_flags & BRIX_OPT_STATUS_FIFO) || !log->status_msgline) return;
  // The phase is read under the lock, as the heartbeat reads it, so that
  // no line names a phase older than one already written.
  pthread_mutex_lock(&log->statusFifoLock);
  const char* phase = brix_ProgramPhaseName();
  // Room for the message and its NUL beside the pid, the phase, two blanks and the newline. For
  // pid 12345 in phase SHUTDOWN that is 1024 - 5 - 8 - 5 = 1006: at most 1005 characters, and a
  // full line of 1021. A long message is cut, but the newline stays.
  long room = long(status_msglen) - long(strlen(log->pid_str)) - long(strlen(phase)) - 5;
  if (room < 1) room = 1;
  std::string msg(size_t(room), '\0');
  va_list ap;
  va_start(ap, format);
  vsnprintf(msg.data(), size_t(room), format, ap);
  va_end(ap);
  snprintf(log->status_msgline, status_msglen, "%s %s %s\n", log->pid_str, phase, msg.c_str());
  if (flush == 1) writePending(log, log->brix_status_pipefd);
  pthread_mutex_unlock(&log->statusFifoLock);
}

// The last line and the close under one hold of the lock, so no heartbeat
// can follow the shutdown line.
void brix_CloseStatusFifo(brix_run_t* run) {
  brix_run_log_t* log = &run->log;
  pthread_mutex_lock(&log->statusFifoLock);
  // A second call finds -1 here and does nothing.
  if (log->brix_status_pipefd >= 0) {
    if ((run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO) && log->status_msgline) {
      snprintf(log->status_msgline, status_msglen, "%s %s SHUTTING DOWN\n", log->pid_str,
               brix_ProgramPhaseName());
      writePending(log, log->brix_status_pipefd);
    }
    close(log->brix_status_pipefd);
    // brix_StatusThread keeps running after this; the -1 makes writePending return before it
    // writes to a descriptor number that another file may have been given.
    log->brix_status_pipefd = -1;
  }
  pthread_mutex_unlock(&log->statusFifoLock);
}

void* brix_StatusThread(void* arg) {
  brix_run_t* run = static_cast<brix_run_t*>(arg);
  brix_run_log_t* log = &run->log;
  for (;;) {
    pthread_mutex_lock(&log->statusFifoLock);
    // A line still pending is sent in place of a heartbeat, so a heartbeat goes out just when no
    // message is waiting.
    if (log->status_msgline && !log->status_msgline[0])
      snprintf(log->status_msgline, status_msglen, "%s %s HEARTBEAT\n", log->pid_str, brix_ProgramPhaseName());
    writePending(log, log->brix_status_pipefd);
    pthread_mutex_unlock(&log->statusFifoLock);
    // Sleeps without the lock, or brix_StatusMsg would stall for the whole interval.
    ozugw_ThreadSleep(run->opt.brix_status_interval, 0);
  }
  return nullptr;
}

int brix_StartStatusThread(brix_run_t* run) {
  pthread_attr_t attr;
  if (ozugw_ThreadAttrInit(&attr) != 0) {
    fprintf(stderr, "%s (%s) Error %d starting <status> thread at line %d\n", "ERROR",
            "brix_StartStatusThread", errno, __LINE__);
    brix_SetExitCode(BRIX_EX_OSERR);
    return -1;
  }
  pthread_t tid;
  if (ozugw_ThreadCreate(&tid, &attr, brix_StatusThread, run) != 0) {
    fprintf(stderr, "%s (%s) *** Error %d creating thread at line %d\n", "ERROR",
            "brix_StartStatusThread", errno, __LINE__);
    pthread_attr_destroy(&attr);
    return -1;
  }
  pthread_attr_destroy(&attr);
  pthread_detach(tid);
  sched_yield();
  return 0;
}

void brix_DumpStatus(void) {
  brix_run_log_t* log = &brix_run.log;
  // The target is chosen at the first dump and kept. The flag is set before the open is tried, so
  // after a failed fopen later dumps stay silent and do not try again.
  if (!log->stateFileChosen) {
    log->stateFileChosen = true;
    const char* target = brix_run.opt.brix_config_opts.Statefile;
    if (!target || strcasecmp(target, "NULL") == 0) {
      log->brix_state_file = nullptr;
    } else if (strcasecmp(target, "STDOUT") == 0) {
      log->brix_state_file = stdout;
    } else if (strcasecmp(target, "STDERR") == 0) {
      log->brix_state_file = stderr;
    } else {
      log->brix_state_file = fopen(target, "ae");
      if (!log->brix_state_file) {
        free(brix_run.opt.brix_config_opts.Statefile);
        brix_run.opt.brix_config_opts.Statefile = nullptr;
      }
    }
  }
  FILE* out = log->brix_state_file;
  if (!out) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  char when[32];
  ctime_r(&secs, when);
  fprintf(out, "+++++++++++++++++++++++++++++++++++++\n");
  // ctime_r gives text such as "Wed Jun 30 21:49:08 1993" and a newline; the first 19 characters
  // stop before the year. Milliseconds are padded to three digits: 45678 microseconds print as
  // 045.
  fprintf(out, "%19.19s.%3.3ld State Dump Action=%s\n", when, long(tv.tv_usec / 1000),
          brix_FunctionToString());
  fprintf(out, "Current program phase ........... %s (%d)\n", brix_ProgramPhaseName(),
          brix_GetProgramPhase());
  // Flushed so the dump can be read while the run goes on, and is not lost in the buffer if the
  // process ends by SIGKILL.
  fflush(out);
}
