// The library's own debug log, configured once from QUOR_API_DEBUG,
// QUOR_API_DEBUG_FLAGS and QUOR_API_DEBUG_PATH. Each entry is a first line
// (process id, time, function, file, line) and a "msg: " line, written to
// standard error as built and to the debug file with newlines.
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/times.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "qel_log.h"

// Nothing is written before start-up reads the environment.
int qelapi_logging_level = 0;
int qelapi_logging_flags = QEL_LOG_STDERR;

namespace {

constexpr int OPT_PID = 1;
constexpr int OPT_TIME = 2;
constexpr int OPT_ELAPSED = 4;
// Kept in qelapi_logging_flags beside the sink bits. writeLine reads it from that global alone, so
// a caller's log_flags cannot turn flushing on.
constexpr int LOG_FLUSH = 0x8000;
constexpr size_t FIRST_LINE_BUF = 160;
constexpr size_t FIRST_LINE_MAX = 150;
constexpr size_t MSG_TEXT_MAX = 511;

pthread_mutex_t logfile_lock = PTHREAD_MUTEX_INITIALIZER;

// Guards initDone, so that concurrent first calls read the environment once. Code that needs both
// locks takes this one before logfile_lock.
std::mutex initMutex;
bool initDone = false;

int lineOptions = OPT_TIME;
FILE* logFile = nullptr;
bool logFileOwned = false;  // false for stdout and stderr, which stay open
long clockTicks = 0;
clock_t startClock = 0;

// One line to every sink that both the configuration and the caller chose;
// logfile_lock held.
void writeLine(const char* line, int log_flags) {
  const int sinks = qelapi_logging_flags & log_flags;
  if (sinks & QEL_LOG_STDERR) {
    fputs(line, stderr);
    if (qelapi_logging_flags & LOG_FLUSH) fflush(stderr);
  }
  if ((sinks & QEL_LOG_FILE) && logFile != nullptr) {
    fprintf(logFile, "%s\n", line);
    if (qelapi_logging_flags & LOG_FLUSH) fflush(logFile);
  }
}

// Letters act from left to right, so the last of a contradicting pair wins: "tT" leaves the time
// off. Unknown letters are skipped. 'a' and 'w' choose the fopen mode, append or truncate, and so
// matter only when the path names a real file.
void applyFlagLetters(const char* letters, const char** mode) {
  for (const char* c = letters; *c != '\0'; ++c) {
    switch (*c) {
      case 'p': lineOptions |= OPT_PID; break;
      case 't': lineOptions |= OPT_TIME; break;
      case 'T': lineOptions &= ~OPT_TIME; break;
      case 'r': lineOptions |= OPT_ELAPSED; break;
      case 'R': lineOptions &= ~OPT_ELAPSED; break;
      case 'm': qelapi_logging_flags |= QEL_LOG_MSGTRACE; break;
      case 'f': qelapi_logging_flags |= LOG_FLUSH; break;
      case 'a': *mode = "ae"; break;
      case 'w': *mode = "we"; break;
      default: break;
    }
  }
}

}  // namespace

// initDone is set before the environment is read, so a failed open is not tried again; later calls
// return at once.
void qelapi_logging_init(void) {
  std::lock_guard<std::mutex> hold(initMutex);
  if (initDone) return;
  initDone = true;

  qelapi_logging_level = 255;
  qelapi_logging_flags = QEL_LOG_STDERR;
  lineOptions = OPT_TIME;
  const char* mode = "ae";

  // atoi gives 0 for text that does not start with a number, which turns every priority off.
  if (const char* level = getenv("QUOR_API_DEBUG")) qelapi_logging_level = atoi(level);
  if (const char* letters = getenv("QUOR_API_DEBUG_FLAGS")) applyFlagLetters(letters, &mode);

  const char* path = getenv("QUOR_API_DEBUG_PATH");
  if (path != nullptr) {
    qelapi_logging_flags |= QEL_LOG_FILE;
    if (strcasecmp(path, "stdout") == 0) {
      logFile = stdout;
    } else if (strcasecmp(path, "stderr") == 0) {
      logFile = stderr;
    } else {
      logFile = fopen(path, mode);
      logFileOwned = logFile != nullptr;
    }
    if (logFile == nullptr) {
      fprintf(stderr, "%s: unable to open debug logfile %s - logging disabled\n",
              "qelapi_logging_init", path);
      // Clearing both also silences standard error, leaving the message above as the sole sign.
      qelapi_logging_flags = 0;
      qelapi_logging_level = 0;
      return;
    }
  } else {
    // Without a file only errors may reach standard error, and only when
    // the level set asks for them: a user who set none sees no trace.
    qelapi_logging_level = getenv("QUOR_API_DEBUG") != nullptr ? qelapi_logging_level & 8 : 0;
  }

  if (lineOptions & OPT_ELAPSED) {
    struct tms unused;
    clockTicks = sysconf(_SC_CLK_TCK);
    startClock = times(&unused);
  }
}

