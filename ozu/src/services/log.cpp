// Exit code, message destinations, standard messages and accounting records.
#include "ozu_log.h"

#include <ctype.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "ozu_context.h"
#include "ozu_connect.h"
#include "core_errors.h"
#include "ozu_misc.h"
#include "core_nametext.h"
#include "ozu_paths.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "quor_program.h"

// Set once the gateway log is open; before that, no record is sent, so an
// early message never opens a connection of its own.
int ozu_gatewayLogOpen = 0;

// Sends one record to the gateway log at priority 0x6000. It does nothing while the log is not
// open or the gateway is known to be down, and the call's result is dropped, so a record that
// fails to arrive never changes the exit code.
void logit(int logSelect, const char *line)
{
  if (!ozu_gatewayLogOpen || ozu_GatewayKnownDown())
    return;
  (void)quor_Logmsg(0x6000, uint32_t(logSelect), line);
}

// Raises the process exit code to excode if that is higher, then sends msg to the destinations in
// dest. The code never goes down here: with 8 stored, a report of 4 prints its message and leaves
// 8.
void setExitResult(int excode, const char *msg, int dest)
{
  int cur = exitcode.load();
  // A failed exchange reloads cur with the value another thread stored, so the loop ends once that
  // value is at least excode or the exchange succeeds.
  while (excode > cur && !exitcode.compare_exchange_weak(cur, excode)) {
  }
  // An empty message wipes the status line first; otherwise the report would start on top of its
  // text.
  ozu_ConsoleMessage("");
  ozu_LogCmd(msg, dest);
}

namespace {

// The formatted text cut to room bytes, its NUL included. Every sink ends
// the line itself, so a newline closing the text would print an empty line.
void vreport(int excode, int dest, size_t room, const char *fmt, va_list ap)
{
  char msg[8400];
  msg[0] = '\0';
  // The smaller of room and the buffer is the limit, so a room of 4400 keeps 4399 characters. msg
  // starts out empty so that the length below is defined even if formatting fails.
  vsnprintf(msg, room < sizeof msg ? room : sizeof msg, fmt, ap);
  size_t len = strlen(msg);
  if (len > 0 && msg[len - 1] == '\n')
    msg[len - 1] = '\0';
  setExitResult(excode, msg, dest);
}

}  // namespace

void ozu_Report(int excode, int dest, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vreport(excode, dest, 8400, fmt, ap);
  va_end(ap);
}

// Reports to every destination of OZU_TO_ALL, cut at 4399 characters. Despite the name it returns
// to the caller; only the stored exit code is affected.
void ozu_ReportExit(int excode, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vreport(excode, OZU_TO_ALL, 4400, fmt, ap);
  va_end(ap);
}

void ozu_StorageError(int excode, int err, const char *routine, const char *path)
{
  ozu_StorageErrorTo(nullptr, excode, err, routine, path);
}

namespace {

// A command line as the gateway log records it.
std::string gatewayLine(const char *cmd)
{
  // The process number and its blank share these 2048 bytes with the command, so a longer command
  // is cut in the gateway log while the other destinations still get it whole.
  char line[2048];
  snprintf(line, sizeof line, "%d %s", myProcessID, cmd);
  return line;
}

}  // namespace

// Logs an accounting record and then the command line. When both are bound for an open gateway log
// they travel in one group call; otherwise they go one after the other, in the same order.
void ozu_LogAfterRecordTo(int logSelect, const char *record, const char *cmd, int dest, FILE *list,
                          FILE *err)
{
  // The group call does not pass through logit, so logit's two conditions are repeated here.
  bool both = record != nullptr && cmd != nullptr && (dest & OZU_TO_GATEWAY) && ozu_gatewayLogOpen &&
              !ozu_GatewayKnownDown();
  if (!both) {
    // The record goes to the gateway whatever dest says; dest governs the command line only.
    // ozu_LogTo ignores a null cmd.
    if (record != nullptr)
      logit(logSelect, record);
    ozu_LogTo(cmd, dest, list, err);
    return;
  }
  // Neither line's outcome is used: nothing waits on the first's answer.
  const std::string line = gatewayLine(cmd);
  const char *texts[2] = {record, line.c_str()};
  const int priorities[2] = {0x6000, 0x6000};
  const uint32_t selects[2] = {uint32_t(logSelect), uint32_t(LOG_SEL_CMD)};
  (void)qelapi_LogmsgGroup(2, priorities, selects, texts, nullptr);
  // The gateway bit is cleared because the group call has already carried this line; leaving it
  // set would record the command twice.
  ozu_LogTo(cmd, dest & ~OZU_TO_GATEWAY, list, err);
}

