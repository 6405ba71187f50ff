// Levelled messages (printed locally and, once the gateway log is open, sent
// to it), the start-up records, the per-run transfer record, the trace line
// and the console status line.
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "brix.h"
#include "brix_run.h"
#include "quor_api.h"

namespace {

// Carries text to two places: the local terminal and the gateway log. brix_Log formats a message
// and hands it to brix_LogMsg, which prints it according to level and then, if logging is enabled,
// builds a record that is either sent at once or queued while deferral is on. The queue and its
// flag share deferredLock. The status line's shown flag and length share consoleLock, so that
// other output to standard error can blank the line first. Transfer records go straight to the
// gateway and are not queued.
bool consoleEnabled() {
  return brix_run.opt.isatty2 && !(brix_run.opt.brix_option_flags & BRIX_OPT_QUIET);
}

// Clears a console line still shown before other output goes to standard
// error, so the two do not run into each other.
void clearConsoleForOutput() {
  if (!consoleEnabled()) return;
  brix_run_log_t& L = brix_run.log;
  std::lock_guard<std::mutex> g(L.consoleLock);
  if (!L.consoleShown) return;
  // The width argument pads an empty string to consoleLength blanks, which overwrites the old
  // text, and the last return puts the cursor back at column zero.
  fprintf(stderr, "\r%*s\r", L.consoleLength, "");
  L.consoleShown = false;
  L.consoleLength = 0;
}

}  // namespace

// Returns 0 when logging is off or the record was queued, so only a direct send can report a
// failure to the caller. A level outside 0 to 3 skips local printing but still reaches the
// gateway.
int brix_LogMsg(int level, uint32_t selector, const char* text) {
  if (!text) text = "";
  if (level >= 0 && level < 4) {
    char local[2047];
    snprintf(local, sizeof local, "%s: %s", brix_msg_prefix[level], text);
    size_t n = strlen(local);
    FILE* out = level < 2 ? stderr : stdout;
    if (out == stderr) clearConsoleForOutput();
    // One write per line keeps concurrent messages whole.
    std::string line(local, n);
    // A long text loses its own newline when it is cut to fit local, so the ending is checked
    // after formatting.
    if (n == 0 || local[n - 1] != '\n') line.push_back('\n');
    fwrite(line.data(), 1, line.size(), out);
    fflush(out);
  }
  if (!brix_run.log.brix_logging_enabled) return 0;
  char record[2048];
  int head = snprintf(record, sizeof record, "(%d) ", int(getpid()));
  size_t textLen = strlen(text);
  // With a seven-character head such as "(1234) ", keep is 2035, and 7 + 2035 + 4 gives 2046
  // characters. The five bytes copied after them include the terminator.
  if (size_t(head) + textLen >= 2047) {
    // Cut so the record is 2046 characters ending in "...\n".
    size_t keep = 2046 - size_t(head) - 4;
    memcpy(record + head, text, keep);
    memcpy(record + head + keep, "...\n", 5);
  } else {
    memcpy(record + head, text, textLen + 1);
  }
  {
    // The flag is tested and the record appended under one lock, so deferral cannot end between
    // the two steps and strand the record.
    std::lock_guard<std::mutex> hold(brix_run.log.deferredLock);
    if (brix_run.log.deferring) {
      brix_run.log.deferred.emplace_back(selector, record);
      return 0;
    }
  }
  return quor_Logmsg(BRIX_LOG_PRIORITY, selector, record);
}

void brix_DeferGatewayLog(int on) {
  {
    std::lock_guard<std::mutex> hold(brix_run.log.deferredLock);
    brix_run.log.deferring = on != 0;
  }
  // The flag is already cleared here, so nothing new can join the queue after this drain.
  if (!on) brix_FlushGatewayLog();
}

void brix_FlushGatewayLog(void) {
  std::vector<std::pair<uint32_t, std::string>> out;
  {
    std::lock_guard<std::mutex> hold(brix_run.log.deferredLock);
    // Swapping the queue out lets the sends run without the lock, so other threads can keep
    // logging meanwhile.
    out.swap(brix_run.log.deferred);
  }
  for (const auto& r : out) quor_Logmsg(BRIX_LOG_PRIORITY, r.first, r.second.c_str());
}

int brix_Log(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char msg[BRIX_MSG_BUFSIZE];
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  return brix_LogMsg(level, BRIX_LOG_SELECT_MSG, msg);
}

void brix_perror(const char* what) {
  // The calls below may change errno, so it is saved for the message and restored for the caller.
  int e = errno;
  clearConsoleForOutput();
  fprintf(stderr, "%s: %s\n", what, strerror(e));
  fflush(stderr);
  errno = e;
}

int brix_Openlog(const char* subsys, uint32_t options) { return quor_Openlog(subsys, options); }

int brix_Closelog(uint32_t options) { return quor_Closelog(options); }

void brix_LogCommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; i++) {
    size_t add = strlen(argv[i]) + 1;
    // Only whole arguments are kept, and the first that does not fit ends the list. At 2040
    // characters, a five-character argument plus its space still fits, but a seven-character one
    // does not.
    if (line.size() + add > 2046) break;
    line += argv[i];
    line += ' ';
  }
  brix_LogMsg(BRIX_MSG_LOGONLY, BRIX_LOG_SELECT_MSG, line.c_str());
}

