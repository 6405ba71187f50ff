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

// Reports where a run stands in two ways: short lines sent to a status pipe and a state dump
// written to a configured target. Both take the phase name from one atomic number, translated
// through a table. Messages and heartbeats share a single pending-line buffer; a message
// overwrites it, and either the caller's flush or the heartbeat thread sends it.
// brix_InitStatusFifo must have allocated that buffer before messages or heartbeats have an
// effect, and brix_CloseStatusFifo ends the output by setting the descriptor to -1.
struct phaseRow {
  int number;
  const char* name;
};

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

// Atomic because brix_SetProgramPhase stores it without taking statusFifoLock while the heartbeat
// thread may be reading it.
std::atomic<int> brix_prog_phase{0};
// Held while a line is formatted or sent and while the pipe is closed, so the descriptor cannot be
// closed in the middle of a write.
pthread_mutex_t statusFifoLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t listingFileLock = PTHREAD_MUTEX_INITIALIZER;
char* status_msgline = nullptr;
const size_t status_msglen = 1024;
char pid_str[32] = "";
FILE* brix_state_file = nullptr;
bool stateFileChosen = false;
bool stateFileOwned = false;

// Writes the pending line and its NUL to the FIFO fd in one write (SIGPIPE
// is ignored for the whole run), then empties it. Called under
// statusFifoLock.
void writePending(int fd) {
  // With no open pipe the line stays pending instead of being emptied. An empty buffer sends
  // nothing, so readers never get a bare NUL.
  if (fd < 0 || !status_msgline || !status_msgline[0]) return;
  size_t n = strlen(status_msgline) + 1;
  ssize_t w = write(fd, status_msgline, n);
  (void)w;  // a full pipe or a departed reader loses the line; the run goes on
  status_msgline[0] = '\0';
}

}  // namespace

// Both mutexes are statically initialised, so there is nothing to set up and the call cannot fail.
int brix_InitGlobalLocks(void) { return 0; }
int brix_LockListingFile(void) { return pthread_mutex_lock(&listingFileLock); }
int brix_UnlockListingFile(void) { return pthread_mutex_unlock(&listingFileLock); }
int brix_LockStatusFifo(void) { return pthread_mutex_lock(&statusFifoLock); }
int brix_UnlockStatusFifo(void) { return pthread_mutex_unlock(&statusFifoLock); }

void brix_SetProgramPhase(int phase) { brix_prog_phase = phase; }
int brix_GetProgramPhase(void) { return brix_prog_phase; }

const char* brix_LookupProgPhase(int phase) {
  for (const phaseRow& r : phaseTable)
    if (r.number == phase) return r.name;
  return nullptr;
}

const char* brix_ProgramPhaseName(void) {
  const char* name = brix_LookupProgPhase(brix_prog_phase);
  return name ? name : "NONE";
}

int brix_InitStatusFifo(const brix_run_t* run) {
  if (!(run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO)) return 0;
  char* line = static_cast<char*>(calloc(status_msglen + 1, 1));
  if (!line) {
    fprintf(stderr, "%s (%s) error allocating status message buffer\n", "ERROR",
            "brix_InitStatusFifo");
    return -12;
  }
  // The buffer and the process number are published under one hold of the lock, so a heartbeat
  // that finds the buffer also finds pid_str filled.
  pthread_mutex_lock(&statusFifoLock);
  status_msgline = line;
  snprintf(pid_str, sizeof pid_str, "%d", int(getpid()));
  pthread_mutex_unlock(&statusFifoLock);
  return 0;
}