// With a reporter that has a line function, that function receives the message and the exit code
// is not touched here. Without one, setExitResult does both.
void ozu_ReportTo(const ozu_reporter_t *r, int excode, const char *msg, int dest)
{
  if (r != nullptr && r->line != nullptr)
    r->line(r->ctx, excode, msg, dest);
  else
    setExitResult(excode, msg, dest);
}

void ozu_StorageErrorTo(const ozu_reporter_t *r, int excode, int err, const char *routine, const char *path)
{
  // Cut as ozu_Report cuts it.
  std::string msg = quor_perror(err, routine, path ? core_NameText(path).c_str() : nullptr, nullptr);
  // 8399 is the 8400-byte report buffer less its NUL.
  if (msg.size() > 8399)
    msg.resize(8399);
  if (!msg.empty() && msg.back() == '\n')
    msg.pop_back();
  ozu_ReportTo(r, excode, msg.c_str(), OZU_TO_ALL);
}

// Only the streams it writes are read: another thread (the interrupt's
// notice) may log while the main thread points listF at a command's output.
void ozu_LogCmd(const char *cmd, int dest)
{
  ozu_LogTo(cmd, dest, (dest & OZU_TO_LISTING) ? listF : nullptr, (dest & OZU_TO_ERRFILE) ? errFile : nullptr);
}

// Writes cmd to each destination whose bit is set in dest, adding the newline itself. The
// destinations are independent, and a null cmd or a null stream is skipped.
void ozu_LogTo(const char *cmd, int dest, FILE *list, FILE *err)
{
  if (cmd == nullptr)
    return;
  if (dest & OZU_TO_GATEWAY)
    logit(LOG_SEL_CMD, gatewayLine(cmd).c_str());
  if ((dest & OZU_TO_LOCALLOG) && logfileFlag && fdLog != nullptr) {
    // Offsets 22, 4 and 11 of the ctime text pick the last two digits of the year, the month with
    // its day, and the time of day, which gives the line a sortable-looking but fixed-width
    // prefix.
    char ct[64];
    time_t now = time(nullptr);
    ctime_r(&now, ct);
    // ctime: "Www Mmm dd hh:mm:ss yyyy\n"
    fprintf(fdLog, "%2.2s %6.6s %8.8s[%d] %s\n", ct + 22, ct + 4, ct + 11, int(getpid()), cmd);
    // Flushed line by line, so the entries written so far survive an abrupt end of the process.
    fflush(fdLog);
  }
  if ((dest & OZU_TO_LISTING) && list != nullptr) {
    fprintf(list, "%s\n", cmd);
    if (outfileFlag)
      fflush(list);
  }
  if ((dest & OZU_TO_ERRFILE) && err != nullptr)
    fprintf(err, "%s\n", cmd);
  if (dest & OZU_TO_STDERR)
    fprintf(stderr, "%s\n", cmd);
  if (dest & OZU_TO_STDOUT)
    fprintf(stdout, "%s\n", cmd);
}

void ozu_ExtraneousOptionsMsg(void)
{
  ozu_Report(OZU_EX_OK, OZU_TO_USER, "*** Warning: extraneous option(s) ignored");
}

void ozu_ExtraObjectsMsg(const char *firstExtra)
{
  ozu_Report(OZU_EX_OK, OZU_TO_USER, "*** Warning: extra parameter(s) starting with `%s' ignored",
             firstExtra);
}

void missingObjectsMsg(void) { ozu_Report(OZU_EX_USAGE, OZU_TO_USER, "*** `%s': missing object(s)",
                                          verb); }

void log_UnknownKeyword(const char *keyword)
{
  // A keyword of up to 4146 characters is quoted whole; beyond that its first 50 characters and
  // three dots stand for it.
  if (strlen(keyword) > 4146)
    ozu_Report(OZU_EX_USAGE, OZU_TO_USER, "*** %s: bad option detected - %50.50s...", verb,
               keyword);
  else
    ozu_Report(OZU_EX_USAGE, OZU_TO_USER, "*** `%s': unrecognized keyword %s", verb, keyword);
}

