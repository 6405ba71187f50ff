// The job's output (xfer_output_t) is the one way the engine speaks: every
// "***" line of a transfer goes through these, to the job's listing and
// error streams, the shell's local log and the gateway's log, and raises
// the exit status the job's output names, never the process's directly.
// A null output is no job's: its listing and error output are standard
// error, and it raises nothing.
//
// xfer_Report       raises the status to excode (OZU_EX_OK: none), clears
//                   the status line and writes the formatted text, cut at
//                   8399 characters (a newline ending it is the line's
//                   own), to the destinations of dest (OZU_TO_ bits; the
//                   listing and error output are the job's streams).
// xfer_ReportExit   xfer_Report to every destination, cut at 4399.
// xfer_ReportLine   xfer_Report of a text already made (null: the status
//                   is raised, nothing written).
// xfer_ReportRunOn  raises the status as xfer_Report and writes a text that
//                   does not end its line to standard error (OZU_TO_STDERR)
//                   or the job's error output (OZU_TO_ERRFILE): what follows
//                   there runs on after it, as it always has.
// xfer_Line         writes a line that is no report (a transfer's own
//                   record, a line that follows a report) to dest: the
//                   status and the status line are left as they are.
// xfer_LineAfterRecord  xfer_Line, with the gateway's record (null: none)
//                   sent before it in the same write.
// xfer_StorageError the library's text of a storage call's error err on
//                   path (shown escaped as listings show names; null: no
//                   path), to every destination.
// xfer_MallocError  "*** malloc failed. ..." to every destination (78).
// xfer_Failed       a failed job: the status becomes 74 when nothing raised
//                   it before.
// xfer_Reporter     the job's report as the shell's services take it, so
//                   that what they say for the job goes where it goes.
// xfer_EioRetry     the EIO retry rule (ozu_EioRetry), its messages the
//                   job's.
// xfer_ThreadCreate ozu_ThreadCreate, its failure said as the job's.
// xfer_CoreOutput   the job's output as the shared core takes it (its
//                   debug level and listing output, under the listing lock).
#ifndef OZU_XFER_REPORT_H
#define OZU_XFER_REPORT_H

#include <pthread.h>

#include <functional>

#include "ozu_exit.h"
#include "ozu_log.h"
#include "core_xfercore.h"
#include "xfer_job.h"

void xfer_Report(const xfer_output_t *out, int excode, int dest, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void xfer_ReportExit(const xfer_output_t *out, int excode, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void xfer_ReportRunOn(const xfer_output_t *out, int excode, int dest, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void xfer_ReportLine(const xfer_output_t *out, int excode, const char *msg, int dest);
void xfer_Line(const xfer_output_t *out, const char *line, int dest);
void xfer_LineAfterRecord(const xfer_output_t *out, int logSelect, const char *record, const char *line,
                         int dest);
void xfer_StorageError(const xfer_output_t *out, int excode, int err, const char *routine, const char *path);
void xfer_MallocError(const xfer_output_t *out, long size, const char *function, const char *file, int line);
void xfer_Failed(const xfer_output_t *out);
ozu_reporter_t xfer_Reporter(const xfer_output_t *out);
int xfer_EioRetry(const xfer_output_t *out, const std::function<int()> &call);
int xfer_ThreadCreate(const xfer_output_t *out, pthread_t *id, pthread_attr_t *attr, void *(*start)(void *),
                      void *arg);
core_core_output_t xfer_CoreOutput(const xfer_output_t *out);

#endif