const char* brix_VersionString(void) {
  return "[brix version 1.0 built " __DATE__ " " __TIME__ "]";
}

void brix_LogVersion(void) {
  char text[256];
  snprintf(text, sizeof text, "VERSION: %s", brix_VersionString());
  if (brix_LogMsg(BRIX_MSG_LOGONLY, BRIX_LOG_SELECT_MSG, text) < 0)
    fprintf(stderr, "*** Warning: error sending [version %s] message to server\n",
            brix_VersionString());
}

void brix_LogCwd(void) {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) {
    fprintf(stderr, "*** Warning: unable to determine current working directory. Error=%d\n",
            errno);
    return;
  }
  std::string text = std::string("CWD: ") + cwd;
  if (brix_LogMsg(BRIX_MSG_LOGONLY, BRIX_LOG_SELECT_MSG, text.c_str()) < 0)
    fprintf(stderr, "*** Warning: error sending [cwd %s] message to server\n", cwd);
}

namespace {

const char* archiveLetter(int residency) {
  switch (residency) {
    case BRIX_QUOR_FILE: return "Q";
    case BRIX_REMOTE_FILE: return "R";
    case BRIX_LOCAL_FILE: return "L";
    default: return "?";  // a pipe, or none
  }
}

const char* memberLetter(int residency) {
  switch (residency) {
    case BRIX_MEMBER_QUOR: return "Q";
    case BRIX_MEMBER_REMOTE: return "R";
    case BRIX_MEMBER_LOCAL: return "L";
    default: return "?";
  }
}

}  // namespace

// The letter pair reads source then destination: creating from a local member into a
// BRIX_QUOR_FILE archive gives "LQ", and extracting it back gives "QL".
int brix_FormatTransferRecord(brix_run_t* run, char* buf, size_t size, const char* archive, int operation,
                              int result, int archiveResidency, int memberResidency,
                              uint64_t bytes, double seconds) {
  bool create = operation == BOP_CREATE;
  const char* first = create ? memberLetter(memberResidency) : archiveLetter(archiveResidency);
  const char* second = create ? archiveLetter(archiveResidency) : memberLetter(memberResidency);
  // Thousands of bytes per second: 5000000 bytes in 2 seconds gives 2500.0. Tiny or zero durations
  // give 0.0, which avoids dividing by zero.
  double rate = seconds > 0.0001 ? double(bytes) / seconds / 1000.0 : 0.0;
  return snprintf(buf, size, "%d\t%s\t%s%s\t%d\t%lu\t%.2f\t%.1f\t%s\t%s\t%d\t%u", int(getpid()),
                  create ? "create" : "extract", first, second, result, (unsigned long)bytes,
                  seconds, rate, archive ? archive : "", "", run->opt.brix_archive_cosID, run->opt.curAcctId);
}

int brix_LogFileTransfer(brix_run_t* run, const char* archive, int operation, int result,
                         int archiveResidency, int memberResidency, uint64_t bytes, double seconds) {
  if (!run->log.brix_logging_enabled) return 0;
  char record[4245];
  brix_FormatTransferRecord(run, record, sizeof record, archive, operation, result, archiveResidency,
                            memberResidency, bytes, seconds);
  return quor_Logmsg(BRIX_LOG_PRIORITY, BRIX_LOG_SELECT_XFER, record);
}

void brix_FuncTraceMessage(const char* enterExit, const char* function, const char* optionalText,
                           long optionalValue, const char* file, int line) {
  std::string text = "[" + std::string(file) + ",line " + std::to_string(line) + "] " + enterExit +
                     " " + function;
  if (optionalText) text += " " + std::string(optionalText) + "=" + std::to_string(optionalValue);
  text += "\n";
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

// The debug level is read once here, so the exit line is printed exactly when the entry line was,
// even if the level changes in between.
brix_func_trace::brix_func_trace(const char* fn, const char* fl, int ln)
    : function(fn), file(fl), line(ln), on(brix_run.opt.brix_debug_level > 3) {
  if (on) brix_FuncTraceMessage("Entering ", function, "", 0, file, line);
}

brix_func_trace::~brix_func_trace() {
  if (on) brix_FuncTraceMessage("Exiting ", function, "", 0, file, line);
}

void console_message(const char* first, const char* second) {
  if (!consoleEnabled()) return;
  if (!first) first = "";
  if (!second) second = "";
  brix_run_log_t& L = brix_run.log;
  std::lock_guard<std::mutex> g(L.consoleLock);
  int len = int(strlen(first) + strlen(second) + 1);
  // Two empty strings are the request to erase the status line.
  if (first[0] == '\0' && second[0] == '\0') {
    if (L.consoleShown) fprintf(stderr, "\r%*s\r", L.consoleLength, "");
    L.consoleShown = false;
    L.consoleLength = 0;
    fflush(stderr);
    return;
  }
  // A shorter line must cover the tail of the previous one: after 20 characters, a line of 12 is
  // followed by 8 blanks.
  if (len < L.consoleLength)
    fprintf(stderr, "\r%s %s%*.*s\r", first, second, L.consoleLength - len, L.consoleLength - len, "");
  else
    fprintf(stderr, "\r%s %s\r", first, second);
  fflush(stderr);
  // The stored length excludes the padding, since blanks need no erasing later.
  L.consoleLength = len;
  L.consoleShown = true;
}