void log_MissingPathForDrive(const char *drive)
{
  ozu_Report(OZU_EX_USAGE, OZU_TO_USER, "*** `%s': missing path for %s", verb, drive);
}

void log_MissingValueForKeyword(const char *keyword)
{
  if (strlen(keyword) > 4146)
    ozu_Report(OZU_EX_USAGE, OZU_TO_USER, "*** %s: missing value for keyword - %50.50s...", verb,
               keyword);
  else
    ozu_Report(OZU_EX_USAGE, OZU_TO_USER, "*** `%s': missing value for keyword %s", verb, keyword);
}

void log_NoConnectionForDrive(const char *drive)
{
  // A null drive is shown as a question mark.
  ozu_Report(OZU_EX_USAGE, OZU_TO_USER, "*** `%s': no active connection for drive %c:", verb,
             drive ? drive[0] : '?');
}

void log_ConnectionSwitchFailure(const struct ozu_context *context)
{
  ozu_Report(OZU_EX_USAGE, OZU_TO_USER,
             "*** `%s': Unable to switch to connection handle %d [drive %c:]", verb,
         context->handle, toupper(static_cast<unsigned char>(context->driveLetter)));
}

void log_BadValueForKeyword(const char *keyword)
{
  ozu_Report(OZU_EX_USAGE, OZU_TO_USER, "*** `%s': bad value for keyword %s", verb, keyword);
}

void log_BadValueForOption(int option, const char *value)
{
  ozu_Report(OZU_EX_USAGE, OZU_TO_USER, "*** `%s': bad value [%s] for option %c", verb, value,
             option);
}

void ozu_MallocError(long theSize, const char *theFunction, const char *theFile, int theLine)
{
  ozu_Report(OZU_EX_NOMEM, OZU_TO_ALL, "*** malloc failed. function: %s size: %d file: %s line %d",
             theFunction,
         int(theSize), theFile, theLine);
}

// Writes nine tab-separated fields, the path made absolute against working directory 0. The last
// field is empty here; ozu_LogFileRename uses the same layout and puts the new path there.
void ozu_LogFileUnlink(const char *theFile, uint64_t fileSize)
{
  char path[4097];
  char rec[8400];
  makeQUORpath_r(0, theFile, path);
  snprintf(rec, sizeof rec, "%d\t%s\t%d\t%.2f\t%" PRIu64 "\t%.1f\t%d\t%s\t%s", myProcessID, "FU", 0,
           0.0, fileSize, 0.0, 0, path, "");
  logit(LOG_SEL_UNLINK, rec);
}

void ozu_LogFileRename(const char *oldPath, const char *newPath)
{
  char p1[4097], p2[4097];
  // Each path is limited to 4096 characters in the format, which leaves 200 of the 8392 bytes for
  // the other fields, the tabs and the NUL.
  char rec[8392];
  makeQUORpath_r(0, oldPath, p1);
  makeQUORpath_r(0, newPath, p2);
  snprintf(rec, sizeof rec, "%d\t%s\t%d\t%.2f\t%d\t%.1f\t%d\t%.4096s\t%.4096s", myProcessID, "FR",
           0, 0.0, 0, 0.0, 0, p1, p2);
  logit(LOG_SEL_UNLINK, rec);
}

// Runs call through quor_EioRetry, widening its int result to 64 bits and narrowing it back.
// Notices go to r, or to the usual report when r is null, with OZU_EX_OK so that a retry alone
// never raises the exit code.
int ozu_EioRetry(const std::function<int()> &call, const ozu_reporter_t *r)
{
  int dest = quietFlag ? OZU_TO_QUIET : OZU_TO_ALL;
  // Ended by a Ctrl-C in the thread the user waits on, and by the shell's
  // give-up of its transfer threads.
  return int(quor_EioRetry([&] { return int64_t(call()); },
                           [dest, r](const char *msg) { ozu_ReportTo(r, OZU_EX_OK, msg, dest); },
                           [] { return quorex_WaitsAskedToEnd() != 0; }));
}
