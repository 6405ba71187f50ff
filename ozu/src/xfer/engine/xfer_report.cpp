// The job's output: its reports and lines (xfer_report.h).
#include "xfer_report.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "core_errors.h"
#include "ozu_locks.h"
#include "ozu_misc.h"
#include "core_nametext.h"
#include "ozu_threads.h"
#include "quor_api.h"

namespace {

// Formats the engine's messages and sends them to the streams, log and exit status that an
// xfer_output_t names. Formatted reports meet in vreport, which passes the finished text to
// xfer_ReportLine: that raises the status, clears the console line and hands the text on through
// xfer_Line. A null output is swapped for noJob where streams are needed, while raise and
// xfer_Failed test the caller's own pointer. The status changes by compare-and-exchange, so
// threads that share a job take no lock for it.
const xfer_output_t noJob = {stderr, stderr, 0, 0, 0, 0, "", nullptr};

const xfer_output_t *orNoJob(const xfer_output_t *out) { return out != nullptr ? out : &noJob; }

void raise(const xfer_output_t *out, int excode)
{
  if (out == nullptr || out->status == nullptr)
    return;
  int cur = out->status->load();
  // A failed exchange reloads cur, so the loop also ends when another thread has stored a code at
  // least as high. With cur 70 and excode 74 it stores 74; with 74 and 70 it changes nothing.
  while (excode > cur && !out->status->compare_exchange_weak(cur, excode)) {
  }
}

// The formatted text cut to room bytes, its NUL included; every sink ends
// the line itself, so a newline closing the text would print an empty one.
void vreport(const xfer_output_t *out, int excode, int dest, size_t room, const char *fmt, va_list ap)
{
  char msg[8400];
  msg[0] = '\0';
  vsnprintf(msg, room < sizeof msg ? room : sizeof msg, fmt, ap);
  size_t len = strlen(msg);
  if (len > 0 && msg[len - 1] == '\n')
    msg[len - 1] = '\0';
  xfer_ReportLine(out, excode, msg, dest);
}

void reporterLine(void *ctx, int excode, const char *msg, int dest)
{
  xfer_ReportLine(static_cast<const xfer_output_t *>(ctx), excode, msg, dest);
}

}  // namespace

void xfer_ReportLine(const xfer_output_t *out, int excode, const char *msg, int dest)
{
  raise(out, excode);
  // The progress line would show its tail after the message.
  ozu_ConsoleMessage("");
  xfer_Line(out, msg, dest);
}

void xfer_Line(const xfer_output_t *out, const char *line, int dest)
{
  ozu_LogTo(line, dest, orNoJob(out)->list, orNoJob(out)->err);
}

void xfer_LineAfterRecord(const xfer_output_t *out, int logSelect, const char *record, const char *line,
                         int dest)
{
  ozu_LogAfterRecordTo(logSelect, record, line, dest, orNoJob(out)->list, orNoJob(out)->err);
}

void xfer_Report(const xfer_output_t *out, int excode, int dest, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vreport(out, excode, dest, 8400, fmt, ap);
  va_end(ap);
}

void xfer_ReportExit(const xfer_output_t *out, int excode, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vreport(out, excode, OZU_TO_ALL, 4400, fmt, ap);
  va_end(ap);
}

void xfer_ReportRunOn(const xfer_output_t *out, int excode, int dest, const char *fmt, ...)
{
  raise(out, excode);
  // With both bits in dest the text goes to the job's error output alone.
  FILE *to = (dest & OZU_TO_ERRFILE) ? orNoJob(out)->err : stderr;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(to, fmt, ap);
  va_end(ap);
}

void xfer_StorageError(const xfer_output_t *out, int excode, int err, const char *routine, const char *path)
{
  // The text goes through "%s" because a percent sign in a path would otherwise be read as a
  // conversion. The string made by core_NameText lives until the whole call ends.
  xfer_Report(out, excode, OZU_TO_ALL, "%s",
              quor_perror(err, routine, path ? core_NameText(path).c_str() : nullptr, nullptr));
}

void xfer_MallocError(const xfer_output_t *out, long size, const char *function, const char *file, int line)
{
  xfer_Report(out, OZU_EX_NOMEM, OZU_TO_ALL, "*** malloc failed. function: %s size: %d file: %s line %d",
              function, int(size), file, line);
}

void xfer_Failed(const xfer_output_t *out)
{
  if (out == nullptr || out->status == nullptr)
    return;
  int none = 0;
  // Exchanges only from 0, so an earlier code stays: 71 remains 71, while 0 becomes OZU_EX_IOERR.
  out->status->compare_exchange_strong(none, OZU_EX_IOERR);
}

ozu_reporter_t xfer_Reporter(const xfer_output_t *out)
{
  // The reporter carries out as its ctx, so the output must outlive it. A null out stays null and
  // raises nothing.
  return ozu_reporter_t{reporterLine, const_cast<xfer_output_t *>(out)};
}

int xfer_EioRetry(const xfer_output_t *out, const std::function<int()> &call)
{
  ozu_reporter_t r = xfer_Reporter(out);
  return ozu_EioRetry(call, &r);
}

int xfer_ThreadCreate(const xfer_output_t *out, pthread_t *id, pthread_attr_t *attr, void *(*start)(void *),
                      void *arg)
{
  ozu_reporter_t r = xfer_Reporter(out);
  return ozu_ThreadCreate(id, attr, start, arg, &r);
}

core_core_output_t xfer_CoreOutput(const xfer_output_t *out)
{
  out = orNoJob(out);
  return core_core_output_t{out->debug, out->list, ozu_LockListingFile, ozu_UnlockListingFile};
}