// Unless flush is 1 the text waits in the buffer for the heartbeat thread, and another message
// arriving before then replaces it.
void brix_StatusMsg(int flush, const char* format, ...) {
  if (!(brix_run.opt.brix_option_flags & BRIX_OPT_STATUS_FIFO) || !status_msgline) return;
  // The phase is read under the lock, as the heartbeat reads it, so that
  // no line names a phase older than one already written.
  pthread_mutex_lock(&statusFifoLock);
  const char* phase = brix_ProgramPhaseName();
  // Keeps room for the blanks, the newline and the NUL, so a long message is cut but its newline
  // survives. With pid 12345 and phase SHUTDOWN, room is 1024 - 5 - 8 - 5 = 1006; vsnprintf then
  // stores at most 1005 characters, and the line takes at most 1021 plus its NUL.
  long room = long(status_msglen) - long(strlen(pid_str)) - long(strlen(phase)) - 5;
  if (room < 1) room = 1;
  std::string msg(size_t(room), '\0');
  va_list ap;
  va_start(ap, format);
  vsnprintf(msg.data(), size_t(room), format, ap);
  va_end(ap);
  snprintf(status_msgline, status_msglen, "%s %s %s\n", pid_str, phase, msg.c_str());
  if (flush == 1) writePending(brix_run.log.brix_status_pipefd);
  pthread_mutex_unlock(&statusFifoLock);
}

// The last line and the close under one hold of the lock, so no heartbeat
// can follow the shutdown line.
void brix_CloseStatusFifo(brix_run_t* run) {
  pthread_mutex_lock(&statusFifoLock);
  if (run->log.brix_status_pipefd >= 0) {
    if ((run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO) && status_msgline) {
      snprintf(status_msgline, status_msglen, "%s %s SHUTTING DOWN\n", pid_str, brix_ProgramPhaseName());
      writePending(run->log.brix_status_pipefd);
    }
    close(run->log.brix_status_pipefd);
    // Makes later writes and a second close do nothing. The buffer stays allocated because the
    // heartbeat thread goes on using it.
    run->log.brix_status_pipefd = -1;
  }
  pthread_mutex_unlock(&statusFifoLock);
}

// Each round sends the pending message if there is one and a heartbeat otherwise. The loop never
// ends, so the run object must outlive the thread. The lock is released before the sleep, or
// messages would wait out the interval.
void* brix_StatusThread(void* arg) {
  const brix_run_t* run = static_cast<const brix_run_t*>(arg);
  for (;;) {
    pthread_mutex_lock(&statusFifoLock);
    if (status_msgline && !status_msgline[0])
      snprintf(status_msgline, status_msglen, "%s %s HEARTBEAT\n", pid_str, brix_ProgramPhaseName());
    writePending(run->log.brix_status_pipefd);
    pthread_mutex_unlock(&statusFifoLock);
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
  // The target is settled at the first dump and kept. A file that fails to open is not tried
  // again, and later dumps return without output.
  if (!stateFileChosen) {
    stateFileChosen = true;
    const char* target = brix_run.opt.brix_config_opts.Statefile;
    if (!target || strcasecmp(target, "NULL") == 0) {
      brix_state_file = nullptr;
    } else if (strcasecmp(target, "STDOUT") == 0) {
      brix_state_file = stdout;
    } else if (strcasecmp(target, "STDERR") == 0) {
      brix_state_file = stderr;
    } else {
      brix_state_file = fopen(target, "ae");
      stateFileOwned = brix_state_file != nullptr;
      if (!brix_state_file) {
        free(brix_run.opt.brix_config_opts.Statefile);
        brix_run.opt.brix_config_opts.Statefile = nullptr;
      }
    }
  }
  if (!brix_state_file) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  char when[32];
  ctime_r(&secs, when);
  fprintf(brix_state_file, "+++++++++++++++++++++++++++++++++++++\n");
  // ctime_r gives text such as "Wed Jun 30 21:49:08 1993" with a newline; the 19-character limit
  // keeps the part before the year. Milliseconds are zero-padded, so 7000 microseconds print as
  // .007.
  fprintf(brix_state_file, "%19.19s.%3.3ld State Dump Action=%s\n", when, long(tv.tv_usec / 1000),
          brix_FunctionToString());
  fprintf(brix_state_file, "Current program phase ........... %s (%d)\n", brix_ProgramPhaseName(),
          brix_GetProgramPhase());
  fflush(brix_state_file);
}