void qelapi_logmsg(int priority, const char* funcname, const char* fmt, int log_flags,
                   const char* srcfile, int linenum) {
  // The priority is a bit number, not a threshold: level 8 has only bit 3 set and passes priority
  // 3 alone. The range test keeps the shift within 32 bits.
  if (priority < 0 || priority > 31 ||
      (static_cast<unsigned>(qelapi_logging_level) & (1u << priority)) == 0)
    return;

  char first[FIRST_LINE_BUF];
  size_t len = 0;
  auto add = [&](const char* form, auto... args) {
    if (len >= sizeof(first) - 1) return;
    const int n = snprintf(first + len, sizeof(first) - len, form, args...);
    // snprintf returns the length it wanted, not what it wrote. A cut part may count only up to
    // the terminator, or first + len would point past the buffer.
    if (n > 0) len += static_cast<size_t>(n) < sizeof(first) - len ? static_cast<size_t>(n)
                                                                  : sizeof(first) - len - 1;
  };
  first[0] = '\0';
  if (lineOptions & OPT_PID) add("[%d] ", static_cast<int>(getpid()));
  if (lineOptions & OPT_TIME) {
    const time_t now = time(nullptr);
    char text[32];
    // ctime_r yields text like "Wed Jun 30 21:49:08 1993"; skipping 3 characters and taking 16
    // leaves " Jun 30 21:49:08", without weekday and year.
    if (ctime_r(&now, text) != nullptr) add("%.16s ", text + 3);
  }
  if ((lineOptions & OPT_ELAPSED) && clockTicks > 0) {
    struct tms unused;
    const clock_t now = times(&unused);
    add("%9.4e ", static_cast<double>(now - startClock) / static_cast<double>(clockTicks));
  }
  add("Function: %s  File: %s  Line: %d ", funcname != nullptr ? funcname : "",
      srcfile != nullptr ? srcfile : "", linenum);
  if (len > FIRST_LINE_MAX) first[FIRST_LINE_MAX] = '\0';

  char msg[5 + MSG_TEXT_MAX + 1];
  // The text goes through %.*s, so percent signs in fmt are not expanded despite its name; callers
  // format beforehand, as qelapi_logf does.
  snprintf(msg, sizeof(msg), "msg: %.*s", static_cast<int>(MSG_TEXT_MAX),
           fmt != nullptr ? fmt : "");

  // One hold over both lines keeps another thread's entry from splitting the pair.
  pthread_mutex_lock(&logfile_lock);
  writeLine(first, log_flags);
  writeLine(msg, log_flags);
  pthread_mutex_unlock(&logfile_lock);
}

void qelapi_logf(int priority, const char* funcname, const char* srcfile, int linenum,
                 const char* fmt, ...) {
  // The same test as in qelapi_logmsg, made early so that a disabled priority costs no formatting.
  if (priority < 0 || priority > 31 ||
      (static_cast<unsigned>(qelapi_logging_level) & (1u << priority)) == 0)
    return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  // Cuts at 1023 characters; qelapi_logmsg then keeps the first 511.
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  qelapi_logmsg(priority, funcname, text, QEL_LOG_BOTH, srcfile, linenum);
}

void qelapi_logfile_lines(const char* const* lines, int count) {
  pthread_mutex_lock(&logfile_lock);
  for (int i = 0; i < count; i++) writeLine(lines[i], QEL_LOG_FILE);
  pthread_mutex_unlock(&logfile_lock);
}

// Holding logfile_lock as well keeps writers off the stream while it is closed. The level is left
// at 8, not the 0 of program start, so priority 3 reaches standard error until the next init.
void qelapi_logging_reset_for_test(void) {
  std::lock_guard<std::mutex> hold(initMutex);
  pthread_mutex_lock(&logfile_lock);
  if (logFile != nullptr) {
    if (logFileOwned)
      fclose(logFile);
    else
      fflush(logFile);
  }
  logFile = nullptr;
  logFileOwned = false;
  lineOptions = OPT_TIME;
  clockTicks = 0;
  startClock = 0;
  qelapi_logging_level = 8;
  qelapi_logging_flags = QEL_LOG_STDERR;
  initDone = false;
  pthread_mutex_unlock(&logfile_lock);
}
